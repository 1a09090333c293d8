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

// A fixed in-record text of wire maximum `max` (the buffer holds max + 1 bytes); free mode has
// nothing to release. 1 or 0.
int kodFixedText_(XDR *xdrs, char *buf, unsigned max);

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

#include <sys/socket.h>

#include <ctime>

namespace qrn {

struct hostTopoNode;

// The tables of resource, host type and host model names (each name at most 40 characters on the
// wire) and the models' CPU factors. A decoded record points into a process-static block that
// the next decode frees; a reply announcing more than 128 types or 1026 models has the extra
// entries read and dropped.
inline constexpr int KOD_MAXTYPES = 128;
inline constexpr int KOD_MAXMODELS = 1026;
inline constexpr int KOD_NAMELEN = 40;
struct infoTables {
    int nRes;
    char **resNames;
    int nTypes;
    char *typeNames[KOD_MAXTYPES];
    int nModels;
    char *modelNames[KOD_MAXMODELS];
    float cpuFactors[KOD_MAXMODELS];
};
int xdr_infoTables(XDR *xdrs, void *record, QRNHeader *header);

// One host of the host information reply.
inline constexpr int KOD_WINDOWS_MAX = 512;
struct shortHInfo {
    char hostName[65];
    int typeIndex;   // 128: unknown
    int modelIndex;  // 1026: unknown
    int limits[5];   // four capacity values, then the number of local disks
    int resWord;     // resource bit i = resource i (the short form)
    char *windows;   // "-" when none; decoding fills an area of 513 bytes
    float *thresholds;
    int flags;  // HINFO_SERVER, HINFO_FLAG2, HINFO_SERVER2
    int rexPriority;
    int nResWords;  // words of resBits and resBits2; 0: the short form only
    int *resBits;
    int *resBits2;
    int resWordsCap;  // decoding: the words the two areas hold
    int words[3];     // defaults 0, 2, 1 from older peers
    sockaddr_storage address;
    int words2[3];  // defaults -1, words[2], -1 from older peers
    hostTopoNode *topology;
    std::time_t timeValue;
};
inline constexpr int HINFO_SERVER = 0x1;
inline constexpr int HINFO_FLAG2 = 0x2;
inline constexpr int HINFO_SERVER2 = 0x8;
// One host record with the reply's index count; the decoder fills the areas the record points
// to (windows, thresholds, the bit sets up to resWordsCap words, a prepared topology root).
int xdr_shortHInfo(XDR *xdrs, shortHInfo *host, QRNHeader *header, int numIndx);
// The same without the topology.
int xdr_shortHInfoPrev(XDR *xdrs, shortHInfo *host, QRNHeader *header, int numIndx);
// The type word / model index of a host as a peer of `version` receives them.
unsigned packHostTypeWord(int typeIndex, bool hasWindows, int version);
unsigned packHostModel(int modelIndex, int version);

// Requests 6 and 24's reply. The decoder needs `tables` set by the caller; the host records live
// in a process-static block that the next decode (or a failed one) frees.
struct hostInfoReply {
    int numHosts;
    int numIndx;
    infoTables *tables;
    shortHInfo *hosts;
};
int xdr_hostInfoReply(XDR *xdrs, void *record, QRNHeader *header);
// Frees the topology tree arrays of each host record.
void freeShortHInfoTopos(int count, shortHInfo *hosts);

// A status and, for status 0, a host information reply (decoding allocates the reply and its
// tables record), else an optional text.
struct hostInfoResult {
    int status;
    hostInfoReply *reply;
    char *text;
};
int xdr_hostInfoResult(XDR *xdrs, void *record, QRNHeader *header);

// Request 6's body.
struct decisionReq {
    int ofWhat;  // 1: the hosts listed, 0: all hosts
    int options;
    char hostName[41];
    int count;
    char *resReq;  // longer than 511 characters: sent empty, whole under key 33 (from version 34)
    int numHosts;
    char **hosts;  // at most 64 characters each
};
int xdr_decisionReq(XDR *xdrs, void *record, QRNHeader *header);
int xdrsize_decisionReq(void *record);

// Request 9's body.
struct clusterLoadReq {
    char *resReq;
    int count;
    int options;
    char **clusters;  // at most 40 characters each
};
int xdr_clusterLoadReq(XDR *xdrs, void *record, QRNHeader *header);

// One cluster of the cluster load reply.
struct clusterLoadInfo {
    char clusterName[41];
    char masterName[65];
    char managerName[41];
    int counter1;
    int status;
    int resWord;
    int typeWord;
    int modelWord;
    int ints[3];
    int counter2;
    int counter3;
    int nAdmins;  // from version 3
    int *adminIds;
    char **adminNames;
    int nResBits;  // from version 4; its words: nResBits / 32 + 1 when above 0
    int *resBits;
    int word;       // from version 6
    int nTypeBits;  // from version 8, as the model bits
    int *typeBits;
    int nModelBits;
    int *modelBits;
    char resReq[513];  // from version 9
    char text1[41];    // from version 11
    char text2[41];
};
int xdr_clusterLoadInfo(XDR *xdrs, void *record, QRNHeader *header);
// Frees each record's bit sets and administrators, then the array.
void freeClusterLoadInfo(clusterLoadInfo *records, int count);

// Request 9's reply: the records live in a process-static array that the next decode frees.
struct clusterLoadReply {
    int count;
    infoTables *tables;
    clusterLoadInfo *clusters;
};
int xdr_clusterLoadReply(XDR *xdrs, void *record, QRNHeader *header);

// A larger cluster record (no request here sends it): the cluster load record's fields up to
// its version 6 int, then (from version 5) its own tables and ints[0] names of at most 40
// characters, the type and model bit sets (from 8) and two texts (from 9 and 11). Decoding
// allocates everything it fills; free mode releases it.
struct clusterRec {
    char clusterName[41];
    char masterName[65];
    char managerName[41];
    int counter1;
    int status;
    int resWord;
    int typeWord;
    int modelWord;
    int ints[3];  // ints[0]: the number of names
    int counter2;
    int counter3;
    int nAdmins;  // from version 3
    int *adminIds;
    char **adminNames;
    int nResBits;  // from version 4
    int *resBits;
    int word;            // from version 6
    infoTables *tables;  // from version 5
    char *tablesBlock;   // the names of the decoded tables
    int nNames;          // decoded: ints[0]
    char **names;
    int nTypeBits;  // from version 8
    int *typeBits;
    int nModelBits;
    int *modelBits;
    char text1[41];  // from version 9
    char text2[41];  // from version 11
};
int xdr_clusterRec(XDR *xdrs, void *record, QRNHeader *header);

// Size estimates of records no request here sends.
int xdrsize_recWithTwoStrings(const char *a, const char *b, int n, int m);
int xdrsize_rec284(int n);

}  // namespace qrn

