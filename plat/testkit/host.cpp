// The test kit's host source: what the tests make the host report, consulted by the layer
// through plat/testhooks.h.
#include "plat/testkit/host.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "plat/testhooks.h"
#include "plat/testkit/sec.h"

namespace plat {

namespace {

struct Version {
    DWORD platformId, major, minor;
    BYTE productType;
};

std::mutex g_lock;
// Process-wide state is never destroyed: the layer's threads may still use it while the
// process exits. Members under g_lock.
struct State {
    std::optional<Version> version;
    std::optional<std::set<std::string>> held;  // none: the real answer
    // Set by a "*" entry in the list; it counts only while held has a value.
    bool heldAll = false;
    std::string imageName;
    std::size_t rss = 0, page = 0;
    void (*pidHook)(void *) = nullptr;
    void *pidHookArg = nullptr;
    std::optional<std::string> adminAlias;
};
State &g_state = *new State;
std::atomic<bool> g_hideStation{false};
std::atomic<bool> g_kxwPresent{false};
std::atomic<bool> g_hideInJob{false};
// Kept per thread, so setNextComResult affects only the thread that calls it, and no lock is
// needed.
thread_local std::optional<HRESULT> t_comNext;

bool version(OSVERSIONINFOEXA *info) {
    std::lock_guard<std::mutex> lk(g_lock);
    if (!g_state.version) return false;
    info->dwPlatformId = g_state.version->platformId;
    info->dwMajorVersion = g_state.version->major;
    info->dwMinorVersion = g_state.version->minor;
    info->wProductType = g_state.version->productType;
    return true;
}

// Without a list the answer is -1. An empty list is a setting of its own and gives 0 for each
// name.
int privilegeHeld(const char *name) {
    std::lock_guard<std::mutex> lk(g_lock);
    if (!g_state.held) return -1;
    return g_state.heldAll || g_state.held->count(name) > 0 ? 1 : 0;
}

// Taking the result clears it, so one setNextComResult serves one call.
bool takeComResult(HRESULT *hr) {
    if (!t_comNext) return false;
    *hr = *t_comNext;
    t_comNext.reset();
    return true;
}

bool stationHidden() {
    return g_hideStation.load();
}

bool imageName(std::string *name) {
    std::lock_guard<std::mutex> lk(g_lock);
    if (g_state.imageName.empty()) return false;
    *name = g_state.imageName;
    return true;
}

// Two zero sizes mean unset. If only one is zero, both are still reported: 0 and 4096 give a
// working set of 0 and 4096 page-file bytes.
bool processMemory(std::size_t *workingSet, std::size_t *pageFile) {
    std::lock_guard<std::mutex> lk(g_lock);
    if (g_state.rss == 0 && g_state.page == 0) return false;
    *workingSet = g_state.rss, *pageFile = g_state.page;
    return true;
}

bool kxwPresent() {
    return g_kxwPresent.load();
}

// The hook and its argument are copied as a pair, and the hook runs after the lock is released,
// since a hook that calls a setter taking g_lock would otherwise lock it twice in one thread. A
// query that already holds its copy may still run the old hook after onJobPidQuery replaces it, so
// the argument must outlive that query.
void jobPidsQueried() {
    void (*hook)(void *);
    void *arg;
    {
        std::lock_guard<std::mutex> lk(g_lock);
        hook = g_state.pidHook, arg = g_state.pidHookArg;
    }
    if (hook) hook(arg);
}

bool isProcessInJobHidden() {
    return g_hideInJob.load();
}

bool adminAlias(std::string *name) {
    std::lock_guard<std::mutex> lk(g_lock);
    if (!g_state.adminAlias) return false;
    *name = *g_state.adminAlias;
    return true;
}

// The order must follow the members of HostSource. Several entries share a type, such as
// stationHidden and kxwPresent or imageName and adminAlias, so a swap would compile unnoticed.
constexpr detail::HostSource kSource{
    version,       privilegeHeld, takeComResult,  stationHidden,        imageName,
    processMemory, kxwPresent,    jobPidsQueried, isProcessInJobHidden, adminAlias};

// Installed before main, in every program that links the kit.
[[maybe_unused]] const bool g_installed = (detail::installTestSource(&kSource), true);

}  // namespace

namespace test {

void setVersion(DWORD platformId, DWORD major, DWORD minor, BYTE productType) {
    std::lock_guard<std::mutex> lk(g_lock);
    g_state.version = Version{platformId, major, minor, productType};
}

void setNextComResult(HRESULT hr) {
    t_comNext = hr;
}

// The list ends with a null pointer. After {"A", NULL}, privilegeHeld gives 1 for "A" and 0 for
// other names; a "*" entry gives 1 for every name. heldAll is cleared first so that an earlier "*"
// does not carry over.
void setHeldPrivileges(const char *const *names) {
    std::lock_guard<std::mutex> lk(g_lock);
    g_state.heldAll = false;
    if (names == nullptr) {
        g_state.held.reset();
        return;
    }
    g_state.held.emplace();
    for (; *names; ++names) {
        if (std::strcmp(*names, "*") == 0) g_state.heldAll = true;
        g_state.held->insert(*names);
    }
}

void hideWindowStation(bool hidden) {
    g_hideStation = hidden;
}

// NULL and "" both clear the setting, because imageName takes an empty string as unset.
void setImageName(const char *name) {
    std::lock_guard<std::mutex> lk(g_lock);
    g_state.imageName = name ? name : "";
}

void setProcessMemory(std::size_t workingSet, std::size_t pageFile) {
    std::lock_guard<std::mutex> lk(g_lock);
    g_state.rss = workingSet, g_state.page = pageFile;
}

void setKxwPresent(bool present) {
    g_kxwPresent = present;
}

void onJobPidQuery(void (*hook)(void *), void *arg) {
    std::lock_guard<std::mutex> lk(g_lock);
    g_state.pidHook = hook, g_state.pidHookArg = arg;
}

void hideIsProcessInJob(bool hidden) {
    g_hideInJob = hidden;
}

// The value in memory changes first, then the file admin_alias under PLAT_ROOT follows: written as
// one line, or removed for NULL. When PLAT_ROOT is unset or empty only the value in memory
// changes, so the root must be in place before this call if the file is wanted.
void setAdminAliasName(const char *name) {
    {
        std::lock_guard<std::mutex> lk(g_lock);
        if (name)
            g_state.adminAlias = name;
        else
            g_state.adminAlias.reset();
    }
    const char *root = std::getenv("PLAT_ROOT");
    if (root == nullptr || *root == '\0') return;
    std::string file = std::string(root) + "/admin_alias";
    if (name == nullptr) {
        std::remove(file.c_str());
        return;
    }
    if (FILE *f = std::fopen(file.c_str(), "we")) {
        std::fputs(name, f);
        std::fputc('\n', f);
        std::fclose(f);
    }
}

}  // namespace test
}  // namespace plat
