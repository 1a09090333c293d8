#include "plat/console.h"

#include <deque>

namespace plat {

namespace {

// All members under the kernel lock.
class ConsoleInput : public KernelObject {
public:
    bool signalled(const void *) const override { return !records.empty(); }
    std::deque<INPUT_RECORD> records;
};

std::shared_ptr<ConsoleInput> consoleOf(HANDLE h) {
    return std::dynamic_pointer_cast<ConsoleInput>(lookupHandle(h));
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
    std::unique_lock<std::mutex> lk(kernelLock());
    while (c->records.empty()) kernelWait(lk);
    DWORD n = 0;
    for (; n < length && !c->records.empty(); ++n) {
        records[n] = c->records.front();
        c->records.pop_front();
    }
    *read = n;
    return TRUE;
}

namespace test {

HANDLE createConsoleInput() {
    return insertHandle(std::make_shared<ConsoleInput>(), false);
}

bool pushConsoleInput(HANDLE console, const INPUT_RECORD *records, DWORD count) {
    auto c = consoleOf(console);
    if (!c) return false;
    std::lock_guard<std::mutex> lk(kernelLock());
    for (DWORD i = 0; i < count; ++i) c->records.push_back(records[i]);
    kernelNotify();
    return true;
}

INPUT_RECORD keyRecord(bool down, char c) {
    INPUT_RECORD r{};
    r.EventType = KEY_EVENT;
    r.Event.KeyEvent.bKeyDown = down ? TRUE : FALSE;
    r.Event.KeyEvent.wRepeatCount = 1;
    r.Event.KeyEvent.uChar.AsciiChar = c;
    return r;
}

}  // namespace test

}  // namespace plat
