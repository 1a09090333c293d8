/*
 * Moves log writing off the calling threads. A caller formats its line in buffers of its own
 * thread and passes it, under the queue lock, to a shared batch or a queue; one writer thread
 * takes the queues whole and writes them, without that lock, to the log file or else the system
 * log. Enabling must come first, as it sets up the locks and settings; the first message then
 * starts the writer, and closing waits until the queues are written. Settings have their own lock,
 * and the writer copies them each round.
 */
#include "base/logthread.h"

#include <pthread.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/error.h"
#include "base/log.h"
#include "base/timetext.h"
#include "plat/core.h"
#include "plat/fs.h"
#include "winnt/posix.h"
#include "winnt/syslog.h"
#include "winnt/thread.h"

namespace qrn {

namespace {

constexpr int kBufSize = 32768;
// Includes the terminating zero, so a batch holds at most 4095 characters; longer lines skip it.
constexpr int kBatchSize = 4096;
constexpr int kDefaultQueue = 10000;
constexpr int kOverflowLimit = 10000;
// Seconds during which a thread's identical messages are counted instead of written.
constexpr int kRepeatWindow = 600;
constexpr int kQuietSeconds = 2;
constexpr int kLocalSigAlarm = 14;

// Moves forward only: the writer is started from kIdle alone, so once closed it does not run again
// in this process.
enum State { kIdle = 0, kRunning = 1, kClosing = 2, kClosed = 3 };

// One producer thread's buffers, freed as the thread ends.
struct ThreadBufs {
    char message[kBufSize];
    char format[kBufSize];
    char line[kBufSize];
    // The last message written in full, without its header; an empty text matches nothing.
    char last[kBufSize];
    std::time_t lastTime;
    int repeats;
    std::time_t lastRepeat;
};

// Lines lost since the writer last took these numbers. The sum of perLevel can be lower than
// count, because lines lost with a batch have no level recorded.
struct DropStats {
    std::time_t first;
    std::time_t last;
    int count;
    int perLevel[5];
};

// Everything below is guarded by g_queueLock unless said otherwise.
struct WriterState {
    // Null after the writer has taken the queue; putLogQueues then makes a new one. The same holds
    // for overQ.
    LogQueue *mainQ;
    // Counts lines, not queue nodes: a batch of 30 lines is one node but adds 30.
    int mainCount;
    int mainLimit;
    LogQueue *overQ;
    int overCount;
    int overLimit;
    // Owned here until it is passed to the main queue or taken by the writer, which frees it after
    // writing.
    char *batch;
    int batchBytes;
    int batchLines;
    std::time_t lastQueued;
    DropStats drops;
    int queueSize;
    int discard;
    thrdThread handle;
};

struct Settings {
    char path[QN_LOG_PATH_SIZE];
    char ident[10];
    char dir[QN_LOG_PATH_SIZE];
    int sizeMB;
    int count;
};

thrdOnce g_lockOnce = THRD_ONCE_INIT;
int g_lockResult = 0;
thrdMutex g_queueLock;
thrdCond g_wake;
thrdCond g_closed;
thrdMutex g_settingsLock;
thrdMutex g_substLock;

std::atomic<int> g_enabled{0};
// Written under the queue lock; read without it only as a hint.
std::atomic<int> g_state{kIdle};
WriterState g_w;
Settings g_set;  // under g_settingsLock

thrdKey g_bufKey;
std::atomic<int> g_haveKey{0};

LogQueue *g_tracked;  // under g_substLock

// A forked child has no writer thread, and any lock may have been held by a thread that did
// not come along: the child logs directly, and its locks start afresh. The parent's queued
// lines stay the parent's to write.
void logThreadAfterFork() {
    g_enabled.store(0);
    // This holds even if the child enables the thread again: queueLogMsg then returns -1 instead
    // of queuing lines that no thread would take.
    g_state.store(kClosed);
    mutexInit_(&g_queueLock, nullptr);
    mutexInit_(&g_settingsLock, nullptr);
    mutexInit_(&g_substLock, nullptr);
}

// A process that ends through exit (or a return from main) while the writer runs: what is
// queued is written first.
void drainLogThreadAtExit() {
    if (g_enabled.load() != 0 && g_state.load() == kRunning) closeLogThread();
}

// Run once through thrdOnce_. The first failure skips the remaining steps and stays in
// g_lockResult, so later callers see it too. The fork and exit handlers are registered only when
// the locks they use exist.
void initLogThreadLocks() {
    int rc = mutexInit_(&g_queueLock, nullptr);
    if (rc == 0) rc = condInit_(&g_wake);
    if (rc == 0) rc = condInit_(&g_closed);
    if (rc == 0) rc = mutexInit_(&g_settingsLock, nullptr);
    if (rc == 0) rc = mutexInit_(&g_substLock, nullptr);
    if (rc == 0) {
        ::pthread_atfork(nullptr, nullptr, logThreadAfterFork);
        std::atexit(drainLogThreadAtExit);
    }
    g_lockResult = rc;
}

// One bit per level: mask 0x1F passes levels 0 to 4 and stops 5. The range test keeps the shift
// defined and makes a negative level count as off.
bool levelOn(int mask, int level) {
    return level >= 0 && level < 31 && ((mask >> level) & 1) != 0;
}

void freeQueueLines(LogQueue *q) {
    if (q == nullptr) return;
    while (void *p = logQueueGet(q)) free(p);
}

// Called with the queue lock held, before the writer exists. The size stored by enableLogThread
// becomes the main queue's limit here.
void resetLogQueues() {
    freeQueueLines(g_w.mainQ);
    freeQueueLines(g_w.overQ);
    g_w.mainCount = 0;
    g_w.overCount = 0;
    g_w.mainLimit = g_w.queueSize;
    g_w.overLimit = kOverflowLimit;
    g_w.drops = DropStats{};
    g_w.lastQueued = plat::timeNow();
    free(g_w.batch);
    g_w.batch = nullptr;
    g_w.batchBytes = 0;
    g_w.batchLines = 0;
}

// Level -1 stands for a batch, which adds to the total but to no level. The first time stays until
// the writer takes the numbers and clears them.
void noteDrop(int lines, int level) {
    std::time_t now = plat::timeNow();
    if (g_w.drops.count == 0) g_w.drops.first = now;
    g_w.drops.last = now;
    g_w.drops.count += lines;
    if (level >= LOG_EMERG && level <= LOG_WARNING) ++g_w.drops.perLevel[level];
}

// Queue lock held. Hands the pending batch, then the line (NULL: none), to the queues.
void putLogQueues(char *line, int level) {
    if (g_w.mainQ == nullptr) g_w.mainQ = logQueueCreate();
    if (g_w.overQ == nullptr) g_w.overQ = logQueueCreate();
    auto toMain = [](char *text, int lines) {
        // The limit is tested before the lines are added, so a batch may pass it: with limit 100
        // and 99 lines waiting, a batch of 30 makes 129. Without discard the main queue has no
        // limit.
        if (g_w.discard && g_w.mainCount >= g_w.mainLimit) return false;
        bool wasEmpty = logQueueIsEmpty(g_w.mainQ) == 1;
        if (logQueuePut(g_w.mainQ, text) != 0) return false;
        g_w.mainCount += lines;
        // The writer waits only after finding the main queue empty, so adding to a queue that
        // already has lines needs no wake-up.
        if (wasEmpty) thrdCondBroadcast_(&g_wake);
        return true;
    };
    // The batch goes first because its lines are older than the new one. Its pointer is cleared
    // either way: the queue owns the memory now, or it has just been freed.
    if (g_w.batch != nullptr && g_w.batchLines > 0) {
        if (!toMain(g_w.batch, g_w.batchLines)) {
            noteDrop(g_w.batchLines, -1);
            free(g_w.batch);
        }
        g_w.batch = nullptr;
    }
    g_w.batchBytes = 0;
    g_w.batchLines = 0;
    if (line == nullptr) return;
    if (toMain(line, 1)) return;
    // Lines more urgent than LOG_NOTICE get a second chance in the overflow queue, which has its
    // own limit. The others are counted as dropped.
    if (level >= 0 && level < LOG_NOTICE && g_w.overCount < g_w.overLimit &&
        logQueuePut(g_w.overQ, line) == 0) {
        ++g_w.overCount;
        return;
    }
    noteDrop(1, level);
    // The line belongs to this function from the call on: it ends up in a queue or is freed, so
    // the caller must not touch it again.
    free(line);
}

// The settings lock must not be held.
Settings copySettings() {
    thrdMutexLock_(&g_settingsLock);
    Settings s = g_set;
    thrdMutexUnlock_(&g_settingsLock);
    return s;
}

void copyIn(char *dst, std::size_t size, const char *src) {
    thrdMutexLock_(&g_settingsLock);
    std::snprintf(dst, size, "%s", src ? src : "");
    thrdMutexUnlock_(&g_settingsLock);
}

// src points into g_set, so it may be read only once the lock is held; callers pass just its
// address.
void copyOut(char *buf, std::size_t size, const char *src) {
    if (buf == nullptr || size == 0) return;
    thrdMutexLock_(&g_settingsLock);
    std::snprintf(buf, size, "%s", src);
    thrdMutexUnlock_(&g_settingsLock);
}

unsigned long selfId() {
    return static_cast<unsigned long>(::gettid());
}

// The writer's own lines: started, dropped, queue full.
struct WriterOut {
    std::FILE *file;
    bool syslogOpen;
    char ident[10];
};

// The text may be a whole batch of lines, each with its own newline. Without a file,
// syslogLogBlock splits it into single records.
void writerEmit(WriterOut &out, int level, const char *text) {
    if (out.file != nullptr) {
        if (std::fputs(text, out.file) == EOF || std::fflush(out.file) == EOF) {
            // The file takes no more (a full disk): the line goes to the system log, as every
            // line the writer cannot put into its file.
            std::clearerr(out.file);
            syslogLogBlock(text);
        }
    } else {
        syslogLogBlock(text);
    }
    (void)level;
}

// Moves the writer between the file and the system log.
void useFile(WriterOut &out, std::FILE *file, int mask) {
    out.file = file;
    if (file != nullptr && out.syslogOpen) {
        closelog();
        out.syslogOpen = false;
    } else if (file == nullptr && !out.syslogOpen) {
        // openlog keeps the pointer it is given, which is why the ident lives in the writer's own
        // WriterOut and not in a shorter-lived copy.
        openlog(out.ident, 1, 24);
        setlogmask(mask);
        out.syslogOpen = true;
    }
}

const char *versionText() {
    return getLogVersion();
}

// Each round takes both queues and the drop numbers under the lock, leaves empty state behind, and
// writes after unlocking, so callers do not wait for the disk. The loop top expects the lock to be
// held, and so does the code after the loop.
plat::DWORD logThreadMain(void *) {
    thrdBlockSignals_(nullptr);
    // startLogThread creates this thread while holding the lock and stores the handle before
    // letting go. Taking the lock here makes sure the handle is there to detach.
    thrdMutexLock_(&g_queueLock);
    thrdThread self = g_w.handle;
    g_w.handle = 0;
    thrdMutexUnlock_(&g_queueLock);
    if (self) thrdDetach_(self);

    char suffix[96] = "";
    char timeText[64];
    std::time_t now = plat::timeNow();
    // Worked out once, so in this mode the writer's own lines carry its start time on every later
    // round too.
    if (getLogTimeMode() == 2) {
        formatTimeText(0, 2, &now, timeText, sizeof timeText);
        std::snprintf(suffix, sizeof suffix, " <%s>", timeText);
    }
    Settings s = copySettings();
    WriterOut out{nullptr, false, {}};
    std::snprintf(out.ident, sizeof out.ident, "%s", s.ident);
    int pid = static_cast<int>(::getpid());
    char text[512];
    int mask = getLogMask();
    if (levelOn(mask, LOG_NOTICE)) {
        std::FILE *file = nullptr;
        if (openLogFileSafe(s.path, &file) != 0) file = nullptr;
        useFile(out, file, mask);
        formatTimeText(0, 2, &now, timeText, sizeof timeText);
        std::snprintf(text, sizeof text, "%s %d:%lu %d %s%s The log thread is started.\n", timeText,
                      pid, selfId(), LOG_NOTICE, versionText(), suffix);
        writerEmit(out, LOG_NOTICE, text);
        if (out.file) std::fclose(out.file);
        out.file = nullptr;
    }

    std::time_t lastRotCheck = 0;
    thrdMutexLock_(&g_queueLock);
    for (;;) {
        // A test for nonzero also covers a null queue (-1), which is what a round leaves behind
        // until the next line arrives.
        if (g_state.load() == kClosing && logQueueIsEmpty(g_w.mainQ) != 0 &&
            logQueueIsEmpty(g_w.overQ) != 0)
            break;
        // The wait is bounded because adding to a batch wakes nobody; the writer has to look for a
        // quiet batch by itself. An early wake-up just gives a round with nothing to do.
        if (logQueueIsEmpty(g_w.mainQ) != 0) thrdCondTimedWait_(&g_wake, &g_queueLock, 2);
        LogQueue *mainQ = g_w.mainQ;
        LogQueue *overQ = g_w.overQ;
        // Kept for the queue-full test below, as the shared counters are reset next.
        int taken = g_w.mainCount;
        int limit = g_w.mainLimit;
        bool mainWasEmpty = logQueueIsEmpty(mainQ) != 0;
        g_w.mainQ = nullptr;
        g_w.overQ = nullptr;
        g_w.mainCount = 0;
        g_w.overCount = 0;
        DropStats drops = g_w.drops;
        g_w.drops = DropStats{};
        char *batch = nullptr;
        // Takes a batch that is no longer growing. With the last line queued at second 100, it
        // stays at 102 and is taken at 103. While the main queue has lines, the batch is left for
        // putLogQueues to pass on in order.
        if (mainWasEmpty && g_w.batchLines > 0 &&
            plat::timeNow() - g_w.lastQueued > kQuietSeconds) {
            batch = g_w.batch;
            g_w.batch = nullptr;
            g_w.batchBytes = 0;
            g_w.batchLines = 0;
        }
        thrdMutexUnlock_(&g_queueLock);

        bool haveLines = logQueueIsEmpty(mainQ) == 0 || logQueueIsEmpty(overQ) == 0;
        if (!haveLines && drops.count == 0 && batch == nullptr) {
            // Both queues are empty or null here, so destroying them loses no line.
            logQueueDestroy(mainQ);
            logQueueDestroy(overQ);
            thrdMutexLock_(&g_queueLock);
            continue;
        }

        mask = getLogMask();
        s = copySettings();
        std::snprintf(out.ident, sizeof out.ident, "%s", s.ident);
        if (s.path[0] != '\0')
            rotateLogFile(s.path, s.sizeMB, s.count, s.dir, s.ident, &lastRotCheck);
        // Opened afresh each round and after the rotation, since either that or a setter may have
        // changed which file the path means. A null file sends the round to the system log.
        std::FILE *file = nullptr;
        if (openLogFileSafe(s.path, &file) != 0) file = nullptr;
        useFile(out, file, mask);

        // Overflow lines follow the main queue's lines, so the file need not be in strict time
        // order. An item is one line or a whole batch, and either is freed once written.
        for (LogQueue *q : {mainQ, overQ}) {
            while (char *line = static_cast<char *>(logQueueGet(q))) {
                writerEmit(out, -1, line);
                free(line);
            }
            logQueueDestroy(q);
        }

        now = plat::timeNow();
        formatTimeText(0, 2, &now, timeText, sizeof timeText);
        if (drops.count > 0 && levelOn(mask, LOG_WARNING)) {
            char first[64], last[64];
            formatTimeText(0, 2, &drops.first, first, sizeof first);
            formatTimeText(0, 2, &drops.last, last, sizeof last);
            char report[1024];
            int n = std::snprintf(report, sizeof report,
                                  "%s %d:%lu %d %s%s Total %d messages was dropt from [%s] to "
                                  "[%s] as the queue is full",
                                  timeText, pid, selfId(), LOG_WARNING, versionText(), suffix,
                                  drops.count, first, last);
            static const char *const kNames[5] = {"LOG_EMERG", "LOG_ALERT", "LOG_CRIT", "LOG_ERR",
                                                  "LOG_WARNING"};
            // When only batches were lost there are no levels to list, and the "include" part is
            // left out.
            bool any = false;
            for (int c : drops.perLevel) any = any || c > 0;
            auto add = [&](const char *fmt, auto... args) {
                // n is the length the report would have without a cut. Once it reaches the buffer
                // size, or is -1 after an error, later pieces are skipped, so the pointer and the
                // remaining size below stay valid.
                if (n < 0 || static_cast<std::size_t>(n) >= sizeof report) return;
                int m = std::snprintf(report + n, sizeof report - static_cast<std::size_t>(n), fmt,
                                      args...);
                n = m < 0 ? -1 : n + m;
            };
            if (any) {
                add("%s", ", include");
                for (int i = 0; i < 5; ++i)
                    if (drops.perLevel[i] > 0) add(" %s:%d ", kNames[i], drops.perLevel[i]);
            }
            add("%s", ".\n");
            writerEmit(out, LOG_WARNING, report);
        } else if (drops.count == 0 && limit >= 1 && taken == limit && levelOn(mask, LOG_WARNING)) {
            // The queue was filled to its limit but nothing was lost; a round with drops has its
            // own report above.
            std::snprintf(text, sizeof text, "%s %d:%lu %d %s%s The logging queue is full.\n",
                          timeText, pid, selfId(), LOG_WARNING, versionText(), suffix);
            writerEmit(out, LOG_WARNING, text);
        }
        if (batch != nullptr) {
            writerEmit(out, -1, batch);
            free(batch);
        }
        if (out.file) std::fclose(out.file);
        out.file = nullptr;
        thrdMutexLock_(&g_queueLock);
    }
    // State and broadcast both happen under the lock that closeLogThread holds while testing the
    // state, so it cannot miss the change and wait forever.
    g_state.store(kClosed);
    thrdCondBroadcast_(&g_closed);
    thrdMutexUnlock_(&g_queueLock);
    return 0;
}

// Queue lock held.
int startLogThread() {
    resetLogQueues();
    thrdSigSet block{1UL << kLocalSigAlarm};
    thrdSigSet old{};
    // The signal mask is changed just around the creation and put back before the result is
    // tested, so a failed start leaves the caller's signals as they were.
    thrdSigMask_(0, &block, &old);
    thrdThread handle = 0;
    int rc = thrdCreate_(&handle, logThreadMain, nullptr);
    thrdSigMask_(2, &old, nullptr);
    if (rc != 0) return -1;
    g_w.handle = handle;
    g_state.store(kRunning);
    return 0;
}

void freeThreadBufs(void *p) {
    free(p);
}

// Allocated at a thread's first message: four texts of 32 KB, about 128 KB a thread. The zeroed
// memory matters, as it means no last message and no repeats. Null means the message cannot be
// queued.
ThreadBufs *getLogThreadBuffers() {
    if (g_haveKey.load() == 0) return nullptr;
    auto *b = static_cast<ThreadBufs *>(thrdGetSpecific_(&g_bufKey));
    if (b != nullptr) return b;
    b = static_cast<ThreadBufs *>(calloc(1, sizeof(ThreadBufs)));
    if (b == nullptr) return nullptr;
    if (thrdSetSpecific_(&g_bufKey, b) != 0) {
        free(b);
        return nullptr;
    }
    return b;
}

// Appends to `out` within its size; false when the text was cut.
bool lineFormat(char *out, std::size_t size, std::size_t *used, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));
bool lineFormat(char *out, std::size_t size, std::size_t *used, const char *fmt, ...) {
    if (*used >= size) return false;
    va_list args;
    va_start(args, fmt);
    int n = std::vsnprintf(out + *used, size - *used, fmt, args);
    va_end(args);
    if (n < 0) return false;
    // A cut leaves used at the terminator: with size 10, used 7 and a text of 5, two characters
    // fit and used becomes 9.
    if (static_cast<std::size_t>(n) >= size - *used) {
        *used = size - 1;
        return false;
    }
    *used += static_cast<std::size_t>(n);
    return true;
}

// A Y/N setting (either case): 0 for N, else 1, with the warning given unless it is Y.
int yesNoSetting(const char *value, const char *invalid) {
    const char *v = value ? value : "";
    if (strcasecmp(v, "n") == 0) return 0;
    if (strcasecmp(v, "y") != 0) qn_log(LOG_WARNING, "%s", invalid);
    return 1;
}

}  // namespace

