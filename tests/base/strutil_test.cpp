/*
 * Checks string helpers for number tests and parsing, bounded copies, heap texts, environment
 * variables, sequence numbers, shell words and status texts. Most tests run a table or a short
 * series of calls and compare both the return code and what was left in the output. Several depend
 * on state that lasts for the whole process: the environment, the two sequence counters and the
 * base parameters. The sequence tests therefore need to make the first calls to their counters,
 * and the domain name test needs its parameter unset at the start.
 */
#include "base/strutil.h"

#include "base/confenv.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

using namespace qrn;

TEST(NumberChecks, Table) {
    struct {
        const char *text;
        int isInt, isFloat, isDigit, isDigit64, isDigitDot;
    } cases[] = {
        {"12", 1, 1, 1, 1, 1},
        {"-5", 1, 1, 0, 0, 0},
        {"2147483647", 1, 1, 1, 1, 1},
        {"2147483648", 0, 1, 1, 1, 1},
        {"-2147483646", 1, 1, 0, 0, 0},
        {"-2147483647", 0, 1, 0, 0, 0},
        {"-2147483648", 0, 1, 0, 0, 0},
        {"12345678901", 0, 1, 1, 1, 1},
        {"12a", 0, 0, 0, 0, 0},
        {"", 0, 0, 0, 0, 1},
        {"1.5", 0, 1, 0, 0, 1},
        {"1.2.3", 0, 0, 0, 0, 0},
        {"3.4028234663852886e38", 0, 1, 0, 0, 0},
        {"3.5e38", 0, 0, 0, 0, 0},
        {"-3.4028234663852886e38", 0, 0, 0, 0, 0},
        {"1e999", 0, 0, 0, 0, 0},
        {"9223372036854775807", 0, 1, 1, 1, 1},
        {"9223372036854775808", 0, 1, 1, 0, 1},
        {".", 0, 0, 0, 0, 1},
    };
    // The rows pin limits narrower than the types: -2147483646 passes as an int while -2147483647
    // does not, and 3.4028234663852886e38 passes as a float while its negative does not.
    // isDigitDotString accepts an empty text and a lone dot, so its yes does not promise a number.
    for (auto &c : cases) {
        EXPECT_EQ(isIntString(c.text), c.isInt) << c.text;
        EXPECT_EQ(isFloatString(c.text), c.isFloat) << c.text;
        EXPECT_EQ(isDigitString(c.text), c.isDigit) << c.text;
        EXPECT_EQ(isDigitInt64String(c.text), c.isDigit64) << c.text;
        EXPECT_EQ(isDigitDotString(c.text), c.isDigitDot) << c.text;
    }
    EXPECT_EQ(isIntString(nullptr), 0);
    EXPECT_EQ(isFloatString(nullptr), 0);
    EXPECT_EQ(isDigitString(nullptr), 0);
    EXPECT_EQ(isDigitDotString(nullptr), 0);
}

TEST(NumberParsing, BoundedAndInt64) {
    EXPECT_EQ(boundedAtoi("5", 10, 0), 5);
    // Both bounds are exclusive, upper first: with (10, 0) the texts 10 and 0 are refused and 5 is
    // taken. INT_MAX marks a refusal, also for text that is no number.
    EXPECT_EQ(boundedAtoi("10", 10, 0), INT_MAX);
    EXPECT_EQ(boundedAtoi("0", 10, 0), INT_MAX);
    EXPECT_EQ(boundedAtoi("x", 10, 0), INT_MAX);
    EXPECT_EQ(boundedAtoi("-3", 0, -5), -3);
    EXPECT_FLOAT_EQ(boundedAtof("1.5", 2, 1), 1.5f);
    // The refusal value is INT_MAX as a float, which rounds up to 2147483648 because a float
    // cannot hold 2147483647.
    EXPECT_FLOAT_EQ(boundedAtof("2", 2, 1), 2147483648.0f);
    EXPECT_FLOAT_EQ(atofNonNeg("-1"), 0);
    EXPECT_FLOAT_EQ(atofNonNeg("2.5"), 2.5f);
    EXPECT_FLOAT_EQ(atofNonNeg("2.5x"), 0);
    EXPECT_DOUBLE_EQ(atodNonNeg("0.25"), 0.25);
    EXPECT_EQ(parseInt64("9223372036854775807"), INT64_MAX);
    // A refusal gives 0, the same as a real zero. The value one above this one is still accepted.
    EXPECT_EQ(parseInt64("-9223372036854775807"), 0);
    EXPECT_EQ(parseInt64("-9223372036854775806"), -9223372036854775806LL);
    EXPECT_EQ(parseInt64("9223372036854775808"), 0);
    EXPECT_EQ(parseInt64(""), 0);
    EXPECT_EQ(parseInt64(nullptr), 0);
}

