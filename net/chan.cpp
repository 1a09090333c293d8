/*
 * Keeps a table of channels, where the row index is the channel number callers hold and the row
 * carries the socket, its state and its send and receive queues. An opening call takes a free row
 * from chanAllocSlot_, makes or adopts a socket, and stores the handle, which is what marks the
 * row as taken. Connecting moves the row's state on, disabling parks it, and chanClose_ ends the
 * socket, drops the queues and frees the row for reuse. chanTableInit_ must have run first, since
 * without a table no row is handed out. Errors go to qnerrno or, for the open and check calls,
 * mostly to chanLastError.
 */
#include "net/chan.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "base/error.h"
#include "base/log.h"
#include "base/master.h"
#include "net/chanio.h"
#include "net/fdio.h"
#include "net/hostent.h"
#include "net/sock.h"
#include "net/sockaddr.h"
#include "plat/resolver.h"
#include "plat/sock.h"
#include "winnt/posix.h"
#include "winnt/select.h"
#include "winnt/thrwrap.h"

namespace qrn {

// Set on failure and not reset by a later success, so read it only after a call has failed. Values
// used here: 2 row not ready to connect or no peer, 3 socket or connect failed, 4 no address, 5 no
// free row, 8 channel number out of range, 9 row without a handle.
int chanLastError = 0;

namespace {

constexpr int kPrivHigh = 1023;
constexpr int kPrivLow = 512;
// Equal to the number of ports from 512 to 1023, so one full search tries each reserved port once.
constexpr int kPrivTries = 512;
constexpr int kSendBuf = 32768;

chanEntry *g_table = nullptr;
int g_size = 0;
// Number of rows handed out so far; it never falls when channels close. Together with g_ready it
// keeps the order g_highWater <= g_ready <= g_size.
int g_highWater = 0;
// Rows below this number have had their handle set to -1. The rest are still the zero pages of
// the allocation: a table of the descriptor limit's size is written only as far as it is used.
int g_ready = 0;
bool g_made = false;
int g_pollerError = 0;
int g_debugFd = -1;
void (*g_closeAllHook)() = nullptr;

// The start port of reserved client ports, shared by both client-socket calls.
unsigned short g_clientPort = 0;
bool g_clientPortSet = false;

bool traceOrComm() {
    return (getLogClassMask() & (LC_TRACE | LC_COMM)) != 0;
}
bool commOn() {
    return (getLogClassMask() & LC_COMM) != 0;
}

// Gives the rows below n (at most the table's size) their free handle -1.
void makeReady(int n) {
    for (; g_ready < n; ++g_ready) g_table[g_ready].handle = -1;
}

// The checked way from a caller's number to a row: null without a table or out of range. It
// readies rows up to chfd on the way, because an untouched row still holds handle 0, which would
// read as a taken one.
chanEntry *rowOf(int chfd) {
    if (!g_made || chfd < 0 || chfd >= g_size) return nullptr;
    if (chfd >= g_ready) makeReady(chfd + 1);
    return &g_table[chfd];
}

// Drops the queue pointers without freeing the queues, so a caller that owns queues must pass them
// to freeQueue first. Type, prestate and flag keep their old values.
void resetRow(chanEntry *r) {
    r->handle = -1;
    r->state = CH_FREE;
    r->send = nullptr;
    r->recv = nullptr;
    r->chanerr = 0;
    r->revents2 = 0;
}

// Also clears the flag, so that a mark such as CHF_KEEPOPEN does not pass to the next channel
// given this row. The number must already be known to be in range.
void freeRow(int chfd) {
    chanEntry *r = &g_table[chfd];
    resetRow(r);
    r->flag = 0;
}

// Frees every node of a queue (data and node), then the head.
void freeQueue(chanBuf *head) {
    if (!head) return;
    // The list is circular and ends when it comes back to the head. The successor is read before
    // the node is freed.
    for (chanBuf *n = head->forw; n && n != head;) {
        chanBuf *next = n->forw;
        std::free(n->data);
        std::free(n);
        n = next;
    }
    std::free(head);
}

// Makes only the queues that are missing. On false one of them may exist, which is why callers
// hand both to freeQueue, where null is accepted.
bool makeQueues(chanEntry *r) {
    if (!r->send) r->send = chanQueueCreate_();
    if (!r->recv) r->recv = chanQueueCreate_();
    return r->send && r->recv;
}

// A negative answer becomes 256 rows, and anything above 65535 is cut to 65535.
int tableLimit() {
    long n = sysconf(5);
    if (n < 0) return 256;
    if (n > 65535) return 65535;
    return static_cast<int>(n);
}

// Pointers in the debug lines: their low 32 bits, as the %#x of the lines expects.
unsigned ptrBits(const void *p) {
    return static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(p));
}

// Gives empty text instead of null, since the result goes straight to a %s.
const char *addrText(const sockaddr *sa, char *buf, int size) {
    const char *t = sockaddr_ntop(sa, buf, size, 1);
    return t ? t : "";
}

// Binds the any address of the family: a reserved port (counting down from the shared start
// port) or port 0. 0, or -1.
int bindClient(const char *who, int s, int family, bool priv) {
    sockaddr_storage ss;
    std::memset(&ss, 0, sizeof ss);
    ss.ss_family = static_cast<sa_family_t>(family);
    sockaddr_setAddrKind(reinterpret_cast<sockaddr *>(&ss), SOCKADDR_KIND_ANY);
    int len = sockaddr_len(reinterpret_cast<sockaddr *>(&ss));
    if (!priv) {
        if (plat::bind(s, reinterpret_cast<sockaddr *>(&ss), len) == 0) return 0;
        if (who && commOn()) qn_log(LOG_DEBUG, "%s: %s(%d, %d) failed, %m.", who, "bind#1", s, 0);
        return -1;
    }
    // The start port is chosen once per process. seed & 511 lies in 0 to 511, so the start lies in
    // 1023 down to 512: a masked value of 100 gives 923.
    if (!g_clientPortSet) {
        long seed = static_cast<long>(plat::timeNow()) | static_cast<long>(getpid());
        int start = kPrivHigh - static_cast<int>(seed & 511);
        g_clientPort = static_cast<unsigned short>(start < kPrivLow ? kPrivHigh : start);
        g_clientPortSet = true;
    }
    for (int i = 0; i < kPrivTries; ++i) {
        if (g_clientPort < kPrivLow) g_clientPort = kPrivHigh;
        // The shared counter moves down whether or not the bind works, so the next call starts
        // below the port just tried. After 512 it reaches 511, and the check above sends it back
        // to 1023.
        int port = g_clientPort--;
        sockaddr_setPort(reinterpret_cast<sockaddr *>(&ss), htons(static_cast<uint16_t>(port)));
        if (plat::bind(s, reinterpret_cast<sockaddr *>(&ss), len) == 0) return 0;
        int e = plat::WSAGetLastError();
        if (who && commOn())
            qn_log(LOG_DEBUG, "%s: %s(%d, %d) failed, %m.", who, "bind#1", s, port);
        // Only a port that is taken or not available is worth another try; any other error would
        // come back for each port, so the search ends at once.
        if (e != plat::WSAEADDRINUSE && e != plat::WSAEADDRNOTAVAIL) return -1;
    }
    if (who && commOn()) qn_log(LOG_DEBUG, "%s: Failed: all ports are in use", who);
    return -1;
}

// Shared body of the two client-socket calls; ext allows AF_INET6, the root-related port rules and
// the debug lines. The order is row, socket, handle, bind, and each failure undoes what came
// before it, so a -1 leaves neither a socket nor a taken row.
int clientSocket(const char *who, int family, int type, int protocol, int options, bool ext) {
    if (family != AF_INET && !(ext && family == AF_INET6)) {
        qnerrno = QNE_INTERNAL;
        return -1;
    }
    int ch = chanAllocSlot_();
    if (ch < 0) {
        qnerrno = QNE_NO_CHANNELS;
        return -1;
    }
    chanEntry *r = &g_table[ch];
    r->type = type == SOCK_STREAM ? CHT_STREAM : CHT_DGRAM;
    bool priv = (options & CHAN_CLIENT_RESERVED_PORT) != 0;
    // With non-privileged ports switched on, a request for a reserved port is dropped, unless the
    // ext form is told to keep it. The ext form can also force a reserved port that options did
    // not ask for. With the switch off, options alone decide.
    if (nonPrivilegedPorts()) {
        if (!(ext && keepPrivPortIfRoot())) priv = false;
        if (ext && forcePrivPortIfRoot()) priv = true;
    }
    if (ext && traceOrComm())
        qn_log(LOG_DEBUG2, "%s: Enter. options <0x%x>", "chanClientSocketExt_", options);
    int s = plat::socket(family, type, protocol);
    if (s < 0) {
        qn_log(LOG_ERR,
               "chanClientSock: socket call failed errno=%d AF_INET=%d SOCK_STREAM=%d domain=%d "
               "type=%d",
               errno, 2, 1, family, type);
        freeRow(ch);
        qnerrno = QNE_SOCK_SYS;
        return -1;
    }
    r->handle = s;
    r->state = CH_UNCONNECTED;
    int sndbuf = kSendBuf;
    // The result is not looked at: the channel is still made if the larger send buffer is refused.
    plat::setsockopt(s, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<char *>(&sndbuf), sizeof sndbuf);
    if (bindClient(ext ? who : nullptr, s, family, priv) != 0) {
        plat::closesocket(s);
        freeRow(ch);
        qnerrno = QNE_SOCK_SYS;
        return -1;
    }
    chanEPollAdd_(s, ch, 0);
    return ch;
}

// A failed connect of a stream channel: the Winsock code as designed (address in use reads as
// refused) in errno and the last error, qnerrno 70.
int connectFailed(int chfd, const sockaddr *peer, int err) {
    char text[128];
    if (traceOrComm())
        qn_log(LOG_DEBUG, "chanConnect_: connected failed with error=%d, peer=%s, chfd=%d", err,
               addrText(peer, text, sizeof text), chfd);
    if (err == plat::WSAEADDRINUSE) err = plat::WSAECONNREFUSED;
    // Stored after the log call, so that nothing done while logging can replace the code the
    // caller will read.
    plat::WSASetLastError(err);
    errno = err;
    qnerrno = QNE_CONNECT_SYS;
    return -1;
}

// Connects by one of three ways: a datagram channel at once, a stream without a positive timeout
// by a plain connect, and a stream with one by a timed wait. A failure leaves the socket open and
// the state CH_UNCONNECTED, so the caller still has to close the channel.
int connectChan(const char *who, int chfd, const sockaddr *peer, int timeoutMs) {
    chanEntry *r = rowOf(chfd);
    if (!r || r->state != CH_UNCONNECTED || r->handle < 0 || !peer) {
        qnerrno = QNE_INTERNAL;
        return -1;
    }
    int len = sockaddr_len(peer);
    char text[128];
    if (traceOrComm())
        qn_log(LOG_DEBUG2, "%s: Connecting chan=%d to peer %s timeout %d", who, chfd,
               addrText(peer, text, sizeof text), timeoutMs);
    int s = r->handle;
    // Connecting a datagram socket only fixes its peer, so there is nothing to wait for and the
    // timeout is ignored. The new state makes sendDgram and rcvDgram use send and recv.
    if (r->type == CHT_DGRAM) {
        if (plat::connect(s, peer, len) != 0) {
            qnerrno = QNE_CONNECT_SYS;
            return -1;
        }
        r->state = CH_CONNECTED;
        return 0;
    }
    // Zero and negative timeouts both mean a plain connect, which lasts as long as the system lets
    // it.
    if (timeoutMs <= 0) {
        if (plat::connect(s, peer, len) != 0) {
            int e = plat::WSAGetLastError();
            qnerrno = e == plat::WSAETIMEDOUT ? QNE_TIMEOUT : QNE_CONNECT_SYS;
            return -1;
        }
        r->state = CH_CONNECTED;
        return 0;
    }
    // A non-blocking connect and a wait on the time that is left, then the socket's error, then
    // back to blocking mode: no thread to end from outside.
    if (io_nonblock_(s) != 0) return connectFailed(chfd, peer, plat::WSAGetLastError());
    int err = 0;
    if (plat::connect(s, peer, len) != 0) {
        err = plat::WSAGetLastError();
        // These two codes mean the connect is under way, not failed. Any other code stays in err
        // and is reported below, once the socket is back in blocking mode.
        if (err == plat::WSAEWOULDBLOCK || err == plat::WSAEINPROGRESS) {
            err = 0;
            // A fixed end time, so that a wait broken off and started again does not stretch the
            // total.
            std::uint64_t deadline =
                plat::monotonicMillis() + static_cast<std::uint64_t>(timeoutMs);
            for (;;) {
                std::uint64_t now = plat::monotonicMillis();
                // The subtraction is unsigned, so a deadline already passed must give 0 here or it
                // would wrap to a huge wait. With 2500 ms left, the timeval is 2 s and 500000 us.
                std::uint64_t left = now >= deadline ? 0 : deadline - now;
                timeval tv{static_cast<time_t>(left / 1000),
                           static_cast<suseconds_t>((left % 1000) * 1000)};
                // Built anew in each round, because select overwrites its sets. The exception set
                // is needed since Winsock reports a failed connect there and not as writable.
                plat::fd_set w, x;
                plat::FdZero(&w);
                plat::FdZero(&x);
                plat::FdSet(s, &w);
                plat::FdSet(s, &x);
                int rc = NTSelect(s + 1, nullptr, &w, &x, &tv);
                if (rc < 0 && errno == plat::WSAEINTR) continue;
                // Zero means the time ran out, a negative value that the wait itself failed.
                // Blocking mode is restored before either return.
                if (rc <= 0) {
                    io_block_(s);
                    qnerrno = rc == 0 ? QNE_TIMEOUT : QNE_SELECT_SYS;
                    return -1;
                }
                break;
            }
            // A socket that has become ready has finished connecting, but not always with success;
            // SO_ERROR tells which, with 0 for connected.
            int elen = sizeof err;
            if (plat::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char *>(&err), &elen) !=
                0)
                err = plat::WSAGetLastError();
        }
    }
    io_block_(s);
    if (err != 0) return connectFailed(chfd, peer, err);
    r->state = CH_CONNECTED;
    return 0;
}

