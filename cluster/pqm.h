// The process-information (pqm) side of the load daemon's client: a job's process usage, the
// pqm.info path and line format, and the daemon's check of a resource requirement.
#pragma once

namespace qrn {

struct jRusage;

// A new usage record (malloc'd, freed with freeJInfo) of the job whose process id *pid is;
// NULL when it cannot be had. The first argument is not read.
jRusage *getJInfo_(void *ignored, int *pid);
// Frees the record with its process and process-group arrays; nothing for NULL.
void freeJInfo(jRusage *record);
// Writes the scanf format of one pqm.info line into buf (size bytes) and returns the number of
// values in a line (13); -1 when it does not fit. The 64-bit fields are written "%I64u", as the
// file's writers expect. glibc's scanf takes that for the flag 'I', width 64 and "%u" and stores
// 32 bits: a reader here must turn each "%I64u" into "%llu" before scanning.
int getPQMLineFormat(char *buf, int size);
// The pqm.info path, made on the first call and kept for the process; NULL without a host name.
const char *getPQMInfoDir();
// getPQMInfoDir with these settings for the one call (an existing path is returned unchanged).
const char *getPQMInfoDirWith(const char *infoDir, const char *debug, const char *logDir);
// Has the master load daemon check a resource requirement (NULL: the empty one). 0 when it is
// accepted, -1 with qnerrno from the daemon's answer or the call.
int kodCheckResReq(const char *resReq);

}  // namespace qrn
