#include "plat/pipe.h"
#include "plat/watch.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "plat/fs.h"
#include "plat/pct.h"
#include "plat/sec.h"
#include "plat/sec_db.h"

namespace plat {

namespace {

// The bytes of a message. A message may carry a password text, so its memory is zeroed before
// it goes back.
struct MessageBytes : std::vector<char> {
    using std::vector<char>::vector;
    MessageBytes() = default;
    MessageBytes(const MessageBytes &) = default;
    MessageBytes(MessageBytes &&) = default;
    MessageBytes &operator=(const MessageBytes &) = default;
    MessageBytes &operator=(MessageBytes &&other) noexcept {
        wipe();
        std::vector<char>::operator=(std::move(other));
        return *this;
    }
    ~MessageBytes() { wipe(); }
    void wipe() {
        if (capacity() > 0) explicit_bzero(data(), capacity());
    }
};

// The rest of a message a short read left behind, by descriptor and socket inode.
struct Leftover {
    ino_t ino;
    MessageBytes bytes;
};
std::mutex g_lock;
std::map<int, Leftover> &g_leftovers = *new std::map<int, Leftover>;

// Server ends by handle (under g_lock).
struct ServerPipe {
    int listenFd;
    std::string path;  // the instance's socket path
    std::string tablePath;
    int tableFd;  // holds the instance's byte of the table
    int slot;
    int claimFd;  // the connected client's hold on the instance (-1: none)
    bool nowait;
    DWORD timeout;
    bool connected;
    std::string clientSid;
    // Accepted connections whose preamble has not come yet, with the time they are dropped.
    std::vector<std::pair<int, std::uint64_t>> unnamed;
};
std::map<int, ServerPipe> &g_servers = *new std::map<int, ServerPipe>;

// The time a connection gets to name its client before it is dropped, and how many such
// connections a server keeps meanwhile (the oldest goes first). The serving thread never
// waits for them.
constexpr std::uint64_t kPreambleWaitMs = 2000;
constexpr std::size_t kMaxUnnamed = 64;
constexpr char kPreamble[] = "plat-pipe-client\t";

bool isSocket(int fd, ino_t *ino) {
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) return false;
    if (ino) *ino = st.st_ino;
    return true;
}

std::string escapeName(const std::string &name) {
    return pct::escape(
        name, [](std::size_t, unsigned char c) { return c == '/' || c == '\\' || c == '%'; });
}

// The instances of a pipe name, shared by every server process of the name: a table file
// beside the socket ("NAME%+", which no escaped name can be) whose bytes are locked with
// open-file-description locks, so that they go with a process that dies:
//     byte k          (0 <= k < 255) held by the server of instance k while it lives
//     byte kTaken+k   held while a client is connected to instance k (or on its way): the
//                     client takes it on its own open of the table and sends that descriptor
//                     with its preamble, so that it lives exactly as long as the server keeps
//                     the connection
//     byte kCreating  held while an instance is added or removed
// and whose first byte holds the most instances the name may have. Instance 0 listens on the
// pipe's socket path, instance k on "NAME%+k".
constexpr int kSlots = static_cast<int>(PIPE_UNLIMITED_INSTANCES);
constexpr off_t kTaken = 256;
constexpr off_t kCreating = 512;

std::string tablePath(const std::string &path) {
    return path + "%+";
}

std::string slotPath(const std::string &path, int slot) {
    return slot == 0 ? path : path + "%+" + std::to_string(slot);
}

bool lockByte(int fd, off_t at, short type, bool wait) {
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = at;
    fl.l_len = 1;
    int rc;
    do {
        rc = fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &fl);
    } while (rc != 0 && errno == EINTR);
    return rc == 0;
}

// Whether another open of the table holds a byte of [at, at + len).
bool heldElsewhere(int fd, off_t at, off_t len = 1) {
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = at;
    fl.l_len = len;
    return fcntl(fd, F_OFD_GETLK, &fl) == 0 && fl.l_type != F_UNLCK;
}

// What a look at the pipe's instances found.
enum class Instances { NoTable, NoneLive, AllTaken, Free };

// Whether some instance of the table is live and free, without taking it.
Instances lookAtInstances(int tfd) {
    bool live = false;
    for (int k = 0; k < kSlots; ++k) {
        if (!heldElsewhere(tfd, k)) continue;
        live = true;
        if (!heldElsewhere(tfd, kTaken + k)) return Instances::Free;
    }
    return live ? Instances::AllTaken : Instances::NoneLive;
}

// A non-blocking connection to a socket path: the descriptor, or -1 with errno set.
int connectSocket(const std::string &path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) return errno = ENAMETOOLONG, -1;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        int e = errno;
        close(fd);
        return errno = e, -1;
    }
    return fd;
}

