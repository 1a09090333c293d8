// Decodes arbitrary bytes with the shared record codecs, then frees what they made.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "net/xdr.h"
#include "winnt/auth.h"

namespace {

using namespace qrn;

// Decodes one record with Codec from the bytes and, when that worked, releases it in free mode.
template <typename T, bool_t (*Codec)(XDR *, T *, QRNHeader *)>
void decodeAndFree(std::vector<char> &buf, QRNHeader *hdr) {
    XDR x;
    xdrmem_create(&x, buf.data(), static_cast<u_int>(buf.size()), XDR_DECODE);
    T rec{};
    if (Codec(&x, &rec, hdr))
        xdr_freeRecord(
            [](XDR *s, void *r, QRNHeader *h) { return Codec(s, static_cast<T *>(r), h); }, &rec,
            hdr);
    xdr_destroy(&x);
}

bool_t codeRequest(XDR *x, char **s, QRNHeader *h) {
    return xdr_stringRequest(x, s, h);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    std::vector<char> buf(data, data + size);
    QRNHeader h{};
    h.version = 34;
    decodeAndFree<authRecord, xdr_authRecord>(buf, &h);
    decodeAndFree<jRusage, xdr_jRusage2>(buf, &h);
    decodeAndFree<char *, codeRequest>(buf, &h);
    decodeAndFree<flaggedStringList, xdr_flaggedStringList>(buf, &h);
    decodeAndFree<kvPairList, xdr_keyValuePairs>(buf, &h);
    decodeAndFree<fourIntTextRecord, xdr_fourIntTextRecord>(buf, &h);
    return 0;
}
