/*
 * Turns error numbers into short fixed texts by binary search over a sorted static table, after
 * giving an installed test source the first say. The formatting call fetches a text that way,
 * decides on the line end, and copies the result either into the caller's buffer or into a malloc
 * block that the caller must hand to the release function here. Failures return 0 and put the
 * reason in the last error.
 */
#include "plat/msg.h"

#include "plat/testhooks.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

namespace plat {

namespace {

struct MessageText {
    DWORD code;
    const char *text;
};

// Our own wording, one line each, sorted by number.
constexpr MessageText kTexts[] = {
    {0, "The call succeeded."},
    {1, "The function is not valid here."},
    {2, "No such file."},
    {3, "No such path."},
    {4, "Too many files are open."},
    {5, "Access is refused."},
    {6, "The handle is not valid."},
    {8, "Not enough memory for the request."},
    {14, "Out of memory."},
    {15, "No such drive."},
    {17, "The file cannot be moved to another drive."},
    {19, "The medium is write-protected."},
    {21, "The device is not ready."},
    {32, "The file is in use by another process."},
    {38, "End of file reached."},
    {50, "The request is not supported."},
    {53, "The network path cannot be found."},
    {71, "The server accepts no more connections."},
    {80, "The file already exists."},
    {87, "A parameter is not valid."},
    {104, "The call cannot be made at interrupt time."},
    {109, "The pipe has been closed."},
    {112, "The disk is full."},
    {122, "The buffer is too small."},
    {128, "There is no child process to wait for."},
    {131, "The seek would move before the start of the file."},
    {145, "The directory is not empty."},
    {170, "The resource is busy."},
    {183, "The object already exists."},
    {193, "Not a valid program file."},
    {206, "The file name is too long."},
    {234, "More data is available."},
    {259, "No more items."},
    {998, "The memory cannot be accessed."},
    {1117, "The device reported an I/O error."},
    {1142, "Too many links to the file."},
    {1231, "The network cannot be reached."},
    {1232, "The host cannot be reached."},
    {1300, "Not every privilege was granted."},
    {1326, "Unknown user name or bad password."},
    {1460, "The operation timed out."},
    {1639, "The command line is not valid."},
    {1921, "The name cannot be resolved."},
};

}  // namespace

// A source that returns NULL for a number falls through to the table, so a test can replace single
// texts and keep the rest.
const char *systemMessageText(DWORD code) {
    if (const detail::FaultSource *f = detail::testSource<detail::FaultSource>()) {
        if (const char *text = f->messageText(code)) return text;
    }
    // Searches the half-open range [lo, hi), which works only while kTexts stays in ascending
    // order. With 43 entries, code 5 probes index 21 (109), then 10 (17), then 5, a match. Code 7
    // narrows until lo and hi meet at 7 and yields NULL.
    size_t lo = 0, hi = sizeof kTexts / sizeof kTexts[0];
    while (lo < hi) {
        size_t mid = (lo + hi) / 2;
        if (kTexts[mid].code == code) return kTexts[mid].text;
        if (kTexts[mid].code < code)
            lo = mid + 1;
        else
            hi = mid;
    }
    return nullptr;
}

DWORD FormatMessageA(DWORD flags, const void *source, DWORD messageId, DWORD languageId,
                     char *buffer, DWORD size, va_list *arguments) {
    (void)source;
    (void)languageId;
    (void)arguments;
    DWORD fault = 0;
    if (injectedFault("FormatMessageA", &fault)) {
        SetLastError(fault);
        return 0;
    }
    // The NULL check covers both modes, since with FORMAT_MESSAGE_ALLOCATE_BUFFER the pointer is
    // written through as well.
    if (!(flags & FORMAT_MESSAGE_FROM_SYSTEM) || buffer == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const char *text = systemMessageText(messageId);
    if (text == nullptr) {
        SetLastError(ERROR_MR_MID_NOT_FOUND);
        return 0;
    }
    bool oneLine = (flags & FORMAT_MESSAGE_MAX_WIDTH_MASK) == FORMAT_MESSAGE_MAX_WIDTH_MASK;
    size_t len = strlen(text);
    // Excludes the terminator, hence the + 1 in the checks below. "Access is refused." has 18
    // characters: 20 with the line end, so the caller's buffer must hold 21 bytes; as one line it
    // needs 19.
    size_t total = len + (oneLine ? 0 : 2);
    char *out = buffer;
    // `size` plays no part in this mode, as the block is cut to fit the text.
    if (flags & FORMAT_MESSAGE_ALLOCATE_BUFFER) {
        out = static_cast<char *>(malloc(total + 1));
        if (out == nullptr) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return 0;
        }
    } else if (total + 1 > size) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    memcpy(out, text, len);
    if (!oneLine) memcpy(out + len, "\r\n", 2);
    out[total] = '\0';
    if (flags & FORMAT_MESSAGE_ALLOCATE_BUFFER) *reinterpret_cast<char **>(buffer) = out;
    // Success leaves the thread's last error as it was: callers read it again afterwards.
    return static_cast<DWORD>(total);
}

// Must stay paired with the malloc in FormatMessageA; a NULL block is harmless because free
// ignores it.
HLOCAL LocalFree(HLOCAL block) {
    free(block);
    return nullptr;
}

}  // namespace plat
