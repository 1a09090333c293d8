#include "net/chanio.h"
#include "net/fdio.h"
#include "net/sock.h"
#include "plat/core.h"
#include "winnt/select.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "base/error.h"
#include "base/log.h"

namespace qrn {

namespace {

// Receive or send calls in a row that may move nothing before a transfer gives up.
constexpr int IO_IDLE_CALLS = 3000;
constexpr std::uint32_t LOG_SIZE_ABOVE = 1048576;
constexpr std::size_t kBodyStep = 65536;  // first size of a reply body buffer

chanEntry *row(int chfd) {
    return chanRow_(chfd);
}

// Waits until fd is readable, at most timeoutMs (negative: no limit): 1 ready, 0 time-out,
// -1 failure.
int waitIn(int fd, int timeoutMs) {
    pollfd p{fd, POLLIN, 0};
    for (;;) {
        const int r = poll(&p, 1, timeoutMs);
        if (r >= 0) return r > 0 ? 1 : 0;
        if (errno != EINTR) return -1;
    }
}

// The reader chanRpc_ hands the header codec: before each receive it waits with what is left of
// the exchange's time-out, so a peer that stalls in mid-message cannot hang the caller. Each call
// keeps its clock on its own stack; the reader, which gets no context, finds it through the
// calling thread's pointer.
struct RpcClock {
    bool limited = false;
    std::uint64_t deadline = 0;
    bool timedOut = false;
    bool waitFailed = false;

