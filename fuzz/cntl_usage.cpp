// Reads arbitrary bytes as a usage block of a control pipe. The block's size word is kept when
// the bytes hold that many, else it becomes what the bytes hold (the client reads exactly the
// stated size). What decodes must encode to a form that decodes to the same usage.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "net/xdr.h"
#include "winnt/signal.h"

namespace {

bool same(const qrn::jRusage &a, const qrn::jRusage &b) {
    if (a.mem != b.mem || a.swap != b.swap || a.utime != b.utime || a.stime != b.stime ||
        a.npids != b.npids || a.npgids != b.npgids || a.nthreads != b.nthreads)
        return false;
    for (int i = 0; i < a.npids; ++i)
        if (a.pidInfo[i].pid != b.pidInfo[i].pid || a.pidInfo[i].pgid != b.pidInfo[i].pgid)
            return false;
    for (int i = 0; i < a.npgids; ++i)
        if (a.pgid[i] != b.pgid[i]) return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size < 4) return 0;
    std::vector<char> block(data, data + size);
    std::uint32_t stated = std::uint32_t(data[0]) | std::uint32_t(data[1]) << 8 |
                           std::uint32_t(data[2]) << 16 | std::uint32_t(data[3]) << 24;
    if (stated > size - 4) {
        std::uint32_t held = std::uint32_t(size - 4);
        for (int i = 0; i < 4; ++i) block[std::size_t(i)] = char((held >> (8 * i)) & 0xff);
    }
    qrn::jRusage u{};
    if (qrn::setBufToJRusage(block.data(), &u) != 0) {
        if (u.pidInfo || u.pgid) std::abort();  // a refusal allocates nothing
        return 0;
    }
    std::uint32_t again = 16u * std::uint32_t(u.npids) + 4u * std::uint32_t(u.npgids) + 128u;
    std::vector<char> out(4 + again, '\0');
    for (int i = 0; i < 4; ++i) out[std::size_t(i)] = char((again >> (8 * i)) & 0xff);
    qrn::setJRusageToBuf(&u, out.data() + 4);
    qrn::jRusage v{};
    if (qrn::setBufToJRusage(out.data(), &v) != 0 || !same(u, v)) std::abort();
    std::free(u.pidInfo);
    std::free(u.pgid);
    std::free(v.pidInfo);
    std::free(v.pgid);
    return 0;
}
