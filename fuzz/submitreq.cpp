// Decodes arbitrary bytes as a job submission request (the first byte is the header's version),
// encodes what decoded, decodes again into the same record and frees it, whatever the outcome.
#include <cstdint>
#include <cstring>
#include <vector>

#include "cluster/submit.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    using namespace qrn;
    if (size < 1) return 0;
    QRNHeader h{};
    h.version = data[0];
    std::vector<char> buf(data + 1, data + size);
    submitReq req;
    std::memset(static_cast<void *>(&req), 0, sizeof req);
    XDR x;
    xdrmem_create(&x, buf.data(), static_cast<u_int>(buf.size()), XDR_DECODE);
    if (xdr_submitReq(&x, &req, &h)) {
        std::vector<char> out(2 * size + 4096);
        XDR e;
        xdrmem_create(&e, out.data(), static_cast<u_int>(out.size()), XDR_ENCODE);
        xdr_submitReq(&e, &req, &h);
        xdr_destroy(&e);
        xdr_setpos(&x, 0);
        xdr_submitReq(&x, &req, &h);
    }
    xdr_destroy(&x);
    XDR f;
    char none[4];
    xdrmem_create(&f, none, sizeof none, XDR_FREE);
    xdr_submitReq(&f, &req, &h);
    xdr_destroy(&f);
    return 0;
}
