/*
 * Puts an address from a preferred network at the front of a resolver's answer. Preferences arrive
 * as a list or as blank-separated text; for a hostent both become one vector of networks, and the
 * first match swaps places with the first address, while an addrinfo chain is relinked instead.
 * The getaddrinfo wrappers apply the preference first and sort by family afterwards, so the family
 * order has the last word. The text forms that reorder share one static word buffer. The reentrant
 * lookups copy the answer into the caller's memory before reordering it there.
 */
#include "net/addrpref.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "net/sockaddr.h"
#include "plat/core.h"
#include "plat/resolver.h"

namespace qrn {

namespace {

constexpr int kWordSize = 47;  // a word is at most 46 characters
char g_wordBuf[kWordSize];     // the text forms parse into this buffer

// Visits every word of a preference text until an empty word; fn returns true to stop.
template <class Fn>
void forEachWord(const char *text, char *buf, Fn fn) {
    const char *cursor = text;
    while (cursor) {
        const char *rest = splitFirstWord(cursor, buf, kWordSize);
        // A doubled, leading or trailing blank gives an empty word, and so does an overlong word
        // that is not the last. The rest of the text is then ignored: with two blanks between two
        // items only the first item counts.
        if (!*buf) return;
        if (fn(buf)) return;
        cursor = rest;
    }
}

std::uint32_t itemV4(const ipMaskItem &item) {
    return reinterpret_cast<const sockaddr_in *>(&item.addr)->sin_addr.s_addr;
}

int countAddrs(const hostent *h) {
    int n = 0;
    if (h->h_addr_list)
        while (h->h_addr_list[n]) ++n;
    return n;
}

// Swaps the address at index i with the first; 1.
int makeFirst(hostent *h, int i) {
    if (i > 0) {
        // A swap, not a shift: A B C D with i = 2 becomes C B A D.
        char *t = h->h_addr_list[0];
        h->h_addr_list[0] = h->h_addr_list[i];
        h->h_addr_list[i] = t;
    }
    return 1;
}

// The preferred networks in the order they are given: items of a list, or the valid words of a
// text (parsed into the static word buffer).
struct Pref {
    // Kept in network byte order, as s_addr holds it; ipv4PrefixMatch converts both sides itself.
    std::uint32_t net;
    int bits;
};

// Items of other families are dropped, because itemV4 reads the storage as a sockaddr_in.
std::vector<Pref> prefsOf(const ipMaskList *list) {
    std::vector<Pref> out;
    for (int k = 0; k < list->count; ++k)
        if (list->items[k].addr.ss_family == AF_INET)
            out.push_back(Pref{itemV4(list->items[k]), list->items[k].bits});
    return out;
}

std::vector<Pref> prefsOf(const char *text) {
    std::vector<Pref> out;
    forEachWord(text, g_wordBuf, [&](char *word) {
        ipMaskItem item;
        // Parsing cuts the word at its slash, which touches the buffer and not the caller's text.
        // A bad word is skipped and the walk goes on.
        if (parseIpMaskItem(word, &item) == 0) out.push_back(Pref{itemV4(item), item.bits});
        return false;
    });
    return out;
}

// The first address in the earliest-listed preferred network swaps places with the first.
int preferHostent(hostent *h, const std::vector<Pref> &prefs) {
    int n = countAddrs(h);
    if (h->h_addrtype == AF_INET && h->h_length == 4) {
        for (const Pref &p : prefs) {
            for (int i = 0; i < n; ++i) {
                std::uint32_t a;
                // The list holds char pointers with no promised alignment for a 32-bit read, hence
                // the copy.
                std::memcpy(&a, h->h_addr_list[i], 4);
                if (ipv4PrefixMatch(a, p.net, p.bits)) return makeFirst(h, i);
            }
        }
    }
    // Answers that are not IPv4 also end here, so a single IPv6 address reports 2.
    return n == 1 ? 2 : 0;
}

}  // namespace

const char *splitFirstWord(const char *cursor, char *buf, int size) {
    if (!buf || size <= 0) return nullptr;
    // Emptied before anything else, so a null cursor or an overlong word leaves a valid empty
    // string behind.
    buf[0] = '\0';
    if (!cursor) return nullptr;
    const char *blank = std::strchr(cursor, ' ');
    std::size_t len = blank ? static_cast<std::size_t>(blank - cursor) : std::strlen(cursor);
    std::size_t max = static_cast<std::size_t>(size) - 1;
    if (blank) {
        if (len <= max) {
            std::memcpy(buf, cursor, len);
            buf[len] = '\0';
        }
        // The result may point at the terminator: a text ending in a blank yields one more, empty
        // word.
        return blank + 1;
    }
    if (len > max) len = max;
    std::memcpy(buf, cursor, len);
    buf[len] = '\0';
    return nullptr;
}

int isAllDigits(const char *text) {
    if (!text) return 0;
    for (; *text; ++text)
        if (*text < '0' || *text > '9') return 0;
    return 1;
}

int parsePrefixBits(char *text, int *bits) {
    if (!text || !bits) return -1;
    char *slash = std::strchr(text, '/');
    if (!slash || !isAllDigits(slash + 1)) return -1;
    int v = 0;  // leading zeros count for nothing: "032" is 32
    for (const char *d = slash + 1; *d; ++d) {
        v = v * 10 + (*d - '0');
        // Checked after each digit, so v never exceeds 329 and cannot overflow however long the
        // number is. The text is still uncut when this refuses it.
        if (v > 32) return -1;
    }
    *slash = '\0';
    *bits = v;
    return 0;
}

int parseIpMaskItem(char *text, ipMaskItem *item) {
    if (!text || !item) return -1;
    int bits;
    if (parsePrefixBits(text, &bits) != 0) return -1;
    in_addr a;
    // By now the slash is a terminator, so inet_pton sees the bare address. A refusal here leaves
    // the caller's text cut.
    if (inet_pton(AF_INET, text, &a) != 1 || a.s_addr == INADDR_NONE) return -1;
    // The item is written only after every check has passed; clearing it also zeroes the port and
    // the unused storage.
    std::memset(item, 0, sizeof *item);
    auto *in = reinterpret_cast<sockaddr_in *>(&item->addr);
    in->sin_family = AF_INET;
    in->sin_addr = a;
    item->bits = static_cast<std::uint8_t>(bits);
    return 0;
}

int checkDottedQuad(const char *text) {
    if (!text) return -1;
    int parts = 0;
    const char *p = text;
    for (;;) {
        const char *dot = std::strchr(p, '.');
        std::size_t len = dot ? static_cast<std::size_t>(dot - p) : std::strlen(p);
        // Catches a leading, doubled or trailing dot: "1.2.3." has an empty fourth part. What the
        // parts contain is not looked at.
        if (len == 0) return -1;
        ++parts;
        if (!dot) break;
        p = dot + 1;
    }
    return parts >= 4 ? 0 : -1;
}

int checkIpMaskList(const char *text) {
    if (!text) return 0;
    char buf[kWordSize];
    const char *cursor = text;
    while (cursor) {
        const char *rest = splitFirstWord(cursor, buf, kWordSize);
        ipMaskItem item;
        int dots = 0;
        for (const char *c = buf; *c; ++c) dots += *c == '.';
        // Stricter than forEachWord: an empty word is an error instead of the end, so an empty
        // text or a trailing blank gives -1.
        if (!*buf || dots < 3 || parseIpMaskItem(buf, &item) != 0) return -1;
        cursor = rest;
    }
    return 0;
}

int parseIpMaskList_(const char *text, ipMaskList **list) {
    if (!text) return 0;
    if (!list) return -1;
    // Zeroed memory means count 0 and null items, so the first realloc acts as malloc, and a text
    // without valid words still yields an empty list.
    auto *l = static_cast<ipMaskList *>(std::calloc(1, sizeof(ipMaskList)));
    if (!l) return -1;
    char buf[kWordSize];
    bool failed = false;
    forEachWord(text, buf, [&](char *word) {
        ipMaskItem item;
        if (parseIpMaskItem(word, &item) != 0) return false;
        auto *grown = static_cast<ipMaskItem *>(
            std::realloc(l->items, sizeof(ipMaskItem) * static_cast<std::size_t>(l->count + 1)));
        // The old pointer stays in l->items until the growth has worked, so freeIpMaskList can
        // release the items gathered so far.
        if (!grown) {
            failed = true;
            return true;
        }
        l->items = grown;
        l->items[l->count++] = item;
        return false;
    });
    if (failed) {
        freeIpMaskList(l);
        return -1;
    }
    *list = l;
    return 0;
}

int freeIpMaskList(ipMaskList *list) {
    if (!list) return -1;
    std::free(list->items);
    std::free(list);
    return 0;
}

int ipv4PrefixMatch(std::uint32_t addr, std::uint32_t network, int bits) {
    if (bits <= 0) return 1;
    if (bits > 32) bits = 32;
    std::uint32_t mask = bits == 32 ? 0xFFFFFFFFu : ~(0xFFFFFFFFu >> bits);
    return (ntohl(addr) & mask) == (ntohl(network) & mask) ? 1 : 0;
}

int ipv6PrefixMatch(const unsigned char *addr, const unsigned char *network, int bits) {
    if (bits <= 0) return 1;
    if (bits > 128) bits = 128;
    // Whole bytes are compared first, then the leftover bits. For 20 bits that is 2 bytes and 4
    // bits, with the mask 0xF0 for the third byte.
    int whole = bits / 8;
    if (std::memcmp(addr, network, static_cast<std::size_t>(whole)) != 0) return 0;
    int rest = bits % 8;
    // Also keeps a 128-bit prefix from reading a seventeenth byte.
    if (rest == 0) return 1;
    unsigned char mask = static_cast<unsigned char>(0xFF << (8 - rest));
    return (addr[whole] & mask) == (network[whole] & mask) ? 1 : 0;
}

int addrinfoPrefixMatch(const struct addrinfo *node, const struct addrinfo *preferred, int bits) {
    if (!node || !preferred || !node->ai_addr || !preferred->ai_addr) return 0;
    // Families must agree before any bits are compared, so even a prefix of 0 never matches across
    // families.
    if (node->ai_family != preferred->ai_family) return 0;
    if (node->ai_family == AF_INET)
        return ipv4PrefixMatch(
            reinterpret_cast<const sockaddr_in *>(node->ai_addr)->sin_addr.s_addr,
            reinterpret_cast<const sockaddr_in *>(preferred->ai_addr)->sin_addr.s_addr, bits);
    if (node->ai_family == AF_INET6)
        return ipv6PrefixMatch(
            reinterpret_cast<const sockaddr_in6 *>(node->ai_addr)->sin6_addr.s6_addr,
            reinterpret_cast<const sockaddr_in6 *>(preferred->ai_addr)->sin6_addr.s6_addr, bits);
    return 0;
}

int preferHostentAddr(struct hostent *host, const ipMaskList *list) {
    if (!host || !list) return 3;
    return preferHostent(host, prefsOf(list));
}

int preferHostentAddrStr(struct hostent *host, const char *text) {
    if (!host || !text) return 3;
    return preferHostent(host, prefsOf(text));
}

void moveAddrinfoToHead(struct addrinfo *node, struct addrinfo **chain) {
    if (!node || !chain || !*chain || *chain == node) return;
    for (addrinfo *p = *chain; p->ai_next; p = p->ai_next) {
        if (p->ai_next == node) {
            // Unlinks the node, then hangs the old chain behind it: moving C in A B C gives C A B.
            // A node that is not in the chain changes nothing.
            p->ai_next = node->ai_next;
            node->ai_next = *chain;
            *chain = node;
            return;
        }
    }
}

int preferAddrinfo(struct addrinfo **chain, const ipMaskList *list) {
    if (!list) return 3;
    if (!chain || !*chain) return 0;
    for (int k = 0; k < list->count; ++k) {
        // A temporary node wrapped around the list item lets addrinfoPrefixMatch serve both
        // families. It only borrows the item's address, and the cast drops const just to fit the
        // field's type.
        addrinfo pref;
        std::memset(&pref, 0, sizeof pref);
        pref.ai_family = list->items[k].addr.ss_family;
        pref.ai_addr =
            reinterpret_cast<sockaddr *>(const_cast<sockaddr_storage *>(&list->items[k].addr));
        for (addrinfo *n = *chain; n; n = n->ai_next) {
            if (addrinfoPrefixMatch(n, &pref, list->items[k].bits)) {
                // Returning right after the move means the loop never follows the changed links.
                moveAddrinfoToHead(n, chain);
                return 1;
            }
        }
    }
    return (*chain)->ai_next ? 0 : 2;
}

int preferAddrinfoStr(struct addrinfo **chain, const char *text) {
    if (!chain || !*chain || !text) return 0;
    addrinfo *moved = nullptr;
    forEachWord(text, g_wordBuf, [&](char *word) {
        int bits;
        if (parsePrefixBits(word, &bits) != 0) return false;
        addrinfo hints;
        std::memset(&hints, 0, sizeof hints);
        // Only numeric addresses are accepted, so a host name among the words costs no lookup and
        // is skipped. The unset family admits IPv4 and IPv6 alike.
        hints.ai_flags = AI_NUMERICHOST;
        addrinfo *answer = nullptr;
        if (plat::getaddrinfo(word, nullptr, &hints, &answer) != 0) return false;
        for (addrinfo *n = *chain; n && !moved; n = n->ai_next)
            for (addrinfo *a = answer; a && !moved; a = a->ai_next)
                if (addrinfoPrefixMatch(n, a, bits)) moved = n;
        // moved points into the caller's chain and not into this answer, so it outlives the
        // release.
        plat::freeaddrinfo(answer);
        return moved != nullptr;
    });
    if (!moved) return 0;
    moveAddrinfoToHead(moved, chain);
    return 1;
}

void sortAddrinfoByFamily(struct addrinfo **chain, int options) {
    if (!chain || !*chain) return;
    bool v4 = sockaddr_ipv4Usable() > 0;
    bool v6 = sockaddr_ipv6Usable() > 0;
    int first, second;
    // A single usable family goes first whatever the option says; the option decides only when
    // both or neither are usable.
    if (v4 && !v6)
        first = AF_INET;
    else if (v6 && !v4)
        first = AF_INET6;
    else
        first = (options & 1) ? AF_INET6 : AF_INET;
    second = first == AF_INET ? AF_INET6 : AF_INET;

    char *canon = nullptr;
    for (addrinfo *n = *chain; n; n = n->ai_next) {
        if (n->ai_canonname) {
            // Copied before the relinking, since the node carrying the name may not stay at the
            // head. The first name found is the one kept.
            canon = strdup(n->ai_canonname);
            break;
        }
    }
    // Three sublists: first family, second family, the rest. Each tail addresses the link to fill
    // next, so appending keeps the original order within a sublist: with IPv4 first, 6a 4a 6b 4b
    // becomes 4a 4b 6a 6b.
    addrinfo *heads[3] = {}, **tails[3] = {&heads[0], &heads[1], &heads[2]};
    for (addrinfo *n = *chain, *next; n; n = next) {
        // Saved first, because the next line cuts the node loose.
        next = n->ai_next;
        n->ai_next = nullptr;
        int k = n->ai_family == first ? 0 : n->ai_family == second ? 1 : 2;
        *tails[k] = n;
        tails[k] = &n->ai_next;
    }
    *tails[0] = heads[1] ? heads[1] : heads[2];
    // With an empty first sublist, tails[0] still addresses heads[0], so the join above has
    // already made heads[0] the start of what follows.
    if (heads[1]) *tails[1] = heads[2];
    *chain = heads[0] ? heads[0] : heads[1] ? heads[1] : heads[2];
    if (canon) {
        // The new head may carry a name of its own, which is released before the copy takes its
        // place. The chain owns the copy from here on.
        std::free((*chain)->ai_canonname);
        (*chain)->ai_canonname = canon;
    }
}

struct hostent *gethostbynamePreferStr(const char *name, const char *text) {
    hostent *h = plat::gethostbyname(name);
    // Reorders the resolver's own answer in place; whether anything matched is not reported to the
    // caller.
    if (h) preferHostentAddrStr(h, text);
    return h;
}

struct hostent *gethostbynamePrefer(const char *name, const ipMaskList *list) {
    hostent *h = plat::gethostbyname(name);
    if (h) preferHostentAddr(h, list);
    return h;
}

struct hostent *gethostbyaddrPreferStr(const char *addr, int len, int type, const char *text) {
    hostent *h = plat::gethostbyaddr(addr, len, type);
    if (h) preferHostentAddrStr(h, text);
    return h;
}

struct hostent *gethostbyaddrPrefer(const char *addr, int len, int type, const ipMaskList *list) {
    hostent *h = plat::gethostbyaddr(addr, len, type);
    if (h) preferHostentAddr(h, list);
    return h;
}

char *putStrInBuf(char *dest, const char *text, int *left) {
    if (!dest || !text || !left) return nullptr;
    std::size_t n = std::strlen(text) + 1;
    // A negative count is ruled out before the cast, which would turn it into a huge size. The
    // terminator counts too, so "abc" needs 4 bytes; on refusal *left stays as it was.
    if (*left < 0 || n > static_cast<std::size_t>(*left)) return nullptr;
    std::memcpy(dest, text, n);
    *left -= static_cast<int>(n);
    return dest + n;
}

namespace {

// Lays the answer out in buf: the pointer arrays (aligned), the addresses, then the texts.
bool copyHostentToBuf(const hostent *src, hostent *dst, char *buf, int buflen) {
    int na = 0, nad = countAddrs(src);
    if (src->h_aliases)
        while (src->h_aliases[na]) ++na;
    const std::size_t ptr = sizeof(char *);
    auto base = reinterpret_cast<std::uintptr_t>(buf);
    // Bytes to skip up to the next pointer boundary. With 8-byte alignment, a base ending in 3
    // gives 5, and an aligned one gives 8 % 8 = 0.
    std::size_t pad = (alignof(char *) - base % alignof(char *)) % alignof(char *);
    std::size_t addrLen = src->h_length > 0 ? static_cast<std::size_t>(src->h_length) : 0;
    // Covers padding, both null-terminated arrays and the addresses, but not the texts. One alias
    // and two IPv4 addresses with 8-byte pointers need 5 * 8 + 2 * 4 = 48 bytes plus padding.
    std::size_t need = pad + (static_cast<std::size_t>(na) + 1 + nad + 1) * ptr +
                       static_cast<std::size_t>(nad) * addrLen;
    if (buflen < 0 || need > static_cast<std::size_t>(buflen)) return false;
    char **aliases = reinterpret_cast<char **>(buf + pad);
    char **addrs = aliases + na + 1;
    char *p = reinterpret_cast<char *>(addrs + nad + 1);
    for (int i = 0; i < nad; ++i) {
        std::memcpy(p, src->h_addr_list[i], addrLen);
        addrs[i] = p;
        p += addrLen;
    }
    addrs[nad] = nullptr;
    // What remains is for the texts, and putStrInBuf checks and reduces it with each one.
    int left = buflen - static_cast<int>(need);
    char *name = p;
    p = putStrInBuf(p, src->h_name ? src->h_name : "", &left);
    if (!p) return false;
    for (int i = 0; i < na; ++i) {
        aliases[i] = p;
        p = putStrInBuf(p, src->h_aliases[i], &left);
        if (!p) return false;
    }
    aliases[na] = nullptr;
    // The record is filled in only once everything has fitted; a failure leaves it untouched,
    // though buf may be partly written.
    dst->h_name = name;
    dst->h_aliases = aliases;
    dst->h_addr_list = addrs;
    dst->h_addrtype = src->h_addrtype;
    dst->h_length = src->h_length;
    return true;
}

}  // namespace

int getHostByNameR(const char *name, struct hostent *record, char *buf, int buflen,
                   struct hostent **result, int *error) {
    int dummy;
    if (!error) error = &dummy;
    if (!name || !result || !buf || !record) {
        if (result) *result = nullptr;
        *error = plat::WSANO_RECOVERY;
        return -1;
    }
    hostent *h = plat::gethostbyname(name);
    if (!h) {
        *result = nullptr;
        *error = static_cast<int>(plat::GetLastError());
        return -1;
    }
    // From here the answer no longer depends on the resolver's storage: all pointers in record
    // lead into buf, which must live as long as record is used.
    if (!copyHostentToBuf(h, record, buf, buflen)) {
        *result = nullptr;
        *error = plat::WSANO_RECOVERY;
        return -1;
    }
    *result = record;
    *error = 0;
    return 0;
}

int getHostByNameRPreferStr(const char *name, struct hostent *record, char *buf, int buflen,
                            struct hostent **result, int *error, const char *text) {
    int rc = getHostByNameR(name, record, buf, buflen, result, error);
    // Swaps pointers inside the caller's buffer, and only after success, since a failed lookup
    // leaves nothing valid in record to reorder.
    if (rc == 0) preferHostentAddrStr(record, text);
    return rc;
}

int getHostByNameRPrefer(const char *name, struct hostent *record, char *buf, int buflen,
                         struct hostent **result, int *error, const ipMaskList *list) {
    int rc = getHostByNameR(name, record, buf, buflen, result, error);
    if (rc == 0) preferHostentAddr(record, list);
    return rc;
}

int getaddrinfoPreferStr(const char *host, const char *service, const struct addrinfo *hints,
                         struct addrinfo **chain, const char *text, int options) {
    int rc = plat::getaddrinfo(host, service, hints, chain);
    if (rc == 0) {
        // The sort keeps the order within a family, so a preferred IPv6 node leads the IPv6 part
        // but still follows the IPv4 nodes when IPv4 goes first.
        preferAddrinfoStr(chain, text);
        sortAddrinfoByFamily(chain, options);
    }
    return rc;
}

int getaddrinfoPrefer(const char *host, const char *service, const struct addrinfo *hints,
                      struct addrinfo **chain, const ipMaskList *list, int options) {
    int rc = plat::getaddrinfo(host, service, hints, chain);
    if (rc == 0) {
        preferAddrinfo(chain, list);
        sortAddrinfoByFamily(chain, options);
    }
    return rc;
}

void freeaddrinfoSys(struct addrinfo *chain) {
    plat::freeaddrinfo(chain);
}

}  // namespace qrn