TEST(NumberParsing, U16Range) {
    struct {
        const char *text;
        bool stored;
        int low, high;
    } cases[] = {
        {"1000-2000", true, 1000, 2000}, {"0-65535", true, 0, 65535}, {"70000-70001", false, 0, 0},
        {"1-65536", false, 0, 0},        {"a-2", false, 0, 0},        {"5", false, 0, 0},
        {"-5-10", false, 0, 0},          {"3-", false, 0, 0},
    };
    for (auto &c : cases) {
        // No row stores a 7, so finding it afterwards shows that a refused range left both outputs
        // unwritten.
        std::uint16_t lo = 7, hi = 7;
        parseU16Range(c.text, &lo, &hi);
        EXPECT_EQ(lo, c.stored ? c.low : 7) << c.text;
        EXPECT_EQ(hi, c.stored ? c.high : 7) << c.text;
    }
    // Three digits, a dash and 507 more digits: an overlong text must be refused like a malformed
    // one.
    std::string tooLong(511, '1');
    tooLong[3] = '-';
    std::uint16_t lo = 7, hi = 7;
    parseU16Range(tooLong.c_str(), &lo, &hi);
    EXPECT_EQ(lo, 7);
}

TEST(NumberParsing, IntPairs) {
    char text[] = "1,2:=5/:,7:x:";
    char *cur = text;
    int a, b;
    EXPECT_EQ(nextIntPair(&cur, &a, &b), 0);
    EXPECT_EQ(a, 1);
    EXPECT_EQ(b, 2);
    EXPECT_EQ(nextIntPair(&cur, &a, &b), -1);  // ":" alone gives an empty pair
    EXPECT_EQ(nextIntPair(&cur, &a, &b), 0);
    EXPECT_EQ(a, 5);
    // A missing half reads as INT_MAX while the call still returns 0: "5/" gives 5 and INT_MAX,
    // and ",7" gives INT_MAX and 7.
    EXPECT_EQ(b, INT_MAX);
    EXPECT_EQ(nextIntPair(&cur, &a, &b), 0);
    EXPECT_EQ(a, INT_MAX);
    EXPECT_EQ(b, 7);
    EXPECT_EQ(nextIntPair(&cur, &a, &b), -1);
    EXPECT_EQ(nextIntPair(&cur, &a, &b), -1);  // the last ':' gives an empty pair
    EXPECT_EQ(nextIntPair(&cur, &a, &b), 0);   // end of text
    // The end also returns 0, so a loop that tests just the return code would not notice it; the
    // numbers have to be looked at too.
    EXPECT_EQ(a, INT_MAX);
    EXPECT_EQ(nextIntPairText(nullptr), nullptr);
    // A text of 600 digits is refused and the cursor stays where it was, so a caller that retried
    // would meet the same text again.
    std::string big(600, '1');
    char *bigCur = big.data();
    EXPECT_EQ(nextIntPairText(&bigCur), nullptr);
    EXPECT_EQ(bigCur, big.data());
}

