// Select with the signal emulation of the Windows layer. Windows has no signals that interrupt
// a select: every thread that selects through NTSelect gets a loopback wake-up pair of its own,
// whose reading end the select watches; ntSelectSendSig writes the signal number (decimal text,
// NUL-padded to 6 bytes) into every thread's pair, so each select wakes, runs the registered
// handlers in its own thread and reports an interruption (qnerrno 1000, errno 10004).
// NTSelectConsole extends the select to console input handles through a watcher thread.
#pragma once

#include "plat/sock.h"
#include "plat/sync.h"

namespace qrn {

// qnerrno codes of the emulation.
inline constexpr int QE_SELECT_INTR = 1000;
inline constexpr int QE_SELECT_READ = 1001;
inline constexpr int QE_SELECT_SEND = 1002;
inline constexpr int QE_SELECT_PAIR = 1003;
inline constexpr int QE_SELECT_FULL = 1004;
inline constexpr int QE_SELECT_FAIL = 1005;
inline constexpr int QE_SELECT_NOPAIR = 1006;
inline constexpr int QE_SELECT_HANDLER = 1007;
inline constexpr int QE_SELECT_MEM = 98;
inline constexpr int NTSELECT_MAX_HANDLERS = 10;
inline constexpr int NTSELECT_MSG_LEN = 6;

// The Winsock select over sets of up to 2048 sockets, woken by emulated signals. Returns the
// number of ready sockets, 0 on time-out, -1 on failure. Once a handler is registered, the
// calling thread's wake-up socket is watched for reading (in an internal set when no read set is
// given): when signal messages were drained and their handlers run, qnerrno is 1000, errno
// 10004, the wake-up socket is taken out of the set and the result excludes it, so a select
// woken only by a signal returns 0 with qnerrno 1000. Failures: qnerrno 1006 (no pair for the
// thread), 1005 (select failed; errno the Winsock error), 1001 (reading the pair), 1007 (a
// handler returned non-zero).
int NTSelect(int nfds, plat::fd_set *readSet, plat::fd_set *writeSet, plat::fd_set *exceptSet,
             const struct timeval *timeout);

// Registers handler for signal (at most 10 registrations): 1, or 0 with qnerrno 1004 (table
// full) or 1003 (the first registration could not make the global pair; it still counts).
using ntSelectHandler = int (*)(int sig);
int ntSelectSetHandler(int sig, ntSelectHandler handler);
// Delivers an emulated signal to every thread with a wake-up pair (to the global pair when none
// has one): 1, or 0 with qnerrno 1002 when a send failed (errno the Winsock error).
int ntSelectSendSig(int sig);
// Drains the global pair, running the handlers for each message: 1 with *status 10035 when
// drained; 1 with *status -1 and qnerrno 1001 when reading failed; 0 with *status -1 and
// qnerrno 1007 when a handler returned non-zero.
int ntSelectDrainGlobal(int *status);
// The calling thread's pair {writing end, reading end (non-blocking)}, made on first use and
// owned by the table; NULL with qnerrno 98 or 1003. The argument is unused.
int *getThreadWakePair(int unused);
// The table's one-time set-up, and its clean-up: the pairs of threads that have ended are closed
// and their entries removed. The clean-up runs under the table's mutex (taken again if held).
void ntSelectHTabInit();
void ntSelectHTabCleanup();
// Closes the global pair when it is set.
void ntSelectClosePair();
// A connected pair of loopback stream sockets {accepted, connecting}: 0, or -1 (type other than
// 1 at once, without creating anything). Only the connecting socket's own address and port is
// accepted as its peer, within 30 s.
int socketpair(int domain, int type, int protocol, int sv[2]);

// A set of handles for NTSelectConsole, changed in place to hold only the ready ones.
inline constexpr unsigned NTSELECT_MAX_HANDLES = 63;
struct hdlSet {
    unsigned fd_count;
    plat::HANDLE fd_array[NTSELECT_MAX_HANDLES];
};
// NTSelect over the socket sets while a watcher thread watches the console handles of
// readHandles: the select's result plus 1 when the first console handle is ready (a key press,
// or a handle that is no console and is readable); -1 with a line on the error stream when the
// select or the watcher fails (the watcher is then torn down; the next call starts a new one).
// The watcher wakes the select through the emulation, so register a handler first.
int NTSelectConsole(int nfds, hdlSet *readHandles, hdlSet *writeHandles, hdlSet *exceptHandles,
                    plat::fd_set *readSet, plat::fd_set *writeSet, plat::fd_set *exceptSet,
                    const struct timeval *timeout);
// Tear-down: closes the global pair, ends the watcher thread (exit code 1), closes the events.
void stopConsoleWatcher();
void closeConsoleEvents();
// For the watcher itself: marks it ended, wakes the select (signal 0) and ends the thread.
[[noreturn]] void exitConsoleWatcher(int code);
// 1 when a key-down record with a character is pending (other records before it are read
// away), else 0.
int isRealKeyEvent(plat::HANDLE console);

}  // namespace qrn
