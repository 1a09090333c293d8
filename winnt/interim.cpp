// Interim definitions of calls whose modules come later.
#include <strings.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cstdint>

#include "base/error.h"
#include "base/log.h"
#include "plat/fs.h"
#include "plat/sec.h"
#include "plat/thread.h"
#include "winnt/jobobj.h"
#include "winnt/osinit.h"
#include "winnt/proc.h"
#include "winnt/select.h"
#include "winnt/signal.h"
#include "winnt/thrwrap.h"

namespace qrn {

// ---- signals and control pipes (interim; the signal layer replaces these) ---------------------

// Only the child-ended slot, which needs no control pipe.
std::intptr_t procSignal_(int sig, std::intptr_t handler) {
    if (sig < 1 || sig > 31) return 0;
    if (sig != 14) return -1;
    std::intptr_t old = procGetSigSlot_(14);
    procSetSigSlot_(14, handler);
    return old;
}

// No job control pipe yet: the usage of the job's job object.
int procGetRusage_(int jobId, jRusage *usage, int options) {
    if (!(options & 0x10000000)) {
        qn_log(LOG_ERR, "%s: Invalid option. options - 0x%x", "procGetRusage_", options);
        return -1;
    }
    if (usage == nullptr || jobId <= 0) return -1;
    return getJRusageForPid_(static_cast<unsigned>(jobId), usage) ? 0 : -1;
}

}  // namespace qrn
