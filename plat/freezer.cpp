// Freezer groups for the jobs the kernel watcher follows. A job's root joins a group of its own
// before it becomes its program, so that every process the job ever makes is a member, whatever
// its session, group or parent. A kill freezes the group, which halts every member at once (a
// fork in progress included), kills what it finds, and thaws it.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "plat/watch.h"

namespace plat::detail {

namespace {

// The hierarchy that can freeze: the first freezer hierarchy (its state file), else a unified
// one (its freeze file).
struct Hierarchy {
    const char *base;
    bool unified;
};
constexpr Hierarchy kHierarchies[] = {{"/sys/fs/cgroup/freezer", false}, {"/sys/fs/cgroup", true}};
constexpr const char *kPrefix = "qrnjob.";
constexpr auto kFreezeBound = std::chrono::seconds(5);
constexpr auto kEmptyBound = std::chrono::seconds(5);
constexpr int kNameTries = 64;

struct Groups {
    std::mutex m;
    std::map<long, std::string> byRoot;  // job root -> its group's directory
    std::set<std::string> left;          // groups of ended jobs that still held processes
    unsigned long next = 0;
};

Groups &groups() {
    static Groups &g = *new Groups;
    return g;
}

const Hierarchy *hierarchy() {
    for (const Hierarchy &h : kHierarchies) {
        std::string probe = std::string(h.base) + (h.unified ? "/cgroup.freeze" : "/cgroup.procs");
        if (h.unified) {
            // The root of a unified hierarchy has no freeze file: the controllers list says it is
            // one.
            probe = std::string(h.base) + "/cgroup.controllers";
        }
        if (::access(probe.c_str(), F_OK) == 0) return &h;
    }
    return nullptr;
}

bool writeText(const char *path, const char *text) {
    int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    std::size_t n = std::strlen(text);
    bool ok = ::write(fd, text, n) == ssize_t(n);
    return ::close(fd) == 0 && ok;
}

// The whole of a small control file; false when it cannot be opened or read (a failure is
// never taken for an empty file).
bool readText(const char *path, std::string *out) {
    out->clear();
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buf[512];
    ssize_t n;
    try {
        while ((n = ::read(fd, buf, sizeof buf)) != 0) {
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) break;
            out->append(buf, std::size_t(n));
        }
    } catch (...) {
        ::close(fd);
        throw;
    }
    ::close(fd);
    return n == 0;
}

// The members of a group; false when its list could not be read.
bool members(const std::string &group, std::vector<long> *v) {
    v->clear();
    std::string text;
    if (!readText((group + "/cgroup.procs").c_str(), &text)) return false;
    const char *p = text.c_str();
    for (char *end;; p = end) {
        long n = std::strtol(p, &end, 10);
        if (end == p) break;
        if (n > 0) v->push_back(n);
    }
    return true;
}

// The group's state files, named before anything is frozen: a thaw allocates nothing.
struct StateFiles {
    std::string read, write;
    bool unified;
    StateFiles(const std::string &group, bool u)
        : read(group + (u ? "/cgroup.events" : "/freezer.state")),
          write(group + (u ? "/cgroup.freeze" : "/freezer.state")),
          unified(u) {}
};

bool frozen(const StateFiles &f) {
    std::string text;
    if (!readText(f.read.c_str(), &text)) return false;
    if (f.unified) return text.find("frozen 1") != std::string::npos;
    return text.rfind("FROZEN", 0) == 0;
}

bool setFrozen(const StateFiles &f, bool freeze) {
    if (f.unified) return writeText(f.write.c_str(), freeze ? "1" : "0");
    return writeText(f.write.c_str(), freeze ? "FROZEN" : "THAWED");
}

// Ended (or gone): it takes no signal and makes no child any more.
bool ended(long pid) {
    ProcStat st{};
    return !readProcStat(pid, &st) || st.state == 'Z' || st.state == 'X';
}

// Removes the groups of ended jobs that have emptied since, and the empty groups that owners
// which no longer run left behind. Under the groups' lock.
void removeStale(Groups &g, const Hierarchy &h) {
    for (auto it = g.left.begin(); it != g.left.end();)
        it = ::rmdir(it->c_str()) == 0 || errno == ENOENT ? g.left.erase(it) : std::next(it);
    DIR *dd = ::opendir(h.base);
    if (!dd) return;
    std::vector<std::string> stale;
    while (dirent *e = ::readdir(dd)) {
        if (std::strncmp(e->d_name, kPrefix, std::strlen(kPrefix)) != 0) continue;
        char *end;
        long owner = std::strtol(e->d_name + std::strlen(kPrefix), &end, 10);
        if (owner <= 0 || *end != '.' || owner == long(::getpid())) continue;
        if (::kill(pid_t(owner), 0) != 0 && errno == ESRCH)
            stale.push_back(std::string(h.base) + "/" + e->d_name);
    }
    ::closedir(dd);
    for (const std::string &s : stale) ::rmdir(s.c_str());  // a group still in use stays
}

}  // namespace

