/*
 * Creates, binds, connects and accepts sockets through the qrn calls, then checks the descriptor
 * or record returned, the port it got, or the qnerrno left by a failure. Much of this touches
 * state of the whole process: the QRN_AUTH parameter, the host name variable and the counter that
 * hands out reserved ports. The first reserved-port test expects that counter still at its upper
 * end, so nothing before it may have used it up. Those tests also need root, and they move into a
 * network namespace of their own.
 */
#include "net/sock.h"

#include <gtest/gtest.h>

#include <netdb.h>
#include <string>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "base/confenv.h"
#include "base/error.h"
#include "base/strutil.h"
#include "net/header.h"
#include "net/sockaddr.h"
#include "netutil.h"
#include "plat/sock.h"

namespace {

using namespace nettest;

TEST(SockCreate, FamilyChecks) {
    qrn::qnerrno = qrn::QNE_NO_ERR;
    EXPECT_EQ(qrn::TcpCreate_(0, 0, 0), -1);
    EXPECT_EQ(qrn::qnerrno, 3);
    EXPECT_EQ(qrn::CreateSock_(AF_UNIX, SOCK_STREAM, 0), -1);
    EXPECT_EQ(qrn::createSock2PortRange(99, 1, 2), -1);
    // The null address is refused with qnerrno 3, although a length is given.
    EXPECT_EQ(qrn::bindPrivPort(0, nullptr, 16), -1);
    EXPECT_EQ(qrn::qnerrno, 3);
    int s = qrn::TcpCreate_(AF_INET, 0, 0);
    ASSERT_GE(s, 0);
    EXPECT_EQ(qrn::sockToFd_(s), s);
    plat::closesocket(s);
}

// A port that does not fit 16 bits is refused, never wrapped into another port.
TEST(SockCreate, PortsAbove65535AreRefused) {
    struct Case {
        const char *name;
        int low, high;
    };
    // In the second case the low end is valid and just the high end is not: the range must be
    // refused whole, not cut down to 65535. The third would become 70000 - 65536 = 4464 if stored
    // in 16 bits.
    for (const Case &c : {Case{"single", 65536, 65536}, Case{"highEnd", 65535, 65536},
                          Case{"wrapsTo4464", 70000, 70000}}) {
        SCOPED_TRACE(c.name);
        qrn::qnerrno = qrn::QNE_NO_ERR;
        EXPECT_EQ(qrn::createSock2PortRange(AF_INET, c.low, c.high), -1);
        EXPECT_EQ(qrn::qnerrno, 3);
    }
    qrn::qnerrno = qrn::QNE_NO_ERR;
    EXPECT_EQ(qrn::TcpCreate_(AF_INET, 1, 70000), -1);
    EXPECT_EQ(qrn::qnerrno, 3);
    addrinfo *chain = nullptr;
    EXPECT_NE(qrn::my_getaddrinfo_(nullptr, 65536, AI_PASSIVE, AF_INET, SOCK_STREAM, &chain), 0);
    // A refused lookup leaves the list pointer null, so there is nothing to free.
    EXPECT_EQ(chain, nullptr);
}

TEST(SockCreate, BindSocketIsTheWinsockBind) {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in in = loopback(0);
    EXPECT_EQ(qrn::bindSocket(s, reinterpret_cast<sockaddr *>(&in), sizeof in), 0);
    // The first bind already gave the socket a port, and a second one is an error. errno must then
    // hold the Winsock number, not the platform's own EINVAL.
    EXPECT_EQ(qrn::bindSocket(s, reinterpret_cast<sockaddr *>(&in), sizeof in), -1);
    EXPECT_EQ(errno, 10022);  // bound already
    close(s);
}

TEST(SockCreate, ListenerOnAnyPortAndRangeAllTaken) {
    int l = qrn::TcpCreate_(AF_INET, 1, 0);
    ASSERT_GE(l, 0);
    EXPECT_NE(portOf(l), 0);
    // Hold three consecutive high ports, then ask for exactly that range.
    std::vector<int> held;
    uint16_t base = 0;
    // Another process may own one of the three ports. The inner loop then stops early, and the
    // next attempt drops what it held and draws a new base, at most 20 times.
    for (int attempt = 0; attempt < 20 && held.size() < 3; ++attempt) {
        for (int s : held) close(s);
        held.clear();
        // The base lies between 40000 and 59999, so even base + 3 fits 16 bits.
        base = static_cast<uint16_t>(40000 + (std::rand() % 20000));
        for (int k = 0; k < 3; ++k) {
            int s = ::socket(AF_INET6, SOCK_STREAM, 0);
            int off = 0;
            setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);  // hold both families
            sockaddr_in6 in6{};
            // The address stays all zero, the IPv6 wildcard; with IPV6_V6ONLY off it also blocks
            // an IPv4 bind to the same port.
            in6.sin6_family = AF_INET6;
            in6.sin6_port = htons(static_cast<uint16_t>(base + k));
            if (::bind(s, reinterpret_cast<sockaddr *>(&in6), sizeof in6) != 0 || listen(s, 1)) {
                close(s);
                break;
            }
            held.push_back(s);
        }
    }
    ASSERT_EQ(held.size(), 3u);
    qrn::qnerrno = qrn::QNE_NO_ERR;
    // Both ends belong to the range, so these are exactly the three held ports.
    EXPECT_EQ(qrn::createSock2PortRange(AF_INET, base, base + 2), -1);
    EXPECT_EQ(qrn::qnerrno, 7);
    int ok = qrn::createSock2PortRange(AF_INET, base, base + 3);
    // The test does not hold base + 3, so another process might. Failure is therefore accepted,
    // but a success must land on that port.
    if (ok >= 0) {
        EXPECT_EQ(portOf(ok), base + 3);
        close(ok);
    }
    for (int s : held) close(s);
    close(l);
}

