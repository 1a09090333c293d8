// The authentication record on both sides, against kvauth.exe fixture scripts in a temporary
// server directory.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <vector>

#include "base/confenv.h"
#include "base/error.h"
#include "cluster/siteprog.h"
#include "plat/proc.h"
#include "plat/sync.h"
#include "plat/test_fixture.h"
#include "tests/support/allocfail.h"
#include "winnt/auth.h"
#include "winnt/osinit.h"
#include "winnt/proc.h"

namespace {

using namespace qrn;

class Auth : public plat::test::StateRootTest {
protected:
    static void SetUpTestSuite() { ASSERT_EQ(osInit_(), 0); }
    void SetUp() override {
        StateRootTest::SetUp();
        dir_ = root().path("server");
        ASSERT_EQ(mkdir(dir_.c_str(), 0755), 0);
        ASSERT_EQ(setBaseParam("QRN_SERVERDIR", dir_.c_str()), 0);
        ASSERT_EQ(setBaseParam("QRN_AUTH", "kvauth"), 0);
    }
    void TearDown() override {
        setBaseParam("QRN_SERVERDIR", nullptr);
        setBaseParam("QRN_AUTH", nullptr);
        StateRootTest::TearDown();
    }
    // An executable script named `name` in the server directory; @DIR@ becomes the directory.
    void script(const std::string &name, std::string body) {
        for (std::size_t at; (at = body.find("@DIR@")) != std::string::npos;)
            body.replace(at, 5, dir_);
        std::string p = dir_ + "/" + name;
        std::ofstream(p) << "#!/bin/sh\n" << body;
        ASSERT_EQ(chmod(p.c_str(), 0755), 0);
    }
    std::string file(const std::string &name) const {
        std::ifstream in(dir_ + "/" + name);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    std::vector<std::string> lines(const std::string &name) const {
        std::vector<std::string> out;
        std::istringstream in(file(name));
        for (std::string l; std::getline(in, l);) out.push_back(l);
        return out;
    }
    // The checker: one pid line per start; each line it reads goes to "lines", the data to
    // "data"; it accepts the data "secret".
    void serverScript() {
        script("kvauth.exe",
               "[ \"$1\" = -s ] || exit 2\n"
               "echo $$ >> @DIR@/pids\n"
               "while IFS= read -r line; do\n"
               "  printf '%s\\n' \"$line\" >> @DIR@/lines\n"
               "  set -- $line; shift $(($# - 5))\n"  // the length is fifth from the end
               "  data=$(dd bs=1 count=$1 2>/dev/null)\n"
               "  printf '%s\\n' \"$data\" >> @DIR@/data\n"
               "  if [ \"$data\" = secret ]; then printf 1; else printf 0; fi\n"
               "done\n");
    }
    static authRecord record(const char *user, const char *data) {
        authRecord r{};
        r.uid = 7;
        r.gid = 0;
        std::snprintf(r.user, sizeof r.user, "%s", user);
        r.kind = AUTH_KIND_KVAUTH;
        r.kvauthData.len = static_cast<int>(std::strlen(data));
        r.kvauthData.data = const_cast<char *>(data);
        return r;
    }
    static sockaddr_in peer() {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(4321);
        inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
        return a;
    }
    std::string dir_;
};

TEST_F(Auth, ClientRunPrintsTheDataAndHandsTheSecretToThatChildAlone) {
    script("kvauth.exe",
           "[ \"$1\" = -c ] || exit 2\n"
           "printf '%s' \"$QRN_KVAUTH_AUX_PASS\" > @DIR@/seen\n"
           "printf 'TOKEN for %s' \"$2\"\n");
    char pass[] = "s3cret", client[] = "c1";
    kvauthEnv env{};
    env.client = client;
    env.auxPass = pass;
    authRecord r{};
    ASSERT_EQ(getAuth(&r, "hostA", &env), 0) << qnerrno;
    EXPECT_EQ(r.kind, AUTH_KIND_KVAUTH);
    EXPECT_GT(r.user[0], 0);
    ASSERT_EQ(r.kvauthData.len, 15);
    ASSERT_NE(r.kvauthData.data, nullptr);
    EXPECT_EQ(std::string(r.kvauthData.data, 16), std::string("TOKEN for hostA\0", 16));
    std::free(r.kvauthData.data);
    EXPECT_EQ(file("seen"), "s3cret");
    for (const char *v : {"QRN_KVAUTH_CLIENT", "QRN_KVAUTH_SERVER", "QRN_KVAUTH_AUX_DATA",
                          "QRN_KVAUTH_AUX_STATUS", "QRN_KVAUTH_AUX_PASS", "QRN_KVAUTH_CHUNK"})
        EXPECT_EQ(std::getenv(v), nullptr) << v;

    // A later child inherits none of it.
    script("kgroup.exe", "env | grep QRN_KVAUTH_ ; echo done\n");
    char *out = runKGroup("a", "b", nullptr);
    ASSERT_NE(out, nullptr);
    EXPECT_STREQ(out, "done\n");
    std::free(out);
}

TEST_F(Auth, ClientRunThatPrintsNothingOrCannotRunFails) {
    script("kvauth.exe", "exit 0\n");
    authRecord r{};
    qnerrno = qrn::QNE_NO_ERR;
    EXPECT_EQ(getAuth(&r, "hostA", nullptr), -1);
    EXPECT_EQ(qnerrno, 79);
    EXPECT_EQ(r.kvauthData.data, nullptr);

    ASSERT_EQ(unlink((dir_ + "/kvauth.exe").c_str()), 0);
    qnerrno = qrn::QNE_NO_ERR;
    EXPECT_EQ(runKVAuth(&r.kvauthData, "hostA", nullptr), -1);
    EXPECT_EQ(qnerrno, 79);
}

// The kind each QRN_AUTH value gives, and whether the server side lets a record through
// without a checker.
TEST_F(Auth, AuthValueMatrix) {
    struct Case {
        const char *value;
        int kind;
        int verify;
    } cases[] = {{nullptr, AUTH_KIND_DEFAULT, -1}, {"ident", AUTH_KIND_IDENT, -1},
                 {"Ident", AUTH_KIND_DEFAULT, -1}, {"none", AUTH_KIND_NONE, 0},
                 {"NONE", AUTH_KIND_NONE, -1},     {"other", AUTH_KIND_DEFAULT, -1}};
    for (const Case &c : cases) {
        ASSERT_EQ(setBaseParam("QRN_AUTH", c.value), 0);
        EXPECT_STREQ(getQRNAuthValue(), c.value);
        authRecord r{};
        ASSERT_EQ(getAuth(&r, "hostA", nullptr), 0) << (c.value ? c.value : "unset");
        EXPECT_EQ(r.kind, c.kind) << (c.value ? c.value : "unset");
        EXPECT_EQ(r.gid, 0);
        authRecord v = record("u", "x");
        EXPECT_EQ(verifyKVAuth(&v, nullptr, nullptr), c.verify) << (c.value ? c.value : "unset");
    }
    EXPECT_TRUE(lines("pids").empty());  // no checker was started
}

TEST_F(Auth, ServerChecksLineAndDataAndKeepsItsChild) {
    serverScript();
    char client[] = "hostC";
    kvauthEnv env{};
    env.client = client;
    sockaddr_in a = peer();
    authRecord good = record("dom\\john smith", "secret");
    EXPECT_EQ(verifyKVAuth(&good, reinterpret_cast<sockaddr *>(&a), &env), 0);
    authRecord bad = record("john", "wrong!");
    EXPECT_EQ(verifyKVAuth(&bad, reinterpret_cast<sockaddr *>(&a), &env), -1);
    EXPECT_EQ(verifyKVAuth(&good, nullptr, nullptr), 0);

    EXPECT_EQ(lines("pids").size(), 1u);  // '0' kept the child
    std::vector<std::string> seen = lines("lines");
    ASSERT_EQ(seen.size(), 3u);
    // The domain stays (none is listed in QRN_USER_DOMAIN); the blank travels as '|'.
    EXPECT_EQ(seen[0], "7 0 dom\\john|smith 127.0.0.1 4321 6 hostC NULL NULL NULL");
    EXPECT_EQ(seen[1], "7 0 john 127.0.0.1 4321 6 hostC NULL NULL NULL");
    EXPECT_EQ(seen[2], "7 0 dom\\john|smith  0 6 NULL NULL NULL NULL");
    EXPECT_EQ(file("data"), "secret\nwrong!\nsecret\n");
}

TEST_F(Auth, ServerChildThatEndedIsStartedAgain) {
    serverScript();
    authRecord good = record("john", "secret");
    ASSERT_EQ(verifyKVAuth(&good, nullptr, nullptr), 0);
    std::vector<std::string> pids = lines("pids");
    ASSERT_EQ(pids.size(), 1u);
    int pid = std::atoi(pids[0].c_str());
    plat::HANDLE h = plat::OpenProcess(plat::PROCESS_ALL_ACCESS, 0, static_cast<plat::DWORD>(pid));
    ASSERT_NE(h, 0);
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    ASSERT_EQ(plat::WaitForSingleObject(h, 20000), plat::WAIT_OBJECT_0);
    plat::CloseHandle(h);

    EXPECT_EQ(verifyKVAuth(&good, nullptr, nullptr), 0);
    pids = lines("pids");
    ASSERT_EQ(pids.size(), 2u);
    EXPECT_NE(pids[0], pids[1]);
}

TEST_F(Auth, ServerChildThatStopsAnsweringIsDroppedAndRestarted) {
    // The first child reads one line and ends without an answer.
    script("kvauth.exe",
           "echo $$ >> @DIR@/pids\n"
           "if [ ! -e @DIR@/once ]; then : > @DIR@/once; read -r line; exit 0; fi\n"
           "while IFS= read -r line; do set -- $line; dd bs=1 count=$6 >/dev/null 2>&1;"
           " printf 1; done\n");
    authRecord good = record("john", "secret");
    EXPECT_EQ(verifyKVAuth(&good, nullptr, nullptr), -1);
    EXPECT_EQ(verifyKVAuth(&good, nullptr, nullptr), 0);
    EXPECT_EQ(lines("pids").size(), 2u);
}

// A checker that stops reading or never answers cannot hold a check: the check fails within the
// I/O time-out, the checker is ended, and the next check starts a new one.
TEST_F(Auth, SilentCheckerIsGivenUpOnAndRestarted) {
    ASSERT_EQ(setBaseParam("QRN_IO_TIMEOUT", "1"), 0);
    // The checker falls silent on the line after "silent" appears: it reads nothing more.
    script("kvauth.exe",
           "echo $$ >> @DIR@/pids\n"
           "while IFS= read -r line; do\n"
           "  if [ -e @DIR@/silent ]; then rm -f @DIR@/silent; exec sleep 30; fi\n"
           "  set -- $line; shift $(($# - 5)); dd bs=1 count=$1 >/dev/null 2>&1; printf 1\n"
           "done\n");
    authRecord good = record("john", "secret");
    ASSERT_EQ(verifyKVAuth(&good, nullptr, nullptr), 0);
    // Data a pipe holds (the answer is awaited), and more than it holds (the write would block).
    for (std::size_t size : {std::size_t{6}, std::size_t{1} << 18}) {
        SCOPED_TRACE(size);
        std::ofstream(dir_ + "/silent").close();
        std::string data(size, 'x');
        authRecord big = record("john", data.c_str());
        auto check =
            std::async(std::launch::async, [&big] { return verifyKVAuth(&big, nullptr, nullptr); });
        if (check.wait_for(std::chrono::seconds(15)) != std::future_status::ready) {
            // Free the blocked call before failing, so that the test ends.
            for (const std::string &pid : lines("pids")) kill(std::atoi(pid.c_str()), SIGKILL);
            check.wait();
            FAIL() << "the check waited on a silent checker";
        }
        EXPECT_EQ(check.get(), -1);
        std::vector<std::string> pids = lines("pids");
        ASSERT_FALSE(pids.empty());
        // The silent checker was ended and reaped when it was forgotten.
        EXPECT_EQ(kill(std::atoi(pids.back().c_str()), 0), -1);

        EXPECT_EQ(verifyKVAuth(&good, nullptr, nullptr), 0);
        EXPECT_EQ(lines("pids").size(), pids.size() + 1);
    }
}

// An answer followed by more bytes (a checker that ends its answer with a newline, or one that
// writes garbage) must never answer a later check: each check is decided by the byte the checker
// wrote for it.
TEST_F(Auth, BytesLeftAfterAnAnswerNeverAnswerTheNextCheck) {
    script("kvauth.exe",
           "echo $$ >> @DIR@/pids\n"
           "while IFS= read -r line; do\n"
           "  set -- $line; shift $(($# - 5))\n"
           "  data=$(dd bs=1 count=$1 2>/dev/null)\n"
           "  if [ \"$data\" = secret ]; then echo 1; else echo 0; fi\n"
           "done\n");
    authRecord good = record("john", "secret");
    authRecord bad = record("john", "wrong!");
    const struct {
        authRecord *rec;
        int rc;
    } checks[] = {{&bad, -1}, {&good, 0}, {&bad, -1}, {&bad, -1}, {&good, 0}, {&good, 0}};
    int i = 0;
    for (const auto &c : checks) EXPECT_EQ(verifyKVAuth(c.rec, nullptr, nullptr), c.rc) << i++;
    EXPECT_EQ(lines("pids").size(), 1u);  // the child was kept throughout
}

// A checker that floods its output is out of step: it is dropped and a new one started, and the
// check never waits on it or reads its flood for an answer.
TEST_F(Auth, CheckerFloodingItsOutputIsReplaced) {
    script("kvauth.exe",
           "echo $$ >> @DIR@/pids\n"
           "if [ ! -e @DIR@/once ]; then : > @DIR@/once; read -r line; exec yes 1; fi\n"
           "while IFS= read -r line; do\n"
           "  set -- $line; shift $(($# - 5))\n"
           "  data=$(dd bs=1 count=$1 2>/dev/null)\n"
           "  if [ \"$data\" = secret ]; then printf 1; else printf 0; fi\n"
           "done\n");
    authRecord good = record("john", "secret");
    authRecord bad = record("john", "wrong!");
    // The first checker answers '1' and then keeps writing until the pipe is full.
    EXPECT_EQ(verifyKVAuth(&good, nullptr, nullptr), 0);
    ASSERT_EQ(lines("pids").size(), 1u);
    const std::string proc = "/proc/" + lines("pids")[0];
    auto blockedWriting = [&proc] {
        std::ifstream comm(proc + "/comm"), stat(proc + "/stat");
        std::string name, pid, paren, state;
        comm >> name;
        stat >> pid >> paren >> state;
        return name == "yes" && state == "S";
    };
    for (int i = 0; i < 1000 && !blockedWriting(); ++i) usleep(10000);
    ASSERT_TRUE(blockedWriting());
    EXPECT_EQ(verifyKVAuth(&bad, nullptr, nullptr), -1);
    EXPECT_EQ(verifyKVAuth(&good, nullptr, nullptr), 0);
    std::vector<std::string> pids = lines("pids");
    ASSERT_EQ(pids.size(), 2u);
    EXPECT_EQ(kill(std::atoi(pids[0].c_str()), 0), -1);  // the flooding checker is gone
}

// Open descriptors of this process.
int openDescriptors() {
    int n = 0;
    if (DIR *d = opendir("/proc/self/fd")) {
        while (readdir(d) != nullptr) ++n;
        closedir(d);
    }
    return n;
}

// A checker that answers one check and ends is restarted for every check; each restart gives
// back what the one before held, so the descriptors stay flat and no check is refused.
TEST_F(Auth, RestartingTheCheckerLeavesNoDescriptorsBehind) {
    script("kvauth.exe",
           "read -r line; set -- $line; dd bs=1 count=$6 >/dev/null 2>&1; printf 1\n");
    authRecord good = record("john", "secret");
    ASSERT_EQ(verifyKVAuth(&good, nullptr, nullptr), 0);
    int before = openDescriptors();
    for (int i = 0; i < 40; ++i) {
        int rc = verifyKVAuth(&good, nullptr, nullptr);
        // A check that meets the child ended is refused, and the next one starts it again.
        if (rc != 0) {
            ASSERT_EQ(verifyKVAuth(&good, nullptr, nullptr), 0) << i;
        }
    }
    EXPECT_LE(openDescriptors(), before + 2);
}

// A field with a control character never reaches the checker: it could forge a second line.
TEST_F(Auth, ControlCharactersAreRefusedBeforeTheLineIsSent) {
    serverScript();
    authRecord forged = record("john 0 0 x 1 6 a b c d\n7", "secret");
    EXPECT_EQ(verifyKVAuth(&forged, nullptr, nullptr), -1);
    char client[] = "host\rC";
    kvauthEnv env{};
    env.client = client;
    authRecord good = record("john", "secret");
    EXPECT_EQ(verifyKVAuth(&good, nullptr, &env), -1);
    EXPECT_TRUE(lines("lines").empty());
    EXPECT_EQ(verifyKVAuth(&good, nullptr, nullptr), 0);
    EXPECT_EQ(lines("lines").size(), 1u);
}

TEST_F(Auth, NoDataModeHandsBackTheChildsPipes) {
    script("kvauth.exe", "read -r line; printf 'got %s' \"$line\"\n");
    char mode[] = "KVAUTH_NO_DATA";
    kvauthEnv env{};
    env.mode = mode;
    authRecord r = record("john", "");
    ASSERT_EQ(verifyKVAuth(&r, nullptr, &env), 0);
    int to = r.uid, from = r.gid;
    ASSERT_GT(to, 2);
    ASSERT_GT(from, 2);
    ASSERT_EQ(write(to, "hello\n", 6), 6);
    char buf[32] = {};
    std::string got;
    for (ssize_t n; got.size() < 9 && (n = read(from, buf, sizeof buf)) > 0;) got.append(buf, n);
    EXPECT_EQ(got, "got hello");
}

TEST_F(Auth, CreatePipesClearsTheEnvironmentAndReportsAFailedStart) {
    script("child.exe", "env | grep '^QRN_KVAUTH_' | sort\n");
    char pass[] = "pw", chunk[] = "3";
    kvauthEnv env{};
    env.auxPass = pass;
    env.chunk = chunk;
    std::string p = dir_ + "/child.exe";
    char *argv[] = {p.data(), nullptr};
    plat::HANDLE w = 0, r = 0;
    procRecord rec{};
    ASSERT_EQ(createPipes(argv, &w, &r, &rec, &env), 0);
    EXPECT_EQ(std::getenv("QRN_KVAUTH_AUX_PASS"), nullptr);
    EXPECT_EQ(std::getenv("QRN_KVAUTH_CHUNK"), nullptr);
    plat::CloseHandle(w);
    std::string got;
    char buf[256];
    for (ssize_t n; (n = read(static_cast<int>(r), buf, sizeof buf)) > 0;) got.append(buf, n);
    plat::CloseHandle(r);
    EXPECT_EQ(got,
              "QRN_KVAUTH_AUX_DATA=\nQRN_KVAUTH_AUX_PASS=pw\nQRN_KVAUTH_AUX_STATUS=\n"
              "QRN_KVAUTH_CHUNK=3\nQRN_KVAUTH_CLIENT=\nQRN_KVAUTH_SERVER=\n");
    int status = -1;
    EXPECT_EQ(procWaitChld_(rec.pid, &status, nullptr, 0), rec.pid);

    std::string missing = dir_ + "/none.exe";
    char *argv2[] = {missing.data(), nullptr};
    qnerrno = qrn::QNE_NO_ERR;
    EXPECT_EQ(createPipes(argv2, &w, &r, &rec, &env), -1);
    EXPECT_EQ(qnerrno, 75);
    EXPECT_EQ(std::getenv("QRN_KVAUTH_AUX_PASS"), nullptr);
    EXPECT_EQ(createPipes(argv2, nullptr, &r, &rec, &env), -1);
}

// The secret handed to the child through its environment is gone from this process's memory
// once the child has started: no copy of it goes back to the heap unwiped.
TEST_F(Auth, TheChildsSecretIsNotLeftInFreedMemory) {
    script("child.exe", "exit 0\n");
    char pass[] = "aux-pass-needle-5f0c2e9d";
    kvauthEnv env{};
    env.auxPass = pass;
    std::string p = dir_ + "/child.exe";
    char *argv[] = {p.data(), nullptr};
    plat::HANDLE w = 0, r = 0;
    procRecord rec{};
    qrntest::watchFreedFor(pass);
    int rc = createPipes(argv, &w, &r, &rec, &env);
    long held = qrntest::freedHoldingNeedle();
    qrntest::watchFreedFor(nullptr);
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(held, 0);
    plat::CloseHandle(w);
    plat::CloseHandle(r);
    int status = -1;
    EXPECT_EQ(procWaitChld_(rec.pid, &status, nullptr, 0), rec.pid);
}

TEST_F(Auth, RecordByNameTakesThatUsersId) {
    ASSERT_EQ(setBaseParam("QRN_AUTH", "ident"), 0);
    authRecord own{};
    ASSERT_EQ(getAuth(&own, "hostA", nullptr), 0);
    authRecord byName{};
    std::snprintf(byName.user, sizeof byName.user, "%s", own.user);
    ASSERT_EQ(getAuthByName_(&byName, "hostA", nullptr), 0) << qnerrno;
    EXPECT_EQ(byName.uid, own.uid);
    EXPECT_EQ(byName.kind, AUTH_KIND_IDENT);
    authRecord unknown{};
    std::snprintf(unknown.user, sizeof unknown.user, "%s", ".\\nobody-here");
    EXPECT_EQ(getAuthByName_(&unknown, "hostA", nullptr), -1);
}

TEST(AuthText, BlanksAndBars) {
    char t[] = "a b|c  d";
    blanksToBars(t);
    EXPECT_STREQ(t, "a|b|c||d");
    barsToBlanks(t);
    EXPECT_STREQ(t, "a b c  d");
    blanksToBars(nullptr);
    barsToBlanks(nullptr);
}

}  // namespace
