/*
 * Offers Winsock-style calls on top of Linux sockets. Calls pass their arguments to the matching
 * system call and turn a failure into SOCKET_ERROR or INVALID_SOCKET, with a Windows code left
 * where WSAGetLastError reads it, so it must be read before another call replaces it. Most calls
 * first ask whether a fault is injected for them and then leave the socket untouched. Data calls
 * send their errors through recvError(), which treats refused datagrams specially, and select() is
 * built on poll() over sets that are plain arrays of sockets. The last part converts addresses to
 * and from text.
 */
#include "plat/sock.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/errqueue.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace plat {

namespace {

// Windows never raises SIGPIPE; a write to a closed pipe or socket reports an error instead.
struct IgnoreSigpipe {
    // Runs during static initialization and holds for the whole process. It covers writes to pipes
    // as well, which the MSG_NOSIGNAL flag in send() cannot.
    IgnoreSigpipe() { std::signal(SIGPIPE, SIG_IGN); }
} g_ignoreSigpipe;

// The SO_OPENTYPE value belongs to the thread, not to a socket; it is only stored and given back.
thread_local int t_openType = 0;

// For errno values. Returns SOCKET_ERROR so that a caller can report and leave in one statement.
int fail(int e) {
    setWsaErrorFromErrno(e);
    return SOCKET_ERROR;
}

// For codes that are already Windows numbers. errno gets the same number, so after this it no
// longer holds a Linux value.
int failWsa(int code) {
    SetLastError(static_cast<DWORD>(code));
    errno = code;
    return SOCKET_ERROR;
}

bool injected(const char *call) {
    DWORD code = 0;
    if (!injectedFault(call, &code)) return false;
    failWsa(static_cast<int>(code));
    return true;
}

// Gives -1 for anything that is not an open socket, so callers also use it as a test for
// WSAENOTSOCK.
int sockType(SOCKET s) {
    int type = 0;
    socklen_t len = sizeof type;
    if (::getsockopt(s, SOL_SOCKET, SO_TYPE, &type, &len) != 0) return -1;
    return type;
}

// Asking for the peer's address succeeds only when there is a peer.
bool isConnected(SOCKET s) {
    sockaddr_storage ss;
    socklen_t len = sizeof ss;
    return ::getpeername(s, reinterpret_cast<sockaddr *>(&ss), &len) == 0;
}

// A refused peer on a datagram socket: 10061 when connected, 10054 otherwise (Windows numbers).
// The kernel's queued error report is drained so the socket does not stay in error.
int datagramRefused(SOCKET s) {
    // The report's contents are thrown away, so it does not matter if they are cut to fit.
    char buf[512];
    char ctl[512];
    // MSG_DONTWAIT ends the loop once the queue is empty; the limit of 16 keeps a steady stream of
    // reports from holding the caller.
    for (int i = 0; i < 16; ++i) {
        iovec iov{buf, sizeof buf};
        msghdr mh{};
        mh.msg_iov = &iov;
        mh.msg_iovlen = 1;
        mh.msg_control = ctl;
        mh.msg_controllen = sizeof ctl;
        if (::recvmsg(s, &mh, MSG_ERRQUEUE | MSG_DONTWAIT) < 0) break;
    }
    return failWsa(isConnected(s) ? WSAECONNREFUSED : WSAECONNRESET);
}

// Serves sending as well as receiving. The error comes in as an argument because the socket
// queries made here can overwrite errno.
int recvError(SOCKET s, int e) {
    if (e == ECONNREFUSED && sockType(s) == SOCK_DGRAM) return datagramRefused(s);
    // A write after the connection has ended gives EPIPE on Linux; callers see a reset connection.
    if (e == EPIPE) return failWsa(WSAECONNRESET);
    return fail(e);
}

}  // namespace

// Only the count matters; array slots beyond it are never read.
void FdZero(fd_set *set) {
    set->fd_count = 0;
}

// A socket already present or a full set is ignored without an error.
void FdSet(SOCKET s, fd_set *set) {
    if (FdIsSet(s, set) || set->fd_count >= kFdSetSize) return;
    set->fd_array[set->fd_count++] = s;
}

void FdClr(SOCKET s, fd_set *set) {
    for (unsigned i = 0; i < set->fd_count; ++i) {
        if (set->fd_array[i] == s) {
            // The last socket fills the gap, so the order of the set is not kept.
            set->fd_array[i] = set->fd_array[--set->fd_count];
            return;
        }
    }
}

