// The test kit's scripted console.
#include "plat/testkit/console.h"

#include <memory>
#include <mutex>

namespace plat {

namespace test {

HANDLE createConsoleInput() {
    return insertHandle(std::make_shared<detail::ConsoleInput>(), false);
}

// The cast gives null both for an unknown handle and for an object of another kind. The records
// are queued under one hold of the kernel lock, so no waiter sees only part of the batch.
bool pushConsoleInput(HANDLE console, const INPUT_RECORD *records, DWORD count) {
    auto c = std::dynamic_pointer_cast<detail::ConsoleInput>(lookupHandle(console));
    if (!c) return false;
    std::lock_guard<std::mutex> lk(kernelLock());
    for (DWORD i = 0; i < count; ++i) c->records.push_back(records[i]);
    kernelNotify();
    return true;
}

// Fields that are not set here stay zero.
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
