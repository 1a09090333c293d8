/*
 * Gathers the set rows of a caller's table and of the base table into one listing of owned text
 * copies, then filters and prints them through a hash table. collect_conf_params fills the
 * listing, indexConfListing makes the hash entries point into its array, and dropping, printing
 * and sorting then work on that index. The listing must therefore outlive both the index and any
 * sorted array. freeConfListing releases the texts and the array, and also cleans up after a
 * failed collection.
 */
#include "base/conflist.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <initializer_list>

#include "base/error.h"
#include "base/log.h"
#include "base/strutil.h"
#include "base/timetext.h"
#include "plat/core.h"

namespace qrn {

namespace {

int rows(const ConfParam *table) {
    int n = 0;
    for (const ConfParam *r = table; r && r->name; ++r) ++n;
    return n;
}

}  // namespace

// Overwrites the listing's fields without freeing them, so a listing already filled must go
// through freeConfListing first.
int collect_conf_params(ConfListing *listing, ConfParam *table) {
    if (listing == nullptr || table == nullptr) {
        qn_log(LOG_ERR, "%s failed.", "collect_conf_params()");
        qnerrno = QNE_BAD_ARGS;
        return -1;
    }
    listing->count = 0;
    listing->timeText = nullptr;
    // An upper bound, since unset rows are counted here but skipped below.
    int total = rows(table) + rows(qrnParams);
    // Zeroed memory lets freeConfListing run on a partly filled entry. At least one element is
    // requested because calloc of zero may return NULL, which would read as a failure.
    listing->entries = static_cast<ConfListingEntry *>(
        std::calloc(static_cast<size_t>(total > 0 ? total : 1), sizeof(ConfListingEntry)));
    auto noMemory = [&]() {
        qn_log(LOG_ERR, "%s: %s() failed, %m.", "collect_conf_params", "malloc");
        freeConfListing(listing);
        qnerrno = QNE_NO_MEM;
        return -1;
    };
    if (listing->entries == nullptr) return noMemory();
    // The caller's rows come first, which gives them precedence in indexConfListing.
    for (ConfParam *t : {table, static_cast<ConfParam *>(qrnParams)}) {
        for (ConfParam *r = t; r && r->name; ++r) {
            if (r->value == nullptr) continue;
            ConfListingEntry &e = listing->entries[listing->count];
            e.key = putstr_(r->name);
            e.value = putstr_(r->value);
            // Counted before the check so that, if just one of the two copies failed, cleanup
            // still frees the other.
            ++listing->count;
            if (e.key == nullptr || e.value == nullptr) return noMemory();
        }
    }
    std::time_t now = plat::timeNow();
    // The runtime's ctime form with its newline, the day as two digits as the designed runtime
    // writes it; empty when the time cannot be formatted.
    char when[80];
    formatTimeText(0, 1, &now, when, sizeof when - 1);
    if (when[0]) std::strcat(when, "\n");
    const char *text = when;
    listing->timeText = putstr_(text);
    if (listing->timeText == nullptr) return noMemory();
    return 0;
}

int indexConfListing(ConfListing *listing, HashTab *tab) {
    if (listing == nullptr || tab == nullptr) {
        qnerrno = QNE_BAD_ARGS;
        return -1;
    }
    h_initTab(tab, 277);
    for (int i = 0; i < listing->count; ++i) {
        ConfListingEntry *e = &listing->entries[i];
        if (e->key == nullptr || e->value == nullptr) continue;
        int isNew = 0;
        HashEnt *ent = h_addEnt_(tab, e->key, &isNew);
        // The first entry of a key wins: a key set in both tables shows the caller's value, and
        // the base duplicate stays in the listing unindexed.
        if (ent != nullptr && isNew) ent->value = e;
    }
    return 0;
}

int dropListedKeys(const char *const *keys, HashTab *tab, int check) {
    if (keys == nullptr || tab == nullptr) {
        qnerrno = QNE_BAD_ARGS;
        return -1;
    }
    // With check set, nothing is dropped if QRN_ENABLE_TAV is "N" or "n" and bit 0 of its flags is
    // set. collect_conf_params leaves flags at 0, so the value alone is not enough.
    if (check) {
        if (HashEnt *ent = h_findEnt_(tab, "QRN_ENABLE_TAV")) {
            auto *e = static_cast<ConfListingEntry *>(ent->value);
            if (e != nullptr && (e->flags & 1u) && e->value && ::strcasecmp(e->value, "N") == 0)
                return 0;
        }
    }
    for (const char *const *k = keys; *k; ++k)
        if (HashEnt *ent = h_findEnt_(tab, *k)) h_unlinkEnt_(tab, ent);
    return 0;
}

namespace {

void printEntry(const ConfListingEntry *e) {
    if (e != nullptr) std::printf("\t%s = %s\n", e->key, e->value);
}

}  // namespace

int printConfListing(HashTab *tab, const char *const *keys) {
    if (tab == nullptr) {
        qnerrno = QNE_BAD_ARGS;
        return -1;
    }
    // Given keys print in their own order and absent ones are passed over; without keys the order
    // is that of the hash table.
    if (keys != nullptr) {
        for (const char *const *k = keys; *k; ++k)
            if (HashEnt *ent = h_findEnt_(tab, *k))
                printEntry(static_cast<ConfListingEntry *>(ent->value));
        return 0;
    }
    HashIter iter;
    for (HashEnt *ent = h_iterStart_(tab, &iter); ent; ent = h_iterNext_(&iter))
        printEntry(static_cast<ConfListingEntry *>(ent->value));
    return 0;
}

int cmpConfParamEntry(const void *a, const void *b) {
    const auto *x = *static_cast<const ConfListingEntry *const *>(a);
    const auto *y = *static_cast<const ConfListingEntry *const *>(b);
    // Byte order, so QRN_LOGDIR sorts before QRN_LOG_MASK: 'D' (68) is below '_' (95).
    return std::strcmp(x->key, y->key);
}

// The caller frees the returned array but not the entries, which belong to the listing. An empty
// index gives a non-NULL array and count 0.
ConfListingEntry **sortConfListing(HashTab *tab, int *count) {
    if (tab == nullptr) {
        qnerrno = QNE_BAD_ARGS;
        return nullptr;
    }
    int cap = 100, n = 0;
    auto **out = static_cast<ConfListingEntry **>(std::malloc(cap * sizeof(ConfListingEntry *)));
    if (out == nullptr) {
        qnerrno = QNE_ALLOC;
        return nullptr;
    }
    HashIter iter;
    for (HashEnt *ent = h_iterStart_(tab, &iter); ent; ent = h_iterNext_(&iter)) {
        if (ent->value == nullptr) continue;
        // Grows by 100 slots when full: 250 entries take the capacity from 100 to 200, then 300.
        if (n == cap) {
            cap += 100;
            auto **grown = static_cast<ConfListingEntry **>(
                std::realloc(out, static_cast<size_t>(cap) * sizeof(ConfListingEntry *)));
            if (grown == nullptr) {
                std::free(out);
                qnerrno = QNE_ALLOC;
                return nullptr;
            }
            out = grown;
        }
        out[n++] = static_cast<ConfListingEntry *>(ent->value);
    }
    std::qsort(out, static_cast<size_t>(n), sizeof(ConfListingEntry *), cmpConfParamEntry);
    if (count) *count = n;
    return out;
}

void printConfEntries(ConfListingEntry **entries, int count) {
    for (int i = 0; entries != nullptr && i < count; ++i) printEntry(entries[i]);
}

void freeConfListing(ConfListing *listing) {
    if (listing == nullptr) return;
    for (int i = 0; listing->entries != nullptr && i < listing->count; ++i) {
        std::free(listing->entries[i].key);
        std::free(listing->entries[i].value);
        std::free(listing->entries[i].extra);
    }
    std::free(listing->entries);
    std::free(listing->timeText);
    // Cleared so that a second call finds nothing to free.
    listing->entries = nullptr;
    listing->timeText = nullptr;
    listing->count = 0;
}

}  // namespace qrn
