// The cluster file's record of the cluster: also the record of the cluster queries.
#pragma once

#include <cstdio>

#include "base/section.h"

namespace qrn {

struct clusterInfo {
    char clusterName[40];
    int status;
    char masterName[64];
    char managerName[40];
    int counters[3];
    int nRes;
    char **resourceNames;
    int nTypes;
    char **typeNames;
    int nModels;
    char **modelNames;
    int nAdmins;
    int *adminIds;
    char **adminNames;
    int word;
    char resReq[512];
    char text1[40];
    char text2[40];
};

struct hostInfoRec;
struct sharedInfo;
struct sharedConf;
struct sharedResource;

// The cluster file as read: the cluster, its hosts and its shared resources (process-wide,
// replaced by the next read; the caller must not free it).
struct clusterConf {
    clusterInfo *info;
    int numHosts;
    hostInfoRec *hosts;
    int numShareRes;
    sharedResource *shareRes;
};

// Reads the cluster file at `path` with the load indices and resources of `info` (the
// process-wide shared information of qn_readshared must have been read first: resource types and
// the shared-resource flags come from it). With `admins` set, an administrator section is
// required and group names stand for their members. The process-wide clusterConf, or NULL with
// qnerrno 80 (bad arguments, file not opened), 107 (file server refused), 23 (memory), 68 (a bad
// run window).
clusterConf *qn_readcluster_ex(const char *path, sharedInfo *info, int admins);
// qn_readcluster_ex with `admins` 1.
clusterConf *qn_readcluster(const char *path, sharedInfo *info);
// The process-wide clusterConf of the last read (NULL before the first).
clusterConf *getClusterConf_();

// The ClusterManager or ClusterAdmins section; true when it gave administrators.
bool do_Manager(FILE *fp, const char *fileName, int *lineNum, const char *section, int admins);
// Sets the cluster's administrators from `value`. 0, or -1.
int getClusAdmins(const char *value, const char *fileName, int *lineNum, const char *section,
                  int admins);
// The process-wide list of the users that `value` names (groups replaced by their members with
// `admins` set); the previous list is freed.
UserLists *getAdmins(const char *value, const char *fileName, int *lineNum, const char *section,
                     int admins);
// Merges `list` into the cluster's administrators: mode 3 replaces them, mode 1 appends the new
// users after the current ones, mode 2 puts them first. 0, or -1 (the old lists kept).
int setAdmins(const UserLists *list, int mode);

// The Host section; non-zero when read (also after a premature end of the file), 0 when
// abandoned. `info` is the reader's copy of the shared information.
int do_Hosts(FILE *fp, const char *fileName, int *lineNum, sharedInfo *info);
// Appends a host record (taking its memory); false when it was refused (the record is freed).
bool addHost(hostInfoRec *host, const char *fileName, int *lineNum);
// Fills the Host section's column table: one column per load index, then HOSTNAME ... S.
void initHostKeys(SectionKey *keys, int numIndx, int rows, const sharedInfo *info);
// Sets threshold `index` of `host` from a column value (absent or empty: `def`).
void setHostThreshold(int index, hostInfoRec *host, int position, const char *value, float def);
// Frees the values of a column table and sets them to NULL.
void freeSectionKeyValues(SectionKey *keys);

// The valid run windows of `text` joined by blanks (malloc), or NULL (none valid, qnerrno 68; or
// no memory, qnerrno 23).
char *validWindow(const char *text, const char *fileName, int *lineNum, const char *section);
// 0 when `window` is "begin-end" with both sides valid and alike; else -1 (logged).
int checkWindowPair(const char *window, const char *name);
// Parses "h", "h:m" or "d:h:m" into the time (hour + minute/60) and the day (0 when none). 0, or
// -1.
int parseWindowTime(const char *text, float *time, int *day);

// The Cluster section of the shared file into `conf`; true when it ended normally.
bool do_Clusters(FILE *fp, int *lineNum, const char *fileName, int *included, sharedConf *conf);
// The name of the cluster (one of `names`) whose cluster file lists the local host, or NULL.
char *getmyclustername(char **names, int count, sharedInfo *info);

void initClusterInfo(clusterInfo *info);
void freeClusterInfo(clusterInfo *info);
void initHostInfoRec(hostInfoRec *host);
void freeHostInfoRec(hostInfoRec *host);

}  // namespace qrn
