// Cluster parameters, the resource map and shared resources.
#include "conf/resmap.h"

#include <strings.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/confread.h"
#include "base/error.h"
#include "base/log.h"
#include "base/strutil.h"
#include "base/timetext.h"
#include "cluster/query.h"
#include "conf/clusterfile.h"
#include "conf/readutil.h"
#include "conf/resources.h"
#include "conf/shared.h"
#include "net/ns.h"
#include "plat/core.h"

namespace qrn {

namespace {

// Newlines are not blanks here, unlike with std::isspace, which addResourceMap uses to find where
// a value ends.
bool isBlank(char c) {
    return c == ' ' || c == '\t';
}

using confutil::copyOf;
using confutil::fails;
using confutil::words;

// Walks the table up to the row with a null name, so a table without that closing row would be
// overrun. Each pointer is nulled after its free, which lets a second pass over the same table do
// nothing.
void freeAllValues(SectionKey *keys) {
    for (SectionKey *k = keys; k->name; ++k) {
        std::free(k->value);
        k->value = nullptr;
    }
}

}  // namespace

// `count` must be the number of entries filled so far, not the capacity. Callers that fail while
// copying entry i pass i, so entries 0 to i-1 and the array itself are released and the unfilled
// slots are left alone.
void freeStrArray(char **array, int count) {
    if (array == nullptr) return;
    for (int i = 0; i < count; ++i) std::free(array[i]);
    std::free(array);
}

// Rows whose position is still -1 keep their pointer, so a value in such a row remains the
// caller's to manage. freeAllValues above makes no such distinction.
void freeFoundKeyValues(SectionKey *keys) {
    if (keys == nullptr) return;
    for (SectionKey *k = keys; k->name; ++k) {
        if (k->position != -1) {
            std::free(k->value);
            k->value = nullptr;
        }
    }
}

// The null test comes first because the comparisons need a real string. The three words match in
// any case, so "NUMERIC" gives QN_NUMERIC.
int getResValueType(const char *text) {
    if (text == nullptr) return -1;
    if (::strcasecmp(text, "Boolean") == 0) return QN_BOOLEAN;
    if (::strcasecmp(text, "Numeric") == 0) return QN_NUMERIC;
    if (::strcasecmp(text, "String") == 0) return QN_STRING;
    if (std::strcmp(text, "!") == 0) return QN_EXTERNAL;
    return -1;
}

// ---- Parameters -----------------------------------------------------------------------------

int do_Clparams(FILE *fp, const char *fileName, int *lineNum) {
    static const char kFn[] = "do_Clparams";
    // The null name in the last row ends the loops over this table, so new keywords go above it.
    // Four settings appear under both a QRN_ and a TAV_ name, and each spelling has a row of its
    // own.
    SectionKey keys[] = {{"EXINTERVAL", nullptr, -1},
                         {"EKODARGS", nullptr, -1},
                         {"PROBE_TIMEOUT", nullptr, -1},
                         {"EKOD_POLL_INTERVAL", nullptr, -1},
                         {"HOST_INACTIVITY_LIMIT", nullptr, -1},
                         {"MASTER_INACTIVITY_LIMIT", nullptr, -1},
                         {"RETRY_LIMIT", nullptr, -1},
                         {"ADJUST_DURATION", nullptr, -1},
                         {"CLUSTER_CACHE_INTERVAL", nullptr, -1},
                         {"QRN_EKOD_DEBUG", nullptr, -1},
                         {"QRN_EKOD_BLOCKTIME", nullptr, -1},
                         {"QRN_EKOD_RESTARTS", nullptr, -1},
                         {"QRN_HOST_ADDR_RANGE", nullptr, -1},
                         {"EKOD_REPEAT_INTERVAL", nullptr, -1},
                         {"TAV_EKOD_DEBUG", nullptr, -1},
                         {"TAV_EKOD_BLOCKTIME", nullptr, -1},
                         {"TAV_EKOD_RESTARTS", nullptr, -1},
                         {"TAV_HOST_ADDR_RANGE", nullptr, -1},
                         {nullptr, nullptr, -1}};
    confutil::KeyValues keyGuard{keys};
    char *line = confutil::nextLine(fp, lineNum, kFn);
    // A null line can mean the end of the input or a lack of memory. Memory is tested first so
    // that it is not logged as a premature EOF.
    if (line == nullptr) {
        if (confutil::outOfMemory()) return 0;
        qn_log(LOG_ERR, "%s: %s(%d): Premature EOF in section %s", "do_Clparams", fileName,
               *lineNum, "parameters");
        return 0;
    }
    // Has to precede the '=' test: an end line holds no '=' and would be taken for the header of a
    // vertical table. An empty section therefore counts as read.
    if (checkSectionEnd(line, fileName, lineNum, "parameters")) return 1;
    // A horizontal section has KEY = value lines, so a first line without '=' is treated as the
    // keyword row of a vertical table.
    if (std::strchr(line, '=') == nullptr) {
        qn_log(LOG_ERR, "%s: %s(%d): vertical section not supported, ignoring section",
               "do_Clparams", fileName, *lineNum);
        confutil::skipSection(fp, lineNum, fileName, "parameters", kFn);
        // A section that is not read leaves the file's syntax error for the caller.
        if (!confutil::outOfMemory()) qnerrno = QNE_CONF_SYNTAX;
        return 0;
    }
    // The first line is already consumed, so it is handed over along with the file.
    int rc = confutil::readHorizontal(keys, line, fp, fileName, lineNum, 0, "parameters", kFn);
    // No value is used here after the read, so all are freed whatever rc is. The reader's 0 for
    // success becomes this function's 1.
    freeAllValues(keys);
    return rc == 0 ? 1 : 0;
}

// ---- ResourceMap ----------------------------------------------------------------------------

int doResourceMap(FILE *fp, const char *fileName, int *lineNum) {
    static const char kFn[] = "doResourceMap";
    // The order of the rows matters: checkAndAddResourceMap takes the name from row 0 and the
    // location from row 1 by index, not by keyword.
    SectionKey keys[] = {
        {"RESOURCENAME", nullptr, -1}, {"LOCATION", nullptr, -1}, {nullptr, nullptr, -1}};
    confutil::KeyValues keyGuard{keys};
    char *line = confutil::nextLine(fp, lineNum, kFn);
    if (line == nullptr) {
        if (confutil::outOfMemory()) return -1;
        qn_log(LOG_ERR, "%s: %s(%d): Premature EOF in section %s", kFn, fileName, *lineNum,
               "resourceMap");
        return -1;
    }
    // The end line is consumed by now, so nothing is left to skip, unlike in the two bad-header
    // cases below. An empty map gives -1, whereas do_Clparams accepts an empty section.
    if (checkSectionEnd(line, fileName, lineNum, "resourceMap")) {
        qn_log(LOG_WARNING, "%s: %s(%d): Empty resourceMap, no keywords or resources defined.", kFn,
               fileName, *lineNum);
        return -1;
    }
    // The layout rule is the reverse of do_Clparams: a keyword row such as "RESOURCENAME LOCATION"
    // must come first, with one mapping per row after it.
    if (std::strchr(line, '=')) {
        qn_log(LOG_ERR,
               "%s: File %s at line %d: Horizontal %s section not implemented yet; use vertical "
               "format; section ignored",
               kFn, fileName, *lineNum, "resource");
        confutil::skipSection(fp, lineNum, fileName, "resourceMap", kFn);
        return -1;
    }
    if (!confutil::matchColumns(keys, line, 0)) {
        qn_log(LOG_ERR,
               "%s: %s(%d): keyword line format error for section resource, ignoring "
               "section",
               kFn, fileName, *lineNum);
        confutil::skipSection(fp, lineNum, fileName, "resourceMap", kFn);
        return -1;
    }
    // Each pass takes one row. A row with bad content is dropped alone; the loop ends at the
    // section's end line, at the end of the input or on a memory failure.
    for (;;) {
        line = confutil::nextLine(fp, lineNum, kFn);
        if (line == nullptr) {
            if (confutil::outOfMemory()) return -1;
            // After a valid header a missing end line still gives 0, because the rows added so far
            // stay in the cluster's list.
            qn_log(LOG_ERR, "%s: %s(%d): Premature EOF in section %s", kFn, fileName, *lineNum,
                   "resourceMap");
            return 0;
        }
        if (checkSectionEnd(line, fileName, lineNum, "resourceMap")) return 0;
        if (confutil::fillRow(keys, line, kFn) < 0) {
            if (confutil::outOfMemory()) return -1;
            qn_log(LOG_ERR,
                   "%s: %s(%d): values do not match keys for resourceMap section, "
                   "ignoring line",
                   kFn, fileName, *lineNum);
            continue;
        }
        // A result of 1 means that the row was ignored, so reading goes on. A negative one means
        // memory ran out and stops the section.
        if (checkAndAddResourceMap(keys, fileName, lineNum) < 0) {
            freeAllValues(keys);
            return -1;
        }
    }
}

int checkAndAddResourceMap(SectionKey *keys, const char *fileName, int *lineNum) {
    static const char kFn[] = "checkAndAddResourceMap()";
    // Both pointers refer to texts owned by the table, and done() frees those. A message that
    // prints them has to be logged before done() is called, as the returns below do.
    const char *name = keys[0].value;
    const char *location = keys[1].value;
    int ln = *lineNum;
    confutil::KeyValues keyGuard{keys};
    auto done = [&](int rc) {
        freeAllValues(keys);
        return rc;
    };
    if (name == nullptr) return done(1);
    // Resources with RES_SETTING pass this test even when enabled, because isPredefinedExtRes
    // answers 0 for them, and so a cluster file can map them.
    if (isPredefinedExtRes(name)) {
        qn_log(LOG_WARNING,
               "%s: %s(%d): Resource <%s> is already specified as a predefined external resource "
               "in qrn.conf or tav.conf with the parameter TAV_PREDEFINED_RESOURCES; ignoring "
               "resource <%s> as a shared resource",
               kFn, fileName, ln, name, name);
        return done(1);
    }
    int idx = getResourceIndex(name);
    if (idx < 0) {
        qn_log(LOG_ERR, "%s: %s(%d): Resource name <%s> is  not defined; ignoring line", kFn,
               fileName, ln, name);
        return done(1);
    }
    sharedInfo *shared = getSharedInfo_();
    int flags = shared->resTable[idx].flags;
    // RES_SETTING exempts a built-in resource from this refusal too, in line with the predefined
    // test above.
    if ((flags & RES_BUILTIN) && !(flags & RES_SETTING)) {
        qn_log(LOG_ERR,
               "%s: %s(%d): Built-in resource %s can't be redefined as shared resource here. "
               "Ignoring line",
               kFn, fileName, ln, name);
        return done(1);
    }
    if (location == nullptr || location[0] == '\0') {
        qn_log(LOG_ERR, "%s: %s(%d): No LOCATION specified for resource <%s>; ignoring the line",
               kFn, fileName, ln, name);
        return done(1);
    }
    // convertNegNotation_ frees the text it is given and stores a new one, so it needs a malloc
    // copy of its own. The table's value cannot serve, since done() frees that later.
    char *loc = copyOf(location);
    if (loc == nullptr) {
        confutil::noMemory(kFn, "doresourcemap");
        return done(-1);
    }
    // Holds the address of loc, not its value, because convertNegNotation_ may replace the
    // pointer. The destructor then frees whichever text is current on each return path.
    struct LocationGuard {
        char **p;
        ~LocationGuard() { std::free(*p); }
    } locGuard{&loc};
    // Both marks must be present before a rewrite is tried. "[all]" and "[h1 h2]" go to
    // addResourceMap unchanged, while "[all ~h2]" is first turned into the list of the remaining
    // hosts.
    if (std::strstr(loc, "all ") && std::strchr(loc, '~')) {
        clusterConf *conf = getClusterConf_();
        std::vector<char *> names;
        // The vector borrows the name pointers from the cluster configuration, and nothing here
        // frees them. Without a configuration the list is empty, which gives the same 0 as
        // excluding every host.
        for (int i = 0; conf && i < conf->numHosts; ++i) names.push_back(conf->hosts[i].hostName);
        hostNameList configured{static_cast<int>(names.size()), names.data()};
        // Cleared so that a 23 left by an earlier call is not taken for a memory failure of this
        // one.
        qnerrno = QNE_NO_ERR;
        int rc = convertNegNotation_(&loc, &configured, nullptr, nullptr);
        // Zero still replaces the text. By now loc has an empty group, such as "2@[]", in which
        // addResourceMap finds no host and so skips the instance.
        if (rc == 0) {
            qn_log(LOG_WARNING,
                   "%s: %s(%d): convertNegNotation_: all the hosts are to be "
                   "excluded %s !",
                   kFn, fileName, ln, loc);
        } else if (rc < 0 && qnerrno == 23) {
            confutil::noMemory(kFn, "doresourcemap");
            return done(-1);
        } else if (rc < 0) {
            // On bad syntax loc is unchanged and goes on to addResourceMap as written.
            qn_log(LOG_WARNING, "%s: %s(%d): convertNegNotation_: Wrong syntax '%s'", kFn, fileName,
                   ln, loc);
        }
    }
    int rc = addResourceMap(name, loc, fileName, ln);
    // Tested ahead of rc so that a lack of memory abandons the section with -1, whereas another
    // failure costs just this line.
    if (confutil::outOfMemory()) return done(-1);
    if (rc != 0) {
        qn_log(LOG_ERR, "%s: %s(%d): addResourceMap() failed for resource <%s>; ignoring line", kFn,
               fileName, ln, name);
        return done(1);
    }
    // The resource turns from global to shared once an instance has been stored. A line that is
    // ignored leaves the flags as they were.
    shared->resTable[idx].flags &= ~RES_GLOBAL;
    shared->resTable[idx].flags |= RES_SHARED;
    return done(0);
}

int addResourceMap(const char *name, const char *location, const char *fileName, int lineNum) {
    static const char kFn[] = "addResourceMap";
    if (fileName == nullptr) fileName = "";
    if (name == nullptr || location == nullptr) {
        qn_log(LOG_ERR, "%s: %s(%d): Resource name <%s> location <%s>", kFn, fileName, lineNum,
               name ? name : "NULL", location ? location : "NULL");
        return -1;
    }
    // "!" has no bracket group, so it is handled before the parsing below. It becomes one instance
    // with the host "!" and an empty value. Local arrays are enough because addHostInstance copies
    // the texts.
    if (std::strcmp(location, "!") == 0) {
        char bang[] = "!";
        char *hosts[] = {bang};
        if (addHostResource(name, 1, hosts, "") == nullptr) {
            if (confutil::outOfMemory()) return -1;
            qn_log(LOG_ERR, "%s: %s(%d): %s() failed; ignoring the instance <%s>", kFn, fileName,
                   lineNum, "addResource", "!");
            return -1;
        }
        return 0;
    }
    int idx = getResourceIndex(name);
    if (idx < 0) {
        qn_log(LOG_ERR, "%s: %s(%d): Resource name <%s> is  not defined; ignoring line", kFn,
               fileName, lineNum, name);
        return -1;
    }
    // Decides how values are treated below: a static resource needs one before the '@', while a
    // dynamic one has its value dropped.
    const bool dynamic = (getSharedInfo_()->resTable[idx].flags & RES_DYNAMIC) != 0;
    // The totals are compared before anything is added, so unbalanced text stores no instance. The
    // order is not checked: "]@[h1" has one of each, passes here and is caught in the loop when no
    // ']' follows its '['.
    int opens = 0, closes = 0;
    for (const char *p = location; *p; ++p) {
        if (isSjisChar(p)) {  // a trail byte is never a bracket
            ++p;
            continue;
        }
        if (*p == '[') ++opens;
        if (*p == ']') ++closes;
    }
    if (opens != closes) {
        qn_log(LOG_ERR,
               "%s: %s(%d): number of '[' is not match that of ']' in <%s> for resource <%s>; "
               "ignoring",
               kFn, fileName, lineNum, location, name);
        return -1;
    }
    const bool settingRes = isCpuSetResEnabled_() && (std::strcmp(name, "setnprocs") == 0 ||
                                                      std::strcmp(name, "setncores") == 0);
    // `res` stays null until a group creates the record, and later groups join that record.
    // `added` counts the stored instances and decides the result.
    sharedResource *res = nullptr;
    int added = 0;
    const char *p = location;
    // For a static resource, "4@[h1 h2] 2@[h3]" takes two passes: the first stores the value "4"
    // for h1 and h2, the second stores "2" for h3. The third finds the end of the text and returns
    // 0.
    for (;;) {
        while (isBlank(*p)) ++p;
        // One stored instance is enough for success, so a skipped group beside a good one still
        // gives 0. A location of nothing but blanks gives -1.
        if (*p == '\0') return added > 0 ? 0 : -1;
        const char *instance = p;
        std::string value;
        bool hasValue = false, bad = false;
        // A value runs up to '@' or white space, and blanks may stand before the '@', as in "4
        // @[h1]". Without an '@', as in "4 [h1]", `bad` is set but scanning goes on, so that the
        // whole group can be stepped over before it is dropped.
        if (*p != '[') {
            const char *start = p;
            while (*p && *p != '@' && !std::isspace(static_cast<unsigned char>(*p))) ++p;
            value.assign(start, static_cast<std::size_t>(p - start));
            hasValue = true;
            const char *q = p;
            while (isBlank(*q)) ++q;
            if (*q == '@')
                p = q + 1;
            else
                bad = true;
        }
        // Steps over a single space, which admits "4@ [h1]". Two spaces or a tab make the next
        // test fail.
        if (*p == ' ') ++p;
        if (*p != '[') {
            if (*p != '\0')
                qn_log(LOG_ERR, "%s: %s(%d): Bad character <%c> in instance; ignoring", kFn,
                       fileName, lineNum, *p);
            else
                qn_log(LOG_ERR, "%s: %s(%d): No <[>  for instance in <%s>; ignoring", kFn, fileName,
                       lineNum, location);
            // Resumes after the next ']' to try the following group. With none left, p moves to
            // the terminator and the next pass ends the loop.
            const char *close = sjisStrchr(p, ']');
            p = close ? close + 1 : p + std::strlen(p);
            continue;
        }
        const char *close = sjisStrchr(p, ']');
        // The text stops short of the ']', which is why the messages below print "]" as a separate
        // argument.
        std::string text(instance, static_cast<std::size_t>((close ? close : p) - instance));
        if (close == nullptr) {
            qn_log(LOG_ERR, "%s: %s(%d): Bad format for instance <%s>; ignoring the instance", kFn,
                   fileName, lineNum, text.c_str());
            return -1;
        }
        std::string hostText(p + 1, static_cast<std::size_t>(close - p - 1));
        // Moving past the group before the checks lets each `continue` below reach the next group
        // instead of reading this one again.
        p = close + 1;
        if (bad) {
            qn_log(LOG_ERR, "%s: %s(%d): Bad format for instance <%s>; ignoringthe instance", kFn,
                   fileName, lineNum, text.c_str());
            continue;
        }
        if (!hasValue && !dynamic) {
            qn_log(LOG_ERR,
                   "%s: %s(%d): Value must be defined for static resource; ignoring resource "
                   "<%s>, instance <%s%s>",
                   kFn, fileName, lineNum, name, text.c_str(), "]");
            continue;
        }
        // The instance is still added. Emptying the value keeps the rule that instances of dynamic
        // resources carry "".
        if (hasValue && dynamic) {
            qn_log(LOG_ERR,
                   "%s: %s(%d): Value <%s> ignored for dynamic resource <%s>, instance <%s%s>", kFn,
                   fileName, lineNum, value.c_str(), name, text.c_str(), "]");
            value.clear();
        }
        if (settingRes) {
            int v = isIntString(value.c_str()) ? std::atoi(value.c_str()) : 0;
            if (v < 1 || v > 256)
                qn_log(LOG_ERR,
                       "%s: %s(%d):The value of %s <%s> is outside the allowed range [1, 256], "
                       "ignoring.",
                       kFn, fileName, lineNum, name, value.c_str());
        }
        char **hosts = nullptr;
        // A result of zero or less covers both an empty group and a lack of memory, and qnerrno
        // alone tells them apart. The first costs one instance, the second ends the call, so an
        // old error number must not survive to the test.
        qnerrno = QNE_NO_ERR;
        int n = parseHostList(hostText.c_str(), fileName, lineNum, &hosts);
        if (n <= 0 && qnerrno == 23) {
            confutil::noMemory(kFn, "malloc");
            return -1;
        }
        if (n <= 0) {
            qn_log(LOG_ERR, "%s: %s(%d): %s(%s) failed; ignoring the instance <%s%s>", kFn,
                   fileName, lineNum, "parseHostList", hostText.c_str(), text.c_str(), "]");
            continue;
        }
        bool ok;
        // If the record cannot be created, `res` stays null and the next group tries again. Once
        // set, it remains valid through the loop, because addHostResource, which may move the
        // array, is not called again.
        if (res == nullptr) {
            res = addHostResource(name, n, hosts, value.c_str());
            ok = res != nullptr;
        } else {
            ok = addHostInstance(res, n, hosts, value.c_str()) == 0;
        }
        // The instance holds its own copies, so this array is freed whether or not the group was
        // stored.
        freeStrArray(hosts, n);
        if (confutil::outOfMemory()) return -1;
        if (ok)
            ++added;
        else
            qn_log(LOG_ERR, "%s: %s(%d): %s() failed; ignoring the instance <%s%s>", kFn, fileName,
                   lineNum, res == nullptr ? "addResource" : "addHostInstance", text.c_str(), "]");
    }
}

int parseHostList(const char *text, const char *fileName, int lineNum, char ***names) {
    (void)fileName;
    (void)lineNum;
    if (names == nullptr) return -1;
    *names = nullptr;
    // "h1 h2" gives two entries. A text without words gives -1 and leaves qnerrno alone, while a
    // failed allocation sets QNE_NO_MEM, which is how addResourceMap tells the two apart.
    std::vector<std::string> list = words(text);
    if (list.empty()) return -1;
    auto **out =
        fails("malloc") ? nullptr : static_cast<char **>(std::calloc(list.size(), sizeof(char *)));
    if (out == nullptr) {
        qnerrno = QNE_NO_MEM;
        return -1;
    }
    for (std::size_t i = 0; i < list.size(); ++i) {
        out[i] = copyOf(list[i].c_str());
        if (out[i] == nullptr) {
            // *names is assigned after the last copy has succeeded, so the caller does not see a
            // half-filled array.
            freeStrArray(out, static_cast<int>(i));
            qnerrno = QNE_NO_MEM;
            return -1;
        }
    }
    *names = out;
    return static_cast<int>(list.size());
}

sharedResource *addHostResource(const char *name, int count, char **hosts, const char *value) {
    clusterConf *conf = getClusterConf_();
    if (conf == nullptr || name == nullptr) return nullptr;
    // The array grows by one record per call, with no search for an existing record of that name,
    // so two ResourceMap rows for one resource give two records. Growing may move the array, which
    // makes record pointers from earlier calls invalid.
    std::size_t slots = static_cast<std::size_t>(conf->numShareRes) + 1;
    auto *grown = fails("realloc") ? nullptr
                                   : static_cast<sharedResource *>(
                                         myrealloc(conf->shareRes, slots * sizeof(sharedResource)));
    if (grown == nullptr) {
        confutil::noMemory("addHostResource", "myrealloc");
        return nullptr;
    }
    conf->shareRes = grown;
    sharedResource *res = &grown[conf->numShareRes];
    // The new slot is raw memory. These fields must be set before addHostInstance runs, since it
    // reads numInstances and reallocates from `instances`.
    res->name = copyOf(name);
    res->numInstances = 0;
    res->instances = nullptr;
    if (res->name == nullptr) {
        confutil::noMemory("addHostResource", "malloc");
        return nullptr;
    }
    // On failure the array stays one slot larger, but numShareRes has not been raised, so the next
    // call fills this same slot.
    if (addHostInstance(res, count, hosts, value) != 0) {
        std::free(res->instances);
        std::free(res->name);
        res->instances = nullptr;
        res->name = nullptr;
        return nullptr;
    }
    conf->numShareRes++;
    return res;
}

int addHostInstance(sharedResource *res, int count, char **hosts, const char *value) {
    static const char kFn[] = "addHostInstance";
    if (res == nullptr || count < 1 || hosts == nullptr) return -1;
    // The instance is built in the slot just past the counted ones, and numInstances rises as the
    // last step. A failure part-way therefore leaves the visible list as it was.
    std::size_t slots = static_cast<std::size_t>(res->numInstances) + 1;
    auto *grown = fails("realloc") ? nullptr
                                   : static_cast<resourceInstance *>(myrealloc(
                                         res->instances, slots * sizeof(resourceInstance)));
    if (grown == nullptr) {
        confutil::noMemory(kFn, "myrealloc");
        return -1;
    }
    res->instances = grown;
    resourceInstance *inst = &grown[res->numInstances];
    inst->value = copyOf(value);
    if (inst->value == nullptr) {
        confutil::noMemory(kFn, "putstr_");
        return -1;
    }
    std::size_t size = static_cast<std::size_t>(count) * sizeof(char *);
    inst->hosts = fails("malloc") ? nullptr : static_cast<char **>(std::malloc(size));
    if (inst->hosts == nullptr) {
        if (!confutil::outOfMemory()) {
            // %m prints the text for errno. When fails() causes the malloc to be skipped nothing
            // has set errno, so it is set by hand.
            errno = ENOMEM;
            qn_log(LOG_ERR, "%s: %s(%d) failed, %m.", kFn, "malloc", static_cast<int>(size));
        }
        confutil::noMemory(kFn, "malloc");
        std::free(inst->value);
        return -1;
    }
    for (int i = 0; i < count; ++i) {
        inst->hosts[i] = copyOf(hosts[i]);
        if (inst->hosts[i] == nullptr) {
            confutil::noMemory(kFn, "putstr_");
            freeStrArray(inst->hosts, i);
            std::free(inst->value);
            return -1;
        }
    }
    inst->numHosts = count;
    res->numInstances++;
    return 0;
}

// ---- negative host lists --------------------------------------------------------------------

int expandAllNegHosts(const char *text, char **result, const hostNameList *configured,
                      char ***excluded, int *excludedCount) {
    if (excluded) *excluded = nullptr;
    if (excludedCount) *excludedCount = 0;
    if (result == nullptr) return -1;
    *result = nullptr;
    // With h1, h2 and h3 configured, "all ~h2 ~h9" gives "h1 h3" and returns 2. The excluded names
    // are h2 and h9, although h9 is not configured.
    std::vector<std::string> list = words(text);
    if (list.empty() || list[0] != "all") return -1;
    std::vector<std::string> out;
    std::vector<std::string> drop;
    for (std::size_t i = 1; i < list.size(); ++i) {
        // Later words without '~' are passed over, so "all h4 ~h2" does not add h4. A lone "~", or
        // one not followed by a letter or digit, refuses the whole text.
        if (list[i][0] != '~') continue;
        if (list[i].size() < 2 || !std::isalnum(static_cast<unsigned char>(list[i][1]))) return -1;
        drop.push_back(list[i].substr(1));
    }
    std::string joined;
    int n = 0;
    for (int i = 0; configured && i < configured->count; ++i) {
        const char *host = configured->names[i];
        bool gone = false;
        for (const auto &d : drop)
            if (ns_hostNameEqual_(host, d.c_str())) gone = true;
        if (gone) continue;
        if (!joined.empty()) joined += ' ';
        joined += host;
        ++n;
    }
    *result = copyOf(joined.c_str());
    // When every host is excluded `joined` is empty, and the caller gets "" with a count of 0. A
    // null here therefore means that the copy failed.
    if (*result == nullptr) {
        qnerrno = QNE_NO_MEM;
        return -1;
    }
    if (excluded && !drop.empty()) {
        auto **names = fails("malloc")
                           ? nullptr
                           : static_cast<char **>(std::calloc(drop.size(), sizeof(char *)));
        bool ok = names != nullptr;
        for (std::size_t i = 0; ok && i < drop.size(); ++i) {
            names[i] = copyOf(drop[i].c_str());
            if (names[i] == nullptr) {
                freeStrArray(names, static_cast<int>(i));
                ok = false;
            }
        }
        // The host list is complete by now but is given up as well, so that -1 leaves the caller
        // nothing to free.
        if (!ok) {
            std::free(*result);
            *result = nullptr;
            qnerrno = QNE_NO_MEM;
            return -1;
        }
        *excluded = names;
        if (excludedCount) *excludedCount = static_cast<int>(drop.size());
    }
    return n;
}

int convertNegNotation_(char **location, const hostNameList *configured, char ***excluded,
                        int *excludedCount) {
    // With h1, h2 and h3 configured, "2@[ all ~h2]" becomes "2@[h1 h3]" and 2 is returned. One
    // call rewrites one group, the one around the first "all ".
    if (location == nullptr || *location == nullptr) return -1;
    std::string text = *location;
    std::size_t all = text.find("all ");
    if (all == std::string::npos) return -1;
    std::size_t open = text.rfind('[', all);
    if (open == std::string::npos) return -1;
    // Blanks between '[' and "all " go.
    std::string between = text.substr(open + 1, all - open - 1);
    // Anything but blanks is kept and joined to "all". "[h1 all ~h2]" thus yields "h1all ~h2",
    // whose first word is not "all", and expandAllNegHosts refuses it.
    std::string kept;
    for (char c : between)
        if (!isBlank(c)) kept += c;
    text = text.substr(0, open + 1) + kept + text.substr(all);
    // Dropping blanks has shifted the text, so the offset is worked out anew before the search for
    // the ']' starts from it.
    all = open + 1 + kept.size();
    std::size_t close = text.find(']', all);
    if (close == std::string::npos) return -1;
    if (qnLogClass.load() & LC_EXEC)
        qn_log(LOG_DEBUG, "convertNegNotation_: the original string is '%s'", *location);
    std::string inner = text.substr(open + 1, close - open - 1);
    char *hosts = nullptr;
    int n = expandAllNegHosts(inner.c_str(), &hosts, configured, excluded, excludedCount);
    if (n < 0) return -1;
    std::string rewritten;
    // Building the string can throw, and `hosts` is plain malloc memory that no destructor frees,
    // so it is released before the exception travels on.
    try {
        rewritten = text.substr(0, open) + "[" + hosts + text.substr(close);
    } catch (...) {
        std::free(hosts);
        throw;
    }
    std::free(hosts);
    char *copy = copyOf(rewritten.c_str());
    if (copy == nullptr) {
        errno = ENOMEM;
        qn_log(LOG_ERR, "%s: %s() failed, %m.", "convertNegNotation_", "malloc");
        qnerrno = QNE_NO_MEM;
        // The expansion has already handed these names out. They are taken back because -1 tells
        // the caller that there is nothing to own.
        if (excluded && *excluded) {
            freeStrArray(*excluded, excludedCount ? *excludedCount : 0);
            *excluded = nullptr;
        }
        return -1;
    }
    // The old text is freed once its replacement exists, so each failure above leaves *location as
    // it was.
    std::free(*location);
    *location = copy;
    return n;
}

}  // namespace qrn
