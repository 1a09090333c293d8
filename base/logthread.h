// The log thread: the writer thread that logging may be switched to. Producers format their
// lines in thread-local buffers and queue them; one writer thread takes them off in batches,
// rotates and opens the log file, writes them and reports the lines it had to drop.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdio>

namespace qrn {

// A first-in first-out list of pointers; the head is a dummy node that never holds data and the
// tail is the last node (the head when empty). The queue does not own the data.
struct LogQueueNode {
    void *data;
    LogQueueNode *next;
};
struct LogQueue {
    LogQueueNode *head;
    LogQueueNode *tail;
};

// A new empty queue, or NULL when memory runs out. The caller frees it with logQueueDestroy.
LogQueue *logQueueCreate();
// Appends data: 0, or -1 for a NULL queue or no memory.
int logQueuePut(LogQueue *queue, void *data);
// Takes the first data pointer off; NULL when the queue is empty or NULL.
void *logQueueGet(LogQueue *queue);
// Moves every node of `from` to the end of `to`: 1, 0 when `from` is empty, -1 for a NULL queue.
int logQueueMoveAll(LogQueue *to, LogQueue *from);
// Empties the queue (the data is not freed) and frees it.
void logQueueDestroy(LogQueue *queue);
// 1 empty, 0 not, -1 for a NULL queue.
int logQueueIsEmpty(LogQueue *queue);
// A zeroed block that is also recorded on a process-wide list; NULL when either allocation
// fails. The caller owns the block.
void *logTrackedCalloc(std::size_t count, std::size_t size);

// Switches logging to the writer thread, which starts with the first message. The queue size is
// kept when it lies between 100 and 500000 (else 10000); discard 1 drops lines when the main
// queue is full. 0, the failure code of the lock set-up, or -1 when a key cannot be made.
int enableLogThread(int queueSize, int discard);
// 1 once logging is switched to the writer thread, else 0.
int isLogThreadEnabled();
// Reads the values of QRN_LOG_THREAD, QRN_LOG_QUEUE_SIZE and QRN_DISCARD_LOG (any may be NULL,
// read as empty) into *on, *size and *discard, logging a warning for each invalid one. 0.
int parseLogThreadSettings(const char *thread, const char *queueSize, const char *discard, int *on,
                           int *size, int *discardOut);
// While logging is threaded, a size from 100 to 500000 becomes the main queue's limit.
void setLogQueueSize(int n);
// Queues one message: 0 when it was taken (queued, batched, counted as a repeat or filtered out
// by the mask), -1 when the caller must write it itself.
int queueLogMsg(int level, const char *format, va_list args);
// Stops the writer after it has written everything queued; later messages are written directly.
// Must not be called by the writer thread.
void closeLogThread();

// The writer's copies of the log settings (copied in and out under the settings lock).
void setLogThreadFile(const char *path);
void setLogThreadIdent(const char *ident);
void setLogThreadDir(const char *dir);
void setLogThreadLimits(int sizeMB, int count);
void getLogThreadFile(char *buf, std::size_t size);
void getLogThreadIdent(char *buf, std::size_t size);
void getLogThreadDir(char *buf, std::size_t size);
void getLogThreadLimits(int *sizeMB, int *count);

// Opens the log file at `path` for appending into *stream: an existing file must be a regular
// file with one link that is the file the path names; a missing one is created exclusively and
// given the configuration file's owner. 0, or -1 (also for a NULL or empty path).
int openLogFileSafe(const char *path, std::FILE **stream);
// Hands each line of the text to the system log at the level written in it (outside 0 to 7: 7).
void syslogLogBlock(const char *text);

}  // namespace qrn