void setConnectError(int e) {
    SetLastError(e == EAGAIN                                          ? ERROR_PIPE_BUSY
                 : (e == ENOENT || e == ECONNREFUSED || e == ENOTDIR) ? ERROR_FILE_NOT_FOUND
                 : e == ENAMETOOLONG                                  ? ERROR_FILENAME_EXCED_RANGE
                                                                      : winErrorFromErrno(e));
}

// Sends the preamble that names the client, with the descriptor that holds its instance (or
// -1); false when the connection is gone.
bool sendPreamble(int fd, int tableFd) {
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    std::string sid = processUserSid();
    if (auto t = secdb::impersonationToken()) sid = t->sid;
    std::string preamble = kPreamble + sid + "\t" + std::to_string(static_cast<long>(getpid()));
    iovec iov{preamble.data(), preamble.size()};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    if (tableFd >= 0) {
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        cmsghdr *c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(c), &tableFd, sizeof(int));
    }
    ssize_t n;
    do {
        n = sendmsg(fd, &msg, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return n >= 0;
}

// Connects to a free instance of a pipe the layer serves: the descriptor; -1 with the last
// error set (231 when every live instance is taken); -2 when the table names no live instance.
int connectInstance(const std::string &path, int tfd) {
    bool live = false;
    int lastErrno = 0;
    for (int k = 0; k < kSlots; ++k) {
        if (!heldElsewhere(tfd, k)) continue;
        live = true;
        if (!lockByte(tfd, kTaken + k, F_WRLCK, false)) continue;  // another client has it
        // The instance may have gone between the look and the claim.
        int fd = heldElsewhere(tfd, k) ? connectSocket(slotPath(path, k)) : (errno = ENOENT, -1);
        if (fd >= 0) {
            if (!sendPreamble(fd, tfd)) {
                close(fd);
                lockByte(tfd, kTaken + k, F_UNLCK, false);
                return SetLastError(ERROR_PIPE_NOT_CONNECTED), -1;
            }
            return fd;  // the claim lives on in the descriptor the server now holds
        }
        lastErrno = errno;
        lockByte(tfd, kTaken + k, F_UNLCK, false);
    }
    if (!live) return -2;
    if (lastErrno != 0 && lastErrno != EAGAIN && lastErrno != ENOENT && lastErrno != ECONNREFUSED)
        return setConnectError(lastErrno), -1;
    return SetLastError(ERROR_PIPE_BUSY), -1;
}

// Connects to the pipe: a free instance of a server of the layer, else whatever listens on the
// socket path; the descriptor, or -1 with the last error set. Never waits for a server.
int connectPipe(const std::string &path) {
    if (path.size() >= sizeof(sockaddr_un{}.sun_path))
        return SetLastError(ERROR_FILENAME_EXCED_RANGE), -1;
    int tfd = open(tablePath(path).c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (tfd >= 0) {
        int fd = connectInstance(path, tfd);
        close(tfd);
        if (fd != -2) return fd;
    }
    // A server whose queue of waiting clients is full is busy: the connect must not wait.
    int fd = connectSocket(path);
    if (fd < 0) return setConnectError(errno), -1;
    if (!sendPreamble(fd, -1)) {
        close(fd);
        return SetLastError(ERROR_PIPE_NOT_CONNECTED), -1;
    }
    return fd;
}

HANDLE openFile(const char *name, DWORD access, DWORD disposition, bool ownerOnly) {
    int flags = O_CLOEXEC;
    bool r = access & GENERIC_READ, w = access & GENERIC_WRITE;
    flags |= r && w ? O_RDWR : w ? O_WRONLY : O_RDONLY;
    switch (disposition) {
        case CREATE_NEW:
            flags |= O_CREAT | O_EXCL;
            break;
        case CREATE_ALWAYS:
            flags |= O_CREAT | O_TRUNC;
            break;
        case OPEN_ALWAYS:
            flags |= O_CREAT;
            break;
        case TRUNCATE_EXISTING:
            flags |= O_TRUNC;
            break;
        case OPEN_EXISTING:
            break;
        default:
            return SetLastError(ERROR_INVALID_PARAMETER), INVALID_HANDLE_VALUE;
    }
    int fd = fsOpen(name, flags, ownerOnly ? 0600 : 0644);
    if (fd < 0) {
        if (errno == EEXIST) SetLastError(ERROR_FILE_EXISTS);
        return INVALID_HANDLE_VALUE;
    }
    return fd;
}

}  // namespace

std::string pipeSocketPath(const char *name) {
    const char *root = std::getenv("PLAT_ROOT");
    if (name == nullptr || root == nullptr || *root == '\0') return std::string();
    std::string n = name;
    for (char &c : n)
        if (c == '/') c = '\\';
    if (n.size() < 3 || n[0] != '\\' || n[1] != '\\') return std::string();
    size_t hostEnd = n.find('\\', 2);
    if (hostEnd == std::string::npos || hostEnd == 2) return std::string();
    std::string host = n.substr(2, hostEnd - 2);
    const char kPipe[] = "pipe\\";
    if (strncasecmp(n.c_str() + hostEnd + 1, kPipe, sizeof kPipe - 1) != 0) return std::string();
    std::string pipe = n.substr(hostEnd + sizeof kPipe);
    if (pipe.empty()) return std::string();
    std::string dir;
    if (host == "." || secdb::sameNoCase(host, secdb::computerName())) {
        dir = "local";
    } else {
        dir = "host-";
        for (char c : host) dir += static_cast<char>(tolower(static_cast<unsigned char>(c)));
        dir = escapeName(dir);
    }
    return std::string(root) + "/pipe/" + dir + "/" + escapeName(pipe);
}

HANDLE CreateFileA(const char *name, DWORD access, DWORD, SECURITY_ATTRIBUTES *sa,
                   DWORD disposition, DWORD flags, HANDLE) {
    DWORD code = 0;
    if (injectedFault("CreateFileA", &code)) return SetLastError(code), INVALID_HANDLE_VALUE;
    if (name == nullptr) return SetLastError(ERROR_INVALID_PARAMETER), INVALID_HANDLE_VALUE;
    if (isKxwDeviceName(name)) return kxwOpen(flags);
    std::string path = pipeSocketPath(name);
    if (path.empty()) {
        std::string n = name;
        bool pipeName = n.size() > 2 && (n[0] == '\\' || n[0] == '/') &&
                        (n[1] == '\\' || n[1] == '/') &&
                        strcasestr(n.c_str(), "\\pipe\\") != nullptr;
        if (pipeName) return SetLastError(ERROR_FILE_NOT_FOUND), INVALID_HANDLE_VALUE;
        return openFile(name, access, disposition, sa != nullptr && sa->lpSecurityDescriptor);
    }
    int fd = connectPipe(path);
    return fd < 0 ? INVALID_HANDLE_VALUE : fd;
}

BOOL WaitNamedPipeA(const char *name, DWORD timeout) {
    DWORD code = 0;
    if (injectedFault("WaitNamedPipeA", &code)) return SetLastError(code), FALSE;
    std::string path = pipeSocketPath(name);
    if (path.empty() || path.size() >= sizeof(sockaddr_un{}.sun_path))
        return SetLastError(ERROR_FILE_NOT_FOUND), FALSE;
    if (timeout == NMPWAIT_USE_DEFAULT_WAIT) timeout = 50;
    std::uint64_t end = monotonicMillis() + timeout;
    bool timedOut = false;
    for (;; usleep(5000)) {
        timedOut = timeout != NMPWAIT_WAIT_FOREVER && monotonicMillis() >= end;
        // A server of the layer: an instance is free when it lives and no client holds it. The
        // look takes nothing, neither an instance nor room in its queue.
        int tfd = open(tablePath(path).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (tfd >= 0) {
            Instances seen = lookAtInstances(tfd);
            close(tfd);
            if (seen == Instances::Free) return TRUE;
            if (seen == Instances::AllTaken) {
                if (timedOut) return SetLastError(ERROR_SEM_TIMEOUT), FALSE;
                continue;
            }
        }
        // Any other listener of the socket path: one whose backlog has room accepts a probe
        // connection at once; the probe is closed before the server reads it.
        struct stat st {};
        if (stat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode))
            return SetLastError(ERROR_FILE_NOT_FOUND), FALSE;
        int fd = connectSocket(path);
        int e = errno;
        if (fd >= 0) return close(fd), TRUE;
        if (e == ENOENT || e == ECONNREFUSED) return SetLastError(ERROR_FILE_NOT_FOUND), FALSE;
        if (e != EAGAIN) return setConnectError(e), FALSE;
        if (timedOut) return SetLastError(ERROR_SEM_TIMEOUT), FALSE;
    }
}

BOOL SetNamedPipeHandleState(HANDLE pipe, DWORD *mode, DWORD *, DWORD *) {
    DWORD code = 0;
    if (injectedFault("SetNamedPipeHandleState", &code)) return SetLastError(code), FALSE;
    if (pipe < 0 || pipe > INT32_MAX || !isSocket(static_cast<int>(pipe), nullptr))
        return SetLastError(ERROR_INVALID_HANDLE), FALSE;
    if (mode != nullptr && (*mode & ~(PIPE_READMODE_MESSAGE | PIPE_NOWAIT)) != 0)
        return SetLastError(ERROR_INVALID_PARAMETER), FALSE;
    if (mode != nullptr) {
        std::lock_guard<std::mutex> lk(g_lock);
        auto it = g_servers.find(static_cast<int>(pipe));
        if (it != g_servers.end()) it->second.nowait = (*mode & PIPE_NOWAIT) != 0;
    }
    return TRUE;
}

BOOL FlushFileBuffers(HANDLE h) {
    DWORD code = 0;
    if (injectedFault("FlushFileBuffers", &code)) return SetLastError(code), FALSE;
    if (h < 0 || h > INT32_MAX || fsync(static_cast<int>(h)) != 0) {
        if (h < 0 || h > INT32_MAX)
            SetLastError(ERROR_INVALID_HANDLE);
        else
            setLastErrorFromErrno(errno);
        return FALSE;
    }
    return TRUE;
}

BOOL ReadFile(HANDLE h, void *buffer, DWORD size, DWORD *read, void *) {
    DWORD code = 0;
    if (injectedFault("ReadFile", &code)) return SetLastError(code), FALSE;
    if (read) *read = 0;
    if (h < 0 || h > INT32_MAX) return SetLastError(ERROR_INVALID_HANDLE), FALSE;
    if (buffer == nullptr && size > 0) return SetLastError(ERROR_INVALID_PARAMETER), FALSE;
    int fd = static_cast<int>(h);
    ino_t ino = 0;
    if (!isSocket(fd, &ino)) {
        ssize_t n = ::read(fd, buffer, size);
        if (n < 0) return setLastErrorFromErrno(errno), FALSE;
        if (read) *read = static_cast<DWORD>(n);
        return TRUE;
    }
    MessageBytes msg;
    {
        std::lock_guard<std::mutex> lk(g_lock);
        auto it = g_leftovers.find(fd);
        if (it != g_leftovers.end()) {
            if (it->second.ino == ino) msg = std::move(it->second.bytes);
            g_leftovers.erase(it);
        }
    }
    if (msg.empty()) {
        int peekFlags = MSG_PEEK | MSG_TRUNC;
        {
            std::lock_guard<std::mutex> lk(g_lock);
            auto it = g_servers.find(fd);
            if (it != g_servers.end() && it->second.nowait) peekFlags |= MSG_DONTWAIT;
        }
        ssize_t len;
        do {
            len = recv(fd, nullptr, 0, peekFlags);
        } while (len < 0 && errno == EINTR);
        if (len < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return SetLastError(ERROR_NO_DATA), FALSE;
        if (len < 0)
            return SetLastError(errno == ENOTCONN ? ERROR_PIPE_NOT_CONNECTED
                                                  : winErrorFromErrno(errno)),
                   FALSE;
        msg.resize(static_cast<size_t>(len) + 1);
        ssize_t n = recv(fd, msg.data(), msg.size(), 0);
        if (n < 0) return setLastErrorFromErrno(errno), FALSE;
        // The end of the connection reads as an empty message: a broken pipe.
        if (n == 0) return SetLastError(ERROR_BROKEN_PIPE), FALSE;
        msg.resize(static_cast<size_t>(n));
    }
    DWORD n = static_cast<DWORD>(msg.size() < size ? msg.size() : size);
    if (n) std::memcpy(buffer, msg.data(), n);
    if (read) *read = n;
    if (msg.size() > size) {
        std::lock_guard<std::mutex> lk(g_lock);
        g_leftovers[fd] = Leftover{ino, MessageBytes(msg.begin() + size, msg.end())};
        return SetLastError(ERROR_MORE_DATA), FALSE;
    }
    return TRUE;
}

BOOL WriteFile(HANDLE h, const void *buffer, DWORD size, DWORD *written, void *) {
    DWORD code = 0;
    if (injectedFault("WriteFile", &code)) return SetLastError(code), FALSE;
    if (written) *written = 0;
    if (h < 0 || h > INT32_MAX) return SetLastError(ERROR_INVALID_HANDLE), FALSE;
    if (buffer == nullptr && size > 0) return SetLastError(ERROR_INVALID_PARAMETER), FALSE;
    int fd = static_cast<int>(h);
    ssize_t n;
    if (isSocket(fd, nullptr)) {
        do {
            n = send(fd, buffer, size, MSG_NOSIGNAL);
        } while (n < 0 && errno == EINTR);
        if (n < 0) {
            if (errno == EPIPE || errno == ECONNRESET || errno == ENOTCONN)
                return SetLastError(ERROR_NO_DATA), FALSE;
            return setLastErrorFromErrno(errno), FALSE;
        }
    } else {
        n = ::write(fd, buffer, size);
        if (n < 0) return setLastErrorFromErrno(errno), FALSE;
    }
    if (written) *written = static_cast<DWORD>(n);
    return TRUE;
}

// ---- the server side ------------------------------------------------------------------------

namespace {

// An unconnected socket: what a server handle is while no client is connected, so that reads
// and writes on it fail as on a listening pipe.
int unconnectedSocket() {
    return socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
}

bool nullDacl(const SECURITY_ATTRIBUTES *sa) {
    if (sa == nullptr || sa->lpSecurityDescriptor == nullptr) return false;
    BOOL present = FALSE, defaulted = FALSE;
    ACL *acl = nullptr;
    if (!GetSecurityDescriptorDacl(static_cast<SECURITY_DESCRIPTOR *>(sa->lpSecurityDescriptor),
                                   &present, &acl, &defaulted))
        return false;
    return present && acl == nullptr;
}

bool makeDirs(const std::string &path) {
    for (size_t i = 1; i < path.size(); ++i) {
        if (path[i] != '/') continue;
        std::string d = path.substr(0, i);
        if (mkdir(d.c_str(), 0777) != 0 && errno != EEXIST) return false;
    }
    return true;
}

// Whether a server listens on the socket path (a probe connection, closed at once).
bool serverListens(const std::string &path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return false;
    int rc = connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
    int e = errno;
    close(fd);
    return rc == 0 || e == EAGAIN;
}

// What a connection's first message says, without waiting for it.
enum class Preamble { Named, NotYet, NoClient };

// Reads a connection's first message when it is there; Named with the client's SID, NotYet
// when nothing came so far, NoClient when the connection ended or did not name a client of
// the layer.
// A descriptor that came with it is the client's hold on the instance: *claim (-1 when none
// came; closed here unless the client is Named).
Preamble readPreamble(int fd, std::string *sid, int *claim) {
    *claim = -1;
    char buf[512];
    iovec iov{buf, sizeof buf - 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n;
    do {
        n = recvmsg(fd, &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    } while (n < 0 && errno == EINTR);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Preamble::NotYet;
    if (n > 0 && msg.msg_controllen > 0) {
        for (cmsghdr *c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
            if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS ||
                c->cmsg_len < CMSG_LEN(sizeof(int)))
                continue;
            int got;
            std::memcpy(&got, CMSG_DATA(c), sizeof got);
            if (*claim >= 0) close(*claim);
            *claim = got;
        }
    }
    auto noClient = [claim] {
        if (*claim >= 0) close(*claim);
        *claim = -1;
        return Preamble::NoClient;
    };
    if (n <= 0) return noClient();
    buf[n] = '\0';
    size_t pl = sizeof kPreamble - 1;
    if (static_cast<size_t>(n) <= pl || std::memcmp(buf, kPreamble, pl) != 0) return noClient();
    const char *id = buf + pl;
    const char *tab = std::strchr(id, '\t');
    *sid = tab ? std::string(id, tab) : std::string(id);
    return sid->empty() ? noClient() : Preamble::Named;
}

// Whether the peer of a connection has closed its end already.
bool peerGone(int fd) {
    pollfd p{fd, POLLRDHUP, 0};
    return poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLRDHUP | POLLERR)) != 0;
}

// Gives the client connection cfd the handle's number; false with the last error set.
bool swapIn(int handle, int cfd) {
    if (dup3(cfd, handle, O_CLOEXEC) < 0) return setLastErrorFromErrno(errno), false;
    return true;
}

void forgetLeftover(int fd) {
    g_leftovers.erase(fd);
}

void dropClaim(ServerPipe &sp) {
    if (sp.claimFd >= 0) close(sp.claimFd);
    sp.claimFd = -1;
}

// Gives up the instance's place in the table; the table goes with the last instance of the
// name. A server that adds an instance meanwhile finds the table it opened unlinked and opens
// it anew.
// It never waits for the creation lock: its holder may be a process of any user (the table of
// a pipe open to everyone is), and while it adds an instance the table is in use anyway. A
// table left behind so is taken up again by the name's next server.
void leaveTable(int tfd, int slot, const std::string &table) {
    bool creating = lockByte(tfd, kCreating, F_WRLCK, false);
    lockByte(tfd, slot, F_UNLCK, false);
    if (creating && !heldElsewhere(tfd, 0, kSlots)) unlink(table.c_str());
    close(tfd);  // drops the creation lock too
}

// How long a server waits for another one adding or removing an instance of the name before
// it says the name is busy.
constexpr std::uint64_t kCreationWaitMs = 2000;

// Takes the table's creation lock, waiting at most kCreationWaitMs; false with errno set.
bool lockCreation(int tfd) {
    std::uint64_t end = monotonicMillis() + kCreationWaitMs;
    while (!lockByte(tfd, kCreating, F_WRLCK, false)) {
        if (errno != EAGAIN && errno != EACCES) return false;
        if (monotonicMillis() >= end) return errno = EBUSY, false;
        usleep(1000);
    }
    return true;
}

// Opens the name's table and takes its creation lock; the descriptor, or -1 with errno set
// (EBUSY when another holds the lock for too long).
int openTableLocked(const std::string &table, mode_t mode) {
    for (;;) {
        int tfd = open(table.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, mode);
        if (tfd < 0) return -1;
        if (!lockCreation(tfd)) {
            int e = errno;
            close(tfd);
            return errno = e, -1;
        }
        struct stat mine {
        }, named{};
        if (fstat(tfd, &mine) == 0 && stat(table.c_str(), &named) == 0 &&
            mine.st_ino == named.st_ino && mine.st_dev == named.st_dev)
            return tfd;
        close(tfd);  // the last instance removed it meanwhile
    }
}

}  // namespace

namespace detail {

void pipeServerClosing(int fd) {
    std::lock_guard<std::mutex> lk(g_lock);
    auto it = g_servers.find(fd);
    if (it == g_servers.end()) return;
    close(it->second.listenFd);
    for (auto &u : it->second.unnamed) close(u.first);
    dropClaim(it->second);
    unlink(it->second.path.c_str());
    leaveTable(it->second.tableFd, it->second.slot, it->second.tablePath);
    forgetLeftover(fd);
    g_servers.erase(it);
}

}  // namespace detail

HANDLE CreateNamedPipeA(const char *name, DWORD openMode, DWORD pipeMode, DWORD maxInstances, DWORD,
                        DWORD, DWORD defaultTimeout, SECURITY_ATTRIBUTES *sa) {
    DWORD code = 0;
    if (injectedFault("CreateNamedPipeA", &code)) return SetLastError(code), INVALID_HANDLE_VALUE;
    std::string path = pipeSocketPath(name);
    if (path.empty() || path.find("/pipe/local/") == std::string::npos ||
        (openMode & PIPE_ACCESS_DUPLEX) == 0 || maxInstances == 0 ||
        maxInstances > PIPE_UNLIMITED_INSTANCES)
        return SetLastError(ERROR_INVALID_PARAMETER), INVALID_HANDLE_VALUE;
    if (path.size() >= sizeof(sockaddr_un{}.sun_path))
        return SetLastError(ERROR_FILENAME_EXCED_RANGE), INVALID_HANDLE_VALUE;
    if (!makeDirs(path)) return setLastErrorFromErrno(errno), INVALID_HANDLE_VALUE;
    bool anyUser = nullDacl(sa);
    std::string table = tablePath(path);
    int tfd = openTableLocked(table, anyUser ? 0666 : 0600);
    if (tfd < 0 && errno == EBUSY) return SetLastError(ERROR_PIPE_BUSY), INVALID_HANDLE_VALUE;
    if (tfd < 0) return setLastErrorFromErrno(errno), INVALID_HANDLE_VALUE;
    // The creation lock is held from here on: every failure goes through fail().
    auto fail = [&](DWORD error) {
        if (!heldElsewhere(tfd, 0, kSlots)) unlink(table.c_str());
        close(tfd);
        return SetLastError(error), INVALID_HANDLE_VALUE;
    };
    struct stat tst {};
    if (fstat(tfd, &tst) != 0 || !S_ISREG(tst.st_mode)) return fail(ERROR_PIPE_BUSY);
    // The most instances the name may have: what its first instance said.
    int live = 0, slot = -1;
    for (int k = 0; k < kSlots; ++k) {
        if (heldElsewhere(tfd, k))
            ++live;
        else if (slot < 0)
            slot = k;
    }
    unsigned char bound = 0;
    if (live == 0) {
        bound = static_cast<unsigned char>(maxInstances);
        if (pwrite(tfd, &bound, 1, 0) != 1) return fail(winErrorFromErrno(errno));
        if (tst.st_uid == geteuid()) fchmod(tfd, anyUser ? 0666 : 0600);
    } else if (pread(tfd, &bound, 1, 0) != 1 || bound == 0) {
        bound = static_cast<unsigned char>(PIPE_UNLIMITED_INSTANCES);
    }
    if (slot < 0 || live >= static_cast<int>(std::min<DWORD>(bound, maxInstances)))
        return fail(ERROR_PIPE_BUSY);
    std::string spath = slotPath(path, slot);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (spath.size() >= sizeof addr.sun_path) return fail(ERROR_FILENAME_EXCED_RANGE);
    std::memcpy(addr.sun_path, spath.c_str(), spath.size() + 1);
    struct stat st {};
    if (lstat(spath.c_str(), &st) == 0) {
        // A socket no instance lives on is what a server left that ended without closing;
        // one that still answers belongs to a server outside the layer.
        if (!S_ISSOCK(st.st_mode) || (live == 0 && serverListens(spath)))
            return fail(ERROR_PIPE_BUSY);
        unlink(spath.c_str());
    }
    if (!lockByte(tfd, slot, F_WRLCK, false)) return fail(ERROR_PIPE_BUSY);
    int lfd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (lfd < 0) return fail(winErrorFromErrno(errno));
    if (bind(lfd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
        chmod(spath.c_str(), anyUser ? 0666 : 0600) != 0 ||
        listen(lfd, static_cast<int>(maxInstances)) != 0) {
        int e = errno;
        close(lfd);
        if (e != EADDRINUSE) unlink(spath.c_str());
        lockByte(tfd, slot, F_UNLCK, false);
        return fail(e == EADDRINUSE ? ERROR_PIPE_BUSY : winErrorFromErrno(e));
    }
    int h = unconnectedSocket();
    if (h < 0) {
        int e = errno;
        close(lfd);
        unlink(spath.c_str());
        lockByte(tfd, slot, F_UNLCK, false);
        return fail(winErrorFromErrno(e));
    }
    lockByte(tfd, kCreating, F_UNLCK, false);
    std::lock_guard<std::mutex> lk(g_lock);
    g_servers[h] = ServerPipe{lfd,
                              spath,
                              table,
                              tfd,
                              slot,
                              -1,
                              (pipeMode & PIPE_NOWAIT) != 0,
                              defaultTimeout ? defaultTimeout : 50,
                              false,
                              std::string(),
                              {}};
    return h;
}

BOOL ConnectNamedPipe(HANDLE pipe, void *) {
    DWORD code = 0;
    if (injectedFault("ConnectNamedPipe", &code)) return SetLastError(code), FALSE;
    int h = pipe < 0 || pipe > INT32_MAX ? -1 : static_cast<int>(pipe);
    int lfd;
    bool nowait;
    {
        std::lock_guard<std::mutex> lk(g_lock);
        auto it = g_servers.find(h);
        if (it == g_servers.end()) return SetLastError(ERROR_INVALID_HANDLE), FALSE;
        if (it->second.connected) {
            // Connected before: has the client gone meanwhile (and left nothing to read)?
            pollfd p{h, POLLIN | POLLRDHUP, 0};
            char b;
            if (poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLRDHUP)) &&
                g_leftovers.count(h) == 0 && recv(h, &b, 1, MSG_PEEK | MSG_DONTWAIT) <= 0)
                return SetLastError(ERROR_NO_DATA), FALSE;
            return SetLastError(ERROR_PIPE_CONNECTED), FALSE;
        }
        lfd = it->second.listenFd;
        nowait = it->second.nowait;
    }
    for (;;) {
        // A connection that names its client, from those waiting or newly accepted.
        int cfd = -1, claim = -1;
        std::string sid;
        std::uint64_t nextDrop = 0;
        {
            std::lock_guard<std::mutex> lk(g_lock);
            auto it = g_servers.find(h);
            if (it == g_servers.end()) return SetLastError(ERROR_INVALID_HANDLE), FALSE;
            auto &unnamed = it->second.unnamed;
            std::uint64_t now = monotonicMillis();
            for (std::size_t i = 0; i < unnamed.size() && cfd < 0;) {
                Preamble p = readPreamble(unnamed[i].first, &sid, &claim);
                if (p == Preamble::NotYet && unnamed[i].second > now) {
                    if (nextDrop == 0 || unnamed[i].second < nextDrop) nextDrop = unnamed[i].second;
                    ++i;
                    continue;
                }
                if (p == Preamble::Named)
                    cfd = unnamed[i].first;
                else
                    close(unnamed[i].first);
                unnamed.erase(unnamed.begin() + std::ptrdiff_t(i));
            }
            while (cfd < 0) {
                int c = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
                if (c < 0) {
                    if (errno == EINTR || errno == ECONNABORTED) continue;
                    if (errno != EAGAIN && errno != EWOULDBLOCK)
                        return setLastErrorFromErrno(errno), FALSE;
                    break;
                }
                Preamble p = readPreamble(c, &sid, &claim);
                if (p == Preamble::Named) {
                    cfd = c;
                } else if (p == Preamble::NotYet) {
                    if (unnamed.size() >= kMaxUnnamed) {
                        close(unnamed.front().first);
                        unnamed.erase(unnamed.begin());
                    }
                    unnamed.emplace_back(c, now + kPreambleWaitMs);
                    if (nextDrop == 0 || now + kPreambleWaitMs < nextDrop)
                        nextDrop = now + kPreambleWaitMs;
                } else {
                    close(c);  // a probe, or no client of the layer
                }
            }
            if (cfd >= 0) {
                bool gone = peerGone(cfd);
                bool ok = swapIn(h, cfd);
                close(cfd);
                if (!ok) {
                    if (claim >= 0) close(claim);
                    return FALSE;
                }
                forgetLeftover(h);
                dropClaim(it->second);
                it->second.claimFd = claim;
                it->second.connected = true;
                it->second.clientSid = sid;
                // A client that has closed its end already is not served: the server
                // disconnects it.
                if (gone) return SetLastError(ERROR_NO_DATA), FALSE;
                if (nowait) return SetLastError(ERROR_PIPE_CONNECTED), FALSE;
                return TRUE;
            }
            if (nowait) return SetLastError(ERROR_PIPE_LISTENING), FALSE;
        }
        // Waiting mode: until a new connection comes or a waiting one may have named itself.
        std::vector<pollfd> fds{{lfd, POLLIN, 0}};
        {
            std::lock_guard<std::mutex> lk(g_lock);
            auto it = g_servers.find(h);
            if (it == g_servers.end()) return SetLastError(ERROR_INVALID_HANDLE), FALSE;
            for (auto &u : it->second.unnamed) fds.push_back({u.first, POLLIN | POLLRDHUP, 0});
        }
        int wait = -1;
        if (nextDrop) {
            std::uint64_t now = monotonicMillis();
            wait = nextDrop > now ? int(std::min<std::uint64_t>(nextDrop - now, 1000)) : 0;
        }
        if (poll(fds.data(), fds.size(), wait) < 0 && errno != EINTR)
            return setLastErrorFromErrno(errno), FALSE;
    }
}

