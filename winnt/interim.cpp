// Interim definitions of calls whose modules come later.
#include <strings.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/error.h"
#include "plat/fs.h"
#include "plat/sec.h"
#include "plat/thread.h"
#include "winnt/identity.h"
#include "winnt/osinit.h"
#include "winnt/proc.h"
#include "winnt/select.h"
#include "winnt/signal.h"
#include "winnt/thrwrap.h"

namespace qrn {

// ---- user identity mapping ----------------------------------------------------------------

// The product name of the process's user: "domain\account", "." for this computer's accounts.
int getQRNUser_(char *buf, int len) {
    if (buf == nullptr || len <= 0) return 3;
    buf[0] = '\0';
    plat::HANDLE token = 0;
    if (!plat::OpenProcessToken(plat::GetCurrentProcess(), plat::TOKEN_QUERY, &token)) return 86;
    unsigned char info[256];
    plat::DWORD need = 0;
    bool ok = plat::GetTokenInformation(token, plat::TokenUser, info, sizeof info, &need);
    plat::CloseHandle(token);
    if (!ok) return 86;
    char name[40], domain[40], host[16];
    plat::DWORD cn = sizeof name, cd = sizeof domain, ch = sizeof host;
    plat::SID_NAME_USE use;
    if (!plat::GetComputerNameA(host, &ch)) return 83;
    if (!plat::LookupAccountSidA(nullptr, reinterpret_cast<plat::TOKEN_USER *>(info)->User.Sid,
                                 name, &cn, domain, &cd, &use))
        return 86;
    const char *d = strcasecmp(domain, host) == 0 ? "." : domain;
    int n = snprintf(buf, static_cast<size_t>(len), "%s\\%s", d, name);
    if (n < 0 || n >= len) {
        buf[0] = '\0';
        return 3;
    }
    return 0;
}

// "domain\account" split at its backslash.
int getOSUserName_(const char *user, char *osUser, int osLen, char *domain, int domLen) {
    if (osUser && osLen > 0) osUser[0] = '\0';
    if (domain && domLen > 0) domain[0] = '\0';
    if (user == nullptr || osUser == nullptr || domain == nullptr) return 29;
    const char *slash = strchr(user, '\\');
    if (slash == nullptr || slash == user || slash[1] == '\0') return 29;
    size_t dl = static_cast<size_t>(slash - user), ul = strlen(slash + 1);
    if (dl >= static_cast<size_t>(domLen) || ul >= static_cast<size_t>(osLen)) return 3;
    memcpy(domain, user, dl);
    domain[dl] = '\0';
    memcpy(osUser, slash + 1, ul + 1);
    return 0;
}

plat::PSID getUserSid(const char *user, const char *domain) {
    if (user == nullptr || domain == nullptr) {
        qnerrno = 29;
        return nullptr;
    }
    char host[256];
    plat::DWORD ch = sizeof host;
    if (strcmp(domain, ".") == 0) {
        if (!plat::GetComputerNameA(host, &ch)) {
            qnerrno = 86;
            return nullptr;
        }
        domain = host;
    }
    char full[600], dom[256];
    snprintf(full, sizeof full, "%s\\%s", domain, user);
    plat::DWORD cb = 0, cd = sizeof dom;
    plat::SID_NAME_USE use;
    plat::LookupAccountNameA(nullptr, full, nullptr, &cb, dom, &cd, &use);
    if (cb == 0) {
        qnerrno = 29;
        return nullptr;
    }
    plat::PSID sid = malloc(cb);
    cd = sizeof dom;
    if (sid == nullptr || !plat::LookupAccountNameA(nullptr, full, sid, &cb, dom, &cd, &use)) {
        free(sid);
        qnerrno = sid ? 29 : 23;
        return nullptr;
    }
    return sid;
}

void freeUserSid(plat::PSID sid) {
    free(sid);
}

int getOSUid_(const char *user, int *uid) {
    if (uid == nullptr) return 29;
    *uid = -1;
    char name[40], domain[40];
    int rc = getOSUserName_(user, name, sizeof name, domain, sizeof domain);
    if (rc != 0) return rc;
    plat::PSID sid = getUserSid(name, domain);
    if (sid == nullptr) return 29;
    auto *s = static_cast<plat::SID *>(sid);
    *uid = s->SubAuthorityCount ? static_cast<int>(s->SubAuthority[s->SubAuthorityCount - 1]) : -1;
    freeUserSid(sid);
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

}  // namespace qrn
