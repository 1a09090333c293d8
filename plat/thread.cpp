/*
 * Builds Windows-style threads, priorities and thread-local slots on POSIX threads. CreateThread
 * shares a ThreadObj between a handle and a detached pthread, which publishes its id, waits out a
 * suspended start and runs the caller's routine. The object's state is guarded by the kernel lock,
 * and kernelNotify wakes waiters when the id is ready, the suspend count reaches zero, termination
 * is asked for or the thread ends. Threads started elsewhere get such an object on first use. The
 * TLS slots stand apart, with their own lock for allocation and per-thread arrays checked against
 * generation counters.
 */
#include "plat/thread.h"

#include "plat/proc.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <deque>
#include <map>

namespace plat {

namespace {

// The handles and the running thread share ownership, so the object outlives whichever goes first.
// done is the signalled state and is never reset, so an ended thread stays signalled.
class ThreadObj : public KernelObject {
public:
    bool signalled(const void *) const override { return done; }

    // All fields under the kernel lock.
    bool done = false;
    // Tells a code that was really given, 0 included, from none; the end-of-thread code fills in 0
    // only when this is false.
    bool exitCodeSet = false;
    DWORD exitCode = STILL_ACTIVE;
    int priority = THREAD_PRIORITY_NORMAL;
    DWORD suspendCount = 0;
    DWORD tid = 0;
    // The new thread finds out its own id, so tid means nothing to others until this is true.
    bool tidReady = false;
    std::deque<detail::Apc> apcs;
    LPTHREAD_START_ROUTINE routine = nullptr;
    void *param = nullptr;
    bool terminate = false;  // TerminateThread asked: the thread ends at its next wait
    DWORD terminateCode = 0;
};

// The threads of this process by id, for OpenThread (under the kernel lock). An entry outlives
// its thread only while a handle keeps the object.
std::map<DWORD, std::weak_ptr<ThreadObj>> &g_byTid = *new std::map<DWORD, std::weak_ptr<ThreadObj>>;

// The caller holds the kernel lock. Assigning through the index replaces a stale entry when the
// system reuses an id.
void registerLocked(const std::shared_ptr<ThreadObj> &t) {
    g_byTid[t->tid] = t;
    // Ids of ended threads whose objects are gone are dropped as the table grows.
    if (g_byTid.size() % 64 == 0) {
        // A running thread holds its own object through t_holder, so its entry cannot be expired
        // and survives the sweep.
        for (auto it = g_byTid.begin(); it != g_byTid.end();)
            it = it->second.expired() ? g_byTid.erase(it) : std::next(it);
    }
}

// The calling thread's object. A thread the layer did not start (the main thread, a thread of
// the C++ runtime) is given one on first use and marked ended when it ends.
struct SelfHolder {
    std::shared_ptr<ThreadObj> obj;
    bool adopted = false;
    ~SelfHolder() {
        // Threads from CreateThread are marked ended by Finish in threadEntry, so only adopted
        // ones are handled here.
        if (!adopted || !obj) return;
        std::lock_guard<std::mutex> lk(kernelLock());
        obj->done = true;
        if (!obj->exitCodeSet) obj->exitCode = 0;
        kernelNotify();
    }
};
thread_local SelfHolder t_holder;
#define t_self (t_holder.obj)

// The caller holds the kernel lock, since the first use registers the thread in g_byTid.
std::shared_ptr<ThreadObj> selfLocked() {
    if (!t_self) {
        t_self = std::make_shared<ThreadObj>();
        t_self->tid = static_cast<DWORD>(syscall(SYS_gettid));
        t_self->tidReady = true;
        t_holder.adopted = true;
        registerLocked(t_self);
    }
    return t_self;
}

DWORD g_priorityClass = NORMAL_PRIORITY_CLASS;  // under the kernel lock

// p is a heap-allocated shared_ptr that the new thread takes over and deletes. The copy in self
// keeps the object alive even if every handle is closed while the routine runs.
void *threadEntry(void *p) {
    auto *holder = static_cast<std::shared_ptr<ThreadObj> *>(p);
    std::shared_ptr<ThreadObj> self = std::move(*holder);
    delete holder;
    t_self = self;
    {
        std::unique_lock<std::mutex> lk(kernelLock());
        self->tid = static_cast<DWORD>(syscall(SYS_gettid));
        self->tidReady = true;
        registerLocked(self);
        // The id is announced before the suspend wait: CreateThread may be waiting for it, and a
        // caller that asked for a suspended thread's id could not return to resume it otherwise.
        kernelNotify();
        while (self->suspendCount > 0) kernelWait(lk);
    }
    // Marks the thread ended however it leaves (return, ExitThread, cancellation).
    struct Finish {
        ThreadObj *obj;
        ~Finish() {
            std::lock_guard<std::mutex> lk(kernelLock());
            obj->done = true;
            if (!obj->exitCodeSet) obj->exitCode = 0;
            kernelNotify();
        }
    } finish{self.get()};
    DWORD code = self->routine(self->param);
    // Declared after finish, so it is destroyed first: the code is stored, the lock released, and
    // only then does Finish lock again and set done. The other order would deadlock.
    std::lock_guard<std::mutex> lk(kernelLock());
    self->exitCode = code;
    self->exitCodeSet = true;
    return nullptr;
}

template <class T>
std::shared_ptr<ThreadObj> threadOf(HANDLE h) {
    // Null when the handle does not lead to a ThreadObj. Most callers report that as
    // ERROR_INVALID_HANDLE; ResumeThread passes the handle on instead.
    return std::dynamic_pointer_cast<ThreadObj>(lookupHandle(h));
}

// TLS slots: a slot's generation changes when it is freed, so old values read as null.
constexpr DWORD kTlsSlots = 1088;
std::mutex &g_tlsLock = *new std::mutex;  // outlives threads still running at exit
bool g_tlsUsed[kTlsSlots];
// Atomic, so that reading and setting values needs no lock; g_tlsLock only orders allocation,
// freeing and routine changes.
std::atomic<unsigned> g_tlsGen[kTlsSlots];
std::atomic<void (*)(void *)> g_tlsDtor[kTlsSlots];
// A value counts only while gen equals the slot's current generation in g_tlsGen.
struct TlsValue {
    unsigned gen = 0;
    void *value = nullptr;
};
// A thread's slots are made on its first TlsSetValue: threads that never set one (and every
// thread's start) do not pay for zeroing the whole array.
thread_local TlsValue *t_tls = nullptr;

// Frees a thread's slots when it ends, after its C++ objects (which may still read them). The
// main thread's stay for the exit handlers.
pthread_key_t tlsSlotsKey() {
    static pthread_key_t key = [] {
        pthread_key_t k{};
        pthread_key_create(&k, [](void *slots) {
            // Each value is cleared before its routine runs; a routine that sets values again
            // gets a few more rounds, as POSIX keys do.
            auto *v = static_cast<TlsValue *>(slots);
            for (int round = 0; round < 4; ++round) {
                bool ran = false;
                for (DWORD i = 0; i < kTlsSlots; ++i) {
                    void (*routine)(void *) = g_tlsDtor[i].load();
                    // A value left from an earlier generation is skipped, so the slot's new owner
                    // never has its routine run on it.
                    if (!routine || !v[i].value || v[i].gen != g_tlsGen[i].load()) continue;
                    void *value = v[i].value;
                    v[i].value = nullptr;
                    // g_tlsLock is not held here, so the routine may itself allocate, free or set
                    // slots.
                    routine(value);
                    ran = true;
                }
                if (!ran) break;
            }
            // The array is freed only after the last round, because the routines may still read
            // and set slots in it.
            std::free(slots);
            t_tls = nullptr;
        });
        return k;
    }();
    return key;
}

}  // namespace

namespace detail {

// Takes no lock itself: the caller must hold the kernel lock, as selfLocked requires.
std::shared_ptr<KernelObject> currentThreadObject() {
    return selfLocked();
}

bool hasApcs() {
    return t_self && !t_self->apcs.empty();
}

// Call with the kernel lock held, since other threads append through queueApc. The batch replaces
// what *out held, in queue order, and a call queued later waits for the next batch.
void takeApcs(std::vector<Apc> *out) {
    if (!t_self) return;
    out->assign(t_self->apcs.begin(), t_self->apcs.end());
    t_self->apcs.clear();
}

// Only reports the request; ending the thread is left to the caller. *code is untouched on false.
bool terminating(DWORD *code) {
    if (!t_self || !t_self->terminate) return false;
    *code = t_self->terminateCode;
    return true;
}

HANDLE openOwnThread(DWORD tid, bool inherit, bool *own) {
    std::shared_ptr<ThreadObj> t;
    {
        std::lock_guard<std::mutex> lk(kernelLock());
        auto it = g_byTid.find(tid);
        // lock() turns the weak entry into an owning pointer, or null if the object is gone. An
        // ended thread can still be opened while something keeps its object.
        if (it != g_byTid.end()) t = it->second.lock();
    }
    *own = t != nullptr;
    return t ? insertHandle(t, inherit) : HANDLE(0);
}

// The caller holds the kernel lock. False means that obj is no thread or has ended; nothing is
// notified here, so waking the target is up to the caller.
bool queueApc(KernelObject *obj, PAPCFUNC fn, std::uintptr_t data) {
    auto *t = dynamic_cast<ThreadObj *>(obj);
    if (!t || t->done) return false;
    t->apcs.push_back(Apc{fn, data});
    return true;
}

}  // namespace detail

HANDLE CreateThread(SECURITY_ATTRIBUTES *sa, std::size_t stackSize, LPTHREAD_START_ROUTINE routine,
                    void *param, DWORD flags, DWORD *threadId) {
    DWORD code = 0;
    if (injectedFault("CreateThread", &code)) {
        SetLastError(code);
        return 0;
    }
    if (!routine) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    auto obj = std::make_shared<ThreadObj>();
    obj->routine = routine;
    obj->param = param;
    obj->suspendCount = (flags & CREATE_SUSPENDED) ? 1 : 0;

    std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    std::size_t stack = stackSize < kMinThreadStack ? kMinThreadStack : stackSize;
    // Rounds up to whole pages: with 4096-byte pages, 70000 becomes 73728.
    stack = (stack + page - 1) / page * page;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // Nobody joins these threads; their end is seen through done.
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    int rc = pthread_attr_setstacksize(&attr, stack);
    // Exactly one side deletes the holder: the new thread if it started, the error path below if
    // it did not.
    auto *holder = new std::shared_ptr<ThreadObj>(obj);
    pthread_t tid;
    if (rc == 0) rc = pthread_create(&tid, &attr, threadEntry, holder);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        delete holder;
        // pthread calls return the error number instead of setting errno, so it is passed on
        // explicitly.
        setLastErrorFromErrno(rc);
        return 0;
    }
    HANDLE h = insertHandle(obj, sa && sa->bInheritHandle);
    if (threadId) {
        // Only a caller that asks for the id waits for the thread to have one.
        std::unique_lock<std::mutex> lk(kernelLock());
        while (!obj->tidReady) kernelWait(lk);
        *threadId = obj->tid;
    }
    return h;
}