BOOL DisconnectNamedPipe(HANDLE pipe) {
    DWORD code = 0;
    if (injectedFault("DisconnectNamedPipe", &code)) return SetLastError(code), FALSE;
    int h = pipe < 0 || pipe > INT32_MAX ? -1 : static_cast<int>(pipe);
    std::lock_guard<std::mutex> lk(g_lock);
    auto it = g_servers.find(h);
    if (it == g_servers.end()) return SetLastError(ERROR_INVALID_HANDLE), FALSE;
    if (!it->second.connected) return TRUE;
    int s = unconnectedSocket();
    if (s < 0) return setLastErrorFromErrno(errno), FALSE;
    bool ok = swapIn(h, s);
    close(s);
    if (!ok) return FALSE;
    forgetLeftover(h);
    dropClaim(it->second);
    it->second.connected = false;
    it->second.clientSid.clear();
    return TRUE;
}

DWORD pipeDefaultTimeout(HANDLE pipe) {
    std::lock_guard<std::mutex> lk(g_lock);
    auto it = g_servers.find(pipe < 0 || pipe > INT32_MAX ? -1 : static_cast<int>(pipe));
    return it == g_servers.end() ? 0 : it->second.timeout;
}

BOOL ImpersonateNamedPipeClient(HANDLE pipe) {
    DWORD code = 0;
    if (injectedFault("ImpersonateNamedPipeClient", &code)) return SetLastError(code), FALSE;
    std::string sid;
    {
        std::lock_guard<std::mutex> lk(g_lock);
        auto it = g_servers.find(pipe < 0 || pipe > INT32_MAX ? -1 : static_cast<int>(pipe));
        if (it == g_servers.end()) return SetLastError(ERROR_INVALID_HANDLE), FALSE;
        if (!it->second.connected) return SetLastError(ERROR_CANNOT_IMPERSONATE), FALSE;
        sid = it->second.clientSid;
    }
    secdb::impersonateSid(sid);
    return TRUE;
}

