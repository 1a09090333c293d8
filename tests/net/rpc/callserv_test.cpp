// The request transport and the blocking exchange against the fake master batch daemon.
#include "net/callserv.h"
#include "plat/core.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/confenv.h"
#include "base/error.h"
#include "net/chanio.h"
#include "net/ns.h"
#include "net/wyterr.h"
#include "plat/resolver.h"
#include "plat/sock.h"
#include "plat/testkit/resolver.h"
#include "tests/net/sock/netutil.h"
#include "tests/support/allocfail.h"

using namespace qrn;

namespace {

// A process makes its channel table at start-up, before any channel is opened.
class ChanTableEnv : public ::testing::Environment {
    void SetUp() override { ASSERT_EQ(chanTableInit_(), 0); }
};
// The variable exists only so that its initialiser registers the environment before main runs.
// GoogleTest takes ownership of the object, so nothing here deletes it.
[[maybe_unused]] ::testing::Environment *const kChanTableEnv =
    ::testing::AddGlobalTestEnvironment(new ChanTableEnv);

// Runs the fake daemon with the given arguments and reads its port.
class Mbd {
public:
    // Starts the daemon as a child process with its standard output on a pipe, then blocks until
    // it prints its port as a decimal number. When the constructor returns, port_ holds that
    // number, or -1 if none could be read, so a test can connect at once.
    explicit Mbd(std::vector<std::string> args) {
        char tmpl[] = "/tmp/mbdtestXXXXXX";
        dir_ = mkdtemp(tmpl);
        record_ = dir_ + "/record";
        // The record option goes in front of the test's own arguments: {"--silent"} becomes
        // {"--record", path, "--silent"}.
        args.insert(args.begin(), {"--record", record_});
        int out[2];
        if (pipe(out) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], 1);
            close(out[0]);
            // execv wants a null-terminated array of mutable strings. The pointers lead into prog
            // and args, which both stay unchanged until the call.
            std::vector<char *> argv;
            std::string prog = std::string(QRN_BUILD_DIR) + "/peers/mbd";
            argv.push_back(prog.data());
            for (auto &a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(prog.c_str(), argv.data());
            // Reached only if execv failed. _exit skips the exit handlers and stdio buffers copied
            // from the parent; the pipe then closes, and the parent reads end of file instead of a
            // port.
            _exit(127);
        }
        // The parent has to give up its copy of the write end, or fscanf would wait for ever when
        // the child dies without printing a port.
        close(out[1]);
        FILE *f = fdopen(out[0], "r");
        if (f && std::fscanf(f, "%d", &port_) != 1) port_ = -1;
        if (f) std::fclose(f);
    }
    ~Mbd() {
        // pid_ is -1 when the fork never happened or record() has already reaped the child;
        // signalling the old number then could hit an unrelated process.
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        // The file has to go first, because rmdir removes only an empty directory.
        std::remove(record_.c_str());
        rmdir(dir_.c_str());
    }
    int port() const { return port_; }
    // The port in network byte order, widened to int, as the calls under test take it. On a
    // little-endian machine 8080 (0x1F90) becomes 0x901F, which is 36895.
    int netPort() const { return htons(static_cast<uint16_t>(port_)); }
    // Waits (bounded) for the daemon to finish and returns what it recorded.
    std::string record() {
        // At most 100 rounds of 20 ms, so about two seconds. A handshake line alone does not end
        // the wait, since only the word "request" does; after a time-out or the daemon's exit, the
        // file is returned as it stands.
        for (int i = 0; i < 100; ++i) {
            if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
                // The child is reaped here, so the destructor must neither signal nor wait for it
                // again.
                pid_ = -1;
                break;
            }
            std::ifstream in(record_);
            std::stringstream ss;
            ss << in.rdbuf();
            if (ss.str().find("request") != std::string::npos) return ss.str();
            usleep(20000);
        }
        std::ifstream in(record_);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

private:
    std::string dir_, record_;
    pid_t pid_ = -1;
    int port_ = -1;
};

// A framed request with code 7 and a 4-byte body.
std::vector<char> request() {
    std::vector<char> buf(64);
    XDR x;
    xdrmem_create(&x, buf.data(), 64, XDR_ENCODE);
    QRNHeader h{};
    h.opCode = 7;
    int body = 0x11223344;
    // The body callback writes one XDR integer, which is big-endian on the wire; that is why the
    // daemon records it as body=11223344 on any host.
    xdr_frameMessage(
        &x, &body, &h,
        [](XDR *xx, void *v, QRNHeader *) { return xdr_int(xx, static_cast<int *>(v)); }, 0,
        nullptr);
    // The buffer starts larger than needed and is cut to the bytes actually encoded, so req.size()
    // is the exact length to send.
    buf.resize(xdr_getpos(&x));
    xdr_destroy(&x);
    return buf;
}

