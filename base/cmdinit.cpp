/*
 * Prepares a command's process and answers later questions about it. _qn_initdebug reads the
 * logging settings, opens the log and decides whether the command counts as privileged. opensocks_
 * creates sockets in advance and records them in the global table. isLibrarySocket reads both that
 * flag and that table, so its answer depends on the other two having run. The rest are small
 * helpers for user ids, command logging and calling through a pointer.
 */
#include "base/cmdinit.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/confenv.h"
#include "base/error.h"
#include "base/log.h"
#include "cluster/kod.h"
#include "net/chan.h"
#include "net/hostindex.h"
#include "net/sock.h"
#include "winnt/identity.h"
#include "winnt/posix.h"
#include "winnt/syslog.h"

namespace qrn {

// Set by _qn_initdebug and never reset here; isLibrarySocket looks at the reserved sockets only
// when it is 1.
int qnPrivilegedCmd = 0;
int qnReservedSockCount = 0;
// Sockets start at index RESERVED_SOCK_FIRST. After opensocks_ the unused slots behind the last
// socket hold -1.
int qnReservedSocks[RESERVED_SOCK_SLOTS] = {};

namespace {

// The last component after the last '\' and then after the last '/'.
char *lastComponent(char *path) {
    // Returns a pointer into path, not a copy. Cutting at '\' first and then at '/' handles mixed
    // paths: "C:\bin/qnrun" becomes "bin/qnrun" and then "qnrun".
    char *p = path;
    if (char *b = std::strrchr(p, '\\')) p = b + 1;
    if (char *s = std::strrchr(p, '/')) p = s + 1;
    return p;
}

// The base table's value of `name`, read in place: a long value is as set as a short one.
const char *baseParamValue(const char *name) {
    // The table ends at the entry with a NULL name. An unknown name and a known one without a
    // value both give NULL.
    for (ConfParam *r = qrnParams; r->name != nullptr; ++r)
        if (std::strcmp(r->name, name) == 0) return r->value;
    return nullptr;
}

bool baseParamYes(const char *name) {
    const char *v = baseParamValue(name);
    return v != nullptr && (v[0] == 'y' || v[0] == 'Y');
}

bool baseParamSet(const char *name) {
    const char *v = baseParamValue(name);
    return v != nullptr && v[0] != '\0';
}

}  // namespace

int _qn_initdebug(char *cmdPath) {
    // The order must match keys below, since these constants index that array.
    enum { DEBUG_CMD, TIME_CMD, CMD_LOGDIR, CMD_LOG_MASK, LOG_MASK };
    ConfParam keys[] = {{"QRN_DEBUG_CMD", nullptr},  {"QRN_TIME_CMD", nullptr},
                        {"QRN_CMD_LOGDIR", nullptr}, {"QRN_CMD_LOG_MASK", nullptr},
                        {"QRN_LOG_MASK", nullptr},   {nullptr, nullptr}};
    static char defaultIdent[] = "qncmd";
    char *ident = cmdPath != nullptr ? lastComponent(cmdPath) : defaultIdent;
    if (initenv_(keys, nullptr) < 0) {
        // Kept before the cleanup and the logging, which could change qnerrno.
        int err = qnerrno;
        // Some values may have been filled in before the failure, so each is released; free
        // accepts those still NULL.
        for (ConfParam &k : keys) {
            std::free(k.value);
            k.value = nullptr;
        }
        if (err == 24 || err == 113) {
            // Opening the log may change errno, and the %m in the message prints errno, so the
            // value from the failed open is put back just before logging.
            int savedErrno = getConfMissingErrno();
            qn_initlog(cmdPath != nullptr ? cmdPath : defaultIdent, nullptr, 1, nullptr);
            errno = savedErrno;
            qn_log(LOG_ERR, "%s: %s(%s) failed, %m.", "_qn_initdebug", "initenv_:fopen",
                   getConfMissingPath());
        }
        return -1;
    }
    // The mask meant for commands wins; the general one is used only when that is not set.
    const char *mask = keys[CMD_LOG_MASK].value ? keys[CMD_LOG_MASK].value : keys[LOG_MASK].value;
    const char *dir = keys[CMD_LOGDIR].value;
    qn_initlog(ident, dir, dir == nullptr ? 1 : 0, mask);
    parseLogClasses(keys[DEBUG_CMD].value, keys[TIME_CMD].value);
    // The values belong to this function and are released only after the log setup and the class
    // parsing have read them.
    for (ConfParam &k : keys) {
        std::free(k.value);
        k.value = nullptr;
    }
    if (cmdPath != nullptr) {
        // "qnadmin" is privileged in any case, the four names below only while QRN_AUTH is missing
        // or empty. Without a path the flag is left alone.
        if (std::strcmp(ident, "qnadmin") == 0) {
            qnPrivilegedCmd = 1;
        } else if (!baseParamSet("QRN_AUTH")) {
            static const char *const kOthers[] = {"qnrun", "qngrun", "qnmakerm", "ch"};
            for (const char *name : kOthers)
                if (std::strcmp(ident, name) == 0) qnPrivilegedCmd = 1;
        }
    }
    return 0;
}

int opensocks_(int n) {
    // A count outside 1 to 256 falls back to 15. Raising the upper limit needs RESERVED_SOCK_SLOTS
    // to hold RESERVED_SOCK_FIRST plus that many.
    int count = n >= 1 && n <= 256 ? n : 15;
    if (qnLogClass & LC_COMM)
        qn_log(LOG_DEBUG, "%s: try to allocate num <%d> of socks", "opensocks_", n);
    // The load-daemon client gives the system's family numbers (2, 23).
    int kodFamily = getKodAddrFamily();
    // Any other family number gives -1, which ends the loop at its first round, so the result is
    // -1.
    int family = kodFamily == 23 ? AF_INET6 : kodFamily == 2 ? AF_INET : -1;
    int made = 0;
    for (; made < count; ++made) {
        int s = family == -1 ? -1 : CreateSockDefault_(family, SOCK_STREAM);
        if (s < 0) {
            if (qnLogClass & LC_COMM)
                qn_log(LOG_DEBUG, "%s: CreateSock_ failed, iter:<%d> %s", "opensocks_", made,
                       std::strerror(errno));
            // The sockets made so far are kept: a caller that asked for 10 may get 6 and must use
            // the returned count.
            break;
        }
        qnReservedSocks[RESERVED_SOCK_FIRST + made] = s;
    }
    // Marks the remaining slots as empty, so numbers from an earlier, larger call do not linger.
    for (int i = RESERVED_SOCK_FIRST + made; i < RESERVED_SOCK_SLOTS; ++i) qnReservedSocks[i] = -1;
    qnReservedSockCount = made;
    if (made == 0) return -1;
    if (qnLogClass & LC_COMM) qn_log(LOG_DEBUG, "%s: returning num=<%d>", "opensocks_", made);
    return made;
}

// Looks in three places in turn: the channel table, the host sockets and, for a privileged
// command, the reserved sockets.
int isLibrarySocket(int fd) {
    for (int ch : kodChans_) {
        const chanEntry *r = chanRow_(ch);
        // The test for a non-negative handle keeps a row without an open socket from matching an
        // fd of -1.
        if (r != nullptr && r->handle >= 0 && r->handle == fd) return 1;
    }
    // Only the return value of the lookup matters; the name is fetched because the call needs a
    // buffer.
    char host[1025];
    if (hostSockGetHost(fd, host, sizeof host) == 0) return 1;
    if (qnPrivilegedCmd) {
        for (int i = 0; i < qnReservedSockCount; ++i)
            if (qnReservedSocks[RESERVED_SOCK_FIRST + i] == fd) return 1;
    }
    return 0;
}

namespace {
// Three routines with bodies of their own, so that no optimiser folds their addresses together.
volatile int g_mark = 0;
void setUidMark() {
    g_mark = 1;
}
void setEuidMark() {
    g_mark = 2;
}
void setReuidMark() {
    g_mark = 3;
}
}  // namespace

// The address returned here serves as a tag that qrnSetXUid compares; calling the routine only
// sets g_mark and changes no user id.
qrnXUidRoutine qrnSetUidRoutine() {
    return setUidMark;
}
qrnXUidRoutine qrnSetEuidRoutine() {
    return setEuidMark;
}
qrnXUidRoutine qrnSetReuidRoutine() {
    return setReuidMark;
}

// The routine selects the call and is not run itself. The unnamed arguments are ignored, and an
// unknown routine changes nothing and gives 0.
int qrnSetXUid(int, int uid, int euid, int, qrnXUidRoutine routine) {
    if (qnLogClass & LC_TRACE) qn_log(LOG_DEBUG3, "%s: entering...", "qrnSetXUid");
    if (routine == setUidMark) return setuid(uid);
    if (routine == setEuidMark) return seteuid(euid);
    if (routine == setReuidMark) return setreuid(uid, euid);
    return 0;
}

void qrnExecLog(const char *cmdLine) {
    if (!baseParamYes("QRN_MLS_LOG")) return;
    char user[40] = "";
    // A failed lookup may leave part of a name behind, so it is emptied and the entry is written
    // without a user.
    if (getQRNUser_(user, sizeof user) != 0) user[0] = '\0';
    // A longer entry is cut to 4095 characters.
    char text[4096];
    std::snprintf(text, sizeof text, "%s: user - %s cmd - '%s'", "qrnExecLog", user,
                  cmdLine ? cmdLine : "");
    syslog(LOG_INFO, text);
}

int callWithTwoArgs(int a, int b, int (*routine)(int, int)) {
    // A result of 0 may mean either that there was no routine or that it returned 0.
    return routine ? routine(a, b) : 0;
}

}  // namespace qrn
