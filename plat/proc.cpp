#include "plat/proc.h"
#include "plat/watch.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/nomem.h"
#include "plat/fs.h"
#include "plat/idsource.h"
#include "plat/sec.h"
#include "plat/sec_db.h"
#include "plat/testhooks.h"

extern char **environ;

namespace plat {

namespace {

constexpr const char *kExitVar = "PLAT_EXITADDR";
constexpr std::uint64_t kEpochAs1601 = 116444736000000000ULL;  // 1970-01-01 in 100 ns since 1601
constexpr DWORD ERROR_DIRECTORY = 267;
constexpr long long kExitSendWaitMs = 2000;  // how long an ending child waits for room

// What every handle of one process shares; fields under kernelLock().
struct ProcRecord {
    ~ProcRecord() {
        for (int fd : {pidfd, gate})
            if (fd >= 0) ::close(fd);
    }
    pid_t pid = 0;
    int pidfd = -1;
    bool child = false;  // ours to reap
    bool ended = false;
    bool recorded = false;  // TerminateProcess gave the code
    DWORD code = STILL_ACTIVE;
    int gate = -1;              // write end: a created-suspended child waits for one byte
    std::uint64_t created = 0;  // 100 ns since 1601
    std::uint64_t endedAt = 0;
    std::uint64_t user = 0, kernel = 0;  // 100 ns, filled when reaped
    std::size_t peakRss = 0;
    std::map<pid_t, int> threadSuspends;  // suspend count of each thread
    int heldThreads = 0;                  // threads with a count above 0
};

class ProcObj : public KernelObject {
public:
    explicit ProcObj(std::shared_ptr<ProcRecord> r) : rec(std::move(r)) {}
    bool signalled(const void *) const override { return rec->ended; }
    std::shared_ptr<ProcRecord> rec;
};

// A thread of a process other than this one.
class OtherThreadObj : public KernelObject {
public:
    OtherThreadObj(std::shared_ptr<ProcRecord> r, pid_t t) : rec(std::move(r)), tid(t) {}
    bool signalled(const void *) const override { return rec->ended; }
    std::shared_ptr<ProcRecord> rec;
    pid_t tid;
};

struct SnapObj : public KernelObject {
    bool signalled(const void *) const override { return false; }
    std::vector<PROCESSENTRY32> procs;
    std::vector<THREADENTRY32> threads;
    std::size_t procNext = 0, threadNext = 0;
};

std::mutex g_lock;  // the standard-handle table, the fake counters, the watcher's set
// Process-wide tables of the layer are never destroyed: its threads may still use them
// while the process exits.
std::map<pid_t, std::weak_ptr<ProcRecord>> &g_live =
    *new std::map<pid_t, std::weak_ptr<ProcRecord>>;  // under kernelLock()
HANDLE g_std[3] = {0, 1, 2};
int g_epoll = -1;
std::map<int, std::shared_ptr<ProcRecord>> &g_watched =
    *new std::map<int, std::shared_ptr<ProcRecord>>;  // pidfd -> record, under g_lock

// The exit-code channel. The parent owns one datagram socket with an abstract name the kernel
// picks; each child it starts learns the name and sends its 32-bit code there from ExitProcess.
// A message counts only when its kernel credentials name a child this process started and has
// not settled yet, so no other process (a descendant of a child included) can set a code.
struct ExitSlot {
    bool have = false;
    DWORD code = 0;
};
std::mutex g_exitLock;  // the socket's creation and draining, the slots
std::atomic<int> g_exitSock{-1};
char g_exitName[16] = {};  // the socket's abstract name (without its leading NUL)
std::map<pid_t, ExitSlot> &g_exitSlots = *new std::map<pid_t, ExitSlot>;  // under g_exitLock
// A child's side: the parent's socket, when the parent started this process.
sockaddr_un g_parentAddr{};
socklen_t g_parentAddrLen = 0;
int g_exitSendSock = -1;  // the socket the code goes out on, made at start-up

int pidfdOpen(pid_t pid) {
    return int(::syscall(SYS_pidfd_open, pid, 0));
}

std::uint64_t nowAs1601() {
    return std::uint64_t(timeNowMicros()) * 10 + kEpochAs1601;
}

template <class T>
std::shared_ptr<T> objOf(HANDLE h) {
    return std::dynamic_pointer_cast<T>(lookupHandle(h));
}

std::shared_ptr<ProcRecord> recordOf(HANDLE h) {
    auto p = objOf<ProcObj>(h);
    return p ? p->rec : nullptr;
}

// Moves a descriptor that took the place of a closed standard stream to 3 or above; false with
// errno when it cannot.
bool liftAboveStd(int &fd) {
    if (fd > 2) return true;
    int n = ::fcntl(fd, (::fcntl(fd, F_GETFD) & FD_CLOEXEC) ? F_DUPFD_CLOEXEC : F_DUPFD, 3);
    int e = errno;
    ::close(fd);
    fd = n;
    errno = e;
    return n >= 0;
}

// A pipe whose ends are both above the standard streams; false with errno.
bool layerPipe(int p[2], int flags) {
    if (::pipe2(p, flags) != 0) return false;
    if (liftAboveStd(p[0]) && liftAboveStd(p[1])) return true;
    int e = errno;
    if (p[0] >= 0) ::close(p[0]);
    if (p[1] >= 0) ::close(p[1]);
    errno = e;
    return false;
}

// A descriptor with one owner: closed when the owner goes, unless handed on with release().
class OwnedFd {
public:
    OwnedFd() = default;
    OwnedFd(const OwnedFd &) = delete;
    OwnedFd &operator=(const OwnedFd &) = delete;
    ~OwnedFd() { reset(); }
    int get() const { return fd_; }
    // Hands the descriptor on; -1 when there is none.
    int release() { return std::exchange(fd_, -1); }
    // Closes the descriptor held (errno is kept) and takes fd in its place.
    void reset(int fd = -1) {
        if (fd_ >= 0) {
            int e = errno;
            ::close(fd_);
            errno = e;
        }
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

}  // namespace

DWORD detail::exitCodeOfSignal(int sig) {
    switch (sig) {
        case SIGSEGV:
            return 0xC0000005u;
        case SIGILL:
            return 0xC000001Du;
        case SIGFPE:
            return 0xC0000094u;
        case SIGBUS:
            return 0xC0000006u;
        case SIGTRAP:
            return 0x80000003u;
        case SIGINT:
            return 0xC000013Au;
        case SIGABRT:
            return 3;  // what abort() leaves on Windows
        case SIGKILL:
            return 0x1000007u;  // reads as a kill, as the layer's own kill does
        default:
            return 0x80000001u;  // any other death by a signal reads as a termination
    }
}

namespace {

DWORD signalCode(int sig) {
    return detail::exitCodeOfSignal(sig);
}

// Takes every message waiting on the exit socket; a code counts only from a child this process
// started and has not settled. Called with g_exitLock held.
void drainExitLocked() {
    int sock = g_exitSock.load();
    if (sock < 0) return;
    for (;;) {
        DWORD code = 0;
        iovec iov{&code, sizeof code};
        alignas(cmsghdr) char ctl[CMSG_SPACE(sizeof(ucred))];
        msghdr m{};
        m.msg_iov = &iov;
        m.msg_iovlen = 1;
        m.msg_control = ctl;
        m.msg_controllen = sizeof ctl;
        ssize_t n = ::recvmsg(sock, &m, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return;
        if (n != sizeof code || (m.msg_flags & (MSG_TRUNC | MSG_CTRUNC))) continue;
        const ucred *who = nullptr;
        for (cmsghdr *c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c))
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS &&
                c->cmsg_len == CMSG_LEN(sizeof(ucred)))
                who = reinterpret_cast<const ucred *>(CMSG_DATA(c));
        if (!who) continue;
        auto it = g_exitSlots.find(who->pid);
        if (it != g_exitSlots.end()) it->second = ExitSlot{true, code};
    }
}

void drainExit() {
    std::lock_guard<std::mutex> lk(g_exitLock);
    drainExitLocked();
}

// The code a child sent before it ended, and forgets the child; false when it sent none.
bool takeExitCode(pid_t pid, DWORD *code) {
    std::lock_guard<std::mutex> lk(g_exitLock);
    drainExitLocked();
    auto it = g_exitSlots.find(pid);
    if (it == g_exitSlots.end()) return false;
    ExitSlot slot = it->second;
    g_exitSlots.erase(it);
    *code = slot.code;
    return slot.have;
}

// The process has ended: reap it when it is ours, settle its code and wake the waiters.
void settle(ProcRecord &r) {
    int status = 0;
    struct rusage ru {};
    bool reaped = false;
    DWORD piped = 0;
    bool havePiped = false;
    if (r.child) {
        // A child sends its code before it ends, so the code is queued by now; it is taken while
        // the child's id cannot yet belong to another process.
        havePiped = takeExitCode(r.pid, &piped);
        pid_t got;
        do got = ::wait4(r.pid, &status, 0, &ru);
        while (got < 0 && errno == EINTR);
        reaped = got == r.pid;
        if (reaped) detail::freezerDrop(r.pid, true);
    }
    std::lock_guard<std::mutex> lk(kernelLock());
    r.endedAt = nowAs1601();
    if (reaped) {
        r.user =
            std::uint64_t(ru.ru_utime.tv_sec) * 10000000 + std::uint64_t(ru.ru_utime.tv_usec) * 10;
        r.kernel =
            std::uint64_t(ru.ru_stime.tv_sec) * 10000000 + std::uint64_t(ru.ru_stime.tv_usec) * 10;
        r.peakRss = std::size_t(ru.ru_maxrss) * 1024;
    }
    // A kill that came when the child was ending by itself already leaves its own code: on
    // Windows terminating an exited process fails and changes nothing.
    bool endedByItself = havePiped || (reaped && WIFEXITED(status));
    if (!r.recorded || (r.child && endedByItself)) {
        if (havePiped)
            r.code = piped;
        else if (reaped && WIFEXITED(status))
            r.code = DWORD(WEXITSTATUS(status));
        else if (reaped && WIFSIGNALED(status))
            r.code = signalCode(WTERMSIG(status));
        else
            r.code = reaped ? 1 : 0;  // not ours: only a code this process recorded is known
    }
    r.ended = true;
    auto it = g_live.find(r.pid);
    if (it != g_live.end()) {
        auto sp = it->second.lock();
        if (!sp || sp.get() == &r) g_live.erase(it);
    }
    kernelNotify();
}

// One thread follows every watched process and settles each when its pidfd turns readable.
void watcherMain(int ep) {
    epoll_event ev[16];
    for (;;) {
        int n = ::epoll_wait(ep, ev, 16, -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        for (int i = 0; i < n; ++i) {
            if (ev[i].data.fd == g_exitSock.load()) {
                drainExit();  // keeps the socket's queue short while many children end
                continue;
            }
            std::shared_ptr<ProcRecord> r;
            {
                std::lock_guard<std::mutex> l(g_lock);
                auto it = g_watched.find(ev[i].data.fd);
                if (it == g_watched.end()) continue;
                r = std::move(it->second);
                g_watched.erase(it);
                ::epoll_ctl(ep, EPOLL_CTL_DEL, ev[i].data.fd, nullptr);
            }
            settle(*r);
        }
    }
}

// Starts the watcher thread once; false with errno. Called with g_lock held.
bool startWatcherLocked() {
    if (g_epoll >= 0) return true;
    int ep = ::epoll_create1(EPOLL_CLOEXEC);
    if (ep < 0 || !liftAboveStd(ep)) return false;
    // The thread is handed its descriptor: it may be waiting before this thread goes on.
    try {
        std::thread(watcherMain, ep).detach();
    } catch (...) {
        ::close(ep);  // no watcher and no epoll yet
        throw;
    }
    g_epoll = ep;
    return true;
}

bool watch(const std::shared_ptr<ProcRecord> &r) {
    std::lock_guard<std::mutex> l(g_lock);
    if (!startWatcherLocked()) return false;
    auto [it, added] = g_watched.try_emplace(r->pidfd, r);
    if (!added) return errno = EEXIST, false;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = r->pidfd;
    if (::epoll_ctl(g_epoll, EPOLL_CTL_ADD, r->pidfd, &ev) != 0) {
        int e = errno;
        g_watched.erase(it);
        return errno = e, false;
    }
    return true;
}

// Opens the exit socket and has the watcher drain it; false with errno. Called with g_exitLock
// held.
bool openExitSockLocked() {
    if (g_exitSock.load() >= 0) return true;
    int s = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (s < 0 || !liftAboveStd(s)) return false;
    OwnedFd hold;
    hold.reset(s);
    int on = 1;
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    socklen_t len = sizeof(sa_family_t);  // an abstract name the kernel picks
    if (::setsockopt(s, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0 ||
        ::bind(s, reinterpret_cast<sockaddr *>(&a), len) != 0)
        return false;
    len = sizeof a;
    if (::getsockname(s, reinterpret_cast<sockaddr *>(&a), &len) != 0) return false;
    std::size_t nameLen = len > sizeof(sa_family_t) + 1 ? len - sizeof(sa_family_t) - 1 : 0;
    if (a.sun_path[0] != 0 || nameLen == 0 || nameLen >= sizeof g_exitName)
        return errno = EINVAL, false;
    for (std::size_t i = 0; i < nameLen; ++i)
        if (!std::isxdigit(static_cast<unsigned char>(a.sun_path[1 + i])))
            return errno = EINVAL, false;
    std::lock_guard<std::mutex> l(g_lock);
    if (!startWatcherLocked()) return false;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = s;
    if (::epoll_ctl(g_epoll, EPOLL_CTL_ADD, s, &ev) != 0) return false;
    std::memcpy(g_exitName, a.sun_path + 1, nameLen);
    g_exitName[nameLen] = 0;
    g_exitSock.store(hold.release());
    return true;
}

// A numeric field of /proc/<pid>/stat as proc(5) numbers them; -1 when unreadable.
long long statField(pid_t pid, int field) {
    ProcStat st;
    if (!readProcStat(pid, &st)) return -1;
    switch (field) {
        case 4:
            return st.ppid;
        case 14:
            return st.utime;
        case 15:
            return st.stime;
        case 20:
            return st.threads;
        case 22:
            return st.start;
    }
    return -1;
}

long long statusKb(pid_t pid, const char *key) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/status", int(pid));
    FILE *f = std::fopen(path, "r");
    if (!f) return -1;
    char line[256];
    long long v = -1;
    std::size_t kl = std::strlen(key);
    while (std::fgets(line, sizeof line, f))
        if (std::strncmp(line, key, kl) == 0 && line[kl] == ':') {
            v = std::strtoll(line + kl + 1, nullptr, 10);
            break;
        }
    std::fclose(f);
    return v;
}

// A path that names a drive ("d:" and what follows).
bool onDrive(const std::string &p) {
    return p.size() >= 2 && p[1] == ':' && ((p[0] | 0x20) >= 'a' && (p[0] | 0x20) <= 'z');
}

// A Windows path as a Linux path. A path on a drive ("d:...") or a share ("\\server\share...")
// takes its root from the drive and share tables, as every file access does (empty when the
// drive or share has no root: nothing is found there); any other text is a host path with
// backslashes as slashes.
std::string hostPath(const std::string &p) {
    const bool onShare =
        p.size() >= 2 && (p[0] == '\\' || p[0] == '/') && (p[1] == '\\' || p[1] == '/');
    if (onDrive(p) || onShare) {
        std::vector<char> out(PATH_MAX);
        int n = mapPath(p.c_str(), out.data(), out.size());
        return n > 0 ? std::string(out.data(), std::size_t(n)) : std::string();
    }
    std::string s = p;
    for (char &c : s)
        if (c == '\\') c = '/';
    if (s.empty()) s.assign(1, '/');
    return s;
}

bool runnable(const std::string &p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

bool hasExt(const std::string &p) {
    std::size_t slash = p.find_last_of('/');
    std::size_t dot = p.find_last_of('.');
    return dot != std::string::npos && (slash == std::string::npos || dot > slash);
}

bool tryForms(const std::string &p, std::string *out) {
    if (runnable(p)) return *out = p, true;
    std::size_t n = p.size();
    if (n > 4 && strcasecmp(p.c_str() + n - 4, ".exe") == 0) {
        if (runnable(p.substr(0, n - 4))) return *out = p.substr(0, n - 4), true;
    } else if (!hasExt(p) && runnable(p + ".exe")) {
        return *out = p + ".exe", true;
    }
    return false;
}

bool findProgram(const std::string &name, std::string *out) {
    std::string p = hostPath(name);
    if (p.empty()) return false;
    // A name with a directory, or on a drive ("d:tool": that drive's current directory), is
    // that file; only a bare name is looked for along PATH.
    if (onDrive(name) || name.find_first_of("/\\") != std::string::npos) return tryForms(p, out);
    const char *path = std::getenv("PATH");
    std::string dirs = path ? path : "";
    char sep = dirs.find_first_of(";\\") != std::string::npos ? ';' : ':';
    std::size_t at = 0;
    while (at <= dirs.size()) {
        std::size_t end = dirs.find(sep, at);
        if (end == std::string::npos) end = dirs.size();
        std::string d = dirs.substr(at, end - at);
        std::string dir = d.empty() ? std::string() : hostPath(d);
        if (!dir.empty() && tryForms(dir + "/" + p, out)) return true;
        at = end + 1;
    }
    return false;
}

std::string narrow(const wchar_t *w) {
    std::string s;
    if (!w) return s;
    for (; *w; ++w) {
        std::uint32_t c = std::uint32_t(*w);
        if (c < 0x80) {
            s += char(c);
        } else if (c < 0x800) {
            s += char(0xC0 | (c >> 6));
            s += char(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            s += char(0xE0 | (c >> 12));
            s += char(0x80 | ((c >> 6) & 0x3F));
            s += char(0x80 | (c & 0x3F));
        } else {
            s += char(0xF0 | (c >> 18));
            s += char(0x80 | ((c >> 12) & 0x3F));
            s += char(0x80 | ((c >> 6) & 0x3F));
            s += char(0x80 | (c & 0x3F));
        }
    }
    return s;
}

void putDecimal(char *out, long v) {
    char tmp[24];
    int n = 0;
    if (v == 0) tmp[n++] = '0';
    while (v > 0) tmp[n++] = char('0' + v % 10), v /= 10;
    while (n > 0) *out++ = tmp[--n];
    *out = 0;
}

// Picks up the address of the parent's exit socket, when the parent started this very process
// ("name:pid"); a descendant that inherits the variable from a child that is no program of the
// layer finds another pid there and ignores it.
struct ExitAddressAdopter {
    ExitAddressAdopter() {
        struct sigaction sa {};
        sa.sa_handler = SIG_IGN;
        ::sigaction(SIGPIPE, &sa, nullptr);
        const char *v = std::getenv(kExitVar);
        if (!v) return;
        const char *colon = std::strchr(v, ':');
        std::size_t nameLen = colon ? std::size_t(colon - v) : 0;
        bool hex = nameLen > 0 && nameLen < sizeof g_exitName;
        for (std::size_t i = 0; hex && i < nameLen; ++i)
            hex = std::isxdigit(static_cast<unsigned char>(v[i])) != 0;
        char *end = nullptr;
        errno = 0;
        long pid = hex ? std::strtol(colon + 1, &end, 10) : -1;
        if (hex && errno == 0 && end != colon + 1 && *end == 0 && pid == long(::getpid())) {
            g_parentAddr.sun_family = AF_UNIX;
            std::memcpy(g_parentAddr.sun_path + 1, v, nameLen);
            g_parentAddrLen = socklen_t(sizeof(sa_family_t) + 1 + nameLen);
            // Taken now, so that a process that has used up its descriptors can still send.
            int sock = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            if (sock >= 0 && liftAboveStd(sock)) g_exitSendSock = sock;
        }
        ::unsetenv(kExitVar);
    }
} g_adopter;

// Sends this process's code to the parent that started it. A full queue (many children ending
// at once) is waited out for a bounded time; when the send still fails the parent reads the
// low byte of the exit status instead.
void sendExitCode(DWORD code) {
    if (g_parentAddrLen == 0) return;
    int s = g_exitSendSock >= 0 ? g_exitSendSock : ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return;
    if (::connect(s, reinterpret_cast<const sockaddr *>(&g_parentAddr), g_parentAddrLen) == 0) {
        timespec start{};
        ::clock_gettime(CLOCK_MONOTONIC, &start);
        for (;;) {
            ssize_t n = ::send(s, &code, sizeof code, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n == sizeof code || (n < 0 && errno != EAGAIN && errno != EINTR)) break;
            if (n >= 0) break;
            if (errno == EINTR) continue;
            timespec now{};
            ::clock_gettime(CLOCK_MONOTONIC, &now);
            long long spent =
                (now.tv_sec - start.tv_sec) * 1000LL + (now.tv_nsec - start.tv_nsec) / 1000000;
            if (spent >= kExitSendWaitMs) break;
            pollfd p{s, POLLOUT, 0};
            (void)::poll(&p, 1, int(kExitSendWaitMs - spent));
        }
    }
    ::close(s);
}

// A copy of an environment block. It may hold secrets that the caller wipes from its own
// environment, so the texts are zeroed before their memory goes back.
struct EnvCopy : std::vector<std::string> {
    EnvCopy() = default;
    EnvCopy(const EnvCopy &) = delete;
    EnvCopy &operator=(const EnvCopy &) = delete;
    ~EnvCopy() {
        for (std::string &e : *this) explicit_bzero(e.data(), e.size());
    }
};

struct Launch {
    std::string path;
    std::vector<std::string> args;
    EnvCopy envs;
    std::string cwd;
    bool haveCwd = false;
    int stdFds[3] = {0, 1, 2};
};

struct OwnedPipe {
    OwnedFd readEnd, writeEnd;
    // Opens the pipe with both ends above the standard streams; false with errno.
    bool open(int flags) {
        int p[2];
        if (!layerPipe(p, flags)) return false;
        readEnd.reset(p[0]);
        writeEnd.reset(p[1]);
        return true;
    }
};

// The pipes between the layer and a child it launches; both close at the child's exec.
struct LaunchPipes {
    OwnedPipe err;   // the child writes its errno when it cannot start the program
    OwnedPipe gate;  // a gated child (suspended or debugged) waits for one byte; else unopened
};

// Opens the launch pipes (the gate only for a gated child); false with errno.
bool openLaunchPipes(LaunchPipes &p, bool gated) {
    return p.err.open(O_CLOEXEC) && (!gated || p.gate.open(O_CLOEXEC));
}

// The child's argument and environment vectors (pointing into the launch), with the variable
// that tells the child where to send its exit code; the child appends its pid to the value.
struct ExecVectors {
    std::vector<char *> argv, envp;
    std::string exitVar;
    char *exitPid = nullptr;
};

// Fills x from L; the child inherits the state root unless its environment names one.
void prepareExec(Launch &L, ExecVectors &x) {
    for (auto &a : L.args) x.argv.push_back(a.data());
    x.argv.push_back(nullptr);
    bool haveRoot = false;
    for (auto &e : L.envs) haveRoot |= e.rfind("PLAT_ROOT=", 0) == 0;
    if (!haveRoot && std::getenv("PLAT_ROOT"))
        L.envs.push_back(std::string("PLAT_ROOT=") + std::getenv("PLAT_ROOT"));
    x.exitVar = std::string(kExitVar) + "=" + g_exitName + ":";
    std::size_t pidAt = x.exitVar.size();
    x.exitVar.append(24, '\0');
    // The layer's own address is the only one the child sees, whatever the block holds.
    std::string_view own(x.exitVar.data(), std::strlen(kExitVar) + 1);
    for (auto &e : L.envs)
        if (std::string_view(e).substr(0, own.size()) != own) x.envp.push_back(e.data());
    x.envp.push_back(x.exitVar.data());
    x.envp.push_back(nullptr);
    x.exitPid = x.exitVar.data() + pidAt;
}

constexpr int kKeepNice = 99;

// The nice value of a priority class in the creation flags; kKeepNice: the caller's.
int niceOf(DWORD flags) {
    return (flags & IDLE_PRIORITY_CLASS)           ? 19
           : (flags & BELOW_NORMAL_PRIORITY_CLASS) ? 10
           : (flags & NORMAL_PRIORITY_CLASS)       ? 0
                                                   : kKeepNice;
}

// The steps of the child between fork and exec: only async-signal-safe calls.

// Restores what the layer changed for itself: SIGPIPE and the signal mask.
void resetChildSignals() {
    struct sigaction sa {};
    sa.sa_handler = SIG_DFL;
    ::sigaction(SIGPIPE, &sa, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

// Puts the launch's descriptors on 0-2 (/dev/null for one without a descriptor), then closes
// their originals but for the launch pipes' ends.
void placeStdStreams(const Launch &L, const int keep[3]) {
    int tmp[3];
    for (int i = 0; i < 3; ++i)
        tmp[i] = L.stdFds[i] < 0 ? -1 : ::fcntl(L.stdFds[i], F_DUPFD_CLOEXEC, 10);
    for (int i = 0; i < 3; ++i) {
        if (tmp[i] >= 0) {
            ::dup2(tmp[i], i);
        } else {
            int nul = ::open("/dev/null", O_RDWR);
            if (nul >= 0 && nul != i) ::dup2(nul, i), ::close(nul);
        }
    }
    for (int i = 0; i < 3; ++i)
        if (tmp[i] >= 0) ::close(tmp[i]);
    // On Windows a standard handle is the inherited handle itself: the child holds one
    // handle per pipe end, not a spare copy beside its standard one.
    for (int i = 0; i < 3; ++i) {
        int fd = L.stdFds[i];
        if (fd > 2 && fd != keep[0] && fd != keep[1] && fd != keep[2]) ::close(fd);
    }
}

// Closes every descriptor above the standard streams but the three kept (-1: none).
void closeAllBut(const int kept[3]) {
    int keep[3] = {kept[0], kept[1], kept[2]};
    for (int i = 0; i < 3; ++i)  // sort the three kept descriptors
        for (int j = i + 1; j < 3; ++j)
            if (keep[j] < keep[i]) std::swap(keep[i], keep[j]);
    unsigned from = 3;
    for (int k : keep) {
        if (k < int(from)) continue;
        if (k > int(from)) ::syscall(SYS_close_range, from, unsigned(k - 1), 0);
        from = unsigned(k) + 1;
    }
    ::syscall(SYS_close_range, from, ~0u, 0);
}

// Sends errno to the parent through the error pipe and ends the child.
[[noreturn]] void failChild(int errFd) {
    int e = errno;
    (void)!::write(errFd, &e, sizeof e);
    ::_exit(127);
}

struct ChildSetup {
    BOOL inherit;
    DWORD flags;
    int nice;
    bool subreaper;
    bool gated;
    const char *freezer;  // the member list of the job's freezer group, or null
};

// The child's side of a launch: sets itself up and becomes the program, or sends the parent
// the errno that kept it from the program.
[[noreturn]] void execChild(const Launch &L, ExecVectors &x, const LaunchPipes &p,
                            const ChildSetup &c) {
    resetChildSignals();
    if (c.flags & CREATE_NEW_PROCESS_GROUP) ::setpgid(0, 0);
    if (c.subreaper) {
        // A job's root: its orphans come back to it, and its group is the job's.
        ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
        ::setpgid(0, 0);
        // Then its freezer group, before it can make any process: all it makes are members.
        if (c.freezer) detail::freezerJoin(c.freezer);
    }
    if (c.nice != kKeepNice) ::setpriority(PRIO_PROCESS, 0, c.nice);
    const int errFd = p.err.writeEnd.get(), gateFd = p.gate.readEnd.get();
    const int keep[3] = {errFd, gateFd, -1};
    placeStdStreams(L, keep);
    if (!c.inherit) closeAllBut(keep);
    putDecimal(x.exitPid, long(::getpid()));  // so that only this process takes the address
    if (c.gated) {
        char b;
        if (::read(gateFd, &b, 1) != 1) ::_exit(1);
    }
    if (L.haveCwd && ::chdir(L.cwd.c_str()) != 0) failChild(errFd);
    ::execve(L.path.c_str(), x.argv.data(), x.envp.data());
    failChild(errFd);
}

// The parent's side after fork: drops the child's ends, attaches a debugger, opens the gate of a
// child that is debugged but not suspended, and (unless suspended) waits for the exec. Returns
// the errno that kept the child from its program, or 0.
int awaitExec(pid_t pid, LaunchPipes &p, bool suspended, bool debugged) {
    p.err.writeEnd.reset();
    p.gate.readEnd.reset();
    int childErr = 0;
    if (debugged && !detail::debugAttach(pid)) childErr = errno ? errno : EPERM;
    if (debugged && !suspended && p.gate.writeEnd.get() >= 0) {
        char b = 1;
        if (!childErr) (void)!::write(p.gate.writeEnd.get(), &b, 1);
        p.gate.writeEnd.reset();
    }
    if (!suspended && !childErr) {
        ssize_t got;
        do got = ::read(p.err.readEnd.get(), &childErr, sizeof childErr);
        while (got < 0 && errno == EINTR);
        if (got != sizeof childErr) childErr = 0;
    }
    p.err.readEnd.reset();
    return childErr;
}

// Kills and reaps a child that did not reach its program; FALSE with the last error of e.
// Kills and reaps a child that has no record, and forgets its exit slot.
void dropChild(pid_t pid) {
    ::kill(pid, SIGKILL);
    int st;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    std::lock_guard<std::mutex> lk(g_exitLock);
    g_exitSlots.erase(pid);
}

BOOL refuseChild(pid_t pid, int e) {
    dropChild(pid);
    return SetLastError(e == ENOENT || e == ENOEXEC || e == EACCES ? ERROR_FILE_NOT_FOUND
                                                                   : winErrorFromErrno(e)),
           FALSE;
}

// Gives a started child its record (which takes over its pidfd and gate), watches it and hands
// out its handles; FALSE with the last error when it cannot be watched. When memory runs out the
// child is killed, nothing made for it is left, and the exception goes on.
BOOL adoptChild(pid_t pid, OwnedFd &pidfd, LaunchPipes &p, std::uint64_t created, bool suspended,
                bool debugged, SECURITY_ATTRIBUTES *psa, PROCESS_INFORMATION *pi) {
    std::shared_ptr<ProcRecord> r;
    bool watched = false;
    HANDLE process = 0, thread = 0;
    try {
        r = std::make_shared<ProcRecord>();
        r->pid = pid;
        r->pidfd = pidfd.release();
        r->child = true;
        r->gate = p.gate.writeEnd.release();
        if (suspended) r->threadSuspends[pid] = 1, r->heldThreads = 1;
        r->created = created;
        auto processObj = std::make_shared<ProcObj>(r);
        auto threadObj = std::make_shared<OtherThreadObj>(r, pid);
        {
            std::lock_guard<std::mutex> lk(kernelLock());
            g_live[pid] = r;
        }
        if (!watch(r)) {
            int e = errno;
            ::kill(pid, SIGKILL);
            settle(*r);
            return setLastErrorFromErrno(e), FALSE;
        }
        watched = true;
        detail::kxwChildStarted(pid);
        process = insertHandle(processObj, psa && psa->bInheritHandle);
        thread = insertHandle(threadObj, false);
        if (debugged) detail::debugStarted(pid, process);
    } catch (...) {
        ::kill(pid, SIGKILL);
        for (HANDLE h : {process, thread})
            if (h) CloseHandle(h);
        if (!watched && r)  // a watched child is the watcher's to reap
            settle(*r);
        else if (!watched)
            dropChild(pid);
        throw;
    }
    pi->hProcess = process;
    pi->hThread = thread;
    pi->dwProcessId = DWORD(pid);
    pi->dwThreadId = DWORD(pid);
    return TRUE;
}

BOOL launch(Launch &L, SECURITY_ATTRIBUTES *psa, BOOL inherit, DWORD flags,
            PROCESS_INFORMATION *pi) {
    {
        std::lock_guard<std::mutex> lk(g_exitLock);
        if (!openExitSockLocked()) return setLastErrorFromErrno(errno), FALSE;
    }
    ExecVectors x;
    prepareExec(L, x);
    bool suspended = flags & CREATE_SUSPENDED;
    bool debugged = flags & DEBUG_PROCESS;
    bool gated = suspended || debugged;  // a debuggee waits until it is traced
    LaunchPipes pipes;
    if (!openLaunchPipes(pipes, gated)) return setLastErrorFromErrno(errno), FALSE;
    ChildSetup setup{inherit, flags, niceOf(flags), detail::kxwFollowing(), gated, nullptr};
    // The child's exit slot is made now and filed under its pid before the socket can be drained
    // again, so that no code the child sends finds it missing.
    std::map<pid_t, ExitSlot> spare;
    spare.emplace(0, ExitSlot{});
    auto slot = spare.extract(spare.begin());
    std::uint64_t created = nowAs1601();
    std::string freezer;  // the path is made before the fork: the child only opens it
    long freezerToken = 0;
    if (setup.subreaper && detail::freezerMake(&freezer, &freezerToken))
        setup.freezer = freezer.c_str();
    pid_t pid;
    {
        std::lock_guard<std::mutex> lk(g_exitLock);
        pid = ::fork();
        if (pid == 0) execChild(L, x, pipes, setup);
        if (pid > 0) {
            slot.key() = pid;
            auto filed = g_exitSlots.insert(std::move(slot));
            if (!filed.inserted) filed.position->second = ExitSlot{};
        }
    }
    if (pid < 0) {
        int e = errno;
        if (setup.freezer) detail::freezerDrop(freezerToken, true);
        return setLastErrorFromErrno(e), FALSE;
    }
    if (setup.freezer) detail::freezerFile(freezerToken, pid);
    int childErr = awaitExec(pid, pipes, suspended, debugged);
    OwnedFd pidfd;
    if (!childErr) pidfd.reset(pidfdOpen(pid));
    if (childErr || pidfd.get() < 0) {
        BOOL refused = refuseChild(pid, childErr ? childErr : errno);
        DWORD e = GetLastError();
        detail::freezerDrop(pid, true);
        return SetLastError(e), refused;
    }
    return adoptChild(pid, pidfd, pipes, created, suspended, debugged, psa, pi);
}

// The descriptor behind a standard handle; -1 (the child gets /dev/null) for anything else.
int descriptorOf(HANDLE h) {
    if (h < 0 || h >= 0x1000000 || ::fcntl(int(h), F_GETFD) < 0) return -1;
    return int(h);
}

BOOL createNarrow(const char *appName, const char *cmdLine, SECURITY_ATTRIBUTES *psa, BOOL inherit,
                  DWORD flags, const std::vector<std::string> *envs, const char *cwd, DWORD siFlags,
                  const HANDLE siStd[3], PROCESS_INFORMATION *pi) {
    if (!pi || (!appName && !cmdLine)) return SetLastError(ERROR_INVALID_PARAMETER), FALSE;
    *pi = PROCESS_INFORMATION{};
    Launch L;
    int argc = 0;
    std::unique_ptr<char *, void (*)(void *)> av(
        commandLineToArgv(cmdLine ? cmdLine : appName, &argc), std::free);
    if (!av) return SetLastError(ERROR_NOT_ENOUGH_MEMORY), FALSE;
    for (int i = 0; i < argc; ++i) L.args.emplace_back(av.get()[i]);
    av.reset();
    if (L.args.empty() && !appName) return SetLastError(ERROR_INVALID_PARAMETER), FALSE;
    if (!findProgram(appName ? appName : L.args[0], &L.path))
        return SetLastError(ERROR_FILE_NOT_FOUND), FALSE;
    if (L.args.empty()) L.args.push_back(appName);
    // Room for the variables the launch adds, so that no copy is moved and left behind.
    std::size_t count = 0;
    if (envs) {
        count = envs->size();
    } else {
        for (char **e = environ; e && *e; ++e) ++count;
    }
    L.envs.reserve(count + 2);
    if (envs) {
        L.envs.insert(L.envs.end(), envs->begin(), envs->end());
    } else {
        for (char **e = environ; e && *e; ++e) L.envs.emplace_back(*e);
    }
    if (cwd) {
        L.cwd = hostPath(cwd);
        struct stat st;
        if (::stat(L.cwd.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
            return SetLastError(ERROR_DIRECTORY), FALSE;
        L.haveCwd = true;
    }
    for (int i = 0; i < 3; ++i) {
        HANDLE h;
        if ((siFlags & STARTF_USESTDHANDLES) && inherit) {
            h = siStd[i];
        } else {
            std::lock_guard<std::mutex> l(g_lock);
            h = g_std[i];
        }
        L.stdFds[i] = descriptorOf(h);
    }
    return launch(L, psa, inherit, flags, pi);
}

std::vector<std::string> narrowBlock(const char *b) {
    std::vector<std::string> v;
    for (; *b; b += std::strlen(b) + 1) v.emplace_back(b);
    return v;
}

std::vector<std::string> wideBlock(const wchar_t *b) {
    std::vector<std::string> v;
    for (; *b; b += std::wcslen(b) + 1) v.push_back(narrow(b));
    return v;
}

}  // namespace

bool readProcStat(long pid, ProcStat *out) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%ld/stat", pid);
    FILE *f = std::fopen(path, "r");
    if (!f) return false;
    char buf[1024];
    std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    buf[n] = 0;
    char *p = std::strrchr(buf, ')');  // the name may hold blanks and parentheses
    if (!p) return false;
    long long v[20] = {};
    char state = 0;
    if (std::sscanf(p + 1, " %c", &state) != 1) return false;
    // Fields 4 to 22 follow the state.
    char *c = p + 3;
    for (int i = 0; i < 19; ++i) {
        char *end;
        v[i] = std::strtoll(c, &end, 10);
        if (end == c) return false;
        c = end;
    }
    *out = ProcStat{state, long(v[0]), v[10], v[11], long(v[16]), v[18]};
    return true;
}

char **commandLineToArgv(const char *cmd, int *argc) {
    std::vector<std::string> out;
    const char *p = cmd ? cmd : "";
    // The program name: up to the closing quote when quoted, else up to a blank; no escapes.
    if (*p) {
        std::string a;
        if (*p == '"') {
            for (++p; *p && *p != '"'; ++p) a += *p;
            if (*p == '"') ++p;
        } else {
            for (; *p && *p != ' ' && *p != '\t'; ++p) a += *p;
        }
        out.push_back(a);
    }
    for (;;) {
        while (*p == ' ' || *p == '\t') ++p;
        if (!*p) break;
        std::string a;
        bool quoted = false;
        while (*p && (quoted || (*p != ' ' && *p != '\t'))) {
            std::size_t bs = 0;
            while (p[bs] == '\\') ++bs;
            if (p[bs] == '"') {
                a.append(bs / 2, '\\');
                p += bs;
                if (bs % 2) {
                    a += '"';
                    ++p;
                } else if (quoted && p[1] == '"') {
                    a += '"';
                    p += 2;
                } else {
                    quoted = !quoted;
                    ++p;
                }
            } else if (bs) {
                a.append(bs, '\\');
                p += bs;
            } else {
                a += *p++;
            }
        }
        out.push_back(a);
    }
    std::size_t bytes = (out.size() + 1) * sizeof(char *);
    for (auto &s : out) bytes += s.size() + 1;
    char **v = static_cast<char **>(std::malloc(bytes));
    if (!v) return nullptr;
    char *text = reinterpret_cast<char *>(v + out.size() + 1);
    for (std::size_t i = 0; i < out.size(); ++i) {
        v[i] = text;
        std::memcpy(text, out[i].c_str(), out[i].size() + 1);
        text += out[i].size() + 1;
    }
    v[out.size()] = nullptr;
    if (argc) *argc = int(out.size());
    return v;
}

namespace {
void blockOf(void *env, DWORD flags, std::vector<std::string> *envs) {
    if (env)
        *envs = (flags & CREATE_UNICODE_ENVIRONMENT) ? wideBlock(static_cast<wchar_t *>(env))
                                                     : narrowBlock(static_cast<char *>(env));
}
// A start that ran out of memory: nothing was started, and nothing it made is left.
BOOL noMemoryForStart(PROCESS_INFORMATION *pi) {
    if (pi) *pi = PROCESS_INFORMATION{};
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
}
template <class SI>
void stdOf(const SI *si, HANDLE std3[3]) {
    std3[0] = si ? si->hStdInput : 0;
    std3[1] = si ? si->hStdOutput : 0;
    std3[2] = si ? si->hStdError : 0;
}
}  // namespace

BOOL CreateProcessA(const char *appName, char *cmdLine, SECURITY_ATTRIBUTES *psa,
                    SECURITY_ATTRIBUTES *, BOOL inherit, DWORD flags, void *env, const char *cwd,
                    STARTUPINFOA *si, PROCESS_INFORMATION *pi) {
    DWORD f = 0;
    if (injectedFault("CreateProcessA", &f)) return SetLastError(f), FALSE;
    return qrn::noThrow(
        [&] {
            EnvCopy envs;
            blockOf(env, flags, &envs);
            HANDLE std3[3];
            stdOf(si, std3);
            return createNarrow(appName, cmdLine, psa, inherit, flags, env ? &envs : nullptr, cwd,
                                si ? si->dwFlags : 0, std3, pi);
        },
        [&] { return noMemoryForStart(pi); });
}

namespace {
// A start under a token: without the test kit the child runs as its creator (no system call of
// this host applies a token); the kit's source makes it the token's user in the token's
// session. Without a block the child's block starts from the caller's environment.
bool identityBlock(HANDLE token, void *env, DWORD flags, std::vector<std::string> *envs) {
    auto t = tokenOf(token);
    if (!t) return false;
    if (env)
        blockOf(env, flags, envs);
    else
        for (char **e = environ; e && *e; ++e) envs->emplace_back(*e);
    const detail::IdentitySource *src = detail::identitySource();
    if (src != nullptr && src->childIdentity != nullptr)
        src->childIdentity(t->sid, secdb::tokenAccountName(*t), t->sessionId, envs);
    return true;
}
}  // namespace

BOOL CreateProcessAsUserA(HANDLE token, const char *appName, char *cmdLine,
                          SECURITY_ATTRIBUTES *psa, SECURITY_ATTRIBUTES *, BOOL inherit,
                          DWORD flags, void *env, const char *cwd, STARTUPINFOA *si,
                          PROCESS_INFORMATION *pi) {
    DWORD f = 0;
    if (injectedFault("CreateProcessAsUserA", &f)) return SetLastError(f), FALSE;
    return qrn::noThrow(
        [&] {
            EnvCopy envs;
            if (!identityBlock(token, env, flags, &envs))
                return SetLastError(ERROR_INVALID_HANDLE), FALSE;
            HANDLE std3[3];
            stdOf(si, std3);
            return createNarrow(appName, cmdLine, psa, inherit, flags, &envs, cwd,
                                si ? si->dwFlags : 0, std3, pi);
        },
        [&] { return noMemoryForStart(pi); });
}

BOOL CreateProcessAsUserW(HANDLE token, const wchar_t *appName, wchar_t *cmdLine,
                          SECURITY_ATTRIBUTES *psa, SECURITY_ATTRIBUTES *, BOOL inherit,
                          DWORD flags, void *env, const wchar_t *cwd, STARTUPINFOW *si,
                          PROCESS_INFORMATION *pi) {
    DWORD f = 0;
    if (injectedFault("CreateProcessAsUserW", &f)) return SetLastError(f), FALSE;
    return qrn::noThrow(
        [&] {
            std::string app = narrow(appName), cmd = narrow(cmdLine), dir = narrow(cwd);
            EnvCopy envs;
            if (!identityBlock(token, env, flags, &envs))
                return SetLastError(ERROR_INVALID_HANDLE), FALSE;
            HANDLE std3[3];
            stdOf(si, std3);
            return createNarrow(appName ? app.c_str() : nullptr, cmdLine ? cmd.c_str() : nullptr,
                                psa, inherit, flags, &envs, cwd ? dir.c_str() : nullptr,
                                si ? si->dwFlags : 0, std3, pi);
        },
        [&] { return noMemoryForStart(pi); });
}

DWORD GetCurrentProcessId() {
    return DWORD(::getpid());
}

namespace {

std::uint64_t startTimeOf(pid_t pid) {
    long long start = statField(pid, 22);
    if (start < 0) return nowAs1601();
    long hz = ::sysconf(_SC_CLK_TCK);
    timespec up{};
    clock_gettime(CLOCK_BOOTTIME, &up);
    std::int64_t bootUs = timeNowMicros() - std::int64_t(up.tv_sec) * 1000000 - up.tv_nsec / 1000;
    return std::uint64_t(bootUs + start * 1000000 / hz) * 10 + kEpochAs1601;
}

// The shared record of a process: a child's own one, else a new one that follows the process.
std::shared_ptr<ProcRecord> openRecord(pid_t pid) {
    {
        std::lock_guard<std::mutex> lk(kernelLock());
        auto it = g_live.find(pid);
        if (it != g_live.end())
            if (auto r = it->second.lock()) return r;
    }
    int fd = pid <= 0 ? -1 : pidfdOpen(pid);
    if (fd < 0) return nullptr;
    auto r = std::make_shared<ProcRecord>();
    r->pid = pid;
    r->pidfd = fd;
    r->created = startTimeOf(pid);
    {
        std::lock_guard<std::mutex> lk(kernelLock());
        auto &slot = g_live[pid];
        if (auto other = slot.lock()) return other;  // raced with another opener
        slot = r;
    }
    if (!watch(r)) settle(*r);
    return r;
}

}  // namespace

HANDLE OpenProcess(DWORD, BOOL inherit, DWORD pid) {
    DWORD f = 0;
    if (injectedFault("OpenProcess", &f)) return SetLastError(f), HANDLE(0);
    auto r = openRecord(pid_t(pid));
    if (!r) return SetLastError(ERROR_INVALID_PARAMETER), HANDLE(0);
    return insertHandle(std::make_shared<ProcObj>(r), inherit != 0);
}

DWORD GetProcessId(HANDLE h) {
    if (h == kCurrentProcessPseudo) return DWORD(::getpid());
    auto r = recordOf(h);
    if (!r) return SetLastError(ERROR_INVALID_HANDLE), 0;
    return DWORD(r->pid);
}

BOOL GetExitCodeProcess(HANDLE h, DWORD *code) {
    DWORD f = 0;
    if (injectedFault("GetExitCodeProcess", &f)) return SetLastError(f), FALSE;
    if (!code) return SetLastError(ERROR_INVALID_PARAMETER), FALSE;
    if (h == kCurrentProcessPseudo) return *code = STILL_ACTIVE, TRUE;
    auto r = recordOf(h);
    if (!r) return SetLastError(ERROR_INVALID_HANDLE), FALSE;
    std::lock_guard<std::mutex> lk(kernelLock());
    *code = r->ended ? r->code : STILL_ACTIVE;
    return TRUE;
}

BOOL TerminateProcess(HANDLE h, DWORD code) {
    DWORD f = 0;
    if (injectedFault("TerminateProcess", &f)) return SetLastError(f), FALSE;
    if (h == kCurrentProcessPseudo) ExitProcess(code);
    auto r = recordOf(h);
    if (!r) return SetLastError(ERROR_INVALID_HANDLE), FALSE;
    // Takes the driver's lock: before the kernel's. A sweep that could not bring everything
    // below to rest is a failure, reported once the process itself has been ended.
    bool swept = detail::kxwSweepBelow(r->pid);
    std::lock_guard<std::mutex> lk(kernelLock());
    if (r->ended || r->recorded) return SetLastError(ERROR_ACCESS_DENIED), FALSE;
    // A process that has exited but is not settled yet is not killed either (its descriptor
    // reads ready once it has ended).
    pollfd ended{r->pidfd, POLLIN, 0};
    if (::poll(&ended, 1, 0) > 0) return SetLastError(ERROR_ACCESS_DENIED), FALSE;
    if (::syscall(SYS_pidfd_send_signal, r->pidfd, SIGKILL, nullptr, 0) != 0)
        return setLastErrorFromErrno(errno), FALSE;
    r->recorded = true;
    r->code = code;
    if (!swept) return SetLastError(ERROR_TIMEOUT), FALSE;
    return TRUE;
}

void ExitProcess(DWORD code) {
    std::fflush(nullptr);
    sendExitCode(code);
    // A parent that reads only the 8-bit status never sees a failure as success.
    ::_exit((code & 0xff) ? int(code & 0xff) : code ? 255 : 0);
}

BOOL GetProcessTimes(HANDLE h, FILETIME *creation, FILETIME *exitTime, FILETIME *kernel,
                     FILETIME *user) {
    DWORD f = 0;
    if (injectedFault("GetProcessTimes", &f)) return SetLastError(f), FALSE;
    std::uint64_t c = 0, e = 0, k = 0, u = 0;
    pid_t pid = ::getpid();
    bool ended = false;
    if (h != kCurrentProcessPseudo) {
        auto r = recordOf(h);
        if (!r) return SetLastError(ERROR_INVALID_HANDLE), FALSE;
        std::lock_guard<std::mutex> lk(kernelLock());
        pid = r->pid, ended = r->ended;
        c = r->created, e = r->endedAt, k = r->kernel, u = r->user;
    } else {
        c = startTimeOf(pid);
    }
    if (!ended) {
        long hz = ::sysconf(_SC_CLK_TCK);
        long long ut = statField(pid, 14), st = statField(pid, 15);
        if (ut < 0 || st < 0) return SetLastError(ERROR_INVALID_HANDLE), FALSE;
        u = std::uint64_t(ut) * 10000000 / std::uint64_t(hz);
        k = std::uint64_t(st) * 10000000 / std::uint64_t(hz);
    }
    auto put = [](FILETIME *t, std::uint64_t v) {
        if (t) t->dwLowDateTime = DWORD(v), t->dwHighDateTime = DWORD(v >> 32);
    };
    put(creation, c), put(exitTime, e), put(kernel, k), put(user, u);
    return TRUE;
}

BOOL GetProcessMemoryInfo(HANDLE h, PROCESS_MEMORY_COUNTERS *pmc, DWORD cb) {
    DWORD f = 0;
    if (injectedFault("GetProcessMemoryInfo", &f)) return SetLastError(f), FALSE;
    if (!pmc || cb < sizeof *pmc) return SetLastError(ERROR_INSUFFICIENT_BUFFER), FALSE;
    pid_t pid = ::getpid();
    bool gone = false;
    std::size_t peak = 0;
    if (h != kCurrentProcessPseudo) {
        auto r = recordOf(h);
        if (!r) return SetLastError(ERROR_INVALID_HANDLE), FALSE;
        std::lock_guard<std::mutex> lk(kernelLock());
        pid = r->pid, gone = r->ended, peak = r->peakRss;
    }
    *pmc = PROCESS_MEMORY_COUNTERS{};
    pmc->cb = sizeof *pmc;
    if (const detail::HostSource *host = detail::testSource<detail::HostSource>()) {
        std::size_t rss = 0, page = 0;
        if (host->processMemory(&rss, &page)) {
            pmc->WorkingSetSize = pmc->PeakWorkingSetSize = rss;
            pmc->PagefileUsage = pmc->PeakPagefileUsage = page;
            return TRUE;
        }
    }
    if (gone) {
        pmc->PeakWorkingSetSize = pmc->WorkingSetSize = peak;
        return TRUE;
    }
    long long rss = statusKb(pid, "VmRSS"), swap = statusKb(pid, "VmSwap");
    long long hwm = statusKb(pid, "VmHWM");
    if (rss < 0) return SetLastError(ERROR_INVALID_HANDLE), FALSE;
    pmc->WorkingSetSize = std::size_t(rss) * 1024;
    pmc->PeakWorkingSetSize = std::size_t(hwm < 0 ? rss : hwm) * 1024;
    pmc->PagefileUsage = pmc->PeakPagefileUsage = std::size_t(swap < 0 ? 0 : swap) * 1024;
    return TRUE;
}

namespace {
pid_t pidOfHandle(HANDLE h) {
    auto r = recordOf(h);
    if (!r) return -1;
    std::lock_guard<std::mutex> lk(kernelLock());
    return r->ended ? -1 : r->pid;
}
}  // namespace

DWORD processPriorityClass(HANDLE h) {
    pid_t pid = pidOfHandle(h);
    if (pid < 0) return SetLastError(ERROR_INVALID_HANDLE), 0;
    // The own process, opened by its id, has the class the process keeps for itself.
    if (pid == ::getpid()) return GetPriorityClass(GetCurrentProcess());
    errno = 0;
    int n = ::getpriority(PRIO_PROCESS, id_t(pid));
    if (n == -1 && errno) return setLastErrorFromErrno(errno), 0;
    return n >= 19   ? IDLE_PRIORITY_CLASS
           : n >= 5  ? BELOW_NORMAL_PRIORITY_CLASS
           : n >= 0  ? NORMAL_PRIORITY_CLASS
           : n >= -5 ? ABOVE_NORMAL_PRIORITY_CLASS
           : n > -20 ? HIGH_PRIORITY_CLASS
                     : REALTIME_PRIORITY_CLASS;
}

BOOL setProcessPriorityClass(HANDLE h, DWORD cls) {
    pid_t pid = pidOfHandle(h);
    if (pid < 0) return SetLastError(ERROR_INVALID_HANDLE), FALSE;
    if (pid == ::getpid()) return SetPriorityClass(GetCurrentProcess(), cls);
    int n;
    switch (cls) {
        case IDLE_PRIORITY_CLASS:
            n = 19;
            break;
        case BELOW_NORMAL_PRIORITY_CLASS:
            n = 10;
            break;
        case NORMAL_PRIORITY_CLASS:
            n = 0;
            break;
        case ABOVE_NORMAL_PRIORITY_CLASS:
            n = -5;
            break;
        case HIGH_PRIORITY_CLASS:
            n = -10;
            break;
        case REALTIME_PRIORITY_CLASS:
            n = -20;
            break;
        default:
            return SetLastError(ERROR_INVALID_PARAMETER), FALSE;
    }
    if (::setpriority(PRIO_PROCESS, id_t(pid), n) != 0) return setLastErrorFromErrno(errno), FALSE;
    return TRUE;
}

BOOL CreatePipe(HANDLE *readEnd, HANDLE *writeEnd, SECURITY_ATTRIBUTES *sa, DWORD) {
    DWORD f = 0;
    if (injectedFault("CreatePipe", &f)) return SetLastError(f), FALSE;
    if (!readEnd || !writeEnd) return SetLastError(ERROR_INVALID_PARAMETER), FALSE;
    int p[2];
    // Never a standard stream's place (nor handle 0, which means none).
    if (!layerPipe(p, (sa && sa->bInheritHandle) ? 0 : O_CLOEXEC))
        return setLastErrorFromErrno(errno), FALSE;
    *readEnd = p[0];
    *writeEnd = p[1];
    return TRUE;
}

HANDLE GetStdHandle(DWORD which) {
    std::lock_guard<std::mutex> l(g_lock);
    switch (which) {
        case STD_INPUT_HANDLE:
            return g_std[0];
        case STD_OUTPUT_HANDLE:
            return g_std[1];
        case STD_ERROR_HANDLE:
            return g_std[2];
    }
    SetLastError(ERROR_INVALID_HANDLE);
    return INVALID_HANDLE_VALUE;
}

BOOL SetStdHandle(DWORD which, HANDLE h) {
    DWORD f = 0;
    if (injectedFault("SetStdHandle", &f)) return SetLastError(f), FALSE;
    std::lock_guard<std::mutex> l(g_lock);
    switch (which) {
        case STD_INPUT_HANDLE:
            g_std[0] = h;
            return TRUE;
        case STD_OUTPUT_HANDLE:
            g_std[1] = h;
            return TRUE;
        case STD_ERROR_HANDLE:
            g_std[2] = h;
            return TRUE;
    }
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
}

DWORD GetEnvironmentVariableA(const char *name, char *buf, DWORD size) {
    DWORD f = 0;
    if (injectedFault("GetEnvironmentVariableA", &f)) return SetLastError(f), 0;
    const char *v = name ? std::getenv(name) : nullptr;
    if (!v) return SetLastError(ERROR_ENVVAR_NOT_FOUND), 0;
    std::size_t n = std::strlen(v);
    if (!buf || n + 1 > size) return DWORD(n + 1);
    std::memcpy(buf, v, n + 1);
    return DWORD(n);
}

BOOL SetEnvironmentVariableA(const char *name, const char *value) {
    DWORD f = 0;
    if (injectedFault("SetEnvironmentVariableA", &f)) return SetLastError(f), FALSE;
    if (!name || !*name || std::strchr(name, '='))
        return SetLastError(ERROR_INVALID_PARAMETER), FALSE;
    int rc = value ? ::setenv(name, value, 1) : ::unsetenv(name);
    if (rc != 0) return setLastErrorFromErrno(errno), FALSE;
    return TRUE;
}

wchar_t *GetEnvironmentStringsW() {
    std::wstring block;
    for (char **e = environ; e && *e; ++e) {
        for (const unsigned char *c = reinterpret_cast<const unsigned char *>(*e); *c; ++c)
            block += wchar_t(*c);  // bytes as code points: the variables the layer sets are ASCII
        block += L'\0';
    }
    block += L'\0';
    auto *w = static_cast<wchar_t *>(std::malloc(block.size() * sizeof(wchar_t)));
    if (!w) return SetLastError(ERROR_NOT_ENOUGH_MEMORY), nullptr;
    std::memcpy(w, block.data(), block.size() * sizeof(wchar_t));
    return w;
}

BOOL FreeEnvironmentStringsW(wchar_t *block) {
    std::free(block);
    return TRUE;
}

namespace {

std::vector<pid_t> listDir(const char *dir) {
    std::vector<pid_t> v;
    DIR *d = ::opendir(dir);
    if (!d) return v;
    while (dirent *e = ::readdir(d)) {
        char *end;
        long n = std::strtol(e->d_name, &end, 10);
        if (*end == 0 && n > 0) v.push_back(pid_t(n));
    }
    ::closedir(d);
    return v;
}

}  // namespace

HANDLE CreateToolhelp32Snapshot(DWORD flags, DWORD) {
    DWORD f = 0;
    if (injectedFault("CreateToolhelp32Snapshot", &f)) return SetLastError(f), INVALID_HANDLE_VALUE;
    auto snap = std::make_shared<SnapObj>();
    SnapObj &s = *snap;
    for (pid_t pid : listDir("/proc")) {
        char path[64];
        if (flags & TH32CS_SNAPPROCESS) {
            PROCESSENTRY32 e{};
            e.dwSize = sizeof e;
            e.th32ProcessID = DWORD(pid);
            long long ppid = statField(pid, 4), thr = statField(pid, 20);
            if (ppid < 0) continue;
            e.th32ParentProcessID = DWORD(ppid);
            e.cntThreads = DWORD(thr < 0 ? 0 : thr);
            std::snprintf(path, sizeof path, "/proc/%d/comm", int(pid));
            if (FILE *c = std::fopen(path, "r")) {
                if (std::fgets(e.szExeFile, sizeof e.szExeFile, c))
                    e.szExeFile[std::strcspn(e.szExeFile, "\n")] = 0;
                std::fclose(c);
            }
            s.procs.push_back(e);
        }
        if (flags & TH32CS_SNAPTHREAD) {
            std::snprintf(path, sizeof path, "/proc/%d/task", int(pid));
            for (pid_t tid : listDir(path)) {
                THREADENTRY32 t{};
                t.dwSize = sizeof t;
                t.th32ThreadID = DWORD(tid);
                t.th32OwnerProcessID = DWORD(pid);
                s.threads.push_back(t);
            }
        }
    }
    return insertHandle(snap, false);
}

namespace {
template <class E>
BOOL snapStep(HANDLE snap, E *e, bool first, bool procs) {
    DWORD f = 0;
    if (injectedFault(procs ? (first ? "Process32First" : "Process32Next")
                            : (first ? "Thread32First" : "Thread32Next"),
                      &f))
        return SetLastError(f), FALSE;
    auto s = objOf<SnapObj>(snap);
    std::lock_guard<std::mutex> l(g_lock);
    if (!s || !e) return SetLastError(ERROR_INVALID_HANDLE), FALSE;
    std::size_t &next = procs ? s->procNext : s->threadNext;
    if (first) next = 0;
    std::size_t n = procs ? s->procs.size() : s->threads.size();
    if (next >= n) return SetLastError(ERROR_NO_MORE_FILES), FALSE;
    if constexpr (std::is_same_v<E, PROCESSENTRY32>)
        *e = s->procs[next++];
    else
        *e = s->threads[next++];
    return TRUE;
}
}  // namespace

BOOL Process32First(HANDLE s, PROCESSENTRY32 *e) {
    return snapStep(s, e, true, true);
}
BOOL Process32Next(HANDLE s, PROCESSENTRY32 *e) {
    return snapStep(s, e, false, true);
}
BOOL Thread32First(HANDLE s, THREADENTRY32 *e) {
    return snapStep(s, e, true, false);
}
BOOL Thread32Next(HANDLE s, THREADENTRY32 *e) {
    return snapStep(s, e, false, false);
}

HANDLE OpenThread(DWORD, BOOL inherit, DWORD tid) {
    DWORD f = 0;
    if (injectedFault("OpenThread", &f)) return SetLastError(f), HANDLE(0);
    // A thread of this process: its own object (waitable, with its exit code).
    bool own = false;
    HANDLE h = detail::openOwnThread(tid, inherit != 0, &own);
    if (own) return h;
    long long tgid = statusKb(pid_t(tid), "Tgid");
    if (tgid == static_cast<long long>(getpid())) return SetLastError(ERROR_INVALID_PARAMETER), 0;
    auto r = tgid > 0 ? openRecord(pid_t(tgid)) : nullptr;
    if (!r) return SetLastError(ERROR_INVALID_PARAMETER), HANDLE(0);
    return insertHandle(std::make_shared<OtherThreadObj>(r, pid_t(tid)), inherit != 0);
}

namespace {
DWORD stepThread(HANDLE h, bool suspend) {
    auto t = objOf<OtherThreadObj>(h);
    if (!t) return SetLastError(ERROR_INVALID_HANDLE), DWORD(-1);
    std::lock_guard<std::mutex> lk(kernelLock());
    ProcRecord &r = *t->rec;
    int &count = r.threadSuspends[t->tid];
    DWORD before = DWORD(count);
    if (r.ended) return before;
    // A traced thread is held in a ptrace stop of its own; the process keeps running.
    if ((suspend ? count == 0 : count == 1) && detail::debugHold(t->tid, suspend)) {
        count += suspend ? 1 : -1;
        return before;
    }
    if (suspend) {
        // The process stops when its first thread is suspended (unless it still waits at
        // its start gate) and runs again when the last one is resumed.
        if (count == 0 && r.heldThreads == 0 && r.gate < 0 &&
            ::syscall(SYS_pidfd_send_signal, r.pidfd, SIGSTOP, nullptr, 0) != 0)
            return setLastErrorFromErrno(errno), DWORD(-1);
        if (count++ == 0) ++r.heldThreads;
        return before;
    }
    if (count == 0) return 0;
    if (--count == 0 && --r.heldThreads == 0) {
        if (r.gate >= 0) {  // created suspended: open the gate
            char b = 1;
            (void)!::write(r.gate, &b, 1);
            ::close(r.gate);
            r.gate = -1;
        } else {
            ::syscall(SYS_pidfd_send_signal, r.pidfd, SIGCONT, nullptr, 0);
        }
    }
    return before;
}
}  // namespace

DWORD SuspendThread(HANDLE h) {
    DWORD f = 0;
    if (injectedFault("SuspendThread", &f)) return SetLastError(f), DWORD(-1);
    return stepThread(h, true);
}

DWORD resumeOtherThread(HANDLE h) {
    return stepThread(h, false);
}

void reserveStandardHandles() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        int n = ::open("/dev/null", (fd == 0 ? O_RDONLY : O_WRONLY));  // the lowest free: fd
        if (n >= 0 && n != fd) {
            ::dup2(n, fd);
            ::close(n);
        }
    }
}

void allowManyHandles() {
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
        lim.rlim_cur = lim.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &lim);
    }
}

bool detail::heldUnended(long pid) {
    std::lock_guard<std::mutex> lk(kernelLock());
    auto it = g_live.find(pid_t(pid));
    auto r = it == g_live.end() ? nullptr : it->second.lock();
    return r && !r->recorded && !r->ended;
}

bool detail::recordedExitCode(long pid, DWORD *code) {
    std::lock_guard<std::mutex> lk(kernelLock());
    auto it = g_live.find(pid_t(pid));
    auto r = it == g_live.end() ? nullptr : it->second.lock();
    if (!r || !r->recorded) return false;
    *code = r->code;
    return true;
}

}  // namespace plat
