// Windows stand-in layer: kernel objects behind handles (events, semaphores, threads), the waits
// on them, asynchronous procedure calls, critical sections, interlocked exchange and the handle
// table with its duplication and inheritance flags.
//
// Handles of kernel objects are table values from 0x1000000 upwards, so they never meet a file
// descriptor; a socket or descriptor is its own handle, and the handle calls here accept both.
#pragma once

#include <pthread.h>

#include <memory>
#include <mutex>

#include "plat/core.h"

namespace plat {

inline constexpr DWORD WAIT_OBJECT_0 = 0;
inline constexpr DWORD WAIT_ABANDONED_0 = 0x80;
inline constexpr DWORD WAIT_IO_COMPLETION = 0xC0;
inline constexpr DWORD WAIT_TIMEOUT = 258;
inline constexpr DWORD WAIT_FAILED = 0xFFFFFFFFu;
inline constexpr DWORD MAXIMUM_WAIT_OBJECTS = 64;

inline constexpr DWORD DUPLICATE_CLOSE_SOURCE = 1;
inline constexpr DWORD DUPLICATE_SAME_ACCESS = 2;
inline constexpr DWORD HANDLE_FLAG_INHERIT = 1;

inline constexpr DWORD EVENT_ALL_ACCESS = 0x1F0003;
inline constexpr DWORD SYNCHRONIZE = 0x100000;

// Pseudo handles of the calling process and thread; closing them does nothing.
inline constexpr HANDLE kCurrentProcessPseudo = -1;
inline constexpr HANDLE kCurrentThreadPseudo = -2;

// A waitable kernel object. Every member runs under the kernel lock (kernelLock()); an object
// whose state changes outside a wait calls kernelNotify() after the change, under that lock.
class KernelObject {
public:
    virtual ~KernelObject() = default;
    // True when a wait by `waiter` would be satisfied now.
    virtual bool signalled(const void *waiter) const = 0;
    // The wait by `waiter` was satisfied by this object: take what it grants (auto reset, count).
    virtual void consume(const void *waiter) { (void)waiter; }
    // A waiter enters or leaves a wait on this object (semaphores queue their waiters).
    virtual void addWaiter(const void *waiter) { (void)waiter; }
    virtual void removeWaiter(const void *waiter) { (void)waiter; }
};

// The one lock every kernel object's state lives under, and the wake-up of all waiters.
std::mutex &kernelLock();
void kernelNotify();
// Waits for the next kernelNotify(); `lk` holds kernelLock().
void kernelWait(std::unique_lock<std::mutex> &lk);

// Puts an object in the handle table; returns its new handle (never 0 or -1).
HANDLE insertHandle(std::shared_ptr<KernelObject> obj, bool inherit);
// The object behind a table handle (pseudo handle -2 gives the calling thread), or null.
std::shared_ptr<KernelObject> lookupHandle(HANDLE h);

struct SECURITY_ATTRIBUTES {
    DWORD nLength;
    void *lpSecurityDescriptor;
    BOOL bInheritHandle;
};

// Events: manual or auto reset; a named event is shared by every creation with the same name in
// this process (ERROR_ALREADY_EXISTS is then the last error). Null on failure.
HANDLE CreateEventA(SECURITY_ATTRIBUTES *sa, BOOL manualReset, BOOL initialState, const char *name);
HANDLE OpenEventA(DWORD access, BOOL inherit, const char *name);
BOOL SetEvent(HANDLE h);
BOOL ResetEvent(HANDLE h);

// Semaphores hand out counts to their waiters in the order the waits began.
HANDLE CreateSemaphoreA(SECURITY_ATTRIBUTES *sa, LONG initial, LONG maximum, const char *name);
BOOL ReleaseSemaphore(HANDLE h, LONG count, LONG *previous);

// Waits: 1 to 64 handles (a descriptor counts as signalled while it is readable or its other
// side has gone); results WAIT_OBJECT_0 + i, WAIT_TIMEOUT, WAIT_IO_COMPLETION (an APC
// ran during an alertable wait) or WAIT_FAILED with the last error set.
DWORD WaitForSingleObject(HANDLE h, DWORD ms);
DWORD WaitForSingleObjectEx(HANDLE h, DWORD ms, BOOL alertable);
DWORD WaitForMultipleObjects(DWORD count, const HANDLE *handles, BOOL waitAll, DWORD ms);
DWORD WaitForMultipleObjectsEx(DWORD count, const HANDLE *handles, BOOL waitAll, DWORD ms,
                               BOOL alertable);
// Sleeps; an alertable sleep ends early with WAIT_IO_COMPLETION when an APC runs.
DWORD SleepEx(DWORD ms, BOOL alertable);

// Queues fn(data) to run in the thread when it next waits alertably; 0 on a bad handle.
using PAPCFUNC = void (*)(std::uintptr_t data);
DWORD QueueUserAPC(PAPCFUNC fn, HANDLE thread, std::uintptr_t data);

// Handles: closing, duplicating within this process, and the inherit flag. A value that is not a
// table handle is treated as a descriptor (sockets, pipes, files).
BOOL CloseHandle(HANDLE h);
HANDLE GetCurrentProcess();
BOOL DuplicateHandle(HANDLE srcProcess, HANDLE src, HANDLE dstProcess, HANDLE *dst, DWORD access,
                     BOOL inherit, DWORD options);
BOOL SetHandleInformation(HANDLE h, DWORD mask, DWORD flags);
BOOL GetHandleInformation(HANDLE h, DWORD *flags);

// Re-entrant critical sections.
struct CRITICAL_SECTION {
    pthread_mutex_t mutex;
};
void InitializeCriticalSection(CRITICAL_SECTION *cs);
void EnterCriticalSection(CRITICAL_SECTION *cs);
void LeaveCriticalSection(CRITICAL_SECTION *cs);
void DeleteCriticalSection(CRITICAL_SECTION *cs);

LONG InterlockedExchange(volatile LONG *target, LONG value);

}  // namespace plat

namespace plat::detail {
// CloseHandle tells plat/pipe that a descriptor closes, so that a server end takes its name
// with it.
void pipeServerClosing(int fd);
}  // namespace plat::detail
