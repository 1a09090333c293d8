/*
 * Translates between portable signal numbers and the local ones, and supplies a few Unix-style
 * calls for the working directory and the time. One table indexed by portable number drives the
 * number and name conversions; going from portable to local loses detail, because signals without
 * a local counterpart become SIGTERM_. Two of the text functions return static buffers that they
 * own.
 */
#include "winnt/signum.h"

#include <strings.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "base/confenv.h"
#include "base/strutil.h"
#include "plat/core.h"
#include "plat/fs.h"
#include "winnt/path.h"

namespace qrn {

namespace {

const char *const kLocalNames[] = {"SIGABRT", "SIGALRM", "SIGFPE",  "SIGHUP",  "SIGILL",
                                   "SIGINT",  "SIGKILL", "SIGPIPE", "SIGQUIT", "SIGSEGV",
                                   "SIGTERM", "SIGUSR1", "SIGUSR2", "SIGCHLD", "SIGCONT",
                                   "SIGSTOP", "SIGTSTP", "SIGTTIN", "SIGTTOU"};

// One row per portable signal; the row's index in kPortable is the portable number.
struct PortableRow {
    const char *name;
    int local;
    bool own;  // the local signal is this row's own (encodeSig_ may produce it)
};

const PortableRow kPortable[32] = {
    {"", 0, true},
    {"HUP", SIGHUP_, true},
    {"INT", SIGINT_, true},
    {"QUIT", SIGQUIT_, true},
    {"ILL", SIGILL_, true},
    {"TRAP", SIGTERM_, false},
    {"IOT", SIGTERM_, false},
    {"EMT", SIGTERM_, false},
    {"FPE", SIGFPE_, true},
    {"KILL", SIGKILL_, true},
    {"BUS", SIGTERM_, false},
    {"SEGV", SIGSEGV_, true},
    {"SYS", SIGTERM_, false},
    {"PIPE", SIGPIPE_, true},
    {"ALRM", SIGALRM_, true},
    {"TERM", SIGTERM_, true},
    {"STOP", SIGSTOP_, true},
    {"TSTP", SIGTSTP_, true},
    {"CONT", SIGCONT_, true},
    {"CHLD", SIGCHLD_, true},
    {"TTIN", SIGTTIN_, true},
    {"TTOU", SIGTTOU_, true},
    {"IO", SIGTERM_, false},
    {"XCPU", SIGTERM_, false},
    {"XFSZ", SIGTERM_, false},
    {"VTALRM", SIGTERM_, false},
    {"PROF", SIGTERM_, false},
    {"WINCH", SIGTERM_, false},
    {"LOST", SIGTERM_, false},
    {"", SIGTERM_, false},
    {"USR1", SIGUSR1_, true},
    {"USR2", SIGUSR2_, true},
};

// The process's current directory in Windows form: the root is drive C:, '/' becomes '\'.
bool currentDirWin(char *buf, std::size_t size) {
    // When the buffer is too small the call returns the size it needs, so a result of size or more
    // is a failure, as is 0.
    plat::DWORD n = plat::GetCurrentDirectoryA(static_cast<plat::DWORD>(size), buf);
    return n != 0 && n < size;
}

}  // namespace

// Numbers outside 0 to 31 pass unchanged; a local signal that no row owns becomes 0.
int encodeSig_(int sig) {
    if (sig < 0 || sig >= 32) return sig;
    for (int p = 0; p < 32; ++p)
        if (kPortable[p].own && kPortable[p].local == sig) return p;
    return 0;
}

// Not always undone by encodeSig_: XCPU, 23, becomes SIGTERM_, which encodes to 15.
int decodeSig_(int sig) {
    if (sig < 0 || sig >= 32) return sig;
    return kPortable[sig].local;
}

// A name, with or without "SIG", is matched case-sensitively and gives the local number, while
// digits are returned as they stand: "KILL" gives SIGKILL_ but "9" gives 9.
int getSigVal_(const char *text) {
    if (!text || !*text) return -1;
    if (isIntString(text)) {
        int v = std::atoi(text);
        return v <= 20 ? v : -1;
    }
    for (int p = 0; p < 32; ++p) {
        const char *name = kPortable[p].name;
        if (std::strcmp(text, name) == 0 ||
            (std::strncmp(text, "SIG", 3) == 0 && std::strcmp(text + 3, name) == 0))
            return decodeSig_(p);
    }
    return -1;
}

// Built on the first call and reused. The names with a space after each come to 148 characters;
// additions must keep the total below 256, since the offset advances by the full length of each
// name.
const char *getSigNameList_() {
    static char list[256];
    if (!list[0]) {
        std::size_t at = 0;
        for (const char *n : kLocalNames)
            at += std::size_t(std::snprintf(list + at, sizeof list - at, "%s ", n));
    }
    return list;
}

// Takes a portable number and returns the name without "SIG". The next call overwrites the buffer.
char *getSigSymbol_(int sig) {
    static char name[16];
    std::snprintf(name, sizeof name, "%s",
                  (sig < 0 || sig >= 32) ? "UNKNOWN" : kPortable[sig].name);
    return name;
}

// buf must have room for 4096 bytes. PWD, then CWD, is preferred unless the parameter is "N" in
// either case; the system's current directory is used when neither is taken.
char *getWorkDir_(char *buf) {
    constexpr std::size_t kSize = 4096;
    char use[16] = "";
    getBaseParamText("QRN_USE_PWD_WIN", use, sizeof use);
    const char *dir = nullptr;
    if (strcasecmp(use, "N") != 0) {
        dir = std::getenv("PWD");
        if (!dir) dir = std::getenv("CWD");
    }
    if (dir) {
        std::snprintf(buf, kSize, "%s", dir);
    } else if (!currentDirWin(buf, kSize)) {
        return nullptr;
    }
    return toUniversalPath(buf, kSize);
}

long times(tms *t) {
    if (t) *t = tms{};
    return 0;
}

int gettimeofday(timeval *tv, timezone *tz) {
    // The layer's clock: 100 ns units since 1601, as microseconds since 1970.
    std::int64_t ft = plat::timeNowMicros() * 10 + 116444736000000000LL;
    // The two epoch offsets cancel, so us equals the microseconds first read.
    std::int64_t us = ft / 10 - 11644473600000000LL;
    if (tv) {
        tv->tv_sec = long(us / 1000000);
        tv->tv_usec = long(us % 1000000);
    }
    if (tz) {
        // The zone's bias is its standard offset; a zone without daylight saving is state 0.
        // Whether it keeps one is decided by its rules of today: daylight somewhere within half
        // a year either side of now (the C library's `daylight` also counts rules of the past).
        ::tzset();
        std::time_t now = std::time_t(us / 1000000);
        std::tm local{};
        // The C library counts seconds west of UTC: 18000 becomes 300 minutes.
        tz->tz_minuteswest = int(::timezone / 60);
        bool keepsDaylight = false;
        constexpr std::time_t kMonth = 30L * 24 * 3600;
        // Thirteen looks, 30 days apart, from 180 days back to 180 ahead. A zone whose `daylight`
        // is 0 skips them all.
        for (int m = -6; m <= 6 && !keepsDaylight && ::daylight; ++m) {
            std::time_t at = now + m * kMonth;
            std::tm t{};
            keepsDaylight = localtime_r(&at, &t) && t.tm_isdst > 0;
        }
        // A zone with daylight saving gives 2 while it is in force and 1 during standard time.
        if (!keepsDaylight || !localtime_r(&now, &local) || local.tm_isdst < 0)
            tz->tz_dsttime = 0;
        else
            tz->tz_dsttime = local.tm_isdst > 0 ? 2 : 1;
    }
    return 0;
}

}  // namespace qrn
