/*
 * Checks time formatting, Shift-JIS searches and the decoding of escaped characters, partly
 * against fixed texts and partly against the C library and iconv as independent references. The
 * time tests first set the zone to UTC, since the reference texts are built in UTC. The Shift-JIS
 * mode and the environment switch for 8-bit input outlast a call, so the tests set them before the
 * checks that depend on them.
 */
#include "base/timetext.h"

#include <gtest/gtest.h>
#include <iconv.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>
#include <string>

using namespace qrn;

namespace {

// tzset makes the C library take up the new TZ value; local time then equals the UTC used by
// viaStrftime.
void useUtc() {
    setenv("TZ", "UTC", 1);
    tzset();
}

std::string viaStrftime(const char *format, std::time_t t) {
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[128];
    std::strftime(buf, sizeof buf, format, &tm);
    return buf;
}

}  // namespace

TEST(TimeText, StylesAgreeWithStrftime) {
    useUtc();
    // Styles count from 1, so slot 0 is a filler that keeps the index equal to the style.
    const char *formats[] = {nullptr,
                             "%a %b %d %H:%M:%S %Y",
                             "%b %d %H:%M:%S %Y",
                             "%a %b %d %H:%M:%S",
                             "%b %d %H:%M",
                             "%m/%d/%Y",
                             "%H:%M:%S"};
    // A fixed seed gives the same 500 times on every run, so a failure can be repeated.
    std::mt19937 rng(7);
    for (int i = 0; i < 500; ++i) {
        std::time_t t = static_cast<std::time_t>(rng() % 4102444800u);  // 1970 to 2100
        for (int style = 1; style <= 6; ++style)
            EXPECT_EQ(getTimeText(0, style, &t), viaStrftime(formats[style], t))
                << t << " " << style;
    }
    std::time_t t = 1700000000;  // Tue Nov 14 22:13:20 2023
    EXPECT_STREQ(getTimeText(0, 2, &t), "Nov 14 22:13:20 2023");
    // A day below 10 keeps its two digits in every style.
    t -= 12 * 86400;
    // Twelve days before Nov 14 is Nov 02 at the same time of day.
    const char *early[] = {nullptr,
                           "Thu Nov 02 22:13:20 2023",
                           "Nov 02 22:13:20 2023",
                           "Thu Nov 02 22:13:20",
                           "Nov 02 22:13",
                           "11/02/2023",
                           "22:13:20"};
    for (int style = 1; style <= 6; ++style)
        EXPECT_STREQ(getTimeText(0, style, &t), early[style]) << style;
}

TEST(TimeText, CutsAndRefusesBadArguments) {
    useUtc();
    std::time_t t = 1700000000;
    char buf[8] = "xxxxxxx";
    formatTimeText(0, 4, &t, buf, sizeof buf);
    // Eight bytes leave room for seven characters, so "Nov 14 22:13" is cut after the space.
    EXPECT_STREQ(buf, "Nov 14 ");
    for (int style : {0, 7, -1}) {
        // Refilled each time, so an empty text proves that the unknown style cleared the buffer.
        std::strcpy(buf, "xxxxxxx");
        formatTimeText(0, style, &t, buf, sizeof buf);
        EXPECT_STREQ(buf, "") << style;
    }
    std::strcpy(buf, "xxxxxxx");
    formatTimeText(0, 1, &t, buf, 1);  // below 2: untouched
    EXPECT_STREQ(buf, "xxxxxxx");
    formatTimeText(0, 1, &t, nullptr, 8);
}

TEST(TimeText, FormatStaticCutsAt1023) {
    std::string big(3000, 'a');
    const char *r = formatStatic("%s%d", big.c_str(), 5);
    // The 3001 characters are cut to 1023, with the terminator making 1024.
    EXPECT_EQ(std::strlen(r), 1023u);
    EXPECT_STREQ(formatStatic("%d-%s", 7, "x"), "7-x");
}

TEST(ShiftJis, ByteClasses) {
    EXPECT_EQ(isSjisLeadByte(0x81), 1);
    EXPECT_EQ(isSjisLeadByte(0x9F), 1);
    EXPECT_EQ(isSjisLeadByte(0xA0), 0);
    EXPECT_EQ(isSjisLeadByte(0xE0), 1);
    EXPECT_EQ(isSjisLeadByte(0xF5), 1);
    EXPECT_EQ(isSjisLeadByte(0xF6), 0);
    EXPECT_EQ(isSjisLeadByte(0x195), 1);  // only the low 8 bits count
    EXPECT_EQ(isSjisTrailByte(0x40), 1);
    EXPECT_EQ(isSjisTrailByte(0x7F), 0);
    EXPECT_EQ(isSjisTrailByte(0xFC), 1);
    EXPECT_EQ(isSjisTrailByte(0xFD), 0);
}

