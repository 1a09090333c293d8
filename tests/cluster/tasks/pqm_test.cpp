// The pqm.info line format and path forms (each path form in a process of its own: the path is
// made once), and a job's usage record.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "base/error.h"
#include "cluster/pqm.h"
#include "net/ns.h"
#include "net/xdr.h"
#include "winnt/posix.h"

namespace {

using namespace qrn;

class Pqm : public ::testing::Test {
protected:
    void SetUp() override {
        // A fixed host name makes the expected paths predictable, since each ends in it or has it
        // before the user id.
        setenv("VIRTUAL_HOSTNAME", "hostp", 1);
        const char *h = qn_getmyhostname2();
        ASSERT_NE(h, nullptr);
        host_ = h;
    }
    void TearDown() override { unsetenv("VIRTUAL_HOSTNAME"); }
    std::string host_;
};

TEST(PqmFormat, ThirteenValuesInTheirOrder) {
    char buf[128];
    // The result counts the conversions, not the characters written.
    EXPECT_EQ(getPQMLineFormat(buf, sizeof buf), 13);
    EXPECT_STREQ(buf, "%d %d %d %d %lu %lu %ld %ld %I64u %I64u %I64u %d %d\n");
    // The format does not fit in 20 bytes, so the buffer is left empty rather than holding a
    // cut-off format.
    char small[20];
    EXPECT_EQ(getPQMLineFormat(small, sizeof small), -1);
    EXPECT_STREQ(small, "");
}

TEST_F(Pqm, DefaultPathIsKept) {
    const char *p = getPQMInfoDir();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(std::string(p), "/tmp/pqm.info." + host_);
    // Comparing pointers shows that the stored path comes back and the new arguments are ignored.
    EXPECT_EQ(getPQMInfoDirWith("/info", "1", "/logs"), p);
    EXPECT_EQ(std::string(getPQMInfoDir()), "/tmp/pqm.info." + host_);
}

TEST_F(Pqm, LogDirectoryFormFirst) {
    const char *p = getPQMInfoDirWith(nullptr, "1", "/logs");
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(std::string(p), "/logs/pqm.info." + host_);
    EXPECT_EQ(std::string(getPQMInfoDir()), "/logs/pqm.info." + host_);
}

TEST_F(Pqm, InfoDirectoryForm) {
    // The info directory wins over the log directory when both are given.
    const char *p = getPQMInfoDirWith("/info", "1", "/logs");
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(std::string(p), "/info/pqm.info." + host_);
}

TEST_F(Pqm, DebugWithoutLogDirectoryNamesTheUser) {
    // With neither directory given, the path falls back to /tmp and the user id is appended to the
    // host name.
    const char *p = getPQMInfoDirWith(nullptr, "1", nullptr);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(std::string(p), "/tmp/pqm.info." + host_ + "." + std::to_string(qrn::getuid()));
}

TEST(PqmJob, NoUsageForAProcessWithoutAJob) {
    int pid = static_cast<int>(::getpid());
    // The test's own process is expected to run outside a job, so there is no record to return.
    // Releasing a null record is allowed.
    EXPECT_EQ(getJInfo_(nullptr, &pid), nullptr);
    EXPECT_EQ(getJInfo_(nullptr, nullptr), nullptr);
    freeJInfo(nullptr);
}

}  // namespace