namespace qrn {

struct resourceDef;
struct sharedInfo;
struct sharedResource;
struct resourceInstance;

// A resource definition (record: resourceDef *). Names of 40 characters and descriptions of 256,
// which the record cannot hold with their end, are refused.
int xdr_resourceDef(XDR *xdrs, void *record, QRNHeader *header);
// Request 8's reply (record: sharedInfo *): decoding allocates the resource table (malloc), free
// mode frees it. Types beyond 128 and models beyond 1026 are read and dropped.
int xdr_sharedInfo(XDR *xdrs, void *record, QRNHeader *header);

// Request 14: the resources asked about (an empty name: all) on a host (" ": all).
struct sharedResReq {
    int count;
    char **names;
    char *hostName;
    int options;
};
// Its reply.
struct sharedResReply {
    int count;
    sharedResource *records;
    int value;
};
// Decoding allocates the arrays (qnerrno 23 when memory runs out); a failure keeps the count of
// what was decoded, so free mode releases exactly that.
int xdr_sharedResReq(XDR *xdrs, void *record, QRNHeader *header);
int xdr_sharedResReply(XDR *xdrs, void *record, QRNHeader *header);
int xdr_sharedResource(XDR *xdrs, void *record, QRNHeader *header);
int xdr_resourceInstance(XDR *xdrs, void *record, QRNHeader *header);

// Password bodies (requests 27, 28, 29 and 31): the user, then two opaque fields of at most 64
// bytes (the new and the old password). Decoding allocates; free mode releases.
struct passwdReq {
    char *user;
    int firstLen;
    char *first;
    int secondLen;
    char *second;
};
int xdr_passwdReq(XDR *xdrs, void *record, QRNHeader *header);
// The same followed by the request's authentication record (request 29).
struct authRecord;
struct passwdAuthReq {
    passwdReq body;
    authRecord *auth;
};
int xdr_passwdAuthReq(XDR *xdrs, void *record, QRNHeader *header);

}  // namespace qrn

