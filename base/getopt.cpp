/*
 * Scans a command line for options in two independent ways. The letter scanner keeps its place in
 * private variables and copies them out on each return, so setting optind or opterr from outside
 * does not steer it. The whole-word scanner has no private place: it reads and advances optind
 * itself, and a later letter scan overwrites that value.
 */
#include "base/getopt.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/strutil.h"
#include "base/timetext.h"

namespace qrn {

int optind = 1;
int opterr = 1;
int optopt = 0;
char *optarg = nullptr;

namespace {

// The scanner's own state; the public variables are only copies of it.
char emptyText[] = "";
int scanIndex = 1;
int errSwitch = 1;
// Points at the next letter inside the current word, or at an empty text when a new word is due;
// it is never NULL, so the scan reads it without a test.
char *cursor = emptyText;
int lastOpt = 0;
char *lastArg = nullptr;

int publish(int result) {
    optind = scanIndex;
    opterr = errSwitch;
    optopt = lastOpt;
    optarg = lastArg;
    return result;
}

const char *progName(const char *argv0) {
    if (!argv0) return "";
    const char *slash = sjisStrrchr(argv0, '/');
    return slash ? slash + 1 : argv0;
}

void wordMessage(char **msg, std::size_t msgSize, const char *format, ...)
    __attribute__((format(printf, 3, 4)));

// A msg that points to a NULL buffer, or a size of 0, drops the message instead of sending it to
// the error stream.
void wordMessage(char **msg, std::size_t msgSize, const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    if (!msg)
        std::vfprintf(stderr, format, ap);
    else if (*msg && msgSize > 0)
        std::vsnprintf(*msg, msgSize, format, ap);
    va_end(ap);
}

}  // namespace

int qrnGetopt(int argc, char *const *argv, const char *optstring) {
    if (*cursor == '\0') {
        if (scanIndex >= argc || !argv[scanIndex] || argv[scanIndex][0] != '-') {
            cursor = emptyText;
            return publish(-1);
        }
        char *word = argv[scanIndex];
        if (word[1] != '\0') {
            cursor = word + 1;
            if (*cursor == '-') {
                ++scanIndex;
                cursor = emptyText;
                return publish(-1);
            }
        } else {
            cursor = word;  // a lone "-" is read as the letter '-'
        }
    }
    // Read as unsigned, a byte from 0x80 up cannot come out as the end value -1.
    int c = static_cast<unsigned char>(*cursor++);
    lastOpt = c;
    const char *spec = (c == ':' || !optstring) ? nullptr : sjisStrchr(optstring, c);
    if (!spec) {
        if (c == '-') return publish(-1);
        // The word is left behind only after its last letter: in "-ab" both letters are read at
        // the same scanIndex.
        if (*cursor == '\0') ++scanIndex;
        if (errSwitch) std::fprintf(stderr, "%s: illegal option -- %c\n", progName(argv[0]), c);
        return publish('?');
    }
    if (spec[1] != ':') {
        lastArg = nullptr;
        if (*cursor == '\0') ++scanIndex;
        return publish(c);
    }
    if (spec[2] == ':') {
        // With "x::", "-x5" yields "5", while "-x 5" yields NULL and leaves "5" as the next word.
        lastArg = *cursor ? cursor : nullptr;
        cursor = emptyText;
        ++scanIndex;
        return publish(c);
    }
    if (*cursor != '\0') {
        lastArg = cursor;
    } else {
        ++scanIndex;
        if (scanIndex >= argc) {
            cursor = emptyText;
            if (errSwitch)
                std::fprintf(stderr, "%s: option requires an argument -- %c\n", progName(argv[0]),
                             c);
            return publish('?');
        }
        lastArg = argv[scanIndex];
    }
    cursor = emptyText;
    ++scanIndex;
    return publish(c);
}

void qrnGetoptPushBack() {
    // Never before the first word after the program name.
    if (scanIndex <= 1) return;
    // After "-xfoo" gave "foo", the next calls read f, o and o as letters; the step back lets the
    // last of them advance past the word once more.
    if (lastArg) cursor = lastArg;
    --scanIndex;
}

const char *qrnGetoptWord(int argc, char *const *argv, const char *optlist, char **msg,
                          std::size_t msgSize) {
    static char found[16];
    static const char errorResult[] = ":";
    if (optind < 0 || optind >= argc || !argv[optind] || argv[optind][0] != '-') return nullptr;
    const char *word = argv[optind];
    if (word[1] != '\0') {
        ++word;
        if (*word == '-') {
            ++optind;
            return nullptr;
        }
    }
    if (!optlist) return nullptr;
    char *list = putstr_(optlist);
    if (!list) return nullptr;
    optarg = nullptr;
    const char *argv0 = argv[0] ? argv[0] : "";
    const char *result = errorResult;
    for (char *name = list;;) {
        if (*name == '\0') {
            wordMessage(msg, msgSize, "%s: illegal option -- %s\n", argv0, word);
            break;
        }
        // Names are tried in list order and a matching prefix decides, so a longer name must stand
        // before a shorter one that begins it: with "f:file:", the word "file" reads as f with the
        // argument "ile".
        char *end = std::strpbrk(name, "|:");
        if (!end) break;
        const bool takesArg = *end == ':';
        *end = '\0';
        const std::size_t len = std::strlen(name);
        if (std::strcmp(word, name) == 0) {
            if (!takesArg) {
                ++optind;
                result = name;
            } else if (optind + 1 < argc) {
                optarg = argv[optind + 1];
                optind += 2;
                result = name;
            } else {
                wordMessage(msg, msgSize, "%s: option requires an argument -- %s\n", argv0, word);
            }
            break;
        }
        if (std::strncmp(word, name, len) == 0) {
            if (takesArg) {
                optarg = const_cast<char *>(word + len);
                ++optind;
                result = name;
            } else {
                wordMessage(msg, msgSize, "%s: option cannot have an argument -- %s\n", argv0,
                            name);
            }
            break;
        }
        name = end + 1;
    }
    if (result != errorResult) {
        // The name still lies in the list copy, so it must be saved before that is freed.
        std::snprintf(found, sizeof found, "%s", result);
        result = found;
    }
    std::free(list);
    return result;
}

}  // namespace qrn
