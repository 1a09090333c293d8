// Queries of the load daemon built on its call layer: known cluster names and the own host's
// hardware tree.
#pragma once

namespace qrn {

struct hostTopoNode;

// 1 when the daemon knows a cluster of that name, 0 when not (also for NULL), -1 when the list
// cannot be fetched (the next use tries again). The list is fetched once per process.
int isClusterName(const char *name);
// The own host's topology tree into *out (freeHostTopology releases it). 0; also 0, with *out
// left as it was, when the daemon has no tree (qnerrno 150) or answers a protocol error (6);
// else -1.
int getOwnHostTopology(hostTopoNode **out);

}  // namespace qrn

namespace qrn {

struct varStrList;
struct strIntRecList;

// Request 37 over the stream to the master, or by datagram; the reply records into *reply
// (freeStrIntRecList releases them). 0 or -1 with qnerrno.
int queryKodRecordsTcp(varStrList *names, strIntRecList *reply);
int queryKodRecordsUdp(varStrList *names, strIntRecList *reply);

}  // namespace qrn
