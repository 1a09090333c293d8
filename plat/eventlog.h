// The host's event log: the system log of the stand-in layer. Entries are appended to the file
// "eventlog" of the state root $PLAT_ROOT, one a line, so that tests (and other processes of the
// same host) can read them back; without a state root nothing is kept, as on a host whose event
// log was never set up.
#pragma once

#include <string>
#include <vector>

#include "plat/core.h"

namespace plat {

// Appends one entry {source, priority, text}. Returns TRUE when it was kept; FALSE with the last
// error set when there is no state root (ERROR_NOT_READY) or the file cannot be written.
BOOL eventlogAppend(const char *source, int priority, const char *text);

struct EventlogEntry {
    std::string source;
    int priority;
    std::string text;
};

// Every entry of the host's event log, oldest first (empty without a state root).
std::vector<EventlogEntry> eventlogRead();

}  // namespace plat
