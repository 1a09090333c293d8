// Job process usage, the pqm.info path and line format, and the resource requirement check.
#include "cluster/pqm.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/confenv.h"
#include "base/error.h"
#include "base/log.h"
#include "cluster/kod.h"
#include "net/ns.h"
#include "net/xdr.h"
#include "winnt/posix.h"
#include "winnt/signal.h"

namespace qrn {

namespace {

constexpr int kJobOption = 0x10000000;
constexpr int kCheckResReq = 11;

// The pqm parameter table; only getPQMInfoDirWith sets rows, for the length of one call.
// Rows of the pqm table that getPQMInfoDirWith sets.
constexpr int kPqmInfoDir = 0;
// These indices must match the row order of g_pqmParams; inserting or moving a row there means
// changing them as well.
constexpr int kPqmKodDebug = 2;
constexpr int kPqmLogDir = 3;
ConfParam g_pqmParams[] = {{"TAV_PQM_INFODIR", nullptr},
                           {"TAV_PQM_SLEEPTIME", nullptr},
                           {"TAV_KOD_DEBUG", nullptr},
                           {"TAV_LOGDIR", nullptr},
                           {"TAV_PQM_SLEEPTIME_UPDATE", nullptr},
                           {"TAV_PQM_SWAP_REPORT", nullptr},
                           {"QRN_PQM_INFODIR", nullptr},
                           {"QRN_PQM_SLEEPTIME", nullptr},
                           {"QRN_KOD_DEBUG", nullptr},
                           {"QRN_PQM_SLEEPTIME_UPDATE", nullptr},
                           {"QRN_LOGDIR", nullptr},
                           {"QRN_CALL_PQM_SELECT_TIMEOUT", nullptr},
                           {nullptr, nullptr}};

// Null until a path has been built, then kept for the life of the process. Callers receive this
// pointer itself and must not free it.
char *g_infoPath = nullptr;

bool pqmOn() {
    return (getLogClassMask() & LC_PQM) != 0;
}

// Adapts xdr_stringRequest to the codec signature with a void record, which here is the address of
// a char pointer.
int encodeStringRequest(XDR *xdrs, void *record, QRNHeader *header) {
    return xdr_stringRequest(xdrs, static_cast<char **>(record), header) ? 1 : 0;
}

}  // namespace

jRusage *getJInfo_(void *, int *pid) {
    auto *rec = static_cast<jRusage *>(std::calloc(1, sizeof(jRusage)));
    if (rec == nullptr) {
        qn_log(LOG_ERR, "%s: malloc failed: %M", "lib.pqm/getJInfo_()");
        qnerrno = QNE_NO_MEM;
        return nullptr;
    }
    // A null pid is treated like a failed lookup and ends in the same cleanup.
    if (pid == nullptr || procGetRusage_(*pid, rec, kJobOption) != 0) {
        if (pqmOn())
            qn_log(LOG_DEBUG,
                   "lib.pqm/getJInfo_(): procGetRusage_() failed or the corresponding "
                   "job<PID=%d> has been killed",
                   pid ? *pid : -1);
        // The arrays start out null from calloc, so freeJInfo works whether or not the lookup had
        // attached them.
        freeJInfo(rec);
        return nullptr;
    }
    return rec;
}

void freeJInfo(jRusage *record) {
    if (record == nullptr) return;
    std::free(record->pidInfo);
    std::free(record->pgid);
    std::free(record);
}

int getPQMLineFormat(char *buf, int size) {
    if (buf == nullptr || size <= 0) return -1;
    // The conversions are passed as arguments, so snprintf copies their percent signs literally.
    // They make 8 + 3 + 2 = 13 values, the number returned, and 52 characters, so buf needs at
    // least 53 bytes.
    int n = std::snprintf(buf, static_cast<std::size_t>(size), "%s %s %s %s %s\n",
                          "%d %d %d %d %lu %lu %ld %ld", "%I64u", "%I64u", "%I64u", "%d %d");
    if (n < 0 || n >= size) {
        buf[0] = '\0';
        return -1;
    }
    return 13;
}

// The settings matter until a path is cached; later changes have no effect. A failure caches
// nothing, so the next call tries again.
const char *getPQMInfoDir() {
    if (g_infoPath != nullptr) return g_infoPath;
    const char *host = qn_getmyhostname2();
    if (host == nullptr) {
        if (pqmOn()) qn_log(LOG_DEBUG, "%s: qn_getmyhostname2() failed: %m", "getPQMInfoDir()");
        return nullptr;
    }
    const char *infoDir = g_pqmParams[kPqmInfoDir].value;
    const char *logDir = g_pqmParams[kPqmLogDir].value;
    std::string path;
    // For host n1, an info directory /q gives /q/pqm.info.n1 and wins over the rest. Without one,
    // an unset debug value gives /tmp/pqm.info.n1 even if a log directory is set. With debug set,
    // the log directory is used, or else /tmp with the user id appended, as in
    // /tmp/pqm.info.n1.1001.
    if (infoDir != nullptr) {
        path = std::string(infoDir) + "/pqm.info." + host;
    } else if (g_pqmParams[kPqmKodDebug].value == nullptr) {
        path = std::string("/tmp/pqm.info.") + host;
    } else if (logDir != nullptr) {
        path = std::string(logDir) + "/pqm.info." + host;
    } else {
        path = std::string("/tmp/pqm.info.") + host + "." + std::to_string(getuid());
    }
    char *kept = static_cast<char *>(std::malloc(path.size() + 1));
    if (kept == nullptr) {
        qnerrno = QNE_NO_MEM;
        return nullptr;
    }
    std::memcpy(kept, path.c_str(), path.size() + 1);
    g_infoPath = kept;
    return g_infoPath;
}

const char *getPQMInfoDirWith(const char *infoDir, const char *debug, const char *logDir) {
    char *saved[3] = {g_pqmParams[kPqmInfoDir].value, g_pqmParams[kPqmKodDebug].value,
                      g_pqmParams[kPqmLogDir].value};
    // The casts only fit the table's type; getPQMInfoDir reads these values and copies them into
    // the path, so the caller's strings need not outlive the call.
    g_pqmParams[kPqmInfoDir].value = const_cast<char *>(infoDir);
    g_pqmParams[kPqmKodDebug].value = const_cast<char *>(debug);
    g_pqmParams[kPqmLogDir].value = const_cast<char *>(logDir);
    const char *path = getPQMInfoDir();
    // The rows are restored even when no path came back, since they must not keep pointing at the
    // caller's strings.
    g_pqmParams[kPqmInfoDir].value = saved[0];
    g_pqmParams[kPqmKodDebug].value = saved[1];
    g_pqmParams[kPqmLogDir].value = saved[2];
    return path;
}

int kodCheckResReq(const char *resReq) {
    if (initenv_(nullptr, nullptr) < 0) return -1;
    char empty[] = "";
    // The encoder expects the address of a char pointer, so the text is held in a local. A null
    // requirement becomes an empty string in a local array, which lives until the call returns.
    char *text = resReq ? const_cast<char *>(resReq) : empty;
    return callKodDefBuf_(kCheckResReq, &text, encodeStringRequest, nullptr, nullptr, nullptr, 0,
                          nullptr) == 0
               ? 0
               : -1;
}

}  // namespace qrn
