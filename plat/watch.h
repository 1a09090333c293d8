// Job objects of the stand-in layer, shared across processes by name under $PLAT_ROOT/job/.
// A job's members are the processes assigned to it that still run, and their live descendants.
// Accounting sums the members' times unless a test fixed it; the peak memory likewise.
#pragma once

#include <cstddef>
#include <cstdint>

#include "plat/pipe.h"
#include "plat/proc.h"

namespace plat {

inline constexpr DWORD JOB_OBJECT_QUERY = 0x4;
inline constexpr DWORD JOB_OBJECT_SET_ATTRIBUTES = 0x10;
inline constexpr DWORD JOB_OBJECT_TERMINATE = 0x8;
inline constexpr DWORD JOB_OBJECT_ALL_ACCESS = 0x1F001F;

// Information classes.
inline constexpr int JobObjectBasicAccountingInformation = 1;
inline constexpr int JobObjectBasicProcessIdList = 3;
inline constexpr int JobObjectExtendedLimitInformation = 9;

inline constexpr DWORD JOB_OBJECT_LIMIT_BREAKAWAY_OK = 0x800;
inline constexpr DWORD JOB_OBJECT_LIMIT_SILENT_BREAKAWAY_OK = 0x1000;

struct LARGE_INTEGER {
    std::int64_t QuadPart;
};

struct JOBOBJECT_BASIC_ACCOUNTING_INFORMATION {
    LARGE_INTEGER TotalUserTime;    // 100 ns
    LARGE_INTEGER TotalKernelTime;  // 100 ns
    LARGE_INTEGER ThisPeriodTotalUserTime;
    LARGE_INTEGER ThisPeriodTotalKernelTime;
    DWORD TotalPageFaultCount;
    DWORD TotalProcesses;
    DWORD ActiveProcesses;
    DWORD TotalTerminatedProcesses;
};

struct JOBOBJECT_BASIC_LIMIT_INFORMATION {
    LARGE_INTEGER PerProcessUserTimeLimit;
    LARGE_INTEGER PerJobUserTimeLimit;
    DWORD LimitFlags;
    std::size_t MinimumWorkingSetSize;
    std::size_t MaximumWorkingSetSize;
    DWORD ActiveProcessLimit;
    std::uintptr_t Affinity;
    DWORD PriorityClass;
    DWORD SchedulingClass;
};

struct IO_COUNTERS {
    std::uint64_t ReadOperationCount, WriteOperationCount, OtherOperationCount;
    std::uint64_t ReadTransferCount, WriteTransferCount, OtherTransferCount;
};

struct JOBOBJECT_EXTENDED_LIMIT_INFORMATION {
    JOBOBJECT_BASIC_LIMIT_INFORMATION BasicLimitInformation;
    IO_COUNTERS IoInfo;
    std::size_t ProcessMemoryLimit;
    std::size_t JobMemoryLimit;
    std::size_t PeakProcessMemoryUsed;
    std::size_t PeakJobMemoryUsed;
};

// The process-id list: 32-bit ids, so a list of n ids takes 8 + 4 x n bytes.
struct JOBOBJECT_BASIC_PROCESS_ID_LIST {
    DWORD NumberOfAssignedProcesses;
    DWORD NumberOfProcessIdsInList;
    DWORD ProcessIdList[1];
};

// Creates (or opens, with ERROR_ALREADY_EXISTS) the named job object; 0 with the last error.
HANDLE CreateJobObjectA(SECURITY_ATTRIBUTES *sa, const char *name);
// Opens an existing job object; 0 with ERROR_FILE_NOT_FOUND when there is none.
HANDLE OpenJobObjectA(DWORD access, BOOL inherit, const char *name);
BOOL AssignProcessToJobObject(HANDLE job, HANDLE process);
// The three classes above. A process-id list too small for every member is filled as far as
// it goes and fails with ERROR_MORE_DATA.
BOOL QueryInformationJobObject(HANDLE job, int infoClass, void *info, DWORD length,
                               DWORD *returned);
// Only the limit flags of the extended class are kept.
BOOL SetInformationJobObject(HANDLE job, int infoClass, void *info, DWORD length);
// Ends every member with the exit code.
BOOL TerminateJobObject(HANDLE job, DWORD code);
// *result is TRUE when the process is a member.
BOOL IsProcessInJob(HANDLE process, HANDLE job, BOOL *result);
// Whether the system offers IsProcessInJob (looked up at run time on Windows).
bool haveIsProcessInJob();

// ---- the kernel process watcher "\\.\kxw" ---------------------------------------------------
// A driver outside the system; here a thread of this process plays it. It is present only when
// the test kit switches it on (test::setKxwPresent). CreateFileA hands the device name to kxwOpen.
// After a registration (IOCTL_KXW_REGISTER: 516 bytes, the registrant's pid and the UTF-16 name
// of its notification event) the driver follows the registrant's threads and its descendants
// (children this process starts at once, others through /proc every few milliseconds; one that
// lives shorter than that may be missed) and queues a 16-byte record for every process and
// thread that appears or ends: {is-process, pid of a thread's process, id, is-create}. The named
// event is set while records are queued. IOCTL_KXW_GET_EVENT (4 bytes: the pid) hands out one
// record, or 0 bytes when none is queued. Both complete through the overlapped record (the
// call returns FALSE with ERROR_IO_PENDING); the device handle is signalled at completion.
inline constexpr DWORD IOCTL_KXW_REGISTER = 0x12E050;
inline constexpr DWORD IOCTL_KXW_GET_EVENT = 0x12E04C;
inline constexpr DWORD FILE_FLAG_OVERLAPPED = 0x40000000u;
inline constexpr DWORD ERROR_IO_INCOMPLETE = 996;
inline constexpr DWORD ERROR_IO_PENDING = 997;

struct OVERLAPPED {
    std::uintptr_t Internal;      // the completion's Windows error
    std::uintptr_t InternalHigh;  // the bytes it returned
    DWORD Offset;
    DWORD OffsetHigh;
    HANDLE hEvent;
};

// True for the device's name (any case).
bool isKxwDeviceName(const char *name);
// The device handle, or INVALID_HANDLE_VALUE with ERROR_FILE_NOT_FOUND when the driver is absent.
HANDLE kxwOpen(DWORD flags);
// Control codes of the device above; FALSE with ERROR_INVALID_HANDLE for another handle,
// ERROR_INVALID_PARAMETER for a wrong input size or code.
BOOL DeviceIoControl(HANDLE device, DWORD code, void *in, DWORD inSize, void *out, DWORD outSize,
                     DWORD *returned, OVERLAPPED *ov);
// The result of an overlapped call; with wait FALSE an unfinished one gives ERROR_IO_INCOMPLETE.
BOOL GetOverlappedResult(HANDLE h, OVERLAPPED *ov, DWORD *bytes, BOOL wait);

// ---- the debug interface ----------------------------------------------------------------------
// A process created with DEBUG_PROCESS is traced (ptrace) by the creating thread, which alone may
// wait for and continue its events, as on Windows; its processes and threads are followed as
// they fork and clone. Fault signals (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP) become exception
// events: the first chance when the signal arrives; when it is continued unhandled and the
// process does not catch the signal, a last chance (dwFirstChance 0); unhandled after that the
// signal is delivered. Other signals pass through unreported. A traced thread's suspension holds
// it in a ptrace stop (only on the tracing thread).
inline constexpr DWORD EXCEPTION_DEBUG_EVENT = 1;
inline constexpr DWORD CREATE_THREAD_DEBUG_EVENT = 2;
inline constexpr DWORD CREATE_PROCESS_DEBUG_EVENT = 3;
inline constexpr DWORD EXIT_THREAD_DEBUG_EVENT = 4;
inline constexpr DWORD EXIT_PROCESS_DEBUG_EVENT = 5;
inline constexpr DWORD LOAD_DLL_DEBUG_EVENT = 6;
inline constexpr DWORD DBG_CONTINUE = 0x00010002;
inline constexpr DWORD DBG_EXCEPTION_NOT_HANDLED = 0x80010001u;

struct EXCEPTION_RECORD {
    DWORD ExceptionCode;
    DWORD ExceptionFlags;
    EXCEPTION_RECORD *ExceptionRecord;
    void *ExceptionAddress;
    DWORD NumberParameters;
    std::uintptr_t ExceptionInformation[15];
};
struct EXCEPTION_DEBUG_INFO {
    EXCEPTION_RECORD ExceptionRecord;
    DWORD dwFirstChance;
};
struct CREATE_THREAD_DEBUG_INFO {
    HANDLE hThread;
    void *lpThreadLocalBase;
    void *lpStartAddress;
};
struct CREATE_PROCESS_DEBUG_INFO {
    HANDLE hFile;
    HANDLE hProcess;
    HANDLE hThread;
    void *lpBaseOfImage;
    DWORD dwDebugInfoFileOffset;
    DWORD nDebugInfoSize;
    void *lpThreadLocalBase;
    void *lpStartAddress;
    void *lpImageName;  // here: the image path, valid until the next wait
    WORD fUnicode;
};
struct EXIT_THREAD_DEBUG_INFO {
    DWORD dwExitCode;
};
struct EXIT_PROCESS_DEBUG_INFO {
    DWORD dwExitCode;
};
struct LOAD_DLL_DEBUG_INFO {
    HANDLE hFile;
    void *lpBaseOfDll;
    DWORD dwDebugInfoFileOffset;
    DWORD nDebugInfoSize;
    void *lpImageName;
    WORD fUnicode;
};
struct DEBUG_EVENT {
    DWORD dwDebugEventCode;
    DWORD dwProcessId;
    DWORD dwThreadId;
    union {
        EXCEPTION_DEBUG_INFO Exception;
        CREATE_THREAD_DEBUG_INFO CreateThread;
        CREATE_PROCESS_DEBUG_INFO CreateProcessInfo;
        EXIT_THREAD_DEBUG_INFO ExitThread;
        EXIT_PROCESS_DEBUG_INFO ExitProcess;
        LOAD_DLL_DEBUG_INFO LoadDll;
    } u;
};

// The next event of the calling thread's debuggees within ms; FALSE with ERROR_SEM_TIMEOUT when
// none came (at once when the thread has none). The event's process and thread stay stopped
// until ContinueDebugEvent.
BOOL WaitForDebugEvent(DEBUG_EVENT *ev, DWORD ms);
// Continues the event last reported for that thread; FALSE with ERROR_INVALID_PARAMETER when
// none is waiting.
BOOL ContinueDebugEvent(DWORD pid, DWORD tid, DWORD status);

namespace detail {
// For plat/proc. Called by the creating thread right after the fork of a DEBUG_PROCESS child,
// before the child may run: traces it; false with errno when ptrace refuses.
bool debugAttach(long pid);
// Then, with the new process's handle (kept for the exit code of its end).
void debugStarted(long pid, HANDLE process);
// A traced thread of the calling thread's debuggees: holds (suspend) or releases it and returns
// true; false when the thread is not one of them.
bool debugHold(long tid, bool hold);
// For the process watcher: a child this process has just started (the driver follows it at once).
void kxwChildStarted(long pid);
// Whether this process follows a job through the driver: its new children are made subreapers,
// so that the orphans of the job's processes stay in the job's tree where the driver sees them.
bool kxwFollowing();
// Before a followed process is terminated: stops and kills the processes below it whose
// creation the job has not taken yet (made in the last moments), so that none outlives a kill.
// False when the processes below would not come to rest within the sweep's bound: some may
// then still run.
bool kxwSweepBelow(long pid);
}  // namespace detail

// The driver's and the jobs' state that the test kit writes and reads (plat/testkit/host.h).
namespace detail {
// Queues a raw 16-byte record for the registered process, as the driver would.
void kxwInject(const void *record16);
// Fixes the accounting a job reports (100 ns units, bytes); -1 keeps the measured value.
void setJobAccounting(const char *name, std::int64_t user, std::int64_t kernel,
                      std::int64_t peakMemory);
// The limit flags last set on a job, or -1 when it has none.
long long jobLimitFlags(const char *name);
}  // namespace detail

}  // namespace plat
