// User identity mapping.
#pragma once

#include "winnt/users.h"

namespace qrn {

// The passwd record of a product user (static storage), or NULL with qnerrno 29.
passwdEntry *getpwqrnuser_(const char *name);

}  // namespace qrn
