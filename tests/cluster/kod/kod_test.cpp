/*
 * Drives the client side of the KOD protocol against FakeKod, a scripted daemon on loopback
 * addresses, and checks both what callers get back and what went over the wire. A test hands
 * start() a script and extra configuration, calls the client functions, then reads kod->messages()
 * for the order, address, transport, code and body of the requests. Script acts for one address
 * and code are used in order and the last one keeps answering, so the order of calls in a test
 * matters. Later tests cover the query functions built on those calls, the XDR codecs, how long
 * static results live, and queries whose allocations fail one by one.
 */
#include "cluster/kod.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <rpc/xdr.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/confenv.h"
#include "base/error.h"
#include "base/master.h"
#include "base/strutil.h"
#include "cluster/kodquery.h"
#include "cluster/kodxdr.h"
#include "cluster/query.h"
#include "cluster/topo.h"
#include "conf/resmap.h"
#include "conf/shared.h"
#include "fakekod.h"
#include "net/header.h"
#include "net/ns.h"
#include "net/xdr.h"
#include "plat/resolver.h"
#include "plat/test_fixture.h"
#include "tests/peers/kodenc.h"
#include "tests/support/allocfail.h"
#include "winnt/auth.h"
#include "winnt/kodhost.h"

namespace {

using namespace qrn;
using kodtest::FakeKod;
using kodtest::Msg;

// Common fixture: a private configuration directory, a fake resolver with four host names, and a
// slot for the scripted daemon. SetUp does not start the daemon; a test calls start() once its
// environment is ready, because the port is known only after the fake is running.
class Kod : public plat::test::StateRootTest {
protected:
    // The base set-up runs first, since conf is placed under its root(). Variables that would
    // redirect the configuration or change retries and host lists are cleared, so the developer's
    // own environment cannot alter a result. The timeouts are one second each, which keeps the
    // silent-daemon tests short and gives their spacing checks a known value.
    void SetUp() override {
        StateRootTest::SetUp();
        for (const char *v : {"QRN_ENVDIR", "TAV_ENVDIR", "QRN_LOGDIR", "QRN_ISV_MODE",
                              "QRN_KOD_API_NTRIES", "QRN_SERVER_HOSTS", "QRN_MASTER_LIST"})
            ::unsetenv(v);
        ::setenv("QRN_API_RECVTIMEOUT", "1", 1);
        ::setenv("QRN_API_CONNTIMEOUT", "1", 1);
        ::setenv("VIRTUAL_HOSTNAME", "hostself", 1);
        ns_initErrorSlot_();
        nsParams params{};
        ns_init_(&params);
        plat::test::installFakeResolver();
        plat::test::fakeSetHostname("hostself");
        plat::test::fakeAddHost("hostself", {"127.0.0.1"}, "hostself");
        plat::test::fakeAddHost("hosta", {"127.0.0.2"}, "hosta");
        plat::test::fakeAddHost("hostb", {"127.0.0.3"}, "hostb");
        plat::test::fakeAddHost("hostq", {"127.0.0.4"}, "hostq");
        conf = root().path("conf");
        ::mkdir(conf.c_str(), 0755);
    }
    // The fake goes before the base tear-down because it was given the root directory to work in.
    // Resetting the resolver to null keeps the fake host table from reaching the next test.
    void TearDown() override {
        kod.reset();
        plat::setResolver(nullptr);
        StateRootTest::TearDown();
    }
    // Starts the fake with the script and writes qrn.conf naming its port.
    void start(const std::string &script, const std::string &extra = "", bool strict = false) {
        // The fake must be running before the file is written, as its port goes into QRN_KOD_PORT.
        // An ASSERT here returns from start() and not from the test, so a test carries on after a
        // failed start with the failure recorded.
        kod = std::make_unique<FakeKod>(root().dir(), script, strict);
        ASSERT_GT(kod->port(), 0);
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before QRN_ENVDIR points the client to it. The extra lines come last, after
        // the fixed keys.
        std::ofstream(conf + "/qrn.conf")
            << "QRN_ENABLE_TAV=n\nQRN_CONFDIR=" << conf << "\nQRN_SERVERDIR=/srv\n"
            << "QRN_KOD_PORT=" << kod->port() << "\n"
            << extra;
        ::setenv("QRN_ENVDIR", conf.c_str(), 1);
    }
    // Null until start() is called. PortRules never starts a daemon, so its body must not touch
    // this pointer.
    std::unique_ptr<FakeKod> kod;
    std::string conf;
};

// Request 12 (cluster names) with no host and no options: the default path.
int askDefault(QRNHeader *hdr = nullptr) {
    // Null hosts, null encode and decode arguments and zero options leave the choice of daemon
    // wholly to the client, which is what the tests of retry and redirection need. A caller that
    // wants the reply header passes hdr.
    return callKodDefBuf_(12, nullptr, nullptr, nullptr, nullptr, nullptr, 0, hdr);
}

// Pins down the header of the first request and the step to the next sequence number. Code 12 has
// no act in the script, yet the scripted host is expected to answer it with success.
TEST_F(Kod, FirstRequestHeaderAndSequenceThenTheClusterName) {
    start("host 127.0.0.1 scripted\nact 127.0.0.1 4 string 1 34 clu1\n");
    char *name = qn_getclustername();
    ASSERT_NE(name, nullptr) << qnerrno;
    EXPECT_STREQ(name, "clu1");
    EXPECT_EQ(askDefault(), 0);
    auto m = kod->messages();
    ASSERT_EQ(m.size(), 2u);
    // The first sequence number is derived from the process id, so that processes start at
    // different points. For pid 5000: 5000 % 1638 = 86, and 86 * 20 + 1 = 1721. The largest start
    // is 1637 * 20 + 1 = 32741, which fits the 16 bits that the sequence has in the header.
    unsigned first = static_cast<unsigned>((::getpid() % 1638) * 20 + 1);
    EXPECT_EQ(m[0].code, 4u);
    EXPECT_EQ(m[0].seq, first);
    EXPECT_EQ(m[0].version, 34u);
    EXPECT_EQ(m[0].length, 0u);
    EXPECT_EQ(m[0].flags, 0u);
    EXPECT_TRUE(m[0].good);
    EXPECT_EQ(m[0].local, "127.0.0.1");
    EXPECT_EQ(m[1].code, 12u);
    EXPECT_EQ(m[1].seq, first + 1);
    // A known name is not asked again.
    EXPECT_STREQ(qn_getclustername(), "clu1");
    // The count is still two after the second qn_getclustername(), which proves that the name came
    // from memory and not from another request.
    EXPECT_EQ(kod->messages().size(), 2u);
}

// With nobody answering, the call goes through its whole list of tries and then fails with 5. That
// costs about three of the one-second timeouts set in SetUp.
TEST_F(Kod, ASilentLocalDaemonGetsMasterOnceAndPrimaryTwiceASecondApart) {
    start("host 127.0.0.1 silent\n");
    EXPECT_EQ(askDefault(), -1);
    EXPECT_EQ(qnerrno, 5);
    auto m = kod->messages();
    ASSERT_EQ(m.size(), 3u);
    for (const auto &x : m) EXPECT_EQ(x.local, "127.0.0.1");
    // MASTER and PRIMARY are two sockets; the two PRIMARY sends share one.
    EXPECT_NE(m[0].src, m[1].src);
    EXPECT_EQ(m[1].src, m[2].src);
    // The limit is 900 ms and not 1000, to leave room for clock granularity. A try that started
    // without waiting out the timeout would show a gap near zero.
    EXPECT_GE(m[1].ms - m[0].ms, 900);
    EXPECT_GE(m[2].ms - m[1].ms, 900);
    // Resends keep the sequence number of the first send, so a late answer to any of the tries
    // still matches the request.
    for (const auto &x : m) EXPECT_EQ(x.seq, m[0].seq);
}

// Three acts serve three requests over two calls. The first call uses one, the second call two.
TEST_F(Kod, AStaleReplyIsSkippedAndAReplyFromAnotherAddressIsDropped) {
    start(
        "host 127.0.0.1 scripted\n"
        "act 127.0.0.1 12 stale reply 1 34 -\n"
        "act 127.0.0.1 12 from=127.0.0.9 reply 1 34 -\n"
        "act 127.0.0.1 12 reply 1 34 -\n");
    EXPECT_EQ(askDefault(), 0) << qnerrno;
    // One message means that the call went on waiting on the same request after the stale reply,
    // instead of sending again.
    EXPECT_EQ(kod->messages().size(), 1u);
    // The forged answer is ignored: the MASTER try times out and PRIMARY gets the real one.
    EXPECT_EQ(askDefault(), 0) << qnerrno;
    EXPECT_EQ(kod->messages().size(), 3u);
}

// A redirect is followed within the same call and then remembered. The first call costs two
// messages, the second only one, because it starts at 127.0.0.2.
TEST_F(Kod, WrongMasterThenSuccessAndTheNextCallGoesStraightToTheMaster) {
    start(
        "host 127.0.0.1 scripted\nhost 127.0.0.2 scripted\n"
        "act 127.0.0.1 * master hosta 127.0.0.2 P\n"
        "act 127.0.0.2 12 reply 1 34 -\n");
    EXPECT_EQ(askDefault(), 0) << qnerrno;
    EXPECT_EQ(askDefault(), 0) << qnerrno;
    auto m = kod->messages();
    ASSERT_EQ(m.size(), 3u);
    EXPECT_EQ(m[0].local, "127.0.0.1");
    EXPECT_EQ(m[1].local, "127.0.0.2");
    EXPECT_EQ(m[2].local, "127.0.0.2");
}

TEST_F(Kod, MastersNamingEachOtherEndWith12) {
    start(
        "host 127.0.0.1 scripted\nhost 127.0.0.2 scripted\nhost 127.0.0.3 scripted\n"
        "act 127.0.0.1 * master hosta 127.0.0.2 P\n"
        "act 127.0.0.2 * master hostb 127.0.0.3 P\n"
        "act 127.0.0.3 * master hosta 127.0.0.2 P\n");
    EXPECT_EQ(askDefault(), -1);
    EXPECT_EQ(qnerrno, 12);
    EXPECT_EQ(kod->messages().size(), 3u);
}

TEST_F(Kod, ReplyCodesMapToErrors) {
    // Some codes have an error number of their own, such as 3 giving 21. The codes 19, 27 and 99
    // come out as 10000 plus the code, so 99 gives 10099 and the daemon's code can still be read
    // from the error.
    struct {
        int code, err;
    } rows[] = {{2, 4},   {3, 21},   {6, 3},      {24, 90},    {26, 101},
                {33, 25}, {48, 150}, {19, 10019}, {27, 10027}, {99, 10099}};
    for (const auto &r : rows) {
        // Cleared in each round, so that a value left by the row before cannot pass for this row's
        // result.
        qnerrno = qrn::QNE_NO_ERR;
        setKodReplyErrno(r.code);
        EXPECT_EQ(qnerrno, r.err) << r.code;
    }
    // The same mapping is checked once more through real calls, one code with its own error number
    // and one from the 10000 range.
    start(
        "host 127.0.0.1 scripted\nact 127.0.0.1 12 reply 19 34 -\n"
        "act 127.0.0.1 11 reply 26 34 -\n");
    EXPECT_EQ(askDefault(), -1);
    EXPECT_EQ(qnerrno, 10019);
    EXPECT_EQ(callKodDefBuf_(11, nullptr, nullptr, nullptr, nullptr, nullptr, 0, nullptr), -1);
    EXPECT_EQ(qnerrno, 101);
}

// A mismatch makes the client fetch the master's mode with request 18, adopt it, and repeat the
// original request with the flag set. The three messages 4, 18, 4 show that sequence; getISVMode()
// returning "isvA" shows that the mode was kept.
TEST_F(Kod, IsvMismatchIsRepeatedOnceWithTheMastersMode) {
    start(
        "host 127.0.0.1 scripted\n"
        "act 127.0.0.1 18 string 1 34 isvA\n"
        "act 127.0.0.1 4 isv string 1 34 clu\n"
        "act 127.0.0.1 12 isv reply 1 34 -\n");
    char *name = qn_getclustername();
    ASSERT_NE(name, nullptr) << qnerrno;
    EXPECT_STREQ(name, "clu");
    EXPECT_STREQ(getISVMode(), "isvA");
    auto m = kod->messages();
    ASSERT_EQ(m.size(), 3u);
    EXPECT_EQ(m[0].code, 4u);
    EXPECT_EQ(m[0].flags, 0u);
    EXPECT_EQ(m[1].code, 18u);
    EXPECT_EQ(m[2].code, 4u);
    EXPECT_EQ(m[2].flags, 1u);
    // Request 12 never carries the flag: the master keeps answering 27 and one repeat ends it.
    EXPECT_EQ(askDefault(), -1);
    EXPECT_EQ(qnerrno, 10027);
    m = kod->messages();
    // Three messages from the first call and three from this one: 12, 18, 12. A client that kept
    // repeating as long as it got a mismatch would never return here.
    ASSERT_EQ(m.size(), 6u);
    EXPECT_EQ(m[3].code, 12u);
    EXPECT_EQ(m[4].code, 18u);
    EXPECT_EQ(m[5].code, 12u);
    EXPECT_EQ(m[5].flags, 0u);
}

TEST_F(Kod, TheStreamPathLooksTheMasterUpFirst) {
    start(
        "host 127.0.0.1 scripted\nhost 127.0.0.2 scripted\n"
        "act 127.0.0.1 5 minfo hosta 127.0.0.2 P\n"
        "act 127.0.0.2 12 string 1 34 over-tcp\n");
    char *text = nullptr;
    ASSERT_EQ(callKodForceTcp_(12, nullptr, nullptr, &text, xdr_kodVarString, nullptr, 0, nullptr),
              0)
        << qnerrno;
    EXPECT_STREQ(text, "over-tcp");
    // The decoded string was allocated for the caller through the text pointer, so the test
    // releases it with free().
    std::free(text);
    auto m = kod->messages();
    ASSERT_EQ(m.size(), 2u);
    EXPECT_EQ(m[0].transport, "udp");
    EXPECT_EQ(m[0].code, 5u);
    EXPECT_EQ(m[1].transport, "tcp");
    EXPECT_EQ(m[1].local, "127.0.0.2");
    EXPECT_EQ(m[1].code, 12u);
    // The lookup moved the master from the local address to hosta, and the change is reported
    // here.
    EXPECT_EQ(kodMasterChanged_(), 1);
}

// Each request code has its own kind of broken answer, so one daemon serves all rows. Code 11
// makes hosta name itself as master and ends with 12. Code 7 makes hosta and hostb name each other
// and ends with 5, while the datagram path reports 12 for such a circle.
TEST_F(Kod, StreamFailures) {
    start(
        "host 127.0.0.1 scripted\nhost 127.0.0.2 scripted\nhost 127.0.0.3 scripted\n"
        "act 127.0.0.1 5 minfo hosta 127.0.0.2 P\n"
        "act 127.0.0.2 12 tclose\n"
        "act 127.0.0.2 9 tlong\n"
        "act 127.0.0.2 14 tshort\n"
        "act 127.0.0.2 11 master hosta 127.0.0.2 P\n"
        "act 127.0.0.2 7 master hostb 127.0.0.3 P\n"
        "act 127.0.0.3 7 master hosta 127.0.0.2 P\n");
    struct {
        int code, err;
    } rows[] = {{12, 2}, {9, 84}, {14, 2}, {11, 12}, {7, 5}};
    for (const auto &r : rows) {
        // Without the reset, rows that share an error, such as 12 and 14 with 2, could pass on a
        // leftover value.
        qnerrno = qrn::QNE_NO_ERR;
        EXPECT_EQ(callKodForceTcp_(r.code, nullptr, nullptr, nullptr, nullptr, nullptr, 0, nullptr),
                  -1)
            << r.code;
        EXPECT_EQ(qnerrno, r.err) << r.code;
    }
}

// Reply 8 from the local daemon sends the client through QRN_SERVER_HOSTS in its written order.
// hosta also answers 8 and so does not end the search; hostb gives a real answer. The three
// addresses in the messages confirm that order.
TEST_F(Kod, ServerHostsAreProbedWhenTheLocalDaemonHasNoMaster) {
    start(
        "host 127.0.0.1 scripted\nhost 127.0.0.2 scripted\nhost 127.0.0.3 scripted\n"
        "act 127.0.0.1 * reply 8 34 -\n"
        "act 127.0.0.2 * reply 8 34 -\n"
        "act 127.0.0.3 12 string 1 34 fromb\n",
        "QRN_SERVER_HOSTS=\"hosta hostb\"\n");
    char *text = nullptr;
    ASSERT_EQ(callKodDefBuf_(12, nullptr, nullptr, &text, xdr_kodVarString, nullptr, 0, nullptr), 0)
        << qnerrno;
    EXPECT_STREQ(text, "fromb");
    std::free(text);
    auto m = kod->messages();
    ASSERT_EQ(m.size(), 3u);
    EXPECT_EQ(m[0].local, "127.0.0.1");
    EXPECT_EQ(m[1].local, "127.0.0.2");
    EXPECT_EQ(m[2].local, "127.0.0.3");
}

TEST_F(Kod, ALateReplyOfAnEarlierServerHostCounts) {
    // The master has none; hosta answers after its own wait, during the wait for a later host.
    start(
        "host 127.0.0.1 scripted\nhost 127.0.0.2 scripted\nhost 127.0.0.3 scripted\n"
        "host 127.0.0.4 silent\n"
        "act 127.0.0.1 12 master hostb 127.0.0.3 P\n"
        "act 127.0.0.3 12 string 1 34 first\n"
        "act 127.0.0.3 11 reply 8 34 -\n"
        "act 127.0.0.2 11 delay=35 string 1 34 late\n",
        "QRN_SERVER_HOSTS=\"hosta hostq hostq\"\n");
    // This first call exists to make the client remember hostb as master. Only then does request
    // 11 start at hostb, get 8 there and move on to the server hosts. hostq is silent and listed
    // twice, which leaves two later waits in which hosta's delayed answer can arrive.
    char *text = nullptr;
    ASSERT_EQ(callKodDefBuf_(12, nullptr, nullptr, &text, xdr_kodVarString, nullptr, 0, nullptr), 0)
        << qnerrno;
    std::free(text);
    // The pointer is cleared after the free, so the check on "late" can only see a string that the
    // second call stored.
    text = nullptr;
    ASSERT_EQ(callKodDefBuf_(11, nullptr, nullptr, &text, xdr_kodVarString, nullptr, 0, nullptr), 0)
        << qnerrno;
    EXPECT_STREQ(text, "late");
    std::free(text);
}

// A value from the local file wins over the master's: QRN_SERVERDIR stays /srv although the reply
// says /other, while QRN_LOGDIR, absent locally, is taken over. The reply has to switch TAV off as
// the local file does, or the fetch would be refused with 109 as in the next test.
TEST_F(Kod, TheMasterFetchFillsOnlyUnsetKeys) {
    start(
        "host 127.0.0.1 scripted\n"
        "act 127.0.0.1 19 conf 34 QRN_SERVERDIR=/other\\nQRN_LOGDIR=/from/master\\n"
        "QRN_ENABLE_TAV=N\\n\n",
        "QRN_GET_CONF=kod\nQRN_SERVER_HOSTS=hostself\n");
    ASSERT_EQ(initenv_(nullptr, nullptr), 0) << qnerrno;
    EXPECT_STREQ(paramValue(QRN_SERVERDIR), "/srv");
    EXPECT_STREQ(paramValue(QRN_LOGDIR), "/from/master");
    auto m = kod->messages();
    ASSERT_GE(m.size(), 1u);
    // The exact number of messages is left open; what counts is that the last request was the
    // configuration fetch, code 19.
    EXPECT_EQ(m.back().code, 19u);
}

// The reply says nothing about QRN_ENABLE_TAV, which counts as on, while the local file that
// start() writes says n. The two disagree, so initenv_ fails with 109 and explains itself on
// stderr.
TEST_F(Kod, AMasterWithTavOnRefusesAHostWithTavOffAndItsOffIsRemembered) {
    start(
        "host 127.0.0.1 scripted\n"
        "act 127.0.0.1 19 conf 34 QRN_LOGDIR=/m\\n\n",
        "QRN_GET_CONF=kod\nQRN_SERVER_HOSTS=hostself\n");
    // The log line goes to stderr, so the capture must begin before the call and end before the
    // text is searched.
    testing::internal::CaptureStderr();
    EXPECT_EQ(initenv_(nullptr, nullptr), -1);
    EXPECT_EQ(qnerrno, 109);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("readkodconfenv(): The administrator has enabled TAV for this cluster. You "
                       "cannot disable TAV on a compute host only."),
              std::string::npos)
        << log;
}

