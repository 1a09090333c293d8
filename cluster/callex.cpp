// The calendar scanner: a hand-written longest-match scanner over an in-memory text.
#include "cluster/callex.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "cluster/calendar.h"
#include "cluster/calgram.h"

namespace qrn {

// Splits a text into tokens for the three parsers, checks calendar names and writes the error
// messages. calLexSetInput points the scanner at a text, then calLex reads characters through
// take, which fills calTokenText, and decides with peek how far a token reaches; words go through
// a binary search of the keyword table. Numbers, quoted texts and names are also copied to
// calTokenValue, which outlasts the next token until another is saved. Position, pushback and line
// counter are shared by the whole process, so one text is scanned at a time.
const calKeyword calKeywords[] = {
    {"apr", 14},     {"april", 14},     {"aug", 18},      {"august", 18},   {"dates", 40},
    {"day", 28},     {"dec", 22},       {"december", 22}, {"feb", 12},      {"february", 12},
    {"fri", 8},      {"friday", 8},     {"fy", 24},       {"h", 35},        {"jan", 11},
    {"january", 11}, {"jul", 17},       {"july", 17},     {"jun", 16},      {"june", 16},
    {"m", 36},       {"mar", 13},       {"march", 13},    {"may", 15},      {"mon", 4},
    {"monday", 4},   {"month", 26},     {"nov", 21},      {"november", 21}, {"oct", 20},
    {"october", 20}, {"quarter", 27},   {"range", 39},    {"sat", 9},       {"saturday", 9},
    {"sep", 19},     {"september", 19}, {"sun", 10},      {"sunday", 10},   {"thu", 7},
    {"thursday", 7}, {"tue", 5},        {"tuesday", 5},   {"wed", 6},       {"wednesday", 6},
    {"week", 25},    {"yy", 23},        {"zzzz", 41},
};
// Adding a keyword means updating this count and keeping the rows in strcmp order, which the
// binary search in calKeywordToken relies on.
static_assert(sizeof calKeywords / sizeof calKeywords[0] == 48);

char calTokenText[CAL_TOKEN_MAX + 1];
char calTokenValue[CAL_TOKEN_VALUE_SIZE];
int calLineNo = 1;
int calParseErrors = 0;

namespace {

const char *input = "";
const char *inputEnd = input;
int pushback[CAL_PUSHBACK_MAX];
int pushed = 0;
int tokenLen = 0;
bool tokenTooLong = false;
char checkMessage[512];

void startToken() {
    tokenLen = 0;
    tokenTooLong = false;
    calTokenText[0] = '\0';
}

// Reads one character into the current token text.
int take() {
    int c = calLexGetc();
    if (c == 0) return 0;
    // Characters past the limit are still consumed but not stored, so an overlong token is passed
    // over whole and reported once as CAL_T_TOOLONG.
    if (tokenLen < CAL_TOKEN_MAX) {
        calTokenText[tokenLen++] = static_cast<char>(c);
        calTokenText[tokenLen] = '\0';
    } else {
        tokenTooLong = true;
    }
    return c;
}

// The k-th character ahead (0 the next), looking through the pushback stack first; 0 past the
// end.
int peek(int k) {
    // The stack's top is the next character. With two characters pushed, k = 0 reads pushback[1],
    // k = 1 reads pushback[0] and k = 2 reads input[0].
    if (k < pushed) return pushback[pushed - 1 - k];
    k -= pushed;
    if (k >= inputEnd - input) return 0;
    return static_cast<unsigned char>(input[k]);
}

bool isLetter(int c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool isDigit(int c) {
    return c >= '0' && c <= '9';
}

// A quoted text: the closing quote on the same line, else 0 (the lone quote stands alone).
bool quoteCloses(int quote) {
    for (int k = 0;; ++k) {
        int c = peek(k);
        if (c == 0 || c == '\n') return false;
        if (c == quote) return true;
    }
}

// A comment "/*" .. "*/" within the line, the '/' read and '*' next: the number of characters
// from that '*' up to and with "*/", else -1.
int commentLength() {
    for (int k = 1;; ++k) {
        int c = peek(k);
        if (c == 0 || c == '\n') return -1;
        if (c == '*' && peek(k + 1) == '/') return k + 2;
    }
}

int saved(int token) {
    // An overlong token leaves calTokenValue as it was, so a shortened text is never saved as a
    // value here.
    if (tokenTooLong) return CAL_T_TOOLONG;
    calSaveToken(token);
    return token;
}

}  // namespace

void calLexSetInput(const char *text) {
    // The text is not copied, so it must stay alive and unchanged while it is scanned. The line
    // counter is left alone; a caller that needs line numbers sets it.
    input = text ? text : "";
    inputEnd = input + std::strlen(input);
    pushed = 0;
    startToken();
}

int calLexInput() {
    // The pointer stays on the terminator, so repeated reads at the end keep returning -1.
    if (!*input) return -1;
    return static_cast<unsigned char>(*input++);
}

int calLexGetc() {
    int c;
    if (pushed > 0) {
        c = pushback[--pushed];
    } else {
        c = calLexInput();
        if (c < 0) return 0;
    }
    // Counts characters from the pushback stack too, which balances the decrement in calLexUngetc.
    if (c == '\n') ++calLineNo;
    return c;
}

void calLexUngetc(int c) {
    // A zero is refused because calLex would take it for the end of the input.
    if (c <= 0 || pushed >= CAL_PUSHBACK_MAX) return;
    if (c == '\n') --calLineNo;
    pushback[pushed++] = c;
}

void calLexPutc(int c) {
    std::fputc(c, stderr);
}

int calLexWrap() {
    return 1;
}

char *calLowerCase(char *text) {
    for (char *p = text; *p; ++p)
        if (*p >= 'A' && *p <= 'Z') *p = static_cast<char>(*p - 'A' + 'a');
    return text;
}

// The walk has no other bound, so a table without a "zzzz" row would be read past its end.
const calKeyword *calKeywordTableEnd(const calKeyword *table) {
    while (std::strcmp(table->name, "zzzz") != 0) ++table;
    return table;
}

char *calSaveToken(int) {
    std::snprintf(calTokenValue, sizeof calTokenValue, "%s", calTokenText);
    return calTokenValue;
}

int calKeywordToken() {
    char word[CAL_TOKEN_MAX + 1];
    // Works on a copy so that keywords match in any case while a name is saved as it was typed.
    std::memcpy(word, calTokenText, sizeof word);
    calLowerCase(word);
    const calKeyword *low = calKeywords, *high = calKeywordTableEnd(calKeywords);
    // Both ends are inclusive. For "fri" the probes are may, friday, day, feb, february and fri,
    // which returns 8.
    while (low <= high) {
        const calKeyword *mid = low + (high - low) / 2;
        int cmp = std::strcmp(mid->name, word);
        if (cmp == 0) return mid->token;
        if (cmp > 0)
            high = mid - 1;
        else
            low = mid + 1;
    }
    calSaveToken(CAL_T_NAME);
    return CAL_T_NAME;
}

int calLex() {
    for (;;) {
        // Restarting on each pass keeps skipped blanks and comments out of the next token's text.
        startToken();
        int c = take();
        if (c == 0) return CAL_T_END;
        int n = peek(0);
        switch (c) {
            // Only the '#' itself is skipped; the text after it is scanned as usual.
            case '#':
                continue;
            case '/':
                if (n == '*') {
                    int len = commentLength();
                    if (len >= 0) {
                        // Read with calLexGetc rather than take, so the comment does not count
                        // towards the token length.
                        for (int i = 0; i < len; ++i) calLexGetc();
                        continue;
                    }
                }
                return '/';
            case '|':
                if (n == '|') return take(), CAL_T_OR;
                return '|';
            case '&':
                if (n == '&') return take(), CAL_T_AND;
                return '&';
            case '<':
                if (n == '=') return take(), CAL_T_LE;
                return '<';
            case '>':
                if (n == '=') return take(), CAL_T_GE;
                return '>';
            case '=':
                if (n == '=') return take(), CAL_T_EQ;
                return '=';
            case '.':
                if (n == '.') return take(), CAL_T_DOTDOT;
                return '.';
            case '\'':
            case '"':
                // The check must come first: without a closing quote the loop below would never
                // end, as take keeps returning 0 at the end of the input. The saved text includes
                // both quotes.
                if (quoteCloses(c)) {
                    while (take() != c) {
                    }
                    return saved(CAL_T_STRING);
                }
                return c;
            case ' ':
            case '\t':
            case '\n':
                continue;
            default:
                break;
        }
        if (isLetter(c)) {
            while (isLetter(peek(0)) || isDigit(peek(0)) || peek(0) == '_') take();
            if (tokenTooLong) return CAL_T_TOOLONG;
            return calKeywordToken();
        }
        if (isDigit(c)) {
            while (isDigit(peek(0))) take();
            // Digits followed by a dot form one decimal, so "8.30" is a single token, and so is
            // "8." with nothing after the dot.
            if (peek(0) != '.' || tokenTooLong) return saved(CAL_T_INT);
            take();
            while (isDigit(peek(0))) take();
            return saved(CAL_T_DECIMAL);
        }
        // Character codes end at 255, so they cannot collide with CAL_T_TOOLONG.
        return c;
    }
}

// Runs the real scanner over the name, so the same word rules apply as in a parse: "abc" and
// "abc@user" pass, while "Mon" is refused as a weekday. It replaces the scanner's input, so it
// must not be called in the middle of a parse, and the next parse has to set its own input.
int calCheckName(const char *name, char **message) {
    const char *reason = nullptr;
    const char *value = name;
    calLexSetInput(name);
    calLineNo = 1;
    int t = calLex();
    if (t == CAL_T_NAME) {
        int t2 = calLex();
        if (t2 == '@') {
            if (calLex() != CAL_T_NAME) {
                reason = "User name is wrong";
                value = calTokenValue;
            } else if (calLex() != CAL_T_END) {
                reason = "Name is invalid";
            }
        } else if (t2 != CAL_T_END) {
            reason = "Name is invalid";
        }
    } else if (t == CAL_T_INT || t == CAL_T_DECIMAL) {
        reason = "Name cannot start with digits";
    } else if (t == CAL_T_CONST) {
        reason = "Name cannot be const string";
    } else if (t >= CAL_T_MON && t <= 10) {
        reason = "Name cannot be name of week";
    } else if (t >= CAL_T_JAN && t <= 22) {
        reason = "Name cannot be name of month";
    } else if (t >= CAL_T_YY && t <= CAL_T_ZZZZ) {
        reason = "Name cannot be reserved word";
    } else {
        reason = "Name is invalid";
    }
    pushed = 0;
    calLineNo = 1;
    if (!reason) {
        // Success hands out an empty text, not NULL. The buffer is shared, so the next call
        // overwrites the message.
        checkMessage[0] = '\0';
        *message = checkMessage;
        return 1;
    }
    std::string text = std::string(reason) + ": \"" + (value ? value : "") + "\"";
    std::snprintf(checkMessage, sizeof checkMessage, "%s", text.c_str());
    *message = checkMessage;
    return 0;
}

void calErrorWhere(char *buf, std::size_t size) {
    std::string out;
    if (calLineNo > 0) {
        int line = calLineNo;
        if (calTokenText[0] == '\0' || calTokenText[0] == '\n') --line;
        out += " line " + std::to_string(line);
    }
    if (calTokenText[0] != '\0') {
        std::size_t n = std::strcspn(calTokenText, "\n");
        // Quotes at most 20 characters of the token and 8 beyond it, which keeps the location
        // short enough for CAL_WHERE_SIZE.
        if (n > 20) n = 20;
        if (n > 0) {
            if (!out.empty()) out += ' ';
            out += " near \"";
            out.append(calTokenText, n);
            // Looks ahead with peek, so reporting an error consumes nothing.
            for (int k = 0; k < 8 && peek(k); ++k) out += static_cast<char>(peek(k));
            out += '"';
        }
    }
    if (!out.empty()) out += ": ";
    if (size > 0) std::snprintf(buf, size, "%s", out.c_str());
}

namespace {

void report(const char *text) {
    char where[CAL_WHERE_SIZE];
    // Must run before the resets below, because it reads both the pushback stack and the line
    // counter.
    calErrorWhere(where, sizeof where);
    std::snprintf(calErrMsg, CAL_ERRMSG_SIZE, "[error %d] %s %s", ++calParseErrors, where, text);
    pushed = 0;
    calLineNo = 1;
}

}  // namespace

void calExprError(const char *text) {
    report(text);
    // Replaces a class set earlier in the same parse, such as 2 for a bad month.
    calErrClass = 5;
    // Nodes still recorded are gone after this, so the parser must not touch or hand out pointers
    // to them.
    calFreeTrackedAllocs(&calExprAllocs);
}

void timeEventError(const char *text) {
    report(text);
    calErrClass = 5;
    calFreeTrackedAllocs(&timeEventAllocs);
}

void indexRangeError(const char *text) {
    // calErrClass stays unchanged here; indexRangeErrFlag carries the reason for this language.
    report(text);
    calFreeTrackedAllocs(&indexRangeAllocs);
}

}  // namespace qrn
