// Bit sets, base64 and size units.
#pragma once

namespace qrn {

// Decides the unit for limits once per process from QRN_UNIT_FOR_LIMITS; 0, or -1 with qnerrno 25.
int getUnitForLimits(const char *text);

}  // namespace qrn
