/*
 * Implements Windows-style events, semaphores, handles, waits and thread calls on top of one mutex
 * and one condition variable. Handles from kFirstHandle up name objects in a table, while smaller
 * values are taken as plain file descriptors. A wait resolves its handles, registers itself with
 * the objects, then tests and consumes their state under the mutex, sleeping on the condition
 * variable between tests. Code that makes an object ready changes it under the same mutex and then
 * wakes the sleepers, which test again. Queued APCs are collected under the mutex but run after it
 * is released.
 */
#include "plat/sync.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "plat/thread.h"

namespace plat {

namespace {

// Guards the handle table, the next handle value, the named events and the state of events and
// semaphores. Because one lock covers them together, a wait for several objects can test and take
// them as a single step. It is not recursive: code that holds it must use the Locked helpers.
std::mutex g_kernel;
// Never destroyed: threads of the layer may still wait on it while the process exits, and
// destroying a condition variable with waiters blocks the exit.
std::condition_variable &kernelCv() {
    static auto *cv = new std::condition_variable;
    return *cv;
}

// Lower bound of table handles. Values below it are left to descriptors, so the two kinds can
// share one HANDLE type. The first handles given out are 0x1000000, 0x1000004 and so on.
constexpr HANDLE kFirstHandle = 0x1000000;
constexpr HANDLE kHandleStep = 4;

// The inherit flag belongs to the handle, not to the object: two handles to one object may differ
// in it. The shared pointer lets the object outlive this entry while another handle or a running
// wait still refers to it.
struct HandleEntry {
    std::shared_ptr<KernelObject> obj;
    bool inherit;
};

// Guarded by g_kernel. Never destroyed, for the same reason: a waiting thread of the layer looks
// its handles up while the process exits.
std::map<HANDLE, HandleEntry> &handleTable() {
    static auto *table = new std::map<HANDLE, HandleEntry>;
    return *table;
}
HANDLE g_nextHandle = kFirstHandle;

// Setting a manual-reset event releases every wait on it at that moment, as on Windows: a
// reset that comes before a released waiter runs does not take its release back.
class EventObj : public KernelObject {
public:
    EventObj(bool manual, bool state) : manual_(manual), state_(state) {}
    // True while the event is set, or if a set released this waiter earlier. Example: a
    // manual-reset event is set and reset before waiter A wakes; state_ is false again, but A's
    // mark is true, so A still passes.
    bool signalled(const void *waiter) const override {
        if (state_) return true;
        auto it = waiters_.find(waiter);
        return it != waiters_.end() && it->second;
    }
    // Uses up the waiter's own release mark. An auto-reset event also clears its state here, so
    // one set lets a single wait through.
    void consume(const void *waiter) override {
        auto it = waiters_.find(waiter);
        if (it != waiters_.end()) it->second = false;
        if (!manual_) state_ = false;
    }
    // The mark starts false even if the event is already set, since signalled() looks at state_
    // first. The entry made here is what lets set() work without allocating.
    void addWaiter(const void *waiter) override { waiters_.emplace(waiter, false); }
    void removeWaiter(const void *waiter) override { waiters_.erase(waiter); }
    // Allocates nothing, so that setting an event never fails.
    void set(bool s) {
        // Only manual-reset events mark their waiters. With auto-reset, the first waiter to
        // consume the state wins and the others keep waiting.
        state_ = s;
        if (s && manual_)
            for (auto &w : waiters_) w.second = true;
    }

private:
    bool manual_;
    bool state_;
    std::map<const void *, bool> waiters_;  // the waits in progress; true: a set released it
};

// Counts go to the waiters in the order their waits began: a waiter may take a count only while
// it is among the first `count_` waiters of the queue.
class SemaphoreObj : public KernelObject {
public:
    SemaphoreObj(LONG initial, LONG maximum) : count_(initial), max_(maximum) {}
    // Walks the queue until it meets the waiter or has passed count_ others. With count_ 2 and
    // queue A, B, C: A matches at once, B matches after one step, and C is refused because pos
    // reaches 2 first.
    bool signalled(const void *waiter) const override {
        if (count_ <= 0) return false;
        LONG pos = 0;
        for (const void *w : queue_) {
            if (w == waiter) return true;
            if (++pos >= count_) return false;
        }
        return true;  // not queued (a zero-time poll)
    }
    // The queue entry stays until removeWaiter. The wait calls both without leaving the lock, so
    // no other waiter sees the lowered count with the old queue.
    void consume(const void *) override { --count_; }
    void addWaiter(const void *waiter) override { queue_.push_back(waiter); }
    // Removes one entry only: a wait that reaches the same semaphore through two handles is queued
    // twice and calls this once for each.
    void removeWaiter(const void *waiter) override {
        for (auto it = queue_.begin(); it != queue_.end(); ++it) {
            if (*it == waiter) {
                queue_.erase(it);
                return;
            }
        }
    }
    // Refuses the whole release if it would pass the maximum, leaving the count and *prev
    // untouched. With count 3 and maximum 5, releasing 2 stores 3 in *prev and makes the count 5,
    // while releasing 3 fails. The sum is widened so that it cannot overflow a LONG.
    bool release(LONG n, LONG *prev) {
        if (n <= 0 || static_cast<long long>(count_) + n > max_) return false;
        if (prev) *prev = count_;
        count_ += n;
        return true;
    }

private:
    LONG count_;
    LONG max_;
    std::deque<const void *> queue_;
};

// Named events of this process, by name.
// Process-wide tables of the layer are never destroyed: its threads may still use them
// while the process exits.
std::map<std::string, std::weak_ptr<EventObj>> &g_namedEvents =
    *new std::map<std::string, std::weak_ptr<EventObj>>;

// The caller holds g_kernel. The loop steps over values still in the table and moves a value below
// kFirstHandle back up to it, so that a new handle cannot be mistaken for a descriptor.
HANDLE insertLocked(std::shared_ptr<KernelObject> obj, bool inherit) {
    while (handleTable().count(g_nextHandle) || g_nextHandle < kFirstHandle)
        g_nextHandle = g_nextHandle < kFirstHandle ? kFirstHandle : g_nextHandle + kHandleStep;
    HANDLE h = g_nextHandle;
    g_nextHandle += kHandleStep;
    handleTable()[h] = HandleEntry{std::move(obj), inherit};
    return h;
}

// The caller holds g_kernel. The current-thread pseudo handle has no table entry and is resolved
// to the calling thread's object. Returning a shared pointer keeps the object alive if another
// thread closes the handle afterwards.
std::shared_ptr<KernelObject> lookupLocked(HANDLE h) {
    if (h == kCurrentThreadPseudo) return detail::currentThreadObject();
    auto it = handleTable().find(h);
    return it == handleTable().end() ? nullptr : it->second.obj;
}

// The range is checked before the cast, so a table handle is never cut down to an int. F_GETFD
// fails for a number that is not open, which makes it a cheap test for an open descriptor.
bool isDescriptor(HANDLE h) {
    return h >= 0 && h < kFirstHandle && fcntl(static_cast<int>(h), F_GETFD) >= 0;
}

// A descriptor in a wait (a pipe, a file, a terminal): signalled while it is readable or its
// other side has gone, as a Windows file handle with nothing pending. Polled, so waits that
// hold one look again every few milliseconds.
class DescriptorObj : public KernelObject {
public:
    explicit DescriptorObj(int fd) : fd_(fd) {}
    // The zero time-out matters: this runs with g_kernel held, and a blocking poll would stop the
    // other users of the lock.
    bool signalled(const void *) const override {
        // A descriptor closed meanwhile (POLLNVAL) ends the wait too: nothing else would.
        pollfd p{fd_, POLLIN, 0};
        return poll(&p, 1, 0) > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) != 0;
    }

private:
    int fd_;
};
// Data arriving on a descriptor does not notify the condition variable, hence the short sleeps. A
// 12 ms wait looks again after about 5 and 10 ms and for the last time at its deadline.
constexpr auto kDescriptorPoll = std::chrono::milliseconds(5);

bool inheritOf(const SECURITY_ATTRIBUTES *sa) {
    return sa && sa->bInheritHandle;
}

// Null for an unknown handle and also for an object of another type, so SetEvent on a semaphore
// fails cleanly. The pointer is borrowed: use it only while g_kernel is held.
template <class T>
T *objectAs(HANDLE h) {
    auto it = handleTable().find(h);
    return it == handleTable().end() ? nullptr : dynamic_cast<T *>(it->second.obj.get());
}

}  // namespace