// ---- queues ---------------------------------------------------------------------------------

LogQueue *logQueueCreate() {
    // The head is a dummy node that stays for the queue's life, so adding to an empty queue needs
    // no special case. The queues do no locking; callers must.
    auto *q = static_cast<LogQueue *>(malloc(sizeof(LogQueue)));
    auto *dummy = static_cast<LogQueueNode *>(malloc(sizeof(LogQueueNode)));
    if (q == nullptr || dummy == nullptr) {
        free(q);
        free(dummy);
        return nullptr;
    }
    dummy->data = nullptr;
    dummy->next = nullptr;
    q->head = dummy;
    q->tail = dummy;
    return q;
}

// Stores the pointer, not a copy. On -1 the data still belongs to the caller.
int logQueuePut(LogQueue *queue, void *data) {
    if (queue == nullptr) return -1;
    auto *node = static_cast<LogQueueNode *>(malloc(sizeof(LogQueueNode)));
    if (node == nullptr) return -1;
    node->data = data;
    node->next = nullptr;
    queue->tail->next = node;
    queue->tail = node;
    return 0;
}

void *logQueueGet(LogQueue *queue) {
    if (queue == nullptr || queue->head->next == nullptr) return nullptr;
    LogQueueNode *node = queue->head->next;
    queue->head->next = node->next;
    // When the last node goes, the tail must return to the dummy, or the next put would write into
    // freed memory.
    if (queue->tail == node) queue->tail = queue->head;
    void *data = node->data;
    free(node);
    return data;
}

