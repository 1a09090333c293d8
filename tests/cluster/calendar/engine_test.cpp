/*
 * Tests the calendar engine from day arithmetic up to expression evaluation. Dates are integers of
 * the form year, month, day with months counted from 0, so 20261115 is 15 December 2026, while
 * expression text writes months from 1. An expression is parsed into a tree, which may refer to
 * named records found through a lookup hook, and is then evaluated over a window of dates. Results
 * are compared with a table, with std::chrono predicates or with a run free of faults. Hooks, the
 * error class, the clock offset and the node pool are shared by all tests, so a test that changes
 * hooks or clock puts them back.
 */
#include "cluster/calendar.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "plat/test.h"
#include "tests/support/allocfail.h"

using namespace qrn;
namespace chr = std::chrono;

namespace {

// One month of the table: month runs from 1 to 12, and ordinal, weekday and dayOfYear describe its
// first day. Later days follow by adding d - 1.
struct MonthRow {
    int year, month, days;
    long ordinal;
    int weekday, dayOfYear;
};

std::vector<MonthRow> readDayTable() {
    std::ifstream in(std::string(QRN_SOURCE_DIR) + "/tests/cluster/calendar/daytable.txt");
    std::vector<MonthRow> rows;
    std::string line;
    while (std::getline(in, line)) {
        // Blank lines and lines starting with # carry no data. If the file cannot be opened the
        // result is empty, which the caller's size check catches.
        if (line.empty() || line[0] == '#') continue;
        std::istringstream ls(line);
        MonthRow r;
        ls >> r.year >> r.month >> r.days >> r.ordinal >> r.weekday >> r.dayOfYear;
        rows.push_back(r);
    }
    return rows;
}

}  // namespace

// Every day from 1753 to 2100 against Python's datetime (the committed table).
TEST(CalDays, AgainstPythonDatetime) {
    std::vector<MonthRow> rows = readDayTable();
    // 348 years of 12 months make 4176 rows, so a missing or truncated table fails here instead of
    // passing with nothing checked.
    ASSERT_EQ(rows.size(), (2100u - 1753u + 1u) * 12u);
    // Maps each day's ordinal to its engine date. Adding n to a date can then be checked by
    // looking up ordinal + n, without any calendar arithmetic of the test's own.
    std::map<long, int> byOrdinal;
    for (const MonthRow &r : rows)
        for (int d = 1; d <= r.days; ++d)
            byOrdinal[r.ordinal + d - 1] = calMakeDate(r.year, r.month - 1, d);
    int failures = 0;
    for (const MonthRow &r : rows) {
        ASSERT_EQ(calMonthDays(r.year, r.month - 1), r.days) << r.year << "-" << r.month;
        // Stops comparing after 20 failures so that one wrong rule does not print a message for
        // each of the many thousand days.
        for (int d = 1; d <= r.days && failures < 20; ++d) {
            long ord = r.ordinal + d - 1;
            int date = calMakeDate(r.year, r.month - 1, d);
            // Ordinal 1 gives 1 for Monday and ordinal 7 gives 0 for Sunday, which is the engine's
            // numbering.
            int wantWd = static_cast<int>(ord % 7);  // ordinal 1 is a Monday
            if (calWeekDay(d, r.month - 1, r.year) != wantWd ||
                calDayOfYear(d, r.month - 1, r.year) != r.dayOfYear + d - 1 ||
                (r.weekday + d - 1) % 7 != wantWd) {
                ++failures;
                ADD_FAILURE() << "weekday/day of year of " << date;
            }
            // The offsets cover single steps, no step, and jumps over months, a year and several
            // years in both directions. Targets outside the table have no expected value and are
            // skipped.
            for (int n : {1, -1, 0, 31, -59, 400, -1000}) {
                auto it = byOrdinal.find(ord + n);
                if (it == byOrdinal.end()) continue;
                if (calAddDays(date, n) != it->second) {
                    ++failures;
                    ADD_FAILURE() << "calAddDays(" << date << ", " << n
                                  << ") = " << calAddDays(date, n) << ", want " << it->second;
                }
            }
        }
    }
}