// Starts a non-blocking connect on a channel whose socket is made: state 3 (with queues) or 2.
// The local-address line names chanOpen for both open forms, chanOpen2Ext_ for its own.
int startConnect(const char *who, const char *laddrWho, const char *peerWord, int ch,
                 const sockaddr *peer) {
    chanEntry *r = &g_table[ch];
    int s = r->handle;
    // Setting the handle to -1 is enough to give the row back, as chanAllocSlot_ looks at nothing
    // else.
    if (io_nonblock_(s) != 0) {
        plat::closesocket(s);
        r->handle = -1;
        chanLastError = 3;
        return -1;
    }
    if (plat::connect(s, peer, sockaddr_len(peer)) == 0) {
        // A connect can finish at once; the row then skips CH_CONNECTING.
        r->state = CH_CONNECTED;
    } else {
        // Taken before any other call, since logging or a further socket call may change the last
        // error.
        int e = plat::WSAGetLastError();
        if (e != plat::WSAEWOULDBLOCK && e != plat::WSAEINPROGRESS) {
            qn_log(LOG_ERR, "%s: connect() failed, cc=%d, errno=%d", who, -1, e);
            // The local address has to be read while the socket is still open, so this comes
            // before closesocket.
            sockaddr_storage local;
            int llen = sizeof local;
            if (plat::getsockname(s, reinterpret_cast<sockaddr *>(&local), &llen) == 0) {
                char lt[128], pt[128];
                qn_log(LOG_ERR, "%s: connect() failed, laddr=%s, %s=%s", laddrWho,
                       addrText(reinterpret_cast<sockaddr *>(&local), lt, sizeof lt), peerWord,
                       addrText(peer, pt, sizeof pt));
            }
            plat::closesocket(s);
            // The socket is gone after a failed start, unlike in connectChan, and the row is free
            // again. A caller of chanOpen2Ext_ must not go on using its channel number.
            r->handle = -1;
            r->state = CH_UNCONNECTED;
            chanLastError = 3;
            return -1;
        }
        r->state = CH_CONNECTING;
        chanEPollAddMask_(s, ch, 4);
    }
    if (!makeQueues(r)) {
        plat::closesocket(s);
        freeQueue(r->send);
        freeQueue(r->recv);
        freeRow(ch);
        qnerrno = QNE_NO_MEM;
        return -1;
    }
    // Zero means the connect has been started, not that it is complete: the row is in
    // CH_CONNECTING or CH_CONNECTED.
    return 0;
}

