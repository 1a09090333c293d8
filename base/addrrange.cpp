/*
 * Checks lists of IPv4 and IPv6 address ranges and matches addresses against them purely as text,
 * without building binary addresses. A list is copied, split at white space into words, and each
 * word is classed as one of two kinds before its fields are handled as number ranges. Validation
 * and matching rest on the same text tests, so a change to one test shifts both what is accepted
 * and what matches. Work that can run out of memory sits in a Body function, which the public
 * function wraps in noThrow. The static result buffer of expandIPv6ZeroRun is the shared state,
 * and matching IPv6 text overwrites it too.
 */
#include "base/addrrange.h"

#include <sys/socket.h>

#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "base/nomem.h"
#include "base/strutil.h"
#include "base/timetext.h"

namespace qrn {

namespace {

// Counts the terminating NUL, so the longest text that fits has 2047 characters.
constexpr std::size_t kWork = 2048;
constexpr char kMapped[] = "::ffff:";
constexpr std::size_t kMappedLen = sizeof kMapped - 1;

// A work copy of at most 2047 characters.
std::string workCopy(const char *text) {
    char buf[kWork];
    safeStrncpy(buf, text, sizeof buf);
    return buf;
}

// Whether text fits a work copy whole.
bool fitsWork(const char *text) {
    // strnlen stops at kWork, so at most 2048 bytes are read however long the text is. Callers
    // test this before workCopy where a cut would change the meaning.
    return strnlen(text, kWork) < kWork;
}

bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Splits at the separator characters, skipping empty runs.
std::vector<std::string> split(std::string_view text, bool (*isSep)(char)) {
    // Because empty runs vanish, field positions count only the non-empty pieces: "10..5" gives
    // the two fields "10" and "5".
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && isSep(text[i])) ++i;
        std::size_t start = i;
        while (i < text.size() && !isSep(text[i])) ++i;
        if (i > start) out.emplace_back(text.substr(start, i - start));
    }
    return out;
}

bool isDot(char c) {
    return c == '.';
}
bool isColon(char c) {
    return c == ':';
}

// Ignores case, so the test also works on text that has not been lower-cased yet.
bool hasMappedPrefix(const char *text) {
    return strncasecmp(text, kMapped, kMappedLen) == 0;
}

// How many "::ffff:" prefixes follow each other at the start of text. IPv4 text is text with a
// '.' that is not mapped, and mapped text is a prefix before IPv4 text, so the answer alternates
// with this count; counting keeps a long run of prefixes off the stack.
std::size_t mappedPrefixes(const char *text) {
    std::size_t n = 0;
    for (; hasMappedPrefix(text); text += kMappedLen) ++n;
    return n;
}

bool mappedText(const char *text) {
    return std::strchr(text, '.') && mappedPrefixes(text) % 2 == 1;
}

// strtol as the designed platform reads a field: its long has 32 bits, so a longer number stops
// at 2147483647 (an open '*' side still covers it).
long fieldValue(const char *text, int base) {
    // Read in 64 bits first and then clamped, so "4294967295" in base 10 becomes 2147483647
    // whatever the width of long.
    long long v = std::strtoll(text, nullptr, base);
    return static_cast<long>(v > INT_MAX ? INT_MAX : v < INT_MIN ? INT_MIN : v);
}

}  // namespace

int isIPv4AddrText(const char *text) {
    // Any text with a '.' is either this or mapped text, never both and never neither: an even
    // prefix count lands here, an odd one in mappedText.
    if (!text || !std::strchr(text, '.')) return 0;
    return mappedPrefixes(text) % 2 == 0 ? 1 : 0;
}

int isIPv6AddrText(const char *text) {
    if (!text) return 0;
    return std::strchr(text, ':') && !std::strchr(text, '.') ? 1 : 0;
}

int isIPv4MappedAddrText(char *text) {
    if (!text) return 0;
    strToLower(text);
    return mappedText(text) ? 1 : 0;
}

