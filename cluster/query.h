// The host and cluster queries of the load daemon.
#pragma once

#include "conf/clusterfile.h"

namespace qrn {

// The cluster records (request 9) and their number in *count; NULL on failure with qnerrno set.
clusterInfo *qn_clusterload(const char *resReq, int *count, char **clusters, int numClusters,
                            int options);
// The master host name (static); NULL on failure with qnerrno set.
char *qn_getmastername();
// The host's type (NULL: the own host) in static storage; NULL on failure with qnerrno set.
char *qn_gethosttype(const char *host);

}  // namespace qrn
