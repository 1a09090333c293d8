// Codecs of the load request and reply records of the load daemon.
#include <rpc/xdr.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "base/error.h"
#include "cluster/kodxdr.h"
#include "net/header.h"
#include "net/ns.h"
#include "net/xdr.h"
#include "winnt/auth.h"
#include "winnt/identity.h"

namespace qrn {

namespace {

constexpr int RESREQ_KEY = 33;
constexpr int RESREQ_MAX = 512;

int versionOf(const QRNHeader *hdr) {
    return hdr != nullptr ? hdr->version : QRN_XDR_VERSION;
}

// Bounds a count taken from the wire before memory is allocated for it: on a memory stream x_handy
// is the number of bytes left, so n entries of at least minBytes each must still fit. With 100
// bytes left and 12 per entry, 8 entries pass (96) and 9 do not (108).
bool fits(const XDR *xdrs, long long n, long long minBytes) {
    return n >= 0 && n * minBytes <= static_cast<long long>(xdrs->x_handy);
}

bool_t pairElement(XDR *xdrs, void *a1, void *, void *) {
    auto *p = static_cast<nameIntPair *>(a1);
    return kodFixedText_(xdrs, p->name, 64) && xdr_int(xdrs, &p->value);
}

// The entries of the last decode, one block per record kind.
nameIntPair *g_reqEntries = nullptr;
// Kept apart from the request block so that decoding a list leaves the entries of the last decoded
// request valid.
nameIntPair *g_listEntries = nullptr;

// count element-framed entries into *block (decode) or from entries (encode).
bool_t pairs(XDR *xdrs, int count, nameIntPair **entries, nameIntPair **block) {
    // Decoding drops the block of the previous decode first, so entries handed out earlier are
    // dead from here on, even if this decode then fails. Encoding does not touch block, which is
    // why an encoder may pass a null one.
    if (xdrs->x_op == XDR_DECODE) {
        std::free(*block);
        *block = nullptr;
        *entries = nullptr;
        // An entry takes three words at least.
        if (!fits(xdrs, count, 12)) return FALSE;
        if (count == 0) return TRUE;
        *block = static_cast<nameIntPair *>(
            std::calloc(static_cast<std::size_t>(count), sizeof(nameIntPair)));
        if (*block == nullptr) {
            qnerrno = QNE_NO_MEM;
            return FALSE;
        }
        *entries = *block;
    } else if (count > 0 && *entries == nullptr) {
        return FALSE;
    }
    for (int i = 0; i < count; ++i) {
        if (!xdr_arrayElement(xdrs, &(*entries)[i], nullptr, pairElement, nullptr)) {
            // Partly decoded entries are not handed out: the block goes and both pointers are
            // cleared, while an encoder's entries stay as they are.
            if (xdrs->x_op == XDR_DECODE) {
                std::free(*block);
                *block = nullptr;
                *entries = nullptr;
            }
            return FALSE;
        }
    }
    return TRUE;
}

}  // namespace

// The wire order is the count, the resReq text, the entries and, from version 34, a string set.
// Free mode releases resReq alone, since the entries belong to g_reqEntries and last until the
// next request is decoded.
int xdr_loadReq(XDR *xdrs, void *record, QRNHeader *header) {
    auto *r = static_cast<loadReq *>(record);
    if (xdrs->x_op == XDR_FREE) {
        std::free(r->resReq);
        r->resReq = nullptr;
        return TRUE;
    }
    const bool withSet = versionOf(header) >= 34;
    int count = r->count;
    if (!xdr_int(xdrs, &count) || count < 0) return FALSE;
    VarStringSet set{};
    if (xdrs->x_op == XDR_ENCODE) {
        // A null resReq goes out as an empty text.
        char empty[1] = "";
        char *text = r->resReq != nullptr ? r->resReq : empty;
        bool ok = xdr_longer_string2(xdrs, &text, &set, RESREQ_KEY, RESREQ_MAX) != 0;
        // Before version 34 the wire has no place for the set, so a text that put something into
        // it makes the encoding fail instead of going out incomplete.
        ok = ok && (withSet || set.count == 0) && pairs(xdrs, count, &r->entries, nullptr) &&
             (!withSet || xdr_VarStringSet(xdrs, &set));
        free_VarStringSet(&set);
        return ok;
    }
    // Cleared before the first step that can fail, so that a failed decode leaves no stale
    // pointer. The count from the wire stays in the local variable until the entries are in.
    r->count = 0;
    r->resReq = nullptr;
    r->entries = nullptr;
    if (!xdr_longer_string2(xdrs, &r->resReq, &set, RESREQ_KEY, RESREQ_MAX)) return FALSE;
    auto fail = [&]() {
        std::free(r->resReq);
        r->resReq = nullptr;
        std::free(g_reqEntries);
        g_reqEntries = nullptr;
        r->entries = nullptr;
        r->count = 0;
        return FALSE;
    };
    if (!pairs(xdrs, count, &r->entries, &g_reqEntries)) return fail();
    r->count = count;
    if (withSet) {
        if (!xdr_VarStringSet(xdrs, &set)) return fail();
        for (int i = 0; i < set.count; ++i) {
            // A set entry under RESREQ_KEY replaces the text read earlier. Ownership moves to the
            // record, and the set's pointer is cleared so that freeing the set leaves the string
            // alone.
            if (set.pairs[i].key == RESREQ_KEY && set.pairs[i].string != nullptr) {
                std::free(r->resReq);
                r->resReq = set.pairs[i].string;
                set.pairs[i].string = nullptr;
                break;
            }
        }
        free_VarStringSet(&set);
    }
    return TRUE;
}

int xdrsize_loadReq(void *record) {
    auto *r = static_cast<loadReq *>(record);
    // Summed in long long and then clamped: 40,000,000 entries give 2,720,000,000, which an int
    // cannot hold, so 2,147,483,647 is returned. A negative count adds nothing.
    long long size = xdrsize_string(r->resReq) + 4LL + 68LL * (r->count > 0 ? r->count : 0);
    return size > 0x7fffffff ? 0x7fffffff : static_cast<int>(size);
}

int xdr_nameIntPairList(XDR *xdrs, void *record, QRNHeader *) {
    auto *r = static_cast<nameIntPairList *>(record);
    // The entries belong to g_listEntries, so a free call has nothing to release.
    if (xdrs->x_op == XDR_FREE) return TRUE;
    int count = r->count;
    if (!xdr_int(xdrs, &count) || count < 0) return FALSE;
    if (xdrs->x_op == XDR_DECODE) r->count = 0;
    if (!pairs(xdrs, count, &r->entries, &g_listEntries)) return FALSE;
    r->count = count;
    return TRUE;
}

// Both arrays must be in place before the call, also for decoding: status with nIndx / 32 + 2
// words and loads with nIndx floats. With 11 indices that is 2 status words, with 32 it is 3.
// xdr_loadReply sets the pointers before it decodes.
int xdr_hostLoad(XDR *xdrs, hostLoad *load, QRNHeader *, int nIndx) {
    if (xdrs->x_op == XDR_FREE) return TRUE;
    if (nIndx < 0 || load->status == nullptr || (nIndx > 0 && load->loads == nullptr)) return FALSE;
    if (!kodFixedText_(xdrs, load->hostName, 64)) return FALSE;
    for (int i = 0; i < nIndx / 32 + 2; ++i)
        if (!xdr_int(xdrs, &load->status[i])) return FALSE;
    for (int i = 0; i < nIndx; ++i)
        if (!xdr_float(xdrs, &load->loads[i])) return FALSE;
    return TRUE;
}

namespace {

char *g_loadBlock = nullptr;

// The element callback gets one spare pointer, so the header and the index count travel together
// in this struct.
struct loadElem {
    QRNHeader *header;
    int nIndx;
};

bool_t loadElement(XDR *xdrs, void *a1, void *, void *a3) {
    auto *e = static_cast<loadElem *>(a3);
    return xdr_hostLoad(xdrs, static_cast<hostLoad *>(a1), e->header, e->nIndx);
}

}  // namespace

// A decoded reply lives in the single block g_loadBlock. The host records, names and arrays lie
// inside it, stay valid until the next reply is decoded and must not be freed one by one, which is
// why free mode does nothing.
int xdr_loadReply(XDR *xdrs, void *record, QRNHeader *header) {
    auto *r = static_cast<loadReply *>(record);
    if (xdrs->x_op == XDR_FREE) return TRUE;
    const int v = versionOf(header);
    int nHosts = r->nHosts, nIndx = r->nIndx;
    if (!xdr_int(xdrs, &nHosts) || !xdr_int(xdrs, &nIndx) || nHosts < 0 || nIndx < 0) return FALSE;
    if (xdrs->x_op == XDR_DECODE) {
        std::free(g_loadBlock);
        g_loadBlock = nullptr;
        r->nHosts = r->nIndx = 0;
        r->indexNames = nullptr;
        r->loads = nullptr;
        r->value = 0;
        r->value2 = 0;
        // Each name takes a word; each host a frame, a name, its status words and its loads.
        const long long perHost = 4 + 4 + 4LL * (nIndx / 32 + 2) + 4LL * nIndx;
        // The index count is checked first because perHost depends on it. With 11 indices a host
        // takes at least 4 + 4 + 8 + 44 = 60 bytes, so 600 bytes left allow 10 hosts at most.
        if (!fits(xdrs, nIndx, 4) || !fits(xdrs, nHosts, perHost)) return FALSE;
        // There is one pointer more than there are names, left null by calloc, so the list also
        // ends in a null. Each name gets 41 bytes, for 40 characters and the terminator.
        const std::size_t names = (static_cast<std::size_t>(nIndx) + 1) * sizeof(char *) +
                                  static_cast<std::size_t>(nIndx) * 41;
        const std::size_t words = static_cast<std::size_t>(nIndx / 32 + 2) * sizeof(int) +
                                  static_cast<std::size_t>(nIndx) * sizeof(float);
        // The added alignof(hostLoad) bytes leave room for the padding placed before the status
        // words.
        const std::size_t size = static_cast<std::size_t>(nHosts) * (sizeof(hostLoad) + words) +
                                 names + alignof(hostLoad);
        g_loadBlock = static_cast<char *>(std::calloc(1, size));
        if (g_loadBlock == nullptr) {
            qnerrno = QNE_NO_MEM;
            return FALSE;
        }
        // Host records first (aligned), then the name pointers, the names and the words.
        auto *loads = reinterpret_cast<hostLoad *>(g_loadBlock);
        auto **nameArr = reinterpret_cast<char **>(g_loadBlock + nHosts * sizeof(hostLoad));
        char *text = reinterpret_cast<char *>(nameArr + nIndx + 1);
        char *area = text + static_cast<std::size_t>(nIndx) * 41;
        // The 41-byte names can end at an odd address, so area moves up to the next int boundary.
        area +=
            (alignof(int) - reinterpret_cast<std::uintptr_t>(area) % alignof(int)) % alignof(int);
        for (int i = 0; i < nIndx; ++i) nameArr[i] = text + static_cast<std::size_t>(i) * 41;
        for (int i = 0; i < nHosts; ++i) {
            loads[i].status = reinterpret_cast<int *>(area);
            area += static_cast<std::size_t>(nIndx / 32 + 2) * sizeof(int);
            loads[i].loads = reinterpret_cast<float *>(area);
            area += static_cast<std::size_t>(nIndx) * sizeof(float);
        }
        r->indexNames = nameArr;
        r->loads = loads;
        r->nHosts = nHosts;
        r->nIndx = nIndx;
    } else if ((nIndx > 0 && r->indexNames == nullptr) || (nHosts > 0 && r->loads == nullptr)) {
        return FALSE;
    }
    auto fail = [&]() {
        // The record points into the block, so both are reset together; an encoder's record is
        // left alone.
        if (xdrs->x_op == XDR_DECODE) {
            std::free(g_loadBlock);
            g_loadBlock = nullptr;
            *r = loadReply{};
        }
        return FALSE;
    };
    for (int i = 0; i < nIndx; ++i)
        if (r->indexNames[i] == nullptr || !kodFixedText_(xdrs, r->indexNames[i], 40))
            return fail();
    loadElem elem{header, nIndx};
    for (int i = 0; i < nHosts; ++i)
        if (!xdr_arrayElement(xdrs, &r->loads[i], nullptr, loadElement, &elem)) return fail();
    // Versions below 5 and 13 lack these fields; when such a reply is decoded, the zeros set above
    // remain.
    if (v >= 5 && !xdr_int(xdrs, &r->value)) return fail();
    if (v >= 13 && !xdr_u_int(xdrs, &r->value2)) return fail();
    return TRUE;
}

}  // namespace qrn