// Makes the row and socket for both open calls and leaves the rest to startConnect. Returns the
// channel, perhaps still connecting.
int openStream(const char *who, const sockaddr_storage *addr, int options) {
    int ch = chanAllocSlot_();
    if (ch < 0) {
        chanLastError = 5;
        return -1;
    }
    chanEntry *r = &g_table[ch];
    r->type = CHT_STREAM;
    int cso =
        SOCK_KEEP_OPENTYPE | ((options & CHAN_CLIENT_RESERVED_PORT) ? SOCK_PRIV_EVEN_AUTH : 0);
    int s = CreateSock_(addr->ss_family, SOCK_STREAM, cso);
    if (s < 0) {
        // No clean-up of the row is needed: its handle is still -1, so it counts as free.
        chanLastError = 3;
        return -1;
    }
    r->handle = s;
    r->state = CH_UNCONNECTED;
    if (startConnect(who, "chanOpen", "addr", ch, reinterpret_cast<const sockaddr *>(addr)) != 0)
        return -1;
    return ch;
}

// Turns the next waiting connection into a channel of its own, non-blocking and with queues. The
// listening channel is not changed and can accept again.
int acceptOn(const char *who, int chfd, sockaddr_storage *from) {
    chanEntry *r = rowOf(chfd);
    if (!r || r->type != CHT_LISTEN) {
        qnerrno = QNE_INTERNAL;
        return -1;
    }
    sockaddr_storage peer;
    int len = sizeof peer;
    int s = plat::accept(r->handle, reinterpret_cast<sockaddr *>(&peer), &len);
    if (s < 0) {
        qnerrno = QNE_SOCK_SYS;
        return -1;
    }
    int ch = chanRegisterSock_(s, CHAN_REGISTER_NONBLOCK);
    if (ch < 0) {
        int rc = plat::closesocket(s);
        if (rc != 0)
            qn_log(LOG_ERR, "%s: closesocket failed, ret=%d code=%d", who, rc,
                   plat::WSAGetLastError());
        return -1;
    }
    // Written only on success; a failed accept leaves the caller's address as it was.
    if (from) *from = peer;
    return ch;
}