std::mutex &kernelLock() {
    return g_kernel;
}
void kernelNotify() {
    kernelCv().notify_all();
}
// The lock passed in must hold g_kernel. A return does not mean that the caller's condition is
// true, since wake-ups are shared by unrelated objects and may be spurious: test it again in a
// loop.
void kernelWait(std::unique_lock<std::mutex> &lk) {
    kernelCv().wait(lk);
}

// Takes g_kernel itself, so calling it with the lock held would deadlock; insertLocked is for that
// case.
HANDLE insertHandle(std::shared_ptr<KernelObject> obj, bool inherit) {
    std::lock_guard<std::mutex> lk(g_kernel);
    return insertLocked(std::move(obj), inherit);
}

std::shared_ptr<KernelObject> lookupHandle(HANDLE h) {
    std::lock_guard<std::mutex> lk(g_kernel);
    return lookupLocked(h);
}

// If a live event already has the name, the caller gets a new handle to it, and manualReset and
// initialState are ignored. The last error tells the two outcomes apart, which is why it is also
// set on success.
HANDLE CreateEventA(SECURITY_ATTRIBUTES *sa, BOOL manualReset, BOOL initialState,
                    const char *name) {
    DWORD code = 0;
    if (injectedFault("CreateEventA", &code)) {
        SetLastError(code);
        return 0;
    }
    std::lock_guard<std::mutex> lk(g_kernel);
    if (name && *name) {
        auto it = g_namedEvents.find(name);
        if (it != g_namedEvents.end()) {
            // The name table holds weak pointers, so a name does not keep its event alive. Once
            // the last reference has gone, lock() yields null and the code below replaces the
            // stale entry with a new event.
            if (auto ev = it->second.lock()) {
                HANDLE h = insertLocked(ev, inheritOf(sa));
                SetLastError(ERROR_ALREADY_EXISTS);
                return h;
            }
        }
    }
    auto ev = std::make_shared<EventObj>(manualReset != 0, initialState != 0);
    if (name && *name) g_namedEvents[name] = ev;
    HANDLE h = insertLocked(ev, inheritOf(sa));
    SetLastError(ERROR_SUCCESS);
    return h;
}

