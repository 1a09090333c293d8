// Host-name service.
#pragma once

#include <netdb.h>
#include <sys/socket.h>

namespace qrn {

// The own host name (static storage or the environment's text), or NULL.
const char *qn_getmyhostname2();
// Hands the log class mask to the service.
void ns_setLogMask_(int mask);

// Returns the address chain of a host name, or NULL.
addrinfo *ns_getAddrinfoByName_(const char *name);
// A fresh lookup of the name; chain or NULL.
addrinfo *ns_refreshEntryByName_(const char *name);
// Frees a chain handed out by the lookups.
void ns_freeAddrinfo_(addrinfo *chain);

}  // namespace qrn
