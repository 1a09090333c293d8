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
    std::string path;
    bool nowait;
    DWORD timeout;
    bool connected;
    std::string clientSid;
};
std::map<int, ServerPipe> &g_servers = *new std::map<int, ServerPipe>;

// The time a connection gets to name its client before it is dropped.
constexpr int kPreambleWaitMs = 2000;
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

// Connects to the pipe's socket; the descriptor, or -1 with the last error set.
int connectPipe(const std::string &path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) return SetLastError(ERROR_FILENAME_EXCED_RANGE), -1;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    // A server whose queue of waiting clients is full is busy: the connect must not wait.
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return setLastErrorFromErrno(errno), -1;
    if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        int e = errno;
        close(fd);
        SetLastError(e == EAGAIN                                          ? ERROR_PIPE_BUSY
                     : (e == ENOENT || e == ECONNREFUSED || e == ENOTDIR) ? ERROR_FILE_NOT_FOUND
                                                                          : winErrorFromErrno(e));
        return -1;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    std::string preamble = "plat-pipe-client\t" + processUserSid() + "\t" +
                           std::to_string(static_cast<long>(getpid()));
    if (auto t = secdb::impersonationToken())
        preamble =
            "plat-pipe-client\t" + t->sid + "\t" + std::to_string(static_cast<long>(getpid()));
    if (send(fd, preamble.data(), preamble.size(), MSG_NOSIGNAL) < 0) {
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
    struct stat st {};
    if (path.empty() || stat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode))
        return SetLastError(ERROR_FILE_NOT_FOUND), FALSE;
    if (timeout == NMPWAIT_USE_DEFAULT_WAIT) timeout = 50;
    std::uint64_t end = monotonicMillis() + timeout;
    for (;;) {
        // A listening server whose backlog has room accepts a probe connection at once; the
        // probe is closed before the server reads it.
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, path.c_str(),
                    std::min(path.size() + 1, sizeof addr.sun_path - 1));
        int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) return setLastErrorFromErrno(errno), FALSE;
        int rc = connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
        int e = errno;
        close(fd);
        if (rc == 0) return TRUE;
        if (e == ENOENT || e == ECONNREFUSED) return SetLastError(ERROR_FILE_NOT_FOUND), FALSE;
        if (timeout != NMPWAIT_WAIT_FOREVER && monotonicMillis() >= end)
            return SetLastError(ERROR_SEM_TIMEOUT), FALSE;
        usleep(5000);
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

// Reads a new connection's first message; the client's SID, or "" when the connection ended
// or stayed silent or did not name its client (then it is no client).
std::string readPreamble(int fd) {
    pollfd p{fd, POLLIN, 0};
    int rc;
    do {
        rc = poll(&p, 1, kPreambleWaitMs);
    } while (rc < 0 && errno == EINTR);
    if (rc <= 0) return std::string();
    char buf[512];
    ssize_t n = recv(fd, buf, sizeof buf - 1, MSG_DONTWAIT);
    if (n <= 0) return std::string();
    buf[n] = '\0';
    size_t pl = sizeof kPreamble - 1;
    if (static_cast<size_t>(n) <= pl || std::memcmp(buf, kPreamble, pl) != 0) return std::string();
    const char *sid = buf + pl;
    const char *tab = std::strchr(sid, '\t');
    std::string out = tab ? std::string(sid, tab) : std::string(sid);
    return out;
}

// Gives the client connection cfd the handle's number; false with the last error set.
bool swapIn(int handle, int cfd) {
    if (dup3(cfd, handle, O_CLOEXEC) < 0) return setLastErrorFromErrno(errno), false;
    return true;
}

void forgetLeftover(int fd) {
    g_leftovers.erase(fd);
}

}  // namespace

namespace detail {

void pipeServerClosing(int fd) {
    std::lock_guard<std::mutex> lk(g_lock);
    auto it = g_servers.find(fd);
    if (it == g_servers.end()) return;
    close(it->second.listenFd);
    unlink(it->second.path.c_str());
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
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path)
        return SetLastError(ERROR_FILENAME_EXCED_RANGE), INVALID_HANDLE_VALUE;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    if (!makeDirs(path)) return setLastErrorFromErrno(errno), INVALID_HANDLE_VALUE;
    struct stat st {};
    if (lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode) || serverListens(path))
            return SetLastError(ERROR_PIPE_BUSY), INVALID_HANDLE_VALUE;
        unlink(path.c_str());  // a server that ended without closing
    }
    int lfd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (lfd < 0) return setLastErrorFromErrno(errno), INVALID_HANDLE_VALUE;
    if (bind(lfd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
        chmod(path.c_str(), nullDacl(sa) ? 0666 : 0600) != 0 ||
        listen(lfd, static_cast<int>(maxInstances)) != 0) {
        int e = errno;
        close(lfd);
        unlink(path.c_str());
        return SetLastError(e == EADDRINUSE ? ERROR_PIPE_BUSY : winErrorFromErrno(e)),
               INVALID_HANDLE_VALUE;
    }
    int h = unconnectedSocket();
    if (h < 0) {
        int e = errno;
        close(lfd);
        unlink(path.c_str());
        return setLastErrorFromErrno(e), INVALID_HANDLE_VALUE;
    }
    std::lock_guard<std::mutex> lk(g_lock);
    g_servers[h] = ServerPipe{
        lfd,   path,         (pipeMode & PIPE_NOWAIT) != 0, defaultTimeout ? defaultTimeout : 50,
        false, std::string()};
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
        int cfd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
        if (cfd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) return setLastErrorFromErrno(errno), FALSE;
            if (nowait) return SetLastError(ERROR_PIPE_LISTENING), FALSE;
            pollfd p{lfd, POLLIN, 0};
            if (poll(&p, 1, -1) < 0 && errno != EINTR) return setLastErrorFromErrno(errno), FALSE;
            continue;
        }
        std::string sid = readPreamble(cfd);
        if (sid.empty()) {  // a probe, or no client of the layer
            close(cfd);
            continue;
        }
        std::lock_guard<std::mutex> lk(g_lock);
        auto it = g_servers.find(h);
        if (it == g_servers.end()) {
            close(cfd);
            return SetLastError(ERROR_INVALID_HANDLE), FALSE;
        }
        bool ok = swapIn(h, cfd);
        close(cfd);
        if (!ok) return FALSE;
        forgetLeftover(h);
        it->second.connected = true;
        it->second.clientSid = sid;
        if (nowait) return SetLastError(ERROR_PIPE_CONNECTED), FALSE;
        return TRUE;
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
