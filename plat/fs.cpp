/*
 * Runs file calls that take Windows paths on a Linux file system. A path goes through mapPath,
 * which uses two tables of the state root, one for drives and one for network shares, and the
 * process's current directory; prepare adds the injected faults, the Linux call runs, and finish
 * turns a failure's errno into the last error. The tables are cached and checked against their
 * files at each lookup, under one mutex. Directory searches take a snapshot when they start and
 * hand it out through a kernel handle. The network-drive calls rewrite the drive table file
 * itself, holding a lock across processes as well as the mutex.
 */
#include "plat/fs.h"

#include <fcntl.h>
#include <fnmatch.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "plat/sync.h"

namespace plat {

namespace {

// One mapping table file of the state root, read again when the file changes.
struct Table {
    // The table file's name below the state root.
    const char *file;
    std::string root;  // $PLAT_ROOT it was read under
    struct timespec mtime {};
    ino_t ino = 0;
    // -1 matches no real file size, so setting it makes the next loadTable read the file again.
    off_t size = -1;
    struct Row {
        std::string key;     // lower case, '/' form
        std::string dir;     // Linux directory
        std::string remote;  // the share of a network drive, as written
    };
    // In the file's order; a lookup takes the first row whose key matches.
    std::vector<Row> rows;
};

// Guards both tables. It is not recursive: code that holds it must call lookupLocked, since lookup
// would lock it a second time.
std::mutex g_tableLock;
Table g_drives{"drives", {}, {}, 0, -1, {}};
Table g_unc{"unc", {}, {}, 0, -1, {}};

// Both table rows and looked-up keys pass through here, so they compare as plain strings: "Z:\"
// becomes "z:" and "\\Srv\Pub\" becomes "//srv/pub".
std::string normalKey(std::string_view key) {
    std::string k;
    for (char c : key)
        k += c == '\\' ? '/' : static_cast<char>(tolower(static_cast<unsigned char>(c)));
    while (!k.empty() && k.back() == '/') k.pop_back();
    return k;
}

// Brings the rows up to date with the file below `root`. A missing file empties the table. The
// stat is taken before the file is opened, so a file replaced in between differs from the
// remembered values and is read again at the next call.
void loadTable(Table &t, const char *root) {
    std::string file = std::string(root) + "/" + t.file;
    struct stat st {};
    if (stat(file.c_str(), &st) != 0) {
        t.rows.clear();
        t.root = root;
        t.size = -1;
        return;
    }
    // The inode is compared too, because a rewrite by rename can leave a file of the same size
    // within the clock's resolution.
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
        // A key without a directory is no row.
        if (sp == std::string_view::npos) continue;
        std::string_view key = v.substr(0, sp), dir = v.substr(sp), remote;
        // The line's end was trimmed above, so something other than a blank follows the key and
        // the search cannot come back empty.
        dir.remove_prefix(dir.find_first_not_of(" \t"));
        // Only a last word that starts with two backslashes is a share, so the directory itself
        // may contain blanks: "z: /srv/my data \\nas\pub" gives the directory "/srv/my data" and
        // the share "\\nas\pub".
        size_t last = dir.find_last_of(" \t");
        if (last != std::string_view::npos && dir.substr(last + 1).starts_with("\\\\")) {
            remote = dir.substr(last + 1);
            dir = dir.substr(0, last);
            while (!dir.empty() && (dir.back() == ' ' || dir.back() == '\t')) dir.remove_suffix(1);
        }
        t.rows.push_back(Table::Row{normalKey(key), std::string(dir), std::string(remote)});
    }
    fclose(f);
}

// The directory a table maps `key` to (and, for a network drive, its share); false when the
// table has no such row.
bool lookupLocked(Table &t, std::string_view key, std::string *dir, std::string *remote = nullptr) {
    const char *root = getenv("PLAT_ROOT");
    if (root == nullptr || *root == '\0') return false;
    loadTable(t, root);
    std::string k = normalKey(key);
    for (const auto &row : t.rows) {
        if (row.key == k) {
            *dir = row.dir;
            if (remote) *remote = row.remote;
            return true;
        }
    }
    return false;
}

bool lookup(Table &t, std::string_view key, std::string *dir, std::string *remote = nullptr) {
    std::lock_guard<std::mutex> lock(g_tableLock);
    return lookupLocked(t, key, dir, remote);
}

// Sets both error channels, because callers of this layer may look at either the last error or
// errno. The caller passes the -1 on.
int failMap(DWORD win, int err) {
    SetLastError(win);
    errno = err;
    return -1;
}

bool isSep(char c) {
    return c == '\\' || c == '/';
}

bool isDriveSpec(std::string_view p) {
    return p.size() >= 2 && isalpha(static_cast<unsigned char>(p[0])) && p[1] == ':';
}

// A table directory as the mapping writes it: runs of '/' folded, no trailing '/' but for "/".
std::string foldDir(std::string_view dir) {
    std::string out;
    for (char c : dir) {
        if (c == '\\') c = '/';
        if (c == '/' && !out.empty() && out.back() == '/') continue;
        out += c;
    }
    while (out.size() > 1 && out.back() == '/') out.pop_back();
    return out;
}

// A name with its trailing dots and blanks dropped, as Windows drops them.
std::string_view trimName(std::string_view name) {
    while (!name.empty() && (name.back() == '.' || name.back() == ' ')) name.remove_suffix(1);
    return name;
}

// 1 for the null device's name, 2 for another reserved device name, 0 for an ordinary name.
// The device is named by the part before the first dot, in any case, with or without a colon.
int deviceName(std::string_view name) {
    // "Nul.txt" is cut to "Nul" and gives 1, "com3:" loses its colon and gives 2, while "COM0" and
    // "console" are ordinary names and give 0.
    name = trimName(name);
    if (!name.empty() && name.back() == ':') name = trimName(name.substr(0, name.size() - 1));
    name = name.substr(0, name.find('.'));
    while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
    auto is = [&](const char *dev) { return strncasecmp(name.data(), dev, name.size()) == 0; };
    // The length must be tested before is() is called: it compares just name.size() characters, so
    // "N" would match "NUL" and an empty name would match everything.
    if (name.size() == 3) {
        if (is("NUL")) return 1;
        if (is("CON") || is("PRN") || is("AUX")) return 2;
    } else if (name.size() == 4 && name[3] >= '1' && name[3] <= '9') {
        if (strncasecmp(name.data(), "COM", 3) == 0 || strncasecmp(name.data(), "LPT", 3) == 0)
            return 2;
    }
    return 0;
}

// Appends the Windows text `rest` below `out`, whose first `rootLen` bytes are a mapped root
// ending in '/' (what follows it, directories below the root ending in '/'). "." and ".." are
// resolved within the root: ".." stops there. Trailing dots and blanks of a name are dropped, and
// a name left empty by that counts as ".".
void appendWithin(std::string &out, std::size_t rootLen, std::string_view rest) {
    // With out "/srv/d/" and rest "a\..\..\b.", the name a is added and removed again, the second
    // ".." stops at the root, and the result is "/srv/d/b". Empty segments, as between doubled
    // separators, add nothing.
    std::size_t at = 0;
    while (at <= rest.size()) {
        std::size_t end = rest.find_first_of("\\/", at);
        if (end == std::string_view::npos) end = rest.size();
        std::string_view seg = rest.substr(at, end - at);
        // Tested before trimName, which would strip ".." to nothing and so turn it into ".".
        if (seg == "..") {
            if (out.size() > rootLen) {
                out.pop_back();  // the '/' after the last segment
                std::size_t slash = out.find_last_of('/');
                // Cuts back to just after the previous '/', but never to less than rootLen.
                out.resize(slash == std::string::npos || slash + 1 < rootLen ? rootLen : slash + 1);
            }
        } else if (seg = trimName(seg); !seg.empty()) {
            out.append(seg);
            out += '/';
        }
        at = end + 1;
    }
    // No trailing '/' unless the path named one (or is the root itself).
    bool slashEnd = !rest.empty() && isSep(rest.back());
    if (out.size() > rootLen && !slashEnd) out.pop_back();
}

// Where the process stands: its Linux current directory and the drive that holds it.
struct Here {
    std::string cwd;    // Linux, as getcwd gives it
    std::string drive;  // "d:", or empty on no drive
    std::string root;   // the drive's directory, folded; "/" on no drive
};

// The drive whose directory holds the Linux path `path` most closely (key and folded directory);
// an unlisted c: holds every path. False when the path lies on no drive. Under g_tableLock.
bool driveOfLocked(const std::string &path, std::string *key, std::string *dir) {
    // haveC records that c: is listed at all. A listed c: that does not hold the path also
    // switches off the fallback below, and the path is then on no drive.
    bool haveC = false, found = false;
    if (const char *root = getenv("PLAT_ROOT"); root && *root) {
        loadTable(g_drives, root);
        // The character after the prefix must be a '/': "/srv/d" holds "/srv/d/x" but not
        // "/srv/data".
        auto holds = [&](const std::string &d) {
            return path == d || (path.size() > d.size() && path.compare(0, d.size(), d) == 0 &&
                                 (d == "/" || path[d.size()] == '/'));
        };
        for (const auto &row : g_drives.rows) {
            if (row.key == "c:") haveC = true;
            // A directory reached through a symbolic link holds the paths below its target too
            // (getcwd gives the target's): the form that holds the path is the one given back.
            std::string d = foldDir(row.dir);
            if (!holds(d)) {
                char real[PATH_MAX];
                if (realpath(d.c_str(), real) == nullptr || !holds(d = real)) continue;
            }
            // The longest directory wins, so a drive mapped inside another one's directory is
            // preferred; of equal lengths the earlier row stays.
            if (!found || d.size() > dir->size()) {
                *key = row.key;
                *dir = d;
                found = true;
            }
        }
    }
    if (!found && !haveC) {
        *key = "c:";
        *dir = "/";
        found = true;
    }
    return found;
}

// False with the last error and errno set when the current directory cannot be read.
bool currentPlace(Here *here) {
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof cwd) == nullptr) {
        setLastErrorFromErrno(errno);
        return false;
    }
    here->cwd = cwd;
    std::lock_guard<std::mutex> lock(g_tableLock);
    // On no drive the whole file system acts as the root, with an empty drive name that equals no
    // drive letter.
    if (!driveOfLocked(here->cwd, &here->drive, &here->root)) {
        here->drive.clear();
        here->root = "/";
    }
    return true;
}

