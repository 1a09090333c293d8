// One round trip over every shared record codec at every protocol version: the first byte picks
// the version (1 to the current one), the second the codec, the rest are the bytes. What decodes
// must encode again, and decode -> encode -> decode -> encode gives the same bytes twice. A
// difference or a refused encoding ends the run (abort), so that the fuzzer reports it.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "cluster/rusage.h"
#include "net/xdr.h"
#include "winnt/auth.h"

namespace {

using namespace qrn;

// The codec is printed as the raw second byte, not reduced: codec 27 means case 3, since 27 % 24
// is 3.
[[noreturn]] void fail(const char *what, int codec, int version) {
    std::fprintf(stderr, "round trip: %s (codec %d, version %d)\n", what, codec, version);
    std::abort();
}

// Record types whose decoder writes into a caller's buffer.
struct Bounded {
    char buf[300];
    // bs holds the address of this object's own buf. A copied record would still point into the
    // source's buffer, which is why copying is deleted.
    boundedString bs{buf, sizeof buf, 256};
    // With a constructor written out, Bounded{} does not zero buf, so the first byte is set here
    // to make it an empty string.
    Bounded() { buf[0] = '\0'; }
    Bounded(const Bounded &) = delete;
};

template <typename T, typename Fn>
bool decode(Fn codec, const std::vector<char> &in, T *rec, QRNHeader *hdr) {
    // xdrmem_create wants a writable buffer, so the codec works on a copy and the caller's bytes
    // stay intact for the next codec. On false the record may be partly filled, and the caller
    // still has to release it.
    std::vector<char> copy(in);
    XDR x;
    xdrmem_create(&x, copy.data(), static_cast<u_int>(copy.size()), XDR_DECODE);
    bool ok = codec(&x, rec, hdr);
    xdr_destroy(&x);
    return ok;
}

template <typename T, typename Fn>
bool encode(Fn codec, T *rec, QRNHeader *hdr, std::size_t room, std::vector<char> *out) {
    out->assign(room, 0);
    XDR x;
    xdrmem_create(&x, out->data(), static_cast<u_int>(out->size()), XDR_ENCODE);
    bool ok = codec(&x, rec, hdr);
    // The position has to be read before the stream is destroyed. Cutting the buffer to it leaves
    // just the encoded bytes, without the zero filling, so two results can be compared whole; a
    // refused encoding leaves the vector empty.
    out->resize(ok ? xdr_getpos(&x) : 0);
    xdr_destroy(&x);
    return ok;
}

template <typename T, typename Fn>
void release(Fn codec, T *rec, QRNHeader *hdr) {
    XDR x;
    // XDR_FREE makes the codec walk the record and free what it holds. No bytes are read or
    // written, so a null buffer of length zero is enough.
    xdrmem_create(&x, nullptr, 0, XDR_FREE);
    codec(&x, rec, hdr);
    xdr_destroy(&x);
}

// The round trip of one codec over fresh (value-initialised) records.
template <typename T, typename Fn>
void roundTrip(Fn codec, const std::vector<char> &in, int id, int version) {
    // One header serves all the calls below, so anything a codec stores in it is seen by the later
    // ones.
    QRNHeader hdr{};
    hdr.version = static_cast<std::uint8_t>(version);
    // An encoding may be longer than the input it came from. Too little room would look like a
    // refused encoding and abort the run, so the size is generous: 100 input bytes give 8992.
    const std::size_t room = in.size() * 8 + 8192;
    T first{};
    // Arbitrary bytes may well be refused, which is no finding. The decoder may have allocated
    // part of the record before it gave up, so it is released here too.
    if (!decode(codec, in, &first, &hdr)) {
        release(codec, &first, &hdr);
        return;
    }
    std::vector<char> once, twice;
    if (!encode(codec, &first, &hdr, room, &once))
        fail("a decoded record does not encode", id, version);
    release(codec, &first, &hdr);
    // A second, empty record, so that nothing left from the first decoding can hide a field the
    // encoding lost.
    T second{};
    // Here the bytes come from the codec itself, so a refusal counts as an error, unlike the one
    // for the raw input.
    if (!decode(codec, once, &second, &hdr)) fail("its own encoding does not decode", id, version);
    if (!encode(codec, &second, &hdr, room, &twice))
        fail("the second record does not encode", id, version);
    release(codec, &second, &hdr);
    // The comparison is between the two encodings and not with the input, which may hold unread
    // bytes at its end or another form of the same values.
    if (once != twice) fail("the two encodings differ", id, version);
}

// Adapters to one (stream, record, header) form.
template <typename T, bool_t (*F)(XDR *, T *)>
bool_t plain(XDR *x, T *r, QRNHeader *) {
    // The codec is a template argument, so each instance is a function of its own that fits the
    // three-argument call in decode, encode and release; the header is dropped.
    return F(x, r);
}
bool_t boundedPlain(XDR *x, Bounded *b, QRNHeader *) {
    return xdr_boundedString(x, &b->bs);
}
bool_t boundedLong(XDR *x, Bounded *b, QRNHeader *h) {
    return xdr_longStringField(x, &b->bs, h);
}
bool_t request(XDR *x, char **s, QRNHeader *h) {
    return xdr_stringRequest(x, s, h);
}
bool_t lowHalf(XDR *x, std::time_t *t, QRNHeader *h) {
    return xdr_rusage_time_low_half(x, t, h);
}
bool_t highHalf(XDR *x, std::time_t *t, QRNHeader *h) {
    return xdr_rusage_time_high_half(x, t, h);
}
// Wraps the array in a struct, so that roundTrip can treat it as one record; the adapter passes
// the array on as a pointer to its first element.
struct FourInts {
    std::int32_t v[4];
};
bool_t fourInts(XDR *x, FourInts *f, QRNHeader *) {
    return xdr_fourInts(x, f->v);
}
bool_t varSet(XDR *x, VarStringSet *s, QRNHeader *) {
    // Freeing goes to free_VarStringSet instead of the codec, so that release works for this type
    // as for the others.
    if (x->x_op == XDR_FREE) {
        free_VarStringSet(s);
        return TRUE;
    }
    return xdr_VarStringSet(x, s);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size < 2) return 0;
    // The remainder keeps the version between 1 and QRN_XDR_VERSION; a first byte of 0 gives 1.
    const int version = 1 + data[0] % QRN_XDR_VERSION;
    const int id = data[1];
    // With exactly two bytes of input this is empty, and the codecs still run on it.
    const std::vector<char> in(data + 2, data + size);
    // The same version also goes into each header in roundTrip, and the two must agree. The
    // returned value is kept for the restore at the end.
    const int saved = setXdrClientVersion(version);  // the encoder's layout follows the version
    // The divisor must equal the number of cases: a case 24 would not be reached without raising
    // it. Raising it also changes which codec an existing corpus file picks, as byte 24 now means
    // case 0.
    switch (id % 24) {
        case 0:
            roundTrip<authRecord>(xdr_authRecord, in, id, version);
            break;
        case 1:
            roundTrip<jRusage>(xdr_jRusage1, in, id, version);
            break;
        case 2:
            roundTrip<jRusage>(xdr_jRusage2, in, id, version);
            break;
        case 3:
            roundTrip<jRusage>(xdr_jRusage3, in, id, version);
            break;
        case 4:
            roundTrip<jRusageExtension>(xdr_jRusageExtension, in, id, version);
            break;
        case 5:
            roundTrip<flaggedStringList>(xdr_flaggedStringList, in, id, version);
            break;
        case 6:
            roundTrip<kvPairList>(xdr_keyValuePairs, in, id, version);
            break;
        case 7:
            roundTrip<fourIntTextRecord>(xdr_fourIntTextRecord, in, id, version);
            break;
        case 8:
            roundTrip<char *>(request, in, id, version);
            break;
        case 9:
            roundTrip<Bounded>(boundedLong, in, id, version);
            break;
        case 10:
            roundTrip<Bounded>(boundedPlain, in, id, version);
            break;
        case 11:
            roundTrip<char *>(plain<char *, xdr_var_string>, in, id, version);
            break;
        case 12:
            roundTrip<char *>(plain<char *, xdr_optionalString>, in, id, version);
            break;
        case 13:
            roundTrip<lenData>(plain<lenData, xdr_countedBytes>, in, id, version);
            break;
        case 14:
            roundTrip<lenData>(plain<lenData, xdr_passwdBytes>, in, id, version);
            break;
        case 15:
            roundTrip<ktext>(plain<ktext, xdr_ktext>, in, id, version);
            break;
        case 16:
            roundTrip<VarStringSet>(varSet, in, id, version);
            break;
        case 17:
            roundTrip<std::int64_t>(plain<std::int64_t, xdr_int64>, in, id, version);
            break;
        case 18:
            roundTrip<std::int32_t>(plain<std::int32_t, xdr_intAs64>, in, id, version);
            break;
        case 19:
            roundTrip<std::time_t>(lowHalf, in, id, version);
            break;
        case 20:
            roundTrip<std::time_t>(highHalf, in, id, version);
            break;
        case 21:
            roundTrip<rusageRec>(plain<rusageRec, xdr_rusageRec>, in, id, version);
            break;
        case 22:
            roundTrip<flaggedStringEntry>(plain<flaggedStringEntry, xdr_flaggedStringEntry>, in, id,
                                          version);
            break;
        case 23:
            roundTrip<shortFieldsRecord>(plain<shortFieldsRecord, xdr_shortFieldsRecord>, in, id,
                                         version);
            break;
    }
    // There is only a default, so this block runs for every id, over the same bytes from their
    // start. A failure here reports the id of the codec chosen above, so that number does not tell
    // which of these records failed.
    switch (id % 24) {  // the small fixed-size ones ride along on every input
        default:
            roundTrip<FourInts>(fourInts, in, id, version);
            roundTrip<jRusagePid>(plain<jRusagePid, xdr_procRecord>, in, id, version);
            roundTrip<std::time_t>(plain<std::time_t, xdr_time_t>, in, id, version);
            roundTrip<float>(plain<float, xdr_floatValue>, in, id, version);
            roundTrip<std::uint16_t>(plain<std::uint16_t, xdr_portNumber>, in, id, version);
            roundTrip<std::uint32_t>(plain<std::uint32_t, xdr_ipv4Addr>, in, id, version);
    }
    // The setting outlives the call, so it is put back before the next input runs in the same
    // process.
    setXdrClientVersion(saved);
    return 0;
}
