// The master's password texts against the fake load daemon: the order in which candidates and
// servers are asked, the bodies they get, the walk and retry rules, and the session prompt through
// a pipe and on a terminal.
#include "winnt/masterpw.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/confenv.h"
#include "base/error.h"
#include "base/log.h"
#include "net/ns.h"
#include "plat/resolver.h"
#include "plat/sec.h"
#include "plat/test.h"
#include "plat/test_fixture.h"
#include "tests/cluster/kod/fakekod.h"
#include "tests/peers/kodenc.h"
#include "tests/support/allocfail.h"
#include "winnt/logon.h"
#include "winnt/pwcipher.h"

using namespace qrn;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// Hosts: the own host and three master candidates, and a Windows server.
const char kSelf[] = "127.0.0.1", kM1[] = "127.0.0.2", kM2[] = "127.0.0.3", kM3[] = "127.0.0.4",
           kWin[] = "127.0.0.5";

// Two lower-case digits a byte, high half first, the form in which the scripts and the recorded
// message bodies are written. The loop variable is unsigned, since a byte from 0x80 up could
// otherwise become a negative index.
std::string hexOf(const std::string &bytes) {
    static const char d[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += d[c >> 4];
        out += d[c & 15];
    }
    return out;
}

// An XDR string or opaque field: length, bytes, padding.
std::string field(const std::string &text) {
    char len[9];
    std::snprintf(len, sizeof len, "%08zx", text.size());
    // The length counts the text without its padding, which fills up to four bytes, or eight
    // digits. "old" becomes 00000003 6f6c64 00, and "TEXT" becomes 00000004 54455854 with no
    // padding. The length itself is eight digits, so testing the whole string's size is enough.
    std::string h = len + hexOf(text);
    while (h.size() % 8 != 0) h += "00";
    return h;
}

// The body of a password request: user, then the two texts.
std::string passwdBody(const std::string &user, const std::string &a, const std::string &b) {
    // An empty text is a field of length 0, just eight zero digits. The get and remove requests
    // send both texts this way.
    return field(user) + field(a) + field(b);
}

// The two properties that decide whether a walk over the hosts asks this one: a record that is not
// a server, or that has no memory, is skipped.
struct HostRec {
    std::string name;
    bool server;
    unsigned maxMem;
};

// A host information reply that names the hosts.
std::string hostReply(const std::vector<HostRec> &recs) {
    kodenc::Tables t;
    t.types = {"NTX64", "NTARM", "local"};
    t.models = {"m0"};
    t.factors = {1.0f};
    std::vector<kodenc::Host> hosts;
    for (const auto &r : recs) {
        kodenc::Host h;
        h.name = r.name;
        h.flags = r.server ? 0x1 : 0;
        h.limit2 = r.maxMem;
        hosts.push_back(h);
    }
    return kodenc::hex(kodenc::hostInfoReply(34, t, hosts, 0));
}

// The local daemon names m1 the master, whose stream port answers the host query.
std::string masterWith(const std::vector<HostRec> &recs) {
    // The result ends with a newline, so a test can append its own host and act lines for the
    // password requests.
    return "host 127.0.0.1 scripted\nhost 127.0.0.2 scripted\n"
           "act 127.0.0.1 5 minfo m1 127.0.0.2 P\n"
           "act 127.0.0.2 6 reply 1 34 " +
           hostReply(recs) + "\n";
}

// A test first calls start with a script for the fake daemon, then calls the password functions,
// and last reads from the recorded messages who was asked, in which order and with what body. The
// names resolve to different loopback addresses, so one fake can play all the hosts.
class MasterPw : public plat::test::StateRootTest {
protected:
    void SetUp() override {
        StateRootTest::SetUp();
        // Values from the environment of the test run must not mix with the qrn.conf that start
        // writes.
        for (const char *v :
             {"QRN_ENVDIR", "TAV_ENVDIR", "QRN_LOGDIR", "QRN_ISV_MODE", "QRN_KOD_API_NTRIES",
              "QRN_SERVER_HOSTS", "QRN_MASTER_LIST", "QRN_AUTH", "QRN_PASSWD_KEY_FILE"})
            ::unsetenv(v);
        ::setenv("QRN_API_RECVTIMEOUT", "1", 1);
        ::setenv("QRN_API_CONNTIMEOUT", "1", 1);
        ::setenv("VIRTUAL_HOSTNAME", "hostself", 1);
        ns_initErrorSlot_();
        nsParams params{};
        ns_init_(&params);
        plat::test::installFakeResolver();
        plat::test::fakeSetHostname("hostself");
        plat::test::fakeAddHost("hostself", {kSelf}, "hostself");
        plat::test::fakeAddHost("m1", {kM1}, "m1");
        plat::test::fakeAddHost("m2", {kM2}, "m2");
        plat::test::fakeAddHost("m3", {kM3}, "m3");
        plat::test::fakeAddHost("win1", {kWin}, "win1");
        std::ofstream(root().path("computername")) << "HOSTA\n";
        ASSERT_TRUE(plat::test::addDirectoryLine("domain", "-", "CORP"));
        ASSERT_TRUE(plat::test::addDirectoryLine("computer", "CORP", "HOSTA"));
        const char *fields[] = {"rid=1101", "password=alice-secret", nullptr};
        ASSERT_TRUE(plat::test::addDirectoryLine("user", "CORP", "alice", fields));
        plat::test::setUserName("alice");
        // Sleeps take no time in these tests, but the requested length is still recorded and can
        // be read with lastSleepRequest.
        plat::test::setSleepScale(0);
        conf = root().path("conf");
        ::mkdir(conf.c_str(), 0755);
    }
    // The fake daemon is stopped first. The user name and the resolver are process-wide, so they
    // are put back before the next test.
    void TearDown() override {
        kod.reset();
        plat::test::setUserName(nullptr);
        plat::setResolver(nullptr);
        StateRootTest::TearDown();
    }
    // Starts the fake daemon and reads a qrn.conf that names its port and the lines of `extra`.
    void start(const std::string &script,
               const std::string &extra = "QRN_MASTER_LIST=\"m1 m2 m3\"\n") {
        // The fake needs a host to start.
        kod = std::make_unique<kodtest::FakeKod>(
            root().dir(), script.empty() ? "host 127.0.0.9 scripted\n" : script);
        ASSERT_GT(kod->port(), 0);
        // The port is known only once the fake runs, so the file is written after that, and
        // initenv_ can read it only after QRN_ENVDIR points to its directory.
        std::ofstream(conf + "/qrn.conf")
            << "QRN_ENABLE_TAV=n\nQRN_CONFDIR=" << conf
            << "\nQRN_SERVERDIR=/srv\nQRN_USER_DOMAIN=CORP\nQRN_KOD_PORT=" << kod->port() << "\n"
            << extra;
        ::setenv("QRN_ENVDIR", conf.c_str(), 1);
        ASSERT_EQ(initenv_(nullptr, nullptr), 0) << qnerrno;
    }
    // The messages of one request code, in order.
    std::vector<kodtest::Msg> sent(unsigned code) const {
        // The codes follow from the calls in the tests: 27 is sent by getPassword, 28 by
        // checkPassword, 29 by removePassword and 31 by updatePassword, while 6 is the host query
        // to the master.
        std::vector<kodtest::Msg> out;
        for (auto &m : kod->messages())
            if (m.code == code) out.push_back(m);
        return out;
    }
    // The local address is the one a message arrived at, so the list shows the walk in order, with
    // a host that was asked twice appearing twice.
    std::vector<std::string> hostsAsked(unsigned code) const {
        std::vector<std::string> out;
        for (auto &m : sent(code)) out.push_back(m.local);
        return out;
    }
    std::unique_ptr<kodtest::FakeKod> kod;
    std::string conf;
};

