// The host and cluster queries of the load daemon.
#pragma once

#include <ctime>

#include "conf/clusterfile.h"

namespace qrn {

struct hostTopoNode;

// One host as the host information queries give it (the cluster file reader fills the same
// record). Every text, array and tree of a record is its own (malloc memory), so the records of
// qn_gethostinfo stay whole until its next successful call, whatever happens to the replies.
struct hostInfoRec {
    char hostName[65];
    char *hostType;   // "unknown" for a type index of 128 or more
    char *hostModel;  // "unknown" for a model index of 1026 or more
    float cpuFactor;  // 1.0 then
    int limits[5];    // four capacity values, then the number of local disks (ND)
    int nRes;
    char **resources;
    int nRes2;
    char **resources2;
    char *windows;  // "-" when none
    int numIndx;
    float *thresholds;
    char server;  // 1: a server, 2: a server of the second kind
    char flag;    // 1 when the host's second flag is clear
    int rexPriority;
    int hostWords[3];
    char address[46];  // numeric, no port; "" when the reply has none
    int hostWords2[3];
    hostTopoNode *topology;
    std::time_t timeValue;
};

// Options of qn_gethostinfo.
inline constexpr int HOSTINFO_OWN_KOD = 0x40000;       // the own host's daemon by datagram
inline constexpr int HOSTINFO_SKIP_UNKNOWN = 0x80000;  // skip unresolvable names, printing them

// The host records for a resource requirement (NULL: none) over the listed hosts (listSize 0:
// all), their number in *count (when given); NULL with qnerrno. The array is static, replaced by
// the next call.
hostInfoRec *qn_gethostinfo(const char *resReq, int *count, char **hostList, int listSize,
                            int options);
// The host's type / model name (NULL: the own host) in static storage; NULL with qnerrno.
char *qn_gethosttype(const char *host);
char *getHostModelName(const char *host);
// The host's CPU factor in static storage; NULL with qnerrno.
float *qn_getcpufactor(const char *host);
// 0 with *out set, -1 on failure, -2 when the name matched more than one host.
int getHostCpuFactorValue(const char *host, float *out);
// A model's CPU factor (request 7) in static storage; NULL: the own host's.
float *getModelCpuFactor(const char *model);

// The cluster records (request 9) and their number in *count; NULL on failure with qnerrno set.
clusterInfo *qn_clusterload(const char *resReq, int *count, char **clusters, int numClusters,
                            int options);
// The master host name (static); NULL on failure with qnerrno set.
char *qn_getmastername();

// New arrays of the names whose bit is set (bits bounded by count): the number picked (0, no
// array, when none), or -1 with qnerrno 23.
int selectNamesByBits(char ***out, int count, const int *bits, char **names);
int selectNamesByWord(char ***out, int word, char **names, int nNames);

struct hostInfoReply;
struct clusterLoadReply;
struct clusterLoadInfo;
hostInfoRec *copyHostInfoReply(hostInfoReply *reply);
clusterInfo *copyClusterLoadReply(clusterLoadReply *reply);
// The record's administrators into the copy: 0, or -1 with qnerrno 23.
int copyClusterAdmins(clusterInfo *copy, const clusterLoadInfo *record);

}  // namespace qrn

namespace qrn {

struct sharedInfo;
struct resourceDef;
struct sharedResource;

// The shared information tables (request 8 over the stream) in static storage; NULL with
// qnerrno.
sharedInfo *qn_getsharedinfo();
// The resource definitions flagged both dynamic and global, NULL-terminated, in a static array
// (info NULL: fetched with qn_getsharedinfo); NULL with qnerrno.
resourceDef **getDynGlobalResources(sharedInfo *info);
// The shared resources named (count 0 and no names: all) on a host (NULL: all hosts); *count in
// the number of names, out the number of records. NULL with qnerrno (3, 46, 90: *count is the
// position of a name that is not valid).
sharedResource *qn_sharedresourceinfo(char **resources, int *count, const char *host, int options);

}  // namespace qrn
