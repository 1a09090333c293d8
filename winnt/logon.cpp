// Logging users on, impersonation, user profiles and terminal sessions.
#include "winnt/logon.h"

#include <strings.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/confenv.h"
#include "base/error.h"
#include "base/log.h"
#include "base/timetext.h"
#include "net/ns.h"
#include "plat/os.h"
#include "plat/proc.h"
#include "plat/sec.h"
#include "winnt/identity.h"
#include "winnt/masterpw.h"
#include "winnt/osinit.h"
#include "winnt/path.h"
#include "winnt/pwcipher.h"
#include "winnt/users.h"

namespace qrn {

namespace {

using plat::DWORD;
using plat::HANDLE;

constexpr std::size_t kLastUserSize = 124;
constexpr int kNameSize = 40;
// Passed as the user name, this asks procChangeUser_ to reuse whatever token is held, without
// naming its owner.
constexpr const char *kLastUserName = "_lastuser_";

// The token kept between calls. It is owned here and closed by forgetToken, unless
// takeCurrentUserToken_ hands it over.
HANDLE hCurrentUserToken_ = 0;
// The profile left loaded for unloadUserProfile_, which also needs the token to unload it.
HANDLE hProfileInfo_ = 0;
int userProfileFlag = 0;
// The user the kept token was logged on for. It is empty when there is no token or when the token
// is a copy of the process's own, so no real user name matches it.
char lastUser[kLastUserSize] = "";
// 0 means no particular session, and procChangeUser_ then leaves the new token where the logon put
// it.
unsigned g_sessionId = 0;
int g_logonType = 0;
bool g_privEnabled = false;
// Cached result of getHostNameSum; 0 stands for not yet computed.
int g_hostSum = 0;

bool execOn() {
    return (qnLogClass & LC_EXEC) != 0;
}

bool traceOn() {
    return (qnLogClass & LC_TRACE) != 0;
}

// A configuration value, empty when unset.
bool paramText(const char *name, char *buf, int size) {
    // Cleared first, so a failed lookup leaves an empty string in buf and not stale bytes.
    buf[0] = '\0';
    return getBaseParamText(name, buf, size) && buf[0] != '\0';
}

bool serviceIsAdmin() {
    const char *v = std::getenv("QRN_SERVICEISADMIN");
    return v != nullptr && strcasecmp(v, "yes") == 0;
}

// Decides whether userProfileFlag may change at all. The configuration is read anew on each call,
// so setting and clearing a bit can be judged differently if it changes in between.
bool roamingProfiles() {
    char v[64];
    return paramText("QRN_LOAD_USER_PROFILE", v, sizeof v) && strcasecmp(v, "roaming") == 0 &&
           serviceIsAdmin();
}

// Handle and name are cleared together; a name left behind could be matched later with a token
// that belongs to somebody else. A loaded profile is not unloaded here.
void forgetToken() {
    if (hCurrentUserToken_) plat::CloseHandle(hCurrentUserToken_);
    hCurrentUserToken_ = 0;
    lastUser[0] = '\0';
}

// Zeroes a password or password text and frees it.
void wipe(char *text) {
    if (text == nullptr) return;
    // The volatile pointer keeps the compiler from dropping these writes as useless just before
    // free. Zeroing stops at the first NUL.
    volatile char *p = text;
    while (*p) *p++ = 0;
    std::free(text);
}

// The stored text of the user's password: from the master candidates when a master list is
// configured, else from the local password file. *fromMaster tells which.
char *fetchPasswordText(const char *user, bool *fromMaster) {
    // The list itself is not used, just whether either parameter has a value. The second is looked
    // up when the first is empty.
    char v[4096];
    *fromMaster =
        paramText("QRN_MASTER_LIST", v, sizeof v) || paramText("TAV_MASTER_LIST", v, sizeof v);
    return *fromMaster ? getPassword(user) : getQRNUserPass_(user);
}

// A stored text is decoded by its own form, whatever the cipher choice: a DES text written
// before the cluster moved to AES-128 still logs its user on.
char *decodeText(const char *text) {
    return decodePasswd(nullptr, text);
}

// Fetches and decodes the user's password. 0 with *password set (to be wiped), else the
// number procChangeUser_ returns; the messages name `fn`.
int userPassword(const char *fn, const char *user, char **password) {
    *password = nullptr;
    bool fromMaster = false;
    // Cleared so that a value found after the fetch stems from this fetch and not from an earlier
    // failure.
    qnerrno = QNE_NO_ERR;
    char *text = fetchPasswordText(user, &fromMaster);
    if (text == nullptr || text[0] == '\0') {
        // Saved before logging and freeing, which could change qnerrno.
        int err = qnerrno;
        qn_log(LOG_ERR, "%s: Unable to get passwd entry for user <%s>", fn, user);
        wipe(text);
        // The error number passes through only for a master fetch that returned NULL: 23 stays 23,
        // while 119, 0, an empty text or any failure of the local file becomes 92.
        return fromMaster && text == nullptr && err != 0 && err != 119 ? err : 92;
    }
    char *pw = decodeText(text);
    // Wiped before the result is checked, so the stored text is gone on both paths.
    wipe(text);
    if (pw == nullptr) {
        qn_log(LOG_ERR, "%s: Unable to decrypt passwd for user <%s>", fn, user);
        return 92;
    }
    *password = pw;
    return 0;
}

// Enables the privilege of acting as the system in the token and places it into the session;
// false when a call fails.
bool placeInSession(const char *fn, HANDLE token) {
    plat::TOKEN_PRIVILEGES tp{};
    tp.PrivilegeCount = 1;
    tp.Privileges[0].Attributes = plat::SE_PRIVILEGE_ENABLED;
    if (!plat::LookupPrivilegeValueA(nullptr, "SeTcbPrivilege", &tp.Privileges[0].Luid)) {
        qn_log(LOG_ERR, "%s: LookupPrivilegeValue(%s) failed error=%d", fn, "SE_TCB_NAME",
               int(plat::GetLastError()));
        return false;
    }
    if (!plat::AdjustTokenPrivileges(token, plat::FALSE, &tp, sizeof tp, nullptr, nullptr)) {
        qn_log(LOG_ERR, "%s: AdjustTokenPrivileges() failed error=%d", fn,
               int(plat::GetLastError()));
        return false;
    }
    // The call takes the address and size of a DWORD, hence the local copy of the session number.
    DWORD session = g_sessionId;
    if (!plat::SetTokenInformation(token, plat::TokenSessionId, &session, sizeof session)) {
        qn_log(LOG_ERR, "%s: SetTokenInformation() failed error=%d", fn, int(plat::GetLastError()));
        return false;
    }
    return true;
}

// Loads the user's profile as configured; 0, or 87 with the token already forgotten.
int loadProfile(const char *fn, const char *user, char *osUser) {
    char mode[64];
    // A profile is loaded when PROFILE_NEVER is not set, the service runs as administrator and the
    // mode is "local" or "roaming", ignoring case. Anything else counts as success without a
    // profile.
    bool wanted = !(userProfileFlag & PROFILE_NEVER) &&
                  paramText("QRN_LOAD_USER_PROFILE", mode, sizeof mode) && serviceIsAdmin() &&
                  (strcasecmp(mode, "local") == 0 || strcasecmp(mode, "roaming") == 0);
    if (!wanted) {
        if (execOn()) qn_log(LOG_DEBUG2, "%s: Will not load profile", fn);
        return 0;
    }
    plat::PROFILEINFOA info{};
    // The structure size must be set before the call. PI_NOUI suppresses the error dialogs, which
    // nobody could answer in a service.
    info.dwSize = sizeof info;
    info.dwFlags = plat::PI_NOUI;
    info.lpUserName = osUser;
    // Declared outside the roaming branch because info.lpProfilePath points into it until
    // LoadUserProfileA has returned.
    char path[512];
    if (strcasecmp(mode, "roaming") == 0) {
        // The profile path is looked up as the user. RevertToSelf comes before LoadUserProfileA,
        // since loading a profile needs the administrator rights of the service, not those of the
        // user.
        if (!plat::ImpersonateLoggedOnUser(hCurrentUserToken_)) {
            qn_log(LOG_ERR, "%s: ImpersonateLoggedOnUser(%s) failed error=%d: %N", fn, user,
                   int(plat::GetLastError()));
            forgetToken();
            return 87;
        }
        if (getUserProfilePath(user, path, sizeof path) != 0) {
            // A missing path does not fail the logon: the profile is loaded without it and,
            // because of this bit, unloaded again right away. The bit stays set for later logons
            // until clearUserProfileFlag removes it.
            setUserProfileFlag(PROFILE_UNLOAD_AT_ONCE);
            qn_log(LOG_WARNING,
                   "%s: getUserProfilePath(%s) failed error=%d, will not load roaming profile. : "
                   "%N",
                   fn, user, int(plat::GetLastError()));
        } else {
            info.lpProfilePath = path;
            if (execOn())
                qn_log(LOG_DEBUG1, "%s: userProfile path for user <%s> is <%s>", fn, user, path);
        }
        plat::RevertToSelf();
    }
    if (!plat::LoadUserProfileA(hCurrentUserToken_, &info)) {
        qn_log(LOG_ERR, "%s: LoadUserProfile(%s) failed error=%d : %N", fn, user,
               int(plat::GetLastError()));
        // Dropping the token here lets procChangeUser_ return the code directly, with no cleanup
        // of its own.
        forgetToken();
        return 87;
    }
    if (info.hProfile) {
        if (userProfileFlag & PROFILE_UNLOAD_AT_ONCE) {
            if (!plat::UnloadUserProfile(hCurrentUserToken_, info.hProfile))
                qn_log(LOG_ERR, "%s: UnloadUserProfile(%s) failed error=%d : %N", fn, user,
                       int(plat::GetLastError()));
        } else {
            // Under "local" the flag does not change: such a profile stays loaded for good.
            hProfileInfo_ = info.hProfile;
            setUserProfileFlag(PROFILE_KEPT);
            if (execOn())
                qn_log(LOG_DEBUG2, "%s: don't unload user profile here, will unload it later!", fn);
        }
    }
    return 0;
}

// Batch is the default, a g_logonType of 2 makes it interactive, and a match in QN_LOGON_SVC
// overrides both with a service logon.
DWORD logonTypeFor(const char *fn) {
    DWORD type = plat::LOGON32_LOGON_BATCH;
    if (g_logonType == 2) {
        type = plat::LOGON32_LOGON_INTERACTIVE;
        qn_log(LOG_DEBUG, "logonType is QRN_LOGON_DESKTOP");
    }
    const char *svc = std::getenv("QN_LOGON_SVC");
    plat::OSVERSIONINFOA v{};
    // GetVersionExA fails unless this size is filled in first.
    v.dwOSVersionInfoSize = sizeof v;
    if (svc != nullptr && plat::GetVersionExA(&v) &&
        v.dwPlatformId == plat::VER_PLATFORM_WIN32_NT) {
        // On version 5.2 want is "nt5.2", so QN_LOGON_SVC set to "NT5.1 NT5.2" is lowered to
        // "nt5.1 nt5.2" and matches.
        char want[32];
        std::snprintf(want, sizeof want, "nt%u.%u", unsigned(v.dwMajorVersion),
                      unsigned(v.dwMinorVersion));
        // Holds 128 characters and the NUL; text beyond that is not searched.
        char low[129];
        std::size_t n = 0;
        // The cast matters because tolower is undefined for negative char values other than EOF.
        for (; svc[n] && n < 128; ++n)
            low[n] = char(std::tolower(static_cast<unsigned char>(svc[n])));
        low[n] = '\0';
        if (std::strstr(low, want) != nullptr) {
            type = plat::LOGON32_LOGON_SERVICE;
            qn_log(LOG_NOTICE, "Logon as service, QN_LOGON_SVC=%s", svc);
        }
    }
    (void)fn;
    return type;
}

}  // namespace

// Makes the calling thread impersonate the user, reusing the kept token or logging on anew.
// Returns 0, 29 for a NULL or unmappable name, 92 or a master error when the password cannot be
// had, 83 when the token cannot be placed in the session, and 87 when logon, profile or
// impersonation fails.
int procChangeUser_(const char *user) {
    static const char *fn = "procChangeUser_";
    if (user == nullptr) return 29;
    if (execOn())
        qn_log(LOG_DEBUG2,
               "%s: Changing to user %s, lastUser %s, hCurrentUserToken_ %p, userProfileFlag_ %d",
               fn, user, lastUser, reinterpret_cast<void *>(hCurrentUserToken_), userProfileFlag);
    bool last = std::strcmp(user, kLastUserName) == 0;
    // A real name must equal lastUser exactly, whereas "_lastuser_" takes any held token,
    // including the process copy made by setProcessTokenSession, for which lastUser is empty.
    if (hCurrentUserToken_ && (last || (lastUser[0] && std::strcmp(user, lastUser) == 0))) {
        if (!plat::ImpersonateLoggedOnUser(hCurrentUserToken_)) {
            qn_log(LOG_ERR, "%s: ImpersonateLoggedOnUser(%s) failed error=%d : %N", fn, user,
                   int(plat::GetLastError()));
            // The token is kept on this path, so a later call can try it again.
            return 87;
        }
        return 0;
    }
    // With no token held there is nobody to return to; the call succeeds without impersonating.
    if (last) return 0;

    char osUser[kNameSize], domain[kNameSize];
    if (getOSUserName_(user, osUser, sizeof osUser, domain, sizeof domain) != 0) {
        qn_log(LOG_ERR, "%s: getOSUserName_(%s) failed: %M", fn, user);
        return 29;
    }
    char *password = nullptr;
    int rc = userPassword(fn, user, &password);
    if (rc != 0) return rc;

    // The old token is given up only now, after the name and password were obtained, so a failure
    // up to here leaves the previous user's token usable.
    forgetToken();
    DWORD type = logonTypeFor(fn);
    HANDLE token = 0;
    if (!plat::LogonUserA(osUser, domain, password, type, plat::LOGON32_PROVIDER_DEFAULT, &token)) {
        qn_log(LOG_ERR, "%s: LogonUser(%s,%s) failed error=%d: %N", fn, osUser, domain,
               int(plat::GetLastError()));
        // Wiped after the message has read GetLastError, which the freeing could otherwise
        // disturb.
        wipe(password);
        return 87;
    }
    wipe(password);
    // From here on the global owns the token, and each failure below has to go through
    // forgetToken, directly or inside loadProfile.
    hCurrentUserToken_ = token;

    // Done before the profile is loaded and the user impersonated, while the thread still acts
    // with the service's own rights.
    if (g_sessionId != 0 && !placeInSession(fn, hCurrentUserToken_)) {
        forgetToken();
        return 83;
    }
    rc = loadProfile(fn, user, osUser);
    if (rc != 0) return rc;

    if (!plat::ImpersonateLoggedOnUser(hCurrentUserToken_)) {
        qn_log(LOG_ERR, "%s: ImpersonateLoggedOnUser(%s) failed error=%d: %N", fn, user,
               int(plat::GetLastError()));
        forgetToken();
        return 87;
    }
    // Set last, so a token whose preparation failed can never be matched by name. A name over 123
    // characters is cut and will not match the next time, which means a fresh logon.
    std::snprintf(lastUser, sizeof lastUser, "%s", user);
    setDisableUNCCheck();
    if (execOn())
        qn_log(LOG_DEBUG, "%s: Now impersonating user %s hCurrentUserToken_=%p", fn, user,
               reinterpret_cast<void *>(hCurrentUserToken_));
    return 0;
}

// Logs the user on independently of the kept token and without impersonating. The result is a
// malloc'd holder with the handle inside; no reference to either is kept here, so the caller
// closes the handle and frees the holder. NULL on failure.
HANDLE *getTokenForUser_(const char *user) {
    static const char *fn = "getTokenForUser_";
    if (traceOn()) qn_log(LOG_DEBUG, "%s: get a user access token for user %s", fn, user);
    auto *holder = static_cast<HANDLE *>(std::calloc(1, sizeof(HANDLE)));
    if (holder == nullptr) {
        qn_log(LOG_ERR, "%s: malloc failed error %N", fn);
        return nullptr;
    }
    char osUser[kNameSize], domain[kNameSize];
    if (user == nullptr ||
        getOSUserName_(user, osUser, sizeof osUser, domain, sizeof domain) != 0) {
        qn_log(LOG_ERR, "%s: getOSUserName_(%s) failed: %M", fn, user ? user : "(null)");
        std::free(holder);
        return nullptr;
    }
    char *password = nullptr;
    if (userPassword(fn, user, &password) != 0) {
        std::free(holder);
        return nullptr;
    }
    // The default is stored, not just used: after the first call with type 0, g_logonType stays at
    // batch. Here the value goes to LogonUserA as it is, and QN_LOGON_SVC plays no part.
    if (g_logonType == 0) g_logonType = int(plat::LOGON32_LOGON_BATCH);
    plat::BOOL ok = plat::LogonUserA(osUser, domain, password, DWORD(g_logonType),
                                     plat::LOGON32_PROVIDER_DEFAULT, holder);
    wipe(password);
    if (!ok) {
        qn_log(LOG_ERR, "%s: LogonUser(%s,%s) failed error=%d: %N", fn, osUser, domain,
               int(plat::GetLastError()));
        std::free(holder);
        return nullptr;
    }
    return holder;
}

// Keeps a copy of the process's own token, moved into the given session. Returns 1 when such a
// token is held, and 0 for session 0 or after a failure.
int setProcessTokenSession(unsigned sessionId) {
    // The service's own token is never the last user's: a later change to him logs him on.
    forgetToken();
    // Stored before anything can fail, so even after a 0 return procChangeUser_ places its new
    // tokens in this session.
    g_sessionId = sessionId;
    if (sessionId == 0) return 0;
    // Enabling the privileges once per process is enough, so later calls skip it.
    if (!g_privEnabled) {
        procEnablePriv_();
        g_privEnabled = true;
    }
    HANDLE process = 0;
    if (!plat::OpenProcessToken(plat::GetCurrentProcess(), plat::TOKEN_ALL_ACCESS, &process)) {
        qn_log(LOG_ERR, "OpenProcessToken failed %N");
        return 0;
    }
    HANDLE dup = 0;
    // The session is changed on a duplicate, which leaves the token of the running process
    // untouched. It has to be a primary token, the kind needed to start a process.
    bool ok = plat::DuplicateTokenEx(process, plat::MAXIMUM_ALLOWED, nullptr,
                                     plat::SecurityIdentification, plat::TokenPrimary, &dup);
    plat::CloseHandle(process);
    if (!ok) {
        qn_log(LOG_ERR, "DuplicateTokenEx failed %N");
        return 0;
    }
    DWORD session = sessionId;
    if (!plat::SetTokenInformation(dup, plat::TokenSessionId, &session, sizeof session)) {
        qn_log(LOG_ERR, "SetTokenInformation failed %N");
        // A token outside the session is not kept: children would start in the wrong one.
        plat::CloseHandle(dup);
        return 0;
    }
    // lastUser is still empty from forgetToken, so this token is reachable through "_lastuser_"
    // but not by a user's name.
    hCurrentUserToken_ = dup;
    return 1;
}

void unloadUserProfile_() {
    static const char *fn = "unloadUserProfile_";
    if (execOn())
        qn_log(LOG_DEBUG2, "%s: hCurrentUserToken_ %p, hProfileInfo_ %p, flag %d.", fn,
               reinterpret_cast<void *>(hCurrentUserToken_),
               reinterpret_cast<void *>(hProfileInfo_), userProfileFlag);
    // The flag, the token and the profile handle are all required. Call this before the token is
    // forgotten or taken, or the profile can no longer be unloaded here.
    if (!(userProfileFlag & PROFILE_KEPT) || !hCurrentUserToken_ || !hProfileInfo_) return;
    if (plat::UnloadUserProfile(hCurrentUserToken_, hProfileInfo_)) {
        // Zeroing the handle prevents a second unload even if the configuration no longer lets the
        // flag be cleared. After a failure both stay set, and the call can be repeated.
        hProfileInfo_ = 0;
        clearUserProfileFlag(PROFILE_KEPT);
        if (execOn()) qn_log(LOG_DEBUG2, "%s: unload user profile successfully", fn);
    } else {
        qn_log(LOG_ERR, "%s: UnloadUserProfile failed error=%d : %N", fn,
               int(plat::GetLastError()));
    }
}

// Without roaming profiles and an administrator service the request is silently ignored, whichever
// bits are passed.
void setUserProfileFlag(int bits) {
    if (roamingProfiles()) userProfileFlag |= bits;
}

void clearUserProfileFlag(int bits) {
    if (roamingProfiles()) userProfileFlag &= ~bits;
}

// Stores the number and nothing more: a token already held stays in its session, and the next
// logon in procChangeUser_ uses the new one.
unsigned setUserSessionId(unsigned id) {
    g_sessionId = id;
    return id;
}

// Takes effect at the next logon. 2 asks for an interactive one; 0 leaves the batch default.
int setUserLogonType(int type) {
    g_logonType = type;
    return type;
}

int getBootTime(std::time_t *t) {
    std::time_t now = std::time(nullptr);
    // Uptime in milliseconds is cut to whole seconds, so 90500 ms puts the boot 90 seconds before
    // now. The 64-bit counter does not wrap after 49 days as the 32-bit one does.
    std::time_t boot = now - std::time_t(plat::GetTickCount64() / 1000);
    if (t) *t = boot;
    qn_log(LOG_NOTICE, "%s: Last reboot on %s", "getBootTime", getTimeText(0, 1, &boot));
    return 0;
}

int getHostNameSum() {
    if (g_hostSum != 0) return g_hostSum;
    const char *name = qn_getmyhostname2();
    // The fallback 50 is not cached, so a later call asks for the name again.
    if (name == nullptr) return 50;
    unsigned sum = 0;
    for (const char *p = name; *p; ++p) sum += static_cast<unsigned char>(*p);
    // For "abc" the bytes add up to 97+98+99 = 294, giving 38. A sum divisible by 256 gives 0 and
    // is simply computed again on each call.
    g_hostSum = int(sum % 256);
    return g_hostSum;
}

// Lends the handle: it stays owned here and becomes invalid when the token is forgotten, so the
// caller must not close it.
HANDLE currentUserToken_() {
    return hCurrentUserToken_;
}

// Passes ownership to the caller, who has to close the handle. With the token and name gone, the
// next procChangeUser_ logs on afresh, and unloadUserProfile_ does nothing until another token is
// held.
HANDLE takeCurrentUserToken_() {
    HANDLE token = hCurrentUserToken_;
    hCurrentUserToken_ = 0;
    lastUser[0] = '\0';
    return token;
}

unsigned currentUserSessionId_() {
    return g_sessionId;
}

int userProfileFlag_() {
    return userProfileFlag;
}

}  // namespace qrn
