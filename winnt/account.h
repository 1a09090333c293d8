// Windows accounts and groups: the Administrators alias, host administrators, password checks by
// logon, local accounts and the computers of a domain.
#pragma once

#include "plat/sec.h"

namespace qrn {

// The local name of the Administrators alias into buf (40 bytes); non-zero, or 0 when it cannot
// be looked up (buf unchanged).
int getAdminGroupName(char *buf);
// The name of the builtin alias S-1-5-32-<rid> on `system` (NULL: this computer) into name
// (*length wide characters; the length written on return). Non-zero on success.
int lookupAliasFromRid(const wchar_t *system, plat::DWORD rid, wchar_t *name, plat::DWORD *length);
// 1 when the product user is a member (directly or through nested groups) of the host's (NULL:
// this computer's) Administrators alias, or is LocalSystem; 0 when not; -1 on failure (logged).
int isAdminOfHost(const char *host, const char *user);
// Whether `member` (a "WinNT://" path) belongs to the group, directly or through the groups among
// its members; the answer is in *flag (-1 yes, 0 no). A group met twice is not walked again, so
// groups that hold each other end. The result of the first failing directory call, else S_OK.
plat::HRESULT isGroupMember(plat::AdsObject *group, const wchar_t *member, short *flag);
plat::HRESULT walkGroupMembers(plat::AdsEnum *members, const wchar_t *member, short *flag);
// 0 when the password logs the product user on, else a Windows error (87 for missing arguments
// or a user that cannot be mapped). The password is never logged.
int isPasswdValid(const char *user, const char *password);
// Local accounts on `host`: create (marked "password not required"), remove, and change the
// password. The result of the failing directory call (0 on success; 1 and 8 when memory runs
// out in create and remove).
plat::HRESULT createLocalAcct(const char *user, const char *password, const char *host);
plat::HRESULT removeLocalAcct(const char *user, const char *host);
plat::HRESULT chgUserPasswd(const char *user, const char *oldPassword, const char *newPassword,
                            const char *host);

// One computer of a domain: its name in lower case (at most 31 characters) and flag 1.
struct domainHost {
    char name[32];
    int flag;
};
// The computers of the domain into *list (owned here, replaced by the next call) and *count; 1,
// or 0 on failure (logged).
int domainHostEnum(const char *domain, int *count, domainHost **list);
// This computer's name in lower case into buf (at least 512 bytes); buf.
char *getLowerComputerName(char *buf);

}  // namespace qrn
