/*
 * Fills a brokerParams from three sources in turn: the settings read by initenv_, one
 * configuration file, and DXM_ environment variables, where a value from a later source replaces
 * an earlier one. initlibenv drives this: it seeds directories and log mask, opens dxm.conf or
 * else qrn.quorbel, and hands each Parameters section to doParams or doParams2. These collect the
 * keyword rows in a temporary KeyTable and copy what they keep, so the record owns its texts until
 * freeBrokerParams. brokerOpenLog makes the same reading into a short-lived record just to set up
 * logging.
 */
#include "vqkill/brokerconf.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/confenv.h"
#include "base/confread.h"
#include "base/error.h"
#include "base/log.h"
#include "base/numtext.h"
#include "base/strutil.h"
#include "base/version.h"
#include "plat/fs.h"
#include "vqkill/cmd.h"
#include "winnt/posix.h"

namespace qrn {

namespace {

// Rows of the qrn.quorbel keyword table that the client stores.
enum {
    Q_PORT = 0,
    Q_HOSTS = 1,
    Q_ADMIN = 2,
    Q_LIB_CONNTIMEOUT = 3,
    Q_LIB_RECVTIMEOUT = 4,
    Q_LOG_EVENT = 5,
    Q_QN_LOG_MASK = 32,
    Q_QN_DEBUG_VQC = 34,
    Q_QN_DEBUG_CMD = 35,
    Q_CLUSTER_MODE = 43,
    Q_MQD_REFRESH_INTERVAL = 48,
    Q_MQD_RETRY_TIMES = 52,
};

// The Q_ constants index this table, so a name inserted in the middle shifts every row after it:
// QN_LOG_MASK is the 33rd name and must stay at index 32. Names without a constant are listed, but
// their values are not copied to brokerParams.
const char *const quorbelKeyNames[] = {
    "PORT",
    "HOSTS",
    "ADMIN",
    "LIB_CONNTIMEOUT",
    "LIB_RECVTIMEOUT",
    "LOG_EVENT",
    "LIB_LOG_DIR",
    "BORROW_FACTOR",
    "RECLAIM_FACTOR",
    "TKR_TIMEOUT",
    "DISTRIBUTE_FACTOR",
    "DETECT_IDLE_PERIOD",
    "SLEEP_TIME",
    "LOG_INTERVAL",
    "LM_STAT_INTERVAL",
    "LM_DENY_INTERVAL",
    "LIC_RESCHED_INTERVAL",
    "LICENSE_FILE",
    "SCHEDULE_INTERVAL",
    "HIST_HOURS",
    "PREEMPT_ACTION",
    "LMSTAT_PATH",
    "SCHED_INTERVAL",
    "STANDBY_CONNTIMEOUT",
    "ENABLE_INTERACTIVE",
    "HEARTBEAT_INTERVAL",
    "HEARTBEAT_TIMEOUT",
    "LM_REMOVE_INTERVAL",
    "DISTRIBUTION_POLICY_VIOLATION_ACTION",
    "QN_MAX_TKRUN_SESSIONS",
    "AUTH",
    "VQC_HEARTBEAT_FACTOR",
    "QN_LOG_MASK",
    "QN_DEBUG_VQD",
    "QN_DEBUG_VQC",
    "QN_DEBUG_CMD",
    "QN_PREEMPT_PEER",
    "TIME_CHECK_INTERVAL",
    "QN_ENABLE_MAX_PREEMPT",
    "QN_MAX_TKRUN_PREEMPT",
    "QN_MAX_STREAM_SIZE",
    "QN_STREAM_FILE",
    "QN_MAX_STREAM_FILE_NUMBER",
    "CLUSTER_MODE",
    "PEAK_INUSE_PERIOD",
    "PEAK_INUSE_GRANULARITY",
    "INUSE_FROM_RUSAGE",
    "MQD_HEARTBEAT_INTERVAL",
    "MQD_REFRESH_INTERVAL",
    "TIME_LOG_LEVEL",
    "MERGE_BY_SERVICE_DOMAIN",
    "LM_STAT_TIMEOUT",
    "MQD_RETRY_TIMES",
    "FAST_DISPATCH",
    "DEMAND_LIMIT",
    "PROJECT_GROUP_PATH",
    "CHECKOUT_FROM_FIRST_HOST_ONLY",
    "QN_LOG_TOKEN_USAGE",
    "LMREMOVE_SUSP_JOBS",
    "LMREMOVE_SUSP_JOBS_INTERVAL",
    "REMOTE_LMSTAT_PROTOCOL",
    "LM_TYPE",
    "RLMSTAT_PATH",
    "LM_REMOVE_SUSP_JOBS",
    "LM_REMOVE_SUSP_JOBS_INTERVAL",
};
constexpr int kQuorbelKeys = sizeof quorbelKeyNames / sizeof quorbelKeyNames[0];
// Catches a changed number of names, not a changed order; the Q_ constants have to be checked by
// hand.
static_assert(kQuorbelKeys == 65);

enum {
    D_PORT = 0,
    D_HOSTS = 1,
    D_LIB_CONNTIMEOUT = 2,
    D_LIB_RECVTIMEOUT = 3,
    D_LOG_MASK = 4,
    D_LOG_EVENT = 5,
    D_ADMIN = 6,
    D_LIB_LOG_DIR = 7,
    D_WORK_DIR = 9,
};

// Indexed by the D_ constants in the same way. DXM_LOG_DIR at row 8 has no constant: the log
// directory is taken from DXM_LIB_LOG_DIR, row 7.
const char *const dxmKeyNames[] = {
    "DXM_PORT",
    "DXM_HOSTS",
    "DXM_LIB_CONNTIMEOUT",
    "DXM_LIB_RECVTIMEOUT",
    "DXM_LOG_MASK",
    "DXM_LOG_EVENT",
    "DXM_ADMIN",
    "DXM_LIB_LOG_DIR",
    "DXM_LOG_DIR",
    "DXM_WORK_DIR",
    "DXM_BORROW_FACTOR",
    "DXM_RECLAIM_FACTOR",
    "DXM_TKR_TIMEOUT",
    "DXM_DISTRIBUTE_FACTOR",
    "DXM_DETECT_IDLE_PERIOD",
    "DXM_SLEEP_TIME",
    "DXM_LOG_INTERVAL",
    "DXM_LM_STAT_INTERVAL",
    "DXM_LM_DENY_INTERVAL",
    "DXM_LIC_RESCHED_INTERVAL",
    "DXM_LICENSE_FILE",
    "DXM_SCHEDULE_INTERVAL",
    "DXM_HIST_HOURS",
    "DXM_PREEMPT_ACTION",
    "DXM_LMSTAT_PATH",
    "QN_LOG_TOKEN_USAGE",
};
constexpr int kDxmKeys = sizeof dxmKeyNames / sizeof dxmKeyNames[0];
static_assert(kDxmKeys == 26);

// A fresh keyword table per reading: the names are the static texts above.
template <int N>
struct KeyTable {
    // One row more than there are names: the null name in the last row is where brokerFreeKeys
    // stops.
    SectionKey rows[N + 1];
    explicit KeyTable(const char *const (&names)[N]) {
        for (int i = 0; i < N; i++) rows[i] = SectionKey{const_cast<char *>(names[i]), nullptr, -1};
        rows[N] = SectionKey{nullptr, nullptr, -1};
    }
    // Frees the values on every way out of doParams and doParams2, so their early returns need no
    // cleanup, and any text that is to outlive the table must be copied first.
    ~KeyTable() { brokerFreeKeys(rows); }
    // A copied table would free the same values twice.
    KeyTable(const KeyTable &) = delete;
    KeyTable &operator=(const KeyTable &) = delete;
    const char *value(int i) const { return rows[i].value; }
};

// Replaces *slot by a copy of text; false (slot unchanged) when the copy fails.
bool replaceText(char **slot, const char *text) {
    // The copy is made before the old text is freed, so a failure loses nothing and text may even
    // point into *slot.
    char *copy = strdup(text);
    if (copy == nullptr) return false;
    std::free(*slot);
    *slot = copy;
    return true;
}

// The first value of a debug class text, its enclosing double quotes removed; a value that cannot
// be read (an unclosed quote) is the empty text, as putstr_ copies it. Null when memory runs out.
char *enclosedCopy(const char *text) {
    // Works on a private copy, so the table's value stays untouched. The copy is freed only after
    // putstr_ has duplicated the result, which may point into it.
    char *work = strdup(text);
    if (work == nullptr) return nullptr;
    char *cursor = work;
    char *copy = putstr_(getNextEnclosedValue(&cursor, '"', '"'));
    std::free(work);
    return copy;
}

// Reads the first body line of a section; null when there is none or it already ends it.
char *firstBodyLine(FILE *fp, const char *fname, int *lineNum) {
    char *line = getNextLogicalLine(fp, lineNum, 1);
    if (line == nullptr) return nullptr;
    // An empty section gives null just like the end of the file, so both section readers report it
    // as a failure.
    if (checkSectionEnd(line, fname, lineNum, "Parameters")) return nullptr;
    return line;
}

}  // namespace

int brokerFreeKeys(SectionKey *keys) {
    for (SectionKey *k = keys; k != nullptr && k->name != nullptr; k++) {
        std::free(k->value);
        // Cleared after the free, so a second call on the same table does no harm.
        k->value = nullptr;
    }
    return 0;
}

int freeBrokerParams(brokerParams *p) {
    if (p == nullptr) return 0;
    // Must name every text the record owns; a text field added to brokerParams leaks unless it is
    // added here too.
    char **texts[] = {&p->hosts,  &p->logMask, &p->logEvent, &p->admin,
                      &p->logDir, &p->workDir, &p->vqcDebug, &p->cmdDebug};
    for (char **t : texts) {
        std::free(*t);
        *t = nullptr;
    }
    return 0;
}

int parseIntParam(const char *text) {
    // The value for missing or non-numeric text lies outside both ranges that doParams2 accepts,
    // so such a setting falls to that caller's default.
    if (text == nullptr || !isIntString(text)) return -2147483647;
    return std::atoi(text);
}

// The minimum for connecting: a host list and a port other than 0. The administrator name is not
// looked at.
int checkBrokerParams(const brokerParams *p) {
    return (p->hosts != nullptr && p->port != 0) ? 0 : -1;
}

int doParams2(FILE *fp, const char *fname, int *lineNum, brokerParams *p) {
    char *line = firstBodyLine(fp, fname, lineNum);
    if (line == nullptr) return -1;
    KeyTable<kQuorbelKeys> keys(quorbelKeyNames);
    if (readHvalues(keys.rows, line, fp, fname, lineNum, 0, "Parameters") != 0) return -1;

    // Tested before anything is stored, so a section that lacks one of the three leaves *p as it
    // was.
    if (keys.value(Q_PORT) == nullptr || keys.value(Q_HOSTS) == nullptr ||
        keys.value(Q_ADMIN) == nullptr) {
        std::fprintf(stderr, "%s: either PORT, HOSTS, or ADMIN is missing from %s\n", "doParams2()",
                     fname);
        return -1;
    }
    p->port = atoiPort(keys.value(Q_PORT));
    if (!replaceText(&p->hosts, keys.value(Q_HOSTS)) ||
        !replaceText(&p->admin, keys.value(Q_ADMIN))) {
        brokerErrno = BRKE_NO_MEM;
        return -1;
    }
    // In seconds. A missing row sets 5 again instead of keeping what an earlier section gave.
    p->connTimeout =
        keys.value(Q_LIB_CONNTIMEOUT) ? atoiSaturated(keys.value(Q_LIB_CONNTIMEOUT)) : 5;
    p->recvTimeout =
        keys.value(Q_LIB_RECVTIMEOUT) ? atoiSaturated(keys.value(Q_LIB_RECVTIMEOUT)) : 5;
    // Cleared first, so a section without LOG_EVENT ends with none. The log mask below differs:
    // without QN_LOG_MASK it keeps the text initlibenv has already stored.
    std::free(p->logEvent);
    p->logEvent = nullptr;
    if (keys.value(Q_LOG_EVENT) != nullptr && !replaceText(&p->logEvent, keys.value(Q_LOG_EVENT))) {
        brokerErrno = BRKE_NO_MEM;
        return -1;
    }
    if (keys.value(Q_QN_LOG_MASK) != nullptr &&
        !replaceText(&p->logMask, keys.value(Q_QN_LOG_MASK)))
        return -1;
    // Both are freed and nulled before the new copies are assigned, so an early return leaves no
    // dangling pointer for freeBrokerParams.
    std::free(p->vqcDebug);
    std::free(p->cmdDebug);
    p->vqcDebug = p->cmdDebug = nullptr;
    if (keys.value(Q_QN_DEBUG_VQC) != nullptr &&
        (p->vqcDebug = enclosedCopy(keys.value(Q_QN_DEBUG_VQC))) == nullptr)
        return -1;
    if (keys.value(Q_QN_DEBUG_CMD) != nullptr &&
        (p->cmdDebug = enclosedCopy(keys.value(Q_QN_DEBUG_CMD))) == nullptr)
        return -1;

    // Only y and yes, in any letter case, set the mode; any other value leaves the field as it is
    // and does not reset it.
    if (const char *v = keys.value(Q_CLUSTER_MODE);
        v != nullptr && (strcasecmp(v, "y") == 0 || strcasecmp(v, "yes") == 0))
        p->clusterMode = 1;
    int refresh = parseIntParam(keys.value(Q_MQD_REFRESH_INTERVAL));
    // A text of 30 gives 30; a missing, non-numeric, zero or negative value gives 0.
    p->mqdRefreshInterval = (refresh >= 1 && refresh <= 2147483646) ? refresh : 0;
    int retry = parseIntParam(keys.value(Q_MQD_RETRY_TIMES));
    // Zero retries is a valid setting; a missing, non-numeric or negative one gives 3.
    p->mqdRetryTimes = retry >= 0 ? retry : 3;
    return 0;
}

int doParams(FILE *fp, const char *fname, int *lineNum, brokerParams *p) {
    char *line = firstBodyLine(fp, fname, lineNum);
    if (line == nullptr) return -1;
    KeyTable<kDxmKeys> keys(dxmKeyNames);
    if (readHvalues(keys.rows, line, fp, fname, lineNum, 0, "Parameters") != 0) return -1;

    if (keys.value(D_PORT) == nullptr || keys.value(D_HOSTS) == nullptr ||
        keys.value(D_ADMIN) == nullptr) {
        std::fprintf(stderr, "%s: either DXM_PORT, DXM_HOSTS or DXM_ADMIN is missing from %s",
                     "doParams()", fname);
        return -1;
    }
    p->port = atoiPort(keys.value(D_PORT));
    p->connTimeout =
        keys.value(D_LIB_CONNTIMEOUT) ? atoiSaturated(keys.value(D_LIB_CONNTIMEOUT)) : 5;
    p->recvTimeout =
        keys.value(D_LIB_RECVTIMEOUT) ? atoiSaturated(keys.value(D_LIB_RECVTIMEOUT)) : 5;
    // The old format brings its own fallbacks: without these rows, LOG_WARNING and /tmp replace
    // even a mask or directory that initlibenv took from its base settings.
    const char *mask = keys.value(D_LOG_MASK) ? keys.value(D_LOG_MASK) : "LOG_WARNING";
    const char *dir = keys.value(D_LIB_LOG_DIR) ? keys.value(D_LIB_LOG_DIR) : "/tmp";
    // The chain stops at the first failed copy. Texts already replaced belong to *p and are
    // released with it.
    bool copied = replaceText(&p->hosts, keys.value(D_HOSTS)) &&
                  replaceText(&p->admin, keys.value(D_ADMIN)) && replaceText(&p->logMask, mask) &&
                  replaceText(&p->logDir, dir);
    std::free(p->logEvent);
    p->logEvent = nullptr;
    if (copied && keys.value(D_LOG_EVENT) != nullptr)
        copied = replaceText(&p->logEvent, keys.value(D_LOG_EVENT));
    if (copied && keys.value(D_WORK_DIR) != nullptr)
        copied = replaceText(&p->workDir, keys.value(D_WORK_DIR));
    // DXM_WORK_DIR is optional only because initlibenv has filled workDir beforehand; a caller
    // that passes an empty record needs the row.
    if (!copied || p->workDir == nullptr) {
        brokerErrno = BRKE_NO_MEM;
        return -1;
    }
    return 0;
}

// Runs after the configuration file has been read, so a variable that is set wins over the file.
// Variables that are not set leave their fields alone.
int doEnvParams(brokerParams *p) {
    struct Text {
        const char *var;
        char **slot;
    };
    if (const char *v = std::getenv("DXM_PORT")) p->port = atoiPort(v);
    if (const char *v = std::getenv("DXM_HOSTS"); v && !replaceText(&p->hosts, v)) {
        brokerErrno = BRKE_NO_MEM;
        return -1;
    }
    if (const char *v = std::getenv("DXM_LIB_CONNTIMEOUT")) p->connTimeout = atoiSaturated(v);
    if (const char *v = std::getenv("DXM_LIB_RECVTIMEOUT")) p->recvTimeout = atoiSaturated(v);
    // Pairs each variable with the address of its field in *p, so one loop can replace them all.
    const Text texts[] = {{"DXM_LOG_MASK", &p->logMask},
                          {"DXM_LOG_EVENT", &p->logEvent},
                          {"DXM_LIB_LOG_DIR", &p->logDir},
                          {"DXM_WORK_DIR", &p->workDir}};
    for (const Text &t : texts) {
        const char *v = std::getenv(t.var);
        if (v != nullptr && !replaceText(t.slot, v)) {
            brokerErrno = BRKE_NO_MEM;
            return -1;
        }
    }
    return 0;
}

int initlibenv(const char *envDir, brokerParams *p) {
    // Indexes into the rows of keys below; the two orders must agree.
    enum { CONFDIR, SHAREDIR, LOGDIR, LOGMASK };
    ConfParam keys[] = {{const_cast<char *>("QRN_CONFDIR"), nullptr},
                        {const_cast<char *>("WYT_SHAREDIR"), nullptr},
                        {const_cast<char *>("QRN_LOGDIR"), nullptr},
                        {const_cast<char *>("QRN_LOG_MASK"), nullptr},
                        {nullptr, nullptr}};
    // Stored first, so they hold when neither a file nor the environment gives a time-out.
    p->recvTimeout = 5;
    p->connTimeout = 5;

    // The directory is the argument if given, else QRN_ENVDIR, else the system root.
    const char *dir = envDir;
    if (dir == nullptr) dir = std::getenv("QRN_ENVDIR");
    if (dir == nullptr) dir = getSystemRootDir();
    // Only the base file is wanted here, whatever the TAV setting says.
    const int tav = isTAVEnabled();
    setTAVEnabled(0);
    (void)initenv_(keys, dir);
    // Put back right after the call and ahead of the first return, so no path leaves the setting
    // changed.
    setTAVEnabled(tav);

    // The result of initenv_ is ignored, so this is the real test of the reading. Nothing has been
    // handed to *p yet, which is why all values are freed here.
    if (keys[CONFDIR].value == nullptr) {
        qnerrno = QNE_BAD_CONF_ENV;
        for (ConfParam &k : keys) {
            std::free(k.value);
            k.value = nullptr;
        }
        return -1;
    }
    struct Handover {
        char **slot;
        char *value;
        const char *fallback;
    };
    // Ownership of these three values passes to *p; from here on only the QRN_CONFDIR value is
    // left to free.
    const Handover handovers[] = {{&p->workDir, keys[SHAREDIR].value, "/tmp"},
                                  {&p->logDir, keys[LOGDIR].value, "/tmp"},
                                  {&p->logMask, keys[LOGMASK].value, "LOG_WARNING"}};
    int result = 0;
    for (const Handover &h : handovers) {
        std::free(*h.slot);
        *h.slot = h.value != nullptr ? h.value : strdup(h.fallback);
        // The loop goes on after a failure, because stopping would leak the values not yet handed
        // over.
        if (*h.slot == nullptr) result = -1;
    }
    if (result != 0) {
        brokerErrno = BRKE_NO_MEM;
        std::free(keys[CONFDIR].value);
        return -1;
    }

    const char *confDir = keys[CONFDIR].value;
    char path[4096];
    bool oldFormat = false;
    FILE *fp = nullptr;
    // snprintf returns the length it needed, so a result of 4096 or more means a cut path, which
    // is not opened.
    if (std::snprintf(path, sizeof path, "%s/dxm.conf", confDir) < static_cast<int>(sizeof path)) {
        fp = plat::fsFopen(path, "r");
    }
    // An old file that opens is used alone; qrn.quorbel is then not tried.
    if (fp != nullptr) {
        qn_log(LOG_WARNING, "%s: Using the old dxm.conf configuration.\n", "initlibenv()");
        oldFormat = true;
    } else if (std::snprintf(path, sizeof path, "%s/qrn.quorbel", confDir) <
               static_cast<int>(sizeof path)) {
        fp = plat::fsFopen(path, "r");
    }

    if (fp != nullptr) {
        int lineNum = 0;
        char *line;
        // Runs to the end of the file, so with several Parameters sections each one is applied
        // over the one before. Sections of other names are skipped.
        while ((line = findBeginLine(fp, &lineNum)) != nullptr) {
            (void)getNextToken(&line);  // the Begin word itself
            char *word = getNextToken(&line);
            if (word == nullptr || strcasecmp(word, "Parameters") != 0) continue;
            int rc = oldFormat ? doParams(fp, path, &lineNum, p) : doParams2(fp, path, &lineNum, p);
            if (rc != 0) {
                std::fprintf(stderr, "%s: failed reading the parameters\n", "initlibenv()");
                std::fclose(fp);
                std::free(keys[CONFDIR].value);
                // *p may be partly filled at this point; the caller releases it with
                // freeBrokerParams.
                return -1;
            }
        }
        std::fclose(fp);
    }
    (void)doEnvParams(p);
    // Finding no file is not a failure in itself: DXM_PORT and DXM_HOSTS in the environment are
    // enough to pass this check.
    if (checkBrokerParams(p) < 0) result = -1;
    std::free(keys[CONFDIR].value);
    return result;
}

void brokerOpenLog(const char *progPath) {
    brokerParams params{};
    // The log is set up only after a complete reading; otherwise the function returns without
    // touching it.
    if (initlibenv(nullptr, &params) == 0) {
        qn_initlogver(const_cast<char *>(progPath != nullptr ? progPath : "vqcmd"), nullptr, 1,
                      params.logMask != nullptr ? params.logMask : "LOG_WARNING", QRN_VERSION_TEXT);
        parseLogClasses(params.cmdDebug, nullptr);
    }
    // Needed after a failed reading too, since initlibenv can store texts before it fails.
    freeBrokerParams(&params);
}

}  // namespace qrn
