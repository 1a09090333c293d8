// Interim definitions of calls whose modules come later.
#include <unistd.h>

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>

#include "net/ns.h"

namespace qrn {

// The override of VIRTUAL_HOSTNAME, else the system's host name.
const char *qn_getmyhostname2() {
    static char name[1025];
    if (const char *v = getenv("VIRTUAL_HOSTNAME")) return v;
    if (name[0] == '\0' && gethostname(name, sizeof name - 1) != 0) {
        name[0] = '\0';
        return nullptr;
    }
    return name;
}

void ns_setLogMask_(int mask) {
    (void)mask;
}

// Numeric addresses and "localhost" only, as plain deep copies.
addrinfo *ns_getAddrinfoByName_(const char *name) {
    if (!name || !*name) return nullptr;
    const char *text = strcmp(name, "localhost") == 0 ? "127.0.0.1" : name;
    sockaddr_storage ss{};
    socklen_t len;
    auto *in = reinterpret_cast<sockaddr_in *>(&ss);
    auto *in6 = reinterpret_cast<sockaddr_in6 *>(&ss);
    if (inet_pton(AF_INET, text, &in->sin_addr) == 1) {
        in->sin_family = AF_INET;
        len = sizeof *in;
    } else if (inet_pton(AF_INET6, text, &in6->sin6_addr) == 1) {
        in6->sin6_family = AF_INET6;
        len = sizeof *in6;
    } else {
        return nullptr;
    }
    auto *ai = static_cast<addrinfo *>(calloc(1, sizeof(addrinfo)));
    void *addr = calloc(1, sizeof(sockaddr_storage));
    char *canon = strdup(name);
    if (!ai || !addr || !canon) {
        free(ai);
        free(addr);
        free(canon);
        return nullptr;
    }
    memcpy(addr, &ss, len);
    ai->ai_family = ss.ss_family;
    ai->ai_socktype = SOCK_STREAM;
    ai->ai_addrlen = len;
    ai->ai_addr = static_cast<sockaddr *>(addr);
    ai->ai_canonname = canon;
    return ai;
}

void ns_freeAddrinfo_(addrinfo *chain) {
    while (chain) {
        addrinfo *next = chain->ai_next;
        free(chain->ai_canonname);
        free(chain->ai_addr);
        free(chain);
        chain = next;
    }
}

}  // namespace qrn
