// User identity mapping: the binding of the five operations, the built-in rules, passwd-style
// lookups and the user cache, the domain list and SIDs.
#include "winnt/identity.h"

#include <strings.h>
#include <sys/stat.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/confenv.h"
#include "base/error.h"
#include "base/hash.h"
#include "base/log.h"
#include "base/strutil.h"
#include "base/timetext.h"
#include "net/fdio.h"
#include "plat/fs.h"
#include "plat/os.h"
#include "plat/sync.h"
#include "plat/thread.h"
#include "winnt/account.h"
#include "winnt/secdesc.h"

namespace qrn {

namespace {

// The one binding of the process. idLibReady has initIdLib fill it on first use, the five wrappers
// with a trailing underscore call through its slots, and getIdLibTable hands out its address, not
// a copy.
idLibTable g_idLib;
// With 1, defGetQRNUser and defGetQRNUserByName keep the domain prefix even where QRN_USER_DOMAIN
// lists that domain; with 0 they drop it. setKeepDomain4BaseCmd admits no other value.
int g_keepDomain4BaseCmd = 0;

// Lifetimes in seconds for getpwqrnuserEnh: a found user is kept for a day, a failed lookup for
// only a minute, so that a newly created account is noticed soon.
constexpr std::time_t kCacheHit = 86400;
constexpr std::time_t kCacheMiss = 60;
HashTab g_userCache;
bool g_userCacheMade = false;

bool trace() {
    return (getLogClassMask() & LC_TRACE) != 0;
}

// The entries of QRN_USER_DOMAIN (separated by blanks or colons), in order.
std::vector<std::string> userDomains() {
    // An unset variable gives an empty list. The variable is read and split again on each call, so
    // a changed value takes effect at the next one.
    std::vector<std::string> out;
    const char *list = paramValue(QRN_USER_DOMAIN);
    if (list == nullptr) return out;
    std::string word;
    for (const char *p = list;; ++p) {
        // The closing NUL is handled as a separator too, which pushes the last word before the
        // loop ends. Empty words are dropped: "CORP: .  LAB" gives CORP, . and LAB.
        if (*p == '\0' || *p == ' ' || *p == '\t' || *p == ':') {
            if (!word.empty()) out.push_back(word);
            word.clear();
            if (*p == '\0') break;
        } else {
            word += *p;
        }
    }
    return out;
}

// Copies text into buf of len bytes; false (buf emptied) when it does not fit.
bool fitCopy(char *buf, int len, const std::string &text) {
    if (buf == nullptr || len < 1) return false;
    // The NUL needs a byte of its own, hence >=: with len 5, "CORP" fits and a five-character text
    // does not. Nothing is ever cut short, since a shortened name could denote another account.
    if (text.size() >= static_cast<size_t>(len)) {
        buf[0] = '\0';
        return false;
    }
    std::memcpy(buf, text.c_str(), text.size() + 1);
    return true;
}

// Takes a null buffer or a length below 1, so the built-in operations can call it before they
// check their arguments and a failure leaves no old text behind.
void clearBuf(char *buf, int len) {
    if (buf != nullptr && len > 0) std::memset(buf, 0, static_cast<size_t>(len));
}

// size is a by-value copy because the call writes the length back through the pointer. The callers
// pass 16 bytes, room for a 15-character NetBIOS computer name and its NUL.
bool computerName(char *buf, plat::DWORD size) {
    return plat::GetComputerNameA(buf, &size) != 0;
}

// Fills all five slots together, so built-in rules are never mixed with functions of a site
// library.
void installBuiltins() {
    g_idLib.getQRNUser = defGetQRNUser;
    g_idLib.getQRNUserByName = defGetQRNUserByName;
    g_idLib.getQRNUserByUid = defGetQRNUserByUid;
    g_idLib.getOSUserName = defGetOSUserName;
    g_idLib.getOSUid = defGetOSUid;
}

// The site library is used only when the Administrators alias owns it, it has an access list and
// no other account may write its data.
bool siteLibraryIsSafe(const char *fn, const char *path) {
    // The descriptor is heap data that must be released on every path after this point; the checks
    // below therefore set ok and fall through to the one free instead of returning.
    secDescInfo *sd = getQNSecurityDescriptor(nullptr, path, SD_OBJ_FILE);
    if (sd == nullptr) {
        qn_log(LOG_ERR, "getQNSecurityDescriptor failed.");
        return false;
    }
    char admin[40] = "";
    bool ok = true;
    // An administrators' group name that cannot be found counts as a failed check, because the
    // owner then has nothing to be compared with.
    if (!getAdminGroupName(admin) || strcasecmp(sd->owner, admin) != 0) {
        qn_log(LOG_WARNING, "%s: Library %s is owned by %s, it must be owned by admin.", fn, path,
               sd->owner);
        // A negative aceCount, tested next, stands for a file without an access list, which is
        // open to everybody. A count of 0 is a list that grants nothing, and it passes the loop
        // below.
        ok = false;
    } else if (sd->aceCount < 0) {
        qn_log(LOG_WARNING, "%s: WARNING: Library %s allow all access.", fn, path);
        ok = false;
    } else {
        // The owner's own entries may hold the write right; the first entry that gives it to
        // another name settles the matter. Names are compared without regard to case.
        for (int i = 0; i < sd->aceCount; ++i) {
            if ((sd->aces[i].mask & plat::FILE_WRITE_DATA) != 0 &&
                strcasecmp(sd->aces[i].name, sd->owner) != 0) {
                qn_log(LOG_WARNING, "%s: WARNING: others has write permission to Library %s.", fn,
                       path);
                ok = false;
                break;
            }
        }
    }
    freeQNSecurityDescriptor(sd);
    return ok;
}

}  // namespace

// ---- binding ----

int initIdLib() {
    static const char kFn[] = "initIdLib";
    // Set before any work, so idLibReady runs the binding once whatever the outcome. A failure is
    // remembered in failed and is not tried again by later calls.
    g_idLib.initialised = 1;
    const char *dir = paramValue(QRN_SERVERDIR);
    if (dir == nullptr) {
        if (trace()) qn_log(LOG_DEBUG, "%s: No id library found, using defaults", kFn);
        installBuiltins();
        return 0;
    }
    std::string path = std::string(dir) + "\\tavid.dll";
    // Empties the slots and marks the table as failed. This is a different outcome from falling
    // back to the built-in rules: every wrapper then reports QNE_INTERNAL, so a rejected or
    // incomplete library is not silently replaced by other mapping rules.
    auto fail = [&]() {
        g_idLib.failed = 1;
        g_idLib.getQRNUser = nullptr;
        g_idLib.getQRNUserByName = nullptr;
        g_idLib.getQRNUserByUid = nullptr;
        g_idLib.getOSUserName = nullptr;
        g_idLib.getOSUid = nullptr;
        return -1;
    };
    struct stat st;
    if (plat::fsStat(path.c_str(), &st) != 0) {
        // Nothing there to check: the built-in rules, and nothing is loaded.
        if (getLogClassMask() & (LC_EXEC | LC_TRACE))
            qn_log(LOG_DEBUG, "%s: %s() failed, %m.", kFn, "stat");
        installBuiltins();
        return 0;
    }
    // The ownership and access checks must come before libOpen_, since loading a library can
    // already run code in it.
    if (!siteLibraryIsSafe(kFn, path.c_str())) return fail();
    if (trace()) qn_log(LOG_DEBUG, "%s: Loading library from path %s", kFn, path.c_str());
    char mapped[4096];
    // A path that cannot be mapped is treated like a library that does not open: both lead to the
    // built-in rules and not to the failed state.
    void *lib = plat::mapPath(path.c_str(), mapped, sizeof mapped) < 0 ? nullptr : libOpen_(mapped);
    if (lib == nullptr) {
        if (trace()) qn_log(LOG_DEBUG, "%s: No id library loaded (%k), using defaults", kFn);
        installBuiltins();
        return 0;
    }
    g_idLib.lib = lib;
    // The order is a contract with the casts below: syms[i] belongs to kNames[i], so an added or
    // moved name needs the matching change there and in the loop bound.
    static const char *const kNames[] = {"getQRNUser_", "getQRNUserByName_", "getQRNUserByUid_",
                                         "getOSUserName_", "getOSUid_"};
    void *syms[5];
    for (int i = 0; i < 5; ++i) {
        syms[i] = libSymbol_(lib, kNames[i]);
        // All five symbols are required. They are collected in syms first, so the slots are
        // assigned only once the whole set has been found.
        if (syms[i] == nullptr) {
            qn_log(LOG_ERR, "%s: Error loading symbol %s from library %s: %k", kFn, kNames[i],
                   path.c_str());
            return fail();
        }
    }
    // The casts cannot verify the exported functions. Each must have exactly the parameters of its
    // slot and return 0 or an error number, which slotResult relies on.
    g_idLib.getQRNUser = reinterpret_cast<decltype(g_idLib.getQRNUser)>(syms[0]);
    g_idLib.getQRNUserByName = reinterpret_cast<decltype(g_idLib.getQRNUserByName)>(syms[1]);
    g_idLib.getQRNUserByUid = reinterpret_cast<decltype(g_idLib.getQRNUserByUid)>(syms[2]);
    g_idLib.getOSUserName = reinterpret_cast<decltype(g_idLib.getOSUserName)>(syms[3]);
    g_idLib.getOSUid = reinterpret_cast<decltype(g_idLib.getOSUid)>(syms[4]);
    return 0;
}

int idLibReady() {
    // Binding is put off until the first identity call. A result of 0 means the slots are null and
    // must not be called, which is why each wrapper tests this first.
    if (!g_idLib.initialised) initIdLib();
    return g_idLib.failed ? 0 : 1;
}

const idLibTable *getIdLibTable() {
    return &g_idLib;
}

namespace {

// The slots return an error number directly, while the wrappers promise -1 with qnerrno. When
// defGetOSUid returns 29, for example, getOSUid_ returns -1 and qnerrno is 29. Success leaves
// qnerrno as it was.
int slotResult(int rc) {
    if (rc == 0) return 0;
    qnerrno = rc;
    return -1;
}

int bindingFailed() {
    qnerrno = QNE_INTERNAL;
    return -1;
}

}  // namespace

int getQRNUser_(char *buf, int len) {
    if (!idLibReady()) return bindingFailed();
    return slotResult(g_idLib.getQRNUser(buf, len));
}

int getQRNUserByName_(const char *osUser, const char *domain, char *buf, int len) {
    if (!idLibReady()) return bindingFailed();
    return slotResult(g_idLib.getQRNUserByName(osUser, domain, buf, len));
}

int getQRNUserByUid_(int uid, char *buf, int len) {
    if (!idLibReady()) return bindingFailed();
    return slotResult(g_idLib.getQRNUserByUid(uid, buf, len));
}

int getOSUserName_(const char *user, char *osUser, int osLen, char *domain, int domLen) {
    if (!idLibReady()) return bindingFailed();
    return slotResult(g_idLib.getOSUserName(user, osUser, osLen, domain, domLen));
}

int getOSUid_(const char *user, int *uid) {
    if (!idLibReady()) return bindingFailed();
    return slotResult(g_idLib.getOSUid(user, uid));
}

// ---- built-in operations ----

int defGetQRNUser(char *buf, int len) {
    static const char kFn[] = "defGetQRNUser";
    clearBuf(buf, len);
    if (buf == nullptr || len < 1) return 3;
    plat::HANDLE token = getCallerToken();
    // getCallerToken and getTokenUserInfo report through qnerrno, but a slot must return its
    // error. The fallback 86 keeps a failure from being returned as 0, which slotResult would take
    // for success.
    if (token == 0) return qnerrno ? qnerrno : 86;
    plat::TOKEN_USER *user = getTokenUserInfo(token);
    // The user information is a separate heap block, so the token can be closed at once, before
    // the result is even tested, and no later return has to care about it.
    plat::CloseHandle(token);
    if (user == nullptr) return qnerrno ? qnerrno : 86;
    char host[16];
    if (!computerName(host, sizeof host)) {
        freeTokenUserInfo(user);
        return 83;
    }
    char account[40], domain[40];
    plat::DWORD ca = sizeof account, cd = sizeof domain;
    plat::SID_NAME_USE use;
    bool found =
        plat::LookupAccountSidA(nullptr, user->User.Sid, account, &ca, domain, &cd, &use) != 0;
    // user->User.Sid points into this block, so the block must live until the account lookup above
    // is done.
    freeTokenUserInfo(user);
    if (!found) return 86;
    // Accounts of this computer get the domain ".", so QRN_USER_DOMAIN must contain "." for a
    // local user to count as listed. On host PC1, PC1\jane becomes .\jane, or plain jane if "." is
    // listed.
    if (strcasecmp(domain, host) == 0) std::strcpy(domain, ".");
    // Publishes the caller's domain to the process environment. defGetOSUserName reads it back to
    // give a name without a domain the domain of the current user.
    putEnv("QRN_EXECUTE_DOMAIN", domain);
    const char *map = getenv("QRN_ACCOUNT_MAP");
    // Only the first five characters of the setting are compared, and only the account part is
    // lowered, not the domain.
    if (map != nullptr && strncasecmp(map, "lower", 5) == 0) strToLower(account);
    std::string name = (g_keepDomain4BaseCmd == 0 && isUserDomainListed(domain))
                           ? std::string(account)
                           : std::string(domain) + "\\" + account;
    if (!fitCopy(buf, len, name)) return 3;
    upperDomainName(buf);
    if (trace()) {
        const char *exec = getenv("QRN_EXECUTE_DOMAIN");
        qn_log(LOG_DEBUG, "keepDomain4BaseCmd=%d", g_keepDomain4BaseCmd);
        qn_log(LOG_DEBUG, "%s QRN_EXECUTE_DOMAIN=%s", kFn, exec ? exec : "not defined");
        qn_log(LOG_DEBUG, "%s(win) qrnUserName is %s ", kFn, buf);
    }
    return 0;
}

int defGetQRNUserByName(const char *osUser, const char *domain, char *buf, int len) {
    clearBuf(buf, len);
    if (osUser == nullptr || domain == nullptr || buf == nullptr || len < 1) return 3;
    // A listed domain is left out because defGetOSUserName can find it again from the list. An
    // unlisted one has to stay in the name: with only CORP listed, CORP and jane give jane, but
    // LAB and jane give LAB\jane.
    std::string name = (g_keepDomain4BaseCmd == 0 && isUserDomainListed(domain))
                           ? std::string(osUser)
                           : std::string(domain) + "\\" + osUser;
    if (!fitCopy(buf, len, name)) return 3;
    upperDomainName(buf);
    return 0;
}

int defGetQRNUserByUid(int uid, char *buf, int len) {
    clearBuf(buf, len);
    if (buf == nullptr || len < 1) return 3;
    // A uid is only the last part of a SID and says nothing of its domain, so without a domain
    // list there is nothing to search.
    if (paramValue(QRN_USER_DOMAIN) == nullptr) return 3;
    for (const std::string &d : userDomains()) {
        auto *dom = static_cast<plat::SID *>(getDomainSid(d.c_str()));
        if (dom == nullptr) continue;
        int n = dom->SubAuthorityCount;
        // The account SID needs one sub-authority more than the domain's, and a SID built by the
        // call below has at most 8, so the domain may bring 1 to 7.
        if (n == 0 || n >= 8) {
            freeUserSid(dom);
            return 83;
        }
        plat::DWORD sub[8] = {};
        for (int i = 0; i < n; ++i) sub[i] = dom->SubAuthority[i];
        // Appends the uid as the last sub-authority, the reverse of what defGetOSUid does. A
        // domain SID with 4 sub-authorities fills sub[0] to sub[3], and uid 1001 goes into sub[4],
        // giving a count of 5.
        sub[n] = static_cast<plat::DWORD>(uid);
        plat::PSID account = nullptr;
        bool made = plat::AllocateAndInitializeSid(
                        &dom->IdentifierAuthority, static_cast<plat::BYTE>(n + 1), sub[0], sub[1],
                        sub[2], sub[3], sub[4], sub[5], sub[6], sub[7], &account) != 0;
        // Two allocators are in play: the domain SID comes from malloc and goes to freeUserSid,
        // while the account SID comes from AllocateAndInitializeSid and goes to FreeSid. They must
        // not be swapped.
        freeUserSid(dom);
        if (!made) return 86;
        char name[40], domain[40];
        plat::DWORD cn = sizeof name, cd = sizeof domain;
        plat::SID_NAME_USE use;
        bool found = plat::LookupAccountSidA(nullptr, account, name, &cn, domain, &cd, &use) != 0;
        plat::FreeSid(account);
        // An unknown SID only means that this domain has no such account, so the next one is
        // tried. Where two domains use the same uid, the one listed first wins.
        if (!found) continue;
        char host[16];
        if (!computerName(host, sizeof host)) return 86;
        if (strcasecmp(domain, host) == 0) std::strcpy(domain, ".");
        if (defGetQRNUserByName(name, domain, buf, len) == 0) return 0;
    }
    return 3;
}

int defGetOSUserName(const char *user, char *osUser, int osLen, char *domain, int domLen) {
    static const char kFn[] = "defGetOSUserName";
    clearBuf(osUser, osLen);
    clearBuf(domain, domLen);
    if (user == nullptr) return 29;
    if (osUser == nullptr || domain == nullptr || osLen < 1 || domLen < 1) return 3;
    const char *slash = sjisStrchr(user, '\\');
    std::string dom, account;
    // An explicit domain is taken as written and need not be listed: CORP\jane gives CORP and
    // jane. An empty part on either side of the backslash is refused with 29.
    if (slash != nullptr) {
        dom.assign(user, slash);
        account = slash + 1;
        if (!fitCopy(domain, domLen, dom) || !fitCopy(osUser, osLen, account)) {
            clearBuf(osUser, osLen);
            clearBuf(domain, domLen);
            return 3;
        }
        if (dom.empty() || account.empty()) return 29;
    } else {
        if (paramValue(QRN_USER_DOMAIN) == nullptr) return 29;
        const char *exec = getenv("QRN_EXECUTE_DOMAIN");
        // For a bare name the caller's own domain comes first, provided it is listed; it saves a
        // search and settles which account is meant when several domains know the name. Otherwise
        // the first listed domain that has the user is taken.
        if (exec != nullptr && isUserDomainListed(exec)) {
            dom = exec;
        } else {
            char *found = findUserDomain(user);
            if (found == nullptr) return 29;
            dom = found;
            free(found);
        }
        account = user;
        if (!fitCopy(domain, domLen, dom) || !fitCopy(osUser, osLen, account)) {
            clearBuf(osUser, osLen);
            clearBuf(domain, domLen);
            return 3;
        }
    }
    if (trace()) {
        const char *exec = getenv("QRN_EXECUTE_DOMAIN");
        qn_log(LOG_DEBUG, "%s qrnusername=%s", kFn, user);
        qn_log(LOG_DEBUG, "%s QRN_EXECUTE_DOMAIN=%s", kFn, exec ? exec : "not defined");
        qn_log(LOG_DEBUG, "%s osUserName is %s and domainName is %s  ", kFn, osUser, domain);
    }
    return 0;
}

int defGetOSUid(const char *user, int *uid) {
    if (uid == nullptr) return 3;
    *uid = -1;
    char account[40], domain[40];
    int rc = defGetOSUserName(user, account, sizeof account, domain, sizeof domain);
    if (rc != 0) return rc;
    // The domain may still be "." here; getUserSidInDomain puts the computer's name in its place.
    auto *sid = static_cast<plat::SID *>(getUserSidInDomain(account, domain));
    if (sid == nullptr) return 29;
    // The last sub-authority identifies the account within its domain: S-1-5-21-1-2-3-1001 gives
    // uid 1001. A SID without sub-authorities leaves -1 with result 0, so callers must also check
    // for a negative uid, as getAuthByName_ does.
    if (sid->SubAuthorityCount > 0)
        *uid = static_cast<int>(sid->SubAuthority[sid->SubAuthorityCount - 1]);
    freeUserSid(sid);
    return 0;
}

// ---- passwd-style lookups ----

passwdEntry *getpwnamRetry(const char *name) {
    // One immediate second try and no pause; getpwqrnuserRetry adds the waiting on top of this.
    passwdEntry *pw = getpwnam(name);
    return pw != nullptr ? pw : getpwnam(name);
}

groupEntry *getgrnamRetry(const char *name) {
    groupEntry *gr = getgrnam(name);
    return gr != nullptr ? gr : getgrnam(name);
}

passwdEntry *getpwqrnuser_(const char *name) {
    passwdEntry *pw = getpwnamRetry(name);
    if (pw == nullptr) qnerrno = QNE_BAD_USER;
    return pw;
}

passwdEntry *getpwqrnuserHome(const char *name) {
    passwdEntry *pw = getpwnamHome(name);
    if (pw == nullptr) qnerrno = QNE_BAD_USER;
    return pw;
}

passwdEntry *getpwqrnuserRetry(const char *name, const char *caller) {
    // The setting is read once per process. An unset, non-numeric or negative value gives 3; 0 is
    // valid and means a single round without waiting.
    static int retries = -1;
    if (retries < 0) {
        const char *v = paramValue(QRN_GETPWNAM_RETRY);
        retries = (v != nullptr && isIntString(v)) ? std::atoi(v) : 3;
        if (retries < 0) retries = 3;
    }
    for (int i = 0;; ++i) {
        passwdEntry *pw = getpwqrnuser_(name);
        if (pw != nullptr) return pw;
        if (getLogClassMask() & LC_EXEC)
            qn_log(LOG_DEBUG1, "%s: getpwqrnuser_(%s) failed %d times:%m", caller ? caller : "",
                   name ? name : "", i);
        // The count is of repeats, not of rounds: with 3 there are four rounds and three pauses of
        // a second, and each failed round asks getpwnam twice. The test comes before the sleep so
        // that the last failure returns at once.
        if (i >= retries) return nullptr;
        plat::Sleep(1000);
    }
}

int updateUserCacheEntry(userCacheRecord *record, const passwdEntry *entry) {
    if (record == nullptr) return 3;
    passwdEntry *copy = nullptr;
    // A null entry is valid input and records a failed lookup: copy stays null and only the time
    // is stored.
    if (entry != nullptr) {
        // The new copy is complete before the old one is released, so running out of memory leaves
        // the record unchanged. Only name, uid and gid are filled in; the other fields stay zero.
        copy = static_cast<passwdEntry *>(calloc(1, sizeof *copy));
        char *name = copy ? strdup(entry->name ? entry->name : "") : nullptr;
        if (name == nullptr) {
            free(copy);
            qn_log(LOG_ERR, "%s: %s() failed, %m.", "updateUserCacheEntry", "calloc");
            return 98;
        }
        copy->name = name;
        copy->uid = entry->uid;
        copy->gid = entry->gid;
    }
    // The record owns its copy. A pointer that getpwqrnuserEnh returned from the cache ends here,
    // so callers must not keep it across a later lookup of the same name.
    freeUserCacheCopy(record->entry);
    record->entry = copy;
    record->when = plat::timeNow();
    return 0;
}

void freeUserCacheCopy(passwdEntry *copy) {
    if (copy == nullptr) return;
    free(copy->name);
    free(copy);
}

passwdEntry *getpwqrnuserEnh(const char *name) {
    static const char kFn[] = "getpwqrnuserEnh";
    if (name == nullptr) {
        qnerrno = QNE_BAD_USER;
        return nullptr;
    }
    if (!g_userCacheMade) {
        if (trace()) qn_log(LOG_DEBUG3, "%s: initFlag, h_initTab", kFn);
        h_initTab(&g_userCache, 10000);
        g_userCacheMade = true;
    }
    int isNew = 0;
    // Gives the entry for the name, adding one if needed. An entry whose value is still null has
    // no record yet and goes straight to the lookup.
    HashEnt *ent = h_addEnt_(&g_userCache, name, &isNew);
    std::time_t now = plat::timeNow();
    if (ent != nullptr && ent->value != nullptr) {
        auto *rec = static_cast<userCacheRecord *>(ent->value);
        // A lookup time later than now (the clock stepped back) is expired: it cannot say how
        // old the answer is.
        bool sane = rec->when <= now;
        // A user stored at time 1000 is answered from the cache up to 87399 and looked up again
        // from 87400; a miss stored at 1000 holds up to 1059.
        if (sane && rec->entry != nullptr && now - rec->when < kCacheHit) return rec->entry;
        if (sane && rec->entry == nullptr && now - rec->when < kCacheMiss) {
            qnerrno = QNE_BAD_USER;
            return nullptr;
        }
    }
    passwdEntry *pw = getpwqrnuser_(name);
    // Kept because the cache work below may change qnerrno, and the caller should see the outcome
    // of the lookup itself.
    int saved = qnerrno;
    if (ent == nullptr) {
        qn_log(LOG_ERR, "%s: h_addEnt_() failed", kFn);
        // Trouble with the cache does not spoil the answer: here and below pw is still returned.
        // With QNE_ALLOC set the result may be non-null, so callers must judge by the pointer and
        // not by qnerrno.
        return pw;
    }
    auto *rec = static_cast<userCacheRecord *>(ent->value);
    if (rec == nullptr) {
        rec = static_cast<userCacheRecord *>(calloc(1, sizeof *rec));
        if (rec == nullptr) {
            qn_log(LOG_ERR, "%s: %s() failed, %m.", kFn, "calloc");
            qnerrno = QNE_ALLOC;
            return pw;
        }
        ent->value = rec;
    }
    if (updateUserCacheEntry(rec, pw) != 0) {
        qnerrno = QNE_ALLOC;
        return pw;
    }
    qnerrno = saved;
    return pw;
}

// ---- names and domains ----

int setKeepDomain4BaseCmd(int v) {
    // 3 cannot be confused with a former value, which is 0 or 1. The former value is returned so
    // that a caller can put it back afterwards.
    if (v != 0 && v != 1) return 3;
    int old = g_keepDomain4BaseCmd;
    g_keepDomain4BaseCmd = v;
    return old;
}

int isUserDomainListed(const char *domain) {
    if (domain == nullptr) return 0;
    for (const std::string &d : userDomains())
        if (strcasecmp(d.c_str(), domain) == 0) return 1;
    return 0;
}

int isUserNameDomainListed(const char *name) {
    if (name == nullptr) return 0;
    char copy[80];
    // The copy holds at most 79 characters and is cut at the first backslash. Without a backslash
    // the whole text is compared with the domain list.
    std::snprintf(copy, sizeof copy, "%s", name);
    char *slash = std::strchr(copy, '\\');
    if (slash != nullptr) *slash = '\0';
    return isUserDomainListed(copy);
}

const char *stripUserDomain_(const char *name) {
    if (name == nullptr) return name;
    const char *slash = std::strchr(name, '\\');
    if (slash == nullptr) return name;
    std::string domain(name, slash);
    // The result points into name and lives only as long as it does. With CORP listed, CORP\jane
    // gives jane, while LAB\jane comes back whole, so users of unlisted domains stay distinct.
    return isUserDomainListed(domain.c_str()) ? slash + 1 : name;
}

char *findUserDomain(const char *user) {
    if (user == nullptr || paramValue(QRN_USER_DOMAIN) == nullptr) return nullptr;
    for (const std::string &d : userDomains()) {
        std::string domain = d;
        if (d == ".") {
            char host[16];
            if (!computerName(host, sizeof host)) return nullptr;
            domain = host;
        }
        // The limit covers domain, backslash and user together, without the NUL. A longer name
        // ends the search with null; the remaining domains are not tried.
        if (domain.size() + 1 + std::strlen(user) > 80) return nullptr;
        std::string full = domain + "\\" + user;
        plat::DWORD cb = 0, cd = 0;
        plat::SID_NAME_USE use;
        plat::LookupAccountNameA(nullptr, full.c_str(), nullptr, &cb, nullptr, &cd, &use);
        // The call passes no buffers, so for an existing account it fails with this error, and
        // that is the sign of a match. The entry is returned as listed, "." included, in a heap
        // copy that the caller frees.
        if (plat::GetLastError() == plat::ERROR_INSUFFICIENT_BUFFER) return strdup(d.c_str());
    }
    return nullptr;
}

// ---- SIDs and tokens ----

namespace {

// The SID of an account or domain name and its kind; NULL with qnerrno.
plat::PSID lookupSid(const char *name, plat::SID_NAME_USE *use) {
    plat::DWORD cb = 0, cd = 0;
    // The first call only asks for the sizes and is expected to fail for want of a buffer. Success
    // without any buffer makes no sense and is reported as an internal error.
    if (plat::LookupAccountNameA(nullptr, name, nullptr, &cb, nullptr, &cd, use)) {
        qnerrno = QNE_INTERNAL;
        return nullptr;
    }
    plat::DWORD err = plat::GetLastError();
    if (err != plat::ERROR_INSUFFICIENT_BUFFER) {
        // 29 tells callers that no such account exists; 86 covers every other system failure.
        qnerrno = err == plat::ERROR_NONE_MAPPED ? 29 : 86;
        return nullptr;
    }
    plat::PSID sid = malloc(cb);
    char *dom = static_cast<char *>(malloc(cd));
    if (sid == nullptr || dom == nullptr) {
        free(sid);
        free(dom);
        qnerrno = QNE_NO_MEM;
        return nullptr;
    }
    bool ok = plat::LookupAccountNameA(nullptr, name, sid, &cb, dom, &cd, use) != 0;
    // The domain name is required by the call but not used here, so it is freed whatever the
    // outcome. The SID goes to the caller, to be released with freeUserSid.
    free(dom);
    if (!ok) {
        free(sid);
        qnerrno = QNE_SYS;
        return nullptr;
    }
    return sid;
}

// The domain as named, "." standing for this computer; false (error 86) where the computer's
// name cannot be had.
bool resolveDomain(const char *domain, std::string *out) {
    *out = domain;
    if (*out == ".") {
        char host[16];
        if (!computerName(host, sizeof host)) {
            qnerrno = QNE_SYS;
            return false;
        }
        *out = host;
    }
    return true;
}

}  // namespace

plat::PSID getUserSid(const char *user, const char *domain) {
    return getUserSidInDomain(user, domain);
}

plat::PSID getUserSidInDomain(const char *user, const char *domain) {
    if (user == nullptr || domain == nullptr) {
        qnerrno = QNE_BAD_USER;
        return nullptr;
    }
    std::string dom;
    if (!resolveDomain(domain, &dom)) return nullptr;
    std::string full = dom + "\\" + user;
    return getAccountSid(full.c_str());
}

plat::PSID getAccountSid(const char *name) {
    if (name == nullptr) {
        qnerrno = QNE_BAD_USER;
        return nullptr;
    }
    plat::SID_NAME_USE use;
    return lookupSid(name, &use);
}

plat::PSID getDomainSid(const char *domain) {
    if (domain == nullptr) {
        qnerrno = QNE_INTERNAL;
        return nullptr;
    }
    std::string dom;
    if (!resolveDomain(domain, &dom)) return nullptr;
    plat::SID_NAME_USE use = plat::SidTypeUnknown;
    plat::PSID sid = lookupSid(dom.c_str(), &use);
    // A name can also denote a user or a group. Such a SID is refused because defGetQRNUserByUid
    // appends a uid to the result, which makes sense only for a domain.
    if (sid != nullptr && use != plat::SidTypeDomain) {
        free(sid);
        qnerrno = QNE_INTERNAL;
        return nullptr;
    }
    return sid;
}

void freeUserSid(plat::PSID sid) {
    free(sid);
}

plat::TOKEN_USER *getTokenUserInfo(plat::HANDLE token) {
    plat::DWORD need = 0;
    // The first call fetches the needed size and normally fails with ERROR_INSUFFICIENT_BUFFER;
    // any other error is a real failure.
    if (!plat::GetTokenInformation(token, plat::TokenUser, nullptr, 0, &need) &&
        plat::GetLastError() != plat::ERROR_INSUFFICIENT_BUFFER) {
        qnerrno = QNE_SYS;
        return nullptr;
    }
    if (need == 0) {
        qnerrno = QNE_SYS;
        return nullptr;
    }
    auto *info = static_cast<plat::TOKEN_USER *>(malloc(need));
    if (info == nullptr) {
        qnerrno = QNE_NO_MEM;
        return nullptr;
    }
    // The SID lies in the same block behind the structure, which is why need exceeds the size of
    // TOKEN_USER and a single free releases both.
    if (!plat::GetTokenInformation(token, plat::TokenUser, info, need, &need)) {
        free(info);
        qnerrno = QNE_SYS;
        return nullptr;
    }
    return info;
}

void freeTokenUserInfo(plat::TOKEN_USER *info) {
    free(info);
}

plat::HANDLE getCallerToken() {
    plat::HANDLE token = 0;
    if (!plat::OpenProcessToken(plat::GetCurrentProcess(), plat::TOKEN_READ, &token)) {
        // Being refused the process token is the one error with a way out: a thread that
        // impersonates a client may lack the right to it, yet has a token of its own.
        if (plat::GetLastError() != plat::ERROR_ACCESS_DENIED) {
            qnerrno = QNE_SYS;
            return 0;
        }
        plat::HANDLE thread = 0;
        // TRUE has the access check made with the identity of the process and not with that of the
        // impersonated client.
        if (!plat::OpenThreadToken(plat::GetCurrentThread(), plat::TOKEN_READ, plat::TRUE,
                                   &thread)) {
            qnerrno = QNE_SYS;
            return 0;
        }
        return thread;
    }
    const char *v = paramValue(QRN_WIN_USE_THREAD_TOKEN);
    // An unset variable counts as "Y". Any other value turns the thread token off and returns the
    // process token.
    if (v != nullptr && strcasecmp(v, "Y") != 0) return token;
    plat::TOKEN_USER *user = getTokenUserInfo(token);
    auto *sid = user ? static_cast<plat::SID *>(user->User.Sid) : nullptr;
    // A service under the LocalSystem account may be acting for a client, so there the thread's
    // token names the real caller. If the user information cannot be had, system is false and the
    // process token is used.
    bool system = sid != nullptr && sid->SubAuthorityCount > 0 &&
                  sid->SubAuthority[0] == plat::SECURITY_LOCAL_SYSTEM_RID;
    freeTokenUserInfo(user);
    plat::HANDLE thread = 0;
    if (system &&
        plat::OpenThreadToken(plat::GetCurrentThread(), plat::TOKEN_READ, plat::TRUE, &thread)) {
        // Exactly one open token leaves this function and the caller closes it, so the process
        // token is closed before the thread's is returned.
        plat::CloseHandle(token);
        return thread;
    }
    return token;
}

}  // namespace qrn