TEST(Copies, BoundedCopiesAndAppends) {
    char buf[8];
    std::strcpy(buf, "12");
    // The size covers the whole buffer with its terminator: 2 + 3 + 1 = 6 fits exactly. With size
    // 5 the text is cut to "12ab" and the call returns -1.
    EXPECT_EQ(boundedStrcat(buf, 6, "abc"), 0);
    EXPECT_STREQ(buf, "12abc");
    std::strcpy(buf, "12");
    EXPECT_EQ(boundedStrcat(buf, 5, "abc"), -1);
    EXPECT_STREQ(buf, "12ab");
    EXPECT_EQ(boundedStrcat(buf, 5, nullptr), -1);
    std::memcpy(buf, "12345678", 8);  // not terminated within size
    EXPECT_EQ(boundedStrcat(buf, 8, "x"), -1);

    EXPECT_EQ(safeStrcpy(buf, "1234567", 8), 0);
    EXPECT_STREQ(buf, "1234567");
    // Eight characters need nine bytes. Unlike boundedStrcat, this copy leaves an empty text on
    // failure, not a cut one.
    EXPECT_EQ(safeStrcpy(buf, "12345678", 8), -1);
    EXPECT_STREQ(buf, "");
    EXPECT_EQ(safeStrcpy(buf, "a", 0), -1);
    EXPECT_EQ(safeStrcpy(nullptr, "a", 8), -1);

    EXPECT_STREQ(safeStrncpy(buf, "abcdefghij", 4), "abc");
    EXPECT_EQ(boundedStrlen("abc", 4), 3);
    // The terminator sits at index 4, outside the four bytes that may be read, so the length
    // counts as unknown.
    EXPECT_EQ(boundedStrlen("abcd", 4), -1);
    EXPECT_EQ(boundedStrlen(nullptr, 4), -1);

    EXPECT_EQ(safeSnprintf(buf, sizeof buf, "%d", 1234567), 0);
    EXPECT_STREQ(buf, "1234567");
    EXPECT_EQ(safeSnprintf(buf, sizeof buf, "%d", 12345678), -1);
    EXPECT_STREQ(buf, "");
    EXPECT_EQ(safeSnprintf(buf, 0, "x"), -1);

    std::strcpy(buf, "ab");
    EXPECT_EQ(appendFormat(buf, sizeof buf, "%d", 12), 0);
    EXPECT_STREQ(buf, "ab12");
    EXPECT_EQ(appendFormat(buf, sizeof buf, "%s", "xyzw"), -1);
    EXPECT_STREQ(buf, "ab12");  // the old text stays, terminated
    EXPECT_EQ(appendFormat(buf, sizeof buf, "%s", "xyz"), 0);
    EXPECT_STREQ(buf, "ab12xyz");
    // "ab12xyz" and its terminator fill all 8 bytes, and then even an empty addition is reported
    // as a failure.
    EXPECT_EQ(appendFormat(buf, sizeof buf, "%s", ""), -1);  // no room left
}

TEST(Copies, HeapTexts) {
    char *p = putstr_(nullptr);
    EXPECT_STREQ(p, "");
    // The append may move the text, so the result replaces p each time and just the last pointer
    // is freed. A null addition keeps the text as it was.
    p = strAppendAlloc(p, "ab");
    p = strAppendAlloc(p, nullptr);
    p = strAppendAlloc(p, "cd");
    EXPECT_STREQ(p, "abcd");
    std::free(p);
    char *q = strAppendAlloc(nullptr, "x");
    EXPECT_STREQ(q, "x");
    std::free(q);
    EXPECT_EQ(callocNonZero(0, 4), nullptr);
    void *r = myrealloc(nullptr, 4);
    EXPECT_NE(r, nullptr);
    std::free(r);

    char text[] = "MiXeD";
    EXPECT_STREQ(strToLower(text), "mixed");
    // Six bytes hold "MIXED" and its terminator exactly. The longer word leaves an empty text.
    char up[6];
    EXPECT_EQ(strToUpperCopy("mixed", up, sizeof up), 0);
    EXPECT_STREQ(up, "MIXED");
    EXPECT_EQ(strToUpperCopy("toolong", up, sizeof up), -1);
    EXPECT_STREQ(up, "");

    const char *list[] = {"a", "b", nullptr, "c"};
    EXPECT_EQ(strInList("b", list, 4), 1);
    // The null entry ends the search before the count of 4 does, so "c" behind it is not found.
    EXPECT_EQ(strInList("c", list, 4), 0);
    EXPECT_EQ(strInList("b", list, 1), 0);

    char line[] = "abcdefgh";
    // Clears indexes 1 + 3 to 2 + 3, that is 4 and 5, and must spare the neighbours. A third
    // argument of 0 clears nothing, even with pointers 7 bytes apart.
    zeroByteRange(line + 1, line + 2, 3);
    EXPECT_EQ(std::memcmp(line, "abcd\0\0gh", 8), 0);
    zeroByteRange(line, line + 7, 0);
    EXPECT_EQ(line[0], 'a');
}

// The cut is made at the last separator of either kind, so "a\b/c" gives "a\b". A text with no
// separator, or with one just at its start, has no directory part and gives null.
TEST(Copies, DirNameOf) {
    EXPECT_STREQ(dirNameOf("a/b/c"), "a/b");
    EXPECT_STREQ(dirNameOf("c:\\dir\\x.conf"), "c:\\dir");
    EXPECT_STREQ(dirNameOf("a\\b/c"), "a\\b");
    EXPECT_STREQ(dirNameOf("a/b\\c"), "a/b");
    EXPECT_EQ(dirNameOf("plain"), nullptr);
    EXPECT_EQ(dirNameOf("/top"), nullptr);
    std::string longPath(5000, 'd');
    longPath += "/x";
    // Compares pointers, not texts: a path this long comes back as the argument itself, uncut, so
    // a result is not proof that a directory was split off.
    EXPECT_EQ(dirNameOf(longPath.c_str()), longPath.c_str());
}

