// Path helpers of the Windows layer.
#pragma once

namespace qrn {

// Replaces a path on a mapped network drive by its UNC form in place (the buffer must hold it);
// other paths stay as they are. Returns path.
char *toUniversalPath(char *path);

}  // namespace qrn
