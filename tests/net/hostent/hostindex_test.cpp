/*
 * Checks the index that records a socket, a peer and a value for a host, and the socket list that
 * leads from a socket back to its host. Names are turned into official names through the hosts
 * file first, so an alias reaches the same record. One host can have several list entries over
 * time, and the newest entry for a socket answers.
 */
#include "net/hostindex.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "../hostname/support.h"

namespace {

using namespace qrn;

class HostIndex : public nstest::Dir {
protected:
    void SetUp() override {
        nstest::Dir::SetUp();
        write(conf + "/hosts",
              "10.0.0.1 hosta alias-a\n"
              "10.0.0.2 hostb\n");
        qrn::ns_init_(&params);
        setenv("DISABLE_HNAME_SERVER", "y", 1);
        // Starts each test with an empty index and socket list, which the removal test relies on.
        hostIndexInit();
    }
    void TearDown() override {
        unsetenv("DISABLE_HNAME_SERVER");
        nstest::Dir::TearDown();
    }
    // Drops the return code on purpose: for an unknown socket the call returns -1 but still writes
    // QRN_HOST_NULL, which the tests compare.
    static std::string hostOf(int sock) {
        char buf[256];
        hostSockGetHost(sock, buf, sizeof buf);
        return buf;
    }
};

TEST_F(HostIndex, RecordsSocketsPeersAndValues) {
    EXPECT_EQ(hostIndexSet("hosta", 7, -1, -1), 0);
    EXPECT_EQ(hostOf(7), "hosta");
    char buf[64];
    EXPECT_EQ(hostSockGetHost(7, buf, sizeof buf), 0);
    EXPECT_EQ(hostIndexGetValue("hosta"), -1);
    EXPECT_EQ(hostIndexGetValue("alias-a"), -1);  // lookups go through the official name
    EXPECT_EQ(hostIndexKnown("alias-a"), 1);
    EXPECT_EQ(hostIndexKnown("hostb"), 0);
    ASSERT_NE(hostIndexSetValue("alias-a", 5), nullptr);
    EXPECT_EQ(hostIndexGetValue("hosta"), 5);
    EXPECT_EQ(hostIndexSet("hosta", -1, 9, -1), 0);  // -1 keeps the socket
    hostSockPair pair{};
    ASSERT_EQ(hostIndexGetSock("hosta", &pair), 1);
    EXPECT_EQ(pair.socket, 7);
    EXPECT_EQ(pair.peer, 9);
    EXPECT_EQ(hostIndexGetSock("hostb", &pair), 0);
    EXPECT_EQ(hostIndexSetValue("hostb", 1), nullptr);
    // A bounded copy: a buffer too small for the name is emptied, not overrun.
    char small[4] = "xyz";
    EXPECT_EQ(hostSockGetHost(7, small, sizeof small), -1);
    EXPECT_STREQ(small, "");
    EXPECT_EQ(hostSockGetHost(7, nullptr, 10), -1);
}

TEST_F(HostIndex, RemovalClearsEverySocketOfTheHost) {
    EXPECT_EQ(hostSockRemove(3), -1);  // empty list
    EXPECT_EQ(hostIndexRemove("hostb"), -1);
    hostIndexSet("hosta", 7, -1, -1);
    hostIndexSet("hosta", 8, -1, -1);  // one socket after another over time
    hostIndexSet("hostb", 8, -1, -1);  // a socket recorded for two hosts
    EXPECT_EQ(hostOf(8), "hostb");     // the newest entry answers
    EXPECT_EQ(hostOf(7), "hosta");
    // Takes out just the newest entry for socket 8, hostb's, so hosta's older one answers again.
    EXPECT_EQ(hostSockRemove(8), 0);
    EXPECT_EQ(hostOf(8), "hosta");
    // The record holds 8, the last socket set, but the entry for 7 goes as well.
    EXPECT_EQ(hostIndexRemove("alias-a"), 8);  // the record's socket
    EXPECT_EQ(hostOf(7), "QRN_HOST_NULL");
    EXPECT_EQ(hostOf(8), "QRN_HOST_NULL");
    char buf[32];
    EXPECT_EQ(hostSockGetHost(8, buf, sizeof buf), -1);
    EXPECT_EQ(hostIndexKnown("hosta"), 0);
    EXPECT_EQ(hostIndexKnown("hostb"), 1);
    hostSockListReset();
    EXPECT_EQ(hostSockRemove(8), -1);
}

// The result arrays grow past their first sizes instead of overflowing.
TEST_F(HostIndex, ListsGrowPastTheirFirstSizes) {
    constexpr int kHosts = 1000;
    for (int i = 0; i < kHosts; ++i)
        ASSERT_EQ(hostIndexSet(("h" + std::to_string(i)).c_str(), i, i + 1, -1), 0);
    hostIndexRow *rows = nullptr;
    ASSERT_EQ(hostIndexList(&rows), kHosts);
    std::set<std::string> seen;
    // Rows may come in any order, so each is identified by its socket, and the set shows that no
    // host appears twice.
    for (int i = 0; i < kHosts; ++i) {
        EXPECT_EQ(rows[i].peer, rows[i].socket + 1);
        EXPECT_EQ(std::string(rows[i].host), "h" + std::to_string(rows[i].socket));
        seen.insert(rows[i].host);
    }
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(kHosts));
    char **names = hostIndexNames();
    ASSERT_NE(names, nullptr);
    int n = 0;
    while (names[n] != nullptr) ++n;
    EXPECT_EQ(n, kHosts);
}

}  // namespace
