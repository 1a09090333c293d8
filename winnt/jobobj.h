// Job objects named after a job's process id ("Global\QRNJob%u"): their usage, stopping,
// continuing and killing; Windows exit codes as UNIX wait statuses; putting a directory in
// front of PATH.
#pragma once

#include <cstddef>
#include <cstdint>

#include "plat/watch.h"

namespace qrn {

struct jRusage;

// The wait status of an exit code: the local signal number for the exception codes of the
// exit-code map (0x1000007, killed by the layer, gives SIGKILL), else mkExitWaitStatus_.
int exitCodeToWaitStatus_(std::uint32_t exitCode);
// The status of an exit with this code: the code shifted left 8; a code past one byte keeps its
// low byte, or 255 when that byte is 0, so that no failure reads as success.
int mkExitWaitStatus_(std::uint32_t exitCode);
// The status of a death by a local signal: the signal number itself.
int mkSigWaitStatus_(int sig);

// Writes "Global\QRNJob<pid>" into buf, cut to size.
void jobObjectName(unsigned pid, char *buf, std::size_t size);
// The job object of a pid (maximum allowed access; the caller closes it), or 0.
plat::HANDLE openJobObjectForPid(unsigned pid);
// Closes the handle unless it is 0.
void closeHandleIfSet(plat::HANDLE h);
// The thread count of a process from a snapshot; 0 when it cannot be had.
int getNumThreads_(unsigned pid);
// 1 when the process is in the job (also when the system has no such test), else 0.
int isProcessInJob_(plat::HANDLE process, plat::HANDLE job);
// The job's process-id list, malloc'd, freed with freePidList; NULL on failure.
plat::JOBOBJECT_BASIC_PROCESS_ID_LIST *getJobObejctPidList_(plat::HANDLE job);
void freePidList(plat::JOBOBJECT_BASIC_PROCESS_ID_LIST *list);
// Fills rec (19 words, cleared first) with user time {s, us}, system time {s, us} and the peak
// job memory in bytes; 1, or 0 when either query fails.
int getJobObjectRusage(plat::HANDLE job, long rec[19]);
// Adds a member's memory, swap and threads to usage: 1, or 0 when the process is skipped.
int addProcessJRusage_(unsigned pid, plat::HANDLE job, jRusage *usage);
// The job's usage (usage is cleared first; its arrays are malloc'd): 1, or 0 on failure.
int getJRusageForJobObject_(unsigned pid, plat::HANDLE job, jRusage *usage);
// The usage of the job object of a pid: 1, or 0 when there is none or it cannot be read.
int getJRusageForPid_(unsigned pid, jRusage *usage);
// Suspends (suspend != 0) or resumes every thread of every process of the job: 0, or -1 when
// the process list or the thread snapshot cannot be had.
int controlJobObject_(plat::HANDLE job, int suspend);
// Sends a local signal to the job of a pid: 0 (also for signals a job cannot take), or -1.
int killJobObject_(unsigned pid, int sig);

// Puts dir in front of PATH, removing a later copy: 1 when PATH changed, 0 when dir already
// leads it or setting failed, -1 on memory or read failure.
int PrependPathIfNotAlreadyExists(const char *dir);
// The first component of path equal to dir[0..len) ignoring case, or NULL.
const char *DoesPathComponentExist(const char *dir, std::size_t len, const char *path);
// The component at cursor: *start and *len (a trailing '\' not counted); returns the position
// after it, or NULL at the end.
const char *nextPathComponent(const char *cursor, const char **start, std::size_t *len);

// A byte count in the unit for limits: KB unless a unit was chosen.
std::int64_t memInLimitUnit(std::uint64_t bytes);

}  // namespace qrn
