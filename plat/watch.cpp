/*
 * Implements Windows-style job objects on Linux by keeping each job's state in a small text file
 * that processes share by path. A handle refers only to that path, so each operation resolves the
 * handle, then reads, and when needed rewrites, the file under flock through withState. Membership
 * is not stored as a live set: the file records pid and start time at assignment, and liveMembers
 * combines those records with a scan of /proc on each query, termination or membership test.
 * Read-only operations copy the state out under the lock and do the slower process work after it
 * is released. The public calls first ask injectedFault, so a test can make them fail before they
 * touch anything.
 */
#include "plat/watch.h"

#include "plat/os.h"
#include "plat/testhooks.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace plat {

namespace {

// A job object's state as its file holds it.
struct JobState {
    // A negative value means not fixed, so the query reports what it measures; zero is a fixed
    // value like others.
    std::int64_t user = -1, kernel = -1, peak = -1;
    // Wider than the 32-bit flags so that -1 can mean never set while every flag value, 0
    // included, stays distinct.
    long long limitFlags = -1;
    std::vector<std::pair<long, long long>> members;  // {pid, start time in ticks}
};

// Holds no job state of its own, so two handles made from one name see the same job, and dropping
// a handle leaves the file in place. It never becomes signalled, so a wait on a job handle is not
// satisfied by its processes ending.
class JobObj : public KernelObject {
public:
    explicit JobObj(std::string p) : path(std::move(p)) {}
    bool signalled(const void *) const override { return false; }
    std::string path;
};

// Empty when PLAT_ROOT is unset or empty.
std::string jobDir() {
    const char *root = std::getenv("PLAT_ROOT");
    return root && *root ? std::string(root) + "/job" : std::string();
}

std::string jobPath(const char *name) {
    return namedObjectPath("job", name);
}

// The start time of a running process (a zombie has ended for the job's purposes), or -1.
long long startTicks(long pid) {
    ProcStat st;
    if (!readProcStat(pid, &st) || st.state == 'Z' || st.state == 'X') return -1;
    return st.start;
}

// Rebuilds the state from tagged lines: A for accounting, L for limit flags, P for one assigned
// process. Lines that match none are skipped, and an empty file gives the defaults, as for a job
// with no members. False only when reading fails.
bool readState(int fd, JobState *s) {
    std::string text;
    char buf[4096];
    ::lseek(fd, 0, SEEK_SET);
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) return false;
        if (n == 0) break;
        text.append(buf, std::size_t(n));
    }
    *s = JobState{};
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        // Accepts a last line without a newline: at then becomes size + 1 and the loop ends.
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(at, end - at);
        at = end + 1;
        long long a, b, c;
        if (std::sscanf(line.c_str(), "A %lld %lld %lld", &a, &b, &c) == 3)
            s->user = a, s->kernel = b, s->peak = c;
        else if (std::sscanf(line.c_str(), "L %lld", &a) == 1)
            s->limitFlags = a;
        else if (std::sscanf(line.c_str(), "P %lld %lld", &a, &b) == 2)
            s->members.emplace_back(long(a), b);
    }
    return true;
}

bool writeState(int fd, const JobState &s) {
    std::string t;
    char line[96];
    // The buffer suffices: three 64-bit numbers of at most 20 characters each, with the tag,
    // spaces and newline, make 65 characters.
    std::snprintf(line, sizeof line, "A %lld %lld %lld\n", (long long)s.user, (long long)s.kernel,
                  (long long)s.peak);
    t += line;
    // The line is left out when no flags were set, so reading the file back yields -1 again.
    if (s.limitFlags >= 0) std::snprintf(line, sizeof line, "L %lld\n", s.limitFlags), t += line;
    for (auto &m : s.members)
        std::snprintf(line, sizeof line, "P %ld %lld\n", m.first, m.second), t += line;
    // Truncating first matters when the new text is shorter, since the old tail would otherwise be
    // parsed as extra lines. The write is at offset 0 because readState has left the file position
    // at the end.
    if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, t.data(), t.size(), 0) != ssize_t(t.size()))
        return false;
    return true;
}

