/*
 * Checks host lookups by name and by address against a hosts file written for the test and a fake
 * resolver that stands in for the system one. A test calls config first, because the filter, cache
 * and DHCP settings it writes decide how the later lookups behave. Results are read through three
 * pieces of shared state: the hostent or cache slot returned, the error number qnerrno, and the
 * fake's call counts, which tell a cached or file answer from a resolver answer. Ageing is
 * simulated by moving the test clock, so no test waits.
 */
#include "net/hostent.h"

#include <arpa/inet.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "base/confenv.h"
#include "base/error.h"
#include "plat/resolver.h"
#include "plat/test_fixture.h"

namespace {

using namespace qrn;
using plat::test::fakeAddHost;
using plat::test::fakeAddPtr;
using plat::test::fakeCalls;

class Hostent : public plat::test::StateRootTest {
protected:
    void SetUp() override {
        // The base set-up runs before root() is used to place the two directories.
        StateRootTest::SetUp();
        env_ = root().path("env");
        conf_ = root().path("conf");
        ASSERT_EQ(mkdir(env_.c_str(), 0755), 0);
        ASSERT_EQ(mkdir(conf_.c_str(), 0755), 0);
        setenv("QRN_ENVDIR", env_.c_str(), 1);
        // getMyHostName_ answers with this value, so a hosts line for hostA describes the local
        // host.
        setenv("VIRTUAL_HOSTNAME", "hostA", 1);
        // A value inherited from the caller's environment would keep lookups away from the fake
        // resolver and break the tests that expect its answers.
        unsetenv("DISABLE_HNAME_SERVER");
        plat::test::installFakeResolver();
    }
    // The resolver and the environment belong to the whole process, so they are put back before
    // the next test; the base class goes last, in reverse order of SetUp.
    void TearDown() override {
        plat::setResolver(nullptr);
        unsetenv("QRN_ENVDIR");
        unsetenv("VIRTUAL_HOSTNAME");
        unsetenv("DISABLE_HNAME_SERVER");
        StateRootTest::TearDown();
    }
    // Writes both files from scratch, so a second call replaces the first. extra is appended raw
    // and must bring its own newlines. Each stream is a temporary that closes at the end of its
    // statement, so the files are complete on return.
    void config(const std::string &extra, const std::string &hosts, bool tav = false) {
        std::ofstream(env_ + "/qrn.conf")
            << "QRN_CONFDIR=" << conf_
            << "\nQRN_SERVERDIR=/srv\nQRN_ENABLE_TAV=" << (tav ? "y" : "n") << "\n"
            << extra;
        std::ofstream(conf_ + "/hosts") << hosts;
    }
    // Takes four address bytes in network order; null gives an empty string because the buffer
    // starts empty.
    static std::string addrText(const char *addr) {
        char t[INET_ADDRSTRLEN] = "";
        if (addr) inet_ntop(AF_INET, addr, t, sizeof t);
        return t;
    }
    // Joins the addresses in list order, so comparing the text also checks the ranking. A null
    // record or list gives an empty string.
    static std::string addrs(const hostent *h) {
        std::string out;
        for (int i = 0; h && h->h_addr_list && h->h_addr_list[i]; ++i)
            out += (out.empty() ? "" : " ") + addrText(h->h_addr_list[i]);
        return out;
    }
    static in_addr ip(const char *text) {
        in_addr a{};
        inet_pton(AF_INET, text, &a);
        return a;
    }
    std::string env_, conf_;
};

// Two lines of one host ranked 1 and 0: the line scan picks rank 0, the hash cache puts it
// first; an address that matches no filter item hides its line.
TEST_F(Hostent, FilterRanksChooseAndOrder) {
    config("QRN_HOST_NET_FILTER=\"10.2.*.* 10.1.*.*\"\n",
           "10.1.0.5 hostp aliasp\n"
           "10.2.0.5 hostp\n"
           "10.9.0.9 hostq\n"
           "::1 hostv6\n"
           "garbage hostg\n");
    EXPECT_EQ(matchAddrWithQrnHostNetFilter("10.1.3.3"), 1);
    EXPECT_EQ(matchAddrWithQrnHostNetFilter("10.2.3.3"), 0);
    EXPECT_EQ(matchAddrWithQrnHostNetFilter("10.3.3.3"), -1);
    EXPECT_EQ(matchAddrWithQrnHostNetFilter(""), -1);
    hostent *h = my_gethostbyname("hostp");
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(addrs(h), "10.2.0.5 10.1.0.5");  // the hash cache's record, rank 0 first
    hostent *cached = gethashCacheEnt("hostp");
    ASSERT_NE(cached, nullptr);
    EXPECT_EQ(addrs(cached), "10.2.0.5 10.1.0.5");
    // Pointers are compared because an alias has to lead to the same record, not to an equal copy.
    EXPECT_EQ(gethashCacheEnt("aliasp"), cached);
    // These three names do stand in the file, but their lines give no usable address: one is
    // outside the filter, one is IPv6 and one does not parse.
    EXPECT_EQ(my_gethostbyname("hostq"), nullptr);
    EXPECT_EQ(my_gethostbyname("hostv6"), nullptr);
    EXPECT_EQ(my_gethostbyname("hostg"), nullptr);
    // Even the misses above stay within the hosts file; my_gethostbyname does not fall back to the
    // resolver.
    EXPECT_EQ(fakeCalls("gethostbyname"), 0);
}

TEST_F(Hostent, LineScanWithoutTheHashCache) {
    config("QRN_HOST_NET_FILTER=\"10.2.*.* 10.1.*.*\"\nQRN_HOST_CACHE_DISABLE=yes\n",
           "10.1.0.5 hostp\n"
           "10.2.0.5 hostp aliasp\n"
           "10.0.0.7 node[1-4] web\n");
    EXPECT_EQ(gethashCacheEnt("hostp"), nullptr);
    hostent *h = my_gethostbyname("aliasp");
    ASSERT_NE(h, nullptr);
    EXPECT_STREQ(h->h_name, "hostp");
    EXPECT_EQ(addrs(h), "10.2.0.5");
    EXPECT_EQ(my_gethostbyname("node3"), nullptr);  // 10.0.0.7 matches no filter item
}

TEST_F(Hostent, RangeLinesAreNamedByTheirFirstName) {
    config("", "10.0.0.7 node[1-4] web\n10.0.0.8 other\n");
    // node3 lies inside node[1-4], yet the record carries the first name of the range and not the
    // one asked for.
    hostent *h = my_gethostbyname("node3");
    ASSERT_NE(h, nullptr);
    EXPECT_STREQ(h->h_name, "node1");
    EXPECT_EQ(addrs(h), "10.0.0.7");
    in_addr a = ip("10.0.0.7");
    // The reverse lookup has to give the same name as the forward one, or the two directions would
    // disagree about the host.
    h = my_gethostbyaddr(&a);
    ASSERT_NE(h, nullptr);
    EXPECT_STREQ(h->h_name, "node1");
    // Through the cache, every name of the range finds the one slot.
    hostent *e = Gethostbyname_("NODE2");
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e->h_name, "node1");
    EXPECT_EQ(Gethostbyname_("node4"), e);
}

