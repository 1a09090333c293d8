// Host information, host types, models and CPU factors, and cluster records with load.
#include <rpc/xdr.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "base/confenv.h"
#include "base/error.h"
#include "base/log.h"
#include "base/strutil.h"
#include "cluster/kod.h"
#include "cluster/kodquery.h"
#include "cluster/kodxdr.h"
#include "cluster/query.h"
#include "cluster/topo.h"
#include "conf/clusterfile.h"
#include "net/ns.h"
#include "net/sockaddr.h"
#include "net/xdr.h"

namespace qrn {

namespace {

// Answers queries for hosts, host types, CPU factors and cluster load by calling a daemon and
// copying the decoded reply into records held here. A host query first resolves the caller's names
// into a request array whose slot 0 is the own host. Type and model indexes and resource bit sets
// in the reply become names through the reply's tables. Both record arrays sit in globals and a
// later query can free them, so callers must neither free a result nor keep it across calls. The
// single-value calls run a host query and copy one field out of its first record.
const char g_unknown[] = "unknown";

// A copy cut to the destination's size (names from the daemon that a record of 40 or 64 bytes
// holds).
void copyText(char *to, std::size_t size, const char *from) {
    // A size of 0 leaves no room even for the terminator. Otherwise at most size - 1 characters
    // are taken, so with size 4 the text "abcdef" becomes "abc", and a null source gives an empty
    // text.
    if (size == 0) return;
    std::size_t n = from != nullptr ? strnlen(from, size - 1) : 0;
    if (n > 0) std::memcpy(to, from, n);
    to[n] = '\0';
}

// Accepts a null array and a count of zero or less. Clearing the caller's pointer makes a repeated
// call harmless.
void freeNameArray(char ***names, int count) {
    for (int i = 0; *names != nullptr && i < count; ++i) std::free((*names)[i]);
    std::free(*names);
    *names = nullptr;
}

}  // namespace

// Walks the bits twice, first to size the array exactly and then to fill it. Bit i sits in word i
// / 32 at position i % 32, so name 35 is picked by bit 3 of word 1. The entries are the pointers
// of `names`, not copies, so a caller that outlives the table must copy them. Returns the number
// picked, 0 with *out NULL when there is none, or -1 with qnerrno set when memory runs out.
int selectNamesByBits(char ***out, int count, const int *bits, char **names) {
    *out = nullptr;
    if (count <= 0 || bits == nullptr || names == nullptr) return 0;
    int picked = 0;
    for (int i = 0; i < count; ++i)
        if (static_cast<unsigned>(bits[i / 32]) >> (i % 32) & 1u) ++picked;
    if (picked == 0) return 0;
    *out = static_cast<char **>(std::calloc(static_cast<std::size_t>(picked), sizeof(char *)));
    if (*out == nullptr) {
        qnerrno = QNE_NO_MEM;
        return -1;
    }
    int k = 0;
    for (int i = 0; i < count; ++i)
        if (static_cast<unsigned>(bits[i / 32]) >> (i % 32) & 1u) (*out)[k++] = names[i];
    return picked;
}

int selectNamesByWord(char ***out, int word, char **names, int nNames) {
    // One word holds 32 bits, so a table of 40 names is cut to its first 32; reading bit 32 would
    // step past `word`.
    const int n = nNames < 32 ? nNames : 32;
    return selectNamesByBits(out, n, &word, names);
}

// ---- host information ----

namespace {

// The result of the last successful host query. copyHostInfoReply frees it only once its
// replacement is complete.
hostInfoRec *g_hostInfo = nullptr;
int g_hostInfoCount = 0;

// Every text, array and tree of the records is their own, as in the cluster file reader's.
void freeHostRecords(hostInfoRec *recs, int count) {
    for (int i = 0; recs != nullptr && i < count; ++i) freeHostInfoRec(&recs[i]);
    std::free(recs);
}

// Replaces the borrowed names of a selection by copies; false when memory runs out (the names
// not yet copied are then cleared, so the array frees cleanly).
bool ownNames(char **names, int n) {
    for (int i = 0; names != nullptr && i < n; ++i) {
        names[i] = putstr_(names[i]);
        if (names[i] == nullptr) {
            // With n = 4 and a failure at i = 2, slots 0 and 1 hold copies and slot 2 is already
            // NULL. Slot 3 still borrows its text, which must not reach free, so it is cleared
            // here.
            for (int j = i + 1; j < n; ++j) names[j] = nullptr;
            return false;
        }
    }
    return true;
}

// The name array of a request: slot 0 the own host, then the resolved names. NULL with qnerrno.
char **resolveHostList(const char *me, char **list, int listSize, int options, int *outCount) {
    char **expanded = nullptr;
    int bad = -1, code = 0;
    int n = expandHostlist(list, listSize, &expanded, &bad, &code);
    if (n < 0) {
        // `bad` starts at -1 and is checked against the list before it is used as an index, so the
        // message may go out without a name.
        if (qnerrno >= 139 && qnerrno <= 148)
            qn_printerror(bad >= 0 && bad < listSize && list[bad] != nullptr ? list[bad] : nullptr);
        return nullptr;
    }
    auto **names =
        static_cast<char **>(std::calloc(static_cast<std::size_t>(n) + 1, sizeof(char *)));
    // Counts the filled slots, starting with the one for the own host. It grows only after a name
    // is stored, so the cleanup covers exactly the slots that may hold a text.
    int used = 1;
    // The common failure exit, which frees both arrays. An err of 0 leaves qnerrno as the failed
    // call left it.
    auto stop = [&](int err) -> char ** {
        if (err != 0) qnerrno = err;
        freeNameArray(&expanded, n);
        freeNameArray(&names, used);
        return nullptr;
    };
    if (names == nullptr) return stop(23);
    names[0] = putstr_(me);
    if (names[0] == nullptr) return stop(23);
    int skipped = 0;
    for (int i = 0; i < n; ++i) {
        const char *name = expanded[i];
        if (name == nullptr) return stop(3);
        int isCluster = isClusterName(name);
        if (isCluster < 0) return stop(0);
        char official[256];
        // Three kinds of name are told apart here. A cluster name passes unchanged, a plain host
        // becomes its official name, and for host@cluster only the part before the @ is resolved
        // while the suffix is kept.
        const char *at = isCluster == 1 ? nullptr : std::strchr(name, '@');
        if (isCluster != 1) {
            char *host =
                at != nullptr ? strndup(name, static_cast<std::size_t>(at - name)) : nullptr;
            if (at != nullptr && host == nullptr) return stop(23);
            const bool found = ns_getHostNameByName_(at != nullptr ? host : name, official,
                                                     sizeof official) != nullptr;
            std::free(host);
            if (!found) {
                // The name service's -1 is a memory failure, not an answer about the host.
                if (ns_lastError_() == -1) return stop(23);
                // Without the skip option one unknown host ends the whole query. With it the name
                // is reported on stderr and left out of the request.
                if (!(options & HOSTINFO_SKIP_UNKNOWN)) return stop(46);
                std::fprintf(stderr, "%s: %s.\n", name, "unknown host name");
                ++skipped;
                continue;
            }
        }
        if (at != nullptr) {
            int c = isClusterName(at + 1);
            if (c < 0) return stop(0);
            if (c == 0) return stop(51);
            // `at` still includes the @. An official name "n1.lab" with the suffix "@east" needs 6
            // + 5 + 1 = 12 bytes.
            const std::size_t size = std::strlen(official) + std::strlen(at) + 1;
            names[used] = static_cast<char *>(std::malloc(size));
            if (names[used] != nullptr) std::snprintf(names[used], size, "%s%s", official, at);
        } else {
            names[used] = putstr_(isCluster == 1 ? name : official);
        }
        if (names[used] == nullptr) return stop(23);
        ++used;
    }
    freeNameArray(&expanded, n);
    // Slot 0 is filled in any case, so `used` does not reveal that no requested name survived.
    // Comparing the skipped names with n does.
    if (n > 0 && skipped == n) {
        freeNameArray(&names, used);
        qnerrno = QNE_BAD_HOST;
        return nullptr;
    }
    *outCount = used;
    return names;
}

const char *tableName(char *const *names, int count, int index, int limit) {
    // The index comes from the reply, so it must lie below both the filled count and the fixed
    // limit. NULL lets the caller fall back to the unknown name.
    if (index < 0 || index >= limit || index >= count || names[index] == nullptr) return nullptr;
    return names[index];
}

}  // namespace

// Builds a full set of records that own their texts and arrays, then swaps it in for the previous
// result. When memory runs out the new records are freed, the previous result stays valid and NULL
// is returned. The topologies of the reply are released either way.
hostInfoRec *copyHostInfoReply(hostInfoReply *reply) {
    const int count = reply->numHosts;
    // The spare element keeps the request above zero bytes for an empty reply, so NULL can only
    // mean that memory ran out.
    auto *recs = static_cast<hostInfoRec *>(
        std::calloc(static_cast<std::size_t>(count) + 1, sizeof(hostInfoRec)));
    if (recs == nullptr) {
        qnerrno = QNE_NO_MEM;
        return nullptr;
    }
    const infoTables *t = reply->tables;
    // The number of finished records. A break leaves it at the record being filled, so with a
    // failure in record 1 of 3 the cleanup frees done + 1 = 2 records. What that record had not
    // reached yet is still zero from calloc.
    int done = 0;
    for (; done < count; ++done) {
        shortHInfo &h = reply->hosts[done];
        hostInfoRec &r = recs[done];
        copyText(r.hostName, sizeof r.hostName, h.hostName);
        // Family 0 means no address was sent, and the text then stays empty from calloc. A failed
        // conversion also ends as an empty text.
        if (h.address.ss_family != 0 &&
            sockaddr_ntop(reinterpret_cast<const sockaddr *>(&h.address), r.address,
                          sizeof r.address, 0) == nullptr)
            r.address[0] = '\0';
        r.windows = putstr_(h.windows != nullptr ? h.windows : "-");
        if (r.windows == nullptr) break;
        std::memcpy(r.limits, h.limits, sizeof r.limits);
        r.rexPriority = h.rexPriority;
        std::memcpy(r.hostWords, h.words, sizeof r.hostWords);
        std::memcpy(r.hostWords2, h.words2, sizeof r.hostWords2);
        r.numIndx = reply->numIndx;
        if (reply->numIndx > 0) {
            r.thresholds = static_cast<float *>(
                std::malloc(static_cast<std::size_t>(reply->numIndx) * sizeof(float)));
            if (r.thresholds == nullptr) break;
            std::memcpy(r.thresholds, h.thresholds,
                        static_cast<std::size_t>(reply->numIndx) * sizeof(float));
        }
        r.server = (h.flags & HINFO_SERVER2) ? 2 : (h.flags & HINFO_SERVER) ? 1 : 0;
        r.flag = (h.flags & HINFO_FLAG2) ? 0 : 1;
        const char *type = tableName(t->typeNames, t->nTypes, h.typeIndex, KOD_MAXTYPES);
        const char *model = tableName(t->modelNames, t->nModels, h.modelIndex, KOD_MAXMODELS);
        r.hostType = putstr_(type != nullptr ? type : g_unknown);
        r.hostModel = putstr_(model != nullptr ? model : g_unknown);
        if (r.hostType == nullptr || r.hostModel == nullptr) break;
        // A model name is found only for an index within the table, so the same index is valid for
        // the factors. An unknown model counts as 1.0.
        r.cpuFactor = model != nullptr ? t->cpuFactors[h.modelIndex] : 1.0f;
        if (h.nResWords > 0) {
            // The long long product cannot overflow for a large word count. With 70 resource names
            // and 2 words only 64 names are looked at, so no bit past the received words is read.
            const long long bitsHeld = 32LL * h.nResWords;
            const int n = static_cast<int>(t->nRes < bitsHeld ? t->nRes : bitsHeld);
            r.nRes = selectNamesByBits(&r.resources, n, h.resBits, t->resNames);
            if (r.nRes < 0 || !ownNames(r.resources, r.nRes)) break;
            r.nRes2 = selectNamesByBits(&r.resources2, n, h.resBits2, t->resNames);
            if (r.nRes2 < 0 || !ownNames(r.resources2, r.nRes2)) break;
        } else {
            r.nRes = selectNamesByWord(&r.resources, h.resWord, t->resNames, t->nRes);
            if (r.nRes < 0 || !ownNames(r.resources, r.nRes)) break;
        }
        if (h.topology != nullptr) {
            r.topology = dupHostTopology(h.topology);
            if (r.topology == nullptr) break;
        }
        r.timeValue = h.timeValue;
    }
    freeShortHInfoTopos(count, reply->hosts);
    // The topologies were just freed, so the reply must not keep pointers to them.
    for (int i = 0; i < count; ++i) reply->hosts[i].topology = nullptr;
    if (done < count) {
        freeHostRecords(recs, done + 1);
        qnerrno = QNE_NO_MEM;
        return nullptr;
    }
    freeHostRecords(g_hostInfo, g_hostInfoCount);
    g_hostInfo = recs;
    g_hostInfoCount = count;
    return recs;
}

// Resolves the names, sends the request and stores the reply as the shared result. With no list
// the request carries only the own host and ofWhat 0. *count is written only on success and may be
// NULL.
hostInfoRec *qn_gethostinfo(const char *resReq, int *count, char **hostList, int listSize,
                            int options) {
    if ((static_cast<unsigned>(getLogClassMask()) & LC_TRACE) != 0)
        qn_log(LOG_DEBUG1, "%s: Entering this routine...", "qn_gethostinfo");
    const char *me = qn_getmyhostname2();
    if (me == nullptr) return nullptr;
    if (listSize > 0 && hostList == nullptr) {
        qnerrno = QNE_BAD_ARGS;
        return nullptr;
    }
    int numHosts = 1;
    char **names = nullptr;
    if (listSize > 0) {
        names = resolveHostList(me, hostList, listSize, options, &numHosts);
        if (names == nullptr) return nullptr;
    } else {
        names = static_cast<char **>(std::calloc(1, sizeof(char *)));
        if (names != nullptr) names[0] = putstr_(me);
        if (names == nullptr || names[0] == nullptr) {
            std::free(names);
            qnerrno = QNE_NO_MEM;
            return nullptr;
        }
    }
    decisionReq req{};
    req.ofWhat = listSize > 0 ? 1 : 0;
    req.options = options;
    std::strcpy(req.hostName, " ");
    req.resReq = putstr_(resReq != nullptr ? resReq : " ");
    req.numHosts = numHosts;
    req.hosts = names;
    // The request owns its text and its name array. Every path after this point calls this once,
    // before any use of the reply.
    auto release = [&]() {
        std::free(req.resReq);
        freeNameArray(&req.hosts, req.numHosts);
    };
    if (req.resReq == nullptr) {
        release();
        qnerrno = QNE_NO_MEM;
        return nullptr;
    }
    const char *host = nullptr;
    int callOptions = KOD_OPT_TCP;
    if (options & HOSTINFO_OWN_KOD) {
        // Asking the own daemon is allowed only for a list that resolves to the own host alone:
        // slot 0 plus one name makes 2, and both must be equal. The option is then cleared so that
        // it does not travel with the request.
        if (listSize > 0 && numHosts == 2 && std::strcmp(names[0], names[1]) == 0) {
            req.options &= ~HOSTINFO_OWN_KOD;
            host = me;
            callOptions = KOD_OPT_LOCAL;
        } else {
            release();
            qnerrno = QNE_BAD_ARGS;
            return nullptr;
        }
    }
    // These structs live on this stack frame, so the records made from the reply must hold no
    // pointer into them.
    infoTables tables{};
    hostInfoReply reply{};
    reply.tables = &tables;
    int rc = callKod_(6, &req, xdr_decisionReq, xdrsize_decisionReq, &reply, xdr_hostInfoReply,
                      host, callOptions, nullptr);
    release();
    if (rc < 0) return nullptr;
    hostInfoRec *recs = copyHostInfoReply(&reply);
    if (recs != nullptr && count != nullptr) *count = reply.numHosts;
    return recs;
}

namespace {

// The first record of the one host (the own host for NULL), or NULL; *many when there were more.
hostInfoRec *oneHost(const char *host, bool *many = nullptr) {
    const char *name = host != nullptr ? host : qn_getmyhostname2();
    if (name == nullptr) return nullptr;
    char *list[] = {const_cast<char *>(name)};
    int n = 0;
    // Returns the shared record array, which the next host query replaces. The callers below
    // therefore copy the field they need at once.
    hostInfoRec *recs = qn_gethostinfo("-", &n, list, 1, 0);
    if (recs == nullptr || n < 1) return nullptr;
    if (many != nullptr) *many = n > 1;
    return recs;
}

// Static results of the calls below. Each call overwrites the value its previous call returned a
// pointer to.
char g_hostType[KOD_NAMELEN + 1];
char g_hostModel[KOD_NAMELEN + 1];
float g_cpuFactor;
float g_modelFactor;

}  // namespace

char *qn_gethosttype(const char *host) {
    hostInfoRec *r = oneHost(host);
    if (r == nullptr) return nullptr;
    copyText(g_hostType, sizeof g_hostType, r->hostType);
    return g_hostType;
}

char *getHostModelName(const char *host) {
    hostInfoRec *r = oneHost(host);
    if (r == nullptr) return nullptr;
    copyText(g_hostModel, sizeof g_hostModel, r->hostModel);
    return g_hostModel;
}

float *qn_getcpufactor(const char *host) {
    hostInfoRec *r = oneHost(host);
    if (r == nullptr) return nullptr;
    g_cpuFactor = r->cpuFactor;
    return &g_cpuFactor;
}

int getHostCpuFactorValue(const char *host, float *out) {
    // Cleared first, so a failing call leaves 0 in *out. The result is -1 when the query fails and
    // -2 when the name gave more than one record, as no single factor applies then.
    if (out != nullptr) *out = 0;
    bool many = false;
    hostInfoRec *r = oneHost(host, &many);
    if (r == nullptr) return -1;
    if (many) return -2;
    if (out != nullptr) *out = r->cpuFactor;
    return 0;
}

float *getModelCpuFactor(const char *model) {
    // Without a model the factor of the own host is returned, from a different static than the one
    // used below.
    if (model == nullptr) return qn_getcpufactor(nullptr);
    if (initenv_(nullptr, nullptr) < 0) return nullptr;
    char name[KOD_NAMELEN + 1];
    // Checked before the copy: KOD_NAMELEN characters and the terminator fill `name` exactly.
    if (std::strlen(model) > KOD_NAMELEN) {
        qnerrno = QNE_BAD_ARGS;
        return nullptr;
    }
    std::strcpy(name, model);
    boundedString body{name, sizeof name, KOD_NAMELEN};
    if (callKodDefBuf_(
            7, &body, xdr_kodBoundedString, &g_modelFactor,
            [](XDR *x, void *f, QRNHeader *) -> int {
                return xdr_float(x, static_cast<float *>(f));
            },
            nullptr, 0, nullptr) < 0)
        return nullptr;
    return &g_modelFactor;
}

// ---- cluster records with load ----

namespace {

// The result of the last cluster query, freed at the start of the next copyClusterLoadReply.
clusterInfo *g_clusterInfo = nullptr;
int g_clusterInfoCount = 0;

// The name arrays own their texts: the tables of the reply they came from are freed by the next
// host-information decode.
void freeClusterLists(clusterInfo &c) {
    // Each array pointer is cleared as it is freed, so the counts left standing here do no harm if
    // the record is passed again.
    freeNameArray(&c.resourceNames, c.nRes);
    freeNameArray(&c.typeNames, c.nTypes);
    freeNameArray(&c.modelNames, c.nModels);
    freeNameArray(&c.adminNames, c.nAdmins);
    std::free(c.adminIds);
    c.adminIds = nullptr;
    c.nAdmins = 0;
}

void freeClusterArray(clusterInfo *recs, int count) {
    for (int i = 0; recs != nullptr && i < count; ++i) freeClusterLists(recs[i]);
    std::free(recs);
}

// Copies of the names picked by a long bit set of n bits when there is one, else by the 32-bit
// word; -1 (qnerrno 23) with *out NULL when memory runs out.
int selectBy(char ***out, int nBits, const int *bits, int word, char **names, int nNames) {
    int picked;
    if (nBits > 0 && bits != nullptr) {
        // n bits travel in n / 32 + 1 words; names beyond the table are not read.
        const int n = nBits < nNames ? nBits : nNames;
        picked = selectNamesByBits(out, n, bits, names);
    } else {
        picked = selectNamesByWord(out, word, names, nNames);
    }
    // ownNames has cleared the slots it did not copy, so the whole array can be freed with its
    // full count.
    if (picked > 0 && !ownNames(*out, picked)) {
        freeNameArray(out, picked);
        qnerrno = QNE_NO_MEM;
        return -1;
    }
    return picked;
}

}  // namespace

// Sets the three fields before anything can fail, so the record can be freed whatever the outcome.
// It does not release a partial copy itself; copyClusterLoadReply does that.
int copyClusterAdmins(clusterInfo *copy, const clusterLoadInfo *record) {
    copy->nAdmins = 0;
    copy->adminIds = nullptr;
    copy->adminNames = nullptr;
    const int n = record->nAdmins;
    if (n <= 0) return 0;
    copy->adminIds = static_cast<int *>(std::calloc(static_cast<std::size_t>(n), sizeof(int)));
    copy->adminNames =
        static_cast<char **>(std::calloc(static_cast<std::size_t>(n), sizeof(char *)));
    if (copy->adminIds == nullptr || copy->adminNames == nullptr) {
        // One of the two allocations may have succeeded, so both are freed.
        std::free(copy->adminIds);
        std::free(copy->adminNames);
        copy->adminIds = nullptr;
        copy->adminNames = nullptr;
        qnerrno = QNE_NO_MEM;
        return -1;
    }
    // The count is set before the texts are copied. After a failure part way the remaining slots
    // are NULL, and the usual cleanup frees the texts already made.
    copy->nAdmins = n;
    for (int i = 0; i < n; ++i) {
        copy->adminIds[i] = record->adminIds[i];
        copy->adminNames[i] =
            putstr_(record->adminNames[i] != nullptr ? record->adminNames[i] : "");
        if (copy->adminNames[i] == nullptr) {
            qnerrno = QNE_NO_MEM;
            return -1;
        }
    }
    return 0;
}

clusterInfo *copyClusterLoadReply(clusterLoadReply *reply) {
    // Unlike the host records, the old result goes first, so a pointer from an earlier call is
    // dead even when this call fails.
    freeClusterArray(g_clusterInfo, g_clusterInfoCount);
    g_clusterInfo = nullptr;
    g_clusterInfoCount = 0;
    const int count = reply->count;
    auto *recs = static_cast<clusterInfo *>(
        std::calloc(static_cast<std::size_t>(count) + 1, sizeof(clusterInfo)));
    if (recs == nullptr) {
        qnerrno = QNE_NO_MEM;
        return nullptr;
    }
    const infoTables *t = reply->tables;
    for (int i = 0; i < count; ++i) {
        const clusterLoadInfo &l = reply->clusters[i];
        clusterInfo &c = recs[i];
        copyText(c.clusterName, sizeof c.clusterName, l.clusterName);
        c.status = l.status;
        copyText(c.masterName, sizeof c.masterName, l.masterName);
        copyText(c.managerName, sizeof c.managerName, l.managerName);
        c.counters[0] = l.counter1;
        c.counters[1] = l.counter2;
        c.counters[2] = l.counter3;
        // Each step runs only if the one before it succeeded. A failed selection stores -1 as its
        // count with a NULL array, which freeNameArray accepts.
        bool ok = copyClusterAdmins(&c, &l) == 0;
        ok = ok && (c.nRes = selectBy(&c.resourceNames, l.nResBits, l.resBits, l.resWord,
                                      t->resNames, t->nRes)) >= 0;
        ok = ok && (c.nTypes = selectBy(&c.typeNames, l.nTypeBits, l.typeBits, l.typeWord,
                                        const_cast<char **>(t->typeNames), t->nTypes)) >= 0;
        ok = ok && (c.nModels = selectBy(&c.modelNames, l.nModelBits, l.modelBits, l.modelWord,
                                         const_cast<char **>(t->modelNames), t->nModels)) >= 0;
        if (!ok) {
            // Clear the whole result so that nothing is freed twice by the next call.
            freeClusterArray(recs, i + 1);
            qnerrno = QNE_NO_MEM;
            return nullptr;
        }
        c.word = l.word;
        copyText(c.resReq, sizeof c.resReq, l.resReq);
        copyText(c.text1, sizeof c.text1, l.text1);
        copyText(c.text2, sizeof c.text2, l.text2);
    }
    g_clusterInfo = recs;
    g_clusterInfoCount = count;
    return recs;
}

// Checks the arguments and each cluster name before the daemon is called, so one unknown name
// fails the whole query. *count is written only on success and may be NULL.
clusterInfo *qn_clusterload(const char *resReq, int *count, char **clusters, int numClusters,
                            int options) {
    if (numClusters != 0 && clusters == nullptr) {
        qnerrno = QNE_BAD_ARGS;
        return nullptr;
    }
    if (numClusters < 0) {
        qnerrno = QNE_BAD_ARGS;
        return nullptr;
    }
    if (initenv_(nullptr, nullptr) < 0) return nullptr;
    for (int i = 0; i < numClusters; ++i) {
        int known = isClusterName(clusters[i]);
        // A negative answer is a failed lookup and keeps its own error; 0 means the name is not a
        // cluster.
        if (known < 0) return nullptr;
        if (known == 0) {
            qnerrno = QNE_BAD_CLUSTER;
            return nullptr;
        }
    }
    char empty[1] = "";
    // The request borrows the caller's pointers, so nothing has to be released after the call.
    clusterLoadReq req{resReq != nullptr ? const_cast<char *>(resReq) : empty, numClusters, options,
                       clusters};
    infoTables tables{};
    clusterLoadReply reply{};
    reply.tables = &tables;
    if (callKodDefBuf_(9, &req, xdr_clusterLoadReq, &reply, xdr_clusterLoadReply, nullptr,
                       KOD_OPT_TCP, nullptr) < 0)
        return nullptr;
    clusterInfo *recs = copyClusterLoadReply(&reply);
    if (recs != nullptr && count != nullptr) *count = reply.count;
    return recs;
}

}  // namespace qrn
