/*
 * Maps POSIX-style calls onto Windows objects: mutexes become critical sections, and a condition
 * is built from a semaphore, a lock and three counters. A signal or broadcast grants wake-ups in
 * the counters and then releases the semaphore by the same number; condWait sleeps on the
 * semaphore and decides under the condition's lock whether a grant is its to take. The
 * process-wide state is the default mutex attribute and the lock behind thrdMutexLazyInit_, each
 * set up once on first use.
 */
#include "winnt/thread.h"

#include <atomic>

namespace qrn {

using namespace plat;

namespace {

constexpr int kTimedOut = 10060;  // the Winsock time-out code the waits report

// The once control of the default attribute and the lazy initialisation's own lock.
thrdOnce g_defaultAttrOnce = THRD_ONCE_INIT;
thrdMutexAttr g_defaultAttr;
std::atomic<bool> g_defaultAttrMade{false};

volatile LONG g_lazySpin = 0;
std::atomic<bool> g_lazyReady{false};
CRITICAL_SECTION g_lazyLock;

// thrdOnce_ passes no result back, so success is reported through g_defaultAttrMade, which
// thrdMutexInitDefault_ reads afterwards.
void makeDefaultAttr() {
    if (thrdMutexAttrInit_(&g_defaultAttr) == 0 && thrdMutexAttrSetType_(&g_defaultAttr, 0) == 0)
        g_defaultAttrMade.store(true);
}

// Waits on the semaphore for `ms` (64-bit) milliseconds in pieces that never reach INFINITE.
DWORD waitMillis(HANDLE sem, std::uint64_t ms) {
    std::uint64_t deadline = monotonicMillis() + ms;
    for (;;) {
        std::uint64_t now = monotonicMillis();
        std::uint64_t left = now >= deadline ? 0 : deadline - now;
        // A wait of 3,000,000,000 ms becomes a piece of 2,147,483,647 and then one of about
        // 852,516,353. A zero wait polls the semaphore once.
        DWORD chunk = left > 0x7FFFFFFFu ? 0x7FFFFFFFu : static_cast<DWORD>(left);
        DWORD w = WaitForSingleObject(sem, chunk);
        // chunk equals left only on the last piece, so only then does a time-out mean that the
        // whole time has passed.
        if (w != WAIT_TIMEOUT || chunk == left) return w;
    }
}

int condWait(thrdCond *cond, thrdMutex *mutex, bool timed, long seconds) {
    EnterCriticalSection(&cond->lock);
    // The waiter is counted before the mutex is released, so a signal sent between that release
    // and the wait still finds it and leaves a semaphore count behind.
    ++cond->waiters;
    int generation = cond->generation;
    LeaveCriticalSection(&cond->lock);
    // This gives up one level of the critical section, so the caller must hold the mutex exactly
    // once, or other threads stay locked out during the wait.
    LeaveCriticalSection(mutex);

    // Widened to 64 bits before the multiplication so that the product does not wrap at 32; zero
    // or negative seconds become a poll.
    std::uint64_t ms = seconds > 0 ? static_cast<std::uint64_t>(seconds) * 1000u : 0;
    int result;
    for (;;) {
        DWORD w = timed ? waitMillis(cond->semaphore, ms)
                        : WaitForSingleObject(cond->semaphore, INFINITE);
        EnterCriticalSection(&cond->lock);
        // A grant may be taken only if the generation has moved since this waiter arrived: one
        // that came at generation 5 cannot use a wake-up granted by the step from 4 to 5. The test
        // also runs after a time-out, so a grant that came just in time still returns 0.
        if (cond->releases > 0 && cond->generation != generation) {
            --cond->releases;
            --cond->waiters;
            LeaveCriticalSection(&cond->lock);
            result = 0;
            break;
        }
        if (cond->releases > 0) {
            // The wake-up was granted before this waiter came: hand the count back, wait again.
            LeaveCriticalSection(&cond->lock);
            if (w == WAIT_OBJECT_0) ReleaseSemaphore(cond->semaphore, 1, nullptr);
            continue;
        }
        if (w != WAIT_OBJECT_0) {
            --cond->waiters;
            LeaveCriticalSection(&cond->lock);
            result = kTimedOut;
            break;
        }
        // The semaphore had a count but no grant is left, as happens when another waiter took its
        // grant after a time-out. The loop waits again.
        LeaveCriticalSection(&cond->lock);
    }
    EnterCriticalSection(mutex);
    return result;
}

}  // namespace

int thrdCreate_(thrdThread *thread, thrdRoutine routine, void *arg) {
    HANDLE h = CreateThread(nullptr, 0, routine, arg, 0, nullptr);
    if (!h) return static_cast<int>(GetLastError());
    if (thread) *thread = h;
    return 0;
}

int thrdJoin_(thrdThread thread, DWORD *exitCode) {
    WaitForSingleObject(thread, INFINITE);
    if (exitCode) GetExitCodeThread(thread, exitCode);
    CloseHandle(thread);
    return 0;
}

int thrdDetach_(thrdThread thread) {
    return CloseHandle(thread);
}

void thrdExit_(DWORD code) {
    ExitThread(code);
}

DWORD thrdSelf_() {
    return GetCurrentThreadId();
}

int thrdSigMask_(int how, const thrdSigSet *set, thrdSigSet *oldset) {
    (void)how;
    (void)set;
    (void)oldset;
    return 0;
}

int thrdBlockSignals_(thrdSigSet *oldset) {
    // SIGCHLD, SIGALRM, SIGHUP, SIGPIPE, SIGTTOU, SIGTTIN, SIGTSTP in the local numbering; the
    // set replacements of the layer leave the set as it is, so it stays empty.
    thrdSigSet set{0};
    return thrdSigMask_(1, &set, oldset);
}

int thrdMutexInit_(thrdMutex *mutex) {
    InitializeCriticalSection(mutex);
    return 0;
}

int thrdMutexInitAttr_(thrdMutex *mutex, const thrdMutexAttr *attr) {
    (void)attr;
    InitializeCriticalSection(mutex);
    return 0;
}

int thrdMutexAttrInit_(thrdMutexAttr *attr) {
    (void)attr;
    return 0;
}

int thrdMutexAttrSetType_(thrdMutexAttr *attr, int type) {
    (void)attr;
    (void)type;
    return 0;
}

int thrdMutexInitDefault_(thrdMutex *mutex) {
    thrdOnce_(&g_defaultAttrOnce, makeDefaultAttr);
    if (!g_defaultAttrMade.load()) return 22;
    return thrdMutexInitAttr_(mutex, &g_defaultAttr);
}

int thrdMutexLock_(thrdMutex *mutex) {
    EnterCriticalSection(mutex);
    return 0;
}

int thrdMutexUnlock_(thrdMutex *mutex) {
    LeaveCriticalSection(mutex);
    return 0;
}

int thrdMutexDestroy_(thrdMutex *mutex) {
    DeleteCriticalSection(mutex);
    return 0;
}

int thrdMutexLazyInit_(int *initialised, thrdMutex *mutex) {
    if (!g_lazyReady.load()) {
        // The thread that turns g_lazySpin from 0 to 1 builds g_lazyLock. Others must not enter
        // that lock before g_lazyReady is set, so they yield until then.
        if (InterlockedExchange(&g_lazySpin, 1) == 0) {
            InitializeCriticalSection(&g_lazyLock);
            g_lazyReady.store(true);
        } else {
            while (!g_lazyReady.load()) Sleep(0);
        }
    }
    EnterCriticalSection(&g_lazyLock);
    // The flag is tested and set under g_lazyLock, and set only after the mutex is built, so two
    // callers cannot initialise the same mutex twice.
    if (__atomic_load_n(initialised, __ATOMIC_ACQUIRE) == 0) {
        thrdMutexInit_(mutex);
        __atomic_store_n(initialised, 1, __ATOMIC_RELEASE);
    }
    LeaveCriticalSection(&g_lazyLock);
    return 1;
}

int mutexInit_(thrdMutex *mutex, const thrdMutexAttr *attr) {
    return thrdMutexInitAttr_(mutex, attr);
}
int condInit_(thrdCond *cond) {
    return thrdCondInit_(cond);
}
int mutexDestroy_(thrdMutex *mutex) {
    (void)mutex;
    return 0;
}
int condDestroy_(thrdCond *cond) {
    (void)cond;
    return 0;
}

int thrdCondInit_(thrdCond *cond) {
    cond->semaphore = CreateSemaphoreA(nullptr, 0, 2147483647, nullptr);
    // On failure the critical section has not been set up, so such a condition must not go to
    // thrdCondDestroy_.
    if (!cond->semaphore) return static_cast<int>(GetLastError());
    InitializeCriticalSection(&cond->lock);
    cond->waiters = 0;
    cond->releases = 0;
    cond->generation = 0;
    return 0;
}

int thrdCondDestroy_(thrdCond *cond) {
    CloseHandle(cond->semaphore);
    cond->semaphore = 0;
    DeleteCriticalSection(&cond->lock);
    return 0;
}

int thrdCondWait_(thrdCond *cond, thrdMutex *mutex) {
    return condWait(cond, mutex, false, 0);
}

int thrdCondTimedWait_(thrdCond *cond, thrdMutex *mutex, long seconds) {
    return condWait(cond, mutex, true, seconds);
}

int thrdCondSignal_(thrdCond *cond) {
    bool release = false;
    EnterCriticalSection(&cond->lock);
    // A signal that finds no waiter without a grant is dropped and not stored for a later wait.
    if (cond->waiters > cond->releases) {
        ++cond->releases;
        ++cond->generation;
        release = true;
    }
    LeaveCriticalSection(&cond->lock);
    if (release) ReleaseSemaphore(cond->semaphore, 1, nullptr);
    return 0;
}

int thrdCondBroadcast_(thrdCond *cond) {
    int n = 0;
    EnterCriticalSection(&cond->lock);
    if (cond->waiters > cond->releases) {
        // Only waiters without a grant are added: with 3 waiters and 1 release pending, n is 2 and
        // releases becomes 3.
        n = cond->waiters - cond->releases;
        cond->releases = cond->waiters;
        ++cond->generation;
    }
    LeaveCriticalSection(&cond->lock);
    if (n > 0) ReleaseSemaphore(cond->semaphore, n, nullptr);
    return 0;
}

void thrdOnce_(thrdOnce *once, void (*routine)()) {
    if (!once || __atomic_load_n(&once->done, __ATOMIC_ACQUIRE)) return;
    // lock is never set back, so a control works once. A routine that calls thrdOnce_ on its own
    // control would wait forever for done.
    if (InterlockedExchange(&once->lock, 1) == 0) {
        if (routine) routine();
        __atomic_store_n(&once->done, 1, __ATOMIC_RELEASE);
        return;
    }
    while (!__atomic_load_n(&once->done, __ATOMIC_ACQUIRE)) Sleep(10);
}

int thrdKeyCreate_(thrdKey *key, void (*destructor)(void *)) {
    DWORD k = TlsAlloc();
    if (k == TLS_OUT_OF_INDEXES) return static_cast<int>(GetLastError());
    // The destructor runs as a thread ends, so per-thread cells do not outlive their thread.
    if (destructor) TlsSetDestructor(k, destructor);
    *key = k;
    return 0;
}

int thrdKeyDelete_(thrdKey *key) {
    if (!key || !TlsFree(*key)) return static_cast<int>(GetLastError());
    return 0;
}

void *thrdGetSpecific_(const thrdKey *key) {
    return key ? TlsGetValue(*key) : nullptr;
}

int thrdSetSpecific_(const thrdKey *key, const void *value) {
    if (!key || !TlsSetValue(*key, const_cast<void *>(value)))
        return static_cast<int>(GetLastError());
    return 0;
}

int thrdEventCreate_(thrdEvent *event) {
    // Each set lets one waiter through and is kept while none is waiting; several sets before a
    // wait count as one.
    HANDLE h = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    if (!h) return -1;
    *event = h;
    return 0;
}

int thrdEventSet_(thrdEvent *event) {
    SetEvent(*event);
    return 0;
}

int thrdEventWait_(thrdEvent *event) {
    WaitForSingleObject(*event, INFINITE);
    return 0;
}

int thrdEventClose_(thrdEvent *event) {
    if (*event) {
        CloseHandle(*event);
        *event = 0;
    }
    return 0;
}

int thrdRetrySleep_(int (*fn)(void *), void *arg, int ms) {
    for (;;) {
        thrdBlockSignals_(nullptr);
        int r = fn(arg);
        if (r != 0) return r;
        // A negative pause becomes 0, because -1 cast to DWORD would be INFINITE.
        Sleep(ms > 0 ? static_cast<DWORD>(ms) : 0);
    }
}

int thrdRetryPair_(int (*fn1)(void *), void *arg1, int (*fn2)(void *), void *arg2) {
    thrdBlockSignals_(nullptr);
    // The result of fn1 is ignored and nothing pauses between rounds, so one of the two functions
    // must block or the loop spins.
    for (;;) {
        fn1(arg1);
        int r = fn2(arg2);
        if (r != 0) return r;
    }
}

}  // namespace qrn
