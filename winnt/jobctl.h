// Job control: the job-control thread that starts a job's root process, follows every process
// and thread of the job (through the kernel process watcher "\\.\kxw" or, without it, the debug
// interface) and serves the job's control pipe; and the job actions that pipe requests apply
// to the whole job (stop, continue, kill, signal, usage). One job per process.
#pragma once

#include <cstdint>
#include <ctime>

#include "cluster/rusage.h"
#include "plat/watch.h"
#include "winnt/signal.h"

namespace qrn {

struct jRusage;

// Job states.
inline constexpr int JOB_NONE = 0;
inline constexpr int JOB_RUNNING = 1;
inline constexpr int JOB_STOPPED = 2;
inline constexpr int JOB_KILLED = 3;
inline constexpr int JOB_FINISHED = 4;

struct jobThreadEnt {
    int tid;
    plat::HANDLE hThread;  // 0 when it could not be opened
};

struct jobProcEnt {
    int pid;
    plat::HANDLE hProcess;
};

// The job of this process. Only the job-control thread writes it.
struct jobCntlState {
    int jobId;
    int rootPid;
    plat::HANDLE token;
    char firstUser[512];
    char secondUser[512];
    int state;
    int exitCode;
    jobThreadEnt *threads;
    int nThreads, capThreads;
    jobProcEnt *procs;
    int nProcs, capProcs;
    rusageRec usage;
    std::time_t checkTime;
};

// The watch event: the debug event record, into which the watcher's records are turned.
using watchEvent = plat::DEBUG_EVENT;

// The watcher's registration input (516 bytes) and event (16 bytes; only the low byte of each
// flag slot counts).
struct kxwRegisterReq {
    std::uint32_t pid;
    std::uint16_t name[256];
};
struct kxwEvent {
    std::uint32_t isProcess;
    std::uint32_t pid;  // a thread event's process
    std::uint32_t id;   // the thread id, or the process id of a process event
    std::uint32_t isCreate;
};
static_assert(sizeof(kxwRegisterReq) == 516 && sizeof(kxwEvent) == 16);

// The job of this process (read-only for the pipe server).
const jobCntlState *jobCntlGetState_();

// The thread routine procStart_ starts for a job (req is a jobStartReq): fills the request's
// root process and error code (3 a job already ran here, 23 memory, 86 a system call), sets the
// job-started event, runs the job and ends.
void jobCntlThrd(void *req);
// 1 when the kernel watcher is to be used (QRN_USE_KXW not "n"/"no"), else 0; decided once per
// job.
int useKernelModeKXW_();
// 1 with an event in *ev, 0 without one within timeoutMs.
int waitForKXWEvent_(watchEvent *ev, plat::DWORD timeoutMs);
// Dispatches watch events for up to timeoutMs; *finished is 1 when the job's last process has
// exited.
void debugSleep(plat::DWORD timeoutMs, int *finished);
// The table updates. jobThrdCrtEvt and jobProcCrtEvt return -1 when a new thread of a stopped
// job could not be suspended, else 0; jobProcExtEvt returns 1 when the job's last process has
// gone, else 0.
int jobThrdCrtEvt(watchEvent *ev, int stopped);
int jobProcCrtEvt(watchEvent *ev, int stopped);
int jobThrdExtEvt(watchEvent *ev, int stopped);
int jobProcExtEvt(watchEvent *ev, int stopped);
// Continues the debuggee with DBG_CONTINUE; 0.
int continueDebugEvent_(watchEvent *ev);
// The periodic check (QRN_JOB_PROC_CHKINTERVAL); *finished is 1 when every job process is gone.
void jobProcessChk(int *finished);
// Writes "CommandLine: <first module's file name>" into buf (at least 300 bytes); leaves it
// unchanged when the process cannot be read.
void getProcCmdLineText(int pid, char *buf);
int getJobRootPid_();
// How the job ended, for the process manager: 0 with the root's exit code, whether the job was
// killed and its user and system seconds; -1 when no job ran here.
int jobEndInfo_(plat::HANDLE hJobThread, int *exitCode, int *killed, double *utime, double *stime);

// The job actions (jobCntlStop, jobCntlCont, jobCntlKillExcept, jobCntlKill, jobCntlSig,
// jobCntlUsage; winnt/jobact.cpp) are declared in winnt/signal.h with the pipe server that calls
// them on the job-control thread.

}  // namespace qrn
