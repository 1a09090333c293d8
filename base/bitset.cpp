/*
 * Holds three independent toolkits: bit sets stored in 32-bit words, a base64 coder, and
 * arithmetic on amounts in units of 1024. A bit set owns its word array, which grows on adding,
 * while tests and removals beyond it do nothing. The integer conversions that go up a unit share
 * one rounding step, so they agree on results. The unit for limits is process-wide state settled
 * by the first getUnitForLimits call, and formatUnitValue returns a static buffer.
 */
#include "base/bitset.h"

#include <atomic>
#include <cctype>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/error.h"
#include "base/log.h"

namespace qrn {

// ---- bit sets ----

BitSet *bitSetCreate(int bits) {
    // The default of 2048 bits makes 64 words.
    if (bits < 1) bits = 2048;
    auto *set = static_cast<BitSet *>(std::calloc(1, sizeof(BitSet)));
    // Widened before the addition, since bits + 31 would overflow an int near INT_MAX. 33 bits
    // give 64 / 32 = 2 words.
    long long n = (static_cast<long long>(bits) + 31) / 32;
    if (set)
        set->words = static_cast<std::uint32_t *>(
            std::calloc(static_cast<std::size_t>(n), sizeof(std::uint32_t)));
    if (!set || !set->words) {
        // Either allocation may have failed; set is NULL or lacks its words, and free accepts both
        // cases.
        std::free(set);
        qnerrno = QNE_NO_MEM;
        return nullptr;
    }
    set->numWords = static_cast<int>(n);
    return set;
}

void bitSetFree(BitSet *set) {
    if (!set) return;
    std::free(set->words);
    std::free(set);
}

int bitSetTest(const BitSet *set, int bit) {
    // Tested by word, not by the number of bits asked for at creation: a set made for 33 bits also
    // answers for bits up to 63. Bit 70 is bit 6 of word 2.
    if (!set || bit < 0 || bit / 32 >= set->numWords) return 0;
    return (set->words[bit / 32] & (1u << (bit % 32))) != 0;
}

int bitSetAdd(BitSet *set, int bit) {
    if (!set || bit < 0) return -1;
    if (bit / 32 >= set->numWords) {
        // The rounded-up quotient is at least the target index, so adding 2 puts that index inside
        // and leaves a spare word or more. Bit 64 needs index 2 and gets 95 / 32 + 2 = 4 words.
        long long n = (static_cast<long long>(bit) + 31) / 32 + 2;
        auto *grown = static_cast<std::uint32_t *>(
            std::realloc(set->words, static_cast<std::size_t>(n) * sizeof(std::uint32_t)));
        // A failed realloc leaves the old block in place, so the set stays usable and unchanged.
        if (!grown) {
            qnerrno = QNE_NO_MEM;
            return -1;
        }
        // realloc does not clear the added part. This must run while numWords still holds the old
        // count, which marks where the new words start.
        std::memset(grown + set->numWords, 0,
                    static_cast<std::size_t>(n - set->numWords) * sizeof(std::uint32_t));
        set->words = grown;
        set->numWords = static_cast<int>(n);
    }
    set->words[bit / 32] |= 1u << (bit % 32);
    return 0;
}

void bitSetRemove(BitSet *set, int bit) {
    // A bit beyond the words already reads as clear, so there is no need to grow the set.
    if (!set || bit < 0 || bit / 32 >= set->numWords) return;
    set->words[bit / 32] &= ~(1u << (bit % 32));
}

// Keeps the array at its grown size, so refilling the set needs no new allocation up to that size.
void bitSetClear(BitSet *set) {
    if (!set || !set->words) return;
    std::memset(set->words, 0, static_cast<std::size_t>(set->numWords) * sizeof(std::uint32_t));
}

// ---- base64 ----

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The inverse of kAlphabet. '=' and white space give -1 like any foreign character, so the decoder
// must deal with them before calling this.
int sextet(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

// Packs 3 bytes into 24 bits and writes them as four 6-bit indexes into the alphabet. The bytes of
// "Ma" give the indexes 19, 22 and 4 plus one pad, so the text is "TWE=" and the result 5. Empty
// input gives an empty text and 1.
int base64Encode(const unsigned char *in, std::size_t len, char *out, std::size_t capacity) {
    // The result counts the text and its NUL: 4 characters per 3 bytes must fit an int.
    if (len > (static_cast<std::size_t>(INT_MAX) - 1) / 4 * 3) return -1;
    std::size_t o = 0;
    for (std::size_t i = 0; i < len; i += 3) {
        // A group writes 4 characters and needs 6 free, so o stays below capacity, the subtraction
        // cannot wrap, and room for the NUL remains after the last group.
        if (capacity - o < 6) return -1;
        unsigned v = static_cast<unsigned>(in[i]) << 16;
        if (i + 1 < len) v |= static_cast<unsigned>(in[i + 1]) << 8;
        if (i + 2 < len) v |= in[i + 2];
        out[o++] = kAlphabet[v >> 18 & 63];
        out[o++] = kAlphabet[v >> 12 & 63];
        out[o++] = i + 1 < len ? kAlphabet[v >> 6 & 63] : '=';
        out[o++] = i + 2 < len ? kAlphabet[v & 63] : '=';
    }
    if (o < capacity) out[o] = '\0';
    return static_cast<int>(o + 1);
}

// Collects 6 bits per character in acc and emits 3 bytes at each full group; what is left when the
// text ends is settled after the loop. With out NULL the capacity test and the writes are skipped,
// so a first call can size the buffer.
int base64Decode(const char *text, unsigned char *out, std::size_t capacity) {
    if (!text) return -1;
    std::size_t n = 0;
    unsigned acc = 0;
    int inGroup = 0;  // characters of the current group
    int pads = 0;     // '=' seen
    int need = 0;     // '=' the group needs once padding began
    for (const char *p = text; *p; ++p) {
        if (isSpace(*p)) continue;
        if (*p == '=') {
            if (pads == 0) {
                // One character carries only 6 bits, less than a byte, so padding can start only
                // after 2 characters (then 2 pads) or 3 (then 1).
                if (inGroup < 2) return -1;
                need = 4 - inGroup;
            }
            if (++pads > need) return -1;
            continue;
        }
        if (pads) return -1;  // data after padding
        int v = sextet(*p);
        if (v < 0) return -1;
        acc = acc << 6 | static_cast<unsigned>(v);
        if (++inGroup == 4) {
            if (out) {
                if (n + 3 > capacity) return -1;
                out[n] = static_cast<unsigned char>(acc >> 16);
                out[n + 1] = static_cast<unsigned char>(acc >> 8);
                out[n + 2] = static_cast<unsigned char>(acc);
            }
            n += 3;
            if (n > static_cast<std::size_t>(INT_MAX) - 3) return -1;  // the count must fit
            inGroup = 0;
            acc = 0;
        }
    }
    // Too many pads were refused in the loop, so this catches too few, as in "TQ=".
    if (pads != need) return -1;
    if (inGroup == 0) return static_cast<int>(n);
    if (pads == 0) return -1;  // a cut group without padding
    // Two characters hold 12 bits, which is 1 byte and 4 spare bits; three hold 18, which is 2
    // bytes and 2 spare bits. The shifts below drop the spare bits.
    int bytes = inGroup - 1;
    if (out) {
        // The bits the padding stands for must be zero.
        unsigned spare = inGroup == 2 ? (acc & 0xF) : (acc & 0x3);
        if (spare != 0) return -1;
        if (n + static_cast<std::size_t>(bytes) > capacity) return -1;
        if (inGroup == 2) {
            out[n] = static_cast<unsigned char>(acc >> 4);
        } else {
            out[n] = static_cast<unsigned char>(acc >> 10);
            out[n + 1] = static_cast<unsigned char>(acc >> 2);
        }
    }
    return static_cast<int>(n) + bytes;
}

// ---- size units ----

namespace {

// Decided once per process and read by the codecs of every thread.
std::atomic<int> limitUnit{-1};

constexpr std::int64_t kMiB = 1048576;

// Adding half a unit rounds a small positive amount to the nearest: 1535 gives 1 and 1536 gives 2.
// From 1 MiB up the fraction is simply dropped.
std::int64_t divideOnce(std::int64_t v) {
    if (v < kMiB) v += 512;
    return v / 1024;
}

}  // namespace

int getUnitForLimits(const char *text) {
    // Once decided, later calls do not look at their text, even if it is invalid.
    if (limitUnit != -1) return 0;
    if (!text || !*text) {
        limitUnit = 0;
        return 0;
    }
    static const char kLetters[] = "KMGTPEZ";
    const char *at = std::strchr(kLetters, std::toupper(static_cast<unsigned char>(text[0])));
    // Accepts "M", "mb" or "Mb", but not "MiB" or "M" followed by anything else.
    bool ok = at && text[0] != '\0' &&
              (text[1] == '\0' || ((text[1] == 'B' || text[1] == 'b') && text[2] == '\0'));
    if (!ok) {
        // Storing 0 also settles the unit, so the error is reported by this call and not by the
        // next ones.
        limitUnit = 0;
        qnerrno = QNE_BAD_CONF_ENV;
        return -1;
    }
    // The letters start at 'K' with index 0, while unit 0 means bytes, hence the 1: 'G' is at
    // index 2 and gives unit 3.
    limitUnit = static_cast<int>(at - kLetters) + 1;
    return 0;
}

int unitForLimits() {
    return limitUnit;
}

std::int64_t scaleUnits64(std::int64_t value, int fromUnit, int toUnit) {
    if (value == 0 || fromUnit == toUnit) return value;
    if (toUnit > fromUnit) {
        // Rounding happens at each step, not once at the end: 523776 becomes 512 and then 1,
        // though it is slightly less than half of 1 MiB.
        for (long long s = fromUnit; s < toUnit && value != 0; ++s) value = divideOnce(value);
        return value;
    }
    for (long long s = toUnit; s < fromUnit; ++s) {
        // Saturate where the next step would leave the 64-bit range.
        if (value > INT64_MAX / 1024) return UNIT_INFINITE;
        // INT64_MIN is an exact multiple of 1024, so the boundary quotient itself still multiplies
        // without overflow and only smaller values saturate.
        if (value < INT64_MIN / 1024) return INT64_MIN;
        value *= 1024;
    }
    return value;
}

std::int64_t scaleDownUnits64(std::int64_t value, int steps) {
    // -1 is also what unitForLimits returns while undecided, so an undecided unit leaves the
    // amount as it is.
    if (value <= 0 || steps == 0 || steps == -1) return value;
    for (int s = 0; s < steps && value != 0; ++s) value = divideOnce(value);
    return value;
}

float scaleUnitsFloat(float value, int fromUnit, int toUnit) {
    if (value == 0 || fromUnit == toUnit) return value;
    if (toUnit < fromUnit) {
        for (long long s = toUnit; s < fromUnit; ++s) value *= 1024;
        return value;
    }
    for (long long s = fromUnit; s < toUnit; ++s) {
        // No rounding here, unlike the integer versions. The negated test below also turns a
        // negative or NaN amount into 0.
        value /= 1024;
        if (!(value > 0)) return 0.0f;
    }
    return value;
}

// cap plays the part of infinity, and a value that already equals it is not scaled. With cap 5000
// the limit before a step is 4999 / 1024 = 4: 4 becomes 4096, while 5 would become 5120 and gives
// cap.
std::uint64_t convUnifiedUnit2Bytes(std::uint64_t value, int steps, std::uint64_t cap) {
    if (value == 0 || value == cap || steps == 0 || steps == -1) return value;
    for (int s = 0; s < steps; ++s) {
        // value * 1024 reaches cap exactly when value > (cap - 1) / 1024.
        if (cap == 0 || value > (cap - 1) / 1024) {
            if (qnLogClass & LC_TRACE)
                qn_log(LOG_DEBUG, "%s: actual value becomes too big, INFINITY will be used instead",
                       "convUnifiedUnit2Bytes");
            return cap;
        }
        value *= 1024;
    }
    return value;
}

int pickDisplayUnitInt(std::int64_t value, int unit, std::int64_t *outValue, int *outUnit) {
    int steps = 0;
    // The + 1 keeps the result below UNIT_Z, so scaling ends at unit 6. Rounding can carry into
    // the next unit: 1048064 bytes become 1024 and then 1 in unit 2.
    while (value >= 1024 && unit + steps + 1 < UNIT_Z) {
        value = divideOnce(value);
        ++steps;
    }
    *outValue = value;
    *outUnit = unit + steps;
    return 0;
}

int pickDisplayUnit64(std::int64_t value, int unit, float *outValue, int *outUnit) {
    if (value < 0) {
        *outValue = static_cast<float>(value);
        *outUnit = unit;
        return 0;
    }
    double v = static_cast<double>(value);
    int steps = 0;
    // Divides without rounding and cuts only at the end, so an amount is never shown larger than
    // it is: 2047 bytes give 1.9, not 2.
    while (v >= 1024 && unit + steps + 1 < UNIT_Z) {
        v /= 1024;
        ++steps;
    }
    *outValue = static_cast<float>(std::trunc(v * 10) / 10);  // one decimal, cut
    *outUnit = unit + steps;
    return 0;
}

int pickDisplayUnit(int value, int unit, float *outValue, int *outUnit) {
    return pickDisplayUnit64(value, unit, outValue, outUnit);
}

int pickDisplayUnitFloat(float value, int unit, float *outValue, int *outUnit) {
    int steps = 0;
    while (value >= 1024 && unit + steps + 1 < UNIT_Z) {
        value /= 1024;
        ++steps;
    }
    *outValue = value;
    *outUnit = unit + steps;
    return 0;
}

const char *formatUnitValue(std::int64_t value, int unit) {
    static char buf[64];
    static const char kLetters[] = " KMGTPEZ";
    float shown = 0;
    int u = 0;
    pickDisplayUnit64(value, unit, &shown, &u);
    // Index 0 is a blank, which selects the format without a letter; a unit outside the table
    // falls back to the same. 1536 bytes become 1.5 with index 1, printed as "1.5 KB".
    char letter = u >= 0 && u <= UNIT_Z ? kLetters[u] : ' ';
    if (letter == ' ')
        std::snprintf(buf, sizeof buf, "%-g B", static_cast<double>(shown));
    else
        std::snprintf(buf, sizeof buf, "%-g %cB", static_cast<double>(shown), letter);
    return buf;
}

}  // namespace qrn
