/*
 * Tests three independent helpers: a growing bit set, Base64 coding, and the scaling and display
 * of amounts in units 1024 apart. Base64 is checked against fixed texts and against the base64
 * tool, which runTool feeds through a temporary file. The unit for limits is state of the whole
 * process and is decided once, so the tests that touch it depend on what ran before them in the
 * same process. They expect to start with it undecided, and where several texts are tried, each
 * gets a forked child.
 */
#include "base/bitset.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "base/error.h"

using namespace qrn;

// Words hold 32 bits: 64 bits make two words, and bit 100 lies in the fourth, so adding it must
// grow the set. Growth goes to six words, more than the four needed.
TEST(BitSet, GrowsOnAdd) {
    BitSet *s = bitSetCreate(64);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->numWords, 2);
    EXPECT_EQ(bitSetAdd(s, 100), 0);
    EXPECT_EQ(s->numWords, 6);
    EXPECT_NE(bitSetTest(s, 100), 0);
    EXPECT_EQ(bitSetTest(s, 99), 0);
    // Bit 1000 lies past the six words (192 bits). Testing it gives 0, and removing bit 5000 below
    // is likewise harmless; adding is what makes the set grow.
    EXPECT_EQ(bitSetTest(s, 1000), 0);
    EXPECT_EQ(bitSetAdd(s, 31), 0);
    EXPECT_NE(bitSetTest(s, 31), 0);
    bitSetRemove(s, 31);
    EXPECT_EQ(bitSetTest(s, 31), 0);
    bitSetRemove(s, 5000);
    bitSetClear(s);
    EXPECT_EQ(bitSetTest(s, 100), 0);
    EXPECT_EQ(bitSetAdd(s, -1), -1);
    EXPECT_EQ(bitSetAdd(nullptr, 1), -1);
    EXPECT_EQ(bitSetTest(nullptr, 1), 0);
    bitSetFree(s);
    // A size of 0 asks for the default of 64 words, that is 2048 bits.
    BitSet *d = bitSetCreate(0);
    EXPECT_EQ(d->numWords, 64);
    bitSetFree(d);
    bitSetFree(nullptr);
}

namespace {

// Joins the text and the return value, so one comparison checks both. The value counts the ending
// null: "abc" gives four characters and 5. cap may not exceed the 256 bytes of out.
std::string enc(const std::string &in, std::size_t cap = 256) {
    char out[256];
    int r = base64Encode(reinterpret_cast<const unsigned char *>(in.data()), in.size(), out, cap);
    return r < 0 ? "<-1>" : std::string(out) + "/" + std::to_string(r);
}

// Without a buffer the decoder just reports the length, which comes back in angle brackets. With
// one, the string is built from the returned length, so zero bytes in the data survive.
std::string dec(const char *text, std::size_t cap = 256, bool withBuffer = true) {
    unsigned char out[256];
    int r = base64Decode(text, withBuffer ? out : nullptr, cap);
    if (r < 0) return "<-1>";
    return withBuffer ? std::string(reinterpret_cast<char *>(out), static_cast<std::size_t>(r))
                      : "<" + std::to_string(r) + ">";
}

// The input goes through a file because popen opens a pipe in one direction, and here that is the
// tool's output. A failed set-up returns text with angle brackets, which are not Base64 characters
// and so cannot equal an expected encoding.
std::string runTool(const std::string &command, const std::string &input) {
    char path[] = "/tmp/b64XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) return "<mkstemp>";
    if (write(fd, input.data(), input.size()) != static_cast<ssize_t>(input.size()))
        return "<write>";
    close(fd);
    std::string out;
    if (FILE *p = popen((command + " < " + path).c_str(), "r")) {
        char buf[4096];
        std::size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        pclose(p);
    }
    unlink(path);
    return out;
}

}  // namespace

TEST(Base64, Encode) {
    EXPECT_EQ(enc("abc"), "YWJj/5");
    EXPECT_EQ(enc("ab"), "YWI=/5");
    EXPECT_EQ(enc("a"), "YQ==/5");
    EXPECT_EQ(enc("abcd"), "YWJjZA==/9");
    // The encoder wants one byte more than it fills: "abc" uses five, yet a capacity of 5 is
    // refused and 6 is accepted.
    EXPECT_EQ(enc("abc", 5), "<-1>");
    EXPECT_EQ(enc("abc", 6), "YWJj/5");
    EXPECT_EQ(enc(""), "/1");
}

