// Start-up of the layer and its operating-system helpers.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "base/confenv.h"
#include "base/error.h"
#include "plat/os.h"
#include "plat/proc.h"
#include "plat/sock.h"
#include "plat/test_fixture.h"
#include "plat/watch.h"
#include "winnt/osinit.h"

namespace {

using namespace qrn;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

const std::string kChild = std::string(QRN_BUILD_DIR) + "/helpers/child";

class OsInit : public plat::test::StateRootTest {};

// The failing starts come first because the first success settles the matter: later calls return 0
// without looking at the version again. Each refusal has its own message on standard error, and a
// failed system call gives a shared one.
TEST_F(OsInit, VersionMatrixThenOnce) {
    struct Case {
        plat::DWORD platform, major, minor;
        plat::BYTE product;
        const char *message;
    } refused[] = {
        {plat::VER_PLATFORM_WIN32_WINDOWS, 4, 10, plat::VER_NT_WORKSTATION,
         "This program is not designed for your Operating System\n"},
        {plat::VER_PLATFORM_WIN32_NT, 4, 0, plat::VER_NT_WORKSTATION,
         "This program is not designed for your version of Windows\n"},
    };
    for (const auto &c : refused) {
        plat::test::setVersion(c.platform, c.major, c.minor, c.product);
        CaptureStderr();
        EXPECT_EQ(osInit_(), -1);
        EXPECT_EQ(GetCapturedStderr(), c.message);
    }
    plat::test::failNext("GetVersionExA", 87);
    CaptureStderr();
    EXPECT_EQ(osInit_(), -1);
    EXPECT_EQ(GetCapturedStderr(), "A system call failed");

    plat::test::setNextComResult(plat::E_OUTOFMEMORY);
    CaptureStderr();
    EXPECT_EQ(osInit_(), -1);
    EXPECT_EQ(GetCapturedStderr(), "A system call failed");

    plat::test::setVersion(plat::VER_PLATFORM_WIN32_NT, 6, 0, plat::VER_NT_WORKSTATION);
    // RPC_E_CHANGED_MODE means that COM is already running on this thread in another mode, so
    // start-up goes on, unlike with E_OUTOFMEMORY above.
    plat::test::setNextComResult(plat::RPC_E_CHANGED_MODE);
    EXPECT_EQ(osInit_(), 0);
    EXPECT_EQ(isVistaWorkstation_(), 1);
    EXPECT_EQ(getOsTimeDivisor_(), 1);
    int calls = plat::test::comInitCalls();
    plat::test::setVersion(plat::VER_PLATFORM_WIN32_WINDOWS, 3, 0, plat::VER_NT_WORKSTATION);
    EXPECT_EQ(osInit_(), 0);  // nothing is done again
    EXPECT_EQ(plat::test::comInitCalls(), calls);
    int major = 0, minor = -1;
    // getVerInfo asks the system each time, so it reports the 3.0 set just now and not the 6.0
    // seen at start-up. A failure comes back as the system's own error number.
    EXPECT_EQ(getVerInfo(&major, &minor), 0);
    EXPECT_EQ(major, 3);
    EXPECT_EQ(minor, 0);
    plat::test::failNext("GetVersionExA", 87);
    EXPECT_EQ(getVerInfo(&major, nullptr), 87);
}

// The process manager's thread starts with its first child, so start-up creates no thread.
TEST_F(OsInit, StartsWithoutCreatingAThread) {
    // With thread creation set to fail, a start-up that needed a new thread could not return 0.
    plat::test::failNext("CreateThread", 8, 100);
    EXPECT_EQ(osInit_(), 0);
}

// Two threads starting the layer at once make one start-up (the thread checker sees no race).
TEST_F(OsInit, TwoThreadsStartingAtOnceMakeOneStartUp) {
    std::atomic<int> results{0};
    std::thread a([&] { results += osInit_() == 0; });
    std::thread b([&] { results += osInit_() == 0; });
    a.join();
    b.join();
    EXPECT_EQ(results, 2);
    EXPECT_EQ(osInit_(), 0);
}

// A closed standard stream is given the null device at start-up: a socket made later never
// takes its place.
TEST_F(OsInit, ClosedStandardStreamsGetTheNullDevice) {
    // A new descriptor takes the lowest free number, so without the null device the socket would
    // land on a closed stream; hence s > 2. Each stream is tried in a forked child, and standard
    // error is closed in each case, so for 0 and 1 two streams are missing at once. Exit code 3
    // means that start-up failed, 4 that the stream or the socket is wrong.
    for (int fd : {0, 1, 2}) {
        EXPECT_EXIT(
            {
                ::close(fd);
                if (fd != 2) ::close(2);
                if (osInit_() != 0) std::_Exit(3);
                plat::SOCKET s = plat::socket(AF_INET, SOCK_STREAM, 0);
                char link[64] = {};
                bool isNull = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), link,
                                         sizeof link - 1) > 0 &&
                              std::string(link) == "/dev/null";
                std::_Exit(isNull && s > 2 ? 0 : 4);
            },
            ::testing::ExitedWithCode(0), "")
            << fd;
    }
}

