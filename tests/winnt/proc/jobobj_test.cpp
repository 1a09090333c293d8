// Exit statuses, job objects made through the stand-in, and the PATH prepend.
#include "net/xdr.h"  // before the layer: the RPC headers define TRUE and FALSE

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "base/bitset.h"
#include "plat/proc.h"
#include "plat/test_fixture.h"
#include "plat/watch.h"
#include "tests/support/wait.h"
#include "winnt/jobobj.h"
#include "winnt/signum.h"

namespace {

using namespace qrn;

const std::string kChild = std::string(QRN_BUILD_DIR) + "/helpers/child";

// Compares the complete wait status for each Windows exit code. An ordinary code moves up one
// byte, so 3 becomes 0x300, while a code mapped to a signal becomes the bare number in the low
// byte. Unmapped neighbours of mapped codes pin the edges: 0x80000005 shifted left by 8 in 32 bits
// loses its top byte and gives 0x500, though 0x80000004 gives 11.
TEST(ExitStatus, ExitCodeMap) {
    struct Case {
        std::uint32_t code;
        int status;
    } cases[] = {
        {0, 0},
        {3, 0x300},
        {0x1234, 0x123400},
        {0xC000013A, 6},
        {0x1000007, 7},
        {0x80000001, 11},
        {0x80000004, 11},
        {0x80000005, 0x00000500},
        {0xC0000006, 11},
        {0xC0000025, 11},
        {0xC0000026, 11},
        {0xC000008C, 11},
        {0xC0000005, 10},
        {0xC0000094, 10},  // integer divide by zero: SIGSEGV, not SIGFPE
        {0xC0000095, 10},
        {0xC00000FD, 10},
        {0xC00002C9, 10},
        {0xC000001D, 5},
        {0xC0000096, 5},
        {0xC000008D, 3},
        {0xC0000090, 3},
        {0xC0000093, 3},
        {0xC00002B4, 3},
        {0xC00002B5, 3},
        {0xC00002B6, int(0xC00002B6u << 8)},
        {0xC0000097, int(0xC0000097u << 8)},
    };
    for (const auto &c : cases)
        EXPECT_EQ(exitCodeToWaitStatus_(c.code), c.status) << std::hex << c.code;
    EXPECT_EQ(mkSigWaitStatus_(SIGTERM_), 11);
    EXPECT_EQ(mkExitWaitStatus_(1), 0x100);
}

TEST(JobObject, Name) {
    char buf[1024];
    jobObjectName(4711, buf, sizeof buf);
    EXPECT_STREQ(buf, "Global\\QRNJob4711");
    // Eight bytes hold seven characters and the NUL, so the name is cut after its backslash and is
    // still terminated.
    char small[8];
    jobObjectName(4711, small, sizeof small);
    EXPECT_STREQ(small, "Global\\");
}

class JobTest : public plat::test::StateRootTest {
public:
    // Kills each child and waits up to 10 s for its end while its handle is still open, then
    // closes the job, and runs the base tear-down last.
    void TearDown() override {
        for (auto &p : kids_) {
            plat::TerminateProcess(p.hProcess, 1);
            plat::WaitForSingleObject(p.hProcess, 10000);
            plat::CloseHandle(p.hProcess);
            plat::CloseHandle(p.hThread);
        }
        if (job_) plat::CloseHandle(job_);
        // The hook may still hold a pointer to a local of the finished test body, so it is cleared
        // before anything can query the pid list again.
        plat::test::onJobPidQuery(nullptr, nullptr);
        StateRootTest::TearDown();
    }
    // A job object named for our own pid, holding `n` sleeping helper children.
    unsigned makeJob(int n) {
        unsigned id = plat::GetCurrentProcessId();
        char name[1024];
        jobObjectName(id, name, sizeof name);
        job_ = plat::CreateJobObjectA(nullptr, name);
        EXPECT_NE(job_, 0);
        for (int i = 0; i < n; ++i) addChild();
        return id;
    }
    // Starts a child that sleeps for 30 s, so it stays alive until a test ends it, and puts it
    // into job_, which must exist by then. CreateProcessA needs a writable command line, hence the
    // local string.
    plat::PROCESS_INFORMATION addChild() {
        std::string cmd = kChild + " sleep 30000";
        plat::STARTUPINFOA si{};
        si.cb = sizeof si;
        plat::PROCESS_INFORMATION pi{};
        EXPECT_TRUE(plat::CreateProcessA(nullptr, cmd.data(), nullptr, nullptr, 0, 0, nullptr,
                                         nullptr, &si, &pi));
        EXPECT_TRUE(plat::AssignProcessToJobObject(job_, pi.hProcess));
        kids_.push_back(pi);
        return pi;
    }
    plat::HANDLE job_ = 0;
    // Owns the process and thread handles of the children in the order they were added; TearDown
    // closes them.
    std::vector<plat::PROCESS_INFORMATION> kids_;
};

// Each call has its own way to say that no job exists for the pid: a zero handle, -1 from the
// kill, and 0 from the usage call, where 1 means success.
TEST_F(JobTest, MissingJobObject) {
    EXPECT_EQ(openJobObjectForPid(999999), 0);
    EXPECT_EQ(killJobObject_(999999, SIGKILL_), -1);
    jRusage ru{};
    EXPECT_EQ(getJRusageForPid_(999999, &ru), 0);
}

TEST_F(JobTest, PidListIsReadAgainWhenTheJobGrows) {
    makeJob(2);
    struct Grow {
        JobTest *t;
        int left;
    } grow{this, 1};
    plat::test::onJobPidQuery(
        [](void *p) {
            auto *g = static_cast<Grow *>(p);
            // Only the first query adds a child: left goes from 1 to 0, and later queries find it
            // at 0 or below. Without this bound each new reading would meet a job that had grown
            // again.
            if (g->left-- > 0) g->t->addChild();
        },
        &grow);
    plat::JOBOBJECT_BASIC_PROCESS_ID_LIST *list = getJobObejctPidList_(job_);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->NumberOfAssignedProcesses, 3u);
    EXPECT_EQ(list->NumberOfProcessIdsInList, 3u);
    freePidList(list);
    EXPECT_EQ(getNumThreads_(kids_[0].dwProcessId), 1);
    EXPECT_EQ(isProcessInJob_(kids_[0].hProcess, job_), 1);
    EXPECT_EQ(isProcessInJob_(plat::GetCurrentProcess(), job_), 0);
    // With the system function hidden the answer falls back to 1, even for this process, which was
    // just found to be outside the job.
    plat::test::hideIsProcessInJob(true);
    EXPECT_EQ(isProcessInJob_(plat::GetCurrentProcess(), job_), 1);
    plat::test::hideIsProcessInJob(false);
    EXPECT_EQ(isProcessInJob_(0, job_), 0);
}

