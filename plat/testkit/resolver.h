// The test kit's scripted fake resolver (linked only into the tests, the helper programs and the
// peers).
#pragma once

#include <initializer_list>

#include "plat/resolver.h"

namespace plat::test {

// The scripted fake resolver. installFakeResolver binds it (and clears its script); the C
// library's binding comes back with setResolver(nullptr).
void installFakeResolver();
// Forward answers: the addresses (numeric texts, IPv4 or IPv6) of a name, in order, with an
// optional canonical name; aliases for the hostent form.
void fakeAddHost(const char *name, std::initializer_list<const char *> addrs,
                 const char *canonical = nullptr, std::initializer_list<const char *> aliases = {});
// Reverse answer for an address text.
void fakeAddPtr(const char *addr, const char *name);
// Makes every lookup of the name (or address text) fail with the C-library code (EAI_* for the
// addrinfo calls; the matching h_errno is used by the hostent calls).
void fakeFail(const char *nameOrAddr, int eai);
// Delays the answers for the name by ms milliseconds.
void fakeDelay(const char *nameOrAddr, int ms);
// The host's own name as gethostname reports it (default "fakehost").
void fakeSetHostname(const char *name);
// How often the fake answered a call ("getaddrinfo", "getnameinfo", "gethostbyname",
// "gethostbyaddr", "gethostname").
int fakeCalls(const char *call);

}  // namespace plat::test
