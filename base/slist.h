// A minimal singly linked list of word-sized values, used as a stack, a queue or an ordered
// list. A value of 0 doubles as the empty result, so stored values are never 0.
#pragma once

#include <cstdint>

namespace qrn {

using SListValue = std::intptr_t;

struct SListNode {
    SListValue value;
    SListNode *next;
};

struct SList {
    int count;
    SListNode *first;
};

// A new empty list, or NULL when out of memory. Freed with sListDestroy or sListDestroyFn.
SList *sListCreate();
// Adds the value at the front: 0, or -1 for a NULL list or no memory.
int sListPush(SList *list, SListValue value);
int sListPushChecked(SList *list, SListValue value);
// Adds the value behind the last node: 0, or -1.
int sListAppend(SList *list, SListValue value);
// Removes the first (last) node and returns its value; 0 for a NULL or empty list.
SListValue sListPop(SList *list);
SListValue sListRemoveLast(SList *list);
// Inserts before the first node for which compare(value, node value) > 0, else at the end
// (equal values keep their order): 0, or -1.
int sListInsertOrdered(SList *list, SListValue value, int (*compare)(SListValue, SListValue));
// The first value, kept; 0 for a NULL or empty list.
SListValue sListPeek(const SList *list);
// Removes the first node holding the value and returns the value; 0 when none does or the list
// is NULL.
SListValue sListRemoveValue(SList *list, SListValue value);
// The value when a node holds it, else 0 (also for a NULL list).
SListValue sListFind(const SList *list, SListValue value);
// Sets *cursor to the first node (NULL for a NULL list) and returns it.
SListNode *sListIterStart(const SList *list, SListNode **cursor);
// The value at *cursor, moving the cursor on; 0 when the cursor is NULL.
SListValue sListIterNext(SListNode **cursor);
// Pops until empty or a popped value is 0, then frees the head; values are left alone.
void sListDestroy(SList *list);
// The same, passing each value to destroyFn, or to free when destroyFn is NULL.
void sListDestroyFn(SList *list, void (*destroyFn)(void *));

}  // namespace qrn
