/*
 * Tests the choice of a preferred address among several, from the bit comparison up to whole
 * lookup results. A text of address/length words is parsed into a mask list, and the list, or the
 * text directly, is applied to a hostent or an addrinfo chain, which is reordered in place. The
 * return codes seen throughout are 1 for a match, 0 for none and 3 for a missing list; the list
 * forms also give 2 for a single address. Sorting by family and the caller-buffer host lookup are
 * tested last, and both install a fake resolver that they have to remove again.
 */
#include "net/addrpref.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "net/sockaddr.h"
#include "plat/resolver.h"
#include "plat/testkit/resolver.h"

namespace {

// One expected result. The in field is compared with the matcher's return value as it is, so it
// must hold the exact number and not merely something non-zero.
struct PrefixRow {
    const char *addr;
    const char *net;
    int bits;
    int in;
};
#include "prefix_table.inc"

TEST(PrefixMatch, AgreesWithPythonIpaddress) {
    for (const auto &r : kPrefix4) {
        in_addr a, n;
        ASSERT_EQ(inet_pton(AF_INET, r.addr, &a), 1);
        ASSERT_EQ(inet_pton(AF_INET, r.net, &n), 1);
        // Both addresses go in as inet_pton stores them, in network byte order and without
        // conversion.
        EXPECT_EQ(qrn::ipv4PrefixMatch(a.s_addr, n.s_addr, r.bits), r.in)
            << r.addr << " " << r.net << "/" << r.bits;
    }
    for (const auto &r : kPrefix6) {
        in6_addr a, n;
        ASSERT_EQ(inet_pton(AF_INET6, r.addr, &a), 1);
        ASSERT_EQ(inet_pton(AF_INET6, r.net, &n), 1);
        EXPECT_EQ(qrn::ipv6PrefixMatch(a.s6_addr, n.s6_addr, r.bits), r.in)
            << r.addr << " " << r.net << "/" << r.bits;
    }
}

// A hostent over the given IPv4 addresses, owned by the test.
struct Host {
    // The hostent points into ptrs, and ptrs points into addrs, so a copied Host would still refer
    // to the vectors of the original.
    std::vector<in_addr> addrs;
    std::vector<char *> ptrs;
    hostent h{};
    explicit Host(std::vector<const char *> texts) {
        // Sized once before any address is taken: growing the vector later would move its elements
        // and leave the pointers dangling.
        addrs.resize(texts.size());
        for (std::size_t i = 0; i < texts.size(); ++i) inet_pton(AF_INET, texts[i], &addrs[i]);
        for (auto &a : addrs) ptrs.push_back(reinterpret_cast<char *>(&a));
        // The null entry ends h_addr_list; for an empty host it is the only entry.
        ptrs.push_back(nullptr);
        h.h_name = const_cast<char *>("host");
        h.h_addrtype = AF_INET;
        h.h_length = 4;
        h.h_addr_list = ptrs.data();
    }
    std::string at(int i) const {
        char buf[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, h.h_addr_list[i], buf, sizeof buf);
        return buf;
    }
};

TEST(PreferHostent, SwapsTheFirstPreferredAddressToTheFront) {
    Host host({"192.168.0.5", "10.2.0.1", "10.1.3.4"});
    EXPECT_EQ(qrn::preferHostentAddrStr(&host.h, "10.1.0.0/16 192.168.0.0/24"), 1);
    EXPECT_EQ(host.at(0), "10.1.3.4");
    EXPECT_EQ(host.at(1), "10.2.0.1");
    EXPECT_EQ(host.at(2), "192.168.0.5");

    Host again({"192.168.0.5", "10.2.0.1", "10.1.3.4"});
    qrn::ipMaskList *list = nullptr;
    ASSERT_EQ(qrn::parseIpMaskList_("10.1.0.0/16 192.168.0.0/24", &list), 0);
    ASSERT_EQ(list->count, 2);
    EXPECT_EQ(qrn::preferHostentAddr(&again.h, list), 1);
    EXPECT_EQ(again.at(0), "10.1.3.4");
    EXPECT_EQ(qrn::preferHostentAddr(&again.h, nullptr), 3);
    EXPECT_EQ(qrn::preferHostentAddrStr(&again.h, nullptr), 3);

    Host single({"172.16.0.1"});
    EXPECT_EQ(qrn::preferHostentAddr(&single.h, list), 2);
    Host none({});
    EXPECT_EQ(qrn::preferHostentAddr(&none.h, list), 0);
    Host two({"172.16.0.1", "172.16.0.2"});
    EXPECT_EQ(qrn::preferHostentAddr(&two.h, list), 0);
    qrn::freeIpMaskList(list);
    EXPECT_EQ(qrn::freeIpMaskList(nullptr), -1);
}

TEST(PreferHostent, HostRouteAndZeroBits) {
    Host a({"10.0.0.2", "10.0.0.1"});
    EXPECT_EQ(qrn::preferHostentAddrStr(&a.h, "10.0.0.1/32"), 1);
    EXPECT_EQ(a.at(0), "10.0.0.1");
    Host b({"10.0.0.2", "10.0.0.1"});
    EXPECT_EQ(qrn::preferHostentAddrStr(&b.h, "10.0.0.9/32"), 0);
    EXPECT_EQ(qrn::preferHostentAddrStr(&b.h, "10.0.0.1/0"), 1);
    EXPECT_EQ(b.at(0), "10.0.0.2");  // 0 bits match the first address already
}

TEST(MaskList, SyntaxChecksAndTheGapThatEndsTheList) {
    struct Row {
        const char *text;
        int check;
        int items;  // parsed items, -1 for no list
    } rows[] = {
        {"10.1.0.0/16 192.168.0.0/24", 0, 2},
        {"10.1.0.0/16  192.168.0.0/24", -1, 1},  // two blanks end the list
        {"10.1.0.0/", 0, 1},                     // empty length counts as 0
        {"10.1.0.0/33", -1, 0},
        {"10.1.0.0/032", 0, 1},  // leading zeros: the value counts
        {"10.1.0.0/0033", -1, 0},
        {"10.1.0.0/1a", -1, 0},
        {"10.1.0.0", -1, 0},
        {"255.255.255.255/8", -1, 0},
        {"010.1.0.0/8", -1, 0},  // strict decimal
        {"10.1.0/8", -1, 0},
        {"bad 10.1.0.0/8", -1, 1},
    };
    for (const auto &r : rows) {
        EXPECT_EQ(qrn::checkIpMaskList(r.text), r.check) << r.text;
        qrn::ipMaskList *list = nullptr;
        // Parsing succeeds and hands out a list even when no word was usable, so the caller has a
        // list to free in that case too.
        ASSERT_EQ(qrn::parseIpMaskList_(r.text, &list), 0) << r.text;
        ASSERT_NE(list, nullptr);
        EXPECT_EQ(list->count, r.items) << r.text;
        qrn::freeIpMaskList(list);
    }
    EXPECT_EQ(qrn::checkIpMaskList(nullptr), 0);
    // A marker value that is compared and never dereferenced; it shows that a null text leaves the
    // output pointer unwritten.
    qrn::ipMaskList *untouched = reinterpret_cast<qrn::ipMaskList *>(0x1);
    EXPECT_EQ(qrn::parseIpMaskList_(nullptr, &untouched), 0);
    EXPECT_EQ(untouched, reinterpret_cast<qrn::ipMaskList *>(0x1));
    EXPECT_EQ(qrn::parseIpMaskList_("10.0.0.0/8", nullptr), -1);
    EXPECT_EQ(qrn::checkDottedQuad("1.2.3.4"), 0);
    EXPECT_EQ(qrn::checkDottedQuad("1..3.4"), -1);
    EXPECT_EQ(qrn::checkDottedQuad("1.2.3"), -1);
}

TEST(MaskList, SplitFirstWordCutsOnlyTheLastWord) {
    // Room for four characters and the terminator.
    char buf[5];
    // A word that does not fit and has another behind it leaves the buffer empty, while the
    // returned pointer still moves on to "gh". The same length as the last word is cut to "abcd",
    // and null says that no more words follow.
    const char *rest = qrn::splitFirstWord("abcdef gh", buf, sizeof buf);
    EXPECT_STREQ(buf, "");
    ASSERT_NE(rest, nullptr);
    EXPECT_STREQ(rest, "gh");
    EXPECT_EQ(qrn::splitFirstWord("abcdefgh", buf, sizeof buf), nullptr);
    EXPECT_STREQ(buf, "abcd");
}

// A chain of nodes in one allocation each, canonical names with malloc, as the C library does.
addrinfo *node(const char *text, const char *canon = nullptr) {
    // The socket address lies in the same block right behind the node, large enough for either
    // family, so one free releases both. The zeroed memory also leaves ai_next and ai_canonname
    // null.
    auto *ai = static_cast<addrinfo *>(std::calloc(1, sizeof(addrinfo) + sizeof(sockaddr_storage)));
    ai->ai_addr = reinterpret_cast<sockaddr *>(ai + 1);
    if (std::strchr(text, ':')) {
        auto *in6 = reinterpret_cast<sockaddr_in6 *>(ai->ai_addr);
        in6->sin6_family = AF_INET6;
        inet_pton(AF_INET6, text, &in6->sin6_addr);
        ai->ai_family = AF_INET6;
        ai->ai_addrlen = sizeof *in6;
    } else {
        auto *in = reinterpret_cast<sockaddr_in *>(ai->ai_addr);
        in->sin_family = AF_INET;
        inet_pton(AF_INET, text, &in->sin_addr);
        ai->ai_family = AF_INET;
        ai->ai_addrlen = sizeof *in;
    }
    if (canon) ai->ai_canonname = strdup(canon);
    return ai;
}

// Links the nodes in the given order. The last one keeps the null ai_next it was created with, and
// the i + 1 form of the condition avoids wrapping below zero for an empty vector.
addrinfo *chainOf(std::vector<addrinfo *> nodes) {
    for (std::size_t i = 0; i + 1 < nodes.size(); ++i) nodes[i]->ai_next = nodes[i + 1];
    return nodes.empty() ? nullptr : nodes[0];
}

// Frees from the current head, so after a reordering it must be given the updated pointer. The
// next link is read before its node is released.
void freeChain(addrinfo *c) {
    while (c) {
        addrinfo *n = c->ai_next;
        std::free(c->ai_canonname);
        std::free(c);
        c = n;
    }
}

std::string text(const addrinfo *ai) {
    char buf[INET6_ADDRSTRLEN];
    if (ai->ai_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in *>(ai->ai_addr)->sin_addr, buf,
                  sizeof buf);
    else
        inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6 *>(ai->ai_addr)->sin6_addr, buf,
                  sizeof buf);
    return buf;
}