TEST_F(JobTest, UsageRoundsHalfSecondsUp) {
    unsigned id = makeJob(2);
    char name[64];
    jobObjectName(id, name, sizeof name);
    plat::test::setJobAccounting(name, 15000000, 4000000, 1 << 20);  // 1.5 s user, 0.4 s system
    plat::test::setProcessMemory(2 << 20, 1 << 20);
    long rec[19];
    ASSERT_EQ(getJobObjectRusage(job_, rec), 1);
    EXPECT_EQ(rec[0], 1);
    EXPECT_EQ(rec[1], 500000);
    EXPECT_EQ(rec[2], 0);
    EXPECT_EQ(rec[3], 400000);
    EXPECT_EQ(rec[4], 1 << 20);
    jRusage ru{};
    ASSERT_EQ(getJRusageForPid_(id, &ru), 1);
    // Whole seconds here, rounded at the half: 1.5 s becomes 2 and 0.4 s becomes 0.
    EXPECT_EQ(ru.utime, 2);
    EXPECT_EQ(ru.stime, 0);
    EXPECT_EQ(ru.npids, 2);
    EXPECT_EQ(ru.npgids, 1);
    ASSERT_NE(ru.pgid, nullptr);
    EXPECT_EQ(ru.pgid[0], std::int32_t(id));
    ASSERT_NE(ru.pidInfo, nullptr);
    EXPECT_EQ(ru.pidInfo[0].pgid, std::int32_t(id));
    EXPECT_EQ(ru.mem, 2 * 2048);            // KB, two members
    EXPECT_EQ(ru.swap, 2 * (1024 + 2048));  // page file plus working set
    EXPECT_EQ(ru.nthreads, 2);
    // The caller owns both arrays and releases them with free.
    std::free(ru.pidInfo);
    std::free(ru.pgid);
    plat::test::setProcessMemory(0, 0);
}

