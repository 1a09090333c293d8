// Host-name service.
#pragma once

#include <netdb.h>

namespace qrn {

// The own host name (static storage or the environment's text), or NULL.
const char *qn_getmyhostname2();
// The addresses of a host name (a new chain the caller frees with ns_freeAddrinfo_), or NULL.
addrinfo *ns_getAddrinfoByName_(const char *name);
void ns_freeAddrinfo_(addrinfo *chain);
// Hands the log class mask to the service.
void ns_setLogMask_(int mask);

}  // namespace qrn
