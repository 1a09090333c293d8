/*
 * Codes a graph of C structures so that the message describes itself. Descriptor tables give each
 * field's id, offset and type; from them come the metadata sent first, then one block per object
 * with pointers replaced by object ids, and a closing header of four -1 words. Encoding numbers
 * the objects by address in an index. Decoding matches the metadata with the local table,
 * allocates from the block headers in a first pass, and fills fields and pointers in a second. One
 * budget limits the memory of a whole decode.
 */
#include "net/xdr_sd.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/log.h"
#include "base/nomem.h"
#include "net/xdr.h"

namespace qrn {

namespace {

bool_t procInt(XDR *x, void *v) {
    return xdr_int(x, static_cast<int *>(v));
}
bool_t procLong(XDR *x, void *v) {
    return xdr_int64(x, static_cast<std::int64_t *>(v));
}
bool_t procString(XDR *x, void *v) {
    return xdr_VAR_string(x, static_cast<char **>(v));
}
bool_t procTime(XDR *x, void *v) {
    return xdr_time_t(x, static_cast<std::time_t *>(v));
}
bool_t procFloat(XDR *x, void *v) {
    return xdr_float(x, static_cast<float *>(v));
}

}  // namespace

const xdrTypeDesc xdrTypeInt{"int", sizeof(std::int32_t), procInt, 4, nullptr};
const xdrTypeDesc xdrTypeLong{"long", sizeof(std::int64_t), procLong, 8, nullptr};
// The code recognises strings by the address of this object, so a copy of it would not be treated
// as a string.
const xdrTypeDesc xdrTypeString{"string", sizeof(char *), procString, -1, xdrsize_VAR_string};
// The time and float codecs write 4 bytes, but a field of either type takes 8 on the wire;
// endRegion supplies or skips the difference.
const xdrTypeDesc xdrTypeTime{"time_t", sizeof(std::time_t), procTime, 8, nullptr};
const xdrTypeDesc xdrTypeFloat{"float", sizeof(float), procFloat, 8, nullptr};

namespace {

// Wire-size codes below zero: -2 is a string, -1 a value preceded by its own length. A reference
// has code 4, the same as an int, so only the type number (-1 for a scalar) tells the two apart.
constexpr int CODE_STRING = -2;
constexpr int CODE_SIZEFN = -1;
constexpr int CODE_POINTER = 4;

// A kind of 0 or more marks an array, and its value is the id of the field that holds the element
// count.
bool isRef(const xdrFieldDesc *row) {
    return row->kind == XDR_SD_POINTER || row->kind >= 0;
}

// The descriptor's address serves as the identity of a kind, for structures and primitive types
// alike.
const void *refTarget(const xdrFieldDesc *row) {
    return row->sub ? static_cast<const void *>(row->sub) : static_cast<const void *>(row->type);
}

// Wire-size code of a scalar of type t; 0 when the type cannot travel.
int scalarCode(const xdrTypeDesc *t) {
    if (!t) return 0;
    // Tested before the size function, because the string type has one too and would otherwise get
    // code -1.
    if (t == &xdrTypeString) return CODE_STRING;
    if (t->wireSize > 0) return t->wireSize;
    if (t->sizeFn) return CODE_SIZEFN;
    return 0;
}

// The closing row's offset holds the size of the structure, so each table must end with a row that
// carries it.
int structSize(const xdrFieldDesc *desc) {
    const xdrFieldDesc *r = desc;
    while (r->kind != XDR_SD_END) ++r;
    return r->offset;
}

// Writes n zero bytes of filler.
bool writeZeros(XDR *xdrs, u_int n) {
    // Filler goes out in pieces of at most 256 bytes: 600 bytes become 256, 256 and 88.
    static char zeros[256];
    while (n > 0) {
        const u_int chunk = n < sizeof zeros ? n : static_cast<u_int>(sizeof zeros);
        if (!xdr_opaque(xdrs, zeros, chunk)) return false;
        n -= chunk;
    }
    return true;
}

// Ends a region that began at start and holds size bytes: writes filler when encoding, skips when
// decoding; fails when the content ran past the region.
bool endRegion(XDR *xdrs, u_int start, u_int size) {
    const u_int pos = xdr_getpos(xdrs);
    // The first test keeps the unsigned subtraction from wrapping. For a float that began at 100
    // the position is 104 and the size 8, so 4 bytes are filled or skipped.
    if (pos < start || pos - start > size) return false;
    if (xdrs->x_op == XDR_ENCODE) return writeZeros(xdrs, size - (pos - start));
    return xdr_setpos(xdrs, start + size);
}

void freeEntry(xdrMetaEntry *e) {
    std::free(e->fieldIds);
    std::free(e->wireSizes);
    std::free(e->typeNumbers);
    e->fieldIds = e->wireSizes = e->typeNumbers = nullptr;
}

// Self-describing decodes may allocate eight times the bytes the stream holds (see DecodeBudget).
constexpr std::uint64_t kSdBudgetFactor = 8;

// On failure the tables already allocated stay in the entry, and the caller must release them with
// freeEntry.
bool allocFields(xdrMetaEntry *e, int n) {
    e->fieldCount = n;
    if (n == 0) return true;
    e->fieldIds = static_cast<int *>(std::calloc(static_cast<std::size_t>(n), sizeof(int)));
    e->wireSizes = static_cast<int *>(std::calloc(static_cast<std::size_t>(n), sizeof(int)));
    e->typeNumbers = static_cast<int *>(std::calloc(static_cast<std::size_t>(n), sizeof(int)));
    return e->fieldIds && e->wireSizes && e->typeNumbers;
}

}  // namespace

// ---- strings ----

bool_t xdr_VAR_string(XDR *xdrs, char **sp) {
    switch (xdrs->x_op) {
        case XDR_ENCODE: {
            if (!*sp) {
                // NULL travels as length -1, which keeps it apart from an empty text of length 0.
                std::int32_t none = -1;
                return xdr_int(xdrs, &none);
            }
            const std::size_t len = std::strlen(*sp);
            if (len < 0x7FFFFFFF && xdr_string(xdrs, sp, static_cast<u_int>(len + 1))) return TRUE;
            qn_log(LOG_ERR, "%s: %s() failed.", "xdr_VAR_string", "xdr_string");
            return FALSE;
        }
        case XDR_DECODE: {
            *sp = nullptr;
            // The length is read once to check it and size the buffer; then the stream goes back,
            // because xdr_string reads the length word itself.
            const u_int pos = xdr_getpos(xdrs);
            std::int32_t len = 0;
            if (!xdr_int(xdrs, &len)) return FALSE;
            if (len == -1) return TRUE;
            // Checked before allocation, so a false length cannot ask for more memory than the
            // message has bytes.
            if (len < 0 || static_cast<u_int>(len) > xdrBytesLeft(xdrs)) {
                qn_log(LOG_ERR, "%s: %s() failed.", "xdr_VAR_string", "xdr_string");
                return FALSE;
            }
            // One byte more than the text for the NUL. As the buffer is supplied, xdr_string does
            // not allocate its own.
            char *s = static_cast<char *>(std::calloc(static_cast<std::size_t>(len) + 1, 1));
            if (!s) return FALSE;
            if (!xdr_setpos(xdrs, pos) || !xdr_string(xdrs, &s, static_cast<u_int>(len) + 1)) {
                qn_log(LOG_ERR, "%s: %s() failed.", "xdr_VAR_string", "xdr_string");
                std::free(s);
                return FALSE;
            }
            *sp = s;
            return TRUE;
        }
        case XDR_FREE:
            std::free(*sp);
            *sp = nullptr;
            return TRUE;
    }
    return FALSE;
}

int xdrsize_VAR_string(const void *sp) {
    const char *s = *static_cast<const char *const *>(sp);
    if (!s) return 4;
    // An upper bound for length word plus padded text. Five characters give 12, which is exact;
    // four also give 12 although 8 are written, and the block's filler covers the rest.
    return static_cast<int>(((std::strlen(s) + 1) & ~std::size_t{3}) + 8);
}

// ---- metadata ----

int createMetadata(const xdrFieldDesc *desc, int *count, xdrMetaEntry **table) {
    *count = 0;
    *table = nullptr;
    // Kinds in discovery order (top first): a structure or a primitive type.
    struct Kind {
        const xdrFieldDesc *sd;
        const xdrTypeDesc *td;
    };
    std::vector<Kind> kinds;
    // Maps a descriptor's address to its position in kinds, which becomes its number on the wire.
    std::unordered_map<const void *, int> number;
    const auto add = [&](const xdrFieldDesc *sd, const xdrTypeDesc *td) {
        const void *key = sd ? static_cast<const void *>(sd) : static_cast<const void *>(td);
        // An address seen before keeps its first number and reports fresh as false, so each kind
        // is listed once.
        auto [it, fresh] = number.emplace(key, static_cast<int>(kinds.size()));
        if (fresh) kinds.push_back({sd, td});
        return std::pair{it->second, fresh};
    };
    // The top structure must come first: matchMetaDescs and the decoder rely on entry 0 describing
    // the record.
    add(desc, nullptr);
    // Walk the structures depth first so that numbering follows discovery.
    std::vector<std::pair<const xdrFieldDesc *, const xdrFieldDesc *>> stack{{desc, desc}};
    while (!stack.empty()) {
        auto &[sd, row] = stack.back();
        if (row->kind == XDR_SD_END) {
            stack.pop_back();
            continue;
        }
        // The row is advanced in the stack entry before any push, since push_back may move the
        // entries and leave the references dangling. Only r is used after that.
        const xdrFieldDesc *r = row++;
        if (r->kind == XDR_SD_SCALAR) {
            if (!scalarCode(r->type)) return 0;
        } else if (isRef(r)) {
            if (r->sub) {
                // Only a structure met for the first time is walked, so types that point to
                // themselves, such as list nodes, come to an end.
                if (add(r->sub, nullptr).second) stack.push_back({r->sub, r->sub});
            } else if (r->type) {
                add(nullptr, r->type);
            } else {
                return 0;
            }
        } else {
            return 0;
        }
    }
    auto *t = static_cast<xdrMetaEntry *>(std::calloc(kinds.size(), sizeof(xdrMetaEntry)));
    if (!t) return 0;
    const int n = static_cast<int>(kinds.size());
    for (int i = 0; i < n; ++i) {
        xdrMetaEntry &e = t[i];
        e.number = i;
        e.localStruct = kinds[i].sd;
        e.localType = kinds[i].td;
        // A primitive kind has no fields; calloc left its field count at 0 and its tables NULL.
        if (!e.localStruct) continue;
        int rows = 0;
        while (e.localStruct[rows].kind != XDR_SD_END) ++rows;
        // The entries not yet filled are zeroed, so freeMetadata can run over all n of them.
        if (!allocFields(&e, rows)) {
            freeMetadata(n, &t);
            return 0;
        }
        for (int f = 0; f < rows; ++f) {
            const xdrFieldDesc *r = &e.localStruct[f];
            e.fieldIds[f] = r->id;
            if (isRef(r)) {
                // A reference travels as a 4-byte object id, and its type number names the entry
                // of the kind it points to.
                e.wireSizes[f] = CODE_POINTER;
                e.typeNumbers[f] = number.at(refTarget(r));
            } else {
                e.wireSizes[f] = scalarCode(r->type);
                e.typeNumbers[f] = -1;
            }
        }
    }
    *count = n;
    *table = t;
    return 1;
}

// Frees the entries and their field tables; the descriptors they point to are borrowed and stay.
void freeMetadata(int count, xdrMetaEntry **table) {
    if (!*table) return;
    for (int i = 0; i < count; ++i) freeEntry(&(*table)[i]);
    std::free(*table);
    *table = nullptr;
}

namespace {

bool_t decodeMetadata(XDR *xdrs, int *count, xdrMetaEntry **table, DecodeBudget &budget);

}  // namespace

// The wire form is the entry count, then per entry its number, its field count and three integers
// per field. The local descriptor pointers are not sent; the receiver finds its own in
// matchMetaDescs.
bool_t xdr_metadata(XDR *xdrs, int *count, xdrMetaEntry **table) {
    if (xdrs->x_op == XDR_FREE) {
        freeMetadata(*count, table);
        *count = 0;
        return TRUE;
    }
    if (xdrs->x_op == XDR_ENCODE) {
        if (!xdr_int(xdrs, count)) return FALSE;
        for (int i = 0; i < *count; ++i) {
            xdrMetaEntry &e = (*table)[i];
            if (!xdr_int(xdrs, &e.number) || !xdr_int(xdrs, &e.fieldCount)) return FALSE;
            for (int f = 0; f < e.fieldCount; ++f)
                if (!xdr_int(xdrs, &e.fieldIds[f]) || !xdr_int(xdrs, &e.wireSizes[f]) ||
                    !xdr_int(xdrs, &e.typeNumbers[f]))
                    return FALSE;
        }
        return TRUE;
    }
    // With 1000 bytes left in the stream this allows 8000 bytes plus the fixed slack of 1 MiB.
    DecodeBudget budget(xdrBytesLeft(xdrs), kSdBudgetFactor);
    return decodeMetadata(xdrs, count, table, budget);
}

namespace {

bool_t decodeMetadata(XDR *xdrs, int *count, xdrMetaEntry **table, DecodeBudget &budget) {
    *count = 0;
    *table = nullptr;
    std::int32_t n = 0;
    // An entry takes at least 8 bytes, a field 12.
    if (!xdr_int(xdrs, &n) || n < 1 || static_cast<std::uint64_t>(n) * 8 > xdrBytesLeft(xdrs))
        return FALSE;
    // The two tables and the marks of the numbers seen.
    const std::uint64_t tableBytes = static_cast<std::uint64_t>(n) * sizeof(xdrMetaEntry);
    // The entry table is charged twice because t and byNumber exist side by side until the end.
    if (!budget.take(tableBytes) || !budget.take(tableBytes) ||
        !budget.take(static_cast<std::uint64_t>(n)))
        return FALSE;
    auto *t =
        static_cast<xdrMetaEntry *>(std::calloc(static_cast<std::size_t>(n), sizeof(xdrMetaEntry)));
    if (!t) return FALSE;
    std::vector<char> seen(static_cast<std::size_t>(n), 0);
    xdrMetaEntry *byNumber =
        static_cast<xdrMetaEntry *>(std::calloc(static_cast<std::size_t>(n), sizeof(xdrMetaEntry)));
    // Takes the number of entries whose field tables may exist: i before allocFields has run for
    // entry i, i + 1 afterwards.
    const auto fail = [&](int filled) {
        for (int i = 0; i < filled; ++i) freeEntry(&t[i]);
        std::free(t);
        std::free(byNumber);
        return FALSE;
    };
    if (!byNumber) return fail(0);
    for (int i = 0; i < n; ++i) {
        xdrMetaEntry &e = t[i];
        std::int32_t fc = 0;
        // The numbers must lie in 0 to n - 1 without repeats, so n entries fill every slot of
        // byNumber. The field count is bounded by the bytes left before anything is allocated for
        // it.
        if (!xdr_int(xdrs, &e.number) || !xdr_int(xdrs, &fc) || e.number < 0 || e.number >= n ||
            seen[static_cast<std::size_t>(e.number)] || fc < 0 ||
            static_cast<std::uint64_t>(fc) * 12 > xdrBytesLeft(xdrs))
            return fail(i);
        seen[static_cast<std::size_t>(e.number)] = 1;
        // Three tables of the fields, and the set of their ids while they are read.
        const std::uint64_t fieldBytes = static_cast<std::uint64_t>(fc) * sizeof(int);
        if (fc > 0 && (!budget.take(fieldBytes) || !budget.take(fieldBytes) ||
                       !budget.take(fieldBytes) || !budget.take(fieldBytes * 8)))
            return fail(i);
        if (!allocFields(&e, fc)) return fail(i + 1);
        // Field ids are unique within a structure: a repeated one would be decoded twice.
        std::unordered_set<int> ids;
        for (int f = 0; f < fc; ++f) {
            if (!xdr_int(xdrs, &e.fieldIds[f]) || !xdr_int(xdrs, &e.wireSizes[f]) ||
                !xdr_int(xdrs, &e.typeNumbers[f]))
                return fail(i + 1);
            const int code = e.wireSizes[f];
            const int tn = e.typeNumbers[f];
            // Only positive sizes and the two negative codes pass, so decodeScalar later meets no
            // other value.
            if (!(code > 0 || code == CODE_STRING || code == CODE_SIZEFN)) return fail(i + 1);
            // -1 marks a scalar; any other type number must name an existing entry and go with the
            // pointer size 4. This lets later code index the table without a further check.
            if (tn < -1 || tn >= n || (tn >= 0 && code != CODE_POINTER)) return fail(i + 1);
            if (!ids.insert(e.fieldIds[f]).second) return fail(i + 1);
        }
    }
    // Entries may arrive in any order: keep them by number.
    for (int i = 0; i < n; ++i) byNumber[t[i].number] = t[i];
    // Frees the outer array only: the field tables now belong to byNumber, which holds copies of
    // their pointers.
    std::free(t);
    *count = n;
    *table = byNumber;
    return TRUE;
}

}  // namespace

// Binds local descriptors to received entries, following references from entry 0. Returns 0 when a
// known field differs in kind or size. Entries reached only through unknown fields stay unbound,
// and the decoder skips their blocks.
int matchMetaDescs(int count, xdrMetaEntry *table, const xdrFieldDesc *desc) {
    if (count < 1) return 0;
    if (table[0].localType || (table[0].localStruct && table[0].localStruct != desc)) return 0;
    table[0].localStruct = desc;
    // An entry is put here only when it gets its descriptor, so each is handled once and cyclic
    // types end.
    std::vector<int> work{0};
    while (!work.empty()) {
        const xdrMetaEntry &e = table[work.back()];
        work.pop_back();
        for (int f = 0; f < e.fieldCount; ++f) {
            const xdrFieldDesc *row = e.localStruct;
            while (row->kind != XDR_SD_END && row->id != e.fieldIds[f]) ++row;
            if (row->kind == XDR_SD_END) continue;  // a field this receiver does not know
            const int tn = e.typeNumbers[f];
            if (!isRef(row)) {
                // A scalar must have the same wire code on both sides: an int field of 4 bytes
                // does not match a long of 8.
                if (tn >= 0 || e.wireSizes[f] != scalarCode(row->type)) return 0;
                continue;
            }
            if (tn < 0) return 0;
            xdrMetaEntry &target = table[tn];
            if (row->sub) {
                if (target.localType) return 0;
                if (target.localStruct) {
                    // Two references may share an entry only if they expect the same structure.
                    if (target.localStruct != row->sub) return 0;
                    continue;
                }
                target.localStruct = row->sub;
                work.push_back(tn);
            } else {
                // A primitive kind must arrive without fields and must not already be bound to a
                // structure.
                if (target.localStruct || target.fieldCount != 0) return 0;
                if (target.localType && target.localType != row->type) return 0;
                target.localType = row->type;
            }
        }
    }
    return 1;
}

// ---- the object index ----

struct xdrObject {
    // Equals the object's position in the objects vector and is the id written to the stream.
    int id;
    void *addr;
    // Length of the block's content; 0 until encodeObjectGraph works it out.
    int byteLength;
    // Set for a structure; for a primitive it is NULL and td gives the type.
    const xdrFieldDesc *sd;
    const xdrTypeDesc *td;
    int count;
};

// Lists the objects in id order and finds them by address. The addresses are borrowed, so deleting
// the index leaves the objects in place.
struct xdrObjectIndex {
    std::vector<xdrObject> objects;
    std::unordered_map<const void *, int> byAddr;
};

// Looks up the field whose id equals the array row's kind and reads the count from the same
// element. Returns -1 when there is no such field or it is not an int scalar; a negative stored
// count is returned as it is, so callers test for below 0.
int getArrayCount(const xdrFieldDesc *desc, const xdrFieldDesc *row, const void *element) {
    for (const xdrFieldDesc *r = desc; r->kind != XDR_SD_END; ++r) {
        if (r->id != row->kind) continue;
        if (r->kind != XDR_SD_SCALAR || r->type != &xdrTypeInt) return -1;
        std::int32_t n;
        std::memcpy(&n, static_cast<const char *>(element) + r->offset, sizeof n);
        return n;
    }
    return -1;
}

namespace {

int elemSize(const xdrObject &o) {
    return o.sd ? structSize(o.sd) : o.td->memSize;
}

void *elemAt(const xdrObject &o, int i) {
    return static_cast<char *>(o.addr) + static_cast<std::size_t>(i) * elemSize(o);
}

// Adds the object at addr (or checks it against the one indexed there); 0 on a conflict.
int indexObject(xdrObjectIndex *ix, void *addr, const xdrFieldDesc *sd, const xdrTypeDesc *td,
                int count, std::vector<int> *pending) {
    // Shared targets and cycles end here, since an address gets one id. Reaching it with another
    // type or count is a conflict: a pointer to a structure and one to the int at its start cannot
    // both be indexed.
    auto it = ix->byAddr.find(addr);
    if (it != ix->byAddr.end()) {
        const xdrObject &o = ix->objects[static_cast<std::size_t>(it->second)];
        return o.sd == sd && o.td == td && o.count == count;
    }
    const int id = static_cast<int>(ix->objects.size());
    ix->objects.push_back({id, addr, 0, sd, td, count});
    ix->byAddr.emplace(addr, id);
    // Primitives hold no references, so only structures wait to be walked.
    if (sd) pending->push_back(id);
    return 1;
}

}  // namespace

namespace {

xdrObjectIndex *indexGraph(void *record, const xdrFieldDesc *desc) {
    // Owns the index until release, so an early return or an exception does not leak it.
    std::unique_ptr<xdrObjectIndex> owner(new xdrObjectIndex);
    xdrObjectIndex *ix = owner.get();
    std::vector<int> pending;
    indexObject(ix, record, desc, nullptr, 1, &pending);
    // Depth first: the objects an object reaches get the next ids before its later siblings'.
    while (!pending.empty()) {
        const int id = pending.back();
        pending.pop_back();
        // A copy, because indexObject may grow the vector and move its elements.
        const xdrObject o = ix->objects[static_cast<std::size_t>(id)];
        std::vector<int> found;
        for (int i = 0; i < o.count; ++i) {
            char *elem = static_cast<char *>(elemAt(o, i));
            for (const xdrFieldDesc *r = o.sd; r->kind != XDR_SD_END; ++r) {
                if (!isRef(r)) continue;
                void *target;
                std::memcpy(&target, elem + r->offset, sizeof target);
                if (!target) continue;
                // A plain pointer stands for one object; an array's count comes from the element
                // that holds the pointer.
                const int n = r->kind == XDR_SD_POINTER ? 1 : getArrayCount(o.sd, r, elem);
                if (n < 0 ||
                    !indexObject(ix, target, r->sub, r->sub ? nullptr : r->type, n, &found))
                    return nullptr;
            }
        }
        // Added in reverse so that the first one found is popped first: for 1 and 2 found, 2 goes
        // in before 1.
        pending.insert(pending.end(), found.rbegin(), found.rend());
    }
    return owner.release();
}

}  // namespace

// Returns NULL on a conflict, a bad count or an exception, so callers must test the result. The
// caller frees the index with freeObjectIndex.
xdrObjectIndex *indexObjectGraph(void *record, const xdrFieldDesc *desc) {
    return noThrow([&] { return indexGraph(record, desc); },
                   [] { return static_cast<xdrObjectIndex *>(nullptr); });
}

void freeObjectIndex(xdrObjectIndex *index) {
    delete index;
}

namespace {

long long xdrsize_object(const xdrObject &o) {
    long long total = 0;
    for (int i = 0; i < o.count; ++i) {
        char *elem = static_cast<char *>(elemAt(o, i));
        if (!o.sd) {
            total += o.td->sizeFn ? o.td->sizeFn(elem) : o.td->wireSize;
            continue;
        }
        // Adds up the fields as encodeScalar writes them, so the two must change together. An int,
        // a pointer and a five-character string give 4 + 4 + 12 = 20.
        for (const xdrFieldDesc *r = o.sd; r->kind != XDR_SD_END; ++r) {
            if (isRef(r))
                total += CODE_POINTER;
            else if (r->type == &xdrTypeString)
                total += xdrsize_VAR_string(elem + r->offset);
            else if (r->type->wireSize > 0)
                total += r->type->wireSize;
            else
                total += r->type->sizeFn(elem + r->offset) + 4;
        }
        // Tested after each element, long before the 64-bit sum could overflow; the block length
        // has to fit an int.
        if (total > 0x7FFFFFFF) return -1;
    }
    return total;
}

// Frees the strings an object's elements hold (through their codec's free mode).
void freeObjectFields(void *addr, int count, const xdrFieldDesc *sd, const xdrTypeDesc *td) {
    XDR xf;
    char dummy[8];
    // The stream serves only to carry the free mode to the codec; its small buffer holds no data.
    xdrmem_create(&xf, dummy, sizeof dummy, XDR_FREE);
    const int size = sd ? structSize(sd) : td->memSize;
    for (int i = 0; i < count; ++i) {
        char *elem = static_cast<char *>(addr) + static_cast<std::size_t>(i) * size;
        if (!sd) {
            if (td == &xdrTypeString) xdr_VAR_string(&xf, reinterpret_cast<char **>(elem));
            continue;
        }
        // Pointer and array rows are left alone, because their targets are objects of their own
        // that the callers free one by one.
        for (const xdrFieldDesc *r = sd; r->kind != XDR_SD_END; ++r)
            if (r->kind == XDR_SD_SCALAR && r->type == &xdrTypeString)
                xdr_VAR_string(&xf, reinterpret_cast<char **>(elem + r->offset));
    }
    xdr_destroy(&xf);
}

bool_t encodeScalar(XDR *xdrs, const xdrFieldDesc *r, char *value) {
    if (r->type == &xdrTypeString) return xdr_VAR_string(xdrs, reinterpret_cast<char **>(value));
    if (r->type->wireSize > 0) {
        // A fixed-size value is filled up to its wire size: a float writes 4 bytes, then 4 zeros.
        const u_int start = xdr_getpos(xdrs);
        return r->type->proc(xdrs, value) &&
               endRegion(xdrs, start, static_cast<u_int>(r->type->wireSize));
    }
    // Other types send their length first, which lets a receiver skip a field it does not know.
    std::int32_t n = r->type->sizeFn(value);
    if (n < 0 || !xdr_int(xdrs, &n)) return FALSE;
    const u_int start = xdr_getpos(xdrs);
    return r->type->proc(xdrs, value) && endRegion(xdrs, start, static_cast<u_int>(n));
}

// A NULL array with a count above 0 is what the decoder refuses: it is not encoded either.
bool countsMatchArrays(const xdrObjectIndex &ix) {
    for (const xdrObject &o : ix.objects)
        for (int i = 0; o.sd && i < o.count; ++i) {
            char *elem = static_cast<char *>(elemAt(o, i));
            for (const xdrFieldDesc *r = o.sd; r->kind != XDR_SD_END; ++r) {
                if (r->kind < 0) continue;
                void *target;
                std::memcpy(&target, elem + r->offset, sizeof target);
                if (!target && getArrayCount(o.sd, r, elem) > 0) return false;
            }
        }
    return true;
}

// Writes the metadata, one block per object in id order, and the end marker. A given index must
// come from the same record, because pointers are translated through it; it stays with the caller.
bool_t encodeObjectGraph(XDR *xdrs, void *record, const xdrFieldDesc *desc, xdrObjectIndex *given) {
    int count = 0;
    xdrMetaEntry *meta = nullptr;
    if (!createMetadata(desc, &count, &meta)) {
        qn_log(LOG_WARNING, "%s: %s() failed.", "xdr_complex2", "createMetadata");
        return FALSE;
    }
    xdrObjectIndex *ix = given ? given : indexObjectGraph(record, desc);
    // The index and the counts are checked before the first word goes out.
    bool ok = ix && countsMatchArrays(*ix) && xdr_metadata(xdrs, &count, &meta);
    for (std::size_t k = 0; ok && k < ix->objects.size(); ++k) {
        xdrObject &o = ix->objects[k];
        int entry = -1;
        for (int e = 0; e < count; ++e)
            if ((o.sd && meta[e].localStruct == o.sd) || (!o.sd && meta[e].localType == o.td))
                entry = e;
        // An index made by indexObjectGraph carries no lengths yet.
        if (!given || o.byteLength < 1) {
            const long long len = xdrsize_object(o);
            // A size beyond the int range comes back as -1 and becomes 0, which the next test
            // refuses.
            o.byteLength = len < 0 ? 0 : static_cast<int>(len);
        }
        // An object without content is refused as well, such as a non-NULL array with count 0; the
        // decoder likewise wants at least one element.
        if (entry < 0 || o.byteLength < 1) {
            ok = false;
            break;
        }
        std::int32_t head[4] = {o.id, entry, o.count, o.byteLength};
        for (std::int32_t &w : head) ok = ok && xdr_int(xdrs, &w);
        // Taken after the header, so the length covers the content alone.
        const u_int start = xdr_getpos(xdrs);
        for (int i = 0; ok && i < o.count; ++i) {
            char *elem = static_cast<char *>(elemAt(o, i));
            if (!o.sd) {
                // Primitive elements follow one another without filler between them. Three floats
                // have a block length of 24: 12 bytes of values, then 12 of filler from endRegion.
                ok = o.td->proc(xdrs, elem);
                continue;
            }
            for (const xdrFieldDesc *r = o.sd; ok && r->kind != XDR_SD_END; ++r) {
                if (!isRef(r)) {
                    ok = encodeScalar(xdrs, r, elem + r->offset);
                    continue;
                }
                void *target;
                std::memcpy(&target, elem + r->offset, sizeof target);
                std::int32_t id = -1;
                // The index walked these same references, so the target is present.
                if (target) id = ix->byAddr.at(target);
                ok = xdr_int(xdrs, &id);
            }
        }
        ok = ok && endRegion(xdrs, start, static_cast<u_int>(o.byteLength));
    }
    // Four words of -1 in place of a header end the message; a real block has an id of 0 or more.
    std::int32_t end = -1;
    for (int i = 0; ok && i < 4; ++i) ok = xdr_int(xdrs, &end);
    if (ix != given) freeObjectIndex(ix);
    freeMetadata(count, &meta);
    return ok;
}

// A decoded object: where its block's content starts and which entry describes it.
struct Decoded {
    int id;
    void *addr;
    int count;
    int entry;
    u_int start;
    u_int length;
};

// Charges the text that the string next in the stream will take; the stream stays where it is.
bool takeString(XDR *xdrs, DecodeBudget &budget) {
    const u_int pos = xdr_getpos(xdrs);
    std::int32_t len = -1;
    if (!xdr_int(xdrs, &len) || !xdr_setpos(xdrs, pos)) return false;
    // A NULL string costs nothing, and other negative lengths are left for xdr_VAR_string to
    // refuse. The extra byte is the NUL.
    return len < 0 || budget.take(static_cast<std::uint64_t>(len) + 1);
}

// Reads one field by the sender's wire code. With row NULL the field is unknown here: its bytes
// are consumed and the value is dropped.
bool decodeScalar(XDR *xdrs, int code, const xdrFieldDesc *row, char *value, DecodeBudget &budget) {
    if (code == CODE_STRING) {
        if (!takeString(xdrs, budget)) return false;
        if (row) return xdr_VAR_string(xdrs, reinterpret_cast<char **>(value));
        // An unknown string has no outer length to skip by, so it is decoded and freed at once.
        char *discard = nullptr;
        const bool ok = xdr_VAR_string(xdrs, &discard);
        std::free(discard);
        return ok;
    }
    u_int size = static_cast<u_int>(code);
    if (code == CODE_SIZEFN) {
        std::int32_t n = 0;
        if (!xdr_int(xdrs, &n) || n < 0) return false;
        size = static_cast<u_int>(n);
    }
    if (size > xdrBytesLeft(xdrs)) return false;
    const u_int start = xdr_getpos(xdrs);
    if (row && !row->type->proc(xdrs, value)) return false;
    // Moves to the end of the region however much the codec read, also when it was not called at
    // all.
    return endRegion(xdrs, start, size);
}

void freeDecoded(std::vector<Decoded> &objs, const xdrMetaEntry *meta, void *record,
                 const xdrFieldDesc *desc) {
    // Goes by the list of blocks instead of following pointers, so it also works on a graph that
    // is only partly linked.
    for (const Decoded &d : objs) {
        const xdrMetaEntry &e = meta[d.entry];
        freeObjectFields(d.addr, d.count, e.localStruct, e.localType);
        // The top record is the caller's memory and is only cleared.
        if (d.addr != record) std::free(d.addr);
    }
    objs.clear();
    std::memset(record, 0, static_cast<std::size_t>(structSize(desc)));
}

bool_t decodeObjectGraph(XDR *xdrs, void *record, const xdrFieldDesc *desc) {
    // Earlier contents are overwritten, not freed, so the caller must release them beforehand. The
    // zeros also let the failure path free strings that were never reached.
    std::memset(record, 0, static_cast<std::size_t>(structSize(desc)));
    int count = 0;
    xdrMetaEntry *meta = nullptr;
    DecodeBudget budget(xdrBytesLeft(xdrs), kSdBudgetFactor);
    if (!decodeMetadata(xdrs, &count, &meta, budget)) return FALSE;
    std::vector<Decoded> objs;
    std::unordered_map<int, std::size_t> byId;
    std::unordered_map<const void *, std::size_t> byAddr;
    // Every failure from here on goes through this: it frees the blocks first, because freeDecoded
    // needs the metadata to know their types.
    const auto fail = [&] {
        freeDecoded(objs, meta, record, desc);
        freeMetadata(count, &meta);
        return FALSE;
    };
    if (!matchMetaDescs(count, meta, desc)) return fail();

    // First pass: every block header; memory for the blocks of known kinds.
    for (;;) {
        std::int32_t h[4];
        for (std::int32_t &w : h)
            if (!xdr_int(xdrs, &w)) return fail();
        if (h[0] == -1 && h[1] == -1 && h[2] == -1 && h[3] == -1) break;
        const int id = h[0], entry = h[1], n = h[2], len = h[3];
        // Checked before start + len is formed, so the sums below stay within the stream.
        if (len < 0 || static_cast<u_int>(len) > xdrBytesLeft(xdrs)) return fail();
        if (entry < 0 || entry >= count) return fail();
        const u_int start = xdr_getpos(xdrs);
        const xdrMetaEntry &e = meta[entry];
        // A block of a kind unknown here is stepped over, and its id is not recorded.
        if (!e.localStruct && !e.localType) {
            if (!xdr_setpos(xdrs, start + static_cast<u_int>(len))) return fail();
            continue;
        }
        // Ids must be unique because references are resolved by id.
        if (id < 0 || n < 1 || byId.count(id)) return fail();
        // Id 0 is decoded into the caller's record, which has room for exactly one element of the
        // top structure.
        if (id == 0 && (entry != 0 || n != 1)) return fail();
        // The least an element can take on the wire: fixed sizes count in full, the others 4 for
        // their length word. An int, a pointer and a string make 12, so 10 elements need a length
        // of at least 120.
        std::uint64_t minWire = 4;
        if (e.localStruct) {
            minWire = 0;
            for (int f = 0; f < e.fieldCount; ++f)
                minWire += e.wireSizes[f] > 0 ? static_cast<std::uint64_t>(e.wireSizes[f]) : 4;
            if (minWire == 0) minWire = 4;
        }
        // minWire is checked alone first: with peer-given wire sizes the product could wrap.
        if (minWire > static_cast<std::uint64_t>(len) ||
            static_cast<std::uint64_t>(n) * minWire > static_cast<std::uint64_t>(len))
            return fail();
        // The block's entry in the list and in the two maps.
        if (!budget.take(2 * sizeof(Decoded)) || !budget.take(64) || !budget.take(64))
            return fail();
        void *addr = record;
        if (id != 0) {
            const std::size_t size = static_cast<std::size_t>(
                e.localStruct ? structSize(e.localStruct) : e.localType->memSize);
            // Charged before calloc, since an element can be larger in memory than on the wire.
            if (!budget.take(static_cast<std::uint64_t>(n) * size)) return fail();
            addr = std::calloc(static_cast<std::size_t>(n), size);
            if (!addr) return fail();
        }
        // Both maps store the position the block is about to get, so they are filled before
        // push_back.
        byId.emplace(id, objs.size());
        byAddr.emplace(addr, objs.size());
        objs.push_back({id, addr, n, entry, start, static_cast<u_int>(len)});
        if (!xdr_setpos(xdrs, start + static_cast<u_int>(len))) return fail();
    }
    // The second pass moves back through the stream; this is where the message really ends.
    const u_int endPos = xdr_getpos(xdrs);

    // Second pass: the content of every known block.
    for (const Decoded &d : objs) {
        const xdrMetaEntry &e = meta[d.entry];
        if (!xdr_setpos(xdrs, d.start)) return fail();
        // The stream's bytes left must end with the block while it is decoded.
        for (int i = 0; i < d.count; ++i) {
            const std::size_t size = static_cast<std::size_t>(
                e.localStruct ? structSize(e.localStruct) : e.localType->memSize);
            char *elem = static_cast<char *>(d.addr) + static_cast<std::size_t>(i) * size;
            if (!e.localStruct) {
                if (e.localType == &xdrTypeString && !takeString(xdrs, budget)) return fail();
                if (!e.localType->proc(xdrs, elem)) return fail();
                continue;
            }
            for (int f = 0; f < e.fieldCount; ++f) {
                const xdrFieldDesc *row = e.localStruct;
                while (row->kind != XDR_SD_END && row->id != e.fieldIds[f]) ++row;
                // NULL from here on means that this receiver does not know the field.
                if (row->kind == XDR_SD_END) row = nullptr;
                if (e.typeNumbers[f] < 0) {
                    if (!decodeScalar(xdrs, e.wireSizes[f], row, row ? elem + row->offset : nullptr,
                                      budget))
                        return fail();
                    continue;
                }
                std::int32_t target = -1;
                if (!xdr_int(xdrs, &target)) return fail();
                // The id word has been consumed either way; a NULL reference leaves the zero that
                // is already in the field.
                if (!row || target == -1) continue;
                // All headers were read in the first pass, so references to later blocks and
                // cycles resolve as well.
                auto it = byId.find(target);
                if (it == byId.end()) return fail();
                const Decoded &t = objs[it->second];
                const xdrMetaEntry &te = meta[t.entry];
                const void *kind = te.localStruct ? static_cast<const void *>(te.localStruct)
                                                  : static_cast<const void *>(te.localType);
                // The target's type must be the one the field expects, or the stored address would
                // be used as the wrong structure.
                if (kind != refTarget(row)) return fail();
                if (row->kind == XDR_SD_POINTER && t.count != 1) return fail();
                std::memcpy(elem + row->offset, &t.addr, sizeof t.addr);
            }
            // An array must hold exactly the elements its count field says.
            for (const xdrFieldDesc *r = e.localStruct; r->kind != XDR_SD_END; ++r) {
                if (r->kind < 0) continue;
                void *target;
                std::memcpy(&target, elem + r->offset, sizeof target);
                // Done after all fields of the element, because the count may arrive later than
                // its array.
                const int n = getArrayCount(e.localStruct, r, elem);
                if (target) {
                    // A count field of 3 with a block of 5 elements is refused, as is an array
                    // whose count field cannot be read.
                    if (n != objs[byAddr.at(target)].count) return fail();
                } else if (n > 0) {
                    // A positive count without an array would make the caller read through NULL.
                    return fail();
                }
            }
        }
        if (!endRegion(xdrs, d.start, d.length)) return fail();
    }
    if (!xdr_setpos(xdrs, endPos)) return fail();

    // Objects that nothing reaches would be lost to the caller: free them now.
    xdrObjectIndex *ix = indexObjectGraph(record, desc);
    // Indexing also fails on inconsistent links; the blocks are then still all in objs, so fail()
    // frees them.
    if (!ix) return fail();
    std::vector<Decoded> orphans;
    // Copied into a list first, so that the index can go before any block is freed.
    for (const Decoded &d : objs)
        if (!ix->byAddr.count(d.addr)) orphans.push_back(d);
    freeObjectIndex(ix);
    for (const Decoded &d : orphans) {
        const xdrMetaEntry &e = meta[d.entry];
        // Orphans that point to each other need no special order, since only their strings and
        // their own memory are freed here.
        freeObjectFields(d.addr, d.count, e.localStruct, e.localType);
        std::free(d.addr);
    }
    freeMetadata(count, &meta);
    return TRUE;
}

}  // namespace

void xdr_complex2Free(void *record, const xdrFieldDesc *desc) {
    // Without the index nothing can be freed: the record keeps its pointers, so that the caller
    // can free it later, instead of losing the whole graph.
    xdrObjectIndex *ix = indexObjectGraph(record, desc);
    if (ix == nullptr) return;
    // The index holds each address once, so shared objects and cycles are freed a single time, and
    // no pointer is followed after its owner is gone.
    for (const xdrObject &o : ix->objects) {
        freeObjectFields(o.addr, o.count, o.sd, o.td);
        if (o.addr != record) std::free(o.addr);
    }
    freeObjectIndex(ix);
    // Clears the pointers to the freed objects, so that freeing the record again does nothing.
    std::memset(record, 0, static_cast<std::size_t>(structSize(desc)));
}

// The index is used only when encoding and may be NULL; the other two modes ignore it.
bool_t xdr_complex2(XDR *xdrs, void *record, const xdrFieldDesc *desc, xdrObjectIndex *index) {
    switch (xdrs->x_op) {
        case XDR_ENCODE:
            return encodeObjectGraph(xdrs, record, desc, index);
        case XDR_DECODE:
            return decodeObjectGraph(xdrs, record, desc);
        case XDR_FREE:
            xdr_complex2Free(record, desc);
            return TRUE;
    }
    return FALSE;
}

bool_t xdr_complex2Default(XDR *xdrs, void *record, const xdrFieldDesc *desc) {
    return xdr_complex2(xdrs, record, desc, nullptr);
}

}  // namespace qrn
