// Text conversion of the core layer.
#include <cstring>
#include <cwchar>
#include <string>

#include "plat/core.h"

namespace plat {

int MultiByteToWideChar(DWORD, DWORD, const char *in, int inLen, wchar_t *out, int outSize) {
    if (in == nullptr || outSize < 0) return SetLastError(ERROR_INVALID_PARAMETER), 0;
    size_t n = inLen < 0 ? std::strlen(in) + 1 : static_cast<size_t>(inLen);
    std::wstring w;
    for (size_t i = 0; i < n;) {
        unsigned char c = static_cast<unsigned char>(in[i]);
        int extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
        std::uint32_t v = extra ? c & (0x3F >> extra) : c;
        ++i;
        for (int k = 0; k < extra && i < n; ++k, ++i)
            v = (v << 6) | (static_cast<unsigned char>(in[i]) & 0x3F);
        w += static_cast<wchar_t>(v);
    }
    if (outSize == 0) return static_cast<int>(w.size());
    if (out == nullptr || w.size() > static_cast<size_t>(outSize))
        return SetLastError(ERROR_INSUFFICIENT_BUFFER), 0;
    std::wmemcpy(out, w.data(), w.size());
    return static_cast<int>(w.size());
}

int WideCharToMultiByte(DWORD, DWORD, const wchar_t *in, int inLen, char *out, int outSize,
                        const char *, BOOL *usedDefault) {
    if (in == nullptr || outSize < 0) return SetLastError(ERROR_INVALID_PARAMETER), 0;
    if (usedDefault) *usedDefault = FALSE;
    size_t n = inLen < 0 ? std::wcslen(in) + 1 : static_cast<size_t>(inLen);
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        std::uint32_t c = static_cast<std::uint32_t>(in[i]);
        if (c < 0x80) {
            s += static_cast<char>(c);
        } else if (c < 0x800) {
            s += static_cast<char>(0xC0 | (c >> 6));
            s += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            s += static_cast<char>(0xE0 | (c >> 12));
            s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            s += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            s += static_cast<char>(0xF0 | ((c >> 18) & 0x7));
            s += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            s += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    if (outSize == 0) return static_cast<int>(s.size());
    if (out == nullptr || s.size() > static_cast<size_t>(outSize))
        return SetLastError(ERROR_INSUFFICIENT_BUFFER), 0;
    std::memcpy(out, s.data(), s.size());
    return static_cast<int>(s.size());
}

}  // namespace plat
