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
            qnerrno = QNE_TIMEOUT;
            wyterrno = WE_TIMEOUT;
            return -1;
        }
        if (errno != EINTR) {
            qnerrno = QNE_SELECT_SYS;
            wyterrno = WE_SYSCALL;
            return -1;
        }
    }
    int err = 0;
    socklen_t elen = sizeof err;
    if (getsockopt(r->handle, SOL_SOCKET, SO_ERROR, &err, &elen) < 0) err = errno;
    if (err != 0) {
        plat::setWsaErrorFromErrno(err);
        qnerrno = QNE_CONNECT_SYS;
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
        if (qnerrno == QNE_TIMEOUT)
            wyterrno = WE_TIMEOUT;
        else if (qnerrno == QNE_CONNECT_SYS && errno == plat::WSAECONNREFUSED)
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

namespace {

// The channel of one call, owned until it is handed on: every failure path closes it, keeping
// the failure's reason, and clears the caller's number for it once the call has taken that over.
class CallChannel {
public:
    CallChannel(int chfd, int *callers) : chfd_(chfd), callers_(callers) {}
    ~CallChannel() {
        if (owned_) closeAfterFailure(chfd_, callers_);
    }
    CallChannel(const CallChannel &) = delete;
    CallChannel &operator=(const CallChannel &) = delete;

    int get() const { return chfd_; }
    // Closes it now, as a failure.
    void close() {
        if (owned_) closeAfterFailure(chfd_, callers_);
        owned_ = false;
    }
    // Gives it up without closing it; the channel.
    int release() {
        owned_ = false;
        return chfd_;
    }
    // The call succeeded: the channel goes through the caller's pointer, or is closed without one.
    void handBack(int *chan) {
        const int chfd = release();
        if (chan)
            *chan = chfd;
        else
            chanClose_(chfd);
    }

private:
    int chfd_;
    int *callers_;
    bool owned_ = true;
};

// The enqueue buffer while it is built, released unless it is handed on.
class EnqueueBuf {
public:
    EnqueueBuf() = default;
    ~EnqueueBuf() { chanReleaseBuf_(buf_); }
    EnqueueBuf(const EnqueueBuf &) = delete;
    EnqueueBuf &operator=(const EnqueueBuf &) = delete;

    chanBuf **slot() { return &buf_; }
    chanBuf *get() const { return buf_; }
    chanBuf *release() {
        chanBuf *b = buf_;
        buf_ = nullptr;
        return b;
    }

private:
    chanBuf *buf_ = nullptr;
};

// The framed request and its optional extra part, linked as one chain of nodes.
struct Request {
    Request(char *req, int len, int extraFlag, lenData *extraPart) {
        node.data = req;
        node.len = len;
        if (extraFlag && extraPart) {
            extra = extraPart;
            extraNode.data = extraPart->data;
            extraNode.len = extraPart->len;
            node.forw = &extraNode;
        }
    }
    Request(const Request &) = delete;
    Request &operator=(const Request &) = delete;

    chanBuf node{};
    chanBuf extraNode{};
    const lenData *extra = nullptr;  // null without an extra part
};

bool nonBlockingOpen(int options) {
    return options & (CALL_SERVER_NB_OPEN1 | CALL_SERVER_NB_OPEN2);
}

// Options that name the caller's channel need the pointer to it. Logs and sets wyterrno when it
// is missing.
bool channelPointerPresent(int options, const int *chan) {
    if (chan) return true;
    // Enqueued bytes live in the channel's queue: without the caller's channel nothing would
    // ever send them.
    const char *option = nullptr;
    if (options & CALL_SERVER_ENQUEUE_ONLY)
        option = "CALL_SERVER_ENQUEUE_ONLY";
    else if (options & CALL_SERVER_USE_SOCKET)
        option = "CALL_SERVER_USE_SOCKET";
    else
        return true;
    qn_log(LOG_ERR, "%s: %s defined, but %s is NULL", "call_server", option, "connectedSock");
    wyterrno = WE_NO_SOCKET_PTR;
    return false;
}

// Times the connect when the log's timing level asks for it and the clock rate is known.
class ConnectTimer {
public:
    ConnectTimer() : ticks_(sysconf(_SC_CLK_TCK)), on_(qnTimingLevel > 1 && ticks_ > 0) {
        if (!on_) return;
        gettimeofday(&t0_, nullptr);
        times(&p0_);
    }
    void report() const {
        if (!on_) return;
        timeval t1{};
        tms p1{};
        gettimeofday(&t1, nullptr);
        times(&p1);
        const double ms = 1000.0 / static_cast<double>(ticks_);
        qn_log(LOG_INFO, "L%d %s rtime %.2f ms, utime %.2f ms, stime %.2f ms", 1,
               "call_server:server_connect",
               (t1.tv_sec - t0_.tv_sec) * 1000.0 + (t1.tv_usec - t0_.tv_usec) / 1000.0,
               static_cast<double>(p1.tms_utime - p0_.tms_utime) * ms,
               static_cast<double>(p1.tms_stime - p0_.tms_stime) * ms);
    }

private:
    long ticks_;
    bool on_;
    timeval t0_{};
    tms p0_{};
};

// Connects to the server: the channel, or -1 with wyterrno set. An exchange needs the
// connection made; a queued request waits for it in the queue.
int connectToServer(const char *host, int port, int connTimeout, int options) {
    const bool nonBlocking = nonBlockingOpen(options);
    const ConnectTimer timer;
    const int chfd = serv_connect(host, port, nonBlocking ? -1 : connTimeout);
    if (chfd < 0) return -1;
    CallChannel opened(chfd, nullptr);
    if (nonBlocking && !(options & CALL_SERVER_ENQUEUE_ONLY) && awaitConnect(chfd, connTimeout) < 0)
        return -1;
    timer.report();
    return opened.release();
}

// The handshake with the master batch daemon; 0, or -1 with the channel closed.
int shakeHands(CallChannel &ch, int connTimeout, bool comm) {
    static const char fn[] = "call_server";
    if (handShake_(ch.get(), 1, connTimeout) < 0) {
        ch.close();
        if (comm)
            qn_log(LOG_DEBUG, "%s: handShake_(socket=%d, conn_timeout=%d) failed", fn, ch.get(),
                   connTimeout);
        return -1;
    }
    if (comm) qn_log(LOG_DEBUG1, "%s: handShake_() succeeded", fn);
    if (getLogClassMask() & LC_PERFM) qn_log(LOG_DEBUG, "%s: connection setup done", fn);
    return 0;
}

// Builds the request, its extra part's length as a 4-byte big-endian number and the extra part
// in one buffer of size bytes; the buffer, or NULL with wyterrno set.
chanBuf *buildEnqueueBuf(const Request &r, long long size, EnqueueBuf &buf) {
    if (chanAllocBuf_(buf.slot(), static_cast<int>(size)) < 0) {
        qn_log(LOG_ERR, "%s: %s(%d) failed, %m.", "call_server", "chanAllocBuf_",
               static_cast<int>(size));
        wyterrno = WE_NO_MEM;
        return nullptr;
    }
    chanBuf *b = buf.get();
    b->len = static_cast<int>(size);
    std::memcpy(b->data, r.node.data, static_cast<std::size_t>(r.node.len));
    if (r.extra) {
        const std::uint32_t n = static_cast<std::uint32_t>(r.extra->len);
        unsigned char be[4] = {static_cast<unsigned char>(n >> 24),
                               static_cast<unsigned char>(n >> 16),
                               static_cast<unsigned char>(n >> 8), static_cast<unsigned char>(n)};
        std::memcpy(b->data + r.node.len, be, 4);
        std::memcpy(b->data + r.node.len + 4, r.extra->data,
                    static_cast<std::size_t>(r.extra->len));
    }
    return b;
}

// Puts the channel in queued mode and queues the request instead of exchanging it; with a
// non-blocking open the buffer is kept in callServerEnqueueBuf for the caller to queue. 0, or -1
// with wyterrno set.
int enqueueRequest(int chfd, const Request &r, int options, bool comm) {
    static const char fn[] = "call_server";
    if (comm) qn_log(LOG_DEBUG2, "callserver: Enqueue only");
    if (chanSetMode(chfd, 2) < 0) {
        qn_log(LOG_ERR, "%s: %s() failed. %M.", "callserver", "chanSetMode");
        wyterrno = qnerrno == 23 ? WE_NO_MEM : WE_SYSCALL;
        return -1;
    }
    const int len = r.node.len;
    const long long size = static_cast<long long>(len) + (r.extra ? 4LL + r.extra->len : 0);
    if (size > 0x7FFFFFFF || size < 0 || len < 0 || (r.extra && r.extra->len < 0)) {
        qn_log(LOG_ERR, "%s: bad request length %d (extra part %d)", fn, len,
               r.extra ? r.extra->len : 0);
        wyterrno = WE_BAD_ARG;
        return -1;
    }
    if (size == 0) return 0;
    // The buffer of an earlier call that was never queued is this module's to free.
    chanDropBuf_(callServerEnqueueBuf);
    callServerEnqueueBuf = nullptr;
    EnqueueBuf buf;
    chanBuf *b = buildEnqueueBuf(r, size, buf);
    if (!b) return -1;
    if (nonBlockingOpen(options)) {
        callServerEnqueueBuf = buf.release();
        return 0;
    }
    if (chanEnqueue_(chfd, b) < 0) {
        qn_log(LOG_ERR, "%s: %s() failed, errno= %d.", fn, "chanEnqueue_", chanLastError);
        wyterrno = WE_SYSCALL;
        return -1;
    }
    buf.release();  // the queue owns it now
    return 0;
}

// Sends the request (none with CALL_SERVER_NO_REQUEST) and reads the reply (none with
// CALL_SERVER_NO_WAIT_REPLY) into *replyHdr and *reply. 0, or -1 with wyterrno set; with
// CALL_SERVER_KEEP_CHAN the failed channel goes back to the caller.
int exchange(CallChannel &ch, Request &r, char **reply, QRNHeader *replyHdr, int recvTimeout,
             int *chan, int options) {
    if ((options & CALL_SERVER_USE_SOCKET) && !(options & CALL_SERVER_NO_REQUEST))
        discardStray(ch.get());
    chanBuf replyNode{};
    const bool wantReply = !(options & CALL_SERVER_NO_WAIT_REPLY);
    if (chanRpc_(ch.get(), (options & CALL_SERVER_NO_REQUEST) ? nullptr : &r.node,
                 wantReply ? &replyNode : nullptr, replyHdr, secondsToMillis(recvTimeout)) < 0) {
        wyterrno = WE_SYSCALL;
        if ((options & CALL_SERVER_KEEP_CHAN) && chan) *chan = ch.release();
        return -1;
    }
    if (wantReply) {
        if (reply)
            *reply = replyNode.data;
        else
            std::free(replyNode.data);
    }
    return 0;
}

}  // namespace

int call_server(const char *host, int port, char *req, int len, char **reply, QRNHeader *replyHdr,
                int connTimeout, int recvTimeout, int *chan, int extraFlag, lenData *extra,
                int options) {
    const bool comm = getLogClassMask() & LC_COMM;
    if (comm) qn_log(LOG_DEBUG1, "callserver: Entering this routine...");
    if (reply) *reply = nullptr;
    wyterrno = 0;
    if (!channelPointerPresent(options, chan)) return -2;

    int chfd;
    if (options & CALL_SERVER_USE_SOCKET)
        chfd = *chan;
    else if ((chfd = connectToServer(host, port, connTimeout, options)) < 0)
        return -2;
    CallChannel ch(chfd, chan);
    if (comm) qn_log(LOG_DEBUG1, "%s: serv_connect() get server sock <%d>", "call_server", chfd);

    const bool handshake = !(options & CALL_SERVER_NO_HANDSHAKE);
    if (handshake && shakeHands(ch, connTimeout, comm) < 0) return -2;

    Request request(req, len, extraFlag, extra);
    if (options & CALL_SERVER_ENQUEUE_ONLY) {
        if (enqueueRequest(chfd, request, options, comm) < 0) return -2;
    } else if (exchange(ch, request, reply, replyHdr, recvTimeout, chan, options) < 0) {
        return handshake ? -1 : -2;
    }
    ch.handBack(chan);
    if (options & CALL_SERVER_NO_WAIT_REPLY) return 0;
    if (options & CALL_SERVER_ENQUEUE_ONLY) return 0;
    return static_cast<int>(replyHdr->length);
}

}  // namespace qrn