// `out` becomes `root` followed, when `from` is inside it, by the directories of `from` below it;
// the mapped root's length is left in *rootLen.
void startAt(std::string &out, std::size_t *rootLen, const std::string &root,
             const std::string *from = nullptr) {
    // With root "/srv/d" and from "/srv/d/a", out becomes "/srv/d/a/" and *rootLen 7, the length
    // of "/srv/d/". The closing '/' is what appendWithin expects. A from outside the root is
    // ignored and out stays the root.
    out = foldDir(root);
    if (out.empty() || out.back() != '/') out += '/';
    *rootLen = out.size();
    if (from == nullptr) return;
    // The base leaves out the closing '/', so from may equal the root itself, and for the root "/"
    // the base is empty and fits every absolute path.
    std::string_view below(*from), base(out.data(), out.size() - 1);
    if (!below.starts_with(base) || (below.size() > base.size() && below[base.size()] != '/'))
        return;
    below.remove_prefix(base.size());
    while (!below.empty() && below.front() == '/') below.remove_prefix(1);
    if (!below.empty()) {
        // Growing out may move its buffer, which `base` points into, so base must not be used from
        // here on; `below` points into *from.
        out.append(below);
        out += '/';
    }
}

// Gives an injected Windows error a matching errno, for callers that check errno instead of the
// last error. Codes without a case become EIO.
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
    // Mapping comes first because the path faults are matched against the Linux path. When it
    // fails, mapPath has already set both errors.
    if (mapPath(path, out, size) < 0) return false;
    DWORD code = 0;
    if (injectedFault(call, &code) || injectedPathFault(out, &code)) {
        SetLastError(code);
        errno = errnoForWin(code);
        return false;
    }
    return true;
}

