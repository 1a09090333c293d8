// The shared information tables, dynamic global resources and shared resources of the cluster.
#include <cstdlib>
#include <cstring>

#include "base/confenv.h"
#include "base/error.h"
#include "base/log.h"
#include "base/strutil.h"
#include "cluster/kod.h"
#include "cluster/kodxdr.h"
#include "cluster/query.h"
#include "conf/resmap.h"
#include "conf/shared.h"
#include "net/header.h"
#include "net/ns.h"

namespace qrn {

namespace {

// Owns the decoded table. Callers of qn_getsharedinfo get a pointer to this object, not a copy.
sharedInfo g_shared;
resourceDef **g_dynGlobal = nullptr;

}  // namespace

// The result stays valid until the next call, which frees the table, also when that call then
// fails to get a new one.
sharedInfo *qn_getsharedinfo() {
    if (initenv_(nullptr, nullptr) < 0) return nullptr;
    // Pointer and count are reset together before the request, so a failed call does not leave a
    // freed table behind.
    std::free(g_shared.resTable);
    g_shared.resTable = nullptr;
    g_shared.nRes = 0;
    if (callKodDefBuf_(8, nullptr, nullptr, &g_shared, xdr_sharedInfo, nullptr, KOD_OPT_TCP,
                       nullptr) < 0)
        return nullptr;
    return &g_shared;
}

// Picks the matching records in two passes, one to count and one to copy. The array ends with a
// null pointer and belongs to this function: the next call frees it, so callers must not. With a
// null info the table is fetched first, which replaces the one handed out before.
resourceDef **getDynGlobalResources(sharedInfo *info) {
    std::free(g_dynGlobal);
    g_dynGlobal = nullptr;
    if (info == nullptr && (info = qn_getsharedinfo()) == nullptr) return nullptr;
    // Both flags must be set; a resource with just one of them is left out.
    constexpr int wanted = RES_DYNAMIC | RES_GLOBAL;
    int n = 0;
    for (int i = 0; info->resTable != nullptr && i < info->nRes; ++i)
        if ((info->resTable[i].flags & wanted) == wanted) ++n;
    // One block holds the pointers and copies of the records they point to, so that the array
    // outlives the next qn_getsharedinfo, which frees the table it was picked from.
    const std::size_t pointers = (static_cast<std::size_t>(n) + 1) * sizeof(resourceDef *);
    // For two matches the block holds three pointers and then two records. The zeroed third
    // pointer is the terminator, and with no match the array is that terminator alone, which
    // differs from the null result of a failure.
    void *block = std::calloc(1, pointers + static_cast<std::size_t>(n) * sizeof(resourceDef));
    if (block == nullptr) {
        qnerrno = QNE_NO_MEM;
        return nullptr;
    }
    g_dynGlobal = static_cast<resourceDef **>(block);
    auto *copies = reinterpret_cast<resourceDef *>(static_cast<char *>(block) + pointers);
    int k = 0;
    for (int i = 0; info->resTable != nullptr && i < info->nRes; ++i)
        if ((info->resTable[i].flags & wanted) == wanted) {
            copies[k] = info->resTable[i];
            g_dynGlobal[k] = &copies[k];
            ++k;
        }
    return g_dynGlobal;
}

namespace {

// Reply, header and request outlive the call. The records returned to the caller are those of
// g_resReply, and a request left by an early return waits here for the next call to release it.
sharedResReply g_resReply;
QRNHeader g_resHeader;
sharedResReq g_resReq;

}  // namespace

// On entry *count is the number of names, on success the number of records returned. After a bad
// name it is the index of that name. The records stay owned here and last until the next call,
// even one that fails on its arguments.
sharedResource *qn_sharedresourceinfo(char **resources, int *count, const char *host, int options) {
    if ((static_cast<unsigned>(getLogClassMask()) & LC_TRACE) != 0)
        qn_log(LOG_DEBUG1, "%s: Entering this routine...", "qn_sharedresourceinfo");
    // An empty result has a count of 0 but still an allocated array, hence the second condition.
    if (g_resReply.count > 0 || g_resReply.records != nullptr)
        xdr_freeRecord(reinterpret_cast<xdrBodyProc>(xdr_sharedResReply), &g_resReply,
                       &g_resHeader);
    g_resReply = sharedResReply{};
    xdr_freeRecord(reinterpret_cast<xdrBodyProc>(xdr_sharedResReq), &g_resReq, nullptr);
    g_resReq = sharedResReq{};
    if (count == nullptr || *count < 0 || (resources == nullptr && *count > 0)) {
        qnerrno = QNE_BAD_ARGS;
        return nullptr;
    }
    const int n = *count;
    const int slots = n > 0 ? n : 1;
    g_resReq.names =
        static_cast<char **>(std::calloc(static_cast<std::size_t>(slots), sizeof(char *)));
    if (g_resReq.names == nullptr) {
        qnerrno = QNE_NO_MEM;
        return nullptr;
    }
    // The count is set while the slots are still null from calloc, so a half-built request is
    // consistent when it is released later. The error returns below rely on that and free nothing.
    g_resReq.count = slots;
    if (n == 0) {
        g_resReq.names[0] = putstr_("");
        if (g_resReq.names[0] == nullptr) {
            qnerrno = QNE_NO_MEM;
            return nullptr;
        }
    }
    for (int i = 0; i < n; ++i) {
        // At most 38 characters are accepted. If the second of three names is too long, *count
        // becomes 1.
        if (resources[i] == nullptr || std::strlen(resources[i]) >= 39) {
            qnerrno = QNE_BAD_RES_NAME;
            *count = i;
            return nullptr;
        }
        g_resReq.names[i] = putstr_(resources[i]);
        if (g_resReq.names[i] == nullptr) {
            qnerrno = QNE_NO_MEM;
            return nullptr;
        }
    }
    if (host == nullptr) {
        g_resReq.hostName = putstr_(" ");
    } else {
        char official[256];
        // The request carries the official name rather than the one given; a name of 64 characters
        // or more is refused before any lookup.
        if (std::strlen(host) >= 64 ||
            ns_getHostNameByName_(host, official, sizeof official) == nullptr) {
            qnerrno = QNE_BAD_HOST;
            return nullptr;
        }
        g_resReq.hostName = putstr_(official);
    }
    if (g_resReq.hostName == nullptr) {
        qnerrno = QNE_NO_MEM;
        return nullptr;
    }
    g_resReq.options = options;
    std::memset(&g_resHeader, 0, sizeof g_resHeader);
    if (callKodDefBuf_(14, &g_resReq, xdr_sharedResReq, &g_resReply, xdr_sharedResReply, nullptr,
                       KOD_OPT_TCP, &g_resHeader) < 0) {
        // A reply decoded part-way keeps the count of what it holds; release that now.
        xdr_freeRecord(reinterpret_cast<xdrBodyProc>(xdr_sharedResReply), &g_resReply, nullptr);
        g_resReply = sharedResReply{};
        return nullptr;
    }
    xdr_freeRecord(reinterpret_cast<xdrBodyProc>(xdr_sharedResReq), &g_resReq, nullptr);
    g_resReq = sharedResReq{};
    if (g_resReply.records == nullptr) {
        // No records is an empty result, not a failure: an array of none.
        g_resReply.records = static_cast<sharedResource *>(std::calloc(1, sizeof(sharedResource)));
        if (g_resReply.records == nullptr) {
            qnerrno = QNE_NO_MEM;
            return nullptr;
        }
    }
    *count = g_resReply.count;
    return g_resReply.records;
}

}  // namespace qrn
