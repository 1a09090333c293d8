#include "base/log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "base/error.h"
#include "plat/eventlog.h"
#include "plat/test_fixture.h"

namespace {

using namespace qrn;

class Log : public plat::test::StateRootTest {
protected:
    void SetUp() override {
        StateRootTest::SetUp();
        setenv("VIRTUAL_HOSTNAME", "hostA:7", 1);
        dir_ = root().path("logs");
        ASSERT_EQ(mkdir(dir_.c_str(), 0755), 0);
    }
    void TearDown() override {
        unsetenv("VIRTUAL_HOSTNAME");
        StateRootTest::TearDown();
    }
    // Opens the main log of `name` in the test's log directory.
    void open(const char *name, const char *mask = nullptr) {
        snprintf(prog_, sizeof prog_, "%s", name);
        qn_initlog(prog_, dir_.c_str(), 0, mask);
    }
    std::string logPath(const std::string &ident) const {
        return dir_ + "/" + ident + ".log.hostA.7.txt";
    }
    static std::string slurp(const std::string &path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    static std::vector<std::string> lines(const std::string &text) {
        std::vector<std::string> out;
        std::stringstream ss(text);
        for (std::string l; std::getline(ss, l);) out.push_back(l);
        return out;
    }
    // The text after "time pid:tid " of a line.
    static std::string body(const std::string &line) {
        static const std::regex head(R"(^[A-Z][a-z]{2} [ 0-9]\d \d\d:\d\d:\d\d \d{4} \d+:\d+ )");
        std::smatch m;
        if (!std::regex_search(line, m, head)) return "<no header: " + line + ">";
        return m.suffix();
    }
    std::string dir_;
    char prog_[256];
};

TEST_F(Log, StderrLineFormat) {
    char prog[] = "C:\\qrn\\bin\\VQKILL.EXE";
    qn_initlogver(prog, nullptr, 1, "LOG_WARNING", "10.1.0");
    EXPECT_STREQ(prog, "C:\\qrn\\bin\\VQKILL");
    EXPECT_EQ(getLogDest(), 2);
    testing::internal::CaptureStderr();
    std::time_t before = std::time(nullptr);
    qn_log(LOG_ERR, "hello %d %s", 5, "x");
    qn_log(LOG_INFO, "not shown");
    std::string out = testing::internal::GetCapturedStderr();
    std::vector<std::string> l = lines(out);
    ASSERT_EQ(l.size(), 1u) << out;
    EXPECT_EQ(body(l[0]), "3 10.1.0 hello 5 x");
    // Style-2 time text and "pid:tid", checked against strftime.
    char want[64];
    strftime(want, sizeof want, "%b %e %H:%M:%S %Y", localtime(&before));
    EXPECT_EQ(l[0].substr(0, 11), std::string(want).substr(0, 11));
    std::string pidtid = " " + std::to_string(getpid()) + ":" + std::to_string(gettid()) + " ";
    EXPECT_EQ(l[0].substr(20, pidtid.size()), pidtid);
}

TEST_F(Log, NothingBeforeTheLogIsOpened) {
    testing::internal::CaptureStderr();
    qn_log(LOG_EMERG, "dropped");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(getLogMask(), 0);
    EXPECT_TRUE(plat::eventlogRead().empty());
}

TEST_F(Log, DirectivesUseTheCallersErrors) {
    char prog[] = "cmd";
    qn_initlog(prog, nullptr, 1, "LOG_DEBUG");
    testing::internal::CaptureStderr();
    qnerrno = 7;
    plat::SetLastError(10061);
    errno = ENOENT;
    qn_log(LOG_ERR, "%s: %M; %d%%", "f", 50);
    errno = ENOENT;
    qn_log(LOG_ERR, "%s: open failed: %m", "g");
    std::vector<std::string> l = lines(testing::internal::GetCapturedStderr());
    ASSERT_EQ(l.size(), 2u);
    EXPECT_EQ(body(l[0]), "3 3.4.0 f: A socket operation has failed: Connection refused; 50%");
    EXPECT_EQ(body(l[1]), std::string("3 3.4.0 g: open failed: ") + strerrordesc_np(ENOENT));
}

TEST_F(Log, RepeatedLinesAreCounted) {
    char prog[] = "cmd";
    qn_initlog(prog, nullptr, 1, nullptr);
    testing::internal::CaptureStderr();
    for (int i = 0; i < 3; ++i) qn_log(LOG_ERR, "same");
    qn_log(LOG_ERR, "other");
    plat::test::setClockOffset(0);
    qn_log(LOG_ERR, "other");
    plat::test::setClockOffset(600);
    qn_log(LOG_ERR, "other");
    std::vector<std::string> l = lines(testing::internal::GetCapturedStderr());
    ASSERT_EQ(l.size(), 5u);
    EXPECT_EQ(body(l[0]), "3 3.4.0 same");
    EXPECT_EQ(body(l[1]), "Last message repeated 2 time(s).");
    EXPECT_EQ(body(l[2]), "3 3.4.0 other");
    // The repeat of "other" is reported before the text is written again after 600 s.
    EXPECT_EQ(body(l[3]), "Last message repeated 1 time(s).");
    EXPECT_EQ(body(l[4]), "3 3.4.0 other");
}

TEST_F(Log, FileLogAndItsName) {
    open("sub/dir/daemon.exe", "LOG_INFO");
    EXPECT_STREQ(prog_, "sub/dir/daemon");
    EXPECT_EQ(std::string(getLogFilePath()), logPath("daemon"));
    qn_log(LOG_INFO, "to the file");
    std::vector<std::string> l = lines(slurp(logPath("daemon")));
    ASSERT_EQ(l.size(), 1u);
    EXPECT_EQ(body(l[0]), "6 3.4.0 to the file");
    EXPECT_EQ(getLogDest(), 1);
    struct stat st {};
    ASSERT_EQ(stat(logPath("daemon").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
}

}  // namespace
