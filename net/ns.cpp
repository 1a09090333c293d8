/*
 * Resolves host names to address chains, addresses to official names, and finds the local host's
 * own name. Settings, the stored own name and the error slot live in one shared service object,
 * which ns_init_ fills from text parameters. The cached lookups take a re-entrant lock, clear the
 * calling thread's last error and pass a shortened, lower-cased name to the cache. Uncached
 * lookups try the hosts file, then the system resolver, whose chain is copied into this module's
 * own allocation and reordered. Callers own the chains they receive and release them with
 * ns_freeAddrinfo_.
 */
#include "net/ns.h"

#include <netdb.h>
#include <netinet/in.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "base/nomem.h"
#include "net/addrpref.h"
#include "net/hostsfile.h"
#include "net/nscache.h"
#include "net/sockaddr.h"
#include "plat/resolver.h"
#include "plat/sock.h"
#include "plat/sync.h"
#include "plat/thread.h"

namespace qrn {
namespace {

constexpr nsService defaults() {
    nsService s{};
    // ns_init_ passes the same 86400 and 20 to parseTtl as the values for an unset text, so a
    // change here has to be made there too.
    s.positiveTtl = 86400;
    s.negativeTtl = 20;
    return s;
}
// Constant-initialised: usable by any other module's start-up code.
constinit nsService g_ns = defaults();

// The once flag tells that the allocation was tried, g_slotReady that it worked. Without a slot,
// setting an error does nothing and reading one gives 0.
std::once_flag g_slotOnce;
bool g_slotReady = false;

// One re-entrant critical section for the process, set up once whichever thread comes first.
plat::CRITICAL_SECTION g_cs;
std::once_flag g_csOnce;
volatile plat::LONG g_csReady = 0;

// Holds the service lock for a scope, so that early returns release it. The lock must be
// re-entrant because lookups nest: ns_getHostNameByName_ holds it while ns_getAddrinfoByName_ and
// ns_freeAddrinfo_ take it again. Copying is deleted since a copy would unlock a second time.
struct Locked {
    Locked() { ns_lock_(); }
    ~Locked() { ns_unlock_(); }
    Locked(const Locked &) = delete;
    Locked &operator=(const Locked &) = delete;
};

constexpr const char *kMaskWarning = "TAV_PREFERRED_IP_MASK is malformed/not valid";

// The old text is freed before the new one is copied, so value must not point into *slot. When
// strdup fails the setting ends up NULL, the same as unset.
void replaceCopy(char **slot, const char *value) {
    std::free(*slot);
    *slot = value ? strdup(value) : nullptr;
}

bool isYes(const char *text) {
    return text && (text[0] == 'y' || text[0] == 'Y');
}

// A TTL text: unset gives the default; a value >= 0 with at least one digit replaces the current
// value; anything else keeps it.
int parseTtl(const char *text, int current, int dflt) {
    if (!text) return dflt;
    char *end = nullptr;
    errno = 0;
    long v = std::strtol(text, &end, 10);
    bool digits = false;
    // strtol leaves end at text when it converts nothing, so no digit is found and the current
    // value stays. Thus "300s" gives 300, "abc" and "-5" keep the current value, and a number
    // beyond int gives INT_MAX.
    for (const char *p = text; p < end; ++p) digits = digits || std::isdigit((unsigned char)*p);
    if (!digits || v < 0) return current;
    return v > INT_MAX || errno == ERANGE ? INT_MAX : static_cast<int>(v);
}

std::string addrText(const sockaddr *addr, bool withPort, const char *unknown) {
    // The 16 bytes beyond the longest IPv6 text leave room for the port and its punctuation.
    char text[INET6_ADDRSTRLEN + 16];
    if (addr && sockaddr_ntop(addr, text, sizeof text, withPort ? 1 : 0)) return text;
    return unknown;
}

void copyCut(char *buf, int len, const char *src) {
    // len must be positive, because a negative one would turn into a huge size; callers test it
    // first. The result is cut to len-1 characters and terminated: with len 4, "alpha" becomes
    // "alp". A NULL src gives an empty text.
    std::snprintf(buf, static_cast<std::size_t>(len), "%s", src ? src : "");
}

bool chainHolds(const addrinfo *chain, const sockaddr *addr) {
    for (const addrinfo *n = chain; n; n = n->ai_next)
        if (n->ai_addr && sockaddr_cmpAddrMapped(n->ai_addr, addr) == 0) return true;
    return false;
}

void traceEntry(const char *fname, const char *what) {
    if (!ns_logClassOn_(LC_TRACE)) return;
    if (what)
        ns_logf_(LOG_DEBUG, "%s: entering...for %s", fname, what);
    else
        ns_logf_(LOG_DEBUG, "%s: entering...", fname);
}

}  // namespace

nsService &ns_service_() {
    return g_ns;
}

// ---- lock and last error ----------------------------------------------------------------------

void ns_lock_() {
    // The critical section is made by the first lock taken, so no set-up call has to come before
    // it.
    std::call_once(g_csOnce, [] {
        plat::InitializeCriticalSection(&g_cs);
        plat::InterlockedExchange(&g_csReady, 1);
    });
    plat::EnterCriticalSection(&g_cs);
}

void ns_unlock_() {
    plat::LeaveCriticalSection(&g_cs);
}

// Returns 0 or the system's error code; on failure *slot keeps its old value.
int ns_tlsAlloc_(plat::DWORD *slot, void (*destructor)(void *)) {
    plat::DWORD index = plat::TlsAlloc();
    if (index == plat::TLS_OUT_OF_INDEXES) return static_cast<int>(plat::GetLastError());
    // A thread's cell is freed when the thread ends.
    if (destructor) plat::TlsSetDestructor(index, destructor);
    *slot = index;
    return 0;
}

int ns_tlsFree_(plat::DWORD *slot) {
    return plat::TlsFree(*slot) ? 0 : static_cast<int>(plat::GetLastError());
}

void ns_initErrorSlot_() {
    // The flag counts as used even when the allocation fails, so a failed attempt is not repeated.
    std::call_once(g_slotOnce, [] {
        if (ns_tlsAlloc_(&g_ns.errorSlot, std::free) == 0) g_slotReady = true;
    });
}

int ns_getLastError_(plat::DWORD slot) {
    auto *cell = static_cast<int *>(plat::TlsGetValue(slot));
    // A thread that has not set an error yet has no cell and reads as 0.
    return cell ? *cell : 0;
}

int ns_setLastError_(plat::DWORD slot, int value) {
    // The thread's cell, once made, is reused: setting the error cannot fail for want of memory
    // in the middle of a lookup that already ran out of it.
    if (auto *held = static_cast<int *>(plat::TlsGetValue(slot))) {
        *held = value;
        return 0;
    }
    // Reached on a thread's first error only. Lookups begin with ns_setError_(0), so the cell
    // normally exists before anything can fail. It then belongs to the slot, whose destructor
    // frees it at thread end.
    auto *cell = static_cast<int *>(std::malloc(sizeof(int)));
    if (!cell) return -1;
    *cell = value;
    void *old = plat::TlsGetValue(slot);
    if (!plat::TlsSetValue(slot, cell)) {
        std::free(cell);
        return static_cast<int>(plat::GetLastError());
    }
    std::free(old);
    return 0;
}

void ns_freeLastErrorCell_(plat::DWORD slot) {
    void *old = plat::TlsGetValue(slot);
    // The slot is emptied before the cell is freed, otherwise the slot's destructor would free the
    // same cell again when the thread ends.
    plat::TlsSetValue(slot, nullptr);
    std::free(old);
}

void ns_setError_(int value) {
    ns_initErrorSlot_();
    if (g_slotReady) ns_setLastError_(g_ns.errorSlot, value);
}

// Besides returning the calling thread's error, this publishes it in globalError. That copy
// therefore shows the value of the last thread that asked, not of the last one that failed.
int ns_lastError_() {
    ns_initErrorSlot_();
    int v = g_slotReady ? ns_getLastError_(g_ns.errorSlot) : 0;
    // Any thread may ask without the lock: the shared copy must not be a data race.
    std::atomic_ref<int>(g_ns.globalError).store(v, std::memory_order_relaxed);
    return v;
}

// ---- logging ----------------------------------------------------------------------------------

void ns_log_(int level, const char *text) {
    if (g_ns.logFunc && text && *text) g_ns.logFunc(level, text);
}

void ns_logf_(int level, const char *fmt, ...) {
    if (!g_ns.logFunc) return;
    // Kept so that a caller can log first and still examine errno afterwards; the later restores
    // also give the formatting the caller's value.
    int saved = errno;
    va_list ap;
    va_start(ap, fmt);
    // The first vsnprintf uses up ap, so the second pass for a long text needs a list of its own,
    // taken beforehand.
    va_list ap2;
    va_copy(ap2, ap);
    char small[512];
    errno = saved;
    int n = std::vsnprintf(small, sizeof small, fmt, ap);
    va_end(ap);
    if (n < 0) {
        va_end(ap2);
        return;
    }
    // n leaves out the terminator: 511 characters still fit in the 512 bytes, while 512 characters
    // go through the second pass with a buffer of 513.
    if (static_cast<std::size_t>(n) < sizeof small) {
        va_end(ap2);
        ns_log_(level, small);
    } else {
        std::vector<char> big(static_cast<std::size_t>(n) + 1);
        errno = saved;
        std::vsnprintf(big.data(), big.size(), fmt, ap2);
        va_end(ap2);
        ns_log_(level, big.data());
    }
    errno = saved;
}

// Looks at the mask alone, not at whether a log function is set. Callers ask first to avoid
// building address texts that nobody reads.
bool ns_logClassOn_(unsigned int cls) {
    return (g_ns.logMask & cls) != 0;
}

const char *ns_errorText_(int code) {
    switch (code) {
        case 0:
            return "no error";
        // Stands for failures without a resolver code, such as lack of memory or a reverse answer
        // that the name's own addresses do not confirm.
        case -1:
            return "the lookup failed";
        case plat::WSAHOST_NOT_FOUND:
            return "No such host is known.";
        case plat::WSATRY_AGAIN:
            return "This is usually a temporary error during hostname resolution and means that "
                   "the local server did not receive a response from an authoritative server.";
        case plat::WSANO_RECOVERY:
            return "A non-recoverable error occurred during a database lookup.";
        case plat::WSANO_DATA:
            return "The requested name is valid, but no data of the requested "
                   "type was found.";
        case plat::WSANOTINITIALISED:
            return "Either the application has not called WSAStartup, or WSAStartup failed.";
        case plat::WSAEAFNOSUPPORT:
            return "An address incompatible with the requested protocol was used.";
        default:
            return "unknown error";
    }
}

// ---- text helpers -----------------------------------------------------------------------------

char *unifyOfficialName(const char *name) {
    // Returns a malloc'ed text the caller frees, or NULL. With the suffix "example.com" (11
    // characters), "Node1.Example.com" (17) is cut at 6, the dot before it moves the cut to 5, and
    // lower-casing gives "node1".
    if (!name) return nullptr;
    char *out = strdup(name);
    if (!out) {
        ns_logf_(LOG_ERR, "%s: strdup(%s) failed, %s", "unifyOfficialName", name,
                 std::strerror(errno));
        return nullptr;
    }
    std::size_t len = std::strlen(out);
    if (const unsigned char *p = g_ns.stripDomains) {
        // Each entry is a length byte followed by that many characters, and a zero length ends the
        // list. The first match ends the search, so order matters: with "com" listed before
        // "example.com", "a.example.com" becomes "a.example".
        for (; *p; p += 1 + *p) {
            std::size_t sl = *p;
            const char *suffix = reinterpret_cast<const char *>(p + 1);
            // The strict comparison keeps a name that equals the suffix from being cut away
            // entirely by it.
            if (sl < len && strncasecmp(out + len - sl, suffix, sl) == 0) {
                std::size_t cut = len - sl;
                if (cut > 0 && out[cut - 1] == '.') --cut;
                out[cut] = '\0';
                break;
            }
        }
    }
    // The cast is needed because tolower is undefined for negative values other than EOF, which
    // bytes above 127 can be in a plain char.
    for (char *c = out; *c; ++c) *c = static_cast<char>(std::tolower((unsigned char)*c));
    return out;
}

// Compares the shorter length without regard to case, then requires each name to end or have a dot
// there. So "node1" equals "node1.example.com" but not "node10". The relation is not transitive:
// "node1.a" and "node1.b" both equal "node1" yet differ from each other.
int ns_hostNameEqual_(const char *a, const char *b) {
    if (!a || !b) return 0;
    std::size_t la = std::strlen(a), lb = std::strlen(b), n = la < lb ? la : lb;
    if (strncasecmp(a, b, n) != 0) return 0;
    return (a[n] == '\0' || a[n] == '.') && (b[n] == '\0' || b[n] == '.') ? 1 : 0;
}

int ns_boundedStrcat_(char *dst, std::size_t size, const char *src) {
    if (!src || !dst || size == 0) return -1;
    // A dst without a terminator inside size is refused unchanged. Otherwise whatever fits is
    // appended and terminated, and -1 tells that it was cut: with size 8 and "abc" in dst, room is
    // 4, so "defgh" leaves "abcdefg".
    std::size_t dl = strnlen(dst, size);
    if (dl >= size) return -1;
    std::size_t sl = std::strlen(src), room = size - 1 - dl, n = sl < room ? sl : room;
    std::memcpy(dst + dl, src, n);
    dst[dl + n] = '\0';
    return n == sl ? 0 : -1;
}

// ---- set-up and settings ----------------------------------------------------------------------

int ns_setStripDomains_(const char *text) {
    if (!text) {
        std::free(g_ns.stripDomains);
        g_ns.stripDomains = nullptr;
        return 1;
    }
    // Turns the colon-separated text into the packed form unifyOfficialName walks: "a.com:b.org"
    // becomes 5, "a.com", 5, "b.org", 0.
    std::string list;
    std::string_view t(text);
    std::size_t pos = 0;
    while (pos <= t.size()) {
        std::size_t colon = t.find(':', pos);
        if (colon == std::string_view::npos) colon = t.size();
        std::string_view item = t.substr(pos, colon - pos);
        pos = colon + 1;
        // An empty item, as in "a::b", would write a zero length byte and so end the list early.
        if (item.empty()) continue;
        if (item.size() > 127) {
            // The list's length byte cannot hold it.
            ns_logf_(LOG_ERR, "%s: domain suffix <%.*s...> is longer than 127 characters, ignored",
                     "ns_setStripDomains_", 32, item.data());
            continue;
        }
        list.push_back(static_cast<char>(item.size()));
        list.append(item);
    }
    // The new list is complete before the old one is freed, so running out of memory returns 0 and
    // leaves the previous suffixes in force. The extra byte holds the closing zero.
    auto *copy = static_cast<unsigned char *>(std::malloc(list.size() + 1));
    if (!copy) return 0;
    std::memcpy(copy, list.data(), list.size());
    copy[list.size()] = 0;
    std::free(g_ns.stripDomains);
    g_ns.stripDomains = copy;
    return 1;
}

// The copy is in the packed form, not the colon-separated text, and belongs to the caller. NULL
// means either no list or no memory.
char *ns_getStripDomains_() {
    if (!g_ns.stripDomains) return nullptr;
    std::size_t n = 0;
    while (g_ns.stripDomains[n]) n += 1 + g_ns.stripDomains[n];
    auto *copy = static_cast<char *>(std::malloc(n + 1));
    if (copy) std::memcpy(copy, g_ns.stripDomains, n + 1);
    return copy;
}

void ns_init_(const nsParams *p) {
    plat::WSADATA wsa;
    plat::WSAStartup(0x0202, &wsa);
    // Without parameters only the socket library is started; settings and caches stay as they are.
    if (!p) return;
    replaceCopy(&g_ns.hostsDirectory, p->hostsDirectory);
    g_ns.positiveTtl = parseTtl(p->positiveTtl, g_ns.positiveTtl, 86400);
    g_ns.negativeTtl = parseTtl(p->negativeTtl, g_ns.negativeTtl, 20);
    g_ns.hostCacheDisable = isYes(p->hostCacheDisable);
    g_ns.dhcpEnv = isYes(p->dhcpEnv);
    ns_setStripDomains_(p->stripDomain);
    // Only the lowest bit is changed, so other bits in familyOptions survive a repeated call.
    if (isYes(p->dualStackPreferIpv6))
        g_ns.familyOptions |= 1;
    else
        g_ns.familyOptions &= ~1;
    replaceCopy(&g_ns.preferredIpMask, p->preferredIpMask);
    g_ns.logFunc = p->logFunc;
    g_ns.logMask = p->logMask;
    // Cleared first, so that a repeated call with a good mask does not keep an earlier warning. A
    // mask that fails the check is dropped, and lookups then run without a preference.
    g_ns.initWarning = nullptr;
    if (g_ns.preferredIpMask && checkIpMaskList(g_ns.preferredIpMask) != 0) {
        g_ns.initWarning = kMaskWarning;
        replaceCopy(&g_ns.preferredIpMask, nullptr);
    }
    replaceCopy(&g_ns.sharedDirectory, p->sharedDirectory);
    g_ns.regHostCache = isYes(p->regHostCache);
    initRegHostsCacheTab();
    g_ns.regFloatHosts = isYes(p->regFloatHosts);
    // Comes after the settings are stored, so whatever it reads from g_ns already has the new
    // values.
    makeNameCacheFromQRNHostFile();
    ns_initErrorSlot_();
}

int ns_setClusterName_(const char *name) {
    // The name becomes part of a path: one that could leave the shared directory counts as unset.
    if (name && (std::strchr(name, '/') || std::strchr(name, '\\') || std::strstr(name, "..")))
        name = nullptr;
    replaceCopy(&g_ns.clusterName, name);
    // The name is stored before the path is asked for, since it takes part in that path.
    return setLastModifiedTime4RegHostsCache(getRegHostsCacheFileName());
}

void ns_setMyHostName_(int fixed, const char *name) {
    // The name takes effect in qn_getmyhostname2 only when fixed is non-zero and the text is not
    // empty; otherwise it is stored but passed over.
    replaceCopy(&g_ns.myHostNameOverride, name);
    g_ns.myHostNameFixed = fixed;
}

// The value returned is the function just set, not the one it replaces; ns_setRefreshFunc_ does
// the same.
nsLogFunc ns_setLogFunc_(nsLogFunc func) {
    return g_ns.logFunc = func;
}
void ns_setLogMask_(unsigned int mask) {
    g_ns.logMask = mask;
}
nsRefreshFunc ns_setRefreshFunc_(nsRefreshFunc func) {
    return g_ns.refreshFunc = func;
}
int ns_callRefreshFunc_(const char *name, int ttl) {
    // -1 is also what a caller gets when no refresh function is set.
    return g_ns.refreshFunc ? g_ns.refreshFunc(name, ttl) : -1;
}
void ns_setNoLookup_() {
    g_ns.noLookup = 1;
}
int ns_getNoLookup_() {
    return g_ns.noLookup;
}

int ns_isDhcpEnv_() {
    Locked lock;  // the caches are made under the lock only
    initializeHostCache();
    return g_ns.dhcpEnv;
}

const char *ns_getInitWarning_() {
    return g_ns.initWarning;
}

void ns_logIPv6Options() {
    if (!ns_logClassOn_(LC_TRACE)) return;
    ns_logf_(LOG_DEBUG,
             "%s: preferDualStack = <%d> hostCacheDisable = <%d> dhcpEnv =<%d> hostCachePttl = "
             "<%d> hostCacheNttl = <%d>",
             "ns_logIPv6Options", g_ns.familyOptions & 1, g_ns.hostCacheDisable, g_ns.dhcpEnv,
             g_ns.positiveTtl, g_ns.negativeTtl);
}

// ---- chains -----------------------------------------------------------------------------------

void ns_freeAddrinfo_(addrinfo *chain) {
    // Fits only chains whose nodes, names and addresses are separate malloc blocks, as dupAddrinfo
    // makes them. A chain from the system resolver goes to plat::freeaddrinfo instead. NULL is
    // accepted.
    Locked lock;
    while (chain) {
        addrinfo *next = chain->ai_next;
        std::free(chain->ai_canonname);
        std::free(chain->ai_addr);
        std::free(chain);
        chain = next;
    }
}

addrinfo *dupAddrinfo(const addrinfo *chain, int *error) {
    static const char *fname = "dupAddrinfo";
    // An empty chain and a failed copy both return NULL, so the caller needs this flag to tell
    // them apart.
    if (error) *error = 0;
    addrinfo *head = nullptr, **tail = &head;
    for (const addrinfo *n = chain; n; n = n->ai_next) {
        plat::DWORD code;
        auto *copy = plat::injectedFault("calloc", &code)
                         ? nullptr
                         : static_cast<addrinfo *>(std::calloc(1, sizeof(addrinfo)));
        if (!copy) {
            // ENOMEM is named outright because an injected fault skips calloc and leaves errno
            // unset.
            ns_logf_(LOG_ERR, "%s: %s() failed, %s.", fname, "calloc", std::strerror(ENOMEM));
            goto fail;
        }
        *tail = copy;
        // The node is linked before it is filled, so a failure further down frees it with the
        // rest; calloc has set its pointers to NULL by then. Moving tail to the new link keeps the
        // source order.
        tail = &copy->ai_next;
        copy->ai_flags = n->ai_flags;
        copy->ai_family = n->ai_family;
        copy->ai_socktype = n->ai_socktype;
        copy->ai_protocol = n->ai_protocol;
        if (n->ai_canonname) {
            copy->ai_canonname = strdup(n->ai_canonname);
            if (!copy->ai_canonname) {
                ns_logf_(LOG_ERR, "%s: strdup() failed, %s", fname, std::strerror(errno));
                goto fail;
            }
        }
        // A node without an address is still copied, with a NULL ai_addr and a length of 0.
        if (n->ai_addr && n->ai_addrlen > 0) {
            // At least a whole storage area, so every reader of the family's layout stays inside.
            std::size_t size =
                n->ai_addrlen > sizeof(sockaddr_storage) ? n->ai_addrlen : sizeof(sockaddr_storage);
            copy->ai_addr = static_cast<sockaddr *>(std::calloc(1, size));
            if (!copy->ai_addr) {
                ns_logf_(LOG_ERR, "%s: %s() failed, %s", fname, "calloc", std::strerror(errno));
                goto fail;
            }
            std::memcpy(copy->ai_addr, n->ai_addr, n->ai_addrlen);
            // The length stays that of the source, not of the larger allocation: on Linux an IPv4
            // address keeps 16 although 128 bytes were reserved.
            copy->ai_addrlen = n->ai_addrlen;
        }
    }
    return head;
fail:
    ns_freeAddrinfo_(head);
    if (error) *error = 1;
    return nullptr;
}

void dumpAddrinfo(const addrinfo *chain, const char *fname, int level, const char *header) {
    if (!g_ns.logFunc) return;
    if (!fname) fname = "dumpAddrinfo";
    if (header) ns_logf_(level, "%s: %s", fname, header);
    if (!chain) {
        ns_logf_(level, "%s: struct addrinfo pointer is NULL", fname);
        return;
    }
    for (const addrinfo *n = chain; n; n = n->ai_next)
        ns_logf_(level,
                 "%s: ai_flags=<%d> ai_family=<%d> ai_socktype=<%d> ai_protocol=<%d> "
                 "ai_addrlen=<%d> ai_addr=<%s> ai_canonname=<%s>",
                 fname, n->ai_flags, n->ai_family, n->ai_socktype, n->ai_protocol,
                 static_cast<int>(n->ai_addrlen), addrText(n->ai_addr, true, "").c_str(),
                 n->ai_canonname ? n->ai_canonname : "");
}

int ns_getaddrinfo_(const char *host, int port, int flags, int family, int socktype,
                    addrinfo **result) {
    return my_getaddrinfo_(host, port, flags, family, socktype, result);
}

void ns_orderAndUnify_(addrinfo **chain) {
    if (!chain || !*chain) return;
    // Both ordering calls get the address of the head pointer because another node may come first.
    // The official name is therefore read afterwards, from the head as it then stands.
    if (g_ns.preferredIpMask) preferAddrinfoStr(chain, g_ns.preferredIpMask);
    sortAddrinfoByFamily(chain, g_ns.familyOptions);
    if ((*chain)->ai_canonname) {
        // When no memory is left for the shortened name, the original one stays in place.
        if (char *u = unifyOfficialName((*chain)->ai_canonname)) {
            std::free((*chain)->ai_canonname);
            (*chain)->ai_canonname = u;
        }
    }
}

addrinfo *_getAddrinfoByName_(const char *name, const char *caller) {
    traceEntry(caller ? caller : "_getAddrinfoByName_", name);
    // Clearing first lets a caller tell the cases apart: NULL with error 0 here means an empty
    // name, NULL with another value a failed lookup.
    ns_setError_(0);
    if (!name || !*name) return nullptr;
    addrinfo *sys = nullptr;
    int rc = ns_getaddrinfo_(name, -1, AI_CANONNAME, AF_UNSPEC, SOCK_STREAM, &sys);
    if (rc != 0) {
        // The resolver running out of memory is a memory failure too, never an answer.
        ns_setError_(rc == static_cast<int>(plat::ERROR_NOT_ENOUGH_MEMORY) ? -1 : rc);
        return nullptr;
    }
    int err = 0;
    addrinfo *copy = dupAddrinfo(sys, &err);
    // Released before err is examined, so the success and failure paths both give the resolver's
    // chain back.
    plat::freeaddrinfo(sys);
    if (err) {
        // A memory failure is not an answer about the host: never remembered as one.
        ns_setError_(-1);
        return nullptr;
    }
    ns_orderAndUnify_(&copy);
    return copy;
}

int nb_getnameinfo(const sockaddr *addr, socklen_t addrlen, char *host, plat::DWORD hostlen,
                   char *serv, plat::DWORD servlen, int flags) {
    static const char *fname = "nb_getnameinfo";
    if (ns_logClassOn_(LC_TRACE))
        ns_logf_(LOG_DEBUG, "%s: Entering ... for %s", fname,
                 addrText(addr, false, "<unknown>").c_str());
    int rc = plat::getnameinfo(addr, addrlen, host, hostlen, serv, servlen, flags);
    // Only an IPv4 address without data gets a second try through gethostbyaddr, where 4 is the
    // byte length of the address. That path fills host alone and does not write serv. If it fails
    // too, the first call's code is returned.
    if (rc == plat::WSANO_DATA && addr && addr->sa_family == AF_INET) {
        const auto *v4 = reinterpret_cast<const sockaddr_in *>(addr);
        hostent *h = plat::gethostbyaddr(reinterpret_cast<const char *>(&v4->sin_addr), 4, AF_INET);
        if (h && h->h_name) {
            if (host && hostlen) std::snprintf(host, hostlen, "%s", h->h_name);
            return 0;
        }
        if (ns_logClassOn_(LC_TRACE))
            ns_logf_(LOG_DEBUG, "%s: gethostbyaddr() failed for <%s>, <errorcode =%d>", fname,
                     addrText(addr, false, "<unknown>").c_str(),
                     static_cast<int>(plat::GetLastError()));
    }
    return rc;
}

// ---- lookups ----------------------------------------------------------------------------------

addrinfo *ns_getAddrinfoByNameEx_(const char *name, int flags) {
    static const char *fname = "ns_getAddrinfoByNameEx_";
    traceEntry(fname, name ? name : "");
    Locked lock;
    ns_setError_(0);
    if (!name || !*name) return nullptr;
    // The cache has to be ready before getAi is asked; when it cannot be made the lookup ends with
    // NULL.
    if (initializeHostCache() != 0) return nullptr;
    // The unified form lets spellings share one entry: with "example.com" as a stripped suffix,
    // "Node1.example.com" and "node1" give the same key. It is needed only for the call and freed
    // before returning.
    char *key = unifyOfficialName(name);
    if (!key) {
        ns_setError_(-1);
        return nullptr;
    }
    addrinfo *answer = getAi(key, flags);
    if (ns_logClassOn_(LC_COMM)) {
        // A trace that runs out of memory is lost; the answer is not.
        noThrow(
            [&] {
                std::string header = std::string("Address returned for host ") + name;
                dumpAddrinfo(answer, fname, LOG_DEBUG2, header.c_str());
            },
            [] {});
    }
    std::free(key);
    return answer;
}

addrinfo *ns_getAddrinfoByName_(const char *name) {
    return ns_getAddrinfoByNameEx_(name, 0);
}
addrinfo *ns_refreshEntryByName_(const char *name) {
    return ns_getAddrinfoByNameEx_(name, NS_FRESH_LOOKUP);
}

char *ns_getHostNameByName_(const char *name, char *buf, int len) {
    traceEntry("ns_getHostNameByName_", name ? name : "");
    Locked lock;
    ns_setError_(0);
    if (!name || !*name || !buf || len <= 0) return nullptr;
    // With lookups switched off the given name is the answer, neither shortened nor lower-cased,
    // only cut to fit the buffer.
    if (g_ns.noLookup) {
        copyCut(buf, len, name);
        return buf;
    }
    addrinfo *chain = ns_getAddrinfoByName_(name);
    if (!chain || !chain->ai_canonname) {
        if (chain) ns_freeAddrinfo_(chain);
        return nullptr;
    }
    // The text belongs to the chain, so it is copied before the chain is freed. A name longer than
    // len-1 is cut without an error.
    copyCut(buf, len, chain->ai_canonname);
    ns_freeAddrinfo_(chain);
    return buf;
}

char *ns_getHostNameByNameNoCache_(const char *name, char *buf, int len) {
    static const char *fname = "ns_getHostNameByNameNoCache_";
    traceEntry(fname, name ? name : "");
    Locked lock;
    ns_setError_(0);
    if (!name || !*name || !buf || len <= 0) return nullptr;
    // The hosts file has precedence; the system resolver is asked only when no line there names
    // the host. getAi is not involved in either case.
    addrinfo *chain = getAiFromQRNHostFileByName(name);
    if (chain) {
        // Only this chain still needs ordering, since _getAddrinfoByName_ has already done it for
        // the resolver's answer.
        ns_orderAndUnify_(&chain);
    } else {
        chain = _getAddrinfoByName_(name, fname);
        if (!chain && ns_logClassOn_(LC_COMM))
            ns_logf_(LOG_DEBUG, "%s: failed to get address for host %s, %s", fname, name,
                     ns_errorText_(ns_lastError_()));
    }
    char *result = nullptr;
    if (chain && chain->ai_canonname) {
        copyCut(buf, len, chain->ai_canonname);
        result = buf;
    }
    // May be NULL here, which ns_freeAddrinfo_ accepts.
    ns_freeAddrinfo_(chain);
    return result;
}

char *ns_getHostNameBySockaddrEx_(const sockaddr *addr, char *buf, int len, int flags) {
    static const char *fname = "ns_getHostNameBySockaddrEx_";
    if (ns_logClassOn_(LC_TRACE))
        ns_logf_(LOG_DEBUG, "%s: entering...for host %s", fname,
                 addrText(addr, true, "<unknown>").c_str());
    Locked lock;
    ns_setError_(0);
    if (!addr || !buf || len <= 0 || (addr->sa_family != AF_INET && addr->sa_family != AF_INET6))
        return nullptr;
    if (initializeHostCache() != 0) return nullptr;
    // An address of this kind is answered with the local host's own name, without a reverse lookup
    // or the check below.
    if (sockaddr_isAddrKind(addr, 1)) {
        char *mine = qn_getmyhostname2();
        if (!mine) return nullptr;
        copyCut(buf, len, mine);
        return buf;
    }
    char name[NS_MAXHOSTNAMELEN];
    // getNi only proposes a name. That name is looked up forwards with the same flags, so a fresh
    // lookup applies to both directions.
    if (getNi(addr, name, sizeof name, flags) != 0) return nullptr;
    addrinfo *chain = ns_getAddrinfoByNameEx_(name, flags);
    // The reverse answer counts only when the name's own addresses hold the queried one.
    char *result = nullptr;
    if (chain && chain->ai_canonname && chainHolds(chain, addr)) {
        // The text returned is the chain's official name, which can differ from the one getNi
        // gave.
        copyCut(buf, len, chain->ai_canonname);
        result = buf;
    } else {
        // An unconfirmed name replaces whatever error the forward lookup left with -1.
        ns_setError_(-1);
    }
    if (chain) ns_freeAddrinfo_(chain);
    return result;
}

char *ns_getHostNameBySockaddr_(const sockaddr *addr, char *buf, int len) {
    return ns_getHostNameBySockaddrEx_(addr, buf, len, 0);
}

addrinfo *ns_getAddrinfoBySockaddrEx_(const sockaddr *addr, int flags) {
    static const char *fname = "ns_getAddrinfoBySockaddrEx_";
    if (ns_logClassOn_(LC_TRACE))
        ns_logf_(LOG_DEBUG, "%s: entering...for host %s", fname,
                 addrText(addr, true, "<unknown>").c_str());
    ns_setError_(0);
    if (!addr || (addr->sa_family != AF_INET && addr->sa_family != AF_INET6)) return nullptr;
    char name[NS_MAXHOSTNAMELEN];
    // Goes through the confirmed name instead of wrapping the address, so the chain can hold
    // further addresses of the same host. An unsupported family returns NULL with the error still
    // 0.
    if (!ns_getHostNameBySockaddrEx_(addr, name, sizeof name, flags)) return nullptr;
    return ns_getAddrinfoByNameEx_(name, flags);
}

addrinfo *ns_getAddrinfoBySockaddr_(const sockaddr *addr) {
    return ns_getAddrinfoBySockaddrEx_(addr, 0);
}
addrinfo *ns_refreshEntryBySockaddr_(const sockaddr *addr) {
    return ns_getAddrinfoBySockaddrEx_(addr, NS_FRESH_LOOKUP);
}

int ns_isHostKnown_(const char *name) {
    if (!name || !*name) return 0;
    Locked lock;
    addrinfo *chain = ns_getAddrinfoByName_(name);
    // 0 covers an unknown host as well as a lookup that failed; ns_lastError_ tells more about the
    // latter.
    if (!chain) return 0;
    ns_freeAddrinfo_(chain);
    return 1;
}

int ns_sameHost_(const char *name1, const char *name2) {
    if (!name1 || !name2) return 0;
    // Identical texts match without a lookup, even for a host nobody knows. Otherwise both names
    // must resolve, and their official names are compared.
    if (std::strcmp(name1, name2) == 0) return 1;
    char a[NS_MAXHOSTNAMELEN], b[NS_MAXHOSTNAMELEN];
    if (!ns_getHostNameByName_(name1, a, sizeof a) || !ns_getHostNameByName_(name2, b, sizeof b))
        return 0;
    return std::strcmp(a, b) == 0 ? 1 : 0;
}

addrinfo *ns_gethostbyport_(const sockaddr *addr, const servent *port, int defaultPort) {
    static const char *fname = "ns_gethostbyport_";
    addrinfo *chain = ns_getAddrinfoBySockaddr_(addr);
    if (!chain) {
        ns_logf_(LOG_ERR, "%s: ns_getAddrinfoBySockaddr_() failed, for address %s", fname,
                 addrText(addr, true, "<unknown>").c_str());
        return nullptr;
    }
    std::string name = chain->ai_canonname ? chain->ai_canonname : "";
    // Drops a port already attached to the name; without a colon find gives npos and the whole
    // name stays.
    name = name.substr(0, name.find(':'));
    int shown;
    bool same;
    if (!port) {
        // Both this port and defaultPort are in network byte order, so they compare directly, and
        // ntohs is needed only for the number shown. On a little-endian machine port 80 arrives as
        // 20480.
        int p = sockaddr_getPort(addr);
        same = p == defaultPort;
        shown = ntohs(static_cast<uint16_t>(p));
    } else {
        shown = ntohs(static_cast<uint16_t>(port->s_port));
        same = shown == ntohs(static_cast<uint16_t>(defaultPort));
    }
    // The port is shown only when it differs from the default: with 80 as default, port 8080 turns
    // "node1" into "node1:8080" and port 80 leaves "node1".
    std::string display = same ? name : name + ":" + std::to_string(shown);
    char *text = strdup(display.c_str());
    if (!text) {
        ns_logf_(LOG_ERR, "%s: strdup() failed, %s", fname, std::strerror(errno));
        ns_freeAddrinfo_(chain);
        return nullptr;
    }
    // The chain belongs to this call, so its name can be replaced before it is passed on to the
    // caller.
    std::free(chain->ai_canonname);
    chain->ai_canonname = text;
    return chain;
}

char *qn_getmyhostname2() {
    traceEntry("qn_getmyhostname2", nullptr);
    Locked lock;
    ns_setError_(0);
    // The sources are tried in a fixed order: the fixed override, the environment variable, the
    // name found earlier, and last the system's name put through a lookup.
    if (g_ns.myHostNameFixed && g_ns.myHostNameOverride && *g_ns.myHostNameOverride) {
        // A copy of its own: the override's text is freed when it is replaced.
        static char *given = nullptr;
        char *copy = strdup(g_ns.myHostNameOverride);
        if (copy == nullptr) {
            ns_setError_(EAI_MEMORY);
            return nullptr;
        }
        // The earlier copy is freed only once the new one exists. A pointer from a previous call
        // ends here, so callers should copy the name at once, as ns_getHostNameBySockaddrEx_ does.
        std::free(given);
        given = copy;
        return given;
    }
    // Returned as it stands, without a lookup and without being stored in myHostName; the text
    // belongs to the environment.
    if (char *v = std::getenv("VIRTUAL_HOSTNAME")) return v;
    if (g_ns.myHostName[0]) return g_ns.myHostName;
    char sys[NS_MAXHOSTNAMELEN];
    if (plat::gethostname(sys, sizeof sys) != 0) {
        int code = static_cast<int>(plat::GetLastError());
        plat::WSADATA wsa;
        // If the socket library was not started yet, it is started and the name asked for once
        // more. Any other code skips the retry and is reported.
        if (code != plat::WSANOTINITIALISED || plat::WSAStartup(0x0202, &wsa) != 0 ||
            plat::gethostname(sys, sizeof sys) != 0) {
            ns_setError_(static_cast<int>(plat::GetLastError()));
            return nullptr;
        }
    }
    // gethostname need not terminate a name that it had to cut.
    sys[sizeof sys - 1] = '\0';
    char official[NS_MAXHOSTNAMELEN];
    // Takes the lock again while it is held here, which the re-entrant lock allows.
    if (!ns_getHostNameByName_(sys, official, sizeof official)) {
        // An empty stored name makes the next call start over, so a failed lookup is not
        // remembered.
        g_ns.myHostName[0] = '\0';
        return nullptr;
    }
    copyCut(g_ns.myHostName, sizeof g_ns.myHostName, official);
    return g_ns.myHostName;
}

addrinfo *ns_setHostEntry_(const addrinfo *chain) {
    traceEntry("ns_setHostEntry_", chain && chain->ai_canonname ? chain->ai_canonname : "");
    Locked lock;
    ns_setError_(0);
    if (!chain || !chain->ai_canonname || !*chain->ai_canonname) return nullptr;
    if (initializeHostCache() != 0) return nullptr;
    // Built the same way as in ns_getAddrinfoByNameEx_, so later lookups of the name arrive at
    // this entry.
    char *key = unifyOfficialName(chain->ai_canonname);
    if (!key) return nullptr;
    putAiInNameCache(key, chain, nullptr, 0, 0);
    std::free(key);
    // The answer is read back through the normal lookup: the caller gets a chain of its own to
    // free and still has to release the one passed in.
    return ns_getAddrinfoByName_(chain->ai_canonname);
}

}  // namespace qrn
