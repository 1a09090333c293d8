/*
 * Pins the text-to-int helpers at the limits of int. A table gives every text its expected value
 * and whether it fits, and both readers must return the same value for it. Ports and seconds then
 * get their own limits.
 */
#include "base/numtext.h"

#include <gtest/gtest.h>

#include <climits>

namespace {

TEST(NumText, ReadsAsAtoiAndTellsWhatDoesNotFit) {
    struct Row {
        const char *text;
        int value;
        bool fits;
    } rows[] = {
        {"12", 12, true},
        {"  -7", -7, true},
        {"+3x", 3, true},
        {"abc", 0, true},
        {"", 0, true},
        {"2147483647", INT_MAX, true},
        {"-2147483648", INT_MIN, true},
        {"2147483648", INT_MAX, false},
        {"-2147483649", INT_MIN, false},
        {"4294967308", INT_MAX, false},
        {"99999999999999999999999", INT_MAX, false},
    };
    for (const Row &r : rows) {
        // Starts at -1, which no row expects, so a call that leaves v unwritten fails.
        int v = -1;
        EXPECT_EQ(qrn::atoiFits(r.text, &v), r.fits) << r.text;
        EXPECT_EQ(v, r.value) << r.text;
        EXPECT_EQ(qrn::atoiSaturated(r.text), r.value) << r.text;
    }
}

TEST(NumText, PortsOutsideSixteenBitsAreNone) {
    EXPECT_EQ(qrn::atoiPort("1"), 1);
    EXPECT_EQ(qrn::atoiPort("65535"), 65535);
    // 4294967297 is 2^32 + 1, so a reader that kept the low 32 bits would return port 1.
    for (const char *t : {"0", "-1", "65536", "109695", "4294967297", "abc"})
        EXPECT_EQ(qrn::atoiPort(t), 0) << t;
}

TEST(NumText, SecondsToMillisecondsStopAtTheLongestWait) {
    EXPECT_EQ(qrn::secondsToMillis(5), 5000);
    EXPECT_EQ(qrn::secondsToMillis(0), 0);
    EXPECT_EQ(qrn::secondsToMillis(-3), -3000);
    EXPECT_EQ(qrn::secondsToMillis(2147483), 2147483000);
    // 2147484 * 1000 = 2147484000 already exceeds INT_MAX, 2147483647; 4294968 * 1000 would wrap
    // to 704 in 32 bits.
    for (long long s : {2147484LL, 4294968LL, 2147483647LL, 1LL << 62})
        EXPECT_EQ(qrn::secondsToMillis(s), INT_MAX) << s;
    EXPECT_EQ(qrn::secondsToMillis(-2147484), INT_MIN);
}

}  // namespace