// Splices the nodes over in one step, whatever their number, and leaves the source empty but
// usable. Returns 1 if something moved, 0 if there was nothing and -1 for a null queue.
int logQueueMoveAll(LogQueue *to, LogQueue *from) {
    if (to == nullptr || from == nullptr) return -1;
    if (from->head->next == nullptr) return 0;
    to->tail->next = from->head->next;
    to->tail = from->tail;
    from->head->next = nullptr;
    from->tail = from->head;
    return 1;
}

// Frees the nodes but not their data, so take out anything that still needs freeing first.
void logQueueDestroy(LogQueue *queue) {
    if (queue == nullptr) return;
    while (queue->head->next != nullptr) logQueueGet(queue);
    free(queue->head);
    free(queue);
}

// Three results: 1 empty, 0 has items, -1 no queue. Callers test for 0 when they need items and
// for nonzero when either kind of nothing will do.
int logQueueIsEmpty(LogQueue *queue) {
    if (queue == nullptr) return -1;
    return queue->head->next == nullptr ? 1 : 0;
}

void *logTrackedCalloc(std::size_t count, std::size_t size) {
    thrdOnce_(&g_lockOnce, initLogThreadLocks);
    if (g_lockResult != 0) return nullptr;
    void *block = calloc(count, size);
    if (block == nullptr) return nullptr;
    thrdMutexLock_(&g_substLock);
    if (g_tracked == nullptr) g_tracked = logQueueCreate();
    // A block is handed out only once it is recorded; if that fails it is freed and the caller
    // gets null.
    int rc = logQueuePut(g_tracked, block);
    thrdMutexUnlock_(&g_substLock);
    if (rc != 0) {
        free(block);
        return nullptr;
    }
    return block;
}

