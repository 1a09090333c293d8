/*
 * Checks what the name and address caches keep, for how long, and which answers must not be kept.
 * A test sets params, calls ns_init_, scripts the fake resolver and then counts its calls: a count
 * that stays the same means that the cache or a file gave the answer. Time passes by shifting the
 * clock, not by waiting. Direct calls of getNi are made between ns_lock_ and ns_unlock_, while the
 * exported lookups are called without the lock. The allocation sweeps near the end make memory
 * fail at successive points and then repeat the lookup to see what was left behind.
 */
#include "net/nscache.h"

#include <functional>

#include "net/hostsfile.h"
#include "net/ns.h"
#include "plat/resolver.h"
#include "plat/test.h"
#include "support.h"
#include "tests/support/allocfail.h"

namespace {

using nstest::addr;
using nstest::sa;
using plat::test::fakeCalls;

// The clock offset outlives a test, so it is set to zero both before and after each one; otherwise
// entries of a later test could look expired.
class Caches : public nstest::Dir {
protected:
    void SetUp() override {
        nstest::Dir::SetUp();
        plat::test::installFakeResolver();
        plat::test::setClockOffset(0);
    }
    void TearDown() override {
        plat::test::setClockOffset(0);
        nstest::Dir::TearDown();
    }
    // Looks the name up and gives its addresses ("" for none) with the last error.
    std::string look(const char *name, int flags = 0, int *error = nullptr) {
        addrinfo *ai = qrn::ns_getAddrinfoByNameEx_(name, flags);
        // The error is read before anything else runs, so that it belongs to this lookup.
        if (error) *error = qrn::ns_lastError_();
        std::string t = nstest::texts(ai);
        if (ai) qrn::ns_freeAddrinfo_(ai);
        return t;
    }
    // The offset counts from the real time, not from the last call: at(19) followed by at(21) is
    // 21 seconds in total.
    void at(std::int64_t seconds) { plat::test::setClockOffset(seconds); }
};

TEST_F(Caches, FailuresAreRememberedForTheNegativeLifetime) {
    qrn::ns_init_(&params);
    // A temporary failure is remembered like any other, together with its code.
    plat::test::fakeFail("ghost", EAI_AGAIN);
    int err = 0;
    EXPECT_EQ(look("ghost", 0, &err), "");
    EXPECT_EQ(err, plat::WSATRY_AGAIN);
    // 19 and 21 lie on either side of the default negative lifetime of 20 seconds.
    at(19);
    // Cleared so that the code seen next must come from the remembered failure.
    err = 0;
    EXPECT_EQ(look("ghost", 0, &err), "");
    EXPECT_EQ(err, plat::WSATRY_AGAIN);
    EXPECT_EQ(fakeCalls("getaddrinfo"), 1);
    at(21);
    EXPECT_EQ(look("ghost"), "");
    EXPECT_EQ(fakeCalls("getaddrinfo"), 2);
}

TEST_F(Caches, SuccessesLiveForThePositiveLifetimeUnlessAFreshLookupIsAsked) {
    qrn::ns_init_(&params);
    plat::test::fakeAddHost("alpha", {"10.0.0.1", "10.0.0.2"}, "Alpha.Example");
    EXPECT_EQ(look("alpha"), "10.0.0.1 10.0.0.2");
    // One second short of the default 86400. The capitals show that the cache compares names
    // without regard to case.
    at(86399);
    EXPECT_EQ(look("ALPHA"), "10.0.0.1 10.0.0.2");
    EXPECT_EQ(fakeCalls("getaddrinfo"), 1);
    // The flag goes past a live entry, and the new answer starts a new lifetime at 86399.
    EXPECT_EQ(look("alpha", qrn::NS_FRESH_LOOKUP), "10.0.0.1 10.0.0.2");
    EXPECT_EQ(fakeCalls("getaddrinfo"), 2);
    // Counted from that refresh the entry is 86401 seconds old, one past its lifetime, so a third
    // call is due.
    at(86399 + 86401);
    EXPECT_EQ(look("alpha"), "10.0.0.1 10.0.0.2");
    EXPECT_EQ(fakeCalls("getaddrinfo"), 3);
}

TEST_F(Caches, PreloadedHostsNeverExpire) {
    copyFixtureHosts();
    qrn::ns_init_(&params);
    // Even a request for a fresh lookup is answered from the preloaded hosts; the resolver count
    // at the end stays 0.
    EXPECT_EQ(look("node3", qrn::NS_FRESH_LOOKUP), "10.0.0.5");
    // Ten days is ten times the positive lifetime, which does not apply to preloaded entries.
    at(10 * 86400);
    EXPECT_EQ(look("web"), "10.0.0.5");
    addrinfo *ai = qrn::ns_getAddrinfoByName_("hostA");
    ASSERT_NE(ai, nullptr);
    EXPECT_EQ(nstest::texts(ai), "10.0.0.8 10.0.0.7");  // the line naming it officially first
    qrn::ns_freeAddrinfo_(ai);
    EXPECT_EQ(fakeCalls("getaddrinfo"), 0);
}

TEST_F(Caches, ZeroLifetimesTurnCachingOff) {
    // With both lifetimes at 0 a repeated question goes back to the resolver: two calls for alpha,
    // then two more for ghost.
    params.positiveTtl = "0";
    params.negativeTtl = "0";
    qrn::ns_init_(&params);
    plat::test::fakeAddHost("alpha", {"10.0.0.1"}, "alpha");
    plat::test::fakeFail("ghost", EAI_NONAME);
    look("alpha");
    look("alpha");
    EXPECT_EQ(fakeCalls("getaddrinfo"), 2);
    look("ghost");
    look("ghost");
    EXPECT_EQ(fakeCalls("getaddrinfo"), 4);
}

TEST_F(Caches, WithTheHostsFileCacheOffTheFileIsReadEveryTimeAndNotCached) {
    copyFixtureHosts();
    params.hostCacheDisable = "yes";
    qrn::ns_init_(&params);
    plat::test::fakeAddHost("beta", {"10.0.0.9"}, "beta");
    EXPECT_EQ(look("node2"), "10.0.0.5");
    EXPECT_EQ(look("node2"), "10.0.0.5");
    EXPECT_EQ(fakeCalls("getaddrinfo"), 0);
    // With the file gone node2 can no longer be found, which shows that its two earlier answers
    // were not kept. Answers of the resolver are still cached in this mode, so beta costs one
    // call.
    remove((conf + "/hosts").c_str());
    EXPECT_EQ(look("node2"), "");
    EXPECT_EQ(look("beta"), "10.0.0.9");
    EXPECT_EQ(look("beta"), "10.0.0.9");
    EXPECT_EQ(fakeCalls("getaddrinfo"), 2);  // node2 once, beta once
}

TEST_F(Caches, FullNamesSharingAShortNameAreAnsweredSeparately) {
    qrn::ns_init_(&params);
    plat::test::fakeAddHost("host.a", {"10.1.0.1"}, "host.a");
    plat::test::fakeAddHost("host.b", {"10.2.0.1"}, "host.b");
    // Both names start with host. After both are stored, each must still find its own entry, so a
    // match on the part before the dot is not enough.
    EXPECT_EQ(look("host.a"), "10.1.0.1");
    EXPECT_EQ(look("host.b"), "10.2.0.1");
    EXPECT_EQ(look("host.a"), "10.1.0.1");
    EXPECT_EQ(look("host.b"), "10.2.0.1");
    EXPECT_EQ(fakeCalls("getaddrinfo"), 2);
}

TEST_F(Caches, AStaleExactEntryIsLookedUpAgainNotAnsweredByAnExtension) {
    qrn::ns_init_(&params);
    plat::test::fakeAddHost("db", {"10.0.0.10"}, "db");
    plat::test::fakeAddHost("db.lab", {"10.66.0.1"}, "db.lab");
    EXPECT_EQ(look("db"), "10.0.0.10");
    // The times are chosen so that db, stored at 0, expires at 86400, while db.lab, stored at
    // 86000, is still live at 86401.
    at(86000);
    EXPECT_EQ(look("db.lab", qrn::NS_FRESH_LOOKUP), "10.66.0.1");
    EXPECT_EQ(look("db.lab"), "10.66.0.1");
    at(86401);
    EXPECT_EQ(look("db"), "10.0.0.10");
    EXPECT_EQ(fakeCalls("getaddrinfo"), 3);
}

TEST_F(Caches, AnExtensionAnswersWhenNoExactEntryExists) {
    qrn::ns_init_(&params);
    plat::test::fakeAddHost("db.lab", {"10.66.0.1"}, "db.lab");
    EXPECT_EQ(look("db.lab"), "10.66.0.1");
    // The resolver was never told of db, so this answer can only come from the cached db.lab.
    EXPECT_EQ(look("db"), "10.66.0.1");
    EXPECT_EQ(fakeCalls("getaddrinfo"), 1);
}

TEST_F(Caches, AHugeRangeInTheHostsFileIsPreloadedOnlyInPart) {
    // A billion names would exhaust memory, so the preload stops at its limit, inside the range.
    // That leaves node999999999, web and late outside it, and they are found by reading the file.
    write(conf + "/hosts",
          "10.0.0.5 node[1-1000000000] web\n"
          "10.0.0.6 late\n");
    qrn::ns_init_(&params);
    EXPECT_TRUE(nstest::logged("holds more than 65536 host names and addresses"));
    // Within the preload, from the file past it; the resolver is never asked.
    EXPECT_EQ(look("node5"), "10.0.0.5");
    EXPECT_EQ(look("node999999999"), "10.0.0.5");
    EXPECT_EQ(look("web"), "10.0.0.5");
    EXPECT_EQ(look("late"), "10.0.0.6");
    EXPECT_EQ(fakeCalls("getaddrinfo"), 0);
    // A name that is not in the file goes to the resolver as usual and is cached, even though the
    // preload was cut.
    plat::test::fakeAddHost("other", {"10.0.0.7"}, "other");
    EXPECT_EQ(look("other"), "10.0.0.7");
    EXPECT_EQ(look("other"), "10.0.0.7");
    EXPECT_EQ(fakeCalls("getaddrinfo"), 1);
}

TEST_F(Caches, ANameWithTooManyAddressesIsLeftToTheFileWhole) {
    std::string hosts = "10.200.0.1 first\n";
    // 1100 addresses are more than the 1024 one name may hold. Splitting i keeps both octets below
    // 256: the last one, i = 1099, is 10.1.4.75.
    for (int i = 0; i < 1100; ++i)
        hosts += "10.1." + std::to_string(i / 256) + "." + std::to_string(i % 256) + " big\n";
    hosts += "10.200.0.2 after\n";
    write(conf + "/hosts", hosts);
    qrn::ns_init_(&params);
    EXPECT_TRUE(nstest::logged("or more than 1024 under one name"));
    addrinfo *ai = qrn::ns_getAddrinfoByName_("big");
    int n = 0;
    for (const addrinfo *p = ai; p; p = p->ai_next) ++n;
    // All 1100 must come back: a list cut at 1024 would look complete to the caller. The lines
    // before and after the big name are answered as well.
    EXPECT_EQ(n, 1100);
    qrn::ns_freeAddrinfo_(ai);
    EXPECT_EQ(look("first"), "10.200.0.1");
    EXPECT_EQ(look("after"), "10.200.0.2");
    EXPECT_EQ(fakeCalls("getaddrinfo"), 0);
}

TEST_F(Caches, AddressTextsAreNoNamesOfTheirAddresses) {
    qrn::ns_init_(&params);
    plat::test::fakeAddPtr("10.1.2.3", "real-host");
    plat::test::fakeAddHost("10.1", {"10.0.0.1"}, "10.1");
    EXPECT_EQ(look("10.1.2.3"), "10.1.2.3");
    EXPECT_EQ(look("10.1.2.3"), "10.1.2.3");
    EXPECT_EQ(fakeCalls("getaddrinfo"), 1);
    // 10.1 is an address of its own, not a short form of the cached 10.1.2.3.
    EXPECT_EQ(look("10.1"), "10.0.0.1");
    EXPECT_EQ(fakeCalls("getaddrinfo"), 2);
    // The reverse answer still comes from the resolver, not from the forward lookup's text.
    char buf[64];
    auto a = addr("10.1.2.3");
    // getNi works on the shared cache and is called here with the service lock held.
    qrn::ns_lock_();
    ASSERT_EQ(qrn::getNi(sa(a), buf, sizeof buf, 0), 0);
    qrn::ns_unlock_();
    EXPECT_STREQ(buf, "real-host");
    EXPECT_EQ(fakeCalls("getnameinfo"), 1);
}

TEST_F(Caches, AMemoryFailureIsNotRemembered) {
    qrn::ns_init_(&params);
    plat::test::fakeAddHost("alpha", {"10.0.0.1"}, "alpha");
    // The resolver answers, but an allocation made for the lookup fails, which is reported as -1.
    plat::test::failNext("calloc", plat::ERROR_NOT_ENOUGH_MEMORY);
    int err = 0;
    EXPECT_EQ(look("alpha", 0, &err), "");
    EXPECT_EQ(err, -1);
    // A remembered failure would last 20 seconds and hide the host. Instead the resolver is asked
    // again, and the success sets the error back to 0.
    EXPECT_EQ(look("alpha", 0, &err), "10.0.0.1");
    EXPECT_EQ(err, 0);
    EXPECT_EQ(fakeCalls("getaddrinfo"), 2);
}

TEST_F(Caches, ReverseLookupsOfAnAddressAndItsMappedFormShareOneEntry) {
    qrn::ns_init_(&params);
    plat::test::fakeAddPtr("10.0.0.1", "h1");
    // The mapped form has a record of its own, so a second question would succeed as well; only
    // the call count shows that the entry is shared.
    plat::test::fakeAddPtr("::ffff:10.0.0.1", "h1");
    char buf[64];
    auto v4 = addr("10.0.0.1"), mapped = addr("::ffff:10.0.0.1");
    qrn::ns_lock_();
    ASSERT_EQ(qrn::getNi(sa(v4), buf, sizeof buf, 0), 0);
    EXPECT_STREQ(buf, "h1");
    ASSERT_EQ(qrn::getNi(sa(mapped), buf, sizeof buf, 0), 0);
    EXPECT_STREQ(buf, "h1");
    qrn::ns_unlock_();
    EXPECT_EQ(fakeCalls("getnameinfo"), 1);
}

TEST_F(Caches, AddressKeys) {
    auto v4 = addr("10.0.0.1"), mapped = addr("::ffff:10.0.0.1");
    std::string k4 = qrn::makeAddrCacheKey(sa(v4));
    EXPECT_EQ(k4, "_ADDR_=" + std::to_string(htonl(0x0a000001)));
    EXPECT_EQ(std::string(qrn::makeAddrCacheKey(sa(mapped))), k4);
    // The two addresses have the same last 16 bits and differ only in the group before them, so a
    // key made from too few bits would mix them up.
    auto a = addr("2001:db8::1"), b = addr("2001:db8::2:1");
    std::string ka = qrn::makeAddrCacheKey(sa(a));
    EXPECT_NE(ka, std::string(qrn::makeAddrCacheKey(sa(b))));
    EXPECT_EQ(ka.rfind("_ADDR_=", 0), 0u);
    // Three spaces separate the four parts of an IPv6 key.
    EXPECT_EQ(std::count(ka.begin(), ka.end(), ' '), 3);
    sockaddr_storage none{};
    // An address of no known family has an empty key.
    EXPECT_STREQ(qrn::makeAddrCacheKey(sa(none)), "");
}

TEST_F(Caches, ReverseFailuresAreRememberedToo) {
    qrn::ns_init_(&params);
    char buf[64];
    auto a = addr("10.0.0.44");
    qrn::ns_lock_();
    // No reverse record was scripted. The second call fails from the cache, with the same last
    // error and no further resolver call.
    EXPECT_EQ(qrn::getNi(sa(a), buf, sizeof buf, 0), -1);
    EXPECT_EQ(qrn::getNi(sa(a), buf, sizeof buf, 0), -1);
    EXPECT_EQ(qrn::ns_lastError_(), plat::WSAHOST_NOT_FOUND);
    qrn::ns_unlock_();
    EXPECT_EQ(fakeCalls("getnameinfo"), 1);
}

TEST_F(Caches, FloatingHostsAnswerFromTheHostCacheFileWithoutCaching) {
    // The file separates name and address by a tab here and by a space in the reverse test further
    // down; both forms are read.
    write(root + "/reghostscache", "fl\t10.9.9.9\n");
    params.regFloatHosts = "y";
    qrn::ns_init_(&params);
    plat::test::fakeAddHost("fl", {"10.1.1.1"}, "fl");
    EXPECT_EQ(look("fl"), "10.9.9.9");
    EXPECT_EQ(fakeCalls("getaddrinfo"), 0);
    params.regFloatHosts = nullptr;
    qrn::ns_init_(&params);
    EXPECT_EQ(look("fl"), "10.1.1.1");
    EXPECT_EQ(fakeCalls("getaddrinfo"), 1);
}

// The callback is a plain function without state of its own, so a test passes it the wanted flags
// through this variable.
int g_refreshFlags = 0;
int refresh(const char *, int) {
    return g_refreshFlags;
}

TEST_F(Caches, DhcpRefreshFlagsDecideTheLifetimes) {
    params.dhcpEnv = "Y";
    qrn::ns_init_(&params);
    qrn::ns_setRefreshFunc_(refresh);
    plat::test::fakeAddHost("dyn", {"10.0.0.50"}, "dyn");
    // This flag alone keeps an answer from being reused: two lookups, two calls.
    g_refreshFlags = qrn::NS_REFRESH_ALWAYS;
    look("dyn");
    look("dyn");
    EXPECT_EQ(fakeCalls("getaddrinfo"), 2);
    // Together with the normal lifetime the answer is kept: the first lookup asks once more, the
    // third call, and the second is served from the cache.
    g_refreshFlags = qrn::NS_REFRESH_ALWAYS | qrn::NS_REFRESH_NORMAL_TTL;
    look("dyn");
    look("dyn");
    EXPECT_EQ(fakeCalls("getaddrinfo"), 3);
}

TEST_F(Caches, RefreshFlagsOfExpiredEntriesAreRenewed) {
    params.dhcpEnv = "Y";
    qrn::ns_init_(&params);
    // The entry is first stored under flags that give it the normal lifetime. The callback's
    // answer then changes, and the entry expires before the update runs.
    g_refreshFlags = qrn::NS_REFRESH_NORMAL_TTL;
    qrn::ns_setRefreshFunc_(refresh);
    plat::test::fakeAddHost("dyn", {"10.0.0.50"}, "dyn");
    look("dyn");
    g_refreshFlags = qrn::NS_REFRESH_ALWAYS;
    at(86401);
    qrn::ns_updateCache();
    look("dyn");
    // One call stored the entry, so the update and the lookup after it may cost only one more
    // between them.
    EXPECT_EQ(fakeCalls("getaddrinfo"), 2);
}

TEST_F(Caches, DeletingAShortNameForgetsIt) {
    qrn::ns_init_(&params);
    plat::test::fakeAddHost("alpha", {"10.0.0.1"}, "alpha");
    look("alpha");
    qrn::ns_deleteEntryByName_("alpha");
    look("alpha");
    EXPECT_EQ(fakeCalls("getaddrinfo"), 2);
    // Deleting a name that is not cached changes nothing and only leaves a log line.
    qrn::ns_deleteEntryByName_("unknown");
    EXPECT_TRUE(nstest::logged("entry for host unknown doesn't exist in cache"));
}

}  // namespace

