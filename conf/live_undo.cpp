// Live reconfiguration: a copy of one file's model taken before a request, put back when the
// request fails, so that a failed request leaves the model as it was and the next request does
// not write its half-made change.
#include <cstdlib>
#include <cstring>
#include <new>
#include <unordered_map>
#include <vector>

#include "base/log.h"
#include "base/strutil.h"
#include "conf/live.h"

namespace qrn {

// Copies one file's lines, sections, elements and items into detached structures, and can later
// swap them in for the live ones. LiC_saveModel copies the lines first, recording which copy
// stands for which live section or line, then copies the file's items from the shared item table
// and uses those maps to point them at the copies. LiC_restoreModel clears the file's live items
// and lines and moves the copies in; LiC_dropModel frees whatever a snapshot still holds. A
// snapshot ends in exactly one of these two calls, since both delete it.
struct LiC_modelSnapshot {
    int fileId;
    List *lines;  // copies of the file's line entries, in order
    struct Item {
        char *key;
        LiC_itemInfo *item;
    };
    std::vector<Item> items;  // copies of the items of the file, with their table keys
};

namespace {

HashTab *itemTable() {
    LiC_context *c = LiC_getContext();
    return c ? &c->itemTable : nullptr;
}

// The cast holds only while the list links are the first member of LiC_lineEntry.
void freeLineFn(ListEntry *e) {
    LiC_freeLineEntry(reinterpret_cast<LiC_lineEntry *>(e));
}

// Declared early because copyElement and copyElementList call each other, one level of recursion
// per nested list.
LiC_element *copyElement(const LiC_element *e);

// Copies every element of `from` into the new list `*to`; false when memory runs out.
bool copyElementList(List *from, List **to) {
    *to = nullptr;
    // A missing list counts as success and stays null, so false can only mean a failed copy.
    if (from == nullptr) return true;
    List *list = listCreate(from->name);
    if (list == nullptr) return false;
    for (ListEntry *p = from->forw; p != from; p = p->forw) {
        LiC_element *c = copyElement(LiC_el(p));
        if (c == nullptr) {
            // The partial copy is freed here and `*to` stays null, so the caller has nothing to
            // clean up.
            LiC_freeElementList(list);
            return false;
        }
        listAddEntryBack(list, &c->links);
    }
    *to = list;
    return true;
}

LiC_element *copyElement(const LiC_element *e) {
    LiC_element *c = LiC_putTempItemEntry(e->type, e->text, nullptr);
    if (c == nullptr) return nullptr;
    c->isList = e->isList;
    if ((e->title && (c->title = putstr_(e->title)) == nullptr) ||
        !copyElementList(e->list, &c->list)) {
        LiC_freeElement(c);
        return nullptr;
    }
    return c;
}

// Ownership is decided by the address of the file's line list, so that list object must stay the
// same while items refer to it. An item without a section belongs to no file and is neither saved
// nor removed on restore.
bool belongsTo(const LiC_itemInfo *item, const List *fileLines) {
    return item && item->section && item->section->fileLineList == fileLines;
}

// Copies a section with its lines; `lineMap` learns which copied line stands for which line.
LiC_sectionEntry *copySection(const LiC_sectionEntry *s, List *fileLines,
                              std::unordered_map<const LiC_lineEntry *, LiC_lineEntry *> &lineMap) {
    // `fileLines` is the live list of the file, not the snapshot's, because belongsTo must
    // recognise the section's items once they are back in the table.
    LiC_sectionEntry *c = LiC_createTempSection(s->name ? s->name : "", s->kind, nullptr, nullptr,
                                                s->itemCount, fileLines, nullptr);
    if (c == nullptr) return nullptr;
    c->titleCount = s->titleCount;
    bool ok = copyElementList(s->titleList, &c->titleList);
    if (ok && s->lineList) {
        c->lineList = listCreate(s->lineList->name);
        ok = c->lineList != nullptr;
        for (ListEntry *p = s->lineList->forw; ok && p != s->lineList; p = p->forw) {
            auto *l = reinterpret_cast<const LiC_lineEntry *>(p);
            // Lines inside a section are never sections themselves.
            LiC_lineEntry *n = LiC_putTempLineEntry(l->type, l->text, c->lineList);
            ok = n != nullptr;
            if (ok) {
                // Inserting into the map can throw. It is caught here because only this function
                // knows `c`, which would leak if the exception went on to LiC_saveModel.
                try {
                    lineMap[l] = n;
                } catch (...) {
                    ok = false;  // n is freed with the section
                }
            }
        }
    }
    if (!ok) {
        LiC_freeSection(c);
        return nullptr;
    }
    return c;
}

}  // namespace

void LiC_dropModel(LiC_modelSnapshot *snap) {
    if (snap == nullptr) return;
    if (snap->lines) listDestroy(snap->lines, freeLineFn);
    for (auto &i : snap->items) {
        std::free(i.key);
        LiC_freeItem(i.item);
    }
    delete snap;
}

// Returns null when the file has no line list, there is no item table or memory runs out; the live
// model is only read, so it is unchanged in each case.
LiC_modelSnapshot *LiC_saveModel(int fileId) {
    LiC_lineListReg *reg = LiC_getLineListReg(fileId);
    HashTab *tab = itemTable();
    if (reg == nullptr || reg->lineList == nullptr || tab == nullptr) return nullptr;
    auto *snap = new (std::nothrow) LiC_modelSnapshot{fileId, nullptr, {}};
    if (snap == nullptr) return nullptr;
    bool ok = true;
    try {
        std::unordered_map<const LiC_lineEntry *, LiC_lineEntry *> lineMap;
        std::unordered_map<const LiC_sectionEntry *, LiC_sectionEntry *> sectionMap;
        snap->lines = listCreate(reg->lineList->name);
        ok = snap->lines != nullptr;
        for (ListEntry *p = ok ? reg->lineList->forw : nullptr; ok && p != reg->lineList;
             p = p->forw) {
            auto *l = reinterpret_cast<const LiC_lineEntry *>(p);
            LiC_lineEntry *n = LiC_putTempLineEntry(l->type, l->text, nullptr);
            ok = n != nullptr;
            if (!ok) break;
            if (l->type == LIC_LINE_SECTION && l->section) {
                n->section = copySection(l->section, reg->lineList, lineMap);
                if (n->section == nullptr) {
                    // `n` is not yet in snap->lines, so LiC_dropModel would miss it and it is
                    // freed by hand.
                    LiC_freeLineEntry(n);
                    ok = false;
                    break;
                }
                n->section->ownLine = n;
            }
            // Linked before the map insertion below, so if that throws, the line already belongs
            // to the snapshot and is freed with it.
            listAddEntryBack(snap->lines, &n->links);
            if (n->section) sectionMap[l->section] = n->section;
        }
        HashIter it;
        size_t count = 0;
        for (HashEnt *e = ok ? h_iterStart_(tab, &it) : nullptr; e; e = h_iterNext_(&it))
            if (belongsTo(static_cast<LiC_itemInfo *>(e->value), reg->lineList)) ++count;
        // Reserving the full count keeps push_back from reallocating, and so from throwing while
        // `key` and `c` are held only by local variables.
        snap->items.reserve(count);
        // Runs after the line loop because both maps must be complete. With two sections of three
        // lines each, lineMap holds six entries and sectionMap two.
        for (HashEnt *e = ok ? h_iterStart_(tab, &it) : nullptr; ok && e; e = h_iterNext_(&it)) {
            auto *item = static_cast<LiC_itemInfo *>(e->value);
            if (!belongsTo(item, reg->lineList)) continue;
            auto s = sectionMap.find(item->section);
            // An item with no line, or whose line is not in the map, gets a null line in its copy.
            auto l = item->line ? lineMap.find(item->line) : lineMap.end();
            List *elements = nullptr;
            LiC_itemInfo *c = nullptr;
            ok = copyElementList(item->elements, &elements);
            if (ok) {
                c = LiC_createTempItem(s == sectionMap.end() ? nullptr : s->second,
                                       l == lineMap.end() ? nullptr : l->second, elements);
                ok = c != nullptr;
                if (!ok) LiC_freeElementList(elements);
            }
            char *key = ok ? putstr_(e->key) : nullptr;
            if (ok && key == nullptr) {
                LiC_freeItem(c);
                ok = false;
            }
            if (ok) {
                snap->items.push_back({key, c});
            }
        }
    } catch (...) {
        ok = false;
    }
    if (!ok) {
        LiC_dropModel(snap);
        return nullptr;
    }
    return snap;
}

// Returns 0 on success and -1 on failure. The snapshot is consumed either way, so the caller must
// not use or drop it afterwards.
int LiC_restoreModel(LiC_modelSnapshot *snap) {
    static const char fn[] = "LiC_restoreModel";
    if (snap == nullptr) return -1;
    LiC_lineListReg *reg = LiC_getLineListReg(snap->fileId);
    HashTab *tab = itemTable();
    if (reg == nullptr || reg->lineList == nullptr || tab == nullptr) {
        LiC_dropModel(snap);
        return -1;
    }
    // The items the request left: those of keys the copy knows are replaced in their table
    // entries; the others (new objects) leave the table.
    HashIter it;
    // This sweep must come before the live lines are destroyed, since belongsTo reads each item's
    // section. The iterator moves on before the current entry is removed.
    for (HashEnt *e = h_iterStart_(tab, &it); e;) {
        HashEnt *next = h_iterNext_(&it);
        auto *item = static_cast<LiC_itemInfo *>(e->value);
        // Entries without a value are removed too, whichever file they came from.
        if (e->value == nullptr || belongsTo(item, reg->lineList)) {
            LiC_freeItem(item);
            e->value = nullptr;
            h_removeEnt_(tab, e);
        }
        e = next;
    }
    int rc = 0;
    for (auto &i : snap->items) {
        HashEnt *e = h_addEnt_(tab, i.key, nullptr);
        if (e == nullptr) {
            // One failed key does not stop the loop: the remaining items and all lines are still
            // put back, and the failure is reported through `rc`.
            LiC_freeItem(i.item);
            rc = -1;
        } else {
            LiC_freeItem(static_cast<LiC_itemInfo *>(e->value));
            e->value = i.item;
        }
        std::free(i.key);
        // The table now owns the item, so the slot is cleared to keep LiC_dropModel from freeing
        // it again.
        i.key = nullptr;
        i.item = nullptr;
    }
    // Only the entries go; the list object stays, because the restored sections and belongsTo
    // depend on its address.
    listDestroyAllEntries(reg->lineList, freeLineFn);
    // The entries are moved, not copied, so line pointers held by the restored items stay valid,
    // and LiC_dropModel finds an empty list.
    while (ListEntry *p = listGetFrontEntry(snap->lines)) {
        listRemoveEntry(snap->lines, p);
        listAddEntryBack(reg->lineList, p);
    }
    LiC_dropModel(snap);
    if (rc != 0) {
        // Without its table entries the model cannot give the file back; it is never written.
        reg->incomplete = 1;
        LiC_setPersistFailFlag(1, nullptr);
        LiC_log(LOG_ERR, "%s: %s() failed.", fn, "h_addEnt_");
    }
    return rc;
}

}  // namespace qrn
