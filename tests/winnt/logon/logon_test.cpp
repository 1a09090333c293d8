// Logons, impersonation, profiles and sessions, read through the security stand-in's call log.
#include "winnt/logon.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/confenv.h"
#include "base/error.h"
#include "base/log.h"
#include "plat/os.h"
#include "plat/pipe.h"
#include "plat/proc.h"
#include "plat/sec.h"
#include "plat/test_fixture.h"
#include "winnt/proc.h"
#include "winnt/pwcipher.h"

using namespace qrn;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

const std::string kChild = std::string(QRN_BUILD_DIR) + "/helpers/child";

// Every test starts with the domain CORP, the computer HOSTA and the users alice and bob, whose
// stored passwords match the directory's. A test then changes users and judges the result by
// return codes, by the count of live tokens and by the entries in the security call log.
class Logon : public plat::test::StateRootTest {
protected:
    // The order matters: beforeParameters has to run before the first setBaseParam, the passwords
    // are stored after the directory has its users, and the call log is cleared last so that a
    // test counts only its own calls.
    void SetUp() override {
        StateRootTest::SetUp();
        beforeParameters();
        std::ofstream(root().path("computername")) << "HOSTA\n";
        ASSERT_TRUE(plat::test::addDirectoryLine("domain", "-", "CORP"));
        ASSERT_TRUE(plat::test::addDirectoryLine("computer", "CORP", "HOSTA"));
        addUser("alice", "1101", "alice-secret");
        addUser("bob", "1102", "bob-secret");
        setBaseParam("QRN_PASSWD_DIR", root().dir().c_str());
        storePasswords({{"CORP\\alice", "alice-secret"}, {"CORP\\bob", "bob-secret"}});
        plat::test::clearSecurityCalls();
        static char prog[] = "logontest";
        qn_initlog(prog, nullptr, 1, "LOG_DEBUG");
    }
    // What a fixture must do while the base parameter table is still empty.
    virtual void beforeParameters() {}
    // The field list ends with a null pointer and points into the local strings, so these have to
    // live until addDirectoryLine returns. A failed ASSERT leaves only this helper, but it also
    // marks SetUp as failed, and the test body is then not run.
    static void addUser(const char *name, const char *rid, const char *password) {
        std::string r = std::string("rid=") + rid, p = std::string("password=") + password;
        std::string prof = std::string("profile=\\\\srv\\profiles\\") + name;
        const char *fields[] = {r.c_str(), p.c_str(), prof.c_str(), nullptr};
        ASSERT_TRUE(plat::test::addDirectoryLine("user", "CORP", name, fields));
    }
    // The password file with one record per pair (name, password), the texts enciphered.
    void storePasswords(std::vector<std::pair<std::string, std::string>> users) {
        // A record is 128 bytes: the name from byte 0, the enciphered text from byte 64, zeros
        // elsewhere. "CORP\alice" fills bytes 0 to 9 and leaves 10 to 63 zero. A name must not
        // exceed 64 bytes, or it would run into the text.
        std::string file;
        for (auto &[name, pw] : users) {
            std::string rec(128, '\0');
            std::memcpy(&rec[0], name.data(), name.size());
            // An empty password is not encoded: its record exists with 64 zero bytes as the text.
            // PasswordsThatCannotBeHad uses this to tell an empty text from a missing record.
            char *text = pw.empty() ? nullptr : encodePasswdDES(pw.c_str());
            if (text) std::memcpy(&rec[64], text, std::min<size_t>(std::strlen(text), 64));
            freePasswd(text);
            file += rec;
        }
        // The file is replaced as a whole, so a second call drops the earlier records. The stream
        // is a temporary, closed at the end of the statement, and the file is complete before
        // anything reads it.
        std::ofstream(root().path("passwd.qrnuser"), std::ios::binary) << file;
    }
    // Counts the log entries that begin with the prefix since the log was last cleared.
    // "LogonUserA" alone therefore counts failed logons too, while "LogonUserA CORP\alice type=4
    // ok" counts just the good batch logons of one user.
    static int count(const char *prefix) {
        auto calls = plat::test::securityCalls();
        return int(std::count_if(calls.begin(), calls.end(),
                                 [&](const std::string &c) { return c.rfind(prefix, 0) == 0; }));
    }
    static std::string calls() {
        std::string all;
        for (auto &c : plat::test::securityCalls()) all += c + "\n";
        return all;
    }
    // The answer follows the thread: the impersonated user during an impersonation, the process's
    // own user after RevertToSelf.
    static std::string whoAmI() {
        char name[256];
        plat::DWORD size = sizeof name;
        return plat::GetUserNameA(name, &size) ? name : "?";
    }
};