TEST_F(Hostent, FilteredSystemAnswer) {
    config("QRN_HOST_NET_FILTER=\"10.9.*.* 10.8.*.* 10.7.*.*\"\n", "");
    fakeAddHost("tri", {"10.7.0.1", "10.7.0.2", "10.8.0.3"});
    hostent *h = filteredGetHostByName("tri");
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(addrs(h), "10.8.0.3");
    // When no address passes the filter the answer is null, not a record with an empty list.
    fakeAddHost("none", {"192.168.0.1"});
    EXPECT_EQ(filteredGetHostByName("none"), nullptr);
}

TEST_F(Hostent, InsertByRankIsStable) {
    config("QRN_HOST_NET_FILTER=\"10.1.*.* 10.2.*.* 10.3.*.*\"\n", "");
    char **list = nullptr;
    int n = 0;
    // The ranks in order of arrival are 2, 1, 2, 0, -1 and 1. The address with -1 is left out, so
    // n ends at 5, and equal ranks keep their arrival order.
    for (const char *t : {"10.3.0.1", "10.2.0.1", "10.3.0.2", "10.1.0.1", "10.9.0.1", "10.2.0.2"}) {
        in_addr a = ip(t);
        list = insertAddrByNetFilter(list, &n, reinterpret_cast<const char *>(&a));
        ASSERT_NE(list, nullptr);
    }
    ASSERT_EQ(n, 5);
    hostent h{};
    // addrs walks to the null entry, so this comparison also depends on the list being terminated
    // after its five addresses.
    h.h_addr_list = list;
    EXPECT_EQ(addrs(&h), "10.1.0.1 10.2.0.1 10.2.0.2 10.3.0.1 10.3.0.2");
    // The caller owns the array and each address in it, and frees them separately.
    for (int i = 0; i < n; ++i) std::free(list[i]);
    std::free(list);
}

