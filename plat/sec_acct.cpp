// The account database, SIDs, account lookups, tokens and logons of plat/sec.
// Like the system's own calls, each BOOL call reports a memory failure as FALSE with
// ERROR_NOT_ENOUGH_MEMORY.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <map>
#include <mutex>
#include <new>

#include "plat/idsource.h"
#include "plat/msg.h"
#include "plat/pct.h"
#include "plat/sec.h"
#include "plat/sec_db.h"
#include "plat/sync.h"

namespace plat {
namespace secdb {

// Defined in sec.cpp.
std::string adminAliasName();
std::vector<Account> storeAccounts();
bool runningAccount(Account *out);

namespace {

// Guards g_recorded. sidForName calls load() before taking it, so no file reading happens while it
// is held.
std::mutex g_nameLock;
// Maps SID text to the name it was minted for by sidForName. Entries are never erased, which keeps
// size() + 1 a fresh number for the next SID. The map is allocated and never deleted, so it stays
// usable while other static objects are being destroyed at exit.
std::map<std::string, std::string> &g_recorded = *new std::map<std::string, std::string>;
std::atomic<int> g_binds{0};
std::atomic<DWORD> g_lastLogon{0};
// The calling thread's impersonation token. Null means the thread is not impersonating. Being
// thread_local, it needs no lock, and one thread's impersonation is never seen by another.
thread_local std::shared_ptr<TokenObject> t_impersonation;
std::atomic<int> g_liveTokens{0};
std::atomic<int> g_loadedProfiles{0};
// Guards g_calls, which any thread making a logged call may append to.
std::mutex g_callLock;
std::vector<std::string> &g_calls = *new std::vector<std::string>;

// A loaded user profile.
struct ProfileObject : KernelObject {
    // The constructor and destructor keep g_loadedProfiles equal to the number of live profiles,
    // so the count falls only when the last reference to a profile goes, not when some handle is
    // closed.
    ProfileObject() { ++g_loadedProfiles; }
    ~ProfileObject() override { --g_loadedProfiles; }
    bool signalled(const void *) const override { return false; }
    std::string user;
};

// PLAT_ROOT is read on each call, so a changed value takes effect at the next load or save. An
// empty result means there is no database directory: load() then returns only the entries it makes
// up itself, and save() and lockedUpdate() fail.
std::string rootFile(const char *name) {
    const char *root = std::getenv("PLAT_ROOT");
    if (root == nullptr || *root == '\0') return std::string();
    return std::string(root) + "/" + name;
}

// Tab separates columns and a line end separates entries, so neither may appear raw in a value.
// The percent sign has to be escaped as well, or unescape would take a literal one for the start
// of a code.
std::string escape(const std::string &s) {
    return pct::escape(s, [](std::size_t, unsigned char c) {
        return c == '%' || c == '\t' || c == '\n' || c == '\r';
    });
}

// Reverses escape: "a%09b" becomes a, tab, b. A percent sign with fewer than two characters after
// it, or with no hex digit next, is kept as it stands.
std::string unescape(const std::string &s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size()) {
            unsigned v = 0;
            if (std::sscanf(s.c_str() + i + 1, "%2x", &v) == 1) {
                out += static_cast<char>(v);
                i += 2;
                continue;
            }
        }
        out += s[i];
    }
    return out;
}

// Keeps empty columns, since an empty container is legal and the columns go by position: "a", tab,
// tab, "b" gives three parts with an empty one in the middle. An empty line gives one empty part.
std::vector<std::string> splitTabs(const std::string &line) {
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        size_t t = line.find('\t', start);
        out.push_back(line.substr(start, t == std::string::npos ? std::string::npos : t - start));
        if (t == std::string::npos) break;
        start = t + 1;
    }
    return out;
}

// Derives a stable SID for a domain or computer that has none stored. The name is hashed with
// 32-bit FNV-1a after lowering its case, so "Host" and "HOST" get the same SID. The result is
// S-1-5-21, the hash modulo 1000000000, the name's length, and 1000. The same name gives the same
// SID in every process, so nothing has to be saved.
std::string madeSid(const std::string &name) {
    std::uint32_t h = 2166136261u;
    for (char c : name) {
        h ^= static_cast<unsigned char>(std::tolower(static_cast<unsigned char>(c)));
        h *= 16777619u;
    }
    return "S-1-5-21-" + std::to_string(h % 1000000000u) + "-" + std::to_string(name.size()) +
           "-1000";
}

// Writes one entry in the form load() reads: kind, container, name, then key=value columns. The
// kind and the keys go out unescaped, so neither may hold a tab or line end, and a key may not
// hold an equals sign, because load() splits at the first one.
std::string serialize(const Entry &e) {
    std::string line = e.kind + "\t" + escape(e.container) + "\t" + escape(e.name);
    for (const auto &[k, v] : e.fields) line += "\t" + k + "=" + escape(v);
    return line + "\n";
}

// The kind is compared exactly, while container and name ignore case. load() uses this to avoid
// adding a system account that the file already lists, so the file's version with its extra fields
// wins.
bool hasAccount(const std::vector<Entry> &db, const char *kind, const std::string &container,
                const std::string &name) {
    for (const auto &e : db)
        if (e.kind == kind && sameNoCase(e.container, container) && sameNoCase(e.name, name))
            return true;
    return false;
}

}  // namespace

// Returns the first value stored under the key. A missing key and an empty value both give an
// empty string, so callers cannot tell them apart.
std::string Entry::get(const char *key) const {
    for (const auto &[k, v] : fields)
        if (k == key) return v;
    return std::string();
}

std::vector<std::string> Entry::all(const char *key) const {
    std::vector<std::string> out;
    for (const auto &[k, v] : fields)
        if (k == key) out.push_back(v);
    return out;
}

// Replaces the first value under the key in place, keeping the field order, and leaves later
// values of a repeated key alone. An absent key is appended.
void Entry::set(const char *key, const std::string &value) {
    for (auto &[k, v] : fields) {
        if (k == key) {
            v = value;
            return;
        }
    }
    fields.emplace_back(key, value);
}

bool sameNoCase(const std::string &a, const std::string &b) {
    return a.size() == b.size() && ::strncasecmp(a.c_str(), b.c_str(), a.size()) == 0;
}

// Lookups call this in the middle of their work, so the thread's last error is saved and put back.
// Whether the name call fails or succeeds, the caller sees no change in it.
std::string computerName() {
    char buf[256];
    DWORD size = sizeof buf;
    DWORD keep = GetLastError();
    std::string name = GetComputerNameA(buf, &size) ? buf : "localhost";
    SetLastError(keep);
    return name;
}

