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

// ---- interim: the host information record, until the query module lands (the cluster file
// reader fills the same record) -------------------------------------------------------------------
struct hostTopoNode;

struct hostInfoRec {
    char hostName[64];
    char *hostType;
    char *hostModel;
    float cpuFactor;
    int limits[5];  // four capacity values, then the number of local disks (ND)
    int nRes;
    char **resources;
    int nRes2;
    char **resources2;
    char *windows;
    int numIndx;
    float *thresholds;
    char server;
    char flag;
    int rexPriority;
    int hostWords[3];
    char address[46];
    int hostWords2[3];
    hostTopoNode *topology;
    int timeValue;
};

// ---- end of interim -----------------------------------------------------------------------------

}  // namespace qrn
