#include "plat/fs.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace plat {

namespace {

// One mapping table file of the state root, read again when the file changes.
struct Table {
    const char *file;
    std::string root;  // $PLAT_ROOT it was read under
    struct timespec mtime {};
    ino_t ino = 0;
    off_t size = -1;
    std::vector<std::pair<std::string, std::string>> rows;  // key (lower case, '/' form), dir
};

std::mutex g_tableLock;
Table g_drives{"drives", {}, {}, 0, -1, {}};
Table g_unc{"unc", {}, {}, 0, -1, {}};

std::string normalKey(std::string_view key) {
    std::string k;
    for (char c : key)
        k += c == '\\' ? '/' : static_cast<char>(tolower(static_cast<unsigned char>(c)));
    while (!k.empty() && k.back() == '/') k.pop_back();
    return k;
}

void loadTable(Table &t, const char *root) {
    std::string file = std::string(root) + "/" + t.file;
    struct stat st {};
    if (stat(file.c_str(), &st) != 0) {
        t.rows.clear();
        t.root = root;
        t.size = -1;
        return;
    }
    if (t.root == root && t.size == st.st_size && t.ino == st.st_ino &&
        t.mtime.tv_sec == st.st_mtim.tv_sec && t.mtime.tv_nsec == st.st_mtim.tv_nsec)
        return;
    t.rows.clear();
    t.root = root;
    t.size = st.st_size;
    t.ino = st.st_ino;
    t.mtime = st.st_mtim;
    FILE *f = fopen(file.c_str(), "re");
    if (f == nullptr) return;
    char line[4096];
    while (fgets(line, sizeof line, f) != nullptr) {
        std::string_view v(line);
        while (!v.empty() && isspace(static_cast<unsigned char>(v.back()))) v.remove_suffix(1);
        size_t start = v.find_first_not_of(" \t");
        if (start == std::string_view::npos || v[start] == '#') continue;
        v.remove_prefix(start);
        size_t sp = v.find_first_of(" \t");
        if (sp == std::string_view::npos) continue;
        std::string_view key = v.substr(0, sp), dir = v.substr(sp);
        dir.remove_prefix(dir.find_first_not_of(" \t"));
        t.rows.emplace_back(normalKey(key), std::string(dir));
    }
    fclose(f);
}

// The directory a table maps `key` to; false when the table has no such row.
bool lookup(Table &t, std::string_view key, std::string *dir) {
    const char *root = getenv("PLAT_ROOT");
    if (root == nullptr || *root == '\0') return false;
    std::lock_guard<std::mutex> lock(g_tableLock);
    loadTable(t, root);
    std::string k = normalKey(key);
    for (const auto &row : t.rows) {
        if (row.first == k) {
            *dir = row.second;
            return true;
        }
    }
    return false;
}

int failMap(DWORD win, int err) {
    SetLastError(win);
    errno = err;
    return -1;
}

bool isNul(const char *p) {
    return strcasecmp(p, "NUL") == 0 || strcasecmp(p, "NUL:") == 0;
}

// Appends `rest` (Windows text) to `out`, turning '\' into '/' and folding runs of '/'.
void appendRest(std::string &out, std::string_view rest) {
    for (char c : rest) {
        if (c == '\\') c = '/';
        if (c == '/' && !out.empty() && out.back() == '/') continue;
        out += c;
    }
}

int errnoForWin(DWORD code) {
    switch (code) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_BAD_NETPATH:
            return ENOENT;
        case ERROR_ACCESS_DENIED:
            return EACCES;
        case ERROR_FILE_EXISTS:
        case ERROR_ALREADY_EXISTS:
            return EEXIST;
        case ERROR_TOO_MANY_OPEN_FILES:
            return EMFILE;
        case ERROR_DISK_FULL:
            return ENOSPC;
        case ERROR_NOT_ENOUGH_MEMORY:
        case ERROR_OUTOFMEMORY:
            return ENOMEM;
        default:
            return EIO;
    }
}

// Maps the path and runs the injected faults of `call`; false (last error and errno set) when
// the access must not happen.
bool prepare(const char *call, const char *path, char *out, size_t size) {
    if (mapPath(path, out, size) < 0) return false;
    DWORD code = 0;
    if (injectedFault(call, &code) || injectedPathFault(out, &code)) {
        SetLastError(code);
        errno = errnoForWin(code);
        return false;
    }
    return true;
}