// Returns 0 on success, not the number of bytes. On a connected channel the peer arguments are
// ignored and may be null.
int sendDgram(int chfd, const char *buf, int len, const sockaddr *peer, int peerLen) {
    chanEntry *r = rowOf(chfd);
    if (!r || r->type != CHT_DGRAM || r->handle < 0) {
        qnerrno = QNE_INTERNAL;
        return -1;
    }
    int rc = r->state == CH_CONNECTED ? plat::send(r->handle, buf, len, 0)
                                      : plat::sendto(r->handle, buf, len, 0, peer, peerLen);
    if (rc < 0) {
        qnerrno = QNE_MSG_SYS;
        return -1;
    }
    return 0;
}

// Bytes of the last datagram received through rcvDgram.
int g_lastDgramSize = 0;

int rcvDgram(const char *who, const char *line, bool ext, int chfd, char *buf, int size,
             sockaddr_storage *from, int timeoutMs) {
    // Cleared first, so that after a failure chanLastDgramSize_ does not report an earlier
    // datagram.
    g_lastDgramSize = 0;
    chanEntry *r = rowOf(chfd);
    if (!r || r->type != CHT_DGRAM || r->handle < 0) {
        qnerrno = QNE_INTERNAL;
        return -1;
    }
    // A negative timeout skips the wait and goes straight to the receive. 1500 ms becomes 1 s and
    // 500000 us.
    if (timeoutMs >= 0) {
        timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
        int rc = waitReadable_(r->handle, &tv);
        if (rc < 0) {
            qnerrno = QNE_SELECT_SYS;
            return -1;
        }
        if (rc == 0) {
            qnerrno = QNE_TIMEOUT;
            return -1;
        }
    }
    sockaddr_storage peer;
    std::memset(&peer, 0, sizeof peer);
    int plen = sizeof peer;
    bool connected = r->state == CH_CONNECTED;
    int n = connected ? plat::recv(r->handle, buf, size, 0)
                      : plat::recvfrom(r->handle, buf, size, 0, reinterpret_cast<sockaddr *>(&peer),
                                       &plen);
    if (n < 0) {
        int e = plat::WSAGetLastError();
        // An earlier datagram sent to a port nobody listens on can come back as an error on the
        // next receive: refused on a connected socket, and on Winsock a reset on an unconnected
        // one. Both are told apart from other errors as QNE_KOD_DOWN, the second only for the ext
        // call.
        bool refused = (connected && e == plat::WSAECONNREFUSED) ||
                       (ext && !connected && e == plat::WSAECONNRESET);
        qnerrno = refused ? QNE_KOD_DOWN : QNE_MSG_SYS;
        return -1;
    }
    g_lastDgramSize = n;
    // Only recvfrom fills in the sender, so on a connected channel from is left untouched.
    if (!connected) {
        if (from) *from = peer;
        if (getLogClassMask() & (LC_COMM | LC_XDR)) {
            char text[128];
            qn_log(LOG_DEBUG, line,
                   addrText(reinterpret_cast<sockaddr *>(&peer), text, sizeof text));
        }
    }
    (void)who;
    return 0;
}

