// Users, groups and home directories.
#include "winnt/users.h"

#include <string>
#include <vector>

#include "layer_fixture.h"
#include "plat/sysinfo.h"
#include "tests/support/allocfail.h"

namespace {

using layertest::Layer;
using testing::HasSubstr;
using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

class Users : public Layer {
protected:
    void SetUp() override {
        Layer::SetUp();
        unsetenv("SKIP_WIN_HOMEDIR");
        ASSERT_TRUE(
            line("user", "CORP", "alice",
                 {"rid=1101", "home=\\\\srv\\homes\\alice", "profile=\\\\srv\\profiles\\alice"}));
        ASSERT_TRUE(line("user", "CORP", "bob", {"rid=1102"}));
        ASSERT_TRUE(line("group", "CORP", "inner", {"rid=1201", "member=WinNT://CORP/bob"}));
        ASSERT_TRUE(line("group", "CORP", "team",
                         {"rid=1200", "member=WinNT://CORP/alice", "member=WinNT://CORP/inner",
                          "member=WinNT://CORP/HOSTA", "member=WinNT://CORP/bob"}));
    }
    static std::vector<std::string> members(qrn::groupEntry *g) {
        std::vector<std::string> out;
        for (char **m = g->members; *m; ++m) out.push_back(*m);
        return out;
    }
};

TEST_F(Users, GroupMembersAreItsUsers) {
    qrn::groupEntry *g = qrn::getgrnam("CORP\\team");
    ASSERT_NE(g, nullptr);
    EXPECT_STREQ(g->name, "team");
    EXPECT_EQ(g->gid, 1200);
    EXPECT_EQ(members(g), (std::vector<std::string>{"CORP\\alice", "CORP\\bob"}));

    CaptureStdout();
    qrn::printGroup("CORP\\team");
    fflush(stdout);
    EXPECT_EQ(GetCapturedStdout(),
              "Name: team\nGID: 1200\nMembers:\n[0] CORP\\alice\n[1] CORP\\bob\n");
}

TEST_F(Users, TwentyMembersGrowTheArray) {
    std::vector<std::string> fields, want;
    for (int i = 0; i < 20; ++i) {
        std::string name = "u" + std::to_string(i);
        ASSERT_TRUE(
            line("user", "CORP", name.c_str(), {("rid=" + std::to_string(2000 + i)).c_str()}));
        fields.push_back("member=WinNT://CORP/" + name);
        want.push_back("CORP\\" + name);
    }
    std::vector<const char *> f = {"rid=1300"};
    for (const auto &x : fields) f.push_back(x.c_str());
    f.push_back(nullptr);
    ASSERT_TRUE(plat::test::addDirectoryLine("group", "CORP", "many", f.data()));
    qrn::groupEntry *g = qrn::getgrnam("CORP\\many");
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(members(g), want);
    EXPECT_EQ(g->members[20], nullptr);
}

// When memory runs out while the members are read, the group is not known: NULL, never a
// shorter list that drops an administrator without a word.
TEST_F(Users, AMemoryFailureNeverShortensTheMembers) {
    const std::vector<std::string> all = {"CORP\\alice", "CORP\\bob"};
    long runs = qrntest::sweepAllocations([&](qrntest::AllocStep &step) {
        qrn::groupEntry *g = step.run([] { return qrn::getgrnam("CORP\\team"); });
        if (!step.failed()) {
            ASSERT_NE(g, nullptr);
        }
        if (g != nullptr) {
            EXPECT_EQ(members(g), all) << "allocation " << step.n();
        }
    });
    EXPECT_GT(runs, 1);
}

TEST_F(Users, FailuresLeaveAnEmptyRecord) {
    logToStderr();
    CaptureStderr();
    EXPECT_EQ(qrn::getgrnam(".\\local"), nullptr);
    EXPECT_THAT(GetCapturedStderr(), HasSubstr("getgrnam: Local groups not currently supported"));

    ASSERT_NE(qrn::getgrnam("CORP\\team"), nullptr);
    // A group without an account id, then one the directory does not have: nothing of the
    // previous record stays behind to be freed twice.
    EXPECT_EQ(qrn::getgrnam("CORP\\nosuch"), nullptr);
    ASSERT_TRUE(line("group", "CORP", "unbound", {"rid=1400"}));
    plat::test::failNext("ADsGetObject", 0x80005004u);
    CaptureStderr();
    EXPECT_EQ(qrn::getgrnam("CORP\\unbound"), nullptr);
    EXPECT_THAT(GetCapturedStderr(),
                HasSubstr("getgrnam: ADsGetObject failed to get group unbound: 0x80005004"));
    plat::test::failNext("Members", 0x80004005u);
    CaptureStderr();
    EXPECT_EQ(qrn::getgrnam("CORP\\team"), nullptr);
    EXPECT_THAT(GetCapturedStderr(),
                HasSubstr("getgrnam: ADsGetObject failed to get group team's members: "));
    qrn::groupEntry *g = qrn::getgrnam("CORP\\team");
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(members(g).size(), 2u);

    CaptureStderr();
    qrn::printGroup("CORP\\nosuch");
    EXPECT_EQ(GetCapturedStderr(), "Error getting group CORP\\nosuch\n");
}

TEST_F(Users, PasswdRecords) {
    char tmp[1024];
    ASSERT_GT(plat::GetTempPathA(sizeof tmp, tmp), 0u);
    qrn::passwdEntry *pw = qrn::getpwnam("CORP\\bob");
    ASSERT_NE(pw, nullptr);
    EXPECT_STREQ(pw->name, "bob");
    EXPECT_EQ(pw->uid, 1102);
    EXPECT_EQ(pw->gid, 0);
    EXPECT_EQ(pw->password, nullptr);
    EXPECT_STREQ(pw->dir, tmp);
    EXPECT_EQ(qrn::lookupPasswdEntry("CORP\\nosuch"), nullptr);

    // Without a home directory, the temporary directory in its long form.
    pw = qrn::getpwnamHome("CORP\\bob");
    ASSERT_NE(pw, nullptr);
    EXPECT_STREQ(pw->dir, tmp);
    pw = qrn::getpwnamHome("CORP\\alice");
    ASSERT_NE(pw, nullptr);
    EXPECT_STREQ(pw->dir, "\\\\srv\\homes\\alice");

    char profile[256];
    ASSERT_EQ(qrn::getUserProfilePath("CORP\\alice", profile, sizeof profile), 0);
    EXPECT_STREQ(profile, "\\\\srv\\profiles\\alice");
    EXPECT_EQ(qrn::getUserProfilePath("CORP\\bob", profile, sizeof profile), -1);
}

TEST_F(Users, HomeDirectoryCacheHoldsForADay) {
    char dir[512];
    int binds = plat::test::adsBindCount();
    ASSERT_EQ(qrn::getUserHomeDir("CORP\\alice", dir, sizeof dir), 0);
    EXPECT_STREQ(dir, "\\\\srv\\homes\\alice");
    EXPECT_EQ(plat::test::adsBindCount(), binds + 1);
    ASSERT_EQ(qrn::getUserHomeDir("corp\\ALICE", dir, sizeof dir), 0);
    EXPECT_EQ(plat::test::adsBindCount(), binds + 1);

    // A day later the directory is asked again and the one entry refreshed in place.
    plat::test::setClockOffset(86401);
    ASSERT_EQ(qrn::getUserHomeDir("CORP\\alice", dir, sizeof dir), 0);
    EXPECT_EQ(plat::test::adsBindCount(), binds + 2);
    ASSERT_NE(qrn::lookupHomeDirCache("CORP\\alice", dir, sizeof dir), nullptr);

    // SKIP_WIN_HOMEDIR stops the asking, but a fresh entry still answers.
    setenv("SKIP_WIN_HOMEDIR", "Yes", 1);
    ASSERT_EQ(qrn::getUserHomeDir("CORP\\alice", dir, sizeof dir), 0);
    EXPECT_EQ(qrn::getUserHomeDir("CORP\\bob", dir, sizeof dir), -1);
    EXPECT_EQ(plat::test::adsBindCount(), binds + 2);
    unsetenv("SKIP_WIN_HOMEDIR");

    // The copy into a small buffer is cut.
    char small[6];
    ASSERT_NE(qrn::lookupHomeDirCache("CORP\\alice", small, sizeof small), nullptr);
    EXPECT_STREQ(small, "\\\\srv");
    EXPECT_EQ(qrn::getUserHomeDir(nullptr, dir, sizeof dir), -1);

    CaptureStdout();
    qrn::printHomeDir("CORP\\alice");
    fflush(stdout);
    EXPECT_EQ(GetCapturedStdout(), "Dir for CORP\\alice: [0] \\\\srv\\homes\\alice\n");
}

// The cache holds only what was copied, and a path that does not fit the caller's buffer
// fails whether it comes from the cache or from the directory.
TEST_F(Users, TheHomeCacheKeepsNoFailuresAndCutsNothing) {
    char small[6];
    EXPECT_EQ(qrn::getUserHomeDir("CORP\\alice", small, sizeof small), -1);
    char dir[512];
    ASSERT_EQ(qrn::getUserHomeDir("CORP\\alice", dir, sizeof dir), 0);
    EXPECT_EQ(qrn::getUserHomeDir("CORP\\alice", small, sizeof small), -1);
    EXPECT_STREQ(small, "");

    qrntest::sweepAllocations([&](qrntest::AllocStep &step) {
        plat::test::setClockOffset(86401 * (step.n() + 1));  // the entry is stale each time
        char got[512];
        int rc = step.run([&] { return qrn::getUserHomeDir("CORP\\alice", got, sizeof got); });
        if (!step.failed()) {
            ASSERT_EQ(rc, 0);
        }
        if (rc == 0) {
            EXPECT_STREQ(got, "\\\\srv\\homes\\alice");
        }
        // Whatever the run kept, the next call gives the whole directory.
        ASSERT_EQ(qrn::getUserHomeDir("CORP\\alice", got, sizeof got), 0) << step.n();
        EXPECT_STREQ(got, "\\\\srv\\homes\\alice") << step.n();
    });
}

// A '/' or ',' in an account name would bind another directory object: such names are refused.
TEST_F(Users, NamesThatWouldBindAnotherObjectAreRefused) {
    ASSERT_TRUE(line("user", "HOSTA", "bob",
                     {"rid=1002", "home=c:\\local\\bob", "profile=c:\\profiles\\bob"}));
    ASSERT_TRUE(line("group", "HOSTA", "team", {"rid=1003", "member=WinNT://HOSTA/bob"}));
    char dir[512];
    for (const char *name : {"CORP\\HOSTA/bob", "CORP\\bob,user", "CORP/HOSTA\\bob"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(qrn::getUserHomeDir(name, dir, sizeof dir), -1);
        EXPECT_EQ(qrn::getUserProfilePath(name, dir, sizeof dir), -1);
    }
    EXPECT_EQ(qrn::getgrnam("CORP\\HOSTA/team"), nullptr);
}

// An entry stored at a time later than now (the clock stepped back since) is not served, nor
// one older than a day; one a day old is.
TEST_F(Users, HomeCacheEntriesFromTheFutureAreExpired) {
    struct Case {
        std::int64_t storedAt, askedAt;
        bool served;
    } cases[] = {
        {0, 0, true}, {0, 86400, true}, {0, 86401, false}, {10, 9, false}, {86400 * 365, 0, false}};
    for (const auto &c : cases) {
        std::string user = "u" + std::to_string(c.storedAt) + "_" + std::to_string(c.askedAt);
        plat::test::setClockOffset(c.storedAt);
        qrn::updateHomeDirCache(nullptr, user.c_str(), "d");
        plat::test::setClockOffset(c.askedAt);
        char dir[8];
        EXPECT_EQ(qrn::lookupHomeDirCache(user.c_str(), dir, sizeof dir) != nullptr, c.served)
            << c.storedAt << " " << c.askedAt;
    }
    plat::test::setClockOffset(0);
}

TEST_F(Users, CacheKeepsOneEntryPerUserSorted) {
    qrn::updateHomeDirCache(nullptr, "zed", "z");
    qrn::updateHomeDirCache(nullptr, "Amy", "a");
    qrn::homeDirCacheEntry *e = qrn::lookupHomeDirCache("amy", nullptr, 0);
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e->user, "Amy");
    qrn::updateHomeDirCache(e, "Amy", "a2");
    char dir[8];
    ASSERT_NE(qrn::lookupHomeDirCache("AMY", dir, sizeof dir), nullptr);
    EXPECT_STREQ(dir, "a2");
    EXPECT_EQ(qrn::lookupHomeDirCache("nobody", dir, sizeof dir), nullptr);
    EXPECT_STREQ(dir, "");
}

}  // namespace
