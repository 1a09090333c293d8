// Interim definitions until the error and logging modules land.
#include <cstdarg>
#include <cstdio>

#include "base/error.h"
#include "base/log.h"

namespace qrn {

int qnerrno = 0;

// No log is open yet: every message is dropped, as before a log is opened.
void qn_log(int, const char *, ...) {}

int getLogClassMask() {
    return 0;
}

}  // namespace qrn
