// The hostent layer's name-service cache: 6000 slots searched linearly, the oldest returned slot
// replaced first, reloads by TTL and DHCP mode, and the lookups on top of it.
#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "base/confenv.h"
#include "base/error.h"
#include "base/log.h"
#include "base/strutil.h"
#include "net/addrpref.h"
#include "net/hostent.h"
#include "net/hostsfile.h"
#include "net/ns.h"
#include "plat/core.h"
#include "plat/resolver.h"
#include "plat/sock.h"

namespace qrn {

namespace {

// Counts the terminator, so the longest accepted name has 127 characters.
constexpr int kNameLimit = 128;

// Null until initHostNSCache allocates it. The array then stays where it is, but the strings and
// lists inside a slot are freed whenever that slot is reloaded or replaced.
hostNSEnt *g_slots = nullptr;
// Read from the configuration once, when the slots are allocated.
int g_dhcp = 0;
// 0 means that no refresh has run yet.
std::int32_t g_lastFlagsRefresh = 0;

bool traceOn() {
    return (qnLogClass & LC_TRACE) != 0;
}

std::int32_t now32() {
    return static_cast<std::int32_t>(plat::timeNow());
}

// Tells a used slot from a free one; every search relies on this test alone.
bool named(const hostNSEnt &s) {
    return s.host.h_name != nullptr && s.host.h_name[0] != '\0';
}

bool hasAddr(const hostent &h) {
    return h.h_addr_list != nullptr && h.h_addr_list[0] != nullptr;
}

std::string dotted(const void *addr) {
    char text[INET_ADDRSTRLEN] = "";
    if (addr) inet_ntop(AF_INET, addr, text, sizeof text);
    return text;
}

// The variable only has to exist: an empty value switches the resolver off as well.
bool disabledNameServer() {
    return std::getenv("DISABLE_HNAME_SERVER") != nullptr;
}

// With 0, an entry is past its time as soon as the clock shows a later second than its firstLoad.
int shortTtl() {
    return g_dhcp ? 0 : HOSTNS_LONG_TTL;
}

// A negative itemLen copies strings, any other value copies that many bytes per item. A null
// source gives null with ok true, so callers must look at ok to tell it from a failed allocation.
char **copyList(char **src, int itemLen, bool *ok) {
    *ok = true;
    if (src == nullptr) return nullptr;
    int n = 0;
    while (src[n]) ++n;
    // The extra zeroed entry is the null that ends the list.
    auto **out = static_cast<char **>(std::calloc(static_cast<std::size_t>(n) + 1, sizeof(char *)));
    if (out == nullptr) {
        *ok = false;
        return nullptr;
    }
    for (int i = 0; i < n; ++i) {
        if (itemLen < 0) {
            out[i] = strdup(src[i]);
        } else {
            out[i] = static_cast<char *>(std::malloc(static_cast<std::size_t>(itemLen)));
            if (out[i]) std::memcpy(out[i], src[i], static_cast<std::size_t>(itemLen));
        }
        if (out[i] == nullptr) {
            // Gives back the items copied so far, so a failure leaves nothing allocated.
            for (int k = 0; k < i; ++k) std::free(out[k]);
            std::free(out);
            *ok = false;
            return nullptr;
        }
    }
    return out;
}

void freeList(char **list) {
    for (char **p = list; p && *p; ++p) std::free(*p);
    std::free(list);
}

// Stores a record in the slot the find step chose; returns that slot.
hostNSEnt *storeHostNSEnt(const hostNSEnt &record, int found, int oldest, int freeSlot) {
    // Codes 1 and 3 mean that a free slot exists. Code 2 means the cache is full, so the entry
    // with the oldest lastCheck gives way.
    int index = (found == 1 || found == 3) ? freeSlot : oldest;
    hostNSEnt *slot = &g_slots[index];
    // The old contents go first, because the assignment below it copies only pointers. The slot
    // then owns the record's memory, and the caller must not free it.
    freeHostEntFields(slot);
    *slot = record;
    return slot;
}

// Asks the hosts file first and the resolver only when the file has no answer and neither the
// option nor the environment forbids it. On failure the slot keeps what it held.
int loadHostEntByName(const char *name, int options, hostNSEnt *slot) {
    static const char fn[] = "loadHostEntByName";
    if (traceOn())
        qn_log(LOG_DEBUG3, "%s: Enter this routine, load hostent for host <%s>", fn, name);
    hostent *h = my_gethostbyname(name);
    if (h == nullptr && !(options & HNS_NO_NAMESERVER) && !disabledNameServer()) {
        if (traceOn()) qn_log(LOG_DEBUG1, "%s: Calling getHostByNamer_(%s) ...", fn, name);
        h = filteredGetHostByName(name);
    }
    if (h == nullptr) {
        qnerrno = QNE_BAD_HOST;
        return -1;
    }
    return updateHostNSEnt(h, slot);
}

// Compares 4 bytes for each address, so it suits IPv4 records only. A null record or list holds
// nothing.
bool holdsAddr(const hostent *h, const void *addr) {
    for (int i = 0; h && h->h_addr_list && h->h_addr_list[i]; ++i)
        if (std::memcmp(h->h_addr_list[i], addr, 4) == 0) return true;
    return false;
}

// Finds the name of the address, then looks that name up forward, and stores the forward record,
// which can carry more addresses and aliases. Until both lookups have succeeded the slot is not
// touched, so an earlier failure leaves the cached entry intact.
int loadHostEntByAddr(const void *given, int options, hostNSEnt *slot) {
    static const char fn[] = "loadHostEntByAddr";
    // The address may point into this slot's own list, which the reload frees: work on a copy.
    unsigned char copy[4];
    std::memcpy(copy, given, sizeof copy);
    const void *addr = copy;
    std::string text = dotted(addr);
    if (traceOn())
        qn_log(LOG_DEBUG, "%s: Enter this routine, load hostent for host <%s>", fn, text.c_str());
    bool fromResolver = false;
    hostent *h = my_gethostbyaddr(addr);
    bool mayAsk = !(options & HNS_NO_NAMESERVER) && !disabledNameServer();
    if (h == nullptr && mayAsk) {
        if (traceOn()) qn_log(LOG_DEBUG, "%s: Calling gethostbyaddr(%s) ...", fn, text.c_str());
        h = sysGetHostByAddr(addr);
        if (h != nullptr) preferHostentAddrStr(h, paramValue(TAV_PREFERRED_IP_MASK));
        fromResolver = h != nullptr;
    }
    if (h == nullptr) {
        qnerrno = QNE_BAD_HOST;
        return -1;
    }
    // A deep copy is needed here: h lies in static or resolver storage that the lookups further
    // down may overwrite.
    hostNSEnt temp{};
    if (updateHostNSEnt(h, &temp) < 0) return -1;
    std::string reverseName = temp.host.h_name;
    if (fromResolver) {
        // A name from the resolver counts only when its own full forward answer holds the
        // address: an unconfirmed reverse name gains nothing in the cache.
        hostent *forward = sysGetHostByName(reverseName.c_str());
        // The resolver's full answer is used rather than the filtered one, since the filter could
        // drop the very address that has to be confirmed.
        if (!holdsAddr(forward, addr)) {
            freeHostEntFields(&temp);
            qnerrno = QNE_BAD_HOST;
            return -1;
        }
    }
    hostent *h2 = my_gethostbyname(reverseName.c_str());
    // Must be settled before the resolver fallback, which may give h2 a value that did not come
    // from the file.
    bool bothFromFile = h2 != nullptr && !fromResolver;
    if (h2 == nullptr && mayAsk) {
        if (traceOn())
            qn_log(LOG_DEBUG, "%s: Calling filteredGetHostByname(%s) ...", fn, reverseName.c_str());
        h2 = filteredGetHostByName(reverseName.c_str());
    }
    if (h2 == nullptr) {
        freeHostEntFields(&temp);
        qnerrno = QNE_BAD_HOST;
        return -1;
    }
    // The slot takes over temp's memory, so temp must not be freed after this. If the final update
    // fails, the slot still holds the reverse record.
    freeHostEntFields(slot);
    *slot = temp;
    if (holdsAddr(h2, addr) || !bothFromFile) return updateHostNSEnt(h2, slot);
    // Both answers come from the hosts file: the filter may have reduced a host with several
    // lines to one of them, so the queried address joins the record.
    int n = 0;
    while (h2->h_addr_list && h2->h_addr_list[n]) ++n;
    // Room for the n existing addresses, the queried one and the closing null: a host with one
    // address needs 3 entries.
    char **addrs =
        static_cast<char **>(std::calloc(static_cast<std::size_t>(n) + 2, sizeof(char *)));
    // Without memory for the merged list, the forward record is stored without the queried
    // address.
    if (addrs == nullptr) return updateHostNSEnt(h2, slot);
    for (int i = 0; i < n; ++i) addrs[i] = h2->h_addr_list[i];
    addrs[n] = static_cast<char *>(const_cast<void *>(addr));
    hostent merged = *h2;
    merged.h_addr_list = addrs;
    int rc = updateHostNSEnt(&merged, slot);
    // Only the pointer array is freed. Its entries belong to h2 and to the local copy, and
    // updateHostNSEnt has made its own copies.
    std::free(addrs);
    return rc;
}

void exitTrace(const char *fn, const hostNSEnt *slot) {
    if (!traceOn()) return;
    if (slot == nullptr)
        qn_log(LOG_DEBUG3, "%s: Exit this routine, hostNSCacheEntP = NULL", fn);
    else if (hasAddr(slot->host))
        qn_log(LOG_DEBUG3, "%s: Exit this routine, official = %s, addr = %s", fn, slot->host.h_name,
               dotted(slot->host.h_addr_list[0]).c_str());
    else
        qn_log(LOG_DEBUG3, "%s: Exit this routine, official = %s, addr = NULL", fn,
               slot->host.h_name ? slot->host.h_name : "");
}

}  // namespace

// ---- slots ------------------------------------------------------------------------------------

int initHostNSCache() {
    // Zeroed memory makes each slot free, since a null name marks a free one. Later calls return
    // at once, so a changed DHCP setting is not picked up.
    if (g_slots != nullptr) return 0;
    g_slots = static_cast<hostNSEnt *>(std::calloc(HOSTNS_CACHE_SIZE, sizeof(hostNSEnt)));
    if (g_slots == nullptr) {
        qnerrno = QNE_NO_MEM;
        return -1;
    }
    char v[8];
    (void)initenv_(nullptr, nullptr);  // the switch is a key of the configuration
    g_dhcp =
        (getBaseParamText("QRN_DHCP_ENV", v, sizeof v) && (v[0] == 'y' || v[0] == 'Y')) ? 1 : 0;
    if (g_dhcp) qn_log(LOG_DEBUG, "%s: Enable DHCP support", "initHostNSCache");
    return 0;
}

int isHostNSDhcpEnv_() {
    initHostNSCache();
    return g_dhcp;
}

// The answer -1 stands for "no flags known": updateHostNSEnt turns it into 0, and
// refreshHostNSFlags stops before it changes a slot.
int callHostCheckFunc(const char *, int) {
    return -1;
}

void refreshHostNSFlags() {
    if (!isHostNSDhcpEnv_() || g_slots == nullptr) return;
    std::int32_t now = now32();
    if (g_lastFlagsRefresh != 0 && now - g_lastFlagsRefresh < HOSTNS_LONG_TTL) return;
    // Stamped before the callback is tried, so a missing callback is also asked only once a day.
    g_lastFlagsRefresh = now;
    if (callHostCheckFunc(nullptr, HOSTNS_LONG_TTL) == -1) return;
    for (int i = 0; i < HOSTNS_CACHE_SIZE; ++i)
        if (named(g_slots[i]))
            g_slots[i].flags = callHostCheckFunc(g_slots[i].host.h_name, HOSTNS_LONG_TTL);
}

// Clearing the host after the frees marks the slot as free and makes a second call harmless. Flags
// and times keep their values.
void freeHostEntFields(hostNSEnt *slot) {
    if (slot == nullptr) return;
    std::free(slot->host.h_name);
    freeList(slot->host.h_aliases);
    freeList(slot->host.h_addr_list);
    slot->host = hostent{};
}

// Does not free what slot->host pointed to before, so it must be given an empty slot; callers here
// copy into a fresh one and swap afterwards.
int copyHostEnt(hostNSEnt *slot, const hostent *record) {
    if (slot == nullptr || record == nullptr) return -1;
    hostent h{};
    h.h_name = putstr_(record->h_name);
    bool okA = true, okB = true;
    // Each later copy is tried only if the earlier ones worked, and the check further down frees
    // whatever was made.
    h.h_aliases = h.h_name ? copyList(record->h_aliases, -1, &okA) : nullptr;
    h.h_addr_list =
        (h.h_name && okA) ? copyList(record->h_addr_list, record->h_length, &okB) : nullptr;
    if (h.h_name == nullptr || !okA || !okB) {
        std::free(h.h_name);
        freeList(h.h_aliases);
        freeList(h.h_addr_list);
        return -1;
    }
    h.h_addrtype = record->h_addrtype;
    h.h_length = record->h_length;
    slot->host = h;
    return 0;
}

// Prepares the new name and the full copy first and frees the old contents only then, so a failure
// leaves the slot as it was.
int updateHostNSEnt(const hostent *record, hostNSEnt *slot) {
    char *name = unifyOfficialName(record->h_name ? record->h_name : "");
    if (name == nullptr) {
        qn_log(LOG_ERR, "%s: strdup for hname failed", "updateHostNSEnt");
        qnerrno = QNE_NO_MEM;
        return -1;
    }
    // Flags belong to the name: a reload under the same official name keeps them, another name
    // asks the callback again.
    int flags = slot->flags;
    if (!named(*slot) || std::strcmp(slot->host.h_name, name) != 0) {
        int f = callHostCheckFunc(name, -1);
        flags = f == -1 ? 0 : f;
    }
    hostNSEnt fresh{};
    if (copyHostEnt(&fresh, record) < 0) {
        std::free(name);
        qnerrno = QNE_NO_MEM;
        return -1;
    }
    // The copied name is replaced by the unified one, which the slot owns from here on.
    std::free(fresh.host.h_name);
    fresh.host.h_name = name;
    freeHostEntFields(slot);
    slot->host = fresh.host;
    slot->flags = flags;
    slot->firstLoad = slot->lastCheck = now32();
    return 0;
}

// Gives a slot that has a name but no address. Both lists exist and hold only their closing null,
// so code walking them needs no special case, while hasAddr reports false.
int initEmptyHostNSEnt(const char *name, int flags, hostNSEnt *slot) {
    char *n = putstr_(name);
    auto **aliases = static_cast<char **>(std::calloc(1, sizeof(char *)));
    auto **addrs = static_cast<char **>(std::calloc(1, sizeof(char *)));
    if (n == nullptr || aliases == nullptr || addrs == nullptr) {
        std::free(n);
        std::free(aliases);
        std::free(addrs);
        qnerrno = QNE_NO_MEM;
        return -1;
    }
    freeHostEntFields(slot);
    slot->host.h_name = n;
    slot->host.h_aliases = aliases;
    slot->host.h_addr_list = addrs;
    slot->host.h_addrtype = AF_INET;
    slot->host.h_length = 4;
    slot->flags = flags;
    slot->firstLoad = slot->lastCheck = now32();
    return 0;
}

namespace {

// One pass finds the match and, in case there is none, the two candidates for storing. With slots
// 0 to 2 last checked at 50, 20 and 30 and slot 3 free, a miss gives oldest 1, free slot 3 and
// code 1. On a hit only index is set.
template <typename Match>
int findSlot(Match match, int *index, int *oldest, int *freeSlot) {
    int firstFree = -1, old = -1, namedCount = 0;
    for (int i = 0; i < HOSTNS_CACHE_SIZE; ++i) {
        const hostNSEnt &s = g_slots[i];
        if (!named(s)) {
            if (firstFree < 0) firstFree = i;
            continue;
        }
        ++namedCount;
        if (match(s)) {
            if (index) *index = i;
            return 0;
        }
        // The strict comparison keeps the lower index when two times are equal.
        if (old < 0 || s.lastCheck < g_slots[old].lastCheck) old = i;
    }
    if (oldest) *oldest = old < 0 ? 0 : old;
    if (freeSlot) *freeSlot = firstFree < 0 ? 0 : firstFree;
    if (namedCount == 0) return 3;
    return firstFree >= 0 ? 1 : 2;
}

// Whether a cached entry is loaded again: when the caller forces it, or past its time to live
// (with DHCP, only when the caller asks for the expiry check).
bool dueReload(const hostNSEnt &slot, int options, std::int32_t now) {
    // Either bit of 0x9 gives the entry the one-day limit in DHCP mode too. Age counts from
    // firstLoad, so frequent use does not prolong it: loaded at 100000, an entry is kept at 186400
    // and due at 186401.
    int ttl = (slot.flags & 0x9) ? HOSTNS_LONG_TTL : shortTtl();
    return (options & HNS_FORCE_RELOAD) ||
           (now - slot.firstLoad > ttl && (!g_dhcp || (options & HNS_EXPIRY_CHECK)));
}

}  // namespace

// A null name or a failed allocation returns 3 without setting the outputs, so callers start them
// at 0.
int findHostNSEntByName(const char *name, int *index, int *oldest, int *freeSlot) {
    if (initHostNSCache() < 0 || name == nullptr) return 3;
    return findSlot(
        [name](const hostNSEnt &s) {
            if (ns_hostNameEqual_(s.host.h_name, name)) return true;
            for (char **a = s.host.h_aliases; a && *a; ++a) {
                if (ns_hostNameEqual_(*a, name)) return true;
                // Only an alias containing '[' is tried as a range, and only after the plain
                // comparison has failed.
                if (std::strchr(*a, '[') && isHostInRange(name, *a)) return true;
            }
            return false;
        },
        index, oldest, freeSlot);
}

int findHostNSEntByAddr(const void *addr, int *index, int *oldest, int *freeSlot) {
    if (initHostNSCache() < 0 || addr == nullptr) return 3;
    return findSlot([addr](const hostNSEnt &s) { return holdsAddr(&s.host, addr); }, index, oldest,
                    freeSlot);
}

// ---- lookups ----------------------------------------------------------------------------------

hostNSEnt *getHostNSEntByName(const char *name, int options) {
    static const char fn[] = "getHostNSEntByName";
    if (traceOn())
        qn_log(LOG_DEBUG3, "%s: Enter this routine, hostName = %s, options = %d", fn,
               name ? name : "", options);
    if (name == nullptr) {
        qnerrno = QNE_BAD_ARGS;
        qn_log(LOG_ERR, "%s Exiting: hostName == NULL, %M", fn);
        return nullptr;
    }
    if (initHostNSCache() < 0) {
        qn_log(LOG_ERR, "%s: %s() failed. %M.", fn, "initHostNSCache");
        return nullptr;
    }
    int index = 0, oldest = 0, freeSlot = 0;
    int found = findHostNSEntByName(name, &index, &oldest, &freeSlot);
    std::int32_t now = now32();
    if (found == 0) {
        hostNSEnt *slot = &g_slots[index];
        bool reloaded = true;
        if (!(options & HNS_CACHE_ONLY)) {
            if (dueReload(*slot, options, now))
                reloaded = loadHostEntByName(name, options, slot) == 0;
        }
        // After a failed reload the old entry is still returned, but without a new lastCheck, so
        // it moves closer to being replaced. Its firstLoad stays too, so the next lookup that
        // checks its age tries again.
        if (reloaded) slot->lastCheck = now;
        exitTrace(fn, slot);
        return slot;
    }
    hostNSEnt record{};
    if (!(options & HNS_CACHE_ONLY) && loadHostEntByName(name, options, &record) < 0) {
        bool stored = false;
        // In DHCP mode an unknown host may still get an entry without an address, when the
        // callback's flags have 0x2 set and 0x8 clear.
        if (qnerrno == 46 && g_dhcp) {
            char *unified = unifyOfficialName(name);
            int flags = unified ? callHostCheckFunc(unified, HOSTNS_LONG_TTL) : -1;
            // -1 has to be ruled out first, because all its bits are set and it would pass the
            // test for 0x2.
            if (flags != -1 && (flags & 0x2) && !(flags & 0x8))
                stored = initEmptyHostNSEnt(unified, flags, &record) == 0;
            std::free(unified);
        }
        if (!stored) {
            freeHostEntFields(&record);
            exitTrace(fn, nullptr);
            return nullptr;
        }
    }
    // With HNS_CACHE_ONLY the record is still empty here, so the caller gets a cleared slot
    // without a name. setHostEntry_ relies on this to obtain a place to fill.
    hostNSEnt *slot = storeHostNSEnt(record, found, oldest, freeSlot);
    exitTrace(fn, slot);
    return slot;
}

// Works like the lookup by name, with two differences: a failed reload returns null instead of the
// old entry, and a miss with HNS_CACHE_ONLY returns null without using up a slot.
hostNSEnt *getHostNSEntByAddr(const void *addr, int options) {
    static const char fn[] = "getHostNSEntByAddr";
    if (traceOn())
        qn_log(LOG_DEBUG2, "%s: Enter this routine, hostAddr = %s, options = %d", fn,
               dotted(addr).c_str(), options);
    if (addr == nullptr) {
        qnerrno = QNE_BAD_ARGS;
        qn_log(LOG_ERR, "Exiting %s: hostAddr == NULL, %M", fn);
        return nullptr;
    }
    if (initHostNSCache() < 0) {
        qn_log(LOG_ERR, "%s: %s() failed. %M.", fn, "initHostNSCache");
        return nullptr;
    }
    int index = 0, oldest = 0, freeSlot = 0;
    int found = findHostNSEntByAddr(addr, &index, &oldest, &freeSlot);
    std::int32_t now = now32();
    if (found == 0) {
        hostNSEnt *slot = &g_slots[index];
        if (!(options & HNS_CACHE_ONLY)) {
            if (dueReload(*slot, options, now)) {
                if (loadHostEntByAddr(addr, options, slot) < 0) {
                    qn_log(LOG_WARNING,
                           "%s: failed to update expired cache for host <%s>.  Keeping old cache "
                           "entry.",
                           fn, slot->host.h_name);
                    // The slot keeps its contents and times, so the next lookup that finds it due
                    // tries the reload again.
                    exitTrace(fn, nullptr);
                    return nullptr;
                }
            }
        }
        slot->lastCheck = now;
        exitTrace(fn, slot);
        return slot;
    }
    hostNSEnt record{};
    if (!(options & HNS_CACHE_ONLY) && loadHostEntByAddr(addr, options, &record) < 0) {
        exitTrace(fn, nullptr);
        return nullptr;
    }
    if (options & HNS_CACHE_ONLY) return nullptr;  // an address alone names no slot
    hostNSEnt *slot = storeHostNSEnt(record, found, oldest, freeSlot);
    exitTrace(fn, slot);
    return slot;
}

hostent *Gethostbyname_(const char *name) {
    return Gethostbyname_ex_(name, 0);
}

hostent *Gethostbyname_ex_(const char *name, int options) {
    if (name == nullptr) {
        qnerrno = QNE_BAD_ARGS;
        return nullptr;
    }
    // Checked before the copy, so that the name and its terminator fit into lower.
    if (std::strlen(name) >= kNameLimit) {
        qnerrno = QNE_BAD_HOST;
        return nullptr;
    }
    char lower[kNameLimit];
    std::memcpy(lower, name, std::strlen(name) + 1);
    strToLower(lower);
    // The added bit makes DHCP mode reload an aged entry; without DHCP the age is checked anyway.
    hostNSEnt *slot = getHostNSEntByName(lower, options | HNS_EXPIRY_CHECK);
    return slot && hasAddr(slot->host) ? &slot->host : nullptr;
}

// The length and type are ignored: addr is read as 4 bytes of IPv4.
hostent *Gethostbyaddr_(const void *addr, int, int) {
    hostNSEnt *slot = getHostNSEntByAddr(addr, HNS_EXPIRY_CHECK);
    return slot ? &slot->host : nullptr;
}

// An entry without an address counts as found. In DHCP mode a cached name is accepted whatever its
// age, since no expiry check is asked for.
int isValidHost_(const char *name) {
    return getHostNSEntByName(name, 0) != nullptr ? 1 : 0;
}

char *getHostOfficialByName_(const char *name) {
    hostNSEnt *slot = getHostNSEntByName(name, 0);
    return slot ? slot->host.h_name : nullptr;
}

char *getHostOfficialByAddr_(const void *addr) {
    hostNSEnt *slot = getHostNSEntByAddr(addr, HNS_EXPIRY_CHECK);
    return slot ? slot->host.h_name : nullptr;
}

// The result points into the slot, so it must be copied before another lookup can reload or
// replace the entry.
char *getHostFirstAddr_(const char *name) {
    hostNSEnt *slot = getHostNSEntByName(name, HNS_EXPIRY_CHECK);
    return slot && hasAddr(slot->host) ? slot->host.h_addr_list[0] : nullptr;
}

hostent *getHostEntryByName_(const char *name) {
    hostNSEnt *slot = getHostNSEntByName(name, HNS_EXPIRY_CHECK);
    return slot && hasAddr(slot->host) ? &slot->host : nullptr;
}

hostent *getHostEntryByAddr_(const void *addr) {
    hostNSEnt *slot = getHostNSEntByAddr(addr, HNS_EXPIRY_CHECK);
    return slot ? &slot->host : nullptr;
}

char *refreshHostAddr_(const char *name) {
    hostNSEnt *slot = getHostNSEntByName(name, HNS_FORCE_RELOAD);
    return slot && hasAddr(slot->host) ? slot->host.h_addr_list[0] : nullptr;
}

// Gives null when the reload fails, because getHostNSEntByAddr does not return an outdated entry.
char *refreshHostName_(const void *addr) {
    hostNSEnt *slot = getHostNSEntByAddr(addr, HNS_FORCE_RELOAD);
    return slot ? slot->host.h_name : nullptr;
}

hostNSEnt *setHostEntry_(const hostent *record) {
    static const char fn[] = "setHostEntry_";
    if (record == nullptr || record->h_name == nullptr) {
        qnerrno = QNE_BAD_ARGS;
        return nullptr;
    }
    // Looks only in the cache: this returns the host's present slot or a cleared one, and no
    // lookup can replace the caller's data.
    hostNSEnt *slot = getHostNSEntByName(record->h_name, HNS_CACHE_ONLY);
    if (slot == nullptr) {
        qn_log(LOG_DEBUG, "%s: getHostNSEntByName() failed for host: <%s>, %M", fn, record->h_name);
        return nullptr;
    }
    char *name = unifyOfficialName(record->h_name);
    if (name == nullptr) {
        qnerrno = QNE_NO_MEM;
        return nullptr;
    }
    // Flags survive only when the slot already carried this official name; a cleared slot starts
    // with 0.
    int flags = named(*slot) && std::strcmp(slot->host.h_name, name) == 0 ? slot->flags : 0;
    if (hasAddr(*record)) {
        hostNSEnt fresh{};
        if (copyHostEnt(&fresh, record) < 0) {
            std::free(name);
            qnerrno = QNE_NO_MEM;
            return nullptr;
        }
        std::free(fresh.host.h_name);
        // The slot now owns name, so it is not freed on this path. On the path without an address
        // initEmptyHostNSEnt makes its own copy, and name is freed here.
        fresh.host.h_name = name;
        freeHostEntFields(slot);
        slot->host = fresh.host;
        slot->flags = flags;
        slot->firstLoad = slot->lastCheck = now32();
        return slot;
    }
    int rc = initEmptyHostNSEnt(name, flags, slot);
    std::free(name);
    return rc == 0 ? slot : nullptr;
}

// VIRTUAL_HOSTNAME is read on each call and wins over a name kept earlier. It is copied as it
// stands, without being made official, into the same buffer that keeps the system name.
char *getMyHostName_() {
    static char buf[kNameLimit];
    if (const char *v = std::getenv("VIRTUAL_HOSTNAME")) {
        if (std::strlen(v) >= sizeof buf) {
            qnerrno = QNE_BAD_HOST;
            return nullptr;
        }
        std::memcpy(buf, v, std::strlen(v) + 1);
        return buf;
    }
    if (buf[0] != '\0') return buf;
    char sys[256];
    if (plat::gethostname(sys, sizeof sys) != 0) {
        qnerrno = QNE_BAD_HOST;
        return nullptr;
    }
    const char *official = getHostOfficialByName_(sys);
    // The name must leave room for its terminator, so 127 characters is the most that fits.
    if (official == nullptr || std::strlen(official) >= sizeof buf) {
        buf[0] = '\0';
        qnerrno = QNE_BAD_HOST;
        return nullptr;
    }
    std::memcpy(buf, official, std::strlen(official) + 1);
    return buf;
}

// Works on a copy because the display name must not enter the cache, where later searches by name
// would compare against it.
hostent *getHostByPort_(const sockaddr *addr, const servent *port, int defaultPort) {
    static hostNSEnt copy{};
    if (addr == nullptr || addr->sa_family != AF_INET) {
        qnerrno = QNE_BAD_ARGS;
        return nullptr;
    }
    const auto *in = reinterpret_cast<const sockaddr_in *>(addr);
    hostNSEnt *slot = getHostNSEntByAddr(&in->sin_addr, 0);
    if (slot == nullptr) return nullptr;
    std::string name = slot->host.h_name ? slot->host.h_name : "";
    // Cuts off a port that the cached name may already carry, so that "h:80" does not become
    // "h:80:3300".
    name = name.substr(0, name.find(':'));
    int shown;
    bool same;
    if (port == nullptr) {
        // Both values are in network order here, so they compare directly. With a default of 3200,
        // an address with port 3300 shows as "h:3300" and one with port 3200 as "h".
        same = in->sin_port == static_cast<in_port_t>(defaultPort);
        shown = ntohs(in->sin_port);
    } else {
        shown = ntohs(static_cast<std::uint16_t>(port->s_port));
        same = shown == ntohs(static_cast<std::uint16_t>(defaultPort));
    }
    std::string display = same ? name : name + ":" + std::to_string(shown);
    // Completed before the static record is released, so on failure the record handed out by the
    // last call stays usable.
    hostNSEnt fresh{};
    if (copyHostEnt(&fresh, &slot->host) < 0) {
        qnerrno = QNE_NO_MEM;
        return nullptr;
    }
    std::free(fresh.host.h_name);
    fresh.host.h_name = strdup(display.c_str());
    if (fresh.host.h_name == nullptr) {
        freeHostEntFields(&fresh);
        qnerrno = QNE_NO_MEM;
        return nullptr;
    }
    freeHostEntFields(&copy);
    copy = fresh;
    return &copy.host;
}

// Answers that are not IPv4 count as not found, because the cache compares and stores addresses of
// 4 bytes.
hostent *sysGetHostByName(const char *name) {
    if (name == nullptr) return nullptr;
    hostent *h = plat::gethostbyname(name);
    return h && h->h_addrtype == AF_INET && h->h_length == 4 ? h : nullptr;
}

hostent *sysGetHostByAddr(const void *addr) {
    if (addr == nullptr) return nullptr;
    hostent *h = plat::gethostbyaddr(static_cast<const char *>(addr), 4, AF_INET);
    return h && h->h_addrtype == AF_INET && h->h_length == 4 ? h : nullptr;
}

}  // namespace qrn
