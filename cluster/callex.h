// The scanner of the calendar, time-event and index-list languages. One process-wide scanner
// reads an in-memory text; token numbers share one number space with character codes, so a
// character that no rule claims is returned as its own code.
#pragma once

#include <cstddef>

namespace qrn {

// Token numbers.
enum {
    CAL_T_END = 0,
    CAL_T_INT = 1,
    CAL_T_DECIMAL = 2,
    CAL_T_CONST = 3,  // never produced
    CAL_T_MON = 4,    // .. 10 sun
    CAL_T_JAN = 11,   // .. 22 dec
    CAL_T_YY = 23,
    CAL_T_FY = 24,
    CAL_T_WEEK = 25,
    CAL_T_MONTH = 26,
    CAL_T_QUARTER = 27,
    CAL_T_DAY = 28,
    CAL_T_OR = 29,
    CAL_T_AND = 30,
    CAL_T_LE = 31,
    CAL_T_GE = 32,
    CAL_T_EQ = 33,      // also '!'
    CAL_T_DOTDOT = 34,  // also a lone '"'
    CAL_T_H = 35,
    CAL_T_M = 36,       // also '$'
    CAL_T_STRING = 37,  // also '%'
    CAL_T_NAME = 38,    // also a single '&'
    CAL_T_RANGE = 39,   // also a lone apostrophe
    CAL_T_DATES = 40,   // also '('
    CAL_T_ZZZZ = 41,    // also ')'
    // A token longer than the scanner keeps: no grammar accepts it.
    CAL_T_TOOLONG = 256,
};

inline constexpr int CAL_TOKEN_MAX = 200;     // characters of a token text
inline constexpr int CAL_PUSHBACK_MAX = 200;  // characters given back
inline constexpr int CAL_TOKEN_VALUE_SIZE = 1024;
inline constexpr int CAL_WHERE_SIZE = 128;  // room calErrorWhere needs

struct calKeyword {
    const char *name;
    int token;
};

// The keyword table, sorted by name, "zzzz" last (48 rows).
extern const calKeyword calKeywords[];
// The text of the current token (the characters of the last match).
extern char calTokenText[CAL_TOKEN_MAX + 1];
// The last saved integer, decimal, quoted text or name.
extern char calTokenValue[CAL_TOKEN_VALUE_SIZE];
// The line counter: 1 at the start of a calendar parse.
extern int calLineNo;
// The reports of the current parse, counted for "[error %d]"; each parse sets it to 0.
extern int calParseErrors;

// Points the scanner at a NUL-terminated text and empties the pushback stack.
void calLexSetInput(const char *text);

// The next token number (0 at the end of the input).
int calLex();
// The token of the current word: a keyword's token, else 38 with the text saved.
int calKeywordToken();
// Copies the current token text into the token value; returns the token value.
char *calSaveToken(int token);
// Lower-cases the ASCII capitals of text in place; returns it.
char *calLowerCase(char *text);
// The row named "zzzz" of a keyword table.
const calKeyword *calKeywordTableEnd(const calKeyword *table);
// The next character: from the pushback stack, else from the input (0 at its end). Counts line
// feeds.
int calLexGetc();
// Gives a character back (a line feed uncounts); ignored when the stack is full.
void calLexUngetc(int c);
// The next character of the input text, -1 at its end.
int calLexInput();
// Writes a character no rule matched to the error stream (cannot happen with these rules).
void calLexPutc(int c);
// End-of-input handling: 1 (no further input).
int calLexWrap();
// 1 when name may name a calendar; else 0 with *message pointing at a static text
// "<reason>: \"<value>\"". The pushback stack is emptied and the line counter set to 1.
int calCheckName(const char *name, char **message);
// Writes the location of the current token (" line %d  near \"...\": ") into buf of size bytes.
void calErrorWhere(char *buf, std::size_t size);
// The error reports of the three parsers: "[error %d] %s %s" into the engine's message, the
// pushback stack emptied, the line counter set to 1, the parser's recorded nodes released. The
// calendar and time-event reports set the error class to 5.
void calExprError(const char *text);
void timeEventError(const char *text);
void indexRangeError(const char *text);

}  // namespace qrn
