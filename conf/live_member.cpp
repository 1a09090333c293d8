// Live reconfiguration: adding members to and removing members from list-valued keys, keeping
// the values per line and the indent of continuation lines.
#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "base/log.h"
#include "base/strutil.h"
#include "conf/live.h"

namespace qrn {

namespace {

bool isBlank(ListEntry *p) {
    int t = LiC_el(p)->type;
    return t == LIC_EL_BLANKS || t == LIC_EL_TABS;
}

// Unlinks and frees, so the neighbour needed next must be read before the call.
void dropEntry(List *list, ListEntry *p) {
    listRemoveEntry(list, p);
    LiC_freeElement(LiC_el(p));
}

// Where the members of a key's value are: [start->forw, end) of `list`; start is the opening
// bracket of a group, or the element before the first value of a horizontal key.
struct Range {
    // Both bounds lie outside the members, so they stay valid while members are replaced or
    // removed. The first member is read afresh as start->forw each time.
    List *list = nullptr;
    ListEntry *start = nullptr;
    ListEntry *end = nullptr;
    LiC_element *group = nullptr;
};

// The key element of a horizontal value, walking back from its first value; NULL when none.
LiC_element *keyBefore(List *list, LiC_element *first) {
    for (ListEntry *p = first->links.back; p != list; p = p->back)
        if (LiC_el(p)->type == LIC_EL_KEY) return LiC_el(p);
    return nullptr;
}

// The member range of [first, last]: a group's contents (its "-" words dropped when `dropDash`),
// a vertical single value wrapped into a group first (a placeholder dropped), or the horizontal
// values themselves up to the next bracket or line feed. false when memory runs out.
bool memberRange(LiC_itemInfo *item, LiC_element *first, LiC_element *last, bool dropDash,
                 Range &r) {
    // The value is already a group. Its list begins with the opening bracket and ends with the
    // closing one, and these become the bounds.
    if (first == last && first->isList && first->list) {
        if (dropDash) LiC_dropDashValues(first->list);
        r.list = first->list;
        r.start = first->list->forw;
        r.end = first->list->back;
        r.group = first;
        return true;
    }
    if (item->section->kind == 'V') {
        // From here on the item is changed: the vertical value has become a group, even if a later
        // step of the caller fails.
        LiC_element *g = LiC_createMuliValueList(item->elements, first, last);
        if (g == nullptr) return false;
        for (ListEntry *p = g->list->forw; p != g->list;) {
            ListEntry *n = p->forw;
            // A zero result means the value is a placeholder. It has to go, or it would remain as
            // a member beside the added ones.
            if (LiC_isVal(LiC_el(p)) && LiC_isPlaceholderValue(LiC_el(p)) == 0)
                dropEntry(g->list, p);
            p = n;
        }
        r.list = g->list;
        r.start = g->list->forw;
        r.end = g->list->back;
        r.group = g;
        return true;
    }
    r.list = item->elements;
    r.start = first->links.back;
    // Trailing blanks and a continuation mark fall inside the range; the line feed that ends the
    // value does not.
    ListEntry *e = last->links.forw;
    while (e != item->elements && LiC_el(e)->type != LIC_EL_LF && LiC_el(e)->type != LIC_EL_BRACKET)
        e = e->forw;
    r.end = e;
    return true;
}

std::string cmpKeyOf(int objectType, const char *key) {
    const char *k = LiC_getAttrCmpKey(objectType, key);
    return k ? k : "";
}

// A zero from LiC_isNameKey rules the row out, so rows for such keys are passed over, as are rows
// without a value.
bool skipRow(const LiC_keyValue *k) {
    return LiC_isNameKey(k->key) == 0 || k->value == nullptr || *k->value == '\0';
}

}  // namespace

// Returns 0 when the texts agree up to the first comma, ignoring blanks, backslashes and line
// feeds. "(a b, 3)" and "(ab, 7)" match, because the walk stops at the comma with all characters
// before it equal. So an entry is recognised by its leading part, even if what follows differs.
int LiC_cmpListText(List *a, List *b) {
    if (a == nullptr || b == nullptr) return -1;
    if (a == b) return 0;
    char *ta = LiC_elementListText(a);
    char *tb = LiC_elementListText(b);
    int rc = -1;
    if (ta && tb) {
        auto skip = [](char c) {
            return c == ' ' || c == '\t' || c == '\b' || c == '\f' || c == '\\' || c == '\n';
        };
        const char *p = ta, *q = tb;
        for (;;) {
            while (*p && skip(*p)) ++p;
            while (*q && skip(*q)) ++q;
            if (*p == '\0' || *q == '\0') {
                rc = 0;
                break;
            }
            if (*p != *q) break;
            if (*p == ',') {
                rc = 0;
                break;
            }
            ++p;
            ++q;
        }
    }
    std::free(ta);
    std::free(tb);
    return rc;
}

// Returns 0 for the same member. A group matches just another group, compared by LiC_cmpListText;
// plain values go through LiC_cmpMemberValue, which gets the key because the comparison depends on
// it.
int LiC_matchMember(const char *cmpKey, LiC_element *existing, LiC_element *element, List *list) {
    if (existing == nullptr || element == nullptr) return -1;
    if ((existing->isList != 0) != (element->isList != 0)) return -1;
    if (existing->isList) return LiC_cmpListText(existing->list, element->list);
    // Here a plain value that directly touches a bracketed one, with no blank between, is part of
    // a larger member and must not match alone.
    if (list && cmpKey && std::strcmp(cmpKey, "GROUP_MEMBER@HostGroup") == 0) {
        ListEntry *b = existing->links.back, *f = existing->links.forw;
        if ((b != list && LiC_el(b)->isList && LiC_isVal(LiC_el(b))) ||
            (f != list && LiC_el(f)->isList && LiC_isVal(LiC_el(f))))
            return -1;
    }
    return LiC_cmpMemberValue(cmpKey, existing->text, element->text);
}

// Finds the first value in [first, end) that matches element, or null. The walk also stops at the
// list head, so an end equal to list is fine.
LiC_element *LiC_itemInfoListExist(const char *cmpKey, List *list, ListEntry *first, ListEntry *end,
                                   LiC_element *element) {
    if (list == nullptr || first == nullptr || element == nullptr) {
        LiC_log(LOG_ERR, "%s: null begin, end or existItemInfoEntry", "LiC_itemInfoListExist");
        return nullptr;
    }
    if (LiC_isVal(element))
        for (ListEntry *p = first; p != end && p != list; p = p->forw) {
            LiC_element *e = LiC_el(p);
            if (LiC_isVal(e) && LiC_matchMember(cmpKey, e, element, list) == 0) return e;
        }
    if (LiC_debugOn()) LiC_log(LOG_DEBUG, "%s: item not found", "LiC_itemInfoListExist");
    return nullptr;
}

// Puts element after the last value of the range, keeping the layout. On 0 the list owns it; on -1
// it is not linked and the caller must free it.
int LiC_appendMember(List *list, ListEntry *start, ListEntry *end, int perLine, int indent,
                     LiC_element *element) {
    if (list == nullptr || start == nullptr || end == nullptr || element == nullptr) return -1;
    ListEntry *lastVal = nullptr;
    // Searches backwards so that blanks or line feeds before the closing bound stay behind the new
    // member.
    for (ListEntry *p = end->back; p != start && p != list; p = p->back)
        if (LiC_isVal(LiC_el(p))) {
            lastVal = p;
            break;
        }
    if (lastVal == nullptr) {
        // An empty group: the member goes right after its opening bracket.
        listAddEntryAfter(list, start, &element->links);
        return 0;
    }
    int onLine = 0;
    for (ListEntry *p = lastVal; p != start && p != list && LiC_el(p)->type != LIC_EL_LF;
         p = p->back)
        if (LiC_isVal(LiC_el(p))) ++onLine;
    ListEntry *at = nullptr;
    // With perLine 3 and a last line "a b c", onLine is 3 and the member opens a new line; with "a
    // b" it is 2 and a blank is enough. A perLine of 0 or less sets no limit.
    if (perLine > 0 && onLine >= perLine) {
        LiC_element *brk = LiC_insertLineBreak(list, LiC_el(lastVal), indent);
        if (brk == nullptr) return -1;
        at = &brk->links;
    } else {
        LiC_element *b = LiC_putTempItemEntry(LIC_EL_BLANKS, " ", nullptr);
        if (b == nullptr) return -1;
        listAddEntryAfter(list, lastVal, &b->links);
        at = &b->links;
    }
    listAddEntryAfter(list, at, &element->links);
    return 0;
}

// Moves the elements from first to last out of list into a new bracketed group and puts the group
// in their place, so "a b" becomes "(a b)". The elements are moved and not copied, so pointers to
// them stay valid. last must be reachable forward from first.
LiC_element *LiC_createMuliValueList(List *list, LiC_element *first, LiC_element *last) {
    if (list == nullptr || first == nullptr || last == nullptr) return nullptr;
    LiC_element *g = LiC_putTempItemEntry(LIC_EL_VALUE, nullptr, nullptr);
    List *inner = g ? listCreate("multiValue") : nullptr;
    LiC_element *open = inner ? LiC_putTempItemEntry(LIC_EL_BRACKET, "(", inner) : nullptr;
    LiC_element *close = open ? LiC_putTempItemEntry(LIC_EL_BRACKET, ")", nullptr) : nullptr;
    // Everything is allocated before the first element moves, so running out of memory leaves the
    // list as it was.
    if (close == nullptr) {
        LiC_freeElementList(inner);
        LiC_freeElement(g);
        return nullptr;
    }
    g->isList = 1;
    g->list = inner;
    // Remember the place now: first is about to leave the list, and the group has to go where it
    // stood.
    ListEntry *anchor = first->links.back;
    for (ListEntry *p = &first->links;;) {
        // Read the successor and the end test before relinking, which overwrites the entry's
        // links.
        ListEntry *n = p->forw;
        bool done = p == &last->links;
        LiC_element *e = LiC_el(p);
        listRemoveEntry(list, p);
        if (LiC_isVal(e) && !e->isList) e->type = LIC_EL_WORD;
        if (e == last) {
            // The title of the last element passes to the group and the pointer is cleared, so
            // that it has one owner. Titles of the others are freed.
            g->title = e->title;
            e->title = nullptr;
        } else {
            std::free(e->title);
            e->title = nullptr;
        }
        listAddEntryBack(inner, p);
        if (done) break;
        p = n;
    }
    listAddEntryBack(inner, &close->links);
    listAddEntryAfter(list, anchor, &g->links);
    return g;
}

// Removes one member together with the white space or line parts that would be left over. It first
// looks both ways along the member's line: a neighbouring value decides which blanks go, and a
// member alone on its line takes line breaks with it. Another value must remain in the range;
// LiC_rmOneKeyInItem empties the key itself when the last one goes.
void LiC_removeMemberValue(List *list, LiC_element *member) {
    if (list == nullptr || member == nullptr) return;
    auto stop = [&](ListEntry *p) {
        int t = LiC_el(p)->type;
        return t == LIC_EL_LF || t == LIC_EL_EQUAL || t == LIC_EL_BRACKET;
    };
    ListEntry *m = &member->links;
    // ls ends up at the first element of the member's line, so that the indent is removed along
    // with it.
    ListEntry *ls = m, *before = m->back;
    bool valBefore = false, valAfter = false, contAfter = false;
    for (; before != list && !stop(before); before = before->back) {
        if (LiC_isVal(LiC_el(before))) valBefore = true;
        ls = before;
    }
    ListEntry *after = m->forw;
    for (;
         after != list && LiC_el(after)->type != LIC_EL_LF && LiC_el(after)->type != LIC_EL_BRACKET;
         after = after->forw) {
        if (LiC_isVal(LiC_el(after))) valAfter = true;
        if (LiC_el(after)->type == LIC_EL_CONT) contAfter = true;
    }
    // Taking the blanks in front turns "a b c" without b into "a c", and "a b" into "a" with no
    // trailing blank.
    if (valBefore) {
        while (m->back != list && isBlank(m->back)) dropEntry(list, m->back);
        dropEntry(list, m);
        return;
    }
    // The member is first on its line, so the blanks after it go and the indent before it stays.
    if (valAfter) {
        while (m->forw != list && isBlank(m->forw)) dropEntry(list, m->forw);
        dropEntry(list, m);
        return;
    }
    // The member stood alone on its line.
    bool contLine = false;
    if (before != list && LiC_el(before)->type == LIC_EL_LF) {
        ListEntry *c = before->back;
        while (c != list && isBlank(c)) c = c->back;
        // The member's line is a continuation if the line before it ends in a backslash, perhaps
        // followed by blanks.
        contLine = c != list && LiC_el(c)->type == LIC_EL_CONT;
    }
    if (contLine) {
        // A middle line goes whole, with its own backslash and line feed; the line before then
        // continues into the line after.
        if (contAfter) {
            LiC_removeElementRange(list, ls, after != list ? after->forw : list, LiC_freeElement);
            return;
        }
        // Last line: after, its line feed, stays and will end the previous line. For "a \"
        // followed by a line with b, removing b leaves "a" and that line feed.
        LiC_removeElementRange(list, ls, after, LiC_freeElement);
        // The previous line no longer continues: its backslash and line feed go.
        ListEntry *s = before;
        while (s->back != list && (LiC_el(s->back)->type == LIC_EL_CONT || isBlank(s->back)))
            s = s->back;
        LiC_removeElementRange(list, s, before->forw, LiC_freeElement);
        return;
    }
    // The first line of the value: the span runs to the next value on a continuation line.
    ListEntry *nv = m->forw;
    while (nv != list && !LiC_isVal(LiC_el(nv))) nv = nv->forw;
    // Dropping the backslash, line feed and indent as well pulls the next line up: "K = a \"
    // followed by "b" becomes "K = b".
    LiC_removeElementRange(list, m, nv, LiC_freeElement);
}

// ---- addmember and rmmember
// --------------------------------------------------------------------------------

int LiC_addMember(LiC_keyValue *keys, LiveConfReq *req) {
    static const char fn[] = "LiC_addMember";
    if (keys == nullptr || req == nullptr) {
        LiC_log(LOG_ERR, "%s: null keyList or liveReq", fn);
        return -1;
    }
    LiC_itemInfo *item = LiC_findItem(req->objectType, req->identity);
    if (item == nullptr || item->section == nullptr || item->elements == nullptr) {
        LiC_log(LOG_ERR, "%s: invalid hEntPtr", fn);
        return -1;
    }
    bool horizontal = item->section->kind == 'H';
    for (LiC_keyValue *k = keys; k->key; ++k) {
        if (skipRow(k)) continue;
        // Checked before this row touches the item, so a refused group leaves its key unchanged.
        if (LiC_isMembershipKey(k->key) &&
            LiC_orderGroup(req->identity, k->value, req->objectType, 0) != 0) {
            LiC_log(LOG_ERR, "%s: %s() failed.", fn, "LiC_orderGroup");
            return -1;
        }
        LiC_element *first = nullptr, *last = nullptr;
        // The item lacks the key, so the whole value is added as given and there is nothing to
        // merge.
        if (LiC_findEntryFromItem(item, k->key, &first, &last) != 0) {
            if (LiC_addNewKeyToSection(item, k->key, k->value) != 0) {
                LiC_log(LOG_ERR, "%s: %s() failed.", fn, "LiC_addNewKeyToSection");
                return -1;
            }
            continue;
        }
        if (horizontal && keyBefore(item->elements, first) == nullptr) {
            LiC_log(LOG_ERR, "%s: can't find the key:<%s>", fn, k->key);
            return -1;
        }
        std::string cmpKey = cmpKeyOf(req->objectType, k->key);
        // The new members come as a temporary group. Those that are used are moved out of it; the
        // rest is freed with it.
        LiC_element *parsed = LiC_createBracketValue(item->section, k->value);
        if (parsed == nullptr) {
            LiC_log(LOG_ERR, "%s: %s() failed.", fn, "LiC_createBracketValue");
            return -1;
        }
        Range r;
        if (!memberRange(item, first, last, true, r)) {
            LiC_log(LOG_ERR, "%s: %s() failed.", fn, "LiC_contructMultiValueEntry");
            LiC_freeElement(parsed);
            return -1;
        }
        // Line width and indent are taken once, before the merge, so that added members don't
        // influence the layout they follow.
        int perLine = LiC_calcPopularNumber(r.start->forw, r.end);
        int indent = LiC_calcIndent(r.start->forw, r.end);
        bool topLevel = r.list == item->elements;
        // The successor is saved because a member leaves the parsed list inside the loop.
        for (ListEntry *p = parsed->list->forw; p != parsed->list;) {
            ListEntry *n = p->forw;
            LiC_element *m = LiC_el(p);
            if (LiC_isVal(m)) {
                listRemoveEntry(parsed->list, p);
                // The search covers members added by this loop too, so a request for "a a" ends up
                // with one a.
                LiC_element *old =
                    LiC_itemInfoListExist(cmpKey.c_str(), r.list, r.start->forw, r.end, m);
                if (old) {
                    m->type = old->type;
                    // The new member takes over the title, and the swap lets the old element free
                    // whatever title the new one had.
                    std::swap(m->title, old->title);
                    // Insert before dropping: the old element marks the position.
                    listInsertEntryBefore(r.list, &old->links, &m->links);
                    dropEntry(r.list, &old->links);
                } else {
                    // Directly in the item's list a member is a value element; inside a group it
                    // keeps the type it was parsed with.
                    if (topLevel) m->type = LIC_EL_VALUE;
                    if (LiC_appendMember(r.list, r.start, r.end, perLine, indent, m) != 0) {
                        LiC_freeElement(m);
                        LiC_freeElement(parsed);
                        LiC_log(LOG_ERR, "%s: %s() failed.", fn, "LiC_appendMember");
                        return -1;
                    }
                }
            }
            p = n;
        }
        LiC_freeElement(parsed);
    }
    return 0;
}

// Removes the given members from one key. A missing key or null argument returns 0, as there is
// nothing to remove. The form of the value decides what an emptied key looks like: a vertical one
// gets "-", a horizontal one loses its lines or keeps empty brackets.
int LiC_rmOneKeyInItem(LiC_itemInfo *item, const char *cmpKey, const char *key,
                       const char *values) {
    static const char fn[] = "LiC_rmOneKeyInItem";
    if (item == nullptr || key == nullptr || values == nullptr) return 0;
    if (item->section == nullptr || item->elements == nullptr) return -1;
    List *elements = item->elements;
    LiC_element *first = nullptr, *last = nullptr;
    if (LiC_findEntryFromItem(item, key, &first, &last) != 0) {
        if (LiC_debugOn()) LiC_log(LOG_DEBUG, "%s: can't find the key:<%s>", fn, key);
        return 0;
    }
    bool horizontal = item->section->kind == 'H';
    if (horizontal) {
        // The value must end in a line feed, because removing members or the whole key works line
        // by line.
        bool lf = false;
        for (ListEntry *p = last->links.forw; p != elements && !lf; p = p->forw)
            lf = LiC_el(p)->type == LIC_EL_LF;
        if (!lf) {
            LiC_log(LOG_ERR, "%s: the value of the key <%s> doesn't contain the line feed", fn,
                    key);
            return -1;
        }
        if (keyBefore(elements, first) == nullptr) {
            LiC_log(LOG_ERR, "%s: can't find the key:<%s>", fn, key);
            return -1;
        }
    }
    LiC_element *parsed = LiC_createBracketValue(item->section, values);
    if (parsed == nullptr) {
        LiC_log(LOG_ERR, "%s: %s() failed.", fn, "LiC_createBracketValue");
        return -1;
    }
    // Turns an element into a plain "-" in place, so that its links and position in the item stay
    // the same.
    auto setDash = [](LiC_element *e) {
        LiC_freeElementList(e->list);
        e->list = nullptr;
        e->isList = 0;
        std::free(e->text);
        e->text = putstr_("-");
        return e->text ? 0 : -1;
    };
    int rc = 0;
    bool group = first == last && first->isList && first->list;
    if (!horizontal && !group) {
        // A single vertical value: removing it leaves the placeholder. Nothing else changes, so
        // a member that is not there leaves every byte as it was.
        for (ListEntry *p = parsed->list->forw; p != parsed->list; p = p->forw)
            if (LiC_isVal(LiC_el(p)) && LiC_matchMember(cmpKey, first, LiC_el(p), elements) == 0) {
                rc = setDash(first);
                break;
            }
        LiC_freeElement(parsed);
        return rc;
    }
    Range r;
    // The result needs no test: the value is a group or horizontal here, and neither path
    // allocates. "-" words are kept, since a removal that finds nothing should not alter the
    // value.
    memberRange(item, first, last, false, r);
    bool adminGlue = std::strcmp(key, "GROUP_ADMIN") == 0 || std::strcmp(key, "ADMIN") == 0;
    bool emptied = false;
    for (ListEntry *p = parsed->list->forw; p != parsed->list && !emptied; p = p->forw) {
        LiC_element *m = LiC_el(p);
        if (!LiC_isVal(m)) continue;
        // Repeats until no match is left, so duplicates go too. Each pass searches from the start
        // again because the match just found has been freed.
        while (LiC_element *old = LiC_itemInfoListExist(cmpKey, r.list, r.start->forw, r.end, m)) {
            // Removing "a b" from "a b" takes a while two values are left, then finds b with a
            // count of 1 and empties the key.
            if (LiC_countValues(r.start->forw, r.end) < 2) {
                // The last member: the key is emptied.
                if (!horizontal)
                    rc = setDash(first);
                else if (::strcasecmp(key, "FAIRSHARE") == 0 && r.group)
                    LiC_removeElementRange(r.list, r.start->forw, r.end, LiC_freeElement);
                else
                    LiC_rmKeyLines(elements, key);
                // The range may point to freed elements now, so both loops must end without using
                // it again.
                emptied = true;
                break;
            }
            ListEntry *f = old->links.forw;
            // For these keys a bracketed value directly after the name belongs to it and goes with
            // it. A blank between them breaks the tie.
            if (adminGlue && f != r.list && f != r.end && LiC_el(f)->isList && LiC_isVal(LiC_el(f)))
                dropEntry(r.list, f);
            LiC_removeMemberValue(r.list, old);
        }
    }
    LiC_freeElement(parsed);
    return rc;
}

// Applies the rows in order and stops at the first error, leaving earlier removals in place.
// Members that are not found count as success.
int LiC_RmMember(LiC_keyValue *keys, LiveConfReq *req) {
    static const char fn[] = "LiC_RmMember";
    if (keys == nullptr || req == nullptr) {
        LiC_log(LOG_ERR, "%s: null keyList or liveReq", fn);
        return -1;
    }
    LiC_itemInfo *item = LiC_findItem(req->objectType, req->identity);
    if (item == nullptr) {
        LiC_log(LOG_ERR, "%s: invalid hEntPtr", fn);
        return -1;
    }
    for (LiC_keyValue *k = keys; k->key; ++k) {
        if (skipRow(k)) continue;
        std::string cmpKey = cmpKeyOf(req->objectType, k->key);
        if (LiC_rmOneKeyInItem(item, cmpKey.c_str(), k->key, k->value) != 0) return -1;
    }
    return 0;
}

}  // namespace qrn
