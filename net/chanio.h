// Framed message exchange over channels: the blocking request/reply chanRpc_, exact-n reads and
// writes, and the send and receive queues of channels in queued mode.
#pragma once

#include <sys/time.h>

#include "net/chan.h"
#include "net/header.h"
#include "plat/sock.h"

namespace qrn {

// Largest coalesced send buffer of chanEnqueueMerge_.
inline constexpr int CHAN_MERGE_MAX = 2097152;

// Channel sets of chanSelect_: the input sets hold descriptors, the output sets channel numbers.
struct chanSets {
    plat::fd_set rset;
    plat::fd_set wset;
    plat::fd_set eset;
};

// Writes req (and its extra part, req->forw, as a 4-byte big-endian length and its bytes), then,
// with a reply node, waits up to timeoutMs (0 or less: no limit) for the whole reply and reads its
// header into *replyHdr and its body into reply (data: malloc memory owned by the caller, NULL for
// an empty body). Returns 0; -1 with qnerrno 2 (short write or read), 12 (time-out while waiting
// for any part of the reply), 71 (the wait failed), 84 (length above the cap), 23 (memory) or 1
// (the header does not decode).
int chanRpc_(int chfd, chanBuf *req, chanBuf *reply, QRNHeader *replyHdr, int timeoutMs);
// Reads exactly n bytes. Returns n; -1 with qnerrno 83 for a channel that is not a stream, 7 with
// errno = the Winsock error (10054 when the peer closed).
int chanReadN_(int chfd, char *buf, int n);
// Writes exactly n bytes. Returns n; -1 with errno = the Winsock error + 100000.
int chanWriteN_(int chfd, char *buf, int n);
// Returns the channel's handle; -1 with qnerrno 82 outside the table.
int chanHandle_(int chfd);
// Mode 2: non-blocking with both queues (made where missing); mode 1: blocking, queues kept.
// Returns 0; -1 with qnerrno 82 (free row or no handle) or 7.
int chanSetMode(int chfd, int mode);

// Makes the socket non-blocking (failure: qnerrno 69) and reads exactly n bytes with nb_read_fix.
// Returns n or -1.
int chanReadNonBlock_(int chfd, char *buf, int n, int timeout);

// Waits on the queued, connecting and listening channels and the caller's descriptors in `in` (at
// most timeout; NULL: no limit); stream channels without queues are the caller's to watch. Queued
// channels have their connects completed, whole messages assembled in their receive
// queues (a new message is started only for channels in newMsg, every channel when it is NULL) and
// their send queues drained. On return `out` holds the ready channels (a queued channel is always
// writable; one in error is in the exception set with its chanerr set) and `in` only the caller's
// ready descriptors. Returns the ready count as the select counts it, less the queued channels
// whose reading produced nothing to report; 0 on time-out; negative on failure. allHandles: wait
// on the highest handle + 1 descriptors rather than 2048.
int chanSelect_(int allHandles, chanSets *in, chanSets *out, plat::fd_set *newMsg,
                struct timeval *timeout);
int chanSelectAll_(chanSets *in, chanSets *out, struct timeval *timeout);
int chanSelect2_(chanSets *in, chanSets *out, struct timeval *timeout);
int chanSelect3_(chanSets *in, chanSets *out, plat::fd_set *newMsg, struct timeval *timeout);
// The steps of chanSelect_ on one queued channel: receive into the message in progress (starting
// a new one when the last is complete and newMessage is set), up to 100 further receives while the
// socket stays readable, receive without starting a message, and send from the send queue. A
// message whose header length exceeds the cap puts the channel in error (chanerr 7). Return 0.
int doread(int chfd, chanSets *out, int newMessage);
int doreadLoop(int chfd, chanSets *out);
int doreadNoAlloc(int chfd, chanSets *out);
int dowrite(int chfd, chanSets *out);

// 0 when the channel can queue; -1 with chanLastError 8 (outside the table) or 2 (no handle,
// still connecting, or no queues).
int chanCheckQueued_(int chfd);
// Appends node to the send queue (the queue owns it). 0, or the error of chanCheckQueued_.
int chanEnqueue_(int chfd, chanBuf *node);
// As chanEnqueue_, but appends node's bytes to the last queued node when both fit in
// CHAN_MERGE_MAX, freeing node. -1 with chanLastError 6 when memory runs out.
int chanEnqueueMerge_(int chfd, chanBuf *node);
// Unlinks the first complete message of the receive queue into *node (the caller owns it); -1
// with chanLastError 10 when there is none.
int chanDequeue_(int chfd, chanBuf **node);
// 1 when the receive queue has no complete message at its front, else 0.
int chanRecvEmpty_(int chfd);
// Sends every queued node with chanWriteN_; 0, or -1 at the first short send.
int chanFlush_(int chfd);
// A new empty queue head (malloc), or NULL.
chanBuf *chanQueueCreate_();
// A new node with a zeroed data block of size bytes in *node; 0, or -1 when memory runs out.
int chanAllocBuf_(chanBuf **node, int size);
// Frees the node and its data unless it is NULL or stashed; 0.
int chanReleaseBuf_(chanBuf *node);
// Clears stashed and frees the node; -1 for NULL.
int chanDropBuf_(chanBuf *node);
void chanQueueUnlink_(chanBuf *node);
void chanQueueAppend_(chanBuf *head, chanBuf *node);

}  // namespace qrn
