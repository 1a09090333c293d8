// Windows accounts and groups.
#include "winnt/account.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <set>
#include <string>

#include "base/confenv.h"
#include "base/error.h"
#include "base/log.h"
#include "plat/msg.h"
#include "plat/sync.h"
#include "winnt/identity.h"

namespace qrn {

namespace {

// Converts ANSI text in two calls: the first, without a buffer, returns the size needed, the
// second fills it. A null pointer or a failed conversion gives the empty string, so callers get no
// error from here.
std::wstring wide(const char *s) {
    if (s == nullptr) return std::wstring();
    int n = plat::MultiByteToWideChar(plat::CP_ACP, 0, s, -1, nullptr, 0);
    std::wstring w(static_cast<size_t>(n > 0 ? n : 1), L'\0');
    if (n > 0) plat::MultiByteToWideChar(plat::CP_ACP, 0, s, -1, w.data(), n);
    // The length -1 makes the count include the terminator: "abc" gives n = 4 and is cut back to 3
    // here. Left in, the zero would sit inside paths joined with + and end them early for anyone
    // reading c_str().
    w.resize(wcslen(w.c_str()));
    return w;
}

// The reverse of wide, with the same two calls, the same trimming and the same empty result for
// null or failure. It supplies log texts, host names and the keys of the visited-group set.
std::string narrow(const wchar_t *w) {
    if (w == nullptr) return std::string();
    int n = plat::WideCharToMultiByte(plat::CP_ACP, 0, w, -1, nullptr, 0, nullptr, nullptr);
    std::string s(static_cast<size_t>(n > 0 ? n : 1), '\0');
    if (n > 0) plat::WideCharToMultiByte(plat::CP_ACP, 0, w, -1, s.data(), n, nullptr, nullptr);
    s.resize(strlen(s.c_str()));
    return s;
}

std::string lower(std::string s) {
    // tolower is defined for unsigned char values and EOF, so a negative char has to be cast
    // first.
    for (char &c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return s;
}

// Releases a directory object on every path out.
struct Obj {
    // Filled through &p by a plat call. Use one Obj per object, since a second fill would lose the
    // first reference, and do not copy it, since both copies would release the same pointer.
    plat::AdsObject *p = nullptr;
    ~Obj() {
        if (p) plat::AdsRelease(p);
    }
};
struct Enum {
    // Enumerators have their own release call, hence a type apart from Obj; the same rules on
    // filling and copying hold.
    plat::AdsEnum *p = nullptr;
    ~Enum() {
        if (p) plat::AdsEnumRelease(p);
    }
};
struct Text {
    // Holds a string handed out by a directory call, which has to go back through SysFreeString
    // rather than free.
    wchar_t *p = nullptr;
    ~Text() {
        if (p) plat::SysFreeString(p);
    }
};

// Logs a directory failure with %N describing the result code.
void logHr(plat::HRESULT hr) {
    // Stores the result as the last error and writes nothing itself; the qn_log call that follows
    // in the caller prints it through %N. Keep the two next to each other, because a call in
    // between could replace the value.
    plat::SetLastError(static_cast<plat::DWORD>(hr));
}

// Declared ahead because walk and memberOf call each other, one level of nesting per round.
plat::HRESULT memberOf(plat::AdsObject *group, const wchar_t *member, short *flag,
                       std::set<std::string> &seen);

// Looks through the groups among the members and stops at the first one that contains `member`. It
// writes *flag through memberOf alone, so a list without groups leaves the caller's value
// standing: set *flag to 0 before the call.
plat::HRESULT walk(plat::AdsEnum *members, const wchar_t *member, short *flag,
                   std::set<std::string> &seen) {
    for (;;) {
        // Declared inside the loop so that the item is released at the end of each pass, also on
        // `continue` and on the returns.
        Obj item;
        plat::HRESULT hr = plat::AdsEnumNext(members, &item.p);
        // S_FALSE marks the end of the enumeration and is no error: the members are used up
        // without a hit.
        if (hr == plat::S_FALSE) return plat::S_OK;
        if (hr != plat::S_OK) return hr;
        Text cls;
        hr = plat::AdsGetClass(item.p, &cls.p);
        if (hr != plat::S_OK) return hr;
        // Members of another class, such as users, need no look here: for a walk started by
        // memberOf, AdsIsMember has already answered for the direct members.
        if (wcscmp(cls.p, L"Group") != 0) continue;
        Text path;
        hr = plat::AdsGetPath(item.p, &path.p);
        if (hr != plat::S_OK) return hr;
        // The group is opened again by its path to get it as IAdsGroup, the interface memberOf
        // works with.
        Obj sub;
        hr = plat::ADsGetObject(path.p, plat::IAdsGroup, &sub.p);
        if (hr != plat::S_OK) return hr;
        hr = memberOf(sub.p, member, flag, seen);
        if (hr != plat::S_OK || *flag) return hr;
    }
}

// Tests direct membership first and enumerates the members only when that says no. If A holds B
// and B holds A, the walk goes A, B, then meets A again, finds it in `seen` and comes back with 0.
plat::HRESULT memberOf(plat::AdsObject *group, const wchar_t *member, short *flag,
                       std::set<std::string> &seen) {
    // The path in lower case identifies the group in `seen`, so spellings that differ in case
    // count as one group.
    Text path;
    plat::HRESULT hr = plat::AdsGetPath(group, &path.p);
    if (hr != plat::S_OK) return hr;
    // A group already walked (groups holding each other) adds nothing new.
    if (!seen.insert(lower(narrow(path.p))).second) {
        *flag = 0;
        // S_OK with flag 0 lets the walk above go on to the remaining members; an error would end
        // the whole search.
        return plat::S_OK;
    }
    hr = plat::AdsIsMember(group, member, flag);
    if (hr != plat::S_OK || *flag) return hr;
    Enum members;
    hr = plat::AdsMembers(group, &members.p);
    if (hr != plat::S_OK) return hr;
    return walk(members.p, member, flag, seen);
}

}  // namespace

// Looks the name up from the SID S-1-5-32-544, because Windows translates the alias name and a
// fixed "Administrators" would fail on other language versions.
int getAdminGroupName(char *buf) {
    if (buf == nullptr) return 0;
    plat::PSID sid = nullptr;
    if (!plat::AllocateAndInitializeSid(&plat::SECURITY_NT_AUTHORITY, 2,
                                        plat::SECURITY_BUILTIN_DOMAIN_RID,
                                        plat::DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0, 0, 0, &sid))
        return 0;
    wchar_t name[40], domain[256];
    plat::DWORD cchName = 40, cchDomain = 256;
    plat::SID_NAME_USE use;
    bool ok = plat::LookupAccountSidW(nullptr, sid, name, &cchName, domain, &cchDomain, &use);
    // Freed before the result is tested, so that both outcomes release the SID.
    plat::FreeSid(sid);
    if (!ok) return 0;
    // Converted into a local array first, so that buf stays unchanged when the conversion fails or
    // the name does not fit in 40 bytes.
    char out[40];
    if (plat::WideCharToMultiByte(plat::CP_ACP, 0, name, -1, out, sizeof out, nullptr, nullptr) ==
        0)
        return 0;
    memcpy(buf, out, strlen(out) + 1);
    return 1;
}

// Builds the SID from two subauthorities, the builtin domain and `rid`; the zeros after them are
// not used. *length must hold the capacity of `name` on entry, and a buffer that is too small
// makes the lookup fail.
int lookupAliasFromRid(const wchar_t *system, plat::DWORD rid, wchar_t *name, plat::DWORD *length) {
    plat::PSID sid = nullptr;
    if (!plat::AllocateAndInitializeSid(&plat::SECURITY_NT_AUTHORITY, 2,
                                        plat::SECURITY_BUILTIN_DOMAIN_RID, rid, 0, 0, 0, 0, 0, 0,
                                        &sid))
        return 0;
    wchar_t domain[256];
    plat::DWORD cchDomain = 256;
    plat::SID_NAME_USE use;
    plat::BOOL ok = plat::LookupAccountSidW(system, sid, name, length, domain, &cchDomain, &use);
    plat::FreeSid(sid);
    return ok ? 1 : 0;
}

// S_OK says only that the search ran; the answer is in *flag. The set of visited groups is new for
// each query, so results do not carry over between calls.
plat::HRESULT isGroupMember(plat::AdsObject *group, const wchar_t *member, short *flag) {
    std::set<std::string> seen;
    return memberOf(group, member, flag, seen);
}

// Starts at an enumerator instead of a group, so direct members that are not groups are not
// compared with `member`.
plat::HRESULT walkGroupMembers(plat::AdsEnum *members, const wchar_t *member, short *flag) {
    std::set<std::string> seen;
    return walk(members, member, flag, seen);
}

// Maps the user to an account and SID, answers at once for LocalSystem, and otherwise builds
// directory paths for the account and the host's Administrators alias and searches that group. The
// result has three values: test for 1, since -1 is also non-zero.
int isAdminOfHost(const char *host, const char *user) {
    static const char kFn[] = "isAdminOfHost";
    char hostBuf[512];
    if (host == nullptr) {
        plat::DWORD size = sizeof hostBuf;
        if (!plat::GetComputerNameA(hostBuf, &size)) {
            qn_log(LOG_ERR, "%s: %s() failed, %N.", kFn, "GetComputerName");
            return -1;
        }
        host = hostBuf;
    }
    std::wstring whost = wide(host);
    // The ",computer" suffix names the object class, so the provider does not have to try the name
    // as a domain or another kind of object.
    std::wstring computerPath = L"WinNT://" + whost + L",computer";
    Obj computer;
    plat::HRESULT hr = plat::ADsGetObject(computerPath.c_str(), plat::IAdsComputer, &computer.p);
    if (hr != plat::S_OK) {
        qnerrno = QNE_REGISTRY_SYS;
        qn_log(LOG_ERR, "%s: %s(%s) failed. %M", kFn, "ADsGetObject",
               narrow(computerPath.c_str()).c_str());
        return -1;
    }
    // The path of the domain or workgroup above the host; the alias path, and the member path of a
    // local account, start with it.
    Text parent;
    hr = plat::AdsGetParent(computer.p, &parent.p);
    if (hr != plat::S_OK) {
        logHr(hr);
        qn_log(LOG_ERR, "%s: %s() failed, %N.", kFn, "pComputer->get_Parent");
        return -1;
    }
    char account[40], domain[40];
    int rc = getOSUserName_(user, account, sizeof account, domain, sizeof domain);
    if (rc != 0) {
        qn_log(LOG_ERR, "%s: %s(%s) failed. %M", kFn, "GetOSUserName", user ? user : "");
        return -1;
    }
    plat::PSID sid = getUserSid(account, domain);
    if (sid == nullptr) {
        qn_log(LOG_ERR, "%s: %s(%s) failed. %M", kFn, "GetSIDUser", user);
        return -1;
    }
    char *sidText = nullptr;
    bool converted = plat::ConvertSidToStringSidA(sid, &sidText);
    // The text form is a separate buffer, so the SID can go before the conversion is checked.
    freeUserSid(sid);
    if (!converted) {
        qn_log(LOG_ERR, "%s: %s() failed, %N.", kFn, "ConvertSidToStringSid");
        return -1;
    }
    // S-1-5-18 is LocalSystem. It has administrator rights without being listed in the alias, so
    // the group search would not find it.
    bool system = strcmp(sidText, "S-1-5-18") == 0;
    plat::LocalFree(sidText);
    if (system) return 1;

    std::wstring member = strcmp(domain, ".") == 0
                              ? std::wstring(parent.p) + L"/" + whost + L"/" + wide(account)
                              : L"WinNT://" + wide(domain) + L"/" + wide(account);
    wchar_t alias[256];
    plat::DWORD aliasLen = 256;
    // Asked of the target host and not of this computer, since the two may name the alias in
    // different languages.
    if (!lookupAliasFromRid(whost.c_str(), plat::DOMAIN_ALIAS_RID_ADMINS, alias, &aliasLen)) {
        qn_log(LOG_ERR, "%s: %s() failed, %N.", kFn, "lookupAliasFromRid");
        return -1;
    }
    if (getLogClassMask() & LC_TRACE)
        qn_log(LOG_DEBUG, "%s: verify %S local admin right on %s", kFn, member.c_str(), host);
    std::wstring groupPath = std::wstring(parent.p) + L"/" + whost + L"/" + alias;
    Obj group;
    hr = plat::ADsGetObject(groupPath.c_str(), plat::IAdsGroup, &group.p);
    if (hr != plat::S_OK) {
        qnerrno = QNE_REGISTRY_SYS;
        qn_log(LOG_ERR, "%s: %s(%s) failed. %M", kFn, "ADsGetObject",
               narrow(groupPath.c_str()).c_str());
        return -1;
    }
    short flag = 0;
    hr = isGroupMember(group.p, member.c_str(), &flag);
    if (hr != plat::S_OK) {
        logHr(hr);
        qn_log(LOG_ERR, "%s: %s() failed, %N.", kFn, "isGroupMember");
        return -1;
    }
    // A hit arrives as -1, the directory's true value; it is turned into 1 because -1 means
    // failure to this function's callers.
    return flag ? 1 : 0;
}

// Checks the password by a real logon, so account restrictions and missing logon rights also give
// a non-zero result, not just a wrong password.
int isPasswdValid(const char *user, const char *password) {
    static const char kFn[] = "isPasswdValid";
    ConfParam keys[] = {{const_cast<char *>("WYT_LOGON_INTERACTIVE"), nullptr}, {nullptr, nullptr}};
    initenv_(keys, nullptr);
    // Just "y" or "Y" selects the interactive logon; an unset key or another text, even "yes",
    // selects the batch logon.
    plat::DWORD type = keys[0].value != nullptr && strcasecmp(keys[0].value, "y") == 0
                           ? plat::LOGON32_LOGON_INTERACTIVE
                           : plat::LOGON32_LOGON_BATCH;
    // Released before the argument check, so that the early returns below have nothing to clean
    // up.
    free(keys[0].value);
    if (user == nullptr || password == nullptr) {
        qn_log(LOG_ERR, "%s: NULL parameters: user:<%p> domain<%p> passwd<%p>.", kFn,
               static_cast<const void *>(user), static_cast<const void *>(nullptr),
               static_cast<const void *>(password));
        return 87;
    }
    char account[512], domain[512];
    int rc = getOSUserName_(user, account, sizeof account, domain, sizeof domain);
    if (rc != 0) {
        qn_log(LOG_ERR, "%s: %s(%s) failed. %M", kFn, "getOSUserName_", user);
        return 87;
    }
    // The number itself is not used; a user for whom getOSUid_ fails is turned away before any
    // logon is tried.
    int uid = -1;
    rc = getOSUid_(user, &uid);
    if (rc != 0) {
        qn_log(LOG_ERR, "%s: %s(%s) failed. %M", kFn, "getOSUid_", user);
        return 87;
    }
    plat::HANDLE token = 0;
    if (!plat::LogonUserA(account, domain, password, type, plat::LOGON32_PROVIDER_DEFAULT,
                          &token)) {
        // Saved first, because FormatMessageA may change the last error and this value is the
        // function's result.
        plat::DWORD err = plat::GetLastError();
        // Starts empty so that the log line stays valid when the system has no text for the code.
        // The width mask in the call below keeps line breaks out of the message.
        char text[512] = "";
        plat::FormatMessageA(plat::FORMAT_MESSAGE_FROM_SYSTEM |
                                 plat::FORMAT_MESSAGE_IGNORE_INSERTS |
                                 plat::FORMAT_MESSAGE_MAX_WIDTH_MASK,
                             nullptr, err, 0, text, sizeof text, nullptr);
        qn_log(LOG_WARNING, "%s: Failed to logon user %s. %s", kFn, account, text);
        return static_cast<int>(err);
    }
    // The logon served as the test alone, so its token is closed at once.
    plat::CloseHandle(token);
    return 0;
}

// Opens the host as a container, creates the user object, sets password and flags, commits, and
// then looks the account up again. The first failing step ends the work and its result is
// returned.
plat::HRESULT createLocalAcct(const char *user, const char *password, const char *host) {
    static const char kFn[] = "createLocalAcct";
    if (user == nullptr || password == nullptr || host == nullptr) return plat::E_INVALIDARG;
    std::wstring whost = wide(host), wuser = wide(user);
    std::wstring path = L"WinNT://" + whost;
    Obj container;
    plat::HRESULT hr = plat::ADsGetObject(path.c_str(), plat::IAdsContainer, &container.p);
    if (hr != plat::S_OK) {
        logHr(hr);
        qn_log(LOG_ERR, "%s: AdsGetObject %S failed. %m", kFn, path.c_str());
        return hr;
    }
    // The new object and its IAdsUser interface are two references, each released by its own
    // holder.
    Obj created, account;
    hr = plat::AdsCreate(container.p, L"user", wuser.c_str(), &created.p);
    if (hr == plat::S_OK) hr = plat::AdsQueryInterface(created.p, plat::IAdsUser, &account.p);
    if (hr != plat::S_OK) {
        logHr(hr);
        qn_log(LOG_ERR, "%s: Create user %s failed: %N.", kFn, user);
        return hr;
    }
    std::wstring wpass = wide(password);
    hr = plat::AdsSetPassword(account.p, wpass.c_str());
    wmemset(wpass.data(), L'\0', wpass.size());
    if (hr != plat::S_OK) {
        logHr(hr);
        qn_log(LOG_ERR, "%s: SetPassword user %s failed: %N.", kFn, user);
        return hr;
    }
    // New accounts are marked "password not required", as the product has always made them.
    long flags = 0;
    // The new bit is ORed in, so flags read from the account are kept. The change stays in the
    // local property cache until AdsSetInfo writes it.
    plat::AdsGetFlags(account.p, &flags);
    plat::AdsPutFlags(account.p, flags | plat::ADS_UF_PASSWD_NOTREQD);
    hr = plat::AdsSetInfo(account.p);
    if (hr != plat::S_OK) {
        logHr(hr);
        qn_log(LOG_ERR, "%s: Create user %s failed: %N.", kFn, user);
        return hr;
    }
    // Opening the account by its path confirms that the host now knows it; the result of this
    // lookup is what the caller gets.
    std::wstring check = L"WinNT://" + whost + L"/" + wuser;
    Obj exists;
    hr = plat::ADsGetObject(check.c_str(), plat::IAds, &exists.p);
    if (hr != plat::S_OK) {
        logHr(hr);
        qn_log(LOG_ERR, "%s: Create user %s failed: %N.", kFn, user);
    }
    return hr;
}

// Failures are logged only with LC_TRACE on, so the returned result is the caller's one dependable
// sign of them. An account that does not exist comes back as an error too.
plat::HRESULT removeLocalAcct(const char *user, const char *host) {
    static const char kFn[] = "removeLocalAcct";
    if (user == nullptr || host == nullptr) return plat::E_INVALIDARG;
    bool trace = (getLogClassMask() & LC_TRACE) != 0;
    std::wstring path = L"WinNT://" + wide(host);
    Obj container;
    plat::HRESULT hr = plat::ADsGetObject(path.c_str(), plat::IAdsContainer, &container.p);
    if (hr != plat::S_OK) {
        logHr(hr);
        if (trace)
            qn_log(LOG_DEBUG, "%s: ADsGetObject for user %s on host %s failed: %N.", kFn, user,
                   host);
        return hr;
    }
    std::wstring wuser = wide(user);
    // Deleting through the container acts at once; there is no AdsSetInfo step as there is in
    // createLocalAcct.
    hr = plat::AdsDelete(container.p, L"user", wuser.c_str());
    if (hr != plat::S_OK) {
        logHr(hr);
        if (trace) qn_log(LOG_DEBUG, "%s: Delete user %s failed: %N.", kFn, user);
    }
    return hr;
}

// The directory checks the old password as part of the change, so no administrator's reset is
// involved. Both passwords exist here as wide copies, which are wiped before the function returns.
plat::HRESULT chgUserPasswd(const char *user, const char *oldPassword, const char *newPassword,
                            const char *host) {
    static const char kFn[] = "chgUserPasswd";
    if (user == nullptr || oldPassword == nullptr || newPassword == nullptr || host == nullptr)
        return plat::E_INVALIDARG;
    bool trace = (getLogClassMask() & LC_TRACE) != 0;
    std::wstring path = L"WinNT://" + wide(host) + L"/" + wide(user) + L",user";
    Obj account;
    plat::HRESULT hr = plat::ADsGetObject(path.c_str(), plat::IAdsUser, &account.p);
    if (hr != plat::S_OK) {
        if (trace) qn_log(LOG_DEBUG, "%s: ADsGetObject failed: %x", kFn, static_cast<unsigned>(hr));
        return hr;
    }
    std::wstring oldW = wide(oldPassword), newW = wide(newPassword);
    // Counts wide characters without the terminator, which wide() has cut off: 512 pass, 513 are
    // refused before the directory is asked.
    bool fits = oldW.size() <= 512 && newW.size() <= 512;
    if (fits) {
        hr = plat::AdsChangePassword(account.p, oldW.c_str(), newW.c_str());
    } else {
        qn_log(LOG_ERR,
               "%s: Failed to change user %s's password: a password is longer than %d "
               "characters.",
               kFn, user, 512);
        hr = plat::E_INVALIDARG;
    }
    // Both branches come through here, so the copies are also cleared after a refusal. The size is
    // in bytes, hence the factor, and explicit_bzero is a call the compiler may not drop.
    explicit_bzero(oldW.data(), oldW.size() * sizeof(wchar_t));
    explicit_bzero(newW.data(), newW.size() * sizeof(wchar_t));
    // The refusal was logged above at LOG_ERR; returning now avoids a second message about it.
    if (!fits) return hr;
    if (hr != plat::S_OK && trace)
        qn_log(LOG_DEBUG, "%s: Failed to change user %s's password: %x.", kFn, user,
               static_cast<unsigned>(hr));
    return hr;
}

// The list lives in static variables shared by all calls: callers must not free it, must copy what
// they want to keep past the next call, and must not let two calls overlap.
int domainHostEnum(const char *domain, int *count, domainHost **list) {
    static const char kFn[] = "domainHostEnum";
    static domainHost *hosts = nullptr;
    static int hostCount = 0;
    bool trace = (getLogClassMask() & LC_TRACE) != 0;
    if (trace) {
        qn_log(LOG_DEBUG, "Entering domainHostEnum ...");
        qn_log(LOG_DEBUG, "For domain %s", domain ? domain : "");
    }
    if (domain == nullptr || count == nullptr || list == nullptr) return 0;
    std::wstring path = L"WinNT://" + wide(domain);
    Obj container;
    plat::HRESULT hr = plat::ADsGetObject(path.c_str(), plat::IAdsContainer, &container.p);
    if (hr != plat::S_OK) {
        qn_log(LOG_ERR, "%s: ADsGetObject failed: %x", kFn, static_cast<unsigned>(hr));
        return 0;
    }
    // Set before the enumerator is created, so that users and groups of the domain are left out of
    // it.
    hr = plat::AdsSetFilter(container.p, L"Computer");
    if (hr != plat::S_OK) {
        qn_log(LOG_ERR, "%s: put_Filter failed: %x", kFn, static_cast<unsigned>(hr));
        return 0;
    }
    Enum objects;
    hr = plat::AdsNewEnum(container.p, &objects.p);
    if (hr != plat::S_OK) {
        qn_log(LOG_ERR, "%s: get__NewEnum failed: %x", kFn, static_cast<unsigned>(hr));
        return 0;
    }
    // Freed only once the enumerator is open, so a failure before this point leaves the previous
    // list valid. The null pointer makes the first realloc act as malloc.
    free(hosts);
    hosts = nullptr;
    hostCount = 0;
    for (;;) {
        Obj item;
        hr = plat::AdsEnumNext(objects.p, &item.p);
        // Whatever is not S_OK ends the list, S_FALSE at the end included, and the names gathered
        // so far are returned. A domain without computers gives count 0, a null list and result 1.
        if (hr != plat::S_OK) break;
        Text name;
        if (plat::AdsGetName(item.p, &name.p) != plat::S_OK) continue;
        // Kept in a second pointer because a failed realloc returns null and leaves the old block
        // allocated; `hosts` is still needed to free it.
        auto *grown = static_cast<domainHost *>(
            realloc(hosts, sizeof(domainHost) * static_cast<size_t>(hostCount + 1)));
        if (grown == nullptr) {
            qn_log(LOG_ERR, "%s: %s() failed, %m.", kFn, "realloc");
            free(hosts);
            hosts = nullptr;
            hostCount = 0;
            return 0;
        }
        hosts = grown;
        std::string n = lower(narrow(name.p));
        // At most 31 characters plus the terminator fill the 32-byte field; a longer name is cut.
        snprintf(hosts[hostCount].name, sizeof hosts[hostCount].name, "%.31s", n.c_str());
        hosts[hostCount].flag = 1;
        ++hostCount;
    }
    *count = hostCount;
    *list = hosts;
    return 1;
}

// Assumes 512 bytes behind `buf`, which must not be null. When the name cannot be read the result
// is the empty string, so callers test buf[0] rather than the pointer.
char *getLowerComputerName(char *buf) {
    plat::DWORD size = 512;
    if (!plat::GetComputerNameA(buf, &size)) buf[0] = '\0';
    for (char *p = buf; *p; ++p) *p = static_cast<char>(tolower(static_cast<unsigned char>(*p)));
    if (getLogClassMask() & LC_TRACE) qn_log(LOG_DEBUG, "Current computer: %s", buf);
    return buf;
}

}  // namespace qrn
