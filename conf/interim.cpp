// Interim definitions of calls whose modules come later.
#include <cstdlib>
#include <cstring>

#include "base/error.h"
#include "conf/hostlist.h"
#include "net/hostsfile.h"

namespace qrn {

namespace {
char **g_expanded = nullptr;
int g_expandedCount = 0;

struct Expansion {
    char ***array;
    int *count;
    int limit;
    bool failed;
    bool tooMany;
};

bool appendName(const char *name, void *arg) {
    auto *e = static_cast<Expansion *>(arg);
    if (*e->count >= e->limit) {
        e->tooMany = true;
        return false;
    }
    auto **grown = static_cast<char **>(
        std::realloc(*e->array, (static_cast<std::size_t>(*e->count) + 1) * sizeof(char *)));
    char *copy = grown ? strdup(name) : nullptr;
    if (grown) *e->array = grown;
    if (copy == nullptr) {
        e->failed = true;
        return false;
    }
    (*e->array)[(*e->count)++] = copy;
    return true;
}
}  // namespace

// The ranges of the hosts file's patterns stand in for the condensed syntax.
char **expandCondensedHostlist(const char *spec, int *count, int limit, int *batchCode) {
    if (count == nullptr) return nullptr;
    if (*count == 0) {
        g_expanded = nullptr;
        g_expandedCount = 0;
    }
    if (spec == nullptr || spec[0] == '\0' || (std::strchr(spec, '[') && !checkRangeSyntax(spec))) {
        if (batchCode) *batchCode = 344;
        qnerrno = 142;
        return nullptr;
    }
    Expansion e{&g_expanded, &g_expandedCount, limit, false, false};
    ns_forEachRangeName_(spec, appendName, &e);
    if (e.failed || e.tooMany) {
        for (int i = 0; i < g_expandedCount; ++i) std::free(g_expanded[i]);
        std::free(g_expanded);
        g_expanded = nullptr;
        g_expandedCount = 0;
        if (batchCode) *batchCode = e.failed ? 55 : 375;
        qnerrno = e.failed ? 98 : 148;
        return nullptr;
    }
    *count = g_expandedCount;
    return g_expanded;
}

}  // namespace qrn
