// Select with the signal emulation of the Windows layer.
#pragma once

#include "plat/sock.h"

namespace qrn {

// The Winsock select over sets of up to 2048 sockets, woken by emulated signals. Returns the
// number of ready sockets, 0 on time-out, -1 on failure (errno and the last error hold the
// Winsock error; 10004 when an emulated signal interrupted it).
int NTSelect(int nfds, plat::fd_set *readSet, plat::fd_set *writeSet, plat::fd_set *exceptSet,
             const struct timeval *timeout);

}  // namespace qrn