TEST_F(Logon, OneLogonPerUserAcrossCalls) {
    testing::internal::CaptureStderr();
    ASSERT_EQ(procChangeUser_("CORP\\alice"), 0);
    EXPECT_EQ(whoAmI(), "alice");
    // Ending the impersonation leaves the current token in place, so the next change to alice can
    // impersonate with it and needs no logon.
    plat::RevertToSelf();
    EXPECT_EQ(procChangeUser_("CORP\\alice"), 0);
    EXPECT_EQ(procChangeUser_("_lastuser_"), 0);
    EXPECT_EQ(whoAmI(), "alice");
    EXPECT_EQ(count("LogonUserA CORP\\alice type=4 ok"), 1) << calls();
    // The three are the first change, the repeated change and "_lastuser_"; only the first of them
    // had to log on.
    EXPECT_EQ(count("ImpersonateLoggedOnUser alice ok"), 3) << calls();

    // Another user: a new logon, the old token closed.
    ASSERT_EQ(procChangeUser_("CORP\\bob"), 0);
    EXPECT_EQ(whoAmI(), "bob");
    EXPECT_EQ(count("LogonUserA"), 2);
    plat::RevertToSelf();
    EXPECT_EQ(plat::test::liveTokens(), 1);  // bob's, kept as the current token
    std::string err = testing::internal::GetCapturedStderr();
    // Both passwords contain "secret", so one search covers both users, in the log written at
    // debug level as well as in the call log.
    EXPECT_THAT(err + calls(), Not(HasSubstr("secret")));
}

// With no earlier user, "_lastuser_" is a success that makes no security call and leaves no
// current token.
TEST_F(Logon, LastUserBeforeAnyLogonDoesNothing) {
    EXPECT_EQ(procChangeUser_("_lastuser_"), 0);
    EXPECT_TRUE(plat::test::securityCalls().empty()) << calls();
    EXPECT_EQ(currentUserToken_(), plat::HANDLE(0));
}

TEST_F(Logon, LogonTypeFromTheServiceSwitch) {
    // A version listed in QN_LOGON_SVC gives a service logon (5), whatever the setting and in
    // either letter case: 6.1 with "nt6.1" and setting 2 still gives 5. A version that is not
    // listed, such as 6.2, falls back to the setting, where 0 means a batch logon (4) and 2 gives
    // type 2.
    struct Case {
        plat::DWORD major, minor;
        const char *svc;  // QN_LOGON_SVC, NULL unset
        int setting;      // setUserLogonType
        plat::DWORD type;
    } cases[] = {
        {6, 1, "NT6.1 nt10.0", 0, 5}, {10, 0, "NT6.1 nt10.0", 0, 5}, {6, 2, "NT6.1 nt10.0", 0, 4},
        {6, 1, nullptr, 0, 4},        {6, 1, nullptr, 2, 2},         {6, 1, "nt6.1", 2, 5},
    };
    for (const auto &c : cases) {
        plat::test::setVersion(plat::VER_PLATFORM_WIN32_NT, c.major, c.minor, 1);
        if (c.svc)
            setenv("QN_LOGON_SVC", c.svc, 1);
        else
            unsetenv("QN_LOGON_SVC");
        setUserLogonType(c.setting);
        setProcessTokenSession(0);  // forgets the last user: the next change logs on
        ASSERT_EQ(procChangeUser_("CORP\\alice"), 0);
        EXPECT_EQ(plat::test::lastLogonType(), c.type) << c.major << "." << c.minor;
        plat::RevertToSelf();
    }
    // The environment belongs to the whole process, and a value left here would change the logon
    // type in later tests.
    unsetenv("QN_LOGON_SVC");
}

