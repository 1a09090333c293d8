// Live reconfiguration: where a key's value lies in an item, and its text.
#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "base/log.h"
#include "base/nomem.h"
#include "base/strutil.h"
#include "conf/live.h"

namespace qrn {

namespace {

// Used for 'H' sections only, where elements of other types can follow a key and must not become
// its first or last value.
bool isValue(const LiC_element *e) {
    return e->type == LIC_EL_VALUE || e->type == LIC_EL_WORD;
}

// The list is circular and its head is no element, so arriving back at the head means the end. The
// cast relies on links being the first member.
LiC_element *next(List *list, LiC_element *e) {
    ListEntry *n = e->links.forw;
    return n == list ? nullptr : reinterpret_cast<LiC_element *>(n);
}

}  // namespace

// On success, first and last bound an inclusive range inside the item's own list; nothing is
// copied. A null argument returns -1 with both outputs untouched, while a key that isn't found
// leaves both null.
int LiC_findEntryFromItem(LiC_itemInfo *item, const char *key, LiC_element **first,
                          LiC_element **last) {
    static const char fn[] = "LiC_findEntryFromItem";
    if (item == nullptr || key == nullptr || first == nullptr || last == nullptr ||
        item->section == nullptr || item->elements == nullptr) {
        LiC_log(LOG_ERR, "%s: null pItem, key, begin or end", fn);
        return -1;
    }
    *first = *last = nullptr;
    List *list = item->elements;
    char kind = item->section->kind;
    if (kind == 'V') {
        for (ListEntry *p = list->forw; p != list; p = p->forw) {
            auto *e = reinterpret_cast<LiC_element *>(p);
            if (e->type == LIC_EL_VALUE && e->title && ::strcasecmp(e->title, key) == 0) {
                if (*first == nullptr) *first = e;
                *last = e;
            }
        }
    } else if (kind == 'H') {
        bool fairshare = ::strcasecmp(key, "FAIRSHARE") == 0;
        for (ListEntry *p = list->forw; p != list; p = p->forw) {
            auto *e = reinterpret_cast<LiC_element *>(p);
            if (e->type != LIC_EL_KEY || e->text == nullptr || ::strcasecmp(e->text, key) != 0)
                continue;
            LiC_element *f = nullptr, *l = nullptr;
            for (LiC_element *v = next(list, e); v && v->type != LIC_EL_KEY; v = next(list, v)) {
                if (!isValue(v)) continue;
                // For FAIRSHARE, values ahead of the first list are passed over, but those after
                // it count: plain a, list b, plain c gives first = b and last = c.
                if (f == nullptr && fairshare && !v->isList) continue;
                if (f == nullptr) f = v;
                l = v;
            }
            // The last occurrence that has values wins.
            if (f) {
                *first = f;
                *last = l;
            }
        }
    } else {
        LiC_log(LOG_ERR, "%s: section type <%d> is wrong", fn, kind);
        return -1;
    }
    // An 'H' key that is present but has no usable value ends here too.
    if (*first == nullptr) {
        if (LiC_debugOn()) LiC_log(LOG_DEBUG, "%s: key named <%s> not found in item", fn, key);
        return -1;
    }
    return 0;
}

namespace {

char *queryItemAttrValue(int objectType, const char *identity, const char *key, int *notFound) {
    LiC_itemInfo *item = LiC_findItem(objectType, identity);
    if (item == nullptr || key == nullptr) return nullptr;
    LiC_element *first = nullptr, *last = nullptr;
    if (LiC_findEntryFromItem(item, key, &first, &last) != 0) return nullptr;
    std::string text;
    // Joins the text of everything from first to last, elements of other types included. The
    // second exit test keeps the walk off the list head.
    for (ListEntry *p = &first->links;; p = p->forw) {
        auto *e = reinterpret_cast<LiC_element *>(p);
        text += LiC_elementText(e);
        if (e == last || p->forw == item->elements) break;
    }
    char *v = putstr_(text.c_str());
    if (v == nullptr) return nullptr;
    LiC_trimValue(v);
    if (*v == '\0') {
        std::free(v);
        // Set only when the key was found but its text trims to nothing; a missing item or key
        // returns null with the flag still 0.
        if (notFound) *notFound = 1;
        return nullptr;
    }
    return v;
}

}  // namespace

// The caller owns the returned string and releases it with free().
char *LiC_queryItemAttrValue(int objectType, const char *identity, const char *key, int *notFound) {
    if (notFound) *notFound = 0;
    // A memory failure is no value at all, never a shorter one.
    return noThrow([&] { return queryItemAttrValue(objectType, identity, key, notFound); },
                   [] { return static_cast<char *>(nullptr); });
}

}  // namespace qrn
