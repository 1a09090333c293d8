/*
 * Moves bytes over descriptors and waits on them, giving callers Winsock error numbers in errno on
 * sockets and other descriptors alike. The timed transfers are thin wrappers that pick a time-out
 * and a mode, then run readAll or writeAll, which loop under one Budget until the full count has
 * moved. The waits with a limit in seconds, and the connect, go through selectOneFd_ and report
 * time-outs in qnerrno. The one value shared between calls is the cached default time-out. The
 * rest are single reads and writes, counted retry loops, an accept wrapper and dynamic library
 * loading.
 */
#include "net/fdio.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>

#include "base/confenv.h"
#include "base/error.h"
#include "base/log.h"
#include "base/numtext.h"
#include "plat/sock.h"
#include "plat/thread.h"
#include "winnt/select.h"

namespace qrn {

namespace {

// qnerrno codes set here.

constexpr int kEpipe = 32;  // the runtime's EPIPE number callers test for
// Stands whenever QRN_IO_TIMEOUT is absent, empty, zero or not purely digits.
constexpr int kDefaultIoTimeoutMs = 20000;
constexpr int kPipeChunk = 4096;  // a pipe write of this size never blocks once writable

// Read once, then by every thread that waits on a descriptor.
std::atomic<int> g_ioTimeoutMs{-1};

// A descriptor is a socket when fstat says so (the Windows layer asks the same of a handle).
bool isSocketFd(int fd) {
    // A descriptor fstat rejects counts as no socket, so its error comes out of the later read or
    // write.
    struct stat st;
    return fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode);
}

// Waits until fd is ready for the direction or the deadline passes; false on time-out. A passed
// deadline still looks once without waiting.
bool waitReady(int fd, bool writing, std::uint64_t deadline) {
    // The time left is worked out afresh on each pass, so a poll cut short by a signal, or one
    // clipped to INT_MAX, resumes without stretching the deadline.
    for (;;) {
        std::uint64_t now = plat::monotonicMillis();
        std::uint64_t left = now >= deadline ? 0 : deadline - now;
        pollfd p{fd, static_cast<short>(writing ? POLLOUT : POLLIN), 0};
        int rc = ::poll(&p, 1, left > INT_MAX ? INT_MAX : static_cast<int>(left));
        // A hang-up or error condition also makes poll return above 0; the caller's read or write
        // then meets it and reports it.
        if (rc > 0) return true;
        if (rc < 0 && errno != EINTR) return true;  // let the next call report the error
        if (left == 0) return false;
    }
}

// Matters on sockets alone. Pair retries a call interrupted by a signal and, when writing, turns a
// connection reset into kEpipe with QNE_CONN_LOST; Plain fails on the interruption and passes the
// reset number through.
enum class Mode { Plain, Pair };

// The total time-out of one transfer, counted from its start on the monotonic clock.
struct Budget {
    std::uint64_t start;
    std::uint64_t limit;
    // A negative time-out counts as 0, not as unlimited.
    explicit Budget(int timeoutMs)
        : start(plat::monotonicMillis()),
          limit(static_cast<std::uint64_t>(timeoutMs < 0 ? 0 : timeoutMs)) {}
    // Before a call on a descriptor that may block (a pipe, a terminal): false (errno 10060) when
    // it does not become ready within the time left.
    bool ready(int fd, bool writing) const {
        if (!waitReady(fd, writing, start + limit)) {
            errno = plat::WSAETIMEDOUT;
            return false;
        }
        return true;
    }
    // After a call that left bytes to move: false (errno 10060) when the time is up, or when a
    // call that moved nothing is followed by no readiness before the end.
    bool goOn(int fd, bool writing, bool moved) const {
        // The comparison is strict, so with a limit of 0 a transfer that keeps moving may go on
        // within the same millisecond. After progress the wait is skipped and the next call is
        // tried at once; waiting is for calls that moved nothing.
        if (plat::monotonicMillis() - start > limit ||
            (!moved && !waitReady(fd, writing, start + limit))) {
            errno = plat::WSAETIMEDOUT;
            return false;
        }
        return true;
    }
};

// Reads exactly n bytes within timeoutMs; the time-out counts the whole transfer. Sockets are read
// without blocking; any other descriptor is waited on before each read, since a blocking read
// there would outlast the time-out.
int readAll(int fd, char *buf, int n, int timeoutMs, Mode mode) {
    // A null buffer is accepted when n is 0. Apart from time-outs, which give 10060, each failure
    // here is reported as WSAECONNRESET, bad arguments included.
    if (n < 0 || (n > 0 && !buf)) {
        errno = plat::WSAECONNRESET;
        return -1;
    }
    bool sock = isSocketFd(fd);
    const Budget budget(timeoutMs);
    int done = 0;
    while (done < n) {
        bool moved = false;
        if (sock) {
            int r = plat::recv(fd, buf + done, n - done, MSG_DONTWAIT);
            int e = plat::WSAGetLastError();
            if (r > 0) {
                done += r;
                moved = true;
            } else if (r == 0 || (e != plat::WSAEWOULDBLOCK &&
                                  !(mode == Mode::Pair && e == plat::WSAEINTR))) {
                errno = plat::WSAECONNRESET;
                return -1;
            }
        } else {
            if (!budget.ready(fd, false)) return -1;
            ssize_t r = ::read(fd, buf + done, static_cast<std::size_t>(n - done));
            if (r > 0) {
                done += static_cast<int>(r);
                moved = true;
            } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
                errno = plat::WSAECONNRESET;
                return -1;
            }
        }
        // Tested before the clock, so a transfer whose last bytes arrive just past the limit still
        // succeeds.
        if (done >= n) break;
        if (!budget.goOn(fd, false, moved)) return -1;
    }
    return n;
}