TEST(Environment, PutEnvReplacesAndFreesItsOwnText) {
    EXPECT_EQ(putEnv("QRN_T_VAR", "one"), 0);
    // This pointer is good just until the name is set again, because the replaced text is freed.
    const char *first = std::getenv("QRN_T_VAR");
    EXPECT_STREQ(first, "one");
    EXPECT_EQ(putEnv("QRN_T_VAR", "two"), 0);
    EXPECT_STREQ(std::getenv("QRN_T_VAR"), "two");  // the first text is freed (ASan checks use)
    EXPECT_EQ(putEnv("QRN_T_VAR2", nullptr), 0);
    EXPECT_STREQ(std::getenv("QRN_T_VAR2"), "");
    // An empty or null name counts as success, not as an error.
    EXPECT_EQ(putEnv("", "x"), 0);
    EXPECT_EQ(putEnv(nullptr, "x"), 0);
    // A name that is a prefix of another keeps its own slot.
    EXPECT_EQ(putEnv("QRN_T", "p"), 0);
    EXPECT_STREQ(std::getenv("QRN_T_VAR"), "two");
    EXPECT_STREQ(std::getenv("QRN_T"), "p");
    EXPECT_EQ(putenvCopy("QRN_T_COPY=c"), 0);
    EXPECT_STREQ(std::getenv("QRN_T_COPY"), "c");
}

TEST(Environment, PutEnvGrowsItsTable) {
    for (int i = 0; i < 1200; ++i) {
        std::string name = "QRN_T_MANY" + std::to_string(i);
        ASSERT_EQ(putEnv(name.c_str(), "v"), 0);
    }
    // Sets an early name again after many additions, to show that entries are still found and
    // replaced once the table has grown.
    EXPECT_EQ(putEnv("QRN_T_MANY5", "w"), 0);
    EXPECT_STREQ(std::getenv("QRN_T_MANY5"), "w");
    EXPECT_STREQ(std::getenv("QRN_T_MANY1199"), "v");
}

TEST(Sequences, RequestSequenceFromThePid) {
    int first = nextRequestSeq();
    // A pid of 1640 gives 1640 % 1638 = 2 and a start of 2 * 20 + 1 = 41. The highest start is
    // 1637 * 20 + 1 = 32741. This holds just for the first call in the process.
    EXPECT_EQ(first, static_cast<int>(getpid() % 1638) * 20 + 1);
    EXPECT_EQ(nextRequestSeq(), first + 1);
    // The highest possible start lies below 32759 and each call adds one, so the loop reaches the
    // limit, after which the count begins again at 1.
    int last = first + 1;
    while (last != 32759) last = nextRequestSeq();
    EXPECT_EQ(nextRequestSeq(), 1);
    EXPECT_EQ(nextRequestSeq(), 2);
}

TEST(Sequences, HighWordAndSwitches) {
    std::uint32_t w = 0x1234;
    orNextSeqHigh(&w);
    // The counter's value goes into the bits from 16 up: 0x1234 | 1 << 16 = 0x11234. The count
    // starts at 1 here although nextRequestSeq was used before, so the two counters are separate.
    EXPECT_EQ(w, 0x11234u);
    w = 0;
    orNextSeqHigh(&w);
    EXPECT_EQ(w, 0x20000u);
    // Uses up the values 3 to 32759, so that the next call wraps to 1. The bits pile up in w
    // meanwhile, hence the reset before the check.
    for (int i = 3; i < 32760; ++i) orNextSeqHigh(&w);
    w = 0;
    orNextSeqHigh(&w);
    EXPECT_EQ(w, 0x10000u);
    EXPECT_EQ(isNotNo("no"), 0);
    EXPECT_EQ(isNotNo("No"), 0);
    EXPECT_EQ(isNotNo("nope"), 1);
    EXPECT_EQ(isNotNo(nullptr), 1);
    EXPECT_EQ(getTimeDivisor(), 1);
}

TEST(ShellWords, NextAndReplace) {
    struct {
        const char *text, *word;
    } cases[] = {
        {"  ls -l", "ls"}, {"\"a b\" c", "a b"}, {"'x y", "x y"}, {"cmd;rest", "cmd"},
        {"a>b", "a"},      {"\t\nw", "w"},       {"", ""},
    };
    for (auto &c : cases) {
        int len = -1;
        const char *s = nextShellWord(c.text, &len);
        // The word comes back as a pointer into the text plus a length, with no terminator after
        // it, so the string must be built from both.
        EXPECT_EQ(std::string(s, static_cast<std::size_t>(len)), c.word) << c.text;
    }
    char out[32];
    EXPECT_EQ(replaceFirstShellWord("  old -x y", "new more", out, sizeof out), 0);
    EXPECT_STREQ(out, "  new -x y");
    // Quotes around the old word stay and the new text goes between them.
    EXPECT_EQ(replaceFirstShellWord("\"old\" x", "n", out, sizeof out), 0);
    EXPECT_STREQ(out, "\"n\" x");
    EXPECT_EQ(replaceFirstShellWord("old", "a-much-longer-word-than-fits-here", out, 16), -1);
}

