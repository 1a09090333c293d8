/*
 * Turns configuration text into logical lines, then cuts lines into words, bracketed values and
 * include paths. Bytes from a stream, a string, a descriptor or a BufFile pass through one
 * template, readLineBody, which folds white space, comments and continuations; finishLine then
 * trims the line and decides whether reading has ended. The line readers other than BufFile's, and
 * the word readers without a caller's buffer, return pointers into file-level buffers, so a result
 * lasts only until the same reader runs again. The word readers move the caller's cursor forward
 * as they go. Where a reader clears qnerrno first, a null result with it still clear means the
 * input ran out.
 */
#include "base/confread.h"

#include <sys/stat.h>
#include <unistd.h>

#include <strings.h>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/error.h"
#include "base/log.h"
#include "base/strutil.h"
#include "base/timetext.h"
#include "plat/fs.h"

namespace qrn {

namespace {

// The starting size of a line buffer. A line that fills it grows by kLineStep, so 4352 becomes
// 4864 bytes just before the byte that would leave no room for the NUL.
constexpr size_t kLineStart = 4352;
constexpr size_t kLineStep = 512;

// NUL is not white here, although kByteClass treats it so; loops over a C string therefore test
// for the end themselves.
bool isWhite(int c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

char *copyText(const char *s) {
    return putstr_(s);
}

// A growable malloc text.
struct Buf {
    // While p is set, len stays below size and p[len] holds the NUL. There is no destructor: the
    // memory lives until release or the next make, which lets bufFileGetLogicalLine lend a
    // BufFile's line to a local Buf.
    char *p = nullptr;
    size_t size = 0;
    size_t len = 0;
    // Zero selects doubling instead of a fixed increment.
    size_t step = kLineStep;

    // Frees the former text, so pointers handed out from it die here. n must be at least 1,
    // because the NUL is written at once.
    bool make(size_t n) {
        std::free(p);
        p = static_cast<char *>(std::malloc(n));
        size = p ? n : 0;
        len = 0;
        if (p) *p = '\0';
        return p != nullptr;
    }
    void release() {
        std::free(p);
        p = nullptr;
        size = len = 0;
    }
    // The next size for `need` bytes: `step` more at a time, or doubled when the step is 0.
    size_t grown(size_t need) const {
        // With step 0, size 512 and a need of 1100, the size goes 512, 1024, 2048. A Buf without
        // memory counts from kLineStep, since doubling zero would loop for ever.
        size_t want = size ? size : kLineStep;
        while (want < need) want = step ? want + step : want * 2;
        return want;
    }
    bool put(char c) {
        // Two bytes are needed: the character and the NUL after it.
        if (len + 2 > size) {
            size_t want = grown(len + 2);
            char *q = static_cast<char *>(std::realloc(p, want));
            // The failed realloc leaves the old block alone and p still points to it, so the
            // caller can release it.
            if (q == nullptr) return false;
            p = q;
            size = want;
        }
        p[len++] = c;
        p[len] = '\0';
        return true;
    }
    // s must not point into this Buf's own text: realloc may move the block before the copy is
    // made.
    bool append(const char *s, size_t n) {
        if (len + n + 1 > size) {
            size_t want = grown(len + n + 1);
            char *q = static_cast<char *>(std::realloc(p, want));
            if (q == nullptr) return false;
            p = q;
            size = want;
        }
        std::memcpy(p + len, s, n);
        len += n;
        p[len] = '\0';
        return true;
    }
};

// Eof stands for a negative byte of either kind, including the -2 that bufFileGetc gives at its
// limit.
enum class LineEnd { Newline, Eof, Full };

// A Buf's text held in locals while a line is read: stores through a char pointer may alias any
// object in memory, so a Buf's fields would be reloaded after every byte.
struct Sink {
    // From construction until back, the Sink is the one that knows where the block is; the Buf's
    // pointer may already be stale after a realloc.
    char *p;
    size_t len, size, step;
    // False when no Buf was given, as for a reader that wants no raw text; store then skips this
    // sink.
    bool on;

    explicit Sink(Buf *b)
        : p(b ? b->p : nullptr),
          len(b ? b->len : 0),
          size(b ? b->size : 0),
          step(b ? b->step : 0),
          on(b != nullptr) {}
    // Buf::put's growth, without the NUL (written once at the end).
    bool add(char c) {
        // Growing while one byte is still free keeps len below size after the store, which leaves
        // back its place for the NUL. One step is enough because a single byte is added.
        if (len + 1 >= size) [[unlikely]] {
            size_t grow = step ? step : (size ? size : kLineStep);
            char *q = static_cast<char *>(std::realloc(p, size + grow));
            if (q == nullptr) return false;
            p = q;
            size += grow;
        }
        p[len++] = c;
        return true;
    }
    // Needed after a failure too: without it the Buf would keep a pointer that an earlier realloc
    // has freed. The step is not copied because add does not change it.
    void back(Buf *b) const {
        if (b == nullptr) return;
        b->p = p;
        b->len = len;
        b->size = size;
        if (p != nullptr) p[len] = '\0';
    }
};

// What the line machine does with a byte: most bytes are simply stored. A NUL byte would end
// the stored text early, so it counts as white space like the other control bytes.
enum : unsigned char { kPlain, kWhite, kNewline, kQuote, kHash, kBackslash };

// Bytes not named here stay 0, which is kPlain, so kPlain must remain the first enumerator.
constexpr auto kByteClass = [] {
    std::array<unsigned char, 256> t{};
    t[' '] = t['\t'] = t['\v'] = t['\f'] = t['\r'] = t['\0'] = kWhite;
    t['\n'] = kNewline;
    t['"'] = kQuote;
    t['#'] = kHash;
    t['\\'] = kBackslash;
    return t;
}();

// The logical-line machine shared by every line reader. `get` yields the next byte or a negative
// value at the end. Full means a buffer could not grow: the line is not complete.
template <class Get>
LineEnd readLineBody(Get &get, Sink &line, Sink &raw, int *lineNum, int flag) {
    // Starts afresh for each logical line and matters only for '#': the text a "b#c" #d keeps the
    // first '#' and loses the part from the second.
    bool inQuotes = false;
    const bool sjis = shiftJisInputOn() != 0;
    int pending = -1;  // a byte read ahead after a lone Shift-JIS lead byte
    // The line gets the folded byte, the raw text the byte as it was read. Either one failing to
    // grow makes the whole line Full.
    auto store = [&](char c, int rawChar) {
        if (!line.add(c)) return false;
        return !raw.on || raw.add(static_cast<char>(rawChar));
    };
    for (;;) {
        int c = pending >= 0 ? pending : get();
        pending = -1;
        if (c < 0) return LineEnd::Eof;
        // Tested before the byte classes, because a second byte can have the code of a backslash:
        // the pair 0x95 0x5C is one character, not an escape.
        if (sjis && isSjisLeadByte(c)) [[unlikely]] {
            // The second byte of a two-byte character is never a separator or an escape.
            if (!store(static_cast<char>(c), c)) return LineEnd::Full;
            int d = get();
            if (d >= 0 && isSjisTrailByte(d)) {
                if (!store(static_cast<char>(d), d)) return LineEnd::Full;
            } else {
                // The byte after a lone lead is taken as an ordinary one on the next turn, so a
                // newline there still ends the line.
                pending = d < 0 ? -1 : d;
                if (d < 0) return LineEnd::Eof;
            }
            continue;
        }
        switch (kByteClass[static_cast<unsigned char>(c)]) {
            case kPlain:
                break;
            case kWhite:
                // The raw text keeps a tab as a tab, but a NUL becomes a blank in both texts,
                // otherwise string functions would stop at it.
                if (!store(' ', c ? c : ' ')) return LineEnd::Full;
                continue;
            case kNewline:
                // The newline is counted but stored in neither text.
                if (lineNum) ++*lineNum;
                return LineEnd::Newline;
            case kQuote:
                inQuotes = !inQuotes;
                break;
            case kHash:
                // Without the flag '#' is ordinary text, which getNextLineFilterInclude relies on
                // to see #include lines.
                if (!flag || inQuotes) break;
                // The comment is dropped up to its newline, from the raw text as well. A backslash
                // at its end does not continue the line, since nothing in the comment is examined
                // but the newline.
                for (;;) {
                    c = get();
                    if (c < 0) return LineEnd::Eof;
                    if (c == '\n') {
                        if (lineNum) ++*lineNum;
                        return LineEnd::Newline;
                    }
                }
            case kBackslash: {
                // Without the flag the backslash is stored and the newline after it ends the line;
                // joinContinuedLines does the joining later for such callers.
                if (!flag) break;
                int d = get();
                if (d < 0) return LineEnd::Eof;
                if (d == '\n') {
                    if (lineNum) ++*lineNum;
                    if (!store(' ', d)) return LineEnd::Full;
                    continue;
                }
                // A backslash before other white space is dropped and one blank stays.
                if (isWhite(d) || d == '\0') {
                    if (!store(' ', d ? d : ' ')) return LineEnd::Full;
                    continue;
                }
                // Other escapes keep their backslash and the next byte skips the switch, so \#
                // starts no comment and \" leaves inQuotes as it was.
                if (!store('\\', '\\')) return LineEnd::Full;
                // The escaped byte is looked at again: it may begin a two-byte character.
                if (sjis && isSjisLeadByte(d)) {
                    pending = d;
                    continue;
                }
                if (!store(static_cast<char>(d), d)) return LineEnd::Full;
                continue;
            }
        }
        if (!store(static_cast<char>(c), c)) return LineEnd::Full;
    }
}

template <class Get>
LineEnd readLine(Get &get, Buf &line, Buf *raw, int *lineNum, int flag) {
    // The sinks borrow the buffers for one line, and both are handed back whatever the outcome,
    // Full included.
    Sink l(&line), r(raw);
    LineEnd end = readLineBody(get, l, r, lineNum, flag);
    l.back(&line);
    r.back(raw);
    return end;
}

// Trims the line and applies the end-of-stream rules. Returns false when the line ends reading.
bool finishLine(Buf &line, LineEnd end, int *lineNum, bool countLast) {
    // The length before trimming tells an empty line from one made of blanks, which the rules at
    // the end of the stream treat differently.
    size_t full = line.len;
    while (line.len > 0 && line.p[line.len - 1] == ' ') --line.len;
    bool allBlank = line.len == 0;  // the trim took every byte
    // A line of blanks is returned as " " and an empty one as "", so the caller can still tell
    // them apart.
    if (line.len == 0 && full > 0) line.len = 1;
    line.p[line.len] = '\0';
    if (end == LineEnd::Eof) {
        // At the end of the stream, no bytes or two and more blanks end the reading, while exactly
        // one blank still counts as a line. A last line without a newline is returned, and the
        // call after it finds nothing and ends.
        if (full == 0 || (allBlank && full >= 2)) return false;
        // scanLogicalLine counts a last line that has no newline; the string, descriptor and
        // BufFile readers pass false and leave the number alone.
        if (countLast && lineNum) ++*lineNum;
    }
    return true;
}

// Looking for blanks alone is enough, because readLineBody has stored other single-byte white
// space as ' '. An empty line counts as blank.
bool blankLine(const char *s) {
    for (; *s; ++s)
        if (*s != ' ') return false;
    return true;
}

// One buffer for each kind of line reader, so reading from a string does not disturb a line that
// came from a stream.
Buf g_scanLine, g_scanRaw;
Buf g_strLine;
Buf g_fdLine;

// fdGetc's one read buffer.
char g_fdBuf[32768];
// The bytes from g_fdPos up to g_fdCount are read but not yet handed out; equal values mean the
// buffer is empty.
int g_fdPos = 0;
int g_fdCount = 0;
// The file the buffer was filled from (see fdBufferIsFor).
int g_fdOwner = -1;
dev_t g_fdDev = 0;
ino_t g_fdIno = 0;
// The descriptor's offset just after the last fill, or -1 where it cannot seek, as with a pipe.
off_t g_fdOffset = -1;

// The test is only that stat succeeds; the file is not opened.
bool canExamine(const char *path) {
    struct stat st;
    return plat::fsStat(path, &st) == 0;
}

// Fixed word buffers: each limits the length of one word, and the next call of its reader
// overwrites it.
char g_token[4096];
char g_listToken[4608];
char g_bracketToken[4096];
char g_leadToken[4096];
char g_setToken[4608];
char g_quotedWord[2048];
Buf g_setHeap;
Buf g_noBlanks;
Buf g_enclosedWord;
Buf g_joined;
// Each value reader has its own value buffer, and the nested and lead-keeping readers their own
// word buffers, so that no reader changes a result that another one handed out.
Buf g_enclosedValue;
Buf g_nestedValue;
Buf g_leadValue;
char g_nestedWord[4096];
char g_leadValueWord[4096];

// Copies the next word (characters for which `stop` is false) into buf, at most size-1 chars.
template <class Stop>
char *scanWord(char **cursor, char *buf, size_t size, bool skipLead, Stop stop) {
    // A word longer than size-1 is split, not cut: the cursor stops at the first character that
    // was not copied, and the next call returns the rest. When nothing is found the result is
    // null, buf is "" and the cursor is past the white space skipped.
    if (cursor == nullptr || *cursor == nullptr || buf == nullptr || size == 0) return nullptr;
    char *p = *cursor;
    size_t n = 0;
    if (skipLead)
        while (*p && isWhite(static_cast<unsigned char>(*p))) ++p;
    while (*p && !stop(static_cast<unsigned char>(*p)) && n + 1 < size) buf[n++] = *p++;
    buf[n] = '\0';
    *cursor = p;
    return n ? buf : nullptr;
}

char *bracketWord(char **cursor, char *buf, size_t size) {
    if (cursor == nullptr || *cursor == nullptr || buf == nullptr || size == 0) return nullptr;
    char *p = *cursor;
    while (*p && isWhite(static_cast<unsigned char>(*p))) ++p;
    size_t n = 0;
    // White space inside brackets is left out instead of ending the word, so "a[1, 2] b" yields
    // "a[1,2]" and then "b". With an unclosed '[' the word runs on to the end of the text or of
    // the buffer.
    int depth = 0;
    while (*p && n + 1 < size) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (isWhite(c)) {
            if (depth == 0) break;
            ++p;
            continue;
        }
        if (c == '[') ++depth;
        // A ']' with no '[' before it is kept as text; the test stops the depth from going
        // negative.
        if (c == ']' && depth > 0) --depth;
        buf[n++] = *p++;
    }
    buf[n] = '\0';
    *cursor = p;
    return n ? buf : nullptr;
}

// The next word with the white space in front of it, at most size-1 characters. When the lead
// and the word do not fit together, only the last blanks of the lead are kept: the word is
// never lost behind its lead.
char *keepLeadWord(char **cursor, char *buf, size_t size) {
    if (cursor == nullptr || *cursor == nullptr || buf == nullptr || size < 2) return nullptr;
    char *p = *cursor;
    const size_t cap = size - 1;
    char *lead = p;
    while (*p && isWhite(static_cast<unsigned char>(*p))) ++p;
    size_t leadLen = static_cast<size_t>(p - lead);
    size_t wordLen = 0;
    while (p[wordLen] && !isWhite(static_cast<unsigned char>(p[wordLen])) && wordLen < cap)
        ++wordLen;
    // Only white space was left. The cursor moves past it, so a further call ends at once.
    if (wordLen == 0) {
        *cursor = p;
        buf[0] = '\0';
        return nullptr;
    }
    // With cap 4095, a lead of 200 and a word of 4000, 95 blanks are kept. wordLen is at most cap,
    // so the subtraction cannot wrap.
    size_t keep = leadLen < cap - wordLen ? leadLen : cap - wordLen;
    std::memcpy(buf, p - keep, keep);
    std::memcpy(buf + keep, p, wordLen);
    buf[keep + wordLen] = '\0';
    *cursor = p + wordLen;
    return buf;
}

// A reader's own copy of a plain word; NULL with qnerrno 23.
char *ownCopy(Buf &v, const char *w) {
    // The old value is freed before the copy, so w must not lie in v; the callers pass a word from
    // a separate array.
    v.release();
    v.step = kLineStep;
    if (!v.make(std::strlen(w) + 1) || !v.append(w, std::strlen(w))) {
        v.release();
        qnerrno = QNE_NO_MEM;
        return nullptr;
    }
    return v.p;
}

// For close ']', "a]b" and "a]]" are true but "a]" is not: a close character is accepted only at
// the very end of a word.
bool hasCloseInside(const char *w, char close) {
    for (const char *q = w; *q; ++q)
        if (*q == close && q[1] != '\0') return true;
    return false;
}

// Makes the value buffer afresh for a value whose first word is `first` (512 bytes or twice the
// word's length); false with qnerrno 23.
bool startValue(Buf &v, const char *first) {
    // Only makes room; the caller adds the text. A first word of 100 characters gets 512 bytes,
    // one of 300 gets 600.
    size_t flen = std::strlen(first);
    v.release();
    v.step = 0;  // doubles as words are added
    if (!v.make(flen * 2 > 512 ? flen * 2 : 512)) {
        qnerrno = QNE_NO_MEM;
        return false;
    }
    return true;
}

}  // namespace

// ---- logical lines ------------------------------------------------------------------------------

char *scanLogicalLine(FILE *fp, int *lineNum, int confFormat, char **raw, int rawFlag) {
    // Cleared first so that a null result can be read: still clear at the end of the stream or for
    // a null fp, QNE_NO_MEM when memory failed.
    qnerrno = QNE_NO_ERR;
    // The line and raw text of the previous call end here, so a caller that needs them longer must
    // copy them first.
    g_scanLine.release();
    g_scanRaw.release();
    if (!g_scanLine.make(kLineStart) || (rawFlag && !g_scanRaw.make(kLineStart))) {
        g_scanLine.release();
        g_scanRaw.release();
        qnerrno = QNE_NO_MEM;
        return nullptr;
    }
    if (fp == nullptr) {
        g_scanLine.release();
        g_scanRaw.release();
        return nullptr;
    }
    // One lock for the whole line, and stdio's own buffer read in place: the stream is left
    // exactly where getc would leave it, for the readers that go on with it.
    ::flockfile(fp);
    auto get = [fp]() { return getc_unlocked(fp); };
    LineEnd end = readLine(get, g_scanLine, rawFlag ? &g_scanRaw : nullptr, lineNum, confFormat);
    ::funlockfile(fp);
    if (end == LineEnd::Full) {
        g_scanLine.release();
        g_scanRaw.release();
        qnerrno = QNE_NO_MEM;
        return nullptr;
    }
    if (!finishLine(g_scanLine, end, lineNum, true)) {
        g_scanLine.release();
        g_scanRaw.release();
        return nullptr;
    }
    // The raw text is not trimmed and does not pass through finishLine. *raw is written only when
    // a line is returned.
    if (rawFlag && raw != nullptr) *raw = g_scanRaw.p;
    return g_scanLine.p;
}

char *scanLogicalLineF(FILE *fp, int *lineNum, int confFormat) {
    return scanLogicalLine(fp, lineNum, confFormat, nullptr, 0);
}

// Skipped blank lines still advance *lineNum, so it stays in step with the input.
char *getNextLogicalLine(FILE *fp, int *lineNum, int confFormat) {
    for (;;) {
        char *line = scanLogicalLineF(fp, lineNum, confFormat);
        if (line == nullptr || !blankLine(line)) return line;
    }
}

char *getLogicalLine(FILE *fp, int confFormat) {
    // Keeps running from call to call and is not handed to the caller; getNextLogicalLine is the
    // one to use when line numbers matter.
    static int lineNum = 0;
    return getNextLogicalLine(fp, &lineNum, confFormat);
}

int strCursorGetc(char **cursor) {
    // The cursor stays on the NUL, so further calls keep returning -1. The cast below keeps bytes
    // from 0x80 up from looking negative, which would read as the end.
    if (cursor == nullptr || *cursor == nullptr || **cursor == '\0') return -1;
    return static_cast<unsigned char>(*(*cursor)++);
}

char *getNextLogicalLineStr(char **cursor, int *lineNum, int confFormat) {
    qnerrno = QNE_NO_ERR;
    // The previous line is freed here, so the cursor must not walk through text that this function
    // returned.
    if (!g_strLine.make(kLineStart)) {
        qnerrno = QNE_NO_MEM;
        return nullptr;
    }
    auto get = [cursor]() { return strCursorGetc(cursor); };
    LineEnd end = readLine(get, g_strLine, nullptr, lineNum, confFormat);
    if (end == LineEnd::Full) {
        qnerrno = QNE_NO_MEM;
        return nullptr;
    }
    // The cursor has moved past the newline by now, ready for the next call.
    if (!finishLine(g_strLine, end, lineNum, false)) return nullptr;
    return g_strLine.p;
}

char *getNextNonBlankLineStr(char **cursor, int *lineNum, int confFormat) {
    for (;;) {
        char *line = getNextLogicalLineStr(cursor, lineNum, confFormat);
        if (line == nullptr || !blankLine(line)) return line;
    }
}

namespace {

// Whether what fdGetc holds was read from the file now open on `fd`: the same descriptor, the
// same file, and the descriptor's offset where the last read left it. A file closed and another
// opened on the same number fails one of these.
bool fdBufferIsFor(int fd) {
    if (g_fdOwner != fd) return false;
    struct stat st;
    if (::fstat(fd, &st) != 0 || st.st_dev != g_fdDev || st.st_ino != g_fdIno) return false;
    off_t at = ::lseek(fd, 0, SEEK_CUR);
    // A descriptor that cannot seek gives a negative offset both times; then the number, device
    // and inode alone decide.
    return at < 0 ? g_fdOffset < 0 : at == g_fdOffset;
}

void fdBufferClaim(int fd) {
    // Unread bytes of the same file are kept, so consecutive calls go on where the last line
    // ended. Otherwise they are dropped, which keeps one file's bytes out of another's lines.
    if (g_fdPos < g_fdCount && fdBufferIsFor(fd)) return;
    g_fdPos = g_fdCount = 0;
    g_fdOwner = -1;
}

}  // namespace

int fdGetc(int fd) {
    // Comparing the number is cheap enough for every byte; the full check costs system calls and
    // is made once per call of getNextLogicalLineFd.
    if (g_fdPos < g_fdCount && g_fdOwner != fd) fdBufferClaim(fd);
    if (g_fdPos >= g_fdCount) {
        ssize_t n;
        do {
            n = ::read(fd, g_fdBuf, sizeof g_fdBuf);
        } while (n < 0 && errno == EINTR);
        g_fdPos = 0;
        g_fdCount = n > 0 ? static_cast<int>(n) : 0;
        g_fdOwner = -1;
        // The end and a read error both give -1, and the owner has been cleared, so nothing stale
        // can be matched later.
        if (n <= 0) return -1;
        struct stat st;
        if (::fstat(fd, &st) == 0) {
            g_fdOwner = fd;
            g_fdDev = st.st_dev;
            g_fdIno = st.st_ino;
            // Taken after the read, because fdBufferIsFor compares it with the current offset: a
            // seek made elsewhere changes that and discards the buffer.
            g_fdOffset = ::lseek(fd, 0, SEEK_CUR);
        }
    }
    return static_cast<unsigned char>(g_fdBuf[g_fdPos++]);
}

char *getNextLogicalLineFd(FILE *fp, int *lineNum, int confFormat) {
    if (fp == nullptr) return nullptr;
    // Reads go to the descriptor beneath the stream and bypass stdio's buffer, up to 32768 bytes
    // ahead. A getc on the same stream would not see those bytes, so do not mix this with
    // scanLogicalLine on one fp.
    int fd = fileno(fp);
    fdBufferClaim(fd);
    for (;;) {
        qnerrno = QNE_NO_ERR;
        if (!g_fdLine.make(kLineStart)) {
            qnerrno = QNE_NO_MEM;
            return nullptr;
        }
        auto get = [fd]() { return fdGetc(fd); };
        LineEnd end = readLine(get, g_fdLine, nullptr, lineNum, confFormat);
        if (end == LineEnd::Full) {
            qnerrno = QNE_NO_MEM;
            return nullptr;
        }
        if (!finishLine(g_fdLine, end, lineNum, false)) return nullptr;
        if (!blankLine(g_fdLine.p)) return g_fdLine.p;
    }
}

// ---- BufFile ------------------------------------------------------------------------------------

BufFile *bufFileOpen(const char *path, const char *mode, int bufSize, long startOffset,
                     long limit) {
    if (path == nullptr || mode == nullptr || bufSize < 0) return nullptr;
    if (bufSize == 0) bufSize = 32768;
    // The zeroed block lets bufFileFree clean up after a failure at any later step, since fields
    // not yet set are null.
    BufFile *bf = static_cast<BufFile *>(std::calloc(1, sizeof(BufFile)));
    if (bf == nullptr) return nullptr;
    bf->path = copyText(path);
    bf->buf = static_cast<char *>(std::malloc(static_cast<size_t>(bufSize)));
    bf->line = static_cast<char *>(std::malloc(kLineStart));
    if (bf->path == nullptr || bf->buf == nullptr || bf->line == nullptr) {
        bufFileFree(bf);
        return nullptr;
    }
    bf->bufSize = bufSize;
    bf->lineSize = static_cast<int>(kLineStart);
    bf->startOffset = startOffset;
    // The limit counts bytes handed out from startOffset on: a start of 50 and a limit of 100
    // cover offsets 50 to 149. A limit below 1 means no limit.
    bf->limit = limit;
    bf->fp = plat::fsFopen(path, mode);
    if (bf->fp == nullptr) {
        bufFileFree(bf);
        return nullptr;
    }
    if (startOffset > 0 && std::fseek(bf->fp, startOffset, SEEK_SET) != 0) {
        bufFileFree(bf);
        return nullptr;
    }
    return bf;
}

int bufFileGetc(BufFile *bf) {
    if (bf == nullptr || bf->fp == nullptr) return -1;
    // -2 marks the limit and -1 the end of the data. Both are negative, so the line machine stops
    // at either, while callers can tell them apart.
    if (bf->limit >= 1 && bf->bytesRead >= bf->limit) return -2;
    if (bf->pos >= bf->count) {
        // This may read beyond the limit; only the count of bytes handed out is held to it.
        size_t n = std::fread(bf->buf, 1, static_cast<size_t>(bf->bufSize), bf->fp);
        bf->pos = 0;
        bf->count = static_cast<int>(n);
        if (n == 0) return -1;
    }
    ++bf->bytesRead;
    return static_cast<unsigned char>(bf->buf[bf->pos++]);
}

char *bufFileGetLogicalLine(BufFile *bf, int *lineNum, int confFormat, int *end) {
    if (bf == nullptr) return nullptr;
    qnerrno = QNE_NO_ERR;
    // Borrows the line memory of bf for this call instead of allocating for each line.
    Buf line;
    line.p = bf->line;
    line.size = static_cast<size_t>(bf->lineSize);
    for (;;) {
        line.len = 0;
        line.p[0] = '\0';
        bool realEnd = false;
        auto get = [bf, &realEnd]() {
            int c = bufFileGetc(bf);
            // Stopping at the limit does not count as the end, so *end stays as it was in that
            // case.
            if (c == -1) realEnd = true;
            return c;
        };
        LineEnd how = readLine(get, line, nullptr, lineNum, confFormat);
        // Stored back before any return, because growing may have moved the block and freed the
        // one bf knew.
        bf->line = line.p;
        bf->lineSize = line.size > INT32_MAX ? INT32_MAX : static_cast<int>(line.size);
        if (how == LineEnd::Full) {
            qnerrno = QNE_NO_MEM;
            return nullptr;
        }
        if (!finishLine(line, how, lineNum, false)) {
            if (realEnd && end != nullptr) *end = 1;
            return nullptr;
        }
        // A last line without a newline is returned with *end untouched; the next call finds
        // nothing and sets it.
        if (!blankLine(line.p)) return line.p;
        // Reached for the single blank that finishLine lets through at the end; without this test
        // the loop would read once more.
        if (how == LineEnd::Eof) {
            if (realEnd && end != nullptr) *end = 1;
            return nullptr;
        }
    }
}

char *bufFileGetWord(BufFile *bf, char *buf, int size, int *lineNum, int *end) {
    if (bf == nullptr || buf == nullptr || size <= 0) return nullptr;
    int c;
    for (;;) {
        c = bufFileGetc(bf);
        if (c == '\n') {
            if (lineNum) ++*lineNum;
            continue;
        }
        if (c == '\t' || c == ' ') continue;
        // Other bytes begin a word, a carriage return among them: only blank, tab and newline
        // separate words here.
        break;
    }
    if (c < 0) {
        if (c == -1 && end != nullptr) *end = 1;
        buf[0] = '\0';
        return nullptr;
    }
    int n = 0;
    while (c >= 0 && c != '\n' && c != '\t' && c != ' ') {
        // Characters that do not fit are read and dropped, so a long word is cut, whereas scanWord
        // would give the rest as another word.
        if (n + 1 < size) buf[n++] = static_cast<char>(c);
        c = bufFileGetc(bf);
    }
    // The separator after the word has been consumed, so its newline must be counted now.
    if (c == '\n' && lineNum) ++*lineNum;
    buf[n] = '\0';
    return buf;
}

int bufFileRead(BufFile *bf, char *buf, int count, int *lineNum, int *end) {
    if (bf == nullptr || buf == nullptr || count <= 0) return 0;
    int n = 0;
    int c = 0;
    // The count is tested first, so no byte is taken from bf without a place to store it.
    while (n < count && (c = bufFileGetc(bf)) >= 0) {
        buf[n++] = static_cast<char>(c);
        if (c == '\n' && lineNum) ++*lineNum;
    }
    // *end is set only when nothing was read; a short count comes first and the end on the next
    // call. No NUL is added to buf.
    if (n == 0 && c == -1 && end != nullptr) *end = 1;
    return n;
}

// Calling it again does nothing. Afterwards bufFileGetc returns -1 even if bytes are still
// buffered.
void bufFileClose(BufFile *bf) {
    if (bf != nullptr && bf->fp != nullptr) {
        std::fclose(bf->fp);
        bf->fp = nullptr;
    }
}

void bufFileFree(BufFile *bf) {
    if (bf == nullptr) return;
    bufFileClose(bf);
    std::free(bf->path);
    std::free(bf->buf);
    std::free(bf->line);
    std::free(bf);
}

// ---- section-body lines -------------------------------------------------------------------------

char *joinContinuedLines(char *line, FILE *fp, int *lineNum) {
    g_joined.release();
    g_joined.step = 0;  // doubles
    if (!g_joined.make(4096)) {
        qnerrno = QNE_NO_MEM;
        return nullptr;
    }
    // Copied before anything more is read: line usually points into g_scanLine, which
    // scanLogicalLineF frees on its next call.
    if (line != nullptr && !g_joined.append(line, std::strlen(line))) {
        qnerrno = QNE_NO_MEM;
        return nullptr;
    }
    for (;;) {
        size_t n = g_joined.len;
        size_t at;
        // scanLogicalLineF trims trailing blanks and turns a carriage return into one, so a
        // backslash followed by either still continues its line. The second test serves text that
        // came from elsewhere.
        if (n >= 1 && g_joined.p[n - 1] == '\\')
            at = n - 1;
        else if (n >= 2 && g_joined.p[n - 2] == '\\' && g_joined.p[n - 1] == '\r')
            at = n - 2;
        else
            break;
        g_joined.p[at] = ' ';
        g_joined.len = at + 1;
        g_joined.p[g_joined.len] = '\0';
        char *next = scanLogicalLineF(fp, lineNum, 0);
        if (next == nullptr) {
            // scanLogicalLineF cleared qnerrno first, so 23 can only come from this read. Any
            // other null is the end of the stream, and what has been joined is the result.
            if (qnerrno == 23) return nullptr;
            break;
        }
        if (!g_joined.append(next, std::strlen(next))) {
            qnerrno = QNE_NO_MEM;
            return nullptr;
        }
    }
    return g_joined.p;
}

char *getNextLineFilterInclude(FILE *fp, int *lineNum, int, const char *fileName, int *included,
                               int *warned) {
    for (;;) {
        // The flag is 0 so that '#' survives and #include lines can be recognised below.
        char *line = scanLogicalLineF(fp, lineNum, 0);
        if (line == nullptr) return nullptr;
        line = joinContinuedLines(line, fp, lineNum);
        if (line == nullptr) return nullptr;
        while (*line && isWhite(static_cast<unsigned char>(*line))) ++line;
        if (*line == '\0') continue;
        if (*line != '#') {
            // The cut is made at the first '#', quoted or not, and blanks in front of it stay. The
            // line cannot become empty, as its first character is not '#'.
            if (char *hash = std::strchr(line, '#')) *hash = '\0';
            return line;
        }
        char *cur = line;
        // Fifteen characters are enough: a longer word is cut short but cannot equal the eight of
        // "#include".
        char word[16];
        char *first = getNextTokenInto(&cur, word, sizeof word);
        if (first != nullptr && ::strcasecmp(first, "#include") == 0 &&
            (*cur == '\0' || isWhite(static_cast<unsigned char>(*cur)))) {
            int ln = lineNum ? *lineNum : 0;
            // Only the message depends on *included. The line is dropped in both cases and the
            // loop goes on; *warned is set but not cleared here.
            if (included != nullptr && *included == 1)
                qn_log(LOG_ERR,
                       "%s: %s around line %d: Cannot use #include syntax in a file that is "
                       "already included in configuration. #include line ignored.",
                       "getNextLineFilterInclude()", fileName ? fileName : "", ln);
            else
                qn_log(LOG_ERR,
                       "%s: %s around line %d: All configuration #include lines must come "
                       "before any sections in the configuration file. #include line ignored.",
                       "getNextLineFilterInclude()", fileName ? fileName : "", ln);
            if (warned != nullptr) *warned = 1;
        }
    }
}

// ---- word scanners ------------------------------------------------------------------------------

char *getNextToken(char **cursor) {
    return scanWord(cursor, g_token, sizeof g_token, true, [](int c) { return isWhite(c); });
}

char *getNextTokenInto(char **cursor, char *buf, int size) {
    if (buf == nullptr || size <= 0) return nullptr;
    return scanWord(cursor, buf, static_cast<size_t>(size), true, [](int c) { return isWhite(c); });
}

char *getNextListToken(char **cursor) {
    // Commas and brackets end a word but are not skipped: from "a,b" the first call gives "a", and
    // the next returns null at the comma until the caller steps over it.
    return scanWord(cursor, g_listToken, sizeof g_listToken, true,
                    [](int c) { return isWhite(c) || c == ',' || c == '[' || c == ']'; });
}

char *getNextBracketToken(char **cursor) {
    return bracketWord(cursor, g_bracketToken, sizeof g_bracketToken);
}

char *getNextBracketTokenInto(char **cursor, char *buf, int size) {
    if (buf == nullptr || size <= 0) return nullptr;
    return bracketWord(cursor, buf, static_cast<size_t>(size));
}

char *getNextTokenKeepLead(char **cursor) {
    return keepLeadWord(cursor, g_leadToken, sizeof g_leadToken);
}

char *getNextSetToken(char **cursor, const char *seps) {
    // With no separators the whole rest of the text is one word, up to the size of the buffer.
    if (seps == nullptr) seps = "";
    if (cursor == nullptr || *cursor == nullptr) return nullptr;
    while (**cursor && std::strchr(seps, **cursor)) ++*cursor;
    return scanWord(cursor, g_setToken, sizeof g_setToken, false,
                    [seps](int c) { return std::strchr(seps, c) != nullptr; });
}

char *getNextSetTokenHeap(char **cursor, const char *seps) {
    if (seps == nullptr) seps = "";
    if (cursor == nullptr || *cursor == nullptr) return nullptr;
    g_setHeap.step = kLineStep;
    // Grows with the word, so there is no length limit as in getNextSetToken. The memory stays
    // with g_setHeap: the caller must not free it, and the next call does.
    if (!g_setHeap.make(4608)) {
        qnerrno = QNE_NO_MEM;
        return nullptr;
    }
    char *p = *cursor;
    while (*p && std::strchr(seps, *p)) ++p;
    while (*p && !std::strchr(seps, *p)) {
        if (!g_setHeap.put(*p)) {
            // The cursor has not been moved yet, so after a failure the caller's position is
            // unchanged.
            g_setHeap.release();
            qnerrno = QNE_NO_MEM;
            return nullptr;
        }
        ++p;
    }
    *cursor = p;
    return g_setHeap.len ? g_setHeap.p : nullptr;
}

char *getNextQuotedWord(char **cursor, const char *quotes) {
    if (cursor == nullptr || *cursor == nullptr) return nullptr;
    if (quotes == nullptr) quotes = "";
    char *p = *cursor;
    while (*p == ' ' || *p == '\t') ++p;
    if (*p == '\0') {
        *cursor = p;
        return nullptr;
    }
    const size_t cap = sizeof g_quotedWord - 1;
    if (std::strchr(quotes, *p) != nullptr) {
        char *rest = p + 1;
        char *closeAt = nullptr;
        // The characters of quotes are tried in their order and the first one found later in the
        // text closes the word. With quotes "' the text "it's" gives it's.
        for (const char *q = quotes; *q && closeAt == nullptr; ++q) closeAt = std::strchr(rest, *q);
        bool blank = true;
        for (char *s = rest; closeAt && s < closeAt; ++s)
            if (*s != ' ' && *s != '\t') blank = false;
        // An unclosed, empty or all-blank quotation is an error, and the cursor stays on the
        // opening quote.
        if (closeAt == nullptr || closeAt == rest || blank) {
            qnerrno = QNE_BAD_STRING;
            return nullptr;
        }
        size_t n = static_cast<size_t>(closeAt - rest);
        // An over-long quoted word is cut to 2047 characters, but the cursor still goes past the
        // closing quote, so the excess is lost.
        if (n > cap) n = cap;
        std::memcpy(g_quotedWord, rest, n);
        g_quotedWord[n] = '\0';
        *cursor = closeAt + 1;
        return g_quotedWord;
    }
    size_t n = 0;
    // An unquoted word also ends at a quote character, which is left for the next call: ab"cd"
    // gives ab, then cd.
    while (*p && *p != ' ' && std::strchr(quotes, *p) == nullptr && n < cap)
        g_quotedWord[n++] = *p++;
    g_quotedWord[n] = '\0';
    *cursor = p;
    return g_quotedWord;
}

// ---- bracketed values ---------------------------------------------------------------------------

char *getNextEnclosedValue(char **cursor, char open, char close) {
    if (cursor == nullptr || *cursor == nullptr) return nullptr;
    qnerrno = QNE_NO_ERR;
    // As large as all the remaining text, so no word can be split by the buffer.
    size_t wsize = std::strlen(*cursor) + 512;
    g_enclosedWord.release();
    if (!g_enclosedWord.make(wsize)) {
        qnerrno = QNE_ALLOC;
        return nullptr;
    }
    char *word = g_enclosedWord.p;
    int wcap = static_cast<int>(wsize);
    if (getNextTokenInto(cursor, word, wcap) == nullptr) return nullptr;
    // A plain word is returned from the word buffer itself, without a copy into g_enclosedValue.
    if (word[0] != open) return word;
    char *first = word + 1;
    // The open character stands alone, as in "[ a b ]", so the value starts with the next word.
    if (*first == '\0') {
        if (getNextTokenInto(cursor, word, wcap) == nullptr) {
            qnerrno = QNE_CONF_SYNTAX;
            return nullptr;
        }
        first = word;
    }
    Buf &v = g_enclosedValue;
    if (!startValue(v, first)) return nullptr;
    if (!v.append(first, std::strlen(first))) {
        v.release();
        qnerrno = QNE_NO_MEM;
        return nullptr;
    }
    // Call it only right after w was appended: it removes the close character by shortening v by
    // one. For "[]" that leaves "", an empty value and not an error.
    auto finishWord = [&](const char *w) -> int {  // 1 done, 0 go on, -1 syntax
        if (hasCloseInside(w, close)) return -1;
        size_t n = std::strlen(w);
        if (n > 0 && w[n - 1] == close) {
            v.p[--v.len] = '\0';
            return 1;
        }
        return 0;
    };
    int r = finishWord(first);
    if (r == 1) return v.p;
    while (r == 0) {
        if (getNextTokenInto(cursor, word, wcap) == nullptr) break;
        // Checked before the joining blank is added, so "[a b ]" gives "a b" without a trailing
        // blank.
        if (word[0] == close && word[1] == '\0') return v.p;
        size_t n = std::strlen(word);
        // The increment is larger than the word and its blank, so one step suffices.
        v.step = n + 512;
        if (!v.put(' ') || !v.append(word, n)) {
            v.release();
            qnerrno = QNE_NO_MEM;
            return nullptr;
        }
        r = finishWord(word);
        if (r == 1) return v.p;
    }
    // Reached when the words run out or a close character stands inside a word. The cursor has
    // already moved past the words read.
    v.release();
    qnerrno = QNE_CONF_SYNTAX;
    return nullptr;
}

char *getNextEnclosedValueNested(char **cursor, char open, char close) {
    if (cursor == nullptr || *cursor == nullptr) return nullptr;
    qnerrno = QNE_NO_ERR;
    auto next = [cursor] {
        return scanWord(cursor, g_nestedWord, sizeof g_nestedWord, true,
                        [](int c) { return isWhite(c); });
    };
    Buf &v = g_nestedValue;
    char *w = next();
    if (w == nullptr) return nullptr;
    // Copied, so that the result does not lie in g_nestedWord, which the next call overwrites.
    if (w[0] != open) return ownCopy(v, w);
    if (!startValue(v, w)) return nullptr;
    int depth = 0;
    bool firstWord = true;
    for (; w != nullptr; w = next(), firstWord = false) {
        // No blank goes in front of the first text, so "[ a" starts with "a".
        if (!firstWord && v.len > 0 && !v.put(' ')) {
            v.release();
            qnerrno = QNE_NO_MEM;
            return nullptr;
        }
        for (const char *q = w; *q; ++q) {
            // Inner brackets are kept and only the outermost pair is removed. "[a [b c] d]" takes
            // the depth through 1, 2, 1, 0 and yields "a [b c] d".
            if (*q == open && ++depth == 1) continue;  // the outer open character
            if (*q == close && --depth == 0) {
                // Text directly after the outer close, as in "[a]b", leaves the loop with depth 0
                // and ends as a syntax error.
                if (q[1] != '\0') break;
                while (v.len > 0 && v.p[v.len - 1] == ' ') v.p[--v.len] = '\0';
                return v.p;
            }
            if (!v.put(*q)) {
                v.release();
                qnerrno = QNE_NO_MEM;
                return nullptr;
            }
        }
        if (depth <= 0) break;
    }
    v.release();
    qnerrno = QNE_CONF_SYNTAX;
    return nullptr;
}

char *getNextEnclosedValueKeepLead(char **cursor, char open, char close) {
    if (cursor == nullptr || *cursor == nullptr) return nullptr;
    qnerrno = QNE_NO_ERR;
    auto next = [cursor] { return keepLeadWord(cursor, g_leadValueWord, sizeof g_leadValueWord); };
    Buf &v = g_leadValue;
    char *w = next();
    if (w == nullptr) return nullptr;
    char *s = w;
    while (*s && isWhite(static_cast<unsigned char>(*s))) ++s;
    // A plain word is returned with its leading white space.
    if (*s != open) return ownCopy(v, w);
    if (!startValue(v, s)) return nullptr;
    // The white space before the open character is dropped. Later parts bring their own, so "[a
    // b]" keeps its three blanks, where getNextEnclosedValue would leave one.
    const char *part = s + 1;
    for (;;) {
        if (!v.append(part, std::strlen(part))) {
            v.release();
            qnerrno = QNE_NO_MEM;
            return nullptr;
        }
        if (std::strchr(part, close) != nullptr) {
            // The last close character ends the value, so a part "b]]" adds "b]", and text after
            // it in the same word is dropped.
            char *last = std::strrchr(v.p, close);
            *last = '\0';
            v.len = static_cast<size_t>(last - v.p);
            return v.p;
        }
        w = next();
        if (w == nullptr) break;
        part = w;
    }
    v.release();
    qnerrno = QNE_CONF_SYNTAX;
    return nullptr;
}

char *getEnclosedNoBlanks(char **cursor, char open, char close) {
    if (cursor == nullptr || *cursor == nullptr) return nullptr;
    char *p = *cursor;
    while (*p && isWhite(static_cast<unsigned char>(*p))) ++p;
    if (*p != open) {
        *cursor = p;
        char word[4096];
        char *w = scanWord(cursor, word, sizeof word, true, [](int c) { return isWhite(c); });
        // ownCopy reports its own memory error, which the line below must not overwrite.
        if (w != nullptr && ownCopy(g_noBlanks, w) == nullptr) return nullptr;
        // Set even when a word is returned: a result together with QNE_BAD_STRING tells the caller
        // that the value was not enclosed.
        qnerrno = QNE_BAD_STRING;
        return w ? g_noBlanks.p : nullptr;
    }
    g_noBlanks.step = kLineStep;
    if (!g_noBlanks.make(512)) {
        qnerrno = QNE_NO_MEM;
        return nullptr;
    }
    ++p;
    // Brackets do not nest here; the first close character ends the value. "[ a, b ]" gives "a,b".
    while (*p && *p != close) {
        if (!isWhite(static_cast<unsigned char>(*p)) && !g_noBlanks.put(*p)) {
            qnerrno = QNE_NO_MEM;
            return nullptr;
        }
        ++p;
    }
    if (*p != close) {
        // On this path the cursor still stands where it did at the call. A successful call leaves
        // qnerrno as it was.
        qnerrno = QNE_CONF_SYNTAX;
        return nullptr;
    }
    *cursor = p + 1;
    return g_noBlanks.p;
}

// ---- include lines ------------------------------------------------------------------------------

int getIncludeFileName(char **cursor, char *path, const char *fileName, int lineNum) {
    static const char kFn[] = "getIncludeFileName()";
    const char *fn = fileName ? fileName : "";
    if (path != nullptr) path[0] = '\0';
    char *p = (cursor != nullptr) ? *cursor : nullptr;
    // The cast is harmless because an empty text returns below before anything could be written.
    if (p == nullptr) p = const_cast<char *>("");
    while (*p && isWhite(static_cast<unsigned char>(*p))) ++p;
    if (*p == '\0') {
        qn_log(LOG_ERR,
               "%s: %s around line %d: There is nothing after #include. Specify a valid absolute "
               "file path enclosed by double quotes. #include line ignored.",
               kFn, fn, lineNum);
        return 0;
    }
    if (*p != '"') {
        qn_log(LOG_ERR,
               "%s: %s around line %d: File path must be enclosed by double quotes. #include "
               "line ignored.",
               kFn, fn, lineNum);
        return 0;
    }
    size_t len = std::strlen(p);
    // Refuses a path continued on another line; a backslash elsewhere in the text is accepted.
    if (p[len - 1] == '\\' || std::strstr(p, "\\\r") != nullptr) {
        qn_log(LOG_ERR,
               "%s: %s around line %d: Include file path cannot contain a line feed character "
               "(\"\\\"). #include line ignored.",
               kFn, fn, lineNum);
        return 0;
    }
    // A '#' starts a comment even between the quotes, so a path cannot contain one.
    char *stop = std::strchr(p + 1, '#');
    if (stop == nullptr) stop = p + len;
    char *last = stop;
    while (last > p + 1 && isWhite(static_cast<unsigned char>(last[-1]))) --last;
    // The first test catches a lone opening quote, which would otherwise serve as its own closing
    // quote.
    if (last <= p + 1 || last[-1] != '"') {
        qn_log(LOG_ERR,
               "%s: %s around line %d: File path must be enclosed by double quotes. #include "
               "line ignored.",
               kFn, fn, lineNum);
        return 0;
    }
    // For "/a/b.conf" #x, last stands just after the closing quote and n is 9. An empty "" gives n
    // 0 and still succeeds; checkFilePathAndPermission refuses the empty path.
    size_t n = static_cast<size_t>((last - 1) - (p + 1));
    if (n > 4095) {
        qn_log(LOG_ERR,
               "%s: %s(%d): The file path cannot be longer that 4096 characters. #include line "
               "ignored.",
               kFn, fn, lineNum);
        return 0;
    }
    if (path != nullptr) {
        // path must have room for 4096 bytes: up to 4095 characters and the NUL.
        std::memcpy(path, p + 1, n);
        path[n] = '\0';
    }
    // Left at the '#' or at the end of the text; after an error the cursor does not move.
    if (cursor != nullptr) *cursor = stop;
    return 1;
}

int checkFilePathAndPermission(const char *fileName, const char *path, int lineNum) {
    static const char kFn[] = "checkFilePathAndPermission()";
    const char *fn = fileName ? fileName : "";
    if (path == nullptr || *path == '\0') {
        qn_log(LOG_ERR,
               "%s: %s around line %d: You must specify a valid absolute file path enclosed by "
               "double quotes. #include line ignored.",
               kFn, fn, lineNum);
        return -1;
    }
    // A relative path is refused before the file system is asked. Beyond that, only existence is
    // checked.
    if (isRelativePath(path) || !canExamine(path)) {
        qn_log(LOG_ERR,
               "%s: %s around line %d: File path <%s> is not valid or does not exist. Specify a "
               "valid absolute file path enclosed by double quotes. #include line ignored.",
               kFn, fn, lineNum, path);
        return -1;
    }
    return 0;
}

int isRelativePath(const char *path) {
    if (path == nullptr || *path == '\0') return 1;
    if (path[0] == '/' || path[0] == '\\') return 0;
    // A drive letter counts as absolute. Reading path[1] is in bounds because path[0] is not the
    // NUL.
    if (path[1] == ':') return 0;
    return 1;
}

int endsWithBackslash(const char *text) {
    if (text == nullptr) return 0;
    size_t n = std::strlen(text);
    return n > 0 && text[n - 1] == '\\';
}

// ---- small helpers ------------------------------------------------------------------------------

int isCharInSet(int c, const char *set) {
    // strchr would find the set's own terminator for a NUL, so that case is answered first.
    if (set == nullptr || c == '\0') return 0;
    return std::strchr(set, c) != nullptr;
}

int containsAnyChar(const char *text, const char *set) {
    if (text == nullptr || set == nullptr) return 0;
    return std::strpbrk(text, set) != nullptr;
}

char *lastSubstring(const char *text, const char *part) {
    if (text == nullptr || part == nullptr) return nullptr;
    const char *found = nullptr;
    // An empty part matches everywhere, and the loop below would step beyond the end of the text.
    if (*part == '\0') return const_cast<char *>(text + std::strlen(text));
    // Moving on by one character finds overlapping matches: "aa" in "aaa" is found last at index
    // 1.
    for (const char *p = std::strstr(text, part); p; p = std::strstr(p + 1, part)) found = p;
    return const_cast<char *>(found);
}

char *removeNewlines(char *text) {
    if (text == nullptr) return nullptr;
    // Works in place; the write position never passes the read position.
    char *w = text;
    for (char *r = text; *r; ++r)
        if (*r != '\n') *w++ = *r;
    *w = '\0';
    return text;
}

char *dropBracketBlanks(const char *text) {
    if (text == nullptr || std::strchr(text, '[') == nullptr) {
        char *copy = copyText(text);
        if (copy == nullptr) qnerrno = QNE_NO_MEM;
        return copy;
    }
    // The result can only be shorter than the text, so its length plus the NUL is enough. The
    // caller frees it.
    char *out = static_cast<char *>(std::malloc(std::strlen(text) + 1));
    if (out == nullptr) {
        qnerrno = QNE_NO_MEM;
        return nullptr;
    }
    char *w = out;
    int depth = 0;
    for (const char *r = text; *r; ++r) {
        if (*r == '[') ++depth;
        if (*r == ']' && depth > 0) --depth;
        // Only ' ' is dropped, and only inside brackets: "a [1, 2] b" becomes "a [1,2] b".
        if (*r == ' ' && depth > 0) continue;
        *w++ = *r;
    }
    *w = '\0';
    return out;
}

int readQuotedField(const char *text, char *out, int outSize) {
    if (text == nullptr || out == nullptr || outSize <= 0) return -1;
    const char *p = std::strchr(text, '"');
    if (p == nullptr) return -1;
    ++p;
    int n = 0;
    for (;;) {
        if (*p == '\0') return -1;
        if (*p == '"') {
            if (p[1] == '"') {
                // Steps to the second quote of a doubled pair, which is then stored as one.
                ++p;
            } else {
                out[n] = '\0';
                // The offset just past the closing quote, to be added to text for the next field.
                // For ' "a""b" "c"' out is a"b and the result is 7.
                return static_cast<int>(p + 1 - text);
            }
        }
        // A field that does not fit is an error, not cut short, and out is then left without a
        // NUL.
        if (n + 1 >= outSize) return -1;
        out[n++] = *p++;
    }
}

int writeQuotedField(FILE *fp, const char *text) {
    if (fp == nullptr) return -1;
    // Null is written as an empty field, so it reads back as "".
    if (text == nullptr) text = "";
    if (std::fputs(" \"", fp) == EOF) return -1;
    for (const char *p = text; *p; ++p) {
        // Quotes are doubled, the form readQuotedField undoes. A failure part way leaves the field
        // incomplete in the stream.
        if (*p == '"' && std::fputc('"', fp) == EOF) return -1;
        if (std::fputc(*p, fp) == EOF) return -1;
    }
    return std::fputc('"', fp) == EOF ? -1 : 0;
}

}  // namespace qrn
