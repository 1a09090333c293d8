// Codecs of a job's resource usage and its extension.
#include <cstdlib>
#include <cstring>

#include "base/log.h"
#include "net/xdr.h"

namespace qrn {

namespace {

// Without a header the version is taken to be QRN_XDR_VERSION.
int versionOf(const QRNHeader *hdr) {
    return hdr ? hdr->version : QRN_XDR_VERSION;
}

// Encoding follows the client version, decoding the header's.
bool gate(XDR *xdrs, const QRNHeader *hdr, int since) {
    // An encoder ignores the header here; client version -1 passes whatever the field's first
    // version is.
    if (xdrs->x_op == XDR_ENCODE) {
        const int cv = getXdrClientVersion();
        return cv == -1 || cv >= since;
    }
    return versionOf(hdr) >= since;
}

bool_t codePidElement(XDR *xdrs, void *p, void *, void *) {
    return xdr_procRecord(xdrs, static_cast<jRusagePid *>(p));
}

bool_t codePgidElement(XDR *xdrs, void *v, void *, void *) {
    return xdr_int(xdrs, static_cast<int *>(v));
}

// Resets pointers and counts together, so a repeated free finds nothing and no count outlives its
// array.
void freeArrays(jRusage *ru) {
    std::free(ru->pidInfo);
    ru->pidInfo = nullptr;
    ru->npids = 0;
    std::free(ru->pgid);
    ru->pgid = nullptr;
    ru->npgids = 0;
}

// Reads a count and allocates that many zeroed elements, after checking that the elements'
// minimum wire size fits in the bytes left.
template <typename T>
bool decodeArray(XDR *xdrs, std::int32_t *count, T **array, u_int minWire) {
    *array = nullptr;
    if (!xdr_int(xdrs, count)) return false;
    // The product is 64-bit: with minWire 20, a count of 1000 needs 20000 bytes left. On failure
    // the count returns to 0 to agree with the NULL array.
    if (*count < 0 || static_cast<std::uint64_t>(*count) * minWire > xdrBytesLeft(xdrs)) {
        *count = 0;
        return false;
    }
    if (*count == 0) return true;
    *array = static_cast<T *>(std::calloc(static_cast<std::size_t>(*count), sizeof(T)));
    if (!*array) {
        *count = 0;
        return false;
    }
    return true;
}

// Returns FALSE in every case, so callers can log and fail in one return statement.
bool_t failLog(const char *fn, const char *prim, const char *field) {
    qn_log(LOG_ERR, "%s: %s(%s) failed.", fn, prim, field);
    return FALSE;
}

// Energy and counters of versions 28 and 29; a decoder told to ignore them (take == false) still
// reads their bytes, so the stream stays aligned, and keeps zeros.
bool_t codeEnergy(XDR *xdrs, jRusage *ru, QRNHeader *hdr, bool take, const char *fn) {
    // Works on local copies, so that a decoder can read the values from the stream and still drop
    // them.
    float energy = ru->energy;
    // A closed gate means the field is not on the wire: an encoder writes nothing and a decoder
    // reads nothing and stores 0.
    if (gate(xdrs, hdr, 28)) {
        if (!xdr_float(xdrs, &energy)) return fn ? failLog(fn, "xdr_float", "energy") : FALSE;
    } else {
        energy = 0;
    }
    double counters[4];
    std::memcpy(counters, ru->hwCounters, sizeof counters);
    if (gate(xdrs, hdr, 29)) {
        for (double &c : counters)
            if (!xdr_double(xdrs, &c)) return fn ? failLog(fn, "xdr_double", "hwCounters") : FALSE;
    } else {
        std::memset(counters, 0, sizeof counters);
    }
    // Only decoding writes back; an encoder leaves the caller's record as it was.
    if (xdrs->x_op == XDR_DECODE) {
        ru->energy = take ? energy : 0;
        if (take)
            std::memcpy(ru->hwCounters, counters, sizeof counters);
        else
            std::memset(ru->hwCounters, 0, sizeof ru->hwCounters);
    }
    return TRUE;
}

bool_t codeJRusage1(XDR *xdrs, jRusage *ru, QRNHeader *hdr, const char *fn);

// Codes the base record, then the optional thread count, then energy and counters. This order is
// the wire layout, so both ends must keep it.
bool_t codeJRusage(XDR *xdrs, jRusage *ru, QRNHeader *hdr, bool withThreads, const char *fn) {
    if (xdrs->x_op == XDR_FREE) {
        freeArrays(ru);
        return TRUE;
    }
    if (!codeJRusage1(xdrs, ru, hdr, fn)) return FALSE;
    if (withThreads && xdrs->x_op == XDR_DECODE) ru->nthreads = 0;  // absent before version 13
    if (withThreads && (!hdr || hdr->version >= 13) && !xdr_int(xdrs, &ru->nthreads)) {
        // codeJRusage1 succeeded and its arrays are allocated, so a later decoding failure must
        // release them. When encoding they belong to the caller.
        if (xdrs->x_op == XDR_DECODE) freeArrays(ru);
        return FALSE;
    }
    // Only a call with fn set and a header looks at flag bit 0x4; when the bit is set, the energy
    // values are read and dropped.
    const bool take = !fn || !hdr || !(hdr->flags & 0x4);
    if (!codeEnergy(xdrs, ru, hdr, take, fn)) {
        if (xdrs->x_op == XDR_DECODE) freeArrays(ru);
        return FALSE;
    }
    return TRUE;
}

}  // namespace

// Four integers, 16 bytes in all; the element frame brings this to the 20 bytes that decodeArray
// is told to expect.
bool_t xdr_procRecord(XDR *xdrs, jRusagePid *p) {
    return xdr_int(xdrs, &p->pid) && xdr_int(xdrs, &p->ppid) && xdr_int(xdrs, &p->pgid) &&
           xdr_int(xdrs, &p->jobid);
}

namespace {

// xdr_jRusage1; with fn, a failure is logged with the primitive and the field.
bool_t codeJRusage1(XDR *xdrs, jRusage *ru, QRNHeader *hdr, const char *fn) {
    if (xdrs->x_op == XDR_FREE) {
        freeArrays(ru);
        return TRUE;
    }
    const bool decoding = xdrs->x_op == XDR_DECODE;
    if (decoding) {
        // The incoming pointers are overwritten, not freed: this lets fail() call freeArrays on a
        // record that was never initialised, and leaves earlier arrays to the caller.
        ru->pidInfo = nullptr;
        ru->pgid = nullptr;
        ru->npids = ru->npgids = 0;
    } else if (ru->npids < 0 || ru->npgids < 0 || (ru->npids > 0 && !ru->pidInfo) ||
               (ru->npgids > 0 && !ru->pgid)) {
        // Refuses a positive count without its array, because the loops below index the arrays by
        // these counts.
        return FALSE;
    }
    // Common exit for a failed step: logs when fn is set and, when decoding, frees the arrays read
    // so far.
    const auto fail = [&](const char *prim, const char *field) {
        if (fn) failLog(fn, prim, field);
        if (decoding) freeArrays(ru);
        return FALSE;
    };
    // Wire order: memory, swap, the low halves of both times, processes, groups, then the high
    // halves. The high halves come after the arrays, so they cannot be coded together with the low
    // ones.
    if (!xdr_int(xdrs, &ru->mem)) return fail("xdr_int", "mem");
    if (!xdr_int(xdrs, &ru->swap)) return fail("xdr_int", "swap");
    if (!xdr_rusage_time_low_half(xdrs, &ru->utime, hdr))
        return fail("xdr_rusage_time_low_half", "utime");
    if (!xdr_rusage_time_low_half(xdrs, &ru->stime, hdr))
        return fail("xdr_rusage_time_low_half", "stime");
    // A process record takes 20 bytes framed, a process group 8.
    if (decoding ? !decodeArray(xdrs, &ru->npids, &ru->pidInfo, 20) : !xdr_int(xdrs, &ru->npids))
        return fail("xdr_int", "npids");
    for (int i = 0; i < ru->npids; ++i)
        if (!xdr_arrayElement(xdrs, &ru->pidInfo[i], nullptr, codePidElement, nullptr))
            return fail("xdr_arrayElement", "pidInfo");
    if (decoding ? !decodeArray(xdrs, &ru->npgids, &ru->pgid, 8) : !xdr_int(xdrs, &ru->npgids))
        return fail("xdr_int", "npgids");
    for (int i = 0; i < ru->npgids; ++i)
        if (!xdr_arrayElement(xdrs, &ru->pgid[i], nullptr, codePgidElement, nullptr))
            return fail("xdr_arrayElement", "pgid");
    if (!xdr_rusage_time_high_half(xdrs, &ru->utime, hdr))
        return fail("xdr_rusage_time_high_half", "utime");
    if (!xdr_rusage_time_high_half(xdrs, &ru->stime, hdr))
        return fail("xdr_rusage_time_high_half", "stime");
    return TRUE;
}

}  // namespace

// The base part alone, without log lines on failure.
bool_t xdr_jRusage1(XDR *xdrs, jRusage *ru, QRNHeader *hdr) {
    return codeJRusage1(xdrs, ru, hdr, nullptr);
}

// Base part, thread count, energy and counters, without log lines and without regard to the
// header's flag bit.
bool_t xdr_jRusage2(XDR *xdrs, jRusage *ru, QRNHeader *hdr) {
    return codeJRusage(xdrs, ru, hdr, true, nullptr);
}

// Leaves out the thread count, does not touch nthreads, and logs each primitive that fails.
bool_t xdr_jRusage3(XDR *xdrs, jRusage *ru, QRNHeader *hdr) {
    return codeJRusage(xdrs, ru, hdr, false, "xdr_jRusage3");
}

bool_t xdr_jRusageExtension(XDR *xdrs, jRusageExtension *ext, QRNHeader *hdr) {
    if (xdrs->x_op == XDR_FREE) return TRUE;
    // Cleared first, so a message without the extension decodes as none.
    if (xdrs->x_op == XDR_DECODE) std::memset(ext, 0, sizeof *ext);
    // The header's version must be at least 30 in both directions, and an encoder also needs a
    // client version that allows it.
    if (versionOf(hdr) < 30 || !gate(xdrs, hdr, 30)) return TRUE;
    static const char fn[] = "xdr_jRusageExtension";
    if (!xdr_double(xdrs, &ext->power)) return failLog(fn, "xdr_double", "power");
    // An encoder sends 5 whatever nHwCounters holds; a decoder replaces n with the received count,
    // which must be 0 to 5 to fit the array.
    std::int32_t n = JRUSAGE_EXT_COUNTERS;
    if (!xdr_int(xdrs, &n)) return failLog(fn, "xdr_int", "nHwCounters");
    if (n < 0 || n > JRUSAGE_EXT_COUNTERS) return failLog(fn, "xdr_int", "nHwCounters");
    for (int i = 0; i < n; ++i)
        if (!xdr_double(xdrs, &ext->hwCounters[i])) return failLog(fn, "xdr_double", "hwCounters");
    // Stored last, so a decode that fails part way leaves the count at 0. Encoding sets it to 5 as
    // well.
    ext->nHwCounters = n;
    return TRUE;
}

}  // namespace qrn
