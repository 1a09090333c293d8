// Where the stand-in layer lets a test kit steer it. A shipped program installs nothing: every
// source below stays NULL, each consulting site costs one atomic load of a pointer, and the layer
// behaves like a real host. The test kit (plat/testkit/, linked only into the tests, the helper
// programs and the peers) installs its sources before main.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "plat/core.h"
#include "plat/os.h"

namespace plat::detail {

// The installed source of one concern (NULL: none). A source is installed once, before main,
// and lives for the rest of the process.
template <class Source>
inline std::atomic<const Source *> g_testSource{nullptr};

template <class Source>
void installTestSource(const Source *source) {
    g_testSource<Source>.store(source, std::memory_order_release);
}

template <class Source>
const Source *testSource() {
    return g_testSource<Source>.load(std::memory_order_acquire);
}

// Injected failures of the layer's calls and message texts in place of the layer's own.
struct FaultSource {
    // True, with *code set, when the call named `call` must fail now.
    bool (*call)(const char *call, DWORD *code);
    // True, with *code set, when a file access of the mapped Linux path must fail.
    bool (*path)(const char *path, DWORD *code);
    // The text of system message `code` in place of the layer's own; NULL for none. The text
    // stays valid until it is set again.
    const char *(*messageText)(DWORD code);
};

// The time of day and the length of sleeps.
struct ClockSource {
    // Seconds added to the time of day.
    std::int64_t (*offsetSeconds)();
    // The factor applied to a Sleep of `ms` milliseconds (told every request).
    double (*sleepScale)(DWORD ms);
};

// What the host reports about itself in place of the real answers. Every member answers "none"
// (false, or -1) when the test has set nothing for it.
struct HostSource {
    // The version record GetVersionExA reports.
    bool (*version)(OSVERSIONINFOEXA *info);
    // 1 when the process token holds the privilege, 0 when not, -1 for the real answer.
    int (*privilegeHeld)(const char *name);
    // The result the calling thread's next CoInitializeEx returns (taken once).
    bool (*takeComResult)(HRESULT *hr);
    // True when the process has no window station (or thread desktop).
    bool (*stationHidden)();
    // The base name of this process's executable.
    bool (*imageName)(std::string *name);
    // The working set and page-file bytes of every process.
    bool (*processMemory)(std::size_t *workingSet, std::size_t *pageFile);
    // True when the kxw driver is present.
    bool (*kxwPresent)();
    // Called after every process-id list query of a job.
    void (*jobPidsQueried)();
    // True when IsProcessInJob is missing, as on a system that lacks it.
    bool (*isProcessInJobHidden)();
    // The name of the Administrators alias.
    bool (*adminAlias)(std::string *name);
};

}  // namespace plat::detail
