/*
 * Carries signal, job-control and usage requests between processes as short text messages over
 * named pipes, one request per connection. The client side opens the target's pipe, sends the
 * request and reads an answer that repeats the request number on success; a usage request then
 * goes on to a binary block. The serving side is polled: it finds a client whose message has
 * arrived, decides by pipe kind and request, runs a handler or job action, answers and
 * disconnects. Process pipes take their allowed users from globals filled at the first handler
 * install, job pipes from the job that job control must set beforehand.
 */
#include "winnt/signal.h"

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "base/error.h"
#include "base/log.h"
#include "net/xdr.h"
#include "plat/os.h"
#include "plat/pipe.h"
#include "plat/proc.h"
#include "plat/sec.h"
#include "plat/thread.h"
#include "winnt/jobobj.h"
#include "winnt/proc.h"
#include "winnt/signum.h"
#include "winnt/thrwrap.h"

namespace qrn {

namespace {

using plat::DWORD;
using plat::HANDLE;

// Usable signals are 1 to 31; number 0 is reserved for the client's probe that only opens the
// pipe.
constexpr int kSigSlots = 32;
constexpr DWORD kPipeTimeoutMs = 30000;
// The first wait on a busy pipe; each further wait is 1 ms longer, until kBusyBudgetMs is used up.
constexpr DWORD kBusyFirstWaitMs = 1000;
constexpr DWORD kBusyBudgetMs = 30000;
constexpr DWORD kReadSliceMs = 10;
constexpr unsigned kHandlerStack = 4096;
constexpr int kUserLen = 512;

// The process pipe and the users allowed to send it requests (under g_pipeLock).
std::mutex g_pipeLock;
// 0 until the first handler install succeeds. createCntlPipe_ turns its failures into 0, so 0 can
// stand for "no pipe yet".
HANDLE g_procPipe = 0;
// Both hold the same name, the user running this process; there are two because
// checkPipeClientUser compares against a pair, which a job pipe fills with two separate users.
char g_procUser1[kUserLen];
char g_procUser2[kUserLen];

// The job the job pipe serves (set by job control's thread, which alone serves that pipe).
std::mutex g_jobLock;
// A shallow copy: the state word and user names stay the caller's, and must live until
// sigCntlSetJob_ replaces or clears the job.
sigCntlJob g_job;
bool g_jobSet = false;

bool traceOn() {
    return (getLogClassMask() & LC_TRACE) != 0;
}

// Adapts sigCntlPipeChk to the callback that procSetCntlPipe_ takes. Mode 1 selects the rules of a
// process pipe, and the client has its answer by then, so the result is dropped.
void servePipe(HANDLE pipe) {
    (void)sigCntlPipeChk(pipe, 1);
}

// Runs in a thread of its own for one signal. The number travels inside the pointer argument, so
// there is nothing to free. The slot is read again here, so a handler replaced since the request
// was checked is the one that runs, and one reset to 0 or PROC_SIG_REAP is not called as an
// address.
void handlerTrampoline(void *arg) {
    int sig = static_cast<int>(reinterpret_cast<std::intptr_t>(arg));
    std::intptr_t h = procGetSigSlot_(sig);
    if (h != 0 && h != PROC_SIG_REAP) reinterpret_cast<procSigHandler>(h)(sig);
}

// Writes the low byte first whatever the host's byte order. Going through unsigned keeps the
// shifts well defined for negative values: -2 becomes fe ff ff ff.
void putWord(char *p, std::int32_t v) {
    auto u = static_cast<std::uint32_t>(v);
    p[0] = char(u & 0xff);
    p[1] = char((u >> 8) & 0xff);
    p[2] = char((u >> 16) & 0xff);
    p[3] = char((u >> 24) & 0xff);
}

// Reads the bytes as unsigned char, since a signed char of 0x80 or more would be sign-extended and
// spoil the higher bytes.
std::uint32_t getWord(const char *p) {
    auto b = reinterpret_cast<const unsigned char *>(p);
    return std::uint32_t(b[0]) | std::uint32_t(b[1]) << 8 | std::uint32_t(b[2]) << 16 |
           std::uint32_t(b[3]) << 24;
}

// Reads up to four decimal numbers as "%d %d %d %d" does: each may follow any white space
// (or none), and the first text that is not a number ends them. The count read, or -1 when a
// number does not fit an int.
int parseNumbers(const char *text, int out[4]) {
    // For example "1033 7 0 412" gives 4 and "1024 7 0" gives 3. Entries of out past the count are
    // left as they were, so a caller that reads them must preset them.
    int n = 0;
    const char *p = text;
    while (n < 4) {
        char *end = nullptr;
        // strtol sets errno on overflow but does not clear it on success, so an old ERANGE would
        // reject a good number.
        errno = 0;
        long v = std::strtol(p, &end, 10);
        if (end == p) break;
        // Both tests are needed: where long is 32 bits overflow shows up as ERANGE, where it is 64
        // bits a number too big for int is still a valid long.
        if (errno == ERANGE || v < INT_MIN || v > INT_MAX) return -1;
        out[n++] = static_cast<int>(v);
        p = end;
    }
    return n;
}

// Whether the connected client's message is there (a failed look counts: the read reports it).
bool requestThere(HANDLE pipe) {
    // Peeking leaves the message in the pipe for readMsg.
    DWORD avail = 0;
    return !plat::PeekNamedPipe(pipe, nullptr, 0, nullptr, &avail, nullptr) || avail > 0;
}

// Pipes whose connected client has sent nothing yet, with the time it was first seen.
std::mutex g_silentLock;
// Allocated once and not destroyed, so a serving thread still running while the process exits
// finds the map alive.
std::map<HANDLE, std::uint64_t> &g_silentSince = *new std::map<HANDLE, std::uint64_t>;

// A steady clock, so setting the system time neither cuts a client's wait short nor stretches it.
std::uint64_t nowMs() {
    return std::uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::steady_clock::now().time_since_epoch())
                             .count());
}

