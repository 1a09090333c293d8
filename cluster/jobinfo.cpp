// The field coders of the job information reply and the record codecs they use.
#include "cluster/jobinfo.h"

#include <cstdlib>
#include <cstring>

#include "base/log.h"

namespace qrn {

namespace {

// Encodes, decodes and frees the job information reply one numbered field at a time, through a
// table that pairs field numbers with coders. The stream's x_op selects the mode, and templates
// serve the plain ints, times and texts, while fields with rules of their own have separate
// functions. Many fields live in the held submit request, so field 3, whose coder allocates it,
// has to be decoded before them. Fields 4 and 70 carry the counts for the arrays in fields 5 and
// 71 and must come first. Decoded array counts are checked against the bytes left before memory is
// allocated.
constexpr int KV_F73 = 1025;
constexpr int KV_F79 = 1032;
constexpr int KV_F80 = 1033;

// Without a header the current version is assumed, so version-dependent parts are coded in their
// newest form.
int versionOf(const QRNHeader *hdr) {
    return hdr ? hdr->version : QRN_XDR_VERSION;
}

void freeText(char **sp) {
    std::free(*sp);
    *sp = nullptr;
}

// Reads the count only when there is an array, so a count without texts is accepted. Both are
// reset together, which makes a second call harmless.
void freeTextArray(char ***texts, std::int32_t *count) {
    if (*texts)
        for (std::int32_t i = 0; i < *count; ++i) std::free((*texts)[i]);
    std::free(*texts);
    *texts = nullptr;
    *count = 0;
}

// A text field: decoding frees the value the field held first.
bool_t codeText(XDR *xdrs, char **sp) {
    if (xdrs->x_op == XDR_DECODE) freeText(sp);
    return xdr_var_string(xdrs, sp);
}

// n texts into a new array (decoding checks n against the bytes present); a failure frees what
// was allocated and sets the count to 0. blockSize > 0 decodes each into a block of that size.
bool_t codeTextArray(XDR *xdrs, char ***texts, std::int32_t *count, int blockSize) {
    // A block keeps one byte for the terminator, so a block of 60 takes texts of up to 59
    // characters. -1 selects texts without a fixed limit.
    const int max = blockSize > 0 ? blockSize - 1 : -1;
    switch (xdrs->x_op) {
        case XDR_FREE:
            freeTextArray(texts, count);
            return TRUE;
        case XDR_ENCODE:
            // Refuses a count that the array cannot back. A null text inside the array also fails,
            // in the loop below, after the texts before it have been written.
            if (*count < 0 || (*count > 0 && !*texts)) return FALSE;
            for (std::int32_t i = 0; i < *count; ++i) {
                char *s = (*texts)[i];
                if (!s) return FALSE;
                if (max >= 0 ? !xdr_string(xdrs, &s, static_cast<u_int>(max))
                             : !xdr_var_string(xdrs, &s))
                    return FALSE;
            }
            return TRUE;
        case XDR_DECODE:
            break;
    }
    // Field 4 (70) released the array when it changed the count, so the count is still the
    // number of texts a previous decode left.
    const std::int32_t n = *count;
    // A copy, because freeTextArray sets the count it is given to 0 and n is still needed.
    std::int32_t previous = n;
    freeTextArray(texts, &previous);
    // Each text takes at least its 4-byte length word. A count of 1000 with 2000 bytes left would
    // need 4000 and is refused before any allocation, and the 64-bit product cannot wrap.
    if (n < 0 || static_cast<std::uint64_t>(n) * 4u > xdrBytesLeft(xdrs)) {
        *count = 0;
        return FALSE;
    }
    if (n == 0) return TRUE;
    char **array = static_cast<char **>(std::calloc(static_cast<std::size_t>(n), sizeof(char *)));
    bool ok = array != nullptr;
    for (std::int32_t i = 0; ok && i < n; ++i) {
        if (max >= 0) {
            // The block is allocated first, so xdr_string decodes into it and the text can later
            // grow up to the block size.
            ok = (array[i] = static_cast<char *>(std::calloc(1, std::size_t(blockSize)))) &&
                 xdr_string(xdrs, &array[i], static_cast<u_int>(max));
        } else {
            ok = xdr_var_string(xdrs, &array[i]);
        }
    }
    if (!ok) {
        // Entries not reached are NULL from calloc, so the full count is right even when the first
        // text failed. A failed calloc leaves a null array, which is accepted too.
        std::int32_t all = n;
        freeTextArray(&array, &all);
        *count = 0;
        return FALSE;
    }
    *texts = array;
    return TRUE;
}

template <std::int32_t jobInfoReply::*M>
bool_t codeIntField(XDR *xdrs, jobInfoReply *r, QRNHeader *) {
    return xdrs->x_op == XDR_FREE || xdr_int(xdrs, &(r->*M));
}

template <float jobInfoReply::*M>
bool_t codeFloatField(XDR *xdrs, jobInfoReply *r, QRNHeader *) {
    return xdrs->x_op == XDR_FREE || xdr_float(xdrs, &(r->*M));
}

template <std::time_t jobInfoReply::*M>
bool_t codeTimeField(XDR *xdrs, jobInfoReply *r, QRNHeader *) {
    return xdrs->x_op == XDR_FREE || xdr_time_t(xdrs, &(r->*M));
}

template <std::int64_t jobInfoReply::*M, int Version>
bool_t codeInt64Field(XDR *xdrs, jobInfoReply *r, QRNHeader *hdr) {
    // For a peer older than Version the field is not on the wire: nothing is read or written, and
    // the member keeps its value.
    if (xdrs->x_op == XDR_FREE || versionOf(hdr) < Version) return TRUE;
    return xdr_int64Words(xdrs, &(r->*M));
}

template <char *jobInfoReply::*M, int Version>
bool_t codeTextField(XDR *xdrs, jobInfoReply *r, QRNHeader *hdr) {
    // The version is ignored when freeing, because a text must be released whatever version the
    // header names.
    if (xdrs->x_op != XDR_FREE && versionOf(hdr) < Version) return TRUE;
    return codeText(xdrs, &(r->*M));
}

// Fields of the held request: without a request only free mode succeeds.
template <std::int32_t submitReq::*M>
bool_t codeReqInt(XDR *xdrs, jobInfoReply *r, QRNHeader *) {
    if (xdrs->x_op == XDR_FREE) return TRUE;
    // The request must exist before its fields are decoded. A missing one makes the coder fail
    // instead of creating an empty request.
    return r->req && xdr_int(xdrs, &(r->req->*M));
}

template <std::uint32_t submitReq::*M>
bool_t codeReqUint(XDR *xdrs, jobInfoReply *r, QRNHeader *) {
    if (xdrs->x_op == XDR_FREE) return TRUE;
    return r->req && xdr_u_int(xdrs, &(r->req->*M));
}

template <std::time_t submitReq::*M>
bool_t codeReqTime(XDR *xdrs, jobInfoReply *r, QRNHeader *) {
    if (xdrs->x_op == XDR_FREE) return TRUE;
    return r->req && xdr_time_t(xdrs, &(r->req->*M));
}

template <char *submitReq::*M>
bool_t codeReqText(XDR *xdrs, jobInfoReply *r, QRNHeader *) {
    // Tested before the mode, because even freeing reaches through r->req here.
    if (!r->req) return xdrs->x_op == XDR_FREE;
    return codeText(xdrs, &(r->req->*M));
}

// A text of a fixed field of the request.
template <std::size_t N, char (submitReq::*M)[N]>
bool_t codeReqBuffer(XDR *xdrs, jobInfoReply *r, QRNHeader *) {
    if (xdrs->x_op == XDR_FREE) return TRUE;
    if (!r->req) return FALSE;
    char *area = r->req->*M;
    if (xdrs->x_op == XDR_ENCODE) {
        char *p = area;
        // strnlen equals N when the area has no terminator, and such a text is refused before it
        // could be read past its end.
        return strnlen(area, N) < N && xdr_var_string(xdrs, &p);
    }
    // The area is part of the request and cannot be allocated by the string coder, so the text is
    // decoded into a temporary and copied. A text of N - 1 characters fits with its terminator;
    // one of N does not.
    char *s = nullptr;
    if (!xdr_var_string(xdrs, &s)) return FALSE;
    const std::size_t len = std::strlen(s);
    const bool fits = len < N;
    if (fits) std::memcpy(area, s, len + 1);
    std::free(s);
    return fits;  // a text that does not fit is refused, not cut
}

// ---- the special fields ----

bool_t codeRequestElement(XDR *xdrs, void *req, void *hdr, void *shortForm) {
    // The pointer serves only as a flag: when it is set, the three texts and the time are coded
    // instead of the whole request.
    if (shortForm)
        return xdr_threeStrTimeEntry(xdrs, static_cast<submitReq *>(req),
                                     static_cast<QRNHeader *>(hdr));
    return xdr_submitReq(xdrs, static_cast<submitReq *>(req), static_cast<QRNHeader *>(hdr));
}

// Owns the life of r->req: decoding allocates a zeroed request when there is none and reuses one
// that is there, and freeing releases its contents before the block. A request from a failed
// decode stays in the reply until free mode is run.
bool_t codeF3(XDR *xdrs, jobInfoReply *r, QRNHeader *hdr) {
    bool shortForm = false;
    switch (xdrs->x_op) {
        case XDR_FREE:
            if (r->req) {
                xdr_submitReq(xdrs, r->req, hdr);
                std::free(r->req);
                r->req = nullptr;
            }
            return TRUE;
        case XDR_ENCODE:
            if (!r->req) return FALSE;
            // Encoding picks the form by the reply's own version and decoding by the header's, so
            // the two must fall on the same side of 24 for the element to be read back.
            shortForm = r->version >= 24;
            break;
        case XDR_DECODE:
            shortForm = versionOf(hdr) >= 24;
            if (!r->req && !(r->req = static_cast<submitReq *>(std::calloc(1, sizeof(submitReq)))))
                return FALSE;
            break;
    }
    // Its value is not used; its address tells codeRequestElement to take the short form.
    int marker = 1;
    return xdr_arrayElement(xdrs, r->req, hdr, codeRequestElement, shortForm ? &marker : nullptr);
}

// The count of fields 5 and 71: a decoded count replaces the texts it counted, so that the count
// and the array always agree.
template <std::int32_t jobInfoReply::*Count, char **jobInfoReply::*Texts>
bool_t codeTextCount(XDR *xdrs, jobInfoReply *r, QRNHeader *) {
    if (xdrs->x_op == XDR_FREE) return TRUE;
    // Freed while the old count is still there, since it says how many texts to release. Until the
    // texts field follows, the new count stands beside a null array.
    if (xdrs->x_op == XDR_DECODE) freeTextArray(&(r->*Texts), &(r->*Count));
    return xdr_int(xdrs, &(r->*Count));
}

bool_t codeF5(XDR *xdrs, jobInfoReply *r, QRNHeader *) {
    // Each text gets a block of the same fixed size, while field 71 takes texts of any length.
    return codeTextArray(xdrs, &r->f5, &r->numF5, JOBINFO_F5_BLOCK);
}

bool_t codeF71(XDR *xdrs, jobInfoReply *r, QRNHeader *) {
    return codeTextArray(xdrs, &r->f71, &r->numF71, 0);
}

// A presence word of 0 or 1 goes ahead of the record. Decoding drops the old record first, so a 0
// leaves none, and any other word than 0 or 1 is refused.
bool_t codeF11(XDR *xdrs, jobInfoReply *r, QRNHeader *hdr) {
    if (xdrs->x_op == XDR_FREE) {
        freeTimedStrLists(&r->f11);
        return TRUE;
    }
    std::int32_t present = r->f11 ? 1 : 0;
    if (!xdr_int(xdrs, &present)) return FALSE;
    if (xdrs->x_op == XDR_DECODE) {
        freeTimedStrLists(&r->f11);
        if (present == 0) return TRUE;
        if (present != 1) return FALSE;
        // xdr_timedStrLists expects an existing record to fill and frees it itself when decoding
        // fails, so there is no cleanup here.
        r->f11 = static_cast<timedStrLists *>(std::calloc(1, sizeof(timedStrLists)));
        if (!r->f11) return FALSE;
    }
    return present == 0 || xdr_timedStrLists(xdrs, &r->f11, hdr);
}

bool_t codeF16(XDR *xdrs, jobInfoReply *r, QRNHeader *) {
    if (xdrs->x_op == XDR_FREE) return TRUE;
    // The array has a fixed length known to both sides, so no count is sent.
    for (std::int32_t &v : r->f16)
        if (!xdr_int(xdrs, &v)) return FALSE;
    return TRUE;
}

bool_t codeNameTimesElement(XDR *xdrs, void *entry, void *hdr, void *) {
    return xdr_nameTimesEntry(xdrs, static_cast<nameTimesEntry *>(entry),
                              static_cast<QRNHeader *>(hdr));
}

// Decides which entries go on the wire. The counting loop and the sending loop in codeF33 both ask
// it, which keeps the sent count equal to the entries that follow.
bool sendsNameTimes(const nameTimesEntry &e) {
    return e.name && std::strcmp(e.name, "NULL") != 0 && e.second >= 0;
}

void freeNameTimes(jobInfoReply *r, std::int32_t decoded, QRNHeader *hdr) {
    if (r->f33) {
        // The caller's stream may be in decode mode, so a separate one set to free mode is used;
        // freeing moves no bytes.
        XDR x{};
        x.x_op = XDR_FREE;
        for (std::int32_t i = 0; i < decoded; ++i) xdr_nameTimesEntry(&x, &r->f33[i], hdr);
    }
    std::free(r->f33);
    r->f33 = nullptr;
    r->numF33 = 0;
}

bool_t codeF33(XDR *xdrs, jobInfoReply *r, QRNHeader *hdr) {
    switch (xdrs->x_op) {
        case XDR_FREE:
            freeNameTimes(r, r->numF33, hdr);
            return TRUE;
        case XDR_ENCODE: {
            if (r->numF33 < 0 || (r->numF33 > 0 && !r->f33)) return FALSE;
            std::int32_t n = 0;
            // Counts what will be sent, not what is held. Of three entries with one named "NULL"
            // the count is 2 and two frames follow, so the receiver's array can be shorter than
            // the sender's.
            for (std::int32_t i = 0; i < r->numF33; ++i) n += sendsNameTimes(r->f33[i]) ? 1 : 0;
            if (!xdr_int(xdrs, &n)) return FALSE;
            for (std::int32_t i = 0; i < r->numF33; ++i)
                if (sendsNameTimes(r->f33[i]) &&
                    !xdr_arrayElement(xdrs, &r->f33[i], hdr, codeNameTimesElement, nullptr))
                    return FALSE;
            return TRUE;
        }
        case XDR_DECODE:
            break;
    }
    freeNameTimes(r, r->numF33, hdr);
    std::int32_t n = 0;
    // A framed entry takes at least 24 bytes: frame, empty name, two ints, two low halves.
    if (!xdr_int(xdrs, &n) || n < 0 || static_cast<std::uint64_t>(n) * 24u > xdrBytesLeft(xdrs))
        return FALSE;
    if (n == 0) return TRUE;
    r->f33 = static_cast<nameTimesEntry *>(
        std::calloc(static_cast<std::size_t>(n), sizeof(nameTimesEntry)));
    if (!r->f33) return FALSE;
    for (std::int32_t i = 0; i < n; ++i) {
        // The count takes in the entry being decoded, so it stays in step with the array while the
        // loop runs.
        r->numF33 = i + 1;
        if (!xdr_arrayElement(xdrs, &r->f33[i], hdr, codeNameTimesElement, nullptr)) {
            // A failing entry clears what it released; one that decoded may still overrun its
            // frame, so it is freed with the others.
            freeNameTimes(r, i + 1, hdr);
            return FALSE;
        }
    }
    return TRUE;
}

bool_t codeF43(XDR *xdrs, jobInfoReply *r, QRNHeader *) {
    // The text belongs to the request, so without one there is nothing to free and nothing that
    // could be coded.
    if (!r->req) return xdrs->x_op == XDR_FREE;
    intTripleStr &t = r->req->f73;
    if (xdrs->x_op == XDR_FREE) {
        freeText(&t.text);
        return TRUE;
    }
    if (!xdr_int(xdrs, &t.first) || !xdr_int(xdrs, &t.second) || !xdr_int(xdrs, &t.count))
        return FALSE;
    // The three ints are plain values and are simply overwritten, but the old text must be freed
    // before the new one replaces its pointer.
    if (xdrs->x_op == XDR_DECODE) freeText(&t.text);
    return xdr_optionalString(xdrs, &t.text);  // always sent
}

bool_t codeF52(XDR *xdrs, jobInfoReply *r, QRNHeader *) {
    if (xdrs->x_op == XDR_FREE) return TRUE;
    // Codes a single slot of the array that codeF55 codes as a whole, so when both fields are
    // decoded the later one sets this slot.
    return r->req && xdr_int(xdrs, &r->req->f9[10]);
}

bool_t codeF55(XDR *xdrs, jobInfoReply *r, QRNHeader *) {
    if (xdrs->x_op == XDR_FREE) return TRUE;
    return r->req && xdr_countedInts_(xdrs, r->req->f9, SUBMIT_NINTS);
}

bool_t codeF58(XDR *xdrs, jobInfoReply *r, QRNHeader *hdr) {
    if (xdrs->x_op == XDR_DECODE) {
        // The rusage record and the pairs may hold memory from an earlier decode. They are
        // released with a stream in free mode before the caller's stream fills them again.
        XDR x{};
        x.x_op = XDR_FREE;
        xdr_jRusage1(&x, &r->f58, hdr);
        xdr_complex2Free(&r->f58pairs, kvPairListDesc);
    }
    if (!xdr_jRusage1(xdrs, &r->f58, hdr)) return FALSE;
    if (xdrs->x_op == XDR_FREE) {
        xdr_complex2Free(&r->f58pairs, kvPairListDesc);
        return TRUE;
    }
    // The pairs travel only from version 34 on. For an older peer the list stays empty after
    // decoding, because it was released above.
    return versionOf(hdr) < 34 || xdr_keyValuePairs(xdrs, &r->f58pairs, hdr);
}

bool_t codeF66(XDR *xdrs, jobInfoReply *r, QRNHeader *) {
    if (xdrs->x_op == XDR_FREE) return TRUE;
    // The five values have no count or tags, so their order here is the wire format.
    return xdr_float(xdrs, &r->f66a) && xdr_float(xdrs, &r->f66b) && xdr_float(xdrs, &r->f66c) &&
           xdr_int(xdrs, &r->f66d) && xdr_time_t(xdrs, &r->f66e);
}

// A key-value pair of the request as a one-entry overflow set.
template <int Id>
bool_t codeReqPair(XDR *xdrs, jobInfoReply *r, QRNHeader *) {
    // The pairs belong to the request and are not released by this field.
    if (xdrs->x_op == XDR_FREE) return TRUE;
    if (!r->req) return FALSE;
    VarStringSet set{};
    bool ok = true;
    if (xdrs->x_op == XDR_ENCODE) {
        const char *text = findValuePair(r->req->f63, Id);
        // A request without this pair still sends a set, an empty one, so the field has the same
        // form in both cases.
        ok = (!text || add_VarStringSet(&set, Id, text)) && xdr_VarStringSet(xdrs, &set);
    } else {
        ok = xdr_VarStringSet(xdrs, &set);
        // Only pairs with this field's own key are taken over; other keys in the set are ignored.
        // The set is temporary and is freed below on success and failure alike.
        for (int i = 0; ok && i < set.count; ++i)
            if (set.pairs[i].key == Id)
                ok = addValuePair(&r->req->f63, Id, set.pairs[i].string) == 0;
    }
    free_VarStringSet(&set);
    return ok;
}

// Returns false so that a caller can log and fail in one expression.
bool estFail(const char *primitive, const char *field) {
    qn_log(LOG_ERR, "%s: %s() failed, %s.", "xdr_jobInfoReply_estResults", primitive, field);
    return false;
}

bool_t codeReasonElement(XDR *xdrs, void *entry, void *hdr, void *) {
    return xdr_reasonRefEntry(xdrs, static_cast<reasonRefEntry *>(entry),
                              static_cast<QRNHeader *>(hdr));
}

// Takes the number of entries as an argument because a decode that stopped early passes only those
// it reached. After a failed allocation the entry array is NULL and the number is not used.
void freePendingInfo(pendingReasonInfo **holder, std::int32_t entries) {
    pendingReasonInfo *info = *holder;
    if (!info) return;
    if (info->entries)
        for (std::int32_t i = 0; i < entries; ++i) std::free(info->entries[i].values);
    std::free(info->entries);
    std::free(info);
    *holder = nullptr;
}

bool pendingFail(const char *codec, const char *step) {
    qn_log(LOG_ERR, "%s: %s() failed.", codec, step);
    return false;
}

}  // namespace

// ---- record codecs ----

bool_t xdr_threeStrTimeEntry(XDR *xdrs, submitReq *req, QRNHeader *) {
    // Codes the short form of a request: three texts and a time. Freeing and decoding release only
    // the two allocated texts; the other request fields are left as they are.
    if (xdrs->x_op != XDR_ENCODE) {
        freeText(&req->f4);
        freeText(&req->f5);
        if (xdrs->x_op == XDR_FREE) return TRUE;
        // The whole area is cleared before decoding, so no rest of a longer earlier text stays
        // behind the new one.
        std::memset(req->f30, 0, sizeof req->f30);
    } else if (strnlen(req->f30, sizeof req->f30) >= sizeof req->f30) {
        return FALSE;
    }
    // xdr_string wants the address of a pointer. Since this one is not null, decoding writes into
    // the request's own area, up to SUBMIT_SHORT_MAX characters.
    char *f30 = req->f30;
    if (xdr_var_string(xdrs, &req->f4) && xdr_var_string(xdrs, &req->f5) &&
        xdr_string(xdrs, &f30, SUBMIT_SHORT_MAX) && xdr_time_t(xdrs, &req->f31))
        return TRUE;
    // After a failed decode neither text is kept, even if the first one had arrived complete.
    if (xdrs->x_op == XDR_DECODE) {
        freeText(&req->f4);
        freeText(&req->f5);
    }
    return FALSE;
}

void freeTimedStrLists(timedStrLists **holder) {
    timedStrLists *rec = *holder;
    if (!rec) return;
    freeTextArray(&rec->textsA, &rec->countA);
    freeTextArray(&rec->textsB, &rec->countB);
    freeText(&rec->text);
    std::free(rec);
    *holder = nullptr;
}

bool_t xdr_timedStrLists(XDR *xdrs, timedStrLists **holder, QRNHeader *hdr) {
    timedStrLists *rec = *holder;
    // Encoding and decoding need a record to work on and fail without one; allocating it is the
    // caller's part. Freeing accepts a missing record.
    if (xdrs->x_op == XDR_FREE || !rec) {
        freeTimedStrLists(holder);
        return xdrs->x_op == XDR_FREE;
    }
    // Versions below 25 carry neither the counts nor the lists. Decoding from such a peer gives
    // two empty lists.
    const bool lists = versionOf(hdr) >= 25;
    bool ok = xdr_int(xdrs, &rec->value) && xdr_time_t(xdrs, &rec->timeA) &&
              xdr_time_t(xdrs, &rec->timeB);
    if (xdrs->x_op == XDR_DECODE) {
        // What the record held is released before it is decoded over.
        freeTextArray(&rec->textsA, &rec->countA);
        freeTextArray(&rec->textsB, &rec->countB);
        freeText(&rec->text);
        // Decoded into locals, so that the record shows a count only after both have passed the
        // check. With a = 3 and b = 5 at least 32 bytes must be left.
        std::int32_t a = 0, b = 0;
        if (ok && lists) ok = xdr_int(xdrs, &a) && xdr_int(xdrs, &b);
        // Counts are checked against the bytes present before anything is allocated.
        ok = ok && a >= 0 && b >= 0 &&
             (static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(b)) * 4u <=
                 xdrBytesLeft(xdrs);
        rec->countA = ok ? a : 0;
        rec->countB = ok ? b : 0;
    } else if (ok && lists) {
        ok = xdr_int(xdrs, &rec->countA) && xdr_int(xdrs, &rec->countB);
    }
    // The text sits between the two counts and the two lists, so the counts must already be stored
    // when the lists are coded.
    ok = ok && xdr_var_string(xdrs, &rec->text);
    if (lists) {
        ok = ok && codeTextArray(xdrs, &rec->textsA, &rec->countA, 0) &&
             codeTextArray(xdrs, &rec->textsB, &rec->countB, 0);
    }
    // A failed decode frees the whole record and clears *holder, so the caller is never left with
    // a half-filled one.
    if (!ok && xdrs->x_op == XDR_DECODE) freeTimedStrLists(holder);
    return ok;
}

bool_t xdr_nameTimesEntry(XDR *xdrs, nameTimesEntry *entry, QRNHeader *hdr) {
    const bool withList = versionOf(hdr) >= 24;
    if (xdrs->x_op == XDR_FREE) {
        freeText(&entry->name);
        xdr_flaggedStringList(xdrs, &entry->list, hdr);
        return TRUE;
    }
    if (xdrs->x_op == XDR_DECODE) {
        // The old pointers are dropped without being freed, so the entry must hold nothing when
        // decoding starts. codeF33 passes zeroed entries.
        entry->name = nullptr;
        entry->list = flaggedStringList{0, nullptr, nullptr};
    }
    // Both times are split on the wire: the low halves come here, then the list from version 24
    // on, then the high halves. The order has to stay as it is for the peer to read the entry.
    bool ok = xdr_var_string(xdrs, &entry->name) && xdr_int(xdrs, &entry->first) &&
              xdr_int(xdrs, &entry->second) && xdr_rusage_time_low_half(xdrs, &entry->timeA, hdr) &&
              xdr_rusage_time_low_half(xdrs, &entry->timeB, hdr);
    bool listDecoded = false;
    if (ok && withList) ok = listDecoded = xdr_flaggedStringList(xdrs, &entry->list, hdr);
    ok = ok && xdr_rusage_time_high_half(xdrs, &entry->timeA, hdr) &&
         xdr_rusage_time_high_half(xdrs, &entry->timeB, hdr);
    if (!ok && xdrs->x_op == XDR_DECODE) {
        freeText(&entry->name);
        // The list is freed here only if its own codec succeeded and a later high half failed.
        if (listDecoded) {
            XDR x{};
            x.x_op = XDR_FREE;
            xdr_flaggedStringList(&x, &entry->list, hdr);
        }
    }
    return ok;
}

bool_t xdr_jobInfoReply_estResults(XDR *xdrs, jobInfoReply *reply, QRNHeader *) {
    // Accepts a missing record and clears the pointer, so it serves free mode, the start of a
    // decode and a failed decode.
    const auto release = [&] {
        if (reply->f72) freeText(&reply->f72->estJobAlloc);
        std::free(reply->f72);
        reply->f72 = nullptr;
    };
    if (xdrs->x_op == XDR_FREE) {
        release();
        return TRUE;
    }
    // Says whether a record follows. Decoding treats any value other than 0 as present.
    std::int32_t has = reply->f72 ? 1 : 0;
    if (!xdr_int(xdrs, &has)) return estFail("xdr_int", "hasEstResults");
    if (xdrs->x_op == XDR_DECODE) {
        // Done after the presence word is read but before it is acted on, so a reply without
        // results also removes an older record.
        release();
        if (has == 0) return TRUE;
        reply->f72 = static_cast<estResults *>(std::calloc(1, sizeof(estResults)));
        if (!reply->f72) return estFail("pcc_calloc", "estResults");
    }
    if (has == 0) return TRUE;
    estResults *e = reply->f72;
    bool ok = true;
    if (!xdr_int(xdrs, &e->flag))
        ok = estFail("xdr_int", "flag");
    else if (!xdr_time_t(xdrs, &e->estJobStartTime))
        ok = estFail("xdr_time_t", "estJobStartTime");
    else if (!xdr_var_string(xdrs, &e->estJobAlloc))
        ok = estFail("xdr_var_string", "estJobAlloc");
    else if (!xdr_time_t(xdrs, &e->estStartTime))
        ok = estFail("xdr_time_t", "estStartTime");
    else if (!xdr_time_t(xdrs, &e->estUpdateTime))
        ok = estFail("xdr_time_t", "estUpdateTime");
    // Only a decoded record is dropped on failure. When encoding, the record is the caller's data
    // and stays.
    if (!ok && xdrs->x_op == XDR_DECODE) release();
    return ok;
}

bool_t xdr_reasonRefEntry(XDR *xdrs, reasonRefEntry *entry, QRNHeader *) {
    constexpr const char *CODEC = "xdr_reasonRefEntry";
    if (xdrs->x_op == XDR_FREE) {
        std::free(entry->values);
        entry->values = nullptr;
        entry->count = 0;
        return TRUE;
    }
    if (xdrs->x_op == XDR_ENCODE) {
        if (entry->count < 0 || (entry->count > 0 && !entry->values)) return FALSE;
        if (!xdr_int(xdrs, &entry->count)) return pendingFail(CODEC, "xdr_int");
    } else {
        // The old pointer is overwritten, not freed, so the entry must be empty when decoding
        // starts; the entry array in xdr_pendingReasonInfo comes zeroed from calloc.
        entry->values = nullptr;
        std::int32_t n = 0;
        if (!xdr_int(xdrs, &n)) return pendingFail(CODEC, "xdr_int");
        // Each value takes 4 bytes, so a count of 10 needs 40 bytes left. The count is set to 0 on
        // refusal, because no array goes with it.
        if (n < 0 || static_cast<std::uint64_t>(n) * 4u > xdrBytesLeft(xdrs)) {
            entry->count = 0;
            return FALSE;
        }
        entry->count = n;
        if (n > 0 && !(entry->values = static_cast<std::int32_t *>(
                           std::calloc(static_cast<std::size_t>(n), sizeof(std::int32_t))))) {
            entry->count = 0;
            return pendingFail(CODEC, "calloc");
        }
    }
    // xdr_vector codes the values alone, since their count has already gone out or come in. An
    // empty list skips the call and its null array.
    bool ok =
        entry->count == 0 ||
        xdr_vector(xdrs, reinterpret_cast<char *>(entry->values), static_cast<u_int>(entry->count),
                   sizeof(std::int32_t), reinterpret_cast<xdrproc_t>(xdr_int));
    if (!ok) pendingFail(CODEC, "xdr_vector");
    for (int i = 0; ok && i < 3; ++i)
        if (!xdr_int(xdrs, &entry->ints[i])) ok = pendingFail(CODEC, "xdr_int");
    // Values and count are reset together, so freeing the entry again later finds nothing to
    // release.
    if (!ok && xdrs->x_op == XDR_DECODE) {
        std::free(entry->values);
        entry->values = nullptr;
        entry->count = 0;
    }
    return ok;
}

bool_t xdr_pendingReasonInfo(XDR *xdrs, pendingReasonInfo **holder, QRNHeader *hdr) {
    constexpr const char *CODEC = "xdr_pendingReasonInfo";
    pendingReasonInfo *info = *holder;
    // As with the timed lists, the record must exist for encoding and decoding, while freeing
    // accepts a missing one. A failed decode frees the record and clears *holder.
    if (xdrs->x_op == XDR_FREE || !info) {
        freePendingInfo(holder, info ? info->count : 0);
        return xdrs->x_op == XDR_FREE;
    }
    if (xdrs->x_op == XDR_ENCODE) {
        if (info->count < 0 || (info->count > 0 && !info->entries)) return FALSE;
        if (!xdr_int(xdrs, &info->count)) return pendingFail(CODEC, "xdr_int");
    } else {
        info->entries = nullptr;
        // The 20 bytes used below are a frame word, the count of an empty value list and three
        // ints: 4 + 4 + 12.
        std::int32_t n = 0;
        // A framed entry takes at least 20 bytes.
        if (!xdr_int(xdrs, &n) || n < 0 ||
            static_cast<std::uint64_t>(n) * 20u > xdrBytesLeft(xdrs)) {
            info->count = 0;
            freePendingInfo(holder, 0);
            return pendingFail(CODEC, "xdr_int");
        }
        info->count = n;
        if (n > 0 && !(info->entries = static_cast<reasonRefEntry *>(
                           std::calloc(static_cast<std::size_t>(n), sizeof(reasonRefEntry))))) {
            freePendingInfo(holder, 0);
            return pendingFail(CODEC, "calloc");
        }
    }
    for (std::int32_t i = 0; i < info->count; ++i)
        if (!xdr_arrayElement(xdrs, &info->entries[i], hdr, codeReasonElement, nullptr)) {
            // The entry that failed has already cleared its values, unless it decoded but its
            // frame did not match, so it is freed along with those before it.
            if (xdrs->x_op == XDR_DECODE) freePendingInfo(holder, i + 1);
            return pendingFail(CODEC, "xdr_arrayElement");
        }
    for (std::int32_t &v : info->ints)
        if (!xdr_int(xdrs, &v)) {
            if (xdrs->x_op == XDR_DECODE) freePendingInfo(holder, info->count);
            return pendingFail(CODEC, "xdr_int");
        }
    return TRUE;
}

// Codes one of two forms. A nonzero f78 travels alone; a zero is followed by f78count and, if that
// is positive, by the record. f78count only announces the record, whose entries are counted by a
// field of its own.
bool_t xdr_jobInfoReply_pendingReasonInfo(XDR *xdrs, jobInfoReply *reply, QRNHeader *hdr) {
    constexpr const char *CODEC = "xdr_jobInfoReply_pendingReasonInfo";
    if (xdrs->x_op == XDR_FREE) return xdr_pendingReasonInfo(xdrs, &reply->f78info, hdr);
    if (xdrs->x_op == XDR_DECODE) {
        // Runs before the version test, so a reply from a peer below 34 ends with no record and
        // both numbers at 0 instead of keeping older values.
        XDR x{};
        x.x_op = XDR_FREE;
        xdr_pendingReasonInfo(&x, &reply->f78info, hdr);
        reply->f78 = 0;
        reply->f78count = 0;
    }
    if (versionOf(hdr) < 34) return TRUE;
    // -1 is refused for f78 before anything is written.
    if (xdrs->x_op == XDR_ENCODE && reply->f78 == -1) return pendingFail(CODEC, "xdr_int64");
    if (!xdr_int64Words(xdrs, &reply->f78)) return pendingFail(CODEC, "xdr_int");
    if (reply->f78 != 0) {
        if (xdrs->x_op == XDR_DECODE) reply->f78count = 0;
        return TRUE;
    }
    if (!xdr_int(xdrs, &reply->f78count)) return pendingFail(CODEC, "xdr_int");
    if (reply->f78count <= 0) return TRUE;
    if (xdrs->x_op == XDR_DECODE) {
        // The old record was released above, so this pointer is free to take the new one. If the
        // codec then fails, it releases the block itself.
        reply->f78info =
            static_cast<pendingReasonInfo *>(std::calloc(1, sizeof(pendingReasonInfo)));
        if (!reply->f78info) return pendingFail(CODEC, "calloc");
    } else if (!reply->f78info) {
        return FALSE;  // a count without the information it announces
    }
    return xdr_pendingReasonInfo(xdrs, &reply->f78info, hdr);
}

// clang-format off
const jobInfoFieldCoder jobInfoFieldTab[JOBINFO_NFIELDS] = {
    {0, codeInt64Field<&jobInfoReply::f0, 0>},
    {1, codeIntField<&jobInfoReply::f1>},
    {2, codeTextField<&jobInfoReply::f2, 0>},
    {3, codeF3},
    {4, codeTextCount<&jobInfoReply::numF5, &jobInfoReply::f5>},
    {5, codeF5},
    {6, codeIntField<&jobInfoReply::f6>},
    {7, codeInt64Field<&jobInfoReply::f7, 26>},
    {8, codeTextField<&jobInfoReply::f8, 26>},
    {9, codeIntField<&jobInfoReply::f6>},
    {10, codeIntField<&jobInfoReply::f10>},
    {11, codeF11},
    {12, codeReqInt<&submitReq::f48>},
    {13, codeReqText<&submitReq::f52>},
    {14, codeIntField<&jobInfoReply::f14>},
    {15, codeReqText<&submitReq::f21>},
    {16, codeF16},
    {17, codeFloatField<&jobInfoReply::f17>},
    {18, codeReqBuffer<SUBMIT_LONG_BUF, &submitReq::f33>},
    {19, codeReqText<&submitReq::f12>},
    {20, codeTextField<&jobInfoReply::f8, 0>},
    {21, codeTextField<&jobInfoReply::f21, 0>},
    {22, codeTimeField<&jobInfoReply::f22>},
    {23, codeReqBuffer<SUBMIT_LONG_BUF, &submitReq::f20>},
    {24, codeTimeField<&jobInfoReply::f24>},
    {25, codeIntField<&jobInfoReply::f25>},
    {26, codeTextField<&jobInfoReply::f26, 0>},
    {27, codeTextField<&jobInfoReply::f27, 0>},
    {28, codeIntField<&jobInfoReply::f28>},
    {29, codeIntField<&jobInfoReply::f29>},
    {30, codeTextField<&jobInfoReply::f30, 0>},
    {31, codeTimeField<&jobInfoReply::f31>},
    {32, codeReqBuffer<SUBMIT_SHORT_BUF, &submitReq::f10>},
    {33, codeF33},
    {34, codeFloatField<&jobInfoReply::f34>},
    {35, codeReqBuffer<SUBMIT_LONG_BUF, &submitReq::f18>},
    {36, codeReqText<&submitReq::f49>},
    {37, codeIntField<&jobInfoReply::f37>},
    {38, codeReqText<&submitReq::f62>},
    {39, codeIntField<&jobInfoReply::f39>},
    {40, codeIntField<&jobInfoReply::f40>},
    {41, codeReqInt<&submitReq::f39>},
    {42, codeReqInt<&submitReq::f11>},
    {43, codeF43},
    {44, codeReqUint<&submitReq::options>},
    {45, codeReqInt<&submitReq::options2>},
    {46, codeReqInt<&submitReq::options3>},
    {47, codeReqInt<&submitReq::f64>},
    {48, codeTextField<&jobInfoReply::f48, 0>},
    {49, codeReqBuffer<SUBMIT_LONG_BUF, &submitReq::f19>},
    {50, codeReqText<&submitReq::f55>},
    {51, codeReqText<&submitReq::f35>},
    {52, codeF52},
    {53, codeReqText<&submitReq::f37>},
    {54, codeReqText<&submitReq::f61>},
    {55, codeF55},
    {56, codeReqInt<&submitReq::f56>},
    {57, codeIntField<&jobInfoReply::f57>},
    {58, codeF58},
    {59, codeReqText<&submitReq::f50>},
    {60, codeReqTime<&submitReq::f14>},
    {61, codeReqTime<&submitReq::f15>},
    {62, codeTimeField<&jobInfoReply::f62>},
    {63, codeReqText<&submitReq::f69>},
    {64, codeReqText<&submitReq::f47>},
    {66, codeF66},
    {67, codeIntField<&jobInfoReply::f67>},
    {68, codeReqText<&submitReq::f42>},
    {69, codeReqText<&submitReq::f74>},
    {70, codeTextCount<&jobInfoReply::numF71, &jobInfoReply::f71>},
    {71, codeF71},
    {72, xdr_jobInfoReply_estResults},
    {73, codeReqPair<KV_F73>},
    {74, codeTextField<&jobInfoReply::f74, 0>},
    {75, codeIntField<&jobInfoReply::f75>},
    {76, codeIntField<&jobInfoReply::f76>},
    {77, codeIntField<&jobInfoReply::f77>},
    {78, xdr_jobInfoReply_pendingReasonInfo},
    {79, codeReqPair<KV_F79>},
    {80, codeReqPair<KV_F80>},
};
// clang-format on

}  // namespace qrn
