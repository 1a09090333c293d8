// User identity mapping.
#pragma once

#include "plat/sec.h"
#include "winnt/users.h"

namespace qrn {

// The product user name of the calling process into buf (len bytes). 0, or an error number (3:
// it does not fit, 83, 86: the account cannot be had).
int getQRNUser_(char *buf, int len);
// The Windows account and domain of a product user. 0, or 3 (a part does not fit) or 29.
int getOSUserName_(const char *user, char *osUser, int osLen, char *domain, int domLen);
// The account id (the SID's last sub-authority) of a product user; *uid -1 and an error number
// when it cannot be had, else 0.
int getOSUid_(const char *user, int *uid);
// The SID of "domain\user" ("." is this computer), malloc'd and freed with freeUserSid; NULL with
// qnerrno set.
plat::PSID getUserSid(const char *user, const char *domain);
void freeUserSid(plat::PSID sid);

// The product user name of a uid into buf (len bytes): 0, or -1 with qnerrno 29 (unknown) or 3.
int getQRNUserByUid_(int uid, char *buf, int len);

// The passwd record of a product user (static storage), or NULL with qnerrno 29.
passwdEntry *getpwqrnuser_(const char *name);
// The calling process's product user name into buf (len bytes): 0, or -1 when it cannot be had
// or does not fit.
int getQRNUser_(char *buf, int len);
// The part after the first backslash when the name has one and its domain is listed in
// QRN_USER_DOMAIN; else the name itself.
const char *stripUserDomain_(const char *name);

}  // namespace qrn