namespace {

TEST_F(Caches, ReverseLookupsFallBackToTheHostCacheFile) {
    write(root + "/reghostscache", "Cached.Host 10.7.7.7\n");
    params.regHostCache = "y";
    qrn::ns_init_(&params);
    char buf[64];
    auto a = addr("10.7.7.7");
    qrn::ns_lock_();
    qrn::setLastModifiedTime4RegHostsCache(qrn::getRegHostsCacheFileName());
    // The resolver is asked first and has no record for the address, so the name comes from the
    // file, in lower case.
    ASSERT_EQ(qrn::getNi(sa(a), buf, sizeof buf, 0), 0);
    EXPECT_STREQ(buf, "cached.host");
    ASSERT_EQ(qrn::getNi(sa(a), buf, sizeof buf, 0), 0);
    qrn::ns_unlock_();
    // The second call adds nothing to the count, so the name found in the file was cached.
    EXPECT_EQ(fakeCalls("getnameinfo"), 1);
}

TEST_F(Caches, DhcpKeepsAStaleReverseNameWhenTheResolverFails) {
    params.dhcpEnv = "y";
    qrn::ns_init_(&params);
    plat::test::fakeAddPtr("10.8.8.8", "dyn8");
    char buf[64];
    auto a = addr("10.8.8.8");
    qrn::ns_lock_();
    ASSERT_EQ(qrn::getNi(sa(a), buf, sizeof buf, 0), 0);
    // With DHCP on, the resolver is asked again although an entry exists. When it fails, the old
    // name is better than none and is returned as a success.
    plat::test::fakeFail("10.8.8.8", EAI_AGAIN);
    // Emptied so that the name compared below must have been written by the second call.
    buf[0] = '\0';
    ASSERT_EQ(qrn::getNi(sa(a), buf, sizeof buf, 0), 0);
    qrn::ns_unlock_();
    EXPECT_STREQ(buf, "dyn8");
    EXPECT_EQ(fakeCalls("getnameinfo"), 2);
    EXPECT_TRUE(nstest::logged("using cached entry for DHCP enviroment"));
}

TEST_F(Caches, NoCacheLookupsLeaveTheCachesAlone) {
    copyFixtureHosts();
    params.hostCacheDisable = "y";
    qrn::ns_init_(&params);
    plat::test::fakeAddHost("gamma", {"10.0.0.3"}, "Gamma.Example");
    char buf[64];
    ASSERT_NE(qrn::ns_getHostNameByNameNoCache_("node4", buf, sizeof buf), nullptr);
    // node4 is inside a range, and a range line answers with its first name, here node1.
    EXPECT_STREQ(buf, "node1");
    ASSERT_NE(qrn::ns_getHostNameByNameNoCache_("gamma", buf, sizeof buf), nullptr);
    EXPECT_STREQ(buf, "gamma.example");
    ASSERT_NE(qrn::ns_getHostNameByNameNoCache_("gamma", buf, sizeof buf), nullptr);
    // Two equal questions cost two calls, so the first answer was not stored.
    EXPECT_EQ(fakeCalls("getaddrinfo"), 2);
}

TEST_F(Caches, PreferredNetworksComeFirstUnlessTheMaskIsMalformed) {
    params.preferredIpMask = "10.1.0.0/16 192.168.0.0/24";
    qrn::ns_init_(&params);
    plat::test::fakeAddHost("multi", {"192.168.0.5", "10.2.0.1", "10.1.3.4"}, "multi");
    EXPECT_EQ(look("multi"), "10.1.3.4 192.168.0.5 10.2.0.1");
    params.preferredIpMask = "10.1.0.0";
    qrn::ns_init_(&params);
    // The malformed mask is dropped, so the resolver's own order returns. The fresh lookup is
    // needed because the cached answer could still have the earlier order.
    EXPECT_EQ(look("multi", qrn::NS_FRESH_LOOKUP), "192.168.0.5 10.2.0.1 10.1.3.4");
}

}  // namespace

