/*
 * Pins how the address range functions read text: matching an address against a list of range
 * words, telling IPv4, IPv6 and mapped text apart, validating lists and expanding "::". Tables of
 * literal cases fix the rules, and a seeded random run checks the expansion against the C
 * library's inet_ntop and inet_pton. Matching and validation are tested side by side because they
 * differ on purpose: an empty list is valid yet matches nothing. The last tests read the messages
 * from stderr and check that an overlong list is refused as a whole.
 */
#include "base/addrrange.h"

#include "base/log.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cstring>
#include <random>
#include <string>

using namespace qrn;

// Fields are compared position by position, and a range word shorter than the address leaves the
// rest open: "10" covers 10.200.3.4. A word longer than the address fails. One matching word is
// enough for the list, and an open side as in "-10" or "10-" has no bound there.
TEST(AddrRange, MatchTable) {
    struct {
        const char *list, *addr;
        int match;
    } cases[] = {
        {"192.168.*.*", "192.168.7.9", 1},
        {"192.168.1-5.*", "192.168.6.1", 0},
        {"192.168.1-5.*", "192.168.5.1", 1},
        {"10", "10.200.3.4", 1},
        {"10", "11.0.0.1", 0},
        {"*", "1.2.3.4", 1},
        {"*", "fe80::1", 1},
        {"fe80::1-ff", "fe80::20", 1},
        {"fe80::1-ff", "fe80::100", 0},
        {"fe80", "fe80::1", 1},
        {"fe80", "10.0.0.1", 0},  // an IPv6 field is never compared with an IPv4 address
        {"10.1.*.*", "::ffff:10.1.2.3", 1},
        {"10.1.*.*", "::FFFF:10.1.2.3", 1},
        {"::ffff:10.1.2.3", "10.1.2.3", 1},
        {"fe80::*", "::ffff:10.1.2.3", 0},
        {"1.2.3.4 5.6.7.8", "5.6.7.8", 1},
        {"1.2.3.4\t5.6.7.8\n", "5.6.7.9", 0},
        {"-10.*", "9.1.1.1", 1},
        {"10-.*", "200.1.1.1", 1},
        {"10-.*", "9.1.1.1", 0},
        {"1.2.3.4.5", "1.2.3.4", 1},  // the address runs out first
        {"", "1.2.3.4", 0},
        {"   ", "1.2.3.4", 0},
        {"1.2.3.4", "", 0},
        {"1.2.3.4", "host", 0},
        // A field beyond 32 bits reads as 2147483647, which an open side still covers.
        {"*", "1.99999999999.1.1", 1},
        {"1.5-*", "1.99999999999", 1},
        {"1.5-2147483646", "1.99999999999", 0},
        {"*", "fffffffffff::1", 1},
    };
    for (auto &c : cases)
        EXPECT_EQ(matchAddrRangeList(c.list, c.addr), c.match) << c.list << " ~ " << c.addr;
    // A null list means no restriction and matches even a null address, while the empty list in
    // the table above matches nothing.
    EXPECT_EQ(matchAddrRangeList(nullptr, "1.2.3.4"), 1);
    EXPECT_EQ(matchAddrRangeList(nullptr, nullptr), 1);
    EXPECT_EQ(matchAddrRangeList("1.2.3.4", nullptr), 0);
}

