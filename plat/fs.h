// File access of the stand-in layer. Every file the system opens, examines, renames or removes is
// named by Windows path text; these calls map that text to the Linux path the access uses, by
// Windows' own rules:
// - '\' and '/' are both separators; a leading "X:" takes its root from the drive table (an
//   unlisted c: is "/"), two leading separators "\\server\share\..." take it from the UNC table.
// - A root-less path ("\x", so also "/tmp/x") is on the current drive: the drive whose table
//   directory holds the process's current directory most closely. A current directory on no
//   drive (possible only when c: is listed elsewhere) has the host's "/" as its root, so that a
//   root-less path is then the Linux path itself.
// - A drive-relative path ("d:x") starts at that drive's current directory. The layer keeps no
//   directory per drive: the current drive's is the process's current directory, every other
//   drive's is its root. A relative path ("x") starts at the process's current directory.
// - "." and ".." are resolved within the root the path starts from: ".." stops at the root of the
//   drive or share. Trailing dots and blanks of every name are dropped ("d:\log." is "d:\log");
//   a name made only of them counts as ".".
// - A last name that is a reserved device name (NUL, CON, PRN, AUX, COM1-COM9, LPT1-LPT9, in any
//   case, with or without an extension or a colon, in any directory) is that device: NUL is
//   /dev/null; the others are devices this host does not have (ERROR_FILE_NOT_FOUND, ENOENT), so
//   no such name is ever a regular file.
// The tables are the files "drives" and "unc" of the state root $PLAT_ROOT, one mapping a line:
//     c: /some/dir
//     z: /other/dir \\server\share
//     \\server\share /other/dir
// A drive line with a third field is a network drive connected to that share (what
// WNetUseConnectionA writes and WNetCancelConnection2A removes); the others are local disks.
// Each call sets the thread's last Windows error from errno when it fails and leaves errno as the
// system call set it.
#pragma once

#include <dirent.h>
#include <sys/stat.h>

#include <cstddef>
#include <cstdio>

#include "plat/core.h"

