// Configuration line and word readers.
#pragma once

#include <cstdio>

namespace qrn {

// The next white-space separated word at *cursor (at most 4095 characters) in a static buffer
// that the next call overwrites; the cursor moves past it. NULL for a NULL cursor or text, or
// when no word is left. The text itself is not changed.
char *getNextToken(char **cursor);
// The next logical line of fp holding more than blanks (comments removed and continued lines
// joined when confFormat is set), counting lines in *lineNum; static storage; NULL at the end.
char *getNextLogicalLine(FILE *fp, int *lineNum, int confFormat);
// The next value at *cursor: words from one starting with `open` to one ending with `close`
// joined by blanks, without the two characters; a word without `open` as it is. NULL when no
// word is left or the value does not close.
char *getNextEnclosedValue(char **cursor, char open, char close);

}  // namespace qrn
