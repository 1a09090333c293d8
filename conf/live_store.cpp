// Live reconfiguration: the file store. Working copies and ".bak" copies are written through a
// temporary file that is synced and renamed over the target, so a crash or a full disk leaves
// the old copy or the new one, never a part of either. Control sums (size and modification time)
// tell whether somebody changed a file behind the library's back.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/nomem.h"
#include "base/strutil.h"
#include "conf/live.h"
#include "plat/fs.h"
#include "winnt/posix.h"

namespace qrn {

namespace {

HashTab g_sums;
bool g_sumsMade = false;
LiC_fileHooks g_hooks = {};

// Asks the test seam about a call; 0 lets it run, else errno is set and -1 returned.
int hook(const char *name, const char *path) {
    if (g_hooks.call == nullptr) return 0;
    int e = g_hooks.call(name, path);
    if (e == 0) return 0;
    errno = e;
    return -1;
}

// The stand-in layer's file calls, with a memory failure inside them taken as the call's
// failure (ENOMEM).
int fsStat(const char *path, struct stat *st) {
    return noThrow([&] { return plat::fsStat(path, st); },
                   [] {
                       errno = ENOMEM;
                       return -1;
                   });
}
FILE *fsFopen(const char *path, const char *mode) {
    return noThrow([&] { return plat::fsFopen(path, mode); },
                   [] {
                       errno = ENOMEM;
                       return static_cast<FILE *>(nullptr);
                   });
}
int fsMkdir(const char *path, int mode) {
    return noThrow([&] { return plat::fsMkdir(path, mode); },
                   [] {
                       errno = ENOMEM;
                       return -1;
                   });
}

int hStat(const char *path, struct stat *st) {
    if (hook("stat", path) != 0) return -1;
    return fsStat(path, st);
}

std::string linuxPath(const char *path) {
    char buf[4096];
    int rc = noThrow([&] { return plat::mapPath(path, buf, sizeof buf); }, [] { return -1; });
    if (rc < 0) return std::string();
    return buf;
}

// Writes all of data to fd; false on a failed write.
bool writeAll(int fd, const char *path, const char *data, size_t n) {
    size_t done = 0;
    while (done < n) {
        size_t want = n - done > 65536 ? 65536 : n - done;
        if (g_hooks.write) {
            long allowed = g_hooks.write(path, static_cast<long>(done), static_cast<long>(want));
            if (allowed < 0) return false;
            if (allowed == 0) {
                errno = ENOSPC;
                return false;
            }
            if (static_cast<size_t>(allowed) < want) want = static_cast<size_t>(allowed);
        }
        ssize_t w = ::write(fd, data + done, want);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (w == 0) {
            errno = ENOSPC;
            return false;
        }
        done += static_cast<size_t>(w);
    }
    return true;
}

// Best effort, and after the rename nothing may fail: the new copy is in place.
void syncDir(const std::string &linuxTarget) noexcept {
    char dir[4096];
    size_t slash = linuxTarget.rfind('/');
    if (slash == std::string::npos)
        std::snprintf(dir, sizeof dir, ".");
    else if (slash == 0)
        std::snprintf(dir, sizeof dir, "/");
    else if (slash < sizeof dir)
        std::snprintf(dir, sizeof dir, "%.*s", static_cast<int>(slash), linuxTarget.c_str());
    else
        return;
    if (hook("dirsync", dir) != 0) return;
    int fd = ::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

// The process number of a temporary "<base>.tmp.<pid>" of `base`, or 0 for another name.
long tmpOwner(const char *name, const std::string &base) {
    static constexpr char kMark[] = ".tmp.";
    size_t n = base.size();
    if (std::strncmp(name, base.c_str(), n) != 0 || std::strncmp(name + n, kMark, 5) != 0) return 0;
    const char *digits = name + n + 5;
    long pid = 0;
    if (*digits == '\0' || *digits == '0') return 0;
    for (const char *p = digits; *p; ++p) {
        if (*p < '0' || *p > '9' || pid > (0x7fffffffL - (*p - '0')) / 10) return 0;
        pid = pid * 10 + (*p - '0');
    }
    return pid;
}

// Removes the temporaries of `target` that writers killed mid-write left behind: those of this
// process and of processes that no longer run. A running writer's temporary stays.
void removeStaleTemporaries(const std::string &target) {
    size_t slash = target.rfind('/');
    std::string dir =
        slash == std::string::npos ? "." : (slash == 0 ? "/" : target.substr(0, slash));
    std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
    // Closed on every path: a memory failure while the names are gathered ends the write.
    std::unique_ptr<DIR, int (*)(DIR *)> d(::opendir(dir.c_str()), ::closedir);
    if (d == nullptr) return;
    std::vector<std::string> stale;
    long self = static_cast<long>(::getpid());
    while (dirent *e = ::readdir(d.get())) {
        long pid = tmpOwner(e->d_name, base);
        if (pid == 0) continue;
        if (pid == self || (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH))
            stale.push_back(dir + "/" + e->d_name);
    }
    d.reset();
    for (const std::string &p : stale) ::unlink(p.c_str());
}

// Replaces `path` with `data`: a temporary "<path>.tmp.<pid>" (O_EXCL) is written, synced,
// given the old file's mode (or `mode` for a new one), and renamed over the path.
int replaceFile(const char *path, const std::string &data, const struct stat *modeFrom) {
    std::string target = linuxPath(path);
    if (target.empty()) return -1;
    std::string tmp = target + ".tmp." + std::to_string(static_cast<long>(::getpid()));
    removeStaleTemporaries(target);
    int fd = -1;
    if (hook("open", tmp.c_str()) == 0)
        fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0) return -1;
    int saved = 0;
    auto fail = [&]() {
        saved = errno;
        if (fd >= 0) ::close(fd);
        ::unlink(tmp.c_str());
        errno = saved;
        return -1;
    };
    if (!writeAll(fd, tmp.c_str(), data.data(), data.size())) return fail();
    struct stat old;
    const struct stat *from = modeFrom;
    if (from == nullptr && ::stat(target.c_str(), &old) == 0) from = &old;
    if (from != nullptr) {
        if (hook("chmod", tmp.c_str()) != 0 || ::fchmod(fd, from->st_mode & 07777) != 0)
            return fail();
    }
    if (hook("fsync", tmp.c_str()) != 0 || ::fsync(fd) != 0) return fail();
    int closing = fd;
    fd = -1;
    if (hook("close", tmp.c_str()) != 0) {
        ::close(closing);
        return fail();
    }
    if (::close(closing) != 0) return fail();
    if (hook("rename", tmp.c_str()) != 0 || ::rename(tmp.c_str(), target.c_str()) != 0)
        return fail();
    syncDir(target);
    return 0;
}

std::string workPath(const char *fileName) {
    const char *dir = LiC_getWorkDir();
    return std::string(dir ? dir : "") + "/" + fileName;
}

bool isUnderWorkDir(const char *path) {
    const char *dir = LiC_getWorkDir();
    if (dir == nullptr || *dir == '\0' || path == nullptr) return false;
    size_t n = std::strlen(dir);
    while (n > 1 && (dir[n - 1] == '/' || dir[n - 1] == '\\')) --n;
    return std::strncmp(path, dir, n) == 0 && (path[n] == '/' || path[n] == '\\');
}

// Whether a file is still the one a control sum recorded: the same size, the same modification
// time to the nanosecond and the same file.
bool sameStatus(const struct stat &now, const struct stat &then) {
    return now.st_size == then.st_size && now.st_mtim.tv_sec == then.st_mtim.tv_sec &&
           now.st_mtim.tv_nsec == then.st_mtim.tv_nsec && now.st_ino == then.st_ino &&
           now.st_dev == then.st_dev;
}

// The persist message of the control-sum check's last finding of flag 4, so that a later clean
// check clears that flag and no other.
std::string g_checkFinding;

void freeSum(void *v) {
    auto *s = static_cast<LiC_controlSum *>(v);
    if (s == nullptr) return;
    std::free(s->fileName);
    std::free(s);
}

}  // namespace

void LiC_setFileHooks(const LiC_fileHooks *hooks) {
    g_hooks = hooks ? *hooks : LiC_fileHooks{};
}

int LiC_initControlSums() {
    h_initTab(&g_sums, 23);
    if (g_sums.buckets == nullptr) return -1;
    g_sumsMade = true;
    return 0;
}

void LiC_freeControlSums() {
    if (!g_sumsMade) return;
    h_destroyTab_(&g_sums, freeSum);
    g_sumsMade = false;
}

HashTab *LiC_getControlSumTable() {
    return g_sumsMade ? &g_sums : nullptr;
}

// ---- file utilities
// ------------------------------------------------------------------------------

int LiC_fileExist(const char *path) {
    if (path == nullptr) return 0;
    struct stat st;
    for (int i = 0; i < 2; ++i)
        if (hStat(path, &st) == 0) return 1;
    return 0;
}

int LiC_fileWritable(const char *path) {
    if (path == nullptr) return 0;
    for (int i = 0; i < 2; ++i) {
        if (hook("open", path) != 0) return 0;
        FILE *fp = fsFopen(path, "r+");
        if (fp == nullptr) return 0;
        std::fclose(fp);
    }
    return 1;
}

int LiC_makeDir(const char *path) {
    if (path == nullptr) return 0;
    for (int i = 0; i < 2; ++i) {
        if (hook("mkdir", path) != 0) continue;
        if (fsMkdir(path, 0755) == 0) return 1;
    }
    return 0;
}

namespace {

int makeDirPath(const char *path) {
    if (path == nullptr || *path == '\0') return -1;
    if (LiC_fileExist(path)) return 0;
    if (!LiC_makeDir(path)) {
        std::string p = path;
        size_t cut = p.rfind('/');
        if (cut == std::string::npos) cut = p.rfind('\\');
        if (cut == std::string::npos || cut == 0) return -1;
        std::string parent = p.substr(0, cut);
        if (makeDirPath(parent.c_str()) != 0) return -1;
        if (!LiC_makeDir(path)) return -1;
    }
    qrn::chown(path, -1, 0);
    return 0;
}

int probeDir(const char *dir) {
    if (dir == nullptr) return 0;
    std::string probe = std::string(dir) + "/.test";
    if (hook("open", probe.c_str()) != 0) return 0;
    // Mapped before the probe is made: its removal must not fail for want of memory and leave
    // the probe behind.
    std::string native = linuxPath(probe.c_str());
    if (native.empty()) return 0;
    FILE *fp = fsFopen(probe.c_str(), "w");
    if (fp == nullptr) return 0;
    std::fclose(fp);
    ::unlink(native.c_str());
    return 1;
}

int copyFile(const char *from, const char *to) {
    static const char fn[] = "LiC_copyFile";
    // No line-end translation happens here: the bytes are copied as they are.
    if (hook("open", from) != 0) {
        LiC_log(LOG_ERR, "%s: %s() failed, %s.", fn, "fopen", std::strerror(errno));
        return -1;
    }
    // Closed on every path, a memory failure while the bytes are gathered included.
    std::unique_ptr<FILE, int (*)(FILE *)> in(fsFopen(from, "rb"), std::fclose);
    if (in == nullptr) {
        LiC_log(LOG_ERR, "%s: %s() failed, %s.", fn, "fopen", std::strerror(errno));
        return -1;
    }
    struct stat st;
    if (::fstat(fileno(in.get()), &st) != 0) return -1;
    std::string data;
    char buf[16384];
    long long left = st.st_size;
    while (left > 0) {
        size_t want =
            left > static_cast<long long>(sizeof buf) ? sizeof buf : static_cast<size_t>(left);
        size_t got = hook("read", from) == 0 ? std::fread(buf, 1, want, in.get()) : 0;
        if (got != want) {
            LiC_log(LOG_ERR, "%s: %s() failed, %s.", fn, "fread",
                    std::ferror(in.get()) ? std::strerror(errno) : "early end of file");
            return -1;
        }
        data.append(buf, got);
        left -= static_cast<long long>(got);
    }
    in.reset();
    // Taken first: once the copy is in place nothing may fail for want of memory.
    std::string target = linuxPath(to);
    if (replaceFile(to, data, &st) != 0) {
        LiC_log(LOG_ERR, "%s: %s() failed, %s.", fn, "fwrite", std::strerror(errno));
        return -1;
    }
    // The copy takes the source's access and modification times.
    struct timespec times[2] = {st.st_atim, st.st_mtim};
    if (hook("utime", to) != 0 || ::utimensat(AT_FDCWD, target.c_str(), times, 0) != 0)
        LiC_log(LOG_ERR, "%s: %s() failed, %s.", fn, "utime", std::strerror(errno));
    return 0;
}

}  // namespace

int LiC_makeDirPath(const char *path) {
    return noThrow([&] { return makeDirPath(path); }, [] { return -1; });
}

int LiC_probeDir(const char *dir) {
    return noThrow([&] { return probeDir(dir); }, [] { return 0; });
}

int LiC_copyFile(const char *from, const char *to) {
    if (from == nullptr || to == nullptr) return -1;
    return noThrow([&] { return copyFile(from, to); },
                   [] {
                       LiC_log(LOG_ERR, "%s: %s() failed, %s.", "LiC_copyFile", "malloc",
                               std::strerror(ENOMEM));
                       return -1;
                   });
}

// ---- write-back and backup
// -------------------------------------------------------------------------

namespace {

int writeLineList(const char *path, List *lineList) {
    std::unique_ptr<char, void (*)(void *)> text(LiC_lineListText(lineList), std::free);
    if (text == nullptr) return -1;
    std::string data = text.get();
    text.reset();
    // The file's own line ending and last line are written as they were read.
    LiC_context *ctx = LiC_getContext();
    LiC_lineListReg *reg = nullptr;
    if (ctx) {
        for (ListEntry *e = ctx->listOfLineList->forw; e != ctx->listOfLineList; e = e->forw) {
            auto *r = reinterpret_cast<LiC_lineListReg *>(e);
            if (r->lineList == lineList) reg = r;
        }
    }
    if (reg && reg->crlf == 1) {
        std::string crlf;
        crlf.reserve(data.size() + data.size() / 16);
        for (char c : data) {
            if (c == '\n') crlf += '\r';
            crlf += c;
        }
        data.swap(crlf);
    }
    // Only the line feed goes: a last line read as "...\r" comes back with its CR.
    if (reg && reg->noFinalLf && !data.empty() && data.back() == '\n') data.pop_back();
    return replaceFile(path, data, nullptr);
}

}  // namespace

int LiC_writeLineList(const char *path, List *lineList) {
    if (path == nullptr || lineList == nullptr) return -1;
    return noThrow([&] { return writeLineList(path, lineList); },
                   [] {
                       errno = ENOMEM;
                       return -1;
                   });
}

namespace {

// Copies the source file to its ".bak"; the caller holds the lock.
int backupLocked(const char *fileName) {
    const char *src = LiC_sourcePath(fileName);
    if (src == nullptr) return -1;
    std::string source = src;
    std::string bak = workPath(fileName) + ".bak";
    if (LiC_copyFile(source.c_str(), bak.c_str()) != 0) {
        LiC_setPersistFailFlag(5, bak.c_str());
        return -1;
    }
    qrn::chown(bak.c_str(), -1, 0);
    return 0;
}

// Whether the file of `path` changed since its control sum was taken: 1 (a missing file
// counts when it had bytes), 0, or -1 when its status cannot be taken. The caller holds the lock.
int changedBehindOurBack(const std::string &path) {
    HashEnt *e = g_sumsMade ? h_findEnt_(&g_sums, path.c_str()) : nullptr;
    auto *sum = e ? static_cast<LiC_controlSum *>(e->value) : nullptr;
    if (sum == nullptr) return 0;
    struct stat st;
    if (hStat(path.c_str(), &st) != 0) {
        if (errno != ENOENT) return -1;
        return sum->status.st_size != 0 ? 1 : 0;
    }
    return sameStatus(st, sum->status) ? 0 : 1;
}

// Holds the host's lock for a scope.
struct Locked {
    Locked() { LiC_lock(); }
    ~Locked() { LiC_unlock(); }
    Locked(const Locked &) = delete;
    Locked &operator=(const Locked &) = delete;
};

// Takes the new status of a working copy the library just wrote. When it cannot, the copy's old
// sum goes rather than stay to make the library's own write look like an outside edit.
void recordWrite(const char *work, const char *fileName) noexcept {
    static const char fn[] = "LiC_writeBackConf";
    HashEnt *e = g_sumsMade ? h_findEnt_(&g_sums, work) : nullptr;
    bool ok = noThrow(
        [&] {
            // A sum without the copy's status would make the next write take the library's own
            // copy for an outside edit.
            struct stat st;
            if (hStat(work, &st) != 0) return false;
            LiC_controlSum *sum = e ? static_cast<LiC_controlSum *>(e->value) : nullptr;
            if (sum == nullptr &&
                (e != nullptr || (sum = LiC_CreateAConfControlSum(work, fileName, 1)) == nullptr))
                return false;
            sum->status = st;
            return true;
        },
        [] { return false; });
    if (ok) return;
    e = g_sumsMade ? h_findEnt_(&g_sums, work) : nullptr;
    if (e) {
        freeSum(e->value);
        e->value = nullptr;
        h_removeEnt_(&g_sums, e);
    }
    LiC_log(LOG_ERR, "%s: %s(%s) failed.", fn, "stat", work);
}

int writeBackConf(LiC_objectConf *conf) {
    static const char fn[] = "LiC_writeBackConf";
    int fileId = conf ? conf->fileId : 1;
    const char *fileName = conf ? conf->fileName : nullptr;
    LiC_lineListReg *reg = LiC_getLineListReg(fileId);
    if (reg == nullptr || fileName == nullptr || LiC_getWorkDir() == nullptr) return -1;
    if (!reg->fed) {
        // No model was built (the host never fed the file, e.g. the reader refused it): writing
        // the empty line list would replace the file's contents with nothing.
        LiC_setPersistFailFlag(1, nullptr);
        LiC_log(LOG_ERR, "%s: <%s> was never read; it is not written.", fn, fileName);
        return -1;
    }
    if (reg->incomplete) {
        // Writing a model that does not hold the whole file would lose or change lines.
        LiC_setPersistFailFlag(1, nullptr);
        LiC_log(LOG_ERR, "%s: the model of <%s> is incomplete; it is not written.", fn, fileName);
        return -1;
    }
    const char *src = LiC_sourcePath(fileName);
    std::string source = src ? src : "";
    std::string work = workPath(fileName);
    Locked locked;
    // An edit of the source or of the working copy since the library last looked would be lost
    // by this write (and a source edit would live on only in the ".bak").
    for (const std::string *path : {&source, &work}) {
        int changed = path->empty() ? 0 : changedBehindOurBack(*path);
        if (changed == 0) continue;
        LiC_setPersistFailFlag(changed > 0 ? 8 : 4, path->c_str());
        LiC_log(LOG_WARNING, "%s: %s", fn, LiC_getPersistFailMsg());
        return -1;
    }
    if (!source.empty() && g_sumsMade) {
        HashEnt *e = h_findEnt_(&g_sums, source.c_str());
        auto *sum = e ? static_cast<LiC_controlSum *>(e->value) : nullptr;
        if (sum && sum->backup == 0) {
            // Before the first write the working copy is not the library's: another process or
            // an earlier run made it, and writing over it would lose what it holds.
            if (LiC_fileExist(work.c_str())) {
                LiC_setPersistFailFlag(8, work.c_str());
                LiC_log(LOG_WARNING, "%s: %s", fn, LiC_getPersistFailMsg());
                return -1;
            }
            if (backupLocked(fileName) != 0) return -1;
            sum->backup = 1;
        }
    }
    if (LiC_writeLineList(work.c_str(), reg->lineList) != 0) {
        LiC_setPersistFailFlag(5, work.c_str());
        return -1;
    }
    // The new copy is in place: from here the request has succeeded, whatever fails.
    noThrow([&] { qrn::chown(work.c_str(), -1, 0); }, [] {});
    recordWrite(work.c_str(), fileName);
    return 0;
}

}  // namespace

int LiC_backupConf(const char *fileName) {
    if (fileName == nullptr) return 0;
    return noThrow(
        [&] {
            Locked locked;
            return backupLocked(fileName);
        },
        [] {
            LiC_setPersistFailFlag(1, nullptr);
            return -1;
        });
}

int LiC_writeBackConf(LiC_objectConf *conf) {
    return noThrow([&] { return writeBackConf(conf); },
                   [] {
                       LiC_log(LOG_ERR, "%s: %s() failed.", "LiC_writeBackConf", "calloc");
                       LiC_setPersistFailFlag(1, nullptr);
                       return -1;
                   });
}

// ---- control sums
// ----------------------------------------------------------------------------------

LiC_controlSum *LiC_CreateAConfControlSum(const char *path, const char *fileName, int workingCopy) {
    static const char fn[] = "LiC_CreateAConfControlSum";
    if (!g_sumsMade || path == nullptr) return nullptr;
    int isNew = 0;
    HashEnt *e = h_findEnt_(&g_sums, path);
    if (e) return nullptr;
    e = h_addEnt_(&g_sums, path, &isNew);
    if (e == nullptr) {
        LiC_log(LOG_ERR, "%s: %s(%s) failed.", "LiC_CreateAConfControlSum()", "h_addEnt_", path);
        return nullptr;
    }
    auto *sum = static_cast<LiC_controlSum *>(std::calloc(1, sizeof(LiC_controlSum)));
    if (sum) sum->fileName = putstr_(fileName);
    if (sum == nullptr || sum->fileName == nullptr) {
        std::free(sum);
        h_unlinkEnt_(&g_sums, e);
        if (qnLogClass & (LC_SCHED | LC_EXEC | LC_TRACE | LC_XDR | LC_CHKPNT))
            LiC_log(LOG_ERR, "%s: can not create a check sum for <%s>", fn, path);
        return nullptr;
    }
    if (hStat(path, &sum->status) != 0) {
        LiC_log(LOG_ERR, "%s: %s(%s) failed.", fn, "stat", path);
        std::memset(&sum->status, 0, sizeof sum->status);
    }
    sum->backup = workingCopy;
    sum->workingCopy = (workingCopy == 1 || isUnderWorkDir(path)) ? 1 : 0;
    e->value = sum;
    return sum;
}

namespace {

void createAllControlSums() {
    LiC_context *ctx = LiC_getContext();
    if (ctx == nullptr || LiC_getPersistCheckMode()) return;
    Locked locked;
    for (ListEntry *p = ctx->listOfOperationTable->forw; p != ctx->listOfOperationTable;
         p = p->forw) {
        auto *conf = reinterpret_cast<LiC_objectConf *>(p);
        if (conf->fileName == nullptr) continue;
        // The cluster files are the load daemon's; the batch daemon leaves them alone.
        if (LiC_getDaemonMode() == 2 && std::strncmp(conf->fileName, "qrn.cluster.", 12) == 0)
            continue;
        const char *src = LiC_sourcePath(conf->fileName);
        if (src == nullptr) continue;
        std::string path = src;
        if (LiC_fileExist(path.c_str())) LiC_CreateAConfControlSum(path.c_str(), conf->fileName, 0);
    }
}

}  // namespace

void LiC_createAllControlSums() {
    // The sums made before a memory failure stay; a file without one is not checked.
    noThrow([] { createAllControlSums(); },
            [] { LiC_log(LOG_ERR, "%s: %s() failed.", "LiC_createAllControlSums", "malloc"); });
}

namespace {

int checkControlSums() {
    static const char fn[] = "LiC_CheckObjectConfControlSum";
    if (!g_sumsMade) return 0;
    bool found = false;
    {
        Locked locked;
        HashIter it;
        for (HashEnt *e = h_iterStart_(&g_sums, &it); e && !found; e = h_iterNext_(&it)) {
            auto *sum = static_cast<LiC_controlSum *>(e->value);
            if (sum == nullptr) continue;
            const char *path = e->key;
            if (LiC_fileExist(path)) {
                if (sum->workingCopy && !LiC_fileWritable(path)) {
                    LiC_setPersistFailFlag(4, path);
                    found = true;
                    break;
                }
                if (!sum->workingCopy && sum->backup == 0 && sum->fileName) {
                    std::string work = workPath(sum->fileName);
                    if (LiC_fileExist(work.c_str())) {
                        LiC_setPersistFailFlag(8, work.c_str());
                        found = true;
                        break;
                    }
                }
                struct stat st;
                if (hStat(path, &st) != 0) {
                    if (static_cast<std::int32_t>(sum->status.st_size) != 0) {
                        LiC_log(LOG_ERR, "%s: %s(%s) failed.", "LiC_CheckObjectConfControlSum()",
                                "stat", path);
                        LiC_setPersistFailFlag(4, path);
                        found = true;
                    }
                    continue;
                }
                if (!sameStatus(st, sum->status)) {
                    LiC_setPersistFailFlag(8, path);
                    found = true;
                }
            } else if (static_cast<std::int32_t>(sum->status.st_size) != 0) {
                LiC_setPersistFailFlag(8, path);
                found = true;
            }
        }
    }
    if (found) {
        g_checkFinding.clear();
        if (LiC_getPersistFailFlag() == 4) g_checkFinding = LiC_getPersistFailMsg();
        LiC_log(LOG_DEBUG, "%s: %s", fn, LiC_getPersistFailMsg());
        return -1;
    }
    // Only what this check found and now sees mended is cleared: a flag set for another cause
    // (a failed write, a missing working directory, a manual change) stays until its cause is
    // dealt with.
    if (LiC_getPersistFailFlag() == 4 && !g_checkFinding.empty() &&
        g_checkFinding == LiC_getPersistFailMsg())
        LiC_setPersistFailFlag(0, nullptr);
    g_checkFinding.clear();
    return 0;
}

}  // namespace

int LiC_CheckObjectConfControlSum() {
    return noThrow([] { return checkControlSums(); },
                   [] {
                       LiC_log(LOG_ERR, "%s: %s() failed.", "LiC_CheckObjectConfControlSum",
                               "calloc");
                       return -1;
                   });
}

namespace {

int checkWorkingDir(const char *dir) {
    static const char fn[] = "LiC_checkWorkingDir";
    Locked locked;
    if (LiC_makeDirPath(dir) != 0) {
        LiC_setPersistFailFlag(7, dir);
        LiC_log(LOG_WARNING, "%s: %s", fn, LiC_getPersistFailMsg());
        return -1;
    }
    if (!LiC_probeDir(dir)) {
        LiC_setPersistFailFlag(4, dir);
        LiC_log(LOG_WARNING, "%s: %s", fn, LiC_getPersistFailMsg());
        return -1;
    }
    LiC_setPersistFailFlag(0, nullptr);
    return 0;
}

}  // namespace

int LiC_checkWorkingDir(const char *dir) {
    if (LiC_getPersistCheckMode()) return 0;
    return noThrow([&] { return checkWorkingDir(dir); },
                   [] {
                       LiC_setPersistFailFlag(1, nullptr);
                       return -1;
                   });
}

}  // namespace qrn
