// Decodes arbitrary text, with and without an output buffer, and checks that a successful
// decode encodes back to the same data.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/bitset.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    std::string text(reinterpret_cast<const char *>(data), size);
    int length = qrn::base64Decode(text.c_str(), nullptr, 0);
    std::vector<unsigned char> out(size);
    int n = qrn::base64Decode(text.c_str(), out.data(), out.size());
    // A short buffer must be refused, never overrun.
    if (n > 0) {
        std::vector<unsigned char> small(static_cast<std::size_t>(n));
        if (qrn::base64Decode(text.c_str(), small.data(), small.size() - 1) != -1) std::abort();
    }
    if (n >= 0) {
        if (length != n) std::abort();
        std::vector<char> again(static_cast<std::size_t>(n) * 4 / 3 + 8);
        int r =
            qrn::base64Encode(out.data(), static_cast<std::size_t>(n), again.data(), again.size());
        if (r < 0) std::abort();
        std::vector<unsigned char> back(static_cast<std::size_t>(n) + 1);
        if (qrn::base64Decode(again.data(), back.data(), back.size()) != n) std::abort();
        if (n > 0 && std::memcmp(back.data(), out.data(), static_cast<std::size_t>(n)) != 0)
            std::abort();
    }
    return 0;
}
