// Interim definitions until the owning modules land.
#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "plat/fs.h"
#include "plat/sec.h"

namespace plat {

FILE *fopenMapped(const char *path, const char *mode) { return std::fopen(path, mode); }

// PLAT_TEST_USER wins whenever it is set; otherwise the name is the password entry of the
// effective user.
BOOL GetUserNameA(char *buf, DWORD *size) {
    const char *name = std::getenv("PLAT_TEST_USER");
    if (name == nullptr) {
        struct passwd *pw = getpwuid(geteuid());
        if (pw == nullptr) return FALSE;
        name = pw->pw_name;
    }
    size_t n = std::strlen(name);
    // Sizes count the terminator: "bob" needs 4, and a smaller buffer stays untouched while *size
    // becomes 4 for a retry.
    if (n + 1 > *size) {
        *size = static_cast<DWORD>(n + 1);
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    std::memcpy(buf, name, n + 1);
    *size = static_cast<DWORD>(n + 1);
    return TRUE;
}

}  // namespace plat
