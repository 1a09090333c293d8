// Decodes arbitrary bytes as a job information reply: the first byte is the header's version,
// then pairs of a field id (XDR int) and that field's coding, as a reader walks the table. What
// decoded is encoded again, field by field, and the reply is freed, whatever the outcome.
#include <cstdint>
#include <cstring>
#include <vector>

#include "cluster/jobinfo.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    using namespace qrn;
    if (size < 1) return 0;
    QRNHeader h{};
    h.version = data[0];
    std::vector<char> buf(data + 1, data + size);
    jobInfoReply reply;
    std::memset(static_cast<void *>(&reply), 0, sizeof reply);
    reply.version = h.version;
    XDR x;
    xdrmem_create(&x, buf.data(), static_cast<u_int>(buf.size()), XDR_DECODE);
    std::int32_t id = 0;
    while (xdr_int(&x, &id)) {
        const jobInfoFieldCoder *coder = nullptr;
        for (const auto &row : jobInfoFieldTab)
            if (row.id == id) coder = &row;
        if (!coder || !coder->coder(&x, &reply, &h)) break;
    }
    xdr_destroy(&x);

    std::vector<char> out(2 * size + 4096);
    XDR e;
    xdrmem_create(&e, out.data(), static_cast<u_int>(out.size()), XDR_ENCODE);
    for (const auto &row : jobInfoFieldTab) row.coder(&e, &reply, &h);
    xdr_destroy(&e);

    XDR f;
    char none[4];
    xdrmem_create(&f, none, sizeof none, XDR_FREE);
    for (const auto &row : jobInfoFieldTab) row.coder(&f, &reply, &h);
    xdr_destroy(&f);
    return 0;
}
