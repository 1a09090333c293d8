// Interim socket-address and address-ordering helpers until their own modules land.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "net/addrpref.h"
#include "net/sockaddr.h"
#include "plat/resolver.h"

namespace qrn {
namespace {
int ipv6Enabled = 0;
}

void sockaddr_setIPv6Enabled(int on) {
    ipv6Enabled = on;
}

int my_getaddrinfo_(const char *host, int port, int flags, int family, int socktype,
                    addrinfo **result) {
    addrinfo hints{};
    hints.ai_flags = flags;
    hints.ai_family = ipv6Enabled ? family : AF_INET;
    hints.ai_socktype = socktype;
    char service[16];
    if (port >= 0) std::snprintf(service, sizeof service, "%d", port);
    return plat::getaddrinfo(host, port >= 0 ? service : nullptr, &hints, result);
}

int sockaddr_isAddrKind(const sockaddr *addr, int kind) {
    if (!addr) return 0;
    if (addr->sa_family == AF_INET) {
        in_addr_t a = ntohl(reinterpret_cast<const sockaddr_in *>(addr)->sin_addr.s_addr);
        if (kind == 2) return a == 0;
        if (kind == 1) return a == INADDR_LOOPBACK;
        return 0;
    }
    if (addr->sa_family == AF_INET6) {
        const in6_addr &a = reinterpret_cast<const sockaddr_in6 *>(addr)->sin6_addr;
        if (kind == 2) return IN6_IS_ADDR_UNSPECIFIED(&a) ? 1 : 0;
        if (kind == 1) {
            if (IN6_IS_ADDR_V4MAPPED(&a))
                return a.s6_addr[12] == 127 && a.s6_addr[13] == 0 && a.s6_addr[14] == 0 &&
                       a.s6_addr[15] == 1;
            return IN6_IS_ADDR_LOOPBACK(&a) ? 1 : 0;
        }
    }
    return 0;
}

int sockaddr_cmpAddr(const sockaddr *a, const sockaddr *b) {
    if (!a || !b || a->sa_family != b->sa_family) return -1;
    if (a->sa_family == AF_INET)
        return std::memcmp(&reinterpret_cast<const sockaddr_in *>(a)->sin_addr,
                           &reinterpret_cast<const sockaddr_in *>(b)->sin_addr, 4);
    if (a->sa_family == AF_INET6)
        return std::memcmp(&reinterpret_cast<const sockaddr_in6 *>(a)->sin6_addr,
                           &reinterpret_cast<const sockaddr_in6 *>(b)->sin6_addr, 16);
    return -1;
}

int sockaddr_cmpAddrMapped(const sockaddr *a, const sockaddr *b) {
    if (!a || !b) return -1;
    sockaddr_storage ua, ub;
    auto unmap = [](const sockaddr *s, sockaddr_storage *out) -> const sockaddr * {
        if (s->sa_family != AF_INET6) return s;
        const in6_addr &a6 = reinterpret_cast<const sockaddr_in6 *>(s)->sin6_addr;
        if (!IN6_IS_ADDR_V4MAPPED(&a6)) return s;
        std::memset(out, 0, sizeof *out);
        auto *v4 = reinterpret_cast<sockaddr_in *>(out);
        v4->sin_family = AF_INET;
        std::memcpy(&v4->sin_addr, &a6.s6_addr[12], 4);
        return reinterpret_cast<sockaddr *>(out);
    };
    if (a->sa_family != b->sa_family) return sockaddr_cmpAddr(unmap(a, &ua), unmap(b, &ub));
    return sockaddr_cmpAddr(a, b);
}

int sockaddr_getPort(const sockaddr *addr) {
    if (!addr) return -1;
    if (addr->sa_family == AF_INET) return reinterpret_cast<const sockaddr_in *>(addr)->sin_port;
    if (addr->sa_family == AF_INET6) return reinterpret_cast<const sockaddr_in6 *>(addr)->sin6_port;
    return -1;
}

char *sockaddr_ntop(const sockaddr *addr, char *buf, int size, int withPort) {
    if (!addr || !buf || size <= 0) return nullptr;
    const void *src;
    if (addr->sa_family == AF_INET)
        src = &reinterpret_cast<const sockaddr_in *>(addr)->sin_addr;
    else if (addr->sa_family == AF_INET6)
        src = &reinterpret_cast<const sockaddr_in6 *>(addr)->sin6_addr;
    else
        return nullptr;
    if (!inet_ntop(addr->sa_family, src, buf, size)) return nullptr;
    if (withPort == 1) {
        int port = ntohs(static_cast<uint16_t>(sockaddr_getPort(addr)));
        if (port == 0) return buf;
        char suffix[16];
        int n = std::snprintf(suffix, sizeof suffix, ":%d", port);
        if (static_cast<int>(std::strlen(buf)) + n < size) std::strcat(buf, suffix);
    }
    return buf;
}

int sockaddr_pton(sockaddr *addr, const char *text) {
    if (!addr || !text) return -1;
    sockaddr_storage ss{};
    auto *v4 = reinterpret_cast<sockaddr_in *>(&ss);
    if (inet_pton(AF_INET, text, &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        std::memcpy(addr, &ss, sizeof(sockaddr_in));
        return 0;
    }
    auto *v6 = reinterpret_cast<sockaddr_in6 *>(&ss);
    if (ipv6Enabled && inet_pton(AF_INET6, text, &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        std::memcpy(addr, &ss, sizeof(sockaddr_in6));
        return 0;
    }
    return -1;
}

int sockaddr_len(const sockaddr *addr) {
    if (!addr) return -1;
    if (addr->sa_family == AF_INET) return sizeof(sockaddr_in);
    if (addr->sa_family == AF_INET6) return sizeof(sockaddr_in6);
    return -1;
}

sockaddr *sockaddr_unmapV4(const sockaddr *addr) {
    static sockaddr_storage area;
    if (!addr || addr->sa_family != AF_INET6) return nullptr;
    std::memset(&area, 0, sizeof area);
    auto *v4 = reinterpret_cast<sockaddr_in *>(&area);
    const auto *v6 = reinterpret_cast<const sockaddr_in6 *>(addr);
    v4->sin_family = AF_INET;
    v4->sin_port = v6->sin6_port;
    std::memcpy(&v4->sin_addr, &v6->sin6_addr.s6_addr[12], 4);
    return reinterpret_cast<sockaddr *>(&area);
}

int checkIpMaskList(const char *text) {
    if (!text) return 0;
    std::string t(text);
    std::size_t pos = 0;
    do {
        std::size_t sp = t.find(' ', pos);
        std::string w = t.substr(pos, sp == std::string::npos ? std::string::npos : sp - pos);
        pos = sp == std::string::npos ? sp : sp + 1;
        std::size_t slash = w.find('/');
        if (slash == std::string::npos) return -1;
        std::string bits = w.substr(slash + 1), a = w.substr(0, slash);
        if (bits.find_first_not_of("0123456789") != std::string::npos) return -1;
        if (!bits.empty() && std::atoi(bits.c_str()) > 32) return -1;
        int dots = 0;
        for (char c : a) dots += c == '.';
        in_addr ia;
        if (dots < 3 || inet_pton(AF_INET, a.c_str(), &ia) != 1) return -1;
    } while (pos != std::string::npos);
    return 0;
}

int preferAddrinfoStr(addrinfo **, const char *) {
    return 0;
}

void sortAddrinfoByFamily(addrinfo **chain, int options) {
    if (!chain || !*chain) return;
    int first = (options & 1) ? AF_INET6 : AF_INET;
    char *canon = nullptr;
    for (addrinfo *n = *chain; n && !canon; n = n->ai_next) canon = n->ai_canonname;
    addrinfo *a = nullptr, **at = &a, *b = nullptr, **bt = &b, *c = nullptr, **ct = &c;
    for (addrinfo *n = *chain, *next; n; n = next) {
        next = n->ai_next;
        n->ai_next = nullptr;
        addrinfo ***t = n->ai_family == first                                   ? &at
                        : (n->ai_family == AF_INET || n->ai_family == AF_INET6) ? &bt
                                                                                : &ct;
        **t = n;
        *t = &n->ai_next;
    }
    *at = b;
    *(b ? bt : at) = c;
    *chain = a ? a : (b ? b : c);
    if (canon && (*chain)->ai_canonname != canon) {
        for (addrinfo *n = *chain; n; n = n->ai_next)
            if (n->ai_canonname == canon) n->ai_canonname = nullptr;
        std::free((*chain)->ai_canonname);
        (*chain)->ai_canonname = canon;
    }
}

}  // namespace qrn
