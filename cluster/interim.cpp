// Interim definitions of calls whose modules come later.
#include "base/error.h"
#include "cluster/kod.h"
#include "cluster/kodxdr.h"
#include "cluster/query.h"

namespace qrn {

// No load-daemon client yet: every request fails as with an unreachable master.
int callKodDefBuf_(int, void *, kodCodec, void *, kodCodec, const char *, int, QRNHeader *) {
    qnerrno = 5;
    return -1;
}

int xdr_confFileReq(XDR *, void *, QRNHeader *) {
    return 0;
}

// No topology trees are made yet: there is nothing to free.
void freeHostTopology(hostTopoNode *node) {
    (void)node;
}

}  // namespace qrn