HANDLE OpenEventA(DWORD access, BOOL inherit, const char *name) {
    (void)access;
    std::lock_guard<std::mutex> lk(g_kernel);
    if (name) {
        auto it = g_namedEvents.find(name);
        if (it != g_namedEvents.end()) {
            if (auto ev = it->second.lock()) return insertLocked(ev, inherit != 0);
        }
    }
    SetLastError(ERROR_FILE_NOT_FOUND);
    return 0;
}

// Shared body of SetEvent and ResetEvent. Only a set wakes the sleepers, as a reset cannot make a
// wait succeed. It wakes them all because they share one condition variable, and a single wake-up
// could reach a thread waiting for something else.
static BOOL setEventState(HANDLE h, bool state) {
    std::lock_guard<std::mutex> lk(g_kernel);
    auto *ev = objectAs<EventObj>(h);
    if (!ev) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    ev->set(state);
    if (state) kernelCv().notify_all();
    return TRUE;
}

BOOL SetEvent(HANDLE h) {
    return setEventState(h, true);
}
BOOL ResetEvent(HANDLE h) {
    return setEventState(h, false);
}

HANDLE CreateSemaphoreA(SECURITY_ATTRIBUTES *sa, LONG initial, LONG maximum, const char *name) {
    (void)name;
    DWORD code = 0;
    if (injectedFault("CreateSemaphoreA", &code)) {
        SetLastError(code);
        return 0;
    }
    // Keeps 0 <= initial <= maximum with maximum at least 1, the range that SemaphoreObj::release
    // relies on.
    if (maximum <= 0 || initial < 0 || initial > maximum) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    return insertHandle(std::make_shared<SemaphoreObj>(initial, maximum), inheritOf(sa));
}

BOOL ReleaseSemaphore(HANDLE h, LONG count, LONG *previous) {
    std::lock_guard<std::mutex> lk(g_kernel);
    auto *sem = objectAs<SemaphoreObj>(h);
    if (!sem) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (!sem->release(count, previous)) {
        SetLastError(298 /* ERROR_TOO_MANY_POSTS */);
        return FALSE;
    }
    kernelCv().notify_all();
    return TRUE;
}

