/*
 * Waits on more handles than one Windows wait accepts, starts threads, and wraps the priority and
 * handle-inheritance calls. A large wait is cut into groups with one worker thread each; the first
 * worker through a shared gate records its outcome, and the caller then cancels and joins the rest
 * before it frees their groups. Where a new thread needs a start record, it gets one on the heap
 * and frees it itself before running the caller's routine.
 */
#include "winnt/thrwrap.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <exception>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "plat/proc.h"
#include "plat/sock.h"

namespace qrn {

using namespace plat;

namespace {

constexpr DWORD kGroup = MAXIMUM_WAIT_OBJECTS;

bool traceOn() {
    return (getLogClassMask() & LC_TRACE) != 0;
}

// An exception escaping a thread's routine ends the process, as the structured-exception guard
// does. The forced unwind of a thread ending itself is no C++ object (there is nothing to bind
// a reference to): it is caught with the rest and rethrown, as the C library asks.
template <class Fn>
void guarded(Fn fn) {
    try {
        fn();
    } catch (...) {
        if (!std::current_exception()) throw;  // a foreign unwind: the thread's own end
        _exit(127);
    }
}

// The creator sets one of the two routine pointers and leaves the other null; startRoutine chooses
// by routineEx.
struct StartRec {
    void (*routine)(void *);
    unsigned (*routineEx)(void *);
    void *arg;
};

DWORD startRoutine(void *p) {
    // Copied and freed before the routine runs, so a routine that ends its own thread leaves no
    // record behind. The creator must not touch the record once CreateThread has succeeded.
    StartRec rec = *static_cast<StartRec *>(p);
    std::free(p);
    DWORD code = 0;
    guarded([&] {
        if (rec.routineEx) {
            rec.routineEx(rec.arg);
        } else {
            rec.routine(rec.arg);
        }
    });
    return code;  // a thread of beginThreadEx_ ends with exit code 0
}

// One worker's share of a large wait. Each group has its own ready event and thread, while done
// and gate are shared by all groups. The caller fills in the handles before starting the worker
// and reads result and error only once winner is set.
struct WaitGroup {
    HANDLE ready;
    HANDLE done;
    HANDLE gate;
    DWORD count;
    DWORD index;
    HANDLE handles[kGroup];
    std::atomic<int> winner;
    DWORD result;
    DWORD error;
    HANDLE thread;
};

// The body only logs. Its delivery is what matters, since an APC ends the worker's alertable wait
// with WAIT_IO_COMPLETION.
void waitApc(std::uintptr_t data) {
    if (traceOn())
        qn_log(LOG_DEBUG, "WaitForMultipleObjects_APC_: Entering (%lu)",
               static_cast<unsigned long>(data));
}

unsigned waitWorker(void *p) {
    auto *g = static_cast<WaitGroup *>(p);
    SetEvent(g->ready);
    DWORD r = WaitForMultipleObjectsEx(g->count, g->handles, FALSE, INFINITE, TRUE);
    if (r == WAIT_IO_COMPLETION) return 0;
    DWORD err = r == WAIT_FAILED ? GetLastError() : 0;
    if (traceOn())
        qn_log(LOG_DEBUG,
               "WaitForMultipleObjects_Worker_: After WaitForMultipleObjectsEx (%lu)(%lu)",
               static_cast<unsigned long>(g->index), static_cast<unsigned long>(r));
    // gate starts signalled and resets itself, so one worker passes and later ones stay here until
    // their APC arrives.
    if (WaitForSingleObjectEx(g->gate, INFINITE, TRUE) == WAIT_IO_COMPLETION) return 0;
    g->result = r;
    g->error = err;
    // winner is stored after result and error but before done is set, so a caller woken by done
    // finds a complete record.
    g->winner.store(1);
    SetEvent(g->done);
    return 0;
}

// A time-out, a failure or an APC result is no position within a group, so the group's offset must
// not be added to it.
bool keepsItsValue(DWORD r) {
    return r == WAIT_ABANDONED_0 || r == WAIT_IO_COMPLETION || r == WAIT_TIMEOUT ||
           r == WAIT_FAILED;
}

}  // namespace

DWORD WaitForMultipleObjects_(DWORD count, const HANDLE *handles, DWORD ms) {
    if (traceOn())
        qn_log(LOG_DEBUG, "WaitForMultipleObjects_: Entering (%lu)",
               static_cast<unsigned long>(count));
    if (count <= kGroup) return WaitForMultipleObjects(count, handles, FALSE, ms);

    // Rounded up: with groups of 64, 150 handles give (150 + 63) / 64 = 3 groups, of 64, 64 and 22
    // handles.
    DWORD ngroups = (count + kGroup - 1) / kGroup;
    HANDLE done = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    HANDLE gate = CreateEventA(nullptr, FALSE, TRUE, nullptr);
    // Entries stay null until their group is made, which shows the clean-up loop where starting
    // stopped.
    std::vector<WaitGroup *> groups(ngroups, nullptr);
    DWORD result = WAIT_FAILED;
    DWORD error = 0;
    bool started = done && gate;
    if (!started) error = GetLastError();
    for (DWORD i = 0; started && i < ngroups; ++i) {
        auto *g = new WaitGroup{};
        groups[i] = g;
        g->ready = CreateEventA(nullptr, FALSE, FALSE, nullptr);
        g->done = done;
        g->gate = gate;
        g->index = i;
        g->count = i + 1 < ngroups ? kGroup : count - i * kGroup;
        for (DWORD k = 0; k < g->count; ++k) g->handles[k] = handles[i * kGroup + k];
        g->thread = g->ready
                        ? static_cast<HANDLE>(_beginthreadex(nullptr, 0, waitWorker, g, 0, nullptr))
                        : 0;
        if (!g->thread) {
            if (traceOn())
                qn_log(LOG_DEBUG, "WaitForMultipleObjects_: phThread[%lu] failed",
                       static_cast<unsigned long>(i));
            error = GetLastError();
            started = false;
        }
    }
    if (started) {
        // The time limit applies only here: the workers wait without limit, and ms begins to count
        // once all of them have been started.
        DWORD w = WaitForSingleObject(done, ms);
        if (w == WAIT_OBJECT_0) {
            for (WaitGroup *g : groups) {
                if (g->winner.load()) {
                    result = g->result;
                    error = g->error;
                    // Turns a position in the group into one in the caller's array: position 2 of
                    // group 2 is 2 + 64 * 2 = 130.
                    if (!keepsItsValue(result)) result += kGroup * g->index;
                    if (traceOn())
                        qn_log(LOG_DEBUG,
                               "WaitForMultipleObjects_: IsTheOne(%lu); dwCode(%lu); dwError(%lu)",
                               static_cast<unsigned long>(g->index),
                               static_cast<unsigned long>(result),
                               static_cast<unsigned long>(error));
                    break;
                }
            }
        } else if (w == WAIT_TIMEOUT) {
            // A worker woken just after this may still take an auto-reset signal of its group;
            // the call then reports the time-out. Harmless for the process, thread and
            // manual-reset handles waited on here.
            result = WAIT_TIMEOUT;
        } else {
            result = WAIT_FAILED;
            error = GetLastError();
        }
    }
    // Stop every worker and wait for all of them, the winner included (it ends at once), so
    // that none touches the events or its group after they are gone.
    for (WaitGroup *g : groups) {
        if (!g) break;
        if (!g->thread) {
            if (traceOn())
                qn_log(LOG_DEBUG, "WaitForMultipleObjects_: phThread(%i) skipped",
                       static_cast<int>(g->index));
            if (g->ready) CloseHandle(g->ready);
            delete g;
            break;
        }
        if (!g->winner.load()) {
            // An APC queued before a thread begins runs ahead of its routine and would be used up
            // without ending a wait. The ready event proves that the worker is past that point.
            WaitForSingleObject(g->ready, INFINITE);
            QueueUserAPC(waitApc, g->thread, g->index);
        } else if (traceOn()) {
            qn_log(LOG_DEBUG, "WaitForMultipleObjects_: Group skiped(%lu)",
                   static_cast<unsigned long>(g->index));
        }
        WaitForSingleObject(g->thread, INFINITE);
        CloseHandle(g->ready);
        CloseHandle(g->thread);
        delete g;
    }
    if (done) CloseHandle(done);
    if (gate) CloseHandle(gate);
    if (traceOn())
        qn_log(LOG_DEBUG, "WaitForMultipleObjects_: Leaving (%lu) with (%lu)",
               static_cast<unsigned long>(count), static_cast<unsigned long>(result));
    // Set last, since closing handles and logging can change the thread's last error.
    SetLastError(error);
    return result;
}

HANDLE beginThread_(void (*routine)(void *), unsigned stackSize, void *arg) {
    auto *rec = static_cast<StartRec *>(std::malloc(sizeof(StartRec)));
    if (!rec) return -1;
    *rec = StartRec{routine, nullptr, arg};
    HANDLE h = CreateThread(nullptr, stackSize, startRoutine, rec, 0, nullptr);
    if (!h) {
        // With no thread to free the record, the creator has to.
        std::free(rec);
        return -1;
    }
    return h;
}

HANDLE beginThreadEx_(void *security, unsigned stackSize, unsigned (*routine)(void *), void *arg,
                      unsigned flags, unsigned *threadId) {
    (void)security;
    auto *rec = static_cast<StartRec *>(std::malloc(sizeof(StartRec)));
    // Lack of memory gives -1 but a failed CreateThread gives 0, so a caller must test for both.
    if (!rec) return -1;
    *rec = StartRec{nullptr, routine, arg};
    DWORD tid = 0;
    HANDLE h = CreateThread(nullptr, stackSize, startRoutine, rec, flags, &tid);
    if (!h) {
        std::free(rec);
        return 0;
    }
    if (threadId) *threadId = tid;
    return h;
}

namespace {

// A thread of thrdStart_ created suspended runs the routine only once it is set up; when that
// fails it is let go and ends without calling it.
struct SuspendedStart {
    LPTHREAD_START_ROUTINE routine;
    void *arg;
    std::atomic<bool> cancelled;
};

DWORD suspendedStart(void *p) {
    auto *rec = static_cast<SuspendedStart *>(p);
    LPTHREAD_START_ROUTINE routine = rec->routine;
    void *arg = rec->arg;
    // Everything needed is read before the delete. The flag is final by now, since the creator
    // writes it only while this thread is suspended.
    bool cancelled = rec->cancelled.load();
    delete rec;
    return cancelled ? 0 : routine(arg);
}

}  // namespace

int thrdStart_(LPTHREAD_START_ROUTINE routine, void *arg, void *reserved, const thrdStartAttr *attr,
               thrdStartInfo *out) {
    (void)reserved;
    if (!routine || !out) {
        qnerrno = QNE_BAD_ARGS;
        return -1;
    }
    DWORD tid = 0;
    HANDLE h;
    if (attr) {
        auto *rec = new SuspendedStart{routine, arg, {false}};
        // Created suspended so that the priority is in force before the routine begins and the
        // record still exists if the start has to be cancelled.
        h = CreateThread(nullptr, attr->stackSize, suspendedStart, rec, CREATE_SUSPENDED, &tid);
        if (!h) {
            delete rec;
            qnerrno = QNE_THREAD_SYS;
            return -1;
        }
        if (!SetThreadPriority(h, attr->priority)) {
            // This must come before ResumeThread, because from then on the thread may delete the
            // record at any moment.
            rec->cancelled.store(true);
            ResumeThread(h);
            CloseHandle(h);
            qnerrno = QNE_THREAD_SYS;
            return -1;
        }
        // ResumeThread returns the earlier suspend count, 1 here, and 0xFFFFFFFF when it fails.
        if (ResumeThread(h) == 0xFFFFFFFFu) {
            CloseHandle(h);
            qnerrno = QNE_THREAD_SYS;
            return -1;
        }
    } else {
        h = CreateThread(nullptr, 0, routine, arg, 0, &tid);
        if (!h) {
            qnerrno = QNE_THREAD_SYS;
            return -1;
        }
    }
    out->handle = h;
    out->threadId = tid;
    return 0;
}

// The handle comes back still open and the caller must close it, unlike with thrdJoin_. The exit
// code is stored only on success.
HANDLE thrdWaitExit_(HANDLE thread, DWORD *code) {
    if (!thread) {
        qnerrno = QNE_BAD_ARGS;
        return 0;
    }
    DWORD c = 0;
    if (WaitForSingleObject(thread, INFINITE) != WAIT_OBJECT_0 || !GetExitCodeThread(thread, &c)) {
        qnerrno = QNE_SYS;
        return 0;
    }
    if (code) *code = c;
    return thread;
}

int getProcPriorityClass_(int pid, DWORD *cls) {
    // A null cls skips the open and ends in the same QNE_SYS as a process that cannot be opened.
    HANDLE h = cls ? OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, static_cast<DWORD>(pid)) : 0;
    if (!h) return QNE_SYS;
    int rc = getPriorityClassByHandle_(h, cls);
    CloseHandle(h);
    return rc;
}

