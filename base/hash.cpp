/*
 * Keeps values under string keys in a table that owns its keys, entries and bucket array but,
 * depending on the call, not the values. Lookups and additions hash the key to a bucket and walk
 * that bucket's circular list; an addition links a new entry at the front and may first move all
 * entries to a larger array. One of the init functions must run before anything else, since the
 * allocators it stores serve all later work. Removal, destroy and reset differ mainly in what
 * becomes of the values.
 */
#include "base/hash.h"

#include "base/error.h"

#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace qrn {

namespace {

// Must stay ascending, since h_nextPrime_ takes the first fit; the last value is INT_MAX, so every
// n finds one.
constexpr int kPrimes[] = {17,        37,        79,         163,       331,      673,
                           1361,      2729,      5471,       10949,     21911,    43853,
                           87719,     175447,    350899,     701819,    1403641,  2807303,
                           5614657,   11229331,  22458671,   44917381,  89834777, 179669557,
                           359339171, 718678369, 1437356741, 2147483647};

char *stdStrdup(const char *s) {
    return ::strdup(s);
}

const char *keyText(const char *key) {
    return key ? key : "";
}

// An all-zero head reads as an empty bucket: with the C library's allocator the array comes from
// calloc, whose large blocks are fresh pages that cost nothing until a bucket is used.
HashLink *newBuckets(const HashTab *tab, int size) {
    auto n = static_cast<std::size_t>(size);
    if (tab->mallocFn == std::malloc)
        return static_cast<HashLink *>(std::calloc(n, sizeof(HashLink)));
    auto *b = static_cast<HashLink *>(tab->mallocFn(n * sizeof(HashLink)));
    // Other allocators give no promise of zeroed memory, so their heads are linked to themselves
    // one by one.
    if (b)
        for (int i = 0; i < size; ++i) h_initBucket_(&b[i]);
    return b;
}

// Both empty forms count: a zeroed head from calloc and a head linked to itself.
bool bucketEmpty(const HashLink *head) {
    return !head->next || head->next == head;
}

// The sum wraps as unsigned. For "a", 5381 * 33 + 97 = 177670, which is bucket 3 of 17 and, after
// growth, bucket 33 of 37.
unsigned hashIn(const char *key, int size) {
    unsigned h = 5381;
    for (const char *p = keyText(key); *p; ++p)
        h = h * 33 + static_cast<unsigned>(static_cast<signed char>(*p));
    return h % static_cast<unsigned>(size);
}

HashEnt *newEntry(HashTab *tab, const char *key, HashLink *head) {
    auto *ent = static_cast<HashEnt *>(tab->mallocFn(sizeof(HashEnt)));
    if (!ent) return nullptr;
    ent->key = tab->strdupFn(keyText(key));
    // If the key copy fails the bare entry is given back, and the table is unchanged because
    // nothing was linked or counted yet.
    if (!ent->key) {
        tab->freeFn(ent);
        return nullptr;
    }
    ent->value = nullptr;
    ent->prev = ent->next = nullptr;
    h_attachEnt_(ent, head);
    tab->numEnts++;
    return ent;
}

void freeAll(HashTab *tab, HashValueFreeFn valueFree, bool freeValues) {
    for (int i = 0; i < tab->size; ++i) {
        HashLink *head = &tab->buckets[i];
        while (!bucketEmpty(head)) {
            auto *ent = static_cast<HashEnt *>(head->next);
            h_detachEnt_(ent);
            tab->freeFn(ent->key);
            if (freeValues && ent->value) {
                if (valueFree)
                    valueFree(ent->value);
                else
                    tab->freeFn(ent->value);
            }
            tab->freeFn(ent);
        }
    }
    tab->freeFn(tab->buckets);
    // The NULL makes later lookups and additions fail and a second destroy return at once.
    tab->buckets = nullptr;
    tab->numEnts = 0;
}

}  // namespace

void h_initTab(HashTab *tab, int n) {
    h_initTabAlloc_(tab, n, std::calloc, std::malloc, std::free, stdStrdup);
}

void h_initTabAlloc_(HashTab *tab, int n, HashCallocFn callocFn, HashMallocFn mallocFn,
                     HashFreeFn freeFn, HashStrdupFn strdupFn) {
    tab->numEnts = 0;
    // 16 becomes 17 buckets through h_nextPrime_.
    if (n <= 0) n = 16;
    tab->callocFn = callocFn;
    tab->mallocFn = mallocFn;
    tab->freeFn = freeFn;
    tab->strdupFn = strdupFn;
    tab->size = h_nextPrime_(n);
    tab->buckets = newBuckets(tab, tab->size);
}

