// The test kit's fault source: the failures and message texts that tests set, consulted by the
// layer through plat/testhooks.h.
#include "plat/testkit/faults.h"

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "plat/testhooks.h"

namespace plat {

namespace {

struct Fault {
    std::string call;
    DWORD code;
    int count;
    int skip;
};

struct PathFault {
    std::string prefix;
    DWORD code;
};

std::mutex g_faultLock;
// Process-wide tables are never destroyed: the layer's threads may still use them while the
// process exits.
std::vector<Fault> &g_faults = *new std::vector<Fault>;
std::vector<PathFault> &g_pathFaults = *new std::vector<PathFault>;
// Set while g_faults has entries, so that callFault can return without the mutex when nothing is
// planned. It changes only under g_faultLock.
std::atomic<bool> g_anyFault{false};
std::atomic<bool> g_anyPathFault{false};

std::mutex g_overrideLock;
std::map<DWORD, std::string> &g_overrides = *new std::map<DWORD, std::string>;
std::atomic<bool> g_anyOverride{false};

// Only the first entry of that name is consulted, so entries for one call take effect in the order
// failNext queued them. With skip 2 and count 1, two calls pass, then the third fails and removes
// the entry.
bool callFault(const char *call, DWORD *code) {
    if (!g_anyFault.load(std::memory_order_relaxed)) return false;
    std::lock_guard<std::mutex> lock(g_faultLock);
    for (auto it = g_faults.begin(); it != g_faults.end(); ++it) {
        if (it->call != call) continue;
        if (it->skip > 0) {
            --it->skip;
            return false;
        }
        *code = it->code;
        if (--it->count <= 0) g_faults.erase(it);
        g_anyFault = !g_faults.empty();
        return true;
    }
    return false;
}

// The first matching prefix supplies the code and its entry stays in place. An empty prefix
// matches every path.
bool pathFault(const char *path, DWORD *code) {
    if (!g_anyPathFault.load(std::memory_order_relaxed)) return false;
    std::lock_guard<std::mutex> lock(g_faultLock);
    for (const auto &f : g_pathFaults) {
        if (std::strncmp(path, f.prefix.c_str(), f.prefix.size()) == 0) {
            *code = f.code;
            return true;
        }
    }
    return false;
}

// The pointer leads into the map's own string and outlives the lock. Map nodes do not move, so
// setting another code leaves it valid, but setting or erasing the same code may not.
const char *messageText(DWORD code) {
    if (!g_anyOverride.load(std::memory_order_relaxed)) return nullptr;
    std::lock_guard<std::mutex> lock(g_overrideLock);
    auto it = g_overrides.find(code);
    return it != g_overrides.end() ? it->second.c_str() : nullptr;
}

// The members are filled by position. callFault and pathFault have the same type, so swapping them
// would still compile.
constexpr detail::FaultSource kSource{callFault, pathFault, messageText};

// Installed before main, in every program that links the kit.
[[maybe_unused]] const bool g_installed = (detail::installTestSource(&kSource), true);

}  // namespace

namespace test {

void failNext(const char *call, DWORD code, int count, int skip) {
    std::lock_guard<std::mutex> lock(g_faultLock);
    g_faults.push_back(Fault{call, code, count, skip});
    g_anyFault = true;
}

void failPath(const char *prefix, DWORD code) {
    std::lock_guard<std::mutex> lock(g_faultLock);
    g_pathFaults.push_back(PathFault{prefix, code});
    g_anyPathFault = true;
}

// Texts given to setMessageText survive this call.
void clearFaults() {
    std::lock_guard<std::mutex> lock(g_faultLock);
    g_faults.clear();
    g_pathFaults.clear();
    g_anyFault = false;
    g_anyPathFault = false;
}

// An empty text is still an override; only NULL removes the entry.
void setMessageText(DWORD code, const char *text) {
    std::lock_guard<std::mutex> lock(g_overrideLock);
    if (text)
        g_overrides[code] = text;
    else
        g_overrides.erase(code);
    g_anyOverride = !g_overrides.empty();
}

}  // namespace test
}  // namespace plat