// Counterpart of readAll with finer error numbers. On -1 a leading part of buf may already have
// gone out and its length is not reported, so sending the whole buffer again could duplicate data.
int writeAll(int fd, const char *buf, int n, int timeoutMs, Mode mode) {
    if (n < 0 || (n > 0 && !buf)) {
        errno = plat::WSAEINVAL;
        return -1;
    }
    bool sock = isSocketFd(fd);
    const Budget budget(timeoutMs);
    int done = 0;
    while (done < n) {
        bool moved = false;
        if (sock) {
            int r = plat::send(fd, buf + done, n - done, MSG_DONTWAIT);
            int e = plat::WSAGetLastError();
            if (r > 0) {
                done += r;
                // A send that returns 0 is no error: it falls through with moved false, and goOn
                // waits for the socket to become writable.
                moved = true;
            } else if (r < 0 && e != plat::WSAEWOULDBLOCK &&
                       !(mode == Mode::Pair && e == plat::WSAEINTR)) {
                if (mode == Mode::Pair && e == plat::WSAECONNRESET) {
                    errno = kEpipe;
                    qnerrno = QNE_CONN_LOST;
                } else {
                    errno = e;
                }
                return -1;
            }
        } else {
            if (!budget.ready(fd, true)) return -1;
            // If each write takes its whole chunk, 10000 bytes go out as 4096, 4096 and 1808, with
            // a readiness check before each.
            int chunk = n - done < kPipeChunk ? n - done : kPipeChunk;
            ssize_t r = ::write(fd, buf + done, static_cast<std::size_t>(chunk));
            if (r > 0) {
                done += static_cast<int>(r);
                moved = true;
            } else if (r < 0 && errno != EAGAIN && errno != EINTR) {
                int e = errno;
                plat::setLastErrorFromErrno(e);
                // Here a broken pipe gives kEpipe and QNE_CONN_LOST in both modes, unlike the
                // socket branch, where Pair is required.
                if (e == EPIPE) {
                    errno = kEpipe;
                    qnerrno = QNE_CONN_LOST;
                } else {
                    errno = static_cast<int>(plat::winErrorFromErrno(e));
                }
                return -1;
            }
        }
        if (done >= n) break;
        if (!budget.goOn(fd, true, moved)) return -1;
    }
    return n;
}

