/*
 * Exercises a linked list of integer values used as a stack, a queue and an ordered list. Values
 * enter by push, append or ordered insert, and drain empties the list from the front, so its
 * result shows the stored order. Lookups and removals answer 0 when there is nothing to return, so
 * a stored 0 would look the same as a miss.
 */
#include "base/slist.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

using namespace qrn;

namespace {

// Pops until the first node is gone. The list itself stays allocated, which lets a test fill it
// again.
std::vector<SListValue> drain(SList *l) {
    std::vector<SListValue> out;
    while (l->first) out.push_back(sListPop(l));
    return out;
}

}  // namespace

TEST(SList, StackQueueAndOrder) {
    SList *l = sListCreate();
    for (SListValue v : {1, 2, 3}) sListPush(l, v);
    EXPECT_EQ(l->count, 3);
    EXPECT_EQ(sListPeek(l), 3);
    EXPECT_EQ(drain(l), (std::vector<SListValue>{3, 2, 1}));
    EXPECT_EQ(l->count, 0);
    // Popping an empty list gives 0 and must not take the count down to -1.
    EXPECT_EQ(sListPop(l), 0);
    EXPECT_EQ(l->count, 0);
    for (SListValue v : {1, 2, 3}) sListAppend(l, v);
    EXPECT_EQ(drain(l), (std::vector<SListValue>{1, 2, 3}));
    auto newerFirst = [](SListValue a, SListValue b) { return static_cast<int>(a - b); };
    for (SListValue v : {5, 9, 7}) sListInsertOrdered(l, v, newerFirst);
    EXPECT_EQ(drain(l), (std::vector<SListValue>{9, 7, 5}));
    // Equal values keep their order of insertion.
    auto byTens = [](SListValue a, SListValue b) { return static_cast<int>(a / 10 - b / 10); };
    // The keys are 1, 1, 2 and 1, so 21 moves to the front and the other three tie.
    for (SListValue v : {11, 12, 21, 13}) sListInsertOrdered(l, v, byTens);
    EXPECT_EQ(drain(l), (std::vector<SListValue>{21, 11, 12, 13}));
    sListDestroy(l);
}

TEST(SList, RemoveFindAndWalk) {
    SList *l = sListCreate();
    sListAppend(l, 4);
    EXPECT_EQ(sListRemoveLast(l), 4);
    EXPECT_EQ(l->count, 0);
    EXPECT_EQ(l->first, nullptr);
    EXPECT_EQ(sListRemoveLast(l), 0);
    for (SListValue v : {1, 2, 3, 2}) sListAppend(l, v);
    EXPECT_EQ(sListFind(l, 3), 3);
    EXPECT_EQ(sListFind(l, 8), 0);
    // Takes out just the first 2: 1,2,3,2 becomes 1,3,2, which is why the removal from the end
    // still finds a 2.
    EXPECT_EQ(sListRemoveValue(l, 2), 2);
    EXPECT_EQ(sListRemoveValue(l, 8), 0);
    EXPECT_EQ(sListRemoveLast(l), 2);
    EXPECT_EQ(l->count, 2);
    SListNode *cur;
    EXPECT_EQ(sListIterStart(l, &cur), l->first);
    EXPECT_EQ(sListIterNext(&cur), 1);
    EXPECT_EQ(sListIterNext(&cur), 3);
    EXPECT_EQ(sListIterNext(&cur), 0);
    EXPECT_EQ(sListIterStart(nullptr, &cur), nullptr);
    // NULL lists are refused without a crash.
    EXPECT_EQ(sListFind(nullptr, 1), 0);
    EXPECT_EQ(sListRemoveValue(nullptr, 1), 0);
    EXPECT_EQ(sListPush(nullptr, 1), -1);
    EXPECT_EQ(sListAppend(nullptr, 1), -1);
    EXPECT_EQ(sListPeek(nullptr), 0);
    sListDestroy(l);
}

TEST(SList, DestroyFreesValues) {
    SList *l = sListCreate();
    for (int i = 0; i < 3; ++i) sListPush(l, reinterpret_cast<SListValue>(std::malloc(8)));
    sListDestroyFn(l, nullptr);  // ASan reports a leak if a value is missed
    // Static, because a lambda without captures, as a plain function pointer requires, can still
    // reach it.
    static int calls = 0;
    l = sListCreate();
    for (int i = 0; i < 2; ++i) sListPush(l, reinterpret_cast<SListValue>(std::malloc(8)));
    sListDestroyFn(l, [](void *p) {
        ++calls;
        std::free(p);
    });
    EXPECT_EQ(calls, 2);
}
