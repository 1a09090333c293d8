// Live reconfiguration: global state, persist flags, registrations, the supported actions and
// the processing of one request.
#include "conf/live.h"

#include <unistd.h>

#include <strings.h>
#include <cstdarg>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/log.h"
#include "base/nomem.h"
#include "base/strutil.h"

namespace qrn {

namespace {

// One instance, g, holds the state that the functions in this source share. There is no locking
// around it here; LiC_lock and LiC_unlock only forward to the callbacks a host registers. Except
// for mode, the initial values stand until a setter or LiC_confMappingInit changes them.
struct State {
    int mode = 0;  // 1 kod, 2 mqd
    // Goes from 1 to 0 in LiC_disablePersist and is not raised again here. While it is 0, requests
    // return 0 without being applied and LiC_cleanup does nothing.
    int persistOn = 1;
    char *workDir = nullptr;
    int limitReset = 0;
    // Holds a code from 0 to 12 that indexes kReasons. failMsg is formatted when the code is set,
    // so the two change together, except through LiC_setPersistMsg, which replaces the text alone.
    int failFlag = 0;
    char failMsg[LIC_MSG_SIZE] = {};
    int checkMode = 0;
    authRecord user = {};
    int haveUser = 0;
    time_t reqTime = 0;
    char tag[LIC_HIST_TAG_MAX + 1] = {};
    LiC_lockFn lock = nullptr;
    LiC_lockFn unlock = nullptr;
    LiC_pathFn path = nullptr;
    LiC_limitNameFn limitName = nullptr;
    LiC_histWriterFn writer = nullptr;
    LiC_context *ctx = nullptr;
    // Backs the pointer that LiC_sourcePath returns, so each successful call there overwrites the
    // previous result.
    char pathCopy[LIC_NAME_MAX] = {};
};

State g;

// Indexed by object type, 0 to 14, in the same order as the rows of kActions. A new type needs an
// entry in both tables and a wider bound in each check against 14.
constexpr const char *kTypeNames[] = {"user",          "usergroup",
                                      "host",          "hostgroup",
                                      "hostpartition", "queue",
                                      "limit",         "application",
                                      "computeunit",   "gpool",
                                      "serviceclass",  "advance reservation",
                                      "resourceMap",   "resource reservation",
                                      "host"};

// Supported actions, columns addmember .. disable.
constexpr unsigned char kActions[15][7] = {
    {0, 0, 1, 0, 0, 0, 0}, {1, 1, 1, 1, 1, 0, 0}, {0, 0, 1, 1, 0, 0, 0}, {1, 1, 1, 0, 0, 0, 0},
    {0, 0, 0, 0, 0, 0, 0}, {1, 1, 1, 0, 0, 0, 0}, {1, 1, 1, 1, 1, 0, 0}, {0, 0, 0, 0, 0, 0, 0},
    {0, 0, 0, 0, 0, 0, 0}, {1, 1, 1, 0, 0, 0, 0}, {1, 1, 1, 1, 1, 0, 0}, {0, 0, 1, 1, 1, 0, 0},
    {1, 1, 1, 1, 1, 0, 0}, {1, 1, 1, 1, 1, 0, 0}, {1, 1, 1, 1, 1, 0, 0}};

// Indexed by fail flag. Entries 0 and 6 are empty. Entries 4 and 7 break off in mid-sentence
// because LiC_setPersistFailFlag can append " <path>." to them.
constexpr const char *kReasons[13] = {
    "",
    "Live reconfiguration disabled because of internal persistence failure.",
    "Live reconfiguration disabled because QRN_LIVE_CONFDIR parameter is not defined in "
    "qrn.conf.",
    "Live reconfiguration disabled because QRN_LIVE_CONFDIR directory does not exist.",
    "Live reconfiguration cannot access",
    "Live reconfiguration disabled due to error writing configuration file",
    "",
    "Live reconfiguration cannot create",
    "Live reconfiguration disabled due to manual change in configuration file",
    "Live reconfiguration disabled by incomplete operation.",
    "Live reconfiguration disabled by primary QRN administrator",
    "Live reconfiguration disabled because request was made to reorder user group, but "
    "wyt.users contains time-based configuration.",
    "Live reconfiguration disabled because request was made to reorder host group, but "
    "wyt.hosts contains time-based configuration."};

constexpr char kAdvA[] = "You must run qnadmin kodrestart or qnadmin reconfig to use zcfg.";
constexpr char kAdvB[] = "You must run zadmin mqdrestart or zadmin reconfig to use zcfg.";
constexpr char kAdvC[] =
    "You must make QRN_LIVE_CONFDIR accessible and run qnadmin kodrestart or qnadmin reconfig "
    "to use zcfg.";
constexpr char kAdvD[] =
    "You must make QRN_LIVE_CONFDIR accessible and run zadmin mqdrestart or zadmin reconfig to "
    "use zcfg.";

// These codes latch: once one is stored, LiC_setPersistFailFlag accepts nothing but 0. Codes 3, 4,
// 6 and 7 are left out, so a later failure may replace them.
bool isDisabling(int flag) {
    switch (flag) {
        case 1:
        case 2:
        case 5:
        case 8:
        case 9:
        case 10:
        case 11:
        case 12:
            return true;
        default:
            return false;
    }
}

// A request text a requester may not use: a control character other than tab.
bool hasControl(const char *s) {
    if (s == nullptr) return false;
    // The bytes are read as unsigned so that those above 0x7f, such as the parts of a UTF-8
    // letter, do not turn negative and pass for control characters.
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(s); *p; ++p)
        if ((*p < 0x20 && *p != '\t') || *p == 0x7f) return true;
    return false;
}

// A name as it can stand in a file: not empty, no blank, bracket or '#', and no backslash at
// its end ("DOMAIN\user" is a name).
bool nameWord(const char *s) {
    if (s == nullptr || *s == '\0' || s[std::strlen(s) - 1] == '\\') return false;
    // The loop stops before the terminator, which matters because strchr would also find '\0' in
    // the set.
    for (const char *p = s; *p; ++p)
        if (std::strchr(" \t()[]#", *p)) return false;
    return true;
}

// The length of the longest word of a value (words end at blanks, tabs and brackets).
size_t longestWord(const char *s) {
    // A '~' ends a word as well. The terminator is handled like a separator, so the last word
    // counts too: "ab (cde) ~f" gives words of 2, 3 and 1 characters and the result 3. The value
    // must not be null; acceptable() tests that first.
    size_t best = 0, n = 0;
    for (const char *p = s;; ++p) {
        if (*p == '\0' || std::strchr(" \t()[]~", *p)) {
            if (n > best) best = n;
            n = 0;
            if (*p == '\0') return best;
        } else {
            ++n;
        }
    }
}

bool badKey(const char *k) {
    if (k == nullptr || *k == '\0' || hasControl(k)) return true;
    // The tab is tested again here because hasControl lets it through.
    for (const char *p = k; *p; ++p)
        if (*p == ' ' || *p == '\t' || *p == '=' || *p == '#') return true;
    return false;
}

// The cast from list entry to record holds only while the links are the first member of
// LiC_objectConf. The same goes for LiC_lineListReg below.
void freeObjectConfEntry(ListEntry *e) {
    LiC_freeObjectConf(reinterpret_cast<LiC_objectConf *>(e));
}

void freeLineListEntry(ListEntry *e) {
    LiC_freeLineListReg(reinterpret_cast<LiC_lineListReg *>(e));
}

void freeItemValue(void *v) {
    LiC_freeItem(static_cast<LiC_itemInfo *>(v));
}

// Frees what the context holds before the context itself, since the table and both list pointers
// live inside it. It also runs on a half-built context: calloc leaves the pointers null, so a list
// that was never created is skipped. Registered object configurations and line list registrations
// end here, so pointers to them are dead afterwards.
void destroyContext() {
    if (g.ctx == nullptr) return;
    h_destroyTab_(&g.ctx->itemTable, freeItemValue);
    if (g.ctx->listOfLineList) listDestroy(g.ctx->listOfLineList, freeLineListEntry);
    if (g.ctx->listOfOperationTable) listDestroy(g.ctx->listOfOperationTable, freeObjectConfEntry);
    std::free(g.ctx);
    g.ctx = nullptr;
}

}  // namespace

