// The broker client's way to the broker daemon: one cached TCP connection, the task request
// framed by the message header (broker protocol version 14) and coded in XDR, and the mapping of
// the broker's result codes to brokerErrno.
#pragma once

#include <sys/socket.h>
#include "net/xdr.h"

#include "net/header.h"
#include "vqkill/cmd.h"
#include "winnt/auth.h"

namespace qrn {

// The cached connection; made once and kept for the life of the process.
struct brokerConn {
    char *name;  // heap copy of the name given to openBrokerConn ("" when none)
    int chan;    // channel of the connected socket
    struct sockaddr_storage
        addr;  // the connected address (128 bytes), copied by its family's length
};

// Body codec form taken by xdr_brokerMsg: stream, body record, header; 1 or 0.
using brokerBodyCodec = bool_t (*)(XDR *, void *, QRNHeader *);

// Asks the broker to kill the task. 0 when it accepted, -1 with brokerErrno set.
int brokerKillTask(taskReq *req);

// Sends the task request of `mode` (0 kill, 1 and 2 the other task operations) and maps the
// reply. 0 when the broker answered 0, -1 with brokerErrno set; a result code without a
// number of its own leaves brokerErrno at 0 (brokerLastResult then gives the code).
int brokerTaskReq(int mode, taskReq *req);

// The result code of the last reply the broker sent (0 before any).
int brokerLastResult();

// With a connection: caches it and returns it. Without: the cached one, or a new one from
// openBrokerConn. Null on failure with brokerErrno set. Every connection belongs to the
// process's cache and lives until the process ends: callers never free one.
brokerConn *getBrokerConn(brokerConn *conn);

// Reads the configuration when it has not been read and connects to the first host of its list
// that accepts. The new connection, which becomes the cached one (see getBrokerConn), or null
// with brokerErrno 5 (configuration), 2 (channel), 4 (no host connected) or 19 (memory; the
// configuration is then read again by the next call).
brokerConn *openBrokerConn(const char *name);

// The connected host's name: at most 63 characters, empty when no host could be reached.
const char *brokerHostName();

// initQRNHeader, then the broker protocol's version 14.
void initBrokerHeader(QRNHeader *hdr);

// Encodes a whole request: header, the authentication record when given, the body when given.
// The header's length is set from what was encoded. 1, or 0 when a part fails.
bool_t xdr_brokerMsg(XDR *xdrs, void *body, QRNHeader *hdr, brokerBodyCodec codec,
                     authRecord *auth);

// The authentication record's user name as an XDR string of at most 40 characters; 1 or 0.
bool_t xdr_brokerAuth(XDR *xdrs, authRecord *auth, QRNHeader *hdr);

// The task request body: task id, then time-out, each an XDR int; 1 or 0. The header is unused.
bool_t xdr_taskReq(XDR *xdrs, taskReq *req, QRNHeader *hdr);

// The message header in the broker's build: version 14 when encoding; pid and check word in
// strict mode, where decoding returns 0 for a check word that does not match. 1 or 0.
bool_t xdr_brokerHeader(XDR *xdrs, QRNHeader *hdr);

// 1 when the broker client runs in strict-checking mode, else 0: the one decision of the
// message header's codecs (isStrictChecking_), made once per process.
int brokerStrictCheck();

// The check word of a header; brokerSetChecksum stores it, brokerVerifyChecksum gives 1 when the
// stored one matches, else 0.
unsigned brokerChecksum(const QRNHeader *hdr);
void brokerSetChecksum(QRNHeader *hdr);
int brokerVerifyChecksum(const QRNHeader *hdr);

// One exchange over the connected channel: sends `len` request bytes, waits `recvTimeout`
// seconds for the reply, whose header lands in *hdr and whose body (heap, the caller frees it)
// in *reply. The result of call_server: 0 or more, or negative after a log line.
int calldxm(const char *host, char *req, int len, char **reply, QRNHeader *hdr, int *chan,
            int recvTimeout);

}  // namespace qrn
