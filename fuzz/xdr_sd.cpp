// Decodes arbitrary bytes as a self-describing graph (key/value list and a linked node kind).
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <vector>

#include "net/xdr.h"
#include "net/xdr_sd.h"

namespace {

struct Node {
    std::int32_t n;
    std::int64_t big;
    float f;
    std::time_t when;
    char *text;
    Node *next;
    std::int32_t count;
    // Row 7 of nodeDesc describes this pointer with the plain int type. The array and its length
    // in count are separate members, so both have to agree for the encode and free passes.
    std::int32_t *values;
};
// Row 5 points back at this table, which makes the description recursive: next leads to another
// Node laid out by the same rows.
extern const qrn::xdrFieldDesc nodeDesc[];
const qrn::xdrFieldDesc nodeDesc[] = {
    {0, "n", offsetof(Node, n), qrn::XDR_SD_SCALAR, &qrn::xdrTypeInt, nullptr},
    {1, "big", offsetof(Node, big), qrn::XDR_SD_SCALAR, &qrn::xdrTypeLong, nullptr},
    {2, "f", offsetof(Node, f), qrn::XDR_SD_SCALAR, &qrn::xdrTypeFloat, nullptr},
    {3, "when", offsetof(Node, when), qrn::XDR_SD_SCALAR, &qrn::xdrTypeTime, nullptr},
    {4, "text", offsetof(Node, text), qrn::XDR_SD_SCALAR, &qrn::xdrTypeString, nullptr},
    {5, "next", offsetof(Node, next), qrn::XDR_SD_POINTER, nullptr, nodeDesc},
    {6, "count", offsetof(Node, count), qrn::XDR_SD_SCALAR, &qrn::xdrTypeInt, nullptr},
    {7, "values", offsetof(Node, values), 6, &qrn::xdrTypeInt, nullptr},
    {-1, nullptr, sizeof(Node), qrn::XDR_SD_END, nullptr, nullptr},
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    using namespace qrn;
    // The fuzzer's input must stay unmodified, while xdrmem_create takes a writable pointer, so
    // both blocks decode from this copy.
    std::vector<char> buf(data, data + size);
    {
        XDR x;
        xdrmem_create(&x, buf.data(), static_cast<u_int>(buf.size()), XDR_DECODE);
        // Zeroed because the free pass below runs whatever the decode returned, and members it
        // never reached must then be null.
        kvPairList list{};
        QRNHeader h{};
        xdr_keyValuePairs(&x, &list, &h);
        xdr_destroy(&x);
        char dummy[8];
        XDR f;
        xdrmem_create(&f, dummy, sizeof dummy, XDR_FREE);
        xdr_keyValuePairs(&f, &list, &h);
        xdr_destroy(&f);
    }
    {
        XDR x;
        xdrmem_create(&x, buf.data(), static_cast<u_int>(buf.size()), XDR_DECODE);
        Node top{};
        if (xdr_complex2Default(&x, &top, nodeDesc)) {
            // What decodes encodes again.
            std::vector<char> out(size * 4 + 1024);
            // The encode result is ignored, so running out of room in out is no finding. An input
            // of 100 bytes gets 1424 bytes here.
            XDR e;
            xdrmem_create(&e, out.data(), static_cast<u_int>(out.size()), XDR_ENCODE);
            xdr_complex2Default(&e, &top, nodeDesc);
            xdr_destroy(&e);
            xdr_complex2Free(&top, nodeDesc);
        }
        xdr_destroy(&x);
    }
    return 0;
}