// True once the pipe's client has been silent for the whole wait since it was first seen.
bool silentTooLong(HANDLE pipe) {
    std::lock_guard<std::mutex> lk(g_silentLock);
    // emplace keeps an existing entry, so the time stays that of the first look. A client first
    // seen at 5000 is given more time at 6000 and is too late from 7000 on, with the limit of 2000
    // ms.
    auto at = g_silentSince.emplace(pipe, nowMs()).first;
    return nowMs() - at->second >= CNTL_REQUEST_WAIT_MS;
}

// Must run before the handle takes its next client, which would otherwise inherit the old start
// time and be cut off early.
void forgetSilent(HANDLE pipe) {
    std::lock_guard<std::mutex> lk(g_silentLock);
    g_silentSince.erase(pipe);
}

bool writeMsg(HANDLE pipe, const char *text) {
    DWORD n = 0;
    // The terminating NUL is part of the message, hence the 1 added; a short write counts as
    // failure.
    DWORD len = static_cast<DWORD>(std::strlen(text) + 1);
    return plat::WriteFile(pipe, text, len, &n, nullptr) && n == len;
}

// Reads one message of at most 64 bytes, NUL-terminated; false when the read failed or was
// empty.
bool readMsg(HANDLE pipe, char (&buf)[CNTL_MSG_MAX + 1]) {
    // The buffer has one byte more than is read, which leaves room for the NUL even after a full
    // 64-byte message. In message mode a longer message makes ReadFile fail, so it is refused
    // rather than cut.
    DWORD n = 0;
    if (!plat::ReadFile(pipe, buf, CNTL_MSG_MAX, &n, nullptr) || n == 0) return false;
    buf[n] = '\0';
    return true;
}

}  // namespace

// ---- handlers -----------------------------------------------------------------------------

std::intptr_t procSignal_(int sig, std::intptr_t handler) {
    if (sig == SIGCHLD_) return procExchangeSigSlot_(sig, handler);
    if (sig < 1 || sig >= kSigSlots) return 0;
    {
        std::lock_guard<std::mutex> lk(g_pipeLock);
        // The lock is held from this test until the pipe is handed over, so two threads installing
        // their first handlers create one pipe. After a failure g_procPipe is still 0 and the next
        // call tries again.
        if (g_procPipe == 0) {
            char user[kUserLen];
            DWORD size = sizeof user;
            if (!plat::GetUserNameA(user, &size)) return -1;
            char name[64];
            // sigCntlRequest_ builds the same name from the target's process id; the two formats
            // must stay alike.
            std::snprintf(name, sizeof name, "\\\\.\\pipe\\%s.%d", "QRNPTCntl",
                          int(plat::GetCurrentProcessId()));
            HANDLE pipe = createCntlPipe_(name);
            if (pipe == 0) return -1;
            // The names must be in place before procSetCntlPipe_ hands the pipe over, because
            // sigCntlServe compares clients with them.
            std::memcpy(g_procUser1, user, sizeof user);
            std::memcpy(g_procUser2, user, sizeof user);
            g_procPipe = pipe;
            // The manager serves the pipe from now on, waking at least every second (this
            // starts its thread when it was not running yet).
            procSetCntlPipe_(pipe, servePipe);
        }
    }
    // Reached only once the pipe exists, so a failed setup leaves the previous handler in its
    // slot.
    return procExchangeSigSlot_(sig, handler);
}

