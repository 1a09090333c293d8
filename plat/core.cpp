/*
 * Holds the base services of the layer: a per-thread error code, translation of errno values into
 * Windows and Winsock numbers, clocks, sleeping, a file lock shared between processes, and fault
 * lookups. Both error families end up in the same per-thread slot, so the latest setter wins. Wall
 * time, sleeping and faults ask a test source on each call and fall back to real behaviour when
 * there is none.
 */
#include "plat/core.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <string>
#include <thread>

#include "plat/testhooks.h"

namespace plat {

namespace {

thread_local DWORD t_lastError = 0;

struct ErrnoMap {
    int err;
    DWORD win;
    int wsa;
};

// errno -> {Windows number, Winsock number}. One table for the whole layer.
constexpr ErrnoMap kErrnoMap[] = {
    {EPERM, ERROR_ACCESS_DENIED, WSAEACCES},
    {ENOENT, ERROR_FILE_NOT_FOUND, WSAHOST_NOT_FOUND},
    {ESRCH, ERROR_INVALID_PARAMETER, WSAEINVAL},
    {EINTR, 104 /* ERROR_INVALID_AT_INTERRUPT_TIME */, WSAEINTR},
    {EIO, 1117 /* ERROR_IO_DEVICE */, WSAENETDOWN},
    {ENXIO, ERROR_FILE_NOT_FOUND, WSAEINVAL},
    {E2BIG, 1639 /* ERROR_INVALID_COMMAND_LINE */, WSAEINVAL},
    {ENOEXEC, 193 /* ERROR_BAD_EXE_FORMAT */, WSAEINVAL},
    {EBADF, ERROR_INVALID_HANDLE, WSAENOTSOCK},
    {ECHILD, 128 /* ERROR_WAIT_NO_CHILDREN */, WSAEINVAL},
    {EAGAIN, 10035, WSAEWOULDBLOCK},
    {ENOMEM, ERROR_NOT_ENOUGH_MEMORY, WSAENOBUFS},
    {EACCES, ERROR_ACCESS_DENIED, WSAEACCES},
    {EFAULT, ERROR_NOACCESS, WSAEFAULT},
    {EBUSY, 170 /* ERROR_BUSY */, WSAEINVAL},
    {EEXIST, ERROR_FILE_EXISTS, WSAEADDRINUSE},
    {EXDEV, 17 /* ERROR_NOT_SAME_DEVICE */, WSAEINVAL},
    {ENODEV, 15 /* ERROR_INVALID_DRIVE */, WSAEINVAL},
    {ENOTDIR, ERROR_PATH_NOT_FOUND, WSAEINVAL},
    {EISDIR, ERROR_ACCESS_DENIED, WSAEINVAL},
    {EINVAL, ERROR_INVALID_PARAMETER, WSAEINVAL},
    {ENFILE, ERROR_TOO_MANY_OPEN_FILES, WSAEMFILE},
    {EMFILE, ERROR_TOO_MANY_OPEN_FILES, WSAEMFILE},
    {ENOTTY, ERROR_INVALID_FUNCTION, WSAEINVAL},
    {EFBIG, ERROR_DISK_FULL, WSAEMSGSIZE},
    {ENOSPC, ERROR_DISK_FULL, WSAENOBUFS},
    {ESPIPE, 131 /* ERROR_NEGATIVE_SEEK */, WSAEINVAL},
    {EROFS, 19 /* ERROR_WRITE_PROTECT */, WSAEACCES},
    {EMLINK, 1142 /* ERROR_TOO_MANY_LINKS */, WSAEINVAL},
    {EPIPE, ERROR_BROKEN_PIPE, WSAESHUTDOWN},
    {ENAMETOOLONG, ERROR_FILENAME_EXCED_RANGE, WSAENAMETOOLONG},
    {ENOTEMPTY, ERROR_DIR_NOT_EMPTY, WSAEINVAL},
    {ELOOP, 1921 /* ERROR_CANT_RESOLVE_FILENAME */, WSAELOOP},
    {ETIME, ERROR_TIMEOUT, WSAETIMEDOUT},
    {ENOTSOCK, 10038, WSAENOTSOCK},
    {EDESTADDRREQ, 10039, WSAEDESTADDRREQ},
    {EMSGSIZE, 10040, WSAEMSGSIZE},
    {EPROTOTYPE, 10041, WSAEPROTOTYPE},
    {ENOPROTOOPT, 10042, WSAENOPROTOOPT},
    {EPROTONOSUPPORT, 10043, WSAEPROTONOSUPPORT},
    {ESOCKTNOSUPPORT, 10044, WSAESOCKTNOSUPPORT},
    {EOPNOTSUPP, ERROR_NOT_SUPPORTED, WSAEOPNOTSUPP},
    {EPFNOSUPPORT, 10046, WSAEPFNOSUPPORT},
    {EAFNOSUPPORT, 10047, WSAEAFNOSUPPORT},
    {EADDRINUSE, 10048, WSAEADDRINUSE},
    {EADDRNOTAVAIL, 10049, WSAEADDRNOTAVAIL},
    {ENETDOWN, 10050, WSAENETDOWN},
    {ENETUNREACH, ERROR_NETWORK_UNREACHABLE, WSAENETUNREACH},
    {ENETRESET, 10052, WSAENETRESET},
    {ECONNABORTED, 10053, WSAECONNABORTED},
    {ECONNRESET, 10054, WSAECONNRESET},
    {ENOBUFS, 10055, WSAENOBUFS},
    {EISCONN, 10056, WSAEISCONN},
    {ENOTCONN, 10057, WSAENOTCONN},
    {ESHUTDOWN, 10058, WSAESHUTDOWN},
    {ETOOMANYREFS, 10059, WSAETOOMANYREFS},
    {ETIMEDOUT, 10060, WSAETIMEDOUT},
    {ECONNREFUSED, 10061, WSAECONNREFUSED},
    {EHOSTDOWN, 10064, WSAEHOSTDOWN},
    {EHOSTUNREACH, ERROR_HOST_UNREACHABLE, WSAEHOSTUNREACH},
    {EALREADY, 10037, WSAEALREADY},
    {EINPROGRESS, 10036, WSAEINPROGRESS},
};

// Returns null for an errno without a row; each caller then picks its own fallback.
const ErrnoMap *findErrno(int e) {
    for (const auto &m : kErrnoMap)
        if (m.err == e) return &m;
    return nullptr;
}

}  // namespace

DWORD GetLastError() {
    return t_lastError;
}
void SetLastError(DWORD code) {
    t_lastError = code;
}

// Zero is handled before the lookup because the table has no row for it, and would otherwise come
// back as the fallback error. Socket errnos mostly keep their Winsock number here too, so EAGAIN
// gives 10035.
DWORD winErrorFromErrno(int e) {
    if (e == 0) return ERROR_SUCCESS;
    const ErrnoMap *m = findErrno(e);
    return m ? m->win : ERROR_INVALID_FUNCTION;
}

int wsaErrorFromErrno(int e) {
    if (e == 0) return 0;
    const ErrnoMap *m = findErrno(e);
    return m ? m->wsa : WSAEINVAL;
}

// Passing 0 stores ERROR_SUCCESS, which clears the thread's earlier error.
DWORD setLastErrorFromErrno(int e) {
    DWORD w = winErrorFromErrno(e);
    t_lastError = w;
    return w;
}

// Overwrites errno with the Winsock number as well, so code that reads errno after this call must
// compare it with WSA values. Save the POSIX value beforehand if it is still needed.
int setWsaErrorFromErrno(int e) {
    int w = wsaErrorFromErrno(e);
    t_lastError = static_cast<DWORD>(w);
    errno = w;
    return w;
}

namespace {
// Whole seconds added to wall time; 0 without a test source.
std::int64_t clockOffset() {
    const detail::ClockSource *c = detail::testSource<detail::ClockSource>();
    return c != nullptr ? c->offsetSeconds() : 0;
}
}  // namespace

std::time_t timeNow() {
    return std::time(nullptr) + static_cast<std::time_t>(clockOffset());
}

std::int64_t timeNowMicros() {
    using namespace std::chrono;
    auto us = duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
    // The offset is in seconds, so an offset of 2 adds 2,000,000 microseconds.
    return us + clockOffset() * 1000000LL;
}

// Takes no clock offset, so shifting wall time leaves measured intervals and timeouts based on
// this alone. Nanoseconds are cut down to whole milliseconds: 12 s and 345,678,901 ns give 12345.
std::uint64_t monotonicMillis() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000u +
           static_cast<std::uint64_t>(ts.tv_nsec / 1000000);
}

