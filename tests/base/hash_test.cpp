/*
 * Drives the hash table through its plain C calls and checks growth, lookup, removal during a
 * walk, who frees the values, copying, and what is left when an allocation fails. Two references
 * run beside it: OrderModel repeats the bucket layout to predict the exact walk order, and a
 * std::unordered_map tells whether a key is new. Table cleans up for tests that use the default
 * allocators, while tests with allocators of their own pair h_initTabAlloc_ with h_destroyTab_ by
 * hand. The failure countdown and the free counter are shared by the whole file, so a test sets
 * them just before the call it measures.
 */
#include "base/hash.h"

#include <gtest/gtest.h>

#include "base/error.h"
#include "tests/support/allocfail.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

using namespace qrn;

namespace {

// Destroys with h_keepValues_, so a test may store addresses of locals as values and must free
// heap values itself. A table already reset or destroyed has null buckets, and the destructor then
// leaves it alone.
struct Table {
    HashTab tab{};
    explicit Table(int n = 0) { h_initTab(&tab, n); }
    ~Table() {
        if (tab.buckets) h_destroyTab_(&tab, h_keepValues_);
    }
};

// Copies each key into a string, so the result can be compared after the entries are gone.
std::vector<std::string> walk(HashTab *tab) {
    std::vector<std::string> keys;
    HashIter it;
    for (HashEnt *e = h_iterStart_(tab, &it); e; e = h_iterNext_(&it)) keys.push_back(e->key);
    return keys;
}

// The order the table must show: bucket index order, newest first in a bucket, with growth
// re-linking each old bucket's entries from its front.
struct OrderModel {
    std::vector<std::vector<std::string>> buckets;
    int numEnts = 0;
    explicit OrderModel(int size) : buckets(static_cast<std::size_t>(size)) {}
    // Starts at 5381 and takes h * 33 + c with unsigned wrap-around, each byte read as signed. For
    // "a" that is 5381 * 33 + 97 = 177670, which is bucket 3 of 17.
    static unsigned hash(const std::string &k, std::size_t size) {
        unsigned h = 5381;
        for (char c : k) h = h * 33 + static_cast<unsigned>(static_cast<signed char>(c));
        return h % size;
    }
    // A key already present returns before the growth check, so adding a duplicate can't change
    // the size or the order.
    void add(const std::string &k) {
        for (auto &b : buckets)
            for (auto &x : b)
                if (x == k) return;
        // The check runs before the insert: with 17 buckets the limit is 25.5, so 26 entries pass
        // it and the next new key grows the table to h_nextPrime_(34) = 37.
        if (numEnts >= 1.5 * static_cast<double>(buckets.size())) {
            std::vector<std::vector<std::string>> grown(
                static_cast<std::size_t>(h_nextPrime_(static_cast<int>(2 * buckets.size()))));
            for (auto &b : buckets)
                for (auto &x : b) {
                    auto &nb = grown[hash(x, grown.size())];
                    // Reading from the front and inserting at the front reverses entries that stay
                    // together: an old bucket c, b, a whose keys all land in one new bucket
                    // becomes a, b, c there.
                    nb.insert(nb.begin(), x);
                }
            buckets.swap(grown);
        }
        auto &b = buckets[hash(k, buckets.size())];
        b.insert(b.begin(), k);
        ++numEnts;
    }
    std::vector<std::string> order() const {
        std::vector<std::string> out;
        for (auto &b : buckets) out.insert(out.end(), b.begin(), b.end());
        return out;
    }
};

int freedCount = 0;
// Counts calls, not blocks, so a null pointer passed in would show up in the total too.
void countingFree(void *p) {
    ++freedCount;
    std::free(p);
}

int failMalloc = 0;  // > 0: that many more successes, then one failure
// The countdown fails the call that brings it to zero: 1 fails the very next call, 2 lets one
// through first. At zero it is off, and later calls go straight to malloc.
void *flakyMalloc(std::size_t n) {
    if (failMalloc > 0 && --failMalloc == 0) return nullptr;
    return std::malloc(n);
}
// Gets its memory without flakyMalloc, so duplicating a key doesn't move the failure countdown.
char *plainStrdup(const char *s) {
    return ::strdup(s);
}

}  // namespace

