/*
 * Parses calendar, time-event and index-list texts and inspects the trees, lists, error classes
 * and messages that come back. The parsers take their input and report their errors through
 * globals, so the helpers at the top load the scanner and reset the line number, class and message
 * before each parse. A text can fail in two ways: a syntax error makes the parser return 1, while
 * a value out of range still returns 0 and shows up in calErrClass and calErrMsg. Calendar names
 * are resolved through hooks that a test installs and clears again at its end. Trees and lists
 * from successful parses belong to the test; after failed parses the tests look for empty
 * allocation lists.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "cluster/calendar.h"
#include "cluster/callex.h"

using namespace qrn;

namespace {

// Checks a text without building (mode 0): the parse result.
int check(const char *text) {
    calLexSetInput(text);
    calLineNo = 1;
    calErrClass = 0;
    calErrMsg[0] = '\0';
    // A 0 here means the grammar took the text; a failed value check has to be read from
    // calErrClass afterwards.
    return calExprParse(nullptr, 0);
}

// Parses a text in build mode; the tree even when a check set the class.
calExprNode *build(const char *text) {
    calLexSetInput(text);
    calLineNo = 1;
    calErrClass = 0;
    calErrMsg[0] = '\0';
    calExprNode *tree = nullptr;
    // Mode 2 asks for the tree. Some callers pass texts that span several lines of the grammar, so
    // the message names both the text and the parser's own report.
    EXPECT_EQ(calExprParse(&tree, 2), 0) << text << ": " << calErrMsg;
    return tree;
}

calTerm *termOf(calExprNode *n) {
    EXPECT_EQ(n->kind, CAL_TERM);
    return static_cast<calTerm *>(n->left);
}

// Child links are untyped pointers: below an operator node they lead to further nodes, below a
// CAL_TERM or CAL_DATES node to another record type.
calExprNode *sub(void *p) {
    return static_cast<calExprNode *>(p);
}

}  // namespace

TEST(CalGrammar, TermStructure) {
    calExprNode *t = build("*:jan,mar-may:mon(1)");
    calTerm *term = termOf(t);
    ASSERT_NE(term->years, nullptr);
    EXPECT_EQ(term->years->kind, 3);
    EXPECT_EQ(term->years->next, nullptr);
    // The month kind counts from zero, so "jan" gives 0, but a range keeps one-based numbers:
    // "mar-may" becomes kind 14 with start 3 and end 5.
    calMonthItem *m = term->months;
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->kind, 0);
    ASSERT_NE(m->next, nullptr);
    EXPECT_EQ(m->next->kind, 14);
    EXPECT_EQ(m->next->range->start, 3);
    EXPECT_EQ(m->next->range->end, 5);
    EXPECT_EQ(m->next->range->step, 1);
    // The number in parentheses becomes a range too: "mon(1)" is week day 1 with start 1, end 1
    // and step 1.
    calDayItem *d = term->days;
    EXPECT_EQ(d->kind, 1);
    EXPECT_EQ(d->range->start, 1);
    EXPECT_EQ(d->range->end, 1);
    EXPECT_EQ(d->range->step, 1);
    calFreeExprTree(t);
    // Without the year field the list of months is refused at its first token. The excerpt starts
    // at that token, "jan", and runs on for eight more characters.
    EXPECT_EQ(check("jan,mar-may:mon(1)"), 1);
    EXPECT_STREQ(calErrMsg, "[error 1]  line 1  near \"jan,mar-may\":  syntax error");
}

// "&&" and "||" group to the right with equal rank; '!' takes everything after it.
TEST(CalGrammar, PinnedConflictResolutions) {
    // The tree is AND(mon, OR(tue, wed)). With the precedence of C it would have been OR(AND(mon,
    // tue), wed), so calendar texts mean something else than they would in C.
    calExprNode *t = build("mon && tue || wed");
    EXPECT_EQ(t->kind, CAL_AND);
    EXPECT_EQ(sub(t->left)->kind, CAL_TERM);
    EXPECT_EQ(sub(t->right)->kind, CAL_OR);
    calFreeExprTree(t);
    t = build("mon || tue && wed");
    EXPECT_EQ(t->kind, CAL_OR);
    EXPECT_EQ(sub(t->right)->kind, CAL_AND);
    calFreeExprTree(t);
    // The tree is NOT(AND(mon, tue)); negating the first day alone needs parentheses around it.
    t = build("! mon && tue");
    EXPECT_EQ(t->kind, CAL_NOT);
    EXPECT_EQ(sub(t->left)->kind, CAL_AND);
    calFreeExprTree(t);
    t = build("(mon && tue) || wed");
    EXPECT_EQ(t->kind, CAL_OR);
    calFreeExprTree(t);

    // The kind tells the year forms apart: yy(*) gives 3 like a bare "*", fy(*) gives 4, fy(2026)
    // gives 1 and a plain year gives 2. A wildcard carries no data.
    t = build("yy(*):*:mon");
    EXPECT_EQ(termOf(t)->years->kind, 3);
    EXPECT_EQ(termOf(t)->years->data, nullptr);
    calFreeExprTree(t);
    t = build("fy(*):*:mon");
    EXPECT_EQ(termOf(t)->years->kind, 4);
    calFreeExprTree(t);
    t = build("fy(2026):*:mon");
    EXPECT_EQ(termOf(t)->years->kind, 1);
    calFreeExprTree(t);

    t = build("2026,2027:*:mon");
    calYearItem *y = termOf(t)->years;
    EXPECT_EQ(y->kind, 2);
    // A year list keeps the order of the text and stores each year as the start of an index range.
    EXPECT_EQ(static_cast<calIndexRange *>(y->data)->start, 2026);
    ASSERT_NE(y->next, nullptr);
    EXPECT_EQ(static_cast<calIndexRange *>(y->next->data)->start, 2027);
    calFreeExprTree(t);
    // A yy() item may stand before plain years but not after them; the reversed order is a syntax
    // error, whatever year it names.
    EXPECT_EQ(check("2026,yy(2027):*:mon"), 1);
    EXPECT_EQ(check("2026,yy(1):*:mon"), 1);
    // A name longer than the scanner keeps is no name at all, never a shorter one.
    EXPECT_EQ(check(std::string(201, 'a').c_str()), 1);
    // Success here means that the scanner delivered a name. Whether such a calendar exists would
    // show in the error class, not in this result.
    EXPECT_EQ(check(std::string(200, 'a').c_str()), 0);
    EXPECT_EQ(check("yy(2027),2026:*:mon"), 0);
    EXPECT_EQ(calErrClass, 0);
    // The year 1 is refused by the value check, not by the grammar: the parse still returns 0, and
    // the class and message carry the refusal.
    EXPECT_EQ(check("yy(1),2026:*:mon"), 0);
    EXPECT_EQ(calErrClass, 1);
    EXPECT_STREQ(calErrMsg, "Invalid Year spec 1 ");
}

TEST(CalGrammar, Checks) {
    // Dates are kept as year * 10000 + zero-based month * 100 + day. For 214748/12/31 that is
    // 2147481131, which still fits an int, while 214749 already starts at 2147490000 and is
    // refused. Years below 100 get 1900 added before the check, which turns -3000 into the
    // reported -1100. A number too long for an int is reported as 2147483647.
    struct {
        const char *text;
        // In the rows 1 stands for a bad year, 2 for a month, 3 for a day or week day, 4 for a
        // calendar name and 5 for a reversed year range; 0 means accepted.
        int cls;
        const char *message;
    } cases[] = {
        {"2026-2025:*:*", 5, " range error <2026-2025>"},
        {"2026:*:0-3", 3, " day error <0-3>"},
        {"2026:*:32", 3, " day error <32>"},
        {"2026:0:*", 2, " month error <0>"},
        {"2026:3-13:*", 2, " month error <3-13>"},
        {"2026:may-feb:*", 2, " month error <4-1>"},
        {"fri-mon", 3, " week day error <5-1>"},
        {"1899:*:*", 1, "Invalid Year spec 1899-1899 \n"},
        {"yy(2026,1800,1):*:*", 1, "Invalid Year spec 1800 "},
        {"(2026/13/1)", 2, " month error <13>"},
        {"(2026/2/0)", 3, " day error <0>"},
        {"(*/1/1)", 1, "Invalid Year spec 2147483647 "},
        {"(214749/1/1)", 1, "Invalid Year spec 214749 "},
        {"(-3000/1/1)", 1, "Invalid Year spec -1100 "},
        {"(99999999999999999999/1/1)", 1, "Invalid Year spec 2147483647 "},
        {"nosuchcal", 4, "calendar invalid/non-exist <nosuchcal>"},
        {"(2026/2/31)", 0, ""},  // accepted as a date
        {"(214748/12/31)", 0, ""},
    };
    for (auto &c : cases) {
        // Every row is valid grammar, so the parser returns 0 even where the class is set.
        EXPECT_EQ(check(c.text), 0) << c.text;
        EXPECT_EQ(calErrClass, c.cls) << c.text;
        EXPECT_STREQ(calErrMsg, c.message) << c.text;
    }
    // The tree is refused when a check set the class.
    EXPECT_EQ(calParseExpr("2026:*:32", "joe"), nullptr);
    EXPECT_EQ(calErrClass, 3);
}