// A channel connected to a fake daemon, with the framed request ready as a request node.
struct Exchange {
    explicit Exchange(std::vector<std::string> args) : mbd(std::move(args)) {
        ch = serv_connect("127.0.0.1", mbd.netPort(), 5);
        req = request();
        // The node borrows the storage of req, so req must not be resized or replaced while the
        // node is in use, and an Exchange must not be copied.
        node.data = req.data();
        node.len = static_cast<int>(req.size());
    }
    ~Exchange() {
        // The reply body was allocated by the exchange and belongs to the caller. After a failed
        // call the pointer is null, which free accepts.
        std::free(reply.data);
        if (ch >= 0) chanClose_(ch);
    }
    int rpc(int timeoutMs) { return chanRpc_(ch, &node, &reply, &hdr, timeoutMs); }
    // Declared first, so it is destroyed last: the destructor body closes the channel before the
    // daemon is stopped.
    Mbd mbd;
    int ch = -1;
    std::vector<char> req;
    chanBuf node{};
    chanBuf reply{};
    QRNHeader hdr{};
};

}  // namespace

TEST(CallServer, HandshakeThenExchangeReturnsTheBodyLength) {
    // Also with a non-blocking open: the exchange waits for the connect to complete.
    for (int options : {0, CALL_SERVER_NB_OPEN1, CALL_SERVER_NB_OPEN2}) {
        SCOPED_TRACE(options);
        // The reply body is given in hex: 61626364 is the four bytes "abcd", hence the expected
        // return value of 4.
        Mbd mbd({"--handshake", "1023", "--reply", "0", "61626364"});
        ASSERT_GT(mbd.port(), 0);
        std::vector<char> req = request();
        char *reply = nullptr;
        QRNHeader hdr{};
        EXPECT_EQ(call_server("127.0.0.1", mbd.netPort(), req.data(), static_cast<int>(req.size()),
                              &reply, &hdr, 5, 5, nullptr, 0, nullptr, options),
                  4);
        ASSERT_NE(reply, nullptr);
        EXPECT_EQ(std::string(reply, 4), "abcd");
        std::free(reply);
        // record() returns only once a request line is there or its wait ends, so the handshake
        // line, which the daemon gets first, can be checked in the same text.
        const std::string rec = mbd.record();
        EXPECT_NE(rec.find("handshake code=1024 version=34 length=0"), std::string::npos) << rec;
        EXPECT_NE(rec.find("request code=7 version=34 length=4 body=11223344"), std::string::npos)
            << rec;
    }
}

TEST(CallServer, HandshakeRefusedWithCode1) {
    // The daemon answers the handshake with 1 instead of 1023. That code comes out as wyterrno,
    // and the return value is -2, with no reply body set.
    Mbd mbd({"--handshake", "1"});
    std::vector<char> req = request();
    char *reply = nullptr;
    QRNHeader hdr{};
    EXPECT_EQ(call_server("127.0.0.1", mbd.netPort(), req.data(), static_cast<int>(req.size()),
                          &reply, &hdr, 5, 5, nullptr, 0, nullptr, 0),
              -2);
    EXPECT_EQ(wyterrno, 1);
    EXPECT_STREQ(wyt_errmsg(), "No matching job found");
    EXPECT_EQ(reply, nullptr);
}

TEST(CallServer, ConnectedChannelWithoutPointerSendsNothing) {
    std::vector<char> req = request();
    QRNHeader hdr{};
    char *reply = nullptr;
    // There is neither a host to connect to nor a channel pointer, so the call has to fail on its
    // arguments alone, with 35.
    EXPECT_EQ(call_server(nullptr, 0, req.data(), static_cast<int>(req.size()), &reply, &hdr, 1, 1,
                          nullptr, 0, nullptr, 6),
              -2);
    EXPECT_EQ(wyterrno, 35);
}

TEST(CallServer, ConnectedChannelZeroLengthReply) {
    Mbd mbd({"--reply", "3"});
    int ch = serv_connect("127.0.0.1", mbd.netPort(), 5);
    ASSERT_GE(ch, 0);
    std::vector<char> req = request();
    QRNHeader hdr{};
    // A pointer that is not null to begin with shows that call_server itself clears it when the
    // reply has no body.
    char *reply = reinterpret_cast<char *>(1);
    EXPECT_EQ(call_server(nullptr, 0, req.data(), static_cast<int>(req.size()), &reply, &hdr, 1, 5,
                          &ch, 0, nullptr, 6),
              0);
    EXPECT_EQ(reply, nullptr);
    EXPECT_EQ(hdr.opCode, 3);
    EXPECT_EQ(chanClose_(ch), 0);
}

