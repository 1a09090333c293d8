// Thread layer: POSIX-style threads, mutexes, conditions, once controls, thread-local keys and
// events mapped onto the Windows objects of the stand-in layer, plus the file-name helpers that
// map POSIX paths onto the Windows runtime. Unless said otherwise a call returns 0, or a Windows
// error code on failure.
#pragma once

#include <cstdio>

#include "plat/sync.h"
#include "plat/thread.h"

struct stat;

namespace qrn {

// A re-entrant mutex: its holder may lock it again and unlocks it as often.
using thrdMutex = plat::CRITICAL_SECTION;
using thrdMutexAttr = int;

struct thrdCond {
    plat::HANDLE semaphore;       // unnamed, count 0 .. 2147483647
    plat::CRITICAL_SECTION lock;  // guards the three counters
    int waiters;                  // threads inside a wait
    int releases;                 // wake-ups granted and not yet taken
    int generation;               // raised by every signal or broadcast that grants wake-ups
};

struct thrdOnce {
    volatile plat::LONG lock;  // changed only by interlocked exchange
    volatile char done;
};
#define THRD_ONCE_INIT \
    { 0, 0 }

using thrdKey = plat::DWORD;
using thrdThread = plat::HANDLE;
using thrdEvent = plat::HANDLE;
using thrdRoutine = plat::DWORD (*)(void *);

// The layer's signal set for the mask calls (local signal numbers); the calls change nothing.
struct thrdSigSet {
    unsigned long bits;
};

// Threads.
int thrdCreate_(thrdThread *thread, thrdRoutine routine, void *arg);
// Waits for the thread to end, stores its exit code when asked and closes the handle; 0.
int thrdJoin_(thrdThread thread, plat::DWORD *exitCode);
// Closes the handle without waiting; non-zero on success.
int thrdDetach_(thrdThread thread);
[[noreturn]] void thrdExit_(plat::DWORD code);
plat::DWORD thrdSelf_();
// Windows threads have no signal mask: both do nothing and return 0.
int thrdSigMask_(int how, const thrdSigSet *set, thrdSigSet *oldset);
int thrdBlockSignals_(thrdSigSet *oldset);

// Mutexes.
int thrdMutexInit_(thrdMutex *mutex);
int thrdMutexInitAttr_(thrdMutex *mutex, const thrdMutexAttr *attr);
int thrdMutexAttrInit_(thrdMutexAttr *attr);
int thrdMutexAttrSetType_(thrdMutexAttr *attr, int type);
// Initialises with the process-wide default attribute; 22 when that attribute was not made.
int thrdMutexInitDefault_(thrdMutex *mutex);
int thrdMutexLock_(thrdMutex *mutex);
int thrdMutexUnlock_(thrdMutex *mutex);
int thrdMutexDestroy_(thrdMutex *mutex);
// Initialises the mutex once (*initialised 0 -> 1) under a process-wide lock; returns the
// threads-enabled flag, always 1.
int thrdMutexLazyInit_(int *initialised, thrdMutex *mutex);
// The log thread's lock set.
int mutexInit_(thrdMutex *mutex, const thrdMutexAttr *attr);
int condInit_(thrdCond *cond);
int mutexDestroy_(thrdMutex *mutex);
int condDestroy_(thrdCond *cond);

// Conditions. The waits return 0 when woken, 10060 when the time ran out; the caller holds the
// mutex, which is released during the wait and held again on return.
int thrdCondInit_(thrdCond *cond);
int thrdCondDestroy_(thrdCond *cond);
int thrdCondWait_(thrdCond *cond, thrdMutex *mutex);
int thrdCondTimedWait_(thrdCond *cond, thrdMutex *mutex, long seconds);
int thrdCondSignal_(thrdCond *cond);
int thrdCondBroadcast_(thrdCond *cond);

// Runs routine once per control; other callers return only after it finished.
void thrdOnce_(thrdOnce *once, void (*routine)());

// Thread-local keys: 0 or the Windows error. A non-null destructor runs with the thread's value
// (when not null) as that thread ends; the main thread's values stay for the exit handlers.
int thrdKeyCreate_(thrdKey *key, void (*destructor)(void *));
int thrdKeyDelete_(thrdKey *key);
// The calling thread's value; null for a null key.
void *thrdGetSpecific_(const thrdKey *key);
int thrdSetSpecific_(const thrdKey *key, const void *value);

// Events: unnamed, auto reset. Create gives -1 when the event cannot be made.
int thrdEventCreate_(thrdEvent *event);
int thrdEventSet_(thrdEvent *event);
int thrdEventWait_(thrdEvent *event);
int thrdEventClose_(thrdEvent *event);

// Retry helpers: call fn until it gives non-zero (pausing ms between tries), and the pair form
// that calls fn1 then fn2 until fn2 gives non-zero. They return that result.
int thrdRetrySleep_(int (*fn)(void *), void *arg, int ms);
int thrdRetryPair_(int (*fn1)(void *), void *arg1, int (*fn2)(void *), void *arg2);

// File helpers. ntPath copies the path into one static 4608-byte buffer (overwritten by the next
// call) and returns it, or null for a path that does not fit.
char *ntPath(const char *path);
// Changes directory; -1 when a drive letter names a drive that is not fixed, remote, removable or
// a RAM disk.
int ntChdir(const char *path);
// "/dev/null" opens the null device; the rest as fopen, open (always binary), mkdir, stat, unlink.
std::FILE *ntFopen(const char *path, const char *mode);
int ntOpen(const char *path, int flags, int mode);
int ntMkdir(const char *path);
int ntStat(const char *path, struct stat *buf);
int ntUnlink(const char *path);

}  // namespace qrn
