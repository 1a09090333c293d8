/*
 * Treats a generic socket address by its family: a helper first lets through only IPv4 and IPv6,
 * then the code casts to the matching structure and works on the raw bytes. Addresses and ports
 * stay in network order throughout; only the text output converts a port to host order. The IPv6
 * switch steers lookups, text parsing and the IPv6 probe, but not the functions that merely
 * compare, classify or convert an address. The two probes open a real socket to learn whether a
 * family works and remember a definite answer for the life of the process.
 */
#include "net/sockaddr.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "net/hostent.h"
#include "plat/resolver.h"
#include "plat/sock.h"

namespace qrn {

namespace {

std::atomic<int> g_ipv6Switch{0};
// -1 means not decided yet. Once a probe stores 0 or 1, nothing here sets the value back, so a
// later change in the network setup goes unnoticed.
std::atomic<int> g_ipv4Usable{-1};
std::atomic<int> g_ipv6Usable{-1};
sockaddr_storage g_unmapped;
sockaddr_in6 g_mapped;

const in6_addr kAny6 = IN6ADDR_ANY_INIT;
const in6_addr kLoop6 = IN6ADDR_LOOPBACK_INIT;

// The casts in v4() and v6() depend on this test, or an equal family check, having been made
// first; they check nothing themselves.
bool supported(const sockaddr *a) {
    return a && (a->sa_family == AF_INET || a->sa_family == AF_INET6);
}

const in_addr &v4(const sockaddr *a) {
    return reinterpret_cast<const sockaddr_in *>(a)->sin_addr;
}
const in6_addr &v6(const sockaddr *a) {
    return reinterpret_cast<const sockaddr_in6 *>(a)->sin6_addr;
}

// True for ::ffff:a.b.c.d, that is ten zero bytes and two 0xff bytes, with the IPv4 address in
// bytes 12 to 15.
bool isMapped(const in6_addr &a) {
    static const unsigned char prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return std::memcmp(a.s6_addr, prefix, 12) == 0;
}

// Closes a probe socket without disturbing the thread's Winsock error.
void closeKeepingError(plat::SOCKET s) {
    // Read before closesocket, which may set an error of its own.
    int saved = plat::WSAGetLastError();
    plat::closesocket(s);
    plat::WSASetLastError(saved);
}

}  // namespace

// The cached IPv6 answer is not cleared: switching off makes sockaddr_ipv6Usable return 0 at once,
// and switching on again brings back the earlier answer.
void sockaddr_setIPv6Enabled(int on) {
    g_ipv6Switch.store(on);
}

int my_getaddrinfo_(const char *host, int port, int flags, int family, int socktype,
                    struct addrinfo **result) {
    addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    hints.ai_flags = flags;
    // While the switch is off the caller's family is ignored, so even a request for AF_INET6 is
    // looked up as IPv4.
    hints.ai_family = g_ipv6Switch.load() ? family : AF_INET;
    hints.ai_socktype = socktype;
    char service[16];
    const char *serv = nullptr;
    // A port that does not fit 16 bits is refused, never wrapped into another port.
    if (port > 65535) return 10109;  // WSATYPE_NOT_FOUND, as for an unknown service
    // Port 0 is still passed on, as the service "0"; any negative port leaves the service null.
    if (port >= 0) {
        std::snprintf(service, sizeof service, "%d", port);
        serv = service;
    }
    return plat::getaddrinfo(host, serv, &hints, result);
}

int sockaddr_isAddrKind(const struct sockaddr *addr, int kind) {
    if (!supported(addr)) return 0;
    if (kind == SOCKADDR_KIND_ANY) {
        if (addr->sa_family == AF_INET) return v4(addr).s_addr == htonl(INADDR_ANY);
        return std::memcmp(&v6(addr), &kAny6, 16) == 0;
    }
    if (kind == SOCKADDR_KIND_LOOPBACK) {
        if (addr->sa_family == AF_INET) return v4(addr).s_addr == htonl(INADDR_LOOPBACK);
        const in6_addr &a = v6(addr);
        if (isMapped(a)) {
            static const unsigned char loop[4] = {127, 0, 0, 1};
            return std::memcmp(a.s6_addr + 12, loop, 4) == 0;
        }
        return std::memcmp(&a, &kLoop6, 16) == 0;
    }
    return 0;
}

int sockaddr_setAddrKind(struct sockaddr *addr, int kind) {
    if (!supported(addr) || (kind != SOCKADDR_KIND_ANY && kind != SOCKADDR_KIND_LOOPBACK))
        return -1;
    bool any = kind == SOCKADDR_KIND_ANY;
    if (addr->sa_family == AF_INET)
        reinterpret_cast<sockaddr_in *>(addr)->sin_addr.s_addr =
            htonl(any ? INADDR_ANY : INADDR_LOOPBACK);
    else
        reinterpret_cast<sockaddr_in6 *>(addr)->sin6_addr = any ? kAny6 : kLoop6;
    return 0;
}

int sockaddr_cmpAddr(const struct sockaddr *a, const struct sockaddr *b) {
    // Testing only a for a supported family is enough, since b must have the same one.
    if (!supported(a) || !b || a->sa_family != b->sa_family) return -1;
    if (a->sa_family == AF_INET) return std::memcmp(&v4(a), &v4(b), 4);
    return std::memcmp(&v6(a), &v6(b), 16);
}

int sockaddr_cmpAddrMapped(const struct sockaddr *a, const struct sockaddr *b) {
    if (!a || !b) return -1;
    // Declared outside the branches because a or b may point at them until the final call.
    sockaddr_in ua, ub;
    if (a->sa_family == AF_INET6 && b->sa_family == AF_INET && isMapped(v6(a))) {
        std::memset(&ua, 0, sizeof ua);
        ua.sin_family = AF_INET;
        std::memcpy(&ua.sin_addr, v6(a).s6_addr + 12, 4);
        a = reinterpret_cast<const sockaddr *>(&ua);
    } else if (b->sa_family == AF_INET6 && a->sa_family == AF_INET && isMapped(v6(b))) {
        std::memset(&ub, 0, sizeof ub);
        ub.sin_family = AF_INET;
        std::memcpy(&ub.sin_addr, v6(b).s6_addr + 12, 4);
        b = reinterpret_cast<const sockaddr *>(&ub);
    }
    return sockaddr_cmpAddr(a, b);
}

int sockaddr_portsDiffer(const struct sockaddr *a, const struct sockaddr *b) {
    if (!supported(a) || !b || a->sa_family != b->sa_family) return -1;
    return sockaddr_getPort(a) != sockaddr_getPort(b) ? 1 : 0;
}

int sockaddr_setPort(struct sockaddr *addr, int port) {
    if (!supported(addr) || port < 0 || port > 65535) return -1;
    // Stored without swapping, so the caller passes htons(80), not 80.
    auto p = static_cast<in_port_t>(port);
    if (addr->sa_family == AF_INET)
        reinterpret_cast<sockaddr_in *>(addr)->sin_port = p;
    else
        reinterpret_cast<sockaddr_in6 *>(addr)->sin6_port = p;
    return 0;
}

int sockaddr_getPort(const struct sockaddr *addr) {
    if (!supported(addr)) return -1;
    if (addr->sa_family == AF_INET) return reinterpret_cast<const sockaddr_in *>(addr)->sin_port;
    return reinterpret_cast<const sockaddr_in6 *>(addr)->sin6_port;
}

char *sockaddr_ntop(const struct sockaddr *addr, char *buf, int size, int portFlag) {
    if (!supported(addr) || !buf || size <= 0) return nullptr;
    if (!wsaInetNtop(addr->sa_family, addr, buf, size)) return nullptr;
    if (portFlag != 1) return buf;
    int port = sockaddr_getPort(addr);
    char suffix[16];
    if (port == 0) return buf;
    if (port < 0)
        std::snprintf(suffix, sizeof suffix, ":<unknown>");
    else
        std::snprintf(suffix, sizeof suffix, ":%d", ntohs(static_cast<uint16_t>(port)));
    std::size_t len = std::strlen(buf);
    if (len + std::strlen(suffix) < static_cast<std::size_t>(size))
        std::memcpy(buf + len, suffix, std::strlen(suffix) + 1);
    return buf;
}

int sockaddr_pton(struct sockaddr_storage *addr, const char *text) {
    if (!addr || !text) return -1;
    // Parsing into a local copy leaves the caller's area untouched when the text is refused.
    sockaddr_storage tmp;
    if (wsaInetPton(AF_INET, text, &tmp) == 1) {
        *addr = tmp;
        return 0;
    }
    if (g_ipv6Switch.load() && wsaInetPton(AF_INET6, text, &tmp) == 1) {
        *addr = tmp;
        return 0;
    }
    return -1;
}

int sockaddr_len(const struct sockaddr *addr) {
    if (!addr) return -1;
    if (addr->sa_family == AF_INET) return sizeof(sockaddr_in);
    if (addr->sa_family == AF_INET6) return sizeof(sockaddr_in6);
    return -1;
}

int sockaddr_isIPv4Text(const char *text) {
    sockaddr_storage tmp;
    return text && wsaInetPton(AF_INET, text, &tmp) == 1 ? 1 : 0;
}

// Ignores the IPv6 switch, so text accepted here can still be refused by sockaddr_pton.
int sockaddr_isIPv6Text(const char *text) {
    sockaddr_storage tmp;
    return text && wsaInetPton(AF_INET6, text, &tmp) == 1 ? 1 : 0;
}

int sockaddr_ipv4Usable() {
    int cached = g_ipv4Usable.load();
    if (cached != -1) return cached;
    plat::SOCKET s = plat::socket(AF_INET, SOCK_STREAM, 0);
    if (s != plat::INVALID_SOCKET) {
        closeKeepingError(s);
        g_ipv4Usable.store(1);
        return 1;
    }
    // Only an unsupported family is a lasting no. Other failures, such as running out of sockets,
    // return -1 uncached, so the next call probes again.
    if (plat::WSAGetLastError() == plat::WSAEAFNOSUPPORT) {
        g_ipv4Usable.store(0);
        return 0;
    }
    return -1;
}

// Stricter than the IPv4 probe: the own host name must resolve to a global unicast IPv6 address,
// and a socket must bind to it. The switch is tested before the cache, so an off switch never
// stores an answer.
int sockaddr_ipv6Usable() {
    if (!g_ipv6Switch.load()) return 0;
    int cached = g_ipv6Usable.load();
    if (cached != -1) return cached;
    char name[1025];
    addrinfo *chain = nullptr;
    addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET6;
    if (plat::gethostname(name, sizeof name) != 0 ||
        plat::getaddrinfo(name, nullptr, &hints, &chain) != 0) {
        // A failed name or address lookup is remembered as 0, whereas finding no address that
        // binds returns -1 and is tried again.
        g_ipv6Usable.store(0);
        return 0;
    }
    for (addrinfo *ai = chain; ai; ai = ai->ai_next) {
        if (ai->ai_family != AF_INET6 ||
            !sockaddr_isGlobalUnicast(reinterpret_cast<const sockaddr_in6 *>(ai->ai_addr)))
            continue;
        plat::SOCKET s = plat::socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
        if (s == plat::INVALID_SOCKET) continue;
        bool bound = plat::bind(s, ai->ai_addr, static_cast<int>(ai->ai_addrlen)) == 0;
        closeKeepingError(s);
        if (bound) {
            g_ipv6Usable.store(1);
            plat::freeaddrinfo(chain);
            return 1;
        }
    }
    plat::freeaddrinfo(chain);
    return -1;
}

int sockaddr_isGlobalUnicast(const struct sockaddr_in6 *addr) {
    if (!addr) return 0;
    const in6_addr &a = addr->sin6_addr;
    const unsigned char *b = a.s6_addr;
    if (std::memcmp(&a, &kAny6, 16) == 0 || std::memcmp(&a, &kLoop6, 16) == 0) return 0;
    if (b[0] == 0xff) return 0;                           // multicast
    // The mask keeps the top two bits of the second byte, so fe80 to febf match: for feb0, 0xb0 &
    // 0xc0 is 0x80. The next test takes fec0 to feff the same way.
    if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return 0;  // link-local
    if (b[0] == 0xfe && (b[1] & 0xc0) == 0xc0) return 0;  // site-local
    if (isMapped(a)) return 0;                            // IPv4-mapped
    static const unsigned char zeros[12] = {};
    if (std::memcmp(b, zeros, 12) == 0) return 0;  // IPv4-compatible
    return 1;
}

int sockaddr_mapV4To(const struct sockaddr *v4addr, struct sockaddr_in6 *out) {
    if (!v4addr || !out || v4addr->sa_family != AF_INET) return -1;
    const auto *in = reinterpret_cast<const sockaddr_in *>(v4addr);
    // Clears the target before the source is read, so the two must not overlap. It also supplies
    // the ten leading zero bytes that isMapped() expects.
    std::memset(out, 0, sizeof *out);
    out->sin6_family = AF_INET6;
    out->sin6_port = in->sin_port;
    out->sin6_addr.s6_addr[10] = 0xff;
    out->sin6_addr.s6_addr[11] = 0xff;
    std::memcpy(out->sin6_addr.s6_addr + 12, &in->sin_addr, 4);
    return 0;
}

struct sockaddr_in6 *sockaddr_mapV4(const struct sockaddr *v4addr) {
    // On failure g_mapped keeps the previous result, since the arguments are checked before
    // anything is written.
    return sockaddr_mapV4To(v4addr, &g_mapped) == 0 ? &g_mapped : nullptr;
}

struct sockaddr_storage *sockaddr_unmapV4(const struct sockaddr *v6addr) {
    if (!v6addr || v6addr->sa_family != AF_INET6) return nullptr;
    const auto *in6 = reinterpret_cast<const sockaddr_in6 *>(v6addr);
    std::memset(&g_unmapped, 0, sizeof g_unmapped);
    auto *out = reinterpret_cast<sockaddr_in *>(&g_unmapped);
    out->sin_family = AF_INET;
    std::memcpy(&out->sin_addr, in6->sin6_addr.s6_addr + 12, 4);
    out->sin_port = in6->sin6_port;
    return &g_unmapped;
}

}  // namespace qrn
