// Sorted date lists of the calendar engine: ascending singly linked lists of date ints
// (year x 10000 + month (0-11) x 100 + day), nodes drawn from a process-wide free-list pool, and
// the set operations on them. Dates are never negative, so -1 marks a node for removal inside
// the operations. The pool and the lists take no lock: one thread at a time uses them.
#pragma once

namespace qrn {

struct dateListNode {
    int date;
    dateListNode *next;
};

// A cursor over a list: the node it stands on, NULL at the end.
struct dateCursor {
    dateListNode *node;
};

// ---- nodes and lists ----
// A node {date, NULL} from the pool, else from the heap; NULL when no memory.
dateListNode *dateListNew(int date);
// Returns every node of the list to the pool.
void dateListFree(dateListNode *list);
// Releases every pooled node to the heap and empties the pool.
void dateListFreePool();
// The number of nodes the pool holds (for accounting).
int dateListPoolCount();

// ---- set operations (inputs consumed as stated; results owned by the caller) ----
// All nodes of both lists in ascending order, a node of `a` first on equal dates; duplicates are
// kept. Both inputs are consumed. Needs no memory, so it cannot fail.
dateListNode *dateListMerge(dateListNode *a, dateListNode *b);
// The nodes of `a` matched one to one by a node of `b` with the same date; `b` is released and
// the other nodes of `a` are pooled.
dateListNode *dateListIntersect(dateListNode *a, dateListNode *b);
// `a` without its nodes matched one to one by nodes of `b`; `b` is released.
dateListNode *dateListMinus(dateListNode *a, dateListNode *b);
// A new list with the same dates; NULL when memory runs out (the partial copy is released).
dateListNode *dateListCopy(const dateListNode *list);
// The nodes whose date lies in [from, to]; the rest is released. NULL (list released) when from
// is after to.
dateListNode *dateListClip(int from, int to, dateListNode *list);

// ---- single dates ----
// The list with the date inserted in order unless already listed (then unchanged). NULL when no
// node can be had: the list is then left as it was, so a caller that assigns the result to its
// only pointer to the list loses it; keep the old pointer when that matters.
dateListNode *dateListInsert(int date, dateListNode *list);
// The list without its first node holding the date (pooled); unchanged when not listed.
dateListNode *dateListRemove(int date, dateListNode *list);
// 1 when the date is listed, else 0.
int dateListContains(int date, const dateListNode *list);

// ---- queries ----
// 1 when both lists hold the same dates in the same order, else 0.
int dateListEqual(const dateListNode *a, const dateListNode *b);
int dateListCount(const dateListNode *list);
// The date at a 1-based position; 0 below 1 or beyond the end.
int dateListNth(int position, const dateListNode *list);

// ---- cursor ----
// A zeroed heap cursor; NULL when no memory. Freed with dateCursorFree.
dateCursor *dateCursorNew();
// Stands the cursor on the node; returns the cursor.
dateCursor *dateCursorSet(dateListNode *node, dateCursor *cursor);
// The node the cursor stands on, moving it to the next node; NULL at the end.
dateListNode *dateCursorNext(dateCursor *cursor);
dateListNode *dateCursorTake(dateCursor *cursor);
void dateCursorReset(dateCursor *cursor);
void dateCursorFree(dateCursor *cursor);
int dateCursorStub();

}  // namespace qrn
