// The test kit's clock: an offset of the time of day the layer reports and a scale of its sleeps.
#pragma once

#include <cstdint>

#include "plat/core.h"

namespace plat::test {

// Shifts the time of day the layer reports by `seconds`.
void setClockOffset(std::int64_t seconds);
// The current clock offset in seconds (0 by default).
std::int64_t clockOffset();
// Multiplies every Sleep of the layer by `scale` (0 makes sleeps return at once).
void setSleepScale(double scale);
// The current sleep scale (1 by default).
double sleepScale();
// The milliseconds that the layer's last Sleep (in any thread) was asked for, before scaling.
DWORD lastSleepRequest();

}  // namespace plat::test
