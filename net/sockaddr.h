// Socket address helpers: tests, builders, comparisons, text conversion and classification of
// IPv4 and IPv6 socket addresses (kept in 128-byte storage), lookups with the system's IPv6
// switch applied, and the cached answers to "can IPv4 / IPv6 sockets be used here". No locks; the
// switch, the two cached answers and the two static results are process-wide.
#pragma once

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace qrn {

inline constexpr int SOCKADDR_KIND_LOOPBACK = 1;
inline constexpr int SOCKADDR_KIND_ANY = 2;

// Stores the IPv6 switch (0 off, the start value). While it is off lookups ask for IPv4 only and
// IPv6 text is refused.
void sockaddr_setIPv6Enabled(int on);

// getaddrinfo with the switch applied (family forced to AF_INET while it is off); port -1 gives
// no service. Returns 0 or the Winsock error code; the chain is freed with plat::freeaddrinfo.
int my_getaddrinfo_(const char *host, int port, int flags, int family, int socktype,
                    struct addrinfo **result);

// 1 when the address is of the kind (SOCKADDR_KIND_ANY, SOCKADDR_KIND_LOOPBACK), else 0.
int sockaddr_isAddrKind(const struct sockaddr *addr, int kind);
// Stores the any or loopback address of the address's family (port kept); 0, or -1.
int sockaddr_setAddrKind(struct sockaddr *addr, int kind);
// 0 when the families and address bytes are equal; otherwise a byte-comparison result, or -1 for
// a null argument, different families or another family. Callers test for 0 only.
int sockaddr_cmpAddr(const struct sockaddr *a, const struct sockaddr *b);
// As sockaddr_cmpAddr, an IPv4-mapped IPv6 address compared with an IPv4 one as IPv4.
int sockaddr_cmpAddrMapped(const struct sockaddr *a, const struct sockaddr *b);
// 1 when the ports differ, 0 when equal, -1 for null, different or other families.
int sockaddr_portsDiffer(const struct sockaddr *a, const struct sockaddr *b);
// Stores a port given in network order; 0, or -1 (null, negative port, other family).
int sockaddr_setPort(struct sockaddr *addr, int port);
// The port in network order, or -1.
int sockaddr_getPort(const struct sockaddr *addr);
// The numeric text of the address in buf (":port" added when portFlag is 1, the port is not 0
// and it fits); buf, or null on failure.
char *sockaddr_ntop(const struct sockaddr *addr, char *buf, int size, int portFlag);
// Fills the 128-byte area from numeric text (IPv6 only while the switch is on); 0 or -1.
int sockaddr_pton(struct sockaddr_storage *addr, const char *text);
// 16 for IPv4, 28 for IPv6, -1 otherwise.
int sockaddr_len(const struct sockaddr *addr);
int sockaddr_isIPv4Text(const char *text);
int sockaddr_isIPv6Text(const char *text);
// 1 usable, 0 not; -1 undecided (an unexpected failure, tried again on the next call).
int sockaddr_ipv4Usable();
int sockaddr_ipv6Usable();
int sockaddr_isGlobalUnicast(const struct sockaddr_in6 *addr);
// The IPv4-mapped IPv6 form of an IPv4 address; 0 or -1.
int sockaddr_mapV4To(const struct sockaddr *v4, struct sockaddr_in6 *v6);
// Static results, overwritten by the next call; null on failure.
struct sockaddr_in6 *sockaddr_mapV4(const struct sockaddr *v4);
struct sockaddr_storage *sockaddr_unmapV4(const struct sockaddr *v6);

}  // namespace qrn
