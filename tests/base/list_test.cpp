/*
 * Exercises the circular linked list: linking, observer events, splicing, sorting, walking,
 * iterators, copying and error reports. Entries carry a short text, so a list's order can be
 * compared as one string. Observers attached by the helpers append to one shared vector of event
 * strings, which the fixture clears, together with listErrorNum, before each fixture test. Log
 * messages are checked by running a call while stderr is captured. Entries still linked are left
 * for listDestroy to release, while removed ones are freed by the test.
 */
#include "base/list.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "base/log.h"

using namespace qrn;

namespace {

// The links are in the base class, so an entry is its own list node and a ListEntry pointer can be
// cast back to Item. The text holds at most 7 characters and the terminator.
struct Item : ListEntry {
    char text[8];
};

// Uses calloc so that the links start out null and the entry can be released with free, as the
// tests do after removing one.
Item *item(const char *text) {
    auto *it = static_cast<Item *>(std::calloc(1, sizeof(Item)));
    std::snprintf(it->text, sizeof it->text, "%s", text);
    return it;
}

// Accepts null because splice events carry no entry; those are recorded as "NULL".
const char *textOf(ListEntry *e) {
    return e ? static_cast<Item *>(e)->text : "NULL";
}

// The list is the head of its own ring, so the walk ends on returning to it. An empty list points
// to itself and gives "".
std::string contents(List *l) {
    std::string s;
    for (ListEntry *e = l->forw; e != l; e = e->forw) s += textOf(e);
    return s;
}

// Records every event with the list's count as it stood when the event came.
std::vector<std::string> events;
// Builds strings such as "o+a@0": the observer's tag, + for type 0 or - for another type, the
// entry's text, and the count.
int record(List *list, void *arg, ListEvent *ev) {
    events.push_back(std::string(static_cast<const char *>(arg)) + (ev->type == 0 ? "+" : "-") +
                     textOf(ev->entry) + "@" + std::to_string(list->numEnts));
    return 0;
}

// The tag serves both as the observer's name and as the argument handed to record, so events show
// which observer saw them. Without a select function the observer gets both enter and leave
// events.
ListObserver *watch(List *l, const char *tag, ListSelectFn select = nullptr) {
    // Event IDs and callbacks follow in pairs, and LIST_EVENT_NULL must end the variable
    // arguments.
    ListObserver *o = listObserverCreate(tag, const_cast<char *>(tag), select, LIST_EVENT_ENTER,
                                         record, LIST_EVENT_LEAVE, record, LIST_EVENT_NULL);
    EXPECT_NE(o, nullptr);
    EXPECT_EQ(listObserverAttach(o, l), 0);
    return o;
}

// Observers have to be allowed before watch is used, since attaching to a plain list fails.
List *observed(const char *name) {
    List *l = listCreate(name);
    listAllowObservers(l);
    return l;
}

struct Fixture : testing::Test {
    void SetUp() override {
        events.clear();
        listErrorNum = 0;
    }
};

using ListTest = Fixture;

// Initializes the log on the first call only; the static flag keeps later captures from opening it
// again. Only what fn writes to stderr is returned.
std::string captureLog(const std::function<void()> &fn) {
    static bool opened = false;
    if (!opened) {
        char prog[] = "listtest";
        qn_initlog(prog, nullptr, 1, "LOG_DEBUG3");
        opened = true;
    }
    testing::internal::CaptureStderr();
    fn();
    return testing::internal::GetCapturedStderr();
}

}  // namespace

TEST_F(ListTest, NewListIsEmpty) {
    List *l = listCreate(nullptr);
    ASSERT_NE(l, nullptr);
    EXPECT_STREQ(l->name, "");
    EXPECT_EQ(listGetFrontEntry(l), nullptr);
    EXPECT_EQ(listGetBackEntry(l), nullptr);
    ListIterator *it = listIteratorCreate("it");
    listIteratorAttach(it, l);
    // With no entries, a newly attached iterator is already at the end.
    EXPECT_EQ(listIteratorIsEndOfList(it), 1);
    listIteratorDestroy(it);
    listDestroy(l, nullptr);
}

TEST_F(ListTest, EventsComeBeforeTheCount) {
    List *l = observed("L");
    watch(l, "o");
    Item *a = item("a"), *b = item("b"), *c = item("c");
    listAddEntryBack(l, a);
    listAddEntryFront(l, b);
    listAddEntryAfter(l, b, c);
    EXPECT_EQ(contents(l), "bca");
    listRemoveEntry(l, c);
    // Each number is the count before the change: c enters at 2 as the third entry and leaves at
    // 3.
    EXPECT_EQ(events, (std::vector<std::string>{"o+a@0", "o+b@1", "o+c@2", "o-c@3"}));
    EXPECT_EQ(l->numEnts, 2);
    std::free(c);
    events.clear();
    listDestroy(l, nullptr);  // every entry leaves, observers are freed (ASan checks)
    EXPECT_EQ(events, (std::vector<std::string>{"o-b@2", "o-a@1"}));
}

