// Interim definitions of calls whose modules come later.
#include <strings.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/error.h"
#include "plat/fs.h"
#include "plat/sec.h"
#include "plat/thread.h"
#include "winnt/osinit.h"
#include "winnt/proc.h"
#include "winnt/select.h"
#include "winnt/thrwrap.h"

namespace qrn {

// ---- select -----------------------------------------------------------------------------------

// No signal emulation yet: the plain Winsock select.
int NTSelect(int nfds, plat::fd_set *readSet, plat::fd_set *writeSet, plat::fd_set *exceptSet,
             const struct timeval *timeout) {
    return plat::select(nfds, readSet, writeSet, exceptSet, timeout);
}

}  // namespace qrn

namespace qrn {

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

}  // namespace qrn