// A name longer than an entry holds is never stored cut: it cannot grow the cache on every
// lookup, and the shorter name it would be cut to is never answered with its addresses.
TEST_F(Caches, ANameTooLongForAnEntryIsNeverCachedCut) {
    qrn::ns_init_(&params);
    const std::string longName = std::string(1100, 'a');
    const std::string prefix = longName.substr(0, 1024);
    plat::test::fakeAddHost(longName.c_str(), {"10.9.9.9"}, longName.c_str());
    // The prefix is scripted to fail, so any address returned for it could only come from an entry
    // of the long name that was cut.
    plat::test::fakeFail(prefix.c_str(), EAI_NONAME);
    EXPECT_EQ(look(longName.c_str()), "10.9.9.9");
    EXPECT_EQ(look(longName.c_str()), "10.9.9.9");
    EXPECT_EQ(look(prefix.c_str()), "");
    // Two calls for the long name, which is not cached, and one for the prefix.
    EXPECT_EQ(fakeCalls("getaddrinfo"), 3);
}

// Past a cut preload, a name the preload stored before the cut is answered from the file whole:
// its addresses on later lines, and their reverse answers, are not lost.
TEST_F(Caches, ACutPreloadAnswersANameFromTheFileWhole) {
    // The first line is preloaded, the range on the second uses up the limit, and the third is
    // never reached. The preload alone would know split only as 10.0.0.1.
    write(conf + "/hosts",
          "10.0.0.1 split\n"
          "10.0.0.5 node[1-1000000000]\n"
          "10.0.0.2 split\n");
    qrn::ns_init_(&params);
    EXPECT_EQ(look("split"), "10.0.0.1 10.0.0.2");
    char buf[64];
    auto a = addr("10.0.0.2");
    // A reverse name counts only if its forward addresses hold the address asked for, so this too
    // depends on the whole list from the file.
    ASSERT_NE(qrn::ns_getHostNameBySockaddr_(sa(a), buf, sizeof buf), nullptr);
    EXPECT_STREQ(buf, "split");
    EXPECT_EQ(fakeCalls("getaddrinfo"), 0);
}