int h_nextPrime_(int n) {
    for (int p : kPrimes)
        if (p >= n) return p;
    return kPrimes[sizeof kPrimes / sizeof kPrimes[0] - 1];
}

unsigned h_hashKey_(const HashTab *tab, const char *key) {
    if (!tab || tab->size <= 0) return 0;
    return hashIn(key, tab->size);
}

HashEnt *h_findEnt_(const HashTab *tab, const char *key) {
    if (!tab || tab->numEnts == 0 || !tab->buckets || tab->size <= 0) return nullptr;
    return h_findInBucket_(key, &tab->buckets[h_hashKey_(tab, key)]);
}

HashEnt *h_addEnt_(HashTab *tab, const char *key, int *isNew) {
    if (!tab || !tab->buckets || tab->size <= 0) return nullptr;
    unsigned b = h_hashKey_(tab, key);
    if (HashEnt *ent = h_findInBucket_(key, &tab->buckets[b])) {
        if (isNew) *isNew = 0;
        return ent;
    }
    // Tested only after the lookup missed, so a known key never causes growth. With 17 buckets the
    // limit is 25.5: 26 entries are held, and the 27th key grows the table to 37.
    if (tab->numEnts >= 1.5 * tab->size) {
        h_growTab_(tab);
        // The bucket index depends on the size, so the one from before the growth may no longer
        // fit.
        b = h_hashKey_(tab, key);
    }
    HashEnt *ent = newEntry(tab, key, &tab->buckets[b]);
    if (ent && isNew) *isNew = 1;
    return ent;
}

HashEnt *h_addEntNum_(HashTab *tab, std::uint64_t num, int *isNew) {
    // The largest value has 20 digits, so 24 bytes hold any number. The number 7 and the text "7"
    // name the same entry.
    char key[24];
    std::snprintf(key, sizeof key, "%" PRIu64, num);
    return h_addEnt_(tab, key, isNew);
}

HashEnt *h_findEntNum_(const HashTab *tab, std::uint64_t num) {
    char key[24];
    std::snprintf(key, sizeof key, "%" PRIu64, num);
    return h_findEnt_(tab, key);
}

HashEnt *h_addEntOneBucket_(HashTab *tab, const char *key, int *isNew) {
    if (!tab || !tab->buckets || tab->size <= 0) return nullptr;
    // With size 1 every hash is 0, so h_findEnt_ finds these entries as well.
    if (tab->size > 1) tab->size = 1;
    if (HashEnt *ent = h_findInBucket_(key, &tab->buckets[0])) {
        if (isNew) *isNew = 0;
        return ent;
    }
    HashEnt *ent = newEntry(tab, key, &tab->buckets[0]);
    if (ent && isNew) *isNew = 1;
    return ent;
}

void h_removeEnt_(HashTab *tab, HashEnt *ent) {
    if (!tab || !ent) return;
    h_detachEnt_(ent);
    tab->freeFn(ent->key);
    // The value goes to freeFn, so it must come from a matching allocator; h_unlinkEnt_ serves the
    // other values.
    if (ent->value) tab->freeFn(ent->value);
    tab->freeFn(ent);
    tab->numEnts--;
}

void h_unlinkEnt_(HashTab *tab, HashEnt *ent) {
    if (!tab || !ent) return;
    h_detachEnt_(ent);
    tab->freeFn(ent->key);
    tab->freeFn(ent);
    tab->numEnts--;
}

HashEnt *h_iterStart_(HashTab *tab, HashIter *iter) {
    iter->table = tab;
    iter->bucketIndex = 0;
    iter->nextEnt = nullptr;
    iter->curHead = nullptr;
    if (!tab || !tab->buckets || tab->numEnts == 0) return nullptr;
    return h_iterNext_(iter);
}

HashEnt *h_iterNext_(HashIter *iter) {
    // Meeting the head again means the bucket is used up. The follower is noted before an entry is
    // handed out, which is why the caller may remove that entry but not its follower.
    if (iter->nextEnt && iter->nextEnt != iter->curHead) {
        auto *ent = static_cast<HashEnt *>(iter->nextEnt);
        iter->nextEnt = ent->next;
        return ent;
    }
    HashTab *tab = iter->table;
    if (!tab || !tab->buckets) return nullptr;
    while (iter->bucketIndex < tab->size) {
        HashLink *head = &tab->buckets[iter->bucketIndex++];
        if (bucketEmpty(head)) continue;
        iter->curHead = head;
        auto *ent = static_cast<HashEnt *>(head->next);
        iter->nextEnt = ent->next;
        return ent;
    }
    return nullptr;
}

