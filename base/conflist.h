// Listing of the configuration in force: the set keys of a caller's table and of the base table,
// stamped with the time, indexed by key, printed as "\t%s = %s\n" lines in table or key order.
// The qrn.sudoers table holds secrets and is never listed.
#pragma once

#include <cstdint>

#include "base/confenv.h"
#include "base/hash.h"

namespace qrn {

// One listed key. The listing owns the texts.
struct ConfListingEntry {
    std::uint32_t flags;  // bit 0 is tested by dropListedKeys; collect_conf_params leaves 0
    char *key;
    char *value;
    char *extra;
};

struct ConfListing {
    int count;
    char *timeText;  // the local time in ctime form with its newline; "" when it cannot be had
    ConfListingEntry *entries;
};

// Fills the listing with the set rows of the caller's table, then of the base table.
// 0, or -1 with qnerrno 3 (a NULL argument) or 23 (memory). Free with freeConfListing.
int collect_conf_params(ConfListing *listing, ConfParam *table);
// Makes `tab` (277 buckets) and adds each entry that has a key and a value under its key (a key
// met twice keeps its first entry); the entries stay the listing's. 0, or -1 with qnerrno 3.
int indexConfListing(ConfListing *listing, HashTab *tab);
// Removes the listed keys (NULL-terminated) from the index without freeing their entries; with
// `check` set nothing is removed while the index holds QRN_ENABLE_TAV flagged (bit 0) with "N".
// 0, or -1 with qnerrno 3.
int dropListedKeys(const char *const *keys, HashTab *tab, int check);
// Prints "\t%s = %s\n" to the standard output for each listed key found, or for every entry in
// the index's walk order when keys is NULL. 0, or -1 with qnerrno 3 for a NULL index.
int printConfListing(HashTab *tab, const char *const *keys);
// A malloc array of the index's entries sorted by key in byte order (*count set); NULL with
// qnerrno 3 (NULL index) or 98 (memory). The caller frees the array, not the entries.
ConfListingEntry **sortConfListing(HashTab *tab, int *count);
// qsort comparison of two ConfListingEntry pointers by key.
int cmpConfParamEntry(const void *a, const void *b);
// Prints "\t%s = %s\n" for each entry of an array from sortConfListing.
void printConfEntries(ConfListingEntry **entries, int count);
// Frees every entry's texts, the time text and the array; the count becomes 0.
void freeConfListing(ConfListing *listing);

}  // namespace qrn