// Returns WAIT_OBJECT_0 plus an index, WAIT_TIMEOUT, WAIT_FAILED, or WAIT_IO_COMPLETION after
// running APCs. The other wait calls here are thin wrappers around it.
DWORD WaitForMultipleObjectsEx(DWORD count, const HANDLE *handles, BOOL waitAll, DWORD ms,
                               BOOL alertable) {
    if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || !handles) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    DWORD code = 0;
    if (injectedFault("WaitForMultipleObjects", &code)) {
        SetLastError(code);
        return WAIT_FAILED;
    }
    std::vector<detail::Apc> apcs;
    DWORD result = WAIT_TIMEOUT;
    bool terminated = false;
    DWORD terminateCode = 0;
    {
        std::unique_lock<std::mutex> lk(g_kernel);
        // A thread asked to end ends at the wait it enters, whatever it waits for.
        if (detail::terminating(&terminateCode)) {
            // Left before the thread ends, so that g_kernel is not still held during the exit.
            lk.unlock();
            ExitThread(terminateCode);
        }
        // A handle named twice in a wait for all is refused, as on Windows: a semaphore
        // would otherwise be taken twice by one wait.
        if (waitAll)
            for (DWORD i = 0; i < count; ++i)
                for (DWORD j = i + 1; j < count; ++j)
                    if (handles[i] == handles[j]) {
                        SetLastError(ERROR_INVALID_PARAMETER);
                        return WAIT_FAILED;
                    }
        // These references keep the objects alive for the whole wait, even if another thread
        // closes the handles meanwhile.
        std::vector<std::shared_ptr<KernelObject>> objs(count);
        bool polled = false;
        for (DWORD i = 0; i < count; ++i) {
            objs[i] = lookupLocked(handles[i]);
            if (!objs[i] && isDescriptor(handles[i])) {
                objs[i] = std::make_shared<DescriptorObj>(static_cast<int>(handles[i]));
                polled = true;
            }
            // Fails before any addWaiter call, so there is no registration to undo.
            if (!objs[i]) {
                SetLastError(ERROR_INVALID_HANDLE);
                return WAIT_FAILED;
            }
        }
        // The address of a local is unique among waits in progress, so it can serve as an identity
        // without a counter.
        const char token = 0;  // this wait's identity in the objects' queues
        const void *me = &token;
        for (auto &o : objs) o->addWaiter(me);
        const bool forever = ms == INFINITE;
        // Computed once, so wake-ups meant for other waits do not extend the time-out. It is not
        // used when the wait is endless.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            // The order of the tests sets the priority: ending the thread comes first, then APCs,
            // then the objects. A pending APC thus ends an alertable wait without consuming a
            // signalled object.
            if (detail::terminating(&terminateCode)) {
                terminated = true;
                break;
            }
            if (alertable && detail::hasApcs()) {
                detail::takeApcs(&apcs);
                result = WAIT_IO_COMPLETION;
                break;
            }
            bool done = false;
            if (waitAll) {
                bool all = true;
                // Tests every object before consuming any. If one is not ready, the others keep
                // their state for other waits.
                for (auto &o : objs) all = all && o->signalled(me);
                if (all) {
                    for (auto &o : objs) o->consume(me);
                    result = WAIT_OBJECT_0;
                    done = true;
                }
            } else {
                // The lowest signalled index wins and only that object is consumed. If handles 1
                // and 2 are both ready, the result is WAIT_OBJECT_0 + 1 and object 2 stays as it
                // was.
                for (DWORD i = 0; i < count; ++i) {
                    if (objs[i]->signalled(me)) {
                        objs[i]->consume(me);
                        result = WAIT_OBJECT_0 + i;
                        done = true;
                        break;
                    }
                }
            }
            if (done) break;
            // Checked after the objects, so a time-out of 0 still tests them once, and an object
            // that is ready at the deadline counts as success.
            if (!forever && std::chrono::steady_clock::now() >= deadline) {
                result = WAIT_TIMEOUT;
                break;
            }
            if (polled)
                kernelCv().wait_until(
                    lk, forever ? std::chrono::steady_clock::now() + kDescriptorPoll
                                : std::min(deadline,
                                           std::chrono::steady_clock::now() + kDescriptorPoll));
            else if (forever)
                kernelCv().wait(lk);
            else
                kernelCv().wait_until(lk, deadline);
        }
        // Must happen on each way out of the loop and before the lock is released: the token dies
        // with this block, and a leftover entry would hold a place in a semaphore's queue. If A
        // times out ahead of B with a count of 1, B moves to the front and needs the wake-up
        // below.
        for (auto &o : objs) o->removeWaiter(me);
        // Objects that a queued waiter blocked may now serve the next one.
        kernelCv().notify_all();
    }
    if (terminated) ExitThread(terminateCode);
    // Run without g_kernel, because an APC may call functions that take it. The list is empty
    // unless the result is WAIT_IO_COMPLETION.
    for (const auto &a : apcs) a.fn(a.data);
    return result;
}