// A memory failure while copying a preloaded answer fails that lookup alone: the resolver is not
// asked, nothing is cached, and the host stays known.
TEST_F(Caches, AFailedCopyOfAPreloadedAnswerLeavesTheHostKnown) {
    copyFixtureHosts();
    params.logFunc = nullptr;  // only the lookup's own allocations count
    params.logMask = 0;
    qrn::ns_init_(&params);
    // Shows that the name answers from the preload before memory starts to fail.
    EXPECT_EQ(look("node3"), "10.0.0.5");
    qrntest::sweepAllocations([&](qrntest::AllocStep &step) {
        SCOPED_TRACE(step.n());
        // Only the call inside run meets the failing allocation; reading and freeing the answer
        // stay outside it.
        addrinfo *ai = step.run([&] { return qrn::ns_getAddrinfoByNameEx_("node3", 0); });
        const int err = qrn::ns_lastError_();
        const std::string got = nstest::texts(ai);
        if (ai) qrn::ns_freeAddrinfo_(ai);
        if (step.failed()) {
            EXPECT_EQ(got, "");
            EXPECT_EQ(err, -1);
        } else {
            EXPECT_EQ(got, "10.0.0.5");
        }
        // Made with memory working again. If the failure had been remembered or had damaged the
        // preloaded entry, this would come back empty.
        EXPECT_EQ(look("node3"), "10.0.0.5");
    });
    EXPECT_EQ(fakeCalls("getaddrinfo"), 0);
}

