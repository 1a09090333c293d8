// The RPC headers define TRUE and FALSE as macros; they must come before the layer's.
#include "winnt/jobobj.h"
#include "net/xdr.h"

#include <strings.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/bitset.h"
#include "base/log.h"
#include "plat/proc.h"
#include "winnt/proc.h"
#include "winnt/signum.h"

namespace qrn {

namespace {

using plat::DWORD;
using plat::HANDLE;

// Checked ahead of the debug log calls, so their arguments are not even evaluated while the
// LC_TRACE class is off. Error logs are written without it.
bool traceOn() {
    return (getLogClassMask() & LC_TRACE) != 0;
}

// Both ends are inclusive; a single code is written with low equal to high.
struct CodeRange {
    std::uint32_t low, high;
    int sig;
};

// Windows exit codes that stand for a death by a signal.
constexpr CodeRange kExitSignals[] = {
    {0xC000013Au, 0xC000013Au, SIGINT_},  {0x1000007u, 0x1000007u, SIGKILL_},
    {0x80000001u, 0x80000004u, SIGTERM_}, {0xC0000006u, 0xC0000006u, SIGTERM_},
    {0xC0000025u, 0xC0000026u, SIGTERM_}, {0xC000008Cu, 0xC000008Cu, SIGTERM_},
    {0xC0000005u, 0xC0000005u, SIGSEGV_}, {0xC0000094u, 0xC0000095u, SIGSEGV_},
    {0xC00000FDu, 0xC00000FDu, SIGSEGV_}, {0xC00002C9u, 0xC00002C9u, SIGSEGV_},
    {0xC000001Du, 0xC000001Du, SIGILL_},  {0xC0000096u, 0xC0000096u, SIGILL_},
    {0xC000008Du, 0xC0000093u, SIGFPE_},  {0xC00002B4u, 0xC00002B5u, SIGFPE_},
};

}  // namespace

// The ranges do not overlap, so their order in the table does not matter. Code 0xC0000005 falls in
// the SIGSEGV_ range and gives a signal status; 3 matches no range and becomes exit status 0x300.
int exitCodeToWaitStatus_(std::uint32_t code) {
    for (const auto &r : kExitSignals)
        if (code >= r.low && code <= r.high) return mkSigWaitStatus_(r.sig);
    return mkExitWaitStatus_(code);
}

// A code past one byte keeps its low byte, or 255 when that is 0: a failure never reads as a
// clean exit and a status is never negative.
int mkExitWaitStatus_(std::uint32_t code) {
    // 0x103 keeps its low byte 3 and gives 0x300. 0x100 has a low byte of 0, so it becomes 0xFF
    // and gives 0xFF00 instead of reading as success.
    if (code > 0xFF) code = (code & 0xFF) ? (code & 0xFF) : 0xFF;
    return int(code << 8);
}
// The signal number sits in the low bits and the exit code in the byte above, as in a Unix wait
// status, so the two kinds of status can be told apart.
int mkSigWaitStatus_(int sig) {
    return sig;
}

// With no limit unit configured the result is in KB: 10485760 bytes give 10240. Otherwise the
// bytes are scaled to the configured unit, so usage can be compared with limits given in that
// unit.
std::int64_t memInLimitUnit(std::uint64_t bytes) {
    int unit = unitForLimits();
    if (unit <= UNIT_NONE) return std::int64_t(bytes >> 10);
    return scaleUnits64(std::int64_t(bytes), UNIT_NONE, unit);
}

// Pid 1234 gives "Global\QRNJob1234". The Global prefix puts the name in the namespace shared by
// all sessions, so a process in another session can find the job. A short buffer truncates the
// name but still terminates it.
void jobObjectName(unsigned pid, char *buf, std::size_t size) {
    if (buf && size > 0) std::snprintf(buf, size, "Global\\QRNJob%u", pid);
}

// Returns null when no such job exists or access is denied; otherwise the caller must close the
// handle. MAXIMUM_ALLOWED asks for whatever rights the caller can get, so one handle serves both
// the usage queries and termination.
HANDLE openJobObjectForPid(unsigned pid) {
    char name[1024];
    jobObjectName(pid, name, sizeof name);
    return plat::OpenJobObjectA(plat::MAXIMUM_ALLOWED, 0 /* FALSE */, name);
}

// Only null is filtered out; INVALID_HANDLE_VALUE would still be passed on to CloseHandle.
void closeHandleIfSet(HANDLE h) {
    if (h) plat::CloseHandle(h);
}

// Takes a fresh snapshot of the system's processes on every call and reads the thread count from
// the entry of this pid. A process that has already gone counts as 0, the same as a failed
// snapshot.
int getNumThreads_(unsigned pid) {
    static const char *fn = "getNumThreads_";
    if (traceOn()) qn_log(LOG_DEBUG, "%s: Entering, pid <%u>", fn, pid);
    HANDLE snap = plat::CreateToolhelp32Snapshot(plat::TH32CS_SNAPPROCESS, 0);
    if (snap == plat::INVALID_HANDLE_VALUE) {
        if (traceOn())
            qn_log(LOG_DEBUG, "%s: CreateToolhelp32Snapshot() failed for pid <%u>: %N", fn, pid);
        return 0;
    }
    plat::PROCESSENTRY32 e{};
    // Process32First fails unless the size is set beforehand.
    e.dwSize = sizeof e;
    int count = 0;
    if (!plat::Process32First(snap, &e)) {
        if (traceOn()) qn_log(LOG_DEBUG, "%s: %s() failed, %N.", fn, "Thread32First");
    } else {
        do {
            if (e.th32ProcessID == pid) {
                count = int(e.cntThreads);
                break;
            }
        } while (plat::Process32Next(snap, &e));
    }
    plat::CloseHandle(snap);
    if (traceOn()) qn_log(LOG_DEBUG, "%s: Done, thread count <%d>", fn, count);
    return count;
}

// A null handle or a failed query counts as not in the job.
int isProcessInJob_(HANDLE process, HANDLE job) {
    if (!process || !job) return 0;
    // Without the system call membership cannot be checked, so the answer is yes; otherwise
    // addProcessJRusage_ would skip every process and report no memory or threads.
    if (!plat::haveIsProcessInJob()) return 1;
    plat::BOOL in = 0 /* FALSE */;
    if (!plat::IsProcessInJob(process, job, &in)) return 0;
    return in ? 1 : 0;
}

// Returns a malloc'd list that the caller releases with freePidList, or null on failure. A job
// without processes yields a list with a count of 0, not null.
plat::JOBOBJECT_BASIC_PROCESS_ID_LIST *getJobObejctPidList_(HANDLE job) {
    static const char *fn = "getJobObejctPidList_";
    if (traceOn()) qn_log(LOG_DEBUG, "%s: Entering", fn);
    // Room for the two counts and one process id; the first query then tells how many ids are
    // really needed.
    std::size_t size = 8 + 4;
    auto *list = static_cast<plat::JOBOBJECT_BASIC_PROCESS_ID_LIST *>(std::malloc(size));
    if (!list) {
        qn_log(LOG_ERR, "%s: %s(%d) failed, %m.", fn, "malloc", int(size));
        return nullptr;
    }
    for (;;) {
        // ERROR_MORE_DATA is not a failure here: the counts are filled in even though the ids did
        // not all fit.
        if (!plat::QueryInformationJobObject(job, plat::JobObjectBasicProcessIdList, list,
                                             DWORD(size), nullptr) &&
            plat::GetLastError() != plat::ERROR_MORE_DATA) {
            qn_log(LOG_ERR, "%s: %s() failed, %N.", fn, "QueryInformationJobObject");
            std::free(list);
            return nullptr;
        }
        // With 5 processes the first pass has room for one id, so the buffer grows to 8 + 4 * 5 =
        // 28 bytes and the query is repeated. Processes may join in between, hence a loop and not
        // a single retry.
        if (list->NumberOfAssignedProcesses <= list->NumberOfProcessIdsInList) return list;
        size = 8 + 4 * std::size_t(list->NumberOfAssignedProcesses);
        auto *grown =
            static_cast<plat::JOBOBJECT_BASIC_PROCESS_ID_LIST *>(std::realloc(list, size));
        // A failed realloc leaves the old block allocated, so it is kept in list until the new one
        // is known to be good.
        if (!grown) {
            qn_log(LOG_ERR, "%s: %s(%d) failed, %m.", fn, "realloc", int(size));
            std::free(list);
            return nullptr;
        }
        list = grown;
    }
}

void freePidList(plat::JOBOBJECT_BASIC_PROCESS_ID_LIST *list) {
    std::free(list);
}

// Fills only the first five slots: user seconds and microseconds, kernel seconds and microseconds,
// and peak job memory in bytes. The others stay 0, and so does the whole record when either query
// fails and 0 is returned.
int getJobObjectRusage(HANDLE job, long rec[19]) {
    std::memset(rec, 0, 19 * sizeof(long));
    plat::JOBOBJECT_BASIC_ACCOUNTING_INFORMATION acct{};
    plat::JOBOBJECT_EXTENDED_LIMIT_INFORMATION ext{};
    if (!plat::QueryInformationJobObject(job, plat::JobObjectBasicAccountingInformation, &acct,
                                         sizeof acct, nullptr) ||
        !plat::QueryInformationJobObject(job, plat::JobObjectExtendedLimitInformation, &ext,
                                         sizeof ext, nullptr))
        return 0;
    // The times count units of 100 ns: 12345678 gives 1 second and 234567 microseconds.
    std::int64_t u = acct.TotalUserTime.QuadPart, k = acct.TotalKernelTime.QuadPart;
    rec[0] = long(u / 10000000), rec[1] = long((u % 10000000) / 10);
    rec[2] = long(k / 10000000), rec[3] = long((k % 10000000) / 10);
    rec[4] = long(ext.PeakJobMemoryUsed);
    return 1;
}

// Adds to the totals in usage, so the caller must have zeroed them before the first process.
// Returns 0 and leaves usage alone when the process cannot be opened, is not in the job or cannot
// be queried.
int addProcessJRusage_(unsigned pid, HANDLE job, jRusage *usage) {
    static const char *fn = "addProcessJRusage_";
    if (traceOn()) qn_log(LOG_DEBUG, "%s: Entering, pid <%u>", fn, pid);
    HANDLE h = plat::OpenProcess(plat::PROCESS_QUERY_INFORMATION, 0 /* FALSE */, pid);
    if (!h) {
        if (traceOn()) qn_log(LOG_DEBUG, "%s: Failed to open process <%u>: %N", fn, pid);
        return 0;
    }
    // The pid comes from a list taken earlier; the process may have ended since and its pid may
    // now belong to an unrelated one.
    if (!isProcessInJob_(h, job)) {
        if (traceOn()) qn_log(LOG_DEBUG, "%s: Process <%u> is not part of job, skipping", fn, pid);
        plat::CloseHandle(h);
        return 0;
    }
    plat::PROCESS_MEMORY_COUNTERS pmc{};
    if (!plat::GetProcessMemoryInfo(h, &pmc, sizeof pmc)) {
        if (traceOn())
            qn_log(LOG_DEBUG, "%s: Failed to get memory info for process <%u>: %N", fn, pid);
        plat::CloseHandle(h);
        return 0;
    }
    plat::CloseHandle(h);
    std::int64_t mem = memInLimitUnit(pmc.WorkingSetSize);
    // The swap figure includes the working set: 30 of page file use and 20 of memory add 50 to
    // swap and 20 to mem.
    std::int64_t swap = memInLimitUnit(pmc.PagefileUsage) + mem;
    usage->mem += std::int32_t(mem);
    usage->swap += std::int32_t(swap);
    usage->nthreads += getNumThreads_(pid);
    if (traceOn())
        qn_log(LOG_DEBUG, "%s: Done, mem <%d> swap <%d> nthreads <%d>", fn, int(usage->mem),
               int(usage->swap), int(usage->nthreads));
    return 1;
}

// Times come from the job's own accounting, which includes processes that have already ended;
// memory and thread counts are summed over the processes still running. On success the caller owns
// the pgid and pidInfo arrays. The record is overwritten at the start, so arrays left in it from
// an earlier call must be freed first.
int getJRusageForJobObject_(unsigned pid, HANDLE job, jRusage *usage) {
    static const char *fn = "getJRusageForJobObject_";
    if (traceOn()) qn_log(LOG_DEBUG, "%s: Entering, pid <%u>", fn, pid);
    *usage = jRusage{};
    long times[19];
    if (!getJobObjectRusage(job, times)) return 0;
    // Rounds to the nearest second: 1 s and 600000 microseconds give 2, 1 s and 400000 give 1.
    usage->utime = std::time_t(times[0] + (times[1] >= 500000 ? 1 : 0));
    usage->stime = std::time_t(times[2] + (times[3] >= 500000 ? 1 : 0));
    usage->pgid = static_cast<std::int32_t *>(std::malloc(sizeof(std::int32_t)));
    if (!usage->pgid) {
        qn_log(LOG_ERR, "%s: %s(%d) failed, %m.", fn, "malloc", int(sizeof(std::int32_t)));
        return 0;
    }
    // The whole job is reported as one process group, identified by the pid that names the job
    // object.
    usage->npgids = 1;
    usage->pgid[0] = std::int32_t(pid);
    plat::JOBOBJECT_BASIC_PROCESS_ID_LIST *list = getJobObejctPidList_(job);
    if (!list) {
        // The failure paths free pgid and reset its count, so a caller that gets 0 has no array to
        // release.
        std::free(usage->pgid);
        usage->pgid = nullptr;
        usage->npgids = 0;
        return 0;
    }
    if (traceOn())
        qn_log(LOG_DEBUG, "%s: Got pid list for job, size <%u>", fn,
               unsigned(list->NumberOfAssignedProcesses));
    // Uses the number of ids actually in the list, which bounds ProcessIdList. With 0 ids pidInfo
    // stays null and the call still succeeds.
    DWORD n = list->NumberOfProcessIdsInList;
    if (n > 0) {
        usage->pidInfo = static_cast<jRusagePid *>(std::calloc(n, sizeof(jRusagePid)));
        if (!usage->pidInfo) {
            qn_log(LOG_ERR, "%s: %s(%d) failed, %m.", fn, "calloc", int(n * sizeof(jRusagePid)));
            freePidList(list);
            std::free(usage->pgid);
            usage->pgid = nullptr;
            usage->npgids = 0;
            return 0;
        }
        usage->npids = std::int32_t(n);
        for (DWORD i = 0; i < n; ++i) {
            // The entry is written before the process is measured and the result of that is
            // ignored, so a process that has just exited is still listed but adds nothing to the
            // totals.
            usage->pidInfo[i] =
                jRusagePid{std::int32_t(list->ProcessIdList[i]), 0, std::int32_t(pid), 0};
            addProcessJRusage_(list->ProcessIdList[i], job, usage);
        }
    }
    freePidList(list);
    if (traceOn()) qn_log(LOG_DEBUG, "%s: Done", fn);
    return 1;
}

// The pid must be the one the job object was named after; another member's pid finds no job. When
// the job cannot be opened, usage is not touched at all, not even zeroed.
int getJRusageForPid_(unsigned pid, jRusage *usage) {
    static const char *fn = "getJRusageForPid_";
    if (traceOn()) qn_log(LOG_DEBUG, "%s: Entering, pid <%u>", fn, pid);
    HANDLE job = openJobObjectForPid(pid);
    if (!job) {
        if (traceOn())
            qn_log(LOG_DEBUG,
                   "%s: Failed to open job object for pid <%u>: %N or the file was deleted when "
                   "the corresponding job was killed",
                   fn, pid);
        return 0;
    }
    int ok = getJRusageForJobObject_(pid, job, usage);
    plat::CloseHandle(job);
    if (ok && traceOn())
        qn_log(LOG_DEBUG,
               "%s: Got usage for pid <%d>: mem <%d> swap <%d> utime <%d> stime <%d> npids <%d> "
               "npgids <%d> nthreads <%d>",
               fn, int(pid), int(usage->mem), int(usage->swap), int(usage->utime),
               int(usage->stime), int(usage->npids), int(usage->npgids), int(usage->nthreads));
    return ok;
}

// Suspends or resumes a job thread by thread, since a job object has no such operation of its own.
// Windows keeps a suspend count per thread, so a job stopped twice must be continued twice before
// it runs. Threads created after the snapshot are not reached. An empty job is a success.
int controlJobObject_(HANDLE job, int suspend) {
    static const char *fn = "controlJobObject_";
    plat::JOBOBJECT_BASIC_PROCESS_ID_LIST *list = getJobObejctPidList_(job);
    if (!list) {
        qn_log(LOG_ERR, "%s: Failed to get process list of job object", fn);
        return -1;
    }
    if (list->NumberOfProcessIdsInList == 0) {
        if (traceOn()) qn_log(LOG_DEBUG, "%s: There are no processes in job object", fn);
        freePidList(list);
        return 0;
    }
    // A thread snapshot covers the whole system whatever pid is passed, so the loop below picks
    // out the job's threads by their owner.
    HANDLE snap = plat::CreateToolhelp32Snapshot(plat::TH32CS_SNAPTHREAD, 0);
    if (snap == plat::INVALID_HANDLE_VALUE) {
        qn_log(LOG_ERR, "%s: %s() failed, %N.", fn, "CreateToolhelp32Snapshot");
        freePidList(list);
        return -1;
    }
    plat::THREADENTRY32 t{};
    t.dwSize = sizeof t;
    if (!plat::Thread32First(snap, &t)) {
        qn_log(LOG_ERR, "%s: %s() failed, %N.", fn, "Thread32First");
        plat::CloseHandle(snap);
        freePidList(list);
        return -1;
    }
    do {
        bool member = false;
        for (DWORD i = 0; i < list->NumberOfProcessIdsInList && !member; ++i)
            member = list->ProcessIdList[i] == t.th32OwnerProcessID;
        // In a do-while loop, continue still evaluates the condition, so this moves on to the next
        // thread.
        if (!member) continue;
        if (traceOn())
            qn_log(LOG_DEBUG1, "%s: %s thread <%u> in process <%u>", fn,
                   suspend ? "suspend" : "resume", unsigned(t.th32ThreadID),
                   unsigned(t.th32OwnerProcessID));
        HANDLE th = plat::OpenThread(plat::THREAD_SUSPEND_RESUME, 0 /* FALSE */, t.th32ThreadID);
        // The thread may have ended since the snapshot; one that cannot be opened does not stop
        // the others from being handled.
        if (!th) {
            if (traceOn())
                qn_log(LOG_DEBUG, "%s: Failed to open thread object <%u> in process <%u>", fn,
                       unsigned(t.th32ThreadID), unsigned(t.th32OwnerProcessID));
            continue;
        }
        DWORD r = suspend ? plat::SuspendThread(th) : plat::ResumeThread(th);
        // Both calls return the previous suspend count, with -1 for failure; 0 is an ordinary
        // result.
        if (r == DWORD(-1))
            qn_log(LOG_ERR, "%s: %s() failed, %N.", fn, suspend ? "SuspendThread" : "ResumeThread");
        plat::CloseHandle(th);
    } while (plat::Thread32Next(snap, &t));
    plat::CloseHandle(snap);
    freePidList(list);
    return 0;
}

// Maps a signal onto what a job object can do. Returns -1 when the job cannot be opened or the
// action fails, else 0.
int killJobObject_(unsigned pid, int sig) {
    static const char *fn = "killJobObject_";
    if (traceOn()) qn_log(LOG_DEBUG1, "%s: Entering, pid <%u> sig <%d>", fn, pid, sig);
    HANDLE job = openJobObjectForPid(pid);
    if (!job) {
        if (traceOn()) qn_log(LOG_DEBUG, "%s: Failed to open job object for pid <%u>: %N", fn, pid);
        return -1;
    }
    int rc = 0;
    switch (sig) {
        // Signal 0 only probes, as with kill(): having opened the job is already the answer.
        case 0:
            break;
        case SIGKILL_:
        case SIGTERM_:
            // Ends all processes of the job at once with this exit code; SIGTERM_ gives them no
            // more chance to clean up than SIGKILL_.
            if (!plat::TerminateJobObject(job, EXIT_KILLED_BY_LAYER)) {
                qn_log(LOG_ERR, "%s: Failed to terminate job object for pid <%u>: %N", fn, pid);
                rc = -1;
            }
            break;
        case SIGCONT_:
            rc = controlJobObject_(job, 0);
            break;
        case SIGSTOP_:
        case SIGTSTP_:
            rc = controlJobObject_(job, 1);
            break;
        // Other signals are ignored and still return 0, so success does not mean that the signal
        // had an effect.
        default:
            if (traceOn())
                qn_log(LOG_DEBUG, "%s: Doesn't support passing signal <%d> to job object", fn, sig);
            break;
    }
    plat::CloseHandle(job);
    return rc;
}

// Steps through a ';' separated list: *start and *len describe the component, and the result is
// the cursor for the next call. After the last component it points at the terminating 0, on which
// the next call returns null. The text is not modified, so *start is not terminated at *len.
const char *nextPathComponent(const char *cursor, const char **start, std::size_t *len) {
    if (!cursor || !*cursor) return nullptr;
    const char *end = std::strchr(cursor, ';');
    if (!end) end = cursor + std::strlen(cursor);
    *start = cursor;
    *len = std::size_t(end - cursor);
    // One trailing backslash is left out of the length, so "C:\bin\" and "C:\bin" compare equal.
    // The returned cursor is computed from end and is not affected.
    if (*len > 0 && cursor[*len - 1] == '\\') --*len;
    return *end ? end + 1 : end;
}

// Returns a pointer into path at the first matching component, or null. The caller must already
// have left a trailing backslash out of len, since only the components of path are trimmed here.
// Case is ignored, as in Windows file names.
const char *DoesPathComponentExist(const char *dir, std::size_t len, const char *path) {
    if (traceOn()) qn_log(LOG_DEBUG, "%s: Looking for %s in PATH", "DoesPathComponentExist", dir);
    const char *start;
    std::size_t n;
    for (const char *c = path; (c = nextPathComponent(c, &start, &n)) != nullptr;)
        if (n == len && strncasecmp(start, dir, len) == 0) return start;
    return nullptr;
}

// Moves dir to the front of this process's PATH, or adds it there, and returns 1 once the new
// value is set. If dir already comes first, PATH is left as it is and 0 is returned.
int PrependPathIfNotAlreadyExists(const char *dir) {
    static const char *fn = "PrependPathIfNotAlreadyExists";
    std::size_t dlen = std::strlen(dir);
    if (dlen > 0 && dir[dlen - 1] == '\\') --dlen;
    std::size_t room = 2048;
    // PATH is read in behind a gap of dlen + 1 bytes, so that dir and its ';' can later be put in
    // front without moving or copying the rest.
    char *buf = static_cast<char *>(std::malloc(dlen + 1 + room));
    if (!buf) {
        qn_log(LOG_ERR, "%s: malloc() failed (%m)", fn);
        return -1;
    }
    char *path = buf + dlen + 1;
    // A PATH that is set but empty reads as 0 too, without an error: the error is cleared first.
    plat::SetLastError(0);
    DWORD got = plat::GetEnvironmentVariableA("PATH", path, DWORD(room));
    // When the buffer is too small the call returns the size needed including the final 0; on
    // success it returns the length without it. A value of 3000 characters gives 3001, and the
    // second read then returns 3000, below room.
    if (got >= room) {
        room = got;
        char *grown = static_cast<char *>(std::realloc(buf, dlen + 1 + room));
        if (!grown) {
            qn_log(LOG_ERR, "%s: realloc() failed (%m)", fn);
            std::free(buf);
            return -1;
        }
        buf = grown;
        // realloc may have moved the block, so path must be derived again.
        path = buf + dlen + 1;
        plat::SetLastError(0);
        got = plat::GetEnvironmentVariableA("PATH", path, DWORD(room));
    }
    if (got == 0) {
        DWORD e = plat::GetLastError();
        if (e != 0 && e != plat::ERROR_ENVVAR_NOT_FOUND) {
            qn_log(LOG_ERR, "%s: GetEnvironmentVariable() failed (%d)", fn,
                   int(plat::GetLastError()));
            std::free(buf);
            return -1;
        }
        path[0] = 0;  // unset or empty
    } else if (got >= room) {
        qn_log(LOG_ERR, "%s: GetEnvironmentVariable() failed (%d)", fn, int(plat::GetLastError()));
        std::free(buf);
        return -1;
    }
    const char *found = DoesPathComponentExist(dir, dlen, path);
    if (found == path) {
        std::free(buf);
        return 0;
    }
    std::memcpy(buf, dir, dlen);
    buf[dlen] = ';';
    if (found) {
        // The old entry is cut out so that dir does not appear twice. Since found is not the start
        // of path, a ';' precedes it.
        char *at = const_cast<char *>(found);
        const char *start;
        std::size_t n;
        const char *after = nextPathComponent(at, &start, &n);
        // With dir C:\q, "C:\a;C:\q" ends at the match and becomes "C:\q;C:\a". In
        // "C:\a;C:\q;C:\b" the tail moves down over the match, giving "C:\q;C:\a;C:\b". A match
        // followed by a closing ';' also takes the second branch, which moves just the final 0.
        if (*after == 0 && (after == at || after[-1] != ';')) {
            at[-1] = 0;  // the last component: end at the ';' before it
        } else {
            // The regions overlap, which memcpy does not allow; the + 1 carries the final 0 along.
            std::memmove(at, after, std::strlen(after) + 1);
        }
    }
    if (!plat::SetEnvironmentVariableA("PATH", buf)) {
        qn_log(LOG_ERR, "%s: SetEnvironmentVariable() failed (%d)", fn, int(plat::GetLastError()));
        std::free(buf);
        return 0;
    }
    if (traceOn()) {
        qn_log(LOG_DEBUG, "%s: PATH was updated", fn);
        qn_log(LOG_DEBUG, "%s: PATH = %s", fn, buf);
    }
    std::free(buf);
    return 1;
}

}  // namespace qrn