bool traceOn() {
    return (getLogClassMask() & LC_TRACE) != 0;
}

// Calls without progress allowed to recvN_/sendN_.
int callCap(int n) {
    return n > 3072000 ? 300000 : 3000;
}

}  // namespace

void sleepMillis_(int ms) {
    // The guard matters because -1 cast to DWORD would become 4294967295, which Sleep takes as an
    // endless wait.
    if (ms > 0) plat::Sleep(static_cast<plat::DWORD>(ms));
}

int getIOTimeoutMs() {
    // A negative value marks the setting as not yet read. Threads racing here may each read the
    // parameter, but after the store a later change to it has no effect.
    if (g_ioTimeoutMs < 0) {
        char value[64];
        int ms = kDefaultIoTimeoutMs;
        if (getBaseParamText("QRN_IO_TIMEOUT", value, sizeof value) && value[0]) {
            // A number above 0: digits only; a value too large for milliseconds is capped.
            long long v = 0;
            bool digits = true;
            for (const char *p = value; *p; ++p) {
                if (*p < '0' || *p > '9') {
                    digits = false;
                    break;
                }
                // Growth stops once v reaches INT_MAX, so v stays below about 21.5 billion and
                // cannot overflow, while the loop still checks the remaining characters. "30"
                // gives 30 seconds; "30s" and "-5" leave the default.
                if (v < INT_MAX) v = v * 10 + (*p - '0');
            }
            if (digits && v > 0) ms = secondsToMillis(v);
        }
        g_ioTimeoutMs = ms;
    }
    return g_ioTimeoutMs;
}

int nb_read_fix(int fd, char *buf, int n) {
    if (traceOn()) qn_log(LOG_DEBUG, "nb_read_fix: Entering this routine...");
    return readAll(fd, buf, n, getIOTimeoutMs(), Mode::Plain);
}

int readAllTimeoutMs_(int fd, char *buf, int n, int timeoutMs) {
    if (traceOn()) qn_log(LOG_DEBUG, "nb_read_fix: Entering this routine...");
    return readAll(fd, buf, n, timeoutMs, Mode::Plain);
}

int writeAllTimeout_(int fd, const char *buf, int n) {
    return writeAll(fd, buf, n, getIOTimeoutMs(), Mode::Plain);
}

int writeAllTimeoutMs_(int fd, const char *buf, int n, int timeoutMs) {
    return writeAll(fd, buf, n, timeoutMs, Mode::Plain);
}

int recvAllTimeout_(int s, char *buf, int n) {
    return readAll(s, buf, n, getIOTimeoutMs(), Mode::Pair);
}

int sendAllTimeout_(int s, const char *buf, int n) {
    return writeAll(s, buf, n, getIOTimeoutMs(), Mode::Pair);
}

// Has no time limit: it relies on the socket's own blocking. Errors other than a reset are retried
// at once, so the cap is what ends the loop when they persist.
int recvN_(int s, char *buf, int n) {
    if (n < 0 || (n > 0 && !buf)) {
        errno = plat::WSAEINVAL;
        return -1;
    }
    int done = 0, idle = 0, cap = callCap(n);
    while (done < n) {
        int r = plat::recv(s, buf + done, n - done, 0);
        if (r > 0) {
            done += r;
            continue;
        }
        if (r == 0 || plat::WSAGetLastError() == plat::WSAECONNRESET) {
            errno = plat::WSAECONNRESET;
            return -1;
        }
        // idle is not reset by progress, so it counts fruitless calls over the whole transfer.
        // With a cap of 3000, the 3000th such call fails.
        if (++idle >= cap) return -1;
    }
    return n;
}