// Searches by value, so a descriptor number may be larger than kFdSetSize, which limits how many
// sockets a set holds and not their numbers.
bool FdIsSet(SOCKET s, const fd_set *set) {
    for (unsigned i = 0; i < set->fd_count; ++i)
        if (set->fd_array[i] == s) return true;
    return false;
}

int WSAStartup(WORD version, WSADATA *data) {
    // The start-up returns its error itself; the last error gets it too, for callers that read it.
    DWORD code = 0;
    if (injectedFault("WSAStartup", &code)) {
        SetLastError(code);
        return static_cast<int>(code);
    }
    if (data) {
        std::memset(data, 0, sizeof *data);
        // Whatever version is asked for is accepted and echoed back.
        data->wVersion = version;
        data->wHighVersion = 0x0202;
        std::snprintf(data->szDescription, sizeof data->szDescription, "WinSock 2.0");
        std::snprintf(data->szSystemStatus, sizeof data->szSystemStatus, "Running");
    }
    return 0;
}

// Nothing was counted or allocated at start-up, so there is nothing to undo; open sockets stay
// open.
int WSACleanup() {
    return 0;
}
// Shares its slot with GetLastError, so other calls that set the last error replace it.
int WSAGetLastError() {
    return static_cast<int>(GetLastError());
}
void WSASetLastError(int code) {
    SetLastError(static_cast<DWORD>(code));
}

SOCKET socket(int af, int type, int protocol) {
    if (injected("socket")) return INVALID_SOCKET;
    int s = ::socket(af, type, protocol);
    if (s < 0) {
        fail(errno);
        return INVALID_SOCKET;
    }
    int on = 1;
    // Windows keeps IPv6 sockets to IPv6 traffic by default, while Linux may let them take IPv4
    // too.
    if (af == AF_INET6) ::setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    // The mask drops flag bits that Linux allows in the type: SOCK_DGRAM with SOCK_NONBLOCK is
    // 0x802, and the low byte is still 2.
    if ((type & 0xff) == SOCK_DGRAM) {
        // Without this option Linux does not report a refused datagram on an unconnected socket,
        // and datagramRefused() would have nothing to translate.
        if (af == AF_INET) ::setsockopt(s, IPPROTO_IP, IP_RECVERR, &on, sizeof on);
        if (af == AF_INET6) ::setsockopt(s, IPPROTO_IPV6, IPV6_RECVERR, &on, sizeof on);
    }
    return s;
}

int bind(SOCKET s, const sockaddr *addr, int len) {
    if (injected("bind")) return SOCKET_ERROR;
    if (::bind(s, addr, static_cast<socklen_t>(len)) != 0) return fail(errno);
    return 0;
}

int listen(SOCKET s, int backlog) {
    if (injected("listen")) return SOCKET_ERROR;
    if (::listen(s, backlog) != 0) return fail(errno);
    return 0;
}

SOCKET accept(SOCKET s, sockaddr *addr, int *len) {
    if (injected("accept")) return INVALID_SOCKET;
    socklen_t sl = len ? static_cast<socklen_t>(*len) : 0;
    int fl = fcntl(s, F_GETFL);
    // On Windows an accepted socket takes over the listener's non-blocking mode; on Linux it does
    // not, so the flag is passed on here. If the mode cannot be read, accept4() reports the bad
    // descriptor.
    int flags = (fl >= 0 && (fl & O_NONBLOCK)) ? SOCK_NONBLOCK : 0;
    int a;
    // A signal during the wait is not shown to the caller; the accept starts again.
    do {
        a = ::accept4(s, addr, len ? &sl : nullptr, flags);
    } while (a < 0 && errno == EINTR);
    if (a < 0) {
        fail(errno);
        return INVALID_SOCKET;
    }
    if (len) *len = static_cast<int>(sl);
    return a;
}

int connect(SOCKET s, const sockaddr *addr, int len) {
    if (injected("connect")) return SOCKET_ERROR;
    if (::connect(s, addr, static_cast<socklen_t>(len)) != 0) {
        // A non-blocking connect under way reads as "would block" on Windows.
        if (errno == EINPROGRESS) return failWsa(WSAEWOULDBLOCK);
        return fail(errno);
    }
    return 0;
}

