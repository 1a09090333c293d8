/*
 * Checks how usage records are added, converted to integers and back, and written as text and read
 * again. The tests start from records set to -1, the marker for a value that is not available, and
 * fill in a few fields. That marker has to survive each path instead of being treated as a
 * quantity.
 */
#include "cluster/rusage.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

using namespace qrn;

TEST(Rusage, AddTakesSumsOrTheLarger) {
    rusageRec a, b;
    initRusageRec(&a);
    initRusageRec(&b);
    a.ru_utime = 2.5;
    a.ru_stime = 1.0;
    b.ru_stime = 2.0;
    rusageAdd(&a, &b);
    // The -1 in b is skipped; adding it would give 1.5.
    EXPECT_EQ(a.ru_utime, 2.5);
    EXPECT_EQ(a.ru_stime, 3.0);
    EXPECT_EQ(a.ru_maxrss, -1.0);
}

TEST(Rusage, ToIntClampsAndSplitsTimes) {
    rusageRec r;
    initRusageRec(&r);
    r.ru_utime = 3.75;
    r.ru_stime = 1e12;
    r.ru_maxrss = 5e10;
    intRusage i;
    rusageToInt(&r, &i);
    EXPECT_EQ(i.utime_sec, 3);
    // The fraction becomes microseconds: 3.75 is 3 seconds and 750000.
    EXPECT_EQ(i.utime_usec, 750000);
    EXPECT_EQ(i.stime_sec, 2147483647);
    EXPECT_EQ(i.maxrss, 2147483647);
    EXPECT_EQ(i.ixrss, -1);
    rusageRec back;
    rusageFromInt(&i, &back);
    EXPECT_EQ(back.ru_utime, 3.75);
    EXPECT_EQ(back.ru_spare4, -1.0);
}

TEST(Rusage, UnavailableTimesKeepTheirMarker) {
    intRusage i;
    initIntRusage(&i);
    rusageRec r;
    rusageFromInt(&i, &r);
    EXPECT_EQ(r.ru_utime, -1.0);
    EXPECT_EQ(r.ru_stime, -1.0);
    // Seconds of -1 alone mark the time unavailable, even with microseconds at 0.
    i.utime_sec = -1;
    i.utime_usec = 0;
    rusageFromInt(&i, &r);
    EXPECT_EQ(r.ru_utime, -1.0);
}

TEST(Rusage, TextFormRoundTrips) {
    rusageRec r;
    initRusageRec(&r);
    r.ru_utime = 1.25;
    r.ru_nswap = 12.6;
    char buf[512];
    FILE *f = fmemopen(buf, sizeof buf, "w");
    ASSERT_NE(f, nullptr);
    const int n = rusageWrite(f, &r);
    std::fclose(f);
    EXPECT_EQ(n, static_cast<int>(std::string(buf).size()));
    EXPECT_EQ(std::string(buf).substr(0, 20), " 1.250000 -1.000000 ");
    rusageRec back;
    int used = 0;
    EXPECT_EQ(rusageRead(buf, &back, &used), 19);
    EXPECT_EQ(used, n);
    EXPECT_EQ(back.ru_utime, 1.25);
    // Non-time fields are written as rounded whole numbers, so 12.6 returns as 13.
    EXPECT_EQ(back.ru_nswap, 13.0);
    EXPECT_EQ(back.ru_spare18, -1.0);
}
