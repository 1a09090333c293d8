// Percent escapes of the layer's own files (not part of the layer's interface): each byte that
// `pick(index, byte)` chooses is written as '%' and two upper-case hex digits.
#pragma once

#include <cstddef>
#include <string>

namespace plat::pct {

template <class Pick>
std::string escape(const std::string &s, Pick pick) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (pick(i, c)) {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

}  // namespace plat::pct
