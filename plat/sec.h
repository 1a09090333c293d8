// Stand-in for accounts and file security: the user name, the computer name, a small account
// store, the local Administrators alias and file owners as account names.
//
// State under $PLAT_ROOT (children inherit it):
//   accounts       lines "name:uid:gid" (the running user is present even when it is not listed)
//   admin_alias    the local name of the Administrators alias (default "Administrators")
//   owners         lines "owner<TAB>path": the owner account name of a file, by absolute path
//   computername   the name GetComputerNameA reports instead of the host name
#pragma once

#include <cstdint>

#include "plat/core.h"

namespace plat {

// The name of the calling process's user, with its NUL, into buf. *size is the buffer size on
// entry and the length written (NUL included) on return. FALSE with ERROR_INSUFFICIENT_BUFFER and
// *size set to the size needed when it does not fit.
BOOL GetUserNameA(char *buf, DWORD *size);
// The computer name into buf; *size is the buffer size on entry, the length without the NUL on
// return. FALSE with 111 (ERROR_BUFFER_OVERFLOW) and *size set to the size needed.
BOOL GetComputerNameA(char *buf, DWORD *size);

// One account of the store.
struct Account {
    char name[256];
    std::int64_t uid;
    std::int64_t gid;
};

// Finds an account by name (case-insensitive) or by uid. TRUE with *out filled, FALSE with
// ERROR_NONE_MAPPED (1332) when there is none.
BOOL LookupAccountByNameA(const char *name, Account *out);
BOOL LookupAccountByUid(std::int64_t uid, Account *out);

// The local name of the Administrators alias (whose member is uid 0) into name; *cch is the
// buffer size on entry and the length without the NUL on return. FALSE with 122 and *cch set to
// the size needed when it does not fit.
BOOL LookupAdminAliasNameA(char *name, DWORD *cch);

// The owner of a file (Windows path text, mapped like every file access) as an account name: the
// name recorded for the file, else the alias name for a file of uid 0, else the account of the
// file's uid, else "S-1-5-21-<uid>". *cch as above. FALSE with the last error of the failed stat (2
// for a missing file) or 122.
BOOL GetFileOwnerNameA(const char *path, char *name, DWORD *cch);
// Records `owner` as the owner account name of the file (NULL forgets the record). FALSE with 5
// without PLAT_ROOT, 2 for a missing file.
BOOL SetFileOwnerNameA(const char *path, const char *owner);

}  // namespace plat

namespace plat::test {

// GetUserNameA reports `name` (NULL goes back to the login name). The setting is the
// environment variable PLAT_TEST_USER, so that children report the name as well.
void setUserName(const char *name);
// The Administrators alias is called `name` (NULL: the default "Administrators").
void setAdminAliasName(const char *name);
// Adds an account to the store under $PLAT_ROOT; false without PLAT_ROOT.
bool addAccount(const char *name, std::int64_t uid, std::int64_t gid);

}  // namespace plat::test
