// Configuration line and word readers.
#pragma once

namespace qrn {

// The next white-space separated word at *cursor (at most 4095 characters) in a static buffer
// that the next call overwrites; the cursor moves past it. NULL for a NULL cursor or text, or
// when no word is left. The text itself is not changed.
char *getNextToken(char **cursor);

}  // namespace qrn