std::vector<std::string> texts(const addrinfo *c) {
    std::vector<std::string> out;
    for (; c; c = c->ai_next) out.push_back(text(c));
    return out;
}

TEST(PreferAddrinfo, MovesThePreferredNodeToTheHead) {
    using V = std::vector<std::string>;
    addrinfo *c = chainOf({node("192.168.0.5"), node("10.2.0.1"), node("10.1.3.4")});
    EXPECT_EQ(qrn::preferAddrinfoStr(&c, "10.1.0.0/16 192.168.0.0/24"), 1);
    EXPECT_EQ(texts(c), (V{"10.1.3.4", "192.168.0.5", "10.2.0.1"}));
    freeChain(c);

    c = chainOf({node("192.168.0.5"), node("10.2.0.1"), node("10.1.3.4")});
    qrn::ipMaskList *list = nullptr;
    ASSERT_EQ(qrn::parseIpMaskList_("10.1.0.0/16 192.168.0.0/24", &list), 0);
    EXPECT_EQ(qrn::preferAddrinfo(&c, list), 1);
    EXPECT_EQ(texts(c), (V{"10.1.3.4", "192.168.0.5", "10.2.0.1"}));
    freeChain(c);
    c = chainOf({node("172.16.0.1")});
    EXPECT_EQ(qrn::preferAddrinfo(&c, list), 2);
    // The missing list is answered first: 3, even though the chain has a single node.
    EXPECT_EQ(qrn::preferAddrinfo(&c, nullptr), 3);
    // The text form does not share the single-node answer of the list form: it gives 0 for a lone
    // address that does not match.
    EXPECT_EQ(qrn::preferAddrinfoStr(&c, "10.0.0.0/8"), 0);
    freeChain(c);
    qrn::freeIpMaskList(list);

    c = chainOf({node("2001:db8::1"), node("2001:db9::1")});
    EXPECT_EQ(qrn::preferAddrinfoStr(&c, "2001:db9::/32"), 1);  // IPv6 words work here
    EXPECT_EQ(texts(c), (V{"2001:db9::1", "2001:db8::1"}));
    freeChain(c);
}

