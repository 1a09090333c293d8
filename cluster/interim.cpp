// Interim definitions of calls whose modules come later.
#include "base/error.h"
#include "cluster/query.h"

namespace qrn {

// No host-information queries yet: they fail as with an unreachable master.
clusterInfo *qn_clusterload(const char *, int *count, char **, int, int) {
    if (count) *count = 0;
    qnerrno = 5;
    return nullptr;
}

char *qn_gethosttype(const char *) {
    qnerrno = 5;
    return nullptr;
}

}  // namespace qrn
