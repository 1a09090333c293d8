/*
 * Tests configuration files with #if, #elif, #else and #endif. qn_getconf parses a file into a
 * tree of blocks and collects the condition names; the caller then sets their values, and walking
 * the tree yields the lines of the chosen branches. The order matters: values are set after
 * parsing and before the walk, and qn_freeconf comes last. Further tests cover refused directives,
 * the raw text kept beside the cleaned lines, section reading on top of the walk, Shift-JIS input
 * and the faulty files under tests/fixtures/config.
 */
#include "base/condconf.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "base/confenv.h"
#include "base/error.h"
#include "base/log.h"
#include "base/section.h"
#include "base/timetext.h"
#include "plat/test.h"
#include "plat/test_fixture.h"

namespace {

using namespace qrn;

// Gives each test files under its own state root, and helpers that play the part of the program
// that evaluates the conditions.
class CondConf : public plat::test::StateRootTest {
protected:
    // The stream is a temporary, so the file is flushed and closed at the end of that statement,
    // before a test hands the path to the parser.
    std::string write(const std::string &text, const std::string &name = "cond.conf") {
        std::string p = root().path(name);
        std::ofstream(p) << text;
        return p;
    }
    // A name the file does not use is passed over silently, so a misspelt condition shows up just
    // as an unexpected branch.
    static void set(ConfCondFile *f, const char *name, int value) {
        for (int i = 0; i < f->numConds; ++i)
            if (std::strcmp(f->condNames[i], name) == 0) f->condValues[i] = value;
    }
    // Collects the lines with their numbers until the walk returns null. The texts are copied into
    // strings, so the result can outlive the tree.
    static std::vector<std::pair<int, std::string>> walk(ConfCondFile *f) {
        std::vector<std::pair<int, std::string>> out;
        int n = 0;
        while (char *l = walkConfTree(f->handle, &n)) out.emplace_back(n, l);
        return out;
    }
};

using Lines = std::vector<std::pair<int, std::string>>;

TEST_F(CondConf, IfElseSelectsTheBranchAndKeepsLineNumbers) {
    std::string path = write("A=1\n#if big\nB=2\n#else\nB=3\n#endif\nC=4\n");
    for (int big : {1, 0}) {
        ConfCondFile *f = qn_getconf(path.c_str());
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(f->numConds, 1);
        EXPECT_STREQ(f->condNames[0], "big");
        set(f, "big", big);
        EXPECT_EQ(getConfCondValue(f, "big"), big == 1);
        Lines expected = big ? Lines{{1, "A=1"}, {3, "B=2"}, {7, "C=4"}}
                             : Lines{{1, "A=1"}, {5, "B=3"}, {7, "C=4"}};
        EXPECT_EQ(walk(f), expected) << big;
        qn_freeconf(f);
    }
}

// Only the first true branch of a chain is taken: with big and other both 1, S is returned and O
// is not. Since small stands for big, one value steers both the first chain and the later "#if
// big" block.
TEST_F(CondConf, MacrosElifChainsAndNesting) {
    std::string path = write(
        "#define small big\n"
        "#if small\nS\n#elif other\nO\n#else\nE\n#endif\n"
        "#if big\n#if inner\nI\n#endif\nafter\n#endif\n"
        "tail\n");
    struct Case {
        int big, other, inner;
        Lines lines;
    } cases[] = {
        {1, 0, 1, {{3, "S"}, {11, "I"}, {13, "after"}, {15, "tail"}}},
        {0, 1, 0, {{5, "O"}, {15, "tail"}}},
        {0, 0, 0, {{7, "E"}, {15, "tail"}}},
        {1, 1, 0, {{3, "S"}, {13, "after"}, {15, "tail"}}},
    };
    for (const auto &c : cases) {
        ConfCondFile *f = qn_getconf(path.c_str());
        ASSERT_NE(f, nullptr);
        // Asking by the macro's name finds nothing even though the file uses it.
        EXPECT_FALSE(getConfCondValue(f, "small"));  // the macro names the condition big
        set(f, "big", c.big);
        set(f, "other", c.other);
        set(f, "inner", c.inner);
        EXPECT_EQ(walk(f), c.lines) << c.big << c.other << c.inner;
        qn_freeconf(f);
    }
}

// Each fault must refuse the whole file, name the line where it was noticed and leave qnerrno at
// 0. A missing #endif is noticed at the end, so its number is that of the last line.
TEST_F(CondConf, DirectiveFaultsRefuseTheFileWithErrorZero) {
    static char prog[] = "condtest";
    qn_initlog(prog, nullptr, 1, "LOG_DEBUG");
    struct Case {
        const char *text;
        const char *message;  // after "<path>(<line>): "
    } cases[] = {
        {"#if a\nx\n", "2): Missing endif."},
        {"#else\n", "1): If-less else."},
        {"#elif b\n", "1): If-less elif."},
        {"#endif\n", "1): If-less endif."},
        {"#if\n", "1): Condition name expected after #if.."},
        {"#if a\n#elif\n#endif\n", "2): Condition name expected after #elif.."},
        {"#define m\n", "1): Both macro and condition name expected after #define."},
        {"#define\n", "1): Both macro and condition name expected after #define."},
        // A second #else, or an #elif after the #else, wherever it stands in the file.
        {"#if a\nx\n#else\ny\n#else\nz\n#endif\nw\n", "5): Duplicate else."},
        {"#if a\n#else\n#else\n#endif\n", "3): Duplicate else."},
        {"#if a\n#else\n#else\n#endif\n#if b\n#endif\n", "3): Duplicate else."},
        {"#if a\n#elif b\n#else\n#else\n#endif\n", "4): Duplicate else."},
        {"#if a\n#else\n#elif b\n#endif\n", "3): Elif after else."},
        {"#if a\n#else\n#elif b\n#endif\nx\n", "3): Elif after else."},
        {"#if a\n#if b\n#else\n#endif\n#else\n#else\n#endif\n", "6): Duplicate else."},
    };
    int n = 0;
    for (const auto &c : cases) {
        // A file of its own each time, so that no message repeats the one before.
        std::string path = write(c.text, "cond" + std::to_string(n++) + ".conf");
        // Set to a nonzero code beforehand, so that the 0 expected below proves that qn_getconf
        // itself reset it.
        qnerrno = qrn::QNE_KOD_DOWN;
        testing::internal::CaptureStderr();
        EXPECT_EQ(qn_getconf(path.c_str()), nullptr) << c.text;
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(qnerrno, 0) << c.text;
        std::string want = "qn_getconf: " + path + "(" + c.message + "\n";
        EXPECT_NE(log.find(want), std::string::npos) << c.text << log;
    }
    qnerrno = qrn::QNE_NO_ERR;
    EXPECT_EQ(qn_getconf(nullptr), nullptr);
    EXPECT_EQ(qnerrno, 80);
    EXPECT_EQ(qn_getconf(root().path("none").c_str()), nullptr);
    EXPECT_EQ(qnerrno, 80);
    std::string path = write("x\n");
    // The file exists here and just the opening is made to fail, which gives 107 and not the 80 of
    // a missing file.
    plat::test::failNext("fopen", 71);
    EXPECT_EQ(qn_getconf(path.c_str()), nullptr);
    EXPECT_EQ(qnerrno, 107);
}

// With a blank after the #, the text is not a directive: no condition is recorded, and logical
// reading drops the line as a comment.
TEST_F(CondConf, SpacedDirectiveIsAPlainLineThatLogicalReadingDrops) {
    std::string path = write("# if big\nA = 1 \\\n  2 # c\n\n");
    ConfCondFile *f = qn_getconf(path.c_str());
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->numConds, 0);
    int n = 0;
    char *l = getNextLogicalLine_conf(f->handle, &n, 1);
    ASSERT_NE(l, nullptr);
    // The backslash and the line end together become one blank. With the one before them and the
    // two that indent the next line that makes four, and the trailing comment is gone.
    EXPECT_STREQ(l, "A = 1    2");
    EXPECT_EQ(n, 2);
    EXPECT_EQ(getNextLogicalLine_conf(f->handle, &n, 1), nullptr);
    qn_freeconf(f);
}

