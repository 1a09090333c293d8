/*
 * Answers two small questions about the system from environment variables: the temporary directory
 * and the system root.
 */
#include "plat/sysinfo.h"

#include <climits>

#include <cstdlib>
#include <cstring>
#include <string>

#include "plat/fs.h"

namespace plat {

DWORD GetTempPathA(DWORD size, char *buf) {
    DWORD code = 0;
    if (injectedFault("GetTempPathA", &code)) {
        SetLastError(code);
        return 0;
    }
    const char *env = std::getenv("TMPDIR");
    std::string dir = (env != nullptr && *env != '\0') ? env : "/tmp";
    // A relative TMPDIR skips the mapping and is used as it stands.
    if (dir[0] == '/') {
        // The Windows text of the directory, which names it wherever the process stands.
        char win[PATH_MAX];
        if (unmapPath(dir.c_str(), win, sizeof win) < 0) return 0;
        dir = win;
    }
    if (dir.back() != '/' && dir.back() != '\\') dir += '\\';
    // The buffer must also hold the NUL: for a 7-character result, size 7 returns 8 and leaves buf
    // alone, while size 8 is enough.
    if (buf == nullptr || size <= dir.size()) return static_cast<DWORD>(dir.size() + 1);
    std::memcpy(buf, dir.c_str(), dir.size() + 1);
    SetLastError(ERROR_SUCCESS);
    return static_cast<DWORD>(dir.size());
}

const char *systemRootDir() {
    return std::getenv("SYSTEMROOT");
}

}  // namespace plat
