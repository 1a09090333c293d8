// Interim definitions until the owning modules land.
#include <cstdlib>

#include "winnt/osinit.h"
#include "winnt/posix.h"

namespace qrn {

int osInit_() { return 0; }

const char *getSystemRootDir() {
    const char *v = std::getenv("SYSTEMROOT");
    return v ? v : "c:\\";
}

}  // namespace qrn