// Two forms are kept side by side: lines has tabs turned to blanks and trailing blanks removed,
// while rawLines holds the text as written, without its line end.
TEST_F(CondConf, RawTextOfLinesAndDirectivesIsKept) {
    std::string path = write("a\tb  \n#if  c # x\nz\n#else\n#endif\n");
    ConfCondFile *f = qn_getconf(path.c_str());
    ASSERT_NE(f, nullptr);
    ConfBlock *root = f->handle->root;
    ASSERT_NE(root, nullptr);
    EXPECT_STREQ(root->lines[0], "a b");
    EXPECT_STREQ(root->rawLines[0], "a\tb  ");
    // The plain lines before the #if form the root block; the conditional block follows it through
    // next and holds the text of its own directives.
    ConfBlock *cond = root->next;
    ASSERT_NE(cond, nullptr);
    EXPECT_STREQ(cond->condition, "c");
    EXPECT_STREQ(cond->rawOpen, "#if  c # x");
    EXPECT_STREQ(cond->rawElse, "#else");
    EXPECT_STREQ(cond->rawEnd, "#endif");
    qn_freeconf(f);
}

// The condition "on" is never set and so counts as false, which hides section P from the section
// reader. "stray" is passed over on the way to the next Begin line.
TEST_F(CondConf, SectionsReadThroughTheWalk) {
    std::string path = write("#if on\nBegin P\nK = v\nEnd P\n#endif\nstray\nBegin Q\nx\nEnd Q\n");
    ConfCondFile *f = qn_getconf(path.c_str());
    ASSERT_NE(f, nullptr);
    int n = 0;
    char *l = getBeginLine_conf(f->handle, &n);
    ASSERT_NE(l, nullptr);
    EXPECT_STREQ(l, "Begin Q");
    // Moves the walk past "End Q". The null on the next line shows that reading goes on from there
    // and finds no further section.
    doSkipSection_conf(f->handle, &n, path.c_str(), "Q");
    EXPECT_EQ(getBeginLine_conf(f->handle, &n), nullptr);
    qn_freeconf(f);
}

