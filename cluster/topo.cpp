/*
 * Builds, copies, prunes, compares, prints and serialises a tree of hardware nodes, where a node
 * holds one growable array of attributes and one of owned child pointers. The arrays carry init
 * and free callbacks, so appending a child also allocates and prepares its node. Copies and the
 * decoder hang a new child on its parent before filling it, so a failure leaves one partial tree
 * that can be freed from its root. A node has to go through hostTopoNodeInit before anything is
 * appended to it. The copies, walks and codec stop past TOPO_MAX_DEPTH, while freeing uses a
 * linked list instead of recursion.
 */
#include "cluster/topo.h"

#include <rpc/xdr.h>

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/bitset.h"
#include "base/log.h"
#include "net/xdr.h"

namespace qrn {

namespace {

// Elements added per growth in both arrays of a node; the decode budget charges memory in the same
// steps.
constexpr int kStep = 5;
// The blank at position 0 lets a unit number index the text directly: 1 gives K, 3 gives G.
constexpr const char *kUnits = " KMGTPE";

char unitLetter(int unit) {
    return (unit >= 1 && unit <= 6) ? kUnits[unit] : ' ';
}

// The array stores pointers to nodes, not nodes, so a node keeps its address when its parent's
// array is reallocated.
hostTopoNode **childSlots(hostTopoNode *node) {
    return static_cast<hostTopoNode **>(node->children.data);
}

// Attributes lie in the array by value, so a pointer to one is good only until the next append to
// the same node, which may move the block.
hostTopoAttr *attrSlots(hostTopoNode *node) {
    return static_cast<hostTopoAttr *>(node->attrs.data);
}

// Depth-bounded forms of the recursive helpers.
int copySubtree(hostTopoNode *newNode, hostTopoNode *node, int depth);
int encodeNode(XDR *xdrs, hostTopoNode *node, int depth);
class TopoBudget;
int decodeNode(XDR *xdrs, hostTopoNode *node, int depth, TopoBudget &budget);

}  // namespace

// Types count from 1, so type 3 reads kNames[2], "NUMA". Numbers outside 1 to 10 give "UNKNOWN"
// instead of reading past the table.
const char *topoNodeTypeName(int type) {
    static const char *const kNames[] = {"Cluster", "Host", "NUMA",  "Socket", "Cache",
                                         "core",    "PU",   "Group", "Bridge", "PCI Device"};
    return (type >= 1 && type <= 10) ? kNames[type - 1] : "UNKNOWN";
}

// The table covers ids 1 to 8 only; TOPO_ATTR_GPUBUSID (11) and TOPO_ATTR_NGPUS (12) come out as
// "UNKNOWN".
const char *topoAttrName(int id) {
    static const char *const kNames[] = {
        "Name", "Flags",       "Cache Size", "Node Memory", "Node Used Memory",
        "L",    "Bind Enable", "Node in-use"};
    return (id >= 1 && id <= 8) ? kNames[id - 1] : "UNKNOWN";
}

// ---- arrays
// ----------------------------------------------------------------------------------------

void topoArrayInit(topoArray *a, int step, int elemSize, int (*init)(void *),
                   void (*free)(void *)) {
    // Nothing is allocated here: with capacity 0 the first append grows the array, and freeing a
    // never-used array only passes a null pointer to free.
    a->count = 0;
    a->capacity = 0;
    a->step = step;
    a->elemSize = elemSize;
    a->data = nullptr;
    a->init = init;
    a->free = free;
}

// Adds one step of capacity, or one element when the step is not positive. Existing elements keep
// their values but may move.
int topoArrayGrow(topoArray *a) {
    size_t cap = static_cast<size_t>(a->capacity) + static_cast<size_t>(a->step > 0 ? a->step : 1);
    // Keeps the whole block within 0x7fffffff bytes, which also keeps the capacity within an int:
    // with 8-byte elements the limit is 268435455 of them. The division needs a non-zero elemSize.
    if (cap > 0x7fffffff / static_cast<size_t>(a->elemSize)) return -12;
    // The result goes to a separate pointer because a failed realloc leaves the old block
    // allocated; a->data must still point to it.
    void *p = std::realloc(a->data, cap * static_cast<size_t>(a->elemSize));
    if (p == nullptr) return -12;
    a->data = p;
    a->capacity = static_cast<int>(cap);
    return 0;
}

// The slot is zeroed, then prepared by init, and counted only after both. The address handed out
// through elem holds until the array next grows.
int topoArrayAppend(topoArray *a, void **elem) {
    if (a->count >= a->capacity && topoArrayGrow(a) < 0) return -12;
    char *slot = static_cast<char *>(a->data) + static_cast<size_t>(a->count) * a->elemSize;
    std::memset(slot, 0, static_cast<size_t>(a->elemSize));
    if (a->init != nullptr) {
        int rc = a->init(slot);
        // Returning before the count goes up leaves the failed slot outside the array, so the free
        // callback never runs on it; the added capacity stays for the next append.
        if (rc < 0) return rc;
    }
    ++a->count;
    if (elem) *elem = slot;
    return 0;
}

// Takes the element's bytes as they are and does not run init. For children this stores an
// existing node's pointer where topoArrayAppend would create a new node. The source must not lie
// in this array's own block, since growing may move it.
int topoArrayCopyIn(topoArray *a, const void *elem) {
    if (a->count >= a->capacity && topoArrayGrow(a) < 0) return -12;
    char *slot = static_cast<char *>(a->data) + static_cast<size_t>(a->count) * a->elemSize;
    std::memcpy(slot, elem, static_cast<size_t>(a->elemSize));
    ++a->count;
    return 0;
}

// Releases what the elements own but changes neither count nor storage. A caller that goes on
// using the array must reset the count itself, as topoArrayFree does, or the callback would run on
// the same elements again.
void topoArrayClearElems(topoArray *a) {
    if (a->free != nullptr)
        for (int i = 0; i < a->count; ++i)
            a->free(static_cast<char *>(a->data) + static_cast<size_t>(i) * a->elemSize);
}

// Leaves step, elemSize and the callbacks in place, so the array is empty but can be appended to
// again without topoArrayInit.
void topoArrayFree(topoArray *a) {
    topoArrayClearElems(a);
    std::free(a->data);
    a->data = nullptr;
    a->count = 0;
    a->capacity = 0;
}

// Type 0 marks an attribute without a value, so the first setTopoAttrValue finds no old text to
// free.
int topoAttrInit(void *attr) {
    static_cast<hostTopoAttr *>(attr)->valueType = 0;
    return 0;
}

void topoAttrFree(void *attr) {
    topoValueFree(static_cast<hostTopoAttr *>(attr));
}

// Init callback of the children array: the slot receives a pointer to a new, empty node. malloc
// leaves the memory unset, so hostTopoNodeInit has to fill every field before the node is used.
int topoChildCreate(void *slot) {
    auto *node = static_cast<hostTopoNode *>(std::malloc(sizeof(hostTopoNode)));
    if (node == nullptr) return -12;
    hostTopoNodeInit(node);
    *static_cast<hostTopoNode **>(slot) = node;
    return 0;
}

// Free callback of the children array; it releases the whole subtree below the slot and clears the
// pointer.
void topoChildFree(void *slot) {
    freeHostTopology(*static_cast<hostTopoNode **>(slot));
    *static_cast<hostTopoNode **>(slot) = nullptr;
}

// Overwrites both arrays without freeing them, so it is meant for a new node, not for one that
// already holds attributes or children.
void hostTopoNodeInit(hostTopoNode *node) {
    node->type = 0;
    node->index = 0;
    topoArrayInit(&node->attrs, kStep, sizeof(hostTopoAttr), topoAttrInit, topoAttrFree);
    topoArrayInit(&node->children, kStep, sizeof(hostTopoNode *), topoChildCreate, topoChildFree);
}

// Empties a node without freeing the node itself, which suits one that was not allocated on the
// heap. The arrays remain usable afterwards.
void freeTopoNodeArrays(hostTopoNode *node) {
    topoArrayFree(&node->children);
    topoArrayFree(&node->attrs);
}

void freeHostTopology(hostTopoNode *node) {
    if (node == nullptr) return;
    // Without recursion, so that a tree of any depth is freed: a node's attributes go first and
    // their array pointer then links the nodes still to be freed.
    topoArrayFree(&node->attrs);
    node->attrs.data = nullptr;
    // The list is used as a stack. With children A and B, the root is popped, A is pushed, B is
    // pushed in front of it, the root is freed, and then B is handled before A.
    hostTopoNode *pending = node;
    while (pending != nullptr) {
        hostTopoNode *n = pending;
        // The link must be read before the children are pushed and before the node is freed.
        pending = static_cast<hostTopoNode *>(n->attrs.data);
        for (int i = 0; i < n->children.count; ++i) {
            hostTopoNode *c = childSlots(n)[i];
            if (c == nullptr) continue;
            // The child's attributes have to be released before their data pointer is reused as
            // the link, otherwise the block would be lost.
            topoArrayFree(&c->attrs);
            c->attrs.data = pending;
            pending = c;
        }
        // The block is freed directly because topoArrayFree would run topoChildFree on each child,
        // freeing nodes that are now waiting in the list.
        std::free(n->children.data);
        std::free(n);
    }
}

// ---- attributes
// ------------------------------------------------------------------------------------

void topoValueFree(hostTopoAttr *attr) {
    if (attr->valueType == TOPO_VT_STRING) {
        std::free(attr->value.s);
        attr->value.s = nullptr;
    }
}

// Replaces the value and takes its own copy of a text, so the caller keeps ownership of what it
// passed. A null text is stored as a null pointer under the string type.
int setTopoAttrValue(hostTopoAttr *attr, int valueType, const topoValue *value) {
    // The copy is made first: the value may be the attribute's own text, and a failed copy
    // leaves the attribute as it was.
    char *text = nullptr;
    if (valueType == TOPO_VT_STRING && value->s != nullptr && (text = strdup(value->s)) == nullptr)
        return -12;
    topoValueFree(attr);
    attr->valueType = valueType;
    // Clears the whole union, so the bytes a smaller member does not cover hold nothing of the
    // former value. A type outside the five known ones ends up with this zero value.
    std::memset(&attr->value, 0, sizeof attr->value);
    switch (valueType) {
        case TOPO_VT_INT:
            attr->value.i = value->i;
            break;
        case TOPO_VT_UINT:
            attr->value.u = value->u;
            break;
        case TOPO_VT_FLOAT:
            attr->value.f = value->f;
            break;
        case TOPO_VT_LONG64:
            attr->value.l = value->l;
            break;
        case TOPO_VT_STRING:
            attr->value.s = text;
            break;
        default:
            break;
    }
    return 0;
}

// Returns the first attribute with this id. setTopoAttr looks here before it appends, so it does
// not add a second entry for an id.
hostTopoAttr *findTopoAttr(hostTopoNode *node, int id) {
    if (node == nullptr) return nullptr;
    for (int i = 0; i < node->attrs.count; ++i)
        if (attrSlots(node)[i].id == id) return &attrSlots(node)[i];
    return nullptr;
}

hostTopoAttr *getTopoAttr(hostTopoNode *node, int position) {
    if (node == nullptr || position < 0 || position >= node->attrs.count) return nullptr;
    return &attrSlots(node)[position];
}

// Updates the attribute with this id or appends a new one. The variable argument must match
// valueType exactly: for TOPO_VT_LONG64 a plain int literal is not enough, it has to be passed as
// a 64-bit value.
int setTopoAttr(hostTopoNode *node, int id, int valueType, ...) {
    topoValue v;
    std::memset(&v, 0, sizeof v);
    va_list ap;
    va_start(ap, valueType);
    switch (valueType) {
        case TOPO_VT_INT:
            v.i = va_arg(ap, int);
            break;
        case TOPO_VT_UINT:
            v.u = va_arg(ap, unsigned);
            break;
        case TOPO_VT_FLOAT:
            // A float passed through variable arguments is promoted to double, so it must be
            // fetched as one.
            v.f = static_cast<float>(va_arg(ap, double));
            break;
        case TOPO_VT_LONG64:
            v.l = va_arg(ap, std::int64_t);
            break;
        case TOPO_VT_STRING:
            v.s = va_arg(ap, char *);
            break;
        default:
            break;
    }
    va_end(ap);
    hostTopoAttr *attr = findTopoAttr(node, id);
    if (attr != nullptr) return setTopoAttrValue(attr, valueType, &v);
    void *slot = nullptr;
    int rc = topoArrayAppend(&node->attrs, &slot);
    if (rc < 0) return rc;
    attr = static_cast<hostTopoAttr *>(slot);
    attr->id = id;
    rc = setTopoAttrValue(attr, valueType, &v);
    // A failed value takes the new attribute back out: the tree stays as it was.
    if (rc < 0) --node->attrs.count;
    return rc;
}

// ---- children
// --------------------------------------------------------------------------------------

int topoAppendChild(hostTopoNode *node, hostTopoNode **child) {
    void *slot = nullptr;
    int rc = topoArrayAppend(&node->children, &slot);
    if (rc < 0) return rc;
    if (child) *child = *static_cast<hostTopoNode **>(slot);
    return 0;
}

namespace {

// Whether `inner` is `tree` or lies within its first levels; deeper than the copies and the
// codec go counts as found.
bool holdsNode(hostTopoNode *tree, const hostTopoNode *inner, int depth) {
    if (tree == inner || depth > TOPO_MAX_DEPTH) return true;
    for (int i = 0; i < tree->children.count; ++i)
        if (holdsNode(childSlots(tree)[i], inner, depth + 1)) return true;
    return false;
}

}  // namespace

// Hands an existing subtree to the node, which from then on frees it. On a negative result nothing
// was attached and the child still belongs to the caller.
int topoAddChildArg(hostTopoNode *node, hostTopoNode *child) {
    // A node may be a child once and never hold its own parent: the walks and the free would
    // visit it twice or for ever.
    if (node == nullptr || child == nullptr || holdsNode(child, node, 0)) return -1;
    for (int i = 0; i < node->children.count; ++i)
        if (childSlots(node)[i] == child) return -1;
    return topoArrayCopyIn(&node->children, &child);
}

hostTopoNode *getTopoChild(hostTopoNode *node, int position) {
    if (node == nullptr || position < 0 || position >= node->children.count) return nullptr;
    return childSlots(node)[position];
}

namespace {

// Position is the index among all children of one parent, not a running number over the matches.
// Asking for position 1 and type 4 from a host with two NUMA nodes searches below the first and
// then the second, and returns the first socket that is child 1 of its parent.
hostTopoNode *findByType(hostTopoNode *node, int position, int type, int depth) {
    if (node == nullptr || depth > TOPO_MAX_DEPTH) return nullptr;
    for (int i = 0; i < node->children.count; ++i) {
        hostTopoNode *c = childSlots(node)[i];
        if (c->type == type) {
            if (i == position) return c;
        } else if (c->type > type) {
            // Types are expected not to decrease along a child list, nor from parent to child. A
            // larger type ends the search of this list only; the caller goes on with its next
            // sibling.
            return nullptr;
        } else if (hostTopoNode *found = findByType(c, position, type, depth + 1)) {
            return found;
        }
    }
    return nullptr;
}

}  // namespace

hostTopoNode *findTopoNodeByType(hostTopoNode *node, int position, int type) {
    return findByType(node, position, type, 0);
}

// ---- copies
// ----------------------------------------------------------------------------------------

int copyTopoNodeAttrs(hostTopoNode *newNode, hostTopoNode *node) {
    newNode->type = node->type;
    newNode->index = node->index;
    for (int i = 0; i < node->attrs.count; ++i) {
        const hostTopoAttr &a = attrSlots(node)[i];
        void *slot = nullptr;
        if (topoArrayAppend(&newNode->attrs, &slot) < 0) return -12;
        auto *b = static_cast<hostTopoAttr *>(slot);
        b->id = a.id;
        if (setTopoAttrValue(b, a.valueType, &a.value) < 0) return -12;
    }
    return 0;
}

namespace {

// Depth 0 is the starting node, so nodes down to level 64 are copied and a deeper one fails the
// whole copy.
int copySubtree(hostTopoNode *newNode, hostTopoNode *node, int depth) {
    if (depth > TOPO_MAX_DEPTH) return -1;
    if (copyTopoNodeAttrs(newNode, node) < 0) return -12;
    for (int i = 0; i < node->children.count; ++i) {
        hostTopoNode *c = nullptr;
        if (topoAppendChild(newNode, &c) < 0) return -12;
        int rc = copySubtree(c, childSlots(node)[i], depth + 1);
        if (rc < 0) return rc;
    }
    return 0;
}

// Copies a tree while leaving out host nodes and the skipped types, whose children move up to the
// nearest kept ancestor. Host, socket, cache, core, PU under newParent becomes socket, core, PU.
int copyMainLevels(hostTopoNode *newParent, hostTopoNode *node, int depth) {
    if (depth > TOPO_MAX_DEPTH) return -1;
    // Stays at newParent when the node is left out, which is what lifts its children one level.
    hostTopoNode *below = newParent;
    if (node->type != TOPO_HOST && !isTopoSkippedType(node->type)) {
        if (topoAppendChild(newParent, &below) < 0) return -12;
        if (copyTopoNodeAttrs(below, node) < 0) return -12;
    }
    for (int i = 0; i < node->children.count; ++i) {
        int rc = copyMainLevels(below, childSlots(node)[i], depth + 1);
        if (rc < 0) return rc;
    }
    return 0;
}

// Returns the number of PUs kept below the node, or -1 on failure. With PUs 0 and 1 under one
// core, 2 and 3 under another and the list holding just 2, the first core returns 0 and is
// dropped, the second returns 1 and stays with PU 2 alone.
int copyByPuList(hostTopoNode *newNode, hostTopoNode *node, const std::uint16_t *ids, int count,
                 int depth) {
    if (depth > TOPO_MAX_DEPTH) return -1;
    int kept = 0;
    for (int i = 0; i < node->children.count; ++i) {
        hostTopoNode *c = childSlots(node)[i];
        if (c->type == TOPO_PU && !puIdInList(c->index, ids, count)) continue;
        hostTopoNode *n = nullptr;
        if (topoAppendChild(newNode, &n) < 0) return -1;
        // A kept PU counts as one and is copied without any children of its own; other types count
        // what survives beneath them.
        int got = c->type == TOPO_PU ? (copyTopoNodeAttrs(n, c) < 0 ? -1 : 1)
                                     : copyByPuList(n, c, ids, count, depth + 1);
        if (got < 0) return -1;
        if (got == 0) {
            // A branch without a kept PU goes again.
            --newNode->children.count;
            // The dropped branch was the last element, so lowering the count has already taken it
            // out of the parent. Freeing it without that step would leave a dangling pointer in
            // the array.
            freeHostTopology(n);
            continue;
        }
        kept += got;
    }
    // Attributes are copied only once something is kept, which spares the work for branches that
    // are thrown away.
    if (kept > 0 && copyTopoNodeAttrs(newNode, node) < 0) return -1;
    return kept;
}

}  // namespace

int copyTopoSubtree(hostTopoNode *newNode, hostTopoNode *node) {
    return copySubtree(newNode, node, 0);
}

hostTopoNode *dupHostTopology(hostTopoNode *tree) {
    if (tree == nullptr) return nullptr;
    hostTopoNode *root = nullptr;
    if (topoChildCreate(&root) < 0) return nullptr;
    if (copyTopoSubtree(root, tree) < 0) {
        freeHostTopology(root);
        return nullptr;
    }
    return root;
}

int isTopoSkippedType(int type) {
    switch (type) {
        case TOPO_CLUSTER:
        case TOPO_CACHE:
        case TOPO_GROUP:
        case TOPO_BRIDGE:
        case TOPO_PCIDEV:
            return 1;
        default:
            return 0;
    }
}

int copyTopoMainLevels(hostTopoNode *newParent, hostTopoNode *node) {
    return copyMainLevels(newParent, node, 0);
}

// The root's type and attributes are copied separately because copyMainLevels creates no node for
// a host; the levels below then attach straight to the new root.
hostTopoNode *dupTopoMainLevels(hostTopoNode *tree) {
    if (tree == nullptr) return nullptr;
    hostTopoNode *root = nullptr;
    if (topoChildCreate(&root) < 0) return nullptr;
    if (copyTopoNodeAttrs(root, tree) < 0 || copyTopoMainLevels(root, tree) < 0) {
        freeHostTopology(root);
        return nullptr;
    }
    return root;
}

int puIdInList(int id, const std::uint16_t *ids, int count) {
    // This count stands for every PU and is tested before ids is looked at, so ids may be null
    // with it.
    if (count == 0x7fffffff) return 1;
    for (int i = 0; ids != nullptr && i < count; ++i)
        if (ids[i] == id) return 1;
    return 0;
}

int copyTopoByPuList(hostTopoNode *newNode, hostTopoNode *node, const std::uint16_t *ids,
                     int count) {
    return copyByPuList(newNode, node, ids, count, 0);
}

// If no PU matches, the result is a root with its attributes and no children, not null; null means
// a null tree or a failed copy.
hostTopoNode *dupTopoByPuList(hostTopoNode *tree, const std::uint16_t *ids, int count) {
    if (tree == nullptr) return nullptr;
    hostTopoNode *root = nullptr;
    if (topoChildCreate(&root) < 0) return nullptr;
    // The copy takes the root's attributes along when it kept anything.
    int kept = copyTopoByPuList(root, tree, ids, count);
    if (kept < 0 || (kept == 0 && copyTopoNodeAttrs(root, tree) < 0)) {
        freeHostTopology(root);
        return nullptr;
    }
    return root;
}

// ---- walks, counts, comparison
// ---------------------------------------------------------------------

// The walks, the count and the comparison go as deep as the copies and the codec do: a tree
// deeper than that is not one the system makes.
namespace {

// Visits a node before its children, and still reads the node after the visit, so the callback
// must not free it. A branch that is null or too deep turns the result into -1, but the other
// branches are still walked.
int walkPre(hostTopoNode *node, void (*visit)(hostTopoNode *), int depth) {
    if (node == nullptr || depth > TOPO_MAX_DEPTH) return -1;
    visit(node);
    int rc = 0;
    for (int i = 0; i < node->children.count; ++i)
        if (walkPre(childSlots(node)[i], visit, depth + 1) < 0) rc = -1;
    return rc;
}

// Visits the children first and does not read the node after its own visit. The result follows the
// same rule as in walkPre.
int walkPost(hostTopoNode *node, void *arg, void (*visit)(hostTopoNode *, void *), int depth) {
    if (node == nullptr || depth > TOPO_MAX_DEPTH) return -1;
    int rc = 0;
    for (int i = 0; i < node->children.count; ++i)
        if (walkPost(childSlots(node)[i], arg, visit, depth + 1) < 0) rc = -1;
    visit(node, arg);
    return rc;
}

// The starting node is not counted, and a match is not searched further: a matching node inside
// another matching node adds nothing.
int countNodes(hostTopoNode *node, int type, int depth) {
    if (node == nullptr || depth >= TOPO_MAX_DEPTH) return 0;
    int n = 0;
    for (int i = 0; i < node->children.count; ++i) {
        hostTopoNode *c = childSlots(node)[i];
        n += c->type == type ? 1 : countNodes(c, type, depth + 1);
    }
    return n;
}

int compareTrees(hostTopoNode *a, hostTopoNode *b, int depth);

}  // namespace

int walkTopoPreOrder(hostTopoNode *node, void (*visit)(hostTopoNode *)) {
    return walkPre(node, visit, 0);
}

int walkTopoPostOrder(hostTopoNode *node, void *arg, void (*visit)(hostTopoNode *, void *)) {
    return walkPost(node, arg, visit, 0);
}

int countTopoNodes(hostTopoNode *node, int type) {
    return countNodes(node, type, 0);
}

// An attribute that is absent or not a float reads as 0, so compareTrees sees no difference
// between that and a stored zero.
float getTopoNodeMemory(hostTopoNode *node) {
    hostTopoAttr *a = findTopoAttr(node, TOPO_ATTR_MEMORY);
    return (a != nullptr && a->valueType == TOPO_VT_FLOAT) ? a->value.f : 0.0f;
}

int compareHostTopology(hostTopoNode *a, hostTopoNode *b) {
    return compareTrees(a, b, 0);
}

namespace {

// Compares type, index and number of children, in order, plus the memory of hosts and NUMA nodes.
// Other attributes, such as names or in-use marks, do not affect the result, and a tree that is
// too deep counts as different.
int compareTrees(hostTopoNode *a, hostTopoNode *b, int depth) {
    if (a == nullptr && b == nullptr) return 0;
    if (a == nullptr || b == nullptr || depth > TOPO_MAX_DEPTH) return 1;
    if (a->type != b->type || a->index != b->index || a->children.count != b->children.count)
        return 1;
    if (a->type == TOPO_HOST || a->type == TOPO_NUMA) {
        double ma = getTopoNodeMemory(a), mb = getTopoNodeMemory(b);
        // The tolerance is relative to the second tree: with mb at 100000 a difference of up to 1
        // still counts as equal. With mb at 0, any other amount differs.
        if (std::fabs(mb - ma) > std::fabs(mb) * 0.00001) return 1;
    }
    for (int i = 0; i < a->children.count; ++i) {
        hostTopoNode *ca = childSlots(a)[i], *cb = childSlots(b)[i];
        if (ca->type != cb->type || ca->index != cb->index) return 1;
        if (compareTrees(ca, cb, depth + 1)) return 1;
    }
    return 0;
}

}  // namespace

// ---- printer
// ---------------------------------------------------------------------------------------

char *formatTopoMemSize(hostTopoNode *node, int unit, char *buf, int size, int which) {
    hostTopoAttr *a = findTopoAttr(node, which == 1 ? TOPO_ATTR_MEMORY : TOPO_ATTR_USEDMEM);
    auto n = static_cast<size_t>(size);
    // The negated comparison also catches NaN, and the upper bound keeps the cast to int below
    // within range. Such values print as zero with the unit letter, for instance "0G" for unit 3.
    if (a == nullptr || a->valueType != TOPO_VT_FLOAT || !(a->value.f >= 0.0f) ||
        a->value.f >= 2147483648.0f) {
        std::snprintf(buf, n, "0%c", unitLetter(unit));
        return buf;
    }
    // The fraction is cut off, not rounded: 1023.9 prints as "1023M" in units 0 and -1.
    int mb = static_cast<int>(a->value.f);
    if (unit == 0 || unit == -1) {
        std::snprintf(buf, n, "%dM", mb);
        return buf;
    }
    float v = 0;
    int u = unit;
    pickDisplayUnit(mb, unit, &v, &u);
    std::snprintf(buf, n, "%g%c", static_cast<double>(v), unitLetter(u));
    return buf;
}

// Children that are not PUs are passed over. PUs 0 and 1 with the first in use give "*0 1" when
// flag is set and "0 1" otherwise. *text is null after a failure, so freeing it is still allowed.
int formatTopoPuList(hostTopoNode *node, char **text, int flag) {
    *text = nullptr;
    std::string out;
    bool lastPu = false;
    for (int i = 0; i < node->children.count; ++i) {
        hostTopoNode *c = childSlots(node)[i];
        lastPu = c->type == TOPO_PU;
        if (!lastPu) continue;
        char item[32];
        hostTopoAttr *inUse = flag ? findTopoAttr(c, TOPO_ATTR_INUSE) : nullptr;
        if (inUse != nullptr)
            std::snprintf(item, sizeof item, "%s%d ",
                          inUse->valueType == TOPO_VT_INT && inUse->value.i == 1 ? "*" : "",
                          c->index);
        else
            std::snprintf(item, sizeof item, "%d ", c->index);
        out += item;
    }
    // The blank after the last number is dropped only when the last child is a PU; a list followed
    // by another kind of child keeps it.
    if (lastPu && !out.empty()) out.pop_back();
    // The text grows in blocks of 512 bytes.
    size_t cap = (out.size() / 512 + 1) * 512;
    *text = static_cast<char *>(std::malloc(cap));
    if (*text == nullptr) return -1;
    std::memcpy(*text, out.c_str(), out.size() + 1);
    return 0;
}

// Writes at most one line for the node itself. Caches and PUs print nothing, and groups, bridges,
// clusters and PCI devices fall through the switch without output.
void printTopoNode(hostTopoNode *node, int depth, const topoPrintOpts *opts) {
    if (node == nullptr || opts == nullptr || node->type == TOPO_CACHE || node->type == TOPO_PU)
        return;
    // Indent 2 at depth 3 gives 14 columns, produced by printing an empty string with that field
    // width.
    int pad = opts->indent + 4 * depth;
    const char *name = topoNodeTypeName(node->type);
    char *pus = nullptr;
    hostTopoNode *first = getTopoChild(node, 0);
    // PUs are listed on their parent's line, and only when the first child is one. Otherwise pus
    // stays null, which the free at the end accepts.
    bool withPus = first != nullptr && first->type == TOPO_PU &&
                   formatTopoPuList(node, &pus, opts->flags & 4) == 0;
    char mem[64], used[64];
    formatTopoMemSize(node, opts->unit, mem, sizeof mem, 1);
    formatTopoMemSize(node, opts->unit, used, sizeof used, 2);
    if (mem[0] == '\0') std::strcpy(mem, "-");
    if (used[0] == '\0') std::strcpy(used, "-");
    bool detail = (opts->flags & 4) != 0;
    char idx[16] = "";
    if (detail) std::snprintf(idx, sizeof idx, "%d", node->index);
    const char *label = (opts->flags & 1) && opts->label ? opts->label : "";
    switch (node->type) {
        case TOPO_HOST:
            if (withPus)
                std::printf("%*s%s[%s](%s) %s\n", pad, "", name, mem, pus, label);
            else
                std::printf("%*s%s[%s] %s\n", pad, "", name, mem, label);
            break;
        case TOPO_NUMA:
            if (detail && withPus)
                std::printf("%*s%s[%d: %s / %s] (%s)\n", pad, "", name, node->index, used, mem,
                            pus);
            else if (detail)
                std::printf("%*s%s[%d: %s / %s]\n", pad, "", name, node->index, used, mem);
            else if (withPus)
                std::printf("%*s%s[%d: %s] (%s)\n", pad, "", name, node->index, mem, pus);
            else
                std::printf("%*s%s[%d: %s]\n", pad, "", name, node->index, mem);
            break;
        case TOPO_SOCKET:
            if (withPus)
                std::printf("%*s%s%s (%s)\n", pad, "", name, idx, pus);
            else
                std::printf("%*s%s%s\n", pad, "", name, idx);
            break;
        case TOPO_CORE:
            if (withPus)
                std::printf("%*s%s%s(%s)\n", pad, "", name, idx, pus);
            else
                std::printf("%*s%s%s\n", pad, "", name, idx);
            break;
        default:
            break;
    }
    std::free(pus);
}

namespace {

// Depth sets the indentation while level counts real tree levels for the limit; the two drift
// apart below caches.
void printTree(hostTopoNode *node, int depth, const topoPrintOpts *opts, int level) {
    if (node == nullptr || level > TOPO_MAX_DEPTH) return;
    printTopoNode(node, depth, opts);
    for (int i = 0; i < node->children.count; ++i) {
        hostTopoNode *c = childSlots(node)[i];
        // The PUs were already printed on the parent's line, so the first one ends the list.
        if (c->type == TOPO_PU) return;
        // A core is printed without descending, since its PUs are on its own line. A cache prints
        // nothing, so its children keep the cache's depth and leave no gap in the indentation.
        if (c->type == TOPO_CORE)
            printTopoNode(c, depth + 1, opts);
        else if (c->type == TOPO_CACHE)
            printTree(c, depth, opts, level + 1);
        else
            printTree(c, depth + 1, opts, level + 1);
    }
}

void dump(hostTopoNode *node, int level) {
    if (node == nullptr || level > TOPO_MAX_DEPTH) return;
    static const char kFn[] = "dumpHostTopology";
    const char *name = topoNodeTypeName(node->type);
    hostTopoAttr *gpus = findTopoAttr(node, TOPO_ATTR_NGPUS);
    if (node->type == TOPO_PCIDEV) {
        hostTopoAttr *bus = findTopoAttr(node, TOPO_ATTR_GPUBUSID);
        const char *id =
            bus && bus->valueType == TOPO_VT_STRING && bus->value.s ? bus->value.s : "UNKOWN";
        qn_log(LOG_DEBUG2, "%s: level-%d %s, GPU busid = %s", kFn, level, name, id);
    } else if (gpus != nullptr) {
        qn_log(LOG_DEBUG2, "%s: level-%d %s, avail gpus = %d", kFn, level, name, gpus->value.i);
    } else {
        qn_log(LOG_DEBUG2, "%s: level-%d %s", kFn, level, name);
    }
    for (int i = 0; i < node->children.count; ++i) dump(childSlots(node)[i], level + 1);
}

}  // namespace

void printTopoTree(hostTopoNode *node, int depth, const topoPrintOpts *opts) {
    printTree(node, depth, opts, 0);
}

void dumpHostTopology(hostTopoNode *node, int level) {
    dump(node, level);
}

// ---- wire
// ------------------------------------------------------------------------------------------

int xdr_topoInt64(XDR *xdrs, std::int64_t *value) {
    // The value travels as two 32-bit words. 21474836487, which is 5 * 2^32 + 7, goes out as 5 and
    // 7 and is put together again from them.
    if (xdrs->x_op == XDR_ENCODE) {
        std::int32_t high, low;
        // Minus one gets its own pattern because the masks below would remove its sign bits.
        if (*value == -1) {
            high = 0;
            low = -1;
        } else {
            auto u = static_cast<std::uint64_t>(*value);
            high = static_cast<std::int32_t>((u >> 32) & 0x7fffffff);
            low = static_cast<std::int32_t>(u & 0x7fffffff);
        }
        return xdr_int(xdrs, &high) && xdr_int(xdrs, &low);
    }
    if (xdrs->x_op == XDR_DECODE) {
        std::int32_t high = 0, low = 0;
        if (!xdr_int(xdrs, &high) || !xdr_int(xdrs, &low)) return FALSE;
        std::uint64_t v = static_cast<std::uint64_t>(static_cast<std::int64_t>(high)) << 32;
        // A negative low word is widened with its sign, so -1 fills all 64 bits with ones and the
        // result is -1 whatever the high word holds. Other low words are widened with zeros and
        // leave the high half alone.
        v |= low < 0 ? static_cast<std::uint64_t>(static_cast<std::int64_t>(low))
                     : static_cast<std::uint64_t>(static_cast<std::uint32_t>(low));
        *value = static_cast<std::int64_t>(v);
        return TRUE;
    }
    return TRUE;
}

int xdr_topoNumValue(XDR *xdrs, hostTopoAttr *attr) {
    switch (attr->valueType) {
        case TOPO_VT_INT:
            return xdr_int(xdrs, &attr->value.i);
        case TOPO_VT_UINT:
            return xdr_u_int(xdrs, &attr->value.u);
        case TOPO_VT_FLOAT:
            return xdr_float(xdrs, &attr->value.f);
        case TOPO_VT_LONG64:
            return xdr_topoInt64(xdrs, &attr->value.l);
        default:
            return FALSE;
    }
}

int xdr_topoStrValue(XDR *xdrs, hostTopoAttr *attr) {
    if (xdrs->x_op == XDR_ENCODE) {
        // A null text is sent as an empty one, so it arrives as "" and not as null.
        const char *s = attr->value.s ? attr->value.s : "";
        size_t len = std::strlen(s);
        if (len > 0x7ffffff0u) return FALSE;
        u_int n = static_cast<u_int>(len);
        return xdr_u_int(xdrs, &n) && xdr_opaque(xdrs, const_cast<char *>(s), n);
    }
    if (xdrs->x_op != XDR_DECODE) return TRUE;
    u_int n = 0;
    if (!xdr_u_int(xdrs, &n)) return FALSE;
    // The bytes must be there before the buffer is made.
    if (n > xdrs->x_handy) return FALSE;
    // The extra zeroed bytes end the text, which comes without a terminator on the wire. A zero
    // byte inside the text ends the stored copy there.
    char *buf = static_cast<char *>(std::calloc(static_cast<size_t>(n) + 5, 1));
    if (buf == nullptr) return FALSE;
    bool ok = xdr_opaque(xdrs, buf, n);
    topoValue v;
    v.s = buf;
    ok = ok && setTopoAttrValue(attr, TOPO_VT_STRING, &v) == 0;
    // setTopoAttrValue has made its own copy, so the buffer is freed on success and failure alike.
    std::free(buf);
    return ok;
}

// The first word packs the value type above a 20-bit id: type 3 with id 4 is 0x300004. When
// decoding, the word built from the attribute is simply overwritten by the one read.
int xdr_topoAttr(XDR *xdrs, hostTopoAttr *attr) {
    u_int word =
        (static_cast<u_int>(attr->valueType) << 20) | (static_cast<u_int>(attr->id) & 0xFFFFF);
    if (!xdr_u_int(xdrs, &word)) return FALSE;
    if (xdrs->x_op == XDR_DECODE) {
        int type = static_cast<int>(word >> 20);
        if (type < 1 || type > 5) return FALSE;
        attr->id = static_cast<int>(word & 0xFFFFF);
        // The type is left for setTopoAttrValue to set. Were it marked as a string here, that
        // function would free the old union contents as if they were a text pointer.
        if (type == TOPO_VT_STRING) return xdr_topoStrValue(xdrs, attr);
        attr->valueType = type;
        return xdr_topoNumValue(xdrs, attr);
    }
    if (attr->valueType < 1 || attr->valueType > 5) return FALSE;
    return attr->valueType == TOPO_VT_STRING ? xdr_topoStrValue(xdrs, attr)
                                             : xdr_topoNumValue(xdrs, attr);
}

namespace {

// The order on the wire is type, index, attribute count, attributes, child count, children.
// decodeNode reads in the same order and xdrsize_hostTopology adds up the same parts, so the three
// have to change together.
int encodeNode(XDR *xdrs, hostTopoNode *node, int depth) {
    if (depth > TOPO_MAX_DEPTH) return FALSE;
    int n = node->attrs.count;
    if (!xdr_int(xdrs, &node->type) || !xdr_int(xdrs, &node->index) || !xdr_int(xdrs, &n))
        return FALSE;
    for (int i = 0; i < n; ++i)
        if (!xdr_topoAttr(xdrs, &attrSlots(node)[i])) return FALSE;
    int m = node->children.count;
    if (!xdr_int(xdrs, &m)) return FALSE;
    for (int i = 0; i < m; ++i)
        if (!encodeNode(xdrs, childSlots(node)[i], depth + 1)) return FALSE;
    return TRUE;
}

// What a tree's decode may allocate: twelve times the bytes the stream holds plus the slack of
// every decode budget.
class TopoBudget : public DecodeBudget {
public:
    explicit TopoBudget(u_int streamBytes) : DecodeBudget(streamBytes, 12) {}
    // The growth an append to the array is about to make.
    bool takeAppend(const topoArray &a) {
        return a.count < a.capacity || take(static_cast<std::uint64_t>(a.step > 0 ? a.step : 1) *
                                            static_cast<std::uint64_t>(a.elemSize));
    }
};

// Fills a node whose arrays are already prepared and empty. On failure it frees nothing: what was
// decoded so far hangs from the root, and the caller releases it there.
int decodeNode(XDR *xdrs, hostTopoNode *node, int depth, TopoBudget &budget) {
    if (depth > TOPO_MAX_DEPTH) return FALSE;
    int n = 0;
    if (!xdr_int(xdrs, &node->type) || !xdr_int(xdrs, &node->index) || !xdr_int(xdrs, &n))
        return FALSE;
    // An attribute takes two words at least, a node three.
    if (n < 0 || static_cast<unsigned>(n) > xdrs->x_handy / 8) return FALSE;
    for (int i = 0; i < n; ++i) {
        void *slot = nullptr;
        if (!budget.takeAppend(node->attrs) || topoArrayAppend(&node->attrs, &slot) < 0)
            return FALSE;
        // A text is held to the bytes left before its buffer is made; the copy it keeps counts.
        auto *attr = static_cast<hostTopoAttr *>(slot);
        if (!xdr_topoAttr(xdrs, attr)) return FALSE;
        // The strdup copy takes the text's length plus its terminator, and that is what gets
        // charged.
        if (attr->valueType == TOPO_VT_STRING && attr->value.s != nullptr &&
            !budget.take(std::strlen(attr->value.s) + 1))
            return FALSE;
    }
    int m = 0;
    // Sixteen bytes are the least a child can take: type, index, attribute count and child count
    // at four bytes each.
    if (!xdr_int(xdrs, &m) || m < 0 || static_cast<unsigned>(m) > xdrs->x_handy / 16) return FALSE;
    for (int i = 0; i < m; ++i) {
        hostTopoNode *c = nullptr;
        if (!budget.takeAppend(node->children) || !budget.take(sizeof(hostTopoNode)) ||
            topoAppendChild(node, &c) < 0)
            return FALSE;
        if (!decodeNode(xdrs, c, depth + 1, budget)) return FALSE;
    }
    return TRUE;
}

}  // namespace

int xdr_encodeTopoNode(XDR *xdrs, hostTopoNode *node) {
    return encodeNode(xdrs, node, 0);
}

int xdr_decodeTopoNode(XDR *xdrs, hostTopoNode *node) {
    // The budget is set from the bytes available before reading starts and is shared by the whole
    // recursion, so it limits the tree as a whole and not each node.
    TopoBudget budget(xdrs->x_handy);
    return decodeNode(xdrs, node, 0, budget);
}

int xdr_hostTopology(XDR *xdrs, hostTopoNode *tree) {
    if (tree == nullptr) return FALSE;
    // Freeing through XDR releases nothing here; the tree goes through freeHostTopology instead.
    if (xdrs->x_op == XDR_FREE) return TRUE;
    return xdrs->x_op == XDR_ENCODE ? xdr_encodeTopoNode(xdrs, tree)
                                    : xdr_decodeTopoNode(xdrs, tree);
}

int xdrsize_topoStrValue(hostTopoAttr *attr) {
    if (attr->valueType != TOPO_VT_STRING) return 0;
    size_t len = attr->value.s ? std::strlen(attr->value.s) : 0;
    // The length word plus the text rounded up to a multiple of four, as XDR pads opaque data: a
    // text of 5 characters takes 4 + 8 = 12 bytes.
    return 4 + static_cast<int>((len + 3) / 4 * 4);
}

int xdrsize_topoAttr(hostTopoAttr *attr) {
    switch (attr->valueType) {
        case 0:
            return 0;
        case TOPO_VT_INT:
        case TOPO_VT_UINT:
        case TOPO_VT_FLOAT:
            return 4 + 4;
        case TOPO_VT_LONG64:
            return 4 + 8;
        case TOPO_VT_STRING:
            // The leading 4 is the word with type and id; the string's size already includes its
            // length word, so 5 characters come to 16 bytes in all.
            return 4 + xdrsize_topoStrValue(attr);
        default:
            return 4;
    }
}

int xdrsize_hostTopology(hostTopoNode *tree) {
    if (tree == nullptr) return 0;
    // Type, index and attribute count take 12 bytes and the child count another 4. A node with one
    // float attribute and no children needs 12 + 8 + 4 = 24.
    int size = 12;
    for (int i = 0; i < tree->attrs.count; ++i) size += xdrsize_topoAttr(&attrSlots(tree)[i]);
    size += 4;
    for (int i = 0; i < tree->children.count; ++i)
        size += xdrsize_hostTopology(childSlots(tree)[i]);
    return size;
}

}  // namespace qrn
