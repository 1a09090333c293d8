// Control pipes: the server's answers to a raw client, the user check on both pipe kinds, a kill
// accepted by a child, the usage block and its exchange, and a silent client.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "net/xdr.h"
#include "plat/pipe.h"
#include "plat/proc.h"
#include "plat/sec.h"
#include "plat/test.h"
#include "plat/test_fixture.h"
#include "tests/support/wait.h"
#include "winnt/proc.h"
#include "winnt/signal.h"
#include "winnt/signum.h"

namespace {

using namespace qrn;
using plat::DWORD;
using plat::HANDLE;

const std::string kChild = std::string(QRN_BUILD_DIR) + "/helpers/child";

// Tests either talk to the control pipe of their own process or call serveJob for a job pipe. The
// directory entries written in SetUp create the account svc, which asUser logs on as a stranger;
// me_ holds the name of the user running the tests.
class CntlPipe : public plat::test::StateRootTest {
protected:
    // Runs once for the suite, so signal handlers set by one test are still in place in the next.
    static void SetUpTestSuite() { ASSERT_EQ(procManagerInit_(0), 0); }
    void SetUp() override {
        StateRootTest::SetUp();
        std::ofstream(root().path("computername")) << "HOSTA\n";
        ASSERT_TRUE(plat::test::addDirectoryLine("domain", "-", "CORP"));
        ASSERT_TRUE(plat::test::addDirectoryLine("computer", "CORP", "HOSTA"));
        const char *fields[] = {"rid=1200", "password=pw", nullptr};
        ASSERT_TRUE(plat::test::addDirectoryLine("user", "HOSTA", "svc", fields));
        DWORD size = sizeof me_;
        ASSERT_TRUE(plat::GetUserNameA(me_, &size));
    }
    void TearDown() override {
        // Stops the thread before the base class takes the state root down, also when a failed
        // assertion ended the test early.
        stopServer();
        StateRootTest::TearDown();
    }

    // Serves a job pipe in a thread of the test, for the given state and users.
    void serveJob(int id, const volatile int *state, const char *user1, const char *user2) {
        std::string name = "\\\\.\\pipe\\QRNJobCntl." + std::to_string(id);
        HANDLE pipe = createCntlPipe_(name.c_str());
        ASSERT_NE(pipe, 0);
        sigCntlJob job{state, user1, user2};
        sigCntlSetJob_(&job);
        stop_ = false;
        // The serving thread closes the pipe itself after its loop, so the handle is never closed
        // under a running check.
        server_ = std::thread([this, pipe] {
            while (!stop_) {
                sigCntlPipeChk(pipe, 0);
                plat::Sleep(2);
            }
            plat::CloseHandle(pipe);
        });
    }
    void stopServer() {
        stop_ = true;
        // TearDown calls this for tests that never started a server as well, hence the joinable
        // test. The job is cleared only after the thread has ended.
        if (server_.joinable()) server_.join();
        sigCntlSetJob_(nullptr);
    }