TEST(Hash, BucketCounts) {
    // Sizes come from a sparse list of primes, not from the nearest prime: 18 gives 37, although
    // 19 lies closer. Zero and negative requests get the smallest size, 17.
    struct {
        int n, size;
    } cases[] = {{0, 17}, {-1, 17}, {1, 17}, {17, 17}, {18, 37}, {5120, 5471}, {10949, 10949}};
    for (auto c : cases) {
        Table t(c.n);
        EXPECT_EQ(t.tab.size, c.size) << c.n;
        EXPECT_EQ(t.tab.numEnts, 0);
    }
    EXPECT_EQ(h_nextPrime_(1437356741), 1437356741);
    // Past the last smaller size the answer is the largest int, which maps to itself.
    EXPECT_EQ(h_nextPrime_(1437356742), 2147483647);
    EXPECT_EQ(h_nextPrime_(2147483647), 2147483647);
}

TEST(Hash, GrowsAtTheTwentySeventhKey) {
    Table t;
    std::vector<HashEnt *> ents;
    for (int i = 0; i < 26; ++i)
        ents.push_back(h_addEnt_(&t.tab, std::to_string(i).c_str(), nullptr));
    EXPECT_EQ(t.tab.size, 17);
    // Starts at -1, a value the call doesn't report, so a flag left unwritten would fail the
    // check.
    int isNew = -1;
    ents.push_back(h_addEnt_(&t.tab, "26", &isNew));
    EXPECT_EQ(isNew, 1);
    EXPECT_EQ(t.tab.size, 37);
    EXPECT_EQ(t.tab.numEnts, 27);
    // Entries keep their addresses across growth.
    for (int i = 0; i < 27; ++i) EXPECT_EQ(h_findEnt_(&t.tab, std::to_string(i).c_str()), ents[i]);
}

TEST(Hash, ExistingKeyIsReturnedUnchanged) {
    Table t;
    int isNew = -1;
    HashEnt *e = h_addEnt_(&t.tab, "k", &isNew);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(isNew, 1);
    // A new entry comes with a null value; the caller fills it in through the returned pointer.
    EXPECT_EQ(e->value, nullptr);
    int v = 5;
    e->value = &v;
    EXPECT_EQ(h_addEnt_(&t.tab, "k", &isNew), e);
    EXPECT_EQ(isNew, 0);
    EXPECT_EQ(e->value, &v);
    EXPECT_EQ(t.tab.numEnts, 1);
}

TEST(Hash, SignedCharHashAndNullKey) {
    Table t;
    // Byte 0xE9 is -23 as a signed char, giving 177550 % 17 = 2. Read as unsigned it would be 233
    // and land in bucket 3, so the check tells the two apart.
    EXPECT_EQ(h_hashKey_(&t.tab, "\xE9"), (5381u * 33u - 23u) % 17u);
    EXPECT_EQ(h_hashKey_(&t.tab, nullptr), 5381u % 17u);
    EXPECT_EQ(h_hashKey_(&t.tab, nullptr), h_hashKey_(&t.tab, ""));
    // A null key is stored as the empty string, so both spellings reach the same entry.
    HashEnt *e = h_addEnt_(&t.tab, nullptr, nullptr);
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e->key, "");
    EXPECT_EQ(h_findEnt_(&t.tab, ""), e);
}

// A number is stored as its decimal text, so the numeric and the string calls share one set of
// keys.
TEST(Hash, NumberKeys) {
    Table t;
    HashEnt *e = h_addEntNum_(&t.tab, 42, nullptr);
    EXPECT_STREQ(e->key, "42");
    EXPECT_EQ(h_findEntNum_(&t.tab, 42), e);
    EXPECT_EQ(h_findEnt_(&t.tab, "42"), e);
    EXPECT_STREQ(h_addEntNum_(&t.tab, UINT64_MAX, nullptr)->key, "18446744073709551615");
}

TEST(Hash, RemoveEachEntryDuringTheWalk) {
    Table t;
    for (int i = 0; i < 100; ++i) {
        HashEnt *e = h_addEnt_(&t.tab, std::to_string(i).c_str(), nullptr);
        e->value = (i % 2) ? std::malloc(4) : nullptr;
    }
    std::map<std::string, int> seen;
    HashIter it;
    int n = 0;
    // The loop's h_iterNext_ runs after e has been removed, so the iterator must hold its next
    // position already and can't read it from e.
    for (HashEnt *e = h_iterStart_(&t.tab, &it); e; e = h_iterNext_(&it), ++n) {
        seen[e->key]++;
        // Ownership differs between the two: h_removeEnt_ is left to deal with the value, while
        // before h_unlinkEnt_ the test frees it itself.
        if (n % 2)
            h_removeEnt_(&t.tab, e);
        else {
            std::free(e->value);
            h_unlinkEnt_(&t.tab, e);
        }
    }
    EXPECT_EQ(n, 100);
    EXPECT_EQ(seen.size(), 100u);
    EXPECT_EQ(t.tab.numEnts, 0);
    EXPECT_EQ(h_isEmpty_(&t.tab), 1);
    EXPECT_EQ(h_iterStart_(&t.tab, &it), nullptr);
}

