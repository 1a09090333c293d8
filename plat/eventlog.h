// The host's event log. Entries are appended to the file "eventlog" of the state root
// $PLAT_ROOT, one a line, so that tests (and other processes of the same host) can read them
// back; without a state root no source can be registered, as on a host whose event log was never
// set up. A line holds, separated by TAB: the log ("Application"), the source, the type, the id
// (0x%08X), the category, the user's SID text (empty without one) and the strings; '\\', TAB and
// LF inside a field are written "\\\\", "\\t" and "\\n".
#pragma once

#include <string>
#include <vector>

#include "plat/core.h"
#include "plat/sec.h"

namespace plat {

inline constexpr WORD EVENTLOG_ERROR_TYPE = 1;
inline constexpr WORD EVENTLOG_WARNING_TYPE = 2;
inline constexpr WORD EVENTLOG_INFORMATION_TYPE = 4;

// A handle for reporting under `source` on this computer (server NULL or "."); 0 with the last
// error: ERROR_NOT_READY without a state root, ERROR_INVALID_PARAMETER without a source.
HANDLE RegisterEventSourceA(const char *server, const char *source);
// Appends one entry. FALSE with the last error when it cannot be written.
BOOL ReportEventA(HANDLE source, WORD type, WORD category, DWORD id, PSID user, WORD numStrings,
                  DWORD dataSize, const char **strings, void *data);
BOOL DeregisterEventSource(HANDLE source);

struct EventlogEntry {
    std::string log;
    std::string source;
    int type;
    DWORD id;
    int category;
    std::string sid;
    std::vector<std::string> strings;
};

// Every entry of the host's event log, oldest first (empty without a state root).
std::vector<EventlogEntry> eventlogRead();

}  // namespace plat