// The 6001st host takes the slot returned least recently.
TEST_F(Hostent, EvictionOfTheLeastRecentlyReturnedSlot) {
    config("", "");
    in_addr a = ip("10.0.0.1");
    char *addrList[] = {reinterpret_cast<char *>(&a), nullptr};
    char *noAliases[] = {nullptr};
    // The name and the record end with this lambda, so the later lookups by name count on the slot
    // not depending on them.
    auto put = [&](int i) {
        std::string name = "h" + std::to_string(i);
        hostent rec{};
        rec.h_name = name.data();
        rec.h_aliases = noAliases;
        rec.h_addrtype = AF_INET;
        rec.h_length = 4;
        rec.h_addr_list = addrList;
        return setHostEntry_(&rec);
    };
    for (int i = 0; i < HOSTNS_CACHE_SIZE; ++i) {
        // One second between entries makes age follow the number: h0 is the oldest and h1 the
        // next.
        plat::test::setClockOffset(i);
        ASSERT_NE(put(i), nullptr) << i;
    }
    plat::test::setClockOffset(HOSTNS_CACHE_SIZE + 10);
    ASSERT_NE(getHostNSEntByName("h0", HNS_CACHE_ONLY), nullptr);  // returned: now the newest
    int index = -1, oldest = -1, freeSlot = -1;
    // A hit returns 0 and puts the slot number in index; the miss on the full cache further down
    // returns 2.
    EXPECT_EQ(findHostNSEntByName("h1", &index, &oldest, &freeSlot), 0);
    int h1Slot = index;
    ASSERT_NE(put(HOSTNS_CACHE_SIZE), nullptr);
    EXPECT_EQ(findHostNSEntByName("h1", &index, &oldest, &freeSlot), 2);
    EXPECT_EQ(findHostNSEntByName("h0", &index, &oldest, &freeSlot), 0);
    EXPECT_EQ(findHostNSEntByName("h6000", &index, &oldest, &freeSlot), 0);
    // index now comes from the h6000 lookup: the new entry sits in the slot h1 held, while h0
    // survived because it was returned later.
    EXPECT_EQ(index, h1Slot);
}

TEST_F(Hostent, ReloadAfterTheLongTtlOutsideDhcp) {
    config("", "");
    fakeAddHost("dyn", {"10.5.0.1"});
    ASSERT_NE(Gethostbyname_("dyn"), nullptr);
    // The count is taken after the first lookup, so the check does not depend on how many resolver
    // calls a fresh lookup makes.
    int calls = fakeCalls("gethostbyname");
    ASSERT_NE(Gethostbyname_("dyn"), nullptr);
    EXPECT_EQ(fakeCalls("gethostbyname"), calls);  // cached
    fakeAddHost("dyn", {"10.5.0.2"});
    plat::test::setClockOffset(HOSTNS_LONG_TTL + 5);
    hostent *h = Gethostbyname_("dyn");
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(addrs(h), "10.5.0.2");
    // Confirms that the reload took place outside DHCP mode, where a plain lookup would have kept
    // the old address.
    EXPECT_EQ(isHostNSDhcpEnv_(), 0);
}

