#pragma once
#include <netdb.h>
namespace qrn {
struct addrinfo *ns_getAddrinfoByName_(const char *name);
void ns_freeAddrinfo_(struct addrinfo *ai);
}  // namespace qrn