// The end of a server channel: the bound socket made not inheritable, listening when a backlog is
// given (-3 when that fails), the row in state 4. Flag bit 0 marks any IPv6 server socket.
int finishServer(int ch, int s, int type, int backlog, unsigned flag) {
    plat::HANDLE h = s;
    setHandleNoInherit_(&h);
    if (backlog > 0 && plat::listen(s, backlog) != 0) {
        plat::closesocket(s);
        freeRow(ch);
        qnerrno = QNE_SOCK_SYS;
        return -3;
    }
    // The row is filled in only after listen has worked. A datagram server also gets CH_LISTENING,
    // and as that is not CH_CONNECTED, its sends go to the address given with each call.
    chanEntry *r = &g_table[ch];
    r->handle = s;
    r->state = CH_LISTENING;
    r->type = type == SOCK_STREAM ? CHT_LISTEN : CHT_DGRAM;
    r->flag = flag;
    return ch;
}

}  // namespace

// Further calls return 0 and change nothing. On -1 no table exists and a later call may try again.
int chanTableInit_() {
    if (g_made) return 0;
    int size = tableLimit();
    auto *t =
        static_cast<chanEntry *>(std::calloc(static_cast<std::size_t>(size), sizeof(chanEntry)));
    if (!t) return -1;
    g_table = t;
    g_size = size;
    g_highWater = 0;
    g_ready = 0;
    g_made = true;  // only now: until here every range check refuses
    return 0;
}

// Follows a raised limit and never shrinks the table. The block may move, so row pointers obtained
// earlier, from chanRow_ or chanTableRef_, must not be used after a growth. If memory runs out,
// the old table stays in use.
int chanTableGrow_() {
    if (!g_made) return chanTableInit_();
    int size = tableLimit();
    if (size <= g_size) return 0;
    auto *t = static_cast<chanEntry *>(
        std::realloc(g_table, static_cast<std::size_t>(size) * sizeof(chanEntry)));
    if (!t) return -1;
    // realloc leaves the added part undefined, while the code that readies rows expects zeroed
    // ones.
    std::memset(t + g_size, 0, static_cast<std::size_t>(size - g_size) * sizeof(chanEntry));
    g_table = t;  // the new rows are made ready when first reached
    g_size = size;
    return 0;
}

// Returns the lowest free row, or -1 when the table is full or not made. The row is not yet
// reserved: until the caller stores a handle, a second call returns the same number. With rows 0
// to 2 handed out and 1 closed, the result is 1; with all three taken it is 3, and the high-water
// mark becomes 4.
int chanAllocSlot_() {
    if (!g_made) return -1;
    for (int i = 0; i < g_highWater; ++i) {
        if (g_table[i].handle == -1) {
            resetRow(&g_table[i]);
            return i;
        }
    }
    if (g_highWater >= g_size) {
        g_highWater = g_size;
        return -1;
    }
    int i = g_highWater++;
    makeReady(g_highWater);
    resetRow(&g_table[i]);
    return i;
}

// Readies the whole table, so the first call writes all of its rows. The pointer holds only until
// chanTableGrow_ moves the table.
int chanTableRef_(chanEntry **table) {
    if (!g_made) return -1;
    makeReady(g_size);  // the caller may read any row
    if (table) *table = g_table;
    return 0;
}

// Null only for a number out of range or without a table. A free row is returned too, so check its
// handle or state.
chanEntry *chanRow_(int chfd) {
    return rowOf(chfd);
}

int chanTableSize_() {
    return g_made ? g_size : 0;
}
int chanHighWater_() {
    return g_highWater;
}

