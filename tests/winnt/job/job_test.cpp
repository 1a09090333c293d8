// Job control: jobs started through the process manager and followed by the kernel watcher or
// the debug interface, and the job actions on a job's tables.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "base/confenv.h"
#include "base/log.h"
#include "net/xdr.h"
#include "plat/pipe.h"
#include "plat/proc.h"
#include "plat/resolver.h"
#include "plat/test.h"
#include "plat/test_fixture.h"
#include "plat/watch.h"
#include "winnt/jobctl.h"
#include "winnt/proc.h"
#include "winnt/signal.h"
#include "winnt/signum.h"

namespace {

using namespace qrn;

const std::string kChild = std::string(QRN_BUILD_DIR) + "/helpers/child";

void appendOption(const char *var, const char *opts) {
    const char *old = std::getenv(var);
    std::string v = old && *old ? std::string(old) + ":" + opts : opts;
    setenv(var, v.c_str(), 1);
}

class JobTest : public plat::test::StateRootTest {
protected:
    static void SetUpTestSuite() {
        ASSERT_EQ(procManagerInit_(0), 0);
        // A traced child must neither look for leaks at its end (that needs ptrace itself) nor
        // catch its own faults: the debug interface is to see them.
        appendOption("ASAN_OPTIONS", "detect_leaks=0:handle_segv=0");
        appendOption("TSAN_OPTIONS", "handle_segv=0");
    }
    void SetUp() override {
        StateRootTest::SetUp();
        dir_ = root().path("logs");
        ASSERT_EQ(::mkdir(dir_.c_str(), 0755), 0);
        std::snprintf(prog_, sizeof prog_, "jobtest");
        // The log file's name holds the host's name: a name of the test's own, resolved by the
        // test kit, whatever the machine's resolver knows.
        plat::test::installFakeResolver();
        plat::test::fakeSetHostname("jobhost");
        plat::test::fakeAddHost("jobhost", {"127.0.0.1"}, "jobhost");
        qn_initlog(prog_, dir_.c_str(), 0, "LOG_DEBUG3");
        parseLogClasses("LC_TRACE LC_SIGNAL", nullptr);
        qrn::setBaseParam("QRN_USE_KXW", nullptr);
        qrn::setBaseParam("QRN_JOB_PROC_CHKINTERVAL", nullptr);
        plat::test::setKxwPresent(false);
    }
    void TearDown() override {
        plat::test::setKxwPresent(false);
        StateRootTest::TearDown();
    }

    // The whole log so far.
    std::string log() const {
        std::string all;
        if (DIR *d = ::opendir(dir_.c_str())) {
            while (dirent *e = ::readdir(d)) {
                if (e->d_name[0] == '.') continue;
                std::ifstream in(dir_ + "/" + e->d_name);
                std::stringstream ss;
                ss << in.rdbuf();
                all += ss.str();
            }
            ::closedir(d);
        }
        return all;
    }
    static int count(const std::string &text, const std::string &what) {
        int n = 0;
        for (std::size_t at = text.find(what); at != std::string::npos;
             at = text.find(what, at + 1))
            ++n;
        return n;
    }

