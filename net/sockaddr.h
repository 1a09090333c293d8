// Socket address helpers: IPv4 and IPv6 socket addresses in 128-byte storage.
#pragma once

#include <netdb.h>
#include <sys/socket.h>

namespace qrn {

// Stores the process-wide IPv6 switch (0 off).
void sockaddr_setIPv6Enabled(int on);
// getaddrinfo with the IPv6 switch applied (port -1: no service); returns its result code.
int my_getaddrinfo_(const char *host, int port, int flags, int family, int socktype,
                    addrinfo **result);
// Returns 1 when the address is of kind (2 any, 1 loopback), else 0.
int sockaddr_isAddrKind(const sockaddr *addr, int kind);
// Returns 0 when both addresses have one family and equal address bytes, else non-zero; -1 for
// a NULL argument, different families or another family.
int sockaddr_cmpAddr(const sockaddr *a, const sockaddr *b);
// As sockaddr_cmpAddr, an IPv4-mapped IPv6 address comparing equal to its IPv4 address.
int sockaddr_cmpAddrMapped(const sockaddr *a, const sockaddr *b);
// Returns the port in network order, or -1.
int sockaddr_getPort(const sockaddr *addr);
// Writes the numeric text of the address (with ":port" when withPort is 1 and the port is not 0)
// into buf; returns buf or NULL.
char *sockaddr_ntop(const sockaddr *addr, char *buf, int size, int withPort);
// Fills *addr (128-byte storage) from numeric text; 0 or -1.
int sockaddr_pton(sockaddr *addr, const char *text);
// Returns 16 for IPv4, 28 for IPv6, else -1.
int sockaddr_len(const sockaddr *addr);
// Returns the IPv4 address held in an IPv6 address, in a static area the next call reuses.
sockaddr *sockaddr_unmapV4(const sockaddr *addr);

}  // namespace qrn
