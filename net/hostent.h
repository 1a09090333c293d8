// The hostent layer's text helpers: numeric text of socket addresses, an address with its port,
// and the port written after a host name.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

namespace qrn {

// The numeric address text (no port, no brackets) in buf; null when the address cannot be
// converted or the text does not fit into size-1 characters.
char *wsaInetNtop(int family, const struct sockaddr *addr, char *buf, int size);
// Fills the 128-byte area from address text of the family (the forms the Winsock string
// conversion accepts, a port included); 1, or -1 with errno set to the Winsock error.
int wsaInetPton(int family, const char *text, struct sockaddr_storage *addr);
// "a.b.c.d:port" (host-order port) in a static buffer overwritten by the next call.
char *sockaddrInText(const struct sockaddr_in *addr);
// The number after the first ':' of "host:port" plus the service index (0 to 3; another index
// logs and counts as 0); -1 when the text has no ':'.
int Getportbyhost_(const char *text, int index);
// Cuts the text at its first '.' and returns that position, or null when there is none.
char *cutAtFirstDot(char *text);

}  // namespace qrn