// Builds a fresh snapshot on each call: first the file's entries, then those derived from the
// system, then the built-in ones. Entries from the file have listed set and are the only ones
// save() writes back. The order matters, because most searches take the first match, so file
// entries win over added ones.
std::vector<Entry> load() {
    std::vector<Entry> db;
    std::string file = rootFile("directory");
    if (FILE *f = file.empty() ? nullptr : std::fopen(file.c_str(), "re")) {
        char buf[8192];
        while (std::fgets(buf, sizeof buf, f) != nullptr) {
            std::string line(buf);
            while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
            // Blank lines, comment lines and lines with fewer than three columns produce no entry.
            // As save() rewrites the whole file from entries, they are gone after the next update.
            if (line.empty() || line[0] == '#') continue;
            auto parts = splitTabs(line);
            if (parts.size() < 3) continue;
            Entry e{parts[0], unescape(parts[1]), unescape(parts[2]), {}, true};
            for (size_t i = 3; i < parts.size(); ++i) {
                size_t eq = parts[i].find('=');
                if (eq == std::string::npos) continue;
                // Only the first equals sign splits the column, so a value may contain more of
                // them: "k=a=b" gives key k and value a=b.
                e.fields.emplace_back(parts[i].substr(0, eq), unescape(parts[i].substr(eq + 1)));
            }
            db.push_back(std::move(e));
        }
        std::fclose(f);
    }
    std::string host = computerName();
    bool haveHost = false;
    for (const auto &e : db)
        if (e.kind == "computer" && sameNoCase(e.name, host)) haveHost = true;
    // The host always needs a computer entry, because sidOf builds the SIDs of its users from it
    // and resolve needs it for three-part paths. WORKGROUP is its container when the file does not
    // list it.
    if (!haveHost) db.push_back(Entry{"computer", "WORKGROUP", host, {}, false});
    for (const auto &a : storeAccounts()) {
        // The numeric user id serves as the rid, so uid 1000 gets the host's SID followed by
        // -1000.
        if (!hasAccount(db, "user", host, a.name))
            db.push_back(Entry{"user", host, a.name, {{"rid", std::to_string(a.uid)}}, false});
    }
    Account self;
    // The account running the process may be missing from storeAccounts(), so it is added
    // separately. The check runs against the list as it now stands, which prevents a second entry
    // if the loop above has just added it.
    if (runningAccount(&self) && !hasAccount(db, "user", host, self.name))
        db.push_back(Entry{"user", host, self.name, {{"rid", std::to_string(self.uid)}}, false});
    bool haveAdmins = false, haveUsers = false;
    for (auto &e : db) {
        if (e.kind != "alias") continue;
        if (e.get("rid") == "544") {
            haveAdmins = true;
            // A listed alias with rid 544 keeps a custom name, but the plain name "Administrators"
            // is replaced by the one adminAliasName() gives.
            if (!e.listed || sameNoCase(e.name, "Administrators")) e.name = adminAliasName();
        }
        if (e.get("rid") == "545") haveUsers = true;
    }
    // Presence is judged by rid and not by name, so a renamed alias in the file still counts and
    // no second one is added.
    if (!haveAdmins) db.push_back(Entry{"alias", host, adminAliasName(), {{"rid", "544"}}, false});
    if (!haveUsers) db.push_back(Entry{"alias", host, "Users", {{"rid", "545"}}, false});
    // These carry a complete SID in their sid field instead of a rid, which sidOf returns
    // unchanged. They come last, so a search by bare name reaches any other entry of that name
    // first.
    db.push_back(Entry{"wellknown", "", "Everyone", {{"sid", "S-1-1-0"}}, false});
    db.push_back(Entry{"wellknown", "NT AUTHORITY", "SYSTEM", {{"sid", "S-1-5-18"}}, false});
    return db;
}

// Writes the whole database to a temporary file and renames it over the old one, so a reader sees
// either the old or the new contents, never half of them. Callers that change existing data should
// come through lockedUpdate(), since this function takes no lock itself.
bool save(const std::vector<Entry> &db) {
    std::string file = rootFile("directory");
    if (file.empty()) return false;
    std::string text;
    for (const auto &e : db)
        if (e.listed) text += serialize(e);
    std::string tmp = file + ".tmp" + std::to_string(::getpid());
    FILE *f = std::fopen(tmp.c_str(), "we");
    if (f == nullptr) return false;
    bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    // The close result counts too: buffered data may reach the disk only here, so a full disk can
    // show up after fwrite reported success. fclose stands first in the expression so that the
    // file is closed even if the write failed.
    ok = std::fclose(f) == 0 && ok;
    if (!ok || std::rename(tmp.c_str(), file.c_str()) != 0) {
        std::remove(tmp.c_str());
        return false;
    }
    return true;
}

// Runs one read, change and write cycle under an exclusive lock, so two processes cannot overwrite
// each other's updates. When change returns false nothing is saved and the result is false. The
// callback gets the entries load() adds as well, but only listed ones are written.
bool lockedUpdate(bool (*change)(std::vector<Entry> &, void *), void *arg) {
    // The lock lives in its own file because save() replaces the directory file by rename. A lock
    // on the directory file would stay with the replaced file, and the next process would lock the
    // new one without waiting.
    std::string lockFile = rootFile("directory.lock");
    if (lockFile.empty()) return false;
    int fd = ::open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    ::flock(fd, LOCK_EX);
    // Loading has to happen after the lock is held, or a change saved by another process in
    // between would be lost.
    auto db = load();
    bool ok = change(db, arg) && save(db);
    ::flock(fd, LOCK_UN);
    ::close(fd);
    return ok;
}

// Composes SID text by kind. An alias with rid 544 gives S-1-5-32-544. A user or group gives the
// SID of its domain or computer, a dash, and its rid. An entry without a rid yields text ending in
// a dash, which sidFromText rejects.
std::string sidOf(const std::vector<Entry> &db, const Entry &e) {
    if (e.kind == "wellknown") return e.get("sid");
    if (e.kind == "alias") return "S-1-5-32-" + e.get("rid");
    if (e.kind == "domain" || e.kind == "computer") {
        std::string sid = e.get("sid");
        return sid.empty() ? madeSid(e.name) : sid;
    }
    for (const auto &c : db) {
        if ((c.kind == "domain" || c.kind == "computer") && sameNoCase(c.name, e.container))
            return sidOf(db, c) + "-" + e.get("rid");
    }
    // With no entry for the container, its SID is derived from the name alone, the same way an
    // entry without a stored SID would get it.
    return madeSid(e.container) + "-" + e.get("rid");
}

// SIDs are not stored per account, so each candidate's SID is composed and compared as text. The
// pointer returned points into db and is valid only while that vector lives unchanged; the same
// holds for findAccount and resolve.
const Entry *findBySid(const std::vector<Entry> &db, const std::string &sid) {
    for (const auto &e : db)
        if (sidOf(db, e) == sid) return &e;
    return nullptr;
}

