// The three small languages of the batch library, read with the calendar scanner: calendar
// expressions, time events and index lists. Each parser records the nodes it builds on an
// allocation list of its own, so that a failed parse releases everything it built.
#pragma once

#include <cstddef>

namespace qrn {

struct dateListNode;
struct calRecord;

// "none" or "open end" for a date, a bound or a count.
inline constexpr int CAL_NONE = 0x7fffffff;
// The most values a time-event list holds.
inline constexpr int TIME_EVENT_MAX = 200;

// Expression node kinds.
enum { CAL_TERM = 0, CAL_NOT = 1, CAL_AND = 2, CAL_OR = 3, CAL_MINUS = 4, CAL_DATES = 5 };

// Positions counted from 1; negative ones count from the end (-1 the last); CAL_NONE as the end
// means "to the end".
struct calIndexRange {
    int start;
    int end;
    int step;
};

// The first and last date of a year-part item of kind 5 (last CAL_NONE when open).
struct calDatePair {
    int first;
    int last;
};

// Year-part item: kind 1 fiscal years by range, 2 calendar years by range, 3 every year, 4 every
// fiscal year, 5 a date range; data is a calIndexRange (1, 2) or a calDatePair (5).
struct calYearItem {
    int kind;
    void *data;
    calYearItem *next;
};

// Month-part item: kind 0-11 that month, 12 weeks, 13 months by position, 14 months by number,
// 15 every month, 16 quarters.
struct calMonthItem {
    int kind;
    calIndexRange *range;
    calMonthItem *next;
};

// Day-part item: kind 0-6 that weekday (0 Sunday), 7 days of the month, 8 weekday range, 9 every
// day by position, 10 every day, 11 the dates of another calendar.
struct calDayItem {
    int kind;
    calRecord *calendar;
    char *name;
    calIndexRange *range;
    calDayItem *next;
};

struct calTerm {
    calYearItem *years;
    calMonthItem *months;
    calDayItem *days;
};

// kind 0: left = calTerm; 1: left = operand; 2-4: left and right operands; 5: left = a sorted
// dateListNode list.
struct calExprNode {
    int kind;
    void *left;
    void *right;
};

// A temporary cell of a number list.
struct calNumPair {
    int from;
    int to;
    calNumPair *next;
};

struct indexRangeNode {
    int start;
    int end;
    int step;
    indexRangeNode *next;
};

// A counted int list; count CAL_NONE inside a parse marks a wildcard.
struct timeEventList {
    int count;
    int values[TIME_EVENT_MAX];
};

struct timeEventRec {
    char *name;
    timeEventList hours;
    timeEventList minutes;
    int number;
};

// One cell of a parser's allocation list. `release`, when set, is called on the node instead of
// a plain free when the list is released after a failed parse.
struct calAllocCell {
    void *node;
    calAllocCell *next;
    void (*release)(void *node);
};

// The allocation lists of the three parsers.
extern calAllocCell *calExprAllocs;
extern calAllocCell *timeEventAllocs;
extern calAllocCell *indexRangeAllocs;
// Set by the index-list parser: 1 after a boundary error, 2 after a memory failure, else 0.
extern int indexRangeErrFlag;

// ---- allocation lists ----
// A zeroed node of `size` bytes recorded on the list; NULL when either allocation fails.
void *calTrackedAlloc(calAllocCell **list, std::size_t size);
// Clears the node's cell and frees the node.
void calUntrackAlloc(calAllocCell **list, void *node);
// Frees the cells and keeps the nodes (after a successful parse).
void calForgetAllocs(calAllocCell **list);
// Frees every recorded node and the cells (after a failed parse).
void calFreeTrackedAllocs(calAllocCell **list);

// ---- parsers (input set with calLexSetInput first) ----
// Parses a calendar expression: 0, or 1 on a syntax error or a stack deeper than 300 entries.
// Mode 2 hands the tree out through *tree; any other mode only checks the text. Semantic checks
// set the engine's error class and message and let the parse go on.
int calExprParse(calExprNode **tree, int mode);
// Parses a time event into a heap record (freed with timeEventFreeRec): 0, or 1.
int timeEventParse(timeEventRec **record);
void timeEventFreeRec(timeEventRec *record);
// Parses an index list into a chain of heap nodes (freed with indexRangeFree) and the limit
// (unchanged without '%'): 0, or 1 with indexRangeErrFlag telling why.
int indexRangeParse(indexRangeNode **list, int *limit);
void indexRangeFree(indexRangeNode *list);

// ---- builders (recorded on the calendar allocation list; class 7 when memory runs out) ----
calExprNode *calNewExprNode();
calIndexRange *calNewRange(int start, int end, int step);
calYearItem *calNewYearSpec(int kind, void *data, calYearItem *next);
calMonthItem *calNewMonthSpec(int kind, calIndexRange *range, calMonthItem *next);
calDayItem *calNewDaySpec(int kind, calIndexRange *range, calDayItem *next);

// ---- number-list converters (each releases the list's cells) ----
calYearItem *calYearRanges(calNumPair *list);
calMonthItem *calMonthRanges(calNumPair *list);
calDayItem *calDayRanges(calNumPair *list);
void calFreeNumList(calNumPair *list);

// Copies a counted list into `out`; a wildcard list becomes 0 .. wildcardCount - 1.
void timeEventCopyList(timeEventList *out, const timeEventList *list, int wildcardCount);

}  // namespace qrn