// Century years follow the old rule before 1753, so 1700 has a leap day, while 1800, 1900 and 2100
// have none and 2000 does.
TEST(CalDays, JulianYearsAndEdges) {
    struct {
        int year;
        bool leap;
    } years[] = {{1600, true}, {1700, true},  {1704, true},  {1749, false},
                 {1752, true}, {1753, false}, {1800, false}, {1900, false},
                 {2000, true}, {2024, true},  {2026, false}, {2100, false}};
    for (auto &y : years) {
        EXPECT_EQ(calIsLeapYear(y.year), y.leap ? 1 : 0) << y.year;
        // Month 1 is February: the day after the 28th is the 29th in a leap year and otherwise the
        // first of month 2, March.
        EXPECT_EQ(calAddDays(calMakeDate(y.year, 1, 28), 1),
                  y.leap ? calMakeDate(y.year, 1, 29) : calMakeDate(y.year, 2, 1))
            << y.year;
        EXPECT_EQ(calDayOfYear(31, 11, y.year), y.leap ? 366 : 365);
    }
    // 31 January plus one day is 1 February, written 20260101 because months count from 0.
    EXPECT_EQ(calAddDays(20260031, 1), 20260101);
    EXPECT_EQ(calAddDays(20240128, 1), 20240129);
    EXPECT_EQ(calAddDays(20260101, -1), 20260031);
    EXPECT_EQ(calAddDays(20261131, 1), 20270001);
    EXPECT_EQ(calAddDays(20270001, -1), 20261131);
    EXPECT_EQ(calWeekDay(15, 11, 2026), 2);
    // Leaving the range has a distinct result at each end: CAL_NONE past the last year and 0
    // before year 0. A huge day count must also end in CAL_NONE and not wrap around.
    EXPECT_EQ(calAddDays(calMakeDate(CAL_MAX_YEAR, 11, 31), 1), CAL_NONE);
    EXPECT_EQ(calAddDays(calMakeDate(0, 0, 1), -1), 0);
    EXPECT_EQ(calAddDays(20260001, 2000000000), CAL_NONE);
}

TEST(CalDays, TextsAndTimes) {
    EXPECT_STREQ(calDateText(20261115), "Tue Dec 15 2026");
    EXPECT_STREQ(calDateText(20260005), "Mon Jan  5 2026");
    EXPECT_STREQ(calDateText(0), "    -          ");
    EXPECT_STREQ(calDateText(CAL_NONE), "    -          ");
    // Month 12 is out of range when December is 11, so this number prints as no date, as 0 and
    // CAL_NONE do.
    EXPECT_STREQ(calDateText(20261299), "    -          ");
    EXPECT_EQ(calMakeTimeOfDay(13, 5), 1305);

    // Parts are read from the right end of the text: "23" is an hour, "8:59" hour and minute,
    // "7:0:30" day, hour and minute. Day 0 comes back as 7, so both name the same day, and day 8
    // is refused. Empty parts, a fourth part, signs and numbers too large for an int are refused
    // too.
    struct {
        const char *text;
        int rc, minute, hour, day;
    } cases[] = {
        {"7:0:30", 0, 30, 0, 7},      {"0:8:5", 0, 5, 8, 7},    {"23", 0, 0, 23, 0},
        {"8:59", 0, 59, 8, 0},        {"24", -1, 0, 24, 0},     {"8:60", -1, 60, 8, 0},
        {"8:0:0", -1, 0, 0, 8},       {"1:2:3:4", -1, 0, 0, 0}, {"", -1, 0, 0, 0},
        {"x", -1, 0, 0, 0},           {"-1", -1, 0, 0, 0},      {"8:", -1, 0, 8, 0},
        {"99999999999", -1, 0, 0, 0},
    };
    for (auto &c : cases) {
        char buf[32];
        // The parser takes a non-const buffer, so each literal is copied into writable memory
        // first.
        std::snprintf(buf, sizeof buf, "%s", c.text);
        int minute = -9, hour = -9, day = -9;
        EXPECT_EQ(calParseTimeParts(buf, &minute, &hour, &day), c.rc) << c.text;
        // The outputs are compared only on success; a failed parse makes no promise about them
        // here.
        if (c.rc == 0) {
            EXPECT_EQ(minute, c.minute) << c.text;
            EXPECT_EQ(hour, c.hour) << c.text;
            EXPECT_EQ(day, c.day) << c.text;
        }
    }
    char t[] = "9:30";
    double hours = 0;
    int day = 0;
    EXPECT_EQ(calParseTimeOfDay(t, &hours, &day), 0);
    // Minutes become a fraction of the hour: 9 + 30/60 = 9.5, and 9 + 45/60 = 9.75 for the float
    // variant.
    EXPECT_DOUBLE_EQ(hours, 9.5);
    char t2[] = "9:45";
    float hf = 0;
    EXPECT_EQ(calParseTimeOfDayF(t2, &hf, &day), 0);
    EXPECT_FLOAT_EQ(hf, 9.75f);
    timeEventList l{5, {4, 1, 3, 1, 0}};
    timeEventSortList(&l);
    // Sorting happens in place and keeps the repeated 1.
    EXPECT_EQ(std::vector<int>(l.values, l.values + 5), std::vector<int>({0, 1, 1, 3, 4}));
}