bool freezerMake(std::string *procs, long *token) {
    const Hierarchy *h = hierarchy();
    if (!h) return false;
    Groups &g = groups();
    std::lock_guard<std::mutex> lk(g.m);
    removeStale(g, *h);
    // A name taken already (a group of an earlier process of this pid that still holds
    // members, or of a process of another pid namespace) is passed over for the next one.
    for (int tries = 0;; ++tries) {
        char name[64];
        unsigned long n = ++g.next;
        std::snprintf(name, sizeof name, "%s%ld.%lu", kPrefix, long(::getpid()), n);
        std::string dir = std::string(h->base) + "/" + name;
        std::string list = dir + "/cgroup.procs";
        // Filed under a number of its own until the root's pid is known: the move to the pid
        // allocates nothing, so that it cannot fail once the child runs.
        auto slot = g.byRoot.emplace(-long(n), dir).first;
        if (::mkdir(dir.c_str(), 0700) == 0) {
            *procs = std::move(list);
            *token = -long(n);
            return true;
        }
        int e = errno;
        g.byRoot.erase(slot);
        if (e != EEXIST || tries >= kNameTries) return false;
    }
}

void freezerJoin(const char *procs) {
    // In the child between fork and exec: only calls that are safe there.
    int fd = ::open(procs, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return;
    char buf[24];
    char *p = buf + sizeof buf;
    for (unsigned long v = static_cast<unsigned long>(::getpid()); v || p == buf + sizeof buf;
         v /= 10)
        *--p = char('0' + v % 10);
    (void)!::write(fd, p, std::size_t(buf + sizeof buf - p));
    ::close(fd);
}

void freezerFile(long token, long root) {
    Groups &g = groups();
    std::lock_guard<std::mutex> lk(g.m);
    auto node = g.byRoot.extract(token);
    if (node.empty()) return;
    g.byRoot.erase(root);  // a group of an earlier process of that pid, never dropped
    node.key() = root;
    g.byRoot.insert(std::move(node));
}

void freezerDrop(long root, bool removeNow) {
    Groups &g = groups();
    std::lock_guard<std::mutex> lk(g.m);
    auto it = g.byRoot.find(root);
    if (it == g.byRoot.end()) return;
    auto node = g.byRoot.extract(it);
    if (removeNow && ::rmdir(node.mapped().c_str()) == 0) return;
    try {
        g.left.insert(std::move(node.mapped()));
    } catch (...) {
        // Out of memory: the group stays until it is found stale, once this process has ended.
    }
}

int freezerKill(long root, const std::function<bool(long)> &spared) {
    std::string group;
    const Hierarchy *h = nullptr;
    std::vector<long> list;
    std::optional<StateFiles> files;
    try {
        h = hierarchy();
        {
            Groups &g = groups();
            std::lock_guard<std::mutex> lk(g.m);
            auto it = g.byRoot.find(root);
            if (it == g.byRoot.end()) return -1;
            group = it->second;
        }
        if (!h || !members(group, &list) || std::find(list.begin(), list.end(), root) == list.end())
            return -1;
        files.emplace(group, h->unified);
    } catch (...) {
        return -1;  // out of memory before anything was touched: the walk is left to do it
    }
    // The root stops first and stays stopped: it is ended next, by its own handle.
    ::kill(pid_t(root), SIGSTOP);
    bool whole = setFrozen(*files, true);
    try {
        auto deadline = std::chrono::steady_clock::now() + kFreezeBound;
        while (whole && !frozen(*files)) {
            if (std::chrono::steady_clock::now() >= deadline) {
                whole = false;
                break;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        // Frozen, the list is the whole job: nothing in it can fork or leave. A kill is taken
        // as the group thaws. A list that cannot be read kills nothing and is no success.
        std::set<long> kept;
        if (!members(group, &list)) whole = false;
        for (long p : list) {
            if (p == root || spared(p))
                kept.insert(p);
            else
                ::kill(pid_t(p), SIGKILL);
        }
        if (!setFrozen(*files, false)) whole = false;
        deadline = std::chrono::steady_clock::now() + kEmptyBound;
        for (;;) {
            bool rest = members(group, &list);
            for (long p : list)
                if (!kept.count(p) && !ended(p)) rest = false;
            if (rest) break;
            if (std::chrono::steady_clock::now() >= deadline) {
                whole = false;
                break;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    } catch (...) {
        // Out of memory mid-kill: the group is never left frozen, and the walk still runs.
        setFrozen(*files, false);
        return 0;
    }
    return whole ? 1 : 0;
}

bool freezerUsable() {
    std::string procs;
    long token = 0;
    if (!freezerMake(&procs, &token)) return false;
    freezerDrop(token, true);
    return true;
}

}  // namespace plat::detail
