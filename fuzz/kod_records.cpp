// Decodes arbitrary bytes as one of the load daemon's records (the first byte picks the record
// and the peer version; a version byte of 28 or more selects the second set of records), re-encodes
// what decoded and frees it, whatever the outcome.
#include <rpc/xdr.h>

#include <cstdint>
#include <vector>

#include "cluster/kodxdr.h"
#include "net/header.h"

namespace {

template <class R>
void roundTrip(int (*codec)(XDR *, void *, qrn::QRNHeader *), char *data, unsigned size,
               qrn::QRNHeader *h) {
    R record{};
    XDR x;
    xdrmem_create(&x, data, size, XDR_DECODE);
    if (codec(&x, &record, h)) {
        std::vector<char> out(size + 64);
        XDR e;
        xdrmem_create(&e, out.data(), static_cast<u_int>(out.size()), XDR_ENCODE);
        codec(&e, &record, h);
        xdr_destroy(&e);
    }
    XDR f;
    f.x_op = XDR_FREE;
    codec(&f, &record, h);
    xdr_destroy(&x);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    using namespace qrn;
    if (size < 2) return 0;
    std::vector<char> buf(data + 2, data + size);
    auto n = static_cast<unsigned>(buf.size());
    QRNHeader h{};
    h.version = data[1];
    switch (data[0] % 10) {
        case 0:
            roundTrip<masterInfo>(xdr_masterInfo, buf.data(), n, &h);
            break;
        case 1:
            roundTrip<confFileReq>(xdr_confFileReq, buf.data(), n, &h);
            break;
        case 2:
            roundTrip<nameValueList>(xdr_nameValueList, buf.data(), n, &h);
            break;
        case 3:
            roundTrip<nameList>(xdr_nameList, buf.data(), n, &h);
            break;
        case 4:
            roundTrip<namedPairList>(xdr_namedPairList, buf.data(), n, &h);
            break;
        case 5:
            roundTrip<strRec>(xdr_strRec, buf.data(), n, &h);
            break;
        case 6:
            roundTrip<clusterList>(xdr_clusterList, buf.data(), n, &h);
            break;
        case 7:
            roundTrip<varStrList>(xdr_varStrList, buf.data(), n, &h);
            break;
        case 8:
            roundTrip<strListInt>(xdr_strListInt, buf.data(), n, &h);
            break;
        default:
            roundTrip<strIntRecList>(xdr_strIntRecList, buf.data(), n, &h);
            break;
    }
    return 0;
}