namespace {

// The brute-force side: every day of the window with its civil fields from std::chrono.
struct Day {
    int date, y, m, d, wd, len;  // m 0-11, wd 0 Sunday, len days of the month
    chr::sys_days sd;
};

// Lists each day from 1 January of y0 to 31 December of y1, both included, in ascending order.
std::vector<Day> window(int y0, int y1) {
    std::vector<Day> out;
    for (chr::sys_days sd = chr::year{y0} / 1 / 1; sd <= chr::sys_days{chr::year{y1} / 12 / 31};
         sd += chr::days{1}) {
        chr::year_month_day ymd{sd};
        Day d;
        d.y = int(ymd.year());
        d.m = int(unsigned(ymd.month())) - 1;
        d.d = int(unsigned(ymd.day()));
        d.wd = int(chr::weekday{sd}.c_encoding());
        d.len = int(unsigned(chr::year_month_day_last{ymd.year() / ymd.month() / chr::last}.day()));
        // The engine's date format is composed by hand, so the expected values do not depend on
        // calMakeDate.
        d.date = d.y * 10000 + d.m * 100 + d.d;
        d.sd = sd;
        out.push_back(d);
    }
    return out;
}

// Takes the month as 0 to 11, like the engine, and adds the 1 that chrono expects.
chr::sys_days civil(int y, int m, int d) {
    return chr::sys_days{chr::year{y} / (m + 1) / d};
}
// Returns the Sunday on or before the given day. Two days lie in the same week exactly when this
// value is equal for both.
chr::sys_days weekStart(chr::sys_days sd) {
    return sd - chr::days{chr::weekday{sd}.c_encoding()};
}

// Runs an expression the whole way from text to dates and releases both the tree and the array. A
// parse error is recorded as a failure and gives an empty list, so the remaining expressions are
// still tried.
std::vector<int> engineDates(const char *text, int from, int to) {
    calExprNode *tree = calParseExpr(text, "joe");
    EXPECT_NE(tree, nullptr) << text << ": " << calErrMsg;
    if (!tree) return {};
    int *arr = nullptr;
    int n = calDatesInRange(tree, from, to, &arr);
    std::vector<int> out(arr, arr + n);
    std::free(arr);
    calFreeExprTree(tree);
    return out;
}

using Pred = std::function<bool(const Day &)>;

}  // namespace