TEST_F(ListTest, NoObserverAndSelectFiltering) {
    List *l = observed("L");
    listAddEntryBack(l, item("a"));  // allowed, but nobody watches
    EXPECT_TRUE(events.empty());
    // A select function returning 0 holds the event back. The first observer therefore records
    // nothing, and the second passes only type 1, the leave events.
    watch(l, "never", [](void *, ListEvent *) { return 0; });
    watch(l, "leaves", [](void *, ListEvent *ev) { return ev->type == 1 ? 1 : 0; });
    listAddEntryBack(l, item("b"));
    EXPECT_TRUE(events.empty());
    listDestroyAllEntries(l, nullptr);
    EXPECT_EQ(events, (std::vector<std::string>{"leaves-a@2", "leaves-b@1"}));
    listDestroy(l, nullptr);
}

TEST_F(ListTest, NeverLinkedRemoveIsANoOp) {
    List *l = observed("L");
    watch(l, "o");
    listAddEntryBack(l, item("a"));
    // Zeroed links mark an entry that was never linked. Removing it must not log, change the count
    // or notify; the single event counted below comes from adding "a".
    Item loose{};
    std::string log = captureLog([&] { listRemoveEntry(l, &loose); });
    EXPECT_EQ(log, "");
    EXPECT_EQ(l->numEnts, 1);
    EXPECT_EQ(events.size(), 1u);
    listDestroy(l, nullptr);
}

TEST_F(ListTest, AppendAndSplice) {
    List *l1 = observed("one"), *l2 = observed("two");
    watch(l1, "o1");
    watch(l2, "o2");
    for (const char *t : {"a", "b"}) listAddEntryBack(l1, item(t));
    for (const char *t : {"c", "d", "e"}) listAddEntryBack(l2, item(t));
    events.clear();
    listAppendList(l1, l2);
    EXPECT_EQ(contents(l1), "abcde");
    EXPECT_EQ(l1->numEnts, 5);
    EXPECT_EQ(l2->numEnts, 0);
    EXPECT_EQ(contents(l2), "");
    // A splice sends one enter event with a null entry instead of one for each moved entry. The
    // count is still 2, as before the move, and the observer of l2 hears nothing.
    EXPECT_EQ(events, (std::vector<std::string>{"o1+NULL@2"}));
    listAppendList(l1, l2);  // an empty list2 changes nothing
    EXPECT_EQ(events.size(), 1u);

    for (const char *t : {"x", "y"}) listAddEntryBack(l2, item(t));
    events.clear();
    listInsertListAfter(l1, l1->forw, l2);
    EXPECT_EQ(contents(l1), "axybcde");
    EXPECT_EQ(l1->numEnts, 7);
    EXPECT_EQ(l2->numEnts, 0);
    // Unlike appending, this splice also tells the source's observers, with a leave event. Both
    // counts are from before the move: 5 in l1 and 2 in l2.
    EXPECT_EQ(events, (std::vector<std::string>{"o1+NULL@5", "o2-NULL@2"}));

    List *empty = listCreate("empty");
    listAddEntryBack(l2, item("z"));
    // A first list without entries is refused with a log message, and "z" stays in l2.
    std::string log = captureLog([&] { listInsertListAfter(empty, empty, l2); });
    EXPECT_NE(log.find("listInsertListAfter: expected a non-null list1 empty but got a null one"),
              std::string::npos)
        << log;
    EXPECT_EQ(l2->numEnts, 1);
    listDestroy(empty, nullptr);
    listDestroy(l1, nullptr);
    listDestroy(l2, nullptr);
}

TEST_F(ListTest, SortLeavesThenEnters) {
    List *l = observed("L");
    for (const char *t : {"c", "a", "b"}) listAddEntryBack(l, item(t));
    // Attached after the list is filled, so only the events of the sort are recorded.
    watch(l, "o");
    EXPECT_EQ(listSortEntries(l,
                              [](const void *x, const void *y) {
                                  // The comparator gets the addresses of array slots that hold
                                  // entry pointers, as with qsort, hence the extra dereference.
                                  return std::strcmp(textOf(*static_cast<ListEntry *const *>(x)),
                                                     textOf(*static_cast<ListEntry *const *>(y)));
                              }),
              0);
    EXPECT_EQ(contents(l), "abc");
    // Sorting takes the entries out in their old order, c a b, with the count falling from 3, and
    // then adds them again as a b c, with the count rising from 0.
    EXPECT_EQ(events,
              (std::vector<std::string>{"o-c@3", "o-a@2", "o-b@1", "o+a@0", "o+b@1", "o+c@2"}));
    EXPECT_EQ(listSortEntries(l, nullptr), -1);
    listDestroy(l, nullptr);
}

