// POSIX replacements: the system keeps its POSIX calls; on this host they are given here, inside
// namespace qrn so that the C library's calls of the same names are never replaced.
#pragma once

#include <signal.h>
#include <sys/resource.h>
#include <sys/time.h>

#include <cstddef>

#include "plat/core.h"

namespace qrn {

// Calls that mean nothing here: they do nothing and report success (0), except chown, which
// always fails (-1) and changes nothing. sigemptyset and sigaddset leave the set untouched;
// getrlimit sets both limits to 2147483647.
void openlog(const char *ident, int option, int facility);
int setlogmask(int mask);
void closelog();
int setuid(int uid);
int seteuid(int uid);
int setreuid(int ruid, int euid);
int chown(const char *path, int uid, int gid);
int getgid();
int sigprocmask(int how, const sigset_t *set, sigset_t *oldSet);
int sigemptyset(sigset_t *set);
int sigaddset(sigset_t *set, int sig);
int getrlimit(int resource, struct rlimit *limit);

// Sleeps the given seconds; 0.
unsigned sleep(unsigned seconds);
// The process id.
int getpid();
// 3 gives 1, 5 (open descriptors) 2048, 6 gives 0; any other name prints "sysconf %d not done."
// and gives 0.
long sysconf(int name);
// The relative id of the caller's account; -1 when it cannot be had.
int getuid();
// The Windows system root directory: SYSTEMROOT, else "c:\". Static or environment text.
const char *getSystemRootDir();

// A FILETIME's 100-nanosecond ticks as seconds, and as seconds and microseconds. Neither argument
// of fileTimeToTimeval may be NULL.
void fileTimeToSeconds(double *seconds, plat::FILETIME ft);
void fileTimeToTimeval(struct timeval *tv, plat::FILETIME ft);

// The Windows handle of a runtime descriptor (0 for an invalid one). With inheritable 0 the
// handle itself is made non-inheritable and returned; otherwise an inheritable duplicate (which
// the caller closes; 0 when it cannot be made).
plat::HANDLE fdToHandle_(int fd, int inheritable);

// The current directory (at most 1024 characters) in its universal form when it is on a network
// drive, else as it is, into buf of `size` bytes; buf, or NULL when it cannot be had or does not
// fit.
char *getCwdUniversal(char *buf, std::size_t size);

// 1 when the registry value QRN_USE_LOCAL_NT of the product's key (per cluster when a cluster id
// is set) begins with 'y' or 'Y', else 0.
int useLocalNT();

// Directory reading over the host's directory search. readdir's entry lives in the record and
// is overwritten by the next call.
struct qrnDirent {
    char d_name[256];
};
struct qrnDir {
    plat::HANDLE find;  // 0 until the first readdir
    qrnDirent entry;    // the search pattern, then the current name
};
// NULL with errno set to the Windows error when the path is not a directory (206 when the path
// is too long for the pattern).
qrnDir *opendir(const char *path);
// The next entry; NULL with errno 18 at the end, or the Windows error of the failure.
qrnDirent *readdir(qrnDir *dir);
int closedir(qrnDir *dir);
qrnDir *opendir_(const char *path);
qrnDirent *readdir_(qrnDir *dir);
int closedir_(qrnDir *dir);

}  // namespace qrn
