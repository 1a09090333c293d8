// Decodes arbitrary bytes as the load daemon's records that no request here sends (the first byte
// picks the record, the second the peer version), re-encodes what decoded, and frees everything
// whatever the outcome.
#include <rpc/xdr.h>

#include <cstdint>
#include <vector>

#include "cluster/kodxdr.h"
#include "net/header.h"

namespace {

template <class R>
void roundTrip(int (*codec)(XDR *, void *, qrn::QRNHeader *), XDR *in, XDR *out,
               qrn::QRNHeader *h) {
    R r{};
    if (codec(in, &r, h)) codec(out, &r, h);
    qrn::xdr_freeRecord(reinterpret_cast<qrn::xdrBodyProc>(codec), &r, h);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    using namespace qrn;
    if (size < 2) return 0;
    std::vector<char> buf(data + 2, data + size);
    auto n = static_cast<unsigned>(buf.size());
    QRNHeader h{};
    h.version = data[1];
    std::vector<char> out(n * 2 + 4096);
    XDR x, e;
    xdrmem_create(&x, buf.data(), n, XDR_DECODE);
    xdrmem_create(&e, out.data(), static_cast<u_int>(out.size()), XDR_ENCODE);
    switch (data[0] % 4) {
        case 0:
            roundTrip<clusterRec>(xdr_clusterRec, &x, &e, &h);
            break;
        case 1:
            roundTrip<twoFloatArraysRec>(xdr_twoFloatArraysRec, &x, &e, &h);
            break;
        case 2:
            roundTrip<recordInt>(xdr_recordInt, &x, &e, &h);
            break;
        default:
            roundTrip<twoStrings>(xdr_twoStrings, &x, &e, &h);
            break;
    }
    xdr_destroy(&e);
    xdr_destroy(&x);
    return 0;
}