// ---- the client side ----------------------------------------------------------------------

int sigCntlRequest_(const char *host, int id, int sparePid, int request, jRusage *usage, int option,
                    int options) {
    static const char fn[] = "sigCntlRequest_";
    if (request == CNTL_REQ_USAGE && usage == nullptr) return CNTL_ST_BAD;
    const char *prefix = (options & CNTL_TO_JOB) ? "QRNJobCntl" : "QRNPTCntl";
    char name[1024];
    int nl = host ? std::snprintf(name, sizeof name, "\\\\%s\\pipe\\%s.%d", host, prefix, id)
                  : std::snprintf(name, sizeof name, "\\\\.\\pipe\\%s.%d", prefix, id);
    // snprintf returns the length without the NUL, so a length equal to the buffer size already
    // means a cut name.
    if (nl < 0 || size_t(nl) >= sizeof name) {
        qn_log(LOG_ERR, "%s: host name too long", fn);
        return -1;
    }
    HANDLE pipe = plat::INVALID_HANDLE_VALUE;
    std::uint64_t start = plat::monotonicMillis();
    // Loops until the pipe opens, an error other than busy comes up, or the time budget is spent.
    for (DWORD wait = kBusyFirstWaitMs;; ++wait) {
        pipe = plat::CreateFileA(name, plat::GENERIC_READ | plat::GENERIC_WRITE, 0, nullptr,
                                 plat::OPEN_EXISTING, 0, 0);
        if (pipe != plat::INVALID_HANDLE_VALUE) break;
        bool retry = false;
        if (plat::GetLastError() == plat::ERROR_PIPE_BUSY) {
            // Busy: wait for an instance, the waits growing by 1 ms, 30 s in all.
            std::uint64_t spent = plat::monotonicMillis() - start;
            if (spent < kBusyBudgetMs) {
                // The last wait is cut to what is left of the budget: after 29500 ms it is at most
                // 500 ms.
                DWORD left = DWORD(kBusyBudgetMs - spent);
                plat::WaitNamedPipeA(name, wait < left ? wait : left);
                // Opens again whatever the wait returned: another client may have taken the free
                // instance first, and the budget test ends the loop.
                retry = true;
            } else {
                // Puts the busy code back as the last error for the trace line below.
                plat::SetLastError(plat::ERROR_PIPE_BUSY);
            }
        }
        if (!retry) {
            if (traceOn())
                qn_log(LOG_DEBUG,
                       "sigCntlRequest_: Can't open pipe <%s>: %N or the file was deleted when "
                       "corresponding job<PID = %d> was killed",
                       name, id);
            return -1;
        }
    }
    int result = 0;
    char *block = nullptr;
    // A block that runs once, so that each break reaches the free and the close at the end.
    do {
        // A probe: that the pipe could be opened is the whole answer, and nothing is sent.
        if (request == 0) break;
        // A client handle starts out in byte mode. In message mode one read returns at most one
        // message, which the answer and the size word below depend on.
        DWORD mode = plat::PIPE_READMODE_MESSAGE;
        if (!plat::SetNamedPipeHandleState(pipe, &mode, nullptr, nullptr)) {
            qn_log(LOG_ERR, "%s: SetNamePipeHandleState(%s) failed: %N", fn, name);
            result = CNTL_ST_FAILED;
            break;
        }
        char msg[CNTL_MSG_MAX + 1];
        if (sparePid != 0)
            std::snprintf(msg, sizeof msg, "%d %d %d %d", CNTL_MSG_KILL_SPARE, request, option,
                          sparePid);
        else
            std::snprintf(msg, sizeof msg, "%d %d %d", CNTL_MSG_REQUEST, request, option);
        if (!writeMsg(pipe, msg)) {
            qn_log(LOG_ERR, "%s: WriteFile(%s, %s) failed: %N", fn, name, msg);
            result = CNTL_ST_FAILED;
            break;
        }
        char answer[CNTL_MSG_MAX + 1];
        if (!readMsg(pipe, answer)) {
            qn_log(LOG_ERR, "%s: ReadFile(%s) failed: %N", fn, name);
            result = CNTL_ST_FAILED;
            break;
        }
        int nums[4];
        // Also covers the -1 that parseNumbers gives for a number out of range.
        if (parseNumbers(answer, nums) < 2 || nums[0] != CNTL_MSG_ANSWER) {
            result = CNTL_ST_FAILED;
            break;
        }
        // Success is the request number itself. For a kill, request 7, "1025 7" gives 0, "1025
        // 1028" gives 1028 and "1025 1030" gives 1025.
        if (nums[1] != request) {
            result =
                nums[1] == CNTL_ST_NOTHING || nums[1] == CNTL_ST_DENIED ? nums[1] : CNTL_MSG_ANSWER;
            break;
        }
        if (request != CNTL_REQ_USAGE) break;
        // The usage answer has two stages: after the text answer the client acknowledges, then
        // reads the block.
        std::snprintf(msg, sizeof msg, "%d %d", CNTL_MSG_ANSWER, CNTL_MSG_USAGE_ACK);
        if (!writeMsg(pipe, msg)) {
            qn_log(LOG_ERR, "%s: WriteFile ask JRusage failed: %d", fn, int(plat::GetLastError()));
            result = CNTL_ST_FAILED;
            break;
        }
        char sizeWord[4];
        DWORD n = 0;
        // The size and the block come as one message: more data after the size is no error.
        if ((!plat::ReadFile(pipe, sizeWord, 4, &n, nullptr) &&
             plat::GetLastError() != plat::ERROR_MORE_DATA) ||
            n != 4) {
            qn_log(LOG_ERR, "%s: ReadFile() reading msg size: %d, err=%d", fn, int(n),
                   int(plat::GetLastError()));
            result = CNTL_ST_FAILED;
            break;
        }
        std::uint32_t size = getWord(sizeWord);
        // The size comes from the peer, so it is bounded before the allocation; the bound also
        // keeps size + 4 from wrapping round.
        if (size > CNTL_USAGE_MAX) {
            qn_log(LOG_ERR, "%s: ReadFile() reading msg size: %d, err=%d", fn, int(n), 13);
            result = CNTL_ST_FAILED;
            break;
        }
        // The size word and the bytes after it are joined again in one buffer, the layout
        // setBufToJRusage expects.
        block = static_cast<char *>(std::malloc(size + 4));
        if (block == nullptr) {
            qn_log(LOG_ERR, "%s: malloc failed to allocate msg buffer, err=%d", fn, errno);
            result = CNTL_ST_FAILED;
            break;
        }
        std::memcpy(block, sizeWord, 4);
        n = 0;
        // Reads the rest of the same message. A size of 0 skips the read and is then refused by
        // setBufToJRusage as too short.
        if (size > 0 && (!plat::ReadFile(pipe, block + 4, size, &n, nullptr) || n != size)) {
            qn_log(LOG_ERR, "%s: ReadFile JRusage failed: %d", fn, int(plat::GetLastError()));
            result = CNTL_ST_FAILED;
            break;
        }
        if (setBufToJRusage(block, usage) != 0) result = CNTL_ST_FAILED;
    } while (false);
    // setBufToJRusage copies what it keeps into arrays of its own, so the block can go on success
    // too; it is still null when the exchange ended early.
    std::free(block);
    plat::CloseHandle(pipe);
    return result;
}

