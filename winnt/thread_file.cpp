#include <sys/stat.h>

#include <cstring>

#include "winnt/thread.h"

namespace qrn {

namespace {
constexpr std::size_t kPathBuf = 4608;
char g_ntPath[kPathBuf];
}  // namespace

char *ntPath(const char *path) {
    if (!path) return nullptr;
    std::size_t n = std::strlen(path);
    if (n >= kPathBuf) return nullptr;
    std::memcpy(g_ntPath, path, n + 1);
    return g_ntPath;
}

}  // namespace qrn