// Stricter than recvN_: a failing send ends the transfer immediately, and just the calls that
// return 0 count towards the limit.
int sendN_(int s, const char *buf, int n) {
    if (n < 0 || (n > 0 && !buf)) {
        errno = plat::WSAEINVAL;
        return -1;
    }
    int done = 0, idle = 0;
    while (done < n) {
        int r = plat::send(s, buf + done, n - done, 0);
        if (r > 0) {
            done += r;
            continue;
        }
        if (r < 0) {
            if (plat::WSAGetLastError() == plat::WSAECONNRESET) errno = plat::WSAECONNRESET;
            return -1;
        }
        if (++idle >= 3000) return -1;
    }
    return n;
}

int readNTimeout_(int s, char *buf, int n, int seconds) {
    int done = 0;
    while (done < n) {
        // The limit applies to each wait, not to the transfer: with 5 seconds, 100 bytes arriving
        // singly could take almost 500. A value of 0 looks once without waiting.
        timeval tv{seconds, 0};
        int rc = waitReadable_(s, &tv);
        if (rc < 0) {
            qnerrno = QNE_SELECT_SYS;
            return -1;
        }
        if (rc == 0) {
            qnerrno = QNE_TIMEOUT;
            return -1;
        }
        int r = plat::recv(s, buf + done, n - done, 0);
        if (r > 0) {
            done += r;
            continue;
        }
        if (r == 0) {
            errno = plat::WSAECONNRESET;
            return -1;
        }
        int e = plat::WSAGetLastError();
        // Readiness can be gone by the time of the recv; these two errors lead back to a fresh
        // wait of full length.
        if (e != plat::WSAEWOULDBLOCK && e != plat::WSAEINTR) return -1;
    }
    return n;
}

// Makes a single read and may return fewer than n bytes, or 0 at the end of the stream, so the
// caller must check the count. Interrupted reads are repeated for non-sockets only.
int b_read_fix(int fd, char *buf, int n) {
    if (n < 0 || (n > 0 && !buf)) {
        errno = plat::WSAECONNRESET;  // nothing can be read into it
        return -1;
    }
    int r;
    if (isSocketFd(fd)) {
        r = plat::recv(fd, buf, n, 0);
    } else {
        ssize_t rr;
        do {
            rr = ::read(fd, buf, static_cast<std::size_t>(n < 0 ? 0 : n));
        } while (rr < 0 && errno == EINTR);
        r = static_cast<int>(rr);
    }
    if (r < 0) {
        errno = plat::WSAECONNRESET;
        return -1;
    }
    return r;
}

// Makes a single write and treats anything short of n as failure, although the bytes accepted are
// already on their way.
int b_write_fix(int fd, const char *buf, int n) {
    int r;
    int err = 0;
    if (n < 0 || (n > 0 && !buf)) {
        r = -1;
        err = plat::WSAEINVAL;
    } else if (isSocketFd(fd)) {
        r = plat::send(fd, buf, n, 0);
        if (r < 0) err = plat::WSAGetLastError();
    } else {
        ssize_t rr = ::write(fd, buf, static_cast<std::size_t>(n));
        if (rr < 0) err = static_cast<int>(plat::setLastErrorFromErrno(errno));
        r = static_cast<int>(rr);
    }
    if (r == n && n >= 0) return n;
    if (getLogClassMask() & LC_COMM)
        qn_log(LOG_DEBUG2, "b_write_fix(): sent %d bytes out of %d bytes, errno = %d", r, n, err);
    // Set after the log call, which could change errno. After a short write err is still 0, which
    // tells that case from a write that failed outright.
    errno = err;
    return -1;
}