// Makes an IPv4 server channel on any local address. The result tells the failed step: -1 for the
// row or socket, -2 for the bind, -3 for listen. The port is in host order, and a backlog of 0 or
// less leaves listen out.
int chanServSocket_(int type, unsigned short port, int backlog, int options) {
    int ch = chanAllocSlot_();
    if (ch < 0) {
        qnerrno = QNE_NO_CHANNELS;
        return -1;
    }
    int s = plat::socket(AF_INET, type, 0);
    if (s < 0) {
        freeRow(ch);
        qnerrno = QNE_SOCK_SYS;
        return -1;
    }
    if (options & CHAN_SERV_ADDRUSE) {
        int on = 1;
        plat::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<char *>(&on), sizeof on);
    }
    sockaddr_in in;
    std::memset(&in, 0, sizeof in);
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(INADDR_ANY);
    in.sin_port = htons(port);
    if (plat::bind(s, reinterpret_cast<sockaddr *>(&in), sizeof in) != 0) {
        plat::closesocket(s);
        freeRow(ch);
        qnerrno = QNE_SOCK_SYS;
        return -2;
    }
    return finishServer(ch, s, type, backlog, 0);
}

// Like chanServSocket_, but on IPv6 when that is usable, with the addresses taken from a lookup.
int chanServSocketExt_(int type, unsigned short port, int backlog, int options) {
    int ch = chanAllocSlot_();
    if (ch < 0) {
        qnerrno = QNE_NO_CHANNELS;
        return -1;
    }
    int family = sockaddr_ipv6Usable() == 1 ? AF_INET6 : AF_INET;
    addrinfo *chain = nullptr;
    int rc = my_getaddrinfo_(nullptr, port, AI_PASSIVE, family, type, &chain);
    if (rc != 0) {
        qn_log(LOG_ERR, "%s: %s() failed, %s.", "chanServSocketExt_", "getaddrinfo",
               winErrorText(static_cast<std::uint32_t>(rc)));
        freeRow(ch);
        qnerrno = QNE_SOCK_SYS;
        return -1;
    }
    int s = -1, result = -1;
    // The first address that binds wins. If none does, result describes the last one tried: a
    // failed socket call followed by a failed bind gives -2, the reverse order -1.
    for (addrinfo *ai = chain; ai; ai = ai->ai_next) {
        s = plat::socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
        if (s < 0) {
            result = -1;
            continue;
        }
        if (options & CHAN_SERV_ADDRUSE) {
            int on = 1;
            // The same option bit sets SO_REUSEADDR in chanServSocket_; here it asks for the
            // opposite, that no other socket may share the port.
            plat::setsockopt(s, SOL_SOCKET, plat::SO_EXCLUSIVEADDRUSE,
                             reinterpret_cast<char *>(&on), sizeof on);
        }
        if (plat::bind(s, ai->ai_addr, static_cast<int>(ai->ai_addrlen)) == 0) {
            // The flag of the row follows the address actually bound, not the family asked for.
            family = ai->ai_family;
            break;
        }
        plat::closesocket(s);
        s = -1;
        result = -2;
    }
    plat::freeaddrinfo(chain);
    if (s < 0) {
        freeRow(ch);
        qnerrno = QNE_SOCK_SYS;
        return result;
    }
    return finishServer(ch, s, type, backlog, family == AF_INET6 ? CHF_IPV6 : 0);
}

int chanClientSock(int family, int type, int options) {
    return clientSocket("chanClientSock", family, type, 0, options, false);
}

int chanClientSocketExt_(int family, int type, int protocol, int options) {
    return clientSocket("chanClientSocketExt_", family, type, protocol, options, true);
}

int chanAccept_(int chfd, struct sockaddr_in *from) {
    sockaddr_storage peer;
    int ch = acceptOn("chanAccept_", chfd, &peer);
    if (ch >= 0 && from) std::memcpy(from, &peer, sizeof *from);
    return ch;
}

int chanAcceptExt_(int chfd, struct sockaddr_storage *from) {
    return acceptOn("chanAcceptExt_", chfd, from);
}

int chanConnect_(int chfd, const struct sockaddr_in *peer, int timeoutMs) {
    // A null peer passes this test on purpose of order only: connectChan refuses it with the same
    // error.
    if (peer && peer->sin_family != AF_INET) {
        qnerrno = QNE_INTERNAL;
        return -1;
    }
    return connectChan("chanConnect_", chfd, reinterpret_cast<const sockaddr *>(peer), timeoutMs);
}

int chanConnectExt_(int chfd, const struct sockaddr_storage *peer, int timeoutMs) {
    return connectChan("chanConnectExt_", chfd, reinterpret_cast<const sockaddr *>(peer),
                       timeoutMs);
}

int chanOpen(const struct in_addr *addr, unsigned short port, int options) {
    if (!addr) {
        chanLastError = 4;
        return -1;
    }
    sockaddr_storage ss;
    std::memset(&ss, 0, sizeof ss);
    auto *in = reinterpret_cast<sockaddr_in *>(&ss);
    in->sin_family = AF_INET;
    in->sin_addr = *addr;
    in->sin_port = htons(port);
    return openStream("chanOpen", &ss, options);
}

int chanOpenExt_(const struct sockaddr_storage *addr, unsigned short port, int options) {
    if (!addr) {
        chanLastError = 4;
        return -1;
    }
    // Works on a copy, so the caller's address keeps its own port. The port argument is in host
    // order and replaces the one in the address.
    sockaddr_storage ss = *addr;
    sockaddr_setPort(reinterpret_cast<sockaddr *>(&ss), htons(port));
    return openStream("chanOpenExt_", &ss, options);
}

