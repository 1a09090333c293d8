/*
 * Feeds texts to the calendar scanner and compares token numbers, saved token texts, line counting
 * and error reports. The scanner keeps its input and position in globals: calLexSetInput starts a
 * text, each calLex call moves on by one token, and calLineNo has to be set by the caller. The
 * name check and the error reports work on the same globals and leave the line number at 1, so the
 * tests set it again before they depend on it.
 */
#include "cluster/callex.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cluster/calendar.h"

using namespace qrn;

namespace {

std::vector<int> tokens(const char *text) {
    calLexSetInput(text);
    calLineNo = 1;
    std::vector<int> out;
    // The bound of 100 tokens ends the loop even if the scanner failed to report the end of a
    // text, which it does with token 0.
    for (int i = 0; i < 100; ++i) {
        int t = calLex();
        if (t == 0) break;
        out.push_back(t);
    }
    return out;
}

using V = std::vector<int>;

}  // namespace

TEST(CalLexer, TokenStreams) {
    // Keywords match as whole words in either case, so "monday1" is a plain name (38). In "1..3"
    // the number takes the first dot, which leaves a single '.' and not the ".." token. A quote or
    // comment that is not closed on its line falls apart into single characters, and "#" yields no
    // token.
    struct {
        const char *text;
        // Single characters are returned as their character code. These codes overlap the token
        // numbers: '!' is 33, the same as "==", and '&' is 38, the same as a name.
        V want;
    } cases[] = {
        {"Mon monday1 MONDAY", {4, 38, 4}},
        {"tue wed thu fri sat sun", {5, 6, 7, 8, 9, 10}},
        {"jan February mar apr may jun jul aug sep oct nov december",
         {11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22}},
        {"yy fy week month quarter day", {23, 24, 25, 26, 27, 28}},
        {"h m range dates zzzz", {35, 36, 39, 40, 41}},
        {"2026/1/1", {1, 47, 1, 47, 1}},
        {"1..3", {2, 46, 1}},
        {"1.5 7.", {2, 2}},
        {"|| && <= >= == ..", {29, 30, 31, 32, 33, 34}},
        // Characters that share a number with a token.
        {"! $ % & ( )", {33, 36, 37, 38, 40, 41}},
        {"'two words'", {37}},
        {"\"two words\"", {37}},
        {"'lone\n'", {39, 38, 39}},
        {"\"lone", {34, 38}},
        {"a/* comment */b", {38, 38}},
        {"a /* open\n*/", {38, 47, 42, 38, 42, 47}},
        {"/*/", {47, 42, 47}},
        {"# x", {38}},
        {"| & < > = . * , - : @ [ ]",
         {'|', '&', '<', '>', '=', '.', '*', ',', '-', ':', '@', '[', ']'}},
        {"under_score_9", {38}},
    };
    for (auto &c : cases) EXPECT_EQ(tokens(c.text), c.want) << c.text;
}

TEST(CalLexer, SavedTextsAndLines) {
    calLexSetInput("Holidays 'a b' 042\nx");
    calLineNo = 1;
    EXPECT_EQ(calLex(), 38);
    EXPECT_STREQ(calTokenValue, "Holidays");  // the spelling it had before lower-casing
    EXPECT_EQ(calLex(), 37);
    // The saved text of a quoted string includes its quotes, and a number keeps its leading zero.
    EXPECT_STREQ(calTokenValue, "'a b'");
    EXPECT_EQ(calLex(), 1);
    EXPECT_STREQ(calTokenValue, "042");
    // The line feed after 042 has not been read yet. It is counted when the scanner passes it on
    // the way to "x".
    EXPECT_EQ(calLineNo, 1);
    EXPECT_EQ(calLex(), 38);
    EXPECT_EQ(calLineNo, 2);
    // Giving a line feed back uncounts it.
    calLexUngetc('\n');
    EXPECT_EQ(calLineNo, 1);
    EXPECT_EQ(calLexGetc(), '\n');
    EXPECT_EQ(calLineNo, 2);
    // The two readers mark the end of the text differently: calLexGetc returns 0 and calLexInput
    // returns -1.
    EXPECT_EQ(calLexGetc(), 0);
    EXPECT_EQ(calLexInput(), -1);
    EXPECT_EQ(calLexWrap(), 1);
}

