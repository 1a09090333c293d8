/*
 * Puts questions to the load daemon as numbered requests (12 for cluster names, 41 for the host
 * tree, 37 for records) and has the call layer decode each reply through the codec passed along.
 * The cluster list is kept after the first successful fetch and searched locally from then on,
 * while the other queries go to the daemon each time. Replies are owned by the caller, apart from
 * that list.
 */
#include "cluster/kodquery.h"

#include <cstdlib>
#include <cstring>

#include "base/confenv.h"
#include "base/error.h"
#include "cluster/kod.h"
#include "cluster/kodxdr.h"
#include "cluster/topo.h"
#include "net/ns.h"

namespace qrn {

namespace {

clusterList g_clusters{0, nullptr};
bool g_clustersFetched = false;

// Gives xdr_hostTopology the signature the call layer expects; the header is not needed.
int topologyCodec(XDR *xdrs, void *record, QRNHeader *) {
    return xdr_hostTopology(xdrs, static_cast<hostTopoNode *>(record));
}

}  // namespace

int isClusterName(const char *name) {
    if (!g_clustersFetched) {
        clusterList list{0, nullptr};
        if (callKodDefBuf_(12, nullptr, nullptr, &list, xdr_clusterList, nullptr, 0, nullptr) < 0)
            return -1;
        g_clusters = list;
        g_clustersFetched = true;
    }
    if (name == nullptr) return 0;
    for (int i = 0; i < g_clusters.count; ++i)
        if (g_clusters.names[i] != nullptr && std::strcmp(g_clusters.names[i], name) == 0) return 1;
    return 0;
}

int getOwnHostTopology(hostTopoNode **out) {
    // Skipped while initialization is already running, so that a call made from inside it does not
    // start it again.
    if (!initenvInProgress() && initenv_(nullptr, nullptr) < 0) return -1;
    if (out == nullptr) return -1;
    hostTopoNode *root = nullptr;
    if (topoChildCreate(&root) < 0) return -1;
    const char *me = qn_getmyhostname2();
    if (callKodDefBuf_(41, nullptr, nullptr, root, topologyCodec, me, KOD_OPT_LOCAL, nullptr) < 0) {
        freeHostTopology(root);
        return (qnerrno == 150 || qnerrno == 6) ? 0 : -1;
    }
    *out = root;
    return 0;
}

}  // namespace qrn

namespace qrn {

namespace {

int queryRecords(varStrList *names, strIntRecList *reply, int options) {
    if (names == nullptr || reply == nullptr) {
        qnerrno = QNE_BAD_ARGS;
        return -1;
    }
    std::memset(reply, 0, sizeof *reply);
    return callKod_(37, names, xdr_varStrList, xdrsize_strList, reply, xdr_strIntRecList, nullptr,
                    options, nullptr);
}

}  // namespace

void freeCountedStrList(varStrList *list) {
    if (list == nullptr) return;
    // Frees the texts and their array but not the list itself. With the pointer and count reset, a
    // second call is harmless.
    for (int i = 0; list->texts != nullptr && i < list->count; ++i) std::free(list->texts[i]);
    std::free(list->texts);
    list->texts = nullptr;
    list->count = 0;
}

int queryKodRecordsTcp(varStrList *names, strIntRecList *reply) {
    return queryRecords(names, reply, KOD_OPT_TCP);
}

int queryKodRecordsUdp(varStrList *names, strIntRecList *reply) {
    return queryRecords(names, reply, 0);
}

}  // namespace qrn
