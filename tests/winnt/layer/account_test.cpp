// Windows accounts and groups.
#include "winnt/account.h"

#include <string>

#include "layer_fixture.h"
#include "tests/support/allocfail.h"

namespace {

using layertest::Layer;
using testing::HasSubstr;
using testing::Not;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// Runs account, group and password calls against a simulated directory that SetUp fills with one
// nested membership: alice is in CORP's Admins, Admins is in HOSTA's Administrators alias, and bob
// is in neither. The tests add or remove directory objects, or make a named platform call fail,
// and then compare return codes, stored accounts and the log captured from the error stream.
// Layer::SetUp has to run first, because it creates the domain and the computer that these lines
// use as containers.
class Accounts : public Layer {
protected:
    void SetUp() override {
        Layer::SetUp();
        ASSERT_TRUE(line("user", "CORP", "alice", {"rid=1101", "password=right"}));
        ASSERT_TRUE(line("user", "CORP", "bob", {"rid=1102", "password=b"}));
        ASSERT_TRUE(line("group", "CORP", "Admins", {"rid=1200", "member=WinNT://CORP/alice"}));
        ASSERT_TRUE(
            line("alias", "HOSTA", "Administrators", {"rid=544", "member=WinNT://CORP/Admins"}));
    }
};

TEST_F(Accounts, AdminGroupNameIsTheLocalAliasName) {
    char buf[40] = "unchanged";
    ASSERT_NE(qrn::getAdminGroupName(buf), 0);
    EXPECT_STREQ(buf, "Administrators");
    // The alias name is looked up anew: a result kept from the first call would still read
    // Administrators here.
    plat::test::setAdminAliasName("Administratoren");
    ASSERT_NE(qrn::getAdminGroupName(buf), 0);
    EXPECT_STREQ(buf, "Administratoren");
    plat::test::setAdminAliasName(nullptr);
    // The known text is restored first, so that a buffer left alone by the failed lookup can be
    // told from one still holding an earlier name.
    strcpy(buf, "unchanged");
    plat::test::failNext("LookupAccountSidA", 1332);
    EXPECT_EQ(qrn::getAdminGroupName(buf), 0);
    EXPECT_STREQ(buf, "unchanged");

    wchar_t name[64];
    // len goes in as the capacity of name in characters, not in bytes.
    plat::DWORD len = 64;
    ASSERT_NE(qrn::lookupAliasFromRid(nullptr, 545, name, &len), 0);
    EXPECT_EQ(std::wstring(name), L"Users");
}

TEST_F(Accounts, AdministratorsThroughNestedGroups) {
    // alice is not a direct member of the alias, so the answer 1 takes two steps: from
    // Administrators to CORP/Admins, and from there to alice.
    EXPECT_EQ(qrn::isAdminOfHost(nullptr, "CORP\\alice"), 1);
    EXPECT_EQ(qrn::isAdminOfHost("HOSTA", "CORP\\bob"), 0);
    // A local account of the host is named by its path under the domain and host.
    ASSERT_TRUE(line("user", "HOSTA", "loc", {"rid=1001"}));
    // loc exists on the host but is in no group yet; the 0 shows that the 1 below comes from the
    // membership and not from the account being local.
    EXPECT_EQ(qrn::isAdminOfHost(nullptr, ".\\loc"), 0);
    ASSERT_TRUE(plat::test::removeDirectoryObject("HOSTA", "Administrators"));
    ASSERT_TRUE(
        line("alias", "HOSTA", "Administrators", {"rid=544", "member=WinNT://CORP/HOSTA/loc"}));
    EXPECT_EQ(qrn::isAdminOfHost(nullptr, ".\\loc"), 1);
}

TEST_F(Accounts, LocalSystemNeedsNoGroup) {
    // The growth of the counter is what is checked, so binds made earlier do not matter.
    int before = plat::test::adsBindCount();
    EXPECT_EQ(qrn::isAdminOfHost(nullptr, "NT AUTHORITY\\SYSTEM"), 1);
    // Only the computer is bound; the Administrators alias is never looked at.
    EXPECT_EQ(plat::test::adsBindCount() - before, 1);
}

TEST_F(Accounts, GroupsThatHoldEachOtherEnd) {
    // G1 and G2 name each other and G2 also names itself, so a walk that follows members without
    // noticing a repeat would not end.
    ASSERT_TRUE(line("group", "CORP", "G1", {"rid=1300", "member=WinNT://CORP/G2"}));
    ASSERT_TRUE(line("group", "CORP", "G2",
                     {"rid=1301", "member=WinNT://CORP/G1", "member=WinNT://CORP/G2"}));
    ASSERT_TRUE(plat::test::removeDirectoryObject("HOSTA", "Administrators"));
    ASSERT_TRUE(line("alias", "HOSTA", "Administrators", {"rid=544", "member=WinNT://CORP/G1"}));
    // bob is in neither group, so the whole cycle has to be searched before the answer can be 0;
    // an early match would hide an endless walk.
    EXPECT_EQ(qrn::isAdminOfHost(nullptr, "CORP\\bob"), 0);
    plat::AdsObject *g = nullptr;
    ASSERT_EQ(plat::ADsGetObject(L"WinNT://CORP/G2,group", plat::IAdsGroup, &g), plat::S_OK);
    // flag starts at 1, so the 0 below was written by the call. S_OK says that the search
    // finished, not that alice was found.
    short flag = 1;
    EXPECT_EQ(qrn::isGroupMember(g, L"WinNT://CORP/alice", &flag), plat::S_OK);
    EXPECT_EQ(flag, 0);
    plat::AdsRelease(g);
}

TEST_F(Accounts, Failures) {
    logToStderr();
    CaptureStderr();
    // -1 keeps a failed check apart from 0, not an administrator. A caller that tests for nonzero
    // would take a failure for membership.
    EXPECT_EQ(qrn::isAdminOfHost("NOSUCHHOST", "CORP\\alice"), -1);
    EXPECT_THAT(GetCapturedStderr(),
                HasSubstr("isAdminOfHost: ADsGetObject(WinNT://NOSUCHHOST,computer) failed."));
    CaptureStderr();
    EXPECT_EQ(qrn::isAdminOfHost(nullptr, "nobackslash"), -1);
    EXPECT_THAT(GetCapturedStderr(),
                HasSubstr("isAdminOfHost: GetOSUserName(nobackslash) failed."));
    CaptureStderr();
    EXPECT_EQ(qrn::isAdminOfHost(nullptr, "CORP\\nobody"), -1);
    EXPECT_THAT(GetCapturedStderr(), HasSubstr("isAdminOfHost: GetSIDUser(CORP\\nobody) failed."));
}

TEST_F(Accounts, PasswordChecksByLogon) {
    logToStderr();
    CaptureStderr();
    EXPECT_EQ(qrn::isPasswdValid("CORP\\alice", nullptr), 87);
    EXPECT_THAT(GetCapturedStderr(), HasSubstr("isPasswdValid: NULL parameters: user:<"));
    // Still 0, so the null password was refused without a logon attempt.
    EXPECT_EQ(plat::test::lastLogonType(), 0u);

    CaptureStderr();
    EXPECT_EQ(qrn::isPasswdValid("CORP\\alice", "wrong-secret"), 1326);
    // Reading the captured text ends the capture, so it is kept for two checks: the reason is
    // logged and the password is not.
    std::string err = GetCapturedStderr();
    EXPECT_THAT(
        err,
        HasSubstr("isPasswdValid: Failed to logon user alice. Unknown user name or bad password."));
    EXPECT_THAT(err, Not(HasSubstr("wrong-secret")));
    EXPECT_EQ(plat::test::lastLogonType(), plat::LOGON32_LOGON_BATCH);

    EXPECT_EQ(qrn::isPasswdValid("CORP\\alice", "right"), 0);
    // An unknown account and a name without a domain both give 87, like the null password, while a
    // wrong password for a known account gives 1326.
    EXPECT_EQ(qrn::isPasswdValid("CORP\\ghost", "x"), 87);
    EXPECT_EQ(qrn::isPasswdValid("ghost", "x"), 87);
}

TEST_F(Accounts, InteractiveLogonBySetting) {
    writeFile(root().path("c/qrn.conf"),
              "QRN_ENABLE_TAV=n\nQRN_CONFDIR=c:/\nQRN_SERVERDIR=c:/\n"
              "WYT_LOGON_INTERACTIVE=y\n");
    // QRN_ENVDIR names the directory of the qrn.conf just written, so the file is in place before
    // the logon looks for its setting.
    setenv("QRN_ENVDIR", "c:\\", 1);
    EXPECT_EQ(qrn::isPasswdValid("CORP\\alice", "right"), 0);
    EXPECT_EQ(plat::test::lastLogonType(), plat::LOGON32_LOGON_INTERACTIVE);
    // The environment belongs to the process, so the variable would otherwise reach later tests.
    unsetenv("QRN_ENVDIR");
}

TEST_F(Accounts, LocalAccountsAreCreatedChangedAndRemoved) {
    EXPECT_EQ(qrn::createLocalAcct("newbie", "pw1", "HOSTA"), plat::S_OK);
    EXPECT_EQ(plat::test::storedPassword("HOSTA", "newbie"), "pw1");
    EXPECT_EQ(plat::test::storedFlags("HOSTA", "newbie") & plat::ADS_UF_PASSWD_NOTREQD,
              plat::ADS_UF_PASSWD_NOTREQD);
    EXPECT_EQ(qrn::createLocalAcct("newbie", "pw1", "HOSTA"), plat::E_ADS_OBJECT_EXISTS);
    // The old password has to match: bad is refused and changes nothing, since pw1 still works on
    // the next line.
    EXPECT_EQ(qrn::chgUserPasswd("newbie", "bad", "pw2", "HOSTA"), plat::E_ADS_LOGON_FAILURE);
    EXPECT_EQ(qrn::chgUserPasswd("newbie", "pw1", "pw2", "HOSTA"), plat::S_OK);
    EXPECT_EQ(plat::test::storedPassword("HOSTA", "newbie"), "pw2");
    EXPECT_EQ(qrn::isPasswdValid(".\\newbie", "pw2"), 0);
    EXPECT_EQ(qrn::removeLocalAcct("newbie", "HOSTA"), plat::S_OK);
    EXPECT_EQ(qrn::removeLocalAcct("newbie", "HOSTA"), plat::E_ADS_UNKNOWN_OBJECT);
    EXPECT_EQ(qrn::chgUserPasswd("newbie", "pw2", "pw3", "HOSTA"), plat::E_ADS_UNKNOWN_OBJECT);

    logToStderr();
    plat::test::failNext("SetPassword", static_cast<plat::DWORD>(plat::E_ACCESSDENIED));
    CaptureStderr();
    EXPECT_EQ(qrn::createLocalAcct("other", "secret-pw", "HOSTA"), plat::E_ACCESSDENIED);
    std::string err = GetCapturedStderr();
    EXPECT_THAT(err, HasSubstr("createLocalAcct: SetPassword user other failed: "));
    EXPECT_THAT(err, Not(HasSubstr("secret-pw")));
}

// A password change refused for a password that is too long logs the refusal without the
// texts and leaves neither password in memory it frees.
TEST_F(Accounts, AnOverlongPasswordIsRefusedAndBothAreWiped) {
    // The texts passed are not the stored one, which the account store itself holds.
    ASSERT_EQ(qrn::createLocalAcct("changer", "stored-pw", "HOSTA"), plat::S_OK);
    // The text is 14 + 600 = 614 characters long and starts with the second needle, so a freed
    // piece of its beginning would be noticed.
    const std::string longPw = "new-pw-needle-" + std::string(600, 'n');
    logToStderr();
    CaptureStderr();
    for (const char *needle : {"old-pw-needle-4d1e", "new-pw-needle-"}) {
        SCOPED_TRACE(needle);
        // One needle is watched at a time, so the same refused call is made once for the old
        // password and once for the new one.
        qrntest::watchFreedFor(needle);
        plat::HRESULT hr =
            qrn::chgUserPasswd("changer", "old-pw-needle-4d1e", longPw.c_str(), "HOSTA");
        // The count is read and the watch ended before the checks, so memory that the checks free
        // is not counted.
        long held = qrntest::freedHoldingNeedle();
        qrntest::watchFreedFor(nullptr);
        EXPECT_EQ(hr, plat::E_INVALIDARG);
        EXPECT_EQ(held, 0);
    }
    std::string err = GetCapturedStderr();
    EXPECT_THAT(err, HasSubstr("chgUserPasswd: Failed to change user changer's password"));
    EXPECT_THAT(err, Not(HasSubstr("needle")));
    EXPECT_EQ(plat::test::storedPassword("HOSTA", "changer"), "stored-pw");
}

TEST_F(Accounts, DomainComputersInLowerCase) {
    ASSERT_TRUE(line("computer", "CORP", "NodeB"));
    // A name of 40 characters comes back as its first 31, in lower case.
    ASSERT_TRUE(line("computer", "CORP", std::string(40, 'L').c_str()));
    ASSERT_TRUE(line("computer", "OTHER", "elsewhere"));
    int count = 0;
    qrn::domainHost *list = nullptr;
    ASSERT_EQ(qrn::domainHostEnum("CORP", &count, &list), 1);
    // Three and not four: HOSTA comes from the fixture, and the computer in OTHER is left out.
    ASSERT_EQ(count, 3);
    EXPECT_STREQ(list[0].name, "hosta");
    EXPECT_STREQ(list[1].name, "nodeb");
    EXPECT_EQ(std::string(list[2].name), std::string(31, 'l'));
    EXPECT_EQ(list[1].flag, 1);
    EXPECT_EQ(qrn::domainHostEnum("NODOMAIN", &count, &list), 0);

    char buf[512];
    EXPECT_STREQ(qrn::getLowerComputerName(buf), "hosta");
}

}  // namespace
