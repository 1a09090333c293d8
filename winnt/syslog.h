// The system log, written to the host's event log.
#pragma once

namespace qrn {

// Writes `text` at `priority` to the event log when the rules allow it; 1 when an entry was
// written, else 0.
int syslog(int priority, const char *text);

}  // namespace qrn
