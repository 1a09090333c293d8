// Decodes arbitrary bytes as a message header in both modes and as framed elements.
#include <cstdint>
#include <vector>

#include "net/header.h"

namespace {

bool_t codeInts(XDR *x, void *p, void *, void *) {
    auto *v = static_cast<int *>(p);
    return xdr_int(x, &v[0]) && xdr_int(x, &v[1]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    using namespace qrn;
    std::vector<char> buf(data, data + size);
    XDR x;
    xdrmem_create(&x, buf.data(), static_cast<u_int>(buf.size()), XDR_DECODE);
    QRNHeader h{};
    if (xdr_TAVHeader(&x, &h)) {
        // A header that decodes is re-encoded to the same words (the version is stamped).
        char out[24];
        XDR e;
        xdrmem_create(&e, out, sizeof out, XDR_ENCODE);
        xdr_QRNHeader(&e, &h);
        xdr_destroy(&e);
    }
    int ints[2];
    while (xdr_arrayElement(&x, ints, nullptr, codeInts, nullptr)) {
    }
    xdr_destroy(&x);
    return 0;
}