// events is both input and output: the conditions to wait for go in and those found ready come
// out. When the select fails it is left as it was.
int selectOneFd_(int fd, int *events, const struct timeval *timeout) {
    if (!events || fd < 0) {
        qnerrno = QNE_BAD_ARGS;
        return -1;
    }
    int rc;
    plat::fd_set sets[3];  // on the stack: only the pages used are touched, not zeroed per thread
    // A wait interrupted by a signal goes on with the time that is left, so that signals arriving
    // more often than the time-out cannot make the wait endless.
    const bool limited = timeout != nullptr;
    std::uint64_t deadline = 0;
    if (limited) {
        const long long sec = timeout->tv_sec < 0 ? 0 : static_cast<long long>(timeout->tv_sec);
        const long long usec = timeout->tv_usec < 0 ? 0 : static_cast<long long>(timeout->tv_usec);
        // Microseconds round up, so 1500 become 2 ms and a tiny time-out does not shrink to
        // nothing. The deadline is used only after an interruption; the first wait takes the
        // caller's timeout as given.
        deadline = plat::monotonicMillis() + static_cast<std::uint64_t>(sec) * 1000u +
                   static_cast<std::uint64_t>((usec + 999) / 1000);
    }
    timeval left{};
    const timeval *wait = timeout;
    for (;;) {
        // A select overwrites its sets, so they are rebuilt before each attempt.
        for (auto &s : sets) plat::FdZero(&s);
        if (*events & SELECT_READ) plat::FdSet(fd, &sets[0]);
        if (*events & SELECT_WRITE) plat::FdSet(fd, &sets[1]);
        if (*events & SELECT_EXCEPT) plat::FdSet(fd, &sets[2]);
        rc = NTSelect(fd + 1, (*events & SELECT_READ) ? &sets[0] : nullptr,
                      (*events & SELECT_WRITE) ? &sets[1] : nullptr,
                      (*events & SELECT_EXCEPT) ? &sets[2] : nullptr, wait);
        if (rc >= 0 || errno != plat::WSAEINTR) break;
        if (limited) {
            const std::uint64_t now = plat::monotonicMillis();
            const std::uint64_t ms = now >= deadline ? 0 : deadline - now;
            // For example, 2500 ms left become 2 seconds and 500000 microseconds; past the
            // deadline both are 0 and the next pass merely looks.
            left.tv_sec = static_cast<decltype(left.tv_sec)>(ms / 1000);
            left.tv_usec = static_cast<decltype(left.tv_usec)>((ms % 1000) * 1000);
            wait = &left;
        }
    }
    if (rc < 0) return rc;
    int ready = 0;
    if (plat::FdIsSet(fd, &sets[0]) && (*events & SELECT_READ)) ready |= SELECT_READ;
    if (plat::FdIsSet(fd, &sets[1]) && (*events & SELECT_WRITE)) ready |= SELECT_WRITE;
    if (plat::FdIsSet(fd, &sets[2]) && (*events & SELECT_EXCEPT)) ready |= SELECT_EXCEPT;
    *events = ready;
    return rc;
}

int waitReadable_(int fd, const struct timeval *timeout) {
    int ev = SELECT_READ;
    return selectOneFd_(fd, &ev, timeout);
}

// Returns 0 when readable, not the select count. Unlike in readNTimeout_, 0 seconds waits without
// limit.
int waitReadableSec_(int fd, int seconds) {
    if (seconds < 0) {  // only 0 means no limit
        qnerrno = QNE_BAD_ARGS;
        return -1;
    }
    timeval tv{seconds, 0};
    int rc = waitReadable_(fd, seconds > 0 ? &tv : nullptr);
    if (rc < 0) {
        qnerrno = QNE_SELECT_SYS;
        return -1;
    }
    if (rc == 0) {
        qnerrno = QNE_TIMEOUT;
        return -1;
    }
    return 0;
}

