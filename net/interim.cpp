// Interim definitions until the channel module lands.
#include "net/chan.h"

namespace qrn {

// The table is made on first use by the channel module; nothing to prepare here.
int chanTableInit_() { return 0; }

}  // namespace qrn
