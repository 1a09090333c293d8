// Reading the Parameters sections of the Quorbel files.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "vqkill/brokerconf.h"
#include "vqkill/cmd.h"

namespace {

// Gives each test a directory of its own with one Quorbel file in it, and a parameter record that
// readBody fills and TearDown releases.
class Section : public ::testing::Test {
protected:
    std::string path;
    // readBody does not clear this record, so a test that reads twice has to call freeBrokerParams
    // in between if the second read must not see values of the first.
    qrn::brokerParams p{};
    void SetUp() override {
        // mkdtemp writes the chosen name over the X characters, so this must be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/vqkill-conf-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        path = std::string(tmpl) + "/qrn.quorbel";
    }
    void TearDown() override {
        qrn::freeBrokerParams(&p);
        std::filesystem::remove_all(std::filesystem::path(path).parent_path());
    }
    // Writes the body of a Parameters section and reads it with the reader of `old` format.
    int readBody(const std::string &body, bool old = false) {
        // The stream is a temporary, closed at the end of this statement, so the text is in the
        // file before fopen. No "Begin Parameters" line is written: the readers are called at the
        // point just after it.
        std::ofstream(path) << body << "End Parameters\n";
        FILE *fp = std::fopen(path.c_str(), "r");
        int line = 1;
        int rc = old ? qrn::doParams(fp, path.c_str(), &line, &p)
                     : qrn::doParams2(fp, path.c_str(), &line, &p);
        std::fclose(fp);
        return rc;
    }
};

TEST_F(Section, StoresTheKeysTheClientUses) {
    ASSERT_EQ(readBody("PORT = 6879\nHOSTS = (alpha beta)\nADMIN = qnadmin\nLIB_CONNTIMEOUT = 2\n"
                       "LOG_EVENT = y\nQN_LOG_MASK = LOG_DEBUG\nQN_DEBUG_CMD = \"LC_COMM\"\n"
                       "CLUSTER_MODE = YES\nMQD_REFRESH_INTERVAL = 0\nMQD_RETRY_TIMES = 0\n"
                       "HIST_HOURS = 5\n"),
              0);
    EXPECT_EQ(p.port, 6879);
    EXPECT_STREQ(p.hosts, "alpha beta");
    EXPECT_STREQ(p.admin, "qnadmin");
    EXPECT_EQ(p.connTimeout, 2);
    // The body has no LIB_RECVTIMEOUT line, so this 5 does not come from that key.
    EXPECT_EQ(p.recvTimeout, 5);
    EXPECT_STREQ(p.logEvent, "y");
    EXPECT_STREQ(p.logMask, "LOG_DEBUG");
    EXPECT_STREQ(p.cmdDebug, "LC_COMM");
    EXPECT_EQ(p.vqcDebug, nullptr);
    EXPECT_EQ(p.clusterMode, 1);
    // Zero is a value in its own right for both MQD keys; the retry count does not fall back to 3
    // as it does for unusable text.
    EXPECT_EQ(p.mqdRefreshInterval, 0);
    EXPECT_EQ(p.mqdRetryTimes, 0);
}

TEST_F(Section, RetryTimesThatAreNoCountGiveThree) {
    // A negative number, a word and a number one above the largest int; each gives 3, as does
    // leaving the key out.
    for (const char *v : {"-1", "x", "2147483648"}) {
        SCOPED_TRACE(v);
        ASSERT_EQ(readBody(std::string("PORT=1\nHOSTS=h\nADMIN=a\nMQD_RETRY_TIMES=") + v + "\n"),
                  0);
        EXPECT_EQ(p.mqdRetryTimes, 3);
    }
    ASSERT_EQ(readBody("PORT=1\nHOSTS=h\nADMIN=a\n"), 0);
    EXPECT_EQ(p.mqdRetryTimes, 3);
}

TEST_F(Section, PortsAndTimeOutsThatDoNotFit) {
    // A port above 65535 or below 0 becomes 0 and is not cut to 16 bits, which would turn 109695
    // into 44159. Time-outs are held to the range of int instead, and digits before other text
    // still count: "12abc" gives 12, "x" gives 0.
    struct Row {
        const char *port, *timeout;
        int wantPort, wantTimeout;
    } rows[] = {
        {"65535", "2147483647", 65535, 2147483647},
        {"65536", "99999999999", 0, 2147483647},
        {"109695", "-99999999999", 0, -2147483647 - 1},
        {"-1", "12abc", 0, 12},
        {"0", "x", 0, 0},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.port);
        // Both readers must agree on each row. The old format puts DXM_ before its keys and also
        // needs DXM_WORK_DIR, which is why that line is added for it alone.
        for (bool old : {false, true}) {
            const std::string prefix = old ? "DXM_" : "";
            ASSERT_EQ(readBody(prefix + "PORT = " + r.port + "\n" + prefix + "HOSTS = h\n" +
                                   prefix + "ADMIN = a\n" + prefix + "LIB_RECVTIMEOUT = " +
                                   r.timeout + "\n" + (old ? "DXM_WORK_DIR = /w\n" : ""),
                               old),
                      0);
            EXPECT_EQ(p.port, r.wantPort);
            EXPECT_EQ(p.recvTimeout, r.wantTimeout);
            // Released after each round, so that the next read fills an empty record.
            qrn::freeBrokerParams(&p);
        }
    }
}

