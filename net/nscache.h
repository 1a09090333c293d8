// The host-name caches: the name cache (short name -> list of full names with their address
// chains) and the address cache (address key -> official name), with positive and negative
// lifetimes, the hosts-file preload and the DHCP refresh flags. Every function here runs with the
// service's lock held by its caller, except ns_updateCache, which takes it itself.
#pragma once

#include <netdb.h>
#include <sys/socket.h>

#include <ctime>

#include "base/hash.h"
#include "net/ns.h"

namespace qrn {

// Refresh flags answered by the refresh callback (they act in DHCP mode).
inline constexpr int NS_REFRESH_REVERSE_TTL = 0x1;
inline constexpr int NS_REFRESH_ALWAYS = 0x2;
inline constexpr int NS_REFRESH_NORMAL_TTL = 0x8;

// One full host name of the name cache.
struct nameCacheEntry {
    char name[1025];
    std::time_t timeStored;   // 0 for preloaded and name-only entries
    std::time_t lastRefresh;  // 0 without a refresh callback
    addrinfo *addresses;      // owned; NULL for a remembered failure
    int refreshFlags;
    int lastError;
    int noExpiry;  // preloaded from the hosts file: never expires
    int fromHostCacheFile;
};

// The value of one name-cache key: the full names that share a short name.
struct nameList {
    int count;
    nameCacheEntry **array;
};

// The value of one address-cache key.
struct addrCacheEntry {
    std::time_t timeStored;
    std::time_t lastRefresh;
    char name[1025];  // empty for a remembered failure
    int refreshFlags;
    int lastError;
    int fromHostCacheFile;
};

// Creates both caches once; returns 0.
int initializeHostCache();
// Returns a new chain for a unified name (the caller's, freed with ns_freeAddrinfo_) or NULL; the
// thread's last error is the resolver's or the cached code, -1 for a memory failure.
addrinfo *getAi(const char *name, int flags);
// Writes the official name of an address into buf (cut to len-1); 0, or -1.
int getNi(const sockaddr *addr, char *buf, int len, int flags);
// Stores a copy of a forward answer (chain or NULL) under name; ent (the name-cache entry of its
// short name, value a nameList) may be NULL.
void putAiInNameCache(const char *name, const addrinfo *chain, HashEnt *ent, int isNew,
                      int fromHostCacheFile);
// Stores a reverse answer (an empty name is a remembered failure).
void putNameInAddrCache(const sockaddr *addr, const char *name);
// Returns a one-node chain holding only the canonical name (the caller's), or NULL.
addrinfo *makeAiStructWithoutAddr(const char *name);
// Returns the address-cache key of an address (static text reused by the next call; empty for an
// address that cannot be cached).
const char *makeAddrCacheKey(const sockaddr *addr);
// Preloads the name cache from the hosts file, once per process.
void makeNameCacheFromQRNHostFile();
// Appends one hosts-file node (taken over by the entry) to a name-cache entry.
void insertCacheEntry(nameCacheEntry *entry, addrinfo *node, const char *officialName);
// Refreshes the flags of expired entries in DHCP mode (takes the service's lock).
void ns_updateCache();

}  // namespace qrn
