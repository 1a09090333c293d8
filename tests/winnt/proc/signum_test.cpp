// Signal numbers, their names, the working directory and the time of day.
#include <gtest/gtest.h>
#include <time.h>

#include <cstdlib>
#include <string>

#include "plat/test_fixture.h"
#include "winnt/signum.h"

namespace {

using namespace qrn;

// The table pins name lookup: a signal is found with or without its SIG prefix, in upper case
// only, and the result is the local number, so KILL gives 7. Decimal text is taken as it stands up
// to 20, negatives included, while 21, trailing letters and out-of-range digits give -1.
TEST(Signum, ValuesOfNames) {
    struct Case {
        const char *text;
        int value;
    } cases[] = {
        {"SIGINT", 6},       {"INT", 6},
        {"sigint", -1},      {"int", -1},
        {"15", 15},          {"21", -1},
        {"20", 20},          {"-3", -3},
        {"SIG", 0},          {"", -1},
        {"KILL", 7},         {"SIGTERM", 11},
        {"TRAP", 11},        {"SIGUSR2", 13},
        {"CHLD", 14},        {"SIGABRT", -1},
        {"XYZ", -1},         {"12a", -1},
        {"4294967300", -1},  // past the int range: no wrap to 4
        {"-4294967292", -1}, {"99999999999999999999", -1},
    };
    for (const auto &c : cases) EXPECT_EQ(getSigVal_(c.text), c.value) << c.text;
    EXPECT_EQ(getSigVal_(nullptr), -1);
}

// decodeSig_ goes from portable to local and encodeSig_ goes back. Decoding loses information,
// because many portable numbers share local 11: portable 5 decodes to 11, and 11 encodes to 15.
TEST(Signum, EncodeAndDecode) {
    // The local number of each portable row, and the portable number of each local signal.
    const int decoded[32] = {0,  4,  6,  9,  5,  11, 11, 11, 3,  7,  11, 10, 11, 8,  2,  11,
                             16, 17, 15, 14, 18, 19, 11, 11, 11, 11, 11, 11, 11, 11, 12, 13};
    for (int p = 0; p < 32; ++p) EXPECT_EQ(decodeSig_(p), decoded[p]) << p;
    const int encoded[20] = {0,  0,  14, 8,  1,  4,  2,  9,  13, 3,
                             11, 15, 30, 31, 19, 18, 16, 17, 20, 21};
    for (int l = 0; l < 20; ++l) EXPECT_EQ(encodeSig_(l), encoded[l]) << l;
    // Starts at 2 because local 1 encodes to 0 and would come back as 0.
    for (int l = 2; l < 20; ++l) EXPECT_EQ(decodeSig_(encodeSig_(l)), l) << l;
    // A folded number cannot return to itself, so the check is that a second trip changes nothing:
    // 5 gives 11, then 15, then 11 again.
    for (int p = 0; p < 32; ++p) {
        int again = encodeSig_(decodeSig_(p));
        EXPECT_EQ(decodeSig_(again), decodeSig_(p)) << p;
    }
    // Numbers outside the tables pass through unchanged in both directions.
    EXPECT_EQ(encodeSig_(-4), -4);
    EXPECT_EQ(encodeSig_(40), 40);
    EXPECT_EQ(decodeSig_(-1), -1);
    EXPECT_EQ(decodeSig_(33), 33);
}

TEST(Signum, NamesAndSymbols) {
    // The list is in local order, so a name's position is its number: SIGINT is sixth and has the
    // value 6. A space follows the last name too.
    EXPECT_STREQ(getSigNameList_(),
                 "SIGABRT SIGALRM SIGFPE SIGHUP SIGILL SIGINT SIGKILL SIGPIPE SIGQUIT SIGSEGV "
                 "SIGTERM SIGUSR1 SIGUSR2 SIGCHLD SIGCONT SIGSTOP SIGTSTP SIGTTIN SIGTTOU ");
    // Symbols are indexed by portable number: KILL is 9 here but 7 as a local signal.
    EXPECT_STREQ(getSigSymbol_(9), "KILL");
    EXPECT_STREQ(getSigSymbol_(0), "");
    EXPECT_STREQ(getSigSymbol_(25), "VTALRM");
    EXPECT_STREQ(getSigSymbol_(40), "UNKNOWN");
    EXPECT_STREQ(getSigSymbol_(-1), "UNKNOWN");
}

TEST(Signum, TimeOfDayAndTimes) {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    qrn::timeval tv{};
    qrn::timezone tz{-1, -1};
    EXPECT_EQ(qrn::gettimeofday(&tv, &tz), 0);
    // The two clocks are read one after the other, so a second may tick over in between.
    EXPECT_LE(std::labs(tv.tv_sec - long(ts.tv_sec)), 1);
    EXPECT_GE(tv.tv_usec, 0);
    EXPECT_LT(tv.tv_usec, 1000000);
    EXPECT_GE(tz.tz_dsttime, 0);
    EXPECT_LE(tz.tz_dsttime, 2);
    EXPECT_EQ(qrn::gettimeofday(nullptr, nullptr), 0);
    // The fields start non-zero, so a zero sum shows that the call overwrote them.
    qrn::tms t{1, 2, 3, 4};
    EXPECT_EQ(qrn::times(&t), 0);
    EXPECT_EQ(t.tms_utime + t.tms_stime + t.tms_cutime + t.tms_cstime, 0);
}

// The zone comes from TZ, set here, so the host's zone does not matter.
TEST(Signum, TimeZoneBiasAndDaylightState) {
    // The bias counts minutes west of UTC, so zones to the east are negative: five and a half
    // hours ahead is -330.
    struct Case {
        const char *tz;
        int bias;
        bool hasDaylight;
    } cases[] = {
        {"UTC0", 0, false},
        {"XYZ-3", -180, false},
        {"EST5EDT,M3.2.0,M11.1.0", 300, true},
        {"CET-1CEST,M3.5.0,M10.5.0/3", -60, true},
        // Zones that kept daylight saving once but keep none today.
        {":Asia/Tokyo", -540, false},
        {":Asia/Kolkata", -330, false},
    };
    const char *saved = std::getenv("TZ");
    // Copied because the setenv calls below may invalidate the pointer that getenv returned.
    std::string keep = saved ? saved : "";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.tz);
        setenv("TZ", c.tz, 1);
        qrn::timezone tz{-1, -1};
        EXPECT_EQ(qrn::gettimeofday(nullptr, &tz), 0);
        EXPECT_EQ(tz.tz_minuteswest, c.bias);
        // Both non-zero states are accepted, so the result does not depend on the season of the
        // run.
        if (c.hasDaylight)
            EXPECT_TRUE(tz.tz_dsttime == 1 || tz.tz_dsttime == 2);
        else
            EXPECT_EQ(tz.tz_dsttime, 0);
    }
    if (saved)
        setenv("TZ", keep.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

class WorkDir : public plat::test::StateRootTest {};

// PWD wins over CWD, and the process directory is used once neither is set; each variable is
// removed before the next source is tried.
TEST_F(WorkDir, EnvironmentFirstThenTheProcess) {
    char buf[4096];
    setenv("PWD", "C:\\users\\x", 1);
    EXPECT_STREQ(getWorkDir_(buf), "C:\\users\\x");
    unsetenv("PWD");
    setenv("CWD", "D:\\work", 1);
    EXPECT_STREQ(getWorkDir_(buf), "D:\\work");
    unsetenv("CWD");
    ASSERT_EQ(chdir(root().path("c").c_str()), 0);
    EXPECT_STREQ(getWorkDir_(buf), "C:\\");
    // Off every drive of the table (c: is listed) the directory reads root-less.
    ASSERT_EQ(chdir("/tmp"), 0);
    EXPECT_STREQ(getWorkDir_(buf), "\\tmp");
}

TEST_F(WorkDir, PwdOnAMappedDriveGivesItsUncForm) {
    // A drive line holds the letter, the host directory and an optional UNC name. Z: has one, so
    // it is replaced and the rest of the path kept; C: has none and stays as written.
    root().setDrives("c: " + root().path("c") + "\nz: " + root().path("net/server/share") +
                     " \\\\server\\share\n");
    char buf[4096];
    setenv("PWD", "Z:\\proj\\run", 1);
    EXPECT_STREQ(getWorkDir_(buf), "\\\\server\\share\\proj\\run");
    setenv("PWD", "C:\\local", 1);
    EXPECT_STREQ(getWorkDir_(buf), "C:\\local");
    unsetenv("PWD");
}

}  // namespace
