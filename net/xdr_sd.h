// Self-describing XDR: a graph of records coded from static descriptor tables. Metadata describes
// every record kind by field ids and wire sizes, then one block per object follows, so that a
// receiver with an older or newer descriptor decodes the fields it knows and skips the others.
#pragma once

#include <rpc/xdr.h>

namespace qrn {

struct xdrTypeDesc {
    const char *name;
    int memSize;                    // bytes of one value in memory
    bool_t (*proc)(XDR *, void *);  // codes one value
    int wireSize;                   // bytes on the wire, -1 when variable
    int (*sizeFn)(const void *);    // wire size of a variable value, or NULL
};

// Field kinds; a kind n >= 0 is an array counted by the int field with id n.
inline constexpr int XDR_SD_SCALAR = -1;
inline constexpr int XDR_SD_POINTER = -2;
inline constexpr int XDR_SD_END = -3;

struct xdrFieldDesc {
    int id;            // unique within the structure
    const char *name;  // documentation only, never sent
    int offset;        // byte offset in the record; the end row holds the record's size
    int kind;
    const xdrTypeDesc *type;  // value type, or type of the pointed-to values
    const xdrFieldDesc *sub;  // descriptor of the pointed-to records when type is NULL
};

// The types of the system.
extern const xdrTypeDesc xdrTypeInt;
extern const xdrTypeDesc xdrTypeLong;
extern const xdrTypeDesc xdrTypeString;
extern const xdrTypeDesc xdrTypeTime;
extern const xdrTypeDesc xdrTypeFloat;

// One record kind of the metadata.
struct xdrMetaEntry {
    int number;      // 0 for the top structure
    int fieldCount;  // 0 for a primitive type
    int *fieldIds;
    int *wireSizes;    // type's wire size, -2 string, -1 size function, 4 pointer or array
    int *typeNumbers;  // entry of the pointed-to kind, -1 for a scalar
    const xdrFieldDesc *localStruct;  // in memory only
    const xdrTypeDesc *localType;     // in memory only
};

// Objects of an encoded graph, in discovery order (opaque).
struct xdrObjectIndex;

// Codes the graph below record by the stream's direction: encode, decode (record is zeroed and
// filled; every other object is malloc memory) or free (xdr_complex2Free). With an index its byte
// lengths are used. Returns 1 or 0; a failed decode leaves nothing allocated and record zeroed.
bool_t xdr_complex2(XDR *xdrs, void *record, const xdrFieldDesc *desc, xdrObjectIndex *index);
bool_t xdr_complex2Default(XDR *xdrs, void *record, const xdrFieldDesc *desc);
// Frees every object of the graph below record (not record itself) and zeroes record; when
// memory for the walk runs out, frees nothing and leaves record as it was.
void xdr_complex2Free(void *record, const xdrFieldDesc *desc);

// A text: -1 for NULL, else an XDR string. Decoding refuses lengths beyond the bytes present and
// allocates; free mode frees.
bool_t xdr_VAR_string(XDR *xdrs, char **sp);
// Estimated wire size of *sp (a char **): 4 for NULL, else ((length + 1) & ~3) + 8.
int xdrsize_VAR_string(const void *sp);

// Builds the metadata of desc: entries in discovery order, top first. Returns 1 with *count and
// *table (free with freeMetadata), or 0 for a descriptor row without type or substructure.
int createMetadata(const xdrFieldDesc *desc, int *count, xdrMetaEntry **table);
// Codes the metadata; decoding checks counts and numbers and allocates *table.
bool_t xdr_metadata(XDR *xdrs, int *count, xdrMetaEntry **table);
void freeMetadata(int count, xdrMetaEntry **table);
// Attaches the local descriptors to decoded entries, starting with desc at entry 0. Returns 1, or
// 0 when an entry would get two different descriptors or a field does not fit its local row.
int matchMetaDescs(int count, xdrMetaEntry *table, const xdrFieldDesc *desc);

// Indexes the graph below record. Returns the index (free with freeObjectIndex) or NULL.
xdrObjectIndex *indexObjectGraph(void *record, const xdrFieldDesc *desc);
void freeObjectIndex(xdrObjectIndex *index);
// The element count of an array row of element: the int field whose id is the row's kind; -1
// when that field is missing or not an int.
int getArrayCount(const xdrFieldDesc *desc, const xdrFieldDesc *row, const void *element);

}  // namespace qrn
