// The stand-in layer's test kit: fault injection by call name, a clock offset and a sleep scale.
// Production code never calls these; with nothing set the layer behaves like a real host.
#pragma once

#include <cstdint>

#include "plat/core.h"

namespace plat::test {

// Makes the next `count` calls of the layer call `call` (its Windows name, e.g. "CreateFileA")
// fail with Windows error `code`, after `skip` successful calls.
void failNext(const char *call, DWORD code, int count = 1, int skip = 0);
// Forgets every pending fault.
void clearFaults();

// Shifts the time of day the layer reports by `seconds`.
void setClockOffset(std::int64_t seconds);
std::int64_t clockOffset();
// Multiplies every Sleep of the layer by `scale` (0 makes sleeps return at once).
void setSleepScale(double scale);
double sleepScale();

}  // namespace plat::test