TEST(Hash, DestroyModes) {
    for (int mode = 0; mode < 3; ++mode) {
        HashTab tab;
        h_initTabAlloc_(&tab, 0, std::calloc, std::malloc, countingFree, plainStrdup);
        int kept = 7;
        void *heap = std::malloc(8);
        // Mode 1 stores the address of a local, which must not reach any free function; the heap
        // block then stays with the test, which frees it below.
        h_addEnt_(&tab, "a", nullptr)->value = mode == 1 ? static_cast<void *>(&kept) : heap;
        h_addEnt_(&tab, "b", nullptr);  // a NULL value is never passed on
        // Reset after the adds, so only frees made by the destroy are counted.
        freedCount = 0;
        if (mode == 0) {
            h_destroyTab_(&tab, nullptr);          // value freed by the table's free function
            EXPECT_EQ(freedCount, 2 + 2 + 1 + 1);  // 2 keys, 2 entries, 1 value, buckets
        } else if (mode == 1) {
            h_destroyTab_(&tab, h_keepValues_);
            EXPECT_EQ(freedCount, 2 + 2 + 1);
            std::free(heap);
        } else {
            // The value goes to std::free directly, past countingFree, so the count is 5 here too:
            // 2 keys, 2 entries and the buckets.
            h_destroyTab_(&tab, std::free);
            EXPECT_EQ(freedCount, 2 + 2 + 1);
        }
        EXPECT_EQ(tab.buckets, nullptr);
        EXPECT_EQ(tab.numEnts, 0);
        EXPECT_EQ(tab.size, 17);
        EXPECT_EQ(h_findEnt_(&tab, "a"), nullptr);
        h_destroyTab_(&tab, nullptr);  // a second destroy does nothing
    }
}

TEST(Hash, ResetKeepsValuesAndEmptiesTheTable) {
    Table t;
    int v;
    // The value is a local's address, so a reset that freed values would break here.
    h_addEnt_(&t.tab, "x", nullptr)->value = &v;
    h_resetTab_(&t.tab);
    EXPECT_EQ(t.tab.size, 0);
    EXPECT_EQ(t.tab.buckets, nullptr);
    EXPECT_EQ(h_findEnt_(&t.tab, "x"), nullptr);
    // A reset table has size 0 and refuses new keys until h_initTab gives it buckets again.
    EXPECT_EQ(h_addEnt_(&t.tab, "x", nullptr), nullptr);
    h_initTab(&t.tab, 5);
    EXPECT_NE(h_addEnt_(&t.tab, "x", nullptr), nullptr);
}

TEST(Hash, CopyIntoNewTableSharesValuesWithoutDup) {
    Table src;
    char *va = ::strdup("A");
    h_addEnt_(&src.tab, "a", nullptr)->value = va;
    // A null destination makes the copy allocate the table itself, which is why the test later
    // needs both h_destroyTab_ and std::free for it.
    HashTab *dst = nullptr;
    h_copyTab_(&dst, &src.tab, nullptr);
    ASSERT_NE(dst, nullptr);
    EXPECT_EQ(dst->size, 17);
    EXPECT_EQ(dst->freeFn, src.tab.freeFn);
    EXPECT_EQ(h_findEnt_(dst, "a")->value, va);
    // Copying again must not free the value the destination shares with the source.
    h_copyTab_(&dst, &src.tab, nullptr);
    EXPECT_STREQ(static_cast<char *>(h_findEnt_(dst, "a")->value), "A");
    // With dupFn, the destination's old (shared) value stays, the new one is a copy.
    h_copyTab_(&dst, &src.tab, [](void *v) -> void * { return ::strdup(static_cast<char *>(v)); });
    void *copy = h_findEnt_(dst, "a")->value;
    EXPECT_NE(copy, va);
    EXPECT_STREQ(static_cast<char *>(copy), "A");
    // A value of the destination's own is freed before it is replaced (ASan sees a leak else).
    h_copyTab_(&dst, &src.tab, nullptr);
    EXPECT_EQ(h_findEnt_(dst, "a")->value, va);
    // At this point the destination shares va with the source again; keeping values here leaves
    // the one free of va to the source's destroy.
    h_destroyTab_(dst, h_keepValues_);
    std::free(dst);
    h_destroyTab_(&src.tab, nullptr);
}

