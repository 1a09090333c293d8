// The host-name service: names to address chains, addresses to names and the own host name,
// answered from the caches, the product hosts file and the host cache file before the resolver.
// Every lookup runs under one process-wide re-entrant lock; each thread keeps its own last error.
// Set-up (ns_init_ and the setters) is meant to finish before other threads start: it takes no
// lock.
#pragma once

#include <netdb.h>
#include <sys/socket.h>

#include <cstddef>

#include "base/log.h"
#include "plat/core.h"

namespace qrn {

// Log callback of the service: it gets the finished message text.
using nsLogFunc = void (*)(int level, const char *text);
// Refresh callback of the caches: flags for (name, TTL), or -1 when it has nothing to say.
using nsRefreshFunc = int (*)(const char *name, int ttl);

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

// Lookup flag: a fresh lookup that ignores cache entries that can expire.
inline constexpr int NS_FRESH_LOOKUP = 0x1;
// Size of the service's host-name buffers (own name, reverse answers).
inline constexpr int NS_MAXHOSTNAMELEN = 1025;

// ---- set-up and settings ----------------------------------------------------------------------

// Starts Winsock, then (params not NULL) replaces every setting from params, creates the host
// cache table and preloads the hosts file once. Returns nothing; problems are logged.
void ns_init_(const nsParams *params);
// Allocates the per-thread error slot once; later calls do nothing.
void ns_initErrorSlot_();
// Keeps a copy of the cluster name (NULL clears; a name holding a path separator or ".." counts as
// unset), then reloads the host cache file when it changed. Returns 1 when it was reloaded, else 0.
int ns_setClusterName_(const char *name);
// Sets the own-host-name override (a copy; NULL clears) and whether it is fixed.
void ns_setMyHostName_(int fixed, const char *name);
// Installs the log callback; returns it.
nsLogFunc ns_setLogFunc_(nsLogFunc func);
// Sets the log class mask that selects the service's traces.
void ns_setLogMask_(unsigned int mask);
// Installs the refresh callback of the caches; returns it.
nsRefreshFunc ns_setRefreshFunc_(nsRefreshFunc func);
// Returns the refresh callback's flags for (name, ttl), or -1 when none is installed.
int ns_callRefreshFunc_(const char *name, int ttl);
// Switches lookups off: official names become the names unchanged.
void ns_setNoLookup_();
// Returns 1 when lookups are switched off, else 0.
int ns_getNoLookup_();
// Rebuilds the domain-suffix list from colon-separated text (NULL clears). Returns 1, or 0 when
// memory runs out (the old list is then kept).
int ns_setStripDomains_(const char *text);
// Returns a malloc'ed copy of the domain-suffix list ({length, characters}... 0), owned by the
// caller, or NULL when there is none or memory runs out.
char *ns_getStripDomains_();
// Returns the DHCP switch (creating the caches first when needed).
int ns_isDhcpEnv_();
// Returns the set-up warning (a constant text) when set-up refused the preferred-address text,
// else NULL.
const char *ns_getInitWarning_();
// Logs the family and cache options under LC_TRACE.
void ns_logIPv6Options();

// ---- lookups ----------------------------------------------------------------------------------
// Each clears the calling thread's last error first and leaves the resolver's code, a cached code
// or -1 there. Chains returned belong to the caller and are freed with ns_freeAddrinfo_ only.

// Returns the address chain of a host name, or NULL.
addrinfo *ns_getAddrinfoByName_(const char *name);
// As ns_getAddrinfoByName_; NS_FRESH_LOOKUP in flags skips cache entries that can expire.
addrinfo *ns_getAddrinfoByNameEx_(const char *name, int flags);
// A fresh lookup of the name (NS_FRESH_LOOKUP); chain or NULL.
addrinfo *ns_refreshEntryByName_(const char *name);
// Writes the official name of a host into buf (cut to len-1 characters); returns buf or NULL.
char *ns_getHostNameByName_(const char *name, char *buf, int len);
// As ns_getHostNameByName_ from the hosts file or the resolver only; nothing is cached.
char *ns_getHostNameByNameNoCache_(const char *name, char *buf, int len);
// Writes the official name of the host owning an address into buf; returns buf or NULL.
char *ns_getHostNameBySockaddr_(const sockaddr *addr, char *buf, int len);
// As ns_getHostNameBySockaddr_ with lookup flags. A name is accepted only when its forward chain
// holds the address; otherwise NULL with last error -1.
char *ns_getHostNameBySockaddrEx_(const sockaddr *addr, char *buf, int len, int flags);
// Returns the address chain of the host owning an address, or NULL.
addrinfo *ns_getAddrinfoBySockaddr_(const sockaddr *addr);
// As ns_getAddrinfoBySockaddr_ with lookup flags.
addrinfo *ns_getAddrinfoBySockaddrEx_(const sockaddr *addr, int flags);
// A fresh reverse lookup (NS_FRESH_LOOKUP); chain or NULL.
addrinfo *ns_refreshEntryBySockaddr_(const sockaddr *addr);
// Returns 1 when a non-empty name resolves, else 0.
int ns_isHostKnown_(const char *name);
// Returns 1 when the names are equal texts or have equal official names, else 0.
int ns_sameHost_(const char *name1, const char *name2);
// Returns the chain of the host owning addr with its first canonical name replaced by a display
// text ("name" or "name:port" when the port is not defaultPort, network order), or NULL.
addrinfo *ns_gethostbyport_(const sockaddr *addr, const servent *port, int defaultPort);
// Returns the own host name (service storage, a copy of the fixed override that lives until the
// next call, or the environment's text; not to be freed), or NULL.
char *qn_getmyhostname2();
// Stores a caller's chain in the name cache under its canonical name; returns a new chain from
// the cache (the caller's), or NULL. The caller keeps its own chain.
addrinfo *ns_setHostEntry_(const addrinfo *chain);
// Removes a short-name key (given unchanged) and its list from the name cache.
void ns_deleteEntryByName_(const char *name);

// ---- chains and helpers -----------------------------------------------------------------------

// Frees a chain of this service: every node, canonical name and address.
void ns_freeAddrinfo_(addrinfo *chain);
// Returns a deep copy of a chain (every node, name and address a malloc'ed block), *error 0; on an
// allocation failure NULL with *error 1 (nothing partial is left). An empty chain gives NULL, 0.
addrinfo *dupAddrinfo(const addrinfo *chain, int *error);
// Logs a chain node by node at level (function name defaults to "dumpAddrinfo").
void dumpAddrinfo(const addrinfo *chain, const char *fname, int level, const char *header);
// The resolver path (lock held by the caller): a deep-copied, ordered chain whose first canonical
// name is unified, or NULL with the resolver's code (or -1 when memory runs out) as last error.
addrinfo *_getAddrinfoByName_(const char *name, const char *caller);
// The resolver call of the socket address helpers; returns its result code.
int ns_getaddrinfo_(const char *host, int port, int flags, int family, int socktype,
                    addrinfo **result);
// getnameinfo with the gethostbyaddr fallback for IPv4 (11004); returns 0 or the resolver's code.
int nb_getnameinfo(const sockaddr *addr, socklen_t addrlen, char *host, plat::DWORD hostlen,
                   char *serv, plat::DWORD servlen, int flags);
// Returns a malloc'ed copy of name with the first matching domain suffix cut and lower-cased
// (the caller's), or NULL when memory runs out.
char *unifyOfficialName(const char *name);
// Returns 1 when a and b are equal ignoring case over the shorter length and each either ends
// there or goes on with "." (a name equals its dotted extensions), else 0.
int ns_hostNameEqual_(const char *a, const char *b);
// Appends src to dst (size bytes in all). Returns 0 when all of src fitted; -1 for a NULL src,
// a dst not terminated within size, or a cut result (then terminated at size-1).
int ns_boundedStrcat_(char *dst, std::size_t size, const char *src);
// Hands a finished non-empty text to the log callback, when one is set.
void ns_log_(int level, const char *text);
// Formats a message and hands it to ns_log_ (the service formats its messages itself).
void ns_logf_(int level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// Returns true when any class of cls is on in the service's log class mask.
bool ns_logClassOn_(unsigned int cls);
// Returns the text of a resolver code (a constant).
const char *ns_errorText_(int code);
// Orders a chain by the preferred addresses and the family options and unifies its first
// canonical name.
void ns_orderAndUnify_(addrinfo **chain);

// ---- lock and last error ----------------------------------------------------------------------

// Takes the service's re-entrant lock (set up once, process-wide).
void ns_lock_();
// Leaves the service's lock.
void ns_unlock_();
// Returns the calling thread's value in slot (0 when none).
int ns_getLastError_(plat::DWORD slot);
// Stores value for the calling thread in slot; 0, -1 when memory runs out, or the system error.
int ns_setLastError_(plat::DWORD slot, int value);
// Frees the calling thread's cell of slot.
void ns_freeLastErrorCell_(plat::DWORD slot);
// Returns the calling thread's last error, also copied into the global error word.
int ns_lastError_();
// Allocates a thread-local slot into *slot; 0 or the system error. A destructor (when given)
// gets each thread's value as that thread ends.
int ns_tlsAlloc_(plat::DWORD *slot, void (*destructor)(void *));
// Frees a thread-local slot; 0 or the system error.
int ns_tlsFree_(plat::DWORD *slot);

// ---- state shared by the service, its caches and its file readers ----------------------------

struct nsService {
    char *hostsDirectory;
    char *clusterName;
    char *sharedDirectory;
    char *preferredIpMask;
    int positiveTtl;
    int negativeTtl;
    int hostCacheDisable;
    int dhcpEnv;
    int regHostCache;
    int regFloatHosts;
    int noLookup;
    int familyOptions;
    unsigned char *stripDomains;
    nsLogFunc logFunc;
    unsigned int logMask;
    nsRefreshFunc refreshFunc;
    char *myHostNameOverride;
    int myHostNameFixed;
    char myHostName[NS_MAXHOSTNAMELEN];
    const char *initWarning;
    plat::DWORD errorSlot;
    int globalError;
};

// The service's process-wide state (touched under the lock, or during set-up).
nsService &ns_service_();
// Sets the calling thread's last error in the service's slot.
void ns_setError_(int value);

}  // namespace qrn
