/*
 * Emulates signals that interrupt a select by sending short messages over loopback socket pairs.
 * The first ntSelectSetHandler call turns the emulation on; from then on NTSelect watches the
 * calling thread's reading end, and a message from ntSelectSendSig wakes it and runs the handlers
 * in the selecting thread. The pairs sit in a hash table keyed by thread id under one mutex, and
 * later calls sweep out those of ended threads. NTSelectConsole adds console input: a watcher
 * thread waits on the handles, wakes the select with signal 0 and hands its result over through
 * three events.
 */
#include "winnt/select.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/error.h"
#include "base/hash.h"
#include "base/log.h"
#include "net/fdio.h"
#include "net/ns.h"
#include "net/sock.h"
#include "plat/console.h"
#include "plat/proc.h"
#include "plat/thread.h"
#include "winnt/thread.h"
#include "winnt/thrwrap.h"

namespace qrn {

namespace {

using plat::DWORD;
using plat::HANDLE;

// Shortest interval between the sweeps made by getThreadWakePair; ntSelectSendSig sweeps a
// non-empty table on each call, whatever the interval.
constexpr std::time_t kCleanupSeconds = 60;
constexpr int kPairWaitSeconds = 30;
constexpr DWORD kThreadQuery = 0x40;  // THREAD_QUERY_INFORMATION

// The handler table: rows are written before the count that publishes them.
struct HandlerRow {
    int sig;
    ntSelectHandler handler;
};
HandlerRow g_handlers[NTSELECT_MAX_HANDLERS];
// Counts accepted registrations, including a first one whose global pair could not be made, so it
// can be higher than g_handlerRows, the number of rows filled in.
std::atomic<int> g_registrations{0};
std::atomic<int> g_handlerRows{0};
// Stays 0 until the first registration, and until then NTSelect is a plain select.
std::atomic<int> g_emulation{0};
// Writing end at index 0 and reading end at index 1, -1 when closed. ntSelectSendSig turns to it
// only while the wake-up table has no entries.
std::atomic<int> g_global[2] = {-1, -1};

// The wake-up table, keyed by thread id text; every access under g_wakeMutex.
HashTab g_wakeTab;
// getThreadWakePair and ntSelectSendSig call ntSelectHTabCleanup while holding this mutex, and it
// locks again, so the same thread must be able to take it twice.
thrdMutex g_wakeMutex;
thrdOnce g_wakeOnce = THRD_ONCE_INIT;
std::time_t g_lastCleanup;

// Runs, in table order, every handler registered for sig; false when one returned non-zero.
bool runHandlers(int sig) {
    // The acquire load pairs with the release store in ntSelectSetHandler, so the rows below this
    // count are seen fully written.
    int rows = g_handlerRows.load(std::memory_order_acquire);
    // Several rows may share a signal, and the first non-zero return keeps the later ones from
    // running. A signal without a row, such as the watcher's 0 when nobody registered it, counts
    // as success.
    for (int i = 0; i < rows; ++i)
        if (g_handlers[i].sig == sig && g_handlers[i].handler(sig) != 0) return false;
    return true;
}

// Reads one 6-byte message from a non-blocking socket. 1 with *sig, 0 when none is waiting (or
// the other end has closed), -1 with the Winsock error in *err.
int readMsg(int s, int *sig, int *err) {
    char msg[NTSELECT_MSG_LEN + 1];
    int got = 0;
    for (int tries = 0; got < NTSELECT_MSG_LEN;) {
        int n = plat::recv(s, msg + got, NTSELECT_MSG_LEN - got, 0);
        if (n > 0) {
            got += n;
            continue;
        }
        // The other end has closed. *err is left alone and bytes of an unfinished message are
        // dropped.
        if (n == 0) return 0;
        int e = plat::WSAGetLastError();
        if (e != plat::WSAEWOULDBLOCK) return *err = e, -1;
        // Nothing is waiting at a message boundary. The would-block code goes out in *err because
        // ntSelectDrainGlobal hands it on as its status.
        if (got == 0) return *err = e, 0;
        // The rest of a message that came in two pieces follows at once.
        if (++tries > 1000) return *err = e, -1;
        // tries is never reset when more bytes arrive, so one message gets at most 1000 of these
        // pauses in all.
        plat::Sleep(1);
    }
    // atoi needs a terminator even if all six bytes are digits. A shorter number stops at its
    // padding: "2" followed by five NULs gives 2.
    msg[NTSELECT_MSG_LEN] = '\0';
    *sig = std::atoi(msg);
    return 1;
}

// Drains a pair's reading end: the messages read (>= 0), -1 with qnerrno 1001 or 1007.
int drain(int s) {
    int count = 0;
    for (;;) {
        int sig = 0, err = 0;
        int rc = readMsg(s, &sig, &err);
        if (rc == 0) return count;
        if (rc < 0) {
            qnerrno = QE_SELECT_READ;
            return -1;
        }
        // Counted whether or not a handler matches, so a bare wake-up with signal 0 also makes
        // NTSelect report an interruption.
        ++count;
        if (!runHandlers(sig)) {
            qnerrno = QE_SELECT_HANDLER;
            return -1;
        }
    }
}

// Makes a pair with non-blocking ends: the reader never waits on it, and a sender (who holds
// the wake-table mutex) never waits on a pair nobody drains; false with qnerrno 1003.
bool makePair(int pair[2]) {
    // Type 1 is the only one socketpair accepts; it ignores the domain and the protocol.
    if (socketpair(1, 1, 0, pair) != 0) {
        qnerrno = QE_SELECT_PAIR;
        return false;
    }
    if (io_nonblock_(pair[1]) != 0 || io_nonblock_(pair[0]) != 0) {
        plat::closesocket(pair[0]);
        plat::closesocket(pair[1]);
        // Resets both numbers so that the caller's array no longer names closed sockets.
        pair[0] = pair[1] = -1;
        qnerrno = QE_SELECT_PAIR;
        return false;
    }
    return true;
}

// The same address and port.
bool sameEndpoint(const sockaddr_storage &a, const sockaddr_storage &b) {
    if (a.ss_family != b.ss_family) return false;
    if (a.ss_family == AF_INET) {
        auto &x = reinterpret_cast<const sockaddr_in &>(a);
        auto &y = reinterpret_cast<const sockaddr_in &>(b);
        return x.sin_port == y.sin_port && x.sin_addr.s_addr == y.sin_addr.s_addr;
    }
    if (a.ss_family == AF_INET6) {
        auto &x = reinterpret_cast<const sockaddr_in6 &>(a);
        auto &y = reinterpret_cast<const sockaddr_in6 &>(b);
        // Flow information and scope are left out: only address and port decide, as for IPv4.
        return x.sin6_port == y.sin6_port &&
               std::memcmp(&x.sin6_addr, &y.sin6_addr, sizeof x.sin6_addr) == 0;
    }
    return false;
}

// Sends one wake-up message without waiting on a full pair. A message the pair took only in
// part is finished within a short wait, so that the reader's framing holds.
bool sendMsg(int s, const char (&msg)[NTSELECT_MSG_LEN]) {
    // Covers the global pair before it is made and after ntSelectClosePair, when its ends are -1.
    if (s < 0) return false;
    // The writing end is non-blocking, so a full pair fails here at once and the message is
    // dropped whole, which leaves the reader's six-byte framing intact.
    int sent = plat::send(s, msg, NTSELECT_MSG_LEN, 0);
    if (sent <= 0) return false;
    // If the first send took 4 bytes, this offers the 2 at msg + 4. It gives up after 100
    // attempts, pausing 1 ms after each one that moved nothing.
    for (int tries = 0; sent < NTSELECT_MSG_LEN && tries < 100; ++tries) {
        int n = plat::send(s, msg + sent, NTSELECT_MSG_LEN - sent, 0);
        if (n > 0)
            sent += n;
        else
            plat::Sleep(1);
    }
    return sent == NTSELECT_MSG_LEN;
}

}  // namespace

// Runs through thrdOnce_ before the mutex or the table is first used. Starting the clock here puts
// getThreadWakePair's first sweep at least 60 seconds later.
void ntSelectHTabInit() {
    h_initTab(&g_wakeTab, 0);
    thrdMutexInit_(&g_wakeMutex);
    g_lastCleanup = plat::timeNow();
}

void ntSelectHTabCleanup() {
    static const char fn[] = "ntSelectHTabCleanup";
    thrdMutexLock_(&g_wakeMutex);
    HashIter it;
    for (HashEnt *e = h_iterStart_(&g_wakeTab, &it); e != nullptr; e = h_iterNext_(&it)) {
        // The table keeps the thread id as decimal text, so it is parsed back for OpenThread.
        DWORD tid = DWORD(std::strtoul(e->key, nullptr, 10));
        HANDLE th = plat::OpenThread(kThreadQuery, 0, tid);
        bool ended = false;
        if (th == 0) {
            // A thread that has ended and has no handle left is no more: 87.
            if (plat::GetLastError() != plat::ERROR_INVALID_PARAMETER) {
                qn_log(LOG_DEBUG, "%s: %s() failed, %N.", fn, "OpenThread");
                continue;
            }
            ended = true;
        } else {
            // Any exit code other than STILL_ACTIVE marks the thread as ended. If the query itself
            // fails, ended stays false and the entry is kept for a later sweep.
            DWORD code = 0;
            if (!plat::GetExitCodeThread(th, &code))
                qn_log(LOG_ERR, "%s: %s() failed, %N.", fn, "GetExitCodeThread");
            else
                ended = code != plat::STILL_ACTIVE;
            plat::CloseHandle(th);
        }
        if (!ended) continue;
        if (auto *pair = static_cast<int *>(e->value)) {
            if (pair[0] >= 0) plat::closesocket(pair[0]);
            if (pair[1] >= 0) plat::closesocket(pair[1]);
        }
        // The iteration goes on after this removal, so h_iterNext_ must not depend on the entry
        // just removed. The sockets are closed first because their numbers go away with the pair.
        h_removeEnt_(&g_wakeTab, e);  // frees the pair
    }
    thrdMutexUnlock_(&g_wakeMutex);
}

int *getThreadWakePair(int) {
    // The set-up has to come before the lock, since it initialises the mutex itself.
    thrdOnce_(&g_wakeOnce, ntSelectHTabInit);
    DWORD tid = plat::GetCurrentThreadId();
    thrdMutexLock_(&g_wakeMutex);
    std::time_t now = plat::timeNow();
    // Sweeping from here keeps the table from growing in a program that starts many selecting
    // threads but seldom sends signals.
    if (now - g_lastCleanup >= kCleanupSeconds) {
        ntSelectHTabCleanup();
        g_lastCleanup = now;
    }
    int isNew = 0;
    HashEnt *e = h_addEntNum_(&g_wakeTab, tid, &isNew);
    // A null value stands both for a new entry and for one whose pair could not be made earlier,
    // so isNew is not consulted.
    int *pair = e ? static_cast<int *>(e->value) : nullptr;
    if (e == nullptr) {
        qnerrno = QE_SELECT_MEM;
    } else if (pair == nullptr) {
        // A thread whose pair could not be made tries again at its next select.
        pair = static_cast<int *>(std::malloc(2 * sizeof(int)));
        if (pair == nullptr) {
            qnerrno = QE_SELECT_MEM;
        } else if (!makePair(pair)) {
            // The entry stays in the table with a null value, which ntSelectSendSig skips.
            std::free(pair);
            pair = nullptr;
        } else {
            e->value = pair;
        }
    }
    thrdMutexUnlock_(&g_wakeMutex);
    // The caller goes on using the pointer without the mutex. That works because a sweep frees
    // only the pairs of ended threads, and this one belongs to the running caller.
    return pair;
}

int ntSelectSetHandler(int sig, ntSelectHandler handler) {
    // Turns callers away early so that a full table does not keep raising the counter.
    if (g_registrations.load() >= NTSELECT_MAX_HANDLERS) {
        qnerrno = QE_SELECT_FULL;
        return 0;
    }
    // Threads can pass the check above together; the fetch_add gives each its own number, and one
    // that draws 10 or more is refused and puts the counter back to 10.
    int n = g_registrations.fetch_add(1);
    if (n >= NTSELECT_MAX_HANDLERS) {
        g_registrations.store(NTSELECT_MAX_HANDLERS);
        qnerrno = QE_SELECT_FULL;
        return 0;
    }
    // Only the caller that drew number 0 makes the global pair. Emulation is switched on first, so
    // it stays on even if the pair fails.
    if (n == 0) {
        g_emulation.store(1);
        int pair[2] = {-1, -1};
        if (!makePair(pair)) return 0;
        // The reading end is stored before the writing end, so a sender that sees the writing end
        // can count on the reader being set.
        g_global[1].store(pair[1]);
        g_global[0].store(pair[0]);
    }
    // The row index is not n: if the first registration failed on its pair, the second draws n = 1
    // but fills row 0.
    int row = g_handlerRows.load();
    g_handlers[row] = HandlerRow{sig, handler};
    // Publishes the row. The release order keeps a select running handlers in another thread from
    // seeing the new count before the row's contents.
    g_handlerRows.store(row + 1, std::memory_order_release);
    return 1;
}

int ntSelectSendSig(int sig) {
    char msg[NTSELECT_MSG_LEN] = {};
    // Signal 2 becomes "2" and five NULs. snprintf keeps the last byte for its terminator, so at
    // most five characters of the number are sent.
    std::snprintf(msg, sizeof msg, "%d", sig);
    thrdOnce_(&g_wakeOnce, ntSelectHTabInit);
    int result = 1;
    thrdMutexLock_(&g_wakeMutex);
    if (g_wakeTab.numEnts > 0) {
        // Sweeping first keeps messages from going to pairs whose threads have ended and will
        // never drain them.
        ntSelectHTabCleanup();
        g_lastCleanup = plat::timeNow();
        HashIter it;
        for (HashEnt *e = h_iterStart_(&g_wakeTab, &it); e; e = h_iterNext_(&it)) {
            auto *pair = static_cast<int *>(e->value);
            if (pair == nullptr) continue;
            // A failed send is recorded but the loop goes on, so one full pair does not keep the
            // signal from the other threads; errno keeps the last failure.
            if (!sendMsg(pair[0], msg)) {
                qnerrno = QE_SELECT_SEND;
                errno = plat::WSAGetLastError();
                result = 0;
            }
        }
    } else if (!sendMsg(g_global[0].load(), msg)) {
        qnerrno = QE_SELECT_SEND;
        errno = plat::WSAGetLastError();
        result = 0;
    }
    thrdMutexUnlock_(&g_wakeMutex);
    return result;
}

int ntSelectDrainGlobal(int *status) {
    int s = g_global[1].load();
    for (;;) {
        int sig = 0, err = 0;
        // A closed or never made global pair counts as a failed read, so the call returns 1 with
        // *status -1.
        int rc = s < 0 ? (err = plat::WSAENOTSOCK, -1) : readMsg(s, &sig, &err);
        if (rc == 0) {
            // err is 10035 when the pair is simply empty, and 0 when its writing end was closed.
            if (status) *status = err;
            return 1;
        }
        if (rc < 0) {
            if (status) *status = -1;
            qnerrno = QE_SELECT_READ;
            return 1;
        }
        if (!runHandlers(sig)) {
            if (status) *status = -1;
            qnerrno = QE_SELECT_HANDLER;
            return 0;
        }
    }
}

void ntSelectClosePair() {
    // Taken out first: a closed number may be reused by another socket, which must never get
    // signal messages.
    int w = g_global[0].exchange(-1), r = g_global[1].exchange(-1);
    if (w >= 0) plat::closesocket(w);
    if (r >= 0) plat::closesocket(r);
}

int NTSelect(int nfds, plat::fd_set *readSet, plat::fd_set *writeSet, plat::fd_set *exceptSet,
             const struct timeval *timeout) {
    // Read once, so a handler registered while this call waits does not change how its result is
    // treated.
    bool emulated = g_emulation.load() != 0;
    plat::fd_set internal;
    plat::fd_set *rs = readSet;
    int wake = -1;
    bool added = false;
    if (emulated) {
        int *pair = getThreadWakePair(0);
        if (pair == nullptr) {
            qnerrno = QE_SELECT_NOPAIR;
            return -1;
        }
        wake = pair[1];
        // Always watched for reading: in a write set it would always be ready, in an except set
        // never.
        if (rs == nullptr) {
            // A Winsock set is a count and an array, so a zero count is enough to make it empty.
            internal.fd_count = 0;
            rs = &internal;
        }
        // added records whether the wake-up socket was put in here; a caller that had it in its
        // own set keeps it there and in the result.
        if (!plat::FdIsSet(wake, rs) && rs->fd_count < plat::kFdSetSize) {
            plat::FdSet(wake, rs);
            added = true;
        }
    }
    int rc = plat::select(nfds, rs, writeSet, exceptSet, timeout);
    if (rc == plat::SOCKET_ERROR) {
        errno = plat::WSAGetLastError();
        qnerrno = QE_SELECT_FAIL;
        return -1;
    }
    // On a time-out or a failure there is nothing to drain, and without emulation there is no
    // wake-up socket to test.
    if (rc < 1 || !emulated || !plat::FdIsSet(wake, rs)) return rc;
    // The messages must be read off before returning, or the still readable socket would end the
    // thread's next select at once.
    int drained = drain(wake);
    if (drained < 0) return -1;
    if (added) {
        plat::FdClr(wake, rs);
        // With one data socket and the wake-up socket ready, 2 becomes 1; with a signal alone, 1
        // becomes 0.
        --rc;
    }
    if (drained > 0) {
        // The interruption is reported beside a non-negative result, not as -1. Other successful
        // returns do not clear qnerrno, so a caller testing for 1000 must reset it before the
        // call.
        qnerrno = QE_SELECT_INTR;
        errno = plat::WSAEINTR;
        plat::WSASetLastError(plat::WSAEINTR);
    }
    return rc;
}

int socketpair(int, int type, int, int sv[2]) {
    static const char fn[] = "socketpair";
    if (type != 1 || sv == nullptr) return -1;
    addrinfo *ai = ns_getAddrinfoByName_("localhost");
    if (ai == nullptr) {
        const char *me = qn_getmyhostname2();
        qn_log(LOG_ERR, "%s: %s(%s) failed, %m.", fn, "ns_getAddrinfoByName_", me ? me : "");
        return -1;
    }
    sockaddr_storage loop{};
    int alen = int(ai->ai_addrlen);
    // The list is freed just below, so the address is copied out, never more than loop can hold.
    std::memcpy(&loop, ai->ai_addr, std::min<std::size_t>(ai->ai_addrlen, sizeof loop));
    int family = ai->ai_family;
    ns_freeAddrinfo_(ai);
    auto setPort = [&](sockaddr_storage *a, unsigned short port) {
        if (a->ss_family == AF_INET6)
            reinterpret_cast<sockaddr_in6 *>(a)->sin6_port = port;
        else
            reinterpret_cast<sockaddr_in *>(a)->sin_port = port;
    };
    auto fail = [&](const char *call, int a, int b, bool sys) {
        // Logged before the closes, because closesocket could replace the error being reported.
        qn_log(LOG_ERR, sys ? "%s: %s() failed, %m." : "%s: %s() failed, %N.", fn, call);
        if (a >= 0) plat::closesocket(a);
        if (b >= 0) plat::closesocket(b);
        return -1;
    };
    int lsn = Socket_(family, SOCK_STREAM, 0);
    if (lsn < 0) return fail("socket", -1, -1, true);
    // Bound to the loopback address: no other host can race in for the pair.
    sockaddr_storage bound = loop;
    // Port 0 lets the system pick a free port; the getsockname below reads it back into bound,
    // which connect then uses.
    setPort(&bound, 0);
    if (plat::bind(lsn, reinterpret_cast<sockaddr *>(&bound), alen) != 0)
        return fail("bind", lsn, -1, false);
    int blen = sizeof bound;
    if (plat::getsockname(lsn, reinterpret_cast<sockaddr *>(&bound), &blen) != 0)
        return fail("getsockname", lsn, -1, false);
    // Once listening, the system completes a connection on its own, so this single thread can
    // connect first and accept afterwards.
    if (plat::listen(lsn, 1) != 0) return fail("listen", lsn, -1, false);
    int cli = Socket_(family, SOCK_STREAM, 0);
    if (cli < 0) return fail("Socket_", lsn, -1, true);
    if (plat::connect(cli, reinterpret_cast<sockaddr *>(&bound), blen) != 0)
        return fail("connect", lsn, cli, false);
    // The connecting socket's own address, compared below with the peer of each accepted
    // connection.
    sockaddr_storage own{};
    int olen = sizeof own;
    if (plat::getsockname(cli, reinterpret_cast<sockaddr *>(&own), &olen) != 0)
        return fail("getsockname", lsn, cli, false);
    // One fixed deadline covers the whole loop, so connections from strangers cannot stretch the
    // wait past 30 seconds.
    std::uint64_t end = plat::monotonicMillis() + std::uint64_t(kPairWaitSeconds) * 1000u;
    for (;;) {
        std::uint64_t now = plat::monotonicMillis();
        if (now >= end) {
            if (getLogClassMask() & LC_TRACE)
                qn_log(LOG_DEBUG, "pairsocket(), select() timed out.");
            plat::closesocket(lsn);
            plat::closesocket(cli);
            return -1;
        }
        std::uint64_t left = end - now;
        // With 2500 ms left this is 2 s and 500000 µs.
        timeval tv{long(left / 1000), long(left % 1000) * 1000};
        plat::fd_set rset;
        rset.fd_count = 0;
        plat::FdSet(lsn, &rset);
        int rc = plat::select(lsn + 1, &rset, nullptr, nullptr, &tv);
        if (rc < 0) {
            if (getLogClassMask() & LC_TRACE)
                qn_log(LOG_DEBUG, "pairsocket(), select() failed: %m");
            plat::closesocket(lsn);
            plat::closesocket(cli);
            return -1;
        }
        if (rc == 0) continue;
        sockaddr_storage peer{};
        int plen = sizeof peer;
        int acc = acceptSync_(lsn, reinterpret_cast<sockaddr *>(&peer), &plen);
        // A failed accept is not final; the loop waits again until the deadline.
        if (acc < 0) continue;
        // Only the connecting socket itself is the other end of the pair.
        if (sameEndpoint(peer, own)) {
            plat::closesocket(lsn);
            // The accepted socket becomes the end that messages are written to, and the connecting
            // one the end that selects watch.
            sv[0] = acc;
            sv[1] = cli;
            return 0;
        }
        // Somebody else connected first; the listener stays open for our own connection.
        plat::closesocket(acc);
    }
}

// ---- the console watcher ------------------------------------------------------------------

namespace {

// The watcher and NTSelectConsole hand over through the three events: one watcher pass per
// call. The sets are published before eventX is set and read after it.
std::atomic<HANDLE> g_watcher{0};
// g_ev0 ends the watcher's wait once the select is over, g_evThread announces that its pass is
// done, and g_evX starts the next pass. All are manual-reset, so each stays set until ResetEvent.
std::atomic<HANDLE> g_ev0{0}, g_evThread{0}, g_evX{0};
// Lets the watcher send its wake-up only while a select may be waiting for it.
std::atomic<int> g_inSelect{0};
// Set by exitConsoleWatcher and cleared before a new watcher starts; it tells NTSelectConsole not
// to wait for a pass that will never finish.
std::atomic<int> g_watcherEnded{0};
std::atomic<int> g_consoleReady{0};
std::atomic<hdlSet *> g_rH{nullptr}, g_wH{nullptr}, g_xH{nullptr};
constexpr DWORD kWatcherEndMs = 10000;

void say(const char *format, long value) {
    std::fprintf(stderr, format, value);
    std::fflush(stderr);
}

DWORD consoleWatcherThread(void *) {
    for (;;) {
        hdlSet *rh = g_rH.load();
        unsigned count = rh ? rh->fd_count : 0;
        if (count > NTSELECT_MAX_HANDLES) count = NTSELECT_MAX_HANDLES;
        // One slot for event0 plus 63 handles gives 64, the most WaitForMultipleObjects accepts.
        HANDLE list[NTSELECT_MAX_HANDLES + 1];
        list[0] = g_ev0.load();
        for (unsigned i = 0; i < count; ++i) list[i + 1] = rh->fd_array[i];
        int ready = 0;
        DWORD w = plat::WaitForMultipleObjects(count + 1, list, 0, plat::INFINITE);
        if (w == plat::WAIT_FAILED) {
            DWORD e = plat::GetLastError();
            // An invalid handle does not end the watcher: it empties the set and finishes the pass
            // with nothing ready. Other errors end the thread.
            if (e != plat::ERROR_INVALID_HANDLE) {
                say("WaitForMultipleObjects error %ld\n", long(e));
                exitConsoleWatcher(-1);
            }
            std::fprintf(stderr, "You should not see this line.\n");
            std::fprintf(stderr,
                         "numHdl=%d, gR2->fd_count=%d, gHEvent0=%ld, gR2->fd_array[0]=%ld, "
                         "handle[0]=%ld, handle[1]=%ld.\n",
                         int(count + 1), int(count), long(list[0]),
                         long(count ? rh->fd_array[0] : 0), long(list[0]),
                         long(count ? list[1] : 0));
            std::fflush(stderr);
            if (rh) rh->fd_count = 0;
        } else {
            // Index 1 is the first console handle. Signal 0 makes the waiting NTSelect return, so
            // that the key press is reported without waiting for its time-out.
            if (w == plat::WAIT_OBJECT_0 + 1 && g_inSelect.load()) ntSelectSendSig(0);
            if (count > 0) {
                // The wait may have ended through event0, so the first handle is polled afresh
                // with no delay.
                DWORD t = plat::WaitForSingleObject(rh->fd_array[0], 0);
                if (t == plat::WAIT_OBJECT_0) {
                    DWORD n = 0;
                    if (plat::GetNumberOfConsoleInputEvents(rh->fd_array[0], &n)) {
                        // A console handle is also signalled by mouse moves, key releases and the
                        // like, so the records themselves decide.
                        ready = isRealKeyEvent(rh->fd_array[0]);
                    } else if (plat::GetLastError() == plat::ERROR_INVALID_HANDLE) {
                        ready = 1;  // no console (a pipe, a file): readable is ready
                    } else {
                        say("GetNumberOfConsoleInputEvents error %ld\n",
                            long(plat::GetLastError()));
                        exitConsoleWatcher(-1);
                    }
                } else if (t != plat::WAIT_TIMEOUT) {
                    say("WaitForSingleObject stdin in thread error %ld\n",
                        long(plat::GetLastError()));
                    exitConsoleWatcher(-1);
                }
                // Only the first handle is reported.
                rh->fd_count = ready ? 1 : 0;
            }
        }
        // Stored before threadEvent is set, since NTSelectConsole reads it as soon as that event
        // releases it.
        g_consoleReady.store(ready);
        if (!plat::SetEvent(g_evThread.load())) {
            say("SetEvent threadEvent in thread error %ld\n", long(plat::GetLastError()));
            exitConsoleWatcher(-1);
        }
        // Parks the watcher between calls, so it leaves the caller's sets alone until the next
        // NTSelectConsole publishes new ones.
        if (plat::WaitForSingleObject(g_evX.load(), plat::INFINITE) != plat::WAIT_OBJECT_0) {
            say("WaitForSingleObject eventX in thread error %ld\n", long(plat::GetLastError()));
            exitConsoleWatcher(-1);
        }
        // Without this reset the event would stay set, and the next pass would begin before a new
        // call.
        if (!plat::ResetEvent(g_evX.load())) {
            say("ResetEvent eventX in thread error %ld\n", long(plat::GetLastError()));
            exitConsoleWatcher(-1);
        }
    }
}

// Writes the text with the last error, tears the watcher down and gives -1.
int watcherFailed(const char *format) {
    // Printed before the tear-down, whose own calls could change the last error.
    say(format, long(plat::GetLastError()));
    stopConsoleWatcher();
    return -1;
}

}  // namespace

int isRealKeyEvent(HANDLE console) {
    DWORD n = 0;
    if (!plat::GetNumberOfConsoleInputEvents(console, &n)) {
        say("isRealKeyEvent: GetNumberOfConsoleInputEvents error %ld.\n",
            long(plat::GetLastError()));
        return 0;
    }
    // n is a snapshot, which bounds the loop even if records keep arriving.
    for (DWORD i = 0; i < n; ++i) {
        plat::INPUT_RECORD rec{};
        DWORD got = 0;
        if (!plat::PeekConsoleInputA(console, &rec, 1, &got)) {
            say("isRealKeyEvent: PeekConsoleInput error %ld\n", long(plat::GetLastError()));
            return 0;
        }
        if (got == 0) return 0;
        // The matching record was only peeked at, so it remains for the caller to read. For Shift
        // and then "a", the Shift record carries no character and is read away, the "a" stays and
        // the result is 1.
        if (rec.EventType == plat::KEY_EVENT && rec.Event.KeyEvent.bKeyDown &&
            rec.Event.KeyEvent.uChar.AsciiChar != 0)
            return 1;
        if (!plat::ReadConsoleInputA(console, &rec, 1, &got)) {
            say("isRealKeyEvent:ReadConsoleInput error %ld\n", long(plat::GetLastError()));
            return 0;
        }
    }
    return 0;
}

void closeConsoleEvents() {
    for (auto *ev : {&g_ev0, &g_evThread, &g_evX}) {
        // Swapping in 0 means a repeated call finds nothing left to close.
        HANDLE h = ev->exchange(0);
        if (h) plat::CloseHandle(h);
    }
}

void stopConsoleWatcher() {
    ntSelectClosePair();
    // Taking the handle out makes a second call harmless and sends the next NTSelectConsole down
    // the path that starts a new watcher.
    HANDLE th = g_watcher.exchange(0);
    if (th) {
        plat::TerminateThread(th, 1);
        // It ends at its next wait, which comes at once: only then are its events closed, and a
        // new watcher never meets the old one.
        plat::WaitForSingleObject(th, kWatcherEndMs);
        plat::CloseHandle(th);
    }
    closeConsoleEvents();
}

void exitConsoleWatcher(int code) {
    // Set before the wake-up, so the select it releases already finds the watcher marked as ended.
    g_watcherEnded.store(1);
    ntSelectSendSig(0);
    plat::ExitThread(DWORD(code));
}

int NTSelectConsole(int nfds, hdlSet *readHandles, hdlSet *writeHandles, hdlSet *exceptHandles,
                    plat::fd_set *readSet, plat::fd_set *writeSet, plat::fd_set *exceptSet,
                    const struct timeval *timeout) {
    g_inSelect.store(1);
    g_rH.store(readHandles);
    g_wH.store(writeHandles);
    g_xH.store(exceptHandles);
    if (g_watcher.load() != 0) {
        // The order matters: event0 and threadEvent are still set from the last pass. Left so,
        // they would end the watcher's new wait at once and pass off the old result as new; eventX
        // may start the watcher only after both resets.
        if (!plat::ResetEvent(g_ev0.load())) return watcherFailed("ResetEvent event0 error %ld\n");
        if (!plat::ResetEvent(g_evThread.load()))
            return watcherFailed("ResetEvent threadEvent error %ld\n");
        if (!plat::SetEvent(g_evX.load())) return watcherFailed("SetEvent eventX error %ld\n");
    } else {
        char name[64];
        int pid = int(plat::GetCurrentProcessId());
        // The process id keeps these named events apart from those of other processes, for example
        // "event0-1234".
        std::snprintf(name, sizeof name, "event0-%d", pid);
        g_ev0.store(plat::CreateEventA(nullptr, 1, 0, name));
        if (!g_ev0.load()) return watcherFailed("CreateEvent event0 error %ld\n");
        std::snprintf(name, sizeof name, "threadEvent-%d", pid);
        g_evThread.store(plat::CreateEventA(nullptr, 1, 0, name));
        if (!g_evThread.load()) return watcherFailed("CreateEvent threadEvent error %ld\n");
        std::snprintf(name, sizeof name, "eventX-%d", pid);
        g_evX.store(plat::CreateEventA(nullptr, 1, 0, name));
        if (!g_evX.load()) return watcherFailed("CreateEvent eventX error %ld\n");
        // A fresh watcher: the manual-reset events of an earlier one may be shared by name.
        plat::ResetEvent(g_ev0.load());
        plat::ResetEvent(g_evThread.load());
        plat::ResetEvent(g_evX.load());
        // Both results of an earlier watcher are cleared before the new thread can write them.
        g_watcherEnded.store(0);
        g_consoleReady.store(0);
        thrdStartInfo info{};
        if (thrdStart_(consoleWatcherThread, nullptr, nullptr, nullptr, &info) != 0) {
            std::fprintf(stderr, "thrdStart_ error %d, %ld\n", qnerrno, long(plat::GetLastError()));
            std::fflush(stderr);
            stopConsoleWatcher();
            return -1;
        }
        g_watcher.store(info.handle);
    }
    // Waits for sockets here while the watcher waits for the console; either side can end this
    // call.
    int n = NTSelect(nfds, readSet, writeSet, exceptSet, timeout);
    if (n == -1) {
        std::fprintf(stderr, "NTSelect failed, LastErr=%ld, errno=%ld, qnerrno=%ld\n",
                     long(plat::GetLastError()), long(errno), long(qnerrno));
        std::fflush(stderr);
        stopConsoleWatcher();
        return -1;
    }
    // Cleared before event0 is set, so a console handle that becomes ready from now on sends no
    // late signal into the next select.
    g_inSelect.store(0);
    // Frees a watcher still waiting on its handles, for instance when a socket was ready or the
    // time ran out.
    if (!plat::SetEvent(g_ev0.load())) return watcherFailed("SetEvent event0 error %ld\n");
    if (!g_watcherEnded.load()) {
        // The watcher's own handle too: a watcher that ends meanwhile never sets threadEvent.
        HANDLE both[2] = {g_evThread.load(), g_watcher.load()};
        DWORD w = plat::WaitForMultipleObjects(2, both, 0, plat::INFINITE);
        if (w == plat::WAIT_FAILED)
            return watcherFailed("WaitForSingleObject threadEvent error %ld\n");
        // Two ready sockets and a key press give 3; a select woken by the key alone gives 0 + 1 =
        // 1. If both handles are signalled, the lower index wins and the finished pass still
        // counts.
        if (w == plat::WAIT_OBJECT_0) return n + g_consoleReady.load();
    }
    // Reached when the watcher has ended, before the wait or during it; the tear-down lets the
    // next call start a new one.
    stopConsoleWatcher();
    return -1;
}

}  // namespace qrn