// ---- switching on and settings ----------------------------------------------------------------

int enableLogThread(int queueSize, int discard) {
    thrdOnce_(&g_lockOnce, initLogThreadLocks);
    if (g_lockResult != 0) return g_lockResult;
    thrdMutexLock_(&g_queueLock);
    // Enabling may be repeated; the key is made once. Its flag is set after the key exists,
    // because getLogThreadBuffers reads the flag without the lock.
    if (g_haveKey.load() == 0) {
        if (thrdKeyCreate_(&g_bufKey, freeThreadBufs) != 0) {
            thrdMutexUnlock_(&g_queueLock);
            return -1;
        }
        g_haveKey.store(1);
    }
    // A size outside 100 to 500000 becomes the default, so 99 gives 10000. It reaches the queue's
    // limit when the writer starts, whereas setLogQueueSize changes the limit at once.
    g_w.queueSize = queueSize >= 100 && queueSize <= 500000 ? queueSize : kDefaultQueue;
    g_w.discard = discard;
    thrdMutexUnlock_(&g_queueLock);

    Settings s{};
    getLogSettings(s.path, sizeof s.path, s.ident, sizeof s.ident, s.dir, sizeof s.dir, &s.sizeMB,
                   &s.count);
    thrdMutexLock_(&g_settingsLock);
    g_set = s;
    thrdMutexUnlock_(&g_settingsLock);
    // Set last, so a thread that sees the flag finds the locks, the key and the settings ready.
    g_enabled.store(1);
    return 0;
}

