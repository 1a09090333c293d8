// Decodes arbitrary bytes with the shared record codecs, then frees what they made.
#include <cstdint>
#include <vector>

#include "net/xdr.h"
#include "winnt/auth.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    using namespace qrn;
    std::vector<char> buf(data, data + size);
    for (int which = 0; which < 6; ++which) {
        XDR x;
        xdrmem_create(&x, buf.data(), static_cast<u_int>(buf.size()), XDR_DECODE);
        QRNHeader h{};
        h.version = 34;
        switch (which) {
            case 0: {
                authRecord a{};
                if (xdr_authRecord(&x, &a, &h))
                    xdr_freeRecord(
                        [](XDR *s, void *r, QRNHeader *hh) {
                            return xdr_authRecord(s, static_cast<authRecord *>(r), hh);
                        },
                        &a, &h);
                break;
            }
            case 1: {
                jRusage r{};
                if (xdr_jRusage2(&x, &r, &h))
                    xdr_freeRecord(
                        [](XDR *s, void *p, QRNHeader *hh) {
                            return xdr_jRusage2(s, static_cast<jRusage *>(p), hh);
                        },
                        &r, &h);
                break;
            }
            case 2: {
                char *s = nullptr;
                if (xdr_stringRequest(&x, &s, &h)) std::free(s);
                break;
            }
            case 3: {
                flaggedStringList l{};
                if (xdr_flaggedStringList(&x, &l, &h))
                    xdr_freeRecord(
                        [](XDR *s, void *p, QRNHeader *hh) {
                            return xdr_flaggedStringList(s, static_cast<flaggedStringList *>(p),
                                                         hh);
                        },
                        &l, &h);
                break;
            }
            case 4: {
                kvPairList l{};
                if (xdr_keyValuePairs(&x, &l, &h))
                    xdr_freeRecord(
                        [](XDR *s, void *p, QRNHeader *hh) {
                            return xdr_keyValuePairs(s, static_cast<kvPairList *>(p), hh);
                        },
                        &l, &h);
                break;
            }
            case 5: {
                QRNHeader d{};
                xdr_TAVHeader(&x, &d);
                break;
            }
        }
        xdr_destroy(&x);
    }
    return 0;
}
