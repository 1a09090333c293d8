#include "plat/sysinfo.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "plat/fs.h"
#include "plat/test.h"
#include "plat/testkit/root.h"

namespace {

TEST(SysInfo, TempPathEndsWithASeparatorAndReportsTheSizeNeeded) {
    plat::test::StateRoot root;  // c: and d: listed, TMPDIR its "tmp"
    ::setenv("TMPDIR", "/var/tmpdir", 1);
    char buf[64];
    EXPECT_EQ(plat::GetTempPathA(sizeof buf, buf), 12u);  // on no drive: root-less
    EXPECT_STREQ(buf, "\\var\\tmpdir\\");
    std::memset(buf, 'x', sizeof buf);
    EXPECT_EQ(plat::GetTempPathA(12, buf), 13u);
    EXPECT_EQ(buf[0], 'x');
    ::unsetenv("TMPDIR");
    EXPECT_EQ(plat::GetTempPathA(sizeof buf, buf), 5u);
    EXPECT_STREQ(buf, "\\tmp\\");
    plat::test::failNext("GetTempPathA", 5);
    EXPECT_EQ(plat::GetTempPathA(sizeof buf, buf), 0u);
    EXPECT_EQ(plat::GetLastError(), 5u);
}

// The temporary directory is Windows text naming it wherever the process stands: a directory on a
// drive reads as that drive's, so that a file made in it from another drive lands there.
TEST(SysInfo, TempPathNamesTheDirectoryFromEveryDrive) {
    plat::test::StateRoot root;
    std::string tmp = root.path("d") + "/tmp";
    ASSERT_EQ(::mkdir(tmp.c_str(), 0755), 0);
    ::setenv("TMPDIR", tmp.c_str(), 1);
    char old[4096];
    ASSERT_NE(::getcwd(old, sizeof old), nullptr);
    ASSERT_EQ(::chdir(root.path("c").c_str()), 0);
    char buf[4096], real[4096];
    ASSERT_GT(plat::GetTempPathA(sizeof buf, buf), 0u);
    EXPECT_STREQ(buf, "D:\\tmp\\");
    EXPECT_EQ(plat::mapPath((std::string(buf) + "f").c_str(), real, sizeof real),
              static_cast<int>(tmp.size() + 2));
    EXPECT_EQ(std::string(real), tmp + "/f");
    // Without a state root every directory is on c:.
    ::unsetenv("PLAT_ROOT");
    ::setenv("TMPDIR", "/var/tmpdir/", 1);
    ASSERT_GT(plat::GetTempPathA(sizeof buf, buf), 0u);
    EXPECT_STREQ(buf, "C:\\var\\tmpdir\\");
    ASSERT_EQ(::chdir(old), 0);
}

TEST(SysInfo, SystemRootComesFromTheEnvironment) {
    ::setenv("SYSTEMROOT", "c:\\windows", 1);
    EXPECT_STREQ(plat::systemRootDir(), "c:\\windows");
    ::unsetenv("SYSTEMROOT");
    EXPECT_EQ(plat::systemRootDir(), nullptr);
}

}  // namespace
