// Thread-start wrappers and the wait for any one of any number of handles.
#pragma once

#include "plat/sync.h"

namespace qrn {

// Starts routine(arg) in a new thread; its handle (the caller closes it) or -1.
plat::HANDLE beginThread_(void (*routine)(void *), unsigned stackSize, void *arg);
// Waits until any one of count handles is signalled; the Windows wait's results for any count.
plat::DWORD WaitForMultipleObjects_(plat::DWORD count, const plat::HANDLE *handles, plat::DWORD ms);

}  // namespace qrn
