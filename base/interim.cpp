// Interim definitions of calls whose modules come later.
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/confenv.h"
#include "base/confread.h"
#include "base/log.h"
#include "base/logthread.h"
#include "plat/fs.h"

namespace qrn {

// ---- configuration environment ---------------------------------------------------------------

namespace {
int g_tavEnabled = 1;
}

const char *getTempDir() {
    static char dir[1025];
    static bool decided = false;
    if (!decided) {
        decided = true;
        struct stat st {};
        const char *q = getenv("QRN_TMPDIR");
        const char *t = getenv("TMPDIR");
        if (q && plat::fsStat(q, &st) == 0 && S_ISDIR(st.st_mode))
            snprintf(dir, sizeof dir, "%s", q);
        else if (t && *t && strlen(t) < sizeof dir)
            snprintf(dir, sizeof dir, "%s", t);
        else
            snprintf(dir, sizeof dir, "%s", "/tmp");
    }
    return dir;
}

int isTAVEnabled() {
    return g_tavEnabled;
}
void setTAVEnabled(int on) {
    g_tavEnabled = on;
}

// ---- word readers ----------------------------------------------------------------------------

char *getNextToken(char **cursor) {
    static char word[4096];
    if (cursor == nullptr || *cursor == nullptr) return nullptr;
    char *p = *cursor;
    while (*p && isspace(static_cast<unsigned char>(*p))) ++p;
    size_t n = 0;
    while (p[n] && !isspace(static_cast<unsigned char>(p[n])) && n < sizeof word - 1) ++n;
    if (n == 0) {
        *cursor = p;
        return nullptr;
    }
    memcpy(word, p, n);
    word[n] = '\0';
    *cursor = p + n;
    return word;
}

// ---- log thread ------------------------------------------------------------------------------

int isLogThreadEnabled() {
    return 0;
}
int queueLogMsg(int level, const char *format, va_list args) {
    (void)level;
    (void)format;
    (void)args;
    return -1;
}
void setLogThreadFile(const char *path) {
    (void)path;
}
void setLogThreadIdent(const char *ident) {
    (void)ident;
}
void setLogThreadDir(const char *dir) {
    (void)dir;
}
void setLogThreadLimits(int sizeMB, int count) {
    (void)sizeMB;
    (void)count;
}

// ---- file security ---------------------------------------------------------------------------

// This host keeps no access lists: the grant has nothing to merge into and succeeds for a file
// that exists.
int grantFileAccess(const char *path, const char *account) {
    if (path == nullptr || account == nullptr) return 1;
    struct stat st {};
    if (plat::fsStat(path, &st) != 0) return 2;
    return 0;
}

}  // namespace qrn

// ---- interim: the base parameter table until its module lands ----

#include <cstdlib>
#include <map>
#include <string>

#include "base/confenv.h"

namespace qrn {

namespace {
std::map<std::string, std::string> &interimParams() {
    static std::map<std::string, std::string> params;
    return params;
}
}  // namespace

int getBaseParamText(const char *name, char *buf, int size) {
    if (size < 1) return 0;
    auto &p = interimParams();
    auto it = p.find(name);
    const char *v = it != p.end() ? it->second.c_str() : std::getenv(name);
    std::snprintf(buf, static_cast<std::size_t>(size), "%s", v ? v : "");
    return 1;
}

int setBaseParam(const char *name, const char *value) {
    if (value)
        interimParams()[name] = value;
    else
        interimParams()[name] = "";
    return 0;
}

}  // namespace qrn
