/*
 * Runs qrn's exact-count reads and writes, descriptor waits and connects over real pipes, socket
 * pairs and loopback sockets, and checks the return value together with errno or qnerrno. Most
 * checks clear the code first, so that one left by an earlier call cannot pass for the expected
 * one. The time-out from getIOTimeoutMs is fixed at its first use in a process, so the value table
 * runs in forked children and the parent stays free to choose its own later. Threads appear where
 * one side must make progress while the other waits.
 */
#include "net/fdio.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/time.h>
#include <sys/wait.h>

#include <atomic>

#include <cerrno>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "base/confenv.h"
#include "base/error.h"
#include "netutil.h"
#include "plat/sock.h"

namespace {

using namespace nettest;

TEST(IoTimeout, ParameterValues) {
    // A null value leaves the parameter unset. Text that is not wholly a positive number falls
    // back to 20000 ms: "5abc" is refused as a whole, not read as 5. Accepted values are seconds,
    // so "5" gives 5000.
    struct Row {
        const char *value;
        int ms;
    } rows[] = {{nullptr, 20000}, {"0", 20000}, {"abc", 20000}, {"5abc", 20000},
                {"-3", 20000},    {"5", 5000},  {"120", 120000}};
    for (const auto &r : rows) {
        // The time-out is decided once per process: each value in a child of its own.
        pid_t pid = fork();
        if (pid == 0) {
            if (r.value) qrn::setBaseParam("QRN_IO_TIMEOUT", r.value);
            // The verdict travels as the exit status, because a failed expectation recorded in the
            // child would not reach the parent. _exit skips the exit handlers and buffered output
            // copied from the parent.
            _exit(qrn::getIOTimeoutMs() == r.ms ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << (r.value ? r.value : "unset");
    }
}

TEST(ExactRead, HalfAMessageFailsAfterTheTimeOut) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    ASSERT_EQ(write(sv[1], "12345", 5), 5);
    char buf[10];
    errno = 0;
    // Five of the ten bytes are there, so the call must give up after 200 ms with -1 and not
    // return the short count 5.
    EXPECT_EQ(qrn::readAllTimeoutMs_(sv[0], buf, 10, 200), -1);
    EXPECT_EQ(errno, 10060);
    close(sv[1]);  // the peer closes: reset
    EXPECT_EQ(qrn::readAllTimeoutMs_(sv[0], buf, 10, 200), -1);
    EXPECT_EQ(errno, 10054);
    close(sv[0]);
}

TEST(ExactRead, ABlockingPipeKeepsTheTimeOut) {
    // The writer sent half of the message and stays open: a blocking read would wait for ever.
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    ASSERT_EQ(write(p[1], "12", 2), 2);
    std::promise<int> result;
    std::future<int> done = result.get_future();
    std::thread reader([&] {
        char buf[4];
        int rc = qrn::readAllTimeoutMs_(p[0], buf, 4, 500);
        // errno belongs to the thread that made the call, so it is judged here and just the
        // verdict crosses to the main thread.
        result.set_value(rc == -1 && errno == 10060 ? 0 : 1);
    });
    // Recorded before the write end is closed, since that close would also release a stuck read
    // and hide the failure.
    const bool ended = done.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    close(p[1]);  // ends a read still blocked, so the thread can be joined
    reader.join();
    EXPECT_TRUE(ended) << "still reading after 5 s with a 500 ms time-out";
    EXPECT_EQ(done.get(), 0);
    close(p[0]);
}

TEST(ExactRead, FourMegabytesThroughAPipeInPieces) {
    // Must come before anything in this process asks for the time-out; the next line proves that
    // the value took effect.
    qrn::setBaseParam("QRN_IO_TIMEOUT", "2");
    ASSERT_EQ(qrn::getIOTimeoutMs(), 2000);
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    const int total = 4 * 1024 * 1024;
    std::vector<char> out(total), in(total);
    // The bytes repeat every 256 positions (i = 37 gives 259, stored as 3), so a piece lost or
    // doubled shows up in the final comparison unless its length is a multiple of 256.
    for (int i = 0; i < total; ++i) out[static_cast<std::size_t>(i)] = static_cast<char>(i * 7);
    std::thread writer([&] {
        // 4 MiB is exactly 64 blocks of 65536, so no block runs past the end of the buffer. The
        // inner loop resumes after a partial write.
        for (int off = 0; off < total; off += 65536) {
            int n = 0;
            while (n < 65536) {
                ssize_t w = write(p[1], out.data() + off + n, static_cast<std::size_t>(65536 - n));
                if (w <= 0) return;
                n += static_cast<int>(w);
            }
        }
    });
    EXPECT_EQ(qrn::nb_read_fix(p[0], in.data(), total), total);
    writer.join();
    EXPECT_EQ(in, out);
    close(p[0]);
    close(p[1]);
}

TEST(ExactWrite, BrokenPipeLeavesTheProcessAlive) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    // With no reader left, a write raises SIGPIPE, which by default ends the process. Reaching the
    // checks below shows that it did not.
    close(p[0]);
    qrn::qnerrno = qrn::QNE_NO_ERR;
    EXPECT_EQ(qrn::writeAllTimeoutMs_(p[1], "abc", 3, 500), -1);
    EXPECT_EQ(errno, 32);
    EXPECT_EQ(qrn::qnerrno, 42);
    close(p[1]);
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    close(sv[1]);
    qrn::qnerrno = qrn::QNE_NO_ERR;
    EXPECT_EQ(qrn::sendAllTimeout_(sv[0], "abc", 3), -1);
    EXPECT_EQ(errno, 32);
    EXPECT_EQ(qrn::qnerrno, 42);
    close(sv[0]);
}

TEST(ExactWrite, ASlowReaderIsWaitedFor) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    const int total = 2 * 1024 * 1024;
    std::vector<char> out(total, 'x'), in(total);
    std::thread reader([&] { EXPECT_EQ(qrn::recvN_(sv[1], in.data(), total), total); });
    // 2 MiB is more than a socket pair normally buffers, so this call has to wait for the reader
    // thread to drain it.
    EXPECT_EQ(qrn::writeAllTimeoutMs_(sv[0], out.data(), total, 5000), total);
    reader.join();
    EXPECT_EQ(in, out);
    close(sv[0]);
    // The stream is drained and its peer closed: an exact read reports that end as -1 with 10054,
    // not as a count of 0.
    EXPECT_EQ(qrn::recvN_(sv[1], in.data(), 1), -1);
    EXPECT_EQ(errno, 10054);
    close(sv[1]);
}

