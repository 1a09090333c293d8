// Growable bit sets, base64 text coding (the standard alphabet and padding, strict decoding),
// and the size units 0 (bytes) to 7 (Z) in steps of 1024.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qrn {

struct BitSet {
    std::uint32_t *words;  // bit n is bit n % 32 of words[n / 32]
    int numWords;
};

// A set of (bits + 31) / 32 zeroed words (bits below 1: 2048); NULL with qnerrno 23 when out of
// memory. Freed with bitSetFree.
BitSet *bitSetCreate(int bits);
void bitSetFree(BitSet *set);
// Non-zero when the bit is set; 0 for a NULL set or a bit beyond the words.
int bitSetTest(const BitSet *set, int bit);
// Sets the bit, growing the set to (bit + 31) / 32 + 2 words when needed: 0; -1 for a NULL set,
// a negative bit, or no memory (qnerrno 23).
int bitSetAdd(BitSet *set, int bit);
// Clears the bit when it lies within the words.
void bitSetRemove(BitSet *set, int bit);
// Clears every bit.
void bitSetClear(BitSet *set);

// Encodes len bytes as NUL-terminated base64 text into out of capacity bytes: the text length
// plus 1; -1 when fewer than 6 bytes remain before a group of four characters.
int base64Encode(const unsigned char *in, std::size_t len, char *out, std::size_t capacity);
// Decodes base64 text (white space skipped anywhere, padding and its zero bits checked): the
// number of bytes; -1 for a character outside the alphabet, bad padding, a cut group, or more
// bytes than capacity. With out NULL only the length is computed.
int base64Decode(const char *text, unsigned char *out, std::size_t capacity);

// Size unit indexes.
inline constexpr int UNIT_NONE = 0;
inline constexpr int UNIT_Z = 7;
inline constexpr std::int64_t UNIT_INFINITE = INT64_MAX;

// Decides the unit for limits once per process from the QRN_UNIT_FOR_LIMITS text: 0 (also
// for NULL or "", which give bytes, and for every call after the first); -1 with qnerrno 25
// (unit 0) for a text that is not K, M, G, T, P, E or Z, alone or with B, in any case.
int getUnitForLimits(const char *text);
// The unit decided for limits, -1 while undecided.
int unitForLimits();
// Converts an amount between units: up, divided by 1024 per step (rounded to the nearest
// while below 1 MiB, stopping at 0); down, multiplied by 1024 per step, saturating at
// 9223372036854775807.
std::int64_t scaleUnits64(std::int64_t value, int fromUnit, int toUnit);
// Divides a positive value by 1024 steps times with the same rounding; steps 0 or -1 and
// values of 0 or below leave it unchanged.
std::int64_t scaleDownUnits64(std::int64_t value, int steps);
// The same conversion for a float amount; 0 when a division leaves nothing above 0.
float scaleUnitsFloat(float value, int fromUnit, int toUnit);
// Multiplies value by 1024 steps times; once the product would reach cap, returns cap. A value
// of 0 or cap and steps 0 or -1 leave it unchanged.
std::uint64_t convUnifiedUnit2Bytes(std::uint64_t value, int steps, std::uint64_t cap);
// Picks the display unit of an amount (E at most): the value divided by 1024 per step (rounded
// below 1 MiB) and the unit. 0.
int pickDisplayUnitInt(std::int64_t value, int unit, std::int64_t *outValue, int *outUnit);
// The same in double precision, cut to one decimal; a negative value passes unchanged. 0.
int pickDisplayUnit(int value, int unit, float *outValue, int *outUnit);
int pickDisplayUnit64(std::int64_t value, int unit, float *outValue, int *outUnit);
// The same in single precision without the cut. 0.
int pickDisplayUnitFloat(float value, int unit, float *outValue, int *outUnit);
// "1.5 KB", "12 B": the amount in its display unit, in a static 64-byte buffer that the next
// call overwrites.
const char *formatUnitValue(std::int64_t value, int unit);

}  // namespace qrn
