// The batch layer's job submission request (submitReq), its sequential, version-gated XDR codec
// and the element codecs and helpers only this record uses: list entries with long texts, requeue
// exit values, host file information, three-text records, the 64-bit wire form and the key-value
// list of extra options.
#pragma once

#include <rpc/xdr.h>

#include <cstdint>
#include <ctime>

#include "net/header.h"
#include "net/xdr.h"
#include "net/xdr_afs.h"

namespace qrn {

// Capacities of the fixed text fields: the wire maximum and its NUL.
inline constexpr int SUBMIT_SHORT_MAX = 64;
inline constexpr int SUBMIT_LONG_MAX = 256;
inline constexpr int SUBMIT_SHORT_BUF = SUBMIT_SHORT_MAX + 1;
inline constexpr int SUBMIT_LONG_BUF = SUBMIT_LONG_MAX + 1;
// Number of ints of field 9.
inline constexpr int SUBMIT_NINTS = 12;

// Overflow keys of the long texts.
inline constexpr int SUBMIT_KEY_F18 = 1;
inline constexpr int SUBMIT_KEY_F19 = 2;
inline constexpr int SUBMIT_KEY_F20 = 3;
inline constexpr int SUBMIT_KEY_F33 = 4;
inline constexpr int SUBMIT_KEY_PAIR_A = 8;
inline constexpr int SUBMIT_KEY_PAIR_B = 9;
inline constexpr int SUBMIT_KEY_F21 = 10;
inline constexpr int SUBMIT_KEY_F4 = 11;
inline constexpr int SUBMIT_KEY_F22 = 12;
inline constexpr int SUBMIT_KEY_F23 = 13;
inline constexpr int SUBMIT_KEY_F25 = 22;
inline constexpr int SUBMIT_KEY_F42 = 23;
inline constexpr int SUBMIT_KEY_F62 = 24;
// Field 42 goes inline only below this many characters.
inline constexpr int SUBMIT_F42_INLINE_MAX = 60;

// Bits of the third option word that older peers do not know.
inline constexpr int SUBMIT_OPT3_V23 = 0x02000000;
inline constexpr int SUBMIT_OPT3_V21 = 0x00080000;

// One entry of field 28: two texts (heap) and an int.
struct longStrPairEntry {
    char *textA;
    char *textB;
    std::int32_t value;
};

// What xdr_longStrPairEntry needs beside the entry: its index in the list, the request's overflow
// set (encoding adds the long texts to it) and, when decoding inside an element frame, the
// stream position where the element ends (0: unknown).
struct longStrPairCtx {
    int index;
    VarStringSet *set;
    u_int end;
};

struct requeueExitValue {
    std::int32_t values[3];
};
// Field 58: count and entries (malloc).
struct requeueList {
    std::int32_t count;
    requeueExitValue *entries;
};

// Field 75: n host names and n ints; allocated only when n is above 0.
struct hostFileInfo {
    std::int32_t count;
    char **hosts;
    std::int32_t *values;
};

// Field 73: three ints, then a text present when the third is at least 1.
struct intTripleStr {
    std::int32_t first;
    std::int32_t second;
    std::int32_t count;
    char *text;
};

// One record of field 77.
struct threeStrInt64Entry {
    std::int32_t value;
    char *text1;
    char *text2;
    char *text3;
    std::int64_t value64;
    std::time_t time;
};

// The key-value list of extra options: count, ids and texts (all malloc).
struct valuePairList {
    std::int32_t count;
    std::int32_t *ids;
    char **texts;
};

// The submission request. Texts (char *) are heap strings owned by the record; arrays are
// buffers the decoder fills. Field numbers in the comments give the wire sequence.
struct submitReq {
    std::uint32_t options;          // 1
    std::int32_t options2;          // 2 (version 5)
    std::int32_t options3;          // 3 (version 17)
    char *f4;                       // 4 (key 11)
    char *f5;                       // 5
    std::int32_t numF7;             // 6
    char **f7;                      // 7
    char *f8;                       // 8
    std::int32_t f9[SUBMIT_NINTS];  // 9; unset entries are -1
    char f10[SUBMIT_SHORT_BUF];     // 10
    std::int32_t f11;               // 11
    char *f12;                      // 12
    char *f13;                      // 13 (version 5)
    std::time_t f14;                // 14
    std::time_t f15;                // 15
    std::int32_t f16;               // 16
    char f17[SUBMIT_LONG_BUF];      // 17
    char f18[SUBMIT_LONG_BUF];      // 18 (key 1)
    char f19[SUBMIT_LONG_BUF];      // 19 (key 2)
    char f20[SUBMIT_LONG_BUF];      // 20 (key 3)
    char *f21;                      // 21 (key 10)
    char f22[SUBMIT_LONG_BUF];      // 22 (key 12, version 8)
    char f23[SUBMIT_LONG_BUF];      // 23 (key 13, version 8)
    std::time_t f24;                // 24
    char f25[SUBMIT_LONG_BUF];      // 25 (key 22)
    std::int32_t f26;               // 26
    std::int32_t numF28;            // 27
    longStrPairEntry *f28;          // 28
    char f29[SUBMIT_LONG_BUF];      // 29
    char f30[SUBMIT_SHORT_BUF];     // 30
    std::time_t f31;                // 31
    std::int32_t f32;               // 32
    char f33[SUBMIT_LONG_BUF];      // 33 (key 4)
    afsTokenList f34;               // 34
    char *f35;                      // 35
    char *f36;                      // 36
    char *f37;                      // 37 (version 3)
    std::int32_t f38;               // 38
    std::int32_t f39;               // 39
    char *f40;                      // 40
    char *f41;                      // 41 (version 4)
    char *f42;                      // 42 (key 23, version 5)
    char *f43;                      // 43 (version 5)
    std::int32_t f44;               // 44 (version 8)
    char *f45;                      // 45 (version 11)
    char *f46;                      // 46 (version 13)
    char *f47;                      // 47
    std::int32_t f48;               // 48 (version 13)
    char *f49;                      // 49
    char *f50;                      // 50 (version 13)
    char *f51;                      // 51 (version 14)
    char *f52;                      // 52 (version 17)
    char *f53;                      // 53 (version 18)
    lenData f54;                    // 54 (version 17)
    char *f55;                      // 55
    std::int32_t f56;               // 56 (version 19)
    char *f57;                      // 57 (version 20)
    requeueList f58;                // 58 (version 20)
    std::int32_t f59;               // 59
    std::int32_t f60;               // 60 (version 20)
    char *f61;                      // 61 (version 21)
    char *f62;                      // 62 (version 23; only in the overflow set, key 24)
    valuePairList *f63;             // 63 (only in the overflow set, ids from 1007)
    std::int32_t f64;               // 64 (version 25)
    std::int32_t numF66;            // 65
    char **f66;                     // 66 (version 26)
    char *f67;                      // 67 (version 26)
    lenData f68;                    // 68 (version 26)
    char *f69;                      // 69
    char *f70;                      // 70
    char *f71;                      // 71
    char *f72;                      // 72 (version 26)
    intTripleStr f73;               // 73 (version 27)
    char *f74;                      // 74 (version 30)
    hostFileInfo *f75;              // 75 (version 30)
    std::int32_t numF77;            // 76
    threeStrInt64Entry *f77;        // 77 (version 30)
    char *f78;                      // 78 (version 30; NULL is sent as "")
};

// Codes the request in its fixed sequence; decoding reads only the fields of the header's
// version and sets the others to their defaults. The record must be zeroed or hold a previous
// decode: decoding and free mode first release everything it owns. A failed decode releases
// everything it decoded. Returns 1 or 0 (free mode: 1).
bool_t xdr_submitReq(XDR *xdrs, submitReq *req, QRNHeader *hdr);

// One entry of field 28 (ctx: a longStrPairCtx). Encoding sends a text of more than 255
// characters as "" and adds "<index> <text>" to the request's set under key 8 (text a) or 9
// (text b); from version 17 an empty set of the entry's own follows. Decoding reads that set only
// when bytes remain in the element. Returns 1 or 0.
bool_t xdr_longStrPairEntry(XDR *xdrs, longStrPairEntry *entry, QRNHeader *hdr,
                            longStrPairCtx *ctx);
// Count, then element-framed entries of three ints; decoding allocates them (freed on failure),
// free mode frees them. Returns 1 or 0.
bool_t xdr_requeue(XDR *xdrs, requeueList *list, QRNHeader *hdr);
bool_t xdr_requeueExitValue(XDR *xdrs, requeueExitValue *entry);
// Count (0 without a record), host names, ints. Decoding allocates *holder when the count is
// above 0; a failure frees it and leaves *holder NULL. Free mode frees it.
bool_t xdr_hostFileInfo(XDR *xdrs, hostFileInfo **holder);
// Int, three texts (NULL sent as ""), the 64-bit wire form, a time. Free mode frees the texts.
bool_t xdr_threeStrInt64Entry(XDR *xdrs, threeStrInt64Entry *rec);
// Three ints, then the text only when the third is at least 1 (decoding sets NULL otherwise).
bool_t xdr_intTripleStr(XDR *xdrs, intTripleStr *rec, QRNHeader *hdr);
// A text; NULL is encoded as "".
bool_t xdr_nullableString(XDR *xdrs, char **sp);

// The 64-bit wire form: low word first. The all-ones value goes as low -1 and high 0, any other
// value as its low word and its high word masked to 31 bits.
void splitInt64Words(std::uint32_t valueLow, std::uint32_t valueHigh, std::int32_t *lowOut,
                     std::int32_t *highOut);
// Joins the wire words: low -1 with high 0 gives -1; otherwise the 31-bit high word is
// sign-extended, so every value from -2^62 to 2^62 - 1 comes back unchanged.
void joinInt64Words(std::int64_t *value, std::int32_t low, std::int32_t high);
// Codes a 64-bit value in that form. Returns 1 or 0.
bool_t xdr_int64Words(XDR *xdrs, std::int64_t *value);

// Adds the pair {id, copy of text} to *holder (made on first use), or replaces the text of the
// pair with that id. Returns 0, or -1 when memory runs out (the list is unchanged).
int addValuePair(valuePairList **holder, int id, const char *text);
// The text of the pair with that id (owned by the list), or NULL.
const char *findValuePair(const valuePairList *list, int id);
// Frees the list and its texts; *holder becomes NULL.
void freeValuePairs(valuePairList **holder);

// Frees *holder and its names; *holder becomes NULL.
void freeHostFileInfo(hostFileInfo **holder);

// A count (`fixed` when encoding), then that many ints: the first `fixed` fill ints, further ones
// are read and dropped, missing ones become -1. A count beyond the bytes present fails. The coding
// of field 9, shared with the job information reply. Returns 1 or 0.
bool_t xdr_countedInts_(XDR *xdrs, std::int32_t *ints, int fixed);

}  // namespace qrn