// Keeps the low 32 bits, so the count wraps to 0 after about 49.7 days. Unsigned subtraction of
// two ticks still gives the right interval across one wrap.
DWORD GetTickCount() {
    return static_cast<DWORD>(monotonicMillis());
}

std::uint64_t GetTickCount64() {
    return monotonicMillis();
}

void Sleep(DWORD ms) {
    // INFINITE never returns and is tested before scaling, so a test source cannot shorten it.
    if (ms == INFINITE) {
        for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
    }
    const detail::ClockSource *c = detail::testSource<detail::ClockSource>();
    // Scaled in floating point, then slept in microseconds so that short results survive: 5 ms at
    // a scale of 0.1 is 0.5 ms, slept as 500 microseconds.
    double scaled = static_cast<double>(ms) * (c != nullptr ? c->sleepScale(ms) : 1.0);
    // Sleep(0) or a scale of 0 still gives up the processor once, so polling loops let other
    // threads run.
    if (scaled <= 0.0) {
        std::this_thread::yield();
        return;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(static_cast<long long>(scaled * 1000.0)));
}

// Takes an exclusive lock on a file under PLAT_ROOT, blocking until it is free. With PLAT_ROOT
// unset or empty, or a file that cannot be opened, construction completes without a lock. Since
// flock belongs to the open file, a second RootLock of the same name blocks even within one
// process, so a thread must not nest them.
RootLock::RootLock(const char *name) {
    const char *root = std::getenv("PLAT_ROOT");
    if (root == nullptr || *root == '\0') return;
    std::string path = std::string(root) + "/" + name;
    // O_CLOEXEC keeps an executed program from inheriting the descriptor, which would hold the
    // lock beyond this object's life.
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0) return;
    int rc;
    // A signal can interrupt the wait, so EINTR tries again.
    do rc = ::flock(fd_, LOCK_EX);
    while (rc != 0 && errno == EINTR);
}

// The file stays on disk, so later lockers open the same file and contend for the same lock.
RootLock::~RootLock() {
    if (fd_ >= 0) ::close(fd_);  // releases the lock
}

// True means the caller must fail with the number in *code; callers read it only in that case.
bool injectedFault(const char *call, DWORD *code) {
    const detail::FaultSource *f = detail::testSource<detail::FaultSource>();
    return f != nullptr && f->call(call, code);
}

// Same contract, but the source decides by path instead of by call name.
bool injectedPathFault(const char *path, DWORD *code) {
    const detail::FaultSource *f = detail::testSource<detail::FaultSource>();
    return f != nullptr && f->path(path, code);
}

}  // namespace plat
