// Time stamps as text in the six styles of log lines and messages, and the byte-level helpers
// that keep two-byte Shift-JIS characters whole while Shift-JIS input is on.
#pragma once

#include <cstddef>
#include <ctime>

namespace qrn {

// Writes the local time *t in style 1 to 6 into buf, cut to size - 1 characters:
// 1 "Www Mmm dd hh:mm:ss yyyy", 2 "Mmm dd hh:mm:ss yyyy", 3 "Www Mmm dd hh:mm:ss",
// 4 "Mmm dd hh:mm", 5 "MM/DD/YYYY", 6 "hh:mm:ss". The buffer is emptied first; another style
// leaves it empty. Nothing for a NULL buffer or a size below 2. The first argument is unused.
void formatTimeText(int unused, int style, const std::time_t *t, char *buf, std::size_t size);
// formatTimeText into a static 80-byte buffer, returned; the next call overwrites it.
char *getTimeText(int unused, int style, const std::time_t *t);
// Formats into a static 1024-byte buffer (cut to fit), returned; the next call overwrites it.
char *formatStatic(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Switches Shift-JIS input on (non-zero) or off.
void setShiftJisInput(int on);
// 1 while Shift-JIS input is on, else 0.
int shiftJisInputOn();
// 1 when the low 8 bits are a Shift-JIS lead byte (0x81-0x9F, 0xE0-0xF5), else 0.
int isSjisLeadByte(int byte);
// 1 when the value is a Shift-JIS trail byte (0x40-0x7E, 0x80-0xFC), else 0.
int isSjisTrailByte(int byte);
// 1 when Shift-JIS input is on and text begins with a lead byte followed by a trail byte.
int isSjisChar(const char *text);
// The first (last) occurrence of the byte c in text, stepping over two-byte characters while
// Shift-JIS input is on; c 0 gives the text's end; NULL when absent or text is NULL.
const char *sjisStrchr(const char *text, int c);
char *sjisStrchr(char *text, int c);
const char *sjisStrrchr(const char *text, int c);
char *sjisStrrchr(char *text, int c);

// Replaces in place each "\u" + four hex digits by the UTF-8 bytes of that code point (0 gives
// 0xC0 0x80). Other "\u" stay.
void decodeUnicodeEscapes(char *text);
// When QRN_CONVERT_8BIT_INPUT is "y" or "Y", rewrites in place every "\x" + three octal digits
// (the first 2 or 3) in the arguments to that single byte.
void convert8BitArgs(int argc, char **argv);

}  // namespace qrn