namespace qrn {

// The live-configuration record (no request here sends it).
struct QrnLiveConf {
    int operation;
    int target;
    char *name;
    int count;
    char **names;
    char **values;
};
// Decoding allocates the name and both arrays (qnerrno 23); free mode releases them.
int xdr_QrnLiveConf(XDR *xdrs, void *record, QRNHeader *header);
// Frees the name, each name and value, and both arrays.
void freeupQrnLiveConf(QrnLiveConf *conf);

// Load requests and replies (no request here sends them).
struct nameIntPair {
    char name[65];
    int value;
};
struct loadReq {
    int count;
    char *resReq;  // longer than 511 characters: sent empty, whole under key 33 (from 34)
    nameIntPair *entries;
};
struct nameIntPairList {
    int count;
    nameIntPair *entries;
};
struct hostLoad {
    char hostName[65];
    int *status;  // index count / 32 + 2 words
    float *loads;
};
struct loadReply {
    int nHosts;
    int nIndx;
    char **indexNames;  // nIndx names and a NULL
    hostLoad *loads;
    int value;        // from version 5
    unsigned value2;  // from version 13
};
// The entries, index names and host loads of a decode live in a process-static block per record
// kind that the next decode (or a failed one) frees; free mode frees the requirement text only.
int xdr_loadReq(XDR *xdrs, void *record, QRNHeader *header);
int xdrsize_loadReq(void *record);
int xdr_nameIntPairList(XDR *xdrs, void *record, QRNHeader *header);
int xdr_hostLoad(XDR *xdrs, hostLoad *load, QRNHeader *header, int nIndx);
int xdr_loadReply(XDR *xdrs, void *record, QRNHeader *header);

}  // namespace qrn

namespace qrn {

// A user record: decoding a message older than version 9 takes the name from the uid.
struct userRec {
    int uid;
    int value;
    std::time_t time;
    char userName[41];
};
int xdr_userRec(XDR *xdrs, void *record, QRNHeader *header);
// The live-configuration record preceded by an authentication record: encoding builds it for
// the own host (client "user", server "kod"); decoding reads and drops it.
int xdr_QrnLiveConfAuth(XDR *xdrs, void *record, QRNHeader *header);

}  // namespace qrn

namespace qrn {

// Records no request here sends.
inline constexpr int KOD_FLOATS = 30;
struct twoFloatArrays {
    float first[KOD_FLOATS];
    float second[KOD_FLOATS];
};
struct twoFloatArraysRec {
    int int1;
    int int2;
    twoFloatArrays arrays;
    int triples[3][3];
    char text1[65];
    char text2[65];
    char text3[257];
};
// Two ints, the two arrays (30 floats each, no count), nine ints, texts of at most 64, 64, 256.
int xdr_twoFloatArrays(XDR *xdrs, void *record, QRNHeader *header);
int xdr_twoFloatArraysRec(XDR *xdrs, void *record, QRNHeader *header);

// A record whose second word alone travels, as an int.
struct recordInt {
    int first;
    int value;
};
int xdr_recordInt(XDR *xdrs, void *record, QRNHeader *header);

// A record whose second and third words travel, as texts of any length: decoding allocates them,
// free mode releases them.
struct twoStrings {
    int first;
    char *text1;
    char *text2;
};
int xdr_twoStrings(XDR *xdrs, void *record, QRNHeader *header);

}  // namespace qrn