template <typename R>
R finish(R result, R failed) {
    if (result == failed) setLastErrorFromErrno(errno);
    return result;
}

}  // namespace

int mapPath(const char *path, char *out, size_t size) {
    if (path == nullptr || out == nullptr) return failMap(ERROR_INVALID_PARAMETER, EINVAL);
    std::string result;
    std::string_view p(path);
    if (isNul(path)) {
        result = "/dev/null";
    } else if (p.size() >= 2 && isalpha(static_cast<unsigned char>(p[0])) && p[1] == ':') {
        std::string dir;
        if (!lookup(g_drives, p.substr(0, 2), &dir)) {
            if (tolower(static_cast<unsigned char>(p[0])) != 'c')
                return failMap(ERROR_PATH_NOT_FOUND, ENOENT);
            dir = "/";
        }
        appendRest(result, dir);
        if (result.empty() || result.back() != '/') result += '/';
        appendRest(result, p.substr(2));
    } else if (p.size() >= 2 && p[0] == '\\' && p[1] == '\\') {
        // \\server\share[\rest]
        size_t server = p.find_first_of("\\/", 2);
        if (server == std::string_view::npos || server == 2)
            return failMap(ERROR_BAD_NETPATH, ENOENT);
        size_t share = p.find_first_of("\\/", server + 1);
        std::string_view key = p.substr(0, share);
        std::string dir;
        if (share == server + 1 || !lookup(g_unc, key, &dir))
            return failMap(ERROR_BAD_NETPATH, ENOENT);
        appendRest(result, dir);
        if (share != std::string_view::npos) {
            if (result.empty() || result.back() != '/') result += '/';
            appendRest(result, p.substr(share));
        }
    } else {
        appendRest(result, p);
    }
    if (result.size() >= size) return failMap(ERROR_FILENAME_EXCED_RANGE, ENAMETOOLONG);
    memcpy(out, result.c_str(), result.size() + 1);
    return static_cast<int>(result.size());
}

int fsOpen(const char *path, int flags, int mode) {
    char real[PATH_MAX];
    if (!prepare("open", path, real, sizeof real)) return -1;
    return finish(open(real, flags, mode), -1);
}

FILE *fsFopen(const char *path, const char *mode) {
    char real[PATH_MAX];
    if (!prepare("fopen", path, real, sizeof real)) return nullptr;
    return finish<FILE *>(fopen(real, mode), nullptr);
}

int fsStat(const char *path, struct stat *st) {
    char real[PATH_MAX];
    if (!prepare("stat", path, real, sizeof real)) return -1;
    return finish(stat(real, st), -1);
}

int fsLstat(const char *path, struct stat *st) {
    char real[PATH_MAX];
    if (!prepare("lstat", path, real, sizeof real)) return -1;
    return finish(lstat(real, st), -1);
}

int fsAccess(const char *path, int how) {
    char real[PATH_MAX];
    if (!prepare("access", path, real, sizeof real)) return -1;
    return finish(access(real, how), -1);
}

int fsRename(const char *from, const char *to) {
    char realFrom[PATH_MAX], realTo[PATH_MAX];
    if (!prepare("rename", from, realFrom, sizeof realFrom)) return -1;
    if (mapPath(to, realTo, sizeof realTo) < 0) return -1;
    return finish(rename(realFrom, realTo), -1);
}

int fsRemove(const char *path) {
    char real[PATH_MAX];
    if (!prepare("remove", path, real, sizeof real)) return -1;
    return finish(remove(real), -1);
}

int fsMkdir(const char *path, int mode) {
    char real[PATH_MAX];
    if (!prepare("mkdir", path, real, sizeof real)) return -1;
    return finish(mkdir(real, static_cast<mode_t>(mode)), -1);
}

int fsChmod(const char *path, int mode) {
    char real[PATH_MAX];
    if (!prepare("chmod", path, real, sizeof real)) return -1;
    return finish(chmod(real, static_cast<mode_t>(mode)), -1);
}

DIR *fsOpendir(const char *path) {
    char real[PATH_MAX];
    if (!prepare("opendir", path, real, sizeof real)) return nullptr;
    return finish<DIR *>(opendir(real), nullptr);
}

}  // namespace plat
