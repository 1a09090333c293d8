// The shared file reader.
#include "conf/shared.h"

#include <strings.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/confread.h"
#include "base/error.h"
#include "base/log.h"
#include "base/nomem.h"
#include "base/strutil.h"
#include "conf/clusterfile.h"
#include "conf/readutil.h"
#include "conf/resmap.h"
#include "conf/resources.h"
#include "plat/core.h"
#include "plat/fs.h"

namespace qrn {

namespace {

// Reads a shared configuration file section by section into this one process-wide record of host
// types, host models and resources. readShared resets the state, loads the built-in resources,
// then lets readSections hand each Begin line to the matching do_ function. Those functions match
// a keyword line to columns, then check and store one row at a time, so a bad row is logged and
// dropped while the rest of the section still counts. An #include line leads back into
// readSections for the named file, which adds to the same tables. The resource table must be set
// up before rows are added, because names are checked against it.
sharedInfo g_info{};
// Rows allocated in g_info.resTable, whereas g_info.nRes is the number in use. It is 0 exactly
// when no table is allocated, and has to change together with the table pointer.
int g_resCapacity = 0;
// Allocated by the first read and reused by later ones, so callers of qn_readshared get the same
// pointer each time and a new read changes what it points to.
sharedConf *g_conf = nullptr;

using confutil::fillRow;
using confutil::KeyValues;
using confutil::lostMemory;
using confutil::matchColumns;
using confutil::noMemory;
using confutil::outOfMemory;
using confutil::skipSection;

constexpr int kFirstCapacity = 1000;
constexpr plat::DWORD kNoMoreConnections = 71;

bool hasIllegalChar(const char *name) {
    return confutil::hasAnyOf(name, QN_ILLEGAL_NAME_CHARS);
}

// A negative position means the keyword line did not have this column, so whatever value the key
// holds is not used.
const char *val(const SectionKey &k) {
    return k.position >= 0 && k.value ? k.value : nullptr;
}

// An empty value counts as not given, so an optional column left blank in a row gets the same
// default as a column that is absent.
bool given(const SectionKey &k) {
    return val(k) != nullptr && val(k)[0] != '\0';
}

// Copies at most size-1 characters (the designed cut of descriptions).
void copyCut(char *dst, const char *src, std::size_t size) {
    // With size 4, "abcdef" has length 6, is cut to 3 and stored as "abc", while "ab" is copied
    // whole. size must be at least 1 for size - 1 to make sense, and the two buffers must not
    // overlap.
    std::size_t n = std::strlen(src);
    if (n >= size) n = size - 1;
    std::memcpy(dst, src, n);
    dst[n] = '\0';
}

// Opens a file for reading or returns NULL with qnerrno set and the reason logged. failFormat must
// fit the arguments: function and path without a parent, or function, parent, parent line and path
// when the file is included from another one.
FILE *openShared(const char *path, const char *fn, const char *failFormat, const char *parent,
                 int parentLine) {
    errno = 0;
    FILE *fp = plat::fsFopen(path, "r");
    if (fp != nullptr) return fp;
    // Kept because the calls that follow may change errno; it is put back before logging so that
    // the %m in the include message describes the failed open.
    int saved = errno;
    if (plat::GetLastError() == kNoMoreConnections) {
        qn_log(LOG_ERR,
               "%s: QRN file server cannnot accept any new connections. No more CALs.<%s>.", fn,
               path);
        qnerrno = QNE_NO_CALS;
        return nullptr;
    }
    errno = saved;
    if (parent == nullptr)
        qn_log(LOG_ERR, failFormat, fn, path);
    else
        qn_log(LOG_ERR, failFormat, fn, parent, parentLine, path);
    qnerrno = QNE_OPEN_FILE;
    return nullptr;
}

// The next row of a section body, its keyword line included; NULL at its End line (*eof false) or
// at the end of the file (*eof true, logged).
char *nextRow(FILE *fp, int *lineNum, const char *fileName, int *included, const char *fn,
              const char *section, bool *eof) {
    int warned = 0;
    *eof = false;
    // Cleared before the read so that an error left by an earlier row is not taken for a failure
    // of this one.
    qnerrno = QNE_NO_ERR;
    char *line = getNextLineFilterInclude(fp, lineNum, 0, fileName, included, &warned);
    if (line == nullptr) {
        *eof = true;
        // A NULL line can mean lost memory as well as the end of the file, so memory is checked
        // first and the premature EOF message is kept for a file that really ended.
        if (lostMemory(fn)) return nullptr;
        qn_log(LOG_ERR, "%s: %s(%d): Premature EOF in section %s", fn, fileName, *lineNum, section);
        return nullptr;
    }
    if (checkSectionEnd(line, fileName, lineNum, section)) return nullptr;
    return line;
}

// Only logs. The caller decides whether to call skipSection or to leave the body to the search for
// the next Begin line.
void horizontalRefused(const char *fn, const char *fileName, int lineNum, const char *section) {
    qn_log(LOG_ERR,
           "%s: File %s at line %d: Horizontal %s section not implemented yet; use vertical "
           "format; section ignored",
           fn, fileName, lineNum, section);
}

void readSections(FILE *fp, const char *fileName, int included, int *foundModel, int *foundResource,
                  int *foundCluster, int *foundType);

}  // namespace

// The address stays the same for the life of the process, but each read replaces the contents, and
// resTable inside it can move whenever a resource is added.
sharedInfo *getSharedInfo_() {
    return &g_info;
}

// Exact, case-sensitive search, so "Lic" and "lic" are two resources. The first match wins, and -1
// is also the answer before any table exists.
int getResourceIndex(const char *name) {
    if (name == nullptr || g_info.resTable == nullptr) return -1;
    for (int i = 0; i < g_info.nRes; ++i)
        if (std::strcmp(g_info.resTable[i].name, name) == 0) return i;
    return -1;
}

// Returns the first unused row, zeroed, without counting it: the caller raises nRes once the row
// is filled. If the caller gives up instead, the next call hands out the same row. Growing may
// move the table, so pointers to rows taken before the call must not be used after it.
resourceDef *nextResourceSlot_(const char *caller) {
    if (g_info.nRes >= g_resCapacity) {
        // Without a table the first allocation is 1000 rows. After that a full table doubles: at
        // nRes 1000 and capacity 1000 it grows to 2000.
        int grown = g_resCapacity > 0 ? g_resCapacity : kFirstCapacity;
        if (g_resCapacity > 0) {
            // Doubling beyond this point would overflow int.
            if (g_resCapacity > INT_MAX / 2) {
                noMemory(caller, "realloc");
                return nullptr;
            }
            grown = g_resCapacity * 2;
        }
        plat::DWORD code;
        // An injected fault takes the same path as a realloc that returns NULL. The result goes
        // into p first, so that on failure the old table is still owned by g_info and its rows
        // stay usable.
        void *p = plat::injectedFault("realloc", &code)
                      ? nullptr
                      : std::realloc(g_info.resTable,
                                     static_cast<std::size_t>(grown) * sizeof(resourceDef));
        if (p == nullptr) {
            noMemory(caller, "realloc");
            return nullptr;
        }
        g_info.resTable = static_cast<resourceDef *>(p);
        g_resCapacity = grown;
    }
    resourceDef *slot = &g_info.resTable[g_info.nRes];
    // realloc does not clear new memory, and a reused slot may hold old data, so fields that a
    // caller leaves unset start as zero.
    std::memset(slot, 0, sizeof *slot);
    return slot;
}

// Drops the resource table and starts a new one holding the built-in rows. Host types and models
// are untouched. Returns -1 when memory runs out, leaving an empty table with capacity 0 that
// nextResourceSlot_ can still grow from.
int initResTable() {
    std::free(g_info.resTable);
    g_info.resTable = nullptr;
    g_resCapacity = 0;
    g_info.nRes = 0;
    g_info.numIndx = 0;
    g_info.numUsrIndx = 0;
    plat::DWORD code;
    auto *table =
        plat::injectedFault("malloc", &code)
            ? nullptr
            : static_cast<resourceDef *>(std::malloc(kFirstCapacity * sizeof(resourceDef)));
    if (table == nullptr) {
        noMemory("initResTable", "malloc");
        return -1;
    }
    g_info.resTable = table;
    g_resCapacity = kFirstCapacity;
    // The rows are copied without a capacity check, which relies on qnNumBuiltInRes staying at or
    // below kFirstCapacity. Dynamic rows count in numIndx but not in numUsrIndx, which is for
    // indices defined in the file.
    for (int i = 0; i < qnNumBuiltInRes; ++i) {
        table[i] = qnBuiltInRes[i];
        if (table[i].flags & RES_DYNAMIC) g_info.numIndx++;
    }
    g_info.nRes = qnNumBuiltInRes;
    return 0;
}

// ---- HostType -------------------------------------------------------------------------------

bool addHostType(const char *name, const char *fileName, int lineNum) {
    // The longest name accepted has QN_NAME_LEN - 1 characters, which with the terminating NUL
    // makes QN_NAME_LEN bytes for the strcpy below.
    if (std::strlen(name) >= QN_NAME_LEN) {
        qn_log(LOG_ERR,
               "%s: %s around line %d: Host type name %s too long in section HostType. Should be "
               "less than %d characters; host type ignored",
               "addHostType", fileName, lineNum, name, QN_NAME_LEN);
        return false;
    }
    // Tested before the duplicate search, so once the table is full even a repeated name is
    // reported as one too many.
    if (g_info.nTypes >= QN_MAXTYPES) {
        qn_log(LOG_ERR,
               "%s: %s around line %d: Too many host types defined in section HostType. You can "
               "only define up to %d host types; host type %s ignored",
               "addHostType", fileName, lineNum, QN_MAXTYPES, name);
        return false;
    }
    for (int i = 0; i < g_info.nTypes; ++i) {
        if (std::strcmp(g_info.hostTypes[i], name) == 0) {
            qn_log(LOG_ERR, "%s: %s around line %d: host type %s multiply defined", "addHostType",
                   fileName, lineNum, name);
            return false;
        }
    }
    std::strcpy(g_info.hostTypes[g_info.nTypes++], name);
    return true;
}

// Returns true once the keyword line has been accepted, even if every row after it was refused,
// and readSections then counts the section as found. An empty section, a horizontal one or a bad
// keyword line gives false.
bool do_HostTypes(FILE *fp, int *lineNum, const char *fileName, int *included) {
    static const char kFn[] = "do_HostTypes";
    SectionKey keys[] = {{"TYPENAME", nullptr, -1}, {nullptr, nullptr, -1}};
    KeyValues keyGuard{keys};
    bool premature;
    char *line = nextRow(fp, lineNum, fileName, included, kFn, "HostType", &premature);
    if (line == nullptr) return false;
    // An equals sign in the first line marks the horizontal form, KEY = value on each line, as
    // opposed to a line of column names followed by rows.
    if (std::strchr(line, '=')) {
        horizontalRefused(kFn, fileName, *lineNum, "HostType");
        skipSection(fp, lineNum, fileName, "HostType", kFn);
        return false;
    }
    if (!matchColumns(keys, line, 1)) {
        qn_log(LOG_ERR,
               "%s: %s(%d): keyword line format error for section HostType, ignoring "
               "section",
               kFn, fileName, *lineNum);
        skipSection(fp, lineNum, fileName, "HostType", kFn);
        return false;
    }
    bool eof;
    while ((line = nextRow(fp, lineNum, fileName, included, kFn, "HostType", &eof)) != nullptr) {
        if (fillRow(keys, line, kFn) < 0) {
            // Ends the loop without a message about the row, since the row itself was not at
            // fault. readSections tests for the same condition before it looks for another
            // section.
            if (outOfMemory()) break;
            qn_log(LOG_ERR,
                   "%s: %s(%d): values do not match keys for section HostType, "
                   "ignoring line",
                   kFn, fileName, *lineNum);
            continue;
        }
        const char *name = keys[0].value;
        if (hasIllegalChar(name))
            qn_log(LOG_ERR, "%s: %s(%d): illegal character (one of %s), ignoring type %s", kFn,
                   fileName, *lineNum, QN_ILLEGAL_NAME_CHARS, name);
        else
            addHostType(name, fileName, *lineNum);
    }
    freeFoundKeyValues(keys);
    return true;
}

// ---- HostModel ------------------------------------------------------------------------------

bool addHostModel(const char *model, const char *arch, float cpuFactor, const char *fileName,
                  int lineNum) {
    if (arch == nullptr) arch = "";
    if (std::strlen(model) >= QN_NAME_LEN || std::strlen(arch) >= QN_ARCH_LEN) {
        qn_log(LOG_ERR,
               "%s: %s around line %d: Host model name or architecture too long in section "
               "HostModel. Should be less than %d and %d characters; host model %s ignored",
               "addHostModel", fileName, lineNum, QN_NAME_LEN, QN_ARCH_LEN, model);
        return false;
    }
    if (g_info.nModels >= QN_MAXMODELS) {
        qn_log(LOG_ERR,
               "%s: %s around line %d: Too many host models defined in section HostModel. You "
               "can only define up to %d host models; host model %s ignored",
               "addHostModel", fileName, lineNum, QN_MAXMODELS, model);
        return false;
    }
    // Models without an architecture are stored with an empty string, and any number of them may
    // exist, so the uniqueness test applies to non-empty ones.
    if (arch[0] != '\0') {
        for (int i = 0; i < g_info.nModels; ++i) {
            if (std::strcmp(g_info.hostArch[i], arch) == 0) {
                qn_log(LOG_ERR,
                       "%s: %s around line %d: Duplicate host architecture type found in "
                       "section HostModel. Architecture type must be unique; host model %s "
                       "ignored",
                       "addHostModel", fileName, lineNum, model);
                return false;
            }
        }
    }
    // The same index is used in hostModels, hostArch and cpuFactor, which together form one entry.
    // nModels is raised only after all the checks, so a refused model leaves no gap.
    int i = g_info.nModels++;
    std::strcpy(g_info.hostModels[i], model);
    std::strcpy(g_info.hostArch[i], arch);
    g_info.cpuFactor[i] = cpuFactor;
    return true;
}

bool do_HostModels(FILE *fp, int *lineNum, const char *fileName, int *included) {
    static const char kFn[] = "do_HostModels";
    // These values index keys[], so both lists must keep the same order.
    enum { MODELNAME, CPUFACTOR, ARCHITECTURE };
    SectionKey keys[] = {{"MODELNAME", nullptr, -1},
                         {"CPUFACTOR", nullptr, -1},
                         {"ARCHITECTURE", nullptr, -1},
                         {nullptr, nullptr, -1}};
    KeyValues keyGuard{keys};
    bool premature;
    char *line = nextRow(fp, lineNum, fileName, included, kFn, "HostModel", &premature);
    if (line == nullptr) return false;
    if (std::strchr(line, '=')) {
        horizontalRefused(kFn, fileName, *lineNum, "HostModel");
        skipSection(fp, lineNum, fileName, "HostModel", kFn);
        return false;
    }
    // MODELNAME and CPUFACTOR are required, hence the separate position tests. ARCHITECTURE may be
    // missing from the keyword line, and given() below handles that.
    if (!matchColumns(keys, line, 0) || keys[MODELNAME].position < 0 ||
        keys[CPUFACTOR].position < 0) {
        qn_log(LOG_ERR,
               "%s: %s(%d): keyword line format error for section hostmodel, ignoring "
               "section",
               kFn, fileName, *lineNum);
        skipSection(fp, lineNum, fileName, "HostModel", kFn);
        return false;
    }
    bool eof;
    while ((line = nextRow(fp, lineNum, fileName, included, kFn, "HostModel", &eof)) != nullptr) {
        if (fillRow(keys, line, kFn) < 0) {
            if (outOfMemory()) break;
            qn_log(LOG_ERR,
                   "%s: %s(%d): values do not match keys for section hostmodel, "
                   "ignoring line",
                   kFn, fileName, *lineNum);
            continue;
        }
        const char *model = keys[MODELNAME].value;
        const char *cf = keys[CPUFACTOR].value;
        // Text that is not a number becomes 0 and is refused by the next test together with zero
        // and negative factors: "2.5" passes, "abc" and "-1" do not. Writing the test as !(factor
        // > 0) also refuses a NaN.
        float factor = isFloatString(cf) ? std::strtof(cf, nullptr) : 0.0f;
        if (!(factor > 0.0f)) {
            qn_log(LOG_ERR, "%s: %s(%d): Bad cpuFactor for host model %s, ignoring line", kFn,
                   fileName, *lineNum, model);
            continue;
        }
        if (hasIllegalChar(model)) {
            qn_log(LOG_ERR, "%s: %s(%d): illegal character (one of %s), ignoring model %s", kFn,
                   fileName, *lineNum, QN_ILLEGAL_NAME_CHARS, model);
            continue;
        }
        // A copy gives getNextToken a writable buffer to walk through. A row whose architecture
        // value is "A1 A2" adds the model twice, with the same factor, once for each word.
        std::string arch = given(keys[ARCHITECTURE]) ? keys[ARCHITECTURE].value : "";
        char *cur = arch.data();
        bool any = false;
        while (char *word = getNextToken(&cur)) {
            any = true;
            addHostModel(model, word, factor, fileName, *lineNum);
        }
        // No architecture word at all still defines the model, with an empty architecture.
        if (!any) addHostModel(model, nullptr, factor, fileName, *lineNum);
    }
    freeFoundKeyValues(keys);
    return true;
}

// ---- Resource -------------------------------------------------------------------------------

namespace {

// The values index the keys array built in do_Resources, from NAME at 0 to DESCRIPTION at 6, so a
// column added or moved in one place must be changed in the other.
enum ResourceColumn { NAME, TYPE, INTERVAL, INCREASING, RELEASE, CONSUMABLE, DESCRIPTION };

// The row being read: where it is, and the resource it names.
struct ResourceRow {
    // The pointers are borrowed. do_Resources builds a new ResourceRow for each line, and it
    // should not be kept beyond that line.
    const SectionKey *keys;
    const char *fileName;
    int line;
    const char *name;