// After 20 pushes the capacity is exactly 20: the stack grows when it is full, not ahead of need.
TEST(CondStack, GrowsByDoubling) {
    PtrStack *s = newStack();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(popStack(s), nullptr);
    int items[20];
    for (int &i : items) ASSERT_EQ(pushStack(s, &i), 1);
    EXPECT_EQ(s->capacity, 20);
    // The stack holds the pointers themselves, last in, first out. The items are local variables,
    // so freeStack must leave the 19 remaining ones alone.
    EXPECT_EQ(popStack(s), &items[19]);
    freeStack(s);
}

}  // namespace

namespace {

class CondSjis : public plat::test::StateRootTest {};

TEST_F(CondSjis, SecondByteOfATwoByteCharacterIsKeptWhileShiftJisIsOn) {
    std::string p = root().path("sjis.conf");
    // 0x95 0x5C is one two-byte character whose second byte is a backslash.
    std::ofstream(p) << "K=\x95\x5C\nL=x\\\ny\n";
    // The setting is separate from the parsed file and outlasts it, so the test switches it off
    // again at the end to keep later tests in the same process unaffected.
    qrn::setShiftJisInput(1);
    qrn::ConfCondFile *f = qrn::qn_getconf(p.c_str());
    ASSERT_NE(f, nullptr);
    int n = 0;
    // Read byte by byte, the final 0x5C would be a continuation mark and would join the next line
    // to this one.
    EXPECT_STREQ(qrn::getNextLogicalLine_conf(f->handle, &n, 1), "K=\x95\x5C");
    // A backslash after the single-byte x still continues the line, so the mode does not turn
    // continuation off altogether.
    EXPECT_STREQ(qrn::getNextLogicalLine_conf(f->handle, &n, 1), "L=x y");
    qrn::qn_freeconf(f);
    qrn::setShiftJisInput(0);
}

}  // namespace

namespace {

// QRN_SOURCE_DIR comes from the build, so the fixtures are found whatever directory the test runs
// in.
std::string fixture(const char *name) {
    return std::string(QRN_SOURCE_DIR) + "/tests/fixtures/config/" + name;
}

TEST(CondFixtures, MissingEndifAndIflessElseAreRefused) {
    for (const char *name : {"missing-endif.conf", "ifless-else.conf"}) {
        qrn::qnerrno = qrn::QNE_KOD_DOWN;
        EXPECT_EQ(qrn::qn_getconf(fixture(name).c_str()), nullptr) << name;
        EXPECT_EQ(qrn::qnerrno, 0) << name;
    }
}

// The result 0 reports the imbalance, and the name of the section comes back in allocated memory
// that the caller frees.
TEST(CondFixtures, UnbalancedSectionIsNamed) {
    FILE *fp = std::fopen(fixture("unbalanced.conf").c_str(), "r");
    ASSERT_NE(fp, nullptr);
    int n = 0;
    char *name = nullptr;
    EXPECT_EQ(qrn::findUnbalancedSection(fp, &n, &name), 0);
    EXPECT_STREQ(name, "Parameters");
    std::free(name);
    std::fclose(fp);
}

// One bad line makes the call return -1, yet the rows before and after it are filled. A caller
// that sees the failure therefore still owns values it has to free.
TEST(CondFixtures, BlanksAroundEqualsRefuseTheLineAndKeepTheOthers) {
    // The row with a null name ends the table, so no count is passed.
    qrn::ConfParam t[] = {{"QRN_CONFDIR", nullptr},
                          {"QRN_SERVERDIR", nullptr},
                          {"QRN_LOGDIR", nullptr},
                          {nullptr, nullptr}};
    EXPECT_EQ(
        qrn::readfileconfenv(t, nullptr, fixture("blank-around-equals.qrn.conf").c_str(), nullptr),
        -1);
    EXPECT_EQ(qrn::qnerrno, 68);
    EXPECT_STREQ(t[0].value, "/conf");
    EXPECT_EQ(t[1].value, nullptr);
    EXPECT_STREQ(t[2].value, "/logs");
    // free accepts null, so the loop can also run over the unfilled row and the end row.
    for (auto &row : t) std::free(row.value);
}

}  // namespace
