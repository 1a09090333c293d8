/*
 * Starts a job's root process and follows the processes and threads that come from it until none
 * is left, on the single thread that runs jobCntlThrd. Events come from the Windows debug
 * interface or from a kernel device, and waitForKXWEvent_ gives both the same shape. debugSleep
 * passes them to the handlers that keep the tables in g_job, and between rounds the thread checks
 * the process handles and serves the control pipe. The event source must be settled before the
 * root is created, because the creation flags depend on it. The tables are freed at the end, while
 * exit code, state and usage stay for jobEndInfo_.
 */
#include "winnt/jobctl.h"

#include <strings.h>

#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/confenv.h"
#include "base/log.h"
#include "base/strutil.h"
#include "plat/pipe.h"
#include "plat/proc.h"
#include "plat/sec.h"
#include "plat/thread.h"
#include "winnt/osinit.h"
#include "winnt/proc.h"

namespace qrn {

namespace {

using plat::DWORD;
using plat::HANDLE;

// Counted in entries, not bytes; both tables start at this size and grow by it.
constexpr int kTableStep = 1024;
constexpr DWORD kExceptionBreakpoint = 0x80000003u;
constexpr DWORD kExceptionInvalidHandle = 0xC0000008u;
constexpr const char *kKxwDevice = "\\\\.\\kxw";
constexpr DWORD THREAD_ALL_ACCESS = 0x1F03FF;

// The actions in jobact.cpp change this same object through jobCntlGetState_. It has no lock, so
// changes belong on the job-control thread.
jobCntlState g_job;

// Taken by the one job-control thread that owns g_job; a thread that finds it taken touches
// nothing of the running job. Given back only when that thread started no job.
std::atomic<bool> g_jobClaimed{false};

// The watcher switch.
bool g_decided = false;
// Meaningful only once g_decided is set. openWatcher can still turn it to 0, so it must not be
// copied before that.
int g_kernelMode = 0;
// INVALID_HANDLE_VALUE, not 0, means that no device is open, as CreateFileA reports failure that
// way.
HANDLE g_device = plat::INVALID_HANDLE_VALUE;
// Seconds between two runs of jobProcessChk; below 1 the check is off.
int g_chkInterval = 0;

bool traceOn() {
    return (getLogClassMask() & LC_TRACE) != 0;
}

bool debugMode() {
    return !useKernelModeKXW_();
}

// In debug mode the reporting process stands still until its event is continued, so each path
// through debugSleep has to get here once per event. With the kernel watcher nothing is held and
// this does nothing.
void continueWith(watchEvent *ev, DWORD status) {
    if (debugMode()) plat::ContinueDebugEvent(ev->dwProcessId, ev->dwThreadId, status);
}

// Gives NULL for a code not in the table; debugSleep then prints the number in hex.
const char *exceptionName(DWORD code) {
    static const struct {
        DWORD code;
        const char *name;
    } names[] = {
        {0xC0000005u, "EXCEPTION_ACCESS_VIOLATION"},
        {0xC000008Cu, "EXCEPTION_ARRAY_BOUNDS_EXCEEDED"},
        {0x80000003u, "EXCEPTION_BREAKPOINT"},
        {0x80000002u, "EXCEPTION_DATATYPE_MISALIGNMENT"},
        {0xC000008Du, "EXCEPTION_FLT_DENORMAL_OPERAND"},
        {0xC000008Eu, "EXCEPTION_FLT_DIVIDE_BY_ZERO"},
        {0xC000008Fu, "EXCEPTION_FLT_INEXACT_RESULT"},
        {0xC0000090u, "EXCEPTION_FLT_INVALID_OPERATION"},
        {0xC0000091u, "EXCEPTION_FLT_OVERFLOW"},
        {0xC0000092u, "EXCEPTION_FLT_STACK_CHECK"},
        {0xC0000093u, "EXCEPTION_FLT_UNDERFLOW"},
        {0xC000001Du, "EXCEPTION_ILLEGAL_INSTRUCTION"},
        {0xC0000006u, "EXCEPTION_IN_PAGE_ERROR"},
        {0xC0000094u, "EXCEPTION_INT_DIVIDE_BY_ZERO"},
        {0xC0000095u, "EXCEPTION_INT_OVERFLOW"},
        {0xC0000026u, "EXCEPTION_INVALID_DISPOSITION"},
        {0xC0000025u, "EXCEPTION_NONCONTINUABLE_EXCEPTION"},
        {0xC0000096u, "EXCEPTION_PRIV_INSTRUCTION"},
        {0xC0000008u, "EXCEPTION_INVALID_HANDLE"},
    };
    for (auto &n : names)
        if (n.code == code) return n.name;
    return nullptr;
}

// Grows a table by one step when full; the process ends with 4097 when it cannot.
template <class T>
void ensureRoom(T *&table, int count, int &cap) {
    // A full table of 1024 entries grows to 2048. realloc may move the table, so pointers to its
    // entries do not survive a call.
    if (table && count < cap) return;
    int grown = cap + kTableStep;
    auto *p = static_cast<T *>(std::realloc(table, std::size_t(grown) * sizeof(T)));
    if (!p) plat::ExitProcess(4097);
    table = p;
    cap = grown;
}

// The table keeps the handle, which may be 0 when the thread could not be opened; the thread id is
// still enough for jobCntlSig to post to it.
void addThread(int tid, HANDLE h) {
    ensureRoom(g_job.threads, g_job.nThreads, g_job.capThreads);
    g_job.threads[g_job.nThreads++] = jobThreadEnt{tid, h};
}

int findThread(int tid) {
    for (int i = 0; i < g_job.nThreads; ++i)
        if (g_job.threads[i].tid == tid) return i;
    return -1;
}

// Gives the index, or -1 for a pid the table does not hold. An index is good only until the next
// removal, which shifts the later entries down.
int findProc(int pid) {
    for (int i = 0; i < g_job.nProcs; ++i)
        if (g_job.procs[i].pid == pid) return i;
    return -1;
}

// Removes a thread from the table (resumed first when the job is stopped, so it can end).
void dropThread(int tid, int stopped) {
    int i = findThread(tid);
    // An unknown id is normal: process events from the kernel watcher carry thread id -1, which
    // matches no entry.
    if (i < 0) return;
    HANDLE h = g_job.threads[i].hThread;
    if (h) {
        if (stopped) plat::ResumeThread(h);
        plat::CloseHandle(h);
    }
    // Closes the gap and keeps the order. With 5 threads and i = 1, three entries move down; for
    // the last entry the length is 0.
    std::memmove(g_job.threads + i, g_job.threads + i + 1,
                 std::size_t(g_job.nThreads - i - 1) * sizeof(jobThreadEnt));
    --g_job.nThreads;
}

// Adds a process's usage (as getExitProcInfo reads it) to the job's.
bool addUsage(HANDLE h, bool timesOnly) {
    // When the reading fails, nothing is added and the result is false. Peak memory is summed over
    // the processes, so the total can exceed what was in use at one moment.
    rusageRec ru{};
    if (getExitProcInfo(h, nullptr, &ru) != 0) return false;
    g_job.usage.ru_utime += ru.ru_utime;
    g_job.usage.ru_stime += ru.ru_stime;
    if (!timesOnly) {
        g_job.usage.ru_maxrss += ru.ru_maxrss;
        g_job.usage.ru_nswap += ru.ru_nswap;
    }
    return true;
}

// Waits for the end first, because GetExitCodeProcess gives a placeholder value for a process
// still running. -1 stands for a failure and cannot be told from a process that ended with that
// code.
int rootExitCodeOf(HANDLE h) {
    DWORD code = 0;
    if (plat::WaitForSingleObject(h, plat::INFINITE) != plat::WAIT_OBJECT_0 ||
        !plat::GetExitCodeProcess(h, &code))
        return -1;
    return int(code);
}

// Works on half-built tables too, as jobCntlThrd needs when one of its two allocations fails: the
// counts are then 0 and free accepts NULL. Clearing pointers and counts makes a second call
// harmless.
void freeTables() {
    for (int i = 0; i < g_job.nThreads; ++i)
        if (g_job.threads[i].hThread) plat::CloseHandle(g_job.threads[i].hThread);
    for (int i = 0; i < g_job.nProcs; ++i)
        if (g_job.procs[i].hProcess) plat::CloseHandle(g_job.procs[i].hProcess);
    std::free(g_job.threads);
    std::free(g_job.procs);
    g_job.threads = nullptr;
    g_job.procs = nullptr;
    g_job.nThreads = g_job.capThreads = g_job.nProcs = g_job.capProcs = 0;
}

// Hands the start's outcome to procStart_. Returns true when procStart_ still waits for it.
bool handOver(jobStartReq *req, int err, const plat::PROCESS_INFORMATION *pi) {
    if (err != 0 && req->token) {  // the token is the thread's to release
        plat::CloseHandle(req->token);
        req->token = 0;
    }
    // The lock makes giving up and finishing exclude each other: either the caller finds done set,
    // or this thread sees callerGaveUp and reports no start. Without it a job could run with
    // nobody waiting for it.
    plat::EnterCriticalSection(&req->lock);
    bool waiting = !req->callerGaveUp;
    if (waiting) {
        req->errCode = err;
        if (pi) req->procInfo = *pi;
        req->done = 1;
    }
    plat::LeaveCriticalSection(&req->lock);
    if (waiting) procJobStarted_();
    procStartJobRelease_(req);
    return waiting;
}

// Step 5: the kernel watcher when it can be had.
void openWatcher() {
    if (!useKernelModeKXW_()) return;
    g_device = plat::CreateFileA(kKxwDevice, plat::GENERIC_READ | plat::GENERIC_WRITE,
                                 plat::FILE_SHARE_READ | plat::FILE_SHARE_WRITE, nullptr,
                                 plat::OPEN_EXISTING, plat::FILE_FLAG_OVERLAPPED, 0);
    if (g_device == plat::INVALID_HANDLE_VALUE) {
        if (traceOn()) qn_log(LOG_DEBUG, "jobCntlThrd: Use Debug-Mode KXW");
        g_kernelMode = 0;
        return;
    }
    kxwRegisterReq reg{};
    reg.pid = plat::GetCurrentProcessId();
    char name[64];
    // waitForKXWEvent_ builds the same name from the same pid to open the event, so the two
    // formats must stay alike. Pid 1234 gives "Global\kxw_ntfy_1234".
    std::snprintf(name, sizeof name, "Global\\kxw_ntfy_%lu", static_cast<unsigned long>(reg.pid));
    for (int i = 0; name[i]; ++i) reg.name[i] = static_cast<unsigned char>(name[i]);
    plat::OVERLAPPED ov{};
    DWORD bytes = 0;
    bool ok = plat::DeviceIoControl(g_device, plat::IOCTL_KXW_REGISTER, &reg, sizeof reg, nullptr,
                                    0, &bytes, &ov);
    // The device is opened for overlapped use, so a request may be reported as pending. Waiting
    // for it here keeps reg and ov, both on the stack, valid until the device is done with them.
    if (!ok && plat::GetLastError() == plat::ERROR_IO_PENDING)
        ok = plat::GetOverlappedResult(g_device, &ov, &bytes, plat::TRUE);
    if (ok) {
        if (traceOn()) qn_log(LOG_DEBUG, "jobCntlThrd: Use Kernel-Mode KXW");
        return;
    }
    if (traceOn()) qn_log(LOG_DEBUG, "jobCntlThrd: Switch to Debug-Mode KXW");
    g_kernelMode = 0;
    plat::CloseHandle(g_device);
    g_device = plat::INVALID_HANDLE_VALUE;
}

// Step 9, on every way out: the device, the pipe, the token and the tables.
void releaseJob(HANDLE pipe) {
    // The pipe code was given the address of a local of jobCntlThrd, so it is withdrawn before
    // that function returns.
    sigCntlSetJob_(nullptr);
    if (g_device != plat::INVALID_HANDLE_VALUE) plat::CloseHandle(g_device);
    g_device = plat::INVALID_HANDLE_VALUE;
    if (pipe) plat::CloseHandle(pipe);
    if (g_job.token) plat::CloseHandle(g_job.token);
    g_job.token = 0;
    freeTables();
}

}  // namespace

const jobCntlState *jobCntlGetState_() {
    return &g_job;
}

// The setting is read once and then remembered. Only "no" or "n", in any case, chooses the debug
// interface: "NO" gives 0, while an unset value or "never" gives 1.
int useKernelModeKXW_() {
    if (!g_decided) {
        const char *v = qrnParams[QRN_USE_KXW].value;
        g_kernelMode = !(v && (strcasecmp(v, "no") == 0 || strcasecmp(v, "n") == 0));
        g_decided = true;
    }
    return g_kernelMode;
}

// Runs the whole life of one job and returns when it is over. p is a jobStartReq; the outcome of
// the start goes back through handOver, exactly once on each path.
void jobCntlThrd(void *p) {
    auto *req = static_cast<jobStartReq *>(p);
    // The exchange lets one of two simultaneous starts through, and the other gets error 3. Only a
    // failed start gives the claim back, so once a job has run, later requests in this process are
    // refused as well.
    if (g_jobClaimed.exchange(true, std::memory_order_acq_rel) || g_job.state != JOB_NONE) {
        handOver(req, 3, nullptr);
        return;
    }
    // A job that did not start gives the claim back before its caller hears of it.
    auto fail = [req](int err) {
        g_jobClaimed.store(false, std::memory_order_release);
        handOver(req, err, nullptr);
    };
    // An earlier start that failed may have left the fallback to the debug interface behind, so
    // the watcher choice is made afresh.
    g_device = plat::INVALID_HANDLE_VALUE;
    g_decided = false;
    g_chkInterval = 0;
    if (const char *v = paramValue(QRN_JOB_PROC_CHKINTERVAL)) {
        int n = boundedAtoi(v, INT_MAX, -1);
        // INT_MAX is taken as the mark of an unusable value; the interval then stays 0 and the
        // periodic check stays off.
        if (n == INT_MAX)
            qn_log(LOG_WARNING, "%s: invalid value of QRN_JOB_PROC_CHKINTERVAL %s, ignored",
                   "jobCntlThrd", v);
        else
            g_chkInterval = n;
    }
    std::memset(&g_job, 0, sizeof g_job);
    g_job.threads = static_cast<jobThreadEnt *>(std::malloc(kTableStep * sizeof(jobThreadEnt)));
    g_job.procs = static_cast<jobProcEnt *>(std::malloc(kTableStep * sizeof(jobProcEnt)));
    if (!g_job.threads || !g_job.procs) {
        freeTables();
        fail(23);
        return;
    }
    g_job.capThreads = g_job.capProcs = kTableStep;
    char me[512];
    DWORD size = sizeof me;
    // The process's own account stands in for a user name the request leaves empty. It is fetched
    // even when both are given, so a failure here always ends the start.
    if (!plat::GetUserNameA(me, &size)) {
        freeTables();
        fail(86);
        return;
    }
    std::snprintf(g_job.firstUser, sizeof g_job.firstUser, "%s",
                  req->firstUser[0] ? req->firstUser : me);
    std::snprintf(g_job.secondUser, sizeof g_job.secondUser, "%s",
                  req->secondUser[0] ? req->secondUser : me);
    char pipeName[64];
    std::snprintf(pipeName, sizeof pipeName, "\\\\.\\pipe\\%s.%d", "QRNJobCntl", req->jobId);
    // The pipe is made before the process, so it already exists when the start is reported, and a
    // failure here leaves no process to clean up. Job 4321 gets "\\.\pipe\QRNJobCntl.4321".
    HANDLE pipe = createCntlPipe_(pipeName);
    if (!pipe) {
        freeTables();
        fail(86);
        return;
    }
    // The state is passed by address, so the pipe code sees later changes. This object has to live
    // until releaseJob withdraws it.
    sigCntlJob served{&g_job.state, g_job.firstUser, g_job.secondUser};
    sigCntlSetJob_(&served);
    openWatcher();

    // DEBUG_PROCESS makes this thread the debugger of the root and its descendants. Windows
    // delivers their events only to the thread that created the process, so the event loop cannot
    // move to another thread.
    DWORD flags = req->createFlags | (debugMode() ? plat::DEBUG_PROCESS : 0);
    plat::PROCESS_INFORMATION pi{};
    plat::BOOL made =
        req->token ? plat::CreateProcessAsUserA(req->token, nullptr, req->cmdLine, nullptr, nullptr,
                                                req->inherit, flags, req->envBlock, req->workDir,
                                                &req->startInfo, &pi)
                   : plat::CreateProcessA(nullptr, req->cmdLine, nullptr, nullptr, req->inherit,
                                          flags, req->envBlock, req->workDir, &req->startInfo, &pi);
    if (!made) {
        if (plat::GetLastError() == plat::ERROR_ACCESS_DENIED)
            qn_log(LOG_ERR,
                   "The job cannot run unless the execution user name has read and execute "
                   "permissions on cmd.exe.");
        // g_job.token is still 0 at this point, so releaseJob leaves the request's token alone and
        // handOver closes it.
        releaseJob(pipe);
        fail(86);
        return;
    }
    g_job.jobId = req->jobId;
    g_job.rootPid = int(pi.dwProcessId);
    // The token changes owner here, and clearing the request's field keeps it from being closed
    // twice. This and the running state are set before handOver, so a caller told of success finds
    // the job running.
    g_job.token = req->token;
    req->token = 0;
    g_job.state = JOB_RUNNING;
    if (traceOn())
        qn_log(LOG_DEBUG3, "%s: A job started: idUpg = %d, rootPid = %d, cmd = %s", "jobCntlThrd",
               g_job.jobId, g_job.rootPid, req->cmdLine);
    if (!handOver(req, 0, &pi)) {
        // procStart_ gave up waiting: nobody will watch this job, so it does not run. The root
        // goes last, so that the orphans of the others stay below it for the sweep at its end.
        for (int i = 0; i < g_job.nProcs; ++i)
            if (g_job.procs[i].hProcess && g_job.procs[i].pid != g_job.rootPid)
                plat::TerminateProcess(g_job.procs[i].hProcess, EXIT_KILLED_BY_LAYER);
        plat::TerminateProcess(pi.hProcess, EXIT_KILLED_BY_LAYER);
        // With no caller to take them, the handles from the creation are closed here; on the
        // normal path they went out with the request's procInfo.
        plat::CloseHandle(pi.hProcess);
        plat::CloseHandle(pi.hThread);
        for (int i = 0; i < g_job.nProcs; ++i)
            if (g_job.procs[i].hProcess && g_job.procs[i].pid == g_job.rootPid)
                plat::TerminateProcess(g_job.procs[i].hProcess, EXIT_KILLED_BY_LAYER);
        g_job.state = JOB_KILLED;
        releaseJob(pipe);
        return;
    }

    // Each round handles events for about a second, then checks the handles, then looks at the
    // pipe without waiting. A request can thus wait about a second before it is served. 1 and 2
    // are also what jobCntlKill returns for a job that is over.
    for (;;) {
        int finished = 0;
        debugSleep(1000, &finished);
        if (finished) break;
        jobProcessChk(&finished);
        if (finished) break;
        int served = sigCntlPipeChk(pipe, 0);
        if (served == 1 || served == 2) break;
    }
    if (traceOn()) qn_log(LOG_DEBUG3, "%s: Job finished", "jobCntlThrd");
    releaseJob(pipe);
}

// Returns 1 with ev filled, or 0 for a timeout or a failure, which the caller cannot tell apart.
// Records from the device are rewritten as debug events so that debugSleep needs one set of
// handlers. Process and thread handles opened here pass to the tables.
int waitForKXWEvent_(watchEvent *ev, DWORD timeoutMs) {
    std::memset(ev, 0, sizeof *ev);
    if (!useKernelModeKXW_()) return plat::WaitForDebugEvent(ev, timeoutMs) ? 1 : 0;
    DWORD own = plat::GetCurrentProcessId();
    char name[64];
    std::snprintf(name, sizeof name, "Global\\kxw_ntfy_%lu", static_cast<unsigned long>(own));
    HANDLE note = plat::OpenEventA(plat::SYNCHRONIZE, plat::FALSE, name);
    if (!note) {
        logLastWinError("waitForKXWEvent");
        return 0;
    }
    DWORD w = plat::WaitForSingleObject(note, timeoutMs);
    plat::CloseHandle(note);
    if (w != plat::WAIT_OBJECT_0) return 0;
    kxwEvent kev{};
    plat::OVERLAPPED ov{};
    DWORD bytes = 0;
    bool ok = plat::DeviceIoControl(g_device, plat::IOCTL_KXW_GET_EVENT, &own, sizeof own, &kev,
                                    sizeof kev, &bytes, &ov);
    if (!ok && plat::GetLastError() == plat::ERROR_IO_PENDING)
        ok = plat::GetOverlappedResult(g_device, &ov, &bytes, plat::TRUE);
    if (!ok) {
        logLastWinError("waitForKXWEvent");
        return 0;
    }
    // The event was signalled but the device had no record to give, which counts as no event.
    if (bytes == 0) return 0;
    // Only the lowest byte of each flag counts: 0x100 reads as false and 0x101 as true.
    bool isProcess = (kev.isProcess & 0xFF) != 0;
    bool isCreate = (kev.isCreate & 0xFF) != 0;
    // An invalid-parameter error means that the process or thread has already ended, so it is only
    // traced. The event is still delivered with a null handle, and the handlers have to cope with
    // that.
    auto failedOpen = [](const char *what, const char *consequence, DWORD id) {
        DWORD err = plat::GetLastError();
        if (err == plat::ERROR_INVALID_PARAMETER) {
            if (traceOn())
                qn_log(LOG_DEBUG1,
                       "waitForKXWEvent_: Failed to acquire %s (%d) handle. Error (%d). %s", what,
                       int(id), int(err), consequence);
        } else {
            qn_log(LOG_WARNING,
                   "waitForKXWEvent_: Failed to acquire %s (%d) handle. Error (%d). %s", what,
                   int(id), int(err), consequence);
        }
    };
    if (!isProcess) {
        // Threads of the serving process itself are not part of the job and must not reach the
        // table, where jobCntlStop would suspend them.
        if (kev.pid == own) return 0;
        ev->dwProcessId = kev.pid;
        ev->dwThreadId = kev.id;
        if (isCreate) {
            ev->dwDebugEventCode = plat::CREATE_THREAD_DEBUG_EVENT;
            ev->u.CreateThread.hThread = plat::OpenThread(THREAD_ALL_ACCESS, plat::FALSE, kev.id);
            if (!ev->u.CreateThread.hThread)
                failedOpen("thread", "The job may not be suspended properly if zstop is used.",
                           kev.id);
        } else {
            ev->dwDebugEventCode = plat::EXIT_THREAD_DEBUG_EVENT;
        }
        return 1;
    }
    // In a process record id is the process, whereas in a thread record it is the thread and pid
    // its process. Thread id -1 tells jobProcCrtEvt that no thread came with the event.
    ev->dwProcessId = kev.id;
    ev->dwThreadId = DWORD(-1);
    if (isCreate) {
        ev->dwDebugEventCode = plat::CREATE_PROCESS_DEBUG_EVENT;
        ev->u.CreateProcessInfo.hProcess =
            plat::OpenProcess(plat::PROCESS_ALL_ACCESS, plat::FALSE, kev.id);
        ev->u.CreateProcessInfo.hThread = plat::INVALID_HANDLE_VALUE;
        if (!ev->u.CreateProcessInfo.hProcess)
            failedOpen("process", "The job won't be killed properly if zkill is used.", kev.id);
    } else {
        ev->dwDebugEventCode = plat::EXIT_PROCESS_DEBUG_EVENT;
        // The device record is not used for an exit code, so -1 holds the place until
        // jobProcExtEvt reads the real one from the process handle.
        ev->u.ExitProcess.dwExitCode = DWORD(-1);
    }
    return 1;
}

// Waits up to timeoutMs while handling the events that arrive, and returns early with *finished 1
// once the last process has left. A timeout of 0 still polls once and so handles at most one
// event.
void debugSleep(DWORD timeoutMs, int *finished) {
    *finished = 0;
    DWORD remaining = timeoutMs;
    for (;;) {
        DWORD before = plat::GetTickCount();
        watchEvent ev;
        int got = waitForKXWEvent_(&ev, remaining);
        DWORD after = plat::GetTickCount();
        if (!got) return;
        // Read anew for each event, because the handlers need the present state to decide whether
        // a new thread must be suspended.
        int stopped = g_job.state == JOB_STOPPED;
        switch (ev.dwDebugEventCode) {
            case plat::EXCEPTION_DEBUG_EVENT: {
                DWORD code = ev.u.Exception.ExceptionRecord.ExceptionCode;
                bool first = ev.u.Exception.dwFirstChance != 0;
                // Windows raises a breakpoint in each new process under a debugger. It has to be
                // continued as handled, or the process would end on it.
                if (code == kExceptionBreakpoint) {
                    continueWith(&ev, plat::DBG_CONTINUE);
                } else if (code == kExceptionInvalidHandle) {
                    // Windows raises this for a bad handle passed to CloseHandle only while a
                    // debugger is attached. The program's own handlers get the first chance;
                    // swallowing the second lets a program go on that would run normally without a
                    // debugger.
                    continueWith(&ev, first ? plat::DBG_EXCEPTION_NOT_HANDLED : plat::DBG_CONTINUE);
                } else if (first) {
                    // A first chance goes back to the program, whose own handlers may deal with
                    // it; nothing is logged yet.
                    continueWith(&ev, plat::DBG_EXCEPTION_NOT_HANDLED);
                } else {
                    char report[600];
                    // It starts empty because getProcCmdLineText leaves the buffer untouched when
                    // it fails.
                    char cmd[320] = "";
                    getProcCmdLineText(int(ev.dwProcessId), cmd);
                    const char *name = exceptionName(code);
                    char hex[16];
                    std::snprintf(hex, sizeof hex, "0x%x", unsigned(code));
                    std::snprintf(report, sizeof report,
                                  "Detected %s - job will terminate. PID: %d TID: %d %s",
                                  name ? name : hex, int(ev.dwProcessId), int(ev.dwThreadId), cmd);
                    qn_log(LOG_ERR, "%s", report);
                    // On the second chance this answer lets Windows end the process. Its exit
                    // event then updates the tables in the usual way.
                    continueWith(&ev, plat::DBG_EXCEPTION_NOT_HANDLED);
                }
                break;
            }
            case plat::CREATE_THREAD_DEBUG_EVENT:
                jobThrdCrtEvt(&ev, stopped);
                break;
            case plat::CREATE_PROCESS_DEBUG_EVENT:
                jobProcCrtEvt(&ev, stopped);
                break;
            case plat::EXIT_THREAD_DEBUG_EVENT:
                jobThrdExtEvt(&ev, stopped);
                break;
            case plat::EXIT_PROCESS_DEBUG_EVENT: {
                // The handler has already continued the event, so returning straight away leaves
                // nothing held.
                if (jobProcExtEvt(&ev, stopped) == 1) {
                    *finished = 1;
                    return;
                }
                const char *dos = std::getenv("QRN_DOS_JOB");
                // When a single process other than the root is left in such a job, it is ended
                // here, and its exit event then finishes the job. TerminateProcess comes last in
                // the condition so that it runs only when the other tests hold.
                if (dos && std::strcmp(dos, "1") == 0 && g_job.nProcs == 1 &&
                    g_job.procs[0].pid != g_job.rootPid &&
                    !plat::TerminateProcess(g_job.procs[0].hProcess, EXIT_KILLED_BY_LAYER)) {
                    qn_log(LOG_ERR, "%s: failed to terminate NTVDM, %N", "debugSleep");
                    qn_log(LOG_ERR, "%s: tell rox to go", "debugSleep");
                    g_job.state = JOB_FINISHED;
                }
                break;
            }
            case plat::LOAD_DLL_DEBUG_EVENT:
                // The file handle in this event belongs to the debugger; left open, one would be
                // lost with each library loaded.
                if (ev.u.LoadDll.hFile) plat::CloseHandle(ev.u.LoadDll.hFile);
                continueWith(&ev, plat::DBG_EXCEPTION_NOT_HANDLED);
                break;
            default:
                continueWith(&ev, plat::DBG_CONTINUE);
                break;
        }
        // Only waiting time is charged, not the handling of events: if an event comes after 300 of
        // 1000 ms, 700 remain. Unsigned subtraction stays right when the tick counter wraps: from
        // 0xFFFFFFF0 to 0x10 is 32.
        DWORD spent = after - before;
        if (spent >= remaining) return;
        remaining -= spent;
    }
}

// The thread is recorded even without a handle, so that jobCntlStop can try to open it later. The
// result is -1 only when the job is stopped and the thread could not be suspended.
int jobThrdCrtEvt(watchEvent *ev, int stopped) {
    HANDLE h = ev->u.CreateThread.hThread;
    addThread(int(ev->dwThreadId), h);
    if (traceOn())
        qn_log(LOG_DEBUG3, "jobThrdCrtEvt: A new thread is created: pid=%d tid=%d",
               int(ev->dwProcessId), int(ev->dwThreadId));
    int rc = 0;
    if (stopped && (!h || plat::SuspendThread(h) == DWORD(-1))) rc = -1;
    // Continued last: in debug mode the new thread is held until here, so a stopped job's thread
    // is suspended before it can run.
    continueWith(ev, plat::DBG_EXCEPTION_NOT_HANDLED);
    return rc;
}

// Records the process and, in debug mode, its first thread, for which no separate creation event
// comes. A process without a usable handle is still entered, so that the job does not count as
// finished while it runs.
int jobProcCrtEvt(watchEvent *ev, int stopped) {
    auto &info = ev->u.CreateProcessInfo;
    bool withThread = int(ev->dwThreadId) != -1;
    if (withThread) addThread(int(ev->dwThreadId), info.hThread);
    ensureRoom(g_job.procs, g_job.nProcs, g_job.capProcs);
    g_job.procs[g_job.nProcs++] = jobProcEnt{int(ev->dwProcessId), info.hProcess};
    if (traceOn()) {
        if (info.lpImageName)
            qn_log(LOG_DEBUG3, "jobProcCrtEvt: A new process is created: pid=%d tid=%d, file=%s",
                   int(ev->dwProcessId), int(ev->dwThreadId),
                   static_cast<const char *>(info.lpImageName));
        else
            qn_log(LOG_DEBUG3, "jobProcCrtEvt: A new process is created: pid=%d tid=%d",
                   int(ev->dwProcessId), int(ev->dwThreadId));
    }
    if (debugMode() && info.hFile) plat::CloseHandle(info.hFile);
    int rc = 0;
    // Only a thread this event brought is suspended: the watcher reports threads on their own,
    // and suspending another thread twice would keep it stopped after the job continues.
    if (stopped && withThread) {
        // addThread appends, so the thread this event brought is the last entry.
        HANDLE h = g_job.threads[g_job.nThreads - 1].hThread;
        if (!h || plat::SuspendThread(h) == DWORD(-1)) rc = -1;
    }
    continueWith(ev, plat::DBG_EXCEPTION_NOT_HANDLED);
    return rc;
}

int jobThrdExtEvt(watchEvent *ev, int stopped) {
    dropThread(int(ev->dwThreadId), stopped);
    if (traceOn())
        qn_log(LOG_DEBUG3, "jobThrdExtEvt: A thread exit: pid=%d tid=%d", int(ev->dwProcessId),
               int(ev->dwThreadId));
    continueWith(ev, plat::DBG_EXCEPTION_NOT_HANDLED);
    return 0;
}

// Returns 1 when the last process has left the table, else 0. The root's exit only fixes the job's
// exit code; the job goes on while other processes remain.
int jobProcExtEvt(watchEvent *ev, int stopped) {
    int pid = int(ev->dwProcessId);
    bool root = pid == g_job.rootPid;
    if (root) {
        g_job.exitCode = int(ev->u.ExitProcess.dwExitCode);
        if (traceOn())
            qn_log(LOG_DEBUG3, "jobProcExtEvt: Job root process exit: pid=%d tid=%d status=%d", pid,
                   int(ev->dwThreadId), g_job.exitCode);
    }
    // In debug mode the last thread of a process has no exit event of its own; its id comes with
    // the process exit and is removed here.
    dropThread(int(ev->dwThreadId), stopped);
    int i = findProc(pid);
    if (i >= 0) {
        HANDLE h = g_job.procs[i].hProcess;
        if (h) {
            addUsage(h, false);
            // The kernel watcher's event carried only -1, so the real code is read while the
            // handle is open. If the root's handle could never be opened, -1 remains the job's
            // exit code and its usage is not counted.
            if (root && !debugMode()) {
                g_job.exitCode = rootExitCodeOf(h);
                if (traceOn())
                    qn_log(LOG_DEBUG,
                           "jobProcExtEvt: Real root process exit code (%d) in kernel-mode",
                           g_job.exitCode);
            }
            plat::CloseHandle(h);
        }
        std::memmove(g_job.procs + i, g_job.procs + i + 1,
                     std::size_t(g_job.nProcs - i - 1) * sizeof(jobProcEnt));
        --g_job.nProcs;
        // Tested only after an entry was removed, so an exit of an unknown process cannot end the
        // job.
        if (g_job.nProcs == 0) {
            g_job.state = JOB_FINISHED;
            continueWith(ev, plat::DBG_EXCEPTION_NOT_HANDLED);
            return 1;
        }
    }
    if (traceOn())
        qn_log(LOG_DEBUG3, "jobProcExtEvt: A process exit: pid=%d tid=%d", pid,
               int(ev->dwThreadId));
    continueWith(ev, plat::DBG_EXCEPTION_NOT_HANDLED);
    return 0;
}

// Unlike continueWith, this does not look at the watcher mode and always answers DBG_CONTINUE.
int continueDebugEvent_(watchEvent *ev) {
    plat::ContinueDebugEvent(ev->dwProcessId, ev->dwThreadId, plat::DBG_CONTINUE);
    return 0;
}

// Finds the end of a job from the process handles, without relying on exit events. It finishes the
// job only when all recorded processes are gone; one still running leaves the tables as they are.
void jobProcessChk(int *finished) {
    *finished = 0;
    if (g_chkInterval < 1 || g_job.nProcs == 0) return;
    std::time_t now = plat::timeNow();
    // With an interval of 60, a check at time 1000 is followed by the next at 1060 or later. The
    // first comes at once, as checkTime starts at 0.
    if (now - g_job.checkTime < g_chkInterval) return;
    g_job.checkTime = now;
    for (int i = 0; i < g_job.nProcs; ++i) {
        // A timeout of 0 only polls. An entry without a handle makes the wait fail, so the check
        // stays undecided while such an entry exists.
        DWORD w = plat::WaitForSingleObject(g_job.procs[i].hProcess, 0);
        if (w == plat::WAIT_FAILED) {
            qn_log(LOG_ERR, "%s: WaitForSingleObject Failed( error code = %d)", "jobProcessChk",
                   int(plat::GetLastError()));
            return;
        }
        if (w != plat::WAIT_OBJECT_0) {
            if (traceOn())
                qn_log(LOG_DEBUG, "%s: The process <%d> is existing, ignore the check",
                       "jobProcessChk", g_job.procs[i].pid);
            return;
        }
        qn_log(LOG_DEBUG, "%s: The process <%d> is gone", "jobProcessChk", g_job.procs[i].pid);
    }
    // A second pass, because nothing may be added or closed until the first has shown that every
    // process has ended; otherwise a later exit event would count the usage again.
    for (int i = 0; i < g_job.nProcs; ++i) {
        HANDLE h = g_job.procs[i].hProcess;
        addUsage(h, false);
        if (g_job.procs[i].pid == g_job.rootPid && !debugMode()) {
            g_job.exitCode = rootExitCodeOf(h);
            qn_log(LOG_DEBUG, "%s: Real root process exit code (%d) in kernel-mode",
                   "jobProcessChk", g_job.exitCode);
        }
        plat::CloseHandle(h);
    }
    g_job.nProcs = 0;
    g_job.state = JOB_FINISHED;
    *finished = 1;
}

// buf must hold 300 bytes and is left unchanged on failure. The text is the path of the process's
// first module, which is its executable, without any arguments.
void getProcCmdLineText(int pid, char *buf) {
    HANDLE h = plat::OpenProcess(plat::PROCESS_QUERY_INFORMATION | 0x10, plat::FALSE, DWORD(pid));
    if (!h) return;
    auto *mods = static_cast<plat::HMODULE *>(std::malloc(1024 * sizeof(plat::HMODULE)));
    DWORD needed = 0;
    char name[260];
    if (mods && plat::EnumProcessModules(h, mods, 1024 * sizeof(plat::HMODULE), &needed) &&
        needed >= sizeof(plat::HMODULE) &&
        plat::GetModuleFileNameExA(h, mods[0], name, sizeof name))
        std::snprintf(buf, 300, "CommandLine: %s", name);
    std::free(mods);
    plat::CloseHandle(h);
}

int getJobRootPid_() {
    return g_job.rootPid;
}

// The handle is ignored and each result pointer may be NULL. -1 means that no job has run yet.
// During a run the times cover only processes that have already ended, so the totals are complete
// only after the job is over.
int jobEndInfo_(HANDLE, int *exitCode, int *killed, double *utime, double *stime) {
    if (g_job.state == JOB_NONE) return -1;
    if (exitCode) *exitCode = g_job.exitCode;
    if (killed) *killed = g_job.state == JOB_KILLED;
    if (utime) *utime = g_job.usage.ru_utime;
    if (stime) *stime = g_job.usage.ru_stime;
    return 0;
}

}  // namespace qrn