TEST_F(Logon, EachFailureGivesItsNumberWithTheTokenClosed) {
    // A failed logon or impersonation gives 87, and a failure while the token is being placed in a
    // session gives 83. The last three calls belong to that placement, so their rows ask for
    // session 2.
    struct Case {
        const char *call;
        bool session;
        int rc;
    } cases[] = {
        {"LogonUserA", false, 87},           {"ImpersonateLoggedOnUser", false, 87},
        {"LookupPrivilegeValueA", true, 83}, {"AdjustTokenPrivileges", true, 83},
        {"SetTokenInformation", true, 83},
    };
    for (const auto &c : cases) {
        setUserSessionId(c.session ? 2 : 0);
        plat::test::failNext(c.call, 1314);
        EXPECT_EQ(procChangeUser_("CORP\\alice"), c.rc) << c.call;
        EXPECT_EQ(currentUserToken_(), plat::HANDLE(0)) << c.call;
        EXPECT_EQ(plat::test::liveTokens(), 0) << c.call;
        EXPECT_NE(whoAmI(), "alice") << c.call;
        // A fault that was armed but not reached would otherwise strike in the next row.
        plat::test::clearFaults();
    }
    // A session placement that works: the token is in the session.
    setUserSessionId(2);
    ASSERT_EQ(procChangeUser_("CORP\\alice"), 0);
    plat::DWORD session = 0, got = 0;
    ASSERT_TRUE(plat::GetTokenInformation(currentUserToken_(), plat::TokenSessionId, &session,
                                          sizeof session, &got));
    EXPECT_EQ(session, 2u);
    // Windows lets a caller change a token's session only with this privilege, so it has to be
    // enabled before SetTokenInformation.
    EXPECT_THAT(calls(), HasSubstr("AdjustTokenPrivileges SeTcbPrivilege ok"));
}

TEST_F(Logon, PasswordsThatCannotBeHad) {
    storePasswords({{"CORP\\alice", "wrong"}, {"CORP\\bob", ""}});
    testing::internal::CaptureStderr();
    EXPECT_EQ(procChangeUser_("CORP\\alice"), 87);  // the stored password is not the account's
    EXPECT_EQ(procChangeUser_("CORP\\bob"), 92);    // an empty text is a missing password
    EXPECT_EQ(procChangeUser_("CORP\\carol"), 92);  // no record
    EXPECT_EQ(procChangeUser_("carol"), 29);        // not a mapped name
    EXPECT_EQ(getTokenForUser_("CORP\\bob"), nullptr);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_THAT(err, HasSubstr("procChangeUser_: Unable to get passwd entry for user <CORP\\bob>"));
    EXPECT_THAT(err, HasSubstr("procChangeUser_: getOSUserName_(carol) failed"));
    EXPECT_THAT(err, Not(HasSubstr("wrong")));
    EXPECT_EQ(plat::test::liveTokens(), 0);
    // Only alice's wrong password got as far as a logon. The other calls ended while the name or
    // the password was being looked up.
    EXPECT_EQ(count("LogonUserA"), 1);
}

// A cluster that has moved to AES-128.
class LogonAes : public Logon {
protected:
    // Runs from the base SetUp, when the state root exists but no parameter has been set. Both
    // configuration files are closed before initPasswdCipher reads the directory.
    void beforeParameters() override {
        std::string conf = root().path("conf");
        ASSERT_EQ(::mkdir(conf.c_str(), 0755), 0);
        std::ofstream(conf + "/qrn.conf")
            << "QRN_CONFDIR=" << conf << "\nQRN_SERVERDIR=/srv\nQRN_EXEC_PASSWORD_CIPHER=aes128\n";
        std::ofstream(conf + "/tav.conf") << "";
        ASSERT_EQ(initPasswdCipher(conf.c_str()), 0) << qnerrno;
        // Without this check the test below could pass with AES never chosen, and would then prove
        // nothing.
        ASSERT_EQ(isAesPasswdCipher(), 1);
    }
};