TEST_F(Hostent, DhcpModeReloadsOnlyWhenAsked) {
    config("QRN_DHCP_ENV=yes\n", "");
    fakeAddHost("dyn", {"10.5.0.1"});
    ASSERT_EQ(isHostNSDhcpEnv_(), 1);
    ASSERT_NE(getHostNSEntByName("dyn", 0), nullptr);
    fakeAddHost("dyn", {"10.5.0.2"});
    plat::test::setClockOffset(10);
    hostNSEnt *slot = getHostNSEntByName("dyn", 0);
    ASSERT_NE(slot, nullptr);
    EXPECT_EQ(addrs(&slot->host), "10.5.0.1");  // no 0x2, no 0x4: kept
    // Same clock and same changed answer as the lookup before; the flag alone makes the
    // difference.
    slot = getHostNSEntByName("dyn", HNS_EXPIRY_CHECK);
    ASSERT_NE(slot, nullptr);
    EXPECT_EQ(addrs(&slot->host), "10.5.0.2");
    fakeAddHost("dyn", {"10.5.0.3"});
    // The clock has not moved since the last reload, so the new address can come from the forced
    // reload alone, not from age.
    slot = getHostNSEntByName("dyn", HNS_FORCE_RELOAD);
    EXPECT_EQ(addrs(&slot->host), "10.5.0.3");
}

// A reverse name from the resolver counts only when its forward answer holds the address, and
// the address is never added to the name's record.
TEST_F(Hostent, ReverseConfirmation) {
    config("", "10.0.0.20 filehost\n");
    fakeAddPtr("10.4.0.1", "liar");
    fakeAddHost("liar", {"10.4.9.9"});
    in_addr q = ip("10.4.0.1");
    // Cleared first, so the 46 below must come from this call.
    qnerrno = qrn::QNE_NO_ERR;
    EXPECT_EQ(Gethostbyaddr_(&q, 4, AF_INET), nullptr);
    EXPECT_EQ(qnerrno, 46);
    hostent *liar = Gethostbyname_("liar");
    ASSERT_NE(liar, nullptr);
    EXPECT_EQ(addrs(liar), "10.4.9.9");

    fakeAddPtr("10.4.0.2", "honest");
    // The confirming address stands second, so the check has to look past the first entry, and the
    // record keeps the resolver's order.
    fakeAddHost("honest", {"10.4.0.9", "10.4.0.2"});
    in_addr r = ip("10.4.0.2");
    hostent *h = Gethostbyaddr_(&r, 4, AF_INET);
    ASSERT_NE(h, nullptr);
    EXPECT_STREQ(h->h_name, "honest");
    EXPECT_EQ(addrs(h), "10.4.0.9 10.4.0.2");

    // No reverse name was given to the fake for this address, so the name comes from the hosts
    // file.
    in_addr f = ip("10.0.0.20");
    h = Gethostbyaddr_(&f, 4, AF_INET);
    ASSERT_NE(h, nullptr);
    EXPECT_STREQ(h->h_name, "filehost");
}

// Both answers from the hosts file: a host the filter reduced to one line keeps the queried
// address too.
TEST_F(Hostent, ReverseFromTheHostsFileKeepsTheAddress) {
    config("QRN_HOST_NET_FILTER=\"10.2.*.* 10.1.*.*\"\nQRN_HOST_CACHE_DISABLE=y\n",
           "10.1.0.5 hostp\n10.2.0.5 hostp\n");
    in_addr a = ip("10.1.0.5");
    hostent *h = Gethostbyaddr_(&a, 4, AF_INET);
    ASSERT_NE(h, nullptr);
    EXPECT_STREQ(h->h_name, "hostp");
    EXPECT_EQ(addrs(h), "10.2.0.5 10.1.0.5");
    EXPECT_EQ(fakeCalls("gethostbyaddr"), 0);
}

