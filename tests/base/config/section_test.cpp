/*
 * Small configuration texts go to the section parser through in-memory streams, and the tests
 * check the return codes, the key tables, the log lines and the warning mark. A horizontal section
 * is read in a fixed order: find the Begin line, take the first body line, then hand that line,
 * the stream and the line counter to readHvalues, which reads on to the End line. A vertical
 * section first matches its header to column positions and then fills rows by them. The mark is
 * the environment variable QRN_CONF_WARNING, shared by the whole process, and values put into a
 * key table belong to the caller. A last test fills user lists from account names.
 */
#include "base/section.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/confenv.h"
#include "base/confread.h"
#include "base/error.h"
#include "base/log.h"
#include "plat/sec.h"
#include "plat/test_fixture.h"

namespace {

using namespace qrn;

// The stream reads the string's own storage, so the string must outlive it and must not be changed
// while it is open. The size leaves out the terminating NUL, so end of file comes right after the
// last character.
FILE *textFile(std::string &text) {
    return fmemopen(text.data(), text.size(), "r");
}

// The walk stops at the entry with a null name, so a table without one would be overrun. Keys that
// got no value are fine, since free accepts null, and resetting the pointers lets a test fill the
// same table again.
void freeKeys(SectionKey *keys) {
    for (SectionKey *k = keys; k->name; ++k) {
        std::free(k->value);
        k->value = nullptr;
    }
}

class Section : public ::testing::Test {
protected:
    // The parser sets the mark in the environment, where it would outlast a test and make the next
    // one see a warning it did not cause.
    void SetUp() override { ::unsetenv("QRN_CONF_WARNING"); }
};

TEST_F(Section, HorizontalBodyFillsKeywordsInAnyCase) {
    std::string text =
        "# head\nBegin Parameters\nKEY1 = a\nkey2=(x y z)\nKEY1=b\\\n c\nEnd Parameters\n";
    FILE *fp = textFile(text);
    // The count of lines read so far. The same variable goes to each reading call on the stream,
    // because the messages take their line number from it.
    int n = 0;
    char *line = findBeginLine(fp, &n);
    ASSERT_NE(line, nullptr);
    // getNextToken moves the pointer it is given along the line, so it works on a copy and each
    // call yields the next word.
    char *cur = line;
    EXPECT_STREQ(getNextToken(&cur), "Begin");
    std::string section = getNextToken(&cur);
    // A null value means not set, position -1 means no column, and the null name ends the table.
    // Only vertical sections use the positions.
    SectionKey keys[] = {{"KEY1", nullptr, -1}, {"KEY2", nullptr, -1}, {nullptr, nullptr, -1}};
    // readHvalues does not fetch the first body line itself: the caller reads it and passes it in
    // along with the stream.
    char *body = getNextLogicalLine(fp, &n, 1);
    ASSERT_EQ(readHvalues(keys, body, fp, "f.conf", &n, 0, section.c_str()), 0);
    // The later KEY1 line replaces the value "a" of the earlier one. Its backslash joins the next
    // line and leaves one blank, and the blank that starts that line is kept too, hence two blanks
    // between b and c.
    EXPECT_STREQ(keys[0].value, "b  c");
    EXPECT_STREQ(keys[1].value, "x y z");
    EXPECT_EQ(std::getenv("QRN_CONF_WARNING"), nullptr);
    std::fclose(fp);
    freeKeys(keys);
}

// Each body follows a good line, KEY1 = keep. A line that is ignored leaves "keep" in place and
// the section still succeeds with 0, while the unclosed parenthesis is accepted without a warning
// and replaces it with "a b".
TEST_F(Section, FaultyLinesWarnAndAreIgnored) {
    struct Case {
        const char *body;
        bool warns;
    } cases[] = {
        {"KEY1 =\n", true},       // null value
        {"KEY1 a\n", true},       // missing '='
        {"OTHER = 1\n", true},    // bad keyword
        {"KEY1 = (a b\n", false}  // no ')': the rest of the line
    };
    for (const auto &c : cases) {
        ::unsetenv("QRN_CONF_WARNING");
        std::string text = std::string("KEY1 = keep\n") + c.body + "End Parameters\n";
        FILE *fp = textFile(text);
        int n = 0;
        SectionKey keys[] = {{"KEY1", nullptr, -1}, {nullptr, nullptr, -1}};
        char *body = getNextLogicalLine(fp, &n, 1);
        EXPECT_EQ(readHvalues(keys, body, fp, "f.conf", &n, 0, "Parameters"), 0) << c.body;
        const char *w = std::getenv("QRN_CONF_WARNING");
        // The mark counts as set only with the value "y"; a variable that merely exists is not
        // enough.
        EXPECT_EQ(w != nullptr && std::strcmp(w, "y") == 0, c.warns) << c.body;
        EXPECT_STREQ(keys[0].value, c.warns ? "keep" : "a b") << c.body;
        std::fclose(fp);
        freeKeys(keys);
    }
}

// The two failures treat the table differently. At end of file without an End line the values read
// so far stay and the caller must free them; when a required keyword has no value, the table comes
// back emptied.
TEST_F(Section, PrematureEndAndRequiredKeywordsFail) {
    std::string text = "KEY1 = a\n";
    FILE *fp = textFile(text);
    int n = 0;
    SectionKey keys[] = {{"KEY1", nullptr, -1}, {"KEY2", nullptr, -1}, {nullptr, nullptr, -1}};
    char *body = getNextLogicalLine(fp, &n, 1);
    EXPECT_EQ(readHvalues(keys, body, fp, "f", &n, 0, "P"), -1);
    EXPECT_STREQ(keys[0].value, "a");
    std::fclose(fp);
    freeKeys(keys);
    // The string may be given new text only now, after the first stream has been closed, because
    // that stream read from its buffer.
    text = "KEY1 = a\nEnd P\n";
    fp = textFile(text);
    body = getNextLogicalLine(fp, &n, 1);
    // The argument 1 demands a value for each keyword in the table. KEY2 has none, so the section
    // fails although its End line is correct.
    EXPECT_EQ(readHvalues(keys, body, fp, "f", &n, 1, "P"), -1);
    EXPECT_EQ(keys[0].value, nullptr);
    std::fclose(fp);
}

// A result of 1 means that the line closes the section, 0 that it is an ordinary line. An End with
// no name or another name still closes it but sets the mark. The comparison ignores case, and
// "Ending" shows that the first word must be End as a whole, not just start with it.
TEST_F(Section, EndLinesWithoutOrWithAnotherNameCloseWithAWarning) {
    int n = 7;
    for (const char *line : {"End", "End Other"}) {
        ::unsetenv("QRN_CONF_WARNING");
        // checkSectionEnd takes a writable line, so the literal is copied into a string first.
        std::string l = line;
        EXPECT_EQ(checkSectionEnd(l.data(), "f", &n, "Host"), 1) << line;
        EXPECT_NE(std::getenv("QRN_CONF_WARNING"), nullptr) << line;
    }
    ::unsetenv("QRN_CONF_WARNING");
    std::string ok = "end HOST";
    EXPECT_EQ(checkSectionEnd(ok.data(), "f", &n, "Host"), 1);
    EXPECT_EQ(std::getenv("QRN_CONF_WARNING"), nullptr);
    std::string no = "Ending Host";
    EXPECT_EQ(checkSectionEnd(no.data(), "f", &n, "Host"), 0);
}

TEST_F(Section, VerticalHeaderAndRows) {
    SectionKey keys[] = {{"NAME", nullptr, -1},
                         {"TYPE", nullptr, -1},
                         {"MODEL", nullptr, -1},
                         {nullptr, nullptr, -1}};
    std::string header = "name TYPE";
    // With 0 as the last argument the header may leave keywords out: MODEL is absent and keeps
    // position -1. With 1, as in the later call, the same header is refused. A repeated or unknown
    // column is refused even with 0.
    EXPECT_EQ(matchSectionColumns(keys, header.data(), 0), 1);
    EXPECT_EQ(keys[0].position, 0);
    EXPECT_EQ(keys[1].position, 1);
    EXPECT_EQ(keys[2].position, -1);
    EXPECT_EQ(matchSectionColumns(keys, header.data(), 1), 0);
    std::string twice = "NAME NAME";
    EXPECT_EQ(matchSectionColumns(keys, twice.data(), 0), 0);
    std::string unknown = "NAME COLOUR";
    EXPECT_EQ(matchSectionColumns(keys, unknown.data(), 0), 0);

    std::string three = "NAME TYPE MODEL";
    // fillRowValues places cells by the positions stored here, NAME 0, TYPE 1 and MODEL 2, so a
    // header must have been matched before any row is filled.
    ASSERT_EQ(matchSectionColumns(keys, three.data(), 1), 1);
    // Three cells: a plain word, "-" which stands for an empty value, and a parenthesised group
    // that counts as one cell and loses its parentheses.
    std::string row = "a - (x y)";
    ASSERT_EQ(fillRowValues(keys, row.data()), 0);
    EXPECT_STREQ(keys[0].value, "a");
    EXPECT_STREQ(keys[1].value, "");
    EXPECT_STREQ(keys[2].value, "x y");
    // Two or four cells do not fit three columns. The first of these rows meets a table still
    // holding the good row's values, and the failure clears those as well, so no row can inherit
    // cells from the one before.
    for (const char *bad : {"a b", "a b c d"}) {
        std::string r = bad;
        EXPECT_EQ(fillRowValues(keys, r.data()), -1) << bad;
        for (SectionKey *k = keys; k->name; ++k) EXPECT_EQ(k->value, nullptr) << bad;
    }
    EXPECT_EQ(setSectionKeyValue(keys, "model", "-"), 0);
    EXPECT_STREQ(keys[2].value, "");
    EXPECT_EQ(setSectionKeyValue(keys, "nope", "x"), -1);
    freeKeys(keys);
}

// A result of 1 means balanced; 0 comes with the name of the section at fault. When B begins
// inside A, or End B meets an open A, the open section A is named, not B. An End with nothing open
// names itself, as D does, and "End a" closes "Begin A" because case is ignored.
TEST_F(Section, UnbalancedSectionsAreNamed) {
    struct Case {
        const char *text;
        const char *name;  // NULL: balanced
    } cases[] = {
        {"Begin A\nBegin B\nEnd B\n", "A"},
        {"Begin A\nEnd A\nBegin C\nx\n", "C"},
        {"End D\n", "D"},
        {"Begin A\nEnd B\n", "A"},
        {"Begin A\nEnd a\nBegin B\nEnd B\n", nullptr},
    };
    for (const auto &c : cases) {
        std::string text = c.text;
        FILE *fp = textFile(text);
        int n = 0;
        char *name = nullptr;
        int r = findUnbalancedSection(fp, &n, &name);
        if (c.name == nullptr) {
            EXPECT_EQ(r, 1) << c.text;
        } else {
            EXPECT_EQ(r, 0) << c.text;
            EXPECT_STREQ(name, c.name) << c.text;
        }
        // The name is allocated for the caller. In the balanced case it is still null, which free
        // accepts.
        std::free(name);
        std::fclose(fp);
    }
    EXPECT_EQ(findUnbalancedSection(nullptr, nullptr, nullptr), 1);
}

TEST_F(Section, SkipAndBeginFinders) {
    std::string text = "stray\nBegin X\na\nEnd X\nbegin Y\n";
    FILE *fp = textFile(text);
    int n = 0;
    char *line = getBeginLineWarning(fp, &n, "f");
    ASSERT_NE(line, nullptr);
    EXPECT_STREQ(line, "Begin X");
    // The stream stands just behind "Begin X", where skipping must start. The call consumes "a"
    // and "End X", so the next search meets "begin Y".
    doSkipSection(fp, &n, "f", "X");
    line = findBeginLine(fp, &n);
    ASSERT_NE(line, nullptr);
    EXPECT_STREQ(line, "begin Y");
    EXPECT_EQ(findBeginLine(fp, &n), nullptr);
    std::fclose(fp);

    std::string inc = "#include \"/x\"\nBegin A\n#include \"/y\"\nBegin B\n";
    fp = textFile(inc);
    n = 0;
    int seen = 0, included = 0, warned = 0;
    // Before the first Begin an #include line is handed to the caller. Once a Begin line has been
    // returned, seen is 1, and the later #include "/y" is passed over with warned set to 1, so the
    // third call goes straight to "Begin B".
    line = getBeginLineFilterInclude(fp, &n, &seen, "f", &included, &warned);
    EXPECT_STREQ(line, "#include \"/x\"");
    line = getBeginLineFilterInclude(fp, &n, &seen, "f", &included, &warned);
    EXPECT_STREQ(line, "Begin A");
    EXPECT_EQ(seen, 1);
    line = getBeginLineFilterInclude(fp, &n, &seen, "f", &included, &warned);
    EXPECT_STREQ(line, "Begin B");
    EXPECT_EQ(warned, 1);
    std::fclose(fp);
}

// Each fault of a section body is logged with its file and line; the faults of keyword lines and
// section ends also mark the configuration as holding warnings.
TEST_F(Section, FaultMessagesAndTheWarningMark) {
    // Static storage keeps the program name valid after the test ends, however long the logger
    // holds on to it.
    static char prog[] = "sectest";
    qn_initlog(prog, nullptr, 1, "LOG_DEBUG");
    struct Case {
        const char *body;  // after "Begin Parameters\n"
        int required;
        int rc;
        const char *message;  // "<file>" stands for the case's file name
        // Expected state of the mark. It goes with lines that were ignored or End lines that were
        // put up with, where the result is 0; the two rows that fail with -1 leave it unset.
        bool warning;
    } cases[] = {
        {"KEY3 a\nEnd Parameters\n", 0, 0,
         "readHvalues: <file>(2): missing '=' after keyword KEY3, section Parameters ignoring the "
         "line",
         true},
        {"KEY1 =\nEnd Parameters\n", 0, 0,
         "readHvalues: <file>(2): null value after keyword KEY1, section Parameters ignoring the "
         "line",
         true},
        {"NOPE=1\nEnd Parameters\n", 0, 0,
         "readHvalues: <file>(2): bad keyword NOPE in section Parameters, ignoring the line", true},
        {"KEY1=a\nEnd\n", 0, 0,
         "<file>(3): section Parameters ended without section name. Section should end with 'End "
         "Parameters'. Missing section name ignored, creating Parameters",
         true},
        {"KEY1=a\nEnd Other\n", 0, 0,
         "<file>(3): section Parameters ended with wrong section name, Other. Section should end "
         "with 'End Parameters'. Incorrect section name ignored, creating Parameters.",
         true},
        {"KEY1=a\n", 0, -1, "readHvalues: <file>(2): Premature EOF in section Parameters", false},
        {"KEY1=a\nEnd Parameters\n", 1, -1,
         "readHvalues: <file>(3): required keyword KEY2 is missing in section Parameters, "
         "ignoring the section",
         false},
    };
    // The counter runs on through both loops, giving q0 to q6 and then s7 to s9, so a logged line
    // can be matched to its own case by file name.
    int i = 0;
    for (const auto &c : cases) {
        std::string file = "q" + std::to_string(i++) + ".conf";
        std::string text = std::string("Begin Parameters\n") + c.body;
        FILE *fp = textFile(text);
        int n = 0;
        ASSERT_NE(findBeginLine(fp, &n), nullptr);
        char *body = getNextLogicalLine(fp, &n, 1);
        SectionKey keys[] = {{"KEY1", nullptr, -1}, {"KEY2", nullptr, -1}, {nullptr, nullptr, 0}};
        ::unsetenv("QRN_CONF_WARNING");
        testing::internal::CaptureStderr();
        EXPECT_EQ(readHvalues(keys, body, fp, file.c_str(), &n, c.required, "Parameters"), c.rc)
            << c.body;
        std::string log = testing::internal::GetCapturedStderr();
        std::string want = c.message;
        want.replace(want.find("<file>"), 6, file);
        // The newline ties the match to the end of the logged line, so extra text after the
        // message would be noticed.
        EXPECT_NE(log.find(want + "\n"), std::string::npos) << c.body << log;
        const char *w = std::getenv("QRN_CONF_WARNING");
        EXPECT_EQ(w != nullptr && std::strcmp(w, "y") == 0, c.warning) << c.body;
        freeKeys(keys);
        std::fclose(fp);
    }
    struct Skip {
        const char *text;
        const char *message;
    } skips[] = {
        {"a\nEnd\n", "<file>(2): Section ended without section name, ignored"},
        {"a\nEnd T\n", "<file>(2): Section S ended with wrong section name: T, ignored"},
        {"a\n", "doSkipSection: <file>(1): Premature EOF in section S"},
    };
    for (const auto &c : skips) {
        std::string file = "s" + std::to_string(i++) + ".conf";
        std::string text = c.text;
        FILE *fp = textFile(text);
        int n = 0;
        ::unsetenv("QRN_CONF_WARNING");
        testing::internal::CaptureStderr();
        doSkipSection(fp, &n, file.c_str(), "S");
        std::string log = testing::internal::GetCapturedStderr();
        std::string want = c.message;
        want.replace(want.find("<file>"), 6, file);
        EXPECT_NE(log.find(want + "\n"), std::string::npos) << c.text << log;
        EXPECT_EQ(std::getenv("QRN_CONF_WARNING"), nullptr) << c.text;
        std::fclose(fp);
    }
    std::string text = "stray line\nBegin X\n";
    FILE *fp = textFile(text);
    int n = 0;
    testing::internal::CaptureStderr();
    EXPECT_STREQ(getBeginLineWarning(fp, &n, "g.conf"), "Begin X");
    EXPECT_NE(testing::internal::GetCapturedStderr().find(
                  "getBeginLineWarning: line 1 at file g.conf: section begin expected, ignore "
                  "line.\n"),
              std::string::npos);
    std::fclose(fp);
}

// This fixture does not derive from Section, so Section's SetUp does not clear QRN_CONF_WARNING
// for its tests.
class Lists : public plat::test::StateRootTest {};

TEST_F(Lists, DuplicateUserIsNotAddedTwiceAndUnknownUsersGetMinusOne) {
    ASSERT_TRUE(plat::test::addAccount("admin1", 500, 0));
    // Bare names are this computer's accounts.
    ASSERT_EQ(setBaseParam("QRN_USER_DOMAIN", "."), 0);
    // names, uids and gids are parallel arrays that start out null and grow as names are put in.
    // The capacity is kept outside the structure and must accompany it from call to call.
    UserLists lists{0, nullptr, nullptr, nullptr};
    int capacity = 0;
    ASSERT_EQ(putInLists("admin1", &lists, &capacity, "in ClusterAdmins"), 0);
    ASSERT_EQ(putInLists("ghost", &lists, &capacity, "in ClusterAdmins"), 0);
    ASSERT_EQ(putInLists("admin1", &lists, &capacity, "in ClusterAdmins"), 0);
    for (int i = 0; i < 10; ++i)
        ASSERT_EQ(putInLists(("u" + std::to_string(i)).c_str(), &lists, &capacity, ""), 0);
    // Two distinct names, admin1 and ghost, plus u0 to u9 make 12; the second admin1 returned 0
    // without adding an entry.
    EXPECT_EQ(lists.count, 12);
    EXPECT_GT(capacity, lists.count);
    EXPECT_EQ(lists.uids[0], 500);
    EXPECT_EQ(lists.uids[1], -1);
    // Names are compared with case, unlike the keywords of a section.
    EXPECT_EQ(nameInArray(lists.names, "ghost", lists.count), 1);
    EXPECT_EQ(nameInArray(lists.names, "Ghost", lists.count), 0);
    // The lists own each name separately, so the strings go before the array that points to them.
    for (int i = 0; i < lists.count; ++i) std::free(lists.names[i]);
    std::free(lists.names);
    std::free(lists.uids);
    std::free(lists.gids);
}

}  // namespace
