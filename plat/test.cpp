/*
 * Holds process-wide tables of planned failures, a clock offset and sleep settings, and builds a
 * throwaway directory tree for a test. Planned failures are added under one mutex, which also
 * raises an atomic flag; the lookups read that flag first and take the mutex only when it is set.
 * StateRoot creates its tree, points PLAT_ROOT and TMPDIR at it, and on destruction deletes the
 * tree and puts both variables back. Roots whose lifetimes overlap must therefore end in reverse
 * order of creation.
 */
#include "plat/test.h"

#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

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
// Process-wide tables of the layer are never destroyed: its threads may still use them
// while the process exits.
std::vector<Fault> &g_faults = *new std::vector<Fault>;
std::vector<PathFault> &g_pathFaults = *new std::vector<PathFault>;
std::atomic<bool> g_anyFault{false};
std::atomic<bool> g_anyPathFault{false};
std::atomic<std::int64_t> g_clockOffset{0};
std::atomic<double> g_sleepScale{1.0};
std::atomic<DWORD> g_lastSleep{0};

}  // namespace

// The first entry with a matching name decides, so a second entry for the same call starts its own
// skip only once the first is erased. With count 2 and skip 1, the first call passes, the second
// and third fail, and the third erases the entry.
bool injectedFault(const char *call, DWORD *code) {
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

// Entries do not wear out here; they last until clearFaults. The match is on plain text, so the
// prefix "/a/b" also catches "/a/bc".
bool injectedPathFault(const char *path, DWORD *code) {
    if (!g_anyPathFault.load(std::memory_order_relaxed)) return false;
    std::lock_guard<std::mutex> lock(g_faultLock);
    for (const auto &f : g_pathFaults) {
        if (strncmp(path, f.prefix.c_str(), f.prefix.size()) == 0) {
            *code = f.code;
            return true;
        }
    }
    return false;
}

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

void clearFaults() {
    std::lock_guard<std::mutex> lock(g_faultLock);
    g_faults.clear();
    g_pathFaults.clear();
    g_anyFault = false;
    g_anyPathFault = false;
}

void setClockOffset(std::int64_t seconds) {
    g_clockOffset = seconds;
}
std::int64_t clockOffset() {
    return g_clockOffset.load(std::memory_order_relaxed);
}
void setSleepScale(double scale) {
    g_sleepScale = scale;
}
double sleepScale() {
    return g_sleepScale.load(std::memory_order_relaxed);
}
void noteSleep(DWORD ms) {
    g_lastSleep.store(ms, std::memory_order_relaxed);
}
DWORD lastSleepRequest() {
    return g_lastSleep.load(std::memory_order_relaxed);
}

namespace {

[[noreturn]] void die(const char *what, const std::string &path) {
    fprintf(stderr, "plat::test::StateRoot: %s %s failed\n", what, path.c_str());
    abort();
}

void makeDir(const std::string &path) {
    if (mkdir(path.c_str(), 0755) != 0) die("mkdir", path);
}

void writeFile(const std::string &path, const std::string &text) {
    // The "e" in the mode sets close-on-exec. The result of fclose counts too, because buffered
    // text may fail to reach the file only at that point.
    FILE *f = fopen(path.c_str(), "we");
    if (f == nullptr || fwrite(text.data(), 1, text.size(), f) != text.size() || fclose(f) != 0)
        die("write", path);
}

// Returning 0 keeps nftw walking, so an entry that cannot be removed does not stop the rest.
int removeEntry(const char *path, const struct stat *, int, struct FTW *) {
    remove(path);
    return 0;
}

}  // namespace

StateRoot::StateRoot() {
    const char *base = getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/platroot.XXXXXX";
    // mkdtemp overwrites the X characters in place, so it needs a writable copy that ends in a
    // NUL.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr) die("mkdtemp", tmpl);
    dir_ = buf.data();
    // mkdir makes one level at a time, so parents stand before their children in this list.
    for (const char *sub : {"c", "d", "tmp", "net", "net/server", "net/server/share"})
        makeDir(path(sub));
    setDrives("c: " + path("c") + "\nd: " + path("d") + "\n");
    setUnc("\\\\server\\share " + path("net/server/share") + "\n");
    // The old values are copied into strings because the setenv calls below may invalidate the
    // pointers from getenv.
    if (const char *r = getenv("PLAT_ROOT")) {
        hadRoot_ = true;
        oldRoot_ = r;
    }
    if (const char *t = getenv("TMPDIR")) {
        hadTmp_ = true;
        oldTmp_ = t;
    }
    setenv("PLAT_ROOT", dir_.c_str(), 1);
    setenv("TMPDIR", path("tmp").c_str(), 1);
}

StateRoot::~StateRoot() {
    // FTW_DEPTH visits the contents before their directory, which must be empty to be removed.
    // FTW_PHYS keeps the walk from following symbolic links out of the tree.
    nftw(dir_.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
    if (hadRoot_)
        setenv("PLAT_ROOT", oldRoot_.c_str(), 1);
    else
        unsetenv("PLAT_ROOT");
    if (hadTmp_)
        setenv("TMPDIR", oldTmp_.c_str(), 1);
    else
        unsetenv("TMPDIR");
}

void StateRoot::setDrives(const std::string &text) const {
    writeFile(path("drives"), text);
}
void StateRoot::setUnc(const std::string &text) const {
    writeFile(path("unc"), text);
}

}  // namespace test
}  // namespace plat