// ---- logging
// -----------------------------------------------------------------------------------------

bool LiC_debugOn() {
    return qnLogClassFlags[LC2_LIVECONF] != 0;
}

void LiC_log(int level, const char *format, ...) {
    // Syslog levels grow as severity falls, so check mode silences warnings and everything more
    // severe, while notice, info and debug lines still go out.
    if (g.checkMode && level <= LOG_WARNING) return;
    char buf[LIC_MSG_SIZE + LIC_NAME_MAX];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    // The finished text goes through "%s" so that a percent sign in a name or value is not read as
    // a format a second time.
    qn_log(level, "%s", buf);
}

// msg must be a buffer of LIC_MSG_SIZE bytes that already holds a terminated string, empty for the
// first message. Later texts are joined with "; ", so "a" followed by "b" leaves "a; b". A debug
// text reaches msg even when debug logging is off; only the log line depends on that.
void LiC_appendErrMsg(int level, const char *fn, char *msg, const char *format, ...) {
    if (msg == nullptr) return;
    char text[LIC_MSG_SIZE];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    if (level < LOG_DEBUG || LiC_debugOn()) LiC_log(level, "%s: %s", fn ? fn : "", text);
    size_t used = std::strlen(msg);
    if (used == 0) {
        std::snprintf(msg, LIC_MSG_SIZE, "%s", text);
    } else if (LIC_MSG_SIZE - used >= 2) {
        std::snprintf(msg + used, LIC_MSG_SIZE - used, "; %s", text);
    }
}

// ---- callbacks
// -----------------------------------------------------------------------------------------

void LiC_lock() {
    // Without registered callbacks locking is a no-op, so a host that needs exclusion has to
    // register them before it relies on this.
    if (g.lock) g.lock();
}

void LiC_unlock() {
    if (g.unlock) g.unlock();
}

