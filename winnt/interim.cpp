// Interim definitions of calls whose modules come later.
#include "base/error.h"
#include "winnt/masterpw.h"

namespace qrn {

// ---- master password requests -----------------------------------------------------------------

// No master password service yet: no text can be had from the candidates.
char *getPassword(const char *) {
    qnerrno = 12;
    return nullptr;
}

}  // namespace qrn
