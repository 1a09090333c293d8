// The authentication record every client request carries: who the caller is and, with external
// authentication, the proof the site program made. Also the start of a child on two pipes, which
// every site program runner uses.
#pragma once

#include <cstdint>

#include "net/xdr.h"
#include "plat/core.h"

struct sockaddr;

namespace qrn {

struct procRecord;

inline constexpr int AUTH_USER_MAX = 40;

// Kinds of authentication.
inline constexpr int AUTH_KIND_DEFAULT = 0;
inline constexpr int AUTH_KIND_IDENT = 1;
inline constexpr int AUTH_KIND_KVAUTH = 3;
inline constexpr int AUTH_KIND_NONE = 5;

struct authRecord {
    std::int32_t uid;
    std::int32_t gid;
    char user[AUTH_USER_MAX + 1];  // 40 characters and the NUL
    std::int32_t kind;
    lenData kvauthData;  // data: heap bytes with a NUL added; NULL when len is not positive
    std::int32_t options;
};

// The texts handed to the external authentication program (each may be NULL). All but mode go
// to its environment as QRN_KVAUTH_CLIENT, _SERVER, _AUX_DATA, _AUX_STATUS, _AUX_PASS, _CHUNK.
struct kvauthEnv {
    char *client;
    char *server;
    char *mode;  // "KVAUTH_NO_DATA": verifyKVAuth hands back the kept child's pipes
    char *auxData;
    char *auxStatus;
    char *auxPass;
    char *chunk;
};

// Fills uid, user, gid and kind (from QRN_AUTH); for "kvauth" also the data of the site
// program run for host. 0, or -1 with qnerrno 29 (no user name) or 79.
int getAuth(authRecord *record, const char *host, kvauthEnv *env);
// The same for a record whose user name is already filled; uid is that user's account id.
int getAuthByName_(authRecord *record, const char *host, kvauthEnv *env);
// Runs "<QRN_SERVERDIR>/kvauth.exe -c host" and takes all it prints as the data (heap, with a
// NUL after it, the caller frees). 0, or -1 with qnerrno 79.
int runKVAuth(lenData *data, const char *host, kvauthEnv *env);
// Has the kept "kvauth.exe -s" child check a received record: 0 accepted, -1 refused (also
// for any failure, and for a record whose texts hold control characters). env may be NULL.
// One thread at a time.
int verifyKVAuth(authRecord *record, const struct sockaddr *peer, kvauthEnv *env);
// Starts argv[0] with argv on two new pipes: *writeHandle feeds its standard input, *readHandle
// reads its standard output (both the caller's to close); *record is the managed child. env goes
// to the child's environment only: the variables are cleared again once it has started.
// 0, or -1 with qnerrno 7 (pipes) or 75 (start).
int createPipes(char **argv, plat::HANDLE *writeHandle, plat::HANDLE *readHandle,
                procRecord *record, kvauthEnv *env);
// 0 while the child runs (also when that cannot be told), -1 once it has ended.
int areValidPipes(procRecord *record);
// Every blank to '|', or every '|' to a blank, in place; NULL is left alone.
void blanksToBars(char *text);
void barsToBlanks(char *text);
// The value of QRN_AUTH, NULL when unset.
const char *getQRNAuthValue();

}  // namespace qrn