int isLogThreadEnabled() {
    return g_enabled.load();
}

int parseLogThreadSettings(const char *thread, const char *queueSize, const char *discard, int *on,
                           int *size, int *discardOut) {
    int o = yesNoSetting(thread,
                         "Invalid QRN_LOG_THREAD value defined in the qrn.conf file, system will "
                         "default to set the value as Y.");
    int n = kDefaultQueue;
    const char *q = queueSize ? queueSize : "";
    // Decimal digits only, of any length (leading zeros too); the value is bounded as it is read.
    bool digits = q[0] != '\0';
    long v = 0;
    for (const char *p = q; digits && *p; ++p) {
        digits = *p >= '0' && *p <= '9';
        // Adding digits stops once the value passes 500000, so a text of any length cannot
        // overflow: a row of nines stops at 999999 and is refused, while "0000200" gives 200.
        if (digits && v <= 500000) v = v * 10 + (*p - '0');
    }
    if (digits && v >= 100 && v <= 500000)
        n = static_cast<int>(v);
    else
        qn_log(LOG_WARNING,
               "Invalid QRN_LOG_QUEUE_SIZE value defined in the qrn.conf file, system will "
               "default to %d.",
               kDefaultQueue);
    int d = yesNoSetting(discard,
                         "Invalid QRN_DISCARD_LOG value defined in the qrn.conf file, system will "
                         "default to set the value as Y.");
    if (on) *on = o;
    if (size) *size = n;
    if (discardOut) *discardOut = d;
    return 0;
}

