// Command-line option scanners: single letters in the POSIX manner with an optional attached
// argument ("x::"), a push-back of the last argument, and whole-word options.
#pragma once

#include <cstddef>

namespace qrn {

// Published by qrnGetopt on every return; qrnGetopt never reads them back. qrnGetoptWord reads
// and writes optind and optarg directly.
extern int optind;    // next word to scan; after the scan, the first operand
extern int opterr;    // copy of the scanner's error switch
extern int optopt;    // the last option character read
extern char *optarg;  // the last option's argument, pointing into argv, or NULL

// The next option letter of argv; -1 when the options end ("--" is consumed, a lone "-" or a
// non-option word is left as the first operand); '?' for a letter not in optstring or a missing
// argument, after a message on the error stream. The scan state lives for the process.
int qrnGetopt(int argc, char *const *argv, const char *optstring);
// Makes the next qrnGetopt read the last option's attached argument as option letters, and
// steps the scan index back by one.
void qrnGetoptPushBack();
// The next whole-word option of argv[optind] named in optlist (names ended by '|', or by ':'
// when they take an argument): the name (in a static 16-byte buffer, cut to 15 characters);
// ":" after an error; NULL when the options end or the list cannot be copied. Messages go to
// the error stream when msg is NULL, else into the buffer *msg of msgSize bytes (cut to fit).
const char *qrnGetoptWord(int argc, char *const *argv, const char *optlist, char **msg,
                          std::size_t msgSize);

}  // namespace qrn
