// Window message ids and per-thread message queues.
#include <fcntl.h>
#include <poll.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>

#include "plat/proc.h"

namespace plat {

namespace {

constexpr UINT kFirstAtom = 0xC000;
// 0xC000 + 0x4000 is 0x10000, so the last id handed out is 0xFFFF.
constexpr UINT kAtomCount = 0x4000;

// Travels as raw bytes, so sender and receiver must agree on this layout; take drops any shorter
// datagram.
struct Wire {
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    DWORD time;
};

// The abstract socket address of a thread's queue.
socklen_t queueAddress(DWORD tid, sockaddr_un *a) {
    std::memset(a, 0, sizeof *a);
    a->sun_family = AF_UNIX;
    // The leading NUL makes the address abstract, so no file is left behind. Its length counts, so
    // it must be exact: thread 1234 gives 14 characters plus the NUL, 15 bytes past the offset of
    // sun_path.
    int n = std::snprintf(a->sun_path + 1, sizeof a->sun_path - 1, "plat-msgq-%u", unsigned(tid));
    return socklen_t(offsetof(sockaddr_un, sun_path) + 1 + std::size_t(n));
}

struct Queue {
    int fd = -1;
    std::deque<Wire> held;  // taken from the socket but outside the filter asked for
    // Runs at thread exit, as t_queue is thread_local, and frees the address for a later thread
    // with the same id.
    ~Queue() {
        if (fd >= 0) ::close(fd);
    }
};

thread_local Queue t_queue;

bool ensureQueue() {
    if (t_queue.fd >= 0) return true;
    int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return setLastErrorFromErrno(errno), false;
    sockaddr_un a;
    socklen_t len = queueAddress(GetCurrentThreadId(), &a);
    if (::bind(fd, reinterpret_cast<sockaddr *>(&a), len) != 0) {
        int e = errno;
        ::close(fd);
        return setLastErrorFromErrno(e), false;
    }
    // Stored only once bind has worked, so a failed attempt is tried afresh by the next call.
    t_queue.fd = fd;
    return true;
}

bool inRange(UINT m, UINT min, UINT max) {
    return (min == 0 && max == 0) || (m >= min && m <= max);
}

void toMsg(const Wire &w, MSG *msg) {
    *msg = MSG{};
    msg->message = w.message;
    msg->wParam = w.wParam;
    msg->lParam = w.lParam;
    msg->time = w.time;
}

// One queued message in range, waiting up to ms (-1: without limit). False when none came.
bool take(MSG *msg, UINT min, UINT max, bool remove, int ms) {
    // Held messages arrived before anything still in the socket, so they are searched first.
    for (auto it = t_queue.held.begin(); it != t_queue.held.end(); ++it)
        if (inRange(it->message, min, max)) {
            toMsg(*it, msg);
            if (remove) t_queue.held.erase(it);
            return true;
        }
    for (;;) {
        Wire w;
        ssize_t n = ::recv(t_queue.fd, &w, sizeof w, 0);
        if (n == sizeof w) {
            if (inRange(w.message, min, max)) {
                toMsg(w, msg);
                if (!remove) t_queue.held.push_front(w);
                return true;
            }
            // Kept in arrival order for a later call with another filter: under [0x400, 0x4FF] a
            // message 0x500 waits here.
            t_queue.held.push_back(w);
            continue;
        }
        if (n >= 0) continue;  // not one of ours
        if (errno == EINTR) continue;
        // EAGAIN means the socket is drained, which ends a call that may not wait.
        if (errno != EAGAIN || ms == 0) return false;
        pollfd p{t_queue.fd, POLLIN, 0};
        int rc = ::poll(&p, 1, ms);
        if (rc == 0) return false;
        if (rc < 0 && errno != EINTR) return false;
    }
}

UINT hashedAtom(const char *name) {
    std::uint32_t h = 2166136261u;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(name); *p; ++p)
        h = (h ^ *p) * 16777619u;
    // FNV-1a folded into the id range: the name a hashes to 0xE40C292C, whose remainder 0x292C
    // gives the id 0xE92C.
    return kFirstAtom + h % kAtomCount;
}

}  // namespace

