/*
 * Checks the sorted linked lists of integer dates: set operations, clipping, editing, queries and
 * the cursor that walks them. Set operations and clipping use up the lists passed in and relink
 * their nodes, so a test frees only the result. Freed or dropped nodes collect in a shared pool
 * that later lists draw from. That pool outlives a test, which is why tests that count its nodes
 * empty it first.
 */
#include "cluster/datelist.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

using namespace qrn;

namespace {

// Builds a list in the order given, without sorting, so callers pass ascending dates. The tail
// pointer refers to the link to fill next, which makes the first node no special case; an empty
// vector gives a null list. The caller owns the nodes.
dateListNode *listOf(const std::vector<int> &dates) {
    dateListNode *head = nullptr, **tail = &head;
    for (int d : dates) {
        *tail = dateListNew(d);
        tail = &(*tail)->next;
    }
    return head;
}

std::vector<int> datesOf(const dateListNode *list) {
    std::vector<int> out;
    for (; list; list = list->next) out.push_back(list->date);
    return out;
}

// A multiset iterates in ascending order and repeats duplicates, so the result compares directly
// with a list's dates.
std::vector<int> sortedOf(const std::multiset<int> &m) {
    return {m.begin(), m.end()};
}

struct SetCase {
    std::vector<int> a, b;
};

// Covers empty sides, repeated dates on either side and lists with nothing in common. The list
// code only compares integers, so small numbers serve as well as real dates.
const SetCase kCases[] = {
    {{}, {}},
    {{1}, {}},
    {{}, {1}},
    {{1, 2, 3}, {2}},
    {{2, 2, 3}, {2}},
    {{2}, {2, 2}},
    {{1, 1, 2, 2, 5}, {1, 2, 2, 2, 6}},
    {{3, 5, 7}, {1, 2, 4, 6, 8}},
    {{20260001, 20260101, 20261130}, {20260101, 20261130, 20270000}},
};

}  // namespace

// Merge keeps duplicates, intersect and minus match one to one: as multiset union, intersection
// and difference.
TEST(DateList, SetOperationsMatchMultiset) {
    // With {1,1,2,2,5} and {1,2,2,2,6}, the merge has all ten entries, the intersection is {1,2,2}
    // and the difference is {1,5}: each entry of b cancels at most one equal entry of a.
    for (const SetCase &c : kCases) {
        std::multiset<int> a(c.a.begin(), c.a.end()), b(c.b.begin(), c.b.end());
        std::multiset<int> merged = a, both, rest;
        merged.insert(b.begin(), b.end());
        std::set_intersection(a.begin(), a.end(), b.begin(), b.end(),
                              std::inserter(both, both.end()));
        std::set_difference(a.begin(), a.end(), b.begin(), b.end(),
                            std::inserter(rest, rest.end()));

        // Fresh lists are built for every operation because each one consumes both of its
        // arguments.
        dateListNode *m = dateListMerge(listOf(c.a), listOf(c.b));
        EXPECT_EQ(datesOf(m), sortedOf(merged));
        dateListFree(m);
        dateListNode *i = dateListIntersect(listOf(c.a), listOf(c.b));
        EXPECT_EQ(datesOf(i), sortedOf(both));
        dateListFree(i);
        dateListNode *d = dateListMinus(listOf(c.a), listOf(c.b));
        EXPECT_EQ(datesOf(d), sortedOf(rest));
        dateListFree(d);
    }
    dateListFreePool();
}

TEST(DateList, MergeTakesTheNodeOfAFirstOnTies) {
    dateListNode *a = listOf({5}), *b = listOf({5});
    dateListNode *m = dateListMerge(a, b);
    EXPECT_EQ(m, a);
    // The second node is b itself, so merging relinks existing nodes and makes no copies.
    EXPECT_EQ(m->next, b);
    // Intersecting the doubled date with a single one keeps it once.
    dateListNode *i = dateListIntersect(m, listOf({5}));
    EXPECT_EQ(datesOf(i), std::vector<int>({5}));
    dateListFree(i);
    dateListFreePool();
}

TEST(DateList, NodesGoBackToThePool) {
    dateListFreePool();
    EXPECT_EQ(dateListPoolCount(), 0);
    dateListNode *l = listOf({1, 2, 3, 4});
    EXPECT_EQ(dateListPoolCount(), 0);
    dateListFree(dateListIntersect(l, listOf({2, 4})));
    // All six nodes come back: two matches freed as the result, two dates of l without a partner,
    // and the two nodes of the second list.
    EXPECT_EQ(dateListPoolCount(), 6);
    // New nodes are taken from the pool first.
    dateListNode *again = listOf({7, 8});
    EXPECT_EQ(dateListPoolCount(), 4);
    dateListFree(again);
    dateListFreePool();
    EXPECT_EQ(dateListPoolCount(), 0);
}