void setLogQueueSize(int n) {
    if (!isLogThreadEnabled() || n < 100 || n > 500000) return;
    thrdMutexLock_(&g_queueLock);
    g_w.queueSize = n;
    g_w.mainLimit = n;
    thrdMutexUnlock_(&g_queueLock);
}

// Ignored until the thread is enabled, like the other setters. The writer uses the new value from
// its next round, when it copies the settings again.
void setLogThreadFile(const char *path) {
    if (!isLogThreadEnabled()) return;
    copyIn(g_set.path, sizeof g_set.path, path);
}
void setLogThreadIdent(const char *ident) {
    if (!isLogThreadEnabled()) return;
    copyIn(g_set.ident, sizeof g_set.ident, ident);
}
void setLogThreadDir(const char *dir) {
    if (!isLogThreadEnabled()) return;
    copyIn(g_set.dir, sizeof g_set.dir, dir);
}
void setLogThreadLimits(int sizeMB, int count) {
    if (!isLogThreadEnabled()) return;
    thrdMutexLock_(&g_settingsLock);
    g_set.sizeMB = sizeMB;
    g_set.count = count;
    thrdMutexUnlock_(&g_settingsLock);
}
void getLogThreadFile(char *buf, std::size_t size) {
    if (!isLogThreadEnabled()) {
        if (buf && size) buf[0] = '\0';
        return;
    }
    copyOut(buf, size, g_set.path);
}
void getLogThreadIdent(char *buf, std::size_t size) {
    if (!isLogThreadEnabled()) {
        if (buf && size) buf[0] = '\0';
        return;
    }
    copyOut(buf, size, g_set.ident);
}
void getLogThreadDir(char *buf, std::size_t size) {
    if (!isLogThreadEnabled()) {
        if (buf && size) buf[0] = '\0';
        return;
    }
    copyOut(buf, size, g_set.dir);
}
// Gives zeros while the thread is not enabled; either pointer may be null.
void getLogThreadLimits(int *sizeMB, int *count) {
    Settings s{};
    if (isLogThreadEnabled()) s = copySettings();
    if (sizeMB) *sizeMB = s.sizeMB;
    if (count) *count = s.count;
}

// ---- queuing ----------------------------------------------------------------------------------

