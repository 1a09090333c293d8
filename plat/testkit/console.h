// The test kit's scripted console: console input handles whose records a test queues.
#pragma once

#include "plat/console.h"

namespace plat::test {
// A new console input handle with no records (closed with CloseHandle).
HANDLE createConsoleInput();
// Queues records on a console input handle; false for a handle that is no console.
bool pushConsoleInput(HANDLE console, const INPUT_RECORD *records, DWORD count);
// A key record: down or up, with its character.
INPUT_RECORD keyRecord(bool down, char c);
}  // namespace plat::test
