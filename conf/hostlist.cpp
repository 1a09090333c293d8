// Condensed host lists: a counting automaton that validates and counts one bracket group, a
// width-keeping expansion of the group's items, and a parser that takes several groups one at a
// time.
#include "conf/hostlist.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/error.h"
#include "base/log.h"
#include "base/nomem.h"
#include "base/timetext.h"
#include "plat/core.h"

namespace qrn {

namespace {

// The expansion's last error (a batch code): 55 after a memory failure.
int g_lastError = 0;
// The scratch array of the one-group expansion.
char **g_scratch = nullptr;
int g_scratchCount = 0;
// The result arrays of the two entry points.
char **g_parsed = nullptr;
int g_parsedCount = 0;
char **g_expanded = nullptr;
int g_expandedCount = 0;

constexpr int kAccept = 99;
// Rows: state 0..8; columns: the character classes of condensedCharClass.
constexpr int kTransitions[9][8] = {
    {1, 1, 2, -1, 1, 1, -1, 1},        // 0 start
    {1, 1, 2, -1, 1, 1, kAccept, 1},   // 1 in the name
    {-1, -1, -1, -1, 3, -1, -1, -1},   // 2 after '['
    {4, 5, -1, 7, 3, -1, -1, 8},       // 3 in a start index
    {-1, -1, -1, -1, 3, -1, -1, -1},   // 4 after ','
    {-1, -1, -1, -1, 6, -1, -1, -1},   // 5 after '-'
    {4, -1, -1, 7, 6, -1, -1, -1},     // 6 in an end index
    {7, 7, -1, -1, 7, 7, kAccept, 7},  // 7 after the group
    {-1, -1, -1, -1, 6, -1, -1, -1},   // 8 after ':'
};
// The error pair raised by a refused transition, by the state it was taken from.
constexpr int kStateError[9][2] = {{344, 142}, {344, 142}, {341, 139}, {349, 147}, {343, 141},
                                   {342, 140}, {349, 147}, {344, 142}, {342, 140}};

void setPair(int *batchCode, int batch, int qn) {
    if (batchCode) *batchCode = batch;
    qnerrno = qn;
}

void setMemoryPair(int *batchCode) {
    g_lastError = 55;
    setPair(batchCode, 55, 98);
}

// Allocations go through here so that tests can make them fail.
void *allocBytes(std::size_t size) {
    plat::DWORD code;
    if (plat::injectedFault("malloc", &code)) return nullptr;
    return std::malloc(size);
}

void *reallocBytes(void *ptr, std::size_t size) {
    plat::DWORD code;
    if (plat::injectedFault("realloc", &code)) return nullptr;
    return std::realloc(ptr, size);
}

char *copyText(const char *text, std::size_t len) {
    auto *copy = static_cast<char *>(allocBytes(len + 1));
    if (copy == nullptr) return nullptr;
    std::memcpy(copy, text, len);
    copy[len] = '\0';
    return copy;
}

// Grows *array to hold `more` further slots after `used`; false when the slot or byte count
// does not fit or memory runs out (the array is then unchanged).
bool growArray(char ***array, int used, std::int64_t more) {
    std::int64_t slots = static_cast<std::int64_t>(used) + more;
    if (more < 0 || slots > INT_MAX ||
        static_cast<std::uint64_t>(slots) > SIZE_MAX / sizeof(char *))
        return false;
    if (slots == 0) slots = 1;
    auto **grown = static_cast<char **>(
        reallocBytes(*array, static_cast<std::size_t>(slots) * sizeof(char *)));
    if (grown == nullptr) return false;
    *array = grown;
    return true;
}

void freeNames(char **names, int count) {
    if (names == nullptr) return;
    for (int i = 0; i < count; ++i) std::free(names[i]);
    std::free(names);
}

// The most an expansion may hold, its names and its array together: what a process of the
// 32-bit platform the system was designed for could ever allocate. A word asking for more is
// refused as a memory failure before anything is allocated, as it would fail there.
constexpr std::uint64_t kMaxExpansionBytes = std::uint64_t{2} << 30;
// Counts are held below this bound, so that products and sums of them cannot overflow.
constexpr std::int64_t kCountBound = std::int64_t{1} << 40;

std::int64_t boundedProduct(std::int64_t a, std::int64_t b) {
    if (a == 0 || b == 0) return 0;
    return a > kCountBound / b ? kCountBound : a * b;
}

// Whether `names` names of at most `nameLength` characters fit in the expansion's bound.
bool expansionFits(std::int64_t names, std::size_t nameLength) {
    const std::uint64_t each = nameLength + 1 + sizeof(char *);
    return names <= 0 || static_cast<std::uint64_t>(names) <= kMaxExpansionBytes / each;
}

// One index of an item: zeros read while the value is still 0, significant digits, value.
struct Index {
    int zeros = 0;
    int digits = 0;
    int value = 0;
};

void addDigit(Index &x, char c) {
    // Counters stop growing long before they could overflow: ten digits are refused anyway.
    if (x.value == 0 && c == '0') {
        if (x.zeros < 100) ++x.zeros;
        return;
    }
    if (x.digits < 100) ++x.digits;
    if (x.digits <= 9) x.value = x.value * 10 + (c - '0');
}

// A value of 0 shows one of its zeros as its digit.
void zeroAsDigit(Index &x) {
    if (x.value == 0) {
        --x.zeros;
        ++x.digits;
    }
}

// Validates and counts the item just read; 0, or -1 with the error pair set.
int finishItem(Index &s, Index &e, std::int64_t &count, int *batchCode) {
    if (s.zeros + s.digits >= 10 || e.zeros + e.digits >= 10) {
        setPair(batchCode, 346, 144);
        return -1;
    }
    if (e.value != 0 || e.zeros != 0 || e.digits != 0) {
        if (s.zeros + s.digits > e.zeros + e.digits) {
            setPair(batchCode, 347, 145);
            return -1;
        }
        if (s.value > e.value) {
            setPair(batchCode, 345, 143);
            return -1;
        }
        count += static_cast<std::int64_t>(e.value) - s.value + 1;
    } else {
        count += 1;
    }
    if (s.value == 0) --s.zeros;
    if (e.value == 0) --e.zeros;
    if (s.zeros < e.zeros) {
        setPair(batchCode, 348, 146);
        return -1;
    }
    s = Index{};
    e = Index{};
    return 0;
}

// Reads one item "a", "a-b" or "a:b" of [p, end); false when it is none. A lone index is its own
// end.
bool readItem(const char *p, const char *end, Index &s, Index &e) {
    s = Index{};
    e = Index{};
    const char *q = p;
    while (q < end && *q >= '0' && *q <= '9') addDigit(s, *q++);
    if (q == p) return false;
    if (q == end) {
        e = s;
    } else {
        if (*q != '-' && *q != ':') return false;
        const char *r = ++q;
        while (q < end && *q >= '0' && *q <= '9') addDigit(e, *q++);
        if (q == r || q != end) return false;
    }
    zeroAsDigit(s);
    zeroAsDigit(e);
    return s.value <= e.value;
}

// Writes index i: the end's leading zeros, then i padded with zeros to the start's width less
// those zeros.
void writeIndex(std::string &out, const Index &s, const Index &e, int i) {
    if (e.zeros > 0) out.append(static_cast<std::size_t>(e.zeros), '0');
    std::string digits = std::to_string(i);
    int width = s.zeros + s.digits - (e.zeros > 0 ? e.zeros : 0);
    if (width > static_cast<int>(digits.size()))
        out.append(static_cast<std::size_t>(width) - digits.size(), '0');
    out += digits;
}

// Appends the names of a word of at most one group to *array (holding *count names). On memory
// failure returns false with *count the number of names the array then holds.
bool appendExpansion(const char *spec, char ***array, int *count) {
    const char *open = sjisStrchr(spec, '[');
    const char *close = sjisStrchr(spec, ']');
    if (open == nullptr || close == nullptr || close < open) {
        if (!growArray(array, *count, 1)) return false;
        char *copy = copyText(spec, std::strlen(spec));
        if (copy == nullptr) return false;
        (*array)[(*count)++] = copy;
        return true;
    }
    std::string_view prefix(spec, static_cast<std::size_t>(open - spec));
    const char *suffix = close + 1;
    const char *item = open + 1;
    std::string name;
    while (item <= close) {
        const char *stop = item;
        while (stop < close && *stop != ',') ++stop;
        Index s, e;
        if (readItem(item, stop, s, e)) {
            std::int64_t n = static_cast<std::int64_t>(e.value) - s.value + 1;
            if (!expansionFits(static_cast<std::int64_t>(*count) + n, std::strlen(spec)) ||
                !growArray(array, *count, n))
                return false;
            for (int i = s.value;; ++i) {
                name.assign(prefix);
                writeIndex(name, s, e, i);
                name += suffix;
                char *copy = copyText(name.data(), name.size());
                if (copy == nullptr) return false;
                (*array)[(*count)++] = copy;
                if (i == e.value) break;
            }
        }
        item = stop + 1;
    }
    return true;
}

// The bracket characters of the word; the trail byte of a two-byte character is none.
int countBrackets(const char *spec) {
    int n = 0;
    for (const char *p = spec; *p; ++p) {
        if (isSjisChar(p)) {
            ++p;
            continue;
        }
        if (*p == '[' || *p == ']') ++n;
    }
    return n;
}

bool traceOn() {
    return (qnLogClass.load() & (LC_EXEC | LC_TRACE)) != 0;
}

char **parserFail(char ***result, int *resultCount, int *count) {
    freeNames(*result, *resultCount);
    *result = nullptr;
    *resultCount = 0;
    if (count) *count = 0;
    return nullptr;
}

bool overLimit(const int *count, std::int64_t total, int limit, int *batchCode) {
    if (static_cast<std::int64_t>(*count) + total > limit) {
        setPair(batchCode, 375, 148);
        return true;
    }
    return false;
}

// What the parser will meet expanding `spec`: the count of its first group, the number of names
// it gives (the product of all its groups) and the running total it will reach (each group's
// count times the names before it, summed), all bounded. false, with qnerrno as it was, when a
// group does not count: the parser itself then reports it in its own order.
struct Plan {
    std::int64_t first = 0;
    std::int64_t names = 1;
    std::int64_t total = 0;
};

bool planExpansion(const char *spec, Plan &plan) {
    const int saved = qnerrno;
    int code = 0;
    const char *cur = spec;
    bool firstPart = true;
    std::string piece;
    for (;;) {
        const bool several = countBrackets(cur) > 2;
        const char *close = several ? sjisStrchr(cur, ']') : nullptr;
        if (several && close == nullptr) break;
        // Past the first part the text follows a name of the part before, which holds no
        // bracket and counts alike whatever its characters: one stands for all.
        piece.assign(firstPart ? "" : "x");
        if (several)
            piece.append(cur, static_cast<std::size_t>(close - cur) + 1);
        else
            piece.append(cur);
        std::int64_t n = countCondensedHosts(piece.c_str(), &code);
        if (n < 0) break;
        if (firstPart) plan.first = n;
        plan.names = boundedProduct(plan.names, n);
        plan.total = std::min(plan.total + plan.names, kCountBound);
        if (!several) return true;
        cur = close + 1;
        firstPart = false;
    }
    qnerrno = saved;
    return false;
}

}  // namespace

int condensedCharClass(int c) {
    switch (c) {
        case ',':
            return 0;
        case '-':
            return 1;
        case '[':
            return 2;
        case ']':
            return 3;
        case '\0':
            return 6;
        case ':':
            return 7;
        default:
            return (c >= '0' && c <= '9') ? 4 : 5;
    }
}

std::int64_t countCondensedHosts(const char *spec, int *batchCode) {
    if (spec == nullptr) {
        setPair(batchCode, 344, 142);
        return -1;
    }
    int state = 0;
    bool groupClosed = false;
    Index s, e;
    std::int64_t count = 0;
    for (const char *p = spec;; ++p) {
        // A two-byte character is one name character, as the expansion takes it.
        const bool twoBytes = isSjisChar(p) != 0;
        int next =
            kTransitions[state][twoBytes ? 5 : condensedCharClass(static_cast<unsigned char>(*p))];
        if (next == -1) {
            setPair(batchCode, kStateError[state][0], kStateError[state][1]);
            return -1;
        }
        if (next == kAccept) return count == 0 ? 1 : count;
        if (next == 3) addDigit(s, *p);
        if (next == 6) addDigit(e, *p);
        if (next == 4 || (next == 7 && !groupClosed)) {
            if (finishItem(s, e, count, batchCode) != 0) return -1;
            if (next == 7) groupClosed = true;
        }
        state = next;
        if (twoBytes) ++p;
        if (*p == '\0') break;
    }
    setPair(batchCode, 344, 142);
    return -1;
}

char **expandCondensedRanges(const char *spec, int *count) {
    if (spec == nullptr || count == nullptr) return nullptr;
    if (*count == 0) {
        g_scratch = nullptr;
        g_scratchCount = 0;
    }
    // The scratch array holds every name made so far, also when an exception ends the work.
    auto fail = [count]() -> char ** {
        freeNames(g_scratch, g_scratchCount);
        g_scratch = nullptr;
        g_scratchCount = 0;
        *count = 0;
        setMemoryPair(nullptr);
        return nullptr;
    };
    return noThrow(
        [&]() -> char ** {
            if (!appendExpansion(spec, &g_scratch, &g_scratchCount)) return fail();
            *count = g_scratchCount;
            return g_scratch;
        },
        fail);
}

char *appendCondensedStr(char *heap, const char *text) {
    if (text == nullptr) return heap;
    std::size_t old = heap ? std::strlen(heap) : 0, add = std::strlen(text);
    auto *grown = static_cast<char *>(reallocBytes(heap, old + add + 1));
    if (grown == nullptr) {
        setMemoryPair(nullptr);
        return heap;
    }
    std::memcpy(grown + old, text, add + 1);
    return grown;
}

namespace {

// Frees an array of names and the names when it goes out of scope.
struct NamesGuard {
    char **names;
    int count;
    ~NamesGuard() { freeNames(names, count); }
};

char **parseWord(const char *spec, int *count, int limit, int *batchCode, std::int64_t *total,
                 char ***result, int *resultCount, int keepCondensed) {
    if (spec == nullptr || count == nullptr || total == nullptr || result == nullptr ||
        resultCount == nullptr) {
        setPair(batchCode, 344, 142);
        return result && resultCount ? parserFail(result, resultCount, count) : nullptr;
    }
    if (traceOn())
        qn_log(LOG_DEBUG, "%s:%d, condensed_str: %s.", "condensed_parser", __LINE__, spec);

    // Before the first name of a word is made, its whole expansion is weighed: a word that would
    // pass the limit only after millions of names, or that could never be held, is refused at
    // once with the error its expansion would end in.
    Plan plan;
    if (*total == 0 && planExpansion(spec, plan)) {
        if (static_cast<std::int64_t>(*count) + plan.first > limit ||
            (countBrackets(spec) > 2 && plan.total > limit)) {
            setPair(batchCode, 375, 148);
            return parserFail(result, resultCount, count);
        }
        if (!expansionFits(static_cast<std::int64_t>(*resultCount) + plan.names,
                           std::strlen(spec))) {
            setMemoryPair(batchCode);
            return parserFail(result, resultCount, count);
        }
    }

    if (countBrackets(spec) > 2) {
        const char *close = sjisStrchr(spec, ']');
        if (close == nullptr) {
            setPair(batchCode, 344, 142);
            return parserFail(result, resultCount, count);
        }
        std::string firstPart(spec, static_cast<std::size_t>(close - spec) + 1);
        char *first = appendCondensedStr(nullptr, firstPart.c_str());
        if (first == nullptr) {
            setPair(batchCode, 55, 98);
            return parserFail(result, resultCount, count);
        }
        const char *rest = close + 1;
        std::int64_t n = countCondensedHosts(first, batchCode);
        if (n < 0) {
            std::free(first);
            return parserFail(result, resultCount, count);
        }
        *total += n;
        if (overLimit(count, *total, limit, batchCode)) {
            std::free(first);
            return parserFail(result, resultCount, count);
        }
        int k = 0;
        char **names = expandCondensedRanges(first, &k);
        std::free(first);
        if (names == nullptr) {
            setPair(batchCode, 55, 98);
            return parserFail(result, resultCount, count);
        }
        // The expansion is ours now: the scratch array is forgotten by the next expansion.
        g_scratch = nullptr;
        g_scratchCount = 0;
        NamesGuard held{names, k};
        bool failed = false;
        std::string whole;
        for (int i = 0; i < k && !failed; ++i) {
            whole.assign(names[i]);
            whole += rest;
            char *text = copyText(whole.data(), whole.size());
            if (text == nullptr) {
                setMemoryPair(batchCode);
                failed = true;
                break;
            }
            int inner = 0;
            if (condensed_parser(text, &inner, limit, batchCode, total, result, resultCount,
                                 keepCondensed) == nullptr)
                failed = true;
            std::free(text);
        }
        if (failed) return parserFail(result, resultCount, count);
        *count = *resultCount;
        return *result;
    }

    std::int64_t n = countCondensedHosts(spec, batchCode);
    if (n < 0) return parserFail(result, resultCount, count);
    *total += n;
    if (overLimit(count, *total, limit, batchCode)) return parserFail(result, resultCount, count);
    if (keepCondensed) {
        char *copy = nullptr;
        if (growArray(result, *resultCount, 1)) copy = copyText(spec, std::strlen(spec));
        if (copy == nullptr) {
            setMemoryPair(batchCode);
            return parserFail(result, resultCount, count);
        }
        (*result)[(*resultCount)++] = copy;
    } else {
        int k = 0;
        char **names = expandCondensedRanges(spec, &k);
        if (names == nullptr) {
            setMemoryPair(batchCode);
            return parserFail(result, resultCount, count);
        }
        g_scratch = nullptr;
        g_scratchCount = 0;
        if (!growArray(result, *resultCount, k)) {
            freeNames(names, k);
            setMemoryPair(batchCode);
            return parserFail(result, resultCount, count);
        }
        // The names move into the result array.
        for (int i = 0; i < k; ++i) (*result)[(*resultCount)++] = names[i];
        std::free(names);
    }
    if (traceOn())
        for (int i = 0; i < *resultCount; ++i)
            qn_log(LOG_DEBUG, "%s:%d, host: %s.", "condensed_parser", __LINE__, (*result)[i]);
    *count = *resultCount;
    return *result;
}

}  // namespace

char **condensed_parser(const char *spec, int *count, int limit, int *batchCode,
                        std::int64_t *total, char ***result, int *resultCount, int keepCondensed) {
    // The result array holds only whole names at any time: what an exception leaves there is
    // freed with the rest of the series.
    return noThrow(
        [&] {
            return parseWord(spec, count, limit, batchCode, total, result, resultCount,
                             keepCondensed);
        },
        [&]() -> char ** {
            setMemoryPair(batchCode);
            if (result == nullptr || resultCount == nullptr) return nullptr;
            return parserFail(result, resultCount, count);
        });
}

char **expandCondensedHostlist(const char *word, int *count, int limit, int *batchCode) {
    if (count == nullptr) {
        setPair(batchCode, 344, 142);
        return nullptr;
    }
    if (*count == 0) {
        g_expanded = nullptr;
        g_expandedCount = 0;
    }
    std::int64_t total = 0;
    return condensed_parser(word, count, limit, batchCode, &total, &g_expanded, &g_expandedCount,
                            0);
}

char **parseCondensedHostlist(const char *word, int *count, int limit, int *batchCode) {
    if (count == nullptr) {
        setPair(batchCode, 344, 142);
        return nullptr;
    }
    if (*count == 0) {
        g_parsed = nullptr;
        g_parsedCount = 0;
    }
    std::int64_t total = 0;
    return condensed_parser(word, count, limit, batchCode, &total, &g_parsed, &g_parsedCount, 1);
}

void expandCondensedIntoArray(const char *spec, int *count, char ***array) {
    if (spec == nullptr || count == nullptr || array == nullptr) return;
    if (*array == nullptr) *count = 0;
    auto fail = [&] {
        freeNames(*array, *count);
        *array = nullptr;
        *count = 0;
        setMemoryPair(nullptr);
    };
    noThrow(
        [&] {
            if (!appendExpansion(spec, array, count)) fail();
        },
        fail);
}

int expandCondensedLimited(const char *spec, int *count, int limit, int *batchCode, char ***array) {
    if (count == nullptr || array == nullptr) {
        setPair(batchCode, 344, 142);
        return -1;
    }
    std::int64_t n = countCondensedHosts(spec, batchCode);
    if (n < 0) return -1;
    if (static_cast<std::int64_t>(*count) + n > limit) {
        setPair(batchCode, 375, 148);
        *count = 0;
        return -1;
    }
    expandCondensedIntoArray(spec, count, array);
    if (*array == nullptr) {
        if (batchCode) *batchCode = g_lastError;
        return -1;
    }
    return 0;
}

}  // namespace qrn