// There a text written in the DES form still decodes by its own alphabet: the user logs on
// with his password, never with the bytes another form makes of it.
TEST_F(LogonAes, ADesTextLogsOn) {
    // Both stored texts are DES: 32 characters, a length the AES decoder would take too.
    testing::internal::CaptureStderr();
    EXPECT_EQ(procChangeUser_("CORP\\alice"), 0);
    EXPECT_EQ(whoAmI(), "alice");
    plat::RevertToSelf();
    plat::HANDLE *token = getTokenForUser_("CORP\\bob");
    // The capture ends before the ASSERT, which may leave the test, so that standard error is
    // restored in either case.
    testing::internal::GetCapturedStderr();
    ASSERT_NE(token, nullptr);
    plat::CloseHandle(*token);
    std::free(token);
}

TEST_F(Logon, ProfileMatrix) {
    // A profile is loaded only when a mode is set and the service is an administrator, where "YES"
    // counts as "yes". PROFILE_NEVER stops a roaming profile but not a local one. Only a roaming
    // profile sets the kept bit and is released by unloadUserProfile_; a local one stays loaded.
    struct Case {
        const char *mode;   // QRN_LOAD_USER_PROFILE
        const char *admin;  // QRN_SERVICEISADMIN
        bool never;         // setUserProfileFlag(8) first
        bool loaded;        // a profile was loaded
        bool kept;          // bit 4 after the change
        int afterUnload;    // profiles still loaded after unloadUserProfile_
    } cases[] = {
        {"local", "yes", false, true, false, 1},   {"local", "no", false, false, false, 0},
        {"local", "YES", true, true, false, 1},    {"roaming", "yes", false, true, true, 0},
        {"Roaming", "no", false, false, false, 0}, {"roaming", "yes", true, false, false, 0},
        {nullptr, "yes", false, false, false, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.mode ? c.mode : "(unset)") + " " + c.admin +
                     (c.never ? " never" : ""));
        setBaseParam("QRN_LOAD_USER_PROFILE", c.mode);
        setenv("QRN_SERVICEISADMIN", c.admin, 1);
        clearUserProfileFlag(PROFILE_NEVER | PROFILE_KEPT | PROFILE_UNLOAD_AT_ONCE);
        if (c.never) setUserProfileFlag(PROFILE_NEVER);
        // Local profiles of earlier rows are still loaded, so a row is judged by the difference.
        // The first and third rows leave one each, and the fourth, which starts with these two,
        // still has to end at 0.
        int before = plat::test::loadedProfiles();
        plat::test::clearSecurityCalls();
        // Forgetting the last user forces a real logon, and the profile is loaded as part of that.
        setProcessTokenSession(0);
        ASSERT_EQ(procChangeUser_("CORP\\alice"), 0);
        plat::RevertToSelf();
        EXPECT_EQ(count("LoadUserProfileA alice"), c.loaded ? 1 : 0) << calls();
        EXPECT_EQ((userProfileFlag_() & PROFILE_KEPT) != 0, c.kept);
        unloadUserProfile_();
        EXPECT_EQ(plat::test::loadedProfiles() - before, c.afterUnload);
    }
    unsetenv("QRN_SERVICEISADMIN");
}

TEST_F(Logon, RoamingProfileWithoutAPathIsUnloadedAtOnce) {
    setBaseParam("QRN_LOAD_USER_PROFILE", "roaming");
    setenv("QRN_SERVICEISADMIN", "yes", 1);
    // No directory service answer for the profile path: the profile is loaded and let go.
    plat::test::failNext("ADsGetObject", 2);
    // A missing profile path does not fail the change of user, while a failure of LoadUserProfileA
    // below does, with 87 and the new token closed.
    ASSERT_EQ(procChangeUser_("CORP\\alice"), 0);
    plat::RevertToSelf();
    EXPECT_EQ(plat::test::loadedProfiles(), 0) << calls();
    plat::test::failNext("LoadUserProfileA", 5);
    setProcessTokenSession(0);
    EXPECT_EQ(procChangeUser_("CORP\\alice"), 87);
    EXPECT_EQ(plat::test::liveTokens(), 0);
    unsetenv("QRN_SERVICEISADMIN");
}

