/*
 * Answers questions about users, the computer, accounts and file owners from small text files
 * under $PLAT_ROOT, and falls back to the running process and the operating system where those
 * have no answer. Lookups read the files afresh through readLines, so a change shows on the next
 * call. Texts leave through copyOut, which checks the buffer size and sets the last error. The two
 * writers, SetFileOwnerNameA and addAccount, rebuild a whole file under g_lock and swap it in with
 * writeFile, while readers take no lock. The BOOL calls turn std::bad_alloc into
 * ERROR_NOT_ENOUGH_MEMORY, so it does not reach the caller.
 */
#include "plat/sec.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "plat/fs.h"
#include "plat/idsource.h"
#include "plat/sec_db.h"
#include "plat/testhooks.h"

namespace plat {

namespace {

constexpr DWORD kErrorNoneMapped = ERROR_NONE_MAPPED;
constexpr DWORD kErrorBufferOverflow = ERROR_BUFFER_OVERFLOW;

// Held from reading a store file to replacing it. Without it two threads could start from the same
// old text, and the later rename would drop the other's line.
std::mutex g_lock;

// An unset and an empty PLAT_ROOT count the same: readers then see an empty store and writers
// fail.
std::optional<std::string> stateFile(const char *name) {
    const char *root = std::getenv("PLAT_ROOT");
    if (root == nullptr || *root == '\0') return std::nullopt;
    return std::string(root) + "/" + name;
}

// A file that is missing or cannot be opened gives the same empty list as an empty file. CR is
// dropped wherever it stands, blank lines are kept, and a last line without LF still counts:
// "a\r\n\nb" gives "a", "" and "b".
std::vector<std::string> readLines(const char *name) {
    std::vector<std::string> out;
    auto path = stateFile(name);
    if (!path) return out;
    FILE *f = std::fopen(path->c_str(), "r");
    if (f == nullptr) return out;
    std::string line;
    int c;
    while ((c = std::fgetc(f)) != EOF) {
        if (c == '\n') {
            out.push_back(line);
            line.clear();
        } else if (c != '\r') {
            line += static_cast<char>(c);
        }
    }
    if (!line.empty()) out.push_back(line);
    std::fclose(f);
    return out;
}

// Only the first line matters, and an empty one counts as no setting even when more lines follow.
std::optional<std::string> readSetting(const char *name) {
    auto lines = readLines(name);
    if (lines.empty() || lines[0].empty()) return std::nullopt;
    return lines[0];
}

// Writes a temporary file beside the target and renames it over, so readers without the lock find
// either the old text or the new one, not a half-written file. The process id keeps the temporary
// names of different processes apart; threads of one process would share a name, so callers must
// hold g_lock.
bool writeFile(const std::string &path, const std::string &text) {
    std::string tmp = path + ".tmp" + std::to_string(::getpid());
    FILE *f = std::fopen(tmp.c_str(), "w");
    if (f == nullptr) return false;
    bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    // fclose stands first so that the file is closed even after a short write. Its result counts
    // because buffered data may fail to reach the file only here.
    ok = std::fclose(f) == 0 && ok;
    if (!ok || std::rename(tmp.c_str(), path.c_str()) != 0) {
        std::remove(tmp.c_str());
        return false;
    }
    return true;
}

bool copyOut(const std::string &text, char *buf, DWORD *cch) {
    if (cch == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    // A null buf works as a size query. For "alice", *cch 5 is too small and becomes 6, the size
    // needed with the NUL; *cch 6 copies six bytes and becomes 5, the length without it.
    if (buf == nullptr || *cch <= text.size()) {
        *cch = static_cast<DWORD>(text.size() + 1);
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return false;
    }
    std::memcpy(buf, text.c_str(), text.size() + 1);
    *cch = static_cast<DWORD>(text.size());
    SetLastError(ERROR_SUCCESS);
    return true;
}

bool sameNoCase(const std::string &a, const std::string &b) {
    // Comparing the sizes first rules out a match on a mere prefix.
    return a.size() == b.size() && ::strncasecmp(a.c_str(), b.c_str(), a.size()) == 0;
}

std::optional<std::string> loginName(uid_t uid) {
    struct passwd pw, *res = nullptr;
    char buf[4096];
    // A return of 0 with a null res means the uid has no entry. The name lies in the local buf, so
    // it is copied into a string before returning.
    if (::getpwuid_r(uid, &pw, buf, sizeof buf, &res) == 0 && res != nullptr)
        return std::string(res->pw_name);
    return std::nullopt;
}

// Parses "name:uid:gid".
bool parseAccount(const std::string &line, Account *out) {
    size_t c1 = line.find(':');
    // c1 is also the name's length: it must be 1 to 255 so that the name and its NUL fit into the
    // 256 bytes of Account::name.
    if (c1 == std::string::npos || c1 == 0 || c1 >= sizeof out->name) return false;
    size_t c2 = line.find(':', c1 + 1);
    if (c2 == std::string::npos) return false;
    char *end = nullptr;
    // gidText runs to the end of the line, so an extra field spoils the number: "bob:1000:1000:x"
    // is rejected because strtoll stops at the third colon.
    std::string uidText = line.substr(c1 + 1, c2 - c1 - 1), gidText = line.substr(c2 + 1);
    long long uid = std::strtoll(uidText.c_str(), &end, 10);
    // strtoll reads an empty text as 0 and stops at its NUL, so emptiness needs its own test.
    if (uidText.empty() || *end != '\0') return false;
    long long gid = std::strtoll(gidText.c_str(), &end, 10);
    if (gidText.empty() || *end != '\0') return false;
    // *out is filled only from here on, after every check has passed; a rejected line leaves it
    // unchanged.
    std::memcpy(out->name, line.data(), c1);
    out->name[c1] = '\0';
    out->uid = uid;
    out->gid = gid;
    return true;
}

bool runningUser(Account *out) {
    auto name = loginName(::geteuid());
    // A name too long for the field is refused, so the snprintf below cannot cut it into another
    // account's name.
    if (!name || name->size() >= sizeof out->name) return false;
    std::snprintf(out->name, sizeof out->name, "%s", name->c_str());
    out->uid = ::geteuid();
    out->gid = ::getegid();
    return true;
}

// Takes the first answer in this order: the test kit's host source, the admin_alias setting, the
// built-in default.
std::string adminAlias() {
    if (const detail::HostSource *host = detail::testSource<detail::HostSource>()) {
        if (std::string name; host->adminAlias(&name)) return name;
    }
    auto s = readSetting("admin_alias");
    return s ? *s : "Administrators";
}

// realpath resolves links and needs the path to exist. Owner records are keyed by its result, so a
// file reached through a symbolic link shares the record of its target. On failure errno is left
// for the caller to report.
std::optional<std::string> absolutePath(const char *path) {
    char buf[PATH_MAX];
    if (::realpath(path, buf) == nullptr) return std::nullopt;
    return std::string(buf);
}

}  // namespace

namespace secdb {

std::string adminAliasName() {
    return adminAlias();
}

std::vector<Account> storeAccounts() {
    std::vector<Account> out;
    for (const auto &line : readLines("accounts")) {
        Account a;
        // Lines that do not parse are skipped without an error.
        if (parseAccount(line, &a)) out.push_back(a);
    }
    return out;
}

bool runningAccount(Account *out) {
    return runningUser(out);
}

// `abs` must be in the form absolutePath produces, since the comparison is exact. An empty result
// means no record.
std::string recordedOwner(const std::string &abs) {
    for (const auto &line : readLines("owners")) {
        // The first tab ends the owner name and all the rest is the path, so a path may itself
        // contain tabs.
        size_t tab = line.find('\t');
        if (tab != std::string::npos && line.compare(tab + 1, std::string::npos, abs) == 0)
            return line.substr(0, tab);
    }
    return std::string();
}

// *name and *container are written only when an account is found.
bool accountOfSid(const std::string &sid, std::string *name, std::string *container) {
    auto db = load();
    const Entry *e = findBySid(db, sid);
    if (e == nullptr) return false;
    *name = e->name;
    *container = e->container;
    return true;
}

}  // namespace secdb

namespace detail {

namespace {
std::atomic<const IdentitySource *> g_identitySource{nullptr};
}  // namespace

void setIdentitySource(const IdentitySource *source) {
    // The release store pairs with the acquire load in identitySource: a thread that sees the new
    // pointer also sees the fields filled in before it was set. The source is not copied and must
    // stay alive while it is installed.
    g_identitySource.store(source, std::memory_order_release);
}

const IdentitySource *identitySource() {
    return g_identitySource.load(std::memory_order_acquire);
}

}  // namespace detail

BOOL GetUserNameA(char *buf, DWORD *size) {
    try {
        DWORD code = 0;
        if (injectedFault("GetUserNameA", &code)) {
            SetLastError(code);
            return FALSE;
        }
        std::optional<std::string> name;
        // The sources are tried in order: the impersonation token's account, the installed
        // identity source, then the login name of the effective uid. A source that gives no name
        // falls through to the next, so a token whose SID has no account yields the process's
        // name.
        if (auto t = secdb::impersonationToken()) {
            std::string n, c;
            if (secdb::accountOfSid(t->sid, &n, &c)) name = n;
        }
        if (!name) {
            const detail::IdentitySource *src = detail::identitySource();
            if (src != nullptr && src->userName != nullptr) {
                std::string n = src->userName();
                if (!n.empty()) name = n;
            }
        }
        if (!name) name = loginName(::geteuid());
        if (!name) {
            SetLastError(kErrorNoneMapped);
            return FALSE;
        }
        // On failure copyOut has already counted the NUL in *size, so only the success path adds
        // one: "alice" leaves 5, which becomes 6.
        if (!copyOut(*name, buf, size)) return FALSE;
        *size += 1;  // this call counts the NUL
        return TRUE;
    } catch (const std::bad_alloc &) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
}

BOOL GetComputerNameA(char *buf, DWORD *size) {
    try {
        DWORD code = 0;
        if (injectedFault("GetComputerNameA", &code)) {
            SetLastError(code);
            return FALSE;
        }
        // The computername setting wins over the host name, which is asked for only when there is
        // no setting.
        auto name = readSetting("computername");
        if (!name) {
            char host[256];
            if (::gethostname(host, sizeof host) != 0) {
                setLastErrorFromErrno(errno);
                return FALSE;
            }
            host[sizeof host - 1] = '\0';
            name = host;
        }
        if (!copyOut(*name, buf, size)) {
            // copyOut reports a short buffer with a different code from the one this call
            // promises, so that one is swapped. ERROR_INVALID_PARAMETER for a null size passes
            // unchanged.
            if (GetLastError() == ERROR_INSUFFICIENT_BUFFER) SetLastError(kErrorBufferOverflow);
            return FALSE;
        }
        return TRUE;
    } catch (const std::bad_alloc &) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
}

namespace {

// The first account of the store (the running user last) that `match` accepts.
template <class Match>
BOOL findAccount(Account *out, Match match) {
    try {
        for (const auto &line : readLines("accounts")) {
            Account a;
            if (parseAccount(line, &a) && match(a)) {
                *out = a;
                SetLastError(ERROR_SUCCESS);
                return TRUE;
            }
        }
        // Reached only when no store line matched, so a listed account wins over the process's own
        // name and ids.
        Account self;
        if (runningUser(&self) && match(self)) {
            *out = self;
            SetLastError(ERROR_SUCCESS);
            return TRUE;
        }
        SetLastError(kErrorNoneMapped);
        return FALSE;
    } catch (const std::bad_alloc &) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
}

}  // namespace

BOOL LookupAccountByNameA(const char *name, Account *out) {
    try {
        if (name == nullptr || out == nullptr) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        // The lambda can hold the bare pointer because findAccount is done with it before this
        // call returns.
        return findAccount(out, [name](const Account &a) { return sameNoCase(a.name, name); });
    } catch (const std::bad_alloc &) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
}

BOOL LookupAccountByUid(std::int64_t uid, Account *out) {
    try {
        if (out == nullptr) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        return findAccount(out, [uid](const Account &a) { return a.uid == uid; });
    } catch (const std::bad_alloc &) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
}

BOOL LookupAdminAliasNameA(char *name, DWORD *cch) {
    try {
        DWORD code = 0;
        // The fault is looked up under "LookupAccountSidA", not under this function's name; a test
        // must inject it by that name.
        if (injectedFault("LookupAccountSidA", &code)) {
            SetLastError(code);
            return FALSE;
        }
        return copyOut(adminAlias(), name, cch) ? TRUE : FALSE;
    } catch (const std::bad_alloc &) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
}

BOOL GetFileOwnerNameA(const char *path, char *name, DWORD *cch) {
    try {
        DWORD code = 0;
        // Faults for this call are injected under the name "GetFileSecurityA".
        if (injectedFault("GetFileSecurityA", &code)) {
            SetLastError(code);
            return FALSE;
        }
        char real[4096];
        if (path == nullptr || mapPath(path, real, sizeof real) < 0) {
            // Only a null path gets its code here; when mapPath fails, the last error stays as it
            // left it.
            if (path == nullptr) SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        // From here on path is the mapped one, so stat and realpath look at the same file.
        path = real;
        struct stat st;
        if (::stat(path, &st) != 0) {
            setLastErrorFromErrno(errno);
            return FALSE;
        }
        auto abs = absolutePath(path);
        // Without an absolute path the records are skipped and the owner comes from the uid; this
        // is not an error.
        if (abs) {
            for (const auto &line : readLines("owners")) {
                size_t tab = line.find('\t');
                if (tab != std::string::npos && line.compare(tab + 1, std::string::npos, *abs) == 0)
                    return copyOut(line.substr(0, tab), name, cch) ? TRUE : FALSE;
            }
        }
        std::string owner;
        Account a;
        // Uid 0 is tested before the account store, so the alias name wins even over a store line
        // with uid 0. A uid that no account has, say 1234, gives "S-1-5-21-1234".
        if (st.st_uid == 0)
            owner = adminAlias();
        else if (LookupAccountByUid(st.st_uid, &a))
            owner = a.name;
        else
            owner = "S-1-5-21-" + std::to_string(st.st_uid);
        // copyOut sets the last error anew, which also clears the ERROR_NONE_MAPPED left by a
        // LookupAccountByUid that found nothing.
        return copyOut(owner, name, cch) ? TRUE : FALSE;
    } catch (const std::bad_alloc &) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
}

BOOL SetFileOwnerNameA(const char *path, const char *owner) {
    try {
        auto file = stateFile("owners");
        // Tested before the path, so without PLAT_ROOT even a null path gives ERROR_ACCESS_DENIED.
        if (!file) {
            SetLastError(ERROR_ACCESS_DENIED);
            return FALSE;
        }
        char real[4096];
        if (path == nullptr || mapPath(path, real, sizeof real) < 0) {
            if (path == nullptr) SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        auto abs = absolutePath(real);
        if (!abs) {
            setLastErrorFromErrno(errno);
            return FALSE;
        }
        // A tab would end the owner name early when the line is read back, and a newline would
        // split the record in two.
        if (owner != nullptr && (std::strchr(owner, '\t') || std::strchr(owner, '\n'))) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        // Taken before the read and held until the rename, so no other writer in this process can
        // change the file in between.
        std::lock_guard<std::mutex> lock(g_lock);
        std::string text;
        // Copies every line except those for this path, so the path has at most one record
        // afterwards. With a null owner nothing is appended, which removes the record.
        for (const auto &line : readLines("owners")) {
            size_t tab = line.find('\t');
            if (tab != std::string::npos && line.compare(tab + 1, std::string::npos, *abs) == 0)
                continue;
            text += line + "\n";
        }
        if (owner != nullptr) text += std::string(owner) + "\t" + *abs + "\n";
        if (!writeFile(*file, text)) {
            setLastErrorFromErrno(errno);
            return FALSE;
        }
        SetLastError(ERROR_SUCCESS);
        return TRUE;
    } catch (const std::bad_alloc &) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
}

namespace detail {

// Appends without looking for an existing entry. Lookups take the first match, so with a repeated
// name or uid the earlier line wins.
bool addAccount(const char *name, std::int64_t uid, std::int64_t gid) {
    auto file = stateFile("accounts");
    // A colon would end the name early in parseAccount, and a newline would start another line.
    if (!file || name == nullptr || std::strchr(name, ':') || std::strchr(name, '\n')) return false;
    std::lock_guard<std::mutex> lock(g_lock);
    std::string text;
    for (const auto &line : readLines("accounts")) text += line + "\n";
    text += std::string(name) + ":" + std::to_string(uid) + ":" + std::to_string(gid) + "\n";
    return writeFile(*file, text);
}

}  // namespace detail
}  // namespace plat
