// Small helpers shared by the cluster-file readers (internal to conf/).
#pragma once

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "base/confread.h"
#include "base/error.h"
#include "base/log.h"
#include "base/section.h"
#include "base/strutil.h"
#include "base/timetext.h"
#include "plat/core.h"

namespace qrn::confutil {

// True when the test kit asks the named call to fail.
inline bool fails(const char *call) {
    plat::DWORD code;
    return plat::injectedFault(call, &code);
}

// A malloc'd copy of the text (NULL copies as ""); NULL when the allocation fails.
inline char *copyOf(const char *text) {
    return fails("malloc") ? nullptr : putstr_(text);
}

// True when the text holds one of the bytes of `set`. While Shift-JIS input is on, the two bytes
// of a two-byte character are stepped over together: a trail byte is never taken for a bracket
// or a separator.
inline bool hasAnyOf(const char *text, const char *set) {
    for (const char *p = text ? text : ""; *p; ++p) {
        if (isSjisChar(p)) {
            ++p;
            continue;
        }
        for (const char *s = set; *s; ++s)
            if (*p == *s) return true;
    }
    return false;
}

// A whole int of the text; false when it is none or does not fit.
inline bool intValue(const char *text, int *out) {
    if (text == nullptr || !isIntString(text)) return false;
    errno = 0;
    long v = std::strtol(text, nullptr, 10);
    if (errno != 0 || v < INT_MIN || v > INT_MAX) return false;
    *out = static_cast<int>(v);
    return true;
}

// ---- memory failures of one read ------------------------------------------------------------
//
// A memory failure anywhere in a read is the read's failure: the first one is logged, qnerrno is
// 23, and the readers stop and return their failure. Each entry point holds a ReadScope: the
// outermost one clears the mark, so that a read never inherits the failure of an earlier one,
// while an included file read within a read keeps the mark of the read around it.

inline bool g_noMemory = false;
inline int g_readDepth = 0;

struct ReadScope {
    ReadScope() {
        if (g_readDepth++ == 0) g_noMemory = false;
    }
    ~ReadScope() { --g_readDepth; }
    ReadScope(const ReadScope &) = delete;
    ReadScope &operator=(const ReadScope &) = delete;
};

inline bool outOfMemory() {
    return g_noMemory;
}

inline void noMemory(const char *fn, const char *call) {
    if (!g_noMemory) {
        errno = ENOMEM;
        qn_log(LOG_ERR, "%s: %s() failed, %m.", fn, call);
    }
    g_noMemory = true;
    qnerrno = QNE_NO_MEM;
}

// After a base reader reported nothing or a failure: true (and the read marked) when memory ran
// out, which the readers report with qnerrno 23 (98 for the bracketed values).
inline bool lostMemory(const char *fn) {
    if (qnerrno != 23 && qnerrno != 98) return false;
    noMemory(fn, "malloc");
    return true;
}

// The longest word the base word scanners return whole; a longer one would come back split.
inline constexpr std::size_t kMaxWord = 4095;

inline bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// True when a word of the text (brackets of a value not counted) is longer than the scanners
// return whole: such a line is refused, never read with the word split.
inline bool hasOverlongWord(const char *text) {
    std::size_t run = 0;
    for (const char *p = text ? text : ""; *p; ++p) {
        if (isSpace(*p)) {
            run = 0;
        } else if (*p != '(' && *p != ')' && ++run > kMaxWord) {
            return true;
        }
    }
    return false;
}

// The next logical line of a section (comments dropped, continuations joined); NULL at the end
// of the file, or with the read marked when memory ran out.
inline char *nextLine(FILE *fp, int *lineNum, const char *fn) {
    qnerrno = QNE_NO_ERR;
    char *line = getNextLogicalLine(fp, lineNum, 1);
    if (line == nullptr) lostMemory(fn);
    return line;
}

// matchSectionColumns, refusing a header with a word that does not fit.
inline int matchColumns(SectionKey *keys, char *line, int required) {
    if (hasOverlongWord(line)) {
        for (SectionKey *k = keys; k->name; ++k) k->position = -1;
        return 0;
    }
    return matchSectionColumns(keys, line, required);
}

// fillRowValues, refusing a row with a word that does not fit. -1 for a row that does not fit
// the columns, or with the read marked when memory ran out.
inline int fillRow(SectionKey *keys, char *line, const char *fn) {
    if (hasOverlongWord(line)) {
        for (SectionKey *k = keys; k->name; ++k) {
            std::free(k->value);
            k->value = nullptr;
        }
        return -1;
    }
    qnerrno = QNE_NO_ERR;
    int rc = fillRowValues(keys, line);
    if (rc < 0) lostMemory(fn);
    return rc;
}

// readHvalues, marking the read when memory ran out.
inline int readHorizontal(SectionKey *keys, char *line, FILE *fp, const char *fileName,
                          int *lineNum, int required, const char *section, const char *fn) {
    qnerrno = QNE_NO_ERR;
    int rc = readHvalues(keys, line, fp, fileName, lineNum, required, section);
    if (rc < 0) lostMemory(fn);
    return rc;
}

// doSkipSection, marking the read when memory ran out before the End line.
inline void skipSection(FILE *fp, int *lineNum, const char *fileName, const char *section,
                        const char *fn) {
    qnerrno = QNE_NO_ERR;
    doSkipSection(fp, lineNum, fileName, section);
    lostMemory(fn);
}

// Frees every value of a keyword table when it goes out of scope.
struct KeyValues {
    SectionKey *keys;
    ~KeyValues() {
        for (SectionKey *k = keys; k && k->name; ++k) {
            std::free(k->value);
            k->value = nullptr;
        }
    }
};

// Frees a malloc'd block: the deleter of Owned, which holds one block on every path.
struct FreeBlock {
    void operator()(void *p) const { std::free(p); }
};
template <class T>
using Owned = std::unique_ptr<T, FreeBlock>;

// Holds a malloc'd array of malloc'd texts until released.
class OwnedTexts {
public:
    OwnedTexts(char **list, int count) : list_(list), count_(count) {}
    ~OwnedTexts() {
        if (list_ == nullptr) return;
        for (int i = 0; i < count_; ++i) std::free(list_[i]);
        std::free(list_);
    }
    OwnedTexts(const OwnedTexts &) = delete;
    OwnedTexts &operator=(const OwnedTexts &) = delete;
    char **get() const { return list_; }
    int count() const { return count_; }
    // The texts filled so far; the array must hold at least this many slots.
    void setCount(int count) { count_ = count; }
    char **release() {
        char **list = list_;
        list_ = nullptr;
        return list;
    }

private:
    char **list_;
    int count_;
};

// Closes a file when it goes out of scope.
struct FileCloser {
    FILE *fp;
    ~FileCloser() {
        if (fp) std::fclose(fp);
    }
};

// The white-space separated words of the text, each whole however long.
inline std::vector<std::string> words(const char *text) {
    std::vector<std::string> out;
    const char *p = text ? text : "";
    for (;;) {
        while (*p && isSpace(*p)) ++p;
        if (*p == '\0') break;
        const char *start = p;
        while (*p && !isSpace(*p)) ++p;
        out.emplace_back(start, static_cast<std::size_t>(p - start));
    }
    return out;
}

}  // namespace qrn::confutil
