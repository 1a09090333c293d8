// Configuration environment.
#pragma once

namespace qrn {

// The temporary directory, decided on the first call and kept (static text).
const char *getTempDir();

// The process-wide TAV switch: 1 at start, 0 once TAV is switched off.
int isTAVEnabled();
void setTAVEnabled(int on);

}  // namespace qrn