// The answer goes through the same rules as a local qrn.conf, so a key that such a file may not
// set cannot slip in from the master. QRN_SECUREDIR is ignored even though it is unset locally.
TEST_F(Kod, TheMastersAnswerPassesTheFiltersOfItsFileAndLeavesTheSecureDirectory) {
    start(
        "host 127.0.0.1 scripted\n"
        "act 127.0.0.1 19 conf 34 QRN_ENABLE_TAV=N\\nTAV_HOST_CACHE_NTTL=99\\n"
        "TAV_WORKDIR=/w\\nQRN_SECUREDIR=/elsewhere\\nQRN_NON_PRIVILEGED_PORTS=N\\n\n",
        "QRN_GET_CONF=kod\nQRN_SERVER_HOSTS=hostself\n");
    ASSERT_EQ(initenv_(nullptr, nullptr), 0) << qnerrno;
    // qrn.conf read locally gives no TAV_ key but the TAV-only ones; neither does its answer.
    EXPECT_EQ(paramValue(TAV_HOST_CACHE_NTTL), nullptr);
    // Both spellings are checked, because the value 99 must not show up under the QRN_ name
    // either.
    EXPECT_EQ(paramValue(QRN_HOST_CACHE_NTTL), nullptr);
    // TAV_WORKDIR is one of the TAV-only keys and is therefore let through.
    EXPECT_STREQ(paramValue(TAV_WORKDIR), "/w");
    EXPECT_EQ(paramValue(QRN_SECUREDIR), nullptr);
    // The port decision is taken from the completed table.
    EXPECT_EQ(nonPrivilegedPorts(), 0);
}