TEST(Select, OneDescriptor) {
    int events = qrn::SELECT_READ;
    qrn::qnerrno = qrn::QNE_NO_ERR;
    EXPECT_EQ(qrn::selectOneFd_(-1, &events, nullptr), -1);
    EXPECT_EQ(qrn::qnerrno, 3);
    EXPECT_EQ(qrn::selectOneFd_(0, nullptr, nullptr), -1);
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    events = qrn::SELECT_READ | qrn::SELECT_WRITE;
    timeval tv{1, 0};
    EXPECT_EQ(qrn::selectOneFd_(sv[0], &events, &tv), 1);
    // The mask is both input and output: nothing has been sent to sv[0], so the read bit is
    // cleared and the write bit stays.
    EXPECT_EQ(events, qrn::SELECT_WRITE);
    // An expired wait is -1 with qnerrno 12 here, whereas selectOneFd_ returns 0 when its time
    // runs out.
    EXPECT_EQ(qrn::waitReadableSec_(sv[0], 1), -1);
    EXPECT_EQ(qrn::qnerrno, 12);
    ASSERT_EQ(write(sv[1], "x", 1), 1);
    // Waiting does not consume the byte: the first read below still gets it, and the second one
    // times out.
    EXPECT_EQ(qrn::waitReadableSec_(sv[0], 1), 0);
    char c;
    EXPECT_EQ(qrn::readNTimeout_(sv[0], &c, 1, 1), 1);
    EXPECT_EQ(qrn::readNTimeout_(sv[0], &c, 1, 1), -1);
    EXPECT_EQ(qrn::qnerrno, 12);
    close(sv[0]);
    close(sv[1]);
}

// Signals arriving faster than the time-out do not stretch it: each interrupted wait goes on
// with what is left. The timer stops itself after 40 ticks, which bounds a wait that starts over.
std::atomic<int> g_ticks{0};
void onTick(int) {
    // fetch_add returns the count before this tick, hence the + 1.
    if (g_ticks.fetch_add(1) + 1 >= 40) {
        itimerval stop{};
        setitimer(ITIMER_REAL, &stop, nullptr);
    }
}

