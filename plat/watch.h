// Job objects of the stand-in layer, shared across processes by name under $PLAT_ROOT/job/.
// A job's members are the processes assigned to it that still run, and their live descendants.
// Accounting sums the members' times unless a test fixed it; the peak memory likewise.
#pragma once

#include <cstddef>
#include <cstdint>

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

namespace test {
// Fixes the accounting a job reports (100 ns units, bytes); -1 keeps the measured value.
void setJobAccounting(const char *name, std::int64_t user, std::int64_t kernel,
                      std::int64_t peakMemory);
// Called after every process-id list query (to change the job between two queries).
void onJobPidQuery(void (*hook)(void *), void *arg);
// Hides IsProcessInJob, as on a system that lacks it.
void hideIsProcessInJob(bool hidden);
// The limit flags last set on a job, or -1 when it has none.
long long jobLimitFlags(const char *name);
}  // namespace test

}  // namespace plat