// The requests carry the user in domain form even though the tests pass plain "alice".
const std::string kAlice = "CORP\\alice";

// A daemon that keeps naming itself the master ends the call at once with a time-out (12).
std::string timesOut(const char *name, const char *addr) {
    return std::string("act ") + addr + " * master " + name + " " + addr + " P\n";
}

TEST_F(MasterPw, CandidatesComeFromTheTavListWhenItIsSet) {
    start("");
    int n = -1;
    ASSERT_EQ(setBaseParam("TAV_MASTER_LIST", " \t "), 0);
    // The configuration also has a QRN_MASTER_LIST with three hosts, but a TAV list that is set
    // wins even when it is blank. The empty answer is not remembered, since the next call builds a
    // list.
    EXPECT_EQ(getMasterCandHosts(&n), nullptr);
    EXPECT_EQ(n, 0);
    ASSERT_EQ(setBaseParam("TAV_MASTER_LIST", "  m1\tm2 "), 0);
    ASSERT_EQ(setBaseParam("QRN_MASTER_LIST", "m3"), 0);
    char **c = getMasterCandHosts(&n);
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(n, 2);
    EXPECT_STREQ(c[0], "m1");
    EXPECT_STREQ(c[1], "m2");
    // Built once: a later change of the keys is not seen.
    ASSERT_EQ(setBaseParam("TAV_MASTER_LIST", nullptr), 0);
    // The same pointer comes back, so the array is shared between callers and a caller must not
    // free it.
    EXPECT_EQ(getMasterCandHosts(&n), c);
    EXPECT_EQ(n, 2);
}

TEST_F(MasterPw, UserNamesInDomainForm) {
    start("");
    // The length includes the closing NUL. "CORP\alice" has 10 characters, so a buffer of 8 takes
    // "CORP\al", which is 7, and the result is -1. A cut name is still terminated.
    struct Case {
        const char *user;
        int len;
        const char *out;
        int rc;
    } cases[] = {
        {"alice", 64, "CORP\\alice", 0},    {"OTHER\\bob", 64, "OTHER\\bob", 0},
        {"nobody", 64, "nobody", 0},   // no Windows account: the name as it is
        {"alice", 8, "CORP\\al", -1},  // cut, and said so
        {"OTHER\\bob", 9, "OTHER\\bo", -1},
    };
    for (const auto &c : cases) {
        char buf[64];
        // Cleared before each call to show that neither a cut nor an unknown account touches
        // qnerrno; the return value is the only sign.
        qnerrno = qrn::QNE_NO_ERR;
        EXPECT_EQ(formDomainUserName(c.user, buf, c.len), c.rc) << c.user;
        EXPECT_STREQ(buf, c.out);
        EXPECT_EQ(qnerrno, 0) << c.user;
    }
    char buf[4];
    EXPECT_EQ(formDomainUserName(nullptr, buf, sizeof buf), -1);
    EXPECT_EQ(formDomainUserName("alice", nullptr, 4), -1);
}

TEST_F(MasterPw, GetWalksTheCandidatesFromLastToFirst) {
    std::string text = "!!!\"#$%&'()*+,-./0";
    // One call meets both reasons to move on: m3 refuses with code 4 and m2 does not answer, so it
    // costs the receive time-out of one second. The text comes from m1, the last one asked.
    start(
        "host 127.0.0.2 scripted\nhost 127.0.0.3 silent\nhost 127.0.0.4 scripted\n"
        "act 127.0.0.4 27 reply 4 34 -\n"
        "act 127.0.0.2 27 reply 1 34 " +
        field(text) + "\n");
    char *got = getPassword("alice");
    ASSERT_NE(got, nullptr) << qnerrno;
    EXPECT_STREQ(got, text.c_str());
    std::free(got);
    EXPECT_EQ(hostsAsked(27), (std::vector<std::string>{kM3, kM2, kM1}));
    for (auto &m : sent(27)) EXPECT_EQ(m.body, passwdBody(kAlice, "", ""));
}

