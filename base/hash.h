// String-keyed chained hash table: prime bucket counts, DJB2 hashing, growth to at least twice the
// buckets at 1.5 entries per bucket. Each bucket is a circular list behind its head, newest entry
// first. All memory goes through the four allocation functions stored in the table.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qrn {

// Links shared by bucket heads and entries; an empty bucket's head points to itself, or is all
// zero when the bucket was never used.
struct HashLink {
    HashLink *prev;
    HashLink *next;
};

struct HashEnt : HashLink {
    void *value;  // the caller's; NULL when the entry is made
    char *key;    // the table's own copy
};

using HashCallocFn = void *(*)(std::size_t, std::size_t);
using HashMallocFn = void *(*)(std::size_t);
using HashFreeFn = void (*)(void *);
using HashStrdupFn = char *(*)(const char *);
// Passed each value by h_destroyTab_; h_keepValues_ keeps them.
using HashValueFreeFn = void (*)(void *);
// Makes the destination's value from a source value in h_copyTab_.
using HashDupFn = void *(*)(void *);

struct HashTab {
    HashLink *buckets;  // size heads, or NULL after a reset or destroy
    int numEnts;
    int size;
    HashCallocFn callocFn;  // only to make a destination table in h_copyTab_
    HashMallocFn mallocFn;  // bucket arrays and entries
    HashFreeFn freeFn;      // everything the table frees
    HashStrdupFn strdupFn;  // key copies
};

struct HashIter {
    HashTab *table;
    int bucketIndex;    // the next bucket to look at
    HashLink *nextEnt;  // the entry to hand out next within the current bucket
    HashLink *curHead;  // the head that ends the current bucket
};

// Sets up a table of at least n buckets (16 when n <= 0) with the C library's allocators.
// A failed bucket allocation leaves buckets NULL: lookups then fail and additions return NULL.
void h_initTab(HashTab *tab, int n);
// The same with the given allocation functions.
void h_initTabAlloc_(HashTab *tab, int n, HashCallocFn callocFn, HashMallocFn mallocFn,
                     HashFreeFn freeFn, HashStrdupFn strdupFn);
// The first listed prime not below n; 2147483647 above all of them.
int h_nextPrime_(int n);
// The key's bucket index: DJB2 over the bytes as signed characters, modulo size. A NULL key
// hashes as "". 0 when the table has no buckets.
unsigned h_hashKey_(const HashTab *tab, const char *key);
// The entry of the key, or NULL.
HashEnt *h_findEnt_(const HashTab *tab, const char *key);
// The entry of the key, made (value NULL) when missing; *isNew (when given) tells which. The
// table may grow first; when it cannot, it keeps its buckets. NULL when memory runs out or the
// table has no buckets.
HashEnt *h_addEnt_(HashTab *tab, const char *key, int *isNew);
// h_addEnt_ and h_findEnt_ with the number's decimal text as the key.
HashEnt *h_addEntNum_(HashTab *tab, std::uint64_t num, int *isNew);
HashEnt *h_findEntNum_(const HashTab *tab, std::uint64_t num);
// Like h_addEnt_, but all entries go into the first bucket (size drops to 1, never grows). Only
// for a table that holds nothing outside its first bucket.
HashEnt *h_addEntOneBucket_(HashTab *tab, const char *key, int *isNew);
// Unlinks and frees the entry, its key and its value (when not NULL). NULL does nothing.
void h_removeEnt_(HashTab *tab, HashEnt *ent);
// Unlinks and frees the entry and its key; the value stays the caller's. NULL does nothing.
void h_unlinkEnt_(HashTab *tab, HashEnt *ent);
// Starts a walk (bucket order, newest first within a bucket) and returns the first entry, or
// NULL. The entry just returned may be removed; nothing may be added during a walk.
HashEnt *h_iterStart_(HashTab *tab, HashIter *iter);
// The next entry of the walk, or NULL at its end.
HashEnt *h_iterNext_(HashIter *iter);
// Does nothing with a value: given to h_destroyTab_ it keeps the values.
void h_keepValues_(void *value);
// Frees every entry, key and the bucket array; each non-NULL value goes to valueFree, or to
// the table's free function when valueFree is NULL. size stays; buckets NULL, numEnts 0.
void h_destroyTab_(HashTab *tab, HashValueFreeFn valueFree);
// h_destroyTab_ freeing the values.
void h_destroyTabAll_(HashTab *tab);
// Frees every entry, key and the bucket array, keeping the values; buckets, numEnts, size 0.
void h_resetTab_(HashTab *tab);
// Copies every entry of src into *dest, made (17 buckets, src's allocators) when *dest is NULL.
// A key already in *dest has its old value freed first, unless that value is src's own. The
// value is dupFn(src value), or src's pointer itself (then shared) without dupFn. qnerrno is 0
// after a whole copy and 23 when memory ran out (the copy then stops; an entry whose value could
// not be made is not left in *dest).
void h_copyTab_(HashTab **dest, HashTab *src, HashDupFn dupFn);
// 1 when the table holds no entries, else 0.
int h_isEmpty_(const HashTab *tab);

// Internal steps, public for the table's users that link entries themselves.
void h_initBucket_(HashLink *head);
void h_attachEnt_(HashLink *ent, HashLink *head);
void h_detachEnt_(HashLink *ent);
HashEnt *h_findInBucket_(const char *key, HashLink *head);
// Grows the table to the first prime not below twice its size. Keeps the old buckets when the
// new array cannot be had.
void h_growTab_(HashTab *tab);

}  // namespace qrn