TEST_F(Kod, AFetchLimitThatDoesNotFitKeepsTheDefault) {
    // 2^32 + 2 must not wrap to 2 retries: it is refused and the default of 6 applies.
    plat::test::setSleepScale(0.001);
    // Reply 8 makes every fetch fail, so the number of asks is decided by the limit alone.
    // 4294967298 is 2^32 + 2, and cutting it to 32 bits would leave 2.
    start("host 127.0.0.1 scripted\nact 127.0.0.1 19 reply 8 34 -\n",
          "QRN_GET_CONF=kod\nQRN_SERVER_HOSTS=hostself\nQRN_GETCONF_MAX=4294967298\n");
    EXPECT_EQ(initenv_(nullptr, nullptr), -1);
    EXPECT_EQ(qnerrno, 109);
    // One request per ask, each with its own sequence (a request may reach several hosts).
    std::set<unsigned> asks;
    // Messages are grouped by sequence number, because counting them directly would count one ask
    // once for each host it reached.
    for (const Msg &m : kod->messages())
        if (m.code == 19u) asks.insert(m.seq);
    // One first ask and six retries make seven. A limit wrapped to 2 would have given three.
    EXPECT_EQ(asks.size(), 7u);
}

TEST_F(Kod, TheEnvironmentDecidesThePortsAfterTheMastersAnswer) {
    ::setenv("QRN_NON_PRIVILEGED_PORTS", "N", 1);
    // The master's answer holds no port key, so the value can only come from the variable set
    // above. The check guards against a decision that is taken from the answer and ignores the
    // environment.
    start("host 127.0.0.1 scripted\nact 127.0.0.1 19 conf 34 QRN_ENABLE_TAV=N\\n\n",
          "QRN_GET_CONF=kod\nQRN_SERVER_HOSTS=hostself\n");
    ASSERT_EQ(initenv_(nullptr, nullptr), 0) << qnerrno;
    EXPECT_EQ(nonPrivilegedPorts(), 0);
    ::unsetenv("QRN_NON_PRIVILEGED_PORTS");
}

// The second reply lacks a QRN_ENABLE_TAV line, which in a first fetch would end in 109. It is
// accepted here because the off from the first reply is still known.
TEST_F(Kod, AMastersTavOffIsSeenByALaterFetch) {
    start(
        "host 127.0.0.1 scripted\n"
        "act 127.0.0.1 19 conf 34 QRN_ENABLE_TAV=N\\nQRN_LOGDIR=/m\\n\n"
        "act 127.0.0.1 19 conf 34 QRN_RSH=r\\n\n",
        "QRN_GET_CONF=kod\nQRN_SERVER_HOSTS=hostself\n");
    ASSERT_EQ(initenv_(nullptr, nullptr), 0) << qnerrno;
    // A caller's own list ends with a null name. QRN_RSH is not in the local file or in the first
    // reply, so this call has to ask the master again.
    ConfParam mine[] = {{"QRN_RSH", nullptr}, {nullptr, nullptr}};
    EXPECT_EQ(initenv_(mine, nullptr), 0) << qnerrno;
    EXPECT_STREQ(mine[0].value, "r");
    // The value handed back in the caller's list belongs to the caller.
    std::free(mine[0].value);
    EXPECT_EQ(kod->messages().size(), 2u);
}

TEST_F(Kod, AMasterReplyWhoseOnlyLineIsFaultyIsRefused) {
    // The spaces around the equals sign are what makes the line faulty.
    start("host 127.0.0.1 scripted\nact 127.0.0.1 19 conf 34 QRN_LOGDIR = /x\n",
          "QRN_GET_CONF=kod\nQRN_SERVER_HOSTS=hostself\n");
    // Refused for the line itself, before the reply's TAV setting is compared with ours.
    testing::internal::CaptureStderr();
    EXPECT_EQ(initenv_(nullptr, nullptr), -1);
    int err = qnerrno;
    std::string log = testing::internal::GetCapturedStderr();
    // Error 68 stands for the bad line, where 109 would mean that the TAV settings had been
    // compared first. The missing log text below confirms the same order from the other side.
    EXPECT_EQ(err, 68);
    EXPECT_EQ(log.find("The administrator has"), std::string::npos) << log;
    EXPECT_EQ(paramValue(QRN_LOGDIR), nullptr);
}

// A port must lie between 1 and 65535; 0 and 65536 are the nearest values outside. With no port
// configured and debugging on, the default is 36000.
TEST_F(Kod, PortRules) {
    struct {
        const char *port, *debug;
        int expect;
    } rows[] = {{"0", nullptr, -1}, {"65536", nullptr, -1}, {nullptr, "1", 36000}};
    // Written by hand because no daemon is needed: the file names no port, and the rows set it in
    // the table instead.
    std::ofstream(conf + "/qrn.conf")
        << "QRN_ENABLE_TAV=n\nQRN_CONFDIR=" << conf << "\nQRN_SERVERDIR=/srv\n";
    ::setenv("QRN_ENVDIR", conf.c_str(), 1);
    ASSERT_EQ(initenv_(nullptr, nullptr), 0);
    for (const auto &r : rows) {
        // The TAV_ and QRN_ spellings get the same value, so the outcome does not depend on which
        // of the two the lookup reads.
        setBaseParam("TAV_KOD_PORT", r.port);
        setBaseParam("QRN_KOD_PORT", r.port);
        setBaseParam("TAV_KOD_DEBUG", r.debug);
        setBaseParam("QRN_KOD_DEBUG", r.debug);
        qnerrno = qrn::QNE_NO_ERR;
        int p = getKodTcpPort();
        // The port comes back in network byte order, so it is turned round before the comparison.
        // A negative result is an error and is kept away from the conversion, which would make a
        // plausible port number of it.
        EXPECT_EQ(p < 0 ? -1 : ntohs(static_cast<std::uint16_t>(p)), r.expect) << r.port;
        if (r.expect < 0) {
            EXPECT_EQ(qnerrno, 26);
        }
    }
}

TEST_F(Kod, WithoutReplyTheCallEndsAtTheSendAndStrictHeadersCarryTheCheckWord) {
    // Both sides must be strict: the configuration makes the client write the check word, and the
    // last argument makes the fake demand it.
    start("host 127.0.0.1 silent\n", "QRN_STRICT_CHECKING=y\n", true);
    EXPECT_EQ(
        callKodDefBuf_(12, nullptr, nullptr, nullptr, nullptr, nullptr, KOD_OPT_NOREPLY, nullptr),
        0);
    // The call returns as soon as the datagram is sent, so the fake may not have read it yet. The
    // loop waits up to 100 times 10 ms, about one second, and stops at the first message.
    for (int i = 0; i < 100 && kod->messages().empty(); ++i) ::usleep(10000);
    auto m = kod->messages();
    ASSERT_EQ(m.size(), 1u);
    // The fake refuses a header whose size, version, reserved fields or check word are wrong.
    EXPECT_TRUE(m[0].good);
    EXPECT_EQ(m[0].code, 12u);
}

TEST_F(Kod, AStreamMasterThatRefusesIsDown) {
    // hosta answers datagrams but has no stream listener.
    start(
        "host 127.0.0.1 scripted\nhost 127.0.0.2 silent\n"
        "act 127.0.0.1 5 minfo hosta 127.0.0.2 P\n");
    // The local daemon names hosta as master, but a connection there is refused. The call ends
    // with 5 after a second lookup, in case the master had moved.
    EXPECT_EQ(callKodForceTcp_(12, nullptr, nullptr, nullptr, nullptr, nullptr, 0, nullptr), -1);
    EXPECT_EQ(qnerrno, 5);
    // Without a master list every host is a candidate: the master is not marked down.
    EXPECT_EQ(qnMasterDown, 0);
    EXPECT_STREQ(qn_errortext(), "KOD is down; try later");
    // The master was looked up again once before the call gave up.
    auto m = kod->messages();
    // Both entries are lookups. The refused connections leave no trace in the fake's list, as no
    // request was ever delivered.
    ASSERT_EQ(m.size(), 2u);
    EXPECT_EQ(m[0].code, 5u);
    EXPECT_EQ(m[1].code, 5u);
}

// Same failure as in the test before, with one difference: the list names hosta and hostb, and
// this host is hostself. It cannot become master itself, so qnMasterDown is set and the error text
// speaks of the master.
TEST_F(Kod, AStreamMasterThatRefusesAHostOutsideTheMasterListIsMasterDown) {
    start(
        "host 127.0.0.1 scripted\nhost 127.0.0.2 silent\n"
        "act 127.0.0.1 5 minfo hosta 127.0.0.2 P\n",
        "QRN_MASTER_LIST=\"hosta hostb\"\n");
    EXPECT_EQ(callKodForceTcp_(12, nullptr, nullptr, nullptr, nullptr, nullptr, 0, nullptr), -1);
    EXPECT_EQ(qnerrno, 5);
    EXPECT_EQ(qnMasterDown, 1);
    EXPECT_STREQ(qn_errortext(), "Master KOD is down; try later");
}

// The first call borrows the primary slot for hosta. If it left hosta's address there, the second
// call, which asks for the local daemon, would arrive at 127.0.0.2.
TEST_F(Kod, ANamedHostThroughThePrimarySlotLeavesTheLocalAddressAsItWas) {
    start("host 127.0.0.1 scripted\nhost 127.0.0.2 scripted\n");
    EXPECT_EQ(
        callKodDefBuf_(12, nullptr, nullptr, nullptr, nullptr, "hosta", KOD_OPT_PRIMARY, nullptr),
        0)
        << qnerrno;
    EXPECT_EQ(
        callKodDefBuf_(12, nullptr, nullptr, nullptr, nullptr, nullptr, KOD_OPT_LOCAL, nullptr), 0)
        << qnerrno;
    auto m = kod->messages();
    ASSERT_EQ(m.size(), 2u);
    EXPECT_EQ(m[0].local, "127.0.0.2");
    EXPECT_EQ(m[1].local, "127.0.0.1");
}

// The caller builds the whole request, header included, and gets the raw body back without any
// decoding.
TEST_F(Kod, OneRawExchangeWithANamedHost) {
    start("host 127.0.0.2 scripted\nact 127.0.0.2 12 string 1 34 abc\n");
    ASSERT_EQ(initenv_(nullptr, nullptr), 0);
    char req[16];
    XDR x;
    xdrmem_create(&x, req, sizeof req, XDR_ENCODE);
    // Four words make the 16-byte header. The first holds request code 12 in its high half and
    // sequence 7 in its low half: 12 << 16 | 7. The second has 34 in its top byte.
    u_int words[] = {(12u << 16) | 7u, 34u << 24, 0, 0};
    for (u_int &w : words) xdr_u_int(&x, &w);
    xdr_destroy(&x);
    char *body = nullptr;
    QRNHeader hdr{};
    // The result is the body size. The string "abc" takes a 4-byte length and 3 characters, padded
    // to 4, which makes 8.
    EXPECT_EQ(cmdCallKOD_("hosta", req, sizeof req, &body, &hdr), 8);
    ASSERT_NE(body, nullptr);
    // Seven bytes are compared, the length and the text; the padding byte is left out.
    EXPECT_EQ(std::memcmp(body, "\0\0\0\3abc", 7), 0);
    std::free(body);
    EXPECT_EQ(hdr.sequence, 7);
    EXPECT_EQ(cmdCallKOD_("hostq", req, sizeof req, &body, &hdr), -1);
    EXPECT_EQ(qnerrno, 5);
    auto m = kod->messages();
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].transport, "tcp");
}