// Copies the callback's answer into g.pathCopy, so the result does not depend on how long the
// callback keeps its own string. It stays valid until the next successful call, and a path longer
// than the buffer is cut. Null means no callback, no file name or no answer.
const char *LiC_sourcePath(const char *fileName) {
    if (g.path == nullptr || fileName == nullptr) return nullptr;
    const char *p = g.path(fileName);
    if (p == nullptr) return nullptr;
    std::snprintf(g.pathCopy, sizeof g.pathCopy, "%s", p);
    return g.pathCopy;
}

LiC_limitNameFn LiC_getLimitNameFunc() {
    return g.limitName;
}
LiC_histWriterFn LiC_getHistWriter() {
    return g.writer;
}
// LiC_confMappingInit raises this once it has stored the working directory, and it stays up until
// LiC_clearLimitNameReset is called.
int LiC_getLimitNameReset() {
    return g.limitReset;
}
void LiC_clearLimitNameReset() {
    g.limitReset = 0;
}

int LiC_registerLockFuncs(LiC_lockFn lock, LiC_lockFn unlock) {
    // Both functions or neither: a half-given pair is refused and the earlier pair stays in force,
    // so a lock can't be taken without its unlock.
    if (lock == nullptr || unlock == nullptr) return -1;
    g.lock = lock;
    g.unlock = unlock;
    return 0;
}

int LiC_registerPathFunc(LiC_pathFn path) {
    if (path == nullptr) return -1;
    g.path = path;
    return 0;
}

int LiC_registerLimitNameFunc(LiC_limitNameFn generator) {
    if (generator == nullptr) return -1;
    g.limitName = generator;
    return 0;
}

int LiC_registerHistWriter(LiC_histWriterFn writer) {
    if (writer == nullptr) return -1;
    g.writer = writer;
    return 0;
}

// Needs the context from LiC_confMappingInit. The list is not copied; a registration record that
// points to it is added to the context. On failure only that record is freed, and lineList stays
// with the caller.
int LiC_registerLineList(int fileId, List *lineList) {
    static const char fn[] = "LiC_registerLineList";
    if (lineList == nullptr || g.ctx == nullptr) return -1;
    auto *reg = static_cast<LiC_lineListReg *>(std::calloc(1, sizeof(LiC_lineListReg)));
    if (reg == nullptr) {
        LiC_log(LOG_ERR, "%s: %s() failed.", fn, "calloc");
        return -1;
    }
    reg->fileId = fileId;
    reg->lineList = lineList;
    reg->crlf = -1;
    if (listAddEntryBack(g.ctx->listOfLineList, &reg->links) != 0) {
        std::free(reg);
        return -1;
    }
    return 0;
}

// Links the caller's own record into the context without copying it. After a return of 0 the
// context releases it through destroyContext, so the caller must not free it or link it elsewhere;
// after -1 it still belongs to the caller.
int LiC_registerObjectConf(LiC_objectConf *conf) {
    if (conf == nullptr || g.ctx == nullptr) return -1;
    return listAddEntryBack(g.ctx->listOfOperationTable, &conf->links) == 0 ? 0 : -1;
}

// ---- initialisation and clean-up
// ---------------------------------------------------------------------

int LiC_confMappingInit(const char *workDir, const char *daemonName) {
    static const char fn[] = "LiC_confMappingInit";
    // The mode is set before anything can fail because LiC_setPersistFailFlag picks its advice by
    // mode. Another name, or null, leaves the mode of an earlier call in place.
    if (daemonName && std::strcmp(daemonName, "kod") == 0) g.mode = 1;
    if (daemonName && std::strcmp(daemonName, "mqd") == 0) g.mode = 2;
    if (g.ctx != nullptr) destroyContext();
    if (LiC_getControlSumTable() == nullptr && LiC_initControlSums() != 0) {
        LiC_log(LOG_ERR, "%s: %s() failed.", fn, "calloc");
        LiC_setPersistFailFlag(1, nullptr);
        return -1;
    }
    g.ctx = static_cast<LiC_context *>(std::calloc(1, sizeof(LiC_context)));
    if (g.ctx == nullptr) {
        LiC_log(LOG_ERR, "%s: %s() failed.", fn, "calloc");
        LiC_setPersistFailFlag(1, nullptr);
        return -1;
    }
    g.ctx->listOfLineList = listCreate("listOfLineList");
    // The second list is tried only if the first exists, so the single null test below covers both
    // failures.
    g.ctx->listOfOperationTable =
        g.ctx->listOfLineList ? listCreate("listOfOperationTable") : nullptr;
    if (g.ctx->listOfOperationTable == nullptr) {
        LiC_log(LOG_ERR, "%s: %s() failed.", fn, "listCreate");
        destroyContext();
        LiC_setPersistFailFlag(1, nullptr);
        return -1;
    }
    h_initTab(&g.ctx->itemTable, LIC_ITEM_BUCKETS);
    if (g.ctx->itemTable.buckets == nullptr) {
        LiC_log(LOG_ERR, "%s: %s() failed.", fn, "calloc");
        destroyContext();
        LiC_setPersistFailFlag(1, nullptr);
        return -1;
    }
    if (LiC_initAttrCmpList() != 0) {
        destroyContext();
        return -1;
    }
    std::free(g.workDir);
    g.workDir = nullptr;
    // A missing directory sets flag 2 and returns -1, but the new context stays in place, so
    // registrations still work.
    if (workDir == nullptr || *workDir == '\0') {
        LiC_setPersistFailFlag(2, nullptr);
        LiC_log(LOG_DEBUG, "%s: %s", fn, g.failMsg);
        return -1;
    }
    int result = -1;
    // Mode 1 does not check the directory and leaves result at -1, although the directory is
    // stored and the limit reset is raised below. In that mode -1 alone does not show that set-up
    // stopped early.
    if (g.mode != 1) result = LiC_checkWorkingDir(workDir) == 0 ? 0 : -1;
    g.workDir = putstr_(workDir);
    if (g.workDir == nullptr) {
        LiC_log(LOG_ERR, "%s: %s() failed.", fn, "calloc");
        LiC_setPersistFailFlag(1, nullptr);
        return -1;
    }
    g.limitReset = 1;
    return result;
}

