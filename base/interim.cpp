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
#include "base/master.h"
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

// Until the configuration environment reads qrn.conf for it: the host never asked for the
// compatible brand.
int isTarselCompatibility() {
    return 0;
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

// ---- parameter switches ----------------------------------------------------------------------

// Nothing configured: non-privileged ports, no root overrides, IPv6 off.
int nonPrivilegedPorts() {
    return 1;
}
int keepPrivPortIfRoot() {
    return 0;
}
int forcePrivPortIfRoot() {
    return 0;
}
int isIPv6Supported() {
    return 0;
}

}  // namespace qrn

// ---- interim: configuration readers of the task-kill road until their modules land ----

#include <strings.h>

#include <cctype>
#include <cstring>

#include "base/confread.h"
#include "base/section.h"

namespace qrn {

int initenv_(ConfParam *table, const char *dir) {
    static bool baseRead = false;
    if (!baseRead) {
        // The base table's strict-checking rows, as the header codecs read them.
        baseRead = true;
        ConfParam base[] = {{const_cast<char *>("QRN_STRICT_CHECKING"), nullptr},
                            {const_cast<char *>("QRN_SECURE_COMM"), nullptr},
                            {nullptr, nullptr}};
        initenv_(base, dir);
        for (ConfParam *p = base; p->name; p++) {
            if (p->value) setBaseParam(p->name, p->value);
            std::free(p->value);
        }
    }
    std::string path = std::string(dir ? dir : "") + "/qrn.conf";
    if (FILE *f = plat::fsFopen(path.c_str(), "r")) {
        char line[4096];
        while (std::fgets(line, sizeof line, f)) {
            line[std::strcspn(line, "\r\n")] = 0;
            char *eq = std::strchr(line, '=');
            if (!eq) continue;
            *eq = 0;
            for (ConfParam *p = table; p->name; p++) {
                if (std::strcmp(p->name, line) == 0) {
                    std::free(p->value);
                    p->value = strdup(eq + 1);
                }
            }
        }
        std::fclose(f);
    }
    for (ConfParam *p = table; p->name; p++) {
        if (const char *v = std::getenv(p->name)) {
            std::free(p->value);
            p->value = strdup(v);
        }
    }
    return 0;
}

char *getNextLogicalLine(FILE *fp, int *lineNum, int) {
    static char line[4096];
    while (std::fgets(line, sizeof line, fp)) {
        (*lineNum)++;
        line[std::strcspn(line, "#\r\n")] = 0;
        char *s = line;
        while (std::isspace(static_cast<unsigned char>(*s))) s++;
        if (*s) return s;
    }
    return nullptr;
}

char *getNextEnclosedValue(char **cursor, char open, char close) {
    char *w = getNextToken(cursor);
    if (!w) return nullptr;
    size_t n = std::strlen(w);
    if (w[0] == open && n >= 2 && w[n - 1] == close) {
        w[n - 1] = 0;
        return w + 1;
    }
    return w;
}

char *findBeginLine(FILE *fp, int *lineNum) {
    char *line;
    while ((line = getNextLogicalLine(fp, lineNum, 1))) {
        if (strncasecmp(line, "begin", 5) == 0 &&
            (line[5] == 0 || std::isspace(static_cast<unsigned char>(line[5]))))
            return line;
    }
    return nullptr;
}

int checkSectionEnd(char *line, const char *, int *, const char *) {
    return strncasecmp(line, "end", 3) == 0 &&
           (line[3] == 0 || std::isspace(static_cast<unsigned char>(line[3])));
}

int readHvalues(SectionKey *keys, char *line, FILE *fp, const char *fname, int *lineNum, int,
                const char *section) {
    while (line) {
        if (checkSectionEnd(line, fname, lineNum, section)) return 0;
        char *eq = std::strchr(line, '=');
        if (eq) {
            std::string k(line, eq);
            while (!k.empty() && std::isspace(static_cast<unsigned char>(k.back()))) k.pop_back();
            char *v = eq + 1;
            while (std::isspace(static_cast<unsigned char>(*v))) v++;
            std::string val(v);
            while (!val.empty() && std::isspace(static_cast<unsigned char>(val.back())))
                val.pop_back();
            if (!val.empty() && val[0] == '(') {
                size_t close = val.rfind(')');
                val = val.substr(1, close == std::string::npos ? std::string::npos : close - 1);
            }
            bool found = false;
            for (SectionKey *p = keys; p->name; p++) {
                if (strcasecmp(p->name, k.c_str()) == 0) {
                    std::free(p->value);
                    p->value = strdup(val.c_str());
                    found = true;
                }
            }
            if (!found)
                std::fprintf(
                    stderr,
                    "readHvalues: %s(%d): bad keyword %s in section %s, ignoring the line\n", fname,
                    *lineNum, k.c_str(), section);
        }
        line = getNextLogicalLine(fp, lineNum, 1);
    }
    std::fprintf(stderr, "readHvalues: %s(%d): Premature EOF in section %s\n", fname, *lineNum,
                 section);
    return -1;
}

}  // namespace qrn