TEST(SockConnect, TimeoutConnectRefusedAndFullBacklog) {
    uint16_t closed = closedPort(SOCK_STREAM);
    timeval tv{2, 0};
    qrn::qnerrno = qrn::QNE_NO_ERR;
    EXPECT_EQ(qrn::tcpConnectTimeout_("127.0.0.1", closed, &tv), -1);
    // A refusal (70), an expired wait (12) and a name that does not resolve (46) each leave their
    // own code, so a caller can tell them apart.
    EXPECT_EQ(qrn::qnerrno, 70);
    FullListener full;
    timeval shortTv{0, 300000};
    EXPECT_EQ(qrn::tcpConnectTimeout_("127.0.0.1", full.port, &shortTv), -1);
    EXPECT_EQ(qrn::qnerrno, 12);
    EXPECT_EQ(qrn::tcpConnectTimeout_("no..such..host", 1, &tv), -1);
    EXPECT_EQ(qrn::qnerrno, 46);
}

TEST(SockServer, RecordAcceptAndName) {
    // The name carries this host's name: a fixed one, so that no resolver is asked for it.
    setenv("VIRTUAL_HOSTNAME", "sockhost", 1);
    // With zeros and nulls the call picks a free port and a backlog of 1024 and writes both into
    // the record.
    qrn::svrsock *s = qrn::svrsockCreate_(0, 0, nullptr, nullptr);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->backlog, 1024);
    EXPECT_NE(s->port, 0);
    int c = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to = loopback(static_cast<uint16_t>(s->port));
    // The kernel completes the handshake from the listen queue, so connecting before the accept
    // does not block this single thread.
    ASSERT_EQ(::connect(c, reinterpret_cast<sockaddr *>(&to), sizeof to), 0);
    int a = qrn::svrsockAccept_(s);
    EXPECT_GE(a, 0);
    char *name = qrn::svrsockName_(s);
    ASSERT_NE(name, nullptr);
    EXPECT_EQ(std::string(name), "sockhost:" + std::to_string(s->port));
    // The name is a heap string owned by the caller.
    std::free(name);
    EXPECT_EQ(qrn::svrsockAccept_(nullptr), -1);
    EXPECT_EQ(qrn::qnerrno, 3);
    sockaddr_storage other{};
    other.ss_family = AF_UNIX;  // no socket of this family can be bound here
    qrn::qnerrno = qrn::QNE_NO_ERR;
    EXPECT_EQ(qrn::svrsockCreate_(0, 0, reinterpret_cast<sockaddr *>(&other), nullptr), nullptr);
    EXPECT_EQ(qrn::qnerrno, 7);
    close(a);
    close(c);
    qrn::svrsockDestroy_(s);
}

