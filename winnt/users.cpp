// Users, groups and home directories of the Windows layer.
#include "winnt/users.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>

#include "base/error.h"
#include "base/log.h"
#include "base/nomem.h"
#include "plat/fs.h"
#include "plat/os.h"
#include "plat/sec.h"
#include "plat/sysinfo.h"
#include "winnt/identity.h"

namespace qrn {

namespace {

// Answers lookups of groups, passwd records, home directories and profile paths by mapping the
// given name to a Windows account and then asking the account database or the directory service.
// Results of the group and passwd lookups live in the static storage below, so a caller copies
// what it needs before the next lookup. Home directories pass through an in-memory cache first,
// and a directory answer is stored there. The public lookups at the end wrap the ...Body functions
// so that running out of memory becomes an ordinary failure return.
groupEntry g_group{};
passwdEntry g_passwd{};
// As large as the account buffer of getpwnamBody, so a mapped name that fits there can be copied
// here without a length check.
char g_passwdName[40];
char g_tempDir[1025];
char g_homeDir[512];
char g_longTemp[1025];

// Grown by realloc and re-sorted after an insertion, so a pointer to an entry holds only until the
// next one is added. The array owns the user and dir strings of its entries.
homeDirCacheEntry *g_cache = nullptr;
std::size_t g_cacheCount = 0;

// One day in seconds. The age test uses >, so an entry aged exactly 86400 still counts as fresh
// and one aged 86401 does not.
constexpr std::time_t kFresh = 86400;

// Leaves an empty record that can be cleared again. The walk stops at the first NULL, so a partly
// built member list must keep its unused slots zeroed; getgrnamBody relies on this in its failure
// paths.
void clearGroup() {
    free(g_group.name);
    g_group.name = nullptr;
    if (g_group.members != nullptr) {
        for (char **m = g_group.members; *m != nullptr; ++m) free(*m);
        free(g_group.members);
    }
    g_group.members = nullptr;
    g_group.gid = 0;
}

// Wide path "WinNT://domain/name,kind" in an allocation of exactly its size; NULL (logged).
// A '/' or ',' in the domain or the name would make the path name another object (a '/' steps
// into a container, a ',' starts the class), so such names are refused: no account holds them.
wchar_t *objectPath(const char *domain, const char *name, const char *kind, const char *fn) {
    if (std::strpbrk(domain, "/,") != nullptr || std::strpbrk(name, "/,") != nullptr) {
        qn_log(LOG_ERR, "%s: the name %s\\%s cannot be a directory object", fn, domain, name);
        return nullptr;
    }
    char narrow[2048];
    int n = snprintf(narrow, sizeof narrow, "WinNT://%s/%s,%s", domain, name, kind);
    if (n < 0 || static_cast<std::size_t>(n) >= sizeof narrow) return nullptr;
    // With -1 as the source length the count includes the terminating zero, so the allocation
    // needs no extra element and the limit of 1025 allows 1024 characters of path.
    int len = plat::MultiByteToWideChar(plat::CP_ACP, 0, narrow, -1, nullptr, 0);
    if (len <= 0 || len > 1025) return nullptr;
    auto *w = static_cast<wchar_t *>(calloc(static_cast<std::size_t>(len), sizeof(wchar_t)));
    if (w == nullptr) {
        qn_log(LOG_ERR, "%s: %s() failed, %m.", fn, "calloc");
        return nullptr;
    }
    plat::MultiByteToWideChar(plat::CP_ACP, 0, narrow, -1, w, len);
    return w;
}

bool toAnsi(const wchar_t *w, char *buf, std::size_t len) {
    // A zero size would make WideCharToMultiByte report the size it needs instead of converting,
    // and that nonzero answer would pass for success below.
    if (len == 0) return false;
    int n = plat::WideCharToMultiByte(plat::CP_ACP, 0, w, -1, buf, static_cast<int>(len), nullptr,
                                      nullptr);
    // A text too long for the buffer also gives 0. The result is then an empty string and false,
    // not a shortened text.
    if (n == 0) buf[0] = '\0';
    return n != 0;
}

// Names compare without regard to case, so "Ann" and "ann" share an entry. Age is not looked at,
// which lets a caller find an expired entry and refresh it in place.
homeDirCacheEntry *findCacheEntry(const char *user) {
    for (std::size_t i = 0; i < g_cacheCount; ++i)
        if (strcasecmp(g_cache[i].user, user) == 0) return &g_cache[i];
    return nullptr;
}

int cmpCache(const void *a, const void *b) {
    return strcasecmp(static_cast<const homeDirCacheEntry *>(a)->user,
                      static_cast<const homeDirCacheEntry *>(b)->user);
}

// Steps of getUserHomeDir and getUserProfilePath from the name mapping to the bound user.
plat::AdsObject *bindUser(const char *user, const char *fn, bool traceBindFailure) {
    char account[40], domain[40];
    int rc = getOSUserName_(user, account, sizeof account, domain, sizeof domain);
    if (rc != 0) {
        qn_log(LOG_ERR, "%s: %s(%s) failed. %M", fn, "getOSUserName_", user);
        return nullptr;
    }
    wchar_t *path = objectPath(domain, account, "user", fn);
    if (path == nullptr) return nullptr;
    plat::HRESULT hr = plat::CoInitialize(nullptr);
    // S_FALSE means COM was already initialized on this thread, which serves as well. Another
    // result is logged, and the bind is still tried and decides the outcome.
    if (hr != plat::S_OK && hr != plat::S_FALSE) qn_log(LOG_ERR, "%s: CoInitialize failed", fn);
    plat::AdsObject *obj = nullptr;
    hr = plat::ADsGetObject(path, plat::IAdsUser, &obj);
    free(path);
    if (hr != plat::S_OK) {
        // The home directory lookup passes true, so its failed bind shows up only in a trace; the
        // profile lookup passes false and gets an error line. On success the caller owns the
        // object and must release it.
        if (!traceBindFailure)
            qn_log(LOG_ERR, "%s: ADsGetObject failed: 0x%x", fn, static_cast<unsigned>(hr));
        else if (getLogClassMask() & LC_TRACE)
            qn_log(LOG_DEBUG, "%s: ADsGetObject failed: 0x%x", fn, static_cast<unsigned>(hr));
        return nullptr;
    }
    return obj;
}

}  // namespace

static groupEntry *getgrnamBody(const char *name) {
    static const char kFn[] = "getgrnam";
    char group[40], domain[40];
    int rc = getOSUserName_(name, group, sizeof group, domain, sizeof domain);
    if (rc != 0) {
        if (getLogClassMask() & LC_AUTH)
            qn_log(LOG_DEBUG, "%s: %s(%s) failed. %M", kFn, "getOSUserName_", name ? name : "");
        return nullptr;
    }
    // This return and the one above come before the record is cleared, so a name that cannot be
    // mapped or is local leaves the previous group in place.
    if (strcmp(domain, ".") == 0) {
        qn_log(LOG_ERR, "%s: Local groups not currently supported", kFn);
        return nullptr;
    }
    // The previous record goes now; on any failure below the record is left empty.
    clearGroup();
    g_group.name = strdup(group);
    if (g_group.name == nullptr) return nullptr;
    int gid = -1;
    // The id is asked for with the caller's name, while the directory path below uses the mapped
    // domain and group.
    rc = getOSUid_(name, &gid);
    if (rc != 0) {
        if (getLogClassMask() & LC_TRACE)
            qn_log(LOG_DEBUG, "%s: %s(%s) failed. %M", kFn, "getOSUid_", name);
        clearGroup();
        return nullptr;
    }
    g_group.gid = gid;
    wchar_t *path = objectPath(domain, group, "group", kFn);
    if (path == nullptr) {
        clearGroup();
        return nullptr;
    }
    plat::AdsObject *obj = nullptr;
    plat::HRESULT hr = plat::ADsGetObject(path, plat::IAdsGroup, &obj);
    free(path);
    if (hr != plat::S_OK) {
        qn_log(LOG_ERR, "%s: ADsGetObject failed to get group %s: 0x%X", kFn, group,
               static_cast<unsigned>(hr));
        clearGroup();
        return nullptr;
    }
    plat::AdsEnum *members = nullptr;
    hr = plat::AdsMembers(obj, &members);
    if (hr != plat::S_OK) {
        plat::SetLastError(static_cast<plat::DWORD>(hr));
        qn_log(LOG_ERR, "%s: ADsGetObject failed to get group %s's members: %N", kFn, group);
        plat::AdsRelease(obj);
        clearGroup();
        return nullptr;
    }
    std::size_t size = 16, count = 0;
    // Zeroed memory keeps the list NULL-terminated at every moment of the filling, as clearGroup
    // needs when a later step fails.
    g_group.members = static_cast<char **>(calloc(size, sizeof(char *)));
    bool ok = g_group.members != nullptr;
    if (!ok) qn_log(LOG_ERR, "%s: %s() failed, %m.", kFn, "calloc");
    for (;;) {
        if (!ok) break;
        plat::AdsObject *item = nullptr;
        hr = plat::AdsEnumNext(members, &item);
        // S_FALSE is the normal end of the enumeration, so the members gathered so far are the
        // full list.
        if (hr == plat::S_FALSE) break;
        // A member that cannot be read (memory ran out) makes the list unknown, not shorter:
        // a caller that looks for an administrator must not miss one.
        if (hr != plat::S_OK) {
            ok = false;
            break;
        }
        plat::AdsObject *user = nullptr;
        hr = plat::AdsQueryInterface(item, plat::IAdsUser, &user);
        // E_NOINTERFACE means that the member is not a user, for example a nested group, and it is
        // passed over. Another error leaves open whether a user was missed, so the whole lookup
        // fails.
        if (hr != plat::S_OK && hr != plat::E_NOINTERFACE) ok = false;
        if (hr == plat::S_OK) {
            wchar_t *wname = nullptr;
            char member[512];
            if (plat::AdsGetName(user, &wname) != plat::S_OK ||
                !toAnsi(wname, member, sizeof member)) {
                ok = false;
            } else {
                char text[512];
                // A name that already carries a domain is kept; a bare one gets the group's
                // domain, so "ann" in a group of CORP becomes "CORP\ann".
                int n = strchr(member, '\\')
                            ? snprintf(text, sizeof text, "%s", member)
                            : snprintf(text, sizeof text, "%s\\%s", domain, member);
                if (n >= 0 && static_cast<std::size_t>(n) < sizeof text) {
                    // Grows while two slots are still free, so the terminator fits after the new
                    // entry. With 16 slots, the fifteenth member finds count at 14 and the array
                    // goes to 32. If realloc fails, the old array is still owned by g_group and is
                    // freed by clearGroup.
                    if (count >= size - 2) {
                        auto *grown = static_cast<char **>(
                            realloc(g_group.members, 2 * size * sizeof(char *)));
                        if (grown == nullptr) {
                            qn_log(LOG_ERR, "%s: %s() failed, %m.", kFn, "realloc");
                            ok = false;
                        } else {
                            g_group.members = grown;
                            // realloc leaves the added half undefined, so it is zeroed to keep the
                            // list terminated: slots 16 to 31 on the first growth.
                            memset(grown + size, 0, size * sizeof(char *));
                            size *= 2;
                        }
                    }
                    if (ok) {
                        g_group.members[count] = strdup(text);
                        if (g_group.members[count] == nullptr)
                            ok = false;
                        else
                            ++count;
                    }
                }
            }
            plat::SysFreeString(wname);
            plat::AdsRelease(user);
        }
        plat::AdsRelease(item);
    }
    // The loop is left by break on failure too, so the enumerator and the group object are
    // released here for both outcomes before ok is tested.
    plat::AdsEnumRelease(members);
    plat::AdsRelease(obj);
    if (!ok) {
        clearGroup();
        return nullptr;
    }
    g_group.members[count] = nullptr;
    return &g_group;
}

namespace {

// A passwd record is a user's: a name the account database knows as a group (or an alias, a
// domain) has none. Names it does not know stay with the mapping's answer.
bool knownAsOtherThanUser(const char *account, const char *domain) {
    char host[256];
    plat::DWORD hn = sizeof host;
    // The domain "." stands for this machine and is replaced by the computer name, so "." and
    // "ann" on host PC1 become "PC1\ann". If the computer name cannot be read, the "." stays.
    std::string full =
        std::string(strcmp(domain, ".") == 0 && plat::GetComputerNameA(host, &hn) ? host : domain) +
        "\\" + account;
    unsigned char sid[sizeof(plat::SID)];
    char dom[256];
    plat::DWORD cb = sizeof sid, cd = sizeof dom;
    plat::SID_NAME_USE use = plat::SidTypeUnknown;
    // A failed lookup gives false, so a name unknown to the account database does not stop
    // getpwnamBody. Only a successful lookup that reports another kind than user does.
    return plat::LookupAccountNameA(nullptr, full.c_str(), sid, &cb, dom, &cd, &use) &&
           use != plat::SidTypeUser;
}

}  // namespace

static passwdEntry *getpwnamBody(const char *name) {
    char account[40], domain[40];
    if (getOSUserName_(name, account, sizeof account, domain, sizeof domain) != 0) return nullptr;
    int uid = -1;
    if (getOSUid_(name, &uid) != 0) return nullptr;
    if (knownAsOtherThanUser(account, domain)) {
        qnerrno = QNE_BAD_USER;
        return nullptr;
    }
    plat::DWORD n = plat::GetTempPathA(sizeof g_tempDir, g_tempDir);
    // GetTempPathA returns 0 on failure and the needed size when the buffer is too small, so a
    // result at or above the buffer size means that no path was stored.
    if (n == 0 || n >= sizeof g_tempDir) return nullptr;
    memcpy(g_passwdName, account, strlen(account) + 1);
    // Resets the fields that are not set below, so password, gecos and shell are NULL in the
    // record returned.
    g_passwd = passwdEntry{};
    g_passwd.name = g_passwdName;
    g_passwd.uid = uid;
    g_passwd.gid = 0;
    g_passwd.dir = g_tempDir;
    return &g_passwd;
}

passwdEntry *lookupPasswdEntry(const char *name) {
    return getpwnam(name);
}

passwdEntry *getpwnamHome(const char *name) {
    passwdEntry *pw = getpwnam(name);
    if (pw == nullptr) return nullptr;
    // An account without a home directory can succeed with an empty text, which is treated like a
    // failure and falls back to the temporary directory. dir is changed in the shared record
    // itself, and the next successful getpwnam points it back to g_tempDir.
    if (getUserHomeDir(name, g_homeDir, sizeof g_homeDir) == 0 && g_homeDir[0] != '\0') {
        pw->dir = g_homeDir;
        return pw;
    }
    plat::DWORD n = plat::GetLongPathNameA(g_tempDir, g_longTemp, sizeof g_longTemp);
    // GetLongPathNameA reports failure and a short buffer the same way as GetTempPathA. The path
    // then stays in the form that getpwnam obtained.
    pw->dir = (n > 0 && n < sizeof g_longTemp) ? g_longTemp : g_tempDir;
    return pw;
}

homeDirCacheEntry *lookupHomeDirCache(const char *user, char *buf, std::size_t len) {
    // Emptied before the search, so a miss leaves an empty string and not the caller's old
    // contents.
    if (buf != nullptr && len > 0) buf[0] = '\0';
    if (user == nullptr) return nullptr;
    homeDirCacheEntry *e = findCacheEntry(user);
    // Only a directory that was copied is served. A lookup time later than now (the clock
    // stepped back) is expired: it cannot say how old the answer is.
    std::time_t now = plat::timeNow();
    if (e == nullptr || e->dir == nullptr || e->when > now || now - e->when > kFresh)
        return nullptr;
    if (buf != nullptr && len > 0 && e->dir != nullptr) snprintf(buf, len, "%s", e->dir);
    return e;
}

// Does not search for the user itself: a caller passes the result of findCacheEntry, since NULL
// for a user already present would add a second entry.
void updateHomeDirCache(homeDirCacheEntry *entry, const char *user, const char *dir) {
    if (entry != nullptr) {
        // The old text is freed before the copy is made, so dir must not point into this entry. If
        // the copy fails, dir stays NULL and lookupHomeDirCache treats the entry as a miss.
        free(entry->dir);
        entry->dir = dir ? strdup(dir) : nullptr;
        entry->when = plat::timeNow();
        return;
    }
    if (user == nullptr) return;
    auto *grown = static_cast<homeDirCacheEntry *>(
        realloc(g_cache, (g_cacheCount + 1) * sizeof(homeDirCacheEntry)));
    // A failed realloc leaves the old block valid, so its strings and the block are freed here and
    // the cache starts again empty. This costs later lookups a directory query, not their answer.
    if (grown == nullptr) {
        for (std::size_t i = 0; i < g_cacheCount; ++i) {
            free(g_cache[i].user);
            free(g_cache[i].dir);
        }
        free(g_cache);
        g_cache = nullptr;
        g_cacheCount = 0;
        return;
    }
    g_cache = grown;
    homeDirCacheEntry &e = g_cache[g_cacheCount];
    // The new slot is counted only after both copies succeed. With 3 entries and a failed strdup
    // the block has room for 4 but the count stays 3, so the unfinished slot is not searched.
    e.user = strdup(user);
    if (e.user == nullptr) return;
    e.dir = dir ? strdup(dir) : nullptr;
    if (dir != nullptr && e.dir == nullptr) {
        free(e.user);
        return;
    }
    e.when = plat::timeNow();
    ++g_cacheCount;
    qsort(g_cache, g_cacheCount, sizeof(homeDirCacheEntry), cmpCache);
}

static int getUserHomeDirBody(const char *user, char *buf, std::size_t len) {
    static const char kFn[] = "getUserHomeDir";
    bool trace = (getLogClassMask() & LC_TRACE) != 0;
    if (user == nullptr) {
        if (trace) qn_log(9, "%s: failed, user=NULL", kFn);
        return -1;
    }
    // The cache is asked before the environment variable below, so a fresh cached directory is
    // still returned when the directory lookup is switched off.
    if (homeDirCacheEntry *cached = lookupHomeDirCache(user, buf, len)) {
        // A path that does not fit the buffer fails, as it does when it is not cached.
        if (len > 0 && std::strlen(cached->dir) < len) return 0;
        if (buf != nullptr && len > 0) buf[0] = '\0';
        return -1;
    }
    const char *skip = getenv("SKIP_WIN_HOMEDIR");
    if (skip != nullptr && (strcasecmp(skip, "y") == 0 || strcasecmp(skip, "yes") == 0)) {
        if (trace) qn_log(LOG_DEBUG, "%s: We no longer get user(%s) home directory.", kFn, user);
        return -1;
    }
    plat::AdsObject *obj = bindUser(user, kFn, true);
    if (obj == nullptr) return -1;
    wchar_t *home = nullptr;
    plat::HRESULT hr = plat::AdsGetHomeDirectory(obj, &home);
    plat::AdsRelease(obj);
    if (hr != plat::S_OK) {
        if (trace) qn_log(LOG_DEBUG, "%s: get user(%s) home directory failed.", kFn, user);
        return -1;
    }
    bool ok = toAnsi(home, buf, len);
    plat::SysFreeString(home);
    if (!ok) return -1;
    // The miss above may mean an expired entry, so it is searched for again and refreshed, with a
    // new one added only if none exists. Failed lookups return earlier and are not stored, so the
    // next call asks the directory again.
    updateHomeDirCache(findCacheEntry(user), user, buf);
    return 0;
}

static int getUserProfilePathBody(const char *user, char *buf, std::size_t len) {
    static const char kFn[] = "getUserProfilePath";
    if (user == nullptr) {
        if (getLogClassMask() & LC_TRACE) qn_log(9, "%s: failed, user=NULL", kFn);
        return -1;
    }
    // Profile paths are not cached, so each call with a user name goes through the mapping and the
    // bind.
    plat::AdsObject *obj = bindUser(user, kFn, false);
    if (obj == nullptr) return -1;
    wchar_t *profile = nullptr;
    plat::HRESULT hr = plat::AdsGetProfile(obj, &profile);
    plat::AdsRelease(obj);
    if (hr != plat::S_OK) {
        qn_log(LOG_ERR, "%s: get user(%s) profile failed.", kFn, user);
        return -1;
    }
    bool ok = toAnsi(profile, buf, len);
    plat::SysFreeString(profile);
    return ok ? 0 : -1;
}

void printGroup(const char *name) {
    groupEntry *g = getgrnam(name);
    if (g == nullptr) {
        fprintf(stderr, "Error getting group %s\n", name ? name : "");
        return;
    }
    printf("Name: %s\n", g->name);
    printf("GID: %d\n", g->gid);
    printf("Members:\n");
    for (int i = 0; g->members[i] != nullptr; ++i) printf("[%d] %s\n", i, g->members[i]);
}

void printHomeDir(const char *name) {
    // Set to empty because some failures, such as a NULL name, return without writing the buffer,
    // and the text is printed whatever the result.
    char dir[512] = "";
    int rc = getUserHomeDir(name, dir, sizeof dir);
    printf("Dir for %s: [%d] %s\n", name ? name : "", rc, dir);
}

// The lookups are C-style calls: a memory failure anywhere below them is their failure.
passwdEntry *getpwnam(const char *name) {
    return noThrow([&] { return getpwnamBody(name); },
                   [] {
                       qnerrno = QNE_NO_MEM;
                       return static_cast<passwdEntry *>(nullptr);
                   });
}

groupEntry *getgrnam(const char *name) {
    return noThrow([&] { return getgrnamBody(name); },
                   [] {
                       // Memory may run out with the record half filled, so it is emptied before
                       // the failure is reported.
                       clearGroup();
                       qnerrno = QNE_NO_MEM;
                       return static_cast<groupEntry *>(nullptr);
                   });
}

int getUserHomeDir(const char *user, char *buf, std::size_t len) {
    return noThrow([&] { return getUserHomeDirBody(user, buf, len); },
                   [&] {
                       // The caller sees an empty string, not a partial path, when memory runs
                       // out.
                       if (buf != nullptr && len > 0) buf[0] = '\0';
                       qnerrno = QNE_NO_MEM;
                       return -1;
                   });
}

int getUserProfilePath(const char *user, char *buf, std::size_t len) {
    return noThrow([&] { return getUserProfilePathBody(user, buf, len); },
                   [&] {
                       if (buf != nullptr && len > 0) buf[0] = '\0';
                       qnerrno = QNE_NO_MEM;
                       return -1;
                   });
}

}  // namespace qrn