// Winsock takes SO_OPENTYPE on INVALID_SOCKET as a setting for sockets opened afterwards, so it is
// switched just around the accept.
int acceptSync_(int s, struct sockaddr *addr, int *len) {
    int old = 0, olen = sizeof old;
    bool saved = plat::getsockopt(plat::INVALID_SOCKET, SOL_SOCKET, plat::SO_OPENTYPE,
                                  reinterpret_cast<char *>(&old), &olen) == 0;
    int type = plat::SO_SYNCHRONOUS_NONALERT;
    plat::setsockopt(plat::INVALID_SOCKET, SOL_SOCKET, plat::SO_OPENTYPE,
                     reinterpret_cast<char *>(&type), sizeof type);
    int a = plat::accept(s, addr, len);
    int e = errno;
    // Without a successful read, old is no real setting, so nothing is put back. The accept's
    // errno is kept across this call.
    if (saved)
        plat::setsockopt(plat::INVALID_SOCKET, SOL_SOCKET, plat::SO_OPENTYPE,
                         reinterpret_cast<char *>(&old), sizeof old);
    errno = e;
    return a;
}

// Negative seconds wait without limit and 0 looks once. The socket is not closed on failure; that
// stays with the caller.
int connectWait_(int s, const struct sockaddr *addr, int len, int seconds) {
    if (s < 0 || !addr || len <= 0) {
        qnerrno = QNE_BAD_ARGS;
        return -1;
    }
    if (plat::connect(s, addr, len) == 0) return 0;
    int e = plat::WSAGetLastError();
    if (e != plat::WSAEWOULDBLOCK && e != plat::WSAEINPROGRESS) return -1;
    // Winsock signals a failed connect in the exception set, POSIX systems by making the socket
    // writable with SO_ERROR set, so both are watched and checked below.
    int ev = SELECT_WRITE | SELECT_EXCEPT;
    timeval tv{seconds, 0};
    int rc = selectOneFd_(s, &ev, seconds >= 0 ? &tv : nullptr);
    if (rc < 0) {
        qnerrno = QNE_SELECT_SYS;
        return -1;
    }
    if (rc == 0) {
        qnerrno = QNE_TIMEOUT;
        return -1;
    }
    if (ev & SELECT_EXCEPT) {
        int err = 0, elen = sizeof err;
        plat::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char *>(&err), &elen);
        if (err) plat::WSASetLastError(err);
        // Falls back to a refused connection when the exception came without a stored error, so
        // errno is never 0 here.
        errno = err ? err : plat::WSAECONNREFUSED;
        return -1;
    }
    // Writable: the connect may still have failed; its error says.
    int err = 0, elen = sizeof err;
    if (plat::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char *>(&err), &elen) != 0)
        return -1;
    if (err) {
        plat::WSASetLastError(err);
        errno = err;
        return -1;
    }
    return 0;
}

// On a non-blocking socket a connect still in progress also gives -1; connectWait_ is the one that
// waits for the outcome.
int connectPlain_(int s, const struct sockaddr *addr, int len) {
    return plat::connect(s, addr, len) == 0 ? 0 : -1;
}

int blockSignal_(int sig) {
    (void)sig;
    return 0;
}

void *libOpen_(const char *path) {
    // dlopen with a null path would return a handle to the running program instead of failing.
    if (!path) return nullptr;
    // RTLD_NOW resolves undefined functions at load, so a missing one fails here rather than at
    // its first call.
    void *lib = dlopen(path, RTLD_NOW);
    if (!lib) plat::SetLastError(126);  // ERROR_MOD_NOT_FOUND
    return lib;
}

void libClose_(void *lib) {
    if (lib) dlclose(lib);
}

void *libSymbol_(void *lib, const char *name) {
    // A null handle can make dlsym search the program's global symbols, so it is turned away
    // first. A symbol whose address is null counts as not found.
    if (!lib || !name) return nullptr;
    void *sym = dlsym(lib, name);
    if (!sym) plat::SetLastError(127);  // ERROR_PROC_NOT_FOUND
    return sym;
}

}  // namespace qrn
