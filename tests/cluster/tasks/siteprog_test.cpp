// The site program runners against fixture scripts in a temporary server directory, the
// authentication environment and the two word-list readers.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "base/confenv.h"
#include "base/error.h"
#include "cluster/siteprog.h"
#include "net/ns.h"
#include "plat/resolver.h"
#include "plat/test_fixture.h"
#include "winnt/auth.h"
#include "winnt/osinit.h"
#include "winnt/proc.h"

namespace {

using namespace qrn;

// Gives a test two fresh directories: dir_, published as QRN_SERVERDIR and searched when a runner
// gets no directory, and other_, for calls that name their own. Tests write shell scripts there
// under the names the runners look for.
class SiteProg : public plat::test::StateRootTest {
protected:
    static void SetUpTestSuite() { ASSERT_EQ(osInit_(), 0); }
    void SetUp() override {
        StateRootTest::SetUp();
        dir_ = root().path("server");
        other_ = root().path("other");
        ASSERT_EQ(mkdir(dir_.c_str(), 0755), 0);
        ASSERT_EQ(mkdir(other_.c_str(), 0755), 0);
        ASSERT_EQ(setBaseParam("QRN_SERVERDIR", dir_.c_str()), 0);
        unsetenv("WYT_SUB_ABORT_VALUE");
    }
    void TearDown() override {
        setBaseParam("QRN_SERVERDIR", nullptr);
        unsetenv("WYT_SUB_ABORT_VALUE");
        StateRootTest::TearDown();
    }
    // An executable script; @DIR@ becomes the server directory.
    void script(const std::string &path, std::string body) {
        for (std::size_t at; (at = body.find("@DIR@")) != std::string::npos;)
            body.replace(at, 5, dir_);
        // The unnamed stream closes at the end of this statement, so the text has been written out
        // before the mode is set and a runner starts the script.
        std::ofstream(path) << "#!/bin/sh\n" << body;
        ASSERT_EQ(chmod(path.c_str(), 0755), 0);
    }
    // A file that cannot be opened also reads as an empty string, so a comparison with "" alone
    // does not prove that the file exists.
    std::string file(const std::string &path) const {
        std::ifstream in(path, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    static std::string text(const lenData &d) {
        return d.data ? std::string(d.data, static_cast<std::size_t>(d.len)) : "(null)";
    }
    std::string dir_, other_;
};

TEST_F(SiteProg, KsubOutputAndTheAbortValue) {
    script(dir_ + "/ksub.exe", "echo \"args:$*\"\nexit ${CODE:-0}\n");
    lenData out{};
    ASSERT_EQ(runKsub(&out, nullptr), 0);
    EXPECT_EQ(text(out), "args:\n");
    std::free(out.data);

    // Without the variable an exit code is no abort.
    setenv("CODE", "97", 1);
    ASSERT_EQ(runKsub(&out, nullptr), 0);
    EXPECT_EQ(text(out), "args:\n");
    std::free(out.data);

    // The same exit code 97 now equals the abort value, and what the program printed moves from
    // the result to the abort message.
    setenv("WYT_SUB_ABORT_VALUE", "97", 1);
    lenData direct{};
    std::string p = dir_ + "/ksub.exe";
    // getEData is called directly to show the two levels: it reports the abort as -1, while
    // runKsub returns -2 and keeps -1 for a program that is not found.
    char *argv[] = {p.data(), nullptr};
    EXPECT_EQ(getEData(&direct, argv, "u", 0, nullptr), -1);
    EXPECT_EQ(direct.len, 0);
    EXPECT_EQ(direct.data, nullptr);
    EXPECT_EQ(text(*getEDataAbortMsg()), "args:\n");
    EXPECT_EQ(runKsub(&out, nullptr), -2);  // the run aborted
    EXPECT_EQ(out.data, nullptr);
    EXPECT_EQ(text(*getEDataAbortMsg()), "args:\n");

    setenv("CODE", "0", 1);
    ASSERT_EQ(runKsub(&out, nullptr), 0);
    EXPECT_EQ(text(out), "args:\n");
    EXPECT_EQ(getEDataAbortMsg()->len, 0);
    std::free(out.data);
    unsetenv("CODE");

    // A death by a signal aborts too; without output there is no message.
    script(dir_ + "/ksub.exe", "kill -SEGV $$\n");
    EXPECT_EQ(runKsub(&out, nullptr), -2);
    EXPECT_EQ(getEDataAbortMsg()->len, 0);
    // Any signal: a run killed outright, or terminated, is no ordinary exit.
    for (const char *sig : {"KILL", "TERM", "HUP"}) {
        script(dir_ + "/ksub.exe", std::string("echo out\nkill -") + sig + " $$\n");
        EXPECT_EQ(runKsub(&out, nullptr), -2) << sig;
        EXPECT_EQ(text(*getEDataAbortMsg()), "out\n") << sig;
    }
}

TEST_F(SiteProg, FiltersAreFoundInTheirPlaceAndOrder) {
    lenData out{};
    qnerrno = qrn::QNE_NO_ERR;
    EXPECT_EQ(runKsub(&out, nullptr), -1);
    EXPECT_EQ(qnerrno, 77);
    qnerrno = qrn::QNE_NO_ERR;
    EXPECT_EQ(runMKsub_(&out, nullptr), -1);
    EXPECT_EQ(qnerrno, 77);

    script(dir_ + "/mksub.cmd", "echo cmd $*\n");
    ASSERT_EQ(runMKsub_(&out, nullptr), 0);
    EXPECT_EQ(text(out), "cmd\n");
    std::free(out.data);
    // mksub.cmd is still there, so the changed output shows that the .bat name is preferred to
    // .cmd.
    script(dir_ + "/mksub.bat", "echo bat $*\n");
    ASSERT_EQ(runMKsub_(&out, nullptr), 0);
    EXPECT_EQ(text(out), "bat\n");
    std::free(out.data);

    // A directory of its own: the names there, with "-r".
    script(other_ + "/ksub.bat", "echo other $*\n");
    ASSERT_EQ(runKsub(&out, other_.c_str()), 0);
    EXPECT_EQ(text(out), "other -r\n");
    std::free(out.data);
    EXPECT_EQ(runKsub(&out, dir_.c_str()), -1);  // the server directory has no ksub
}

TEST_F(SiteProg, LargeOutputIsCollectedWhole) {
    // 100000 bytes are more than the 65536 a Linux pipe holds by default. The runner has to read
    // while the script writes; waiting for its exit first would leave both blocked.
    script(dir_ + "/kgroup.exe", "head -c 100000 /dev/zero | tr '\\0' x\n");
    char *out = runKGroup("a", "b", nullptr);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(std::string(out), std::string(100000, 'x'));
    std::free(out);
}

// Caller-given arguments reach the program as they are: no shell sees them.
TEST_F(SiteProg, KgroupGetsItsArgumentsAsArgv) {
    script(dir_ + "/kgroup.exe", "for a in \"$@\"; do printf '<%s>\\n' \"$a\"; done\n");
    const char *tricky[][2] = {{"grp one", "user"},
                               {"$(touch @DIR@/pwned)", "`id`;ls|cat&"},
                               {"a\"b\\\"c\\", "\\\\\"\""},
                               {"", "x\ny"}};
    for (auto &t : tricky) {
        char *out = runKGroup(t[0], t[1], nullptr);
        ASSERT_NE(out, nullptr) << t[0];
        // A shell would have run the command substitutions, cut at the semicolon and eaten
        // backslashes and quotes; here the text has to come back character for character, the
        // newline inside the last argument included.
        EXPECT_EQ(std::string(out), "<" + std::string(t[0]) + ">\n<" + t[1] + ">\n");
        std::free(out);
    }
    struct stat st;
    EXPECT_NE(stat((dir_ + "/pwned").c_str(), &st), 0);
}

TEST_F(SiteProg, MissingOrSilentKgroup) {
    char *err = nullptr;
    EXPECT_EQ(runKGroup("a", "b", &err), nullptr);
    ASSERT_NE(err, nullptr);
    // With neither form of the program present, the message names the .bat path. It is allocated
    // for the caller, who frees it; a null pointer in the next call means no message is wanted.
    EXPECT_EQ(std::string(err), "Checking file " + dir_ + "/kgroup.bat, No such file or directory");
    std::free(err);
    EXPECT_EQ(runKGroup("a", "b", nullptr), nullptr);
    script(dir_ + "/kgroup.bat", "exit 0\n");
    // Cleared because the first message has been freed. A program that exits 0 without output also
    // returns null but leaves err alone, which is how a caller tells the two cases apart.
    err = nullptr;
    EXPECT_EQ(runKGroup("a", "b", &err), nullptr);
    EXPECT_EQ(err, nullptr);
}

TEST_F(SiteProg, KxecReceivesTheExactBytes) {
    script(dir_ + "/kxec.exe", "cat > @DIR@/got\necho \"$*\" > @DIR@/args\n");
    std::string data;
    // 7 shares no factor with 256, so each run of 256 bytes holds every byte value once, null
    // bytes and newlines included. The 70000 bytes also exceed a default Linux pipe.
    for (int i = 0; i < 70000; ++i) data += static_cast<char>(i * 7 % 256);
    lenData d{static_cast<int>(data.size()), data.data()};
    ASSERT_EQ(runKxec("-x", 42, &d, nullptr), 0);
    EXPECT_EQ(file(dir_ + "/got"), data);
    EXPECT_EQ(file(dir_ + "/args"), "\n");

    // "-r" takes the caller's directory and is passed on.
    script(other_ + "/kxec.bat", "cat > " + other_ + "/got\necho \"$*\" > " + other_ + "/args\n");
    lenData small{3, const_cast<char *>("abc")};
    ASSERT_EQ(runKxec("-r", 42, &small, other_.c_str()), 0);
    EXPECT_EQ(file(other_ + "/got"), "abc");
    EXPECT_EQ(file(other_ + "/args"), "-r\n");

    lenData none{0, nullptr};
    // The earlier run left 70000 bytes in got, so an empty file now proves that the program ran
    // again and found no input. The null option is accepted.
    ASSERT_EQ(runKxec(nullptr, 1, &none, nullptr), 0);
    EXPECT_EQ(file(dir_ + "/got"), "");
}

// A kxec that ends without reading must not end the caller, even where SIGPIPE is not ignored.
TEST_F(SiteProg, KxecThatExitsEarlyDoesNotKillTheCaller) {
    struct sigaction dfl {
    }, old{};
    // With the default action a write to a pipe without a reader ends the process, so the test
    // itself would die if the runner did not guard its writes.
    dfl.sa_handler = SIG_DFL;
    ASSERT_EQ(sigaction(SIGPIPE, &dfl, &old), 0);
    script(dir_ + "/kxec.exe", "exit 3\n");
    // 4 << 20 is 4194304 bytes, far more than a pipe buffer takes by default, so the script is
    // gone before the data is written. Its exit code 3 is not passed on: both calls return 0.
    std::string data(4 << 20, 'd');
    lenData d{static_cast<int>(data.size()), data.data()};
    EXPECT_EQ(runKxec("-x", 7, &d, nullptr), 0);
    EXPECT_EQ(runKxec("-p", 7, &d, nullptr), 0);
    struct sigaction now {};
    ASSERT_EQ(sigaction(SIGPIPE, nullptr, &now), 0);
    EXPECT_EQ(now.sa_handler, SIG_DFL);  // put back as it was
    sigaction(SIGPIPE, &old, nullptr);
}

TEST_F(SiteProg, KxecMissing) {
    lenData d{0, nullptr};
    qnerrno = qrn::QNE_NO_ERR;
    EXPECT_EQ(runKxec("-r", 1, &d, other_.c_str()), -1);
    EXPECT_EQ(qnerrno, 77);
}

TEST_F(SiteProg, KvauthEnvironment) {
    char client[] = "c", data[] = "d", pass[] = "p";
    // Members not filled in stay zero, and setKvauthEnv publishes them as empty strings rather
    // than leaving the variables unset.
    kvauthEnv env{};
    env.client = client;
    env.auxData = data;
    env.auxPass = pass;
    setKvauthEnv(&env);
    EXPECT_STREQ(std::getenv("QRN_KVAUTH_CLIENT"), "c");
    EXPECT_STREQ(std::getenv("QRN_KVAUTH_SERVER"), "");
    EXPECT_STREQ(std::getenv("QRN_KVAUTH_AUX_DATA"), "d");
    EXPECT_STREQ(std::getenv("QRN_KVAUTH_AUX_STATUS"), "");
    EXPECT_STREQ(std::getenv("QRN_KVAUTH_AUX_PASS"), "p");
    EXPECT_STREQ(std::getenv("QRN_KVAUTH_CHUNK"), "");
    clearKvauthEnv();
    EXPECT_EQ(std::getenv("QRN_KVAUTH_AUX_PASS"), nullptr);
    EXPECT_EQ(std::getenv("QRN_KVAUTH_CLIENT"), nullptr);
    setKvauthEnv(nullptr);
    EXPECT_EQ(std::getenv("QRN_KVAUTH_SERVER"), nullptr);

    // After a run through the runner the values are gone from this process.
    script(dir_ + "/kgroup.exe", "echo \"$QRN_KVAUTH_AUX_PASS\"\n");
    std::string p = dir_ + "/kgroup.exe";
    char *argv[] = {p.data(), nullptr};
    lenData out{};
    ASSERT_EQ(runEClient(&out, argv, &env), 0);
    EXPECT_EQ(text(out), "p\n");
    std::free(out.data);
    EXPECT_EQ(std::getenv("QRN_KVAUTH_AUX_PASS"), nullptr);
}

TEST_F(SiteProg, HostNameListResolvesAndKeepsRanges) {
    std::string conf = root().path("conf");
    ASSERT_EQ(mkdir(conf.c_str(), 0755), 0);
    plat::test::installFakeResolver();
    ns_initErrorSlot_();
    nsParams params{};
    params.hostsDirectory = conf.c_str();
    ns_init_(&params);
    plat::test::fakeAddHost("hosta", {"127.0.0.9"}, "hosta.example.test");

    char **names = nullptr;
    int count = -1, first = -1;
    qnerrno = qrn::QNE_NO_ERR;
    // The last argument 1 asks for resolving. A failure does not discard the list: three names
    // come back, the bad one as it was written, and first holds its index, 2. The range skips the
    // lookup and only loses its blanks.
    EXPECT_EQ(readHostNameFile("hostA  node[1 - 3]\nno..such..host", &names, &count, &first, 1),
              -1);
    EXPECT_EQ(qnerrno, 46);
    ASSERT_EQ(count, 3);
    EXPECT_STREQ(names[0], "hosta.example.test");
    EXPECT_STREQ(names[1], "node[1-3]");
    EXPECT_STREQ(names[2], "no..such..host");
    EXPECT_EQ(first, 2);

    // With 0 nothing is looked up, so "hostA" keeps its spelling and the unknown "other" is no
    // error.
    EXPECT_EQ(readHostNameFile("hostA other", &names, &count, &first, 0), 0);
    ASSERT_EQ(count, 2);
    EXPECT_STREQ(names[0], "hostA");
    plat::setResolver(nullptr);
}

TEST_F(SiteProg, NameListCutsAndGrows) {
    std::string words;
    for (int i = 0; i < 200; ++i) words += "w" + std::to_string(i) + " ";
    words += std::string(100, 'n');
    char **names = nullptr;
    int count = 0;
    ASSERT_EQ(readNameFile(words.c_str(), &names, &count), 0);
    ASSERT_EQ(count, 201);
    EXPECT_STREQ(names[199], "w199");
    EXPECT_EQ(std::string(names[200]), std::string(64, 'n'));
    ASSERT_EQ(readNameFile("", &names, &count), 0);
    EXPECT_EQ(count, 0);
}

TEST_F(SiteProg, ALongWordIsOneNameCutAndItsRestSkipped) {
    char **names = nullptr;
    int count = 0;
    // The 4936 characters beyond the first 64 must be read and dropped; otherwise they would turn
    // up as further names and the count would not be 2.
    std::string text = std::string(5000, 'x') + " y";
    ASSERT_EQ(readNameFile(text.c_str(), &names, &count), 0);
    ASSERT_EQ(count, 2);
    EXPECT_EQ(std::string(names[0]), std::string(64, 'x'));
    EXPECT_STREQ(names[1], "y");
    // A range longer than the reader's buffer stays one range cut to 4095 characters.
    std::string range = "n[" + std::string(4100, '1') + "]";
    // range has 2 + 4100 + 1 = 4103 characters, so the cut at 4095 also takes its closing bracket,
    // and "hostb" must still start a new name.
    text = range + " hostb";
    int first = -1;
    ASSERT_EQ(readHostNameFile(text.c_str(), &names, &count, &first, 0), 0);
    ASSERT_EQ(count, 2);
    EXPECT_EQ(std::string(names[0]), range.substr(0, 4095));
    EXPECT_STREQ(names[1], "hostb");
    text = std::string(70, 'h') + " [a b]";
    ASSERT_EQ(readHostNameFile(text.c_str(), &names, &count, &first, 0), 0);
    ASSERT_EQ(count, 2);
    EXPECT_EQ(std::string(names[0]), std::string(64, 'h'));
    EXPECT_STREQ(names[1], "[ab]");
}

}  // namespace
