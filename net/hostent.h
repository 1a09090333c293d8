// The hostent layer: an IPv4 host lookup layer on the classic hostent record with a fixed cache of
// 6000 slots, its own readers of the product hosts file (a one-time hash cache of the whole file
// and a line scan that honours QRN_HOST_NET_FILTER) and the system resolver behind them; and the
// text helpers: numeric text of socket addresses, an address with its port, and the port written
// after a host name. It takes no lock; failures leave qnerrno 3 (bad argument), 23 (memory) or 46
// (bad host name). Records handed out live in the cache or in static storage that later calls
// replace: callers copy what they keep.
#pragma once

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>

namespace qrn {

// One slot of the name-service cache; a slot whose host has no name is free.
struct hostNSEnt {
    struct hostent host;     // deep copy owned by the slot, named by its unified official name
    std::int32_t firstLoad;  // when the slot was last filled from a lookup
    std::int32_t lastCheck;  // when it was last returned or refreshed (the eviction order)
    int flags;               // from the host-check callback (0 without one)
};

inline constexpr int HOSTNS_CACHE_SIZE = 6000;
inline constexpr int HOSTNS_LONG_TTL = 86400;

// Option bits of the cache lookups.
inline constexpr int HNS_NO_NAMESERVER = 0x1;  // only the hosts file
inline constexpr int HNS_EXPIRY_CHECK = 0x2;   // in DHCP mode an expired slot is reloaded
inline constexpr int HNS_FORCE_RELOAD = 0x4;
inline constexpr int HNS_CACHE_ONLY = 0x8;  // nothing is loaded

// ---- the name-service cache -------------------------------------------------------------------

// The slot of a name (or of a 4-byte address in network order), loaded when needed; NULL with
// qnerrno set.
hostNSEnt *getHostNSEntByName(const char *name, int options);
hostNSEnt *getHostNSEntByAddr(const void *addr, int options);
// Gethostbyname_ex_(name, 0).
struct hostent *Gethostbyname_(const char *name);
// The slot's record of the lower-cased name when it has an address, else NULL; names of 128
// characters or more give NULL with qnerrno 46.
struct hostent *Gethostbyname_ex_(const char *name, int options);
// The slot's record of a 4-byte address, or NULL.
struct hostent *Gethostbyaddr_(const void *addr, int len, int type);
// 1 when the name is found, else 0.
int isValidHost_(const char *name);
// The official name of a host or of a 4-byte address (the slot's text), or NULL.
char *getHostOfficialByName_(const char *name);
char *getHostOfficialByAddr_(const void *addr);
// The host's first address (4 bytes in the slot), or NULL.
char *getHostFirstAddr_(const char *name);
// The slot's record of a host with an address, or of an address; NULL otherwise.
struct hostent *getHostEntryByName_(const char *name);
struct hostent *getHostEntryByAddr_(const void *addr);
// The first address, or the official name, after a forced reload; NULL when that fails.
char *refreshHostAddr_(const char *name);
char *refreshHostName_(const void *addr);
// Stores a caller's record under its name (deep copy); the slot, or NULL.
hostNSEnt *setHostEntry_(const struct hostent *record);
// Makes the cache (first use does it too): 0, or -1 with qnerrno 23.
int initHostNSCache();
// In DHCP mode, at most once a day, renews the slots' flags from the host-check callback.
void refreshHostNSFlags();
// 1 in DHCP mode (QRN_DHCP_ENV beginning with 'y' or 'Y'), else 0.
int isHostNSDhcpEnv_();
// VIRTUAL_HOSTNAME, else the system host name made official (kept after the first success);
// NULL with qnerrno 46 when the official name cannot be had or has 128 characters or more.
char *getMyHostName_();
// A copy of the host's record (static storage) whose official name is the display text "name"
// or "name:port" (the port record's, or the address's when port is NULL, shown when it differs
// from defaultPort, network order); NULL when the address is unknown. The cached slot is left
// as it was.
struct hostent *getHostByPort_(const struct sockaddr *addr, const struct servent *port,
                               int defaultPort);

// Internal steps, public for the layer's own callers and tests.
// 0 found, 1 not found (oldest and free slot given), 2 not found and no free slot (oldest
// given), 3 cache empty (slot 0).
int findHostNSEntByName(const char *name, int *index, int *oldest, int *freeSlot);
int findHostNSEntByAddr(const void *addr, int *index, int *oldest, int *freeSlot);
// Deep copy of a record into a slot's host, all or nothing: 0, or -1.
int copyHostEnt(hostNSEnt *slot, const struct hostent *record);
void freeHostEntFields(hostNSEnt *slot);
// Fills the slot from the record (unified name, flags, times): 0, or -1 with qnerrno 23.
int updateHostNSEnt(const struct hostent *record, hostNSEnt *slot);
// Makes the slot an empty record of the name: 0, or -1 with qnerrno 23.
int initEmptyHostNSEnt(const char *name, int flags, hostNSEnt *slot);
// The host-check callback's flags for the name; -1 when none is installed (none is here).
int callHostCheckFunc(const char *name, int ttl);
// The system resolver's IPv4 answers (thread-local storage), or NULL.
struct hostent *sysGetHostByName(const char *name);
struct hostent *sysGetHostByAddr(const void *addr);

// ---- the hosts file ---------------------------------------------------------------------------

// The best-ranked line of the hosts file naming the host, as a static record (overwritten by the
// next call), or NULL.
struct hostent *my_gethostbyname(const char *name);
// The first line holding the 4-byte address, as another static record, or NULL.
struct hostent *my_gethostbyaddr(const void *addr);
// Loads the hash cache of the whole hosts file once per process.
void mkHashCache();
// Empties the hash cache.
void clearHashCache();
// The hash cache's record of a name, or NULL.
struct hostent *gethashCacheEnt(const char *name);
// Inserts the 4-byte address into the NULL-terminated list of *count malloc addresses by its
// filter rank (stable; rank -1 is not added). The grown list, or NULL when memory runs out.
char **insertAddrByNetFilter(char **list, int *count, const char *addr);
// The rank (0 best) of an address text among the QRN_HOST_NET_FILTER words; 0 without a filter,
// -1 for an empty text or no match.
int matchAddrWithQrnHostNetFilter(const char *text);
// The system's answer reduced to its best-ranked address (static storage), or NULL.
struct hostent *filteredGetHostByName(const char *name);

// ---- text helpers -----------------------------------------------------------------------------

// The numeric address text (no port, no brackets) in buf; null when the address cannot be
// converted or the text does not fit into size-1 characters.
char *wsaInetNtop(int family, const struct sockaddr *addr, char *buf, int size);
// Fills the 128-byte area from address text of the family (the forms the Winsock string
// conversion accepts, a port included); 1, or -1 with errno set to the Winsock error.
int wsaInetPton(int family, const char *text, struct sockaddr_storage *addr);
// "a.b.c.d:port" (host-order port) in a static buffer overwritten by the next call.
char *sockaddrInText(const struct sockaddr_in *addr);
// The number after the first ':' of "host:port" plus the service index (0 to 3; another index
// logs and counts as 0); -1 when the text has no ':'.
int Getportbyhost_(const char *text, int index);
// Cuts the text at its first '.' and returns that position, or null when there is none.
char *cutAtFirstDot(char *text);

}  // namespace qrn
