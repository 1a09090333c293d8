// Interim definitions of calls whose modules come later.
#include <unistd.h>

#include <cstdlib>

#include "net/chan.h"
#include "net/ns.h"

namespace qrn {

// The override of VIRTUAL_HOSTNAME, else the system's host name.
const char *qn_getmyhostname2() {
    static char name[1025];
    if (const char *v = getenv("VIRTUAL_HOSTNAME")) return v;
    if (name[0] == '\0' && gethostname(name, sizeof name - 1) != 0) {
        name[0] = '\0';
        return nullptr;
    }
    return name;
}

void ns_setLogMask_(int mask) {
    (void)mask;
}

}  // namespace qrn

namespace qrn {

// The table is made on first use by the channel module; nothing to prepare here.
int chanTableInit_() { return 0; }

}  // namespace qrn
