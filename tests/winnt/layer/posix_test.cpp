// The POSIX replacements.
#include "winnt/posix.h"

#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <vector>

#include "base/confenv.h"
#include "layer_fixture.h"
#include "plat/reg.h"
#include "winnt/secdesc.h"

namespace {

using layertest::Layer;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

// Checks the replacements for POSIX calls, some of which do real work, such as reading directories
// and converting file times, while others just give a fixed answer. The class adds nothing to
// Layer, so each test starts from a fresh state root whose c directory is reached as c:\. Failures
// of the directory calls are read from errno. The working directory, descriptors and SYSTEMROOT
// belong to the whole process, so the tests that touch them put them back or release them.
class Posix : public Layer {};

TEST_F(Posix, SysconfTable) {
    // The value alone does not tell a handled name from an unhandled one: 6 and 4 both give 0, but
    // just 4 prints a message.
    struct Row {
        int name;
        long value;
        const char *printed;
    } rows[] = {{3, 1, ""},
                {5, 2048, ""},
                {6, 0, ""},
                {4, 0, "sysconf 4 not done.\n"},
                {30, 0, "sysconf 30 not done.\n"}};
    for (const auto &r : rows) {
        CaptureStdout();
        long v = qrn::sysconf(r.name);
        // stdio may still hold the text in its buffer, so it is flushed before the captured output
        // is read.
        fflush(stdout);
        EXPECT_EQ(v, r.value) << r.name;
        EXPECT_EQ(GetCapturedStdout(), r.printed) << r.name;
    }
}

TEST_F(Posix, DoNothingCallsAndChown) {
    std::string file = root().path("c/f");
    writeFile(file, "x");
    struct stat before {
    }, after{};
    ASSERT_EQ(stat(file.c_str(), &before), 0);
    // chown reports failure and leaves the owner alone, unlike setuid and setreuid below, which do
    // nothing and report success.
    EXPECT_EQ(qrn::chown(file.c_str(), 0, 0), -1);
    ASSERT_EQ(stat(file.c_str(), &after), 0);
    EXPECT_EQ(before.st_uid, after.st_uid);
    EXPECT_EQ(qrn::setuid(5), 0);
    EXPECT_EQ(qrn::setreuid(5, 6), 0);
    EXPECT_EQ(qrn::getgid(), 0);
    sigset_t set;
    // An emptied set would not hold this pattern, so finding it in the first byte shows that
    // sigemptyset left the set untouched.
    memset(&set, 0x5a, sizeof set);
    EXPECT_EQ(qrn::sigemptyset(&set), 0);
    EXPECT_EQ(reinterpret_cast<unsigned char *>(&set)[0], 0x5a);
    struct rlimit lim {};
    EXPECT_EQ(qrn::getrlimit(RLIMIT_NOFILE, &lim), 0);
    EXPECT_EQ(lim.rlim_cur, 2147483647u);
    EXPECT_EQ(lim.rlim_max, 2147483647u);
}

TEST_F(Posix, FileTimes) {
    // A tick is 100 ns: 10000015 ticks are 1 second and 15 ticks, and 15 / 10 is cut to 1
    // microsecond.
    plat::FILETIME ft{10000015u, 0};
    struct timeval tv {};
    qrn::fileTimeToTimeval(&tv, ft);
    EXPECT_EQ(tv.tv_sec, 1);
    EXPECT_EQ(tv.tv_usec, 1);
    // Past 32 bits: 2^32 + 5 ticks.
    plat::FILETIME big{5u, 1u};
    double s = 0;
    qrn::fileTimeToSeconds(&s, big);
    EXPECT_DOUBLE_EQ(s, 4294967301.0 / 1e7);
    // 4294967301 ticks are 429 seconds with 4967301 ticks left, which are 496730 microseconds once
    // the last digit is cut.
    qrn::fileTimeToTimeval(&tv, big);
    EXPECT_EQ(tv.tv_sec, 429);
    EXPECT_EQ(tv.tv_usec, 496730);
}

TEST_F(Posix, SystemRootDir) {
    unsetenv("SYSTEMROOT");
    EXPECT_STREQ(qrn::getSystemRootDir(), "c:\\");
    // The variable changes between two calls, so an answer kept from the first one would fail.
    setenv("SYSTEMROOT", "d:\\win", 1);
    EXPECT_STREQ(qrn::getSystemRootDir(), "d:\\win");
    unsetenv("SYSTEMROOT");
}

TEST_F(Posix, DirectoryReading) {
    ASSERT_EQ(mkdir(root().path("c/empty").c_str(), 0755), 0);
    qrn::qrnDir *d = qrn::opendir("c:\\empty");
    ASSERT_NE(d, nullptr);
    std::vector<std::string> names;
    while (qrn::qrnDirent *e = qrn::readdir_(d)) names.push_back(e->d_name);
    EXPECT_EQ(errno, 18);
    EXPECT_EQ(names, (std::vector<std::string>{".", ".."}));
    EXPECT_EQ(qrn::closedir(d), 0);

    ASSERT_EQ(mkdir(root().path("c/full").c_str(), 0755), 0);
    writeFile(root().path("c/full/b.txt"), "");
    writeFile(root().path("c/full/a"), "");
    // Names with and without the underscore are mixed: a directory opened by one kind can be read
    // and closed by the other.
    d = qrn::opendir_("c:/full");
    ASSERT_NE(d, nullptr);
    names.clear();
    while (qrn::qrnDirent *e = qrn::readdir(d)) names.push_back(e->d_name);
    // b.txt was written first but is listed second, so the order is not that of creation.
    EXPECT_EQ(names, (std::vector<std::string>{".", "..", "a", "b.txt"}));
    EXPECT_EQ(qrn::closedir_(d), 0);

    writeFile(root().path("c/plain"), "x");
    // errno is cleared because a nonzero value left from earlier would satisfy the check.
    errno = 0;
    EXPECT_EQ(qrn::opendir("c:\\plain"), nullptr);
    EXPECT_NE(errno, 0);
    EXPECT_EQ(qrn::opendir("c:\\missing"), nullptr);
    EXPECT_EQ(errno, 2);
}

TEST_F(Posix, OpendirRefusesAPathTooLongForItsPattern) {
    // 251 characters leave room for "\\*.*" and the NUL in the 256-byte area; 252 do not.
    std::string fits(248, 'x'), over(249, 'y');
    ASSERT_EQ(mkdir(root().path("c/" + fits).c_str(), 0755), 0);
    ASSERT_EQ(mkdir(root().path("c/" + over).c_str(), 0755), 0);
    qrn::qrnDir *d = qrn::opendir(("c:\\" + fits).c_str());
    ASSERT_NE(d, nullptr);
    ASSERT_NE(qrn::readdir(d), nullptr);
    qrn::closedir(d);
    errno = 0;
    EXPECT_EQ(qrn::opendir(("c:\\" + over).c_str()), nullptr);
    EXPECT_EQ(errno, 206);
}

TEST_F(Posix, UseLocalNTReadsTheProductKeyPerCluster) {
    auto set = [](const char *key, const char *value) {
        ASSERT_EQ(
            qrn::qrnSetKeyValue(plat::HKEY_LOCAL_MACHINE, key, "QRN_USE_LOCAL_NT", 1, plat::REG_SZ,
                                value, static_cast<plat::DWORD>(strlen(value) + 1)),
            0);
    };
    EXPECT_EQ(qrn::useLocalNT(), 0);
    set("SOFTWARE\\Tarsel Computing Corporation\\QRN", "yes");
    EXPECT_EQ(qrn::useLocalNT(), 1);
    set("SOFTWARE\\Kovix Tarsel\\QRN", "No");
    // Both roots now hold a value, and the second one decides.
    EXPECT_EQ(qrn::useLocalNT(), 0);
    // A cluster id adds its own key; the other root answers when the first has none.
    ASSERT_EQ(qrn::setBaseParam("QRN_CLUSTER_ID", "c1"), 0);
    EXPECT_EQ(qrn::useLocalNT(), 0);
    set("SOFTWARE\\Tarsel Computing Corporation\\QRN\\c1", "Y");
    // The answer is 1 although the second root's plain key still says No: with a cluster id set,
    // the keys without it no longer count.
    EXPECT_EQ(qrn::useLocalNT(), 1);
    set("SOFTWARE\\Kovix Tarsel\\QRN\\c1", "n");
    EXPECT_EQ(qrn::useLocalNT(), 0);
    // With TAV on, TAV_CLUSTER_ID wins.
    ASSERT_EQ(qrn::setBaseParam("TAV_CLUSTER_ID", "c2"), 0);
    set("SOFTWARE\\Kovix Tarsel\\QRN\\c2", "y");
    EXPECT_EQ(qrn::useLocalNT(), 1);
    // The winning id is also seen through QRN_CLUSTER_ID, which was set to c1 before.
    EXPECT_STREQ(qrn::paramValue(qrn::QRN_CLUSTER_ID), "c2");
}

TEST_F(Posix, HandlesOfDescriptors) {
    EXPECT_EQ(qrn::fdToHandle_(-1, 0), 0);
    EXPECT_EQ(qrn::fdToHandle_(9999, 1), 0);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    plat::HANDLE h = qrn::fdToHandle_(fds[0], 0);
    EXPECT_EQ(h, fds[0]);
    // With 1 the result is an inheritable duplicate that has to be closed on its own; with 0,
    // above, it is the descriptor itself.
    plat::HANDLE dup = qrn::fdToHandle_(fds[1], 1);
    EXPECT_NE(dup, 0);
    EXPECT_NE(dup, fds[1]);
    plat::DWORD flags = 0;
    EXPECT_TRUE(plat::GetHandleInformation(dup, &flags));
    EXPECT_EQ(flags & plat::HANDLE_FLAG_INHERIT, plat::HANDLE_FLAG_INHERIT);
    plat::CloseHandle(dup);
    close(fds[0]);
    close(fds[1]);
}

TEST_F(Posix, CurrentDirectoryOnANetworkDriveInItsUniversalForm) {
    root().setDrives("c: " + root().path("c") + "\nz: " + root().path("net/server/share") +
                     " \\\\server\\share\n");
    ASSERT_EQ(mkdir(root().path("net/server/share/work").c_str(), 0755), 0);
    char old[4096];
    // The working directory is saved here and put back at the end, since later tests share it.
    ASSERT_NE(getcwd(old, sizeof old), nullptr);
    ASSERT_EQ(chdir(root().path("net/server/share/work").c_str()), 0);
    char buf[1100];
    EXPECT_STREQ(qrn::getCwdUniversal(buf, sizeof buf), "\\\\server\\share\\work");
    ASSERT_EQ(chdir(root().path("c").c_str()), 0);
    EXPECT_STREQ(qrn::getCwdUniversal(buf, sizeof buf), "C:\\");
    ASSERT_EQ(chdir(old), 0);
}

}  // namespace
