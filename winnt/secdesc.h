// Security descriptors read as names.
#pragma once

#include <cstdint>

namespace qrn {

struct secDescAce {
    char name[512];
    std::uint8_t type;
    std::uint32_t mask;
};

// An object's security descriptor as names (malloc, freed with freeQNSecurityDescriptor).
struct secDescInfo {
    char owner[512];
    char group[512];
    std::int16_t aceCount;
    secDescAce *aces;
};

// The descriptor of `object` (kind 1: a file named by text) on `system` (NULL: this host), or
// NULL (logged) when it cannot be read.
secDescInfo *getQNSecurityDescriptor(const char *system, const char *object, int kind);
void freeQNSecurityDescriptor(secDescInfo *info);

}  // namespace qrn