int procSendSignal_(int id, int sparePid, int sig, int option, int options) {
    // 0 is let through as the probe that only tests whether the target's pipe opens.
    if (sig < 0 || sig > 31) return 3;
    if (getLogClassMask() & LC_SIGNAL)
        qn_log(LOG_DEBUG, "procSendSignal_: Send %d to job %d", sig, id);
    int rc = sigCntlRequest_(nullptr, id, sparePid, sig, nullptr, option, options);
    // CNTL_ST_NOTHING means the job is already in the wanted state, so it counts as success.
    return rc == 0 || rc == CNTL_ST_NOTHING ? 0 : -1;
}

int procSendSignalTo_(int id, int sig, int option, int options) {
    return procSendSignal_(id, 0, sig, option, options);
}

int procGetRusage_(int jobId, jRusage *usage, int options) {
    if (!(options & CNTL_TO_JOB)) {
        qn_log(LOG_ERR, "%s: Invalid option. options - 0x%x", "procGetRusage_", unsigned(options));
        return -1;
    }
    if (usage == nullptr) return -1;
    if (sigCntlRequest_(nullptr, jobId, 0, CNTL_REQ_USAGE, usage, 0, options) == 0) return 0;
    return getJRusageForPid_(unsigned(jobId), usage) ? 0 : -1;
}

