// Interim definitions of calls whose modules come later.
#include <strings.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/error.h"
#include "plat/eventlog.h"
#include "plat/fs.h"
#include "plat/sec.h"
#include "plat/thread.h"
#include "winnt/account.h"
#include "winnt/identity.h"
#include "winnt/osinit.h"
#include "winnt/path.h"
#include "winnt/posix.h"
#include "winnt/proc.h"
#include "winnt/secdesc.h"
#include "winnt/select.h"
#include "winnt/syslog.h"
#include "winnt/thrwrap.h"

namespace qrn {

// ---- POSIX replacements ---------------------------------------------------------------------

namespace {
char g_syslogIdent[64];
}

void openlog(const char *ident, int option, int facility) {
    (void)option;
    (void)facility;
    snprintf(g_syslogIdent, sizeof g_syslogIdent, "%s", ident ? ident : "");
}

int setlogmask(int mask) {
    (void)mask;
    return 0;
}

void closelog() {}

int setuid(int uid) {
    (void)uid;
    return 0;
}

int seteuid(int uid) {
    (void)uid;
    return 0;
}

int setreuid(int ruid, int euid) {
    (void)ruid;
    (void)euid;
    return 0;
}

int chown(const char *path, int uid, int gid) {
    (void)path;
    (void)uid;
    (void)gid;
    return -1;
}

long sysconf(int name) {
    switch (name) {
        case 3:
            return 1;
        case 5:
            return 2048;
        case 6:
            return 0;
        default:
            printf("sysconf %d not done.\n", name);
            return 0;
    }
}

const char *getSystemRootDir() {
    const char *root = getenv("SYSTEMROOT");
    return root ? root : "c:\\";
}

// The running user's account id from the account store.
int getuid() {
    char name[256];
    plat::DWORD size = sizeof name;
    plat::Account account;
    if (!plat::GetUserNameA(name, &size) || !plat::LookupAccountByNameA(name, &account)) return -1;
    return static_cast<int>(account.uid);
}

// ---- security descriptors and accounts -------------------------------------------------------

secDescInfo *getQNSecurityDescriptor(const char *, const char *object, int kind) {
    if (object == nullptr || kind != 1) return nullptr;
    secDescInfo *info = static_cast<secDescInfo *>(calloc(1, sizeof(secDescInfo)));
    if (info == nullptr) return nullptr;
    plat::DWORD cch = sizeof info->owner;
    if (!plat::GetFileOwnerNameA(object, info->owner, &cch)) {
        free(info);
        return nullptr;
    }
    info->aceCount = -1;
    return info;
}

void freeQNSecurityDescriptor(secDescInfo *info) {
    if (info == nullptr) return;
    free(info->aces);
    free(info);
}

int getAdminGroupName(char *buf) {
    char name[40];
    plat::DWORD cch = sizeof name;
    if (buf == nullptr || !plat::LookupAdminAliasNameA(name, &cch)) return 0;
    memcpy(buf, name, cch + 1);
    return 1;
}

passwdEntry *getpwqrnuser_(const char *name) {
    static char nameBuf[40];
    static passwdEntry entry;
    plat::Account account;
    if (name == nullptr || !plat::LookupAccountByNameA(name, &account) ||
        strlen(account.name) >= sizeof nameBuf) {
        qnerrno = 29;
        return nullptr;
    }
    memcpy(nameBuf, account.name, strlen(account.name) + 1);
    entry = passwdEntry{};
    entry.name = nameBuf;
    entry.uid = static_cast<int>(account.uid);
    entry.gid = 0;
    return &entry;
}

// No identity mapping yet: the running user as a local account (".\\user").
int getQRNUser_(char *buf, int len) {
    char name[256];
    plat::DWORD size = sizeof name;
    if (buf == nullptr || len < 1 || !plat::GetUserNameA(name, &size)) return -1;
    int n = snprintf(buf, static_cast<size_t>(len), ".\\%s", name);
    if (n < 0 || n >= len) {
        buf[0] = '\0';
        return -1;
    }
    return 0;
}

// The simplest form of the domain rule: the listed domains are blank-separated words.
const char *stripUserDomain_(const char *name) {
    if (name == nullptr) return name;
    const char *slash = strchr(name, '\\');
    const char *domains = getenv("QRN_USER_DOMAIN");
    if (slash == nullptr || domains == nullptr) return name;
    size_t len = static_cast<size_t>(slash - name);
    for (const char *p = domains; *p;) {
        while (*p == ' ') ++p;
        const char *end = p;
        while (*end && *end != ' ') ++end;
        if (static_cast<size_t>(end - p) == len && strncasecmp(p, name, len) == 0) return slash + 1;
        p = end;
    }
    return name;
}

// ---- system log -----------------------------------------------------------------------------

// Errors, warnings and informational lines up to the QRN_LOG_MASK_WIN threshold, outside jobs.
int syslog(int priority, const char *text) {
    const char *t = getenv("QRN_LOG_MASK_WIN");
    int threshold = 3;
    if (t != nullptr) {
        threshold = strcmp(t, "LOG_ERR") == 0       ? 3
                    : strcmp(t, "LOG_WARNING") == 0 ? 4
                    : strcmp(t, "LOG_INFO") == 0    ? 6
                                                    : 0;
    }
    if (priority > threshold) return 0;
    if (priority != 3 && priority != 4 && priority != 6) return 0;
    if (getenv("QN_JOBPID") != nullptr || getenv("WYT_JOBID") != nullptr) return 0;
    return plat::eventlogAppend(g_syslogIdent, priority, text) ? 1 : 0;
}

// ---- select -----------------------------------------------------------------------------------

// No signal emulation yet: the plain Winsock select.
int NTSelect(int nfds, plat::fd_set *readSet, plat::fd_set *writeSet, plat::fd_set *exceptSet,
             const struct timeval *timeout) {
    return plat::select(nfds, readSet, writeSet, exceptSet, timeout);
}

}  // namespace qrn

namespace qrn {

// Job control is not built yet: a job cannot be started.
void jobCntlThrd(void *p) {
    auto *req = static_cast<jobStartReq *>(p);
    req->errCode = 86;
    procJobStarted_();
    procStartJobRelease_(req);
}

int jobEndInfo_(plat::HANDLE, int *, int *, double *, double *) {
    return -1;
}

}  // namespace qrn

namespace qrn {

// No network drives are mapped until the path helpers land: paths stay as they are.
char *toUniversalPath(char *path) {
    return path;
}

}  // namespace qrn