int setProcPriorityClass_(int pid, const DWORD *cls) {
    HANDLE h = cls ? OpenProcess(PROCESS_SET_INFORMATION, FALSE, static_cast<DWORD>(pid)) : 0;
    if (!h) return QNE_SYS;
    int rc = setPriorityClassByHandle_(h, cls);
    CloseHandle(h);
    return rc;
}

int getPriorityClassByHandle_(HANDLE process, DWORD *cls) {
    if (!cls) return QNE_SYS;
    DWORD c = GetPriorityClass(process);
    if (c == 0) return QNE_SYS;
    *cls = c;
    return 0;
}

int setPriorityClassByHandle_(HANDLE process, const DWORD *cls) {
    if (!cls || !SetPriorityClass(process, *cls)) return QNE_SYS;
    return 0;
}

int getThreadPriority_(HANDLE thread, int *priority) {
    if (!priority) return QNE_SYS;
    int p = GetThreadPriority(thread);
    // Zero and negative numbers are valid thread priorities, so failure is told by this special
    // value.
    if (p == THREAD_PRIORITY_ERROR_RETURN) return QNE_SYS;
    *priority = p;
    return 0;
}

int setThreadPriority_(HANDLE thread, const int *priority) {
    if (!priority || !SetThreadPriority(thread, *priority)) return QNE_SYS;
    return 0;
}