// White space is skipped anywhere, even between the pads, but groups must be complete and nothing
// may follow the padding. Unused bits must be zero: "YQ==" gives "a", while the R in "YR==" is 17,
// binary 010001, whose last four bits belong to no byte.
TEST(Base64, DecodeStrictly) {
    struct {
        const char *text, *out;
    } cases[] = {
        {"YWJj", "abc"},
        {"YW=j", "<-1>"},
        {"YWJ", "<-1>"},
        {"YW I=", "ab"},
        {"YQ==", "a"},
        {" Y Q = = \n", "a"},
        {"YQ=", "<-1>"},
        {"YQ===", "<-1>"},
        {"Y===", "<-1>"},
        {"YWJj=", "<-1>"},
        {"YQ==YQ==", "<-1>"},
        {"YR==", "<-1>"},
        {"YWK=", "<-1>"},
        {"YW*j", "<-1>"},
        {"", ""},
        {"YWJjZA==", "abcd"},
        {"+/+/", "\xfb\xff\xbf"},
    };
    for (auto &c : cases) EXPECT_EQ(dec(c.text), c.out) << c.text;
    EXPECT_EQ(dec("YWJj", 2), "<-1>");
    EXPECT_EQ(dec("YWI=", 1), "<-1>");
    // The capacity counts decoded bytes alone: two bytes fit a buffer of two, as no ending null is
    // written.
    EXPECT_EQ(dec("YWI=", 2), "ab");
    EXPECT_EQ(dec("YWJjZA==", 0, false), "<4>");
    EXPECT_EQ(dec("YR==", 0, false), "<1>");  // the length alone does not look at the bits
    EXPECT_EQ(base64Decode(nullptr, nullptr, 0), -1);
}

TEST(Base64, AgreesWithTheBase64Tool) {
    if (system("command -v base64 >/dev/null 2>&1") != 0) GTEST_SKIP() << "no base64 tool";
    std::mt19937 rng(99);
    for (int round = 0; round < 40; ++round) {
        std::string bytes(rng() % 200, '\0');
        for (auto &b : bytes) b = static_cast<char>(rng());
        // Four characters per three bytes, with 16 to spare for the rounded-up last group, the
        // ending null and the extra byte the encoder asks for.
        std::vector<char> text(bytes.size() * 4 / 3 + 16);
        int r = base64Encode(reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size(),
                             text.data(), text.size());
        ASSERT_GT(r, 0);
        std::string ours(text.data());
        // -w0 turns off the tool's line wrapping, which would otherwise put newlines into the text
        // compared.
        EXPECT_EQ(ours, runTool("base64 -w0", bytes));
        // The extra byte keeps the buffer from being null when there are no bytes, since a null
        // buffer would ask for the length alone.
        std::vector<unsigned char> back(bytes.size() + 1);
        EXPECT_EQ(base64Decode(ours.c_str(), back.data(), back.size()),
                  static_cast<int>(bytes.size()));
        EXPECT_EQ(std::string(back.begin(), back.begin() + static_cast<long>(bytes.size())), bytes);
        // The tool's wrapped output decodes too: line breaks are white space.
        std::string wrapped = runTool("base64 -w 16", bytes);
        EXPECT_EQ(base64Decode(wrapped.c_str(), back.data(), back.size()),
                  static_cast<int>(bytes.size()));
    }
}

// -1 means not decided yet. Case and a trailing B do not matter, so "mb" selects 2; the later "G"
// is accepted with 0 but changes nothing.
TEST(Units, UnitForLimitsIsDecidedOnce) {
    qnerrno = qrn::QNE_NO_ERR;
    EXPECT_EQ(unitForLimits(), -1);
    EXPECT_EQ(getUnitForLimits("mb"), 0);
    EXPECT_EQ(unitForLimits(), 2);
    EXPECT_EQ(getUnitForLimits("G"), 0);
    EXPECT_EQ(unitForLimits(), 2);
}

