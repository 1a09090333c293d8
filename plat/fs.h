// File access of the stand-in layer. Every file the system opens, examines, renames or removes is
// named by Windows path text; these calls map that text to the Linux path the access uses:
// '\' becomes '/', a leading drive "X:" takes its root from the drive table (an unlisted c: is
// "/"), "\\server\share\..." takes its root from the UNC table, and NUL is /dev/null. The tables
// are the files "drives" and "unc" of the state root $PLAT_ROOT, one mapping a line:
//     c: /some/dir
//     \\server\share /other/dir
// Each call sets the thread's last Windows error from errno when it fails and leaves errno as the
// system call set it.
#pragma once

#include <dirent.h>
#include <sys/stat.h>

#include <cstddef>
#include <cstdio>

#include "plat/core.h"

namespace plat {

// Maps Windows path text into `out` (of `size` bytes). Returns the length of the Linux path, or
// -1 with the last error set and errno set: ERROR_PATH_NOT_FOUND (ENOENT) for a drive that has no
// root, ERROR_BAD_NETPATH (ENOENT) for an unknown share, ERROR_FILENAME_EXCED_RANGE
// (ENAMETOOLONG) when `out` is too small, ERROR_INVALID_PARAMETER (EINVAL) for a NULL path.
int mapPath(const char *path, char *out, std::size_t size);

// open(2) of the mapped path; the descriptor, or -1.
int fsOpen(const char *path, int flags, int mode = 0);
// fopen(3) of the mapped path; the stream, or NULL.
FILE *fsFopen(const char *path, const char *mode);
// stat(2) of the mapped path; 0 or -1.
int fsStat(const char *path, struct stat *st);
// lstat(2) of the mapped path (a symbolic link is not followed); 0 or -1.
int fsLstat(const char *path, struct stat *st);
// access(2) of the mapped path; 0 or -1.
int fsAccess(const char *path, int how);
// rename(2) between two mapped paths; 0 or -1.
int fsRename(const char *from, const char *to);
// remove(3) of the mapped path (a file or an empty directory); 0 or -1.
int fsRemove(const char *path);
// mkdir(2) of the mapped path; 0 or -1.
int fsMkdir(const char *path, int mode);
// chmod(2) of the mapped path; 0 or -1.
int fsChmod(const char *path, int mode);
// opendir(3) of the mapped path; the stream (closed with closedir), or NULL.
DIR *fsOpendir(const char *path);

}  // namespace plat
