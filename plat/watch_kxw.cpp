// The kernel process watcher "\\.\kxw", played by a driver thread of this process.
#include <dirent.h>
#include <signal.h>
#include <strings.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "plat/testhooks.h"
#include "plat/watch.h"

namespace plat {

namespace {

constexpr int kScanMs = 5;
// Looks below a killed process before the sweep gives up: each look stops what it finds, so
// only processes not reached yet, or still on their way to a stop or an end, can add more. A
// look that waits for those sleeps 200 us: the bound is some seconds of a loaded machine.
constexpr int kSweepRounds = 20000;
constexpr DWORD kRegisterSize = 516;

using Record = std::array<unsigned char, 16>;

class KxwDevice : public KernelObject {
public:
    ~KxwDevice() override;
    bool signalled(const void *) const override { return done; }
    bool done = true;  // no call in progress; under kernelLock()
};

struct Driver {
    std::mutex m;
    const KxwDevice *owner = nullptr;  // the device the registration came through
    long registrant = 0;
    HANDLE event = 0;
    std::deque<Record> queue;
    std::map<long, long long> procs;  // followed processes: pid -> start ticks
    std::map<long, long> threads;     // followed threads: tid -> pid
    std::set<long> ignored;           // processes that predate the registration
    std::set<long> delivered;         // followed processes whose creation the job has taken
    bool threadRunning = false;
};

Driver &drv() {
    static Driver &d = *new Driver;  // lives as long as its thread
    return d;
}

void putWord(unsigned char *p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

// Queues one record and sets the event. Under the driver's lock.
void push(Driver &d, bool isProcess, long pid, long id, bool create) {
    Record r{};
    putWord(r.data(), isProcess ? 1 : 0);
    putWord(r.data() + 4, isProcess ? 0 : std::uint32_t(pid));
    putWord(r.data() + 8, std::uint32_t(id));
    putWord(r.data() + 12, create ? 1 : 0);
    d.queue.push_back(r);
    if (d.event) SetEvent(d.event);
}

std::vector<long> numericEntries(const char *dir) {
    std::vector<long> v;
    if (DIR *dd = ::opendir(dir)) {
        while (dirent *e = ::readdir(dd)) {
            char *end;
            long n = std::strtol(e->d_name, &end, 10);
            if (*end == 0 && n > 0) v.push_back(n);
        }
        ::closedir(dd);
    }
    return v;
}

std::vector<long> tasksOf(long pid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%ld/task", pid);
    return numericEntries(path);
}

// The start ticks of a running process; -1 when it has ended (a zombie has).
long long liveStart(long pid) {
    ProcStat st;
    if (!readProcStat(pid, &st) || st.state == 'Z' || st.state == 'X') return -1;
    return st.start;
}

// Starts following a process: its creation and its threads'. Under the driver's lock.
void follow(Driver &d, long pid, long long start) {
    d.procs[pid] = start;
    push(d, true, 0, pid, true);
    std::vector<long> tids = tasksOf(pid);
    if (tids.empty()) tids.push_back(pid);  // already gone: its first thread still counts
    for (long t : tids) {
        d.threads[t] = pid;
        push(d, false, pid, t, true);
    }
}

// Threads of one followed process (or the registrant) that appeared or ended.
void syncThreads(Driver &d, long pid, bool gone) {
    std::set<long> now;
    if (!gone)
        for (long t : tasksOf(pid)) now.insert(t);
    for (auto it = d.threads.begin(); it != d.threads.end();) {
        if (it->second == pid && !now.count(it->first)) {
            push(d, false, pid, it->first, false);
            it = d.threads.erase(it);
        } else {
            ++it;
        }
    }
    for (long t : now)
        if (!d.threads.count(t)) {
            d.threads[t] = pid;
            push(d, false, pid, t, true);
        }
}

// The parent of every live process.
std::map<long, long> parents() {
    std::map<long, long> parent;
    for (long pid : numericEntries("/proc")) {
        ProcStat st;
        if (readProcStat(pid, &st) && st.state != 'Z' && st.state != 'X') parent[pid] = st.ppid;
    }
    return parent;
}

// The children of every thread of a process, as the kernel lists them (an ended process that
// is not reaped yet is listed by its parent).
std::vector<long> childrenOf(long pid) {
    std::vector<long> kids;
    for (long t : tasksOf(pid)) {
        char path[96];
        std::snprintf(path, sizeof path, "/proc/%ld/task/%ld/children", pid, t);
        if (std::FILE *f = std::fopen(path, "re")) {
            for (long c; std::fscanf(f, "%ld", &c) == 1;) kids.push_back(c);
            std::fclose(f);
        }
    }
    return kids;
}

// Whether a process can add no child to any list any more: it is stopped, it has ended, or it
// is gone. A process told to stop may still be inside a fork whose child the kernel attaches
// after the signal came; once it shows as stopped (or ended), that child is listed.
bool settled(long pid) {
    ProcStat st{};
    if (!readProcStat(pid, &st)) return true;
    return st.state == 'T' || st.state == 't' || st.state == 'Z' || st.state == 'X';
}

// Follows every live process whose parent is the registrant or a followed process. Under the
// driver's lock.
void discover(Driver &d, const std::map<long, long> &parent) {
    bool grew = true;
    while (grew) {
        grew = false;
        for (auto &[pid, ppid] : parent) {
            if (d.procs.count(pid) || d.ignored.count(pid) || pid == d.registrant) continue;
            if (ppid != d.registrant && !d.procs.count(ppid)) continue;
            long long start = liveStart(pid);
            if (start < 0) continue;
            follow(d, pid, start);
            grew = true;
        }
    }
}

void scan(Driver &d) {
    std::map<long, long> parent = parents();
    std::unique_lock<std::mutex> lk(d.m);
    if (!d.registrant) return;
    // New processes first: a child is reported before the end of the parent that made it.
    discover(d, parent);
    std::vector<long> ended;
    for (auto &[pid, start] : d.procs) {
        long long now = liveStart(pid);
        if (now < 0 || now != start) ended.push_back(pid);
    }
    if (!ended.empty()) {
        // Children of a process that has ended were given to their new parent before it
        // ended: a second look finds those that came and went between two scans.
        lk.unlock();
        parent = parents();
        lk.lock();
        if (!d.registrant) return;
        discover(d, parent);
    }
    // Then the ends, so that a reused id reads as a new process at the next scan.
    for (long pid : ended) {
        auto it = d.procs.find(pid);
        if (it == d.procs.end()) continue;
        syncThreads(d, pid, true);
        push(d, true, 0, pid, false);
        d.procs.erase(it);
        d.delivered.erase(pid);
    }
    syncThreads(d, d.registrant, false);
    for (auto &[pid, start] : d.procs) syncThreads(d, pid, false);
}

void driverMain() {
    Driver &d = drv();
    for (;;) {
        {
            std::lock_guard<std::mutex> lk(d.m);
            if (!d.registrant) {
                d.threadRunning = false;
                return;
            }
        }
        scan(d);
        std::this_thread::sleep_for(std::chrono::milliseconds(kScanMs));
    }
}

// Forgets the registration. Under the driver's lock.
void unregister(Driver &d) {
    if (d.event) CloseHandle(d.event);
    d.event = 0;
    d.registrant = 0;
    d.owner = nullptr;
    d.queue.clear();
    d.procs.clear();
    d.threads.clear();
    d.ignored.clear();
    d.delivered.clear();
}

KxwDevice::~KxwDevice() {
    Driver &d = drv();
    std::lock_guard<std::mutex> lk(d.m);
    if (d.owner == this) unregister(d);
}

DWORD registerProcess(const unsigned char *in, const KxwDevice *dev) {
    std::uint32_t pid = 0;
    std::memcpy(&pid, in, 4);
    char name[257];
    for (int i = 0; i < 256; ++i) {
        std::uint16_t u = std::uint16_t(in[4 + 2 * i] | (in[5 + 2 * i] << 8));
        name[i] = u < 0x80 ? char(u) : '?';
        if (u == 0) break;
    }
    name[256] = 0;
    if (pid == 0 || name[0] == 0) return ERROR_INVALID_PARAMETER;
    Driver &d = drv();
    std::lock_guard<std::mutex> lk(d.m);
    unregister(d);
    d.event = CreateEventA(nullptr, TRUE, FALSE, name);
    if (!d.event) return GetLastError();
    d.registrant = long(pid);
    d.owner = dev;
    for (long t : tasksOf(d.registrant)) d.threads[t] = d.registrant;
    // Processes that predate the registration are not followed.
    std::map<long, long> parent;
    for (long p : numericEntries("/proc")) {
        ProcStat st;
        if (readProcStat(p, &st)) parent[p] = st.ppid;
    }
    for (auto &[p, pp] : parent)
        if (pp == d.registrant) d.ignored.insert(p);
    if (!d.threadRunning) {
        d.threadRunning = true;
        std::thread(driverMain).detach();
    }
    return 0;
}

DWORD takeRecord(const unsigned char *in, unsigned char *out, DWORD outSize, DWORD *bytes) {
    std::uint32_t pid = 0;
    std::memcpy(&pid, in, 4);
    Driver &d = drv();
    std::lock_guard<std::mutex> lk(d.m);
    *bytes = 0;
    if (!d.registrant || long(pid) != d.registrant) return ERROR_INVALID_PARAMETER;
    if (outSize < 16) return ERROR_INSUFFICIENT_BUFFER;
    if (!d.queue.empty()) {
        const Record &r = d.queue.front();
        // A process's creation, once taken, is the job's to end: a sweep leaves it alone.
        auto word = [&r](int at) {
            return std::uint32_t(r[at] | r[at + 1] << 8 | r[at + 2] << 16 |
                                 std::uint32_t(r[at + 3]) << 24);
        };
        if ((word(0) & 0xFF) && (word(12) & 0xFF) && d.procs.count(long(word(8))))
            d.delivered.insert(long(word(8)));
        std::memcpy(out, r.data(), 16);
        d.queue.pop_front();
        *bytes = 16;
    }
    if (d.queue.empty() && d.event) ResetEvent(d.event);
    return 0;
}

}  // namespace

bool isKxwDeviceName(const char *name) {
    return name && strcasecmp(name, "\\\\.\\kxw") == 0;
}

HANDLE kxwOpen(DWORD) {
    const detail::HostSource *host = detail::testSource<detail::HostSource>();
    if (host == nullptr || !host->kxwPresent())
        return SetLastError(ERROR_FILE_NOT_FOUND), INVALID_HANDLE_VALUE;
    return insertHandle(std::make_shared<KxwDevice>(), false);
}

BOOL DeviceIoControl(HANDLE device, DWORD code, void *in, DWORD inSize, void *out, DWORD outSize,
                     DWORD *returned, OVERLAPPED *ov) {
    DWORD f = 0;
    if (injectedFault("DeviceIoControl", &f)) return SetLastError(f), FALSE;
    auto dev = std::dynamic_pointer_cast<KxwDevice>(lookupHandle(device));
    if (!dev) return SetLastError(ERROR_INVALID_HANDLE), FALSE;
    DWORD err = 0, bytes = 0;
    if (code == IOCTL_KXW_REGISTER && in && inSize == kRegisterSize) {
        err = registerProcess(static_cast<const unsigned char *>(in), dev.get());
    } else if (code == IOCTL_KXW_GET_EVENT && in && inSize == 4) {
        err = takeRecord(static_cast<const unsigned char *>(in), static_cast<unsigned char *>(out),
                         out ? outSize : 0, &bytes);
    } else {
        err = ERROR_INVALID_PARAMETER;
    }
    if (returned) *returned = bytes;
    if (!ov) return err ? (SetLastError(err), FALSE) : TRUE;
    {
        std::lock_guard<std::mutex> lk(kernelLock());
        ov->Internal = err;
        ov->InternalHigh = bytes;
        dev->done = true;
        kernelNotify();
    }
    return SetLastError(ERROR_IO_PENDING), FALSE;
}

BOOL GetOverlappedResult(HANDLE h, OVERLAPPED *ov, DWORD *bytes, BOOL wait) {
    DWORD f = 0;
    if (injectedFault("GetOverlappedResult", &f)) return SetLastError(f), FALSE;
    if (!ov) return SetLastError(ERROR_INVALID_PARAMETER), FALSE;
    auto dev = std::dynamic_pointer_cast<KxwDevice>(lookupHandle(h));
    if (!dev) return SetLastError(ERROR_INVALID_HANDLE), FALSE;
    {
        std::unique_lock<std::mutex> lk(kernelLock());
        if (!dev->done && !wait) return SetLastError(ERROR_IO_INCOMPLETE), FALSE;
        while (!dev->done) kernelWait(lk);
    }
    if (bytes) *bytes = DWORD(ov->InternalHigh);
    if (ov->Internal) return SetLastError(DWORD(ov->Internal)), FALSE;
    return TRUE;
}

namespace detail {
bool kxwFollowing() {
    Driver &d = drv();
    std::lock_guard<std::mutex> lk(d.m);
    return d.registrant && d.registrant == long(::getpid());
}

bool kxwSweepBelow(long pid) {
    Driver &d = drv();
    std::lock_guard<std::mutex> lk(d.m);
    if (!d.registrant || d.registrant != long(::getpid()) || !d.procs.count(pid)) return true;
    // The job's root leads a process group of its own: one stop of the group halts every
    // member at once, a fork in progress included (its child is stopped with it), so that a
    // chain of short-lived processes cannot outrun the look below. Members stopped already (a
    // suspended job) stay stopped.
    bool root = ::getpgid(pid_t(pid)) == pid_t(pid);
    std::set<long> running;
    if (root) {
        for (auto &[p, pp] : parents()) {
            ProcStat st{};
            if (::getpgid(pid_t(p)) == pid_t(pid) && readProcStat(p, &st) && st.state != 'T' &&
                st.state != 't')
                running.insert(p);
        }
        ::kill(-pid_t(pid), SIGSTOP);
    }
    // Everything below is looked at, the processes the job knows included: one the job does
    // not know yet may sit below one it knows. Each is stopped the moment its parent's list of
    // children names them, before anything else is read, so that a process outside the stopped
    // group (one that left it) cannot fork ahead of the look, and killed at the end. Spared are
    // only the processes the job holds and has not ended: those are its own to end (or keep).
    // Those it has ended already are stopped too, so that they are waited for. The walk follows
    // the kernel's lists of children, which hold only the tree below the root: a look costs
    // what the job holds, not what the machine runs.
    std::set<long> known{pid};  // every process the sweep has met
    std::set<long> held;        // stopped by the sweep, killed at its end
    auto take = [&](long c) {
        if (!known.insert(c).second) return false;
        if (!d.delivered.count(c) || !heldUnended(c)) {
            held.insert(c);
            ::kill(pid_t(c), SIGSTOP);
        }
        return true;
    };
    bool whole = false;
    for (int round = 0; round < kSweepRounds; ++round) {
        bool grew = false;
        std::set<long> seen{pid};
        std::vector<long> todo{pid};
        while (!todo.empty()) {
            long p = todo.back();
            todo.pop_back();
            std::vector<long> kids = childrenOf(p);
            for (long c : kids) grew = take(c) || grew;
            for (long c : kids)
                if (seen.insert(c).second) todo.push_back(c);
        }
        // A process whose parent ended while the walk went on passes to the root: its parent's
        // list no longer names it, and the root's was read before. The root's list is read
        // again last, so that no orphan falls between the two.
        for (long c : childrenOf(pid))
            if (seen.insert(c).second) grew = take(c) || grew;
        if (grew) continue;
        // A look that finds nothing new is the whole tree only once every process told to stop
        // or to end has done so: until then a fork of one of them may still attach a child,
        // and one that is still ending has not handed its children to the root yet.
        bool calm = !root || settled(pid);
        for (long p : held) calm = calm && settled(p);
        if (calm) {
            whole = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    for (long p : held) ::kill(pid_t(p), SIGKILL);
    // The root itself stays stopped: it is ended next, and a root let run again could make a
    // child that nothing would look for once the root is gone. The members of its group the
    // job keeps run on.
    for (long p : running)
        if (!held.count(p) && p != pid) ::kill(pid_t(p), SIGCONT);
    return whole;
}

void kxwChildStarted(long pid) {
    Driver &d = drv();
    std::lock_guard<std::mutex> lk(d.m);
    if (!d.registrant || d.registrant != long(::getpid()) || d.procs.count(pid)) return;
    ProcStat st;
    follow(d, pid, readProcStat(pid, &st) ? st.start : -1);
}
}  // namespace detail

namespace detail {
void kxwInject(const void *record16) {
    Driver &d = drv();
    std::lock_guard<std::mutex> lk(d.m);
    Record r;
    std::memcpy(r.data(), record16, 16);
    d.queue.push_back(r);
    if (d.event) SetEvent(d.event);
}
}  // namespace detail

}  // namespace plat
