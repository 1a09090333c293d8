/*
 * Reads the sections of configuration files, which run from a "Begin name" line to an "End name"
 * line. A caller finds the Begin line, then either lets readHvalues collect "keyword = value"
 * lines, or gives the heading line to matchSectionColumns and each following row to a fillRow
 * function, or skips the section. Results go into an array of SectionKey that ends at an entry
 * with a NULL name and whose values are heap copies. Line readers return NULL both at the end of
 * the file and on failure, so qnerrno tells the two apart. Separate helpers check the pairing of
 * sections and collect user names with their ids.
 */
#include "base/section.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "base/condconf.h"
#include "base/confread.h"
#include "base/error.h"
#include "base/log.h"
#include "base/nomem.h"
#include "base/strutil.h"
#include "winnt/identity.h"

namespace qrn {

namespace {

// Faults marked here do not change the caller's return value, so this environment variable is what
// remains of them besides the log.
void markConfWarning() {
    putEnv("QRN_CONF_WARNING", "y");
}

// Compares without regard to case. The character after the word must be a blank or the end, so the
// start of a longer word is not taken for a match. *rest is set past the first word whether or not
// it matched.
bool firstWordIs(char *line, const char *word, char **rest) {
    char *cur = line;
    char buf[64];
    char *w = getNextTokenInto(&cur, buf, sizeof buf);
    if (rest) *rest = cur;
    return w != nullptr && ::strcasecmp(w, word) == 0 &&
           (*cur == '\0' || *cur == ' ' || *cur == '\t');
}

char *copyText(const char *s) {
    return putstr_(s);
}

// The pointers are reset to NULL, so calling it again on the same keys does no harm, and NULL goes
// on meaning "no value given".
void freeValues(SectionKey *keys) {
    for (SectionKey *k = keys; k && k->name; ++k) {
        std::free(k->value);
        k->value = nullptr;
    }
}

// A lone "-" is how a row writes an empty value; it is stored as "", which differs from the NULL
// of a key that got no value. The old value is freed only once the copy exists.
bool storeValue(SectionKey *k, const char *value) {
    char *copy = copyText(std::strcmp(value, "-") == 0 ? "" : value);
    if (copy == nullptr) {
        qnerrno = QNE_NO_MEM;
        return false;
    }
    std::free(k->value);
    k->value = copy;
    return true;
}

}  // namespace

// Returns either an #include line or a Begin line, so the caller has to look which one it got;
// other lines are passed over silently. Given "#include a", "Begin Host", "#include b", the first
// two are returned by successive calls and the third is logged and dropped, because the Begin line
// set *sectionSeen.
char *getBeginLineFilterInclude(FILE *fp, int *lineNum, int *sectionSeen, const char *fileName,
                                int *included, int *warned) {
    const char *fn = fileName ? fileName : "";
    for (;;) {
        char *line = scanLogicalLineF(fp, lineNum, 0);
        if (line == nullptr) return nullptr;
        char *p = line;
        while (*p == ' ') ++p;
        // Tested on the line before continued lines are joined to it, so an #include line is
        // handled as it was scanned.
        if (firstWordIs(p, "#include", nullptr)) {
            int ln = lineNum ? *lineNum : 0;
            // An included file may not include others, which limits includes to one level; this
            // test comes first, so its message wins when both rules are broken.
            if (included != nullptr && *included == 1) {
                qn_log(LOG_ERR,
                       "%s: %s around line %d: Cannot use #include syntax in a file that is "
                       "already included in configuration. #include line ignored.",
                       "getBeginLineFilterInclude()", fn, ln);
                if (warned) *warned = 1;
            } else if (sectionSeen != nullptr && *sectionSeen) {
                qn_log(LOG_ERR,
                       "%s: %s around line %d: All configuration #include lines must come "
                       "before any sections in the configuration file. #include line ignored.",
                       "getBeginLineFilterInclude()", fn, ln);
                if (warned) *warned = 1;
            } else {
                return line;
            }
            continue;
        }
        char *joined = joinContinuedLines(line, fp, lineNum);
        if (joined == nullptr) return nullptr;
        if (firstWordIs(joined, "begin", nullptr)) {
            // From here on the caller's flag makes later #include lines errors, so the same
            // variable must be passed for the whole file.
            if (sectionSeen) *sectionSeen = 1;
            return joined;
        }
    }
}

// Drops lines outside a section without a word; getBeginLineWarning does the same search but logs
// them.
char *findBeginLine(FILE *fp, int *lineNum) {
    for (;;) {
        char *line = getNextLogicalLine(fp, lineNum, 1);
        if (line == nullptr) return nullptr;
        if (firstWordIs(line, "begin", nullptr)) return line;
    }
}

char *getBeginLineWarning(FILE *fp, int *lineNum, const char *fileName) {
    for (;;) {
        char *line = getNextLogicalLine(fp, lineNum, 1);
        if (line == nullptr) return nullptr;
        if (firstWordIs(line, "begin", nullptr)) return line;
        qn_log(LOG_WARNING, "%s: line %d at file %s: section begin expected, ignore line.",
               "getBeginLineWarning", lineNum ? *lineNum : 0, fileName ? fileName : "");
    }
}

// Returns 1 for any End line, even with a missing or wrong name: the fault is logged and marked,
// and the section still counts as closed. A caller can thus stop at 1 without looking at the name.
int checkSectionEnd(char *line, const char *fileName, int *lineNum, const char *section) {
    char *rest = nullptr;
    if (line == nullptr || !firstWordIs(line, "end", &rest)) return 0;
    const char *fn = fileName ? fileName : "";
    const char *sec = section ? section : "";
    int ln = lineNum ? *lineNum : 0;
    char *name = getNextToken(&rest);
    if (name == nullptr) {
        qn_log(LOG_ERR,
               "%s(%d): section %s ended without section name. Section should end with 'End "
               "%s'. Missing section name ignored, creating %s",
               fn, ln, sec, sec, sec);
        markConfWarning();
    } else if (::strcasecmp(name, sec) != 0) {
        qn_log(LOG_ERR,
               "%s(%d): section %s ended with wrong section name, %s. Section should end with "
               "'End %s'. Incorrect section name ignored, creating %s.",
               fn, ln, sec, name, sec, sec);
        markConfWarning();
    }
    return 1;
}

namespace {

// Takes the first line of the body from the caller and reads the others itself until an End line.
// Faulty lines are logged, marked and skipped, so 0 does not mean that each line was accepted.
// When the file ends early or memory runs out, the values stored so far stay in the keys for the
// caller to free.
int readHvaluesBody(SectionKey *keys, char *line, FILE *fp, const char *fileName, int *lineNum,
                    int required, const char *section) {
    static const char kFn[] = "readHvalues";
    const char *fn = fileName ? fileName : "";
    const char *sec = section ? section : "";
    while (line != nullptr) {
        if (checkSectionEnd(line, fileName, lineNum, section)) {
            // Without `required`, keys that were not given simply stay NULL and the caller must
            // expect that.
            if (!required) return 0;
            bool missing = false;
            for (SectionKey *k = keys; k && k->name; ++k) {
                if (k->value == nullptr) {
                    qn_log(LOG_ERR,
                           "%s: %s(%d): required keyword %s is missing in section %s, ignoring "
                           "the section",
                           kFn, fn, lineNum ? *lineNum : 0, k->name, sec);
                    missing = true;
                }
            }
            if (missing) {
                // A section lacking a required key is dropped whole, so no half-filled set of
                // values is left behind.
                freeValues(keys);
                return -1;
            }
            return 0;
        }
        int ln = lineNum ? *lineNum : 0;
        char *cur = line;
        std::string keyword;
        if (char *w = getNextToken(&cur)) {
            keyword = w;
            size_t eq = keyword.find('=');
            // The "=" may touch the keyword: "A=5" arrives as one word and is cut to "A". The
            // value is looked up in the line separately, from its first "=".
            if (eq != std::string::npos) keyword.erase(eq);
        }
        char *eq = std::strchr(line, '=');
        if (eq == nullptr) {
            qn_log(LOG_ERR,
                   "%s: %s(%d): missing '=' after keyword %s, section %s ignoring the line", kFn,
                   fn, ln, keyword.c_str(), sec);
            markConfWarning();
        } else {
            char *value = eq + 1;
            while (*value == ' ' || *value == '\t') ++value;
            // Only a value with nothing after the "=" is refused. "A = ()" passes this test and
            // stores an empty text, which satisfies `required`.
            if (*value == '\0') {
                qn_log(LOG_ERR,
                       "%s: %s(%d): null value after keyword %s, section %s ignoring the line", kFn,
                       fn, ln, keyword.c_str(), sec);
                markConfWarning();
            } else {
                std::string text = value;
                if (text[0] == '(') {
                    text.erase(0, 1);
                    // Cuts at the last closing parenthesis, so inner pairs survive: "(a (b) c) x"
                    // becomes "a (b) c". Without a closing one the rest of the line is kept.
                    size_t close = text.rfind(')');
                    if (close != std::string::npos) text.erase(close);
                }
                int idx = findSectionKey(keys, keyword.c_str());
                if (idx < 0) {
                    qn_log(LOG_ERR, "%s: %s(%d): bad keyword %s in section %s, ignoring the line",
                           kFn, fn, ln, keyword.c_str(), sec);
                    markConfWarning();
                } else {
                    // Copied directly and not through storeValue, so a "-" stays a "-" here.
                    char *copy = copyText(text.c_str());
                    if (copy == nullptr) {
                        qnerrno = QNE_NO_MEM;
                        return -1;
                    }
                    // A keyword given twice keeps its last value.
                    std::free(keys[idx].value);
                    keys[idx].value = copy;
                }
            }
        }
        line = getNextLogicalLine(fp, lineNum, 1);
        if (line == nullptr) {
            if (qnerrno == 23) return -1;  // memory, not the end of the file
            qn_log(LOG_ERR, "%s: %s(%d): Premature EOF in section %s", kFn, fn,
                   lineNum ? *lineNum : 0, sec);
            return -1;
        }
    }
    return -1;
}

}  // namespace

// The body builds strings that may throw; this turns such a failure into the same -1 and qnerrno
// as a failed copy.
int readHvalues(SectionKey *keys, char *line, FILE *fp, const char *fileName, int *lineNum,
                int required, const char *section) {
    return noThrow(
        [&] { return readHvaluesBody(keys, line, fp, fileName, lineNum, required, section); },
        [] {
            qnerrno = QNE_NO_MEM;
            return -1;
        });
}

// Numbers the keys by their place in the heading, which fillRow uses later. For the heading "B A",
// key B gets position 0 and key A position 1, whatever their order in the array. An unknown or
// repeated column makes it return 0, with the positions set so far left in place.
int matchSectionColumns(SectionKey *keys, char *line, int required) {
    if (keys == nullptr) return 0;
    // -1 stands for "no column"; it also serves below to detect a column named twice.
    for (SectionKey *k = keys; k->name; ++k) k->position = -1;
    char *cur = line;
    int column = 0;
    while (char *w = getNextToken(&cur)) {
        int idx = findSectionKey(keys, w);
        if (idx < 0 || keys[idx].position != -1) return 0;
        keys[idx].position = column++;
    }
    if (required)
        for (SectionKey *k = keys; k->name; ++k)
            if (k->position < 0) return 0;
    return 1;
}

namespace {

// Needs the positions set by matchSectionColumns and stores the n-th value in the key whose
// position is n. A failure frees the values of all keys, including any that were there before the
// call.
int fillRow(SectionKey *keys, char *line, bool keepLead) {
    if (keys == nullptr) return -1;
    // The other form keeps the old values: a key without a column retains what it held, and one
    // with a column is replaced as its value is read.
    if (!keepLead) freeValues(keys);
    // The number of columns in the heading, which the row must match exactly.
    int positioned = 0;
    for (SectionKey *k = keys; k->name; ++k)
        if (k->position >= 0) ++positioned;
    char *cur = line;
    int n = 0;
    for (;;) {
        // NULL ends the row only if qnerrno is 0, so the test below depends on the value reader
        // clearing it at a normal end.
        char *v = keepLead ? getNextEnclosedValueKeepLead(&cur, '(', ')') : getParenValue(&cur);
        if (v == nullptr) {
            // A malformed value (68) or no memory (23) is not the end of the row.
            if (qnerrno != 0) {
                freeValues(keys);
                return -1;
            }
            break;
        }
        SectionKey *target = nullptr;
        for (SectionKey *k = keys; k->name; ++k)
            if (k->position == n) target = k;
        // More values than columns: with three columns a fourth value looks for position 3 and
        // finds no key.
        if (target == nullptr) {
            freeValues(keys);
            return -1;
        }
        const char *text = v;
        if (keepLead) {
            // Leading blanks are skipped for the comparison only. A blank-led "-" still means
            // empty, while any other value is stored with its blanks.
            const char *s = v;
            while (*s == ' ' || *s == '\t') ++s;
            if (std::strcmp(s, "-") == 0) text = "-";
        }
        if (!storeValue(target, text)) {
            freeValues(keys);
            return -1;
        }
        ++n;
    }
    // Too few values: two values under three columns leave n at 2 and the row is refused.
    if (n != positioned) {
        freeValues(keys);
        return -1;
    }
    return 0;
}

}  // namespace

int fillRowValues(SectionKey *keys, char *line) {
    return fillRow(keys, line, false);
}

int fillRowValuesKeepLead(SectionKey *keys, char *line) {
    return fillRow(keys, line, true);
}

// The first match wins, without regard to case. The index is usable only with the same array.
int findSectionKey(SectionKey *keys, const char *name) {
    if (keys == nullptr || name == nullptr) return -1;
    for (int i = 0; keys[i].name; ++i)
        if (::strcasecmp(keys[i].name, name) == 0) return i;
    return -1;
}

// NULL and "-" both store an empty text. -1 means an unknown name or no memory; only the second
// sets qnerrno here.
int setSectionKeyValue(SectionKey *keys, const char *name, const char *value) {
    int idx = findSectionKey(keys, name);
    if (idx < 0) return -1;
    return storeValue(&keys[idx], value ? value : "") ? 0 : -1;
}

char *getParenValue(char **cursor) {
    return getNextEnclosedValue(cursor, '(', ')');
}

namespace {

// Takes the line reader as a parameter so that the FILE and ConfWalk versions share one loop. The
// first End line stops it whatever name it carries, because sections do not nest; a wrong name is
// logged but not marked in the environment.
template <class NextLine>
void skipSection(NextLine next, const char *fn, int *lineNum, const char *fileName,
                 const char *section) {
    const char *file = fileName ? fileName : "";
    const char *sec = section ? section : "";
    for (;;) {
        char *line = next();
        if (line == nullptr) {
            if (qnerrno == 23) return;  // memory, not the end of the file
            qn_log(LOG_ERR, "%s: %s(%d): Premature EOF in section %s", fn, file,
                   lineNum ? *lineNum : 0, sec);
            return;
        }
        char *rest = nullptr;
        if (!firstWordIs(line, "end", &rest)) continue;
        char *name = getNextToken(&rest);
        if (name == nullptr)
            qn_log(LOG_ERR, "%s(%d): Section ended without section name, ignored", file,
                   lineNum ? *lineNum : 0);
        else if (::strcasecmp(name, sec) != 0)
            qn_log(LOG_ERR, "%s(%d): Section %s ended with wrong section name: %s, ignored", file,
                   lineNum ? *lineNum : 0, sec, name);
        return;
    }
}

}  // namespace

void doSkipSection(FILE *fp, int *lineNum, const char *fileName, const char *section) {
    skipSection([&] { return getNextLogicalLine(fp, lineNum, 1); }, "doSkipSection", lineNum,
                fileName, section);
}

void doSkipSection_conf(ConfWalk *handle, int *lineNum, const char *fileName, const char *section) {
    skipSection([&] { return getNextLogicalLine_conf(handle, lineNum, 1); }, "doSkipSection_conf",
                lineNum, fileName, section);
}

// Logs each line it passes over as an error. After the first word is taken off, `cur` stands at
// the rest, so the two together show the line in the message.
char *getBeginLine_conf(ConfWalk *handle, int *lineNum) {
    for (;;) {
        char *line = getNextLogicalLine_conf(handle, lineNum, 1);
        if (line == nullptr) return nullptr;
        char *rest = nullptr;
        if (firstWordIs(line, "begin", &rest)) return line;
        char *cur = line;
        char *first = getNextToken(&cur);
        qn_log(LOG_ERR, "Line %d file %s <%s%s> is incorrect, expect 'Begin' keyword, ignored.",
               lineNum ? *lineNum : 0, (handle && handle->fileName) ? handle->fileName : "",
               first ? first : "", cur);
    }
}

namespace {

// Returns 1 when the sections pair up, else 0 with the name of the first faulty one. "Begin A,
// Begin B" reports A, "Begin A, End B" also reports A, and an End with nothing open reports its
// own name. A Begin without a name opens nothing.
int findUnbalancedBody(FILE *fp, int *lineNum, char **name) {
    std::string open;
    bool isOpen = false;
    // The name is a heap copy that passes to the caller. A NULL name together with 0 means that
    // memory ran out, not that a section is unbalanced.
    auto report = [&](const std::string &n) {
        *name = copyText(n.c_str());
        if (*name == nullptr) qnerrno = QNE_NO_MEM;
        return 0;
    };
    for (;;) {
        char *line = getNextLogicalLine(fp, lineNum, 1);
        if (line == nullptr) {
            if (qnerrno == 23) return 0;  // no name: the memory failure
            break;
        }
        char *rest = nullptr;
        if (firstWordIs(line, "begin", &rest)) {
            if (isOpen) return report(open);
            if (char *n = getNextToken(&rest)) {
                open = n;
                isOpen = true;
            }
        } else if (firstWordIs(line, "end", &rest)) {
            char *n = getNextToken(&rest);
            std::string endName = n ? n : "";
            if (!isOpen) return report(endName);
            // An End without a name compares as an empty text, so it too reports the open section.
            if (::strcasecmp(endName.c_str(), open.c_str()) != 0) return report(open);
            isOpen = false;
        }
    }
    if (isOpen) return report(open);
    return 1;
}

}  // namespace

// With a NULL argument nothing is read and the result is 1, the same as for a balanced file.
int findUnbalancedSection(FILE *fp, int *lineNum, char **name) {
    if (fp == nullptr || lineNum == nullptr || name == nullptr) return 1;
    *name = nullptr;
    return noThrow([&] { return findUnbalancedBody(fp, lineNum, name); },
                   [name] {
                       // *name was set to NULL before the body ran, so this frees either a
                       // finished copy or nothing.
                       std::free(*name);
                       *name = nullptr;
                       qnerrno = QNE_NO_MEM;
                       return 0;
                   });
}

// Compares exactly, case included, unlike the keyword search; NULL entries are skipped.
int nameInArray(char **names, const char *name, int count) {
    if (names == nullptr || name == nullptr) return 0;
    for (int i = 0; i < count; ++i)
        if (names[i] != nullptr && std::strcmp(names[i], name) == 0) return 1;
    return 0;
}

// Entry i of the three arrays belongs to one user. A name unknown on this host is still added,
// with -1 for both ids, and a duplicate is logged and counts as success. After each successful
// addition the capacity is larger than the count.
int putInLists(const char *user, UserLists *lists, int *capacity, const char *context) {
    static const char kFn[] = "putInLists";
    if (user == nullptr || lists == nullptr || capacity == nullptr) return -1;
    passwdEntry *pw = getpwqrnuser_(user);
    if (pw == nullptr && (getLogClassMask() & LC_TRACE))
        qn_log(LOG_DEBUG, "%s: <%s> is not a valid user on this host", kFn, user);
    if (nameInArray(lists->names, user, lists->count)) {
        qn_log(LOG_WARNING, "%s: Duplicate user name <%s> %s; ignored", kFn, user,
               context ? context : "");
        return 0;
    }
    // Running out of memory discards the whole list, not just the new name. Count and capacity go
    // back to 0, so the structure can be used again from the start.
    auto freeAll = [&]() {
        for (int i = 0; lists->names && i < lists->count; ++i) std::free(lists->names[i]);
        std::free(lists->uids);
        std::free(lists->gids);
        std::free(lists->names);
        lists->uids = lists->gids = nullptr;
        lists->names = nullptr;
        lists->count = 0;
        *capacity = 0;
        qnerrno = QNE_NO_MEM;
        return -1;
    };
    // Grows the three arrays to `cap` entries; false when memory runs out.
    auto grow = [&](int cap) {
        size_t n = static_cast<size_t>(cap);
        int *uids = static_cast<int *>(std::realloc(lists->uids, n * sizeof(int)));
        // Each new pointer is stored at once because realloc has already released the old block.
        // If a later array fails, the three have different sizes but valid pointers, which is all
        // that freeAll needs; *capacity changes only when all three have grown.
        if (uids) lists->uids = uids;
        int *gids = uids ? static_cast<int *>(std::realloc(lists->gids, n * sizeof(int))) : nullptr;
        if (gids) lists->gids = gids;
        char **names =
            gids ? static_cast<char **>(std::realloc(lists->names, n * sizeof(char *))) : nullptr;
        if (names) lists->names = names;
        if (names == nullptr) {
            qn_log(LOG_ERR, "%s: %s() failed, %m.", kFn, "realloc");
            return false;
        }
        *capacity = cap;
        return true;
    };
    // First use (or a capacity that does not cover the count): make room for the lists.
    if ((lists->uids == nullptr || lists->gids == nullptr || lists->names == nullptr ||
         *capacity <= lists->count) &&
        !grow(*capacity > lists->count ? *capacity : lists->count + 4))
        return freeAll();
    char *copy = copyText(user);
    if (copy == nullptr) {
        qn_log(LOG_ERR, "%s: %s() failed, %m.", kFn, "malloc");
        return freeAll();
    }
    // The count is raised last, after all three slots are filled.
    int i = lists->count;
    lists->uids[i] = pw ? pw->uid : -1;
    lists->gids[i] = pw ? pw->gid : -1;
    lists->names[i] = copy;
    lists->count = i + 1;
    // Makes room ahead of the next name: starting from a capacity of 0 the first call reserves 4
    // entries, and the fourth name doubles that to 8. If this fails, the name just stored is lost
    // with the rest.
    if (lists->count >= *capacity && !grow(*capacity * 2)) return freeAll();
    return 0;
}

}  // namespace qrn