// Rebuilds the text around its first "::". "fe80::1" has 2 written fields, so six "0:" go between
// "fe80:" and "1", giving "fe80:0:0:0:0:0:0:1". With 8 or more written fields no zero is added and
// the "::" shrinks to one ':'.
static const char *expandIPv6ZeroRunBody(const char *text) {
    static char buf[kWork];
    // The copy is taken before buf is written, so the result of an earlier call may be passed in
    // again.
    std::string t = workCopy(text ? text : "");
    std::size_t run = t.find("::");
    if (run == std::string::npos) {
        safeStrncpy(buf, t.c_str(), sizeof buf);
        return buf;
    }
    std::string_view prefix(t.data(), run);
    std::string_view suffix(t.data() + run + 2, t.size() - run - 2);
    std::size_t count = split(prefix, isColon).size() + split(suffix, isColon).size();
    std::string out(prefix);
    // A "::" at the very start has no field before it, so a ':' here would leave an empty first
    // field: "::1" must begin with "0:".
    if (run != 0) out += ':';
    for (std::size_t i = count; i < 8; ++i) out += "0:";
    // Each added zero brings its own ':'. With nothing after the "::" the last one is left
    // hanging, so "fe80::" would otherwise end in "0:".
    if (suffix.empty() && !out.empty() && out.back() == ':') out.pop_back();
    out += suffix;
    safeStrncpy(buf, out.c_str(), sizeof buf);
    return buf;
}

const char *expandIPv6ZeroRun(const char *text) {
    return noThrow([&] { return expandIPv6ZeroRunBody(text); },
                   [] {
                       qnerrno = QNE_NO_MEM;
                       return static_cast<const char *>(nullptr);
                   });
}

// Turns the range field into a low and a high bound and tests the value against both, ends
// included. "10-20" gives 10 to 20, "10-" gives 10 to 2147483647, "-20" gives 0 to 20, and "*"
// leaves both bounds open. The field is not validated here; that is the job of
// validateAddrRangeField.
static int compareAddrValuesBody(const char *rangeField, const char *addressField, int kind) {
    int base = kind == ADDR_KIND_IPV4 ? 10 : kind == ADDR_KIND_IPV6 ? 16 : 0;
    if (!base || !rangeField || !addressField) return 0;
    long value = fieldValue(addressField, base);
    if (value < 0) return 0;
    std::string range = workCopy(rangeField);
    // Without a '-' both sides stay the whole field, so "7" becomes the range 7 to 7 and matches
    // only that value.
    std::string lowSide = range, highSide = range;
    if (const char *dash = sjisStrchr(range.c_str(), '-')) {
        std::size_t at = static_cast<std::size_t>(dash - range.c_str());
        lowSide = range.substr(0, at);
        highSide = range.substr(at + 1);
    }
    long high = INT_MAX, low = 0;
    if (!highSide.empty() && highSide[0] != '*') {
        // A second '-' directly after the first makes this side negative, as in "1--5", and the
        // field then matches nothing.
        high = fieldValue(highSide.c_str(), base);
        if (high < 0) return 0;
    }
    if (!lowSide.empty() && lowSide[0] != '*') {
        low = fieldValue(lowSide.c_str(), base);
        if (low < 0) return 0;
    }
    return low <= value && value <= high ? 1 : 0;
}

int compareAddrValues(const char *rangeField, const char *addressField, int kind) {
    return noThrow([&] { return compareAddrValuesBody(rangeField, addressField, kind); },
                   [] {
                       qnerrno = QNE_NO_MEM;
                       return 0;
                   });
}