BOOL PeekNamedPipe(HANDLE pipe, void *buffer, DWORD size, DWORD *read, DWORD *avail, DWORD *left) {
    DWORD code = 0;
    if (injectedFault("PeekNamedPipe", &code)) return SetLastError(code), FALSE;
    if (read) *read = 0;
    if (avail) *avail = 0;
    if (left) *left = 0;
    if (pipe < 0 || pipe > INT32_MAX || !isSocket(static_cast<int>(pipe), nullptr))
        return SetLastError(ERROR_INVALID_HANDLE), FALSE;
    int fd = static_cast<int>(pipe);
    MessageBytes msg;
    {
        std::lock_guard<std::mutex> lk(g_lock);
        auto it = g_leftovers.find(fd);
        if (it != g_leftovers.end()) msg = it->second.bytes;
    }
    if (msg.empty()) {
        ssize_t len = recv(fd, nullptr, 0, MSG_PEEK | MSG_TRUNC | MSG_DONTWAIT);
        if (len < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return TRUE;
        if (len < 0)
            return SetLastError(errno == ENOTCONN ? ERROR_PIPE_NOT_CONNECTED
                                                  : winErrorFromErrno(errno)),
                   FALSE;
        if (len == 0) return SetLastError(ERROR_BROKEN_PIPE), FALSE;
        msg.resize(static_cast<size_t>(len));
        ssize_t n = recv(fd, msg.data(), msg.size(), MSG_PEEK | MSG_DONTWAIT);
        if (n < 0) return setLastErrorFromErrno(errno), FALSE;
        msg.resize(static_cast<size_t>(n));
    }
    DWORD n = static_cast<DWORD>(std::min<size_t>(msg.size(), buffer ? size : 0));
    if (n) std::memcpy(buffer, msg.data(), n);
    if (read) *read = n;
    if (avail) *avail = static_cast<DWORD>(msg.size());
    if (left) *left = static_cast<DWORD>(msg.size());
    return TRUE;
}

}  // namespace plat