TEST(CalLexer, TooLongTokenIsNoToken) {
    std::string name(CAL_TOKEN_MAX, 'a');
    EXPECT_EQ(tokens(name.c_str()), V({38}));
    std::string longer = name + "b";
    // The overlong name is swallowed whole as one token and scanning goes on behind it, so "mon"
    // is still recognised. Splitting it would have produced a valid shorter name.
    EXPECT_EQ(tokens((longer + " mon").c_str()), V({CAL_T_TOOLONG, 4}));
    std::string digits(300, '7');
    EXPECT_EQ(tokens(digits.c_str()), V({CAL_T_TOOLONG}));
    std::string quoted = "'" + std::string(250, 'q') + "'";
    EXPECT_EQ(tokens(quoted.c_str()), V({CAL_T_TOOLONG}));
    char *msg = nullptr;
    EXPECT_EQ(calCheckName(longer.c_str(), &msg), 0);
    EXPECT_EQ(std::string(msg).substr(0, 17), "Name is invalid: ");
}

TEST(CalLexer, KeywordTable) {
    const calKeyword *end = calKeywordTableEnd(calKeywords);
    EXPECT_STREQ(end->name, "zzzz");
    EXPECT_EQ(end - calKeywords, 47);
    // The comparison is strict, so it rules out duplicates as well as disorder. The last pass
    // compares the final keyword with the "zzzz" entry that ends the table.
    for (const calKeyword *k = calKeywords; k < end; ++k)
        EXPECT_LT(std::string(k->name), k[1].name);
    char text[] = "MiXeD 9";
    EXPECT_STREQ(calLowerCase(text), "mixed 9");
}

// The messages quote the part that was refused: for "cal@5" the user "5", for "cal x" the whole
// text. An accepted name sets the message to an empty string, not to null.
TEST(CalLexer, CheckName) {
    struct {
        const char *name;
        int ok;
        const char *message;
    } cases[] = {
        {"cal1", 1, ""},
        {"cal1@joe", 1, ""},
        {"1cal", 0, "Name cannot start with digits: \"1cal\""},
        {"2.5", 0, "Name cannot start with digits: \"2.5\""},
        {"jan", 0, "Name cannot be name of month: \"jan\""},
        {"Friday", 0, "Name cannot be name of week: \"Friday\""},
        {"range", 0, "Name cannot be reserved word: \"range\""},
        {"cal@", 0, "User name is wrong: \"cal\""},
        {"cal@5", 0, "User name is wrong: \"5\""},
        {"cal x", 0, "Name is invalid: \"cal x\""},
        {"a@b@c", 0, "Name is invalid: \"a@b@c\""},
        {"", 0, "Name is invalid: \"\""},
        {"-x", 0, "Name is invalid: \"-x\""},
    };
    for (auto &c : cases) {
        char *msg = nullptr;
        // The value 7 is arbitrary; the check resets the line to 1 whether the name passes or not.
        calLineNo = 7;
        EXPECT_EQ(calCheckName(c.name, &msg), c.ok) << c.name;
        EXPECT_STREQ(msg, c.message);
        EXPECT_EQ(calLineNo, 1);
    }
}

TEST(CalLexer, ErrorWhere) {
    char buf[CAL_WHERE_SIZE];
    calLexSetInput("mon xyz 123456789");
    calLineNo = 1;
    // After two tokens the current one is "xyz". The excerpt holds that token and the eight
    // characters behind it, which cuts the number after 7.
    calLex();
    calLex();
    calErrorWhere(buf, sizeof buf);
    EXPECT_STREQ(buf, " line 1  near \"xyz 1234567\": ");
    // At the end the token text is empty: the line before, and no "near".
    calLexSetInput("a\n");
    calLineNo = 1;
    while (calLex() != 0) {
    }
    calErrorWhere(buf, sizeof buf);
    EXPECT_STREQ(buf, " line 1: ");
    calLineNo = 0;
    calLexSetInput("");
    calErrorWhere(buf, sizeof buf);
    EXPECT_STREQ(buf, "");
}

TEST(CalLexer, ErrorReports) {
    calErrClass = 0;
    calLexSetInput("a b");
    calLineNo = 3;
    // The report counts itself before it prints, so starting from 0 the message says "[error 1]".
    // It also turns the class from 0 into 5 and sets the line back to 1.
    calParseErrors = 0;
    calLex();
    calExprError("syntax error");
    EXPECT_STREQ(calErrMsg, "[error 1]  line 3  near \"a b\":  syntax error");
    EXPECT_EQ(calErrClass, 5);
    EXPECT_EQ(calLineNo, 1);
    calErrClass = 0;
    calParseErrors = 0;
    indexRangeError("boundary error");
    EXPECT_EQ(calErrClass, 0);  // the index-list report leaves the class
}