// True (ERROR_ACCESS_DENIED, EACCES) when the mapped path is a device: the calls that change
// or remove a file do not act on one.
bool refuseDevice(const char *real) {
    // A path that does not exist is not refused, so the real call reports its own error. lstat
    // looks at the name itself and does not follow a symbolic link to a device.
    struct stat st {};
    if (lstat(real, &st) != 0 || !(S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode))) return false;
    SetLastError(ERROR_ACCESS_DENIED);
    errno = EACCES;
    return true;
}

// The result is computed before this runs, so errno is still the one of the call just made. On
// success the thread's last error stays as it was.
template <typename R>
R finish(R result, R failed) {
    if (result == failed) setLastErrorFromErrno(errno);
    return result;
}

}  // namespace

// Tries the forms in a fixed order: device name, share, drive letter, then paths without a drive.
// The order matters, since a share path also begins with a separator and would otherwise count as
// rooted on the current drive. Returns the length without the NUL, or -1 with both errors set and
// out untouched. An empty path gives an empty result and length 0.
int mapPath(const char *path, char *out, size_t size) {
    if (path == nullptr || out == nullptr) return failMap(ERROR_INVALID_PARAMETER, EINVAL);
    std::string_view p(path);
    std::string result;
    std::size_t rootLen = 0;
    // A reserved device name as the last name, in any directory, names the device itself.
    std::string_view last = p.substr(p.find_last_of("\\/") + 1);
    // Equal pointers mean the path has no separator, so a drive may stand directly before the
    // name: "d:nul" is the null device as well.
    if (last.data() == p.data() && isDriveSpec(last)) last.remove_prefix(2);
    if (int dev = !p.empty() && !isSep(p.back()) ? deviceName(last) : 0; dev == 1) {
        result = "/dev/null";
    } else if (dev == 2) {
        return failMap(ERROR_FILE_NOT_FOUND, ENOENT);  // a device this host does not have
    } else if (p.size() >= 2 && isSep(p[0]) && isSep(p[1])) {
        // \\server\share[\rest]
        size_t server = p.find_first_of("\\/", 2);
        // Both a server and a share are needed: "\\srv" alone and a path with an empty server name
        // fail.
        if (server == std::string_view::npos || server == 2)
            return failMap(ERROR_BAD_NETPATH, ENOENT);
        size_t share = p.find_first_of("\\/", server + 1);
        // In "\\Srv\Pub\a.txt" the separators found are at 5 and 9, so the key is "\\Srv\Pub" and
        // "\a.txt" is appended below the mapped directory. Without a third separator the key is
        // the whole path.
        std::string_view key = p.substr(0, share);
        std::string dir;
        if (share == server + 1 || !lookup(g_unc, key, &dir))
            return failMap(ERROR_BAD_NETPATH, ENOENT);
        if (share == std::string_view::npos) {
            result = foldDir(dir);
        } else {
            startAt(result, &rootLen, dir);
            appendWithin(result, rootLen, p.substr(share));
        }
    } else if (isDriveSpec(p)) {
        std::string dir;
        // A drive missing from the table does not exist, except c:, which then stands for the
        // whole file system.
        if (!lookup(g_drives, p.substr(0, 2), &dir)) {
            if (tolower(static_cast<unsigned char>(p[0])) != 'c')
                return failMap(ERROR_PATH_NOT_FOUND, ENOENT);
            dir = "/";
        }
        std::string_view rest = p.substr(2);
        Here here;
        if (!rest.empty() && isSep(rest[0])) {
            startAt(result, &rootLen, dir);
        } else if (!currentPlace(&here)) {
            return -1;
        } else {
            // Relative to the drive's current directory: the process's own on its drive, the
            // root on the others.
            bool onIt = here.drive == normalKey(p.substr(0, 2));
            // here.root is used instead of dir because the current directory may lie below the
            // target of a symbolic link, and startAt only finds it inside the root in that same
            // form.
            if (onIt)
                startAt(result, &rootLen, here.root, &here.cwd);
            else
                startAt(result, &rootLen, dir);
        }
        appendWithin(result, rootLen, rest);
    } else if (!p.empty()) {
        Here here;
        if (!currentPlace(&here)) {
            // A rooted path does not depend on the current directory, so it still maps when that
            // cannot be read; a relative one fails.
            if (!isSep(p[0])) return -1;
            here.root = "/";  // where the process stands is unknown: the host's own root
        }
        if (isSep(p[0]))
            startAt(result, &rootLen, here.root);  // the current drive's root
        else
            startAt(result, &rootLen, here.root, &here.cwd);
        // Going up ends at the drive's directory: from "/srv/d/a" on a drive at "/srv/d", the path
        // "..\..\x" becomes "/srv/d/x".
        appendWithin(result, rootLen, p);
    }
    // The size counts the NUL, so a result of exactly `size` characters does not fit.
    if (result.size() >= size) return failMap(ERROR_FILENAME_EXCED_RANGE, ENAMETOOLONG);
    memcpy(out, result.c_str(), result.size() + 1);
    return static_cast<int>(result.size());
}

