// Paths, network drives and process names.
#include "winnt/path.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "layer_fixture.h"
#include "plat/fs.h"
#include "plat/proc.h"
#include "plat/reg.h"
#include "winnt/secdesc.h"

namespace {

using layertest::Layer;
using testing::HasSubstr;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// Exercises path rewriting, share connections, a registry default and process lookups on a state
// root whose directories play the drives and shares. Connections made without a letter take one
// from Z downwards and stay until cancelled, so the order of calls within a test decides which
// letter comes next. After a refused connection the tests look at the drive or at the caller's
// buffer, because neither may show a trace of the attempt. This constant is the path of the helper
// program that the last test copies and runs under another name.
const std::string kChild = std::string(QRN_BUILD_DIR) + "/helpers/child";

class Paths : public Layer {};

TEST_F(Paths, SlashConversion) {
    // The input mixes both kinds. The way back turns the original backslash too, so the two calls
    // do not restore the mix.
    char t[] = "a/b\\c/d";
    qrn::slashesToBackslashes(t);
    EXPECT_STREQ(t, "a\\b\\c\\d");
    qrn::backslashesToSlashes(t);
    EXPECT_STREQ(t, "a/b/c/d");
}

// A rewritten path that does not fit the caller's buffer leaves no drive connected.
TEST_F(Paths, NetUseThatDoesNotFitLeavesNoDrive) {
    char tight[64] = {};
    // The input is 15 + 27 = 42 characters and fits the array, so the limit that is hit below is
    // the size argument of 30.
    std::string in = std::string("\\\\server\\share\\") + std::string(27, 'a');
    ASSERT_LT(in.size(), sizeof tight);
    std::memcpy(tight, in.c_str(), in.size() + 1);
    EXPECT_EQ(qrn::getNetUseConnection(tight, 30), 1);  // "Z:\\" and 27 more need 31 bytes
    EXPECT_EQ(plat::GetDriveTypeA("Z:\\"), plat::DRIVE_NO_ROOT_DIR);
}

// Threads connecting shares at once each get a letter of their own; a letter that maps a
// directory already is refused.
TEST_F(Paths, ConnectionsAtOnceGetLettersOfTheirOwn) {
    // Each line pairs a share with the directory that holds its files. The text for all nine
    // shares is built first and handed over in one call.
    std::string unc = "\\\\server\\share " + root().path("net/server/share") + "\n";
    for (int i = 0; i < 8; ++i) {
        std::string dir = root().path("net/server/s" + std::to_string(i));
        ::mkdir(dir.c_str(), 0755);
        unc += "\\\\server\\s" + std::to_string(i) + " " + dir + "\n";
    }
    root().setUnc(unc);
    // The elements exist before the threads start and each thread writes its own, so no lock is
    // needed.
    std::vector<std::string> got(8);
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([i, &got] {
            std::string remote = "\\\\server\\s" + std::to_string(i);
            // lpLocalName stays null, so with CONNECT_REDIRECT the call picks a letter itself and
            // writes it to access.
            plat::NETRESOURCEA res{};
            res.dwType = plat::RESOURCETYPE_DISK;
            res.lpRemoteName = remote.data();
            char access[16];
            plat::DWORD size = sizeof access, result = 0;
            if (plat::WNetUseConnectionA(0, &res, nullptr, nullptr, plat::CONNECT_REDIRECT, access,
                                         &size, &result) == 0)
                got[std::size_t(i)] = access;
        });
    for (auto &t : threads) t.join();
    // The set drops repeats, so eight entries mean eight different results. One failed thread
    // would leave an empty string and still give eight, which is why the empty string is looked
    // for separately.
    std::set<std::string> letters(got.begin(), got.end());
    EXPECT_EQ(letters.size(), 8u);
    EXPECT_EQ(letters.count(""), 0u);

    std::string remote = "\\\\server\\share";
    char local[] = "d:";
    plat::NETRESOURCEA res{};
    res.dwType = plat::RESOURCETYPE_DISK;
    res.lpRemoteName = remote.data();
    res.lpLocalName = local;
    EXPECT_EQ(plat::WNetUseConnectionA(0, &res, nullptr, nullptr, 0, nullptr, nullptr, nullptr),
              plat::ERROR_ALREADY_ASSIGNED);
}

TEST_F(Paths, NetUseConnectsTheShareAndRewritesThePath) {
    char path[1024] = "\\\\server\\share\\dir\\file.txt";
    EXPECT_EQ(qrn::getNetUseConnection(path, sizeof path), 0);
    EXPECT_STREQ(path, "Z:\\dir\\file.txt");
    EXPECT_EQ(plat::GetDriveTypeA("Z:\\"), plat::DRIVE_REMOTE);
    // The drive reaches the share's files.
    writeFile(root().path("net/server/share/x"), "here");
    struct stat st {};
    EXPECT_EQ(plat::fsStat("Z:\\x", &st), 0);

    // A share alone becomes the drive alone; the next connection takes the next free letter.
    char share[1024] = " \t\\\\server\\share";
    // The blank and tab in front of the share are dropped from the result as well.
    EXPECT_EQ(qrn::getNetUseConnection(share, sizeof share), 0);
    EXPECT_STREQ(share, "Y:");

    char unknown[1024] = "\\\\nohost\\none\\f";
    logToStderr();
    CaptureStderr();
    // A share that cannot be connected gives 67, apart from the 1 for input that is not a share
    // path or does not fit.
    EXPECT_EQ(qrn::getNetUseConnection(unknown, sizeof unknown), 67);
    EXPECT_THAT(GetCapturedStderr(), HasSubstr("getNetUseConnection: WNetUseConnection failed: "));
    EXPECT_STREQ(unknown, "\\\\nohost\\none\\f");

    // Disconnecting: leading blanks are skipped; a drive that is not connected answers 2250.
    EXPECT_EQ(qrn::cancelNetUseConnection("  Z:\\x"), 0);
    EXPECT_EQ(plat::GetDriveTypeA("Z:\\"), plat::DRIVE_NO_ROOT_DIR);
    EXPECT_EQ(qrn::cancelNetUseConnection("Z:\\x"), 2250);
    // A path without a drive has nothing to disconnect and counts as success, while null is an
    // error.
    EXPECT_EQ(qrn::cancelNetUseConnection("relative\\x"), 0);
    EXPECT_EQ(qrn::cancelNetUseConnection(nullptr), 1);
}

TEST_F(Paths, NetUseLeavesOtherPathsAlone) {
    logToStderr("LC_TRACE");
    struct Case {
        const char *path;
        const char *message;
    } cases[] = {
        {"c:\\temp", "getNetUseConnection: Non UNC path, no mapping is reqired"},
        {"\\\\serveronly",
         "getNetUseConnection: \\\\serveronly Input error, no mapping is performed"},
    };
    for (const auto &c : cases) {
        char path[1024];
        // The call edits its argument in place, so each literal is copied to a writable buffer
        // first.
        snprintf(path, sizeof path, "%s", c.path);
        CaptureStderr();
        EXPECT_EQ(qrn::getNetUseConnection(path, sizeof path), 1);
        EXPECT_THAT(GetCapturedStderr(), HasSubstr(c.message));
        EXPECT_STREQ(path, c.path);
    }
    CaptureStderr();
    EXPECT_EQ(qrn::getNetUseConnection(nullptr, 0), 1);
    EXPECT_THAT(GetCapturedStderr(), HasSubstr("getNetUseConnection: NULL input"));
    // A rewritten path that does not fit the caller's buffer leaves it as it was.
    char small[24] = "\\\\server\\share\\longer";
    // The size passed is 8 although the array has 24 bytes: Z:\longer is 9 characters and needs 10
    // bytes with its NUL.
    EXPECT_EQ(qrn::getNetUseConnection(small, 8), 1);
    EXPECT_STREQ(small, "\\\\server\\share\\longer");
}

TEST_F(Paths, UniversalPathOfAMappedDrive) {
    // The third field makes z: a network drive with a UNC name. c: has none, so paths on it are
    // not rewritten.
    root().setDrives("c: " + root().path("c") + "\nz: " + root().path("net/server/share") +
                     " \\\\server\\share\n");
    char path[64] = "z:/dir/f.txt";
    // The rest of the path gets backslashes along with the UNC prefix, while the local path below
    // keeps its slashes.
    EXPECT_STREQ(qrn::toUniversalPath(path, sizeof path), "\\\\server\\share\\dir\\f.txt");
    char local[64] = "c:/local/f.txt";
    EXPECT_STREQ(qrn::toUniversalPath(local, sizeof local), "c:/local/f.txt");
    // A UNC name longer than the buffer leaves the path unchanged.
    char tight[16] = "z:\\dir\\f.txt";
    // The UNC form is 24 characters and needs 25 bytes, and tight has 16.
    EXPECT_STREQ(qrn::toUniversalPath(tight, sizeof tight), "z:\\dir\\f.txt");
}

TEST_F(Paths, DisableUNCCheckIsSetOnlyWhenMissing) {
    const char *key = "Software\\Microsoft\\Command Processor";
    qrn::setDisableUNCCheck();
    plat::DWORD type = 0, value = 9, size = sizeof value;
    ASSERT_EQ(qrn::queryRegKeyValue(plat::HKEY_CURRENT_USER, key, "DisableUNCCheck", &type,
                                    reinterpret_cast<unsigned char *>(&value), &size),
              0);
    EXPECT_EQ(type, plat::REG_DWORD);
    EXPECT_EQ(value, 1u);
    // A value of 0 that is already there must survive the second call, which may add the value but
    // not change it.
    plat::DWORD zero = 0;
    ASSERT_EQ(qrn::qrnSetKeyValue(plat::HKEY_CURRENT_USER, key, "DisableUNCCheck", 1,
                                  plat::REG_DWORD, &zero, sizeof zero),
              0);
    qrn::setDisableUNCCheck();
    // The query stored the length of the data in size, so the capacity is put back before the next
    // one.
    size = sizeof value;
    ASSERT_EQ(qrn::queryRegKeyValue(plat::HKEY_CURRENT_USER, key, "DisableUNCCheck", &type,
                                    reinterpret_cast<unsigned char *>(&value), &size),
              0);
    EXPECT_EQ(value, 0u);

    logToStderr("LC_TRACE");
    plat::test::setUserName("someone");
    plat::test::failNext("RegCreateKeyExA", 5);
    CaptureStderr();
    qrn::setDisableUNCCheck();
    EXPECT_THAT(GetCapturedStderr(),
                HasSubstr("Failed to create/open command processor key value for user someone, "
                          "error 5."));
    plat::test::setUserName(nullptr);
}

TEST_F(Paths, BinaryNameAndPathOfAProcess) {
    std::string copy = root().path("c/kod.exe");
    ASSERT_EQ(system(("cp " + kChild + " " + copy).c_str()), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        execl(copy.c_str(), "kod.exe", "sleep", "10000", static_cast<char *>(nullptr));
        // Reached if execl fails. _exit ends the child without running the test program's exit
        // handlers or flushing its copied buffers.
        _exit(127);
    }
    // The child is known once it runs the copy.
    char name[1024] = "";
    // Until execl has run, the child is still the test program under its old name. The wait is
    // limited to 200 rounds of 10 ms, about 2 seconds.
    for (int i = 0; i < 200; ++i) {
        if (qrn::getBinaryNameByPid(pid, name) && std::string(name) == "kod.exe") break;
        usleep(10000);
    }
    EXPECT_STREQ(name, "kod.exe");
    char path[1024] = "";
    ASSERT_EQ(qrn::getBinaryPathByPid(pid, path), 1);
    EXPECT_EQ(std::string(path), "C:\\kod.exe");  // the drive that holds it
    // The child is still asleep, so it is killed, and waitpid then collects it so that no zombie
    // stays behind.
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);

    logToStderr();
    // The process asked about is the test itself, which surely exists, so the injected error is
    // what fails. Both the inner and the outer function log it.
    plat::test::failNext("EnumProcessModules", 5);
    CaptureStderr();
    EXPECT_EQ(qrn::getBinaryPathByPid(getpid(), path), 0);
    std::string err = GetCapturedStderr();
    EXPECT_THAT(err, HasSubstr("getBinaryPathByProcHandle: EnumProcessModules failed: "));
    EXPECT_THAT(err, HasSubstr("getBinaryPathByPid: getBinaryPathByProcHandle failed"));
}

}  // namespace