TEST(DateList, Clip) {
    struct {
        std::vector<int> list;
        int from, to;
        std::vector<int> want;
    } cases[] = {
        {{1, 2, 3, 4, 5}, 2, 4, {2, 3, 4}},
        {{1, 2, 3}, 5, 9, {}},  // every date before from
        {{5, 6}, 1, 4, {}},     // every date after to
        {{1, 2, 3}, 1, 3, {1, 2, 3}},
        {{1, 2, 3}, 3, 1, {}},  // from after to
        {{}, 1, 3, {}},
        {{2, 2, 4}, 2, 2, {2, 2}},
    };
    for (auto &c : cases) {
        // Starting from an empty pool makes the count below equal to the number of nodes the clip
        // dropped.
        dateListFreePool();
        dateListNode *l = listOf(c.list);
        dateListNode *r = dateListClip(c.from, c.to, l);
        EXPECT_EQ(datesOf(r), c.want) << c.from << ".." << c.to;
        // Both bounds are inclusive: clipping 1 to 5 with 2 and 4 keeps three dates and returns
        // two nodes to the pool.
        EXPECT_EQ(dateListPoolCount(), static_cast<int>(c.list.size() - c.want.size()));
        dateListFree(r);
    }
    dateListFreePool();
}

TEST(DateList, InsertRemoveContains) {
    dateListNode *l = dateListInsert(5, nullptr);
    l = dateListInsert(3, l);
    l = dateListInsert(9, l);
    l = dateListInsert(7, l);
    EXPECT_EQ(datesOf(l), std::vector<int>({3, 5, 7, 9}));
    // Emptying the pool here touches only spare nodes, not those in l, and sets the count to zero
    // for the check after the removals.
    dateListFreePool();
    dateListNode *same = dateListInsert(7, l);  // already listed: no new node
    EXPECT_EQ(same, l);
    EXPECT_EQ(dateListCount(l), 4);
    EXPECT_EQ(dateListContains(7, l), 1);
    EXPECT_EQ(dateListContains(8, l), 0);
    l = dateListRemove(3, l);
    l = dateListRemove(8, l);
    EXPECT_EQ(datesOf(l), std::vector<int>({5, 7, 9}));
    // Only the node of 3 was released; removing 8, which is not listed, changes nothing.
    EXPECT_EQ(dateListPoolCount(), 1);
    dateListFree(l);
    dateListFreePool();
}

TEST(DateList, QueriesAndCopy) {
    dateListNode *l = listOf({10, 20});
    // Positions count from 1, and 0 is the answer for a position outside the list.
    EXPECT_EQ(dateListNth(0, l), 0);
    EXPECT_EQ(dateListNth(1, l), 10);
    EXPECT_EQ(dateListNth(2, l), 20);
    EXPECT_EQ(dateListNth(3, l), 0);
    dateListNode *c = dateListCopy(l);
    EXPECT_NE(c, l);
    EXPECT_EQ(dateListEqual(l, c), 1);
    dateListNode *longer = listOf({10, 20, 30});
    // One list is a prefix of the other, so both argument orders are tried to show that neither
    // side may simply run out first.
    EXPECT_EQ(dateListEqual(l, longer), 0);
    EXPECT_EQ(dateListEqual(longer, l), 0);
    EXPECT_EQ(dateListEqual(nullptr, nullptr), 1);
    dateListFree(l);
    dateListFree(c);
    dateListFree(longer);
    dateListFreePool();
}

TEST(DateList, CursorYieldsEachNodeThenNull) {
    dateListNode *l = listOf({1, 2, 3});
    dateCursor *cur = dateCursorNew();
    ASSERT_NE(cur, nullptr);
    EXPECT_EQ(dateCursorSet(l, cur), cur);
    EXPECT_EQ(dateCursorNext(cur), l);
    // Take also returns the next node and moves on, so the following call yields the third node.
    EXPECT_EQ(dateCursorTake(cur), l->next);
    EXPECT_EQ(dateCursorNext(cur), l->next->next);
    EXPECT_EQ(dateCursorNext(cur), nullptr);
    EXPECT_EQ(dateCursorNext(cur), nullptr);
    dateCursorSet(l, cur);
    // After a reset the cursor yields null at once, although a list had just been set.
    dateCursorReset(cur);
    EXPECT_EQ(dateCursorNext(cur), nullptr);
    EXPECT_EQ(dateCursorStub(), 0);
    dateCursorFree(cur);
    // The cursor only walks the list, so the list is freed separately.
    dateListFree(l);
    dateListFreePool();
}