// A reload by the address of the cached record itself: the record's list is replaced while the
// address is still needed (read under ASan).
TEST_F(Hostent, AReloadByTheRecordsOwnAddress) {
    config("", "10.1.0.7 hostr\n");
    in_addr a = ip("10.1.0.7");
    hostNSEnt *e = getHostNSEntByAddr(&a, 0);
    ASSERT_NE(e, nullptr) << qnerrno;
    ASSERT_NE(e->host.h_addr_list, nullptr);
    e = getHostNSEntByAddr(e->host.h_addr_list[0], HNS_FORCE_RELOAD);
    ASSERT_NE(e, nullptr) << qnerrno;
    EXPECT_STREQ(e->host.h_name, "hostr");
    EXPECT_EQ(addrs(&e->host), "10.1.0.7");
    // This call too gets an address inside the cached record, so the same overlap applies to it.
    char *name = refreshHostName_(e->host.h_addr_list[0]);
    ASSERT_NE(name, nullptr) << qnerrno;
    EXPECT_STREQ(name, "hostr");
}

TEST_F(Hostent, DisabledNameServerAndLongNames) {
    config("", "10.0.0.8 hostA\n");
    setenv("DISABLE_HNAME_SERVER", "1", 1);
    fakeAddHost("elsewhere", {"10.6.0.1"});
    // The fake knows this host, so a null answer with no calls shows that the resolver was not
    // asked.
    EXPECT_EQ(Gethostbyname_("elsewhere"), nullptr);
    EXPECT_EQ(fakeCalls("gethostbyname"), 0);
    EXPECT_EQ(isValidHost_("hosta"), 1);
    // A name of 128 characters is refused with an error instead of being cut to fit.
    std::string name(128, 'n');
    qnerrno = qrn::QNE_NO_ERR;
    EXPECT_EQ(Gethostbyname_ex_(name.c_str(), 0), nullptr);
    EXPECT_EQ(qnerrno, 46);
    std::string mixed = "HostA";
    ASSERT_NE(Gethostbyname_(mixed.c_str()), nullptr);
    EXPECT_EQ(mixed, "HostA");  // lower-cased on a copy
    // The cached official name is lower case, while getMyHostName_ returns the variable's spelling
    // unchanged.
    EXPECT_STREQ(getHostOfficialByName_("hosta"), "hosta");
    EXPECT_EQ(addrText(getHostFirstAddr_("hosta")), "10.0.0.8");
    EXPECT_STREQ(getMyHostName_(), "hostA");
    setenv("VIRTUAL_HOSTNAME", std::string(128, 'v').c_str(), 1);
    EXPECT_EQ(getMyHostName_(), nullptr);
    EXPECT_EQ(qnerrno, 46);
}

// The display text is a copy: the slot keeps its official name.
TEST_F(Hostent, HostByPortLeavesTheSlotAlone) {
    config("", "10.0.0.8 hosta\n");
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr = ip("10.0.0.8");
    sin.sin_port = htons(6881);
    // The third argument is the port that goes without saying: 6881 differs from 6878 and is
    // appended, whereas the next call passes 6881 and gets the bare name.
    hostent *h = getHostByPort_(reinterpret_cast<sockaddr *>(&sin), nullptr, htons(6878));
    ASSERT_NE(h, nullptr);
    EXPECT_STREQ(h->h_name, "hosta:6881");
    EXPECT_STREQ(getHostOfficialByAddr_(&sin.sin_addr), "hosta");
    h = getHostByPort_(reinterpret_cast<sockaddr *>(&sin), nullptr, htons(6881));
    ASSERT_NE(h, nullptr);
    EXPECT_STREQ(h->h_name, "hosta");
    // A given servent takes precedence over the port in the socket address, so 7000 is shown and
    // not 6881.
    servent port{};
    port.s_port = htons(7000);
    h = getHostByPort_(reinterpret_cast<sockaddr *>(&sin), &port, htons(6881));
    ASSERT_NE(h, nullptr);
    EXPECT_STREQ(h->h_name, "hosta:7000");
}

