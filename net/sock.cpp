/*
 * Makes, binds, connects and accepts the sockets of the program and reads message bodies from
 * them. Most creators go through SocketEx_, which may replace the requested family, so later
 * binding asks the socket for its real one. Two file-wide counters hand out ports from 512 to
 * 1023: bindPrivPort uses one under a mutex, CreateSockKvauth_ the other without a lock. Listeners
 * walk the resolver's passive addresses until one binds. Failures mostly come back as -1 or NULL
 * with a category in qnerrno, while the system's own code stays in errno or the last socket error.
 */
#include "net/sock.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/confenv.h"
#include "base/error.h"
#include "base/log.h"
#include "base/master.h"
#include "net/fdio.h"
#include "net/header.h"
#include "net/ns.h"
#include "net/sockaddr.h"
#include "plat/resolver.h"
#include "plat/sock.h"
#include "winnt/select.h"
#include "winnt/thread.h"
#include "winnt/thrwrap.h"

namespace qrn {

namespace {

constexpr int kPrivHigh = 1023;
constexpr int kPrivLow = 512;
// One try for each port of the range: 1023 - 512 + 1 = 512, so a full walk meets every port once.
constexpr int kPrivTries = 512;

// The reserved-port counter of bindPrivPort and its lock.
thrdOnce g_bindOnce = THRD_ONCE_INIT;
// Guards g_privPort; made once through g_bindOnce by the first bindPrivPort call that passes its
// argument check.
thrdMutex g_bindMutex;
// Set only by the once-routine; bindPrivPort gives up when it is still false rather than lock an
// unmade mutex.
bool g_bindMutexMade = false;
// The next port to try, in host byte order and shared by the whole process. It counts down, so
// successive calls start on different ports instead of colliding on the same one.
unsigned short g_privPort = kPrivHigh;

// The counter of CreateSockKvauth_ (not locked, as designed).
unsigned short g_kvPort = 0;
bool g_kvCounting = false;

void initBindPortMutex() {
    thrdMutexInit_(&g_bindMutex);
    g_bindMutexMade = true;
}

bool commOn() {
    return (getLogClassMask() & LC_COMM) != 0;
}

// An empty value counts as not set. The answer decides whether CreateSock_ and CreateSockKvauth_
// still need a reserved port.
bool authSet() {
    // Read in place: a long value is as set as a short one.
    const char *v = paramValue(QRN_AUTH);
    return v != nullptr && v[0] != '\0';
}

bool supportedFamily(int family) {
    return family == AF_INET || family == AF_INET6;
}

// The family the socket was made with.
int familyOf(int s) {
    // Preset because the query's return code is not checked.
    int domain = AF_INET;
    int len = sizeof domain;
    plat::getsockopt(s, SOL_SOCKET, SO_DOMAIN, reinterpret_cast<char *>(&domain), &len);
    return domain;
}

// The any address of the family with port 0.
int anyAddr(int family, sockaddr_storage *ss) {
    std::memset(ss, 0, sizeof *ss);
    // The family has to be in place first: the length is worked out from the address alone. The
    // zeroed storage is what gives port 0.
    ss->ss_family = static_cast<sa_family_t>(family);
    sockaddr_setAddrKind(reinterpret_cast<sockaddr *>(ss), SOCKADDR_KIND_ANY);
    return sockaddr_len(reinterpret_cast<sockaddr *>(ss));
}

void closeSock(int s) {
    plat::closesocket(s);
}

// Listens on the first passive address of the port that binds (the no-range walk of
// createSock2PortRange and TcpCreate_): the socket, or -1 (socket), -2 (bind), -3 (listen).
int listenAnyOnPort(const char *who, int family, int port) {
    addrinfo *chain = nullptr;
    int rc = my_getaddrinfo_(nullptr, port, AI_PASSIVE, family, SOCK_STREAM, &chain);
    if (rc != 0) {
        qn_log(LOG_ERR, "%s: %s() failed, %s.", who, "getaddrinfo",
               winErrorText(static_cast<std::uint32_t>(rc)));
        qnerrno = QNE_SOCK_SYS;
        return -1;
    }
    // Remembers the latest failure, so the caller learns how the last address tried went wrong. A
    // failed lookup or an empty chain also gives -1.
    int result = -1;
    int s = -1;
    for (addrinfo *ai = chain; ai; ai = ai->ai_next) {
        s = Socket_(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
        if (s < 0) {
            result = -1;
            continue;
        }
        // A refused option is only logged; the bind below decides whether the address is usable.
        int on = 1;
        if (plat::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<char *>(&on),
                             sizeof on) != 0)
            qn_log(LOG_ERR, "%s: cannot set socket options: %s", who,
                   winErrorText(static_cast<std::uint32_t>(plat::WSAGetLastError())));
        if (plat::bind(s, ai->ai_addr, static_cast<int>(ai->ai_addrlen)) == 0) break;
        closeSock(s);
        s = -1;
        result = -2;
    }
    // The chain can go only after the walk, since bind reads ai_addr from it. From here s alone
    // tells the outcome: non-negative means bound.
    plat::freeaddrinfo(chain);
    if (s < 0) {
        qnerrno = QNE_SOCK_SYS;
        return result;
    }
    if (plat::listen(s, 10) != 0) {
        closeSock(s);
        qnerrno = QNE_SOCK_SYS;
        return -3;
    }
    return s;
}

}  // namespace

// Makes the socket with the thread's open type switched to synchronous, then puts the old type
// back, so sockets the thread opens later are unaffected. SOCK_KEEP_OPENTYPE skips the switch.
// Returns the socket, or -1 with the socket error copied to errno, where the callers here look for
// it. qnerrno is left to them.
int SocketEx_(int family, int type, int protocol, int options) {
    // Without IPv6 support every request becomes IPv4, so callers must not assume the socket has
    // the family they asked for.
    if (!isIPv6Supported()) family = AF_INET;
    int old = 0;
    bool keep = (options & SOCK_KEEP_OPENTYPE) != 0;
    if (!keep) {
        int len = sizeof old;
        if (plat::getsockopt(plat::INVALID_SOCKET, SOL_SOCKET, plat::SO_OPENTYPE,
                             reinterpret_cast<char *>(&old), &len) != 0) {
            errno = plat::WSAGetLastError();
            return -1;
        }
        int sync = plat::SO_SYNCHRONOUS_ALERT;
        if (plat::setsockopt(plat::INVALID_SOCKET, SOL_SOCKET, plat::SO_OPENTYPE,
                             reinterpret_cast<char *>(&sync), sizeof sync) != 0) {
            errno = plat::WSAGetLastError();
            return -1;
        }
    }
    int s = plat::socket(family, type, protocol);
    // Saved at once, because restoring the open type below is another socket call and could
    // overwrite the last error.
    int err = s < 0 ? plat::WSAGetLastError() : 0;
    if (!keep && plat::setsockopt(plat::INVALID_SOCKET, SOL_SOCKET, plat::SO_OPENTYPE,
                                  reinterpret_cast<char *>(&old), sizeof old) != 0) {
        // A thread left with the wrong open type counts as failure even if the socket was made.
        // The code is taken before the close, which could change it.
        int e = plat::WSAGetLastError();
        if (s >= 0) closeSock(s);
        errno = e;
        return -1;
    }
    if (s < 0) {
        errno = err;
        return -1;
    }
    return s;
}

int Socket_(int family, int type, int protocol) {
    return SocketEx_(family, type, protocol, 0);
}

// Skips the family fallback and the open-type switch of SocketEx_, and does not copy the error to
// errno.
int rawSocket_(int family, int type, int protocol) {
    return plat::socket(family, type, protocol);
}

int sockToFd_(int sock) {
    return sock;
}

// Binds sock to the next free port from 1023 down to 512, writing each candidate into the caller's
// addr, which holds the bound port on success. The mutex is held for the whole walk, so two
// threads cannot draw the same counter value. Returns 0, or -1.
int bindPrivPort(int sock, struct sockaddr *addr, int len) {
    if (!addr || len <= 0) {
        qnerrno = QNE_BAD_ARGS;
        return -1;
    }
    thrdOnce_(&g_bindOnce, initBindPortMutex);
    if (!g_bindMutexMade) return -1;
    thrdMutexLock_(&g_bindMutex);
    int err = 0;
    for (int i = 0; i < kPrivTries; ++i) {
        // Wraps the countdown: after port 512 the counter is 511, and the next try starts again at
        // 1023.
        if (g_privPort < kPrivLow) g_privPort = kPrivHigh;
        sockaddr_setPort(addr, htons(g_privPort));
        if (plat::bind(sock, addr, len) == 0) {
            // Moves on after success too, so the next call does not begin with the port just
            // taken.
            --g_privPort;
            thrdMutexUnlock_(&g_bindMutex);
            return 0;
        }
        err = plat::WSAGetLastError();
        // These two codes concern this one port, so the next may work. Any other error ends the
        // walk at once.
        if (err == plat::WSAEADDRINUSE || err == plat::WSAEADDRNOTAVAIL) {
            --g_privPort;
            continue;
        }
        qn_log(LOG_ERR, "%s: bind failed, errno=%d, %s", "bindPrivPort", err,
               winErrorText(static_cast<std::uint32_t>(err)));
        qnerrno = QNE_SOCK_SYS;
        thrdMutexUnlock_(&g_bindMutex);
        return -1;
    }
    thrdMutexUnlock_(&g_bindMutex);
    qn_log(LOG_WARNING, "%s: privilege port between %d and %d can not be used. errno=%d %s",
           "bindPrivPort", kPrivLow, kPrivHigh, err, winErrorText(static_cast<std::uint32_t>(err)));
    qnerrno = QNE_SOCK_SYS;
    return -1;
}

int CreateSock_(int family, int type, int options) {
    if (!supportedFamily(family)) {
        qnerrno = QNE_BAD_ARGS;
        return -1;
    }
    // A reserved port is used when QRN_AUTH is unset, or when SOCK_PRIV_EVEN_AUTH demands one
    // regardless. Otherwise the socket is bound to port 0 and the system picks.
    bool priv = !(authSet() && !(options & SOCK_PRIV_EVEN_AUTH));
    int s = SocketEx_(family, type, 0, options);
    if (s < 0) {
        if (commOn())
            qn_log(LOG_DEBUG, "%s: Socket_ failed, %s", "CreateSock_",
                   winErrorText(static_cast<std::uint32_t>(errno)));
        qnerrno = QNE_SOCK_SYS;
        return -1;
    }
    // Bind with the family the socket really has (IPv6 may have been turned off).
    sockaddr_storage ss;
    int len = anyAddr(familyOf(s), &ss);
    int rc = priv ? bindPrivPort(s, reinterpret_cast<sockaddr *>(&ss), len)
                  : plat::bind(s, reinterpret_cast<sockaddr *>(&ss), len);
    if (rc != 0) {
        // bindPrivPort reports its own failures; only the plain bind needs its code set here.
        if (!priv) qnerrno = QNE_SOCK_SYS;
        closeSock(s);
        return -1;
    }
    plat::HANDLE h = s;
    setHandleNoInherit_(&h);
    return s;
}

int CreateSockDefault_(int family, int type) {
    return CreateSock_(family, type, 0);
}

// Like CreateSock_, but with its own counter, started at a point that varies with time and
// process, and with nonPrivilegedPorts() as a further way to turn reserved ports off. The counter
// is shared and unlocked, so concurrent callers need their own ordering.
int CreateSockKvauth_(int family, int type, int options) {
    if (!supportedFamily(family)) {
        qnerrno = QNE_BAD_ARGS;
        return -1;
    }
    if (nonPrivilegedPorts() || (authSet() && !(options & SOCK_PRIV_EVEN_AUTH))) {
        // Dropping the counting state makes a later reserved-port call seed the counter afresh.
        g_kvCounting = false;
        g_kvPort = 0;
    } else if (!g_kvCounting) {
        long seed = static_cast<long>(plat::timeNow()) | static_cast<long>(getpid());
        // Spreads the starting points over the range: a seed of 1000 gives 1000 % 512 = 488 and so
        // port 535; a remainder of 0 gives 1023 and 511 gives 512.
        g_kvPort = static_cast<unsigned short>(kPrivHigh - (seed % kPrivTries));
        g_kvCounting = true;
    }
    if (g_kvCounting && g_kvPort < kPrivLow) g_kvPort = kPrivHigh;
    int s = SocketEx_(family, type, 0, options);
    if (s < 0) {
        if (commOn())
            qn_log(LOG_DEBUG, "%s: Socket_ failed, %s", "CreateSockKvauth_",
                   winErrorText(static_cast<std::uint32_t>(errno)));
        qnerrno = QNE_SOCK_SYS;
        return -1;
    }
    sockaddr_storage ss;
    int len = anyAddr(familyOf(s), &ss);
    bool bound = false;
    for (int i = 0; i < kPrivTries; ++i) {
        sockaddr_setPort(reinterpret_cast<sockaddr *>(&ss), htons(g_kvCounting ? g_kvPort : 0));
        int rc = plat::bind(s, reinterpret_cast<sockaddr *>(&ss), len);
        // Read directly after bind, before any other call can replace it; it matters only when rc
        // is not 0.
        int err = plat::WSAGetLastError();
        if (g_kvCounting) {
            // Advances whatever bind answered, so neither the next try nor the next call repeats
            // this port.
            --g_kvPort;
            if (g_kvPort < kPrivLow) g_kvPort = kPrivHigh;
        }
        if (rc == 0) {
            bound = true;
            break;
        }
        // With port 0 the system has already chosen, so trying again is pointless and the first
        // failure is final. When counting, only a taken or unavailable port leads to another try.
        if (!g_kvCounting || (err != plat::WSAEADDRINUSE && err != plat::WSAEADDRNOTAVAIL)) {
            if (g_kvCounting && commOn())
                qn_log(LOG_DEBUG, "%s: bind failed, %s", "CreateSockKvauth_",
                       winErrorText(static_cast<std::uint32_t>(err)));
            closeSock(s);
            qnerrno = QNE_SOCK_SYS;
            return -1;
        }
    }
    if (!bound) {
        if (commOn())
            qn_log(LOG_DEBUG, "%s: went through all , %s", "CreateSockKvauth_",
                   winErrorText(static_cast<std::uint32_t>(plat::WSAGetLastError())));
        closeSock(s);
        qnerrno = QNE_SOCK_SYS;
        return -1;
    }
    plat::HANDLE h = s;
    setHandleNoInherit_(&h);
    return s;
}

int CreateSockKvauthDefault_(int family, int type) {
    return CreateSockKvauth_(family, type, 0);
}

// Returns a listening socket on the first port from low to high that binds and listens. With low >
// high, or both 0, there is no range and the system picks the port; that path can also return -2
// or -3 from listenAnyOnPort, while the range walk fails with -1.
int createSock2PortRange(int family, int low, int high) {
    if (family != AF_INET && family != AF_INET6 && family != 0) {
        qnerrno = QNE_BAD_ARGS;
        return -1;
    }
    // A port that does not fit 16 bits is refused, never cut to another port.
    if (low > 65535 || high > 65535 || (low <= high && low < 0)) {
        qnerrno = QNE_BAD_ARGS;
        return -1;
    }
    int fam = family == 0 ? AF_UNSPEC : family;
    if (low > high || (low == 0 && high == 0))
        return listenAnyOnPort("createSock2PortRange", fam, 0);
    for (int port = low; port <= high; ++port) {
        addrinfo *chain = nullptr;
        int rc = my_getaddrinfo_(nullptr, port, AI_PASSIVE, fam, SOCK_STREAM, &chain);
        if (rc != 0) {
            qn_log(LOG_ERR, "%s: %s() failed, %s.", "createSock2PortRange", "getaddrinfo",
                   winErrorText(static_cast<std::uint32_t>(rc)));
            continue;
        }
        int s = -1;
        for (addrinfo *ai = chain; ai; ai = ai->ai_next) {
            s = Socket_(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
            if (s < 0) continue;
            // Asks for sole use of the port, unlike the no-range path with its SO_REUSEADDR: here
            // a port in use should fail to bind so that the walk goes on to the next.
            int on = 1;
            if (plat::setsockopt(s, SOL_SOCKET, plat::SO_EXCLUSIVEADDRUSE,
                                 reinterpret_cast<char *>(&on), sizeof on) != 0)
                qn_log(LOG_ERR, "%s: cannot set socket options: %s", "createSock2PortRange",
                       winErrorText(static_cast<std::uint32_t>(plat::WSAGetLastError())));
            if (plat::bind(s, ai->ai_addr, static_cast<int>(ai->ai_addrlen)) == 0) break;
            closeSock(s);
            s = -1;
            qnerrno = QNE_SOCK_SYS;
        }
        plat::freeaddrinfo(chain);
        if (s >= 0) {
            // A port that binds but cannot listen is given up, and the walk continues with the
            // next one.
            if (plat::listen(s, 10) == 0) return s;
            closeSock(s);
        }
        qnerrno = QNE_SOCK_SYS;
    }
    qn_log(LOG_ERR,
           "%s: All ports in the range <%d-%d> are in use. Set a different port range with "
           "QRN_TIOX_PORT_RANGE in qrn.conf.",
           "createSock2PortRange", low, high);
    return -1;
}

// For a listener, returns what listenAnyOnPort gives, so failures may be -1, -2 or -3. Otherwise
// makes an unbound, unconnected stream socket and ignores port. Family 0 is allowed only for
// listeners, where the resolver supplies the family.
int TcpCreate_(int family, int listen, int port) {
    if ((family != AF_INET && family != AF_INET6 && family != 0) || (family == 0 && !listen) ||
        (listen && port > 65535)) {
        qnerrno = QNE_BAD_ARGS;
        return -1;
    }
    if (listen) return listenAnyOnPort("TcpCreate_", family == 0 ? AF_UNSPEC : family, port);
    int s = Socket_(family, SOCK_STREAM, 0);
    if (s < 0) {
        qnerrno = QNE_SOCK_SYS;
        return -1;
    }
    return s;
}

int io_nonblock_(int sock) {
    unsigned long on = 1;
    return plat::ioctlsocket(sock, FIONBIO, &on);
}

int io_block_(int sock) {
    unsigned long off = 0;
    return plat::ioctlsocket(sock, FIONBIO, &off);
}

// Builds a listening server record, which the caller releases with svrsockDestroy_. With addr
// given, that address is bound and port is ignored; without it, the passive addresses for port are
// tried. A backlog of 0 or less becomes 1024.
svrsock *svrsockCreate_(int port, int backlog, const struct sockaddr *addr, void *userData) {
    auto *rec = static_cast<svrsock *>(std::calloc(1, sizeof(svrsock)));
    auto *area = static_cast<sockaddr_storage *>(std::calloc(1, sizeof(sockaddr_storage)));
    if (!rec || !area) {
        std::free(rec);
        std::free(area);
        qnerrno = QNE_NO_MEM;
        return nullptr;
    }
    rec->addr = area;
    rec->backlog = backlog > 0 ? backlog : 1024;
    rec->userData = userData;
    // The zeroed record would hold 0, a valid descriptor; -1 keeps fail() from closing a socket
    // that was never opened.
    rec->sock = -1;
    auto fail = [&]() -> svrsock * {
        if (rec->sock >= 0) closeSock(rec->sock);
        std::free(area);
        std::free(rec);
        return nullptr;
    };
    if (addr) {
        int len = sockaddr_len(addr);
        if (len < 0) {  // no socket can be made for a family without an address layout
            qnerrno = QNE_SOCK_SYS;
            return fail();
        }
        std::memcpy(area, addr, static_cast<std::size_t>(len));
        rec->sock = plat::socket(addr->sa_family, SOCK_STREAM, 0);
        // The socket is stored in the record before bind, so fail() also closes it when bind is
        // refused.
        if (rec->sock < 0 || plat::bind(rec->sock, addr, len) != 0) {
            qnerrno = QNE_SOCK_SYS;
            return fail();
        }
        rec->port = ntohs(static_cast<uint16_t>(sockaddr_getPort(addr)));
    } else {
        addrinfo *chain = nullptr;
        int family = sockaddr_ipv6Usable() == 1 ? AF_INET6 : AF_INET;
        int rc = my_getaddrinfo_(nullptr, port, AI_PASSIVE, family, SOCK_STREAM, &chain);
        if (rc != 0) {
            qn_log(LOG_ERR, "%s: %s() failed, %s.", "svrsockCreate_", "getaddrinfo",
                   winErrorText(static_cast<std::uint32_t>(rc)));
            qnerrno = QNE_SOCK_SYS;
            return fail();
        }
        for (addrinfo *ai = chain; ai; ai = ai->ai_next) {
            int s = plat::socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
            if (s < 0) continue;
            if (plat::bind(s, ai->ai_addr, static_cast<int>(ai->ai_addrlen)) == 0) {
                rec->sock = s;
                // Kept because the chain is freed right after the walk.
                std::memcpy(area, ai->ai_addr, ai->ai_addrlen);
                break;
            }
            closeSock(s);
        }
        plat::freeaddrinfo(chain);
        if (rec->sock < 0) {
            qnerrno = QNE_SOCK_SYS;
            return fail();
        }
        rec->port = port;
    }
    if (plat::listen(rec->sock, rec->backlog) != 0) {
        qnerrno = QNE_SOCK_SYS;
        return fail();
    }
    // Port 0 let the system choose, so the real port is read back. This also replaces the stored
    // address, which then carries the chosen port.
    if (rec->port == 0) {
        int len = sizeof(sockaddr_storage);
        if (plat::getsockname(rec->sock, reinterpret_cast<sockaddr *>(area), &len) != 0) {
            qnerrno = QNE_SOCK_SYS;
            return fail();
        }
        rec->port =
            ntohs(static_cast<uint16_t>(sockaddr_getPort(reinterpret_cast<sockaddr *>(area))));
    }
    return rec;
}

int svrsockAccept_(svrsock *s) {
    if (!s) {
        qnerrno = QNE_BAD_ARGS;
        return -1;
    }
    // The peer's address is received but not passed on; callers get only the connected socket.
    sockaddr_storage from;
    int len = sizeof from;
    int a = plat::accept(s->sock, reinterpret_cast<sockaddr *>(&from), &len);
    if (a < 0) {
        qnerrno = QNE_ACCEPT_SYS;
        return -1;
    }
    return a;
}

// Returns "host:port" in memory the caller frees. The 16 extra bytes hold the colon, up to 10
// digits and the terminator: host "alpha" and port 1966 give "alpha:1966" in 21 bytes.
char *svrsockName_(const svrsock *s) {
    if (!s) {
        qnerrno = QNE_BAD_ARGS;
        return nullptr;
    }
    const char *host = qn_getmyhostname2();
    if (!host) return nullptr;
    std::size_t size = std::strlen(host) + 16;
    char *text = static_cast<char *>(std::malloc(size));
    if (!text) {
        qnerrno = QNE_NO_MEM;
        return nullptr;
    }
    std::snprintf(text, size, "%s:%u", host, static_cast<unsigned>(s->port));
    return text;
}

// Closes the socket and frees the record with its address. userData is not touched and stays with
// whoever supplied it.
void svrsockDestroy_(svrsock *s) {
    if (!s) return;
    if (s->sock >= 0) closeSock(s->sock);
    std::free(s->addr);
    std::free(s);
}

// Connects to the first address found for host, waiting at most timeout, or without limit when it
// is NULL. The returned socket is still non-blocking; a caller wanting blocking calls must use
// io_block_.
int tcpConnectTimeout_(const char *host, int port, const struct timeval *timeout) {
    addrinfo *chain = host ? ns_getAddrinfoByName_(host) : nullptr;
    if (!chain) {
        qnerrno = QNE_BAD_HOST;
        return -1;
    }
    sockaddr_storage peer;
    std::memset(&peer, 0, sizeof peer);
    // Copied out, with its length, before the chain is freed; the port is then written into the
    // copy.
    std::memcpy(&peer, chain->ai_addr, chain->ai_addrlen);
    int len = static_cast<int>(chain->ai_addrlen);
    ns_freeAddrinfo_(chain);
    sockaddr_setPort(reinterpret_cast<sockaddr *>(&peer), htons(static_cast<uint16_t>(port)));

    int s = Socket_(peer.ss_family, SOCK_STREAM, 0);
    if (s < 0) {
        qnerrno = QNE_SOCK_SYS;
        return -1;
    }
    auto fail = [&](int code) {
        // Closing the socket may change errno, so the cause is saved around it.
        int e = errno;
        closeSock(s);
        errno = e;
        qnerrno = code;
        return -1;
    };
    if (io_nonblock_(s) != 0) return fail(QNE_SYS);
    if (plat::connect(s, reinterpret_cast<sockaddr *>(&peer), len) == 0) return s;
    int e = plat::WSAGetLastError();
    if (e != plat::WSAEWOULDBLOCK && e != plat::WSAEINPROGRESS) return fail(QNE_CONNECT_SYS);

    // Wait for the outcome; an interrupted wait goes on with the time that is left.
    std::uint64_t deadline = 0;
    if (timeout)
        deadline = plat::monotonicMillis() + static_cast<std::uint64_t>(timeout->tv_sec) * 1000u +
                   static_cast<std::uint64_t>(timeout->tv_usec) / 1000u;
    for (;;) {
        // Recomputed on each round from a fixed deadline, so interruptions cannot stretch the
        // wait. With 2.5 s the deadline is 2500 ms ahead; interrupted after 1200 ms, 1300 ms
        // remain, giving 1 s and 300000 us. A passed deadline gives 0 instead of wrapping the
        // unsigned difference, so one last poll is made.
        timeval left{0, 0};
        if (timeout) {
            std::uint64_t now = plat::monotonicMillis();
            std::uint64_t ms = now >= deadline ? 0 : deadline - now;
            left.tv_sec = static_cast<time_t>(ms / 1000);
            left.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
        }
        // Rebuilt each round because select overwrites its sets. A finished connect shows as
        // writable, and a failed one may show in the exception set, so both are watched.
        plat::fd_set w, x;
        plat::FdZero(&w);
        plat::FdZero(&x);
        plat::FdSet(s, &w);
        plat::FdSet(s, &x);
        int rc = NTSelect(s + 1, nullptr, &w, &x, timeout ? &left : nullptr);
        if (rc < 0 && errno == plat::WSAEINTR) continue;
        if (rc < 0) return fail(QNE_SELECT_SYS);
        if (rc == 0) return fail(QNE_TIMEOUT);
        // Readiness only says the attempt has ended; SO_ERROR tells how.
        int err = 0, elen = sizeof err;
        if (plat::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char *>(&err), &elen) != 0)
            return fail(QNE_CONNECT_SYS);
        // The exception set can flag a failure while SO_ERROR reads 0; it is then reported as a
        // refused connection. The code is stored in both error places, and fail() preserves errno.
        if (err != 0 || plat::FdIsSet(s, &x)) {
            plat::WSASetLastError(err ? err : plat::WSAECONNREFUSED);
            errno = err ? err : plat::WSAECONNREFUSED;
            return fail(QNE_CONNECT_SYS);
        }
        return s;
    }
}

// Reads one header and then its body from fd, returning the body in memory the caller frees. NULL
// does not always mean failure: an empty message gives NULL with *len 0 and qnerrno QNE_NO_ERR, so
// callers must look at qnerrno too.
char *readMsgBody_(int fd, int *len) {
    int dummy;
    if (!len) len = &dummy;
    *len = -1;
    char hbuf[QRN_HDR_SIZE_STRICT];
    XDR xdrs;
    xdrmem_create(&xdrs, hbuf, sizeof hbuf, XDR_DECODE);
    QRNHeader hdr;
    int rc = readDecodeHeader_(fd, hbuf, recvN_, &xdrs, &hdr);
    // Released before the result is tested, so both outcomes clean up the decoder.
    xdr_destroy(&xdrs);
    if (rc != 0) {
        qnerrno = QNE_MSG_SYS;
        return nullptr;
    }
    // Checked before the announced length is narrowed to int and used for the allocation, so a
    // header cannot ask for more than QRN_MAX_MSG_LEN bytes.
    if (hdr.length > QRN_MAX_MSG_LEN) {
        qnerrno = QNE_PROTOCOL;
        return nullptr;
    }
    *len = static_cast<int>(hdr.length);
    if (*len == 0) {
        qnerrno = QNE_NO_ERR;
        return nullptr;
    }
    char *body = static_cast<char *>(std::malloc(static_cast<std::size_t>(*len)));
    if (!body) {
        qnerrno = QNE_NO_MEM;
        return nullptr;
    }
    // A short read counts as failure; the partial body is freed rather than returned.
    if (recvN_(fd, body, *len) != *len) {
        std::free(body);
        qnerrno = QNE_MSG_SYS;
        return nullptr;
    }
    return body;
}

}  // namespace qrn
