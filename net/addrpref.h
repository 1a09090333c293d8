// Preferred-address ordering: the preferred networks of TAV_PREFERRED_IP_MASK ("a.b.c.d/bits"
// items separated by single blanks), prefix matches, moving the first preferred address of a
// hostent or addrinfo answer to the front, ordering addrinfo chains by family, and a thread-safe
// copy of a gethostbyname answer into a caller's buffer.
#pragma once

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>

namespace qrn {

struct ipMaskItem {
    struct sockaddr_storage addr;  // IPv4: family AF_INET, the address in network order
    std::uint8_t bits;             // prefix length
};

struct ipMaskList {
    int count;
    ipMaskItem *items;  // count items (malloc memory, freed by freeIpMaskList)
};

// The word before the first blank goes into buf (empty when longer than size-1 characters, except
// the last word, which is cut); returns the text after that blank, or null for the last word.
const char *splitFirstWord(const char *cursor, char *buf, int size);
// 1 when every character is a digit (the empty text counts), else 0.
int isAllDigits(const char *text);
// Reads "/bits" (0 to 32, empty = 0) and cuts the text at '/'; 0, or -1.
int parsePrefixBits(char *text, int *bits);
// Parses "a.b.c.d/bits" (255.255.255.255 refused); 0, or -1.
int parseIpMaskItem(char *text, ipMaskItem *item);
// 0 when the text splits at '.' into at least four non-empty parts, else -1.
int checkDottedQuad(const char *text);
// 0 when every word is a valid item with at least three dots (null text: 0), else -1.
int checkIpMaskList(const char *text);
// A new list of every valid item in order (invalid ones skipped, an empty word ends the text).
// Null text: 0 with *list untouched; -1 for a null destination or when memory runs out.
int parseIpMaskList_(const char *text, ipMaskList **list);
// 0, or -1 for null.
int freeIpMaskList(ipMaskList *list);

// Prefix comparisons: 1 when the first `bits` bits agree (0 bits match everything), else 0.
int ipv4PrefixMatch(std::uint32_t addr, std::uint32_t network, int bits);
int ipv6PrefixMatch(const unsigned char *addr, const unsigned char *network, int bits);
int addrinfoPrefixMatch(const struct addrinfo *node, const struct addrinfo *preferred, int bits);

// Reordering: 3 no list or text, 2 no match and exactly one address, 0 no match otherwise, 1 a
// preferred address is now first.
int preferHostentAddr(struct hostent *host, const ipMaskList *list);
int preferHostentAddrStr(struct hostent *host, const char *text);
int preferAddrinfo(struct addrinfo **chain, const ipMaskList *list);
// 1 when a node moved to the head, else 0.
int preferAddrinfoStr(struct addrinfo **chain, const char *text);
void moveAddrinfoToHead(struct addrinfo *node, struct addrinfo **chain);
// Preferred family first (option bit 0: IPv6 when both or neither are usable), then the other,
// then the rest; the first canonical name found moves to the new head.
void sortAddrinfoByFamily(struct addrinfo **chain, int options);

// The system's lookups with the preference applied; the answer is the calling thread's and is
// overwritten by its next lookup. Null when nothing is found.
struct hostent *gethostbynamePreferStr(const char *name, const char *text);
struct hostent *gethostbynamePrefer(const char *name, const ipMaskList *list);
struct hostent *gethostbyaddrPreferStr(const char *addr, int len, int type, const char *text);
struct hostent *gethostbyaddrPrefer(const char *addr, int len, int type, const ipMaskList *list);
// Copies the text with its terminator at dest when it fits into *left bytes; the next free
// position, or null.
char *putStrInBuf(char *dest, const char *text, int *left);
// Looks the name up and copies the answer into record and buf (everything must fit): 0 with
// *result = record and *error 0; -1 with *result null and *error 11003 (bad arguments, too small)
// or the resolver's Winsock error.
int getHostByNameR(const char *name, struct hostent *record, char *buf, int buflen,
                   struct hostent **result, int *error);
int getHostByNameRPreferStr(const char *name, struct hostent *record, char *buf, int buflen,
                            struct hostent **result, int *error, const char *text);
int getHostByNameRPrefer(const char *name, struct hostent *record, char *buf, int buflen,
                         struct hostent **result, int *error, const ipMaskList *list);
// getaddrinfo (Winsock result codes) with the chain ordered by preference, then by family. The
// chain belongs to the caller and is freed with freeaddrinfoSys.
int getaddrinfoPreferStr(const char *host, const char *service, const struct addrinfo *hints,
                         struct addrinfo **chain, const char *text, int options);
int getaddrinfoPrefer(const char *host, const char *service, const struct addrinfo *hints,
                      struct addrinfo **chain, const ipMaskList *list, int options);
void freeaddrinfoSys(struct addrinfo *chain);

}  // namespace qrn