// The engine against a day-by-day predicate for each calendar.
TEST(CalEngine, AgainstBruteForce) {
    // The record is static because the hook is a lambda without captures and can reach only
    // objects of static storage.
    static calRecord holidays{};
    holidays.state = 0;
    calSetHooks(
        [](const char *name) -> calRecord * {
            return std::strcmp(name, "holidays") == 0 ? &holidays : nullptr;
        },
        nullptr);
    // The hook is already installed, but this text names no calendar. The tree must be in place
    // before an expression using "holidays" is evaluated.
    holidays.tree = calParseExpr("(2026/1/1, 2026/12/25, 2027/1/1)", nullptr);
    ASSERT_NE(holidays.tree, nullptr);

    // Five years with two leap years, 2024 and 2028, give the year, week and fiscal rules both
    // lengths to deal with.
    const int y0 = 2024, y1 = 2028;
    std::vector<Day> days = window(y0, y1);
    // Arguments in parentheses are first, last and step, and negative positions count from the
    // end. Month(1,12,3) picks months 1, 4, 7 and 10, which are 0, 3, 6 and 9 here. Position 0
    // selects nothing, so mon(0,3,1) equals the first three Mondays, and a step of 0 gives no
    // dates at all. The fy predicates start the year in August, month 7.
    std::vector<std::pair<const char *, Pred>> cases = {
        {"mon", [](const Day &d) { return d.wd == 1; }},
        {"mon(*,1,-1)", [](const Day &d) { return d.wd == 1; }},
        {"*:jan:mon(1)", [](const Day &d) { return d.m == 0 && d.wd == 1 && d.d <= 7; }},
        {"*:*:day(-1)", [](const Day &d) { return d.d == d.len; }},
        {"*:*:mon(-1)", [](const Day &d) { return d.wd == 1 && d.d + 7 > d.len; }},
        {"*:*:mon(0,3,1)", [](const Day &d) { return d.wd == 1 && d.d <= 21; }},
        {"*:*:mon(3,1,-1)", [](const Day &d) { return d.wd == 1 && d.d <= 21; }},
        {"*:*:mon(1,5,0)", [](const Day &) { return false; }},
        {"*:*:day(2,-2,1)", [](const Day &d) { return d.d >= 2 && d.d <= d.len - 1; }},
        {"*:month(1,12,3):*", [](const Day &d) { return d.m % 3 == 0; }},
        {"*:quarter(2):day(1)", [](const Day &d) { return d.m == 3 && d.d == 1; }},
        {"*:quarter:day(1)", [](const Day &d) { return d.m % 3 == 0 && d.d == 1; }},
        {"*:quarter(1,4,1):day(-1)", [](const Day &d) { return d.m % 3 == 2 && d.d == d.len; }},
        {"*:week(1):*",
         [](const Day &d) { return weekStart(d.sd) == weekStart(civil(d.y, 0, 1)); }},
        {"*:week(53):*",
         [](const Day &d) {
             // Week 53 starts 52 weeks, or 364 days, after week 1. In 2028 that is the week of 24
             // December, so Sunday 31 December 2028 falls in neither week 53 nor any week this
             // expression names.
             return weekStart(d.sd) == weekStart(civil(d.y, 0, 1) + chr::days{364});
         }},
        {"*:week(-1):*",
         [](const Day &d) {
             // The last week is taken to be week 53, so the predicate is the same as for week(53),
             // even in 2028 when one more Sunday follows.
             return weekStart(d.sd) == weekStart(civil(d.y, 0, 1) + chr::days{364});
         }},
        {"fy(*):month(1):*", [](const Day &d) { return d.m == 7; }},
        {"fy(*):month(-1):day(-1)", [](const Day &d) { return d.m == 6 && d.d == 31; }},
        {"fy(*):quarter(1):day(1)", [](const Day &d) { return d.m == 7 && d.d == 1; }},
        {"fy(2026):*:day(1)",
         [](const Day &d) { return d.d == 1 && d.date >= 20250701 && d.date <= 20260630; }},
        {"fy(*):week(1):*",
         [](const Day &d) {
             // Finds the 1 August that opens the fiscal year of d. A day in late July belongs to
             // the previous year's August, so week 1 never reaches back before 1 August; in 2026,
             // when that day is a Saturday, it is a single day.
             auto aug1 = civil(d.m >= 7 ? d.y : d.y - 1, 7, 1);
             return d.sd >= aug1 && weekStart(d.sd) == weekStart(aug1);
         }},
        {"yy(2025,2026,1):*:day(1)",
         [](const Day &d) { return d.d == 1 && (d.y == 2025 || d.y == 2026); }},
        {"2025,2027:*:*", [](const Day &d) { return d.y == 2025 || d.y == 2027; }},
        {"2026-:jun:*", [](const Day &d) { return d.y >= 2026 && d.m == 5; }},
        {"range(2025/3/10,2025/4/2):*",
         [](const Day &d) { return d.date >= 20250210 && d.date <= 20250302; }},
        {"range(2026/6/1):mon", [](const Day &d) { return d.date >= 20260501 && d.wd == 1; }},
        {"range(2024/1/15,2024/3/20):month(2):day(1)",
         [](const Day &d) { return d.date == 20240101; }},
        {"range(2024/1/15,2024/3/20):*:*",
         [](const Day &d) { return d.date >= 20240015 && d.date <= 20240220; }},
        {"range(2024/1/15,2024/3/20):week(1):*",
         [](const Day &d) { return d.date >= 20240015 && d.date <= 20240020; }},
        {"mon-fri && !*:dec:25",
         [](const Day &d) { return d.wd >= 1 && d.wd <= 5 && !(d.m == 11 && d.d == 25); }},
        {"sat || sun", [](const Day &d) { return d.wd == 0 || d.wd == 6; }},
        {"!(sat || sun)", [](const Day &d) { return d.wd >= 1 && d.wd <= 5; }},
        {"*:*:13 && fri", [](const Day &d) { return d.d == 13 && d.wd == 5; }},
        {"*:*:1,15 && fri", [](const Day &d) { return (d.d == 1 || d.d == 15) && d.wd == 5; }},
        {"*:*:20-31 && sun-mon", [](const Day &d) { return d.d >= 20 && d.wd <= 1; }},
        {"mon-fri && !holidays",
         [](const Day &d) {
             // The three holidays in engine form: 1 January 2026, 25 December 2026 and 1 January
             // 2027.
             return d.wd >= 1 && d.wd <= 5 && d.date != 20260001 && d.date != 20261125 &&
                    d.date != 20270001;
         }},
        {"holidays(1)", [](const Day &d) { return d.date == 20260001; }},
        {"*:*:holidays(-1)",
         [](const Day &d) {
             // Asks for the last holiday in each month. No month holds more than one, so all three
             // remain.
             return d.date == 20260001 || d.date == 20261125 || d.date == 20270001;
         }},
        {"(2026/7/3, 2026/7/4) && fri", [](const Day &d) { return d.date == 20260603; }},
        {"day(2,*,400)",
         [](const Day &d) {
             // Without year and month parts the position counts from the start of the window, 1
             // January 2024 being 1. The step of 400 then picks day 2, day 402 (5 February 2025)
             // and so on across year ends.
             long i = (d.sd - civil(2024, 0, 1)).count() + 1;
             return i >= 2 && (i - 2) % 400 == 0;
         }},
    };
    int from = calMakeDate(y0, 0, 1), to = calMakeDate(y1, 11, 31);
    for (auto &[text, pred] : cases) {
        std::vector<int> want;
        for (const Day &d : days)
            if (pred(d)) want.push_back(d.date);
        // The comparison is also one of order and count: the expected dates ascend without
        // repeats.
        EXPECT_EQ(engineDates(text, from, to), want) << text;
    }
    // The static record outlives the test, so its tree is freed and cleared and the hooks are
    // removed.
    calFreeExprTree(holidays.tree);
    holidays.tree = nullptr;
    calSetHooks(nullptr, nullptr);
}