// ---- the server side ----------------------------------------------------------------------

HANDLE createCntlPipe_(const char *name) {
    plat::SECURITY_DESCRIPTOR sd;
    // A DACL that is present but null grants access to everyone. Clients under other users can
    // therefore connect, and the decision is left to the user check made for each request.
    if (!plat::InitializeSecurityDescriptor(&sd, plat::SECURITY_DESCRIPTOR_REVISION) ||
        !plat::SetSecurityDescriptorDacl(&sd, 1, nullptr, 0))
        return 0;
    // The final 0 keeps child processes from inheriting the pipe handle. The descriptor may live
    // on the stack because it is needed only during the create call.
    plat::SECURITY_ATTRIBUTES sa{sizeof sa, &sd, 0};
    HANDLE h = plat::CreateNamedPipeA(
        name, plat::PIPE_ACCESS_DUPLEX,
        plat::PIPE_TYPE_MESSAGE | plat::PIPE_READMODE_MESSAGE | plat::PIPE_NOWAIT,
        plat::PIPE_UNLIMITED_INSTANCES, CNTL_MSG_MAX, CNTL_MSG_MAX, kPipeTimeoutMs, &sa);
    return h == plat::INVALID_HANDLE_VALUE ? 0 : h;
}

int sigCntlPipeChk(HANDLE pipe, int mode) {
    // With a no-wait pipe this call returns at once. ERROR_PIPE_CONNECTED is no failure: the
    // client opened the pipe before the call.
    if (plat::ConnectNamedPipe(pipe, nullptr) ||
        plat::GetLastError() == plat::ERROR_PIPE_CONNECTED) {
        // The request of a client that has not sent it yet is looked for on the next turn:
        // no client holds the serving thread.
        if (!requestThere(pipe) && !silentTooLong(pipe)) return 0;
        forgetSilent(pipe);
        if (traceOn()) qn_log(LOG_DEBUG3, "sigCntlPipeChk: Pipe connected");
        // Blocking mode for the exchange, so that reads and writes complete; no-wait mode has to
        // be back before the next poll, or ConnectNamedPipe would hold the thread until a client
        // came.
        DWORD wait = plat::PIPE_READMODE_MESSAGE | plat::PIPE_WAIT;
        plat::SetNamedPipeHandleState(pipe, &wait, nullptr, nullptr);
        int rc = sigCntlServe(pipe, mode);
        DWORD nowait = plat::PIPE_READMODE_MESSAGE | plat::PIPE_NOWAIT;
        plat::SetNamedPipeHandleState(pipe, &nowait, nullptr, nullptr);
        // The instance cannot take another client until it is disconnected from this one.
        plat::DisconnectNamedPipe(pipe);
        if (traceOn()) qn_log(LOG_DEBUG3, "sigCntlPipeChk: Pipe disconnected");
        return rc >= 1 ? rc : rc == -1 ? -1 : 0;
    }
    // The client has closed its end without being served, as a probe with request 0 does.
    // Disconnecting frees the instance for the next one.
    if (plat::GetLastError() == plat::ERROR_NO_DATA) {
        forgetSilent(pipe);
        plat::DisconnectNamedPipe(pipe);
    }
    return 0;
}

bool sigCntlAwaitMsg_(HANDLE pipe, DWORD ms) {
    // The pipe is looked at before the time is compared, so even ms = 0 gives one look. With ms =
    // 25 the looks come at about 0, 10, 20 and 30 ms.
    std::uint64_t end = nowMs() + ms;
    for (;;) {
        if (requestThere(pipe)) return true;
        if (nowMs() >= end) return false;
        plat::Sleep(kReadSliceMs);
    }
}

