// Codecs of the host information, decision request and cluster load records of the load daemon.
#include <arpa/inet.h>
#include <rpc/xdr.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>

#include "base/error.h"
#include "base/log.h"
#include "cluster/kodxdr.h"
#include "cluster/topo.h"
#include "net/header.h"
#include "net/sockaddr.h"
#include "net/xdr.h"

namespace qrn {

namespace {

// Bytes one table name occupies in a decoded block: KOD_NAMELEN characters plus the terminating
// NUL.
constexpr unsigned NAME_SLOT = KOD_NAMELEN + 1;

// The codecs gate their optional fields on this version. Without a header the record is taken to
// be in the QRN_XDR_VERSION layout, so both ends must agree on passing one.
int versionOf(const QRNHeader *hdr) {
    return hdr != nullptr ? hdr->version : QRN_XDR_VERSION;
}

// True when n items of at least `minBytes` each can still follow in the stream.
bool fits(const XDR *xdrs, long long n, long long minBytes) {
    // The product is formed in long long, so a count near the int maximum does not wrap before it
    // is compared with x_handy, the bytes left in the stream. Decoders call this before
    // allocating, which keeps a bad count from asking for more memory than the message could fill.
    return n >= 0 && n * minBytes <= static_cast<long long>(xdrs->x_handy);
}

// A text of wire maximum `max` held in a char * that points to an area of max + 1 bytes (decode
// writes into the area; encode refuses NULL).
bool_t areaText(XDR *xdrs, char *area, unsigned max) {
    // A NULL area is refused in both directions, since a decode has nowhere to write and an encode
    // nothing to read.
    if (area == nullptr) return FALSE;
    return kodFixedText_(xdrs, area, max);
}

// Codes n consecutive ints in the direction of the stream. With n at 0 the pointer is never
// touched, so an absent bit set may be NULL.
bool_t intWords(XDR *xdrs, int *words, int n) {
    for (int i = 0; i < n; ++i)
        if (!xdr_int(xdrs, &words[i])) return FALSE;
    return TRUE;
}

// ---- information tables: the names of the last decode live here ----
char *g_tablesBlock = nullptr;

}  // namespace

namespace {

// The tables codec; a decode frees *owner and leaves its new name block there.
int codeTables(XDR *xdrs, infoTables *t, char **owner);

}  // namespace

// The decoded names live in one static block shared by the callers of this codec. The next decode
// through here frees it, so names needed longer must be copied. xdr_clusterRec avoids this by
// giving codeTables an owner pointer of its own.
int xdr_infoTables(XDR *xdrs, void *record, QRNHeader *) {
    return codeTables(xdrs, static_cast<infoTables *>(record), &g_tablesBlock);
}

namespace {

// The wire order is three counts, resource names, type names, model names, then one factor per
// model. A decode builds one allocation holding the resNames pointer array followed by fixed-size
// name slots, and makes the table's pointers refer into it. Freeing *owner therefore releases the
// names together.
int codeTables(XDR *xdrs, infoTables *t, char **owner) {
    if (xdrs->x_op == XDR_FREE) return TRUE;
    if (xdrs->x_op == XDR_ENCODE) {
        // Types and models are cut to the size of the record's fixed arrays, and the cut counts
        // are the ones sent, so counts and names agree on the wire. resNames is a pointer to an
        // outside array and has no such bound.
        int nRes = t->nRes, nTypes = std::min(t->nTypes, KOD_MAXTYPES);
        int nModels = std::min(t->nModels, KOD_MAXMODELS);
        if (nRes < 0 || nTypes < 0 || nModels < 0 || (nRes > 0 && t->resNames == nullptr))
            return FALSE;
        if (!xdr_int(xdrs, &nRes) || !xdr_int(xdrs, &nTypes) || !xdr_int(xdrs, &nModels))
            return FALSE;
        for (int i = 0; i < nRes; ++i)
            if (!areaText(xdrs, t->resNames[i], KOD_NAMELEN)) return FALSE;
        for (int i = 0; i < nTypes; ++i)
            if (!areaText(xdrs, t->typeNames[i], KOD_NAMELEN)) return FALSE;
        for (int i = 0; i < nModels; ++i)
            if (!areaText(xdrs, t->modelNames[i], KOD_NAMELEN)) return FALSE;
        for (int i = 0; i < nModels; ++i)
            if (!xdr_float(xdrs, &t->cpuFactors[i])) return FALSE;
        return TRUE;
    }
    int nRes = 0, nTypes = 0, nModels = 0;
    // The counts are cleared before anything is read, so a decode that fails part way leaves a
    // table that reads as empty.
    t->nRes = t->nTypes = t->nModels = 0;
    t->resNames = nullptr;
    if (!xdr_int(xdrs, &nRes) || !xdr_int(xdrs, &nTypes) || !xdr_int(xdrs, &nModels)) return FALSE;
    // Every name takes a word at least, every model a second one for its factor.
    if (nRes < 0 || nTypes < 0 || nModels < 0 ||
        !fits(xdrs, static_cast<long long>(nRes) + nTypes + 2LL * nModels, 4))
        return FALSE;
    // This ends the life of the names from the previous decode with the same owner. *owner stays
    // NULL until the new block is complete, so the failure path can free the block without leaving
    // a stale pointer behind.
    std::free(*owner);
    *owner = nullptr;
    // The stream may carry more types or models than the record can hold. The surplus is still
    // read, into scratch, because skipping it would leave the stream in the middle of a name and
    // garble what follows.
    const int keptTypes = std::min(nTypes, KOD_MAXTYPES);
    const int keptModels = std::min(nModels, KOD_MAXMODELS);
    // For 2 resources, 3 types and 1 model, all within the limits, the block holds 2 pointers
    // followed by 6 slots of NAME_SLOT bytes. Surplus names get no slot.
    const std::size_t names = static_cast<std::size_t>(nRes) + keptTypes + keptModels;
    const std::size_t pointers = static_cast<std::size_t>(nRes) * sizeof(char *);
    // The extra byte keeps the size above zero for empty tables, where calloc(1, 0) could return
    // NULL and be mistaken for lack of memory.
    char *block = static_cast<char *>(std::calloc(1, pointers + names * NAME_SLOT + 1));
    if (block == nullptr) {
        qnerrno = QNE_NO_MEM;
        return FALSE;
    }
    // The pointers come first because the start of a calloc block is aligned for them; the
    // character slots after them need no alignment.
    auto **resNames = reinterpret_cast<char **>(block);
    char *slot = block + pointers;
    char scratch[NAME_SLOT];
    // Names already stored point into the block, so they are cleared when it is freed. The counts
    // are still 0 at this point.
    auto fail = [&]() {
        std::free(block);
        t->resNames = nullptr;
        std::fill(std::begin(t->typeNames), std::end(t->typeNames), nullptr);
        std::fill(std::begin(t->modelNames), std::end(t->modelNames), nullptr);
        return FALSE;
    };
    for (int i = 0; i < nRes; ++i, slot += NAME_SLOT) {
        resNames[i] = slot;
        if (!kodFixedText_(xdrs, slot, KOD_NAMELEN)) return fail();
    }
    for (int i = 0; i < nTypes; ++i) {
        char *to = i < keptTypes ? slot : scratch;
        if (!kodFixedText_(xdrs, to, KOD_NAMELEN)) return fail();
        // The slot advances only for a kept name, which keeps the slots used in step with the
        // number allocated.
        if (i < keptTypes) {
            t->typeNames[i] = slot;
            slot += NAME_SLOT;
        }
    }
    for (int i = 0; i < nModels; ++i) {
        char *to = i < keptModels ? slot : scratch;
        if (!kodFixedText_(xdrs, to, KOD_NAMELEN)) return fail();
        if (i < keptModels) {
            t->modelNames[i] = slot;
            slot += NAME_SLOT;
        }
    }
    // The factors follow after the last model name, one for each name sent and not just for each
    // kept, so the loop runs to nModels and drops the surplus.
    for (int i = 0; i < nModels; ++i) {
        float f = 0;
        if (!xdr_float(xdrs, &f)) return fail();
        if (i < keptModels) t->cpuFactors[i] = f;
    }
    // Entries past the kept counts may still point into the block freed above, so they are
    // cleared.
    for (int i = keptTypes; i < KOD_MAXTYPES; ++i) t->typeNames[i] = nullptr;
    for (int i = keptModels; i < KOD_MAXMODELS; ++i) t->modelNames[i] = nullptr;
    *owner = block;
    // With no resources the array would have no entries, and the record says so with NULL. The
    // counts are set last, once the names they cover are in place.
    t->resNames = nRes > 0 ? resNames : nullptr;
    t->nRes = nRes;
    t->nTypes = keptTypes;
    t->nModels = keptModels;
    return TRUE;
}

}  // namespace

// ---- short host records ----

unsigned packHostTypeWord(int typeIndex, bool hasWindows, int version) {
    // An index that is negative or above the limit becomes the limit itself. At version 5, index
    // 40 is sent as 25, and with the windows flag as 0x8019.
    const int limit = version < 6 ? 25 : KOD_MAXTYPES;
    int t = (typeIndex < 0 || typeIndex > limit) ? limit : typeIndex;
    unsigned word = static_cast<unsigned>(t) % 32768u;
    // Bit 15 is kept for the flag, which is why the index is reduced to 15 bits first. In the full
    // word codeHost builds, it becomes bit 31.
    if (hasWindows) word |= 0x8000u;
    return word;
}

// Clamps as packHostTypeWord does, with a limit that grew twice: at version 5, index 31 is sent as
// 30, while from version 18 on KOD_MAXMODELS applies. There is no flag bit here, as the model has
// the low 16 bits to itself.
unsigned packHostModel(int modelIndex, int version) {
    const int limit = version < 6 ? 30 : version < 18 ? KOD_MAXTYPES : KOD_MAXMODELS;
    return static_cast<unsigned>((modelIndex < 0 || modelIndex > limit) ? limit : modelIndex);
}

namespace {

// With `ownBits` a decode allocates the host's two bit sets from the word count it reads (at most
// resWordsCap words), once the stream is seen to hold them; the caller frees resBits. Without
// it the decode fills the areas the record points to.
bool_t codeHost(XDR *xdrs, shortHInfo *h, QRNHeader *hdr, int numIndx, bool withTopo,
                bool ownBits) {
    if (xdrs->x_op == XDR_FREE) return TRUE;
    // The version decides which fields are present. Encoder and decoder run the same statements,
    // so a field added here must keep its place and its version test in both directions.
    const int v = versionOf(hdr);
    if (numIndx < 0 || !kodFixedText_(xdrs, h->hostName, 64)) return FALSE;
    unsigned typeModel = 0, limits = 0;
    bool windows = false;
    if (xdrs->x_op == XDR_ENCODE) {
        // A windows text of "-" or NULL counts as none. Only the flag is sent then, and the
        // decoder puts the "-" back.
        windows = h->windows != nullptr && std::strcmp(h->windows, "-") != 0;
        // Type and flag take the high half, the model the low half: type 3 with windows and model
        // 7 give 0x80030007.
        typeModel =
            packHostTypeWord(h->typeIndex, windows, v) << 16 | packHostModel(h->modelIndex, v);
        // Two limits share one word with 16 bits each. A value outside 0 to 65535 would spill into
        // its neighbour or lose bits, so the encode fails instead.
        if (h->limits[0] < 0 || h->limits[0] > 0xffff || h->limits[1] < 0 || h->limits[1] > 0xffff)
            return FALSE;
        limits = static_cast<unsigned>(h->limits[1]) << 16 | static_cast<unsigned>(h->limits[0]);
        if ((static_cast<unsigned>(getLogClassMask()) & LC_TRACE) != 0)
            qn_log(LOG_DEBUG2, "xdr_shortHInfo: host <%s>  type = %d, model = %d", h->hostName,
                   h->typeIndex, h->modelIndex);
    }
    if (!xdr_u_int(xdrs, &typeModel) || !xdr_u_int(xdrs, &limits)) return FALSE;
    if (xdrs->x_op == XDR_DECODE) {
        windows = (typeModel & 0x80000000u) != 0;
        h->typeIndex = static_cast<int>(typeModel >> 16 & 0x7fffu);
        h->modelIndex = static_cast<int>(typeModel & 0xffffu);
        h->limits[1] = static_cast<int>(limits >> 16);
        h->limits[0] = static_cast<int>(limits & 0xffffu);
        // The windows area is required even when no text follows, because the "-" is written into
        // it.
        if (h->windows == nullptr) return FALSE;
    }
    if (numIndx > 0 && h->thresholds == nullptr) return FALSE;
    if (!xdr_int(xdrs, &h->resWord)) return FALSE;
    // The text is in the stream only when the flag bit was set, so the flag must have been
    // unpacked before this point.
    if (windows) {
        if (!areaText(xdrs, h->windows, KOD_WINDOWS_MAX)) return FALSE;
    } else if (xdrs->x_op == XDR_DECODE) {
        std::strcpy(h->windows, "-");
    }
    for (int i = 0; i < numIndx; ++i)
        if (!xdr_float(xdrs, &h->thresholds[i])) return FALSE;
    // The wire order is limits 4, 2, 3 and not the index order; sorting these calls would swap
    // values with the peer.
    if (!xdr_int(xdrs, &h->flags) || !xdr_int(xdrs, &h->rexPriority) ||
        !xdr_int(xdrs, &h->limits[4]) || !xdr_int(xdrs, &h->limits[2]) ||
        !xdr_int(xdrs, &h->limits[3]))
        return FALSE;
    // Defaults for layouts that lack these fields: a version below 4 has no bit words and no
    // words[0], and words[1] and words[2] are not part of the host record. xdr_hostInfoReply
    // overwrites the latter two from version 15 on.
    if (xdrs->x_op == XDR_DECODE) {
        h->nResWords = 0;
        h->words[0] = 0;
        h->words[1] = 2;
        h->words[2] = 1;
    }
    if (v >= 4) {
        if (!xdr_int(xdrs, &h->nResWords)) return FALSE;
        if (h->nResWords < 0) return FALSE;
        // The count is held against the capacity before any word is read. Without ownBits this is
        // what stops the decode from running past the caller's areas.
        if (xdrs->x_op == XDR_DECODE && h->nResWords > h->resWordsCap) return FALSE;
        if (xdrs->x_op == XDR_DECODE && ownBits && h->nResWords > 0) {
            // The words of both sets, and the word between them, must follow in the stream.
            if (!fits(xdrs, h->nResWords, v >= 24 ? 8 : 4)) return FALSE;
            // One allocation serves both sets, with resBits2 starting n words in. Only resBits may
            // be passed to free. The zeroed second half also gives versions that do not send it a
            // defined value.
            const std::size_t n = static_cast<std::size_t>(h->nResWords);
            auto *bits = static_cast<int *>(std::calloc(2 * n, sizeof(int)));
            if (bits == nullptr) {
                qnerrno = QNE_NO_MEM;
                return FALSE;
            }
            h->resBits = bits;
            h->resBits2 = bits + n;
            h->resWordsCap = h->nResWords;
        }
        if (h->nResWords > 0 && (h->resBits == nullptr || h->resBits2 == nullptr)) return FALSE;
        if (!intWords(xdrs, h->resBits, h->nResWords) || !xdr_int(xdrs, &h->words[0])) return FALSE;
    }
    // The second set has no count of its own and reuses nResWords, so it must come after the
    // first.
    if (v >= 24 && !intWords(xdrs, h->resBits2, h->nResWords)) return FALSE;
    // A presence int of 0 or 1 comes before the tree. When decoding a 1, h->topology must already
    // point to an initialised node; a 0 sets it to NULL, so the caller can tell that no tree came.
    if (withTopo && v >= 26) {
        int present = h->topology != nullptr ? 1 : 0;
        if (!xdr_int(xdrs, &present)) return FALSE;
        if (xdrs->x_op == XDR_DECODE) {
            if (present != 0 && present != 1) return FALSE;
            if (present == 0) h->topology = nullptr;
        }
        if (present && (h->topology == nullptr || !xdr_hostTopology(xdrs, h->topology)))
            return FALSE;
    } else if (xdrs->x_op == XDR_DECODE) {
        h->topology = nullptr;
    }
    return TRUE;
}

// The arguments of codeHost that do not fit the generic element callback, passed through its last
// pointer by xdr_hostInfoReply.
struct hostElem {
    int numIndx;
    bool withTopo;
    bool ownBits;
};

// Adapts codeHost to the callback form xdr_arrayElement takes: a1 is the host record, a2 the
// header, a3 a hostElem.
bool_t hostElement(XDR *xdrs, void *a1, void *a2, void *a3) {
    auto *e = static_cast<hostElem *>(a3);
    return codeHost(xdrs, static_cast<shortHInfo *>(a1), static_cast<QRNHeader *>(a2), e->numIndx,
                    e->withTopo, e->ownBits);
}

bool_t tablesElement(XDR *xdrs, void *a1, void *a2, void *) {
    return xdr_infoTables(xdrs, a1, static_cast<QRNHeader *>(a2));
}

// The host records of the last decode, their areas and their trees; each record's bit sets are
// one allocation of its own, at resBits.
char *g_hostBlock = nullptr;
// The same address as g_hostBlock, typed as the record array at its head. Both are set and cleared
// together.
shortHInfo *g_hosts = nullptr;
int g_hostCount = 0;

// The order matters: the topology nodes and the resBits pointers are stored inside g_hostBlock, so
// what they refer to is freed before the block. Pointers and count are reset afterwards, so a
// second call does nothing.
void releaseHostBlock() {
    freeShortHInfoTopos(g_hostCount, g_hosts);
    for (int i = 0; g_hosts != nullptr && i < g_hostCount; ++i) std::free(g_hosts[i].resBits);
    std::free(g_hostBlock);
    g_hostBlock = nullptr;
    g_hosts = nullptr;
    g_hostCount = 0;
}

// Rounds up to the strictest fundamental alignment so that areas of different types can follow
// each other in one block. With an alignment of 16, 65 becomes 80 and 64 stays 64.
constexpr std::size_t roundUp(std::size_t n) {
    return (n + alignof(std::max_align_t) - 1) & ~(alignof(std::max_align_t) - 1);
}

}  // namespace

// The caller provides the areas for a decode: numIndx thresholds, the windows text, a topology
// node, and two bit sets of resWordsCap words each. Nothing is allocated for the bit sets here.
int xdr_shortHInfo(XDR *xdrs, shortHInfo *host, QRNHeader *header, int numIndx) {
    return codeHost(xdrs, host, header, numIndx, true, false);
}

// The record without its topology part, whatever the version; a decode sets h->topology to NULL.
int xdr_shortHInfoPrev(XDR *xdrs, shortHInfo *host, QRNHeader *header, int numIndx) {
    return codeHost(xdrs, host, header, numIndx, false, false);
}

// Frees the arrays inside each tree but not the root nodes, which belong to whoever provided them,
// such as the host block.
void freeShortHInfoTopos(int count, shortHInfo *hosts) {
    for (int i = 0; hosts != nullptr && i < count; ++i)
        if (hosts[i].topology != nullptr) freeTopoNodeArrays(hosts[i].topology);
}

// The caller supplies r->tables for both directions. Decoded hosts belong to this module and stay
// valid until the next decode, so the caller must not free them. After the host elements come
// several passes over the hosts, one group of fields per version step, which leaves the element
// layout itself unchanged for older peers.
int xdr_hostInfoReply(XDR *xdrs, void *record, QRNHeader *header) {
    auto *r = static_cast<hostInfoReply *>(record);
    if (xdrs->x_op == XDR_FREE) return TRUE;
    const int v = versionOf(header);
    if (r->tables == nullptr) return FALSE;
    int numHosts = r->numHosts, numIndx = r->numIndx;
    if (xdrs->x_op == XDR_ENCODE && numHosts > 0 && r->hosts == nullptr) return FALSE;
    if (!xdr_int(xdrs, &numHosts) || !xdr_int(xdrs, &numIndx)) return FALSE;
    if (numHosts < 0 || numIndx < 0) return FALSE;
    if (xdrs->x_op == XDR_DECODE) {
        // The hosts of the previous reply end here, even if this decode fails later. The record is
        // emptied at the same time so that it does not keep pointers to them.
        releaseHostBlock();
        r->numHosts = 0;
        r->hosts = nullptr;
        r->numIndx = numIndx;
    }
    // The tables must be decoded before the hosts are laid out, as their resource count enters the
    // bit set capacity below.
    if (!xdr_arrayElement(xdrs, r->tables, header, tablesElement, nullptr)) return FALSE;
    // The host count is bounded first on purpose. Once it is known to be at most x_handy / 40, the
    // product numHosts * numIndx * 4 of the second test stays within a long long.
    if (xdrs->x_op == XDR_DECODE) {
        // A host takes ten words at least, and its thresholds, in what the tables left.
        if (!fits(xdrs, numHosts, 40) || !fits(xdrs, static_cast<long long>(numHosts) * numIndx, 4))
            return FALSE;
        // The most words a host's bit sets may hold; each host's sets are allocated from its
        // own count as its record is read.
        const infoTables *t = r->tables;
        // With 11 indices and 40 resources the cap is 0 + 1 + 2 = 3 words per set.
        const int cap = numIndx / 32 + t->nRes / 32 + 2;
        // The bytes each host needs behind the record array: its topology node, its thresholds and
        // its windows text. The loop below hands the areas out with the same three steps, so a
        // change to one must be made to the other.
        const std::size_t per = roundUp(sizeof(hostTopoNode)) +
                                roundUp(static_cast<std::size_t>(numIndx) * sizeof(float)) +
                                roundUp(KOD_WINDOWS_MAX + 1);
        const std::size_t head = roundUp(static_cast<std::size_t>(numHosts) * sizeof(shortHInfo));
        char *block = static_cast<char *>(
            std::calloc(1, head + per * static_cast<std::size_t>(numHosts) + 1));
        if (block == nullptr) {
            qnerrno = QNE_NO_MEM;
            return FALSE;
        }
        g_hostBlock = block;
        g_hosts = reinterpret_cast<shortHInfo *>(block);
        char *area = block + head;
        for (int i = 0; i < numHosts; ++i) {
            // Constructing the record in place applies the defaults of its members, which the zero
            // bytes from calloc need not match.
            shortHInfo *h = new (&g_hosts[i]) shortHInfo{};
            h->topology = new (area) hostTopoNode;
            hostTopoNodeInit(h->topology);
            area += roundUp(sizeof(hostTopoNode));
            h->thresholds = reinterpret_cast<float *>(area);
            area += roundUp(static_cast<std::size_t>(numIndx) * sizeof(float));
            h->windows = area;
            area += roundUp(KOD_WINDOWS_MAX + 1);
            h->resWordsCap = cap;
        }
        // Set once every record has valid pointers or NULL, because releaseHostBlock walks this
        // many of them.
        g_hostCount = numHosts;
        r->hosts = g_hosts;
        r->numHosts = numHosts;
    }
    // A failed decode drops the whole host array, including hosts already read. On encode the
    // records are the caller's and are left alone.
    auto fail = [&]() {
        if (xdrs->x_op == XDR_DECODE) {
            releaseHostBlock();
            r->hosts = nullptr;
            r->numHosts = 0;
        }
        return FALSE;
    };
    hostElem elem{numIndx, true, true};
    for (int i = 0; i < numHosts; ++i)
        if (!xdr_arrayElement(xdrs, &r->hosts[i], header, hostElement, &elem)) return fail();
    for (int i = 0; i < numHosts; ++i) {
        shortHInfo &h = r->hosts[i];
        // From version 7 limits[1] is sent again as a full int, and a decode lets it replace the
        // 16-bit half unpacked from the host record.
        if (v >= 7 && !xdr_int(xdrs, &h.limits[1])) return fail();
    }
    // Versions 14 to 23 carry the second bit set only here. From 24 on it is also in the host
    // record, and the copy read here is the one that stays.
    if (v >= 14) {
        for (int i = 0; i < numHosts; ++i)
            if (!intWords(xdrs, r->hosts[i].resBits2, r->hosts[i].nResWords)) return fail();
    } else if (xdrs->x_op == XDR_DECODE) {
        for (int i = 0; i < numHosts; ++i)
            std::fill(r->hosts[i].resBits2, r->hosts[i].resBits2 + r->hosts[i].nResWords, 0);
    }
    if (v >= 15) {
        for (int i = 0; i < numHosts; ++i)
            if (!xdr_int(xdrs, &r->hosts[i].words[1]) || !xdr_int(xdrs, &r->hosts[i].words[2]))
                return fail();
    }
    if (v >= 16) {
        for (int i = 0; i < numHosts; ++i) {
            shortHInfo &h = r->hosts[i];
            // Addresses travel as text. An unset family, or an address that cannot be converted,
            // is sent as an empty string, and the decoder then leaves the address as it was
            // constructed.
            char text[47] = "";
            if (xdrs->x_op == XDR_ENCODE && h.address.ss_family != 0 &&
                sockaddr_ntop(reinterpret_cast<const sockaddr *>(&h.address), text, sizeof text,
                              0) == nullptr)
                text[0] = '\0';
            if (!kodFixedText_(xdrs, text, 46)) return fail();
            if (xdrs->x_op == XDR_DECODE && text[0] != '\0' && sockaddr_pton(&h.address, text) != 0)
                return fail();
        }
    }
    for (int i = 0; i < numHosts; ++i) {
        shortHInfo &h = r->hosts[i];
        if (v >= 18) {
            if (!intWords(xdrs, h.words2, 3)) return fail();
        } else if (xdrs->x_op == XDR_DECODE) {
            // Older layouts lack words2, so its middle value is taken from words[2]. This pass
            // must therefore stay behind the one that reads words[2].
            h.words2[0] = -1;
            h.words2[1] = h.words[2];
            h.words2[2] = -1;
        }
    }
    for (int i = 0; i < numHosts; ++i)
        if (!xdr_time_t(xdrs, &r->hosts[i].timeValue)) return fail();
    return TRUE;
}

// A status of 0 is followed by a full reply, another status by an optional text, so at most one of
// r->reply and r->text is set by a decode. XDR_FREE releases both, but the host records and table
// names remain in the static blocks until the next decode.
int xdr_hostInfoResult(XDR *xdrs, void *record, QRNHeader *header) {
    auto *r = static_cast<hostInfoResult *>(record);
    // Works on a half-built result too: the reply may be missing, or present without tables.
    auto release = [r]() {
        if (r->reply != nullptr) delete r->reply->tables;
        delete r->reply;
        r->reply = nullptr;
        std::free(r->text);
        r->text = nullptr;
    };
    if (xdrs->x_op == XDR_FREE) {
        release();
        return TRUE;
    }
    if (xdrs->x_op == XDR_DECODE) {
        // The old pointers are overwritten, not freed. A caller reusing a record runs XDR_FREE on
        // it first.
        r->reply = nullptr;
        r->text = nullptr;
    }
    if (!xdr_int(xdrs, &r->status)) return FALSE;
    if (r->status != 0) {
        if (xdr_optionalString(xdrs, &r->text)) return TRUE;
        if (xdrs->x_op == XDR_DECODE) release();
        return FALSE;
    }
    if (xdrs->x_op == XDR_DECODE) {
        r->reply = new (std::nothrow) hostInfoReply{};
        // The braces zero the new tables, so the name pointers start out as NULL before the reply
        // codec fills them.
        if (r->reply != nullptr) r->reply->tables = new (std::nothrow) infoTables{};
        if (r->reply == nullptr || r->reply->tables == nullptr) {
            release();
            qnerrno = QNE_NO_MEM;
            return FALSE;
        }
    } else if (r->reply == nullptr) {
        return FALSE;
    }
    if (xdr_hostInfoReply(xdrs, r->reply, header)) return TRUE;
    if (xdrs->x_op == XDR_DECODE) release();
    return FALSE;
}

// ---- the decision request ----

namespace {

// The key under which a requirement too long for the plain string travels in the VarStringSet.
constexpr int RESREQ_KEY = 33;
// The longest requirement sent as a plain string, in characters.
constexpr int RESREQ_MAX = 512;

// Entries may be NULL, as after a partial decode into a zeroed array. The pointer is cleared here,
// but the count is the caller's to reset, and only after this call.
void freeNames(char ***arr, int count) {
    for (int i = 0; *arr != nullptr && i < count; ++i) std::free((*arr)[i]);
    std::free(*arr);
    *arr = nullptr;
}

// A count of texts of at most `max` characters into a new array (decode) or from the record.
bool_t nameArray(XDR *xdrs, char ***names, int count, int max) {
    // An empty list puts nothing on the wire and leaves *names untouched, so decoders set it to
    // NULL beforehand.
    if (count == 0) return TRUE;
    if (xdrs->x_op == XDR_ENCODE)
        return *names != nullptr && xdr_stringArray(xdrs, *names, max, count);
    // Each text takes at least its length word, hence 4 bytes per entry.
    if (!fits(xdrs, count, 4)) return FALSE;
    *names = static_cast<char **>(std::calloc(static_cast<std::size_t>(count), sizeof(char *)));
    if (*names == nullptr) {
        qnerrno = QNE_NO_MEM;
        return FALSE;
    }
    if (!xdr_stringArray(xdrs, *names, max, count)) {
        std::free(*names);
        *names = nullptr;
        return FALSE;
    }
    return TRUE;
}

}  // namespace

// A decode allocates resReq and the host list; XDR_FREE releases them using numHosts, so that
// count must match the array. Requirements beyond RESREQ_MAX rely on the string set that ends the
// record from version 34 on.
int xdr_decisionReq(XDR *xdrs, void *record, QRNHeader *header) {
    auto *d = static_cast<decisionReq *>(record);
    if (xdrs->x_op == XDR_FREE) {
        std::free(d->resReq);
        d->resReq = nullptr;
        freeNames(&d->hosts, d->numHosts);
        d->numHosts = 0;
        return TRUE;
    }
    const bool withSet = versionOf(header) >= 34;
    if (xdrs->x_op == XDR_DECODE) {
        d->resReq = nullptr;
        d->hosts = nullptr;
    }
    // The count goes through a local, so that d->numHosts does not claim entries before the array
    // exists.
    int ofWhat = d->ofWhat, numHosts = d->numHosts;
    if (!xdr_int(xdrs, &ofWhat) || !xdr_int(xdrs, &d->options) ||
        !kodFixedText_(xdrs, d->hostName, 40) || !xdr_int(xdrs, &d->count))
        return FALSE;
    d->ofWhat = ofWhat;
    VarStringSet set{};
    // On encode the set is filled by the string codec and written at the very end, after the host
    // names. It is freed whether or not the rest succeeded.
    if (xdrs->x_op == XDR_ENCODE) {
        char empty[1] = "";
        char *text = d->resReq != nullptr ? d->resReq : empty;
        bool ok = xdr_longer_string2(xdrs, &text, &set, RESREQ_KEY, RESREQ_MAX) != 0;
        // A long requirement without its set would arrive empty: refuse rather than lose it.
        ok = ok && (withSet || set.count == 0) && xdr_int(xdrs, &numHosts) && numHosts >= 0 &&
             nameArray(xdrs, &d->hosts, numHosts, 64) && (!withSet || xdr_VarStringSet(xdrs, &set));
        free_VarStringSet(&set);
        return ok;
    }
    if (!xdr_longer_string2(xdrs, &d->resReq, &set, RESREQ_KEY, RESREQ_MAX)) return FALSE;
    auto fail = [&]() {
        std::free(d->resReq);
        d->resReq = nullptr;
        freeNames(&d->hosts, d->numHosts);
        d->numHosts = 0;
        free_VarStringSet(&set);
        return FALSE;
    };
    // The incoming numHosts may be left over from earlier use. It is zeroed because fail() hands
    // it to freeNames, while nameArray has already dropped its own array on failure.
    d->numHosts = 0;
    if (!xdr_int(xdrs, &numHosts) || numHosts < 0 || !nameArray(xdrs, &d->hosts, numHosts, 64))
        return fail();
    d->numHosts = numHosts;
    if (withSet) {
        if (!xdr_VarStringSet(xdrs, &set)) {
            qn_log(LOG_ERR, "xdr_decisionReq:version=%d", versionOf(header));
            return fail();
        }
        for (int i = 0; i < set.count; ++i) {
            // A long requirement found in the set replaces the string read earlier. The pointer is
            // moved, not copied: clearing it in the pair keeps free_VarStringSet from releasing
            // the text the record now owns.
            if (set.pairs[i].key == RESREQ_KEY && set.pairs[i].string != nullptr) {
                std::free(d->resReq);
                d->resReq = set.pairs[i].string;
                set.pairs[i].string = nullptr;
                break;
            }
        }
        free_VarStringSet(&set);
    }
    return TRUE;
}

// The fixed part is taken as 56 bytes, with each text added by xdrsize_string. The sum runs in
// long long and stops at the int maximum, so a huge list cannot turn into a negative size.
int xdrsize_decisionReq(void *record) {
    auto *d = static_cast<decisionReq *>(record);
    long long size = xdrsize_string(d->resReq) + 56LL;
    for (int i = 0; d->hosts != nullptr && i < d->numHosts; ++i) {
        size += xdrsize_string(d->hosts[i]);
        if (size > 0x7fffffff) return 0x7fffffff;
    }
    return static_cast<int>(size);
}

// ---- the cluster load request and reply ----

int xdr_clusterLoadReq(XDR *xdrs, void *record, QRNHeader *) {
    auto *r = static_cast<clusterLoadReq *>(record);
    if (xdrs->x_op == XDR_FREE) {
        std::free(r->resReq);
        r->resReq = nullptr;
        freeNames(&r->clusters, r->count);
        r->count = 0;
        return TRUE;
    }
    int count = r->count;
    // The pointers and the count are cleared first, so a failure below leaves a record that
    // XDR_FREE can take.
    if (xdrs->x_op == XDR_DECODE) {
        r->resReq = nullptr;
        r->clusters = nullptr;
        r->count = 0;
        u_int len = 0;
        // The requirement is copied: check its length against the bytes present first.
        u_int pos = xdr_getpos(xdrs);
        // The length is read ahead and the position put back, since xdr_string reads the length
        // itself. With r->resReq at NULL it also allocates the text.
        if (!xdr_u_int(xdrs, &len) || len > RESREQ_MAX || len > xdrs->x_handy ||
            !xdr_setpos(xdrs, pos))
            return FALSE;
        if (!xdr_string(xdrs, &r->resReq, RESREQ_MAX)) return FALSE;
    } else {
        char empty[1] = "";
        char *text = r->resReq != nullptr ? r->resReq : empty;
        if (!xdr_string(xdrs, &text, RESREQ_MAX)) return FALSE;
    }
    if (!xdr_int(xdrs, &count) || !xdr_int(xdrs, &r->options) || count < 0 ||
        !nameArray(xdrs, &r->clusters, count, 40)) {
        // nameArray cleans up its own array on failure, which leaves the requirement as the one
        // thing to release.
        if (xdrs->x_op == XDR_DECODE) {
            std::free(r->resReq);
            r->resReq = nullptr;
        }
        return FALSE;
    }
    r->count = count;
    return TRUE;
}

namespace {

// Bit words of a long bit set of `n` bits: n / 32 + 1 words when n is above 0.
bool_t bitSet(XDR *xdrs, int *n, int **words) {
    // The count on the wire is in bits and the words follow without a count of their own. 31 bits
    // take 1 word, 32 take 2, and 0 takes none.
    if (!xdr_int(xdrs, n) || *n < 0) return FALSE;
    if (*n == 0) return TRUE;
    const int count = *n / 32 + 1;
    if (xdrs->x_op == XDR_DECODE) {
        if (!fits(xdrs, count, 4)) return FALSE;
        *words = static_cast<int *>(std::calloc(static_cast<std::size_t>(count), sizeof(int)));
        if (*words == nullptr) {
            qnerrno = QNE_NO_MEM;
            return FALSE;
        }
    } else if (*words == nullptr) {
        return FALSE;
    }
    // If this fails on decode, *words stays allocated and is released by the record's cleanup.
    return intWords(xdrs, *words, count);
}

// A template because clusterLoadInfo and clusterRec are separate types with the same field names.
// freeNames runs while nAdmins still has its value; zeroing it earlier would leak the names.
template <class R>
void freeLoadRecord(R &c) {
    std::free(c.resBits);
    std::free(c.typeBits);
    std::free(c.modelBits);
    c.resBits = c.typeBits = c.modelBits = nullptr;
    freeNames(&c.adminNames, c.nAdmins);
    std::free(c.adminIds);
    c.adminIds = nullptr;
    c.nAdmins = 0;
}

// A count followed by pairs of a name and an id, at least two words each, which is where the 8 in
// the space check comes from.
template <class R>
bool_t admins(XDR *xdrs, R *c) {
    int n = c->nAdmins;
    if (!xdr_int(xdrs, &n) || n < 0) return FALSE;
    if (xdrs->x_op == XDR_DECODE) {
        if (!fits(xdrs, n, 8)) return FALSE;
        if (n == 0) return TRUE;
        c->adminIds = static_cast<int *>(std::calloc(static_cast<std::size_t>(n), sizeof(int)));
        c->adminNames =
            static_cast<char **>(std::calloc(static_cast<std::size_t>(n), sizeof(char *)));
        // The count is set before the names are read. If one of them fails, the cleanup then frees
        // those already decoded and passes over the NULL entries behind them.
        c->nAdmins = n;
        if (c->adminIds == nullptr || c->adminNames == nullptr) {
            qnerrno = QNE_NO_MEM;
            return FALSE;
        }
    } else if (n > 0 && (c->adminIds == nullptr || c->adminNames == nullptr)) {
        return FALSE;
    }
    for (int i = 0; i < n; ++i)
        if (!xdr_var_string(xdrs, &c->adminNames[i]) || !xdr_int(xdrs, &c->adminIds[i]))
            return FALSE;
    return TRUE;
}

bool_t loadElement(XDR *xdrs, void *a1, void *a2, void *) {
    return xdr_clusterLoadInfo(xdrs, a1, static_cast<QRNHeader *>(a2));
}

// The fields a cluster load record and a cluster record share, up to the version 6 int.
template <class R>
bool loadPrefix(XDR *xdrs, R *c, int v) {
    // The && chain follows the wire order and stops at the first failure. A version 2 record ends
    // after the three ints, version 3 adds the admins, version 4 the resource bits and version 6
    // one more int.
    bool ok = kodFixedText_(xdrs, c->clusterName, 40) && kodFixedText_(xdrs, c->masterName, 64) &&
              kodFixedText_(xdrs, c->managerName, 40) && xdr_int(xdrs, &c->status) &&
              xdr_int(xdrs, &c->counter2) && xdr_int(xdrs, &c->counter3) &&
              xdr_int(xdrs, &c->counter1) && xdr_int(xdrs, &c->resWord) &&
              xdr_int(xdrs, &c->typeWord) && xdr_int(xdrs, &c->modelWord) &&
              intWords(xdrs, c->ints, 3);
    ok = ok && (v < 3 || admins(xdrs, c));
    ok = ok && (v < 4 || bitSet(xdrs, &c->nResBits, &c->resBits));
    return ok && (v < 6 || xdr_int(xdrs, &c->word));
}

// The array of the last decoded cluster load reply and its length; the next decode frees it.
clusterLoadInfo *g_loadRecords = nullptr;
int g_loadCount = 0;

}  // namespace

// A decode starts from an empty record without freeing what it held, and on failure releases what
// it had allocated. Each version test covers one step of the layout: a version 9 record ends with
// resReq, a version 11 record with the two texts.
int xdr_clusterLoadInfo(XDR *xdrs, void *record, QRNHeader *header) {
    auto *c = static_cast<clusterLoadInfo *>(record);
    if (xdrs->x_op == XDR_FREE) {
        freeLoadRecord(*c);
        return TRUE;
    }
    const int v = versionOf(header);
    if (xdrs->x_op == XDR_DECODE) *c = clusterLoadInfo{};
    bool ok = loadPrefix(xdrs, c, v);
    ok = ok && (v < 8 || (bitSet(xdrs, &c->nTypeBits, &c->typeBits) &&
                          bitSet(xdrs, &c->nModelBits, &c->modelBits)));
    ok = ok && (v < 9 || kodFixedText_(xdrs, c->resReq, 512));
    ok = ok && (v < 11 || (kodFixedText_(xdrs, c->text1, 40) && kodFixedText_(xdrs, c->text2, 40)));
    if (!ok && xdrs->x_op == XDR_DECODE) freeLoadRecord(*c);
    return ok;
}

// Frees the array itself as well as the contents of its records, so it must have come from the
// malloc family.
void freeClusterLoadInfo(clusterLoadInfo *records, int count) {
    for (int i = 0; records != nullptr && i < count; ++i) freeLoadRecord(records[i]);
    std::free(records);
}

// Works as xdr_hostInfoReply does: the caller supplies the tables, while the decoded records stay
// with this module until the next decode. The count is sent ahead of the tables, the records after
// them.
int xdr_clusterLoadReply(XDR *xdrs, void *record, QRNHeader *header) {
    auto *r = static_cast<clusterLoadReply *>(record);
    if (xdrs->x_op == XDR_FREE) return TRUE;
    if (r->tables == nullptr) return FALSE;
    int count = r->count;
    if (xdrs->x_op == XDR_ENCODE && count > 0 && r->clusters == nullptr) return FALSE;
    if (!xdr_int(xdrs, &count) || count < 0) return FALSE;
    if (xdrs->x_op == XDR_DECODE) {
        freeClusterLoadInfo(g_loadRecords, g_loadCount);
        g_loadRecords = nullptr;
        g_loadCount = 0;
        r->count = 0;
        r->clusters = nullptr;
    }
    if (!xdr_arrayElement(xdrs, r->tables, header, tablesElement, nullptr)) return FALSE;
    if (xdrs->x_op == XDR_DECODE) {
        // A record takes sixteen words at least, fourteen and fifteen in the layouts of
        // versions 2 and 3, in what the tables left.
        const int v = versionOf(header);
        // Three texts of at least a word each and ten ints are common to these layouts. Version 3
        // adds the admin count and version 4 the bit count, which explains the steps of 4 from 56
        // to 60 to 64.
        if (!fits(xdrs, count, v <= 2 ? 56 : v == 3 ? 60 : 64)) return FALSE;
        // One record more than needed is requested, so a reply without clusters still gets a
        // non-zero allocation. The zeroed records can be freed before they are decoded.
        g_loadRecords = static_cast<clusterLoadInfo *>(
            std::calloc(static_cast<std::size_t>(count) + 1, sizeof(clusterLoadInfo)));
        if (g_loadRecords == nullptr) {
            qnerrno = QNE_NO_MEM;
            return FALSE;
        }
        g_loadCount = count;
        r->clusters = g_loadRecords;
        r->count = count;
    }
    for (int i = 0; i < count; ++i) {
        if (!xdr_arrayElement(xdrs, &r->clusters[i], header, loadElement, nullptr)) {
            if (xdrs->x_op == XDR_DECODE) {
                // Release the records up to the failed one (its frame may fail after its body
                // decoded) and forget them all.
                freeClusterLoadInfo(g_loadRecords, i + 1);
                g_loadRecords = nullptr;
                g_loadCount = 0;
                r->clusters = nullptr;
                r->count = 0;
            }
            return FALSE;
        }
    }
    return TRUE;
}

namespace {

// The names in c.tables point into c.tablesBlock, so the two are released together and neither is
// usable without the other.
void freeClusterRec(clusterRec &c) {
    freeLoadRecord(c);
    freeNames(&c.names, c.nNames);
    c.nNames = 0;
    std::free(c.tables);
    c.tables = nullptr;
    std::free(c.tablesBlock);
    c.tablesBlock = nullptr;
}

}  // namespace

// Shares its prefix with xdr_clusterLoadInfo, but from version 5 on carries its own tables and a
// list of names. Its tables block belongs to the record and not to a static, so several decoded
// records can be held at once; each needs an XDR_FREE.
int xdr_clusterRec(XDR *xdrs, void *record, QRNHeader *header) {
    auto *c = static_cast<clusterRec *>(record);
    if (xdrs->x_op == XDR_FREE) {
        freeClusterRec(*c);
        return TRUE;
    }
    const int v = versionOf(header);
    if (xdrs->x_op == XDR_DECODE) *c = clusterRec{};
    bool ok = loadPrefix(xdrs, c, v);
    if (ok && v >= 5) {
        // The record's own tables, then as many names as the first of the three further ints.
        const int count = c->ints[0];
        if (xdrs->x_op == XDR_DECODE) {
            c->tables = static_cast<infoTables *>(std::calloc(1, sizeof(infoTables)));
            if (c->tables == nullptr) qnerrno = QNE_NO_MEM;
        }
        // On encode too the number of names comes from ints[0] and not from nNames, so c->names
        // must hold that many. The sign is checked before nameArray sees the count.
        ok = c->tables != nullptr && codeTables(xdrs, c->tables, &c->tablesBlock) && count >= 0 &&
             nameArray(xdrs, &c->names, count, 40);
        // Set only after the names are in. On failure nameArray has already freed its array, and a
        // count of 0 matches that.
        if (ok && xdrs->x_op == XDR_DECODE) c->nNames = count;
    }
    ok = ok && (v < 8 || (bitSet(xdrs, &c->nTypeBits, &c->typeBits) &&
                          bitSet(xdrs, &c->nModelBits, &c->modelBits)));
    ok = ok && (v < 9 || kodFixedText_(xdrs, c->text1, 40));
    ok = ok && (v < 11 || kodFixedText_(xdrs, c->text2, 40));
    if (!ok && xdrs->x_op == XDR_DECODE) freeClusterRec(*c);
    return ok;
}

// An upper estimate for a send buffer: fixed parts, 4 bytes for each of n items, 8 for each of m,
// and the two texts. With n = 2, m = 1, a of 5 characters and b NULL it gives 256 + 8 + 8 + 40 +
// 12 + 8 + 2 = 334.
int xdrsize_recWithTwoStrings(const char *a, const char *b, int n, int m) {
    auto text = [](const char *s) -> long long {
        // The rounding goes down, but the 8 in front covers the length word and one word of
        // padding. For 5 characters this is 8 + 4 = 12, exactly the XDR size of a length word and
        // 8 padded bytes.
        return s == nullptr ? 8
                            : 8 + static_cast<long long>((std::strlen(s) + 1) & ~std::size_t{3});
    };
    long long size = 256 + 4LL * n + 8LL * m + 40 + text(a) + text(b) + 2;
    return size > 0x7fffffff ? 0x7fffffff : static_cast<int>(size);
}

// A fixed part of 284 bytes and 8 for each of n items, so 308 for n = 3, capped at the int
// maximum.
int xdrsize_rec284(int n) {
    long long size = 284 + 8LL * n;
    return size > 0x7fffffff ? 0x7fffffff : static_cast<int>(size);
}

}  // namespace qrn
