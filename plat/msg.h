// System message texts in place of the Windows message table. The layer knows a short one-line
// text of its own for each Windows error number the system meets; every other number has none,
// so callers take their "error %d" branch as they would for a number Windows cannot describe.
#pragma once

#include <cstdarg>
#include <cstddef>

#include "plat/core.h"

namespace plat {

inline constexpr DWORD FORMAT_MESSAGE_ALLOCATE_BUFFER = 0x00000100;
inline constexpr DWORD FORMAT_MESSAGE_IGNORE_INSERTS = 0x00000200;
inline constexpr DWORD FORMAT_MESSAGE_FROM_SYSTEM = 0x00001000;
inline constexpr DWORD FORMAT_MESSAGE_MAX_WIDTH_MASK = 0x000000FF;
inline constexpr WORD LANG_NEUTRAL = 0x00;
inline constexpr WORD SUBLANG_DEFAULT = 0x01;
inline constexpr DWORD ERROR_MR_MID_NOT_FOUND = 317;

constexpr DWORD MAKELANGID(WORD primary, WORD sub) {
    return (static_cast<DWORD>(sub) << 10) | primary;
}

using HLOCAL = void *;

// The layer's one-line text for a Windows error number (no line end), or NULL when it has none.
// The text is static.
const char *systemMessageText(DWORD code);

// Looks up a system message (FORMAT_MESSAGE_FROM_SYSTEM is required). With
// FORMAT_MESSAGE_ALLOCATE_BUFFER, `buffer` is really a char** that receives a block the caller
// releases with LocalFree; otherwise the text goes into `buffer` of `size` bytes. With a width of
// FORMAT_MESSAGE_MAX_WIDTH_MASK the text is one line; any other width adds "\r\n". Returns the
// number of characters stored, or 0 with the last error set (ERROR_MR_MID_NOT_FOUND for a number
// without a text, ERROR_INSUFFICIENT_BUFFER, ERROR_NOT_ENOUGH_MEMORY, ERROR_INVALID_PARAMETER).
// Inserts are never expanded.
DWORD FormatMessageA(DWORD flags, const void *source, DWORD messageId, DWORD languageId,
                     char *buffer, DWORD size, va_list *arguments);

// Releases a block handed out by FormatMessageA; returns NULL.
HLOCAL LocalFree(HLOCAL block);

}  // namespace plat
