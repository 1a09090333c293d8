// Text-level matching of IPv4 and IPv6 addresses against address-range lists: blank-separated
// words of '.' or ':' separated fields, each a number, a range "a-b" (either side may be empty)
// or '*'. Texts are worked on in 2048-byte copies: a longer list or address is refused (no match,
// not valid), since a cut list could match addresses it never named. A memory failure gives 0
// (NULL) with qnerrno 23.
#pragma once

namespace qrn {

inline constexpr int ADDR_KIND_IPV4 = 1;  // '.' fields, base 10, at most 255
inline constexpr int ADDR_KIND_IPV6 = 2;  // ':' fields, base 16, at most 0xffff

// 1 when text holds '.' and is no IPv4-mapped IPv6 text, else 0 (also for NULL).
int isIPv4AddrText(const char *text);
// 1 when text holds ':' and no '.', else 0.
int isIPv6AddrText(const char *text);
// Lower-cases text in place, then 1 when it is "::ffff:" followed by IPv4 text, else 0.
int isIPv4MappedAddrText(char *text);
// The text with its "::" replaced by the "0" fields that make 8 fields, in a static 2048-byte
// buffer that the next call overwrites (a text without "::" is copied as it is).
const char *expandIPv6ZeroRun(const char *text);
// 1 when the value of addressField lies within rangeField for the kind, else 0.
int compareAddrValues(const char *rangeField, const char *addressField, int kind);
// 1 when field is a valid range field of the kind (digits of its base, at most its maximum,
// '*' alone, low <= high), else 0.
int validateAddrRangeField(const char *field, int kind);
// 1 when every word of list is a valid range (NULL is valid); 0 after logging why.
int validateAddrRange(const char *list);
// 1 when address matches a word of list (a NULL list matches everything); 0 for an empty list,
// a NULL or empty address, or an address that is no IPv4, IPv6 or IPv4-mapped text.
int matchAddrRangeList(const char *list, const char *address);
// Whether list has a word usable for the address family (AF_INET or AF_INET6): 1 or 0.
int addrListHasFamily(const char *list, int family);

}  // namespace qrn