DWORD WaitForMultipleObjects(DWORD count, const HANDLE *handles, BOOL waitAll, DWORD ms) {
    return WaitForMultipleObjectsEx(count, handles, waitAll, ms, FALSE);
}

DWORD WaitForSingleObjectEx(HANDLE h, DWORD ms, BOOL alertable) {
    return WaitForMultipleObjectsEx(1, &h, FALSE, ms, alertable);
}

DWORD WaitForSingleObject(HANDLE h, DWORD ms) {
    return WaitForSingleObjectEx(h, ms, FALSE);
}

// Returns 0 when the time has passed and WAIT_IO_COMPLETION when APCs ran. The loop is needed
// because any change to an object wakes this thread too.
DWORD SleepEx(DWORD ms, BOOL alertable) {
    if (!alertable) {
        Sleep(ms);
        return 0;
    }
    std::vector<detail::Apc> apcs;
    {
        std::unique_lock<std::mutex> lk(g_kernel);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (!detail::hasApcs()) {
            if (ms == INFINITE) {
                kernelCv().wait(lk);
            } else if (kernelCv().wait_until(lk, deadline) == std::cv_status::timeout) {
                // Looks once more after the time-out, so an APC queued at the last moment still
                // runs instead of being left behind.
                if (!detail::hasApcs()) return 0;
            }
        }
        detail::takeApcs(&apcs);
    }
    for (const auto &a : apcs) a.fn(a.data);
    return WAIT_IO_COMPLETION;
}

