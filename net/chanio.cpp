#include "net/chanio.h"
#include "plat/core.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/error.h"
#include "base/log.h"

namespace qrn {

namespace {

constexpr int QE_SHORT = 2;
constexpr int QE_SYS = 7;
constexpr int QE_TIMEOUT = 12;
constexpr int QE_MEM = 23;
constexpr int QE_WAIT = 71;
constexpr int QE_NOCHAN = 82;
constexpr int QE_BADCHAN = 83;
constexpr int QE_TOOLONG = 84;
// Receive or send calls in a row that may move nothing before a transfer gives up.
constexpr int IO_IDLE_CALLS = 3000;
constexpr std::uint32_t LOG_SIZE_ABOVE = 1048576;

chanEntry *row(int chfd) {
    chanEntry *table = nullptr;
    if (chfd < 0 || chanTableRef_(&table) != 0 || !table || chfd >= chanTableSize_())
        return nullptr;
    return &table[chfd];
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
// the exchange's time-out, so a peer that stalls in mid-message cannot hang the caller.
struct RpcClock {
    bool limited = false;
    std::uint64_t deadline = 0;
    bool timedOut = false;
    bool waitFailed = false;
} rpcClock;

int remainingMs() {
    if (!rpcClock.limited) return -1;
    const std::uint64_t now = plat::monotonicMillis();
    return now >= rpcClock.deadline ? 0 : static_cast<int>(rpcClock.deadline - now);
}

int rpcReadN(int chfd, char *buf, int n) {
    chanEntry *r = row(chfd);
    if (!r || r->handle < 0) {
        qnerrno = QE_BADCHAN;
        return -1;
    }
    int got = 0;
    while (got < n) {
        const int w = waitIn(r->handle, remainingMs());
        if (w == 0) {
            rpcClock.timedOut = true;
            return got;
        }
        if (w < 0) {
            rpcClock.waitFailed = true;
            return got;
        }
        const ssize_t k = recv(r->handle, buf + got, static_cast<size_t>(n - got), 0);
        if (k == 0) return got;
        if (k < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            plat::setWsaErrorFromErrno(errno);
            return got;
        }
        got += static_cast<int>(k);
    }
    return got;
}

// After a failed read of chanRpc_: the time-out and wait failures override the reader's code.
void rpcReadError(int fallback) {
    if (rpcClock.timedOut)
        qnerrno = QE_TIMEOUT;
    else if (rpcClock.waitFailed)
        qnerrno = QE_WAIT;
    else
        qnerrno = fallback;
}

}  // namespace

int chanHandle_(int chfd) {
    chanEntry *r = row(chfd);
    if (!r) {
        qnerrno = QE_NOCHAN;
        return -1;
    }
    return r->handle;
}

int chanReadN_(int chfd, char *buf, int n) {
    chanEntry *r = row(chfd);
    if (!r || r->handle < 0 || r->type != CHT_STREAM) {
        qnerrno = QE_BADCHAN;
        return -1;
    }
    int got = 0;
    int idle = 0;
    // Only calls that moved nothing count towards the limit: a reply may arrive in many pieces.
    while (got < n) {
        const ssize_t k = recv(r->handle, buf + got, static_cast<size_t>(n - got), 0);
        if (k > 0) {
            got += static_cast<int>(k);
            idle = 0;
            continue;
        }
        if (k == 0) {
            errno = plat::WSAECONNRESET;
            qnerrno = QE_SYS;
            return -1;
        }
        if ((errno == EINTR || errno == EAGAIN) && ++idle < IO_IDLE_CALLS) {
            if (errno == EAGAIN) waitIn(r->handle, 10);
            continue;
        }
        plat::setWsaErrorFromErrno(errno);
        qnerrno = QE_SYS;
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
        const ssize_t k = send(r->handle, buf + sent, static_cast<size_t>(n - sent), MSG_NOSIGNAL);
        if (k > 0) {
            sent += static_cast<int>(k);
            idle = 0;
            continue;
        }
        if (k < 0 && (errno == EINTR || errno == EAGAIN) && ++idle < IO_IDLE_CALLS) {
            if (errno == EAGAIN) {
                pollfd p{r->handle, POLLOUT, 0};
                poll(&p, 1, 10);
            }
            continue;
        }
        errno = plat::wsaErrorFromErrno(k < 0 ? errno : EPIPE) + 100000;
        return -1;
    }
    return n;
}

int chanRpc_(int chfd, chanBuf *req, chanBuf *reply, QRNHeader *replyHdr, int timeoutMs) {
    static const char fn[] = "chanRpc_()";
    const bool comm = getLogClassMask() & LC_COMM;
    if (comm) qn_log(LOG_DEBUG1, "%s: Entering ... chfd=%d", fn, chfd);
    if (req) {
        if (getLogClassMask() & (LC_COMM | LC_PERFM))
            qn_log(LOG_DEBUG1, "%s: sending %d bytes", fn, req->len);
        if (chanWriteN_(chfd, req->data, req->len) != req->len) {
            qnerrno = QE_SHORT;
            return -1;
        }
        if (chanBuf *extra = req->forw) {
            if (comm) qn_log(LOG_DEBUG1, "%s: sending %d extra bytes", fn, extra->len);
            const std::uint32_t n = static_cast<std::uint32_t>(extra->len);
            char be[4] = {static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                          static_cast<char>(n >> 8), static_cast<char>(n)};
            if (chanWriteN_(chfd, be, 4) != 4 ||
                chanWriteN_(chfd, extra->data, extra->len) != extra->len) {
                qnerrno = QE_SHORT;
                return -1;
            }
        }
    }
    if (!reply) return 0;

    if (comm) qn_log(LOG_DEBUG1, "%s: waiting for reply timeout=%d ms", fn, timeoutMs);
    const int handle = chanHandle_(chfd);
    if (handle < 0) return -1;
    rpcClock = RpcClock{};
    rpcClock.limited = timeoutMs > 0;
    rpcClock.deadline =
        plat::monotonicMillis() + static_cast<std::uint64_t>(timeoutMs > 0 ? timeoutMs : 0);
    const int w = waitIn(handle, remainingMs());
    if (w <= 0) {
        qnerrno = w == 0 ? QE_TIMEOUT : QE_WAIT;
        return -1;
    }
    if (comm) qn_log(LOG_DEBUG2, "%s: reading reply header", fn);
    char hbuf[QRN_HDR_SIZE_STRICT];
    XDR xdrs;
    xdrmem_create(&xdrs, hbuf, sizeof hbuf, XDR_DECODE);
    const int cc = readDecodeHeader_(chfd, hbuf, rpcReadN, &xdrs, replyHdr);
    xdr_destroy(&xdrs);
    if (cc < 0) {
        rpcReadError(qnerrno);
        return -1;
    }
    const std::uint32_t len = replyHdr->length;
    if (len > LOG_SIZE_ABOVE)
        qn_log(LOG_DEBUG1, "%s: reading reply size=%d", fn, static_cast<int>(len));
    if (len > QRN_MAX_MSG_LEN) {
        qnerrno = QE_TOOLONG;
        return -1;
    }
    reply->len = static_cast<int>(len);
    reply->data = nullptr;
    if (len > 0) {
        reply->data = static_cast<char *>(std::malloc(len));
        if (!reply->data) {
            qnerrno = QE_MEM;
            return -1;
        }
        const int got = rpcReadN(chfd, reply->data, static_cast<int>(len));
        if (got != static_cast<int>(len)) {
            std::free(reply->data);
            reply->data = nullptr;
            if (comm) qn_log(LOG_DEBUG2, "%s: read only %d bytes", fn, got);
            rpcReadError(QE_SHORT);
            return -1;
        }
    }
    if (comm) qn_log(LOG_DEBUG1, "%s: Leaving...repy_size=%d", fn, reply->len);
    return 0;
}

int chanSetMode(int chfd, int mode) {
    chanEntry *r = row(chfd);
    if (!r || r->state == CH_FREE || r->handle < 0) {
        qnerrno = QE_NOCHAN;
        return -1;
    }
    const int flags = fcntl(r->handle, F_GETFL);
    if (flags < 0) {
        qnerrno = QE_SYS;
        return -1;
    }
    if (mode & 2) {
        if (fcntl(r->handle, F_SETFL, flags | O_NONBLOCK) < 0) {
            qnerrno = QE_SYS;
            return -1;
        }
        if (!r->send) r->send = chanQueueCreate_();
        if (!r->recv) r->recv = chanQueueCreate_();
        if (!r->send || !r->recv) {
            qnerrno = QE_MEM;
            return -1;
        }
    } else if (mode & 1) {
        if (fcntl(r->handle, F_SETFL, flags & ~O_NONBLOCK) < 0) {
            qnerrno = QE_SYS;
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

}  // namespace qrn
