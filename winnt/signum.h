// Signal numbers of the Windows layer: the local numbering used by the process manager, the
// control pipes and job objects, and the portable numbering that travels between hosts. Local
// numbers are the layer's own and never Linux signal numbers. Also the working directory as the
// user sees it, and the layer's times and gettimeofday.
#pragma once

#include <cstddef>

namespace qrn {

// Local signal numbers (0 means no signal).
inline constexpr int SIGABRT_ = 1;
inline constexpr int SIGALRM_ = 2;
inline constexpr int SIGFPE_ = 3;
inline constexpr int SIGHUP_ = 4;
inline constexpr int SIGILL_ = 5;
inline constexpr int SIGINT_ = 6;
inline constexpr int SIGKILL_ = 7;
inline constexpr int SIGPIPE_ = 8;
inline constexpr int SIGQUIT_ = 9;
inline constexpr int SIGSEGV_ = 10;
inline constexpr int SIGTERM_ = 11;
inline constexpr int SIGUSR1_ = 12;
inline constexpr int SIGUSR2_ = 13;
inline constexpr int SIGCHLD_ = 14;
inline constexpr int SIGCONT_ = 15;
inline constexpr int SIGSTOP_ = 16;
inline constexpr int SIGTSTP_ = 17;
inline constexpr int SIGTTIN_ = 18;
inline constexpr int SIGTTOU_ = 19;

// The portable number of a local signal: negatives and 32 or more unchanged, below 32 the first
// portable row whose own local signal it is, else 0.
int encodeSig_(int localSig);
// The local number of a portable signal; outside 0..31 unchanged. Portable signals without a
// Windows meaning arrive as SIGTERM.
int decodeSig_(int portableSig);
// A local signal number from "SIGINT", "INT" or a decimal text, or -1. A whole number is taken
// as it is when it is at most 20, negatives included (callers rely on it).
int getSigVal_(const char *text);
// The 19 local names in local order, each followed by one blank (static text).
const char *getSigNameList_();
// The portable name (without "SIG") in a static buffer the next call overwrites; "UNKNOWN"
// outside 0..31.
char *getSigSymbol_(int portableSig);
// The working directory as the user sees it (PWD, else CWD, else the process's, a mapped drive
// in its UNC form) in buf (4096 bytes); NULL when it cannot be had.
char *getWorkDir_(char *buf);

// The layer's process times: every tick count is 0; returns 0.
struct tms {
    long tms_utime;
    long tms_stime;
    long tms_cutime;
    long tms_cstime;
};
long times(tms *t);

struct timeval {
    long tv_sec;
    long tv_usec;
};
struct timezone {
    int tz_minuteswest;
    int tz_dsttime;  // 0 unknown, 1 standard time, 2 daylight time
};
// Seconds and microseconds since 1970 (UTC) and the zone; returns 0.
int gettimeofday(timeval *tv, timezone *tz);

}  // namespace qrn