int send(SOCKET s, const char *buf, int len, int flags) {
    if (injected("send")) return SOCKET_ERROR;
    // A negative length becomes 0; cast directly it would turn into a huge unsigned size.
    ssize_t n = ::send(s, buf, static_cast<std::size_t>(len < 0 ? 0 : len), flags | MSG_NOSIGNAL);
    if (n < 0) return recvError(s, errno);
    return static_cast<int>(n);
}

int recv(SOCKET s, char *buf, int len, int flags) {
    if (injected("recv")) return SOCKET_ERROR;
    ssize_t n = ::recv(s, buf, static_cast<std::size_t>(len < 0 ? 0 : len), flags);
    if (n < 0) return recvError(s, errno);
    // A result of 0 on a stream means that the peer closed its side, not an error.
    return static_cast<int>(n);
}

int sendto(SOCKET s, const char *buf, int len, int flags, const sockaddr *to, int tolen) {
    if (injected("sendto")) return SOCKET_ERROR;
    ssize_t n = ::sendto(s, buf, static_cast<std::size_t>(len < 0 ? 0 : len), flags | MSG_NOSIGNAL,
                         to, static_cast<socklen_t>(tolen));
    if (n < 0) return recvError(s, errno);
    return static_cast<int>(n);
}

int recvfrom(SOCKET s, char *buf, int len, int flags, sockaddr *from, int *fromlen) {
    if (injected("recvfrom")) return SOCKET_ERROR;
    socklen_t sl = fromlen ? static_cast<socklen_t>(*fromlen) : 0;
    ssize_t n = ::recvfrom(s, buf, static_cast<std::size_t>(len < 0 ? 0 : len), flags, from,
                           fromlen ? &sl : nullptr);
    if (n < 0) return recvError(s, errno);
    // Written back on success only; after an error the caller's length is unchanged.
    if (fromlen) *fromlen = static_cast<int>(sl);
    return static_cast<int>(n);
}

int closesocket(SOCKET s) {
    if (injected("closesocket")) return SOCKET_ERROR;
    // Checked first so that a descriptor of a file or pipe is refused and not closed.
    if (sockType(s) < 0) return failWsa(WSAENOTSOCK);
    if (::close(s) != 0) return fail(errno);
    return 0;
}

int shutdown(SOCKET s, int how) {
    if (::shutdown(s, how) != 0) return fail(errno);
    return 0;
}

int setsockopt(SOCKET s, int level, int name, const char *value, int len) {
    if (injected("setsockopt")) return SOCKET_ERROR;
    // The kernel has no such option, so it is answered before any system call and the socket
    // handle is not looked at.
    if (level == SOL_SOCKET && name == SO_OPENTYPE) {
        if (!value || len < static_cast<int>(sizeof(int))) return failWsa(WSAEFAULT);
        std::memcpy(&t_openType, value, sizeof(int));
        return 0;
    }
    // Accepted for any real socket, with nothing passed to the kernel.
    if (level == SOL_SOCKET && name == SO_EXCLUSIVEADDRUSE) {
        if (sockType(s) < 0) return failWsa(WSAENOTSOCK);
        return 0;
    }
    if (::setsockopt(s, level, name, value, static_cast<socklen_t>(len)) != 0) return fail(errno);
    return 0;
}

int getsockopt(SOCKET s, int level, int name, char *value, int *len) {
    if (injected("getsockopt")) return SOCKET_ERROR;
    if (!value || !len) return failWsa(WSAEFAULT);
    if (level == SOL_SOCKET && name == SO_OPENTYPE) {
        if (*len < static_cast<int>(sizeof(int))) return failWsa(WSAEFAULT);
        std::memcpy(value, &t_openType, sizeof(int));
        *len = sizeof(int);
        return 0;
    }
    socklen_t sl = static_cast<socklen_t>(*len);
    if (::getsockopt(s, level, name, value, &sl) != 0) return fail(errno);
    // The kernel stores an errno value here. It is translated so that a caller waiting on a
    // connect sees the Windows number, 10061 instead of Linux's 111 for a refusal. memcpy is used
    // because the caller's buffer need not be aligned for an int.
    if (level == SOL_SOCKET && name == SO_ERROR && sl >= sizeof(int)) {
        int e;
        std::memcpy(&e, value, sizeof e);
        e = wsaErrorFromErrno(e);
        std::memcpy(value, &e, sizeof e);
    }
    *len = static_cast<int>(sl);
    return 0;
}

