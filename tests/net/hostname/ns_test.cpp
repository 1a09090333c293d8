/*
 * Checks the host-name service through its exported calls: name clean-up, parameter parsing,
 * forward and reverse answers, the machine's own name, and copies and dumps of address chains. A
 * test fills the fixture's params and hands them to ns_init_, which carries them into the service
 * object that ns_service_ returns. Tests on FakeService script the resolver first, so fakeCalls
 * shows whether an answer needed a lookup. Chains handed out by the service go back through
 * ns_freeAddrinfo_, and threads started here free their own last-error cell before they end.
 */
#include "net/ns.h"

#include <thread>

#include "net/nscache.h"
#include "plat/resolver.h"
#include "plat/test.h"
#include "support.h"

namespace {

using nstest::addr;
using nstest::sa;
using plat::test::fakeCalls;

// Installs no fake resolver: tests on this fixture either look nothing up or put in a resolver
// table of their own.
class Service : public nstest::Dir {};

// The resolver is installed after the base set-up, so a test starts with an empty script and call
// counts at zero.
class FakeService : public nstest::Dir {
protected:
    void SetUp() override {
        nstest::Dir::SetUp();
        plat::test::installFakeResolver();
    }
};

// unifyOfficialName returns memory the caller must free. Copying it into a string first lets the
// expectations compare values, and "(null)" keeps a null result apart from an empty name.
std::string unify(const char *name) {
    char *u = qrn::unifyOfficialName(name);
    std::string out = u ? u : "(null)";
    std::free(u);
    return out;
}

TEST_F(Service, UnifyCutsTheFirstMatchingSuffixAndLowers) {
    // List order matters: corp.site is tried before site, so HostA.Corp.Site becomes hosta; with
    // site first it would stop at hosta.corp. The empty entry between the two colons adds nothing
    // to the list.
    params.stripDomain = "corp.site::site";
    qrn::ns_init_(&params);
    struct Row {
        const char *in, *out;
    } rows[] = {
        {"HostA.Corp.Site", "hosta"},
        {"hostb.site", "hostb"},
        {"hostc.mycorp.site", "hostc.my"},  // no dot boundary is needed
        {"corp.site", "corp"},              // a suffix as long as the name is not cut
        {"site", "site"},
        {"Plain", "plain"},
    };
    for (const auto &r : rows) EXPECT_EQ(unify(r.in), r.out) << r.in;
    char *list = qrn::ns_getStripDomains_();
    ASSERT_NE(list, nullptr);
    // The list is packed as a length byte before each suffix and a zero length at the end: 1 + 9 +
    // 1 + 4 + 1 = 16 bytes. The literal is split after \x09 because the c of corp is a hex digit
    // and would otherwise be read as part of the escape.
    EXPECT_EQ(std::string(list, 16), std::string("\x09"
                                                 "corp.site"
                                                 "\x04"
                                                 "site"
                                                 "\0",
                                                 16));
    std::free(list);
}

TEST_F(Service, OverlongSuffixesAreSkipped) {
    // 128 characters is one more than the longest suffix accepted. The overlong entry is dropped
    // alone, and the ok behind it still takes effect.
    std::string text = std::string(128, 'x') + ":ok";
    params.stripDomain = text.c_str();
    qrn::ns_init_(&params);
    ASSERT_EQ(qrn::ns_setStripDomains_(text.c_str()), 1);
    EXPECT_EQ(unify("a.ok"), "a");
    EXPECT_TRUE(nstest::logged("longer than 127 characters"));
    // A null text clears the list, after which the getter gives null instead of an empty list.
    qrn::ns_setStripDomains_(nullptr);
    EXPECT_EQ(qrn::ns_getStripDomains_(), nullptr);
}

// Two names match when they are equal apart from case, or when one is the other up to a dot. So
// alpha matches ALPHA.x.y but not alphabet, and a.b does not match a.c although both start with a.
// An empty or null name does not match x.
TEST_F(Service, NamesEqualTheirDottedExtensions) {
    struct Row {
        const char *a, *b;
        int eq;
    } rows[] = {{"alpha", "ALPHA.x.y", 1},
                {"alpha", "alphabet", 0},
                {"a.b", "a.c", 0},
                {"a.b", "A.B", 1},
                {"", "x", 0},
                {nullptr, "x", 0}};
    for (const auto &r : rows) EXPECT_EQ(qrn::ns_hostNameEqual_(r.a, r.b), r.eq);
}

TEST_F(Service, BoundedStrcat) {
    char buf[8];
    std::strcpy(buf, "abc");
    // Three characters, four more and the terminator use exactly the 8 bytes.
    EXPECT_EQ(qrn::ns_boundedStrcat_(buf, sizeof buf, "defg"), 0);  // fits exactly
    EXPECT_STREQ(buf, "abcdefg");
    std::strcpy(buf, "abc");
    // On overflow the text is filled up to 7 characters and still terminated; -1 is the only sign
    // that hij was lost.
    EXPECT_EQ(qrn::ns_boundedStrcat_(buf, sizeof buf, "defghij"), -1);  // cut
    EXPECT_STREQ(buf, "abcdefg");
    // With no terminator in the 8 bytes there is no end to append at, so the call must fail
    // without writing; the last byte proves it.
    std::memset(buf, 'x', sizeof buf);  // not terminated within size
    EXPECT_EQ(qrn::ns_boundedStrcat_(buf, sizeof buf, "a"), -1);
    EXPECT_EQ(buf[7], 'x');
    EXPECT_EQ(qrn::ns_boundedStrcat_(buf, sizeof buf, nullptr), -1);
}

TEST_F(Service, LifetimeTexts) {
    struct Row {
        const char *text;
        int before, after;
    } rows[] = {{"abc", 100, 100}, {nullptr, 100, 86400}, {"0", 100, 0},
                {"-5", 100, 100},  {"42x", 100, 42},      {"", 100, 100}};
    for (const auto &r : rows) {
        // The old value is set first because a rejected text leaves it in place: abc, -5 and the
        // empty text keep 100. An unset parameter gives the default of 86400 seconds, 0 is a valid
        // lifetime, and 42x is read up to its digits.
        qrn::ns_service_().positiveTtl = r.before;
        params.positiveTtl = r.text;
        qrn::ns_init_(&params);
        EXPECT_EQ(qrn::ns_service_().positiveTtl, r.after) << (r.text ? r.text : "unset");
    }
    params.negativeTtl = nullptr;
    qrn::ns_init_(&params);
    EXPECT_EQ(qrn::ns_service_().negativeTtl, 20);
}

TEST_F(Service, AMalformedPreferredMaskIsDroppedWithAWarning) {
    // The mask lacks the /length part. The service then runs without a preference instead of
    // failing, and the text is kept for ns_getInitWarning_.
    params.preferredIpMask = "10.0.0.0";
    qrn::ns_init_(&params);
    EXPECT_STREQ(qrn::ns_getInitWarning_(), "TAV_PREFERRED_IP_MASK is malformed/not valid");
    EXPECT_EQ(qrn::ns_service_().preferredIpMask, nullptr);
    params.preferredIpMask = "10.1.0.0/16 192.168.0.0/24";
    qrn::ns_init_(&params);
    // A later good init must clear the old warning, or callers would go on reporting a mask that
    // is no longer in use.
    EXPECT_EQ(qrn::ns_getInitWarning_(), nullptr);
    EXPECT_STREQ(qrn::ns_service_().preferredIpMask, "10.1.0.0/16 192.168.0.0/24");
}

TEST_F(FakeService, CanonicalNamesAreLowerCase) {
    qrn::ns_init_(&params);
    plat::test::fakeAddHost("broker1", {"127.0.0.5"}, "Broker1.Example.COM");
    char buf[64];
    ASSERT_NE(qrn::ns_getHostNameByName_("broker1", buf, sizeof buf), nullptr);
    EXPECT_STREQ(buf, "broker1.example.com");
    // Eight bytes hold broker1 and the terminator, so the canonical name is cut there and the call
    // still counts as a success.
    char cut[8];
    ASSERT_NE(qrn::ns_getHostNameByName_("broker1", cut, sizeof cut), nullptr);
    EXPECT_STREQ(cut, "broker1");
    EXPECT_EQ(qrn::ns_isHostKnown_("broker1"), 1);
    EXPECT_EQ(qrn::ns_isHostKnown_("nobody"), 0);
    // The failed ns_isHostKnown_ just before is what set this code.
    EXPECT_EQ(qrn::ns_lastError_(), plat::WSAHOST_NOT_FOUND);
    EXPECT_EQ(qrn::ns_sameHost_("broker1", "Broker1.Example.COM"), 1);
    EXPECT_EQ(qrn::ns_sameHost_("broker1", "nobody"), 0);
}

TEST_F(FakeService, LoopbackGivesTheOwnNameAndTheEnvironmentWins) {
    qrn::ns_init_(&params);
    plat::test::fakeSetHostname("MyHost");
    plat::test::fakeAddHost("myhost", {"127.0.1.1"}, "MyHost.Example");
    char buf[64];
    auto lo = addr("127.0.0.1");
    // A loopback address is answered with the machine's own name: gethostname gives MyHost, and
    // its lookup gives the canonical name, which is lowered.
    ASSERT_NE(qrn::ns_getHostNameBySockaddr_(sa(lo), buf, sizeof buf), nullptr);
    EXPECT_STREQ(buf, "myhost.example");
    // Order of precedence: a name fixed by ns_setMyHostName_ beats the environment variable, which
    // beats the name found by lookup.
    setenv("VIRTUAL_HOSTNAME", "virtual1", 1);
    EXPECT_STREQ(qrn::qn_getmyhostname2(), "virtual1");
    qrn::ns_setMyHostName_(1, "fixedname");
    EXPECT_STREQ(qrn::qn_getmyhostname2(), "fixedname");
    unsetenv("VIRTUAL_HOSTNAME");
    qrn::ns_setMyHostName_(0, nullptr);
    EXPECT_STREQ(qrn::qn_getmyhostname2(), "myhost.example");
    // The looked-up name was kept while the other two hid it, so showing it again needed no second
    // gethostname call.
    EXPECT_EQ(fakeCalls("gethostname"), 1);
}

TEST_F(FakeService, TheFixedNameOutlivesItsReplacement) {
    qrn::ns_init_(&params);
    qrn::ns_setMyHostName_(1, "fixedname");
    const char *name = qrn::qn_getmyhostname2();
    ASSERT_NE(name, nullptr);
    // qn_getmyhostname2 hands out a pointer, not a copy, so replacing the fixed name must leave
    // the old text allocated for callers that still hold it.
    qrn::ns_setMyHostName_(1, "othername");
    EXPECT_STREQ(name, "fixedname");  // read under ASan
    EXPECT_STREQ(qrn::qn_getmyhostname2(), "othername");
    qrn::ns_setMyHostName_(0, nullptr);
}

TEST_F(FakeService, NoLookupCopiesTheName) {
    qrn::ns_init_(&params);
    qrn::ns_setNoLookup_();
    EXPECT_EQ(qrn::ns_getNoLookup_(), 1);
    char buf[64];
    ASSERT_NE(qrn::ns_getHostNameByName_("Unknown.Host", buf, sizeof buf), nullptr);
    // The capitals stay, unlike in a looked-up name, because the input is copied as it is.
    EXPECT_STREQ(buf, "Unknown.Host");
    EXPECT_EQ(fakeCalls("getaddrinfo"), 0);
}

TEST_F(FakeService, AReverseNameCountsOnlyWhenItsAddressesHoldTheAddress) {
    qrn::ns_init_(&params);
    plat::test::fakeAddHost("master", {"10.0.0.1"}, "master");
    plat::test::fakeAddPtr("10.0.0.1", "master");
    plat::test::fakeAddPtr("10.6.6.6", "master");
    char buf[64];
    auto good = addr("10.0.0.1"), evil = addr("10.6.6.6");
    ASSERT_NE(qrn::ns_getHostNameBySockaddr_(sa(good), buf, sizeof buf), nullptr);
    EXPECT_STREQ(buf, "master");
    EXPECT_EQ(qrn::ns_getHostNameBySockaddr_(sa(evil), buf, sizeof buf), nullptr);
    // A mismatch reports -1 and not a resolver code, because both lookups themselves succeeded.
    EXPECT_EQ(qrn::ns_lastError_(), -1);
    EXPECT_EQ(qrn::ns_getAddrinfoBySockaddr_(sa(evil)), nullptr);
    // The reverse answer did not change where the master is.
    addrinfo *ai = qrn::ns_refreshEntryByName_("master");
    EXPECT_EQ(nstest::texts(ai), "10.0.0.1");
    qrn::ns_freeAddrinfo_(ai);
    ai = qrn::ns_getAddrinfoByName_("master");
    EXPECT_EQ(nstest::texts(ai), "10.0.0.1");
    qrn::ns_freeAddrinfo_(ai);
}

// A binding whose getnameinfo finds no data and whose host-by-address call knows 10.0.0.3 only.
int noDataNameinfo(const sockaddr *, socklen_t, char *, socklen_t, char *, socklen_t, int) {
    // This is the result that makes nb_getnameinfo go on to the host-by-address call.
    return EAI_NODATA;
}
int byAddr(const void *a, socklen_t, int, hostent *ret, char *buf, size_t buflen, hostent **result,
           int *herr) {
    in_addr want{};
    inet_pton(AF_INET, "10.0.0.3", &want);
    *result = nullptr;
    // Both sides are four raw bytes in network order, so no conversion is needed.
    if (std::memcmp(a, &want, 4) != 0) {
        *herr = HOST_NOT_FOUND;
        // The reentrant call reports a failure in three places: a null result, the code in herr
        // and a non-zero return.
        return ENOENT;
    }
    // The name goes into the caller's buffer because h_name must still be valid after the return.
    std::snprintf(buf, buflen, "h3");
    std::memset(ret, 0, sizeof *ret);
    ret->h_name = buf;
    *result = ret;
    return 0;
}

TEST_F(Service, NoDataFallsBackToTheHostByAddressCall) {
    qrn::ns_init_(&params);
    // The table starts out zeroed, so only the two functions set below can be called while it is
    // installed.
    plat::ResolverOps ops{};
    ops.getnameinfo = noDataNameinfo;
    ops.gethostbyaddr_r = byAddr;
    const plat::ResolverOps *old = plat::setResolver(&ops);
    auto a = addr("10.0.0.3"), b = addr("10.0.0.4");
    char host[64];
    EXPECT_EQ(
        qrn::nb_getnameinfo(sa(a), sizeof(sockaddr_in), host, sizeof host, nullptr, 0, NI_NAMEREQD),
        0);
    EXPECT_STREQ(host, "h3");
    // The returned code stays that of the first call, no data, while the log line carries the
    // fallback's own error: 11001 is the Windows number for host not found.
    EXPECT_EQ(
        qrn::nb_getnameinfo(sa(b), sizeof(sockaddr_in), host, sizeof host, nullptr, 0, NI_NAMEREQD),
        plat::WSANO_DATA);
    EXPECT_TRUE(nstest::logged("gethostbyaddr() failed for <10.0.0.4>, <errorcode =11001>"));
    // The table is a local of this test, so the old one must be back before it goes out of scope.
    plat::setResolver(old);
}

TEST_F(FakeService, DisplayTextShowsAPortOtherThanTheDefault) {
    qrn::ns_init_(&params);
    plat::test::fakeAddHost("srv", {"10.0.0.2"}, "srv");
    plat::test::fakeAddPtr("10.0.0.2", "srv");
    auto a = addr("10.0.0.2");
    reinterpret_cast<sockaddr_in *>(&a)->sin_port = htons(6881);
    // The address's port equals the default passed in, both in network order, so the display name
    // is bare. With a default of 80 the same address gives srv:6881.
    addrinfo *ai = qrn::ns_gethostbyport_(sa(a), nullptr, htons(6881));
    ASSERT_NE(ai, nullptr);
    EXPECT_STREQ(ai->ai_canonname, "srv");
    qrn::ns_freeAddrinfo_(ai);
    ai = qrn::ns_gethostbyport_(sa(a), nullptr, htons(80));
    ASSERT_NE(ai, nullptr);
    EXPECT_STREQ(ai->ai_canonname, "srv:6881");
    qrn::ns_freeAddrinfo_(ai);
    // A port passed as a servent takes the place of the one in the address: 7000 is shown, not
    // 6881.
    servent port{};
    port.s_port = htons(7000);
    ai = qrn::ns_gethostbyport_(sa(a), &port, htons(80));
    ASSERT_NE(ai, nullptr);
    EXPECT_STREQ(ai->ai_canonname, "srv:7000");
    qrn::ns_freeAddrinfo_(ai);
}

TEST_F(FakeService, DumpAndCopyOfChains) {
    qrn::ns_init_(&params);
    plat::test::fakeAddHost("two", {"10.0.0.1", "10.0.0.2"}, "two");
    addrinfo *ai = qrn::ns_getAddrinfoByName_("two");
    ASSERT_NE(ai, nullptr);
    ai->ai_protocol = IPPROTO_TCP;
    // The log is emptied so that the three lines counted are the header and one for each of the
    // two nodes.
    nstest::logLines().clear();
    qrn::dumpAddrinfo(ai, nullptr, 7, "hdr");
    ASSERT_EQ(nstest::logLines().size(), 3u);
    EXPECT_EQ(nstest::logLines()[0], "7 dumpAddrinfo: hdr");
    EXPECT_EQ(nstest::logLines()[1],
              "7 dumpAddrinfo: ai_flags=<0> ai_family=<2> ai_socktype=<1> ai_protocol=<6> "
              "ai_addrlen=<16> ai_addr=<10.0.0.1> ai_canonname=<two>");
    // Without a caller's name the dump uses its own, as above; here f is given and the header is
    // left out.
    qrn::dumpAddrinfo(nullptr, "f", 7, nullptr);
    EXPECT_EQ(nstest::logLines().back(), "7 f: struct addrinfo pointer is NULL");
    // The odd start value shows that dupAddrinfo writes the error itself: 1 when memory fails, 0
    // for a null chain, which is no error although the result is null too.
    int err = -5;
    plat::test::failNext("calloc", plat::ERROR_NOT_ENOUGH_MEMORY, 1, 1);
    EXPECT_EQ(qrn::dupAddrinfo(ai, &err), nullptr);  // the second node fails: nothing is left
    EXPECT_EQ(err, 1);
    EXPECT_EQ(qrn::dupAddrinfo(nullptr, &err), nullptr);
    EXPECT_EQ(err, 0);
    addrinfo *copy = qrn::dupAddrinfo(ai, &err);
    ASSERT_NE(copy, nullptr);
    // The copy owns its addresses, which is why both chains can be freed below.
    EXPECT_NE(copy->ai_addr, ai->ai_addr);
    EXPECT_EQ(nstest::texts(copy), "10.0.0.1 10.0.0.2");
    qrn::ns_freeAddrinfo_(copy);
    qrn::ns_freeAddrinfo_(ai);
}

TEST_F(FakeService, SetHostEntryStoresACallersChain) {
    qrn::ns_init_(&params);
    plat::test::fakeAddHost("other", {"10.0.0.9"}, "other");
    addrinfo *mine = qrn::ns_getAddrinfoByName_("other");
    ASSERT_NE(mine, nullptr);
    // ns_freeAddrinfo_ will free the name with the chain, so the replacement must come from the
    // heap and the old one must be freed here.
    std::free(mine->ai_canonname);
    mine->ai_canonname = strdup("Pinned");
    addrinfo *got = qrn::ns_setHostEntry_(mine);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(nstest::texts(got), "10.0.0.9");
    // The one call is the lookup that made the chain; storing it asks nothing.
    EXPECT_EQ(fakeCalls("getaddrinfo"), 1);
    qrn::ns_freeAddrinfo_(got);
    qrn::ns_freeAddrinfo_(mine);
}

TEST_F(FakeService, EachThreadKeepsItsOwnLastError) {
    qrn::ns_init_(&params);
    plat::test::fakeAddHost("good", {"10.0.0.1"}, "good");
    addrinfo *ai = qrn::ns_getAddrinfoByName_("good");
    qrn::ns_freeAddrinfo_(ai);
    int other = 0;
    std::thread t([&] {
        addrinfo *none = qrn::ns_getAddrinfoByName_("bad");
        EXPECT_EQ(none, nullptr);
        other = qrn::ns_lastError_();
        // The cell belongs to this thread, so the thread frees it itself before it ends.
        qrn::ns_freeLastErrorCell_(qrn::ns_service_().errorSlot);
    });
    t.join();
    EXPECT_EQ(other, plat::WSAHOST_NOT_FOUND);
    // The other thread's failure came later than this thread's success, yet must not show here.
    EXPECT_EQ(qrn::ns_lastError_(), 0);
}

TEST_F(FakeService, ConcurrentLookupsAndFrees) {
    // Failures are not cached, so the lookups of missing keep reaching the resolver while other
    // threads read and fill the cache.
    params.negativeTtl = "0";
    qrn::ns_init_(&params);
    plat::test::fakeAddHost("a", {"10.0.0.1", "10.0.0.2"}, "a");
    plat::test::fakeAddHost("b.x", {"10.0.0.3"}, "b.x");
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([i] {
            const char *names[] = {"a", "b.x", "b", "missing"};
            for (int k = 0; k < 200; ++k) {
                // The offset i makes the threads ask for different names in the same round. No
                // answer is checked here: b succeeds only once b.x is cached, which depends on
                // timing.
                addrinfo *ai = qrn::ns_getAddrinfoByNameEx_(names[(i + k) % 4], k % 7 == 0);
                if (ai) qrn::ns_freeAddrinfo_(ai);
            }
            qrn::ns_freeLastErrorCell_(qrn::ns_service_().errorSlot);
        });
    }
    for (auto &t : threads) t.join();
    addrinfo *ai = qrn::ns_getAddrinfoByName_("a");
    // If a thread had freed or changed a chain the cache still owned, this entry would be damaged.
    EXPECT_EQ(nstest::texts(ai), "10.0.0.1 10.0.0.2");
    qrn::ns_freeAddrinfo_(ai);
}

}  // namespace
