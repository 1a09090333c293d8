// User identity mapping: product user names ("domain\user", the bare user of a domain listed in
// QRN_USER_DOMAIN, "." for this computer's accounts) to and from Windows accounts, domains and
// uids (the account SID's last sub-authority); passwd-style lookups with retries and a cache; the
// domain list helpers and SIDs.
//
// The five mapping operations are bound once per process, on the first call, to the site library
// tavid.dll in QRN_SERVERDIR or to the built-in rules. The library is loaded only when it is owned
// by the Administrators alias, has an access list and gives no other account write access. A
// library that fails that check (or whose security cannot be read) or lacks one of the five
// symbols disables the mapping (every call fails with 83) for the rest of the process; a file that
// is not there, or that will not load, leaves the built-in rules. Nothing here takes a lock: the
// first mapping call should happen before threads share the state.
//
// Names that clients send are claims: QRN_EXECUTE_DOMAIN from a command's environment picks which
// listed domain a bare name maps to, so the mapping is no proof of identity.
#pragma once

#include <ctime>

#include "plat/sec.h"
#include "winnt/users.h"

namespace qrn {

// The binding of the five mapping operations (one process-wide instance).
struct idLibTable {
    int initialised;
    int failed;
    void *lib;
    int (*getQRNUser)(char *buf, int len);
    int (*getQRNUserByName)(const char *osUser, const char *domain, char *buf, int len);
    int (*getQRNUserByUid)(int uid, char *buf, int len);
    int (*getOSUserName)(const char *user, char *osUser, int osLen, char *domain, int domLen);
    int (*getOSUid)(const char *user, int *uid);
};

// One entry of the user cache of getpwqrnuserEnh: when it was looked up and a copy of what was
// found (name, uid and gid only), NULL for an absent user.
struct userCacheRecord {
    std::time_t when;
    passwdEntry *entry;
};

// ---- the mapping operations ----
// Each returns 0, or -1 with qnerrno: 83 when the binding failed, else the operation's error
// number (3 buffer too small or no answer, 23 or 98 memory, 29 unknown user, 83 an unexpected
// identifier, 86 a failed system call).
// The product user name of the calling process into buf (len bytes). Sets QRN_EXECUTE_DOMAIN.
int getQRNUser_(char *buf, int len);
// The product user name of a Windows account and domain.
int getQRNUserByName_(const char *osUser, const char *domain, char *buf, int len);
// The product user name of a uid, searched in the domains of QRN_USER_DOMAIN in order.
int getQRNUserByUid_(int uid, char *buf, int len);
// The Windows account and domain of a product user.
int getOSUserName_(const char *user, char *osUser, int osLen, char *domain, int domLen);
// The uid of a product user (*uid -1 when it cannot be had).
int getOSUid_(const char *user, int *uid);

// Binds the table on the first call; 1 when the operations are usable, 0 when the binding failed.
int idLibReady();
// The binding itself (once per process): 0, or -1 when it failed.
int initIdLib();
// The process-wide binding (for inspection).
const idLibTable *getIdLibTable();

// The built-in operations; each returns 0 or its error number.
int defGetQRNUser(char *buf, int len);
int defGetQRNUserByName(const char *osUser, const char *domain, char *buf, int len);
int defGetQRNUserByUid(int uid, char *buf, int len);
int defGetOSUserName(const char *user, char *osUser, int osLen, char *domain, int domLen);
int defGetOSUid(const char *user, int *uid);

// ---- passwd-style lookups ----
// getpwnam / getgrnam tried once more when the first try gives NULL.
passwdEntry *getpwnamRetry(const char *name);
groupEntry *getgrnamRetry(const char *name);
// getpwnamRetry; NULL with qnerrno 29 when both tries fail. The record is static storage that the
// next lookup replaces.
passwdEntry *getpwqrnuser_(const char *name);
// The same with the home directory filled (getpwnamHome), tried once.
passwdEntry *getpwqrnuserHome(const char *name);
// getpwqrnuser_ tried 1 + QRN_GETPWNAM_RETRY times (default 3), one second apart; failures are
// logged under LC_EXEC with the caller's name.
passwdEntry *getpwqrnuserRetry(const char *name, const char *caller);
// getpwqrnuser_ through the user cache: a found user is served for a day, an absent one is
// remembered for a minute. A cached copy holds only name, uid and gid; like the record of
// getpwqrnuser_ it is replaced by a later refresh, so callers copy what they keep.
passwdEntry *getpwqrnuserEnh(const char *name);
// Stores a copy of entry (or its absence for NULL) with the time now in the record: 0, 3 for a
// NULL record, 98 when memory runs out.
int updateUserCacheEntry(userCacheRecord *record, const passwdEntry *entry);
// Frees a cached copy and its name (nothing for NULL).
void freeUserCacheCopy(passwdEntry *copy);

// ---- names and domains ----
// Sets whether names keep their listed domain (v 0 or 1); the previous value, or 3 for another v.
int setKeepDomain4BaseCmd(int v);
// 1 when domain equals an entry of QRN_USER_DOMAIN (any case), else 0.
int isUserDomainListed(const char *domain);
// isUserDomainListed of the part of the name's first 79 characters before its first backslash.
int isUserNameDomainListed(const char *name);
// The part after the first backslash when the name has one and its domain is listed; else the
// name itself.
const char *stripUserDomain_(const char *name);
// A malloc copy of the first entry of QRN_USER_DOMAIN under which "entry\user" is a known account
// ("." stands for this computer); NULL when none is.
char *findUserDomain(const char *user);

// ---- SIDs and tokens ----
// Results are malloc'd and freed with freeUserSid; NULL with qnerrno set.
// The SID of "domain\user" (domain "." is this computer).
plat::PSID getUserSid(const char *user, const char *domain);
plat::PSID getUserSidInDomain(const char *user, const char *domain);
// The SID of an account name (83 when the size query unexpectedly succeeds, 86 another failure,
// 23 memory, 29 unknown account).
plat::PSID getAccountSid(const char *name);
// The SID of a domain ("." is this computer); 83 when the name is not a domain.
plat::PSID getDomainSid(const char *domain);
void freeUserSid(plat::PSID sid);
// The token that stands for the caller: the process token, or the thread's when the process runs
// as LocalSystem (unless QRN_WIN_USE_THREAD_TOKEN says otherwise) or the process token is denied.
// Closed with CloseHandle; 0 with qnerrno 86 on failure.
plat::HANDLE getCallerToken();
// The token's user (malloc, freed with freeTokenUserInfo); NULL with qnerrno 86 or 23.
plat::TOKEN_USER *getTokenUserInfo(plat::HANDLE token);
void freeTokenUserInfo(plat::TOKEN_USER *info);

}  // namespace qrn
