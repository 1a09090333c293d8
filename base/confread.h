// Readers of configuration files: logical lines (continued lines joined, comments dropped, white
// space turned into blanks), word scanners over a text cursor, bracketed values such as (a b c),
// "#include" line checks and small text helpers.
//
// A text cursor is the address of a char pointer into a NUL-terminated text; scanners move it
// past what they consumed and never change the text. Results live in storage of each reader that
// its next call replaces (a caller copies what it keeps); storage "made afresh" is malloc memory
// the reader frees itself on its next call. Line counters are the caller's and are incremented
// for every newline consumed.
#pragma once

#include <cstdio>

namespace qrn {

// ---- logical lines ------------------------------------------------------------------------------

// The next logical line of `fp`. With `confFormat` set, '#' outside double quotes starts a
// comment and a backslash continues or escapes. When rawFlag is set, *raw receives the line's raw
// text (reader storage). NULL at the end of the stream, or with qnerrno 23 when memory runs out.
char *scanLogicalLine(FILE *fp, int *lineNum, int confFormat, char **raw, int rawFlag);
// scanLogicalLine without the raw copy.
char *scanLogicalLineF(FILE *fp, int *lineNum, int confFormat);
// The next logical line that holds more than blanks; NULL at the end, or with qnerrno 23 when
// memory runs out (a line is never handed back cut). A NUL byte reads as a blank; while
// Shift-JIS input is on, the second byte of a two-byte character is never an escape.
char *getNextLogicalLine(FILE *fp, int *lineNum, int confFormat);
// getNextLogicalLine with a line counter of its own.
char *getLogicalLine(FILE *fp, int confFormat);

// The next character of a text cursor, or -1 at the NUL (the cursor then stays there).
int strCursorGetc(char **cursor);
// The logical-line readers over a text cursor: the next logical line, and the next one that
// holds more than blanks. NULL at the end of the text, or with qnerrno 23 when memory runs out.
char *getNextLogicalLineStr(char **cursor, int *lineNum, int confFormat);
char *getNextNonBlankLineStr(char **cursor, int *lineNum, int confFormat);

// The next byte of descriptor `fd` through the process's one read buffer; -1 at the end or on
// error. Use it on one file at a time: what the buffer holds is dropped when the descriptor no
// longer names the file (and offset) it was read from.
int fdGetc(int fd);
// getNextNonBlankLineStr's rules over the descriptor of `fp`, read through fdGetc.
char *getNextLogicalLineFd(FILE *fp, int *lineNum, int confFormat);

// A buffered reader of one file with an optional byte limit.
struct BufFile {
    char *path;
    FILE *fp;
    int bufSize;
    char *buf;
    int pos;
    int count;
    long startOffset;
    long limit;
    long bytesRead;
    char *line;
    int lineSize;
};

// Opens `path` with `mode`; a bufSize of 0 means 32768, a startOffset above 0 positions the file
// there, a limit below 1 means no limit. NULL for a NULL path or mode, a negative buffer size, a
// file that cannot be opened or no memory. Free with bufFileFree (bufFileClose closes the file).
BufFile *bufFileOpen(const char *path, const char *mode, int bufSize, long startOffset, long limit);
// The next byte; -1 at the end of the file, -2 for a byte beyond the limit (not consumed).
int bufFileGetc(BufFile *bf);
// The next non-blank logical line (storage of the BufFile); NULL at the end or the limit, *end
// set when the real end of the file was met with nothing read.
char *bufFileGetLogicalLine(BufFile *bf, int *lineNum, int confFormat, int *end);
// The next word (separated by blanks, tabs and newlines) into buf, at most size-1 characters;
// returns buf, or NULL (with *end set at the end of the file) when there is none.
char *bufFileGetWord(BufFile *bf, char *buf, int size, int *lineNum, int *end);
// Copies up to `count` bytes into buf and returns how many; counts the newlines among them when
// lineNum is given; sets *end when nothing was read at the end of the file.
int bufFileRead(BufFile *bf, char *buf, int count, int *lineNum, int *end);
// Closes the file (the BufFile stays usable for nothing but bufFileFree).
void bufFileClose(BufFile *bf);
// Closes the file and frees the BufFile with its buffers.
void bufFileFree(BufFile *bf);

// Joins the logical lines that follow `line` while the joined text ends with a backslash (or a
// backslash and a carriage return): the backslash becomes one blank. Returns reader storage (made
// afresh), or NULL with qnerrno 23.
char *joinContinuedLines(char *line, FILE *fp, int *lineNum);
// The next line of a section body: comments skipped, continued lines joined, text cut at its
// first '#'. "#include" lines are refused with a logged warning and *warned set. NULL at the end.
char *getNextLineFilterInclude(FILE *fp, int *lineNum, int unused, const char *fileName,
                               int *included, int *warned);

// ---- word scanners ------------------------------------------------------------------------------

// The next white-space separated word (at most 4095 characters; a longer word continues as the
// next word), or NULL when there is none. Static storage.
char *getNextToken(char **cursor);
// getNextToken into the caller's buffer of `size` bytes (at most size-1 characters).
char *getNextTokenInto(char **cursor, char *buf, int size);
// Like getNextToken, also stopping at ',', '[' and ']' (at most 4607 characters).
char *getNextListToken(char **cursor);
// Like getNextToken, but white space between '[' and ']' neither ends the word nor is kept.
char *getNextBracketToken(char **cursor);
char *getNextBracketTokenInto(char **cursor, char *buf, int size);
// Like getNextToken, keeping the white space in front of the word; when the lead and the word
// do not fit the 4095 characters together, only the lead's last blanks are kept.
char *getNextTokenKeepLead(char **cursor);
// The next word separated by any of `seps` (at most 4607 characters; static storage or made
// afresh for the heap variant).
char *getNextSetToken(char **cursor, const char *seps);
// The heap variant gives NULL with qnerrno 23 when its word cannot grow, never a part of it.
char *getNextSetTokenHeap(char **cursor, const char *seps);
// The next word, or the text between two of the quote characters when it starts with one (at
// most 2047 characters). NULL with qnerrno 126 for an unclosed, empty or blank quoted value.
char *getNextQuotedWord(char **cursor, const char *quotes);

// ---- bracketed values ---------------------------------------------------------------------------

// The next value: a word, or the words between `open` and `close` joined by one blank. NULL at
// the end, or with qnerrno 68 (syntax), 98 or 23 (memory). Reader storage.
char *getNextEnclosedValue(char **cursor, char open, char close);
// Like getNextEnclosedValue, counting nested open and close characters. Each value reader,
// these two and getEnclosedNoBlanks has storage of its own (a plain word is copied there), so
// results of different readers may be held at the same time.
char *getNextEnclosedValueNested(char **cursor, char open, char close);
// Like getNextEnclosedValue on words that keep their leading white space, joined without blanks.
char *getNextEnclosedValueKeepLead(char **cursor, char open, char close);
// One bracketed value read directly from the text with all white space inside dropped; for a
// text that does not start with `open`, the next word with qnerrno 126. NULL with 68 when the
// close character is missing.
char *getEnclosedNoBlanks(char **cursor, char open, char close);

// ---- include lines ------------------------------------------------------------------------------

// Reads the quoted path of an "#include" line (cursor after the word) into path (4096 bytes).
// 1 with the path, 0 after a logged warning (the line is to be ignored).
int getIncludeFileName(char **cursor, char *path, const char *fileName, int lineNum);
// 0 when `path` is absolute and can be examined, else -1 after a logged warning.
int checkFilePathAndPermission(const char *fileName, const char *path, int lineNum);
// 1 unless the path begins with '/' or '\' or has ':' as its second character (empty: 1).
int isRelativePath(const char *path);
// 1 when the text ends with a backslash.
int endsWithBackslash(const char *text);

// ---- small helpers ------------------------------------------------------------------------------

// 1 when the character (not NUL) occurs in `set`.
int isCharInSet(int c, const char *set);
// 1 when a character of `text` occurs in `set`.
int containsAnyChar(const char *text, const char *set);
// The last occurrence of `part` in `text`, or NULL.
char *lastSubstring(const char *text, const char *part);
// Removes every newline of `text` in place; returns text.
char *removeNewlines(char *text);
// A malloc copy of `text` without the blanks between '[' and ']'; NULL with qnerrno 23.
char *dropBracketBlanks(const char *text);
// Copies the quoted field that starts at the first double quote of `text` into out (at most
// outSize-1 characters, a doubled quote giving one). Returns the offset just after the closing
// quote, or -1 when there is no opening or closing quote or the field does not fit.
int readQuotedField(const char *text, char *out, int outSize);
// Writes a blank and `text` in double quotes, its quotes doubled; 0, or -1 when a write fails.
int writeQuotedField(FILE *fp, const char *text);

}  // namespace qrn
