#include "winnt/proc.h"

#include <cstdlib>
#include <cstring>
#include <memory>

#include "base/error.h"
#include "base/log.h"
#include "plat/sec.h"
#include "plat/sync.h"
#include "plat/thread.h"
#include "winnt/jobctl.h"
#include "winnt/jobobj.h"
#include "winnt/logon.h"
#include "winnt/osinit.h"
#include "winnt/signal.h"
#include "winnt/signum.h"
#include "winnt/thrwrap.h"

namespace qrn {

namespace {

using plat::DWORD;
using plat::HANDLE;

constexpr int kRowStep = 32;
constexpr int kPendingSlots = 32;
constexpr int kSigSlots = 32;
constexpr int kSigChld = 14;
constexpr DWORD kJobStartWaitMs = 150000;
constexpr DWORD kManagerUpWaitMs = 15000;
constexpr unsigned kInternalStack = 4096;
// How long a waiter by pid sleeps at most between two looks for the manager's mark.
constexpr DWORD kRowMarkWaitMs = 10;
// How long a failed start waits for the job it killed to end.
constexpr DWORD kJobEndWaitMs = 30000;

struct PendingSlot {
    int state;  // 0 empty, 1 watch the process handle, 2 watch the job-thread handle
    int row;
};

// The process table; everything here is under `lock` except the manager's wait list.
struct ProcTable {
    procRecord *rows;
    int rowCount;
    int capacity;
    PendingSlot pending[kPendingSlots];
    int pendingCount;
    HANDLE regEvent;
    HANDLE changeEvent;
    HANDLE jobEvent;
    HANDLE stopEvent;
    DWORD timeout;
    HANDLE cntlPipe;
    void (*serveCntlPipe)(HANDLE);
    std::intptr_t sigSlots[kSigSlots];
    bool managerStarted;  // the manager thread was created (once per process)
    plat::CRITICAL_SECTION lock;
};

ProcTable g_tab;

bool traceOn() {
    return (getLogClassMask() & LC_TRACE) != 0;
}

void lock() {
    plat::EnterCriticalSection(&g_tab.lock);
}
void unlock() {
    plat::LeaveCriticalSection(&g_tab.lock);
}

int rowState(const procRecord &r) {
    return r.flags & PROC_STATE_MASK;
}
void setRowState(procRecord &r, int s) {
    r.flags = (r.flags & ~PROC_STATE_MASK) | s;
}

// The wait status of an exit code: 0x1000007 as it is, any other through the one mapping, so
// that a crash reads as a death by its signal wherever a status is made.
int exitStatusOf(DWORD code) {
    return code == EXIT_KILLED_BY_LAYER ? int(code) : exitCodeToWaitStatus_(code);
}

// Frees a reaped row and closes its handles. Under the lock.
void freeRow(procRecord &r) {
    if (r.hThread) plat::CloseHandle(r.hThread);
    if (r.hProcess) plat::CloseHandle(r.hProcess);
    r = procRecord{};
    --g_tab.rowCount;
}

void sigchldTrampoline(void *handler) {
    reinterpret_cast<procSigHandler>(handler)(kSigChld);
}

// An argument needs quotes when it is empty or holds a blank, tab or quote.
bool needsQuotes(const char *a) {
    return *a == 0 || std::strpbrk(a, " \t\"") != nullptr;
}

// Characters the argument takes on the command line, quotes and escapes included.
std::size_t quotedLength(const char *a) {
    if (!needsQuotes(a)) return std::strlen(a);
    std::size_t n = 2;
    for (const char *p = a; *p; ++p) {
        if (*p == '\\') {
            std::size_t bs = 0;
            while (p[bs] == '\\') ++bs;
            // Backslashes before a quote or the closing quote are doubled.
            n += (p[bs] == '"' || p[bs] == 0) ? 2 * bs : bs;
            p += bs - 1;
        } else {
            n += *p == '"' ? 2 : 1;
        }
    }
    return n;
}

char *putQuoted(char *out, const char *a) {
    if (!needsQuotes(a)) {
        std::size_t n = std::strlen(a);
        std::memcpy(out, a, n);
        return out + n;
    }
    *out++ = '"';
    for (const char *p = a; *p; ++p) {
        if (*p == '\\') {
            std::size_t bs = 0;
            while (p[bs] == '\\') ++bs;
            std::size_t emit = (p[bs] == '"' || p[bs] == 0) ? 2 * bs : bs;
            std::memset(out, '\\', emit);
            out += emit;
            p += bs - 1;
        } else {
            if (*p == '"') *out++ = '\\';
            *out++ = *p;
        }
    }
    *out++ = '"';
    return out;
}

DWORD creationFlags(int options) {
    DWORD f = 0;
    if (options & PROC_NEW_GROUP) f |= plat::CREATE_NEW_PROCESS_GROUP;
    if (options & PROC_NEW_CONSOLE) f |= plat::CREATE_NEW_CONSOLE;
    if (options & PROC_DEBUG) f |= plat::DEBUG_PROCESS;
    if (options & PROC_SUSPENDED) f |= plat::CREATE_SUSPENDED;
    if (options & PROC_DETACHED) f |= plat::DETACHED_PROCESS;
    if (options & PROC_NO_WINDOW) f |= plat::CREATE_NO_WINDOW;
    if (options & PROC_BREAKAWAY) f |= plat::CREATE_BREAKAWAY_FROM_JOB;
    return f;
}

// An entry of a start block that carries any of these names one of the child's standard streams.
constexpr int kAnyStdBit = kStdInputBit | kStdOutputBit | kStdErrorBit;

// The caller's standard handles that a start replaces with its block's while it creates the
// child; whatever is still replaced when the owner goes is restored then.
class StdSwaps {
public:
    StdSwaps() = default;
    StdSwaps(const StdSwaps &) = delete;
    StdSwaps &operator=(const StdSwaps &) = delete;
    ~StdSwaps() { (void)restore(); }

