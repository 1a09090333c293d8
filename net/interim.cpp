// Interim definitions until the channel table lands: a plain channel table over sockets.
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

<<<<<<< HEAD
#include "net/chan.h"
#include "net/ns.h"
=======
#include "base/error.h"
#include "net/chan.h"
#include "plat/core.h"
>>>>>>> main

namespace qrn {

int chanLastError = 0;

namespace {

// A channel number is an index into this one fixed table, so it stays below 1024 and is unrelated
// to the socket descriptor's value.
constexpr int TABLE_SIZE = 1024;
chanEntry *table = nullptr;

// The queue is a ring closed on its head: the walk starts at head->forw and ends on coming back to
// head, which is released last because the loop compares against it.
void freeQueue(chanBuf *head) {
    if (!head) return;
    for (chanBuf *n = head->forw; n != head;) {
        chanBuf *next = n->forw;
        std::free(n->data);
        std::free(n);
        n = next;
    }
    std::free(head);
}

}  // namespace

int chanTableInit_() {
    if (table) return 0;
    table = static_cast<chanEntry *>(std::calloc(TABLE_SIZE, sizeof(chanEntry)));
    if (!table) return -1;
    // calloc leaves handle 0, which is a valid descriptor, so each slot needs -1 before
    // chanRegisterSock_ can see it as free.
    for (int i = 0; i < TABLE_SIZE; ++i) table[i].handle = -1;
    return 0;
}

int chanTableRef_(chanEntry **t) {
    if (chanTableInit_() < 0) return -1;
    *t = table;
    return 0;
}

int chanTableSize_() {
    return table ? TABLE_SIZE : 0;
}

int chanRegisterSock_(int sock, int) {
    if (chanTableInit_() < 0) return -1;
    // The lowest free slot wins. The new entry starts as a connected stream, and
    // chanClientSocketExt_ corrects its state and type afterwards.
    for (int i = 0; i < TABLE_SIZE; ++i) {
        if (table[i].state == CH_FREE && table[i].handle < 0) {
            table[i] = chanEntry{sock, CHT_STREAM, CH_CONNECTED, 0, 0, nullptr, nullptr, 0, 0};
            return i;
        }
    }
    qnerrno = 81;
    return -1;
}

int chanClientSocketExt_(int family, int type, int, int) {
    const int s = socket(family, type, 0);
    if (s < 0) {
        qnerrno = 7;
        return -1;
    }
    const int ch = chanRegisterSock_(s, 0);
    if (ch < 0) {
        // Without a slot no later chanClose_ could reach this socket, so it is closed here.
        close(s);
        return -1;
    }
    table[ch].state = CH_UNCONNECTED;
    table[ch].type = type == SOCK_STREAM ? CHT_STREAM : CHT_DGRAM;
    return ch;
}

int chanConnectExt_(int chfd, const sockaddr_storage *peer, int timeoutMs) {
    // Before the table exists its size is 0, so this range test refuses every number and table is
    // not dereferenced.
    if (chfd < 0 || chfd >= chanTableSize_() || table[chfd].handle < 0) {
        qnerrno = 83;
        return -1;
    }
    const int s = table[chfd].handle;
    const socklen_t len = peer->ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    const int flags = fcntl(s, F_GETFL);
    // With a positive timeout connect returns at once with EINPROGRESS and poll does the waiting,
    // so 5000 waits at most five seconds. With 0, as chanOpen2Ext_ passes, the flags stay as they
    // were.
    if (timeoutMs > 0) fcntl(s, F_SETFL, flags | O_NONBLOCK);
    int cc = connect(s, reinterpret_cast<const sockaddr *>(peer), len);
    if (cc < 0 && errno == EINPROGRESS) {
        pollfd p{s, POLLOUT, 0};
        const int r = poll(&p, 1, timeoutMs);
        if (r == 0) {
            fcntl(s, F_SETFL, flags);
            qnerrno = 12;
            return -1;
        }
        int err = 0;
        socklen_t el = sizeof err;
        // Writability only says that the attempt is over. SO_ERROR tells how it ended, and its
        // value goes to errno for the shared failure path below.
        getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &el);
        if (err) {
            errno = err;
            cc = -1;
        } else {
            cc = 0;
        }
    }
    fcntl(s, F_SETFL, flags);
    if (cc < 0) {
        plat::setWsaErrorFromErrno(errno);
        qnerrno = 70;
        return -1;
    }
    table[chfd].state = CH_CONNECTED;
    return 0;
}

int chanOpen2Ext_(int chfd, const sockaddr_storage *peer) {
    return chanConnectExt_(chfd, peer, 0);
}

int chanClose_(int chfd) {
    if (chfd < 0 || chfd >= chanTableSize_()) {
        qnerrno = 83;
        return -1;
    }
    if (table[chfd].handle < 0) {
        chanLastError = 9;
        return -1;
    }
    close(table[chfd].handle);
    freeQueue(table[chfd].send);
    freeQueue(table[chfd].recv);
    // The slot can be taken again only when it has both the free state and a negative handle, so
    // both are reset together.
    table[chfd] = chanEntry{-1, 0, CH_FREE, 0, 0, nullptr, nullptr, 0, 0};
    return 0;
}

}  // namespace qrn

// ---- interim: the IPv4 client channel until the channel module lands ----

namespace qrn {

int chanClientSock(int family, int type, int options) {
    if (family != AF_INET) {
        qnerrno = 83;
        return -1;
    }
    return chanClientSocketExt_(family, type, 0, options);
}

}  // namespace qrn

namespace qrn {

// The table is made on first use by the channel module; nothing to prepare here.
int chanTableInit_() { return 0; }

}  // namespace qrn