// Runs fn on the job's state under its file lock; writes it back when fn returns true.
template <class F>
bool withState(const std::string &path, bool write, F fn) {
    // No O_CREAT: a job that was never created makes this fail with the error of the open.
    int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return setLastErrorFromErrno(errno), false;
    ::flock(fd, write ? LOCK_EX : LOCK_SH);
    // fn must not call withState for the same job with either side writing: each call opens the
    // file anew, and flock makes separate opens exclude each other even within one process, so the
    // inner call would block forever.
    JobState s;
    bool ok = readState(fd, &s);
    if (ok && fn(s) && write) ok = writeState(fd, s);
    ::flock(fd, LOCK_UN);
    ::close(fd);
    if (!ok) SetLastError(ERROR_INVALID_HANDLE);
    return ok;
}

// Live members: assigned processes that still run (same start time) and their descendants.
std::vector<long> liveMembers(const JobState &s) {
    std::set<long> in;
    // Comparing start times keeps a reused pid out. If pid 4242 was assigned with start 9000 and a
    // later process gets 4242 with start 9500, the record no longer matches. An ended process
    // gives -1, which is never recorded.
    for (auto &m : s.members)
        if (startTicks(m.first) == m.second) in.insert(m.first);
    std::map<long, long> parent;
    if (DIR *d = ::opendir("/proc")) {
        while (dirent *e = ::readdir(d)) {
            char *end;
            long pid = std::strtol(e->d_name, &end, 10);
            ProcStat st;
            // Skips entries that are not wholly numeric, such as "self", and processes that vanish
            // during the scan.
            if (*end || pid <= 0 || !readProcStat(pid, &st) || st.state == 'Z') continue;
            parent[pid] = st.ppid;
        }
        ::closedir(d);
    }
    // Assigned processes come first in pid order, then descendants in pid order. The set also
    // folds repeated assignments of one process into a single entry.
    std::vector<long> out(in.begin(), in.end());
    for (auto &[pid, ppid] : parent) {
        if (in.count(pid)) continue;
        // Climbs from parent to parent until it meets an assigned process. With 100 assigned, 200
        // under 150 and 150 under 100, the climb for 200 goes 150, then 100, and 200 is a member.
        // The entries are read at different moments and need not form a consistent tree, so the
        // hop limit guarantees an end.
        for (long up = ppid, hops = 0; up > 1 && hops < 64; ++hops) {
            if (in.count(up)) {
                out.push_back(pid);
                break;
            }
            auto it = parent.find(up);
            if (it == parent.end()) break;
            up = it->second;
        }
    }
    return out;
}

// Null for a handle of another kind of object. The shared pointer keeps the object alive for the
// length of the call.
std::shared_ptr<JobObj> jobOf(HANDLE h) {
    return std::dynamic_pointer_cast<JobObj>(lookupHandle(h));
}

}  // namespace

HANDLE CreateJobObjectA(SECURITY_ATTRIBUTES *sa, const char *name) {
    DWORD f = 0;
    if (injectedFault("CreateJobObjectA", &f)) return SetLastError(f), HANDLE(0);
    std::string path = jobPath(name);
    if (path.empty()) return SetLastError(ERROR_PATH_NOT_FOUND), HANDLE(0);
    ::mkdir(jobDir().c_str(), 0777);
    // O_EXCL lets exactly one creator win, and only that one writes the initial state, so opening
    // an existing job keeps its members and limits.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    bool existed = fd < 0 && errno == EEXIST;
    if (fd < 0 && !existed) return setLastErrorFromErrno(errno), HANDLE(0);
    if (fd >= 0) {
        writeState(fd, JobState{});
        ::close(fd);
    }
    HANDLE h = insertHandle(std::make_shared<JobObj>(path), sa && sa->bInheritHandle);
    // Set after the handle is inserted, because callers tell a new job from an existing one by the
    // last error even though both return a handle.
    SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return h;
}

HANDLE OpenJobObjectA(DWORD, BOOL inherit, const char *name) {
    DWORD f = 0;
    if (injectedFault("OpenJobObjectA", &f)) return SetLastError(f), HANDLE(0);
    std::string path = jobPath(name);
    struct stat st;
    if (path.empty() || ::stat(path.c_str(), &st) != 0)
        return SetLastError(ERROR_FILE_NOT_FOUND), HANDLE(0);
    return insertHandle(std::make_shared<JobObj>(path), inherit != 0);
}

