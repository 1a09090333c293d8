// Live reconfiguration: keeping groups defined after the groups they name (refusing rings), and
// finding the objects that refer to a group.
#include <strings.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/nomem.h"
#include "base/strutil.h"
#include "conf/live.h"

namespace qrn {

namespace {

// Yields null when there is no context, so each caller that walks or searches the table tests the
// result first and gives up with its own failure value.
HashTab *itemTable() {
    LiC_context *c = LiC_getContext();
    return c ? &c->itemTable : nullptr;
}

// The cast holds only while the list links sit at the very start of LiC_lineEntry; moving them
// would break each walk over a section's lines.
LiC_lineEntry *lineOf(ListEntry *e) {
    return reinterpret_cast<LiC_lineEntry *>(e);
}

// Null-tolerant text equality: two nulls are equal, while a null and an empty string are not.
bool same(const char *a, const char *b) {
    return (a == nullptr && b == nullptr) || (a && b && std::strcmp(a, b) == 0);
}

// What a reference test needs to know of the value it looks at.
struct RefContext {
    int objectType;
    // The three pointers are borrowed and need to live only as long as the walk that uses them,
    // since LiC_createTempRefInfoEntry makes its own copies. Only wholeText is owned here.
    const char *itemName;
    const char *key;
    const char *value;      // the key's current value in the item
    std::string wholeText;  // the value element's text
};

// Walks the range from first up to, but not including, end, and descends into nested lists with
// the same context. Matches are appended to refs. It returns -1 as soon as an entry cannot be
// made, leaving the earlier ones in refs for the caller to free.
int reGetRefInfo(List *refs, List *list, ListEntry *first, ListEntry *end, const RefContext &ctx,
                 char **variants, int count) {
    // Both bounds are needed: a single element is passed as the range up to its successor, while a
    // whole list is passed with its head as the end.
    for (ListEntry *p = first; p != end && p != list; p = p->forw) {
        LiC_element *e = LiC_el(p);
        if (e->isList) {
            if (e->list &&
                reGetRefInfo(refs, e->list, e->list->forw, e->list, ctx, variants, count) != 0)
                return -1;
            continue;
        }
        if (!LiC_isVal(e) || e->text == nullptr) continue;
        std::string word = e->text;
        // Only the part before the first comma, and then before the first plus sign, is compared.
        // With "grpA+2,5", upToComma is "grpA+2" and name is "grpA", so the variant "grpA"
        // matches. The comparison is of whole words, so "grpAB" does not.
        std::string upToComma = word.substr(0, word.find(','));
        std::string name = upToComma.substr(0, upToComma.find('+'));
        bool match = false;
        for (int i = 0; i < count && !match; ++i) match = name == variants[i];
        if (!match) continue;
        // For these two keys the entry records the text of the whole value element rather than the
        // single matching word; for other keys it records the word up to its comma, with any plus
        // part kept.
        bool shares =
            ::strcasecmp(ctx.key, "FAIRSHARE") == 0 || ::strcasecmp(ctx.key, "USER_SHARES") == 0;
        LiC_refInfo *r = LiC_createTempRefInfoEntry(
            ctx.objectType, ctx.itemName, ctx.key,
            shares ? ctx.wholeText.c_str() : upToComma.c_str(), ctx.value ? ctx.value : "");
        if (r == nullptr) {
            LiC_log(LOG_ERR, "%s: %s() failed.", "LiC_reGetRefInfo", "LiC_createTempRefInfoEntry");
            return -1;
        }
        // A group can be named several times under one key, which may give identical entries. The
        // new entry is compared with those gathered so far and goes into the list only if it
        // differs; otherwise it is freed here, as nothing else owns it.
        bool known = false;
        for (ListEntry *q = refs->forw; q != refs && !known; q = q->forw)
            known = LiC_sameRefInfo(reinterpret_cast<LiC_refInfo *>(q), r) != 0;
        if (known)
            LiC_freeTempRefInfoEntry(r);
        else
            listAddEntryBack(refs, &r->links);
    }
    return 0;
}

}  // namespace

// ---- the order array
// -----------------------------------------------------------------------------------

int LiC_initGroupInfo(LiC_groupInfo **array, int *count, LiC_sectionEntry *section) {
    static const char fn[] = "LiC_initGroupInfo";
    if (array == nullptr || count == nullptr || section == nullptr) return -1;
    *array = nullptr;
    *count = 0;
    // The item lines are counted before anything is allocated, and the count must agree with the
    // section's own itemCount. A mismatch either way is an error, and the outputs then stay null
    // and 0.
    int n = 0;
    for (ListEntry *p = section->lineList->forw; p != section->lineList; p = p->forw)
        if (lineOf(p)->type == LIC_LINE_ITEM) ++n;
    if (n != section->itemCount) {
        LiC_log(LOG_ERR,
                n > section->itemCount
                    ? "%s: actual item num more than item num<%d> saved in section"
                    : "%s: actual item num less than item num<%d> saved in section",
                fn, section->itemCount);
        return -1;
    }
    // At least one element is requested, because calloc may return null for a size of zero and an
    // empty section would then look like a failed allocation. The zeroed memory also starts each
    // visited mark at 0, which the ring check relies on.
    auto *a = static_cast<LiC_groupInfo *>(std::calloc(n > 0 ? n : 1, sizeof(LiC_groupInfo)));
    if (a == nullptr) return -1;
    int i = 0;
    for (ListEntry *p = section->lineList->forw; p != section->lineList; p = p->forw) {
        LiC_lineEntry *l = lineOf(p);
        if (l->type != LIC_LINE_ITEM) continue;
        // Each key is a copy, so the array can be reordered and freed without touching the lines.
        a[i].key = putstr_(l->text ? l->text : "");
        if (a[i].key == nullptr) {
            // Only the first i entries hold a key at this point, so i, not n, is the count to
            // free.
            LiC_dropGroupInfo(a, i);
            return -1;
        }
        ++i;
    }
    *array = a;
    *count = n;
    return 0;
}

// Frees the keys and then the array. A key that has been handed over to a line must have been set
// to null beforehand, or the line would be left with freed text.
void LiC_dropGroupInfo(LiC_groupInfo *array, int count) {
    if (array == nullptr) return;
    for (int i = 0; i < count; ++i) std::free(array[i].key);
    std::free(array);
}

// Linear search that returns the first match, or -1 if there is none. Indexes go stale after each
// LiC_shiftGroupBefore, so the ordering code searches again by key instead of keeping them.
int LiC_findGroupIndex(const LiC_groupInfo *array, int count, const char *key) {
    if (array == nullptr || key == nullptr) return -1;
    for (int i = 0; i < count; ++i)
        if (array[i].key == key || std::strcmp(array[i].key, key) == 0) return i;
    return -1;
}

// Moves one entry towards the front and slides those between one place back. With A, B, C, D, to 1
// and from 3, two entries slide and the result is A, D, B, C. Equal or backward positions are
// refused with -1, and the array is left alone.
int LiC_shiftGroupBefore(LiC_groupInfo *array, int count, int to, int from) {
    if (array == nullptr || !(to >= 0 && to < from && from < count)) return -1;
    LiC_groupInfo moved = array[from];
    // The source and target ranges overlap whenever more than one entry slides, hence memmove and
    // not memcpy. The moved entry was saved first, as its slot is overwritten here.
    std::memmove(array + to + 1, array + to, static_cast<size_t>(from - to) * sizeof(*array));
    array[to] = moved;
    return 0;
}

// ---- ordering
// ------------------------------------------------------------------------------------------

namespace {

// The member words of a range in order, the words of nested groups included (walked with a
// list of open groups, not by recursion).
void memberWords(List *list, ListEntry *first, ListEntry *end, std::vector<const char *> &out) {
    struct Open {
        List *list;
        ListEntry *at, *end;
    };
    std::vector<Open> open{{list, first, end}};
    while (!open.empty()) {
        Open &o = open.back();
        if (o.at == nullptr || o.at == o.end || o.at == o.list) {
            open.pop_back();
            continue;
        }
        LiC_element *e = LiC_el(o.at);
        // The position is advanced before a nested list is pushed: push_back may reallocate the
        // vector and leave the reference o dangling. It also makes the walk resume after the
        // nested list once that is done.
        o.at = o.at->forw;
        if (!LiC_isVal(e)) continue;
        if (e->isList) {
            if (e->list) open.push_back({e->list, e->list->forw, e->list});
            continue;
        }
        // The words are borrowed pointers into the elements, so the elements must outlive the
        // output vector.
        out.push_back(e->text ? e->text : "");
    }
}

// One group whose members are being ordered: its key and its member words.
struct Frame {
    // The group is remembered by key and not by index, since its index changes as members are
    // moved in front of it.
    std::string groupKey;
    std::vector<const char *> words;
    size_t next = 0;
    // The requested member text, parsed; the words point into it.
    std::unique_ptr<LiC_element, void (*)(LiC_element *)> parsed{nullptr, LiC_freeElement};
};

// The start of ordering the group at `index` (LiC_reOrderGroup's checks); false on failure.
bool openGroup(std::vector<Frame> &frames, LiC_groupInfo *array, int count, int index,
               const char *members, int checkOnly) {
    static const char fn[] = "LiC_reOrderGroup";
    HashTab *tab = itemTable();
    if (array == nullptr || index < 0 || index >= count || tab == nullptr) return false;
    // Checks that the group exists and is not yet marked, marks it, then pushes a frame with its
    // member words. Marks are not cleared again, so one array serves one ordering run.
    HashEnt *ent = h_findEnt_(tab, array[index].key);
    if (ent == nullptr) {
        if (!checkOnly) LiC_log(LOG_ERR, "%s: group named <%s> not found", fn, array[index].key);
        return false;
    }
    auto *item = static_cast<LiC_itemInfo *>(ent->value);
    if (item == nullptr || item->elements == nullptr) {
        if (!checkOnly) LiC_log(LOG_ERR, "%s: invalid hEntPtr", fn);
        return false;
    }
    // A group is opened when it is the starting point or has just been moved forward. Take A
    // naming B and B naming A, in the order A, B: B moves before A, then A has to move before B,
    // and opening A a second time finds the mark.
    if (array[index].visited) {
        if (!checkOnly) LiC_log(LOG_ERR, "%s: group<%s> is in a ring", fn, array[index].key);
        return false;
    }
    array[index].visited = 1;
    frames.emplace_back();
    Frame &f = frames.back();
    f.groupKey = array[index].key;
    // The requested text replaces the stored members for the starting group only; groups opened
    // later pass null here and are read from their stored elements. The parsed element is kept in
    // the frame because the words point into it.
    if (members) {
        f.parsed.reset(LiC_createBracketValue(item->section, members));
        if (f.parsed == nullptr) return false;
        memberWords(f.parsed->list, f.parsed->list->forw, f.parsed->list, f.words);
        return true;
    }
    List *list = item->elements;
    for (ListEntry *p = list->forw; p != list; p = p->forw) {
        LiC_element *e = LiC_el(p);
        // Without requested text, the members come from the item's value elements whose title is a
        // membership key. A plain value is passed as a range of one element, a list value as its
        // whole list.
        if (e->type != LIC_EL_VALUE || !LiC_isMembershipKey(e->title)) continue;
        if (e->isList && e->list)
            memberWords(e->list, e->list->forw, e->list, f.words);
        else
            memberWords(list, p, p->forw, f.words);
    }
    return true;
}

// Orders the members of the frames' groups, depth first: a member group that stands after its
// group moves to the group's place and its own members are ordered next. A chain of groups
// of any length is walked with the frame list, never with the stack. 0, or -1.
int orderFrames(std::vector<Frame> &frames, LiC_groupInfo *array, int count,
                const char *sectionName, int checkOnly) {
    static const char fn[] = "LiC_orderMember";
    HashTab *tab = itemTable();
    if (tab == nullptr || sectionName == nullptr) return -1;
    bool hostGroup = ::strcasecmp(sectionName, "HostGroup") == 0;
    while (!frames.empty()) {
        // This reference is valid only until openGroup adds a frame, which may reallocate the
        // vector. For that reason nothing uses f after that call and the loop fetches the last
        // frame anew.
        Frame &f = frames.back();
        if (f.next == f.words.size()) {
            frames.pop_back();
            continue;
        }
        const char *name = f.words[f.next++];
        // A host group may name a member with a leading tilde; the table key has none, so it is
        // skipped before the lookup.
        if (hostGroup && *name == '~') ++name;
        if (std::strlen(name) + std::strlen(sectionName) + 1 > static_cast<size_t>(LIC_NAME_MAX)) {
            if (!checkOnly) LiC_log(LOG_ERR, "%s: name<%s@%s> too long", fn, name, sectionName);
            return -1;
        }
        std::string key = std::string(name) + "@" + sectionName;
        // This needs its own test: a group's own index equals its position, and the position test
        // further down would pass over it as already in order.
        if (key == f.groupKey) {
            // A group that holds itself is the shortest ring.
            if (!checkOnly) LiC_log(LOG_ERR, "%s: group<%s> is in a ring", fn, key.c_str());
            return -1;
        }
        // A word with no entry under this section is not a group here and puts no demand on the
        // order.
        if (h_findEnt_(tab, key.c_str()) == nullptr) continue;
        int mi = LiC_findGroupIndex(array, count, key.c_str());
        if (mi < 0) {
            if (!checkOnly) LiC_log(LOG_WARNING, "%s: group<%s> not in the same section", fn, name);
            continue;
        }
        // The group's place is looked up for each member, because earlier moves have pushed it
        // back. A member already standing before it needs no move and is not opened.
        int gi = LiC_findGroupIndex(array, count, f.groupKey.c_str());
        if (gi < 0 || mi <= gi) continue;
        // After the shift the member stands at gi and its group at gi + 1, so gi is the index to
        // open. The member's own members are then placed before it, ahead of the remaining words
        // of the outer group.
        LiC_shiftGroupBefore(array, count, gi, mi);
        if (!openGroup(frames, array, count, gi, nullptr, checkOnly)) return -1;
    }
    return 0;
}

}  // namespace

// Orders the members found in a given range of elements instead of looking them up from the
// group's item. The first frame is built by hand, so groupKey is not marked visited at the start.
int LiC_orderMember(List *list, ListEntry *first, ListEntry *end, LiC_groupInfo *array, int count,
                    const char *groupKey, const char *sectionName, int checkOnly) {
    if (list == nullptr || groupKey == nullptr || itemTable() == nullptr || sectionName == nullptr)
        return -1;
    return noThrow(
        [&] {
            std::vector<Frame> frames(1);
            frames[0].groupKey = groupKey;
            memberWords(list, first, end, frames[0].words);
            return orderFrames(frames, array, count, sectionName, checkOnly);
        },
        [] { return -1; });
}

// Orders one group, taking its members from the text if given and from its stored elements if
// null. On failure the array may already be partly reordered, so its order must not be used.
int LiC_reOrderGroup(LiC_groupInfo *array, int count, int index, const char *sectionName,
                     const char *members, int checkOnly) {
    static const char fn[] = "LiC_reOrderGroup";
    return noThrow(
        [&] {
            std::vector<Frame> frames;
            int rc = openGroup(frames, array, count, index, members, checkOnly)
                         ? orderFrames(frames, array, count, sectionName, checkOnly)
                         : -1;
            if (rc != 0 && !checkOnly) LiC_log(LOG_ERR, "%s: %s() failed.", fn, "LiC_orderMember");
            return rc;
        },
        [] { return -1; });
}

namespace {

// Works on a copy of the section's order and touches the section's lines only at the end, once
// ordering has succeeded. With checkOnly set it stops before that step, so the result tells
// whether the order can be met while the lines stay as they were.
int orderGroup(const char *groupName, const char *members, int objectType, int checkOnly) {
    static const char fn[] = "LiC_orderGroup";
    LiC_objectConf *conf = LiC_getObjectConf(objectType);
    const char *sec = conf ? conf->sectionName : nullptr;
    HashTab *tab = itemTable();
    if (sec == nullptr || tab == nullptr || groupName == nullptr) {
        if (!checkOnly)
            LiC_log(LOG_ERR, "%s: object type <%d> of liveReq is wrong", fn, objectType);
        return -1;
    }
    std::string key = std::string(groupName) + "@" + sec;
    HashEnt *ent = h_findEnt_(tab, key.c_str());
    auto *item = ent ? static_cast<LiC_itemInfo *>(ent->value) : nullptr;
    if (item == nullptr || item->section == nullptr) {
        if (!checkOnly) LiC_log(LOG_ERR, "%s: invalid hEntPtr", fn);
        return -1;
    }
    LiC_groupInfo *array = nullptr;
    int count = 0;
    if (LiC_initGroupInfo(&array, &count, item->section) != 0) return -1;
    // If the key has no line in the section this gives -1, which openGroup refuses.
    int index = LiC_findGroupIndex(array, count, key.c_str());
    char *text = members ? putstr_(members) : nullptr;
    // A failed copy must end the call here. Passing the null on would mean "no members given", and
    // the stored members would be ordered in place of the requested ones.
    if (members && text == nullptr) {
        LiC_dropGroupInfo(array, count);
        return -1;
    }
    LiC_blankChar(text, '~');
    int rc = LiC_reOrderGroup(array, count, index, sec, text, checkOnly);
    std::free(text);
    if (rc != 0) {
        if (!checkOnly) LiC_log(LOG_ERR, "%s: %s() failed.", fn, "LiC_reOrderGroup");
        LiC_dropGroupInfo(array, count);
        return -1;
    }
    // A move puts a member in front of the requested group and so pushes the group to a later
    // index; an unchanged index means the order already fitted. A changed one is refused for a
    // time-based file, also when only checking.
    if (LiC_findGroupIndex(array, count, key.c_str()) != index && LiC_isTimeBased(conf->fileId)) {
        if (objectType == 3) {
            LiC_setPersistFailFlag(12, nullptr);
            LiC_log(LOG_ERR,
                    "%s: hostgroup need to be reordered to handle the request but wyt.hosts file "
                    "with time-based configuration does not support reorder.",
                    fn);
        } else {
            LiC_setPersistFailFlag(11, nullptr);
            LiC_log(LOG_ERR,
                    "%s: usergroup need to be reordered to handle the request but wyt.users file "
                    "with time-based configuration does not support reorder.",
                    fn);
        }
        LiC_dropGroupInfo(array, count);
        return -1;
    }
    if (!checkOnly) {
        // The lines stay; each takes the key that now stands at its place.
        int i = 0;
        for (ListEntry *p = item->section->lineList->forw;
             p != item->section->lineList && i < count; p = p->forw) {
            LiC_lineEntry *l = lineOf(p);
            if (l->type != LIC_LINE_ITEM) continue;
            HashEnt *e = h_findEnt_(tab, array[i].key);
            // With lines A, B and the new order B, A, the first line takes the text "B" and item B
            // is pointed at that line, then the second line does the same for A. Lines whose key
            // is unchanged are left alone.
            if (e && e->value && !same(l->text, array[i].key)) {
                std::free(l->text);
                l->text = array[i].key;
                // The line now owns this string; clearing the slot keeps LiC_dropGroupInfo from
                // freeing it as well.
                array[i].key = nullptr;
                static_cast<LiC_itemInfo *>(e->value)->line = l;
            }
            // The index advances for each item line, changed or not, since line and array slot are
            // paired by position.
            ++i;
        }
    }
    LiC_dropGroupInfo(array, count);
    return 0;
}

}  // namespace

int LiC_orderGroup(const char *groupName, const char *members, int objectType, int checkOnly) {
    return noThrow([&] { return orderGroup(groupName, members, objectType, checkOnly); },
                   [] { return -1; });
}

// A dry run of LiC_orderGroup: kind 'U' selects object type 1, 'H' type 3, and other kinds pass 0.
// It returns 0 if an order exists and -1 otherwise.
int LiC_checkGroupOrder(const char *groupName, const char *members, int kind) {
    int type = kind == 'U' ? 1 : kind == 'H' ? 3 : 0;
    return noThrow([&] { return LiC_orderGroup(groupName, members, type, 1); }, [] { return -1; });
}

// ---- references
// ----------------------------------------------------------------------------------------

LiC_refInfo *LiC_createTempRefInfoEntry(int objectType, const char *itemName, const char *key,
                                        const char *text, const char *value) {
    // Zeroed memory lets LiC_freeTempRefInfoEntry clean up an entry whose copies were only partly
    // made, as free accepts null.
    auto *r = static_cast<LiC_refInfo *>(std::calloc(1, sizeof(LiC_refInfo)));
    if (r == nullptr) return nullptr;
    r->objectType = objectType;
    r->itemName = putstr_(itemName ? itemName : "");
    r->key = putstr_(key ? key : "");
    r->text = putstr_(text ? text : "");
    r->value = putstr_(value ? value : "");
    if (!r->itemName || !r->key || !r->text || !r->value) {
        LiC_freeTempRefInfoEntry(r);
        return nullptr;
    }
    // Keys are stored in upper case because LiC_sameRefInfo compares with case; "fairshare" and
    // "FAIRSHARE" thus give equal entries. The cast to unsigned char is needed as toupper is
    // undefined for other negative values.
    for (char *p = r->key; *p; ++p)
        *p = static_cast<char>(std::toupper(static_cast<unsigned char>(*p)));
    return r;
}

void LiC_freeTempRefInfoEntry(LiC_refInfo *r) {
    if (r == nullptr) return;
    std::free(r->itemName);
    std::free(r->key);
    std::free(r->text);
    std::free(r->value);
    std::free(r);
}

// Frees the list together with its entries. The cast back from the link relies on links being at
// the start of LiC_refInfo.
void LiC_freeRefInfoList(List *list) {
    if (list)
        listDestroy(list, [](ListEntry *e) {
            LiC_freeTempRefInfoEntry(reinterpret_cast<LiC_refInfo *>(e));
        });
}

// Two entries are the same only if the type and all four texts agree, so one item can appear
// several times with different keys or texts.
int LiC_sameRefInfo(const LiC_refInfo *a, const LiC_refInfo *b) {
    if (a == b) return 1;
    if (a == nullptr || b == nullptr) return 0;
    return a->objectType == b->objectType && same(a->itemName, b->itemName) &&
           same(a->key, b->key) && same(a->text, b->text) && same(a->value, b->value);
}

// Reduces the name to its bare form, then builds the four spellings under which a value may name
// the group. Both "grp@" and "~grp" become "grp" and give "grp", "grp@", "grp!" and "~grp". The
// bare name must stay first, as the reference search reads it from slot 0. The caller frees the
// result with LiC_dropGroupRefVariants; on failure it is null and, for valid arguments, the count
// is 0.
char **LiC_buildGroupRefVariants(const char *groupName, int *count) {
    if (groupName == nullptr || count == nullptr) return nullptr;
    *count = 0;
    char *t = putstr_(groupName);
    if (t == nullptr) return nullptr;
    LiC_trimBlanks(t);
    std::string name = t;
    std::free(t);
    if (!name.empty() && name.front() == '~') name.erase(0, 1);
    if (!name.empty() && name.back() == '@') name.pop_back();
    auto **v = static_cast<char **>(std::calloc(4, sizeof(char *)));
    if (v == nullptr) return nullptr;
    const std::string forms[4] = {name, name + "@", name + "!", "~" + name};
    for (int i = 0; i < 4; ++i) {
        v[i] = putstr_(forms[i].c_str());
        if (v[i] == nullptr) {
            LiC_dropGroupRefVariants(v, i);
            return nullptr;
        }
    }
    *count = 4;
    return v;
}

void LiC_dropGroupRefVariants(char **variants, int count) {
    if (variants == nullptr) return;
    for (int i = 0; i < count; ++i) std::free(variants[i]);
    std::free(variants);
}

namespace {

// Searches the items in the table and returns the gathered list, or null on failure. The list and
// the variants are held in the caller's variables, so the caller can free them however this
// function is left.
List *referenceInfo(const char *groupName, List *&refs, char **&variants, int &count) {
    static const char fn[] = "LiC_getReferenceInfo";
    HashTab *tab = itemTable();
    if (tab == nullptr) return nullptr;
    variants = LiC_buildGroupRefVariants(groupName, &count);
    if (variants != nullptr && variants[0][0] == '\0') {
        // No group has an empty name; its variants would match "!" or "@" values.
        LiC_log(LOG_ERR, "%s: null groupName", fn);
        return nullptr;
    }
    refs = variants ? listCreate("refList") : nullptr;
    if (refs == nullptr) {
        LiC_log(LOG_ERR, "%s: %s() failed.", fn, "listCreate");
        return nullptr;
    }
    const std::string own = variants[0];
    HashIter it;
    for (HashEnt *ent = h_iterStart_(tab, &it); ent; ent = h_iterNext_(&it)) {
        auto *item = static_cast<LiC_itemInfo *>(ent->value);
        if (item == nullptr || item->section == nullptr || item->elements == nullptr) continue;
        LiC_sectionEntry *sec = item->section;
        if (sec->kind != 'H' && sec->kind != 'V') {
            LiC_log(LOG_ERR, "%s: section type<%c> is wrong", fn, sec->kind);
            return nullptr;
        }
        int type = LiC_getObjectType4Section(sec->name);
        std::string key = ent->key;
        // The key is cut at its last '@', so an item name that itself contains '@' stays whole:
        // "a@b@Sec" gives "a@b".
        std::string itemName = key.substr(0, key.rfind('@'));
        // The group's own definition names it without referring to it; a name elsewhere (a
        // User row for the group, say) is a reference.
        bool ownDefinition = (type == 1 || type == 3) && itemName == own;
        auto examine = [&](LiC_element *e, const char *k) {
            if (k == nullptr || (ownDefinition && LiC_isNameKey(k) == 0)) return true;
            int notFound = 0;
            char *cur = LiC_queryItemAttrValue(type, itemName.c_str(), k, &notFound);
            // The queried value is owned here and lent to ctx, so it is freed only after the walk
            // below has finished.
            std::unique_ptr<char, void (*)(void *)> hold(cur, std::free);
            RefContext ctx{type, itemName.c_str(), k, cur, LiC_elementText(e)};
            int rc = e->isList && e->list
                         ? reGetRefInfo(refs, e->list, e->list->forw, e->list, ctx, variants, count)
                         : reGetRefInfo(refs, item->elements, &e->links, e->links.forw, ctx,
                                        variants, count);
            return rc == 0;
        };
        const char *curKey = nullptr;
        // The two section kinds tie a value to its key differently. In a 'V' section each value
        // carries its key as its title; in an 'H' section a key element comes first and applies to
        // the values after it, which is why curKey outlives one pass of the loop.
        for (ListEntry *p = item->elements->forw; p != item->elements; p = p->forw) {
            LiC_element *e = LiC_el(p);
            bool ok = true;
            if (sec->kind == 'V') {
                if (e->type == LIC_EL_VALUE && sec->titleList) ok = examine(e, e->title);
            } else if (e->type == LIC_EL_KEY) {
                curKey = e->text;
            } else if (e->type == LIC_EL_VALUE) {
                ok = examine(e, curKey);
            }
            if (!ok) return nullptr;
        }
    }
    // Clearing refs hands the list to the result; otherwise the caller's cleanup would free the
    // list being returned.
    List *done = refs;
    refs = nullptr;
    return done;
}

}  // namespace

// Returns a list the caller must free with LiC_freeRefInfoList. An empty list means that no
// reference was found, while null means that the search failed.
List *LiC_getReferenceInfo(const char *groupName) {
    static const char fn[] = "LiC_getReferenceInfo";
    if (groupName == nullptr) {
        LiC_log(LOG_ERR, "%s: null groupName", fn);
        return nullptr;
    }
    List *refs = nullptr;
    char **variants = nullptr;
    int count = 0;
    List *out = noThrow([&] { return referenceInfo(groupName, refs, variants, count); },
                        [] { return static_cast<List *>(nullptr); });
    // What a failed walk gathered goes; so do the variants in every case.
    LiC_freeRefInfoList(refs);
    LiC_dropGroupRefVariants(variants, count);
    return out;
}

}  // namespace qrn
