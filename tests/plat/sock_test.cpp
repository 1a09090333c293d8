/*
 * Checks that the layer's Winsock-style calls, running on POSIX sockets, give Winsock's results
 * where the two differ: refused connections, closed peers, set handling, option defaults and
 * address text. A typical failure test aims at a port where nothing listens, waits in plat::select
 * for the refusal to arrive, then makes the call that reports it. Error codes are read through
 * WSAGetLastError or errno. Plain descriptors from socketpair are passed to the layer as they are,
 * so a SOCKET and a descriptor are the same number here.
 */
#include "plat/sock.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tests/support/allocfail.h"

namespace {

sockaddr_in loopback(uint16_t port) {
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    in.sin_port = htons(port);
    return in;
}

// A loopback port with nothing listening: bound by a socket that is then closed.
uint16_t closedPort(int type) {
    int s = ::socket(AF_INET, type, 0);
    sockaddr_in in = loopback(0);
    ::bind(s, reinterpret_cast<sockaddr *>(&in), sizeof in);
    // Binding to port 0 lets the kernel choose a free port, so the choice has to be read back
    // before the socket is closed.
    socklen_t len = sizeof in;
    ::getsockname(s, reinterpret_cast<sockaddr *>(&in), &len);
    ::close(s);
    return ntohs(in.sin_port);
}

TEST(PlatSock, RefusedNonBlockingConnectShowsAsExceptionNotWritable) {
    plat::SOCKET s = plat::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_NE(s, plat::INVALID_SOCKET);
    unsigned long on = 1;
    ASSERT_EQ(plat::ioctlsocket(s, FIONBIO, &on), 0);
    sockaddr_in to = loopback(closedPort(SOCK_STREAM));
    int rc = plat::connect(s, reinterpret_cast<sockaddr *>(&to), sizeof to);
    // An immediate 0 is accepted as well; if connect does fail, the one error allowed is the one
    // that says it is under way.
    if (rc != 0) {
        EXPECT_EQ(plat::WSAGetLastError(), plat::WSAEWOULDBLOCK);
    }
    plat::fd_set w, e;
    plat::FdZero(&w);
    plat::FdZero(&e);
    plat::FdSet(s, &w);
    plat::FdSet(s, &e);
    timeval tv{5, 0};
    // POSIX select marks a failed connect as writable. The layer has to report it in the exception
    // set alone, so the count is 1 and not 2.
    EXPECT_EQ(plat::select(0, nullptr, &w, &e, &tv), 1);
    EXPECT_FALSE(plat::FdIsSet(s, &w));
    EXPECT_TRUE(plat::FdIsSet(s, &e));
    int err = 0, len = sizeof err;
    // On POSIX, reading SO_ERROR clears it, so select's own look at the socket must not use up the
    // refusal before the caller asks for it.
    ASSERT_EQ(plat::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char *>(&err), &len), 0);
    EXPECT_EQ(err, plat::WSAECONNREFUSED);
    EXPECT_EQ(plat::closesocket(s), 0);
    EXPECT_EQ(plat::closesocket(s), plat::SOCKET_ERROR);
    EXPECT_EQ(errno, plat::WSAENOTSOCK);
}

