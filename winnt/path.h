// Path helpers of the Windows layer: slashes, network drives and UNC paths, the command
// interpreter's UNC check, and the executable of a process.
#pragma once

#include <cstddef>

#include "plat/core.h"

namespace qrn {

// Turn every '/' into '\', or every '\' into '/', in place.
void slashesToBackslashes(char *text);
void backslashesToSlashes(char *text);

// Replaces a path on a mapped network drive by its UNC form in place; the buffer holds `size`
// bytes. Other paths, and a UNC form that does not fit, leave the path unchanged. Returns path.
char *toUniversalPath(char *path, std::size_t size);

// Connects a UNC path's share to a free drive and rewrites the path (of `size` bytes) to that
// drive: 0 when connected, the Windows error of the connection, or 1 when nothing was done (a
// path that is not UNC, a malformed one, or a result that does not fit).
int getNetUseConnection(char *path, std::size_t size);
// Disconnects the drive a path begins with: the Windows result, 0 for a path on no drive, 1
// for NULL.
int cancelNetUseConnection(const char *path);

// Makes sure the current (impersonated) user's command interpreter accepts a UNC working
// directory: sets HKCU "Software\Microsoft\Command Processor" DisableUNCCheck to 1 when missing.
void setDisableUNCCheck();

// The full path or the base name of a process's executable into buf (1024 bytes): 1, or 0 (the
// path forms log why).
int getBinaryPathByProcHandle(plat::HANDLE process, char *buf);
int getBinaryPathByPid(int pid, char *buf);
int getBinaryNameByProcHandle(plat::HANDLE process, char *buf);
int getBinaryNameByPid(int pid, char *buf);

}  // namespace qrn