TEST_F(Section, AnUnclosedQuoteInADebugValueIsTheEmptyText) {
    // One value has text after the lone quote and one has nothing; both come out the same, so the
    // x is dropped.
    ASSERT_EQ(readBody("PORT=1\nHOSTS=h\nADMIN=a\nQN_DEBUG_VQC = \"x\nQN_DEBUG_CMD = \"\n"), 0);
    EXPECT_STREQ(p.vqcDebug, "");
    EXPECT_STREQ(p.cmdDebug, "");
}

TEST_F(Section, AMissingRequiredKeyIsReported) {
    // The new format lacks ADMIN here and the old one HOSTS. Each reader has its own wording, and
    // the old one's message ends without a newline.
    testing::internal::CaptureStderr();
    EXPECT_EQ(readBody("PORT = 1\nHOSTS = h\n"), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "doParams2(): either PORT, HOSTS, or ADMIN is missing from " + path + "\n");
    testing::internal::CaptureStderr();
    EXPECT_EQ(readBody("DXM_PORT = 1\nDXM_ADMIN = a\n", true), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "doParams(): either DXM_PORT, DXM_HOSTS or DXM_ADMIN is missing from " + path);
}

TEST_F(Section, AnEmptySectionFails) {
    EXPECT_EQ(readBody(""), -1);
}

TEST_F(Section, TheOldFormatNeedsAWorkDirectory) {
    ASSERT_EQ(readBody("DXM_PORT = 9\nDXM_HOSTS = h\nDXM_ADMIN = a\nDXM_WORK_DIR = /w\n", true), 0);
    EXPECT_EQ(p.port, 9);
    EXPECT_STREQ(p.logMask, "LOG_WARNING");
    EXPECT_STREQ(p.logDir, "/tmp");
    EXPECT_STREQ(p.workDir, "/w");
    // Drops the "/w" of the first read, so that the second, which has no DXM_WORK_DIR, cannot
    // succeed on it.
    qrn::freeBrokerParams(&p);
    qrn::brokerErrno = qrn::BRKE_NO_ERR;
    EXPECT_EQ(readBody("DXM_PORT = 9\nDXM_HOSTS = h\nDXM_ADMIN = a\n", true), -1);
    EXPECT_EQ(qrn::brokerErrno, 19);
}

TEST(BrokerParams, IntegersAndTheCompletenessCheck) {
    EXPECT_EQ(qrn::parseIntParam("42"), 42);
    EXPECT_EQ(qrn::parseIntParam("-2147483647"), -2147483647);
    // Text that is not wholly a number gives -2147483647. The same number written out parses to
    // that value too, so a caller cannot tell the two apart.
    EXPECT_EQ(qrn::parseIntParam("4x"), -2147483647);
    EXPECT_EQ(qrn::parseIntParam(""), -2147483647);
    qrn::brokerParams p{};
    EXPECT_EQ(qrn::checkBrokerParams(&p), -1);
    // A local array, not heap memory, so this record must not be handed to freeBrokerParams. Hosts
    // alone are not enough for the check; hosts and a port are, even with no admin set.
    char hosts[] = "h";
    p.hosts = hosts;
    EXPECT_EQ(qrn::checkBrokerParams(&p), -1);
    p.port = 1;
    EXPECT_EQ(qrn::checkBrokerParams(&p), 0);
}

TEST(BrokerParams, EnvironmentReplacesWhatTheFilesSaid) {
    qrn::brokerParams p{};
    // A heap copy, because the record owns its strings and they are released with it.
    p.hosts = strdup("old");
    // The final 1 makes setenv replace a value the test process may have inherited.
    setenv("DXM_HOSTS", "new1 new2", 1);
    setenv("DXM_PORT", "77", 1);
    setenv("DXM_LIB_RECVTIMEOUT", "9", 1);
    setenv("DXM_WORK_DIR", "/w", 1);
    EXPECT_EQ(qrn::doEnvParams(&p), 0);
    EXPECT_STREQ(p.hosts, "new1 new2");
    EXPECT_EQ(p.port, 77);
    EXPECT_EQ(p.recvTimeout, 9);
    EXPECT_STREQ(p.workDir, "/w");
    qrn::freeBrokerParams(&p);
    // The pointers are cleared as well as freed, so the record can be filled again, as the Section
    // tests do.
    EXPECT_EQ(p.hosts, nullptr);
    EXPECT_EQ(p.workDir, nullptr);
}

}  // namespace
