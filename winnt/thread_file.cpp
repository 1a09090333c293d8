#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstring>

#include "plat/fs.h"
#include "winnt/thread.h"

namespace qrn {

namespace {

constexpr std::size_t kPathBuf = 4608;
char g_ntPath[kPathBuf];

// "/dev/null" is the null device of the Windows runtime.
const char *nullDevice(const char *path) {
    return path && std::strcmp(path, "/dev/null") == 0 ? "NUL" : path;
}

}  // namespace

char *ntPath(const char *path) {
    if (!path) return nullptr;
    std::size_t n = std::strlen(path);
    if (n >= kPathBuf) return nullptr;
    std::memcpy(g_ntPath, path, n + 1);
    return g_ntPath;
}

int ntChdir(const char *path) {
    if (!path) return -1;
    char mapped[kPathBuf];
    if (path[0] && path[1] == ':') {
        // Only a drive the drive table gives a root counts as a usable (fixed) drive here.
        char drive[4] = {path[0], ':', '\\', '\0'};
        if (plat::mapPath(drive, mapped, sizeof mapped) < 0) return -1;
    }
    if (plat::mapPath(path, mapped, sizeof mapped) < 0) return -1;
    return ::chdir(mapped);
}

std::FILE *ntFopen(const char *path, const char *mode) {
    return plat::fsFopen(nullDevice(path), mode);
}

int ntOpen(const char *path, int flags, int mode) {
    // Files are always opened untranslated: Linux has no text mode, so the flags pass unchanged.
    return plat::fsOpen(nullDevice(path), flags, mode);
}

int ntMkdir(const char *path) {
    return plat::fsMkdir(path, 0777);
}

int ntStat(const char *path, struct stat *buf) {
    return plat::fsStat(path, buf);
}

int ntUnlink(const char *path) {
    return plat::fsUnlink(path);  // refuses a device, as Windows does
}

}  // namespace qrn