TEST(SockMessage, BodyLengthIsCheckedBeforeAllocating) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    char hbuf[qrn::QRN_HDR_SIZE_STRICT];
    qrn::QRNHeader hdr{};
    hdr.opCode = 1;
    hdr.version = qrn::QRN_XDR_VERSION;
    hdr.length = 0x40000000u;
    ASSERT_EQ(qrn::encodeHeader_(hbuf, &hdr), 1);
    // Just the header is sent, announcing a body of 1 GiB. The refusal must rest on the length
    // alone, and must consume exactly this header, because the next message follows on the same
    // stream.
    ASSERT_EQ(write(sv[1], hbuf, qrn::QRN_HDR_SIZE_NORMAL), qrn::QRN_HDR_SIZE_NORMAL);
    int len = 0;
    qrn::qnerrno = qrn::QNE_NO_ERR;
    EXPECT_EQ(qrn::readMsgBody_(sv[0], &len), nullptr);
    EXPECT_EQ(qrn::qnerrno, 84);
    // A well-formed message: its body comes back.
    hdr.length = 4;
    qrn::encodeHeader_(hbuf, &hdr);
    ASSERT_EQ(write(sv[1], hbuf, qrn::QRN_HDR_SIZE_NORMAL), qrn::QRN_HDR_SIZE_NORMAL);
    ASSERT_EQ(write(sv[1], "abcd", 4), 4);
    char *body = qrn::readMsgBody_(sv[0], &len);
    ASSERT_NE(body, nullptr);
    EXPECT_EQ(len, 4);
    // The text is built from the length, so the test does not depend on a terminator after the
    // body.
    EXPECT_EQ(std::string(body, 4), "abcd");
    std::free(body);
    close(sv[1]);
    EXPECT_EQ(qrn::readMsgBody_(sv[0], &len), nullptr);
    EXPECT_EQ(qrn::qnerrno, 2);
    close(sv[0]);
}

// Reserved ports: as root, in a private network namespace where nothing else holds them.
class ReservedPorts : public ::testing::Test {
protected:
    void SetUp() override {
        // The root check comes first, so the namespace is not attempted without it. SetUp runs
        // before each test, so each starts in a fresh network with no reserved port taken.
        if (geteuid() != 0 || !privateNetwork()) GTEST_SKIP() << "needs root and a namespace";
    }
    static int hold(uint16_t port) {
        int s = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in in = loopback(port);
        in.sin_addr.s_addr = htonl(INADDR_ANY);
        return ::bind(s, reinterpret_cast<sockaddr *>(&in), sizeof in) == 0 ? s : -1;
    }
    // Passes port 0 and lets bindPrivPort choose. The caller closes the socket; on failure it is
    // closed here and -1 is returned.
    static int bindNext() {
        int s = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in in = loopback(0);
        in.sin_addr.s_addr = htonl(INADDR_ANY);
        if (qrn::bindPrivPort(s, reinterpret_cast<sockaddr *>(&in), sizeof in) != 0) {
            close(s);
            return -1;
        }
        return s;
    }
};

TEST_F(ReservedPorts, CounterPassesOverTakenPortsAndWraps) {
    int a = hold(1023), b = hold(1022);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    int s = bindNext();
    ASSERT_GE(s, 0);
    // The search runs downwards from 1023 and passes over the two held ports.
    EXPECT_EQ(portOf(s), 1021);
    int t = bindNext();
    EXPECT_EQ(portOf(t), 1020);
    close(s);
    close(t);
    close(a);
    close(b);
    // Down to 512, then around to 1023 again.
    for (int port = 1019; port >= 512; --port) {
        int u = bindNext();
        // Each port is free again after its close, yet the next call gets a lower one: the counter
        // moves on and does not search again from the top.
        ASSERT_EQ(portOf(u), port);
        close(u);
    }
    int w = bindNext();
    // After 512 the counter returns to 1023, which is free by now because its holder was closed
    // above.
    EXPECT_EQ(portOf(w), 1023);
    close(w);
}

TEST_F(ReservedPorts, CreateSockUsesThemUnlessAuthIsSet) {
    int s = qrn::CreateSock_(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(s, 0);
    EXPECT_LT(portOf(s), 1024);
    EXPECT_GE(portOf(s), 512);
    close(s);
    // Both a short and a 300-character value must count as set and lead to an ordinary port.
    for (const std::string &auth : {std::string("eauth"), std::string(300, 'e')}) {
        qrn::setBaseParam("QRN_AUTH", auth.c_str());
        s = qrn::CreateSock_(AF_INET, SOCK_STREAM, 0);
        ASSERT_GE(s, 0);
        EXPECT_GE(portOf(s), 1024) << auth.size();
        close(s);
    }
    // QRN_AUTH still holds the value from the last pass of the loop; the flag asks for a reserved
    // port in spite of it.
    s = qrn::CreateSock_(AF_INET, SOCK_STREAM, qrn::SOCK_PRIV_EVEN_AUTH);
    ASSERT_GE(s, 0);
    EXPECT_LT(portOf(s), 1024);
    close(s);
}

}  // namespace
