/*
 * Checks what a command does at start-up: _qn_initdebug reads qrn.conf from the directory in
 * QRN_ENVDIR and sets qnPrivilegedCmd from the command's name, and opensocks_ reserves sockets
 * that isLibrarySocket later recognises. It also covers the user id wrappers and the switch for
 * logging executed commands. The privilege flag, the parameters and the socket slots belong to the
 * whole process, so tests set the ones they depend on first and close the sockets they opened.
 */
#include "base/cmdinit.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "base/confenv.h"
#include "base/error.h"
#include "base/log.h"
#include "net/hostindex.h"
#include "plat/eventlog.h"
#include "plat/proc.h"
#include "plat/test_fixture.h"

namespace {

using namespace qrn;

// The base fixture is set up first because root() supplies the paths, and torn down last. No
// qrn.conf exists until a test calls writeConf, which the missing-configuration test relies on.
class CmdInit : public plat::test::StateRootTest {
protected:
    void SetUp() override {
        StateRootTest::SetUp();
        setenv("VIRTUAL_HOSTNAME", "hostA", 1);
        envDir_ = root().path("env");
        logDir_ = root().path("logs");
        ASSERT_EQ(mkdir(envDir_.c_str(), 0755), 0);
        ASSERT_EQ(mkdir(logDir_.c_str(), 0755), 0);
        setenv("QRN_ENVDIR", envDir_.c_str(), 1);
    }
    void TearDown() override {
        unsetenv("QRN_ENVDIR");
        unsetenv("VIRTUAL_HOSTNAME");
        StateRootTest::TearDown();
    }
    // The temporary stream closes at the end of the statement, so the file is complete before it
    // is read. Each call replaces the file; extra goes last and must bring its own newline.
    void writeConf(const std::string &extra = "") {
        std::ofstream(envDir_ + "/qrn.conf")
            << "QRN_CMD_LOGDIR=" << logDir_
            << "\nQRN_CMD_LOG_MASK=LOG_DEBUG\nQRN_ENABLE_TAV=n\nQRN_CONFDIR=" << envDir_
            << "\nQRN_SERVERDIR=/srv\n"
            << extra;
    }
    std::string envDir_, logDir_;
};

TEST_F(CmdInit, PrivilegedCommandsByTheirLastComponent) {
    writeConf();
    // Both slash kinds separate components, and an .exe ending is dropped in either case. Another
    // ending stays part of the name, so "qnadmin.old" is not qnadmin.
    struct Case {
        const char *path;
        int flag;
    } cases[] = {
        {"C:\\qrn\\bin\\qnadmin.EXE", 1}, {"/opt/qrn/qnadmin", 1}, {"qnadmin.old", 0},
        {"C:\\qrn\\bin/qnrun.exe", 1},    {"qnstat", 0},
    };
    for (const Case &c : cases) {
        // Cleared for each case, so a 1 from the case before can't pass for this one's result.
        qnPrivilegedCmd = 0;
        char path[128];
        snprintf(path, sizeof path, "%s", c.path);
        EXPECT_EQ(_qn_initdebug(path), 0) << c.path << " qnerrno " << qnerrno;
        EXPECT_EQ(qnPrivilegedCmd, c.flag) << c.path;
    }
    // 255 is (1 << 8) - 1: the eight syslog priorities from 0 up to LOG_DEBUG, 7.
    EXPECT_EQ(getLogMask(), 255);  // QRN_CMD_LOG_MASK took effect
    qnPrivilegedCmd = 0;
    EXPECT_EQ(_qn_initdebug(nullptr), 0);
    EXPECT_EQ(qnPrivilegedCmd, 0);
}

// With QRN_AUTH set, qnrun loses the privilege it has in the test above, while qnadmin keeps it.
TEST_F(CmdInit, AuthLeavesOnlyQnadminPrivileged) {
    writeConf("QRN_AUTH=eauth\n");
    char run[] = "qnrun";
    EXPECT_EQ(_qn_initdebug(run), 0);
    EXPECT_EQ(qnPrivilegedCmd, 0);
    char admin[] = "qnadmin";
    EXPECT_EQ(_qn_initdebug(admin), 0);
    EXPECT_EQ(qnPrivilegedCmd, 1);
}

TEST_F(CmdInit, ALongAuthValueIsSetAllTheSame) {
    // At 300 characters the value still has to count as set; taken for missing, it would leave
    // qnrun privileged.
    writeConf("QRN_AUTH=" + std::string(300, 'e') + "\n");
    char run[] = "qnrun";
    qnPrivilegedCmd = 0;
    EXPECT_EQ(_qn_initdebug(run), 0);
    EXPECT_EQ(qnPrivilegedCmd, 0);
}

TEST_F(CmdInit, MissingConfigurationIsReportedOnTheErrorStream) {
    char path[] = "C:\\bin\\qnstat.exe";
    testing::internal::CaptureStderr();
    EXPECT_EQ(_qn_initdebug(path), -1);
    std::string err = testing::internal::GetCapturedStderr();
    // Without a qrn.conf under QRN_ENVDIR the system root's is tried.
    EXPECT_NE(err.find(" 3 "), std::string::npos) << err;
    EXPECT_NE(err.find("_qn_initdebug: initenv_:fopen("), std::string::npos) << err;
    EXPECT_NE(err.find("qrn.conf) failed, No such file or directory."), std::string::npos) << err;
}

TEST_F(CmdInit, ReservedSocketsFillTheirSlots) {
    setBaseParam("QRN_AUTH", "eauth");  // no reserved port needed
    // 0 and 300 both end in the default of 15 sockets, whereas 7, further down, is taken as given.
    for (int n : {0, 300}) {
        EXPECT_EQ(opensocks_(n), 15) << n;
        EXPECT_EQ(qnReservedSockCount, 15);
        // Slots start at 20, so 15 sockets fill 20 to 34 and slot 35 stays -1.
        for (int i = 20; i < 35; ++i) {
            int type = 0;
            socklen_t len = sizeof type;
            // Asking the kernel for the type proves that the slot holds an open socket, not just a
            // number.
            EXPECT_EQ(getsockopt(qnReservedSocks[i], SOL_SOCKET, SO_TYPE, &type, &len), 0) << i;
            EXPECT_EQ(type, SOCK_STREAM);
        }
        EXPECT_EQ(qnReservedSocks[35], -1);
        // A reserved socket belongs to the library only for a privileged command.
        qnPrivilegedCmd = 0;
        EXPECT_EQ(isLibrarySocket(qnReservedSocks[20]), 0);
        qnPrivilegedCmd = 1;
        EXPECT_EQ(isLibrarySocket(qnReservedSocks[20]), 1);
        // The next opensocks_ fills the same slots again, so sockets left open here would be lost.
        for (int i = 20; i < 35; ++i) close(qnReservedSocks[i]);
    }
    qnPrivilegedCmd = 0;
    EXPECT_EQ(opensocks_(7), 7);
    for (int i = 20; i < 27; ++i) close(qnReservedSocks[i]);
}

// A child with room for five more descriptors gets five sockets.
TEST_F(CmdInit, ReservedSocketsStopAtTheDescriptorLimit) {
    setBaseParam("QRN_AUTH", "eauth");
    // The lowered limit can't be raised again without privilege, so it is applied in a child and
    // the test process keeps its own.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        int limit = 0, free = 0;
        // Stops one past the fifth free descriptor. With only 0, 1 and 2 open, the free ones are 3
        // to 7 and the limit becomes 8, as RLIMIT_NOFILE is one above the highest number allowed.
        while (free < 5) {
            if (fcntl(limit, F_GETFD) < 0) ++free;
            ++limit;
        }
        rlimit rl{static_cast<rlim_t>(limit), static_cast<rlim_t>(limit)};
        if (setrlimit(RLIMIT_NOFILE, &rl) != 0) _exit(100);
        int n = opensocks_(15);
        bool filled = n == 5;
        for (int i = 20; i < 25 && filled; ++i) filled = qnReservedSocks[i] >= 0;
        // _exit skips the test framework's own shutdown in the child. A code of 10 + n tells how
        // many sockets were opened, and 100 means the limit couldn't be set.
        _exit(filled ? 0 : 10 + (n < 0 ? 0 : n));
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(CmdInit, LibrarySocketsOfTheHostIndex) {
    EXPECT_EQ(isLibrarySocket(77), 0);
    // No descriptor 77 is opened here: the answer follows the host index entry and ends with its
    // removal.
    hostIndexSet("somehost", 77, -1, -1);
    EXPECT_EQ(isLibrarySocket(77), 1);
    hostSockRemove(77);
    EXPECT_EQ(isLibrarySocket(77), 0);
}

int sum(int a, int b) {
    return a + b;
}

TEST_F(CmdInit, SetXUidAndTwoArgs) {
    EXPECT_EQ(qrnSetXUid(0, 5, 6, 0, qrnSetUidRoutine()), 0);
    EXPECT_EQ(qrnSetXUid(0, 5, 6, 0, qrnSetEuidRoutine()), 0);
    EXPECT_EQ(qrnSetXUid(0, 5, 6, 0, qrnSetReuidRoutine()), 0);
    // A null routine is accepted as well and reports success.
    EXPECT_EQ(qrnSetXUid(0, 5, 6, 0, nullptr), 0);
    EXPECT_EQ(callWithTwoArgs(2, 3, sum), 5);
}

TEST_F(CmdInit, ExecLogFollowsTheSwitch) {
    setBaseParam("QRN_LOG_MASK_WIN", "LOG_INFO");
    // The event log takes the lines of the daemons it knows: this process plays one.
    plat::test::setImageName("kod.exe");
    // "no" must leave the event log empty; the two values after it both count as on, which is why
    // exactly two entries are expected.
    setBaseParam("QRN_MLS_LOG", "no");
    qrnExecLog("qnrun -m hostA sleep 1");
    EXPECT_TRUE(plat::eventlogRead().empty());
    // A long value is read whole, as a short one.
    setBaseParam("QRN_MLS_LOG", ("y" + std::string(300, 'e')).c_str());
    qrnExecLog("qnrun -m hostA sleep 2");
    setBaseParam("QRN_MLS_LOG", "Yes");
    qrnExecLog("qnrun -m hostA sleep 1");
    auto entries = plat::eventlogRead();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_NE(entries[0].strings.at(0).find(" cmd - 'qnrun -m hostA sleep 2'"), std::string::npos);
    // Drops the entry of the long value, so the checks below look at the one written under "Yes".
    entries.erase(entries.begin());
    EXPECT_EQ(entries[0].type, 4);  // informational
    ASSERT_FALSE(entries[0].strings.empty());
    const std::string &text = entries[0].strings[0];
    EXPECT_EQ(text.rfind("qrnExecLog: user - ", 0), 0u) << text;
    EXPECT_NE(text.find(" cmd - 'qnrun -m hostA sleep 1'"), std::string::npos);
    // Image name and mask outlive the test, so both are put back for those that follow.
    plat::test::setImageName(nullptr);
    setBaseParam("QRN_LOG_MASK_WIN", nullptr);
}

}  // namespace