// Each lookup form, with every allocation of its first call failing in turn: a failed call gives
// the designed failure and leaves nothing behind, so the same lookup made next answers in full.
// Every run uses a host of its own, so each takes the uncached path.
TEST_F(Caches, AMemoryFailureOfAnyLookupFormIsNeverRemembered) {
    params.logFunc = nullptr;  // only the lookup's own allocations count
    params.logMask = 0;
    qrn::ns_init_(&params);
    enum Form { HostNameByName, AddrinfoByName, HostNameBySockaddr, AddrinfoBySockaddr };
    for (Form form : {HostNameByName, AddrinfoByName, HostNameBySockaddr, AddrinfoBySockaddr}) {
        SCOPED_TRACE(form);
        qrntest::sweepAllocations([&](qrntest::AllocStep &step) {
            SCOPED_TRACE(step.n());
            // Form and step number go into both name and address, so no run can meet an entry of
            // an earlier one. The last octet stays within 1 to 250: form 2, step 251 gives h2-251
            // and 10.2.1.2.
            const std::string host = "h" + std::to_string(form) + "-" + std::to_string(step.n());
            const std::string ip = "10." + std::to_string(form) + "." +
                                   std::to_string(step.n() / 250) + "." +
                                   std::to_string(step.n() % 250 + 1);
            plat::test::fakeAddHost(host.c_str(), {ip.c_str()}, host.c_str());
            plat::test::fakeAddPtr(ip.c_str(), host.c_str());
            const sockaddr_storage a = addr(ip.c_str());
            // One lookup of the form; what it answered ("" for nothing) is read outside it.
            char buf[64];
            // Shared by the two lambdas below: the chain forms set it, and answer reads it, frees
            // it and sets it back to null. While it is null, the answer is in buf.
            addrinfo *ai = nullptr;
            auto call = [&]() -> bool {
                switch (form) {
                    case HostNameByName:
                        return qrn::ns_getHostNameByName_(host.c_str(), buf, sizeof buf);
                    case HostNameBySockaddr:
                        return qrn::ns_getHostNameBySockaddr_(sa(a), buf, sizeof buf);
                    case AddrinfoByName:
                        return (ai = qrn::ns_getAddrinfoByName_(host.c_str())) != nullptr;
                    case AddrinfoBySockaddr:
                        return (ai = qrn::ns_getAddrinfoBySockaddr_(sa(a))) != nullptr;
                }
                // Reached by no listed form; it gives the function a return value after the
                // switch.
                return false;
            };
            auto answer = [&](bool ok) -> std::string {
                if (!ok) return "";
                if (!ai) return buf;
                std::string got =
                    nstest::texts(ai) + " " + (ai->ai_canonname ? ai->ai_canonname : "");
                qrn::ns_freeAddrinfo_(ai);
                ai = nullptr;
                return got;
            };
            const bool byName = form == HostNameByName || form == HostNameBySockaddr;
            const std::string full = byName ? host : ip + " " + host;
            const bool ok = step.run(call);
            // Read before the answer is, so that nothing else can change it first.
            const int err = qrn::ns_lastError_();
            const std::string got = answer(ok);
            // Memory that runs out while an answer is being remembered costs the cache entry,
            // not the answer.
            if (got.empty()) {
                // An empty answer is allowed only in a step where an allocation really failed, and
                // -1 must then tell it apart from an unknown host.
                EXPECT_TRUE(step.failed());
                EXPECT_EQ(err, -1);
            } else {
                EXPECT_EQ(got, full);
            }
            // The same host again, with memory working: a remembered failure would show here as an
            // empty answer.
            EXPECT_EQ(answer(call()), full);
        });
    }
}