TEST(ShellWords, ParseString2Tokens) {
    char **v = nullptr;
    int n = 0;
    EXPECT_EQ(parseString2Tokens("a 'b c' d", 0, &v, &n), 3);
    ASSERT_EQ(n, 3);
    EXPECT_STREQ(v[0], "a");
    EXPECT_STREQ(v[1], "b c");
    EXPECT_STREQ(v[2], "d");
    for (int i = 0; i < n; ++i) std::free(v[i]);
    std::free(v);

    // The second argument asks for extra null slots after the tokens, here v[3] and v[4]. A quote
    // also starts a new token, so x'y' gives two, where a shell would join them.
    EXPECT_EQ(parseString2Tokens(" x'y'\tz ", 2, &v, &n), 3);
    EXPECT_STREQ(v[0], "x");
    EXPECT_STREQ(v[1], "y");
    EXPECT_STREQ(v[2], "z");
    EXPECT_EQ(v[3], nullptr);
    EXPECT_EQ(v[4], nullptr);
    // The tokens and the array are separate allocations, and the caller frees both.
    for (int i = 0; i < n; ++i) std::free(v[i]);
    std::free(v);

    EXPECT_EQ(parseString2Tokens("", 0, &v, &n), -2);
    EXPECT_EQ(parseString2Tokens(" \t ", 0, &v, &n), -2);
    // An unclosed quote gives -2, as does a text without tokens; null arguments give -1.
    EXPECT_EQ(parseString2Tokens("a 'b", 0, &v, &n), -2);
    EXPECT_EQ(parseString2Tokens(nullptr, 0, &v, &n), -1);
    EXPECT_EQ(parseString2Tokens("a", 0, nullptr, &n), -1);
}

TEST(StatusTexts, WaitStatus) {
    struct {
        int status;
        const char *text;
    } cases[] = {
        {0x0100, "Exited with code 1"},   {0, "Exited with code 0"},
        {9, "Terminated by signal 9"},    {0x89, "Terminated by signal 9"},
        {0x137F, "Stopped by signal 19"}, {0x0181, "Core dump"},
        {0x0201, "Invalid status 513"},
    };
    // An exit code sits in the high byte, so 0x0100 is code 1. In 0x137F the low byte 0x7F means
    // stopped and 0x13 is signal 19. In 0x89 the 0x80 bit is set aside, which leaves signal 9.
    for (auto &c : cases) EXPECT_STREQ(waitStatusText(c.status), c.text) << c.status;
}

TEST(Copies, UpperDomainName) {
    char name[] = "corp\\alice";
    EXPECT_EQ(upperDomainName(name), 0);
    EXPECT_STREQ(name, "corp\\alice");  // unset: left alone
    setBaseParam("WYT_UPPERCASE_DOMAIN_NAME", "Y");
    EXPECT_EQ(upperDomainName(name), 0);
    EXPECT_STREQ(name, "CORP\\alice");
    char bare[] = "bob";
    // Without a backslash there is no domain part, so the name stays as it is even with the
    // parameter on.
    upperDomainName(bare);
    EXPECT_STREQ(bare, "bob");
    setBaseParam("WYT_UPPERCASE_DOMAIN_NAME", "no");
    char other[] = "x\\y";
    upperDomainName(other);
    EXPECT_STREQ(other, "x\\y");
}

TEST(VersionArg, SetsTheCommandNameAndPrintsTheBanner) {
    char p0[] = "/opt/qrn/bin/qcmd", a1[] = "-x";
    char *plain[] = {p0, a1, nullptr};
    qrnVersionArg(2, plain);
    EXPECT_STREQ(std::getenv("QRN_INVOKE_CMD"), "qcmd");
    char v[] = "-V";
    char *version[] = {p0, v, nullptr};
    // The call ends the process, so it runs in a child. The pattern is matched against the child's
    // stderr, where the banner has to appear.
    EXPECT_EXIT(qrnVersionArg(2, version), testing::ExitedWithCode(0),
                "^QRN 10\\.1\\.0 .*\n.*\n.*\n\nbinary type: nt-x86\n$");
}