// Finds an account by name, ignoring case. With an empty container an account of this computer is
// preferred over one from elsewhere, and otherwise the first match in database order is taken.
// Domains and computers are skipped, so LookupAccountNameA has to look for those itself.
const Entry *findAccount(const std::vector<Entry> &db, const std::string &container,
                         const std::string &name) {
    std::string host = computerName();
    const Entry *found = nullptr;
    for (const auto &e : db) {
        if (e.kind != "user" && e.kind != "group" && e.kind != "alias" && e.kind != "wellknown")
            continue;
        if (!sameNoCase(e.name, name)) continue;
        // An alias is stored under its computer but also answers to BUILTIN, the domain name the
        // lookups report for it. This lets a name returned by LookupAccountSidA be looked up
        // again.
        if (!container.empty() && !sameNoCase(e.container, container) &&
            !(e.kind == "alias" && sameNoCase(container, "BUILTIN")))
            continue;
        if (container.empty() && sameNoCase(e.container, host)) return &e;
        if (!found) found = &e;
    }
    return found;
}

const Entry *resolve(const std::vector<Entry> &db, const std::string &path, std::string *cls) {
    std::string p = path;
    if (p.size() < 8 || ::strncasecmp(p.c_str(), "WinNT://", 8) != 0) return nullptr;
    p = p.substr(8);
    std::string want;
    size_t comma = p.find(',');
    if (comma != std::string::npos) {
        want = p.substr(comma + 1);
        p = p.substr(0, comma);
    }
    if (cls) *cls = want;
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        size_t s = p.find('/', start);
        parts.push_back(p.substr(start, s == std::string::npos ? std::string::npos : s - start));
        if (s == std::string::npos) break;
        start = s + 1;
    }
    // Rejects doubled and trailing slashes, and also a path with nothing after the prefix, since
    // the split gives at least one part.
    for (const auto &part : parts)
        if (part.empty()) return nullptr;
    // Without a class each kind fits. The class "group" covers both groups and aliases, and an
    // unknown class fits nothing, so such a path finds no object.
    auto kindFits = [&](const Entry &e) {
        if (want.empty()) return true;
        if (sameNoCase(want, "user")) return e.kind == "user";
        if (sameNoCase(want, "group")) return e.kind == "group" || e.kind == "alias";
        if (sameNoCase(want, "computer")) return e.kind == "computer";
        if (sameNoCase(want, "domain")) return e.kind == "domain";
        return false;
    };
    auto account = [&](const std::string &container, const std::string &name) -> const Entry * {
        for (const auto &e : db) {
            if ((e.kind == "user" || e.kind == "group" || e.kind == "alias") &&
                sameNoCase(e.container, container) && sameNoCase(e.name, name) && kindFits(e))
                return &e;
        }
        return nullptr;
    };
    if (parts.size() == 1) {
        for (const auto &e : db)
            if ((e.kind == "domain" || e.kind == "computer") && sameNoCase(e.name, parts[0]) &&
                kindFits(e))
                return &e;
        return nullptr;
    }
    if (parts.size() == 2) {
        // Two parts are ambiguous: container and account, or workgroup and computer. The account
        // is tried first, and a class such as ",computer" forces the second reading because
        // kindFits then rejects accounts.
        if (const Entry *a = account(parts[0], parts[1])) return a;
        for (const auto &e : db)
            if (e.kind == "computer" && sameNoCase(e.name, parts[1]) &&
                sameNoCase(e.container, parts[0]) && kindFits(e))
                return &e;
        return nullptr;
    }
    if (parts.size() == 3) {
        // The computer must belong to the container named first, or the path fails even if the
        // account exists. The wanted class is not applied to the computer here; account() applies
        // it to the last part.
        for (const auto &e : db)
            if (e.kind == "computer" && sameNoCase(e.name, parts[1]) &&
                sameNoCase(e.container, parts[0]))
                return account(parts[1], parts[2]);
    }
    return nullptr;
}

std::string pathOf(const std::vector<Entry> &db, const Entry &e) {
    if (e.kind == "domain") return "WinNT://" + e.name;
    if (e.kind == "computer") return "WinNT://" + e.container + "/" + e.name;
    for (const auto &c : db)
        if (c.kind == "computer" && sameNoCase(c.name, e.container))
            return "WinNT://" + c.container + "/" + c.name + "/" + e.name;
    return "WinNT://" + e.container + "/" + e.name;
}

// Formats a binary SID in the text form that sidOf composes, so the two can be compared as
// strings. It reads the structure without checking it, so callers run IsValidSid first.
std::string sidText(PSID p) {
    const SID *sid = static_cast<const SID *>(p);
    std::uint64_t auth = 0;
    // The authority is six bytes with the highest first, so 0,0,0,0,0,5 becomes 5.
    for (int i = 0; i < 6; ++i) auth = (auth << 8) | sid->IdentifierAuthority.Value[i];
    std::string s = "S-" + std::to_string(sid->Revision) + "-" + std::to_string(auth);
    for (int i = 0; i < sid->SubAuthorityCount; ++i)
        s += "-" + std::to_string(sid->SubAuthority[i]);
    return s;
}

// Parses SID text into a newly allocated SID that the caller must release with FreeSid or free.
// Malformed text gives null. For "S-1-5-32-544" the numbers are 1, 5, 32 and 544: revision 1,
// authority 5 and two sub-authorities.
SID *sidFromText(const std::string &text) {
    if (text.size() < 4 || (text[0] != 'S' && text[0] != 's') || text[1] != '-') return nullptr;
    std::vector<std::uint64_t> nums;
    size_t i = 2;
    // The bound includes text.size() so that a trailing dash leads to one more pass with an empty
    // part, which is then rejected.
    while (i <= text.size()) {
        size_t j = text.find('-', i);
        std::string part = text.substr(i, j == std::string::npos ? std::string::npos : j - i);
        // Allowing digits only shuts out signs and spaces that strtoull would accept, and the
        // limit of 15 digits keeps the value well inside 64 bits.
        if (part.empty() || part.size() > 15 ||
            part.find_first_not_of("0123456789") != std::string::npos)
            return nullptr;
        nums.push_back(std::strtoull(part.c_str(), nullptr, 10));
        if (j == std::string::npos) break;
        i = j + 1;
    }
    // The check for two numbers comes first, because the subtraction after it is unsigned and
    // would wrap for a shorter list. The authority must fit its six bytes, hence the 48-bit limit.
    if (nums.size() < 2 || nums.size() - 2 > SID_MAX_SUB_AUTHORITIES || nums[0] != 1 ||
        nums[1] >= (1ULL << 48))
        return nullptr;
    // Each sub-authority is stored in 32 bits, so a larger number is refused instead of being cut
    // down.
    for (size_t k = 2; k < nums.size(); ++k)
        if (nums[k] > 0xFFFFFFFFULL) return nullptr;
    int n = static_cast<int>(nums.size() - 2);
    SID *sid = static_cast<SID *>(std::calloc(1, sizeof(SID)));
    if (sid == nullptr) return nullptr;
    sid->Revision = 1;
    sid->SubAuthorityCount = static_cast<BYTE>(n);
    for (int k = 0; k < 6; ++k) sid->IdentifierAuthority.Value[k] = BYTE(nums[1] >> (8 * (5 - k)));
    for (int k = 0; k < n; ++k) sid->SubAuthority[k] = static_cast<DWORD>(nums[2 + k]);
    return sid;
}