// Does nothing without a context, so a second call is harmless. The registered callbacks, the mode
// and the request user are not reset.
void LiC_cleanup() {
    if (!g.persistOn || g.ctx == nullptr) return;
    destroyContext();
    std::free(g.workDir);
    g.workDir = nullptr;
    LiC_freeAttrCmpList();
    LiC_freeControlSums();
    // Flag 0 is the one value that gets past a latched failure, so this is where a disabling state
    // ends.
    LiC_setPersistFailFlag(0, nullptr);
    // LiC_sourcePath refuses a null name before it reaches the callback, so a null argument comes
    // from this call alone and marks the clean-up.
    if (g.path) g.path(nullptr);
    LiC_setHistFailFlag(0);
}

LiC_context *LiC_getContext() {
    return g.ctx;
}

const char *LiC_getWorkDir() {
    return g.workDir;
}

int LiC_getDaemonMode() {
    return g.mode;
}

void LiC_sleep(float seconds) {
    // Written as a negated comparison so that NaN returns here too. Whole seconds are slept: 0.9
    // returns at once and 2.9 sleeps for 2.
    if (!(seconds >= 1.0f)) return;
    // As a float the limit rounds up to 4294967296, which an unsigned cannot hold. Converting a
    // float that is out of range is undefined, hence the cap before the cast.
    unsigned s = seconds >= 4294967295.0f ? 4294967295u : static_cast<unsigned>(seconds);
    ::sleep(s);
}

// ---- flags
// -----------------------------------------------------------------------------------------------

void LiC_disablePersist() {
    g.persistOn = 0;
    if (LiC_debugOn()) LiC_log(LOG_DEBUG, "%s: persistence is disabled.", "LiC_disablePersist");
}

int LiC_isPersistOn() {
    return g.persistOn;
}

int LiC_isDisablingFlag(int flag) {
    return isDisabling(flag) ? 1 : 0;
}

const char *LiC_getPersistFailReason(int flag) {
    if (flag < 0 || flag > 12) return "";
    return kReasons[flag];
}

// The advice depends on the daemon, so it is empty until the mode is 1 or 2. Flags 11 and 12 have
// a text for mode 2 only.
const char *LiC_getPersistFailAdvice(int flag) {
    if (g.mode != 1 && g.mode != 2) return "";
    bool kod = g.mode == 1;
    switch (flag) {
        case 1:
        case 8:
        case 9:
        case 10:
            return kod ? kAdvA : kAdvB;
        case 2:
            return kod ? "You must configure QRN_LIVE_CONFDIR and run qnadmin kodrestart or "
                         "qnadmin reconfig to use zcfg."
                       : "You must configure QRN_LIVE_CONFDIR, run qnadmin reconfig and zadmin "
                         "mqdrestart to use zcfg.";
        case 3:
        case 4:
        case 5:
        case 7:
            return kod ? kAdvC : kAdvD;
        case 11:
            return kod ? ""
                       : "To complete this request, remove time-based configuration from "
                         "wyt.users and run zadmin mqdrestart or zadmin reconfig. After removing "
                         "time-based configuration, run zcfg again.";
        case 12:
            return kod ? ""
                       : "To complete this request, remove time-based configuration from "
                         "wyt.hosts and run zadmin mqdrestart or zadmin reconfig. After removing "
                         "time-based configuration, run zcfg again.";
        default:
            return "";
    }
}

// The first disabling failure wins, along with its message: after flag 2, a call with 1 changes
// nothing until 0 has been set, whereas flag 4 followed by 1 ends as 1. With flag 4 and the path
// "/x" the message begins "Live reconfiguration cannot access </x>." and the advice follows on the
// next line. Flag 0 leaves a message of just a newline, so test the flag and not the text.
void LiC_setPersistFailFlag(int flag, const char *path) {
    if (isDisabling(g.failFlag) && flag != 0) return;
    if (LiC_debugOn()) LiC_log(LOG_DEBUG, "Set persist fail flag %d->%d", g.failFlag, flag);
    g.failFlag = flag;
    if (path != nullptr)
        std::snprintf(g.failMsg, sizeof g.failMsg, "%s <%s>.\n%s", LiC_getPersistFailReason(flag),
                      path, LiC_getPersistFailAdvice(flag));
    else
        std::snprintf(g.failMsg, sizeof g.failMsg, "%s\n%s", LiC_getPersistFailReason(flag),
                      LiC_getPersistFailAdvice(flag));
}

