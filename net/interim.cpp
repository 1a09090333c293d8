// Interim definitions until the host-name service lands: lookups through the resolver.
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/error.h"
#include "net/ns.h"
#include "plat/core.h"

namespace qrn {

addrinfo *ns_getAddrinfoByName_(const char *name) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *res = nullptr;
    if (!name || getaddrinfo(name, nullptr, &hints, &res) != 0) return nullptr;
    return res;
}

addrinfo *ns_refreshEntryByName_(const char *name) {
    return ns_getAddrinfoByName_(name);
}

void ns_freeAddrinfo_(addrinfo *chain) {
    if (chain) freeaddrinfo(chain);
}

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

}  // namespace qrn
