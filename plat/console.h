// Console input of the stand-in layer: input records (keys, mouse, window and focus events)
// queued on a console input handle. The test kit makes such a console and scripts its records
// (plat/testkit/console.h);
// the handle is waitable and signalled while records are queued. Any other handle (a pipe, a
// file, a terminal descriptor) is no console: the console calls fail on it with 6, as they do
// on Windows for a redirected standard input.
#pragma once

#include <cstdint>
#include <deque>

#include "plat/core.h"
#include "plat/sync.h"

namespace plat {

inline constexpr WORD KEY_EVENT = 0x1;
inline constexpr WORD MOUSE_EVENT = 0x2;
inline constexpr WORD WINDOW_BUFFER_SIZE_EVENT = 0x4;
inline constexpr WORD MENU_EVENT = 0x8;
inline constexpr WORD FOCUS_EVENT = 0x10;

struct COORD {
    std::int16_t X, Y;
};
struct KEY_EVENT_RECORD {
    BOOL bKeyDown;
    WORD wRepeatCount;
    WORD wVirtualKeyCode;
    WORD wVirtualScanCode;
    union {
        std::uint16_t UnicodeChar;
        char AsciiChar;
    } uChar;
    DWORD dwControlKeyState;
};
struct MOUSE_EVENT_RECORD {
    COORD dwMousePosition;
    DWORD dwButtonState;
    DWORD dwControlKeyState;
    DWORD dwEventFlags;
};
struct INPUT_RECORD {
    WORD EventType;
    union {
        KEY_EVENT_RECORD KeyEvent;
        MOUSE_EVENT_RECORD MouseEvent;
        COORD WindowBufferSizeEvent;
        unsigned MenuEvent;
        BOOL FocusEvent;
    } Event;
};

// The records queued; FALSE with 6 for a handle that is no console input.
BOOL GetNumberOfConsoleInputEvents(HANDLE console, DWORD *count);
// Copies up to `length` queued records without taking them (*read of them); FALSE with 6.
BOOL PeekConsoleInputA(HANDLE console, INPUT_RECORD *records, DWORD length, DWORD *read);
// Takes up to `length` records, waiting for one when none is queued; FALSE with 6.
BOOL ReadConsoleInputA(HANDLE console, INPUT_RECORD *records, DWORD length, DWORD *read);

namespace detail {
// A console input object: its queued records, all under the kernel lock. The layer makes none
// itself; the test kit makes them and scripts their records.
class ConsoleInput : public KernelObject {
public:
    bool signalled(const void *) const override { return !records.empty(); }
    std::deque<INPUT_RECORD> records;
};
}  // namespace detail

}  // namespace plat
