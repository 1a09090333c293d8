// Interim definitions until the owning modules land.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/error.h"
#include "net/callserv.h"
#include "net/chan.h"
#include "net/header.h"
#include "net/ns.h"
#include "net/sockaddr.h"
#include "net/wyterr.h"

namespace qrn {

namespace {
int fds[64];
// 0 when n bytes arrived, 12 when none came in time, 2 for a short read.
int readAll(int fd, unsigned char *p, size_t n, int ms) {
    size_t got = 0;
    while (got < n) {
        struct pollfd pf = {fd, POLLIN, 0};
        if (::poll(&pf, 1, ms) <= 0) return got == 0 ? 12 : 2;
        ssize_t r = ::read(fd, p + got, n - got);
        if (r <= 0) return 2;
        got += static_cast<size_t>(r);
    }
    return 0;
}
}  // namespace

int chanTableInit_() {
    static bool done = false;
    if (!done) {
        for (int &f : fds) f = -1;
        done = true;
    }
    return 0;
}

int chanClientSock(int family, int type, int) {
    if (family != AF_INET) return -1;
    for (int i = 0; i < 64; i++) {
        if (fds[i] < 0) {
            fds[i] = ::socket(family, type, 0);
            return fds[i] < 0 ? -1 : i;
        }
    }
    return -1;
}

int chanConnectExt_(int chan, const struct sockaddr_storage *ss, int timeoutMs) {
    int fd = fds[chan];
    auto *addr = reinterpret_cast<const struct sockaddr *>(ss);
    int fl = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, fl | O_NONBLOCK);
    int rc = ::connect(fd, addr, sizeof(sockaddr_in));
    if (rc < 0 && errno == EINPROGRESS) {
        struct pollfd pf = {fd, POLLOUT, 0};
        if (::poll(&pf, 1, timeoutMs) <= 0) return -1;
        int err = 0;
        socklen_t l = sizeof err;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &l);
        rc = err ? -1 : 0;
    }
    ::fcntl(fd, F_SETFL, fl);
    return rc;
}

int chanClose_(int chan) {
    if (chan < 0 || chan >= 64 || fds[chan] < 0) return -1;
    ::close(fds[chan]);
    fds[chan] = -1;
    return 0;
}

struct addrinfo *ns_getAddrinfoByName_(const char *name) {
    struct addrinfo hints = {};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo *ai = nullptr;
    if (::getaddrinfo(name, nullptr, &hints, &ai) != 0) return nullptr;
    return ai;
}

void ns_freeAddrinfo_(struct addrinfo *ai) {
    ::freeaddrinfo(ai);
}

int sockaddr_setPort(struct sockaddr *addr, int port) {
    if (!addr || addr->sa_family != AF_INET) return -1;
    reinterpret_cast<sockaddr_in *>(addr)->sin_port = static_cast<in_port_t>(port);
    return 0;
}

int sockaddr_len(const struct sockaddr *addr) {
    if (!addr) return -1;
    return addr->sa_family == AF_INET ? 16 : addr->sa_family == AF_INET6 ? 28 : -1;
}

int isRZCluster_() {
    return std::getenv("QRN_RZ_CLUSTER") != nullptr;
}

int call_server(const char *, int, char *req, int len, char **reply, QRNHeader *hdr, int,
                int recvTimeout, int *chan, int, void *, int) {
    *reply = nullptr;
    wyterrno = 0;
    int fd = fds[*chan];
    unsigned char h[24];
    const int hsize = xdrsize_QRNHeader();
    auto word = [&h](int i) {
        return (std::uint32_t(h[4 * i]) << 24) | (h[4 * i + 1] << 16) | (h[4 * i + 2] << 8) |
               h[4 * i + 3];
    };
    int err = ::send(fd, req, static_cast<size_t>(len), MSG_NOSIGNAL) != len
                  ? 2
                  : readAll(fd, h, static_cast<size_t>(hsize), recvTimeout * 1000);
    if (err == 0 && hsize == 24 && word(5) != ((word(0) ^ word(2) ^ word(4)) | (word(1) ^ word(3))))
        err = 1;
    if (err == 0) {
        hdr->opCode = static_cast<std::uint16_t>(word(0) >> 16);
        hdr->length = word(2);
        if (hdr->length > 0) {
            *reply = static_cast<char *>(std::malloc(hdr->length));
            err = readAll(fd, reinterpret_cast<unsigned char *>(*reply), hdr->length,
                          recvTimeout * 1000);
            if (err != 0) {
                std::free(*reply);
                *reply = nullptr;
                err = 2;
            }
        }
    }
    if (err != 0) {
        wyterrno = 53;
        qnerrno = err;
        chanClose_(*chan);
        return -2;
    }
    return static_cast<int>(hdr->length);
}

}  // namespace qrn
