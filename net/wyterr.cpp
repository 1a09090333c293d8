/*
 * Turns the current batch error number into text, taken straight from the table or, for codes 53
 * and 54, joined in a static buffer with the text of a second error source.
 */
#include "net/wyterr.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/error.h"

namespace qrn {

int wyterrno = 0;

namespace {

// Room for the longest table text and a full base-library text.
char msgBuf[2048];

constexpr int WYT_QN_CALL = 53;
constexpr int WYT_SYSCALL = 54;

}  // namespace

int *wyt_errnoPtr() {
    return &wyterrno;
}

const char *wyt_errmsg() {
    // Read before any other call, because snprintf may itself change errno.
    const int saved = errno;
    const int code = wyterrno;
    // Checked before the table is indexed: 0 to 747 are valid.
    if (code < 0 || code >= WYT_NERR) {
        std::snprintf(msgBuf, sizeof msgBuf, "Unknown batch system error number %d", code);
        return msgBuf;
    }
    const char *text = wytErrTexts[code];
    if (!text) {
        std::snprintf(msgBuf, sizeof msgBuf, "Error %d", code);
        return msgBuf;
    }
    if (code == WYT_SYSCALL) {
        // Zero, negative and unknown numbers all end in the numeric form.
        const char *sys = saved > 0 ? strerrordesc_np(saved) : nullptr;
        if (sys)
            std::snprintf(msgBuf, sizeof msgBuf, "%s: %s", text, sys);
        else
            std::snprintf(msgBuf, sizeof msgBuf, "%s:%s %d", text, "unknown system error", saved);
        return msgBuf;
    }
    if (code == WYT_QN_CALL) {
        std::snprintf(msgBuf, sizeof msgBuf, "%s: %s", text, qn_errortext());
        return msgBuf;
    }
    return text;
}

}  // namespace qrn