// The resolver itself running out of memory is no answer about the host or the address either.
TEST_F(Caches, AResolverOutOfMemoryIsNotRemembered) {
    qrn::ns_init_(&params);
    char buf[64];
    const auto a = addr("10.9.0.8");
    // A case names the resolver call to count, the host and address to script, and the lookup to
    // run; the lambdas write their answer into buf above.
    struct Case {
        const char *call, *name, *ip;
        std::function<bool()> lookup;
    };
    const Case cases[] = {
        {"getaddrinfo", "seven", "10.9.0.7",
         [&] { return qrn::ns_getHostNameByName_("seven", buf, sizeof buf); }},
        {"getnameinfo", "eight", "10.9.0.8",
         [&] { return qrn::ns_getHostNameBySockaddr_(sa(a), buf, sizeof buf); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.call);
        plat::test::installFakeResolver();
        // Name and address both fail, so the lookup meets the memory error whichever way round it
        // asks.
        plat::test::fakeFail(c.name, EAI_MEMORY);
        plat::test::fakeFail(c.ip, EAI_MEMORY);
        EXPECT_FALSE(c.lookup());
        EXPECT_EQ(qrn::ns_lastError_(), -1);
        // A new fake drops the scripted failures and sets the counts to zero, while the service's
        // caches are left as they were.
        plat::test::installFakeResolver();
        plat::test::fakeAddHost(c.name, {c.ip}, c.name);
        plat::test::fakeAddPtr(c.ip, c.name);
        ASSERT_TRUE(c.lookup());
        EXPECT_STREQ(buf, c.name);
        // Exactly one call since the new fake was installed: the retry really asked the resolver
        // and did not repeat a cached failure.
        EXPECT_EQ(fakeCalls(c.call), 1);
    }
}
