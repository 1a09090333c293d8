// Live reconfiguration: the file model. Fed lines become line entries, sections and items
// (element lists), kept so that writing them out gives the file back byte for byte.
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/nomem.h"
#include "base/strutil.h"
#include "conf/live.h"
#include "net/ns.h"
#include "plat/fs.h"

namespace qrn {

namespace {

// Allocation failures met while the model is built. A feed that met one gives -1 and leaves the
// file marked as not to be written back, whatever fallback the step it hit took.
thread_local long t_noMem = 0;

// The counter only grows and is not reset. Each public entry point remembers its value at the
// start and compares at the end, so nested calls can all see the same failure.
void noteNoMem() {
    ++t_noMem;
}

// Wraps an allocating call in place: the pointer passes through unchanged, and a null one is
// counted. Wrap only calls whose null means that memory ran out, since a null with another meaning
// would keep the file from being written back.
template <class T>
T *noted(T *p) {
    if (p == nullptr) noteNoMem();
    return p;
}

// A failed name lookup that says nothing about the host.
bool lookupRanOutOfMemory() {
    int e = ns_lastError_();
    return e == -1 || e == EAI_MEMORY;
}

// Line feed and carriage return are not in this set. So lineType() has to name '\n' itself when it
// skips continued blank lines, and continues() must be given a line without its line feed.
bool isFiller(char c) {
    return c == ' ' || c == '\t' || c == '\b' || c == '\f';
}

// Unlike isFiller() this takes in the line ends. A fed line ends in '\n', so a bare "Begin" still
// counts as a word followed by space.
bool isSpaceChar(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Finds the word anywhere in the text, so both "HOST_NAME" and "queue_name" hold "NAME". Near the
// end of the text the compare stops at the terminating zero and does not read past it. Null text
// holds nothing.
bool containsNoCase(const char *text, const char *word) {
    if (text == nullptr) return false;
    size_t n = std::strlen(word);
    for (const char *p = text; *p; ++p)
        if (::strncasecmp(p, word, n) == 0) return true;
    return false;
}

// The cast works only while `links` is the first member of T, because the lists store the address
// of that member and not of the entry.
template <class T>
T *entryOf(ListEntry *e) {
    return reinterpret_cast<T *>(e);
}

// The list head doubles as the end mark, so the walk stops when it comes round to `list`. The next
// entry is read from the current one after the body has run: a body must not unlink or free the
// entry it stands on.
#define FOR_EACH(T, var, list)                                                             \
    for (T *var = entryOf<T>((list)->forw); &var->links != static_cast<ListEntry *>(list); \
         var = entryOf<T>(var->links.forw))

// ---- tokens
// ----------------------------------------------------------------------------------------

// True when the '\' at p continues the line.
bool contAt(const char *p, const char *end) {
    // A backslash that ends the text continues the line. One before another character, as in
    // "a\x", is an ordinary part of a word.
    if (p + 1 >= end) return true;
    char c = p[1];
    return c == ' ' || c == '\t' || c == '\b' || c == '\f' || c == '\n';
}

// The class and length of the token at p; false for an unfinished comment or group.
bool getTokenType(const char *p, const char *end, int kind, int &cls, size_t &len) {
    // Needs p < end. Each class returns a length of at least 1 and no byte is skipped between
    // tokens, which is what lets the elements, joined in order, give the line back unchanged.
    char c = *p;
    if (c == '\t' || c == ' ') {
        // A run holds one kind of character: two tabs and a blank make a TABS token of length 2
        // and then a BLANKS token of length 1.
        const char *q = p;
        while (q < end && *q == c) ++q;
        cls = c == '\t' ? LIC_EL_TABS : LIC_EL_BLANKS;
        len = static_cast<size_t>(q - p);
        return true;
    }
    if (c == '\n') {
        cls = LIC_EL_LF;
        len = 1;
        return true;
    }
    if (c == '#') {
        const char *q = p;
        while (q < end && *q != '\n' && *q != '\r') ++q;
        // A comment is complete only when a line end follows. "a #b\n" gives a comment of length
        // 2, while "a #b" is refused. A group such as "(a #b)" is refused for the same reason, as
        // its inside is parsed without the closing bracket.
        if (q == end) {
            if (LiC_debugOn())
                LiC_log(LOG_DEBUG, "%s: Unless isLastChar is 1, curCharType cannot be 0.",
                        "LiC_getTokenType");
            return false;
        }
        cls = LIC_EL_COMMENT;
        len = static_cast<size_t>(q - p);
        return true;
    }
    if (c == '(' || c == '[') {
        char close = c == '(' ? ')' : ']';
        // Only brackets of the opening kind are counted here; the other kind is checked when
        // makeGroup() parses the inside. For "(a (b))" the depth goes 1, 2, 1, 0 and the length is
        // 7.
        int depth = 0;
        for (const char *q = p; q < end; ++q) {
            if (*q == c) ++depth;
            if (*q == close && --depth == 0) {
                cls = LIC_EL_BRACKET;
                len = static_cast<size_t>(q - p) + 1;
                return true;
            }
        }
        if (LiC_debugOn())
            LiC_log(LOG_DEBUG, "%s: Unless isLastChar is 1, curCharType cannot be 0.",
                    "LiC_getTokenType");
        return false;
    }
    // In a title, a vertical row or a group '=' is no token of its own and stays part of the word
    // around it.
    if (c == '=' && kind == 'H') {
        cls = LIC_EL_EQUAL;
        len = 1;
        return true;
    }
    // The token is the backslash alone. Blanks after it and the line feed become elements of their
    // own, so nothing is lost when the line is written out.
    if (c == '\\' && contAt(p, end)) {
        cls = LIC_EL_CONT;
        len = 1;
        return true;
    }
    // The first character is taken untested. A stray ')' or an '=' outside a horizontal item
    // therefore still makes a word of at least one byte, and the parser always moves forward.
    const char *q = p + 1;
    while (q < end) {
        char d = *q;
        if (d == ' ' || d == '\t' || d == '\n' || d == '#' || d == '(' || d == '[') break;
        if (d == '=' && kind == 'H') break;
        if (d == '\\' && contAt(q, end)) break;
        ++q;
    }
    cls = LIC_EL_WORD;
    len = static_cast<size_t>(q - p);
    return true;
}

// Copies len bytes, so text need not be terminated there and may point into a longer line. Null
// text makes an element without text, as a group needs. The element belongs to the caller until it
// is put on a list.
LiC_element *newElement(int type, const char *text, size_t len) {
    auto *e = noted(static_cast<LiC_element *>(std::calloc(1, sizeof(LiC_element))));
    if (e == nullptr) return nullptr;
    e->type = type;
    if (text) {
        e->text = noted(static_cast<char *>(std::malloc(len + 1)));
        if (e->text == nullptr) {
            std::free(e);
            return nullptr;
        }
        std::memcpy(e->text, text, len);
        e->text[len] = '\0';
    }
    return e;
}

void appendText(std::string &out, List *list);

// A group has no text of its own. Its brackets and its inside are elements of the nested list, so
// the recursion through appendText() gives back the whole group, at whatever depth.
void appendElementText(std::string &out, const LiC_element *e) {
    if (e->isList) {
        if (e->list) appendText(out, e->list);
    } else if (e->text) {
        out += e->text;
    }
}

void appendText(std::string &out, List *list) {
    FOR_EACH(LiC_element, e, list) appendElementText(out, e);
}

// Declared ahead because makeGroup() and parseInto() call each other, once for each level of
// brackets.
int parseInto(const char *text, size_t n, List *list, LiC_sectionEntry *section, int kind,
              int nested, std::vector<std::pair<int, LiC_element *>> *columns);

// A group element: its nested list holds the brackets around the parsed inside.
LiC_element *makeGroup(const char *p, size_t len, int type, LiC_sectionEntry *section) {
    LiC_element *g = newElement(type, nullptr, 0);
    if (g == nullptr) return nullptr;
    g->isList = 1;
    g->list = noted(listCreate("multiValueList"));
    // Skipped when the list could not be made, so that the one test below covers both failures.
    // LiC_freeElement() copes with a group that has no list yet.
    LiC_element *open = g->list ? newElement(LIC_EL_BRACKET, p, 1) : nullptr;
    if (open == nullptr) {
        LiC_freeElement(g);
        return nullptr;
    }
    listAddEntryBack(g->list, &open->links);
    // Cuts off the two brackets: "(a b)" has length 5 and the 3 bytes "a b" are parsed. "()"
    // leaves 0 bytes and an empty inside. Kind 'N' with nested set gives plain words, without
    // titles or a column check.
    if (parseInto(p + 1, len - 2, g->list, section, 'N', 1, nullptr) != 0) {
        LiC_freeElement(g);
        return nullptr;
    }
    LiC_element *close = newElement(LIC_EL_BRACKET, p + len - 1, 1);
    if (close == nullptr) {
        LiC_freeElement(g);
        return nullptr;
    }
    listAddEntryBack(g->list, &close->links);
    return g;
}

// Parses text[0..n) into list. kind: 'H', 'V', 'T' (title line), 'N' (inside a group). For a
// vertical row, columns receives (column, element) of every value.
int parseInto(const char *text, size_t n, List *list, LiC_sectionEntry *section, int kind,
              int nested, std::vector<std::pair<int, LiC_element *>> *columns) {
    // Gives -1 both for malformed text and for lack of memory; only the latter moves t_noMem.
    // Elements appended before the failure stay in list, and the caller frees them together with
    // it.
    const char *p = text;
    const char *end = text + n;
    // lineStart says that the next word or group would be the first on its logical line, which
    // makes it the key in a horizontal item. contPending says that a continuation sign was seen
    // whose line feed is still to come.
    bool lineStart = true, contPending = false;
    // Starts one below the first column, so the first value lands in column 0.
    int column = -1;
    bool prevWord = false;          // the previous token was a word
    const char *prevEnd = nullptr;  // where the previous word or group ended
    while (p < end) {
        int cls = 0;
        size_t len = 0;
        if (!getTokenType(p, end, kind == 'N' ? 'N' : kind, cls, len)) return -1;
        LiC_element *e = nullptr;
        if (cls == LIC_EL_WORD || cls == LIC_EL_BRACKET) {
            bool isGroup = cls == LIC_EL_BRACKET;
            int type = LIC_EL_WORD;
            // Keys and values exist at the top level only. Words of a title line or inside a group
            // stay plain words, which is what the title count and the title lookup look for.
            if (!nested) {
                if (kind == 'V') type = LIC_EL_VALUE;
                if (kind == 'H') type = lineStart ? LIC_EL_KEY : LIC_EL_VALUE;
            }
            // A group that touches the word before it belongs to that word's column. In "h1 a(b)
            // c" h1 is column 0, a and (b) are both column 1 and c is column 2, whereas "a (b)"
            // fills two columns.
            bool shares = isGroup && prevWord && prevEnd == p;
            if (!shares) ++column;
            e = isGroup ? makeGroup(p, len, type, section) : newElement(type, p, len);
            if (e == nullptr) return -1;
            // Each value of a vertical row needs a title at its column, so a row with too many
            // values fails here. A row with too few is caught after the loop. A title that is
            // itself a group has no text and cannot name a column.
            if (kind == 'V' && !nested) {
                LiC_element *t =
                    section ? LiC_getTitleByIndex(section->titleList, column) : nullptr;
                if (t == nullptr || t->text == nullptr) {
                    LiC_freeElement(e);
                    if (LiC_debugOn())
                        LiC_log(LOG_DEBUG, "%s: format error: <%s>", "LiC_fillListWithOneItem",
                                text);
                    return -1;
                }
                // The value carries its own copy of the title, so that LiC_keyExistInItem() can
                // match a column by name without counting through the section's title list.
                e->title = noted(putstr_(t->text));
                if (e->title == nullptr) {
                    LiC_freeElement(e);
                    return -1;
                }
                if (columns) {
                    // The element is on no list yet, so if the vector throws nobody else would
                    // free it. The vector merely borrows the pointers; the list becomes the owner
                    // below.
                    try {
                        columns->emplace_back(column, e);
                    } catch (...) {
                        noteNoMem();
                        LiC_freeElement(e);
                        return -1;
                    }
                }
            }
            prevWord = !isGroup;
            prevEnd = p + len;
            lineStart = false;
            contPending = false;
        } else {
            e = newElement(cls, p, len);
            if (e == nullptr) return -1;
            if (cls == LIC_EL_CONT) contPending = true;
            // A comment after the backslash cancels the continuation, in step with continues(),
            // which refuses a line holding '#'.
            if (cls == LIC_EL_COMMENT) contPending = false;
            if (cls == LIC_EL_LF) {
                // After a continued line feed the next word does not start a line. In "K = a \",
                // line feed, "b", the b is therefore a further value of K and not a new key.
                lineStart = !contPending;
                contPending = false;
            }
            // Blanks, tabs and line ends break the contact between a word and a following group,
            // so the group then takes a column of its own.
            prevWord = false;
            prevEnd = nullptr;
        }
        listAddEntryBack(list, &e->links);
        p += len;
    }
    // The last column index plus one must equal the number of titles. With 4 titles a row of 3
    // values ends at column 2, and 3 != 4 refuses it.
    if (kind == 'V' && !nested && section && column + 1 != section->titleCount) {
        if (LiC_debugOn())
            LiC_log(LOG_DEBUG, "%s: format error: <%s>", "LiC_fillListWithOneItem", text);
        return -1;
    }
    return 0;
}

bool setName(char *name, const std::string &value) {
    // LiC_trimValue() works in place, so it gets a heap copy that is freed on each way out.
    char *t = noted(putstr_(value.c_str()));
    if (t == nullptr) return false;
    LiC_trimValue(t);
    size_t n = std::strlen(t);
    // The limit counts the terminating zero, so the longest name has LIC_NAME_MAX - 1 characters;
    // name must point to a buffer of LIC_NAME_MAX bytes. A longer name also raises the persist
    // failure flag, which a failed allocation does not do here.
    if (n >= static_cast<size_t>(LIC_NAME_MAX)) {
        LiC_setPersistFailFlag(1, nullptr);
        LiC_log(LOG_ERR, "%s: name<%s> max than <%d>", "LiC_fillListWithOneItem", t, LIC_NAME_MAX);
        std::free(t);
        return false;
    }
    std::memcpy(name, t, n + 1);
    std::free(t);
    return true;
}

// The name of a horizontal item: the value after the first key holding NAME.
bool nameFromKeys(List *list, char *name) {
    // False comes only from setName(). An item without a name is no error: it gives true and
    // leaves name empty.
    name[0] = '\0';
    bool afterKey = false;
    FOR_EACH(LiC_element, e, list) {
        if (e->type == LIC_EL_KEY) {
            // A second key before any value means that the name key had none. The search ends
            // there and does not take the value of another key.
            if (afterKey) return true;
            std::string k;
            appendElementText(k, e);
            afterKey = containsNoCase(k.c_str(), "NAME");
            continue;
        }
        // Only the first value counts: "NAME = n1 n2" gives "n1". The '=' and the blanks have
        // other types and are passed over.
        if (afterKey && e->type == LIC_EL_VALUE) {
            std::string v;
            appendElementText(v, e);
            return setName(name, v);
        }
        if (afterKey && e->type == LIC_EL_LF) return true;
    }
    return true;
}

// ---- line lists
// ------------------------------------------------------------------------------------

List *newList(const char *name) {
    List *l = noted(listCreate(name));
    if (l == nullptr) LiC_log(LOG_ERR, "%s: %s() failed.", "LiC_model", "listCreate");
    return l;
}

// This and the two functions below are handed to listDestroy(), which knows only the links. Each
// turns the link back into its entry and frees what that entry owns.
void freeLineEntryFn(ListEntry *e) {
    LiC_freeLineEntry(entryOf<LiC_lineEntry>(e));
}

void freeElementFn(ListEntry *e) {
    LiC_freeElement(entryOf<LiC_element>(e));
}

void freePendFn(ListEntry *e) {
    auto *p = entryOf<LiC_pendLine>(e);
    std::free(p->text);
    std::free(p);
}

// Null when there is no context, which callers have to test before they use the table.
HashTab *itemTable() {
    LiC_context *c = LiC_getContext();
    return c ? &c->itemTable : nullptr;
}

// Appends an opaque line (type 0) holding `text`; false when memory runs out.
bool keepOpaque(LiC_lineListReg *reg, const char *text) {
    // The line is copied, so the caller still owns text. A comment entry is written out as its
    // text, whatever that text is, which makes the type fit for any line that is not to be
    // interpreted.
    if (noted(LiC_putTempLineEntry(LIC_LINE_COMMENT, text, reg->lineList)) == nullptr) {
        reg->incomplete = 1;
        return false;
    }
    return true;
}

void flushSectionLinesOpaque(LiC_lineListReg *reg) {
    if (reg->sectionLines == nullptr) return;
    // The result needs no test: a line that could not be kept has already marked the file as
    // incomplete, and the lines after it are still worth keeping.
    FOR_EACH(LiC_pendLine, p, reg->sectionLines) keepOpaque(reg, p->text);
    listDestroy(reg->sectionLines, freePendFn);
    reg->sectionLines = nullptr;
    // inSection and sectionLines change together. While inSection is set the list exists and
    // begins with the Begin line, and other code reads that first entry without a test.
    reg->inSection = 0;
}

// The second word of a Begin line.
std::string sectionNameOf(const char *text) {
    // Skips the space in front, the first word and the space after it. The name ends at space or
    // '#', so "Begin Host#x" gives "Host". A Begin line without a second word gives an empty name.
    const char *p = text;
    while (*p && isSpaceChar(*p)) ++p;
    while (*p && !isSpaceChar(*p)) ++p;
    while (*p && isSpaceChar(*p)) ++p;
    const char *q = p;
    while (*q && !isSpaceChar(*q) && *q != '#') ++q;
    return std::string(p, static_cast<size_t>(q - p));
}

int lineType(LiC_lineListReg *reg, const char *text) {
    // Leading blanks, backslashes and line feeds are skipped, so a logical line made of nothing
    // but continued blank lines counts as empty.
    const char *p = text;
    while (*p && (isFiller(*p) || *p == '\\' || *p == '\n')) ++p;
    // Empty and comment lines return before titleCandidate is looked at. A title may therefore
    // still follow after comments under the Begin line.
    if (*p == '\0') return LIC_LINE_EMPTY;
    if (*p == '#') return LIC_LINE_COMMENT;
    auto wordThenSpace = [p](const char *w, size_t n) {
        // The word must be followed by space, so "Beginner" is not a Begin line. p[n] is read only
        // after the first n characters matched, which keeps the read inside the string.
        return ::strncasecmp(p, w, n) == 0 && p[n] != '\0' && isSpaceChar(p[n]);
    };
    if (wordThenSpace("begin", 5)) {
        reg->titleCandidate = 1;
        return LIC_LINE_BEGIN;
    }
    if (wordThenSpace("end", 3)) return LIC_LINE_END;
    if (reg->titleCandidate) {
        // Cleared at the first content line after Begin, so one line per section is judged as a
        // title. "NAME = q1" makes that line an item and the section horizontal; "HOST_NAME model
        // # a=b" is a title.
        reg->titleCandidate = 0;
        // A title has no '=' before a '#' on any of its physical lines.
        bool eq = false, comment = false;
        for (const char *q = text; *q; ++q) {
            // A logical line may hold several physical ones, and a comment reaches only to the end
            // of its own.
            if (*q == '\n') comment = false;
            if (*q == '#') comment = true;
            if (*q == '=' && !comment) eq = true;
        }
        return eq ? LIC_LINE_ITEM : LIC_LINE_TITLE;
    }
    return LIC_LINE_ITEM;
}

// The three deleters let a half-built line entry, element list or item be freed with what it owns,
// on an early return as well as on an exception.
struct LineEntryFree {
    void operator()(LiC_lineEntry *e) const { LiC_freeLineEntry(e); }
};
struct ElementListFree {
    void operator()(List *l) const { LiC_freeElementList(l); }
};
struct ItemFree {
    void operator()(LiC_itemInfo *i) const { LiC_freeItem(i); }
};
using LineEntryPtr = std::unique_ptr<LiC_lineEntry, LineEntryFree>;
using ElementListPtr = std::unique_ptr<List, ElementListFree>;
using ItemPtr = std::unique_ptr<LiC_itemInfo, ItemFree>;

// A vertical row or a horizontal section's item: stored under its key, or turned into a comment
// line holding its text.
LiC_lineEntry *createItemEntry(const char *text, int type, LiC_sectionEntry *sec,
                               std::vector<LiC_pendLine *> *hLines, int fileId,
                               LiC_lineListReg *reg) {
    // A vertical row comes in text, a horizontal section's body in hLines; the other one is null.
    // Input that cannot be made an item still gives an entry, of comment type, so the line is
    // written out but no lookup finds it. NULL is left for allocations that failed.
    static const char fn[] = "LiC_createItemEntry";
    // Made without a list, so that it stays owned here and the caller decides where it goes.
    LineEntryPtr entry(noted(LiC_putTempLineEntry(LIC_LINE_ITEM, nullptr, nullptr)));
    if (entry == nullptr) return nullptr;
    // What is still owned here (elements, item) is freed on the way out.
    auto asComment = [&](const char *t) -> LiC_lineEntry * {
        entry->type = LIC_LINE_COMMENT;
        std::free(entry->text);
        entry->text = noted(putstr_(t));
        if (entry->text == nullptr) return nullptr;
        return entry.release();
    };
    ElementListPtr elements(newList("itemInfoList"));
    if (elements == nullptr) return nullptr;
    char name[LIC_NAME_MAX];
    name[0] = '\0';
    std::string whole;
    if (sec->kind == 'V') {
        whole = text;
        // A row that does not fit the titles is no failure of the section: it becomes a comment
        // line and the rows after it are still parsed.
        if (LiC_fillListWithOneItem(text, elements.get(), sec, 'V', 0, name) != 0)
            return asComment(text);
        if (type == LIC_LINE_INACTIVE) {
            // Inactive rows share one fixed name. LiC_putItemToTable() tells repeated ones apart
            // by putting an address into the key.
            std::snprintf(name, sizeof name, "%s", "#NO_NAME_OUTOFTIME");
        } else if (name[0] == '\0' || std::strcmp(name, "-") == 0) {
            // A row with an empty name or "-" needs a generated one, as the name is the key in the
            // item table. Without a registered generator, or when it gives nothing, the row is
            // kept as a comment line.
            LiC_limitNameFn gen = LiC_getLimitNameFunc();
            if (gen == nullptr) {
                if (LiC_debugOn())
                    LiC_log(LOG_DEBUG, "%s: LiC_Psis_getName4LimitV is not registered.", fn);
                return asComment(text);
            }
            name[0] = '\0';
            if (gen(sec->name, LiC_getLimitNameReset(), name) != 0 || name[0] == '\0')
                return asComment(text);
            name[LIC_NAME_MAX - 1] = '\0';
            // The reset mark is cleared only once a name was obtained, so a failed attempt leaves
            // it in place for the next row.
            LiC_clearLimitNameReset();
        }
    } else {
        bool seenItem = false;
        for (LiC_pendLine *p : *hLines) {
            // Gathers the lines as they stand, for the case that the item cannot be made and one
            // comment entry has to hold them.
            whole += p->text;
            if (p->type == LIC_LINE_ITEM) seenItem = true;
            if (!seenItem) continue;
            size_t n = std::strlen(p->text);
            // The length without the final line feed, which gets an element of its own below. For
            // "a\n" n is 2 and body is 1; a last line without a line feed has body equal to n.
            size_t body = n && p->text[n - 1] == '\n' ? n - 1 : n;
            bool ok = true;
            if (p->type == LIC_LINE_ITEM) {
                // Each line is parsed into a list of its own. If the parse fails half way, nothing
                // of it has reached elements, and the line is kept as one comment element instead.
                ElementListPtr tmp(newList("itemInfoList"));
                if (tmp && LiC_fillListWithOneItem(p->text, tmp.get(), sec, 'H', 0, nullptr) == 0) {
                    listAppendList(elements.get(), tmp.get());
                    listDestroy(tmp.release(), freeElementFn);
                    continue;
                }
            }
            // A line holding nothing but its line feed needs no comment element; the LF element
            // alone gives it back.
            if (!(p->type == LIC_LINE_EMPTY && body == 0)) {
                LiC_element *c = newElement(LIC_EL_COMMENT, p->text, body);
                if (c) listAddEntryBack(elements.get(), &c->links);
                ok = c != nullptr;
            }
            if (ok && body < n) {
                LiC_element *lf = newElement(LIC_EL_LF, "\n", 1);
                if (lf) listAddEntryBack(elements.get(), &lf->links);
                ok = lf != nullptr;
            }
            if (!ok) {
                LiC_log(LOG_WARNING, "%s: Create item failed.", fn);
                return asComment(whole.c_str());
            }
        }
        // The name was too long or could not be copied. The text is kept as a comment, but the
        // file is marked so that it is not written back.
        if (!nameFromKeys(elements.get(), name)) {
            reg->incomplete = 1;
            return asComment(whole.c_str());
        }
    }
    ItemPtr item(noted(LiC_createTempItem(sec, entry.get(), elements.get())));
    if (item == nullptr) {
        reg->incomplete = 1;
        return asComment(whole.c_str());
    }
    elements.release();  // the item's now
    // The item goes into the table before the line entry is on any list. If that fails, `item`
    // still owns the elements and frees them, and the saved text takes its place.
    char *key = LiC_putItemToTable(name, sec->name, item.get(), fileId);
    if (key == nullptr) {
        LiC_log(LOG_ERR, "%s: %s() failed.", fn, "LiC_putItemToTable");
        reg->incomplete = 1;
        return asComment(whole.c_str());
    }
    item.release();  // the table's now
    // For an item entry the text is the key and not the line. renderEntry() and dropSection()
    // reach the item through it, so the key in the table and this text must change together.
    entry->text = key;
    return entry.release();
}

// Frees a section that could not be finished, with the items it already put into the table.
void dropSection(LiC_sectionEntry *sec) {
    // Freeing a section leaves its items alone, as they hang in the table. They have to go first,
    // while the line entries still hold their keys; otherwise the table would keep items that
    // point to a freed section.
    HashTab *tab = itemTable();
    if (tab && sec->lineList) {
        FOR_EACH(LiC_lineEntry, e, sec->lineList) {
            if (e->type != LIC_LINE_ITEM || e->text == nullptr) continue;
            HashEnt *ent = h_findEnt_(tab, e->text);
            if (ent == nullptr) continue;
            LiC_freeItem(static_cast<LiC_itemInfo *>(ent->value));
            // Cleared before the entry is removed, so that the table does not hold a pointer to
            // the freed item.
            ent->value = nullptr;
            h_removeEnt_(tab, ent);
        }
    }
    LiC_freeSection(sec);
}

// Builds a section from the pending lines into `sec` (set as soon as it is made); NULL when it
// cannot be built.
LiC_sectionEntry *buildSection(LiC_lineListReg *reg, LiC_sectionEntry *&sec) {
    static const char fn[] = "LiC_createSectionEntry";
    List *pend = reg->sectionLines;
    // The pending list is never empty here: it was opened with the Begin line, whose second word
    // is the section name.
    auto *first = entryOf<LiC_pendLine>(pend->forw);
    std::string name = sectionNameOf(first->text);
    List *lines = newList("sectionLineList");
    if (lines == nullptr) return nullptr;
    // Starts as horizontal and turns vertical only if a title line is found. From here on the
    // section owns `lines`, so the later failures free it through dropSection().
    sec =
        noted(LiC_createTempSection(name.c_str(), 'H', nullptr, lines, 0, reg->lineList, nullptr));
    if (sec == nullptr) {
        listDestroy(lines, freeLineEntryFn);
        return nullptr;
    }
    // The title is looked for before any row is handled, because parsing a row needs the full
    // title list and its count. One title line decides, hence the break.
    FOR_EACH(LiC_pendLine, p, pend) {
        if (p->type == LIC_LINE_TITLE) {
            sec->kind = 'V';
            sec->titleList = newList("titleList");
            if (sec->titleList == nullptr ||
                LiC_fillListWithOneItem(p->text, sec->titleList, sec, 'T', 0, nullptr) != 0) {
                dropSection(sec);
                return nullptr;
            }
            // Counts words only; the blanks and the line end of the title line are elements as
            // well. parseInto() holds the number of values in each row against this count.
            FOR_EACH(LiC_element, e, sec->titleList) if (e->type == LIC_EL_WORD)++ sec->titleCount;
            break;
        }
    }
    auto addLine = [&](LiC_pendLine *p) {
        return noted(LiC_putTempLineEntry(p->type, p->text, sec->lineList)) != nullptr;
    };
    auto addItem = [&](const char *text, int type, std::vector<LiC_pendLine *> *h) {
        LiC_lineEntry *e = createItemEntry(text, type, sec, h, reg->fileId, reg);
        if (e == nullptr) {
            LiC_log(LOG_ERR, "%s: %s() failed.", fn, "LiC_createItemEntry");
            return false;
        }
        listAddEntryBack(sec->lineList, &e->links);
        // A row that fell back to a comment line is in the list but not in the count.
        if (e->type == LIC_LINE_ITEM) ++sec->itemCount;
        return true;
    };
    if (sec->kind == 'V') {
        // In a vertical section each row is an item of its own. Inactive rows are parsed too,
        // under their fixed name, while the Begin, title, comment, empty and End lines are kept as
        // text.
        FOR_EACH(LiC_pendLine, p, pend) {
            bool ok = (p->type == LIC_LINE_ITEM || p->type == LIC_LINE_INACTIVE)
                          ? addItem(p->text, p->type, nullptr)
                          : addLine(p);
            if (!ok) {
                dropSection(sec);
                return nullptr;
            }
        }
        return sec;
    }
    // A horizontal section is one single item. Lines before the first item line are kept one by
    // one; from there to the End line they all go into body, comments and blank lines included, so
    // that their order is kept.
    std::vector<LiC_pendLine *> body;
    LiC_pendLine *endLine = nullptr;
    bool inItem = false;
    FOR_EACH(LiC_pendLine, p, pend) {
        if (p->type == LIC_LINE_END && &p->links == pend->back) {
            endLine = p;
            break;
        }
        if (p->type == LIC_LINE_ITEM) inItem = true;
        if (inItem) {
            body.push_back(p);
        } else if (!addLine(p)) {
            dropSection(sec);
            return nullptr;
        }
    }
    // Without an item line the body is empty, and the section is kept without an item.
    if (!body.empty() && !addItem(nullptr, LIC_LINE_ITEM, &body)) {
        dropSection(sec);
        return nullptr;
    }
    // The End line stays out of the item and is added last, which puts it back where it stood.
    if (endLine && !addLine(endLine)) {
        dropSection(sec);
        return nullptr;
    }
    return sec;
}

// A section that memory ran out for while it was built is dropped whole.
LiC_sectionEntry *createSectionEntry(LiC_lineListReg *reg) {
    // Declared outside the lambda and set by buildSection() as soon as the section exists. If
    // something throws later, the handler can still reach the unfinished section and take its
    // items out of the table.
    LiC_sectionEntry *sec = nullptr;
    return noThrow([&] { return buildSection(reg, sec); },
                   [&] {
                       noteNoMem();
                       if (sec) dropSection(sec);
                       reg->incomplete = 1;
                       return static_cast<LiC_sectionEntry *>(nullptr);
                   });
}

bool closeSection(LiC_lineListReg *reg) {
    LiC_sectionEntry *sec = createSectionEntry(reg);
    LiC_lineEntry *own =
        sec ? noted(LiC_putTempLineEntry(LIC_LINE_SECTION, nullptr, nullptr)) : nullptr;
    // Either the section or its line entry could not be made. A finished section without an entry
    // must be dropped with its items, since nothing in the file's line list would own it.
    if (own == nullptr) {
        if (sec) dropSection(sec);
        // The lines are kept as they stand so that nothing of the file is lost.
        flushSectionLinesOpaque(reg);
        return true;
    }
    own->section = sec;
    // The line entry owns the section; ownLine is a link back that LiC_freeSection() does not
    // follow.
    sec->ownLine = own;
    listAddEntryBack(reg->lineList, &own->links);
    // The pending lines are destroyed only after the section is in the list. Up to that point they
    // are the one source from which its text could still be kept.
    listDestroy(reg->sectionLines, freePendFn);
    reg->sectionLines = nullptr;
    reg->inSection = 0;
    return true;
}

// One complete logical line.
int takeLogicalLine(LiC_lineListReg *reg, char *text, int flag) {
    // Takes over text: on each path it is either freed or handed to a pending line. The old
    // titleCandidate is saved because lineType() may change it.
    int candidate = reg->titleCandidate;
    int type = lineType(reg, text);
    // An inactive line other than a comment is not interpreted, so an inactive Begin or End
    // neither opens nor closes a section. lineType() has already noted a title to come after such
    // a Begin, and that is taken back here.
    if (flag == 0 && type != LIC_LINE_COMMENT) {
        if (type == LIC_LINE_BEGIN) reg->titleCandidate = candidate;
        type = LIC_LINE_INACTIVE;
    }
    if (type == LIC_LINE_BEGIN) {
        // An unfinished section is kept as it stands.
        if (reg->inSection) flushSectionLinesOpaque(reg);
        reg->sectionLines = newList("sectionOrgLineList");
        if (reg->sectionLines == nullptr) {
            reg->incomplete = 1;
            keepOpaque(reg, text);
            std::free(text);
            return -1;
        }
        reg->inSection = 1;
    }
    // The Begin line that has just opened the section goes in here too, as the first entry, where
    // buildSection() looks for the name.
    if (reg->inSection) {
        auto *p = noted(static_cast<LiC_pendLine *>(std::calloc(1, sizeof(LiC_pendLine))));
        if (p == nullptr) {
            reg->incomplete = 1;
            std::free(text);
            return -1;
        }
        p->text = text;
        p->active = flag;
        p->type = type;
        listAddEntryBack(reg->sectionLines, &p->links);
        // The first active End line closes the section, whatever name it carries. A section that
        // cannot be built is turned into plain lines there, so this is no failure of the line.
        if (type == LIC_LINE_END) closeSection(reg);
        return 0;
    }
    int kept = (type == LIC_LINE_COMMENT || type == LIC_LINE_EMPTY || type == LIC_LINE_INACTIVE)
                   ? type
                   : LIC_LINE_COMMENT;  // other lines outside a section are kept as they stand
    LiC_lineEntry *e = noted(LiC_putTempLineEntry(kept, text, reg->lineList));
    std::free(text);
    if (e == nullptr) {
        reg->incomplete = 1;
        return -1;
    }
    return 0;
}

bool continues(const char *line) {
    if (std::strchr(line, '#')) return false;
    const char *bs = std::strrchr(line, '\\');
    if (bs == nullptr) return false;
    for (const char *p = bs + 1; *p; ++p)
        if (!isFiller(*p)) return false;
    return true;
}

// The bytes a block chain gives back when written: every line with its line feed.
void rebuildText(std::string &out, ConfBlock *b) {
    // Walks open line, then branch, else line, else branch and end line in the same order as
    // feedChain(), so the result stands for the lines the model was fed.
    for (; b; b = b->next) {
        if (b->isDefine) {
            if (b->rawOpen) (out += b->rawOpen) += '\n';
            continue;
        }
        if (b->condition) {
            if (b->rawOpen) (out += b->rawOpen) += '\n';
            rebuildText(out, b->thenBranch);
            if (b->rawElse) (out += b->rawElse) += '\n';
            rebuildText(out, b->elseBranch);
            if (b->rawEnd) (out += b->rawEnd) += '\n';
            continue;
        }
        // The raw lines are preferred where the reader kept them; otherwise its processed lines
        // are the best there is, and a difference shows up when feedConfTree() compares with the
        // file.
        for (int i = 0; i < b->numLines; ++i)
            (out += b->rawLines ? b->rawLines[i] : b->lines[i]) += '\n';
    }
}

bool allLinesEndInCr(ConfBlock *b, bool &any) {
    // An empty tree gives true with any untouched, so the caller has to test both and must set any
    // to false first. One line without a CR is enough for false.
    for (; b; b = b->next) {
        for (const char *t : {b->rawOpen, b->rawElse, b->rawEnd}) {
            if (t == nullptr) continue;
            any = true;
            size_t n = std::strlen(t);
            if (n == 0 || t[n - 1] != '\r') return false;
        }
        if (b->condition &&
            (!allLinesEndInCr(b->thenBranch, any) || !allLinesEndInCr(b->elseBranch, any)))
            return false;
        for (int i = 0; i < b->numLines; ++i) {
            const char *t = b->rawLines ? b->rawLines[i] : b->lines[i];
            any = true;
            size_t n = std::strlen(t);
            if (n == 0 || t[n - 1] != '\r') return false;
        }
    }
    return true;
}

// The bytes of the file at `path`; false when it cannot be read whole (memory included). The
// caller holds the host's lock: nothing leaves here but the answer.
bool readWhole(const char *path, std::string &out) noexcept {
    return noThrow(
        [&] {
            // Opened in binary so that carriage returns come through and can be compared. The
            // smart pointer closes the file also when append() throws.
            std::unique_ptr<FILE, int (*)(FILE *)> fp(plat::fsFopen(path, "rb"), std::fclose);
            if (fp == nullptr) return false;
            char buf[16384];
            size_t n;
            while ((n = std::fread(buf, 1, sizeof buf, fp.get())) > 0) out.append(buf, n);
            // fread() gives 0 at the end of the file as well as on an error; only ferror() tells a
            // whole file from a part of one.
            return !std::ferror(fp.get());
        },
        [] {
            noteNoMem();
            return false;
        });
}

int feedLine(int fileId, const char *raw, int flag) {
    return LiC_lineListenerFunc(fileId, raw, flag);
}

// An "#elif" block heads the else branch of the block before it.
bool isElif(const ConfBlock *b) {
    if (b->condition == nullptr || b->rawOpen == nullptr) return false;
    // Blanks and tabs may stand in front of the directive, and its case does not matter.
    const char *p = b->rawOpen;
    while (*p == ' ' || *p == '\t') ++p;
    return ::strncasecmp(p, "#elif", 5) == 0;
}

// then = active and condition, else = active and not condition, next = active. Directive lines
// go as comment lines with the flag of the context they stand in; the lines of an "#elif" block
// ("#elif", its "#else") stand in the context of the "#if" that opened its chain (elifFlag).
int feedChain(int fileId, ConfCondFile *cond, ConfBlock *b, int active, int elifFlag) {
    for (; b; b = b->next) {
        int directive = isElif(b) ? elifFlag : active;
        if (b->isDefine) {
            if (b->rawOpen && feedLine(fileId, b->rawOpen, directive) != 0) return -1;
            continue;
        }
        if (b->condition) {
            bool holds = LiC_isConditionTrue(cond, b->condition) != 0;
            // In an inactive context both flags are 0, so nothing below becomes active whatever
            // the condition says. The lines are fed all the same, because the model must hold them
            // to write them out.
            int thenFlag = active && holds, elseFlag = active && !holds;
            if (b->rawOpen && feedLine(fileId, b->rawOpen, directive) != 0) return -1;
            if (feedChain(fileId, cond, b->thenBranch, thenFlag, thenFlag) != 0) return -1;
            if (b->rawElse && feedLine(fileId, b->rawElse, directive) != 0) return -1;
            // Passes the flag of this directive down, as an "#elif" in the else branch belongs to
            // the same chain. With "#if A", x, "#elif B", y, where A and B hold, x and the "#elif
            // B" line go with flag 1 and y with 0.
            if (feedChain(fileId, cond, b->elseBranch, elseFlag, directive) != 0) return -1;
            if (b->rawEnd && feedLine(fileId, b->rawEnd, directive) != 0) return -1;
            continue;
        }
        for (int i = 0; i < b->numLines; ++i)
            if (feedLine(fileId, b->rawLines ? b->rawLines[i] : b->lines[i], active) != 0)
                return -1;
    }
    return 0;
}

}  // namespace

// ---- feeding
// ----------------------------------------------------------------------------------------

int LiC_isConditionTrue(const ConfCondFile *cond, const char *name) {
    return getConfCondValue(cond, name) ? 1 : 0;
}

void LiC_stripConditionNames(ConfCondFile *cond) {
    if (cond == nullptr) return;
    for (int i = 0; i < cond->numConds; ++i) {
        char *n = cond->condNames[i];
        if (n == nullptr) continue;
        // Cuts at the first '#' and then takes off the space before it: "night # x" becomes
        // "night". The name only gets shorter, so it can be changed in place.
        if (char *h = std::strchr(n, '#')) *h = '\0';
        size_t len = std::strlen(n);
        while (len > 0 && isSpaceChar(n[len - 1])) n[--len] = '\0';
    }
}

namespace {

int feedConfTree(int fileId, ConfCondFile *cond, ConfBlock *block, int active) {
    static const char fn[] = "LiC_feedConfTree";
    // Only a feed that starts at the root covers the whole file. For a part of a tree the flush
    // and the comparison with the file are left out.
    bool whole = cond && cond->handle && cond->handle->root == block;
    // Only an empty file's tree has no block to start from.
    if (cond == nullptr || (block == nullptr && !whole)) return -1;
    // With persistence off the feed is accepted without building anything.
    if (!LiC_isPersistOn()) return 0;
    LiC_lineListReg *reg = LiC_getLineListReg(fileId);
    if (reg == nullptr) return -1;
    reg->fed = 1;
    // Below 0 means not decided yet. It is settled from the whole tree before the first line goes
    // in; otherwise lineListener() would settle it from the first line alone, and a file with
    // mixed line ends would lose lines' CRs.
    if (whole && reg->crlf < 0) {
        bool any = false;
        reg->crlf = allLinesEndInCr(block, any) && any ? 1 : 0;
    }
    int rc = feedChain(fileId, cond, block, active ? 1 : 0, active ? 1 : 0);
    if (!whole) return rc;
    // The last logical line may still wait for a continuation, and a section may still be open.
    // Both have to reach the line list, as no further line comes.
    if (LiC_flushFeed(fileId) != 0) rc = -1;
    // The model must give the file back as it is; where the reader's tree cannot (a second
    // "#else", an "#elif" after "#else", a last line the reader dropped) the file is refused for
    // write-back rather than written with another meaning.
    std::string want, have;
    rebuildText(have, block);
    // The lock is held just for the read. readWhole() does not throw, so the unlock is always
    // reached.
    LiC_lock();
    bool read = cond->handle->fileName != nullptr && readWhole(cond->handle->fileName, want);
    LiC_unlock();
    if (!read) {
        reg->incomplete = 1;
    } else if (want != have) {
        // rebuildText() ends each line with a line feed, so a file whose last line has none
        // differs by that one byte: "a\nb" has 3 bytes and the rebuilt text 4. That is noted and
        // not treated as a mismatch.
        if (have.size() == want.size() + 1 && have.compare(0, want.size(), want) == 0 &&
            have.back() == '\n') {
            reg->noFinalLf = 1;
        } else {
            reg->incomplete = 1;
            LiC_log(LOG_WARNING,
                    "%s: file <%s> cannot be reproduced from its conditional blocks; it will not "
                    "be written back.",
                    fn, cond->handle->fileName);
        }
    }
    return rc;
}

// A feed or a line that memory ran out for, wherever in the model it was, gives -1 and marks
// the file: a model that may have lost a line is never written back.
int failedForMemory(int fileId, long before, int rc) {
    // Without a new failure since `before` the result stands. The register is looked up again
    // because the step that failed may not have got as far as having one.
    if (t_noMem == before) return rc;
    if (LiC_lineListReg *reg = LiC_getLineListReg(fileId)) reg->incomplete = 1;
    return -1;
}

}  // namespace

int LiC_feedConfTree(int fileId, ConfCondFile *cond, ConfBlock *block, int active) {
    // Each line fed below makes the same check with its own start value. As the counter only
    // grows, a failure within one line is seen here too.
    long before = t_noMem;
    int rc = noThrow([&] { return feedConfTree(fileId, cond, block, active); },
                     [] {
                         noteNoMem();
                         LiC_log(LOG_ERR, "%s: %s() failed.", "LiC_feedConfTree", "malloc");
                         return -1;
                     });
    return failedForMemory(fileId, before, rc);
}

namespace {

int lineListener(int fileId, const char *line, int active) {
    static const char fn[] = "LiC_lineListenerFunc";
    if (LiC_debugOn())
        LiC_log(LOG_DEBUG3, "%s: Flag:<%d> Line:<%s>", fn, active, line ? line : "(null)");
    if (line == nullptr) return -1;
    if (!LiC_isPersistOn()) return 0;
    LiC_lineListReg *reg = LiC_getLineListReg(fileId);
    if (reg == nullptr) return -1;
    reg->fed = 1;
    // One inactive line is enough to mark the file as depending on conditions that change with
    // time.
    if (active == 0) reg->timeBased = 1;
    std::string text = line;
    if (reg->crlf < 0) {
        // Settled by the first line when lines come in one by one. A feed of a whole tree has
        // settled it before.
        reg->crlf = !text.empty() && text.back() == '\r';
    }
    if (reg->crlf == 1) {
        if (!text.empty() && text.back() == '\r')
            text.pop_back();
        else
            reg->incomplete = 1;  // a line without its CR could not be written back as it was
    }
    if (reg->pending == nullptr) {
        // A bare "End" closes the open section under its name.
        if (reg->inSection && text == "End") {
            auto *first = entryOf<LiC_pendLine>(reg->sectionLines->forw);
            text += ' ';
            text += sectionNameOf(first->text);
        }
    }
    // Each physical line gets its line feed back, so a logical line keeps its inner line ends and
    // getTokenType() finds an end to a closing comment.
    text += '\n';
    if (reg->pending == nullptr) {
        reg->pending = noted(putstr_(text.c_str()));
        // The flag of the first physical line holds for the whole logical line; those of the lines
        // joined to it are not looked at.
        reg->pendingFlag = active;
        if (reg->pending == nullptr) return -1;
    } else {
        // Growing fails by handing the old text back unchanged.
        size_t had = std::strlen(reg->pending);
        reg->pending = strAppendAlloc(reg->pending, text.c_str());
        if (std::strlen(reg->pending) != had + text.size()) {
            noteNoMem();
            return -1;
        }
    }
    // '\n' is no filler, so continues() would refuse each line if the line feed were still on it.
    text.pop_back();
    if (continues(text.c_str())) return 0;
    // Detached before the call because takeLogicalLine() takes over the text. Left in place, it
    // would be freed a second time with the register.
    char *logical = reg->pending;
    reg->pending = nullptr;
    return takeLogicalLine(reg, logical, reg->pendingFlag);
}

}  // namespace

int LiC_lineListenerFunc(int fileId, const char *line, int active) {
    long before = t_noMem;
    int rc = noThrow([&] { return lineListener(fileId, line, active); },
                     [] {
                         noteNoMem();
                         return -1;
                     });
    return failedForMemory(fileId, before, rc);
}

namespace {

int flushFeed(int fileId) {
    LiC_lineListReg *reg = LiC_getLineListReg(fileId);
    if (reg == nullptr) return -1;
    int rc = 0;
    // Something is pending when the last line ended in a continuation sign. It goes first because
    // it may be the End line that closes the open section; only a section still open after that is
    // kept as plain lines.
    if (reg->pending) {
        char *logical = reg->pending;
        reg->pending = nullptr;
        rc = takeLogicalLine(reg, logical, reg->pendingFlag);
    }
    if (reg->inSection) flushSectionLinesOpaque(reg);
    return rc;
}

}  // namespace

int LiC_flushFeed(int fileId) {
    // The last logical line may close a section: what memory it lacked is counted as for a line.
    long before = t_noMem;
    int rc = noThrow([&] { return flushFeed(fileId); },
                     [] {
                         noteNoMem();
                         return -1;
                     });
    return failedForMemory(fileId, before, rc);
}

// ---- parsing
// ------------------------------------------------------------------------------------------

int LiC_fillListWithOneItem(const char *text, List *list, LiC_sectionEntry *section, int kind,
                            int nested, char *name) {
    // Parses the text into list and, if name is given, works out the item's name. On -1 list may
    // hold part of the line.
    if (text == nullptr || list == nullptr) return -1;
    std::vector<std::pair<int, LiC_element *>> columns;
    if (parseInto(text, std::strlen(text), list, section, kind, nested, &columns) != 0) return -1;
    if (name == nullptr) return 0;
    name[0] = '\0';
    if (kind == 'V' && section) {
        int nameCol = -1;
        int i = 0;
        if (section->titleList) {
            FOR_EACH(LiC_element, t, section->titleList) {
                // Counts words only, as LiC_getTitleByIndex() does, so that the index found is the
                // column number parseInto() used. The first title holding "NAME" wins.
                if (t->type != LIC_EL_WORD) continue;
                if (containsNoCase(t->text, "NAME")) {
                    nameCol = i;
                    break;
                }
                ++i;
            }
        }
        // No name column is no error: the name stays empty and the caller may generate one.
        if (nameCol < 0) return 0;
        std::string v;
        // A word and a group touching it share a column, so a name can be made of more than one
        // element.
        for (auto &c : columns)
            if (c.first == nameCol) appendElementText(v, c.second);
        return setName(name, v) ? 0 : -1;
    }
    if (kind == 'H') return nameFromKeys(list, name) ? 0 : -1;
    return 0;
}

char *LiC_trimValue(char *text) {
    if (text == nullptr) return nullptr;
    // Brackets go at both ends along with the blanks: "( q1 )" becomes "q1". Those between other
    // characters stay.
    auto trimChar = [](char c) { return isFiller(c) || c == '(' || c == ')'; };
    char *p = text;
    while (*p && trimChar(*p)) ++p;
    size_t n = std::strlen(p);
    while (n > 0 && trimChar(p[n - 1])) --n;
    // Source and target overlap when something was cut in front, hence memmove().
    std::memmove(text, p, n);
    text[n] = '\0';
    return text;
}

char *LiC_elementListText(List *list) {
    if (list == nullptr) return nullptr;
    std::string out;
    appendText(out, list);
    return putstr_(out.c_str());
}

// ---- constructors and destructors
// ----------------------------------------------------------------

LiC_element *LiC_putTempItemEntry(int type, const char *text, List *list) {
    LiC_element *e = newElement(type, text, text ? std::strlen(text) : 0);
    if (e && list) listAddEntryBack(list, &e->links);
    return e;
}

// Does not count a failed allocation; callers in the feed wrap it in noted() for that. With a null
// list the entry belongs to the caller.
LiC_lineEntry *LiC_putTempLineEntry(int type, const char *text, List *list) {
    auto *e = static_cast<LiC_lineEntry *>(std::calloc(1, sizeof(LiC_lineEntry)));
    if (e == nullptr) return nullptr;
    e->type = type;
    if (text) {
        e->text = putstr_(text);
        if (e->text == nullptr) {
            std::free(e);
            return nullptr;
        }
    }
    if (list) listAddEntryBack(list, &e->links);
    return e;
}

// The name is copied. titleList and lineList are taken over on success only; after NULL they still
// belong to the caller. fileLineList and ownLine are links that are not freed with the section.
LiC_sectionEntry *LiC_createTempSection(const char *name, char kind, List *titleList,
                                        List *lineList, int itemCount, List *fileLineList,
                                        LiC_lineEntry *ownLine) {
    auto *s = static_cast<LiC_sectionEntry *>(std::calloc(1, sizeof(LiC_sectionEntry)));
    if (s == nullptr) return nullptr;
    s->name = putstr_(name);
    if (s->name == nullptr) {
        std::free(s);
        return nullptr;
    }
    s->kind = kind;
    s->titleList = titleList;
    s->lineList = lineList;
    s->itemCount = itemCount;
    s->fileLineList = fileLineList;
    s->ownLine = ownLine;
    return s;
}

// Owns the elements once it is made, but merely points to the section and the line entry.
LiC_itemInfo *LiC_createTempItem(LiC_sectionEntry *section, LiC_lineEntry *line, List *elements) {
    auto *i = static_cast<LiC_itemInfo *>(std::calloc(1, sizeof(LiC_itemInfo)));
    if (i == nullptr) return nullptr;
    i->section = section;
    i->line = line;
    i->elements = elements;
    return i;
}

// Does not unlink the element, so it must not be on a list any more, or be freed by that list's
// own listDestroy(). Nested groups are freed through freeElementFn().
void LiC_freeElement(LiC_element *e) {
    if (e == nullptr) return;
    std::free(e->title);
    if (e->list) listDestroy(e->list, freeElementFn);
    std::free(e->text);
    std::free(e);
}

void LiC_freeElementList(List *list) {
    if (list) listDestroy(list, freeElementFn);
}

// Items of the section stay in the item table. While a section is being built, dropSection() is
// the one that takes them out first.
void LiC_freeSection(LiC_sectionEntry *s) {
    if (s == nullptr) return;
    LiC_freeElementList(s->titleList);
    if (s->lineList) listDestroy(s->lineList, freeLineEntryFn);
    std::free(s->name);
    std::free(s);
}

void LiC_freeLineEntry(LiC_lineEntry *e) {
    if (e == nullptr) return;
    if (e->type == LIC_LINE_SECTION) LiC_freeSection(e->section);
    std::free(e->text);
    std::free(e);
}

void LiC_freeItem(LiC_itemInfo *item) {
    if (item == nullptr) return;
    LiC_freeElementList(item->elements);
    std::free(item);
}

// Covers a feed broken off in the middle too: the pending text and the lines of an open section go
// with it.
void LiC_freeLineListReg(LiC_lineListReg *reg) {
    if (reg == nullptr) return;
    if (reg->lineList) listDestroy(reg->lineList, freeLineEntryFn);
    if (reg->sectionLines) listDestroy(reg->sectionLines, freePendFn);
    std::free(reg->pending);
    std::free(reg);
}

void LiC_freeObjectConf(LiC_objectConf *conf) {
    if (conf == nullptr) return;
    std::free(conf->sectionName);
    std::free(conf->fileName);
    std::free(conf);
}

// ---- item table
// --------------------------------------------------------------------------------------

char *LiC_getKeyID4Section(const char *name, const char *sectionName, char *buf) {
    // buf must have room for LIC_NAME_MAX bytes. A host is keyed by its official name, so an alias
    // and the official name lead to the same item.
    if (name == nullptr || buf == nullptr) return nullptr;
    if (sectionName && ::strcasecmp(sectionName, "Host") == 0 && *name) {
        char official[1025];
        if (ns_getHostNameByName_(name, official, sizeof official) != nullptr) {
            std::snprintf(buf, LIC_NAME_MAX, "%s", official);
            return buf;
        }
        // Only a host the resolver does not know is keyed by its written name.
        if (lookupRanOutOfMemory()) {
            noteNoMem();
            return nullptr;
        }
        if (LiC_debugOn())
            LiC_log(LOG_DEBUG, "%s: can not get official name for host <%s>",
                    "LiC_getKeyID4Section", name);
    }
    if (std::strlen(name) >= static_cast<size_t>(LIC_NAME_MAX)) return nullptr;
    std::snprintf(buf, LIC_NAME_MAX, "%s", name);
    return buf;
}

char *LiC_putItemToTable(const char *name, const char *sectionName, LiC_itemInfo *item,
                         int fileId) {
    static const char fn[] = "LiC_putItemToTable";
    HashTab *tab = itemTable();
    if (tab == nullptr || name == nullptr || sectionName == nullptr || item == nullptr)
        return nullptr;
    char keyed[LIC_NAME_MAX];
    // NULL from LiC_getKeyID4Section() can mean a name too long or a lack of memory. The counter
    // tells the two apart, and only the first raises the persist failure flag.
    long noMem = t_noMem;
    bool keyedOk = std::strlen(name) + std::strlen(sectionName) + 68 < 4353 &&
                   LiC_getKeyID4Section(name, sectionName, keyed) != nullptr;
    if (!keyedOk && t_noMem != noMem) return nullptr;  // memory, not a name too long
    // The length is tested again because the key name of a host can be longer than the name as
    // written.
    if (!keyedOk || std::strlen(keyed) + std::strlen(sectionName) + 68 >= 4353) {
        LiC_log(LOG_ERR, "%s: name <%s@%s> too long", fn, name, sectionName);
        LiC_setPersistFailFlag(1, nullptr);
        return nullptr;
    }
    std::string nm = keyed;
    int type = LiC_getObjectType4Section(sectionName);
    LiC_objectConf *conf = type >= 0 ? LiC_getObjectConf(type) : nullptr;
    // An item found in another file than the one set for its section gets a '_' after its name, as
    // in "h1_@Host", so it does not take the key of the proper "h1@Host".
    if (conf && conf->fileId != fileId) nm += '_';
    std::string key = nm + "@" + sectionName;
    char buf[LIC_NAME_MAX + 64];
    // The key handed back is made before the table takes the item: once the item is in the
    // table, nothing may fail and leave the caller to free what the table holds.
    char *out = nullptr;
    if (HashEnt *old = h_findEnt_(tab, key.c_str())) {
        // For these two types the newest item gets the plain key, and the older one moves to a key
        // with its address in it. For the others the first keeps the plain key and the new item
        // takes the address form.
        if (type == 0 || type == 2) {
            auto *existing = static_cast<LiC_itemInfo *>(old->value);
            std::snprintf(buf, sizeof buf, "%s_%p@%s", nm.c_str(), static_cast<void *>(existing),
                          sectionName);
            out = noted(putstr_(key.c_str()));
            if (out == nullptr) return nullptr;
            // Added without a value and filled in after the last allocation succeeded. Until then
            // it can be unlinked again, and the older item is still where it was.
            HashEnt *moved = noted(h_addEnt_(tab, buf, nullptr));
            char *text = moved ? noted(putstr_(buf)) : nullptr;
            if (text == nullptr) {
                if (moved) h_unlinkEnt_(tab, moved);
                std::free(out);
                return nullptr;
            }
            moved->value = existing;
            // The line entry of the moved item has to follow to the new key. With the old key it
            // would find the newer item, and writing out would give that one twice and the older
            // one not at all.
            if (existing->line) {
                std::free(existing->line->text);
                existing->line->text = text;
            } else {
                std::free(text);
            }
            old->value = item;
            if (LiC_debugOn())
                LiC_log(LOG_DEBUG3,
                        "%s: Item key=<%s> with address <%p> reinserted into item table.", fn, buf,
                        static_cast<void *>(existing));
        } else {
            std::snprintf(buf, sizeof buf, "%s_%p@%s", nm.c_str(), static_cast<void *>(item),
                          sectionName);
            key = buf;
            out = noted(putstr_(key.c_str()));
            HashEnt *ent = out ? noted(h_addEnt_(tab, key.c_str(), nullptr)) : nullptr;
            if (ent == nullptr) {
                std::free(out);
                return nullptr;
            }
            ent->value = item;
        }
    } else {
        out = noted(putstr_(key.c_str()));
        HashEnt *ent = out ? noted(h_addEnt_(tab, key.c_str(), nullptr)) : nullptr;
        if (ent == nullptr) {
            std::free(out);
            return nullptr;
        }
        ent->value = item;
    }
    if (LiC_debugOn())
        LiC_log(LOG_DEBUG3, "%s: Item key=<%s> with address <%p> inserted into item table.", fn,
                key.c_str(), static_cast<void *>(item));
    return out;
}

// ---- writing out
// ---------------------------------------------------------------------------------------

namespace {

bool renderList(std::string &out, List *lines);

bool renderEntry(std::string &out, LiC_lineEntry *e) {
    switch (e->type) {
        case LIC_LINE_SECTION:
            // A section's Begin, title and End lines are entries in its own line list, so nothing
            // has to be added around it.
            return e->section && renderList(out, e->section->lineList);
        case LIC_LINE_ITEM: {
            HashTab *tab = itemTable();
            HashEnt *ent = tab && e->text ? h_findEnt_(tab, e->text) : nullptr;
            // An item entry without its item makes the whole text fail, as leaving it out would
            // silently drop lines from the file.
            if (ent == nullptr || ent->value == nullptr) return false;
            appendText(out, static_cast<LiC_itemInfo *>(ent->value)->elements);
            return true;
        }
        default:
            if (e->text) out += e->text;
            return true;
    }
}

bool renderList(std::string &out, List *lines) {
    if (lines == nullptr) return false;
    FOR_EACH(LiC_lineEntry, e, lines) if (!renderEntry(out, e)) return false;
    return true;
}

}  // namespace

char *LiC_lineListText(List *lineList) {
    std::string out;
    // NULL stands for a missing item as well as for lack of memory. Carriage returns taken off in
    // lineListener() are not put back here: the text has plain line feeds.
    if (!renderList(out, lineList)) return nullptr;
    return putstr_(out.c_str());
}

void LiC_printElement(LiC_element *element, FILE *fp) {
    if (element == nullptr) return;
    std::string out;
    appendElementText(out, element);
    if (fp) {
        std::fwrite(out.data(), 1, out.size(), fp);
    } else {
        LiC_log(LOG_DEBUG3, "Item title name:%s", element->title ? element->title : "");
        LiC_log(LOG_DEBUG3, "Item data:%s", out.c_str());
    }
}

void LiC_printLineEntry(LiC_lineEntry *entry, FILE *fp) {
    if (entry == nullptr) return;
    std::string out;
    bool ok = renderEntry(out, entry);
    if (fp) {
        // With a file given, an entry that could not be rendered writes nothing, not even the part
        // that worked.
        if (ok) std::fwrite(out.data(), 1, out.size(), fp);
        return;
    }
    switch (entry->type) {
        case LIC_LINE_COMMENT:
            LiC_log(LOG_DEBUG3, "Comments Entry:");
            break;
        case LIC_LINE_EMPTY:
            LiC_log(LOG_DEBUG3, "EmptyLine Entry:");
            break;
        case LIC_LINE_ITEM:
            LiC_log(LOG_DEBUG3, "Item Entry:");
            LiC_log(LOG_DEBUG3, "key:%s", entry->text ? entry->text : "");
            break;
        case LIC_LINE_SECTION:
            LiC_log(LOG_DEBUG3, "Section Name:%s", entry->section ? entry->section->name : "");
            break;
        default:
            LiC_log(LOG_DEBUG3, "Common Entry:");
            break;
    }
    LiC_log(LOG_DEBUG3, "name:%d", entry->type);
    LiC_log(LOG_DEBUG3, "data:%s", out.c_str());
}

void LiC_dumpConf(int fileId) {
    if (!LiC_debugOn()) return;
    List *lines = LiC_getLineList(fileId);
    if (lines) FOR_EACH(LiC_lineEntry, e, lines) LiC_printLineEntry(e, nullptr);
    HashTab *tab = itemTable();
    if (tab == nullptr) return;
    LiC_log(LOG_DEBUG3, "Item Table:");
    HashIter it;
    // The item table is not split by file, so this part is not limited to the items of fileId.
    for (HashEnt *e = h_iterStart_(tab, &it); e; e = h_iterNext_(&it)) {
        auto *item = static_cast<LiC_itemInfo *>(e->value);
        LiC_log(LOG_DEBUG3, "key:%s", e->key);
        if (item && item->elements)
            FOR_EACH(LiC_element, el, item->elements) LiC_printElement(el, nullptr);
    }
}

// ---- lookups
// -------------------------------------------------------------------------------------------

LiC_objectConf *LiC_getObjectConf(int objectType) {
    LiC_context *c = LiC_getContext();
    if (c == nullptr) return nullptr;
    FOR_EACH(LiC_objectConf, o, c->listOfOperationTable) if (o->objectType == objectType) return o;
    return nullptr;
}

const char *LiC_getSectionName4ObjType(int objectType) {
    LiC_objectConf *o = LiC_getObjectConf(objectType);
    return o ? o->sectionName : nullptr;
}

int LiC_getObjectType4Section(const char *sectionName) {
    LiC_context *c = LiC_getContext();
    if (c == nullptr || sectionName == nullptr) return -1;
    FOR_EACH(LiC_objectConf, o, c->listOfOperationTable) {
        if (o->sectionName && ::strcasecmp(o->sectionName, sectionName) == 0) return o->objectType;
    }
    return -1;
}

LiC_lineListReg *LiC_getLineListReg(int fileId) {
    LiC_context *c = LiC_getContext();
    if (c == nullptr) return nullptr;
    FOR_EACH(LiC_lineListReg, r, c->listOfLineList) if (r->fileId == fileId) return r;
    return nullptr;
}

List *LiC_getLineList(int fileId) {
    LiC_lineListReg *r = LiC_getLineListReg(fileId);
    return r ? r->lineList : nullptr;
}

HashEnt *LiC_findEntryFromHashTbl(int objectType, const char *name) {
    HashTab *tab = itemTable();
    const char *section = LiC_getSectionName4ObjType(objectType);
    if (tab == nullptr || section == nullptr || name == nullptr) return nullptr;
    char keyed[LIC_NAME_MAX];
    const char *n = name;
    // Objects of this type are looked up by the official host name, as LiC_getKeyID4Section()
    // keyed them. A name the lookup does not resolve is tried as it was written.
    if (objectType == 2) {
        char official[1025];
        if (ns_getHostNameByName_(name, official, sizeof official) != nullptr) {
            std::snprintf(keyed, sizeof keyed, "%s", official);
            n = keyed;
        } else if (LiC_debugOn()) {
            LiC_log(LOG_DEBUG, "%s: can not get official name for host <%s>",
                    "LiC_findEntryFromHashTbl", name);
        }
    }
    std::string key = std::string(n) + "@" + section;
    return h_findEnt_(tab, key.c_str());
}

LiC_itemInfo *LiC_findItem(int objectType, const char *name) {
    HashEnt *e = LiC_findEntryFromHashTbl(objectType, name);
    return e ? static_cast<LiC_itemInfo *>(e->value) : nullptr;
}

LiC_sectionEntry *LiC_getFirstSectionLine(List *lineList) {
    if (lineList == nullptr) return nullptr;
    FOR_EACH(LiC_lineEntry, e, lineList) if (e->type == LIC_LINE_SECTION) return e->section;
    return nullptr;
}

LiC_element *LiC_findNameLineEnd(List *elements) {
    if (elements == nullptr) return nullptr;
    bool afterName = false, cont = false;
    FOR_EACH(LiC_element, e, elements) {
        if (e->type == LIC_EL_KEY) {
            std::string k;
            appendElementText(k, e);
            if (containsNoCase(k.c_str(), "NAME")) afterName = true;
        }
        if (!afterName) continue;
        if (e->type == LIC_EL_CONT) cont = true;
        if (e->type == LIC_EL_LF) {
            // A line feed after a continuation sign does not end the name line. For "NAME = a \",
            // line feed, "b", line feed, the second line feed is returned.
            if (!cont) return e;
            cont = false;
        }
    }
    return nullptr;
}

LiC_element *LiC_getTitleByIndex(List *titleList, int n) {
    if (titleList == nullptr || n < 0) return nullptr;
    int i = 0;
    FOR_EACH(LiC_element, e, titleList) {
        // Blanks and line ends do not count: in "A  B" index 1 is B. The words counted are the
        // same that make up titleCount, so an index beyond it gives NULL.
        if (e->type != LIC_EL_WORD) continue;
        if (i++ == n) return e;
    }
    return nullptr;
}

int LiC_objectExists(const LiveConfReq *req) {
    if (req == nullptr) return -1;
    // 0 means that the object exists and -1 that it does not, so the result must not be used as a
    // truth value.
    return LiC_findItem(req->objectType, req->identity) ? 0 : -1;
}

int LiC_getSectionKind4Object(const char *name, int objectType) {
    LiC_itemInfo *i = LiC_findItem(objectType, name);
    return i && i->section ? i->section->kind : 0;
}

int LiC_keyExistInItem(const LiveConfReq *req, const char *key) {
    if (req == nullptr || key == nullptr) return -1;
    LiC_itemInfo *item = LiC_findItem(req->objectType, req->identity);
    if (item == nullptr || item->section == nullptr) {
        LiC_log(LOG_ERR, "%s: invalid hEntPtr", "LiC_keyExistInItem");
        return -1;
    }
    // A vertical item is searched by the column titles its values carry, a horizontal one by the
    // text of its keys. Both compares are exact in case, and a key that is a group has no text to
    // match. As above, 0 means found.
    FOR_EACH(LiC_element, e, item->elements) {
        if (item->section->kind == 'V' && e->type == LIC_EL_VALUE && e->title &&
            std::strcmp(e->title, key) == 0)
            return 0;
        if (item->section->kind == 'H' && e->type == LIC_EL_KEY && e->text &&
            std::strcmp(e->text, key) == 0)
            return 0;
    }
    return -1;
}

int LiC_getKeys4LineOfSection(LiC_sectionEntry *section, char ***names, int *count) {
    if (section == nullptr || names == nullptr || count == nullptr) return -1;
    FOR_EACH(LiC_lineEntry, e, section->lineList) {
        if (e->type != LIC_LINE_ITEM || e->text == nullptr) continue;
        // The last '@' is the one put before the section name, so a name with an '@' of its own
        // survives: "a@b@Host" gives "a@b".
        const char *at = std::strrchr(e->text, '@');
        std::string k = at ? std::string(e->text, static_cast<size_t>(at - e->text)) : e->text;
        // The array starts with 32 slots and grows by one beyond.
        int cap = *count < 32 ? 32 : *count + 1;
        // Appends to what earlier calls left, so the first call must come with a null array and a
        // count of 0. Up to 32 names fit into the first allocation; with 32 in place the array
        // grows to 33 slots, and so on for each further name.
        if (*names == nullptr || *count >= 32) {
            auto **grown = static_cast<char **>(
                std::realloc(*names, static_cast<size_t>(cap) * sizeof(char *)));
            // The old array is still valid then and stays with the caller, who frees it with the
            // names counted so far.
            if (grown == nullptr) return -1;
            *names = grown;
        }
        char *copy = putstr_(k.c_str());
        if (copy == nullptr) return -1;
        (*names)[(*count)++] = copy;
    }
    return 0;
}

char **LiC_getKeyList4LinesOfObjectSection(int objectType, int *count) {
    static const char fn[] = "LiC_getKeyList4LinesOfObjectSection";
    if (count == nullptr) return nullptr;
    *count = 0;
    LiC_objectConf *conf = LiC_getObjectConf(objectType);
    if (conf == nullptr) {
        LiC_log(LOG_ERR, "%s: %s() failed.", fn, "LiC_getObjectConf");
        LiC_setPersistFailFlag(1, nullptr);
        return nullptr;
    }
    List *lines = LiC_getLineList(conf->fileId);
    char **names = nullptr;
    bool ok = lines != nullptr;
    if (ok) {
        // A file may hold several sections of this name, and their keys are gathered into one
        // array.
        FOR_EACH(LiC_lineEntry, e, lines) {
            if (e->type != LIC_LINE_SECTION || e->section == nullptr ||
                conf->sectionName == nullptr ||
                ::strcasecmp(e->section->name, conf->sectionName) != 0)
                continue;
            if (LiC_getKeys4LineOfSection(e->section, &names, count) != 0) {
                ok = false;
                break;
            }
        }
    }
    if (!ok) {
        // Frees the names gathered before the failure; count covers just those that were stored.
        for (int i = 0; i < *count; ++i) std::free(names[i]);
        std::free(names);
        *count = 0;
        return nullptr;
    }
    // The caller owns the array and its strings. NULL with a count of 0 also comes back when the
    // sections hold no item, so it does not by itself mean an error.
    return names;
}

}  // namespace qrn
