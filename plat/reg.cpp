#include "plat/reg.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/nomem.h"
#include "plat/pct.h"

namespace plat {

namespace {

constexpr char kValuesFile[] = ".values";
// A key whose escaped name would not fit one directory name lives in a directory named after a
// hash of its name (".long-HHHHHHHHHHHHHHHH-N", N telling apart names of one hash) that holds its
// full name, as it is, in the file ".name". Escaped names never begin with '.', so neither form
// can be taken for the other.
constexpr char kLongPrefix[] = ".long-";
constexpr char kNameFile[] = ".name";
// The longest names the registry takes, in characters.
constexpr std::size_t kMaxKeyName = 255;
constexpr std::size_t kMaxValueName = 16383;

struct Value {
    DWORD type;
    std::string name;
    std::string data;  // the stored bytes
    bool textForm;     // written with a symbolic text type (DATA + NUL)
};

struct OpenKey {
    std::string dir;  // directory of the key on disk
};

std::mutex g_lock;
// Process-wide tables of the layer are never destroyed: its threads may still use them
// while the process exits.
std::map<HKEY, OpenKey> &g_keys = *new std::map<HKEY, OpenKey>;
HKEY g_nextKey = 0x100;

bool fault(const char *call, LONG *rc) {
    DWORD code = 0;
    if (!injectedFault(call, &code)) return false;
    *rc = static_cast<LONG>(code);
    return true;
}

int lowerAscii(unsigned char c) {
    return (c >= 'A' && c <= 'Z') ? c + 32 : c;
}

bool sameNoCase(const std::string &a, const std::string &b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
    return true;
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string unescape(const std::string &s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size()) {
            int h = hexDigit(s[i + 1]), l = hexDigit(s[i + 2]);
            if (h >= 0 && l >= 0) {
                out += static_cast<char>(h * 16 + l);
                i += 2;
                continue;
            }
        }
        out += s[i];
    }
    return out;
}

std::string escapeBytes(const std::string &s, bool keyName) {
    return pct::escape(s, [keyName](std::size_t i, unsigned char c) {
        return c == '%' || c == '\t' || c == '\n' || c == '\r' || c == '\0' ||
               (keyName && (c == '/' || (i == 0 && c == '.')));
    });
}

struct TypeName {
    const char *name;
    DWORD type;
    bool text;
};
constexpr TypeName kTypes[] = {
    {"REG_NONE", REG_NONE, false},          {"REG_SZ", REG_SZ, true},
    {"REG_EXPAND_SZ", REG_EXPAND_SZ, true}, {"REG_BINARY", REG_BINARY, false},
    {"REG_DWORD", REG_DWORD, false},        {"REG_MULTI_SZ", REG_MULTI_SZ, true},
    {"REG_QWORD", REG_QWORD, false},
};

std::optional<std::string> rootDir(HKEY key) {
    const char *root = std::getenv("PLAT_ROOT");
    if (root == nullptr || *root == '\0') return std::nullopt;
    std::string dir = std::string(root) + "/registry/";
    if (key == HKEY_CURRENT_USER) return dir + "HKCU";
    if (key == HKEY_LOCAL_MACHINE) return dir + "HKLM";
    return std::nullopt;
}

// The directory of an open or predefined key; nullopt for a bad handle or no state root.
std::optional<std::string> keyDir(HKEY key, LONG *rc) {
    if (key == HKEY_CURRENT_USER || key == HKEY_LOCAL_MACHINE) {
        auto d = rootDir(key);
        if (!d) *rc = ERROR_FILE_NOT_FOUND;
        return d;
    }
    std::lock_guard<std::mutex> lock(g_lock);
    auto it = g_keys.find(key);
    if (it == g_keys.end() || it->second.dir.empty()) {  // empty: still being opened
        *rc = ERROR_INVALID_HANDLE;
        return std::nullopt;
    }
    return it->second.dir;
}

// Runs the injected faults of `call`, then finds the key's directory; nullopt with *rc set.
std::optional<std::string> enter(const char *call, HKEY key, LONG *rc) {
    if (fault(call, rc)) return std::nullopt;
    return keyDir(key, rc);
}

bool isDir(const std::string &p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The full name a long key's directory holds; nullopt when it holds none that could be a name.
// Only a regular file of the key's own names it: a link or a pipe put there is no name, and
// reading never waits on one.
std::optional<std::string> longName(const std::string &keyDir) {
    int fd =
        ::open((keyDir + "/" + kNameFile).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat st;
    char buf[kMaxKeyName + 1];
    ssize_t n = -1;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        do n = ::read(fd, buf, sizeof buf);
        while (n < 0 && errno == EINTR);
    }
    ::close(fd);
    if (n <= 0 || static_cast<std::size_t>(n) > kMaxKeyName ||
        std::memchr(buf, '\0', static_cast<std::size_t>(n)) != nullptr ||
        std::memchr(buf, '\\', static_cast<std::size_t>(n)) != nullptr)
        return std::nullopt;
    return std::string(buf, static_cast<std::size_t>(n));
}

std::string hex64(std::uint64_t v) {
    char buf[17];
    std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(v));
    return buf;
}

// Writes all of `bytes` to `fd`.
bool writeAll(int fd, const std::string &bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Removes a directory the registry made for a key in the making (a long key's private directory
// or a key directory a failed create made) with the name file it may hold. Allocates nothing.
void removeMade(const std::string &path, const std::string &nameFile) {
    ::unlink(nameFile.c_str());
    ::rmdir(path.c_str());
}

// Makes the directory of a key whose escaped name is too long for one directory name. The key is
// built under a private name and moved into place whole, so no reader sees it without its name;
// when another process made the same key meanwhile, that one is taken (`ours` false).
// Runs under the registry's lock: a private directory already there is left by a process that
// ended while making a key (its pid since reused), so it is removed and its name taken again.
struct LongKey {
    std::string path, nameFile;  // the key's directory and its name file
    bool ours;                   // made by this call
};
std::optional<LongKey> makeLongKey(const std::string &dir, const std::string &name) {
    std::uint64_t h = 14695981039346656037ull;  // FNV-1a over the name as it compares
    for (unsigned char c : name) {
        h ^= static_cast<unsigned char>(lowerAscii(c));
        h *= 1099511628211ull;
    }
    static std::atomic<std::uint64_t> serial{0};
    std::string tmp, nameFile;
    bool made = false;
    for (int attempt = 0; !made && attempt < 8; ++attempt) {
        tmp = dir + "/.new-" + std::to_string(::getpid()) + "-" + std::to_string(serial++);
        nameFile = tmp + "/" + kNameFile;
        made = ::mkdir(tmp.c_str(), 0755) == 0;
        if (!made && errno != EEXIST) return std::nullopt;
        if (!made) {
            removeMade(tmp, nameFile);
            made = ::mkdir(tmp.c_str(), 0755) == 0;
        }
    }
    if (!made) return std::nullopt;
    struct Cleanup {
        const std::string &tmp, &nameFile;
        ~Cleanup() { removeMade(tmp, nameFile); }  // nothing there once moved into place
    } cleanup{tmp, nameFile};
    int fd = ::open(nameFile.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return std::nullopt;
    bool ok = writeAll(fd, name);
    if (::close(fd) != 0) ok = false;
    if (!ok) return std::nullopt;
    for (unsigned n = 0; n < 1000; ++n) {
        std::string slot = kLongPrefix + hex64(h) + "-" + std::to_string(n);
        LongKey key{dir + "/" + slot, "", true};
        key.nameFile = key.path + "/" + kNameFile;  // all made before the key is put in place
        if (::rename(tmp.c_str(), key.path.c_str()) == 0) return key;
        if (errno != EEXIST && errno != ENOTEMPTY) break;
        auto other = longName(key.path);
        if (other && sameNoCase(*other, name)) {
            key.ours = false;
            return key;
        }
    }
    return std::nullopt;
}

using SubKeys = std::vector<std::pair<std::string, std::string>>;  // {decoded, on disk}

// Sub-key directory names of `dir`, sorted by their decoded names; none when `dir` is gone.
// nullopt with *rc set when the directory cannot be read (8 when memory ran out).
std::optional<SubKeys> subKeys(const std::string &dir, LONG *rc) {
    SubKeys out;
    DIR *d = ::opendir(dir.c_str());
    if (d == nullptr) {
        if (errno == ENOENT) return out;
        *rc = static_cast<LONG>(winErrorFromErrno(errno));
        return std::nullopt;
    }
    struct Closer {
        DIR *d;
        ~Closer() { ::closedir(d); }
    } closer{d};
    while (struct dirent *e = ::readdir(d)) {
        std::string n = e->d_name;
        if (n.compare(0, sizeof kLongPrefix - 1, kLongPrefix) == 0) {
            // Skipped until its name is in place (a key being made or removed).
            if (auto full = longName(dir + "/" + n)) out.emplace_back(std::move(*full), n);
            continue;
        }
        if (n.empty() || n[0] == '.') continue;
        if (!isDir(dir + "/" + n)) continue;
        out.emplace_back(unescape(n), n);
    }
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<std::string> splitPath(const char *subKey) {
    std::vector<std::string> parts;
    if (subKey == nullptr) return parts;
    std::string cur;
    for (const char *p = subKey;; ++p) {
        if (*p == '\\' || *p == '\0') {
            if (!cur.empty()) parts.push_back(cur);
            cur.clear();
            if (*p == '\0') break;
        } else {
            cur += *p;
        }
    }
    return parts;
}

// Walks `parts` below `dir`; with create, makes missing components. Returns the final directory;
// nullopt with *rc set when a component is missing (2), too long (87) or cannot be made (5), or
// a directory cannot be read. A create that fails, however it ends, takes back the key
// directories it made, so it leaves none of the path behind.
std::optional<std::string> walk(std::string dir, const std::vector<std::string> &parts, bool create,
                                bool *created, LONG *rc) {
    if (created) *created = false;
    *rc = ERROR_SUCCESS;
    for (const auto &part : parts) {
        if (part.size() > kMaxKeyName) {
            *rc = ERROR_INVALID_PARAMETER;
            return std::nullopt;
        }
    }
    if (create && ::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
        // Parents of the root may be missing: make them one by one.
        std::string acc;
        for (size_t i = 1; i <= dir.size(); ++i) {
            if (i == dir.size() || dir[i] == '/') {
                acc = dir.substr(0, i);
                ::mkdir(acc.c_str(), 0755);
            }
        }
    }
    if (!isDir(dir)) {
        *rc = create ? ERROR_ACCESS_DENIED : ERROR_FILE_NOT_FOUND;
        return std::nullopt;
    }
    struct Made {
        std::string dir, nameFile;
    };
    std::vector<Made> made;  // what this call made, taken back unless the whole path is there
    made.reserve(create ? parts.size() : 0);
    struct Undo {
        std::vector<Made> &made;
        bool keep = false;
        ~Undo() {
            if (keep) return;
            for (auto it = made.rbegin(); it != made.rend(); ++it)
                removeMade(it->dir, it->nameFile);
        }
    } undo{made};
    for (const auto &part : parts) {
        std::optional<std::string> found;
        auto keys = subKeys(dir, rc);
        if (!keys) return std::nullopt;
        for (const auto &[decoded, disk] : *keys) {
            if (sameNoCase(decoded, part)) {
                found = disk;
                break;
            }
        }
        if (found) {
            dir += "/" + *found;
            continue;
        }
        if (!create) {
            *rc = ERROR_FILE_NOT_FOUND;
            return std::nullopt;
        }
        std::string disk = escapeBytes(part, true);
        if (disk.size() > NAME_MAX) {
            auto made1 = makeLongKey(dir, part);
            if (!made1) {
                *rc = ERROR_ACCESS_DENIED;
                return std::nullopt;
            }
            if (!made1->ours) {
                dir = std::move(made1->path);
                continue;
            }
            // Noted before anything else can fail (room is reserved), so it is taken back then.
            made.push_back(Made{std::move(made1->path), std::move(made1->nameFile)});
            dir = made.back().dir;
            continue;
        }
        std::string next = dir + "/" + disk;
        if (::mkdir(next.c_str(), 0755) == 0) {
            made.push_back(Made{std::move(next), ""});
            dir = made.back().dir;
        } else if (errno == EEXIST && isDir(next)) {
            // Made by a writer that does not hold the lock: an existing key, not one made here.
            dir = std::move(next);
        } else {
            *rc = ERROR_ACCESS_DENIED;
            return std::nullopt;
        }
    }
    undo.keep = true;
    if (created) *created = !made.empty();
    return dir;
}

// The values of the key in `dir`, in their order; none when it has no values file. nullopt with
// *rc set when the file cannot be read.
std::optional<std::vector<Value>> readValues(const std::string &dir, LONG *rc) {
    std::vector<Value> out;
    int fd = ::open((dir + "/" + kValuesFile).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT || errno == ENOTDIR) return out;
        *rc = static_cast<LONG>(winErrorFromErrno(errno));
        return std::nullopt;
    }
    std::string text;
    {
        struct Closer {
            int fd;
            ~Closer() { ::close(fd); }
        } closer{fd};
        char buf[8192];
        for (;;) {
            ssize_t n = ::read(fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                *rc = static_cast<LONG>(winErrorFromErrno(errno));
                return std::nullopt;
            }
            if (n == 0) break;
            text.append(buf, static_cast<std::size_t>(n));
        }
    }
    auto take = [&](const std::string &line) {
        if (line.empty()) return;
        size_t t1 = line.find('\t');
        if (t1 == std::string::npos) return;
        size_t t2 = line.find('\t', t1 + 1);
        std::string typeText = line.substr(0, t1);
        std::string name = unescape(
            line.substr(t1 + 1, t2 == std::string::npos ? std::string::npos : t2 - t1 - 1));
        std::string data = t2 == std::string::npos ? "" : unescape(line.substr(t2 + 1));
        Value v{REG_NONE, name, data, false};
        bool known = false;
        for (const auto &t : kTypes) {
            if (typeText == t.name) {
                v.type = t.type;
                v.textForm = t.text;
                known = true;
            }
        }
        if (!known) {
            char *end = nullptr;
            unsigned long n = std::strtoul(typeText.c_str(), &end, 10);
            if (typeText.empty() || *end != '\0') return;
            v.type = static_cast<DWORD>(n);
        }
        if (v.textForm) v.data.push_back('\0');
        out.push_back(std::move(v));
    };
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        take(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

// Replaces the values file of the key in `dir` whole. The new text is made before any file is
// touched, so a write that fails leaves the old file as it was.
LONG writeValues(const std::string &dir, const std::vector<Value> &values) {
    std::string text;
    for (const auto &v : values) {
        std::string typeText = std::to_string(v.type);
        std::string data = v.data;
        bool textType = v.type == REG_SZ || v.type == REG_EXPAND_SZ || v.type == REG_MULTI_SZ;
        if (textType && !data.empty() && data.back() == '\0') {
            data.pop_back();
            for (const auto &t : kTypes)
                if (t.type == v.type) typeText = t.name;
        } else if (!textType) {
            for (const auto &t : kTypes)
                if (t.type == v.type) typeText = t.name;
        }
        text +=
            typeText + "\t" + escapeBytes(v.name, false) + "\t" + escapeBytes(data, false) + "\n";
    }
    std::string path = dir + "/" + kValuesFile;
    std::string tmp = path + ".tmp" + std::to_string(::getpid());
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return ERROR_ACCESS_DENIED;
    bool ok = writeAll(fd, text);
    if (::close(fd) != 0) ok = false;
    if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
        ::unlink(tmp.c_str());
        return ERROR_ACCESS_DENIED;
    }
    return ERROR_SUCCESS;
}

const Value *findValue(const std::vector<Value> &values, const char *name) {
    std::string n = name ? name : "";
    for (const auto &v : values)
        if (sameNoCase(v.name, n)) return &v;
    return nullptr;
}

// A handle for a key being opened: taken before the key is looked up or made, so that once the
// key is there nothing is left to fail. It names no key until `bind` gives it its directory.
HKEY reserveHandle() {
    std::lock_guard<std::mutex> lock(g_lock);
    HKEY h = g_nextKey++;
    g_keys.emplace(h, OpenKey{});
    return h;
}

// Gives a reserved handle its directory (never fails), or, with nullopt, gives the handle back.
void bind(HKEY h, std::optional<std::string> &dir) {
    std::lock_guard<std::mutex> lock(g_lock);
    auto it = g_keys.find(h);
    if (dir)
        it->second.dir = std::move(*dir);
    else
        g_keys.erase(it);
}

// Frees a reserved handle when the call that took it does not end well, exceptions included.
struct HandleGuard {
    HKEY h;
    bool bound = false;
    ~HandleGuard() {
        if (bound) return;
        std::optional<std::string> none;
        bind(h, none);
    }
};

// Whether a directory entry of a key is a temporary of a writer: under the registry's lock no
// writer is at work, so one that is there was left by a process that ended mid-write.
bool staleTemporary(const std::string &entry) {
    static constexpr char kValuesTmp[] = ".values.tmp";
    static constexpr char kNew[] = ".new-";
    return entry.compare(0, sizeof kValuesTmp - 1, kValuesTmp) == 0 ||
           entry.compare(0, sizeof kNew - 1, kNew) == 0;
}

// Runs `body`, giving 8 when memory runs out in it.
template <class Body>
LONG guarded(Body &&body) noexcept {
    return qrn::noThrow(std::forward<Body>(body),
                        [] { return static_cast<LONG>(ERROR_NOT_ENOUGH_MEMORY); });
}

}  // namespace

LONG RegOpenKeyExA(HKEY key, const char *subKey, DWORD, REGSAM, HKEY *result) {
    if (result == nullptr) return ERROR_INVALID_PARAMETER;
    *result = 0;
    return guarded([&]() -> LONG {
        LONG rc = ERROR_SUCCESS;
        if (fault("RegOpenKeyExA", &rc)) return rc;
        auto dir = keyDir(key, &rc);
        if (!dir) return rc;
        HandleGuard handle{reserveHandle()};
        auto found = walk(*dir, splitPath(subKey), false, nullptr, &rc);
        if (!found) return rc;
        bind(handle.h, found);
        handle.bound = true;
        *result = handle.h;
        return ERROR_SUCCESS;
    });
}

LONG RegCreateKeyExA(HKEY key, const char *subKey, DWORD, char *, DWORD, REGSAM, void *,
                     HKEY *result, DWORD *disposition) {
    if (result == nullptr) return ERROR_INVALID_PARAMETER;
    *result = 0;
    return guarded([&]() -> LONG {
        LONG rc = ERROR_SUCCESS;
        if (fault("RegCreateKeyExA", &rc)) return rc;
        auto dir = keyDir(key, &rc);
        if (!dir) return rc == ERROR_FILE_NOT_FOUND ? ERROR_ACCESS_DENIED : rc;
        auto parts = splitPath(subKey);
        HandleGuard handle{reserveHandle()};
        bool created = false;
        std::optional<std::string> found;
        {
            // Made under the lock a delete takes, so a key is never removed under a sub-key
            // being made in it, nor one long name given two directories.
            std::lock_guard<std::mutex> lock(g_lock);
            RootLock across("registry.lock");
            found = walk(*dir, parts, true, &created, &rc);
            if (!found) return rc;
            // Bound while the lock is held, so no delete takes the key before its handle names
            // it; the lock is the same one bind takes, hence the direct update.
            g_keys.find(handle.h)->second.dir = std::move(*found);
            handle.bound = true;
        }
        if (disposition) *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
        *result = handle.h;
        return ERROR_SUCCESS;
    });
}

LONG RegCloseKey(HKEY key) {
    if (key == HKEY_CURRENT_USER || key == HKEY_LOCAL_MACHINE) return ERROR_SUCCESS;
    return guarded([&]() -> LONG {
        std::lock_guard<std::mutex> lock(g_lock);
        auto it = g_keys.find(key);
        if (it == g_keys.end() || it->second.dir.empty()) return ERROR_INVALID_HANDLE;
        g_keys.erase(it);
        return ERROR_SUCCESS;
    });
}

LONG RegQueryValueExA(HKEY key, const char *name, DWORD *, DWORD *type, BYTE *data, DWORD *cbData) {
    return guarded([&]() -> LONG {
        LONG rc = ERROR_SUCCESS;
        auto dir = enter("RegQueryValueExA", key, &rc);
        if (!dir) return rc;
        if (data != nullptr && cbData == nullptr) return ERROR_INVALID_PARAMETER;
        auto values = readValues(*dir, &rc);
        if (!values) return rc;
        const Value *v = findValue(*values, name);
        if (v == nullptr) return ERROR_FILE_NOT_FOUND;
        if (type) *type = v->type;
        DWORD size = static_cast<DWORD>(v->data.size());
        if (data == nullptr) {
            if (cbData) *cbData = size;
            return ERROR_SUCCESS;
        }
        if (*cbData < size) {
            *cbData = size;
            return ERROR_MORE_DATA;
        }
        std::memcpy(data, v->data.data(), size);
        *cbData = size;
        return ERROR_SUCCESS;
    });
}

LONG RegEnumValueA(HKEY key, DWORD index, char *name, DWORD *cchName, DWORD *, DWORD *type,
                   BYTE *data, DWORD *cbData) {
    return guarded([&]() -> LONG {
        LONG rc = ERROR_SUCCESS;
        auto dir = enter("RegEnumValueA", key, &rc);
        if (!dir) return rc;
        if (name == nullptr || cchName == nullptr) return ERROR_INVALID_PARAMETER;
        if (data != nullptr && cbData == nullptr) return ERROR_INVALID_PARAMETER;
        auto values = readValues(*dir, &rc);
        if (!values) return rc;
        if (index >= values->size()) return ERROR_NO_MORE_ITEMS;
        const Value &v = (*values)[index];
        DWORD size = static_cast<DWORD>(v.data.size());
        bool nameFits = v.name.size() < *cchName;
        bool dataFits = data == nullptr || *cbData >= size;
        if (!nameFits || !dataFits) {
            if (!nameFits) *cchName = static_cast<DWORD>(v.name.size() + 1);
            if (cbData) *cbData = size;
            return ERROR_MORE_DATA;
        }
        std::memcpy(name, v.name.c_str(), v.name.size() + 1);
        *cchName = static_cast<DWORD>(v.name.size());
        if (type) *type = v.type;
        if (data) std::memcpy(data, v.data.data(), size);
        if (cbData) *cbData = size;
        return ERROR_SUCCESS;
    });
}

LONG RegEnumKeyExA(HKEY key, DWORD index, char *name, DWORD *cchName, DWORD *, char *cls,
                   DWORD *cchClass, void *) {
    return guarded([&]() -> LONG {
        LONG rc = ERROR_SUCCESS;
        auto dir = enter("RegEnumKeyExA", key, &rc);
        if (!dir) return rc;
        if (name == nullptr || cchName == nullptr) return ERROR_INVALID_PARAMETER;
        auto keys = subKeys(*dir, &rc);
        if (!keys) return rc;
        if (index >= keys->size()) return ERROR_NO_MORE_ITEMS;
        const std::string &n = (*keys)[index].first;
        if (n.size() >= *cchName) return ERROR_MORE_DATA;
        std::memcpy(name, n.c_str(), n.size() + 1);
        *cchName = static_cast<DWORD>(n.size());
        if (cls != nullptr && cchClass != nullptr && *cchClass > 0) {
            *cls = '\0';
            *cchClass = 0;
        }
        return ERROR_SUCCESS;
    });
}

LONG RegSetValueExA(HKEY key, const char *name, DWORD, DWORD type, const BYTE *data, DWORD cbData) {
    return guarded([&]() -> LONG {
        LONG rc = ERROR_SUCCESS;
        auto dir = enter("RegSetValueExA", key, &rc);
        if (!dir) return rc;
        if (data == nullptr && cbData > 0) return ERROR_INVALID_PARAMETER;
        if (name != nullptr && std::strlen(name) > kMaxValueName) return ERROR_INVALID_PARAMETER;
        std::lock_guard<std::mutex> lock(g_lock);
        RootLock across("registry.lock");  // read, change and rewrite as one step
        auto values = readValues(*dir, &rc);
        if (!values) return rc;  // never rewritten from what could not be read
        std::string n = name ? name : "";
        std::string bytes(reinterpret_cast<const char *>(data), data ? cbData : 0);
        bool replaced = false;
        for (auto &v : *values) {
            if (sameNoCase(v.name, n)) {
                v.type = type;
                v.data = std::move(bytes);
                replaced = true;
                break;
            }
        }
        if (!replaced) values->push_back(Value{type, std::move(n), std::move(bytes), false});
        return writeValues(*dir, *values);
    });
}

LONG RegDeleteValueA(HKEY key, const char *name) {
    return guarded([&]() -> LONG {
        LONG rc = ERROR_SUCCESS;
        auto dir = enter("RegDeleteValueA", key, &rc);
        if (!dir) return rc;
        std::lock_guard<std::mutex> lock(g_lock);
        RootLock across("registry.lock");  // read, change and rewrite as one step
        auto values = readValues(*dir, &rc);
        if (!values) return rc;
        std::string n = name ? name : "";
        auto it = std::find_if(values->begin(), values->end(),
                               [&](const Value &v) { return sameNoCase(v.name, n); });
        if (it == values->end()) return ERROR_FILE_NOT_FOUND;
        values->erase(it);
        return writeValues(*dir, *values);
    });
}

LONG RegDeleteKeyA(HKEY key, const char *subKey) {
    return guarded([&]() -> LONG {
        LONG rc = ERROR_SUCCESS;
        auto dir = enter("RegDeleteKeyA", key, &rc);
        if (!dir) return rc;
        auto parts = splitPath(subKey);
        if (parts.empty()) return ERROR_INVALID_PARAMETER;
        std::lock_guard<std::mutex> lock(g_lock);
        RootLock across("registry.lock");  // no sub-key is made while the key goes
        auto found = walk(*dir, parts, false, nullptr, &rc);
        if (!found) return rc;
        auto keys = subKeys(*found, &rc);
        if (!keys) return rc;
        if (!keys->empty()) return ERROR_DIR_NOT_EMPTY;
        // The key's own files go only once nothing else can keep its directory: temporaries
        // of writers that ended mid-write are cleared, and anything else there refuses the
        // delete with the key as it was.
        std::vector<std::string> stale;
        bool foreign = false;
        {
            DIR *d = ::opendir(found->c_str());
            if (d == nullptr) return static_cast<LONG>(winErrorFromErrno(errno));
            struct Closer {
                DIR *d;
                ~Closer() { ::closedir(d); }
            } closer{d};
            while (struct dirent *e = ::readdir(d)) {
                const char *n = e->d_name;
                if (std::strcmp(n, ".") == 0 || std::strcmp(n, "..") == 0 ||
                    std::strcmp(n, kValuesFile) == 0 || std::strcmp(n, kNameFile) == 0)
                    continue;
                if (staleTemporary(n))
                    stale.push_back(*found + "/" + n);
                else
                    foreign = true;
            }
        }
        if (foreign) return ERROR_DIR_NOT_EMPTY;
        std::string valuesFile = *found + "/" + kValuesFile;
        std::string nameFile = *found + "/" + kNameFile;
        std::string staleName;
        for (const auto &p : stale) {
            staleName = p + "/" + kNameFile;
            if (::unlink(p.c_str()) != 0) removeMade(p, staleName);  // a file, or a dir
        }
        ::unlink(valuesFile.c_str());
        ::unlink(nameFile.c_str());
        if (::rmdir(found->c_str()) != 0) return static_cast<LONG>(winErrorFromErrno(errno));
        return ERROR_SUCCESS;
    });
}

}  // namespace plat
