/*
 * Tests how configuration parameters are gathered into a listing, indexed by key, sorted, printed
 * and dropped. Data runs one way: collect_conf_params fills a ConfListing from a caller's table
 * and the base table, indexConfListing builds a HashTab over it, and sorting, printing and
 * dropping work from that table. The base table is shared by the tests, so the fixture empties it
 * before and after each one. The hash table is destroyed before the listing, which owns the
 * entries.
 */
#include "base/conflist.h"

#include <gtest/gtest.h>

#include <regex>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/error.h"

namespace {

using namespace qrn;

class ConfList : public ::testing::Test {
protected:
    void SetUp() override {
        // Every row is cleared up to the one with a null name, so the entry counts in the tests
        // depend on the three values set here and not on an earlier test.
        for (ConfParam *r = qrnParams; r->name; ++r) setBaseParam(r->name, nullptr);
        setBaseParam("QRN_LOGDIR", "/base/log");
        setBaseParam("QRN_CONFDIR", "/base/conf");
        setBaseParam("QRN_RSH", "rsh");
    }
    void TearDown() override {
        for (ConfParam *r = qrnParams; r->name; ++r) setBaseParam(r->name, nullptr);
    }
};

TEST_F(ConfList, CallerRowsFirstThenTheBaseTable) {
    char mine[] = "mine";
    ConfParam table[] = {{"QRN_LOGDIR", mine}, {"MY_UNSET", nullptr}, {nullptr, nullptr}};
    ConfListing listing;
    ASSERT_EQ(collect_conf_params(&listing, table), 0);
    // One entry from the caller plus three from the base table. MY_UNSET has no value and gets no
    // entry, while QRN_LOGDIR is still listed twice.
    ASSERT_EQ(listing.count, 4);
    EXPECT_STREQ(listing.entries[0].key, "QRN_LOGDIR");
    EXPECT_STREQ(listing.entries[0].value, "mine");
    EXPECT_STREQ(listing.entries[1].key, "QRN_CONFDIR");
    EXPECT_EQ(listing.entries[0].flags, 0u);
    ASSERT_NE(listing.timeText, nullptr);
    EXPECT_EQ(std::string(listing.timeText).back(), '\n');
    // The designed runtime's ctime form: the day of the month always has two digits.
    EXPECT_TRUE(std::regex_match(std::string(listing.timeText),
                                 std::regex("[A-Z][a-z]{2} [A-Z][a-z]{2} [0-9]{2} "
                                            "[0-9]{2}:[0-9]{2}:[0-9]{2} [0-9]{4}\n")))
        << listing.timeText;

    HashTab tab;
    ASSERT_EQ(indexConfListing(&listing, &tab), 0);
    EXPECT_EQ(tab.numEnts, 3);  // QRN_LOGDIR once, with the caller's value
    int n = 0;
    ConfListingEntry **sorted = sortConfListing(&tab, &n);
    ASSERT_NE(sorted, nullptr);
    ASSERT_EQ(n, 3);
    EXPECT_STREQ(sorted[0]->key, "QRN_CONFDIR");
    EXPECT_STREQ(sorted[1]->key, "QRN_LOGDIR");
    EXPECT_STREQ(sorted[1]->value, "mine");
    EXPECT_STREQ(sorted[2]->key, "QRN_RSH");

    testing::internal::CaptureStdout();
    printConfEntries(sorted, n);
    // A key that is not in the table prints nothing, and the null pointer ends the list.
    const char *keys[] = {"QRN_RSH", "NOT_THERE", nullptr};
    printConfListing(&tab, keys);
    EXPECT_EQ(
        testing::internal::GetCapturedStdout(),
        "\tQRN_CONFDIR = /base/conf\n\tQRN_LOGDIR = mine\n\tQRN_RSH = rsh\n\tQRN_RSH = rsh\n");
    // This frees the array of pointers; the entries they point to stay with the listing.
    std::free(sorted);

    const char *drop[] = {"QRN_LOGDIR", nullptr};
    ASSERT_EQ(dropListedKeys(drop, &tab, 0), 0);
    EXPECT_EQ(h_findEnt_(&tab, "QRN_LOGDIR"), nullptr);
    EXPECT_EQ(listing.count, 4);  // the listing keeps the entry; freeing it is the listing's
    h_destroyTab_(&tab, h_keepValues_);
    freeConfListing(&listing);
    EXPECT_EQ(listing.count, 0);
}

TEST_F(ConfList, CheckedDropKeepsEverythingWhileTavIsFlaggedOff) {
    char n[] = "n";
    ConfParam table[] = {{"QRN_ENABLE_TAV", n}, {nullptr, nullptr}};
    ConfListing listing;
    ASSERT_EQ(collect_conf_params(&listing, table), 0);
    HashTab tab;
    ASSERT_EQ(indexConfListing(&listing, &tab), 0);
    // Entry 0 is the caller's QRN_ENABLE_TAV=n. The table refers to the listing's own entries, so
    // the drop sees the changed flag without a new index.
    listing.entries[0].flags = 1;
    const char *drop[] = {"QRN_RSH", nullptr};
    ASSERT_EQ(dropListedKeys(drop, &tab, 1), 0);
    EXPECT_NE(h_findEnt_(&tab, "QRN_RSH"), nullptr);
    listing.entries[0].flags = 0;
    ASSERT_EQ(dropListedKeys(drop, &tab, 1), 0);
    EXPECT_EQ(h_findEnt_(&tab, "QRN_RSH"), nullptr);
    h_destroyTab_(&tab, h_keepValues_);
    freeConfListing(&listing);
}

TEST_F(ConfList, NullArgumentsGiveError3) {
    // Cleared first, so that the 3 checked below must come from this call.
    qnerrno = qrn::QNE_NO_ERR;
    EXPECT_EQ(collect_conf_params(nullptr, nullptr), -1);
    EXPECT_EQ(qnerrno, 3);
    ConfListing listing{};
    qnerrno = qrn::QNE_NO_ERR;
    EXPECT_EQ(collect_conf_params(&listing, nullptr), -1);
    EXPECT_EQ(qnerrno, 3);
    EXPECT_EQ(indexConfListing(nullptr, nullptr), -1);
    EXPECT_EQ(dropListedKeys(nullptr, nullptr, 0), -1);
    EXPECT_EQ(printConfListing(nullptr, nullptr), -1);
    int n = 0;
    EXPECT_EQ(sortConfListing(nullptr, &n), nullptr);
    EXPECT_EQ(qnerrno, 3);
}

}  // namespace
