// Batch error number and its texts: why a request to the batch daemons failed. The numbers are also
// the result codes the master batch daemon sends in its replies.
#pragma once

namespace qrn {

// Number of slots of the batch error table (error numbers 0 to 747).
inline constexpr int WYT_NERR = 748;

// The batch library's error number; 0 means no error. Not cleared by successful calls.
extern int wyterrno;

// The texts, indexed by error number; NULL for a number that has no text.
extern const char *const wytErrTexts[WYT_NERR];

// Returns the address of wyterrno.
int *wyt_errnoPtr();

// Returns the text of the current wyterrno, never NULL. Numbers 53 and 54 are composed with the
// base library's text of qnerrno and the runtime's text of errno; those and the texts of numbers
// outside the table live in a static buffer that the next call overwrites (not locked).
const char *wyt_errmsg();

}  // namespace qrn