TEST(HostentText, PortByHostAndInetNtop) {
    // The index is added to the port, so 6878 with index 2 gives 6880. The out-of-range indices 7
    // and -1 leave the port as it is, and text without a port gives -1.
    struct Case {
        const char *text;
        int index, port;
    } cases[] = {{"hostA:6878", 2, 6880},
                 {"hostA:6878", 0, 6878},
                 {"hostA", 1, -1},
                 {"hostA:6878", 7, 6878},
                 {"hostA:6878", -1, 6878}};
    for (const Case &c : cases) EXPECT_EQ(Getportbyhost_(c.text, c.index), c.port) << c.text;

    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    v4.sin_port = htons(80);
    inet_pton(AF_INET, "192.0.2.7", &v4.sin_addr);
    char buf[64];
    EXPECT_STREQ(wsaInetNtop(AF_INET, reinterpret_cast<sockaddr *>(&v4), buf, sizeof buf),
                 "192.0.2.7");
    // The text has nine characters and needs a tenth byte for its terminator, so nine bytes must
    // give null and not a cut address.
    EXPECT_EQ(wsaInetNtop(AF_INET, reinterpret_cast<sockaddr *>(&v4), buf, 9), nullptr);
    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(80);
    inet_pton(AF_INET6, "2001:db8::1", &v6.sin6_addr);
    EXPECT_STREQ(wsaInetNtop(AF_INET6, reinterpret_cast<sockaddr *>(&v6), buf, sizeof buf),
                 "2001:db8::1");
    EXPECT_STREQ(sockaddrInText(&v4), "192.0.2.7:80");
}

}  // namespace

namespace {

// The filter and the preferred mask are no twins: a preferred mask does not turn into a filter
// that hides hosts, nor a filter into a mask.
TEST_F(Hostent, FilterAndPreferredMaskStayApart) {
    // Filter and mask name different networks on purpose, so a value copied from one to the other
    // would show up below.
    config("QRN_HOST_NET_FILTER=\"10.2.*.*\"\n", "10.1.0.5 hostp\n", true);
    setenv("TAV_ENVDIR", env_.c_str(), 1);
    std::ofstream(env_ + "/tav.conf")
        << "TAV_CONFDIR=" << conf_ << "\nTAV_SERVERDIR=/srv\nTAV_PREFERRED_IP_MASK=10.1.0.0/16\n";
    ASSERT_EQ(initenv_(nullptr, nullptr), 0) << qnerrno;
    ASSERT_EQ(isTAVEnabled(), 1);
    EXPECT_STREQ(paramValue(TAV_PREFERRED_IP_MASK), "10.1.0.0/16");
    EXPECT_STREQ(paramValue(QRN_HOST_NET_FILTER), "10.2.*.*");
    // TearDown does not clear this variable, so the test does it.
    unsetenv("TAV_ENVDIR");
}

TEST_F(Hostent, APreferredMaskAloneHidesNoHost) {
    config("", "10.1.0.5 hostp\n", true);
    setenv("TAV_ENVDIR", env_.c_str(), 1);
    std::ofstream(env_ + "/tav.conf")
        << "TAV_CONFDIR=" << conf_ << "\nTAV_SERVERDIR=/srv\nTAV_PREFERRED_IP_MASK=10.1.0.0/16\n";
    ASSERT_EQ(initenv_(nullptr, nullptr), 0) << qnerrno;
    // With no filter configured the parameter reads as null, even though the mask has been loaded.
    EXPECT_EQ(paramValue(QRN_HOST_NET_FILTER), nullptr);
    hostent *h = my_gethostbyname("hostp");
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(addrs(h), "10.1.0.5");
    unsetenv("TAV_ENVDIR");
}

}  // namespace