// Starts the connect on a channel that already has a socket, such as one from
// chanClientSocketExt_, which keeps the local port bound there.
int chanOpen2Ext_(int chfd, const struct sockaddr_storage *peer) {
    chanEntry *r = rowOf(chfd);
    if (!r || r->state != CH_UNCONNECTED || r->handle < 0 || !peer) {
        chanLastError = r ? 2 : 8;
        return -1;
    }
    return startConnect("chanOpen2Ext_", "chanOpen2Ext_", "peer", chfd,
                        reinterpret_cast<const sockaddr *>(peer));
}

int chanSendDgram_(int chfd, const char *buf, int len, const struct sockaddr_in *peer) {
    return sendDgram(chfd, buf, len, reinterpret_cast<const sockaddr *>(peer), sizeof(sockaddr_in));
}

int chanSendDgramExt_(int chfd, const char *buf, int len, const struct sockaddr_storage *peer) {
    const auto *sa = reinterpret_cast<const sockaddr *>(peer);
    // A null peer is acceptable on a connected channel, so its length must not be asked for.
    return sendDgram(chfd, buf, len, sa, sa ? sockaddr_len(sa) : 0);
}

int chanRcvDgram_(int chfd, char *buf, int size, struct sockaddr_in *from, int timeoutMs) {
    sockaddr_storage peer;
    int rc = rcvDgram("chanRcvDgram_", "chanRcvDgram_: datagram is from <%s>", false, chfd, buf,
                      size, &peer, timeoutMs);
    if (rc == 0 && from && peer.ss_family == AF_INET) std::memcpy(from, &peer, sizeof *from);
    return rc;
}

// The receive calls return 0 and not a byte count, so the size is fetched here. One value serves
// all channels: read it before the next receive.
int chanLastDgramSize_() {
    return g_lastDgramSize;
}

int chanRcvDgramExt_(int chfd, char *buf, int size, struct sockaddr_storage *from, int timeoutMs) {
    return rcvDgram("chanRcvDgramExt_", "chanRcvDgramExt_: datagram comes from <%s>", true, chfd,
                    buf, size, from, timeoutMs);
}

// Adopts a stream socket that is taken to be connected already; no check is made. With
// CHAN_REGISTER_NO_QUEUES both queue pointers stay null.
int chanRegisterSock_(int sock, int options) {
    int ch = chanAllocSlot_();
    if (ch < 0) {
        qnerrno = QNE_NO_CHANNELS;
        return -1;
    }
    if ((options & CHAN_REGISTER_NONBLOCK) && io_nonblock_(sock) != 0) {
        freeRow(ch);
        qnerrno = QNE_SOCK_SYS;
        return -1;
    }
    chanEntry *r = &g_table[ch];
    r->type = CHT_STREAM;
    r->handle = sock;
    r->state = CH_CONNECTED;
    r->revents2 = 0;
    if (!(options & CHAN_REGISTER_NO_QUEUES) && !makeQueues(r)) {
        plat::closesocket(sock);
        freeQueue(r->send);
        freeQueue(r->recv);
        freeRow(ch);
        qnerrno = QNE_NO_MEM;
        return -1;
    }
    return ch;
}

int chanRegisterSockEv_(int sock, int options, int events) {
    int ch = chanRegisterSock_(sock, options);
    if (ch >= 0) chanEPollAddMask_(sock, ch, events);
    return ch;
}

// Takes over a socket the caller has already set up; neither bind nor listen is called here.
// Failures return -1 without setting qnerrno.
int chanRegisterServSock_(int sock, int type, unsigned flag) {
    if (sock == -1) return -1;
    int ch = chanAllocSlot_();
    if (ch < 0) return -1;
    chanEntry *r = &g_table[ch];
    r->handle = sock;
    r->state = CH_LISTENING;
    r->type = type == SOCK_STREAM ? CHT_LISTEN : CHT_DGRAM;
    r->flag = flag;
    return ch;
}

int chanDisable_(int chfd) {
    chanEntry *r = rowOf(chfd);
    if (!r) {
        qnerrno = QNE_INTERNAL;
        return -1;
    }
    // A second disable must change nothing, or prestate would become CH_DISABLED and chanEnable_
    // could not bring the old state back.
    if (r->state != CH_DISABLED) {
        r->prestate = r->state;
        r->state = CH_DISABLED;
        chanEPollDel_(r->handle, chfd);
    }
    return 0;
}

int chanEnable_(int chfd) {
    chanEntry *r = rowOf(chfd);
    if (!r) {
        qnerrno = QNE_INTERNAL;
        return -1;
    }
    if (r->state == CH_DISABLED) {
        r->state = r->prestate;
        chanEPollAdd_(r->handle, chfd, 0);
    }
    return 0;
}