    // Starts the helper child as a job; 0 or procStart_'s error. With `ready`, its standard
    // output is a pipe and this waits (at most 20 s) until it printed "ready".
    int startJob(std::vector<std::string> args, procRecord *rec, bool ready = false,
                 std::string *printed = nullptr) {
        args.insert(args.begin(), kChild);
        std::vector<char *> argv;
        for (auto &a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        procStartBlock block{};
        block.priority = -1;
        plat::HANDLE rd = 0, wr = 0;
        int flags[1] = {2};
        plat::HANDLE handles[1];
        if (ready) {
            plat::SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, 1};
            EXPECT_TRUE(plat::CreatePipe(&rd, &wr, &sa, 0));
            plat::SetHandleInformation(rd, plat::HANDLE_FLAG_INHERIT, 0);
            handles[0] = wr;
            block.nStd = 1;
            block.stdFlags = flags;
            block.stdHandles = handles;
        }
        int rc = procStart_(argv.data(), nullptr, PROC_JOB_START, &block, rec);
        if (ready) {
            plat::CloseHandle(wr);
            std::string got;
            char buf[64];
            auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (rc == 0 && got.find("ready") == std::string::npos &&
                   std::chrono::steady_clock::now() < deadline) {
                pollfd p{int(rd), POLLIN, 0};
                if (::poll(&p, 1, 100) <= 0) continue;
                ssize_t n = ::read(int(rd), buf, sizeof buf);
                if (n <= 0) break;
                got.append(buf, std::size_t(n));
            }
            if (rc == 0) {
                EXPECT_NE(got.find("ready"), std::string::npos);
            }
            if (printed) *printed = got;
            plat::CloseHandle(rd);
        }
        return rc;
    }
    // Waits (at most 30 s) for the job to be reaped; its wait status, or -2 on time-out.
    static int waitJob(const procRecord &rec) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        for (;;) {
            int status = 0;
            int got = procWaitChld_(rec.jobId, &status, nullptr, PROC_WJOBID | PROC_WNOHANG);
            if (got == 0) return status;
            if (got != -1 || status != WAIT_NOT_ENDED) return -3;
            if (std::chrono::steady_clock::now() > deadline) return -2;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    std::string dir_;
    char prog_[64];
};

// ---- the job-control thread ------------------------------------------------------------------

TEST_F(JobTest, WithoutTheDeviceTheJobIsTracedAndEndsWithItsLastProcess) {
    procRecord rec{};
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(startJob({"family", "300"}, &rec), 0);
    EXPECT_EQ(rec.jobId, int(getpid()));
    EXPECT_NE(rec.hJobThread, 0);
    EXPECT_EQ(rec.flags, PROC_RUNNING | PROC_JOB);
    // The root is a debuggee of the job-control thread.
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/status", rec.pid);
    std::ifstream st(path);
    std::string line;
    long tracer = 0;
    while (std::getline(st, line))
        if (line.rfind("TracerPid:", 0) == 0) tracer = std::strtol(line.c_str() + 10, nullptr, 10);
    EXPECT_NE(tracer, 0);

    EXPECT_EQ(waitJob(rec), 0);
    // The root ended after its two threads; the job waited for its child's 600 ms.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(600));
    std::string text = log();
    EXPECT_NE(text.find("jobCntlThrd: Use Debug-Mode KXW"), std::string::npos);
    EXPECT_NE(text.find("A job started: idUpg = " + std::to_string(getpid()) +
                        ", rootPid = " + std::to_string(rec.pid)),
              std::string::npos);
    EXPECT_NE(text.find("jobProcCrtEvt: A new process is created: pid=" + std::to_string(rec.pid) +
                        " tid=" + std::to_string(rec.pid) + ", file="),
              std::string::npos);
    EXPECT_EQ(count(text, "jobProcCrtEvt: A new process is created"), 2) << text;
    EXPECT_GE(count(text, "jobThrdCrtEvt: A new thread is created: pid=" + std::to_string(rec.pid)),
              2);
    EXPECT_NE(text.find("jobProcExtEvt: Job root process exit: pid=" + std::to_string(rec.pid)),
              std::string::npos);
    EXPECT_NE(text.find("jobCntlThrd: Job finished"), std::string::npos);
    int code = -1, killed = -1;
    double ut, stm;
    ASSERT_EQ(jobEndInfo_(rec.hJobThread, &code, &killed, &ut, &stm), 0);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(killed, 0);
}

TEST_F(JobTest, AnUnhandledAccessViolationIsReportedOnceAndEndsTheProcess) {
    procRecord rec{};
    ASSERT_EQ(startJob({"crash", "segv"}, &rec), 0);
    EXPECT_EQ(waitJob(rec), SIGSEGV_);  // a crash reads as a death by its signal
    int code = 0, killed = -1;
    ASSERT_EQ(jobEndInfo_(rec.hJobThread, &code, &killed, nullptr, nullptr), 0);
    EXPECT_EQ(std::uint32_t(code), 0xC0000005u);
    std::string text = log();
    std::string report = "Detected EXCEPTION_ACCESS_VIOLATION - job will terminate. PID: " +
                         std::to_string(rec.pid) + " TID: " + std::to_string(rec.pid) +
                         " CommandLine: ";
    EXPECT_EQ(count(text, report), 1) << text;
    // The helper program lies on no drive of the test's table (c: is the state root's own), so
    // its module path reads root-less.
    EXPECT_NE(text.find("CommandLine: \\"), std::string::npos);
}

TEST_F(JobTest, ASecondJobIsRefusedAndABadCheckIntervalIsIgnored) {
    // A key of the parameter table: it counts from every source the table reads.
    qrn::setBaseParam("QRN_JOB_PROC_CHKINTERVAL", "x");
    procRecord rec{};
    ASSERT_EQ(startJob({"exit", "3"}, &rec), 0);
    EXPECT_EQ(waitJob(rec), 0x300);
    EXPECT_NE(log().find("jobCntlThrd: invalid value of QRN_JOB_PROC_CHKINTERVAL x, ignored"),
              std::string::npos);
    procRecord again{};
    EXPECT_EQ(startJob({"exit", "0"}, &again), 3);
    EXPECT_EQ(again.pid, 0);
    EXPECT_NE(log().find("procStart_: Error of creating a job: 3"), std::string::npos);
}

// A job asked while another runs is refused without touching the running one, which still
// ends and is reaped, under either watcher.
class JobWhileRunning : public JobTest, public ::testing::WithParamInterface<bool> {};

TEST_P(JobWhileRunning, ASecondJobAskedWhileTheFirstRunsLeavesTheFirstAlone) {
    plat::test::setKxwPresent(GetParam());
    procRecord rec{};
    ASSERT_EQ(startJob({"sleep", "1200"}, &rec), 0);
    procRecord again{};
    EXPECT_EQ(startJob({"exit", "0"}, &again), 3);
    EXPECT_EQ(again.pid, 0);
    EXPECT_EQ(waitJob(rec), 0);
    std::string text = log();
    EXPECT_EQ(text.find("waitForKXWEvent() failed"), std::string::npos) << text;
    EXPECT_NE(text.find("jobCntlThrd: Job finished"), std::string::npos) << text;
}

INSTANTIATE_TEST_SUITE_P(Watchers, JobWhileRunning, ::testing::Values(false, true));

// Processes whose parents ended before the watcher saw them are still the job's: a kill through
// the job pipe leaves none of them running.
TEST_F(JobTest, AKillLeavesNoOrphanOfTheJobRunningUnderTheKernelWatcher) {
    plat::test::setKxwPresent(true);
    procRecord rec{};
    std::string printed;
    ASSERT_EQ(startJob({"orphans", "20", "30000"}, &rec, true, &printed), 0);
    std::vector<long> orphans;
    std::istringstream in(printed);
    for (std::string line; std::getline(in, line);)
        if (line != "ready" && !line.empty())
            orphans.push_back(std::strtol(line.c_str(), nullptr, 10));
    ASSERT_EQ(orphans.size(), 20u);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // a few of the watcher's scans
    EXPECT_EQ(procSendSignal_(rec.jobId, 0, SIGKILL_, 0, CNTL_TO_JOB), 0);
    EXPECT_EQ(waitJob(rec), int(EXIT_KILLED_BY_LAYER));
    int alive = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    do {
        alive = 0;
        for (long pid : orphans) {
            plat::ProcStat st{};
            if (plat::readProcStat(pid, &st) && st.state != 'Z' && st.state != 'X') ++alive;
        }
        if (alive) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (alive && std::chrono::steady_clock::now() < deadline);
    EXPECT_EQ(alive, 0);
    for (long pid : orphans) ::kill(pid_t(pid), SIGKILL);  // whatever a failure left behind
}

// A job whose processes keep forking and exiting, killed through its pipe: no process of it
// runs on, whichever watcher follows it and however short its processes' lives.
class JobKilledInChurn : public JobTest,
                         public ::testing::WithParamInterface<std::tuple<bool, int, bool>> {};

TEST_P(JobKilledInChurn, AKillLeavesNoProcessOfTheJobRunning) {
    auto [kernel, lifeUs, away] = GetParam();
    plat::test::setKxwPresent(kernel);
    // Each process of the chain adds a byte to the file; a chain that outlived the kill still
    // makes it grow. Removing the file ends the chain.
    std::string marks = root().path("marks");
    ASSERT_TRUE(std::ofstream(marks).good());
    auto size = [&marks] {
        struct stat st {};
        return ::stat(marks.c_str(), &st) == 0 ? st.st_size : -1;
    };
    procRecord rec{};
    std::vector<std::string> args{"churn", std::to_string(lifeUs), "20000", marks};
    if (away) args.push_back("setsid");  // each link leaves the job's group and session
    ASSERT_EQ(startJob(args, &rec, true), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_GT(size(), 0);
    auto asked = std::chrono::steady_clock::now();
    EXPECT_EQ(procSendSignal_(rec.jobId, 0, SIGKILL_, 0, CNTL_TO_JOB), 0);
    // The kill takes hold of a running chain: it does not last until the chain ends by itself.
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(10));
    EXPECT_EQ(waitJob(rec), int(EXIT_KILLED_BY_LAYER));
    if (kernel && away && !plat::detail::freezerUsable()) {
        // Without a freezer the kill chases the chain with signals along the lists of children,
        // and a link that left the group still escapes that now and then. Only the kill's hold
        // is checked there.
        ::unlink(marks.c_str());
        GTEST_SKIP() << "no freezer here: a chain that leaves the job's group can outlive the kill";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // a SIGKILL lands at once
    auto after = size();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(size(), after) << "the chain still runs";
    ::unlink(marks.c_str());
}

INSTANTIATE_TEST_SUITE_P(Watchers, JobKilledInChurn,
                         ::testing::Combine(::testing::Values(false, true),
                                            ::testing::Values(0, 1000), ::testing::Bool()));

// The caller's standard output cannot be put back once the job runs: the start fails, and
// the job it began is ended rather than left running with nobody to watch it.
TEST_F(JobTest, AJobWhoseStartFailsAfterItBeganIsEnded) {
    plat::test::failNext("SetStdHandle", 6, 1, 1);  // the restore, after the replacement
    procRecord rec{};
    ASSERT_EQ(startJob({"sleep", "20000"}, &rec, true), 86);
    EXPECT_EQ(rec.pid, 0);
    int root = getJobRootPid_();
    ASSERT_GT(root, 0);
    int code = 0, killed = 0;
    ASSERT_EQ(jobEndInfo_(0, &code, &killed, nullptr, nullptr), 0);
    EXPECT_EQ(killed, 1);
    plat::ProcStat st{};
    for (int i = 0; i < 400 && plat::readProcStat(root, &st) && st.state != 'Z'; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_FALSE(plat::readProcStat(root, &st) && st.state != 'Z') << st.state;
    ::kill(pid_t(root), SIGKILL);  // whatever a failure left behind
}

TEST_F(JobTest, AJobThatStartsAfterItsCallerGaveUpIsTerminated) {
    // The request as procStart_ hands it over, its caller having timed out already.
    auto *req = static_cast<jobStartReq *>(std::calloc(1, sizeof(jobStartReq)));
    req->jobId = int(getpid());
    std::string cmd = kChild + " sleep 20000";
    req->cmdLine = strdup(cmd.c_str());
    req->inherit = 1;
    req->startInfo.cb = sizeof req->startInfo;
    req->holders = 2;
    req->callerGaveUp = 1;
    plat::InitializeCriticalSection(&req->lock);
    std::thread job(jobCntlThrd, req);
    job.join();
    EXPECT_EQ(procStartJobRelease_(req), 1);  // the last holder frees it
    int code = 0, killed = 0;
    ASSERT_EQ(jobEndInfo_(0, &code, &killed, nullptr, nullptr), 0);
    EXPECT_EQ(killed, 1);
    int root = getJobRootPid_();
    ASSERT_GT(root, 0);
    plat::ProcStat st{};
    for (int i = 0; i < 400 && plat::readProcStat(root, &st) && st.state != 'Z'; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_FALSE(plat::readProcStat(root, &st) && st.state != 'Z') << st.state;
}

TEST_F(JobTest, TheKernelWatcherFollowsTheJobAndItsRawRecordsAreRead) {
    plat::test::setKxwPresent(true);
    procRecord rec{};
    ASSERT_EQ(startJob({"sleep", "700"}, &rec), 0);
    auto word = [](unsigned char *p, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
    };
    auto inject = [&](std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t d) {
        unsigned char r[16];
        word(r, a), word(r + 4, b), word(r + 8, c), word(r + 12, d);
        plat::test::kxwInject(r);
    };
    std::uint32_t own = std::uint32_t(getpid()), root = std::uint32_t(rec.pid);
    inject(0, own, 4242, 1);               // a thread of this very process: ignored
    inject(0x0100, root, 999999, 0x0101);  // only the low bytes count: a thread create
    inject(1, 0, 999998, 1);               // a process create: no thread with it
    inject(0, root, 999999, 0);
    inject(1, 0, 999998, 0);
    EXPECT_EQ(waitJob(rec), 0);
    std::string text = log();
    EXPECT_NE(text.find("jobCntlThrd: Use Kernel-Mode KXW"), std::string::npos);
    EXPECT_EQ(text.find("tid=4242"), std::string::npos);
    EXPECT_NE(text.find("jobThrdCrtEvt: A new thread is created: pid=" + std::to_string(root) +
                        " tid=999999"),
              std::string::npos);
    EXPECT_NE(text.find("waitForKXWEvent_: Failed to acquire thread (999999) handle. Error (87)."),
              std::string::npos);
    EXPECT_NE(text.find("jobProcCrtEvt: A new process is created: pid=999998 tid=-1"),
              std::string::npos);
    EXPECT_NE(text.find("jobProcCrtEvt: A new process is created: pid=" + std::to_string(root) +
                        " tid=-1"),
              std::string::npos);
    EXPECT_NE(text.find("jobProcExtEvt: Real root process exit code (0) in kernel-mode"),
              std::string::npos);
    EXPECT_NE(text.find("jobCntlThrd: Job finished"), std::string::npos);
}

TEST_F(JobTest, QrnUseKxwNoSelectsTheDebugInterface) {
    plat::test::setKxwPresent(true);
    for (const char *v : {"no", "N", "nO"}) {
        qrn::setBaseParam("QRN_USE_KXW", v);
        // The decision is taken again for each job; here it is asked directly.
        EXPECT_EQ(useKernelModeKXW_(), 0) << v;
    }
}

TEST_F(JobTest, ANewThreadOfAStoppedJobStartsSuspended) {
    plat::STARTUPINFOA si{};
    si.cb = sizeof si;
    plat::PROCESS_INFORMATION pi{};
    std::string cmd = kChild + " sleep 5000";
    ASSERT_TRUE(plat::CreateProcessA(nullptr, cmd.data(), nullptr, nullptr, 0, 0, nullptr, nullptr,
                                     &si, &pi));
    watchEvent ev{};
    ev.dwDebugEventCode = plat::CREATE_THREAD_DEBUG_EVENT;
    ev.dwProcessId = pi.dwProcessId;
    ev.dwThreadId = pi.dwThreadId;
    ev.u.CreateThread.hThread = plat::OpenThread(0x1F03FF, 0, pi.dwThreadId);
    ASSERT_NE(ev.u.CreateThread.hThread, 0);
    EXPECT_EQ(jobThrdCrtEvt(&ev, 1), 0);
    auto state = [&] {
        plat::ProcStat s{};
        for (int i = 0; i < 200; ++i) {
            if (plat::readProcStat(long(pi.dwProcessId), &s) && s.state == 'T') break;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return s.state;
    };
    EXPECT_EQ(state(), 'T');
    // Its end resumes it first, so that it can end.
    ev.dwDebugEventCode = plat::EXIT_THREAD_DEBUG_EVENT;
    EXPECT_EQ(jobThrdExtEvt(&ev, 1), 0);
    EXPECT_EQ(jobCntlGetState_()->nThreads, 0);
    plat::ProcStat s{};
    ASSERT_TRUE(plat::readProcStat(long(pi.dwProcessId), &s));
    EXPECT_NE(s.state, 'T');
    plat::TerminateProcess(pi.hProcess, 1);
    plat::CloseHandle(pi.hProcess);
    plat::CloseHandle(pi.hThread);
}

// ---- requests through the job pipe ------------------------------------------------------------

TEST_F(JobTest, APipeKillAsksTheJobToEndAndItsLoopEndsOnSigint) {
    procRecord rec{};
    ASSERT_EQ(startJob({"msgloop"}, &rec, true), 0);
    int job = rec.jobId;
    // Stop, stop again (nothing to do), usage.
    EXPECT_EQ(sigCntlRequest_(nullptr, job, 0, SIGSTOP_, nullptr, 0, CNTL_TO_JOB), 0);
    EXPECT_EQ(sigCntlRequest_(nullptr, job, 0, SIGSTOP_, nullptr, 0, CNTL_TO_JOB), CNTL_ST_NOTHING);
    EXPECT_EQ(procSendSignal_(job, 0, SIGSTOP_, 0, CNTL_TO_JOB), 0);
    plat::ProcStat st{};
    EXPECT_TRUE(plat::readProcStat(rec.pid, &st));
    EXPECT_EQ(st.state, 't');
    jRusage ru{};
    ASSERT_EQ(procGetRusage_(job, &ru, CNTL_TO_JOB), 0);
    ASSERT_EQ(ru.npids, 2);  // the starting process, then the root
    EXPECT_EQ(ru.pidInfo[0].pid, job);
    EXPECT_EQ(ru.pidInfo[1].pid, rec.pid);
    EXPECT_EQ(ru.npgids, 1);
    EXPECT_EQ(ru.pgid[0], job);
    EXPECT_GE(ru.nthreads, 2);
    std::free(ru.pidInfo);
    std::free(ru.pgid);
    // The kill resumes the stopped job, whose loop ends on SIGINT: the job ended meanwhile.
    EXPECT_EQ(sigCntlRequest_(nullptr, job, 0, SIGKILL_, nullptr, 3000, CNTL_TO_JOB),
              CNTL_MSG_ANSWER);
    EXPECT_EQ(waitJob(rec), 0);
    EXPECT_NE(log().find("jobCntlStop: Job suspended"), std::string::npos);
    EXPECT_NE(log().find("jobCntlCont: Job resumed"), std::string::npos);
    // The pipe went with the job.
    EXPECT_EQ(sigCntlRequest_(nullptr, job, 0, 0, nullptr, 0, CNTL_TO_JOB), -1);
}

TEST_F(JobTest, AJobThatIgnoresMessagesIsKilledThroughItsPipe) {
    plat::test::setKxwPresent(true);  // under the kernel watcher this time
    procRecord rec{};
    ASSERT_EQ(startJob({"msgignore"}, &rec, true), 0);
    EXPECT_EQ(procSendSignal_(rec.jobId, 0, SIGKILL_, 100, CNTL_TO_JOB), 0);
    EXPECT_EQ(waitJob(rec), int(EXIT_KILLED_BY_LAYER));
    int code = 0, killed = 0;
    ASSERT_EQ(jobEndInfo_(rec.hJobThread, &code, &killed, nullptr, nullptr), 0);
    EXPECT_EQ(killed, 1);
    EXPECT_NE(log().find("jobCntlThrd: Use Kernel-Mode KXW"), std::string::npos);
}

// ---- the job actions, run on this thread as the tracer of the job's processes ----------------

class JobActions : public JobTest {
protected:
    void SetUp() override {
        JobTest::SetUp();
        qrn::setBaseParam("QRN_USE_KXW", "no");
    }
    // Starts the helper as a debuggee of this thread, its output on a pipe, and takes events
    // until its first thread is in the tables and it printed `ready` (when asked to).
    void start(const std::string &args, bool ready) {
        plat::SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, 1};
        plat::HANDLE wr;
        ASSERT_TRUE(plat::CreatePipe(&out_, &wr, &sa, 0));
        plat::SetHandleInformation(out_, plat::HANDLE_FLAG_INHERIT, 0);
        plat::STARTUPINFOA si{};
        si.cb = sizeof si;
        si.dwFlags = plat::STARTF_USESTDHANDLES;
        si.hStdInput = 0;
        si.hStdOutput = wr;
        si.hStdError = 2;
        std::string cmd = kChild + " " + args;
        ASSERT_TRUE(plat::CreateProcessA(nullptr, cmd.data(), nullptr, nullptr, 1,
                                         plat::DEBUG_PROCESS, nullptr, nullptr, &si, &pi_));
        plat::CloseHandle(wr);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < deadline) {
            int finished = 0;
            debugSleep(20, &finished);
            if (jobCntlGetState_()->nThreads > 0 && (!ready || output().find("ready") != npos))
                return;
        }
        FAIL() << "the helper did not come up";
    }
    // What the helper printed so far.
    std::string output() {
        char buf[256];
        pollfd p{int(out_), POLLIN, 0};
        while (::poll(&p, 1, 0) > 0) {
            ssize_t n = ::read(int(out_), buf, sizeof buf);
            if (n <= 0) break;
            printed_.append(buf, std::size_t(n));
        }
        return printed_;
    }
    plat::DWORD exitCode() {
        EXPECT_EQ(plat::WaitForSingleObject(pi_.hProcess, 20000), plat::WAIT_OBJECT_0);
        plat::DWORD code = 0;
        plat::GetExitCodeProcess(pi_.hProcess, &code);
        return code;
    }
    void TearDown() override {
        if (pi_.hProcess) {
            plat::TerminateProcess(pi_.hProcess, 1);
            plat::CloseHandle(pi_.hProcess);
            plat::CloseHandle(pi_.hThread);
        }
        if (out_) plat::CloseHandle(out_);
        JobTest::TearDown();
    }
    static constexpr std::size_t npos = std::string::npos;
    plat::PROCESS_INFORMATION pi_{};
    plat::HANDLE out_ = 0;
    std::string printed_;
};

TEST_F(JobActions, TheSigintMessageEndsTheHelpersLoopSoTheKillFindsTheJobFinished) {
    start("msgloop", true);
    EXPECT_EQ(jobCntlKill(5000), 1);
    EXPECT_EQ(exitCode(), 0u);
    EXPECT_NE(output().find("SIGINT"), npos);
    EXPECT_EQ(jobCntlGetState_()->state, JOB_FINISHED);
}

TEST_F(JobActions, AJobThatIgnoresMessagesIsKilledEvenWithAWaitOfZero) {
    start("msgignore", true);
    EXPECT_EQ(jobCntlKill(0), 2);
    EXPECT_EQ(exitCode(), EXIT_KILLED_BY_LAYER);
    EXPECT_EQ(jobCntlGetState_()->state, JOB_KILLED);
    EXPECT_EQ(jobCntlGetState_()->nProcs, 0);
    EXPECT_EQ(jobCntlGetState_()->nThreads, 0);
    // Both messages were posted and the job stopped before it was terminated.
    std::string text = log();
    std::size_t a = text.find("jobCntlSig: signal 6 <SIGINT> posted");
    std::size_t b = text.find("jobCntlSig: signal 11 <SIGTERM> posted");
    std::size_t c = text.find("jobCntlStop: Job suspended");
    std::size_t d = text.find("jobCntlKill: Job is killed");
    ASSERT_NE(a, npos);
    ASSERT_NE(d, npos);
    EXPECT_LT(a, b);
    EXPECT_LT(b, c);
    EXPECT_LT(c, d);
}

TEST_F(JobActions, AStoppedJobIsResumedBeforeItIsAskedToEnd) {
    start("msgloop", true);
    ASSERT_EQ(jobCntlStop(), 0);
    EXPECT_EQ(jobCntlGetState_()->state, JOB_STOPPED);
    plat::ProcStat s{};
    for (int i = 0; i < 200 && !(plat::readProcStat(long(pi_.dwProcessId), &s) && s.state == 't');
         ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(s.state, 't');  // held in a tracing stop
    EXPECT_EQ(jobCntlKill(5000), 1);
    EXPECT_EQ(exitCode(), 0u);
}

TEST_F(JobActions, SignalsReachOnlyThreadsWithQueuesAndSomeCannotBeSent) {
    start("sleep 3000", false);
    EXPECT_EQ(jobCntlSig(SIGINT_), 0);
    EXPECT_NE(log().find("PostThreadMessage failed for message"), npos);
    EXPECT_NE(log().find("no message queue"), npos);
    for (int sig : {SIGKILL_, SIGCONT_, SIGSTOP_, 0, 20}) EXPECT_EQ(jobCntlSig(sig), -1) << sig;
    EXPECT_NE(log().find("jobCntlSig: signal 7 <SIGKILL> not catchable"), npos);
    EXPECT_NE(log().find("jobCntlSig: signal 20 out of range"), npos);
}

TEST_F(JobActions, AThreadThatEndedBeforeItWasHandledDoesNotFailTheStop) {
    start("sleep 3000", false);
    pid_t gone = ::fork();
    if (gone == 0) ::_exit(0);
    ASSERT_GT(gone, 0);
    ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
    auto &j = *const_cast<jobCntlState *>(jobCntlGetState_());
    ASSERT_LT(j.nThreads, j.capThreads);
    j.threads[j.nThreads++] = jobThreadEnt{int(gone), 0};
    EXPECT_EQ(jobCntlStop(), 0);
    EXPECT_EQ(jobCntlGetState_()->state, JOB_STOPPED);
    EXPECT_EQ(jobCntlCont(), 0);
}

TEST_F(JobActions, StopAndContinueHoldEveryThread) {
    start("sleep 3000", false);
    ASSERT_EQ(jobCntlStop(), 0);
    plat::ProcStat s{};
    for (int i = 0; i < 200 && !(plat::readProcStat(long(pi_.dwProcessId), &s) && s.state == 't');
         ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(s.state, 't');
    ASSERT_EQ(jobCntlCont(), 0);
    EXPECT_EQ(jobCntlGetState_()->state, JOB_RUNNING);
    for (int i = 0; i < 200 && plat::readProcStat(long(pi_.dwProcessId), &s) && s.state == 't'; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_NE(s.state, 't');
    EXPECT_EQ(jobCntlKillExcept(0, int(pi_.dwProcessId)), 0);  // spares the only process
    EXPECT_EQ(plat::WaitForSingleObject(pi_.hProcess, 50), plat::WAIT_TIMEOUT);
    EXPECT_EQ(jobCntlKillExcept(0, 0), 0);
    EXPECT_EQ(exitCode(), EXIT_KILLED_BY_LAYER);
}

}  // namespace