// The list is fetched by the first question and kept. The second name is unknown, but a miss does
// not cause another fetch, and a null name is simply not a cluster name.
TEST_F(Kod, ClusterNamesAreFetchedOnce) {
    start(
        "host 127.0.0.1 scripted\n"
        "act 127.0.0.1 12 reply 1 34 0000000200000002633100000000000263320000\n");
    EXPECT_EQ(isClusterName("c2"), 1);
    EXPECT_EQ(isClusterName("c3"), 0);
    EXPECT_EQ(isClusterName(nullptr), 0);
    EXPECT_EQ(kod->messages().size(), 1u);
}

// The three acts answer the three calls in turn: a tree, code 48 for no tree, and code 5 for a
// failure. Only the first replaces the caller's tree.
TEST_F(Kod, TheOwnHostsTree) {
    start(
        "host 127.0.0.1 scripted\n"
        "act 127.0.0.1 41 reply 1 34 00000002000000000000000100500001000000026162000000000000\n"
        "act 127.0.0.1 41 reply 48 34 -\n"
        "act 127.0.0.1 41 reply 5 34 -\n");
    hostTopoNode *tree = nullptr;
    ASSERT_EQ(getOwnHostTopology(&tree), 0) << qnerrno;
    ASSERT_NE(tree, nullptr);
    EXPECT_EQ(tree->type, TOPO_HOST);
    EXPECT_STREQ(findTopoAttr(tree, TOPO_ATTR_NAME)->value.s, "ab");
    // No tree on the daemon: success, and the old tree stays.
    hostTopoNode *before = tree;
    EXPECT_EQ(getOwnHostTopology(&tree), 0);
    EXPECT_EQ(tree, before);
    EXPECT_EQ(getOwnHostTopology(&tree), -1);
    EXPECT_EQ(qnerrno, 11);
    // One release is enough, because the two later calls neither freed nor exchanged the tree.
    freeHostTopology(tree);
    auto m = kod->messages();
    ASSERT_EQ(m.size(), 3u);
    EXPECT_EQ(m[0].local, "127.0.0.1");
    EXPECT_EQ(m[0].code, 41u);
}

TEST_F(Kod, RecordsByName) {
    // The reply: the int 9, one record {"x", "", 1, 2, "yz"}.
    start(
        "host 127.0.0.1 scripted\n"
        "act 127.0.0.1 37 reply 1 34 "
        "00000009"
        "00000001"
        "0000000178000000"
        "00000000"
        "00000001"
        "00000002"
        "0000000279"
        "7a0000\n");
    // The list takes writable char pointers, so the name lives in a local array and not in a
    // literal.
    char a[] = "n1";
    char *texts[] = {a};
    varStrList names{1, texts};
    strIntRecList reply{};
    ASSERT_EQ(queryKodRecordsUdp(&names, &reply), 0) << qnerrno;
    EXPECT_EQ(reply.value, 9);
    ASSERT_EQ(reply.count, 1);
    EXPECT_STREQ(reply.records[0].text1, "x");
    EXPECT_STREQ(reply.records[0].text2, "");
    EXPECT_EQ(reply.records[0].int1, 1);
    EXPECT_EQ(reply.records[0].int2, 2);
    EXPECT_STREQ(reply.records[0].text3, "yz");
    // Freeing also resets the record pointer, so the struct can be reused or freed again without a
    // dangling array.
    freeStrIntRecList(&reply);
    EXPECT_EQ(reply.records, nullptr);
    auto m = kod->messages();
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].body,
              "00000001"
              "00000002"
              "6e310000");
    // The computed size is 16, while the body actually sent takes 12 bytes (24 hex digits). The
    // size is an upper limit for the buffer, not the exact length.
    EXPECT_EQ(xdrsize_strList(&names), 8 + 8 + 0);
}

// The requests by host and port: the port comes from the caller, not from qrn.conf.
class KodByHost : public Kod {
protected:
    // start() writes the fake's port into qrn.conf, so the file is rewritten here without it and
    // read at once. After that a request can reach the fake only through the port argument, and a
    // function that ignored the argument would fail.
    void startByHost(const std::string &script) {
        start(script);
        std::ofstream(conf + "/qrn.conf")
            << "QRN_ENABLE_TAV=n\nQRN_CONFDIR=" << conf << "\nQRN_SERVERDIR=/srv\n";
        ASSERT_EQ(initenv_(nullptr, nullptr), 0) << qnerrno;
        port = std::to_string(kod->port());
    }
    std::string port;
};

// Each call first asks the given host who the master is, code 26, and sends its list to the host
// named in the answer. hosta therefore sees only lookups, and hostb sees the lists.
TEST_F(KodByHost, ListsGoToTheMasterTheHostNames) {
    startByHost(
        "host 127.0.0.2 scripted\nhost 127.0.0.3 scripted\n"
        "act 127.0.0.2 26 minfo hostb 127.0.0.3 P\n"
        "act 127.0.0.3 21 reply 1 34 -\n"
        "act 127.0.0.3 23 reply 5 34 -\n"
        "act 127.0.0.3 20 reply 1 34 -\n");
    char a[] = "a", b[] = "b";
    char *names[] = {a, b}, *withNull[] = {a, nullptr};
    // Bad arguments are refused before anything is sent.
    EXPECT_EQ(kodSendNameList_("hosta", port.c_str(), 0, names), -1);
    EXPECT_EQ(kodSendNameList_("hosta", port.c_str(), 2, withNull), -1);
    EXPECT_EQ(kodSendNameList_("", port.c_str(), 2, names), -1);
    EXPECT_EQ(kodSendString_("hosta", port.c_str(), ""), -1);
    EXPECT_EQ(kodSendNamedPairList_("hosta", port.c_str(), "", 2, names, names), -1);
    EXPECT_TRUE(kod->messages().empty());

    EXPECT_EQ(kodSendNameList_("hosta", port.c_str(), 2, names), 0);
    // A refusal by the daemon is returned as its reply code, here 5, which keeps it apart from the
    // -1 of a bad argument.
    EXPECT_EQ(kodSendString_("hosta", port.c_str(), "txt"), 5);
    // One name with one value: names + 1 points at "b", so the pair is a and b.
    EXPECT_EQ(kodSendNameValueList_("hosta", port.c_str(), 1, names, names + 1), 0);
    auto m = kod->messages();
    // Three accepted calls make two messages each. The lookups have the even indexes and the
    // requests the odd ones.
    ASSERT_EQ(m.size(), 6u);
    EXPECT_EQ(m[0].local, "127.0.0.2");
    EXPECT_EQ(m[0].code, 26u);
    EXPECT_EQ(m[1].local, "127.0.0.3");
    EXPECT_EQ(m[1].code, 21u);
    EXPECT_EQ(m[1].body,
              "00000002"
              "00000001"
              "61000000"
              "00000001"
              "62000000");
    EXPECT_EQ(m[3].code, 23u);
    EXPECT_EQ(m[3].body,
              "00000003"
              "74787400");
    EXPECT_EQ(m[5].code, 20u);
    EXPECT_EQ(m[5].body,
              "00000001"
              "00000001"
              "61000000"
              "00000001"
              "62000000");
}

// "abcdef" needs 7 bytes with its NUL. A size of 6 must be refused, not answered with a cut-off
// text.
TEST_F(KodByHost, AStringFromTheHostKeepsRoomForItsEnd) {
    startByHost(
        "host 127.0.0.2 scripted\n"
        "act 127.0.0.2 26 minfo hosta 127.0.0.2 P\n"
        "act 127.0.0.2 25 string 1 34 abcdef\n");
    char buf[8];
    // The filler makes a stray write visible: after the refused call the byte just past the given
    // size must still be 'z'.
    std::memset(buf, 'z', sizeof buf);
    EXPECT_EQ(kodGetString_("hosta", port.c_str(), buf, 6), -1);
    EXPECT_EQ(buf[6], 'z');
    EXPECT_EQ(kodGetString_("hosta", port.c_str(), buf, 7), 0);
    EXPECT_STREQ(buf, "abcdef");
    EXPECT_EQ(kodGetString_("hosta", port.c_str(), nullptr, 7), -1);
}

