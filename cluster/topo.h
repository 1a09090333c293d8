// The hardware tree of a host as the load daemon reports it: nodes with typed attributes, the
// growable arrays that hold them, the wire codec, and the copy, prune, compare, search, print and
// log helpers.
#pragma once

#include <cstdint>

// The XDR stream of libtirpc, declared here so that its macros stay out of this header.
struct __rpc_xdr;
typedef struct __rpc_xdr XDR;

namespace qrn {

// A growable array embedded in a node. init runs on an appended element (a negative result
// cancels the append); free runs on every element when the array is cleared or freed.
struct topoArray {
    int count;
    int capacity;
    int step;
    int elemSize;
    void *data;
    int (*init)(void *elem);
    void (*free)(void *elem);
};

// Node types.
inline constexpr int TOPO_CLUSTER = 1, TOPO_HOST = 2, TOPO_NUMA = 3, TOPO_SOCKET = 4,
                     TOPO_CACHE = 5, TOPO_CORE = 6, TOPO_PU = 7, TOPO_GROUP = 8, TOPO_BRIDGE = 9,
                     TOPO_PCIDEV = 10;
// Attribute ids.
inline constexpr int TOPO_ATTR_NAME = 1, TOPO_ATTR_FLAGS = 2, TOPO_ATTR_CACHESIZE = 3,
                     TOPO_ATTR_MEMORY = 4, TOPO_ATTR_USEDMEM = 5, TOPO_ATTR_L = 6,
                     TOPO_ATTR_BIND = 7, TOPO_ATTR_INUSE = 8, TOPO_ATTR_GPUBUSID = 11,
                     TOPO_ATTR_NGPUS = 12;
// Value types.
inline constexpr int TOPO_VT_INT = 1, TOPO_VT_UINT = 2, TOPO_VT_FLOAT = 3, TOPO_VT_LONG64 = 4,
                     TOPO_VT_STRING = 5;
// Deepest tree the codec, the copies and the printer accept.
inline constexpr int TOPO_MAX_DEPTH = 64;

union topoValue {
    int i;
    unsigned u;
    float f;
    std::int64_t l;
    char *s;  // owned
};

struct hostTopoAttr {
    int id;
    int valueType;  // 0: none
    topoValue value;
};

struct hostTopoNode {
    int type;
    int index;
    topoArray attrs;     // of hostTopoAttr
    topoArray children;  // of hostTopoNode *, owned
};

// Print options: flags 1 prints the label after the host line, 4 the details (node numbers,
// used memory, in-use marks); indent columns before four per depth; unit into " KMGTPE" (0 or
// -1: whole megabytes).
struct topoPrintOpts {
    int flags;
    int indent;
    int unit;
    const char *label;
};

const char *topoNodeTypeName(int type);
const char *topoAttrName(int id);

void hostTopoNodeInit(hostTopoNode *node);
void topoArrayInit(topoArray *array, int step, int elemSize, int (*init)(void *),
                   void (*free)(void *));
// 0, or -12 when memory runs out.
int topoArrayGrow(topoArray *array);
// The appended element through *elem; 0, -12, or the init callback's negative result.
int topoArrayAppend(topoArray *array, void **elem);
int topoArrayCopyIn(topoArray *array, const void *elem);
void topoArrayClearElems(topoArray *array);
void topoArrayFree(topoArray *array);

int topoAttrInit(void *attr);
void topoAttrFree(void *attr);
int topoChildCreate(void *slot);
void topoChildFree(void *slot);

void freeTopoNodeArrays(hostTopoNode *node);
// Frees the arrays and the node; NULL is accepted.
void freeHostTopology(hostTopoNode *node);

hostTopoAttr *findTopoAttr(hostTopoNode *node, int id);
hostTopoAttr *getTopoAttr(hostTopoNode *node, int position);
// Stores a value by type: int, unsigned, float (passed as double), 64-bit, or text (copied).
// 0, or negative when memory runs out.
int setTopoAttr(hostTopoNode *node, int id, int valueType, ...);
int setTopoAttrValue(hostTopoAttr *attr, int valueType, const topoValue *value);
void topoValueFree(hostTopoAttr *attr);

int topoAppendChild(hostTopoNode *node, hostTopoNode **child);
int topoAddChildArg(hostTopoNode *node, hostTopoNode *child);
hostTopoNode *getTopoChild(hostTopoNode *node, int position);
hostTopoNode *findTopoNodeByType(hostTopoNode *node, int position, int type);

// Copies (NULL for NULL or no memory; the caller frees them with freeHostTopology).
hostTopoNode *dupHostTopology(hostTopoNode *tree);
int copyTopoSubtree(hostTopoNode *newNode, hostTopoNode *node);
int copyTopoNodeAttrs(hostTopoNode *newNode, hostTopoNode *node);
hostTopoNode *dupTopoMainLevels(hostTopoNode *tree);
int copyTopoMainLevels(hostTopoNode *newParent, hostTopoNode *node);
int isTopoSkippedType(int type);
// ids: PU numbers; count 0x7fffffff means every PU.
hostTopoNode *dupTopoByPuList(hostTopoNode *tree, const std::uint16_t *ids, int count);
int copyTopoByPuList(hostTopoNode *newNode, hostTopoNode *node, const std::uint16_t *ids,
                     int count);
int puIdInList(int id, const std::uint16_t *ids, int count);

int walkTopoPreOrder(hostTopoNode *node, void (*visit)(hostTopoNode *));
int walkTopoPostOrder(hostTopoNode *node, void *arg, void (*visit)(hostTopoNode *, void *));
int countTopoNodes(hostTopoNode *node, int type);
// 0 when equal, 1 when not.
int compareHostTopology(hostTopoNode *a, hostTopoNode *b);
float getTopoNodeMemory(hostTopoNode *node);

// The printer writes to standard output.
void printTopoTree(hostTopoNode *node, int depth, const topoPrintOpts *opts);
void printTopoNode(hostTopoNode *node, int depth, const topoPrintOpts *opts);
// Memory of attribute 4 (which = 1) or 5 into buf (size bytes).
char *formatTopoMemSize(hostTopoNode *node, int unit, char *buf, int size, int which);
// "%d " per PU child in a heap text (the caller frees it); 0 or -1.
int formatTopoPuList(hostTopoNode *node, char **text, int flag);
void dumpHostTopology(hostTopoNode *node, int level);

// Wire codecs; 1, or 0 on failure. A decoded tree goes into a prepared root.
int xdr_hostTopology(XDR *xdrs, hostTopoNode *tree);
int xdr_encodeTopoNode(XDR *xdrs, hostTopoNode *node);
int xdr_decodeTopoNode(XDR *xdrs, hostTopoNode *node);
int xdr_topoAttr(XDR *xdrs, hostTopoAttr *attr);
int xdr_topoNumValue(XDR *xdrs, hostTopoAttr *attr);
// High word first; bits 62..32 and 30..0 are carried (masked to 31 bits), -1 as high 0, low -1.
int xdr_topoInt64(XDR *xdrs, std::int64_t *value);
int xdr_topoStrValue(XDR *xdrs, hostTopoAttr *attr);
int xdrsize_hostTopology(hostTopoNode *tree);
int xdrsize_topoAttr(hostTopoAttr *attr);
int xdrsize_topoStrValue(hostTopoAttr *attr);

}  // namespace qrn