namespace {

// The user check of a request: 0 allowed; else the status to answer (1028 denied, 1029 failed).
int userCheck(HANDLE pipe, const char *user1, const char *user2, int *result) {
    // A denial leaves *result alone, so sigCntlServe returns 0 for it: the request was handled,
    // with a refusal. Only a check that could not be made sets -1.
    int rc = checkPipeClientUser(pipe, user1, user2);
    if (rc == 0) return 0;
    if (rc == 1) {
        if (traceOn()) qn_log(LOG_DEBUG3, "sigCntlServe: Request denied");
        return CNTL_ST_DENIED;
    }
    *result = -1;
    return CNTL_ST_FAILED;
}

// The status an action's result gives (4: the action answered by itself).
int statusOf(int actionResult, int request) {
    // Other results echo the request number, which the client takes as success; a kill that
    // returned 2 is therefore answered "1025 7".
    if (actionResult == -1) return CNTL_ST_FAILED;
    if (actionResult == 1) return CNTL_ST_JOB_ENDED;
    return request;
}

}  // namespace

// Reads one request, picks its action by mode and number, and sends one answer. Two values are
// kept apart: status is the number sent to the client, result is what the caller gets. A malformed
// request, for instance, is answered 1030 while result stays 0.
int sigCntlServe(HANDLE pipe, int mode) {
    char buf[CNTL_MSG_MAX + 1];
    int result = 0;
    int status;
    int request = 0;
    bool answered = false;
    // Only a request that has arrived is read: a silent client never holds the serving thread.
    if (!requestThere(pipe) || !readMsg(pipe, buf)) {
        status = CNTL_ST_FAILED;
        result = -1;
    } else {
        // Preset to 0, so numbers missing from a short message have a defined value.
        int nums[4] = {0, 0, 0, 0};
        int n = parseNumbers(buf, nums);
        int type = nums[0], option = nums[2], pid = 0;
        request = nums[1];
        // Type and count must agree: "1033 7 5" has three numbers but the four-number type, and is
        // answered CNTL_ST_BAD.
        bool ok = (n == 4 && type == CNTL_MSG_KILL_SPARE) || (n == 3 && type == CNTL_MSG_REQUEST);
        // A spare pid of 0 means that nobody is spared, and the request is handled like an
        // ordinary one. Any other pid makes sense only with a kill.
        if (n == 4) pid = nums[3];
        if (!ok) {
            status = CNTL_ST_BAD;
        } else if (pid != 0 && request != SIGKILL_) {
            status = CNTL_ST_FAILED;
            result = -1;
        } else {
            if (traceOn()) qn_log(LOG_DEBUG3, "sigCntlServe: Handle request %d", request);
            sigCntlJob job{};
            bool haveJob = false;
            if (mode == 0) {
                // Copied under the lock, which is released before an action runs, so an action may
                // call sigCntlSetJob_ without deadlocking on this mutex.
                std::lock_guard<std::mutex> lk(g_jobLock);
                haveJob = g_jobSet;
                job = g_job;
            }
            char user1[kUserLen], user2[kUserLen];
            if (mode != 0) {
                std::lock_guard<std::mutex> lk(g_pipeLock);
                std::memcpy(user1, g_procUser1, sizeof user1);
                std::memcpy(user2, g_procUser2, sizeof user2);
            } else {
                std::snprintf(user1, sizeof user1, "%s",
                              haveJob && job.firstUser ? job.firstUser : "");
                std::snprintf(user2, sizeof user2, "%s",
                              haveJob && job.secondUser ? job.secondUser : "");
            }
            // Without a state pointer this is 0, which equals neither running nor stopped, so both
            // stop and continue reach their action.
            int state = haveJob && job.state ? *job.state : 0;
            if (mode == 0 && !haveJob) {
                status = CNTL_ST_FAILED;  // no job behind the pipe
                result = -1;
            } else if (request == SIGSTOP_ || request == SIGCONT_) {
                bool stop = request == SIGSTOP_;
                if (mode != 0) {
                    if (traceOn())
                        qn_log(LOG_DEBUG3,
                               "sigCntlServe: Signal %d of a process is not supported now",
                               request);
                    status = CNTL_ST_BAD;
                } else if (state == (stop ? CNTL_JOB_STOPPED : CNTL_JOB_RUNNING)) {
                    // The job is already where the request would take it, so no action runs.
                    status = CNTL_ST_NOTHING;
                } else if ((status = userCheck(pipe, user1, user2, &result)) == 0) {
                    result = stop ? jobCntlStop() : jobCntlCont();
                    status = statusOf(result, request);
                }
            } else if (request == SIGKILL_) {
                if ((status = userCheck(pipe, user1, user2, &result)) == 0) {
                    if (mode != 0) {
                        if (traceOn()) qn_log(LOG_DEBUG3, "sigCntlServe: This process is killed");
                        // The answer has to go out before ExitProcess, which does not return;
                        // otherwise the client would see a failed read instead of success.
                        std::snprintf(buf, sizeof buf, "%d %d", CNTL_MSG_ANSWER, SIGKILL_);
                        writeMsg(pipe, buf);
                        plat::ExitProcess(EXIT_KILLED_BY_LAYER);
                    }
                    // option is handed on to the job action; for jobCntlKill it is the wait in
                    // milliseconds.
                    result = pid != 0 ? jobCntlKillExcept(option, pid) : jobCntlKill(option);
                    status = statusOf(result, request);
                }
            } else if (request == CNTL_REQ_USAGE) {
                if (mode != 0) {
                    status = CNTL_ST_BAD;
                } else if ((status = userCheck(pipe, user1, user2, &result)) == 0) {
                    // Checked like every other request: the pipe is open to every user.
                    result = jobCntlUsage(pipe, buf);
                    // The action has already written the client's answer, so the common answer at
                    // the end is suppressed and the caller gets 0.
                    if (result == 4) {
                        answered = true;
                        result = 0;
                    }
                    status = statusOf(result, request);
                }
            } else if (mode != 0) {
                if ((status = userCheck(pipe, user1, user2, &result)) == 0) {
                    if (request < 1 || request >= kSigSlots) {
                        status = CNTL_ST_BAD;
                    } else {
                        // With no handler, or only the reap marker, nothing is run and the sender
                        // still gets a success answer.
                        std::intptr_t h = procGetSigSlot_(request);
                        if (h != 0 && h != PROC_SIG_REAP) {
                            // The handler gets its own thread, so a slow one does not hold up the
                            // serving thread. The answer thus says that the handler was started,
                            // not that it has finished.
                            HANDLE th = beginThread_(
                                handlerTrampoline, kHandlerStack,
                                reinterpret_cast<void *>(static_cast<std::intptr_t>(request)));
                            if (th == -1 || th == 0)
                                result = -1;
                            else
                                plat::CloseHandle(th);
                        }
                        status = statusOf(result, request);
                    }
                }
            } else if ((status = userCheck(pipe, user1, user2, &result)) == 0) {
                result = jobCntlSig(request);
                status = statusOf(result, request);
            }
        }
    }
    // Failed reads and refusals are answered here too, so a waiting client is not left without a
    // reply.
    if (!answered) {
        std::snprintf(buf, sizeof buf, "%d %d", CNTL_MSG_ANSWER, status);
        writeMsg(pipe, buf);
    }
    return result;
}

