// The system log, written to the host's event log as Application entries under a source named
// after the daemon.
#pragma once

#include "plat/core.h"
#include "plat/reg.h"

namespace qrn {

// Writes `text` at `priority` to the event log when the rules allow it (priority within the
// QRN_LOG_MASK_WIN threshold; LOG_ERR, LOG_WARNING or LOG_INFO; a daemon of the source table
// outside a job). 1 when an entry was written, else 0.
int syslog(int priority, const char *text);
// Registers (install 1) or removes (install 0) the event sources of the daemons under `root`,
// for `cluster` (NULL or empty: none), with `path` as their message file. 1 when every source was
// handled, 0 when an installation step failed (logged).
int setupEventSource(plat::HKEY root, const char *cluster, int install, const char *path);
// Writes one entry under `source` with the process's (or thread's) user. 1, or 0.
int reportEventLog(const char *text, plat::DWORD id, int type, const char *source);
// The process's token, or the thread's when the process token is denied; 1 with *token set (the
// caller closes it), else 0.
int getMyToken(plat::HANDLE *token);
// QRN_LOG_MASK_WIN's threshold: NULL or "LOG_ERR" 3, "LOG_WARNING" 4, "LOG_INFO" 6, else 0.
int getEventLogThreshold(const char *value);

}  // namespace qrn
