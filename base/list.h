// Observable lists: named circular doubly-linked lists whose entries are caller records that
// begin with the two links, named cursors over them, and observers told of every entry that
// enters or leaves a list. Failures are logged and kept in listErrorNum.
#pragma once

#include <cstddef>

namespace qrn {

// The two links every entry begins with. The library touches nothing past them. A removed
// entry keeps its links as they were.
struct ListEntry {
    ListEntry *forw;
    ListEntry *back;
};

// A list is the sentinel of its own ring: the last entry's forw and the first entry's back
// point to it.
struct List : ListEntry {
    char *name;
    int numEnts;
    int allowObservers;
    List *observers;  // a list of ListObserver, NULL until listAllowObservers
};

// A bare head {forw, back, count} for callers that keep entries without a named list.
struct ListHead : ListEntry {
    int numEnts;
};

inline constexpr int LIST_EVENT_ENTER = 0;
inline constexpr int LIST_EVENT_LEAVE = 1;
// Ends the (event id, function) pairs of listObserverCreate.
inline constexpr int LIST_EVENT_NULL = 2;

struct ListEvent {
    int type;          // LIST_EVENT_ENTER or LIST_EVENT_LEAVE
    ListEntry *entry;  // NULL when a whole chain of entries moved at once
};

using ListSelectFn = int (*)(void *arg, ListEvent *event);
using ListEventFn = int (*)(List *list, void *arg, ListEvent *event);
using ListEntryFn = void (*)(ListEntry *entry);

struct ListObserver : ListEntry {
    char *name;
    List *list;  // the observed list, NULL while detached
    void *argument;
    ListSelectFn select;  // an observer whose select gives 0 is skipped for that event
    ListEventFn enter;
    ListEventFn leave;
};

struct ListIterator {
    char *name;
    List *subject;       // NULL while detached
    ListEntry *current;  // the list itself when the walk stands at its head
};

// The library's error number: 0 none, 1 bad arguments, 2 no memory, 3 observers refused.
extern int listErrorNum;

// ---- lists ----
// A new empty list named with a copy of name ("" for NULL); NULL with listErrorNum 2.
// Freed with listDestroy.
List *listCreate(const char *name);
// Removes every entry (observers see each leave) passing it to destroyFn or free, frees the
// observers, the name and the list.
void listDestroy(List *list, ListEntryFn destroyFn);
// Lets the list accept observers: 0; -1 for NULL or when the observer list cannot be made.
int listAllowObservers(List *list);
// The first or last entry; NULL when empty or for a NULL list.
ListEntry *listGetFrontEntry(List *list);
ListEntry *listGetBackEntry(List *list);
// Links entry before successor (an entry of the list, or the list to append), tells the
// observers, counts it: 0, or -1 for a NULL argument.
int listInsertEntryBefore(List *list, ListEntry *successor, ListEntry *entry);
// Links entry after pred (an entry of the list, or the list itself): 0 or -1.
int listAddEntryAfter(List *list, ListEntry *pred, ListEntry *entry);
int listAddEntryFront(List *list, ListEntry *entry);
int listAddEntryBack(List *list, ListEntry *entry);
// Moves every entry of list2 behind list1's last; one enter event (entry NULL) for list1.
void listAppendList(List *list1, List *list2);
// Moves every entry of list2 after pred in the non-empty list1; list1's observers get one enter
// and list2's one leave event, both with entry NULL.
void listInsertListAfter(List *list1, ListEntry *pred, List *list2);
// Sorts with qsort (compare gets pointers to entry pointers): every entry leaves, then enters
// in order. 0; -1 for a NULL argument or no memory.
int listSortEntries(List *list, int (*compare)(const void *, const void *));
// The first entry for which equalOp(entry, subject, hint) is 1, or NULL.
ListEntry *listSearchEntry(List *list, void *subject, int (*equalOp)(ListEntry *, void *, void *),
                           void *hint);
// Unlinks entry (its links stay as they were), tells the observers, uncounts it. An entry
// with a NULL link (never linked) is left alone.
void listRemoveEntry(List *list, ListEntry *entry);
void listRemoveAllEntries(List *list);
// Removes every entry, passing each to destroyFn or free.
void listDestroyAllEntries(List *list, ListEntryFn destroyFn);
// Calls proc on each entry from the front (proc may remove or free its entry) until one gives
// non-zero; returns that result, 0 when all gave 0, -1 for a NULL argument.
int listProcessAllEntries(List *list, int (*proc)(ListEntry *));
// Tells the list's observers of the event: 0; -1 for a NULL argument or an unknown type.
int listNotifyObservers(List *list, ListEvent *event);
// Walking flags: 0 counts as 1; 1 walks towards the back, else towards the front; 2 starts at
// the last entry. So 1 is front to back, 2 back to front, 3 the last entry only.
// Stores the i-th entry met in vector[i], or calls fn(vector, i, entry): 0, or -1 for NULL.
int list2Vector(List *list, int flags, void **vector, void (*fn)(void **, int, ListEntry *));
// Calls displayFn(entry, arg) for each entry in flags order: 0, or -1 for NULL.
int listDisplay(List *list, int flags, void (*displayFn)(ListEntry *, void *), void *arg);
// Empties buffer and appends catFn(entry, arg) for each entry in flags order while it fits in
// size - 1 characters: 0; -1 (after a message) at the first text that does not fit, or for NULL.
int listCat(List *list, int flags, char *buffer, std::size_t size,
            const char *(*catFn)(ListEntry *, void *), void *arg);
// A new list of the same name with a copy of the first size bytes of each entry; NULL with
// listErrorNum 1 (NULL list) or 2 (no memory; the partial copy is freed).
List *listDup(List *list, std::size_t size);
// A new list of the same name with dupFn of each entry; when dupFn gives NULL the copy is
// destroyed with freeFn and NULL returned.
List *listDup_Custom(List *list, ListEntry *(*dupFn)(ListEntry *), ListEntryFn freeFn);
// Logs the list's entries while the class LC_TRACE is on.
void listDump(List *list);
// Frees the name and the record of a list or an observer, touching nothing else.
void listFreeRecord(List *record);
void listFreeRecord(ListObserver *record);
// Clears a List in place and links it to itself (no name, no entries, no observers).
void listInitHead(List *record);
// A bare head linked to itself with count 0; NULL when out of memory. Freed with free.
ListHead *listHeadNew();
// Links entry before position (at the tail when position is a head) without counting or
// telling anybody; returns entry.
ListEntry *listLinkBefore(ListEntry *position, ListEntry *entry);
// Unlinks entry the same way; returns it.
ListEntry *listUnlink(ListEntry *entry);

// ---- observers ----
// An observer with a copy of name, argument and select, then (event id, ListEventFn) pairs
// ended by LIST_EVENT_NULL: id 0 sets enter, 1 leave. NULL with listErrorNum 1 for another id,
// 2 for no memory. Freed with listObserverDestroy.
ListObserver *listObserverCreate(const char *name, void *argument, ListSelectFn select, ...);
void listObserverDestroy(ListObserver *observer);
// Appends the observer to the list's observers: 0; -1 with listErrorNum 3 when the list does
// not accept observers, 1 for NULL.
int listObserverAttach(ListObserver *observer, List *list);
// Takes the observer off the list it is attached to (no event): 0, or -1 for NULL.
int listObserverDetach(ListObserver *observer, List *list);

// ---- iterators ----
// A detached iterator with a copy of name; NULL with listErrorNum 2. Freed with
// listIteratorDestroy.
ListIterator *listIteratorCreate(const char *name);
void listIteratorDestroy(ListIterator *iter);
// Attaches to list at its first entry: 0, or -1.
int listIteratorAttach(ListIterator *iter, List *list);
void listIteratorDetach(ListIterator *iter);
List *listIteratorGetSubjectList(ListIterator *iter);
// The current entry, NULL at the head.
ListEntry *listIteratorGetCurEntry(ListIterator *iter);
// Sets the current entry; with check, only to an entry found in the list: 0, or -1 with
// listErrorNum 1.
int listIteratorSetCurEntry(ListIterator *iter, ListEntry *entry, int check);
// Moves along forw (back), stores the new current entry (NULL at the head) and returns it;
// from the head the ring goes on to the first (last) entry.
ListEntry *listIteratorNext(ListIterator *iter, ListEntry **entry);
ListEntry *listIteratorPrev(ListIterator *iter, ListEntry **entry);
// 1 when the iterator stands at the head (also for NULL), else 0.
int listIteratorIsEndOfList(ListIterator *iter);

// ---- errors ----
// The text of an error number; "Unknown error number %d" in a static buffer for others.
const char *listErrorText(int number);
// Writes "text: " (when text is given), the text of listErrorNum and a newline to stderr.
void listPerror(const char *text);

}  // namespace qrn
