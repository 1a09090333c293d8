// Condensed host lists: one word such as node[01-10,15].site naming many hosts.
#pragma once

namespace qrn {

// Expands the condensed word and appends its names to the array of names expanded so far (a
// *count of 0 starts a new array); *count becomes the array's length. The array and its names
// belong to the caller. NULL on failure with *batchCode and qnerrno set (a syntax fault, the
// limit passed, or no memory).
char **expandCondensedHostlist(const char *word, int *count, int limit, int *batchCode);

}  // namespace qrn
