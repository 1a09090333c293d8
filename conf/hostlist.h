// Condensed host lists: one word such as node[01-10,15].site naming many hosts.
//
// Every failure sets two numbers: a batch error code through the caller's out-parameter (when it
// is not NULL) and qnerrno (341..349/139..147, 375/148 for the caller's limit, 55/98 for memory).
// The result arrays live in static storage of this module until they are returned: from then on
// the array and its names belong to the caller. They are not thread-safe.
#pragma once

#include <cstdint>

namespace qrn {

// The number of hosts the word names (1 for a word without a group), or -1 with the error pair
// set. Only one bracket group is accepted.
std::int64_t countCondensedHosts(const char *spec, int *batchCode);
// The class of a character for the counting automaton: ',' 0, '-' 1, '[' 2, ']' 3, a digit 4,
// NUL 6, ':' 7, anything else 5.
int condensedCharClass(int c);
// Expands a word of at most one group into a newly allocated array of newly allocated names;
// *count is their number. A *count of 0 starts a fresh array (the only way it is used). NULL with
// 55/98 (the expansion's own error) when memory runs out; nothing is then left allocated. The
// caller frees the array and the names.
char **expandCondensedRanges(const char *spec, int *count);
// The parser behind the entry points: expands `spec` (several groups are expanded one after the
// other) and appends the names to *result/*resultCount, checking *count plus *total against
// `limit`. With keepCondensed the last group stays condensed. Returns *result and sets *count to
// *resultCount; on failure frees every name of *result and the array, zeroes the counts, sets the
// error pair and returns NULL.
char **condensed_parser(const char *spec, int *count, int limit, int *batchCode,
                        std::int64_t *total, char ***result, int *resultCount, int keepCondensed);
// `heap` grown by `text` (a new text when heap is NULL). On memory failure the old text is
// returned unchanged and 55/98 is set.
char *appendCondensedStr(char *heap, const char *text);
// Expands the condensed word and appends its names to the array of names expanded so far (a
// *count of 0 starts a new array); *count becomes the array's length. The array and its names
// belong to the caller. NULL on failure with *batchCode and qnerrno set (a syntax fault, the
// limit passed, or no memory); the array of this series is then freed.
char **expandCondensedHostlist(const char *word, int *count, int limit, int *batchCode);
// Like expandCondensedHostlist, but a word with one group is kept as one condensed word (a word
// with several groups is expanded in all groups but the last).
char **parseCondensedHostlist(const char *word, int *count, int limit, int *batchCode);
// Appends the names of a one-group word to the caller's array *array of *count names, growing
// it. On memory failure (55/98) frees the caller's names and array, sets *array to NULL and
// *count to 0.
void expandCondensedIntoArray(const char *spec, int *count, char ***array);
// Counts the word, checks *count plus its hosts against `limit`, then appends with
// expandCondensedIntoArray. 0, or -1 with the error pair set (for the limit also *count 0).
int expandCondensedLimited(const char *spec, int *count, int limit, int *batchCode, char ***array);

}  // namespace qrn
