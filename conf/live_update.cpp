// Live reconfiguration: setting, adding and removing keys of an item, deleting objects, the
// default values of new columns, the layout measures of multi-line values and the registry of
// member compare functions.
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "base/log.h"
#include "base/strutil.h"
#include "conf/live.h"

namespace qrn {

namespace {

// Edits the in-memory element lists of configuration items and keeps the title line, item lines
// and item table in step with them. LiC_Update finds the item and hands its keys one by one to
// LiC_updateOneKeyInItem, which removes the key's lines, replaces its value in place, or adds the
// key through LiC_addNewKeyToSection. A section of kind 'H' keeps key=value lines per item, while
// one of kind 'V' keeps a column per key, so a new key there touches every row. The lists are
// circular, with the list itself as the end mark, so the loops stop on getting back to it. The
// compare-function registry stands apart from this and must be initialised before functions are
// registered.
struct DefaultRow {
    const char *key;
    const char *value;
    int flag;
};

// Titles are matched without regard to case. The text "()" is not stored as a word:
// LiC_set2DefaultValue turns it into a list that holds an opening and a closing bracket. A title
// with no row here falls back to "-".
constexpr DefaultRow kDefaults[] = {{"MXJ", "()", 0},
                                    {"model", "!", 0},
                                    {"type", "!", 0},
                                    {"server", "1", 0},
                                    {"r1m", "()", 0},
                                    {"mem", "()", 0},
                                    {"swp", "()", 0},
                                    {"RESOURCES", "()", 0},
                                    {"nd", "()", 0},
                                    {"CHKPNT", "()", 0},
                                    {"DISPATCH_WINDOW", "()", 0},
                                    {"EXIT_RATE", "()", 0},
                                    {"JL/U", "()", 0},
                                    {"MIG", "()", 0},
                                    {"io", "()", 0},
                                    {"it", "()", 0},
                                    {"ls", "()", 0},
                                    {"REXPRI", "()", 0},
                                    {"pg", "()", 0},
                                    {"r15s", "()", 0},
                                    {"r15m", "()", 0},
                                    {"tmp", "()", 0},
                                    {"ut", "()", 0},
                                    {"USER_SHARES", "()", 0},
                                    {"GROUP_ADMIN", "()", 0}};

// The links must stay the first member, because list entries are cast straight to CmpEntry. The
// entry comes from calloc and owns its key, so freeCmpEntry releases both with free.
struct CmpEntry {
    ListEntry links;
    char *key;
    LiC_attrCmpFn fn;
};

// Null until LiC_initAttrCmpList has run. Registration fails while it is null, but lookups still
// work and give the default compare function.
List *g_cmpList = nullptr;

void freeCmpEntry(ListEntry *e) {
    auto *c = reinterpret_cast<CmpEntry *>(e);
    std::free(c->key);
    std::free(c);
}

HashTab *itemTable() {
    LiC_context *c = LiC_getContext();
    return c ? &c->itemTable : nullptr;
}

// The backslash counts as trimmable, so a value ending in one cannot run on into the line feed
// that is later put behind it. The text " a b \" becomes "a b"; characters inside the value are
// left alone.
bool isTrimChar(char c) {
    return c == ' ' || c == '\t' || c == '\b' || c == '\f' || c == '\\' || c == '\n';
}

std::string trimmed(const char *text) {
    std::string s = text ? text : "";
    size_t b = 0, e = s.size();
    while (b < e && isTrimChar(s[b])) ++b;
    while (e > b && isTrimChar(s[e - 1])) --e;
    return s.substr(b, e - b);
}

// The blank is made without a list, so the caller must either link it or free it.
LiC_element *newBlank(const char *text) {
    return LiC_putTempItemEntry(LIC_EL_BLANKS, text, nullptr);
}

// The logical line of a horizontal item that holds `key`: its first element and its own line
// feed (NULL when the list ends first).
void keyLineSpan(List *list, LiC_element *keyEl, ListEntry **start, ListEntry **lf) {
    // Walks back to the element just after the previous line feed, or to the first of the list, so
    // that indentation before the key belongs to the span.
    ListEntry *s = &keyEl->links;
    while (s->back != list && LiC_el(s->back)->type != LIC_EL_LF) s = s->back;
    *start = s;
    // A line feed after a continuation mark does not end the logical line. For "k = a \", line
    // feed, "b", line feed, the first line feed only clears the flag and the second one is
    // returned.
    bool cont = false;
    *lf = nullptr;
    for (ListEntry *p = &keyEl->links; p != list; p = p->forw) {
        LiC_element *e = LiC_el(p);
        if (e->type == LIC_EL_CONT) cont = true;
        // A comment after the continuation mark cancels it, so the next line feed does end the
        // line.
        if (e->type == LIC_EL_COMMENT) cont = false;
        if (e->type == LIC_EL_LF) {
            if (!cont) {
                *lf = p;
                return;
            }
            cont = false;
        }
    }
}

}  // namespace

// ---- element helpers
// -------------------------------------------------------------------------------

std::string LiC_elementText(const LiC_element *e) {
    std::string out;
    if (e == nullptr) return out;
    // A list contributes the text of its elements, nested lists included. Its brackets are
    // elements of their own, so they appear in the result without being added here.
    if (e->isList) {
        if (e->list)
            for (ListEntry *p = e->list->forw; p != e->list; p = p->forw)
                out += LiC_elementText(LiC_el(p));
    } else if (e->text) {
        out += e->text;
    }
    return out;
}

void LiC_freeElementEntry(ListEntry *e) {
    LiC_freeElement(LiC_el(e));
}

// Returns 0 for yes and -1 for no, and a null element counts as yes. Several predicates here share
// this convention, while LiC_isMembershipKey and LiC_titleLineHasKey return nonzero for yes.
int LiC_isValueElement(const LiC_element *e) {
    return e == nullptr || LiC_isVal(e) ? 0 : -1;
}

// A missing text is treated like an empty one, so both are placeholders, as are "-" and "!". A
// list is never a placeholder here, not even one with nothing between its brackets.
int LiC_isPlaceholderValue(const LiC_element *e) {
    if (e == nullptr || e->isList) return -1;
    const char *t = e->text ? e->text : "";
    return (*t == '\0' || std::strcmp(t, "-") == 0 || std::strcmp(t, "!") == 0) ? 0 : -1;
}

int LiC_blankChar(char *text, char c) {
    if (text == nullptr) return -1;
    for (char *p = text; *p; ++p)
        if (*p == c) *p = ' ';
    return 0;
}

int LiC_isNameKey(const char *key) {
    if (key == nullptr) return -1;
    // Tries every start position, so NAME may stand anywhere in the key and in either case:
    // "USER_NAME" and "hostname" both match.
    for (const char *p = key; *p; ++p)
        if (::strncasecmp(p, "NAME", 4) == 0) return 0;
    return -1;
}

int LiC_isMembershipKey(const char *key) {
    return key && (std::strcmp(key, "GROUP_MEMBER") == 0 || std::strcmp(key, "GROUP_ADMIN") == 0 ||
                   std::strcmp(key, "ADMIN") == 0);
}

int LiC_isBracketValue(const char *key, const LiC_element *e) {
    if (e == nullptr || !e->isList || e->list == nullptr) return -1;
    // Share values open with a square bracket, other keys with a round one. When the first element
    // is not that bracket, a nested list anywhere inside still makes the value a bracketed one.
    char open = key && ::strcasecmp(key, "FAIRSHARE") == 0 ? '[' : '(';
    ListEntry *f = e->list->forw;
    if (f != e->list && LiC_el(f)->type == LIC_EL_BRACKET && LiC_el(f)->text &&
        LiC_el(f)->text[0] == open)
        return 0;
    for (ListEntry *p = f; p != e->list; p = p->forw)
        if (LiC_el(p)->isList) return 0;
    return -1;
}

void LiC_dropDashValues(List *list) {
    if (list == nullptr) return;
    for (ListEntry *p = list->forw; p != list;) {
        // The next entry is taken before anything is freed, and it moves forward past each blank
        // that is removed, so the walk never resumes from a freed element.
        ListEntry *n = p->forw;
        LiC_element *e = LiC_el(p);
        if (LiC_isVal(e) && !e->isList && e->text && std::strcmp(e->text, "-") == 0) {
            // The blanks that followed the dash go with it.
            while (n != list && LiC_el(n)->type == LIC_EL_BLANKS) {
                ListEntry *b = n;
                n = n->forw;
                listRemoveEntry(list, b);
                LiC_freeElement(LiC_el(b));
            }
            listRemoveEntry(list, p);
            LiC_freeElement(e);
        }
        p = n;
    }
}

char *LiC_getStringFromItemInfoList(List *list) {
    if (list == nullptr) {
        LiC_log(LOG_ERR, "%s: null list", "LiC_getStringFromItemInfoList");
        return nullptr;
    }
    return LiC_elementListText(list);
}

// Both ends are included in the text. The last element must be reachable by going forward from the
// first, since the loop has no other way to stop. The result is an allocated copy that the caller
// frees.
char *LiC_getStringFromItemInfoEntry(LiC_element *first, LiC_element *last) {
    if (first == nullptr || last == nullptr) {
        LiC_log(LOG_ERR, "%s: null begin or end", "LiC_getStringFromItemInfoEntry");
        return nullptr;
    }
    std::string out;
    for (ListEntry *p = &first->links;; p = p->forw) {
        out += LiC_elementText(LiC_el(p));
        if (p == &last->links) break;
    }
    return putstr_(out.c_str());
}

// Looks for the key as a case-sensitive substring of comment elements. A comment whose first
// character after blanks and tabs is '#' does not count: " MXJ UT" holds the key MXJ, "# MXJ UT"
// does not.
int LiC_titleLineHasKey(List *elements, const char *key) {
    if (elements == nullptr || key == nullptr) return 0;
    for (ListEntry *p = elements->forw; p != elements; p = p->forw) {
        LiC_element *e = LiC_el(p);
        if (e->type != LIC_EL_COMMENT || e->text == nullptr || !std::strstr(e->text, key)) continue;
        const char *t = e->text;
        while (*t == ' ' || *t == '\t') ++t;
        if (*t != '#') return 1;
    }
    return 0;
}

// The text is built only to be measured and is freed here. A null list or a failed conversion
// gives 0.
int LiC_getListTextLength(List *list) {
    char *t = list ? LiC_elementListText(list) : nullptr;
    int n = t ? static_cast<int>(std::strlen(t)) : 0;
    std::free(t);
    return n;
}

// The end entry is not counted, so passing the list itself as the end counts through to the last
// element. A null first entry gives 0.
int LiC_countValues(ListEntry *first, ListEntry *end) {
    int n = 0;
    for (ListEntry *p = first; p && p != end; p = p->forw)
        if (LiC_isVal(LiC_el(p))) ++n;
    return n;
}

// Finds how many values a multi-line value usually puts on one line, so that a replacement can be
// laid out alike. Returns 0 when the range has no line feed, meaning there is no line layout to
// copy.
int LiC_calcPopularNumber(ListEntry *first, ListEntry *end) {
    std::vector<int> counts;
    int cur = 0;
    bool lf = false;
    for (ListEntry *p = first; p && p != end; p = p->forw) {
        LiC_element *e = LiC_el(p);
        if (LiC_isVal(e)) ++cur;
        if (e->type == LIC_EL_LF) {
            lf = true;
            counts.push_back(cur);
            cur = 0;
        }
    }
    if (!lf) return 0;
    // The values after the last line feed form a line too, though no line feed closes it. Lines
    // without values are skipped below and cannot win.
    counts.push_back(cur);
    int best = 0, bestFreq = 0, largest = 0;
    for (int c : counts) {
        if (c == 0) continue;
        if (c > largest) largest = c;
        int freq = 0;
        for (int d : counts) freq += d == c;
        // Only a count seen on at least two lines can win, and a tie goes to the larger one. Lines
        // of 3, 3 and 2 values give 3, and 2, 2, 5, 5 gives 5. With 4 and 2 nothing repeats, so
        // the largest, 4, is returned.
        if (freq > 1 && (freq > bestFreq || (freq == bestFreq && c > best))) {
            best = c;
            bestFreq = freq;
        }
    }
    return bestFreq > 1 ? best : largest;
}

// Measures the indentation of the last line that holds a value, by walking back from the end of
// the range. Returns 0 when the range is empty or no line feed precedes that value.
int LiC_calcIndent(ListEntry *first, ListEntry *end) {
    if (first == nullptr || end == nullptr || first == end) return 0;
    bool seen = false;
    for (ListEntry *p = end->back;; p = p->back) {
        LiC_element *e = LiC_el(p);
        // Line feeds and brackets behind the last value are passed over until that value is met,
        // so a closing bracket on a line of its own does not set the indentation.
        if (!seen) {
            seen = LiC_isVal(e);
        } else if (e->type == LIC_EL_BRACKET && e->text && e->text[0] == '(') {
            // The last value stands on the same line as the opening bracket, so it has no
            // indentation of its own to copy.
            return 0;
        } else if (e->type == LIC_EL_LF) {
            int width = 0;
            for (ListEntry *q = p->forw; q != end; q = q->forw) {
                LiC_element *w = LiC_el(q);
                if (LiC_isVal(w)) break;
                // Each tab character counts as 8 columns, whatever column it starts in. One tab
                // followed by two blanks gives 10.
                if (w->type == LIC_EL_TABS)
                    width += 8 * static_cast<int>(std::strlen(w->text ? w->text : ""));
                else if (w->isList)
                    width += LiC_getListTextLength(w->list);
                else
                    width += static_cast<int>(std::strlen(w->text ? w->text : ""));
            }
            return width;
        }
        if (p == first) break;
    }
    return 0;
}

// Removes from the first entry up to, but not including, the end entry, and also stops at the list
// itself. With a null freeFn the elements are only unlinked and stay with the caller.
void LiC_removeElementRange(List *list, ListEntry *first, ListEntry *end,
                            void (*freeFn)(LiC_element *)) {
    if (list == nullptr || first == nullptr) return;
    for (ListEntry *p = first; p != end && p != list;) {
        ListEntry *n = p->forw;
        listRemoveEntry(list, p);
        if (freeFn) freeFn(LiC_el(p));
        p = n;
    }
}

void LiC_rmKeyLines(List *elements, const char *key) {
    if (elements == nullptr || key == nullptr) return;
    // The search starts again from the head after each removal, because the removed span may
    // include the neighbours of the key. It ends when no key element matches, so repeated keys all
    // go.
    for (;;) {
        LiC_element *k = nullptr;
        for (ListEntry *p = elements->forw; p != elements && !k; p = p->forw) {
            LiC_element *e = LiC_el(p);
            if (e->type == LIC_EL_KEY && !e->isList && e->text && ::strcasecmp(e->text, key) == 0)
                k = e;
        }
        if (k == nullptr) return;
        ListEntry *start = nullptr, *lf = nullptr;
        keyLineSpan(elements, k, &start, &lf);
        // The line's own line feed goes with it. When the list ends without one, everything from
        // the start of the line to the end of the list is removed.
        LiC_removeElementRange(elements, start, lf ? lf->forw : elements, LiC_freeElement);
    }
}

// ---- defaults
// ------------------------------------------------------------------------------------------

int LiC_set2DefaultValue(LiC_sectionEntry *section, LiC_element *e, const char *title) {
    static const char fn[] = "LiC_set2DefaultValue";
    if (e == nullptr || title == nullptr) return -1;
    // The old content goes first, text and list alike, so the element can be refilled as either
    // kind. On a later failure it is left without its former value.
    std::free(e->text);
    e->text = nullptr;
    LiC_freeElementList(e->list);
    e->list = nullptr;
    e->isList = 0;
    const char *def = nullptr;
    // In a Host section the table is bypassed for every title but model, type and server. Even a
    // title unknown to the table gets "()" there, where other sections would give it "-".
    if (section && section->name && ::strcasecmp(section->name, "Host") == 0 &&
        ::strcasecmp(title, "model") != 0 && ::strcasecmp(title, "type") != 0 &&
        ::strcasecmp(title, "server") != 0) {
        def = "()";
    } else {
        for (const DefaultRow &r : kDefaults)
            if (::strcasecmp(r.key, title) == 0) def = r.value;
        if (def == nullptr) def = "-";
    }
    if (std::strcmp(def, "()") != 0) {
        e->text = putstr_(def);
        if (e->text == nullptr) {
            LiC_log(LOG_ERR, "%s: %s() failed.", fn, "putstr_");
            return -1;
        }
        return 0;
    }
    e->list = listCreate("multiValueList");
    if (e->list == nullptr) {
        LiC_log(LOG_ERR, "%s: %s() failed.", fn, "listCreate");
        return -1;
    }
    e->isList = 1;
    if (!LiC_putTempItemEntry(LIC_EL_BRACKET, "(", e->list) ||
        !LiC_putTempItemEntry(LIC_EL_BRACKET, ")", e->list)) {
        LiC_log(LOG_ERR, "%s: %s() failed.", fn, "putstr_");
        return -1;
    }
    return 0;
}

// ---- setting one key
// -----------------------------------------------------------------------------------

int LiC_addNewKeyToSection(LiC_itemInfo *item, const char *key, const char *value) {
    static const char fn[] = "LiC_addNewKeyToSection";
    if (item == nullptr || item->section == nullptr || item->elements == nullptr ||
        key == nullptr || value == nullptr) {
        LiC_log(LOG_ERR, "%s: null pItem, key or value", fn);
        return -1;
    }
    // An empty value adds nothing and counts as success.
    if (*value == '\0') return 0;
    LiC_sectionEntry *sec = item->section;
    std::string v = value;
    // The caller has already put the value in square brackets, so "[[u1,5]]" becomes
    // "USER_SHARES[[u1,5]]".
    if (::strcasecmp(key, "FAIRSHARE") == 0) v.insert(0, "USER_SHARES");
    if (sec->kind == 'H') {
        // The line must read back as this key and value, and close where it should.
        if (const char *why = LiC_badValueReason(v.c_str())) {
            LiC_log(LOG_ERR, "%s: the value of key <%s> %s.", fn, key, why);
            return -1;
        }
        // The pair is parsed as a line of text into a temporary list, so its elements are made by
        // the same routine that fills an item, and a parse failure leaves the item's list as it
        // was.
        std::string line = std::string(key) + "=" + v + "\n";
        List *tmp = listCreate("itemInfoList");
        if (tmp == nullptr ||
            LiC_fillListWithOneItem(line.c_str(), tmp, sec, 'H', 0, nullptr) != 0) {
            LiC_freeElementList(tmp);
            LiC_log(LOG_ERR, "%s: %s() failed.", fn, "LiC_fillListWithOneItem");
            return -1;
        }
        List *list = item->elements;
        // The item's last line must end before a new one starts.
        if (list->back != list && LiC_el(list->back)->type != LIC_EL_LF &&
            !LiC_putTempItemEntry(LIC_EL_LF, "\n", list)) {
            LiC_freeElementList(tmp);
            return -1;
        }
        LiC_element *at = nullptr;
        // When a title comment already mentions the key, the pair goes after the end of the name
        // line, if that is found. In other cases it goes to the rear.
        if (LiC_titleLineHasKey(list, key)) {
            at = LiC_findNameLineEnd(list);
            if (at == nullptr && LiC_debugOn())
                LiC_log(LOG_DEBUG,
                        "%s: Cannot find top position for new pair <%s> in this item. Put it in "
                        "the rear.",
                        fn, line.c_str());
        }
        if (at)
            listInsertListAfter(list, &at->links, tmp);
        else
            listAppendList(list, tmp);
        // The elements now hang in the item's list, so only the temporary list is destroyed and no
        // free function is passed.
        listDestroy(tmp, nullptr);
        return 0;
    }
    if (sec->kind != 'V') {
        LiC_log(LOG_ERR, "%s: wrong section type <%c>", fn, sec->kind);
        return -1;
    }
    HashTab *tab = itemTable();
    LiC_element *lastTitle = nullptr;
    // The new column goes behind the last title word, and each row's new value behind its last
    // value, so that titles and values keep the same order.
    if (sec->titleList)
        for (ListEntry *p = sec->titleList->forw; p != sec->titleList; p = p->forw)
            if (LiC_el(p)->type == LIC_EL_WORD) lastTitle = LiC_el(p);
    LiC_lineEntry *titleLine = nullptr;
    for (ListEntry *p = sec->lineList->forw; p != sec->lineList; p = p->forw) {
        auto *l = reinterpret_cast<LiC_lineEntry *>(p);
        if (l->type == LIC_LINE_TITLE) titleLine = l;
    }
    if (lastTitle == nullptr || titleLine == nullptr || tab == nullptr) {
        LiC_log(LOG_ERR, "%s: can't find the <%s>", fn, "title");
        return -1;
    }
    // Every new element is made before anything is linked, so a failure changes nothing.
    struct Row {
        List *list;
        LiC_element *after;
        LiC_element *blank;
        LiC_element *value;
    };
    std::vector<Row> rows;
    // Serves the failure paths before linking, while the rows still own their blanks and values.
    // After linking these belong to the item lists and must not be freed through it.
    auto dropRows = [&rows]() {
        for (Row &r : rows) {
            LiC_freeElement(r.blank);
            LiC_freeElement(r.value);
        }
    };
    for (ListEntry *p = sec->lineList->forw; p != sec->lineList; p = p->forw) {
        auto *l = reinterpret_cast<LiC_lineEntry *>(p);
        if (l->type != LIC_LINE_ITEM) continue;
        if (l->text == nullptr) {
            LiC_log(LOG_ERR, "%s: lineEntry->data null", fn);
            dropRows();
            return -1;
        }
        HashEnt *ent = h_findEnt_(tab, l->text);
        if (ent == nullptr) {
            LiC_log(LOG_ERR, "%s: can't find the <%s>", fn, l->text);
            dropRows();
            return -1;
        }
        // The text of an item line is its key in the item table, and this is how a row's line
        // leads to its elements.
        auto *row = static_cast<LiC_itemInfo *>(ent->value);
        if (row == nullptr || row->elements == nullptr) {
            LiC_log(LOG_ERR, "%s: inValid hEntPtr", fn);
            dropRows();
            return -1;
        }
        LiC_element *last = nullptr;
        for (ListEntry *q = row->elements->forw; q != row->elements; q = q->forw)
            if (LiC_el(q)->type == LIC_EL_VALUE) last = LiC_el(q);
        if (last == nullptr) {
            LiC_log(LOG_ERR, "%s: not valid value", fn);
            dropRows();
            return -1;
        }
        LiC_element *nv = nullptr;
        // Only the item being changed gets the given value. The other rows get the column's
        // default, since each row needs a value under the new title.
        if (row == item) {
            nv = LiC_newColumnValue(sec, key, v.c_str());
        } else {
            nv = LiC_putTempItemEntry(LIC_EL_VALUE, nullptr, nullptr);
            if (nv && ((nv->title = putstr_(key)) == nullptr ||
                       LiC_set2DefaultValue(sec, nv, key) != 0)) {
                LiC_freeElement(nv);
                nv = nullptr;
            }
        }
        LiC_element *blank = nv ? newBlank(" ") : nullptr;
        // The row is recorded before the check, so dropRows also frees a value whose blank could
        // not be made. A failed value leaves the blank null as well, so one test covers both.
        rows.push_back({row->elements, last, blank, nv});
        if (blank == nullptr) {
            LiC_log(LOG_ERR, "%s: %s() failed.", fn, "LiC_putTempItemEntry");
            dropRows();
            return -1;
        }
    }
    LiC_element *tBlank = newBlank(" ");
    LiC_element *tWord = LiC_putTempItemEntry(LIC_EL_WORD, key, nullptr);
    if (tBlank == nullptr || tWord == nullptr) {
        LiC_freeElement(tBlank);
        LiC_freeElement(tWord);
        dropRows();
        return -1;
    }
    listAddEntryAfter(sec->titleList, &lastTitle->links, &tBlank->links);
    listAddEntryAfter(sec->titleList, &tBlank->links, &tWord->links);
    ++sec->titleCount;
    // The title line carries its own copy of the text, which has to be rebuilt from the title list
    // to show the new column.
    char *text = LiC_elementListText(sec->titleList);
    if (text) {
        std::free(titleLine->text);
        titleLine->text = text;
    }
    for (Row &r : rows) {
        listAddEntryAfter(r.list, &r.after->links, &r.blank->links);
        listAddEntryAfter(r.list, &r.blank->links, &r.value->links);
    }
    return 0;
}

// Replaces, adds or clears one key. A null argument is a no-op that returns 0, while an item
// without a section or elements is an error.
int LiC_updateOneKeyInItem(LiC_itemInfo *item, const char *key, const char *value) {
    static const char fn[] = "LiC_updateOneKeyInItem";
    if (item == nullptr || key == nullptr || value == nullptr) return 0;
    LiC_sectionEntry *sec = item->section;
    if (sec == nullptr || item->elements == nullptr) return -1;
    bool fair = ::strcasecmp(key, "FAIRSHARE") == 0;
    std::string v = trimmed(value);
    if (v.empty()) {
        // A column cannot lose the value of a single row, so clearing it in a vertical section
        // stores "-"; Limit sections do the same. Elsewhere an empty value removes the key's
        // lines, except for FAIRSHARE, which becomes "[]".
        if (sec->kind == 'V' || (sec->name && ::strcasecmp(sec->name, "Limit") == 0)) {
            v = "-";
        } else if (!fair) {
            LiC_rmKeyLines(item->elements, key);
            return 0;
        }
    }
    if (fair) {
        v.insert(0, 1, '[');
        v += ']';
    }
    List *list = item->elements;
    LiC_element *first = nullptr, *last = nullptr;
    if (LiC_findEntryFromItem(item, key, &first, &last) != 0) {
        if (LiC_addNewKeyToSection(item, key, v.c_str()) != 0) {
            LiC_log(LOG_ERR, "%s: %s() failed.", fn, "LiC_addNewKeyToSection");
            return -1;
        }
        // The added key is looked up again because the adding call does not return its elements,
        // and these are needed to lay out the new value.
        if (LiC_findEntryFromItem(item, key, &first, &last) == 0) {
            if (first->isList && (sec->kind == 'V' || fair))
                LiC_reformatValueList(first->list, nullptr, nullptr, 0, 0);
            else
                LiC_reformatValueList(list, first, last->links.forw, 0, 0);
        }
        return 0;
    }
    // A value that is one single group is measured inside its own list, and any other value across
    // the item's list. Both measures are taken now because the old elements are freed further
    // down.
    bool group = first == last && first->isList && first->list;
    ListEntry *mFirst = group ? first->list->forw : &first->links;
    ListEntry *mEnd = group ? first->list : last->links.forw;
    int perLine = LiC_calcPopularNumber(mFirst, mEnd);
    int indent = LiC_calcIndent(mFirst, mEnd);
    LiC_element *parsed = LiC_createBracketValue(sec, v.c_str());
    if (parsed == nullptr) {
        LiC_log(LOG_ERR, "%s: %s() failed.", fn, "LiC_createBracketValue");
        return -1;
    }
    if (sec->kind == 'V') {
        LiC_element *nv = LiC_newColumnValue(sec, key, v.c_str());
        // In a vertical section the parsed form only proves that the value can be read. The
        // element actually used is built by LiC_newColumnValue.
        LiC_freeElement(parsed);
        if (nv == nullptr) {
            LiC_log(LOG_ERR, "%s: %s() failed.", fn, "LiC_createBracketValue");
            return -1;
        }
        // The contents are swapped so that the existing element keeps its place in the row and its
        // title. The new element leaves with the old contents, which are freed with it.
        std::swap(first->text, nv->text);
        std::swap(first->list, nv->list);
        std::swap(first->isList, nv->isList);
        LiC_freeElement(nv);
        return 0;
    }
    // Horizontal: the new words and groups take the old value's place.
    ListEntry *anchor = first->links.back;
    LiC_removeElementRange(list, &first->links, last->links.forw, LiC_freeElement);
    List *inner = parsed->list;
    ListEntry *at = anchor;
    LiC_element *prevNew = nullptr, *firstNew = nullptr;
    for (ListEntry *p = inner->forw; p != inner;) {
        ListEntry *n = p->forw;
        LiC_element *e = LiC_el(p);
        if (LiC_isVal(e)) {
            // Only words and groups move over to the item. The outer brackets and blanks stay in
            // the parsed list and are freed with it.
            listRemoveEntry(inner, p);
            e->type = LIC_EL_VALUE;
            // A blank goes only between two neighbours of the same kind. Two words become "a b",
            // while a word followed by a group stays joined, as in "a(b c)".
            if (prevNew && prevNew->isList == e->isList) {
                LiC_element *b = newBlank(" ");
                if (b) {
                    listAddEntryAfter(list, at, &b->links);
                    at = &b->links;
                }
            }
            listAddEntryAfter(list, at, &e->links);
            at = &e->links;
            if (firstNew == nullptr) firstNew = e;
            prevNew = e;
        }
        p = n;
    }
    LiC_freeElement(parsed);
    if (firstNew == nullptr) return 0;
    // For a share value that ends in a group, the layout applies inside that group. Otherwise it
    // applies to the run of new elements in the item's list.
    if (fair && prevNew->isList)
        LiC_reformatValueList(prevNew->list, nullptr, nullptr, perLine, indent);
    else
        LiC_reformatValueList(list, firstNew, at->forw, perLine, indent);
    return 0;
}

// ---- update and delete
// ---------------------------------------------------------------------------------

int LiC_Update(LiC_keyValue *keys, LiveConfReq *req) {
    static const char fn[] = "LiC_Update";
    if (keys == nullptr || req == nullptr) {
        LiC_log(LOG_ERR, "%s: null keylist or liveReq", fn);
        return -1;
    }
    LiC_itemInfo *item = LiC_findItem(req->objectType, req->identity);
    if (item == nullptr) {
        LiC_log(LOG_ERR, "%s: %s() failed.", fn, "LiC_findItem");
        return -1;
    }
    if (keys[0].key == nullptr) {
        LiC_log(LOG_ERR, "%s: nothing in keylist", fn);
        return -1;
    }
    for (LiC_keyValue *k = keys; k->key; ++k) {
        // Names are not changed through this path, and a null value leaves the key alone. An empty
        // string is not skipped, since it asks for the key to be cleared.
        if (LiC_isNameKey(k->key) == 0 || k->value == nullptr) continue;
        // Group membership is checked before the item is touched, so a rejected value is not
        // written. Keys handled earlier in the loop keep their new values.
        if (LiC_isMembershipKey(k->key) &&
            LiC_orderGroup(req->identity, k->value, req->objectType, 0) != 0) {
            LiC_log(LOG_ERR, "%s: %s() failed.", fn, "LiC_orderGroup");
            return -1;
        }
        if (LiC_updateOneKeyInItem(item, k->key, k->value) != 0) {
            LiC_log(LOG_ERR, "%s: %s() failed.", fn, "LiC_updateOneKeyInItem");
            return -1;
        }
    }
    return 0;
}

int LiC_Delete(LiC_keyValue *, LiveConfReq *req) {
    static const char fn[] = "LiC_Delete";
    if (req == nullptr || req->identity == nullptr) {
        LiC_log(LOG_ERR, "%s: null keyList or liveReq", fn);
        return -1;
    }
    if (LiC_getSectionName4ObjType(req->objectType) == nullptr) {
        LiC_log(LOG_ERR, "%s: object type <%d> of liveReq", fn, req->objectType);
        return -1;
    }
    HashTab *tab = itemTable();
    // Only Limit objects have numbered siblings: their nameless rows get generated names. For any
    // other type "team001" is an object of its own and stays.
    int last = req->objectType == 6 ? 999 : 0;
    // The first pass uses the plain name and later ones add three digits: "team", "team001",
    // "team002". The loop stops at the first name not found, so a missing object still gives 0.
    for (int i = 0; i <= last; ++i) {
        std::string name = req->identity;
        if (i > 0) {
            char num[16];
            std::snprintf(num, sizeof num, "%03d", i);
            name += num;
        }
        HashEnt *ent = LiC_findEntryFromHashTbl(req->objectType, name.c_str());
        if (ent == nullptr || ent->value == nullptr) break;
        auto *item = static_cast<LiC_itemInfo *>(ent->value);
        LiC_sectionEntry *sec = item->section;
        if (sec) {
            --sec->itemCount;
            // The line is unlinked from its section and freed before the item, which holds the
            // pointer to it.
            if (item->line) {
                listRemoveEntry(sec->lineList, &item->line->links);
                LiC_freeLineEntry(item->line);
                item->line = nullptr;
            }
            // When the last item goes, the section's own line is taken out of the file's line list
            // too, so no empty section remains there.
            if (sec->itemCount < 1 && sec->ownLine && sec->fileLineList) {
                listRemoveEntry(sec->fileLineList, &sec->ownLine->links);
                LiC_freeLineEntry(sec->ownLine);
            }
        }
        LiC_freeItem(item);
        // The value is cleared first so that removing the entry cannot reach the freed item.
        ent->value = nullptr;
        h_removeEnt_(tab, ent);
    }
    return 0;
}

// ---- value compare registry
// ----------------------------------------------------------------------------

int LiC_initAttrCmpList() {
    // An earlier registry is released first, so calling this again starts with an empty list and
    // drops all earlier registrations.
    LiC_freeAttrCmpList();
    g_cmpList = listCreate("attrCmpFunc list");
    return g_cmpList ? 0 : -1;
}

void LiC_freeAttrCmpList() {
    if (g_cmpList) listDestroy(g_cmpList, freeCmpEntry);
    g_cmpList = nullptr;
}

List *LiC_getAttrCmpFuncList() {
    return g_cmpList;
}

const char *LiC_getAttrCmpKey(int objectType, const char *attr) {
    // The result lives in one static buffer and lasts only until the next call, so a caller that
    // keeps it must copy it, as LiC_registerAttrCmpFunc does.
    static char buf[LIC_NAME_MAX + 1];
    if (attr == nullptr) return nullptr;
    // Types from 15 up have no section name here, so attribute "mem" gives the key "mem@".
    const char *sec = objectType >= 15 ? "" : LiC_getSectionName4ObjType(objectType);
    if (sec == nullptr) sec = "";
    // The added 1 is for the '@'. A key that would not fit is refused rather than cut short,
    // because a shortened key could match the wrong attribute.
    if (std::strlen(attr) + std::strlen(sec) + 1 > static_cast<size_t>(LIC_NAME_MAX))
        return nullptr;
    std::snprintf(buf, sizeof buf, "%s@%s", attr, sec);
    return buf;
}

int LiC_registerAttrCmpFunc(int objectType, const char *attr, LiC_attrCmpFn fn) {
    if (g_cmpList == nullptr || attr == nullptr || fn == nullptr) return -1;
    const char *key = LiC_getAttrCmpKey(objectType, attr);
    if (key == nullptr) return -1;
    auto *c = static_cast<CmpEntry *>(std::calloc(1, sizeof(CmpEntry)));
    if (c == nullptr || (c->key = putstr_(key)) == nullptr) {
        std::free(c);
        LiC_log(LOG_ERR, "%s: %s() failed.", "LiC_registerAttrCmpFunc", "calloc");
        return -1;
    }
    c->fn = fn;
    listAddEntryBack(g_cmpList, &c->links);
    return 0;
}

int LiC_defaultAttrCmp(const char *a, const char *b) {
    return a && b && std::strcmp(a, b) == 0 ? 1 : 0;
}

LiC_attrCmpFn LiC_findAttrCmpFunc(const char *key) {
    if (g_cmpList && key)
        for (ListEntry *p = g_cmpList->forw; p != g_cmpList; p = p->forw) {
            auto *c = reinterpret_cast<CmpEntry *>(p);
            // Compares only over the length of the registered key, so "mem@" also matches
            // "mem@Host". The first match in registration order wins, so a general key registered
            // early hides a more specific one added later.
            if (std::strncmp(c->key, key, std::strlen(c->key)) == 0) return c->fn;
        }
    return LiC_defaultAttrCmp;
}

int LiC_cmpMemberValue(const char *key, const char *a, const char *b) {
    // Compare functions return 1 for equal, and this turns it into 0 for equal and -1 for
    // different. Any result other than 1 counts as different.
    return LiC_findAttrCmpFunc(key)(a, b) == 1 ? 0 : -1;
}

}  // namespace qrn
