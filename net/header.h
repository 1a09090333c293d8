// The message header every request and reply starts with, its XDR wire form in normal (16 bytes)
// and strict (24 bytes) mode, and the framing of header, authentication record and body.
#pragma once

#include <rpc/xdr.h>

#include <cstdint>

namespace qrn {

struct authRecord;

struct QRNHeader {
    std::uint16_t opCode;  // request code; in a reply the result code (read as signed 16 bits)
    std::uint16_t sequence;
    std::uint8_t version;  // protocol version of the sender
    std::uint8_t reserved8;
    std::uint16_t reserved16;
    std::uint32_t length;  // message bytes after the header
    std::uint32_t flags;
    std::uint32_t pid;       // on the wire in strict mode only
    std::uint32_t checksum;  // on the wire in strict mode only
};

// Protocol version the base and batch coders stamp.
inline constexpr int QRN_XDR_VERSION = 34;
inline constexpr int QRN_HDR_SIZE_NORMAL = 16;
inline constexpr int QRN_HDR_SIZE_STRICT = 24;
// Largest message body any reader accepts (qnerrno 84 beyond it).
inline constexpr std::uint32_t QRN_MAX_MSG_LEN = 536870912u;
// xdr_frameMessage / writeMessage_ option: keep the header's length as the caller set it.
inline constexpr int XDR_FRAME_KEEP_LENGTH = 0x1;

// A body codec: (stream, record, header) -> 1 or 0.
using xdrBodyProc = bool_t (*)(XDR *, void *, QRNHeader *);
// An element codec for xdr_arrayElement: (stream, arg1, arg2, arg3) -> 1 or 0.
using xdrElementProc = bool_t (*)(XDR *, void *, void *, void *);
// Read and write functions of the framing helpers: (descriptor, buffer, count) -> bytes moved.
using xdrIoProc = int (*)(int, char *, int);

// Clears the header (version 34, pid = this process's id); the check word is left as it was.
void initQRNHeader(QRNHeader *hdr);

// Header codecs of the base and the batch library. Encoding stamps version 34 (and, in strict
// mode, the check word); decoding keeps the peer's version and, in strict mode, fails on a check
// word mismatch. Return 1 or 0.
bool_t xdr_TAVHeader(XDR *xdrs, QRNHeader *hdr);
bool_t xdr_QRNHeader(XDR *xdrs, QRNHeader *hdr);

// Pack the header into its four wire words (the three names are the builds' copies).
void packHeaderWords(std::uint32_t *w0, std::uint32_t *w1, std::uint32_t *w2, std::uint32_t *w3,
                     const QRNHeader *hdr);
void packQRNHeader(std::uint32_t *w0, std::uint32_t *w1, std::uint32_t *w2, std::uint32_t *w3,
                   const QRNHeader *hdr);
void packHeaderWords2_(std::uint32_t *w0, std::uint32_t *w1, std::uint32_t *w2, std::uint32_t *w3,
                       const QRNHeader *hdr);

// Return the check word (w0 ^ w2 ^ pid) | (w1 ^ w3) of the header as it stands. It guards against
// accidents only: anyone can compute it.
std::uint32_t headerChecksum(const QRNHeader *hdr);
std::uint32_t qrnHeaderChecksum(const QRNHeader *hdr);
std::uint32_t headerChecksum2_(const QRNHeader *hdr);
// Store the computed check word in the header.
void setHeaderChecksum(QRNHeader *hdr);
void setQRNHeaderChecksum(QRNHeader *hdr);
// Return 1 when the stored check word equals the computed one, else 0.
int checkHeaderChecksum(const QRNHeader *hdr);
int checkQRNHeaderChecksum(const QRNHeader *hdr);

// Return 1 in strict-checking mode, else 0. Decided once per process from QRN_STRICT_CHECKING (or,
// when that has no value, QRN_SECURE_COMM) being "y" in any case; the batch build's
// qrnStrictChecking shares the same decision so that header size and codecs always agree.
int isStrictChecking_();
int isStrictChecking2_();
int qrnStrictChecking();
// Return the header size of this process: 16, or 24 in strict mode.
int initHeaderSize();
int xdrsize_QRNHeader();

// Encodes the header into buf (at least the header size). Returns 1, or 0 with qnerrno 1.
int encodeHeader_(char *buf, QRNHeader *hdr);

// Encodes a whole message: header (length back-patched unless options has
// XDR_FRAME_KEEP_LENGTH), the authentication record when auth is given, then the body when body
// and codec are given. The stream ends after the message. Returns 1 or 0.
bool_t xdr_frameMessage(XDR *xdrs, void *body, QRNHeader *hdr, xdrBodyProc codec, int options,
                        authRecord *auth);

// Codes one element preceded by a length word that counts itself, so that a reader skips what it
// does not know at the end of an element. Calls proc(xdrs, arg1, arg2, arg3). Decoding fails when
// the length is below 4 or the element overran it; free mode only runs the codec. Returns 1 or 0.
bool_t xdr_arrayElement(XDR *xdrs, void *arg1, void *arg2, xdrElementProc proc, void *arg3);

// Read exactly one header with readFn into buf (of the header size) and decode it with xdrs (a
// decoding stream over buf). Return 0; -1 with qnerrno 1 when decoding fails; -2 with qnerrno 2
// on a short read.
int readDecodeHeader_(int fd, char *buf, xdrIoProc readFn, XDR *xdrs, QRNHeader *hdr);
int readDecodeHdr__(int fd, char *buf, xdrIoProc readFn, XDR *xdrs, QRNHeader *hdr);
int readDecodeHdrChan_(int chfd, char *buf, xdrIoProc readFn, XDR *xdrs, QRNHeader *hdr);

// Reads the body of hdr->length bytes into buf (bufSize bytes; xdrs decodes over it) and decodes
// the authentication record when auth is given, then the body. Returns 0; -1 with qnerrno 84 for
// a length above QRN_MAX_MSG_LEN, 1 for one above bufSize or a failed decode; -2 with qnerrno 2
// on a short read. The decoded body owns what its codec allocated.
int readDecodeBody_(int fd, char *buf, int bufSize, QRNHeader *hdr, xdrIoProc readFn, XDR *xdrs,
                    void *body, xdrBodyProc codec, authRecord *auth);

// Frames header and body into buf (bufSize bytes) and writes the message with writeFn. Returns 0;
// -1 with qnerrno 1 when the message does not encode; -2 with qnerrno 2 on a short write.
int writeMessage_(int fd, char *buf, int bufSize, QRNHeader *hdr, void *body, xdrIoProc writeFn,
                  xdrBodyProc codec, int options);
// Writes a header with length 0. Returns 0, -1 or -2 as writeMessage_.
int writeHeaderOnly_(int fd, QRNHeader *hdr, xdrIoProc writeFn);

// Runs codec in free mode over record to release what a decode allocated (embedded areas stay).
void xdr_freeRecord(xdrBodyProc codec, void *record, QRNHeader *hdr);

}  // namespace qrn
