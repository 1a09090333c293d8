// Interim definitions until the error and logging modules land.
#include <cstdarg>
#include <cstdio>

#include "base/error.h"
#include "base/log.h"

namespace qrn {

int qnerrno = 0;

// No log is open yet: every message is dropped, as before a log is opened.
void qn_log(int, const char *, ...) {}

int getLogClassMask() {
    return 0;
}

}  // namespace qrn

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