UINT RegisterWindowMessageA(const char *name) {
    DWORD f = 0;
    if (injectedFault("RegisterWindowMessageA", &f)) return SetLastError(f), 0u;
    if (!name || !*name || std::strlen(name) > 255)
        return SetLastError(ERROR_INVALID_PARAMETER), 0u;
    const char *root = std::getenv("PLAT_ROOT");
    if (!root || !*root) return hashedAtom(name);
    std::string path = std::string(root) + "/atoms";
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return setLastErrorFromErrno(errno), 0u;
    ::flock(fd, LOCK_EX);
    // The lock spans both the read and the append below, so two processes cannot give the same new
    // id to different names.
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, std::size_t(n));
    UINT id = 0, next = kFirstAtom;
    for (std::size_t at = 0; at < text.size();) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(at, end - at);
        at = end + 1;
        std::size_t sp = line.find(' ');
        if (sp == std::string::npos) continue;
        UINT v = UINT(std::strtoul(line.c_str(), nullptr, 16));
        // next ends one above the highest id in the table: after C000 and C001 it is 0xC002.
        if (v >= next) next = v + 1;
        if (strcasecmp(line.c_str() + sp + 1, name) == 0) id = v;  // names are case-blind
    }
    // Once 0xFFFF is taken next is 0x10000, and a new name fails, while names already in the table
    // still resolve.
    if (id == 0 && next < kFirstAtom + kAtomCount) {
        char line[300];
        int n = std::snprintf(line, sizeof line, "%04X %s\n", next, name);
        // The read loop left the file position at the end, so this write appends. The longest line
        // is 4 + 1 + 255 + 1 = 261 characters, which fits the buffer.
        if (::write(fd, line, std::size_t(n)) == n) id = next;
    }
    ::flock(fd, LOCK_UN);
    ::close(fd);
    if (id == 0) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return id;
}

BOOL PostThreadMessageA(DWORD tid, UINT msg, WPARAM wParam, LPARAM lParam) {
    DWORD f = 0;
    if (injectedFault("PostThreadMessageA", &f)) return SetLastError(f), FALSE;
    int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return setLastErrorFromErrno(errno), FALSE;
    sockaddr_un a;
    socklen_t len = queueAddress(tid, &a);
    Wire w{msg, wParam, lParam, GetTickCount()};
    // MSG_DONTWAIT makes a full queue fail the post instead of blocking the sender.
    ssize_t n = ::sendto(fd, &w, sizeof w, MSG_DONTWAIT | MSG_NOSIGNAL,
                         reinterpret_cast<sockaddr *>(&a), len);
    // Saved before close, which may change errno.
    int e = errno;
    ::close(fd);
    if (n == sizeof w) return TRUE;
    // Nothing is bound to the address: the thread has made no queue yet, or has ended.
    if (e == ECONNREFUSED || e == ENOENT) return SetLastError(ERROR_INVALID_THREAD_ID), FALSE;
    return setLastErrorFromErrno(e), FALSE;
}

BOOL PeekMessageA(MSG *msg, HWND, UINT min, UINT max, UINT remove) {
    if (!msg) return SetLastError(ERROR_INVALID_PARAMETER), FALSE;
    if (!ensureQueue()) return FALSE;
    // An empty queue gives FALSE without touching the last error.
    return take(msg, min, max, remove & PM_REMOVE, 0) ? TRUE : FALSE;
}

BOOL GetMessageA(MSG *msg, HWND, UINT min, UINT max) {
    if (!msg) return SetLastError(ERROR_INVALID_PARAMETER), -1;
    if (!ensureQueue()) return -1;
    // With no time limit, take returns false only on a socket error, so errno still holds the
    // cause.
    if (!take(msg, min, max, true, -1)) return setLastErrorFromErrno(errno), -1;
    // msg is filled in for WM_QUIT too, so the caller can read its wParam after FALSE.
    return msg->message == WM_QUIT ? FALSE : TRUE;
}

}  // namespace plat
