/*
 * Checks how account names, product names and uids are mapped to each other, using a small
 * directory that each test builds for itself. The fixture fills that directory and sets the list
 * of user domains; the tests then reorder the list, add or remove objects, or shift the clock, and
 * look at the answers together with qnerrno. Much of the outcome hangs on process-wide state: the
 * environment, the configured parameters and the user cache. The site library tests therefore ask
 * for each mapping in a fresh child process.
 */
#include "winnt/identity.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "base/confenv.h"
#include "base/error.h"
#include "idtest.h"
#include "plat/sec.h"
#include "plat/test.h"
#include "plat/test_fixture.h"

namespace {

using namespace qrn;

// A computer HOSTA in CORP; joe exists in LAB and on HOSTA, ann only in CORP.
class Identity : public plat::test::StateRootTest {
protected:
    void SetUp() override {
        StateRootTest::SetUp();
        // getQRNUser_ itself sets QRN_EXECUTE_DOMAIN, and that value steers later lookups of bare
        // names, so a value left by an earlier test would change the results here.
        for (const char *v : {"QRN_EXECUTE_DOMAIN", "QRN_ACCOUNT_MAP"}) ::unsetenv(v);
        idtest::writeFile(root().path("computername"), "HOSTA\n");
        ASSERT_TRUE(line("domain", "-", "CORP", "sid=S-1-5-21-10-20-30"));
        ASSERT_TRUE(line("domain", "-", "LAB", "sid=S-1-5-21-40-50-60"));
        ASSERT_TRUE(line("computer", "CORP", "HOSTA", "sid=S-1-5-21-70-80-90"));
        // The rid comes back as the uid, so 1001 or 1002 tells which of the two joes a lookup
        // found.
        ASSERT_TRUE(line("user", "LAB", "joe", "rid=1001"));
        ASSERT_TRUE(line("user", "HOSTA", "joe", "rid=1002"));
        ASSERT_TRUE(line("user", "CORP", "ann", "rid=1003"));
        ASSERT_TRUE(line("user", "LAB", "Kim", "rid=1004"));
        // Order matters: a bare name goes to the first listed domain that has it. CORP has no joe,
        // so "joe" means LAB's unless the list is changed.
        domains("CORP:LAB .");
    }
    void TearDown() override {
        plat::test::setUserName(nullptr);
        StateRootTest::TearDown();
    }
    static bool line(const char *kind, const char *container, const char *name, const char *field) {
        const char *fields[] = {field, nullptr};
        return plat::test::addDirectoryLine(kind, container, name, fields);
    }
    // A failed ASSERT ends only this helper; the calling test goes on.
    static void domains(const char *list) { ASSERT_EQ(setBaseParam("QRN_USER_DOMAIN", list), 0); }
    // "<rc> <qnerrno or name>" of getQRNUser_ while the process runs as `account`.
    static std::string self(const char *account, int len = 64) {
        plat::test::setUserName(account);
        char buf[64];
        // Cleared first, so that the number in the result comes from this call. The stated len may
        // be smaller than the buffer but must not exceed its 64 bytes.
        qnerrno = qrn::QNE_NO_ERR;
        int rc = getQRNUser_(buf, len);
        return rc == 0 ? std::string(buf) : "-1 " + std::to_string(qnerrno);
    }
    // Gives "domain|account", the reverse of the output order of getOSUserName_. The one len
    // bounds both buffers and must stay within 40.
    static std::string split(const char *user, int len = 40) {
        char account[40], domain[40];
        qnerrno = qrn::QNE_NO_ERR;
        if (getOSUserName_(user, account, len, domain, len) != 0)
            return "-1 " + std::to_string(qnerrno);
        return std::string(domain) + "|" + account;
    }
};

TEST_F(Identity, TheCallingProcessGetsItsProductName) {
    EXPECT_EQ(self("Kim"), "Kim");
    EXPECT_STREQ(std::getenv("QRN_EXECUTE_DOMAIN"), "LAB");
    ::setenv("QRN_ACCOUNT_MAP", "LowerCase", 1);
    EXPECT_EQ(self("Kim"), "kim");
    ::unsetenv("QRN_ACCOUNT_MAP");
    // The setter returns the former setting, here 0 and then 1. The value 2 is answered with 3,
    // and the bare "ann" after it shows that the prefix stayed off.
    EXPECT_EQ(setKeepDomain4BaseCmd(1), 0);
    EXPECT_EQ(self("Kim"), "LAB\\Kim");
    EXPECT_EQ(setKeepDomain4BaseCmd(0), 1);
    EXPECT_EQ(setKeepDomain4BaseCmd(2), 3);
    EXPECT_EQ(self("ann"), "ann");
    // With CORP no longer listed, ann's name has to carry its domain.
    domains("LAB");
    EXPECT_EQ(self("ann"), "CORP\\ann");
    ASSERT_EQ(setBaseParam("WYT_UPPERCASE_DOMAIN_NAME", "y"), 0);
    ASSERT_TRUE(line("domain", "-", "dev", "sid=S-1-5-21-1-1-1"));
    ASSERT_TRUE(line("user", "dev", "lee", "rid=1005"));
    EXPECT_EQ(self("lee"), "DEV\\lee");
    ASSERT_EQ(setBaseParam("WYT_UPPERCASE_DOMAIN_NAME", nullptr), 0);
    EXPECT_EQ(self("ann", 8), "-1 3");  // "CORP\ann" needs 9 bytes
    // A local account: "." for this computer, the bare name when "." is listed.
    plat::test::setUserName(nullptr);
    ASSERT_TRUE(plat::test::addAccount("solo", 1010, 0));
    EXPECT_EQ(self("solo"), ".\\solo");
    domains(". LAB");
    EXPECT_EQ(self("solo"), "solo");
    EXPECT_STREQ(std::getenv("QRN_EXECUTE_DOMAIN"), ".");
}

TEST_F(Identity, ProductNamesSplitIntoAccountAndDomain) {
    EXPECT_EQ(split("joe"), "LAB|joe");  // the first listed domain that has joe
    EXPECT_EQ(split("ann"), "CORP|ann");
    // CORP has no joe: a name that brings its own domain is split without looking the user up.
    EXPECT_EQ(split("CORP\\joe"), "CORP|joe");
    // An empty domain, an empty account and a bare name that no listed domain has all give the
    // same error.
    for (const char *bad : {"\\joe", "joe\\", "nobody"}) EXPECT_EQ(split(bad), "-1 29") << bad;
    // "LAB" and "joe" each need 4 bytes with the NUL.
    EXPECT_EQ(split("LAB\\joe", 3), "-1 3");
    ::setenv("QRN_EXECUTE_DOMAIN", "CORP", 1);
    // A listed QRN_EXECUTE_DOMAIN is taken for a bare name even though CORP has no joe. ELSEWHERE
    // below is not listed, so the search through the list decides again.
    EXPECT_EQ(split("joe"), "CORP|joe");
    ::setenv("QRN_EXECUTE_DOMAIN", "ELSEWHERE", 1);
    EXPECT_EQ(split("joe"), "LAB|joe");
    domains(". LAB");
    ::unsetenv("QRN_EXECUTE_DOMAIN");
    EXPECT_EQ(split("joe"), ".|joe");
    ASSERT_EQ(setBaseParam("QRN_USER_DOMAIN", nullptr), 0);
    EXPECT_EQ(split("joe"), "-1 29");

    domains("LAB");
    char buf[40];
    EXPECT_EQ(getQRNUserByName_("joe", "LAB", buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "joe");
    // The pair is only put together, not looked up: CORP has no joe, and being unlisted it stays
    // in the name.
    EXPECT_EQ(getQRNUserByName_("joe", "CORP", buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "CORP\\joe");
    EXPECT_EQ(getQRNUserByName_("joe", nullptr, buf, sizeof buf), -1);
    EXPECT_EQ(qnerrno, 3);
}

TEST_F(Identity, DomainListHelpers) {
    domains("CORP:LAB");
    // Entries are compared in any case but as a whole, so "LA" does not match LAB.
    EXPECT_EQ(isUserDomainListed("lab"), 1);
    EXPECT_EQ(isUserDomainListed("LA"), 0);
    EXPECT_EQ(isUserDomainListed(nullptr), 0);
    EXPECT_EQ(isUserNameDomainListed("corp\\x"), 1);
    EXPECT_STREQ(stripUserDomain_("lab\\joe"), "joe");
    EXPECT_STREQ(stripUserDomain_("other\\joe"), "other\\joe");
    EXPECT_STREQ(stripUserDomain_("joe"), "joe");
    // The caller owns the returned string and must free it.
    char *d = findUserDomain("ann");
    EXPECT_STREQ(d, "CORP");
    free(d);
    EXPECT_EQ(findUserDomain("zed"), nullptr);
    EXPECT_EQ(findUserDomain(std::string(80, 'a').c_str()), nullptr);
}

TEST_F(Identity, UidsMapBothWays) {
    int uid = 0;
    EXPECT_EQ(getOSUid_("joe", &uid), 0);
    EXPECT_EQ(uid, 1001);
    EXPECT_EQ(getOSUid_(".\\joe", &uid), 0);
    EXPECT_EQ(uid, 1002);
    EXPECT_EQ(getOSUid_("nobody", &uid), -1);
    // A failed lookup overwrites the 1002 left from the call before.
    EXPECT_EQ(uid, -1);
    // A group has a uid, but no passwd record.
    ASSERT_TRUE(line("group", "CORP", "staff", "rid=1500"));
    EXPECT_EQ(getOSUid_("CORP\\staff", &uid), 0);
    EXPECT_EQ(uid, 1500);
    EXPECT_EQ(getpwqrnuser_("CORP\\staff"), nullptr);
    EXPECT_EQ(qnerrno, 29);
    ASSERT_NE(getpwqrnuser_("CORP\\ann"), nullptr);
    char buf[40];
    EXPECT_EQ(getQRNUserByUid_(1003, buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "ann");
    EXPECT_EQ(getQRNUserByUid_(1002, buf, sizeof buf), 0);  // found under "."
    EXPECT_STREQ(buf, "joe");
    EXPECT_EQ(getQRNUserByUid_(4711, buf, sizeof buf), -1);
    EXPECT_EQ(qnerrno, 3);
    // A domain SID without sub-authorities, or without room for one more, is not usable.
    for (const char *sid : {"sid=S-1-5", "sid=S-1-5-1-2-3-4-5-6-7-8"}) {
        SCOPED_TRACE(sid);
        // This must succeed in the first round too, when there is no ODD yet.
        ASSERT_TRUE(plat::test::removeDirectoryObject("-", "ODD"));
        ASSERT_TRUE(line("domain", "-", "ODD", sid));
        domains("ODD CORP");
        // CORP does have 1003, but ODD comes first in the list and its bad SID ends the search
        // with an error instead of being skipped. The second SID already has eight
        // sub-authorities, so the uid would be a ninth.
        EXPECT_EQ(getQRNUserByUid_(1003, buf, sizeof buf), -1);
        EXPECT_EQ(qnerrno, 83);
    }
}

TEST_F(Identity, TheUserCacheRemembersHitsForADayAndMissesForAMinute) {
    passwdEntry *pw = getpwqrnuserEnh("ann");
    ASSERT_NE(pw, nullptr);
    EXPECT_EQ(pw->uid, 1003);
    EXPECT_EQ(getpwqrnuserEnh("zed"), nullptr);
    // The directory now says the opposite of the cache for both names, so each later answer shows
    // where it came from.
    ASSERT_TRUE(line("user", "CORP", "zed", "rid=1006"));
    ASSERT_TRUE(plat::test::removeDirectoryObject("CORP", "ann"));
    plat::test::setClockOffset(45);
    EXPECT_EQ(getpwqrnuserEnh("zed"), nullptr);  // the miss is still remembered
    pw = getpwqrnuserEnh("ann");                 // the copy is served
    ASSERT_NE(pw, nullptr);
    EXPECT_STREQ(pw->name, "ann");
    EXPECT_EQ(pw->uid, 1003);
    plat::test::setClockOffset(75);
    // The miss counts from its first lookup, 75 s ago. Had the repeat at 45 s renewed it, it would
    // be only 30 s old and still be served.
    pw = getpwqrnuserEnh("zed");
    ASSERT_NE(pw, nullptr);
    EXPECT_EQ(pw->uid, 1006);
    EXPECT_NE(getpwqrnuserEnh("ann"), nullptr);
    plat::test::setClockOffset(86401);
    // Hits are not renewed by use either: ann was served at 75 s, yet the entry expires a day
    // after it was stored.
    EXPECT_EQ(getpwqrnuserEnh("ann"), nullptr);
    EXPECT_EQ(qnerrno, 29);
    EXPECT_EQ(updateUserCacheEntry(nullptr, nullptr), 3);
}

// After the clock steps back, a lookup time later than now is expired, hit or miss: the
// answer is asked for again at once.
TEST_F(Identity, TheUserCacheDoesNotTrustLookupsFromTheFuture) {
    plat::test::setClockOffset(86400);
    EXPECT_EQ(getpwqrnuserEnh("zed"), nullptr);  // a miss and a hit stored a day ahead
    ASSERT_NE(getpwqrnuserEnh("ann"), nullptr);
    ASSERT_TRUE(line("user", "CORP", "zed", "rid=1006"));
    ASSERT_TRUE(plat::test::removeDirectoryObject("CORP", "ann"));
    // Both entries now have an age of -86400 s, which a bare "younger than the limit" test would
    // accept.
    plat::test::setClockOffset(0);
    passwdEntry *pw = getpwqrnuserEnh("zed");
    ASSERT_NE(pw, nullptr);
    EXPECT_EQ(pw->uid, 1006);
    EXPECT_EQ(getpwqrnuserEnh("ann"), nullptr);
    EXPECT_EQ(qnerrno, 29);
}

TEST_F(Identity, LookupsAreRetried) {
    // Waits between the tries then take no real time.
    plat::test::setSleepScale(0);
    ASSERT_EQ(setBaseParam("QRN_GETPWNAM_RETRY", "2"), 0);
    EXPECT_EQ(getpwqrnuserRetry("zed", "test"), nullptr);
    EXPECT_EQ(qnerrno, 29);
    passwdEntry *pw = getpwqrnuserRetry("joe", "test");
    ASSERT_NE(pw, nullptr);
    EXPECT_EQ(pw->uid, 1001);
}

// The site library in QRN_SERVERDIR replaces the built-in rules, once it has passed its check.
class SiteLibrary : public Identity {
protected:
    void SetUp() override {
        Identity::SetUp();
        dir = root().path("serverdir");
        idtest::mkdirs(dir);
        ASSERT_EQ(setBaseParam("QRN_SERVERDIR", dir.c_str()), 0);
    }
    void install(const char *name, int mode) {
        std::string so = std::string(QRN_BUILD_DIR) + "/sitelib/" + name + ".so";
        idtest::writeFile(dir + "/tavid.dll", idtest::readFile(so));
        // The mode is set last, on the finished copy, because it is part of what the check judges.
        ASSERT_EQ(::chmod((dir + "/tavid.dll").c_str(), mode), 0);
    }
    // The mapping as the child process sees it.
    std::string mapping() {
        return idtest::inChild([] {
            char buf[64];
            int uid = 0;
            std::string r =
                getQRNUser_(buf, sizeof buf) == 0 ? buf : "-1/" + std::to_string(qnerrno);
            r += getOSUid_("x", &uid) == 0 ? " " + std::to_string(uid)
                                           : " -1/" + std::to_string(qnerrno);
            char a[40], d[40];
            // This relies on the getQRNUser_ call above. Under the built-in rules that call sets
            // QRN_EXECUTE_DOMAIN to CORP, which the bare "nobody" then takes; without it the split
            // would fail with 29.
            r += getOSUserName_("nobody", a, 40, d, 40) == 0 ? " ok"
                                                             : " -1/" + std::to_string(qnerrno);
            return r;
        });
    }
    std::string dir;
};

TEST_F(SiteLibrary, IsUsedOnlyWhenItPassesItsCheck) {
    plat::test::setUserName("ann");
    // No library: the built-in rules, where a bare name takes the process's listed domain.
    EXPECT_EQ(mapping(), "ann -1/29 ok");
    install("tavid", 0755);
    EXPECT_EQ(mapping(), "site\\self 4242 -1/29");
    install("tavid", 0757);  // others may write it
    // A library that fails its check is not passed over in favour of the built-in rules: all three
    // calls fail.
    EXPECT_EQ(mapping(), "-1/83 -1/83 -1/83");
    install("tavid", 0755);
    // The mode is acceptable again, so only the owner can cause the refusal.
    ASSERT_TRUE(plat::SetFileOwnerNameA((dir + "/tavid.dll").c_str(), "ann"));
    EXPECT_EQ(mapping(), "-1/83 -1/83 -1/83");
    // The owner is put back, so that the next refusal is due to the library itself.
    ASSERT_TRUE(plat::SetFileOwnerNameA((dir + "/tavid.dll").c_str(), nullptr));
    install("tavid_nosym", 0755);
    EXPECT_EQ(mapping(), "-1/83 -1/83 -1/83");
    ASSERT_TRUE(plat::test::setFileSecurityRecord((dir + "/tavid.dll").c_str(),
                                                  "owner S-1-5-32-544\ndacl none\n"));
    // This is the same library and mode that were accepted at first, so the refusal comes from the
    // security record alone.
    install("tavid", 0755);
    EXPECT_EQ(mapping(), "-1/83 -1/83 -1/83");  // no access list: everyone may write
}

}  // namespace