int checkPipeClientUser(HANDLE pipe, const char *user1, const char *user2) {
    // From here until RevertToSelf the thread acts as the client, which is what makes GetUserNameA
    // return the client's name. Windows allows this only after data has been read from the pipe,
    // so the request must be read before the check.
    if (!plat::ImpersonateNamedPipeClient(pipe)) {
        qn_log(LOG_ERR, "%s: %s() failed, %N.", "checkPipeClientUser",
               "ImpersonateNamedPipeClient");
        return -1;
    }
    char name[kUserLen];
    DWORD size = sizeof name;
    bool ok = plat::GetUserNameA(name, &size);
    // Logged before the revert, which could replace the last error that the message reports.
    if (!ok) qn_log(LOG_ERR, "%s: %s() failed, %N.", "checkPipeClientUser", "GetUserNameA");
    // Reverts before the outcome of the name query is judged, so a failed query does not leave the
    // thread impersonating.
    if (!plat::RevertToSelf()) {
        qn_log(LOG_ERR, "%s: %s() failed, %N.", "checkPipeClientUser", "RevertToSelf");
        plat::ExitProcess(86);
    }
    if (!ok) return -1;
    // A null name matches nobody.
    if ((user1 && std::strcmp(name, user1) == 0) || (user2 && std::strcmp(name, user2) == 0))
        return 0;
    return 1;
}

// ---- the usage block ----------------------------------------------------------------------