std::uintptr_t _beginthreadex(void *security, unsigned stackSize, unsigned (*routine)(void *),
                              void *arg, unsigned flags, unsigned *threadId) {
    (void)security;
    // The cast of the routine below relies on unsigned and DWORD having the same size.
    static_assert(sizeof(unsigned) == sizeof(DWORD));
    DWORD tid = 0;
    // Always asks for the id, so this call always waits until the new thread has published it.
    HANDLE h = CreateThread(nullptr, stackSize, reinterpret_cast<LPTHREAD_START_ROUTINE>(routine),
                            arg, flags, &tid);
    if (!h) {
        errno = EAGAIN;
        return 0;
    }
    if (threadId) *threadId = tid;
    return static_cast<std::uintptr_t>(h);
}

DWORD ResumeThread(HANDLE thread) {
    auto t = threadOf<ThreadObj>(thread);
    if (!t) return resumeOtherThread(thread);  // a thread of another process
    std::lock_guard<std::mutex> lk(kernelLock());
    // The result is the count before the call: 1 means that this call let the thread go, 0 that it
    // was not suspended.
    DWORD prev = t->suspendCount;
    if (t->suspendCount > 0 && --t->suspendCount == 0) kernelNotify();
    return prev;
}

void ExitThread(DWORD code) {
    {
        std::lock_guard<std::mutex> lk(kernelLock());
        auto self = selfLocked();
        self->exitCode = code;
        self->exitCodeSet = true;
    }
    // The lock scope above must be closed by now, because Finish or ~SelfHolder takes the same
    // lock while the thread unwinds. exitCodeSet keeps them from replacing the code.
    pthread_exit(nullptr);
}

