#include "plat/sysinfo.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "plat/test.h"

namespace {

TEST(SysInfo, TempPathEndsWithASeparatorAndReportsTheSizeNeeded) {
    const char *old = std::getenv("TMPDIR");
    std::string saved = old ? old : "";
    ::setenv("TMPDIR", "/var/tmpdir", 1);
    char buf[64];
    EXPECT_EQ(plat::GetTempPathA(sizeof buf, buf), 12u);
    EXPECT_STREQ(buf, "/var/tmpdir/");
    std::memset(buf, 'x', sizeof buf);
    EXPECT_EQ(plat::GetTempPathA(12, buf), 13u);
    EXPECT_EQ(buf[0], 'x');
    ::unsetenv("TMPDIR");
    EXPECT_EQ(plat::GetTempPathA(sizeof buf, buf), 5u);
    EXPECT_STREQ(buf, "/tmp/");
    plat::test::failNext("GetTempPathA", 5);
    EXPECT_EQ(plat::GetTempPathA(sizeof buf, buf), 0u);
    EXPECT_EQ(plat::GetLastError(), 5u);
    if (old) ::setenv("TMPDIR", saved.c_str(), 1);
}

TEST(SysInfo, SystemRootComesFromTheEnvironment) {
    ::setenv("SYSTEMROOT", "c:\\windows", 1);
    EXPECT_STREQ(plat::systemRootDir(), "c:\\windows");
    ::unsetenv("SYSTEMROOT");
    EXPECT_EQ(plat::systemRootDir(), nullptr);
}

}  // namespace