TEST_F(MasterPw, GetStopsAtAUserWithoutAnEntryAndRefusesAnOverlongReply) {
    // Actions for the same host and request are used up in order, and the last one is then
    // repeated. That is why m3 answers first with 30 and then, in both later calls, with the
    // overlong text.
    start(
        "host 127.0.0.2 scripted\nhost 127.0.0.3 scripted\nhost 127.0.0.4 scripted\n"
        "act 127.0.0.4 27 reply 30 34 -\n"
        "act 127.0.0.4 27 reply 1 34 " +
        field(std::string(65, 'A')) +
        "\n"
        "act 127.0.0.3 27 reply 1 34 " +
        field(std::string(64, 'B') + '\0') +
        "\n"
        "act 127.0.0.3 27 reply 1 34 " +
        field(std::string(64, 'C')) + "\n");
    // Code 30 says that the user has no entry. It ends the walk with 119, and m2 is not asked even
    // though it has a text.
    EXPECT_EQ(getPassword("alice"), nullptr);
    EXPECT_EQ(qnerrno, 119);
    EXPECT_EQ(hostsAsked(27), std::vector<std::string>{kM3});
    // 65 bytes without the NUL at the end are refused; with it they fit.
    char *got = getPassword("alice");
    ASSERT_NE(got, nullptr) << qnerrno;
    EXPECT_EQ(std::string(got), std::string(64, 'B'));
    std::free(got);
    got = getPassword("alice");
    ASSERT_NE(got, nullptr) << qnerrno;
    // These 64 bytes came without a NUL, so getPassword must add one itself.
    EXPECT_EQ(std::string(got), std::string(64, 'C'));
    std::free(got);
    // The list covers all three calls: m3 alone, then m3 and m2 twice, because a refused reply
    // moves the walk on like a failure.
    EXPECT_EQ(hostsAsked(27), (std::vector<std::string>{kM3, kM3, kM2, kM3, kM2}));
}

TEST_F(MasterPw, ATimeOutOfTheWholeWalkRepeatsItAsTheRetryCountSays) {
    start("host 127.0.0.2 scripted\n" + timesOut("m1", kM1), "QRN_MASTER_LIST=m1\n");
    static char prog[] = "masterpw";
    // The level has to let warnings through, or the check for the message below could not see
    // them.
    qn_initlog(prog, nullptr, 1, "LOG_WARNING");
    // The value counts repeats, so there is one walk more: "0" gives 1 and "2" gives 3. Unset
    // means 5 repeats, so 6 walks. A negative, empty, non-numeric or too large value falls back to
    // the same 6 and is warned about; only the unset case is silent.
    struct Case {
        const char *value;  // NULL: unset
        size_t walks;
        bool warned;
    } cases[] = {
        {"0", 1, false}, {"2", 3, false}, {nullptr, 6, false}, {"-1", 6, true},
        {"x", 6, true},  {"", 6, true},   {"3x", 6, true},     {"99999999999", 6, true},
    };
    // The fake keeps the messages of all rows, so each row counts from where the last one ended.
    // Value "2" adds 6 messages, which is 3 walks.
    size_t before = 0;
    for (const auto &c : cases) {
        ASSERT_EQ(setBaseParam("QRN_GETPASSWD_RETRY_COUNT", c.value), 0);
        testing::internal::CaptureStderr();
        EXPECT_EQ(getPassword("alice"), nullptr);
        EXPECT_EQ(qnerrno, 12);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(err.find("Invalid QRN_GETPASSWD_RETRY_COUNT value <") != std::string::npos,
                  c.warned)
            << (c.value ? c.value : "(unset)") << ": " << err;
        // Two messages a walk: the request and the one to the master it names.
        size_t now = sent(27).size();
        EXPECT_EQ((now - before) / 2, c.walks) << (c.value ? c.value : "(unset)");
        before = now;
    }
    // The pause between two walks is a random one of at most a second.
    EXPECT_LE(plat::test::lastSleepRequest(), 1000u);
}

TEST_F(MasterPw, ARealTimeOutGoesOnToTheNextCandidate) {
    start("host 127.0.0.2 scripted\nhost 127.0.0.3 silent\nact 127.0.0.2 27 reply 1 34 " +
              field("TEXT") + "\n",
          "QRN_MASTER_LIST=\"m1 m2\"\n");
    char *got = getPassword("alice");
    ASSERT_NE(got, nullptr) << qnerrno;
    std::free(got);
    // m2's time-out costs only its own turn. The walk is repeated only when it ends as a whole
    // with a time-out, so m2 is asked once.
    EXPECT_EQ(hostsAsked(27), (std::vector<std::string>{kM2, kM1}));
}

TEST_F(MasterPw, RandomDelaysStayWithinASecond) {
    // A single draw may repeat by chance, so the test asks only that 40 draws are not all the
    // same.
    std::set<unsigned> seen;
    for (int i = 0; i < 40; ++i) {
        randomDelay();
        unsigned ms = plat::test::lastSleepRequest();
        EXPECT_LE(ms, 1000u);
        seen.insert(ms);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));  // a new tick, a new seed
    }
    EXPECT_GT(seen.size(), 1u);
}

TEST_F(MasterPw, CheckAsksTheOwnServerFirstThenWalksTheWindowsServers) {
    // The own host refuses with 4 both times it is asked. win1 has no action for request 28, and a
    // scripted host without one answers with success, which ends the call with 0.
    start(
        masterWith({{"win1", true, 8}, {"m3", true, 0}, {"m2", false, 8}, {"hostself", true, 8}}) +
            "host 127.0.0.5 scripted\nact 127.0.0.1 28 reply 4 34 -\n",
        "QRN_MASTER_LIST=m1\nQRN_WINDOWS_HOST_TYPES=\"NTX64 NTARM\"\n");
    EXPECT_EQ(checkPassword("alice", "TEXT"), 0) << qnerrno;
    // The own host first, then the walk from the last record: itself again, not m2 (no
    // server) nor m3 (no memory), then win1.
    EXPECT_EQ(hostsAsked(28), (std::vector<std::string>{kSelf, kSelf, kWin}));
    for (auto &m : sent(28)) EXPECT_EQ(m.body, passwdBody(kAlice, "TEXT", "TEXT"));
    auto query = sent(6);
    // The host list is fetched once for the whole call, and the type "local" is added to the two
    // configured ones.
    ASSERT_EQ(query.size(), 1u);
    EXPECT_THAT(query[0].body, HasSubstr(hexOf("type==NTX64||type==NTARM||type==local")));
}