TEST(Hash, GrowthFailureKeepsTheOldTable) {
    HashTab tab;
    h_initTabAlloc_(&tab, 0, std::calloc, flakyMalloc, std::free, plainStrdup);
    for (int i = 0; i < 26; ++i) h_addEnt_(&tab, std::to_string(i).c_str(), nullptr);
    // Losing the bigger array isn't an error for the caller: the 27th key joins the 17 old
    // buckets, and growth is tried again at the next new key.
    failMalloc = 1;  // the new bucket array fails
    HashEnt *e = h_addEnt_(&tab, "26", nullptr);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(tab.size, 17);
    EXPECT_EQ(tab.numEnts, 27);
    for (int i = 0; i < 27; ++i) EXPECT_NE(h_findEnt_(&tab, std::to_string(i).c_str()), nullptr);
    // Growth comes before the entry is allocated, so the failed add still leaves 37 buckets, with
    // the count and the other keys unchanged.
    failMalloc = 2;  // the table grows now, but the entry fails
    EXPECT_EQ(h_addEnt_(&tab, "27", nullptr), nullptr);
    EXPECT_EQ(tab.size, 37);
    EXPECT_EQ(tab.numEnts, 27);
    EXPECT_EQ(h_findEnt_(&tab, "27"), nullptr);
    h_destroyTab_(&tab, nullptr);
}

TEST(Hash, OneBucket) {
    Table t;
    // The first call turns the 17-bucket table into a single chain, so the walk shows the keys
    // newest first whatever their hashes.
    for (const char *k : {"a", "b", "c"}) h_addEntOneBucket_(&t.tab, k, nullptr);
    EXPECT_EQ(t.tab.size, 1);
    EXPECT_EQ(walk(&t.tab), (std::vector<std::string>{"c", "b", "a"}));
    EXPECT_NE(h_findEnt_(&t.tab, "b"), nullptr);
}

TEST(Hash, RandomizedAgainstReferences) {
    std::mt19937 rng(12345);
    for (int round = 0; round < 20; ++round) {
        Table t(static_cast<int>(rng() % 40));
        OrderModel model(t.tab.size);
        std::unordered_map<std::string, int> ref;
        const int ops = 2000;
        for (int i = 0; i < ops; ++i) {
            std::string key;
            int len = static_cast<int>(rng() % 6);
            // Bytes run from 1 to 255, so no key holds an inner NUL, and those above 127 exercise
            // the signed hash. Lengths of 0 to 5 make repeats common.
            for (int j = 0; j < len; ++j) key += static_cast<char>(1 + rng() % 255);
            int isNew = -1;
            HashEnt *e = h_addEnt_(&t.tab, key.c_str(), &isNew);
            ASSERT_NE(e, nullptr);
            // Must be read before ref[key]++, which inserts the key.
            EXPECT_EQ(isNew, ref.count(key) ? 0 : 1);
            ref[key]++;
            model.add(key);
        }
        EXPECT_EQ(t.tab.numEnts, static_cast<int>(ref.size()));
        EXPECT_EQ(walk(&t.tab), model.order());
        for (auto &kv : ref) EXPECT_NE(h_findEnt_(&t.tab, kv.first.c_str()), nullptr);
        EXPECT_EQ(h_findEnt_(&t.tab, "not-there-at-all"), nullptr);
    }
}

namespace {

TEST(Hash, ACopyThatRunsOutOfMemorySaysSo) {
    HashTab src;
    h_initTab(&src, 0);
    for (int i = 0; i < 20; ++i) {
        int isNew = 0;
        HashEnt *e = h_addEnt_(&src, ("key" + std::to_string(i)).c_str(), &isNew);
        e->value = ::strdup(("value" + std::to_string(i)).c_str());
    }
    long failures = 0;
    qrntest::sweepAllocations([&](qrntest::AllocStep &step) {
        HashTab *dst = nullptr;
        step.run([&] {
            h_copyTab_(&dst, &src,
                       [](void *v) -> void * { return ::strdup(static_cast<char *>(v)); });
        });
        // Read before anything else runs, since later calls might change qnerrno.
        int err = qnerrno;
        int count = dst ? dst->numEnts : 0;
        if (step.failed()) {
            ++failures;
            EXPECT_EQ(err, 23) << step.n();
        } else {
            EXPECT_EQ(err, 0);
            EXPECT_EQ(count, 20);
        }
        // Whatever was copied has its value.
        HashIter it;
        for (HashEnt *e = dst ? h_iterStart_(dst, &it) : nullptr; e; e = h_iterNext_(&it))
            EXPECT_NE(e->value, nullptr);
        if (dst) {
            h_destroyTab_(dst, nullptr);
            std::free(dst);
        }
    });
    // More failures than there are entries shows that the sweep got past the table itself and into
    // the copying of entries.
    EXPECT_GT(failures, 20);
    h_destroyTab_(&src, nullptr);
}

}  // namespace
