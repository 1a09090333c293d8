/*
 * Checks the text wyt_errmsg gives for the code in wyterrno, first against a tab-separated table
 * on disk and then for hand-picked codes. The inputs are globals, so a step stores wyterrno, and
 * errno or qnerrno where the text depends on them, before it makes the call.
 */
#include "net/wyterr.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>

#include "base/error.h"

using namespace qrn;

TEST(WytErr, EveryTextMatchesTheTranscription) {
    std::ifstream in(std::string(QRN_SOURCE_DIR) + "/tests/net/data/wyterr.txt");
    ASSERT_TRUE(in);
    std::string line;
    int count = 0;
    bool given[WYT_NERR] = {};
    while (std::getline(in, line)) {
        const auto tab = line.find('\t');
        ASSERT_NE(tab, std::string::npos);
        const int n = std::stoi(line.substr(0, tab));
        ASSERT_GE(n, 0);
        ASSERT_LT(n, WYT_NERR);
        given[n] = true;
        ++count;
        // These two codes add the text of qnerrno or errno, so no fixed line can match them; they
        // still count towards the 742 entries.
        if (n == 53 || n == 54) continue;
        wyterrno = n;
        EXPECT_EQ(std::string(wyt_errmsg()), line.substr(tab + 1)) << n;
    }
    EXPECT_EQ(count, 742);
    for (int n = 0; n < WYT_NERR; ++n) {
        if (given[n]) continue;
        wyterrno = n;
        EXPECT_EQ(std::string(wyt_errmsg()), "Error " + std::to_string(n));
    }
}

TEST(WytErr, ComposedAndUnknownTexts) {
    wyterrno = 748;
    EXPECT_STREQ(wyt_errmsg(), "Unknown batch system error number 748");
    wyterrno = -1;
    EXPECT_STREQ(wyt_errmsg(), "Unknown batch system error number -1");
    wyterrno = 54;
    errno = 0;
    EXPECT_STREQ(wyt_errmsg(), "System call failed:unknown system error 0");
    errno = 2;
    // A known errno gives a space after the colon, while 0 and 10060 give the unknown text with no
    // space.
    EXPECT_EQ(std::string(wyt_errmsg()), std::string("System call failed: ") + strerror(2));
    errno = 10060;
    EXPECT_STREQ(wyt_errmsg(), "System call failed:unknown system error 10060");
    wyterrno = 53;
    qnerrno = qrn::QNE_TIMEOUT;
    EXPECT_STREQ(wyt_errmsg(), "Failed in an QRN library call: Communication time out");
    // Texts with '%' are never used as formats.
    wyterrno = 712;
    EXPECT_STREQ(wyt_errmsg(), "Incorrect use of the job array index '%' character");
    EXPECT_EQ(wyt_errnoPtr(), &wyterrno);
}
