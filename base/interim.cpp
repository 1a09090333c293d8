// Interim definitions of calls whose modules come later.
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>



#include "base/log.h"
#include "base/master.h"
#include "base/logthread.h"
#include "plat/fs.h"

namespace qrn {

// ---- log thread ------------------------------------------------------------------------------

int isLogThreadEnabled() {
    return 0;
}
int queueLogMsg(int level, const char *format, va_list args) {
    (void)level;
    (void)format;
    (void)args;
    return -1;
}
void setLogThreadFile(const char *path) {
    (void)path;
}
void setLogThreadIdent(const char *ident) {
    (void)ident;
}
void setLogThreadDir(const char *dir) {
    (void)dir;
}
void setLogThreadLimits(int sizeMB, int count) {
    (void)sizeMB;
    (void)count;
}

// ---- file security ---------------------------------------------------------------------------

// This host keeps no access lists: the grant has nothing to merge into and succeeds for a file
// that exists.
int grantFileAccess(const char *path, const char *account) {
    if (path == nullptr || account == nullptr) return 1;
    struct stat st {};
    if (plat::fsStat(path, &st) != 0) return 2;
    return 0;
}

}  // namespace qrn
