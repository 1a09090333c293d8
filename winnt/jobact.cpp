// The job actions: what a job control pipe's requests do to the whole job. They run on the
// job-control thread, which alone keeps the job's tables.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/log.h"
#include "net/xdr.h"
#include "plat/pipe.h"
#include "plat/proc.h"
#include "plat/thread.h"
#include "winnt/jobctl.h"
#include "winnt/proc.h"
#include "winnt/signal.h"
#include "winnt/signum.h"

namespace qrn {

namespace {

using plat::DWORD;
using plat::HANDLE;

constexpr DWORD THREAD_ALL_ACCESS = 0x1F03FF;

// The job's tables, writable: the actions are the job-control thread's own.
jobCntlState &job() {
    // The cast reaches the same object that the event handlers in jobctl.cpp change, not a copy,
    // so a count or state set here takes effect there at once.
    return *const_cast<jobCntlState *>(jobCntlGetState_());
}

bool classOn(unsigned cls) {
    return (getLogClassMask() & cls) != 0;
}

// The local name of signal 1..19 ("SIGINT").
std::string localSigName(int sig) {
    // The names are separated by blanks and counted from 1. For a list "A B C", sig 2 steps over
    // "A" and its blank and returns "B". A number past the end of the list gives an empty string.
    const char *list = getSigNameList_();
    for (int i = 1; *list; ++i) {
        const char *end = std::strchr(list, ' ');
        std::size_t n = end ? std::size_t(end - list) : std::strlen(list);
        if (i == sig) return std::string(list, n);
        list += n;
        while (*list == ' ') ++list;
    }
    return std::string();
}

}  // namespace

// Suspends the threads one by one and goes on after a failure, so -1 means that at least one may
// still run. The state becomes JOB_STOPPED either way, which makes debugSleep have new threads
// suspended as they are reported.
int jobCntlStop() {
    jobCntlState &j = job();
    int rc = 0;
    for (int i = 0; i < j.nThreads; ++i) {
        jobThreadEnt &t = j.threads[i];
        // An entry has no handle when the watcher could not open the thread. One opened here stays
        // in the table, where jobCntlCont needs it to resume the thread and dropThread closes it.
        if (!t.hThread) t.hThread = plat::OpenThread(THREAD_ALL_ACCESS, FALSE, DWORD(t.tid));
        // A thread that ended before its creation was handled is not a failed suspension.
        if (!t.hThread) {
            if (plat::GetLastError() != plat::ERROR_INVALID_PARAMETER) rc = -1;
            continue;
        }
        // Windows counts suspensions per thread, so each successful stop needs its own continue
        // before the thread runs again.
        if (plat::SuspendThread(t.hThread) == DWORD(-1)) rc = -1;
    }
    if (classOn(LC_TRACE)) qn_log(LOG_DEBUG3, "jobCntlStop: Job suspended");
    j.state = JOB_STOPPED;
    return rc;
}

// Lowers each thread's suspend count by one. Resuming a thread that is not suspended changes
// nothing, so jobCntlKill can call this without looking at the state.
int jobCntlCont() {
    jobCntlState &j = job();
    int rc = 0;
    for (int i = 0; i < j.nThreads; ++i) {
        HANDLE h = j.threads[i].hThread;
        if (h && plat::ResumeThread(h) == DWORD(-1)) rc = -1;  // no handle: never suspended
    }
    if (classOn(LC_TRACE)) qn_log(LOG_DEBUG, "jobCntlCont: Job resumed");
    j.state = JOB_RUNNING;
    return rc;
}

namespace {

// The job's processes in the order a kill ends them: the root last. While the root lives,
// the orphans of the others come back to it, so that the sweep at the root's end finds every
// process the job made, those no scan has reached yet included.
std::vector<int> killOrder(const jobCntlState &j) {
    std::vector<int> order;
    order.reserve(std::size_t(j.nProcs));
    for (int i = 0; i < j.nProcs; ++i)
        if (j.procs[i].pid != j.rootPid) order.push_back(i);
    for (int i = 0; i < j.nProcs; ++i)
        if (j.procs[i].pid == j.rootPid) order.push_back(i);
    return order;
}

}  // namespace

// Ends the job's processes apart from pid; a pid that is not in the table spares none. Handles and
// entries stay in place, since the exit events that follow remove them and add their usage. A
// failed termination is only logged, and the result is still 0.
int jobCntlKillExcept(int, int pid) {
    jobCntlState &j = job();
    for (int i : killOrder(j)) {
        if (j.procs[i].pid == pid) continue;
        if (!plat::TerminateProcess(j.procs[i].hProcess, EXIT_KILLED_BY_LAYER))
            qn_log(LOG_ERR, "%s: TerminateProcess(%d) failed: %N", "jobCntlKillExcept",
                   j.procs[i].pid);
        else if (classOn(LC_TRACE))
            qn_log(LOG_DEBUG, "%s: Terminated process <%d>", "jobCntlKillExcept", j.procs[i].pid);
    }
    return 0;
}

// Escalates from SIGINT through SIGTERM to termination, with a wait after each step. The waits run
// debugSleep, so exits are handled and the tables shrink meanwhile. Returns 1 when the job ended
// during a wait, 2 when it was terminated here, and -1 when a signal could not be sent, which
// leaves the tables in use. A waitMs of 5000 allows about 15 seconds before termination.
int jobCntlKill(int waitMs) {
    jobCntlState &j = job();
    DWORD wait = waitMs < 0 ? 0 : DWORD(waitMs);
    int finished = 0;
    // A suspended thread cannot act on a posted message, so the job has to run before it is
    // signalled.
    jobCntlCont();
    if (jobCntlSig(SIGINT_) < 0) return -1;
    debugSleep(wait, &finished);
    if (finished) return 1;
    if (jobCntlSig(SIGTERM_) < 0) return -1;
    debugSleep(wait, &finished);
    if (finished) return 1;
    // Suspended threads start no further processes. The wait after this takes in creations already
    // reported, so killOrder, called after it, sees them too.
    jobCntlStop();
    debugSleep(wait, &finished);
    if (finished) return 1;
    for (int i : killOrder(j)) {
        HANDLE h = j.procs[i].hProcess;
        if (!plat::TerminateProcess(h, EXIT_KILLED_BY_LAYER))
            qn_log(LOG_ERR, "jobCntlKill: TerminateProcess failed: %N");
        // The usage is read between termination and CloseHandle because it needs the open handle.
        rusageRec ru{};
        if (getExitProcInfo(h, nullptr, &ru) == 0) {
            j.usage.ru_utime += ru.ru_utime;
            j.usage.ru_stime += ru.ru_stime;
        }
        plat::CloseHandle(h);
    }
    // The arrays stay allocated for freeTables. With both counts at zero, it will not close these
    // handles a second time.
    j.nProcs = 0;
    for (int i = 0; i < j.nThreads; ++i)
        if (j.threads[i].hThread) plat::CloseHandle(j.threads[i].hThread);
    j.nThreads = 0;
    if (classOn(LC_TRACE)) qn_log(LOG_DEBUG3, "jobCntlKill: Job is killed");
    j.state = JOB_KILLED;
    return 2;
}

// Delivers a signal as a window message registered under the signal's name: a program that
// registers the same name gets the same message number. Returns -1 for a signal that cannot be
// sent or when a post fails for a reason other than a missing queue.
int jobCntlSig(int sig) {
    const char *fn = "jobCntlSig";
    if (sig < 1 || sig > 19) {
        if (classOn(LC_TRACE)) qn_log(LOG_DEBUG, "%s: signal %d out of range", fn, sig);
        return -1;
    }
    std::string name = localSigName(sig);
    if (sig == SIGKILL_ || sig == SIGCONT_ || sig == SIGSTOP_) {
        qn_log(LOG_DEBUG, "%s: signal %d <%s> not catchable", fn, sig, name.c_str());
        return -1;
    }
    if (classOn(LC_SIGNAL)) qn_log(LOG_DEBUG, "%s: signal %d <%s>", fn, sig, name.c_str());
    plat::UINT msg = plat::RegisterWindowMessageA(name.c_str());
    if (msg == 0) {
        if (classOn(LC_TRACE))
            qn_log(LOG_DEBUG, "%s: RegisterWindowMessage <%s> failed", fn, name.c_str());
        return -1;
    }
    if (classOn(LC_SIGNAL))
        qn_log(LOG_DEBUG, "%s: signal %d <%s> maps to windows mesage %d", fn, sig, name.c_str(),
               int(msg));
    jobCntlState &j = job();
    int rc = 0;
    for (int i = 0; i < j.nThreads; ++i) {
        int tid = j.threads[i].tid;
        if (plat::PostThreadMessageA(DWORD(tid), msg, 0, 0)) {
            if (classOn(LC_SIGNAL))
                qn_log(LOG_DEBUG, "%s: message %d posted to thread %d", fn, int(msg), tid);
            continue;
        }
        DWORD err = plat::GetLastError();
        // Threads without a message queue, usual in console programs, do not count as failures. A
        // job made only of such threads returns 0 although nothing was delivered.
        if (err == plat::ERROR_INVALID_THREAD_ID) {
            if (classOn(LC_SIGNAL))
                qn_log(LOG_DEBUG,
                       "%s: PostThreadMessage failed for message %d, thread %d: no message queue",
                       fn, int(msg), tid);
            continue;
        }
        if (classOn(LC_TRACE))
            qn_log(LOG_DEBUG, "%s: PostThreadMessage failed for thread %d, message %d: %d", fn, tid,
                   int(msg), int(err));
        rc = -1;
    }
    if (classOn(LC_TRACE)) qn_log(LOG_DEBUG3, "%s: signal %d <%s> posted", fn, sig, name.c_str());
    return rc;
}

// Answers a usage request in three steps: a short text goes out, the client acknowledges, then the
// length-prefixed block follows. buf must hold 64 bytes. Returns 4 on success and -1 on failure,
// possibly after the text has been sent.
int jobCntlUsage(HANDLE pipe, char *buf) {
    const char *fn = "jobCntlUsage";
    jobCntlState &j = job();
    int n = std::snprintf(buf, 64, "%d %d", 1025, 1026);
    DWORD done = 0;
    if (!plat::WriteFile(pipe, buf, DWORD(n + 1), &done, nullptr)) {
        qn_log(LOG_ERR, "%s: WriteFile() failed: %M", fn);
        return -1;
    }
    jRusage ru{};
    // The job's totals hold the times of processes that have ended, and the live ones are added
    // below. Memory and swap start at zero, so they cover only processes still open.
    ru.utime = std::time_t(j.usage.ru_utime);
    ru.stime = std::time_t(j.usage.ru_stime);
    // The extra process is the one whose pid is jobId; it takes the first row, and table entry i
    // goes to row i + 1.
    ru.npids = j.nProcs + 1;
    ru.nthreads = j.nThreads + 1;
    ru.npgids = 1;
    std::vector<jRusagePid> pids(std::size_t(ru.npids));
    std::int32_t pgid = j.jobId;
    ru.pidInfo = pids.data();
    ru.pgid = &pgid;
    auto add = [&ru](const rusageRec &r) {
        ru.utime += std::time_t(r.ru_utime);
        ru.stime += std::time_t(r.ru_stime);
        ru.mem += std::int32_t(r.ru_maxrss);
        ru.swap += std::int32_t(r.ru_nswap);
    };
    pids[0] = jRusagePid{j.jobId, 0, j.jobId, 0};
    HANDLE self = plat::OpenProcess(plat::PROCESS_QUERY_INFORMATION, FALSE, DWORD(j.jobId));
    if (!self) {
        qn_log(LOG_ERR, "%s: OpenProcess(%d) failed: %d", fn, j.jobId, int(plat::GetLastError()));
        return -1;
    }
    rusageRec r{};
    if (getExitProcInfo(self, nullptr, &r) == 0) add(r);
    plat::CloseHandle(self);
    for (int i = 0; i < j.nProcs; ++i) {
        pids[std::size_t(i) + 1] = jRusagePid{j.procs[i].pid, 0, j.jobId, 0};
        r = rusageRec{};
        // A process whose usage cannot be read keeps its row but adds nothing to the totals.
        if (getExitProcInfo(j.procs[i].hProcess, nullptr, &r) == 0)
            add(r);
        else
            qn_log(LOG_ERR, "%s: getExitProcInfo failed numProc=%d\n", fn, i);
    }
    char ack[64];
    // The client acknowledges at once; one that does not must not hold the job's thread.
    if (!sigCntlAwaitMsg_(pipe, CNTL_REQUEST_WAIT_MS) ||
        !plat::ReadFile(pipe, ack, sizeof ack, &done, nullptr)) {
        qn_log(LOG_ERR, "%s: ReadFile failed: %M", fn);
        return -1;
    }
    // Two processes in the table make npids 3, so size is 48 + 4 + 128 = 180 and the block takes
    // 184 bytes.
    std::size_t size = 16 * std::size_t(ru.npids) + 4 * std::size_t(ru.npgids) + 128;
    auto *block = static_cast<char *>(std::calloc(1, size + 4));
    if (!block) {
        qn_log(LOG_ERR, "%s: malloc failed:%d", fn, int(size));
        return -1;
    }
    // The prefix is the size without its own four bytes, lowest byte first: 180 is sent as B4 00
    // 00 00.
    for (int i = 0; i < 4; ++i) block[i] = char((std::uint32_t(size) >> (8 * i)) & 0xFF);
    setJRusageToBuf(&ru, block + 4);
    bool ok = plat::WriteFile(pipe, block, DWORD(size + 4), &done, nullptr) && done == size + 4;
    std::free(block);
    if (!ok) {
        qn_log(LOG_ERR, "%s: WriteFile failed to send rusage: %d", fn, int(plat::GetLastError()));
        return -1;
    }
    if (classOn(LC_TRACE)) qn_log(LOG_DEBUG, "%s: jobCntlUsage successful", fn);
    return 4;
}

}  // namespace qrn
