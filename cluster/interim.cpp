// Interim definitions of calls whose modules come later.
#include "base/error.h"
#include "cluster/kod.h"
#include "cluster/kodquery.h"
#include "cluster/kodxdr.h"
#include "cluster/query.h"
#include "net/sockaddr.h"

#include <sys/socket.h>

namespace qrn {

// No load-daemon client yet: every request fails as with an unreachable master.
int callKodDefBuf_(int, void *, kodCodec, void *, kodCodec, const char *, int, QRNHeader *) {
    qnerrno = 5;
    return -1;
}

// The simplest form of the family rule: the first usable family.
int getKodAddrFamily() {
    if (sockaddr_ipv4Usable()) return AF_INET;
    if (sockaddr_ipv6Usable()) return AF_INET6;
    return -1;
}

int kodChans_[4] = {-1, -1, -1, -1};

// No load-daemon client yet: the queries fail as with an unreachable master.
clusterInfo *qn_clusterload(const char *, int *count, char **, int, int) {
    if (count) *count = 0;
    qnerrno = 5;
    return nullptr;
}

char *qn_getmastername() {
    qnerrno = 5;
    return nullptr;
}

char *qn_getclustername() {
    qnerrno = 5;
    return nullptr;
}

char *qn_gethosttype(const char *) {
    qnerrno = 5;
    return nullptr;
}

// No load-daemon client yet: no cluster name is known.
int isClusterName(const char *) {
    qnerrno = 5;
    return -1;
}

int xdr_confFileReq(XDR *, void *, QRNHeader *) {
    return 0;
}

}  // namespace qrn
