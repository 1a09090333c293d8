// The reply road of the task-kill command, shared by the normal and the strict target: the bytes
// are what the broker answers on the command's connection. The request goes out through the
// broker client (header and body codecs, call_server over a connected channel), the reply comes
// back through the channel layer's header decoder and body reader, and its code is mapped to the
// broker error number. A socket pair stands in for the connection; no address is involved.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/confenv.h"
#include "net/chan.h"
#include "net/header.h"
#include "vqkill/broker.h"
#include "vqkill/cmd.h"

namespace fuzzreply {

// Both header codecs decide their mode once per process: this fixes it before anything asks.
inline void setUp(bool strict) {
    static const bool done = [strict] {
        qrn::setBaseParam("QRN_STRICT_CHECKING", strict ? "y" : "n");
        return qrn::chanTableInit_() >= 0;
    }();
    (void)done;
}

inline void writeAll(int fd, const std::uint8_t *data, std::size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n <= 0) return;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

inline int run(const std::uint8_t *data, std::size_t size, bool strict) {
    setUp(strict);
    // Whatever a reply says, it fits the socket buffer at once: the peer closes after it, so every
    // read ends by the bytes or by the end of the stream, never by a time-out.
    if (size > 65536) return 0;
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return 0;
    int bufSize = 1 << 18;
    setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &bufSize, sizeof bufSize);
    setsockopt(sv[0], SOL_SOCKET, SO_RCVBUF, &bufSize, sizeof bufSize);
    writeAll(sv[1], data, size);
    shutdown(sv[1], SHUT_WR);

    const int chan = qrn::chanRegisterSock_(sv[0], 0);
    if (chan < 0) {
        close(sv[0]);
        close(sv[1]);
        return 0;
    }
    qrn::brokerConn conn{};
    conn.name = const_cast<char *>("");
    conn.chan = chan;
    qrn::getBrokerConn(&conn);  // the cached connection of the broker client
    char user[] = "fuzz";
    qrn::taskReq req{7, user, 60};
    qrn::brokerErrno = qrn::BRKE_NO_ERR;
    const int rc = qrn::brokerKillTask(&req);
    // A failed exchange has closed the channel; any other outcome leaves it to its owner.
    if (!(rc < 0 && qrn::brokerErrno == 3)) qrn::chanClose_(conn.chan);
    close(sv[1]);

    // The broker client's own header decoder over the same bytes.
    std::vector<char> buf(data, data + size);
    XDR x;
    xdrmem_create(&x, buf.data(), static_cast<u_int>(buf.size()), XDR_DECODE);
    qrn::QRNHeader h{};
    (void)qrn::xdr_brokerHeader(&x, &h);
    xdr_destroy(&x);
    return 0;
}

}  // namespace fuzzreply