int LiC_getPersistFailFlag() {
    return g.failFlag;
}

const char *LiC_getPersistFailMsg() {
    return g.failMsg;
}

// Changes the text only. The flag and its latch stay as they are, and the next flag that
// LiC_setPersistFailFlag accepts overwrites this text.
void LiC_setPersistMsg(const char *text) {
    std::snprintf(g.failMsg, sizeof g.failMsg, "%s", text ? text : "");
}

void LiC_setPersistCheckMode(int mode) {
    if (LiC_debugOn()) LiC_log(LOG_DEBUG, "Set persist check mode %d->%d", g.checkMode, mode);
    g.checkMode = mode;
}

int LiC_getPersistCheckMode() {
    return g.checkMode;
}

// ---- request user, time, tag
// ----------------------------------------------------------------------

int LiC_setReqUser(const authRecord *user) {
    if (user == nullptr) return -1;
    g.user.uid = user->uid;
    g.user.gid = user->gid;
    std::snprintf(g.user.user, sizeof g.user.user, "%s", user->user);
    g.user.kind = user->kind;
    g.haveUser = 1;
    return 0;
}

const authRecord *LiC_getReqUser() {
    return g.haveUser ? &g.user : nullptr;
}

void LiC_setReqTime(time_t when) {
    g.reqTime = when;
}

time_t LiC_getReqTime() {
    return g.reqTime;
}

// Keeps at most LIC_HIST_TAG_MAX characters and cuts the rest; null clears the tag.
void LiC_setHistTag(const char *tag) {
    std::snprintf(g.tag, sizeof g.tag, "%s", tag ? tag : "");
}

const char *LiC_getHistTag() {
    return g.tag;
}

// ---- actions
// -----------------------------------------------------------------------------------------

const char *LiC_objectTypeName(int objectType) {
    if (objectType < 0 || objectType > 14) return "unknown";
    return kTypeNames[objectType];
}

const char *LiC_actionName(int action, int objectType) {
    switch (action) {
        case 0:
            return "addmember";
        case 1:
            return "rmmember";
        case 2:
            return "update";
        case 3:
            // Hosts (type 2) are added rather than created, which is also why LiC_getActionsTable
            // prints them under a header of their own.
            return objectType == 2 ? "add" : "create";
        case 4:
            return "delete";
        case 6:
            return "disable";
        default:
            return "unknown";
    }
}

// LIC_DELETE2 shares the column of LIC_DELETE. For type 3, a hostgroup, update reads 1 and create
// reads 0. Action 6 is outside the accepted range and gives 0 for each type.
int LiC_isActionSupported(int objectType, int action) {
    if (objectType < 0 || objectType > 14 || action < 0 || action > 5) return 0;
    if (action == LIC_DELETE2) action = LIC_DELETE;
    return kActions[objectType][action];
}

// Returns 1 or 0 and, if msg is given, appends the reason to it, so msg must meet the terms of
// LiC_appendErrMsg. Action 6 passes the range check only to be refused as unsupported, which gives
// a message that names "disable". Adding a member to a host reads "does not support <addmember>
// for the object <host>".
int LiC_checkObjectActions(const LiveConfReq *req, char *msg) {
    static const char fn[] = "LiC_checkObjectActions";
    if (req == nullptr || req->action < 0 || req->action > 6 || req->objectType < 0 ||
        req->objectType > 14) {
        if (msg) {
            LiC_appendErrMsg(LOG_DEBUG, fn, msg, "%s", "invalid Live Reconfig Request");
            dump_liveconfigReq(req);
        }
        return 0;
    }
    int ok = LiC_isActionSupported(req->objectType, req->action);
    if (!ok && msg)
        LiC_appendErrMsg(
            LOG_DEBUG, fn, msg, "Live reconfiguration does not support <%s> for the object <%s> ",
            LiC_actionName(req->action, req->objectType), LiC_objectTypeName(req->objectType));
    return ok;
}

// Lists types 0, 1, 3, 5, 6 and 9, then hosts in a second table. Cells are padded to 10
// characters, so the 9 of "addmember" still leave a gap. The host row reads "-", "-", "Y", "Y",
// "-". The string is a fresh copy that the caller has to free.
char *LiC_getActionsTable(const char *prefix) {
    const char *pre = prefix ? prefix : "";
    std::string out;
    auto cell = [&out](const char *s) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "%-10s", s);
        out += buf;
    };
    auto header = [&](const char *create) {
        out += pre;
        for (const char *s : {"addmember", "rmmember", "update", create, "delete"}) cell(s);
        out += '\n';
    };
    auto row = [&](int type) {
        out += pre;
        for (int a = 0; a < 5; ++a) cell(kActions[type][a] ? "Y" : "-");
        out += "\t#";
        out += kTypeNames[type];
        out += '\n';
    };
    header("create");
    for (int type : {0, 1, 3, 5, 6, 9}) row(type);
    out += '\n';
    header("add");
    row(2);
    return putstr_(out.c_str());
}