// Week 53 of 2026 starts on Sunday 27 December and stops at the 31st. The window runs on into
// 2027, but the January days of the same calendar week belong to another year.
TEST(CalEngine, OrKeepsDuplicatesAndWindowsClip) {
    std::vector<int> mondays = engineDates("mon", 20260001, 20260130);
    std::vector<int> twice = engineDates("mon || mon", 20260001, 20260130);
    ASSERT_EQ(twice.size(), 2 * mondays.size());
    for (std::size_t i = 0; i < mondays.size(); ++i) {
        EXPECT_EQ(twice[2 * i], mondays[i]);
        EXPECT_EQ(twice[2 * i + 1], mondays[i]);
    }
    // Inside a term, items form a set: January once.
    EXPECT_EQ(engineDates("*:jan,jan-mar:day(1)", 20260001, 20261131),
              std::vector<int>({20260001, 20260101, 20260201}));
    // Weeks of a year count to 53; the term is clipped to the window.
    EXPECT_EQ(engineDates("*:week(53):*", 20261101, 20271030),
              std::vector<int>({20261127, 20261128, 20261129, 20261130, 20261131}));
    // A window whose end lies before its start is empty, not an error.
    EXPECT_TRUE(engineDates("mon", 20260101, 20260001).empty());
}

TEST(CalEngine, CyclesEndWithClassFour) {
    static std::map<std::string, calRecord *> recs;
    // Records and names come from the C allocator because calFreeRecord is to release them later.
    calRecord *a = static_cast<calRecord *>(std::calloc(1, sizeof(calRecord)));
    calRecord *b = static_cast<calRecord *>(std::calloc(1, sizeof(calRecord)));
    a->name = strdup("a");
    b->name = strdup("b");
    recs["a"] = a;
    recs["b"] = b;
    calSetHooks(
        [](const char *name) -> calRecord * {
            auto it = recs.find(name);
            return it == recs.end() ? nullptr : it->second;
        },
        nullptr);
    // b gets its tree first, and a is parsed while the hook can already find b; the parser
    // resolves names as it reads them.
    b->tree = calParseExpr("mon", nullptr);
    a->tree = calParseExpr("b || tue", nullptr);
    ASSERT_NE(a->tree, nullptr);
    // The host redefines b to refer back to a.
    calFreeExprTree(b->tree);
    // Parsing closes the loop without complaint. It only takes a reference on a, as the count of 1
    // shows; the cycle is found when the tree is evaluated.
    b->tree = calParseExpr("a && fri", nullptr);
    ASSERT_NE(b->tree, nullptr);
    EXPECT_EQ(a->refCount, 1);
    // Cleared first so that the 4 below must come from this evaluation.
    calErrClass = 0;
    // a is "b || tue" and b is "a && fri". Whatever b receives from a can only be Tuesdays, none
    // of which is a Friday, so b adds nothing and just the Tuesdays 6, 13, 20 and 27 remain.
    dateListNode *l = calEvalExpr(20260001, 20260030, a->tree);
    EXPECT_EQ(calErrClass, 4);
    int n = 0;
    // Splits the date into day, month from 0 and year, in the argument order of calWeekDay.
    for (dateListNode *p = l; p; p = p->next, ++n)
        EXPECT_EQ(calWeekDay(p->date % 100, p->date / 100 % 100, p->date / 10000), 2);
    EXPECT_EQ(n, 4);  // the Tuesdays of January 2026
    dateListFree(l);
    // A calendar naming itself once it exists.
    calFreeExprTree(a->tree);
    a->tree = calParseExpr("a || wed", nullptr);
    calErrClass = 0;
    // The call is given a tree, not a record, so the name a inside it is entered once before the
    // repeat is noticed. That inner pass yields the four Wednesdays and the outer "wed" adds the
    // same four, making eight.
    l = calEvalExpr(20260001, 20260030, a->tree);
    EXPECT_EQ(calErrClass, 4);
    EXPECT_EQ(dateListCount(l), 8);  // "or" keeps the Wednesdays of both sides
    dateListFree(l);
    calFreeExprTree(b->tree);
    b->tree = nullptr;
    calFreeRecord(a);
    calFreeRecord(b);
    calSetHooks(nullptr, nullptr);
    dateListFreePool();
}

