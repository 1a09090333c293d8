// The debug interface over ptrace. Every session belongs to the thread that created its first
// debuggee (ptrace binds a tracee to one tracer thread), so its state is thread-local and needs
// no lock. Only known traced ids are ever waited for, never any child.
#include <fcntl.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "plat/watch.h"

namespace plat {

namespace {

constexpr DWORD kExitReadMs = 5000;
constexpr long kFollow = PTRACE_O_TRACEFORK | PTRACE_O_TRACEVFORK | PTRACE_O_TRACECLONE |
                         PTRACE_O_TRACEEXEC | PTRACE_O_EXITKILL;

struct Tracee {
    long tgid = 0;
    bool stopped = false;      // in a ptrace stop we have taken
    bool started = true;       // a new tracee's first stop has been seen
    bool reported = true;      // its creation has been handed out (or needs none)
    bool held = false;         // suspended: stays stopped
    bool interrupted = false;  // a PTRACE_INTERRUPT whose stop has not been taken yet
    bool awaiting = false;     // an event of it is reported and not yet continued
    bool newProcess = false;   // its creation is a process creation
    int pendingSig = 0;        // delivered when it runs again
    int faultSig = 0;          // the signal behind its exception event
    bool firstChance = false;
    void *faultAddr = nullptr;
};

struct Pending {
    DWORD kind;
    long tgid, tid;
    DWORD code;  // exception or exit code
    bool firstChance;
    void *addr;
    bool waitRecord;  // an exit whose code is read from the process record
};

struct Session {
    std::map<long, Tracee> tids;
    std::map<long, int> threadsOf;  // tgid -> threads still known
    std::set<long> ownChildren;     // processes this process must reap itself (not us)
    std::map<long, HANDLE> kept;    // own children's handles, for their exit codes
    std::deque<Pending> queue;
    std::string image;
    ~Session() {
        for (auto &[pid, h] : kept) CloseHandle(h);
    }
};

// Freed when its thread ends (the tracees are then released by the kernel).
thread_local std::unique_ptr<Session> t_sessionOwner;
thread_local Session *t_session = nullptr;

Session &session() {
    if (!t_session) {
        t_sessionOwner = std::make_unique<Session>();
        t_session = t_sessionOwner.get();
    }
    return *t_session;
}

bool isFault(int sig) {
    return sig == SIGSEGV || sig == SIGBUS || sig == SIGILL || sig == SIGFPE || sig == SIGTRAP;
}

long tgidOf(long tid) {
    char path[64], line[128];
    std::snprintf(path, sizeof path, "/proc/%ld/status", tid);
    FILE *f = std::fopen(path, "r");
    if (!f) return tid;
    long tgid = tid;
    while (std::fgets(line, sizeof line, f))
        if (std::strncmp(line, "Tgid:", 5) == 0) {
            tgid = std::strtol(line + 5, nullptr, 10);
            break;
        }
    std::fclose(f);
    return tgid;
}

// Whether the thread catches the signal (a handler is installed).
bool catches(long tid, int sig) {
    char path[64], line[128];
    std::snprintf(path, sizeof path, "/proc/%ld/status", tid);
    FILE *f = std::fopen(path, "r");
    if (!f) return false;
    unsigned long long mask = 0;
    while (std::fgets(line, sizeof line, f))
        if (std::strncmp(line, "SigCgt:", 7) == 0) {
            mask = std::strtoull(line + 7, nullptr, 16);
            break;
        }
    std::fclose(f);
    return (mask >> (sig - 1)) & 1;
}

void resume(long tid, Tracee &t, int sig) {
    if (t.held) {
        t.pendingSig = sig;
        return;
    }
    if (t.stopped && ::ptrace(PTRACE_CONT, tid, nullptr, reinterpret_cast<void *>(long(sig))) == 0)
        t.stopped = false;
    else if (t.stopped && errno == ESRCH)
        t.stopped = false;  // gone meanwhile; its exit follows
}

void onStop(Session &s, long tid, int status) {
    Tracee &t = s.tids[tid];
    t.stopped = true;
    int sig = WSTOPSIG(status);
    int event = status >> 16;
    if (event == PTRACE_EVENT_FORK || event == PTRACE_EVENT_VFORK || event == PTRACE_EVENT_CLONE) {
        unsigned long msg = 0;
        ::ptrace(PTRACE_GETEVENTMSG, tid, nullptr, &msg);
        long nt = long(msg);
        if (nt > 0 && !s.tids.count(nt)) {
            long ntg = event == PTRACE_EVENT_CLONE ? tgidOf(nt) : nt;
            Tracee n;
            n.tgid = ntg;
            n.started = false;
            n.reported = false;
            n.newProcess = ntg == nt;
            s.tids[nt] = n;
            ++s.threadsOf[ntg];
        }
        resume(tid, t, 0);
        return;
    }
    if (event == PTRACE_EVENT_EXEC) {
        ::ptrace(PTRACE_SETOPTIONS, tid, nullptr, reinterpret_cast<void *>(kFollow));
        resume(tid, t, 0);
        return;
    }
    if (event == PTRACE_EVENT_STOP) {
        t.interrupted = false;
        if (!t.started) {
            t.started = true;
            t.awaiting = true;
            s.queue.push_back(
                {t.newProcess ? CREATE_PROCESS_DEBUG_EVENT : CREATE_THREAD_DEBUG_EVENT, t.tgid, tid,
                 0, false, nullptr, false});
            return;
        }
        if (!t.held) resume(tid, t, 0);  // a group stop or a hold already released
        return;
    }
    if (isFault(sig)) {
        siginfo_t si{};
        ::ptrace(PTRACE_GETSIGINFO, tid, nullptr, &si);
        t.faultSig = sig;
        t.firstChance = true;
        t.faultAddr = si.si_addr;
        t.awaiting = true;
        s.queue.push_back({EXCEPTION_DEBUG_EVENT, t.tgid, tid, detail::exitCodeOfSignal(sig), true,
                           si.si_addr, false});
        return;
    }
    resume(tid, t, sig);  // not a debug event: the signal goes on to the thread
}

void onExit(Session &s, long tid, const siginfo_t &si, bool gone) {
    Tracee t = s.tids[tid];
    s.tids.erase(tid);
    bool own = tid == t.tgid && s.ownChildren.count(tid);
    if (!gone && !own) {
        int st;
        ::waitpid(pid_t(tid), &st, __WALL | WNOHANG);
    }
    DWORD code = 0;
    bool fromRecord = own || gone;
    if (!gone) {
        code =
            si.si_code == CLD_EXITED ? DWORD(si.si_status) : detail::exitCodeOfSignal(si.si_status);
    }
    if (t.awaiting)  // its exception or creation is moot now
        for (auto it = s.queue.begin(); it != s.queue.end();)
            it = it->tid == tid ? s.queue.erase(it) : it + 1;
    int left = --s.threadsOf[t.tgid];
    if (!t.reported) {  // nobody heard of it: its end is no news either
        if (left <= 0) s.threadsOf.erase(t.tgid);
        return;
    }
    if (left > 0) {
        s.queue.push_back({EXIT_THREAD_DEBUG_EVENT, t.tgid, tid, code, false, nullptr, false});
        return;
    }
    s.threadsOf.erase(t.tgid);
    s.queue.push_back({EXIT_PROCESS_DEBUG_EVENT, t.tgid, tid, code, false, nullptr, fromRecord});
}

// Takes every state change of the known tracees that is waiting.
void poll(Session &s) {
    std::vector<long> ids;
    for (auto &[tid, t] : s.tids) ids.push_back(tid);
    for (long tid : ids) {
        auto it = s.tids.find(tid);
        if (it == s.tids.end()) continue;
        siginfo_t si{};
        int rc = ::waitid(P_PID, id_t(tid), &si, WEXITED | WSTOPPED | __WALL | WNOHANG | WNOWAIT);
        if (rc != 0) {
            if (errno == ECHILD) onExit(s, tid, si, true);  // reaped by the process watcher
            continue;
        }
        if (si.si_pid == 0) continue;
        if (si.si_code == CLD_EXITED || si.si_code == CLD_KILLED || si.si_code == CLD_DUMPED) {
            onExit(s, tid, si, false);
            continue;
        }
        int status = 0;
        if (::waitpid(pid_t(tid), &status, __WALL | WNOHANG) == pid_t(tid) && WIFSTOPPED(status))
            onStop(s, tid, status);
    }
}

// The exit code of an ended child of this process as its record knows it.
DWORD recordCode(Session &s, long pid, DWORD fallback) {
    auto it = s.kept.find(pid);
    if (it == s.kept.end()) return fallback;
    HANDLE h = it->second;
    s.kept.erase(it);
    DWORD code = fallback;
    if (WaitForSingleObject(h, kExitReadMs) != WAIT_OBJECT_0 || !GetExitCodeProcess(h, &code))
        code = fallback;
    CloseHandle(h);
    return code;
}

void fill(Session &s, const Pending &p, DEBUG_EVENT *ev) {
    std::memset(ev, 0, sizeof *ev);
    ev->dwDebugEventCode = p.kind;
    ev->dwProcessId = DWORD(p.tgid);
    ev->dwThreadId = DWORD(p.tid);
    switch (p.kind) {
        case EXCEPTION_DEBUG_EVENT:
            ev->u.Exception.ExceptionRecord.ExceptionCode = p.code;
            ev->u.Exception.ExceptionRecord.ExceptionAddress = p.addr;
            ev->u.Exception.dwFirstChance = p.firstChance ? 1 : 0;
            break;
        case CREATE_THREAD_DEBUG_EVENT:
            ev->u.CreateThread.hThread = OpenThread(THREAD_SUSPEND_RESUME, FALSE, DWORD(p.tid));
            break;
        case CREATE_PROCESS_DEBUG_EVENT: {
            char path[64], target[4096];
            std::snprintf(path, sizeof path, "/proc/%ld/exe", p.tgid);
            int fd = ::open(path, O_RDONLY | O_CLOEXEC);
            ev->u.CreateProcessInfo.hFile = fd < 0 ? 0 : HANDLE(fd);
            ssize_t n = ::readlink(path, target, sizeof target - 1);
            s.image.assign(target, n > 0 ? std::size_t(n) : 0);
            ev->u.CreateProcessInfo.lpImageName = s.image.empty() ? nullptr : s.image.data();
            ev->u.CreateProcessInfo.hProcess =
                OpenProcess(PROCESS_ALL_ACCESS, FALSE, DWORD(p.tgid));
            ev->u.CreateProcessInfo.hThread =
                OpenThread(THREAD_SUSPEND_RESUME, FALSE, DWORD(p.tid));
            break;
        }
        case EXIT_THREAD_DEBUG_EVENT:
            ev->u.ExitThread.dwExitCode = p.code;
            break;
        case EXIT_PROCESS_DEBUG_EVENT: {
            DWORD code = p.code;
            if (p.waitRecord)
                code = recordCode(s, p.tgid, code);
            else
                detail::recordedExitCode(p.tgid, &code);  // TerminateProcess gave it
            ev->u.ExitProcess.dwExitCode = code;
            break;
        }
    }
}

}  // namespace

BOOL WaitForDebugEvent(DEBUG_EVENT *ev, DWORD ms) {
    DWORD f = 0;
    if (injectedFault("WaitForDebugEvent", &f)) return SetLastError(f), FALSE;
    if (!ev) return SetLastError(ERROR_INVALID_PARAMETER), FALSE;
    Session *s = t_session;
    auto end =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(ms == INFINITE ? 0 : ms);
    for (;;) {
        if (s) {
            if (s->queue.empty()) poll(*s);
            if (!s->queue.empty()) {
                Pending p = s->queue.front();
                s->queue.pop_front();
                auto t = s->tids.find(p.tid);
                if (t != s->tids.end()) t->second.reported = true;
                fill(*s, p, ev);
                return TRUE;
            }
        }
        if (!s || s->tids.empty() || (ms != INFINITE && std::chrono::steady_clock::now() >= end))
            return SetLastError(ERROR_SEM_TIMEOUT), FALSE;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

BOOL ContinueDebugEvent(DWORD, DWORD tid, DWORD status) {
    DWORD f = 0;
    if (injectedFault("ContinueDebugEvent", &f)) return SetLastError(f), FALSE;
    Session *s = t_session;
    auto it = s ? s->tids.find(long(tid)) : decltype(s->tids.end()){};
    if (!s || it == s->tids.end()) {
        // An exit (the thread is gone) or the root's creation: nothing waits.
        return TRUE;
    }
    Tracee &t = it->second;
    if (!t.awaiting) return TRUE;
    t.awaiting = false;
    int sig = 0;
    if (t.faultSig) {
        if (status == DBG_EXCEPTION_NOT_HANDLED) {
            if (t.firstChance && !catches(long(tid), t.faultSig)) {
                // Nobody handles it: the last chance comes next.
                t.firstChance = false;
                t.awaiting = true;
                s->queue.push_front({EXCEPTION_DEBUG_EVENT, t.tgid, long(tid),
                                     detail::exitCodeOfSignal(t.faultSig), false, t.faultAddr,
                                     false});
                return TRUE;
            }
            sig = t.faultSig;
        }
        t.faultSig = 0;
    }
    resume(long(tid), t, sig);
    return TRUE;
}

namespace detail {

bool debugAttach(long pid) {
    // Until its exec the child is still a copy of this process, whose runtime may start
    // threads of its own: those are not the debuggee's. Forks and clones are followed from the
    // exec on.
    long opts = PTRACE_O_TRACEEXEC | PTRACE_O_EXITKILL;
    if (::ptrace(PTRACE_SEIZE, pid_t(pid), nullptr, reinterpret_cast<void *>(opts)) != 0)
        return false;
    Session &s = session();
    Tracee t;
    t.tgid = pid;
    s.tids[pid] = t;
    s.threadsOf[pid] = 1;
    s.ownChildren.insert(pid);
    s.queue.push_back({CREATE_PROCESS_DEBUG_EVENT, pid, pid, 0, false, nullptr, false});
    return true;
}

void debugStarted(long pid, HANDLE process) {
    Session *s = t_session;
    HANDLE dup = 0;
    if (s && !s->kept.count(pid) &&
        DuplicateHandle(GetCurrentProcess(), process, GetCurrentProcess(), &dup, 0, FALSE,
                        DUPLICATE_SAME_ACCESS))
        s->kept[pid] = dup;
}

bool debugHold(long tid, bool hold) {
    Session *s = t_session;
    auto it = s ? s->tids.find(tid) : decltype(s->tids.end()){};
    if (!s || it == s->tids.end()) return false;
    Tracee &t = it->second;
    if (hold) {
        t.held = true;
        if (!t.stopped && ::ptrace(PTRACE_INTERRUPT, pid_t(tid), nullptr, nullptr) == 0)
            t.interrupted = true;
        return true;
    }
    t.held = false;
    // The stop of the hold may still be on its way: take it now, so the thread runs at once.
    for (int i = 0; i < 200 && t.interrupted && !t.stopped; ++i) {
        siginfo_t si{};
        if (::waitid(P_PID, id_t(tid), &si, WSTOPPED | __WALL | WNOHANG | WNOWAIT) != 0) break;
        if (si.si_pid == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        int status = 0;
        if (::waitpid(pid_t(tid), &status, __WALL | WNOHANG) == pid_t(tid) && WIFSTOPPED(status))
            onStop(*s, tid, status);  // not held any more: it runs again
        return true;
    }
    if (t.stopped && t.started && !t.awaiting) {
        int sig = t.pendingSig;
        t.pendingSig = 0;
        resume(tid, t, sig);
    }
    return true;
}

}  // namespace detail

}  // namespace plat
