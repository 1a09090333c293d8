/*
 * Converts socket addresses to and from text and takes host and port texts apart. The address
 * conversions go through the Winsock string functions and work on local copies, so the caller's
 * output is written only on success. The remaining helpers are plain text operations without a
 * lookup.
 */
#include "net/hostent.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/log.h"
#include "plat/sock.h"

namespace qrn {

namespace {
// One buffer for the whole process, so threads calling sockaddrInText overwrite each other's text.
char g_inText[64];
}  // namespace

char *wsaInetNtop(int family, const struct sockaddr *addr, char *buf, int size) {
    if (!addr || !buf || size <= 0 || addr->sa_family != family) return nullptr;
    // Convert without the port: the text is the address alone, and a long IPv6 address with a
    // scope and a port cannot fail for want of room.
    sockaddr_storage copy;
    std::memset(&copy, 0, sizeof copy);
    plat::DWORD len;
    if (family == AF_INET) {
        std::memcpy(&copy, addr, sizeof(sockaddr_in));
        reinterpret_cast<sockaddr_in *>(&copy)->sin_port = 0;
        len = sizeof(sockaddr_in);
    } else if (family == AF_INET6) {
        std::memcpy(&copy, addr, sizeof(sockaddr_in6));
        reinterpret_cast<sockaddr_in6 *>(&copy)->sin6_port = 0;
        len = sizeof(sockaddr_in6);
    } else {
        return nullptr;
    }
    char text[96];
    plat::DWORD textLen = sizeof text;
    if (plat::WSAAddressToStringA(reinterpret_cast<sockaddr *>(&copy), len, nullptr, text,
                                  &textLen) != 0)
        return nullptr;
    if (std::strlen(text) > static_cast<std::size_t>(size) - 1) return nullptr;
    std::memcpy(buf, text, std::strlen(text) + 1);
    return buf;
}

int wsaInetPton(int family, const char *text, struct sockaddr_storage *addr) {
    if (!text || !addr) {
        errno = plat::WSAEFAULT;
        return -1;
    }
    int len = sizeof(sockaddr_storage);
    // Filled in place of the caller's area, which stays unchanged when the conversion fails.
    sockaddr_storage tmp;
    std::memset(&tmp, 0, sizeof tmp);
    if (plat::WSAStringToAddressA(text, family, nullptr, reinterpret_cast<sockaddr *>(&tmp),
                                  &len) != 0) {
        errno = plat::WSAGetLastError();
        return -1;
    }
    *addr = tmp;
    return 1;
}

// A null address gives ":0".
char *sockaddrInText(const struct sockaddr_in *addr) {
    char a[INET_ADDRSTRLEN] = "";
    if (addr) inet_ntop(AF_INET, &addr->sin_addr, a, sizeof a);
    std::snprintf(g_inText, sizeof g_inText, "%s:%d", a, addr ? ntohs(addr->sin_port) : 0);
    return g_inText;
}

int Getportbyhost_(const char *text, int index) {
    if (!text) return -1;
    const char *colon = std::strchr(text, ':');
    if (!colon) return -1;
    // atoi stops at the first character that is no digit, and gives 0 when there is none.
    // "host:3200" with index 2 returns 3202.
    int port = std::atoi(colon + 1);
    if (index < 0 || index > 3) {
        qn_log(LOG_ERR, "%s: Invalid service ID %d", "Getportbyhost_", index);
        return port;
    }
    return port + index;
}

// Changes the caller's text in place.
char *cutAtFirstDot(char *text) {
    if (!text) return nullptr;
    char *dot = std::strchr(text, '.');
    if (dot) *dot = '\0';
    return dot;
}

}  // namespace qrn
