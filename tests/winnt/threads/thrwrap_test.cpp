/*
 * Checks the thread-start, wait, handle and priority wrappers of qrn against real threads, events
 * and sockets of the running Linux process. Started routines report through a pointer argument, an
 * exit code or the counter g_ran, and where such a thread is meant to run, the test waits for it
 * before reading the result. Rejected calls are checked by their return value and, in some cases,
 * by the error number left in qnerrno or GetLastError.
 */
#include "winnt/thrwrap.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/error.h"

namespace {

using namespace plat;

// Linux lists one directory per live thread under /proc/self/task; names starting with a dot are
// the directory's own entries.
int threadCount() {
    int n = 0;
    DIR *d = opendir("/proc/self/task");
    while (dirent *e = readdir(d))
        if (e->d_name[0] != '.') ++n;
    closedir(d);
    return n;
}

// n manual-reset events, none set.
struct Events {
    // Owned by this struct and closed in its destructor, so an Events must not be copied.
    std::vector<HANDLE> h;
    explicit Events(int n) {
        for (int i = 0; i < n; ++i) h.push_back(CreateEventA(nullptr, TRUE, FALSE, nullptr));
    }
    ~Events() {
        for (HANDLE e : h) CloseHandle(e);
    }
};

TEST(ManyHandleWait, ResultCarriesTheGroupOffset) {
    // A Win32 wait takes at most 64 handles. Counted in 64s, index 129 is 2 * 64 + 1 and index 70
    // is 64 + 6, so a result relative to its group would show up as 1 or 6. The row 64/63 is the
    // largest set that fits one such wait.
    struct Row {
        int count, set;
    } rows[] = {{65, 64}, {130, 129}, {130, 70}, {64, 63}, {200, 0}};
    for (const auto &r : rows) {
        Events ev(r.count);
        SetEvent(ev.h[static_cast<std::size_t>(r.set)]);
        EXPECT_EQ(qrn::WaitForMultipleObjects_(static_cast<DWORD>(r.count), ev.h.data(), 5000),
                  static_cast<DWORD>(r.set))
            << r.count << " " << r.set;
    }
}

TEST(ManyHandleWait, TimeOutLeavesNoWorkerBehind) {
    // ThreadSanitizer starts a thread of its own at the first thread creation, under the same
    // name as ours; one thread started and joined first brings it up, so that only a worker left
    // behind can change the count.
    std::thread([] {}).join();
    int before = threadCount();
    Events ev(130);
    EXPECT_EQ(qrn::WaitForMultipleObjects_(130, ev.h.data(), 100), WAIT_TIMEOUT);
    int after = threadCount();
    // At most 200 polls of 5 ms, about one second; after that the comparison is made with whatever
    // count is left.
    for (int i = 0; i < 200 && after > before; ++i) {  // a worker may still be leaving the kernel
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        after = threadCount();
    }
    EXPECT_EQ(after, before);
}

TEST(ManyHandleWait, SignalFromAnotherThreadAndBadHandle) {
    Events ev(100);
    // The delay lets the wait begin first. The expected index holds either way, because a
    // manual-reset event stays set.
    std::thread t([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        SetEvent(ev.h[99]);
    });
    EXPECT_EQ(qrn::WaitForMultipleObjects_(100, ev.h.data(), 5000), 99u);
    // Joined while ev still exists, since the lambda uses it by reference.
    t.join();
    std::vector<HANDLE> bad(70, 12345);
    EXPECT_EQ(qrn::WaitForMultipleObjects_(70, bad.data(), 100), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

// Proves two things at once: filling 64 KB shows that the small stack request was raised, and the
// stored value, 1 from the filled array plus the thread's own priority, shows that the attribute
// was applied. The 7 is for the exit code check.
DWORD deepStack(void *p) {
    volatile char big[65536];  // far more than the 4096 bytes asked for
    std::memset(const_cast<char *>(big), 1, sizeof big);
    *static_cast<int *>(p) = big[100] + GetThreadPriority(GetCurrentThread());
    return 7;
}

DWORD markRun(void *p) {
    static_cast<std::atomic<int> *>(p)->store(1);
    return 0;
}

TEST(ThreadStart, AttributesAndMissingArguments) {
    qrn::thrdStartInfo info{};
    qrn::qnerrno = qrn::QNE_NO_ERR;
    EXPECT_EQ(qrn::thrdStart_(nullptr, nullptr, nullptr, nullptr, &info), -1);
    EXPECT_EQ(qrn::qnerrno, 3);
    EXPECT_EQ(qrn::thrdStart_(deepStack, nullptr, nullptr, nullptr, nullptr), -1);
    int out = 0;
    qrn::thrdStartAttr attr{THREAD_PRIORITY_ABOVE_NORMAL, 4096};
    ASSERT_EQ(qrn::thrdStart_(deepStack, &out, nullptr, &attr, &info), 0);
    DWORD code = 0;
    // A successful wait returns the handle itself. It also makes the later read of out sound, as
    // the routine has finished by then.
    EXPECT_EQ(qrn::thrdWaitExit_(info.handle, &code), info.handle);
    EXPECT_EQ(code, 7u);
    EXPECT_EQ(out, 1 + THREAD_PRIORITY_ABOVE_NORMAL);
    CloseHandle(info.handle);
    EXPECT_EQ(qrn::thrdWaitExit_(0, &code), 0);
    EXPECT_EQ(qrn::qnerrno, 3);
    // A priority that cannot be set: the start fails and the routine never runs.
    qrn::thrdStartAttr badPriority{99, 0};
    std::atomic<int> untouched{0};
    EXPECT_EQ(qrn::thrdStart_(markRun, &untouched, nullptr, &badPriority, &info), -1);
    EXPECT_EQ(qrn::qnerrno, 85);
    // Gives a thread started by mistake time to leave its mark before the check.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(untouched.load(), 0);
}

std::atomic<int> g_ran{0};
// Returns 5 so that the exit code 0 expected from the wrapper cannot be the routine's own result.
unsigned countRun(void *) {
    ++g_ran;
    return 5;
}
void throwing(void *) {
    throw std::runtime_error("escaped");
}

TEST(ThreadStart, WrappersRunAndEndWithZero) {
    unsigned tid = 0;
    HANDLE h = qrn::beginThreadEx_(nullptr, 0, countRun, nullptr, 0, &tid);
    ASSERT_NE(h, 0);
    ASSERT_NE(h, -1);
    EXPECT_NE(tid, 0u);
    // Starts at 99, so a 0 afterwards must have been written by the wait.
    DWORD code = 99;
    qrn::thrdWaitExit_(h, &code);
    EXPECT_EQ(code, 0u);
    EXPECT_EQ(g_ran.load(), 1);
    CloseHandle(h);
}

// A wrapped thread that ends itself ends with its own code, and the process goes on.
TEST(ThreadStart, AWrappedThreadThatCallsExitThreadEndsWithItsCode) {
    for (int ex = 0; ex < 2; ++ex) {
        // The lambda needs its explicit unsigned return type: its body returns nothing, so the
        // deduced type would be void and would not fit the routine pointer.
        HANDLE h =
            ex ? qrn::beginThreadEx_(
                     nullptr, 0, [](void *) -> unsigned { ExitThread(42); }, nullptr, 0, nullptr)
               : qrn::beginThread_([](void *) { ExitThread(42); }, 0, nullptr);
        ASSERT_NE(h, 0);
        ASSERT_NE(h, -1);
        DWORD code = 0;
        qrn::thrdWaitExit_(h, &code);
        EXPECT_EQ(code, 42u) << ex;
        CloseHandle(h);
    }
}

TEST(ThreadStartDeathTest, AnEscapingExceptionEndsTheProcessWith127) {
    // In this style the child runs the test binary afresh instead of only forking, which matters
    // in a process that has already started threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            qrn::beginThread_(throwing, 0, nullptr);
            Sleep(10000);
        },
        ::testing::ExitedWithCode(127), "");
}

TEST(HandleHelpers, DuplicatesReplaceTheOldValue) {
    HANDLE ev = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE old = ev;
    ASSERT_EQ(qrn::dupHandleNoInherit_(&ev), 0);
    EXPECT_NE(ev, old);
    EXPECT_FALSE(SetEvent(old));  // closed
    EXPECT_TRUE(SetEvent(ev));
    ASSERT_EQ(qrn::dupHandleInherit_(&ev), 0);
    DWORD flags = 0;
    ASSERT_TRUE(GetHandleInformation(ev, &flags));
    EXPECT_EQ(flags, HANDLE_FLAG_INHERIT);
    CloseHandle(ev);

    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int oldSock = s;
    ASSERT_EQ(qrn::dupSocketInherit_(&s), 0);
    EXPECT_EQ(fcntl(s, F_GETFD) & FD_CLOEXEC, 0);
    HANDLE hs = s;
    ASSERT_EQ(qrn::setHandleNoInherit_(&hs), 0);
    EXPECT_NE(fcntl(s, F_GETFD) & FD_CLOEXEC, 0);
    // The duplicate may have received the old number again; only when the two differ must the old
    // one be closed.
    if (oldSock != s) {
        EXPECT_EQ(fcntl(oldSock, F_GETFD), -1);
    }
    close(s);
    HANDLE none = 0x7000000;
    qrn::qnerrno = qrn::QNE_NO_ERR;
    EXPECT_EQ(qrn::dupHandleNoInherit_(&none), -1);
    EXPECT_EQ(qrn::qnerrno, 86);
}

TEST(PriorityHelpers, ClassesAndThreads) {
    DWORD cls = 0;
    EXPECT_EQ(qrn::getProcPriorityClass_(getpid(), &cls), 0);
    // Read before the class is raised below, so this is the class the process started with.
    EXPECT_EQ(cls, NORMAL_PRIORITY_CLASS);
    DWORD high = HIGH_PRIORITY_CLASS;
    EXPECT_EQ(qrn::setPriorityClassByHandle_(GetCurrentProcess(), &high), 0);
    EXPECT_EQ(qrn::getPriorityClassByHandle_(GetCurrentProcess(), &cls), 0);
    EXPECT_EQ(cls, HIGH_PRIORITY_CLASS);
    DWORD bad = 3;
    // These helpers return the error number itself, unlike the handle helpers above, which return
    // -1 and set qnerrno.
    EXPECT_EQ(qrn::setProcPriorityClass_(getpid(), &bad), 86);
    EXPECT_EQ(qrn::getProcPriorityClass_(0x7ffffff0, &cls), 86);  // no such process
    int prio = THREAD_PRIORITY_LOWEST;
    EXPECT_EQ(qrn::setThreadPriority_(GetCurrentThread(), &prio), 0);
    int got = 0;
    EXPECT_EQ(qrn::getThreadPriority_(GetCurrentThread(), &got), 0);
    EXPECT_EQ(got, THREAD_PRIORITY_LOWEST);
    EXPECT_EQ(qrn::getThreadPriority_(0x7000000, &got), 86);
}

}  // namespace