TEST(CallServer, ExtraPartTravelsWithItsLength) {
    Mbd mbd({"--reply", "0"});
    std::vector<char> req = request();
    // The peer reads the request's 4-byte body; the extra part follows as length and bytes.
    char extraBytes[] = {'x', 'y'};
    lenData extra{2, extraBytes};
    QRNHeader hdr{};
    int ch = -1;
    // With no reply pointer the caller still gets the header and the body length, here 0. Because
    // &ch is passed, the opened channel is handed back and has to be closed by the test.
    EXPECT_EQ(call_server("127.0.0.1", mbd.netPort(), req.data(), static_cast<int>(req.size()),
                          nullptr, &hdr, 5, 5, &ch, 1, &extra, CALL_SERVER_NO_HANDSHAKE),
              0);
    EXPECT_GE(ch, 0);
    chanClose_(ch);
}

TEST(CallServer, ConnectFailures) {
    int port;
    {
        // The daemon is started only to obtain a port number that was in use a moment ago; leaving
        // the block stops it.
        Mbd mbd({"--refuse"});
        port = mbd.netPort();
    }  // nothing listens there any more
    EXPECT_EQ(serv_connect("127.0.0.1", port, 2), -1);
    EXPECT_EQ(wyterrno, 65);
    // A name with empty labels is not a valid host name, so this fails in the lookup with 23,
    // before any connect that could give 65.
    EXPECT_EQ(serv_connect("no..such..host", port, 2), -1);
    EXPECT_EQ(wyterrno, 23);
}

TEST(CallServer, RzClusterCountsAnEmptyValue) {
    // The variable's presence decides, not its content: unset gives 0, while an empty string
    // already gives 1.
    unsetenv("QRN_RZ_CLUSTER");
    EXPECT_EQ(isRZCluster_(), 0);
    setenv("QRN_RZ_CLUSTER", "", 1);
    EXPECT_EQ(isRZCluster_(), 1);
}

TEST(CallServer, FailedExchangeAfterHandshake) {
    Mbd mbd({"--handshake", "1023", "--close"});
    std::vector<char> req = request();
    QRNHeader hdr{};
    int ch = -1;
    // The handshake succeeds and the exchange after it fails. With the keep option this is
    // reported as -1 and the channel stays open; without it, a failed exchange closes the channel
    // and returns -2.
    EXPECT_EQ(call_server("127.0.0.1", mbd.netPort(), req.data(), static_cast<int>(req.size()),
                          nullptr, &hdr, 5, 5, &ch, 0, nullptr, CALL_SERVER_KEEP_CHAN),
              -1);
    EXPECT_EQ(wyterrno, 53);
    EXPECT_GE(ch, 0);  // handed back to the caller
    EXPECT_EQ(chanClose_(ch), 0);
}

// ---- the blocking exchange ----

namespace {

// One way for the peer to misbehave: its arguments, the time-out in milliseconds for the exchange,
// and the qnerrno value expected afterwards.
struct RpcCase {
    const char *name;
    std::vector<std::string> peer;
    int timeoutMs;
    int qnerr;
};

}  // namespace

class ChanRpcFailures : public ::testing::TestWithParam<RpcCase> {};

TEST_P(ChanRpcFailures, ReportTheirCode) {
    const RpcCase &c = GetParam();
    Exchange ex(c.peer);
    ASSERT_GE(ex.ch, 0);
    // Cleared first, so that a code left by an earlier call cannot satisfy the check below.
    qnerrno = qrn::QNE_NO_ERR;
    EXPECT_EQ(ex.rpc(c.timeoutMs), -1);
    EXPECT_EQ(qnerrno, c.qnerr);
    EXPECT_EQ(ex.reply.data, nullptr);
    EXPECT_EQ(ex.reply.len, 0);  // no length without the body it would describe
}

