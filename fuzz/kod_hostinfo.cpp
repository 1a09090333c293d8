// Decodes arbitrary bytes as the load daemon's host information records (the first byte picks
// the record, the second the peer version), re-encodes what decoded, converts a decoded reply to
// host records, and frees everything whatever the outcome.
#include <rpc/xdr.h>

#include <cstdint>
#include <vector>

#include "cluster/kodxdr.h"
#include "cluster/query.h"
#include "net/header.h"

namespace {

using namespace qrn;

void reencode(int (*codec)(XDR *, void *, QRNHeader *), void *record, unsigned size, QRNHeader *h) {
    std::vector<char> out(size * 2 + 4096);
    XDR e;
    xdrmem_create(&e, out.data(), static_cast<u_int>(out.size()), XDR_ENCODE);
    codec(&e, record, h);
    xdr_destroy(&e);
}

void freeWith(int (*codec)(XDR *, void *, QRNHeader *), void *record, QRNHeader *h) {
    XDR f;
    f.x_op = XDR_FREE;
    codec(&f, record, h);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size < 2) return 0;
    std::vector<char> buf(data + 2, data + size);
    auto n = static_cast<unsigned>(buf.size());
    QRNHeader h{};
    h.version = data[1];
    XDR x;
    xdrmem_create(&x, buf.data(), n, XDR_DECODE);
    switch (data[0] % 4) {
        case 0: {
            infoTables t{};
            hostInfoReply r{};
            r.tables = &t;
            if (xdr_hostInfoReply(&x, &r, &h)) {
                reencode(xdr_hostInfoReply, &r, n, &h);
                copyHostInfoReply(&r);
            }
            break;
        }
        case 1: {
            hostInfoResult r{};
            if (xdr_hostInfoResult(&x, &r, &h)) reencode(xdr_hostInfoResult, &r, n, &h);
            freeWith(xdr_hostInfoResult, &r, &h);
            break;
        }
        case 2: {
            decisionReq d{};
            if (xdr_decisionReq(&x, &d, &h)) reencode(xdr_decisionReq, &d, n, &h);
            freeWith(xdr_decisionReq, &d, &h);
            break;
        }
        default: {
            infoTables t{};
            if (xdr_infoTables(&x, &t, &h)) reencode(xdr_infoTables, &t, n, &h);
            break;
        }
    }
    xdr_destroy(&x);
    return 0;
}
