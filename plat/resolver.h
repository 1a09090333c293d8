// The resolver port: the host-name calls of Winsock, answered by glibc, or by a scripted fake
// resolver in tests. Results use Winsock error numbers.
#pragma once

#include <netdb.h>
#include <sys/socket.h>

#include "plat/core.h"

namespace plat {

// getaddrinfo; returns 0 or the Winsock number of the failure (11001 unknown name ...).
int getaddrinfo(const char *node, const char *service, const addrinfo *hints, addrinfo **res);
// Frees a chain from plat::getaddrinfo.
void freeaddrinfo(addrinfo *res);
// getnameinfo; returns 0 or the Winsock number of the failure.
int getnameinfo(const sockaddr *addr, socklen_t len, char *host, DWORD hostlen, char *serv,
                DWORD servlen, int flags);
// gethostbyaddr into thread-local storage; NULL with the Winsock number as last error.
hostent *gethostbyaddr(const char *addr, int len, int type);
// gethostname; 0, or -1 with the Winsock number as last error.
int gethostname(char *name, int len);

}  // namespace plat

namespace plat::test {

// Switches the fake resolver on: from now on only scripted names and addresses resolve.
void fakeResolverOn();
// Scripts a name: its canonical name and blank-separated numeric addresses.
void fakeAddHost(const char *name, const char *canonical, const char *addresses);
// Scripts a name that fails with a Winsock number.
void fakeFailName(const char *name, int code);
// Scripts the reverse answer of a numeric address text (NULL name: fails with code).
void fakeAddPtr(const char *address, const char *name, int code = 11001);
// Scripts the host name gethostname reports.
void fakeSetHostName(const char *name);
// Number of calls the fake answered, by call name ("getaddrinfo", "getnameinfo", ...).
int fakeCalls(const char *call);

}  // namespace plat::test
