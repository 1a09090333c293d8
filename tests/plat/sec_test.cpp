#include "plat/sec.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>

#include "plat/test.h"
#include "plat/test_fixture.h"

namespace {

using namespace plat;

class Sec : public plat::test::StateRootTest {};

std::string loginName() {
    struct passwd *pw = ::getpwuid(::geteuid());
    return pw ? pw->pw_name : "";
}

TEST_F(Sec, UserNameIsTheLoginNameUnlessSetAndChildrenSeeTheSetting) {
    char buf[64];
    DWORD size = sizeof buf;
    ASSERT_TRUE(GetUserNameA(buf, &size));
    EXPECT_EQ(std::string(buf), loginName());
    EXPECT_EQ(size, loginName().size() + 1);
    plat::test::setUserName("abc");
    size = sizeof buf;
    ASSERT_TRUE(GetUserNameA(buf, &size));
    EXPECT_STREQ(buf, "abc");
    EXPECT_EQ(size, 4u);
    EXPECT_STREQ(std::getenv("PLAT_TEST_USER"), "abc");
    size = 3;
    EXPECT_FALSE(GetUserNameA(buf, &size));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(size, 4u);
    plat::test::setUserName(nullptr);
}

TEST_F(Sec, AccountStoreHoldsTheRunningUserAndAddedAccounts) {
    Account a;
    ASSERT_TRUE(LookupAccountByNameA(loginName().c_str(), &a));
    EXPECT_EQ(a.uid, static_cast<std::int64_t>(::geteuid()));
    EXPECT_FALSE(LookupAccountByNameA("nobody-here", &a));
    ASSERT_TRUE(plat::test::addAccount("Alice", 1234, 55));
    ASSERT_TRUE(LookupAccountByNameA("alice", &a));
    EXPECT_STREQ(a.name, "Alice");
    EXPECT_EQ(a.gid, 55);
    ASSERT_TRUE(LookupAccountByUid(1234, &a));
    EXPECT_STREQ(a.name, "Alice");
}

TEST_F(Sec, FileOwnersAreAccountNamesWithRecordsAndTheAdministratorsAlias) {
    std::string file = root().path("f");
    std::ofstream(file) << "x";
    char name[64];
    DWORD cch = sizeof name;
    ASSERT_TRUE(GetFileOwnerNameA(file.c_str(), name, &cch));
    EXPECT_EQ(std::string(name), ::geteuid() == 0 ? "Administrators" : loginName());
    ASSERT_TRUE(SetFileOwnerNameA(file.c_str(), "DOMAIN\\Administrators"));
    cch = sizeof name;
    ASSERT_TRUE(GetFileOwnerNameA(file.c_str(), name, &cch));
    EXPECT_STREQ(name, "DOMAIN\\Administrators");
    ASSERT_TRUE(SetFileOwnerNameA(file.c_str(), nullptr));
    cch = sizeof name;
    EXPECT_FALSE(GetFileOwnerNameA(root().path("missing").c_str(), name, &cch));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    cch = sizeof name;
    ASSERT_TRUE(LookupAdminAliasNameA(name, &cch));
    EXPECT_STREQ(name, "Administrators");
    plat::test::setAdminAliasName("Administratoren");
    cch = sizeof name;
    ASSERT_TRUE(LookupAdminAliasNameA(name, &cch));
    EXPECT_STREQ(name, "Administratoren");
    if (::geteuid() == 0) {
        cch = sizeof name;
        ASSERT_TRUE(GetFileOwnerNameA(file.c_str(), name, &cch));
        EXPECT_STREQ(name, "Administratoren");
    }
    plat::test::setAdminAliasName(nullptr);
}

TEST_F(Sec, ComputerNameFitsOrReportsTheSizeNeeded) {
    char host[256];
    ASSERT_EQ(::gethostname(host, sizeof host), 0);
    char buf[256];
    DWORD size = sizeof buf;
    ASSERT_TRUE(GetComputerNameA(buf, &size));
    EXPECT_STREQ(buf, host);
    EXPECT_EQ(size, std::strlen(host));
    size = 1;
    EXPECT_FALSE(GetComputerNameA(buf, &size));
    EXPECT_EQ(GetLastError(), 111u);
    EXPECT_EQ(size, std::strlen(host) + 1);
}

}  // namespace
