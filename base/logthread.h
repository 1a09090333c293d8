// The log thread: the writer thread that logging may be switched to.
#pragma once

#include <cstdarg>

namespace qrn {

// 1 once logging is switched to the writer thread, else 0.
int isLogThreadEnabled();
// Queues one message: 0 when it was taken, -1 when the caller must write it itself.
int queueLogMsg(int level, const char *format, va_list args);
// The writer's copies of the log settings.
void setLogThreadFile(const char *path);
void setLogThreadIdent(const char *ident);
void setLogThreadDir(const char *dir);
void setLogThreadLimits(int sizeMB, int count);

}  // namespace qrn
