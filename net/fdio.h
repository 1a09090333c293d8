// Descriptor I/O with time-outs over one socket or file/pipe descriptor: exact-n transfers,
// one-shot reads and writes, a select on one descriptor, accept and connects with time-outs, the
// process-wide I/O time-out, a millisecond sleep and dynamic library wrappers. Errors are left in
// errno as Winsock numbers (10054 connection reset, 10060 timed out) and, where said, in qnerrno.
#pragma once

#include <sys/socket.h>
#include <sys/time.h>

namespace qrn {

// Event bits of selectOneFd_.
inline constexpr int SELECT_READ = 1;
inline constexpr int SELECT_WRITE = 2;
inline constexpr int SELECT_EXCEPT = 4;

// Sleeps the milliseconds; nothing for 0 or less.
void sleepMillis_(int ms);
// QRN_IO_TIMEOUT x 1000 when it is a number above 0, else 20000; decided once.
int getIOTimeoutMs();

// Exactly n bytes within the I/O time-out (or the given one): n; -1 with errno 10054 (closed or
// failed) or 10060 (time-out). Writes: -1 with errno the system error, or 32 with qnerrno 42 for a
// broken pipe.
int nb_read_fix(int fd, char *buf, int n);
int readAllTimeoutMs_(int fd, char *buf, int n, int timeoutMs);
int writeAllTimeout_(int fd, const char *buf, int n);
int writeAllTimeoutMs_(int fd, const char *buf, int n, int timeoutMs);
// Sockets only, with the I/O time-out; a reset while sending gives errno 32 and qnerrno 42.
int recvAllTimeout_(int s, char *buf, int n);
int sendAllTimeout_(int s, const char *buf, int n);
// Exactly n bytes with a cap on calls that move nothing: n; -1 (errno 10054 when the peer closed
// or reset).
int recvN_(int s, char *buf, int n);
int sendN_(int s, const char *buf, int n);
// Exactly n bytes, waiting for each piece up to the seconds: n; -1 with qnerrno 71 (wait failed)
// or 12 (time-out), or errno 10054 (closed).
int readNTimeout_(int s, char *buf, int n, int seconds);
// One blocking read: the bytes read; -1 with errno 10054.
int b_read_fix(int fd, char *buf, int n);
// One write: n when everything went; else -1 with errno the system error.
int b_write_fix(int fd, const char *buf, int n);
// Selects on one descriptor for the event bits in *events (replaced by those ready). The select
// result; -1 with qnerrno 3 for a null pointer or negative descriptor.
int selectOneFd_(int fd, int *events, const struct timeval *timeout);
int waitReadable_(int fd, const struct timeval *timeout);
// 0 when readable within the seconds (0: no limit); -1 with qnerrno 71 (failed) or 12 (time-out).
int waitReadableSec_(int fd, int seconds);
// accept with the thread's socket open type set to synchronous non-alertable for the call.
int acceptSync_(int s, struct sockaddr *addr, int *len);
// Connects and waits for the result up to the seconds (negative: no limit): 0; -1 with qnerrno 3
// (bad arguments), 12 (time-out), 71 (failed wait), or errno the Winsock error of the connect.
int connectWait_(int s, const struct sockaddr *addr, int len, int seconds);
// 0, or -1 with errno the Winsock error.
int connectPlain_(int s, const struct sockaddr *addr, int len);
// Windows has no signal masks: 0.
int blockSignal_(int sig);
// Dynamic libraries: the library or null; nothing for null; the symbol or null.
void *libOpen_(const char *path);
void libClose_(void *lib);
void *libSymbol_(void *lib, const char *name);

}  // namespace qrn