// Ends the channel and makes its number available again, so a number kept after this may soon mean
// another channel. Data still in the send queue is dropped, not sent.
int chanClose_(int chfd) {
    chanEntry *r = rowOf(chfd);
    if (!r) {
        qnerrno = QNE_INTERNAL;
        return -1;
    }
    if (commOn())
        qn_log(LOG_DEBUG,
               "%s: closing channel %d (handle %d type %d state %d prestate %d chanerr %d send "
               "%#x recv %#x revents2 %d flag %#x)",
               "chanClose_", chfd, r->handle, r->type, r->state, r->prestate, r->chanerr,
               ptrBits(r->send), ptrBits(r->recv), r->revents2, r->flag);
    // A row that is already free ends here, so closing twice gives -1 and does not reach the
    // system calls.
    if (r->handle == -1) {
        chanLastError = 9;
        return -1;
    }
    // With CHF_KEEPOPEN the row and queues go but the handle stays open, and closing it is left to
    // whoever else holds it.
    if (!(r->flag & CHF_KEEPOPEN)) {
        chanEPollDel_(r->handle, chfd);
        if (r->type == CHT_FD) {
            ::close(r->handle);
        } else {
            // Ending the sending side first lets the peer see an orderly end of the stream before
            // the handle goes.
            plat::shutdown(r->handle, plat::SD_SEND);
            int rc = plat::closesocket(r->handle);
            if (rc != 0)
                qn_log(LOG_DEBUG, "%s: closesocket() failed: socket=%d ret=%d code=%d",
                       "chanClose_", r->handle, rc, plat::WSAGetLastError());
        }
    }
    freeQueue(r->send);
    freeQueue(r->recv);
    freeRow(chfd);
    return 0;
}

int chanCloseAndClear_(int *chfd) {
    // Both -1 and -2 count as no channel, so results of failed opens can be passed in. Otherwise
    // the variable is set to -1 even when the close fails.
    if (!chfd || *chfd == -1 || *chfd == -2) return 0;
    int rc = chanClose_(*chfd);
    *chfd = -1;
    return rc;
}

// The high-water mark does not move while rows are closed, so the loop reaches each row handed
// out. The hook runs last, and also when there is no table.
void chanCloseAll_() {
    for (int i = 0; g_made && i < g_highWater; ++i)
        if (g_table[i].handle != -1) chanClose_(i);
    if (g_closeAllHook) g_closeAllHook();
}

// The hook is not called here. A keep value that matches no row, such as -1, closes them all.
void chanCloseAllBut_(int keep) {
    for (int i = 0; g_made && i < g_highWater; ++i)
        if (i != keep && g_table[i].handle != -1) chanClose_(i);
}

int chanCheckHandle_(int chfd) {
    chanEntry *r = rowOf(chfd);
    if (!r) {
        chanLastError = 8;
        return -1;
    }
    // Only a row in a live state without a handle is an error, as after a failed chanOpen2Ext_.
    // Free and disabled rows pass with 0, so a 0 does not prove that the channel is open.
    if (r->state == CH_FREE || r->state == CH_DISABLED || r->handle != -1) return 0;
    chanLastError = 9;
    return -1;
}

// Holds one hook: a new one replaces the last, and null removes it.
void chanSetCloseAllHook_(void (*hook)()) {
    g_closeAllHook = hook;
}

void chanResetError_() {
    g_pollerError = 0;
}

void chanCloseDebugFd_() {
    if (g_debugFd >= 0) {
        ::close(g_debugFd);
        g_debugFd = -1;
    }
}

void chanDump(int level, int chfd, const char *name) {
    chanEntry *r = rowOf(chfd);
    if (!r) return;
    qn_log(level,
           "%s: channel id: <%d>, socket <%d>, type <%d>, state <%d>, prestate <%d>, "
           "chanerr<%d>.",
           name ? name : "", chfd, r->handle, r->type, r->state, r->prestate, r->chanerr);
    chanDumpQueue(level, r->send, "send");
    chanDumpQueue(level, r->recv, "recv");
}

// Adds up the queue without changing it. Two buffers with len 100, pos 100 and len 50, pos 20
// print 150, 120, 30 and 2; a null or empty queue prints zeros.
void chanDumpQueue(int level, chanBuf *head, const char *name) {
    long long len = 0, sent = 0, left = 0, num = 0;
    for (chanBuf *n = head ? head->forw : nullptr; n && n != head; n = n->forw) {
        len += n->len;
        sent += n->pos;
        left += n->len - n->pos;
        ++num;
    }
    qn_log(level, "\t%s: totalLen <%d>, totalSent <%d>, totalLeft <%d>, totalNum <%d>",
           name ? name : "", static_cast<int>(len), static_cast<int>(sent), static_cast<int>(left),
           static_cast<int>(num));
}

// Like the three calls after it, does nothing and reports success. The calls to them mark where a
// socket enters or leaves use, and no code here depends on their result.
int chanEPollAdd_(int handle, int chfd, int events) {
    (void)handle;
    (void)chfd;
    (void)events;
    return 0;
}

int chanEPollAddMask_(int handle, int chfd, int events) {
    (void)handle;
    (void)chfd;
    (void)events;
    return 0;
}

int chanEPollMod_(int handle, int chfd, int events) {
    (void)handle;
    (void)chfd;
    (void)events;
    return 0;
}

int chanEPollDel_(int handle, int chfd) {
    (void)handle;
    (void)chfd;
    return 0;
}

}  // namespace qrn
