// The system's log call and the log class mask that guards debug messages.
#pragma once

namespace qrn {

inline constexpr int LOG_ERR = 3;
inline constexpr int LOG_INFO = 6;
inline constexpr int LOG_DEBUG = 7;
inline constexpr int LOG_DEBUG1 = 8;
inline constexpr int LOG_DEBUG2 = 9;
inline constexpr int LOG_DEBUG3 = 10;

inline constexpr unsigned LC_EXEC = 0x2;
inline constexpr int LC_TRACE = 0x4;
inline constexpr unsigned LC_COMM = 0x8;
inline constexpr unsigned LC_PERFM = 0x8000000;
inline constexpr unsigned LC_XDRVERSION = 0x80000000;

// Logs a printf-style message (with the %m, %M, %N and %k directives) at the level.
void qn_log(int level, const char *format, ...);
// The log class mask: one bit per class.
int getLogClassMask();

}  // namespace qrn
