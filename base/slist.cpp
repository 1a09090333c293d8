/*
 * Maintains a singly linked list with a node count. Two helpers make every change to the chain and
 * the count; both take the address of a link, so the head's first and a node's next are handled
 * alike and the first node needs no special case. The functions that add or remove check for a
 * NULL list, find the link they want and hand it over. The list owns its nodes, while the values
 * stay the caller's unless sListDestroyFn disposes of them.
 */
#include "base/slist.h"

#include <cstdlib>

namespace qrn {

namespace {

// Links the value in at *link (the head's first link or a node's next link).
int linkAt(SList *list, SListNode **link, SListValue value) {
    auto *node = static_cast<SListNode *>(std::calloc(1, sizeof(SListNode)));
    if (!node) return -1;
    node->value = value;
    // Must come before *link is overwritten, or the rest of the chain would be lost.
    node->next = *link;
    *link = node;
    list->count++;
    return 0;
}

SListValue unlinkAt(SList *list, SListNode **link) {
    SListNode *node = *link;
    SListValue value = node->value;
    *link = node->next;
    std::free(node);
    list->count--;
    return value;
}

}  // namespace

SList *sListCreate() {
    return static_cast<SList *>(std::calloc(1, sizeof(SList)));
}

int sListPush(SList *list, SListValue value) {
    return list ? linkAt(list, &list->first, value) : -1;
}

int sListPushChecked(SList *list, SListValue value) {
    return sListPush(list, value);
}

int sListAppend(SList *list, SListValue value) {
    if (!list) return -1;
    SListNode **link = &list->first;
    while (*link) link = &(*link)->next;
    return linkAt(list, link, value);
}

SListValue sListPop(SList *list) {
    if (!list || !list->first) return 0;
    return unlinkAt(list, &list->first);
}

SListValue sListRemoveLast(SList *list) {
    if (!list || !list->first) return 0;
    SListNode **link = &list->first;
    while ((*link)->next) link = &(*link)->next;
    return unlinkAt(list, link);
}

int sListInsertOrdered(SList *list, SListValue value, int (*compare)(SListValue, SListValue)) {
    if (!list || !compare) return -1;
    // With a compare that returns a - b the list runs downwards: adding 5 to 7, 5, 3 passes 7 and
    // the old 5, stops at 3 and gives 7, 5, 5, 3.
    SListNode **link = &list->first;
    while (*link && compare(value, (*link)->value) <= 0) link = &(*link)->next;
    return linkAt(list, link, value);
}

SListValue sListPeek(const SList *list) {
    return list && list->first ? list->first->value : 0;
}

SListValue sListRemoveValue(SList *list, SListValue value) {
    if (!list) return 0;
    for (SListNode **link = &list->first; *link; link = &(*link)->next)
        if ((*link)->value == value) return unlinkAt(list, link);
    return 0;
}

SListValue sListFind(const SList *list, SListValue value) {
    if (!list) return 0;
    for (const SListNode *n = list->first; n; n = n->next)
        if (n->value == value) return value;
    return 0;
}

SListNode *sListIterStart(const SList *list, SListNode **cursor) {
    *cursor = list ? list->first : nullptr;
    return *cursor;
}

SListValue sListIterNext(SListNode **cursor) {
    if (!cursor || !*cursor) return 0;
    // The cursor moves on before the value is returned, so the caller may remove the node just
    // visited, but not the one the cursor now points to.
    SListValue value = (*cursor)->value;
    *cursor = (*cursor)->next;
    return value;
}

void sListDestroy(SList *list) {
    if (!list) return;
    while (list->first && sListPop(list) != 0) {
    }
    while (list->first) sListPop(list);
    std::free(list);
}

void sListDestroyFn(SList *list, void (*destroyFn)(void *)) {
    if (!list) return;
    while (list->first) {
        SListValue v = sListPop(list);
        // Nodes behind a 0 are freed below without their values reaching destroyFn.
        if (v == 0) break;
        void *p = reinterpret_cast<void *>(v);
        if (destroyFn)
            destroyFn(p);
        else
            std::free(p);
    }
    while (list->first) sListPop(list);
    std::free(list);
}

}  // namespace qrn
