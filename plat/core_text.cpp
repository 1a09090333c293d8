// Text conversion of the core layer. The conversions write straight into the caller's buffer:
// they allocate nothing, so they cannot fail for memory and leave no copy of a text (a password
// among them) behind.
#include <cstdint>
#include <cstring>
#include <cwchar>

#include "plat/core.h"

namespace plat {

namespace {

// Decodes the UTF-8 character at in[*i] (of n bytes) and moves *i past it.
std::uint32_t nextUtf8(const char *in, size_t n, size_t *i) {
    unsigned char c = static_cast<unsigned char>(in[*i]);
    int extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
    std::uint32_t v = extra ? c & (0x3F >> extra) : c;
    ++*i;
    for (int k = 0; k < extra && *i < n; ++k, ++*i)
        v = (v << 6) | (static_cast<unsigned char>(in[*i]) & 0x3F);
    return v;
}

// The UTF-8 bytes of one character into out (room for 4); their count.
int utf8Of(std::uint32_t c, char *out) {
    if (c < 0x80) {
        out[0] = static_cast<char>(c);
        return 1;
    }
    if (c < 0x800) {
        out[0] = static_cast<char>(0xC0 | (c >> 6));
        out[1] = static_cast<char>(0x80 | (c & 0x3F));
        return 2;
    }
    if (c < 0x10000) {
        out[0] = static_cast<char>(0xE0 | (c >> 12));
        out[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out[2] = static_cast<char>(0x80 | (c & 0x3F));
        return 3;
    }
    out[0] = static_cast<char>(0xF0 | ((c >> 18) & 0x7));
    out[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out[3] = static_cast<char>(0x80 | (c & 0x3F));
    return 4;
}

}  // namespace

int MultiByteToWideChar(DWORD, DWORD, const char *in, int inLen, wchar_t *out, int outSize) {
    if (in == nullptr || outSize < 0) return SetLastError(ERROR_INVALID_PARAMETER), 0;
    size_t n = inLen < 0 ? std::strlen(in) + 1 : static_cast<size_t>(inLen);
    size_t count = 0;
    for (size_t i = 0; i < n; ++count) nextUtf8(in, n, &i);
    if (outSize == 0) return static_cast<int>(count);
    if (out == nullptr || count > static_cast<size_t>(outSize))
        return SetLastError(ERROR_INSUFFICIENT_BUFFER), 0;
    size_t k = 0;
    for (size_t i = 0; i < n;) out[k++] = static_cast<wchar_t>(nextUtf8(in, n, &i));
    return static_cast<int>(count);
}

int WideCharToMultiByte(DWORD, DWORD, const wchar_t *in, int inLen, char *out, int outSize,
                        const char *, BOOL *usedDefault) {
    if (in == nullptr || outSize < 0) return SetLastError(ERROR_INVALID_PARAMETER), 0;
    if (usedDefault) *usedDefault = FALSE;
    size_t n = inLen < 0 ? std::wcslen(in) + 1 : static_cast<size_t>(inLen);
    char bytes[4];
    size_t count = 0;
    for (size_t i = 0; i < n; ++i)
        count += size_t(utf8Of(static_cast<std::uint32_t>(in[i]), bytes));
    explicit_bzero(bytes, sizeof bytes);
    if (outSize == 0) return static_cast<int>(count);
    if (out == nullptr || count > static_cast<size_t>(outSize))
        return SetLastError(ERROR_INSUFFICIENT_BUFFER), 0;
    size_t k = 0;
    for (size_t i = 0; i < n; ++i) k += size_t(utf8Of(static_cast<std::uint32_t>(in[i]), out + k));
    return static_cast<int>(count);
}

}  // namespace plat
