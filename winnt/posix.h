// POSIX replacements: the system keeps its POSIX calls; on this host they are given here, inside
// namespace qrn so that the C library's calls of the same names are never replaced.
#pragma once

namespace qrn {

// System-log session calls. openlog keeps nothing, setlogmask returns 0, closelog does nothing.
void openlog(const char *ident, int option, int facility);
int setlogmask(int mask);
void closelog();

// The set-user-id calls do nothing and report success (0).
int setuid(int uid);
int seteuid(int uid);
int setreuid(int ruid, int euid);

// Always fails (-1): files keep their owner.
int chown(const char *path, int uid, int gid);

// 3 gives 1, 5 (open descriptors) 2048, 6 gives 0; any other name prints "sysconf %d not done."
// and gives 0.
long sysconf(int name);

// The Windows system root directory: SYSTEMROOT, else "c:\". Static or environment text.
const char *getSystemRootDir();

// The relative id of the caller's account; -1 when it cannot be had.
int getuid();

}  // namespace qrn