    // Puts the block's handles in place of the caller's (for each stream the first entry that
    // carries its bit) and into si: 0, or 86 when one cannot be set (logged).
    int replace(const procStartBlock &block, plat::STARTUPINFOA &si) {
        HANDLE *slot[3] = {&si.hStdInput, &si.hStdOutput, &si.hStdError};
        for (int i = 0; i < block.nStd; ++i) {
            int f = block.stdFlags[i];
            if (!(f & kAnyStdBit)) continue;
            if (!(si.dwFlags & plat::STARTF_USESTDHANDLES)) {
                si.dwFlags |= plat::STARTF_USESTDHANDLES;
                si.hStdInput = plat::GetStdHandle(plat::STD_INPUT_HANDLE);
                si.hStdOutput = plat::GetStdHandle(plat::STD_OUTPUT_HANDLE);
                si.hStdError = plat::GetStdHandle(plat::STD_ERROR_HANDLE);
            }
            for (int k = 0; k < 3; ++k) {
                Swap &s = swaps_[k];
                if (!(f & s.bit) || s.replaced) continue;
                s.saved = plat::GetStdHandle(s.which);
                if (!plat::SetStdHandle(s.which, block.stdHandles[i])) {
                    qn_log(LOG_ERR, "%s: SetStdHandle(%s, %d) failed: %N", "procStart_", s.name,
                           int(block.stdHandles[i]));
                    return 86;
                }
                s.replaced = true;
                *slot[k] = block.stdHandles[i];
            }
        }
        return 0;
    }