TEST_F(ListTest, WalkOrders) {
    List *l = listCreate("L");
    for (const char *t : {"A", "B", "C"}) listAddEntryBack(l, item(t));
    // Value 2 walks from the back, 1 gives the same order as 0, and 3 yields just the last entry.
    struct {
        int flags;
        const char *order;
    } cases[] = {{0, "ABC"}, {1, "ABC"}, {2, "CBA"}, {3, "C"}};
    for (auto c : cases) {
        // Cleared for each case, because a walk may fill fewer than three slots; those left null
        // are skipped below.
        void *vec[3] = {};
        list2Vector(l, c.flags, vec, nullptr);
        std::string got;
        for (void *v : vec)
            if (v) got += textOf(static_cast<ListEntry *>(v));
        EXPECT_EQ(got, c.order) << c.flags;
        std::string shown;
        listDisplay(
            l, c.flags, [](ListEntry *e, void *s) { *static_cast<std::string *>(s) += textOf(e); },
            &shown);
        EXPECT_EQ(shown, c.order) << c.flags;
    }
    listDestroy(l, nullptr);
}

TEST_F(ListTest, CatStopsWhenFull) {
    List *l = listCreate("L");
    for (const char *t : {"ab", "cd", "ef"}) listAddEntryBack(l, item(t));
    // "abcd" and its terminator take 5 of the 6 bytes, while adding "ef" would need 7. The call
    // fails but leaves the whole entries that fitted, properly terminated.
    char buf[6];
    std::string log = captureLog([&] {
        EXPECT_EQ(
            listCat(
                l, 1, buf, sizeof buf, [](ListEntry *e, void *) { return textOf(e); }, nullptr),
            -1);
    });
    EXPECT_STREQ(buf, "abcd");
    EXPECT_NE(log.find("listCat: the provided buffer is not big enough"), std::string::npos) << log;
    char big[16];
    log = captureLog([&] {
        // The backward walk meets ef, cd and ab. The null string for cd is logged and left out,
        // and the call still succeeds.
        EXPECT_EQ(listCat(
                      l, 2, big, sizeof big,
                      [](ListEntry *e, void *) -> const char * {
                          return std::strcmp(textOf(e), "cd") == 0 ? nullptr : textOf(e);
                      },
                      nullptr),
                  0);
    });
    EXPECT_STREQ(big, "efab");
    EXPECT_NE(log.find("listCat: catFunc returned NULL string"), std::string::npos) << log;
    listDestroy(l, nullptr);
}

TEST_F(ListTest, IteratorWrapsAround) {
    List *l = listCreate("L");
    for (const char *t : {"a", "b"}) listAddEntryBack(l, item(t));
    ListIterator *it = listIteratorCreate("it");
    listIteratorAttach(it, l);
    ListEntry *e = nullptr;
    EXPECT_STREQ(textOf(listIteratorGetCurEntry(it)), "a");
    EXPECT_STREQ(textOf(listIteratorNext(it, &e)), "b");
    // The end is a position of its own between the last entry and the first: one step onto it
    // gives null, and the next step comes out at the other side. The same holds going backwards.
    EXPECT_EQ(listIteratorNext(it, &e), nullptr);
    EXPECT_EQ(e, nullptr);
    EXPECT_EQ(listIteratorIsEndOfList(it), 1);
    EXPECT_STREQ(textOf(listIteratorNext(it, &e)), "a");
    EXPECT_EQ(listIteratorPrev(it, &e), nullptr);
    EXPECT_STREQ(textOf(listIteratorPrev(it, &e)), "b");
    // A removed current entry keeps its links, so the walk goes on from it.
    ListEntry *b = e;
    listRemoveEntry(l, b);
    // "b" was the last entry, so its kept link leads to the list head, which counts as the end.
    EXPECT_EQ(listIteratorNext(it, &e), nullptr);
    // Must come after the step above, which still reads the links of the removed entry.
    std::free(b);
    Item stranger{};
    // An entry outside the list is refused with error 1, whereas the list's own first entry is
    // accepted below.
    std::string log = captureLog([&] { EXPECT_EQ(listIteratorSetCurEntry(it, &stranger, 1), -1); });
    EXPECT_EQ(listErrorNum, 1);
    EXPECT_NE(log.find("listIteratorSetCurEntry: failed to find the entry in list: L"),
              std::string::npos);
    EXPECT_EQ(listIteratorSetCurEntry(it, l->forw, 1), 0);
    EXPECT_EQ(listIteratorGetSubjectList(it), l);
    listIteratorDetach(it);
    EXPECT_EQ(listIteratorGetSubjectList(it), nullptr);
    EXPECT_EQ(listIteratorIsEndOfList(nullptr), 1);
    listIteratorDestroy(it);
    listDestroy(l, nullptr);
}

