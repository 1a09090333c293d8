// Text and number routines of the base layer: validated number parsing, bounded copies, the
// environment setter that owns its strings, request sequence numbers, shell words and a few
// formatters. Results in static storage are overwritten by the next call of the same routine.
#pragma once

#include <cstddef>
#include <cstdint>

struct sockaddr;

namespace qrn {

// ---- number checks and parsing (a whole number uses up every character of the text) ----
// 1 for a non-empty whole base-10 int above -2147483647, else 0.
int isIntString(const char *text);
// 1 for a non-empty whole floating-point number in (-3.4028234663852886e38,
// 3.4028234663852886e38] without a range error, else 0.
int isFloatString(const char *text);
// 1 when the text is non-empty and all decimal digits, else 0.
int isDigitString(const char *text);
// isDigitString and a 64-bit value without overflow.
int isDigitInt64String(const char *text);
// 1 when every character is a digit except at most one '.' (also for ""), else 0.
int isDigitDotString(const char *text);
// The 64-bit value; 0 for NULL, "", an overflow or the two lowest 64-bit values.
std::int64_t parseInt64(const char *text);
// The int value when isIntString and lower < value < upper, else 2147483647.
int boundedAtoi(const char *text, int upper, int lower);
// The float value when isFloatString and lower < value < upper, else 2147483648.0.
float boundedAtof(const char *text, float upper, float lower);
// The value of a valid float text; 0 for a negative value or an invalid text.
float atofNonNeg(const char *text);
double atodNonNeg(const char *text);
// For "low-high" (shorter than 512, both sides isIntString and within 0..65535) stores both
// sides; otherwise stores nothing.
void parseU16Range(const char *text, std::uint16_t *low, std::uint16_t *high);
// Skips one leading ':', '=' or blank, copies the rest into a static 512-byte buffer cut at the
// first ':' and '=', advances *cursor past the copy and returns it. NULL when the cursor is NULL,
// at its end, or the rest does not fit.
char *nextIntPairText(char **cursor);
// Reads "a", "a,b", "a/b", ",b" from nextIntPairText into a and b (2147483647 where absent).
// 0, also at the end of the text; -1 when a part is not an int or both parts are empty.
int nextIntPair(char **cursor, int *a, int *b);

// ---- copies and buffers ----
// A malloc copy of text ("" for NULL); NULL when out of memory. The caller frees it.
char *putstr_(const char *text);
// realloc, or malloc for a NULL pointer.
void *myrealloc(void *ptr, std::size_t size);
// NULL for a count of 0, else calloc.
void *callocNonZero(std::size_t count, std::size_t size);
// strncpy, then dst[n-1] = NUL (n 0 copies nothing); returns dst.
char *safeStrncpy(char *dst, const char *src, std::size_t n);
// Copies src into dst of size bytes: 0; -1 for NULL, size 0, or a text that does not fit
// (dst is then emptied).
int safeStrcpy(char *dst, const char *src, std::size_t size);
// Appends src to dst within size bytes: 0 when all of it fitted; -1 when src is NULL, dst is
// not terminated within size, or src was cut (dst stays terminated).
int boundedStrcat(char *dst, std::size_t size, const char *src);
// The length when a NUL lies within max bytes, else -1 (also for NULL).
long boundedStrlen(const char *text, std::size_t max);
// Formats into buf: 0 when all fitted; -1 (buf emptied) on an error or truncation, -1 for a
// NULL buffer or size below 1.
int safeSnprintf(char *buf, std::size_t size, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
// Formats behind the text already in buf: 0; -1 when that text is not terminated within size,
// no room is left or the new text does not fit (buf keeps its old text, terminated).
int appendFormat(char *buf, std::size_t size, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
// Appends text to the malloc text old (reallocated) and returns it; a copy of text when old is
// NULL; old when text is NULL or memory runs out.
char *strAppendAlloc(char *old, const char *text);
// Lower-cases text in place; returns it.
char *strToLower(char *text);
// Writes src upper-cased into dst of size bytes: 0; -1 when it does not fit (dst emptied) or
// an argument is NULL.
int strToUpperCopy(const char *src, char *dst, std::size_t size);
// When WYT_UPPERCASE_DOMAIN_NAME is "yes" or "y" (any case), upper-cases in place the part of
// name before its first backslash (searched within 512 characters). Returns 0.
int upperDomainName(char *name);
// 1 when text equals one of the first n entries of list before a NULL entry, else 0.
int strInList(const char *text, const char *const *list, int n);
// With offset not 0, zeroes the bytes from + offset through to + offset.
void zeroByteRange(char *from, char *to, std::ptrdiff_t offset);
// The path up to its last '/' or '\' in a static 4096-byte buffer; NULL when it has neither or
// the part before is empty; the path itself when that part does not fit.
const char *dirNameOf(const char *path);

// ---- environment ----
// Sets name=value (NULL value: empty) in the environment, keeping the text it hands over and
// freeing the one it replaces. 0 (also for a NULL or empty name); -1 when memory runs out, or
// putenv's result.
int putEnv(const char *name, const char *value);
// Puts a malloc copy of "name=value" into the environment, never freed; putenv's result, -1
// when memory runs out.
int putenvCopy(const char *text);

// Sets QRN_INVOKE_CMD to the program's name after its last '/'; when argv[1] is "-V", writes
// the version banner to the error stream and exits with 0.
void qrnVersionArg(int argc, char **argv);

// ---- sequences and switches ----
// The next request sequence number: first (pid % 1638) * 20 + 1, then + 1, 32760 or more
// becomes 1.
int nextRequestSeq();
// ORs a second process-wide sequence (1 at start, back to 1 from 32760) into the upper 16 bits
// of *word, then advances it.
void orNextSeqHigh(std::uint32_t *word);
// 0 when text is "NO" in any case, else 1 (also for NULL).
int isNotNo(const char *text);
// The process-wide time divisor: 1.
int getTimeDivisor();

// ---- shell words ----
// The start of the first shell word of text (after an opening quote) and its length in *len.
const char *nextShellWord(const char *text, int *len);
// Writes line with its first shell word replaced by the first shell word of word into out:
// 0; -1 when that does not fit in size or an argument is NULL.
int replaceFirstShellWord(const char *line, const char *word, char *out, std::size_t size);
// Splits text into blank-separated tokens ('...' is one token, quotes dropped) in a malloc
// vector of malloc texts with extra spare NULL slots; stores it and the count and returns the
// count. -1 for a NULL argument; -2 for no token, an unmatched quote or no memory.
int parseString2Tokens(const char *text, int extra, char ***vector, int *count);

// ---- status texts ----
// The text of a wait status in a static 128-byte buffer.
const char *waitStatusText(int status);

// ---- sockets ----
// The Winsock bind: 0, or -1 with errno and the last error the Winsock error.
int bindSocket(int sock, const struct sockaddr *addr, int len);

// ---- cluster administrators, master, host lists, display ----
struct authRecord;
// Fetches the cluster record and caches copies of its administrator names (the old cache stays
// when the record cannot be had; a failed copy empties it).
void loadClusterAdmins();
// 1 when user equals a cached administrator name in any case (both without a listed domain
// prefix while QRN_USER_DOMAIN is set), else 0.
int isInClusterAdmins(const char *user);
// 1 when the record's uid is 0 or its user is a cluster administrator (the cache is reloaded
// first), else 0. Only sound for records whose sender has been authenticated.
int isClusterAdminAuth(const authRecord *auth);
// 1 when exactly one of the master host and the own host has a type beginning with "NT" in any
// case, else 0 (also when either cannot be had; a success is kept for the process).
int isMasterCrossOs();
// Expands count names (each with a '[' as one condensed word) into *result, a malloc array of
// malloc names that the caller frees; returns the number of names. -1 with qnerrno 3 for a
// negative count or 23 when memory runs out, and -1 with *badIndex the failing name's index and
// *errorCode its batch code when a name cannot be expanded; *result is then NULL. 0 with *result
// NULL for no names.
int expandHostlist(char **names, int count, char ***result, int *badIndex, int *errorCode);
// For "DISPLAY=[unix|localhost]:rest", "DISPLAY=<own host>:rest" in a static 76-byte buffer;
// otherwise, or when the host cannot be had or the text does not fit, the text itself.
const char *fixDisplayEnv(const char *envText);

// ---- message header ----
struct QRNHeader;
// Clears the sequence, both reserved fields, the length and the flags of hdr and sets the
// version to 34; the request code stays.
void resetQRNHeader(QRNHeader *hdr);

}  // namespace qrn
