// Queries of the load daemon built on its call layer.
#pragma once

namespace qrn {

// 1 when the daemon knows a cluster of that name, 0 when not (also for NULL), -1 when the list
// cannot be fetched.
int isClusterName(const char *name);

}  // namespace qrn