void h_keepValues_(void *) {}

void h_destroyTab_(HashTab *tab, HashValueFreeFn valueFree) {
    if (!tab || !tab->buckets) return;
    freeAll(tab, valueFree, true);
}

void h_destroyTabAll_(HashTab *tab) {
    h_destroyTab_(tab, nullptr);
}

void h_resetTab_(HashTab *tab) {
    if (!tab) return;
    if (tab->buckets) freeAll(tab, nullptr, false);
    tab->numEnts = 0;
    tab->size = 0;
}

void h_copyTab_(HashTab **dest, HashTab *src, HashDupFn dupFn) {
    if (!dest || !src) return;
    qnerrno = QNE_NO_ERR;
    if (!*dest) {
        auto *t = static_cast<HashTab *>(src->callocFn(1, sizeof(HashTab)));
        if (!t) {
            qnerrno = QNE_NO_MEM;
            return;
        }
        // A table made here stays in *dest even when the copy later fails, for the caller to
        // destroy.
        h_initTabAlloc_(t, 0, src->callocFn, src->mallocFn, src->freeFn, src->strdupFn);
        *dest = t;
    }
    HashTab *dst = *dest;
    HashIter it;
    for (HashEnt *e = h_iterStart_(src, &it); e; e = h_iterNext_(&it)) {
        int isNew = 0;
        HashEnt *d = h_addEnt_(dst, e->key, &isNew);
        if (!d) {
            // Never a shorter copy reported as a whole one: the caller sees qnerrno 23.
            qnerrno = QNE_NO_MEM;
            return;
        }
        // A value an earlier copy shared without dupFn is the source's own: not ours to free.
        if (!isNew && d->value && d->value != e->value) dst->freeFn(d->value);
        d->value = dupFn ? dupFn(e->value) : e->value;
        // A NULL from dupFn for a non-NULL value counts as lack of memory; a NULL source value may
        // yield NULL without an error.
        if (d->value == nullptr && e->value != nullptr) {
            h_removeEnt_(dst, d);
            qnerrno = QNE_NO_MEM;
            return;
        }
    }
}

int h_isEmpty_(const HashTab *tab) {
    return tab->numEnts == 0 ? 1 : 0;
}

void h_initBucket_(HashLink *head) {
    head->prev = head->next = head;
}

void h_attachEnt_(HashLink *ent, HashLink *head) {
    if (!ent || !head || ent == head) return;
    // A zeroed head becomes circular here, on its first entry.
    if (!head->next) h_initBucket_(head);
    ent->next = head->next;
    ent->prev = head;
    head->next->prev = ent;
    head->next = ent;
}

void h_detachEnt_(HashLink *ent) {
    if (!ent || ent->next == ent) return;
    // The entry keeps its own old links, so it must be freed or attached again before further use.
    ent->prev->next = ent->next;
    ent->next->prev = ent->prev;
}

HashEnt *h_findInBucket_(const char *key, HashLink *head) {
    // A zeroed head has no circle to walk, and the loop below would follow its NULL.
    if (!head->next) return nullptr;
    const char *k = keyText(key);
    for (HashLink *l = head->next; l != head; l = l->next) {
        auto *ent = static_cast<HashEnt *>(l);
        if (std::strcmp(ent->key, k) == 0) return ent;
    }
    return nullptr;
}

void h_growTab_(HashTab *tab) {
    // Doubled in 64 bits, because twice a size above 1073741823 does not fit an int.
    long long twice = 2LL * tab->size;
    int newSize = h_nextPrime_(twice > INT_MAX ? INT_MAX : static_cast<int>(twice));
    if (newSize <= tab->size) return;
    // The new array comes first: when it cannot be had the table keeps working at its old size.
    HashLink *fresh = newBuckets(tab, newSize);
    if (!fresh) return;
    HashLink *old = tab->buckets;
    int oldSize = tab->size;
    tab->buckets = fresh;
    tab->size = newSize;
    tab->numEnts = 0;
    for (int i = 0; i < oldSize; ++i) {
        HashLink *head = &old[i];
        while (!bucketEmpty(head)) {
            auto *ent = static_cast<HashEnt *>(head->next);
            h_detachEnt_(ent);
            // Entries are relinked, not copied, so HashEnt pointers held by callers stay valid
            // across growth.
            h_attachEnt_(ent, &fresh[hashIn(ent->key, newSize)]);
            tab->numEnts++;
        }
    }
    tab->freeFn(old);
}

}  // namespace qrn
