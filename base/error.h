// The base library's error number.
#pragma once

namespace qrn {

// Set by a failing base-library function before it returns -1, NULL or 0; 0 means none.
extern int qnerrno;

// The text of the current qnerrno (a table text or a static buffer the next call overwrites).
const char *qn_errortext();

}  // namespace qrn
