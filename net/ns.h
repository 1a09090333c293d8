// Host-name service.
#pragma once

namespace qrn {

// The own host name (static storage or the environment's text), or NULL.
const char *qn_getmyhostname2();
// Hands the log class mask to the service.
void ns_setLogMask_(int mask);

}  // namespace qrn
