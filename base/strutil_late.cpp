// The base layer's text routines that lean on the cluster queries, the condensed host lists and
// the host-name service.
#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "base/confenv.h"
#include "base/confread.h"
#include "base/error.h"
#include "base/log.h"
#include "base/strutil.h"
#include "cluster/query.h"
#include "conf/hostlist.h"
#include "net/ns.h"
#include "winnt/auth.h"
#include "winnt/identity.h"

namespace qrn {

namespace {

// Cached administrator names, each a malloc copy owned here. The count covers just the filled
// slots, so freeAdmins and the lookup in isInClusterAdmins stay within them.
char **g_admins = nullptr;
int g_adminCount = 0;

int g_crossOs = -1;  // -1 until a success

void freeAdmins() {
    for (int i = 0; i < g_adminCount; ++i) std::free(g_admins[i]);
    std::free(g_admins);
    g_admins = nullptr;
    g_adminCount = 0;
}

bool userDomainSet() {
    // Read in place: a list of domains is as long as it needs to be.
    const char *v = paramValue(QRN_USER_DOMAIN);
    return v != nullptr && v[0] != '\0';
}

bool beginsWithNT(const char *type) {
    return type != nullptr && strncasecmp(type, "NT", 2) == 0;
}

}  // namespace

void loadClusterAdmins() {
    int count = 0;
    clusterInfo *info = qn_clusterload(nullptr, &count, nullptr, 0, 0);
    // Tested before freeAdmins, so a failed query leaves the previous names in force. A record
    // that lists no administrators does empty the cache.
    if (info == nullptr || count < 1) return;
    freeAdmins();
    int n = info[0].nAdmins;
    if (n <= 0 || info[0].adminNames == nullptr) return;
    g_admins = static_cast<char **>(std::calloc(static_cast<std::size_t>(n), sizeof(char *)));
    if (g_admins == nullptr) return;
    for (int i = 0; i < n; ++i) {
        g_admins[i] = putstr_(info[0].adminNames[i]);
        if (g_admins[i] == nullptr) {
            // The count is still 0 here. It is set to the i copies made so far, or freeAdmins
            // would release the array and leak them. putstr_ turns a NULL name into "", so NULL
            // means that memory ran out.
            g_adminCount = i;
            freeAdmins();
            return;
        }
    }
    g_adminCount = n;
}

// Searches the cache as it stands and does not load it: before the first successful
// loadClusterAdmins the answer is 0. Both sides are stripped under the same setting, so a listed
// prefix on just one of them does not prevent a match.
int isInClusterAdmins(const char *user) {
    if (user == nullptr) return 0;
    bool strip = userDomainSet();
    const char *u = strip ? stripUserDomain_(user) : user;
    for (int i = 0; i < g_adminCount; ++i) {
        const char *a = strip ? stripUserDomain_(g_admins[i]) : g_admins[i];
        if (a != nullptr && strcasecmp(a, u) == 0) return 1;
    }
    return 0;
}

int isClusterAdminAuth(const authRecord *auth) {
    if (auth == nullptr) return 0;
    // Answered before the reload, so uid 0 needs no cluster query. For other users a failed reload
    // means that the names of the last good load decide.
    if (auth->uid == 0) return 1;
    loadClusterAdmins();
    return isInClusterAdmins(auth->user);
}

int isMasterCrossOs() {
    if (g_crossOs >= 0) return g_crossOs;
    const char *master = qn_getmastername();
    if (master == nullptr) {
        qn_log(LOG_ERR, "%s: %s() failed. %M.", "isMasterCrossOs", "qn_getmastername");
        return 0;
    }
    char masterName[64];
    std::snprintf(masterName, sizeof masterName, "%s", master);
    const char *t = qn_gethosttype(masterName);
    if (t == nullptr) {
        qn_log(LOG_ERR, "%s: %s() failed. %M.", "isMasterCrossOs", "qn_gethosttype");
        return 0;
    }
    // Reduced to a bool before t is reused, so nothing refers to the first type text once the
    // second query runs.
    bool masterNT = beginsWithNT(t);
    t = qn_gethosttype(nullptr);
    if (t == nullptr) {
        qn_log(LOG_ERR, "%s: %s() failed. %M.", "isMasterCrossOs", "qn_gethosttype");
        return 0;
    }
    // With types "NTX64" and "LINUX" this gives 1; two NT types, or two different types without
    // NT, give 0. The error returns above leave g_crossOs at -1, so a later call asks again.
    g_crossOs = masterNT != beginsWithNT(t) ? 1 : 0;
    return g_crossOs;
}

int expandHostlist(char **names, int count, char ***result, int *badIndex, int *errorCode) {
    if (result) *result = nullptr;
    if (count < 0) {
        qnerrno = QNE_BAD_ARGS;
        return -1;
    }
    if (count == 0 || names == nullptr || result == nullptr) return 0;
    // One slot per name plus ten spare; only condensed names can outgrow that. Throughout the loop
    // used stays at or below cap, and the slots from used on are zero.
    std::size_t cap = static_cast<std::size_t>(count) + 10, used = 0;
    auto **out = static_cast<char **>(std::calloc(cap, sizeof(char *)));
    if (out == nullptr) {
        qnerrno = QNE_NO_MEM;
        return -1;
    }
    // Releases the names gathered so far and the array. An err of 0 leaves qnerrno as the failed
    // expansion set it.
    auto fail = [&](int err) {
        for (std::size_t i = 0; i < used; ++i) std::free(out[i]);
        std::free(out);
        if (err) qnerrno = err;
        return -1;
    };
    for (int i = 0; i < count; ++i) {
        const char *name = names[i];
        // Room for the slot first, whatever fills it: a NULL name keeps its slot too.
        if (used + 1 > cap) {
            // Reached when used equals cap: with 12 of 12 slots taken the array grows to 23 and
            // the 11 new ones are zeroed. The result goes to g first, because a failed realloc
            // leaves out valid and fail still has to free it.
            auto **g = static_cast<char **>(std::realloc(out, (used + 11) * sizeof(char *)));
            if (g == nullptr) return fail(23);
            std::memset(g + cap, 0, (used + 11 - cap) * sizeof(char *));
            out = g;
            cap = used + 11;
        }
        if (name == nullptr) {
            // The slot counts in the returned number, so a caller must expect NULL entries where
            // it passed NULL names.
            ++used;  // a NULL slot
            continue;
        }
        if (std::strchr(name, '[') == nullptr) {
            out[used] = putstr_(name);
            if (out[used] == nullptr) return fail(23);
            ++used;
            continue;
        }
        char *copy = putstr_(name);  // malloc: no exception can leave with `out` held
        if (copy == nullptr) return fail(23);
        char *cursor = copy;
        char *word = getNextBracketToken(&cursor);
        int n = 0, code = 0;
        char **expanded = word ? expandCondensedHostlist(word, &n, 2147483647, &code) : nullptr;
        // Freed only now because the expansion above still reads the word taken from this copy. A
        // name that yields no word leaves expanded NULL and is reported as a failure with code 0.
        std::free(copy);
        if (expanded == nullptr) {
            if (qnLogClass & LC_TRACE)
                qn_log(LOG_DEBUG, "%s: expand %s failed, result=%d, qnerrno=%d", "expandHostlist",
                       name, code, qnerrno);
            if (badIndex) *badIndex = i;
            if (errorCode) *errorCode = code;
            return fail(0);
        }
        std::size_t need = used + static_cast<std::size_t>(n);
        // Two names start with 12 slots; a plain one followed by one that expands to 20 needs 21,
        // so the array grows to 31.
        if (need > cap) {
            auto **g = static_cast<char **>(std::realloc(out, (need + 10) * sizeof(char *)));
            if (g == nullptr) {
                // These names are not in out yet, so fail would not release them.
                for (int k = 0; k < n; ++k) std::free(expanded[k]);
                std::free(expanded);
                return fail(23);
            }
            std::memset(g + cap, 0, (need + 10 - cap) * sizeof(char *));
            out = g;
            cap = need + 10;
        }
        // The strings change owner here; only the array that carried them is freed afterwards.
        for (int k = 0; k < n; ++k) out[used++] = expanded[k];
        std::free(expanded);
    }
    *result = out;
    return static_cast<int>(used);
}

// On a host named "hosta", "DISPLAY=unix:0.1" becomes "DISPLAY=hosta:0.1", since rest begins at
// the colon. The prefixes are compared with their colon, so "unixbox:0" is left alone. The result
// is either the argument or the static buffer, and its lifetime differs accordingly.
const char *fixDisplayEnv(const char *envText) {
    static char buf[76];
    if (envText == nullptr || std::strncmp(envText, "DISPLAY=", 8) != 0) return envText;
    const char *value = envText + 8;
    const char *rest = nullptr;
    if (value[0] == ':')
        rest = value;
    else if (std::strncmp(value, "unix:", 5) == 0)
        rest = value + 4;
    else if (std::strncmp(value, "localhost:", 10) == 0)
        rest = value + 9;
    if (rest == nullptr) return envText;
    const char *host = qn_getmyhostname2();
    if (host == nullptr) return envText;
    int n = std::snprintf(buf, sizeof buf, "%s=%s%s", "DISPLAY", host, rest);
    if (n < 0 || static_cast<std::size_t>(n) >= sizeof buf) return envText;
    return buf;
}

}  // namespace qrn
