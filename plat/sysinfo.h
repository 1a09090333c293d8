// Stand-in for the small system-information calls: the temporary path and the system root.
#pragma once

#include "plat/core.h"

namespace plat {

// Writes the temporary directory (TMPDIR, else "/tmp") into buf as Windows text with a trailing
// separator: an absolute directory in the form unmapPath gives it ("D:\tmp\" on a drive).
// Returns the length written without the NUL; when the buffer of `size` bytes is too small,
// returns the size needed including the NUL and writes nothing. 0 with the last error set on an
// injected fault or a directory too long to name.
DWORD GetTempPathA(DWORD size, char *buf);

// The system root directory: the environment variable SYSTEMROOT, or NULL when it is unset.
// The text belongs to the environment.
const char *systemRootDir();

}  // namespace plat
