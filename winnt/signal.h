// Signals of the Windows layer: handler slots and the requests carried over control pipes.
#pragma once

#include <cstdint>

namespace qrn {

struct jRusage;

// Installs handler (0: default; for signal 14 also -1, reap ended children at once) for a local
// signal; the previous handler, 0 for signals outside 1..31, -1 when the control pipe cannot be
// set up.
std::intptr_t procSignal_(int sig, std::intptr_t handler);
// The resource usage of the job with this id (options must carry bit 28, 0x10000000); the
// record's arrays are malloc'd. 0, or -1.
int procGetRusage_(int jobId, jRusage *usage, int options);

}  // namespace qrn
