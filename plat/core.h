// Windows stand-in layer: the core types, the calling thread's last error, the one errno mapping
// table, time and sleeping. Every call of the layer sets the thread's last Windows error the way
// the Windows call of the same name does.
#pragma once

#include <cstdint>
#include <ctime>

namespace plat {

using DWORD = std::uint32_t;
using BOOL = int;
using WORD = std::uint16_t;
using BYTE = std::uint8_t;
using LONG = std::int32_t;
// Handles are small integers: 0 means none, -1 is the invalid handle.
using HANDLE = std::intptr_t;
inline constexpr HANDLE INVALID_HANDLE_VALUE = -1;
// The RPC headers define TRUE and FALSE as macros with these same values; keep theirs then.
#ifndef TRUE
inline constexpr BOOL TRUE = 1;
#endif
#ifndef FALSE
inline constexpr BOOL FALSE = 0;
#endif
inline constexpr DWORD INFINITE = 0xFFFFFFFFu;

// Windows error numbers the layer sets.
inline constexpr DWORD ERROR_SUCCESS = 0;
inline constexpr DWORD ERROR_INVALID_FUNCTION = 1;
inline constexpr DWORD ERROR_FILE_NOT_FOUND = 2;
inline constexpr DWORD ERROR_PATH_NOT_FOUND = 3;
inline constexpr DWORD ERROR_TOO_MANY_OPEN_FILES = 4;
inline constexpr DWORD ERROR_ACCESS_DENIED = 5;
inline constexpr DWORD ERROR_INVALID_HANDLE = 6;
inline constexpr DWORD ERROR_NOT_ENOUGH_MEMORY = 8;
inline constexpr DWORD ERROR_OUTOFMEMORY = 14;
inline constexpr DWORD ERROR_NO_MORE_FILES = 18;
inline constexpr DWORD ERROR_NOT_READY = 21;
inline constexpr DWORD ERROR_SHARING_VIOLATION = 32;
inline constexpr DWORD ERROR_HANDLE_EOF = 38;
inline constexpr DWORD ERROR_NOT_SUPPORTED = 50;
inline constexpr DWORD ERROR_BAD_NETPATH = 53;
inline constexpr DWORD ERROR_BAD_NET_NAME = 67;
inline constexpr DWORD ERROR_ALREADY_ASSIGNED = 85;
inline constexpr DWORD ERROR_REQ_NOT_ACCEP = 71;
inline constexpr DWORD ERROR_FILE_EXISTS = 80;
inline constexpr DWORD ERROR_INVALID_PARAMETER = 87;
inline constexpr DWORD ERROR_BROKEN_PIPE = 109;
inline constexpr DWORD ERROR_DISK_FULL = 112;
inline constexpr DWORD ERROR_BUFFER_OVERFLOW = 111;
inline constexpr DWORD ERROR_SEM_TIMEOUT = 121;
inline constexpr DWORD ERROR_INSUFFICIENT_BUFFER = 122;
inline constexpr DWORD ERROR_DIR_NOT_EMPTY = 145;
inline constexpr DWORD ERROR_ALREADY_EXISTS = 183;
inline constexpr DWORD ERROR_FILENAME_EXCED_RANGE = 206;
inline constexpr DWORD ERROR_BAD_PIPE = 230;
inline constexpr DWORD ERROR_PIPE_BUSY = 231;
inline constexpr DWORD ERROR_NO_DATA = 232;
inline constexpr DWORD ERROR_PIPE_NOT_CONNECTED = 233;
inline constexpr DWORD ERROR_MORE_DATA = 234;
inline constexpr DWORD ERROR_NO_MORE_ITEMS = 259;
inline constexpr DWORD ERROR_NOACCESS = 998;
inline constexpr DWORD ERROR_NO_TOKEN = 1008;
inline constexpr DWORD ERROR_BAD_DEVICE = 1200;
inline constexpr DWORD ERROR_NO_NET_OR_BAD_PATH = 1203;
inline constexpr DWORD ERROR_NO_NETWORK = 1222;
inline constexpr DWORD ERROR_NETWORK_UNREACHABLE = 1231;
inline constexpr DWORD ERROR_HOST_UNREACHABLE = 1232;
inline constexpr DWORD ERROR_NOT_ALL_ASSIGNED = 1300;
inline constexpr DWORD ERROR_USER_EXISTS = 1316;
inline constexpr DWORD ERROR_NO_SUCH_USER = 1317;
inline constexpr DWORD ERROR_LOGON_FAILURE = 1326;
inline constexpr DWORD ERROR_NONE_MAPPED = 1332;
inline constexpr DWORD ERROR_INVALID_ACL = 1336;
inline constexpr DWORD ERROR_INVALID_SID = 1337;
inline constexpr DWORD ERROR_INVALID_SECURITY_DESCR = 1338;
inline constexpr DWORD ERROR_LOGON_TYPE_NOT_GRANTED = 1385;
inline constexpr DWORD ERROR_TIMEOUT = 1460;
inline constexpr DWORD ERROR_NOT_CONNECTED = 2250;

// Winsock error numbers.
inline constexpr int WSAEINTR = 10004;
inline constexpr int WSAEBADF = 10009;
inline constexpr int WSAEACCES = 10013;
inline constexpr int WSAEFAULT = 10014;
inline constexpr int WSAEINVAL = 10022;
inline constexpr int WSAEMFILE = 10024;
inline constexpr int WSAEWOULDBLOCK = 10035;
inline constexpr int WSAEINPROGRESS = 10036;
inline constexpr int WSAEALREADY = 10037;
inline constexpr int WSAENOTSOCK = 10038;
inline constexpr int WSAEDESTADDRREQ = 10039;
inline constexpr int WSAEMSGSIZE = 10040;
inline constexpr int WSAEPROTOTYPE = 10041;
inline constexpr int WSAENOPROTOOPT = 10042;
inline constexpr int WSAEPROTONOSUPPORT = 10043;
inline constexpr int WSAESOCKTNOSUPPORT = 10044;
inline constexpr int WSAEOPNOTSUPP = 10045;
inline constexpr int WSAEPFNOSUPPORT = 10046;
inline constexpr int WSAEAFNOSUPPORT = 10047;
inline constexpr int WSAEADDRINUSE = 10048;
inline constexpr int WSAEADDRNOTAVAIL = 10049;
inline constexpr int WSAENETDOWN = 10050;
inline constexpr int WSAENETUNREACH = 10051;
inline constexpr int WSAENETRESET = 10052;
inline constexpr int WSAECONNABORTED = 10053;
inline constexpr int WSAECONNRESET = 10054;
inline constexpr int WSAENOBUFS = 10055;
inline constexpr int WSAEISCONN = 10056;
inline constexpr int WSAENOTCONN = 10057;
inline constexpr int WSAESHUTDOWN = 10058;
inline constexpr int WSAETOOMANYREFS = 10059;
inline constexpr int WSAETIMEDOUT = 10060;
inline constexpr int WSAECONNREFUSED = 10061;
inline constexpr int WSAELOOP = 10062;
inline constexpr int WSAENAMETOOLONG = 10063;
inline constexpr int WSAEHOSTDOWN = 10064;
inline constexpr int WSAEHOSTUNREACH = 10065;
inline constexpr int WSANOTINITIALISED = 10093;
inline constexpr int WSAHOST_NOT_FOUND = 11001;
inline constexpr int WSATRY_AGAIN = 11002;
inline constexpr int WSANO_RECOVERY = 11003;
inline constexpr int WSANO_DATA = 11004;

// A time in 100-nanosecond ticks since 1601, as two 32-bit halves.
struct FILETIME {
    DWORD dwLowDateTime;
    DWORD dwHighDateTime;
};

// The calling thread's last Windows error (0 until a call of the layer sets one).
DWORD GetLastError();
// Sets the calling thread's last Windows error; other threads keep theirs.
void SetLastError(DWORD code);

// The Windows number a file or system call reports for a Linux errno, from the layer's one
// mapping table (0 for 0, ERROR_INVALID_FUNCTION for a number the table lacks).
DWORD winErrorFromErrno(int e);
// The Winsock number a socket call reports for a Linux errno, from the same table (0 for 0,
// WSAEINVAL for a number the table lacks).
int wsaErrorFromErrno(int e);
// Sets the thread's last error from errno through the table and returns the Windows number.
DWORD setLastErrorFromErrno(int e);
// For socket calls: maps errno to its Winsock number, stores it in errno and in the last error,
// as Winsock callers expect, and returns it.
int setWsaErrorFromErrno(int e);

// Holds an exclusive lock, shared by every process under the state root, on the lock file
// `name` at the root (made when missing) for its lifetime; without a root it holds nothing.
// Read-change-rewrite updates of state files take it, so that no process loses another's change.
class RootLock {
public:
    explicit RootLock(const char *name);
    ~RootLock();
    RootLock(const RootLock &) = delete;
    RootLock &operator=(const RootLock &) = delete;

private:
    int fd_ = -1;
};

// Time of day in seconds since the epoch, shifted by the test kit's clock offset.
std::time_t timeNow();
// Wall clock in microseconds since the epoch, shifted by the test clock offset.
std::int64_t timeNowMicros();
// Milliseconds of a monotonic clock (not shifted); every time-out of the layer uses it.
std::uint64_t monotonicMillis();
// Milliseconds since the system started, as a 32-bit count that wraps.
DWORD GetTickCount();
// Milliseconds since the system started, as a 64-bit count.
std::uint64_t GetTickCount64();
// Sleeps the given milliseconds, scaled by the test kit's sleep scale; INFINITE never returns.
void Sleep(DWORD ms);

// Text conversion between the ANSI code page (UTF-8 on this host) and wide text (UTF-32 here).
// With `in` -1 the input runs to its NUL, which is converted too. The count written (the size
// needed when `outSize` is 0); 0 with ERROR_INSUFFICIENT_BUFFER when it does not fit.
inline constexpr DWORD CP_ACP = 0;
inline constexpr DWORD CP_UTF8 = 65001;
int MultiByteToWideChar(DWORD codePage, DWORD flags, const char *in, int inLen, wchar_t *out,
                        int outSize);
int WideCharToMultiByte(DWORD codePage, DWORD flags, const wchar_t *in, int inLen, char *out,
                        int outSize, const char *defaultChar, BOOL *usedDefault);

// Fault injection (a test kit's, see plat/testhooks.h). A layer call named `call` asks whether it
// must fail now; when it must, this returns true and sets *code to the Windows error to report.
bool injectedFault(const char *call, DWORD *code);
// Path faults (a test kit's): true, with *code set, when a file access of the
// mapped Linux path `path` must fail.
bool injectedPathFault(const char *path, DWORD *code);

}  // namespace plat
