/*
 * Tests the readers that turn configuration text into logical lines, words, enclosed values,
 * include paths and quoted fields. The line readers take a stream, a text cursor or a buffered
 * file and add the physical lines they pass to a caller's counter. The word and value readers work
 * on one text and move the caller's cursor past what they took, so successive calls walk through
 * it. Failures come back as null or a negative number, often with the reason in qnerrno. Most
 * rules are checked as small input and output pairs.
 */
#include "base/confread.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "base/error.h"
#include "plat/test_fixture.h"

namespace {

// A value no reader sets, to tell a reader that set nothing.
constexpr int kNoErrnoYet = -1;

using namespace qrn;

// The result of one full read: the logical lines, and the physical line count the reader left
// behind.
struct Lines {
    std::vector<std::string> lines;
    int counter = 0;
};

// Reads every logical line of `text` with scanLogicalLineF.
Lines scanAll(const std::string &text, int flag) {
    Lines out;
    // Mode "r" means the stream does not write to the buffer, which is what makes the const_cast
    // acceptable.
    FILE *fp = fmemopen(const_cast<char *>(text.data()), text.size(), "r");
    // fmemopen may refuse a size of zero, so an empty text is read from /dev/null instead.
    if (text.empty()) fp = std::fopen("/dev/null", "r");
    while (char *l = scanLogicalLineF(fp, &out.counter, flag)) out.lines.push_back(l);
    std::fclose(fp);
    return out;
}

// A backslash and newline together become one blank. In the first case the blank before the
// backslash, that one and the two that start the next line give four blanks between "A=1" and "2";
// the blank before the comment is trimmed. The counter ends at 3 because both joined physical
// lines count, and so does the open last line "B".
TEST(LogicalLine, RuleTable) {
    struct Case {
        const char *name;
        std::string text;
        int flag;
        std::vector<std::string> lines;
        int counter;
    } cases[] = {
        {"continuation then comment", "A=1 \\\n  2 # note\nB", 1, {"A=1    2", "B"}, 3},
        {"backslash letter kept", "P=c:\\tmp\n", 1, {"P=c:\\tmp"}, 1},
        {"backslash blank keeps the blank", "a\\ b\n", 1, {"a b"}, 1},
        {"backslash at end of stream dropped", "ab\\", 1, {"ab"}, 1},
        {"hash inside quotes", "K=\"a#b\" # c\n", 1, {"K=\"a#b\""}, 1},
        {"comment-only line is empty", "# all\nx\n", 1, {"", "x"}, 2},
        {"flag off keeps hash and backslash", "a # b \\\n", 0, {"a # b \\"}, 1},
        {"tabs and CR become blanks, trimmed", "a\tb\r\n", 1, {"a b"}, 1},
        {"blank line keeps one blank", "   \nx\n", 1, {" ", "x"}, 2},
        {"last line without newline counted", "a\nbc", 1, {"a", "bc"}, 2},
        {"three blanks at the end read as nothing", "a\n   ", 1, {"a"}, 1},
        {"one blank at the end is a line", "a\n ", 1, {"a", " "}, 2},
        {"one letter and blanks at the end", "a\nb  ", 1, {"a", "b"}, 2},
        {"empty stream", "", 1, {}, 0},
    };
    for (const auto &c : cases) {
        Lines got = scanAll(c.text, c.flag);
        EXPECT_EQ(got.lines, c.lines) << c.name;
        EXPECT_EQ(got.counter, c.counter) << c.name;
    }
}

TEST(LogicalLine, RawCopyKeepsContinuationNewlineAndDropsComment) {
    std::string text = "a\\\nb # c\n";
    FILE *fp = fmemopen(text.data(), text.size(), "r");
    int n = 0;
    char *raw = nullptr;
    char *line = scanLogicalLine(fp, &n, 1, &raw, 1);
    ASSERT_NE(line, nullptr);
    EXPECT_STREQ(line, "a b");
    // The raw copy loses the backslash and the comment but keeps the newline and the blank before
    // '#', where the line itself has a blank for the newline and a trimmed end.
    EXPECT_STREQ(raw, "a\nb ");
    std::fclose(fp);
}

// The line reader shares its stream with the section and conditional readers: each line must
// leave the stream just past what it consumed, however stdio's buffer is cut, and a line longer
// than the first buffer is read whole.
TEST(LogicalLine, TheStreamIsLeftJustPastEachLineWhateverItsBuffer) {
    std::string longWord(10000, 'v');
    std::string text = "A=1 \\\n 2 # c\nK=\"x#y\"\n" + longWord + "\nlast";
    // Sizes 1 and 7 cut the stdio buffer inside the first logical line, and the 10000-byte word is
    // longer than even the 4096-byte one. setvbuf has to come before the first read.
    for (size_t bufSize : {size_t{1}, size_t{7}, size_t{4096}}) {
        FILE *fp = fmemopen(text.data(), text.size(), "r");
        ASSERT_NE(fp, nullptr);
        ASSERT_EQ(setvbuf(fp, nullptr, _IOFBF, bufSize), 0);
        int n = 0;
        char *raw = nullptr;
        EXPECT_STREQ(scanLogicalLine(fp, &n, 1, &raw, 1), "A=1   2") << bufSize;
        // The first logical line takes 6 bytes up to the continued newline and 7 more through the
        // end of the comment, 13 in all.
        EXPECT_EQ(std::ftell(fp), 13) << bufSize;
        EXPECT_EQ(std::getc(fp), 'K') << bufSize;  // another reader takes one byte
        EXPECT_STREQ(scanLogicalLine(fp, &n, 1, &raw, 1), "=\"x#y\"") << bufSize;
        EXPECT_STREQ(raw, "=\"x#y\"") << bufSize;
        EXPECT_EQ(scanLogicalLineF(fp, &n, 1), longWord) << bufSize;
        EXPECT_STREQ(scanLogicalLineF(fp, &n, 1), "last") << bufSize;
        EXPECT_EQ(scanLogicalLineF(fp, &n, 1), nullptr) << bufSize;
        // Two physical lines for the joined one, then one each for K, the long word and "last".
        EXPECT_EQ(n, 5) << bufSize;
        std::fclose(fp);
    }
}

// A stream whose read fails ends the reading as the end of the stream does.
TEST(LogicalLine, AReadErrorEndsTheReading) {
    FILE *fp = std::fopen("/", "r");  // a directory: opened, but every read fails
    ASSERT_NE(fp, nullptr);
    int n = 0;
    EXPECT_EQ(scanLogicalLineF(fp, &n, 1), nullptr);
    // A memory failure would leave 23 here. With 0 the caller sees a plain end, and ferror on the
    // stream is what shows that the read failed.
    EXPECT_EQ(qnerrno, 0);
    EXPECT_NE(std::ferror(fp), 0);
    EXPECT_EQ(n, 0);
    std::fclose(fp);
}

TEST(LogicalLine, NonBlankReadersOverStreamTextAndDescriptor) {
    std::string text = "\n  \nA=1\n\nB=2";
    char *cursor = text.data();
    int n = 0;
    std::vector<std::string> got;
    while (char *l = getNextNonBlankLineStr(&cursor, &n, 1)) got.push_back(l);
    EXPECT_EQ(got, (std::vector<std::string>{"A=1", "B=2"}));
    // The four newlines passed are those of the empty line, the blank line, A=1 and the second
    // empty line.
    EXPECT_EQ(n, 4);  // the text reader does not count a last line without a newline

    FILE *fp = fmemopen(text.data(), text.size(), "r");
    n = 0;
    got.clear();
    while (char *l = getNextLogicalLine(fp, &n, 1)) got.push_back(l);
    std::fclose(fp);
    EXPECT_EQ(got, (std::vector<std::string>{"A=1", "B=2"}));
    // The same text through a stream gives 5, because this reader does count the open last line.
    EXPECT_EQ(n, 5);
}

class FdLines : public plat::test::StateRootTest {};

TEST_F(FdLines, DescriptorReaderSkipsBlankLinesAndDoesNotCountALastOpenLine) {
    std::string file = root().path("fd.conf");
    std::ofstream(file) << "A=1 # c\n\n  \nB=2";
    FILE *fp = std::fopen(file.c_str(), "r");
    ASSERT_NE(fp, nullptr);
    int n = 0;
    EXPECT_STREQ(getNextLogicalLineFd(fp, &n, 1), "A=1");
    EXPECT_STREQ(getNextLogicalLineFd(fp, &n, 1), "B=2");
    EXPECT_EQ(getNextLogicalLineFd(fp, &n, 1), nullptr);
    // A=1, the empty line and the blank line are counted; B=2 has no newline and adds nothing.
    EXPECT_EQ(n, 3);
    std::fclose(fp);
}

// A word longer than 4095 characters comes back in pieces: the cursor stays inside the word, so
// the next call returns the remaining 5000 - 4095 = 905. No character is lost, but a caller cannot
// tell a piece from a whole word.
TEST(Words, TokenSplitsAtTheBound) {
    std::string text = "  " + std::string(5000, 'w') + " next";
    char *cursor = text.data();
    char *w = getNextToken(&cursor);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(std::strlen(w), 4095u);
    w = getNextToken(&cursor);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(std::strlen(w), 905u);
    EXPECT_STREQ(getNextToken(&cursor), "next");
    EXPECT_EQ(getNextToken(&cursor), nullptr);
    // A null text and a null cursor address both read as the end.
    char *null = nullptr;
    EXPECT_EQ(getNextToken(&null), nullptr);
    EXPECT_EQ(getNextToken(nullptr), nullptr);
}

TEST(Words, ScannerTable) {
    std::string text = "hostA[1 - 3, 5] b";
    char *c = text.data();
    // Blanks inside the brackets are removed and do not end the token; the blank after the closing
    // bracket does.
    EXPECT_STREQ(getNextBracketToken(&c), "hostA[1-3,5]");
    EXPECT_STREQ(getNextBracketToken(&c), "b");

    std::string list = "a,b[x]";
    c = list.data();
    EXPECT_STREQ(getNextListToken(&c), "a");
    // The cursor stops on the comma rather than past it, so the caller can see which separator
    // ended the token.
    EXPECT_STREQ(c, ",b[x]");

    std::string lead = "   x y";
    c = lead.data();
    EXPECT_STREQ(getNextTokenKeepLead(&c), "   x");

    std::string set = "::a:b";
    c = set.data();
    // Leading separators are skipped, so "::a" gives "a" and not two empty tokens.
    EXPECT_STREQ(getNextSetToken(&c, ":"), "a");
    EXPECT_STREQ(getNextSetTokenHeap(&c, ":"), "b");
    EXPECT_EQ(getNextSetToken(&c, ":"), nullptr);

    std::string q = " 'a b' c\"d";
    c = q.data();
    EXPECT_STREQ(getNextQuotedWord(&c, "'\""), "a b");
    // A quote character ends an unquoted word, so c"d yields just "c".
    EXPECT_STREQ(getNextQuotedWord(&c, "'\""), "c");
    std::string bad = " '  '";
    c = bad.data();
    qnerrno = qrn::QNE_NO_ERR;
    // A quoted word holding nothing but blanks is an error, not an empty word.
    EXPECT_EQ(getNextQuotedWord(&c, "'"), nullptr);
    EXPECT_EQ(qnerrno, 126);

    std::string longQuoted = "'" + std::string(3000, 'q') + "'";
    c = longQuoted.data();
    char *w = getNextQuotedWord(&c, "'");
    ASSERT_NE(w, nullptr);
    // Unlike getNextToken's 4095, the limit for a quoted word is 2047 characters, and here the
    // longer word is cut to it.
    EXPECT_EQ(std::strlen(w), 2047u);
}

// After the closing character there must be a blank or the end of the text, so "(a b) rest" passes
// and "(a)b" fails with 68, as a missing close does. Blanks just inside the parentheses are
// trimmed. Text that does not start with the opening character is read as a plain word.
TEST(Values, EnclosedValueCases) {
    struct Case {
        const char *text;
        const char *value;  // NULL: fails
        int err;
    } cases[] = {
        {"( a b )", "a b", 0}, {"(a b) rest", "a b", 0}, {"(a)b", nullptr, 68},
        {"(a b", nullptr, 68}, {"plain x", "plain", 0},  {"(", nullptr, 68},
        {"(x)", "x", 0},       {"( a b) c", "a b", 0},   {"(a b)c", nullptr, 68},
    };
    for (const auto &k : cases) {
        std::string text = k.text;
        char *c = text.data();
        // Set to a value no reader uses, so a failing case must store its own error number.
        qnerrno = kNoErrnoYet;
        char *v = getNextEnclosedValue(&c, '(', ')');
        if (k.value == nullptr) {
            EXPECT_EQ(v, nullptr) << k.text;
            EXPECT_EQ(qnerrno, k.err) << k.text;
        } else {
            ASSERT_NE(v, nullptr) << k.text;
            EXPECT_STREQ(v, k.value) << k.text;
        }
    }
    std::string nested = "((a) b) c";
    char *c = nested.data();
    // Inner pairs are matched, so the first ')' does not end the value and "(a) b" comes back
    // whole.
    EXPECT_STREQ(getNextEnclosedValueNested(&c, '(', ')'), "(a) b");
    std::string keep = "( a  b ) c";
    c = keep.data();
    EXPECT_STREQ(getNextEnclosedValueKeepLead(&c, '(', ')'), " a  b ");
    std::string noBlanks = " ( a , b ) z";
    c = noBlanks.data();
    EXPECT_STREQ(getEnclosedNoBlanks(&c, '(', ')'), "a,b");
    std::string noOpen = "word rest";
    c = noOpen.data();
    qnerrno = qrn::QNE_NO_ERR;
    EXPECT_STREQ(getEnclosedNoBlanks(&c, '(', ')'), "word");
    // The word is returned and qnerrno is set as well, so a caller that requires the opening
    // character has to look at qnerrno and not just at the pointer.
    EXPECT_EQ(qnerrno, 126);
}

class Include : public plat::test::StateRootTest {};

TEST_F(Include, QuotedAbsoluteExistingPathIsAcceptedOthersAreRefused) {
    std::string file = root().path("inc.conf");
    std::ofstream(file) << "x\n";
    char path[4096];
    std::string line = " \"" + file + "\" # why";
    char *c = line.data();
    // A blank lead and a comment after the closing quote are both accepted.
    ASSERT_EQ(getIncludeFileName(&c, path, "main.conf", 3), 1);
    EXPECT_EQ(std::string(path), file);
    EXPECT_EQ(checkFilePathAndPermission("main.conf", path, 3), 0);
    // In turn: nothing, no opening quote, no closing quote, a text ending in a backslash, and a
    // word after the closing quote.
    for (const char *bad : {"", "noquote", "\"unclosed", "\"a\\", "\"a\" b"}) {
        std::string t = bad;
        c = t.data();
        EXPECT_EQ(getIncludeFileName(&c, path, "main.conf", 3), 0) << bad;
    }
    EXPECT_EQ(checkFilePathAndPermission("main.conf", "relative/x", 3), -1);
    EXPECT_EQ(checkFilePathAndPermission("main.conf", "", 3), -1);
    EXPECT_EQ(checkFilePathAndPermission("main.conf", root().path("none").c_str(), 3), -1);
    // A drive letter or a leading backslash counts as absolute on every platform; the empty path
    // counts as relative.
    EXPECT_EQ(isRelativePath("c:\\x"), 0);
    EXPECT_EQ(isRelativePath("\\x"), 0);
    EXPECT_EQ(isRelativePath("x"), 1);
    EXPECT_EQ(isRelativePath(""), 1);
}

TEST(Helpers, QuotedFieldsRoundTripAndRespectTheOutputSize) {
    char *buf = nullptr;
    size_t len = 0;
    FILE *fp = open_memstream(&buf, &len);
    ASSERT_EQ(writeQuotedField(fp, "say \"hi\""), 0);
    // Closing the stream brings buf and len up to date, and buf is then the caller's to free.
    std::fclose(fp);
    // The writer puts a blank before the field, encloses it in quotes and doubles each quote
    // inside it.
    EXPECT_STREQ(buf, " \"say \"\"hi\"\"\"");
    char out[32];
    int end = readQuotedField(buf, out, sizeof out);
    EXPECT_STREQ(out, "say \"hi\"");
    // The result is the offset just past the closing quote, here 13, so a caller can go on with
    // the next field from there.
    EXPECT_EQ(end, static_cast<int>(std::strlen(buf)));
    // The decoded text needs 8 characters and a terminator; with room for 4 the read fails instead
    // of cutting it.
    EXPECT_EQ(readQuotedField(buf, out, 4), -1);
    EXPECT_EQ(readQuotedField("\"open", out, sizeof out), -1);
    std::free(buf);
    char *d = dropBracketBlanks("h[1 - 2] x");
    EXPECT_STREQ(d, "h[1-2] x");
    std::free(d);
    char text[] = "a\nb\n";
    EXPECT_STREQ(removeNewlines(text), "ab");
    // The first match would give "bcabc".
    EXPECT_STREQ(lastSubstring("abcabc", "bc"), "bc");
    EXPECT_EQ(lastSubstring("abc", "x"), nullptr);
}

TEST(SectionBody, FilterIncludeJoinsCutsAndRefusesIncludes) {
    std::string text = "# comment\n\n  KEY = a \\\n b # tail\n#include \"x\"\nEnd\n";
    FILE *fp = fmemopen(text.data(), text.size(), "r");
    int n = 0, included = 0, warned = 0;
    char *l = getNextLineFilterInclude(fp, &n, 0, "f", &included, &warned);
    ASSERT_NE(l, nullptr);
    // The lead is dropped and the join gives three blanks, but the blank before the comment stays,
    // which scanLogicalLine would trim.
    EXPECT_STREQ(l, "KEY = a   b ");
    l = getNextLineFilterInclude(fp, &n, 0, "f", &included, &warned);
    ASSERT_NE(l, nullptr);
    EXPECT_STREQ(l, "End");
    // The second call passed over the #include line, reported it through this variable and went on
    // to "End".
    EXPECT_EQ(warned, 1);
    EXPECT_EQ(getNextLineFilterInclude(fp, &n, 0, "f", &included, &warned), nullptr);
    std::fclose(fp);
}

class BufFileTest : public plat::test::StateRootTest {};

TEST_F(BufFileTest, LimitStopsReadingAndLinesAndWordsCount) {
    std::string file = root().path("b");
    std::ofstream(file) << "one two\n\nthree\nfour\n";
    // The limit of 14 bytes ends right after "three", before its newline: 8 bytes for the first
    // line, 1 for the empty one and 5 for the word.
    BufFile *bf = bufFileOpen(file.c_str(), "r", 4, 0, 14);
    ASSERT_NE(bf, nullptr);
    int n = 0, end = 0;
    EXPECT_STREQ(bufFileGetLogicalLine(bf, &n, 1, &end), "one two");
    EXPECT_STREQ(bufFileGetLogicalLine(bf, &n, 1, &end), "three");
    EXPECT_EQ(bufFileGetLogicalLine(bf, &n, 1, &end), nullptr);
    EXPECT_EQ(end, 0);  // stopped by the limit, not the end of the file
    // The limit has its own result, -2, so that it is not mistaken for the end of the file.
    EXPECT_EQ(bufFileGetc(bf), -2);
    bufFileFree(bf);
    // Reading starts at offset 4, the "t" of "two"; a last argument of 0 sets no limit.
    bf = bufFileOpen(file.c_str(), "r", 0, 4, 0);
    ASSERT_NE(bf, nullptr);
    char word[8];
    n = 0;
    end = 0;
    EXPECT_STREQ(bufFileGetWord(bf, word, sizeof word, &n, &end), "two");
    EXPECT_STREQ(bufFileGetWord(bf, word, sizeof word, &n, &end), "three");
    EXPECT_EQ(n, 3);
    char raw[16];
    // The 5 bytes are "four" and its newline, so the word reader had already taken the newline
    // after "three", which is also the third line counted.
    EXPECT_EQ(bufFileRead(bf, raw, sizeof raw, &n, &end), 5);
    EXPECT_EQ(bufFileRead(bf, raw, sizeof raw, &n, &end), 0);
    EXPECT_EQ(end, 1);
    bufFileFree(bf);
    EXPECT_EQ(bufFileOpen(root().path("none").c_str(), "r", 0, 0, 0), nullptr);
    EXPECT_EQ(bufFileOpen(file.c_str(), "r", -1, 0, 0), nullptr);
}

}  // namespace