BOOL AssignProcessToJobObject(HANDLE job, HANDLE process) {
    DWORD f = 0;
    if (injectedFault("AssignProcessToJobObject", &f)) return SetLastError(f), FALSE;
    auto j = jobOf(job);
    long pid = process == kCurrentProcessPseudo ? long(::getpid()) : long(GetProcessId(process));
    if (!j || pid <= 0) return SetLastError(ERROR_INVALID_HANDLE), FALSE;
    // The start time is taken now and stored beside the pid; a process that has already ended,
    // zombies included, is refused.
    long long start = startTicks(pid);
    if (start < 0) return SetLastError(ERROR_ACCESS_DENIED), FALSE;
    return withState(j->path, true,
                     [&](JobState &s) {
                         s.members.emplace_back(pid, start);
                         return true;
                     })
               ? TRUE
               : FALSE;
}

BOOL QueryInformationJobObject(HANDLE job, int infoClass, void *info, DWORD length,
                               DWORD *returned) {
    DWORD f = 0;
    if (injectedFault("QueryInformationJobObject", &f)) return SetLastError(f), FALSE;
    auto j = jobOf(job);
    if (!j) return SetLastError(ERROR_INVALID_HANDLE), FALSE;
    if (!info) return SetLastError(ERROR_INVALID_PARAMETER), FALSE;
    JobState s;
    // Returning false from the callback means nothing to write back, not failure; the result
    // reflects only opening and reading the file.
    if (!withState(j->path, false, [&](JobState &st) {
            s = st;
            return false;
        }))
        return FALSE;
    std::vector<long> members = liveMembers(s);
    long hz = ::sysconf(_SC_CLK_TCK);
    BOOL ok = TRUE;
    if (infoClass == JobObjectBasicAccountingInformation) {
        if (length < sizeof(JOBOBJECT_BASIC_ACCOUNTING_INFORMATION))
            return SetLastError(ERROR_INSUFFICIENT_BUFFER), FALSE;
        auto *a = static_cast<JOBOBJECT_BASIC_ACCOUNTING_INFORMATION *>(info);
        *a = JOBOBJECT_BASIC_ACCOUNTING_INFORMATION{};
        std::int64_t u = 0, k = 0;
        for (long pid : members) {
            ProcStat st;
            if (!readProcStat(pid, &st)) continue;
            // Clock ticks become 100 ns units. At 100 ticks a second, 250 ticks give 250 *
            // 10000000 / 100 = 25000000, which is 2.5 seconds. Multiplying first keeps the
            // fraction of a second.
            u += st.utime * 10000000 / hz;
            k += st.stime * 10000000 / hz;
        }
        a->TotalUserTime.QuadPart = s.user >= 0 ? s.user : u;
        a->TotalKernelTime.QuadPart = s.kernel >= 0 ? s.kernel : k;
        a->ActiveProcesses = DWORD(members.size());
        // Counts assignment records, including those of processes that have since ended.
        a->TotalProcesses = DWORD(s.members.size());
        if (returned) *returned = sizeof *a;
    } else if (infoClass == JobObjectExtendedLimitInformation) {
        if (length < sizeof(JOBOBJECT_EXTENDED_LIMIT_INFORMATION))
            return SetLastError(ERROR_INSUFFICIENT_BUFFER), FALSE;
        auto *x = static_cast<JOBOBJECT_EXTENDED_LIMIT_INFORMATION *>(info);
        *x = JOBOBJECT_EXTENDED_LIMIT_INFORMATION{};
        // The measured value adds up each live member's own peak, though those peaks may have
        // occurred at different times. Members that cannot be opened add nothing.
        std::size_t peak = 0;
        for (long pid : members) {
            HANDLE h = OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, DWORD(pid));
            PROCESS_MEMORY_COUNTERS pmc{};
            if (h && GetProcessMemoryInfo(h, &pmc, sizeof pmc)) peak += pmc.PeakWorkingSetSize;
            if (h) CloseHandle(h);
        }
        x->PeakJobMemoryUsed = s.peak >= 0 ? std::size_t(s.peak) : peak;
        x->BasicLimitInformation.LimitFlags = s.limitFlags < 0 ? 0 : DWORD(s.limitFlags);
        if (returned) *returned = sizeof *x;
    } else if (infoClass == JobObjectBasicProcessIdList) {
        if (length < 8) return SetLastError(ERROR_INSUFFICIENT_BUFFER), FALSE;
        auto *l = static_cast<JOBOBJECT_BASIC_PROCESS_ID_LIST *>(info);
        // The two counts take 8 bytes and each id 4. With length 16 and three members, room is 2:
        // two ids are stored, the assigned count says 3, 16 bytes are reported and the call fails
        // with ERROR_MORE_DATA, so the caller can size a retry.
        DWORD room = (length - 8) / 4;
        DWORD n = std::min<DWORD>(room, DWORD(members.size()));
        l->NumberOfAssignedProcesses = DWORD(members.size());
        l->NumberOfProcessIdsInList = n;
        for (DWORD i = 0; i < n; ++i) l->ProcessIdList[i] = DWORD(members[i]);
        if (returned) *returned = 8 + 4 * n;
        if (n < members.size()) ok = FALSE, SetLastError(ERROR_MORE_DATA);
        if (const detail::HostSource *host = detail::testSource<detail::HostSource>())
            host->jobPidsQueried();
    } else {
        return SetLastError(ERROR_INVALID_PARAMETER), FALSE;
    }
    return ok;
}