HANDLE GetCurrentThread() {
    return kCurrentThreadPseudo;
}

DWORD GetCurrentThreadId() {
    if (!t_self) {
        // Known from now on to OpenThread, and marked ended when it ends.
        std::lock_guard<std::mutex> lk(kernelLock());
        selfLocked();
    }
    return static_cast<DWORD>(syscall(SYS_gettid));
}

// Records a request and returns without waiting, so TRUE does not mean that the thread has ended.
// The notification lets a waiting target notice it. For an ended thread nothing changes.
BOOL TerminateThread(HANDLE thread, DWORD code) {
    DWORD f = 0;
    if (injectedFault("TerminateThread", &f)) return SetLastError(f), FALSE;
    auto t = threadOf<ThreadObj>(thread);
    if (!t) return SetLastError(ERROR_INVALID_HANDLE), FALSE;
    std::lock_guard<std::mutex> lk(kernelLock());
    if (t->done) return TRUE;
    t->terminate = true;
    t->terminateCode = code;
    kernelNotify();
    return TRUE;
}

BOOL GetExitCodeThread(HANDLE thread, DWORD *code) {
    auto t = threadOf<ThreadObj>(thread);
    if (!t || !code) {
        SetLastError(t ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // done decides, not exitCodeSet: a code that is stored while the thread is still finishing is
    // reported as STILL_ACTIVE.
    std::lock_guard<std::mutex> lk(kernelLock());
    *code = t->done ? t->exitCode : STILL_ACTIVE;
    return TRUE;
}

BOOL SetThreadPriority(HANDLE thread, int priority) {
    DWORD code = 0;
    if (injectedFault("SetThreadPriority", &code)) {
        SetLastError(code);
        return FALSE;
    }
    auto t = threadOf<ThreadObj>(thread);
    bool valid = (priority >= -2 && priority <= 2) || priority == THREAD_PRIORITY_IDLE ||
                 priority == THREAD_PRIORITY_TIME_CRITICAL;
    if (!t || !valid) {
        SetLastError(t ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
        return FALSE;
    }
    std::lock_guard<std::mutex> lk(kernelLock());
    // The priority is only remembered for GetThreadPriority; no scheduler call is made.
    t->priority = priority;
    return TRUE;
}

int GetThreadPriority(HANDLE thread) {
    auto t = threadOf<ThreadObj>(thread);
    if (!t) {
        SetLastError(ERROR_INVALID_HANDLE);
        return THREAD_PRIORITY_ERROR_RETURN;
    }
    std::lock_guard<std::mutex> lk(kernelLock());
    return t->priority;
}

DWORD GetPriorityClass(HANDLE process) {
    // Only the pseudo handle reads the local value; any other handle takes the process path, as in
    // SetPriorityClass.
    if (process != kCurrentProcessPseudo) return processPriorityClass(process);
    std::lock_guard<std::mutex> lk(kernelLock());
    return g_priorityClass;
}

BOOL SetPriorityClass(HANDLE process, DWORD cls) {
    if (process != kCurrentProcessPseudo) return setProcessPriorityClass(process, cls);
    switch (cls) {
        case NORMAL_PRIORITY_CLASS:
        case IDLE_PRIORITY_CLASS:
        case HIGH_PRIORITY_CLASS:
        case REALTIME_PRIORITY_CLASS:
        case BELOW_NORMAL_PRIORITY_CLASS:
        case ABOVE_NORMAL_PRIORITY_CLASS:
            break;
        default:
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
    }
    std::lock_guard<std::mutex> lk(kernelLock());
    g_priorityClass = cls;
    return TRUE;
}

DWORD TlsAlloc() {
    DWORD code = 0;
    if (injectedFault("TlsAlloc", &code)) {
        SetLastError(code);
        return TLS_OUT_OF_INDEXES;
    }
    std::lock_guard<std::mutex> lk(g_tlsLock);
    // Hands out the lowest free slot. Old values need no clearing, since TlsFree has already moved
    // the generation on.
    for (DWORD i = 0; i < kTlsSlots; ++i) {
        if (!g_tlsUsed[i]) {
            g_tlsUsed[i] = true;
            return i;
        }
    }
    SetLastError(ERROR_NO_MORE_ITEMS);
    return TLS_OUT_OF_INDEXES;
}

BOOL TlsFree(DWORD index) {
    std::lock_guard<std::mutex> lk(g_tlsLock);
    if (index >= kTlsSlots || !g_tlsUsed[index]) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    g_tlsUsed[index] = false;
    g_tlsDtor[index].store(nullptr);
    // Invalidates the slot in every thread at once: a value stored at generation 0 reads as null
    // once the counter is 1. Destructor routines are not run for such values.
    g_tlsGen[index].fetch_add(1);
    return TRUE;
}

BOOL TlsSetDestructor(DWORD index, void (*routine)(void *)) {
    std::lock_guard<std::mutex> lk(g_tlsLock);
    if (index >= kTlsSlots || !g_tlsUsed[index]) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    g_tlsDtor[index].store(routine);
    return TRUE;
}

void *TlsGetValue(DWORD index) {
    if (index >= kTlsSlots) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // Clears the error so that a caller can tell a stored null from a failed call.
    SetLastError(ERROR_SUCCESS);
    if (!t_tls) return nullptr;
    const TlsValue &v = t_tls[index];
    return v.gen == g_tlsGen[index].load() ? v.value : nullptr;
}

BOOL TlsSetValue(DWORD index, void *value) {
    if (index >= kTlsSlots) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (!t_tls) {
        // Zeroed entries hold a null value, so an unset slot reads as null even while its
        // generation is still 0.
        t_tls = static_cast<TlsValue *>(std::calloc(kTlsSlots, sizeof(TlsValue)));
        // Registering the array under the key is what gets the routines run and the memory freed
        // when the thread ends.
        if (!t_tls || pthread_setspecific(tlsSlotsKey(), t_tls) != 0) {
            std::free(t_tls);
            t_tls = nullptr;
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return FALSE;
        }
    }
    t_tls[index] = TlsValue{g_tlsGen[index].load(), value};
    return TRUE;
}

}  // namespace plat
