// Decimal numbers read the way the C runtime's atoi reads them, without its overflow. The header
// stands alone (inline, no library code) so that the separate sleep program can use it too.
#pragma once

#include <climits>

namespace qrn {

// Reads leading white space, one optional sign, then decimal digits; the first other character
// ends the number and a text without digits reads 0, as atoi does. *value gets the number, or
// INT_MAX / INT_MIN when the digits do not fit an int. Returns true when the number fits.
inline bool atoiFits(const char *text, int *value) {
    const char *s = text;
    while (*s == ' ' || (*s >= '\t' && *s <= '\r')) ++s;
    bool negative = false;
    if (*s == '+' || *s == '-') negative = *s++ == '-';
    const long long limit = negative ? -static_cast<long long>(INT_MIN) : INT_MAX;
    long long v = 0;
    bool fits = true;
    for (; *s >= '0' && *s <= '9'; ++s) {
        v = v * 10 + (*s - '0');
        if (v > limit) {
            v = limit;
            fits = false;
        }
    }
    *value = static_cast<int>(negative ? -v : v);
    return fits;
}

// atoiFits' value alone: saturated at the int range.
inline int atoiSaturated(const char *text) {
    int v = 0;
    (void)atoiFits(text, &v);
    return v;
}

// A port number from a text as atoi reads it; 0 (no port) when it lies outside 1..65535.
inline int atoiPort(const char *text) {
    int v = 0;
    if (!atoiFits(text, &v) || v < 1 || v > 65535) return 0;
    return v;
}

// Milliseconds of a wait given in seconds, worked out in 64 bits: a value that does not fit an
// int's milliseconds waits the longest time an int holds (INT_MAX ms, about 24.8 days). Zero and
// negative values stay as they are, times 1000 (the callers read them as "no limit").
inline int secondsToMillis(long long seconds) {
    if (seconds >= INT_MAX / 1000 + 1) return INT_MAX;
    if (seconds <= INT_MIN / 1000 - 1) return INT_MIN;
    return static_cast<int>(seconds * 1000);
}

}  // namespace qrn
