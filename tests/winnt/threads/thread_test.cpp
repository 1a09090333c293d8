/*
 * Exercises the thread layer with real threads: conditions, mutexes, run-once control, per-thread
 * values, thread exit codes and events, and then the path and file helpers. The condition tests
 * share a fixture whose waiter threads block on one condition, while the test polls until they
 * have arrived, signals, and counts those that woke. Polling loops are bounded, so a missing
 * wake-up shows as a failed check. The run counters at file level are not reset, so their tests
 * expect to run once in a process.
 */
#include "winnt/thread.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/wait.h"

namespace {

using namespace plat;

// A condition with its mutex, and a helper that starts a waiter thread counting its wake-ups.
struct CondFixture : ::testing::Test {
    qrn::thrdCond cond{};
    qrn::thrdMutex mutex{};
    std::atomic<int> woken{0};
    std::atomic<int> inside{0};
    void SetUp() override {
        ASSERT_EQ(qrn::thrdCondInit_(&cond), 0);
        qrn::thrdMutexInit_(&mutex);
    }
    void TearDown() override {
        qrn::thrdCondDestroy_(&cond);
        qrn::thrdMutexDestroy_(&mutex);
    }
    // The thread works on the fixture's own members, so a test has to join it before TearDown
    // destroys the condition and the mutex.
    std::thread waiter(long seconds) {
        return std::thread([this, seconds] {
            qrn::thrdMutexLock_(&mutex);
            ++inside;
            int r = qrn::thrdCondTimedWait_(&cond, &mutex, seconds);
            // Only a return of 0 is a wake-up. A time-out returns 10060 and is not counted, which
            // lets the tests tell the two apart.
            if (r == 0) ++woken;
            qrn::thrdMutexUnlock_(&mutex);
        });
    }
    // Waits (bounded) until n waiters are inside the condition's wait.
    void awaitWaiters(int n) {
        for (int i = 0; i < 2000; ++i) {
            // The number of waiters is read under the condition's own lock, not under the mutex
            // the waiters pass in.
            EnterCriticalSection(&cond.lock);
            int w = cond.waiters;
            LeaveCriticalSection(&cond.lock);
            if (w >= n) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // FAIL leaves only this helper; the calling test is marked as failed but goes on.
        FAIL() << "waiters did not arrive";
    }
    // Gives up silently after about 2 s, so the caller has to check the count itself.
    void awaitWoken(int n) {
        for (int i = 0; i < 2000 && woken.load() < n; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
};

// A signal with nobody waiting is dropped, so the wait that follows runs its full second and
// returns 10060, the Winsock time-out code.
TEST_F(CondFixture, SignalBeforeTheWaitIsNotKept) {
    EXPECT_EQ(qrn::thrdCondSignal_(&cond), 0);
    qrn::thrdMutexLock_(&mutex);
    EXPECT_EQ(qrn::thrdCondTimedWait_(&cond, &mutex, 1), 10060);
    qrn::thrdMutexUnlock_(&mutex);
}

TEST_F(CondFixture, OneSignalWakesExactlyOneOfTwo) {
    // Each waiter gives up after 3 s, so the one that is not signalled still ends and can be
    // joined.
    auto a = waiter(3), b = waiter(3);
    awaitWaiters(2);
    qrn::thrdMutexLock_(&mutex);
    qrn::thrdCondSignal_(&cond);
    qrn::thrdMutexUnlock_(&mutex);
    awaitWoken(1);
    // Leaves time for a wrong second wake-up to show before the count is checked.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(woken.load(), 1);
    a.join();
    b.join();
    EXPECT_EQ(woken.load(), 1);  // the other ran into its time-out
}

TEST_F(CondFixture, BroadcastWakesAllThree) {
    std::vector<std::thread> ts;
    for (int i = 0; i < 3; ++i) ts.push_back(waiter(10));
    // All three must be waiting before the broadcast, since a later arrival would miss it and sit
    // out its 10 s.
    awaitWaiters(3);
    qrn::thrdMutexLock_(&mutex);
    qrn::thrdCondBroadcast_(&cond);
    qrn::thrdMutexUnlock_(&mutex);
    for (auto &t : ts) t.join();
    EXPECT_EQ(woken.load(), 3);
    // Both counters must be back at zero, as a leftover would carry over into the next use of the
    // condition.
    EXPECT_EQ(cond.waiters, 0);
    EXPECT_EQ(cond.releases, 0);
}

TEST_F(CondFixture, TimedWaitReturnsTimedOutWithTheMutexHeld) {
    std::atomic<int> result{-1};
    std::atomic<bool> returned{false};
    std::thread t([&] {
        qrn::thrdMutexLock_(&mutex);
        result = qrn::thrdCondTimedWait_(&cond, &mutex, 2);
        // Set while the mutex is still held and after the result is stored. The main thread then
        // has the 300 ms of sleep to find the mutex taken, and it reads a finished result.
        returned = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        qrn::thrdMutexUnlock_(&mutex);
    });
    // Bounded: a wait that never times out must fail the test, not hang it.
    ASSERT_TRUE(qrntest::waitUntil([&] { return returned.load(); }, std::chrono::seconds(20)))
        << "thrdCondTimedWait_ did not return";
    EXPECT_EQ(result.load(), 10060);
    // The waiter holds the mutex again: another thread cannot take it until it lets go.
    bool acquired = pthread_mutex_trylock(&mutex.mutex) == 0;
    EXPECT_FALSE(acquired);
    // Gives the mutex back if it was taken against expectation, so the waiter and TearDown do not
    // meet a lock nobody releases.
    if (acquired) pthread_mutex_unlock(&mutex.mutex);
    t.join();
}

// Two locks and one unlock leave the mutex held once. The attempt to take it comes from a second
// thread, because the owner would succeed on a reentrant mutex either way.
TEST(ThrdMutex, IsReentrant) {
    qrn::thrdMutex m;
    qrn::thrdMutexInitDefault_(&m);
    qrn::thrdMutexLock_(&m);
    qrn::thrdMutexLock_(&m);
    qrn::thrdMutexUnlock_(&m);
    std::atomic<bool> got{false};
    std::thread t([&] {
        got = pthread_mutex_trylock(&m.mutex) == 0;
        if (got) pthread_mutex_unlock(&m.mutex);
    });
    t.join();
    EXPECT_FALSE(got.load());
    qrn::thrdMutexUnlock_(&m);
    int initialised = 0;
    qrn::thrdMutex lazy;
    // A flag of 0 means not yet initialised: the call sets up the mutex, changes the flag to 1 and
    // returns 1.
    EXPECT_EQ(qrn::thrdMutexLazyInit_(&initialised, &lazy), 1);
    EXPECT_EQ(initialised, 1);
    qrn::thrdMutexDestroy_(&m);
    qrn::thrdMutexDestroy_(&lazy);
}

std::atomic<int> g_onceRuns{0};
std::atomic<bool> g_onceFinished{false};
// The 200 ms make it likely that the second caller arrives while the first is still running the
// routine. The finished flag is set last, so a caller let through early would read false.
void slowOnce() {
    ++g_onceRuns;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    g_onceFinished = true;
}

TEST(ThrdOnce, RunsOnceAndLaterCallersWaitForTheEnd) {
    qrn::thrdOnce once = THRD_ONCE_INIT;
    std::atomic<bool> sawFinished[2] = {false, false};
    std::thread a([&] {
        qrn::thrdOnce_(&once, slowOnce);
        // Read straight after thrdOnce_ returns, so it records whether this caller was held until
        // the routine had ended.
        sawFinished[0] = g_onceFinished.load();
    });
    std::thread b([&] {
        qrn::thrdOnce_(&once, slowOnce);
        sawFinished[1] = g_onceFinished.load();
    });
    a.join();
    b.join();
    EXPECT_EQ(g_onceRuns.load(), 1);
    EXPECT_TRUE(sawFinished[0].load());
    EXPECT_TRUE(sawFinished[1].load());
    qrn::thrdOnce_(nullptr, slowOnce);  // a null control does nothing
}

TEST(ThrdKey, ValuesArePerThread) {
    qrn::thrdKey key;
    ASSERT_EQ(qrn::thrdKeyCreate_(&key, nullptr), 0);
    int a = 1, b = 2;
    EXPECT_EQ(qrn::thrdSetSpecific_(&key, &a), 0);
    // Starts as a non-null pointer, so the null found later must come from the other thread's
    // read.
    void *other = &a;
    std::thread([&] {
        other = qrn::thrdGetSpecific_(&key);
        // Stores a different pointer under the same key; the main thread must still get &a
        // afterwards.
        qrn::thrdSetSpecific_(&key, &b);
    }).join();
    EXPECT_EQ(other, nullptr);
    EXPECT_EQ(qrn::thrdGetSpecific_(&key), &a);
    EXPECT_EQ(qrn::thrdGetSpecific_(nullptr), nullptr);
    EXPECT_EQ(qrn::thrdKeyDelete_(&key), 0);
}

std::atomic<int> g_keyFreed{0};
// Receives the value the ending thread had stored and frees it, so each value must come from new
// and be handed over once.
void countFree(void *value) {
    EXPECT_EQ(*static_cast<int *>(value), 7);
    ++g_keyFreed;
    delete static_cast<int *>(value);
}

// Leaves through thrdExit_ instead of returning, to show that the key's destructor runs on that
// way out too.
DWORD setAndExit(void *key) {
    qrn::thrdSetSpecific_(static_cast<qrn::thrdKey *>(key), new int(7));
    qrn::thrdExit_(0);
}

TEST(ThrdKey, TheDestructorRunsAsEachThreadEnds) {
    qrn::thrdKey key;
    ASSERT_EQ(qrn::thrdKeyCreate_(&key, countFree), 0);
    std::thread([&] { qrn::thrdSetSpecific_(&key, new int(7)); }).join();
    EXPECT_EQ(g_keyFreed.load(), 1);
    std::thread([&] { qrn::thrdSetSpecific_(&key, nullptr); }).join();  // nothing to free
    EXPECT_EQ(g_keyFreed.load(), 1);
    qrn::thrdThread t = 0;
    ASSERT_EQ(qrn::thrdCreate_(&t, setAndExit, &key), 0);
    DWORD code = 1;
    ASSERT_EQ(qrn::thrdJoin_(t, &code), 0);
    // The handle is signalled as the routine leaves; the thread's keys are cleaned up just after.
    for (int i = 0; i < 5000 && g_keyFreed.load() < 2; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // One run for the std::thread and one for the thread made by thrdCreate_; the thread that
    // stored null added none.
    EXPECT_EQ(g_keyFreed.load(), 2);
    EXPECT_EQ(qrn::thrdKeyDelete_(&key), 0);
}

DWORD exitWith42(void *) {
    qrn::thrdExit_(42);
}
// The pointer itself carries the number, so a small value such as 7 survives the narrowing to
// DWORD.
DWORD returnArg(void *p) {
    return static_cast<DWORD>(reinterpret_cast<std::uintptr_t>(p));
}

// The exit code reaches the joiner by either route: 42 passed to thrdExit_, 7 returned from the
// routine.
TEST(ThrdThread, JoinGivesTheExitCode) {
    qrn::thrdThread t = 0;
    ASSERT_EQ(qrn::thrdCreate_(&t, exitWith42, nullptr), 0);
    DWORD code = 0;
    EXPECT_EQ(qrn::thrdJoin_(t, &code), 0);
    EXPECT_EQ(code, 42u);
    ASSERT_EQ(qrn::thrdCreate_(&t, returnArg, reinterpret_cast<void *>(7)), 0);
    EXPECT_EQ(qrn::thrdJoin_(t, &code), 0);
    EXPECT_EQ(code, 7u);
}

TEST(ThrdEvent, AutoResetEventWakesOneWait) {
    qrn::thrdEvent ev = 0;
    ASSERT_EQ(qrn::thrdEventCreate_(&ev), 0);
    // Set before anyone waits, and still seen by the wait that follows: unlike a condition, an
    // event keeps its signal until a wait takes it.
    qrn::thrdEventSet_(&ev);
    EXPECT_EQ(qrn::thrdEventWait_(&ev), 0);
    EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_TIMEOUT);  // reset by the wait
    EXPECT_EQ(qrn::thrdEventClose_(&ev), 0);
    // Closing also zeroes the caller's variable, so a closed handle is not left in it.
    EXPECT_EQ(ev, 0);
}

TEST(ThrdFile, PathCopyRefusesTooLongPaths) {
    EXPECT_STREQ(qrn::ntPath("/a/b"), "/a/b");
    // 4608 characters are refused and 4607 accepted, which matches a limit of 4608 bytes including
    // the terminating zero.
    std::string longPath(4608, 'x');
    EXPECT_EQ(qrn::ntPath(longPath.c_str()), nullptr);
    longPath.resize(4607);
    EXPECT_NE(qrn::ntPath(longPath.c_str()), nullptr);
}

}  // namespace

namespace {

TEST(ThrdFile, NullDeviceAndDrivesWithoutRoot) {
    std::FILE *f = qrn::ntFopen("/dev/null", "w");
    ASSERT_NE(f, nullptr);
    EXPECT_GE(std::fputs("gone", f), 0);
    std::fclose(f);
    int fd = qrn::ntOpen("/dev/null", O_RDONLY, 0);
    EXPECT_GE(fd, 0);
    char c;
    // Reading the null device gives 0 bytes, the end of the file, rather than an error.
    EXPECT_EQ(read(fd, &c, 1), 0);
    close(fd);
    EXPECT_EQ(qrn::ntChdir("q:\\cdrom"), -1);  // no drive behind the letter
}

}  // namespace