int getsockname(SOCKET s, sockaddr *addr, int *len) {
    if (!len) return failWsa(WSAEFAULT);
    // On entry *len is the room in the buffer, on return the address's real size, which can be
    // larger than the room if it was cut.
    socklen_t sl = static_cast<socklen_t>(*len);
    if (::getsockname(s, addr, &sl) != 0) return fail(errno);
    *len = static_cast<int>(sl);
    return 0;
}

int getpeername(SOCKET s, sockaddr *addr, int *len) {
    if (!len) return failWsa(WSAEFAULT);
    socklen_t sl = static_cast<socklen_t>(*len);
    if (::getpeername(s, addr, &sl) != 0) return fail(errno);
    *len = static_cast<int>(sl);
    return 0;
}

int ioctlsocket(SOCKET s, long cmd, unsigned long *arg) {
    if (injected("ioctlsocket")) return SOCKET_ERROR;
    if (!arg) return failWsa(WSAEFAULT);
    if (sockType(s) < 0) return failWsa(WSAENOTSOCK);
    if (cmd == static_cast<long>(FIONBIO)) {
        int fl = fcntl(s, F_GETFL);
        if (fl < 0) return fail(errno);
        // Only the one bit changes; the descriptor's other status flags are kept. Any nonzero *arg
        // means non-blocking.
        fl = *arg ? (fl | O_NONBLOCK) : (fl & ~O_NONBLOCK);
        if (fcntl(s, F_SETFL, fl) != 0) return fail(errno);
        return 0;
    }
    if (cmd == static_cast<long>(FIONREAD)) {
        // The kernel writes an int, while the caller's unsigned long may be wider, so the count
        // goes through a local.
        int n = 0;
        if (::ioctl(s, FIONREAD, &n) != 0) return fail(errno);
        *arg = static_cast<unsigned long>(n);
        return 0;
    }
    return failWsa(WSAEINVAL);
}

namespace {

// Merges the three sets into one poll list, waits, then shrinks each set to its ready sockets. The
// result counts a socket once for each set it is ready in; on a timeout it is 0 and all sets are
// empty.
int selectBody(fd_set *readfds, fd_set *writefds, fd_set *exceptfds, const timeval *timeout) {
    fd_set *sets[3] = {readfds, writefds, exceptfds};
    const short wanted[3] = {POLLIN, POLLOUT, POLLPRI};
    std::vector<pollfd> pfds;
    for (int k = 0; k < 3; ++k) {
        if (!sets[k]) continue;
        // A count above the array's size would make the loop read past its end.
        if (sets[k]->fd_count > kFdSetSize) return failWsa(WSAEINVAL);
        for (unsigned i = 0; i < sets[k]->fd_count; ++i) {
            SOCKET s = sets[k]->fd_array[i];
            auto it = pfds.begin();
            for (; it != pfds.end(); ++it)
                if (it->fd == s) break;
            // A socket in several sets gets one entry with the events joined: in both the read and
            // write sets it waits for POLLIN | POLLOUT.
            if (it == pfds.end())
                pfds.push_back(pollfd{s, wanted[k], 0});
            else
                it->events |= wanted[k];
        }
    }
    // As in Winsock, waiting on no sockets is an error, so select() cannot serve as a sleep.
    if (pfds.empty()) return failWsa(WSAEINVAL);
    if (timeout && (timeout->tv_sec < 0 || timeout->tv_usec < 0)) return failWsa(WSAEINVAL);

    const bool forever = timeout == nullptr;
    std::uint64_t deadline = 0;
    if (!forever) {
        // Microseconds are rounded up so that the wait is never shorter than asked: 1500 gives 2
        // ms, 1 gives 1 ms, and 0 stays 0 for an immediate check.
        std::uint64_t ms = static_cast<std::uint64_t>(timeout->tv_sec) * 1000u +
                           (static_cast<std::uint64_t>(timeout->tv_usec) + 999u) / 1000u;
        deadline = monotonicMillis() + ms;
    }
    int rc;
    for (;;) {
        int wait = -1;
        if (!forever) {
            std::uint64_t now = monotonicMillis();
            // The comparison comes first because the unsigned subtraction would wrap once the
            // deadline has passed.
            std::uint64_t left = now >= deadline ? 0 : deadline - now;
            // poll() takes an int, so a longer wait is cut into pieces and the loop goes round
            // until the deadline.
            wait = left > INT_MAX ? INT_MAX : static_cast<int>(left);
        }
        rc = ::poll(pfds.data(), pfds.size(), wait);
        if (rc < 0) {
            if (errno == EINTR) return failWsa(WSAEINTR);
            return fail(errno);
        }
        if (rc > 0 || (!forever && monotonicMillis() >= deadline)) break;
    }
    // Done before any set is changed, so on this error the caller's sets are still whole.
    for (const auto &p : pfds)
        if (p.revents & POLLNVAL) return failWsa(WSAENOTSOCK);

    int count = 0;
    fd_set *out[3] = {readfds, writefds, exceptfds};
    for (int k = 0; k < 3; ++k) {
        if (!out[k]) continue;
        // Ready sockets are moved to the front in place. `kept` never passes `i`, so no entry is
        // overwritten before it has been read.
        unsigned kept = 0;
        for (unsigned i = 0; i < out[k]->fd_count; ++i) {
            SOCKET s = out[k]->fd_array[i];
            short re = 0;
            for (const auto &p : pfds)
                if (p.fd == s) re = p.revents;
            // A stream socket in error that has no peer is a failed connect: Windows shows it in
            // the exception set only.
            bool failedConnect = (re & POLLERR) && sockType(s) == SOCK_STREAM && !isConnected(s);
            bool ready = false;
            // A hang-up or an error counts as readable because a receive would return at once and
            // report it.
            if (k == 0) ready = !failedConnect && (re & (POLLIN | POLLHUP | POLLERR));
            if (k == 1) ready = !failedConnect && (re & POLLOUT);
            if (k == 2) ready = failedConnect || (re & POLLPRI);
            if (ready) out[k]->fd_array[kept++] = s;
        }
        out[k]->fd_count = kept;
        count += static_cast<int>(kept);
    }
    return count;
}

}  // namespace

