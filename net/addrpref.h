// Preferred-address ordering of address chains.
#pragma once

#include <netdb.h>

namespace qrn {

// Returns 0 when every word of the text is a valid preferred-network item, else -1 (NULL: 0).
int checkIpMaskList(const char *text);
// Moves the first node that lies in a preferred network of the text to the head; 1 moved, else 0.
int preferAddrinfoStr(addrinfo **chain, const char *text);
// Orders the chain by family (option bit 0: IPv6 first when both are usable).
void sortAddrinfoByFamily(addrinfo **chain, int options);

}  // namespace qrn