TEST_F(OsInit, AWinsockStartUpFailureIsReportedAndTriedAgainNextTime) {
    constexpr int kSysNotReady = 10091;  // the network subsystem is not ready
    plat::test::failNext("WSAStartup", kSysNotReady);
    qnerrno = qrn::QNE_NO_ERR;
    EXPECT_EQ(osInit_(), -1);
    // qnerrno names the failed step while the socket error stays readable. The next osInit_
    // returns 0, so a failed start is not remembered.
    EXPECT_EQ(qnerrno, 7);
    EXPECT_EQ(plat::WSAGetLastError(), kSysNotReady);
    EXPECT_EQ(osInit_(), 0);
}

// The same version 6.0 set the flag for a workstation in VersionMatrixThenOnce; the product type
// alone clears it here.
TEST_F(OsInit, ServerOrLaterVersionsLeaveTheFlagClear) {
    plat::test::setVersion(plat::VER_PLATFORM_WIN32_NT, 6, 0, plat::VER_NT_SERVER);
    EXPECT_EQ(osInit_(), 0);
    EXPECT_EQ(isVistaWorkstation_(), 0);
}

class Helpers : public plat::test::StateRootTest {};

void writeRecords(const std::string &path, const std::string &bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// Builds one 128-byte record: the name from byte 0 and the password from byte 64, padded with
// NULs. For "secret" n is 6, so the two stray bytes land at 71 and 72, after the NUL at 70. A
// 64-character password fills its field and leaves room for neither a NUL nor stray bytes.
std::string record(const char *name, const char *pass) {
    std::string r(128, '\0');
    std::memcpy(&r[0], name, std::strlen(name));
    std::memcpy(&r[64], pass, std::strlen(pass));
    std::size_t n = std::strlen(pass);
    if (n + 3 <= 64) {  // bytes after the text's NUL are arbitrary
        r[64 + n + 1] = '\r';
        r[64 + n + 2] = 0x1a;
    }
    return r;
}

TEST_F(Helpers, StoredPasswords) {
    setBaseParam("QRN_PASSWD_DIR", root().dir().c_str());
    std::string pass64(64, 'p');
    pass64[5] = '\n';
    std::string file = record("DOM\\alice", "secret") + record("bob", pass64.c_str());
    writeRecords(root().path("passwd.qrnuser"), file + std::string(100, 'x'));
    // The name matches in a different case. The result is the whole 64-byte field with a NUL added
    // at index 64, so the stray byte at index 7 is still there after "secret" and its terminator.
    char *p = getQRNUserPass_("dom\\ALICE");
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(std::memcmp(p, "secret", 7), 0);
    EXPECT_EQ(p[7], '\r');
    EXPECT_EQ(p[64], 0);
    std::free(p);
    // A password that fills its field comes back whole, with the newline at index 5 kept.
    p = getQRNUserPass_("bob");
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(std::string(p, 64), pass64);
    std::free(p);
    p = getQRNUserPass_("carol");  // the partial last record is not read as one
    ASSERT_NE(p, nullptr);
    EXPECT_STREQ(p, "");
    std::free(p);

    setBaseParam("QRN_PASSWD_DIR", nullptr);
    setBaseParam("QRN_CONFDIR", (root().dir() + "/none").c_str());
    plat::test::setSleepScale(0);
    // With no file to read the result is null, unlike the empty string for a user that the file
    // does not list.
    EXPECT_EQ(getQRNUserPass_("alice"), nullptr);
}

TEST_F(Helpers, SocketsPipesAndFiles) {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(s, 0);
    EXPECT_EQ(isSocket_(s), 1);
    ::close(s);
    plat::HANDLE r, w;
    ASSERT_TRUE(plat::CreatePipe(&r, &w, nullptr, 0));
    EXPECT_EQ(isSocket_(r), 0);
    plat::CloseHandle(r);
    plat::CloseHandle(w);
    FILE *f = std::fopen(root().path("f").c_str(), "w");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(isSocket_(fileno(f)), 0);
    std::fclose(f);
}

TEST_F(Helpers, HiddenChildBothStreams) {
    std::string cmd = kChild + " out hello";
    FILE *f = procPopen_(cmd.c_str());
    ASSERT_NE(f, nullptr);
    std::string got;
    char line[256];
    while (std::fgets(line, sizeof line, f)) got += line;
    EXPECT_EQ(got, "hello\nerr:hello\n");
    int code = procPclose_(f);
    // The pipe can reach its end a moment before the child has exited, so a code of STILL_ACTIVE
    // is accepted too.
    EXPECT_TRUE(code == 0 || code == int(plat::STILL_ACTIVE)) << code;
    // Both standard handles must be this process's own again after the child was started.
    EXPECT_EQ(plat::GetStdHandle(plat::STD_OUTPUT_HANDLE), 1);
    EXPECT_EQ(plat::GetStdHandle(plat::STD_ERROR_HANDLE), 2);
    qnerrno = qrn::QNE_NO_ERR;
    EXPECT_EQ(procPopen_("/no/such/program"), nullptr);
    EXPECT_EQ(qnerrno, 75);
}

TEST_F(Helpers, AliveAndKilled) {
    std::string cmd = kChild + " sleep 30000";
    plat::STARTUPINFOA si{};
    si.cb = sizeof si;
    plat::PROCESS_INFORMATION pi{};
    ASSERT_TRUE(plat::CreateProcessA(nullptr, cmd.data(), nullptr, nullptr, 0, 0, nullptr, nullptr,
                                     &si, &pi));
    EXPECT_EQ(isProcessAlive_(int(pi.dwProcessId)), 0);
    killSimpleProcess_(int(pi.dwProcessId));
    ASSERT_EQ(plat::WaitForSingleObject(pi.hProcess, 20000), plat::WAIT_OBJECT_0);
    plat::DWORD code = 0;
    EXPECT_TRUE(plat::GetExitCodeProcess(pi.hProcess, &code));
    // The kill gives exit code 1, not the 0x1000007 that killJobObject_ leaves.
    EXPECT_EQ(code, 1u);
    plat::CloseHandle(pi.hProcess);
    plat::CloseHandle(pi.hThread);
    EXPECT_EQ(isProcessAlive_(0), -1);
}

TEST_F(Helpers, TextHelpers) {
    EXPECT_STREQ(slashToBackslash("c:/a/b"), "c:\\a\\b");
    std::string longPath(2000, '/');
    // A path of 2000 characters is cut to 1024, so a long result may be incomplete.
    EXPECT_EQ(std::strlen(slashToBackslash(longPath.c_str())), 1024u);
    char inPlace[] = "x/y/z";
    EXPECT_STREQ(slashToBackslashInPlace(inPlace), "x\\y\\z");
    unsetenv("HOMEPATH");
    setenv("HOMEDRIVE", "H:", 1);
    // Both variables are needed: a drive without a path gives null.
    EXPECT_EQ(getEnvHomeDir(), nullptr);
    setenv("HOMEPATH", "\\users\\a", 1);
    EXPECT_STREQ(getEnvHomeDir(), "H:\\users\\a");
}

TEST_F(Helpers, Privileges) {
    const char *held[] = {"SeTcbPrivilege", nullptr};
    plat::test::setHeldPrivileges(held);
    EXPECT_EQ(EnablePrivilege("SeTcbPrivilege"), 1);
    EXPECT_EQ(EnablePrivilege("SeDebugPrivilege"), 0);
    EXPECT_EQ(EnablePrivilege("NoSuchPrivilege"), 0);
    EXPECT_EQ(procEnablePriv_(), 0);
    plat::test::setHeldPrivileges(nullptr);
}

TEST_F(Helpers, DesktopsAndStations) {
    EXPECT_FALSE(plat::test::desktopExists("QRNROXDESKTOP"));
    EXPECT_STREQ(getRoxDesktop(), "QRNROXDESKTOP");
    // The first call makes the desktop and keeps it open; the second finds the same one.
    EXPECT_TRUE(plat::test::desktopExists("QRNROXDESKTOP"));  // still open
    EXPECT_STREQ(getRoxDesktop(), "QRNROXDESKTOP");
    EXPECT_EQ(setWinStaDesktopAllAccess(), 1);
    EXPECT_TRUE(plat::test::objectHasNullDacl(plat::GetProcessWindowStation()));
    plat::test::failNext("SetSecurityDescriptorDacl", 87);
    EXPECT_EQ(setObjAllAccess(plat::GetProcessWindowStation()), 0);
    plat::test::hideWindowStation(true);
    EXPECT_EQ(setWinStaDesktopAllAccess(), 0);
    plat::test::hideWindowStation(false);
}

TEST_F(Helpers, ContainerBreakAway) {
    unsetenv("TAV_CONTAINER_ID");
    qnerrno = qrn::QNE_NO_ERR;
    setJobObjChildBreak("QRN");
    EXPECT_EQ(qnerrno, 0);
    setenv("TAV_CONTAINER_ID", "c42", 1);
    setJobObjChildBreak("QRN");  // no such job object
    // The job name joins the given prefix and the container id as Global\QRN_c42. The outcome is
    // read from qnerrno, which is therefore reset before each check that expects 0.
    EXPECT_EQ(qnerrno, 86);
    plat::HANDLE job = plat::CreateJobObjectA(nullptr, "Global\\QRN_c42");
    ASSERT_NE(job, 0);
    qnerrno = qrn::QNE_NO_ERR;
    setJobObjChildBreak("QRN");
    EXPECT_EQ(qnerrno, 0);
    // With this limit, processes that the job's members start do not join the job.
    EXPECT_EQ(plat::test::jobLimitFlags("Global\\QRN_c42"),
              (long long)plat::JOB_OBJECT_LIMIT_SILENT_BREAKAWAY_OK);
    plat::CloseHandle(job);
    unsetenv("TAV_CONTAINER_ID");
}

}  // namespace