std::string recordedName(const std::string &sid) {
    std::lock_guard<std::mutex> lk(g_nameLock);
    auto it = g_recorded.find(sid);
    return it == g_recorded.end() ? std::string() : it->second;
}

// Returns the account's SID if the database knows the name, and otherwise mints one and records
// it, so that the same spelling gives the same SID for the life of the process. recordedName
// reverses the minted ones.
std::string sidForName(const std::string &name) {
    auto db = load();
    std::string container, account = name;
    size_t slash = name.find('\\');
    if (slash != std::string::npos) {
        container = name.substr(0, slash);
        account = name.substr(slash + 1);
    }
    // A name that starts with a backslash has an empty container, which findAccount would read as
    // "any container". Such a name skips the database and is recorded as it stands.
    if (!(slash != std::string::npos && container.empty())) {
        if (const Entry *e = findAccount(db, container, account)) return sidOf(db, *e);
    }
    std::lock_guard<std::mutex> lk(g_nameLock);
    // Recorded names are compared with case, unlike database names, so "Bob" and "bob" get
    // separate minted SIDs.
    for (const auto &[sid, n] : g_recorded)
        if (n == name) return sid;
    // Numbers start at 1: the first unknown name gets S-1-5-21-0-0-0-1. The same prefix ending in
    // 0 is what processUserSid returns when it finds no account.
    std::string sid = "S-1-5-21-0-0-0-" + std::to_string(g_recorded.size() + 1);
    g_recorded[sid] = name;
    return sid;
}