int select(int nfds, fd_set *readfds, fd_set *writefds, fd_set *exceptfds, const timeval *timeout) {
    (void)nfds;
    if (injected("select")) return SOCKET_ERROR;
    // The poll list is built on the heap: running out of memory is the call's failure, as for
    // a Winsock call that has no buffer space left.
    try {
        return selectBody(readfds, writefds, exceptfds, timeout);
    } catch (const std::bad_alloc &) {
        return failWsa(WSAENOBUFS);
    }
}

int WSAAddressToStringA(const sockaddr *addr, DWORD addrLen, void *protocolInfo, char *out,
                        DWORD *outLen) {
    (void)protocolInfo;
    if (!addr || !outLen) return failWsa(WSAEFAULT);
    // The extra 32 bytes cover what is added to an IPv6 address: up to 11 for "%4294967295", two
    // brackets, a colon and 5 port digits, 19 in all.
    char text[INET6_ADDRSTRLEN + 32];
    if (addr->sa_family == AF_INET && addrLen >= sizeof(sockaddr_in)) {
        const auto *in = reinterpret_cast<const sockaddr_in *>(addr);
        char a[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &in->sin_addr, a, sizeof a);
        if (in->sin_port)
            std::snprintf(text, sizeof text, "%s:%u", a, ntohs(in->sin_port));
        else
            std::snprintf(text, sizeof text, "%s", a);
    } else if (addr->sa_family == AF_INET6 && addrLen >= sizeof(sockaddr_in6)) {
        const auto *in6 = reinterpret_cast<const sockaddr_in6 *>(addr);
        char a[INET6_ADDRSTRLEN];
        inet_ntop(AF_INET6, &in6->sin6_addr, a, sizeof a);
        std::string t = a;
        // The scope goes on before the brackets so that it ends up inside them: "[fe80::1%2]:80".
        if (in6->sin6_scope_id) t += "%" + std::to_string(in6->sin6_scope_id);
        if (in6->sin6_port) t = "[" + t + "]:" + std::to_string(ntohs(in6->sin6_port));
        std::snprintf(text, sizeof text, "%s", t.c_str());
    } else {
        return failWsa(WSAEINVAL);
    }
    DWORD need = static_cast<DWORD>(std::strlen(text) + 1);
    // A missing or short buffer still tells the caller the size, so it can ask once, allocate and
    // call again.
    if (!out || *outLen < need) {
        *outLen = need;
        return failWsa(WSAEFAULT);
    }
    std::memcpy(out, text, need);
    *outLen = need;
    return 0;
}

