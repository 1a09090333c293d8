/*
 * Codes the message header to and from XDR and builds whole-message reads and writes on top of it.
 * One process-wide strict-mode decision sets both the header size and the fields the codec
 * handles, so every path asks the same function and the two cannot disagree. Writing encodes the
 * body behind a gap, back-patches the header and passes the buffer to the caller's write function.
 * Reading takes two steps: the header must be read and decoded first, because its length field
 * says how many body bytes to fetch.
 */
#include "net/header.h"

#include <unistd.h>

#include <atomic>
#include <cstring>

#include "base/confenv.h"
#include "base/error.h"
#include "base/log.h"
#include "net/xdr.h"
#include "winnt/auth.h"

namespace qrn {

namespace {

// One decision per process, shared by the header size and every header codec of every thread.
std::atomic<int> strictMode{-1};

// Gives the cached decision, or makes it on the first call while strictMode is still -1. Threads
// that arrive together may each run the lookup; the atomic keeps the stores and reads whole.
int decideStrict() {
    if (strictMode >= 0) return strictMode;
    // QRN_STRICT_CHECKING decides when it has a value, the empty text included.
    const char *value = paramValue(QRN_STRICT_CHECKING);
    if (value == nullptr) value = paramValue(QRN_SECURE_COMM);
    // Only the single letter counts: "Y" gives 1, while "yes", an empty text and no value give 0.
    strictMode = value != nullptr && (value[0] == 'y' || value[0] == 'Y') && value[1] == '\0';
    if (getLogClassMask() & LC_COMM)
        qn_log(LOG_DEBUG,
               strictMode ? "QRN uses strict checking" : "QRN uses normal communication");
    return strictMode;
}

// Builds the words in host order; xdr_u_int does the byte swapping later. For example opCode 1 and
// sequence 2 give w0 = 0x00010002, and version 34 with zero reserved fields gives w1 = 0x22000000.
void packWords(std::uint32_t *w0, std::uint32_t *w1, std::uint32_t *w2, std::uint32_t *w3,
               const QRNHeader *h) {
    *w0 = (std::uint32_t{h->opCode} << 16) | h->sequence;
    *w1 = (std::uint32_t{h->version} << 24) | (std::uint32_t{h->reserved8} << 16) | h->reserved16;
    *w2 = h->length;
    *w3 = h->flags;
}

// The stored checksum is not an input, so the result is the same before and after it is set. Every
// other field counts, pid included, so a change to any of them must come before the check word is
// computed.
std::uint32_t checkWord(const QRNHeader *h) {
    std::uint32_t w0, w1, w2, w3;
    packWords(&w0, &w1, &w2, &w3, h);
    return (w0 ^ w2 ^ h->pid) | (w1 ^ w3);
}

enum class Build { base, batch };

// Serves all three stream modes. In free mode xdr_u_int moves nothing and the function returns
// before it touches the header, which owns no memory.
bool_t codeHeader(XDR *xdrs, QRNHeader *hdr, Build build) {
    std::uint32_t w[4] = {0, 0, 0, 0};
    if (xdrs->x_op == XDR_ENCODE) {
        // The version must be stamped before packing, so that the wire words and the check word
        // computed further down both carry it.
        hdr->version = QRN_XDR_VERSION;
        packWords(&w[0], &w[1], &w[2], &w[3], hdr);
    }
    for (std::uint32_t &word : w)
        if (!xdr_u_int(xdrs, &word)) return FALSE;
    const bool strict = decideStrict();
    if (xdrs->x_op == XDR_ENCODE) {
        if (strict) {
            // pid and checksum follow as the fifth and sixth word, which makes the 24 bytes of
            // strict mode out of the 16 of normal mode.
            hdr->checksum = checkWord(hdr);
            if (!xdr_u_int(xdrs, &hdr->pid) || !xdr_u_int(xdrs, &hdr->checksum)) return FALSE;
        }
        return TRUE;
    }
    if (xdrs->x_op != XDR_DECODE) return TRUE;
    // Undoes packWords: 0x00010002 becomes opCode 1 and sequence 2 again.
    hdr->opCode = static_cast<std::uint16_t>(w[0] >> 16);
    hdr->sequence = static_cast<std::uint16_t>(w[0] & 0xFFFF);
    hdr->version = static_cast<std::uint8_t>(w[1] >> 24);
    hdr->reserved8 = static_cast<std::uint8_t>((w[1] >> 16) & 0xFF);
    hdr->reserved16 = static_cast<std::uint16_t>(w[1] & 0xFFFF);
    hdr->length = w[2];
    hdr->flags = w[3];
    if (getLogClassMask() & LC_XDRVERSION) {
        if (build == Build::base)
            qn_log(LOG_DEBUG, "XDR Version of the operation(%d) is %d", hdr->opCode, hdr->version);
        else
            qn_log(LOG_DEBUG, "%s: XDR Version is %d", "xdr_QRNHeader", hdr->version);
    }
    if (strict) {
        if (!xdr_u_int(xdrs, &hdr->pid) || !xdr_u_int(xdrs, &hdr->checksum)) return FALSE;
        // Recomputed from the fields just decoded, including the peer's version and pid. On a
        // mismatch the header already holds the decoded values, so callers must go by the return
        // code.
        if (hdr->checksum != checkWord(hdr)) {
            if (build == Build::base)
                qn_log(LOG_ERR, "%s: Decode failed. Checksum validation failed.", "xdr_TAVHeader");
            return FALSE;
        }
    }
    return TRUE;
}

// Shared body of the three read functions. The size comes from this process's own mode, so both
// ends must run in the same mode for the header to be understood.
int readHeader(int fd, char *buf, xdrIoProc readFn, XDR *xdrs, QRNHeader *hdr) {
    const int size = initHeaderSize();
    const int got = readFn(fd, buf, size);
    if (got != size) {
        if (getLogClassMask() & LC_COMM)
            qn_log(LOG_DEBUG2, "%s: read only %d bytes", "readDecodeHdr__", got);
        qnerrno = QNE_MSG_SYS;
        return -2;
    }
    // readFn filled the buffer behind the stream's back, so the stream is rewound to decode from
    // the first byte wherever it stood before.
    if (!xdr_setpos(xdrs, 0) || !xdr_TAVHeader(xdrs, hdr)) {
        qnerrno = QNE_XDR;
        return -1;
    }
    return 0;
}

// A free-mode stream for codecs that ask for positions; nothing is ever read from it.
struct FreeStream {
    char dummy[8] = {};
    XDR xdrs;
    FreeStream() { xdrmem_create(&xdrs, dummy, sizeof dummy, XDR_FREE); }
    ~FreeStream() { xdr_destroy(&xdrs); }
};

}  // namespace

// The check word is saved around the memset, which would otherwise clear it. It is not recomputed
// here, so it need not match the new contents.
void initQRNHeader(QRNHeader *hdr) {
    const std::uint32_t check = hdr->checksum;
    std::memset(hdr, 0, sizeof *hdr);
    hdr->version = QRN_XDR_VERSION;
    hdr->pid = static_cast<std::uint32_t>(::getpid());
    hdr->checksum = check;
}

bool_t xdr_TAVHeader(XDR *xdrs, QRNHeader *hdr) {
    return codeHeader(xdrs, hdr, Build::base);
}
bool_t xdr_QRNHeader(XDR *xdrs, QRNHeader *hdr) {
    return codeHeader(xdrs, hdr, Build::batch);
}

void packHeaderWords(std::uint32_t *w0, std::uint32_t *w1, std::uint32_t *w2, std::uint32_t *w3,
                     const QRNHeader *hdr) {
    packWords(w0, w1, w2, w3, hdr);
}
void packQRNHeader(std::uint32_t *w0, std::uint32_t *w1, std::uint32_t *w2, std::uint32_t *w3,
                   const QRNHeader *hdr) {
    packWords(w0, w1, w2, w3, hdr);
}
void packHeaderWords2_(std::uint32_t *w0, std::uint32_t *w1, std::uint32_t *w2, std::uint32_t *w3,
                       const QRNHeader *hdr) {
    packWords(w0, w1, w2, w3, hdr);
}

std::uint32_t headerChecksum(const QRNHeader *hdr) {
    return checkWord(hdr);
}
std::uint32_t qrnHeaderChecksum(const QRNHeader *hdr) {
    return checkWord(hdr);
}
std::uint32_t headerChecksum2_(const QRNHeader *hdr) {
    return checkWord(hdr);
}
void setHeaderChecksum(QRNHeader *hdr) {
    hdr->checksum = checkWord(hdr);
}
void setQRNHeaderChecksum(QRNHeader *hdr) {
    hdr->checksum = checkWord(hdr);
}
int checkHeaderChecksum(const QRNHeader *hdr) {
    return hdr->checksum == checkWord(hdr);
}
int checkQRNHeaderChecksum(const QRNHeader *hdr) {
    return hdr->checksum == checkWord(hdr);
}

int isStrictChecking_() {
    return decideStrict();
}
int isStrictChecking2_() {
    return decideStrict();
}
int qrnStrictChecking() {
    return decideStrict();
}

int initHeaderSize() {
    return decideStrict() ? QRN_HDR_SIZE_STRICT : QRN_HDR_SIZE_NORMAL;
}
int xdrsize_QRNHeader() {
    return initHeaderSize();
}

// The stream is exactly as long as the header, so encoding cannot write past that size in buf. The
// header itself changes too: its version is stamped and, in strict mode, its checksum set.
int encodeHeader_(char *buf, QRNHeader *hdr) {
    XDR xdrs;
    xdrmem_create(&xdrs, buf, static_cast<u_int>(initHeaderSize()), XDR_ENCODE);
    const bool ok = xdr_TAVHeader(&xdrs, hdr);
    xdr_destroy(&xdrs);
    if (!ok) {
        qnerrno = QNE_XDR;
        return 0;
    }
    return 1;
}

// The header is written last because its length is known only once the body is encoded. In normal
// mode a 40-byte body ends at 56, so length becomes 56 - 16 = 40; an authentication record counts
// as part of the length.
bool_t xdr_frameMessage(XDR *xdrs, void *body, QRNHeader *hdr, xdrBodyProc codec, int options,
                        authRecord *auth) {
    const u_int hsize = static_cast<u_int>(initHeaderSize());
    if (!xdr_setpos(xdrs, hsize)) return FALSE;
    // Set ahead of the codecs, which receive this header and may look at its version.
    hdr->version = QRN_XDR_VERSION;
    if (auth && !xdr_authRecord(xdrs, auth, hdr)) return FALSE;
    if (body && codec && !codec(xdrs, body, hdr)) return FALSE;
    const u_int end = xdr_getpos(xdrs);
    if (!(options & XDR_FRAME_KEEP_LENGTH)) hdr->length = end - hsize;
    if (!xdr_setpos(xdrs, 0) || !xdr_TAVHeader(xdrs, hdr)) return FALSE;
    // Encoding the header left the stream just behind it; moving back to the end lets
    // writeMessage_ take the position as the message size.
    return xdr_setpos(xdrs, end);
}

// On encoding, the four length bytes are skipped and filled in afterwards. An element of 12 bytes
// at position 100 occupies 104 to 116, and the word at 100 becomes 16.
bool_t xdr_arrayElement(XDR *xdrs, void *arg1, void *arg2, xdrElementProc proc, void *arg3) {
    if (xdrs->x_op == XDR_FREE) return proc(xdrs, arg1, arg2, arg3);
    const u_int p = xdr_getpos(xdrs);
    u_int len = 0;
    if (xdrs->x_op == XDR_DECODE) {
        // Testing for less than 4 first keeps len - 4 from wrapping around; the rest must fit into
        // what the stream still holds.
        if (!xdr_u_int(xdrs, &len) || len < 4 || len - 4 > xdrs->x_handy) return FALSE;
    } else if (!xdr_setpos(xdrs, p + 4)) {
        return FALSE;
    }
    if (!proc(xdrs, arg1, arg2, arg3)) return FALSE;
    const u_int reached = xdr_getpos(xdrs);
    if (xdrs->x_op == XDR_ENCODE) {
        len = reached - p;
        if (!xdr_setpos(xdrs, p) || !xdr_u_int(xdrs, &len)) return FALSE;
    } else if (reached - p > len) {
        return FALSE;  // the element ran past its frame
    }
    // On decoding this steps over trailing bytes that proc did not read, so the next element
    // starts in the right place.
    return xdr_setpos(xdrs, p + len);
}

int readDecodeHeader_(int fd, char *buf, xdrIoProc readFn, XDR *xdrs, QRNHeader *hdr) {
    return readHeader(fd, buf, readFn, xdrs, hdr);
}
int readDecodeHdr__(int fd, char *buf, xdrIoProc readFn, XDR *xdrs, QRNHeader *hdr) {
    return readHeader(fd, buf, readFn, xdrs, hdr);
}
int readDecodeHdrChan_(int chfd, char *buf, xdrIoProc readFn, XDR *xdrs, QRNHeader *hdr) {
    return readHeader(chfd, buf, readFn, xdrs, hdr);
}

// The length comes from the peer, so both limits are checked before any byte is read into buf. A
// length of 0 skips the read, and the codecs then run over an empty stream.
int readDecodeBody_(int fd, char *buf, int bufSize, QRNHeader *hdr, xdrIoProc readFn, XDR *xdrs,
                    void *body, xdrBodyProc codec, authRecord *auth) {
    if (hdr->length > QRN_MAX_MSG_LEN) {
        qnerrno = QNE_PROTOCOL;
        return -1;
    }
    if (bufSize < 0 || hdr->length > static_cast<std::uint32_t>(bufSize)) {
        qnerrno = QNE_XDR;
        return -1;
    }
    const int len = static_cast<int>(hdr->length);
    if (len > 0 && readFn(fd, buf, len) != len) {
        qnerrno = QNE_MSG_SYS;
        return -2;
    }
    // The body is decoded over the bytes just read, never over what an earlier message left in
    // the rest of the buffer: a body that does not decode within the header's length is refused.
    XDR bounded;
    xdrmem_create(&bounded, buf, static_cast<u_int>(len), XDR_DECODE);
    const bool ok = (!auth || xdr_authRecord(&bounded, auth, hdr)) &&
                    (!body || !codec || codec(&bounded, body, hdr));
    const u_int reached = xdr_getpos(&bounded);
    xdr_destroy(&bounded);
    // The caller's stream is moved to where decoding stopped, which may lie before the end of the
    // body: leftover bytes are not an error.
    if (!ok || !xdr_setpos(xdrs, reached)) {
        qnerrno = QNE_XDR;
        return -1;
    }
    return 0;
}

// A negative bufSize becomes an empty stream, so the message fails to encode and nothing is
// written. The count written is the stream position, also when the caller keeps its own length in
// the header.
int writeMessage_(int fd, char *buf, int bufSize, QRNHeader *hdr, void *body, xdrIoProc writeFn,
                  xdrBodyProc codec, int options) {
    XDR xdrs;
    xdrmem_create(&xdrs, buf, static_cast<u_int>(bufSize < 0 ? 0 : bufSize), XDR_ENCODE);
    const bool ok = xdr_frameMessage(&xdrs, body, hdr, codec, options, nullptr);
    const int len = static_cast<int>(xdr_getpos(&xdrs));
    xdr_destroy(&xdrs);
    if (!ok) {
        qnerrno = QNE_XDR;
        return -1;
    }
    if (writeFn(fd, buf, len) != len) {
        qnerrno = QNE_MSG_SYS;
        return -2;
    }
    return 0;
}

int writeHeaderOnly_(int fd, QRNHeader *hdr, xdrIoProc writeFn) {
    // Sized for the larger form, so it holds the header in either mode.
    char buf[QRN_HDR_SIZE_STRICT];
    hdr->length = 0;
    if (!encodeHeader_(buf, hdr)) return -1;
    const int size = initHeaderSize();
    if (writeFn(fd, buf, size) != size) {
        qnerrno = QNE_MSG_SYS;
        return -2;
    }
    return 0;
}

// The codec must cope with a stream in free mode, where it releases memory instead of moving data.
void xdr_freeRecord(xdrBodyProc codec, void *record, QRNHeader *hdr) {
    FreeStream fs;
    codec(&fs.xdrs, record, hdr);
}

}  // namespace qrn
