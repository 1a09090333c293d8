// Interim definitions until the error and logging modules land.
#include <cstdarg>
#include <cstdio>

#include "base/error.h"
#include "base/log.h"

namespace qrn {}  // namespace qrn

// ---- interim: error texts and the base parameter table until their modules land ----

#include <cstdlib>
#include <map>
#include <string>

#include "base/confenv.h"

namespace qrn {

const char *qn_errortext() {
    static char buf[256];
    std::snprintf(buf, sizeof buf, "Error %d", qnerrno);
    return buf;
}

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

// ---- interim: the task-kill road until its modules land ----

// Interim definitions until the owning modules land.
#include <strings.h>

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/confenv.h"
#include "base/confread.h"
#include "base/error.h"
#include "base/log.h"
#include "base/section.h"

namespace qrn {

int qnerrno = 0;

namespace {
int logMask = 0;  // nothing passes until a log is opened
}  // namespace

// Until the logging module lands: once a log is opened, messages within its mask go to the error
// stream as they are.
void qn_log(int level, const char *fmt, ...) {
    if (!(logMask & (1 << level))) return;
    char buf[2048];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    std::fprintf(stderr, "%s\n", buf);
}

int getLogClassMask() {
    return 0;
}

int qn_initlogver(const char *, const char *, int, const char *mask, const char *) {
    int lvl = LOG_WARNING;
    if (mask && strcasecmp(mask, "LOG_DEBUG") == 0) lvl = LOG_DEBUG;
    if (mask && strcasecmp(mask, "LOG_ERR") == 0) lvl = LOG_ERR;
    logMask = (1 << (lvl + 1)) - 1;
    return 0;
}

int parseLogClasses(const char *, const char *) {
    return 0;
}

int setConfTavEnabled(int) {
    return 0;
}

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
    if (FILE *f = std::fopen(path.c_str(), "r")) {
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

char *getNextToken(char **cursor) {
    static char word[4096];
    if (!cursor || !*cursor) return nullptr;
    char *s = *cursor;
    while (std::isspace(static_cast<unsigned char>(*s))) s++;
    size_t n = 0;
    while (s[n] && !std::isspace(static_cast<unsigned char>(s[n])) && n < 4095) n++;
    if (n == 0) return nullptr;
    std::memcpy(word, s, n);
    word[n] = 0;
    *cursor = s + n;
    return word;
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
