// User identity mapping.
#pragma once

#include "winnt/users.h"

namespace qrn {

// The passwd record of a product user (static storage), or NULL with qnerrno 29.
passwdEntry *getpwqrnuser_(const char *name);
// The calling process's product user name into buf (len bytes): 0, or -1 when it cannot be had
// or does not fit.
int getQRNUser_(char *buf, int len);
// The part after the first backslash when the name has one and its domain is listed in
// QRN_USER_DOMAIN; else the name itself.
const char *stripUserDomain_(const char *name);

}  // namespace qrn
