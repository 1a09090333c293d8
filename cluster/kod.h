// The request/reply client of the load information daemon.
#pragma once

// The XDR stream of libtirpc, declared here so that its macros stay out of this header.
struct __rpc_xdr;
typedef struct __rpc_xdr XDR;

namespace qrn {

struct QRNHeader;

// A body codec: codec(stream, record, header); 1 on success, 0 on failure.
using kodCodec = int (*)(XDR *xdrs, void *record, QRNHeader *header);

// One request to the master load daemon and its reply (send buffer 262144 bytes). 0 with the
// reply decoded into `reply`, or -1 with qnerrno set.
int callKodDefBuf_(int reqCode, void *request, kodCodec encode, void *reply, kodCodec decode,
                   const char *host, int options, QRNHeader *header);

// The cluster name (cached once known), or NULL with qnerrno.
char *qn_getclustername();

// The load daemon's address family: AF_INET, AF_INET6 (both usable: AF_INET6 when
// TAV_DUALSTACK_PREFER_IPV6 is "y"), or -1 when neither is usable.
int getKodAddrFamily();
// The client's channels by slot (0 primary, 1 master, 2 unbound, 3 TCP); -1 when not open.
extern int kodChans_[4];

}  // namespace qrn
