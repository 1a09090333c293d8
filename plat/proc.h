// Processes of the stand-in layer: creation in the Windows shape over fork and exec, process
// handles on pidfds, 32-bit exit codes, times, memory, priority classes, anonymous pipes, the
// standard-handle table, the environment and Toolhelp snapshots.
//
// Process and thread handles are kernel objects of plat/sync; every handle of one process shares
// one record (pidfd, exit code, times) that lives until its last handle is closed, so the exit
// status stays readable until then. A watcher thread reaps each child when it ends and signals
// its handles. A child's first-thread handle is signalled when the child ends. 32-bit exit codes
// travel from a child of the layer to its parent as one datagram that ExitProcess sends to a
// socket of the parent (the child learns only its address; the parent takes a code only from the
// child it started, by the sender's kernel credentials); a child passes no descriptor of the
// layer's on. A death by a signal reads as the matching exception code (SIGSEGV -> 0xC0000005).
// Pipes and the standard handles are descriptors, which are their own handle values.
#pragma once

#include <cstddef>
#include <cstdint>

#include "plat/core.h"
#include "plat/sync.h"
#include "plat/thread.h"

namespace plat {

// Creation flags.
inline constexpr DWORD DEBUG_PROCESS = 0x1;
inline constexpr DWORD DETACHED_PROCESS = 0x8;
inline constexpr DWORD CREATE_NEW_CONSOLE = 0x10;
inline constexpr DWORD CREATE_NEW_PROCESS_GROUP = 0x200;
inline constexpr DWORD CREATE_UNICODE_ENVIRONMENT = 0x400;
inline constexpr DWORD CREATE_BREAKAWAY_FROM_JOB = 0x01000000;
inline constexpr DWORD CREATE_NO_WINDOW = 0x08000000;

// Start-up information flags and show modes.
inline constexpr DWORD STARTF_USESHOWWINDOW = 0x1;
inline constexpr DWORD STARTF_USESTDHANDLES = 0x100;
inline constexpr WORD SW_HIDE = 0;

// Standard-handle table slots.
inline constexpr DWORD STD_INPUT_HANDLE = DWORD(-10);
inline constexpr DWORD STD_OUTPUT_HANDLE = DWORD(-11);
inline constexpr DWORD STD_ERROR_HANDLE = DWORD(-12);

// Access rights (accepted, not enforced).
inline constexpr DWORD PROCESS_TERMINATE = 0x1;
inline constexpr DWORD PROCESS_SET_INFORMATION = 0x200;
inline constexpr DWORD PROCESS_QUERY_INFORMATION = 0x400;
inline constexpr DWORD PROCESS_ALL_ACCESS = 0x1F0FFF;
inline constexpr DWORD THREAD_SUSPEND_RESUME = 0x2;
inline constexpr DWORD MAXIMUM_ALLOWED = 0x02000000;

struct STARTUPINFOA {
    DWORD cb;
    char *lpReserved;
    char *lpDesktop;
    char *lpTitle;
    DWORD dwX, dwY, dwXSize, dwYSize, dwXCountChars, dwYCountChars, dwFillAttribute;
    DWORD dwFlags;
    WORD wShowWindow;
    WORD cbReserved2;
    BYTE *lpReserved2;
    HANDLE hStdInput;
    HANDLE hStdOutput;
    HANDLE hStdError;
};

struct STARTUPINFOW {
    DWORD cb;
    wchar_t *lpReserved;
    wchar_t *lpDesktop;
    wchar_t *lpTitle;
    DWORD dwX, dwY, dwXSize, dwYSize, dwXCountChars, dwYCountChars, dwFillAttribute;
    DWORD dwFlags;
    WORD wShowWindow;
    WORD cbReserved2;
    BYTE *lpReserved2;
    HANDLE hStdInput;
    HANDLE hStdOutput;
    HANDLE hStdError;
};

struct PROCESS_INFORMATION {
    HANDLE hProcess;
    HANDLE hThread;
    DWORD dwProcessId;
    DWORD dwThreadId;
};

struct PROCESS_MEMORY_COUNTERS {
    DWORD cb;
    DWORD PageFaultCount;
    std::size_t PeakWorkingSetSize;
    std::size_t WorkingSetSize;
    std::size_t QuotaPeakPagedPoolUsage;
    std::size_t QuotaPagedPoolUsage;
    std::size_t QuotaPeakNonPagedPoolUsage;
    std::size_t QuotaNonPagedPoolUsage;
    std::size_t PagefileUsage;
    std::size_t PeakPagefileUsage;
};

// Creates a process. The command line is split into argv by the Windows runtime's rules; the
// program is appName when given, else argv[0] (searched in PATH when it holds no separator; a
// missing ".exe" ending is tried both ways). env is a block of NUL-ended "name=value" strings
// ended by an empty one (NULL: the caller's environment). Standard handles come from si under
// STARTF_USESTDHANDLES, else from the standard-handle table; with inherit FALSE no other handle
// passes. Fills pi with new handles the caller closes. FALSE with the last error (2 when the
// program cannot be found or run).
BOOL CreateProcessA(const char *appName, char *cmdLine, SECURITY_ATTRIBUTES *psa,
                    SECURITY_ATTRIBUTES *tsa, BOOL inherit, DWORD flags, void *env, const char *cwd,
                    STARTUPINFOA *si, PROCESS_INFORMATION *pi);
// The same under a user token. With the test kit the child runs as the token's user in the
// token's session (see plat/idsource.h); without it, as its creator. ERROR_INVALID_HANDLE for a
// handle that is not a token.
BOOL CreateProcessAsUserA(HANDLE token, const char *appName, char *cmdLine,
                          SECURITY_ATTRIBUTES *psa, SECURITY_ATTRIBUTES *tsa, BOOL inherit,
                          DWORD flags, void *env, const char *cwd, STARTUPINFOA *si,
                          PROCESS_INFORMATION *pi);
// The wide form: texts are UTF-16 as on Windows; env is wide under CREATE_UNICODE_ENVIRONMENT.
BOOL CreateProcessAsUserW(HANDLE token, const wchar_t *appName, wchar_t *cmdLine,
                          SECURITY_ATTRIBUTES *psa, SECURITY_ATTRIBUTES *tsa, BOOL inherit,
                          DWORD flags, void *env, const wchar_t *cwd, STARTUPINFOW *si,
                          PROCESS_INFORMATION *pi);

// Splits a command line by the Windows runtime's rules into *argc strings; the vector and its
// strings are one malloc block the caller frees. NULL when memory runs out.
char **commandLineToArgv(const char *cmdLine, int *argc);

// The calling process's id. GetCurrentProcess (plat/sync) gives its pseudo handle, which every
// call taking a process handle accepts.
DWORD GetCurrentProcessId();
// The id of the process behind a handle; 0 with ERROR_INVALID_HANDLE.
DWORD GetProcessId(HANDLE h);
// Opens an existing process by id; 0 with ERROR_INVALID_PARAMETER when there is none.
HANDLE OpenProcess(DWORD access, BOOL inherit, DWORD pid);
// STILL_ACTIVE while the process runs, else its 32-bit exit code.
BOOL GetExitCodeProcess(HANDLE h, DWORD *code);
// Ends the process with the given exit code (readable by every holder of a handle).
BOOL TerminateProcess(HANDLE h, DWORD code);
// Ends the calling process with a 32-bit exit code its parent can read.
[[noreturn]] void ExitProcess(DWORD code);
// Creation, exit, kernel and user times in 100-nanosecond units.
BOOL GetProcessTimes(HANDLE h, FILETIME *creation, FILETIME *exit, FILETIME *kernel,
                     FILETIME *user);
// Working set (resident) and page-file usage in bytes.
BOOL GetProcessMemoryInfo(HANDLE h, PROCESS_MEMORY_COUNTERS *pmc, DWORD cb);
// The priority class of another process (0 on failure); idle is nice 19, normal nice 0.
// GetPriorityClass and SetPriorityClass (plat/thread) hand such handles here.
DWORD processPriorityClass(HANDLE h);
BOOL setProcessPriorityClass(HANDLE h, DWORD cls);
// An anonymous pipe; inheritable when sa says so. FALSE with the last error.
BOOL CreatePipe(HANDLE *readEnd, HANDLE *writeEnd, SECURITY_ATTRIBUTES *sa, DWORD size);

// The standard-handle table: what children get without STARTF_USESTDHANDLES. Starts as
// descriptors 0, 1 and 2 (a child gets /dev/null for a slot that is not a descriptor).
HANDLE GetStdHandle(DWORD which);
BOOL SetStdHandle(DWORD which, HANDLE h);

// Environment of the calling process. GetEnvironmentVariableA returns the length without NUL,
// or the size needed with NUL when the buffer is too small, or 0 with ERROR_ENVVAR_NOT_FOUND.
inline constexpr DWORD ERROR_ENVVAR_NOT_FOUND = 203;
DWORD GetEnvironmentVariableA(const char *name, char *buf, DWORD size);
// value NULL removes the variable.
BOOL SetEnvironmentVariableA(const char *name, const char *value);
// A wide copy of the environment block, freed with FreeEnvironmentStringsW.
wchar_t *GetEnvironmentStringsW();
BOOL FreeEnvironmentStringsW(wchar_t *block);

// Toolhelp snapshots of processes and threads.
inline constexpr DWORD TH32CS_SNAPPROCESS = 0x2;
inline constexpr DWORD TH32CS_SNAPTHREAD = 0x4;
struct PROCESSENTRY32 {
    DWORD dwSize;
    DWORD cntUsage;
    DWORD th32ProcessID;
    std::uintptr_t th32DefaultHeapID;
    DWORD th32ModuleID;
    DWORD cntThreads;
    DWORD th32ParentProcessID;
    LONG pcPriClassBase;
    DWORD dwFlags;
    char szExeFile[260];
};
struct THREADENTRY32 {
    DWORD dwSize;
    DWORD cntUsage;
    DWORD th32ThreadID;
    DWORD th32OwnerProcessID;
    LONG tpBasePri;
    LONG tpDeltaPri;
    DWORD dwFlags;
};
// A snapshot handle (closed with CloseHandle), INVALID_HANDLE_VALUE on failure.
HANDLE CreateToolhelp32Snapshot(DWORD flags, DWORD pid);
BOOL Process32First(HANDLE snap, PROCESSENTRY32 *e);
BOOL Process32Next(HANDLE snap, PROCESSENTRY32 *e);
BOOL Thread32First(HANDLE snap, THREADENTRY32 *e);
BOOL Thread32Next(HANDLE snap, THREADENTRY32 *e);
// Threads of other processes by id: suspending stops the owning process (SIGSTOP) while any of
// its threads is suspended. ResumeThread (plat/thread) hands these handles, and the first-thread
// handle of a child created suspended, to resumeOtherThread. Counts as the Windows calls.
// OpenThread on a thread of this process gives that thread's own object (waitable, with its
// exit code); one that has ended and has no handle left gives 0 with 87, as on Windows.
HANDLE OpenThread(DWORD access, BOOL inherit, DWORD tid);
DWORD SuspendThread(HANDLE h);
DWORD resumeOtherThread(HANDLE h);

// What /proc/<pid>/stat says of a process: its state letter, parent, user and system ticks,
// thread count and start time in ticks since boot. False when the process is gone.
struct ProcStat {
    char state;
    long ppid;
    long long utime, stime;
    long threads;
    long long start;
};
bool readProcStat(long pid, ProcStat *out);

// Modules of a process: the executable is its only module. Paths are in Windows form ("C:"
// and the Linux path with '\\' separators). The results are the lengths copied (the text cut to
// the buffer), 0 with the last error when the process is gone.
using HMODULE = HANDLE;
BOOL EnumProcessModules(HANDLE process, HMODULE *modules, DWORD cb, DWORD *needed);
DWORD GetModuleFileNameExA(HANDLE process, HMODULE module, char *name, DWORD size);
DWORD GetModuleBaseNameA(HANDLE process, HMODULE module, char *name, DWORD size);

// Window messages between threads. RegisterWindowMessageA gives one id (0xC000 to 0xFFFF) per
// name, the same in every process under one state root (the atom table $PLAT_ROOT/atoms; without
// a root the id is derived from the name). A thread's message queue is made by its first
// PeekMessageA or GetMessageA (a datagram socket named after the thread id); PostThreadMessageA
// to a thread without one fails with ERROR_INVALID_THREAD_ID.
using UINT = unsigned;
using WPARAM = std::uintptr_t;
using LPARAM = std::intptr_t;
using HWND = HANDLE;
inline constexpr UINT WM_QUIT = 0x12;
inline constexpr UINT PM_NOREMOVE = 0;
inline constexpr UINT PM_REMOVE = 1;
inline constexpr DWORD ERROR_INVALID_THREAD_ID = 1444;
struct POINT {
    LONG x, y;
};
struct MSG {
    HWND hwnd;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    DWORD time;
    POINT pt;
};
// 0 with the last error when the name is empty or the table cannot be used.
UINT RegisterWindowMessageA(const char *name);
BOOL PostThreadMessageA(DWORD tid, UINT msg, WPARAM wParam, LPARAM lParam);
// The next message of the calling thread's queue within [min, max] (0, 0: any); FALSE when none.
BOOL PeekMessageA(MSG *msg, HWND hwnd, UINT min, UINT max, UINT remove);
// Waits for the next message: TRUE, FALSE for WM_QUIT, -1 on failure.
BOOL GetMessageA(MSG *msg, HWND hwnd, UINT min, UINT max);

// Lets this process hold as many handles as the host allows (the soft descriptor limit raised
// to the hard one), as a Windows handle table is bounded by memory. Each child costs the
// process two descriptors; the layer waits with poll, so descriptors past 1024 are safe.
void allowManyHandles();

// Opens the null device on whichever of descriptors 0, 1 and 2 is closed, so that no socket or
// file the program opens later is taken for a standard stream (on Windows a closed standard
// handle is never one of them).
void reserveStandardHandles();

namespace detail {
// The exception code a death by a Linux signal reads as (SIGSEGV -> 0xC0000005).
DWORD exitCodeOfSignal(int sig);
// The code TerminateProcess recorded for a process this process knows; false when none was.
bool recordedExitCode(long pid, DWORD *code);
// Whether this process holds a process open that it has neither terminated nor seen end.
bool heldUnended(long pid);
}  // namespace detail

}  // namespace plat