namespace {

class Handed : public plat::test::StateRootTest {};

TEST_F(Handed, BothStringsMustEndInsideTheView) {
    char *a = nullptr, *b = nullptr;
    EXPECT_EQ(qrn::getHandedStrings(&a, &b), -1);  // no section yet
    // 4096 bytes without a NUL fill the view, so the search for the first string's end must stop
    // there.
    std::string full(4096, 'x');
    ASSERT_TRUE(plat::test::writeSection("Tq4#k2W9r)_3^~+", full.data(), full.size()));
    EXPECT_EQ(qrn::getHandedStrings(&a, &b), -1);  // no terminator at all
    std::string one = "first";
    one.push_back('\0');
    one += std::string(4096 - one.size(), 'y');
    ASSERT_TRUE(plat::test::writeSection("Tq4#k2W9r)_3^~+", one.data(), one.size()));
    EXPECT_EQ(qrn::getHandedStrings(&a, &b), -1);  // the second runs past the view
    // The explicit length of 12 keeps the inner NULs: 5 bytes for user and 7 for secret, each with
    // its terminator.
    std::string good("user\0secret\0", 12);
    ASSERT_TRUE(plat::test::writeSection("Tq4#k2W9r)_3^~+", good.data(), good.size()));
    ASSERT_EQ(qrn::getHandedStrings(&a, &b), 0);
    EXPECT_STREQ(a, "user");
    EXPECT_STREQ(b, "secret");
    char *a2 = nullptr, *b2 = nullptr;
    ASSERT_TRUE(plat::test::writeSection("Tq4#k2W9r)_3^~+", "zz\0zz\0", 6));
    // After one success the same pointers are handed out again, even though the section now holds
    // other text; the failed tries before it were not remembered.
    EXPECT_EQ(qrn::getHandedStrings(&a2, &b2), 0);  // not opened again
    EXPECT_EQ(a2, a);
    EXPECT_EQ(b2, b);
}

}  // namespace
