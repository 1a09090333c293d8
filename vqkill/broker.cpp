/*
 * Carries task requests to the broker daemon over one cached TCP connection and turns the reply's
 * code into brokerErrno. brokerTaskReq gets the connection from getBrokerConn, which on first use
 * reads the configuration and tries the listed hosts, then encodes header, user name and body into
 * a stack buffer and passes it to calldxm. Connection, parameters, host name and last result are
 * process-wide variables without a lock, so callers must not run these functions concurrently.
 */
#include "vqkill/broker.h"

#include <strings.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "base/confenv.h"
#include "base/confread.h"
#include "base/log.h"
#include "base/numtext.h"
#include "net/callserv.h"
#include "net/chan.h"
#include "net/ns.h"
#include "net/sockaddr.h"
#include "net/wyterr.h"
#include "vqkill/brokerconf.h"

namespace qrn {

namespace {

constexpr int kRequestBuf = 1024;
constexpr unsigned kMaxUser = 40;
constexpr u_short kBrokerVersion = 14;

brokerConn *cachedConn = nullptr;
brokerParams params{};
int confState = 0;  // 0 not read, 1 read, 2 reading failed (final)
char hostName[64];
int lastResult = 0;

// The four header words, packed by the shared header helper.
struct Words {
    std::uint32_t w0, w1, w2, w3;
};

Words packWords(const QRNHeader *h) {
    Words w{};
    packHeaderWords(&w.w0, &w.w1, &w.w2, &w.w3, h);
    return w;
}

}  // namespace

int brokerLastResult() {
    return lastResult;
}

const char *brokerHostName() {
    return hostName;
}

// Folds the four header words and the pid into one word; words 1, 8, 2, 0 with pid 4 give 7 | 8 =
// 15. Both ends must combine them the same way, or a strict receiver rejects the message.
unsigned brokerChecksum(const QRNHeader *hdr) {
    Words w = packWords(hdr);
    return (w.w0 ^ w.w2 ^ hdr->pid) | (w.w1 ^ w.w3);
}

void brokerSetChecksum(QRNHeader *hdr) {
    hdr->checksum = brokerChecksum(hdr);
}

int brokerVerifyChecksum(const QRNHeader *hdr) {
    return hdr->checksum == brokerChecksum(hdr) ? 1 : 0;
}

int brokerStrictCheck() {
    // The header codecs' own decision: header size, check word and body framing agree.
    return isStrictChecking_();
}

void initBrokerHeader(QRNHeader *hdr) {
    initQRNHeader(hdr);
    hdr->version = kBrokerVersion;
}

bool_t xdr_brokerHeader(XDR *xdrs, QRNHeader *hdr) {
    Words w{};
    if (xdrs->x_op == XDR_ENCODE) {
        hdr->version = kBrokerVersion;
        // Packed after the version is set, so the encoded words carry the broker's version and not
        // the caller's.
        w = packWords(hdr);
    }
    if (!xdr_u_int(xdrs, &w.w0) || !xdr_u_int(xdrs, &w.w1) || !xdr_u_int(xdrs, &w.w2) ||
        !xdr_u_int(xdrs, &w.w3))
        return FALSE;
    const bool strict = brokerStrictCheck() != 0;
    if (xdrs->x_op == XDR_ENCODE) {
        if (strict) {
            // hdr->length must already be final here, because the check word covers it.
            brokerSetChecksum(hdr);
            u_int pid = hdr->pid;
            u_int check = hdr->checksum;
            if (!xdr_u_int(xdrs, &pid) || !xdr_u_int(xdrs, &check)) return FALSE;
        }
        return TRUE;
    }
    if (xdrs->x_op != XDR_DECODE) return TRUE;
    // Undoes the packing by shifts: a first word of 0x000E0001 gives opCode 14 and sequence 1, and
    // a second word of 0x0E000000 gives version 14.
    hdr->opCode = static_cast<u_short>(w.w0 >> 16);
    hdr->sequence = static_cast<u_short>(w.w0 & 0xFFFFu);
    hdr->version = static_cast<u_char>(w.w1 >> 24);
    hdr->reserved8 = static_cast<u_char>((w.w1 >> 16) & 0xFFu);
    hdr->reserved16 = static_cast<u_short>(w.w1 & 0xFFFFu);
    hdr->length = w.w2;
    hdr->flags = w.w3;
    if (strict) {
        u_int pid = 0;
        u_int check = 0;
        if (!xdr_u_int(xdrs, &pid) || !xdr_u_int(xdrs, &check)) return FALSE;
        hdr->pid = pid;
        hdr->checksum = check;
        // The pid has to be stored before this call, since the check word is computed from it.
        return brokerVerifyChecksum(hdr);
    }
    return TRUE;
}

bool_t xdr_brokerAuth(XDR *xdrs, authRecord *auth, QRNHeader *) {
    // The field holds a name of exactly 40 characters without a terminator: bound the length by
    // the field, not by a NUL.
    u_int n = static_cast<u_int>(strnlen(auth->user, sizeof auth->user));
    if (n > kMaxUser) return FALSE;
    // A length word, then the characters padded to a multiple of four: a five-character name takes
    // 4 + 8 = 12 bytes.
    return xdr_u_int(xdrs, &n) && xdr_opaque(xdrs, auth->user, n);
}

bool_t xdr_taskReq(XDR *xdrs, taskReq *req, QRNHeader *) {
    return xdr_int(xdrs, &req->taskId) && xdr_int(xdrs, &req->timeout);
}

// Writes the parts behind a gap left for the header, then goes back to fill the gap, because the
// length is known only once the body is encoded.
bool_t xdr_brokerMsg(XDR *xdrs, void *body, QRNHeader *hdr, brokerBodyCodec codec,
                     authRecord *auth) {
    // The gap must equal what xdr_brokerHeader writes in the current checking mode; otherwise the
    // header would overwrite the body or leave a hole before it.
    const u_int hsize = static_cast<u_int>(xdrsize_QRNHeader());
    if (!xdr_setpos(xdrs, hsize)) return FALSE;
    hdr->version = kBrokerVersion;
    if (auth != nullptr && !xdr_brokerAuth(xdrs, auth, hdr)) return FALSE;
    if (body != nullptr && !codec(xdrs, body, hdr)) return FALSE;
    const u_int end = xdr_getpos(xdrs);
    // Counts only what follows the header: a five-character user and a task request give 12 + 8 =
    // 20.
    hdr->length = end - hsize;
    if (!xdr_setpos(xdrs, 0) || !xdr_brokerHeader(xdrs, hdr)) return FALSE;
    // Puts the stream back at the end, so that the caller's xdr_getpos gives the whole message
    // size to send.
    return xdr_setpos(xdrs, end);
}

brokerConn *openBrokerConn(const char *name) {
    if (confState == 2) {
        brokerErrno = BRKE_CONF_FILE;
        return nullptr;
    }
    if (confState == 0) {
        params = brokerParams{};
        if (initlibenv(nullptr, &params) < 0) {
            freeBrokerParams(&params);
            // Final for the process: later calls fail at the top without reading the files again.
            confState = 2;
            brokerErrno = BRKE_CONF_FILE;
            return nullptr;
        }
        confState = 1;
    }
    if (chanTableInit_() < 0) {
        brokerErrno = BRKE_CHAN;
        return nullptr;
    }

    struct sockaddr_storage addr;  // the 128-byte address area
    int chan = -1;
    bool connected = false;
    // A separate cursor walks the list, so params.hosts keeps the heap pointer that
    // freeBrokerParams needs.
    char *cursor = params.hosts;
    char *word;
    while (!connected && (word = getNextToken(&cursor)) != nullptr) {
        std::memset(&addr, 0, sizeof addr);
        struct addrinfo *ai = ns_getAddrinfoByName_(word);
        if (ai == nullptr) continue;
        // Copied out, and limited to the 128 bytes, before the resolver's result is freed below.
        std::memcpy(&addr, ai->ai_addr,
                    ai->ai_addrlen < sizeof addr ? ai->ai_addrlen : sizeof addr);
        sockaddr_setPort(reinterpret_cast<struct sockaddr *>(&addr),
                         htons(static_cast<u_short>(params.port)));
        ns_freeAddrinfo_(ai);

        chan = chanClientSock(addr.ss_family, SOCK_STREAM, 0);
        // Failing to create a channel ends the search, while a host that cannot be resolved or
        // reached only moves it on to the next word.
        if (chan < 0) {
            brokerErrno = BRKE_CHAN;
            return nullptr;
        }
        if (chanConnectExt_(chan, &addr, secondsToMillis(params.connTimeout)) < 0) {
            chanClose_(chan);
            chan = -1;
            continue;
        }
        // The name is only informational: a longer word keeps its first 63 characters.
        std::snprintf(hostName, sizeof hostName, "%s", word);
        connected = true;
    }
    if (!connected) {
        brokerErrno = BRKE_UNREACHABLE;
        std::memset(hostName, 0, sizeof hostName);
        return nullptr;
    }

    auto *conn = static_cast<brokerConn *>(std::calloc(1, sizeof(brokerConn)));
    // A failed calloc and a failed strdup both end with copy null, so one branch handles the two;
    // freeing a null conn does nothing.
    char *copy = conn != nullptr ? strdup(name != nullptr ? name : "") : nullptr;
    if (copy == nullptr) {
        std::free(conn);
        brokerErrno = BRKE_NO_MEM;
        chanClose_(chan);
        // The parameters are gone with the memory: the next call reads them again.
        freeBrokerParams(&params);
        params = brokerParams{};
        confState = 0;
        return nullptr;
    }
    int alen = sockaddr_len(reinterpret_cast<struct sockaddr *>(&addr));
    // When the family gives no length, the whole address area is copied.
    std::memcpy(&conn->addr, &addr, alen > 0 ? static_cast<size_t>(alen) : sizeof conn->addr);
    conn->chan = chan;
    conn->name = copy;
    cachedConn = conn;
    return conn;
}

brokerConn *getBrokerConn(brokerConn *conn) {
    if (conn != nullptr) {
        cachedConn = conn;
        return conn;
    }
    if (cachedConn != nullptr) return cachedConn;
    return openBrokerConn(nullptr);
}

int calldxm(const char *host, char *req, int len, char **reply, QRNHeader *hdr, int *chan,
            int recvTimeout) {
    int cc = call_server(host, 65535, req, len, reply, hdr, 0, recvTimeout, chan, 0, nullptr,
                         CALL_SERVER_USE_SOCKET | CALL_SERVER_NO_HANDSHAKE);
    if (cc < 0) qn_log(LOG_ERR, "%s: cc %d %s", "calldxm()", cc, wyt_errmsg());
    return cc;
}

namespace {
// Adapts xdr_taskReq to the void pointer form of brokerBodyCodec; casting the function pointer
// instead would make the call undefined.
bool_t taskBody(XDR *xdrs, void *body, QRNHeader *hdr) {
    return xdr_taskReq(xdrs, static_cast<taskReq *>(body), hdr);
}
}  // namespace

int brokerTaskReq(int mode, taskReq *req) {
    if (req == nullptr || req->taskId < 1 || req->user == nullptr) {
        brokerErrno = BRKE_BAD_ARG;
        return -1;
    }
    brokerConn *conn = getBrokerConn(nullptr);
    if (conn == nullptr) return -1;

    authRecord auth{};
    const size_t ulen = std::strlen(req->user);
    // A name that fills the field gets no terminator; longer ones are cut here but rejected below,
    // before anything is sent.
    std::memcpy(auth.user, req->user, ulen < sizeof auth.user ? ulen : sizeof auth.user);

    char buf[kRequestBuf];
    XDR xdrs;
    xdrmem_create(&xdrs, buf, sizeof buf, XDR_ENCODE);
    QRNHeader hdr;
    initBrokerHeader(&hdr);
    // Indexed by mode: 0 sends 14, 1 sends 27 and 2 sends 28.
    static const u_short codes[] = {14, 27, 28};
    if (mode < 0 || mode > 2) {
        brokerErrno = BRKE_BAD_ARG;
        xdr_destroy(&xdrs);
        return -1;
    }
    hdr.opCode = codes[mode];
    // A name longer than the wire allows is an encoding failure: nothing is sent.
    if (ulen > kMaxUser || !xdr_brokerMsg(&xdrs, req, &hdr, taskBody, &auth)) {
        brokerErrno = BRKE_XDR;
        xdr_destroy(&xdrs);
        return -1;
    }

    // Cleared before the exchange, so a result code without a case below leaves it at 0.
    brokerErrno = BRKE_NO_ERR;
    char *reply = nullptr;
    int cc = calldxm(hostName, buf, static_cast<int>(xdr_getpos(&xdrs)), &reply, &hdr, &conn->chan,
                     params.recvTimeout);
    // Only the header of the reply is used. The body is released before the result is tested, so
    // both outcomes free it.
    std::free(reply);
    xdr_destroy(&xdrs);
    if (cc < 0) {
        brokerErrno = BRKE_NET_IO;
        return -1;
    }
    // calldxm has replaced the request header by the reply's, whose opCode holds the result. The
    // cast makes it signed: 65535 becomes -1.
    lastResult = static_cast<short>(hdr.opCode);
    switch (lastResult) {
        case 0:
            return 0;
        case 3:
            brokerErrno = BRKE_PERM_DENIED;
            break;
        case 13:
            brokerErrno = BRKE_NO_SUCH_TASK;
            break;
        case 18:
            brokerErrno = BRKE_NO_TEXT;
            break;
        case 20:
            brokerErrno = BRKE_PREEMPT_FAILED;
            break;
        case 21:
            brokerErrno = BRKE_RESUME_FAILED;
            break;
        default:
            break;
    }
    return -1;
}

int brokerKillTask(taskReq *req) {
    return brokerTaskReq(0, req);
}

}  // namespace qrn