namespace plat {

// Maps Windows path text into `out` (of `size` bytes) by the rules above. Returns the length of
// the Linux path, or -1 with the last error set and errno set: ERROR_PATH_NOT_FOUND (ENOENT) for
// a drive that has no root, ERROR_BAD_NETPATH (ENOENT) for an unknown share,
// ERROR_FILE_NOT_FOUND (ENOENT) for a device other than NUL, ERROR_FILENAME_EXCED_RANGE
// (ENAMETOOLONG) when `out` is too small, ERROR_INVALID_PARAMETER (EINVAL) for a NULL path, the
// error of getcwd(3) when a relative path meets an unreadable current directory. An empty path
// stays empty.
int mapPath(const char *path, char *out, std::size_t size);

// The Windows text of an absolute Linux path, the reverse of mapPath: "X:\rest" on the drive
// whose table directory holds it most closely (an unlisted c: holds every path); on no drive, the
// root-less form "\path", which maps back to it while the process stands on no drive. Returns
// the length written into `out` (of `size` bytes), or -1 with ERROR_FILENAME_EXCED_RANGE
// (ENAMETOOLONG) when it does not fit, ERROR_INVALID_PARAMETER (EINVAL) for a NULL argument.
int unmapPath(const char *linuxPath, char *out, std::size_t size);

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
// The calls that change or remove a file refuse a device (the null device's names included)
// with ERROR_ACCESS_DENIED (EACCES), as Windows does: only opening, reading and writing reach it.
// remove(3) of the mapped path (a file or an empty directory); 0 or -1.
int fsRemove(const char *path);
// unlink(2) of the mapped path (a file); 0 or -1.
int fsUnlink(const char *path);
// mkdir(2) of the mapped path; 0 or -1.
int fsMkdir(const char *path, int mode);
// chmod(2) of the mapped path; 0 or -1.
int fsChmod(const char *path, int mode);
// opendir(3) of the mapped path; the stream (closed with closedir), or NULL.
DIR *fsOpendir(const char *path);

// Attributes of a file (Windows path text): FILE_ATTRIBUTE_DIRECTORY for a directory, else
// FILE_ATTRIBUTE_NORMAL, with FILE_ATTRIBUTE_READONLY when nobody may write it.
// INVALID_FILE_ATTRIBUTES with the last error (2 or 3) when it cannot be examined.
inline constexpr DWORD FILE_ATTRIBUTE_READONLY = 0x1;
inline constexpr DWORD FILE_ATTRIBUTE_DIRECTORY = 0x10;
inline constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x80;
inline constexpr DWORD INVALID_FILE_ATTRIBUTES = 0xFFFFFFFFu;
DWORD GetFileAttributesA(const char *path);

// Directory search. The pattern is a directory and a last component with the wildcards '*' and
// '?' ("*.*" and "*" match every name). "." and ".." come first when they match, the other names
// follow in byte order. FindFirstFileA returns INVALID_HANDLE_VALUE with 2 when nothing matches,
// 3 when the directory cannot be read; FindNextFileA gives FALSE with ERROR_NO_MORE_FILES (18) at
// the end. The handle is closed with FindClose.
struct WIN32_FIND_DATAA {
    DWORD dwFileAttributes;
    FILETIME ftCreationTime;
    FILETIME ftLastAccessTime;
    FILETIME ftLastWriteTime;
    DWORD nFileSizeHigh;
    DWORD nFileSizeLow;
    DWORD dwReserved0;
    DWORD dwReserved1;
    char cFileName[260];
    char cAlternateFileName[14];
};
HANDLE FindFirstFileA(const char *pattern, WIN32_FIND_DATAA *data);
BOOL FindNextFileA(HANDLE h, WIN32_FIND_DATAA *data);
BOOL FindClose(HANDLE h);

// Drive types of the drive table: a drive with a share is remote, a listed drive (and c:) fixed.
inline constexpr DWORD DRIVE_NO_ROOT_DIR = 1;
inline constexpr DWORD DRIVE_FIXED = 3;
inline constexpr DWORD DRIVE_REMOTE = 4;
DWORD GetDriveTypeA(const char *root);

// The long form of a path: this host has no short names, so an existing path is copied as it
// is. The length written without the NUL; the size needed with the NUL when `size` is too small
// (nothing written); 0 with the last error when the path cannot be examined.
DWORD GetLongPathNameA(const char *shortPath, char *longPath, DWORD size);

// The Windows handle of a runtime descriptor (the descriptor itself), or -1 for one that is not
// open.
HANDLE _get_osfhandle(int fd);
// The runtime descriptor of a file handle (the handle itself; it then belongs to the descriptor),
// or -1 for a handle that is not an open file.
int _open_osfhandle(HANDLE h, int flags);

// The current directory in Windows form (unmapPath of the process's current directory). The
// length written without the NUL, or the size needed with it when `size` is too small; 0 with the
// last error.
DWORD GetCurrentDirectoryA(DWORD size, char *buf);

// The universal (UNC) form of a path on a network drive. With UNIVERSAL_NAME_INFO_LEVEL the
// buffer receives the record followed by its text. ERROR_NOT_CONNECTED for a path that is not on
// a network drive, ERROR_MORE_DATA with *size set when the buffer is too small,
// ERROR_INVALID_PARAMETER for another level.
inline constexpr DWORD UNIVERSAL_NAME_INFO_LEVEL = 1;
struct UNIVERSAL_NAME_INFOA {
    char *lpUniversalName;
};
DWORD WNetGetUniversalNameA(const char *localPath, DWORD level, void *buffer, DWORD *size);

inline constexpr DWORD RESOURCETYPE_DISK = 1;
inline constexpr DWORD CONNECT_UPDATE_PROFILE = 0x1;
inline constexpr DWORD CONNECT_REDIRECT = 0x80;
inline constexpr DWORD CONNECT_LOCALDRIVE = 0x100;
struct NETRESOURCEA {
    DWORD dwScope;
    DWORD dwType;
    DWORD dwDisplayType;
    DWORD dwUsage;
    char *lpLocalName;
    char *lpRemoteName;
    char *lpComment;
    char *lpProvider;
};
// Connects a share of the UNC table to a drive. With CONNECT_REDIRECT and no local name the
// highest free letter from Z: down is chosen and written ("Z:") into accessName (*size bytes);
// *result gets CONNECT_LOCALDRIVE. ERROR_BAD_NET_NAME for a share the UNC table lacks,
// ERROR_NO_NETWORK without a state root, ERROR_MORE_DATA when accessName is too small.
DWORD WNetUseConnectionA(HANDLE owner, NETRESOURCEA *resource, const char *password,
                         const char *user, DWORD flags, char *accessName, DWORD *size,
                         DWORD *result);
// Disconnects a network drive ("Z:"); ERROR_NOT_CONNECTED when it is not one.
DWORD WNetCancelConnection2A(const char *name, DWORD flags, BOOL force);

}  // namespace plat
