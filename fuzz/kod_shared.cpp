// Decodes arbitrary bytes as the load daemon's shared information, shared resource and password
// records (the first byte picks the record, the second the peer version), re-encodes what
// decoded, and frees everything whatever the outcome.
#include <rpc/xdr.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "cluster/kodxdr.h"
#include "conf/resmap.h"
#include "conf/shared.h"
#include "net/header.h"

namespace {

template <class R>
void roundTrip(int (*codec)(XDR *, void *, qrn::QRNHeader *), R *record, char *data, unsigned size,
               qrn::QRNHeader *h) {
    XDR x;
    xdrmem_create(&x, data, size, XDR_DECODE);
    if (codec(&x, record, h)) {
        std::vector<char> out(size * 2 + 4096);
        XDR e;
        xdrmem_create(&e, out.data(), static_cast<u_int>(out.size()), XDR_ENCODE);
        codec(&e, record, h);
        xdr_destroy(&e);
    }
    XDR f;
    f.x_op = XDR_FREE;
    codec(&f, record, h);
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
    switch (data[0] % 4) {
        case 0: {
            auto info = std::make_unique<sharedInfo>();
            roundTrip(xdr_sharedInfo, info.get(), buf.data(), n, &h);
            break;
        }
        case 1: {
            sharedResReply r{};
            roundTrip(xdr_sharedResReply, &r, buf.data(), n, &h);
            break;
        }
        case 2: {
            sharedResReq r{};
            roundTrip(xdr_sharedResReq, &r, buf.data(), n, &h);
            break;
        }
        default: {
            passwdReq r{};
            roundTrip(xdr_passwdReq, &r, buf.data(), n, &h);
            break;
        }
    }
    return 0;
}
