// Interim resolver port (glibc, and a scripted fake for tests) until the socket layer's own lands.
#include <arpa/inet.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "plat/resolver.h"

namespace plat {
namespace {

struct FakeHost {
    std::string canonical;
    std::vector<std::string> addrs;
    int code = 0;
};
struct FakeState {
    std::mutex mu;
    bool on = false;
    std::map<std::string, FakeHost> names;
    std::map<std::string, std::pair<std::string, int>> ptrs;
    std::string hostName;
    std::map<std::string, int> calls;
};
FakeState &fake() {
    static FakeState *s = new FakeState;
    return *s;
}

// Names are case-insensitive, as the resolver's are.
std::string lower(const char *s) {
    std::string out = s ? s : "";
    for (char &c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

int wsaFromEai(int e) {
    switch (e) {
        case 0:
            return 0;
        case EAI_NONAME:
            return WSAHOST_NOT_FOUND;
        case EAI_AGAIN:
            return WSATRY_AGAIN;
        case EAI_NODATA:
            return WSANO_DATA;
        case EAI_FAMILY:
            return WSAEAFNOSUPPORT;
        case EAI_MEMORY:
            return 8;
        default:
            return WSANO_RECOVERY;
    }
}

bool parseNumeric(const std::string &t, sockaddr_storage *ss) {
    std::memset(ss, 0, sizeof *ss);
    auto *v4 = reinterpret_cast<sockaddr_in *>(ss);
    auto *v6 = reinterpret_cast<sockaddr_in6 *>(ss);
    if (inet_pton(AF_INET, t.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        return true;
    }
    if (inet_pton(AF_INET6, t.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        return true;
    }
    return false;
}

addrinfo *makeNode(const sockaddr_storage &ss, const addrinfo *hints, int port) {
    auto *n = static_cast<addrinfo *>(std::calloc(1, sizeof(addrinfo)));
    socklen_t len = ss.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    n->ai_addr = static_cast<sockaddr *>(std::calloc(1, len));
    std::memcpy(n->ai_addr, &ss, len);
    if (ss.ss_family == AF_INET)
        reinterpret_cast<sockaddr_in *>(n->ai_addr)->sin_port = htons(port);
    else
        reinterpret_cast<sockaddr_in6 *>(n->ai_addr)->sin6_port = htons(port);
    n->ai_addrlen = len;
    n->ai_family = ss.ss_family;
    n->ai_socktype = hints ? hints->ai_socktype : 0;
    n->ai_protocol = n->ai_socktype == SOCK_STREAM ? IPPROTO_TCP : 0;
    return n;
}

int fakeGetaddrinfo(const char *node, const char *service, const addrinfo *hints, addrinfo **res) {
    FakeState &f = fake();
    f.calls["getaddrinfo"]++;
    int port = service ? std::atoi(service) : 0;
    int family = hints ? hints->ai_family : AF_UNSPEC;
    std::vector<std::string> addrs;
    std::string canon = node ? node : "";
    sockaddr_storage ss;
    if (node && parseNumeric(node, &ss)) {
        addrs.push_back(node);
    } else {
        auto it = f.names.find(lower(node));
        if (it == f.names.end()) return WSAHOST_NOT_FOUND;
        if (it->second.code) return it->second.code;
        addrs = it->second.addrs;
        canon = it->second.canonical;
    }
    addrinfo *head = nullptr, **tail = &head;
    for (const auto &a : addrs) {
        if (!parseNumeric(a, &ss)) continue;
        if (family != AF_UNSPEC && ss.ss_family != family) continue;
        *tail = makeNode(ss, hints, port);
        tail = &(*tail)->ai_next;
    }
    if (!head) return WSANO_DATA;
    if (hints && (hints->ai_flags & AI_CANONNAME)) head->ai_canonname = strdup(canon.c_str());
    *res = head;
    return 0;
}

std::string numericText(const sockaddr *sa) {
    char buf[INET6_ADDRSTRLEN] = "";
    if (sa->sa_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in *>(sa)->sin_addr, buf, sizeof buf);
    else if (sa->sa_family == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6 *>(sa)->sin6_addr, buf,
                  sizeof buf);
    return buf;
}

thread_local hostent tlHost;
thread_local char tlHostName[1025];
thread_local char *tlAliases[1];
thread_local char tlAddrBytes[16];
thread_local char *tlAddrs[2];
thread_local char tlBuf[8192];

}  // namespace

int getaddrinfo(const char *node, const char *service, const addrinfo *hints, addrinfo **res) {
    FakeState &f = fake();
    {
        std::lock_guard<std::mutex> g(f.mu);
        if (f.on) return fakeGetaddrinfo(node, service, hints, res);
    }
    return wsaFromEai(::getaddrinfo(node, service, hints, res));
}

void freeaddrinfo(addrinfo *res) {
    FakeState &f = fake();
    bool on;
    {
        std::lock_guard<std::mutex> g(f.mu);
        on = f.on;
    }
    if (!on) {
        if (res) ::freeaddrinfo(res);
        return;
    }
    while (res) {
        addrinfo *n = res->ai_next;
        std::free(res->ai_canonname);
        std::free(res->ai_addr);
        std::free(res);
        res = n;
    }
}

int getnameinfo(const sockaddr *addr, socklen_t len, char *host, DWORD hostlen, char *serv,
                DWORD servlen, int flags) {
    FakeState &f = fake();
    {
        std::lock_guard<std::mutex> g(f.mu);
        if (f.on) {
            f.calls["getnameinfo"]++;
            auto it = f.ptrs.find(numericText(addr));
            if (it == f.ptrs.end()) return WSAHOST_NOT_FOUND;
            if (it->second.first.empty()) return it->second.second;
            if (host && hostlen) std::snprintf(host, hostlen, "%s", it->second.first.c_str());
            if (serv && servlen) serv[0] = 0;
            return 0;
        }
    }
    return wsaFromEai(::getnameinfo(addr, len, host, hostlen, serv, servlen, flags));
}

hostent *gethostbyaddr(const char *addr, int len, int type) {
    FakeState &f = fake();
    std::lock_guard<std::mutex> g(f.mu);
    if (f.on) {
        f.calls["gethostbyaddr"]++;
        char text[INET6_ADDRSTRLEN] = "";
        inet_ntop(type, addr, text, sizeof text);
        auto it = f.ptrs.find(std::string(text) + "#hostbyaddr");
        if (it == f.ptrs.end()) {
            SetLastError(WSAHOST_NOT_FOUND);
            return nullptr;
        }
        std::snprintf(tlHostName, sizeof tlHostName, "%s", it->second.first.c_str());
        tlHost.h_name = tlHostName;
        tlAliases[0] = nullptr;
        tlHost.h_aliases = tlAliases;
        tlHost.h_addrtype = type;
        tlHost.h_length = len;
        std::memcpy(tlAddrBytes, addr, len > 16 ? 16 : len);
        tlAddrs[0] = tlAddrBytes;
        tlAddrs[1] = nullptr;
        tlHost.h_addr_list = tlAddrs;
        return &tlHost;
    }
    hostent *out = nullptr;
    int herr = 0;
    if (::gethostbyaddr_r(addr, len, type, &tlHost, tlBuf, sizeof tlBuf, &out, &herr) != 0 ||
        !out) {
        SetLastError(herr >= 1 && herr <= 4 ? WSAHOST_NOT_FOUND + herr - 1 : WSANO_RECOVERY);
        return nullptr;
    }
    return out;
}

int gethostname(char *name, int len) {
    FakeState &f = fake();
    {
        std::lock_guard<std::mutex> g(f.mu);
        if (f.on && !f.hostName.empty()) {
            f.calls["gethostname"]++;
            if (static_cast<int>(f.hostName.size()) >= len) {
                SetLastError(WSAEFAULT);
                return -1;
            }
            std::memcpy(name, f.hostName.c_str(), f.hostName.size() + 1);
            return 0;
        }
    }
    if (::gethostname(name, len) != 0) {
        setWsaErrorFromErrno(errno);
        return -1;
    }
    return 0;
}

}  // namespace plat

namespace plat::test {

void fakeResolverOn() {
    std::lock_guard<std::mutex> g(fake().mu);
    fake().on = true;
}
void fakeAddHost(const char *name, const char *canonical, const char *addresses) {
    std::lock_guard<std::mutex> g(fake().mu);
    FakeHost h;
    h.canonical = canonical;
    std::istringstream in(addresses);
    std::string a;
    while (in >> a) h.addrs.push_back(a);
    fake().names[lower(name)] = h;
}
void fakeFailName(const char *name, int code) {
    std::lock_guard<std::mutex> g(fake().mu);
    FakeHost h;
    h.code = code;
    fake().names[lower(name)] = h;
}
void fakeAddPtr(const char *address, const char *name, int code) {
    std::lock_guard<std::mutex> g(fake().mu);
    fake().ptrs[address] = {name ? name : "", code};
}
void fakeSetHostName(const char *name) {
    std::lock_guard<std::mutex> g(fake().mu);
    fake().hostName = name;
}
int fakeCalls(const char *call) {
    std::lock_guard<std::mutex> g(fake().mu);
    auto it = fake().calls.find(call);
    return it == fake().calls.end() ? 0 : it->second;
}

}  // namespace plat::test
