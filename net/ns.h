// Host-name service.
#pragma once

namespace qrn {

// Log callback of the service: it gets the finished message text.
using nsLogFunc = void (*)(int level, const char *text);

// Set-up record for ns_init_. All texts are raw configuration values, NULL when unset; the record
// and its texts stay the caller's.
struct nsParams {
    const char *hostsDirectory;
    const char *positiveTtl;
    const char *negativeTtl;
    const char *hostCacheDisable;
    const char *dhcpEnv;
    const char *stripDomain;
    const char *dualStackPreferIpv6;
    const char *preferredIpMask;
    nsLogFunc logFunc;
    unsigned int logMask;
    const char *sharedDirectory;
    const char *regHostCache;
    const char *regFloatHosts;
};

// Starts Winsock, then (params not NULL) replaces every setting from params.
void ns_init_(const nsParams *params);
// Allocates the per-thread error slot once; later calls do nothing.
void ns_initErrorSlot_();
// Returns a malloc'ed copy of the domain-suffix list, owned by the caller, or NULL.
char *ns_getStripDomains_();

// The own host name (static storage or the environment's text), or NULL.
const char *qn_getmyhostname2();
// Hands the log class mask to the service.
void ns_setLogMask_(int mask);

}  // namespace qrn
