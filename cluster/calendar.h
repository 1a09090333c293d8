// The calendar engine: calendar texts parsed into expression trees, trees evaluated into sorted
// date lists within a window, a calendar record's view of today, and the date arithmetic, date
// texts and time-of-day parsing the host needs. Dates are ints year x 10000 + month (0-11) x 100
// + day; times of day hour x 100 + minute; CAL_NONE stands for none or an open end. Years up to
// 1752 follow the Julian leap rule, later ones the Gregorian rule. All state is process-wide and
// unlocked: one thread at a time parses or evaluates.
#pragma once

#include <ctime>

#include "cluster/calgram.h"
#include "cluster/datelist.h"

namespace qrn {

// A calendar record, owned by the host.
struct calRecord {
    char *name;  // three texts owned by the record
    char *user;
    char *text;
    void *hostWord;   // not touched by the engine
    int state;        // -1 invalid, 1 today is a date of the calendar, 0 it is not
    int hostData[3];  // not touched by the engine
    int lastDate;     // latest date before today, 0 when none
    int nextDate;     // first date after today, 0 when none
    calExprNode *tree;
    int refCount;  // references from other calendars' expressions
};

inline constexpr int CAL_ERRMSG_SIZE = 1024;
// The largest year whose dates fit an int.
inline constexpr int CAL_MAX_YEAR = 214748;

// Error class of the last parse or evaluation: 0 none, 1 year, 2 month, 3 day, 4 calendar
// reference, 5 syntax or range, 7 memory; and its message.
extern int calErrClass;
extern char calErrMsg[CAL_ERRMSG_SIZE];
// The user of the current parse (for "name@user" lookups); may be NULL.
extern const char *calCurrentUser;
// The fiscal year's first month (0-11): August.
extern int calFiscalMonth;

// Host hooks: the lookup turns a calendar name into its record (or NULL); the release hook is
// told when a reference to a record is dropped. Both unset by default.
using calLookupFn = calRecord *(*)(const char *name);
using calReleaseFn = void (*)(calRecord *record);
void calSetHooks(calLookupFn lookup, calReleaseFn release);
calLookupFn calGetLookupHook();

// The tree of a calendar text parsed with `user` as the current user; NULL after freeing what
// was built when the parse failed or set an error class (calErrClass and calErrMsg tell why).
calExprNode *calParseExpr(const char *text, const char *user);
// The sorted dates of an expression within [from, to], owned by the caller. An open window over
// "not" lists every day up to the largest date: callers pass bounded windows.
dateListNode *calEvalExpr(int from, int to, calExprNode *node);
// The dates of an expression within [from, to] as a malloc int array in list order: their
// number, 0 and *array NULL when none, 0 and class 7 when the array cannot be had.
int calDatesInRange(calExprNode *tree, int from, int to, int **array);
// Refreshes the record's state, last and next date from the window of the year of `today`
// (1 January the year before to 31 December two years after), searched around `today`.
void calUpdateState(calRecord *record, int today);
// The dates of the record's tree over the window around the current local date, with the
// window; NULL for an invalid record.
dateListNode *calEvalAroundToday(calRecord *record, int *from, int *to);
// Around the current local date: the latest listed date before it (0 when none), the date itself
// when listed (else 0), the first listed date after it (CAL_NONE when none).
void calFindAroundToday(const dateListNode *list, int *last, int *today, int *next);
// Counts one more reference and returns the record; NULL for a NULL or invalid record.
calRecord *calAddRef(calRecord *record);
// Drops one reference taken with calAddRef and tells the release hook.
void calDropRef(calRecord *record);
// Frees the record with its texts and tree: 0. Refused while other calendars' trees refer to it
// (-1, nothing freed): free or redefine those first (each drop reaches the release hook). The
// references of its own tree do not count.
int calFreeRecord(calRecord *record);
void calFreeExprTree(calExprNode *node);
void calFreeTermItems(calTerm *term);

int calMakeDate(int year, int month, int day);
int calMakeTimeOfDay(int hour, int minute);
// 1 for a leap year by the rule of its time.
int calIsLeapYear(int year);
// The number of days of a month (0-11) of a year.
int calMonthDays(int year, int month);
// The date n days later (n may be 0 or negative); CAL_NONE past the largest year, 0 before
// year 0; a value that is not a date (0, CAL_NONE) comes back unchanged.
int calAddDays(int date, int n);
// 0 Sunday .. 6 Saturday.
int calWeekDay(int day, int month, int year);
// The day plus the lengths of the months before.
int calDayOfYear(int day, int month, int year);
int calToday();
int calDateOfTime(std::time_t time);
int calTimeOfDayOfTime(std::time_t time);
// "Tue Dec 15 2026", or "    -          " for 0, CAL_NONE and dates that are not valid; a static
// buffer that the next call overwrites.
const char *calDateText(int date);
// Cuts text (changed) at its colons: hour, hour:minute or day:hour:minute; minute 0-59, hour
// 0-23, day 1-7 (0 means 7), unset parts 0. 0, or -1 when a check fails.
int calParseTimeParts(char *text, int *minute, int *hour, int *day);
// hours = hour + minute / 60 (also after a failure); the result of calParseTimeParts.
int calParseTimeOfDay(char *text, double *hours, int *day);
int calParseTimeOfDayF(char *text, float *hours, int *day);
// Parses a time event: 0, or -1. With name, hours, minutes and number all given, hands out the
// name (malloc, NULL when none), two malloc lists sorted ascending (hours 0-24, minutes 0-60)
// and the number; the caller frees them.
int timeEventParseText(const char *text, char **name, timeEventList **hours,
                       timeEventList **minutes, int *number);
// Sorts a counted list ascending in place.
void timeEventSortList(timeEventList *list);

}  // namespace qrn
