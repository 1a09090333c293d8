// Live reconfiguration: creating objects (a new row in a vertical section, or a new section), and
// the routines that build and lay out new values.
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/log.h"
#include "base/strutil.h"
#include "conf/live.h"

namespace qrn {

namespace {

// NULL until the library context exists, so callers test the result before they look up or add an
// item.
HashTab *itemTable() {
    LiC_context *c = LiC_getContext();
    return c ? &c->itemTable : nullptr;
}

// The cast relies on `links` being the first field of a line entry, so the list link and the entry
// share one address.
LiC_lineEntry *lineOf(ListEntry *e) {
    return reinterpret_cast<LiC_lineEntry *>(e);
}

// A NULL value and an empty one both count as "no value". Such rows do not score when a section is
// chosen and do not become part of a new section.
bool hasValue(const LiC_keyValue &k) {
    return k.value && *k.value;
}

}  // namespace

// ---- value helpers
// ---------------------------------------------------------------------------------------

char *LiC_trimBlanks(char *text) {
    if (text == nullptr) return nullptr;
    // The backslash and the line feed are in the set so that a line continuation at either end
    // goes together with the blanks: " \\\n a b " becomes "a b". LiC_isMultiWordValue uses the
    // same set, and the two must stay alike.
    auto trim = [](char c) {
        return c == ' ' || c == '\t' || c == '\b' || c == '\f' || c == '\\' || c == '\n';
    };
    char *p = text;
    while (*p && trim(*p)) ++p;
    size_t n = std::strlen(p);
    while (n > 0 && trim(p[n - 1])) --n;
    // Source and target overlap in the same buffer, hence memmove. The text can only get shorter,
    // so the terminator fits.
    std::memmove(text, p, n);
    text[n] = '\0';
    return text;
}

// Mind the result: 0 means yes and -1 means no, also for NULL. Only the text between the trimmed
// ends counts, so " eve " is a single word while "eve bob" is not. A '[' makes the value
// multi-word even without a blank, as in "a[1]".
int LiC_isMultiWordValue(const char *text) {
    if (text == nullptr) return -1;
    // The trimmed text is looked at in place: this answer must not depend on memory.
    auto trim = [](char c) {
        return c == ' ' || c == '\t' || c == '\b' || c == '\f' || c == '\\' || c == '\n';
    };
    const char *b = text;
    while (*b && trim(*b)) ++b;
    const char *e = b + std::strlen(b);
    while (e > b && trim(e[-1])) --e;
    for (const char *p = b; p < e; ++p)
        if (*p == ' ' || *p == '\t' || *p == '\b' || *p == '\f' || *p == '[') return 0;
    return -1;
}

// Adds the brackets itself and lets the element parser judge the result, so `value` comes without
// its outer brackets. The caller owns the returned group, which is in no list.
LiC_element *LiC_createBracketValue(LiC_sectionEntry *section, const char *value) {
    if (value == nullptr) return nullptr;
    std::string text = std::string("(") + value + ")";
    List *tmp = listCreate("itemInfoList");
    if (tmp == nullptr) return nullptr;
    LiC_element *group = nullptr;
    // The list must hold one element and that element must be a group. The value "a) (b" gives the
    // text "(a) (b)", whose brackets pair up but which parses into more than one element, so it is
    // refused.
    if (LiC_fillListWithOneItem(text.c_str(), tmp, section, 'N', 1, nullptr) == 0 &&
        tmp->forw != tmp && tmp->forw == tmp->back && LiC_el(tmp->forw)->isList) {
        // Exactly one group: a value cannot close the brackets around it and open new ones.
        group = LiC_el(tmp->forw);
        // Unlinked first, because the temporary list is freed with whatever it still holds.
        listRemoveEntry(tmp, &group->links);
    }
    LiC_freeElementList(tmp);
    return group;
}

// Skips brackets and blanks up to the first word or group. The content changes owner instead of
// being copied, while the type and column title of `element` stay as they are. `list` must not be
// the list of `element` itself, since that one is freed before the new content is taken.
int LiC_getFirstValidValue(LiC_element *element, List *list) {
    if (element == nullptr || list == nullptr) return -1;
    for (ListEntry *p = list->forw; p != list; p = p->forw) {
        LiC_element *e = LiC_el(p);
        if (!LiC_isVal(e)) continue;
        std::free(element->text);
        LiC_freeElementList(element->list);
        element->text = e->text;
        element->list = e->list;
        element->isList = e->isList;
        // The emptied source element stays in `list`. Without clearing its pointers, freeing that
        // list later would free the text and nested list that `element` now owns.
        e->text = nullptr;
        e->list = nullptr;
        e->isList = 0;
        return 0;
    }
    return -1;
}

// With `indent` 4 the inserted elements print as a blank, a backslash, a line feed and four
// blanks. With 0 or less the last part is left out, so three elements go in instead of four.
LiC_element *LiC_insertLineBreak(List *list, LiC_element *element, int indent) {
    if (list == nullptr || element == nullptr) return nullptr;
    std::string pad(indent > 0 ? static_cast<size_t>(indent) : 0, ' ');
    LiC_element *parts[4] = {
        LiC_putTempItemEntry(LIC_EL_BLANKS, " ", nullptr),
        LiC_putTempItemEntry(LIC_EL_CONT, "\\", nullptr),
        LiC_putTempItemEntry(LIC_EL_LF, "\n", nullptr),
        indent > 0 ? LiC_putTempItemEntry(LIC_EL_BLANKS, pad.c_str(), nullptr) : nullptr};
    int n = indent > 0 ? 4 : 3;
    // All parts are made before the first one is linked, so running out of memory leaves the list
    // as it was.
    for (int i = 0; i < n; ++i)
        if (parts[i] == nullptr) {
            for (LiC_element *e : parts) LiC_freeElement(e);
            return nullptr;
        }
    ListEntry *at = &element->links;
    for (int i = 0; i < n; ++i) {
        listAddEntryAfter(list, at, &parts[i]->links);
        at = &parts[i]->links;
    }
    // The last part is returned so that a caller walking the list can go on behind the break.
    return parts[n - 1];
}

// Walks the values from `first` (NULL: the start of the list) to `end` (NULL: the end of the list)
// and only adds what separates them; existing blanks are kept except where a line break replaces
// them. With `perLine` 2, the values a b c d get one break, after b: d also completes a line, but
// no value follows it.
int LiC_reformatValueList(List *list, LiC_element *first, ListEntry *end, int perLine, int indent) {
    if (list == nullptr) return -1;
    if (end == nullptr) end = list;
    // The list head is a bare link and not an element, so both ends are tested before the cast to
    // an element.
    auto valueAt = [&](ListEntry *p) { return p != end && p != list && LiC_isVal(LiC_el(p)); };
    auto blankAfter = [&](ListEntry *p) {
        LiC_element *b = LiC_putTempItemEntry(LIC_EL_BLANKS, " ", nullptr);
        if (b) listAddEntryAfter(list, p, &b->links);
        return b != nullptr;
    };
    int count = 0;
    for (ListEntry *p = first ? &first->links : list->forw; p != end && p != list; p = p->forw) {
        LiC_element *e = LiC_el(p);
        if (!LiC_isVal(e)) continue;
        if (perLine > 0 && ++count == perLine) {
            count = 0;
            // The break brings its own leading blank and indent, so old blanks and tabs behind the
            // value are removed first. They also go when no break follows.
            while (
                p->forw != end && p->forw != list &&
                (LiC_el(p->forw)->type == LIC_EL_BLANKS || LiC_el(p->forw)->type == LIC_EL_TABS)) {
                ListEntry *b = p->forw;
                listRemoveEntry(list, b);
                LiC_freeElement(LiC_el(b));
            }
            // Looks ahead for another value, because a break after the last one would leave a
            // continuation with nothing on the next line.
            bool more = false;
            for (ListEntry *q = p->forw; q != end && q != list && !more; q = q->forw)
                more = LiC_isVal(LiC_el(q));
            if (!more) continue;
            LiC_element *last = LiC_insertLineBreak(list, e, indent);
            if (last == nullptr) return -1;
            // Resumes at the last inserted element, so the loop step moves on to what followed the
            // value before.
            p = &last->links;
            continue;
        }
        ListEntry *n = p->forw;
        // Blanks are needed only where two values touch. If a blank, a bracket or anything else
        // stands between them, nothing is added.
        if (!valueAt(n)) continue;
        LiC_element *f = LiC_el(n);
        // Two words or two groups in a row get a blank between them. A word directly followed by a
        // group stays glued to it: h(x)k(y) becomes h(x) k(y), with the blank put after the first
        // group by the branch below.
        if (f->isList == e->isList) {
            if (!blankAfter(p)) return -1;
        } else if (!e->isList && valueAt(n->forw) && !LiC_el(n->forw)->isList &&
                   valueAt(n->forw->forw) && LiC_el(n->forw->forw)->isList) {
            // word group word group: the pairs are kept apart
            if (!blankAfter(n)) return -1;
        }
    }
    return 0;
}

// A vertical value element for column `key`: a single word, or "(%s)" for a multi-word value.
LiC_element *LiC_newColumnValue(LiC_sectionEntry *sec, const char *key, const char *value) {
    // `value` must not be NULL. It is trimmed in a copy, so the caller's text is unchanged.
    std::string v = value;
    char *t = putstr_(v.c_str());
    if (t == nullptr) return nullptr;
    LiC_trimBlanks(t);
    v = t;
    std::free(t);
    LiC_element *e = LiC_putTempItemEntry(LIC_EL_VALUE, nullptr, nullptr);
    // A single word goes through the bracket parser too, so it has to pass the same bracket check
    // as a group.
    LiC_element *g = e ? LiC_createBracketValue(sec, v.c_str()) : nullptr;
    // When `e` could not be made, `g` is NULL as well, so the test stops before `e->title` is
    // touched.
    if (g == nullptr || (e->title = putstr_(key)) == nullptr) {
        LiC_freeElement(e);
        LiC_freeElement(g);
        return nullptr;
    }
    // For "a b" the element takes over the whole nested list and prints as a group. For "eve" only
    // the word is moved out of the brackets, so it prints as plain eve.
    if (LiC_isMultiWordValue(v.c_str()) == 0) {
        e->isList = 1;
        e->list = g->list;
        // The nested list now belongs to `e`; clearing it here keeps the free of `g` below from
        // taking it along.
        g->list = nullptr;
        LiC_reformatValueList(e->list, nullptr, nullptr, 0, 0);
    } else if (LiC_getFirstValidValue(e, g->list) != 0) {
        LiC_freeElement(e);
        e = nullptr;
    }
    LiC_freeElement(g);
    return e;
}

// ---- sections and rows
// -------------------------------------------------------------------------------------

LiC_sectionEntry *LiC_selectSection4Create(const char *itemKey, List *lineList, ListEntry *start,
                                           ListEntry *end, const char *sectionName,
                                           const LiC_keyValue *keys) {
    // An item that already exists decides the section by itself: kind, section name and search
    // range are not looked at, so the caller has to check the kind.
    HashTab *tab = itemTable();
    if (tab && itemKey) {
        HashEnt *ent = h_findEnt_(tab, itemKey);
        if (ent && ent->value) return static_cast<LiC_itemInfo *>(ent->value)->section;
    }
    if (lineList == nullptr || sectionName == nullptr) return nullptr;
    if (start == nullptr) start = lineList->forw;
    if (end == nullptr) end = lineList;
    bool userGroup = ::strcasecmp(sectionName, "UserGroup") == 0;
    LiC_sectionEntry *best = nullptr;
    int bestScore = -1;
    // Runs backwards from the line before `end`. `start` is still examined, because the loop stops
    // only after handling it.
    for (ListEntry *p = end->back; p != lineList; p = p->back) {
        LiC_lineEntry *l = lineOf(p);
        LiC_sectionEntry *s = l->type == LIC_LINE_SECTION ? l->section : nullptr;
        if (s && s->kind == 'V' && s->name && ::strcasecmp(s->name, sectionName) == 0) {
            // For user groups the first hit of the backward walk wins, which is the last such
            // section in the range; titles play no part.
            if (userGroup) return s;
            // The score is the number of given keys with a value that have a column in this
            // section. The break after a match makes a key count once even if its title occurs
            // twice.
            int score = 0;
            for (const LiC_keyValue *k = keys; k && k->key; ++k) {
                if (!hasValue(*k) || s->titleList == nullptr) continue;
                for (ListEntry *t = s->titleList->forw; t != s->titleList; t = t->forw) {
                    LiC_element *w = LiC_el(t);
                    if (w->type == LIC_EL_WORD && w->text && ::strcasecmp(w->text, k->key) == 0) {
                        ++score;
                        break;
                    }
                }
            }
            // Starting from -1, even a section without any matching column is accepted when there
            // is nothing better. On equal scores the one with fewer title words wins, as fewer
            // columns are left to defaults: with 3 matches each, 3 titles beat 5. If that is equal
            // too, the section nearer the end of the range stays. An equal score implies that
            // `best` is already set.
            if (score > bestScore || (score == bestScore && s->titleCount < best->titleCount)) {
                best = s;
                bestScore = score;
            }
        }
        if (p == start) break;
    }
    return best;
}

// Builds the complete row first and touches the item table and the section only afterwards, so a
// failure while building needs no undoing there. The caller then overwrites the defaults key by
// key.
LiC_itemInfo *LiC_CreateEmptyItemInSection(LiC_sectionEntry *section, const char *itemKey) {
    static const char fn[] = "LiC_CreateEmptyItemInSection";
    HashTab *tab = itemTable();
    if (section == nullptr || section->kind != 'V' || itemKey == nullptr || tab == nullptr)
        return nullptr;
    List *elements = listCreate("itemInfoList");
    if (elements == nullptr) {
        LiC_log(LOG_ERR, "%s: %s() failed.", fn, "listCreate");
        return nullptr;
    }
    bool first = true;
    for (ListEntry *t = section->titleList ? section->titleList->forw : nullptr;
         t && t != section->titleList; t = t->forw) {
        LiC_element *w = LiC_el(t);
        if (w->type != LIC_EL_WORD || w->text == nullptr) continue;
        // The blank goes in front of each value but the first, so the row neither starts nor ends
        // with one.
        if (!first && !LiC_putTempItemEntry(LIC_EL_BLANKS, " ", elements)) {
            LiC_log(LOG_ERR, "%s: %s() failed.", fn, "LiC_putTempItemEntry");
            LiC_freeElementList(elements);
            return nullptr;
        }
        first = false;
        // One value per title word, in title order. The column is found again through the copied
        // title, so `title` must be set along with the value.
        LiC_element *v = LiC_putTempItemEntry(LIC_EL_VALUE, nullptr, elements);
        if (v == nullptr || (v->title = putstr_(w->text)) == nullptr) {
            LiC_log(LOG_ERR, "%s: %s() failed.", fn, v ? "putstr_" : "LiC_putTempItemEntry");
            LiC_freeElementList(elements);
            return nullptr;
        }
        if (LiC_set2DefaultValue(section, v, w->text) != 0) {
            LiC_log(LOG_ERR, "%s: %s() failed.", fn, "LiC_set2DefaultValue");
            LiC_freeElementList(elements);
            return nullptr;
        }
    }
    if (!LiC_putTempItemEntry(LIC_EL_LF, "\n", elements)) {
        LiC_log(LOG_ERR, "%s: %s() failed.", fn, "LiC_putTempItemEntry");
        LiC_freeElementList(elements);
        return nullptr;
    }
    int isNew = 0;
    HashEnt *ent = h_addEnt_(tab, itemKey, &isNew);
    if (ent == nullptr) {
        LiC_log(LOG_ERR, "%s: %s() failed.", fn, "h_addEnt");
        LiC_freeElementList(elements);
        return nullptr;
    }
    // The key is already taken: the old elements are replaced as a whole, so columns that the new
    // request does not name fall back to their defaults. The item and its line entry stay the same
    // objects.
    if (!isNew && ent->value) {
        // The row is rewritten where it stands: no second line, no new count.
        auto *old = static_cast<LiC_itemInfo *>(ent->value);
        LiC_freeElementList(old->elements);
        old->elements = elements;
        return old;
    }
    ListEntry *at = nullptr;
    // Searching from the end finds the last item, title or comment line. The new row goes right
    // behind it, ahead of the End line and of empty lines before it.
    for (ListEntry *p = section->lineList->back; p != section->lineList; p = p->back) {
        int type = lineOf(p)->type;
        if (type == LIC_LINE_ITEM || type == LIC_LINE_TITLE || type == LIC_LINE_COMMENT) {
            at = p;
            break;
        }
    }
    // With none of those lines present, the row goes behind the first line of the section.
    if (at == nullptr) at = section->lineList->forw;
    // The line entry stores the table key and not the row's text; the elements are reached through
    // the item table.
    LiC_lineEntry *line = LiC_putTempLineEntry(LIC_LINE_ITEM, itemKey, nullptr);
    LiC_itemInfo *item = line ? LiC_createTempItem(section, line, elements) : nullptr;
    if (item == nullptr) {
        LiC_log(LOG_ERR, "%s: %s() failed.", fn, line ? "calloc" : "LiC_putTempLineEntry");
        LiC_freeLineEntry(line);
        LiC_freeElementList(elements);
        // The entry was added just above or had no value, and must not stay behind without an
        // item.
        h_removeEnt_(tab, ent);
        return nullptr;
    }
    ent->value = item;
    // The line and the count change together, because `itemCount` stands for the number of item
    // lines in the section.
    listAddEntryAfter(section->lineList, at, &line->links);
    ++section->itemCount;
    return item;
}

// Works in two ways by section kind. Horizontal: each key with a value becomes a "key=value" line
// in the list. Vertical: each becomes one column value, and the title line is built alongside, so
// titles and values keep the same order. `*title` stays NULL for a horizontal section.
List *LiC_createItemInfoFromKeyList(const LiC_keyValue *keys, LiC_sectionEntry *section,
                                    char **title) {
    static const char fn[] = "LiC_createItemInfoFromKeyList";
    if (keys == nullptr || section == nullptr || title == nullptr) {
        LiC_log(LOG_ERR, "%s: null input", fn);
        return nullptr;
    }
    *title = nullptr;
    List *list = listCreate("itemInfoList");
    if (list == nullptr) {
        LiC_log(LOG_ERR, "%s: %s() failed.", fn, "listCreate");
        return nullptr;
    }
    std::string titleText;
    int rows = 0;
    for (const LiC_keyValue *k = keys; k->key; ++k) {
        // Keys without a value get no line and no column here.
        if (!hasValue(*k)) continue;
        ++rows;
        if (section->kind == 'H') {
            // The line must read back as this key and value, and close where it should.
            if (const char *why = LiC_badValueReason(k->value)) {
                LiC_log(LOG_ERR, "%s: the value of key <%s> %s.", fn, k->key, why);
                LiC_freeElementList(list);
                return nullptr;
            }
            std::string line = std::string(k->key) + "=" + k->value + "\n";
            if (LiC_fillListWithOneItem(line.c_str(), list, section, 'H', 0, nullptr) != 0) {
                LiC_log(LOG_ERR, "%s: %s() failed.", fn, "LiC_fillListWithOneItem");
                LiC_freeElementList(list);
                return nullptr;
            }
            continue;
        }
        // Tabs separate the titles and a line feed ends them: the keys A and B give "A\tB\n".
        if (!titleText.empty()) titleText += '\t';
        titleText += k->key;
        LiC_element *v = LiC_newColumnValue(section, k->key, k->value);
        if (v == nullptr) {
            LiC_log(LOG_ERR, "%s: %s() failed.", fn, "LiC_createBracketValue");
            LiC_freeElementList(list);
            return nullptr;
        }
        listAddEntryBack(list, &v->links);
        if (!LiC_putTempItemEntry(LIC_EL_BLANKS, " ", list)) {
            LiC_freeElementList(list);
            return nullptr;
        }
    }
    // A new section needs at least one value. A request whose keys all come without values fails
    // here instead of producing an empty section.
    if (rows == 0) {
        LiC_log(LOG_ERR, "%s: not key info", fn);
        LiC_freeElementList(list);
        return nullptr;
    }
    if (section->kind == 'H') return list;
    titleText += '\n';
    // The title list is attached to the section at once. On a later failure only the item's
    // elements are freed here, and the section with its titles is left to the caller.
    section->titleList = listCreate("titleList");
    if (section->titleList == nullptr || !LiC_putTempItemEntry(LIC_EL_LF, "\n", list) ||
        LiC_fillListWithOneItem(titleText.c_str(), section->titleList, section, 'T', 0, nullptr) !=
            0 ||
        (*title = putstr_(titleText.c_str())) == nullptr) {
        LiC_log(LOG_ERR, "%s: %s() failed.", fn, "LiC_fillListWithOneItem");
        LiC_freeElementList(list);
        return nullptr;
    }
    // Only words are counted, not the tabs between them. LiC_selectSection4Create compares this
    // number when scores are equal.
    section->titleCount = 0;
    for (ListEntry *t = section->titleList->forw; t != section->titleList; t = t->forw)
        if (LiC_el(t)->type == LIC_EL_WORD) ++section->titleCount;
    return list;
}

// Makes the lines in file order: Begin, the title if one is given, the item, End. `*itemLine`
// points into the returned list and is not a separate object to free.
List *LiC_createEntireSectionLineList(const char *sectionName, const char *itemKey,
                                      const char *title, LiC_lineEntry **itemLine) {
    static const char fn[] = "LiC_createEntireSectionLineList";
    if (sectionName == nullptr || itemKey == nullptr || itemLine == nullptr) return nullptr;
    List *lines = listCreate("sectionLineList");
    if (lines == nullptr) return nullptr;
    std::string begin = std::string("Begin ") + sectionName + "\n";
    std::string end = std::string("End ") + sectionName + "\n";
    // Each step runs only if the one before it succeeded, so a single check at the end covers them
    // all.
    bool ok = LiC_putTempLineEntry(LIC_LINE_BEGIN, begin.c_str(), lines) != nullptr;
    if (ok && title) ok = LiC_putTempLineEntry(LIC_LINE_TITLE, title, lines) != nullptr;
    *itemLine = ok ? LiC_putTempLineEntry(LIC_LINE_ITEM, itemKey, lines) : nullptr;
    ok = *itemLine && LiC_putTempLineEntry(LIC_LINE_END, end.c_str(), lines) != nullptr;
    if (!ok) {
        LiC_log(LOG_ERR, "%s: %s() failed.", fn, "LiC_putTempLineEntry");
        // This also frees the item line, which is why `*itemLine` is reset before returning.
        listDestroy(lines, [](ListEntry *e) { LiC_freeLineEntry(lineOf(e)); });
        *itemLine = nullptr;
        return nullptr;
    }
    return lines;
}

// ---- create
// ------------------------------------------------------------------------------------------------

int LiC_create(LiC_keyValue *keys, LiveConfReq *req, int sectionKind) {
    // Two paths: a vertical object becomes a row in a fitting section if there is one; otherwise,
    // and for each horizontal object, a new section is built and put into the file's line list.
    // Only the model changes here, no file is written.
    static const char fn[] = "LiC_create";
    if (keys == nullptr || req == nullptr || req->identity == nullptr) {
        LiC_log(LOG_ERR, "%s: null keyList or liveReq", fn);
        return -1;
    }
    LiC_objectConf *conf = LiC_getObjectConf(req->objectType);
    const char *secName = conf ? conf->sectionName : nullptr;
    if (secName == nullptr) {
        LiC_log(LOG_ERR, "%s: object type <%d> of liveReq is wrong", fn, req->objectType);
        return -1;
    }
    // The 2 stands for the '@' between the names and the terminating zero.
    if (std::strlen(req->identity) + std::strlen(secName) + 2 > static_cast<size_t>(LIC_NAME_MAX))
        return -1;
    char keyed[LIC_NAME_MAX];
    if (LiC_getKeyID4Section(req->identity, secName, keyed) == nullptr) return -1;
    std::string itemKey = std::string(keyed) + "@" + secName;
    // Tested again because the keyed name can differ from the identity: in "Host" it is the
    // official host name, which may be longer.
    if (itemKey.size() > static_cast<size_t>(LIC_NAME_MAX)) return -1;
    int type = req->objectType;
    // Object types 0 to 3 and 12 are vertical by default, the others horizontal. A `sectionKind`
    // of 'V' or 'H' overrides this; another value leaves the default in place.
    char kind = (type >= 0 && type <= 3) || type == 12 ? 'V' : 'H';
    if (sectionKind == 'V' || sectionKind == 'H') kind = static_cast<char>(sectionKind);
    List *lineList = LiC_getLineList(conf->fileId);
    HashTab *tab = itemTable();
    if (lineList == nullptr || tab == nullptr) {
        LiC_log(LOG_ERR, "%s: fileidentity <%d> is wrong", fn, conf->fileId);
        return -1;
    }
    // Stays NULL when the place does not matter; a new section is then appended to the end of the
    // file.
    ListEntry *insertBefore = nullptr;
    if (kind == 'V') {
        ListEntry *start = nullptr, *end = nullptr;
        // A usergroup named like a user goes before that user's section, a user named like a
        // usergroup after that group's section.
        LiC_itemInfo *twin = type == 1   ? LiC_findItem(0, req->identity)
                             : type == 0 ? LiC_findItem(1, req->identity)
                                         : nullptr;
        // The twin's line can serve as a position only if it is in the same line list; a link of
        // another file's list would mix up the two lists.
        if (twin && twin->section && twin->section->ownLine &&
            twin->section->fileLineList == lineList) {
            // For a usergroup the line is both the end of the search and the place for a new
            // section, so either way the group comes first. For a user, the search begins at the
            // group's section, and if nothing fits the new section is appended, which is behind it
            // as well.
            if (type == 1)
                end = insertBefore = &twin->section->ownLine->links;
            else
                start = &twin->section->ownLine->links;
        }
        LiC_sectionEntry *sec =
            LiC_selectSection4Create(itemKey.c_str(), lineList, start, end, secName, keys);
        if (sec) {
            // Possible only when the object already exists in a horizontal section, since the
            // search by name accepts vertical ones alone.
            if (sec->kind != 'V') {
                LiC_log(LOG_ERR, "%s: %s() failed.", fn, "h_addEnt");
                return -1;
            }
            LiC_itemInfo *item = LiC_CreateEmptyItemInSection(sec, itemKey.c_str());
            if (item == nullptr) {
                LiC_log(LOG_ERR, "%s: %s() failed.", fn, "LiC_createEmptyItemInSection");
                return -1;
            }
            // The row holds defaults at this point and the request's keys are set one after the
            // other. Rows without a value are passed on too, unlike in the new-section path. On a
            // failure the row is not removed here; undoing it is left to the caller.
            for (LiC_keyValue *k = keys; k->key; ++k) {
                if (LiC_updateOneKeyInItem(item, k->key, k->value) != 0) {
                    LiC_log(LOG_ERR, "%s: %s() failed.", fn, "LiC_updateOneKeyInItem");
                    return -1;
                }
            }
            return 0;
        }
        // No section to join and no user of the same name: the new usergroup section goes ahead of
        // the file's first section.
        if (type == 1 && insertBefore == nullptr) {
            LiC_sectionEntry *firstSec = LiC_getFirstSectionLine(lineList);
            if (firstSec && firstSec->ownLine) insertBefore = &firstSec->ownLine->links;
        }
    }
    // The item count is 1 from the start because the section is made for exactly this item. Its
    // titles and lines are filled in below, as building them needs the section's kind.
    LiC_sectionEntry *sec =
        LiC_createTempSection(secName, kind, nullptr, nullptr, 1, lineList, nullptr);
    if (sec == nullptr) {
        LiC_log(LOG_ERR, "%s: %s() failed.", fn, "LiC_createTempSection");
        return -1;
    }
    int isNew = 0;
    HashEnt *ent = h_addEnt_(tab, itemKey.c_str(), &isNew);
    // An existing key means the object is already there. Its entry belongs to that object and must
    // stay, so this exit frees only the new section and does not use `fail`.
    if (ent == nullptr || !isNew) {
        LiC_log(LOG_ERR, "%s: %s() failed.", fn, "h_addEnt");
        LiC_freeSection(sec);
        return -1;
    }
    // Undoes what has been built up to the failing step: the item if the entry has one, the entry,
    // then the section. `title` and elements not yet held by an item are outside its reach and
    // must be freed before the call.
    auto fail = [&](const char *what) {
        LiC_log(LOG_ERR, "%s: %s() failed.", fn, what);
        if (ent->value) LiC_freeItem(static_cast<LiC_itemInfo *>(ent->value));
        ent->value = nullptr;
        h_removeEnt_(tab, ent);
        LiC_freeSection(sec);
        return -1;
    };
    char *title = nullptr;
    List *elements = LiC_createItemInfoFromKeyList(keys, sec, &title);
    if (elements == nullptr) return fail("LiC_createItemInfoFromKeyList");
    LiC_reformatValueList(elements, nullptr, nullptr, 0, 0);
    // The line is not known yet; it is set once the section's lines exist.
    LiC_itemInfo *item = LiC_createTempItem(sec, nullptr, elements);
    if (item == nullptr) {
        std::free(title);
        LiC_freeElementList(elements);
        return fail("LiC_createTempItem");
    }
    // From here on `fail` finds the item through the entry, so the elements need no separate
    // clean-up.
    ent->value = item;
    LiC_lineEntry *itemLine = nullptr;
    sec->lineList = LiC_createEntireSectionLineList(secName, itemKey.c_str(), title, &itemLine);
    std::free(title);
    if (sec->lineList == nullptr) return fail("LiC_createEntireSectionLineList");
    item->line = itemLine;
    // Both lines are made before either is linked, so a failure leaves the file's line list
    // unchanged.
    LiC_lineEntry *own = LiC_putTempLineEntry(LIC_LINE_SECTION, nullptr, nullptr);
    LiC_lineEntry *empty = own ? LiC_putTempLineEntry(LIC_LINE_EMPTY, "\n", nullptr) : nullptr;
    if (empty == nullptr) {
        std::free(own);
        return fail("LiC_putTempLineEntry");
    }
    // Section and line refer to each other: the line prints the section, and `ownLine` gives later
    // calls the section's position in the file.
    own->section = sec;
    sec->ownLine = own;
    // The order differs so that the empty line separates the section from its neighbour: behind
    // the new section when it is inserted before a line, in front of it when it is appended.
    if (insertBefore) {
        listInsertEntryBefore(lineList, insertBefore, &own->links);
        listInsertEntryBefore(lineList, insertBefore, &empty->links);
    } else {
        listAddEntryBack(lineList, &empty->links);
        listAddEntryBack(lineList, &own->links);
    }
    return 0;
}

}  // namespace qrn
