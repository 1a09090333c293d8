/*
 * Checks the layer's Win32-style waiting and threads: events, semaphores, waits on several
 * handles, APCs, thread-local slots, thread handles, and pipe descriptors used as handles. Where a
 * test needs a blocked thread, it starts one, lets it reach its wait, acts from the main thread
 * and looks at the result once the thread has ended. The main thread's own waits have a time
 * limit, so a lost wake-up fails the test instead of hanging it. The two thread bodies that wait
 * without limit are ended by an APC and by TerminateThread.
 */
#include "plat/sync.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "plat/proc.h"
#include "plat/thread.h"

namespace {

using namespace plat;

// Setting a manual-reset event releases every thread waiting on it then, even when the event
// is reset again before they run.
TEST(PlatSync, ASetManualEventReleasesItsWaitersThoughItIsResetAtOnce) {
    // The two flags are manual reset and initial state, so this event stays set until it is reset,
    // and it starts unset.
    HANDLE ev = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(ev, 0);
    std::atomic<int> released{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 3; ++i)
        waiters.emplace_back([&] {
            // Only a wait that was really released counts; one that ran into its timeout would
            // leave the total below 3.
            if (WaitForSingleObject(ev, 5000) == WAIT_OBJECT_0) ++released;
        });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // all three are waiting
    // No pause separates the set from the reset. A waiter that merely looked at the event's state
    // after waking would find it unset and go back to sleep.
    ASSERT_TRUE(SetEvent(ev));
    ASSERT_TRUE(ResetEvent(ev));
    for (auto &t : waiters) t.join();
    EXPECT_EQ(released.load(), 3);
    // A wait that begins after the reset is not released by the earlier set.
    EXPECT_EQ(WaitForSingleObject(ev, 50), WAIT_TIMEOUT);
    CloseHandle(ev);
}

TEST(PlatSync, SemaphoreHandsOutCountsInWaitOrder) {
    // The count starts at 0, so the four threads have to queue.
    HANDLE sem = CreateSemaphoreA(nullptr, 0, 2147483647, nullptr);
    ASSERT_NE(sem, 0);
    std::mutex m;
    std::vector<int> order;
    std::vector<std::thread> ts;
    std::atomic<int> waiting{0};
    for (int i = 0; i < 4; ++i) {
        ts.emplace_back([&, i] {
            ++waiting;
            EXPECT_EQ(WaitForSingleObject(sem, 5000), WAIT_OBJECT_0);
            std::lock_guard<std::mutex> lk(m);
            order.push_back(i);
        });
        // Let waiter i enter its wait before the next one starts.
        while (waiting.load() <= i) std::this_thread::yield();
        // The counter goes up just before the wait begins, so this pause covers the gap between
        // being counted and being queued.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(ReleaseSemaphore(sem, 1, nullptr));
        // Gives release i up to about a second (500 times 2 ms) to be recorded before the next
        // count is handed out. Otherwise two released threads could race for the mutex and be
        // recorded out of order.
        for (int k = 0; k < 500; ++k) {
            {
                std::lock_guard<std::mutex> lk(m);
                if (static_cast<int>(order.size()) > i) break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    for (auto &t : ts) t.join();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
    LONG prev = -1;
    // A release of 0 is refused and must leave the count alone; the next call shows that by
    // reporting a previous count of 0.
    EXPECT_FALSE(ReleaseSemaphore(sem, 0, &prev));
    EXPECT_TRUE(ReleaseSemaphore(sem, 2, &prev));
    EXPECT_EQ(prev, 0);
    CloseHandle(sem);
}

TEST(PlatSync, EventsManualAutoAndNamed) {
    HANDLE manual = CreateEventA(nullptr, TRUE, TRUE, nullptr);
    EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_OBJECT_0);  // stays set
    ResetEvent(manual);
    EXPECT_EQ(WaitForSingleObject(manual, 10), WAIT_TIMEOUT);
    HANDLE a = CreateEventA(nullptr, FALSE, FALSE, "event0-1");
    // The last error tells a new event from an existing one, so it is read straight after each
    // create, before another call can change it.
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    HANDLE b = CreateEventA(nullptr, FALSE, FALSE, "event0-1");
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    EXPECT_NE(a, b);
    SetEvent(a);
    EXPECT_EQ(WaitForSingleObject(b, 0), WAIT_OBJECT_0);  // the same event
    EXPECT_EQ(WaitForSingleObject(a, 0), WAIT_TIMEOUT);   // auto reset
    HANDLE c = OpenEventA(EVENT_ALL_ACCESS, FALSE, "event0-1");
    EXPECT_NE(c, 0);
    EXPECT_EQ(OpenEventA(EVENT_ALL_ACCESS, FALSE, "nothing"), 0);
    for (HANDLE h : {manual, a, b, c}) EXPECT_TRUE(CloseHandle(h));
    EXPECT_FALSE(CloseHandle(a));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST(PlatSync, WaitLimitsAndWaitAll) {
    std::vector<HANDLE> ev;
    // One handle more than a single wait takes. The call is refused although all the events are
    // set; with 64 it succeeds.
    for (int i = 0; i < 65; ++i) ev.push_back(CreateEventA(nullptr, TRUE, TRUE, nullptr));
    EXPECT_EQ(WaitForMultipleObjects(65, ev.data(), FALSE, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(WaitForMultipleObjects(64, ev.data(), TRUE, 0), WAIT_OBJECT_0);
    // With ev[3] unset the wait for all times out, though the other 63 are set. The wait for any
    // reports the lowest set index, which is 0.
    ResetEvent(ev[3]);
    EXPECT_EQ(WaitForMultipleObjects(64, ev.data(), TRUE, 10), WAIT_TIMEOUT);
    EXPECT_EQ(WaitForMultipleObjects(64, ev.data(), FALSE, 0), WAIT_OBJECT_0);
    for (HANDLE h : ev) CloseHandle(h);
}

std::atomic<int> g_apcs{0};
// Adds its argument instead of 1, so a total of 5 shows that the APC ran once and got its data
// intact.
void countApc(std::uintptr_t data) {
    g_apcs += static_cast<int>(data);
}

// Hands the result of the wait back as the exit code, which is how the test learns why the wait
// ended. The event is never set, so only an APC can end it. p points to a local of the test, which
// must outlive this thread.
DWORD alertableSleeper(void *p) {
    HANDLE ev = *static_cast<HANDLE *>(p);
    DWORD r = WaitForSingleObjectEx(ev, INFINITE, TRUE);
    return r;
}

TEST(PlatThread, ApcEndsAnAlertableWait) {
    HANDLE ev = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE t = CreateThread(nullptr, 0, alertableSleeper, &ev, CREATE_SUSPENDED, nullptr);
    ASSERT_NE(t, 0);
    DWORD code = 0;
    ASSERT_TRUE(GetExitCodeThread(t, &code));
    EXPECT_EQ(code, STILL_ACTIVE);
    EXPECT_EQ(QueueUserAPC(countApc, t, 5), 1u);  // queued before the thread even runs
    // The return value is the suspend count before the call: 1, from CREATE_SUSPENDED.
    EXPECT_EQ(ResumeThread(t), 1u);
    EXPECT_EQ(WaitForSingleObject(t, 5000), WAIT_OBJECT_0);
    GetExitCodeThread(t, &code);
    EXPECT_EQ(code, WAIT_IO_COMPLETION);
    EXPECT_EQ(g_apcs.load(), 5);
    EXPECT_EQ(QueueUserAPC(countApc, t, 1), 0u);  // ended
    CloseHandle(t);
    // Nothing is queued to this thread, so even an alertable sleep runs its full time and returns
    // 0.
    EXPECT_EQ(SleepEx(10, TRUE), 0u);
    CloseHandle(ev);
}

TEST(PlatThread, TlsSlotsArePerThreadAndFreedSlotsReadNull) {
    DWORD k = TlsAlloc();
    ASSERT_NE(k, TLS_OUT_OF_INDEXES);
    int v = 3;
    TlsSetValue(k, &v);
    EXPECT_EQ(TlsGetValue(k), &v);
    // Starts out non-null, so that a null afterwards can only come from the other thread's read.
    void *other = &v;
    std::thread([&] { other = TlsGetValue(k); }).join();
    EXPECT_EQ(other, nullptr);
    EXPECT_TRUE(TlsFree(k));
    EXPECT_FALSE(TlsFree(k));
    // The freed index is handed out again, and the &v stored under its earlier use must not show
    // through.
    DWORD k2 = TlsAlloc();
    EXPECT_EQ(k2, k);
    EXPECT_EQ(TlsGetValue(k2), nullptr);
    TlsFree(k2);
}

}  // namespace

namespace {

// The handle arrives as the pointer's own value, not through an address as in alertableSleeper.
// The event is never set, so an exit code of 5 would mean that the thread was not terminated in
// its wait.
plat::DWORD waitForever(void *ev) {
    plat::WaitForSingleObject(reinterpret_cast<plat::HANDLE>(ev), plat::INFINITE);
    return 5;
}

TEST(PlatThread, OwnThreadsByIdAndTheirEnd) {
    // A thread the layer did not start is known once it asked for its id, and ends with it.
    plat::DWORD tid = 0;
    // The join makes sure that the thread has ended before its id is looked up.
    std::thread([&] { tid = plat::GetCurrentThreadId(); }).join();
    EXPECT_EQ(plat::OpenThread(0x40, 0, tid), 0);
    EXPECT_EQ(plat::GetLastError(), plat::ERROR_INVALID_PARAMETER);
    plat::HANDLE self = plat::OpenThread(0x40, 0, plat::GetCurrentThreadId());
    ASSERT_NE(self, 0);
    plat::DWORD code = 0;
    ASSERT_TRUE(plat::GetExitCodeThread(self, &code));
    EXPECT_EQ(code, plat::STILL_ACTIVE);
    plat::CloseHandle(self);
    // Terminated in its wait, with the code; an open handle keeps the exit code readable.
    plat::HANDLE ev = plat::CreateEventA(nullptr, 1, 0, nullptr);
    plat::DWORD id = 0;
    plat::HANDLE th =
        plat::CreateThread(nullptr, 0, waitForever, reinterpret_cast<void *>(ev), 0, &id);
    ASSERT_NE(th, 0);
    // This second handle is used for the wait and the exit code, to show that both belong to the
    // thread and not to the handle it was terminated through.
    plat::HANDLE byId = plat::OpenThread(0x40, 0, id);
    ASSERT_NE(byId, 0);
    EXPECT_TRUE(plat::TerminateThread(th, 9));
    EXPECT_EQ(plat::WaitForSingleObject(byId, 10000), plat::WAIT_OBJECT_0);
    ASSERT_TRUE(plat::GetExitCodeThread(byId, &code));
    EXPECT_EQ(code, 9u);
    EXPECT_TRUE(plat::TerminateThread(th, 1));  // ended already
    plat::CloseHandle(byId);
    plat::CloseHandle(th);
    plat::CloseHandle(ev);
}

TEST(PlatSync, ADescriptorIsSignalledWhileReadable) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    plat::HANDLE ev = plat::CreateEventA(nullptr, 1, 0, nullptr);
    plat::HANDLE both[2] = {ev, fds[0]};
    EXPECT_EQ(plat::WaitForMultipleObjects(2, both, 0, 50), plat::WAIT_TIMEOUT);
    std::thread writer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        (void)!write(fds[1], "x", 1);
    });
    EXPECT_EQ(plat::WaitForMultipleObjects(2, both, 0, 10000), plat::WAIT_OBJECT_0 + 1);
    writer.join();
    // The write end is closed and the only byte is read first, so that the end of the pipe is all
    // that is left to signal.
    close(fds[1]);
    char c;
    (void)!read(fds[0], &c, 1);
    EXPECT_EQ(plat::WaitForSingleObject(fds[0], 1000), plat::WAIT_OBJECT_0);  // the end counts
    close(fds[0]);
    plat::CloseHandle(ev);
}

// A descriptor closed while a wait holds it ends the wait instead of leaving it for ever.
TEST(PlatSync, ADescriptorClosedDuringAWaitEndsIt) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    plat::HANDLE ev = plat::CreateEventA(nullptr, 1, 0, nullptr);
    plat::HANDLE both[2] = {ev, fds[0]};
    std::thread closer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        close(fds[0]);
    });
    // The write end is still open and nothing was written, so neither data nor the end of the pipe
    // can have ended this wait.
    plat::DWORD got = plat::WaitForMultipleObjects(2, both, 0, 20000);
    closer.join();
    EXPECT_EQ(got, plat::WAIT_OBJECT_0 + 1);
    close(fds[1]);
    plat::CloseHandle(ev);
}

// A handle named twice in a wait for all is refused and takes nothing.
TEST(PlatSync, AHandleNamedTwiceInAWaitForAllIsRefused) {
    // The count is 1, so if the refused wait had taken it, the first single wait below would time
    // out.
    plat::HANDLE sem = plat::CreateSemaphoreA(nullptr, 1, 4, nullptr);
    plat::HANDLE twice[2] = {sem, sem};
    EXPECT_EQ(plat::WaitForMultipleObjects(2, twice, 1, 0), plat::WAIT_FAILED);
    EXPECT_EQ(plat::GetLastError(), plat::ERROR_INVALID_PARAMETER);
    EXPECT_EQ(plat::WaitForSingleObject(sem, 0), plat::WAIT_OBJECT_0);  // its one count is left
    EXPECT_EQ(plat::WaitForSingleObject(sem, 0), plat::WAIT_TIMEOUT);
    plat::CloseHandle(sem);
}

}  // namespace
