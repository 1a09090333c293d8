/*
 * Checks and converts numbers in texts, copies and joins strings within fixed sizes, sets
 * environment variables, splits command lines and words process statuses. Most number converters
 * first run a check over the whole text and fall back to a fixed result when it fails; parseInt64
 * goes by the leading number instead. nextIntPairText, dirNameOf and waitStatusText return static
 * buffers that their next call overwrites. putEnv, nextRequestSeq and orNextSeqHigh keep state for
 * the life of the process.
 */
#include "base/strutil.h"

#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/confenv.h"
#include "base/log.h"
#include "base/nomem.h"
#include "base/timetext.h"
#include "base/version.h"

namespace qrn {

namespace {

// The largest finite float, held as a double so that the range is tested before a value is
// narrowed.
constexpr double kFloatMax = 3.4028234663852886e38;

// strtol over the whole text: true with the value when every character was used and the value
// did not overflow.
bool wholeLong(const char *text, long long *out) {
    if (!text || !*text) return false;
    // strtoll sets errno on overflow but never clears it, so an older ERANGE would make a good
    // number fail.
    errno = 0;
    char *end = nullptr;
    long long v = std::strtoll(text, &end, 10);
    if (errno == ERANGE || *end != '\0' || end == text) return false;
    *out = v;
    return true;
}

// The same test with strtod, which also takes "inf" and "nan". isFloatString turns both down: inf
// lies above kFloatMax and nan fails every comparison.
bool wholeDouble(const char *text, double *out) {
    if (!text || !*text) return false;
    errno = 0;
    char *end = nullptr;
    double v = std::strtod(text, &end);
    if (errno == ERANGE || *end != '\0' || end == text) return false;
    *out = v;
    return true;
}

bool isBlankSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

// ---- number checks and parsing ----

int isIntString(const char *text) {
    long long v;
    if (!wholeLong(text, &v)) return 0;
    // The lower bound is exclusive, so -2147483647 gives 0 while 2147483647 gives 1. Leading
    // blanks and a sign pass because strtoll takes them; trailing blanks do not.
    return v > -2147483647LL && v <= INT_MAX ? 1 : 0;
}

int isFloatString(const char *text) {
    double v;
    if (!wholeDouble(text, &v)) return 0;
    return v > -kFloatMax && v <= kFloatMax ? 1 : 0;
}

int isDigitString(const char *text) {
    if (!text || !*text) return 0;
    for (const char *p = text; *p; ++p)
        if (*p < '0' || *p > '9') return 0;
    return 1;
}

// The digit check rules out signs and blanks, which leaves wholeLong to refuse overflow:
// 9223372036854775807 gives 1, 9223372036854775808 gives 0.
int isDigitInt64String(const char *text) {
    long long v;
    if (!isDigitString(text) || !wholeLong(text, &v)) return 0;
    return v > LLONG_MIN + 1 ? 1 : 0;
}

// An empty text and a lone dot give 1; "1.2.3" fails at its second dot.
int isDigitDotString(const char *text) {
    if (!text) return 0;
    int dots = 0;
    for (const char *p = text; *p; ++p) {
        if (*p == '.') {
            if (++dots > 1) return 0;
        } else if (*p < '0' || *p > '9') {
            return 0;
        }
    }
    return 1;
}

// Ignores whatever follows the leading number, so "12ab" gives 12. A result of 0 may also mean no
// number, an overflow or one of the two lowest 64-bit values.
std::int64_t parseInt64(const char *text) {
    if (!text || !*text) return 0;
    errno = 0;
    long long v = std::strtoll(text, nullptr, 10);
    if (errno == ERANGE || v <= LLONG_MIN + 1) return 0;
    return v;
}

// Both limits are exclusive and INT_MAX reports a refusal. With upper 10 and lower 0, "9" gives 9
// and "10" gives INT_MAX.
int boundedAtoi(const char *text, int upper, int lower) {
    if (!isIntString(text)) return INT_MAX;
    int v = static_cast<int>(std::strtol(text, nullptr, 10));
    return v > lower && v < upper ? v : INT_MAX;
}

// Works like boundedAtoi, with 2147483648 as the refusal value.
float boundedAtof(const char *text, float upper, float lower) {
    if (!isFloatString(text)) return 2147483648.0f;
    float v = static_cast<float>(std::strtod(text, nullptr));
    return v > lower && v < upper ? v : 2147483648.0f;
}

float atofNonNeg(const char *text) {
    if (!isFloatString(text)) return 0;
    float v = static_cast<float>(std::strtod(text, nullptr));
    return v < 0 ? 0 : v;
}

// Shares the float range check, so "1e39" gives 0 although a double could hold it.
double atodNonNeg(const char *text) {
    if (!isFloatString(text)) return 0;
    double v = std::strtod(text, nullptr);
    return v < 0 ? 0 : v;
}

// The outputs are written only when both sides pass, so the caller must preset them. "80-90"
// stores 80 and 90; in "-5-10" the first dash leaves an empty left side and nothing is stored.
void parseU16Range(const char *text, std::uint16_t *low, std::uint16_t *high) {
    if (!text || !low || !high || std::strlen(text) >= 512) return;
    const char *dash = sjisStrchr(text, '-');
    if (!dash) return;
    char left[512];  // the text is shorter
    std::snprintf(left, sizeof left, "%.*s", static_cast<int>(dash - text), text);
    const char *right = dash + 1;
    if (!isIntString(left) || !isIntString(right)) return;
    long lo = std::strtol(left, nullptr, 10);
    long hi = std::strtol(right, nullptr, 10);
    // A side outside the 16-bit range would be stored as another port.
    if (lo < 0 || lo > 65535 || hi < 0 || hi > 65535) return;
    *low = static_cast<std::uint16_t>(lo);
    *high = static_cast<std::uint16_t>(hi);
}

// Skips one leading separator, copies the rest and cuts the copy at the next ':' or '='. The
// cursor is left on that separator for the next call to skip: ":1,2:3" gives "1,2" and leaves
// ":3". NULL at the end of the text, or with the cursor unmoved when 512 or more bytes remain.
char *nextIntPairText(char **cursor) {
    static char buf[512];
    if (!cursor || !*cursor || **cursor == '\0') return nullptr;
    char *p = *cursor;
    if (*p == ':' || *p == '=' || *p == ' ') ++p;
    std::size_t len = std::strlen(p);
    if (len >= sizeof buf) return nullptr;
    std::memcpy(buf, p, len + 1);
    if (char *c = std::strchr(buf, ':')) *c = '\0';
    if (char *e = std::strchr(buf, '=')) *e = '\0';
    *cursor = p + std::strlen(buf);
    return buf;
}

// Splits the next piece at ',' or '/', an absent side staying INT_MAX: "5" sets only *a, ",7" only
// *b. Both sides are checked before either is stored, so -1 leaves both at INT_MAX. When no piece
// is left the result is 0, again with both at INT_MAX.
int nextIntPair(char **cursor, int *a, int *b) {
    *a = INT_MAX;
    *b = INT_MAX;
    char *text = nextIntPairText(cursor);
    if (!text) return 0;
    char *sep = std::strpbrk(text, ",/");
    const char *second = nullptr;
    if (sep) {
        *sep = '\0';
        second = sep + 1;
    }
    bool firstEmpty = *text == '\0';
    bool secondEmpty = !second || *second == '\0';
    if (firstEmpty && secondEmpty) return -1;
    if (!firstEmpty && !isIntString(text)) return -1;
    if (!secondEmpty && !isIntString(second)) return -1;
    if (!firstEmpty) *a = static_cast<int>(std::strtol(text, nullptr, 10));
    if (!secondEmpty) *b = static_cast<int>(std::strtol(second, nullptr, 10));
    return 0;
}

// ---- copies and buffers ----

char *putstr_(const char *text) {
    const char *t = text ? text : "";
    std::size_t n = std::strlen(t) + 1;
    auto *copy = static_cast<char *>(std::malloc(n));
    if (copy) std::memcpy(copy, t, n);
    return copy;
}

void *myrealloc(void *ptr, std::size_t size) {
    return ptr ? std::realloc(ptr, size) : std::malloc(size);
}

// NULL can mean a count of 0 as well as a lack of memory, so callers must look at the count before
// reporting a failure.
void *callocNonZero(std::size_t count, std::size_t size) {
    return count == 0 ? nullptr : std::calloc(count, size);
}

char *safeStrncpy(char *dst, const char *src, std::size_t n) {
    if (n == 0) return dst;
    // strncpy's result (the rest padded with NULs) with the last byte always a NUL.
    std::size_t len = strnlen(src, n - 1);
    std::memcpy(dst, src, len);
    std::memset(dst + len, 0, n - len);
    return dst;
}

// A text that does not fit is never cut: dst becomes empty and the result is -1. Five characters
// need a size of at least 6.
int safeStrcpy(char *dst, const char *src, std::size_t size) {
    if (!dst || !src || size == 0) return -1;
    std::size_t len = strnlen(src, size);
    if (len >= size) {
        dst[0] = '\0';
        return -1;
    }
    std::memcpy(dst, src, len + 1);
    return 0;
}

// Keeps what fits, unlike safeStrcpy: adding "defg" to "abc" with size 6 leaves room for 2, so dst
// becomes "abcde" and the result is -1.
int boundedStrcat(char *dst, std::size_t size, const char *src) {
    if (!dst || !src || size == 0) return -1;
    std::size_t len = strnlen(dst, size);
    if (len >= size) return -1;
    std::size_t room = size - len - 1;
    std::size_t add = std::strlen(src);
    if (add <= room) {
        std::memcpy(dst + len, src, add + 1);
        return 0;
    }
    std::memcpy(dst + len, src, room);
    dst[size - 1] = '\0';
    return -1;
}

long boundedStrlen(const char *text, std::size_t max) {
    if (!text) return -1;
    std::size_t len = strnlen(text, max);
    return len < max ? static_cast<long>(len) : -1;
}

int safeSnprintf(char *buf, std::size_t size, const char *format, ...) {
    if (!buf || size < 1) return -1;
    va_list ap;
    va_start(ap, format);
    int r = std::vsnprintf(buf, size, format, ap);
    va_end(ap);
    if (r < 0 || static_cast<std::size_t>(r) >= size) {
        buf[0] = '\0';
        return -1;
    }
    return 0;
}

// Adds the whole formatted text or nothing: on overflow the NUL goes back to the old end. A buffer
// without a NUL gets one in its last byte, and one that is already full gives -1 even if the
// format yields no text.
int appendFormat(char *buf, std::size_t size, const char *format, ...) {
    if (!buf || size < 1) return -1;
    std::size_t len = strnlen(buf, size);
    if (len >= size) {
        buf[size - 1] = '\0';
        return -1;
    }
    std::size_t room = size - len;
    if (room <= 1) return -1;
    va_list ap;
    va_start(ap, format);
    int r = std::vsnprintf(buf + len, room, format, ap);
    va_end(ap);
    if (r < 0 || static_cast<std::size_t>(r) >= room) {
        buf[len] = '\0';
        return -1;
    }
    return 0;
}

// When memory runs out the old text comes back unchanged, so the caller keeps a valid pointer but
// is not told. Otherwise old may have moved and only the result may be used; text must not point
// into old.
char *strAppendAlloc(char *old, const char *text) {
    if (!text) return old;
    if (!old) return putstr_(text);
    std::size_t a = std::strlen(old), b = std::strlen(text);
    auto *grown = static_cast<char *>(std::realloc(old, a + b + 1));
    if (!grown) return old;
    std::memcpy(grown + a, text, b + 1);
    return grown;
}

char *strToLower(char *text) {
    if (!text) return text;
    for (char *p = text; *p; ++p)
        *p = static_cast<char>(std::tolower(static_cast<unsigned char>(*p)));
    return text;
}

int strToUpperCopy(const char *src, char *dst, std::size_t size) {
    if (!src || !dst || size == 0) return -1;
    std::size_t len = std::strlen(src);
    if (len >= size) {
        dst[0] = '\0';
        return -1;
    }
    for (std::size_t i = 0; i <= len; ++i)
        dst[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(src[i])));
    return 0;
}

int upperDomainName(char *name) {
    char setting[8];
    if (!name || !getBaseParamText("WYT_UPPERCASE_DOMAIN_NAME", setting, sizeof setting)) return 0;
    if (strcasecmp(setting, "yes") != 0 && strcasecmp(setting, "y") != 0) return 0;
    char copy[513];
    safeStrncpy(copy, name, sizeof copy);
    if (const char *slash = sjisStrchr(copy, '\\'))
        for (char *p = name; p < name + (slash - copy); ++p)
            *p = static_cast<char>(std::toupper(static_cast<unsigned char>(*p)));
    return 0;
}

int strInList(const char *text, const char *const *list, int n) {
    if (!text || !list) return 0;
    for (int i = 0; i < n && list[i]; ++i)
        if (std::strcmp(text, list[i]) == 0) return 1;
    return 0;
}

// Clears the range moved by offset, not the range given, with `to` included: from p to p+3 with
// offset 8 zeroes p+8 to p+11.
void zeroByteRange(char *from, char *to, std::ptrdiff_t offset) {
    if (offset == 0 || !from || !to || to < from) return;
    std::memset(from + offset, 0, static_cast<std::size_t>(to - from) + 1);
}

const char *dirNameOf(const char *path) {
    static char buf[4096];
    if (!path) return nullptr;
    const char *slash = sjisStrrchr(path, '/');
    const char *back = sjisStrrchr(path, '\\');
    // The later of the two separators ends the directory, so mixed paths work: "a/b\c" gives
    // "a/b". A path whose only separator is its first character gives NULL.
    const char *sep = slash > back ? slash : back;
    if (!sep || sep == path) return nullptr;
    std::size_t len = static_cast<std::size_t>(sep - path);
    if (len >= sizeof buf) return path;
    std::memcpy(buf, path, len);
    buf[len] = '\0';
    return buf;
}

// ---- environment ----

namespace {

// The texts putEnv handed to the environment; it frees one only once putenv has replaced it.
char **envTexts = nullptr;
// Counts allocated slots, not used ones. Used slots come first without gaps, so the first NULL
// ends the search in putEnv.
std::size_t envTextsSize = 0;

}  // namespace

int putEnv(const char *name, const char *value) {
    if (!name || !*name) return 0;
    if (!value) value = "";
    if (!envTexts) {
        envTexts = static_cast<char **>(std::calloc(1024, sizeof(char *)));
        if (!envTexts) return -1;
        envTextsSize = 1024;
    }
    std::size_t nameLen = std::strlen(name);
    std::size_t size = nameLen + std::strlen(value) + 4;
    auto *text = static_cast<char *>(std::malloc(size));
    if (!text) return -1;
    std::snprintf(text, size, "%s=%s", name, value);

    // The slot is found (or made) before the text goes to the environment, so that a failure
    // never leaves the environment holding a freed text.
    std::size_t slot = 0;
    for (; slot < envTextsSize && envTexts[slot]; ++slot)
        if (std::strncmp(envTexts[slot], name, nameLen) == 0 && envTexts[slot][nameLen] == '=')
            break;
    if (slot == envTextsSize) {
        auto *grown =
            static_cast<char **>(myrealloc(envTexts, (envTextsSize + 128) * sizeof(char *)));
        if (!grown) {
            qn_log(LOG_ERR, "%s: %s() failed. %M.", "putEnv", "myrealloc");
            std::free(text);
            return -1;
        }
        std::memset(grown + envTextsSize, 0, 128 * sizeof(char *));
        envTexts = grown;
        envTextsSize += 128;
    }
    // putenv keeps the pointer instead of copying, so the text must stay allocated from here on.
    if (int r = ::putenv(text); r != 0) {
        std::free(text);
        return r;
    }
    // For a known name this is the text putenv has just replaced; for a new slot it is NULL, which
    // free ignores.
    std::free(envTexts[slot]);
    envTexts[slot] = text;
    return 0;
}

// The copy belongs to the environment after success and is not entered in envTexts, so putEnv will
// not free it.
int putenvCopy(const char *text) {
    char *copy = putstr_(text);
    if (!copy) return -1;
    return ::putenv(copy);
}

namespace {

// Begins with a blank because qrnVersionArg prints the product name directly before it.
constexpr char kBannerTail[] =
    " " QRN_VERSION_TEXT
    " for Windows, build 101001, Dec 21 2026\n"
    "Copyright (C) the QRN developers. All rights reserved.\n"
    "Use, copying and distribution are subject to the licence agreement.\n"
    "\n"
    "binary type: nt-x86\n";

}  // namespace

// Records the command name without its directory in the environment. With "-V" as the first
// argument it prints the banner to stderr and ends the process, so later start-up steps do not
// run.
void qrnVersionArg(int argc, char **argv) {
    if (argc < 1 || !argv || !argv[0]) return;
    const char *slash = sjisStrrchr(argv[0], '/');
    putEnv("QRN_INVOKE_CMD", slash ? slash + 1 : argv[0]);
    if (argc > 1 && argv[1] && std::strcmp(argv[1], "-V") == 0) {
        std::fprintf(stderr, "%s%s", isTarselCompatibility() ? "Tarsel QRN" : "QRN", kBannerTail);
        std::exit(0);
    }
}

// ---- sequences and switches ----

int nextRequestSeq() {
    // Seeds from the process id so that neighbouring processes start 20 apart: pid 5 gives the
    // seed 100 and a first result of 101. Results stay between 1 and 32759, then start again at 1.
    static int seq = -1;
    if (seq < 0) seq = static_cast<int>(::getpid() % 1638) * 20;
    if (++seq >= 32760) seq = 1;
    return seq;
}

// Puts a counter of 1 to 32759 in the upper 16 bits: the first call turns 5 into 0x10005. Those
// bits must be zero beforehand, since OR would mix old ones into the number. A NULL word uses up
// no number.
void orNextSeqHigh(std::uint32_t *word) {
    static std::uint32_t high = 1;
    if (!word) return;
    *word |= high << 16;
    if (++high >= 32760) high = 1;
}

// Only "NO", in any case, gives 0; NULL, an empty text and "n" count as not no.
int isNotNo(const char *text) {
    return text && strcasecmp(text, "NO") == 0 ? 0 : 1;
}

int getTimeDivisor() {
    static std::atomic<int> divisor{-1};
    if (divisor == -1) divisor = 1;
    return divisor;
}

// ---- shell words ----

const char *nextShellWord(const char *text, int *len) {
    if (!text) {
        if (len) *len = 0;
        return nullptr;
    }
    const char *p = text;
    while (*p == ' ' || *p == '\t' || *p == '\n') ++p;
    const char *start = p;
    const char *end;
    if (*p == '\'' || *p == '"') {
        // The result points behind the opening quote and len leaves out the closing one; an
        // unclosed quote runs to the end of the text. Nothing is copied, so the word has no NUL of
        // its own and callers must use len.
        start = p + 1;
        end = sjisStrchr(start, *p);
        if (!end) end = start + std::strlen(start);
    } else {
        end = p;
        while (*end && !std::strchr(";& ><|\t\n", *end)) ++end;
    }
    if (len) *len = static_cast<int>(end - start);
    return start;
}

// Keeps all text around the old word, including its quotes, and takes only the first word of
// `word`, without quotes: the line "ls -l" with "dir /w" gives "dir -l". out must not overlap
// either input.
int replaceFirstShellWord(const char *line, const char *word, char *out, std::size_t size) {
    if (!line || !word || !out || size == 0) return -1;
    int oldLen = 0, newLen = 0;
    const char *oldStart = nextShellWord(line, &oldLen);
    const char *newStart = nextShellWord(word, &newLen);
    int r = std::snprintf(out, size, "%.*s%.*s%s", static_cast<int>(oldStart - line), line, newLen,
                          newStart, oldStart + oldLen);
    if (r < 0 || static_cast<std::size_t>(r) >= size) {
        out[0] = '\0';
        return -1;
    }
    return 0;
}

// Gives the caller a malloc vector of malloc words, both to be freed by the caller. Single quotes
// group blanks and also end a plain word, so a'b c'd yields a, b c and d. Returns the count, -1
// for a NULL argument, or -2 for no words, an unmatched quote or no memory; on failure the outputs
// stay untouched.
int parseString2Tokens(const char *text, int extra, char ***vector, int *count) {
    static const char fname[] = "parseString2Tokens()";
    const bool trace = qnLogClass & LC_TRACE;
    if (trace) {
        qn_log(LOG_DEBUG, "%s: Entering...", fname);
        qn_log(LOG_DEBUG, "%s: string=%s extra=%d", fname, text ? text : "(null)", extra);
    }
    if (!text || !vector || !count) return -1;
    std::vector<char *> tokens;
    auto fail = [&tokens]() {
        for (char *t : tokens) std::free(t);
        return -2;
    };
    for (const char *p = text;;) {
        while (isBlankSpace(*p)) ++p;
        if (!*p) break;
        const char *start, *end;
        if (*p == '\'') {
            start = p + 1;
            end = std::strchr(start, '\'');
            if (!end) {
                if (trace) qn_log(LOG_DEBUG, "%s: Unmatched '", fname);
                return fail();
            }
            p = end + 1;
        } else {
            start = p;
            end = p;
            while (*end && *end != ' ' && *end != '\'') ++end;
            p = end;
        }
        // Room for the word first: a word is never held outside the list.
        if (tokens.size() == tokens.capacity() && !noThrow(
                                                      [&] {
                                                          tokens.reserve(2 * tokens.size() + 8);
                                                          return true;
                                                      },
                                                      [] { return false; }))
            return fail();
        std::size_t n = static_cast<std::size_t>(end - start);
        auto *tok = static_cast<char *>(std::malloc(n + 1));
        if (!tok) return fail();
        std::memcpy(tok, start, n);
        tok[n] = '\0';
        tokens.push_back(tok);
    }
    if (tokens.empty()) return -2;
    // The extra slots are zeroed and follow the words. With extra 0 no NULL ends the vector, so
    // the caller must go by the count.
    std::size_t slots = tokens.size() + (extra > 0 ? static_cast<std::size_t>(extra) : 0);
    auto **vec = static_cast<char **>(std::calloc(slots, sizeof(char *)));
    if (!vec) return fail();
    std::memcpy(vec, tokens.data(), tokens.size() * sizeof(char *));
    *vector = vec;
    *count = static_cast<int>(tokens.size());
    return *count;
}

// ---- status texts ----

const char *waitStatusText(int status) {
    static char buf[128];
    // The low byte tells how the process ended and the next byte holds the exit code or stop
    // signal: 0x0100 is exit code 1, 0x0009 is signal 9 and 0x137F is a stop by signal 19. The
    // order of the tests matters, because 0x0089 must be reported as signal 9 before the 0x80 bit
    // is looked at.
    int low = status & 0xFF;
    int high = (status >> 8) & 0xFF;
    if (low == 0)
        std::snprintf(buf, sizeof buf, "Exited with code %d", high);
    else if (high == 0)
        std::snprintf(buf, sizeof buf, "Terminated by signal %d", status & 0x7F);
    else if (low == 127)
        std::snprintf(buf, sizeof buf, "Stopped by signal %d", high);
    else if (status & 0x80)
        std::snprintf(buf, sizeof buf, "Core dump");
    else
        std::snprintf(buf, sizeof buf, "Invalid status %d", status);
    return buf;
}

}  // namespace qrn