TEST_F(Logon, AServiceTokenNeverStandsForTheLastUser) {
    ASSERT_EQ(procChangeUser_("CORP\\alice"), 0);
    plat::RevertToSelf();
    // The process's own token is copied, moved to session 3 and made the current token. The result
    // is 1 only when such a token was made: both session 0 and a failed step give 0.
    EXPECT_EQ(setProcessTokenSession(3), 1);
    plat::DWORD session = 0, got = 0;
    ASSERT_TRUE(plat::GetTokenInformation(currentUserToken_(), plat::TokenSessionId, &session,
                                          sizeof session, &got));
    EXPECT_EQ(session, 3u);
    // Type 1 is a primary token, the kind a process can be started with.
    EXPECT_THAT(calls(), HasSubstr("DuplicateTokenEx level=1 type=1 ok"));
    // The change to alice logs her on again instead of impersonating with the service's token.
    ASSERT_EQ(procChangeUser_("CORP\\alice"), 0);
    EXPECT_EQ(whoAmI(), "alice");
    EXPECT_EQ(count("LogonUserA CORP\\alice"), 2) << calls();
    plat::RevertToSelf();

    // Session 0 drops the current token and closes it, which also makes the next change of user
    // log on again.
    EXPECT_EQ(setProcessTokenSession(0), 0);
    EXPECT_EQ(currentUserToken_(), plat::HANDLE(0));
    EXPECT_EQ(plat::test::liveTokens(), 0);
    // A failure at any of the three steps must close what the steps before it opened, and must not
    // leave a half-made token as the current one.
    for (const char *call : {"OpenProcessToken", "DuplicateTokenEx", "SetTokenInformation"}) {
        plat::test::failNext(call, 5);
        EXPECT_EQ(setProcessTokenSession(4), 0) << call;
        EXPECT_EQ(currentUserToken_(), plat::HANDLE(0)) << call;
        EXPECT_EQ(plat::test::liveTokens(), 0) << call;
    }
}

TEST_F(Logon, TokenForAUserLeavesTheThreadAlone) {
    // The caller owns two things here: the token handle, which he closes, and the allocated holder
    // around it, which he frees afterwards.
    plat::HANDLE *holder = getTokenForUser_("CORP\\bob");
    ASSERT_NE(holder, nullptr);
    EXPECT_EQ(plat::tokenOf(*holder)->logonType, plat::LOGON32_LOGON_BATCH);
    EXPECT_EQ(currentUserToken_(), plat::HANDLE(0));
    EXPECT_NE(whoAmI(), "bob");
    plat::CloseHandle(*holder);
    std::free(holder);
    plat::test::failNext("LogonUserA", 1326);
    EXPECT_EQ(getTokenForUser_("CORP\\bob"), nullptr);
    EXPECT_EQ(plat::test::liveTokens(), 0);
}

TEST_F(Logon, BootTimeAndHostSum) {
    std::time_t boot = 0;
    EXPECT_EQ(getBootTime(&boot), 0);
    std::time_t now = std::time(nullptr);
    EXPECT_LE(boot, now);
    // Boot time is now less the uptime in whole seconds: 5700 ms of uptime count as 5. The second
    // of tolerance covers the dropped fraction and a clock that moves on between the two readings.
    EXPECT_NEAR(double(boot), double(now - std::time_t(plat::GetTickCount64() / 1000)), 1.0);
    int sum = getHostNameSum();
    EXPECT_GE(sum, 0);
    EXPECT_LT(sum, 256);
    EXPECT_EQ(getHostNameSum(), sum);
}

