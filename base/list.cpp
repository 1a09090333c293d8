/*
 * Maintains circular doubly linked lists in which the list record is itself a node: an empty list
 * points to itself, and a walk ends on meeting the list again. Entries carry their own links, so
 * linking allocates nothing and an entry can be in one list at a time. Insertions and removals
 * also keep the count and tell the observers, which are held in a second list of the same kind.
 * Iterators are small records that remember a list and a position. Bad arguments and failed
 * allocations are logged and, in some calls, noted in listErrorNum.
 */
#include "base/list.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/log.h"
#include "base/strutil.h"

namespace qrn {

// An index into the texts of listErrorText: 1 bad arguments, 2 out of memory, 3 observers refused.
// Success does not set it back to 0, so it tells of the last recorded failure only.
int listErrorNum = 0;

namespace {

// Logs a NULL argument of an operation; with setError the error number becomes 1.
void nullArg(const char *op, const char *arg, bool setError) {
    qn_log(LOG_ERR, "%s: expected a non-null %s but got a null one", op, arg);
    if (setError) listErrorNum = 1;
}

void allocFailed(const char *op) {
    qn_log(LOG_ERR, "%s: %s() failed, %m.", op, "calloc");
    listErrorNum = 2;
}

bool hasObservers(const List *list) {
    return list->allowObservers && list->observers && list->observers->numEnts > 0;
}

void tell(List *list, int type, ListEntry *entry) {
    if (!hasObservers(list)) return;
    // The event lives on this stack frame, so observers must not keep its address. Its entry is
    // NULL when a whole chain was moved.
    ListEvent event{type, entry};
    listNotifyObservers(list, &event);
}

const char *nameOf(const List *list) {
    return list->name ? list->name : "<NULL>";
}

// The walk order of the flags argument.
struct Walk {
    ListEntry *start;
    bool forward;
};

// Flag 1 walks forward, flag 2 starts at the back. So 0 and 1 go front to back, 2 goes back to
// front, and 3 visits just the last entry, since the step forward from it meets the list.
Walk walkOf(List *list, int flags) {
    if (flags == 0) flags = 1;
    return {(flags & 2) ? list->back : list->forw, (flags & 1) != 0};
}

// The neighbour is read before fn runs, so fn may unlink or free its own entry; a false result
// ends the walk.
template <typename Fn>
void walk(List *list, int flags, Fn fn) {
    Walk w = walkOf(list, flags);
    for (ListEntry *e = w.start; e != list;) {
        ListEntry *next = w.forward ? e->forw : e->back;
        if (!fn(e)) break;
        e = next;
    }
}

void freeEntry(ListEntry *entry) {
    std::free(entry);
}

void destroyObserverEntry(ListEntry *entry) {
    listObserverDestroy(static_cast<ListObserver *>(entry));
}

}  // namespace

// ---- lists ----

List *listCreate(const char *name) {
    auto *list = static_cast<List *>(std::calloc(1, sizeof(List)));
    char *copy = list ? putstr_(name) : nullptr;
    if (!copy) {
        std::free(list);
        allocFailed("listCreate");
        return nullptr;
    }
    // Zeroed links would not mark an empty list; the record must point to itself before any walk
    // or insertion.
    list->forw = list->back = list;
    list->name = copy;
    return list;
}

void listDestroy(List *list, ListEntryFn destroyFn) {
    if (!list) {
        nullArg("listDestroy", "list", false);
        return;
    }
    // Entries go first, while the observers still exist to be told of each leaving. The attached
    // observers are then destroyed with the list, so the caller must not destroy them again.
    listDestroyAllEntries(list, destroyFn);
    if (list->observers) listDestroy(list->observers, destroyObserverEntry);
    std::free(list->name);
    std::free(list);
}

int listAllowObservers(List *list) {
    if (!list) {
        nullArg("listAllowObservers", "list", true);
        return -1;
    }
    if (!list->observers) {
        list->observers = listCreate("Observer list");
        if (!list->observers) return -1;
    }
    list->allowObservers = 1;
    return 0;
}

ListEntry *listGetFrontEntry(List *list) {
    if (!list) {
        nullArg("listGetFrontEntry", "list", true);
        return nullptr;
    }
    return list->forw == list ? nullptr : list->forw;
}

ListEntry *listGetBackEntry(List *list) {
    if (!list) {
        nullArg("listGetBackEntry", "list", true);
        return nullptr;
    }
    return list->back == list ? nullptr : list->back;
}

// The other insertions of single entries end here. The entry must not be in a list already,
// because its links are overwritten unread, and nothing checks that successor belongs to list.
int listInsertEntryBefore(List *list, ListEntry *successor, ListEntry *entry) {
    const char *missing = !list ? "list" : !entry ? "entry" : !successor ? "successor" : nullptr;
    if (missing) {
        nullArg("listInsertEntryBefore", missing, true);
        return -1;
    }
    listLinkBefore(successor, entry);
    tell(list, LIST_EVENT_ENTER, entry);
    // Raised after the observers ran, so an enter function still sees the old count.
    list->numEnts++;
    return 0;
}

int listAddEntryAfter(List *list, ListEntry *pred, ListEntry *entry) {
    return listInsertEntryBefore(list, pred ? pred->forw : nullptr, entry);
}

int listAddEntryFront(List *list, ListEntry *entry) {
    return listInsertEntryBefore(list, list ? list->forw : nullptr, entry);
}

int listAddEntryBack(List *list, ListEntry *entry) {
    return listInsertEntryBefore(list, list, entry);
}

void listAppendList(List *list1, List *list2) {
    if (!list1 || !list2) {
        nullArg("listAppendList", !list1 ? "list1" : "list2", false);
        return;
    }
    if (list2->forw == list2) return;
    // Both ends are noted before list2 is emptied. The chain is relinked in constant time:
    // appending 3 entries to 2 gives one enter event without an entry and a count of 5.
    ListEntry *first = list2->forw, *last = list2->back;
    first->back = list1->back;
    list1->back->forw = first;
    last->forw = list1;
    list1->back = last;
    list2->forw = list2->back = list2;
    tell(list1, LIST_EVENT_ENTER, nullptr);
    list1->numEnts += list2->numEnts;
    list2->numEnts = 0;
}

void listInsertListAfter(List *list1, ListEntry *pred, List *list2) {
    const char *missing = !list1                 ? "list1"
                          : !list2               ? "list2"
                          : !pred                ? "pred"
                          : list1->forw == list1 ? "list1 empty"
                                                 : nullptr;
    if (missing) {
        nullArg("listInsertListAfter", missing, false);
        return;
    }
    if (list2->forw == list2) return;
    // The variable after is list1 itself when pred is the last entry; the same four links then
    // also move the back of the list.
    ListEntry *first = list2->forw, *last = list2->back, *after = pred->forw;
    first->back = pred;
    pred->forw = first;
    last->forw = after;
    after->back = last;
    list2->forw = list2->back = list2;
    tell(list1, LIST_EVENT_ENTER, nullptr);
    tell(list2, LIST_EVENT_LEAVE, nullptr);
    list1->numEnts += list2->numEnts;
    list2->numEnts = 0;
}

int listSortEntries(List *list, int (*compare)(const void *, const void *)) {
    if (!list || !compare) return -1;
    if (list->forw == list) return 0;
    std::size_t n = 0;
    for (ListEntry *e = list->forw; e != list; e = e->forw) ++n;
    auto **vec = static_cast<ListEntry **>(std::malloc(n * sizeof(ListEntry *)));
    if (!vec) return -1;
    std::size_t i = 0;
    for (ListEntry *e = list->forw; e != list; e = e->forw) vec[i++] = e;
    // The elements are entry pointers, so compare receives the addresses of two ListEntry
    // pointers. qsort promises no order among equal entries.
    std::qsort(vec, n, sizeof(ListEntry *), compare);
    // Emptying and refilling go through the normal calls, so observers hear a leave and later an
    // enter for each entry.
    listRemoveAllEntries(list);
    for (i = 0; i < n; ++i) listInsertEntryBefore(list, list, vec[i]);
    std::free(vec);
    return 0;
}

ListEntry *listSearchEntry(List *list, void *subject, int (*equalOp)(ListEntry *, void *, void *),
                           void *hint) {
    const char *missing = !list ? "list" : !subject ? "subject" : !equalOp ? "equal-op" : nullptr;
    if (missing) {
        nullArg("listSearchEntry", missing, true);
        return nullptr;
    }
    // Only a result of exactly 1 is a match; other non-zero values go on. The link is read after
    // the call, so equalOp must not free the entry.
    for (ListEntry *e = list->forw; e != list; e = e->forw)
        if (equalOp(e, subject, hint) == 1) return e;
    return nullptr;
}

void listRemoveEntry(List *list, ListEntry *entry) {
    if (!list || !entry) {
        nullArg("listRemoveEntry", !list ? "list" : "entry", false);
        return;
    }
    // An entry with zeroed links was never inserted; it is passed over without an event or a
    // change of the count.
    if (!entry->forw || !entry->back) return;
    listUnlink(entry);
    tell(list, LIST_EVENT_LEAVE, entry);
    list->numEnts--;
}

// The entries are only unlinked, not freed, so the caller needs other pointers to them.
void listRemoveAllEntries(List *list) {
    if (!list) {
        nullArg("listRemoveAllEntries", "list", false);
        return;
    }
    while (list->forw != list) listRemoveEntry(list, list->forw);
}

void listDestroyAllEntries(List *list, ListEntryFn destroyFn) {
    if (!list) {
        nullArg("listDestroyAllEntries", "list", false);
        return;
    }
    while (list->forw != list) {
        ListEntry *e = list->forw;
        // Removed before it is destroyed, so that the leave event refers to live memory.
        listRemoveEntry(list, e);
        (destroyFn ? destroyFn : freeEntry)(e);
    }
}

int listProcessAllEntries(List *list, int (*proc)(ListEntry *)) {
    static const char fname[] = "listProcessAllEntries";
    if (!list) {
        nullArg(fname, "list", false);
        return -1;
    }
    if (!proc) {
        qn_log(LOG_WARNING, "%s: proc is NULL for list %s", fname, nameOf(list));
        return -1;
    }
    if (list->forw == list) {
        if (qnLogClass & LC_TRACE)
            qn_log(LOG_DEBUG, "%s: list %s has nothing.", fname, nameOf(list));
        return 0;
    }
    int processed = 0, result = 0;
    for (ListEntry *e = list->forw; e != list;) {
        // Read before proc runs, so proc may remove or free its own entry but not the next one.
        ListEntry *next = e->forw;
        result = proc(e);
        // The first non-zero result stops the walk and is returned; that entry is not counted as
        // processed.
        if (result != 0) break;
        ++processed;
        e = next;
    }
    if (qnLogClass & LC_TRACE)
        qn_log(LOG_DEBUG, "%s: processed %d entries for list %s", fname, processed, nameOf(list));
    return result;
}

int listNotifyObservers(List *list, ListEvent *event) {
    static const char fname[] = "listNotifyObservers";
    if (!list || !event) {
        nullArg(fname, !list ? "list" : "event", true);
        return -1;
    }
    if (!list->observers) return 0;
    ListIterator iter{nullptr, nullptr, nullptr};
    listIteratorAttach(&iter, list->observers);
    // The step reads the observer's links after its functions ran, so these must not destroy the
    // observer itself.
    for (ListEntry *e = listIteratorGetCurEntry(&iter); e; listIteratorNext(&iter, &e)) {
        auto *obs = static_cast<ListObserver *>(e);
        if (qnLogClass & LC_TRACE)
            qn_log(LOG_DEBUG3, "%s: Notifying observer \"%s\" of the event <%d>", fname,
                   obs->name ? obs->name : "", event->type);
        // Without a select function the observer gets every event; a result of 0 skips just this
        // observer.
        if (obs->select && obs->select(obs->argument, event) == 0) continue;
        if (event->type == LIST_EVENT_ENTER) {
            if (obs->enter) obs->enter(list, obs->argument, event);
        } else if (event->type == LIST_EVENT_LEAVE) {
            if (obs->leave) obs->leave(list, obs->argument, event);
        } else {
            qn_log(LOG_ERR, "%s: invalide event type (%d)", fname, event->type);
            listErrorNum = 1;
            return -1;
        }
    }
    return 0;
}

int list2Vector(List *list, int flags, void **vector, void (*fn)(void **, int, ListEntry *)) {
    if (!list) {
        nullArg("list2Vector", "list", true);
        return -1;
    }
    // The size of vector is not known here: without fn the caller must provide room for one
    // pointer per entry.
    int i = 0;
    walk(list, flags, [&](ListEntry *e) {
        if (fn)
            fn(vector, i, e);
        else
            vector[i] = e;
        ++i;
        return true;
    });
    return 0;
}

int listDisplay(List *list, int flags, void (*displayFn)(ListEntry *, void *), void *arg) {
    if (!list || !displayFn) {
        nullArg("listDisplay", !list ? "list" : "displayFunc", false);
        return -1;
    }
    walk(list, flags, [&](ListEntry *e) {
        displayFn(e, arg);
        return true;
    });
    return 0;
}

int listCat(List *list, int flags, char *buffer, std::size_t size,
            const char *(*catFn)(ListEntry *, void *), void *arg) {
    static const char fname[] = "listCat";
    if (!list || !catFn) {
        nullArg(fname, !list ? "list" : "catFunc", false);
        return -1;
    }
    if (!buffer || size == 0) return -1;
    buffer[0] = '\0';
    std::size_t used = 0;
    int result = 0;
    walk(list, flags, [&](ListEntry *e) {
        const char *text = catFn(e, arg);
        if (!text) {
            qn_log(LOG_ERR, "%s: catFunc returned NULL string", fname);
            return true;
        }
        std::size_t n = std::strlen(text);
        // One byte is kept for the terminator. With size 6, "abc" and "de" fit, as 5 > 5 is false;
        // a further "f" gives -1 and leaves "abcde".
        if (used + n > size - 1) {
            qn_log(LOG_ERR, "%s: the provided buffer is not big enough", fname);
            result = -1;
            return false;
        }
        std::memcpy(buffer + used, text, n + 1);
        used += n;
        return true;
    });
    return result;
}

namespace {

// The empty list a duplicate starts from, named as the original; NULL after a message.
List *emptyCopyOf(List *list, const char *fname) {
    if (!list) {
        qn_log(LOG_ERR, "%s: expect a non-NULL list but get a NULL one", fname);
        listErrorNum = 1;
        return nullptr;
    }
    // Observers are not taken over: a new list starts without any.
    List *copy = listCreate(list->name);
    if (!copy)
        qn_log(LOG_ERR, "%s: %s() failed, %s.", fname, "listCreate", listErrorText(listErrorNum));
    return copy;
}

}  // namespace

List *listDup(List *list, std::size_t size) {
    static const char fname[] = "listDup";
    List *copy = emptyCopyOf(list, fname);
    if (!copy) return nullptr;
    // The copy always has room for its own links, whatever size says.
    std::size_t bytes = size < sizeof(ListEntry) ? sizeof(ListEntry) : size;
    for (ListEntry *e = list->forw; e != list; e = e->forw) {
        auto *c = static_cast<ListEntry *>(std::calloc(1, bytes));
        if (!c) {
            allocFailed(fname);
            listDestroy(copy, nullptr);
            return nullptr;
        }
        // A flat copy of size bytes: pointers inside the entry are then shared, and the copied
        // links are replaced by the insertion. size must not exceed the real size of the entries.
        std::memcpy(c, e, size);
        listInsertEntryBefore(copy, copy, c);
    }
    return copy;
}

List *listDup_Custom(List *list, ListEntry *(*dupFn)(ListEntry *), ListEntryFn freeFn) {
    List *copy = emptyCopyOf(list, "listDup_Custom");
    if (!copy) return nullptr;
    for (ListEntry *e = list->forw; e != list; e = e->forw) {
        // A NULL dupFn fails like a failed copy, at the first entry; an empty list is duplicated
        // without needing it.
        ListEntry *c = dupFn ? dupFn(e) : nullptr;
        if (!c) {
            listDestroy(copy, freeFn);
            qn_log(LOG_ERR, "No enough memory.\n");
            return nullptr;
        }
        listInsertEntryBefore(copy, copy, c);
    }
    return copy;
}

void listDump(List *list) {
    static const char fname[] = "listDump";
    if (!list || !(qnLogClass & LC_TRACE)) return;
    qn_log(LOG_DEBUG, "%s: Attaching iterator to the list <%s> numEnts=%d", fname, nameOf(list),
           list->numEnts);
    for (ListEntry *e = list->forw; e != list; e = e->forw)
        qn_log(LOG_DEBUG, "%s: Entry=<%p> is in list=<%s>", fname, static_cast<void *>(e),
               nameOf(list));
}

// Frees the record and its name only; entries and observers are left as they are.
void listFreeRecord(List *record) {
    if (!record) return;
    std::free(record->name);
    std::free(record);
}

void listFreeRecord(ListObserver *record) {
    if (!record) return;
    std::free(record->name);
    std::free(record);
}

void listInitHead(List *record) {
    if (!record) return;
    // Overwrites the whole record without freeing a former name, so it suits storage that holds no
    // live list.
    std::memset(static_cast<void *>(record), 0, sizeof *record);
    record->forw = record->back = record;
}

ListHead *listHeadNew() {
    auto *head = static_cast<ListHead *>(std::calloc(1, sizeof(ListHead)));
    if (head) head->forw = head->back = head;
    return head;
}

ListEntry *listLinkBefore(ListEntry *position, ListEntry *entry) {
    entry->forw = position;
    // The old position->back is needed by this line and the next, so it is overwritten last.
    entry->back = position->back;
    position->back->forw = entry;
    position->back = entry;
    return entry;
}

ListEntry *listUnlink(ListEntry *entry) {
    // Leaves the entry's own links, the count and the observers alone; listRemoveEntry adds the
    // last two.
    entry->back->forw = entry->forw;
    entry->forw->back = entry->back;
    return entry;
}

// ---- observers ----

ListObserver *listObserverCreate(const char *name, void *argument, ListSelectFn select, ...) {
    static const char fname[] = "listObserverCreate";
    auto *obs = static_cast<ListObserver *>(std::calloc(1, sizeof(ListObserver)));
    char *copy = obs ? putstr_(name) : nullptr;
    if (!copy) {
        std::free(obs);
        allocFailed(fname);
        return nullptr;
    }
    obs->name = copy;
    obs->argument = argument;
    obs->select = select;
    va_list ap;
    va_start(ap, select);
    for (;;) {
        // The arguments are pairs of an event id and its function, ended by LIST_EVENT_NULL.
        // Without that end the loop would read past the arguments; for a repeated id the last
        // function counts.
        int id = va_arg(ap, int);
        if (id == LIST_EVENT_NULL) break;
        if (id != LIST_EVENT_ENTER && id != LIST_EVENT_LEAVE) {
            qn_log(LOG_ERR, "%s: invalid event ID (%d) from the invoker", fname, id);
            listErrorNum = 1;
            va_end(ap);
            listFreeRecord(obs);
            return nullptr;
        }
        ListEventFn fn = va_arg(ap, ListEventFn);
        (id == LIST_EVENT_ENTER ? obs->enter : obs->leave) = fn;
    }
    va_end(ap);
    return obs;
}

// Does not unlink the observer, so an attached one has to be detached first.
void listObserverDestroy(ListObserver *observer) {
    if (!observer) {
        nullArg("listObserverDestroy", "observer", false);
        return;
    }
    listFreeRecord(observer);
}

int listObserverAttach(ListObserver *observer, List *list) {
    static const char fname[] = "listObserverAttach";
    if (!list || !observer) {
        nullArg(fname, !list ? "list" : "observer", true);
        return -1;
    }
    if (!list->allowObservers || !list->observers) {
        qn_log(LOG_ERR, "%s: list does not accept observers: \"%s\"", fname, nameOf(list));
        listErrorNum = 3;
        return -1;
    }
    // Added at the back, so observers are told in the order they were attached. The links are the
    // observer's only pair, so it can watch one list at a time.
    listInsertEntryBefore(list->observers, list->observers, observer);
    observer->list = list;
    return 0;
}

int listObserverDetach(ListObserver *observer, List *list) {
    if (!observer || !list) {
        nullArg("listObserverDetach", !observer ? "observer" : "list", false);
        return -1;
    }
    // The observer's own list field decides what it leaves; for one that is not attached this is
    // skipped and the result is still 0.
    if (observer->list && observer->list->observers)
        listRemoveEntry(observer->list->observers, observer);
    observer->list = nullptr;
    return 0;
}

// ---- iterators ----

ListIterator *listIteratorCreate(const char *name) {
    auto *iter = static_cast<ListIterator *>(std::calloc(1, sizeof(ListIterator)));
    char *copy = iter ? putstr_(name) : nullptr;
    if (!copy) {
        std::free(iter);
        allocFailed("listIteratorCreate");
        return nullptr;
    }
    iter->name = copy;
    return iter;
}

void listIteratorDestroy(ListIterator *iter) {
    if (!iter) {
        nullArg("listIteratorDestroy", "iterator", false);
        return;
    }
    std::free(iter->name);
    std::free(iter);
}

int listIteratorAttach(ListIterator *iter, List *list) {
    if (!iter || !list) {
        nullArg("listIteratorAttach", !iter ? "iterator" : "list", true);
        return -1;
    }
    iter->subject = list;
    // Starts on the first entry; in an empty list this is the list itself, which reads as the end.
    iter->current = list->forw;
    return 0;
}

void listIteratorDetach(ListIterator *iter) {
    if (!iter) {
        nullArg("listIteratorDetach", "iterator", false);
        return;
    }
    iter->subject = nullptr;
    iter->current = nullptr;
}

List *listIteratorGetSubjectList(ListIterator *iter) {
    if (!iter) {
        nullArg("listIteratorGetSubjectList", "iterator", true);
        return nullptr;
    }
    return iter->subject;
}

ListEntry *listIteratorGetCurEntry(ListIterator *iter) {
    if (!iter) {
        nullArg("listIteratorGetCurEntry", "iterator", true);
        return nullptr;
    }
    return iter->current == iter->subject ? nullptr : iter->current;
}

int listIteratorSetCurEntry(ListIterator *iter, ListEntry *entry, int check) {
    static const char fname[] = "listIteratorSetCurEntry";
    if (!iter || !entry) {
        nullArg(fname, !iter ? "iterator" : "entry", true);
        return -1;
    }
    // The check walks the list from the front. Without it the caller must know that entry belongs
    // to the subject, or later steps run through another list.
    if (check) {
        List *list = iter->subject;
        ListEntry *e = list ? list->forw : nullptr;
        while (e && e != list && e != entry) e = e->forw;
        if (!e || e != entry) {
            qn_log(LOG_ERR, "%s: failed to find the entry in list: %s", fname,
                   list ? nameOf(list) : "<NULL>");
            listErrorNum = 1;
            return -1;
        }
    }
    iter->current = entry;
    return 0;
}

namespace {

ListEntry *step(ListIterator *iter, ListEntry **entry, bool forward, const char *fname) {
    if (!iter) {
        nullArg(fname, "iterator", true);
        return nullptr;
    }
    ListEntry *result = nullptr;
    if (iter->current) {
        iter->current = forward ? iter->current->forw : iter->current->back;
        // At the end the position rests on the list itself, so a further step forward gives the
        // first entry again and a step back gives the last. A detached iterator stays at NULL.
        if (iter->current != iter->subject) result = iter->current;
    }
    if (entry) *entry = result;
    return result;
}

}  // namespace

ListEntry *listIteratorNext(ListIterator *iter, ListEntry **entry) {
    return step(iter, entry, true, "listIteratorNext");
}

ListEntry *listIteratorPrev(ListIterator *iter, ListEntry **entry) {
    return step(iter, entry, false, "listIteratorPrev");
}

int listIteratorIsEndOfList(ListIterator *iter) {
    if (!iter) {
        nullArg("listIteratorIsEndOfList", "iterator", true);
        return 1;
    }
    return iter->current == iter->subject ? 1 : 0;
}

// ---- errors ----

const char *listErrorText(int number) {
    static const char *const kTexts[] = {"No Error", "Bad arguments", "Memory allocation failed",
                                         "Permission denied for attaching observers",
                                         "Last Error (no error)"};
    static char unknown[64];
    // The bound must match the number of texts above. Other numbers use the static buffer, which
    // the next unknown number overwrites.
    if (number >= 0 && number < 5) return kTexts[number];
    std::snprintf(unknown, sizeof unknown, "Unknown error number %d", number);
    return unknown;
}

void listPerror(const char *text) {
    if (text) std::fprintf(stderr, "%s: ", text);
    std::fprintf(stderr, "%s\n", listErrorText(listErrorNum));
}

}  // namespace qrn
