// The batch layer's job information reply (jobInfoReply), coded field by field: a static table
// maps each field id to its coder. Many fields live in the job's submission request, which the
// reply holds. Also the record codecs only these fields use.
#pragma once

#include <rpc/xdr.h>

#include <cstdint>
#include <ctime>

#include "cluster/submit.h"
#include "net/header.h"
#include "net/xdr.h"

namespace qrn {

// Field 11.
struct timedStrLists {
    std::int32_t value;
    std::time_t timeA;
    std::time_t timeB;
    char *text;
    std::int32_t countA;
    char **textsA;
    std::int32_t countB;
    char **textsB;
};

// One entry of field 33.
struct nameTimesEntry {
    char *name;
    std::int32_t first;
    std::int32_t second;
    std::time_t timeA;
    std::time_t timeB;
    flaggedStringList list;  // from version 24
};

// Field 72.
struct estResults {
    std::int32_t flag;
    std::time_t estJobStartTime;
    char *estJobAlloc;
    std::time_t estStartTime;
    std::time_t estUpdateTime;
};

struct reasonRefEntry {
    std::int32_t count;
    std::int32_t *values;  // count ints
    std::int32_t ints[3];
};

struct pendingReasonInfo {
    std::int32_t count;
    reasonRefEntry *entries;
    std::int32_t ints[4];
};

inline constexpr int JOBINFO_F5_MAX = 64;
inline constexpr int JOBINFO_F5_BLOCK = JOBINFO_F5_MAX + 1;
inline constexpr int JOBINFO_F16_NINTS = 14;

// The reply, its fields named by their ids. Everything it points to is malloc memory it owns,
// the request of field 3 included.
struct jobInfoReply {
    std::int64_t f0;
    std::int32_t f1;
    char *f2;
    submitReq *req;      // 3
    std::int32_t numF5;  // 4
    char **f5;           // 5: blocks of JOBINFO_F5_BLOCK bytes
    std::int32_t f6;     // 6 and 9
    std::int64_t f7;     // from version 26
    char *f8;            // 8 (from version 26) and 20
    std::int32_t f10;
    timedStrLists *f11;
    std::int32_t f14;
    std::int32_t f16[JOBINFO_F16_NINTS];
    float f17;
    char *f21;
    std::time_t f22;
    std::time_t f24;
    std::int32_t f25;
    char *f26;
    char *f27;
    std::int32_t f28;
    std::int32_t f29;
    char *f30;
    std::time_t f31;
    std::int32_t numF33;
    nameTimesEntry *f33;
    float f34;
    std::int32_t f37;
    std::int32_t f39;
    std::int32_t f40;
    char *f48;
    std::int32_t f57;
    jRusage f58;
    kvPairList f58pairs;  // from version 34
    std::time_t f62;
    float f66a, f66b, f66c;
    std::int32_t f66d;
    std::time_t f66e;
    std::int32_t f67;
    std::int32_t numF71;  // 70
    char **f71;
    estResults *f72;
    char *f74;
    std::int32_t f75;
    std::int32_t f76;
    std::int32_t f77;
    std::int64_t f78;  // from version 34
    std::int32_t f78count;
    pendingReasonInfo *f78info;
    // The version the reply is built for: from 24 field 3 is sent in its short form.
    std::int32_t version;
};

// A field coder: (stream, reply, header) -> 1 or 0. Decoding a text frees the value the field
// held; free mode releases what the field owns.
using jobInfoFieldProc = bool_t (*)(XDR *, jobInfoReply *, QRNHeader *);
struct jobInfoFieldCoder {
    int id;
    jobInfoFieldProc coder;
};

// The coders of ids 0 to 80 (there is no id 65), in id order.
inline constexpr int JOBINFO_NFIELDS = 80;
extern const jobInfoFieldCoder jobInfoFieldTab[JOBINFO_NFIELDS];

// The short form of the request (fields 4, 5, 30 and 31); decoding and free mode first release
// the texts of fields 4 and 5. Returns 1 or 0.
bool_t xdr_threeStrTimeEntry(XDR *xdrs, submitReq *req, QRNHeader *hdr);
// Int, two times, then from version 25 both counts, the text and both lists (older: the text
// only). Decoding allocates *holder; a failure and free mode release it (*holder NULL).
bool_t xdr_timedStrLists(XDR *xdrs, timedStrLists **holder, QRNHeader *hdr);
// Frees both lists, the text and the record; *holder becomes NULL.
void freeTimedStrLists(timedStrLists **holder);
// Name, two ints, the low halves of both times, from version 24 the flagged list, the high
// halves. Free mode frees the name and the list. Returns 1 or 0.
bool_t xdr_nameTimesEntry(XDR *xdrs, nameTimesEntry *entry, QRNHeader *hdr);
// Field 72: a presence int, then the estimated results. Returns 1 or 0.
bool_t xdr_jobInfoReply_estResults(XDR *xdrs, jobInfoReply *reply, QRNHeader *hdr);
// Field 78: from version 34 the 64-bit value (all-ones does not encode), then, when it is 0, the
// presence count and the information. Returns 1 or 0.
bool_t xdr_jobInfoReply_pendingReasonInfo(XDR *xdrs, jobInfoReply *reply, QRNHeader *hdr);
// Count, element-framed entries, four ints. Decoding fills the record at *holder (allocated by
// the caller); a decoding failure and free mode release it (*holder NULL).
bool_t xdr_pendingReasonInfo(XDR *xdrs, pendingReasonInfo **holder, QRNHeader *hdr);
// Count, the ints, three ints; a decoding failure frees the ints.
bool_t xdr_reasonRefEntry(XDR *xdrs, reasonRefEntry *entry, QRNHeader *hdr);

}  // namespace qrn