int LiC_doAction(LiC_keyValue *keys, LiveConfReq *req, int sectionKind) {
    if (req == nullptr) return -1;
    switch (req->action) {
        case LIC_ADDMEMBER:
            return LiC_addMember(keys, req);
        case LIC_RMMEMBER:
            return LiC_RmMember(keys, req);
        case LIC_UPDATE:
            return LiC_Update(keys, req);
        case LIC_CREATE:
            return LiC_create(keys, req, sectionKind);
        case LIC_DELETE:
        case LIC_DELETE2:
            return LiC_Delete(keys, req);
        default:
            return -1;
    }
}

namespace {

// Runs the action and writes its file back. When either fails, the model is put back as it was
// before the request, so the next request does not write this one's change.
int applyRequest(LiC_keyValue *keys, LiveConfReq *req, int sectionKind) {
    static const char fn[] = "LiC_confMappingReq";
    LiC_objectConf *conf = LiC_getObjectConf(req->objectType);
    LiC_modelSnapshot *snap = nullptr;
    // A snapshot is possible only for a file whose line list is registered; otherwise snap stays
    // null and the action runs without one.
    if (conf != nullptr && LiC_getLineListReg(conf->fileId) != nullptr) {
        snap = LiC_saveModel(conf->fileId);
        // Stops before the action, because a change that could not be taken back must not begin.
        if (snap == nullptr) {
            LiC_log(LOG_ERR, "%s: %s() failed.", fn, "LiC_saveModel");
            LiC_setPersistFailFlag(1, nullptr);
            return -1;
        }
    }
    int failed = 0;
    // An exception is turned into -1 here so that control still reaches the restore below. If it
    // escaped, the model would keep a half-made change.
    if (noThrow([&] { return LiC_doAction(keys, req, sectionKind); }, [] { return -1; }) != 0) {
        LiC_setPersistFailFlag(1, nullptr);
        LiC_log(LOG_WARNING,
                "%s: Failed to handle request. actions<%d>, object_type<%d>, identity<%s>, "
                "key_value<%s>",
                fn, req->action, req->objectType, req->identity ? req->identity : "",
                req->keyValue ? req->keyValue : "");
        failed = 1;
    } else if (conf == nullptr) {
        LiC_log(LOG_ERR, "%s: %s() failed.", fn, "LiC_getObjectConf");
        LiC_setPersistFailFlag(1, nullptr);
        failed = 1;
    } else if (LiC_writeBackConf(conf) != 0) {
        if (g.workDir)
            LiC_log(LOG_ERR, "%s: dump file failed. file name:<%s/%s>", fn, g.workDir,
                    conf->fileName ? conf->fileName : "");
        else
            LiC_log(LOG_ERR, "%s: dump file failed. file name:<%s>", fn,
                    conf->fileName ? conf->fileName : "");
        failed = 1;
    }
    if (failed)
        LiC_restoreModel(snap);
    else
        LiC_dropModel(snap);
    return failed ? -1 : 0;
}

// The one check of a request before anything is applied: false, with the log line naming what
// is refused in `line`, or true when the request may go on.
bool acceptable(const LiC_keyValue *keys, const LiveConfReq *req, char *line, size_t size) {
    static const char fn[] = "LiC_confMappingReq";
    // Tested first because the later refusals print the identity, and a control character must not
    // reach the log. A null identity passes here and is caught by nameWord.
    if (hasControl(req->identity)) {
        std::snprintf(line, size, "%s: request refused: the identity holds a control character.",
                      fn);
        return false;
    }
    // An object's name is one word of its file: with a blank or a bracket it would come back as
    // a group or as two columns, and without a name the object would have none.
    if (!nameWord(req->identity)) {
        std::snprintf(line, size, "%s: request refused: the identity <%.256s> is not one word.", fn,
                      req->identity ? req->identity : "");
        return false;
    }
    // A name is looked up as "name@section", which must fit a name buffer; so must each member
    // of a membership key, which group ordering looks up the same way.
    const LiC_objectConf *conf = LiC_getObjectConf(req->objectType);
    // The 2 covers the '@' and the terminator. With a section name of 4 characters, a name may
    // have at most LIC_NAME_MAX - 6.
    size_t room = static_cast<size_t>(LIC_NAME_MAX) - 2 -
                  (conf && conf->sectionName ? std::strlen(conf->sectionName) : 0);
    if (std::strlen(req->identity) > room) {
        std::snprintf(line, size, "%s: request refused: the identity <%.64s...> is too long.", fn,
                      req->identity);
        return false;
    }
    for (const LiC_keyValue *k = keys; k && k->key; ++k) {
        // Printing the key here, ahead of the badKey test, is fine since it has just matched one
        // of three fixed names.
        if (k->value && longestWord(k->value) > room &&
            (strcasecmp(k->key, "GROUP_MEMBER") == 0 || strcasecmp(k->key, "GROUP_ADMIN") == 0 ||
             strcasecmp(k->key, "ADMIN") == 0)) {
            std::snprintf(line, size, "%s: request refused: a member in key <%.256s> is too long.",
                          fn, k->key);
            return false;
        }
        if (badKey(k->key)) {
            // A key with a control character is logged as "?" to keep that character out of the
            // log.
            std::snprintf(line, size, "%s: request refused: the key <%.256s> is not acceptable.",
                          fn, hasControl(k->key) ? "?" : k->key);
            return false;
        }
        if (const char *why = LiC_badValueReason(k->value)) {
            std::snprintf(line, size, "%s: request refused: the value of key <%.256s> %s.", fn,
                          k->key, why);
            return false;
        }
        // Applies on create, to keys for which LiC_isNameKey returns 0. A null or empty value is
        // let through.
        if (req->action == LIC_CREATE && LiC_isNameKey(k->key) == 0 && k->value && *k->value &&
            !nameWord(k->value)) {
            std::snprintf(line, size,
                          "%s: request refused: the value of key <%.256s> is not one word.", fn,
                          k->key);
            return false;
        }
    }
    return true;
}

// The state selects the steps. 1 and 2 apply, record and close the history record with that
// status; 3 only records; 4 and 5 only close; -1 only applies; any other value, such as 0, applies
// and records but leaves the record open for further requests.
int confMappingReq(LiC_keyValue *keys, LiveConfReq *req, int sectionKind, int state) {
    static const char fn[] = "LiC_confMappingReq";
    // With persistence off, a request counts as done although nothing is changed or recorded.
    if (!g.persistOn) return 0;
    if (req == nullptr) return -1;
    bool apply = state != 3 && state != 4 && state != 5;
    bool history = state != 4 && state != 5 && state != -1;
    List *records = LiC_getHistRecordList();
    // The front entry of the list is taken as the open record of the current request or group.
    auto *rec = reinterpret_cast<LiC_histRecord *>(records ? listGetFrontEntry(records) : nullptr);
    // Keys and values are checked wherever they will be used; states 4 and 5 only close.
    if (state != 4 && state != 5) {
        char why[LIC_MSG_SIZE];
        if (!acceptable(keys, req, why, sizeof why)) {
            LiC_log(LOG_WARNING, "%s", why);
            if (history && rec != nullptr) {
                // The request's record must not collect the next request's entries: it goes,
                // unless requests of its group already left entries in it.
                if (rec->count == 0) {
                    LiC_removeHistRecord(rec);
                } else {
                    LiC_setHistRecordStatus(rec, 2);
                    LiC_flushHistRecords(0);
                }
            }
            return -1;
        }
    }
    int failed = 0;
    if (apply && applyRequest(keys, req, sectionKind) != 0) {
        state = 2;  // a failed request is recorded and closed as failed whatever its state
        failed = 1;
    }
    // Worked out again because a failure has just changed state to 2. Even a request with state -1
    // is then recorded and closed, and so needs a record.
    history = state != 4 && state != 5 && state != -1;
    bool close = state == 1 || state == 2 || state == 4 || state == 5;
    if (!history && !close) return failed ? -1 : 0;
    // The change may already have been written by now, so -1 from here does not mean that it was
    // undone.
    if (rec == nullptr) {
        LiC_log(LOG_ERR, "%s: no history record for the request", fn);
        return -1;
    }
    if (history) {
        // A change that the history cannot hold is reported: the host must not take the
        // request for recorded.
        const authRecord *u = LiC_getReqUser();
        if (LiC_logHistory(rec, req, keys, g.reqTime, u ? u->user : nullptr) != 0) failed = 1;
    }
    if (close) {
        LiC_setHistRecordStatus(rec, state);
        // The flush comes after the status is set, so that the record goes out with its final
        // state.
        int r = LiC_flushHistRecords(0);
        return (r != 0 || failed) ? -1 : 0;
    }
    return failed ? -1 : 0;
}

}  // namespace

