/*
 * Turns times into short texts and handles strings that may hold two-byte or escaped characters.
 * The time styles are cut from one fixed-width line or built from the broken-down local time. A
 * process-wide switch governs the Shift-JIS searches: isSjisChar consults it, and both searches
 * ask isSjisChar at each position, so with the switch off they are plain byte searches. The two
 * escape decoders ignore the switch and rewrite their text in place, which works because an escape
 * is longer than the bytes it yields.
 */
#include "base/timetext.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace qrn {

namespace {

int shiftJisInput = 0;

constexpr const char *kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char *kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// The terminating NUL gives -1 too, which stops the digit scan in decodeUnicodeEscapes at the end
// of the text.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

void formatTimeText(int, int style, const std::time_t *t, char *buf, std::size_t size) {
    if (!buf || size < 2) return;
    buf[0] = '\0';
    if (!t || style < 1 || style > 6) return;
    std::tm tm{};
    // The weekday and month index the name tables below, so values outside them are refused first.
    if (!localtime_r(t, &tm) || tm.tm_wday < 0 || tm.tm_wday > 6 || tm.tm_mon < 0 || tm.tm_mon > 11)
        return;
    // The ctime text, without its newline. The runtime the times were designed on writes the
    // day of the month as two digits ("Jan 02"), like the hours, minutes and seconds.
    char ct[64];
    std::snprintf(ct, sizeof ct, "%.3s %.3s %.2d %.2d:%.2d:%.2d %d", kDays[tm.tm_wday],
                  kMonths[tm.tm_mon], tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                  tm.tm_year + 1900);
    char text[64];
    // Styles 2 to 4 rely on the fixed columns of ct: the weekday and its blank take 4 characters,
    // and the seconds end at the 19th. From "Tue Jan 02 03:04:05" and its year, style 4 takes 12
    // characters after the weekday: "Jan 02 03:04".
    switch (style) {
        case 1:
            std::snprintf(text, sizeof text, "%s", ct);
            break;
        case 2:
            std::snprintf(text, sizeof text, "%s", ct + 4);
            break;
        case 3:
            std::snprintf(text, sizeof text, "%.19s", ct);
            break;
        case 4:
            std::snprintf(text, sizeof text, "%.12s", ct + 4);
            break;
        case 5:
            std::snprintf(text, sizeof text, "%.2d/%.2d/%.4d", tm.tm_mon + 1, tm.tm_mday,
                          tm.tm_year + 1900);
            break;
        // Only style 6 gets here, as the range test above has turned away the rest.
        default:
            std::snprintf(text, sizeof text, "%.2d:%.2d:%.2d", tm.tm_hour, tm.tm_min, tm.tm_sec);
            break;
    }
    std::snprintf(buf, size, "%s", text);
}

char *getTimeText(int unused, int style, const std::time_t *t) {
    static char buf[80];
    formatTimeText(unused, style, t, buf, sizeof buf);
    return buf;
}

char *formatStatic(const char *format, ...) {
    static char buf[1024];
    va_list ap;
    va_start(ap, format);
    // Only an error empties the buffer; a text that is too long returns a positive length and
    // stays, cut to 1023 characters.
    if (std::vsnprintf(buf, sizeof buf, format, ap) < 0) buf[0] = '\0';
    va_end(ap);
    return buf;
}

void setShiftJisInput(int on) {
    shiftJisInput = on;
}

int shiftJisInputOn() {
    return shiftJisInput ? 1 : 0;
}

int isSjisLeadByte(int byte) {
    // The mask admits a plain signed char: the byte 0x83 may arrive as -125 and becomes 0x83
    // again.
    int b = byte & 0xFF;
    return (b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xF5) ? 1 : 0;
}

int isSjisTrailByte(int byte) {
    // Unlike the lead test this one does not mask, so callers must pass the byte as an unsigned
    // value. 0x7F lies in the gap between the ranges.
    return (byte >= 0x40 && byte <= 0x7E) || (byte >= 0x80 && byte <= 0xFC) ? 1 : 0;
}

int isSjisChar(const char *text) {
    if (!shiftJisInput || !text) return 0;
    auto lead = static_cast<unsigned char>(text[0]);
    if (!isSjisLeadByte(lead)) return 0;
    // If the lead byte is the last one, this reads the NUL, which is no trail byte. The pair is
    // then refused, so the searches cannot step over the terminator.
    return isSjisTrailByte(static_cast<unsigned char>(text[1]));
}

const char *sjisStrchr(const char *text, int c) {
    if (!text) return nullptr;
    const char ch = static_cast<char>(c);
    for (const char *p = text;; ++p) {
        // The bytes 0x83 0x5C form one character; with the switch on, a search for a backslash
        // (0x5C) passes over both. This step and the loop's own advance by two.
        if (isSjisChar(p)) {
            ++p;
            continue;
        }
        // Compared before the end test, so that a search for 0 finds the terminator.
        if (*p == ch) return p;
        if (*p == '\0') return nullptr;
    }
}

char *sjisStrchr(char *text, int c) {
    return const_cast<char *>(sjisStrchr(static_cast<const char *>(text), c));
}

const char *sjisStrrchr(const char *text, int c) {
    if (!text) return nullptr;
    const char ch = static_cast<char>(c);
    const char *last = nullptr;
    // Scans forward although the last match is wanted: whether a byte is a trail byte depends on
    // the bytes before it, which a backward scan would not know.
    for (const char *p = text;; ++p) {
        if (isSjisChar(p)) {
            ++p;
            continue;
        }
        if (*p == ch) last = p;
        if (*p == '\0') return last;
    }
}

char *sjisStrrchr(char *text, int c) {
    return const_cast<char *>(sjisStrrchr(static_cast<const char *>(text), c));
}

void decodeUnicodeEscapes(char *text) {
    if (!text || !std::strstr(text, "\\u")) return;
    // The output never outgrows the input (six bytes give at most three), so it is written in
    // place behind the read position.
    char *out = text;
    for (const char *p = text; *p;) {
        if (p[0] == '\\' && p[1] == 'u') {
            unsigned cp = 0;
            bool ok = true;
            for (int i = 2; i < 6; ++i) {
                int v = hexValue(p[i]);
                if (v < 0) {
                    ok = false;
                    break;
                }
                cp = cp << 4 | static_cast<unsigned>(v);
            }
            if (ok) {
                // A plain zero byte would end the string early, so code point 0 takes a two-byte
                // form.
                if (cp == 0) {
                    *out++ = static_cast<char>(0xC0);
                    *out++ = static_cast<char>(0x80);
                } else if (cp < 0x80) {
                    *out++ = static_cast<char>(cp);
                } else if (cp < 0x800) {
                    *out++ = static_cast<char>(0xC0 | cp >> 6);
                    *out++ = static_cast<char>(0x80 | (cp & 0x3F));
                } else {
                    *out++ = static_cast<char>(0xE0 | cp >> 12);
                    *out++ = static_cast<char>(0x80 | (cp >> 6 & 0x3F));
                    *out++ = static_cast<char>(0x80 | (cp & 0x3F));
                }
                p += 6;
                continue;
            }
            *out++ = *p++;
            *out++ = *p++;
            continue;
        }
        *out++ = *p++;
    }
    *out = '\0';
}

void convert8BitArgs(int argc, char **argv) {
    const char *on = std::getenv("QRN_CONVERT_8BIT_INPUT");
    // The value must be exactly one letter; "yes" leaves the arguments alone.
    if (!on || (std::strcmp(on, "y") != 0 && std::strcmp(on, "Y") != 0)) return;
    for (int i = 0; i < argc && argv && argv[i]; ++i) {
        char *arg = argv[i];
        if (!std::strstr(arg, "\\x")) continue;
        char *out = arg;
        for (const char *p = arg; *p;) {
            // The digits are octal despite the x: "\x351" gives 3 * 64 + 5 * 8 + 1 = 233, the byte
            // 0xE9. A first digit of 2 or 3 keeps results within 0x80 to 0xFF, so no NUL can
            // arise. The tests run left to right and stop at the terminator.
            if (p[0] == '\\' && p[1] == 'x' && (p[2] == '2' || p[2] == '3') && p[3] >= '0' &&
                p[3] <= '7' && p[4] >= '0' && p[4] <= '7') {
                *out++ = static_cast<char>((p[2] - '0') << 6 | (p[3] - '0') << 3 | (p[4] - '0'));
                p += 5;
                continue;
            }
            if (p[0] == '\\' && p[1] == 'x') {
                *out++ = *p++;
                *out++ = *p++;
                continue;
            }
            *out++ = *p++;
        }
        *out = '\0';
    }
}

}  // namespace qrn
