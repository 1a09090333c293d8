// Security descriptors read as names, descriptors and access lists made and freed, one registry
// value written or read, and the client of the service pipes.
#pragma once

#include <cstdint>

#include "plat/os.h"
#include "plat/reg.h"
#include "plat/sec.h"

namespace qrn {

struct secDescAce {
    char name[512];  // the entry's account, "UNKNOWN!" when it cannot be looked up
    std::uint8_t type;
    std::uint32_t mask;
};

// An object's security descriptor as names (malloc, freed with freeQNSecurityDescriptor).
struct secDescInfo {
    char owner[512];        // empty when the descriptor has no owner
    char group[512];        // empty when there is none
    std::int16_t aceCount;  // -1 when the descriptor has no access list
    secDescAce *aces;       // NULL when aceCount is 0 or -1
};

// Object kinds: a file or directory named by text, a service, a kernel object and a user object
// (window station or desktop), the last three by handle.
inline constexpr int SD_OBJ_FILE = 1;
inline constexpr int SD_OBJ_SERVICE = 2;
inline constexpr int SD_OBJ_KERNEL = 3;
inline constexpr int SD_OBJ_USER = 4;

// The descriptor of `object` (a path for kind 1, a handle for the others) on `system` (NULL:
// this host) as names, or NULL (logged at LOG_ERR) when it cannot be read.
secDescInfo *getQNSecurityDescriptor(const char *system, const void *object, int kind);
void freeQNSecurityDescriptor(secDescInfo *info);

// The parts `flags` names of an object's descriptor (malloc, freed with free), or NULL (logged).
plat::SECURITY_DESCRIPTOR *getObjectSD(const void *object, int kind, plat::DWORD flags);
// Sets those parts; 1, or 0 (logged).
int setObjectSD(const void *object, int kind, plat::DWORD flags, plat::SECURITY_DESCRIPTOR *sd);

// A new empty absolute descriptor (malloc, freed with freeSD), or NULL (logged).
plat::SECURITY_DESCRIPTOR *initSD();
void freeSD(plat::SECURITY_DESCRIPTOR *sd);
// Gives the descriptor an access list: with present and a SID one entry allowing `mask` to it;
// with present 0 an empty list (no access); present with no SID a NULL list (access for all).
// The list is malloc'd and freed with freeSdAcl. 1, or 0 (logged).
int initSdAcl(plat::SECURITY_DESCRIPTOR *sd, int present, plat::PSID sid, plat::DWORD mask);
// Frees the descriptor's access list; 1, or 0 when it cannot be read.
int freeSdAcl(plat::SECURITY_DESCRIPTOR *sd);

// Writes (set 1) or deletes (set 0) a value of the subkey, which is created when missing. The
// registry error code (0 on success), logged at LOG_ERR.
long qrnSetKeyValue(plat::HKEY root, const char *subKey, const char *valueName, int set,
                    plat::DWORD type, const void *data, plat::DWORD size);
// Reads a value (NULL name: only checks that the key opens) into buffer of *size bytes; *type
// and *size are set. ERROR_MORE_DATA (234) with *size set to the size needed when it does not
// fit; nothing is written past the buffer. The registry error code (0 on success).
long queryRegKeyValue(plat::HKEY root, const char *subKey, const char *valueName, plat::DWORD *type,
                      unsigned char *buffer, plat::DWORD *size);

// Sends "%d %s" of `type` and `text` over the service pipe of `service` on `host` (NULL: this
// host) and reads the answer "4 <status> ...": 0 for status 8, another status as it is, 9 when
// the pipe cannot be opened, 10 when a pipe operation fails, 11 for a malformed answer, 12 for a
// text over 1020 characters. `reply` (NULL or at least 1024 bytes) receives the answer text.
int callServicePipe(const char *host, const char *service, int type, const char *text, char *reply);

// Compares two text pointers (passed by address) without regard to case, for qsort and bsearch.
int cmpStrPtrNoCase(const void *a, const void *b);

}  // namespace qrn