// Date lists come back sorted and without duplicates: three dates go in, 2026/3/1 twice, and two
// nodes come out with the earliest first.
TEST(CalGrammar, DateListsAndYearsBelowOneHundred) {
    calExprNode *t = build("(2026/3/1, 26/1/5, 2026/3/1)");
    ASSERT_EQ(t->kind, CAL_DATES);
    auto *l = static_cast<dateListNode *>(t->left);
    ASSERT_NE(l, nullptr);
    // The year 26 is read as 1926 and January is month 0, so 26/1/5 becomes 19260000 + 0 + 5.
    EXPECT_EQ(l->date, 19260005);
    ASSERT_NE(l->next, nullptr);
    EXPECT_EQ(l->next->date, 20260201);
    EXPECT_EQ(l->next->next, nullptr);
    calFreeExprTree(t);

    t = build("range(2026/1/1, 2026/6/30):*");
    calYearItem *y = termOf(t)->years;
    EXPECT_EQ(y->kind, 5);
    EXPECT_EQ(static_cast<calDatePair *>(y->data)->first, 20260001);
    // June is month 5 in the encoded date, hence 0530 for 6/30.
    EXPECT_EQ(static_cast<calDatePair *>(y->data)->last, 20260530);
    calFreeExprTree(t);
    t = build("range(2026/1/1):*");
    // A range with one date has no end, which CAL_NONE marks.
    EXPECT_EQ(static_cast<calDatePair *>(termOf(t)->years->data)->last, CAL_NONE);
    calFreeExprTree(t);
}