TEST_F(ListTest, ProcessAllEntriesMayFreeThem) {
    List *l = listCreate("L");
    for (const char *t : {"a", "b", "c"}) listAddEntryBack(l, item(t));
    // Static because a lambda passed as a plain function pointer cannot capture locals.
    static List *current;
    static int visits;
    current = l;
    visits = 0;
    // The callback removes and frees the entry it is given, so the walk must not read that entry
    // after the call. Three visits show that none was skipped.
    EXPECT_EQ(listProcessAllEntries(l,
                                    [](ListEntry *e) {
                                        ++visits;
                                        listRemoveEntry(current, e);
                                        std::free(e);
                                        return 0;
                                    }),
              0);
    EXPECT_EQ(visits, 3);
    EXPECT_EQ(l->numEnts, 0);
    parseLogClasses("LC_TRACE", nullptr);
    std::string log = captureLog([&] { listProcessAllEntries(l, [](ListEntry *) { return 0; }); });
    EXPECT_NE(log.find("listProcessAllEntries: list L has nothing."), std::string::npos) << log;
    log = captureLog([&] { EXPECT_EQ(listProcessAllEntries(l, nullptr), -1); });
    EXPECT_NE(log.find("listProcessAllEntries: proc is NULL for list L"), std::string::npos) << log;
    listDestroy(l, nullptr);
}

TEST_F(ListTest, Observers) {
    // Created without allowing observers, so attaching fails with error 3. The observer is
    // unharmed and is attached to another list further down.
    List *closed = listCreate("closed");
    ListObserver *o = listObserverCreate("o", nullptr, nullptr, LIST_EVENT_NULL);
    std::string log = captureLog([&] { EXPECT_EQ(listObserverAttach(o, closed), -1); });
    EXPECT_EQ(listErrorNum, 3);
    EXPECT_NE(log.find("listObserverAttach: list does not accept observers: \"closed\""),
              std::string::npos)
        << log;
    List *l = observed("L");
    listAddEntryBack(l, item("a"));
    EXPECT_EQ(listObserverAttach(o, l), 0);
    EXPECT_EQ(o->list, l);
    // Observers are counted in a list of their own, so attaching or detaching one leaves the entry
    // count at 1.
    EXPECT_EQ(l->observers->numEnts, 1);
    EXPECT_EQ(listObserverDetach(o, l), 0);
    EXPECT_EQ(o->list, nullptr);
    EXPECT_EQ(l->observers->numEnts, 0);
    EXPECT_EQ(l->numEnts, 1);
    // Once detached, the observer no longer belongs to a list, so the test has to destroy it
    // itself.
    listObserverDestroy(o);

    log = captureLog([&] {
        // One unknown event ID makes the whole creation fail, with null returned and error 1 set.
        EXPECT_EQ(listObserverCreate("bad", nullptr, nullptr, 5, record, LIST_EVENT_NULL), nullptr);
    });
    EXPECT_EQ(listErrorNum, 1);
    EXPECT_NE(log.find("listObserverCreate: invalid event ID (5) from the invoker"),
              std::string::npos);

    watch(l, "o");
    ListEvent odd{7, nullptr};
    log = captureLog([&] { EXPECT_EQ(listNotifyObservers(l, &odd), -1); });
    EXPECT_NE(log.find("listNotifyObservers: invalide event type (7)"), std::string::npos) << log;
    listDestroy(l, nullptr);
    listDestroy(closed, nullptr);
}