int queueLogMsg(int level, const char *format, va_list args) {
    // Both error values are saved before any other call can change them: the message may print
    // them, and the caller should find them unchanged after logging.
    int savedErrno = errno;
    plat::DWORD savedLast = plat::GetLastError();
    if (!isLogThreadEnabled() || getLogDest() == 2 || format == nullptr) return -1;
    // A level that is switched off counts as handled and gives 0, while -1 tells the caller that
    // the message was not queued.
    if (!levelOn(getLogMask(), level)) return 0;
    if (g_state.load() == kClosed) return -1;

    if (g_state.load() == kIdle) {
        thrdMutexLock_(&g_queueLock);
        int rc = 0;
        // Tested again under the lock, because two threads may both have seen kIdle; the second
        // must not start another writer.
        if (g_state.load() == kIdle) rc = startLogThread();
        thrdMutexUnlock_(&g_queueLock);
        if (rc != 0) return -1;
    }

    ThreadBufs *b = getLogThreadBuffers();
    if (b == nullptr) return -1;

    thrdMutexLock_(&g_substLock);
    const char *f = substLogDirectives(savedErrno, savedLast, format, b->format, sizeof b->format);
    // The result may point somewhere other than this thread's buffer, so it is copied before the
    // lock is released.
    if (f != b->format) {
        std::snprintf(b->format, sizeof b->format, "%s", f);
        f = b->format;
    }
    thrdMutexUnlock_(&g_substLock);
    va_list copy;
    // The copy leaves the caller's args unread, so they can still be used after a -1.
    va_copy(copy, args);
    errno = savedErrno;
    if (std::vsnprintf(b->message, sizeof b->message, f, copy) < 0) b->message[0] = '\0';
    va_end(copy);
    std::time_t now = plat::timeNow();

    // lastTime is the time of the last full line and does not move with repeats. A text written at
    // second 0 is only counted at 599, and at 600 it is written again after the repeat count. A
    // steady message thus still shows up once per window.
    if (b->last[0] != '\0' && std::strcmp(b->last, b->message) == 0 &&
        now - b->lastTime < kRepeatWindow) {
        ++b->repeats;
        b->lastRepeat = now;
        errno = savedErrno;
        plat::SetLastError(savedLast);
        return 0;
    }

    int pid = static_cast<int>(::getpid());
    unsigned long tid = selfId();
    const char *version = versionText();
    char timeText[64];
    std::size_t used = 0;
    b->line[0] = '\0';
    // The repeat count gets the time of the last repeat and goes ahead of the new message in the
    // same block, so the two cannot be separated.
    if (b->repeats > 0) {
        formatTimeText(0, 2, &b->lastRepeat, timeText, sizeof timeText);
        lineFormat(b->line, sizeof b->line, &used, "%s %d:%lu %d %s ", timeText, pid, tid, level,
                   version);
        lineFormat(b->line, sizeof b->line, &used, "Last message repeated %d time(s).\n",
                   b->repeats);
    }
    formatTimeText(0, 2, &now, timeText, sizeof timeText);
    if (!lineFormat(b->line, sizeof b->line, &used, "%s %d:%lu %d %s %s\n", timeText, pid, tid,
                    level, version, b->message)) {
        // Cut to fit: the line still ends with its newline.
        b->line[sizeof b->line - 2] = '\n';
        b->line[sizeof b->line - 1] = '\0';
        used = sizeof b->line - 1;
    }
    std::memcpy(b->last, b->message, std::strlen(b->message) + 1);
    b->lastTime = now;
    b->repeats = 0;

    thrdMutexLock_(&g_queueLock);
    // Read again under the lock, since the writer may have closed while the line was being
    // formatted.
    int state = g_state.load();
    if (state == kClosed) {
        thrdMutexUnlock_(&g_queueLock);
        errno = savedErrno;
        plat::SetLastError(savedLast);
        return -1;
    }
    g_w.lastQueued = now;
    int rc = 0;
    // Three kinds of line skip the batch: warnings and worse, lines too long for it, and lines
    // that arrive during closing, when the batch has already been passed on. putLogQueues sends
    // the waiting batch first, so the order is kept.
    if ((level >= 0 && level <= LOG_WARNING) || state == kClosing ||
        used >= static_cast<std::size_t>(kBatchSize)) {
        char *copyLine = static_cast<char *>(malloc(used + 1));
        if (copyLine == nullptr) {
            rc = -1;
        } else {
            std::memcpy(copyLine, b->line, used + 1);
            putLogQueues(copyLine, level);
        }
    } else {
        // One byte is kept for the terminator: with 4000 bytes used, a line of 95 still fits, and
        // one of 96 sends the batch off and starts a new one.
        if (g_w.batch != nullptr &&
            used > static_cast<std::size_t>(kBatchSize - 1 - g_w.batchBytes))
            putLogQueues(nullptr, -1);
        if (g_w.batch == nullptr) g_w.batch = static_cast<char *>(calloc(1, kBatchSize));
        if (g_w.batch == nullptr) {
            rc = -1;
        } else {
            // Copies the terminator too; the next line overwrites it, so the batch is a complete
            // string at every moment.
            std::memcpy(g_w.batch + g_w.batchBytes, b->line, used + 1);
            g_w.batchBytes += static_cast<int>(used);
            ++g_w.batchLines;
        }
    }
    thrdMutexUnlock_(&g_queueLock);
    errno = savedErrno;
    plat::SetLastError(savedLast);
    return rc;
}