// Hosts refer to their type by index into the table. Hosts a, b and c get types 0, 1 and 2, so a
// and c are the NT ones and the expected text is "a c".
TEST_F(KodByHost, WindowsHostsOfTheMastersReply) {
    kodenc::Tables t;
    t.types = {"NTX86", "LINUX", "NTX64"};
    std::vector<kodenc::Host> hosts(3);
    const char *names[] = {"a", "b", "c"};
    for (unsigned i = 0; i < 3; ++i) {
        hosts[i].name = names[i];
        hosts[i].type = i;
    }
    std::string some = kodenc::hex(kodenc::hostInfoReply(34, t, hosts, 0));
    // The second reply reuses the first two hosts with both set to type 1, LINUX, so no host
    // qualifies.
    hosts.resize(2);
    hosts[0].type = 1;
    hosts[1].type = 1;
    std::string none = kodenc::hex(kodenc::hostInfoReply(34, t, hosts, 0));
    startByHost(
        "host 127.0.0.2 scripted\nhost 127.0.0.3 scripted\n"
        "act 127.0.0.2 26 minfo hostb 127.0.0.3 P\n"
        "act 127.0.0.3 24 reply 1 34 " +
        some +
        "\n"
        "act 127.0.0.3 24 reply 1 34 " +
        some +
        "\n"
        "act 127.0.0.3 24 reply 1 34 " +
        none + "\n");
    char buf[16];
    EXPECT_EQ(kodListWindowsHosts_("", port.c_str(), buf, sizeof buf), -1);
    ASSERT_EQ(kodListWindowsHosts_("hosta", port.c_str(), buf, sizeof buf), 0) << qnerrno;
    EXPECT_STREQ(buf, "a c");
    // "a" fits in 3 bytes; "c" then needs 1 + 1 + 2.
    EXPECT_EQ(kodListWindowsHosts_("hosta", port.c_str(), buf, 3), -1);
    // The old text proves that a list with no match empties the buffer instead of leaving it as it
    // was. Success with an empty string is the answer for no such hosts.
    std::strcpy(buf, "old");
    ASSERT_EQ(kodListWindowsHosts_("hosta", port.c_str(), buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "");
    auto m = kod->messages();
    // Three of the four calls got past the argument check, and each sent a lookup and a request.
    // The call with no host name sent nothing.
    ASSERT_EQ(m.size(), 6u);
    EXPECT_EQ(m[1].transport, "tcp");
    EXPECT_EQ(m[1].local, "127.0.0.3");
    EXPECT_EQ(m[1].code, 24u);
}

// The cluster list "clu", asked of the local daemon and of the master.
const char kClusters[] =
    "act 127.0.0.1 12 reply 1 34 0000000100000003636c7500\n"
    "act 127.0.0.2 12 reply 1 34 0000000100000003636c7500\n";

// Tables shared by the reply builders. Hosts and clusters refer to these entries by index or by
// bit: type 1 is NTX86, model 1 is m1 with factor 2.5, and resource mask 0x5 has bits 0 and 2 set,
// so it picks a and c.
kodenc::Tables queryTables() {
    kodenc::Tables t;
    t.res = {"a", "b", "c"};
    t.types = {"LINUX", "NTX86"};
    t.models = {"m0", "m1"};
    t.factors = {1.5f, 2.5f};
    return t;
}

// The two hosts differ in each field that the tests read, so a mixed-up record shows. The first
// has resources and no topology, the second a topology and other table indexes. Each has one
// threshold, which agrees with the final argument 1.
std::string twoHosts() {
    std::vector<kodenc::Host> hosts(2);
    hosts[0].name = "hostself";
    hosts[0].resWord = 0x5;
    hosts[0].thresholds = {1.0f};
    hosts[1].name = "hosta";
    hosts[1].type = 1;
    hosts[1].model = 1;
    hosts[1].thresholds = {2.0f};
    hosts[1].topology = true;
    return kodenc::hex(kodenc::hostInfoReply(34, queryTables(), hosts, 1));
}

// Turns a recorded request body back into a struct, so the tests can compare fields instead of
// hex. The decoded strings outlive the local byte buffer, and the caller releases them with
// xdr_freeRecord.
decisionReq decodeDecision(const std::string &hex) {
    std::vector<char> bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    decisionReq d{};
    XDR x;
    xdrmem_create(&x, bytes.data(), static_cast<u_int>(bytes.size()), XDR_DECODE);
    EXPECT_TRUE(xdr_decisionReq(&x, &d, nullptr));
    xdr_destroy(&x);
    return d;
}

// Three replies to request 6 are scripted. The last is cut to 200 hex digits, which is 100 bytes,
// so the third decode stops in the middle.
TEST_F(Kod, HostInformationFromTheMasterAndThePreviousResultAfterAFailure) {
    start(
        "host 127.0.0.1 scripted\nhost 127.0.0.2 scripted\n"
        "act 127.0.0.1 5 minfo hosta 127.0.0.2 P\n" +
        std::string(kClusters) + "act 127.0.0.2 6 reply 1 34 " + twoHosts() +
        "\n"
        "act 127.0.0.2 6 reply 1 34 " +
        twoHosts() +
        "\n"
        "act 127.0.0.2 6 reply 1 34 " +
        twoHosts().substr(0, 200) + "\n");
    int n = 0;
    char hosta[] = "hosta";
    char *list[] = {hosta};
    // The caller lists hosta alone and gets two records: the client puts its own host first in the
    // request, as the decoded host list further down shows.
    hostInfoRec *r = qn_gethostinfo("mem>1", &n, list, 1, 0);
    ASSERT_NE(r, nullptr) << qnerrno;
    ASSERT_EQ(n, 2);
    EXPECT_STREQ(r[0].hostName, "hostself");
    ASSERT_EQ(r[0].nRes, 2);
    EXPECT_STREQ(r[0].resources[1], "c");
    EXPECT_STREQ(r[1].hostType, "NTX86");
    r = qn_gethostinfo(nullptr, &n, nullptr, 0, 0);
    ASSERT_NE(r, nullptr) << qnerrno;
    // The next reply fails to decode, which frees the reply storage; the records of the call
    // before stay whole (read under ASan).
    EXPECT_EQ(qn_gethostinfo(nullptr, &n, nullptr, 0, 0), nullptr);
    EXPECT_EQ(qnerrno, 1);
    EXPECT_STREQ(r[1].hostModel, "m1");
    EXPECT_STREQ(r[0].windows, "-");
    EXPECT_STREQ(r[0].resources[0], "a");
    ASSERT_NE(r[1].topology, nullptr);
    EXPECT_STREQ(findTopoAttr(r[1].topology, TOPO_ATTR_NAME)->value.s, "ab");
    EXPECT_FLOAT_EQ(r[1].thresholds[0], 2.0f);

    // Other requests, such as the master lookup and the cluster list, are mixed in, so only code 6
    // is collected. All three must have used the stream.
    std::vector<std::string> sixes;
    for (const Msg &m : kod->messages())
        if (m.code == 6) {
            EXPECT_EQ(m.transport, "tcp");
            sixes.push_back(m.body);
        }
    ASSERT_EQ(sixes.size(), 3u);
    decisionReq d = decodeDecision(sixes[0]);
    EXPECT_EQ(d.ofWhat, 1);
    EXPECT_STREQ(d.hostName, " ");
    EXPECT_STREQ(d.resReq, "mem>1");
    ASSERT_EQ(d.numHosts, 2);
    EXPECT_STREQ(d.hosts[0], "hostself");
    EXPECT_STREQ(d.hosts[1], "hosta");
    xdr_freeRecord(reinterpret_cast<xdrBodyProc>(xdr_decisionReq), &d, nullptr);
    d = decodeDecision(sixes[1]);
    EXPECT_EQ(d.ofWhat, 0);
    // A requirement the caller leaves out travels as a single blank, not as an empty string. The
    // host name field of the first request shows the same.
    EXPECT_STREQ(d.resReq, " ");
    ASSERT_EQ(d.numHosts, 1);
    EXPECT_STREQ(d.hosts[0], "hostself");
    xdr_freeRecord(reinterpret_cast<xdrBodyProc>(xdr_decisionReq), &d, nullptr);
}

// Walks through the argument errors first and the accepted calls after. The errors are kept apart:
// 3 for a bad combination of arguments, 51 for an unknown cluster, 46 when no usable host is left.
TEST_F(Kod, HostInformationArguments) {
    start(
        "host 127.0.0.1 scripted\nhost 127.0.0.2 scripted\n"
        "act 127.0.0.1 5 minfo hosta 127.0.0.2 P\n" +
        std::string(kClusters) + "act 127.0.0.1 6 reply 1 34 " + twoHosts() + "\n" +
        "act 127.0.0.2 6 reply 1 34 " + twoHosts() + "\n");
    int n = 0;
    char self[] = "hostself", hosta[] = "hosta", bad1[] = "no..such..host", bad2[] = "bad..host";
    char badCluster[] = "hosta@nope";
    char *other[] = {hosta};
    // The own daemon only when the list names the own host alone; else nothing is sent.
    EXPECT_EQ(qn_gethostinfo(nullptr, &n, other, 1, HOSTINFO_OWN_KOD), nullptr);
    EXPECT_EQ(qnerrno, 3);
    EXPECT_EQ(qn_gethostinfo(nullptr, &n, nullptr, 1, 0), nullptr);
    EXPECT_EQ(qnerrno, 3);
    char *withCluster[] = {badCluster};
    EXPECT_EQ(qn_gethostinfo(nullptr, &n, withCluster, 1, 0), nullptr);
    EXPECT_EQ(qnerrno, 51);
    char *allBad[] = {bad1, bad2};
    EXPECT_EQ(qn_gethostinfo(nullptr, &n, allBad, 2, 0), nullptr);
    EXPECT_EQ(qnerrno, 46);
    // Lookups may have gone out while the names were checked, so the list need not be empty; the
    // refused calls must just not have sent the query itself.
    for (const Msg &m : kod->messages()) EXPECT_NE(m.code, 6u);

    char *mine[] = {self};
    ASSERT_NE(qn_gethostinfo(nullptr, &n, mine, 1, HOSTINFO_OWN_KOD), nullptr) << qnerrno;
    // The good host stands between two bad ones, so dropping an entry must close the gap and keep
    // the rest.
    char *mixed[] = {bad1, hosta, bad2};
    testing::internal::CaptureStderr();
    hostInfoRec *r = qn_gethostinfo(nullptr, &n, mixed, 3, HOSTINFO_SKIP_UNKNOWN);
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_NE(r, nullptr) << qnerrno;
    EXPECT_EQ(err, "no..such..host: unknown host name.\nbad..host: unknown host name.\n");
    testing::internal::CaptureStderr();
    // Skipping does not turn an empty remainder into a query for all hosts; with both names
    // dropped the call still fails with 46.
    EXPECT_EQ(qn_gethostinfo(nullptr, &n, allBad, 2, HOSTINFO_SKIP_UNKNOWN), nullptr);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(qnerrno, 46);

    std::vector<Msg> sixes;
    for (const Msg &m : kod->messages())
        if (m.code == 6) sixes.push_back(m);
    ASSERT_EQ(sixes.size(), 2u);
    EXPECT_EQ(sixes[0].transport, "udp");
    EXPECT_EQ(sixes[0].local, "127.0.0.1");
    decisionReq d = decodeDecision(sixes[0].body);
    // HOSTINFO_OWN_KOD only steers the client to its local daemon by datagram and does not travel
    // in the request. HOSTINFO_SKIP_UNKNOWN does travel, as the second request shows.
    EXPECT_EQ(d.options, 0);
    xdr_freeRecord(reinterpret_cast<xdrBodyProc>(xdr_decisionReq), &d, nullptr);
    d = decodeDecision(sixes[1].body);
    EXPECT_EQ(d.options, HOSTINFO_SKIP_UNKNOWN);
    // The own host and hosta remain; the two unknown names never reach the daemon.
    ASSERT_EQ(d.numHosts, 2);
    EXPECT_STREQ(d.hosts[1], "hosta");
    xdr_freeRecord(reinterpret_cast<xdrBodyProc>(xdr_decisionReq), &d, nullptr);
}

// Four of the scripted answers hold one host and serve the four successful host queries. The fifth
// holds two, which makes the same function return -2, as an answer for one host must have exactly
// one record.
TEST_F(Kod, TypeModelAndCpuFactorOfAHost) {
    std::vector<kodenc::Host> one(1);
    one[0].name = "hosta";
    one[0].type = 1;
    one[0].model = 1;
    std::string single = kodenc::hex(kodenc::hostInfoReply(34, queryTables(), one, 0));
    start(
        "host 127.0.0.1 scripted\nhost 127.0.0.2 scripted\n"
        "act 127.0.0.1 5 minfo hosta 127.0.0.2 P\n" +
        std::string(kClusters) + "act 127.0.0.2 6 reply 1 34 " + single + "\n" +
        "act 127.0.0.2 6 reply 1 34 " + single + "\n" + "act 127.0.0.2 6 reply 1 34 " + single +
        "\n" + "act 127.0.0.2 6 reply 1 34 " + single + "\n" + "act 127.0.0.2 6 reply 1 34 " +
        twoHosts() + "\n" + "act 127.0.0.2 7 reply 1 34 40400000\n");
    char *type = qn_gethosttype("hosta");
    ASSERT_NE(type, nullptr) << qnerrno;
    EXPECT_STREQ(type, "NTX86");
    EXPECT_STREQ(getHostModelName("hosta"), "m1");
    float *f = qn_getcpufactor("hosta");
    ASSERT_NE(f, nullptr);
    EXPECT_FLOAT_EQ(*f, 2.5f);
    float v = -1;
    EXPECT_EQ(getHostCpuFactorValue("hosta", &v), 0);
    EXPECT_FLOAT_EQ(v, 2.5f);
    EXPECT_EQ(getHostCpuFactorValue("hosta", &v), -2);
    // The tables say 2.5 for m1, while the scripted answer to request 7 says 3.0. Getting 3.0
    // proves that the factor was asked from the daemon and not taken from an earlier reply.
    f = getModelCpuFactor("m1");
    ASSERT_NE(f, nullptr) << qnerrno;
    EXPECT_FLOAT_EQ(*f, 3.0f);
    auto m = kod->messages();
    ASSERT_FALSE(m.empty());
    EXPECT_EQ(m.back().code, 7u);
    EXPECT_EQ(m.back().body, "000000026d310000");
}

// The record names its resources, types and models by bit masks over the reply's tables, and the
// client turns them into name lists. Mask 0x5 over three resources gives a and c; 0x2 over two
// types gives NTX86.
TEST_F(Kod, ClusterLoadOverTheStream) {
    kodenc::Cluster c;
    c.name = "clu";
    c.master = "hosta";
    c.manager = "adm";
    c.ints[0] = 1;
    c.admins = {{"adm", 7}};
    c.nResBits = 3;
    c.resBits = {0x5};
    c.nTypeBits = 2;
    c.typeBits = {0x2};
    // 33 bits need two 32-bit words. Bit 32, the lowest of the second word, has no entry in the
    // table of two models and must not be looked up.
    c.nModelBits = 33;
    c.modelBits = {0x1, 0x1};
    c.ints[6] = 0;
    c.word = 9;
    c.resReq = "r";
    c.text1 = "one";
    std::string reply = kodenc::hex(kodenc::clusterLoadReply(34, queryTables(), {c}));
    start(
        "host 127.0.0.1 scripted\nhost 127.0.0.2 scripted\n"
        "act 127.0.0.1 5 minfo hosta 127.0.0.2 P\n" +
        std::string(kClusters) + "act 127.0.0.2 9 reply 1 34 " + reply + "\n");
    int n = 0;
    char clu[] = "clu", nope[] = "nope";
    char *unknown[] = {nope};
    // An unknown cluster gives 51. A count of 1 without a list gives 3, the same error as in the
    // host query.
    EXPECT_EQ(qn_clusterload(nullptr, &n, unknown, 1, 0), nullptr);
    EXPECT_EQ(qnerrno, 51);
    EXPECT_EQ(qn_clusterload(nullptr, &n, nullptr, 1, 0), nullptr);
    EXPECT_EQ(qnerrno, 3);
    char *names[] = {clu};
    clusterInfo *ci = qn_clusterload("mem>1", &n, names, 1, 2);
    ASSERT_NE(ci, nullptr) << qnerrno;
    ASSERT_EQ(n, 1);
    EXPECT_STREQ(ci->clusterName, "clu");
    EXPECT_EQ(ci->status, 1);
    EXPECT_STREQ(ci->managerName, "adm");
    ASSERT_EQ(ci->nAdmins, 1);
    EXPECT_STREQ(ci->adminNames[0], "adm");
    EXPECT_EQ(ci->adminIds[0], 7);
    ASSERT_EQ(ci->nRes, 2);
    EXPECT_STREQ(ci->resourceNames[1], "c");
    ASSERT_EQ(ci->nTypes, 1);
    EXPECT_STREQ(ci->typeNames[0], "NTX86");
    // 33 model bits over a table of two models: only the two are read.
    ASSERT_EQ(ci->nModels, 1);
    EXPECT_STREQ(ci->modelNames[0], "m0");
    EXPECT_EQ(ci->word, 9);
    EXPECT_STREQ(ci->resReq, "r");
    EXPECT_STREQ(ci->text1, "one");
    // The cluster list and the master lookup come earlier in the list, so the query is taken from
    // the end.
    auto m = kod->messages();
    ASSERT_FALSE(m.empty());
    EXPECT_EQ(m.back().transport, "tcp");
    EXPECT_EQ(m.back().code, 9u);
    EXPECT_EQ(m.back().body,
              "00000005"
              "6d656d3e31000000"
              "00000001"
              "00000002"
              "00000003636c7500");
}

// The first call makes the client remember hostb as master. The second starts there, is told 8,
// and then goes through the server hosts, where hosta answers at once.
TEST_F(Kod, AMasterWithoutAMasterFallsBackToTheServerHosts) {
    start(
        "host 127.0.0.1 scripted\nhost 127.0.0.2 scripted\nhost 127.0.0.3 scripted\n"
        "act 127.0.0.1 12 master hostb 127.0.0.3 P\n"
        "act 127.0.0.3 12 string 1 34 first\n"
        "act 127.0.0.3 11 reply 8 34 -\n"
        "act 127.0.0.2 11 string 1 34 fallback\n",
        "QRN_SERVER_HOSTS=\"hosta hostb\"\n");
    char *text = nullptr;
    ASSERT_EQ(callKodDefBuf_(12, nullptr, nullptr, &text, xdr_kodVarString, nullptr, 0, nullptr), 0)
        << qnerrno;
    EXPECT_STREQ(text, "first");
    std::free(text);
    text = nullptr;
    ASSERT_EQ(callKodDefBuf_(11, nullptr, nullptr, &text, xdr_kodVarString, nullptr, 0, nullptr), 0)
        << qnerrno;
    EXPECT_STREQ(text, "fallback");
    std::free(text);
    auto m = kod->messages();
    // Two messages belong to the first call and two to the second. The local daemon is not asked
    // again in between.
    ASSERT_EQ(m.size(), 4u);
    EXPECT_EQ(m[2].local, "127.0.0.3");
    EXPECT_EQ(m[2].code, 11u);
    EXPECT_EQ(m[3].local, "127.0.0.2");
    EXPECT_EQ(m[3].code, 11u);
}

TEST_F(Kod, SharedInformationAndItsDynamicGlobalResources) {
    kodenc::Tables t;
    t.types = {"LINUX"};
    t.models = {"m0"};
    // The flags decide what counts as dynamic and global. 0x06 and 0x0e both contain 0x04 and
    // 0x02, while 0x02 alone lacks 0x04, so a and c are expected and b is left out.
    t.factors = {1.0f};
    std::string info = kodenc::hex(kodenc::sharedInfo(
        34, {{"a", "", 1, 0, 0x06, 0}, {"b", "", 1, 0, 0x02, 0}, {"c", "", 1, 0, 0x0e, 0}}, t,
        {"x"}, {1}, 0, 5));
    start(
        "host 127.0.0.1 scripted\nhost 127.0.0.2 scripted\n"
        "act 127.0.0.1 5 minfo hosta 127.0.0.2 P\n"
        "act 127.0.0.2 8 reply 1 34 " +
        info + "\n");
    sharedInfo *s = qn_getsharedinfo();
    ASSERT_NE(s, nullptr) << qnerrno;
    EXPECT_EQ(s->nRes, 3);
    EXPECT_EQ(s->numIndx, 5);
    resourceDef **dg = getDynGlobalResources(s);
    ASSERT_NE(dg, nullptr);
    ASSERT_NE(dg[0], nullptr);
    EXPECT_STREQ(dg[0]->name, "a");
    ASSERT_NE(dg[1], nullptr);
    EXPECT_STREQ(dg[1]->name, "c");
    // The list ends with a null pointer, and callers depend on that end because no count is
    // returned.
    EXPECT_EQ(dg[2], nullptr);
    // Without a record the tables are fetched again.
    dg = getDynGlobalResources(nullptr);
    ASSERT_NE(dg, nullptr) << qnerrno;
    EXPECT_STREQ(dg[1]->name, "c");
    auto m = kod->messages();
    // One master lookup and two fetches. The second fetch goes straight to the known master.
    ASSERT_EQ(m.size(), 3u);
    EXPECT_EQ(m[2].transport, "tcp");
    EXPECT_EQ(m[2].code, 8u);
}

// Bad arguments are tried first and must not cause any traffic. After them come a query for
// everything and one for a named resource on one host.
TEST_F(Kod, SharedResources) {
    std::string reply = kodenc::hex(kodenc::sharedResReply({{"lic", {{"5", {"hosta"}}}}}, 0));
    start(
        "host 127.0.0.1 scripted\nhost 127.0.0.2 scripted\n"
        "act 127.0.0.1 5 minfo hosta 127.0.0.2 P\n"
        "act 127.0.0.2 14 reply 1 34 " +
        reply + "\n");
    char good[] = "lic";
    std::string longName(39, 'n');
    char *names[] = {good, longName.data()};
    int count = 2;
    EXPECT_EQ(qn_sharedresourceinfo(names, &count, nullptr, 0), nullptr);
    EXPECT_EQ(qnerrno, 90);
    // On a bad name the count is overwritten with 1, which is the index of that name in the list.
    // It therefore has to be set again before the next call.
    EXPECT_EQ(count, 1);
    count = 1;
    EXPECT_EQ(qn_sharedresourceinfo(names, &count, "no..such..host", 0), nullptr);
    EXPECT_EQ(qnerrno, 46);
    EXPECT_EQ(qn_sharedresourceinfo(names, nullptr, nullptr, 0), nullptr);
    EXPECT_EQ(qnerrno, 3);
    EXPECT_TRUE(kod->messages().empty());
    count = 0;
    sharedResource *r = qn_sharedresourceinfo(nullptr, &count, nullptr, 2);
    ASSERT_NE(r, nullptr) << qnerrno;
    ASSERT_EQ(count, 1);
    EXPECT_STREQ(r[0].name, "lic");
    EXPECT_STREQ(r[0].instances[0].hosts[0], "hosta");
    count = 1;
    r = qn_sharedresourceinfo(names, &count, "hostb", 0);
    ASSERT_NE(r, nullptr) << qnerrno;
    auto m = kod->messages();
    // One lookup and two requests, so the bodies are at indexes 1 and 2.
    ASSERT_EQ(m.size(), 3u);
    EXPECT_EQ(m[1].transport, "tcp");
    // One empty name for all resources, the options, and " " for all hosts.
    EXPECT_EQ(m[1].body,
              "00000001"
              "00000002"
              "00000000"
              "0000000120000000");
    EXPECT_EQ(m[2].body,
              "00000001"
              "00000000"
              "000000036c696300"
              "00000005686f737462000000");
}

// Null means failure, so an answer without resources must still give a non-null pointer, with a
// count of 0. The second call checks that this also holds when an empty result is already stored.
TEST_F(Kod, SharedResourcesOfAnEmptyAnswerAreAnEmptyResult) {
    start(
        "host 127.0.0.1 scripted\nhost 127.0.0.2 scripted\n"
        "act 127.0.0.1 5 minfo hosta 127.0.0.2 P\n"
        "act 127.0.0.2 14 reply 1 34 " +
        kodenc::hex(kodenc::sharedResReply({}, 0)) + "\n");
    int count = 0;
    qnerrno = qrn::QNE_NO_ERR;
    sharedResource *r = qn_sharedresourceinfo(nullptr, &count, nullptr, 0);
    EXPECT_NE(r, nullptr) << qnerrno;
    EXPECT_EQ(count, 0);
    EXPECT_NE(qn_sharedresourceinfo(nullptr, &count, nullptr, 0), nullptr) << qnerrno;
}

// Plain TEST cases, without the fixture: they need no daemon, and the mode variable is removed by
// hand at the end.
TEST(KodSettings, TriesAndTimeouts) {
    struct {
        const char *text;
        int tries;
    } rows[] = {{"1", 1}, {"65535", 65535}, {"0", 0}, {"65536", 0}, {"12x", 0}, {"+3", 0}, {"", 0}};
    // Accepted values run from 1 to 65535, and 0 reports a refusal. Trailing letters and a leading
    // sign are refused outright, so "12x" does not count as 12.
    for (const auto &r : rows) EXPECT_EQ(parseRetryNum(r.text), r.tries) << r.text;
    EXPECT_EQ(isISVRequest(6), 0);
    ::setenv("QRN_ISV_MODE", "", 1);
    EXPECT_EQ(isISVRequest(6), 0);
    ::setenv("QRN_ISV_MODE", "m", 1);
    EXPECT_EQ(isISVRequest(6), 1);
    // A mode alone is not enough; the request code matters too. Code 6 qualifies while code 9 does
    // not, under the same setting.
    EXPECT_EQ(isISVRequest(9), 0);
    ::unsetenv("QRN_ISV_MODE");
}

// ---- codecs ----

std::vector<char> encodeMaster(const masterInfo &m) {
    // Large enough for the longest record used here: 4 bytes of length, 64 of name, 4 of address
    // and 4 of port, 76 in all. The vector is cut to the encoded size afterwards, so b.size() is
    // the true length.
    std::vector<char> buf(128);
    XDR x;
    xdrmem_create(&x, buf.data(), static_cast<u_int>(buf.size()), XDR_ENCODE);
    masterInfo copy = m;
    EXPECT_TRUE(xdr_masterInfo(&x, &copy, nullptr));
    buf.resize(xdr_getpos(&x));
    xdr_destroy(&x);
    return buf;
}

TEST(KodCodecs, MasterInfoBytesAndEveryPrefixFails) {
    masterInfo m{};
    std::strcpy(m.hostName, "hostA");
    // Address and port are held in network order, and their bytes are encoded as they stand. That
    // is why the expected bytes are the same on any machine.
    m.addr = htonl(0x7F000002);
    m.port = htons(6879);
    std::vector<char> b = encodeMaster(m);
    // The name is 5 characters padded to 8. Port 6879 is 0x1ADF and takes two bytes plus two of
    // padding. The total is 4 + 8 + 4 + 4 = 20.
    const unsigned char golden[] = {0, 0, 0,    5, 'h', 'o', 's',  't',  'A', 0,
                                    0, 0, 0x7F, 0, 0,   2,   0x1A, 0xDF, 0,   0};
    ASSERT_EQ(b.size(), sizeof golden);
    EXPECT_EQ(std::memcmp(b.data(), golden, sizeof golden), 0);
    // Tries all lengths from 0 to 20, and only the full one may decode. The prefix is copied into
    // a vector of exactly that size, so a read past its end is caught under ASan.
    for (size_t n = 0; n <= b.size(); ++n) {
        std::vector<char> prefix(b.begin(), b.begin() + static_cast<long>(n));
        XDR x;
        xdrmem_create(&x, prefix.data(), static_cast<u_int>(n), XDR_DECODE);
        masterInfo out;
        bool ok = xdr_masterInfo(&x, &out, nullptr);
        xdr_destroy(&x);
        EXPECT_EQ(ok, n == b.size()) << n;
        if (ok) {
            EXPECT_STREQ(out.hostName, "hostA");
            EXPECT_EQ(ntohs(out.port), 6879);
        }
    }
    // A name of the full 64 characters fits with its NUL.
    std::memset(m.hostName, 'n', 64);
    m.hostName[64] = '\0';
    b = encodeMaster(m);
    XDR x;
    xdrmem_create(&x, b.data(), static_cast<u_int>(b.size()), XDR_DECODE);
    masterInfo out;
    EXPECT_TRUE(xdr_masterInfo(&x, &out, nullptr));
    xdr_destroy(&x);
    EXPECT_EQ(std::strlen(out.hostName), 64u);
}

TEST(KodCodecs, ConfFileReqVersionsAndTruncation) {
    confFileReq c{};
    std::strcpy(c.fileName, "qrn.conf");
    char text[] = "A=1\nB=2\n";
    char v0[] = "x";
    char *values[] = {v0};
    c.content = text;
    c.length = 8;
    c.count = 1;
    c.values = values;
    std::vector<char> buf(256);
    XDR x;
    xdrmem_create(&x, buf.data(), 256, XDR_ENCODE);
    // With a null header the list of values is included, as for a current peer. The decode below
    // finds count 1.
    ASSERT_TRUE(xdr_confFileReq(&x, &c, nullptr));
    unsigned size = xdr_getpos(&x);
    xdr_destroy(&x);
    for (unsigned n = 0; n <= size; ++n) {
        std::vector<char> prefix(buf.begin(), buf.begin() + n);
        xdrmem_create(&x, prefix.data(), n, XDR_DECODE);
        confFileReq out{};
        bool ok = xdr_confFileReq(&x, &out, nullptr);
        xdr_destroy(&x);
        EXPECT_EQ(ok, n == size) << n;
        if (ok) {
            EXPECT_STREQ(out.content, "A=1\nB=2\n");
            ASSERT_EQ(out.count, 1);
            EXPECT_STREQ(out.values[0], "x");
        } else {
            // A failed decode keeps nothing: a caller that drops the record loses nothing.
            EXPECT_EQ(out.content, nullptr) << n;
            EXPECT_EQ(out.values, nullptr) << n;
        }
        // Freeing must work after both outcomes, on a filled record and on one whose decode
        // failed, and it leaves the pointers null.
        xdr_freeRecord(reinterpret_cast<xdrBodyProc>(xdr_confFileReq), &out, nullptr);
        EXPECT_EQ(out.content, nullptr);
        EXPECT_EQ(out.values, nullptr);
    }
    // Length 0 sends no content; a peer older than 18 sends no list and decodes with count -1.
    QRNHeader old{};
    old.version = 17;
    c.length = 0;
    xdrmem_create(&x, buf.data(), 256, XDR_ENCODE);
    ASSERT_TRUE(xdr_confFileReq(&x, &c, &old));
    size = xdr_getpos(&x);
    xdr_destroy(&x);
    // What remains is the length word of the name, the 8 characters of "qrn.conf", and the content
    // length 0: 16 bytes. The pointers for content and values are still set in c, so the size
    // proves that they were not sent.
    EXPECT_EQ(size, 4u + 8u + 4u);
    xdrmem_create(&x, buf.data(), size, XDR_DECODE);
    confFileReq out{};
    EXPECT_TRUE(xdr_confFileReq(&x, &out, &old));
    xdr_destroy(&x);
    EXPECT_EQ(out.content, nullptr);
    // -1 tells a peer that sent no list apart from one that sent an empty list.
    EXPECT_EQ(out.count, -1);
    // A count beyond the bytes left is refused before anything is allocated.
    const unsigned char huge[] = {0, 0, 0, 0, 0, 0, 0, 0, 0x7F, 0xFF, 0xFF, 0xFF};
    xdrmem_create(&x, reinterpret_cast<char *>(const_cast<unsigned char *>(huge)), sizeof huge,
                  XDR_DECODE);
    confFileReq big{};
    EXPECT_FALSE(xdr_confFileReq(&x, &big, nullptr));
    xdr_destroy(&x);
    EXPECT_EQ(big.values, nullptr);
}

// ---- static results and what may disturb them ----

std::string oneCluster() {
    kodenc::Cluster c;
    c.name = "clu";
    c.master = "hosta";
    c.manager = "adm";
    c.admins = {{"adm", 7}};
    // Masks over queryTables(): 0x5 picks a and c, 0x2 picks NTX86, 0x1 picks m0. The tests below
    // expect exactly these names.
    c.nResBits = 3;
    c.resBits = {0x5};
    c.nTypeBits = 2;
    c.typeBits = {0x2};
    c.nModelBits = 2;
    c.modelBits = {0x1};
    return kodenc::hex(kodenc::clusterLoadReply(34, queryTables(), {c}));
}

// The result of qn_clusterload points to static storage. Two host queries follow before it is
// read, each decoding a reply with tables of its own.
TEST_F(Kod, ClusterRecordsOutliveLaterHostQueries) {
    start(
        "host 127.0.0.1 scripted\nhost 127.0.0.2 scripted\n"
        "act 127.0.0.1 5 minfo hosta 127.0.0.2 P\n" +
        std::string(kClusters) + "act 127.0.0.2 9 reply 1 34 " + oneCluster() +
        "\nact 127.0.0.2 6 reply 1 34 " + twoHosts() + "\n");
    int n = 0;
    clusterInfo *ci = qn_clusterload(nullptr, &n, nullptr, 0, 0);
    ASSERT_NE(ci, nullptr) << qnerrno;
    ASSERT_EQ(n, 1);
    int hosts = 0;
    ASSERT_NE(qn_gethostinfo(nullptr, &hosts, nullptr, 0, 0), nullptr) << qnerrno;
    ASSERT_NE(qn_gethosttype(nullptr), nullptr) << qnerrno;
    // Each host-information decode replaces the reply's tables; the cluster records keep theirs.
    ASSERT_EQ(ci->nRes, 2);
    EXPECT_STREQ(ci->resourceNames[0], "a");
    EXPECT_STREQ(ci->resourceNames[1], "c");
    ASSERT_EQ(ci->nTypes, 1);
    EXPECT_STREQ(ci->typeNames[0], "NTX86");
    ASSERT_EQ(ci->nModels, 1);
    EXPECT_STREQ(ci->modelNames[0], "m0");
}

// A domain list of any length is as set as a short one: a listed domain is taken off the user's
// name before it is compared with the cluster's administrators.
TEST_F(Kod, ALongUserDomainListStripsTheListedDomain) {
    // The listed domain comes after a 40-character one, so a list held in a short fixed buffer
    // would lose CORP and the comparison would fail.
    start(
        "host 127.0.0.1 scripted\nhost 127.0.0.2 scripted\n"
        "act 127.0.0.1 5 minfo hosta 127.0.0.2 P\n" +
            std::string(kClusters) + "act 127.0.0.2 9 reply 1 34 " + oneCluster() + "\n",
        "QRN_USER_DOMAIN=" + std::string(40, 'D') + ":CORP\n");
    authRecord auth{};
    // The administrator in the reply has id 7. An id of 1000 cannot match it, so the result rests
    // on the name alone.
    auth.uid = 1000;
    std::snprintf(auth.user, sizeof auth.user, "%s", "CORP\\adm");
    EXPECT_EQ(isClusterAdminAuth(&auth), 1) << qnerrno;
    EXPECT_EQ(isInClusterAdmins("OTHER\\adm"), 0);  // an unlisted domain stays part of the name
    EXPECT_EQ(isInClusterAdmins("adm"), 1);
}

// The returned array refers to resource definitions, and the next shared-information reply
// replaces the tables they were read from. Names and flags are read only after that replacement.
TEST_F(Kod, DynamicGlobalResourcesOutliveTheNextSharedInformation) {
    kodenc::Tables t;
    t.types = {"LINUX"};
    t.models = {"m0"};
    t.factors = {1.0f};
    std::string info = kodenc::hex(kodenc::sharedInfo(
        34, {{"a", "", 1, 0, 0x06, 0}, {"b", "", 1, 0, 0x02, 0}, {"c", "", 1, 0, 0x0e, 0}}, t,
        {"x"}, {1}, 0, 5));
    start(
        "host 127.0.0.1 scripted\nhost 127.0.0.2 scripted\n"
        "act 127.0.0.1 5 minfo hosta 127.0.0.2 P\n"
        "act 127.0.0.2 8 reply 1 34 " +
        info + "\n");
    resourceDef **dg = getDynGlobalResources(nullptr);
    ASSERT_NE(dg, nullptr) << qnerrno;
    ASSERT_NE(qn_getsharedinfo(), nullptr) << qnerrno;
    ASSERT_NE(dg[0], nullptr);
    EXPECT_STREQ(dg[0]->name, "a");
    ASSERT_NE(dg[1], nullptr);
    EXPECT_STREQ(dg[1]->name, "c");
    EXPECT_EQ(dg[1]->flags, 0x0e);
    EXPECT_EQ(dg[2], nullptr);
}

// Three texts must not disturb one another: the fetched master mode, the copy returned by
// getISVMode(), and the mode in force.
TEST_F(Kod, TheModeTextsLiveUntilTheirOwnNextCall) {
    start(
        "host 127.0.0.1 scripted\n"
        "act 127.0.0.1 18 string 1 34 isvA\n"
        "act 127.0.0.1 12 isv reply 1 34 -\n");
    char *master = getMasterISVMode();
    ASSERT_NE(master, nullptr) << qnerrno;
    const char *own = getISVMode();
    ASSERT_NE(own, nullptr);
    // Answered 27, the call fetches the mode again for its repeat; neither text is touched.
    EXPECT_EQ(askDefault(), -1);
    EXPECT_EQ(qnerrno, 10027);
    EXPECT_STREQ(master, "isvA");
    ASSERT_EQ(setISVMode("other"), 1);
    // Read before getISVMode() is called again, because the text is promised only until then. The
    // new mode "other" is already in force at this point.
    EXPECT_STREQ(own, "isvA");
    EXPECT_STREQ(getISVMode(), "other");
    // At least 18 for the first fetch, then 12, 18 and 12 for the refused call with its single
    // repeat.
    EXPECT_GE(kod->messages().size(), 4u);
}

// Counts directory entries, so the result includes "." and ".." and the descriptor opened for the
// listing itself. That surplus is the same each time, which makes two results comparable, but
// neither is the true number of open files.
int openDescriptors() {
    int n = 0;
    if (DIR *d = ::opendir("/proc/self/fd")) {
        while (::readdir(d) != nullptr) ++n;
        ::closedir(d);
    }
    return n;
}

TEST_F(KodByHost, StringsFromAHostLeaveTheChannelsFlat) {
    startByHost(
        "host 127.0.0.2 scripted\n"
        "act 127.0.0.2 26 minfo hosta 127.0.0.2 P\n"
        "act 127.0.0.2 25 string 1 34 abc\n");
    char buf[8];
    ASSERT_EQ(kodGetString_("hosta", port.c_str(), buf, sizeof buf), 0) << qnerrno;
    // Taken after one complete call, so descriptors that are opened once and kept are already in
    // the count and do not look like a leak.
    const int before = openDescriptors();
    // More calls than the channel table holds.
    for (int i = 0; i < 2100; ++i)
        ASSERT_EQ(kodGetString_("hosta", port.c_str(), buf, sizeof buf), 0) << i << " " << qnerrno;
    // An equal count after 2100 calls means that each call gave back its socket. One leaked per
    // call would also have used up the channel table and failed earlier.
    EXPECT_EQ(openDescriptors(), before);
    EXPECT_STREQ(buf, "abc");
}

TEST_F(Kod, TimeoutsAndTriesComeFromTheConfigurationFiles) {
    ::unsetenv("QRN_API_RECVTIMEOUT");
    ::unsetenv("QRN_API_CONNTIMEOUT");
    // SetUp put one-second timeouts into the environment; they are removed above so that the
    // file's values can be seen. The three numbers differ, so a swap between them would show.
    start("host 127.0.0.1 scripted\nact 127.0.0.1 12 reply 1 34 -\n",
          "QRN_API_RECVTIMEOUT=2\nQRN_API_CONNTIMEOUT=3\nQRN_KOD_API_NTRIES=4\n");
    ASSERT_EQ(initenv_(nullptr, nullptr), 0) << qnerrno;
    EXPECT_EQ(askDefault(), 0) << qnerrno;
    int connect = 0, receive = 0;
    kodTimeouts_(&connect, &receive);
    EXPECT_EQ(connect, 3);
    EXPECT_EQ(receive, 2);
    EXPECT_EQ(getRetryNum(), 4);
}

TEST_F(Kod, TavTimeoutsOfTavConfAreMirrored) {
    ::unsetenv("QRN_API_RECVTIMEOUT");
    ::unsetenv("QRN_API_CONNTIMEOUT");
    start("host 127.0.0.1 scripted\nact 127.0.0.1 12 reply 1 34 -\n");
    // start() wrote a file with TAV off and with the port in it. This one turns TAV on and names
    // no port, so port and timeouts can come only from tav.conf.
    std::ofstream(conf + "/qrn.conf")
        << "QRN_ENABLE_TAV=y\nQRN_CONFDIR=" << conf << "\nQRN_SERVERDIR=/srv\n";
    std::ofstream(conf + "/tav.conf")
        << "TAV_CONFDIR=" << conf << "\nTAV_SERVERDIR=/srv\n"
        << "TAV_KOD_PORT=" << kod->port() << "\nTAV_KOD_RECVTIMEOUT=2\nTAV_KOD_CONNTIMEOUT=3\n";
    ::setenv("TAV_ENVDIR", conf.c_str(), 1);
    ASSERT_EQ(initenv_(nullptr, nullptr), 0) << qnerrno;
    EXPECT_EQ(askDefault(), 0) << qnerrno;
    int connect = 0, receive = 0;
    kodTimeouts_(&connect, &receive);
    EXPECT_EQ(connect, 3);
    EXPECT_EQ(receive, 2);
}

// ---- every allocation of a query failing in turn ----

// Each run of the sweep either fails as out of memory, or gives the whole result; LeakSanitizer
// finds what a failed run left behind. Out of memory is qnerrno 23; a request buffer that cannot
// be had leaves qnerrno as it was, and a wait on the channels that cannot be made is the failed
// wait's 71.
constexpr int kUntouched = -7;
// Used for runs in which an allocation was made to fail and the query returned null. Any other
// error number would mean that the failure was mistaken for something else, such as a bad reply.
bool aMemoryFailure(int err) {
    return err == 23 || err == kUntouched || err == 71;
}

// The single act for request 9 keeps answering, so the query can be run as often as the sweep
// needs.
TEST_F(Kod, ClusterLoadUnderEachFailingAllocation) {
    start(
        "host 127.0.0.1 scripted\nhost 127.0.0.2 scripted\n"
        "act 127.0.0.1 5 minfo hosta 127.0.0.2 P\n" +
        std::string(kClusters) + "act 127.0.0.2 9 reply 1 34 " + oneCluster() + "\n");
    // The configuration is read first: the sweep is of the query itself.
    ASSERT_EQ(initenv_(nullptr, nullptr), 0) << qnerrno;
    char clu[] = "clu";
    char *names[] = {clu};
    // Only the query runs inside step.run(); the checks stay outside it. An ASSERT in the lambda
    // ends that run and not the test.
    const long runs = qrntest::sweepAllocations([&](qrntest::AllocStep &step) {
        int n = -1;
        qnerrno = kUntouched;
        clusterInfo *ci = step.run([&] { return qn_clusterload("mem>1", &n, names, 1, 0); });
        // A failed allocation need not make the query fail. If a result comes back anyway, it has
        // to pass the same checks as an undisturbed run, so a record with a field quietly missing
        // is caught.
        if (step.failed() && ci == nullptr) {
            EXPECT_TRUE(aMemoryFailure(qnerrno)) << "allocation " << step.n() << ": " << qnerrno;
            return;
        }
        ASSERT_NE(ci, nullptr) << "allocation " << step.n() << (step.failed() ? " failed" : "")
                               << ", qnerrno " << qnerrno;
        ASSERT_EQ(n, 1);
        EXPECT_STREQ(ci->clusterName, "clu");
        EXPECT_STREQ(ci->masterName, "hosta");
        EXPECT_STREQ(ci->managerName, "adm");
        ASSERT_EQ(ci->nAdmins, 1);
        EXPECT_STREQ(ci->adminNames[0], "adm");
        EXPECT_EQ(ci->adminIds[0], 7);
        ASSERT_EQ(ci->nRes, 2);
        EXPECT_STREQ(ci->resourceNames[0], "a");
        EXPECT_STREQ(ci->resourceNames[1], "c");
        ASSERT_EQ(ci->nTypes, 1);
        EXPECT_STREQ(ci->typeNames[0], "NTX86");
        ASSERT_EQ(ci->nModels, 1);
        EXPECT_STREQ(ci->modelNames[0], "m0");
    });
    // More than one run means that the sweep really had allocations to fail; otherwise the test
    // would pass without having tried anything.
    EXPECT_GT(runs, 1);
}

// Unlike in the cluster test, initenv_ is not called first, so reading the configuration is part
// of what the sweep disturbs.
TEST_F(Kod, HostInformationUnderEachFailingAllocation) {
    start(
        "host 127.0.0.1 scripted\nhost 127.0.0.2 scripted\n"
        "act 127.0.0.1 5 minfo hosta 127.0.0.2 P\n" +
        std::string(kClusters) + "act 127.0.0.2 6 reply 1 34 " + twoHosts() + "\n");
    char hosta[] = "hosta";
    char *list[] = {hosta};
    const long runs = qrntest::sweepAllocations([&](qrntest::AllocStep &step) {
        int n = -1;
        qnerrno = kUntouched;
        hostInfoRec *r = step.run([&] { return qn_gethostinfo("mem>1", &n, list, 1, 0); });
        if (step.failed() && r == nullptr) {
            EXPECT_TRUE(aMemoryFailure(qnerrno)) << "allocation " << step.n() << ": " << qnerrno;
            return;
        }
        ASSERT_NE(r, nullptr) << "allocation " << step.n() << (step.failed() ? " failed" : "")
                              << ", qnerrno " << qnerrno;
        ASSERT_EQ(n, 2);
        EXPECT_STREQ(r[0].hostName, "hostself");
        EXPECT_STREQ(r[0].hostType, "LINUX");
        ASSERT_EQ(r[0].nRes, 2);
        EXPECT_STREQ(r[0].resources[0], "a");
        EXPECT_STREQ(r[0].resources[1], "c");
        EXPECT_STREQ(r[0].windows, "-");
        // hostself has no topology in the reply, so null is right here, while for hosta null would
        // mean a part lost to the failed allocation.
        EXPECT_EQ(r[0].topology, nullptr);
        EXPECT_STREQ(r[1].hostName, "hosta");
        EXPECT_STREQ(r[1].hostType, "NTX86");
        EXPECT_STREQ(r[1].hostModel, "m1");
        EXPECT_FLOAT_EQ(r[1].cpuFactor, 2.5f);
        ASSERT_EQ(r[1].numIndx, 1);
        EXPECT_FLOAT_EQ(r[1].thresholds[0], 2.0f);
        ASSERT_NE(r[1].topology, nullptr);
        const hostTopoAttr *a = findTopoAttr(r[1].topology, TOPO_ATTR_NAME);
        ASSERT_NE(a, nullptr);
        EXPECT_STREQ(a->value.s, "ab");
    });
    EXPECT_GT(runs, 1);
}

}  // namespace
