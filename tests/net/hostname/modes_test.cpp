// The host-name service answers the same from the hosts file whether it is preloaded into the
// name cache (the default) or read on every lookup.
#include <string>
#include <vector>

#include "net/ns.h"
#include "net/nscache.h"
#include "plat/resolver.h"
#include "plat/test.h"
#include "support.h"

namespace {

using nstest::addr;
using nstest::sa;

class HostsFileModes : public nstest::Dir, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override {
        nstest::Dir::SetUp();
        plat::test::installFakeResolver();
        write(conf + "/hosts",
              "10.0.0.5 node[1-4] web\n"
              "10.0.0.6 node[3-5] db\n"
              "10.0.0.9 other hostA\n"
              "10.0.0.8 hostA\n"
              "10.0.0.20 gw gateway\n"
              "10.0.0.21 gateway\n"
              "10.0.0.30 Mixed.Example alias.one\n"
              "fe80::1 six\n");
        if (GetParam()) params.hostCacheDisable = "yes";
        qrn::ns_init_(&params);
    }
    // Canonical name and addresses of a forward lookup.
    std::string forward(const char *name) {
        addrinfo *ai = qrn::ns_getAddrinfoByName_(name);
        if (!ai) return "-";
        std::string out =
            std::string(ai->ai_canonname ? ai->ai_canonname : "?") + " " + nstest::texts(ai);
        qrn::ns_freeAddrinfo_(ai);
        return out;
    }
    std::string reverse(const char *address) {
        sockaddr_storage ss = addr(address);
        char buf[256];
        const char *name = qrn::ns_getHostNameBySockaddr_(sa(ss), buf, sizeof buf);
        return name ? name : "-";
    }
};

TEST_P(HostsFileModes, GiveTheSameAnswers) {
    // Canonical name (of the head) and addresses in order; each asked twice, so that a cached
    // answer is checked as well as the first one.
    const std::pair<const char *, const char *> forwards[] = {
        {"hostA", "hosta 10.0.0.8 10.0.0.9"},  // its own line first, not the alias line
        {"HOSTA.dom", "hosta 10.0.0.8 10.0.0.9"},
        {"other", "other 10.0.0.9"},
        {"node1", "node1 10.0.0.5"},
        {"node3", "node3 10.0.0.6 10.0.0.5"},  // in two ranges: the line it heads comes first
        {"node5", "node3 10.0.0.6"},           // a range line's name is its first name
        {"web", "node1 10.0.0.5"},
        {"db", "node3 10.0.0.6"},
        {"gw", "gw 10.0.0.20"},
        {"gateway", "gateway 10.0.0.21 10.0.0.20"},
        {"mixed.example", "mixed.example 10.0.0.30"},
        {"alias.one", "mixed.example 10.0.0.30"},
    };
    const std::pair<const char *, const char *> reverses[] = {
        {"10.0.0.5", "node1"},          {"10.0.0.6", "node3"}, {"10.0.0.8", "hosta"},
        {"10.0.0.9", "other"},          {"10.0.0.20", "gw"},   {"10.0.0.21", "gateway"},
        {"10.0.0.30", "mixed.example"},
    };
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        for (const auto &[name, want] : forwards) EXPECT_EQ(forward(name), want) << name;
        for (const auto &[address, want] : reverses) EXPECT_EQ(reverse(address), want) << address;
    }
    EXPECT_EQ(plat::test::fakeCalls("getaddrinfo"), 0);
}

INSTANTIATE_TEST_SUITE_P(Cache, HostsFileModes, ::testing::Values(false, true),
                         [](const auto &info) { return info.param ? "FileRead" : "Preloaded"; });

}  // namespace
