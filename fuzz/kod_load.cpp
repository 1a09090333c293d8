// Decodes arbitrary bytes as the load daemon's load, user and live-configuration records (the
// first byte picks the record, the second the peer version), re-encodes what decoded, and frees
// everything whatever the outcome.
#include <rpc/xdr.h>

#include <cstdint>
#include <vector>

#include "cluster/kodxdr.h"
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
    switch (data[0] % 6) {
        case 0: {
            loadReq r{};
            roundTrip(xdr_loadReq, &r, buf.data(), n, &h);
            break;
        }
        case 1: {
            nameIntPairList r{};
            roundTrip(xdr_nameIntPairList, &r, buf.data(), n, &h);
            break;
        }
        case 2: {
            loadReply r{};
            roundTrip(xdr_loadReply, &r, buf.data(), n, &h);
            break;
        }
        case 4: {
            userRec r{};
            roundTrip(xdr_userRec, &r, buf.data(), n, &h);
            break;
        }
        case 5: {
            // Decoded only: encoding would build an authentication record for this process.
            QrnLiveConf r{};
            XDR x;
            xdrmem_create(&x, buf.data(), n, XDR_DECODE);
            xdr_QrnLiveConfAuth(&x, &r, &h);
            xdr_destroy(&x);
            freeupQrnLiveConf(&r);
            break;
        }
        default: {
            QrnLiveConf r{};
            roundTrip(xdr_QrnLiveConf, &r, buf.data(), n, &h);
            freeupQrnLiveConf(&r);
            break;
        }
    }
    return 0;
}
