// Records of the load daemon's requests and replies, and their codecs.
#pragma once

#include <cstdint>

// The XDR stream of libtirpc, declared here so that its macros stay out of this header.
struct __rpc_xdr;
typedef struct __rpc_xdr XDR;

namespace qrn {

struct QRNHeader;

// The master daemon as a wrong-master reply or a master query names it. The name is at most 64
// characters on the wire.
struct masterInfo {
    char hostName[65];
    std::uint32_t addr;  // IPv4, network order
    std::uint16_t port;  // the master's stream port, network order
};

// Codes a masterInfo (record: masterInfo *); 1, or 0 on failure.
int xdr_masterInfo(XDR *xdrs, void *record, QRNHeader *header);

// Configuration file transfer (request 19 both ways).
struct confFileReq {
    char fileName[257];
    char *content;
    int length;
    int count;  // -1 from a peer older than version 18
    char **values;
};

// Codes a confFileReq (record: confFileReq *); 1, or 0 on failure. Decoding allocates content and
// values (malloc memory); free mode releases them.
int xdr_confFileReq(XDR *xdrs, void *record, QRNHeader *header);

// One text of any length (record: char **); decoding allocates it.
int xdr_kodVarString(XDR *xdrs, void *record, QRNHeader *header);
// A text into the caller's buffer (record: boundedString *).
int xdr_kodBoundedString(XDR *xdrs, void *record, QRNHeader *header);

}  // namespace qrn

namespace qrn {

// Request 20: names and values, count of each.
struct nameValueList {
    int count;
    char **names;
    char **values;
};
// Request 21.
struct nameList {
    int count;
    char **names;
};
// Request 22: a name and count pairs.
struct namedPairList {
    char *name;
    int count;
    char **first;
    char **second;
};
// Request 23.
struct strRec {
    char *text;
};

// Codecs of the records above; decoding allocates the arrays and texts (qnerrno 23 when memory
// runs out) and free mode releases them. 1, or 0 on failure.
int xdr_nameValueList(XDR *xdrs, void *record, QRNHeader *header);
int xdr_nameList(XDR *xdrs, void *record, QRNHeader *header);
int xdr_namedPairList(XDR *xdrs, void *record, QRNHeader *header);
int xdr_strRec(XDR *xdrs, void *record, QRNHeader *header);

}  // namespace qrn

namespace qrn {

// Request 12's reply: the cluster names (each at most 40 characters).
struct clusterList {
    int count;
    char **names;
};
// Codes a clusterList; decoding allocates the array and the names, free mode releases them.
int xdr_clusterList(XDR *xdrs, void *record, QRNHeader *header);

}  // namespace qrn

namespace qrn {

// Request 37: a list of texts, and its reply of records.
struct varStrList {
    int count;
    char **texts;
};
struct strIntRec {
    char *text1;
    char *text2;
    int int1;
    int int2;
    char *text3;
};
struct strIntRecList {
    int value;
    int count;
    strIntRec *records;
};
// A list of texts with one int (no sender here).
struct strListInt {
    int count;
    char **texts;
    int value;
};

// Codecs; decoding allocates, and a failed decode and free mode release what was decoded.
int xdr_varStrList(XDR *xdrs, void *record, QRNHeader *header);
int xdr_strIntRecList(XDR *xdrs, void *record, QRNHeader *header);
int xdr_strListInt(XDR *xdrs, void *record, QRNHeader *header);
// Frees the records of the reply and their texts.
void freeStrIntRecList(strIntRecList *list);
// The encoded size estimate of a varStrList (record: varStrList *).
int xdrsize_strList(void *record);

}  // namespace qrn
