// Records of the load daemon's requests and replies, and their codecs.
#pragma once

// The XDR stream of libtirpc, declared here so that its macros stay out of this header.
struct __rpc_xdr;
typedef struct __rpc_xdr XDR;

namespace qrn {

struct QRNHeader;

// Configuration file transfer (request 19 both ways).
struct confFileReq {
    char fileName[256];
    char *content;
    int length;
    int count;
    char **values;
};

// Codes a confFileReq (record: confFileReq *); 1, or 0 on failure.
int xdr_confFileReq(XDR *xdrs, void *record, QRNHeader *header);

}  // namespace qrn
