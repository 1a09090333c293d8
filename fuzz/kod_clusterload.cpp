// Decodes arbitrary bytes as the load daemon's cluster load records (the first byte picks the
// record, the second the peer version), re-encodes what decoded, converts a decoded reply to
// cluster records, and frees everything whatever the outcome.
#include <rpc/xdr.h>

#include <cstdint>
#include <vector>

#include "cluster/kodxdr.h"
#include "cluster/query.h"
#include "net/header.h"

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
    XDR f;
    f.x_op = XDR_FREE;
    switch (data[0] % 3) {
        case 0: {
            infoTables t{};
            clusterLoadReply r{};
            r.tables = &t;
            if (xdr_clusterLoadReply(&x, &r, &h)) {
                xdr_clusterLoadReply(&e, &r, &h);
                copyClusterLoadReply(&r);
            }
            break;
        }
        case 1: {
            clusterLoadReq r{};
            if (xdr_clusterLoadReq(&x, &r, &h)) xdr_clusterLoadReq(&e, &r, &h);
            xdr_clusterLoadReq(&f, &r, &h);
            break;
        }
        default: {
            clusterLoadInfo c{};
            if (xdr_clusterLoadInfo(&x, &c, &h)) xdr_clusterLoadInfo(&e, &c, &h);
            xdr_clusterLoadInfo(&f, &c, &h);
            break;
        }
    }
    xdr_destroy(&e);
    xdr_destroy(&x);
    return 0;
}
