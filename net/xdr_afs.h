// XDR codec of the AFS token list a job submission carries. Tokens are credentials: nothing here
// logs or dumps their bytes.
#pragma once

#include <rpc/xdr.h>

#include <cstdint>

#include "net/header.h"

namespace qrn {

// One token: the token buffer in its usual layout (host byte order: int ticket length T, T ticket
// bytes, int clear-token size 24, the clear token {AuthHandle, 8-byte HandShakeKey, ViceId,
// BeginTimestamp, EndTimestamp}, int primary flag, cell name with its NUL) and the ticket bytes.
struct afsToken {
    std::int32_t blobLen;
    char *blob;  // owned, malloc
    std::int32_t ticketLen;
    char *ticket;  // owned, malloc, or NULL
};

struct afsTokenList {
    std::int32_t count;
    afsToken *tokens;  // count records, or NULL
};

inline constexpr int AFS_CLEAR_TOKEN_SIZE = 24;
inline constexpr int AFS_CELL_MAX = 512;

// Codes the list: count, then each token element-framed. Decoding allocates the tokens; when a
// token fails the list keeps what was decoded (free it with free_afstokens) and 0 is returned.
// A count of 0 gives a NULL array. Returns 1 or 0.
bool_t xdr_afstokens(XDR *xdrs, afsTokenList *list, QRNHeader *hdr);
// Codes one token; decoding clears it first and frees what it allocated on failure. Refuses a
// clear-token size other than 24 and a ticket length that leaves no room in the buffer.
bool_t xdr_afsToken(XDR *xdrs, afsToken *tok);
// Frees every token's buffers and the array; count 0, array NULL.
void free_afstokens(afsTokenList *list);
// Returns 16 per token plus each token's buffer and ticket lengths; 0 for NULL.
int afstokensSize(const afsTokenList *list);

}  // namespace qrn