TEST(Select, SignalsDoNotStretchTheTimeOut) {
    struct sigaction sa {};
    sa.sa_handler = onTick;  // no SA_RESTART: every tick interrupts the wait
    ASSERT_EQ(sigaction(SIGALRM, &sa, nullptr), 0);
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    // One tick every 50 ms makes about 12 during the 600 ms wait. A wait that began again at each
    // tick could end only after the timer stopped itself at tick 40.
    itimerval every{{0, 50000}, {0, 50000}};
    ASSERT_EQ(setitimer(ITIMER_REAL, &every, nullptr), 0);
    int events = qrn::SELECT_READ;
    timeval tv{0, 600000};
    EXPECT_EQ(qrn::selectOneFd_(sv[0], &events, &tv), 0);
    const int ticks = g_ticks.load();
    itimerval stop{};
    // Disarms the timer so that its ticks do not interrupt the tests that follow.
    setitimer(ITIMER_REAL, &stop, nullptr);
    EXPECT_LT(ticks, 40);
    close(sv[0]);
    close(sv[1]);
}

// Negative counts and time-outs are refused, never taken for a transfer that succeeded or a wait
// without end.
TEST(ExactTransfers, NegativeCountsAndTimeOutsAreRefused) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    char buf[8] = {};
    errno = 0;
    EXPECT_EQ(qrn::recvN_(sv[0], buf, -5), -1);
    EXPECT_EQ(errno, plat::WSAEINVAL);
    EXPECT_EQ(qrn::sendN_(sv[0], buf, -5), -1);
    EXPECT_EQ(errno, plat::WSAEINVAL);
    errno = 0;
    EXPECT_EQ(qrn::b_write_fix(sv[0], buf, -1), -1);
    EXPECT_EQ(errno, plat::WSAEINVAL);
    EXPECT_EQ(qrn::b_read_fix(sv[0], buf, -1), -1);  // would block if it read at all
    EXPECT_EQ(errno, plat::WSAECONNRESET);
    qrn::qnerrno = qrn::QNE_NO_ERR;
    EXPECT_EQ(qrn::waitReadableSec_(sv[0], -1), -1);
    EXPECT_EQ(qrn::qnerrno, 3);
    close(sv[0]);
    close(sv[1]);
}

TEST(ConnectWait, RefusedAndTimedOut) {
    int s = plat::socket(AF_INET, SOCK_STREAM, 0);
    unsigned long on = 1;
    // Non-blocking mode lets the connect return while still pending, which leaves the waiting to
    // connectWait_.
    plat::ioctlsocket(s, FIONBIO, &on);
    sockaddr_in to = loopback(closedPort(SOCK_STREAM));
    EXPECT_EQ(qrn::connectWait_(s, reinterpret_cast<sockaddr *>(&to), sizeof to, 5), -1);
    EXPECT_EQ(errno, 10061);
    plat::closesocket(s);
    FullListener full;
    s = plat::socket(AF_INET, SOCK_STREAM, 0);
    plat::ioctlsocket(s, FIONBIO, &on);
    to = loopback(full.port);
    qrn::qnerrno = qrn::QNE_NO_ERR;
    // The full queue keeps the connect pending, so a limit of 0 seconds expires with qnerrno 12.
    // The listener must stay in scope until then.
    EXPECT_EQ(qrn::connectWait_(s, reinterpret_cast<sockaddr *>(&to), sizeof to, 0), -1);
    EXPECT_EQ(qrn::qnerrno, 12);
    plat::closesocket(s);
    EXPECT_EQ(qrn::connectWait_(s, nullptr, 16, 1), -1);
    EXPECT_EQ(qrn::qnerrno, 3);
}

TEST(Library, Wrappers) {
    // Null handles are accepted: closing one does nothing visible, and a symbol lookup in one
    // gives null, which is also what a failed libOpen_ returns.
    qrn::libClose_(nullptr);
    EXPECT_EQ(qrn::libOpen_("/nonexistent/lib.so"), nullptr);
    EXPECT_EQ(qrn::libSymbol_(nullptr, "x"), nullptr);
    EXPECT_EQ(qrn::blockSignal_(13), 0);
}

}  // namespace
