// The process manager: the UNIX process model of the Windows layer. procStart_ starts children
// (optionally with given standard handles, on a desktop, as another user or as a job), a manager
// thread watches every registered child, and procWaitChld_ reaps them with UNIX-style statuses.
#pragma once

#include <cstdint>

#include "cluster/rusage.h"
#include "plat/proc.h"

namespace qrn {

// Filled by the caller (cleared first); the manager only reads it.
struct procStartBlock {
    int nStd;       // entries in the next two arrays
    int *stdFlags;  // 1 standard input, 2 output, 4 error; the first entry wins
    plat::HANDLE *stdHandles;
    int priority;      // >= 0 idle class, < 0 normal class (ignored under 0x400)
    char *secondUser;  // users who may control a job through its pipe; NULL: the caller
    char *firstUser;
    char *workDir;  // NULL: the caller's
    char *desktop;  // "[station\]desktop", NULL: the default
};

// One row of the process table.
struct procRecord {
    int tid;
    plat::HANDLE hThread;
    int pid;
    plat::HANDLE hProcess;
    int jobId;                // the job id for a job, else 0
    plat::HANDLE hJobThread;  // the job-control thread of a job, else 0
    int flags;                // bits 0-1 row state (PROC_FREE ...), PROC_JOB
};

inline constexpr int PROC_FREE = 0;
inline constexpr int PROC_RUNNING = 1;
inline constexpr int PROC_ENDED = 2;
inline constexpr int PROC_STATE_MASK = 3;
inline constexpr int PROC_JOB = 4;

// procStart_ options.
inline constexpr int PROC_NEW_GROUP = 0x1;
inline constexpr int PROC_NO_INHERIT = 0x2;
inline constexpr int PROC_JOB_START = 0x4;
inline constexpr int PROC_NEW_CONSOLE = 0x20;
inline constexpr int PROC_DEBUG = 0x40;
inline constexpr int PROC_UNMANAGED = 0x80;
inline constexpr int PROC_SUSPENDED = 0x100;
inline constexpr int PROC_DETACHED = 0x200;
inline constexpr int PROC_CALLER_PRIORITY = 0x400;
inline constexpr int PROC_NO_WINDOW = 0x800;
inline constexpr int PROC_BREAKAWAY = 0x1000;

// procStartBlock stdFlags: the entry becomes the child's standard input, output or error; for
// each stream the first entry that carries its bit wins.
inline constexpr int kStdInputBit = 1;
inline constexpr int kStdOutputBit = 2;
inline constexpr int kStdErrorBit = 4;

// procWaitChld_ options and the reasons it leaves in the status word when it returns -1.
inline constexpr int PROC_WNOHANG = 0x1;
inline constexpr int PROC_WJOBID = 0x10000000;
inline constexpr int WAIT_NO_CHILD = 1;
inline constexpr int WAIT_NOT_ENDED = 2;
inline constexpr int WAIT_SYSCALL = 86;

// The exit code of a process or job killed by the layer; kept unshifted in wait statuses.
inline constexpr std::uint32_t EXIT_KILLED_BY_LAYER = 0x1000007;

// The request handed to the job-control thread. Both sides hold it; whichever lets go last
// frees it (procStartJobRelease_), so a caller that gave up never frees it under the thread.
struct jobStartReq {
    int jobId;
    plat::HANDLE token;
    char firstUser[512];
    char secondUser[512];
    char *cmdLine;   // heap copy
    char *envBlock;  // heap copy, NULL: the caller's environment
    int inherit;
    plat::DWORD createFlags;
    plat::STARTUPINFOA startInfo;
    plat::PROCESS_INFORMATION procInfo;  // filled by the job thread
    char *workDir;                       // heap copy
    int errCode;                         // filled by the job thread, 0 on success
    int done;                            // the job thread has filled errCode (and procInfo)
    int holders;                         // 2 at start; under the lock below
    int callerGaveUp;                    // set by procStart_ on its time-out while not done
    plat::CRITICAL_SECTION lock;
};

// Lets go of a job start request; the last holder frees it. Returns 1 when the caller had
// already given up (the job thread must then end the job it started), else 0.
int procStartJobRelease_(jobStartReq *req);
// Sets the job-started event (for the job-control thread).
void procJobStarted_();

// Clears the manager state and makes the table, lock and events; the manager thread is not
// started here (procManagerStart_). 0, 23 when memory runs out, 86 when an event cannot be made.
int procManagerInit_(int arg);
// Starts the manager thread when it is not running yet: once per process, under the table's
// lock, so concurrent first starts make one thread. Whatever first gives the manager work calls
// it: procRegister_ (so every managed procStart_), and the opener of the process control pipe
// (procSetCntlPipe_ with a pipe, which calls it) — a new caller that hands the manager work some
// other way must call it too. 0 (also when it was running), 48 when the thread did not signal
// within 15 s (logged; it is not started again). Ends the process with exit code 86 when the
// thread cannot be created. Requires procManagerInit_.
int procManagerStart_();
// Starts argv[0] with arguments argv[1..] (NULL-ended), the environment envp (NULL: the
// caller's), the options above and an optional block; fills *rec. 0 or an error number: 83 bad
// arguments, 23 memory, 86 a system call, 75 creation failed, 48 the job did not start in time.
int procStart_(char **argv, char **envp, int options, procStartBlock *block, procRecord *rec);
// Puts a copy of rec into the table and wakes the manager (option 4: watch the job thread),
// starting the manager first when this is its first work. A registration the table cannot take
// is dropped and logged.
void procRegister_(procRecord *rec, int options);
// Opens and registers a process by id: 0, or 86 when it cannot be opened.
int procRegisterPid_(int pid);
// Registers an existing process handle (the table owns it from then on); 0.
int procRegisterHandle_(int pid, plat::HANDLE handle);
// The waitpid of the layer: the reaped child's pid (0 for a job) with *status; -1 with the
// reason (WAIT_NO_CHILD, WAIT_NOT_ENDED, WAIT_SYSCALL) in *status. pid 0: any ended child.
// ru (optional) is first marked not available, then filled.
int procWaitChld_(int pid, int *status, rusageRec *ru, int options);
// The wait status and usage of an ended process: 0, or -1 (status then 86 when the exit code
// could not be read).
int getExitProcInfo(plat::HANDLE hProcess, int *status, rusageRec *ru);
// The manager thread's routine (started only by procManagerStart_).
void manProcThrd(void *arg);

// For the signal layer, which owns these slots of the process table: a slot's value (0 empty,
// -1 for slot 14 "reap at once", else a handler), set under the table's lock; setting slot 14
// to -1 sweeps the ended rows. The control pipe, when set, is served after every wake-up, and
// the manager then wakes at least every second; setting one starts the manager.
using procSigHandler = void (*)(int);
inline constexpr std::intptr_t PROC_SIG_REAP = -1;
void procSetSigSlot_(int sig, std::intptr_t value);
// Sets a slot and returns its old value, under the table's lock. For slot 14, -1 sweeps the
// ended rows and a handler is called at once in this thread (with the lock held, so it must not
// call back into the manager) when a row has ended.
std::intptr_t procExchangeSigSlot_(int sig, std::intptr_t value);
std::intptr_t procGetSigSlot_(int sig);
void procSetCntlPipe_(plat::HANDLE pipe, void (*serve)(plat::HANDLE));

// The job-control thread (jobCntlThrd) and jobEndInfo_ are in winnt/jobctl.h.

}  // namespace qrn