BOOL SetInformationJobObject(HANDLE job, int infoClass, void *info, DWORD length) {
    DWORD f = 0;
    if (injectedFault("SetInformationJobObject", &f)) return SetLastError(f), FALSE;
    auto j = jobOf(job);
    if (!j) return SetLastError(ERROR_INVALID_HANDLE), FALSE;
    if (infoClass != JobObjectExtendedLimitInformation || !info ||
        length < sizeof(JOBOBJECT_EXTENDED_LIMIT_INFORMATION))
        return SetLastError(ERROR_INVALID_PARAMETER), FALSE;
    DWORD flags =
        static_cast<JOBOBJECT_EXTENDED_LIMIT_INFORMATION *>(info)->BasicLimitInformation.LimitFlags;
    return withState(j->path, true,
                     [&](JobState &s) {
                         // Changed within the exclusive lock along with the rest of the state just
                         // read, so members added by another process are kept.
                         s.limitFlags = flags;
                         return true;
                     })
               ? TRUE
               : FALSE;
}

BOOL TerminateJobObject(HANDLE job, DWORD code) {
    DWORD f = 0;
    if (injectedFault("TerminateJobObject", &f)) return SetLastError(f), FALSE;
    auto j = jobOf(job);
    if (!j) return SetLastError(ERROR_INVALID_HANDLE), FALSE;
    JobState s;
    if (!withState(j->path, false, [&](JobState &st) {
            s = st;
            return false;
        }))
        return FALSE;
    // Works from one snapshot of the members; one that can no longer be opened is skipped, and a
    // job without live members still gives TRUE.
    for (long pid : liveMembers(s)) {
        HANDLE h = OpenProcess(PROCESS_TERMINATE, FALSE, DWORD(pid));
        if (!h) continue;
        TerminateProcess(h, code);
        CloseHandle(h);
    }
    return TRUE;
}

BOOL IsProcessInJob(HANDLE process, HANDLE job, BOOL *result) {
    DWORD f = 0;
    if (injectedFault("IsProcessInJob", &f)) return SetLastError(f), FALSE;
    auto j = jobOf(job);
    long pid = process == kCurrentProcessPseudo ? long(::getpid()) : long(GetProcessId(process));
    if (!j || pid <= 0 || !result) return SetLastError(ERROR_INVALID_HANDLE), FALSE;
    JobState s;
    if (!withState(j->path, false, [&](JobState &st) {
            s = st;
            return false;
        }))
        return FALSE;
    // Uses the same membership rule as the queries, so a descendant that was never assigned itself
    // counts, and a process that has ended does not.
    auto m = liveMembers(s);
    *result = std::find(m.begin(), m.end(), pid) != m.end() ? TRUE : FALSE;
    return TRUE;
}

// True unless an installed test source hides the call.
bool haveIsProcessInJob() {
    const detail::HostSource *host = detail::testSource<detail::HostSource>();
    return host == nullptr || !host->isProcessInJobHidden();
}

namespace detail {

void setJobAccounting(const char *name, std::int64_t user, std::int64_t kernel,
                      std::int64_t peakMemory) {
    // The job must already exist, since withState does not create its file.
    withState(jobPath(name), true, [&](JobState &s) {
        s.user = user, s.kernel = kernel, s.peak = peakMemory;
        return true;
    });
}

long long jobLimitFlags(const char *name) {
    // Stays -1 also when the job's file cannot be opened or read.
    long long v = -1;
    withState(jobPath(name), false, [&](JobState &s) {
        v = s.limitFlags;
        return false;
    });
    return v;
}

}  // namespace detail

}  // namespace plat