namespace {

// Moves the layer's clock to local noon of the given day.
void setToday(int y, int m, int d) {
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = m;
    tm.tm_mday = d;
    tm.tm_hour = 12;
    tm.tm_isdst = -1;
    plat::test::setClockOffset(static_cast<std::int64_t>(std::mktime(&tm)) -
                               static_cast<std::int64_t>(std::time(nullptr)));
}

}  // namespace

TEST(CalEngine, AroundToday) {
    calRecord rec{};
    rec.tree = calParseExpr("mon", nullptr);
    calUpdateState(&rec, 20261115);  // Tuesday 15 December 2026
    // State 0 means the day is not in the calendar and 1 that it is. The neighbours lie strictly
    // before and after, so on Monday the 14th the last date is the 7th.
    EXPECT_EQ(rec.state, 0);
    EXPECT_EQ(rec.lastDate, 20261114);
    EXPECT_EQ(rec.nextDate, 20261121);
    calUpdateState(&rec, 20261114);
    EXPECT_EQ(rec.state, 1);
    EXPECT_EQ(rec.lastDate, 20261107);
    calFreeExprTree(rec.tree);
    // A calendar with no date after the window's today.
    rec.tree = calParseExpr("(2026/1/5)", nullptr);
    calUpdateState(&rec, 20261115);
    EXPECT_EQ(rec.lastDate, 20260005);
    EXPECT_EQ(rec.nextDate, 0);
    // State -1 marks the record invalid. The marker value 7 shows that an update leaves it alone,
    // and evaluation returns null.
    rec.state = -1;
    rec.lastDate = 7;
    calUpdateState(&rec, 20261115);  // invalid: untouched
    EXPECT_EQ(rec.lastDate, 7);
    int from = 0, to = 0;
    EXPECT_EQ(calEvalAroundToday(&rec, &from, &to), nullptr);
    rec.state = 0;
    calFreeExprTree(rec.tree);

    setToday(2026, 11, 15);
    EXPECT_EQ(calToday(), 20261115);
    rec.tree = calParseExpr("mon", nullptr);
    dateListNode *l = calEvalAroundToday(&rec, &from, &to);
    // The window runs from 1 January of last year to 31 December two years ahead, here 2025 to
    // 2028, and its first Monday is 6 January 2025.
    EXPECT_EQ(from, 20250001);
    EXPECT_EQ(to, 20281131);
    EXPECT_EQ(l->date, 20250006);
    int last, today, next;
    calFindAroundToday(l, &last, &today, &next);
    EXPECT_EQ(last, 20261114);
    EXPECT_EQ(today, 0);
    EXPECT_EQ(next, 20261121);
    calFindAroundToday(nullptr, &last, &today, &next);
    // With no dates the last is 0 but the next is CAL_NONE, unlike the record's nextDate, which is
    // 0 when nothing follows.
    EXPECT_EQ(last, 0);
    EXPECT_EQ(next, CAL_NONE);
    dateListFree(l);
    calFreeExprTree(rec.tree);
    dateListFreePool();
    // The offset is global and would otherwise shift the clock for later tests.
    plat::test::setClockOffset(0);
}

TEST(CalEngine, AddRefAndRecords) {
    // A null or invalid record gives null, so a caller can tell that no reference was taken.
    EXPECT_EQ(calAddRef(nullptr), nullptr);
    calRecord bad{};
    bad.state = -1;
    EXPECT_EQ(calAddRef(&bad), nullptr);
    calRecord ok{};
    EXPECT_EQ(calAddRef(&ok), &ok);
    EXPECT_EQ(ok.refCount, 1);
    calRecord *r = static_cast<calRecord *>(std::calloc(1, sizeof(calRecord)));
    r->name = strdup("n");
    r->user = strdup("u");
    r->text = strdup("mon");
    r->tree = calParseExpr("(2026/1/1) || *:jan:mon(1)", nullptr);
    calFreeRecord(r);  // the leak check of the asan build watches this
    // Starts from a non-null junk value, so the null check below proves the output is written even
    // when no date is found.
    int *arr = reinterpret_cast<int *>(1);
    calExprNode *t = calParseExpr("(2026/1/1)", nullptr);
    EXPECT_EQ(calDatesInRange(t, 20270001, 20271131, &arr), 0);
    EXPECT_EQ(arr, nullptr);
    calFreeExprTree(t);
    dateListFreePool();
}

