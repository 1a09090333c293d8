// Stand-in for the small system-information calls: the temporary path and the system root.
#pragma once

#include "plat/core.h"

namespace plat {

// Writes the temporary directory (TMPDIR, else "/tmp") with a trailing '/' into buf. Returns the
// length written without the NUL; when the buffer of `size` bytes is too small, returns the size
// needed including the NUL and writes nothing. 0 with the last error set on an injected fault.
DWORD GetTempPathA(DWORD size, char *buf);

// The system root directory: the environment variable SYSTEMROOT, or NULL when it is unset.
// The text belongs to the environment.
const char *systemRootDir();

}  // namespace plat