int dupSocketInherit_(int *sock) {
    HANDLE dup = 0;
    if (!sock || !DuplicateHandle(GetCurrentProcess(), *sock, GetCurrentProcess(), &dup, 0, TRUE,
                                  DUPLICATE_SAME_ACCESS)) {
        qnerrno = QNE_SYS;
        return -1;
    }
    // Closed only once the duplicate exists, so a failure leaves *sock usable. After success,
    // copies of the old socket number held elsewhere are no longer valid.
    plat::closesocket(*sock);
    *sock = static_cast<int>(dup);
    return 0;
}

int setHandleNoInherit_(HANDLE *handle) {
    // The mask names the inherit bit alone and the 0 clears it. The handle keeps its value, unlike
    // with dupHandleNoInherit_.
    if (!handle || !SetHandleInformation(*handle, HANDLE_FLAG_INHERIT, 0)) {
        qnerrno = QNE_SYS;
        return -1;
    }
    return 0;
}

// Inheritance is chosen by making a second handle with the same access and closing the first. On
// success *handle holds the new value and the old one must not be used again; on failure it is
// untouched.
static int dupHandle(HANDLE *handle, BOOL inherit) {
    HANDLE dup = 0;
    if (!handle || !DuplicateHandle(GetCurrentProcess(), *handle, GetCurrentProcess(), &dup, 0,
                                    inherit, DUPLICATE_SAME_ACCESS)) {
        qnerrno = QNE_SYS;
        return -1;
    }
    CloseHandle(*handle);
    *handle = dup;
    return 0;
}

int dupHandleInherit_(HANDLE *handle) {
    return dupHandle(handle, TRUE);
}
int dupHandleNoInherit_(HANDLE *handle) {
    return dupHandle(handle, FALSE);
}

}  // namespace qrn
