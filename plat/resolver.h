// Windows stand-in layer: the resolver calls with Winsock results. Every call goes through one
// table of functions whose default binding is the C library's resolver; the test kit binds a
// scripted fake resolver instead (plat/testkit/resolver.h). Error codes are the Winsock numbers:
// getaddrinfo and getnameinfo return them (and set the last error), gethostbyname/gethostbyaddr/
// gethostname leave them in the last error.
#pragma once

#include <netdb.h>
#include <sys/socket.h>

#include "plat/core.h"

namespace plat {

// The resolver binding: C-library shaped calls with C-library results (EAI_*, h_errno).
struct ResolverOps {
    int (*getaddrinfo)(const char *node, const char *service, const addrinfo *hints,
                       addrinfo **res);
    void (*freeaddrinfo)(addrinfo *res);
    int (*getnameinfo)(const sockaddr *sa, socklen_t salen, char *host, socklen_t hostlen,
                       char *serv, socklen_t servlen, int flags);
    int (*gethostbyname_r)(const char *name, hostent *ret, char *buf, size_t buflen,
                           hostent **result, int *herr);
    int (*gethostbyaddr_r)(const void *addr, socklen_t len, int type, hostent *ret, char *buf,
                           size_t buflen, hostent **result, int *herr);
    int (*gethostname)(char *name, size_t len);
};
// Binds the resolver (null: the C library's); returns the binding that was in place.
const ResolverOps *setResolver(const ResolverOps *ops);

// The Winsock number of a getaddrinfo/getnameinfo code and of an h_errno code.
int wsaFromEai(int eai);
int wsaFromHerrno(int herr);

// 0, or the Winsock error (11001 host not found, 11002 try again, 11003 no recovery, 11004 no
// data, 10047 family, 8 memory, 10022 flags, 10109 service, 10044 socket type). The chain is
// freed with freeaddrinfo.
int getaddrinfo(const char *node, const char *service, const addrinfo *hints, addrinfo **res);
void freeaddrinfo(addrinfo *res);
int getnameinfo(const sockaddr *sa, socklen_t salen, char *host, DWORD hostlen, char *serv,
                DWORD servlen, int flags);
// The answer lives in storage of the calling thread, overwritten by its next call; null with the
// Winsock error in the last error.
hostent *gethostbyname(const char *name);
hostent *gethostbyaddr(const char *addr, int len, int type);
// 0, or SOCKET_ERROR (-1) with WSAEFAULT when the name does not fit into len bytes.
int gethostname(char *name, int len);

}  // namespace plat
