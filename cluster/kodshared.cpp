// Codecs of the shared information, shared resource and password records of the load daemon.
#include <rpc/xdr.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "base/error.h"
#include "cluster/kodxdr.h"
#include "conf/resmap.h"
#include "conf/shared.h"
#include "net/header.h"
#include "net/xdr.h"
#include "winnt/auth.h"

namespace qrn {

namespace {

int versionOf(const QRNHeader *hdr) {
    return hdr != nullptr ? hdr->version : QRN_XDR_VERSION;
}

// Keeps a count from the wire from causing an allocation that the bytes left in the stream could
// not fill.
bool fits(const XDR *xdrs, long long n, long long minBytes) {
    return n >= 0 && n * minBytes <= static_cast<long long>(xdrs->x_handy);
}

// A text of wire maximum `max` in a record field of `size` bytes (size <= max): decoding refuses
// a text the field cannot hold with its end, encoding one longer than the wire allows.
bool_t fieldText(XDR *xdrs, char *field, std::size_t size, unsigned max) {
    if (xdrs->x_op == XDR_FREE) return TRUE;
    // Must hold the largest max passed in plus the terminator, as the wire text is taken in whole
    // before its length is compared with the field.
    char scratch[1040];
    if (xdrs->x_op == XDR_ENCODE) {
        std::size_t n = strnlen(field, size);
        // When n equals size there is no terminator within the field, and the text is refused
        // instead of being read past the field's end.
        if (n >= size || n > max) return FALSE;
        std::memcpy(scratch, field, n + 1);
        return kodFixedText_(xdrs, scratch, max);
    }
    if (!kodFixedText_(xdrs, scratch, max)) return FALSE;
    std::size_t n = std::strlen(scratch);
    // With size equal to max, as for the host type names, a text of exactly max bytes passes the
    // wire limit but is refused here, because its terminator would not fit.
    if (n >= size) return FALSE;
    std::memcpy(field, scratch, n + 1);
    return TRUE;
}

bool_t defElement(XDR *xdrs, void *a1, void *a2, void *) {
    return xdr_resourceDef(xdrs, a1, static_cast<QRNHeader *>(a2));
}

}  // namespace

int xdr_resourceDef(XDR *xdrs, void *record, QRNHeader *) {
    auto *d = static_cast<resourceDef *>(record);
    if (xdrs->x_op == XDR_FREE) return TRUE;
    return fieldText(xdrs, d->name, sizeof d->name, QN_NAME_LEN) &&
           fieldText(xdrs, d->des, sizeof d->des, QN_DESC_LEN) && xdr_int(xdrs, &d->valueType) &&
           xdr_int(xdrs, &d->orderType) && xdr_int(xdrs, &d->flags) && xdr_int(xdrs, &d->interval);
}

// Free mode releases just resTable, as the names, factors and references sit in fixed arrays
// inside the record. A failed decode releases the table itself, so the caller needs no free call
// after it.
int xdr_sharedInfo(XDR *xdrs, void *record, QRNHeader *header) {
    auto *s = static_cast<sharedInfo *>(record);
    if (xdrs->x_op == XDR_FREE) {
        std::free(s->resTable);
        s->resTable = nullptr;
        s->nRes = 0;
        return TRUE;
    }
    const int v = versionOf(header);
    const bool decoding = xdrs->x_op == XDR_DECODE;
    int nRes = s->nRes;
    if (decoding) {
        s->resTable = nullptr;
        s->nRes = 0;
    }
    if (!xdr_int(xdrs, &nRes) || nRes < 0) return FALSE;
    if (decoding) {
        // A definition takes nine words at least.
        if (!fits(xdrs, nRes, 36)) return FALSE;
        if (nRes > 0) {
            s->resTable = static_cast<resourceDef *>(
                std::calloc(static_cast<std::size_t>(nRes), sizeof(resourceDef)));
            if (s->resTable == nullptr) {
                qnerrno = QNE_NO_MEM;
                return FALSE;
            }
        }
        s->nRes = nRes;
    } else if (nRes > 0 && s->resTable == nullptr) {
        return FALSE;
    }
    auto fail = [&]() {
        if (decoding) {
            std::free(s->resTable);
            s->resTable = nullptr;
            s->nRes = 0;
        }
        return FALSE;
    };
    for (int i = 0; i < nRes; ++i)
        if (!xdr_arrayElement(xdrs, &s->resTable[i], header, defElement, nullptr)) return fail();
    // Takes dropped type and model names as well as architectures, so QN_ARCH_LEN must not be less
    // than QN_NAME_LEN.
    char scratch[QN_ARCH_LEN + 1];
    // A counted list of names; those beyond the record's room are read into scratch and dropped
    // (an encoder sends only what the record holds). *kept: the names in the record.
    auto names = [&](int *kept, int room, char(*slots)[QN_NAME_LEN], int *onWire) {
        int n = std::min(*kept, room);
        if (!xdr_int(xdrs, &n) || n < 0) return false;
        // A host model takes a name and a factor, 8 bytes at least, and from version 8 also an
        // architecture and a reference, 16 in all; a host type takes just its name. The bound thus
        // covers arrays that are read further down.
        if (decoding && !fits(xdrs, n, slots == s->hostModels ? (v >= 8 ? 16 : 8) : 4))
            return false;
        for (int i = 0; i < n; ++i) {
            if (i < room) {
                if (!fieldText(xdrs, slots[i], QN_NAME_LEN, QN_NAME_LEN)) return false;
            } else if (!kodFixedText_(xdrs, scratch, QN_NAME_LEN)) {
                return false;
            }
        }
        // The record keeps at most room names, but onWire reports the full count, so that the
        // arrays running parallel to the models are read to their end.
        if (decoding) *kept = std::min(n, room);
        *onWire = n;
        return true;
    };
    int wireTypes = 0, wireModels = 0;
    if (!names(&s->nTypes, QN_MAXTYPES, s->hostTypes, &wireTypes) ||
        !names(&s->nModels, QN_MAXMODELS, s->hostModels, &wireModels))
        return fail();
    // The wire has the user index count first, then the index count.
    if (!xdr_int(xdrs, &s->numUsrIndx) || !xdr_int(xdrs, &s->numIndx)) return fail();
    // Runs over the models on the wire, not those kept: if the peer sends 3 more than
    // QN_MAXMODELS, their 3 factors must still be read, or everything after them would be decoded
    // from the wrong place.
    for (int i = 0; i < wireModels; ++i) {
        float f = i < QN_MAXMODELS ? s->cpuFactor[i] : 0.0f;
        if (!xdr_float(xdrs, &f)) return fail();
        if (decoding && i < QN_MAXMODELS) s->cpuFactor[i] = f;
    }
    if (v >= 8) {
        for (int i = 0; i < wireModels; ++i) {
            if (i < QN_MAXMODELS) {
                if (!fieldText(xdrs, s->hostArch[i], QN_ARCH_LEN, QN_ARCH_LEN)) return fail();
            } else if (!kodFixedText_(xdrs, scratch, QN_ARCH_LEN)) {
                return fail();
            }
        }
        for (int i = 0; i < wireModels; ++i) {
            int ref = i < QN_MAXMODELS ? s->modelRefs[i] : 0;
            if (!xdr_int(xdrs, &ref)) return fail();
            if (decoding && i < QN_MAXMODELS) s->modelRefs[i] = ref;
        }
    } else if (decoding) {
        // Records below version 8 carry neither field, so each kept model gets an empty
        // architecture and a reference of 1.
        for (int i = 0; i < s->nModels; ++i) {
            s->hostArch[i][0] = '\0';
            s->modelRefs[i] = 1;
        }
    }
    return TRUE;
}

// ---- shared resources ----

namespace {

// Accepts a null array whatever the count, and leaves resetting the count to the caller.
void freeTexts(char ***arr, int count) {
    for (int i = 0; *arr != nullptr && i < count; ++i) std::free((*arr)[i]);
    std::free(*arr);
    *arr = nullptr;
}

// Callers pass n above zero, since calloc may return null for an empty array and that would be
// reported as lack of memory. The zeroed elements let free mode run over entries that were not
// decoded.
template <class T>
bool allocArray(T **out, int n) {
    *out = static_cast<T *>(std::calloc(static_cast<std::size_t>(n), sizeof(T)));
    if (*out == nullptr) qnerrno = QNE_NO_MEM;
    return *out != nullptr;
}

bool_t instanceElement(XDR *xdrs, void *a1, void *a2, void *) {
    return xdr_resourceInstance(xdrs, a1, static_cast<QRNHeader *>(a2));
}

bool_t resourceElement(XDR *xdrs, void *a1, void *a2, void *) {
    return xdr_sharedResource(xdrs, a1, static_cast<QRNHeader *>(a2));
}

}  // namespace

// A failed decode can leave value set, so the caller has to run free mode after it. numHosts is
// set only once the whole host array is in.
int xdr_resourceInstance(XDR *xdrs, void *record, QRNHeader *) {
    auto *r = static_cast<resourceInstance *>(record);
    if (xdrs->x_op == XDR_FREE) {
        std::free(r->value);
        r->value = nullptr;
        freeTexts(&r->hosts, r->numHosts);
        r->numHosts = 0;
        return TRUE;
    }
    int n = r->numHosts;
    if (xdrs->x_op == XDR_DECODE) {
        r->value = nullptr;
        r->hosts = nullptr;
        r->numHosts = 0;
    }
    if (!xdr_var_string(xdrs, &r->value) || !xdr_int(xdrs, &n) || n < 0) return FALSE;
    if (n == 0) return TRUE;
    if (xdrs->x_op == XDR_ENCODE)
        return r->hosts != nullptr && xdr_stringArray(xdrs, r->hosts, 64, n);
    if (!fits(xdrs, n, 4) || !allocArray(&r->hosts, n)) return FALSE;
    if (!xdr_stringArray(xdrs, r->hosts, 64, n)) {
        std::free(r->hosts);
        r->hosts = nullptr;
        return FALSE;
    }
    r->numHosts = n;
    return TRUE;
}

// Unlike xdr_sharedInfo, a failed decode keeps what it has read so far, and the caller releases it
// by a call in free mode. The pointers and the count are therefore cleared before the first read,
// and free mode goes down into each counted instance.
int xdr_sharedResource(XDR *xdrs, void *record, QRNHeader *header) {
    auto *r = static_cast<sharedResource *>(record);
    if (xdrs->x_op == XDR_FREE) {
        std::free(r->name);
        r->name = nullptr;
        for (int i = 0; r->instances != nullptr && i < r->numInstances; ++i)
            xdr_resourceInstance(xdrs, &r->instances[i], header);
        std::free(r->instances);
        r->instances = nullptr;
        r->numInstances = 0;
        return TRUE;
    }
    int n = r->numInstances;
    if (xdrs->x_op == XDR_DECODE) {
        r->name = nullptr;
        r->instances = nullptr;
        r->numInstances = 0;
    }
    if (!xdr_var_string(xdrs, &r->name) || !xdr_int(xdrs, &n) || n < 0) return FALSE;
    if (xdrs->x_op == XDR_DECODE) {
        // An instance takes three words at least.
        if (!fits(xdrs, n, 12)) return FALSE;
        if (n > 0 && !allocArray(&r->instances, n)) return FALSE;
    } else if (n > 0 && r->instances == nullptr) {
        return FALSE;
    }
    for (int i = 0; i < n; ++i) {
        // Counted first: the frame can fail after the instance decoded.
        if (xdrs->x_op == XDR_DECODE) r->numInstances = i + 1;
        if (!xdr_arrayElement(xdrs, &r->instances[i], header, instanceElement, nullptr))
            return FALSE;
    }
    return TRUE;
}

// The count and value come first, then the framed resources. After a failed decode the caller runs
// free mode, as for a single resource.
int xdr_sharedResReply(XDR *xdrs, void *record, QRNHeader *header) {
    auto *r = static_cast<sharedResReply *>(record);
    if (xdrs->x_op == XDR_FREE) {
        for (int i = 0; r->records != nullptr && i < r->count; ++i)
            xdr_sharedResource(xdrs, &r->records[i], header);
        std::free(r->records);
        r->records = nullptr;
        r->count = 0;
        return TRUE;
    }
    int n = r->count;
    if (xdrs->x_op == XDR_DECODE) {
        r->records = nullptr;
        r->count = 0;
    }
    if (!xdr_int(xdrs, &n) || !xdr_int(xdrs, &r->value) || n < 0) return FALSE;
    if (xdrs->x_op == XDR_DECODE) {
        // A resource takes at least its frame, a name word and an instance count, which makes 3
        // words.
        if (!fits(xdrs, n, 12)) return FALSE;
        if (n > 0 && !allocArray(&r->records, n)) return FALSE;
    } else if (n > 0 && r->records == nullptr) {
        return FALSE;
    }
    for (int i = 0; i < n; ++i) {
        // A record that failed part-way is counted so that free mode releases what it holds.
        if (xdrs->x_op == XDR_DECODE) r->count = i + 1;
        if (!xdr_arrayElement(xdrs, &r->records[i], header, resourceElement, nullptr)) return FALSE;
    }
    return TRUE;
}

// On the wire the count and options precede the names, and the host name comes last.
int xdr_sharedResReq(XDR *xdrs, void *record, QRNHeader *) {
    auto *r = static_cast<sharedResReq *>(record);
    if (xdrs->x_op == XDR_FREE) {
        freeTexts(&r->names, r->count);
        r->count = 0;
        std::free(r->hostName);
        r->hostName = nullptr;
        return TRUE;
    }
    int n = r->count;
    if (xdrs->x_op == XDR_DECODE) {
        r->names = nullptr;
        r->hostName = nullptr;
        r->count = 0;
    }
    if (!xdr_int(xdrs, &n) || !xdr_int(xdrs, &r->options) || n < 0) return FALSE;
    if (xdrs->x_op == XDR_DECODE) {
        if (!fits(xdrs, n, 4)) return FALSE;
        if (n > 0 && !allocArray(&r->names, n)) return FALSE;
    } else if (n > 0 && r->names == nullptr) {
        return FALSE;
    }
    for (int i = 0; i < n; ++i) {
        // Counted before it is read: the slot is still null from calloc, so free mode can pass
        // over it if the read fails.
        if (xdrs->x_op == XDR_DECODE) r->count = i + 1;
        if (!xdr_var_string(xdrs, &r->names[i])) return FALSE;
    }
    return xdr_var_string(xdrs, &r->hostName);
}

// ---- password bodies ----

namespace {

constexpr int PASSWD_FIELD_MAX = 64;

// The length, not a terminator, ends the data, so it may contain zero bytes. On the wire the bytes
// are padded to a multiple of 4: a value of 10 bytes takes 4 + 12 = 16.
bool_t passwdField(XDR *xdrs, int *len, char **data) {
    if (xdrs->x_op == XDR_FREE) {
        std::free(*data);
        *data = nullptr;
        *len = 0;
        return TRUE;
    }
    u_int n = static_cast<u_int>(*len);
    if (xdrs->x_op == XDR_ENCODE) {
        // Checked before anything is written; a null pointer is accepted with length zero.
        if (*len < 0 || *len > PASSWD_FIELD_MAX || (*len > 0 && *data == nullptr)) return FALSE;
        return xdr_u_int(xdrs, &n) && (n == 0 || xdr_opaque(xdrs, *data, n));
    }
    *data = nullptr;
    *len = 0;
    // Both bounds are tested before the allocation. The one extra zeroed byte ends the data as
    // text and gives a length of 0 a non-null buffer of one byte.
    if (!xdr_u_int(xdrs, &n) || n > PASSWD_FIELD_MAX || n > xdrs->x_handy) return FALSE;
    *data = static_cast<char *>(std::calloc(n + 1, 1));
    if (*data == nullptr) {
        qnerrno = QNE_NO_MEM;
        return FALSE;
    }
    if (n > 0 && !xdr_opaque(xdrs, *data, n)) {
        std::free(*data);
        *data = nullptr;
        return FALSE;
    }
    *len = static_cast<int>(n);
    return TRUE;
}

}  // namespace

// A failed decode cleans up after itself, so the caller gets null pointers and has nothing to
// release.
int xdr_passwdReq(XDR *xdrs, void *record, QRNHeader *) {
    auto *p = static_cast<passwdReq *>(record);
    if (xdrs->x_op == XDR_FREE) {
        std::free(p->user);
        p->user = nullptr;
        passwdField(xdrs, &p->firstLen, &p->first);
        passwdField(xdrs, &p->secondLen, &p->second);
        return TRUE;
    }
    if (xdrs->x_op == XDR_DECODE) {
        p->user = nullptr;
        p->first = p->second = nullptr;
    }
    if (xdr_var_string(xdrs, &p->user) && passwdField(xdrs, &p->firstLen, &p->first) &&
        passwdField(xdrs, &p->secondLen, &p->second))
        return TRUE;
    if (xdrs->x_op == XDR_DECODE) {
        // Free mode reads nothing of the stream but x_op here, so the rest of f can stay unset.
        XDR f;
        f.x_op = XDR_FREE;
        xdr_passwdReq(&f, p, nullptr);
    }
    return FALSE;
}

// auth must point to a record before encoding or decoding, and decoding fills it in place; free
// mode accepts a null one. On the wire the body comes before the authentication record.
int xdr_passwdAuthReq(XDR *xdrs, void *record, QRNHeader *header) {
    auto *p = static_cast<passwdAuthReq *>(record);
    if (xdrs->x_op == XDR_FREE) {
        xdr_passwdReq(xdrs, &p->body, header);
        if (p->auth != nullptr) xdr_authRecord(xdrs, p->auth, header);
        return TRUE;
    }
    if (p->auth == nullptr) return FALSE;
    if (!xdr_passwdReq(xdrs, &p->body, header)) return FALSE;
    if (xdr_authRecord(xdrs, p->auth, header)) return TRUE;
    // The body was decoded in full before the authentication record failed, so it is released
    // here.
    if (xdrs->x_op == XDR_DECODE) {
        XDR f;
        f.x_op = XDR_FREE;
        xdr_passwdReq(&f, &p->body, header);
    }
    return FALSE;
}

}  // namespace qrn