void setJRusageToBuf(const jRusage *u, char *buffer) {
    // Writes the pipe form without the size word, which the sender puts in front. Seven fixed
    // words, 8 bytes per process and 4 per group: 2 processes and 1 group take 28 + 16 + 4 = 48
    // bytes of the stated 164. The order must match setBufToJRusage.
    if (u == nullptr || buffer == nullptr) return;
    char *p = buffer;
    putWord(p, u->mem), p += 4;
    putWord(p, u->swap), p += 4;
    // Times travel as 32-bit words.
    putWord(p, std::int32_t(u->utime)), p += 4;
    putWord(p, std::int32_t(u->stime)), p += 4;
    putWord(p, u->npids), p += 4;
    for (int i = 0; i < u->npids; ++i) {
        // A missing array is written as zeros, so the layout still agrees with the count before
        // it.
        putWord(p, u->pidInfo ? u->pidInfo[i].pid : 0), p += 4;
        putWord(p, u->pidInfo ? u->pidInfo[i].pgid : 0), p += 4;
    }
    putWord(p, u->npgids), p += 4;
    for (int i = 0; i < u->npgids; ++i) putWord(p, u->pgid ? u->pgid[i] : 0), p += 4;
    putWord(p, u->nthreads);
}

int setBufToJRusage(const char *buffer, jRusage *u) {
    static const char fn[] = "setBufToJRusage";
    if (buffer == nullptr || u == nullptr) return -1;
    // The smallest valid form is seven words, 28 bytes: five before the process list, then the
    // group count and the thread count.
    std::uint32_t size = getWord(buffer);
    // The peer states the size: it is capped, and every count is checked against it before
    // anything is allocated or read.
    if (size > CNTL_USAGE_MAX || size < 7 * 4) return -1;
    const char *p = buffer + 4;
    const char *end = p + size;
    // Takes the next word only when four bytes are left, so p does not pass end.
    auto word = [&](std::int32_t *out) {
        if (end - p < 4) return false;
        *out = std::int32_t(getWord(p));
        p += 4;
        return true;
    };
    std::int32_t mem, swap, ut, st, npids, npgids, nthreads;
    if (!word(&mem) || !word(&swap) || !word(&ut) || !word(&st) || !word(&npids)) return -1;
    // Divides the space left instead of multiplying the count, so a huge count cannot overflow:
    // with 40 bytes left, 5 pairs are accepted and 6 refused.
    if (npids < 0 || (end - p) / 8 < npids) return -1;
    // The first pass only notes where the arrays lie; they are copied once the whole layout has
    // been checked.
    const char *pids = p;
    p += 8L * npids;
    if (!word(&npgids) || npgids < 0 || (end - p) / 4 < npgids) return -1;
    const char *pgids = p;
    p += 4L * npgids;
    // Bytes after this word are ignored, since the sender pads the block with zeros.
    if (!word(&nthreads)) return -1;
    jRusagePid *pidInfo = nullptr;
    std::int32_t *pg = nullptr;
    // A count of 0 leaves its array pointer null.
    if (npids > 0) {
        pidInfo = static_cast<jRusagePid *>(std::calloc(size_t(npids), sizeof *pidInfo));
        if (pidInfo == nullptr) {
            qn_log(LOG_ERR, "%s: mallc: %M", fn);
            return -1;
        }
    }
    if (npgids > 0) {
        pg = static_cast<std::int32_t *>(std::calloc(size_t(npgids), sizeof *pg));
        if (pg == nullptr) {
            qn_log(LOG_ERR, "%s: malloc: %M", fn);
            // Failure must leave nothing allocated, so the first array is released as well.
            std::free(pidInfo);
            return -1;
        }
    }
    for (int i = 0; i < npids; ++i) {
        pidInfo[i].pid = std::int32_t(getWord(pids + 8 * i));
        pidInfo[i].ppid = 0;
        pidInfo[i].pgid = std::int32_t(getWord(pids + 8 * i + 4));
        pidInfo[i].jobid = 0;
    }
    for (int i = 0; i < npgids; ++i) pg[i] = std::int32_t(getWord(pgids + 4 * i));
    // *u is written only after everything has succeeded. Arrays it held before are overwritten,
    // not freed, so the caller must release them first.
    u->mem = mem;
    u->swap = swap;
    u->utime = ut;
    u->stime = st;
    u->npids = npids;
    u->pidInfo = pidInfo;
    u->npgids = npgids;
    u->pgid = pg;
    u->nthreads = nthreads;
    return 0;
}

void sigCntlSetJob_(const sigCntlJob *job) {
    std::lock_guard<std::mutex> lk(g_jobLock);
    g_jobSet = job != nullptr;
    // Clearing also wipes the pointers, so none to an ended job stay behind; job-pipe requests are
    // then answered CNTL_ST_FAILED.
    g_job = job ? *job : sigCntlJob{};
}

}  // namespace qrn