// The two peers that stall get 300 ms and must end with the time-out code 12. The others fail
// through what the peer sends or by its closing, so their 2000 ms only has to be long enough not
// to expire first. The names become part of the test names, which allow no spaces or punctuation.
INSTANTIATE_TEST_SUITE_P(Peer, ChanRpcFailures,
                         ::testing::Values(RpcCase{"silent", {"--silent"}, 300, 12},
                                           RpcCase{"stalledHeader", {"--partial"}, 300, 12},
                                           RpcCase{"tooLong", {"--too-long"}, 2000, 84},
                                           RpcCase{"shortBody", {"--short-body"}, 2000, 2},
                                           RpcCase{"closed", {"--close"}, 2000, 2}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(ChanRpc, DribbledReplyArrivesWhole) {
    Exchange ex({"--dribble", "3100"});
    ASSERT_GE(ex.ch, 0);
    ASSERT_EQ(ex.rpc(20000), 0);
    ASSERT_EQ(ex.reply.len, 3100);
    // The expected bytes count from 0 to 127 and start again, so byte 128 is 0 and byte 3099 is
    // 27. A piece that is lost or delivered twice shifts the pattern and shows at the first wrong
    // index.
    for (int i = 0; i < 3100; ++i) ASSERT_EQ(ex.reply.data[i], static_cast<char>(i & 0x7F)) << i;
}

TEST(ChanRpc, EachCallKeepsItsOwnDeadline) {
    // A long exchange whose body arrives in pieces 800 ms apart, and meanwhile on another thread
    // a short one that times out: the short one's deadline must not end the long one.
    Exchange slow({"--slow-body", "800"});
    Exchange silent({"--silent"});
    ASSERT_GE(slow.ch, 0);
    ASSERT_GE(silent.ch, 0);
    // Starts at a value that is neither success nor failure, so a 0 later can only come from the
    // finished call.
    int slowRc = 1;
    std::thread longCall([&] { slowRc = slow.rpc(10000); });
    // Gives the long call a head start of 100 ms. The short one then expires after about 300 ms in
    // all, while the long one is still waiting for its next piece.
    usleep(100000);
    EXPECT_EQ(silent.rpc(200), -1);
    EXPECT_EQ(qnerrno, 12);
    // The join has to come before slowRc and slow.reply are read, since the other thread writes
    // them. The checks before it use EXPECT and not ASSERT, because returning with the thread
    // still joinable would end the process.
    longCall.join();
    EXPECT_EQ(slowRc, 0);
    ASSERT_EQ(slow.reply.len, 8);
    EXPECT_EQ(std::string(slow.reply.data, 8), "abcdefgh");
}

TEST(ChanRpc, APeerThatHangsUpIsReportedAsSuch) {
    // The reason left for the error text is the closed connection, not an earlier call's.
    Exchange ex({"--close"});
    ASSERT_GE(ex.ch, 0);
    // Plants a stale socket error; the later check passes only if the exchange replaces it with
    // the connection reset.
    plat::WSASetLastError(plat::WSAEWOULDBLOCK);
    EXPECT_EQ(ex.rpc(2000), -1);
    EXPECT_EQ(qnerrno, 2);
    EXPECT_EQ(plat::WSAGetLastError(), plat::WSAECONNRESET);
    EXPECT_STREQ(qn_errortext(), "Failed in sending/receiving a message: Connection reset by peer");
}

TEST(ChanRpc, WithoutReplyNodeOnlySends) {
    Exchange ex({"--silent"});
    ASSERT_GE(ex.ch, 0);
    EXPECT_EQ(chanRpc_(ex.ch, &ex.node, nullptr, nullptr, 100), 0);
    // The send can return before the daemon has read anything, so the check goes through record(),
    // which polls.
    EXPECT_NE(ex.mbd.record().find("request code=7"), std::string::npos);
}

// ---- queues ----

TEST(ChanQueue, MergeStaysWithinTwoMegabytes) {
    Mbd mbd({"--silent"});
    int ch = serv_connect("127.0.0.1", mbd.netPort(), 5);
    ASSERT_GE(ch, 0);
    ASSERT_EQ(chanSetMode(ch, 2), 0);
    chanBuf *a, *b, *c;
    // The first node is 10 bytes below the cap. Adding the next 20 would exceed it by 10, so that
    // node must be linked behind the first instead of merged.
    ASSERT_EQ(chanAllocBuf_(&a, CHAN_MERGE_MAX - 10), 0);
    a->len = CHAN_MERGE_MAX - 10;
    ASSERT_EQ(chanAllocBuf_(&b, 20), 0);
    b->len = 20;
    ASSERT_EQ(chanEnqueueMerge_(ch, a), 0);
    ASSERT_EQ(chanEnqueueMerge_(ch, b), 0);
    chanEntry *t;
    chanTableRef_(&t);
    // The send entry is the head of a circular list: its forw is the first node, and an empty
    // queue points back to the head itself, as checked after the flush.
    EXPECT_EQ(t[ch].send->forw, a);
    EXPECT_EQ(a->forw, b);
    // 10 more bytes still fit into the last node.
    ASSERT_EQ(chanAllocBuf_(&c, 10), 0);
    c->len = 10;
    std::memcpy(c->data, "0123456789", 10);
    ASSERT_EQ(chanEnqueueMerge_(ch, c), 0);
    // The 10 bytes of c now follow the 20 already in b. From here on the test neither reads nor
    // frees c.
    EXPECT_EQ(b->len, 30);
    EXPECT_EQ(std::memcmp(b->data + 20, "0123456789", 10), 0);
    EXPECT_EQ(chanFlush_(ch), 0);
    EXPECT_EQ(t[ch].send->forw, t[ch].send);
    chanBuf *none;
    EXPECT_EQ(chanDequeue_(ch, &none), -1);
    EXPECT_EQ(chanLastError, 10);
    chanClose_(ch);
}

TEST(ChanQueue, UnqueuedChannelRefusesNodes) {
    chanBuf *a;
    ASSERT_EQ(chanAllocBuf_(&a, 4), 0);
    EXPECT_EQ(chanEnqueue_(100000, a), -1);
    EXPECT_EQ(chanLastError, 8);
    // A refused node stays with the caller, so the test has to release it.
    chanDropBuf_(a);
}

TEST(CallServer, RefreshedAddressIsTriedOnAFreshChannel) {
    Mbd mbd({"--reply", "0"});
    // The fake resolver replaces the real one for the whole process, so the end of the test has to
    // take it out again for the tests that follow.
    plat::test::installFakeResolver();
    plat::test::fakeAddHost("mbd.test", {"127.0.0.3"});
    addrinfo *primed = ns_getAddrinfoByName_("mbd.test");
    ASSERT_NE(primed, nullptr);
    ns_freeAddrinfo_(primed);
    // Counted after the first lookup has filled the cache, so the second lookup must leave the
    // number unchanged.
    const int before = plat::test::fakeCalls("getaddrinfo");
    primed = ns_getAddrinfoByName_("mbd.test");  // answered from the cache
    ns_freeAddrinfo_(primed);
    ASSERT_EQ(plat::test::fakeCalls("getaddrinfo"), before);
    // The cached address has no listener; the refreshed one has.
    plat::test::fakeAddHost("mbd.test", {"127.0.0.1"});
    const int ch = serv_connect("mbd.test", mbd.netPort(), 2);
    EXPECT_GE(ch, 0);
    EXPECT_EQ(plat::test::fakeCalls("getaddrinfo") - before, 1);
    if (ch >= 0) chanClose_(ch);
    plat::setResolver(nullptr);
}

TEST(CallServer, HandshakeReplyBodyIsFreed) {
    // The handshake answer carries five bytes and the real reply one (41), so a return value of 1
    // also shows that the two bodies are not mixed up.
    Mbd mbd({"--handshake", "1023", "--handshake-body", "0102030405", "--reply", "0", "41"});
    std::vector<char> req = request();
    char *reply = nullptr;
    QRNHeader hdr{};
    // Leak checking of the sanitizer build shows the handshake's body was released.
    EXPECT_EQ(call_server("127.0.0.1", mbd.netPort(), req.data(), static_cast<int>(req.size()),
                          &reply, &hdr, 5, 5, nullptr, 0, nullptr, 0),
              1);
    std::free(reply);
}

TEST(CallServer, OptionsWithoutReplyOrRequest) {
    {
        Mbd mbd({"--silent"});
        std::vector<char> req = request();
        QRNHeader hdr{};
        // The peer never answers, so returning 0 shows that the call did not wait for a reply.
        EXPECT_EQ(call_server("127.0.0.1", mbd.netPort(), req.data(), static_cast<int>(req.size()),
                              nullptr, &hdr, 5, 1, nullptr, 0, nullptr,
                              CALL_SERVER_NO_HANDSHAKE | CALL_SERVER_NO_WAIT_REPLY),
                  0);
        EXPECT_NE(mbd.record().find("request code=7"), std::string::npos);
    }
    {
        // Only the reply is read; the peer sees no request and answers after its timeout of
        // reading one, so it is told to answer at once instead.
        Mbd mbd({"--reply", "5", "4142"});
        int ch = serv_connect("127.0.0.1", mbd.netPort(), 5);
        ASSERT_GE(ch, 0);
        std::vector<char> req = request();
        // The request is written by hand, which leaves call_server with only the reply to read;
        // its own request is null with length 0. The reply 4142 is two bytes, hence the result 2.
        ASSERT_EQ(chanWriteN_(ch, req.data(), static_cast<int>(req.size())),
                  static_cast<int>(req.size()));
        char *reply = nullptr;
        QRNHeader hdr{};
        EXPECT_EQ(
            call_server(nullptr, 0, nullptr, 0, &reply, &hdr, 5, 5, &ch, 0, nullptr,
                        CALL_SERVER_USE_SOCKET | CALL_SERVER_NO_HANDSHAKE | CALL_SERVER_NO_REQUEST),
            2);
        EXPECT_EQ(hdr.opCode, 5);
        std::free(reply);
        chanClose_(ch);
    }
}

TEST(CallServer, EnqueueOnlyQueuesRequestAndExtraPart) {
    Mbd mbd({"--silent"});
    std::vector<char> req = request();
    char extraBytes[] = {'e', 'x'};
    lenData extra{2, extraBytes};
    QRNHeader hdr{};
    int ch = -1;
    EXPECT_EQ(call_server("127.0.0.1", mbd.netPort(), req.data(), static_cast<int>(req.size()),
                          nullptr, &hdr, 5, 5, &ch, 1, &extra,
                          CALL_SERVER_NO_HANDSHAKE | CALL_SERVER_ENQUEUE_ONLY),
              0);
    ASSERT_GE(ch, 0);
    chanEntry *t;
    chanTableRef_(&t);
    chanBuf *node = t[ch].send->forw;
    ASSERT_NE(node, t[ch].send);
    // Request and extra part share one node. The six added bytes are a four-byte big-endian
    // length, 2, followed by 'e' and 'x'.
    ASSERT_EQ(node->len, static_cast<int>(req.size()) + 6);
    // The length is passed explicitly because the expected bytes begin with zeros. The octal
    // escape \2 ends before the 'e', which is no octal digit.
    EXPECT_EQ(std::memcmp(node->data + req.size(), "\0\0\0\2ex", 6), 0);
    // Until this flush the request only sits in the queue; afterwards the daemon can record it.
    EXPECT_EQ(chanFlush_(ch), 0);
    EXPECT_NE(mbd.record().find("request code=7 version=34 length=4 body=11223344"),
              std::string::npos);
    chanClose_(ch);
}

TEST(CallServer, FullBacklogTimesOut) {
    nettest::FullListener full;
    // With a full backlog the connect is neither completed nor refused, so it ends by time-out
    // with 64, unlike the 65 of a port where nobody listens.
    EXPECT_EQ(serv_connect("127.0.0.1", htons(full.port), 1), -1);
    EXPECT_EQ(wyterrno, 64);
}

TEST(ChanRpc, StrictReplyWithFlippedCheckBitFails) {
    // Set before the Exchange is built, because its constructor already frames the request.
    setBaseParam("QRN_STRICT_CHECKING", "y");
    Exchange ex({"--strict", "--bad-check", "--reply", "0"});
    ASSERT_GE(ex.ch, 0);
    EXPECT_EQ(ex.rpc(2000), -1);
    // The damaged reply is told apart from a lost connection, which gives 2, and from a time-out,
    // which gives 12.
    EXPECT_EQ(qnerrno, 1);
}

TEST(ChanRpc, StrictExchangeSucceeds) {
    setBaseParam("QRN_STRICT_CHECKING", "y");
    Exchange ex({"--strict", "--reply", "9", "aabb"});
    ASSERT_GE(ex.ch, 0);
    ASSERT_EQ(ex.rpc(2000), 0);
    EXPECT_EQ(ex.hdr.opCode, 9);
    EXPECT_EQ(ex.reply.len, 2);
    EXPECT_NE(ex.mbd.record().find("request code=7 version=34 length=4"), std::string::npos);
}

TEST(ChanRpc, LengthAboveTheCapReadsNothingMore) {
    Exchange ex({"--too-long"});
    ASSERT_GE(ex.ch, 0);
    EXPECT_EQ(ex.rpc(2000), -1);
    EXPECT_EQ(qnerrno, 84);
    // The 64 bytes the peer sent after the header are still waiting.
    char buf[128];
    int left = 0;
    for (int i = 0; i < 100 && left < 64; ++i) {
        // MSG_PEEK leaves the bytes in the socket, so each round counts from the start again and
        // left is assigned, not added to. The loop waits up to about a second for all 64 to
        // arrive.
        const ssize_t k = recv(chanHandle_(ex.ch), buf, sizeof buf, MSG_PEEK | MSG_DONTWAIT);
        left = k > 0 ? static_cast<int>(k) : 0;
        if (left < 64) usleep(10000);
    }
    // Fewer than 64 would mean that the exchange had read part of the body after rejecting its
    // length.
    EXPECT_EQ(left, 64);
}

// ---- failures of the transport ----

namespace {

// A listener that never accepts: connects complete in its backlog and nobody reads.
struct DeafListener {
    int fd = -1;
    uint16_t port = 0;
    DeafListener() {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in in = nettest::loopback(0);
        ::bind(fd, reinterpret_cast<sockaddr *>(&in), sizeof in);
        ::listen(fd, 4);
        // The port is kept in host byte order, so tests apply htons before connecting.
        port = nettest::portOf(fd);
    }
    ~DeafListener() { ::close(fd); }
};

// The 16 bytes of a reply header in normal mode, written by hand.
std::vector<char> replyHeader(unsigned code) {
    // The code sits in a single byte, so only values up to 255 fit. 0x22 is 34, the version the
    // daemon records for requests, and the zeros elsewhere announce no body.
    return {0, static_cast<char>(code), 0, 0, 0x22, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
}

}  // namespace

TEST(ChanRpc, TimeOutCoversTheSend) {
    DeafListener deaf;
    const int ch = serv_connect("127.0.0.1", htons(deaf.port), 5);
    ASSERT_GE(ch, 0);
    // 16 << 20 is 16,777,216 bytes. Nobody reads them, so the send itself stalls and the 300 ms
    // must run out there, before any wait for a reply begins.
    std::vector<char> big(16 << 20, 'r');  // far more than the socket buffers hold
    chanBuf node{};
    node.data = big.data();
    node.len = static_cast<int>(big.size());
    chanBuf reply{};
    QRNHeader hdr{};
    qnerrno = qrn::QNE_NO_ERR;
    EXPECT_EQ(chanRpc_(ch, &node, &reply, &hdr, 300), -1);
    EXPECT_EQ(qnerrno, 12);
    chanClose_(ch);
}

TEST(CallServer, NonBlockingOpenKeepsTheConnectTimeOut) {
    nettest::FullListener full;
    std::vector<char> req = request();
    QRNHeader hdr{};
    for (int options : {CALL_SERVER_NB_OPEN1, CALL_SERVER_NB_OPEN2}) {
        SCOPED_TRACE(options);
        EXPECT_EQ(call_server("127.0.0.1", htons(full.port), req.data(),
                              static_cast<int>(req.size()), nullptr, &hdr, 1, 1, nullptr, 0,
                              nullptr, options | CALL_SERVER_NO_HANDSHAKE),
                  -2);
        EXPECT_EQ(wyterrno, 64);  // the connect timed out, not the exchange
    }
}

TEST(CallServer, EnqueueOnlyNeedsTheChannelPointer) {
    Mbd mbd({"--silent"});
    std::vector<char> req = request();
    QRNHeader hdr{};
    // Without a channel pointer the caller could not learn which channel holds the queued request
    // or flush it, so the combination is refused with 35.
    EXPECT_EQ(call_server("127.0.0.1", mbd.netPort(), req.data(), static_cast<int>(req.size()),
                          nullptr, &hdr, 5, 5, nullptr, 0, nullptr,
                          CALL_SERVER_NO_HANDSHAKE | CALL_SERVER_ENQUEUE_ONLY),
              -2);
    EXPECT_EQ(wyterrno, 35);
}

TEST(CallServer, UnqueuedEnqueueBufferIsReplacedNotLost) {
    // Each call leaves its buffer for the caller; the next one frees it before building its own
    // (LeakSanitizer tells the lost one).
    std::vector<char> req = request();
    // The second and third rounds each start with the previous round's buffer still held in
    // callServerEnqueueBuf, which is the situation under test.
    for (int i = 0; i < 3; ++i) {
        Mbd mbd({"--silent"});
        QRNHeader hdr{};
        int ch = -1;
        ASSERT_EQ(
            call_server("127.0.0.1", mbd.netPort(), req.data(), static_cast<int>(req.size()),
                        nullptr, &hdr, 5, 5, &ch, 0, nullptr,
                        CALL_SERVER_NO_HANDSHAKE | CALL_SERVER_ENQUEUE_ONLY | CALL_SERVER_NB_OPEN1),
            0);
        ASSERT_NE(callServerEnqueueBuf, nullptr);
        EXPECT_EQ(callServerEnqueueBuf->len, static_cast<int>(req.size()));
        chanClose_(ch);
    }
    // The last buffer has no following call to free it, and closing the channel does not release
    // it either. The pointer is then cleared so that a later call does not free it a second time.
    chanDropBuf_(callServerEnqueueBuf);
    callServerEnqueueBuf = nullptr;
}

TEST(CallServer, EveryFailureNamesItsReason) {
    std::vector<char> req = request();
    QRNHeader hdr{};
    struct Case {
        const char *name;
        int len;
        bool freeChannel;
        int wyterr;
    };
    for (const Case &c :
         {Case{"negativeLength", -1, false, 35}, Case{"channelRefusedByMode", 4, true, 53}}) {
        SCOPED_TRACE(c.name);
        Mbd mbd({"--silent"});
        int ch = serv_connect("127.0.0.1", mbd.netPort(), 5);
        ASSERT_GE(ch, 0);
        // Copied before ch is reset, so in the second case call_server receives the number of a
        // channel that has already been closed.
        int use = ch;
        if (c.freeChannel) {
            chanClose_(ch);
            ch = -1;
        }
        EXPECT_EQ(call_server(
                      nullptr, 0, req.data(), c.len, nullptr, &hdr, 5, 5, &use, 0, nullptr,
                      CALL_SERVER_USE_SOCKET | CALL_SERVER_NO_HANDSHAKE | CALL_SERVER_ENQUEUE_ONLY),
                  -2);
        EXPECT_EQ(wyterrno, c.wyterr);
        EXPECT_EQ(use, -1);  // the channel is closed, and the caller's number with it
    }
}

TEST(CallServer, MemoryFailuresOfTheEnqueueAreReported) {
    std::vector<char> req = request();
    qrntest::sweepAllocations([&](qrntest::AllocStep &step) {
        // Each step needs its own daemon and channel, because a failed call closes the channel it
        // was given.
        Mbd mbd({"--silent"});
        int ch = serv_connect("127.0.0.1", mbd.netPort(), 5);
        ASSERT_GE(ch, 0);
        QRNHeader hdr{};
        // Only the call itself runs inside the step, so allocations made by the set-up above are
        // not the ones that fail.
        const int rc = step.run([&] {
            return call_server(
                nullptr, 0, req.data(), static_cast<int>(req.size()), nullptr, &hdr, 5, 5, &ch, 0,
                nullptr,
                CALL_SERVER_USE_SOCKET | CALL_SERVER_NO_HANDSHAKE | CALL_SERVER_ENQUEUE_ONLY);
        });
        // Steps in which an allocation failed must report 55 and clear the channel number; a step
        // without a failure must succeed, and the test then closes the channel itself.
        if (step.failed()) {
            EXPECT_EQ(rc, -2);
            EXPECT_EQ(wyterrno, 55);
            EXPECT_EQ(ch, -1);
        } else {
            EXPECT_EQ(rc, 0);
            EXPECT_EQ(wyterrno, 0);
            chanClose_(ch);
        }
    });
}

TEST(CallServer, ClosedCallersChannelIsClearedAndKeepsItsReason) {
    Mbd mbd({"--close"});
    int ch = serv_connect("127.0.0.1", mbd.netPort(), 5);
    ASSERT_GE(ch, 0);
    std::vector<char> req = request();
    QRNHeader hdr{};
    qnerrno = qrn::QNE_NO_ERR;
    // Two levels of error are checked: wyterrno 53 says that the exchange failed, and qnerrno 2
    // says why. The second must survive the closing of the channel.
    EXPECT_EQ(call_server(nullptr, 0, req.data(), static_cast<int>(req.size()), nullptr, &hdr, 5, 5,
                          &ch, 0, nullptr, CALL_SERVER_USE_SOCKET | CALL_SERVER_NO_HANDSHAKE),
              -2);
    EXPECT_EQ(wyterrno, 53);
    EXPECT_EQ(qnerrno, 2);
    EXPECT_EQ(ch, -1);
}

TEST(CallServer, KeptChannelDiscardsAStrayReplyBeforeItsRequest) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    // The channel takes over sv[0], so closing the channel closes that end, and the test itself
    // closes only sv[1].
    int ch = chanRegisterSock_(sv[0], CHAN_REGISTER_NO_QUEUES);
    ASSERT_GE(ch, 0);
    // An earlier request was answered twice; the second answer is still waiting.
    const std::vector<char> stray = replyHeader(1);
    // Written before the call starts, so the stray header is certain to be waiting in the socket
    // when the request is about to go out.
    ASSERT_EQ(write(sv[1], stray.data(), stray.size()), 16);
    std::vector<char> req = request();
    std::thread peer([&] {
        std::vector<char> got(req.size());
        std::size_t have = 0;
        // A stream read may return fewer bytes than asked for, so the peer loops until it has the
        // whole request. Only then does it answer, which keeps code 2 from arriving before the
        // request was sent.
        while (have < got.size()) {
            const ssize_t k = read(sv[1], got.data() + have, got.size() - have);
            if (k <= 0) return;
            have += static_cast<std::size_t>(k);
        }
        const std::vector<char> answer = replyHeader(2);
        (void)!write(sv[1], answer.data(), answer.size());
    });
    QRNHeader hdr{};
    EXPECT_EQ(call_server(nullptr, 0, req.data(), static_cast<int>(req.size()), nullptr, &hdr, 5, 5,
                          &ch, 0, nullptr, CALL_SERVER_USE_SOCKET | CALL_SERVER_NO_HANDSHAKE),
              0);
    // The value 1 here would mean that the stray answer had been taken for the reply.
    EXPECT_EQ(hdr.opCode, 2);
    // The peer thread uses sv[1], so it must have finished before that end is closed.
    peer.join();
    chanClose_(ch);
    close(sv[1]);
}
