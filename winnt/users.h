// Users and groups of the Windows layer: group members and passwd records from the directory,
// home directories (through a one-day cache) and profile paths.
#pragma once

#include <cstddef>
#include <ctime>

namespace qrn {

// A passwd record of a product user (static storage, replaced by every lookup).
struct passwdEntry {
    char *name;
    char *password;
    int uid;
    int gid;
    int unused;
    char *gecos;
    char *dir;
    char *shell;
};

// A group and its user members (static storage, replaced by every successful getgrnam).
struct groupEntry {
    char *name;      // the group's Windows name
    int gid;         // the group account's relative id
    char **members;  // "domain\user" texts, NULL-terminated
};

// One home directory of the cache.
struct homeDirCacheEntry {
    char *user;
    char *dir;  // NULL when none
    std::time_t when;
};

// The domain group of a product group name with its user members, or NULL (logged).
groupEntry *getgrnam(const char *name);
// The passwd record of a product user with dir = the temporary directory, or NULL when the name
// cannot be mapped or the temporary directory cannot be read.
passwdEntry *getpwnam(const char *name);
passwdEntry *lookupPasswdEntry(const char *name);
// getpwnam with dir = the user's home directory, else the temporary directory in its long form.
passwdEntry *getpwnamHome(const char *name);
// The Windows home directory / profile path of a product user into buf (len bytes); 0, or -1.
int getUserHomeDir(const char *user, char *buf, std::size_t len);
int getUserProfilePath(const char *user, char *buf, std::size_t len);
// The user's cache entry younger than a day, its directory copied into buf (cut to len - 1);
// NULL when there is none.
homeDirCacheEntry *lookupHomeDirCache(const char *user, char *buf, std::size_t len);
// Refreshes `entry` (NULL: adds one for the user) with a copy of dir and the time now.
void updateHomeDirCache(homeDirCacheEntry *entry, const char *user, const char *dir);
// Print getgrnam's and getUserHomeDir's results on the standard output.
void printGroup(const char *name);
void printHomeDir(const char *name);

}  // namespace qrn
