// Sorted date lists and their node pool.
#include "cluster/datelist.h"

#include <cstdlib>

#include "base/strutil.h"

namespace qrn {

namespace {

// Keeps ascending linked lists of dates and recycles their nodes through one process-wide free
// list. Creation takes a node from that list or falls back to the heap, and releasing a date list
// splices it back whole. Merge, intersect, minus and clip relink or release the nodes they are
// given, so after such a call only the returned pointer may be used. Intersect and minus first
// mark unwanted nodes while walking both lists in step, which needs ascending input, and then
// unlink the marked ones. Cursors only point into a list and do not own its nodes.
dateListNode *pool = nullptr;
// Kept equal to the length of the pool list by each push and pop, so the count needs no walk.
int pooled = 0;

// Unlinks and pools every node of the list whose date is -1.
dateListNode *dropMarked(dateListNode *list) {
    // `link` addresses the pointer that leads to the current node, so dropping the head needs no
    // special case. After a removal it stays where it is, because the next node now hangs there.
    dateListNode **link = &list;
    while (*link) {
        dateListNode *n = *link;
        if (n->date == -1) {
            *link = n->next;
            n->next = pool;
            pool = n;
            ++pooled;
        } else {
            link = &n->next;
        }
    }
    return list;
}

}  // namespace

dateListNode *dateListNew(int date) {
    dateListNode *n = pool;
    if (n) {
        pool = n->next;
        --pooled;
    } else {
        n = static_cast<dateListNode *>(callocNonZero(1, sizeof(dateListNode)));
        if (!n) return nullptr;
    }
    // A pooled node still carries its old date and its link into the pool, so both fields are set
    // on either path.
    n->date = date;
    n->next = nullptr;
    return n;
}

void dateListFree(dateListNode *list) {
    if (!list) return;
    // The walk finds the last node and the length, then the whole chain goes in front of the pool.
    // Freeing a list of three raises the count by 3.
    dateListNode *last = list;
    int n = 1;
    while (last->next) {
        last = last->next;
        ++n;
    }
    last->next = pool;
    pool = list;
    pooled += n;
}

void dateListFreePool() {
    while (pool) {
        dateListNode *n = pool;
        pool = n->next;
        std::free(n);
    }
    pooled = 0;
}

int dateListPoolCount() {
    return pooled;
}

dateListNode *dateListMerge(dateListNode *a, dateListNode *b) {
    // The working head lives on the stack: a merge needs no memory, so it can never lose both
    // lists for want of one node.
    dateListNode headNode{-1, nullptr};
    dateListNode *head = &headNode;
    dateListNode *tail = head;
    while (a && b) {
        if (b->date < a->date) {
            tail->next = b;
            b = b->next;
        } else {
            tail->next = a;
            a = a->next;
        }
        tail = tail->next;
    }
    tail->next = a ? a : b;
    return head->next;
}

dateListNode *dateListIntersect(dateListNode *a, dateListNode *b) {
    dateListNode *x = a, *y = b;
    // Runs until `a` ends, since nodes left over after `b` ends must still be marked. For a = 5,
    // 5, 7 and b = 5, 7 the second 5 meets 7, is marked, and 5, 7 remain.
    while (x) {
        if (y && x->date == y->date) {
            x = x->next;
            y = y->next;
        } else if (!y || x->date < y->date) {
            x->date = -1;
            x = x->next;
        } else {
            y = y->next;
        }
    }
    dateListFree(b);
    return dropMarked(a);
}

dateListNode *dateListMinus(dateListNode *a, dateListNode *b) {
    dateListNode *x = a, *y = b;
    // May stop when either list ends, because unmatched nodes of `a` stay. For a = 5, 5, 7 and b =
    // 5 one 5 is marked and 5, 7 remain.
    while (x && y) {
        if (x->date == y->date) {
            x->date = -1;
            x = x->next;
            y = y->next;
        } else if (x->date < y->date) {
            x = x->next;
        } else {
            y = y->next;
        }
    }
    dateListFree(b);
    return dropMarked(a);
}

dateListNode *dateListCopy(const dateListNode *list) {
    dateListNode *head = nullptr, **tail = &head;
    for (; list; list = list->next) {
        dateListNode *n = dateListNew(list->date);
        if (!n) {
            dateListFree(head);
            return nullptr;
        }
        *tail = n;
        tail = &n->next;
    }
    return head;
}

dateListNode *dateListClip(int from, int to, dateListNode *list) {
    if (from > to) {
        dateListFree(list);
        return nullptr;
    }
    // The last node below `from` and the last node not above `to`. For 3, 5, 9 clipped to 6
    // through 8 both are 5: the 9 is cut off first, so `rest` is NULL and 3, 5 are released.
    dateListNode *beforeFrom = nullptr, *lastIn = nullptr;
    for (dateListNode *n = list; n && n->date <= to; n = n->next) {
        if (n->date < from) beforeFrom = n;
        lastIn = n;
    }
    if (!lastIn) {  // every node lies after `to`
        dateListFree(list);
        return nullptr;
    }
    dateListFree(lastIn->next);
    lastIn->next = nullptr;
    if (!beforeFrom) return list;
    dateListNode *rest = beforeFrom->next;
    beforeFrom->next = nullptr;
    dateListFree(list);
    return rest;
}

dateListNode *dateListInsert(int date, dateListNode *list) {
    dateListNode **link = &list;
    while (*link && (*link)->date < date) link = &(*link)->next;
    if (*link && (*link)->date == date) return list;
    dateListNode *n = dateListNew(date);
    if (!n) return nullptr;
    n->next = *link;
    *link = n;
    return list;
}

dateListNode *dateListRemove(int date, dateListNode *list) {
    for (dateListNode **link = &list; *link; link = &(*link)->next) {
        if ((*link)->date == date) {
            dateListNode *n = *link;
            *link = n->next;
            // Detached first, because dateListFree releases everything reachable from the node.
            n->next = nullptr;
            dateListFree(n);
            break;
        }
    }
    return list;
}

int dateListContains(int date, const dateListNode *list) {
    for (; list; list = list->next)
        if (list->date == date) return 1;
    return 0;
}

int dateListEqual(const dateListNode *a, const dateListNode *b) {
    for (; a && b; a = a->next, b = b->next)
        if (a->date != b->date) return 0;
    return !a && !b;
}

int dateListCount(const dateListNode *list) {
    int n = 0;
    for (; list; list = list->next) ++n;
    return n;
}

int dateListNth(int position, const dateListNode *list) {
    if (position < 1) return 0;
    for (int i = 1; list; list = list->next, ++i)
        if (i == position) return list->date;
    return 0;
}

dateCursor *dateCursorNew() {
    return static_cast<dateCursor *>(callocNonZero(1, sizeof(dateCursor)));
}

dateCursor *dateCursorSet(dateListNode *node, dateCursor *cursor) {
    cursor->node = node;
    return cursor;
}

dateListNode *dateCursorNext(dateCursor *cursor) {
    dateListNode *n = cursor->node;
    // The cursor moves on before the node is handed out, so the caller may relink or free that
    // node.
    if (n) cursor->node = n->next;
    return n;
}

dateListNode *dateCursorTake(dateCursor *cursor) {
    return dateCursorNext(cursor);
}

void dateCursorReset(dateCursor *cursor) {
    cursor->node = nullptr;
}

void dateCursorFree(dateCursor *cursor) {
    if (!cursor) return;
    dateCursorReset(cursor);
    std::free(cursor);
}

int dateCursorStub() {
    return 0;
}

}  // namespace qrn
