// Windows stand-in layer: threads (created running or suspended, with a priority and an exit
// code, waitable through their handles) and thread-local storage.
#pragma once

#include <cstdint>
#include <vector>

#include "plat/sync.h"

namespace plat {

inline constexpr DWORD CREATE_SUSPENDED = 0x4;
inline constexpr DWORD STILL_ACTIVE = 259;
inline constexpr DWORD TLS_OUT_OF_INDEXES = 0xFFFFFFFFu;
inline constexpr int THREAD_PRIORITY_LOWEST = -2;
inline constexpr int THREAD_PRIORITY_BELOW_NORMAL = -1;
inline constexpr int THREAD_PRIORITY_NORMAL = 0;
inline constexpr int THREAD_PRIORITY_ABOVE_NORMAL = 1;
inline constexpr int THREAD_PRIORITY_HIGHEST = 2;
inline constexpr int THREAD_PRIORITY_IDLE = -15;
inline constexpr int THREAD_PRIORITY_TIME_CRITICAL = 15;
inline constexpr int THREAD_PRIORITY_ERROR_RETURN = 0x7fffffff;
inline constexpr DWORD NORMAL_PRIORITY_CLASS = 0x20;
inline constexpr DWORD IDLE_PRIORITY_CLASS = 0x40;
inline constexpr DWORD HIGH_PRIORITY_CLASS = 0x80;
inline constexpr DWORD REALTIME_PRIORITY_CLASS = 0x100;
inline constexpr DWORD BELOW_NORMAL_PRIORITY_CLASS = 0x4000;
inline constexpr DWORD ABOVE_NORMAL_PRIORITY_CLASS = 0x8000;
// Every thread gets at least this much stack, whatever its creator asks for.
inline constexpr std::size_t kMinThreadStack = 256 * 1024;

using LPTHREAD_START_ROUTINE = DWORD (*)(void *);

// Starts routine(param) in a new thread (held before its first instruction with
// CREATE_SUSPENDED until ResumeThread). Returns its handle and stores its id, or null with the
// last error set. The thread's handle is signalled when the thread ends.
HANDLE CreateThread(SECURITY_ATTRIBUTES *sa, std::size_t stackSize, LPTHREAD_START_ROUTINE routine,
                    void *param, DWORD flags, DWORD *threadId);
// The runtime's thread start: the same as CreateThread with an unsigned routine; 0 on failure
// with errno set.
std::uintptr_t _beginthreadex(void *security, unsigned stackSize, unsigned (*routine)(void *),
                              void *arg, unsigned flags, unsigned *threadId);
// Lets a suspended thread run; the previous suspend count, or 0xFFFFFFFF on a bad handle.
// Threads of other processes are served by plat/proc.
DWORD ResumeThread(HANDLE thread);
// Ends the calling thread with the exit code (destructors of its frames run).
[[noreturn]] void ExitThread(DWORD code);
HANDLE GetCurrentThread();
DWORD GetCurrentThreadId();
// STILL_ACTIVE while the thread runs, then its exit code.
BOOL GetExitCodeThread(HANDLE thread, DWORD *code);
// Ends a thread of this process with the exit code. The thread ends at once when it waits on
// handles in the layer, else at its next such wait; its frames unwind as with
// ExitThread. TRUE also for a thread that has ended; FALSE with 6 for no thread of this process.
BOOL TerminateThread(HANDLE thread, DWORD code);
// The priority is kept and reported; Linux scheduling is left as it is.
BOOL SetThreadPriority(HANDLE thread, int priority);
int GetThreadPriority(HANDLE thread);
// Priority classes of the calling process (its pseudo handle); other process handles are
// served by plat/proc.
DWORD GetPriorityClass(HANDLE process);
BOOL SetPriorityClass(HANDLE process, DWORD cls);

// Thread-local storage: 1088 slots; a freed slot reads null in every thread.
DWORD TlsAlloc();
BOOL TlsFree(DWORD index);
void *TlsGetValue(DWORD index);
BOOL TlsSetValue(DWORD index, void *value);
// Not a Windows call: a routine run with the slot's value (when not null) as a thread ends, after
// its C++ objects; FALSE for a slot not allocated. TlsFree forgets it.
BOOL TlsSetDestructor(DWORD index, void (*routine)(void *));

}  // namespace plat

namespace plat::detail {
// For the waits of plat/sync (all under the kernel lock): the calling thread's object, whether
// it has APCs queued, and taking them.
std::shared_ptr<KernelObject> currentThreadObject();
bool hasApcs();
struct Apc {
    PAPCFUNC fn;
    std::uintptr_t data;
};
void takeApcs(std::vector<Apc> *out);
// True when TerminateThread asked the calling thread to end (with *code). Under the kernel lock.
bool terminating(DWORD *code);
// A new handle of a thread of this process that the layer knows by id (one it started, or one
// that called into it), *own telling whether there is one; 0 when there is none.
HANDLE openOwnThread(DWORD tid, bool inherit, bool *own);
// Queues an APC to a thread object; false when the object is not a thread.
bool queueApc(KernelObject *obj, PAPCFUNC fn, std::uintptr_t data);
}  // namespace plat::detail
