/*
 * Checks the conversion of socket addresses to and from text, their comparison and classification,
 * the IPv4-mapped form, and the lookups built on them. Small helpers turn literals into zeroed
 * storage, and most tests walk a table of inputs and expected answers. The IPv6 switch is shared
 * by the whole process, so a test that depends on it sets it first. Tests that look up names
 * install a fake resolver and detach it at the end, which keeps them independent of the network.
 */
#include "net/sockaddr.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>

#include "net/hostent.h"
#include "plat/resolver.h"
#include "plat/sock.h"
#include "plat/testkit/resolver.h"

namespace {

sockaddr_storage v4(const char *text, uint16_t port = 0) {
    sockaddr_storage ss{};
    auto *in = reinterpret_cast<sockaddr_in *>(&ss);
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
    // ASSERT cannot be used in a function that returns a value. A bad literal is therefore
    // recorded as a failure with its text, and the address stays zero.
    EXPECT_EQ(inet_pton(AF_INET, text, &in->sin_addr), 1) << text;
    return ss;
}

sockaddr_storage v6(const char *text, uint16_t port = 0, uint32_t scope = 0) {
    sockaddr_storage ss{};
    auto *in6 = reinterpret_cast<sockaddr_in6 *>(&ss);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(port);
    // The scope id is kept in host order, unlike the port.
    in6->sin6_scope_id = scope;
    EXPECT_EQ(inet_pton(AF_INET6, text, &in6->sin6_addr), 1) << text;
    return ss;
}

// The result points into the caller's storage, so a setter called through it changes the original
// object.
sockaddr *sa(sockaddr_storage &ss) {
    return reinterpret_cast<sockaddr *>(&ss);
}

TEST(SockaddrNtop, TextWithAndWithoutPort) {
    struct Row {
        sockaddr_storage addr;
        int size;
        int flag;
        const char *want;
    } rows[] = {
        {v4("10.1.2.3", 6881), 64, 1, "10.1.2.3:6881"},
        {v4("10.1.2.3", 0), 64, 1, "10.1.2.3"},
        {v4("10.1.2.3", 6881), 10, 1, "10.1.2.3"},  // the suffix does not fit
        {v4("10.1.2.3", 6881), 13, 1, "10.1.2.3"},  // 13 characters with the suffix
        {v4("10.1.2.3", 6881), 14, 1, "10.1.2.3:6881"},
        {v4("10.1.2.3", 6881), 64, 0, "10.1.2.3"},
        {v6("2001:db8::1", 80), 64, 1, "2001:db8::1:80"},
        {v6("fe80::1", 0, 3), 64, 1, "fe80::1%3"},
        {v6("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", 65535, 4294967295u), 128, 1,
         "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff%4294967295:65535"},
    };
    for (auto &r : rows) {
        char buf[128];
        ASSERT_EQ(qrn::sockaddr_ntop(sa(r.addr), buf, r.size, r.flag), buf) << r.want;
        EXPECT_STREQ(buf, r.want);
    }
    char small[8];
    auto a = v4("10.1.2.3");
    // The address needs 9 bytes with its terminator. A port that does not fit is dropped, but an
    // address that does not fit is a failure.
    EXPECT_EQ(qrn::sockaddr_ntop(sa(a), small, sizeof small, 1), nullptr);
    sockaddr_storage cleared{};
    EXPECT_EQ(qrn::sockaddr_ntop(sa(cleared), small, sizeof small, 1), nullptr);
    EXPECT_EQ(qrn::sockaddr_ntop(nullptr, small, sizeof small, 1), nullptr);
}

TEST(SockaddrPton, IPv6OnlyWithTheSwitch) {
    sockaddr_storage ss;
    qrn::sockaddr_setIPv6Enabled(0);
    EXPECT_EQ(qrn::sockaddr_pton(&ss, "127.0.0.1"), 0);
    EXPECT_EQ(ss.ss_family, AF_INET);
    // The same text is refused with the switch off and accepted with it on, so the switch governs
    // parsing too.
    EXPECT_EQ(qrn::sockaddr_pton(&ss, "::1"), -1);
    qrn::sockaddr_setIPv6Enabled(1);
    EXPECT_EQ(qrn::sockaddr_pton(&ss, "::1"), 0);
    EXPECT_EQ(ss.ss_family, AF_INET6);
    // Names are not looked up here; text that is no address fails.
    EXPECT_EQ(qrn::sockaddr_pton(&ss, "nohost"), -1);
    EXPECT_EQ(qrn::sockaddr_pton(&ss, nullptr), -1);
}

TEST(SockaddrText, AcceptsWhatTheStringConversionAccepts) {
    // The two number columns are the expected answers for IPv4 and IPv6. A colon must be followed
    // by a port of at most 65535, and leading zeros and spaces are refused. With IPv6 a port needs
    // closed brackets followed by a colon, so "[::1]80" fails.
    struct Row {
        const char *text;
        int v4, v6;
    } rows[] = {
        {"10.1.2.3", 1, 0},       {"10.1.2.3:80", 1, 0},    {"010.1.2.3", 0, 0},
        {"10.1.2", 0, 0},         {"10.1.2.256", 0, 0},     {"10.1.2.3:", 0, 0},
        {"10.1.2.3:65536", 0, 0}, {" 10.1.2.3", 0, 0},      {"::1", 0, 1},
        {"[::1]:80", 0, 1},       {"[fe80::1%2]:80", 0, 1}, {"fe80::1%2", 0, 1},
        {"[::1", 0, 0},           {"[::1]80", 0, 0},        {"", 0, 0},
        {"host.example", 0, 0},
    };
    for (const auto &r : rows) {
        EXPECT_EQ(qrn::sockaddr_isIPv4Text(r.text), r.v4) << r.text;
        EXPECT_EQ(qrn::sockaddr_isIPv6Text(r.text), r.v6) << r.text;
    }
    EXPECT_EQ(qrn::sockaddr_isIPv4Text(nullptr), 0);
    sockaddr_storage ss;
    // One text fills three fields: the address, the port after the bracket and the scope after the
    // percent sign.
    ASSERT_EQ(qrn::wsaInetPton(AF_INET6, "[fe80::1%2]:80", &ss), 1);
    auto *in6 = reinterpret_cast<sockaddr_in6 *>(&ss);
    EXPECT_EQ(ntohs(in6->sin6_port), 80);
    EXPECT_EQ(in6->sin6_scope_id, 2u);
    EXPECT_EQ(qrn::wsaInetPton(AF_INET, "1.2.3", &ss), -1);
    EXPECT_EQ(errno, 10022);
}

TEST(SockaddrCompare, FamiliesPortsAndMappedForms) {
    auto a = v4("10.0.0.1", 1), b = v4("10.0.0.1", 2), c = v4("10.0.0.2", 1);
    auto m = v6("::ffff:10.0.0.1"), six = v6("::1");
    // a and b differ in their port alone, which this comparison ignores.
    EXPECT_EQ(qrn::sockaddr_cmpAddr(sa(a), sa(b)), 0);
    EXPECT_NE(qrn::sockaddr_cmpAddr(sa(a), sa(c)), 0);
    // Different families give -1, and so does a null address. Since unequal addresses are non-zero
    // as well, only 0 has a clear meaning: the same address.
    EXPECT_EQ(qrn::sockaddr_cmpAddr(sa(a), sa(m)), -1);
    EXPECT_EQ(qrn::sockaddr_cmpAddr(nullptr, sa(m)), -1);
    // This variant looks through the mapped form on either side, so both argument orders must
    // agree.
    EXPECT_EQ(qrn::sockaddr_cmpAddrMapped(sa(m), sa(a)), 0);
    EXPECT_EQ(qrn::sockaddr_cmpAddrMapped(sa(a), sa(m)), 0);
    EXPECT_NE(qrn::sockaddr_cmpAddrMapped(sa(c), sa(m)), 0);
    EXPECT_EQ(qrn::sockaddr_portsDiffer(sa(a), sa(b)), 1);
    EXPECT_EQ(qrn::sockaddr_portsDiffer(sa(a), sa(c)), 0);
    // Across families the answer is -1, which a plain truth test would take for "differ".
    EXPECT_EQ(qrn::sockaddr_portsDiffer(sa(a), sa(six)), -1);
}

TEST(SockaddrPort, SetGetAndLength) {
    auto a = v4("10.0.0.1", 7);
    EXPECT_EQ(qrn::sockaddr_setPort(sa(a), -1), -1);
    EXPECT_EQ(qrn::sockaddr_getPort(sa(a)), htons(7));
    EXPECT_EQ(qrn::sockaddr_setPort(sa(a), 65536), -1);  // never stored as 0
    EXPECT_EQ(qrn::sockaddr_getPort(sa(a)), htons(7));
    // Ports go in and come out in network order, hence htons on both sides.
    EXPECT_EQ(qrn::sockaddr_setPort(sa(a), htons(9)), 0);
    EXPECT_EQ(qrn::sockaddr_getPort(sa(a)), htons(9));
    sockaddr_storage cleared{};
    EXPECT_EQ(qrn::sockaddr_len(sa(cleared)), -1);
    // Port and length report an unset family as -1, a value that no real port can have.
    EXPECT_EQ(qrn::sockaddr_getPort(sa(cleared)), -1);
    EXPECT_EQ(qrn::sockaddr_len(sa(a)), 16);
    auto six = v6("::1");
    EXPECT_EQ(qrn::sockaddr_len(sa(six)), 28);
}

TEST(SockaddrKind, AnyAndLoopback) {
    struct Row {
        sockaddr_storage addr;
        int any, loop;
    } rows[] = {
        {v4("0.0.0.0"), 1, 0},
        {v4("127.0.0.1"), 0, 1},
        {v4("127.0.0.2"), 0, 0},
        {v6("::"), 1, 0},
        {v6("::1"), 0, 1},
        {v6("::ffff:127.0.0.1"), 0, 1},
        {v6("::ffff:127.0.0.2"), 0, 0},
        {v6("2001:db8::1"), 0, 0},
    };
    for (auto &r : rows) {
        EXPECT_EQ(qrn::sockaddr_isAddrKind(sa(r.addr), qrn::SOCKADDR_KIND_ANY), r.any);
        EXPECT_EQ(qrn::sockaddr_isAddrKind(sa(r.addr), qrn::SOCKADDR_KIND_LOOPBACK), r.loop);
    }
    auto a = v4("10.0.0.1", 5);
    EXPECT_EQ(qrn::sockaddr_setAddrKind(sa(a), qrn::SOCKADDR_KIND_LOOPBACK), 0);
    EXPECT_EQ(qrn::sockaddr_isAddrKind(sa(a), qrn::SOCKADDR_KIND_LOOPBACK), 1);
    // Setting the kind replaces the address and leaves the port alone.
    EXPECT_EQ(qrn::sockaddr_getPort(sa(a)), htons(5));
    EXPECT_EQ(qrn::sockaddr_setAddrKind(sa(a), 3), -1);
}

TEST(SockaddrClass, GlobalUnicast) {
    // Link-local is a 10-bit prefix, fe80 to febf, so "febf::1" is its upper edge and "fe00::1"
    // lies outside it. Mapped and IPv4-compatible addresses are not global, while the
    // documentation prefix 2001:db8 counts as global here.
    struct Row {
        const char *text;
        int global;
    } rows[] = {
        {"::", 0},        {"::1", 0},         {"ff02::1", 0},
        {"fe80::1", 0},   {"fec0::1", 0},     {"::ffff:1.2.3.4", 0},
        {"::1.2.3.4", 0}, {"2001:db8::1", 1}, {"febf::1", 0},
        {"fe00::1", 1},
    };
    for (const auto &r : rows) {
        auto a = v6(r.text);
        EXPECT_EQ(qrn::sockaddr_isGlobalUnicast(reinterpret_cast<sockaddr_in6 *>(&a)), r.global)
            << r.text;
    }
}

TEST(SockaddrMap, MapAndUnmapKeepThePort) {
    auto a = v4("10.0.0.1", 77);
    sockaddr_in6 *m = qrn::sockaddr_mapV4(sa(a));
    ASSERT_NE(m, nullptr);
    char text[64];
    inet_ntop(AF_INET6, &m->sin6_addr, text, sizeof text);
    EXPECT_STREQ(text, "::ffff:10.0.0.1");
    EXPECT_EQ(ntohs(m->sin6_port), 77);
    sockaddr_storage *u = qrn::sockaddr_unmapV4(reinterpret_cast<sockaddr *>(m));
    ASSERT_NE(u, nullptr);
    // Mapping and unmapping must give back the same address, and the next line checks the port as
    // well.
    EXPECT_EQ(qrn::sockaddr_cmpAddr(sa(*u), sa(a)), 0);
    EXPECT_EQ(qrn::sockaddr_getPort(sa(*u)), htons(77));
    EXPECT_EQ(qrn::sockaddr_mapV4(nullptr), nullptr);
    // A plain IPv4 address is not passed through: unmapping it gives null.
    EXPECT_EQ(qrn::sockaddr_unmapV4(sa(a)), nullptr);
}

TEST(SockaddrUsable, IPv6NeedsTheSwitchAndABindableGlobalAddress) {
    plat::test::installFakeResolver();
    qrn::sockaddr_setIPv6Enabled(0);
    EXPECT_EQ(qrn::sockaddr_ipv4Usable(), 1);
    EXPECT_EQ(qrn::sockaddr_ipv6Usable(), 0);  // switch off
    qrn::sockaddr_setIPv6Enabled(1);
    // The host name has only a link-local address: undecided, asked again on every call.
    plat::test::fakeAddHost("fakehost", {"fe80::1"});
    EXPECT_EQ(qrn::sockaddr_ipv6Usable(), -1);
    EXPECT_EQ(qrn::sockaddr_ipv6Usable(), -1);
    // Two undecided answers cost two lookups, so -1 was not remembered; the call made with the
    // switch off asked nothing.
    EXPECT_EQ(plat::test::fakeCalls("getaddrinfo"), 2);
    // ::1 is not global unicast either; a name that cannot be found answers 0 for good.
    plat::test::fakeFail("fakehost", EAI_NONAME);
    EXPECT_EQ(qrn::sockaddr_ipv6Usable(), 0);
    EXPECT_EQ(qrn::sockaddr_ipv6Usable(), 0);
    // Only the first of the two calls after the failure reached the resolver. The 0 is then kept
    // for the process, so a later test cannot expect another answer.
    EXPECT_EQ(plat::test::fakeCalls("getaddrinfo"), 3);
    plat::setResolver(nullptr);
}

TEST(SockaddrLookup, SwitchForcesIPv4AndPortBecomesService) {
    plat::test::installFakeResolver();
    // The IPv6 address is listed first, so the IPv4 result below cannot be a matter of order.
    plat::test::fakeAddHost("dual", {"2001:db8::7", "10.0.0.7"});
    qrn::sockaddr_setIPv6Enabled(0);
    addrinfo *chain = nullptr;
    ASSERT_EQ(qrn::my_getaddrinfo_("dual", 6881, 0, AF_UNSPEC, SOCK_STREAM, &chain), 0);
    ASSERT_NE(chain, nullptr);
    EXPECT_EQ(chain->ai_family, AF_INET);
    EXPECT_EQ(chain->ai_next, nullptr);
    EXPECT_EQ(ntohs(reinterpret_cast<sockaddr_in *>(chain->ai_addr)->sin_port), 6881);
    // The list came through the fake resolver, so it is released before that is detached.
    plat::freeaddrinfo(chain);
    // The lookup error is the return value itself, not a -1 with a separate code.
    EXPECT_EQ(qrn::my_getaddrinfo_("missing", -1, 0, AF_UNSPEC, SOCK_STREAM, &chain), 11001);
    plat::setResolver(nullptr);
}

TEST(HostentText, PortByHostAndAddressTexts) {
    // The index is added to the port in the text: 6878 + 2 = 6880. Index 3 still counts, while 7
    // and -1 fall back to the plain port. Without a port in the text the answer is -1.
    struct Row {
        const char *text;
        int index, want;
    } rows[] = {{"hostA:6878", 2, 6880}, {"hostA:6878", 0, 6878},  {"hostA:6878", 3, 6881},
                {"hostA:6878", 7, 6878}, {"hostA:6878", -1, 6878}, {"hostA", 1, -1}};
    for (const auto &r : rows) EXPECT_EQ(qrn::Getportbyhost_(r.text, r.index), r.want);
    auto a = v4("10.9.8.7", 6881);
    EXPECT_STREQ(qrn::sockaddrInText(reinterpret_cast<sockaddr_in *>(&a)), "10.9.8.7:6881");
    char name[] = "node1.example.com";
    char *dot = qrn::cutAtFirstDot(name);
    ASSERT_NE(dot, nullptr);
    // The cut is made in place, so the argument must be writable. The result points to where the
    // dot was, which now holds the terminator.
    EXPECT_EQ(dot, name + 5);
    EXPECT_STREQ(name, "node1");
    char bare[] = "node1";
    EXPECT_EQ(qrn::cutAtFirstDot(bare), nullptr);
}

TEST(HostentText, NtopCutsThePortAndBrackets) {
    struct Row {
        sockaddr_storage addr;
        int size;
        const char *want;  // null: fails
    } rows[] = {
        {v4("10.1.2.3", 99), 46, "10.1.2.3"},     {v4("10.1.2.3", 0), 9, "10.1.2.3"},
        {v4("10.1.2.3", 0), 8, nullptr},          {v6("2001:db8::1", 443), 46, "2001:db8::1"},
        {v6("fe80::1", 443, 5), 46, "fe80::1%5"}, {v6("::ffff:1.2.3.4", 0), 46, "::ffff:1.2.3.4"},
    };
    for (auto &r : rows) {
        char buf[64];
        char *got = qrn::wsaInetNtop(r.addr.ss_family, sa(r.addr), buf, r.size);
        if (!r.want) {
            EXPECT_EQ(got, nullptr);
        } else {
            ASSERT_NE(got, nullptr) << r.want;
            EXPECT_STREQ(got, r.want);
        }
    }
    auto a = v4("10.1.2.3");
    char buf[64];
    EXPECT_EQ(qrn::wsaInetNtop(AF_INET6, sa(a), buf, sizeof buf), nullptr);  // family mismatch
}

}  // namespace