// Checks the characters and bounds of one field, which may be empty or have an empty side. In
// "200-100" both numbers are in range, but the final comparison refuses the field because the low
// side is greater.
static int validateAddrRangeFieldBody(const char *field, int kind) {
    if (!field || (kind != ADDR_KIND_IPV4 && kind != ADDR_KIND_IPV6)) return 0;
    const bool hex = kind == ADDR_KIND_IPV6;
    const long max = hex ? 0xffff : 255;
    std::string f = workCopy(field);
    std::string sides[2] = {f, ""};
    const char *dash = sjisStrchr(f.c_str(), '-');
    if (dash) {
        std::size_t at = static_cast<std::size_t>(dash - f.c_str());
        sides[0] = f.substr(0, at);
        sides[1] = f.substr(at + 1);
    }
    // Open or empty sides keep these defaults. A single number replaces only the low one, so the
    // last comparison then holds by itself, as the number was already checked against max.
    long values[2] = {0, max};
    for (int i = 0; i < (dash ? 2 : 1); ++i) {
        const std::string &s = sides[i];
        if (s.empty()) continue;
        if (s[0] == '*') {
            // A '*' must be the whole side: "*" and "*-5" pass, "*5" does not.
            if (s != "*") return 0;
            continue;
        }
        for (char c : s)
            if (!(hex ? std::isxdigit(static_cast<unsigned char>(c))
                      : std::isdigit(static_cast<unsigned char>(c))))
                return 0;
        // Only digits reach this call, so no sign is possible, and a number too long for long
        // comes back as its maximum, which is above max and is refused.
        long v = std::strtol(s.c_str(), nullptr, hex ? 16 : 10);
        if (v > max) return 0;
        values[i] = v;
    }
    return values[0] <= values[1] ? 1 : 0;
}

int validateAddrRangeField(const char *field, int kind) {
    return noThrow([&] { return validateAddrRangeFieldBody(field, kind); },
                   [] {
                       qnerrno = QNE_NO_MEM;
                       return 0;
                   });
}

// Classes each word, which sets its separator and field limit, then checks the fields one by one;
// the first bad word ends the check. A NULL list and a list without words are both valid.
static int validateAddrRangeBody(const char *list) {
    static const char fname[] = "validateAddrRange";
    if (!list) return 1;
    if (!fitsWork(list)) {
        // Cut, its last word could lose fields and match far more than was written.
        qn_log(LOG_ERR, "%s: address range list longer than %d characters", fname,
               static_cast<int>(kWork - 1));
        return 0;
    }
    std::string copy = workCopy(list);
    for (std::string &word : split(copy, isSpace)) {
        // The mapped test below lower-cases its argument and the prefix is cut off, so this is
        // done on a second copy and word keeps the spelling for the log.
        std::string w = word;
        int kind;
        std::size_t maxFields;
        if (isIPv4MappedAddrText(w.data())) {
            w = w.substr(kMappedLen);
            kind = ADDR_KIND_IPV4;
            maxFields = 4;
        } else if (isIPv4AddrText(w.c_str())) {
            kind = ADDR_KIND_IPV4;
            maxFields = 4;
        } else if (isIPv6AddrText(w.c_str())) {
            kind = ADDR_KIND_IPV6;
            std::size_t run = w.find("::");
            if (run != std::string::npos && w.find("::", run + 2) != std::string::npos) return 0;
            // A "::" after the start stands for a field itself, leaving room for 7 written ones;
            // at the start the limit stays 8.
            maxFields = run != std::string::npos && run != 0 ? 7 : 8;
        } else {
            // No '.' and no ':' is left at this point, as in "*" or "10-20". Such a word is a
            // single field, checked with the wider IPv6 limits.
            kind = ADDR_KIND_IPV6;
            maxFields = 1;
        }
        std::vector<std::string> fields = split(w, kind == ADDR_KIND_IPV4 ? isDot : isColon);
        if (fields.empty()) {
            qn_log(LOG_ERR, "%s: invalid address range <%s>\n", fname, word.c_str());
            return 0;
        }
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (i >= maxFields) {
                qn_log(LOG_ERR, "%s: too many fields in address range <%s>", fname, word.c_str());
                return 0;
            }
            if (!validateAddrRangeField(fields[i].c_str(), kind)) {
                qn_log(LOG_ERR, "%s: invalid address range <%s>\n", fname, word.c_str());
                return 0;
            }
        }
    }
    return 1;
}

int validateAddrRange(const char *list) {
    return noThrow([&] { return validateAddrRangeBody(list); },
                   [] {
                       qnerrno = QNE_NO_MEM;
                       return 0;
                   });
}

