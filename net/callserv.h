#pragma once
#include "net/header.h"
namespace qrn {
int isRZCluster_();
int call_server(const char *host, int port, char *req, int len, char **reply, QRNHeader *hdr,
                int connTimeout, int recvTimeout, int *chan, int extraFlag, void *extra,
                int options);
}  // namespace qrn