void closeLogThread() {
    if (!isLogThreadEnabled()) return;
    thrdMutexLock_(&g_queueLock);
    // Covers a writer that was never started and a second caller, who returns at once without
    // waiting for the first one's close to finish.
    if (g_state.load() != kRunning) {
        thrdMutexUnlock_(&g_queueLock);
        return;
    }
    g_state.store(kClosing);
    // The writer's exit test looks at the queues alone, so the pending batch has to be moved there
    // first.
    putLogQueues(nullptr, -1);
    // Needed even when no batch was pending, so that a waiting writer notices the new state.
    thrdCondBroadcast_(&g_wake);
    while (g_state.load() != kClosed) thrdCondWait_(&g_closed, &g_queueLock);
    thrdMutexUnlock_(&g_queueLock);
    qn_log(LOG_NOTICE, "%s: the log thread is closed.", "closeLogThread");
}

// ---- files and the system log -----------------------------------------------------------------

int openLogFileSafe(const char *path, std::FILE **stream) {
    if (path == nullptr || path[0] == '\0' || stream == nullptr) return -1;
    // A retry is for changes made by others between two steps: the file appears just before it is
    // created, or the path comes to name another file. Other failures return at once.
    for (int attempt = 0; attempt < 1000; ++attempt) {
        int fd = plat::fsOpen(path, O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            if (errno != ENOENT) return -1;
            // O_EXCL makes sure the file is new, so the mode and owner below are never applied to
            // a file someone else made.
            fd = plat::fsOpen(path, O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                              0666);
            if (fd < 0) {
                if (errno == EEXIST) continue;
                return -1;
            }
            // The direct writer's mode, whatever the process's umask.
            fchmod(fd, static_cast<mode_t>(mainLogFileMode(nullptr)));
            // One try: files on this host keep their owner.
            int uid = 0, gid = 0;
            if (getLogFileOwner(&uid, &gid) == 0) chown(path, uid, gid);
        } else {
            struct stat byFd {
            }, byPath{};
            // Accepts just a regular file with a single name; devices, pipes and files with
            // further hard links are refused.
            if (fstat(fd, &byFd) != 0 || !S_ISREG(byFd.st_mode) || byFd.st_nlink != 1) {
                close(fd);
                return -1;
            }
            // The path must still name the opened file. If a rotation renamed it in between,
            // writing would go to the old log, so the open starts over.
            if (plat::fsLstat(path, &byPath) != 0 || byPath.st_dev != byFd.st_dev ||
                byPath.st_ino != byFd.st_ino) {
                close(fd);
                continue;
            }
        }
        std::FILE *f = fdopen(fd, "a");
        if (f == nullptr) {
            // The stream owns the descriptor only if fdopen succeeds; otherwise it must be closed
            // here.
            close(fd);
            return -1;
        }
        // Unbuffered: each line is written whole by its fputs, so a child forked meanwhile holds
        // none of it to write again at its exit.
        std::setvbuf(f, nullptr, _IONBF, 0);
        *stream = f;
        return 0;
    }
    return -1;
}

void syslogLogBlock(const char *text) {
    if (text == nullptr) return;
    const char *p = text;
    char line[kBufSize];
    while (*p != '\0') {
        const char *nl = std::strchr(p, '\n');
        std::size_t len = nl ? static_cast<std::size_t>(nl - p) : std::strlen(p);
        // A longer line is cut, and its rest is skipped because the search goes on after the
        // newline.
        if (len >= sizeof line) len = sizeof line - 1;
        std::memcpy(line, p, len);
        line[len] = '\0';
        // The level is the word after the "pid:tid" word.
        int level = 7;
        // Tries each word after a space. In "Mon 10:15:30 812:815 4 x" the time fails at its
        // second colon, then "812:815 4" matches and gives level 4. A line without such a header,
        // or with a level outside 0 to 7, is logged at 7.
        for (char *w = line; (w = std::strchr(w, ' ')) != nullptr;) {
            ++w;
            unsigned a = 0;
            unsigned long t = 0;
            int lv = 0, used = 0;
            if (std::sscanf(w, "%u:%lu %d%n", &a, &t, &lv, &used) == 3 &&
                (w[used] == ' ' || w[used] == '\0')) {
                level = lv >= 0 && lv <= 7 ? lv : 7;
                break;
            }
        }
        if (line[0] != '\0') syslog(level, line);
        if (!nl) break;
        p = nl + 1;
    }
}

}  // namespace qrn
