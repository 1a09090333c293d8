// Portable error numbers, terminal settings, resource-limit words and the one-message read.
#include "cluster/wirefmt.h"

#include "base/error.h"
#include "base/log.h"

namespace qrn {

// clang-format off
const int portableErrnoTable[PORTABLE_ERRNO_COUNT] = {
    0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25,
    0,
    27, 28, 29, 30, 31, 32, 33, 34,
    10035, 10036, 10037, 10038, 10039, 10040, 10041, 10042, 10043, 10044, 10045, 10046, 10047,
    10048, 10049, 10050, 10051, 10052, 10053, 10054, 10055, 10056, 10057, 10058, 10059, 10060,
    10061, 10062,
    38,
    10064, 10065,
    41,
    10070, 10071,
    36, 39, 40,
};

// Entry i is the local value of wire bit i, so the order of the entries is part of the wire
// format. Wire bit 10 (0x400), for example, decodes to 0x200; a 0 entry keeps the later bits in
// place.
const std::uint32_t termiosIflagMap[TERMIOS_IFLAG_BITS] = {
    0x1, 0x2, 0x4, 0x8, 0x10, 0x20, 0x40, 0x80, 0x100, 0, 0x200, 0, 0x400};
// Six values for 30 entries: the language sets the rest to 0, so wire bits 6 to 29 decode to
// nothing.
const std::uint32_t termiosOflagMap[TERMIOS_OFLAG_BITS] = {
    0x1, 0, 0x2, 0x10, 0x20, 0x40};
const std::uint32_t termiosCflagMap[TERMIOS_CFLAG_BITS] = {
    0x8000, 0x800, 0x300, 0, 0x100, 0x200, 0x300, 0x400, 0x4000, 0x1000, 0x2000, 0};
const std::uint32_t termiosLflagMap[TERMIOS_LFLAG_BITS] = {
    0x80, 0x100, 0, 0x8, 0x2, 0x4, 0x10, 0x80000000u, 0x400000, 0x400};
const int termiosSpeeds[TERMIOS_NSPEEDS] = {
    0, 50, 75, 110, 134, 150, 200, 300, 600, 1200, 1800, 2400, 4800, 9600, 19200, 38400};
// Position 0 repeats: the last portable character sent for it wins.
const int termiosCcPositions[TERMIOS_PORTABLE_NCC] = {
    8, 9, 3, 5, 0, 1, 0, 0, 12, 13, 16, 17, 10, 0, 0, 0, 0, 0};
// clang-format on

int errnoToPortable(int local) {
    if (local < 0) return local;
    // The search runs upward, so the lowest index wins where the table repeats a value: 0 stands
    // at 0 and at 26 and gives 0. Local 10035 is found at index 35.
    for (int i = 0; i < PORTABLE_ERRNO_COUNT; ++i)
        if (portableErrnoTable[i] == local) return i;
    // A local 26 has no entry and becomes 0, while 20000 passes through, since it cannot be
    // mistaken for a table index.
    return local < PORTABLE_ERRNO_COUNT ? 0 : local;
}

int errnoFromPortable(int portable) {
    if (portable < 0 || portable >= PORTABLE_ERRNO_COUNT) return portable;
    return portableErrnoTable[portable];
}

bool_t xdr_termiosFlags(XDR *xdrs, const std::uint32_t *map, int bits, std::uint32_t *flags) {
    // Other stream operations succeed without touching *flags or the stream.
    if (xdrs->x_op != XDR_DECODE) return TRUE;
    std::int32_t word = 0;
    if (!xdr_int(xdrs, &word)) return FALSE;
    std::uint32_t local = 0;
    // The cap of 32 keeps the shift defined. With the input map, word 0x500 has bits 8 and 10 set
    // and yields 0x100 | 0x200 = 0x300.
    for (int i = 0; i < bits && i < 32; ++i)
        if (static_cast<std::uint32_t>(word) & (1u << i)) local |= map[i];
    *flags = local;
    return TRUE;
}

bool_t xdr_decodeTermios(XDR *xdrs, termiosSettings *settings) {
    if (xdrs->x_op != XDR_DECODE) return TRUE;
    // The stream has no field tags, so this order is the format. After a failure the words already
    // decoded stay changed in *settings.
    if (!xdr_termiosFlags(xdrs, termiosIflagMap, TERMIOS_IFLAG_BITS, &settings->c_iflag) ||
        !xdr_termiosFlags(xdrs, termiosOflagMap, TERMIOS_OFLAG_BITS, &settings->c_oflag) ||
        !xdr_termiosFlags(xdrs, termiosCflagMap, TERMIOS_CFLAG_BITS, &settings->c_cflag) ||
        !xdr_termiosFlags(xdrs, termiosLflagMap, TERMIOS_LFLAG_BITS, &settings->c_lflag))
        return FALSE;
    // Read only to move the stream on to the control characters that follow it.
    std::int32_t speed = 0;
    if (!xdr_int(xdrs, &speed)) return FALSE;
    // Filled before the loop because some slots, such as 2 and 4, are not named in
    // termiosCcPositions and would otherwise keep old bytes.
    for (unsigned char &c : settings->c_cc) c = 0xFF;
    for (int pos : termiosCcPositions) {
        char c = 0;
        if (!xdr_char(xdrs, &c)) return FALSE;
        settings->c_cc[pos] = static_cast<unsigned char>(c);
    }
    return TRUE;
}

bool_t xdr_encodeTermios(XDR *, termiosSettings *) {
    return TRUE;
}

namespace {

void splitLimit(std::int32_t value, std::uint32_t *low, std::uint32_t *high) {
    if (value == RLIMIT_UNLIMITED) {
        *low = 0xFFFFFFFFu;
        *high = 0x7FFFFFFFu;
    } else {
        *low = static_cast<std::uint32_t>(value);
        *high = 0;
    }
}

std::int32_t joinLimit(std::uint32_t low, std::uint32_t high) {
    if (low == 0xFFFFFFFFu && high == 0x7FFFFFFFu) return RLIMIT_UNLIMITED;
    // Low 0x400 with high 0 gives 1024; low 0x80000000 with high 0 is one more than an int32 can
    // hold and falls through to unlimited.
    if (static_cast<std::int32_t>(high) <= 0 && low < 0x80000000u)
        return static_cast<std::int32_t>(low);
    return RLIMIT_UNLIMITED;
}

void traceLimit(const char *fn, const std::uint32_t *w, const rlimitValue *limit, int resource) {
    if (!(getLogClassMask() & LC_TRACE)) return;
    const auto i = [](std::uint32_t v) { return static_cast<int>(v); };
    qn_log(LOG_DEBUG3,
           "%s: limit %d rlim_cur %ld %x rlim_max %ld %x curl %d %x curh %d %x maxl %d %x "
           "maxh %d %x rlim_inf %d %x\r",
           fn, resource, static_cast<long>(limit->rlim_cur), static_cast<unsigned>(limit->rlim_cur),
           static_cast<long>(limit->rlim_max), static_cast<unsigned>(limit->rlim_max), i(w[0]),
           w[0], i(w[1]), w[1], i(w[2]), w[2], i(w[3]), w[3], RLIMIT_UNLIMITED,
           static_cast<unsigned>(RLIMIT_UNLIMITED));
}

}  // namespace

void rlimitEncode_(std::uint32_t *words, const rlimitValue *limit, int resource) {
    splitLimit(limit->rlim_cur, &words[0], &words[1]);
    splitLimit(limit->rlim_max, &words[2], &words[3]);
    traceLimit("rlimitEncode_", words, limit, resource);
}

void rlimitDecode_(const std::uint32_t *words, rlimitValue *limit, int resource) {
    limit->rlim_cur = joinLimit(words[0], words[1]);
    limit->rlim_max = joinLimit(words[2], words[3]);
    traceLimit("rlimitDecode_", words, limit, resource);
}

int xdrCallOnce(int fd, char *buf, int size, QRNHeader *hdr, void *body, xdrBodyProc codec,
                xdrIoProc readFn) {
    if (!buf || size < xdrsize_QRNHeader()) {
        qnerrno = QNE_BAD_ARGS;
        return -1;
    }
    XDR xdrs;
    xdrmem_create(&xdrs, buf, static_cast<u_int>(size), XDR_DECODE);
    int rc = readDecodeHeader_(fd, buf, readFn, &xdrs, hdr);
    // A body that the caller has no place for is not read here, and the call still returns 0.
    if (rc == 0 && hdr->length > 0 && body) {
        // Header and body are decoded through the same stream and buffer, so the position is put
        // back to the start before the body step.
        xdr_setpos(&xdrs, 0);
        rc = readDecodeBody_(fd, buf, size, hdr, readFn, &xdrs, body, codec, nullptr);
    }
    xdr_destroy(&xdrs);
    return rc;
}

}  // namespace qrn
