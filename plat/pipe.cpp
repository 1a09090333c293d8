#include "plat/pipe.h"
#include "plat/watch.h"

#include <fcntl.h>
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
#include "plat/sec.h"
#include "plat/sec_db.h"

namespace plat {

namespace {

// The rest of a message a short read left behind, by descriptor and socket inode.
struct Leftover {
    ino_t ino;
    std::vector<char> bytes;
};
std::mutex g_lock;
std::map<int, Leftover> &g_leftovers = *new std::map<int, Leftover>;

bool isSocket(int fd, ino_t *ino) {
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) return false;
    if (ino) *ino = st.st_ino;
    return true;
}

std::string escapeName(const std::string &name) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : name) {
        if (c == '/' || c == '\\' || c == '%') {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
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

HANDLE openFile(const char *name, DWORD access, DWORD disposition) {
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
    int fd = fsOpen(name, flags, 0644);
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

HANDLE CreateFileA(const char *name, DWORD access, DWORD, SECURITY_ATTRIBUTES *, DWORD disposition,
                   DWORD flags, HANDLE) {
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
        return openFile(name, access, disposition);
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
    if (mode != nullptr && (*mode & ~PIPE_READMODE_MESSAGE) != 0)
        return SetLastError(ERROR_INVALID_PARAMETER), FALSE;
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
    std::vector<char> msg;
    {
        std::lock_guard<std::mutex> lk(g_lock);
        auto it = g_leftovers.find(fd);
        if (it != g_leftovers.end()) {
            if (it->second.ino == ino) msg = std::move(it->second.bytes);
            g_leftovers.erase(it);
        }
    }
    if (msg.empty()) {
        ssize_t len;
        do {
            len = recv(fd, nullptr, 0, MSG_PEEK | MSG_TRUNC);
        } while (len < 0 && errno == EINTR);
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
        g_leftovers[fd] = Leftover{ino, std::vector<char>(msg.begin() + size, msg.end())};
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

}  // namespace plat
