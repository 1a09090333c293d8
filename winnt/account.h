// Windows accounts and groups.
#pragma once

namespace qrn {

// The local name of the Administrators alias into buf (40 bytes); non-zero, or 0 when it cannot
// be looked up (buf unchanged).
int getAdminGroupName(char *buf);

}  // namespace qrn