// Returns null for an acceptable value, or else a phrase that completes "the value of key <...>",
// so new reasons must keep that form. Null and empty values are acceptable, as is a tab.
const char *LiC_badValueReason(const char *value) {
    if (value == nullptr) return nullptr;
    if (hasControl(value)) return "holds a control character";
    if (std::strchr(value, '#')) return "holds a '#'";
    size_t n = std::strlen(value);
    while (n > 0 && (value[n - 1] == ' ' || value[n - 1] == '\t')) --n;
    // Trailing blanks were skipped first, so a backslash followed only by spaces is caught too.
    // One in the middle of the value is allowed.
    if (n > 0 && value[n - 1] == '\\') return "ends in a backslash";
    // Brackets pair up as the file's reader pairs them; a depth past any real value is refused
    // too, so that no reader walks it level by level.
    constexpr int kMaxDepth = 64;
    char open[kMaxDepth];
    int depth = 0;
    for (const char *p = value; *p; ++p) {
        if (*p == '(' || *p == '[') {
            // Refuses the 65th open bracket, which also keeps the index inside the 64 entries of
            // open.
            if (depth == kMaxDepth) return "nests brackets too deeply";
            open[depth++] = *p;
        } else if (*p == ')' || *p == ']') {
            // A closing bracket must match the latest one still open. "(a [b])" goes to depth 2
            // and back to 0 and passes; "([)]" fails at the ')' because '[' is on top.
            if (depth == 0 || open[depth - 1] != (*p == ')' ? '(' : '['))
                return "has unpaired brackets";
            --depth;
        }
    }
    return depth == 0 ? nullptr : "has unpaired brackets";
}

