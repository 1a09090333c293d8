/*
 * Moves AFS tokens between their in-memory buffer and an XDR stream. A list is a count followed by
 * framed tokens, and each token passes through codeTokenElement to xdr_afsToken, which picks
 * encodeToken or decodeToken by the stream's mode. Both address the buffer by offsets that shift
 * with the ticket length T, and both use the same field order on the wire. Decoding checks the
 * received sizes against the bytes left before it allocates. A failed token releases its own
 * buffers, while a failed list keeps its array for free_afstokens.
 */
#include "net/xdr_afs.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "net/xdr.h"

namespace qrn {

namespace {

// Offsets in the token buffer after the T ticket bytes.
constexpr int OFF_SIZE = 4;
// These offsets already include the leading 4-byte length, so T is simply added: with T = 100 the
// clear-token size sits at 104 and the cell name at 136.
constexpr int OFF_AUTH = 8;
constexpr int OFF_KEY = 12;
constexpr int OFF_VICE = 20;
constexpr int OFF_BEGIN = 24;
constexpr int OFF_END = 28;
constexpr int OFF_FLAG = 32;
constexpr int OFF_CELL = 36;
constexpr int KEY_LEN = 8;
// A token takes at least 56 bytes on the wire, frame included.
constexpr std::uint64_t TOKEN_MIN_WIRE = 56;

// Copies with memcpy because T need not be a multiple of 4, so the integers after the ticket may
// be unaligned.
std::int32_t getInt(const char *blob, std::int64_t off) {
    std::int32_t v;
    std::memcpy(&v, blob + off, sizeof v);
    return v;
}

void putInt(char *blob, std::int64_t off, std::int32_t v) {
    std::memcpy(blob + off, &v, sizeof v);
}

// Serves both directions: encoding loads the value from the buffer first, decoding stores it only
// after the read succeeded.
bool codeBlobInt(XDR *xdrs, char *blob, std::int64_t off) {
    std::int32_t v = xdrs->x_op == XDR_ENCODE ? getInt(blob, off) : 0;
    if (!xdr_int(xdrs, &v)) return false;
    if (xdrs->x_op == XDR_DECODE) putInt(blob, off, v);
    return true;
}

void clearToken(afsToken *tok) {
    std::free(tok->blob);
    std::free(tok->ticket);
    *tok = afsToken{0, nullptr, 0, nullptr};
}

// Validates the whole buffer before the first word is written. The ticket bytes inside the buffer
// are not sent; the ticket goes out last, from tok->ticket.
bool encodeToken(XDR *xdrs, afsToken *tok) {
    const std::int64_t blobLen = tok->blobLen;
    if (!tok->blob || blobLen < 4) return false;
    std::int32_t t = getInt(tok->blob, 0);
    // Room for the size, the clear token, the flag and at least the cell name's NUL.
    if (t < 0 || OFF_CELL + static_cast<std::int64_t>(t) + 1 > blobLen) return false;
    const std::int64_t base = t;
    std::int32_t size = getInt(tok->blob, base + OFF_SIZE);
    if (size != AFS_CLEAR_TOKEN_SIZE) return false;
    char *cell = tok->blob + base + OFF_CELL;
    // The search is limited to the bytes after the flag, so xdr_string, which looks for the NUL
    // itself, cannot run past the buffer.
    const void *nul = std::memchr(cell, '\0', static_cast<std::size_t>(blobLen - base - OFF_CELL));
    if (!nul || static_cast<const char *>(nul) - cell > AFS_CELL_MAX) return false;
    if (tok->ticketLen < 0 || (tok->ticketLen > 0 && !tok->ticket)) return false;
    u_int keyLen = KEY_LEN;
    u_int ticketLen = static_cast<u_int>(tok->ticketLen);
    // The key goes out as a length and 8 bytes. A ticket length of 0 ends the token; otherwise
    // xdr_bytes follows and writes its own length again.
    return xdr_int(xdrs, &tok->blobLen) && xdr_int(xdrs, &t) && xdr_int(xdrs, &size) &&
           codeBlobInt(xdrs, tok->blob, base + OFF_AUTH) && xdr_u_int(xdrs, &keyLen) &&
           xdr_opaque(xdrs, tok->blob + base + OFF_KEY, KEY_LEN) &&
           codeBlobInt(xdrs, tok->blob, base + OFF_VICE) &&
           codeBlobInt(xdrs, tok->blob, base + OFF_BEGIN) &&
           codeBlobInt(xdrs, tok->blob, base + OFF_END) &&
           codeBlobInt(xdrs, tok->blob, base + OFF_FLAG) && xdr_string(xdrs, &cell, AFS_CELL_MAX) &&
           xdr_int(xdrs, &tok->ticketLen) &&
           (ticketLen == 0 || xdr_bytes(xdrs, &tok->ticket, &ticketLen, ticketLen));
}

bool decodeToken(XDR *xdrs, afsToken *tok) {
    *tok = afsToken{0, nullptr, 0, nullptr};
    std::int32_t blobLen = 0, t = 0;
    if (!xdr_int(xdrs, &blobLen) || !xdr_int(xdrs, &t)) return false;
    // Both sizes come from the peer: the ticket that fills T travels in this message, and the
    // buffer holds no more than the fixed part, the ticket and a cell name.
    const std::int64_t left = xdrBytesLeft(xdrs);
    // The sums are done in 64 bits so that a huge T cannot wrap. With T = 100, blobLen must be at
    // least 137 and at most 649 plus the bytes left.
    if (t < 0 || t > left || blobLen < OFF_CELL + static_cast<std::int64_t>(t) + 1 ||
        blobLen > static_cast<std::int64_t>(t) + OFF_CELL + AFS_CELL_MAX + 1 + left)
        return false;
    char *blob = static_cast<char *>(std::calloc(static_cast<std::size_t>(blobLen), 1));
    if (!blob) return false;
    // The token owns the buffer from here on, so a later failure only returns false and
    // xdr_afsToken frees it.
    tok->blobLen = blobLen;
    tok->blob = blob;
    const std::int64_t base = t;
    putInt(blob, 0, t);
    std::int32_t size = 0;
    u_int keyLen = 0;
    if (!xdr_int(xdrs, &size) || size != AFS_CLEAR_TOKEN_SIZE) return false;
    putInt(blob, base + OFF_SIZE, size);
    if (!codeBlobInt(xdrs, blob, base + OFF_AUTH) || !xdr_u_int(xdrs, &keyLen) ||
        keyLen != KEY_LEN || !xdr_opaque(xdrs, blob + base + OFF_KEY, KEY_LEN) ||
        !codeBlobInt(xdrs, blob, base + OFF_VICE) || !codeBlobInt(xdrs, blob, base + OFF_BEGIN) ||
        !codeBlobInt(xdrs, blob, base + OFF_END) || !codeBlobInt(xdrs, blob, base + OFF_FLAG))
        return false;
    const std::int64_t area = blobLen - base - OFF_CELL;
    // One byte is kept for the NUL. With blobLen 137 and T = 100 the area is 1 byte and only an
    // empty name fits.
    const u_int cellMax = static_cast<u_int>(area - 1 < AFS_CELL_MAX ? area - 1 : AFS_CELL_MAX);
    char *cell = blob + base + OFF_CELL;
    if (!xdr_string(xdrs, &cell, cellMax)) return false;
    std::int32_t ticketLen = 0;
    if (!xdr_int(xdrs, &ticketLen) || ticketLen < 0 ||
        static_cast<std::int64_t>(ticketLen) > static_cast<std::int64_t>(xdrBytesLeft(xdrs)))
        return false;
    tok->ticketLen = ticketLen;
    if (ticketLen == 0) return true;
    tok->ticket = static_cast<char *>(std::malloc(static_cast<std::size_t>(ticketLen)));
    if (!tok->ticket) return false;
    u_int got = 0;
    // The buffer exists already, so xdr_bytes fills it instead of allocating, and refuses an inner
    // length above ticketLen. The inner length is the one kept.
    if (!xdr_bytes(xdrs, &tok->ticket, &got, static_cast<u_int>(ticketLen))) return false;
    tok->ticketLen = static_cast<std::int32_t>(got);
    return true;
}

bool_t codeTokenElement(XDR *xdrs, void *tok, void *, void *) {
    return xdr_afsToken(xdrs, static_cast<afsToken *>(tok));
}

}  // namespace

bool_t xdr_afsToken(XDR *xdrs, afsToken *tok) {
    switch (xdrs->x_op) {
        case XDR_ENCODE:
            return encodeToken(xdrs, tok);
        case XDR_DECODE:
            if (decodeToken(xdrs, tok)) return TRUE;
            clearToken(tok);
            return FALSE;
        case XDR_FREE:
            clearToken(tok);
            return TRUE;
    }
    return FALSE;
}

bool_t xdr_afstokens(XDR *xdrs, afsTokenList *list, QRNHeader *) {
    switch (xdrs->x_op) {
        case XDR_ENCODE:
            if (list->count < 0 || (list->count > 0 && !list->tokens)) return FALSE;
            if (!xdr_int(xdrs, &list->count)) return FALSE;
            for (int i = 0; i < list->count; ++i)
                if (!xdr_arrayElement(xdrs, &list->tokens[i], nullptr, codeTokenElement, nullptr))
                    return FALSE;
            return TRUE;
        case XDR_DECODE: {
            list->count = 0;
            list->tokens = nullptr;
            std::int32_t count = 0;
            // Bounds the array by the message: 1000 tokens need at least 56000 bytes left. The
            // product is 64-bit and cannot wrap.
            if (!xdr_int(xdrs, &count) || count < 0 ||
                static_cast<std::uint64_t>(count) * TOKEN_MIN_WIRE > xdrBytesLeft(xdrs))
                return FALSE;
            if (count == 0) return TRUE;
            list->tokens = static_cast<afsToken *>(
                std::calloc(static_cast<std::size_t>(count), sizeof(afsToken)));
            if (!list->tokens) {
                std::perror("xdr_afstokens: calloc tok");
                return FALSE;
            }
            // Set before the loop, so that free_afstokens covers the array after a failure; tokens
            // not reached are zeroed and have NULL buffers.
            list->count = count;
            for (int i = 0; i < count; ++i)
                if (!xdr_arrayElement(xdrs, &list->tokens[i], nullptr, codeTokenElement, nullptr))
                    return FALSE;
            return TRUE;
        }
        case XDR_FREE:
            free_afstokens(list);
            return TRUE;
    }
    return FALSE;
}

// Leaves the list empty, so a second call finds nothing to free.
void free_afstokens(afsTokenList *list) {
    if (list->tokens)
        for (int i = 0; i < list->count; ++i) clearToken(&list->tokens[i]);
    std::free(list->tokens);
    list->tokens = nullptr;
    list->count = 0;
}

int afstokensSize(const afsTokenList *list) {
    if (!list) return 0;
    long long size = 0;
    // Summed in 64 bits and capped at the largest int. A token with a 137-byte buffer and a
    // 100-byte ticket adds 253.
    for (int i = 0; i < list->count && list->tokens; ++i)
        size += 16 + static_cast<long long>(list->tokens[i].blobLen) + list->tokens[i].ticketLen;
    return size > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(size);
}

}  // namespace qrn