// The reverse of mapPath for a Linux path: finds the drive that holds it most closely and replaces
// that drive's directory by the letter. With d: at "/srv/d", "/srv/d/a" becomes "D:\a".
int unmapPath(const char *linuxPath, char *out, size_t size) {
    if (linuxPath == nullptr || out == nullptr) return failMap(ERROR_INVALID_PARAMETER, EINVAL);
    std::string path = foldDir(linuxPath), key, dir, win;
    bool onDrive;
    {
        std::lock_guard<std::mutex> lock(g_tableLock);
        onDrive = driveOfLocked(path, &key, &dir);
    }
    if (onDrive) {
        win = std::string(1, static_cast<char>(toupper(static_cast<unsigned char>(key[0])))) + ":";
        // For a drive at "/" the path's own first '/' must stay. For other drives the directory is
        // cut off, and an empty rest, the drive's directory itself, becomes "D:\".
        std::string rest = dir == "/" ? path : path.substr(dir.size());
        win += rest.empty() ? "/" : rest;
    } else {
        win = path;  // root-less: it maps back here while the process stands on no drive
    }
    for (char &c : win)
        if (c == '/') c = '\\';
    if (win.size() >= size) return failMap(ERROR_FILENAME_EXCED_RANGE, ENAMETOOLONG);
    memcpy(out, win.c_str(), win.size() + 1);
    return static_cast<int>(win.size());
}

// The model for the calls below: when prepare fails it has set both errors and the Linux call must
// not run; otherwise finish translates that call's own failure.
int fsOpen(const char *path, int flags, int mode) {
    char real[PATH_MAX];
    if (!prepare("open", path, real, sizeof real)) return -1;
    return finish(open(real, flags, mode), -1);
}