    char me_[512] = {};
    std::atomic<bool> stop_{false};
    std::thread server_;
};

// One raw exchange: the message with its NUL, the answer as text ("" when none came).
std::string talk(const std::string &pipeName, const std::string &msg) {
    HANDLE h = plat::INVALID_HANDLE_VALUE;
    // Retries because the pipe may not exist yet or may still be busy with the previous client.
    qrntest::waitUntil(
        [&] {
            h = plat::CreateFileA(pipeName.c_str(), plat::GENERIC_READ | plat::GENERIC_WRITE, 0,
                                  nullptr, plat::OPEN_EXISTING, 0, 0);
            return h != plat::INVALID_HANDLE_VALUE;
        },
        std::chrono::seconds(10));
    // This text equals no answer, so a missing pipe shows up as a failed comparison.
    if (h == plat::INVALID_HANDLE_VALUE) return "no pipe";
    DWORD n = 0;
    plat::WriteFile(h, msg.c_str(), DWORD(msg.size() + 1), &n, nullptr);
    char buf[65] = {};
    std::string out;
    // The length comes from the read, not from a terminator, so the answer's NUL stays in the text
    // and is compared too.
    if (plat::ReadFile(h, buf, 64, &n, nullptr) && n > 0) out.assign(buf, n);
    plat::CloseHandle(h);
    return out;
}

std::string answer(int status) {
    // The NUL is added as a one-character string because appending the literal "\0" would add
    // nothing. answer(13) is the seven characters "1025 13" and a NUL.
    return "1025 " + std::to_string(status) + std::string(1, '\0');
}

// Atomic because the handler writes it in a different thread from the one that waits on it.
std::atomic<int> g_sigSeen{0};

TEST_F(CntlPipe, TheProcessPipeAnswersEachMessage) {
    // The plus turns the lambda into a plain function pointer, which can then be cast to the
    // integer that procSignal_ takes.
    auto handler = +[](int sig) { g_sigSeen = sig; };
    ASSERT_EQ(procSignal_(SIGUSR1_, reinterpret_cast<std::intptr_t>(handler)), 0);
    std::string name = "\\\\.\\pipe\\QRNPTCntl." + std::to_string(plat::GetCurrentProcessId());
    // A message is a form number, a request and further numbers: three in all for form 1024, four
    // for 1033, whose last is the pid to spare. A signal that was carried out is answered with its
    // own number, otherwise a status from 1027 up says why not.
    struct Row {
        const char *msg;
        int status;
    } rows[] = {
        {"1024 16 0", 1030},           // stop: not for a process
        {"1024 15 0", 1030},           // continue: likewise
        {"1033 9 0 1234", 1029},       // sparing a pid is for kills only
        {"garbage", 1030},             //
        {"1024 9", 1030},              // two numbers
        {"1033 7 0", 1030},            // the kill-sparing form with three numbers
        {"1024 7 0 5", 1030},          // four numbers of the request form
        {"1024 99 0", 1030},           // no such signal
        {"1024 1026 0", 1030},         // usage: not for a process
        {"1024 99999999999 0", 1030},  // does not fit
        {"1024 13 0", 13},             // a signal without a handler: done
    };
    for (const Row &r : rows) EXPECT_EQ(talk(name, r.msg), answer(r.status)) << r.msg;
    // A signal with a handler: done, and the handler runs in a thread of its own.
    EXPECT_EQ(talk(name, "1024 12 0"), answer(12));
    // The answer can arrive before the handler has run, so its effect has to be waited for.
    qrntest::waitUntil([] { return g_sigSeen != 0; }, std::chrono::seconds(10),
                       std::chrono::milliseconds(2));
    EXPECT_EQ(g_sigSeen, SIGUSR1_);
    // The client side agrees: a stop gives 1025 (not done), the signal 0.
    EXPECT_EQ(
        sigCntlRequest_(nullptr, int(plat::GetCurrentProcessId()), 0, SIGSTOP_, nullptr, 0, 0),
        1025);
    EXPECT_EQ(procSendSignalTo_(int(plat::GetCurrentProcessId()), SIGUSR1_, 0, 0), 0);
    // A signal number outside the table is refused with 3, and procSignal_ below returns 0 for
    // such numbers.
    EXPECT_EQ(procSendSignalTo_(int(plat::GetCurrentProcessId()), 32, 0, 0), 3);
    EXPECT_EQ(procSignal_(0, 0), 0);
    EXPECT_EQ(procSignal_(32, 0), 0);
}

// A client acting as another user.
std::string asUser(const char *user, const std::string &pipeName, const std::string &msg) {
    return std::async(
               std::launch::async,
               [&] {
                   HANDLE logon = 0;
                   if (!plat::LogonUserA(user, ".", "pw", plat::LOGON32_LOGON_BATCH, 0, &logon))
                       return std::string("no logon");
                   plat::ImpersonateLoggedOnUser(logon);
                   std::string out = talk(pipeName, msg);
                   plat::RevertToSelf();
                   plat::CloseHandle(logon);
                   return out;
               })
        .get();
}

TEST_F(CntlPipe, AForeignUserIsDeniedOnBothPipeKinds) {
    // The expected 0 is the previous handler, so no earlier test in this process may leave one on
    // SIGUSR2_.
    ASSERT_EQ(procSignal_(SIGUSR2_, reinterpret_cast<std::intptr_t>(+[](int) {})), 0);
    std::string proc = "\\\\.\\pipe\\QRNPTCntl." + std::to_string(plat::GetCurrentProcessId());
    EXPECT_EQ(asUser("svc", proc, "1024 13 0"), answer(1028));
    EXPECT_EQ(asUser("svc", proc, "1024 7 0"), answer(1028));  // no kill for a stranger
    // The same message from the test's own user is carried out, which shows that the refusals
    // above were about the user.
    EXPECT_EQ(talk(proc, "1024 13 0"), answer(13));

    volatile int state = CNTL_JOB_RUNNING;
    // The two names are the users the job accepts, and svc is neither. The running state matters:
    // a stop sent to a stopped job gets 1027 before the user is looked at.
    serveJob(77, &state, me_, "someone");
    std::string job = "\\\\.\\pipe\\QRNJobCntl.77";
    for (const char *msg : {"1024 9 0", "1024 16 0", "1024 7 0", "1033 7 0 12", "1024 1026 0"})
        EXPECT_EQ(asUser("svc", job, msg), answer(1028)) << msg;
}

TEST_F(CntlPipe, AStoppedJobHasNothingToStop) {
    volatile int state = CNTL_JOB_STOPPED;
    serveJob(78, &state, me_, me_);
    std::string job = "\\\\.\\pipe\\QRNJobCntl.78";
    EXPECT_EQ(talk(job, "1024 16 0"), answer(1027));
    // Whoever asks: the state is looked at first.
    EXPECT_EQ(asUser("svc", job, "1024 16 0"), answer(1027));
    // procSendSignal_ treats "nothing to do" as success and returns 0, while sigCntlRequest_ on
    // the next line hands back the raw 1027.
    EXPECT_EQ(procSendSignal_(78, 0, SIGSTOP_, 0, CNTL_TO_JOB), 0);
    EXPECT_EQ(sigCntlRequest_(nullptr, 78, 0, SIGSTOP_, nullptr, 0, CNTL_TO_JOB), 1027);
    // With the job running, the roles swap: now it is the continue that has nothing to do.
    state = CNTL_JOB_RUNNING;
    EXPECT_EQ(talk(job, "1024 15 0"), answer(1027));
    EXPECT_EQ(talk(job, "1033 9 0 1234"), answer(1029));
    EXPECT_EQ(talk(job, "1024 9"), answer(1030));
}

TEST_F(CntlPipe, APipeThatDoesNotExistFailsAtOnce) {
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(sigCntlRequest_(nullptr, 424242, 0, SIGTERM_, nullptr, 0, 0), -1);
    EXPECT_EQ(sigCntlRequest_(nullptr, 424242, 0, 0, nullptr, 0, CNTL_TO_JOB), -1);
    EXPECT_EQ(procSendSignalTo_(424242, SIGTERM_, 0, 0), -1);
    // Bounds the time of the three calls together, so a client that kept retrying a missing pipe
    // would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    jRusage ru{};
    // With no jRusage to fill, the usage request gives 1030 instead of the -1 that the other
    // requests get for the missing pipe.
    EXPECT_EQ(sigCntlRequest_(nullptr, 424242, 0, CNTL_REQ_USAGE, nullptr, 0, CNTL_TO_JOB), 1030);
    EXPECT_EQ(procGetRusage_(424242, &ru, 0), -1);  // not a job request
}

TEST_F(CntlPipe, AKillAcceptedByAChildEndsItWithTheLayersCode) {
    std::string cmd = kChild + " cntlpipe 20000";
    plat::STARTUPINFOA si{};
    si.cb = sizeof si;
    plat::PROCESS_INFORMATION pi{};
    // CreateProcessA may write to its command line, so it gets the string's own buffer and not a
    // constant.
    ASSERT_TRUE(plat::CreateProcessA(nullptr, cmd.data(), nullptr, nullptr, 0, 0, nullptr, nullptr,
                                     &si, &pi));
    plat::CloseHandle(pi.hThread);
    int pid = int(pi.dwProcessId);
    // Request 0 only opens the pipe: the child is ready when it does.
    qrntest::waitUntil([&] { return sigCntlRequest_(nullptr, pid, 0, 0, nullptr, 0, 0) == 0; },
                       std::chrono::seconds(15), std::chrono::milliseconds(10));
    std::string name = "\\\\.\\pipe\\QRNPTCntl." + std::to_string(pid);
    // The refused kill must leave the child running, since the same child has to answer the next
    // request.
    EXPECT_EQ(asUser("svc", name, "1024 7 0"), answer(1028));
    EXPECT_EQ(talk(name, "1024 7 0"), answer(7));
    ASSERT_EQ(plat::WaitForSingleObject(pi.hProcess, 15000), plat::WAIT_OBJECT_0);
    DWORD code = 0;
    ASSERT_TRUE(plat::GetExitCodeProcess(pi.hProcess, &code));
    // The exit code carries the signal in its low part: 0x1000000 plus 7 for the kill.
    EXPECT_EQ(code, 0x1000007u);
    plat::CloseHandle(pi.hProcess);
}

// One copy per thread: a handler run in any other thread would leave the test's copy at 0, and the
// loop below would run into its deadline.
thread_local int t_chld = 0;

TEST_F(CntlPipe, ASigchldHandlerSetAfterAChildEndedRunsAtOnceInTheCaller) {
    std::string exe = kChild;
    char *argv[] = {exe.data(), const_cast<char *>("exit"), const_cast<char *>("0"), nullptr};
    procRecord rec{};
    ASSERT_EQ(procStart_(argv, nullptr, 0, nullptr, &rec), 0);
    auto handler = +[](int sig) { t_chld = sig; };
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Until the manager has marked the row ended; the handler runs here or not at all.
    while (t_chld == 0 && std::chrono::steady_clock::now() < deadline) {
        procSignal_(SIGCHLD_, reinterpret_cast<std::intptr_t>(handler));
        // Takes the handler off again so that the next pass sets it afresh. Once it has run it
        // stays set, and the last check gets it back as the previous handler.
        if (t_chld == 0) procSignal_(SIGCHLD_, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(t_chld, SIGCHLD_);
    EXPECT_EQ(procSignal_(SIGCHLD_, 0), reinterpret_cast<std::intptr_t>(handler));
}

TEST_F(CntlPipe, ASilentClientNoLongerHoldsTheServer) {
    plat::test::setSleepScale(0.01);  // the 30 s of the pipe's time-out pass in about 0.3 s
    // No serveJob here: the test calls sigCntlPipeChk itself because it needs the return value.
    HANDLE pipe = createCntlPipe_("\\\\.\\pipe\\QRNJobCntl.79");
    ASSERT_NE(pipe, 0);
    volatile int state = CNTL_JOB_STOPPED;
    sigCntlJob job{&state, me_, me_};
    sigCntlSetJob_(&job);
    // Connects but never writes, so the server is left waiting for a message.
    HANDLE silent =
        plat::CreateFileA("\\\\.\\pipe\\QRNJobCntl.79", plat::GENERIC_READ | plat::GENERIC_WRITE, 0,
                          nullptr, plat::OPEN_EXISTING, 0, 0);
    ASSERT_NE(silent, plat::INVALID_HANDLE_VALUE);
    auto served = std::async(std::launch::async, [pipe] {
        int rc = 0;
        // Until the silent client has been connected and dropped.
        for (int i = 0; i < 2000 && rc == 0; ++i) rc = sigCntlPipeChk(pipe, 0);
        return rc;
    });
    ASSERT_EQ(served.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(served.get(), -1);
    char buf[65] = {};
    DWORD n = 0;
    // The silent client is not just cut off: it can still read a 1029 sent before the server
    // dropped it.
    EXPECT_TRUE(plat::ReadFile(silent, buf, 64, &n, nullptr));
    EXPECT_EQ(std::string(buf, n), answer(1029));
    plat::CloseHandle(silent);
    // The next client is served.
    auto next = std::async(std::launch::async,
                           [] { return talk("\\\\.\\pipe\\QRNJobCntl.79", "1024 16 0"); });
    // Serves from the test thread while the client waits in the other. At this sleep scale the 100
    // ms pause lasts about 1 ms.
    for (int i = 0;
         i < 4000 && next.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready; ++i)
        sigCntlPipeChk(pipe, 0), plat::Sleep(100);
    ASSERT_EQ(next.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(next.get(), answer(1027));
    plat::CloseHandle(pipe);
}

TEST_F(CntlPipe, AFailedRevertEndsTheProcess) {
    // The block runs in a child process, so the exit does not end the test run. Codes 1 to 3 mark
    // a failed preparation and 4 means that the second check returned. The first check must pass,
    // so that 86 can only come from the forced RevertToSelf failure, after which the thread would
    // go on under the client's identity.
    EXPECT_EXIT(
        {
            HANDLE pipe = createCntlPipe_("\\\\.\\pipe\\QRNJobCntl.80");
            HANDLE c = plat::CreateFileA("\\\\.\\pipe\\QRNJobCntl.80",
                                         plat::GENERIC_READ | plat::GENERIC_WRITE, 0, nullptr,
                                         plat::OPEN_EXISTING, 0, 0);
            if (pipe == 0 || c == plat::INVALID_HANDLE_VALUE) std::exit(1);
            plat::ConnectNamedPipe(pipe, nullptr);
            if (plat::GetLastError() != plat::ERROR_PIPE_CONNECTED) std::exit(2);
            if (checkPipeClientUser(pipe, me_, me_) != 0) std::exit(3);
            plat::test::failNext("RevertToSelf", 5);
            checkPipeClientUser(pipe, me_, me_);
            std::exit(4);
        },
        testing::ExitedWithCode(86), "");
}

// ---- the usage block -------------------------------------------------------------------------

std::string pinBlock() {
    jRusagePid pids[2] = {{101, 0, 77, 0}, {102, 0, 77, 0}};
    std::int32_t pg[1] = {77};
    jRusage u{};
    u.mem = 4096;
    u.swap = 8192;
    u.utime = 3;
    u.stime = 1;
    u.npids = 2;
    u.pidInfo = pids;
    u.npgids = 1;
    u.pgid = pg;
    u.nthreads = 5;
    // The block as the job-control side sends it: the stated size, then the padded form.
    std::uint32_t size = 16 * 2 + 4 * 1 + 128;
    std::string buf(4 + size, '\0');
    // The size is written low byte first, whatever the host's byte order.
    for (int i = 0; i < 4; ++i) buf[size_t(i)] = char((size >> (8 * i)) & 0xff);
    setJRusageToBuf(&u, buf.data() + 4);
    return buf;
}

// Builds blocks by hand in the same low-byte-first form, so the expected bytes do not depend on
// the code under test.
std::string le(std::initializer_list<std::uint32_t> words) {
    std::string out;
    for (std::uint32_t w : words)
        for (int i = 0; i < 4; ++i) out += char((w >> (8 * i)) & 0xff);
    return out;
}

TEST(UsageBlock, TheBytesAndTheRoundTrip) {
    std::string buf = pinBlock();
    ASSERT_EQ(buf.size(), 4u + 16 * 2 + 4 * 1 + 128);
    // After the size come mem, swap, utime, stime and npids, a pid and pgid pair for each process,
    // then npgids, the group and nthreads. The size reserves 16 bytes per process but only 8 are
    // written, so the rest of the block, 168 - 52 = 116 bytes, is zero padding.
    std::string head = le({164, 4096, 8192, 3, 1, 2, 101, 77, 102, 77, 1, 77, 5});
    EXPECT_EQ(buf.substr(0, head.size()), head);
    EXPECT_EQ(buf.substr(head.size()), std::string(buf.size() - head.size(), '\0'));
    jRusage u{};
    // Reading starts at the size word, whereas setJRusageToBuf was given the address just after
    // it.
    ASSERT_EQ(setBufToJRusage(buf.data(), &u), 0);
    EXPECT_EQ(u.mem, 4096);
    EXPECT_EQ(u.swap, 8192);
    EXPECT_EQ(u.utime, 3);
    EXPECT_EQ(u.stime, 1);
    ASSERT_EQ(u.npids, 2);
    EXPECT_EQ(u.pidInfo[1].pid, 102);
    // Only pid and pgid are in the block, so ppid and jobid read back as 0.
    EXPECT_EQ(u.pidInfo[1].ppid, 0);
    EXPECT_EQ(u.pidInfo[1].pgid, 77);
    EXPECT_EQ(u.pidInfo[1].jobid, 0);
    ASSERT_EQ(u.npgids, 1);
    EXPECT_EQ(u.pgid[0], 77);
    EXPECT_EQ(u.nthreads, 5);
    // The reader allocates both arrays and the caller has to free them.
    std::free(u.pidInfo);
    std::free(u.pgid);
}

TEST(UsageBlock, CountsThatTheStatedSizeDoesNotHoldAreRefused) {
    // Counts are checked against the stated size. A size of 40 holds ten words, far too few for
    // 1000000 pairs, and 0xffffffff reads as -1. The seven fixed words need 28 bytes, so a size of
    // 24 is refused even with both counts at 0.
    struct Row {
        const char *what;
        std::string block;
    } rows[] = {
        {"npids beyond the size", le({40, 0, 0, 0, 0, 1000000, 0, 0, 0, 0, 0, 0})},
        {"negative npids", le({40, 0, 0, 0, 0, 0xffffffffu, 0, 0, 0, 0, 0, 0})},
        {"npgids beyond the size", le({36, 0, 0, 0, 0, 1, 5, 6, 1000, 0, 0})},
        {"no room for nthreads", le({28, 0, 0, 0, 0, 1, 5, 6, 0})},
        {"a size below the fixed words", le({24, 0, 0, 0, 0, 0, 0, 0})},
        {"an oversized block", le({CNTL_USAGE_MAX + 1, 0, 0, 0, 0, 0, 0, 0})},
        {"a huge size", le({0xfffffff0u, 0, 0, 0, 0, 0, 0, 0})},
    };
    for (const Row &r : rows) {
        jRusage u{};
        EXPECT_EQ(setBufToJRusage(r.block.data(), &u), -1) << r.what;
        // A refused block leaves both pointers null, so the caller has nothing to free.
        EXPECT_EQ(u.pidInfo, nullptr) << r.what;
        EXPECT_EQ(u.pgid, nullptr) << r.what;
    }
}

// A job-control side played by the test: it answers the usage request with the given block.
void usageServer(HANDLE pipe, std::string block, std::atomic<bool> *ack) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    // A client that connected before this call makes it fail with ERROR_PIPE_CONNECTED, which
    // counts as connected; other failures are retried until the deadline.
    while (!plat::ConnectNamedPipe(pipe, nullptr) &&
           plat::GetLastError() != plat::ERROR_PIPE_CONNECTED &&
           std::chrono::steady_clock::now() < deadline)
        plat::Sleep(2);
    // Makes the reads below wait and take one whole message each.
    DWORD mode = plat::PIPE_READMODE_MESSAGE | plat::PIPE_WAIT, n = 0;
    plat::SetNamedPipeHandleState(pipe, &mode, nullptr, nullptr);
    char buf[65] = {};
    plat::ReadFile(pipe, buf, 64, &n, nullptr);
    if (std::string(buf) != "1024 1026 0") return;
    // Ten bytes are the nine characters and their NUL.
    plat::WriteFile(pipe, "1025 1026", 10, &n, nullptr);
    plat::ReadFile(pipe, buf, 64, &n, nullptr);
    *ack = std::string(buf, n) == std::string("1025 1031", 10);
    plat::WriteFile(pipe, block.data(), DWORD(block.size()), &n, nullptr);
    plat::ReadFile(pipe, buf, 64, &n, nullptr);  // until the client has gone
    // Disconnecting discards data the client has not read, which is why the read above waits
    // first. It also frees the pipe for the next row's client.
    plat::DisconnectNamedPipe(pipe);
}

TEST_F(CntlPipe, TheUsageRequestReadsTheBlock) {
    struct Row {
        const char *what;
        std::string block;
        int result;
    } rows[] = {
        {"the block", pinBlock(), 0},
        {"a truncated block", pinBlock().substr(0, 60), 1029},
        {"an oversized block", le({CNTL_USAGE_MAX + 1, 0, 0, 0, 0, 0, 0, 0}), 1029},
        {"counts beyond the size", le({40, 0, 0, 0, 0, 1000000, 0, 0, 0, 0, 0, 0}), 1029},
    };
    HANDLE pipe = createCntlPipe_("\\\\.\\pipe\\QRNJobCntl.81");
    ASSERT_NE(pipe, 0);
    for (const Row &r : rows) {
        std::atomic<bool> ack{false};
        // The thread gets its own copy of the block but only a pointer to the flag, so it must be
        // joined before the row ends.
        std::thread server(usageServer, pipe, r.block, &ack);
        jRusage u{};
        // CNTL_TO_JOB with the id 81 selects the job pipe created above.
        EXPECT_EQ(sigCntlRequest_(nullptr, 81, 0, CNTL_REQ_USAGE, &u, 0, CNTL_TO_JOB), r.result)
            << r.what;
        server.join();
        // Expected for the bad blocks too, because the client confirms before it has seen the
        // block.
        EXPECT_TRUE(ack) << r.what;
        if (r.result == 0) {
            EXPECT_EQ(u.npids, 2);
            EXPECT_EQ(u.nthreads, 5);
        }
        // In the refused rows the pointers are still null from the initialiser, and free accepts
        // that.
        std::free(u.pidInfo);
        std::free(u.pgid);
    }
    plat::CloseHandle(pipe);
}

}  // namespace