namespace {

// Calendar records by name for the lookup hook of the tests below.
std::map<std::string, calRecord *> &named() {
    static std::map<std::string, calRecord *> recs;
    return recs;
}

// Registers the record at once, before it has a tree, so expressions parsed afterwards can name
// it. The map does not own records; they are released through calFreeRecord.
calRecord *newRecord(const std::string &name) {
    auto *r = static_cast<calRecord *>(std::calloc(1, sizeof(calRecord)));
    r->name = strdup(name.c_str());
    named()[name] = r;
    return r;
}

void useNamedRecords() {
    calSetHooks(
        [](const char *name) -> calRecord * {
            auto it = named().find(name);
            return it == named().end() ? nullptr : it->second;
        },
        nullptr);
}

// Frees the records newest first, so that no record is freed while another refers to it.
void freeNamedRecords(std::vector<calRecord *> &order) {
    // The first loop frees the trees and thereby gives back the references between records. Only
    // then can the second loop expect 0 from each calFreeRecord, in whatever order the records
    // stand.
    for (auto it = order.rbegin(); it != order.rend(); ++it) {
        calFreeExprTree((*it)->tree);
        (*it)->tree = nullptr;
    }
    for (calRecord *r : order) EXPECT_EQ(calFreeRecord(r), 0);
    order.clear();
    // Clearing the map drops pointers that are now stale, before another test looks up a name.
    named().clear();
    calSetHooks(nullptr, nullptr);
}

}  // namespace

// A calendar used twice is evaluated once per window: the chain c_i = c_(i-1) && c_(i-1), twenty
// deep, costs twenty evaluations, not a million, and gives the dates of its root.
TEST(CalEngine, ACalendarUsedTwiceIsEvaluatedOncePerWindow) {
    useNamedRecords();
    std::vector<calRecord *> order;
    calRecord *root = newRecord("c0");
    root->tree = calParseExpr("mon", nullptr);
    order.push_back(root);
    // Each level names the one below twice, so its record must exist before the text is parsed.
    // Evaluating every mention separately would reach c0 2^20 = 1048576 times.
    for (int i = 1; i <= 20; ++i) {
        const std::string prev = "c" + std::to_string(i - 1);
        calRecord *r = newRecord("c" + std::to_string(i));
        r->tree = calParseExpr((prev + " && " + prev).c_str(), nullptr);
        ASSERT_NE(r->tree, nullptr) << calErrMsg;
        order.push_back(r);
    }
    const std::vector<int> mondays = engineDates("mon", 20260001, 20261131);
    qrntest::failAllocation(0);  // count only
    int *arr = nullptr;
    const int n = calDatesInRange(order.back()->tree, 20260001, 20261131, &arr);
    // Read before the fault is cleared and before the comparisons below allocate vectors of their
    // own.
    const long allocations = qrntest::allocationsCounted();
    qrntest::clearAllocationFault();
    ASSERT_EQ(n, static_cast<int>(mondays.size()));
    // Intersecting a list with itself changes nothing, so the top of the chain still gives the
    // Mondays of c0.
    EXPECT_EQ(std::vector<int>(arr, arr + n), mondays);
    std::free(arr);
    // About sixty allocations a level; evaluating c0 a million times would make millions.
    EXPECT_LT(allocations, 10000) << allocations;
    freeNamedRecords(order);
    dateListFreePool();
}

