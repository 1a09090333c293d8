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
#include "winnt/masterpw.h"
#include "winnt/osinit.h"
#include "winnt/proc.h"
#include "winnt/select.h"
#include "winnt/signal.h"
#include "winnt/thrwrap.h"

namespace qrn {

// ---- master password requests -----------------------------------------------------------------

// No master password service yet: no text can be had from the candidates.
char *getPassword(const char *) {
    qnerrno = 12;
    return nullptr;
}

// Job control is not built yet: a job cannot be started.
void jobCntlThrd(void *p) {
    auto *req = static_cast<jobStartReq *>(p);
    req->errCode = 86;
    procJobStarted_();
    procStartJobRelease_(req);
}

int jobEndInfo_(plat::HANDLE, int *, int *, double *, double *) {
    return -1;
}

// Job actions: no job control yet, so every action fails.
int jobCntlStop() {
    return -1;
}
int jobCntlCont() {
    return -1;
}
int jobCntlKillExcept(int, int) {
    return -1;
}
int jobCntlKill(int) {
    return -1;
}
int jobCntlSig(int) {
    return -1;
}
int jobCntlUsage(plat::HANDLE, char *) {
    return -1;
}

}  // namespace qrn
