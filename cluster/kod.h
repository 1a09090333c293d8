// The request/reply client of the load information daemon.
#pragma once

#include <sys/socket.h>

// The XDR stream of libtirpc, declared here so that its macros stay out of this header.
struct __rpc_xdr;
typedef struct __rpc_xdr XDR;

namespace qrn {

struct QRNHeader;

// A body codec: codec(stream, record, header); 1 on success, 0 on failure.
using kodCodec = int (*)(XDR *xdrs, void *record, QRNHeader *header);
// The encoded size estimate of a request record.
using kodSizeFunc = int (*)(void *record);

// Call options.
inline constexpr int KOD_OPT_NOREPLY = 1;   // send and return without waiting
inline constexpr int KOD_OPT_LOCAL = 2;     // the local daemon, unless a server list is set
inline constexpr int KOD_OPT_TCP = 4;       // the stream channel to the master
inline constexpr int KOD_OPT_KEEPTCP = 8;   // keep that channel open after the reply
inline constexpr int KOD_OPT_PRIMARY = 16;  // a named host through the local slot

// The client's channels by slot; -1 when not open.
extern int kodChans_[4];
// Channel slots.
inline constexpr int KOD_PRIMARY = 0;
inline constexpr int KOD_MASTER = 1;
inline constexpr int KOD_UNBOUND = 2;
inline constexpr int KOD_TCP = 3;

// Reply codes the transport itself handles.
inline constexpr int KODE_OK = 1;
inline constexpr int KODE_WRONG_MASTER = 2;
inline constexpr int KODE_NO_MASTER = 8;
inline constexpr int KODE_NOT_READY = 26;
inline constexpr int KODE_ISV_MISMATCH = 27;

// One request and its reply: the body encoded by `encode` (none when NULL), the reply body
// decoded by `decode` into `reply`. Send buffer: size(request) + 16384 bytes, or 262144 without
// a size function. 0, or -1 with qnerrno set. The header copy receives the reply header.
int callKod_(int reqCode, void *request, kodCodec encode, kodSizeFunc size, void *reply,
             kodCodec decode, const char *host, int options, QRNHeader *header);
int callKodDefBuf_(int reqCode, void *request, kodCodec encode, void *reply, kodCodec decode,
                   const char *host, int options, QRNHeader *header);
// callKodDefBuf_ with the stream option added.
int callKodForceTcp_(int reqCode, void *request, kodCodec encode, void *reply, kodCodec decode,
                     const char *host, int options, QRNHeader *header);
// One exchange of raw bytes with the daemon of a host on its stream port. The reply body length
// (the body in *replyBody, malloc memory the caller frees, NULL when empty), or -1 with qnerrno.
int cmdCallKOD_(const char *host, char *request, int length, char **replyBody,
                QRNHeader *replyHeader);

// The datagram transport: 0 when a reply carrying the request's sequence is in rbuf (or, with
// the no-reply option, when the request was sent); -1 with qnerrno.
int callKodUdp_(char *sbuf, char *rbuf, int slen, int rsize, QRNHeader *reqHeader, const char *host,
                int options);
// The fallback over the hosts of QRN_SERVER_HOSTS; 0 or -1 as callKodUdp_.
int callKodServerHosts(char *sbuf, char *rbuf, int slen, int rsize, QRNHeader *reqHeader,
                       int options);
// The stream transport to the master: 0 with the reply header and body (malloc memory the caller
// frees, NULL when empty), or -1 with qnerrno.
int callKodTcp_(char *sbuf, char **replyBody, int slen, QRNHeader *replyHeader, int options);
// The byte count of the datagram reply callKodUdp_ or callKodServerHosts left in rbuf.
int kodReplySize_();

// The reply code of the last call's reply (0 when the call got none).
int kodLastReplyCode_();

// Sets up ports, family and the four slots; 0 or -1 with qnerrno (26: no port).
int initKodChans_();
// Marks all four slots not open, without closing them.
void resetKodChans_();
// 1 when the channel is one of the four slots.
int isKodChannel_(int chfd);
// The stream port in network order, or -1 with qnerrno 26.
int getKodTcpPort();
// The system's family number: 2 (IPv4), 23 (IPv6; both usable: when TAV_DUALSTACK_PREFER_IPV6
// is "y"), or -1 when neither is usable.
int getKodAddrFamily();
// A datagram channel in the daemon's family, connected to the address when one is given.
int openServerHostsChan_(const struct sockaddr_storage *addr);
// One datagram with the receive time-out; the channel layer's result.
int recvKodReply_(int chfd, char *buf, int length, struct sockaddr_storage *from);
// Maps a reply code to qnerrno.
void setKodReplyErrno(int code);
// The number of tries from QRN_KOD_API_NTRIES (1 to 65535), read once.
int getRetryNum();
// A QRN_KOD_API_NTRIES text as the number of tries; 0 for a value that is not valid.
int parseRetryNum(const char *text);
// QRN_ISV_MODE: set (1, or 0 on failure), read (NULL when unset or empty), and whether a request
// code carries the ISV flag.
int setISVMode(const char *value);
const char *getISVMode();
int isISVRequest(int code);
void setMcastSkipOwnHost(int on);
void setMcastMasterMode(int on);
int getMcastMasterMode();
void setMasterNameQuery(int on);
int inMasterNameQuery();
// Set when the stream path switched to another master.
int kodMasterChanged_();
// The time-outs in seconds (connect, receive) as the first call decided them.
void kodTimeouts_(int *connectSeconds, int *receiveSeconds);

// Request 4 (code 4, the cluster name into buf) or 5 (the master's name into buf; the master's
// addresses go into the slots) through the local daemon. 0 or -1 with qnerrno.
int getname_(int code, char *buf, int length);
// The master's host name (static, overwritten by the next call), or NULL with qnerrno.
char *qn_getmastername();
// The cluster name (cached once known), or NULL with qnerrno.
char *qn_getclustername();
// The master's ISV mode (request 18), set into QRN_ISV_MODE; NULL when it fails or is empty.
char *getMasterISVMode();

// The load daemon's address family: AF_INET, AF_INET6 (both usable: AF_INET6 when
// TAV_DUALSTACK_PREFER_IPV6 is "y"), or -1 when neither is usable.
int getKodAddrFamily();
// The client's channels by slot (0 primary, 1 master, 2 unbound, 3 TCP); -1 when not open.
extern int kodChans_[4];

}  // namespace qrn