FILE *fsFopen(const char *path, const char *mode) {
    char real[PATH_MAX];
    if (!prepare("fopen", path, real, sizeof real)) return nullptr;
    FILE *f = fopen(real, mode);
    // A directory does not open as a file on Windows (access denied).
    struct stat st;
    // Linux lets a directory be opened for reading, so the open stream is checked. Asking the
    // stream and not the path tests the very object that was opened.
    if (f != nullptr && fstat(fileno(f), &st) == 0 && S_ISDIR(st.st_mode)) {
        fclose(f);
        f = nullptr;
        // Set after fclose, which may change errno; finish turns it into the last error.
        errno = EACCES;
    }
    return finish<FILE *>(f, nullptr);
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

// The injected faults are matched against the source path only; the target is just mapped. Neither
// may be a device, or the null device itself could be moved or replaced.
int fsRename(const char *from, const char *to) {
    char realFrom[PATH_MAX], realTo[PATH_MAX];
    if (!prepare("rename", from, realFrom, sizeof realFrom) || refuseDevice(realFrom)) return -1;
    if (mapPath(to, realTo, sizeof realTo) < 0 || refuseDevice(realTo)) return -1;
    return finish(rename(realFrom, realTo), -1);
}

// Unlike fsUnlink, this also removes an empty directory.
int fsRemove(const char *path) {
    char real[PATH_MAX];
    if (!prepare("remove", path, real, sizeof real) || refuseDevice(real)) return -1;
    return finish(remove(real), -1);
}

int fsUnlink(const char *path) {
    char real[PATH_MAX];
    if (!prepare("unlink", path, real, sizeof real) || refuseDevice(real)) return -1;
    return finish(unlink(real), -1);
}

int fsMkdir(const char *path, int mode) {
    char real[PATH_MAX];
    if (!prepare("mkdir", path, real, sizeof real) || refuseDevice(real)) return -1;
    return finish(mkdir(real, static_cast<mode_t>(mode)), -1);
}

int fsChmod(const char *path, int mode) {
    char real[PATH_MAX];
    if (!prepare("chmod", path, real, sizeof real) || refuseDevice(real)) return -1;
    return finish(chmod(real, static_cast<mode_t>(mode)), -1);
}

// The caller owns the stream and closes it with closedir.
DIR *fsOpendir(const char *path) {
    char real[PATH_MAX];
    if (!prepare("opendir", path, real, sizeof real)) return nullptr;
    return finish<DIR *>(opendir(real), nullptr);
}

// ---- attributes and directory search ------------------------------------------------------

namespace {

// Moves the start from 1970 back to 1601, 11644473600 seconds, and counts in 100 ns ticks. Second
// 0 gives 116444736000000000, which splits into the high half 0x019DB1DE and the low half
// 0xD53E8000.
FILETIME fileTime(const struct timespec &ts) {
    std::uint64_t ticks = (static_cast<std::uint64_t>(ts.tv_sec) + 11644473600ULL) * 10000000ULL +
                          static_cast<std::uint64_t>(ts.tv_nsec) / 100;
    return FILETIME{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
}

DWORD attributesOf(const struct stat &st) {
    DWORD a = S_ISDIR(st.st_mode) ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_NORMAL;
    // Judged by the mode bits alone, not by what this user may do: 0444 is read-only, 0644 is not.
    if ((st.st_mode & 0222) == 0) a |= FILE_ATTRIBUTE_READONLY;
    return a;
}

// The state of one search: every match, collected when the search starts, so later changes in the
// directory do not show. `next` is the entry FindNextFileA hands out next.
struct FindObj : KernelObject {
    bool signalled(const void *) const override { return false; }
    std::vector<WIN32_FIND_DATAA> entries;
    size_t next = 0;
};

bool matchName(const std::string &pat, const char *name) {
    // "*.*" also has to match names without a dot, as it does on Windows, which fnmatch would
    // refuse.
    if (pat == "*" || pat == "*.*") return true;
    // Case is ignored. A leading dot must be matched by a dot in the pattern, so "*.log" does not
    // find ".log", while the two patterns above do find dot files.
    return fnmatch(pat.c_str(), name, FNM_CASEFOLD | FNM_PERIOD) == 0;
}

}  // namespace

DWORD GetFileAttributesA(const char *path) {
    char real[PATH_MAX];
    if (!prepare("GetFileAttributesA", path, real, sizeof real)) return INVALID_FILE_ATTRIBUTES;
    struct stat st {};
    if (stat(real, &st) != 0) {
        // ENOTDIR means that a part before the last name is no directory, so it is reported as a
        // missing path whatever the mapping table says.
        SetLastError(errno == ENOTDIR ? ERROR_PATH_NOT_FOUND : winErrorFromErrno(errno));
        return INVALID_FILE_ATTRIBUTES;
    }
    SetLastError(ERROR_SUCCESS);
    return attributesOf(st);
}

// Reads and sorts the whole directory, keeps the names that match, returns the first and stores
// the rest behind a handle that the caller must give to FindClose. With no match there is no
// handle, and the last error is ERROR_FILE_NOT_FOUND.
HANDLE FindFirstFileA(const char *pattern, WIN32_FIND_DATAA *data) {
    if (pattern == nullptr || data == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    std::string_view p(pattern);
    // The directory part keeps its separator; a bare "d:*.log" searches the drive's current
    // directory.
    size_t cut = p.find_last_of("\\/");
    // Cuts after the colon: "d:*.log" becomes the directory "d:" and the pattern "*.log".
    if (cut == std::string_view::npos && isDriveSpec(p)) cut = 1;
    std::string dir = cut == std::string_view::npos ? "." : std::string(p.substr(0, cut + 1));
    std::string pat(cut == std::string_view::npos ? p : p.substr(cut + 1));
    char real[PATH_MAX];
    if (!prepare("FindFirstFileA", dir.c_str(), real, sizeof real)) return INVALID_HANDLE_VALUE;
    DIR *d = opendir(real);
    if (d == nullptr) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    std::vector<std::string> names;
    while (struct dirent *e = readdir(d)) {
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
    }
    closedir(d);
    // readdir promises no order, so sorting makes the result repeatable. The two dot entries were
    // left out above so that they can be put first.
    std::sort(names.begin(), names.end());
    names.insert(names.begin(), {".", ".."});
    auto obj = std::make_shared<FindObj>();
    for (const auto &n : names) {
        if (!matchName(pat, n.c_str())) continue;
        WIN32_FIND_DATAA f{};
        struct stat st {};
        std::string full = std::string(real) + "/" + n;
        // lstat describes a symbolic link itself, not its target. A name that has vanished since
        // it was read is still listed, with the other fields as f{} left them.
        if (lstat(full.c_str(), &st) == 0) {
            f.dwFileAttributes = attributesOf(st);
            f.ftCreationTime = fileTime(st.st_ctim);
            f.ftLastAccessTime = fileTime(st.st_atim);
            f.ftLastWriteTime = fileTime(st.st_mtim);
            // A file of 5368709120 bytes gives the high half 1 and the low half 1073741824.
            f.nFileSizeHigh = static_cast<DWORD>(static_cast<std::uint64_t>(st.st_size) >> 32);
            f.nFileSizeLow = static_cast<DWORD>(st.st_size);
        }
        snprintf(f.cFileName, sizeof f.cFileName, "%s", n.c_str());
        obj->entries.push_back(f);
    }
    if (obj->entries.empty()) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    *data = obj->entries[0];
    // Entry 0 has just been handed out.
    obj->next = 1;
    SetLastError(ERROR_SUCCESS);
    return insertHandle(obj, false);
}

BOOL FindNextFileA(HANDLE h, WIN32_FIND_DATAA *data) {
    DWORD code = 0;
    if (injectedFault("FindNextFileA", &code)) return SetLastError(code), FALSE;
    auto obj = std::dynamic_pointer_cast<FindObj>(lookupHandle(h));
    if (!obj || data == nullptr) return SetLastError(ERROR_INVALID_HANDLE), FALSE;
    // Makes the end check and the step one action, so two threads that share a handle do not get
    // the same entry.
    std::lock_guard<std::mutex> lk(kernelLock());
    if (obj->next >= obj->entries.size()) return SetLastError(ERROR_NO_MORE_FILES), FALSE;
    *data = obj->entries[obj->next++];
    return TRUE;
}

BOOL FindClose(HANDLE h) {
    // Only a search handle is accepted, so a handle of another kind is not closed by mistake.
    if (!std::dynamic_pointer_cast<FindObj>(lookupHandle(h)))
        return SetLastError(ERROR_INVALID_HANDLE), FALSE;
    return CloseHandle(h);
}

// Answers from the drive table alone, without looking at the directory: a row with a share is a
// remote drive, a row without one a fixed drive. c: counts as fixed even when it has no row.
DWORD GetDriveTypeA(const char *root) {
    if (root == nullptr || !isalpha(static_cast<unsigned char>(root[0])) || root[1] != ':')
        return DRIVE_NO_ROOT_DIR;
    std::string dir, remote;
    if (!lookup(g_drives, std::string_view(root, 2), &dir, &remote))
        return tolower(static_cast<unsigned char>(root[0])) == 'c' ? DRIVE_FIXED
                                                                   : DRIVE_NO_ROOT_DIR;
    return remote.empty() ? DRIVE_FIXED : DRIVE_REMOTE;
}

// Checks that the path exists and then returns it exactly as given; no name is expanded.
DWORD GetLongPathNameA(const char *shortPath, char *longPath, DWORD size) {
    char real[PATH_MAX];
    if (!prepare("GetLongPathNameA", shortPath, real, sizeof real)) return 0;
    struct stat st {};
    if (stat(real, &st) != 0) {
        setLastErrorFromErrno(errno);
        return 0;
    }
    size_t n = strlen(shortPath);
    // Too small a buffer returns the size needed with the NUL, success the length without it: for
    // "C:\a", size 4 returns 5 and size 5 returns 4.
    if (longPath == nullptr || n >= size) return static_cast<DWORD>(n + 1);
    // memmove, because a caller may pass the same buffer for both paths.
    memmove(longPath, shortPath, n + 1);
    return static_cast<DWORD>(n);
}

int _open_osfhandle(HANDLE h, int) {
    DWORD code = 0;
    if (injectedFault("_open_osfhandle", &code)) return SetLastError(code), errno = EBADF, -1;
    // File handles here are the descriptor numbers themselves. The range is checked before the
    // cast, which could otherwise cut a large handle down to some open descriptor; F_GETFD then
    // tells whether it is open.
    if (h < 0 || h > INT32_MAX || fcntl(static_cast<int>(h), F_GETFD) < 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        errno = EBADF;
        return -1;
    }
    return static_cast<int>(h);
}

// Returns the same number and makes no duplicate, so closing the descriptor ends the handle too.
HANDLE _get_osfhandle(int fd) {
    if (fd < 0 || fcntl(fd, F_GETFD) < 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        errno = EBADF;
        return INVALID_HANDLE_VALUE;
    }
    return fd;
}

DWORD GetCurrentDirectoryA(DWORD size, char *buf) {
    char cwd[PATH_MAX], win[PATH_MAX];
    if (getcwd(cwd, sizeof cwd) == nullptr) return setLastErrorFromErrno(errno), 0;
    int n = unmapPath(cwd, win, sizeof win);
    if (n < 0) return 0;
    // Follows the same size rule as GetLongPathNameA: n + 1 when the buffer is missing or too
    // small, n after copying.
    if (buf == nullptr || static_cast<DWORD>(n) >= size) return static_cast<DWORD>(n + 1);
    memcpy(buf, win, static_cast<size_t>(n) + 1);
    return static_cast<DWORD>(n);
}

// ---- network drives ------------------------------------------------------------------------

namespace {

std::string drivesFile() {
    const char *root = getenv("PLAT_ROOT");
    return root && *root ? std::string(root) + "/drives" : std::string();
}

// Rewrites the drive table file: the rows kept by `keep`, then `extra`. Under g_tableLock.
bool rewriteDrives(const std::string &file, bool (*keep)(const std::string &, const char *),
                   const char *arg, const std::string &extra) {
    std::string text;
    // A file that cannot be opened counts as an empty table, so the first network drive creates
    // it.
    if (FILE *f = fopen(file.c_str(), "re")) {
        char line[4096];
        while (fgets(line, sizeof line, f) != nullptr)
            if (keep(line, arg)) text += line;
        fclose(f);
    }
    // Ends an unfinished last line, or `extra` would be joined to that row.
    if (!text.empty() && text.back() != '\n') text += '\n';
    text += extra;
    // The new text goes to a file in the same directory and is renamed over the old one, so a
    // reader sees either the old table or the new one, never half of it.
    std::string tmp = file + ".tmp" + std::to_string(getpid());
    FILE *f = fopen(tmp.c_str(), "we");
    if (f == nullptr) return false;
    bool ok = fwrite(text.data(), 1, text.size(), f) == text.size();
    // fclose comes first in the expression so that the file is closed even after a failed write;
    // its own result counts because it flushes the buffered data.
    ok = fclose(f) == 0 && ok;
    if (!ok || rename(tmp.c_str(), file.c_str()) != 0) {
        remove(tmp.c_str());
        return false;
    }
    return true;
}

bool keepAll(const std::string &, const char *) {
    return true;
}

// Keeps every line but the network-drive line of the letter in `drive` ("z:").
bool keepOtherDrives(const std::string &line, const char *drive) {
    std::string_view v(line);
    size_t start = v.find_first_not_of(" \t");
    if (start == std::string_view::npos) return true;
    v.remove_prefix(start);
    return !(v.size() >= 2 && strncasecmp(v.data(), drive, 2) == 0 &&
             (v.size() == 2 || v[2] == ' ' || v[2] == '\t'));
}

}  // namespace

// Rewrites a path on a network drive in terms of its share: with z: on "\\nas\pub", "z:/a/b.txt"
// becomes "\\nas\pub\a\b.txt". Local and unknown drives give ERROR_NOT_CONNECTED. Like the other
// WNet calls here, it reports its error as the return value.
DWORD WNetGetUniversalNameA(const char *localPath, DWORD level, void *buffer, DWORD *size) {
    DWORD code = 0;
    if (injectedFault("WNetGetUniversalNameA", &code)) return code;
    if (localPath == nullptr || size == nullptr) return ERROR_INVALID_PARAMETER;
    if (level != UNIVERSAL_NAME_INFO_LEVEL) return ERROR_INVALID_PARAMETER;
    std::string_view p(localPath);
    if (p.size() < 2 || !isalpha(static_cast<unsigned char>(p[0])) || p[1] != ':')
        return ERROR_NOT_CONNECTED;
    std::string dir, remote;
    if (!lookup(g_drives, p.substr(0, 2), &dir, &remote) || remote.empty())
        return ERROR_NOT_CONNECTED;
    std::string unc = remote;
    while (!unc.empty() && (unc.back() == '\\' || unc.back() == '/')) unc.pop_back();
    std::string_view rest = p.substr(2);
    // "z:a" has no separator after the colon, so one is added between the share and the name.
    if (!rest.empty() && rest[0] != '\\' && rest[0] != '/') unc += '\\';
    for (char c : rest) unc += c == '/' ? '\\' : c;
    // The buffer holds the structure and, right behind it, the text that the structure points to,
    // so the pointer is good only while the caller keeps the buffer.
    DWORD need = static_cast<DWORD>(sizeof(UNIVERSAL_NAME_INFOA) + unc.size() + 1);
    if (buffer == nullptr || *size < need) {
        *size = need;
        return ERROR_MORE_DATA;
    }
    char *text = static_cast<char *>(buffer) + sizeof(UNIVERSAL_NAME_INFOA);
    memcpy(text, unc.c_str(), unc.size() + 1);
    static_cast<UNIVERSAL_NAME_INFOA *>(buffer)->lpUniversalName = text;
    return ERROR_SUCCESS;
}

DWORD WNetUseConnectionA(HANDLE, NETRESOURCEA *resource, const char *, const char *, DWORD flags,
                         char *accessName, DWORD *size, DWORD *result) {
    DWORD code = 0;
    if (injectedFault("WNetUseConnectionA", &code)) return code;
    if (resource == nullptr || resource->lpRemoteName == nullptr) return ERROR_INVALID_PARAMETER;
    std::string file = drivesFile();
    if (file.empty()) return ERROR_NO_NETWORK;
    std::string share = resource->lpRemoteName;
    std::string dir;
    // Must come before the lock below, because lookup takes g_tableLock itself.
    if (!lookup(g_unc, share, &dir)) return ERROR_BAD_NET_NAME;
    // The letter is chosen and written in one step, for every thread and process at once.
    std::lock_guard<std::mutex> lock(g_tableLock);
    RootLock across("drives.lock");
    g_drives.size = -1;  // read the table again under the lock: another process may have changed it
    std::string letter, taken;
    if (resource->lpLocalName != nullptr && *resource->lpLocalName != '\0') {
        letter = std::string(resource->lpLocalName).substr(0, 2);
        if (lookupLocked(g_drives, letter, &taken)) return ERROR_ALREADY_ASSIGNED;
    } else if (flags & CONNECT_REDIRECT) {
        // Without a given letter, the first one with no row is taken, from z: down to d:.
        for (char c = 'z'; c >= 'd' && letter.empty(); --c) {
            char key[3] = {c, ':', '\0'};
            if (!lookupLocked(g_drives, key, &taken)) letter = key;
        }
        if (letter.empty()) return ERROR_NO_MORE_ITEMS;
    } else {
        return ERROR_INVALID_PARAMETER;
    }
    letter[0] = static_cast<char>(toupper(static_cast<unsigned char>(letter[0])));
    // Checked before the table is written, so a buffer that is too small assigns no drive. "Z:"
    // needs a size of 3.
    if (accessName != nullptr) {
        if (size == nullptr || *size <= letter.size()) {
            if (size) *size = static_cast<DWORD>(letter.size() + 1);
            return ERROR_MORE_DATA;
        }
        memcpy(accessName, letter.c_str(), letter.size() + 1);
    }
    // Adds a row in the form loadTable parses, such as "Z: /srv/pub \\nas\pub".
    if (!rewriteDrives(file, keepAll, nullptr, letter + " " + dir + " " + share + "\n"))
        return ERROR_NO_NET_OR_BAD_PATH;
    // Makes the next lookup read the new file without relying on its timestamps.
    g_drives.size = -1;
    if (result) *result = CONNECT_LOCALDRIVE;
    return ERROR_SUCCESS;
}

DWORD WNetCancelConnection2A(const char *name, DWORD, BOOL) {
    DWORD code = 0;
    if (injectedFault("WNetCancelConnection2A", &code)) return code;
    if (name == nullptr || strlen(name) < 2 || name[1] != ':') return ERROR_NOT_CONNECTED;
    std::lock_guard<std::mutex> lock(g_tableLock);
    RootLock across("drives.lock");
    g_drives.size = -1;
    std::string dir, remote;
    // A row without a share is a local drive and cannot be cancelled.
    if (!lookupLocked(g_drives, std::string_view(name, 2), &dir, &remote) || remote.empty())
        return ERROR_NOT_CONNECTED;
    if (!rewriteDrives(drivesFile(), keepOtherDrives, name, "")) return ERROR_NO_NET_OR_BAD_PATH;
    g_drives.size = -1;
    return ERROR_SUCCESS;
}

}  // namespace plat