// Nesting is bounded by the parser's stack: 140 open parentheses fit and 400 do not. Exceeding it
// is an ordinary failed parse with result 1 and a message. A run of '!' uses up the stack in the
// same way, since no operator can be reduced before its operand is read.
TEST(CalGrammar, StackDepth) {
    std::string deep(140, '(');
    deep += "mon" + std::string(140, ')');
    EXPECT_EQ(check(deep.c_str()), 0);
    std::string deeper(400, '(');
    deeper += "mon" + std::string(400, ')');
    EXPECT_EQ(check(deeper.c_str()), 1);
    EXPECT_NE(std::strstr(calErrMsg, "yacc stack overflow"), nullptr) << calErrMsg;
    std::string nots(400, '!');
    nots += "mon";
    EXPECT_EQ(check(nots.c_str()), 1);
    EXPECT_NE(std::strstr(calErrMsg, "yacc stack overflow"), nullptr);
}

// Syntax errors after nodes, date lists, names and references were built release all of them
// (the asan build's leak check watches this).
TEST(CalGrammar, FailedParsesReleaseEverything) {
    // The record is static so that the lambda below can use it without a capture; a lambda with
    // captures would not convert to a plain function pointer.
    static calRecord rec{};
    rec.state = 0;
    calSetHooks(
        [](const char *name) -> calRecord * {
            return std::strcmp(name, "hol@joe") == 0 ? &rec : nullptr;
        },
        nullptr);
    // Each text builds a good part of a tree before it breaks: a dangling operator, a stray ")",
    // an unclosed date list, a trailing "!" or a second term without an operator.
    const char *texts[] = {
        "(2026/1/1, 2026/1/2) && *:jan:mon(1) ||",
        "hol && a@b@c ) ",
        "2026,2027:1-3:1,2,3 && (2026/1/1",
        "range(2026/1/1,2026/2/2):week(1),week(-1):day(1) !",
        "mon(*,1,-1) hol",
    };
    for (const char *text : texts) {
        calLexSetInput(text);
        calLineNo = 1;
        // calExprParse takes no user argument, unlike calParseExpr, so the user is set here; with
        // it "hol" can be looked up as "hol@joe".
        calCurrentUser = "joe";
        calExprNode *tree = nullptr;
        EXPECT_EQ(calExprParse(&tree, 2), 1) << text;
        EXPECT_EQ(tree, nullptr);
        EXPECT_EQ(calExprAllocs, nullptr);
        // References taken on "hol" before the error must be given back, or the count would stay
        // above 0.
        EXPECT_EQ(rec.refCount, 0) << text;
    }
    calSetHooks(nullptr, nullptr);
    dateListFreePool();
}