    // Restores the replaced handles; false when a restore failed (logged).
    bool restore() {
        bool ok = true;
        for (Swap &s : swaps_) {
            if (!s.replaced) continue;
            s.replaced = false;
            if (!plat::SetStdHandle(s.which, s.saved)) {
                qn_log(LOG_ERR, "%s: SetStdHandle(%s, %d) failed: %N", "procStart_", s.name,
                       int(s.saved));
                ok = false;
            }
        }
        return ok;
    }

private:
    struct Swap {
        DWORD which;
        int bit;  // the stdFlags bit that selects this stream
        const char *name;
        HANDLE saved;
        bool replaced;
    };
    Swap swaps_[3] = {{plat::STD_INPUT_HANDLE, kStdInputBit, "STD_INPUT_HANDLE", 0, false},
                      {plat::STD_OUTPUT_HANDLE, kStdOutputBit, "STD_OUTPUT_HANDLE", 0, false},
                      {plat::STD_ERROR_HANDLE, kStdErrorBit, "STD_ERROR_HANDLE", 0, false}};
};

struct FreeBlock {
    void operator()(void *p) const { std::free(p); }
};
// A block of the C heap with one owner.
template <class T>
using HeapPtr = std::unique_ptr<T, FreeBlock>;

struct FreeEnvStrings {
    void operator()(wchar_t *p) const { plat::FreeEnvironmentStringsW(p); }
};

// A wide copy of n characters of text (n -1: to its NUL, which is copied too); NULL with *rc
// set to 83 when the text does not convert, 98 when memory runs out.
wchar_t *wideOf(const char *text, int n, int *rc) {
    constexpr DWORD kPrecomposed = 1;
    int need = plat::MultiByteToWideChar(plat::CP_ACP, kPrecomposed, text, n, nullptr, 0);
    if (need <= 0) {
        qn_log(LOG_ERR, "%s: Failed convert to Unicode: %N", "procStart_");
        *rc = 83;
        return nullptr;
    }
    auto *w = static_cast<wchar_t *>(std::calloc(std::size_t(need) + 1, sizeof(wchar_t)));
    if (!w) {
        *rc = 98;
        return nullptr;
    }
    if (plat::MultiByteToWideChar(plat::CP_ACP, kPrecomposed, text, n, w, need) <= 0) {
        qn_log(LOG_ERR, "%s: Failed convert to Unicode: %N", "procStart_");
        std::free(w);
        *rc = 83;
        return nullptr;
    }
    return w;
}

// Starts the process under the user token of the logon layer placed into a terminal session,
// through the wide call: 0, 75 when the creation fails, or wideOf's number.
int startInSession(HANDLE token, char *cmd, char *env, std::size_t envLen, plat::BOOL inherit,
                   DWORD flags, const plat::STARTUPINFOA *si, const char *workDir,
                   plat::PROCESS_INFORMATION *pi) {
    int rc = 0;
    HeapPtr<wchar_t> wcmd(wideOf(cmd, -1, &rc));
    HeapPtr<wchar_t> wdir((rc == 0 && workDir) ? wideOf(workDir, -1, &rc) : nullptr);
    HeapPtr<wchar_t> wdesk((rc == 0 && si->lpDesktop) ? wideOf(si->lpDesktop, -1, &rc) : nullptr);
    HeapPtr<wchar_t> wenv((rc == 0 && env) ? wideOf(env, int(envLen), &rc) : nullptr);
    if (rc != 0) return rc;
    std::unique_ptr<wchar_t, FreeEnvStrings> own;
    if (!env) {
        // Older systems do not give the child the user's environment by themselves.
        int major = 0;
        if (getVerInfo(&major, nullptr) == 0 && major < 6)
            own.reset(plat::GetEnvironmentStringsW());
    }
    plat::STARTUPINFOW wsi{};
    wsi.cb = sizeof wsi;
    wsi.lpDesktop = wdesk.get();
    wsi.dwFlags = si->dwFlags;
    wsi.hStdInput = si->hStdInput;
    wsi.hStdOutput = si->hStdOutput;
    wsi.hStdError = si->hStdError;
    void *block = wenv ? static_cast<void *>(wenv.get()) : own.get();
    if (!plat::CreateProcessAsUserW(token, nullptr, wcmd.get(), nullptr, nullptr, inherit,
                                    flags | plat::CREATE_UNICODE_ENVIRONMENT, block, wdir.get(),
                                    &wsi, pi)) {
        qn_log(LOG_ERR, "%s: CreateProcessAsUserW failed %N", "procStart_");
        return 75;
    }
    return 0;
}

// Creates a plain process, or one under the logon layer's user token (in its terminal session
// when one is set): 0, 75 when the creation fails, or startInSession's number.
int createChild(char *cmd, char *env, std::size_t envLen, plat::BOOL inherit, DWORD flags,
                plat::STARTUPINFOA *si, const char *workDir, plat::PROCESS_INFORMATION *pi) {
    HANDLE token = currentUserToken_();
    if (!token)
        return plat::CreateProcessA(nullptr, cmd, nullptr, nullptr, inherit, flags, env, workDir,
                                    si, pi)
                   ? 0
                   : 75;
    if (currentUserSessionId_() != 0)
        return startInSession(token, cmd, env, envLen, inherit, flags, si, workDir, pi);
    if (!plat::CreateProcessAsUserA(token, nullptr, cmd, nullptr, nullptr, inherit, flags, env,
                                    workDir, si, pi)) {
        qn_log(LOG_ERR, "%s: CreateProcessAsUser failed %N", "procStart_");
        return 75;
    }
    return 0;
}

// A job start request filled from the start but for the user token, held by the caller alone;
// NULL when memory runs out.
jobStartReq *newJobRequest(char *cmd, char *env, plat::BOOL inherit, DWORD flags,
                           const plat::STARTUPINFOA *si, const procStartBlock *block) {
    auto *req = static_cast<jobStartReq *>(std::calloc(1, sizeof(jobStartReq)));
    if (!req) return nullptr;
    req->jobId = int(plat::GetCurrentProcessId());
    // Both users who may control the job default to the user of this process.
    char me[512] = "";
    DWORD size = sizeof me;
    if (!plat::GetUserNameA(me, &size)) me[0] = 0;
    std::snprintf(req->firstUser, 512, "%s", (block && block->firstUser) ? block->firstUser : me);
    std::snprintf(req->secondUser, 512, "%s",
                  (block && block->secondUser) ? block->secondUser : me);
    // The thread may outlive this call (a start that times out), so it gets its own copies.
    std::size_t envLen = 0;
    if (env) {
        while (env[envLen] || env[envLen + 1]) ++envLen;
        envLen += 2;
    }
    req->cmdLine = strdup(cmd);
    req->envBlock = env ? static_cast<char *>(std::malloc(envLen)) : nullptr;
    if (req->envBlock) std::memcpy(req->envBlock, env, envLen);
    req->inherit = inherit;
    req->createFlags = flags;
    req->startInfo = *si;
    req->workDir = (block && block->workDir) ? strdup(block->workDir) : nullptr;
    req->holders = 1;
    plat::InitializeCriticalSection(&req->lock);
    if ((block && block->workDir && !req->workDir) || !req->cmdLine || (env && !req->envBlock)) {
        procStartJobRelease_(req);
        return nullptr;
    }
    return req;
}

// The caller's hold on a job start request, let go when the holder goes.
class JobRequestHold {
public:
    explicit JobRequestHold(jobStartReq *req) : req_(req) {}
    JobRequestHold(const JobRequestHold &) = delete;
    JobRequestHold &operator=(const JobRequestHold &) = delete;
    ~JobRequestHold() { procStartJobRelease_(req_); }
    jobStartReq *operator->() const { return req_; }
    jobStartReq *get() const { return req_; }

private:
    jobStartReq *req_;
};

// Puts the job id into the environment that the job's processes inherit.
void announceJob(int jobId) {
    char idText[16];
    std::snprintf(idText, sizeof idText, "%d", jobId);
    plat::SetEnvironmentVariableA("QRN_ID_UPG", idText);
    if (traceOn()) qn_log(LOG_DEBUG3, "procStart_: Create a job : idUpg = %d", jobId);
}

// Starts the job-control thread, which holds the request too from then on: its handle, or 0
// when it cannot start.
HANDLE startJobThread(jobStartReq *req) {
    // The job thread owns the logged-on user's token from here: it starts the root process as
    // that user and closes the token when the job ends.
    req->token = takeCurrentUserToken_();
    req->holders = 2;
    HANDLE th = beginThread_(jobCntlThrd, kInternalStack, req);
    if (th == -1 || th == 0) {
        req->holders = 1;
        return 0;
    }
    return th;
}

// Waits for the job thread's word on the root process: true when it has given it (its error
// code then says how the start went), false when the start timed out and was given up (the
// thread then ends the job itself).
bool awaitJobStart(jobStartReq *req) {
    DWORD w = plat::WaitForSingleObject(g_tab.jobEvent, kJobStartWaitMs);
    plat::ResetEvent(g_tab.jobEvent);
    if (w == plat::WAIT_OBJECT_0) return true;
    // The thread may have finished just now; only a start not yet made is given up.
    plat::EnterCriticalSection(&req->lock);
    bool late = !req->done;
    if (late) req->callerGaveUp = 1;
    plat::LeaveCriticalSection(&req->lock);
    return !late;
}

// Starts the command as a job under job control and fills rec with its root process and
// job: 0, 23 memory, 86 the thread did not start, 48 the time-out, or the job thread's code.
int startJob(char *cmd, char *env, plat::BOOL inherit, DWORD flags, plat::STARTUPINFOA *si,
             procStartBlock *block, procRecord *rec) {
    jobStartReq *made = newJobRequest(cmd, env, inherit, flags, si, block);
    if (!made) return 23;
    JobRequestHold req(made);
    announceJob(req->jobId);
    HANDLE th = startJobThread(req.get());
    if (th == 0) return 86;
    if (!awaitJobStart(req.get())) {
        qn_log(LOG_ERR, "procStart_: Timeout of creating a job");
        plat::CloseHandle(th);
        return 48;
    }
    int err = req->errCode;
    if (err != 0) {
        qn_log(LOG_ERR, "procStart_: Error of creating a job: %d", err);
        plat::CloseHandle(th);
        return err;
    }
    rec->tid = int(req->procInfo.dwThreadId);
    rec->hThread = req->procInfo.hThread;
    rec->pid = int(req->procInfo.dwProcessId);
    rec->hProcess = req->procInfo.hProcess;
    rec->jobId = req->jobId;
    rec->hJobThread = th;
    return 0;
}

// Characters argv takes on the command line, a separator or the final NUL after each
// argument included.
std::size_t commandLineLength(char **argv) {
    std::size_t len = 0;
    for (int i = 0; argv[i]; ++i) {
        std::size_t n =
            (i == 0 && argv[0][0] == '"') ? std::strlen(argv[0]) : quotedLength(argv[i]);
        len += n + 1;
    }
    return len;
}

// Writes the command line with its NUL; returns the end. The program name is copied as it is
// when it begins with a quote, else quoted (without escapes) when it holds a blank or tab or
// is empty; the arguments are quoted as needed.
char *putCommandLine(char *out, char **argv) {
    for (int i = 0; argv[i]; ++i) {
        if (i > 0) *out++ = ' ';
        if (i == 0 && argv[0][0] == '"') {
            std::size_t n = std::strlen(argv[0]);
            std::memcpy(out, argv[0], n);
            out += n;
        } else if (i == 0 && !(argv[0][0] == 0 || std::strpbrk(argv[0], " \t"))) {
            std::size_t n = std::strlen(argv[0]);  // the program name takes no escapes
            std::memcpy(out, argv[0], n);
            out += n;
        } else if (i == 0) {
            *out++ = '"';
            std::size_t n = std::strlen(argv[0]);
            std::memcpy(out, argv[0], n);
            out += n;
            *out++ = '"';
        } else {
            out = putQuoted(out, argv[i]);
        }
    }
    *out++ = 0;
    return out;
}

// Bytes of the environment block of envp, its final NUL included; 0 without envp.
std::size_t envBlockLength(char **envp) {
    if (!envp) return 0;
    std::size_t len = 0;
    for (int i = 0; envp[i]; ++i) len += std::strlen(envp[i]) + 1;
    len += 1;
    if (len == 1) len = 2;  // an empty block still ends with two NULs
    return len;
}

// Writes the environment block of envp: each string with its NUL, then one more NUL.
void putEnvBlock(char *out, char **envp) {
    char *env = out;
    for (int i = 0; envp[i]; ++i) {
        std::size_t n = std::strlen(envp[i]) + 1;
        std::memcpy(out, envp[i], n);
        out += n;
    }
    *out++ = 0;
    if (out == env + 1) *out++ = 0;
}

// The command line and the environment block of a start, in one heap block.
struct StartText {
    HeapPtr<char> cmd;    // the command line, followed by the environment block
    char *env = nullptr;  // into cmd's block; NULL: the child inherits the caller's environment
    std::size_t envLen = 0;
};

// Measures and writes the start's texts: 0, or 23 when memory runs out.
int buildStartText(char **argv, char **envp, StartText &t) {
    std::size_t cmdLen = commandLineLength(argv);
    t.envLen = envBlockLength(envp);
    t.cmd.reset(static_cast<char *>(std::malloc(cmdLen + 1 + t.envLen)));
    if (!t.cmd) return 23;
    char *end = putCommandLine(t.cmd.get(), argv);
    if (envp) {
        t.env = end;
        putEnvBlock(end, envp);
    }
    return 0;
}

// The caller's priority class; 0 when it cannot be read (logged).
DWORD callerPriorityClass() {
    DWORD cls = plat::GetPriorityClass(plat::GetCurrentProcess());
    if (cls == 0) qn_log(LOG_ERR, "%s: GetPriorityClass failed: %N", "procStart_");
    return cls;
}

// A start without a block: the caller's priority class and working directory. 0, 86 when the
// class cannot be read, 75 when the creation fails.
int startPlain(StartText &t, plat::BOOL inherit, DWORD flags, plat::STARTUPINFOA &si,
               plat::PROCESS_INFORMATION &pi) {
    DWORD cls = callerPriorityClass();
    if (cls == 0) return 86;
    flags |= cls;
    if (traceOn())
        qn_log(LOG_DEBUG2, "procStart_: simple case: before creating process cmd=%s", t.cmd.get());
    return plat::CreateProcessA(nullptr, t.cmd.get(), nullptr, nullptr, inherit, flags, t.env,
                                nullptr, &si, &pi)
               ? 0
               : 75;
}

// Adds the priority class of a start with a block: the caller's under PROC_CALLER_PRIORITY,
// else the block's. 0, or 86 when the caller's cannot be read.
int addBlockPriority(int options, const procStartBlock &block, DWORD &flags) {
    if (options & PROC_CALLER_PRIORITY) {
        DWORD cls = callerPriorityClass();
        if (cls == 0) return 86;
        flags |= cls;
    } else {
        flags |= block.priority < 0 ? plat::NORMAL_PRIORITY_CLASS : plat::IDLE_PRIORITY_CLASS;
    }
    return 0;
}

// Ends a job whose start is failed after it began, so that nothing of it runs unwatched: the
// job is killed through its pipe (the root alone when the pipe cannot be reached), its thread
// is waited for, and the record's handles are closed.
void endUnwatchedJob(procRecord &rec) {
    if (procSendSignal_(rec.jobId, 0, SIGKILL_, 0, CNTL_TO_JOB) != 0) {
        qn_log(LOG_ERR, "%s: the job %d cannot be killed through its pipe; ending its root",
               "procStart_", rec.jobId);
        plat::TerminateProcess(rec.hProcess, EXIT_KILLED_BY_LAYER);
    }
    if (plat::WaitForSingleObject(rec.hJobThread, kJobEndWaitMs) != plat::WAIT_OBJECT_0)
        qn_log(LOG_ERR, "%s: the job %d did not end within %u ms", "procStart_", rec.jobId,
               unsigned(kJobEndWaitMs));
    for (HANDLE h : {rec.hJobThread, rec.hProcess, rec.hThread})
        if (h) plat::CloseHandle(h);
}

// A start with a block: its standard handles in place of the caller's while the child is
// created, its priority, then a job or a single child. 0 or the error number; when the caller's
// handles cannot be restored the child (or the whole job) is ended and the start fails with 86.
int startWithBlock(StartText &t, int options, plat::BOOL inherit, DWORD flags,
                   plat::STARTUPINFOA &si, procStartBlock &block, plat::PROCESS_INFORMATION &pi,
                   procRecord *rec) {
    StdSwaps swaps;
    int rc = (block.nStd > 0 && inherit) ? swaps.replace(block, si) : 0;
    if (rc == 0) rc = addBlockPriority(options, block, flags);
    if (rc == 0 && (options & PROC_JOB_START)) {
        rc = startJob(t.cmd.get(), t.env, inherit, flags, &si, &block, rec);
    } else if (rc == 0) {
        rc = createChild(t.cmd.get(), t.env, t.envLen, inherit, flags, &si, block.workDir, &pi);
    }
    if (!swaps.restore() && rc == 0) {
        if (options & PROC_JOB_START) {
            endUnwatchedJob(*rec);
        } else if (pi.hProcess) {
            plat::TerminateProcess(pi.hProcess, 1);
            plat::CloseHandle(pi.hProcess);
            plat::CloseHandle(pi.hThread);
        }
        rc = 86;
    }
    if (rc != 0 && (options & PROC_JOB_START)) *rec = procRecord{};
    return rc;
}

// Builds the start's texts and creates the child (or the job, whose record it fills): 0 or
// the error number. The texts are gone when it returns.
int createStarted(char **argv, char **envp, int options, procStartBlock *block,
                  plat::PROCESS_INFORMATION &pi, procRecord *rec) {
    StartText t;
    if (int rc = buildStartText(argv, envp, t)) return rc;
    plat::BOOL inherit = (options & PROC_NO_INHERIT) ? plat::FALSE : plat::TRUE;
    DWORD flags = creationFlags(options);
    plat::STARTUPINFOA si{};
    si.cb = sizeof si;
    if (!block) return startPlain(t, inherit, flags, si, pi);
    si.lpDesktop = block->desktop;
    return startWithBlock(t, options, inherit, flags, si, *block, pi, rec);
}

// Fills the record of a started child: running, a job's (already holding its processes) or a
// single process's.
void fillRecord(int options, const plat::PROCESS_INFORMATION &pi, procRecord *rec) {
    if (options & PROC_JOB_START) {
        rec->flags = PROC_RUNNING | PROC_JOB;
        return;
    }
    rec->flags = PROC_RUNNING;
    rec->tid = int(pi.dwThreadId);
    rec->hThread = pi.hThread;
    rec->pid = int(pi.dwProcessId);
    rec->hProcess = pi.hProcess;
    rec->jobId = 0;
    rec->hJobThread = 0;
}

// Hands a started child to the manager, unless it is unmanaged.
void registerStarted(int options, procRecord *rec) {
    if (!(options & PROC_UNMANAGED)) {
        procRegister_(rec, options);
        if (traceOn()) qn_log(LOG_DEBUG2, "procStart_: finished registering %d..", rec->pid);
    } else if (traceOn()) {
        qn_log(LOG_DEBUG, "procStart_: started unmanaged process %d..", rec->pid);
    }
}

}  // namespace

int procStartJobRelease_(jobStartReq *req) {
    plat::EnterCriticalSection(&req->lock);
    int last = --req->holders == 0;
    int gaveUp = req->callerGaveUp;
    plat::LeaveCriticalSection(&req->lock);
    if (last) {
        if (req->token) plat::CloseHandle(req->token);
        std::free(req->cmdLine);
        std::free(req->envBlock);
        std::free(req->workDir);
        plat::DeleteCriticalSection(&req->lock);
        std::free(req);
    }
    return gaveUp;
}

void procJobStarted_() {
    plat::SetEvent(g_tab.jobEvent);
}

int procManagerInit_(int) {
    if (g_tab.managerStarted) return 0;  // a table in use is never remade under its thread
    // A start-up that failed part way left some of the table: give it back before remaking it.
    if (g_tab.rows != nullptr) {
        std::free(g_tab.rows);
        plat::DeleteCriticalSection(&g_tab.lock);
        for (HANDLE e : {g_tab.regEvent, g_tab.changeEvent, g_tab.jobEvent, g_tab.stopEvent})
            if (e) plat::CloseHandle(e);
    }
    std::memset(&g_tab, 0, sizeof g_tab);
    g_tab.rows = static_cast<procRecord *>(std::calloc(kRowStep, sizeof(procRecord)));
    if (!g_tab.rows) return 23;
    g_tab.capacity = kRowStep;
    g_tab.timeout = plat::INFINITE;
    plat::InitializeCriticalSection(&g_tab.lock);
    g_tab.regEvent = plat::CreateEventA(nullptr, plat::TRUE, plat::FALSE, nullptr);
    g_tab.changeEvent = plat::CreateEventA(nullptr, plat::TRUE, plat::FALSE, nullptr);
    g_tab.jobEvent = plat::CreateEventA(nullptr, plat::TRUE, plat::FALSE, nullptr);
    g_tab.stopEvent = plat::CreateEventA(nullptr, plat::TRUE, plat::FALSE, nullptr);
    if (!g_tab.regEvent || !g_tab.changeEvent || !g_tab.jobEvent || !g_tab.stopEvent) return 86;
    // The number of children is bounded by memory, not by the descriptors each one holds.
    plat::allowManyHandles();
    // The thread starts with its first work (procManagerStart_): a run without children pays
    // nothing for it.
    return 0;
}

namespace {

// Starts the manager thread unless it was started before. Under the lock, which the thread
// does not need before it has signalled the change event.
int startManagerLocked() {
    if (g_tab.managerStarted) return 0;
    HANDLE th = beginThread_(manProcThrd, kInternalStack, nullptr);
    if (th == -1 || th == 0) plat::ExitProcess(86);
    plat::CloseHandle(th);
    g_tab.managerStarted = true;
    if (plat::WaitForSingleObject(g_tab.changeEvent, kManagerUpWaitMs) != plat::WAIT_OBJECT_0) {
        plat::ResetEvent(g_tab.changeEvent);
        qn_log(LOG_ERR, "%s: the process manager did not come up within %u ms", "procManagerStart_",
               unsigned(kManagerUpWaitMs));
        return 48;
    }
    return 0;
}

}  // namespace

int procManagerStart_() {
    lock();
    int rc = startManagerLocked();
    unlock();
    return rc;
}

int procStart_(char **argv, char **envp, int options, procStartBlock *block, procRecord *rec) {
    if (rec) *rec = procRecord{};
    if (!argv || !argv[0] || !rec) return 83;
    plat::PROCESS_INFORMATION pi{};
    if (int rc = createStarted(argv, envp, options, block, pi, rec)) return rc;
    // Only a start with a block runs as a job; without one the child is a plain process and is
    // watched through its own handle.
    if (!block) options &= ~PROC_JOB_START;
    fillRecord(options, pi, rec);
    registerStarted(options, rec);
    return 0;
}

void procRegister_(procRecord *rec, int options) {
    lock();
    // A manager that is late still finds the registration: its event stays set until taken.
    (void)startManagerLocked();
    while (g_tab.pendingCount >= kPendingSlots) {
        unlock();
        plat::Sleep(0);
        lock();
    }
    int slot = 0;
    while (g_tab.pending[slot].state != 0) ++slot;
    if (g_tab.rowCount == g_tab.capacity) {
        int cap = g_tab.capacity + kRowStep;
        auto *rows = static_cast<procRecord *>(std::realloc(g_tab.rows, cap * sizeof(procRecord)));
        if (!rows) {
            unlock();
            qn_log(LOG_ERR, "%s: cannot grow the process table; process %d is not watched",
                   "procRegister_", rec->pid);
            return;
        }
        std::memset(rows + g_tab.capacity, 0, kRowStep * sizeof(procRecord));
        g_tab.rows = rows;
        g_tab.capacity = cap;
    }
    int row = 0;
    while (rowState(g_tab.rows[row]) != PROC_FREE) ++row;
    g_tab.rows[row] = *rec;
    ++g_tab.rowCount;
    g_tab.pending[slot].row = row;
    g_tab.pending[slot].state = (options & PROC_JOB_START) ? 2 : 1;
    ++g_tab.pendingCount;
    plat::SetEvent(g_tab.regEvent);
    unlock();
}

int procRegisterPid_(int pid) {
    HANDLE h = plat::OpenProcess(plat::PROCESS_ALL_ACCESS, plat::FALSE, DWORD(pid));
    if (!h) return 86;
    return procRegisterHandle_(pid, h);
}

int procRegisterHandle_(int pid, HANDLE handle) {
    procRecord r{};
    r.pid = pid;
    r.hProcess = handle;
    r.flags = PROC_RUNNING;
    procRegister_(&r, 0);
    return 0;
}

void manProcThrd(void *) {
    int cap = kRowStep, count = 2;
    auto *list = static_cast<HANDLE *>(std::malloc(cap * sizeof(HANDLE)));
    if (!list) plat::ExitProcess(4097);
    list[0] = g_tab.regEvent;
    list[1] = g_tab.stopEvent;
    // Up: the starter waits for this while it holds the lock, so it is signalled first.
    plat::SetEvent(g_tab.changeEvent);
    lock();
    g_tab.timeout = g_tab.cntlPipe ? 1000 : plat::INFINITE;
    DWORD timeout = g_tab.timeout;
    unlock();
    for (;;) {
        DWORD w = WaitForMultipleObjects_(DWORD(count), list, timeout);
        if (w == plat::WAIT_OBJECT_0) {
            lock();
            for (auto &s : g_tab.pending) {
                if (s.state == 0) continue;
                if (count == cap) {
                    cap += kRowStep;
                    auto *grown = static_cast<HANDLE *>(std::realloc(list, cap * sizeof(HANDLE)));
                    if (!grown) plat::ExitProcess(4097);
                    list = grown;
                }
                procRecord &r = g_tab.rows[s.row];
                list[count++] = s.state == 1 ? r.hProcess : r.hJobThread;
                s = PendingSlot{};
                --g_tab.pendingCount;
            }
            plat::ResetEvent(g_tab.regEvent);
            unlock();
        } else if (w == plat::WAIT_OBJECT_0 + 1) {
            lock();
            plat::CloseHandle(g_tab.regEvent);
            plat::CloseHandle(g_tab.changeEvent);
            plat::CloseHandle(g_tab.stopEvent);
            g_tab.regEvent = g_tab.changeEvent = g_tab.stopEvent = 0;
            unlock();
            std::free(list);
            return;
        } else if (w == plat::WAIT_TIMEOUT) {
            // nothing to do but serve the control pipe
        } else if (w >= plat::WAIT_OBJECT_0 + 2 && w < DWORD(count)) {
            int n = int(w);
            if (traceOn())
                qn_log(LOG_DEBUG, "manProcThrd: A process terminated nIndex=%d numEvent=%d", n,
                       count);
            HANDLE h = list[n];
            lock();
            int row = -1;
            for (int i = 0; i < g_tab.capacity; ++i) {
                procRecord &r = g_tab.rows[i];
                if (rowState(r) != PROC_FREE &&
                    (r.hProcess == h || (r.hJobThread != 0 && r.hJobThread == h))) {
                    row = i;
                    break;
                }
            }
            if (row < 0) {
                if (traceOn())
                    qn_log(LOG_ERR,
                           "manProcThrd: handle %d not found in proc array, numProc=%d "
                           "maxProc=%d, numEvnt=%d maxEvnt=%d",
                           int(h), g_tab.rowCount, g_tab.capacity, count, cap);
                unlock();
                std::memmove(list + n, list + n + 1, (count - n - 1) * sizeof(HANDLE));
                --count;
                continue;
            }
            procRecord &r = g_tab.rows[row];
            std::intptr_t chld = g_tab.sigSlots[kSigChld];
            if (chld != PROC_SIG_REAP) {
                if (traceOn()) qn_log(LOG_DEBUG, "manProcThrd: invoking handler");
                setRowState(r, PROC_ENDED);
                plat::SetEvent(g_tab.changeEvent);
                if (chld != 0) {
                    HANDLE th = beginThread_(sigchldTrampoline, kInternalStack,
                                             reinterpret_cast<void *>(chld));
                    if (th == -1 || th == 0) plat::ExitProcess(86);
                    plat::CloseHandle(th);
                }
            } else {
                freeRow(r);
                if (g_tab.rowCount == 0) plat::SetEvent(g_tab.changeEvent);
            }
            unlock();
            std::memmove(list + n, list + n + 1, (count - n - 1) * sizeof(HANDLE));
            --count;
        } else {
            qn_log(LOG_ERR, "%s: WaitForMultipleObjects failed: %N", "manProcThrd");
            plat::ExitProcess(4098);
        }
        lock();
        HANDLE pipe = g_tab.cntlPipe;
        void (*serve)(HANDLE) = g_tab.serveCntlPipe;
        g_tab.timeout = pipe ? 1000 : plat::INFINITE;
        timeout = g_tab.timeout;
        unlock();
        if (pipe && serve) serve(pipe);
    }
}

namespace {

// A reset of the change event by any waiter must not hide another child's end, nor the last
// row's going, from a waiter for any child. Under the lock.
void wakeIfDue() {
    bool wake = g_tab.rowCount == 0;
    for (int j = 0; !wake && j < g_tab.capacity; ++j) wake = rowState(g_tab.rows[j]) == PROC_ENDED;
    if (wake) plat::SetEvent(g_tab.changeEvent);
}

// Reaps row i (state 2) that the caller found under the lock; pid/handle guard against a row
// freed or re-registered meanwhile. Returns the pid (0 for a job) or -1 with *status.
int reapRow(int i, int *status, rusageRec *ru, bool locked) {
    procRecord r = g_tab.rows[i];
    int st = 0;
    if (r.flags & PROC_JOB) {
        int code = 0, killed = 0;
        double ut = -1.0, stm = -1.0;
        if (jobEndInfo_(r.hJobThread, &code, &killed, &ut, &stm) == 0 && killed) {
            if (traceOn()) qn_log(LOG_DEBUG3, "procWaitChld_: Job is killed");
            st = int(EXIT_KILLED_BY_LAYER);
        } else {
            if (traceOn()) qn_log(LOG_DEBUG3, "procWaitChld_: Job finished");
            st = exitStatusOf(DWORD(code));
        }
        if (ru) ru->ru_utime = ut, ru->ru_stime = stm;
    } else if (getExitProcInfo(r.hProcess, &st, ru) != 0) {
        if (locked) unlock();
        *status = WAIT_SYSCALL;
        return -1;
    }
    if (!locked) lock();
    procRecord &now = g_tab.rows[i];
    if (rowState(now) != PROC_FREE && now.pid == r.pid && now.hProcess == r.hProcess &&
        now.hJobThread == r.hJobThread) {
        freeRow(now);
    }
    wakeIfDue();
    unlock();
    *status = st;
    return (r.flags & PROC_JOB) ? 0 : r.pid;
}

}  // namespace

int procWaitChld_(int pid, int *status, rusageRec *ru, int options) {
    int dummy = 0;
    if (!status) status = &dummy;
    if (ru) initRusageRec(ru);
    if (pid == 0) {
        for (;;) {
            lock();
            plat::ResetEvent(g_tab.changeEvent);
            if (g_tab.rowCount == 0) {
                wakeIfDue();  // another waiter for any child must hear it too
                unlock();
                *status = WAIT_NO_CHILD;
                return -1;
            }
            if (g_tab.sigSlots[kSigChld] != PROC_SIG_REAP) {
                for (int i = 0; i < g_tab.capacity; ++i)
                    if (rowState(g_tab.rows[i]) == PROC_ENDED)
                        return reapRow(i, status, ru, true);  // leaves the lock
            }
            unlock();
            if (options & PROC_WNOHANG) {
                *status = WAIT_NOT_ENDED;
                return -1;
            }
            if (plat::WaitForSingleObject(g_tab.changeEvent, plat::INFINITE) == plat::WAIT_FAILED) {
                *status = WAIT_SYSCALL;
                return -1;
            }
        }
    }
    bool byJob = options & PROC_WJOBID;
    lock();
    int row = -1;
    for (int i = 0; i < g_tab.capacity; ++i) {
        const procRecord &r = g_tab.rows[i];
        int s = rowState(r);
        if (s != PROC_RUNNING && s != PROC_ENDED) continue;
        if (byJob ? ((r.flags & PROC_JOB) && r.jobId == pid) : r.pid == pid) {
            row = i;
            break;
        }
    }
    if (row < 0) {
        unlock();
        *status = WAIT_NO_CHILD;
        return -1;
    }
    procRecord found = g_tab.rows[row];
    bool running = rowState(found) == PROC_RUNNING;
    // The wait holds a handle of its own: the manager or another waiter may free the row and
    // close the row's handle meanwhile, and its number must not be waited on after that.
    HANDLE watchHandle = 0;
    if (running &&
        !plat::DuplicateHandle(plat::GetCurrentProcess(), byJob ? found.hJobThread : found.hProcess,
                               plat::GetCurrentProcess(), &watchHandle, 0, plat::FALSE,
                               plat::DUPLICATE_SAME_ACCESS)) {
        unlock();
        *status = WAIT_SYSCALL;
        return -1;
    }
    HANDLE changed = g_tab.changeEvent;
    unlock();
    auto sameRow = [&]() {
        const procRecord &r = g_tab.rows[row];
        return rowState(r) != PROC_FREE && r.pid == found.pid && r.hProcess == found.hProcess &&
               r.hJobThread == found.hJobThread;
    };
    if (running) {
        DWORD w =
            plat::WaitForSingleObject(watchHandle, (options & PROC_WNOHANG) ? 1 : plat::INFINITE);
        plat::CloseHandle(watchHandle);
        if (w == plat::WAIT_TIMEOUT) {
            *status = WAIT_NOT_ENDED;
            return -1;
        }
        if (w != plat::WAIT_OBJECT_0) {
            // The manager may have freed the row meanwhile.
            lock();
            bool same = sameRow();
            unlock();
            *status = same ? WAIT_SYSCALL : WAIT_NO_CHILD;
            return -1;
        }
        for (;;) {
            lock();
            bool same = sameRow();
            bool ended = same && rowState(g_tab.rows[row]) == PROC_ENDED;
            unlock();
            if (!same) {
                *status = WAIT_NO_CHILD;  // freed by the manager (SIGCHLD reaps at once)
                return -1;
            }
            if (ended) break;
            // The manager marks the row and then sets the change event; the bound covers a
            // waiter that reset it between the two.
            if (plat::WaitForSingleObject(changed, kRowMarkWaitMs) == plat::WAIT_FAILED)
                plat::Sleep(1);
        }
    }
    lock();
    if (running) plat::ResetEvent(g_tab.changeEvent);  // set again below when still due
    if (!sameRow()) {
        if (running) wakeIfDue();
        unlock();
        *status = WAIT_NO_CHILD;
        return -1;
    }
    return reapRow(row, status, ru, true);
}

int getExitProcInfo(HANDLE h, int *status, rusageRec *ru) {
    if (ru) {
        plat::FILETIME c, e, k, u;
        if (!plat::GetProcessTimes(h, &c, &e, &k, &u)) return -1;
        auto secs = [](const plat::FILETIME &t) {
            return double((std::uint64_t(t.dwHighDateTime) << 32) | t.dwLowDateTime) / 1e7;
        };
        ru->ru_utime = secs(u);
        ru->ru_stime = secs(k);
        if (traceOn())
            qn_log(LOG_DEBUG,
                   "getExitProcInfo: kernel.hi=%d kernel.lo=%d user.hi=%d user.lo=%d "
                   "ru_stime=%f ru_utime=%f ",
                   int(k.dwHighDateTime), int(k.dwLowDateTime), int(u.dwHighDateTime),
                   int(u.dwLowDateTime), ru->ru_stime, ru->ru_utime);
        plat::PROCESS_MEMORY_COUNTERS pmc{};
        if (plat::GetProcessMemoryInfo(h, &pmc, sizeof pmc)) {
            ru->ru_maxrss = double(memInLimitUnit(pmc.WorkingSetSize));
            ru->ru_nswap = double(memInLimitUnit(pmc.PagefileUsage)) + ru->ru_maxrss;
            if (traceOn())
                qn_log(LOG_DEBUG, "%s: GetProcessMemoryInfo: workingSet=%d, pageFile=%d",
                       "getExitProcInfo", int(pmc.WorkingSetSize), int(pmc.PagefileUsage));
        }
    }
    if (status) {
        DWORD code = 0;
        if (!plat::GetExitCodeProcess(h, &code)) {
            *status = WAIT_SYSCALL;
            return -1;
        }
        // An exception code is a death by its signal, never an exit whose code lost its high
        // bits in the shift; the layer's own kill code stays as it is.
        *status = exitStatusOf(code);
    }
    return 0;
}

void procSetSigSlot_(int sig, std::intptr_t value) {
    if (sig < 0 || sig >= kSigSlots) return;
    lock();
    g_tab.sigSlots[sig] = value;
    if (sig == kSigChld && value == PROC_SIG_REAP) {
        for (int i = 0; i < g_tab.capacity; ++i)
            if (rowState(g_tab.rows[i]) == PROC_ENDED) freeRow(g_tab.rows[i]);
        if (g_tab.rowCount == 0) plat::SetEvent(g_tab.changeEvent);
    }
    unlock();
}

std::intptr_t procExchangeSigSlot_(int sig, std::intptr_t value) {
    if (sig < 0 || sig >= kSigSlots) return 0;
    lock();
    std::intptr_t old = g_tab.sigSlots[sig];
    g_tab.sigSlots[sig] = value;
    if (sig == kSigChld && value == PROC_SIG_REAP) {
        for (int i = 0; i < g_tab.capacity; ++i)
            if (rowState(g_tab.rows[i]) == PROC_ENDED) freeRow(g_tab.rows[i]);
        if (g_tab.rowCount == 0) plat::SetEvent(g_tab.changeEvent);
    } else if (sig == kSigChld && value != 0) {
        // A child that ended before the handler was set is reported at once, in this thread.
        for (int i = 0; i < g_tab.capacity; ++i) {
            if (rowState(g_tab.rows[i]) == PROC_ENDED) {
                reinterpret_cast<procSigHandler>(value)(kSigChld);
                break;
            }
        }
    }
    unlock();
    return old;
}

std::intptr_t procGetSigSlot_(int sig) {
    if (sig < 0 || sig >= kSigSlots) return 0;
    lock();
    std::intptr_t v = g_tab.sigSlots[sig];
    unlock();
    return v;
}

void procSetCntlPipe_(HANDLE pipe, void (*serve)(HANDLE)) {
    lock();
    // The manager serves the pipe: opening one gives it work.
    if (pipe) (void)startManagerLocked();
    g_tab.cntlPipe = pipe;
    g_tab.serveCntlPipe = serve;
    g_tab.timeout = pipe ? 1000 : plat::INFINITE;
    plat::SetEvent(g_tab.regEvent);  // let the manager pick up the new time-out
    unlock();
}

}  // namespace qrn
