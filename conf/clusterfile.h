// The cluster file's record of the cluster: also the record of the cluster queries.
#pragma once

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

}  // namespace qrn
