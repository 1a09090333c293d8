// The system's log call and the log class mask that guards debug messages.
#pragma once

namespace qrn {

inline constexpr int LC_TRACE = 0x4;

// Logs a printf-style message (with the %m, %M, %N and %k directives) at the level.
void qn_log(int level, const char *format, ...);
// The log class mask: one bit per class.
int getLogClassMask();

}  // namespace qrn
