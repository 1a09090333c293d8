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

bool writeText(const std::string &path, const char *text) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    std::size_t n = std::strlen(text);
    bool ok = ::write(fd, text, n) == ssize_t(n);
    return ::close(fd) == 0 && ok;
}

std::string readText(const std::string &path) {
    std::string s;
    if (std::FILE *f = std::fopen(path.c_str(), "re")) {
        char buf[512];
        for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) s.append(buf, n);
        std::fclose(f);
    }
    return s;
}

std::vector<long> members(const std::string &group) {
    std::vector<long> v;
    std::string text = readText(group + "/cgroup.procs");
    const char *p = text.c_str();
    for (char *end;; p = end) {
        long n = std::strtol(p, &end, 10);
        if (end == p) break;
        if (n > 0) v.push_back(n);
    }
    return v;
}

bool frozen(const std::string &group, bool unified) {
    if (unified) return readText(group + "/cgroup.events").find("frozen 1") != std::string::npos;
    return readText(group + "/freezer.state").rfind("FROZEN", 0) == 0;
}

bool setFrozen(const std::string &group, bool unified, bool freeze) {
    if (unified) return writeText(group + "/cgroup.freeze", freeze ? "1" : "0");
    return writeText(group + "/freezer.state", freeze ? "FROZEN" : "THAWED");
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
    char name[64];
    unsigned long n = ++g.next;
    std::snprintf(name, sizeof name, "%s%ld.%lu", kPrefix, long(::getpid()), n);
    std::string dir = std::string(h->base) + "/" + name;
    *procs = dir + "/cgroup.procs";
    // Filed under a number of its own until the root's pid is known: the move to the pid
    // allocates nothing, so that it cannot fail once the child runs.
    auto slot = g.byRoot.emplace(-long(n), dir).first;
    if (::mkdir(dir.c_str(), 0700) != 0) {
        g.byRoot.erase(slot);
        return false;
    }
    *token = -long(n);
    return true;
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
    {
        Groups &g = groups();
        std::lock_guard<std::mutex> lk(g.m);
        auto it = g.byRoot.find(root);
        if (it == g.byRoot.end()) return -1;
        group = it->second;
    }
    const Hierarchy *h = hierarchy();
    std::vector<long> first = members(group);
    if (!h || std::find(first.begin(), first.end(), root) == first.end()) return -1;
    // The root stops first and stays stopped: it is ended next, by its own handle.
    ::kill(pid_t(root), SIGSTOP);
    bool whole = setFrozen(group, h->unified, true);
    auto deadline = std::chrono::steady_clock::now() + kFreezeBound;
    while (whole && !frozen(group, h->unified)) {
        if (std::chrono::steady_clock::now() >= deadline) {
            whole = false;
            break;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    // Frozen, the list is the whole job: nothing in it can fork or leave. A kill is taken as
    // the group thaws.
    std::set<long> kept;
    for (long p : members(group)) {
        if (p == root || spared(p))
            kept.insert(p);
        else
            ::kill(pid_t(p), SIGKILL);
    }
    if (!setFrozen(group, h->unified, false)) whole = false;
    deadline = std::chrono::steady_clock::now() + kEmptyBound;
    for (;;) {
        bool rest = true;
        for (long p : members(group))
            if (!kept.count(p) && !ended(p)) rest = false;
        if (rest) break;
        if (std::chrono::steady_clock::now() >= deadline) {
            whole = false;
            break;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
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
