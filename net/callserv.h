// The batch library's request transport: connect to a daemon (or use the caller's channel),
// optionally shake hands with the master batch daemon, then exchange one framed request and its
// reply, or only queue the request. Failures are reported in wyterrno.
#pragma once

#include "net/chan.h"
#include "net/header.h"
#include "net/xdr.h"

namespace qrn {

// Options of call_server.
inline constexpr int CALL_SERVER_NO_WAIT_REPLY = 0x1;
inline constexpr int CALL_SERVER_USE_SOCKET = 0x2;
inline constexpr int CALL_SERVER_NO_HANDSHAKE = 0x4;
inline constexpr int CALL_SERVER_ENQUEUE_ONLY = 0x8;
inline constexpr int CALL_SERVER_NB_OPEN1 = 0x40;
inline constexpr int CALL_SERVER_NB_OPEN2 = 0x80;
inline constexpr int CALL_SERVER_NO_REQUEST = 0x800;
inline constexpr int CALL_SERVER_KEEP_CHAN = 0x1000;

// Request codes of the handshake with the master batch daemon.
inline constexpr int MBD_HANDSHAKE_REQ = 1024;
inline constexpr int MBD_HANDSHAKE_OK = 1023;

// The buffer built by the last enqueue-only call_server (owned by this module until queued).
extern chanBuf *callServerEnqueueBuf;

// Returns 1 when QRN_RZ_CLUSTER is set, to any value (the empty text included), else 0.
int isRZCluster_();

// Connects a stream channel to host at port (network order), within connTimeout seconds
// (negative: a non-blocking open). Returns the channel; -1 with wyterrno 23 (not resolved),
// 53 (socket or connect failed), 64 (timed out) or 65 (refused). A failed connect is retried once
// on a fresh channel when a refreshed lookup gives a new address.
int serv_connect(const char *host, int port, int connTimeout);

// Exchanges the handshake (1024 answered by 1023) on chfd when doIt is not 0. Returns 0; -1 with
// wyterrno 61 (encoding), 53 (exchange) or the daemon's reply code.
int handShake_(int chfd, int doIt, int timeout);

// Sends req (len bytes, already framed) and, with extraFlag, the extra part, then reads the reply
// into *replyHdr and *reply (malloc memory owned by the caller, NULL when empty). Returns the
// reply's body length (0 with CALL_SERVER_NO_WAIT_REPLY); -2 when connecting, the handshake, the
// queue set-up or an exchange without handshake fails; -1 when an exchange after a handshake
// fails; wyterrno holds the reason. With chan given, the channel is stored there on success (and,
// with CALL_SERVER_KEEP_CHAN, on a failed exchange); otherwise it is closed.
int call_server(const char *host, int port, char *req, int len, char **reply, QRNHeader *replyHdr,
                int connTimeout, int recvTimeout, int *chan, int extraFlag, lenData *extra,
                int options);

}  // namespace qrn
