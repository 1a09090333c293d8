// The select emulation: wake-ups by emulated signals across threads, the handler table, the
// loopback pairs and their clean-up, and the console watcher over scripted console input.
#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <thread>

#include "base/error.h"
#include "plat/console.h"
#include "plat/pipe.h"
#include "plat/proc.h"
#include "plat/sock.h"
#include "plat/test.h"
#include "plat/test_fixture.h"
#include "plat/thread.h"
#include "winnt/select.h"

namespace {

using namespace qrn;
using plat::DWORD;
using plat::HANDLE;
using testing::HasSubstr;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// Counts the entries of /proc/self/fd whose names do not start with a dot. The directory being
// read holds a descriptor of its own, which is counted too, so only the difference between two
// calls means anything: a new socket pair shows as plus 2.
int openDescriptors() {
    int n = 0;
    DIR *d = opendir("/proc/self/fd");
    while (dirent *e = readdir(d))
        if (e->d_name[0] != '.') ++n;
    closedir(d);
    return n;
}

class Select : public plat::test::StateRootTest {
protected:
    void SetUp() override {
        StateRootTest::SetUp();
        plat::WSADATA w;
        // A fatal failure in SetUp makes googletest skip the test body, so no test goes on to use
        // sockets without a started Winsock.
        ASSERT_EQ(plat::WSAStartup(0x202, &w), 0);
    }
};

// The tests compare this count with fixed numbers (1, 2, 0) and do not reset it, so each of them
// relies on starting with a zero count and an empty handler table.
std::atomic<int> g_runs{0};
std::atomic<DWORD> g_handlerThread{0};
// Returns 0 because any other result from a handler makes the select fail, as
// AHandlerThatFailsEndsTheSelect shows. The thread id is stored before the count goes up, so
// whoever sees the new count also sees the id that belongs to it.
int countingHandler(int) {
    g_handlerThread = plat::GetCurrentThreadId();
    ++g_runs;
    return 0;
}

TEST_F(Select, WithoutAHandlerItIsThePlainSelect) {
    int sv[2];
    ASSERT_EQ(qrn::socketpair(AF_INET, 1, 0, sv), 0);
    plat::fd_set r;
    r.fd_count = 0;
    plat::FdSet(sv[1], &r);
    timeval tv{0, 50000};
    EXPECT_EQ(NTSelect(0, &r, nullptr, nullptr, &tv), 0);
    ASSERT_EQ(plat::send(sv[0], "x", 1, 0), 1);
    // Select leaves only the ready sockets in a set, so after the time-out the socket has to be
    // put in again.
    plat::FdSet(sv[1], &r);
    EXPECT_EQ(NTSelect(0, &r, nullptr, nullptr, &tv), 1);
    ASSERT_EQ(r.fd_count, 1u);  // nothing of the emulation in the set
    EXPECT_EQ(r.fd_array[0], sv[1]);
    // Nothing to wait for is the Winsock error.
    EXPECT_EQ(NTSelect(0, nullptr, nullptr, nullptr, &tv), -1);
    EXPECT_EQ(qnerrno, QE_SELECT_FAIL);
    EXPECT_EQ(errno, plat::WSAEINVAL);
    plat::closesocket(sv[0]);
    plat::closesocket(sv[1]);
}

// The selecting thread makes its pair before it reports ready, so a signal sent before NTSelect
// has begun is not lost: it waits in the pair and ends the select as soon as that starts.
TEST_F(Select, AnotherThreadsSignalWakesALongSelectAtOnce) {
    ASSERT_EQ(ntSelectSetHandler(12, countingHandler), 1);
    std::promise<void> ready;
    auto woken = std::async(std::launch::async, [&] {
        int *pair = getThreadWakePair(0);
        DWORD me = plat::GetCurrentThreadId();
        ready.set_value();
        timeval tv{10, 0};
        auto start = std::chrono::steady_clock::now();
        int rc = NTSelect(0, nullptr, nullptr, nullptr, &tv);
        auto took = std::chrono::steady_clock::now() - start;
        // errno belongs to the thread that made the call, so the error values are collected here
        // and handed back rather than read by the test's own thread.
        return std::make_tuple(pair != nullptr, rc, qnerrno, errno, me, took);
    });
    ready.get_future().wait();
    EXPECT_EQ(ntSelectSendSig(12), 1);
    // The limit of 20 s is longer than the select's own 10 s, so a missed wake-up still ends and
    // shows up below as a wrong qnerrno and a long duration.
    ASSERT_EQ(woken.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    auto [hadPair, rc, qe, err, tid, took] = woken.get();
    EXPECT_TRUE(hadPair);
    // An interrupted select with no ready socket returns 0, just like a time-out; only qnerrno
    // tells the two apart.
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(qe, QE_SELECT_INTR);
    EXPECT_EQ(err, plat::WSAEINTR);
    EXPECT_EQ(g_runs, 1);
    EXPECT_EQ(g_handlerThread, tid);  // run in the selecting thread
    EXPECT_LT(took, std::chrono::seconds(5));
}

// A thread that never drains its pair does not make the sender wait: once the pair is full the
// send fails with 1002 and the sender goes on.
TEST_F(Select, AFullPairFailsTheSendInsteadOfBlockingIt) {
    ASSERT_EQ(ntSelectSetHandler(12, countingHandler), 1);
    // The first promise passes the idle thread's pair to the test, the second keeps that thread
    // alive. Its pair has to stay registered while the sender fills it.
    std::promise<int *> registered;
    std::promise<void> release;
    std::thread idle([&] {
        registered.set_value(getThreadWakePair(0));
        release.get_future().wait();
    });
    int *pair = registered.get_future().get();
    ASSERT_NE(pair, nullptr);
    // Small buffers at both ends let the pair fill early, well within the 2000000 sends tried
    // below. The signal goes in at pair[0] and comes out at pair[1].
    int small = 4096;
    plat::setsockopt(pair[0], SOL_SOCKET, SO_SNDBUF, reinterpret_cast<char *>(&small),
                     sizeof small);
    plat::setsockopt(pair[1], SOL_SOCKET, SO_RCVBUF, reinterpret_cast<char *>(&small),
                     sizeof small);
    // The sends run in a thread of their own so that a blocking one can be noticed from outside.
    // The thread returns the qnerrno of the first failed send, or 0 if none failed.
    auto sender = std::async(std::launch::async, [] {
        for (int i = 0; i < 2000000; ++i)
            if (ntSelectSendSig(12) == 0) return qnerrno;
        return 0;
    });
    // This has to be recorded before the loop below starts draining, because after that the sender
    // finishes in either case.
    bool blocked = sender.wait_for(std::chrono::seconds(30)) != std::future_status::ready;
    char sink[4096];
    while (sender.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready)
        plat::recv(pair[1], sink, sizeof sink, 0);  // frees a blocked sender, so the test ends
    release.set_value();
    idle.join();
    EXPECT_FALSE(blocked);
    int got = sender.get();
    // Once the pair has been drained to free the sender, its result says nothing about a full
    // pair, so it is compared only when the sender ended by itself.
    if (!blocked) {
        EXPECT_EQ(got, QE_SELECT_SEND);
    }
}

TEST_F(Select, TwoSignalsRunTheHandlerTwiceAndOtherSetsKeepTheirSockets) {
    ASSERT_EQ(ntSelectSetHandler(12, countingHandler), 1);
    // Making the pair first sends both signals to this thread, where they queue until the select
    // reads them.
    ASSERT_NE(getThreadWakePair(0), nullptr);
    EXPECT_EQ(ntSelectSendSig(12), 1);
    EXPECT_EQ(ntSelectSendSig(12), 1);
    int sv[2];
    ASSERT_EQ(qrn::socketpair(AF_INET, 1, 0, sv), 0);
    plat::fd_set w;
    w.fd_count = 0;
    plat::FdSet(sv[0], &w);  // writable at once
    // The result 1 counts the caller's socket alone. The interruption is reported beside it in
    // qnerrno, so a caller can see ready sockets and an interruption from one call.
    timeval tv{10, 0};
    // Only a write set: the wake-up socket is still read, in a set of its own.
    EXPECT_EQ(NTSelect(0, nullptr, &w, nullptr, &tv), 1);
    EXPECT_EQ(qnerrno, QE_SELECT_INTR);
    EXPECT_EQ(g_runs, 2);
    ASSERT_EQ(w.fd_count, 1u);
    EXPECT_EQ(w.fd_array[0], sv[0]);
    // Drained: the next select reports the socket alone, with no interruption.
    qnerrno = qrn::QNE_NO_ERR;
    plat::FdSet(sv[0], &w);
    EXPECT_EQ(NTSelect(0, nullptr, &w, nullptr, &tv), 1);
    EXPECT_EQ(qnerrno, 0);
    // No set at all: a time-out, not an interruption and not a failure.
    timeval shortWait{0, 100000};
    // With no handler set, the same call with three null sets fails with WSAEINVAL, as the first
    // test shows. Here a handler is registered and the thread has a pair, so there is a socket to
    // wait on and the time-out can run.
    EXPECT_EQ(NTSelect(0, nullptr, nullptr, nullptr, &shortWait), 0);
    EXPECT_EQ(qnerrno, 0);
    plat::closesocket(sv[0]);
    plat::closesocket(sv[1]);
}

TEST_F(Select, AHandlerThatFailsEndsTheSelect) {
    // A nonzero handler result turns the interruption into a failure: -1 with QE_SELECT_HANDLER,
    // where a handler returning 0 would have given 0 with QE_SELECT_INTR.
    ASSERT_EQ(ntSelectSetHandler(3, [](int) { return 1; }), 1);
    ASSERT_NE(getThreadWakePair(0), nullptr);
    EXPECT_EQ(ntSelectSendSig(3), 1);
    timeval tv{10, 0};
    EXPECT_EQ(NTSelect(0, nullptr, nullptr, nullptr, &tv), -1);
    EXPECT_EQ(qnerrno, QE_SELECT_HANDLER);
}

// Counted apart from g_runs, so that a run of the refused eleventh handler could not be taken for
// one of the ten accepted ones.
std::atomic<int> g_tenRuns{0};

// The table takes ten entries, and repeats of one signal number are not merged: ten registrations
// for signal 5 use it up, and a single signal 5 then runs ten handlers.
TEST_F(Select, TheEleventhRegistrationIsRefused) {
    for (int i = 0; i < 10; ++i)
        ASSERT_EQ(ntSelectSetHandler(5, [](int) { return ++g_tenRuns, 0; }), 1) << i;
    EXPECT_EQ(ntSelectSetHandler(5, countingHandler), 0);
    EXPECT_EQ(qnerrno, QE_SELECT_FULL);
    // No thread has a pair: the signal goes to the global pair.
    EXPECT_EQ(ntSelectSendSig(5), 1);
    int status = 0;
    // Draining the global pair runs the handlers in the calling thread's stead of a select. The
    // status is WSAEWOULDBLOCK, the error a non-blocking socket gives when nothing is left to
    // read.
    EXPECT_EQ(ntSelectDrainGlobal(&status), 1);
    EXPECT_EQ(status, plat::WSAEWOULDBLOCK);
    EXPECT_EQ(g_tenRuns, 10);
    // The refused handler left no entry behind, so the signal did not reach it.
    EXPECT_EQ(g_runs, 0);
}

TEST_F(Select, SocketPairs) {
    int before = openDescriptors();
    // The value -7 is no valid socket, so finding it afterwards shows that the refused call wrote
    // nothing to the array.
    int sv[2] = {-7, -7};
    EXPECT_EQ(qrn::socketpair(AF_INET, 2, 0, sv), -1);
    EXPECT_EQ(openDescriptors(), before);
    EXPECT_EQ(sv[0], -7);
    ASSERT_EQ(qrn::socketpair(AF_INET, 1, 0, sv), 0);
    EXPECT_EQ(openDescriptors(), before + 2);  // the listener is gone
    // {accepted, connecting}: each end's peer is the other.
    sockaddr_storage a{}, b{};
    int la = sizeof a, lb = sizeof b;
    // The accepted socket's peer address must equal the connecting socket's own address. Both
    // structures start zeroed and the lengths are compared first, so memcmp over la bytes covers
    // the same range in each.
    ASSERT_EQ(plat::getpeername(sv[0], reinterpret_cast<sockaddr *>(&a), &la), 0);
    ASSERT_EQ(plat::getsockname(sv[1], reinterpret_cast<sockaddr *>(&b), &lb), 0);
    EXPECT_EQ(la, lb);
    EXPECT_EQ(std::memcmp(&a, &b, size_t(la)), 0);
    // Zeroed and larger than the two bytes received, so the text is terminated for the string
    // comparison.
    char buf[4] = {};
    ASSERT_EQ(plat::send(sv[0], "ab", 2, 0), 2);
    EXPECT_EQ(plat::recv(sv[1], buf, sizeof buf, 0), 2);
    EXPECT_STREQ(buf, "ab");
    plat::closesocket(sv[0]);
    plat::closesocket(sv[1]);
}

TEST_F(Select, TheCleanUpAMinuteLaterClosesThePairOfAnEndedThread) {
    ASSERT_EQ(ntSelectSetHandler(12, countingHandler), 1);
    ASSERT_NE(getThreadWakePair(0), nullptr);
    // The baseline is taken after this thread has its own pair, so that later differences come
    // from the other threads' pairs only.
    int mine = openDescriptors();
    // Even a select with a zero time-out gives its thread a pair. The thread's end does not close
    // it, hence the 2 extra descriptors.
    std::thread([] {
        timeval tv{0, 0};
        NTSelect(0, nullptr, nullptr, nullptr, &tv);
    }).join();
    EXPECT_EQ(openDescriptors(), mine + 2);
    ASSERT_NE(getThreadWakePair(0), nullptr);  // not a minute yet: kept
    EXPECT_EQ(openDescriptors(), mine + 2);
    // An offset of 61 s is just past the minute, so the next request for a pair, even one that
    // already exists, closes what the ended thread left.
    plat::test::setClockOffset(61);
    ASSERT_NE(getThreadWakePair(0), nullptr);
    EXPECT_EQ(openDescriptors(), mine);
    // A living thread keeps its pair.
    std::promise<void> go, done;
    std::thread living([&] {
        getThreadWakePair(0);
        done.set_value();
        go.get_future().wait();
    });
    done.get_future().wait();
    // From 61 to 200 is again more than a minute, so the clean-up is due while the other thread is
    // still waiting on its promise.
    plat::test::setClockOffset(200);
    ASSERT_NE(getThreadWakePair(0), nullptr);
    EXPECT_EQ(openDescriptors(), mine + 2);
    go.set_value();
    living.join();
    // A send cleans up first.
    EXPECT_EQ(ntSelectSendSig(12), 1);
    EXPECT_EQ(openDescriptors(), mine);
}

// ---- the console watcher ---------------------------------------------------------------------

TEST_F(Select, AScriptedConsoleCountsOnlyAKeyPress) {
    ASSERT_EQ(ntSelectSetHandler(12, countingHandler), 1);
    HANDLE con = plat::test::createConsoleInput();
    // A key release, a mouse event and a focus event: input is queued, but none of it is a key
    // press, so the select must run into its time-out.
    plat::INPUT_RECORD recs[3] = {plat::test::keyRecord(false, 'a'), {}, {}};
    recs[1].EventType = plat::MOUSE_EVENT;
    recs[2].EventType = plat::FOCUS_EVENT;
    ASSERT_TRUE(plat::test::pushConsoleInput(con, recs, 3));
    hdlSet rh{1, {con}};
    timeval tv{0, 200000};
    EXPECT_EQ(NTSelectConsole(0, &rh, nullptr, nullptr, nullptr, nullptr, nullptr, &tv), 0);
    EXPECT_EQ(rh.fd_count, 0u);
    DWORD n = 99;
    ASSERT_TRUE(plat::GetNumberOfConsoleInputEvents(con, &n));
    EXPECT_EQ(n, 0u);  // read away
    // A key press, and a ready socket: n + 1, without waiting the 10 s.
    plat::INPUT_RECORD key = plat::test::keyRecord(true, 'q');
    ASSERT_TRUE(plat::test::pushConsoleInput(con, &key, 1));
    int sv[2];
    ASSERT_EQ(qrn::socketpair(AF_INET, 1, 0, sv), 0);
    ASSERT_EQ(plat::send(sv[0], "x", 1, 0), 1);
    plat::fd_set r;
    r.fd_count = 0;
    plat::FdSet(sv[1], &r);
    // The time-out left the handle set empty, so the console is put in again before the next call.
    rh = hdlSet{1, {con}};
    timeval longWait{10, 0};
    auto start = std::chrono::steady_clock::now();
    // The result adds up both kinds: one console handle and one socket make 2.
    EXPECT_EQ(NTSelectConsole(0, &rh, nullptr, nullptr, &r, nullptr, nullptr, &longWait), 2);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(rh.fd_count, 1u);
    ASSERT_TRUE(plat::GetNumberOfConsoleInputEvents(con, &n));
    EXPECT_EQ(n, 1u);  // the key stays for its reader
    // Only the console: the key wakes a long select at once.
    rh = hdlSet{1, {con}};
    start = std::chrono::steady_clock::now();
    // The key pushed earlier is still in the queue and is what ends this call; nothing new has
    // been pushed.
    EXPECT_EQ(NTSelectConsole(0, &rh, nullptr, nullptr, nullptr, nullptr, nullptr, &longWait), 1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    // The watcher looks at this console from its own thread, so it is stopped before the handle is
    // closed.
    stopConsoleWatcher();
    plat::closesocket(sv[0]);
    plat::closesocket(sv[1]);
    plat::CloseHandle(con);
}

TEST_F(Select, APipeAsStandardInputIsReadyWhenReadable) {
    ASSERT_EQ(ntSelectSetHandler(12, countingHandler), 1);
    HANDLE rd = 0, wr = 0;
    ASSERT_TRUE(plat::CreatePipe(&rd, &wr, nullptr, 0));
    hdlSet rh{1, {rd}};
    timeval tv{0, 100000};
    EXPECT_EQ(NTSelectConsole(0, &rh, nullptr, nullptr, nullptr, nullptr, nullptr, &tv), 0);
    EXPECT_EQ(rh.fd_count, 0u);
    DWORD n = 0;
    ASSERT_TRUE(plat::WriteFile(wr, "line\n", 5, &n, nullptr));
    // The first call emptied the set when it timed out, so the pipe handle is entered afresh.
    rh = hdlSet{1, {rd}};
    timeval longWait{10, 0};
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(NTSelectConsole(0, &rh, nullptr, nullptr, nullptr, nullptr, nullptr, &longWait), 1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    // As with the console, the watcher has to be gone before the handle it watches is closed.
    stopConsoleWatcher();
    plat::CloseHandle(rd);
    plat::CloseHandle(wr);
}

TEST_F(Select, EachFailingEventCallIsNamed) {
    struct Row {
        const char *call;
        // The number of calls let through before the fault strikes: with 1, event0 is created and
        // threadEvent fails; with 2, eventX fails.
        int skip;
        DWORD code;
        const char *text;
    } rows[] = {
        {"CreateEventA", 0, 5, "CreateEvent event0 error 5\n"},
        {"CreateEventA", 1, 5, "CreateEvent threadEvent error 5\n"},
        {"CreateEventA", 2, 5, "CreateEvent eventX error 5\n"},
        {"CreateThread", 0, 8, "thrdStart_ error 85, 8\n"},
    };
    ASSERT_EQ(ntSelectSetHandler(12, countingHandler), 1);
    HANDLE con = plat::test::createConsoleInput();
    // Each row counts its calls from event0 again, so a failed start must leave no half-built
    // watcher behind. If event0 survived from the row before, a skip of 1 would no longer hit
    // threadEvent.
    for (const Row &r : rows) {
        plat::test::failNext(r.call, r.code, 1, r.skip);
        hdlSet rh{1, {con}};
        timeval tv{0, 10000};
        CaptureStderr();
        EXPECT_EQ(NTSelectConsole(0, &rh, nullptr, nullptr, nullptr, nullptr, nullptr, &tv), -1)
            << r.text;
        EXPECT_EQ(GetCapturedStderr(), r.text);
        // Removes a fault that was not used up, so it cannot strike in the next row.
        plat::test::clearFaults();
    }
    // After the failures a new watcher starts and works; the select's failure is reported.
    hdlSet rh{1, {con}};
    timeval tv{0, 10000};
    EXPECT_EQ(NTSelectConsole(0, &rh, nullptr, nullptr, nullptr, nullptr, nullptr, &tv), 0);
    // The fault makes the socket select itself fail with WSAENETDOWN, which is the 10050 in the
    // expected text.
    plat::test::failNext("select", plat::WSAENETDOWN);
    CaptureStderr();
    EXPECT_EQ(NTSelectConsole(0, &rh, nullptr, nullptr, nullptr, nullptr, nullptr, &tv), -1);
    EXPECT_THAT(GetCapturedStderr(),
                HasSubstr("NTSelect failed, LastErr=10050, errno=10050, qnerrno="
                          "1005\n"));
    // A console whose queue cannot be counted: a failed look is no key.
    plat::INPUT_RECORD key = plat::test::keyRecord(true, 'k');
    ASSERT_TRUE(plat::test::pushConsoleInput(con, &key, 1));
    plat::test::failNext("GetNumberOfConsoleInputEvents", 5);
    CaptureStderr();
    EXPECT_EQ(isRealKeyEvent(con), 0);
    EXPECT_EQ(GetCapturedStderr(), "isRealKeyEvent: GetNumberOfConsoleInputEvents error 5.\n");
    // The fault was spent by the call before and the key is still queued, so the same question now
    // gets its true answer.
    EXPECT_EQ(isRealKeyEvent(con), 1);
    plat::CloseHandle(con);
}

}  // namespace
