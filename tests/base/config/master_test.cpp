/*
 * Tests the master host list and a set of switches read from configuration parameters. For the
 * list, a parameter is set, buildMasterList resolves its names through a fake resolver, and the
 * query functions then answer from the built list. Some settings are decided once and kept, so
 * such cases run inside inChild, where each body starts without the choices of the one before and
 * hands its results back as a string.
 */
#include "base/master.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "base/confenv.h"
#include "base/error.h"
#include "child.h"
#include "net/ns.h"
#include "plat/resolver.h"
#include "plat/test_fixture.h"

namespace {

using namespace qrn;

using conftest::inChild;

// Gives each test a resolver with fixed answers: short names map to the full ones, hostc maps to
// itself, and the two ghost names fail to resolve.
class MasterList : public plat::test::StateRootTest {
protected:
    void SetUp() override {
        StateRootTest::SetUp();
        qrn::ns_initErrorSlot_();
        qrn::nsParams params{};
        qrn::ns_init_(&params);
        plat::test::installFakeResolver();
        plat::test::fakeAddHost("hosta", {"10.0.0.1"}, "hosta.corp");
        plat::test::fakeAddHost("hostb", {"10.0.0.2"}, "hostb.corp");
        plat::test::fakeAddHost("hostc", {"10.0.0.3"}, "hostc");
        plat::test::fakeFail("ghost", EAI_NONAME);
        plat::test::fakeFail("ghost2", EAI_NONAME);
    }
    void TearDown() override {
        // The fake resolver is installed for the whole process, so it is taken out again here.
        plat::setResolver(nullptr);
        StateRootTest::TearDown();
    }
};

TEST_F(MasterList, DuplicatesAndLocalhostAreDroppedWithError15) {
    for (const char *me : {"hosta.corp", "hostc"}) {
        std::string got = inChild([&] {
            plat::test::fakeSetHostname(me);
            setTAVEnabled(0);
            setBaseParam("QRN_MASTER_LIST", "\"hostA localhost hostA\"");
            qnerrno = qrn::QNE_NO_ERR;
            // A duplicate or localhost does not fail the build: the result is 0, and qnerrno 15
            // tells that names were dropped. Of the three names one entry is left, under its
            // resolved name hosta.corp.
            int rc = buildMasterList();
            return std::to_string(rc) + " " + std::to_string(qnerrno) + " " +
                   std::to_string(masterListCount()) + " " +
                   (masterListHost(0) ? masterListHost(0) : "-") + " " +
                   std::to_string(isMasterCandidate()) + " " +
                   std::to_string(isInMasterList("hosta")) + " " +
                   std::to_string(masterListIndex("hostb.corp"));
        });
        // me[4] is the letter after "host", so a host running as hosta.corp is a candidate and
        // hostc is not. The "1 -1" at the end says that the short name hosta is found and
        // hostb.corp has no index.
        EXPECT_EQ(got, std::string("0 15 1 hosta.corp ") + (me[4] == 'a' ? "1" : "0") + " 1 -1")
            << me;
    }
}

TEST_F(MasterList, OnlyUnresolvableHostsGive10) {
    std::string got = inChild([&] {
        setTAVEnabled(0);
        setBaseParam("QRN_MASTER_LIST", "ghost ghost2");
        int rc = buildMasterList();
        return std::to_string(rc) + " " + std::to_string(qnerrno);
    });
    EXPECT_EQ(got, "-1 10");
    got = inChild([&] {
        setTAVEnabled(0);
        int rc = buildMasterList();
        return std::to_string(rc) + " " + std::to_string(isMasterCandidate()) + " " +
               std::to_string(isFirstMaster("hostA"));
    });
    // With no list set the build succeeds and this host counts as a candidate, yet hostA is not
    // reported as the first master.
    EXPECT_EQ(got, "0 1 0");
}

TEST_F(MasterList, ClearedEntriesAndTheFirstMaster) {
    std::string got = inChild([&] {
        plat::test::fakeSetHostname("hostb.corp");
        setTAVEnabled(1);
        setBaseParam("TAV_MASTER_LIST", "hostB hostA");
        if (buildMasterList() != 0) return std::string("build failed");
        // Clearing keeps the slot: the count stays 2, host 0 becomes null and hostA keeps index 1.
        // hostB is no longer in the list but is still the first master, so the later entry does
        // not move up.
        clearMasterListEntry(0);
        return std::to_string(masterListCount()) + " " +
               (masterListHost(0) ? masterListHost(0) : "-") + " " + masterListHost(1) + " " +
               std::to_string(isInMasterList("hostb.corp")) + " " +
               std::to_string(isFirstMaster("hostB")) + std::to_string(isFirstMaster("hostA")) +
               " " + (masterListHost(2) ? "x" : "-");
    });
    EXPECT_EQ(got, "2 - hosta.corp 0 10 -");
}

TEST(Switches, NonPrivilegedPortsIsDecidedOnceWithAWarningForOtherValues) {
    std::string got = inChild([] {
        setBaseParam("QRN_NON_PRIVILEGED_PORTS", "maybe");
        int first = nonPrivilegedPorts();
        setBaseParam("QRN_NON_PRIVILEGED_PORTS", "N");
        return std::to_string(first) + std::to_string(nonPrivilegedPorts());
    });
    // "maybe" is not a valid answer and gives 1, and the later "N" changes nothing because the
    // first call has fixed the result.
    EXPECT_EQ(got, "11");
    got = inChild([] {
        setBaseParam("QRN_NON_PRIVILEGED_PORTS", "n");
        return std::to_string(nonPrivilegedPorts());
    });
    EXPECT_EQ(got, "0");
    got = inChild([] {
        setBaseParam("QRN_NON_PRIVILEGED_PORTS", "n");
        setBaseParam("TAV_SIMPLIFIED_WEM", "y");
        return std::to_string(nonPrivilegedPorts());
    });
    // TAV_SIMPLIFIED_WEM=y wins over the explicit "n".
    EXPECT_EQ(got, "1");
}

TEST(Switches, AKodPortOutsideItsRangeIsNoPort) {
    struct {
        const char *text;
        // The expected number is in host byte order, while getKodPort returns network byte order.
        // 0 stands for no port in both.
        int port;
    } rows[] = {{"70000", 0}, {"-1", 0},        {"65536", 0}, {"0", 0},         {"12x", 0},
                {"", 0},      {"65535", 65535}, {"1", 1},     {" 6879 ", 6879}, {nullptr, 0}};
    for (const auto &r : rows)
        EXPECT_EQ(parseKodPortText(r.text), r.port) << (r.text ? r.text : "NULL");
    std::string got = inChild([] {
        setTAVEnabled(0);
        setBaseParam("QRN_KOD_PORT", "70000");
        return std::to_string(getKodPort());
    });
    EXPECT_EQ(got, "0");
}

TEST(Switches, QuazelTimeoutIPv6KodPortAndCompatibilityWords) {
    struct {
        const char *text;
        // A negative number, a word and an unset parameter fall back to 5, but 0 is a valid
        // timeout and is kept.
        int timeout;
    } rows[] = {{"-3", 5}, {"word", 5}, {"12", 12}, {"0", 0}, {nullptr, 5}};
    for (const auto &r : rows) {
        setBaseParam("QRN_QZ_TIMEOUT", r.text);
        EXPECT_EQ(getQZTimeout(), r.timeout) << (r.text ? r.text : "unset");
    }
    EXPECT_EQ(isQZConfigured(), 0);
    setBaseParam("QRN_ZUVOQ_INSTALL_DIR", "/z");
    EXPECT_EQ(isQZConfigured(), 1);
    EXPECT_STREQ(getZuvoqInstallDir(), "/z");

    setIPv6Support("Yes");
    EXPECT_EQ(isIPv6Supported(), 1);
    setIPv6Support("no");
    EXPECT_EQ(isIPv6Supported(), 0);
    setIPv6Support("y");
    // Null turns support off; it does not keep the "y" set just before.
    setIPv6Support(nullptr);
    EXPECT_EQ(isIPv6Supported(), 0);

    EXPECT_EQ(parseCompatWords("no_cumulative_rusage short_pidlist"), 0x8001u);
    // No text gives a default set of bits and not 0.
    EXPECT_EQ(parseCompatWords(nullptr), 0x8008u);
    // An unknown word is passed over and does not fail the parse.
    EXPECT_EQ(parseCompatWords("NO_HOST_RUSAGE TASK_MEMLIMIT unknown"), 0x408u);

    std::string got = inChild([] {
        setTAVEnabled(0);
        setBaseParam("QRN_KOD_PORT", "6879");
        std::uint16_t port = getKodPort();
        // This comes after the first getKodPort call, which has already settled the port, so the
        // second call still returns 6879.
        setKodPortText("1");
        return std::to_string(ntohs(port)) + " " + std::to_string(ntohs(getKodPort()));
    });
    EXPECT_EQ(got, "6879 6879");
    EXPECT_STREQ(setUserDomain("CORP"), "CORP");
    // Null leaves the stored domain as it is and returns it.
    EXPECT_STREQ(setUserDomain(nullptr), "CORP");
    setStrictCheckingValue("y");
    EXPECT_STREQ(paramValue(QRN_STRICT_CHECKING), "y");
    EXPECT_EQ(keepPrivPortIfRoot(), 0);
    setKeepPrivPort();
    // The request takes effect for root alone, so the expected value depends on the user who runs
    // the test.
    EXPECT_EQ(keepPrivPortIfRoot(), ::geteuid() == 0 ? 1 : 0);
}

}  // namespace