    int remainingMs() const {
        if (!limited) return -1;
        const std::uint64_t now = plat::monotonicMillis();
        return now >= deadline ? 0 : static_cast<int>(deadline - now);
    }
};
thread_local RpcClock *currentRpc = nullptr;

// Makes a clock the calling thread's current one for the life of a chanRpc_ call.
class RpcScope {
public:
    explicit RpcScope(RpcClock *clock) : saved_(currentRpc) { currentRpc = clock; }
    ~RpcScope() { currentRpc = saved_; }
    RpcScope(const RpcScope &) = delete;
    RpcScope &operator=(const RpcScope &) = delete;

private:
    RpcClock *saved_;
};

// A peer that closed the connection: the reason left for the error text.
void peerClosed() {
    plat::WSASetLastError(plat::WSAECONNRESET);
    errno = plat::WSAECONNRESET;
}

int rpcReadN(int chfd, char *buf, int n) {
    chanEntry *r = row(chfd);
    if (!r || r->handle < 0 || !currentRpc) {
        qnerrno = QNE_INTERNAL;
        return -1;
    }
    RpcClock &clock = *currentRpc;
    int got = 0;
    while (got < n) {
        const int w = waitIn(r->handle, clock.remainingMs());
        if (w == 0) {
            clock.timedOut = true;
            return got;
        }
        if (w < 0) {
            clock.waitFailed = true;
            return got;
        }
        const int k = plat::recv(r->handle, buf + got, n - got, 0);
        if (k == 0) {
            peerClosed();
            return got;
        }
        if (k < 0) {
            if (errno == plat::WSAEINTR || errno == plat::WSAEWOULDBLOCK) continue;
            return got;
        }
        got += k;
    }
    return got;
}

// The writer of chanRpc_: without a time-out it is chanWriteN_; with one, each send waits for room
// with what is left of the exchange's time-out and never blocks past it.
int rpcWriteN(int chfd, const char *buf, int n) {
    if (!currentRpc || !currentRpc->limited) return chanWriteN_(chfd, const_cast<char *>(buf), n);
    chanEntry *r = row(chfd);
    if (!r || r->handle < 0) {
        errno = plat::WSAENOTSOCK + 100000;
        return -1;
    }
    RpcClock &clock = *currentRpc;
    int sent = 0;
    while (sent < n) {
        pollfd p{r->handle, POLLOUT, 0};
        const int w = poll(&p, 1, clock.remainingMs());
        if (w == 0) {
            clock.timedOut = true;
            return sent;
        }
        if (w < 0) {
            if (errno == EINTR) continue;
            clock.waitFailed = true;
            return sent;
        }
        const int k = plat::send(r->handle, buf + sent, n - sent, MSG_DONTWAIT);
        if (k > 0) {
            sent += k;
            continue;
        }
        if (k < 0 && (errno == plat::WSAEINTR || errno == plat::WSAEWOULDBLOCK)) continue;
        errno = (k < 0 ? errno : plat::WSAECONNRESET) + 100000;
        return sent;
    }
    return sent;
}

// After a failed read of chanRpc_: the time-out and wait failures override the reader's code.
void rpcReadError(const RpcClock &clock, int fallback) {
    if (clock.timedOut)
        qnerrno = QNE_TIMEOUT;
    else if (clock.waitFailed)
        qnerrno = QNE_SELECT_SYS;
    else
        qnerrno = fallback;
}

}  // namespace

int chanHandle_(int chfd) {
    chanEntry *r = row(chfd);
    if (!r) {
        qnerrno = QNE_BAD_CHAN;
        return -1;
    }
    return r->handle;
}

int chanReadN_(int chfd, char *buf, int n) {
    chanEntry *r = row(chfd);
    if (!r || r->handle < 0 || r->type != CHT_STREAM) {
        qnerrno = QNE_INTERNAL;
        return -1;
    }
    int got = 0;
    int idle = 0;
    // Only calls that moved nothing count towards the limit: a reply may arrive in many pieces.
    while (got < n) {
        const int k = plat::recv(r->handle, buf + got, n - got, 0);
        if (k > 0) {
            got += k;
            idle = 0;
            continue;
        }
        if (k == 0) {
            errno = plat::WSAECONNRESET;
            qnerrno = QNE_SOCK_SYS;
            return -1;
        }
        if ((errno == plat::WSAEINTR || errno == plat::WSAEWOULDBLOCK) && ++idle < IO_IDLE_CALLS) {
            if (errno == plat::WSAEWOULDBLOCK) waitIn(r->handle, 10);
            continue;
        }
        qnerrno = QNE_SOCK_SYS;  // errno holds the Winsock error
        return -1;
    }
    return n;
}

int chanWriteN_(int chfd, char *buf, int n) {
    chanEntry *r = row(chfd);
    if (!r || r->handle < 0) {
        errno = plat::WSAENOTSOCK + 100000;
        return -1;
    }
    int sent = 0;
    int idle = 0;
    while (sent < n) {
        const int k = plat::send(r->handle, buf + sent, n - sent, 0);
        if (k > 0) {
            sent += k;
            idle = 0;
            continue;
        }
        if (k < 0 && (errno == plat::WSAEINTR || errno == plat::WSAEWOULDBLOCK) &&
            ++idle < IO_IDLE_CALLS) {
            if (errno == plat::WSAEWOULDBLOCK) {
                pollfd p{r->handle, POLLOUT, 0};
                poll(&p, 1, 10);
            }
            continue;
        }
        errno = (k < 0 ? errno : plat::WSAECONNRESET) + 100000;
        return -1;
    }
    return n;
}

int chanRpc_(int chfd, chanBuf *req, chanBuf *reply, QRNHeader *replyHdr, int timeoutMs) {
    static const char fn[] = "chanRpc_()";
    const bool comm = getLogClassMask() & LC_COMM;
    if (comm) qn_log(LOG_DEBUG1, "%s: Entering ... chfd=%d", fn, chfd);
    // One clock covers the whole call: a peer that never reads holds the request no longer than
    // one that never answers.
    RpcClock clock;
    clock.limited = timeoutMs > 0;
    clock.deadline =
        plat::monotonicMillis() + static_cast<std::uint64_t>(timeoutMs > 0 ? timeoutMs : 0);
    const RpcScope scope(&clock);
    if (req) {
        if (getLogClassMask() & (LC_COMM | LC_PERFM))
            qn_log(LOG_DEBUG1, "%s: sending %d bytes", fn, req->len);
        if (rpcWriteN(chfd, req->data, req->len) != req->len) {
            rpcReadError(clock, QNE_MSG_SYS);
            return -1;
        }
        if (chanBuf *extra = req->forw) {
            if (comm) qn_log(LOG_DEBUG1, "%s: sending %d extra bytes", fn, extra->len);
            const std::uint32_t n = static_cast<std::uint32_t>(extra->len);
            char be[4] = {static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                          static_cast<char>(n >> 8), static_cast<char>(n)};
            if (rpcWriteN(chfd, be, 4) != 4 ||
                rpcWriteN(chfd, extra->data, extra->len) != extra->len) {
                rpcReadError(clock, QNE_MSG_SYS);
                return -1;
            }
        }
    }
    if (!reply) return 0;

    if (comm) qn_log(LOG_DEBUG1, "%s: waiting for reply timeout=%d ms", fn, timeoutMs);
    const int handle = chanHandle_(chfd);
    if (handle < 0) return -1;
    const int w = waitIn(handle, clock.remainingMs());
    if (w <= 0) {
        qnerrno = w == 0 ? QNE_TIMEOUT : QNE_SELECT_SYS;
        return -1;
    }
    if (comm) qn_log(LOG_DEBUG2, "%s: reading reply header", fn);
    char hbuf[QRN_HDR_SIZE_STRICT];
    XDR xdrs;
    xdrmem_create(&xdrs, hbuf, sizeof hbuf, XDR_DECODE);
    const int cc = readDecodeHeader_(chfd, hbuf, rpcReadN, &xdrs, replyHdr);
    xdr_destroy(&xdrs);
    if (cc < 0) {
        rpcReadError(clock, qnerrno);
        return -1;
    }
    const std::uint32_t len = replyHdr->length;
    if (len > LOG_SIZE_ABOVE)
        qn_log(LOG_DEBUG1, "%s: reading reply size=%d", fn, static_cast<int>(len));
    if (len > QRN_MAX_MSG_LEN) {
        qnerrno = QNE_PROTOCOL;
        return -1;
    }
    reply->len = 0;
    reply->data = nullptr;
    // The body buffer grows with what arrives (doubling from 64 KiB), so a header that announces
    // more than the peer sends costs no more memory than the peer sent.
    std::size_t cap = len < kBodyStep ? len : kBodyStep;
    std::size_t got = 0;
    char *body = nullptr;
    while (got < len) {
        if (body == nullptr || got == cap) {
            if (body != nullptr) cap = cap > len / 2 ? len : cap * 2;
            char *grown = static_cast<char *>(std::realloc(body, cap));
            if (!grown) {
                std::free(body);
                qnerrno = QNE_NO_MEM;
                return -1;
            }
            body = grown;
        }
        const int want = static_cast<int>(cap - got);
        const int k = rpcReadN(chfd, body + got, want);
        if (k > 0) got += static_cast<std::size_t>(k);
        if (k != want) {
            std::free(body);
            if (comm) qn_log(LOG_DEBUG2, "%s: read only %d bytes", fn, static_cast<int>(got));
            rpcReadError(clock, QNE_MSG_SYS);
            return -1;
        }
    }
    reply->data = body;
    reply->len = static_cast<int>(len);
    if (comm) qn_log(LOG_DEBUG1, "%s: Leaving...repy_size=%d", fn, reply->len);
    return 0;
}

int chanSetMode(int chfd, int mode) {
    chanEntry *r = row(chfd);
    if (!r || r->state == CH_FREE || r->handle < 0) {
        qnerrno = QNE_BAD_CHAN;
        return -1;
    }
    const int flags = fcntl(r->handle, F_GETFL);
    if (flags < 0) {
        qnerrno = QNE_SOCK_SYS;
        return -1;
    }
    if (mode & 2) {
        if (fcntl(r->handle, F_SETFL, flags | O_NONBLOCK) < 0) {
            qnerrno = QNE_SOCK_SYS;
            return -1;
        }
        if (!r->send) r->send = chanQueueCreate_();
        if (!r->recv) r->recv = chanQueueCreate_();
        if (!r->send || !r->recv) {
            qnerrno = QNE_NO_MEM;
            return -1;
        }
    } else if (mode & 1) {
        if (fcntl(r->handle, F_SETFL, flags & ~O_NONBLOCK) < 0) {
            qnerrno = QNE_SOCK_SYS;
            return -1;
        }
    }
    return 0;
}

// ---- queues ----

chanBuf *chanQueueCreate_() {
    auto *head = static_cast<chanBuf *>(std::calloc(1, sizeof(chanBuf)));
    if (head) head->forw = head->back = head;
    return head;
}

int chanAllocBuf_(chanBuf **node, int size) {
    *node = nullptr;
    if (size < 0) return -1;
    auto *b = static_cast<chanBuf *>(std::calloc(1, sizeof(chanBuf)));
    if (!b) return -1;
    b->data = static_cast<char *>(std::calloc(size > 0 ? static_cast<std::size_t>(size) : 1, 1));
    if (!b->data) {
        std::free(b);
        return -1;
    }
    *node = b;
    return 0;
}

int chanReleaseBuf_(chanBuf *node) {
    if (!node || node->stashed) return 0;
    std::free(node->data);
    std::free(node);
    return 0;
}

int chanDropBuf_(chanBuf *node) {
    if (!node) return -1;
    node->stashed = 0;
    return chanReleaseBuf_(node);
}

void chanQueueUnlink_(chanBuf *node) {
    node->back->forw = node->forw;
    node->forw->back = node->back;
    node->forw = node->back = nullptr;
}

void chanQueueAppend_(chanBuf *head, chanBuf *node) {
    node->back = head->back;
    node->forw = head;
    head->back->forw = node;
    head->back = node;
}

int chanCheckQueued_(int chfd) {
    chanEntry *r = row(chfd);
    if (!r) {
        chanLastError = 8;
        return -1;
    }
    if (r->handle < 0 || r->state == CH_CONNECTING || !r->send || !r->recv) {
        chanLastError = 2;
        return -1;
    }
    return 0;
}

int chanEnqueue_(int chfd, chanBuf *node) {
    if (chanCheckQueued_(chfd) < 0) return -1;
    chanQueueAppend_(row(chfd)->send, node);
    return 0;
}

int chanEnqueueMerge_(int chfd, chanBuf *node) {
    if (chanCheckQueued_(chfd) < 0) return -1;
    chanBuf *head = row(chfd)->send;
    chanBuf *last = head->back;
    if (last != head && node->len >= 0 &&
        static_cast<long long>(last->len) + node->len <= CHAN_MERGE_MAX) {
        char *grown = static_cast<char *>(
            std::realloc(last->data, static_cast<std::size_t>(last->len + node->len)));
        if (!grown) {
            chanLastError = 6;
            return -1;
        }
        std::memcpy(grown + last->len, node->data, static_cast<std::size_t>(node->len));
        last->data = grown;
        last->len += node->len;
        chanDropBuf_(node);
        return 0;
    }
    chanQueueAppend_(head, node);
    return 0;
}

int chanDequeue_(int chfd, chanBuf **node) {
    *node = nullptr;
    chanEntry *r = row(chfd);
    if (!r || !r->recv || chanRecvEmpty_(chfd)) {
        chanLastError = 10;
        return -1;
    }
    chanBuf *first = r->recv->forw;
    chanQueueUnlink_(first);
    *node = first;
    return 0;
}

int chanRecvEmpty_(int chfd) {
    chanEntry *r = row(chfd);
    if (!r || !r->recv) return 1;
    chanBuf *first = r->recv->forw;
    return first == r->recv || first->len == 0 || first->pos < first->len;
}

int chanFlush_(int chfd) {
    chanEntry *r = row(chfd);
    if (!r || !r->send) return 0;
    while (r->send->forw != r->send) {
        chanBuf *node = r->send->forw;
        const int left = node->len - node->pos;
        if (chanWriteN_(chfd, node->data + node->pos, left) != left) return -1;
        chanQueueUnlink_(node);
        chanDropBuf_(node);
    }
    return 0;
}

// ---- queued mode ----

namespace {

constexpr int CHE_SEND = 2;
constexpr int CHE_DECODE = 7;
constexpr int CHE_CLOSED = 11;
constexpr int CHE_MEM = 23;
constexpr int MAX_EXTRA_READS = 100;

void reportError(int chfd, chanEntry *r, chanSets *out, int err) {
    r->chanerr = err;
    plat::FdSet(chfd, &out->eset);
}

bool queued(const chanEntry *r) {
    return r->send && r->recv;
}

// Appends a new message node with room for a header.
chanBuf *startMessage(chanEntry *r) {
    chanBuf *node = nullptr;
    const int hsize = initHeaderSize();
    if (chanAllocBuf_(&node, hsize) < 0) return nullptr;
    node->len = hsize;
    chanQueueAppend_(r->recv, node);
    return node;
}

// The size of the data block of a message node being received. The block grows with what
// arrives (the header, then 64 KiB of body, doubling up to the message's length), so a header that
// announces more than the peer sends costs no more memory than the peer sent. The size follows
// from pos and len alone, because the block is grown as soon as pos reaches its end.
int receiveRoom(const chanBuf *node, int hsize) {
    if (node->len <= hsize) return node->len;
    std::size_t cap = static_cast<std::size_t>(hsize) + kBodyStep;
    const std::size_t len = static_cast<std::size_t>(node->len);
    const std::size_t pos = static_cast<std::size_t>(node->pos);
    if (cap >= len) return node->len;
    while (cap <= pos && cap < len) cap = cap > len / 2 ? len : cap * 2;
    return static_cast<int>(cap);
}

// Grows the data block of a node whose block is full to the next step of receiveRoom.
bool growForBody(chanBuf *node, int hsize) {
    const std::size_t cap = static_cast<std::size_t>(receiveRoom(node, hsize));
    char *grown = static_cast<char *>(std::realloc(node->data, cap));
    if (!grown) return false;
    node->data = grown;
    return true;
}

// Unlinks and frees a message node being received. Its bytes are gone from the stream, so what
// follows is no message boundary: the channel is marked out of step.
void dropMessage(chanEntry *r, chanBuf *node) {
    chanQueueUnlink_(node);
    chanDropBuf_(node);
    r->flag |= CHF_OUTOFSTEP;
}

}  // namespace

int chanReadNonBlock_(int chfd, char *buf, int n, int) {
    const int handle = chanHandle_(chfd);
    if (handle < 0) return -1;
    if (io_nonblock_(handle) < 0) {
        qnerrno = QNE_FILE_SYS;
        qn_log(LOG_ERR, "%s: %s() failed, %m.", "chanReadNonBlock_", "io_nonblock_");
        return -1;
    }
    return nb_read_fix(handle, buf, n);
}

int doread(int chfd, chanSets *out, int newMessage) {
    chanEntry *r = row(chfd);
    if (!r || !queued(r)) return 0;
    // After a refused header, or a message dropped midway for want of memory, the stream is out
    // of step: what follows would be read as messages that the peer never framed, so the channel
    // stays in error until it is closed.
    if (r->flag & CHF_OUTOFSTEP) {
        reportError(chfd, r, out, r->chanerr);
        return 0;
    }
    chanBuf *node = r->recv->back;
    if (node == r->recv) {
        node = startMessage(r);
    } else if (node->pos >= node->len) {
        plat::FdSet(chfd, &out->rset);
        if (!newMessage) return 0;
        node = startMessage(r);
    }
    if (!node) {
        reportError(chfd, r, out, CHE_MEM);
        return 0;
    }
    const int hsize = initHeaderSize();
    for (;;) {
        const int cap = receiveRoom(node, hsize);
        const int k = plat::recv(r->handle, node->data + node->pos, cap - node->pos, 0);
        if (k == 0) {
            reportError(chfd, r, out, CHE_CLOSED);
            return 0;
        }
        if (k < 0) {
            if (errno == plat::WSAEWOULDBLOCK || errno == plat::WSAEINTR) return 0;
            reportError(chfd, r, out, CHE_CLOSED);
            return 0;
        }
        node->pos += k;
        if (getLogClassMask() & LC_COMM)
            qn_log(LOG_DEBUG3, "%s: %d bytes read from channel %d", "doread", k, chfd);
        if (node->pos == hsize && node->len == hsize) {
            QRNHeader hdr{};
            XDR xdrs;
            xdrmem_create(&xdrs, node->data, static_cast<u_int>(hsize), XDR_DECODE);
            const bool ok = xdr_TAVHeader(&xdrs, &hdr);
            xdr_destroy(&xdrs);
            // The cap keeps a peer from making this node grow without bound. A refused header
            // leaves no node behind that a caller could take for a message.
            if (!ok || hdr.length > QRN_MAX_MSG_LEN) {
                dropMessage(r, node);
                reportError(chfd, r, out, CHE_DECODE);
                return 0;
            }
            if (hdr.length > 0) {
                node->len = static_cast<int>(static_cast<std::size_t>(hsize) + hdr.length);
                if (!growForBody(node, hsize)) {
                    dropMessage(r, node);
                    reportError(chfd, r, out, CHE_MEM);
                    return 0;
                }
                continue;  // the body may already be there
            }
        } else if (node->pos < node->len && node->pos == cap) {
            // The block is full but the message is not: grow it for the next bytes.
            if (!growForBody(node, hsize)) {
                dropMessage(r, node);
                reportError(chfd, r, out, CHE_MEM);
                return 0;
            }
            continue;
        }
        break;
    }
    if (node->pos >= node->len) plat::FdSet(chfd, &out->rset);
    return 0;
}

int doreadNoAlloc(int chfd, chanSets *out) {
    return doread(chfd, out, 0);
}

int doreadLoop(int chfd, chanSets *out) {
    doread(chfd, out, 1);
    chanEntry *r = row(chfd);
    for (int i = 0; r && i < MAX_EXTRA_READS && !plat::FdIsSet(chfd, &out->eset); ++i) {
        int events = SELECT_READ | SELECT_EXCEPT;
        timeval zero{0, 0};
        if (selectOneFd_(r->handle, &events, &zero) <= 0) break;
        if (events & SELECT_EXCEPT) {
            plat::FdSet(chfd, &out->eset);
            break;
        }
        if (!(events & SELECT_READ)) break;
        doread(chfd, out, 1);
    }
    return 0;
}

int dowrite(int chfd, chanSets *out) {
    chanEntry *r = row(chfd);
    if (!r || !r->send || r->send->forw == r->send) return 0;
    chanBuf *node = r->send->forw;
    const int k = plat::send(r->handle, node->data + node->pos, node->len - node->pos, 0);
    if (k < 0) {
        if (errno != plat::WSAEWOULDBLOCK && errno != plat::WSAEINTR)
            reportError(chfd, r, out, CHE_SEND);
        return 0;
    }
    const bool comm = getLogClassMask() & LC_COMM;
    if (comm)
        qn_log(LOG_DEBUG2, "%s: %d bytes are sent over channel %d socket %d ", "dowrite", k, chfd,
               r->handle);
    node->pos += k;
    if (node->pos >= node->len) {
        if (comm)
            qn_log(LOG_DEBUG2, "%s: one message with %d bytes is sent over channel %d socket %d ",
                   "dowrite", node->len, chfd, r->handle);
        chanQueueUnlink_(node);
        chanDropBuf_(node);
    }
    return 0;
}

int chanSelect_(int allHandles, chanSets *in, chanSets *out, plat::fd_set *newMsg,
                struct timeval *timeout) {
    static const char fn[] = "chanSelect_";
    chanEntry *table = nullptr;
    if (chanTableRef_(&table) != 0 || !table) return -1;
    const int high = chanHighWater_();
    const bool comm = getLogClassMask() & LC_COMM;
    int maxHandle = -1;
    for (int ch = 0; ch < high; ++ch) {
        chanEntry &r = table[ch];
        if (r.handle < 0 || r.state == CH_DISABLED) continue;
        if (r.state == CH_FREE) {
            qn_log(LOG_ERR, "%s: channel %d has socket %d but in %s state!", fn, ch, r.handle,
                   "CH_FREE");
            continue;
        }
        if (comm)
            qn_log(LOG_DEBUG3, "chanSelect_: Considering channel %d handle %d state %d type %d", ch,
                   r.handle, r.state, r.type);
        if (r.type == CHT_DGRAM && r.state != CH_LISTENING) continue;
        if (r.state == CH_CONNECTING) {
            plat::FdSet(r.handle, &in->wset);
            plat::FdSet(r.handle, &in->eset);
        } else if (r.type == CHT_STREAM && !queued(&r)) {
            continue;  // the caller watches it through its own descriptors
        } else {
            // Queued channels, and listening or other channels without queues.
            plat::FdSet(r.handle, &in->rset);
            plat::FdSet(r.handle, &in->eset);
            if (r.send && r.send->forw != r.send) plat::FdSet(r.handle, &in->wset);
        }
        if (comm) qn_log(LOG_DEBUG3, "chanSelect_: Adding channel %d handle %d ", ch, r.handle);
        if (r.handle > maxHandle) maxHandle = r.handle;
    }
    for (const plat::fd_set *set : {&in->rset, &in->wset, &in->eset})
        for (unsigned i = 0; i < set->fd_count; ++i)
            if (set->fd_array[i] > maxHandle) maxHandle = set->fd_array[i];
    const int nfds = allHandles ? maxHandle + 1 : static_cast<int>(plat::kFdSetSize);
    int count = NTSelect(nfds, &in->rset, &in->wset, &in->eset, timeout);
    if (count < 1) return count;