// The expected number is both the result and qnerrno: checkPassword returns the error itself,
// unlike updatePassword and removePassword, which return -1.
struct CheckCase {
    const char *name;
    std::string script;
    std::string conf;
    int rc;
    std::vector<std::string> asked;
};

// GoogleTest finds this overload by the argument's type and prints the case's name instead of the
// raw bytes of the struct.
void PrintTo(const CheckCase &c, std::ostream *os) {
    *os << c.name;
}

class CheckResults : public MasterPw, public ::testing::WithParamInterface<CheckCase> {};

TEST_P(CheckResults, EndAsTheHostsSay) {
    const CheckCase &c = GetParam();
    start(c.script, c.conf);
    EXPECT_EQ(checkPassword("alice", "TEXT"), c.rc);
    EXPECT_EQ(qnerrno, c.rc);
    EXPECT_EQ(hostsAsked(28), c.asked);
}

// A definite answer ends the call where it is given: 29 becomes 118 at the own host, so win1 is
// not asked, and 30 becomes 119. Refusals from all servers end as 10, with m2 skipped as no
// server. In the last three cases no host is asked to check: the master rejects the types, there
// are no candidates, or the type list is too long for a requirement.
INSTANTIATE_TEST_SUITE_P(
    MasterPw, CheckResults,
    ::testing::Values(
        CheckCase{"WrongPasswordAtTheOwnHost",
                  masterWith({{"win1", true, 8}, {"hostself", true, 8}}) +
                      "act 127.0.0.1 28 reply 29 34 -\n",
                  "QRN_MASTER_LIST=m1\n",
                  118,
                  {kSelf}},
        CheckCase{"NoEntryAtAWindowsServer",
                  masterWith({{"win1", true, 8}}) +
                      "host 127.0.0.5 scripted\nact 127.0.0.5 28 reply 30 34 -\n",
                  "QRN_MASTER_LIST=m1\n",
                  119,
                  {kWin}},
        CheckCase{"NoServerAnswers",
                  masterWith({{"win1", true, 8}, {"m2", false, 8}}) +
                      "host 127.0.0.5 scripted\nact 127.0.0.5 28 reply 4 34 -\n",
                  "QRN_MASTER_LIST=m1\n",
                  10,
                  {kWin}},
        CheckCase{"HostTypesTheClusterDoesNotKnow",
                  "host 127.0.0.1 scripted\nhost 127.0.0.2 scripted\n"
                  "act 127.0.0.1 5 minfo m1 127.0.0.2 P\nact 127.0.0.2 6 reply 18 34 -\n",
                  "QRN_MASTER_LIST=m1\n",
                  129,
                  {}},
        CheckCase{"NoMasterCandidates", "", "", 25, {}},
        CheckCase{"MoreHostTypesThanARequirementHolds",
                  "",
                  "QRN_MASTER_LIST=m1\nQRN_WINDOWS_HOST_TYPES=" + std::string(1020, 'T') + "\n",
                  129,
                  {}}),
    [](const ::testing::TestParamInfo<CheckCase> &i) { return std::string(i.param.name); });

TEST_F(MasterPw, CheckRepeatsTimedOutWalksSixTimes) {
    start(masterWith({{"win1", true, 8}}) + "host 127.0.0.5 scripted\n" + timesOut("win1", kWin),
          "QRN_MASTER_LIST=m1\n");
    EXPECT_EQ(checkPassword("alice", "TEXT"), 12);
    // The first walk and six repeats make 7, each with two messages: the request and the one to
    // the master it names. getPassword's default is one walk fewer.
    EXPECT_EQ(sent(28).size(), 2u * 7);
}

TEST_F(MasterPw, UpdateStoresAtTheFirstCandidateThatTakesIt) {
    start(masterWith({{"m3", true, 0}, {"m2", true, 8}}) +
              "host 127.0.0.3 scripted\nhost 127.0.0.4 scripted\n"
              "act 127.0.0.3 31 reply 4 34 -\n",
          "QRN_MASTER_LIST=\"m1 m2 m3\"\n");
    EXPECT_EQ(updatePassword("alice", "NEW", "OLD"), 0) << qnerrno;
    // m3 has no memory and is skipped; m2 refuses; m1 (no record) stores it.
    EXPECT_EQ(hostsAsked(31), (std::vector<std::string>{kM2, kM1}));
    for (auto &m : sent(31)) EXPECT_EQ(m.body, passwdBody(kAlice, "NEW", "OLD"));
    auto query = sent(6);
    ASSERT_EQ(query.size(), 1u);
    // The update selects its hosts by this server requirement instead of by the Windows host
    // types.
    EXPECT_THAT(query[0].body, HasSubstr(hexOf("-:server")));
    // A text too long for its field is refused before anything is sent.
    EXPECT_EQ(updatePassword("alice", std::string(65, 'x').c_str(), "OLD"), -1);
    EXPECT_EQ(qnerrno, 3);
    EXPECT_EQ(sent(31).size(), 2u);
}

