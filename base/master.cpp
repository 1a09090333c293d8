/*
 * Answers questions about the masters, ports, IPv6 and a few other keys from the parameter table
 * qrnParams. buildMasterList turns the list key into an array of host names, either when called or
 * on the first isMasterCandidate, and the lookup functions then search that array; until then they
 * see an empty list. The port decisions are kept in variables too, each with its own value for
 * "not decided yet". The setters put heap copies into the table, which owns them from then on.
 */
#include "base/master.h"

#include <arpa/inet.h>
#include <strings.h>

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/confenv.h"
#include "base/confread.h"
#include "base/error.h"
#include "base/log.h"
#include "base/nomem.h"
#include "base/strutil.h"
#include "net/ns.h"
#include "net/sockaddr.h"
#include "winnt/posix.h"

namespace qrn {

namespace {

// -1 means undecided; nonPrivilegedPorts replaces it by 0 or 1.
int g_nonPriv = -1;
int g_keepPriv = 0;
int g_forcePriv = 0;
int g_ipv6 = 0;
// Kept in network byte order; 0 means no valid port was found so far, so getKodPort parses the key
// again.
std::uint16_t g_kodPort = 0;
// The master candidate list, built once.
int g_masterCount = 0;
// The array and its names are heap memory. A slot may be NULL after clearMasterListEntry, so a
// search has to test each pointer before comparing.
char **g_masterHosts = nullptr;
// Set only at the end of a complete build: after a failure or with an unset key the next call
// starts over.
bool g_masterBuilt = false;
int g_masterCandidate = 0;
// Components of QRN_HOST_NET_FILTER recorded as malformed; nothing records any.
std::vector<const char *> g_badFilters;

// Copies before it frees, so when memory runs out the row keeps its old value and only qnerrno
// tells of it.
void replaceBase(int row, const char *text) {
    char *copy = putstr_(text);
    if (copy == nullptr) {
        qnerrno = QNE_NO_MEM;
        return;
    }
    std::free(qrnParams[row].value);
    qrnParams[row].value = copy;
}

// Returns the table's own text, not a copy; whatever a caller changes in it changes the parameter.
char *masterListKey() {
    return qrnParams[isTAVEnabled() ? TAV_MASTER_LIST : QRN_MASTER_LIST].value;
}

}  // namespace

int buildMasterList() {
    if (g_masterBuilt) return 0;
    char *key = masterListKey();
    if (key == nullptr) {
        g_masterCandidate = 1;
        return 0;
    }
    // Quotes become blanks in the table itself, so "hostA hostB" in quotes reads as two plain
    // words, here and for later readers of the key.
    for (char *p = key; *p; ++p)
        if (*p == '"') *p = ' ';
    int words = 0;
    // The first walk only counts. A word adds at most one entry, so the count is an upper bound
    // for the array; the second walk restarts at the key and needs its text unchanged.
    for (char *cursor = key; getNextToken(&cursor) != nullptr;) ++words;
    if (words == 0) {
        qnerrno = QNE_NOT_ENOUGH_HOSTS;
        return -1;
    }
    char **hosts = static_cast<char **>(std::calloc(static_cast<size_t>(words), sizeof(char *)));
    if (hosts == nullptr) {
        qnerrno = QNE_NO_MEM;
        return -1;
    }
    int count = 0;
    char *cursor = key;
    while (char *word = getNextToken(&cursor)) {
        // A dropped word is no failure: qnerrno records it and the loop goes on with the next one.
        // With three words of which one is localhost, at most two entries remain.
        if (::strcasecmp(word, "localhost") == 0) {
            qnerrno = QNE_KOD_IGNORED;
            continue;
        }
        addrinfo *chain = ns_getAddrinfoByName_(word);
        if (chain == nullptr) {
            qnerrno = QNE_KOD_IGNORED;
            continue;
        }
        // The canonical name is compared and stored when there is one, so two aliases of the same
        // host end up as one entry.
        const char *official = chain->ai_canonname ? chain->ai_canonname : word;
        bool known = false;
        for (int i = 0; i < count && !known; ++i)
            known = hosts[i] != nullptr && ns_hostNameEqual_(hosts[i], official);
        if (known) {
            qnerrno = QNE_KOD_IGNORED;
        } else if ((hosts[count] = putstr_(official)) != nullptr) {
            // Raised only after a successful copy, which keeps entries 0 to count-1 filled; a
            // failed copy leaves its slot to the next name.
            ++count;
        } else {
            qnerrno = QNE_NO_MEM;
        }
        // Must come after the copy, because the official name may point into this chain.
        ns_freeAddrinfo_(chain);
    }
    // The list is of use only if the local name can be looked up in it, so a missing local name
    // throws away even a good list.
    const char *me = count > 0 ? qn_getmyhostname2() : nullptr;
    if (me == nullptr) {
        for (int i = 0; i < count; ++i) std::free(hosts[i]);
        std::free(hosts);
        qnerrno = QNE_NOT_ENOUGH_HOSTS;
        return -1;
    }
    // The list has to be in place before isInMasterList, which searches these variables and not
    // the local array.
    g_masterHosts = hosts;
    g_masterCount = count;
    g_masterBuilt = true;
    g_masterCandidate = isInMasterList(me);
    return 0;
}

int isInMasterList(const char *host) {
    return masterListIndex(host) >= 0 ? 1 : 0;
}

int masterListIndex(const char *host) {
    if (host == nullptr) return -1;
    for (int i = 0; i < g_masterCount; ++i)
        if (g_masterHosts[i] != nullptr && ns_hostNameEqual_(g_masterHosts[i], host)) return i;
    return -1;
}

const char *masterListHost(int index) {
    return (index >= 0 && index < g_masterCount) ? g_masterHosts[index] : nullptr;
}

int masterListCount() {
    return g_masterCount;
}

// The count stays as it is, so the indexes of the other entries remain valid.
void clearMasterListEntry(int index) {
    if (index < 0 || index >= g_masterCount) return;
    std::free(g_masterHosts[index]);
    g_masterHosts[index] = nullptr;
}

// The result of the build is not looked at: after a failure the flag keeps its earlier value, 0 at
// the start, and the next call builds again.
int isMasterCandidate() {
    // Built when first asked for, once the configuration is read; the caller's error stands.
    if (!g_masterBuilt) {
        const int saved = qnerrno;
        buildMasterList();
        qnerrno = saved;
    }
    return g_masterCandidate;
}

// Works on a copy so that blanking the quotes leaves the table alone. It needs neither the built
// list nor any address lookup of its own.
static int isFirstMasterBody(const char *host) {
    const char *key = masterListKey();
    if (host == nullptr || key == nullptr || *key == '\0') return 0;
    std::string text = key;
    for (char &c : text)
        if (c == '"') c = ' ';
    char *cursor = text.data();
    char *first = getNextToken(&cursor);
    return first != nullptr && ns_hostNameEqual_(first, host) ? 1 : 0;
}

// Copying the key may throw; a lack of memory then counts as "not the first master".
int isFirstMaster(const char *host) {
    return noThrow([&] { return isFirstMasterBody(host); }, [] { return 0; });
}

// TAV_SIMPLIFIED_WEM set to Y decides before QRN_NON_PRIVILEGED_PORTS is looked at. Apart from
// that, only an explicit N gives privileged ports; an unset or invalid value gives 1.
int nonPrivilegedPorts() {
    static const char kFn[] = "nonPrivilegedPorts()";
    if (g_nonPriv != -1) return g_nonPriv;
    unsigned classes = static_cast<unsigned>(getLogClassMask());
    const char *wem = qrnParams[TAV_SIMPLIFIED_WEM].value;
    const char *np = qrnParams[QRN_NON_PRIVILEGED_PORTS].value;
    if (wem != nullptr && ::strcasecmp(wem, "Y") == 0) {
        g_nonPriv = 1;
        if (classes & LC_TRACE)
            qn_log(LOG_DEBUG, "%s: QRN will use non-privileged ports to communicate", kFn);
    } else if (np == nullptr) {
        g_nonPriv = 1;
    } else if (::strcasecmp(np, "Y") == 0) {
        g_nonPriv = 1;
        if (classes & LC_COMM)
            qn_log(LOG_DEBUG, "%s: QRN will use non-privileged ports to communicate", kFn);
    } else if (::strcasecmp(np, "N") == 0) {
        g_nonPriv = 0;
        if (classes & LC_COMM)
            qn_log(LOG_DEBUG, "%s: QRN will use privileged ports to communicate", kFn);
    } else {
        g_nonPriv = 1;
        qn_log(LOG_WARNING, "%s: QRN_NON_PRIVILEGED_PORTS has invalid value.", kFn);
    }
    // A socket made while the configuration is still being read (the fetch from the master)
    // uses the local value; the decision is kept only once the table is complete.
    if (initenvInProgress()) {
        // Going back to -1 makes the next call decide afresh from the table as it is then.
        const int now = g_nonPriv;
        g_nonPriv = -1;
        return now;
    }
    return g_nonPriv;
}

// The user id is asked for on each call, so the answer follows a process that changes its id.
int keepPrivPortIfRoot() {
    return g_keepPriv && getuid() == 0 ? 1 : 0;
}
int forcePrivPortIfRoot() {
    return g_forcePriv && getuid() == 0 ? 1 : 0;
}
void setKeepPrivPort() {
    g_keepPriv = 1;
}
void setForcePrivPort() {
    g_forcePriv = 1;
}

int isIPv6Supported() {
    return g_ipv6;
}

// Sets the local switch and the address helpers' one together; changing only one would let the two
// disagree.
void setIPv6Support(const char *value) {
    g_ipv6 = (value != nullptr && (value[0] == 'y' || value[0] == 'Y')) ? 1 : 0;
    sockaddr_setIPv6Enabled(g_ipv6);
}

// The direction of the sync depends on whether TAV is on, and it runs on each call, but the port
// is parsed only while it is still 0. Once a valid port is kept, a later change of the key does
// not alter the result.
std::uint16_t getKodPort() {
    if (isTAVEnabled())
        syncParamValue(&qrnParams[QRN_KOD_PORT].value, &qrnParams[TAV_KOD_PORT].value);
    else
        syncParamValue(&qrnParams[TAV_KOD_PORT].value, &qrnParams[QRN_KOD_PORT].value);
    if (g_kodPort == 0) g_kodPort = htons(parseKodPortText(qrnParams[TAV_KOD_PORT].value));
    return g_kodPort;
}

// Blanks around the number are allowed, anything else is not: " 6000 " gives 6000, while "6000x",
// "+6000", "-1", "70000" and an empty text give 0. The range test also makes the narrowing cast
// lossless.
std::uint16_t parseKodPortText(const char *text) {
    if (text == nullptr) return 0;
    while (*text == ' ' || *text == '\t') ++text;
    const char *end = text + std::strlen(text);
    while (end > text && (end[-1] == ' ' || end[-1] == '\t')) --end;
    unsigned value = 0;
    auto [ptr, ec] = std::from_chars(text, end, value);
    if (ec != std::errc() || ptr != end || value < 1 || value > 65535) return 0;
    return static_cast<std::uint16_t>(value);
}

void setKodPortText(const char *text) {
    replaceBase(TAV_KOD_PORT, text);
}

// The pointer returned belongs to the table and is stale after the next replacement, so callers
// must not free or keep it.
const char *setUserDomain(const char *text) {
    if (text != nullptr) replaceBase(QRN_USER_DOMAIN, text);
    return qrnParams[QRN_USER_DOMAIN].value;
}

void setStrictCheckingValue(const char *text) {
    if (text != nullptr) replaceBase(QRN_STRICT_CHECKING, text);
}

const char *getQZConfDir() {
    return qrnParams[QRN_QZ_CONFDIR].value;
}
const char *getZuvoqInstallDir() {
    return qrnParams[QRN_ZUVOQ_INSTALL_DIR].value;
}
int isQZConfigured() {
    return (getQZConfDir() != nullptr || getZuvoqInstallDir() != nullptr) ? 1 : 0;
}

// A negative number falls back to 5 as well, so "-3" gives 5 and "0" stays 0.
int getQZTimeout() {
    const char *t = qrnParams[QRN_QZ_TIMEOUT].value;
    if (t == nullptr || !isIntString(t)) return 5;
    int v = std::atoi(t);
    return v >= 0 ? v : 5;
}

// Two flags are on by default and need a NO_ word to go off, the others are off until named.
// "SHORT_PIDLIST NO_HOST_RUSAGE" gives 0x1 + 0x8 = 0x9. Unknown words are passed over.
unsigned parseCompatWords(const char *text) {
    static const struct {
        const char *word;
        unsigned flag;
    } kWords[] = {
        {"SHORT_PIDLIST", 0x1},
        {"SHORT_EVENTFILE", 0x2},
        {"TV_SGIPXM", 0x4},
        {"CUMULATIVE_RUSAGE", 0x8},
        {"DISP_RES_USAGE_LIMITS", 0x10},
        {"RESERVE_BY_STARTTIME", 0x20},
        {"ZRUN_WITH_TOPOLOGY", 0x40},
        {"WYT_KWXR_AUTHENTICATION", 0x80},
        {"WYT_KWXR_ALLOCATION", 0x100},
        {"TASK_SWAPLIMIT", 0x200},
        {"TASK_MEMLIMIT", 0x400},
        {"SCH_SERIAL_JOB_SAME", 0x800},
        {"WYT_HCLOSE_BY_ROX", 0x1000},
        {"PXM_REQUEUE_SELECT_TIMEOUT", 0x2000},
        {"PXM_ROX_PING_ENH", 0x4000},
    };
    if (text == nullptr) return 0x8008;
    unsigned flags = 0;
    bool hostRusage = true, cumulative = true;
    char *cursor = const_cast<char *>(text);
    while (char *w = getNextToken(&cursor)) {
        if (::strcasecmp(w, "NO_HOST_RUSAGE") == 0) hostRusage = false;
        if (::strcasecmp(w, "NO_CUMULATIVE_RUSAGE") == 0) cumulative = false;
        for (const auto &k : kWords)
            if (::strcasecmp(w, k.word) == 0) flags |= k.flag;
    }
    if (hostRusage) flags |= 0x8000;
    // This only adds the bit: if CUMULATIVE_RUSAGE is listed too, the table has already set 0x8
    // and the NO_ word does not remove it.
    if (cumulative) flags |= 0x8;
    return flags;
}

// Returns before the caller's text is logged, so that text never appears without a component to go
// with it.
void logBadQrnHostNetFIlters(const char *function, const char *text) {
    if (g_badFilters.empty()) return;
    const char *fn = function ? function : "logBadQrnHostNetFIlters";
    if (text != nullptr) qn_log(LOG_WARNING, "%s: %s", fn, text);
    for (const char *c : g_badFilters)
        qn_log(LOG_WARNING, "%s: a component of QRN_HOST_NET_FILTER has an incorrect format, <%s>",
               fn, c ? c : "NULL");
}

}  // namespace qrn
