// XDR codecs of the records and field shapes several daemon protocols share. Every codec has the
// form (stream, record[, header]) -> 1 or 0, allocates while decoding (malloc memory) and releases
// it in free mode. Layouts that depend on the protocol version compare the header's version when
// decoding and the client version (getXdrClientVersion, -1 = current) when encoding.
#pragma once

#include <rpc/xdr.h>

#include <cstdint>
#include <ctime>

#include "net/header.h"
#include "net/xdr_sd.h"

namespace qrn {

struct authRecord;
struct rusageRec;

// A length and the bytes it counts (malloc memory when decoded).
struct lenData {
    std::int32_t len;
    char *data;
};

// A caller's text buffer: decoding writes at most maximum characters and the NUL, so maximum must
// be below size.
struct boundedString {
    char *buffer;
    int size;
    int maximum;
};

inline constexpr int KTEXT_MAX = 1250;
// Kerberos 4 ticket text.
struct ktext {
    std::int32_t length;
    unsigned char data[KTEXT_MAX];
    std::int32_t mbz;
};

inline constexpr int VAR_STRING_SET_MAX = 40;
struct VarStringPair {
    std::int32_t key;
    char *string;
};
// Long values that travel beside their field: at most 40 pairs {field key, heap copy}.
struct VarStringSet {
    std::int32_t count;
    VarStringPair pairs[VAR_STRING_SET_MAX];
};

// One process of a job's resource usage.
struct jRusagePid {
    std::int32_t pid;
    std::int32_t ppid;
    std::int32_t pgid;
    std::int32_t jobid;
};

// A job's resource usage.
struct jRusage {
    std::int32_t mem;
    std::int32_t swap;
    std::time_t utime;
    std::time_t stime;
    std::int32_t npids;
    jRusagePid *pidInfo;  // npids records
    std::int32_t npgids;
    std::int32_t *pgid;     // npgids ids
    std::int32_t nthreads;  // from version 13
    float energy;           // from version 28
    double hwCounters[4];   // from version 29
};

inline constexpr int JRUSAGE_EXT_COUNTERS = 5;
struct jRusageExtension {
    double power;
    double hwCounters[JRUSAGE_EXT_COUNTERS];
    std::int32_t nHwCounters;
};

struct flaggedStringEntry {
    std::int32_t flags;  // bit 0: optString1 present; bit 1: optString2 present
    char *string;
    char *optString1;
    char *optString2;
};
struct flaggedStringList {
    std::int32_t count;
    char *name;
    flaggedStringEntry *entries;
};

struct shortFieldsRecord {
    std::int32_t value;
    std::uint16_t u16a;
    std::uint16_t u16b;
    std::int16_t s16a;
    std::int16_t s16b;
    std::int16_t s16c;
    std::int32_t reserved;  // sent as 0
    std::int32_t ints[4];
};

struct kvPair {
    char *key;
    char *value;
};
struct kvPairList {
    std::int32_t numKVP;
    kvPair *array;
};

inline constexpr int FOUR_INT_SHORT_MAX = 64;
inline constexpr int FOUR_INT_LONG_MAX = 1024;
struct fourIntTextRecord {
    std::int32_t ints[4];
    char shortText[FOUR_INT_SHORT_MAX + 1];
    char longText[FOUR_INT_LONG_MAX + 1];
    char *varText;       // from version 24
    std::int32_t extra;  // from version 34
};

// ---- strings and bytes ----
// A text of any length; encoding a NULL pointer fails. Decoding allocates *sp.
bool_t xdr_var_string(XDR *xdrs, char **sp);
bool_t xdr_var_string2_(XDR *xdrs, char **sp);
// As xdr_var_string, but a NULL pointer is sent as the empty text.
bool_t xdr_optionalString(XDR *xdrs, char **sp);
// The caller's buffer; fails when its maximum does not leave room for the NUL.
bool_t xdr_boundedString(XDR *xdrs, boundedString *bs);
// n texts of at most maxLen characters (maxLen below 1040); decoding allocates each and frees
// those already decoded on failure.
bool_t xdr_stringArray(XDR *xdrs, char **array, int maxLen, int n);
// Length, then the bytes; decoding allocates them with a NUL after the last.
bool_t xdr_countedBytes(XDR *xdrs, lenData *ld);
// Counted bytes of at most 65: the enciphered password (never logged).
bool_t xdr_passwdBytes(XDR *xdrs, lenData *ld);
// Length (at most 1250), then the bytes; decoding sets mbz to 0.
bool_t xdr_ktext(XDR *xdrs, ktext *kt);
// A port / IPv4 address as its raw bytes (network order).
bool_t xdr_portNumber(XDR *xdrs, std::uint16_t *port);
bool_t xdr_ipv4Addr(XDR *xdrs, std::uint32_t *addr);

// ---- long strings ----
// A text shorter than 256 (or max) characters goes inline; a longer one goes as "" and into set
// under key. Decoding allocates *sp.
bool_t xdr_longer_string(XDR *xdrs, char **sp, VarStringSet *set, int key);
bool_t xdr_longer_string2(XDR *xdrs, char **sp, VarStringSet *set, int key, int max);
// The request text of a batch request (key 33, maximum 512; the overflow set from version 34).
bool_t xdr_stringRequest(XDR *xdrs, char **sp, QRNHeader *hdr);
// A bounded field whose long value travels in a set under key 20 (from version 17).
bool_t xdr_longStringField(XDR *xdrs, boundedString *bs, QRNHeader *hdr);
// Adds {key, copy of s}; returns 1, or 0 when the set is full or memory runs out.
int add_VarStringSet(VarStringSet *set, int key, const char *s);
bool_t xdr_VarStringSet(XDR *xdrs, VarStringSet *set);
// Frees the pair strings and empties the set.
void free_VarStringSet(VarStringSet *set);

// ---- numbers and time ----
// 64 bits as two words, low word first.
bool_t xdr_int64(XDR *xdrs, std::int64_t *v);
// An int as two words, high (sign) first; decoding clamps to the int range.
bool_t xdr_intAs64(XDR *xdrs, std::int32_t *v);
// A time value as one unsigned 32-bit word.
bool_t xdr_time_t(XDR *xdrs, std::time_t *t);
bool_t xdr_rusage_time_low_half(XDR *xdrs, std::time_t *t, QRNHeader *hdr);
// From version 34: -1 for the value -1, else 0; a decoder drops it.
bool_t xdr_rusage_time_high_half(XDR *xdrs, std::time_t *t, QRNHeader *hdr);
// The client version (-1 = current); the setter returns the old value.
int getXdrClientVersion();
int setXdrClientVersion(int version);
bool_t xdr_floatValue(XDR *xdrs, float *f);
bool_t xdr_fourInts(XDR *xdrs, std::int32_t *ints);
bool_t xdr_rusageRec(XDR *xdrs, rusageRec *rec);

// ---- resource usage ----
bool_t xdr_procRecord(XDR *xdrs, jRusagePid *p);
// Decoding allocates the process and group arrays; free mode frees them.
bool_t xdr_jRusage1(XDR *xdrs, jRusage *ru, QRNHeader *hdr);
bool_t xdr_jRusage2(XDR *xdrs, jRusage *ru, QRNHeader *hdr);
bool_t xdr_jRusage3(XDR *xdrs, jRusage *ru, QRNHeader *hdr);
bool_t xdr_jRusageExtension(XDR *xdrs, jRusageExtension *ext, QRNHeader *hdr);

// ---- authentication ----
// The record that precedes a request body; decoding allocates the data of kinds 2, 3 and 4.
bool_t xdr_authRecord(XDR *xdrs, authRecord *auth, QRNHeader *hdr);
int xdrsize_authRecord(const authRecord *auth);

// ---- flagged strings ----
bool_t xdr_flaggedStringEntry(XDR *xdrs, flaggedStringEntry *e);
bool_t xdr_flaggedStringList(XDR *xdrs, flaggedStringList *list, QRNHeader *hdr);

// ---- size estimates (0 for a NULL record) ----
int xdrsize_string(const char *s);
int xdrsize_procRecord(const jRusagePid *p);
int xdrsize_jRusage(const jRusage *ru);
int xdrsize_jRusage3(const jRusage *ru);
int xdrsize_jRusageExt_(const jRusageExtension *ext);
int xdrsize_flaggedStringEntry(const flaggedStringEntry *e);
int xdrsize_flaggedStringList(const flaggedStringList *list);

// ---- other ----
bool_t xdr_shortFieldsRecord(XDR *xdrs, shortFieldsRecord *r);
// Descriptor tables of the key/value pair and of its list.
extern const xdrFieldDesc kvPairDesc[];
extern const xdrFieldDesc kvPairListDesc[];
// The key/value list, coded self-describing.
bool_t xdr_keyValuePairs(XDR *xdrs, kvPairList *list, QRNHeader *hdr);
bool_t xdr_fourIntTextRecord(XDR *xdrs, fourIntTextRecord *r, QRNHeader *hdr);

// Bytes left in a decoding memory stream.
inline u_int xdrBytesLeft(const XDR *xdrs) {
    return xdrs->x_handy;
}

// What a decode may allocate: `factor` times the bytes the stream holds plus a small slack, so
// that counts and lengths cannot make memory grow far beyond the message. Every allocation is
// charged with the bookkeeping a heap block takes.
class DecodeBudget {
public:
    DecodeBudget(u_int streamBytes, std::uint64_t factor)
        : left_(static_cast<std::uint64_t>(streamBytes) * factor + kSlack) {}
    bool take(std::uint64_t bytes) {
        const std::uint64_t need = bytes + kBlockCost;
        if (bytes > left_ || need > left_) return false;
        left_ -= need;
        return true;
    }

private:
    static constexpr std::uint64_t kSlack = 1u << 20, kBlockCost = 16;
    std::uint64_t left_;
};

}  // namespace qrn