TEST_F(MasterPw, RemoveSendsTheCallersAuthentication) {
    // The reply has no record for m3, and a candidate without a record is still asked. It first
    // says 30, which ends the call with 119, and then 4, which passes the request on to m2.
    start(masterWith({{"m2", true, 8}}) +
              "host 127.0.0.3 scripted\nhost 127.0.0.4 scripted\n"
              "act 127.0.0.4 29 reply 30 34 -\nact 127.0.0.4 29 reply 4 34 -\n",
          "QRN_MASTER_LIST=\"m1 m2 m3\"\n");
    EXPECT_EQ(removePassword("alice"), -1);
    EXPECT_EQ(qnerrno, 119);
    EXPECT_EQ(hostsAsked(29), std::vector<std::string>{kM3});
    EXPECT_EQ(removePassword("alice"), 0) << qnerrno;
    EXPECT_EQ(hostsAsked(29), (std::vector<std::string>{kM3, kM3, kM2}));
    std::string body = passwdBody(kAlice, "", "");
    for (auto &m : sent(29)) {
        // The known part must stand at the very start of the body. The rest is searched for the
        // plain name, since the caller is sent without the domain there.
        EXPECT_EQ(m.body.rfind(body, 0), 0u) << m.body;
        // The authentication record follows, naming the caller.
        EXPECT_THAT(m.body.substr(body.size()), HasSubstr(field("alice"))) << m.body;
    }
}

TEST_F(MasterPw, NothingIsAskedWithoutMasterCandidates) {
    start("", "");
    EXPECT_EQ(getPassword("alice"), nullptr);
    EXPECT_EQ(updatePassword("alice", "a", "b"), -1);
    EXPECT_EQ(qnerrno, 25);
    EXPECT_EQ(removePassword("alice"), -1);
    // Without candidates not even the host query is sent.
    EXPECT_TRUE(kod->messages().empty());
}