TEST(ShiftJis, SeparatorSearchesStepOverTwoByteCharacters) {
    // The first two bytes form one Shift-JIS character whose second byte has the value of a
    // backslash; a real backslash follows at index 2. A bytewise search stops at index 1, inside
    // the character.
    const char text[] = "\x95\x5C\\x";
    setShiftJisInput(0);
    EXPECT_EQ(isSjisChar(text), 0);
    EXPECT_EQ(sjisStrchr(text, '\\'), text + 1);
    EXPECT_EQ(sjisStrrchr(text, '\\'), text + 2);
    setShiftJisInput(1);
    EXPECT_EQ(isSjisChar(text), 1);
    EXPECT_EQ(sjisStrchr(text, '\\'), text + 2);
    EXPECT_EQ(sjisStrchr("\x95\x5C", '\\'), nullptr);
    EXPECT_EQ(sjisStrrchr("\x95\x5C", '\\'), nullptr);
    const char lone[] = "\x95";  // a lead byte without its trail byte is a byte of its own
    EXPECT_EQ(sjisStrchr(lone, 0x95), lone);
    // The mode holds until it is set again, so it is switched off here for the tests that follow
    // as well.
    setShiftJisInput(0);
    const char path[] = "a/b/c";
    EXPECT_EQ(sjisStrrchr(path, '/'), path + 3);
    EXPECT_EQ(sjisStrchr(path, '/'), path + 1);
    // Searching for 0 finds the terminator, as strchr does.
    EXPECT_EQ(sjisStrchr(path, 0), path + 5);
    EXPECT_EQ(sjisStrrchr(path, 0), path + 5);
    EXPECT_EQ(sjisStrchr(path, 'z'), nullptr);
    EXPECT_EQ(sjisStrchr(static_cast<const char *>(nullptr), 'a'), nullptr);
    EXPECT_EQ(sjisStrrchr(static_cast<const char *>(nullptr), 'a'), nullptr);
}

TEST(UnicodeEscapes, Table) {
    struct {
        const char *in, *out;
    } cases[] = {
        {"A\\u00e9B",
         "A\xC3\xA9"
         "B"},
        {"\\u07ff", "\xDF\xBF"},
        {"\\u0041", "A"},
        {"\\uZZ12", "\\uZZ12"},
        {"\\u004", "\\u004"},
        {"x\\u0000y", "x\xC0\x80y"},
        {"\\u20AC\\u0041",
         "\xE2\x82\xAC"
         "A"},
        {"\\u\\u0041", "\\uA"},
        {"plain", "plain"},
    };
    for (auto &c : cases) {
        // Decoding works in place, so the literal is first copied to a writable buffer. The text
        // cannot grow: six characters become at most three bytes. The zero escape turns into C0
        // 80, which keeps it from ending the text early.
        char buf[64];
        std::snprintf(buf, sizeof buf, "%s", c.in);
        decodeUnicodeEscapes(buf);
        EXPECT_STREQ(buf, c.out) << c.in;
    }
    decodeUnicodeEscapes(nullptr);
}

TEST(UnicodeEscapes, AgreeWithIconv) {
    iconv_t cd = iconv_open("UTF-8", "UTF-32LE");
    ASSERT_NE(cd, reinterpret_cast<iconv_t>(-1));
    for (unsigned cp = 0x80; cp <= 0xFFFF; ++cp) {
        // Surrogates are not characters and have no valid UTF-8 form, so iconv could give no
        // reference for them.
        if (cp >= 0xD800 && cp <= 0xDFFF) continue;
        char in[16];
        std::snprintf(in, sizeof in, "\\u%04x", cp);
        decodeUnicodeEscapes(in);
        // UTF-32LE puts the lowest byte first; the upper two are 0 because cp stays within 0xFFFF.
        unsigned char src[4] = {static_cast<unsigned char>(cp), static_cast<unsigned char>(cp >> 8),
                                0, 0};
        char out[8] = {};
        char *ip = reinterpret_cast<char *>(src), *op = out;
        std::size_t il = 4, ol = sizeof out - 1;
        ASSERT_NE(iconv(cd, &ip, &il, &op, &ol), static_cast<std::size_t>(-1));
        ASSERT_STREQ(in, out) << std::hex << cp;
    }
    iconv_close(cd);
}

TEST(Convert8BitArgs, OnlyWithTheSwitch) {
    char a[] = "a\\x341b", b[] = "\\x141\\x3\\x377", c[] = "a\\x341b";
    char *argv[] = {a, b, nullptr};
    unsetenv("QRN_CONVERT_8BIT_INPUT");
    convert8BitArgs(2, argv);
    EXPECT_STREQ(a, "a\\x341b");
    setenv("QRN_CONVERT_8BIT_INPUT", "n", 1);
    convert8BitArgs(2, argv);
    EXPECT_STREQ(a, "a\\x341b");
    setenv("QRN_CONVERT_8BIT_INPUT", "Y", 1);
    convert8BitArgs(2, argv);
    EXPECT_STREQ(a,
                 "a\xE1"
                 "b");
    // The three digits are octal: 377 is 255 or 0xFF, and 341 is 0xE1. 141 is 97, below 128, and
    // stays as text, as does an escape with too few digits.
    EXPECT_STREQ(b, "\\x141\\x3\xFF");
    char *one[] = {c};
    setenv("QRN_CONVERT_8BIT_INPUT", "y", 1);
    // With a count of 1 the first argument is converted too, so argv[0] is not skipped.
    convert8BitArgs(1, one);
    EXPECT_STREQ(c,
                 "a\xE1"
                 "b");
}
