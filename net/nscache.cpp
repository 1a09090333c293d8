#include "net/nscache.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "base/hash.h"
#include "base/nomem.h"
#include "net/addrpref.h"
#include "net/hostsfile.h"
#include "net/ns.h"
#include "net/sockaddr.h"
#include "plat/core.h"

namespace qrn {

namespace {

constexpr int kBuckets = 5120;
constexpr std::size_t kShortMax = 1024;
// Names and addresses the preload stores at most: a range such as node[1-1000000000] must not be
// able to fill the memory. What lies past it is read from the file on each lookup instead.
constexpr long long kPreloadMax = 65536;
// Full names under one short name, and addresses of one name, the preload keeps at most: each
// new one is compared with those already there, so this also bounds the time the preload takes.
constexpr int kPreloadPerKey = 1024;

struct Caches {
    bool created = false;
    bool preloaded = false;
    bool preloadCut = false;    // the hosts file held more than kPreloadMax names and addresses
    long long preloadLeft = 0;  // what the running preload may still store
    HashTab names{};            // short name -> nameList
    HashTab addrs{};            // address key -> addrCacheEntry
};

Caches &caches() {
    static Caches *c = new Caches;
    return *c;
}

// Whether an entry can hold the name whole.
bool fitsEntry(const char *name) {
    return std::strlen(name) < sizeof(nameCacheEntry::name);
}

std::string shortName(const char *name) {
    std::string_view n(name);
    n = n.substr(0, n.find('.'));
    if (n.size() > kShortMax) n = n.substr(0, kShortMax);
    return std::string(n);
}

void freeList(nameList *list) {
    if (!list) return;
    for (int i = 0; i < list->count; ++i) {
        if (!list->array[i]) continue;
        ns_freeAddrinfo_(list->array[i]->addresses);
        std::free(list->array[i]);
    }
    std::free(list->array);
    std::free(list);
}

nameList *listOf(const HashEnt *e) {
    return e ? static_cast<nameList *>(e->value) : nullptr;
}

// Removes a name-cache key in which nothing is stored.
void dropIfEmpty(const std::string &key) {
    HashEnt *e = h_findEnt_(&caches().names, key.c_str());
    if (e && (!listOf(e) || listOf(e)->count == 0)) {
        freeList(listOf(e));
        h_unlinkEnt_(&caches().names, e);
    }
}

void removeName(const std::string &key) {
    HashEnt *e = h_findEnt_(&caches().names, key.c_str());
    if (!e) return;
    freeList(listOf(e));
    h_unlinkEnt_(&caches().names, e);
}

void removeAddr(const std::string &key) {
    HashEnt *e = h_findEnt_(&caches().addrs, key.c_str());
    if (e) h_removeEnt_(&caches().addrs, e);
}

// The table entry of a short name, made when absent (*isNew tells which); NULL when memory runs
// out.
HashEnt *findOrAddName(const char *fname, const std::string &key, int *isNew) {
    HashEnt *e = h_addEnt_(&caches().names, key.c_str(), isNew);
    if (!e) ns_logf_(LOG_ERR, "%s: h_addEnt_() failed", fname);
    return e;
}

int refreshFlagsFor(const char *name, std::time_t now, std::time_t *lastRefresh) {
    int flags = ns_callRefreshFunc_(name, ns_service_().positiveTtl);
    if (flags == -1) {
        *lastRefresh = 0;
        return 0;
    }
    *lastRefresh = now;
    return flags;
}

// 1 when the chain holds the address, 0 when not, -1 when not and it is already full.
int chainHoldsAddr(const addrinfo *chain, const sockaddr *addr) {
    int count = 0;
    for (const addrinfo *n = chain; n; n = n->ai_next, ++count)
        if (n->ai_addr && sockaddr_cmpAddr(n->ai_addr, addr) == 0) return 1;
    return count >= kPreloadPerKey ? -1 : 0;
}

// Floating hosts: the host cache file, by short name and then by full name.
addrinfo *fromHostCacheFile(const char *fname, const std::string &key, const char *name,
                            int *reloaded) {
    if (ns_logClassOn_(LC_EXEC | LC_TRACE))
        ns_logf_(LOG_DEBUG2, "%s: Checking hostcache FILE for addr of: key=%s, hname=%s", fname,
                 key.c_str(), name);
    int r = setLastModifiedTime4RegHostsCache(getRegHostsCacheFileName());
    if (reloaded) *reloaded = r;
    addrinfo *hit = getAddrFromRegHostsCacheFilebyName(key.c_str());
    if (!hit) hit = getAddrFromRegHostsCacheFilebyName(name);
    return hit;
}

// An address written as text, in any form the resolver takes as one (10.1 is 10.0.0.1).
bool isNumericText(const char *name) {
    in_addr v4;
    unsigned char v6[sizeof(in6_addr)];
    return inet_aton(name, &v4) != 0 || inet_pton(AF_INET6, name, v6) == 1;
}

std::string addrText(const sockaddr *addr, const char *unknown) {
    char text[INET6_ADDRSTRLEN + 16];
    if (addr && sockaddr_ntop(addr, text, sizeof text, 0)) return text;
    return unknown;
}

}  // namespace

int initializeHostCache() {
    Caches &c = caches();
    if (c.created) return 0;
    h_initTab(&c.names, kBuckets);
    h_initTab(&c.addrs, kBuckets);
    c.created = true;
    const nsService &s = ns_service_();
    if (ns_logClassOn_(LC_TRACE))
        ns_logf_(LOG_DEBUG,
                 "%s: hostCacheDisable = <%d> dhcpEnv =<%d> hostCachePttl = <%d> hostCacheNttl = "
                 "<%d>",
                 "initializeHostCache", s.hostCacheDisable, s.dhcpEnv, s.positiveTtl,
                 s.negativeTtl);
    return 0;
}

const char *makeAddrCacheKey(const sockaddr *addr) {
    static char key[80];
    key[0] = '\0';
    if (!addr) return key;
    if (addr->sa_family == AF_INET) {
        std::uint32_t w;
        std::memcpy(&w, &reinterpret_cast<const sockaddr_in *>(addr)->sin_addr, 4);
        std::snprintf(key, sizeof key, "_ADDR_=%u", w);
    } else if (addr->sa_family == AF_INET6) {
        const in6_addr &a = reinterpret_cast<const sockaddr_in6 *>(addr)->sin6_addr;
        std::uint32_t w[4];
        std::memcpy(w, &a, 16);
        if (IN6_IS_ADDR_V4MAPPED(&a))
            std::snprintf(key, sizeof key, "_ADDR_=%u", w[3]);
        else
            std::snprintf(key, sizeof key, "_ADDR_=%u %u %u %u", w[0], w[1], w[2], w[3]);
    }
    return key;
}

addrinfo *makeAiStructWithoutAddr(const char *name) {
    static const char *fname = "makeAiStructWithoutAddr";
    auto *node = static_cast<addrinfo *>(std::calloc(1, sizeof(addrinfo)));
    if (!node) {
        ns_logf_(LOG_ERR, "%s: %s() failed, %s", fname, "calloc", std::strerror(errno));
        return nullptr;
    }
    if (name && !(node->ai_canonname = strdup(name))) {
        ns_logf_(LOG_ERR, "%s: %s() failed, %s", fname, "strdup", std::strerror(errno));
        std::free(node);
        return nullptr;
    }
    return node;
}

void putAiInNameCache(const char *name, const addrinfo *chain, HashEnt *slot, int isNew,
                      int fromHostCacheFile) {
    static const char *fname = "putAiInNameCache";
    const nsService &s = ns_service_();
    Caches &c = caches();
    if (!name || !fitsEntry(name) || (chain ? s.positiveTtl : s.negativeTtl) < 1 || !c.created)
        return;
    std::string key = shortName(name);
    if (!slot) slot = findOrAddName(fname, key, &isNew);
    if (!slot) return;
    int err = 0;
    addrinfo *copy = dupAddrinfo(chain, &err);
    if (err) {
        ns_logf_(LOG_ERR, "%s: dupAddrinfo() failed", fname);
        if (isNew || !listOf(slot)) dropIfEmpty(key);
        return;
    }
    if (!listOf(slot)) {
        slot->value = std::calloc(1, sizeof(nameList));
        if (!slot->value) {
            ns_freeAddrinfo_(copy);
            dropIfEmpty(key);
            ns_logf_(LOG_ERR, "%s: %s() failed, %s.", fname, "calloc", std::strerror(errno));
            return;
        }
    }
    nameList *list = listOf(slot);
    // Only the entry of this very name takes the answer: a dotted extension of it is another host.
    nameCacheEntry *entry = nullptr;
    for (int i = 0; i < list->count && !entry; ++i) {
        if (!list->array[i]) {
            if (ns_logClassOn_(LC_COMM))
                ns_logf_(LOG_DEBUG, "%s: hname = <%s>, data->array[%d] is NULL", fname, name, i);
            continue;
        }
        if (strcasecmp(list->array[i]->name, name) == 0) entry = list->array[i];
    }
    if (!entry) {
        entry = static_cast<nameCacheEntry *>(std::calloc(1, sizeof(nameCacheEntry)));
        if (!entry) {
            ns_freeAddrinfo_(copy);
            ns_logf_(LOG_ERR, "%s: %s() failed, %s", fname, "calloc", std::strerror(errno));
            dropIfEmpty(key);
            return;
        }
        auto **grown = static_cast<nameCacheEntry **>(
            std::realloc(list->array, sizeof(nameCacheEntry *) * (list->count + 1)));
        if (!grown) {
            std::free(entry);
            ns_freeAddrinfo_(copy);
            ns_logf_(LOG_ERR, "%s: %s() failed, %s.", fname, "realloc", std::strerror(errno));
            dropIfEmpty(key);
            return;
        }
        list->array = grown;
        list->array[list->count++] = entry;
        std::snprintf(entry->name, sizeof entry->name, "%s", name);
        if (ns_logClassOn_(LC_COMM))
            ns_logf_(LOG_DEBUG, "%s: host %s is added to namecache", fname, name);
    }
    ns_freeAddrinfo_(entry->addresses);
    entry->addresses = copy;
    entry->lastError = ns_lastError_();
    entry->timeStored = plat::timeNow();
    entry->refreshFlags = refreshFlagsFor(name, entry->timeStored, &entry->lastRefresh);
    if (!chain && (entry->refreshFlags & NS_REFRESH_ALWAYS) &&
        !(entry->refreshFlags & NS_REFRESH_NORMAL_TTL)) {
        entry->addresses = makeAiStructWithoutAddr(name);
        entry->timeStored = 0;
    }
    entry->fromHostCacheFile = fromHostCacheFile;
    if (ns_logClassOn_(LC_COMM)) {
        std::string header = std::string("Address added to namecache for host ") + name + ":";
        dumpAddrinfo(chain, fname, LOG_DEBUG, header.c_str());
    }
}

void putNameInAddrCache(const sockaddr *addr, const char *name) {
    static const char *fname = "putNameInAddrCache";
    const nsService &s = ns_service_();
    std::string key = makeAddrCacheKey(addr);
    if (key.empty() || !name || !fitsEntry(name)) return;
    if ((*name ? s.positiveTtl : s.negativeTtl) < 1) return;
    HashEnt *ent = h_addEnt_(&caches().addrs, key.c_str(), nullptr);
    if (!ent) {
        ns_logf_(LOG_ERR, "%s: h_addEnt_() failed", fname);
        return;
    }
    if (!ent->value) {
        ent->value = std::calloc(1, sizeof(addrCacheEntry));
        if (!ent->value) {
            h_removeEnt_(&caches().addrs, ent);
            ns_logf_(LOG_ERR, "%s: calloc failed", fname);
            return;
        }
    }
    auto *e = static_cast<addrCacheEntry *>(ent->value);
    if (*name) std::snprintf(e->name, sizeof e->name, "%s", name);
    e->lastError = ns_lastError_();
    e->timeStored = plat::timeNow();
}

namespace {

addrinfo *getAiBody(const char *name, int flags) {
    static const char *fname = "getAi";
    const nsService &s = ns_service_();
    if (!name || !*name) return nullptr;
    initializeHostCache();
    const std::string key = shortName(name);
    const bool fresh = (flags & NS_FRESH_LOOKUP) != 0;
    int reloaded = 0;

    if (s.regFloatHosts) {
        if (addrinfo *hit = fromHostCacheFile(fname, key, name, &reloaded)) return hit;
    }
    // A name longer than an entry holds is looked up each time and never cached: stored cut, it
    // would never match itself again and would answer for the shorter name it was cut to.
    if (!fitsEntry(name)) {
        addrinfo *answer = getAiFromQRNHostFileByName(name);
        if (answer) {
            ns_orderAndUnify_(&answer);
            return answer;
        }
        return _getAddrinfoByName_(name, fname);
    }

    int isNew = 0;
    HashEnt *slot = findOrAddName(fname, key, &isNew);
    bool skipToFile = false;
    if (slot && !isNew && listOf(slot)) {
        const std::time_t now = plat::timeNow();
        nameList *list = listOf(slot);
        // An entry of exactly this name decides alone; dotted extensions answer only without one,
        // and never for an address text (10.1 is no short form of 10.1.2.3).
        const bool numeric = isNumericText(name);
        nameCacheEntry *exact = nullptr;
        for (int i = 0; i < list->count && !exact; ++i)
            if (list->array[i] && strcasecmp(list->array[i]->name, name) == 0)
                exact = list->array[i];
        for (int i = 0; i < list->count; ++i) {
            nameCacheEntry *e = list->array[i];
            if (!e || (exact ? e != exact : numeric || !ns_hostNameEqual_(e->name, name))) continue;
            // A preload that was cut may hold only the lines before the cut for this name: the
            // file answers it whole.
            if (e->noExpiry && caches().preloadCut) continue;
            if (s.regFloatHosts && e->fromHostCacheFile && reloaded) {
                skipToFile = true;
                break;
            }
            int pttl = s.positiveTtl, nttl = s.negativeTtl;
            if (s.dhcpEnv && (e->refreshFlags & NS_REFRESH_ALWAYS) &&
                !(e->refreshFlags & NS_REFRESH_NORMAL_TTL))
                pttl = nttl = 0;
            if (e->addresses) {
                if (e->noExpiry || (e->timeStored + pttl > now && !fresh)) {
                    int err = 0;
                    addrinfo *copy = dupAddrinfo(e->addresses, &err);
                    if (!err) {
                        ns_setError_(e->lastError);
                        return copy;
                    }
                    // Memory ran out, which says nothing about the host: the lookup fails and
                    // the cache keeps what it holds.
                    ns_logf_(LOG_ERR, "%s: dupAddrinfo() failed", fname);
                    ns_setError_(-1);
                    dropIfEmpty(key);
                    return nullptr;
                }
            } else if (e->timeStored + nttl > now && !fresh) {
                ns_setError_(e->lastError);
                return nullptr;
            }
        }
    }

    addrinfo *answer = nullptr;
    int fromFile = 0;
    // A hosts file too large to preload whole is read here for what the cache does not hold.
    if (!skipToFile && (s.hostCacheDisable || caches().preloadCut)) {
        answer = getAiFromQRNHostFileByName(name);
        if (answer) {
            ns_orderAndUnify_(&answer);
            dropIfEmpty(key);
            return answer;
        }
    }
    if (s.regFloatHosts) {
        answer = fromHostCacheFile(fname, key, name, nullptr);
        if (answer) fromFile = 1;
    }
    if (!answer) {
        answer = _getAddrinfoByName_(name, fname);
        if (!answer && ns_logClassOn_(LC_COMM))
            ns_logf_(LOG_DEBUG, "%s: failed to get address for host %s, %s", fname, name,
                     ns_errorText_(ns_lastError_()));
    }
    // A memory failure (-1) says nothing about the host: it is never remembered.
    const bool memoryFailure = !answer && ns_lastError_() == -1;
    if (memoryFailure || (answer && s.positiveTtl < 1) || (!answer && s.negativeTtl < 1)) {
        dropIfEmpty(key);
        return answer;
    }
    // Remembering the answer may run out of memory too; the answer is the caller's all the same.
    noThrow(
        [&] {
            slot = h_findEnt_(&caches().names, key.c_str());
            if (slot) putAiInNameCache(name, answer, slot, isNew, fromFile);
            // A numeric text is no name of its address: it must not stand in for the reverse
            // answer.
            if (answer && !isNumericText(name)) putNameInAddrCache(answer->ai_addr, name);
        },
        [] {});
    dropIfEmpty(key);
    return answer;
}

int getNiBody(const sockaddr *addr, char *buf, int len, int flags) {
    static const char *fname = "getNi";
    static char nameBuf[NS_MAXHOSTNAMELEN];
    const nsService &s = ns_service_();
    const std::string key = makeAddrCacheKey(addr);
    if (key.empty() || !buf || len < 1) return -1;
    initializeHostCache();
    const bool fresh = (flags & NS_FRESH_LOOKUP) != 0;
    int reloaded = 0;

    if (s.regFloatHosts) {
        reloaded = setLastModifiedTime4RegHostsCache(getRegHostsCacheFileName());
        char found[NS_MAXHOSTNAMELEN];
        if (getNiFromRegHostsCacheFileBySockaddr(addr, found, sizeof found) == 0) {
            char *u = unifyOfficialName(found);
            if (u) {
                std::snprintf(buf, static_cast<std::size_t>(len), "%s", u);
                std::free(u);
                return 0;
            }
        }
    }

    int isNew = 0;
    HashEnt *ent = h_addEnt_(&caches().addrs, key.c_str(), &isNew);
    if (!ent) ns_logf_(LOG_ERR, "%s: h_addEnt_() failed", fname);
    bool haveDhcpName = false;
    std::string dhcpName;
    bool skipHostsFile = false;
    if (ent && !isNew && ent->value && !fresh) {
        auto *e = static_cast<addrCacheEntry *>(ent->value);
        if ((s.regHostCache || s.regFloatHosts) && (e->fromHostCacheFile || !e->name[0]) &&
            reloaded) {
            ns_setError_(-1);
            skipHostsFile = true;
        } else {
            const std::time_t now = plat::timeNow();
            int pttl = s.positiveTtl, nttl = s.negativeTtl;
            if (s.dhcpEnv &&
                !(e->refreshFlags & (NS_REFRESH_REVERSE_TTL | NS_REFRESH_NORMAL_TTL))) {
                pttl = nttl = 0;
                if (e->name[0]) {
                    std::snprintf(buf, static_cast<std::size_t>(len), "%s", e->name);
                    haveDhcpName = true;
                    dhcpName = e->name;
                }
            }
            if (e->name[0] && e->timeStored + pttl > now) {
                std::snprintf(buf, static_cast<std::size_t>(len), "%s", e->name);
                ns_setError_(e->lastError);
                return 0;
            }
            if (!e->name[0] && e->timeStored + nttl > now) {
                ns_setError_(e->lastError);
                return -1;
            }
        }
    }

    int fromFile = 0;
    bool fromHostsFile = false;
    nameBuf[0] = '\0';
    int err = -1;
    if (!skipHostsFile) {
        err = getNiFromQRNHostFileBySockaddr(addr, nameBuf, sizeof nameBuf);
        ns_setError_(err);
        fromHostsFile = err == 0;
    }
    if (err != 0) {
        if (s.regFloatHosts) {
            setLastModifiedTime4RegHostsCache(getRegHostsCacheFileName());
            if (getNiFromRegHostsCacheFileBySockaddr(addr, nameBuf, sizeof nameBuf) == 0) {
                fromFile = 1;
                err = 0;
            }
        }
        if (err != 0) {
            err = nb_getnameinfo(addr, static_cast<socklen_t>(sockaddr_len(addr)), nameBuf,
                                 sizeof nameBuf, nullptr, 0, NI_NAMEREQD);
            if (err != 0 && addr->sa_family == AF_INET6 &&
                IN6_IS_ADDR_V4MAPPED(&reinterpret_cast<const sockaddr_in6 *>(addr)->sin6_addr)) {
                const sockaddr *v4 = reinterpret_cast<const sockaddr *>(sockaddr_unmapV4(addr));
                err = nb_getnameinfo(v4, sizeof(sockaddr_in), nameBuf, sizeof nameBuf, nullptr, 0,
                                     NI_NAMEREQD);
            }
        }
        if (err != 0 && s.regHostCache &&
            getNiFromRegHostsCacheFileBySockaddr(addr, nameBuf, sizeof nameBuf) == 0) {
            fromFile = 1;
            err = 0;
        }
        // The resolver running out of memory says nothing about the address: never remembered.
        if (err == static_cast<int>(plat::ERROR_NOT_ENOUGH_MEMORY)) err = -1;
        ns_setError_(err);
        if (err != 0 && haveDhcpName) {
            if (ns_logClassOn_(LC_COMM))
                ns_logf_(LOG_DEBUG,
                         "%s: getnameinfo() failed for address <%s>, using cached entry for DHCP "
                         "enviroment",
                         fname, addrText(addr, "unknown").c_str());
            std::snprintf(buf, static_cast<std::size_t>(len), "%s", dhcpName.c_str());
            return 0;
        }
        if (err == -1) {
            if (isNew || !ent || !ent->value) removeAddr(key);
            return -1;
        }
    }

    nameBuf[NS_MAXHOSTNAMELEN - 1] = '\0';
    int result = -1;
    std::string answer;
    if (err == 0 && nameBuf[0]) {
        char *u = unifyOfficialName(nameBuf);
        if (!u) {
            // Out of memory: not an answer about the address, so nothing is remembered.
            ns_setError_(-1);
            removeAddr(key);
            return -1;
        }
        answer = u;
        std::free(u);
        std::snprintf(buf, static_cast<std::size_t>(len), "%s", answer.c_str());
        result = 0;
        if (fromHostsFile && s.hostCacheDisable) {
            if (isNew) removeAddr(key);
            return 0;
        }
    }
    if ((result == 0 && s.positiveTtl < 1) || (result != 0 && s.negativeTtl < 1)) {
        removeAddr(key);
        return result;
    }
    ent = h_findEnt_(&caches().addrs, key.c_str());
    if (!ent) return result;
    if (!ent->value) ent->value = std::calloc(1, sizeof(addrCacheEntry));
    auto *slot = static_cast<addrCacheEntry *>(ent->value);
    {
        if (!slot) {
            h_removeEnt_(&caches().addrs, ent);
            ns_logf_(LOG_ERR, "%s: %s() failed, %s", fname, "calloc", std::strerror(errno));
            return result;
        }
    }
    std::snprintf(slot->name, sizeof slot->name, "%s", answer.c_str());
    slot->lastError = ns_lastError_();
    slot->timeStored = plat::timeNow();
    slot->refreshFlags = refreshFlagsFor(nameBuf, slot->timeStored, &slot->lastRefresh);
    slot->fromHostCacheFile = fromFile;
    // A reverse answer never writes the name cache: a PTR record must not steer forward lookups.
    return result;
}

}  // namespace

addrinfo *getAi(const char *name, int flags) {
    return noThrow([&] { return getAiBody(name, flags); },
                   [] {
                       ns_setError_(-1);
                       return static_cast<addrinfo *>(nullptr);
                   });
}

int getNi(const sockaddr *addr, char *buf, int len, int flags) {
    return noThrow([&] { return getNiBody(addr, buf, len, flags); },
                   [addr] {
                       // The key is a static text: finding its entry needs no memory.
                       HashEnt *e = h_findEnt_(&caches().addrs, makeAddrCacheKey(addr));
                       if (e && !e->value) h_removeEnt_(&caches().addrs, e);
                       ns_setError_(-1);
                       return -1;
                   });
}

void insertCacheEntry(nameCacheEntry *entry, addrinfo *node, const char *officialName) {
    static const char *fname = "insertCacheEntry";
    if (!entry || !node) return;
    if (!entry->addresses) {
        entry->addresses = node;
        std::free(node->ai_canonname);
        node->ai_canonname = unifyOfficialName(officialName);
    } else {
        addrinfo *tail = entry->addresses;
        while (tail->ai_next) tail = tail->ai_next;
        tail->ai_next = node;
    }
    entry->lastError = 0;
    entry->noExpiry = 1;
    entry->refreshFlags =
        refreshFlagsFor(entry->addresses->ai_canonname, plat::timeNow(), &entry->lastRefresh);
    if (ns_logClassOn_(LC_TRACE))
        ns_logf_(LOG_DEBUG, "%s: addrss %s is inserted into namecache  for host %s", fname,
                 addrText(node->ai_addr, "<unknown>").c_str(), entry->name);
}

namespace {

struct PreloadLine {
    sockaddr_storage addr;
    std::string official;  // the first name of the line's official name word
    bool firstWord;
    std::vector<std::string> *added;  // the keys the preload made, in the order it made them
};

// Puts first the address of a line whose official name is the entry's own name, as the file
// reader does for a lookup: otherwise a host that is also an alias of an earlier line would be
// answered with that other host's name and address first. The earliest such line wins.
void headOwnLine(nameCacheEntry *e, addrinfo *node, const std::string &official) {
    addrinfo *head = e->addresses;
    if (!head || head == node || !ns_hostNameEqual_(official.c_str(), e->name)) return;
    if (head->ai_canonname && ns_hostNameEqual_(head->ai_canonname, e->name)) return;
    char *canon = unifyOfficialName(official.c_str());
    if (!canon) return;
    addrinfo *prev = head;
    while (prev->ai_next && prev->ai_next != node) prev = prev->ai_next;
    if (prev->ai_next != node) {
        std::free(canon);
        return;
    }
    prev->ai_next = node->ai_next;
    std::free(node->ai_canonname);
    node->ai_canonname = canon;
    node->ai_next = head;
    e->addresses = node;
    e->refreshFlags = refreshFlagsFor(canon, plat::timeNow(), &e->lastRefresh);
}

addrinfo *preloadNode(const sockaddr_storage &ss) {
    auto *node = static_cast<addrinfo *>(std::calloc(1, sizeof(addrinfo)));
    auto *a = static_cast<sockaddr *>(std::calloc(1, sizeof(sockaddr_storage)));
    if (!node || !a) {
        std::free(node);
        std::free(a);
        ns_logf_(LOG_ERR, "%s: %s() failed, %s", "makeNameCacheFromQRNHostFile", "calloc",
                 std::strerror(errno));
        return nullptr;
    }
    std::memcpy(a, &ss, sizeof ss);
    node->ai_family = ss.ss_family;
    node->ai_addr = a;
    node->ai_addrlen = static_cast<socklen_t>(sockaddr_len(a));
    return node;
}

// Takes one name or address from the preload's allowance; false (logged once) when it is spent
// or the list or chain it goes to is full.
bool preloadSpend(bool full = false) {
    Caches &c = caches();
    if (c.preloadLeft > 0 && !full) {
        --c.preloadLeft;
        return true;
    }
    if (!c.preloadCut) {
        c.preloadCut = true;
        ns_logf_(LOG_ERR,
                 "%s: %s/hosts holds more than %lld host names and addresses, or more than %d "
                 "under one name, the rest is read from the file on each lookup",
                 "makeNameCacheFromQRNHostFile", ns_service_().hostsDirectory, kPreloadMax,
                 kPreloadPerKey);
    }
    return false;
}

// A preload that ran out of memory holds only part of the file: it ends there as a cut one does,
// and what it stored is answered from the file instead.
bool preloadOutOfMemory() {
    Caches &c = caches();
    if (!c.preloadCut) {
        c.preloadCut = true;
        ns_logf_(LOG_ERR, "%s: out of memory, %s/hosts is read from the file on each lookup",
                 "makeNameCacheFromQRNHostFile", ns_service_().hostsDirectory);
    }
    return false;
}

bool preloadName(const char *name, void *arg) {
    static const char *fname = "makeNameCacheFromQRNHostFile";
    auto *line = static_cast<PreloadLine *>(arg);
    if (caches().preloadCut) return false;
    // The line's canonical name is the first name of its official word, as the file reader has it.
    if (line->firstWord && line->official.empty()) line->official = name;
    if (!fitsEntry(name)) return true;  // looked up in the file each time, never cached
    const sockaddr *addr = reinterpret_cast<const sockaddr *>(&line->addr);
    char *key = unifyOfficialName(shortName(name).c_str());
    if (!key) return preloadOutOfMemory();
    int isNew = 0;
    HashEnt *slot = h_addEnt_(&caches().names, key, &isNew);
    std::string k(key);
    std::free(key);
    if (!slot) {
        ns_logf_(LOG_ERR, "%s: %s() failed.", fname, "h_addEnt_");
        return preloadOutOfMemory();
    }
    if (isNew && line->added) line->added->push_back(k);
    if (!listOf(slot)) {
        slot->value = std::calloc(1, sizeof(nameList));
        if (!slot->value) {
            ns_logf_(LOG_ERR, "%s: %s() failed, %s.", fname, "calloc", std::strerror(errno));
            dropIfEmpty(k);
            return preloadOutOfMemory();
        }
    }
    nameList *list = listOf(slot);
    bool exact = false;
    for (int i = 0; i < list->count; ++i) {
        nameCacheEntry *e = list->array[i];
        if (!e) continue;
        if (std::strcmp(e->name, name) == 0) exact = true;
        if (!ns_hostNameEqual_(e->name, name)) continue;
        int held = chainHoldsAddr(e->addresses, addr);
        if (held < 0) {
            // A name this large is left to the file whole rather than answered in part.
            removeName(k);
            return preloadSpend(true);
        }
        if (held == 0) {
            if (!preloadSpend()) return false;
            addrinfo *node = preloadNode(line->addr);
            if (!node) return preloadOutOfMemory();
            insertCacheEntry(e, node, line->official.c_str());
            headOwnLine(e, node, line->official);
        }
    }
    if (!exact) {
        if (list->count >= kPreloadPerKey) {
            removeName(k);
            return preloadSpend(true);
        }
        if (!preloadSpend()) {
            dropIfEmpty(k);
            return false;
        }
        auto *e = static_cast<nameCacheEntry *>(std::calloc(1, sizeof(nameCacheEntry)));
        auto **grown = e ? static_cast<nameCacheEntry **>(std::realloc(
                               list->array, sizeof(nameCacheEntry *) * (list->count + 1)))
                         : nullptr;
        addrinfo *node = grown ? preloadNode(line->addr) : nullptr;
        if (!node) {
            if (!grown)
                ns_logf_(LOG_ERR, "%s: %s() failed, %s.", fname, e ? "realloc" : "calloc",
                         std::strerror(errno));
            std::free(e);
            if (grown) list->array = grown;
            dropIfEmpty(k);
            return preloadOutOfMemory();
        }
        list->array = grown;
        list->array[list->count++] = e;
        std::snprintf(e->name, sizeof e->name, "%s", name);
        insertCacheEntry(e, node, line->official.c_str());
    }
    return true;
}

}  // namespace

void makeNameCacheFromQRNHostFile() {
    static const char *fname = "makeNameCacheFromQRNHostFile";
    if (ns_logClassOn_(LC_TRACE)) ns_logf_(LOG_DEBUG, "%s: Entering...", fname);
    const nsService &s = ns_service_();
    Caches &c = caches();
    if (s.hostCacheDisable || !s.hostsDirectory || !*s.hostsDirectory || c.preloaded) return;
    std::FILE *f = ns_openHostsFile_(fname);
    if (!f) return;
    if (initializeHostCache() != 0) {
        std::fclose(f);
        return;
    }
    c.preloadLeft = kPreloadMax;
    // Each entry's addresses are ordered once the whole file is in. When the cache held nothing
    // before, only the keys made here need it: a walk of every bucket would touch the whole
    // table for a file of a few lines.
    const bool wasEmpty = h_isEmpty_(&c.names) != 0;
    std::vector<std::string> added;
    char *line = nullptr;
    std::size_t cap = 0;
    while (!c.preloadCut && ns_readLine_(f, &line, &cap)) {
        char *cursor = line;
        char *w = ns_nextWord_(&cursor, " \t");
        if (!w) continue;
        PreloadLine pl{};
        pl.added = wasEmpty ? &added : nullptr;
        if (sockaddr_pton(&pl.addr, w) < 0) {
            if (ns_logClassOn_(LC_TRACE))
                ns_logf_(LOG_INFO, "%s: %s() failed.", fname, "sockaddr_pton");
            continue;
        }
        pl.firstWord = true;
        while ((w = ns_nextWord_(&cursor, " \t")) != nullptr) {
            std::string word(w);  // the callback reuses the word buffer
            long long given = ns_forEachRangeName_(word.c_str(), preloadName, &pl);
            if (pl.firstWord && given == 0) break;
            pl.firstWord = false;
        }
    }
    std::free(line);
    std::fclose(f);
    auto order = [&s](nameList *list) {
        if (!list) return;
        for (int i = 0; i < list->count; ++i)
            if (list->array[i] && list->array[i]->addresses) {
                if (s.preferredIpMask)
                    preferAddrinfoStr(&list->array[i]->addresses, s.preferredIpMask);
                sortAddrinfoByFamily(&list->array[i]->addresses, s.familyOptions);
            }
    };
    if (wasEmpty) {
        // A key dropped and made again is listed twice; each entry is ordered once.
        std::sort(added.begin(), added.end());
        added.erase(std::unique(added.begin(), added.end()), added.end());
        for (const std::string &k : added) order(listOf(h_findEnt_(&c.names, k.c_str())));
    } else {
        HashIter it;
        for (HashEnt *e = h_iterStart_(&c.names, &it); e; e = h_iterNext_(&it)) order(listOf(e));
    }
    c.preloaded = true;
}

void ns_updateCache() {
    static const char *fname = "ns_updateCache";
    if (ns_logClassOn_(LC_TRACE)) ns_logf_(LOG_DEBUG, "%s: entering...", fname);
    ns_lock_();
    ns_setError_(0);
    initializeHostCache();
    const nsService &s = ns_service_();
    Caches &c = caches();
    if (s.dhcpEnv && !h_isEmpty_(&c.names) && ns_callRefreshFunc_(nullptr, 86400) != -1) {
        const std::time_t now = plat::timeNow();
        HashIter it;
        for (HashEnt *ent = h_iterStart_(&c.names, &it); ent; ent = h_iterNext_(&it)) {
            nameList *list = listOf(ent);
            if (!list) continue;
            for (int i = 0; i < list->count; ++i) {
                nameCacheEntry *e = list->array[i];
                if (!e || !e->addresses || !e->addresses->ai_canonname) continue;
                if (e->lastRefresh + s.positiveTtl <= now) {
                    e->refreshFlags =
                        ns_callRefreshFunc_(e->addresses->ai_canonname, s.positiveTtl);
                    e->lastRefresh = now;
                }
            }
        }
    }
    ns_unlock_();
}

void ns_deleteEntryByName_(const char *name) {
    static const char *fname = "ns_deleteEntryByName_";
    if (ns_logClassOn_(LC_TRACE))
        ns_logf_(LOG_DEBUG, "%s: entering...for %s", fname, name ? name : "");
    ns_lock_();
    if (name && *name) {
        if (!h_findEnt_(&caches().names, name)) {
            if (ns_logClassOn_(LC_TRACE))
                ns_logf_(LOG_DEBUG, "%s: entry for host %s doesn't exist in cache", fname, name);
        } else {
            removeName(name);
        }
    }
    ns_unlock_();
}

}  // namespace qrn
