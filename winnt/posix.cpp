// POSIX replacements of the Windows layer.
#include "winnt/posix.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/confenv.h"
#include "base/log.h"
#include "plat/fs.h"
#include "plat/proc.h"
#include "plat/reg.h"
#include "plat/sync.h"
#include "winnt/identity.h"
#include "winnt/path.h"
#include "winnt/secdesc.h"
#include "winnt/thrwrap.h"

namespace qrn {

// ---- do-nothing replacements ------------------------------------------------------------------

void openlog(const char *, int, int) {}

// Gives 0 as the previous mask whatever is passed, and changes no logging.
int setlogmask(int) {
    return 0;
}

void closelog() {}

// The 0 says nothing about identity: no account switch takes place, here or in the two functions
// below.
int setuid(int) {
    return 0;
}

int seteuid(int) {
    return 0;
}

int setreuid(int, int) {
    return 0;
}

// Unlike the stubs around it, this one reports failure, and it leaves errno as it was.
int chown(const char *, int, int) {
    return -1;
}

int getgid() {
    return 0;
}

// The old set is not filled in, so a caller must not read it back after the call.
int sigprocmask(int, const sigset_t *, sigset_t *) {
    return 0;
}

int sigemptyset(sigset_t *) {
    return 0;
}

int sigaddset(sigset_t *, int) {
    return 0;
}

int getrlimit(int, struct rlimit *limit) {
    if (limit != nullptr) {
        limit->rlim_cur = 2147483647;
        limit->rlim_max = 2147483647;
    }
    return 0;
}

// ---- mapped replacements ----------------------------------------------------------------------

unsigned sleep(unsigned seconds) {
    // Whole chunks that fit a 32-bit millisecond count.
    constexpr unsigned kChunk = 4000000;
    // A full chunk is 4,000,000,000 ms, below the 32-bit limit of 4,294,967,295. A sleep of
    // 5,000,000 seconds becomes one chunk and then 1,000,000 seconds.
    while (seconds > kChunk) {
        plat::Sleep(kChunk * 1000u);
        seconds -= kChunk;
    }
    plat::Sleep(seconds * 1000u);
    return 0;
}

int getpid() {
    return static_cast<int>(plat::GetCurrentProcessId());
}

long sysconf(int name) {
    switch (name) {
        case 3:
            return 1;
        case 5:
            return 2048;
        case 6:
            return 0;
        default:
            // An unlisted name yields 0 rather than -1, so the printed line is the only sign of
            // it.
            printf("sysconf %d not done.\n", name);
            return 0;
    }
}

int getuid() {
    char user[40];
    int uid = -1;
    if (getQRNUser_(user, sizeof user) != 0) return -1;
    if (getOSUid_(user, &uid) != 0) return -1;
    return uid;
}

const char *getSystemRootDir() {
    const char *root = getenv("SYSTEMROOT");
    return root ? root : "c:\\";
}

// A FILETIME counts 100-nanosecond ticks, so 25,000,000 ticks give 2.5 seconds. No shift to the
// 1970 epoch is made: the result suits durations, and a point in time stays counted from 1601.
void fileTimeToSeconds(double *seconds, plat::FILETIME ft) {
    std::uint64_t ticks = (static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
    if (seconds) *seconds = static_cast<double>(ticks) / 1e7;
}

void fileTimeToTimeval(struct timeval *tv, plat::FILETIME ft) {
    std::uint64_t ticks = (static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
    std::uint64_t sec = ticks / 10000000u;
    // For 25,000,000 ticks, sec is 2 and the microseconds are 2,500,000 - 2,000,000 = 500,000. As
    // above, the epoch is not shifted.
    tv->tv_sec = static_cast<time_t>(sec);
    tv->tv_usec = static_cast<suseconds_t>(ticks / 10 - sec * 1000000u);
}

// Ownership depends on the flag. With 0 no duplicate is made here and the handle still belongs to
// the descriptor; otherwise the caller gets a new inheritable handle and must close it, while the
// descriptor's own keeps its setting. A result of 0 means failure.
plat::HANDLE fdToHandle_(int fd, int inheritable) {
    plat::HANDLE h = plat::_get_osfhandle(fd);
    if (h == plat::INVALID_HANDLE_VALUE) return 0;
    if (inheritable == 0) {
        setHandleNoInherit_(&h);
        return h;
    }
    plat::HANDLE dup = 0;
    if (!plat::DuplicateHandle(plat::GetCurrentProcess(), h, plat::GetCurrentProcess(), &dup, 0,
                               plat::TRUE, plat::DUPLICATE_SAME_ACCESS))
        return 0;
    return dup;
}

char *getCwdUniversal(char *buf, std::size_t size) {
    char cwd[1025];
    plat::DWORD n = plat::GetCurrentDirectoryA(sizeof cwd, cwd);
    // On success n is the length without the terminator, but when the buffer is too small it is
    // the size needed, so n >= sizeof cwd catches that case.
    if (buf == nullptr || n == 0 || n >= sizeof cwd || n >= size) return nullptr;
    std::memcpy(buf, cwd, n + 1);
    return toUniversalPath(buf, size);
}

// The two cluster parameters are synchronised before the registry key is built from one of them.
// The roots are tried in order and the first value that can be read decides, even when it is not a
// yes; the second root matters only if the first query fails.
int useLocalNT() {
    if (isTAVEnabled())
        syncParamValue(&qrnParams[QRN_CLUSTER_ID].value, &qrnParams[TAV_CLUSTER_ID].value);
    else
        syncParamValue(&qrnParams[TAV_CLUSTER_ID].value, &qrnParams[QRN_CLUSTER_ID].value);
    const char *cluster = qrnParams[QRN_CLUSTER_ID].value;
    static const char *const kRoots[] = {"SOFTWARE\\Kovix Tarsel\\QRN",
                                         "SOFTWARE\\Tarsel Computing Corporation\\QRN"};
    for (const char *root : kRoots) {
        char key[1024];
        int n = cluster && *cluster ? snprintf(key, sizeof key, "%s\\%s", root, cluster)
                                    : snprintf(key, sizeof key, "%s", root);
        if (n < 0 || static_cast<size_t>(n) >= sizeof key) continue;
        char value[256];
        // One byte is held back for the terminator added below, since registry data may come
        // without one.
        plat::DWORD type = 0, size = sizeof value - 1;
        if (queryRegKeyValue(plat::HKEY_LOCAL_MACHINE, key, "QRN_USE_LOCAL_NT", &type,
                             reinterpret_cast<unsigned char *>(value), &size) != 0)
            continue;
        value[size < sizeof value ? size : sizeof value - 1] = '\0';
        return value[0] == 'y' || value[0] == 'Y' ? 1 : 0;
    }
    return 0;
}

// ---- directory reading ------------------------------------------------------------------------

qrnDir *opendir(const char *path) {
    plat::DWORD attr = plat::GetFileAttributesA(path);
    if (attr == plat::INVALID_FILE_ATTRIBUTES || !(attr & plat::FILE_ATTRIBUTE_DIRECTORY)) {
        // errno receives Windows error codes here and in readdir, not the C library's values, so
        // it must not be compared with constants such as ENOENT.
        errno =
            static_cast<int>(attr == plat::INVALID_FILE_ATTRIBUTES ? plat::GetLastError()
                                                                   : plat::ERROR_PATH_NOT_FOUND);
        return nullptr;
    }
    qrnDir *dir = static_cast<qrnDir *>(malloc(sizeof(qrnDir)));
    if (dir == nullptr) {
        errno = static_cast<int>(plat::GetLastError());
        qn_log(LOG_ERR, "%s: %s() failed, %m.", "opendir", "malloc");
        return nullptr;
    }
    dir->find = 0;
    // Until the first readdir, d_name holds the search pattern instead of an entry: C:\tmp is
    // stored as C:\tmp\*.* there. A find of 0 marks that state.
    int n = snprintf(dir->entry.d_name, sizeof dir->entry.d_name, "%s\\*.*", path);
    if (n < 0 || static_cast<size_t>(n) >= sizeof dir->entry.d_name) {
        free(dir);
        errno = static_cast<int>(plat::ERROR_FILENAME_EXCED_RANGE);
        return nullptr;
    }
    return dir;
}

// The first call starts the search from the stored pattern, and later calls continue it. The
// returned entry lives inside dir: the next successful call overwrites it and closedir frees it.
// The end of the directory also returns NULL with errno set, to the Windows code for no more
// files.
qrnDirent *readdir(qrnDir *dir) {
    if (dir == nullptr) {
        errno = static_cast<int>(plat::ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    plat::WIN32_FIND_DATAA data;
    if (dir->find == 0) {
        plat::HANDLE h = plat::FindFirstFileA(dir->entry.d_name, &data);
        if (h == plat::INVALID_HANDLE_VALUE) {
            errno = static_cast<int>(plat::GetLastError());
            return nullptr;
        }
        dir->find = h;
    } else if (!plat::FindNextFileA(dir->find, &data)) {
        errno = static_cast<int>(plat::GetLastError());
        return nullptr;
    }
    snprintf(dir->entry.d_name, sizeof dir->entry.d_name, "%.255s", data.cFileName);
    return &dir->entry;
}

int closedir(qrnDir *dir) {
    if (dir == nullptr) return 0;
    // A directory closed before any successful read has no search handle to release.
    if (dir->find != 0) plat::FindClose(dir->find);
    free(dir);
    return 0;
}

qrnDir *opendir_(const char *path) {
    return opendir(path);
}

qrnDirent *readdir_(qrnDir *dir) {
    return readdir(dir);
}

int closedir_(qrnDir *dir) {
    return closedir(dir);
}

}  // namespace qrn
