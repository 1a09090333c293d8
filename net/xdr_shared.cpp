// Shared record codecs: strings, bytes, long strings, numbers, the authentication record, flagged
// strings, size estimates and the smaller records.
#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/error.h"
#include "base/log.h"
#include "cluster/rusage.h"
#include "net/xdr.h"
#include "net/xdr_sd.h"
#include "winnt/auth.h"

namespace qrn {

namespace {

// Process-wide peer version for the rusage encoders. It is -1 until setXdrClientVersion stores
// one, and xdr_rusage_time_high_half then goes by the header alone. It is atomic because
// concurrent calls share it.
std::atomic<int> clientVersion{-1};

// First length that no longer goes inline: a text of 255 characters is sent in place, one of 256
// moves to the VarStringSet.
constexpr int LONG_STRING_INLINE_MAX = 256;
constexpr int REQUEST_STRING_MAX = 512;
// The encoder files the long value under this key and the decoder looks it up by the same key, so
// changing it breaks exchange with existing peers.
constexpr int REQUEST_STRING_KEY = 33;
constexpr int LONG_FIELD_KEY = 20;
// Stack buffer for one decoded element, NUL included, which is why xdr_stringArray refuses a
// maxLen of 1040 or more.
constexpr int STRING_ARRAY_BUF = 1040;
constexpr int PASSWD_BYTES_MAX = 65;

// A NULL header means the current protocol version, so callers without a header get the newest
// layout.
int versionOf(const QRNHeader *hdr) {
    return hdr ? hdr->version : QRN_XDR_VERSION;
}

// Decodes an XDR string of at most max characters into a new heap block; the length is checked
// against the bytes present before anything is allocated.
bool decodeNewString(XDR *xdrs, char **sp, u_int max) {
    // On failure *sp is not written, so a caller that may free it afterwards must set it to NULL
    // first.
    u_int len = 0;
    if (!xdr_u_int(xdrs, &len) || len > max || len > xdrBytesLeft(xdrs)) return false;
    // The length is widened before the addition because 0xFFFFFFFF + 1 would wrap to 0 in a u_int.
    // An empty string still gets a one-byte block, so success never yields NULL.
    char *s = static_cast<char *>(std::malloc(std::size_t{len} + 1));
    if (!s) {
        qnerrno = QNE_NO_MEM;
        return false;
    }
    if (len > 0 && !xdr_opaque(xdrs, s, len)) {
        std::free(s);
        return false;
    }
    s[len] = '\0';
    *sp = s;
    return true;
}

// Codes a NUL-terminated text held in a caller's area of size bytes, at most max characters.
bool_t codeFixedString(XDR *xdrs, char *area, int size, int max) {
    // A maximum below size keeps one byte for the NUL that xdr_string stores when it decodes.
    if (max < 0 || max >= size) return FALSE;
    switch (xdrs->x_op) {
        case XDR_ENCODE: {
            // strnlen stops at the end of the area, so a text without a NUL is refused here before
            // xdr_string would measure it with strlen and run past the end.
            if (strnlen(area, static_cast<std::size_t>(size)) > static_cast<std::size_t>(max))
                return FALSE;
            char *p = area;
            return xdr_string(xdrs, &p, static_cast<u_int>(max));
        }
        case XDR_DECODE: {
            // Clearing first removes the remains of a longer earlier text. The non-NULL p then
            // makes xdr_string decode into the area instead of allocating a block.
            std::memset(area, 0, static_cast<std::size_t>(size));
            char *p = area;
            return xdr_string(xdrs, &p, static_cast<u_int>(max));
        }
        case XDR_FREE:
            return TRUE;  // an embedded area is never freed
    }
    return FALSE;
}

void freeString(char **sp) {
    std::free(*sp);
    *sp = nullptr;
}

// Gives xdr_int the callback signature that xdr_arrayElement expects; the two extra arguments are
// unused.
bool_t codeIntElement(XDR *xdrs, void *v, void *, void *) {
    return xdr_int(xdrs, static_cast<int *>(v));
}

// The pair with key taken out of the set (the set keeps NULL in its place), or NULL.
char *takePair(VarStringSet *set, int key) {
    // Ownership passes to the caller. The NULL left behind lets free_VarStringSet run afterwards
    // without freeing the string twice. When a key occurs twice the first non-NULL string wins and
    // the other stays with the set.
    for (int i = 0; i < set->count && i < VAR_STRING_SET_MAX; ++i) {
        if (set->pairs[i].key == key && set->pairs[i].string) {
            char *s = set->pairs[i].string;
            set->pairs[i].string = nullptr;
            return s;
        }
    }
    return nullptr;
}

}  // namespace

// ---- strings and bytes ----

bool_t xdr_var_string(XDR *xdrs, char **sp) {
    switch (xdrs->x_op) {
        case XDR_ENCODE: {
            // A NULL string has no encoding here; callers that want it sent as an empty text use
            // xdr_optionalString.
            if (!*sp) return FALSE;
            const std::size_t len = std::strlen(*sp);
            // Keeps len + 1 within a u_int. The value passed to xdr_string is only its upper
            // limit, so the wire carries len itself.
            if (len >= 0xFFFFFFFFu) return FALSE;
            return xdr_string(xdrs, sp, static_cast<u_int>(len + 1));
        }
        case XDR_DECODE:
            // The limit admits any length, which leaves the bytes remaining in the stream as the
            // real bound.
            return decodeNewString(xdrs, sp, 0xFFFFFFFFu);
        case XDR_FREE:
            freeString(sp);
            return TRUE;
    }
    return FALSE;
}

bool_t xdr_var_string2_(XDR *xdrs, char **sp) {
    return xdr_var_string(xdrs, sp);
}

// NULL does not survive a round trip: it is sent as a zero length and decodes to an allocated
// empty string.
bool_t xdr_optionalString(XDR *xdrs, char **sp) {
    if (xdrs->x_op == XDR_ENCODE && !*sp) {
        char empty[1] = "";
        char *p = empty;
        return xdr_var_string(xdrs, &p);
    }
    return xdr_var_string(xdrs, sp);
}

bool_t xdr_boundedString(XDR *xdrs, boundedString *bs) {
    return codeFixedString(xdrs, bs->buffer, bs->size, bs->maximum);
}

bool_t xdr_stringArray(XDR *xdrs, char **array, int maxLen, int n) {
    if (n < 0 || maxLen < 0 || maxLen >= STRING_ARRAY_BUF) return FALSE;
    switch (xdrs->x_op) {
        case XDR_ENCODE:
            // A NULL or overlong element stops the encoding, with the elements before it already
            // in the stream.
            for (int i = 0; i < n; ++i)
                if (!array[i] || !xdr_string(xdrs, &array[i], static_cast<u_int>(maxLen)))
                    return FALSE;
            return TRUE;
        case XDR_DECODE:
            for (int i = 0; i < n; ++i) {
                char buf[STRING_ARRAY_BUF];
                char *p = buf;
                // Set before reading so that a failed strdup shows as NULL below. The text goes
                // through buf first, so each heap copy is only as large as its string.
                array[i] = nullptr;
                bool read = xdr_string(xdrs, &p, static_cast<u_int>(maxLen));
                if (read && !(array[i] = strdup(buf))) qnerrno = QNE_NO_MEM;
                if (!read || array[i] == nullptr) {
                    // A failure at element i frees elements 0 to i - 1 and leaves them NULL.
                    // Elements after i have not been written at all.
                    for (int j = 0; j < i; ++j) freeString(&array[j]);
                    return FALSE;
                }
            }
            return TRUE;
        case XDR_FREE:
            for (int i = 0; i < n; ++i) freeString(&array[i]);
            return TRUE;
    }
    return FALSE;
}

namespace {

// Codes a length word, then the bytes with XDR padding: 5 bytes take 4 + 5 + 3 = 12 on the wire. A
// zero length has no data part and decodes to a NULL pointer.
bool_t codeCountedBytes(XDR *xdrs, lenData *ld, int max) {
    switch (xdrs->x_op) {
        case XDR_ENCODE:
            if (ld->len < 0 || ld->len > max || (ld->len > 0 && !ld->data)) return FALSE;
            return xdr_int(xdrs, &ld->len) &&
                   (ld->len == 0 || xdr_opaque(xdrs, ld->data, static_cast<u_int>(ld->len)));
        case XDR_DECODE: {
            ld->data = nullptr;
            if (!xdr_int(xdrs, &ld->len)) return FALSE;
            // The negative test must come before the cast, which would turn -1 into a huge
            // unsigned length. Comparing with the bytes left bounds the malloc by what the message
            // really holds.
            if (ld->len < 0 || ld->len > max || static_cast<u_int>(ld->len) > xdrBytesLeft(xdrs)) {
                ld->len = 0;
                return FALSE;
            }
            if (ld->len == 0) return TRUE;
            char *d = static_cast<char *>(std::malloc(static_cast<std::size_t>(ld->len) + 1));
            if (!d) return FALSE;
            if (!xdr_opaque(xdrs, d, static_cast<u_int>(ld->len))) {
                std::free(d);
                return FALSE;
            }
            // The extra byte lets the data be read as text; it is not counted in len.
            d[ld->len] = '\0';
            ld->data = d;
            return TRUE;
        }
        case XDR_FREE:
            freeString(&ld->data);
            return TRUE;
    }
    return FALSE;
}

}  // namespace

bool_t xdr_countedBytes(XDR *xdrs, lenData *ld) {
    // No limit beyond the int range; on decoding, the bytes left in the stream decide.
    return codeCountedBytes(xdrs, ld, 0x7FFFFFFF);
}

bool_t xdr_passwdBytes(XDR *xdrs, lenData *ld) {
    return codeCountedBytes(xdrs, ld, PASSWD_BYTES_MAX);
}

bool_t xdr_ktext(XDR *xdrs, ktext *kt) {
    if (xdrs->x_op == XDR_FREE) return TRUE;
    // The length is coded first and checked in both directions before xdr_opaque uses it as the
    // byte count for the data.
    if (!xdr_int(xdrs, &kt->length) || kt->length < 0 || kt->length > KTEXT_MAX ||
        !xdr_opaque(xdrs, reinterpret_cast<char *>(kt->data), static_cast<u_int>(kt->length))) {
        std::fprintf(stderr, "xdr_ktext: failed length %d\n", kt->length);
        return FALSE;
    }
    if (xdrs->x_op == XDR_DECODE) kt->mbz = 0;
    return TRUE;
}

bool_t xdr_portNumber(XDR *xdrs, std::uint16_t *port) {
    if (xdrs->x_op == XDR_DECODE) *port = 0;
    // The bytes are copied as they lie in memory, without swapping, so a port kept in network
    // order stays in that order. XDR pads the two bytes to four.
    return xdr_opaque(xdrs, reinterpret_cast<char *>(port), sizeof *port);
}

bool_t xdr_ipv4Addr(XDR *xdrs, std::uint32_t *addr) {
    if (xdrs->x_op == XDR_DECODE) *addr = 0;
    // Copied without byte swapping like the port number, but four bytes need no padding.
    return xdr_opaque(xdrs, reinterpret_cast<char *>(addr), sizeof *addr);
}

// ---- long strings ----

bool_t xdr_longer_string2(XDR *xdrs, char **sp, VarStringSet *set, int key, int max) {
    if (max < 0) return FALSE;
    switch (xdrs->x_op) {
        case XDR_ENCODE: {
            if (!*sp) return FALSE;
            // With max 256, a text of 256 characters is copied into the set and an empty string
            // takes its place in the stream. The caller must then send the set itself, or the
            // value is lost.
            if (std::strlen(*sp) >= static_cast<std::size_t>(max)) {
                if (!add_VarStringSet(set, key, *sp)) return FALSE;
                char empty[1] = "";
                char *p = empty;
                return xdr_string(xdrs, &p, static_cast<u_int>(max));
            }
            return xdr_string(xdrs, sp, static_cast<u_int>(max));
        }
        case XDR_DECODE:
            // The set is not consulted here. An empty result may stand for a long value, which the
            // caller has to fetch from the set once that is decoded.
            return decodeNewString(xdrs, sp, static_cast<u_int>(max));
        case XDR_FREE:
            freeString(sp);
            return TRUE;
    }
    return FALSE;
}

bool_t xdr_longer_string(XDR *xdrs, char **sp, VarStringSet *set, int key) {
    return xdr_longer_string2(xdrs, sp, set, key, LONG_STRING_INLINE_MAX);
}

bool_t xdr_stringRequest(XDR *xdrs, char **sp, QRNHeader *hdr) {
    // From version 34 on, a VarStringSet follows the string, even when it has no pairs, because
    // the decoder reads it whenever the version says so.
    const bool withSet = versionOf(hdr) >= 34;
    VarStringSet set{};
    switch (xdrs->x_op) {
        case XDR_ENCODE: {
            char empty[1] = "";
            // A NULL request is sent as an empty string; the local s leaves the caller's pointer
            // unchanged.
            char *s = *sp ? *sp : empty;
            bool ok = xdr_longer_string2(xdrs, &s, &set, REQUEST_STRING_KEY, REQUEST_STRING_MAX);
            // A long value without its set would arrive as "": refuse instead of losing it.
            if (ok && set.count > 0 && !withSet) ok = false;
            if (ok && withSet) ok = xdr_VarStringSet(xdrs, &set);
            // The set holds its own copy of a long value, so it is released on success and failure
            // alike.
            free_VarStringSet(&set);
            return ok;
        }
        case XDR_DECODE: {
            *sp = nullptr;
            if (!decodeNewString(xdrs, sp, REQUEST_STRING_MAX)) return FALSE;
            if (!withSet) return TRUE;
            // A set that fails to decode has already freed its pairs, so only the inline string is
            // left to release.
            if (!xdr_VarStringSet(xdrs, &set)) {
                freeString(sp);
                return FALSE;
            }
            // A 600-character request arrives as an empty string plus a pair under key 33. The
            // pair's block replaces the empty one and becomes the caller's, without another copy.
            if (char *longValue = takePair(&set, REQUEST_STRING_KEY)) {
                std::free(*sp);
                *sp = longValue;
            }
            free_VarStringSet(&set);
            return TRUE;
        }
        case XDR_FREE:
            freeString(sp);
            return TRUE;
    }
    return FALSE;
}

bool_t xdr_longStringField(XDR *xdrs, boundedString *bs, QRNHeader *hdr) {
    if (bs->maximum < 0 || bs->maximum >= bs->size) return FALSE;
    const bool withSet = versionOf(hdr) >= 17;
    VarStringSet set{};
    switch (xdrs->x_op) {
        case XDR_ENCODE: {
            const std::size_t len = strnlen(bs->buffer, static_cast<std::size_t>(bs->size));
            if (len > static_cast<std::size_t>(bs->maximum)) return FALSE;
            bool ok;
            if (len >= LONG_STRING_INLINE_MAX) {
                char empty[1] = "";
                char *p = empty;
                // Before version 17 there is no set to carry a long value, so the encoding fails
                // here, before anything is written.
                ok = withSet && add_VarStringSet(&set, LONG_FIELD_KEY, bs->buffer) &&
                     xdr_string(xdrs, &p, LONG_STRING_INLINE_MAX);
            } else {
                char *p = bs->buffer;
                ok = xdr_string(xdrs, &p, LONG_STRING_INLINE_MAX);
            }
            if (ok && withSet) ok = xdr_VarStringSet(xdrs, &set);
            free_VarStringSet(&set);
            return ok;
        }
        case XDR_DECODE: {
            // The inline part may not exceed the buffer's own maximum: a maximum of 100 gives a
            // limit of 100, one of 1000 gives 256.
            const int inlineMax =
                bs->maximum < LONG_STRING_INLINE_MAX ? bs->maximum : LONG_STRING_INLINE_MAX;
            if (!codeFixedString(xdrs, bs->buffer, bs->size, inlineMax)) return FALSE;
            if (!withSet) return TRUE;
            if (!xdr_VarStringSet(xdrs, &set)) return FALSE;
            if (char *longValue = takePair(&set, LONG_FIELD_KEY)) {
                // The value is copied within the buffer's maximum.
                std::snprintf(bs->buffer, static_cast<std::size_t>(bs->maximum) + 1, "%s",
                              longValue);
                std::free(longValue);
            }
            free_VarStringSet(&set);
            return TRUE;
        }
        case XDR_FREE:
            return TRUE;
    }
    return FALSE;
}

// The set stores a copy and the caller keeps s. The count rises last, so a full set, a NULL string
// or a failed strdup returns 0 and leaves the set as it was.
int add_VarStringSet(VarStringSet *set, int key, const char *s) {
    if (set->count < 0 || set->count >= VAR_STRING_SET_MAX || !s) return 0;
    char *copy = strdup(s);
    if (!copy) return 0;
    set->pairs[set->count].key = key;
    set->pairs[set->count].string = copy;
    ++set->count;
    return 1;
}

bool_t xdr_VarStringSet(XDR *xdrs, VarStringSet *set) {
    switch (xdrs->x_op) {
        case XDR_ENCODE:
            if (set->count < 0 || set->count > VAR_STRING_SET_MAX) return FALSE;
            if (!xdr_int(xdrs, &set->count)) return FALSE;
            for (int i = 0; i < set->count; ++i)
                if (!xdr_int(xdrs, &set->pairs[i].key) ||
                    !xdr_var_string(xdrs, &set->pairs[i].string))
                    return FALSE;
            return TRUE;
        case XDR_DECODE: {
            std::int32_t count = 0;
            set->count = 0;
            // A pair needs at least 8 bytes, a key and a string length, so 3 pairs need 24 bytes
            // left. The count is capped first, which keeps the product small.
            if (!xdr_int(xdrs, &count) || count < 0 || count > VAR_STRING_SET_MAX ||
                static_cast<u_int>(count) * 8u > xdrBytesLeft(xdrs))
                return FALSE;
            for (int i = 0; i < count; ++i) {
                VarStringPair &p = set->pairs[i];
                p.string = nullptr;
                if (!xdr_int(xdrs, &p.key) || !xdr_var_string(xdrs, &p.string)) {
                    free_VarStringSet(set);
                    return FALSE;
                }
                // Raised only once the pair is complete, so that cleanup after a failure frees
                // exactly the strings decoded so far.
                set->count = i + 1;
            }
            return TRUE;
        }
        case XDR_FREE:
            free_VarStringSet(set);
            return TRUE;
    }
    return FALSE;
}

void free_VarStringSet(VarStringSet *set) {
    // The count is clamped so that a bad value cannot lead outside pairs. Resetting it to 0 makes
    // a second call harmless.
    const int n =
        set->count < 0 ? 0 : (set->count > VAR_STRING_SET_MAX ? VAR_STRING_SET_MAX : set->count);
    for (int i = 0; i < n; ++i) freeString(&set->pairs[i].string);
    set->count = 0;
}

// ---- numbers and time ----

bool_t xdr_int64(XDR *xdrs, std::int64_t *v) {
    const auto u = static_cast<std::uint64_t>(*v);
    u_int lo = static_cast<u_int>(u & 0xFFFFFFFFu);
    u_int hi = static_cast<u_int>(u >> 32);
    // The low word goes first, the reverse of the standard XDR hyper: 0x100000002 is sent as 2,
    // then 1. Replacing this with a library 64-bit codec would change the wire format.
    if (!xdr_u_int(xdrs, &lo) || !xdr_u_int(xdrs, &hi)) return FALSE;
    if (xdrs->x_op == XDR_DECODE) *v = static_cast<std::int64_t>((std::uint64_t{hi} << 32) | lo);
    return TRUE;
}

bool_t xdr_intAs64(XDR *xdrs, std::int32_t *v) {
    // The high word goes first and repeats the sign: -5 is sent as 0xFFFFFFFF, 0xFFFFFFFB.
    u_int hi = *v < 0 ? 0xFFFFFFFFu : 0u;
    u_int lo = static_cast<u_int>(*v);
    if (!xdr_u_int(xdrs, &hi) || !xdr_u_int(xdrs, &lo)) return FALSE;
    if (xdrs->x_op == XDR_DECODE) {
        // A wide value that does not fit is clamped instead of truncated: the words 1 and 0 make
        // 4294967296, which decodes to INT32_MAX.
        const auto wide = static_cast<std::int64_t>((std::uint64_t{hi} << 32) | lo);
        *v = wide > INT32_MAX ? INT32_MAX
                              : (wide < INT32_MIN ? INT32_MIN : static_cast<std::int32_t>(wide));
    }
    return TRUE;
}

bool_t xdr_time_t(XDR *xdrs, std::time_t *t) {
    // Only the low 32 bits travel, and they are read back as unsigned, so times past 2038 survive
    // up to 4294967295 where time_t is 64 bits wide.
    u_int w = static_cast<u_int>(*t);
    if (!xdr_u_int(xdrs, &w)) return FALSE;
    if (xdrs->x_op == XDR_DECODE) *t = static_cast<std::time_t>(w);
    return TRUE;
}

namespace {

void logTime(const char *fn, long long before, long long after) {
    if (getLogClassMask() & (LC_EXEC | LC_TRACE))
        qn_log(LOG_DEBUG3, "%s: before %lld, after %lld", fn, before, after);
}

}  // namespace

bool_t xdr_rusage_time_low_half(XDR *xdrs, std::time_t *t, QRNHeader *) {
    const long long before = *t;
    // Unlike xdr_time_t this half is signed, so a time of -1 comes back as -1.
    std::int32_t w = static_cast<std::int32_t>(*t);
    if (!xdr_int(xdrs, &w)) return FALSE;
    if (xdrs->x_op == XDR_DECODE) *t = w;
    logTime("xdr_rusage_time_low_half", before, *t);
    return TRUE;
}

bool_t xdr_rusage_time_high_half(XDR *xdrs, std::time_t *t, QRNHeader *hdr) {
    if (xdrs->x_op == XDR_FREE) return TRUE;
    if (versionOf(hdr) < 34) return TRUE;
    // When encoding, a known client version below 34 leaves the word out even if the header's
    // version would include it.
    if (xdrs->x_op == XDR_ENCODE && clientVersion != -1 && clientVersion < 34) return TRUE;
    // The word carries no real upper bits: it is -1 for a time of -1 and 0 otherwise. Decoding
    // reads it only to advance the stream and leaves *t alone.
    std::int32_t w = (*t == -1) ? -1 : 0;
    if (!xdr_int(xdrs, &w)) return FALSE;
    logTime("xdr_rusage_time_high_half", *t, *t);
    return TRUE;
}

int getXdrClientVersion() {
    return clientVersion;
}

int setXdrClientVersion(int version) {
    // Returns the previous version, so a caller can restore it afterwards; storing -1 makes the
    // version unknown again.
    return clientVersion.exchange(version);
}

bool_t xdr_floatValue(XDR *xdrs, float *f) {
    return xdr_float(xdrs, f);
}

bool_t xdr_fourInts(XDR *xdrs, std::int32_t *ints) {
    for (int i = 0; i < 4; ++i)
        if (!xdr_int(xdrs, &ints[i])) return FALSE;
    return TRUE;
}

bool_t xdr_rusageRec(XDR *xdrs, rusageRec *rec) {
    // The order of this array is the wire order, spare fields included. Moving or dropping an
    // entry would shift each later value for the peer.
    double *const fields[RUSAGE_NFIELDS] = {
        &rec->ru_utime,    &rec->ru_stime,   &rec->ru_maxrss,  &rec->ru_ixrss,  &rec->ru_spare4,
        &rec->ru_idrss,    &rec->ru_isrss,   &rec->ru_minflt,  &rec->ru_majflt, &rec->ru_nswap,
        &rec->ru_inblock,  &rec->ru_oublock, &rec->ru_spare12, &rec->ru_msgsnd, &rec->ru_msgrcv,
        &rec->ru_nsignals, &rec->ru_nvcsw,   &rec->ru_nivcsw,  &rec->ru_spare18};
    for (double *f : fields)
        if (!xdr_double(xdrs, f)) return FALSE;
    return TRUE;
}

// ---- authentication ----

bool_t xdr_authRecord(XDR *xdrs, authRecord *auth, QRNHeader *hdr) {
    // Taken from the record as passed in, so it is only good for free mode. Decoding overwrites
    // kind, and the test is therefore repeated below.
    const bool withData = auth->kind >= 2 && auth->kind <= 4;
    if (xdrs->x_op == XDR_FREE) {
        if (withData) return xdr_countedBytes(xdrs, &auth->kvauthData);
        return TRUE;
    }
    if (!xdr_int(xdrs, &auth->uid) || !xdr_int(xdrs, &auth->gid) ||
        !codeFixedString(xdrs, auth->user, sizeof auth->user, AUTH_USER_MAX) ||
        !xdr_enum(xdrs, reinterpret_cast<enum_t *>(&auth->kind)))
        return FALSE;
    if (auth->kind >= 2 && auth->kind <= 4) {
        if (!xdr_countedBytes(xdrs, &auth->kvauthData)) return FALSE;
    } else {
        // Other kinds carry no data, so decoding clears kvauthData to keep a later free from
        // meeting a stale pointer. A framed zero fills the place in the stream; the value read
        // back is dropped.
        if (xdrs->x_op == XDR_DECODE) auth->kvauthData = lenData{0, nullptr};
        std::int32_t zero = 0;
        if (!xdr_arrayElement(xdrs, &zero, nullptr, codeIntElement, nullptr)) return FALSE;
    }
    const auto failData = [&] {
        // Only decoded data is released; when encoding, the bytes belong to the caller's record.
        if (xdrs->x_op == XDR_DECODE && auth->kind >= 2 && auth->kind <= 4)
            freeString(&auth->kvauthData.data);
        return FALSE;
    };
    if (xdrs->x_op == XDR_ENCODE) {
        // Encoding sets bit 0 in the caller's own record, and the bit stays set after the call.
        auth->options |= 1;
        if (!xdr_int(xdrs, &auth->options)) return FALSE;
    } else if (versionOf(hdr) < 6) {
        // Decoding from a version below 6 reads no options word; -1 marks the options as not
        // received.
        auth->options = -1;
    } else if (!xdr_int(xdrs, &auth->options)) {
        return failData();
    }
    return TRUE;
}

int xdrsize_authRecord(const authRecord *auth) {
    if (!auth) return 0;
    // Lengths are rounded down to a multiple of 4 and the constant makes up for it: a 5-character
    // user gives 4 + 44 = 48, and with 10 data bytes 4 + 8 + 48 = 60.
    const int n = static_cast<int>(strnlen(auth->user, sizeof auth->user)) & ~3;
    if (auth->kind >= 2 && auth->kind <= 4) {
        const int d = (auth->kvauthData.len > 0 ? auth->kvauthData.len : 0) & ~3;
        return n + d + 48;
    }
    return n + 44;
}

// ---- flagged strings ----

bool_t xdr_flaggedStringEntry(XDR *xdrs, flaggedStringEntry *e) {
    switch (xdrs->x_op) {
        case XDR_ENCODE:
            // Bits 0 and 1 tell the decoder which optional strings follow, so they are rebuilt
            // from the pointers and the other bits kept. Flags of 7 with only optString2 present
            // become 4 | 2 = 6.
            e->flags = (e->flags & ~3) | (e->optString1 ? 1 : 0) | (e->optString2 ? 2 : 0);
            return xdr_int(xdrs, &e->flags) && xdr_var_string(xdrs, &e->string) &&
                   (!e->optString1 || xdr_var_string(xdrs, &e->optString1)) &&
                   (!e->optString2 || xdr_var_string(xdrs, &e->optString2));
        case XDR_DECODE:
            // All three must be NULL before reading, since a failure at any point falls through to
            // the frees below.
            e->string = e->optString1 = e->optString2 = nullptr;
            if (xdr_int(xdrs, &e->flags) && xdr_var_string(xdrs, &e->string) &&
                (!(e->flags & 1) || xdr_var_string(xdrs, &e->optString1)) &&
                (!(e->flags & 2) || xdr_var_string(xdrs, &e->optString2)))
                return TRUE;
            [[fallthrough]];
        case XDR_FREE:
            freeString(&e->string);
            freeString(&e->optString1);
            freeString(&e->optString2);
            // A failed decode also arrives here after releasing its strings, and must report
            // FALSE; a genuine free reports TRUE.
            return xdrs->x_op == XDR_FREE;
    }
    return FALSE;
}

namespace {

bool_t codeFlaggedElement(XDR *xdrs, void *e, void *, void *) {
    return xdr_flaggedStringEntry(xdrs, static_cast<flaggedStringEntry *>(e));
}

// The argument decoded is the number of leading entries whose strings are to be freed. The array
// and the name go in every case, and the pointers become NULL.
void freeFlaggedList(flaggedStringList *list, int decoded) {
    for (int i = 0; i < decoded; ++i) {
        flaggedStringEntry &e = list->entries[i];
        freeString(&e.string);
        freeString(&e.optString1);
        freeString(&e.optString2);
    }
    std::free(list->entries);
    list->entries = nullptr;
    freeString(&list->name);
    list->count = 0;
}

}  // namespace

bool_t xdr_flaggedStringList(XDR *xdrs, flaggedStringList *list, QRNHeader *) {
    switch (xdrs->x_op) {
        case XDR_ENCODE:
            if (list->count < 0 || (list->count > 0 && !list->entries)) return FALSE;
            // A NULL name is sent as an empty string, so the decoded list has a name either way.
            if (!xdr_int(xdrs, &list->count) || !xdr_optionalString(xdrs, &list->name))
                return FALSE;
            for (int i = 0; i < list->count; ++i)
                if (!xdr_arrayElement(xdrs, &list->entries[i], nullptr, codeFlaggedElement,
                                      nullptr))
                    return FALSE;
            return TRUE;
        case XDR_DECODE: {
            list->name = nullptr;
            list->entries = nullptr;
            std::int32_t count = 0;
            // An entry takes at least 12 bytes: frame, flags and an empty string.
            if (!xdr_int(xdrs, &count) || count < 0 ||
                static_cast<std::uint64_t>(count) * 12u > xdrBytesLeft(xdrs)) {
                list->count = 0;
                return FALSE;
            }
            list->count = count;
            if (!xdr_var_string(xdrs, &list->name)) {
                list->count = 0;
                return FALSE;
            }
            if (count > 0) {
                // Zeroed memory matters: an entry whose frame fails before its strings are touched
                // still holds NULL pointers for the cleanup.
                list->entries = static_cast<flaggedStringEntry *>(
                    std::calloc(static_cast<std::size_t>(count), sizeof(flaggedStringEntry)));
                if (!list->entries) {
                    freeFlaggedList(list, 0);
                    return FALSE;
                }
            }
            for (int i = 0; i < count; ++i) {
                if (!xdr_arrayElement(xdrs, &list->entries[i], nullptr, codeFlaggedElement,
                                      nullptr)) {
                    // Entry i is included because it may have been partly decoded; its pointers
                    // are either valid or NULL.
                    freeFlaggedList(list, i + 1);
                    return FALSE;
                }
            }
            return TRUE;
        }
        case XDR_FREE:
            freeFlaggedList(list, list->entries ? list->count : 0);
            return TRUE;
    }
    return FALSE;
}

// ---- size estimates ----

int xdrsize_string(const char *s) {
    if (!s) return 4;
    // Exact for a non-NULL string: the length word plus the padded text. Three characters give 10
    // & ~3 = 8, five give 12 & ~3 = 12.
    return static_cast<int>((std::strlen(s) + 7) & ~std::size_t{3});
}

namespace {

int optStringSize(const char *s) {
    if (!s) return 8;
    // A looser estimate than xdrsize_string: three characters give 4 + 8 = 12 where the wire takes
    // 8. It never falls below the real size.
    return static_cast<int>(((std::strlen(s) + 1) & ~std::size_t{3}) + 8);
}

}  // namespace

int xdrsize_procRecord(const jRusagePid *p) {
    return p ? 16 : 0;
}

int xdrsize_jRusage(const jRusage *ru) {
    if (!ru) return 0;
    // One record size is used for all processes, plus 4 bytes each. With pidInfo set, 2 pids and 3
    // pgids give 84 + 2 * 20 + 3 * 8 = 148.
    return 84 + ru->npids * (4 + xdrsize_procRecord(ru->pidInfo)) + ru->npgids * 8;
}

int xdrsize_jRusage3(const jRusage *ru) {
    if (!ru) return 0;
    return 112 + ru->npids * (4 + xdrsize_procRecord(ru->pidInfo)) + ru->npgids * 8;
}

int xdrsize_jRusageExt_(const jRusageExtension *ext) {
    return ext ? 72 : 0;
}

int xdrsize_flaggedStringEntry(const flaggedStringEntry *e) {
    if (!e) return 0;
    // An absent optional string still counts 8 bytes although nothing is sent for it: a
    // two-character string alone gives 4 + 8 + 8 + 8 = 28.
    return 4 + optStringSize(e->string) + optStringSize(e->optString1) +
           optStringSize(e->optString2);
}

int xdrsize_flaggedStringList(const flaggedStringList *list) {
    if (!list) return 0;
    // The count word is counted too: without it an empty list is estimated below its size.
    int size = 4 + xdrsize_string(list->name);
    // A list whose entries pointer is NULL adds nothing, whatever its count. The 4 added per entry
    // is for its array frame.
    for (int i = 0; i < list->count && list->entries; ++i)
        size += xdrsize_flaggedStringEntry(&list->entries[i]) + 4;
    return size;
}

// ---- other ----

bool_t xdr_shortFieldsRecord(XDR *xdrs, shortFieldsRecord *r) {
    if (xdrs->x_op == XDR_FREE) return TRUE;
    std::int32_t reserved = 0;
    if (!xdr_int(xdrs, &r->value) || !xdr_u_short(xdrs, &r->u16a) || !xdr_u_short(xdrs, &r->u16b) ||
        !xdr_short(xdrs, &r->s16a) || !xdr_short(xdrs, &r->s16b) || !xdr_short(xdrs, &r->s16c) ||
        !xdr_int(xdrs, &reserved))
        return FALSE;
    // The wire word is 0 on encoding whatever the record holds, and the record keeps its value;
    // only decoding stores the word received.
    r->reserved = xdrs->x_op == XDR_DECODE ? reserved : r->reserved;
    return xdr_fourInts(xdrs, r->ints);
}

bool_t xdr_fourIntTextRecord(XDR *xdrs, fourIntTextRecord *r, QRNHeader *hdr) {
    const int version = versionOf(hdr);
    if (xdrs->x_op == XDR_FREE) {
        freeString(&r->varText);
        return TRUE;
    }
    if (xdrs->x_op == XDR_DECODE) {
        // Set to NULL before the fixed fields are read, so a failure among them leaves no stale
        // pointer to free.
        r->varText = nullptr;
        r->extra = 0;  // absent before version 34
    }
    if (!xdr_fourInts(xdrs, r->ints) ||
        !codeFixedString(xdrs, r->shortText, sizeof r->shortText, FOUR_INT_SHORT_MAX) ||
        !codeFixedString(xdrs, r->longText, sizeof r->longText, FOUR_INT_LONG_MAX))
        return FALSE;
    if (version >= 24) {
        // The text exists on the wire from version 24 on. For older peers decoding supplies an
        // allocated empty string, so varText is non-NULL after a successful decode and can be
        // freed the same way.
        if (!xdr_var_string(xdrs, &r->varText)) return FALSE;
    } else if (xdrs->x_op == XDR_DECODE && !(r->varText = strdup(""))) {
        return FALSE;
    }
    if (version >= 34 && !xdr_int(xdrs, &r->extra)) {
        // varText is the only heap memory of the record, so freeing it undoes the partial decode.
        if (xdrs->x_op == XDR_DECODE) freeString(&r->varText);
        return FALSE;
    }
    return TRUE;
}

// ---- key/value pairs ----

const xdrFieldDesc kvPairDesc[] = {
    {0, "key", offsetof(kvPair, key), XDR_SD_SCALAR, &xdrTypeString, nullptr},
    {1, "value", offsetof(kvPair, value), XDR_SD_SCALAR, &xdrTypeString, nullptr},
    {-1, nullptr, sizeof(kvPair), XDR_SD_END, nullptr, nullptr},
};

// The array row's kind 0 names field id 0, numKVP, as its element count, and kvPairDesc describes
// each element. Field ids are what peers match on, so keep them when members are added or moved;
// offsetof follows the structure by itself.
const xdrFieldDesc kvPairListDesc[] = {
    {0, "numKVP", offsetof(kvPairList, numKVP), XDR_SD_SCALAR, &xdrTypeInt, nullptr},
    {1, "array", offsetof(kvPairList, array), 0, nullptr, kvPairDesc},
    {-1, nullptr, sizeof(kvPairList), XDR_SD_END, nullptr, nullptr},
};

bool_t xdr_keyValuePairs(XDR *xdrs, kvPairList *list, QRNHeader *) {
    // The header is not consulted: the metadata sent with the data takes the place of version
    // checks. The stream's direction picks encoding, decoding or freeing.
    return xdr_complex2Default(xdrs, list, kvPairListDesc);
}

}  // namespace qrn
