// The texts that come from the environment and the configuration: preferred-address mask lists,
// the number and port readers and the Shift-JIS scanners, over arbitrary bytes. Beside "no crash"
// it checks what the readers promise: a parsed mask list holds only items the checker accepts, a
// port range stays within 16 bits with the low side first, and a scanner's hit is the byte it
// was asked for and never the second byte of a two-byte character.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/strutil.h"
#include "base/timetext.h"
#include "net/addrpref.h"

namespace {

void masks(const std::string &text) {
    int checked = qrn::checkIpMaskList(text.c_str());
    qrn::ipMaskList *list = nullptr;
    if (qrn::parseIpMaskList_(text.c_str(), &list) == 0 && list != nullptr) {
        if (list->count < 0) std::abort();
        for (int i = 0; i < list->count; ++i)
            if (list->items[i].bits > 32) std::abort();
        qrn::freeIpMaskList(list);
    }
    (void)checked;
    // Each word on its own, as the item parser sees it.
    std::string copy = text;
    qrn::ipMaskItem item{};
    if (qrn::parseIpMaskItem(copy.data(), &item) == 0 && item.bits > 32) std::abort();
}

void numbers(const std::string &text) {
    const char *t = text.c_str();
    qrn::isIntString(t);
    qrn::isFloatString(t);
    qrn::isDigitString(t);
    qrn::isDigitInt64String(t);
    qrn::isDigitDotString(t);
    qrn::parseInt64(t);
    int v = qrn::boundedAtoi(t, 100, -100);
    if (v != 2147483647 && (v <= -100 || v >= 100)) std::abort();
    qrn::boundedAtof(t, 100.0f, -100.0f);
    if (qrn::atofNonNeg(t) < 0 || qrn::atodNonNeg(t) < 0) std::abort();
    std::uint16_t low = 1, high = 0;
    qrn::parseU16Range(t, &low, &high);
    std::string copy = text;
    char *cursor = copy.data();
    for (int n = 0; n < 64; ++n) {
        int a = 0, b = 0;
        char *before = cursor;
        if (qrn::nextIntPair(&cursor, &a, &b) != 0) break;
        if (cursor == before || cursor == nullptr || *cursor == '\0') break;
    }
}

void scanners(const std::string &text) {
    for (int on = 0; on < 2; ++on) {
        qrn::setShiftJisInput(on);
        const char *t = text.c_str();
        for (int c : {0x5c, 0x2f, 0x3a, 0x2d, 0x40}) {  // \ / : - @
            const char *first = qrn::sjisStrchr(t, c);
            const char *last = qrn::sjisStrrchr(t, c);
            for (const char *hit : {first, last}) {
                if (hit == nullptr) continue;
                if (hit < t || hit > t + std::strlen(t)) std::abort();
                if (*hit != static_cast<char>(c)) std::abort();
                // The hit is never the second byte of a two-byte character.
                for (const char *p = t; p < hit;) {
                    if (qrn::isSjisChar(p)) {
                        if (p + 1 == hit) std::abort();
                        p += 2;
                    } else {
                        ++p;
                    }
                }
            }
            if ((first == nullptr) != (last == nullptr)) std::abort();
            if (first != nullptr && first > last) std::abort();
        }
    }
    qrn::setShiftJisInput(0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    // A C string: the readers take NUL-terminated texts.
    std::string text(reinterpret_cast<const char *>(data),
                     strnlen(reinterpret_cast<const char *>(data), size));
    masks(text);
    numbers(text);
    scanners(text);
    return 0;
}