TEST(PlatSock, DatagramToAClosedPortReportsReset) {
    plat::SOCKET s = plat::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to = loopback(closedPort(SOCK_DGRAM));
    // The send itself succeeds with one byte. The refusal comes back afterwards and makes the
    // socket readable, which is why select stands before recvfrom.
    ASSERT_EQ(plat::sendto(s, "x", 1, 0, reinterpret_cast<sockaddr *>(&to), sizeof to), 1);
    plat::fd_set r;
    plat::FdZero(&r);
    plat::FdSet(s, &r);
    timeval tv{5, 0};
    ASSERT_EQ(plat::select(0, &r, nullptr, nullptr, &tv), 1);
    char buf[8];
    EXPECT_EQ(plat::recvfrom(s, buf, sizeof buf, 0, nullptr, nullptr), plat::SOCKET_ERROR);
    EXPECT_EQ(plat::WSAGetLastError(), plat::WSAECONNRESET);
    // The Winsock code is left in errno too, so code that reads either one sees the same error.
    EXPECT_EQ(errno, plat::WSAECONNRESET);
    // Connected: the refusal reads as 10061.
    ASSERT_EQ(plat::connect(s, reinterpret_cast<sockaddr *>(&to), sizeof to), 0);
    ASSERT_EQ(plat::send(s, "x", 1, 0), 1);
    // select rewrites the set it is given, so the set is filled again before the next wait.
    plat::FdZero(&r);
    plat::FdSet(s, &r);
    ASSERT_EQ(plat::select(0, &r, nullptr, nullptr, &tv), 1);
    EXPECT_EQ(plat::recv(s, buf, sizeof buf, 0), plat::SOCKET_ERROR);
    EXPECT_EQ(plat::WSAGetLastError(), plat::WSAECONNREFUSED);
    plat::closesocket(s);
}

TEST(PlatSock, SendToAClosedPeerFailsWithoutSigpipe) {
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    ::close(sv[1]);
    // By POSIX default this send would raise SIGPIPE and end the whole test process; here it must
    // come back as an ordinary error.
    EXPECT_EQ(plat::send(sv[0], "abc", 3, 0), plat::SOCKET_ERROR);
    EXPECT_EQ(errno, plat::WSAECONNRESET);
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    ::close(p[0]);
    EXPECT_EQ(::write(p[1], "a", 1), -1);  // the layer ignores SIGPIPE: we are still here
    // The plain write does not pass through the layer's send, so errno holds the native EPIPE and
    // not a Winsock code.
    EXPECT_EQ(errno, EPIPE);
    ::close(p[1]);
    ::close(sv[0]);
}

TEST(PlatSock, SetsHoldUpTo2048AndTimeOut) {
    static plat::fd_set set;
    plat::FdZero(&set);
    // More numbers are added than the set has room for, and the count stops at the limit instead
    // of running past the array. They need not be open sockets, since adding one only stores its
    // value.
    for (int i = 0; i < 3000; ++i) plat::FdSet(10000 + i, &set);
    EXPECT_EQ(set.fd_count, plat::kFdSetSize);
    plat::FdClr(10000, &set);
    EXPECT_FALSE(plat::FdIsSet(10000, &set));
    plat::SOCKET s = plat::socket(AF_INET, SOCK_DGRAM, 0);
    plat::fd_set r;
    plat::FdZero(&r);
    plat::FdSet(s, &r);
    timeval tv{0, 50000};
    EXPECT_EQ(plat::select(0, &r, nullptr, nullptr, &tv), 0);
    // A timeout leaves the set empty, so a socket that was waited for must be added again.
    EXPECT_EQ(r.fd_count, 0u);
    plat::FdZero(&r);
    // With no socket in any set Winsock refuses the call, where POSIX select would simply sleep
    // for the timeout.
    EXPECT_EQ(plat::select(0, &r, nullptr, nullptr, &tv), plat::SOCKET_ERROR);
    EXPECT_EQ(plat::WSAGetLastError(), plat::WSAEINVAL);
    plat::closesocket(s);
}

// A select that cannot build its wait list fails as Winsock does without buffer space: no
// exception reaches the caller, and a full result follows once memory is there.
TEST(PlatSock, SelectOutOfMemoryFailsWithNoBuffers) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    ASSERT_EQ(write(sv[1], "x", 1), 1);
    // The set and the timeout are built afresh in each step because select may change them. The
    // byte written before the sweep is never read, so the descriptor is ready in each run and only
    // the failed allocation can change the result.
    qrntest::sweepAllocations([&](qrntest::AllocStep &step) {
        plat::fd_set r;
        plat::FdZero(&r);
        plat::FdSet(sv[0], &r);
        timeval tv{1, 0};
        const int rc = step.run([&] { return plat::select(0, &r, nullptr, nullptr, &tv); });
        if (step.failed()) {
            EXPECT_EQ(rc, plat::SOCKET_ERROR);
            EXPECT_EQ(plat::WSAGetLastError(), plat::WSAENOBUFS);
        } else {
            EXPECT_EQ(rc, 1);
            EXPECT_TRUE(plat::FdIsSet(sv[0], &r));
        }
    });
    close(sv[0]);
    close(sv[1]);
}

