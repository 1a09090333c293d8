/*
 * Checks how the platform layer answers questions of identity: the user name, account lookups,
 * file owners, the administrators alias and the computer name. The Sec tests run on the
 * StateRootTest fixture and use plat::test setters to change what the layer reports, passing
 * nullptr afterwards to end an override. Size arguments carry the buffer size in and a length out,
 * so they are set again before the next call. The last test makes a state root per case, because
 * the process identity has to be worked out against different account databases.
 */
#include "plat/sec.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "plat/test.h"
#include "plat/test_fixture.h"

namespace {

using namespace plat;

class Sec : public plat::test::StateRootTest {};

// Goes by the effective uid, the id that the account test compares with, and gives an empty string
// when that uid has no password entry.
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
    // The setting travels in the environment, which is how a child process comes to see it.
    EXPECT_STREQ(std::getenv("PLAT_TEST_USER"), "abc");
    // Three bytes hold "abc" but not its NUL, so the call fails and size comes back as the 4 that
    // are needed.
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
    // The lookup ignores case, while the record keeps the spelling it was added with.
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
    // A file made by root is reported under the administrators alias, not under root's login name.
    EXPECT_EQ(std::string(name), ::geteuid() == 0 ? "Administrators" : loginName());
    ASSERT_TRUE(SetFileOwnerNameA(file.c_str(), "DOMAIN\\Administrators"));
    cch = sizeof name;
    ASSERT_TRUE(GetFileOwnerNameA(file.c_str(), name, &cch));
    EXPECT_STREQ(name, "DOMAIN\\Administrators");
    // nullptr removes the recorded owner, so the root branch below sees the alias again.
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
    // Success reports the length without the NUL, unlike GetUserNameA, while failure reports it
    // with the NUL: a host named "box" gives 3 here and 4 below.
    EXPECT_EQ(size, std::strlen(host));
    size = 1;
    EXPECT_FALSE(GetComputerNameA(buf, &size));
    EXPECT_EQ(GetLastError(), 111u);
    EXPECT_EQ(size, std::strlen(host) + 1);
}

}  // namespace

// Any user can point PLAT_ROOT at a database of their own; none of its lines makes the
// operating system's account the built-in SYSTEM account.
TEST(SecNoKit, TheAccountDatabaseNeverMakesTheProcessLocalSystem) {
    char host[256];
    DWORD size = sizeof host;
    ASSERT_TRUE(GetComputerNameA(host, &size));
    const std::string me = loginName();
    ASSERT_FALSE(me.empty());
    struct Case {
        const char *what;
        std::vector<std::vector<std::string>> lines;  // kind, container, name, fields...
    };
    // The second case never spells out S-1-5-18: a computer SID of S-1-5 joined with rid 18 would
    // produce it.
    const std::vector<Case> cases = {
        {"well-known entry", {{"wellknown", host, me, "sid=S-1-5-18"}}},
        {"computer SID that ends in SYSTEM's",
         {{"computer", "WORKGROUP", host, "sid=S-1-5"}, {"user", host, me, "rid=18"}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        plat::test::StateRoot root;
        for (const auto &l : c.lines) {
            std::vector<const char *> fields;
            // The first three entries are passed as arguments of their own; the rest become an
            // array that ends in nullptr.
            for (size_t i = 3; i < l.size(); ++i) fields.push_back(l[i].c_str());
            fields.push_back(nullptr);
            ASSERT_TRUE(plat::test::addDirectoryLine(l[0].c_str(), l[1].c_str(), l[2].c_str(),
                                                     fields.data()));
        }
        EXPECT_NE(processUserSid(), "S-1-5-18");
    }
    EXPECT_NE(processUserSid(), "S-1-5-18");
}