TEST(AddrRange, Classification) {
    EXPECT_EQ(isIPv4AddrText("1.2.3.4"), 1);
    EXPECT_EQ(isIPv4AddrText("::ffff:1.2.3.4"), 0);
    EXPECT_EQ(isIPv4AddrText("fe80::1"), 0);
    EXPECT_EQ(isIPv4AddrText(nullptr), 0);
    EXPECT_EQ(isIPv6AddrText("fe80::1"), 1);
    EXPECT_EQ(isIPv6AddrText("::ffff:1.2.3.4"), 0);
    EXPECT_EQ(isIPv6AddrText("10"), 0);
    // A writable array is needed because isIPv4MappedAddrText lowers the letters in place. It does
    // so even when it answers 0, as notMapped shows below.
    char mapped[] = "::FFFF:1.2.3.4";
    EXPECT_EQ(isIPv4MappedAddrText(mapped), 1);
    EXPECT_STREQ(mapped, "::ffff:1.2.3.4");
    char notMapped[] = "::FFFF:ABCD";
    EXPECT_EQ(isIPv4MappedAddrText(notMapped), 0);
    EXPECT_STREQ(notMapped, "::ffff:abcd");
    // Mapped text is a prefix before IPv4 text, so the answers alternate with the prefixes.
    EXPECT_EQ(isIPv4AddrText("::ffff:::ffff:1.2.3.4"), 1);
    char twice[] = "::ffff:::ffff:1.2.3.4";
    EXPECT_EQ(isIPv4MappedAddrText(twice), 0);
    std::string run;
    // The count is odd on purpose: by the alternation above, 400001 prefixes give mapped text,
    // while an even count would give IPv4 text. The run is about 2.8 million characters long.
    for (int i = 0; i < 400001; ++i) run += "::ffff:";
    run += "1.2.3.4";
    EXPECT_EQ(isIPv4AddrText(run.c_str()), 0);  // a long run is no trouble for the stack
    EXPECT_EQ(isIPv4MappedAddrText(run.data()), 1);
    EXPECT_EQ(addrListHasFamily("1.2.3.4", AF_INET), 1);
    EXPECT_EQ(addrListHasFamily("1.2.3.4", AF_INET6), 0);
    EXPECT_EQ(addrListHasFamily("fe80::1", AF_INET), 0);
    EXPECT_EQ(addrListHasFamily("fe80::1", AF_INET6), 1);
    EXPECT_EQ(addrListHasFamily("::ffff:1.2.3.4", AF_INET), 1);
    EXPECT_EQ(addrListHasFamily("::ffff:1.2.3.4", AF_INET6), 0);
    // A word with neither dot nor colon does not settle its family, so it counts for both.
    EXPECT_EQ(addrListHasFamily("10", AF_INET), 1);
    EXPECT_EQ(addrListHasFamily("10", AF_INET6), 1);
    // One word of the asked family is enough, wherever it stands in the list.
    EXPECT_EQ(addrListHasFamily("fe80::1 1.2.3.4", AF_INET), 1);
    EXPECT_EQ(addrListHasFamily("", AF_INET), 0);
    EXPECT_EQ(addrListHasFamily("1.2.3.4", 23), 0);  // the Windows number is no family here
}

TEST(AddrRange, Validation) {
    struct {
        const char *list;
        int valid;
    } cases[] = {
        {"192.168.*.*", 1},
        {"1.2.3.4.5", 0},
        {"300.1.1.1", 0},
        {"1::2::3", 0},
        {"fe80::1-ff", 1},
        {"1:2:3:4:5:6:7:8", 1},
        {"1:2:3:4:5:6:7:8:9", 0},
        {"1:2:3:4:5:6::8", 1},
        {"1:2:3:4:5:6:7::8", 0},
        {"::1:2:3:4:5:6:7", 1},
        {"10", 1},
        {"xyz", 0},
        {"5-3.1.1.1", 0},
        {"*.1.1.1", 1},
        {"**.1.1.1", 0},
        {"1-*.1.1.1", 1},
        {"ffff0::1", 0},
        {"::ffff:1.2.3.4", 1},
        {"::ffff:1.2.3.999", 0},
        {"1.2.3.4 300.1.1.1", 0},
        {"", 1},
        {"1.2.3.a", 0},
        {"::", 0},  // a word without a field
    };
    for (auto &c : cases) EXPECT_EQ(validateAddrRange(c.list), c.valid) << c.list;
    EXPECT_EQ(validateAddrRange(nullptr), 1);
    EXPECT_EQ(validateAddrRangeField("0-255", ADDR_KIND_IPV4), 1);
    EXPECT_EQ(validateAddrRangeField("256", ADDR_KIND_IPV4), 0);
    EXPECT_EQ(validateAddrRangeField("ffff", ADDR_KIND_IPV6), 1);
    // A kind that is neither of the two constants gives 0, whatever the field says;
    // compareAddrValues does the same with kind 5 below.
    EXPECT_EQ(validateAddrRangeField("1", 3), 0);
    // The range comes first and the single value second. The kind sets the number base, so "b"
    // lies within "a-f" for IPv6.
    EXPECT_EQ(compareAddrValues("1-5", "3", ADDR_KIND_IPV4), 1);
    EXPECT_EQ(compareAddrValues("a-f", "b", ADDR_KIND_IPV6), 1);
    EXPECT_EQ(compareAddrValues("1-5", "-3", ADDR_KIND_IPV4), 0);
    EXPECT_EQ(compareAddrValues("1", "1", 5), 0);
}

// "::" becomes as many 0 fields as are missing from eight: "fe80::20" has two fields and gains
// six. Text without "::" comes back as it was.
TEST(AddrRange, ExpandZeroRun) {
    struct {
        const char *in, *out;
    } cases[] = {
        {"::1", "0:0:0:0:0:0:0:1"},      {"1::", "1:0:0:0:0:0:0:0"},
        {"::", "0:0:0:0:0:0:0:0"},       {"fe80::20", "fe80:0:0:0:0:0:0:20"},
        {"1:2::7:8", "1:2:0:0:0:0:7:8"}, {"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8"},
    };
    for (auto &c : cases) EXPECT_STREQ(expandIPv6ZeroRun(c.in), c.out) << c.in;
}

