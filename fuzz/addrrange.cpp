// Feeds arbitrary text to the address-range validator and matcher: the first line is the range
// list, the second the address.
#include <cstdint>
#include <string>

#include "base/addrrange.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    std::string input(reinterpret_cast<const char *>(data), size);
    std::string list = input, address;
    if (auto nl = input.find('\n'); nl != std::string::npos) {
        list = input.substr(0, nl);
        address = input.substr(nl + 1);
    }
    qrn::validateAddrRange(list.c_str());
    qrn::matchAddrRangeList(list.c_str(), address.c_str());
    qrn::matchAddrRangeList(list.c_str(), list.c_str());
    qrn::expandIPv6ZeroRun(address.c_str());
    std::string copy = address;
    qrn::isIPv4MappedAddrText(copy.data());
    return 0;
}