TEST(SortByFamily, IPv4FirstAndTheCanonicalNameMovesToTheHead) {
    using V = std::vector<std::string>;
    plat::test::installFakeResolver();
    qrn::sockaddr_setIPv6Enabled(1);
    plat::test::fakeAddHost("fakehost", {"2001:db8::5"});  // a global address that binds?
    // Both families count as usable only when IPv6 binds; either way, with option bit 0 clear
    // and IPv4 usable, IPv4 comes first.
    addrinfo *c =
        chainOf({node("2001:db8::1", "canon.example"), node("10.0.0.1"), node("2001:db8::2")});
    qrn::sortAddrinfoByFamily(&c, 0);
    EXPECT_EQ(texts(c), (V{"10.0.0.1", "2001:db8::1", "2001:db8::2"}));
    // The name was attached to the first IPv6 node. Callers look for it on the head of a chain, so
    // it has to move when another node becomes the head; the freeing below then releases it from
    // its new node.
    ASSERT_NE(c->ai_canonname, nullptr);
    EXPECT_STREQ(c->ai_canonname, "canon.example");
    freeChain(c);
    // The resolver is process-wide, so the fake one is taken out before other tests run.
    plat::setResolver(nullptr);
}

TEST(GetHostByNameR, ExactFitPassesOneByteLessFails) {
    plat::test::installFakeResolver();
    plat::test::fakeAddHost("h1", {"10.0.0.1", "10.0.0.2"}, "h1.example", {"a1", "alias2"});
    // Pointer arrays: 2 aliases + null, 2 addresses + null; two 4-byte addresses; the texts.
    const int need = static_cast<int>(6 * sizeof(char *) + 2 * 4 + sizeof("h1.example") +
                                      sizeof("a1") + sizeof("alias2"));
    // The needed size leaves no room for padding, so the buffer has to start on a pointer
    // boundary. With 8-byte pointers it is 48 + 8 + 21 = 77 bytes.
    alignas(alignof(char *)) char buf[256];
    hostent rec, *res = nullptr;
    int err = -1;
    ASSERT_EQ(qrn::getHostByNameR("h1", &rec, buf, need, &res, &err), 0);
    EXPECT_EQ(res, &rec);
    EXPECT_EQ(err, 0);
    EXPECT_STREQ(rec.h_name, "h1.example");
    EXPECT_STREQ(rec.h_aliases[1], "alias2");
    EXPECT_EQ(rec.h_aliases[2], nullptr);
    char a[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, rec.h_addr_list[1], a, sizeof a);
    EXPECT_STREQ(a, "10.0.0.2");
    EXPECT_EQ(qrn::getHostByNameR("h1", &rec, buf, need - 1, &res, &err), -1);
    // A failed call clears the result pointer, which still pointed to rec from the successful
    // call.
    EXPECT_EQ(res, nullptr);
    EXPECT_EQ(err, 11003);
    EXPECT_EQ(qrn::getHostByNameR(nullptr, &rec, buf, need, &res, &err), -1);
    EXPECT_EQ(err, 11003);
    EXPECT_EQ(qrn::getHostByNameR("missing", &rec, buf, need, &res, &err), -1);
    // An unknown name gives 11001, distinct from the 11003 given for a short buffer or a null
    // name.
    EXPECT_EQ(err, 11001);
    plat::setResolver(nullptr);
}

}  // namespace
