// Decodes arbitrary bytes as a host topology tree, re-encodes, copies and prunes what decoded,
// and frees everything, whatever the outcome.
#include <rpc/xdr.h>

#include <cstdint>
#include <vector>

#include "cluster/topo.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    using namespace qrn;
    std::vector<char> buf(data, data + size);
    XDR x;
    xdrmem_create(&x, buf.data(), static_cast<u_int>(buf.size()), XDR_DECODE);
    hostTopoNode root;
    hostTopoNodeInit(&root);
    if (xdr_hostTopology(&x, &root)) {
        std::vector<char> out(static_cast<size_t>(xdrsize_hostTopology(&root)) + 16);
        XDR e;
        xdrmem_create(&e, out.data(), static_cast<u_int>(out.size()), XDR_ENCODE);
        xdr_hostTopology(&e, &root);
        xdr_destroy(&e);
        std::uint16_t ids[] = {0, 3};
        freeHostTopology(dupTopoMainLevels(&root));
        freeHostTopology(dupTopoByPuList(&root, ids, 2));
        (void)compareHostTopology(&root, &root);
    }
    freeTopoNodeArrays(&root);
    xdr_destroy(&x);
    return 0;
}
