// Thread wrappers (every thread of the Windows layer starts through them), a wait for any one of
// any number of handles, and helpers for priorities and for the inheritance of handles and
// sockets.
#pragma once

#include "plat/sync.h"
#include "plat/thread.h"

namespace qrn {

// Thread attributes of thrdStart_ and the record it fills.
struct thrdStartAttr {
    int priority;
    unsigned stackSize;
};
struct thrdStartInfo {
    plat::HANDLE handle;
    plat::DWORD threadId;
};

// Waits until any one handle is signalled, for any count: the Windows results (WAIT_OBJECT_0 +
// index, WAIT_ABANDONED_0 + index, WAIT_TIMEOUT, WAIT_FAILED with the last error set). Above 64
// handles, one worker thread per group of 64 waits and none outlives the call.
plat::DWORD WaitForMultipleObjects_(plat::DWORD count, const plat::HANDLE *handles, plat::DWORD ms);
// Start routine(arg) in a new thread; an exception escaping the routine ends the process with
// exit code 127. beginThread_: the handle or -1. beginThreadEx_: the handle, 0 when the thread
// cannot be created, -1 when memory runs out. Stacks are at least 256 KiB whatever is asked.
plat::HANDLE beginThread_(void (*routine)(void *), unsigned stackSize, void *arg);
plat::HANDLE beginThreadEx_(void *security, unsigned stackSize, unsigned (*routine)(void *),
                            void *arg, unsigned flags, unsigned *threadId);
// Starts routine(arg): with attributes suspended, with their stack size and priority, then
// resumed. 0 with *out filled (the caller closes the handle); -1 with qnerrno 3 (no routine or no
// output record) or 85 (creation, priority or resume failed).
int thrdStart_(plat::LPTHREAD_START_ROUTINE routine, void *arg, void *reserved,
               const thrdStartAttr *attr, thrdStartInfo *out);
// Waits for the thread to end: the handle with *code its exit code, or null with qnerrno 3 (no
// handle) or 86 (wait or exit code failed).
plat::HANDLE thrdWaitExit_(plat::HANDLE thread, plat::DWORD *code);

// Priority helpers: 0, or 86 on failure.
int getProcPriorityClass_(int pid, plat::DWORD *cls);
int setProcPriorityClass_(int pid, const plat::DWORD *cls);
int getPriorityClassByHandle_(plat::HANDLE process, plat::DWORD *cls);
int setPriorityClassByHandle_(plat::HANDLE process, const plat::DWORD *cls);
int getThreadPriority_(plat::HANDLE thread, int *priority);
int setThreadPriority_(plat::HANDLE thread, const int *priority);
// Inheritance helpers: 0, or -1 with qnerrno 86. The dup forms replace the value by a duplicate
// and close the old one (a socket as a socket).
int dupSocketInherit_(int *sock);
int setHandleNoInherit_(plat::HANDLE *handle);
int dupHandleInherit_(plat::HANDLE *handle);
int dupHandleNoInherit_(plat::HANDLE *handle);

}  // namespace qrn