TEST_F(ListTest, NullArgumentsAreLoggedAndRefused) {
    std::string log = captureLog([&] {
        EXPECT_EQ(listInsertEntryBefore(nullptr, nullptr, nullptr), -1);
        EXPECT_EQ(listGetFrontEntry(nullptr), nullptr);
        EXPECT_EQ(listSearchEntry(nullptr, nullptr, nullptr, nullptr), nullptr);
    });
    EXPECT_EQ(listErrorNum, 1);
    EXPECT_NE(log.find("listInsertEntryBefore: expected a non-null list but got a null one"),
              std::string::npos)
        << log;
    List *l = listCreate("L");
    // May live on the stack because the refused insert never links it, so listDestroy does not
    // meet it.
    Item it{};
    log = captureLog([&] { EXPECT_EQ(listInsertEntryBefore(l, nullptr, &it), -1); });
    EXPECT_NE(log.find("listInsertEntryBefore: expected a non-null successor but got a null one"),
              std::string::npos)
        << log;
    // Reset first, since the calls above left it at 1 and would hide that listAppendList does not
    // set it.
    listErrorNum = 0;
    log = captureLog([&] { listAppendList(l, nullptr); });
    EXPECT_EQ(listErrorNum, 0);  // logged only
    EXPECT_NE(log.find("listAppendList: expected a non-null list2 but got a null one"),
              std::string::npos);
    listDestroy(l, nullptr);
}

TEST_F(ListTest, DuplicatesAndSearch) {
    List *l = listCreate("L");
    for (const char *t : {"a", "b"}) listAddEntryBack(l, item(t));
    // The size is that of the whole Item, so the text is copied along with the base part. The
    // differing first pointers show that the copy has entries of its own.
    List *copy = listDup(l, sizeof(Item));
    ASSERT_NE(copy, nullptr);
    EXPECT_STREQ(copy->name, "L");
    EXPECT_EQ(contents(copy), "ab");
    EXPECT_NE(copy->forw, l->forw);
    listDestroy(copy, nullptr);

    static int made;
    made = 0;
    // The second entry's copy function returns null, which makes the whole duplication fail
    // although the first entry was already copied.
    List *custom = listDup_Custom(
        l,
        [](ListEntry *e) -> ListEntry * {
            if (++made > 1) return nullptr;
            return item(textOf(e));
        },
        nullptr);
    EXPECT_EQ(custom, nullptr);  // the partial copy is freed (ASan checks)
    custom = listDup_Custom(
        l, [](ListEntry *e) -> ListEntry * { return item(textOf(e)); }, nullptr);
    EXPECT_EQ(contents(custom), "ab");
    listDestroy(custom, nullptr);

    EXPECT_EQ(listDup(nullptr, 8), nullptr);
    EXPECT_EQ(listErrorNum, 1);

    char key[] = "b";
    // The key reaches the callback as its second argument, and the entry for which the callback
    // returns 1 is the result.
    ListEntry *found = listSearchEntry(
        l, key,
        [](ListEntry *e, void *s, void *) {
            return std::strcmp(textOf(e), static_cast<char *>(s)) == 0 ? 1 : 0;
        },
        nullptr);
    EXPECT_STREQ(textOf(found), "b");
    listDestroy(l, nullptr);
}

TEST_F(ListTest, HeadsAndLinks) {
    ListHead *h = listHeadNew();
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->forw, h);
    EXPECT_EQ(h->numEnts, 0);
    // These entries are on the stack, so only the head is freed, although "b" is still linked to
    // it then.
    Item a{}, b{};
    // In a ring, the place before the head is the back, so linking a and then b there keeps them
    // in that order.
    listLinkBefore(h, &a);
    listLinkBefore(h, &b);
    EXPECT_EQ(h->forw, &a);
    EXPECT_EQ(h->back, &b);
    EXPECT_EQ(listUnlink(&a), &a);
    EXPECT_EQ(h->forw, &b);
    std::free(h);
    List rec;
    // Prepares a List that the test itself owns: it points to itself as an empty ring, has no name
    // and does not accept observers.
    listInitHead(&rec);
    EXPECT_EQ(rec.forw, &rec);
    EXPECT_EQ(rec.name, nullptr);
    EXPECT_EQ(rec.allowObservers, 0);
}

TEST_F(ListTest, ErrorTexts) {
    EXPECT_STREQ(listErrorText(0), "No Error");
    EXPECT_STREQ(listErrorText(3), "Permission denied for attaching observers");
    // 4 marks the end of the known codes and has a text of its own; for 5 the number is put into
    // the message.
    EXPECT_STREQ(listErrorText(4), "Last Error (no error)");
    EXPECT_STREQ(listErrorText(5), "Unknown error number 5");
    // listPerror takes its text from this global. The prefix and colon are left out when the
    // argument is null.
    listErrorNum = 2;
    testing::internal::CaptureStderr();
    listPerror("dup");
    listPerror(nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "dup: Memory allocation failed\nMemory allocation failed\n");
}