    plat::FdZero(&out->rset);
    plat::FdZero(&out->wset);
    plat::FdZero(&out->eset);
    for (int ch = 0; ch < high; ++ch) {
        chanEntry &r = table[ch];
        if (r.handle < 0 || r.state == CH_FREE || r.state == CH_DISABLED) continue;
        const int h = r.handle;
        const bool readable = plat::FdIsSet(h, &in->rset);
        const bool writable = plat::FdIsSet(h, &in->wset);
        if (plat::FdIsSet(h, &in->eset)) plat::FdSet(ch, &out->eset);
        if (r.state == CH_CONNECTING) {
            if (writable && !plat::FdIsSet(ch, &out->eset)) {
                r.state = CH_CONNECTED;
                if (!r.send) r.send = chanQueueCreate_();
                if (!r.recv) r.recv = chanQueueCreate_();
                plat::FdSet(ch, &out->wset);
            }
        } else if (!queued(&r)) {
            if (readable) plat::FdSet(ch, &out->rset);
            if (writable) plat::FdSet(ch, &out->wset);
        } else {
            if (readable) {
                if (!newMsg || plat::FdIsSet(ch, newMsg))
                    doreadLoop(ch, out);
                else
                    doreadNoAlloc(ch, out);
                if (!plat::FdIsSet(ch, &out->rset) && !plat::FdIsSet(ch, &out->eset)) --count;
            }
            if (writable && r.send->forw != r.send) dowrite(ch, out);
            plat::FdSet(ch, &out->wset);
        }
        plat::FdClr(h, &in->rset);
        plat::FdClr(h, &in->wset);
        plat::FdClr(h, &in->eset);
    }
    return count;
}

int chanSelectAll_(chanSets *in, chanSets *out, struct timeval *timeout) {
    return chanSelect_(1, in, out, nullptr, timeout);
}
int chanSelect2_(chanSets *in, chanSets *out, struct timeval *timeout) {
    return chanSelect_(0, in, out, nullptr, timeout);
}
int chanSelect3_(chanSets *in, chanSets *out, plat::fd_set *newMsg, struct timeval *timeout) {
    return chanSelect_(0, in, out, newMsg, timeout);
}

}  // namespace qrn
