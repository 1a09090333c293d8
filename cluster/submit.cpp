// The job submission request codec and its element codecs.
#include "cluster/submit.h"

#include <array>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "base/log.h"
#include "net/wyterr.h"

namespace qrn {

namespace {

// Codec name for the log lines of the request itself; xdr_requeueExitValue, xdr_requeue and
// xdr_hostFileInfo log under their own names.
constexpr const char *CODEC = "xdr_submitReq";
// Stored in wyterrno when the record list of field 77 cannot be allocated.
constexpr int WYT_NOMEM = 55;

// Ids of the key-value list that a decoder takes from the overflow set.
constexpr int ACCEPTED_PAIR_IDS[] = {1007, 1008, 1010, 1012, 1013, 1015, 1016,
                                     1017, 1021, 1028, 1030, 1031, 1032, 1033};

// Without a header the current QRN_XDR_VERSION applies, so a decoder then expects the newest
// layout.
int versionOf(const QRNHeader *hdr) {
    return hdr ? hdr->version : QRN_XDR_VERSION;
}

// Returns false so that a caller can log and fail in one return statement. fn names the codec,
// step the call or group of calls that failed.
bool logFail(const char *fn, const char *step) {
    qn_log(LOG_ERR, "%s: %s() failed.", fn, step);
    return false;
}

void freeText(char **sp) {
    std::free(*sp);
    *sp = nullptr;
}

// The count must match the array, since it alone bounds the loop. A NULL array is accepted with
// any count, and both end up reset, so a second call finds nothing to free.
void freeTexts(char ***array, std::int32_t *count) {
    if (*array)
        for (std::int32_t i = 0; i < *count; ++i) std::free((*array)[i]);
    std::free(*array);
    *array = nullptr;
    *count = 0;
}

// A text of a fixed field: at most size - 1 characters; decoding empties the field first.
bool codeBuffer(XDR *xdrs, char *area, int size) {
    // The last byte is kept for the terminator: a field of 64 bytes carries at most 63 characters.
    const int max = size - 1;
    if (xdrs->x_op == XDR_ENCODE) {
        // strnlen returns size only when no terminator lies within the field, so an unterminated
        // field is refused here and never read past its end.
        if (strnlen(area, static_cast<std::size_t>(size)) > static_cast<std::size_t>(max))
            return false;
    } else if (xdrs->x_op == XDR_DECODE) {
        std::memset(area, 0, static_cast<std::size_t>(size));
    } else {
        return true;  // fixed storage is never freed
    }
    // xdr_string gets a non-null pointer, so decoding writes into the field itself instead of
    // allocating. With max = size - 1 the text and its terminator fit exactly.
    char *p = area;
    return xdr_string(xdrs, &p, static_cast<u_int>(max));
}

// A fixed field with an overflow key: encoding sends a long value through the set.
bool codeKeyedBuffer(XDR *xdrs, char *area, int size, VarStringSet *set, int key) {
    // A decoder reads only the inline text here. A long value arrives later in the set, and
    // applyOverflowSet then writes it over this field.
    if (xdrs->x_op != XDR_ENCODE) return codeBuffer(xdrs, area, size);
    if (strnlen(area, static_cast<std::size_t>(size)) >= static_cast<std::size_t>(size))
        return false;
    char *p = area;
    return xdr_longer_string(xdrs, &p, set, key);
}

// A heap text with an overflow key: decoding reads a text of any length.
bool codeKeyedText(XDR *xdrs, char **sp, VarStringSet *set, int key) {
    // The set is used only when encoding. When decoding, a text that was moved to the set replaces
    // the inline one in applyOverflowSet.
    if (xdrs->x_op == XDR_ENCODE) return xdr_longer_string(xdrs, sp, set, key);
    return xdr_var_string(xdrs, sp);
}

// Count and texts of a list (fields 6/7, 65/66). Decoding checks the count against the bytes
// present before it allocates.
bool codeTextList(XDR *xdrs, std::int32_t *count, char ***texts) {
    if (xdrs->x_op == XDR_ENCODE) {
        // A positive count without an array would make the loop below dereference NULL; a negative
        // one would be sent as a count that the decoding branch refuses.
        if (*count < 0 || (*count > 0 && !*texts)) return false;
        if (!xdr_int(xdrs, count)) return logFail(CODEC, "xdr_int");
        for (std::int32_t i = 0; i < *count; ++i)
            if (!xdr_var_string(xdrs, &(*texts)[i])) return logFail(CODEC, "xdr_var_string");
        return true;
    }
    std::int32_t n = 0;
    if (!xdr_int(xdrs, &n)) return logFail(CODEC, "xdr_int");
    // Each text takes at least its 4-byte length word, so a count of 1000 needs 4000 bytes still
    // in the stream. The product is formed in 64 bits and cannot wrap, and a forged count fails
    // before calloc is asked for the memory.
    if (n < 0 || static_cast<std::uint64_t>(n) * 4u > xdrBytesLeft(xdrs)) return false;
    *texts = nullptr;
    *count = 0;
    if (n == 0) return true;
    *texts = static_cast<char **>(std::calloc(static_cast<std::size_t>(n), sizeof(char *)));
    if (!*texts) return logFail(CODEC, "calloc");
    // The count grows with the loop, so after a failure freeTexts visits just the texts that were
    // read.
    for (std::int32_t i = 0; i < n; ++i) {
        if (!xdr_var_string(xdrs, &(*texts)[i])) return logFail(CODEC, "xdr_var_string");
        *count = i + 1;  // on failure the count is what was read
    }
    return true;
}

// Frees both texts of each entry before the array that holds them. Entries that were allocated but
// not yet decoded are zeroed by calloc, so their NULL texts cost nothing.
void freePairEntries(submitReq *req) {
    if (req->f28)
        for (std::int32_t i = 0; i < req->numF28; ++i) {
            freeText(&req->f28[i].textA);
            freeText(&req->f28[i].textB);
        }
    std::free(req->f28);
    req->f28 = nullptr;
    req->numF28 = 0;
}

void freeThreeStrEntries(submitReq *req) {
    if (req->f77)
        for (std::int32_t i = 0; i < req->numF77; ++i) {
            freeText(&req->f77[i].text1);
            freeText(&req->f77[i].text2);
            freeText(&req->f77[i].text3);
        }
    std::free(req->f77);
    req->f77 = nullptr;
    req->numF77 = 0;
}

// The heap text fields of the request.
std::array<char **, 32> textFields(submitReq *req) {
    // releaseRequest frees and fillDefaultTexts fills whatever is listed here. A new heap text
    // field has to be added, and the array size raised, or it would leak and stay NULL after
    // decoding. Texts with a length, a count or a record around them are handled separately in
    // releaseRequest.
    return {&req->f4,  &req->f5,  &req->f8,  &req->f12, &req->f13, &req->f21, &req->f35, &req->f36,
            &req->f37, &req->f40, &req->f41, &req->f42, &req->f43, &req->f45, &req->f46, &req->f47,
            &req->f49, &req->f50, &req->f51, &req->f52, &req->f53, &req->f55, &req->f57, &req->f61,
            &req->f62, &req->f67, &req->f69, &req->f70, &req->f71, &req->f72, &req->f74, &req->f78};
}

// Releases everything the request owns; the fixed fields stay.
void releaseRequest(submitReq *req) {
    // Fields are freed through their addresses, so each pointer in the request becomes NULL as
    // well. The request must have been zeroed or filled before, because any other pointer value
    // would be passed to free.
    for (char **field : textFields(req)) freeText(field);
    freeTexts(&req->f7, &req->numF7);
    freeTexts(&req->f66, &req->numF66);
    freePairEntries(req);
    free_afstokens(&req->f34);
    freeText(&req->f54.data);
    req->f54.len = 0;
    freeText(&req->f68.data);
    req->f68.len = 0;
    std::free(req->f58.entries);
    req->f58 = requeueList{0, nullptr};
    freeValuePairs(&req->f63);
    freeText(&req->f73.text);
    freeHostFileInfo(&req->f75);
    freeThreeStrEntries(req);
}

// The texts a decoder did not receive become ""; field 69 a copy of field 33; field 41 and the
// text of field 73 stay NULL.
bool fillDefaultTexts(submitReq *req) {
    // This has to come before the loop, which would otherwise set field 69 to "". By now the
    // overflow set has been applied, so the copy holds the final text of field 33.
    if (!req->f69 && !(req->f69 = strdup(req->f33))) return false;
    for (char **field : textFields(req)) {
        // Field 41 is recognised by its address in the request, not by its content. Texts that
        // were received are kept.
        if (field == &req->f41 || *field) continue;
        if (!(*field = strdup(""))) return false;
    }
    return true;
}

// Replaces a fixed field by an overflow text; a text that does not fit is refused.
bool replaceBuffer(char *area, int size, const char *text) {
    const std::size_t len = std::strlen(text);
    // Equality is refused too, since the terminator needs a byte: a field of 64 bytes takes 63
    // characters. The refusal fails the whole decode instead of cutting the text.
    if (len >= static_cast<std::size_t>(size)) return false;
    std::memcpy(area, text, len + 1);
    return true;
}

// Moves a heap text into the field. The source becomes NULL, so releasing the set afterwards
// cannot free a string that the request now owns.
void replaceText(char **field, char **text) {
    std::free(*field);
    *field = *text;
    *text = nullptr;
}

// Applies a "<index> <text>" overflow text to text a or b of a list entry; anything else is
// dropped.
bool applyPairText(submitReq *req, int key, const char *s) {
    // Only the first blank separates, so the text may contain blanks itself: "2 a b" puts "a b"
    // into entry 2.
    const char *blank = std::strchr(s, ' ');
    if (!blank) return true;
    int index = -1;
    // The number must fill everything up to the blank. "2x abc" stops at the x and is dropped, and
    // so is " abc", which has no digits at all.
    const auto r = std::from_chars(s, blank, index);
    // The index comes from the message, so it is checked against the decoded list before it is
    // used. Dropping a bad one returns true and decoding goes on; only a failed strdup is an
    // error.
    if (r.ec != std::errc() || r.ptr != blank || index < 0 || index >= req->numF28 || !req->f28)
        return true;
    char *copy = strdup(blank + 1);
    if (!copy) return false;
    char **field = key == SUBMIT_KEY_PAIR_A ? &req->f28[index].textA : &req->f28[index].textB;
    replaceText(field, &copy);
    return true;
}

// Ids outside the table are skipped by applyOverflowSet, although encoding sends whatever ids the
// list holds. A new id therefore has to be added to the table to be received.
bool acceptedPairId(int id) {
    for (int a : ACCEPTED_PAIR_IDS)
        if (a == id) return true;
    return false;
}

// Distributes the decoded set over the request. It runs after the inline fields and the list of
// field 28 were read, because its texts replace theirs. When a key occurs twice, the later pair
// replaces the earlier one.
bool applyOverflowSet(submitReq *req, VarStringSet *set) {
    for (int i = 0; i < set->count; ++i) {
        VarStringPair &p = set->pairs[i];
        if (!p.string) continue;
        bool ok = true;
        switch (p.key) {
            case SUBMIT_KEY_F18:
                ok = replaceBuffer(req->f18, sizeof req->f18, p.string);
                break;
            case SUBMIT_KEY_F19:
                ok = replaceBuffer(req->f19, sizeof req->f19, p.string);
                break;
            case SUBMIT_KEY_F20:
                ok = replaceBuffer(req->f20, sizeof req->f20, p.string);
                break;
            case SUBMIT_KEY_F33:
                ok = replaceBuffer(req->f33, sizeof req->f33, p.string);
                break;
            case SUBMIT_KEY_F22:
                ok = replaceBuffer(req->f22, sizeof req->f22, p.string);
                break;
            case SUBMIT_KEY_F23:
                ok = replaceBuffer(req->f23, sizeof req->f23, p.string);
                break;
            case SUBMIT_KEY_F25:
                ok = replaceBuffer(req->f25, sizeof req->f25, p.string);
                break;
            case SUBMIT_KEY_PAIR_A:
            case SUBMIT_KEY_PAIR_B:
                ok = applyPairText(req, p.key, p.string);
                break;
            case SUBMIT_KEY_F21:
                // Heap fields take the string over from the set, while the fixed fields above copy
                // it and the pair texts and the key-value list duplicate it.
                replaceText(&req->f21, &p.string);
                break;
            case SUBMIT_KEY_F4:
                replaceText(&req->f4, &p.string);
                break;
            case SUBMIT_KEY_F42:
                replaceText(&req->f42, &p.string);
                break;
            case SUBMIT_KEY_F62:
                replaceText(&req->f62, &p.string);
                break;
            default:
                // An unknown key is ignored, so a sender may add keys without making this decoder
                // fail.
                if (acceptedPairId(p.key)) ok = addValuePair(&req->f63, p.key, p.string) == 0;
                break;
        }
        if (!ok) return false;
    }
    return true;
}

bool_t codePairElement(XDR *xdrs, void *entry, void *hdr, void *ctx) {
    return xdr_longStrPairEntry(xdrs, static_cast<longStrPairEntry *>(entry),
                                static_cast<QRNHeader *>(hdr), static_cast<longStrPairCtx *>(ctx));
}

bool_t codeRequeueElement(XDR *xdrs, void *entry, void *, void *) {
    return xdr_requeueExitValue(xdrs, static_cast<requeueExitValue *>(entry));
}

bool_t codeHostInfoElement(XDR *xdrs, void *holder, void *, void *) {
    return xdr_hostFileInfo(xdrs, static_cast<hostFileInfo **>(holder));
}

bool_t codeThreeStrElement(XDR *xdrs, void *rec, void *, void *) {
    return xdr_threeStrInt64Entry(xdrs, static_cast<threeStrInt64Entry *>(rec));
}

// The position where the element at the stream's position ends (decoding), or 0.
u_int elementEnd(XDR *xdrs) {
    const u_int p = xdr_getpos(xdrs);
    u_int len = 0;
    if (!xdr_u_int(xdrs, &len) || !xdr_setpos(xdrs, p)) return 0;
    return p + len;
}

// Codes the list of field 28. The index in the context is what ties an overflow text in the set to
// its entry, so the entries must be coded in array order.
bool codePairList(XDR *xdrs, submitReq *req, QRNHeader *hdr, VarStringSet *set) {
    if (xdrs->x_op == XDR_ENCODE) {
        if (req->numF28 < 0 || (req->numF28 > 0 && !req->f28)) return false;
        if (!xdr_int(xdrs, &req->numF28)) return logFail(CODEC, "xdr_int");
        for (std::int32_t i = 0; i < req->numF28; ++i) {
            longStrPairCtx ctx{i, set, 0};
            if (!xdr_arrayElement(xdrs, &req->f28[i], hdr, codePairElement, &ctx)) return false;
        }
        return true;
    }
    std::int32_t n = 0;
    if (!xdr_int(xdrs, &n)) return logFail(CODEC, "xdr_int");
    // An entry takes at least 16 bytes: its frame, two empty texts and the int.
    if (n < 0 || static_cast<std::uint64_t>(n) * 16u > xdrBytesLeft(xdrs)) return false;
    if (n == 0) return true;
    req->f28 = static_cast<longStrPairEntry *>(
        std::calloc(static_cast<std::size_t>(n), sizeof(longStrPairEntry)));
    if (!req->f28) return logFail(CODEC, "calloc");
    for (std::int32_t i = 0; i < n; ++i) {
        // The count is raised before the entry is read, so a half-read entry is already within the
        // range that releaseRequest frees.
        req->numF28 = i + 1;
        // The end has to be worked out before xdr_arrayElement, which moves the stream past the
        // length word.
        longStrPairCtx ctx{i, set, elementEnd(xdrs)};
        if (!xdr_arrayElement(xdrs, &req->f28[i], hdr, codePairElement, &ctx)) return false;
    }
    return true;
}

// Same scheme as codePairList, but without a set: the three texts of a record always travel
// inline.
bool codeThreeStrList(XDR *xdrs, submitReq *req) {
    if (xdrs->x_op == XDR_ENCODE) {
        if (req->numF77 < 0 || (req->numF77 > 0 && !req->f77)) return false;
        if (!xdr_int(xdrs, &req->numF77)) return logFail(CODEC, "xdr_int");
        for (std::int32_t i = 0; i < req->numF77; ++i)
            if (!xdr_arrayElement(xdrs, &req->f77[i], nullptr, codeThreeStrElement, nullptr))
                return false;
        return true;
    }
    std::int32_t n = 0;
    if (!xdr_int(xdrs, &n)) return logFail(CODEC, "xdr_int");
    // A record takes at least 32 bytes: frame, int, three empty texts, two words, a time.
    if (n < 0 || static_cast<std::uint64_t>(n) * 32u > xdrBytesLeft(xdrs)) return false;
    if (n == 0) return true;
    req->f77 = static_cast<threeStrInt64Entry *>(
        std::calloc(static_cast<std::size_t>(n), sizeof(threeStrInt64Entry)));
    if (!req->f77) {
        wyterrno = WYT_NOMEM;
        return logFail(CODEC, "calloc");
    }
    for (std::int32_t i = 0; i < n; ++i) {
        // Counted before it is read, so that a failed record is still covered by
        // freeThreeStrEntries.
        req->numF77 = i + 1;
        if (!xdr_arrayElement(xdrs, &req->f77[i], nullptr, codeThreeStrElement, nullptr))
            return false;
    }
    return true;
}

// The whole sequence. Encoding writes every field; decoding reads the fields of its version.
bool codeRequest(XDR *xdrs, submitReq *req, QRNHeader *hdr, VarStringSet *set) {
    const bool dec = xdrs->x_op == XDR_DECODE;
    const int version = versionOf(hdr);
    // Answers whether a field group is part of the message. It is true for any version when
    // encoding, so the branches that set defaults for older messages run only when decoding.
    const auto at = [&](int v) { return !dec || version >= v; };

    // Field 1, 5, 8, 11.
    if (!xdr_u_int(xdrs, &req->options) || !xdr_var_string(xdrs, &req->f5) ||
        !xdr_var_string(xdrs, &req->f8) || !xdr_int(xdrs, &req->f11))
        return logFail(CODEC, "xdr_u_int | xdr_var_string | xdr_int");

    // Fields 30, 12, 4, 21, 29, 18, 19, 20.
    if (!codeBuffer(xdrs, req->f30, sizeof req->f30) || !xdr_var_string(xdrs, &req->f12) ||
        !codeKeyedText(xdrs, &req->f4, set, SUBMIT_KEY_F4) ||
        !codeKeyedText(xdrs, &req->f21, set, SUBMIT_KEY_F21) ||
        !codeBuffer(xdrs, req->f29, sizeof req->f29) ||
        !codeKeyedBuffer(xdrs, req->f18, sizeof req->f18, set, SUBMIT_KEY_F18) ||
        !codeKeyedBuffer(xdrs, req->f19, sizeof req->f19, set, SUBMIT_KEY_F19) ||
        !codeKeyedBuffer(xdrs, req->f20, sizeof req->f20, set, SUBMIT_KEY_F20))
        return logFail(CODEC, dec ? "XDR_DECODE:xdr_string | xdr_var_string"
                                  : "XDR_ENCODE:xdr_string | xdr_var_string | xdr_longer_string");

    // Fields 35, 10.
    if (!xdr_var_string(xdrs, &req->f35) || !codeBuffer(xdrs, req->f10, sizeof req->f10))
        return logFail(CODEC, "xdr_var_string | xdr_string");

    // Fields 6/7, 9.
    if (!codeTextList(xdrs, &req->numF7, &req->f7)) return false;
    // Lists of another length are accepted when decoding; xdr_countedInts_ pads or drops to get
    // SUBMIT_NINTS values.
    if (!xdr_countedInts_(xdrs, req->f9, SUBMIT_NINTS)) return logFail(CODEC, "xdr_int");

    // Fields 31, 14, 15, 32, 16, 26, 24.
    if (!xdr_time_t(xdrs, &req->f31) || !xdr_time_t(xdrs, &req->f14) ||
        !xdr_time_t(xdrs, &req->f15) || !xdr_int(xdrs, &req->f32) || !xdr_int(xdrs, &req->f16) ||
        !xdr_int(xdrs, &req->f26) || !xdr_time_t(xdrs, &req->f24))
        return logFail(CODEC, "xdr_int");

    // Fields 17 and 25; older messages have 25 first.
    if (!dec || version >= 21) {
        // This branch also serves every encode. Only in this order does field 25 have an overflow
        // key; in the older order both are plain fixed texts.
        if (!codeBuffer(xdrs, req->f17, sizeof req->f17) ||
            !codeKeyedBuffer(xdrs, req->f25, sizeof req->f25, set, SUBMIT_KEY_F25))
            return logFail(CODEC, "xdr_longer_string");
    } else if (!codeBuffer(xdrs, req->f25, sizeof req->f25) ||
               !codeBuffer(xdrs, req->f17, sizeof req->f17)) {
        return logFail(CODEC, "xdr_longer_string");
    }

    // Field 33.
    if (!codeKeyedBuffer(xdrs, req->f33, sizeof req->f33, set, SUBMIT_KEY_F33))
        return logFail(CODEC, "xdr_longer_string");

    // Fields 27/28, 34.
    if (!codePairList(xdrs, req, hdr, set)) return false;
    // The overflow texts of the pair list are by now in the set when encoding. They go out only
    // with the set itself, further down among the fields of version 17.
    if (!xdr_afstokens(xdrs, &req->f34, hdr)) return false;

    if (at(3) && (!xdr_var_string(xdrs, &req->f36) || !xdr_var_string(xdrs, &req->f37)))
        return logFail(CODEC, "xdr_var_string | xdr_string");
    // Field 41 stays NULL when an older message lacked it; it is then sent as "", so that a
    // decoded request can always be forwarded.
    char noText[] = "";
    char *empty = noText;
    char **f41 = xdrs->x_op == XDR_ENCODE && !req->f41 ? &empty : &req->f41;
    // Messages before version 4 lack field 39, so it takes the value of field 11, which was read
    // at the start of the sequence.
    if (!at(4)) {
        req->f39 = req->f11;
    } else if (!xdr_int(xdrs, &req->f38) || !xdr_int(xdrs, &req->f39) ||
               !xdr_var_string(xdrs, &req->f40) || !xdr_var_string(xdrs, f41)) {
        return logFail(CODEC, "xdr_u_int | xdr_var_string | xdr_int");
    }
    if (at(5)) {
        if (!xdr_var_string(xdrs, &req->f13) ||
            !xdr_longer_string2(xdrs, &req->f42, set, SUBMIT_KEY_F42, SUBMIT_F42_INLINE_MAX) ||
            !xdr_var_string(xdrs, &req->f43) || !xdr_int(xdrs, &req->options2))
            return logFail(CODEC, "xdr_longer_string");
    }
    // The request was zeroed before decoding, so a missing number would read as 0. Fields 44, 48,
    // 56 and 60 get -1 instead, which keeps an absent value apart from a sent 0.
    if (!at(8)) {
        req->f44 = -1;
    } else if (!codeKeyedBuffer(xdrs, req->f22, sizeof req->f22, set, SUBMIT_KEY_F22) ||
               !codeKeyedBuffer(xdrs, req->f23, sizeof req->f23, set, SUBMIT_KEY_F23) ||
               !xdr_int(xdrs, &req->f44)) {
        return logFail(CODEC, "xdr_longer_string");
    }
    if (at(11) && !xdr_var_string(xdrs, &req->f45))
        return logFail(CODEC, "xdr_var_string | xdr_string");
    if (!at(13)) {
        req->f48 = -1;
    } else if (!xdr_var_string(xdrs, &req->f49) || !xdr_var_string(xdrs, &req->f50) ||
               !xdr_var_string(xdrs, &req->f46) || !xdr_var_string(xdrs, &req->f47) ||
               !xdr_int(xdrs, &req->f48)) {
        return logFail(CODEC, "xdr_u_int | xdr_var_string | xdr_int");
    }
    if (at(14) && !xdr_var_string(xdrs, &req->f51))
        return logFail(CODEC, "xdr_var_string | xdr_string");
    if (at(17)) {
        if (!xdr_countedBytes(xdrs, &req->f54) || !xdr_int(xdrs, &req->options3) ||
            !xdr_var_string(xdrs, &req->f52))
            return logFail(CODEC, "xdr_u_int | xdr_var_string | xdr_int");
        // Field 62 and the key-value list have no place of their own in the sequence and travel
        // only as pairs of the set. The version is tested directly because at() is true for every
        // encode.
        if (!dec && versionOf(hdr) >= 23) {
            if (req->f62 && !add_VarStringSet(set, SUBMIT_KEY_F62, req->f62))
                return logFail(CODEC, "add_VarStringSet");
            for (std::int32_t i = 0; req->f63 && i < req->f63->count; ++i)
                if (!add_VarStringSet(set, req->f63->ids[i], req->f63->texts[i]))
                    return logFail(CODEC, "add_VarStringSet");
        }
        // Every keyed field must be coded before this point: an overflow text added to the set
        // later would not be sent any more.
        if (!xdr_VarStringSet(xdrs, set)) return logFail(CODEC, "xdr_int");
        // Applied at once, while later fields are still unread. That works because the keys
        // handled there belong to fields already read or to fields that exist only in the set.
        if (dec && !applyOverflowSet(req, set)) return false;
    }
    // Clears the option bits that the sender's version does not cover. A message of version 22
    // loses the SUBMIT_OPT3_V23 bits but keeps those of SUBMIT_OPT3_V21; one of version 20 loses
    // both.
    if (dec) {
        if (version < 23) req->options3 &= ~SUBMIT_OPT3_V23;
        if (version < 21) req->options3 &= ~SUBMIT_OPT3_V21;
    }
    if (at(18) && !xdr_var_string(xdrs, &req->f53))
        return logFail(CODEC, "xdr_var_string | xdr_string");
    if (!at(19)) {
        req->f56 = -1;
    } else if (!xdr_var_string(xdrs, &req->f55) || !xdr_int(xdrs, &req->f56)) {
        return logFail(CODEC, "xdr_u_int | xdr_var_string | xdr_int");
    }
    if (!at(20)) {
        req->f60 = -1;
    } else if (!xdr_var_string(xdrs, &req->f57) || !xdr_requeue(xdrs, &req->f58, hdr) ||
               !xdr_int(xdrs, &req->f59) || !xdr_int(xdrs, &req->f60)) {
        return logFail(CODEC, "xdr_int");
    }
    if (at(21) && !xdr_var_string(xdrs, &req->f61))
        return logFail(CODEC, "xdr_var_string | xdr_string");
    if (at(25) && !xdr_int(xdrs, &req->f64)) return logFail(CODEC, "xdr_int");
    if (at(26)) {
        if (!codeTextList(xdrs, &req->numF66, &req->f66)) return false;
        if (!xdr_var_string(xdrs, &req->f67) || !xdr_countedBytes(xdrs, &req->f68) ||
            !xdr_var_string(xdrs, &req->f69) || !xdr_var_string(xdrs, &req->f70) ||
            !xdr_var_string(xdrs, &req->f71) || !xdr_var_string(xdrs, &req->f72))
            return logFail(CODEC, "xdr_var_string | xdr_string");
    }
    if (at(27) && !xdr_intTripleStr(xdrs, &req->f73, hdr)) return logFail(CODEC, "xdr_int");
    if (at(30)) {
        if (!xdr_var_string(xdrs, &req->f74)) return logFail(CODEC, "xdr_var_string | xdr_string");
        // The element is the holder, not the record, so that xdr_hostFileInfo can allocate the
        // record or leave the holder NULL for an empty list.
        if (!xdr_arrayElement(xdrs, &req->f75, nullptr, codeHostInfoElement, nullptr)) {
            qn_log(LOG_ERR, "%s: %s() failed, %s.", CODEC, "xdr_arrayElement", "xdr_allocHostInfo");
            return false;
        }
        if (!codeThreeStrList(xdrs, req)) return false;
        if (!xdr_nullableString(xdrs, &req->f78))
            return logFail(CODEC, "xdr_var_string | xdr_string");
    }
    // Comes last, when all fields and overflow texts are in place, so that only texts which are
    // really missing get a default.
    if (dec && !fillDefaultTexts(req)) return logFail(CODEC, "calloc");
    return true;
}

}  // namespace

// Entry point for all three operations. Decoding frees what the request held and zeroes it, so the
// caller must pass a request that was zeroed or filled before, never uninitialised memory. After a
// failed decode the heap parts are released again, while fixed fields may keep what was read.
bool_t xdr_submitReq(XDR *xdrs, submitReq *req, QRNHeader *hdr) {
    if (xdrs->x_op == XDR_FREE) {
        releaseRequest(req);
        return TRUE;
    }
    if (xdrs->x_op == XDR_DECODE) {
        releaseRequest(req);
        std::memset(static_cast<void *>(req), 0, sizeof *req);
    }
    // The set lives for one call only. It collects overflow texts while encoding or receives them
    // while decoding, and is released on success and failure alike.
    VarStringSet set{};
    const bool ok = codeRequest(xdrs, req, hdr, &set);
    free_VarStringSet(&set);
    if (!ok && xdrs->x_op == XDR_DECODE) releaseRequest(req);
    return ok ? TRUE : FALSE;
}

// Encoding always sends exactly fixed values. Decoding accepts any count that the remaining bytes
// can hold and fits it to the array: with fixed = 5, a count of 3 leaves the last two at -1, and a
// count of 7 keeps the first five.
bool_t xdr_countedInts_(XDR *xdrs, std::int32_t *ints, int fixed) {
    if (xdrs->x_op == XDR_FREE) return TRUE;
    std::int32_t n = fixed;
    if (!xdr_int(xdrs, &n)) return FALSE;
    if (xdrs->x_op == XDR_ENCODE) {
        for (int i = 0; i < fixed; ++i)
            if (!xdr_int(xdrs, &ints[i])) return FALSE;
        return TRUE;
    }
    if (n < 0 || static_cast<std::uint64_t>(n) * 4u > xdrBytesLeft(xdrs)) return FALSE;
    for (std::int32_t i = 0; i < n; ++i) {
        std::int32_t v = 0;
        if (!xdr_int(xdrs, &v)) return FALSE;
        // Surplus values are still read, so that the stream stands at the next field afterwards.
        if (i < fixed) ints[i] = v;
    }
    for (int i = n; i < fixed; ++i) ints[i] = -1;
    return TRUE;
}

// ---- element codecs ----

bool_t xdr_longStrPairEntry(XDR *xdrs, longStrPairEntry *entry, QRNHeader *hdr,
                            longStrPairCtx *ctx) {
    switch (xdrs->x_op) {
        case XDR_ENCODE: {
            char *texts[2] = {entry->textA, entry->textB};
            const int keys[2] = {SUBMIT_KEY_PAIR_A, SUBMIT_KEY_PAIR_B};
            char empty[1] = "";
            for (int i = 0; i < 2; ++i) {
                if (!texts[i]) return FALSE;
                char *p = texts[i];
                // A text of SUBMIT_LONG_MAX characters or more goes to the set as "<index>
                // <text>", and an empty text takes its place inline. For entry 2 the set gets "2 "
                // followed by the text, which applyPairText takes apart again.
                if (std::strlen(texts[i]) >= static_cast<std::size_t>(SUBMIT_LONG_MAX)) {
                    // The first snprintf only measures the result; the second writes it into a
                    // buffer with one more byte for the terminator.
                    const int len = std::snprintf(nullptr, 0, "%d %s", ctx->index, texts[i]);
                    char *overflow = static_cast<char *>(std::malloc(std::size_t(len) + 1));
                    if (!overflow) return FALSE;
                    std::snprintf(overflow, std::size_t(len) + 1, "%d %s", ctx->index, texts[i]);
                    const int added = add_VarStringSet(ctx->set, keys[i], overflow);
                    std::free(overflow);
                    if (!added) return FALSE;
                    p = empty;
                }
                if (!xdr_string(xdrs, &p, SUBMIT_LONG_MAX)) return FALSE;
            }
            if (!xdr_int(xdrs, &entry->value)) return FALSE;
            // An empty set of the entry's own, so that a reader of the set finds one.
            VarStringSet own{};
            return xdr_VarStringSet(xdrs, &own);
        }
        case XDR_DECODE: {
            // NULL makes xdr_string allocate the texts. Anything the entry still held would be
            // lost, so it must come in empty, as codePairList provides with calloc.
            entry->textA = entry->textB = nullptr;
            if (!xdr_string(xdrs, &entry->textA, SUBMIT_LONG_MAX) ||
                !xdr_string(xdrs, &entry->textB, SUBMIT_LONG_MAX) || !xdr_int(xdrs, &entry->value))
                break;
            const bool framed = ctx && ctx->end != 0;
            // The entry's own set is optional: it is absent before version 17 and when the entry
            // ends after the int. Without a known end, only an exhausted stream shows that it is
            // missing. Reading it regardless would consume bytes of the next element.
            if (versionOf(hdr) < 17 || (framed && xdr_getpos(xdrs) >= ctx->end) ||
                (!framed && xdrBytesLeft(xdrs) == 0))
                return TRUE;
            VarStringSet own{};
            if (!xdr_VarStringSet(xdrs, &own)) break;
            for (int i = 0; i < own.count; ++i) {
                VarStringPair &p = own.pairs[i];
                // Keys in the entry's own set carry the plain text without an index, so the string
                // is moved over as it is.
                if (p.key == SUBMIT_KEY_PAIR_A) replaceText(&entry->textA, &p.string);
                if (p.key == SUBMIT_KEY_PAIR_B) replaceText(&entry->textB, &p.string);
            }
            free_VarStringSet(&own);
            return TRUE;
        }
        case XDR_FREE:
            break;
    }
    // Reached by XDR_FREE and by a decode that failed; the last line tells the two apart, giving
    // TRUE only for XDR_FREE.
    freeText(&entry->textA);
    freeText(&entry->textB);
    return xdrs->x_op == XDR_FREE;
}

bool_t xdr_requeueExitValue(XDR *xdrs, requeueExitValue *entry) {
    for (std::int32_t &v : entry->values)
        if (!xdr_int(xdrs, &v)) {
            logFail("xdr_requeueExitValue", "xdr_int");
            return FALSE;
        }
    return TRUE;
}

// Codes a counted list of framed exit values. Decoding replaces the list held before, so its
// pointer must be valid or NULL. After a failed decode the list is empty.
bool_t xdr_requeue(XDR *xdrs, requeueList *list, QRNHeader *) {
    const auto freeList = [&] {
        std::free(list->entries);
        list->entries = nullptr;
        list->count = 0;
    };
    switch (xdrs->x_op) {
        case XDR_FREE:
            freeList();
            return TRUE;
        case XDR_ENCODE:
            if (list->count < 0 || (list->count > 0 && !list->entries)) return FALSE;
            if (!xdr_int(xdrs, &list->count)) return FALSE;
            break;
        case XDR_DECODE: {
            std::int32_t n = 0;
            freeList();  // what the list held
            // A framed entry takes 16 bytes.
            if (!xdr_int(xdrs, &n) || n < 0 ||
                static_cast<std::uint64_t>(n) * 16u > xdrBytesLeft(xdrs))
                return FALSE;
            // For an empty list the entries stay NULL, which the encoder accepts together with a
            // count of 0.
            if (n > 0) {
                list->entries = static_cast<requeueExitValue *>(
                    std::calloc(static_cast<std::size_t>(n), sizeof(requeueExitValue)));
                if (!list->entries) return FALSE;
            }
            // Set only once the array exists, so the loop below never runs over a missing one.
            list->count = n;
            break;
        }
    }
    for (std::int32_t i = 0; i < list->count; ++i)
        if (!xdr_arrayElement(xdrs, &list->entries[i], nullptr, codeRequeueElement, nullptr)) {
            qn_log(LOG_ERR, "%s: %s() failed, %s.", "xdr_requeue", "xdr_arrayElement",
                   "xdr_requeueExitValues");
            // Only a decoded list is dropped; when encoding, the entries belong to the caller and
            // stay.
            if (xdrs->x_op == XDR_DECODE) freeList();
            return FALSE;
        }
    return TRUE;
}

void freeHostFileInfo(hostFileInfo **holder) {
    hostFileInfo *info = *holder;
    if (!info) return;
    if (info->hosts)
        for (std::int32_t i = 0; i < info->count; ++i) std::free(info->hosts[i]);
    std::free(info->hosts);
    std::free(info->values);
    std::free(info);
    *holder = nullptr;
}

// The wire form is the count, all host texts, then all ints. A NULL holder and a record with count
// 0 are sent alike as a single 0, and decoding turns that into a NULL holder.
bool_t xdr_hostFileInfo(XDR *xdrs, hostFileInfo **holder) {
    if (xdrs->x_op == XDR_FREE) {
        freeHostFileInfo(holder);
        return TRUE;
    }
    hostFileInfo *info = *holder;
    if (xdrs->x_op == XDR_ENCODE) {
        std::int32_t n = info ? info->count : 0;
        if (n < 0 || (n > 0 && (!info->hosts || !info->values))) return FALSE;
        if (!xdr_int(xdrs, &n)) return FALSE;
        for (std::int32_t i = 0; i < n; ++i)
            if (!xdr_var_string(xdrs, &info->hosts[i])) return FALSE;
        return n == 0 ||
               xdr_vector(xdrs, reinterpret_cast<char *>(info->values), static_cast<u_int>(n),
                          sizeof(std::int32_t), reinterpret_cast<xdrproc_t>(xdr_int));
    }
    // The old record goes first, so a failure further on leaves the holder NULL and not pointing
    // at stale data.
    freeHostFileInfo(holder);  // what the holder held
    std::int32_t n = 0;
    // A host takes at least 4 bytes and its int 4 more.
    if (!xdr_int(xdrs, &n) || n < 0 || static_cast<std::uint64_t>(n) * 8u > xdrBytesLeft(xdrs))
        return FALSE;
    if (n == 0) return TRUE;
    info = static_cast<hostFileInfo *>(std::calloc(1, sizeof(hostFileInfo)));
    if (info) {
        info->hosts =
            static_cast<char **>(std::calloc(static_cast<std::size_t>(n), sizeof(char *)));
        info->values = static_cast<std::int32_t *>(
            std::calloc(static_cast<std::size_t>(n), sizeof(std::int32_t)));
    }
    if (!info || !info->hosts || !info->values) {
        if (info) info->count = 0;
        freeHostFileInfo(&info);
        logFail("xdr_hostFileInfo", "calloc");
        return FALSE;
    }
    // The full count can be set before reading: calloc left unread hosts NULL, so freeHostFileInfo
    // may walk all of them after a failure.
    info->count = n;
    bool ok = true;
    for (std::int32_t i = 0; ok && i < n; ++i) ok = xdr_var_string(xdrs, &info->hosts[i]);
    ok = ok && xdr_vector(xdrs, reinterpret_cast<char *>(info->values), static_cast<u_int>(n),
                          sizeof(std::int32_t), reinterpret_cast<xdrproc_t>(xdr_int));
    // The record is built in a local pointer and handed to the holder only when complete, so a
    // failure frees it here and the caller never sees a partial one.
    if (!ok) {
        freeHostFileInfo(&info);
        return FALSE;
    }
    *holder = info;
    return TRUE;
}

bool_t xdr_threeStrInt64Entry(XDR *xdrs, threeStrInt64Entry *rec) {
    char **texts[3] = {&rec->text1, &rec->text2, &rec->text3};
    // Clears leftover pointers, so that the cleanup below frees only texts read by this call, even
    // if the int already fails.
    if (xdrs->x_op == XDR_DECODE)
        for (char **t : texts) *t = nullptr;
    bool ok = xdrs->x_op == XDR_FREE || xdr_int(xdrs, &rec->value);
    for (char **t : texts) ok = ok && xdr_nullableString(xdrs, t);
    ok = ok && xdr_int64Words(xdrs, &rec->value64) && xdr_time_t(xdrs, &rec->time);
    if (ok && xdrs->x_op != XDR_FREE) return TRUE;
    for (char **t : texts) freeText(t);
    return xdrs->x_op == XDR_FREE;
}

bool_t xdr_intTripleStr(XDR *xdrs, intTripleStr *rec, QRNHeader *) {
    if (xdrs->x_op == XDR_FREE) {
        freeText(&rec->text);
        return TRUE;
    }
    // The old text is freed before the numbers are read, since a count below 1 returns without
    // touching the text again.
    if (xdrs->x_op == XDR_DECODE) freeText(&rec->text);
    if (!xdr_int(xdrs, &rec->first) || !xdr_int(xdrs, &rec->second) || !xdr_int(xdrs, &rec->count))
        return FALSE;
    // The text is on the wire only for a count of at least 1, for encoder and decoder alike. After
    // decoding a smaller count it is NULL.
    if (rec->count < 1) return TRUE;
    return xdr_var_string(xdrs, &rec->text);
}

bool_t xdr_nullableString(XDR *xdrs, char **sp) {
    return xdr_optionalString(xdrs, sp);
}

// ---- 64-bit values ----

void splitInt64Words(std::uint32_t valueLow, std::uint32_t valueHigh, std::int32_t *lowOut,
                     std::int32_t *highOut) {
    // -1 has a form of its own, low -1 and high 0, where the general rule would give a high word
    // of 0x7FFFFFFF. joinInt64Words tests for this pair first.
    if (valueLow == 0xFFFFFFFFu && valueHigh == 0xFFFFFFFFu) {
        *lowOut = -1;
        *highOut = 0;
        return;
    }
    *lowOut = static_cast<std::int32_t>(valueLow);
    *highOut = static_cast<std::int32_t>(valueHigh & 0x7FFFFFFFu);
}

void joinInt64Words(std::int64_t *value, std::int32_t low, std::int32_t high) {
    if (low == -1 && high == 0) {
        *value = -1;
        return;
    }
    // Bit 30 of the 31-bit high word is its sign.
    std::uint64_t hi = static_cast<std::uint32_t>(high) & 0x7FFFFFFFu;
    // Copies the sign into the upper bits. For -2 the words are 0xFFFFFFFE and 0x7FFFFFFF; bit 30
    // is set, so the high part becomes all ones and the result is -2 again.
    if (hi & 0x40000000u) hi |= 0xFFFFFFFF80000000u;
    *value = static_cast<std::int64_t>((hi << 32) | static_cast<std::uint32_t>(low));
}

bool_t xdr_int64Words(XDR *xdrs, std::int64_t *value) {
    // The wire form carries 63 bits with bit 62 as the sign: a value outside would come back
    // changed.
    constexpr std::int64_t kLimit = std::int64_t{1} << 62;
    // For example, 2^62 has the high word 0x40000000, whose bit 30 would be read as a sign and
    // give -2^62. Encoding fails instead.
    if (xdrs->x_op == XDR_ENCODE && (*value < -kLimit || *value >= kLimit)) return FALSE;
    const auto u = static_cast<std::uint64_t>(*value);
    std::int32_t low = 0, high = 0;
    splitInt64Words(static_cast<std::uint32_t>(u), static_cast<std::uint32_t>(u >> 32), &low,
                    &high);
    if (!xdr_int(xdrs, &low) || !xdr_int(xdrs, &high)) return FALSE;
    if (xdrs->x_op == XDR_DECODE) joinInt64Words(value, low, high);
    return TRUE;
}

// ---- the key-value list ----

int addValuePair(valuePairList **holder, int id, const char *text) {
    // Returns 0 on success and -1 when memory runs out. The text is copied, NULL as "", so the
    // caller keeps its own; an id already present gets the new text, which keeps ids unique.
    if (getLogClassMask() & LC_TRACE)
        qn_log(LOG_DEBUG3, "adding value pair with id:%d, value:<%s>", id, text ? text : "");
    // Copied before the list is touched, so a failure here leaves the old text of the id in place.
    char *copy = strdup(text ? text : "");
    if (!copy) return -1;
    valuePairList *list = *holder;
    if (list)
        for (std::int32_t i = 0; i < list->count; ++i)
            if (list->ids[i] == id) {
                std::free(list->texts[i]);
                list->texts[i] = copy;
                return 0;
            }
    if (!list) {
        list = static_cast<valuePairList *>(std::calloc(1, sizeof(valuePairList)));
        if (!list) {
            std::free(copy);
            return -1;
        }
        *holder = list;
    }
    const std::size_t n = static_cast<std::size_t>(list->count) + 1;
    auto *ids = static_cast<std::int32_t *>(std::realloc(list->ids, n * sizeof(std::int32_t)));
    // Each array is stored back as soon as its realloc succeeds, because the old block is gone by
    // then. If the second one fails, the ids array is merely longer than needed and the count
    // still describes the list.
    if (ids) list->ids = ids;
    auto *texts =
        ids ? static_cast<char **>(std::realloc(list->texts, n * sizeof(char *))) : nullptr;
    if (texts) list->texts = texts;
    if (!ids || !texts) {
        std::free(copy);
        return -1;
    }
    list->ids[list->count] = id;
    list->texts[list->count] = copy;
    // Raised last, when both arrays hold the new pair.
    ++list->count;
    return 0;
}

// Returns the list's own string, not a copy: it is valid until the id gets a new text or the list
// is freed. NULL means that the id is absent or there is no list.
const char *findValuePair(const valuePairList *list, int id) {
    if (!list) return nullptr;
    for (std::int32_t i = 0; i < list->count; ++i)
        if (list->ids[i] == id) return list->texts[i];
    return nullptr;
}

// Frees the texts before the array that points to them, and resets the holder so that addValuePair
// can start a new list.
void freeValuePairs(valuePairList **holder) {
    valuePairList *list = *holder;
    if (!list) return;
    for (std::int32_t i = 0; i < list->count; ++i) std::free(list->texts[i]);
    std::free(list->texts);
    std::free(list->ids);
    std::free(list);
    *holder = nullptr;
}

}  // namespace qrn