    // May be NULL when the column is absent, so ask has() first.
    const char *value(ResourceColumn c) const { return keys[c].value; }
    bool has(ResourceColumn c) const { return given(keys[c]); }
};

// The section's keyword line: true when it names the columns (RESOURCENAME among them); a
// refused line is logged, and the section skipped unless it is horizontal.
bool readResourceHeader(FILE *fp, int *lineNum, const char *fileName, int *included,
                        SectionKey *keys, const char *fn) {
    bool premature;
    char *line = nextRow(fp, lineNum, fileName, included, fn, "resource", &premature);
    if (line == nullptr) return false;
    if (std::strchr(line, '=')) {
        // Its lines are passed over by the search for the next Begin line.
        horizontalRefused(fn, fileName, *lineNum, "resource");
        return false;
    }
    // Taken before matchColumns works on the line, so that the log can show the keyword line as it
    // was read.
    std::string header = line;
    if (!matchColumns(keys, line, 0) || keys[NAME].position < 0) {
        qn_log(LOG_ERR,
               "%s: %s(%d): keyword line format error for section resource, ignoring "
               "section",
               fn, fileName, *lineNum);
        qn_log(LOG_ERR, "do_Resources: %s", header.c_str());
        skipSection(fp, lineNum, fileName, "resource", fn);
        return false;
    }
    return true;
}

// These names are refused in addition to the ones found in the table. The comparison is
// case-sensitive.
bool isBuiltInAlias(const char *name) {
    return std::strcmp(name, "login") == 0 || std::strcmp(name, "swap") == 0 ||
           std::strcmp(name, "idle") == 0 || std::strcmp(name, "cpu") == 0;
}

// True (logged) when the row's name may not be defined here: too long, predefined, built in,
// reserved or already defined, or not a valid name.
bool nameRefused(const ResourceRow &row, const char *fn) {
    const char *name = row.name;
    // The limit here is one character tighter than for host types and Newindex names: the longest
    // resource name accepted has QN_NAME_LEN - 2 characters.
    if (std::strlen(name) >= QN_NAME_LEN - 1) {
        qn_log(LOG_ERR,
               "%s: %s(%d): Resource name %s too long in section resource. Should be less "
               "than %d characters,  ignoring line",
               fn, row.fileName, row.line, name, QN_NAME_LEN - 1);
        return true;
    }
    // Needs its own test because these resources enter the table only at the end of readShared,
    // through qn_addBuiltInExtRes, so getResourceIndex cannot find them while the sections are
    // being read.
    if (isPredefinedExtRes(name)) {
        qn_log(LOG_WARNING,
               "%s: %s(%d): Predefined external resource <%s> cannot be overridden. Ignoring "
               "line",
               "do_Resource", row.fileName, row.line, name);
        return true;
    }
    if (std::strcmp(name, "slots") == 0 || std::strcmp(name, "maxslots") == 0) {
        qn_log(LOG_WARNING,
               "%s: %s(%d): Batch built-in resource <%s> cannot be defined. Ignoring line", fn,
               row.fileName, row.line, name);
        return true;
    }
    // The table also holds what earlier rows, earlier Resource sections and included files
    // defined, so the first definition of a name wins and later ones are dropped.
    if (isBuiltInAlias(name) || getResourceIndex(name) >= 0) {
        qn_log(LOG_ERR,
               "%s: %s(%d): Resource name %s reserved or previously defined. Ignoring line", fn,
               row.fileName, row.line, name);
        return true;
    }
    if (hasIllegalChar(name)) {
        qn_log(LOG_ERR,
               "%s: %s(%d): illegal character (one of %s): in resource name:%s, section "
               "resource, ignoring line",
               fn, row.fileName, row.line, QN_ILLEGAL_NAME_CHARS, name);
        return true;
    }
    if (name[0] >= '0' && name[0] <= '9') {
        qn_log(LOG_ERR,
               "%s: %s(%d): Resource name <%s> begun with a digit is illegal; "
               "ignored",
               fn, row.fileName, row.line, name);
        return true;
    }
    return false;
}

// Each step below takes one column into the new entry; false (logged) refuses the row.

bool takeType(const ResourceRow &row, resourceDef *def, const char *fn) {
    // Without a TYPE the entry keeps the Boolean type that resourceFromRow gave it.
    if (!row.has(TYPE)) return true;
    int type = getResValueType(row.value(TYPE));
    if (type < 0) {
        qn_log(LOG_ERR,
               "%s: %s(%d): resource type <%s> for resource <%s> is not valid; ignoring "
               "resource <%s> in section resource",
               fn, row.fileName, row.line, row.value(TYPE), row.name, row.name);
        return false;
    }
    def->valueType = type;
    return true;
}

// An INTERVAL makes the resource dynamic whatever its type is. Zero is refused here, while
// setIndex accepts it.
bool takeInterval(const ResourceRow &row, resourceDef *def, const char *fn) {
    if (!row.has(INTERVAL)) return true;
    const char *text = row.value(INTERVAL);
    int interval = 0;
    if (!confutil::intValue(text, &interval) || interval < 1) {
        qn_log(LOG_ERR,
               "%s: %s(%d): INTERVAL <%s> for resource <%s> should be a integer greater "
               "than 0; ignoring resource <%s> in section resource",
               fn, row.fileName, row.line, text, row.name, row.name);
        return false;
    }
    def->interval = interval;
    def->flags |= RES_DYNAMIC;
    return true;
}

// A numeric resource must have INCREASING, and a missing or unknown value refuses the row. For
// other types the column is logged and ignored, and the row is kept with its order still QN_NA.
bool takeIncreasing(const ResourceRow &row, resourceDef *def, const char *fn) {
    const bool numeric = def->valueType == QN_NUMERIC;
    if (!row.has(INCREASING)) {
        if (!numeric) return true;
        qn_log(LOG_ERR,
               "%s: %s(%d): No INCREASING specified for a numeric resource <%s>; ignoring "
               "resource <%s> in section resource",
               fn, row.fileName, row.line, row.name, row.name);
        return false;
    }
    const char *text = row.value(INCREASING);
    if (!numeric) {
        qn_log(LOG_ERR,
               "%s: %s(%d): INCREASING <%s> is not used by the resource <%s> with type "
               "<%s>; ignoring INCREASING",
               fn, row.fileName, row.line, text, row.name,
               def->valueType == QN_BOOLEAN ? "BOOLEAN" : "STRING");
    } else if (::strcasecmp(text, "Y") == 0) {
        def->orderType = QN_INCR;
    } else if (::strcasecmp(text, "N") == 0) {
        def->orderType = QN_DECR;
    } else {
        qn_log(LOG_ERR,
               "%s: %s(%d): INCREASING <%s> for resource <%s> is not valid; ignoring "
               "resource <%s> in section resource",
               fn, row.fileName, row.line, text, row.name, row.name);
        return false;
    }
    return true;
}

// A numeric resource is released unless the row says N, so a missing column sets the flag and N
// merely leaves it clear. Unlike INCREASING, giving this column for a non-numeric type refuses the
// whole row.
bool takeRelease(const ResourceRow &row, resourceDef *def) {
    const bool numeric = def->valueType == QN_NUMERIC;
    if (!row.has(RELEASE)) {
        if (numeric) def->flags |= RES_RELEASE;
        return true;
    }
    const char *text = row.value(RELEASE);
    if (!numeric) {
        qn_log(LOG_ERR,
               "doresources:%s(%d): RELEASE cannot be defined for resource <%s> which "
               "isn't a numeric resource; ignoring resource <%s> in section resource",
               row.fileName, row.line, row.name, row.name);
        return false;
    }
    if (::strcasecmp(text, "Y") == 0) {
        def->flags |= RES_RELEASE;
    } else if (::strcasecmp(text, "N") != 0) {
        qn_log(LOG_ERR,
               "doresources:%s(%d): RELEASE defined for resource <%s> should be 'Y', "
               "'y', 'N' or 'n' not <%s>; ignoring resource <%s> in section resource",
               row.fileName, row.line, row.name, text, row.name);
        return false;
    }
    return true;
}

bool takeConsumable(const ResourceRow &row, resourceDef *def) {
    const bool numeric = def->valueType == QN_NUMERIC;
    if (!row.has(CONSUMABLE)) {
        // A numeric resource without the column stays consumable, since takeIncreasing has already
        // given it an order. Other types are marked not consumable.
        if (!numeric || def->orderType == QN_NA) def->flags |= RES_NOTCONSUMABLE;
        return true;
    }
    const char *text = row.value(CONSUMABLE);
    if (!numeric) {
        qn_log(LOG_ERR,
               "%s: %s(%d): CONSUMABLE cannot be defined for resource <%s>. CONSUMABLE "
               "must be a numeric resource; ignoring resource <%s> in section Resource",
               "doresources", row.fileName, row.line, row.name, row.name);
        return false;
    }
    if (::strcasecmp(text, "N") == 0) {
        def->flags |= RES_NOTCONSUMABLE;
    } else if (::strcasecmp(text, "Y") != 0) {
        qn_log(LOG_ERR,
               "%s: %s(%d): CONSUMABLE defined for resource <%s> should be 'Y', 'y', "
               "'N' or 'n' not <%s>; ignoring resource <%s> in section Resource",
               "doresources", row.fileName, row.line, row.name, text, row.name);
        return false;
    }
    return true;
}

// The entry the row defines, starting as a global Boolean without order; false (logged) when a
// column refuses the row.
bool resourceFromRow(const ResourceRow &row, resourceDef *def, const char *fn) {
    *def = resourceDef{};
    // The copy fits because nameRefused has already limited the length.
    std::strcpy(def->name, row.name);
    def->valueType = QN_BOOLEAN;
    def->orderType = QN_NA;
    def->flags = RES_GLOBAL;
    def->interval = 0;
    // The order matters: takeType comes first because the later steps depend on valueType, and
    // takeIncreasing comes before takeConsumable, which reads orderType. For example, a numeric
    // row with INTERVAL 30, INCREASING N and nothing else ends as QN_DECR with the flags
    // RES_GLOBAL, RES_DYNAMIC and RES_RELEASE.
    if (!takeType(row, def, fn) || !takeInterval(row, def, fn) || !takeIncreasing(row, def, fn) ||
        !takeRelease(row, def) || !takeConsumable(row, def))
        return false;
    if (row.has(DESCRIPTION)) copyCut(def->des, row.value(DESCRIPTION), QN_DESC_LEN);
    return true;
}

// Stores the entry in the slot taken for it; a dynamic Numeric resource is a load index.
void addResource(const resourceDef &def, resourceDef *slot) {
    // A Boolean or String resource with an interval is dynamic but is not counted as an index. The
    // slot must come from the latest nextResourceSlot_ call, because raising nRes is what makes
    // that row part of the table.
    if (def.valueType == QN_NUMERIC && def.interval > 0) {
        g_info.numIndx++;
        g_info.numUsrIndx++;
    }
    *slot = def;
    g_info.nRes++;
}

}  // namespace

// Returns true once the keyword line was accepted, whatever happened to the single rows, and false
// when the table cannot grow.
bool do_Resources(FILE *fp, int *lineNum, const char *fileName, int *included) {
    static const char kFn[] = "do_Resources";
    SectionKey keys[] = {{"RESOURCENAME", nullptr, -1}, {"TYPE", nullptr, -1},
                         {"INTERVAL", nullptr, -1},     {"INCREASING", nullptr, -1},
                         {"RELEASE", nullptr, -1},      {"CONSUMABLE", nullptr, -1},
                         {"DESCRIPTION", nullptr, -1},  {nullptr, nullptr, -1}};
    KeyValues keyGuard{keys};
    if (!readResourceHeader(fp, lineNum, fileName, included, keys, kFn)) return false;
    bool eof;
    while (char *line = nextRow(fp, lineNum, fileName, included, kFn, "resource", &eof)) {
        if (fillRow(keys, line, kFn) < 0) {
            if (outOfMemory()) break;
            qn_log(LOG_ERR,
                   "%s: %s(%d): values do not match keys for section resource, "
                   "ignoring line",
                   kFn, fileName, *lineNum);
            continue;
        }
        const ResourceRow row{keys, fileName, *lineNum, keys[NAME].value};
        if (nameRefused(row, kFn)) continue;
        // The table grows before the columns are read; a refused row leaves it as it was.
        resourceDef *slot = nextResourceSlot_(kFn);
        if (slot == nullptr) return false;
        // Built apart from the table, so that a row refused halfway through its columns leaves
        // nothing of itself in the slot.
        resourceDef def;
        if (resourceFromRow(row, &def, kFn)) addResource(def, slot);
    }
    return true;
}

// ---- Newindex -------------------------------------------------------------------------------

bool setIndex(SectionKey *keys, const char *fileName, int lineNum) {
    static const char kFn[] = "setIndex";
    int iInterval = findSectionKey(keys, "INTERVAL");
    int iIncr = findSectionKey(keys, "INCREASING");
    int iDesc = findSectionKey(keys, "DESCRIPTION");
    int iName = findSectionKey(keys, "NAME");
    if (iInterval < 0 || iIncr < 0 || iDesc < 0 || iName < 0 || keys[iName].value == nullptr)
        return false;
    const char *name = keys[iName].value;
    if (std::strlen(name) >= QN_NAME_LEN) {
        qn_log(LOG_ERR, "%s: %s(%d): Name %s is too long (maximum is %d chars); ignoring index",
               kFn, fileName, lineNum, name, QN_NAME_LEN - 1);
        return false;
    }
    if (hasIllegalChar(name)) {
        qn_log(LOG_ERR, "%s: %s(%d): illegal character (one of %s), ignoring index %s", kFn,
               fileName, lineNum, QN_ILLEGAL_NAME_CHARS, name);
        return false;
    }
    const char *intervalText = keys[iInterval].value ? keys[iInterval].value : "";
    int interval = 0;
    // Zero is allowed. A missing value is read as an empty text and goes through the same check.
    if (!confutil::intValue(intervalText, &interval) || interval < 0) {
        qn_log(LOG_ERR, "%s: %s(%d): INTERVAL <%s> for index %s is not valid; ignoring index", kFn,
               fileName, lineNum, intervalText, name);
        return false;
    }
    int idx = getResourceIndex(name);
    resourceDef *entry;
    if (idx >= 0) {
        // A name already in the table may be redefined if it is dynamic, be it a built-in index or
        // one from the file. Static resources cannot be turned into an index this way.
        if (!(g_info.resTable[idx].flags & RES_DYNAMIC)) {
            qn_log(LOG_ERR, "%s: %s(%d): Name %s is not a dynamic resource; ignored", kFn, fileName,
                   lineNum, name);
            return false;
        }
        qn_log(LOG_ERR,
               "%s: %s(%d): Name %s reserved or previously defined; overriding previous index "
               "definition",
               kFn, fileName, lineNum, name);
        // The entry is overwritten in place, so its position stays the same and nRes and the index
        // counts do not move.
        entry = &g_info.resTable[idx];
    } else {
        entry = nextResourceSlot_(kFn);
        if (entry == nullptr) return false;
    }
    std::strcpy(entry->name, name);
    entry->interval = interval;
    const char *incr = keys[iIncr].value;
    // Anything but y or Y, a missing value included, means decreasing. This is looser than
    // takeIncreasing, which refuses unknown values.
    entry->orderType = incr && ::strcasecmp(incr, "y") == 0 ? QN_INCR : QN_DECR;
    copyCut(entry->des, keys[iDesc].value ? keys[iDesc].value : "", QN_DESC_LEN);
    entry->valueType = QN_NUMERIC;
    // Set anew rather than added to, so an overridden entry loses any other flags it had.
    entry->flags = RES_GLOBAL | RES_DYNAMIC;
    // Counting comes last, after the new row is complete; until then the slot is not part of the
    // table.
    if (idx < 0) {
        g_info.numIndx++;
        g_info.numUsrIndx++;
        g_info.nRes++;
    }
    return true;
}

bool do_Index(FILE *fp, int *lineNum, const char *fileName, int *included) {
    static const char kFn[] = "do_Index";
    SectionKey keys[] = {{"INTERVAL", nullptr, -1},
                         {"INCREASING", nullptr, -1},
                         {"DESCRIPTION", nullptr, -1},
                         {"NAME", nullptr, -1},
                         {nullptr, nullptr, -1}};
    KeyValues keyGuard{keys};
    int warned = 0;
    qnerrno = QNE_NO_ERR;
    // The first line is read here rather than through nextRow, which returns NULL both for an End
    // line and for the end of the file. Here an empty section gets a warning of its own.
    char *line = getNextLineFilterInclude(fp, lineNum, 0, fileName, included, &warned);
    if (line == nullptr) {
        if (lostMemory(kFn)) return false;
        qn_log(LOG_ERR, "%s: %s(%d): Premature EOF in section %s", kFn, fileName, *lineNum,
               "newindex");
        return false;
    }
    if (checkSectionEnd(line, fileName, lineNum, "newindex")) {
        qn_log(LOG_WARNING, "%s: %s(%d): empty section", kFn, fileName, *lineNum);
        return false;
    }
    if (std::strchr(line, '=')) {
        // readHorizontal moves *lineNum through the section, so the line where the values begin is
        // kept for the messages of setIndex.
        int start = *lineNum;
        int rc = confutil::readHorizontal(keys, line, fp, fileName, lineNum, 1, "newindex", kFn);
        if (rc == 0) setIndex(keys, fileName, start);
        // The values are released here whether or not the section was read well. Clearing each
        // pointer matters because keyGuard was set up on the same array and must not find freed
        // values there.
        for (SectionKey *k = keys; k->name; ++k) {
            std::free(k->value);
            k->value = nullptr;
        }
        // Tells whether the section could be read, not whether setIndex accepted the index.
        return rc == 0;
    }
    if (!matchColumns(keys, line, 1)) {
        qn_log(LOG_ERR,
               "%s: %s(%d): keyword line format error for section newindex; ignoring "
               "section",
               kFn, fileName, *lineNum);
        skipSection(fp, lineNum, fileName, "newindex", kFn);
        return false;
    }
    bool eof;
    while ((line = nextRow(fp, lineNum, fileName, included, kFn, "newindex", &eof)) != nullptr) {
        if (fillRow(keys, line, kFn) < 0) {
            if (outOfMemory()) break;
            qn_log(LOG_ERR,
                   "%s: %s(%d): values do not match keys for section newindex; "
                   "ignoring line",
                   kFn, fileName, *lineNum);
            continue;
        }
        setIndex(keys, fileName, *lineNum);
    }
    freeFoundKeyValues(keys);
    return true;
}

// ---- the file -------------------------------------------------------------------------------

namespace {

// Reads from the start of fp to its end and dispatches each section by name, in any case. The
// found flags are only ever raised, so several sections of one kind add up and a bad one does not
// cancel a good one. It returns nothing, so callers must ask outOfMemory() to tell a full read
// from one cut short.
void readSections(FILE *fp, const char *fileName, int included, int *foundModel, int *foundResource,
                  int *foundCluster, int *foundType) {
    static const char kFn[] = "qn_readshared";
    int lineNum = 0, sectionSeen = 0, warned = 0;
    int inc = included;
    for (;;) {
        // Tested before each search, so that lost memory in the section just read stops the file
        // instead of going on with incomplete tables.
        if (outOfMemory()) return;
        qnerrno = QNE_NO_ERR;
        char *line = getBeginLineFilterInclude(fp, &lineNum, &sectionSeen, fileName, &inc, &warned);
        if (line == nullptr) {
            lostMemory(kFn);
            return;
        }
        // Split in a copy because the section functions go on reading lines from the file while
        // name is still in use.
        std::string copy = line;
        char *cur = copy.data();
        char *first = getNextToken(&cur);
        if (first != nullptr && ::strcasecmp(first, "#include") == 0) {
            // cur now stands just after the #include word, so the function receives the rest of
            // the line with the file name in it.
            do_Includeshared(fp, &lineNum, fileName, cur, foundModel, foundResource, foundCluster,
                             foundType);
            continue;
        }
        char *name = getNextToken(&cur);
        if (name == nullptr) {
            qn_log(LOG_ERR, "%s: %s(%d): Section name expected after Begin; ignoring section", kFn,
                   fileName, lineNum);
            skipSection(fp, &lineNum, fileName, "unknown", kFn);
        } else if (::strcasecmp(name, "host") == 0) {
            // Nothing skips the body here; the search for the next Begin line passes over it.
            qn_log(LOG_INFO, "%s: %s(%d): section %s no longer needed in this version, ignored",
                   kFn, fileName, lineNum, name);
        } else if (::strcasecmp(name, "hosttype") == 0) {
            if (do_HostTypes(fp, &lineNum, fileName, &inc)) *foundType = 1;
        } else if (::strcasecmp(name, "hostmodel") == 0) {
            if (do_HostModels(fp, &lineNum, fileName, &inc)) *foundModel = 1;
        } else if (::strcasecmp(name, "resource") == 0) {
            if (do_Resources(fp, &lineNum, fileName, &inc)) *foundResource = 1;
        } else if (::strcasecmp(name, "cluster") == 0) {
            if (do_Clusters(fp, &lineNum, fileName, &inc, g_conf)) *foundCluster = 1;
        } else if (::strcasecmp(name, "newindex") == 0) {
            // Raises no found flag, because the section is optional and readShared does not report
            // its absence.
            do_Index(fp, &lineNum, fileName, &inc);
        } else {
            qn_log(LOG_ERR, "%s: %s(%d): Invalid section name %s; ignoring section", kFn, fileName,
                   lineNum, name);
            std::string section = name;
            skipSection(fp, &lineNum, fileName, section.c_str(), kFn);
        }
    }
}

// Frees the cluster names, the server texts and both arrays, but not conf itself. Pointers and
// count are reset together, so the next read starts from empty lists and a second call does
// nothing harmful.
void freeClusterLists(sharedConf *conf) {
    for (int i = 0; i < conf->numCls; ++i) {
        std::free(conf->clusterNames[i]);
        std::free(conf->servers[i]);
    }
    std::free(conf->clusterNames);
    std::free(conf->servers);
    conf->clusterNames = nullptr;
    conf->servers = nullptr;
    conf->numCls = 0;
}

}  // namespace

// Works out the path from the rest of the #include line, checks it against the including file,
// then reads it. False means the name or the permission check failed; true means that reading was
// attempted, since the result of the read is not looked at.
bool do_Includeshared(FILE *fp, int *lineNum, const char *fileName, char *rest, int *foundModel,
                      int *foundResource, int *foundCluster, int *foundType) {
    (void)fp;
    char path[4096];
    char *cur = rest;
    if (!getIncludeFileName(&cur, path, fileName, *lineNum)) return false;
    if (checkFilePathAndPermission(fileName, path, *lineNum) != 0) return false;
    qn_readIncludeshared(fileName, *lineNum, path, foundModel, foundResource, foundCluster,
                         foundType);
    return true;
}

namespace {

// Reads one included file into the same tables as its parent. Every outcome returns 0: a problem
// is logged and the parent file goes on after the #include line, except that lost memory also
// stops the parent through outOfMemory().
int readInclude(const char *parentFile, int lineNum, const char *path, int *foundModel,
                int *foundResource, int *foundCluster, int *foundType) {
    static const char kFn[] = "qn_readIncludeshared()";
    confutil::ReadScope scope;
    FILE *fp = openShared(path, kFn,
                          "%s: %s around line %d: Cannot open included configuration file <%s> "
                          "due to the following error: %m. #include line ignored.",
                          parentFile, lineNum);
    if (fp == nullptr) return 0;
    confutil::FileCloser closer{fp};
    int n = 0;
    char *section = nullptr;
    qnerrno = QNE_NO_ERR;
    // The whole file is checked for incomplete sections before any row is taken from it, so a file
    // cut off in the middle adds nothing to the tables. The name in section, if there is one, is
    // released on both failure paths below.
    int balanced = findUnbalancedSection(fp, &n, &section);
    if (lostMemory(kFn)) {
        std::free(section);
        return 0;
    }
    if (!balanced) {
        qn_log(LOG_ERR, "%s: %s around line %d: Section %s incomplete in include file.", kFn,
               parentFile, lineNum, section ? section : "");
        std::free(section);
        return 0;
    }
    // The check above has read through the file, so reading starts again from the top, with
    // readSections counting lines from 0 by itself.
    std::rewind(fp);
    // Collected locally, so the parent's flags are raised only after a read that did not run out
    // of memory. A caller may pass NULL for a flag it does not need.
    int model = 0, resource = 0, cluster = 0, type = 0;
    readSections(fp, path, 1, &model, &resource, &cluster, &type);
    if (outOfMemory()) return 0;
    if (model && foundModel) *foundModel = 1;
    if (resource && foundResource) *foundResource = 1;
    if (cluster && foundCluster) *foundCluster = 1;
    if (type && foundType) *foundType = 1;
    return 0;
}

}  // namespace

int qn_readIncludeshared(const char *parentFile, int lineNum, const char *path, int *foundModel,
                         int *foundResource, int *foundCluster, int *foundType) {
    // The readers use std::string, which can throw when memory runs out. The second function turns
    // that into a logged memory error and the usual result of 0.
    return noThrow(
        [&] {
            return readInclude(parentFile, lineNum, path, foundModel, foundResource, foundCluster,
                               foundType);
        },
        [] {
            noMemory("qn_readIncludeshared()", "malloc");
            return 0;
        });
}

namespace {

// Resets the tables, loads the built-in resources, reads the file and adds the predefined external
// resources. NULL means no path, no memory or a file that would not open. By the time the open
// fails, the results of the previous read are already gone.
sharedConf *readShared(const char *path) {
    static const char kFn[] = "qn_readshared";
    qnerrno = QNE_NO_ERR;
    confutil::ReadScope scope;
    if (path == nullptr) {
        qn_log(LOG_ERR, "%s: filename is NULL", kFn);
        qnerrno = QNE_OPEN_FILE;
        return nullptr;
    }
    // Host types and models are emptied here because initResTable resets only the resource part.
    // Setting resTable to NULL after the free keeps initResTable from freeing it again.
    std::free(g_info.resTable);
    g_info.resTable = nullptr;
    g_resCapacity = 0;
    g_info.nRes = 0;
    g_info.nTypes = 0;
    g_info.nModels = 0;
    g_info.numIndx = 0;
    g_info.numUsrIndx = 0;
    if (g_conf != nullptr) {
        // The structure is kept and only its cluster lists are dropped, so a pointer returned by
        // an earlier call stays valid but its old lists do not.
        freeClusterLists(g_conf);
    } else {
        plat::DWORD code;
        g_conf = plat::injectedFault("malloc", &code)
                     ? nullptr
                     : static_cast<sharedConf *>(std::calloc(1, sizeof(sharedConf)));
        if (g_conf == nullptr) {
            noMemory(kFn, "malloc");
            return nullptr;
        }
    }
    g_conf->qnInfo = &g_info;
    // Must come before the sections are read: nameRefused and setIndex look up names among the
    // built-in rows.
    if (initResTable() < 0) {
        qnerrno = QNE_NO_MEM;
        return nullptr;
    }
    FILE *fp = openShared(path, kFn, "%s: Can't open configuration file <%s>.", nullptr, 0);
    if (fp == nullptr) return nullptr;
    confutil::FileCloser closer{fp};
    int model = 0, resource = 0, cluster = 0, type = 0;
    readSections(fp, path, 0, &model, &resource, &cluster, &type);
    std::fclose(fp);
    // The file was closed by hand, so the closer is emptied to keep it from closing the same file
    // a second time.
    closer.fp = nullptr;
    if (outOfMemory()) {
        qnerrno = QNE_NO_MEM;
        return nullptr;
    }
    // A missing section is logged but does not fail the read. The flags also cover sections found
    // in included files, so a main file made up of #include lines can satisfy all four.
    if (!model) qn_log(LOG_ERR, "%s: HostModel section missing or invalid", path);
    if (!resource) qn_log(LOG_ERR, "%s: Resource section missing or invalid", path);
    if (!type) qn_log(LOG_ERR, "%s: HostType section missing or invalid", path);
    if (!cluster) qn_log(LOG_ERR, "%s: Cluster section missing or invalid", path);
    // Runs after all sections, which is why nameRefused has to ask isPredefinedExtRes about these
    // names while the rows are read.
    qn_addBuiltInExtRes();
    if (outOfMemory()) {
        qnerrno = QNE_NO_MEM;
        return nullptr;
    }
    return g_conf;
}

}  // namespace

// Wraps readShared so that an allocation failure thrown inside it reaches the caller as NULL with
// a logged memory error. The result belongs to this module: callers must not free it, and the next
// call refills it.
sharedConf *qn_readshared(const char *path) {
    return noThrow([&] { return readShared(path); },
                   [] {
                       noMemory("qn_readshared", "malloc");
                       return static_cast<sharedConf *>(nullptr);
                   });
}

}  // namespace qrn