// The outer guard for callers that do not expect exceptions: one raised outside the action, for
// example while history is recorded, sets flag 1 and gives -1.
int LiC_confMappingReq(LiC_keyValue *keys, LiveConfReq *req, int sectionKind, int state) {
    return noThrow([&] { return confMappingReq(keys, req, sectionKind, state); },
                   [] {
                       LiC_log(LOG_ERR, "%s: %s() failed.", "LiC_confMappingReq", "calloc");
                       LiC_setPersistFailFlag(1, nullptr);
                       return -1;
                   });
}

// ---- key lists and request copies
// ----------------------------------------------------------------

LiC_keyValue *copyKeyList(const LiC_keyValue *keys, int rows) {
    static const char fn[] = "copyKeyList";
    // The rows are counted up to the ending row whatever count the caller gives.
    (void)rows;
    int n = 0;
    if (keys)
        while (keys[n].key) ++n;
    // The extra row stays zeroed by calloc and serves as the ending row. Null keys therefore give
    // a list with just that row, and a null result means failure.
    auto *out =
        static_cast<LiC_keyValue *>(std::calloc(static_cast<size_t>(n) + 1, sizeof(LiC_keyValue)));
    if (out == nullptr) {
        LiC_log(LOG_ERR, "%s: %s() failed.", fn, "calloc");
        return nullptr;
    }
    for (int i = 0; i < n; ++i) {
        out[i].key = putstr_(keys[i].key);
        out[i].value = keys[i].value ? putstr_(keys[i].value) : nullptr;
        out[i].flag = keys[i].flag;
        if (out[i].key == nullptr || (keys[i].value && out[i].value == nullptr)) {
            std::free(out[i].key);
            // Clearing the key makes this row the ending row, so freeKeyList stops here after
            // freeing the complete rows before it.
            out[i].key = nullptr;
            freeKeyList(out);
            LiC_log(LOG_ERR, "%s: %s() failed.", fn, "calloc");
            return nullptr;
        }
    }
    return out;
}

// Keeps the array and its keys. The values are set to null so that a later freeKeyList does not
// free them twice.
void freeKeyListValues(LiC_keyValue *keys) {
    for (LiC_keyValue *k = keys; k && k->key; ++k) {
        std::free(k->value);
        k->value = nullptr;
    }
}

// A null key ends the list, so no row in the middle may have one. The array, keys and values must
// all come from malloc or its relatives.
void freeKeyList(LiC_keyValue *keys) {
    if (keys == nullptr) return;
    for (LiC_keyValue *k = keys; k->key; ++k) {
        std::free(k->key);
        std::free(k->value);
    }
    std::free(keys);
}

LiveConfReq *copyLiveConfReq(const LiveConfReq *req) {
    if (req == nullptr) return nullptr;
    auto *c = static_cast<LiveConfReq *>(std::calloc(1, sizeof(LiveConfReq)));
    if (c == nullptr) return nullptr;
    c->action = req->action;
    c->objectType = req->objectType;
    c->identity = putstr_(req->identity);
    c->keyValue = putstr_(req->keyValue);
    c->comments = putstr_(req->comments);
    // The sequence number is deliberately not carried over; a copy starts at 0.
    c->seqNum = 0;
    // A copy has all three strings or is not made at all, so users of a copy need no null tests on
    // them.
    if (!c->identity || !c->keyValue || !c->comments) {
        freeLiveConfReq(c);
        return nullptr;
    }
    return c;
}

void freeLiveConfReq(LiveConfReq *req) {
    if (req == nullptr) return;
    std::free(req->identity);
    std::free(req->keyValue);
    std::free(req->comments);
    std::free(req);
}

// Accepts null, which LiC_checkObjectActions relies on when it reports an invalid request.
void dump_liveconfigReq(const LiveConfReq *req) {
    static const char fn[] = "dump_liveconfigReq";
    if (!LiC_debugOn()) return;
    if (req == nullptr) {
        LiC_log(LOG_DEBUG, "%s: recieving a NULL Live Reconfig request", fn);
        return;
    }
    LiC_log(LOG_DEBUG, "%s: recieving a Live Reconfig request", fn);
    LiC_log(LOG_DEBUG, "%s: identity = %s (%s)", fn, req->identity ? req->identity : "",
            LiC_objectTypeName(req->objectType));
    LiC_log(LOG_DEBUG, "%s: action = %s", fn, LiC_actionName(req->action, req->objectType));
    LiC_log(LOG_DEBUG, "%s: key-value string = %s", fn, req->keyValue ? req->keyValue : "");
    LiC_log(LOG_DEBUG, "%s: comments string = %s", fn, req->comments ? req->comments : "");
    LiC_log(LOG_DEBUG, "%s: seq number = [%d]", fn, req->seqNum);
}

// ---- time-based files
// ----------------------------------------------------------------------------

void LiC_setTimeBased(int fileId) {
    if (LiC_lineListReg *r = LiC_getLineListReg(fileId)) r->timeBased = 1;
}

int LiC_isTimeBased(int fileId) {
    LiC_lineListReg *r = LiC_getLineListReg(fileId);
    return r ? r->timeBased : 0;
}

}  // namespace qrn
