// Built-in and predefined external resources.
#include "conf/resources.h"

#include <strings.h>
#include <sys/times.h>

#include <cstdint>
#include <cstring>

#include "base/confenv.h"
#include "base/log.h"
#include "base/strutil.h"
#include "conf/resmap.h"
#include "plat/core.h"

namespace qrn {

// The row count below is computed from the table, so a row can be added without changing a number.
// Aliases stand in the description text and have no rows of their own.
const resourceDef qnBuiltInRes[] = {
    {"r15s", "15-second CPU run queue length", QN_NUMERIC, QN_INCR, 0x47, 15},
    {"r1m", "1-minute CPU run queue length (alias: cpu)", QN_NUMERIC, QN_INCR, 0x47, 15},
    {"r15m", "15-minute CPU run queue length", QN_NUMERIC, QN_INCR, 0x47, 15},
    {"ut", "1-minute CPU utilization (0.0 to 1.0)", QN_NUMERIC, QN_INCR, 0x07, 15},
    {"pg", "Paging rate (pages/second)", QN_NUMERIC, QN_INCR, 0x07, 15},
    {"io", "Disk IO rate (Kbytes/second)", QN_NUMERIC, QN_INCR, 0x07, 15},
    {"ls", "Number of login sessions (alias: login)", QN_NUMERIC, QN_INCR, 0x07, 30},
    {"it", "Idle time (minutes) (alias: idle)", QN_NUMERIC, QN_DECR, 0x07, 30},
    {"tmp", "Disk space in /tmp (Mbytes)", QN_NUMERIC, QN_DECR, 0x07, 120},
    {"swp", "Available swap space (Mbytes) (alias: swap)", QN_NUMERIC, QN_DECR, 0x07, 15},
    {"mem", "Available memory (Mbytes)", QN_NUMERIC, QN_DECR, 0x07, 15},
    {"ncpus", "Number of CPUs", QN_NUMERIC, QN_DECR, 0x105, 0},
    {"ndisks", "Number of local disks", QN_NUMERIC, QN_DECR, 0x105, 0},
    {"maxmem", "Maximum memory (Mbytes)", QN_NUMERIC, QN_DECR, 0x105, 0},
    {"maxswp", "Maximum swap space (Mbytes)", QN_NUMERIC, QN_DECR, 0x105, 0},
    {"maxtmp", "Maximum /tmp space (Mbytes)", QN_NUMERIC, QN_DECR, 0x105, 0},
    {"cpuf", "CPU factor", QN_NUMERIC, QN_DECR, 0x105, 0},
    {"type", "Host type", QN_STRING, QN_NA, 0x105, 0},
    {"model", "Host model", QN_STRING, QN_NA, 0x105, 0},
    {"status", "Host status", QN_STRING, QN_NA, 0x105, 0},
    {"rexpri", "Remote execution priority", QN_NUMERIC, QN_NA, 0x105, 0},
    {"server", "QRN server host", QN_BOOLEAN, QN_NA, 0x105, 0},
    {"hname", "Host name", QN_STRING, QN_NA, 0x105, 0},
};
const int qnNumBuiltInRes = sizeof qnBuiltInRes / sizeof qnBuiltInRes[0];

// Row r here and row r of g_map stand for the same resource, and the functions below pair them by
// index alone. A row added, removed or moved here needs the same change there.
const resourceDef qnPredefinedExtRes[] = {
    {"tlu", "Time span since last update (Seconds)", QN_NUMERIC, QN_INCR, 0x106, 15},
    {"llu", "Last date and time of KOD update (Seconds)", QN_NUMERIC, QN_INCR, 0x106, 15},
    {"nprocs", "Number of physical processors", QN_NUMERIC, QN_DECR, 0x105, 0},
    {"ncores", "Number of cores per physical processor", QN_NUMERIC, QN_DECR, 0x105, 0},
    {"nthreads", "Number of threads per processor core", QN_NUMERIC, QN_DECR, 0x105, 0},
    {"setnprocs", "Set the number of processors", QN_NUMERIC, QN_DECR, 0x305, 0},
    {"setncores", "Set the total number of cores", QN_NUMERIC, QN_DECR, 0x305, 0},
};
const int qnNumPredefinedExtRes = sizeof qnPredefinedExtRes / sizeof qnPredefinedExtRes[0];

namespace {

// A null location means that the resource gets a definition but no resource map entry. Rows that
// start enabled are active without being named in TAV_PREDEFINED_RESOURCES.
struct MapRow {
    const char *name;
    const char *location;
    bool enabled;
};

MapRow g_map[] = {
    {"tlu", "[default]", false},   {"llu", "[default]", false}, {"nprocs", nullptr, true},
    {"ncores", nullptr, true},     {"nthreads", nullptr, true}, {"setnprocs", nullptr, false},
    {"setncores", nullptr, false},
};
// Guards the number of g_map rows. It does not compare names, so a changed row order would go
// unnoticed.
static_assert(sizeof g_map / sizeof g_map[0] == 7);

bool g_initialised = false;
bool g_settingEnabled = false;

constexpr int kMaxValueLen = 1023;
// A value of 1023 characters can hold 512 one-letter words, so splitting may stop at 256 and leave
// the rest unread.
constexpr int kMaxWords = 256;

// Functions that read `enabled` or g_settingEnabled call this first, since both depend on the
// parameter having been parsed.
void ensureInit() {
    if (!g_initialised) initPredefinedExtRes();
}

bool isWhite(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

}  // namespace

// Cuts `text` in place by writing terminators, and the words point into it, so the buffer must be
// writable and outlive them. " a b " gives "a" and "b". With max 2, "a b c" gives the same two and
// "c" is not looked at.
int splitBlankWords(char *text, int *count, char **words, int max) {
    int n = 0;
    if (text == nullptr || words == nullptr || max < 1) {
        if (count) *count = 0;
        return 0;
    }
    char *p = text;
    while (*p && isWhite(*p)) ++p;
    // Text that is empty or all white space yields one empty word and a count of 1, not 0.
    if (*p == '\0') {
        words[n++] = p;
    } else {
        while (*p && n < max) {
            words[n++] = p;
            while (*p && !isWhite(*p)) ++p;
            if (*p) *p++ = '\0';
            while (*p && isWhite(*p)) ++p;
        }
    }
    if (count) *count = n;
    return n;
}

void initPredefinedExtRes() {
    // Marks the parse as done even when the parameter is unset or refused. A further direct call
    // can enable more rows but does not switch off those enabled earlier.
    g_initialised = true;
    const char *value = paramValue(TAV_PREDEFINED_RESOURCES);
    bool any = false;
    if (value != nullptr) {
        if (std::strlen(value) > kMaxValueLen) {
            // A longer value is refused whole: cutting it could leave a word naming a row.
            qn_log(LOG_ERR, "%s: TAV_PREDEFINED_RESOURCES is longer than %d characters; ignored",
                   "initPredefinedExtRes", kMaxValueLen);
        } else {
            char buf[kMaxValueLen + 1];
            std::strcpy(buf, value);
            char *words[kMaxWords];
            int n = splitBlankWords(buf, nullptr, words, kMaxWords);
            for (int i = 0; i < n; ++i) {
                for (int r = 0; r < qnNumPredefinedExtRes; ++r) {
                    // Words match in any case here, whereas isPredefinedExtRes compares names
                    // exactly. Words that match no row are passed over.
                    if (::strcasecmp(words[i], g_map[r].name) != 0) continue;
                    g_map[r].enabled = true;
                    any = true;
                    if (qnPredefinedExtRes[r].flags & RES_SETTING) g_settingEnabled = true;
                }
            }
        }
    }
    if (!any && (qnLogClass.load() & LC_EXEC))
        qn_log(LOG_DEBUG, "There is no valid predefined resource in TAV_PREDEFINED_RESOURCES");
}

// Setting resources give 0 even when enabled, which is what lets checkAndAddResourceMap accept
// them in a cluster file.
int isPredefinedExtRes(const char *name) {
    ensureInit();
    if (name == nullptr) return 0;
    for (int r = 0; r < qnNumPredefinedExtRes; ++r)
        if (g_map[r].enabled && std::strcmp(name, g_map[r].name) == 0)
            return (qnPredefinedExtRes[r].flags & RES_SETTING) ? 0 : 1;
    return 0;
}

// Parses the parameter afresh instead of using g_map, so the answer does not depend on
// initialisation. isCpuSetResEnabled_ reports what was found when the table was initialised.
int isCpuSetResPredefined() {
    const char *value = paramValue(TAV_PREDEFINED_RESOURCES);
    if (value == nullptr || std::strlen(value) > kMaxValueLen) return 0;
    char buf[kMaxValueLen + 1];
    std::strcpy(buf, value);
    char *words[kMaxWords];
    int n = splitBlankWords(buf, nullptr, words, kMaxWords);
    for (int i = 0; i < n; ++i)
        if (::strcasecmp(words[i], "setnprocs") == 0 || ::strcasecmp(words[i], "setncores") == 0)
            return 1;
    return 0;
}

int isCpuSetResEnabled_() {
    ensureInit();
    return g_settingEnabled ? 1 : 0;
}

int qn_addBuiltInExtRes() {
    ensureInit();
    sharedInfo *info = getSharedInfo_();
    for (int r = 0; r < qnNumPredefinedExtRes; ++r) {
        if (!g_map[r].enabled) continue;
        const resourceDef &def = qnPredefinedExtRes[r];
        // A definition already in the resource table wins, and the predefined row is left out.
        if (getResourceIndex(def.name) >= 0) {
            qn_log(LOG_WARNING,
                   "%s: resource %s has defined in external resource, ekod will override "
                   "predefined external resource",
                   "qn_addBuiltInExtRes", def.name);
            continue;
        }
        resourceDef *slot = nextResourceSlot_("qn_addBuiltInExtRes");
        if (slot == nullptr) break;
        *slot = def;
        // Replaces the flags copied from the row. RES_DYNAMIC is then added for numeric resources
        // with an interval: "tlu", with 15, becomes dynamic and raises both index counts, while
        // "nprocs", with 0, stays static.
        slot->flags = RES_GLOBAL;
        if (def.interval > 0 && def.valueType == QN_NUMERIC) {
            slot->flags |= RES_DYNAMIC;
            info->numIndx++;
            info->numUsrIndx++;
        }
        info->nRes++;
    }
    return 1;
}

void qn_addBuiltInExtResourceMap() {
    ensureInit();
    sharedInfo *info = getSharedInfo_();
    for (int r = 0; r < qnNumPredefinedExtRes; ++r) {
        const MapRow &row = g_map[r];
        if (!row.enabled || row.location == nullptr) continue;
        // qn_addBuiltInExtRes has to run first. It creates the entry looked up here and sets
        // RES_DYNAMIC, without which addResourceMap would refuse "[default]" for having no value.
        int idx = getResourceIndex(row.name);
        if (idx < 0) {
            qn_log(LOG_WARNING, "%s: no built-in resource <%s> defined in resource list",
                   "qn_addBuiltInExtResourceMap", row.name);
            continue;
        }
        long divisor = getTimeDivisor();
        // The divisor is tested as well because the tick counts below are divided by it.
        bool timing = qnTimingLevel.load() >= 2 && divisor >= 1;
        std::int64_t start = 0;
        struct tms t0 {};
        if (timing) {
            start = plat::timeNowMicros();
            ::times(&t0);
        }
        int rc = addResourceMap(row.name, row.location, "built-in", 0);
        if (timing) {
            struct tms t1 {};
            ::times(&t1);
            double elapsed = static_cast<double>(plat::timeNowMicros() - start) / 1000.0;
            // Ticks become milliseconds: with a divisor of 100, 5 ticks give 5 * 1000 / 100 = 50
            // ms.
            double user = static_cast<double>(t1.tms_utime - t0.tms_utime) * 1000.0 / divisor;
            double sys = static_cast<double>(t1.tms_stime - t0.tms_stime) * 1000.0 / divisor;
            qn_log(LOG_INFO, "L%d %s rtime %.2f ms, utime %.2f ms, stime %.2f ms", 1,
                   "addResourceMap", elapsed, user, sys);
        }
        if (rc != 0) {
            qn_log(LOG_WARNING, "%s: addResourceMap() failed for built-in resource <%s>",
                   "qn_addBuiltInExtResourceMap", row.name);
            // The first failure ends the loop, so later rows are not mapped and this resource
            // keeps its global flag.
            return;
        }
        // Same switch from global to shared as in checkAndAddResourceMap, again made after the
        // instances are stored.
        info->resTable[idx].flags &= ~RES_GLOBAL;
        info->resTable[idx].flags |= RES_SHARED;
    }
}

}  // namespace qrn