TEST(CalGrammar, References) {
    // The tree keeps pointers to these records. Elements of a std::map stay where they are when
    // others are inserted, so adding "broken" later moves none of them.
    static std::map<std::string, calRecord> recs;
    recs["plain"].state = 0;
    recs["mine@joe"].state = 0;
    recs["shared@SYS"].state = 0;
    recs["broken"].state = -1;
    static int released = 0;
    calSetHooks(
        [](const char *name) -> calRecord * {
            // find is used because operator[] would create a record for an unknown name and make
            // every lookup succeed.
            auto it = recs.find(name);
            return it == recs.end() ? nullptr : &it->second;
        },
        [](calRecord *) { ++released; });
    // The three names resolve in three ways: "plain" as written, "mine" with "@joe" added and
    // "shared" with "@SYS" added.
    calExprNode *t = calParseExpr("plain && mine && shared && day(2)", "joe");
    ASSERT_NE(t, nullptr) << calErrMsg;
    EXPECT_EQ(recs["plain"].refCount, 1);
    EXPECT_EQ(recs["mine@joe"].refCount, 1);
    EXPECT_EQ(recs["shared@SYS"].refCount, 1);
    // A calendar name is stored as a day item of kind 11 inside a normal term. The first operand
    // is the left child because chains group to the right.
    calDayItem *d = termOf(sub(t->left))->days;
    EXPECT_EQ(d->kind, 11);
    EXPECT_STREQ(d->name, "plain");
    calFreeExprTree(t);
    EXPECT_EQ(recs["plain"].refCount, 0);
    // The release hook ran once for each of the three references; day(2) holds none.
    EXPECT_EQ(released, 3);
    // A record with state -1 is found but refused, with the same message as for a name that does
    // not exist.
    EXPECT_EQ(calParseExpr("broken", "joe"), nullptr);
    EXPECT_STREQ(calErrMsg, "calendar invalid/non-exist <broken>");
    // For ann the lookup does not reach "mine@joe", so another user's calendar counts as missing.
    EXPECT_EQ(calParseExpr("mine", "ann"), nullptr);
    EXPECT_EQ(calErrClass, 4);
    // Check mode looks up but keeps no reference.
    EXPECT_EQ(check("plain"), 0);
    EXPECT_EQ(recs["plain"].refCount, 0);
    calSetHooks(nullptr, nullptr);
}

