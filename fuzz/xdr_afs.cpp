// Decodes arbitrary bytes as an AFS token list and frees it, whatever the outcome.
#include <cstdint>
#include <vector>

#include "net/xdr_afs.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    using namespace qrn;
    std::vector<char> buf(data, data + size);
    XDR x;
    xdrmem_create(&x, buf.data(), static_cast<u_int>(buf.size()), XDR_DECODE);
    afsTokenList list{};
    QRNHeader h{};
    if (xdr_afstokens(&x, &list, &h)) {
        std::vector<char> out(size + 64);
        XDR e;
        xdrmem_create(&e, out.data(), static_cast<u_int>(out.size()), XDR_ENCODE);
        xdr_afstokens(&e, &list, &h);
        xdr_destroy(&e);
    }
    free_afstokens(&list);
    xdr_destroy(&x);
    return 0;
}