TEST_F(JobTest, SignalsToTheJob) {
    unsigned id = makeJob(2);
    EXPECT_EQ(killJobObject_(id, SIGHUP_), 0);
    EXPECT_EQ(killJobObject_(id, 0), 0);
    for (auto &k : kids_) EXPECT_EQ(plat::WaitForSingleObject(k.hProcess, 50), plat::WAIT_TIMEOUT);
    auto stateOf = [](plat::DWORD pid) {
        plat::ProcStat st{};
        return plat::readProcStat(long(pid), &st) ? st.state : '?';
    };
    auto waitState = [&](plat::DWORD pid, bool stopped) {
        // One comparison serves both directions, waiting for state T when stopped is true and for
        // another state when it is false. The state may change some time after the call returns,
        // so it is polled.
        return qrntest::waitUntil([&] { return (stateOf(pid) == 'T') == stopped; },
                                  std::chrono::seconds(10));
    };
    EXPECT_EQ(killJobObject_(id, SIGSTOP_), 0);
    for (auto &k : kids_) EXPECT_TRUE(waitState(k.dwProcessId, true));
    EXPECT_EQ(killJobObject_(id, SIGCONT_), 0);
    for (auto &k : kids_) EXPECT_TRUE(waitState(k.dwProcessId, false));
    EXPECT_EQ(killJobObject_(id, SIGTERM_), 0);
    for (auto &k : kids_) {
        ASSERT_EQ(plat::WaitForSingleObject(k.hProcess, 20000), plat::WAIT_OBJECT_0);
        plat::DWORD code = 0;
        EXPECT_TRUE(plat::GetExitCodeProcess(k.hProcess, &code));
        // SIGTERM_ ends the members with 0x1000007, which ExitCodeMap shows as status 7, not the
        // 11 of SIGTERM_.
        EXPECT_EQ(code, 0x1000007u);
    }
}

// The directory is matched without regard to case or a trailing backslash, and as a whole entry,
// so C:\binx is no match for C:\bin. A match further back is removed and the directory put in
// front, with result 1; a match already in front leaves PATH untouched, with result 0.
TEST(PathPrepend, Cases) {
    struct Case {
        const char *path;  // nullptr: unset
        const char *dir;
        int result;
        const char *after;
    } cases[] = {
        {"C:\\x;c:\\BIN;C:\\y", "C:\\bin\\", 1, "C:\\bin;C:\\x;C:\\y"},
        {"C:\\bin;C:\\x", "C:\\bin\\", 0, "C:\\bin;C:\\x"},
        {"c:\\BIN\\;C:\\x", "C:\\bin", 0, "c:\\BIN\\;C:\\x"},
        {"C:\\x;C:\\bin", "C:\\bin", 1, "C:\\bin;C:\\x"},
        {"C:\\x", "C:\\bin", 1, "C:\\bin;C:\\x"},
        {"C:\\x;C:\\binx", "C:\\bin", 1, "C:\\bin;C:\\x;C:\\binx"},
        {nullptr, "C:\\bin", 1, "C:\\bin;"},
    };
    for (const auto &c : cases) {
        if (c.path)
            setenv("PATH", c.path, 1);
        else
            unsetenv("PATH");
        EXPECT_EQ(PrependPathIfNotAlreadyExists(c.dir), c.result) << (c.path ? c.path : "(unset)");
        const char *now = getenv("PATH");
        EXPECT_STREQ(now ? now : "(unset)", c.after);
    }
    std::string longPath(5000, 'a');
    setenv("PATH", longPath.c_str(), 1);
    EXPECT_EQ(PrependPathIfNotAlreadyExists("C:\\bin"), 1);
    EXPECT_EQ(std::string(getenv("PATH")), "C:\\bin;" + longPath);
}

}  // namespace

// The unit for limits is decided once per process, so each case runs in a child of its own.
TEST(MemInLimitUnit, KilobytesUnlessAUnitIsChosen) {
    struct Case {
        const char *unit;
        std::uint64_t bytes;
        std::int64_t want;
    } cases[] = {
        {nullptr, 3u << 20, 3072},  // undecided: KB
        {"", 5000, 4},              // bytes chosen (0): still KB, shifted
        {"M", 3u << 20, 3},         // scaled up to MB
        {"KB", 1536, 2},            // rounded to the nearest below 1 MiB
        {"G", 3ull << 30, 3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.unit ? c.unit : "(undecided)");
        // The forked child reports through its exit code, since nothing it sets in memory reaches
        // this process; the unit it chooses is gone with it.
        EXPECT_EXIT(
            {
                if (c.unit) getUnitForLimits(c.unit);
                std::_Exit(memInLimitUnit(c.bytes) == c.want ? 0 : 1);
            },
            ::testing::ExitedWithCode(0), "");
    }
}