// A time event is an optional name, hours and minutes, separated by colons, with an optional
// number after "%". The lists come back in ascending order, whatever the order in the text, and
// the number is 1 when left out.
TEST(TimeEventGrammar, Parses) {
    char *name = nullptr;
    timeEventList *h = nullptr, *m = nullptr;
    int number = 0;
    ASSERT_EQ(timeEventParseText("12,8:30,0", &name, &h, &m, &number), 0) << calErrMsg;
    EXPECT_EQ(name, nullptr);
    ASSERT_EQ(h->count, 2);
    EXPECT_EQ(h->values[0], 8);
    EXPECT_EQ(h->values[1], 12);
    ASSERT_EQ(m->count, 2);
    EXPECT_EQ(m->values[0], 0);
    EXPECT_EQ(m->values[1], 30);
    EXPECT_EQ(number, 1);
    std::free(h);
    std::free(m);

    // The number is in minutes: "2h" gives 120, while "3m" and a bare "7" are taken as they stand.
    // A "*" for the hours expands to 0 through 23.
    ASSERT_EQ(timeEventParseText("joe@SYS:*:0-2%2h", &name, &h, &m, &number), 0);
    EXPECT_STREQ(name, "joe@SYS");
    EXPECT_EQ(h->count, 24);
    EXPECT_EQ(h->values[23], 23);
    EXPECT_EQ(m->count, 3);
    EXPECT_EQ(number, 120);
    std::free(name);
    std::free(h);
    std::free(m);

    ASSERT_EQ(timeEventParseText("1:*,5%7", &name, &h, &m, &number), 0);
    // The 5 is already covered by "*", so the list has 60 entries and not 61.
    EXPECT_EQ(m->count, 60);
    EXPECT_EQ(number, 7);
    std::free(h);
    std::free(m);
    // Hour 24 and minute 60 are the highest accepted values; the bad texts below hold 25 and 61.
    ASSERT_EQ(timeEventParseText("24:60%3m", &name, &h, &m, &number), 0);
    EXPECT_EQ(number, 3);
    std::free(h);
    std::free(m);

    const char *bad[] = {"25:0",         "1:61", "1", "1:2:3:4", "a:b", "1:0%99999999999h",
                         "0-199,0-199:0"};
    for (const char *text : bad)
        EXPECT_EQ(timeEventParseText(text, &name, &h, &m, &number), -1) << text;
    // Without the out arguments the text is only checked.
    EXPECT_EQ(timeEventParseText("joe:1:2", &name, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(timeEventAllocs, nullptr);
}

TEST(IndexListGrammar, Parses) {
    indexRangeNode *list = nullptr;
    int limit = 0;
    calLexSetInput("[1-3,5-:2]%10");
    ASSERT_EQ(indexRangeParse(&list, &limit), 0) << calErrMsg;
    ASSERT_NE(list, nullptr);
    // An item is start-end:step. "1-3" gets step 1, and "5-:2" has no end, so its end is CAL_NONE;
    // the number after "%" is the limit.
    EXPECT_EQ(list->start, 1);
    EXPECT_EQ(list->end, 3);
    EXPECT_EQ(list->step, 1);
    ASSERT_NE(list->next, nullptr);
    EXPECT_EQ(list->next->start, 5);
    EXPECT_EQ(list->next->end, CAL_NONE);
    EXPECT_EQ(list->next->step, 2);
    EXPECT_EQ(list->next->next, nullptr);
    EXPECT_EQ(limit, 10);
    indexRangeFree(list);

    calLexSetInput("[-4,7,99999999999]");
    // The limit is preset because a text without "%" must leave the caller's value alone.
    limit = 5;
    ASSERT_EQ(indexRangeParse(&list, &limit), 0);
    // A range without a start begins at 1, so "-4" means 1 to 4. The number that overflows an int
    // becomes CAL_NONE instead of failing the parse.
    EXPECT_EQ(list->start, 1);
    EXPECT_EQ(list->end, 4);
    EXPECT_EQ(list->next->start, 7);
    EXPECT_EQ(list->next->next->start, CAL_NONE);
    EXPECT_EQ(limit, 5);
    indexRangeFree(list);

    struct {
        const char *text;
        // The flag is 1 for a bound out of range (start below 1, end before start, step 0) and 0
        // for a syntax error; both return 1.
        int flag;
        const char *message;
    } bad[] = {
        {"[0-3]", 1, "boundary error"},   {"[5-3]", 1, "boundary error"},
        {"[1,2:0]", 1, "boundary error"}, {"[1-2", 0, "syntax error"},
        {"1-2]", 0, "syntax error"},
    };
    for (auto &c : bad) {
        calLexSetInput(c.text);
        EXPECT_EQ(indexRangeParse(&list, &limit), 1) << c.text;
        // The pointer still held the list freed above, so null here means that the failed parse
        // itself cleared it.
        EXPECT_EQ(list, nullptr);
        EXPECT_EQ(indexRangeErrFlag, c.flag) << c.text;
        EXPECT_NE(std::strstr(calErrMsg, c.message), nullptr) << calErrMsg;
        // In "[1,2:0]" the item for 1 is complete before the step 0 is refused, and it must be
        // released as well.
        EXPECT_EQ(indexRangeAllocs, nullptr);
    }
}
