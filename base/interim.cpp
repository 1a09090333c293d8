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
#include "base/logthread.h"
#include "base/master.h"
#include "plat/fs.h"

namespace qrn {

// ---- log thread ------------------------------------------------------------------------------

int isLogThreadEnabled() {
    // Always 0, so a caller that asks first finds no log thread to queue for.
    return 0;
}
int queueLogMsg(int level, const char *format, va_list args) {
    (void)level;
    (void)format;
    (void)args;
    // No message is ever taken: level, format and args are left unread and the caller gets -1.
    return -1;
}
// This setter and the three after it accept their values and keep nothing.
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

}  // namespace qrn