namespace {

// Rewrites an address or range word into the form compared field by field (IPv4-mapped text
// without its prefix, IPv6 text with its "::" expanded) and returns its kind, 0 for neither.
int comparableForm(std::string &text) {
    // Lower-cases text in place even when the answer is no, so callers pass a copy of their own.
    if (isIPv4MappedAddrText(text.data())) {
        text = text.substr(kMappedLen);
        return ADDR_KIND_IPV4;
    }
    if (isIPv4AddrText(text.c_str())) return ADDR_KIND_IPV4;
    if (isIPv6AddrText(text.c_str())) {
        // The result lies in a static buffer and is copied into text at once, before the next
        // word's expansion overwrites it.
        text = expandIPv6ZeroRun(text.c_str());
        return ADDR_KIND_IPV6;
    }
    return 0;
}

}  // namespace

// Brings the address and each word into the same form and compares fields from the left, stopping
// at the first word that matches. The NULL list is tested before the address, so it matches even a
// NULL address.
static int matchAddrRangeListBody(const char *list, const char *address) {
    if (!list) return 1;
    if (!address || !*address) return 0;
    if (!fitsWork(list) || !fitsWork(address)) return 0;  // refused, never cut
    std::string addr = workCopy(address);
    int kind = comparableForm(addr);
    if (!kind) return 0;
    bool (*sep)(char) = kind == ADDR_KIND_IPV4 ? isDot : isColon;
    std::vector<std::string> addrFields = split(addr, sep);
    std::string copy = workCopy(list);
    for (std::string &word : split(copy, isSpace)) {
        std::string w = word;
        int wordKind = comparableForm(w);
        // A word without separators has no kind of its own. "10" is valid for IPv4 and takes the
        // address's kind, so it can match either family; "300" is valid only as an IPv6 field and
        // is skipped for IPv4 addresses.
        if (!wordKind)
            wordKind = !validateAddrRangeField(w.c_str(), ADDR_KIND_IPV4) &&
                               validateAddrRangeField(w.c_str(), ADDR_KIND_IPV6)
                           ? ADDR_KIND_IPV6
                           : kind;
        // Past this test the word has the address's kind, so sep is the right separator for it as
        // well.
        if (wordKind != kind) continue;
        std::vector<std::string> wordFields = split(w, sep);
        bool matches = true;
        // Stops at the shorter of the two, so a short word works as a prefix: "192.168" matches
        // 192.168.5.9.
        for (std::size_t i = 0; i < wordFields.size() && i < addrFields.size(); ++i) {
            if (!compareAddrValues(wordFields[i].c_str(), addrFields[i].c_str(), kind)) {
                matches = false;
                break;
            }
        }
        if (matches) return 1;
    }
    return 0;
}

int matchAddrRangeList(const char *list, const char *address) {
    return noThrow([&] { return matchAddrRangeListBody(list, address); },
                   [] {
                       qnerrno = QNE_NO_MEM;
                       return 0;
                   });
}

// Looks at separators only and does not validate. A word without '.' and ':' counts for both
// families, while IPv4-mapped text holds a '.' and counts for AF_INET alone. A NULL list gives 0
// here, although matchAddrRangeList lets it match everything.
static int addrListHasFamilyBody(const char *list, int family) {
    if (!list || (family != AF_INET && family != AF_INET6)) return 0;
    if (!fitsWork(list)) return 0;
    std::string copy = workCopy(list);
    for (std::string &word : split(copy, isSpace)) {
        if (family == AF_INET && !isIPv6AddrText(word.c_str())) return 1;
        if (family == AF_INET6 && !std::strchr(word.c_str(), '.')) return 1;
    }
    return 0;
}

int addrListHasFamily(const char *list, int family) {
    return noThrow([&] { return addrListHasFamilyBody(list, family); },
                   [] {
                       qnerrno = QNE_NO_MEM;
                       return 0;
                   });
}

}  // namespace qrn
