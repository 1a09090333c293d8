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
#include "plat/fs.h"

namespace qrn {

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