// A refused text also settles the matter: the unit becomes 0, and the valid "K" that follows
// cannot change it.
TEST(Units, BadUnitForLimits) {
    qnerrno = qrn::QNE_NO_ERR;
    EXPECT_EQ(getUnitForLimits("X"), -1);
    EXPECT_EQ(qnerrno, 25);
    EXPECT_EQ(unitForLimits(), 0);
    EXPECT_EQ(getUnitForLimits("K"), 0);
    EXPECT_EQ(unitForLimits(), 0);
}

TEST(Units, UnitForLimitsTexts) {
    struct {
        const char *text;
        int result, unit;
    } cases[] = {{nullptr, 0, 0}, {"", 0, 0},    {"k", 0, 1},  {"Zb", 0, 7}, {"EB", 0, 6},
                 {"KBx", -1, 0},  {"KK", -1, 0}, {"B", -1, 0}, {"1K", -1, 0}};
    for (auto &c : cases) {
        pid_t pid = fork();  // the unit is decided once per process
        if (pid == 0) {
            int r = getUnitForLimits(c.text);
            // _exit ends the child without running the exit handlers or flushing the stdio buffers
            // it inherited from the test program.
            _exit(r == c.result && unitForLimits() == c.unit ? 0 : 1);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << (c.text ? c.text : "NULL");
    }
}

// Arguments are the amount, its unit and the wanted unit. Each step to a larger unit divides by
// 1024 and rounds halves up: 1536 gives 2, 512 gives 1 and 511 gives 0.
TEST(Units, Scaling) {
    EXPECT_EQ(scaleUnits64(1536, 0, 1), 2);
    EXPECT_EQ(scaleUnits64(3, 2, 1), 3072);
    EXPECT_EQ(scaleUnits64(511, 0, 1), 0);
    EXPECT_EQ(scaleUnits64(512, 0, 1), 1);
    EXPECT_EQ(scaleUnits64(3 * 1048576LL, 0, 1), 3072);
    EXPECT_EQ(scaleUnits64(5, 1, 3), 0);  // stops at 0
    EXPECT_EQ(scaleUnits64(0, 3, 0), 0);
    EXPECT_EQ(scaleUnits64(7, 2, 2), 7);
    // Towards a smaller unit the amount saturates instead of wrapping.
    EXPECT_EQ(scaleUnits64((1LL << 60) + 1, 1, 0), INT64_MAX);
    // 2^53 times 1024 is 2^63, one more than INT64_MAX, so it saturates; 2^52 on the next line
    // still fits. These two lines mark the exact edge.
    EXPECT_EQ(scaleUnits64(1LL << 53, 1, 0), INT64_MAX);
    EXPECT_EQ(scaleUnits64(1LL << 52, 1, 0), 1LL << 62);
    EXPECT_EQ(scaleUnits64(1, 7, 0), INT64_MAX);
    EXPECT_EQ(scaleUnits64(1, 6, 0), 1LL << 60);

    // The second argument is a number of steps, not a unit. Zero or negative steps leave the
    // amount alone, and so does a negative amount.
    EXPECT_EQ(scaleDownUnits64(1536, 1), 2);
    EXPECT_EQ(scaleDownUnits64(1536, 0), 1536);
    EXPECT_EQ(scaleDownUnits64(1536, -1), 1536);
    EXPECT_EQ(scaleDownUnits64(-5, 2), -5);

    EXPECT_FLOAT_EQ(scaleUnitsFloat(1.5f, 1, 0), 1536.0f);
    EXPECT_FLOAT_EQ(scaleUnitsFloat(1536.0f, 0, 1), 1.5f);
    EXPECT_FLOAT_EQ(scaleUnitsFloat(-1.0f, 0, 1), 0.0f);

    // The last argument is a ceiling on the result, also used when the product would overflow 64
    // bits, as with 2^62 times 2^30 below. A negative unit counts as bytes.
    EXPECT_EQ(convUnifiedUnit2Bytes(3, 2, UINT64_MAX), 3u << 20);
    EXPECT_EQ(convUnifiedUnit2Bytes(3, 0, UINT64_MAX), 3u);
    EXPECT_EQ(convUnifiedUnit2Bytes(3, -1, UINT64_MAX), 3u);
    EXPECT_EQ(convUnifiedUnit2Bytes(1024, 1, 1048576), 1048576u);  // reaching the cap
    EXPECT_EQ(convUnifiedUnit2Bytes(1023, 1, 1048576), 1047552u);
    EXPECT_EQ(convUnifiedUnit2Bytes((1ULL << 60) + 1, 1, INT64_MAX),
              static_cast<std::uint64_t>(INT64_MAX));
    EXPECT_EQ(convUnifiedUnit2Bytes(1ULL << 62, 3, UINT64_MAX), UINT64_MAX);
}

// The unit is raised while the amount is 1024 or more. The variants differ in what remains: for
// 1536 the integer one rounds to 2 and the float one keeps 1.5; pickDisplayUnit64 cuts to one
// decimal, while pickDisplayUnitFloat does not cut.
TEST(Units, DisplayUnits) {
    std::int64_t v;
    int u;
    pickDisplayUnitInt(1536, 0, &v, &u);
    EXPECT_EQ(v, 2);
    EXPECT_EQ(u, 1);
    pickDisplayUnitInt(1023, 0, &v, &u);
    EXPECT_EQ(v, 1023);
    EXPECT_EQ(u, 0);
    pickDisplayUnitInt(5000, 6, &v, &u);  // E is the largest display unit
    EXPECT_EQ(v, 5000);
    EXPECT_EQ(u, 6);
    float f;
    pickDisplayUnit(1536, 0, &f, &u);
    EXPECT_FLOAT_EQ(f, 1.5f);
    EXPECT_EQ(u, 1);
    pickDisplayUnit64(1100, 0, &f, &u);  // 1.074..., cut to one decimal
    EXPECT_FLOAT_EQ(f, 1.0f);
    pickDisplayUnit64(-7, 2, &f, &u);
    EXPECT_FLOAT_EQ(f, -7.0f);
    EXPECT_EQ(u, 2);
    pickDisplayUnitFloat(1100.0f, 0, &f, &u);
    EXPECT_FLOAT_EQ(f, 1100.0f / 1024);
    EXPECT_EQ(u, 1);

    EXPECT_STREQ(formatUnitValue(1536, 0), "1.5 KB");
    EXPECT_STREQ(formatUnitValue(12, 0), "12 B");
    EXPECT_STREQ(formatUnitValue(3, 7), "3 ZB");
    EXPECT_STREQ(formatUnitValue(INT64_MAX, 0), "8 EB");
    EXPECT_STREQ(formatUnitValue(2048, 6), "2048 EB");
    // Unit numbers outside the known range, too high or negative, print as B.
    EXPECT_STREQ(formatUnitValue(5, 9), "5 B");
    EXPECT_STREQ(formatUnitValue(5, -2), "5 B");
}

TEST(Units, DisplayOfTheLargestAmounts) {
    float f;
    int u;
    pickDisplayUnit64(INT64_MAX, 6, &f, &u);  // stays in E: no integer cut can hold it
    EXPECT_EQ(u, 6);
    // As a float, INT64_MAX rounds up to 2^63, which a signed 64-bit integer cannot hold.
    EXPECT_FLOAT_EQ(f, static_cast<float>(INT64_MAX));
    EXPECT_STREQ(formatUnitValue(INT64_MAX, 7), "9.22337e+18 ZB");
}

namespace {

TEST(Base64, ALengthPastTheResultsRangeFails) {
    // The input is never read: the length alone is refused before any byte is coded.
    unsigned char one = 0;
    char out[8];
    // 3 * 2^30 bytes would need 2^32 characters, more than the int result can report. The capacity
    // is SIZE_MAX so that the refusal cannot come from the buffer size.
    EXPECT_EQ(qrn::base64Encode(&one, std::size_t{3} << 30, out, SIZE_MAX), -1);
    EXPECT_EQ(qrn::base64Encode(&one, 1, out, sizeof out), 5);
}

}  // namespace