// Resolves the thread under the lock, so the current-thread pseudo handle works as well. The APC
// runs later, when the target is in an alertable wait or sleep; the notify makes a target already
// sleeping there look at its queue.
DWORD QueueUserAPC(PAPCFUNC fn, HANDLE thread, std::uintptr_t data) {
    std::lock_guard<std::mutex> lk(g_kernel);
    auto obj = lookupLocked(thread);
    if (!fn || !obj || !detail::queueApc(obj.get(), fn, data)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    kernelCv().notify_all();
    return 1;
}

BOOL CloseHandle(HANDLE h) {
    if (h == kCurrentProcessPseudo || h == kCurrentThreadPseudo) return TRUE;
    std::shared_ptr<KernelObject> last;  // released after the lock is left
    {
        std::lock_guard<std::mutex> lk(g_kernel);
        auto it = handleTable().find(h);
        if (it != handleTable().end()) {
            last = std::move(it->second.obj);
            // Removes only this handle. The object lives on while other handles or running waits
            // refer to it.
            handleTable().erase(it);
            return TRUE;
        }
    }
    // 0 is no handle: closing it must not close standard input.
    if (h > 0 && h < kFirstHandle) {
        // Called before close, while the number still belongs to this descriptor; afterwards
        // another thread could be given the same number.
        detail::pipeServerClosing(static_cast<int>(h));
        if (close(static_cast<int>(h)) == 0) return TRUE;
    }
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
}

HANDLE GetCurrentProcess() {
    return kCurrentProcessPseudo;
}

// Table objects gain a second handle to the same object, so both share one state. Descriptors are
// duplicated by the system instead.
BOOL DuplicateHandle(HANDLE srcProcess, HANDLE src, HANDLE dstProcess, HANDLE *dst, DWORD access,
                     BOOL inherit, DWORD options) {
    (void)access;
    DWORD code = 0;
    if (injectedFault("DuplicateHandle", &code)) {
        SetLastError(code);
        return FALSE;
    }
    if (srcProcess != kCurrentProcessPseudo || dstProcess != kCurrentProcessPseudo || !dst) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    {
        std::lock_guard<std::mutex> lk(g_kernel);
        // Turns the current-thread pseudo handle into a real one that other threads can use to
        // name this thread.
        auto obj = lookupLocked(src);
        if (obj) {
            *dst = insertLocked(obj, inherit != 0);
            // The new entry already holds the object, so erasing the source cannot destroy it. The
            // pseudo handle has no entry to erase.
            if ((options & DUPLICATE_CLOSE_SOURCE) && src != kCurrentThreadPseudo)
                handleTable().erase(src);
            return TRUE;
        }
    }
    if (!isDescriptor(src)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // Inheritance is expressed through close-on-exec: F_DUPFD leaves the flag clear on the copy,
    // F_DUPFD_CLOEXEC sets it.
    int fd = fcntl(static_cast<int>(src), inherit ? F_DUPFD : F_DUPFD_CLOEXEC, 0);
    if (fd < 0) {
        setLastErrorFromErrno(errno);
        return FALSE;
    }
    *dst = fd;
    if (options & DUPLICATE_CLOSE_SOURCE) close(static_cast<int>(src));
    return TRUE;
}

// Changes inheritance only if the mask names it; a call with other bits alone succeeds without
// effect. Table handles keep the flag in their entry, descriptors in the system's close-on-exec
// flag.
BOOL SetHandleInformation(HANDLE h, DWORD mask, DWORD flags) {
    DWORD code = 0;
    if (injectedFault("SetHandleInformation", &code)) {
        SetLastError(code);
        return FALSE;
    }
    {
        std::lock_guard<std::mutex> lk(g_kernel);
        auto it = handleTable().find(h);
        if (it != handleTable().end()) {
            if (mask & HANDLE_FLAG_INHERIT) it->second.inherit = (flags & HANDLE_FLAG_INHERIT);
            return TRUE;
        }
    }
    if (!isDescriptor(h)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (mask & HANDLE_FLAG_INHERIT) {
        int fd = static_cast<int>(h);
        int fl = fcntl(fd, F_GETFD);
        // The two flags have opposite senses: inheritable means FD_CLOEXEC is clear. Starting from
        // the flags just read keeps the other bits as they were.
        fl = (flags & HANDLE_FLAG_INHERIT) ? (fl & ~FD_CLOEXEC) : (fl | FD_CLOEXEC);
        if (fcntl(fd, F_SETFD, fl) < 0) {
            setLastErrorFromErrno(errno);
            return FALSE;
        }
    }
    return TRUE;
}

BOOL GetHandleInformation(HANDLE h, DWORD *flags) {
    if (!flags) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    {
        std::lock_guard<std::mutex> lk(g_kernel);
        auto it = handleTable().find(h);
        if (it != handleTable().end()) {
            *flags = it->second.inherit ? HANDLE_FLAG_INHERIT : 0;
            return TRUE;
        }
    }
    if (!isDescriptor(h)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    *flags = (fcntl(static_cast<int>(h), F_GETFD) & FD_CLOEXEC) ? 0 : HANDLE_FLAG_INHERIT;
    return TRUE;
}

// The mutex is recursive because the thread that owns a Windows critical section may enter it
// again. Each enter then needs its own leave before another thread can get in.
void InitializeCriticalSection(CRITICAL_SECTION *cs) {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&cs->mutex, &attr);
    pthread_mutexattr_destroy(&attr);
}

void EnterCriticalSection(CRITICAL_SECTION *cs) {
    pthread_mutex_lock(&cs->mutex);
}
void LeaveCriticalSection(CRITICAL_SECTION *cs) {
    pthread_mutex_unlock(&cs->mutex);
}
// No thread may hold the section at this point: destroying a locked mutex is undefined. It must be
// initialized again before further use.
void DeleteCriticalSection(CRITICAL_SECTION *cs) {
    pthread_mutex_destroy(&cs->mutex);
}

// Returns the value held before the exchange. Sequentially consistent order makes it usable as a
// full hand-over between threads, which volatile alone would not give.
LONG InterlockedExchange(volatile LONG *target, LONG value) {
    return __atomic_exchange_n(target, value, __ATOMIC_SEQ_CST);
}

}  // namespace plat