// Every allocation of an evaluation failing in turn: no list and class 7, or the whole result;
// never a record left marked as under evaluation, never a shorter list with class 0.
TEST(CalEngine, MemoryFailuresOfAnEvaluationYieldNoList) {
    useNamedRecords();
    std::vector<calRecord *> order;
    calRecord *h = newRecord("hol");
    h->tree = calParseExpr("(2026/1/1, 2026/5/1, 2026/12/25)", nullptr);
    order.push_back(h);
    calRecord *w = newRecord("work");
    w->tree = calParseExpr("!(sat || sun || hol)", nullptr);
    ASSERT_NE(w->tree, nullptr) << calErrMsg;
    order.push_back(w);
    const char *text = "work && *:jan-mar:day(-1) || hol || *:*:mon(2)";
    calExprNode *tree = calParseExpr(text, nullptr);
    ASSERT_NE(tree, nullptr) << calErrMsg;
    int *full = nullptr;
    // A run without faults sets the reference. The second Mondays alone are twelve dates, so a
    // count above 12 shows that the other terms contribute as well.
    const int fullCount = calDatesInRange(tree, 20260001, 20261131, &full);
    ASSERT_GT(fullCount, 12);
    const std::vector<int> expected(full, full + fullCount);
    std::free(full);
    qrntest::sweepAllocations([&](qrntest::AllocStep &step) {
        SCOPED_TRACE(step.n());
        // Nodes left over from the previous step would satisfy requests without touching the
        // allocator, and those failure points would go untested.
        dateListFreePool();  // every node comes from the heap
        calErrClass = 0;
        // Junk on entry, so a failed call must itself store null; otherwise the free at the end of
        // the step would receive a bad pointer.
        int *arr = reinterpret_cast<int *>(1);
        const int n = step.run([&] { return calDatesInRange(tree, 20260001, 20261131, &arr); });
        // Two outcomes are allowed: nothing with class 7, or the full list with class 0. A partial
        // list would look like a valid answer to the caller.
        if (step.failed()) {
            EXPECT_EQ(n, 0);
            EXPECT_EQ(arr, nullptr);
            EXPECT_EQ(calErrClass, 7);
        } else {
            EXPECT_EQ(std::vector<int>(arr, arr + n), expected);
            EXPECT_EQ(calErrClass, 0);
        }
        std::free(arr);
        // A tree parsed afresh over the same records evaluates whole: nothing reads as a cycle.
        calErrClass = 0;
        calExprNode *again = calParseExpr(text, nullptr);
        ASSERT_NE(again, nullptr);
        arr = nullptr;
        // If the failed run had left a record marked as being evaluated, this pass would report a
        // cycle as class 4 and lose that record's dates.
        EXPECT_EQ(calDatesInRange(again, 20260001, 20261131, &arr), fullCount);
        EXPECT_EQ(calErrClass, 0);
        std::free(arr);
        calFreeExprTree(again);
    });
    calFreeExprTree(tree);
    freeNamedRecords(order);
    dateListFreePool();
}

// Every allocation of a parse failing in turn: NULL with class 7 and "No Memory", and the
// references the parse had taken are given back.
TEST(CalEngine, MemoryFailuresOfAParseAreClassSeven) {
    useNamedRecords();
    std::vector<calRecord *> order;
    calRecord *h = newRecord("hol");
    h->tree = calParseExpr("(2026/1/1)", nullptr);
    order.push_back(h);
    qrntest::sweepAllocations([&](qrntest::AllocStep &step) {
        // The text mixes a named calendar, a term and a date list, so failures strike each kind of
        // node and also fall after the reference on hol was taken.
        calExprNode *tree =
            step.run([&] { return calParseExpr("hol || *:jan:mon(1) || (2026/3/3)", "joe"); });
        if (step.failed()) {
            EXPECT_EQ(tree, nullptr);
            EXPECT_EQ(calErrClass, 7);
            EXPECT_STREQ(calErrMsg, "No Memory");
        } else {
            ASSERT_NE(tree, nullptr);
            EXPECT_EQ(calErrClass, 0);
        }
        // After a failed parse the tree is null, and freeing it does nothing.
        calFreeExprTree(tree);
        // Holds on both paths: a failed parse returns its reference itself, and a successful one
        // does so when its tree is freed.
        EXPECT_EQ(h->refCount, 0);
    });
    freeNamedRecords(order);
    dateListFreePool();
}

// A record another calendar refers to is not freed under it; once that tree is gone it is.
TEST(CalEngine, ARecordStillReferredToIsNotFreed) {
    useNamedRecords();
    calRecord *b = newRecord("b");
    b->tree = calParseExpr("mon", nullptr);
    calRecord *a = newRecord("a");
    a->tree = calParseExpr("b || tue", nullptr);
    ASSERT_EQ(b->refCount, 1);
    // The refusal must leave b untouched, since a's tree still points to it.
    EXPECT_EQ(calFreeRecord(b), -1);
    int *arr = nullptr;
    const int n = calDatesInRange(a->tree, 20260001, 20260030, &arr);
    // Four Mondays, 5 to 26 January, and four Tuesdays, 6 to 27 January.
    EXPECT_EQ(n, 8);  // b's Mondays and a's Tuesdays: b is whole
    std::free(arr);
    // Freeing a's tree gives back the only reference to b, after which the same call that was
    // refused succeeds.
    calFreeExprTree(a->tree);
    a->tree = nullptr;
    EXPECT_EQ(b->refCount, 0);
    EXPECT_EQ(calFreeRecord(b), 0);
    EXPECT_EQ(calFreeRecord(a), 0);
    named().clear();
    calSetHooks(nullptr, nullptr);
    dateListFreePool();
}