// Starts the helper child's whoami under procStart_ with its output on a pipe.
std::string startWhoAmI(int *rc, int options = PROC_UNMANAGED) {
    std::string cmd = kChild, mode = "whoami";
    char *argv[] = {cmd.data(), mode.data(), nullptr};
    plat::HANDLE rd, wr;
    plat::SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, plat::TRUE};
    EXPECT_TRUE(plat::CreatePipe(&rd, &wr, &sa, 0));
    // The pipe was made with both ends inheritable. The child needs only the write end, so the
    // read end is taken out of the inheritance.
    plat::SetHandleInformation(rd, plat::HANDLE_FLAG_INHERIT, 0);
    int flags[1] = {2};
    plat::HANDLE handles[1] = {wr};
    procStartBlock block{};
    block.nStd = 1;
    block.stdFlags = flags;
    block.stdHandles = handles;
    procRecord rec{};
    *rc = procStart_(argv, nullptr, options, &block, &rec);
    // The parent's copy of the write end has to go before reading starts, or the read would not
    // see the end of the output when the child exits.
    plat::CloseHandle(wr);
    std::string out;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    char buf[256];
    // Nothing is read after a failed start. The poll wakes every 200 ms at the latest, so the
    // deadline of 20 seconds holds even for a child that writes nothing.
    while (*rc == 0 && std::chrono::steady_clock::now() < deadline) {
        pollfd p{int(rd), POLLIN, 0};
        if (poll(&p, 1, 200) <= 0) continue;
        ssize_t n = read(int(rd), buf, sizeof buf);
        if (n <= 0) break;
        out.append(buf, size_t(n));
    }
    plat::CloseHandle(rd);
    if (*rc == 0 && (options & PROC_JOB_START)) {
        // A job is the manager's: it is reaped by its id.
        for (int i = 0; i < 3000; ++i) {
            int status = 0;
            int got = procWaitChld_(rec.jobId, &status, nullptr, PROC_WJOBID | PROC_WNOHANG);
            // A result of -1 with WAIT_NOT_ENDED means the job is still running; any other answer
            // ends the loop. 3000 rounds of 10 ms give it about 30 seconds.
            if (got != -1 || status != WAIT_NOT_ENDED) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    } else if (*rc == 0) {
        // Outside a job the process and thread handles belong to the caller, and both are closed
        // once the child has ended or 20 seconds have passed.
        plat::WaitForSingleObject(rec.hProcess, 20000);
        plat::CloseHandle(rec.hProcess);
        plat::CloseHandle(rec.hThread);
    }
    return out;
}

TEST_F(Logon, ChildrenStartAsTheUserInTheSession) {
    int rc = 0;
    std::string self = startWhoAmI(&rc);
    ASSERT_EQ(rc, 0);
    ASSERT_EQ(procChangeUser_("CORP\\alice"), 0);
    // The thread is itself again before the start, so the child can be alice only through the
    // current token.
    plat::RevertToSelf();
    EXPECT_EQ(startWhoAmI(&rc), "alice 0\n");  // the narrow start under the token
    ASSERT_EQ(rc, 0);
    EXPECT_THAT(self, Not(HasSubstr("alice")));

    setUserSessionId(5);
    setProcessTokenSession(0);
    // Set again after the reset, so that the session is 5 at bob's logon whatever the reset does
    // to it.
    setUserSessionId(5);
    ASSERT_EQ(procChangeUser_("CORP\\bob"), 0);
    plat::RevertToSelf();
    EXPECT_EQ(startWhoAmI(&rc), "bob 5\n");  // the wide start in the session
    ASSERT_EQ(rc, 0);

    plat::test::failNext("CreateProcessAsUserW", 5);
    testing::internal::CaptureStderr();
    startWhoAmI(&rc);
    EXPECT_EQ(rc, 75);
    EXPECT_THAT(testing::internal::GetCapturedStderr(),
                HasSubstr("procStart_: CreateProcessAsUserW failed"));
    // One logon for alice and one for bob: starting children uses the current token and adds none.
    EXPECT_EQ(count("LogonUserA"), 2);
}

TEST_F(Logon, AJobStartsAsTheUserAndTakesHisToken) {
    // The manager has to run before a start with PROC_JOB_START, and startWhoAmI later reaps the
    // job by its id.
    ASSERT_EQ(procManagerInit_(0), 0);
    // The job's root process is traced: it must not look for leaks at its end (that needs
    // ptrace itself) nor catch its own faults.
    setenv("ASAN_OPTIONS", "detect_leaks=0:handle_segv=0", 1);
    setenv("TSAN_OPTIONS", "handle_segv=0", 1);
    ASSERT_EQ(procChangeUser_("CORP\\alice"), 0);
    plat::RevertToSelf();
    int rc = 0;
    EXPECT_EQ(startWhoAmI(&rc, PROC_JOB_START), "alice 0\n");
    ASSERT_EQ(rc, 0);
    // The job thread owns the token now; the next change to alice logs her on again.
    EXPECT_EQ(currentUserToken_(), plat::HANDLE(0));
    ASSERT_EQ(procChangeUser_("CORP\\alice"), 0);
    EXPECT_EQ(count("LogonUserA"), 2);
    plat::RevertToSelf();
}

}  // namespace
