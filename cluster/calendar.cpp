// The calendar engine: parsing entry points, evaluation of expression trees into date lists,
// the around-today state of a record, date arithmetic and texts, time-of-day parsing.
#include "cluster/calendar.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <tuple>
#include <vector>

#include "base/nomem.h"
#include "base/strutil.h"
#include "cluster/calgram.h"
#include "cluster/callex.h"
#include "plat/core.h"

namespace qrn {

// Shared by parsing and evaluation: a new parse resets it to 0, while evaluation sets 4 for a
// cycle of references or 7 for no memory and leaves it alone otherwise. A value from an earlier
// failure therefore survives a later evaluation that succeeds.
int calErrClass = 0;
char calErrMsg[CAL_ERRMSG_SIZE];
const char *calCurrentUser = nullptr;
// Months count from 0, so 7 is August: fiscal year 2024 then runs from 1 August 2023 to 31 July
// 2024.
int calFiscalMonth = 7;

namespace {

calLookupFn lookupHook = nullptr;
// Called from calDropRef after the count has gone down, and skipped while no hook is set.
calReleaseFn releaseHook = nullptr;
// The records whose trees are being evaluated, to stop a cycle of references.
std::vector<const calRecord *> evaluating;

// One evaluation (an outermost calEvalExpr): whether it ran out of memory, and the dates of each
// referenced calendar per window, so that a calendar used many times in one expression, and its
// own references down the chain, is evaluated once per window.
struct MemoKey {
    // The window belongs to the key because the same record gives other dates over another period,
    // and an index such as "the last one" picks a different date there.
    const calRecord *rec;
    int first, last;
    bool operator<(const MemoKey &o) const {
        return std::tie(rec, first, last) < std::tie(o.rec, o.first, o.last);
    }
};
struct Evaluation {
    int depth = 0;
    bool noMem = false;
    long cycles = 0;  // references found to be cycles so far
    // Owns its lists. A null entry is a real result, a calendar with no dates in that window, and
    // counts as a hit.
    std::map<MemoKey, dateListNode *> memo;
};
// Plain global state, like `evaluating`: one evaluation runs at a time, and calls nested inside it
// share this memo and the no-memory flag.
Evaluation eval;

// The evaluation ran out of memory: it yields no list.
void noMemory() {
    // The flag stays set until the next outermost evaluation begins. The evaluators test it to
    // stop early, and calEvalExpr then throws away whatever partial list comes back.
    eval.noMem = true;
    calErrClass = 7;
    std::snprintf(calErrMsg, CAL_ERRMSG_SIZE, "No Memory");
}

void forgetMemo() {
    for (auto &entry : eval.memo) dateListFree(entry.second);
    eval.memo.clear();
}

// The first index is the 0 or 1 that calIsLeapYear returns, so that function has to keep returning
// exactly those two values.
const int monthDays[2][12] = {{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31},
                              {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31}};

int yearOf(int date) {
    // Dates are packed as year, two digits of month from 0, two digits of day: 20240129 is 29
    // February 2024, which splits into 2024, 1 and 29. Numeric order is date order, so dates
    // compare as plain ints.
    return date / 10000;
}
int monthOf(int date) {
    return date / 100 % 100;
}
int dayOf(int date) {
    return date % 100;
}

bool validDate(int date) {
    if (date < 0) return false;
    int m = monthOf(date), d = dayOf(date);
    return m <= 11 && d >= 1 && d <= calMonthDays(yearOf(date), m);
}

// A year clamped to the years whose dates fit an int.
int clampYear(long long y) {
    // The argument is wider than int so that callers can add to a year before it is clamped.
    return static_cast<int>(std::clamp<long long>(y, 0, CAL_MAX_YEAR));
}

int lastDayOfMonth(int year, int month) {
    return calMakeDate(year, month, calMonthDays(year, month));
}

// The date of the first day of the month after the month of `date`; CAL_NONE past the largest
// year.
int nextMonthStart(int date) {
    int y = yearOf(date), m = monthOf(date) + 1;
    if (m > 11) {
        if (y >= CAL_MAX_YEAR) return CAL_NONE;
        ++y;
        m = 0;
    }
    return calMakeDate(y, m, 1);
}

// The first valid date not before `date` (a window may start at day 0 or past a month's end).
int validFrom(int date) {
    // Examples: 20240100 (day 0 of February) becomes 20240101; 20240131 (31 February) becomes
    // 20240201, which is 1 March; a month above 11, as in 20241205, becomes 1 January of 2025.
    if (date < 0) return calMakeDate(0, 0, 1);
    if (validDate(date)) return date;
    int y = yearOf(date), m = monthOf(date), d = dayOf(date);
    if (m <= 11 && d < 1) return calMakeDate(y, m, 1);
    if (m <= 11) return nextMonthStart(calMakeDate(y, m, 1));
    return y >= CAL_MAX_YEAR ? CAL_NONE : calMakeDate(y + 1, 0, 1);
}

// Set union of two sorted lists (both consumed): each date once.
dateListNode *unite(dateListNode *a, dateListNode *b) {
    dateListNode *list = dateListMerge(a, b);
    for (dateListNode *n = list; n && n->next;) {
        // Merging puts equal dates side by side, so comparing neighbours is enough. The walk stays
        // on the same node after a removal, which lets a run of three or more equal dates shrink
        // to one.
        if (n->next->date == n->date) {
            dateListNode *dup = n->next;
            n->next = dup->next;
            // Freeing follows the chain, so the duplicate must be cut off first or the rest of the
            // list would go with it.
            dup->next = nullptr;
            dateListFree(dup);
        } else {
            n = n->next;
        }
    }
    return list;
}

// Builds a list from ascending dates; NULL with class 7 when memory runs out.
dateListNode *fromVector(const std::vector<int> &dates) {
    // `tail` points at the link to fill next, so the first node needs no special case and the
    // order of the vector is kept.
    dateListNode *head = nullptr, **tail = &head;
    for (int d : dates) {
        dateListNode *n = dateListNew(d);
        if (!n) {
            dateListFree(head);
            noMemory();
            return nullptr;
        }
        *tail = n;
        tail = &n->next;
    }
    return head;
}

// The days of [first, last] that satisfy pred, ascending.
template <typename Pred>
std::vector<int> daysWhere(int first, int last, Pred pred) {
    std::vector<int> out;
    first = validFrom(first);
    if (first == CAL_NONE) return out;
    const bool ok = noThrow(
        [&] {
            // The weekday is computed once and then stepped along with the date, which is cheaper
            // than deriving it for each day. `first` must already be a valid date here, as
            // validFrom ensures.
            int wd = calWeekDay(dayOf(first), monthOf(first), yearOf(first));
            for (int d = first; d <= last && d != CAL_NONE; d = calAddDays(d, 1)) {
                if (pred(d, wd)) out.push_back(d);
                wd = (wd + 1) % 7;
            }
            return true;
        },
        [] { return false; });
    if (!ok) {
        noMemory();
        return {};
    }
    return out;
}

struct Resolved {
    std::int64_t start, end, step;
};

// A range against a count: negative positions count from the end; the end is lowered to the
// count. No range: every position 1 .. count.
Resolved resolve(const calIndexRange *r, std::int64_t count) {
    if (!r) return {1, count, 1};
    std::int64_t start = r->start, end = r->end;
    // With a count of 5, the range -2 to -1 becomes 4 to 5. A start outside 1 .. count is left as
    // it is, since walkPositions moves it in without losing the rhythm of the step.
    if (start < 0) start = count + start + 1;
    if (end < 0) end = count + end + 1;
    if (end > count) end = count;
    return {start, end, r->step};
}

// The positions (1 .. count) a resolved range selects, in walk order. The walk visits only
// positions that exist; a step of 0 selects nothing.
template <typename Take>
void walkPositions(const Resolved &r, std::int64_t count, Take take) {
    if (r.step == 0 || count < 1) return;
    std::int64_t p = r.start, step = r.step;
    if (step > 0) {
        // Jumps over the missing positions by whole steps, so the selected ones stay the same as
        // if the walk had begun at the start. From -3 with step 2 the jump is (1 + 3 + 1) / 2 * 2
        // = 4, landing on 1; from -2 it lands on 2.
        if (p < 1) p += (1 - p + step - 1) / step * step;
        for (; p <= count && step * (r.end - p) >= 0; p += step) take(p);
    } else {
        std::int64_t s = -step;
        // The same jump downwards: from 10 with a count of 7 and step -2 it is (3 + 1) / 2 * 2 =
        // 4, landing on 6. Multiplying by the step in the loop test turns "not past the end" into
        // the right comparison for this direction.
        if (p > count) p -= (p - count + s - 1) / s * s;
        for (; p >= 1 && step * (r.end - p) >= 0; p += step) take(p);
    }
}

// Index selection over a list of dates: the dates at the selected positions, sorted and
// without duplicates. No range keeps every date.
dateListNode *selectIndex(const calIndexRange *range, dateListNode *list) {
    // Takes over `list`: it is either returned unchanged or freed here after its dates are copied
    // out. With five Mondays in the list, the range -1 to -1 with step 1 resolves to position 5
    // and keeps the last one.
    if (!range) return list;
    std::vector<int> picked;
    const bool ok = noThrow(
        [&] {
            std::vector<int> dates;
            for (dateListNode *n = list; n; n = n->next) dates.push_back(n->date);
            std::int64_t count = static_cast<std::int64_t>(dates.size());
            walkPositions(resolve(range, count), count, [&](std::int64_t p) {
                picked.push_back(dates[static_cast<std::size_t>(p - 1)]);
            });
            return true;
        },
        [] { return false; });
    dateListFree(list);
    if (!ok) {
        noMemory();
        return nullptr;
    }
    // A negative step picks dates in descending order, while the list operations that follow
    // expect ascending ones.
    std::sort(picked.begin(), picked.end());
    picked.erase(std::unique(picked.begin(), picked.end()), picked.end());
    return fromVector(picked);
}

struct Period {
    // Just the value 5, a period given by its own two dates, is told apart later: its months and
    // weeks are counted from its real length, while other periods use 12 months and 53 weeks.
    int kind;
    int first;
    int last;
};

dateListNode *evalNode(int from, int to, const calExprNode *node);

// Returns a list the caller owns, separate from the memo's copy. The cycle test comes before the
// memo lookup and before the record is marked, so a record that is reached again from its own tree
// yields no dates instead of recursing without end.
dateListNode *evalRecord(calRecord *rec, int first, int last) {
    if (!rec->tree || eval.noMem) return nullptr;
    if (std::find(evaluating.begin(), evaluating.end(), rec) != evaluating.end()) {
        calErrClass = 4;
        std::snprintf(calErrMsg, CAL_ERRMSG_SIZE, "calendar invalid/non-exist <%s>",
                      rec->name ? rec->name : "");
        ++eval.cycles;
        return nullptr;
    }
    const MemoKey key{rec, first, last};
    auto hit = eval.memo.find(key);
    if (hit != eval.memo.end()) {
        dateListNode *copy = dateListCopy(hit->second);
        if (!copy && hit->second) noMemory();
        return copy;
    }
    if (!noThrow(
            [&] {
                evaluating.push_back(rec);
                return true;
            },
            [] { return false; })) {
        noMemory();
        return nullptr;
    }
    // Comparing this count after the evaluation shows whether a cycle was met anywhere below this
    // record, however deep.
    const long cyclesBefore = eval.cycles;
    dateListNode *list = evalNode(first, last, rec->tree);
    evaluating.pop_back();
    if (eval.noMem) {
        dateListFree(list);
        return nullptr;
    }
    // A result that met a cycle depends on the records under evaluation: it is not reused.
    if (eval.cycles == cyclesBefore) {
        dateListNode *kept = dateListCopy(list);
        // A null copy is a failure only when there was something to copy; for an empty result the
        // null itself is stored.
        const bool stored = (kept || !list) && noThrow(
                                                   [&] {
                                                       if (!eval.memo.emplace(key, kept).second)
                                                           dateListFree(kept);
                                                       return true;
                                                   },
                                                   [&] {
                                                       dateListFree(kept);
                                                       return false;
                                                   });
        if (!stored) {
            dateListFree(list);
            noMemory();
            return nullptr;
        }
    }
    return list;
}

// The dates one day item gives over [first, last].
dateListNode *evalDayItem(int first, int last, const calDayItem *item) {
    // Kinds 0 to 6 are weekdays from Sunday. The range counts matches inside the given period, so
    // kind 5 with the range -1 to -1 over a month gives its last Friday.
    if (item->kind >= 0 && item->kind <= 6) {
        int want = item->kind;
        auto days = daysWhere(first, last, [&](int, int wd) { return wd == want; });
        return selectIndex(item->range, fromVector(days));
    }
    switch (item->kind) {
        case 7: {
            if (!item->range) return nullptr;
            // The ends are compared with the day of the month, not counted from the start of the
            // period as kind 9 does. For a period starting on 10 March, 1 to 15 gives 10 to 15
            // March here, but 10 to 24 March under kind 9.
            int lo = item->range->start, hi = item->range->end;
            return fromVector(daysWhere(
                first, last, [&](int d, int) { return dayOf(d) >= lo && dayOf(d) <= hi; }));
        }
        case 8: {
            if (!item->range) return nullptr;
            // The range numbers weekdays from 1 for Sunday while calWeekDay starts at 0, hence the
            // shift: 2 to 6 becomes 1 to 5, Monday to Friday.
            int lo = item->range->start - 1, hi = item->range->end - 1;
            return fromVector(
                daysWhere(first, last, [&](int, int wd) { return wd >= lo && wd <= hi; }));
        }
        case 9:
            return selectIndex(item->range,
                               fromVector(daysWhere(first, last, [](int, int) { return true; })));
        case 10:
            return fromVector(daysWhere(first, last, [](int, int) { return true; }));
        case 11:
            if (!item->calendar) return nullptr;
            // The other calendar is evaluated over this same period, so an index counts its dates
            // within the month, week or year at hand.
            return selectIndex(item->range, evalRecord(item->calendar, first, last));
        default:
            return nullptr;
    }
}

dateListNode *evalDayPart(int first, int last, const calDayItem *items) {
    dateListNode *out = nullptr;
    for (const calDayItem *it = items; it && !eval.noMem; it = it->next)
        out = unite(out, evalDayItem(first, last, it));
    return out;
}

// The first days of the months of P: from P's first month while the first day is not after
// P's last date.
std::vector<int> monthsOf(const Period &p) {
    std::vector<int> out;
    int first = validFrom(p.first);
    if (first == CAL_NONE) return out;
    const bool ok = noThrow(
        [&] {
            // Starts from day 1 even when the period begins mid-month: a period from 15 March
            // lists 1 March first. What this adds before the period is clipped off in evalTerm.
            for (int m = calMakeDate(yearOf(first), monthOf(first), 1);
                 m != CAL_NONE && m <= p.last; m = nextMonthStart(m))
                out.push_back(m);
            return true;
        },
        [] { return false; });
    if (!ok) {
        noMemory();
        return {};
    }
    return out;
}

// The i-th to j-th months of P as one period (false when there is none).
bool monthSpan(const std::vector<int> &months, std::int64_t i, std::int64_t j, Period *out) {
    std::int64_t k = static_cast<std::int64_t>(months.size());
    // Positions count from 1. A span that starts past the last month is refused, while one that
    // only ends past it is shortened: with 11 months, 10 to 12 becomes 10 to 11.
    if (i > k || j < 1 || i < 1) return false;
    if (j > k) j = k;
    int last = months[static_cast<std::size_t>(j - 1)];
    *out = {3, months[static_cast<std::size_t>(i - 1)],
            lastDayOfMonth(yearOf(last), monthOf(last))};
    return true;
}

// The number of Sunday-to-Saturday weeks that [first, last] touches.
std::int64_t weeksTouched(const Period &p) {
    int wd = calWeekDay(dayOf(p.first), monthOf(p.first), yearOf(p.first));
    std::int64_t days =
        static_cast<std::int64_t>(daysWhere(p.first, p.last, [](int, int) { return true; }).size());
    // The days of the first week before the period are added in, then the sum is rounded up to
    // whole weeks. Ten days from a Wednesday give (3 + 10 + 6) / 7 = 2, four days up to Saturday
    // and six in the next week.
    return (wd + days + 6) / 7;
}

// Turns one month item into periods, in whole months or weeks that may stick out of P at both
// ends. That is deliberate for counting, since days are indexed within the full month or week;
// evalTerm clips afterwards.
void subPeriodsOf(const Period &p, const calMonthItem *item, std::vector<Period> *out) {
    std::vector<int> months = monthsOf(p);
    auto wholeMonth = [&](int start) {
        out->push_back({3, start, lastDayOfMonth(yearOf(start), monthOf(start))});
    };
    std::int64_t monthCount = p.kind == 5 ? static_cast<std::int64_t>(months.size()) : 12;
    Period span;
    if (item->kind >= 0 && item->kind <= 11) {
        for (int m : months)
            if (monthOf(m) == item->kind) wholeMonth(m);
        return;
    }
    switch (item->kind) {
        case 14:
            if (!item->range) return;
            // Positions here are months of the calendar, 1 for January, whereas kind 13 counts
            // from the start of the period. In a fiscal year that begins in August, position 1 is
            // January here and August there.
            walkPositions(resolve(item->range, 12), 12, [&](std::int64_t n) {
                for (int m : months)
                    if (monthOf(m) == n - 1) wholeMonth(m);
            });
            return;
        case 15:
            for (int m : months) wholeMonth(m);
            return;
        case 13:
            walkPositions(resolve(item->range, monthCount), monthCount, [&](std::int64_t n) {
                if (monthSpan(months, n, n, &span)) out->push_back(span);
            });
            return;
        case 12: {
            std::int64_t count = p.kind == 5 ? weeksTouched(p) : 53;
            walkPositions(resolve(item->range, count), count, [&](std::int64_t n) {
                // Goes to the same weekday in the n-th week, then back to its Sunday. For 2024,
                // which starts on a Monday, week 1 runs from 31 December 2023 to 6 January.
                int day = calAddDays(p.first, static_cast<int>(7 * (n - 1)));
                if (day == CAL_NONE) return;
                int wd = calWeekDay(dayOf(day), monthOf(day), yearOf(day));
                int start = calAddDays(day, -wd);
                out->push_back({3, start, calAddDays(start, 6)});
            });
            return;
        }
        case 16:
            if (!item->range) {
                for (std::int64_t q = 1; q <= monthCount; q += 3)
                    if (monthSpan(months, q, q + 2, &span)) out->push_back(span);
                return;
            }
            walkPositions(resolve(item->range, monthCount), monthCount, [&](std::int64_t q) {
                // The step is both the stride and the width in quarters. With step 1, q = 2 gives
                // months 4 to 6; with step 2, q = 1 gives months 1 to 6 and q = 3 gives 7 to 12.
                if (monthSpan(months, (q - 1) * 3 + 1, (q + item->range->step - 1) * 3, &span))
                    out->push_back(span);
            });
            return;
        default:
            return;
    }
}

// The sub-periods of P by one month item, appended to `out`.
void subPeriods(const Period &p, const calMonthItem *item, std::vector<Period> *out) {
    noThrow([&] { subPeriodsOf(p, item, out); }, [] { noMemory(); });
}

Period calendarYear(int y) {
    return {3, calMakeDate(y, 0, 1), calMakeDate(y, 11, 31)};
}

Period fiscalYear(int y) {
    // `y` must be at least 1, because the period begins in the year before; the callers raise
    // smaller years to 1.
    int first = calMakeDate(y - 1, calFiscalMonth, 1);
    return {4, first, calAddDays(calMakeDate(y, calFiscalMonth, 1), -1)};
}

std::vector<Period> yearPeriodsOf(int from, int to, const calTerm *term) {
    std::vector<Period> out;
    if (!term->years) {
        // Without year items the whole window is one period, so indexes count across the window
        // and not per year.
        out.push_back({3, from, to});
        return out;
    }
    // One year beyond the window is needed for fiscal years: with an August start, fiscal year
    // 2025 already covers the end of 2024. Surplus days are clipped to the window in evalNode.
    int y0 = yearOf(from), y1 = clampYear(static_cast<long long>(yearOf(to)) + 1);
    for (const calYearItem *it = term->years; it; it = it->next) {
        switch (it->kind) {
            case 5: {
                auto *pair = static_cast<const calDatePair *>(it->data);
                if (!pair) break;
                // Only the end is cut to the window. The start stays where the pair puts it, so
                // that months, weeks and days are counted from there even if it lies before the
                // window.
                int last = std::min(pair->last, to);
                if (pair->first <= last) out.push_back({5, pair->first, last});
                break;
            }
            case 3:
            case 4:
                for (int y = y0; y <= y1; ++y)
                    out.push_back(it->kind == 3 ? calendarYear(y) : fiscalYear(std::max(y, 1)));
                break;
            case 1:
            case 2: {
                // A position is the year number itself, and the count goes one year past the
                // window for the same fiscal-year reason as above.
                std::int64_t count = static_cast<std::int64_t>(yearOf(to)) + 1;
                walkPositions(resolve(static_cast<const calIndexRange *>(it->data), count), count,
                              [&](std::int64_t y) {
                                  int year = clampYear(y);
                                  out.push_back(it->kind == 2 ? calendarYear(year)
                                                              : fiscalYear(std::max(year, 1)));
                              });
                break;
            }
            default:
                break;
        }
    }
    return out;
}

std::vector<Period> yearPeriods(int from, int to, const calTerm *term) {
    return noThrow([&] { return yearPeriodsOf(from, to, term); },
                   [] {
                       noMemory();
                       return std::vector<Period>();
                   });
}

// Works period by period so that indexes start afresh in each one, and unites the results because
// periods and month items may overlap.
dateListNode *evalTerm(int from, int to, const calTerm *term) {
    dateListNode *out = nullptr;
    for (const Period &p : yearPeriods(from, to, term)) {
        if (eval.noMem) break;
        if (!term->months) {
            out = unite(out, evalDayPart(p.first, p.last, term->days));
            continue;
        }
        std::vector<Period> subs;
        for (const calMonthItem *m = term->months; m; m = m->next) subPeriods(p, m, &subs);
        dateListNode *inP = nullptr;
        for (const Period &s : subs) inP = unite(inP, evalDayPart(s.first, s.last, term->days));
        // Clipping has to come after the days are picked. For a period from 15 March 2024, the
        // first Monday of March is 4 March and is dropped; clipping the month first would have
        // given 18 March instead.
        out = unite(out, dateListClip(p.first, p.last, inP));
    }
    return out;
}

void findAround(const dateListNode *list, int today, int *last, int *isToday, int *next) {
    *last = 0;
    *isToday = 0;
    *next = CAL_NONE;
    // Relies on ascending order: the last date before today is overwritten until today or a later
    // date is met, and the first later date ends the search. Missing dates stay 0 for the past and
    // CAL_NONE for the future.
    for (; list; list = list->next) {
        if (list->date < today) {
            *last = list->date;
        } else if (list->date == today) {
            *isToday = today;
        } else {
            *next = list->date;
            break;
        }
    }
}

void windowOf(int today, int *from, int *to) {
    // For a day in 2024 the window is 1 January 2023 to 31 December 2026, clamped at both ends of
    // the supported years.
    int y = yearOf(today);
    *from = calMakeDate(clampYear(static_cast<long long>(y) - 1), 0, 1);
    *to = calMakeDate(clampYear(static_cast<long long>(y) + 2), 11, 31);
}

// Each returned list belongs to the caller, and the list operations consume their arguments, so
// nothing is freed here. Partial lists left by a memory failure travel up to calEvalExpr, which
// frees them.
dateListNode *evalNode(int from, int to, const calExprNode *node) {
    if (!node || eval.noMem) return nullptr;
    switch (node->kind) {
        case CAL_DATES: {
            auto *dates = static_cast<const dateListNode *>(node->left);
            // Clipping consumes its list, so the tree's own dates are copied first and the tree
            // can be evaluated again.
            dateListNode *copy = dateListCopy(dates);
            if (!copy && dates) {
                noMemory();
                return nullptr;
            }
            return dateListClip(from, to, copy);
        }
        case CAL_TERM:
            return dateListClip(from, to, evalTerm(from, to, static_cast<calTerm *>(node->left)));
        case CAL_NOT: {
            // A complement needs a bounded set to subtract from, which is the window: the result
            // of a negation holds just the days between `from` and `to`.
            dateListNode *all = fromVector(daysWhere(from, to, [](int, int) { return true; }));
            return dateListMinus(all, evalNode(from, to, static_cast<calExprNode *>(node->left)));
        }
        case CAL_AND:
        case CAL_OR:
        case CAL_MINUS: {
            dateListNode *a = evalNode(from, to, static_cast<calExprNode *>(node->left));
            dateListNode *b = evalNode(from, to, static_cast<calExprNode *>(node->right));
            if (node->kind == CAL_AND) return dateListIntersect(a, b);
            if (node->kind == CAL_OR) return dateListMerge(a, b);
            return dateListMinus(a, b);
        }
        default:
            return nullptr;
    }
}

// The number of references a tree holds to `rec`.
int refsTo(const calExprNode *node, const calRecord *rec) {
    if (!node) return 0;
    switch (node->kind) {
        case CAL_TERM: {
            int n = 0;
            // Counts the tree's direct references, which are the ones that calFreeExprTree will
            // drop.
            for (const calDayItem *d = static_cast<const calTerm *>(node->left)->days; d;
                 d = d->next)
                if (d->calendar == rec) ++n;
            return n;
        }
        case CAL_DATES:
            return 0;
        default:
            return refsTo(static_cast<const calExprNode *>(node->left), rec) +
                   refsTo(static_cast<const calExprNode *>(node->right), rec);
    }
}

}  // namespace

void calSetHooks(calLookupFn lookup, calReleaseFn release) {
    lookupHook = lookup;
    releaseHook = release;
}

calLookupFn calGetLookupHook() {
    return lookupHook;
}

namespace {

calExprNode *parseExpr(const char *text, const char *user) {
    // The lexer and parser work on shared globals, so these are set before the parse begins.
    // calCurrentUser keeps the caller's pointer, not a copy, and still holds it after the return.
    calLexSetInput(text);
    calLineNo = 1;
    calCurrentUser = user;
    calErrClass = 0;
    calErrMsg[0] = '\0';
    calExprNode *tree = nullptr;
    if (calExprParse(&tree, 2) != 0) return nullptr;
    // The parser can report success and still have recorded an error, in which case the tree is
    // discarded.
    if (calErrClass != 0) {
        calFreeExprTree(tree);
        return nullptr;
    }
    return tree;
}

}  // namespace

calExprNode *calParseExpr(const char *text, const char *user) {
    return noThrow([&] { return parseExpr(text, user); },
                   [] {
                       // What the parse had built is still recorded: release it.
                       calFreeTrackedAllocs(&calExprAllocs);
                       calErrClass = 7;
                       std::snprintf(calErrMsg, CAL_ERRMSG_SIZE, "No Memory");
                       return static_cast<calExprNode *>(nullptr);
                   });
}

dateListNode *calEvalExpr(int from, int to, calExprNode *node) {
    return noThrow(
        [&]() -> dateListNode * {
            // A nested call leaves the scope, the memo and the no-memory result to the outermost
            // one.
            if (eval.depth > 0) return evalNode(from, to, node);
            // The outermost evaluation: whatever ends it, no record stays marked as under
            // evaluation and no remembered dates outlive it.
            struct Scope {
                Scope() {
                    eval.depth = 1;
                    eval.noMem = false;
                }
                // Runs after the return value is taken and also when an exception passes through.
                // It leaves `noMem` as it was, so that calUpdateState can still read it after the
                // call.
                ~Scope() {
                    forgetMemo();
                    evaluating.clear();
                    eval.depth = 0;
                }
            } scope;
            dateListNode *list = evalNode(from, to, node);
            if (eval.noMem) {
                dateListFree(list);
                return nullptr;
            }
            return list;
        },
        [] {
            noMemory();
            return static_cast<dateListNode *>(nullptr);
        });
}

// On success the array belongs to the caller. A count of 0 with a null array means either no dates
// or no memory; calErrClass 7 marks the second, provided it did not already hold 7 before the
// call.
int calDatesInRange(calExprNode *tree, int from, int to, int **array) {
    *array = nullptr;
    dateListNode *list = calEvalExpr(from, to, tree);  // NULL with class 7 when memory ran out
    int n = dateListCount(list);
    if (n == 0) return 0;
    int *out = static_cast<int *>(callocNonZero(static_cast<std::size_t>(n), sizeof(int)));
    if (!out) {
        dateListFree(list);
        calErrClass = 7;
        return 0;
    }
    int i = 0;
    for (dateListNode *p = list; p; p = p->next) out[i++] = p->date;
    dateListFree(list);
    *array = out;
    return n;
}

void calFindAroundToday(const dateListNode *list, int *last, int *today, int *next) {
    findAround(list, calToday(), last, today, next);
}

void calUpdateState(calRecord *record, int today) {
    // State -1 shuts a record out: it is not updated, not evaluated around today and gets no new
    // references.
    if (!record || record->state == -1) return;
    int from, to;
    windowOf(today, &from, &to);
    dateListNode *list = calEvalExpr(from, to, record->tree);
    if (!list && eval.noMem) return;  // out of memory: the record keeps what it knew
    int last, isToday, next;
    findAround(list, today, &last, &isToday, &next);
    dateListFree(list);
    record->lastDate = last;
    record->nextDate = next == CAL_NONE ? 0 : next;
    record->state = isToday ? 1 : 0;
}

dateListNode *calEvalAroundToday(calRecord *record, int *from, int *to) {
    // On this early return `from` and `to` are not written.
    if (!record || record->state == -1) return nullptr;
    windowOf(calToday(), from, to);
    return calEvalExpr(*from, *to, record->tree);
}

calRecord *calAddRef(calRecord *record) {
    if (!record || record->state == -1) return nullptr;
    ++record->refCount;
    return record;
}

void calDropRef(calRecord *record) {
    if (!record) return;
    if (record->refCount > 0) --record->refCount;
    // The hook runs on each drop, even while references remain, so it has to look at refCount
    // itself. The record is not touched after the call, as the hook may release it.
    if (releaseHook) releaseHook(record);
}

// Empties the three lists but does not free the term itself; calFreeExprTree does that next.
void calFreeTermItems(calTerm *term) {
    if (!term) return;
    while (calYearItem *y = term->years) {
        term->years = y->next;
        std::free(y->data);
        std::free(y);
    }
    while (calMonthItem *m = term->months) {
        term->months = m->next;
        std::free(m->range);
        std::free(m);
    }
    while (calDayItem *d = term->days) {
        term->days = d->next;
        // The reference taken for this item ends here, so freeing a tree can reach the release
        // hook for the calendars it names.
        if (d->calendar) calDropRef(d->calendar);
        std::free(d->name);
        std::free(d->range);
        std::free(d);
    }
}

void calFreeExprTree(calExprNode *node) {
    if (!node) return;
    switch (node->kind) {
        case CAL_TERM:
            calFreeTermItems(static_cast<calTerm *>(node->left));
            std::free(node->left);
            break;
        case CAL_DATES:
            dateListFree(static_cast<dateListNode *>(node->left));
            break;
        default:
            calFreeExprTree(static_cast<calExprNode *>(node->left));
            calFreeExprTree(static_cast<calExprNode *>(node->right));
            break;
    }
    std::free(node);
}

int calFreeRecord(calRecord *record) {
    if (!record) return 0;
    // Other calendars' trees still point at it: freeing it would leave them pointing at freed
    // memory. References of its own tree go with it.
    if (record->refCount > refsTo(record->tree, record)) return -1;
    std::free(record->name);
    std::free(record->user);
    std::free(record->text);
    // The tree goes before the record, because dropping the tree's references to its own record
    // still writes to that record's count.
    calFreeExprTree(record->tree);
    std::free(record);
    return 0;
}

int calMakeDate(int year, int month, int day) {
    // No range check: `month` counts from 0, and (2024, 1, 29) gives 20240129. Bad parts give a
    // number that validDate rejects or that means another date.
    return year * 10000 + month * 100 + day;
}

int calMakeTimeOfDay(int hour, int minute) {
    return hour * 100 + minute;
}

int calIsLeapYear(int year) {
    // Up to 1752 the Julian rule holds, so 1700 is a leap year; afterwards 1800 is not and 2000
    // is.
    if (year <= 1752) return year % 4 == 0;
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

int calMonthDays(int year, int month) {
    if (month < 0 || month > 11) return 0;
    return monthDays[calIsLeapYear(year)][month];
}

int calAddDays(int date, int n) {
    if (!validDate(date)) return date;  // 0, CAL_NONE and non-dates are not moved
    int y = yearOf(date), m = monthOf(date), d = dayOf(date);
    long long left = n;
    // Moves month by month. From 30 January 2024 plus 5, two days reach 1 February and the
    // remaining 3 give 4 February. Going past the largest year gives CAL_NONE.
    while (left > 0) {
        int len = calMonthDays(y, m);
        if (d + left <= len) {
            d += static_cast<int>(left);
            break;
        }
        left -= len - d + 1;
        d = 1;
        if (++m > 11) {
            m = 0;
            if (++y > CAL_MAX_YEAR) return CAL_NONE;
        }
    }
    // Going back, the step lands on the last day of the month before. From 2 March 2024 minus 5,
    // two days reach 29 February and the other 3 give 26 February. Going before year 0 gives 0.
    while (left < 0) {
        if (d + left >= 1) {
            d += static_cast<int>(left);
            break;
        }
        left += d;
        if (--m < 0) {
            m = 11;
            if (--y < 0) return 0;
        }
        d = calMonthDays(y, m);
    }
    return calMakeDate(y, m, d);
}

int calDayOfYear(int day, int month, int year) {
    int n = day;
    for (int m = 0; m < month && m < 12; ++m) n += calMonthDays(year, m);
    return n;
}

int calWeekDay(int day, int month, int year) {
    // Counts the days before the year: 365 for each, plus one per fourth year, minus the century
    // years that are not leap after 1700 (`c`), plus every 400th year again (`q`). For 1 January
    // 2024 that is 505 - 3 + 738395 + 1 + 1 - 6 = 738893, which leaves 1, Monday. Early years can
    // go negative, hence the final correction.
    long long y1 = static_cast<long long>(year) - 1;
    long long c = y1 >= 1701 ? y1 / 100 - 17 : 0;
    long long q = y1 >= 1601 ? (year - 1601) / 400 : 0;
    long long w = (y1 / 4 - c + 365 * y1 + q + calDayOfYear(day, month, year) - 6) % 7;
    return static_cast<int>(w < 0 ? w + 7 : w);
}

int calDateOfTime(std::time_t time) {
    std::tm tm{};
    if (!localtime_r(&time, &tm)) return 0;
    // tm_mon already counts from 0, as dates here do, so just the year needs adjusting.
    return calMakeDate(tm.tm_year + 1900, tm.tm_mon, tm.tm_mday);
}

int calTimeOfDayOfTime(std::time_t time) {
    std::tm tm{};
    if (!localtime_r(&time, &tm)) return 0;
    return calMakeTimeOfDay(tm.tm_hour, tm.tm_min);
}

int calToday() {
    return calDateOfTime(plat::timeNow());
}

const char *calDateText(int date) {
    static const char *const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char *const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // One buffer serves all calls: a text must be used or copied before the next call, and two
    // results cannot appear in the same print statement.
    static char buf[40];
    if (date == 0 || date == CAL_NONE || !validDate(date)) {
        std::snprintf(buf, sizeof buf, "    -          ");
        return buf;
    }
    int y = yearOf(date), m = monthOf(date), d = dayOf(date);
    std::snprintf(buf, sizeof buf, "%s %s %2d %d", days[calWeekDay(d, m, y)], months[m], d, y);
    return buf;
}

namespace {

// A whole non-negative int part.
bool partValue(const char *text, int *value) {
    if (!isDigitString(text)) return false;
    long long v = 0;
    for (const char *p = text; *p; ++p) {
        v = v * 10 + (*p - '0');
        // Tested after each digit, so `v` stays far within a long long however long the text is.
        if (v > INT_MAX) return false;
    }
    *value = static_cast<int>(v);
    return true;
}

}  // namespace

// Cuts `text` up in place by writing over its colons, so it must be writable. One part is an hour,
// two are hour and minute, three are day, hour and minute; without a day part `day` is 0.
int calParseTimeParts(char *text, int *minute, int *hour, int *day) {
    *minute = *hour = *day = 0;
    if (!text) return -1;
    char *parts[3];
    int n = 0;
    for (char *p = text;;) {
        if (n == 3) return -1;
        parts[n++] = p;
        char *colon = std::strchr(p, ':');
        if (!colon) break;
        *colon = '\0';
        p = colon + 1;
    }
    int d = 0, h = 0, m = 0;
    bool ok = true;
    if (n == 1) {
        ok = partValue(parts[0], &h);
    } else if (n == 2) {
        ok = partValue(parts[0], &h) && partValue(parts[1], &m);
    } else {
        ok = partValue(parts[0], &d) && partValue(parts[1], &h) && partValue(parts[2], &m);
        // Day 0 is another way to write day 7: "0:8:30" gives day 7, hour 8, minute 30.
        if (d == 0) d = 7;
    }
    *minute = m;
    *hour = h;
    *day = d;
    if (!ok || m > 59 || h > 23 || (n == 3 && d > 7)) return -1;
    return 0;
}

int calParseTimeOfDay(char *text, double *hours, int *day) {
    int minute, hour;
    // The hours are filled in even when the parse fails, so callers must look at the result first.
    // "8:30" gives 8.5.
    int rc = calParseTimeParts(text, &minute, &hour, day);
    *hours = hour + minute / 60.0;
    return rc;
}

int calParseTimeOfDayF(char *text, float *hours, int *day) {
    int minute, hour;
    int rc = calParseTimeParts(text, &minute, &hour, day);
    *hours = static_cast<float>(hour) + static_cast<float>(minute) / 60.0f;
    return rc;
}

void timeEventSortList(timeEventList *list) {
    for (int i = 0; i < list->count; ++i)
        for (int j = i + 1; j < list->count; ++j)
            if (list->values[j] < list->values[i]) std::swap(list->values[i], list->values[j]);
}

// Returns 0 or -1. The outputs are written at the very end, so on failure they keep their old
// values; on success the caller owns both lists and the name.
int timeEventParseText(const char *text, char **name, timeEventList **hours,
                       timeEventList **minutes, int *number) {
    calLexSetInput(text);
    calLineNo = 1;
    timeEventRec *rec = nullptr;
    if (timeEventParse(&rec) != 0) return -1;
    // With one of these outputs missing, the call only checks the syntax; the ranges below are not
    // tested.
    if (!hours || !minutes || !number) {
        timeEventFreeRec(rec);
        return 0;
    }
    auto *h = static_cast<timeEventList *>(std::calloc(1, sizeof(timeEventList)));
    auto *m = static_cast<timeEventList *>(std::calloc(1, sizeof(timeEventList)));
    if (!h || !m) {
        std::free(h);
        std::free(m);
        timeEventFreeRec(rec);
        calErrClass = 7;
        return -1;
    }
    timeEventCopyList(h, &rec->hours, 24);
    timeEventCopyList(m, &rec->minutes, 60);
    bool ok = true;
    // The upper ends are accepted too: hour 24 and minute 60 pass.
    for (int i = 0; i < h->count; ++i) ok = ok && h->values[i] >= 0 && h->values[i] <= 24;
    for (int i = 0; i < m->count; ++i) ok = ok && m->values[i] >= 0 && m->values[i] <= 60;
    if (!ok) {
        std::free(h);
        std::free(m);
        timeEventFreeRec(rec);
        return -1;
    }
    timeEventSortList(h);
    timeEventSortList(m);
    if (name) {
        *name = rec->name;
        // The name has moved to the caller, so it is cleared here to keep the release of the
        // record from freeing it.
        rec->name = nullptr;
    }
    *hours = h;
    *minutes = m;
    *number = rec->number;
    timeEventFreeRec(rec);
    return 0;
}

}  // namespace qrn