// Compares addresses in binary, so differences in spelling do not count. The fixed seed gives the
// same 2000 addresses on each run, which makes a failure repeatable.
TEST(AddrRange, ExpandAgreesWithInetPton) {
    std::mt19937 rng(3);
    for (int i = 0; i < 2000; ++i) {
        unsigned char bytes[16] = {};
        // Runs of zero groups so that the printed form uses "::" in varied places.
        for (int g = 0; g < 8; ++g)
            if (rng() % 2) {
                // The high byte is zero in about two cases of three, so that many groups print
                // with fewer than four digits.
                bytes[2 * g] = static_cast<unsigned char>(rng() % 3 ? 0 : rng());
                bytes[2 * g + 1] = static_cast<unsigned char>(rng());
            }
        char text[INET6_ADDRSTRLEN];
        ASSERT_NE(inet_ntop(AF_INET6, bytes, text, sizeof text), nullptr);
        if (std::strchr(text, '.')) continue;  // printed with an embedded IPv4 part
        // Copied into a string, so the checks below do not depend on what later calls do with the
        // returned buffer.
        std::string expanded = expandIPv6ZeroRun(text);
        unsigned char a[16], b[16];
        ASSERT_EQ(inet_pton(AF_INET6, text, a), 1) << text;
        ASSERT_EQ(inet_pton(AF_INET6, expanded.c_str(), b), 1) << text << " -> " << expanded;
        EXPECT_EQ(std::memcmp(a, b, 16), 0) << text << " -> " << expanded;
        EXPECT_EQ(expanded.find("::"), std::string::npos);
        // Every address matches its own text as a range word, and the expanded form too.
        EXPECT_EQ(matchAddrRangeList(text, text), 1) << text;
        // The list is in the long form and the address in the short one, so this holds only if
        // matching treats the two spellings as equal.
        EXPECT_EQ(matchAddrRangeList(expanded.c_str(), text), 1) << text;
        // "::" alone is the one text that matches itself but is not valid, since validation
        // refuses a word without a field.
        if (std::strcmp(text, "::") != 0) {
            EXPECT_EQ(validateAddrRange(text), 1) << text;
        }
    }
}

// Checks the wording of the refusals. The messages are searched for within the captured text, so
// whatever the log writes around them does not matter.
TEST(AddrRange, ValidationMessages) {
    char prog[] = "addrtest";
    qn_initlog(prog, nullptr, 1, "LOG_DEBUG");
    struct {
        const char *list, *message;
    } cases[] = {
        {"1.2.3.4.5", "validateAddrRange: too many fields in address range <1.2.3.4.5>\n"},
        {"300.1.1.1", "validateAddrRange: invalid address range <300.1.1.1>\n\n"},
    };
    for (auto &c : cases) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(validateAddrRange(c.list), 0);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
    }
    // A second "::" is refused without a message: the result is 0, but stderr stays empty.
    testing::internal::CaptureStderr();
    EXPECT_EQ(validateAddrRange("1::2::3"), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

namespace {

// The list has 2053 characters. Cut at 2047, its last word would shrink to "10", which covers each
// address starting with 10, so a cut would widen what the list allows.
TEST(AddrRange, AListThatDoesNotFitIsRefusedNeverCut) {
    std::string filler;
    for (int i = 0; i < 255; ++i) filler += "1.1.1.1 ";
    filler += "1.11 ";  // 2045 characters: a cut at 2047 would leave "10" of the last word
    std::string list = filler + "10.1.2.3";
    // The capture keeps the refusal's message out of the test output; its text is not checked
    // here.
    testing::internal::CaptureStderr();
    EXPECT_EQ(qrn::validateAddrRange(list.c_str()), 0);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(qrn::matchAddrRangeList(list.c_str(), "10.9.9.9"), 0);
    // Even an address that stands in the list in full gets 0, because no part of a refused list is
    // used.
    EXPECT_EQ(qrn::matchAddrRangeList(list.c_str(), "10.1.2.3"), 0);
    EXPECT_EQ(qrn::addrListHasFamily(list.c_str(), AF_INET), 0);
    // Without its first word the list fits, and is read whole.
    std::string fits = filler.substr(8) + "10.1.2.3";
    EXPECT_EQ(qrn::validateAddrRange(fits.c_str()), 1);
    EXPECT_EQ(qrn::matchAddrRangeList(fits.c_str(), "10.1.2.3"), 1);
    EXPECT_EQ(qrn::matchAddrRangeList(fits.c_str(), "10.9.9.9"), 0);
}

}  // namespace
