// Loopback helpers shared by the socket tests.
#pragma once

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <vector>

namespace nettest {

inline sockaddr_in loopback(uint16_t port) {
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    in.sin_port = htons(port);
    return in;
}

inline uint16_t portOf(int s) {
    sockaddr_in in{};
    socklen_t len = sizeof in;
    getsockname(s, reinterpret_cast<sockaddr *>(&in), &len);
    return ntohs(in.sin_port);
}

// A loopback port nobody listens on.
inline uint16_t closedPort(int type) {
    int s = ::socket(AF_INET, type, 0);
    sockaddr_in in = loopback(0);
    ::bind(s, reinterpret_cast<sockaddr *>(&in), sizeof in);
    uint16_t p = portOf(s);
    ::close(s);
    return p;
}

// A listener whose accept queue is full: further connects stay pending until their time-out.
struct FullListener {
    int listener = -1;
    std::vector<int> clients;
    uint16_t port = 0;
    FullListener() {
        listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in in = loopback(0);
        ::bind(listener, reinterpret_cast<sockaddr *>(&in), sizeof in);
        ::listen(listener, 0);
        port = portOf(listener);
        for (int i = 0; i < 4; ++i) {
            int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            sockaddr_in to = loopback(port);
            ::connect(c, reinterpret_cast<sockaddr *>(&to), sizeof to);
            clients.push_back(c);
        }
        usleep(100000);  // let the handshakes that can finish finish
    }
    ~FullListener() {
        for (int c : clients) ::close(c);
        ::close(listener);
    }
};

// Enters a private network namespace with its loopback up; false where that is refused.
inline bool privateNetwork() {
    if (unshare(CLONE_NEWNET) != 0) return false;
    int s = ::socket(AF_INET, SOCK_DGRAM, 0);
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    bool ok = ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
    ifr.ifr_flags |= IFF_UP;
    ok = ok && ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
    ::close(s);
    return ok;
}

}  // namespace nettest
