#include "net/callserv.h"
#include "plat/core.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/times.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/error.h"
#include "base/log.h"
#include "base/numtext.h"
#include "net/chanio.h"
#include "net/hostent.h"
#include "net/ns.h"
#include "net/wyterr.h"

namespace qrn {

chanBuf *callServerEnqueueBuf = nullptr;

namespace {

constexpr int WE_NO_HOST = 23;
constexpr int WE_NO_SOCKET_PTR = 35;
constexpr int WE_BAD_ARG = 35;
constexpr int WE_SYSCALL = 53;
constexpr int WE_NO_MEM = 55;
constexpr int WE_XDR = 61;
constexpr int WE_TIMEOUT = 64;
constexpr int WE_REFUSED = 65;
constexpr int QE_TIMEOUT = 12;
constexpr int QE_CONNECT = 70;
constexpr int QE_WAIT = 71;
// Bytes a kept channel may hold before a request; more than that is no stray reply.
constexpr int STRAY_MAX = 1048576;

bool traceOn() {
    return getLogClassMask() & (LC_TRACE | LC_COMM);
}

// The first address of the chain with the port stored, in a cleared 128-byte area.
void firstAddress(const addrinfo *ai, int port, sockaddr_storage *out) {
    std::memset(out, 0, sizeof *out);
    std::memcpy(out, ai->ai_addr, ai->ai_addrlen < sizeof *out ? ai->ai_addrlen : sizeof *out);
    if (out->ss_family == AF_INET6)
        reinterpret_cast<sockaddr_in6 *>(out)->sin6_port = static_cast<in_port_t>(port);
    else
        reinterpret_cast<sockaddr_in *>(out)->sin_port = static_cast<in_port_t>(port);
}

bool sameAddress(const sockaddr_storage &a, const sockaddr_storage &b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// Closes a channel whose exchange failed, keeping the failure's reason: the shutdown of a
// connection the peer already closed would leave "not connected" as the last error instead. A
// caller's number for the channel is cleared, so that it never names a row another owner takes.
void closeAfterFailure(int chfd, int *chan) {
    const int savedErrno = errno;
    const int savedQn = qnerrno;
    const plat::DWORD savedLast = plat::GetLastError();
    chanClose_(chfd);
    if (chan) *chan = -1;
    plat::SetLastError(savedLast);
    errno = savedErrno;
    qnerrno = savedQn;
}

// Finishes a non-blocking open before an exchange: the connect time-out (seconds, 0 or less: the
// exchange's own time-out bounds it) covers the connect. 0, or -1 with wyterrno and qnerrno set.
int awaitConnect(int chfd, int connTimeout) {
    chanEntry *r = chanRow_(chfd);
    if (!r || r->handle < 0) {
        wyterrno = WE_SYSCALL;
        return -1;
    }
    if (r->state != CH_CONNECTING || connTimeout <= 0) return 0;
    const std::uint64_t deadline =
        plat::monotonicMillis() + static_cast<std::uint64_t>(secondsToMillis(connTimeout));
    for (;;) {
        const std::uint64_t now = plat::monotonicMillis();
        const int left = now >= deadline ? 0 : static_cast<int>(deadline - now);
        pollfd p{r->handle, POLLOUT, 0};
        const int w = poll(&p, 1, left);
        if (w > 0) break;
        if (w == 0) {
            qnerrno = QE_TIMEOUT;
            wyterrno = WE_TIMEOUT;
            return -1;
        }
        if (errno != EINTR) {
            qnerrno = QE_WAIT;
            wyterrno = WE_SYSCALL;
            return -1;
        }
    }
    int err = 0;
    socklen_t elen = sizeof err;
    if (getsockopt(r->handle, SOL_SOCKET, SO_ERROR, &err, &elen) < 0) err = errno;
    if (err != 0) {
        plat::setWsaErrorFromErrno(err);
        qnerrno = QE_CONNECT;
        wyterrno = err == ECONNREFUSED ? WE_REFUSED : WE_SYSCALL;
        return -1;
    }
    r->state = CH_CONNECTED;
    return 0;
}

// Discards what a kept channel already holds before a request goes out: replies carry no request
// id, so a stray reply left by an earlier exchange would be read as the answer to this one.
void discardStray(int chfd) {
    const int handle = chanHandle_(chfd);
    if (handle < 0) return;
    char sink[4096];
    for (int dropped = 0; dropped < STRAY_MAX;) {
        const int k = plat::recv(handle, sink, sizeof sink, MSG_DONTWAIT);
        if (k <= 0) break;  // nothing waiting, or a closed peer the exchange will report
        dropped += k;
        if (getLogClassMask() & LC_COMM)
            qn_log(LOG_DEBUG2, "%s: discarded %d stray bytes on channel %d", "call_server", k,
                   chfd);
    }
}

int connectOnce(int chfd, const sockaddr_storage *addr, int connTimeout) {
    if (connTimeout < 0) return chanOpen2Ext_(chfd, addr);
    return chanConnectExt_(chfd, addr, secondsToMillis(connTimeout));
}

}  // namespace

int isRZCluster_() {
    return std::getenv("QRN_RZ_CLUSTER") != nullptr;
}

int serv_connect(const char *host, int port, int connTimeout) {
    if (traceOn()) qn_log(LOG_DEBUG, "serv_connect: Entering this routine...");
    addrinfo *ai = ns_getAddrinfoByName_(host);
    if (!ai) {
        wyterrno = WE_NO_HOST;
        if (getLogClassMask() & LC_TRACE)
            qn_log(LOG_DEBUG1, "serv_connect: ns_getAddrinfoByName_(%s) failed:%m", host);
        return -1;
    }
    sockaddr_storage addr;
    firstAddress(ai, port, &addr);
    const int family = ai->ai_family;
    ns_freeAddrinfo_(ai);
    if (getLogClassMask() & LC_TRACE) {
        char text[80] = "<unknown>";
        char num[64];
        if (wsaInetNtop(family, reinterpret_cast<const sockaddr *>(&addr), num, sizeof num))
            std::snprintf(text, sizeof text, "%s:%d", num, ntohs(static_cast<uint16_t>(port)));
        qn_log(LOG_DEBUG, "serv_connect: Server host address is <%s>, port number is <%d>", text,
               ntohs(static_cast<uint16_t>(port)));
    }

    int chfd = chanClientSocketExt_(family, SOCK_STREAM, 0, 0);
    if (chfd < 0) {
        wyterrno = WE_SYSCALL;
        return -1;
    }
    if (getLogClassMask() & LC_TRACE)
        qn_log(LOG_DEBUG, "serv_connect: created socket <%d>", chanHandle_(chfd));
    int cc = connectOnce(chfd, &addr, connTimeout);
    if (cc < 0) {
        const int savedErrno = errno;
        const int savedQn = qnerrno;
        addrinfo *fresh = ns_refreshEntryByName_(host);
        if (!fresh) {
            wyterrno = WE_NO_HOST;
            if (getLogClassMask() & LC_TRACE)
                qn_log(LOG_DEBUG, "serv_connect: ns_refreshEntryByName_(%s) failed:%m", host);
            chanClose_(chfd);
            return -1;
        }
        sockaddr_storage newAddr;
        firstAddress(fresh, port, &newAddr);
        const int newFamily = fresh->ai_family;
        ns_freeAddrinfo_(fresh);
        if (sameAddress(newAddr, addr)) {
            errno = savedErrno;
            qnerrno = savedQn;
        } else {
            // A socket whose connect failed is in no state to try again: take a fresh one.
            chanClose_(chfd);
            chfd = chanClientSocketExt_(newFamily, SOCK_STREAM, 0, 0);
            if (chfd < 0) {
                wyterrno = WE_SYSCALL;
                return -1;
            }
            cc = connectOnce(chfd, &newAddr, connTimeout);
        }
    }
    if (cc < 0) {
        if (qnerrno == QE_TIMEOUT)
            wyterrno = WE_TIMEOUT;
        else if (qnerrno == QE_CONNECT && errno == plat::WSAECONNREFUSED)
            wyterrno = WE_REFUSED;
        else
            wyterrno = WE_SYSCALL;
        chanClose_(chfd);
        return -1;
    }
    return chfd;
}

int handShake_(int chfd, int doIt, int timeout) {
    if (getLogClassMask() & LC_TRACE) qn_log(LOG_DEBUG, "handShake_: Entering this routine...");
    if (!doIt) return 0;
    QRNHeader hdr{};
    hdr.opCode = MBD_HANDSHAKE_REQ;
    char buf[QRN_HDR_SIZE_STRICT];
    XDR xdrs;
    xdrmem_create(&xdrs, buf, sizeof buf, XDR_ENCODE);
    const bool ok = xdr_QRNHeader(&xdrs, &hdr);
    xdr_destroy(&xdrs);
    if (!ok) {
        wyterrno = WE_XDR;
        if (getLogClassMask() & LC_COMM) qn_log(LOG_DEBUG2, "handShake_: XDR encoding error");
        return -1;
    }
    chanBuf req{};
    req.data = buf;
    req.len = xdrsize_QRNHeader();
    chanBuf reply{};
    if (chanRpc_(chfd, &req, &reply, &hdr, secondsToMillis(timeout)) < 0) {
        wyterrno = WE_SYSCALL;
        return -1;
    }
    std::free(reply.data);  // the daemon may send a body; nobody reads it
    if (hdr.opCode == MBD_HANDSHAKE_OK) return 0;
    wyterrno = static_cast<std::int16_t>(hdr.opCode);
    if (getLogClassMask() & LC_TRACE)
        qn_log(LOG_DEBUG1, "handShake_: mqjobd returned error code <%d>", wyterrno);
    return -1;
}

int call_server(const char *host, int port, char *req, int len, char **reply, QRNHeader *replyHdr,
                int connTimeout, int recvTimeout, int *chan, int extraFlag, lenData *extra,
                int options) {
    static const char fn[] = "call_server";
    const bool comm = getLogClassMask() & LC_COMM;
    if (comm) qn_log(LOG_DEBUG1, "callserver: Entering this routine...");
    if (reply) *reply = nullptr;
    wyterrno = 0;
    // Enqueued bytes live in the channel's queue: without the caller's channel nothing would
    // ever send them.
    if ((options & CALL_SERVER_ENQUEUE_ONLY) && !chan) {
        qn_log(LOG_ERR, "%s: CALL_SERVER_ENQUEUE_ONLY defined, but %s is NULL", fn,
               "connectedSock");
        wyterrno = WE_NO_SOCKET_PTR;
        return -2;
    }

    int chfd;
    if (options & CALL_SERVER_USE_SOCKET) {
        if (!chan) {
            qn_log(LOG_ERR, "%s: CALL_SERVER_USE_SOCKET defined, but %s is NULL", fn,
                   "connectedSock");
            wyterrno = WE_NO_SOCKET_PTR;
            return -2;
        }
        chfd = *chan;
    } else {
        const bool nonBlocking = options & (CALL_SERVER_NB_OPEN1 | CALL_SERVER_NB_OPEN2);
        const long ticks = sysconf(_SC_CLK_TCK);
        const bool timed = qnTimingLevel > 1 && ticks > 0;
        timeval t0{};
        tms p0{};
        if (timed) {
            gettimeofday(&t0, nullptr);
            times(&p0);
        }
        chfd = serv_connect(host, port, nonBlocking ? -1 : connTimeout);
        if (chfd < 0) return -2;
        // An exchange needs the connection made; a queued request waits for it in the queue.
        if (nonBlocking && !(options & CALL_SERVER_ENQUEUE_ONLY) &&
            awaitConnect(chfd, connTimeout) < 0) {
            closeAfterFailure(chfd, nullptr);
            return -2;
        }
        if (timed) {
            timeval t1{};
            tms p1{};
            gettimeofday(&t1, nullptr);
            times(&p1);
            const double ms = 1000.0 / static_cast<double>(ticks);
            qn_log(LOG_INFO, "L%d %s rtime %.2f ms, utime %.2f ms, stime %.2f ms", 1,
                   "call_server:server_connect",
                   (t1.tv_sec - t0.tv_sec) * 1000.0 + (t1.tv_usec - t0.tv_usec) / 1000.0,
                   static_cast<double>(p1.tms_utime - p0.tms_utime) * ms,
                   static_cast<double>(p1.tms_stime - p0.tms_stime) * ms);
        }
    }
    if (comm) qn_log(LOG_DEBUG1, "%s: serv_connect() get server sock <%d>", fn, chfd);

    const bool handshake = !(options & CALL_SERVER_NO_HANDSHAKE);
    if (handshake) {
        if (handShake_(chfd, 1, connTimeout) < 0) {
            closeAfterFailure(chfd, chan);
            if (comm)
                qn_log(LOG_DEBUG, "%s: handShake_(socket=%d, conn_timeout=%d) failed", fn, chfd,
                       connTimeout);
            return -2;
        }
        if (comm) qn_log(LOG_DEBUG1, "%s: handShake_() succeeded", fn);
        if (getLogClassMask() & LC_PERFM) qn_log(LOG_DEBUG, "%s: connection setup done", fn);
    }

    chanBuf extraNode{};
    chanBuf reqNode{};
    reqNode.data = req;
    reqNode.len = len;
    const bool withExtra = extraFlag && extra;
    if (withExtra) {
        extraNode.data = extra->data;
        extraNode.len = extra->len;
        reqNode.forw = &extraNode;
    }

    if (options & CALL_SERVER_ENQUEUE_ONLY) {
        if (comm) qn_log(LOG_DEBUG2, "callserver: Enqueue only");
        if (chanSetMode(chfd, 2) < 0) {
            qn_log(LOG_ERR, "%s: %s() failed. %M.", "callserver", "chanSetMode");
            wyterrno = qnerrno == 23 ? WE_NO_MEM : WE_SYSCALL;
            closeAfterFailure(chfd, chan);
            return -2;
        }
        const long long size = static_cast<long long>(len) + (withExtra ? 4LL + extra->len : 0);
        if (size > 0x7FFFFFFF || size < 0 || len < 0 || (withExtra && extra->len < 0)) {
            qn_log(LOG_ERR, "%s: bad request length %d (extra part %d)", fn, len,
                   withExtra ? extra->len : 0);
            wyterrno = WE_BAD_ARG;
            closeAfterFailure(chfd, chan);
            return -2;
        }
        if (size > 0) {
            // The buffer of an earlier call that was never queued is this module's to free.
            chanDropBuf_(callServerEnqueueBuf);
            callServerEnqueueBuf = nullptr;
            if (chanAllocBuf_(&callServerEnqueueBuf, static_cast<int>(size)) < 0) {
                qn_log(LOG_ERR, "%s: %s(%d) failed, %m.", fn, "chanAllocBuf_",
                       static_cast<int>(size));
                wyterrno = WE_NO_MEM;
                closeAfterFailure(chfd, chan);
                return -2;
            }
            chanBuf *b = callServerEnqueueBuf;
            b->len = static_cast<int>(size);
            std::memcpy(b->data, req, static_cast<std::size_t>(len));
            if (withExtra) {
                const std::uint32_t n = static_cast<std::uint32_t>(extra->len);
                unsigned char be[4] = {
                    static_cast<unsigned char>(n >> 24), static_cast<unsigned char>(n >> 16),
                    static_cast<unsigned char>(n >> 8), static_cast<unsigned char>(n)};
                std::memcpy(b->data + len, be, 4);
                std::memcpy(b->data + len + 4, extra->data, static_cast<std::size_t>(extra->len));
            }
            if (!(options & (CALL_SERVER_NB_OPEN1 | CALL_SERVER_NB_OPEN2))) {
                if (chanEnqueue_(chfd, b) < 0) {
                    qn_log(LOG_ERR, "%s: %s() failed, errno= %d.", fn, "chanEnqueue_",
                           chanLastError);
                    wyterrno = WE_SYSCALL;
                    chanReleaseBuf_(b);
                    callServerEnqueueBuf = nullptr;
                    closeAfterFailure(chfd, chan);
                    return -2;
                }
                callServerEnqueueBuf = nullptr;  // the queue owns it now
            }
        }
    } else {
        if ((options & CALL_SERVER_USE_SOCKET) && !(options & CALL_SERVER_NO_REQUEST))
            discardStray(chfd);
        chanBuf replyNode{};
        const bool wantReply = !(options & CALL_SERVER_NO_WAIT_REPLY);
        if (chanRpc_(chfd, (options & CALL_SERVER_NO_REQUEST) ? nullptr : &reqNode,
                     wantReply ? &replyNode : nullptr, replyHdr,
                     secondsToMillis(recvTimeout)) < 0) {
            wyterrno = WE_SYSCALL;
            if ((options & CALL_SERVER_KEEP_CHAN) && chan)
                *chan = chfd;
            else
                closeAfterFailure(chfd, chan);
            return handshake ? -1 : -2;
        }
        if (wantReply) {
            if (reply)
                *reply = replyNode.data;
            else
                std::free(replyNode.data);
        }
    }
    if (chan)
        *chan = chfd;
    else
        chanClose_(chfd);
    if (options & CALL_SERVER_NO_WAIT_REPLY) return 0;
    if (options & CALL_SERVER_ENQUEUE_ONLY) return 0;
    return static_cast<int>(replyHdr->length);
}

}  // namespace qrn
