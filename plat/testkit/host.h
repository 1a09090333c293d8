// The test kit's host: what the host reports about itself (version, privileges, window station,
// image name, memory, the kxw driver, job queries) and the state of the layer's objects that
// tests set up and read.
#pragma once

#include <cstddef>
#include <cstdint>

#include "plat/os.h"
#include "plat/proc.h"
#include "plat/watch.h"

namespace plat::test {

// The version record GetVersionExA reports.
void setVersion(DWORD platformId, DWORD major, DWORD minor, BYTE productType);
// Makes the calling thread's next CoInitializeEx return hr (once).
void setNextComResult(HRESULT hr);
// The privileges the process token holds ("*" for all); null restores the default.
void setHeldPrivileges(const char *const *names);
// Hides the process window station (or the thread desktop), as on a service without one.
void hideWindowStation(bool hidden);
// Makes the module calls report `name` (a base name, e.g. "kod.exe") as this process's
// executable; NULL goes back to the real one.
void setImageName(const char *name);
// Makes GetProcessMemoryInfo report these byte counts for every process (both 0: the real ones).
void setProcessMemory(std::size_t workingSet, std::size_t pageFile);
// Switches the kxw driver on or off (off by default).
void setKxwPresent(bool present);
// Called after every process-id list query (to change the job between two queries).
void onJobPidQuery(void (*hook)(void *), void *arg);
// Hides IsProcessInJob, as on a system that lacks it.
void hideIsProcessInJob(bool hidden);

using detail::comInitCalls;
using detail::desktopExists;
using detail::jobLimitFlags;
using detail::kxwInject;
using detail::objectHasNullDacl;
using detail::setJobAccounting;
using detail::writeSection;

}  // namespace plat::test
