// Logging: the process-wide log state, the log files and their line formats, repeat
// suppression, rotation and the fallback to the system log.
//
// The level names are the syslog ones; this header must not meet <syslog.h>, whose macros of the
// same names would replace them.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <ctime>

namespace qrn {

inline constexpr int LOG_EMERG = 0;
inline constexpr int LOG_ALERT = 1;
inline constexpr int LOG_CRIT = 2;
inline constexpr int LOG_ERR = 3;
inline constexpr int LOG_WARNING = 4;
inline constexpr int LOG_NOTICE = 5;
inline constexpr int LOG_INFO = 6;
inline constexpr int LOG_DEBUG = 7;
inline constexpr int LOG_DEBUG1 = 8;
inline constexpr int LOG_DEBUG2 = 9;
inline constexpr int LOG_DEBUG3 = 10;

// Bits of the log class mask (qnLogClass); some bits serve two classes.
inline constexpr unsigned LC_SCHED = 0x1;
inline constexpr unsigned LC_EXEC = 0x2;
inline constexpr unsigned LC_TRACE = 0x4;
inline constexpr unsigned LC_COMM = 0x8;
inline constexpr unsigned LC_XDR = 0x10;
inline constexpr unsigned LC_CHKPNT = 0x20;
inline constexpr unsigned LC_FILE = 0x80;
inline constexpr unsigned LC_AFS = 0x100;
inline constexpr unsigned LC_AUTH = 0x200;
inline constexpr unsigned LC_HANG = 0x400;
inline constexpr unsigned LC_MULTI = 0x800;
inline constexpr unsigned LC_SIGNAL = 0x1000;
inline constexpr unsigned LC_DCE = 0x2000;
inline constexpr unsigned LC_PQM = 0x4000;
inline constexpr unsigned LC_MEMORY = 0x4000;
inline constexpr unsigned LC_SYS = 0x8000;
inline constexpr unsigned LC_JLIMIT = 0x10000;
inline constexpr unsigned LC_FAIR = 0x20000;
inline constexpr unsigned LC_PREEMPT = 0x40000;
inline constexpr unsigned LC_PEND = 0x80000;
inline constexpr unsigned LC_KEVNTD = 0x100000;
inline constexpr unsigned LC_LOADINDX = 0x200000;
inline constexpr unsigned LC_RESOURCE = 0x200000;
inline constexpr unsigned LC_JGRP = 0x400000;
inline constexpr unsigned LC_JARRAY = 0x800000;
inline constexpr unsigned LC_MPI = 0x1000000;
inline constexpr unsigned LC_EKOD = 0x2000000;
inline constexpr unsigned LC_M_LOG = 0x4000000;
inline constexpr unsigned LC_PERFM = 0x8000000;
inline constexpr unsigned LC_TZR = 0x10000000;
inline constexpr unsigned LC_HPC = 0x20000000;
inline constexpr unsigned LC_QUORBL = 0x40000000;
inline constexpr unsigned LC_XDRVERSION = 0x80000000;
inline constexpr unsigned LC_ADVRSV = 0x10000000;
inline constexpr unsigned LC_RESREQ = 0x4000000;

// Indexes of the class flag bytes (qnLogClassFlags) of the classes without a mask bit.
inline constexpr int LC2_USER1 = 39;
inline constexpr int LC2_USER2 = 40;
inline constexpr int LC2_VEXMOD_DEFAULT = 41;
inline constexpr int LC2_VEXMOD_FCFS = 42;
inline constexpr int LC2_VEXMOD_FAIRSHARE = 43;
inline constexpr int LC2_VEXMOD_LIMIT = 44;
inline constexpr int LC2_VEXMOD_PARALLEL = 45;
inline constexpr int LC2_VEXMOD_RESERVE = 46;
inline constexpr int LC2_VEXMOD_FDN = 47;
inline constexpr int LC2_VEXMOD_PREEMPTION = 48;
inline constexpr int LC2_VEXMOD_ADVRSV = 49;
inline constexpr int LC2_VEXMOD_PS = 50;
inline constexpr int LC2_VEXMOD_APS = 51;
inline constexpr int LC2_VEXMOD_CPUSET = 52;
inline constexpr int LC2_GUARANTEE = 53;
inline constexpr int LC2_INTERNAL_TEST = 54;
inline constexpr int LC2_LIVECONF = 55;
inline constexpr int LC2_PERFTIME = 56;
inline constexpr int LC2_FDN_RESOURCE = 57;
inline constexpr int LC2_KRB = 59;
inline constexpr int LC2_QZ = 60;
inline constexpr int LC2_CGROUP = 61;
inline constexpr int LC2_TOPOLOGY = 62;
inline constexpr int LC2_AFFINITY = 63;
inline constexpr int LC2_QRN_KWX = 64;
inline constexpr int LC2_G_FAIR = 65;
inline constexpr int LC2_HOST_POWER = 66;
inline constexpr int LC2_FANOUT = 67;
inline constexpr int LC2_ZLAUNCH = 68;
inline constexpr int LC2_EAS = 69;
inline constexpr int LC2_DAS = 70;
inline constexpr int LC2_EST = 71;
inline constexpr int LC2_JOBINFO_CACHE = 72;
inline constexpr int LC2_RC = 73;

// Size of the log path buffers and of the class flag array.
inline constexpr int QN_LOG_PATH_SIZE = 1024;
inline constexpr int QN_LOG_NCLASS = 1024;

// The class settings are written by the thread that reads the configuration and read by every
// thread that logs (the process manager's, the wait workers, a daemon's own), hence atomics.
// The log class mask: a debug message of a class is logged only while its bit is set.
extern std::atomic<unsigned> qnLogClass;
// One byte per class index: '1' while the class is on, else 0.
extern std::atomic<char> qnLogClassFlags[QN_LOG_NCLASS];
// The timing level given to parseLogClasses (0 by default).
extern std::atomic<int> qnTimingLevel;

// ---- writing ----------------------------------------------------------------------------------

// Logs one message at `level` (printf format; "%M", "%N", "%k" and "%m" stand for error texts,
// which is why these calls carry no printf format check) to the main log: through the log thread
// when it is on and takes it, else directly.
void qn_log(int level, const char *format, ...);
// Logs one message at `level` to the performance log, in the main line format.
void qn_logperf(int level, const char *format, ...);
// Logs one message at `level` to the query log, in the short line format (no repeat counting).
void qn_logquery(int level, const char *format, ...);
// Writes one line without a level to `stream`.
void logToStream(FILE *stream, const char *format, ...);

// Writes one message to the log at `path` (kind 0 main, 1 performance, 2 query), to the error
// stream for a standard-error main log, or to the system log when there is no usable file.
void writeLogMsg(const char *path, int level, const char *format, va_list args, int kind);
// Writes one main-format line to `stream` (level < 0: no level), suppressing repeats, under the
// writer lock (re-entrant, so a caller may already hold it).
void writeLogLine(int level, FILE *stream, const char *format, va_list args);
// Writes one short-format line to `stream`, under the writer lock.
void writeQueryLogLine(FILE *stream, const char *format, va_list args);

// ---- opening ----------------------------------------------------------------------------------

// Opens the main log of the program at `program` (path or name; a ".exe" ending, any case, is
// cut off in this very text; NULL reads as "qncmd") in `dir` (NULL: the temporary directory), or
// on the error stream when `toStderr` is set, with the mask named `maskName` (NULL: LOG_WARNING).
// Without a usable file the log goes to the system log.
void qn_initlog(char *program, const char *dir, int toStderr, const char *maskName);
// setLogVersion(version), then qn_initlog.
void qn_initlogver(char *program, const char *dir, int toStderr, const char *maskName,
                   const char *version);
// Opens the performance log the way qn_initlog opens the main log.
void openPerfLog(char *program, const char *dir, int toStderr, const char *maskName);
// Opens the query log the way qn_initlog opens the main log.
void openQueryLog(char *program, const char *dir, int toStderr, const char *maskName);
// The opening step shared by the three: fills `path` (of `pathSize` bytes) for `kind`.
void openLogFile(char *path, int pathSize, int kind, char *program, const char *dir, int toStderr,
                 const char *maskName);
// Makes sure the log file at `path` can be written (falling back to the temporary directory,
// which rewrites `path`), sets its mode and, for the main log, the destination. 0, or -1.
int createLogFile(char *path, int pathSize, int kind, const char *ident, const char *host);
// Gives `account` full access to the file; 0, 1 for a NULL argument, 2 when the access list
// cannot be read, 3 when the entry cannot be merged, 4 when the list cannot be written.
int grantFileAccess(const char *path, const char *account);
// The owner of the base configuration file (tav.conf while TAV is on, else qrn.conf) into *uid
// and *gid; 0, or -1 when it cannot be examined.
int getConfFileOwner(int *uid, int *gid);
// The owner that new log files are given: getConfFileOwner's answer.
int getLogFileOwner(int *uid, int *gid);
// The mode of a main log file made by either writer: 0666 for the identity "rox" (NULL: the
// program's own) or a debug log mask, else 0644.
int mainLogFileMode(const char *ident);

// ---- masks and classes ------------------------------------------------------------------------

// The cumulative mask of the level named `name` (NULL: LOG_WARNING). *message becomes NULL, or a
// warning (static text) when the name is LOG_TRACE or unknown.
int parseLogMask(const char **message, const char *name);
// Sets the class mask and flags from the blank-separated class names of `list` (unknown names
// are ignored) and the timing level from `timing` when it is an integer. Returns 0.
int parseLogClasses(const char *list, const char *timing);
// 1 when `text` is one of the level names LOG_EMERG to LOG_DEBUG3, else 0.
int isLogLevelName(const char *text);
// 1 when the log mask lets `level` through cumulatively, else 0.
int isLogLevelEnabled(int level);

// ---- accessors --------------------------------------------------------------------------------

// The log mask: bit n lets level n through (0 until a log is opened).
int getLogMask();
// Sets the log mask and tells the system log.
void setLogMask(int mask);
// The destination: 0 system log, 1 log file, 2 standard error.
int getLogDest();
// Sets the destination (0, 1 or 2) without opening or closing anything.
void setLogDest(int dest);
// The log class mask, qnLogClass.
unsigned getLogClassMask();
// The version text written into each line; the text is not copied (NULL keeps the current one).
void setLogVersion(const char *version);
// The version text written into each line.
const char *getLogVersion();
// The main log path buffer (empty when there is no log file).
char *getLogFilePath();
// Copies `path` into the main log path; a path that does not fit empties it.
void setLogFilePath(const char *path);
// Empties the main log path.
void clearLogFilePath();
// Copies the main log path, the 9-character identity, the log directory (each into a buffer of
// the size given) and the two rotation settings; any out pointer may be NULL.
void getLogSettings(char *path, int pathSize, char *ident, int identSize, char *dir, int dirSize,
                    int *sizeMB, int *count);
// Rotation of the main log at `sizeMB` megabytes keeping `count` files; kept only when both are
// at least 1.
void setLogRotation(int sizeMB, int count);
// Closes the system log when it is the destination.
void closeLogSyslog();
// how 1: a main log file with a mask below LOG_DEBUG or above LOG_DEBUG3 gets mode 0644 and
// the destination becomes the system log.
void restrictLogFile(int how);
// Sets the time mode: 0 when `on` is 0, else 2 while LOG_DEBUG passes the mask and 1 otherwise.
void setLogTimeMode(int on);
// The time mode setLogTimeMode left (0 at start).
int getLogTimeMode();
// The first `count` words joined by one blank into a static buffer of at most 127 characters;
// a NULL word adds nothing.
char *joinArgWords(int count, char **words);

// ---- rotation ---------------------------------------------------------------------------------

// Rotates the log at `path` when it is larger than `sizeMB` megabytes: generation `count` is
// removed, n-1 becomes n, the file becomes generation 1 ("%s/%s.log.%s.%d.txt" with `dir`,
// `ident` and the host). Stores the time in *lastCheck. 0, or -1 when the host or the file cannot
// be examined.
int rotateLogFile(const char *path, int sizeMB, int count, const char *dir, const char *ident,
                  std::time_t *lastCheck);
// rotateLogFile for the main log with its settings.
int rotateMainLog();

}  // namespace qrn
