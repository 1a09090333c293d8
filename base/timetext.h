// Time text.
#pragma once

#include <ctime>

namespace qrn {

// The local time `*when` as text in `style` (2: "Mmm dd hh:mm:ss yyyy"), in a static 80-byte
// buffer that the next call overwrites.
char *getTimeText(int ignored, int style, const std::time_t *when);

}  // namespace qrn
