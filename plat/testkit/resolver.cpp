// The test kit's scripted resolver: answers, failures and delays that a test sets per name or
// address, bound in place of the C library's resolver with installFakeResolver.
#include "plat/testkit/resolver.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "plat/resolver.h"

namespace plat {

namespace {

// The address texts are parsed only when a lookup uses them, and a text that does not parse is
// skipped there. An empty canonical means that the queried name itself is the official one. The
// aliases reach callers only through the hostent form.
struct FakeHost {
    std::vector<std::string> addrs;
    std::string canonical;
    std::vector<std::string> aliases;
};

// One script for the whole process, with every map and the hostname read and written under lock.
// Keys are compared exactly as the lookup passes them, so "Host" and "host" are different entries.
// failures and delays take names and address texts in the same map, while calls is keyed by
// function name.
struct FakeState {
    std::mutex lock;
    std::map<std::string, FakeHost> hosts;
    std::map<std::string, std::string> ptrs;
    std::map<std::string, int> failures;
    std::map<std::string, int> delays;
    std::map<std::string, int> calls;
    std::string hostname = "fakehost";
};

FakeState &fake() {
    static FakeState *s = new FakeState;  // lives for the process: threads may still call it
    return *s;
}

// Counts the call, applies a delay and returns a scripted failure for the key (0 for none).
int fakeEnter(const char *call, const std::string &key) {
    int delay = 0, failure = 0;
    {
        // The lock is not recursive, so callers must enter without holding it and take it again
        // themselves for the answer.
        std::lock_guard<std::mutex> lk(fake().lock);
        ++fake().calls[call];
        if (auto it = fake().delays.find(key); it != fake().delays.end()) delay = it->second;
        if (auto it = fake().failures.find(key); it != fake().failures.end()) failure = it->second;
    }
    // The sleep comes after the lock is released, so a slow name holds up neither other lookups
    // nor a test that edits the script. Delay and failure combine: 200 ms with EAI_AGAIN gives
    // EAI_AGAIN after 200 ms.
    if (delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    return failure;
}

// Tries IPv4 first, then IPv6, and fills in only the family and the address; the port stays 0 for
// the caller to set. On failure *len is left unset, so it may be read only after true.
bool parseNumeric(const std::string &text, sockaddr_storage *ss, socklen_t *len) {
    std::memset(ss, 0, sizeof *ss);
    auto *in = reinterpret_cast<sockaddr_in *>(ss);
    auto *in6 = reinterpret_cast<sockaddr_in6 *>(ss);
    if (inet_pton(AF_INET, text.c_str(), &in->sin_addr) == 1) {
        in->sin_family = AF_INET;
        *len = sizeof *in;
        return true;
    }
    if (inet_pton(AF_INET6, text.c_str(), &in6->sin6_addr) == 1) {
        in6->sin6_family = AF_INET6;
        *len = sizeof *in6;
        return true;
    }
    return false;
}

// Node and address in one malloc block, the canonical name apart, as the C library does.
addrinfo *newNode(const sockaddr_storage &ss, socklen_t len, const addrinfo *hints) {
    // calloc leaves ai_next and ai_canonname null, which the list building and fakeFreeaddrinfo
    // rely on.
    auto *ai = static_cast<addrinfo *>(std::calloc(1, sizeof(addrinfo) + sizeof(sockaddr_storage)));
    if (!ai) return nullptr;
    ai->ai_family = ss.ss_family;
    // Without a socket type in the hints each address yields one stream node, not one node per
    // socket type.
    ai->ai_socktype = hints && hints->ai_socktype ? hints->ai_socktype : SOCK_STREAM;
    ai->ai_protocol = hints ? hints->ai_protocol : 0;
    ai->ai_addrlen = len;
    // ai + 1 is the first byte past the addrinfo, inside the same block, so freeing the node frees
    // its address too.
    ai->ai_addr = reinterpret_cast<sockaddr *>(ai + 1);
    std::memcpy(ai->ai_addr, &ss, len);
    return ai;
}

// Reads the next link before the node is freed. A null list is fine, which lets the error paths of
// fakeGetaddrinfo call it before a first node exists.
void fakeFreeaddrinfo(addrinfo *res) {
    while (res) {
        addrinfo *next = res->ai_next;
        std::free(res->ai_canonname);
        std::free(res);
        res = next;
    }
}

// A scripted failure wins over every argument check, and the call is counted even if its arguments
// are then refused. After that the steps are: collect address texts, turn the ones of the wanted
// family into nodes in order, and attach the canonical name to the first. *res stays null unless 0
// is returned.
int fakeGetaddrinfo(const char *node, const char *service, const addrinfo *hints, addrinfo **res) {
    *res = nullptr;
    std::string key = node ? node : "";
    if (int f = fakeEnter("getaddrinfo", key)) return f;
    int family = hints ? hints->ai_family : AF_UNSPEC;
    int flags = hints ? hints->ai_flags : 0;
    if (family != AF_UNSPEC && family != AF_INET && family != AF_INET6) return EAI_FAMILY;
    unsigned long port = 0;
    if (service) {
        char *end = nullptr;
        // Only numeric services are understood: "80" gives port 80, while "http" stops at its
        // first letter and "65536" is out of range, so both return EAI_SERVICE.
        port = std::strtoul(service, &end, 10);
        if (!*service || *end || port > 65535) return EAI_SERVICE;
    }
    std::vector<std::string> texts;
    std::string canonical;
    // Without a node the answer is the wildcard address for a passive (listening) socket and
    // loopback otherwise. With no family asked for, IPv4 comes before IPv6.
    if (!node) {
        if (family == AF_INET6)
            texts.push_back((flags & AI_PASSIVE) ? "::" : "::1");
        else if (family == AF_INET)
            texts.push_back((flags & AI_PASSIVE) ? "0.0.0.0" : "127.0.0.1");
        else
            texts = (flags & AI_PASSIVE) ? std::vector<std::string>{"0.0.0.0", "::"}
                                         : std::vector<std::string>{"127.0.0.1", "::1"};
    } else {
        sockaddr_storage probe;
        socklen_t plen;
        // A numeric node needs no scripted host, though failures and delays set for its text have
        // already applied. Its canonical name stays empty, so AI_CANONNAME adds nothing to the
        // answer.
        if (parseNumeric(key, &probe, &plen)) {
            texts.push_back(key);
        } else {
            if (flags & AI_NUMERICHOST) return EAI_NONAME;
            std::lock_guard<std::mutex> lk(fake().lock);
            auto it = fake().hosts.find(key);
            if (it == fake().hosts.end()) return EAI_NONAME;
            // The entry is copied under the lock, so the nodes can be built after it is released
            // while a test replaces the host.
            texts = it->second.addrs;
            canonical = it->second.canonical.empty() ? key : it->second.canonical;
        }
    }
    // tail points at the link to fill next, so nodes are appended in script order and the first
    // needs no special case.
    addrinfo *head = nullptr, **tail = &head;
    for (const auto &t : texts) {
        sockaddr_storage ss;
        socklen_t len;
        if (!parseNumeric(t, &ss, &len)) continue;
        if (family != AF_UNSPEC && ss.ss_family != family) continue;
        if (ss.ss_family == AF_INET)
            reinterpret_cast<sockaddr_in *>(&ss)->sin_port = htons(static_cast<uint16_t>(port));
        else
            reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_port = htons(static_cast<uint16_t>(port));
        addrinfo *ai = newNode(ss, len, hints);
        if (!ai) {
            fakeFreeaddrinfo(head);
            return EAI_MEMORY;
        }
        *tail = ai;
        tail = &ai->ai_next;
    }
    if (!head) return node ? EAI_NODATA : EAI_NONAME;
    if ((flags & AI_CANONNAME) && !canonical.empty() &&
        !(head->ai_canonname = strdup(canonical.c_str()))) {
        // As the C library: an answer asked with its canonical name comes whole or not at all.
        fakeFreeaddrinfo(head);
        return EAI_MEMORY;
    }
    *res = head;
    return 0;
}

// The text is the form inet_ntop writes, and it serves as the key for scripted reverse answers:
// "::1" matches, the spelled-out "0:0:0:0:0:0:0:1" does not.
std::string addrText(const sockaddr *sa) {
    char buf[INET6_ADDRSTRLEN] = "";
    if (sa->sa_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in *>(sa)->sin_addr, buf, sizeof buf);
    else if (sa->sa_family == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6 *>(sa)->sin6_addr, buf,
                  sizeof buf);
    return buf;
}

// Looks up the scripted name for the address and falls back to the address text, unless
// NI_NAMEREQD forbids that. NI_NUMERICHOST skips the reverse table but not a scripted failure or
// delay.
int fakeGetnameinfo(const sockaddr *sa, socklen_t salen, char *host, socklen_t hostlen, char *serv,
                    socklen_t servlen, int flags) {
    (void)salen;
    std::string key = addrText(sa);
    if (int f = fakeEnter("getnameinfo", key)) return f;
    std::string name;
    if (!(flags & NI_NUMERICHOST)) {
        std::lock_guard<std::mutex> lk(fake().lock);
        auto it = fake().ptrs.find(key);
        if (it != fake().ptrs.end()) name = it->second;
    }
    if (name.empty()) {
        if (flags & NI_NAMEREQD) return EAI_NONAME;
        name = key;
    }
    if (host && hostlen) {
        // The terminator counts: "fakehost" needs a hostlen of at least 9. The same holds for the
        // service text below, where an overflow can be returned after host has been written.
        if (name.size() + 1 > hostlen) return EAI_OVERFLOW;
        std::memcpy(host, name.c_str(), name.size() + 1);
    }
    if (serv && servlen) {
        // The service is always the port number in decimal; no service name is looked up, whatever
        // the flags say.
        unsigned port = sa->sa_family == AF_INET
                            ? ntohs(reinterpret_cast<const sockaddr_in *>(sa)->sin_port)
                            : ntohs(reinterpret_cast<const sockaddr_in6 *>(sa)->sin6_port);
        std::string p = std::to_string(port);
        if (p.size() + 1 > servlen) return EAI_OVERFLOW;
        std::memcpy(serv, p.c_str(), p.size() + 1);
    }
    return 0;
}

// Tests script EAI_* codes only, so the hostent calls translate them here. Codes without a case of
// their own, EAI_NONAME among them, become HOST_NOT_FOUND.
int herrFromEai(int eai) {
    switch (eai) {
        case EAI_AGAIN:
            return TRY_AGAIN;
        case EAI_FAIL:
            return NO_RECOVERY;
        case EAI_NODATA:
            return NO_DATA;
        default:
            return HOST_NOT_FOUND;
    }
}

// Lays a hostent out in the caller's buffer: texts, then aligned pointer arrays and addresses.
int fillHostent(const std::string &name, const std::vector<std::string> &aliases,
                const std::vector<in_addr> &addrs, hostent *ret, char *buf, size_t buflen,
                hostent **result, int *herr) {
    // An upper bound, computed before anything is written: texts with terminators, the largest
    // possible padding, two null-ended pointer arrays and 4 bytes per address. With 8-byte
    // pointers, "h1" with one address and no alias needs 3 + 8 + 24 + 4 = 39.
    size_t need = name.size() + 1 + alignof(char *);
    for (const auto &a : aliases) need += a.size() + 1;
    need += (aliases.size() + 1 + addrs.size() + 1) * sizeof(char *) + addrs.size() * 4;
    if (need > buflen) {
        *herr = NETDB_INTERNAL;
        // ERANGE with NETDB_INTERNAL is how the gethostbyname_r family asks for a larger buffer.
        // *result keeps the null that the callers stored.
        return ERANGE;
    }
    char *p = buf;
    ret->h_name = p;
    std::memcpy(p, name.c_str(), name.size() + 1);
    p += name.size() + 1;
    // The alias array starts only after the last text, so the pointers are held here until that
    // position is known.
    std::vector<char *> aliasPtrs;
    for (const auto &a : aliases) {
        aliasPtrs.push_back(p);
        std::memcpy(p, a.c_str(), a.size() + 1);
        p += a.size() + 1;
    }
    auto off = reinterpret_cast<std::uintptr_t>(p) % alignof(char *);
    // With 8-byte pointers, a p that is 3 past a boundary moves on by 5.
    if (off) p += alignof(char *) - off;
    auto **arr = reinterpret_cast<char **>(p);
    ret->h_aliases = arr;
    for (char *a : aliasPtrs) *arr++ = a;
    *arr++ = nullptr;
    ret->h_addr_list = arr;
    // The addresses start behind the whole h_addr_list, including its closing null, so filling the
    // list never runs into them.
    char *addrArea = reinterpret_cast<char *>(arr + addrs.size() + 1);
    for (const auto &a : addrs) {
        std::memcpy(addrArea, &a, 4);
        *arr++ = addrArea;
        addrArea += 4;
    }
    *arr = nullptr;
    ret->h_addrtype = AF_INET;
    ret->h_length = 4;
    *result = ret;
    return 0;
}

// A failed lookup returns 0 with a null *result and the reason in *herr; a nonzero return comes
// only from fillHostent. name must not be null.
int fakeGethostbynameR(const char *name, hostent *ret, char *buf, size_t buflen, hostent **result,
                       int *herr) {
    *result = nullptr;
    std::string key = name;
    if (int f = fakeEnter("gethostbyname", key)) {
        *herr = herrFromEai(f);
        return 0;
    }
    std::vector<in_addr> addrs;
    std::vector<std::string> aliases;
    std::string official = key;
    in_addr a;
    if (inet_pton(AF_INET, key.c_str(), &a) == 1) {
        addrs.push_back(a);
    } else {
        std::lock_guard<std::mutex> lk(fake().lock);
        auto it = fake().hosts.find(key);
        if (it == fake().hosts.end()) {
            *herr = HOST_NOT_FOUND;
            return 0;
        }
        // Only IPv4 fits this form, so IPv6 texts are dropped; a host with just "::1" ends in
        // NO_DATA.
        for (const auto &t : it->second.addrs)
            if (inet_pton(AF_INET, t.c_str(), &a) == 1) addrs.push_back(a);
        if (!it->second.canonical.empty()) official = it->second.canonical;
        aliases = it->second.aliases;
    }
    if (addrs.empty()) {
        *herr = NO_DATA;
        return 0;
    }
    return fillHostent(official, aliases, addrs, ret, buf, buflen, result, herr);
}

// Other families are refused before fakeEnter, so those calls are not counted. For IPv4 the
// address text is the key for failures, delays and names.
int fakeGethostbyaddrR(const void *addr, socklen_t len, int type, hostent *ret, char *buf,
                       size_t buflen, hostent **result, int *herr) {
    *result = nullptr;
    if (type != AF_INET || len != 4) {
        *herr = HOST_NOT_FOUND;
        return 0;
    }
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, addr, text, sizeof text);
    if (int f = fakeEnter("gethostbyaddr", text)) {
        *herr = herrFromEai(f);
        return 0;
    }
    std::string name;
    {
        std::lock_guard<std::mutex> lk(fake().lock);
        auto it = fake().ptrs.find(text);
        if (it == fake().ptrs.end()) {
            *herr = HOST_NOT_FOUND;
            return 0;
        }
        name = it->second;
    }
    in_addr a;
    // Copied as bytes because addr need not be aligned for an in_addr.
    std::memcpy(&a, addr, 4);
    return fillHostent(name, {}, {a}, ret, buf, buflen, result, herr);
}

// Counts its calls itself instead of through fakeEnter, so scripted failures and delays do not
// apply here.
int fakeGethostname(char *name, size_t len) {
    std::string h;
    {
        std::lock_guard<std::mutex> lk(fake().lock);
        ++fake().calls["gethostname"];
        h = fake().hostname;
    }
    if (h.size() + 1 > len) {
        errno = ENAMETOOLONG;
        return -1;
    }
    std::memcpy(name, h.c_str(), h.size() + 1);
    return 0;
}

// The initializers are positional, so their order must follow the fields of ResolverOps.
const ResolverOps kFake = {fakeGetaddrinfo,    fakeFreeaddrinfo,   fakeGetnameinfo,
                           fakeGethostbynameR, fakeGethostbyaddrR, fakeGethostname};

}  // namespace

namespace test {

// The script is cleared before the binding, so a test's first lookup cannot meet the previous
// test's answers. Set up hosts after this call, not before.
void installFakeResolver() {
    {
        std::lock_guard<std::mutex> lk(fake().lock);
        fake().hosts.clear();
        fake().ptrs.clear();
        fake().failures.clear();
        fake().delays.clear();
        fake().calls.clear();
        fake().hostname = "fakehost";
    }
    setResolver(&kFake);
}

void fakeAddHost(const char *name, std::initializer_list<const char *> addrs, const char *canonical,
                 std::initializer_list<const char *> aliases) {
    FakeHost h;
    for (const char *a : addrs) h.addrs.emplace_back(a);
    if (canonical) h.canonical = canonical;
    for (const char *a : aliases) h.aliases.emplace_back(a);
    std::lock_guard<std::mutex> lk(fake().lock);
    // Replaces an earlier entry for the name as a whole; addresses are not merged.
    fake().hosts[name] = std::move(h);
}

void fakeAddPtr(const char *addr, const char *name) {
    std::lock_guard<std::mutex> lk(fake().lock);
    fake().ptrs[addr] = name;
}

// The failure stays until it is overwritten or the script is cleared. An eai of 0 lifts it,
// because fakeEnter reports 0 for no failure.
void fakeFail(const char *nameOrAddr, int eai) {
    std::lock_guard<std::mutex> lk(fake().lock);
    fake().failures[nameOrAddr] = eai;
}

// A value of 0 or less means no delay.
void fakeDelay(const char *nameOrAddr, int ms) {
    std::lock_guard<std::mutex> lk(fake().lock);
    fake().delays[nameOrAddr] = ms;
}

void fakeSetHostname(const char *name) {
    std::lock_guard<std::mutex> lk(fake().lock);
    fake().hostname = name;
}

int fakeCalls(const char *call) {
    std::lock_guard<std::mutex> lk(fake().lock);
    // find rather than operator[], so asking about a call that never happened adds no entry.
    auto it = fake().calls.find(call);
    return it == fake().calls.end() ? 0 : it->second;
}

}  // namespace test

}  // namespace plat