namespace qrn {

int xdr_userRec(XDR *xdrs, void *record, QRNHeader *header) {
    auto *u = static_cast<userRec *>(record);
    if (xdrs->x_op == XDR_FREE) return TRUE;
    if (!xdr_int(xdrs, &u->value) || !xdr_time_t(xdrs, &u->time) || !xdr_int(xdrs, &u->uid))
        return FALSE;
    // Records below version 9 carry no name, so it is looked up here from the uid, and a failed
    // lookup fails the decode.
    if (xdrs->x_op == XDR_DECODE && versionOf(header) < 9) {
        u->userName[0] = '\0';
        return getQRNUserByUid_(u->uid, u->userName, sizeof u->userName) == 0;
    }
    return kodFixedText_(xdrs, u->userName, 40);
}

// The wire has an authentication record in front of the configuration. The encoder makes it for
// the local host name and fails if it cannot get one.
int xdr_QrnLiveConfAuth(XDR *xdrs, void *record, QRNHeader *header) {
    authRecord auth{};
    if (xdrs->x_op == XDR_ENCODE) {
        char client[] = "user", server[] = "kod";
        kvauthEnv env{};
        env.client = client;
        env.server = server;
        const char *me = qn_getmyhostname2();
        if (me == nullptr || getAuth(&auth, me, &env) < 0) return FALSE;
    }
    if (xdrs->x_op != XDR_FREE) {
        bool ok = xdr_authRecord(xdrs, &auth, header) != 0;
        // A second XDR with just the operation set releases what auth holds, whether the coding
        // succeeded or not.
        XDR f;
        f.x_op = XDR_FREE;
        xdr_authRecord(&f, &auth, header);
        if (!ok) return FALSE;
    }
    return xdr_QrnLiveConf(xdrs, record, header);
}

int xdr_twoFloatArrays(XDR *xdrs, void *record, QRNHeader *) {
    auto *a = static_cast<twoFloatArrays *>(record);
    if (xdrs->x_op == XDR_FREE) return TRUE;
    // The array sizes are fixed by the record type and no count goes over the wire, so changing a
    // size changes the format.
    for (float &f : a->first)
        if (!xdr_float(xdrs, &f)) return FALSE;
    for (float &f : a->second)
        if (!xdr_float(xdrs, &f)) return FALSE;
    return TRUE;
}

int xdr_twoFloatArraysRec(XDR *xdrs, void *record, QRNHeader *header) {
    auto *r = static_cast<twoFloatArraysRec *>(record);
    if (xdrs->x_op == XDR_FREE) return TRUE;
    if (!xdr_int(xdrs, &r->int1) || !xdr_int(xdrs, &r->int2) ||
        !xdr_twoFloatArrays(xdrs, &r->arrays, header))
        return FALSE;
    for (auto &triple : r->triples)
        for (int &n : triple)
            if (!xdr_int(xdrs, &n)) return FALSE;
    return kodFixedText_(xdrs, r->text1, 64) && kodFixedText_(xdrs, r->text2, 64) &&
           kodFixedText_(xdrs, r->text3, 256);
}

int xdr_recordInt(XDR *xdrs, void *record, QRNHeader *) {
    auto *r = static_cast<recordInt *>(record);
    return xdrs->x_op == XDR_FREE || xdr_int(xdrs, &r->value);
}

int xdr_twoStrings(XDR *xdrs, void *record, QRNHeader *) {
    auto *r = static_cast<twoStrings *>(record);
    if (xdrs->x_op == XDR_DECODE) r->text1 = r->text2 = nullptr;
    if (xdrs->x_op == XDR_FREE || !xdr_var_string(xdrs, &r->text1) ||
        !xdr_var_string(xdrs, &r->text2)) {
        // Shared by free mode, which counts as success, and a failed decode, which does not. A
        // failed encode leaves the caller's texts alone.
        if (xdrs->x_op != XDR_ENCODE) {
            std::free(r->text1);
            std::free(r->text2);
            r->text1 = r->text2 = nullptr;
        }
        return xdrs->x_op == XDR_FREE;
    }
    return TRUE;
}

}  // namespace qrn