TEST_F(MasterPw, CallerName) {
    start("");
    char buf[64];
    EXPECT_EQ(getCallerQRNUser(buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "alice");
    EXPECT_EQ(getCallerQRNUser(nullptr, 64), -1);
    EXPECT_EQ(getCallerQRNUser(buf, 0), -1);
    // The name comes from the account of the process, so a failed account lookup leaves no name to
    // return.
    plat::test::failNext("LookupAccountSidA", 1332);
    EXPECT_EQ(getCallerQRNUser(buf, sizeof buf), -1);
}

// The texts of requests 27, 28 and 31 travel in buffers that are wiped before they are freed.
TEST_F(MasterPw, PasswordTextsDoNotStayInFreedMemory) {
    // An unusual text, so that a match in freed memory can come only from the calls below.
    const char text[] = "TEXT-NEEDLE-7c41d09e2b";
    start(masterWith({{"hostself", true, 8}}) + "act 127.0.0.2 27 reply 1 34 " + field(text) + "\n",
          "QRN_MASTER_LIST=m1\n");
    // The watch covers just the three calls. Their results are kept and compared after it ends, so
    // that the memory used by the assertions is not counted, nor is the returned text, which the
    // caller has to wipe himself.
    qrntest::watchFreedFor(text);
    int checked = checkPassword("alice", text);
    int updated = updatePassword("alice", text, text);
    char *got = getPassword("alice");
    long held = qrntest::freedHoldingNeedle();
    qrntest::watchFreedFor(nullptr);
    EXPECT_EQ(checked, 0) << qnerrno;
    EXPECT_EQ(updated, 0) << qnerrno;
    ASSERT_NE(got, nullptr);
    EXPECT_STREQ(got, text);
    // A result can hold 64 characters and the NUL, so all 65 bytes are wiped.
    explicit_bzero(got, 65);
    std::free(got);
    EXPECT_EQ(held, 0);
    // One check and one store were sent, which shows that the text really passed through the
    // request buffers.
    EXPECT_EQ(sent(28).size(), 1u);
    EXPECT_EQ(sent(31).size(), 1u);
}

// ---- the prompt ----------------------------------------------------------------------------

// The standard input replaced by a pipe holding `input` for the life of the object.
class StdinFrom {
public:
    // The input is written before anybody reads, so it has to fit into the pipe's buffer. The
    // write end is closed afterwards, and a read past the text then finds the end of input instead
    // of waiting.
    explicit StdinFrom(const std::string &input) {
        saved_ = ::dup(0);
        int p[2];
        if (::pipe(p) != 0) return;
        if (::write(p[1], input.data(), input.size()) != static_cast<ssize_t>(input.size())) return;
        ::close(p[1]);
        ::dup2(p[0], 0);
        ::close(p[0]);
    }
    ~StdinFrom() {
        ::dup2(saved_, 0);
        ::close(saved_);
    }

private:
    int saved_ = -1;
};

struct Prompted {
    int rc;
    std::string password, out, err;
};

Prompted prompt(const std::string &input, int len = 64) {
    StdinFrom in(input);
    // The buffer is filled with 'z' and holds no NUL. An empty password in the result therefore
    // means that the prompt cleared the buffer, not that it left it alone.
    std::vector<char> buf(static_cast<size_t>(len), 'z');
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    Prompted p;
    p.rc = promptJobSessionPasswd(buf.data(), len);
    p.out = testing::internal::GetCapturedStdout();
    p.err = testing::internal::GetCapturedStderr();
    p.password = std::string(buf.data(), strnlen(buf.data(), buf.size()));
    return p;
}

// Encodes as the prompt does and copies the text, so the encoder's own buffer can be released
// here. A password that cannot be encoded gives an empty string.
std::string desText(const char *password) {
    char *t = encodePasswdDES(password);
    std::string s = t ? t : "";
    freePasswd(t);
    return s;
}

// The question goes to standard output and the refusal to standard error. The tests compare them
// exactly, line breaks included.
const char kAsk[] = "\nType in your password to display the job's session:\n";
const char kRetry[] = "\nQRN cannot authenticate your password. Try typing your password again.\n";

TEST_F(MasterPw, AStoredPasswordThatStillPassesIsUsedWithoutAsking) {
    start(masterWith({{"hostself", true, 8}}) + "act 127.0.0.2 27 reply 1 34 " +
              field(desText("alice-secret")) + "\n",
          "QRN_MASTER_LIST=m1\n");
    // The input is empty, so a question would fail for want of a password. Success with no output
    // shows that the stored one was used.
    Prompted p = prompt("");
    EXPECT_EQ(p.rc, 0) << p.err;
    EXPECT_EQ(p.password, "alice-secret");
    EXPECT_EQ(p.out, "");
    EXPECT_EQ(sent(28).size(), 1u);
    // A password that came from the store is checked once but not written back.
    EXPECT_TRUE(sent(31).empty());
}

// Where AES-128 is chosen, a stored DES text still gives the password itself: 32 characters
// that the AES decoder would turn into other bytes and hand back as a success.
TEST_F(MasterPw, AStoredDesTextIsUsedWhereAesIsChosen) {
    start(masterWith({{"hostself", true, 8}}) + "act 127.0.0.2 27 reply 1 34 " +
              field(desText("alice-secret")) + "\n",
          "QRN_MASTER_LIST=m1\nQRN_EXEC_PASSWORD_CIPHER=aes128\n");
    Prompted p = prompt("");
    // Shows that AES really was chosen; otherwise this would only repeat the test before it.
    EXPECT_EQ(isAesPasswdCipher(), 1);
    EXPECT_EQ(p.rc, 0) << p.err;
    EXPECT_EQ(p.password, "alice-secret");
    EXPECT_EQ(p.out, "");
}

struct AskCase {
    const char *name;
    std::string stored;  // the action of request 27
    std::string check;   // the actions of request 28 at the own host
};

void PrintTo(const AskCase &c, std::ostream *os) {
    *os << c.name;
}

class AskedAgain : public MasterPw, public ::testing::WithParamInterface<AskCase> {};

TEST_P(AskedAgain, AndTheTypedPasswordIsStored) {
    const AskCase &c = GetParam();
    start(masterWith({{"hostself", true, 8}}) + "act 127.0.0.2 27 " + c.stored + "\n" + c.check,
          "QRN_MASTER_LIST=m1\n");
    // The password ends at the line break, and the carriage return before it is dropped. What
    // follows on the next line is not used.
    Prompted p = prompt("new-secret\r\nrest");
    EXPECT_EQ(p.rc, 0) << p.err;
    EXPECT_EQ(p.password, "new-secret");
    EXPECT_EQ(p.out, std::string(kAsk) + "Your password is saved in QRN.\n");
    auto stores = sent(31);
    ASSERT_EQ(stores.size(), 1u);
    std::string text = desText("new-secret");
    // The store request carries the new password's text in both fields, not the old text in the
    // second.
    EXPECT_EQ(stores[0].body, passwdBody(kAlice, text, text));
    EXPECT_THAT(p.err, Not(HasSubstr("secret")));
}

// Three ways to reach the question: no entry, a stored password that is refused, and a text that
// cannot be decoded. In the second the first answer to request 28 refuses the stored password and
// the next accepts the typed one. In the third no action is scripted, so the typed password simply
// passes.
INSTANTIATE_TEST_SUITE_P(
    MasterPw, AskedAgain,
    ::testing::Values(
        AskCase{"WithoutAnEntry", "reply 30 34 -", ""},
        AskCase{"WhenTheStoredOneNoLongerPasses", "reply 1 34 " + field(desText("old")),
                "act 127.0.0.1 28 reply 29 34 -\nact 127.0.0.1 28 reply 1 34 -\n"},
        AskCase{"WhenTheStoredTextDoesNotDecode", "reply 1 34 " + field("not a text"), ""}),
    [](const ::testing::TestParamInfo<AskCase> &i) { return std::string(i.param.name); });

TEST_F(MasterPw, ThePromptGivesUpAfterThreeRefusals) {
    start(masterWith({{"hostself", true, 8}}) +
              "act 127.0.0.2 27 reply 30 34 -\nact 127.0.0.1 28 reply 29 34 -\n",
          "QRN_MASTER_LIST=m1\n");
    // There is a fourth line, so the prompt stops because of its limit and not because the input
    // has run out.
    Prompted p = prompt("one\ntwo\nthree\nfour\n");
    EXPECT_EQ(p.rc, 1);
    EXPECT_EQ(p.password, "");
    std::string err = p.err;
    size_t retries = 0;
    // The search goes on one character after each match; from the match itself it would find the
    // same one for ever.
    for (size_t at = 0; (at = err.find(kRetry, at)) != std::string::npos; at += 1) ++retries;
    EXPECT_EQ(retries, 3u) << err;
    auto checks = sent(28);
    ASSERT_EQ(checks.size(), 3u);
    // The third request carries the third line, so every round read a new password, and the daemon
    // gets it enciphered.
    EXPECT_EQ(checks[2].body, passwdBody(kAlice, desText("three"), desText("three")));
}

struct LineCase {
    const char *name;
    std::string input;
    int len;
    const char *message;
};

void PrintTo(const LineCase &c, std::ostream *os) {
    *os << c.name;
}

class BadLines : public MasterPw, public ::testing::WithParamInterface<LineCase> {};

TEST_P(BadLines, EndThePromptBeforeAnyRequest) {
    const LineCase &c = GetParam();
    start(masterWith({{"hostself", true, 8}}) + "act 127.0.0.2 27 reply 30 34 -\n",
          "QRN_MASTER_LIST=m1\n");
    Prompted p = prompt(c.input, c.len);
    EXPECT_EQ(p.rc, 1);
    EXPECT_THAT(p.err, HasSubstr(c.message));
    EXPECT_EQ(p.password, "");
    // The stored text is looked up before the question, so a request 27 is expected here. Only the
    // check and the store must not follow a bad line.
    EXPECT_TRUE(sent(28).empty());
    EXPECT_TRUE(sent(31).empty());
}

// The limit in the message is 31 even when the caller's buffer is smaller, as in the case with 8
// bytes.
const char kTooLong[] = "\nPassword is too long, maximum length is <31> characters.\n";

// 32 characters are one more than allowed, and 20 would be allowed but do not fit into 8 bytes;
// both give the same message. In the last case the escape ends before the "w", which is not a
// hexadecimal digit, so the line holds the single byte 0x01.
INSTANTIATE_TEST_SUITE_P(
    MasterPw, BadLines,
    ::testing::Values(LineCase{"ThirtyTwoCharacters", std::string(32, 'p') + "\n", 64, kTooLong},
                      LineCase{"LongerThanTheBuffer", std::string(20, 'p') + "\n", 8, kTooLong},
                      LineCase{"NoInput", "", 64, "\nCannot read the password.\n"},
                      LineCase{"AByteTheTextsCannotHold", "pass\x01word\n", 64,
                               "\nCannot encrypt password.\n"}),
    [](const ::testing::TestParamInfo<LineCase> &i) { return std::string(i.param.name); });

TEST_F(MasterPw, ThePromptNeedsTheStoreAndTheCallersName) {
    // Code 4 is a failure of the store and not the answer that there is no entry, so the prompt
    // gives up instead of asking.
    start("host 127.0.0.2 scripted\nact 127.0.0.2 27 reply 4 34 -\n", "QRN_MASTER_LIST=m1\n");
    Prompted p = prompt("x\n");
    EXPECT_EQ(p.rc, 1);
    EXPECT_THAT(p.err, HasSubstr("\nQRN failed to get the password.\n"));
    plat::test::failNext("LookupAccountSidA", 1332);
    p = prompt("x\n");
    EXPECT_EQ(p.rc, 1);
    EXPECT_THAT(p.err, HasSubstr("\nCannot determine your user name.\n"));
}

// What the prompt's process does with a signal before the prompt starts.
enum class Disposition { Default, Ignored, Handled };

// The handler of the handled disposition: shows a mark on the terminal and returns.
extern "C" void markSignal(int) {
    // The handler may interrupt the prompt's read, and its write could replace the errno which
    // that read reports.
    int saved = errno;
    (void)!::write(1, "!", 1);
    errno = saved;
}

// A child that runs the prompt on a new terminal with the echo on.
struct OnTerminal {
    // The parent keeps the slave side open too, so the echo can still be examined after the child
    // has gone. The child's id is -1 whenever there is nothing left to reap.
    int master = -1, slave = -1;
    pid_t child = -1;
    std::string shown;

    // Starts the child with `sig` set to `how`; it exits 0 when it got "pty-secret" and the echo
    // is back on, 2 when the echo stayed off, 3 when the prompt failed.
    void start(int sig = SIGINT, Disposition how = Disposition::Default) {
        ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
        termios t{};
        ASSERT_EQ(::tcgetattr(slave, &t), 0);
        // The echo is turned on explicitly, so that a test which finds it off knows the prompt did
        // it.
        t.c_lflag |= ECHO | ICANON;
        ASSERT_EQ(::tcsetattr(slave, TCSANOW, &t), 0);
        // The child has the configuration and the fake's port from the parent, and its requests
        // reach the fake in the parent, where the test can read them. It leaves with _exit, so the
        // test program's own cleanup does not run twice.
        child = ::fork();
        if (child == 0) {
            ::close(master);
            ::dup2(slave, 0);
            ::dup2(slave, 1);
            ::dup2(slave, 2);
            struct sigaction sa {};
            sigemptyset(&sa.sa_mask);
            sa.sa_handler = how == Disposition::Ignored   ? SIG_IGN
                            : how == Disposition::Handled ? markSignal
                                                          : SIG_DFL;
            ::sigaction(sig, &sa, nullptr);  // no SA_RESTART: the read is interrupted
            char buf[64];
            int rc = promptJobSessionPasswd(buf, sizeof buf);
            // Read after the prompt has returned and before the child exits, since the exit status
            // has to tell whether the prompt itself restored the echo.
            termios after{};
            bool echo = ::tcgetattr(0, &after) == 0 && (after.c_lflag & ECHO) != 0;
            bool right = rc == 0 && std::strcmp(buf, "pty-secret") == 0;
            ::_exit(right && echo ? 0 : rc == 0 ? 2 : 3);
        }
    }
    // Reads what the terminal shows until `what` has been shown (at most 10 s).
    void await(const char *what) {
        // All output is kept, so a text that arrived with an earlier read is found at once. A
        // time-out is a fatal failure that leaves only this method, which is why callers wrap it
        // in ASSERT_NO_FATAL_FAILURE.
        while (shown.find(what) == std::string::npos) {
            pollfd p{master, POLLIN, 0};
            ASSERT_GT(::poll(&p, 1, 10000), 0) << shown;
            char b[256];
            ssize_t n = ::read(master, b, sizeof b);
            ASSERT_GT(n, 0);
            shown.append(b, static_cast<size_t>(n));
        }
    }
    // The tests look at the echo as soon as this returns, so the prompt has to turn it off before
    // it prints the question.
    void awaitQuestion() { await("session:"); }
    // Everything the terminal shows until the child ends (at most 10 s), and its status.
    int finish() {
        // Stays -1 when the child does not end in time. That value counts neither as an exit nor
        // as a death by signal, so the callers' assertions fail on it.
        int status = -1;
        for (int i = 0; i < 100; ++i) {
            pollfd p{master, POLLIN, 0};
            if (::poll(&p, 1, 100) > 0) {
                char b[256];
                ssize_t n = ::read(master, b, sizeof b);
                if (n > 0) shown.append(b, static_cast<size_t>(n));
                // Waiting output is read first. The child is waited for only after 100 ms of
                // silence, so its last lines are not lost.
                continue;
            }
            if (::waitpid(child, &status, WNOHANG) == child) {
                // The id may be given to another process once the child is reaped, and the
                // destructor must not kill that one.
                child = -1;
                break;
            }
        }
        return status;
    }
    bool echoOn() const {
        termios t{};
        return ::tcgetattr(slave, &t) == 0 && (t.c_lflag & ECHO) != 0;
    }
    // A test that ends early at an assertion may leave the child waiting for input, so it is
    // killed and reaped here.
    ~OnTerminal() {
        if (child > 0) {
            ::kill(child, SIGKILL);
            ::waitpid(child, nullptr, 0);
        }
        if (master >= 0) ::close(master);
        if (slave >= 0) ::close(slave);
    }
};

TEST_F(MasterPw, OnATerminalThePasswordIsNotEchoedAndTheEchoComesBack) {
    start(masterWith({{"hostself", true, 8}}) + "act 127.0.0.2 27 reply 30 34 -\n",
          "QRN_MASTER_LIST=m1\n");
    OnTerminal term;
    ASSERT_NO_FATAL_FAILURE(term.start());
    ASSERT_NO_FATAL_FAILURE(term.awaitQuestion());
    // Ten characters and the line break, which the terminal needs before it hands the line to the
    // reader.
    ASSERT_EQ(::write(term.master, "pty-secret\n", 11), 11);
    int status = term.finish();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "2: the echo stayed off; 3: the prompt failed\n"
                                      << term.shown;
    EXPECT_THAT(term.shown, HasSubstr("Your password is saved in QRN."));
    // With the echo on, the terminal itself would have written the typed characters to the master
    // side, where they would be part of the output read here.
    EXPECT_THAT(term.shown, Not(HasSubstr("pty-secret")));
    std::string text = desText("pty-secret");
    auto stores = sent(31);
    ASSERT_EQ(stores.size(), 1u);
    EXPECT_EQ(stores[0].body, passwdBody(kAlice, text, text));
}

struct SignalCase {
    const char *name;
    int sig;
    Disposition how;
};

void PrintTo(const SignalCase &c, std::ostream *os) {
    *os << c.name;
}

class PromptSignals : public MasterPw, public ::testing::WithParamInterface<SignalCase> {};

// A signal that ends the process puts the echo back first; one that is ignored or caught
// leaves the echo off, so the password typed after it is not shown.
TEST_P(PromptSignals, NeverShowThePassword) {
    const SignalCase &c = GetParam();
    start(masterWith({{"hostself", true, 8}}) + "act 127.0.0.2 27 reply 30 34 -\n",
          "QRN_MASTER_LIST=m1\n");
    OnTerminal term;
    ASSERT_NO_FATAL_FAILURE(term.start(c.sig, c.how));
    ASSERT_NO_FATAL_FAILURE(term.awaitQuestion());
    EXPECT_FALSE(term.echoOn());
    ASSERT_EQ(::kill(term.child, c.sig), 0);
    if (c.how == Disposition::Default) {
        int status = term.finish();
        // The prompt must restore the echo and still die of the same signal, so that the parent
        // process sees the true cause and not an ordinary exit.
        ASSERT_TRUE(WIFSIGNALED(status)) << status;
        EXPECT_EQ(WTERMSIG(status), c.sig);
        EXPECT_TRUE(term.echoOn());
        return;
    }
    if (c.how == Disposition::Handled) {
        // The mark shows that the handler has run. Without waiting for it, the echo could be
        // examined before the signal was handled.
        ASSERT_NO_FATAL_FAILURE(term.await("!"));
    } else {
        // An ignored signal is dropped when it is sent; give a wrong handling time to show.
        for (int i = 0; i < 30 && !term.echoOn(); ++i) ::usleep(10000);
    }
    EXPECT_FALSE(term.echoOn());
    ASSERT_EQ(::write(term.master, "pty-secret\n", 11), 11);
    int status = term.finish();
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << term.shown;
    EXPECT_THAT(term.shown, Not(HasSubstr("pty-secret")));
    EXPECT_TRUE(term.echoOn());
}

// The default action of all six signals ends the process, so each has a row that checks the echo
// afterwards. The ignored and handled rows cover what happens when the prompt goes on reading.
INSTANTIATE_TEST_SUITE_P(
    MasterPw, PromptSignals,
    ::testing::Values(SignalCase{"InterruptDefault", SIGINT, Disposition::Default},
                      SignalCase{"InterruptIgnored", SIGINT, Disposition::Ignored},
                      SignalCase{"InterruptHandled", SIGINT, Disposition::Handled},
                      SignalCase{"TerminateDefault", SIGTERM, Disposition::Default},
                      SignalCase{"TerminateIgnored", SIGTERM, Disposition::Ignored},
                      SignalCase{"TerminateHandled", SIGTERM, Disposition::Handled},
                      SignalCase{"HangupDefault", SIGHUP, Disposition::Default},
                      SignalCase{"AlarmDefault", SIGALRM, Disposition::Default},
                      SignalCase{"AlarmHandled", SIGALRM, Disposition::Handled},
                      SignalCase{"UserDefault", SIGUSR1, Disposition::Default},
                      SignalCase{"PipeDefault", SIGPIPE, Disposition::Default}),
    [](const ::testing::TestParamInfo<SignalCase> &i) { return std::string(i.param.name); });

// The logon reaches the master's text when a master list is configured.
TEST_F(MasterPw, ALogonFetchesThePasswordFromTheMaster) {
    // This fixture writes no password file, so the password for the logon can come only from the
    // master's reply.
    start("host 127.0.0.2 scripted\nact 127.0.0.2 27 reply 1 34 " + field(desText("alice-secret")) +
              "\n",
          "QRN_MASTER_LIST=m1\n");
    plat::test::clearSecurityCalls();
    testing::internal::CaptureStderr();
    EXPECT_EQ(procChangeUser_("CORP\\alice"), 0);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_THAT(err, Not(HasSubstr("secret")));
    EXPECT_EQ(hostsAsked(27), std::vector<std::string>{kM1});
    EXPECT_EQ(sent(27)[0].body, passwdBody(kAlice, "", ""));
    // The impersonation belongs to the thread and would otherwise last into the fixture's cleanup
    // and the next test.
    plat::RevertToSelf();
}

}  // namespace
