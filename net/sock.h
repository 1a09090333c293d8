// Socket creation: plain sockets with the synchronous open type of the Windows layer, client
// sockets bound to a reserved port (1023 down to 512), listening sockets on a port or on the first
// free port of a range, a small server-socket record, a connect with a time-out, and a reader of
// one framed message. Errors go to qnerrno; debug lines to qn_log under LC_COMM.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

namespace qrn {

// Option bits of SocketEx_ and the creators.
inline constexpr int SOCK_KEEP_OPENTYPE = 0x1;   // leave the thread's socket open type alone
inline constexpr int SOCK_PRIV_EVEN_AUTH = 0x2;  // reserved port even when QRN_AUTH is set

struct svrsock {
    int sock;
    int port;                       // host order
    struct sockaddr_storage *addr;  // heap area of 128 bytes
    int backlog;
    void *userData;  // the caller's
};

// A socket of the family (IPv4 when IPv6 support is off), or -1 with errno the Winsock error.
int SocketEx_(int family, int type, int protocol, int options);
int Socket_(int family, int type, int protocol);
int rawSocket_(int family, int type, int protocol);
int sockToFd_(int sock);
// Binds to the next free reserved port (the address's port is overwritten): 0; -1 with qnerrno 3
// (bad argument) or 7.
int bindPrivPort(int sock, struct sockaddr *addr, int len);
// A bound socket of family AF_INET or AF_INET6 (a reserved port unless QRN_AUTH is set and
// option bit 1 is clear), or -1 with qnerrno 3 or 7.
int CreateSock_(int family, int type, int options);
int CreateSockDefault_(int family, int type);
int CreateSockKvauth_(int family, int type, int options);
int CreateSockKvauthDefault_(int family, int type);
// A listening socket on the first free port of [low, high] (family AF_INET, AF_INET6 or 0 for
// either; no range: any port). -1, -2 or -3 on failure with qnerrno 3 or 7.
int createSock2PortRange(int family, int low, int high);
// With the listen flag a listening socket on the port; without, a plain stream socket.
int TcpCreate_(int family, int listen, int port);
// The ioctlsocket(FIONBIO) result.
int io_nonblock_(int sock);
int io_block_(int sock);
// A listening server socket record (backlog 0 or less: 1024); null with qnerrno 7 or 23.
svrsock *svrsockCreate_(int port, int backlog, const struct sockaddr *addr, void *userData);
// The accepted socket; -1 with qnerrno 3 or 8.
int svrsockAccept_(svrsock *s);
// "host:port" of the own host (heap text the caller frees); null with qnerrno 3 or 23.
char *svrsockName_(const svrsock *s);
void svrsockDestroy_(svrsock *s);
// A connected non-blocking socket to host:port (host order) within the time-out (null: none), or
// -1 with qnerrno 46 (unknown host), 7, 86, 70 (refused/failed), 12 (time-out) or 71.
int tcpConnectTimeout_(const char *host, int port, const struct timeval *timeout);
// The body of the next message on fd (heap, the caller frees), with *len its length; null with
// qnerrno 2 (short or bad header), 84 (length above the message limit), 23, or 0 for an empty
// body (*len 0).
char *readMsgBody_(int fd, int *len);

}  // namespace qrn
