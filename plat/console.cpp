/*
 * Serves the counting, peeking and taking of input records queued on a console handle. Each call
 * asks for an injected fault first, then resolves the handle, then checks its arguments, so a bad
 * handle is reported ahead of a bad pointer. The kernel lock is taken only after that, and the
 * queue is read or drained under it.
 */
#include "plat/console.h"

namespace plat {

namespace {

std::shared_ptr<detail::ConsoleInput> consoleOf(HANDLE h) {
    // A handle to another kind of object casts to null, which callers report as
    // ERROR_INVALID_HANDLE. The shared_ptr keeps the console alive while a caller waits.
    return std::dynamic_pointer_cast<detail::ConsoleInput>(lookupHandle(h));
}

}  // namespace

BOOL GetNumberOfConsoleInputEvents(HANDLE console, DWORD *count) {
    DWORD code = 0;
    if (injectedFault("GetNumberOfConsoleInputEvents", &code)) return SetLastError(code), FALSE;
    auto c = consoleOf(console);
    if (!c) return SetLastError(ERROR_INVALID_HANDLE), FALSE;
    if (!count) return SetLastError(ERROR_INVALID_PARAMETER), FALSE;
    std::lock_guard<std::mutex> lk(kernelLock());
    *count = static_cast<DWORD>(c->records.size());
    return TRUE;
}

BOOL PeekConsoleInputA(HANDLE console, INPUT_RECORD *records, DWORD length, DWORD *read) {
    DWORD code = 0;
    if (injectedFault("PeekConsoleInputA", &code)) return SetLastError(code), FALSE;
    auto c = consoleOf(console);
    if (!c) return SetLastError(ERROR_INVALID_HANDLE), FALSE;
    // A null buffer passes when length is 0; *read is then 0.
    if (!read || (!records && length)) return SetLastError(ERROR_INVALID_PARAMETER), FALSE;
    std::lock_guard<std::mutex> lk(kernelLock());
    DWORD n = 0;
    for (; n < length && n < c->records.size(); ++n) records[n] = c->records[n];
    *read = n;
    return TRUE;
}

BOOL ReadConsoleInputA(HANDLE console, INPUT_RECORD *records, DWORD length, DWORD *read) {
    DWORD code = 0;
    if (injectedFault("ReadConsoleInputA", &code)) return SetLastError(code), FALSE;
    auto c = consoleOf(console);
    if (!c) return SetLastError(ERROR_INVALID_HANDLE), FALSE;
    if (!read || !records || length == 0) return SetLastError(ERROR_INVALID_PARAMETER), FALSE;
    // A unique_lock, because kernelWait takes the lock object. Emptiness is tested again after
    // each wake, since another reader may have emptied the queue.
    std::unique_lock<std::mutex> lk(kernelLock());
    while (c->records.empty()) kernelWait(lk);
    DWORD n = 0;
    // Waits only for the first record: with 3 queued and length 5, it returns 3.
    for (; n < length && !c->records.empty(); ++n) {
        records[n] = c->records.front();
        c->records.pop_front();
    }
    *read = n;
    return TRUE;
}

}  // namespace plat