namespace {

// Decimal digits only, value up to max; false for anything else (empty, sign, overflow).
bool parseDecimal(std::string_view t, unsigned long max, unsigned long *v) {
    // Ten digits are enough for 4294967295. The limit is on length, so extra leading zeros can
    // cause a refusal too.
    if (t.empty() || t.size() > 10) return false;
    unsigned long r = 0;
    for (char c : t) {
        if (c < '0' || c > '9') return false;
        r = r * 10 + static_cast<unsigned long>(c - '0');
    }
    // *v is written only for a value within range; "65536" with a limit of 65535 leaves it
    // untouched.
    if (r > max) return false;
    *v = r;
    return true;
}

bool parseV6(std::string_view t, sockaddr_in6 *out) {
    std::string addr(t);
    unsigned long scope = 0;
    auto pct = addr.find('%');
    // The scope is split off because inet_pton() does not accept it: "fe80::1%2" gives address
    // "fe80::1" and scope 2. It must be a number, so "%eth0" is refused.
    if (pct != std::string::npos) {
        if (!parseDecimal(std::string_view(addr).substr(pct + 1), 0xFFFFFFFFul, &scope))
            return false;
        addr.resize(pct);
    }
    if (inet_pton(AF_INET6, addr.c_str(), &out->sin6_addr) != 1) return false;
    out->sin6_scope_id = static_cast<std::uint32_t>(scope);
    return true;
}

}  // namespace

// The text must fit the family asked for; it is not used to guess one. The result is built in a
// local and copied out at the end, so a failure leaves *out and *len as they were.
int WSAStringToAddressA(const char *text, int family, void *protocolInfo, sockaddr *out, int *len) {
    (void)protocolInfo;
    if (!text || !out || !len) return failWsa(WSAEFAULT);
    std::string_view t(text);
    unsigned long port = 0;
    if (family == AF_INET) {
        if (*len < static_cast<int>(sizeof(sockaddr_in))) return failWsa(WSAEFAULT);
        sockaddr_in in{};
        auto colon = t.find(':');
        std::string a(t.substr(0, colon));
        if (colon != std::string_view::npos && !parseDecimal(t.substr(colon + 1), 65535, &port))
            return failWsa(WSAEINVAL);
        if (inet_pton(AF_INET, a.c_str(), &in.sin_addr) != 1) return failWsa(WSAEINVAL);
        in.sin_family = AF_INET;
        in.sin_port = htons(static_cast<std::uint16_t>(port));
        std::memcpy(out, &in, sizeof in);
        *len = sizeof in;
        return 0;
    }
    if (family == AF_INET6) {
        if (*len < static_cast<int>(sizeof(sockaddr_in6))) return failWsa(WSAEFAULT);
        sockaddr_in6 in6{};
        // Brackets are the only way to give a port, as the address itself contains colons. In
        // "[::1]:443" the bracket closes at index 4, leaving "::1" as the address and ":443" as
        // the rest.
        if (!t.empty() && t.front() == '[') {
            auto close = t.find(']');
            if (close == std::string_view::npos) return failWsa(WSAEINVAL);
            std::string_view rest = t.substr(close + 1);
            // Nothing after the bracket means port 0; otherwise a colon and a valid number must
            // follow.
            if (!rest.empty()) {
                if (rest.front() != ':' || !parseDecimal(rest.substr(1), 65535, &port))
                    return failWsa(WSAEINVAL);
            }
            if (!parseV6(t.substr(1, close - 1), &in6)) return failWsa(WSAEINVAL);
        } else if (!parseV6(t, &in6)) {
            return failWsa(WSAEINVAL);
        }
        in6.sin6_family = AF_INET6;
        in6.sin6_port = htons(static_cast<std::uint16_t>(port));
        std::memcpy(out, &in6, sizeof in6);
        *len = sizeof in6;
        return 0;
    }
    return failWsa(WSAEINVAL);
}

}  // namespace plat
