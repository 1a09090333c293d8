/*
 * Hands the bind to the platform layer and returns its result.
 */
#include "base/strutil.h"
#include "plat/sock.h"

namespace qrn {

int bindSocket(int sock, const struct sockaddr *addr, int len) {
    return plat::bind(sock, addr, len);
}

}  // namespace qrn
