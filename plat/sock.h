// Windows stand-in layer: the Winsock facade over BSD sockets. A socket is its own descriptor.
// Every failing call returns SOCKET_ERROR (or INVALID_SOCKET) and leaves the Winsock error number
// both in the thread's last error (WSAGetLastError) and in errno.
//
// Windows behaviours kept here: no SIGPIPE (sends use MSG_NOSIGNAL and the layer ignores the
// signal), IPv6 sockets are IPv6 only, datagram sockets report a refused peer (10054 unconnected,
// 10061 connected), a refused non-blocking connect shows in the exception set of select and not
// as writable, an accepted socket keeps the listener's non-blocking mode, socket sets hold up to
// 2048 sockets.
#pragma once

#include <netinet/in.h>
#include <sys/ioctl.h>  // FIONBIO, FIONREAD
#include <sys/socket.h>
#include <sys/time.h>

#include "plat/core.h"

namespace plat {

using SOCKET = int;
inline constexpr SOCKET INVALID_SOCKET = -1;
inline constexpr int SOCKET_ERROR = -1;
inline constexpr int SD_RECEIVE = 0;
inline constexpr int SD_SEND = 1;
inline constexpr int SD_BOTH = 2;
// The per-thread socket open type (level SOL_SOCKET) and its two values.
inline constexpr int SO_OPENTYPE = 0x7008;
inline constexpr int SO_SYNCHRONOUS_ALERT = 0x10;
inline constexpr int SO_SYNCHRONOUS_NONALERT = 0x20;
// Linux already refuses a bound port to a socket without SO_REUSEADDR: accepted and ignored.
inline constexpr int SO_EXCLUSIVEADDRUSE = ~SO_REUSEADDR;
inline constexpr unsigned kFdSetSize = 2048;  // Winsock FD_SETSIZE of this system

struct WSADATA {
    WORD wVersion;
    WORD wHighVersion;
    char szDescription[257];
    char szSystemStatus[129];
};

// A socket set: a count and up to 2048 sockets.
struct fd_set {
    unsigned fd_count;
    SOCKET fd_array[kFdSetSize];
};
void FdZero(fd_set *set);
// Adds the socket unless it is in the set already or the set is full.
void FdSet(SOCKET s, fd_set *set);
void FdClr(SOCKET s, fd_set *set);
bool FdIsSet(SOCKET s, const fd_set *set);

int WSAStartup(WORD version, WSADATA *data);
int WSACleanup();
int WSAGetLastError();
void WSASetLastError(int code);

SOCKET socket(int af, int type, int protocol);
int bind(SOCKET s, const sockaddr *addr, int len);
int listen(SOCKET s, int backlog);
SOCKET accept(SOCKET s, sockaddr *addr, int *len);
int connect(SOCKET s, const sockaddr *addr, int len);
int send(SOCKET s, const char *buf, int len, int flags);
int recv(SOCKET s, char *buf, int len, int flags);
int sendto(SOCKET s, const char *buf, int len, int flags, const sockaddr *to, int tolen);
int recvfrom(SOCKET s, char *buf, int len, int flags, sockaddr *from, int *fromlen);
int closesocket(SOCKET s);
int shutdown(SOCKET s, int how);
int setsockopt(SOCKET s, int level, int name, const char *value, int len);
int getsockopt(SOCKET s, int level, int name, char *value, int *len);
int getsockname(SOCKET s, sockaddr *addr, int *len);
int getpeername(SOCKET s, sockaddr *addr, int *len);
// FIONBIO (non-zero *arg: non-blocking) and FIONREAD.
int ioctlsocket(SOCKET s, long cmd, unsigned long *arg);
// Waits with poll; nfds is ignored as on Windows. The number of ready sockets (counted per set),
// 0 on time-out, SOCKET_ERROR on failure. A null time-out waits without limit.
int select(int nfds, fd_set *readfds, fd_set *writefds, fd_set *exceptfds, const timeval *timeout);

// Numeric text of a socket address: "a.b.c.d[:port]", "addr[%scope]" or "[addr%scope]:port".
// 0, or SOCKET_ERROR with WSAEFAULT (buffer too small; *outLen gets the size needed) or WSAEINVAL.
int WSAAddressToStringA(const sockaddr *addr, DWORD addrLen, void *protocolInfo, char *out,
                        DWORD *outLen);
// Parses the same forms for the family (AF_INET or AF_INET6; dotted IPv4 is read strictly as four
// decimal parts). 0, or SOCKET_ERROR with WSAEINVAL (bad text) or WSAEFAULT (*len too small).
int WSAStringToAddressA(const char *text, int family, void *protocolInfo, sockaddr *out, int *len);

}  // namespace plat