// Encodes a wide string as UTF-8, taking each wchar_t as one whole code point. U+00E9 becomes the
// two bytes C3 A9. A null pointer gives an empty string.
std::string utf8(const wchar_t *w) {
    std::string out;
    for (; w && *w; ++w) {
        std::uint32_t c = static_cast<std::uint32_t>(*w);
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// Decodes UTF-8 into a terminated wide string from malloc, which the caller frees. Returns null
// when that allocation fails.
wchar_t *wideDup(const std::string &s) {
    std::vector<wchar_t> w;
    for (size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        std::uint32_t v = c;
        int extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
        // Strips the length marker from the lead byte: the mask is 1F for a two-byte sequence, 0F
        // for three bytes and 07 for four.
        if (extra) v = c & (0x3F >> extra);
        ++i;
        // The size check ends a sequence that is cut off at the end of the string, so nothing past
        // the last byte is read.
        for (int k = 0; k < extra && i < s.size(); ++k, ++i)
            v = (v << 6) | (static_cast<unsigned char>(s[i]) & 0x3F);
        w.push_back(static_cast<wchar_t>(v));
    }
    w.push_back(L'\0');
    wchar_t *out = static_cast<wchar_t *>(std::malloc(w.size() * sizeof(wchar_t)));
    if (out) std::memcpy(out, w.data(), w.size() * sizeof(wchar_t));
    return out;
}

// Returns the count with this call included, so concurrent callers each get a different number.
int bump() {
    return ++g_binds;
}
int binds() {
    return g_binds.load();
}

}  // namespace secdb

using namespace secdb;

// ---- SIDs -----------------------------------------------------------------------------------

BOOL AllocateAndInitializeSid(const SID_IDENTIFIER_AUTHORITY *authority, BYTE count, DWORD s0,
                              DWORD s1, DWORD s2, DWORD s3, DWORD s4, DWORD s5, DWORD s6, DWORD s7,
                              PSID *out) {
    // The body is wrapped so that bad_alloc from any string or container inside becomes FALSE with
    // ERROR_NOT_ENOUGH_MEMORY. No C++ exception of that kind leaves the call, and the other calls
    // follow the same pattern.
    try {
        DWORD code = 0;
        if (injectedFault("AllocateAndInitializeSid", &code)) return SetLastError(code), FALSE;
        // A count above 8 would read past the eight sub-authority arguments below.
        if (authority == nullptr || out == nullptr || count == 0 || count > 8)
            return SetLastError(ERROR_INVALID_PARAMETER), FALSE;
        SID *sid = static_cast<SID *>(std::calloc(1, sizeof(SID)));
        if (sid == nullptr) return SetLastError(ERROR_NOT_ENOUGH_MEMORY), FALSE;
        sid->Revision = 1;
        sid->SubAuthorityCount = count;
        sid->IdentifierAuthority = *authority;
        const DWORD subs[8] = {s0, s1, s2, s3, s4, s5, s6, s7};
        // Only the first count arguments are used. The rest of the structure stays zero from
        // calloc.
        for (int i = 0; i < count; ++i) sid->SubAuthority[i] = subs[i];
        *out = sid;
        return TRUE;
    } catch (const std::bad_alloc &) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
}

void *FreeSid(PSID sid) {
    // Works for any SID allocated here with calloc, including those from ConvertStringSidToSidA.
    // The null result lets a caller clear its pointer in the same statement.
    std::free(sid);
    return nullptr;
}

BOOL IsValidSid(PSID p) {
    try {
        const SID *sid = static_cast<const SID *>(p);
        return sid != nullptr && sid->Revision == 1 &&
               sid->SubAuthorityCount <= SID_MAX_SUB_AUTHORITIES;
    } catch (const std::bad_alloc &) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
}

DWORD GetLengthSid(PSID p) {
    // An invalid SID has length 0. Callers that copy by this length must therefore check validity
    // first, as CopySid does, or they would copy nothing and not notice.
    if (!IsValidSid(p)) return 0;
    return sidLength(static_cast<const SID *>(p)->SubAuthorityCount);
}

BOOL EqualSid(PSID a, PSID b) {
    try {
        if (!IsValidSid(a) || !IsValidSid(b)) return FALSE;
        // Compares just the bytes the sub-authority count makes meaningful, so leftovers in unused
        // slots cannot make equal SIDs differ. An invalid SID equals nothing, not even itself.
        DWORD n = GetLengthSid(a);
        return n == GetLengthSid(b) && std::memcmp(a, b, n) == 0;
    } catch (const std::bad_alloc &) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
}

// The length is the size of dst in bytes. Nothing is written unless the whole SID fits.
BOOL CopySid(DWORD length, PSID dst, PSID src) {
    try {
        if (!IsValidSid(src) || dst == nullptr) return SetLastError(ERROR_INVALID_SID), FALSE;
        DWORD n = GetLengthSid(src);
        if (length < n) return SetLastError(ERROR_INSUFFICIENT_BUFFER), FALSE;
        std::memcpy(dst, src, n);
        return TRUE;
    } catch (const std::bad_alloc &) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
}

// The text is allocated with malloc and belongs to the caller on success.
BOOL ConvertSidToStringSidA(PSID sid, char **text) {
    try {
        DWORD code = 0;
        if (injectedFault("ConvertSidToStringSidA", &code)) return SetLastError(code), FALSE;
        if (!IsValidSid(sid) || text == nullptr) return SetLastError(ERROR_INVALID_SID), FALSE;
        std::string s = sidText(sid);
        *text = static_cast<char *>(std::malloc(s.size() + 1));
        if (*text == nullptr) return SetLastError(ERROR_NOT_ENOUGH_MEMORY), FALSE;
        std::memcpy(*text, s.c_str(), s.size() + 1);
        return TRUE;
    } catch (const std::bad_alloc &) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
}

BOOL ConvertStringSidToSidA(const char *text, PSID *sid) {
    try {
        if (text == nullptr || sid == nullptr) return SetLastError(ERROR_INVALID_PARAMETER), FALSE;
        *sid = sidFromText(text);
        if (*sid == nullptr) return SetLastError(ERROR_INVALID_SID), FALSE;
        return TRUE;
    } catch (const std::bad_alloc &) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
}

// ---- account lookups ------------------------------------------------------------------------

namespace {

// The comparison is strict because the count must also cover the terminator: a name of 5
// characters needs a count of at least 6.
bool fits(const std::string &s, DWORD *cch) {
    return cch != nullptr && s.size() < *cch;
}

}  // namespace

BOOL LookupAccountSidA(const char *, PSID sid, char *name, DWORD *cchName, char *domain,
                       DWORD *cchDomain, SID_NAME_USE *use) {
    try {
        DWORD code = 0;
        if (injectedFault("LookupAccountSidA", &code)) return SetLastError(code), FALSE;
        if (!IsValidSid(sid) || cchName == nullptr || cchDomain == nullptr)
            return SetLastError(ERROR_INVALID_PARAMETER), FALSE;
        // The SID goes through its text form, so the database and the recorded names can both be
        // searched with the same key.
        std::string text = sidText(sid), n, d;
        SID_NAME_USE u = SidTypeUnknown;
        auto db = load();
        if (const Entry *e = findBySid(db, text)) {
            n = e->name;
            // Aliases report BUILTIN instead of the computer that holds them, and a container
            // stored as "-" means no domain.
            d = e->kind == "alias" ? "BUILTIN" : e->container == "-" ? "" : e->container;
            u = e->kind == "user"       ? SidTypeUser
                : e->kind == "group"    ? SidTypeGroup
                : e->kind == "alias"    ? SidTypeAlias
                : e->kind == "computer" ? SidTypeComputer
                : e->kind == "domain"   ? SidTypeDomain
                                        : SidTypeWellKnownGroup;
            if (e->kind == "domain" || e->kind == "computer") d = e->name;
        } else {
            // A SID unknown to the database may still be one that sidForName minted. It comes back
            // with the whole recorded name, an empty domain and the user type.
            n = recordedName(text);
            if (n.empty()) return SetLastError(ERROR_NONE_MAPPED), FALSE;
            u = SidTypeUser;
        }
        // If either buffer is too small, or missing, both required sizes are reported and nothing
        // is copied, so a caller can ask once with empty buffers and then allocate. These sizes
        // include the terminator, while the counts returned on success leave it out: "bob" needs 4
        // and then reports 3.
        if (!fits(n, cchName) || !fits(d, cchDomain) || name == nullptr || domain == nullptr) {
            *cchName = static_cast<DWORD>(n.size() + 1);
            *cchDomain = static_cast<DWORD>(d.size() + 1);
            return SetLastError(ERROR_INSUFFICIENT_BUFFER), FALSE;
        }
        std::memcpy(name, n.c_str(), n.size() + 1);
        std::memcpy(domain, d.c_str(), d.size() + 1);
        *cchName = static_cast<DWORD>(n.size());
        *cchDomain = static_cast<DWORD>(d.size());
        if (use) *use = u;
        SetLastError(ERROR_SUCCESS);
        return TRUE;
    } catch (const std::bad_alloc &) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
}

BOOL LookupAccountSidW(const wchar_t *system, PSID sid, wchar_t *name, DWORD *cchName,
                       wchar_t *domain, DWORD *cchDomain, SID_NAME_USE *use) {
    try {
        if (cchName == nullptr || cchDomain == nullptr)
            return SetLastError(ERROR_INVALID_PARAMETER), FALSE;
        // The narrow call fills local buffers, because the caller's counts are in wide characters
        // and say nothing about UTF-8 bytes. A two-byte letter such as U+00E9 takes only one wide
        // character.
        char n[1024], d[1024];
        DWORD cn = sizeof n, cd = sizeof d;
        std::string sys = utf8(system);
        if (!LookupAccountSidA(system ? sys.c_str() : nullptr, sid, n, &cn, d, &cd, use))
            return FALSE;
        wchar_t *wn = wideDup(n), *wd = wideDup(d);
        // One of the two copies may have succeeded, so both are freed; free accepts null.
        if (wn == nullptr || wd == nullptr) {
            std::free(wn);
            std::free(wd);
            return SetLastError(ERROR_NOT_ENOUGH_MEMORY), FALSE;
        }
        size_t ln = std::wcslen(wn), ld = std::wcslen(wd);
        BOOL ok = TRUE;
        // Repeats the size rule of the narrow call with wide lengths: required sizes count the
        // terminator, and lengths reported on success do not.
        if (name == nullptr || domain == nullptr || ln >= *cchName || ld >= *cchDomain) {
            *cchName = static_cast<DWORD>(ln + 1);
            *cchDomain = static_cast<DWORD>(ld + 1);
            SetLastError(ERROR_INSUFFICIENT_BUFFER);
            ok = FALSE;
        } else {
            std::wmemcpy(name, wn, ln + 1);
            std::wmemcpy(domain, wd, ld + 1);
            *cchName = static_cast<DWORD>(ln);
            *cchDomain = static_cast<DWORD>(ld);
        }
        std::free(wn);
        std::free(wd);
        return ok;
    } catch (const std::bad_alloc &) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
}

BOOL LookupAccountNameA(const char *, const char *name, PSID sid, DWORD *cbSid, char *domain,
                        DWORD *cchDomain, SID_NAME_USE *use) {
    try {
        DWORD code = 0;
        if (injectedFault("LookupAccountNameA", &code)) return SetLastError(code), FALSE;
        if (name == nullptr || cbSid == nullptr || cchDomain == nullptr)
            return SetLastError(ERROR_INVALID_PARAMETER), FALSE;
        std::string container, account = name;
        const char *slash = std::strchr(name, '\\');
        if (slash != nullptr) {
            container.assign(name, slash);
            account = slash + 1;
            // A leading backslash names no domain. It is refused here because an empty container
            // would make findAccount search everywhere.
            if (container.empty()) return SetLastError(ERROR_NONE_MAPPED), FALSE;
            if (container == ".") container = computerName();
        }
        auto db = load();
        const Entry *e = findAccount(db, container, account);
        // A bare domain or computer name is the account domain itself.
        if (e == nullptr && slash == nullptr) {
            for (const auto &c : db)
                if ((c.kind == "domain" || c.kind == "computer") && sameNoCase(c.name, account)) {
                    e = &c;
                    break;
                }
        }
        if (e == nullptr) return SetLastError(ERROR_NONE_MAPPED), FALSE;
        SID *s = sidFromText(sidOf(db, *e));
        // The composed text can be unparsable, for instance when a user entry has no rid, and the
        // name then counts as unmapped.
        if (s == nullptr) return SetLastError(ERROR_NONE_MAPPED), FALSE;
        bool isDomain = e->kind == "domain" || e->kind == "computer";
        // A domain or computer reports its own name as the domain, not the container it sits in.
        std::string d = e->kind == "alias" ? "BUILTIN" : isDomain ? e->name : e->container;
        DWORD need = GetLengthSid(s);
        BOOL ok = TRUE;
        // As in the SID lookup, both required sizes are reported together and neither output is
        // written. The SID size is in bytes and the domain size is in characters with the
        // terminator.
        if (sid == nullptr || *cbSid < need || domain == nullptr || d.size() >= *cchDomain) {
            *cbSid = need;
            *cchDomain = static_cast<DWORD>(d.size() + 1);
            SetLastError(ERROR_INSUFFICIENT_BUFFER);
            ok = FALSE;
        } else {
            std::memcpy(sid, s, need);
            std::memcpy(domain, d.c_str(), d.size() + 1);
            *cbSid = need;
            *cchDomain = static_cast<DWORD>(d.size());
            if (use)
                *use = e->kind == "user"    ? SidTypeUser
                       : e->kind == "group" ? SidTypeGroup
                       : isDomain           ? SidTypeDomain
                                            : SidTypeAlias;
        }
        std::free(s);
        return ok;
    } catch (const std::bad_alloc &) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
}

// ---- tokens and logons ----------------------------------------------------------------------

TokenObject::TokenObject() {
    ++g_liveTokens;
}
TokenObject::~TokenObject() {
    --g_liveTokens;
}
// Written out so that a copy also raises the live count. An implicit copy constructor would skip
// it, while the destructor would still lower it, and the count would drift below zero. A field
// added to the token must be added to this list, or duplicates lose it.
TokenObject::TokenObject(const TokenObject &o)
    : KernelObject(o),
      sid(o.sid),
      logonType(o.logonType),
      sessionId(o.sessionId),
      primary(o.primary),
      privileges(o.privileges) {
    ++g_liveTokens;
}

// On failure the thread's last error becomes part of the line, so callers must have set it before
// calling and must do nothing in between that changes it.
void secdb::logCall(const std::string &callAndArgs, bool ok) {
    std::string line = callAndArgs;
    line += ok ? " ok" : " failed=" + std::to_string(GetLastError());
    std::lock_guard<std::mutex> lock(g_callLock);
    g_calls.push_back(std::move(line));
}

// An empty SID in a token stands for the user running the process and is resolved at the time of
// asking. Returns an empty string when no account matches, and the domain part is dropped.
std::string secdb::tokenAccountName(const TokenObject &t) {
    std::string name, container;
    if (!accountOfSid(t.sid.empty() ? processUserSid() : t.sid, &name, &container))
        return std::string();
    return name;
}

// Gives null when the handle refers to some other kind of object, such as a profile, so callers
// need just one check before reporting ERROR_INVALID_HANDLE.
std::shared_ptr<TokenObject> tokenOf(HANDLE h) {
    return std::dynamic_pointer_cast<TokenObject>(lookupHandle(h));
}

std::shared_ptr<TokenObject> secdb::impersonationToken() {
    return t_impersonation;
}

// Gives the calling thread a new token for the SID, replacing the one it had. RevertToSelf ends
// it.
void secdb::impersonateSid(const std::string &sid) {
    auto t = std::make_shared<TokenObject>();
    t->sid = sid;
    t->logonType = 3;  // a network logon, as a pipe client's is
    t_impersonation = std::move(t);
}

// Tries the sources in a fixed order: the identity source saying it is the system, the user name
// it supplies, the account really running the process, and last a fixed SID that stands for no
// known account. If a supplied name matches no account, the search goes on with the running one.
std::string processUserSid() {
    const detail::IdentitySource *src = detail::identitySource();
    if (src != nullptr && src->isSystem != nullptr && src->isSystem()) return "S-1-5-18";
    auto db = load();
    std::string played = src != nullptr && src->userName != nullptr ? src->userName() : "";
    if (!played.empty()) {
        if (const Entry *e = findAccount(db, "", played)) return sidOf(db, *e);
    }
    // The account database lives where any user can point PLAT_ROOT, so it never makes the
    // operating system's account the built-in SYSTEM account.
    Account self;
    if (runningAccount(&self)) {
        if (const Entry *e = findAccount(db, computerName(), self.name)) {
            std::string sid = sidOf(db, *e);
            // The composed text is checked as well as the kind, since a computer entry with sid
            // S-1-5 and a user with rid 18 would join into S-1-5-18.
            if (e->kind == "user" && sid != "S-1-5-18") return sid;
        }
    }
    return "S-1-5-21-0-0-0-0";
}

// The thread, access and open-as-self arguments are ignored: the token is the calling thread's
// own. ERROR_NO_TOKEN tells a caller that the thread is not impersonating.
BOOL OpenThreadToken(HANDLE, DWORD, BOOL, HANDLE *token) {
    try {
        DWORD code = 0;
        if (injectedFault("OpenThreadToken", &code)) return SetLastError(code), FALSE;
        if (token == nullptr) return SetLastError(ERROR_INVALID_PARAMETER), FALSE;
        if (!t_impersonation) return SetLastError(ERROR_NO_TOKEN), FALSE;
        *token = insertHandle(t_impersonation, false);
        return TRUE;
    } catch (const std::bad_alloc &) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
}

BOOL GetTokenInformation(HANDLE token, int infoClass, void *buffer, DWORD length, DWORD *returned) {
    try {
        DWORD code = 0;
        if (injectedFault("GetTokenInformation", &code)) return SetLastError(code), FALSE;
        auto t = tokenOf(token);
        if (!t) return SetLastError(ERROR_INVALID_HANDLE), FALSE;
        if (returned == nullptr) return SetLastError(ERROR_INVALID_PARAMETER), FALSE;
        // The session id has a fixed size, so the required length is reported before the buffer is
        // checked. That lets a caller ask for the size with a null buffer.
        if (infoClass == TokenSessionId) {
            *returned = sizeof(DWORD);
            if (buffer == nullptr || length < sizeof(DWORD))
                return SetLastError(ERROR_INSUFFICIENT_BUFFER), FALSE;
            std::memcpy(buffer, &t->sessionId, sizeof(DWORD));
            return TRUE;
        }
        if (infoClass != TokenUser) return SetLastError(ERROR_INVALID_PARAMETER), FALSE;
        SID *sid = sidFromText(t->sid.empty() ? processUserSid() : t->sid);
        if (sid == nullptr) return SetLastError(ERROR_INVALID_SID), FALSE;
        // The result is one block: the TOKEN_USER structure with the SID bytes directly behind it.
        // The buffer must hold both.
        DWORD need = static_cast<DWORD>(sizeof(TOKEN_USER)) + GetLengthSid(sid);
        *returned = need;
        if (buffer == nullptr || length < need) {
            std::free(sid);
            return SetLastError(ERROR_INSUFFICIENT_BUFFER), FALSE;
        }
        auto *user = static_cast<TOKEN_USER *>(buffer);
        void *copy = static_cast<char *>(buffer) + sizeof(TOKEN_USER);
        std::memcpy(copy, sid, GetLengthSid(sid));
        // Points into the caller's own buffer, so the SID needs no separate release, but it goes
        // stale if the buffer is freed or its bytes are moved elsewhere.
        user->User.Sid = copy;
        user->User.Attributes = 0;
        std::free(sid);
        return TRUE;
    } catch (const std::bad_alloc &) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
}

namespace {
BOOL logonUser(const char *user, const char *domain, const char *password, DWORD type,
               HANDLE *token);
}  // namespace

// Wraps logonUser so that each of its outcomes is logged in one place, whichever return it took.
// The log line holds the domain, user and type but not the password. The provider has no effect.
BOOL LogonUserA(const char *user, const char *domain, const char *password, DWORD type,
                DWORD provider, HANDLE *token) {
    try {
        (void)provider;
        BOOL ok = logonUser(user, domain, password, type, token);
        logCall(std::string("LogonUserA ") + (domain ? domain : "(null)") + "\\" +
                    (user ? user : "(null)") + " type=" + std::to_string(type),
                ok);
        return ok;
    } catch (const std::bad_alloc &) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
}

namespace {
BOOL logonUser(const char *user, const char *domain, const char *password, DWORD type,
               HANDLE *token) {
    try {
        DWORD code = 0;
        if (injectedFault("LogonUserA", &code)) return SetLastError(code), FALSE;
        if (user == nullptr || password == nullptr || token == nullptr)
            return SetLastError(ERROR_INVALID_PARAMETER), FALSE;
        // Stored before the account is checked, so lastLogonType() also reflects attempts that
        // fail at the password.
        g_lastLogon = type;
        std::string container =
            (domain == nullptr || *domain == '\0' || std::strcmp(domain, ".") == 0) ? computerName()
                                                                                    : domain;
        auto db = load();
        const Entry *e = nullptr;
        for (const auto &x : db)
            if (x.kind == "user" && sameNoCase(x.container, container) && sameNoCase(x.name, user))
                e = &x;
        // An unknown user and a wrong password give the same error. The user name ignores case,
        // while the password must match exactly.
        if (e == nullptr || e->get("password") != password)
            return SetLastError(ERROR_LOGON_FAILURE), FALSE;
        auto t = std::make_shared<TokenObject>();
        t->sid = sidOf(db, *e);
        t->logonType = type;
        *token = insertHandle(t, false);
        return TRUE;
    } catch (const std::bad_alloc &) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
}
}  // namespace

BOOL ImpersonateLoggedOnUser(HANDLE token) {
    try {
        auto t = tokenOf(token);
        // The line is built before any error is set, so the lookups behind the account name cannot
        // change the error code that logCall records.
        std::string line = "ImpersonateLoggedOnUser " + (t ? tokenAccountName(*t) : "(no token)");
        DWORD code = 0;
        if (injectedFault("ImpersonateLoggedOnUser", &code)) {
            SetLastError(code);
        } else if (!t) {
            SetLastError(ERROR_INVALID_HANDLE);
        } else {
            // The thread shares the token object with the handle, so impersonation goes on after
            // the handle is closed, and a session id set through the handle shows in the thread's
            // token. On the failure paths the previous impersonation stays in place.
            t_impersonation = t;
            logCall(line, true);
            return TRUE;
        }
        logCall(line, false);
        return FALSE;
    } catch (const std::bad_alloc &) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
}

// Succeeds even when the thread is not impersonating. On failure the token is kept, so a caller
// that ignores the result would go on running as the impersonated user.
BOOL RevertToSelf() {
    try {
        DWORD code = 0;
        if (injectedFault("RevertToSelf", &code)) {
            SetLastError(code);
            logCall("RevertToSelf", false);
            return FALSE;
        }
        t_impersonation.reset();
        logCall("RevertToSelf", true);
        return TRUE;
    } catch (const std::bad_alloc &) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
}

BOOL DuplicateTokenEx(HANDLE existing, DWORD, SECURITY_ATTRIBUTES *, int level, int type,
                      HANDLE *token) {
    try {
        std::string line =
            "DuplicateTokenEx level=" + std::to_string(level) + " type=" + std::to_string(type);
        DWORD code = 0;
        auto t = tokenOf(existing);
        if (injectedFault("DuplicateTokenEx", &code)) {
            SetLastError(code);
        } else if (!t) {
            SetLastError(ERROR_INVALID_HANDLE);
        } else if (token == nullptr || level < SecurityAnonymous || level > SecurityDelegation ||
                   (type != TokenPrimary && type != TokenImpersonation)) {
            SetLastError(ERROR_INVALID_PARAMETER);
        } else {
            // A real copy, not a second handle to the same token: setting the session id on the
            // duplicate leaves the original as it was.
            auto copy = std::make_shared<TokenObject>(*t);
            // An empty SID would be resolved anew at each query. The duplicate gets the process
            // user's SID fixed at this moment.
            if (copy->sid.empty()) copy->sid = processUserSid();
            copy->primary = type == TokenPrimary;
            *token = insertHandle(copy, false);
            logCall(line, true);
            return TRUE;
        }
        logCall(line, false);
        return FALSE;
    } catch (const std::bad_alloc &) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
}

BOOL SetTokenInformation(HANDLE token, int infoClass, void *info, DWORD length) {
    try {
        // The session is read ahead of the checks so that it can appear in the log line on failure
        // too. It stays 0 when the class, pointer or length is wrong.
        DWORD session = 0;
        if (infoClass == TokenSessionId && info != nullptr && length == sizeof(DWORD))
            std::memcpy(&session, info, sizeof session);
        std::string line = "SetTokenInformation session=" + std::to_string(session);
        DWORD code = 0;
        auto t = tokenOf(token);
        if (injectedFault("SetTokenInformation", &code)) {
            SetLastError(code);
        } else if (!t) {
            SetLastError(ERROR_INVALID_HANDLE);
        } else if (infoClass != TokenSessionId || info == nullptr || length != sizeof(DWORD)) {
            SetLastError(ERROR_INVALID_PARAMETER);
        } else {
            // Changes the token object itself, so it shows through each handle to it and in any
            // thread impersonating it.
            t->sessionId = session;
            logCall(line, true);
            return TRUE;
        }
        logCall(line, false);
        return FALSE;
    } catch (const std::bad_alloc &) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
}

// The token only has to be a valid one; its user is not compared with lpUserName. On success
// hProfile receives a handle that UnloadUserProfile must close.
BOOL LoadUserProfileA(HANDLE token, PROFILEINFOA *info) {
    try {
        std::string line = "LoadUserProfileA ";
        // The log line is made before info is validated, so each use of it here has to allow for
        // null.
        line += info && info->lpUserName ? info->lpUserName : "(null)";
        line += " path=";
        line += info && info->lpProfilePath ? info->lpProfilePath : "(none)";
        line += " flags=" + std::to_string(info ? info->dwFlags : 0);
        DWORD code = 0;
        auto t = tokenOf(token);
        if (injectedFault("LoadUserProfileA", &code)) {
            SetLastError(code);
        } else if (!t) {
            SetLastError(ERROR_INVALID_HANDLE);
        } else if (info == nullptr || info->dwSize != sizeof(PROFILEINFOA) ||
                   info->lpUserName == nullptr) {
            SetLastError(ERROR_INVALID_PARAMETER);
        } else {
            auto p = std::make_shared<ProfileObject>();
            p->user = info->lpUserName;
            info->hProfile = insertHandle(p, false);
            logCall(line, true);
            return TRUE;
        }
        logCall(line, false);
        return FALSE;
    } catch (const std::bad_alloc &) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
}

BOOL UnloadUserProfile(HANDLE token, HANDLE profile) {
    try {
        auto p = std::dynamic_pointer_cast<ProfileObject>(lookupHandle(profile));
        // The user name is copied into the line now, because the profile reference is given up
        // before the call is logged.
        std::string line = "UnloadUserProfile " + (p ? p->user : std::string("(no profile)"));
        DWORD code = 0;
        if (injectedFault("UnloadUserProfile", &code)) {
            SetLastError(code);
        } else if (!p || !tokenOf(token)) {
            SetLastError(ERROR_INVALID_HANDLE);
        } else {
            // Drops the local reference first. If the handle held the last other one, CloseHandle
            // then destroys the profile, and loadedProfiles() has already fallen by the time the
            // call is logged.
            p.reset();
            CloseHandle(profile);
            logCall(line, true);
            return TRUE;
        }
        logCall(line, false);
        return FALSE;
    } catch (const std::bad_alloc &) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
}

// ---- test kit -------------------------------------------------------------------------------

namespace detail {

// Adds a listed entry, so it is written to the file. The fields argument is an array of
// "key=value" strings ended by a null pointer, and may itself be null. There is no check for an
// entry of the same name.
bool addDirectoryLine(const char *kind, const char *container, const char *name,
                      const char *const *fields) {
    if (kind == nullptr || container == nullptr || name == nullptr) return false;
    Entry e{kind, container, name, {}, true};
    for (const char *const *f = fields; f && *f; ++f) {
        const char *eq = std::strchr(*f, '=');
        // A field without an equals sign rejects the whole entry before the database is touched.
        if (eq == nullptr) return false;
        e.fields.emplace_back(std::string(*f, eq), eq + 1);
    }
    return update([&](std::vector<Entry> &db) {
        db.push_back(e);
        return true;
    });
}

// Removes each listed entry with this container and name, whatever its kind, and reports no error
// if there was none. An account the system itself supplies reappears at the next load(), without
// the fields the file held.
bool removeDirectoryObject(const char *container, const char *name) {
    std::string c = container, n = name;
    return update([&](std::vector<Entry> &db) {
        // Entries added by load() are left alone, since they are not in the file and would be made
        // again anyway.
        std::erase_if(db, [&](const Entry &e) {
            return e.listed && sameNoCase(e.container, c) && sameNoCase(e.name, n);
        });
        return true;
    });
}

// An empty result can mean an unknown user, a user without the field, or an empty value.
std::string storedPassword(const char *container, const char *name) {
    for (const auto &e : load())
        if (e.kind == "user" && sameNoCase(e.container, container) && sameNoCase(e.name, name))
            return e.get("password");
    return std::string();
}

long storedFlags(const char *container, const char *name) {
    // The field is read as a decimal number, and a user without it gives 0, the same as an unknown
    // user.
    for (const auto &e : load())
        if (e.kind == "user" && sameNoCase(e.container, container) && sameNoCase(e.name, name))
            return std::strtol(e.get("flags").c_str(), nullptr, 10);
    return 0;
}

int adsBindCount() {
    return binds();
}

DWORD lastLogonType() {
    return g_lastLogon.load();
}

std::vector<std::string> securityCalls() {
    std::lock_guard<std::mutex> lock(g_callLock);
    // Returns a copy made under the lock, so the caller can read it while other threads go on
    // logging.
    return g_calls;
}

void clearSecurityCalls() {
    std::lock_guard<std::mutex> lock(g_callLock);
    g_calls.clear();
}

// Counts token objects, not handles: a token that a thread still impersonates stays in the count
// after its last handle is closed.
int liveTokens() {
    return g_liveTokens.load();
}

int loadedProfiles() {
    return g_loadedProfiles.load();
}

}  // namespace detail
}  // namespace plat