TEST(PlatSock, IPv6SocketsAreIPv6OnlyAndOpenTypeIsPerThread) {
    plat::SOCKET s = plat::socket(AF_INET6, SOCK_STREAM, 0);
    if (s == plat::INVALID_SOCKET) GTEST_SKIP() << "no IPv6 here";
    int v = 0;
    socklen_t len = sizeof v;
    // Asked of the native call, to see what the descriptor really has. Linux leaves this option
    // off by default while Winsock has it on, so the layer must set it when it creates the socket.
    ASSERT_EQ(::getsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &v, &len), 0);
    EXPECT_EQ(v, 1);
    int ex = 1;
    EXPECT_EQ(plat::setsockopt(s, SOL_SOCKET, plat::SO_EXCLUSIVEADDRUSE,
                               reinterpret_cast<char *>(&ex), sizeof ex),
              0);
    // The open type belongs to the thread and not to a socket, so it is set and read back with
    // INVALID_SOCKET.
    int type = plat::SO_SYNCHRONOUS_ALERT, got = 0, glen = sizeof got;
    EXPECT_EQ(plat::setsockopt(plat::INVALID_SOCKET, SOL_SOCKET, plat::SO_OPENTYPE,
                               reinterpret_cast<char *>(&type), sizeof type),
              0);
    EXPECT_EQ(plat::getsockopt(plat::INVALID_SOCKET, SOL_SOCKET, plat::SO_OPENTYPE,
                               reinterpret_cast<char *>(&got), &glen),
              0);
    EXPECT_EQ(got, plat::SO_SYNCHRONOUS_ALERT);
    plat::closesocket(s);
}

TEST(PlatSock, AddressStrings) {
    // Each text is parsed and formatted again. The two texts differ only where brackets come
    // without a port: "[fe80::1]" comes back as "fe80::1".
    struct Row {
        const char *text;
        int family;
        const char *back;
    } rows[] = {
        {"10.1.2.3", AF_INET, "10.1.2.3"},
        {"10.1.2.3:80", AF_INET, "10.1.2.3:80"},
        {"::1", AF_INET6, "::1"},
        {"[::1]:80", AF_INET6, "[::1]:80"},
        {"fe80::1%2", AF_INET6, "fe80::1%2"},
        {"[fe80::1%2]:8080", AF_INET6, "[fe80::1%2]:8080"},
        {"[fe80::1]", AF_INET6, "fe80::1"},
    };
    for (const auto &r : rows) {
        // sockaddr_storage has room for either family. len goes in as that room and comes out as
        // the size of the parsed address, which the formatting call then needs.
        sockaddr_storage ss{};
        int len = sizeof ss;
        ASSERT_EQ(plat::WSAStringToAddressA(r.text, r.family, nullptr,
                                            reinterpret_cast<sockaddr *>(&ss), &len),
                  0)
            << r.text;
        char out[64];
        plat::DWORD outLen = sizeof out;
        ASSERT_EQ(plat::WSAAddressToStringA(reinterpret_cast<sockaddr *>(&ss),
                                            static_cast<plat::DWORD>(len), nullptr, out, &outLen),
                  0);
        EXPECT_STREQ(out, r.back);
        // The length includes the NUL, so "::1" gives 4.
        EXPECT_EQ(outLen, std::strlen(r.back) + 1);
    }
    sockaddr_in in = loopback(80);
    char small[4];
    plat::DWORD outLen = sizeof small;
    EXPECT_EQ(plat::WSAAddressToStringA(reinterpret_cast<sockaddr *>(&in), sizeof in, nullptr,
                                        small, &outLen),
              plat::SOCKET_ERROR);
    EXPECT_EQ(plat::WSAGetLastError(), plat::WSAEFAULT);
    EXPECT_EQ(outLen, sizeof("127.0.0.1:80"));
}

}  // namespace
