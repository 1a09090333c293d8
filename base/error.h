// The base library's error number and the texts of error numbers: the library's own codes,
// Windows and Winsock codes, and the error directives of log formats.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/errlist.h"

namespace qrn {

// The library error number: set by a failing base-library call, never cleared by a successful
// one; 0 until an error has been recorded.
extern int qnerrno;
// Set to 1 by the load-daemon client when the master refused it; code 5 then reads as code 102.
extern int qnMasterDown;

// Number of entries of the error text table (codes 0 to 150).
inline constexpr int QN_NERR = 151;

// The names of the library's error numbers (base/errlist.h gives each its code and text).
enum QnErrorCode : int {
#define QRN_QNE_NAME(name, code, text) name = code,
    QRN_QNE_LIST(QRN_QNE_NAME)
#undef QRN_QNE_NAME
};

// The text of the current qnerrno: a table text, or a static 256-byte buffer that the next call
// overwrites. Codes of failed system calls carry the text of the thread's last Windows error,
// read before anything else can change it. Never fails.
const char *qn_errortext();

// Writes "prefix: " (when prefix is not NULL), qn_errortext() and a newline to the error stream.
// Returns nothing; never fails.
void qn_printerror(const char *prefix);

// The text of a Windows or Winsock error code, in a static 128-byte buffer (or a static table
// text) that the next call overwrites: "error %d: %s" with the system's text, "error %d" when the
// system has none, the Winsock text, or "winsock error %d".
const char *winErrorText(std::uint32_t code);

// Expands the one error directive of a log format: "%M" (qn_errortext), else "%N" or "%k"
// (winErrorText of lastError), else "%m" (the runtime's text of errnoValue; a value of 100000 or
// more is a Windows code plus 100000). Only the first occurrence of the first kind found is
// replaced. Returns `format` itself when it holds no directive, else `out` (of `outSize` bytes)
// holding the format with the text in place. The inserted text has every '%' doubled and every
// other directive of the format is made literal, so the result consumes exactly the arguments
// the format did. A result that does not fit is cut at a conversion boundary.
const char *substLogDirectives(int errnoValue, std::uint32_t lastError, const char *format,
                               char *out, std::size_t outSize);

// The calling thread's 4-byte error cell, made (zeroed) on first use and owned by the thread's
// key, whose destructor is free; NULL when the key could not be made or the cell could not be
// allocated. The key is made only once: a failure is final.
int *getErrnoTlsCell();
// The once-routine behind getErrnoTlsCell: makes the thread-local key with free as its
// destructor and records that it exists only when that succeeded. Returns nothing.
void initErrnoTlsKey();

}  // namespace qrn
