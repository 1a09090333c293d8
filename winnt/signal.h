// Signals between processes over control pipes. A process that installs a handler opens its
// process control pipe "\\.\pipe\QRNPTCntl.<pid>", which the process manager's thread serves; a
// job under job control has "\\.\pipe\QRNJobCntl.<job id>", served by its job-control thread.
// Any process sends a signal, stop, continue, kill or usage request through sigCntlRequest_.
//
// Messages are one pipe message of text with its NUL, at most 64 bytes: "1024 request option",
// "1033 7 option pid" (a kill that spares one process of the job), the answer "1025 status", and
// for a usage request the acknowledgement "1025 1031" and the usage block.
#pragma once

#include <cstdint>

#include "plat/core.h"

namespace qrn {

struct jRusage;  // net/xdr.h

inline constexpr int CNTL_MSG_REQUEST = 1024;
inline constexpr int CNTL_MSG_ANSWER = 1025;
inline constexpr int CNTL_REQ_USAGE = 1026;
inline constexpr int CNTL_ST_NOTHING = 1027;  // the job is stopped or running already
inline constexpr int CNTL_ST_DENIED = 1028;   // the client's user is neither allowed user
inline constexpr int CNTL_ST_FAILED = 1029;
inline constexpr int CNTL_ST_BAD = 1030;  // bad request, or not for a process pipe
inline constexpr int CNTL_MSG_USAGE_ACK = 1031;
inline constexpr int CNTL_ST_JOB_ENDED = 1032;
inline constexpr int CNTL_MSG_KILL_SPARE = 1033;
inline constexpr int CNTL_MSG_MAX = 64;
// procSendSignal_ / sigCntlRequest_ option: the id is a job id (its job pipe).
inline constexpr int CNTL_TO_JOB = 0x10000000;
// The usage block's size word never states more than this (65536 processes and groups).
inline constexpr std::uint32_t CNTL_USAGE_MAX = 16u * 65536u + 4u * 65536u + 128u;

// Installs a handler (an address taking the local signal number, or 0 for the default; for
// SIGCHLD also -1: reap ended children at once) and returns the slot's previous value: 0 for
// signals outside 1..31, -1 when the process control pipe cannot be set up. SIGCHLD never needs
// the pipe; a SIGCHLD handler set while an ended child waits runs at once in this thread, under
// the process table's lock. Requires osInit_.
std::intptr_t procSignal_(int sig, std::intptr_t handler);
// Sends a request to the process pipe of `id` (or with CNTL_TO_JOB in options, its job pipe):
// 0 when it was carried out or there was nothing to do, 3 for a signal outside 0..31, else -1.
int procSendSignal_(int id, int sparePid, int sig, int option, int options);
int procSendSignalTo_(int id, int sig, int option, int options);
// A job's usage through its job pipe (options must hold CNTL_TO_JOB), else from its job object.
// 0 with *usage filled (arrays malloc'd, the caller frees them), or -1.
int procGetRusage_(int jobId, jRusage *usage, int options);
// The client side of one request: 0 on success, -1 when the pipe cannot be opened (busy for
// 30 s in all, or absent), 1027 or 1028 as answered, 1025 for any other answer that is not the
// request, 1029 for a failed or malformed exchange, 1030 for a usage request without usage.
// Request 0 only checks that the pipe opens. host NULL: this computer.
int sigCntlRequest_(const char *host, int id, int sparePid, int request, jRusage *usage, int option,
                    int options);

// The server side. createCntlPipe_: the pipe (message mode, no wait, 255 instances, 64-byte
// buffers, default time-out 30000 ms, open to every user), or 0.
plat::HANDLE createCntlPipe_(const char *name);
// Serves at most one waiting client (mode 1: process pipe, 0: job pipe): what sigCntlServe gave
// when it was 1 or more, -1 for -1, else 0. It never waits for a client: one whose request has
// not come yet stays connected for the next call, and one silent for CNTL_REQUEST_WAIT_MS since
// it connected is answered 1029 and disconnected (-1).
int sigCntlPipeChk(plat::HANDLE pipe, int mode);
inline constexpr plat::DWORD CNTL_REQUEST_WAIT_MS = 2000;
// Reads one request of the connected client that has arrived and answers it: -1 on failure (no
// request there is one), 1 when the job ended during a kill, 2 when the job was killed, 0
// otherwise. A kill accepted on a process pipe is answered, then ends the process with exit
// code 0x1000007.
int sigCntlServe(plat::HANDLE pipe, int mode);
// Waits at most ms for a message of the connected client; true when one is there (or the
// connection failed, which the next read reports).
bool sigCntlAwaitMsg_(plat::HANDLE pipe, plat::DWORD ms);
// 0 when the connected client's Windows user name is user1 or user2 (exact), 1 when neither,
// -1 when impersonation or the name query fails. A failed revert ends the process (exit code
// 86): a thread never goes on as its client.
int checkPipeClientUser(plat::HANDLE pipe, const char *user1, const char *user2);
// The usage block is a size word (32 bits, little-endian; the sender states 16 x npids + 4 x
// npgids + 128), then that many bytes: the pipe form, zero-padded. The pipe form is the words
// mem, swap, utime, stime, npids, {pid, pgid} x npids, npgids, pgid x npgids, nthreads.
// setJRusageToBuf writes the pipe form of usage into buffer (room for the stated size).
// setBufToJRusage reads a whole block (buffer begins with the size word): the size must be at
// most CNTL_USAGE_MAX and hold the counts it states before anything is allocated; the arrays are
// malloc'd for the caller. 0, or -1 (nothing allocated).
void setJRusageToBuf(const jRusage *usage, char *buffer);
int setBufToJRusage(const char *buffer, jRusage *usage);

// ---- the job pipe's job-control side -------------------------------------------------------
// The job that job control's thread serves through sigCntlPipeChk (mode 0): the job state (1
// running, 2 stopped), read at every request, and the two users allowed to control the job.
// Job control sets it before it serves the pipe and clears it (NULL) when the job ends.
inline constexpr int CNTL_JOB_RUNNING = 1;
inline constexpr int CNTL_JOB_STOPPED = 2;
struct sigCntlJob {
    const volatile int *state;
    const char *firstUser;
    const char *secondUser;
};
void sigCntlSetJob_(const sigCntlJob *job);

// The job actions the job pipe applies (job control's module): 0 or -1; jobCntlKill 2 killed, 1
// the job finished meanwhile, -1; jobCntlUsage 4 after answering the client itself, or -1.
int jobCntlStop();
int jobCntlCont();
int jobCntlKillExcept(int option, int pid);
int jobCntlKill(int waitMs);
int jobCntlSig(int sig);
int jobCntlUsage(plat::HANDLE pipe, char *buffer);

}  // namespace qrn
