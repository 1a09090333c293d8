// Allocation lists, node builders and number-list converters of the calendar grammars.
#include "cluster/calgram.h"

#include <cstdio>
#include <cstdlib>

#include "cluster/calendar.h"

namespace qrn {

// Supplies the calendar grammar with its building blocks: nodes recorded on an allocation list,
// and converters that turn chains of number pairs into year, month and day items. The builders
// record their nodes on calExprAllocs, so one call settles the outcome of a parse: calForgetAllocs
// keeps the nodes, calFreeTrackedAllocs releases them. A value out of range only sets calErrClass
// and calErrMsg while building goes on; running out of memory sets class 7 and yields NULL.
calAllocCell *calExprAllocs = nullptr;
calAllocCell *timeEventAllocs = nullptr;
calAllocCell *indexRangeAllocs = nullptr;
int indexRangeErrFlag = 0;

void *calTrackedAlloc(calAllocCell **list, std::size_t size) {
    // A size of 0 is raised to 1, so that NULL can only mean a failed allocation.
    void *node = std::calloc(1, size ? size : 1);
    if (!node) return nullptr;
    // calloc leaves release NULL, which makes calFreeTrackedAllocs use a plain free unless a
    // caller sets it.
    auto *cell = static_cast<calAllocCell *>(std::calloc(1, sizeof(calAllocCell)));
    if (!cell) {
        std::free(node);
        return nullptr;
    }
    cell->node = node;
    cell->next = *list;
    *list = cell;
    return node;
}

void calUntrackAlloc(calAllocCell **list, void *node) {
    if (!node) return;
    for (calAllocCell *c = *list; c; c = c->next) {
        if (c->node == node) {
            // The cell stays on the list with a NULL node, which calFreeTrackedAllocs skips; with
            // the pointer left in place, a failed parse would free the node twice.
            c->node = nullptr;
            c->release = nullptr;
            break;
        }
    }
    std::free(node);
}

void calForgetAllocs(calAllocCell **list) {
    while (calAllocCell *c = *list) {
        *list = c->next;
        std::free(c);
    }
}

void calFreeTrackedAllocs(calAllocCell **list) {
    while (calAllocCell *c = *list) {
        *list = c->next;
        if (c->node) {
            if (c->release)
                c->release(c->node);
            else
                std::free(c->node);
        }
        std::free(c);
    }
}

namespace {

template <typename T>
T *build() {
    T *node = static_cast<T *>(calTrackedAlloc(&calExprAllocs, sizeof(T)));
    if (!node) {
        calErrClass = 7;
        std::snprintf(calErrMsg, CAL_ERRMSG_SIZE, "No Memory");
    }
    return node;
}

// A format with one placeholder ignores b, since printf functions skip surplus arguments.
void setError(int cls, const char *format, int a, int b = 0) {
    calErrClass = cls;
    std::snprintf(calErrMsg, CAL_ERRMSG_SIZE, format, a, b);
}

}  // namespace

calExprNode *calNewExprNode() {
    return build<calExprNode>();
}

calIndexRange *calNewRange(int start, int end, int step) {
    calIndexRange *r = build<calIndexRange>();
    if (r) *r = {start, end, step};
    return r;
}

calYearItem *calNewYearSpec(int kind, void *data, calYearItem *next) {
    calYearItem *y = build<calYearItem>();
    if (y) *y = {kind, data, next};
    return y;
}

calMonthItem *calNewMonthSpec(int kind, calIndexRange *range, calMonthItem *next) {
    calMonthItem *m = build<calMonthItem>();
    if (m) *m = {kind, range, next};
    return m;
}

calDayItem *calNewDaySpec(int kind, calIndexRange *range, calDayItem *next) {
    calDayItem *d = build<calDayItem>();
    if (d) *d = {kind, nullptr, nullptr, range, next};
    return d;
}

void calFreeNumList(calNumPair *list) {
    while (list) {
        calNumPair *next = list->next;
        calUntrackAlloc(&calExprAllocs, list);
        list = next;
    }
}

// Each converter builds its items in list order; NULL with the list released when memory runs
// out.
calYearItem *calYearRanges(calNumPair *list) {
    calYearItem *head = nullptr, **tail = &head;
    for (calNumPair *p = list; p; p = p->next) {
        // The item is still built after a bad year, so the parse can go on; calParseExpr drops the
        // tree at the end because the class is set.
        if (p->from < 1900 || p->to < 1900)
            setError(1, "Invalid Year spec %d-%d \n", p->from, p->to);
        calIndexRange *r = calNewRange(p->from, p->to, 1);
        // Items already linked stay recorded on calExprAllocs, so returning NULL here does not
        // lose them.
        calYearItem *y = r ? calNewYearSpec(2, r, nullptr) : nullptr;
        if (!y) {
            calFreeNumList(list);
            return nullptr;
        }
        *tail = y;
        tail = &y->next;
    }
    calFreeNumList(list);
    return head;
}

calMonthItem *calMonthRanges(calNumPair *list) {
    calMonthItem *head = nullptr, **tail = &head;
    for (calNumPair *p = list; p; p = p->next) {
        // Months are 1 to 12 here, unlike the 0 to 11 inside dates. For 11-2 the start exceeds the
        // end, giving class 2 and "month error <11-2>"; a lone 13 has equal ends and reports
        // "<13>".
        if (p->from < 1 || p->from > 12 || p->to < 1 || p->to > 12 || p->from > p->to) {
            if (p->from != p->to)
                setError(2, " month error <%d-%d>", p->from, p->to);
            else
                setError(2, " month error <%d>", p->to);
        }
        calIndexRange *r = calNewRange(p->from, p->to, 1);
        calMonthItem *m = r ? calNewMonthSpec(14, r, nullptr) : nullptr;
        if (!m) {
            calFreeNumList(list);
            return nullptr;
        }
        *tail = m;
        tail = &m->next;
    }
    calFreeNumList(list);
    return head;
}

calDayItem *calDayRanges(calNumPair *list) {
    calDayItem *head = nullptr, **tail = &head;
    for (calNumPair *p = list; p; p = p->next) {
        // The limit is 31 whatever the month, as a number pair carries no month to check against.
        if (p->from < 1 || p->from > 31 || p->to < 1 || p->to > 31 || p->from > p->to) {
            if (p->from != p->to)
                setError(3, " day error <%d-%d>", p->from, p->to);
            else
                setError(3, " day error <%d>", p->to);
        }
        calIndexRange *r = calNewRange(p->from, p->to, 1);
        calDayItem *d = r ? calNewDaySpec(7, r, nullptr) : nullptr;
        if (!d) {
            calFreeNumList(list);
            return nullptr;
        }
        *tail = d;
        tail = &d->next;
    }
    calFreeNumList(list);
    return head;
}

void timeEventCopyList(timeEventList *out, const timeEventList *list, int wildcardCount) {
    if (list->count == CAL_NONE) {
        // With a wildcardCount of 24 the list becomes 0 to 23; the cap keeps the writes inside
        // values.
        int n = wildcardCount < TIME_EVENT_MAX ? wildcardCount : TIME_EVENT_MAX;
        out->count = n;
        for (int i = 0; i < n; ++i) out->values[i] = i;
        return;
    }
    *out = *list;
}

void timeEventFreeRec(timeEventRec *record) {
    if (!record) return;
    std::free(record->name);
    std::free(record);
}

void indexRangeFree(indexRangeNode *list) {
    while (list) {
        indexRangeNode *next = list->next;
        // Frees the nodes directly, so their cells must already have been forgotten; otherwise a
        // later calFreeTrackedAllocs would free them again.
        std::free(list);
        list = next;
    }
}

}  // namespace qrn
