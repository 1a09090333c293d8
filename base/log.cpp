#include "base/log.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string_view>

#include "base/confenv.h"
#include "base/confread.h"
#include "base/error.h"
#include "base/logthread.h"
#include "base/nomem.h"
#include "base/strutil.h"
#include "base/timetext.h"
#include "net/ns.h"
#include "plat/core.h"
#include "plat/fs.h"
#include "winnt/posix.h"
#include "winnt/syslog.h"

namespace qrn {

std::atomic<unsigned> qnLogClass{0};
std::atomic<char> qnLogClassFlags[QN_LOG_NCLASS];
std::atomic<int> qnTimingLevel{0};

namespace {

constexpr int kMsgSize = 32768;   // a message expanded for the system log
constexpr int kLineSize = 16384;  // a message as a log line holds it
constexpr int kRepeatWindow = 600;

// Settings that any logging thread reads before (or without) the writer lock are atomics; the
// paths and the identity are set while the log is opened, before other threads log.
std::atomic<int> g_mask{0};
std::atomic<int> g_dest{0};
std::atomic<const char *> g_version{"3.4.0"};
char g_mainPath[QN_LOG_PATH_SIZE];
char g_perfPath[QN_LOG_PATH_SIZE];
char g_queryPath[QN_LOG_PATH_SIZE];
char g_ident[256];
char g_shortIdent[10];
char g_logDir[QN_LOG_PATH_SIZE];
std::atomic<int> g_rotSize{0};
std::atomic<int> g_rotCount{0};
// When the main log's size was last checked: read before the writer lock, written under it.
std::atomic<std::time_t> g_lastRotCheck{0};
std::atomic<int> g_timeMode{0};

// Line repeat state, one for all streams.
char g_lastText[kLineSize];
std::time_t g_lastTime = 0;
int g_repeats = 0;
std::time_t g_lastRepeatTime = 0;

// System-log repeat state.
char g_lastSyslog[kMsgSize];
int g_syslogRepeats = 0;

// Expansion buffers; used only under the writer lock.
char g_format[kMsgSize];
char g_message[kMsgSize];

void writerLockAfterFork();

std::recursive_mutex &writerLock() {
    static std::recursive_mutex lock;
    // A thread that held the lock at a fork does not exist in the child: the child's lock
    // starts free.
    static const bool registered = ::pthread_atfork(nullptr, nullptr, writerLockAfterFork) == 0;
    (void)registered;
    return lock;
}

void writerLockAfterFork() {
    new (&writerLock()) std::recursive_mutex;
}

// A mask from LOG_DEBUG to LOG_DEBUG3.
bool debugMask(int mask) {
    return mask >= 255 && mask <= 2047;
}

bool levelOn(int level) {
    return level >= 0 && level < 31 && ((g_mask >> level) & 1) != 0;
}

// Directive substitution and formatting with the caller's error numbers in place.
void expand(char *out, size_t size, int savedErrno, plat::DWORD savedLast, const char *format,
            va_list args) {
    plat::SetLastError(savedLast);
    const char *f = substLogDirectives(savedErrno, savedLast, format, g_format, sizeof g_format);
    errno = savedErrno;
    plat::SetLastError(savedLast);
    va_list copy;
    va_copy(copy, args);
    if (vsnprintf(out, size, f, copy) < 0) out[0] = '\0';
    va_end(copy);
}

void writeHeader(FILE *stream, std::time_t when) {
    fprintf(stream, "%s %d:%d ", getTimeText(0, 2, &when), static_cast<int>(::getpid()),
            static_cast<int>(::gettid()));
}

// The main line format for an expanded message.
void writeLogText(int level, FILE *stream, const char *message) {
    std::string_view text(message, strnlen(message, kLineSize - 1));
    std::time_t now = plat::timeNow();
    if (g_lastText[0] != '\0' && text == g_lastText && now - g_lastTime < kRepeatWindow) {
        ++g_repeats;
        g_lastRepeatTime = now;
        return;
    }
    if (g_repeats > 0) {
        writeHeader(stream, g_lastRepeatTime);
        fprintf(stream, "Last message repeated %d time(s).\n", g_repeats);
    }
    writeHeader(stream, now);
    static char body[kLineSize];
    if (level >= 0)
        snprintf(body, sizeof body, "%d %s %.*s", level, g_version.load(),
                 static_cast<int>(text.size()), text.data());
    else
        snprintf(body, sizeof body, "%s %.*s", g_version.load(), static_cast<int>(text.size()),
                 text.data());
    fputs(body, stream);
    fputc('\n', stream);
    fflush(stream);
    memcpy(g_lastText, text.data(), text.size());
    g_lastText[text.size()] = '\0';
    g_lastTime = now;
    g_repeats = 0;
}

void writeQueryText(FILE *stream, const char *message) {
    std::time_t now = plat::timeNow();
    fprintf(stream, "%s %.*s \n", getTimeText(0, 2, &now),
            static_cast<int>(strnlen(message, kLineSize - 1)), message);
    fflush(stream);
}

// Hands a text to the system log; a text equal to the previous one only every eleventh time.
void toSyslog(int level, const char *text) {
    if (strcmp(text, g_lastSyslog) != 0) {
        syslog(level, text);
        snprintf(g_lastSyslog, sizeof g_lastSyslog, "%s", text);
        g_syslogRepeats = 0;
    } else if (++g_syslogRepeats > 10) {
        syslog(level, text);
        g_syslogRepeats = 0;
    }
}

void openSyslog() {
    openlog(g_shortIdent, 1, 24);
    setlogmask(g_mask);
}

// Why a log file could not be opened.
enum class OpenFail { none, missing, notPlain, other };

// Opens an existing log file without following a symbolic link, and only when the descriptor
// is a regular file with exactly one link. -1 with *why set when it cannot be used.
int openChecked(const char *path, int flags, OpenFail *why) {
    *why = OpenFail::none;
    int fd = plat::fsOpen(path, flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        *why = errno == ENOENT ? OpenFail::missing : OpenFail::other;
        return -1;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) {
        close(fd);
        *why = OpenFail::notPlain;
        errno = EPERM;
        return -1;
    }
    return fd;
}

// Creates a log file that must not exist yet, for appending.
int createExclusive(const char *path) {
    return plat::fsOpen(path, O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                        0666);
}

// Opens the log file for appending, creating it when missing; *created tells which.
int openForAppend(const char *path, bool *created) {
    OpenFail why;
    *created = false;
    int fd = openChecked(path, O_WRONLY | O_APPEND, &why);
    if (fd < 0 && why == OpenFail::missing) {
        fd = createExclusive(path);
        if (fd >= 0)
            *created = true;
        else if (errno == EEXIST)
            fd = openChecked(path, O_WRONLY | O_APPEND, &why);
    }
    return fd;
}

void giveConfOwner(const char *path) {
    int uid = 0, gid = 0;
    if (getLogFileOwner(&uid, &gid) == 0) chown(path, uid, gid);
}

const char *const kKindNames[3] = {"log", "perflog", "querylog"};

int kindIndex(int kind) {
    return kind >= 0 && kind <= 2 ? kind : 0;
}

// The host name with its first ':' turned into '.'; false when there is none or it is too long.
bool hostForFiles(char *out, size_t size) {
    const char *host = qn_getmyhostname2();
    if (host == nullptr || strlen(host) >= size) return false;
    memcpy(out, host, strlen(host) + 1);
    if (char *colon = strchr(out, ':')) *colon = '.';
    return true;
}

// Bounded formatting of a path: false when the text does not fit.
__attribute__((format(printf, 3, 4))) bool formatPath(char *out, size_t size, const char *format,
                                                      ...) {
    va_list args;
    va_start(args, format);
    int n = vsnprintf(out, size, format, args);
    va_end(args);
    return n >= 0 && static_cast<size_t>(n) < size;
}

char g_maskMessage[2048];

struct LevelName {
    const char *name;
    int level;
};

constexpr LevelName kLevels[] = {
    {"LOG_EMERG", LOG_EMERG},   {"LOG_ALERT", LOG_ALERT},     {"LOG_CRIT", LOG_CRIT},
    {"LOG_ERR", LOG_ERR},       {"LOG_WARNING", LOG_WARNING}, {"LOG_NOTICE", LOG_NOTICE},
    {"LOG_INFO", LOG_INFO},     {"LOG_DEBUG", LOG_DEBUG},     {"LOG_DEBUG1", LOG_DEBUG1},
    {"LOG_DEBUG2", LOG_DEBUG2}, {"LOG_DEBUG3", LOG_DEBUG3},
};

// 2 to the power level+1, less 1; 64-bit, so that level 30 does not overflow.
std::int64_t cumulative(int level) {
    return (std::int64_t{1} << (level + 1)) - 1;
}

struct LogClass {
    int index;
    const char *name;  // without its LC_ / LC2_ prefix
    unsigned bit;      // 0: a flag byte only, named in the LC2_ spelling alone
};

constexpr LogClass kClasses[] = {
    {1, "SCHED", LC_SCHED},
    {2, "EXEC", LC_EXEC},
    {3, "TRACE", LC_TRACE},
    {4, "COMM", LC_COMM},
    {5, "XDR", LC_XDR},
    {6, "CHKPNT", LC_CHKPNT},
    {9, "FILE", LC_FILE},
    {10, "AFS", LC_AFS},
    {11, "AUTH", LC_AUTH},
    {12, "HANG", LC_HANG},
    {13, "MULTI", LC_MULTI},
    {14, "SIGNAL", LC_SIGNAL},
    {15, "DCE", LC_DCE},
    {16, "PQM", LC_PQM},
    {17, "MEMORY", LC_MEMORY},
    {18, "SYS", LC_SYS},
    {19, "JLIMIT", LC_JLIMIT},
    {20, "FAIR", LC_FAIR},
    {21, "PREEMPT", LC_PREEMPT},
    {22, "PEND", LC_PEND},
    {23, "KEVNTD", LC_KEVNTD},
    {24, "LOADINDX", LC_LOADINDX},
    {25, "RESOURCE", LC_RESOURCE},
    {26, "JGRP", LC_JGRP},
    {27, "JARRAY", LC_JARRAY},
    {28, "MPI", LC_MPI},
    {29, "EKOD", LC_EKOD},
    {30, "M_LOG", LC_M_LOG},
    {31, "PERFM", LC_PERFM},
    {32, "TZR", LC_TZR},
    {33, "HPC", LC_HPC},
    {34, "QUORBL", LC_QUORBL},
    {35, "XDRVERSION", LC_XDRVERSION},
    {37, "ADVRSV", LC_ADVRSV},
    {38, "RESREQ", LC_RESREQ},
    {LC2_USER1, "USER1", 0},
    {LC2_USER2, "USER2", 0},
    {LC2_VEXMOD_DEFAULT, "VEXMOD_DEFAULT", 0},
    {LC2_VEXMOD_FCFS, "VEXMOD_FCFS", 0},
    {LC2_VEXMOD_FAIRSHARE, "VEXMOD_FAIRSHARE", 0},
    {LC2_VEXMOD_LIMIT, "VEXMOD_LIMIT", 0},
    {LC2_VEXMOD_PARALLEL, "VEXMOD_PARALLEL", 0},
    {LC2_VEXMOD_RESERVE, "VEXMOD_RESERVE", 0},
    {LC2_VEXMOD_FDN, "VEXMOD_FDN", 0},
    {LC2_VEXMOD_PREEMPTION, "VEXMOD_PREEMPTION", 0},
    {LC2_VEXMOD_ADVRSV, "VEXMOD_ADVRSV", 0},
    {LC2_VEXMOD_PS, "VEXMOD_PS", 0},
    {LC2_VEXMOD_APS, "VEXMOD_APS", 0},
    {LC2_VEXMOD_CPUSET, "VEXMOD_CPUSET", 0},
    {LC2_GUARANTEE, "GUARANTEE", 0},
    {LC2_INTERNAL_TEST, "INTERNAL_TEST", 0},
    {LC2_LIVECONF, "LIVECONF", 0},
    {LC2_PERFTIME, "PERFTIME", 0},
    {LC2_FDN_RESOURCE, "FDN_RESOURCE", 0},
    {LC2_KRB, "KRB", 0},
    {LC2_QZ, "QZ", 0},
    {LC2_CGROUP, "CGROUP", 0},
    {LC2_TOPOLOGY, "TOPOLOGY", 0},
    {LC2_AFFINITY, "AFFINITY", 0},
    {LC2_QRN_KWX, "QRN_KWX", 0},
    {LC2_G_FAIR, "G_FAIR", 0},
    {LC2_HOST_POWER, "HOST_POWER", 0},
    {LC2_FANOUT, "FANOUT", 0},
    {LC2_ZLAUNCH, "ZLAUNCH", 0},
    {LC2_EAS, "EAS", 0},
    {LC2_DAS, "DAS", 0},
    {LC2_EST, "EST", 0},
    {LC2_JOBINFO_CACHE, "JOBINFO_CACHE", 0},
    {LC2_RC, "RC", 0},
};

bool classNamed(const LogClass &c, std::string_view word) {
    if (word.substr(0, 4) == "LC2_") return word.substr(4) == c.name;
    if (c.bit != 0 && word.substr(0, 3) == "LC_") return word.substr(3) == c.name;
    return false;
}

int rotateWithHost(const char *path, int sizeMB, int count, const char *dir, const char *ident,
                   std::time_t *lastCheck, const char *host);

// Step 8 of opening: no file, the system log instead.
void noFile(char *path, const char *maskMessage) {
    g_dest = 0;
    path[0] = '\0';
    openSyslog();
    if (maskMessage) qn_log(LOG_ERR, "%s", maskMessage);
}

}  // namespace

// ---- writing ----------------------------------------------------------------------------------

void writeLogLine(int level, FILE *stream, const char *format, va_list args) {
    int savedErrno = errno;
    plat::DWORD savedLast = plat::GetLastError();
    std::lock_guard<std::recursive_mutex> lock(writerLock());
    expand(g_message, kLineSize, savedErrno, savedLast, format, args);
    writeLogText(level, stream, g_message);
}

void writeQueryLogLine(FILE *stream, const char *format, va_list args) {
    int savedErrno = errno;
    plat::DWORD savedLast = plat::GetLastError();
    std::lock_guard<std::recursive_mutex> lock(writerLock());
    expand(g_message, kLineSize, savedErrno, savedLast, format, args);
    writeQueryText(stream, g_message);
}

static void writeLogMsgBody(const char *path, int level, const char *format, va_list args,
                            int kind) {
    int savedErrno = errno;
    plat::DWORD savedLast = plat::GetLastError();
    if (format == nullptr) return;

    if (g_dest == 2 && kind == 0) {
        if (!levelOn(level)) return;
        std::lock_guard<std::recursive_mutex> lock(writerLock());
        expand(g_message, kLineSize, savedErrno, savedLast, format, args);
        writeLogText(level, stderr, g_message);
        return;
    }

    if (!levelOn(level)) return;
    if (path != nullptr && path[0] != '\0') {
        // The host name for a rotation is looked up before the writer lock is taken: the
        // host-name service logs under a lock of its own.
        char host[1026];
        bool rotationDue = plat::timeNow() - g_lastRotCheck >= 1;
        bool haveHost =
            rotationDue && g_rotSize >= 1 && g_rotCount >= 1 && hostForFiles(host, sizeof host);
        std::lock_guard<std::recursive_mutex> lock(writerLock());
        bool created = false;
        int fd = openForAppend(path, &created);
        // Only a file that was there and passed the checks leads to a rotation check; it comes
        // before the line is written, and the file is opened again so that the line lands in
        // the new one.
        if (fd >= 0 && !created && rotationDue && plat::timeNow() - g_lastRotCheck >= 1) {
            close(fd);
            std::time_t checked = 0;
            rotateWithHost(g_mainPath, g_rotSize, g_rotCount, g_logDir, g_shortIdent, &checked,
                           haveHost ? host : nullptr);
            g_lastRotCheck = checked;
            fd = openForAppend(path, &created);
        }
        FILE *stream = nullptr;
        if (fd >= 0) {
            if (created) giveConfOwner(path);
            stream = fdopen(fd, "a");
            if (stream == nullptr) close(fd);
        }
        if (stream != nullptr) {
            if (g_dest == 0) {
                closelog();
                g_dest = 1;
            }
            expand(g_message, sizeof g_message, savedErrno, savedLast, format, args);
            toSyslog(level, g_message);
            if (kind == 2)
                writeQueryText(stream, g_message);
            else
                writeLogText(level, stream, g_message);
            fclose(stream);
            return;
        }
        if (g_dest == 1) {
            g_dest = 0;
            openSyslog();
        }
    }

    // No usable file: the system log keeps the message.
    std::lock_guard<std::recursive_mutex> lock(writerLock());
    expand(g_message, sizeof g_message, savedErrno, savedLast, format, args);
    toSyslog(level > LOG_DEBUG ? LOG_DEBUG : level, g_message);
    closelog();
}

// A memory failure loses the line (or the opening): it never ends the caller.
void writeLogMsg(const char *path, int level, const char *format, va_list args, int kind) {
    noThrow([&] { writeLogMsgBody(path, level, format, args, kind); }, [] {});
}

void qn_log(int level, const char *format, ...) {
    int savedErrno = errno;
    plat::DWORD savedLast = plat::GetLastError();
    va_list args;
    va_start(args, format);
    if (isLogThreadEnabled()) {
        va_list copy;
        va_copy(copy, args);
        int taken = queueLogMsg(level, format, copy);
        va_end(copy);
        if (taken == 0) {
            va_end(args);
            return;
        }
    }
    // The writer captures the caller's errors again; give it them as they were on entry.
    errno = savedErrno;
    plat::SetLastError(savedLast);
    writeLogMsg(g_mainPath, level, format, args, 0);
    va_end(args);
}

void qn_logperf(int level, const char *format, ...) {
    va_list args;
    va_start(args, format);
    writeLogMsg(g_perfPath, level, format, args, 1);
    va_end(args);
}

void qn_logquery(int level, const char *format, ...) {
    va_list args;
    va_start(args, format);
    writeLogMsg(g_queryPath, level, format, args, 2);
    va_end(args);
}

void logToStream(FILE *stream, const char *format, ...) {
    va_list args;
    va_start(args, format);
    writeLogLine(-1, stream, format, args);
    va_end(args);
}

// ---- opening ----------------------------------------------------------------------------------

int getConfFileOwner(int *uid, int *gid) {
    char path[QN_LOG_PATH_SIZE + 16];
    struct stat st {};
    // The TAV switch as the configuration read decided it (qrn.conf, the registry, the
    // environment); before any read, the environment alone.
    const char *tav = paramValue(QRN_ENABLE_TAV);
    if (tav == nullptr) tav = getenv("QRN_ENABLE_TAV");
    if (isTAVEnabled() && (tav == nullptr || strcasecmp(tav, "n") != 0)) {
        const char *dir = getenv("TAV_CONFDIR");
        if (dir == nullptr) dir = getSystemRootDir();
        if (strlen(dir) <= QN_LOG_PATH_SIZE) {
            snprintf(path, sizeof path, "%s/tav.conf", dir);
            if (plat::fsStat(path, &st) == 0) {
                if (uid) *uid = static_cast<int>(st.st_uid);
                if (gid) *gid = static_cast<int>(st.st_gid);
                return 0;
            }
        }
    }
    const char *dir = getenv("QRN_ENVDIR");
    if (dir == nullptr) dir = getSystemRootDir();
    if (strlen(dir) > QN_LOG_PATH_SIZE) return -1;
    snprintf(path, sizeof path, "%s/qrn.conf", dir);
    if (plat::fsStat(path, &st) != 0) return -1;
    if (uid) *uid = static_cast<int>(st.st_uid);
    if (gid) *gid = static_cast<int>(st.st_gid);
    return 0;
}

int mainLogFileMode(const char *ident) {
    if (ident == nullptr) ident = g_ident;
    return strcmp(ident, "rox") == 0 || debugMask(g_mask) ? 0666 : 0644;
}

int getLogFileOwner(int *uid, int *gid) {
    return getConfFileOwner(uid, gid);
}

int createLogFile(char *path, int pathSize, int kind, const char *ident, const char *host) {
    int probe = plat::fsOpen(path, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    bool existed = probe >= 0 || errno != ENOENT;
    if (probe >= 0) close(probe);

    bool isNew = false;
    OpenFail why;
    int fd = existed ? openChecked(path, O_WRONLY | O_APPEND, &why) : createExclusive(path);
    if (fd >= 0) {
        isNew = !existed;
    } else {
        const char *tmp = getTempDir();
        snprintf(g_logDir, sizeof g_logDir, "%s", tmp);
        if (!formatPath(path, static_cast<size_t>(pathSize), "%s\\%s.%s.%s.txt", tmp, ident,
                        kKindNames[kindIndex(kind)], host))
            return -1;
        fd = openChecked(path, O_WRONLY | O_APPEND, &why);
        if (fd < 0 && why == OpenFail::missing) {
            fd = createExclusive(path);
            isNew = fd >= 0;
        }
        if (fd < 0) return -1;
    }
    int mode = kind == 0 ? mainLogFileMode(ident) : 0644;
    fchmod(fd, static_cast<mode_t>(mode));
    close(fd);
    if (isNew) giveConfOwner(path);
    if (kind == 0) g_dest = 1;
    return 0;
}

static void openLogFileBody(char *path, int pathSize, int kind, char *program, const char *dir,
                            int toStderr, const char *maskName) {
    static char defaultProgram[] = "qncmd";
    if (program == nullptr) program = defaultProgram;
    // The separators are searched so that a two-byte character never yields one.
    char *base = program;
    for (int sep : {'/', '\\', ':'}) {
        char *at = sjisStrrchr(program, sep);
        if (at != nullptr && at + 1 > base) base = at + 1;
    }
    if (char *dot = strrchr(base, '.'); dot != nullptr && strcasecmp(dot, ".exe") == 0) *dot = '\0';
    snprintf(g_ident, sizeof g_ident, "%s", base);
    memcpy(g_shortIdent, g_ident, sizeof g_shortIdent - 1);
    g_shortIdent[sizeof g_shortIdent - 1] = '\0';

    // The mask comes first: a directory that is too long still leaves a working system log.
    const char *maskMessage = nullptr;
    g_mask = parseLogMask(&maskMessage, maskName);
    if (dir != nullptr && strlen(dir) > QN_LOG_PATH_SIZE) {
        noFile(path, maskMessage);
        return;
    }
    if (toStderr) {
        g_dest = 2;
        return;
    }
    if (dir == nullptr || dir[0] == '\0') dir = getTempDir();
    if (dir == nullptr || dir[0] == '\0') {
        noFile(path, maskMessage);
        return;
    }
    snprintf(g_logDir, sizeof g_logDir, "%s", dir);
    char host[1026];
    const char *kindName = kKindNames[kindIndex(kind)];
    if (!hostForFiles(host, sizeof host) ||
        !formatPath(path, static_cast<size_t>(pathSize), "%s/%s.%s.%s.txt", g_logDir, g_ident,
                    kindName, host)) {
        noFile(path, maskMessage);
        return;
    }

    OpenFail why;
    int fd = openChecked(path, O_RDWR, &why);
    if (why == OpenFail::notPlain) {
        noFile(path, maskMessage);
        return;
    }
    if (fd >= 0 || why == OpenFail::missing) {
        if (fd >= 0) close(fd);
        if (createLogFile(path, pathSize, kind, g_ident, host) != 0) {
            noFile(path, maskMessage);
            return;
        }
        if (strncmp(g_ident, "sqjobdc", 7) == 0 || strncmp(g_ident, "rox", 3) == 0) {
            int rc = grantFileAccess(path, "Everyone");
            if (rc != 0)
                qn_log(LOG_ERR, "Failed to change permission for %s. Error code is %d", path, rc);
        }
        if (maskMessage) qn_log(LOG_ERR, "%s", maskMessage);
        return;
    }

    // The log directory cannot be used: the temporary directory instead.
    const char *tmp = getTempDir();
    snprintf(g_logDir, sizeof g_logDir, "%s", tmp);
    if (!formatPath(path, static_cast<size_t>(pathSize), "%s\\%s.%s.%s", tmp, g_ident, kindName,
                    host)) {
        noFile(path, maskMessage);
        return;
    }
    fd = openChecked(path, O_WRONLY | O_APPEND, &why);
    bool isNew = false;
    if (fd < 0 && why == OpenFail::missing) {
        fd = createExclusive(path);
        isNew = fd >= 0;
    }
    if (fd < 0) {
        noFile(path, maskMessage);
        return;
    }
    fchmod(fd, 0644);
    close(fd);
    if (isNew) giveConfOwner(path);
    g_dest = 1;
    if (maskMessage) qn_log(LOG_ERR, "%s", maskMessage);
}

// A memory failure loses the line (or the opening): it never ends the caller.
void openLogFile(char *path, int pathSize, int kind, char *program, const char *dir, int toStderr,
                 const char *maskName) {
    noThrow([&] { openLogFileBody(path, pathSize, kind, program, dir, toStderr, maskName); },
            [] {});
}

void qn_initlog(char *program, const char *dir, int toStderr, const char *maskName) {
    openLogFile(g_mainPath, sizeof g_mainPath, 0, program, dir, toStderr, maskName);
    if (isLogThreadEnabled()) {
        setLogThreadFile(g_mainPath);
        setLogThreadIdent(g_shortIdent);
        setLogThreadDir(g_logDir);
    }
}

void qn_initlogver(char *program, const char *dir, int toStderr, const char *maskName,
                   const char *version) {
    setLogVersion(version);
    qn_initlog(program, dir, toStderr, maskName);
}

void openPerfLog(char *program, const char *dir, int toStderr, const char *maskName) {
    openLogFile(g_perfPath, sizeof g_perfPath, 1, program, dir, toStderr, maskName);
}

void openQueryLog(char *program, const char *dir, int toStderr, const char *maskName) {
    openLogFile(g_queryPath, sizeof g_queryPath, 2, program, dir, toStderr, maskName);
}

// ---- masks and classes ------------------------------------------------------------------------

int parseLogMask(const char **message, const char *name) {
    if (message) *message = nullptr;
    if (name == nullptr) return static_cast<int>(cumulative(LOG_WARNING));
    for (const auto &l : kLevels)
        if (strcmp(name, l.name) == 0) return static_cast<int>(cumulative(l.level));
    if (strcmp(name, "LOG_TRACE") == 0) {
        snprintf(g_maskMessage, sizeof g_maskMessage, "%s",
                 "Kod not supported the log mask setting of LOG_TRACE. The log mask has now been "
                 "automatically set to LOG_DEBUG.");
        if (message) *message = g_maskMessage;
        return static_cast<int>(cumulative(LOG_DEBUG));
    }
    const char *file = isTAVEnabled() ? "tav.conf" : "qrn.conf";
    const char *key = isTAVEnabled() ? "TAV_LOG_MASK" : "QRN_LOG_MASK";
    snprintf(g_maskMessage, sizeof g_maskMessage,
             "Invalid log mask %s defined in the %s file, system will default to %s. To change "
             "the log mask, modify the %s setting in the %s file.",
             name, file, "LOG_WARNING", key, file);
    if (message) *message = g_maskMessage;
    return static_cast<int>(cumulative(LOG_WARNING));
}

int parseLogClasses(const char *list, const char *timing) {
    // The new settings are gathered first and then stored, so that a thread logging meanwhile
    // sees the old or the new value of each, never a cleared one in between.
    qnTimingLevel = timing != nullptr && isIntString(timing) ? atoi(timing) : 0;
    char flags[QN_LOG_NCLASS] = {};
    unsigned mask = 0;
    char *cursor = const_cast<char *>(list);
    while (const char *word = getNextToken(&cursor)) {
        for (const auto &c : kClasses) {
            if (classNamed(c, word)) {
                flags[c.index] = '1';
                mask |= c.bit;
            }
        }
    }
    // Each flag is a setting of its own; no order among them is promised.
    for (int i = 0; i < QN_LOG_NCLASS; ++i)
        qnLogClassFlags[i].store(flags[i], std::memory_order_relaxed);
    qnLogClass = mask;
    ns_setLogMask_(static_cast<int>(mask));
    return 0;
}

int isLogLevelName(const char *text) {
    if (text == nullptr) return 0;
    for (const auto &l : kLevels)
        if (strcmp(text, l.name) == 0) return 1;
    return 0;
}

int isLogLevelEnabled(int level) {
    if (level < 0) return 1;
    if (level > 30) return 0;
    return g_mask >= cumulative(level) ? 1 : 0;
}

// ---- accessors --------------------------------------------------------------------------------

int getLogMask() {
    return g_mask;
}
void setLogMask(int mask) {
    g_mask = mask;
    setlogmask(mask);
}
int getLogDest() {
    return g_dest;
}
void setLogDest(int dest) {
    g_dest = dest;
}
unsigned getLogClassMask() {
    return qnLogClass;
}
void setLogVersion(const char *version) {
    if (version != nullptr) g_version = version;
}
const char *getLogVersion() {
    return g_version;
}
char *getLogFilePath() {
    return g_mainPath;
}
void setLogFilePath(const char *path) {
    if (path == nullptr || !formatPath(g_mainPath, sizeof g_mainPath, "%s", path))
        g_mainPath[0] = '\0';
}
void clearLogFilePath() {
    g_mainPath[0] = '\0';
}

void getLogSettings(char *path, int pathSize, char *ident, int identSize, char *dir, int dirSize,
                    int *sizeMB, int *count) {
    if (path && pathSize > 0) snprintf(path, static_cast<size_t>(pathSize), "%s", g_mainPath);
    if (ident && identSize > 0) snprintf(ident, static_cast<size_t>(identSize), "%s", g_shortIdent);
    if (dir && dirSize > 0) snprintf(dir, static_cast<size_t>(dirSize), "%s", g_logDir);
    if (sizeMB) *sizeMB = g_rotSize;
    if (count) *count = g_rotCount;
}

void setLogRotation(int sizeMB, int count) {
    if (isLogThreadEnabled()) setLogThreadLimits(sizeMB, count);
    if (sizeMB >= 1 && count >= 1) {
        g_rotSize = sizeMB;
        g_rotCount = count;
    }
}

void closeLogSyslog() {
    if (g_dest == 0) closelog();
}

void restrictLogFile(int how) {
    if (how != 1 || g_mainPath[0] == '\0' || debugMask(g_mask)) return;
    OpenFail why;
    int fd = openChecked(g_mainPath, O_WRONLY | O_APPEND, &why);
    if (fd >= 0) {
        fchmod(fd, 0644);
        close(fd);
    }
    g_dest = 0;
}

void setLogTimeMode(int on) {
    g_timeMode = on == 0 ? 0 : levelOn(LOG_DEBUG) ? 2 : 1;
}
int getLogTimeMode() {
    return g_timeMode;
}

char *joinArgWords(int count, char **words) {
    static char text[128];
    size_t len = 0;
    bool first = true;
    text[0] = '\0';
    for (int i = 0; i < count && words != nullptr; ++i) {
        if (words[i] == nullptr) continue;
        std::string_view w(words[i]);
        // One blank before every word but the first, empty words included.
        if (!first && len < sizeof text - 1) text[len++] = ' ';
        first = false;
        size_t n = std::min(w.size(), sizeof text - 1 - len);
        memcpy(text + len, w.data(), n);
        len += n;
        text[len] = '\0';
    }
    return text;
}

// ---- rotation ---------------------------------------------------------------------------------

namespace {

// rotateLogFile with the host already looked up (NULL: there is none).
int rotateWithHost(const char *path, int sizeMB, int count, const char *dir, const char *ident,
                   std::time_t *lastCheck, const char *host) {
    if (lastCheck) *lastCheck = plat::timeNow();
    struct stat st {};
    if (path == nullptr || sizeMB < 1 || count < 1) return 0;
    if (plat::fsStat(path, &st) != 0) return errno == ENOENT ? 0 : -1;
    if (host == nullptr) return -1;
    const std::int64_t limit = static_cast<std::int64_t>(sizeMB) * 1048576;
    if (static_cast<std::int64_t>(st.st_size) <= limit) return 0;
    // Several processes may rotate one file. The file is locked, and its name examined again
    // under the lock: when another process has rotated it meanwhile, the name now holds a fresh
    // file (or none), which is rotated only once it is over the limit itself.
    int lockFd = plat::fsOpen(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (lockFd < 0) return errno == ENOENT ? 0 : -1;
    struct Unlock {
        int fd;
        ~Unlock() {
            ::flock(fd, LOCK_UN);
            ::close(fd);
        }
    } unlock{lockFd};
    int rc;
    do {
        rc = ::flock(lockFd, LOCK_EX);
    } while (rc != 0 && errno == EINTR);
    struct stat held {};
    if (rc != 0 || ::fstat(lockFd, &held) != 0) return -1;
    if (plat::fsStat(path, &st) != 0) return errno == ENOENT ? 0 : -1;
    if (st.st_dev != held.st_dev || st.st_ino != held.st_ino) return 0;
    if (static_cast<std::int64_t>(st.st_size) <= limit) return 0;
    char older[QN_LOG_PATH_SIZE], newer[QN_LOG_PATH_SIZE];
    if (!formatPath(older, sizeof older, "%s/%s.log.%s.%d.txt", dir, ident, host, count)) return -1;
    plat::fsRemove(older);
    for (int n = count; n >= 2; --n) {
        if (formatPath(older, sizeof older, "%s/%s.log.%s.%d.txt", dir, ident, host, n) &&
            formatPath(newer, sizeof newer, "%s/%s.log.%s.%d.txt", dir, ident, host, n - 1))
            plat::fsRename(newer, older);
    }
    if (!formatPath(newer, sizeof newer, "%s/%s.log.%s.1.txt", dir, ident, host)) return -1;
    plat::fsRename(path, newer);
    return 0;
}

}  // namespace

static int rotateLogFileBody(const char *path, int sizeMB, int count, const char *dir,
                             const char *ident, std::time_t *lastCheck) {
    char host[1026];
    bool haveHost = sizeMB >= 1 && count >= 1 && hostForFiles(host, sizeof host);
    return rotateWithHost(path, sizeMB, count, dir, ident, lastCheck, haveHost ? host : nullptr);
}

int rotateLogFile(const char *path, int sizeMB, int count, const char *dir, const char *ident,
                  std::time_t *lastCheck) {
    return noThrow([&] { return rotateLogFileBody(path, sizeMB, count, dir, ident, lastCheck); },
                   [] {
                       qnerrno = QNE_NO_MEM;
                       return -1;
                   });
}

int rotateMainLog() {
    std::time_t checked = 0;
    int rc = rotateLogFile(g_mainPath, g_rotSize, g_rotCount, g_logDir, g_shortIdent, &checked);
    g_lastRotCheck = checked;
    return rc;
}

}  // namespace qrn
