// The cluster file reader: administrators, hosts with their thresholds, run windows and
// resources, and the Cluster section of the shared file.
#include "conf/clusterfile.h"

#include <strings.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/confenv.h"
#include "base/confread.h"
#include "base/error.h"
#include "base/log.h"
#include "base/nomem.h"
#include "base/strutil.h"
#include "base/timetext.h"
#include "cluster/query.h"
#include "cluster/topo.h"
#include "conf/hostlist.h"
#include "conf/readutil.h"
#include "conf/resmap.h"
#include "conf/resources.h"
#include "conf/shared.h"
#include "net/ns.h"
#include "plat/core.h"
#include "plat/fs.h"
#include "winnt/identity.h"
#include "winnt/users.h"

namespace qrn {

namespace {

// Compared with plat::GetLastError() after a failed open, to report QNE_NO_CALS instead of an
// ordinary open failure.
constexpr plat::DWORD kNoMoreConnections = 71;
constexpr int kMaxHostNameText = 513;  // a HOSTNAME value this long is refused
constexpr int kHostNameField = 64;
constexpr float kInfinit = 2147483648.0f;

// The one configuration of the process: each read empties and refills it, so a pointer handed out
// earlier shows the contents of the latest read.
clusterConf *g_conf = nullptr;
clusterInfo g_info{};
// Number of records allocated in g_conf->hosts, of which numHosts are in use. It must be reset
// whenever that array is freed, or addHost would write into memory that is gone.
int g_hostCapacity = 0;
// Hosts by the lower-cased first label of their name: names that ns_hostNameEqual_ finds equal
// always share it, so a duplicate is looked for among a few records only.
std::unordered_map<std::string, std::vector<int>> g_hostIndex;

// The result buffer of getAdmins, overwritten by its next call. setAdmins copies out of it into
// g_info, which is what the configuration exposes.
UserLists g_admins{};
int g_adminCapacity = 0;
enum AdminSection { kNone, kManager, kAdmins };
// The kind of the last administrator section stored in this read. getClusAdmins uses it to decide
// whether names are merged or replaced, and readCluster resets it at the start.
AdminSection g_lastAdminSection = kNone;

using confutil::copyOf;
using confutil::fails;
using confutil::intValue;
using confutil::words;

void logNoMemory(const char *fn, const char *call) {
    confutil::noMemory(fn, call);
}

// Builds the key of g_hostIndex: "Node7.a.b" gives "node7", and so does "NODE7". The cast to
// unsigned char is needed because tolower is undefined for negative char values.
std::string firstLabel(const char *name) {
    std::string key;
    for (const char *p = name; *p && *p != '.'; ++p)
        key += static_cast<char>(std::tolower(static_cast<unsigned char>(*p)));
    return key;
}

// A position below 0 means that the keyword line did not name the column, so its value is not to
// be used even if the pointer is set.
const char *val(const SectionKey &k) {
    return k.position >= 0 ? k.value : nullptr;
}

// Treats a missing column and an empty value alike, so an optional field left blank in a row keeps
// its default.
bool given(const SectionKey &k) {
    return val(k) != nullptr && val(k)[0] != '\0';
}

// Frees from the inside out: each instance's value and host list, then the instance array and
// name, then the table. Pointer and count are cleared together so that the next read starts from
// an empty table.
void freeSharedResources(clusterConf *conf) {
    for (int i = 0; i < conf->numShareRes; ++i) {
        sharedResource &r = conf->shareRes[i];
        for (int j = 0; j < r.numInstances; ++j) {
            std::free(r.instances[j].value);
            freeStrArray(r.instances[j].hosts, r.instances[j].numHosts);
        }
        std::free(r.instances);
        std::free(r.name);
    }
    std::free(conf->shareRes);
    conf->shareRes = nullptr;
    conf->numShareRes = 0;
}

// Records, count, capacity and index belong together. Were the index left filled, addHost would
// compare a new name with positions that no longer hold a record.
void freeHosts(clusterConf *conf) {
    for (int i = 0; i < conf->numHosts; ++i) freeHostInfoRec(&conf->hosts[i]);
    std::free(conf->hosts);
    conf->hosts = nullptr;
    conf->numHosts = 0;
    g_hostCapacity = 0;
    g_hostIndex.clear();
}

// A copy of the shared information whose resource table holds the dynamic resources first.
sharedInfo *reorderedCopy(const sharedInfo *info) {
    // The struct is copied byte by byte, so whatever it points to is shared with the caller's
    // information. Only resTable gets its own memory, which is why freeCopy releases just that
    // table and the struct.
    auto *copy = fails("malloc") ? nullptr : static_cast<sharedInfo *>(std::malloc(sizeof *info));
    if (copy == nullptr) return nullptr;
    std::memcpy(copy, info, sizeof *info);
    copy->resTable = nullptr;
    if (info->nRes > 0 && info->resTable != nullptr) {
        copy->resTable = fails("malloc")
                             ? nullptr
                             : static_cast<resourceDef *>(std::malloc(
                                   static_cast<std::size_t>(info->nRes) * sizeof(resourceDef)));
        if (copy->resTable == nullptr) {
            std::free(copy);
            return nullptr;
        }
        // Two passes keep the original order inside each group. A table of static A, dynamic B,
        // static C, dynamic D becomes B, D, A, C, and every entry is copied exactly once, so k
        // ends at nRes.
        int k = 0;
        for (int i = 0; i < info->nRes; ++i)
            if (info->resTable[i].flags & RES_DYNAMIC) copy->resTable[k++] = info->resTable[i];
        for (int i = 0; i < info->nRes; ++i)
            if (!(info->resTable[i].flags & RES_DYNAMIC)) copy->resTable[k++] = info->resTable[i];
    } else {
        // With no table, the count must be 0 too, or loops over nRes would read through the null
        // pointer.
        copy->nRes = 0;
    }
    return copy;
}

void freeCopy(sharedInfo *copy) {
    if (copy == nullptr) return;
    std::free(copy->resTable);
    std::free(copy);
}

void freeAdminList() {
    // The list may have no names array yet, hence the test of the pointer as well as the count.
    // The struct is then reset, so the function can be called again at once.
    for (int i = 0; g_admins.names && i < g_admins.count; ++i) std::free(g_admins.names[i]);
    std::free(g_admins.names);
    std::free(g_admins.uids);
    std::free(g_admins.gids);
    g_admins = UserLists{};
    g_adminCapacity = 0;
}

}  // namespace

clusterConf *getClusterConf_() {
    return g_conf;
}

// ---- records --------------------------------------------------------------------------------

void initClusterInfo(clusterInfo *info) {
    // Overwrites pointers without freeing them, so it is for fresh memory or for a struct whose
    // contents freeClusterInfo has just released.
    if (info == nullptr) return;
    info->clusterName[0] = '\0';
    info->status = 0;
    info->masterName[0] = '\0';
    info->managerName[0] = '\0';
    info->counters[0] = info->counters[1] = info->counters[2] = 0;
    info->nRes = 0;
    info->resourceNames = nullptr;
    info->nTypes = 0;
    info->typeNames = nullptr;
    info->nModels = 0;
    info->modelNames = nullptr;
    info->nAdmins = 0;
    info->adminIds = nullptr;
    info->adminNames = nullptr;
    info->resReq[0] = '\0';
}

void freeClusterInfo(clusterInfo *info) {
    if (info == nullptr) return;
    // The arrays are released with their counts, so both must still agree here; the final reset
    // clears them together and makes a second call find nothing to free.
    freeStrArray(info->resourceNames, info->nRes);
    freeStrArray(info->typeNames, info->nTypes);
    freeStrArray(info->modelNames, info->nModels);
    freeStrArray(info->adminNames, info->nAdmins);
    std::free(info->adminIds);
    initClusterInfo(info);
}

void initHostInfoRec(hostInfoRec *host) {
    // All-zero bytes are the empty state that freeHostInfoRec accepts: null pointers and zero
    // counts. A partly filled record can therefore be freed at any point.
    if (host) std::memset(host, 0, sizeof *host);
}

void freeHostInfoRec(hostInfoRec *host) {
    // Releases what the record points to, not the record itself, which may be an element of
    // g_conf->hosts or a member of HostRecord. The pointers are cleared afterwards so that freeing
    // twice does no harm.
    if (host == nullptr) return;
    std::free(host->hostType);
    std::free(host->hostModel);
    freeStrArray(host->resources, host->nRes);
    freeStrArray(host->resources2, host->nRes2);
    std::free(host->windows);
    std::free(host->thresholds);
    freeHostTopology(host->topology);
    host->hostType = host->hostModel = host->windows = nullptr;
    host->resources = host->resources2 = nullptr;
    host->nRes = host->nRes2 = 0;
    host->thresholds = nullptr;
    host->topology = nullptr;
}

void freeSectionKeyValues(SectionKey *keys) {
    // The table ends at the first null name; an empty name does not end it. Only values are owned
    // and freed, while names and positions stay, so the same table can take the next row.
    for (SectionKey *k = keys; k && k->name; ++k) {
        std::free(k->value);
        k->value = nullptr;
    }
}

// ---- administrators -------------------------------------------------------------------------

UserLists *getAdmins(const char *value, const char *fileName, int *lineNum, const char *section,
                     int admins) {
    (void)fileName;
    (void)lineNum;
    (void)section;
    // The previous result is dropped first, so callers must have finished with the pointer
    // returned by an earlier call.
    freeAdminList();
    for (const auto &word : words(value)) {
        int rc = 0;
        groupEntry *group = nullptr;
        // A word is taken as a group only when admins is set and no user has that name; a user
        // therefore hides a group of the same name. Each group member is then added in place of
        // the group.
        if (admins && getpwqrnuser_(word.c_str()) == nullptr &&
            (group = getgrnam(word.c_str())) != nullptr) {
            for (char **m = group->members; m && *m && rc == 0; ++m)
                rc = putInLists(*m, &g_admins, &g_adminCapacity, "for QRN administrator");
        } else {
            rc = putInLists(word.c_str(), &g_admins, &g_adminCapacity, "for QRN administrator");
        }
        // On a memory failure the partial list is thrown away, so the caller sees either the whole
        // list or an empty one. getClusAdmins tells this from "no valid user" by asking
        // confutil::outOfMemory().
        if (rc != 0) {
            logNoMemory("getAdmins", "malloc");
            freeAdminList();
            break;
        }
    }
    return &g_admins;
}

// Merges list into g_info's administrators. With a, b stored and b, c given, mode 1 yields a, b,
// c, mode 2 yields b, c, a, and other modes yield b, c. The result is built aside and swapped in
// at the end, so a failure leaves the stored names as they were.
int setAdmins(const UserLists *list, int mode) {
    std::vector<std::string> names;
    std::vector<int> ids;
    // Also consulted while list itself is added, so a name given twice is kept once, at its first
    // place. Comparison is case-sensitive.
    auto present = [&](const char *n) {
        for (const auto &x : names)
            if (x == n) return true;
        return false;
    };
    auto addCurrent = [&]() {
        for (int i = 0; i < g_info.nAdmins; ++i) {
            if (present(g_info.adminNames[i])) continue;
            names.emplace_back(g_info.adminNames[i]);
            // -1 marks a name whose number is not known, keeping ids and names the same length.
            ids.push_back(g_info.adminIds ? g_info.adminIds[i] : -1);
        }
    };
    auto addList = [&]() {
        for (int i = 0; i < list->count; ++i) {
            if (present(list->names[i])) continue;
            names.emplace_back(list->names[i]);
            ids.push_back(list->uids ? list->uids[i] : -1);
        }
    };
    if (mode == 1) {
        addCurrent();
        addList();
    } else if (mode == 2) {
        addList();
        addCurrent();
    } else {
        addList();
    }
    std::size_t n = names.size();
    // At least one element is requested because calloc may return null for a size of 0, which
    // would be taken for a memory failure.
    auto *newIds =
        fails("malloc") ? nullptr : static_cast<int *>(std::calloc(n ? n : 1, sizeof(int)));
    auto *newNames =
        newIds ? static_cast<char **>(std::calloc(n ? n : 1, sizeof(char *))) : nullptr;
    bool ok = newNames != nullptr;
    for (std::size_t i = 0; ok && i < n; ++i) {
        newIds[i] = ids[i];
        newNames[i] = copyOf(names[i].c_str());
        if (newNames[i] == nullptr) {
            // Only the first i names were copied. The pointer is cleared because the array has
            // been given up here and the common failure path below frees newNames again.
            freeStrArray(newNames, static_cast<int>(i));
            newNames = nullptr;
            ok = false;
        }
    }
    if (!ok) {
        std::free(newIds);
        std::free(newNames);
        logNoMemory("setAdmins", "malloc");
        return -1;
    }
    // From here on nothing can fail, so the old arrays are released and the new ones take over
    // together with their count.
    freeStrArray(g_info.adminNames, g_info.nAdmins);
    std::free(g_info.adminIds);
    g_info.adminNames = newNames;
    g_info.adminIds = newIds;
    g_info.nAdmins = static_cast<int>(n);
    return 0;
}

int getClusAdmins(const char *value, const char *fileName, int *lineNum, const char *section,
                  int admins) {
    UserLists *list = getAdmins(value, fileName, lineNum, section, admins);
    // Asked before the count, since a memory failure also leaves the list empty and must not be
    // logged as a missing user.
    if (confutil::outOfMemory()) return -1;
    if (list->count == 0) {
        qn_log(LOG_ERR, "%s: %s(%d): No valid user for section %s: %s", "getClusAdmins", fileName,
               *lineNum, section, value ? value : "");
        return -1;
    }
    AdminSection self = ::strcasecmp(section, "clustermanager") == 0 ? kManager : kAdmins;
    // The manager's names end up first whichever section comes first. With manager m and
    // administrators a, b, the order manager then administrators uses mode 1, the reverse uses
    // mode 2, and both give m, a, b. The first section stored in a read uses mode 3 and replaces
    // what is there.
    int mode = 3;
    if (self == kManager && g_lastAdminSection == kAdmins) mode = 2;
    if (self == kAdmins && g_lastAdminSection == kManager) mode = 1;
    if (setAdmins(list, mode) != 0) return -1;
    // Recorded only after the names are stored, so a section that failed does not make the next
    // one merge.
    g_lastAdminSection = self;
    return 0;
}

bool do_Manager(FILE *fp, const char *fileName, int *lineNum, const char *section, int admins) {
    static const char kFn[] = "do_Manager";
    // Both keywords are recognised in either section, but only the one at index which is used. If
    // a section gives just the other one, the value is empty and getClusAdmins refuses it.
    SectionKey keys[] = {
        {"MANAGER", nullptr, -1}, {"ADMINISTRATORS", nullptr, -1}, {nullptr, nullptr, -1}};
    confutil::KeyValues keyGuard{keys};
    const int which = ::strcasecmp(section, "clustermanager") == 0 ? 0 : 1;
    char *line = confutil::nextLine(fp, lineNum, kFn);
    if (line == nullptr) {
        if (confutil::outOfMemory()) return false;
        qn_log(LOG_ERR, "%s: %s(%d): Premature EOF in section %s", kFn, fileName, *lineNum,
               section);
        return false;
    }
    // A section that ends straight after its Begin line gives no administrators and counts as
    // failed.
    if (checkSectionEnd(line, fileName, lineNum, section)) return false;
    // An equals sign selects the form with one "key = value" per line; otherwise this line names
    // the columns and the next one holds their values.
    if (std::strchr(line, '=')) {
        if (confutil::readHorizontal(keys, line, fp, fileName, lineNum, 0, section, kFn) != 0) {
            freeSectionKeyValues(keys);
            return false;
        }
    } else {
        if (!confutil::matchColumns(keys, line, 0)) {
            qn_log(LOG_ERR,
                   "%s: %s(%d): keyword line format error for section %s, ignoring "
                   "section",
                   kFn, fileName, *lineNum, section);
            // The rest of the section is consumed so that the caller's search for the next Begin
            // line does not start among its rows.
            confutil::skipSection(fp, lineNum, fileName, section, kFn);
            return false;
        }
        line = confutil::nextLine(fp, lineNum, kFn);
        if (line == nullptr) return !confutil::outOfMemory();
        if (checkSectionEnd(line, fileName, lineNum, section)) return false;
        if (confutil::fillRow(keys, line, kFn) < 0) {
            if (confutil::outOfMemory()) return false;
            qn_log(LOG_ERR,
                   "%s: %s(%d): values do not match keys for section %s, ignoring "
                   "section",
                   kFn, fileName, *lineNum, section);
            confutil::skipSection(fp, lineNum, fileName, section, kFn);
            return false;
        }
    }
    // The text is copied before the table's values are freed, because getClusAdmins still needs
    // it.
    std::string value = keys[which].value ? keys[which].value : "";
    freeSectionKeyValues(keys);
    return getClusAdmins(value.c_str(), fileName, lineNum, section, admins) == 0;
}

// ---- run windows ----------------------------------------------------------------------------

int parseWindowTime(const char *text, float *time, int *day) {
    if (text == nullptr) return -1;
    // Accepts plain digits only, so signs, blanks and an empty field fail, as in ":30". The limit
    // of nine digits keeps atoi within the range of int before the value is compared with max.
    auto number = [](const std::string &s, int max, int *out) {
        if (s.empty() || s.size() > 9) return false;
        for (char c : s)
            if (c < '0' || c > '9') return false;
        int v = std::atoi(s.c_str());
        if (v > max) return false;
        *out = v;
        return true;
    };
    std::string s = text;
    int hour = 0, minute = 0, d = 0;
    // Fields are taken from the right, because the day on the left is optional: "8" is hour 8,
    // "8:30" is 8.5, and "5:8:30" is day 5 at 8.5. "24:00" fails, as hours stop at 23.
    std::size_t last = s.rfind(':');
    if (last == std::string::npos) {
        if (!number(s, 23, &hour)) return -1;
    } else {
        if (!number(s.substr(last + 1), 59, &minute)) return -1;
        std::string rest = s.substr(0, last);
        std::size_t prev = rest.rfind(':');
        if (prev == std::string::npos) {
            if (!number(rest, 23, &hour)) return -1;
        } else {
            if (!number(rest.substr(prev + 1), 23, &hour)) return -1;
            if (!number(rest.substr(0, prev), 7, &d)) return -1;
            // Day 0 and day 7 are the same day. It is stored as 7 because 0 in the result means
            // that no day was given, which checkWindowPair relies on.
            if (d == 0) d = 7;
        }
    }
    // The outputs are written only after all fields have passed, and either pointer may be null.
    if (time) *time = static_cast<float>(hour) + static_cast<float>(minute) / 60.0f;
    if (day) *day = d;
    return 0;
}

// Splits at the first dash and parses both halves. A null window or one without a dash fails
// before t1, t2, d1 and d2 are looked at.
int checkWindowPair(const char *window, const char *name) {
    const char *dash = window ? std::strchr(window, '-') : nullptr;
    float t1, t2;
    int d1, d2;
    if (dash == nullptr ||
        parseWindowTime(std::string(window, static_cast<std::size_t>(dash - window)).c_str(), &t1,
                        &d1) != 0 ||
        parseWindowTime(dash + 1, &t2, &d2) != 0) {
        qn_log(LOG_ERR, "Bad time expression in %s", name ? name : "");
        return -1;
    }
    // Either both ends name a day or neither does: "5:18:00-1:8:00" passes, while "5:18:00-8:00"
    // is ambiguous and refused.
    if ((d1 == 0) != (d2 == 0)) {
        qn_log(LOG_ERR, "Ambiguous time in %s", name ? name : "");
        return -1;
    }
    return 0;
}

// Keeps the usable windows of a list and drops the others: "8:00-18:00 9-x 20-22" gives
// "8:00-18:00 20-22". The caller owns the returned text and must free it. Null means that no
// window was usable or that memory ran out, told apart by qnerrno.
char *validWindow(const char *text, const char *fileName, int *lineNum, const char *section) {
    std::string good;
    for (const auto &w : words(text)) {
        if (checkWindowPair(w.c_str(), section) != 0) {
            qn_log(LOG_ERR, "File %s section %s at line %d: Bad time expression <%s>; ignored.",
                   fileName, section, lineNum ? *lineNum : 0, w.c_str());
            // Set even when other windows of the list are good, so qnerrno says something about
            // the result only when null is returned.
            qnerrno = QNE_CONF_SYNTAX;
            continue;
        }
        if (!good.empty()) good += ' ';
        good += w;
    }
    if (good.empty()) {
        qnerrno = QNE_CONF_SYNTAX;
        return nullptr;
    }
    char *out = copyOf(good.c_str());
    if (out == nullptr) qnerrno = QNE_NO_MEM;
    return out;
}

// ---- Host section ---------------------------------------------------------------------------

namespace {

// The order must match enum HostColumn, whose values are used as offsets into this part of the key
// table.
const char *const kHostColumns[] = {"HOSTNAME",  "MODEL",  "TYPE",   "ND", "RESOURCES",
                                    "RUNWINDOW", "REXPRI", "SERVER", "R",  "S"};
constexpr int kNumHostColumns = 10;

}  // namespace

// Fills numIndx load-index columns, then the named columns, then the null terminator, so keys
// needs room for numIndx + 11 entries. Resource names are borrowed, not copied, and the table they
// come from must outlive the keys.
void initHostKeys(SectionKey *keys, int numIndx, int rows, const sharedInfo *info) {
    (void)rows;
    int k = 0;
    if (info != nullptr && info->resTable != nullptr) {
        // Only dynamic Numeric resources become columns, in table order.
        // HostSection::learnColumnOrders applies the same test and must be kept in step, or a
        // column would get another resource's order.
        for (int i = 0; i < info->nRes && k < numIndx; ++i) {
            const resourceDef &r = info->resTable[i];
            if ((r.flags & RES_DYNAMIC) && r.valueType == QN_NUMERIC)
                keys[k++] = SectionKey{r.name, nullptr, -1};
        }
    } else {
        for (int i = 0; i < qnNumBuiltInRes && k < numIndx; ++i)
            if (qnBuiltInRes[i].flags & RES_DYNAMIC)
                keys[k++] = SectionKey{qnBuiltInRes[i].name, nullptr, -1};
    }
    // Load-index columns without a name match nothing.
    while (k < numIndx) keys[k++] = SectionKey{"", nullptr, -1};
    for (int i = 0; i < kNumHostColumns; ++i) keys[k++] = SectionKey{kHostColumns[i], nullptr, -1};
    keys[k] = SectionKey{nullptr, nullptr, -1};
}

// Stores one threshold, falling back to def when the column is absent (position below 0), blank or
// not a number. An index outside the record's numIndx columns is ignored.
void setHostThreshold(int index, hostInfoRec *host, int position, const char *value, float def) {
    if (host == nullptr || host->thresholds == nullptr || index < 0 || index >= host->numIndx)
        return;
    if (position < 0 || value == nullptr || value[0] == '\0' || !isFloatString(value))
        host->thresholds[index] = def;
    else
        host->thresholds[index] = std::strtof(value, nullptr);
}

// Takes over what host points to in every case: on success the stored copy owns it, on failure it
// has been freed. False means a duplicate or a lack of memory, which the caller separates with
// confutil::outOfMemory().
bool addHost(hostInfoRec *host, const char *fileName, int *lineNum) {
    std::string key;
    try {
        // Building the key can throw, and the record would then have no owner, so the exception is
        // turned into the usual memory failure here.
        key = firstLabel(host->hostName);
    } catch (...) {
        confutil::noMemory("addHost", "malloc");
        freeHostInfoRec(host);
        return false;
    }
    auto it = g_hostIndex.find(key);
    if (it != g_hostIndex.end()) {
        // Equal names share a first label, but the reverse does not hold: "n1.a" and "n1.b" sit in
        // the same bucket. The full comparison decides, and the first definition is the one kept.
        for (int i : it->second) {
            if (ns_hostNameEqual_(g_conf->hosts[i].hostName, host->hostName)) {
                qn_log(LOG_WARNING, "%s: %s(%d): host <%s> redefined, using previous definition",
                       "addHost", fileName, *lineNum, host->hostName);
                freeHostInfoRec(host);
                return false;
            }
        }
    }
    if (g_conf->numHosts >= g_hostCapacity) {
        // Capacity goes 16, 32, 64 and so on. The test against INT_MAX / 2 below stops the
        // doubling before it could overflow an int.
        int cap = g_hostCapacity ? g_hostCapacity * 2 : 16;
        std::size_t size = static_cast<std::size_t>(cap) * sizeof(hostInfoRec);
        auto *grown = g_hostCapacity > INT_MAX / 2 || fails("realloc")
                          ? nullptr
                          : static_cast<hostInfoRec *>(std::realloc(g_conf->hosts, size));
        if (grown == nullptr) {
            if (!confutil::outOfMemory()) {
                errno = ENOMEM;
                qn_log(LOG_ERR, "%s: %s(%d) failed, %m.", "addHost", "malloc",
                       static_cast<int>(size > INT_MAX ? INT_MAX : size));
            }
            confutil::noMemory("addHost", "malloc");
            freeHostInfoRec(host);
            return false;
        }
        // realloc may have moved the array, so pointers into g_conf->hosts do not survive a call
        // of addHost.
        g_conf->hosts = grown;
        g_hostCapacity = cap;
    }
    try {
        // The index entry is made first because it can throw. numHosts is the position the record
        // is about to take, and it is not raised until the record is stored.
        g_hostIndex[key].push_back(g_conf->numHosts);
    } catch (...) {
        confutil::noMemory("addHost", "malloc");
        freeHostInfoRec(host);
        return false;
    }
    // A shallow copy: the stored record now owns the strings and arrays, and the caller's struct
    // must not free them.
    g_conf->hosts[g_conf->numHosts] = *host;
    g_conf->numHosts++;
    return true;
}

namespace {

// Offsets of the named columns behind the load-index columns; HOSTNAME with 11 indices is entry 11
// of the key table, and S is entry 20.
enum HostColumn { HOSTNAME, MODEL, TYPE, ND, RESOURCES, RUNWINDOW, REXPRI, SERVER, R, S };

// What one Host section reads with: its column table (the load-index columns first, then the
// named ones), which owns the values of the row being read, and what the header decided.
class HostSection {
public:
    // The vector gets its final size here, one entry more than the columns for the null
    // terminator. With 11 indices that is 22 entries. It is not resized later, so keys() stays
    // valid for the whole section.
    HostSection(sharedInfo *info, int numIndx)
        : info_(info),
          numIndx_(numIndx),
          keys_(static_cast<std::size_t>(numIndx) + kNumHostColumns + 1) {
        initHostKeys(keys_.data(), numIndx, static_cast<int>(keys_.size()), info);
    }
    // Frees the values of the last row read, whichever way the section is left. Copying is
    // disabled because two objects would free the same values.
    ~HostSection() { freeSectionKeyValues(keys_.data()); }
    HostSection(const HostSection &) = delete;
    HostSection &operator=(const HostSection &) = delete;

    SectionKey *keys() { return keys_.data(); }
    const SectionKey &index(int i) const { return keys_[static_cast<std::size_t>(i)]; }
    const SectionKey &operator[](HostColumn c) const {
        return keys_[static_cast<std::size_t>(numIndx_) + c];
    }
    bool hasColumn(HostColumn c) const { return (*this)[c].position >= 0; }
    int numIndx() const { return numIndx_; }
    int numUsrIndx() const { return info_ ? info_->numUsrIndx : 0; }
    // Valid only after learnColumnOrders, which gives order_ its size; before that the vector is
    // empty.
    int orderOf(int i) const { return order_[static_cast<std::size_t>(i)]; }

    // Learns the order type of each load-index column's own resource (the columns are the
    // dynamic Numeric resources in table order, as initHostKeys names them).
    void learnColumnOrders() {
        // Columns without a resource of their own, the padded ones, keep the increasing order.
        order_.assign(static_cast<std::size_t>(numIndx_), QN_INCR);
        // k counts only the resources that became columns, so order_[k] belongs to keys_[k] even
        // where other resources stand between them in the table.
        for (int i = 0, k = 0; info_ && info_->resTable && i < info_->nRes && k < numIndx_; ++i) {
            const resourceDef &r = info_->resTable[i];
            if ((r.flags & RES_DYNAMIC) && r.valueType == QN_NUMERIC)
                order_[static_cast<std::size_t>(k++)] = r.orderType;
        }
    }

    // The column the server flag is read from (R, SERVER) or -1; set from the header.
    int serverColumn = -1;

private:
    sharedInfo *info_;
    int numIndx_;
    std::vector<SectionKey> keys_;
    std::vector<int> order_;
};

// How a step of a row ends: go on, ignore the row (or host), or abandon the section.
enum class Step { kGo, kIgnore, kAbandon };

void skipHostSection(FILE *fp, const char *fileName, int *lineNum, const char *fn) {
    confutil::skipSection(fp, lineNum, fileName, "host", fn);
}

// The keyword line: true when it names the required columns. A refusal is logged (the section
// skipped unless it ended at once).
bool readHostHeader(FILE *fp, const char *fileName, int *lineNum, HostSection &sec,
                    const char *fn) {
    char *line = confutil::nextLine(fp, lineNum, fn);
    if (line == nullptr) {
        if (confutil::outOfMemory()) return false;
        qn_log(LOG_ERR, "%s: %s(%d): Premature EOF in section %s", fn, fileName, *lineNum, "host");
        return false;
    }
    // The section has ended already, so there is nothing to skip; skipping here would consume
    // lines of the next section.
    if (checkSectionEnd(line, fileName, lineNum, "host")) {
        qn_log(LOG_ERR, "%s: %s(%d): empty host section", fn, fileName, *lineNum);
        return false;
    }
    if (std::strchr(line, '=')) {
        qn_log(LOG_ERR,
               "%s: File %s at line %d: Horizontal %s section not implemented yet; use vertical "
               "format; section ignored",
               fn, fileName, *lineNum, "host");
        skipHostSection(fp, fileName, lineNum, fn);
        return false;
    }
    if (!confutil::matchColumns(sec.keys(), line, 0)) {
        qn_log(LOG_ERR,
               "%s: %s(%d): keyword line format error for section host, ignoring "
               "section",
               fn, fileName, *lineNum);
        skipHostSection(fp, fileName, lineNum, fn);
        return false;
    }
    // Later code reads the values of these four columns without asking whether the column exists,
    // so a section lacking one of them is refused before its first row.
    for (HostColumn required : {HOSTNAME, MODEL, TYPE, RESOURCES}) {
        if (!sec.hasColumn(required)) {
            qn_log(LOG_ERR,
                   "%s: %s(%d): keyword line: key %s is missing in section host, "
                   "ignoring section",
                   fn, fileName, *lineNum, sec[required].name);
            skipHostSection(fp, fileName, lineNum, fn);
            return false;
        }
    }
    bool useR = sec.hasColumn(R);
    if (useR && sec.hasColumn(SERVER)) {
        qn_log(LOG_WARNING,
               "%s: %s(%d): keyword line: conflicting keyword definition: you cannot define both "
               "'R' and 'SERVER'. 'R' ignored",
               fn, fileName, *lineNum);
        useR = false;
    }
    // SERVER wins when both are named. With neither, -1 makes readHostNumbers keep the default
    // flag of 1.
    sec.serverColumn = useR ? R : (sec.hasColumn(SERVER) ? SERVER : -1);
    return true;
}

// The numbers of a row, as its hosts get them.
struct HostNumbers {
    // Values of a row that leaves the fields blank; readHostNumbers overwrites only what is given.
    int nd = INT_MAX;
    int rexpri = 0;
    int server = 1;
};

// ND, REXPRI and the server flag of the row; false (logged) when one does not fit.
bool readHostNumbers(const HostSection &sec, HostNumbers *out, const char *fileName, int lineNum,
                     const char *fn) {
    const char *bad = nullptr;
    // All fields are tried before the row is refused, so the message names the last bad one.
    if (given(sec[ND]) && !intValue(sec[ND].value, &out->nd)) bad = "ND";
    if (given(sec[REXPRI]) && !intValue(sec[REXPRI].value, &out->rexpri)) bad = "REXPRI";
    if (sec.serverColumn >= 0) {
        const SectionKey &k = sec[static_cast<HostColumn>(sec.serverColumn)];
        // The flag is stored in a char by fillHostRecord, so a value outside -128 to 127 would
        // change on the way.
        if (given(k) &&
            (!intValue(k.value, &out->server) || out->server < -128 || out->server > 127))
            bad = k.name;
    }
    if (bad == nullptr) return true;
    qn_log(LOG_ERR, "%s: %s(%d): Bad value for %s in section host; ignoring line", fn, fileName,
           lineNum, bad);
    return false;
}

// The RESOURCES words of the row without duplicates (each one logged); *vnode when one is
// "vnode".
std::vector<std::string> readHostResourceWords(const HostSection &sec, bool *vnode,
                                               const char *fileName, int lineNum, const char *fn) {
    std::vector<std::string> resources;
    *vnode = false;
    // The word "vnode" sets the flag and also stays in the list as a resource of its own.
    for (const auto &w : words(sec[RESOURCES].value)) {
        if (w == "vnode") *vnode = true;
        bool dup = false;
        // Whole words are compared, so a repeated "fast" is dropped, while "lic=1" and "lic=2"
        // both stay.
        for (const auto &r : resources)
            if (r == w) dup = true;
        if (dup) {
            qn_log(LOG_ERR,
                   "%s: %s(%d): Resource <%s> multiply specified for host %s in "
                   "section host. Ignored.",
                   fn, fileName, lineNum, w.c_str(), sec[HOSTNAME].value);
            continue;
        }
        resources.push_back(w);
    }
    return resources;
}

// The names a HOSTNAME value stands for: itself, or its condensed list expanded (*code tells
// why a list did not expand).
enum class Expansion { kNames, kInvalid, kNoMemory };
Expansion expandHostName(const char *value, std::vector<std::string> &out, int *code) {
    out.clear();
    *code = 0;
    // A value without an opening bracket is one plain name and needs no expansion.
    if (sjisStrchr(value, '[') == nullptr) {
        out.emplace_back(value);
        return Expansion::kNames;
    }
    int n = 0;
    char **list = expandCondensedHostlist(value, &n, INT_MAX, code);
    // Code 55 is the one failure treated as a lack of memory, which must end the read; other codes
    // only cost the row.
    if (list == nullptr) return *code == 55 ? Expansion::kNoMemory : Expansion::kInvalid;
    // The list is owned from here on, so it is released even if copying a name below throws.
    confutil::OwnedTexts owner{list, n};
    out.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) out.emplace_back(list[i]);
    return Expansion::kNames;
}

// The host names of the row, logged when its condensed list does not expand.
Step readHostNames(const HostSection &sec, std::vector<std::string> &names, const char *fileName,
                   int lineNum, const char *fn) {
    const char *hostName = sec[HOSTNAME].value;
    int code = 0;
    switch (expandHostName(hostName, names, &code)) {
        case Expansion::kNames:
            return Step::kGo;
        case Expansion::kNoMemory:
            logNoMemory(fn, "malloc");
            return Step::kAbandon;
        case Expansion::kInvalid:
            break;
    }
    qn_log(LOG_ERR, "%s: %s(%d): Invalid hostname %s in section host. Ignoring host", fn, fileName,
           lineNum, hostName);
    if (qnLogClass.load() & LC_EXEC)
        qn_log(LOG_DEBUG, "%s: hostList is NULL, result=%d", fileName, code);
    return Step::kIgnore;
}

// The row's valid run windows into *out (none when RUNWINDOW is empty); false (logged, qnerrno
// 23 or 68) when none is valid, which abandons the section.
bool readHostWindows(const HostSection &sec, confutil::Owned<char> *out, const char *fileName,
                     int *lineNum, const char *fn) {
    if (!given(sec[RUNWINDOW])) return true;
    // validWindow has already dropped and logged the bad windows of the list; null here means that
    // not one was left or that the copy failed.
    out->reset(validWindow(sec[RUNWINDOW].value, fileName, lineNum, "Host"));
    if (*out != nullptr) return true;
    if (qnerrno == 23) {
        logNoMemory(fn, "malloc");
    } else {
        qn_log(LOG_ERR, "%s: %s() failed. %M.", fn, "validWindow");
        qnerrno = QNE_CONF_SYNTAX;
    }
    return false;
}

// The name a host is stored under: its official name (a vnode's as written) into `official`.
Step officialHostName(const std::string &name, bool vnode, char (&official)[1024],
                      const char *fileName, int lineNum, const char *fn) {
    // A virtual node's name is not looked up, so it does not have to be known to the name service.
    if (vnode) {
        std::snprintf(official, sizeof official, "%s", name.c_str());
    } else {
        // Cleared because a failed lookup is judged by errno: an ENOMEM left over from earlier
        // work would turn an unknown host name into the end of the section.
        errno = 0;
        if (ns_getHostNameByName_(name.c_str(), official, sizeof official) == nullptr) {
            // The name service answers nothing both for an unknown name and when it could not
            // copy an answer; only the second leaves ENOMEM.
            if (errno == ENOMEM) {
                logNoMemory(fn, "malloc");
                return Step::kAbandon;
            }
            qn_log(LOG_ERR,
                   "%s: %s(%d): Invalid hostname %s in section host. Ignoring "
                   "host",
                   fn, fileName, lineNum, name.c_str());
            return Step::kIgnore;
        }
    }
    // Applies to looked-up and written names alike. fillHostRecord copies the name without a
    // length check and depends on this limit of 63 characters.
    if (std::strlen(official) >= kHostNameField) {
        qn_log(LOG_ERR, "%s: %s(%d): too long host name, ignored.", fn, fileName, lineNum);
        return Step::kIgnore;
    }
    return Step::kGo;
}

// A host record being filled; it frees what it holds unless handed over.
class HostRecord {
public:
    // Starting from the empty state lets the destructor free a record that was filled only in
    // part.
    HostRecord() { initHostInfoRec(&rec_); }
    ~HostRecord() {
        if (!handedOver_) freeHostInfoRec(&rec_);
    }
    HostRecord(const HostRecord &) = delete;
    HostRecord &operator=(const HostRecord &) = delete;
    hostInfoRec *operator->() { return &rec_; }
    hostInfoRec *get() { return &rec_; }
    // For a taker that owns the record from then on, kept or freed.
    hostInfoRec *handOver() {
        // After this the destructor leaves the contents alone. The pointer is still to this
        // object's member, so the taker has to copy the record before the object goes away.
        handedOver_ = true;
        return &rec_;
    }

private:
    hostInfoRec rec_;
    bool handedOver_ = false;
};

// The record's load-index thresholds: the columns read for the built-in and user indices, each
// column's default elsewhere; a ut above 1 is a percentage.
void fillThresholds(const HostSection &sec, hostInfoRec *rec, const char *fileName, int lineNum,
                    const char *fn) {
    // Indices 0 to 10 are the built-in ones and 11 to 10 + usr the user's own. With usr 2, columns
    // 11 and 12 are read, and from 13 on only the default is set.
    const int usr = sec.numUsrIndx();
    for (int i = 0; i < sec.numIndx(); ++i) {
        // The default is a limit that a load does not reach: plus infinity where a higher load is
        // worse, minus infinity for indices 7 to 10 and for user indices whose order is not
        // increasing, where a lower value is worse.
        float def = kInfinit;
        if (i >= 7 && i <= 10) def = -kInfinit;
        if (i >= 11 && i <= 10 + usr) def = sec.orderOf(i) != QN_INCR ? -kInfinit : kInfinit;
        const bool read = i <= 10 + usr;
        const SectionKey &k = sec.index(i);
        setHostThreshold(i, rec, read ? k.position : -1, read ? k.value : nullptr, def);
        // A ut of 90 is stored as 0.9, while 0.9 stays as it is. The infinity test keeps the
        // default out, which is also above 1 but is not a percentage.
        if (read && std::strcmp(k.name, "ut") == 0 && rec->thresholds[i] > 1.0f &&
            rec->thresholds[i] != kInfinit) {
            qn_log(LOG_INFO,
                   "%s: %s(%d): value for threshold ut <%2.2f> is greater than 1, "
                   "assumming <%5.1f%%>",
                   fn, fileName, lineNum, static_cast<double>(rec->thresholds[i]),
                   static_cast<double>(rec->thresholds[i]));
            rec->thresholds[i] /= 100.0f;
        }
    }
}

// The record of one host of the row; false (logged) when memory ran out.
bool fillHostRecord(const HostSection &sec, HostRecord &rec, const char *name,
                    const HostNumbers &nums, const char *windows, const char *fileName, int lineNum,
                    const char *fn) {
    std::strcpy(rec->hostName, name);
    rec->hostType = copyOf(sec[TYPE].value);
    rec->hostModel = copyOf(sec[MODEL].value);
    // The other limits keep the 0 that initHostInfoRec gave them.
    rec->limits[4] = nums.nd;
    rec->rexPriority = nums.rexpri;
    rec->server = static_cast<char>(nums.server);
    rec->numIndx = sec.numIndx();
    if (windows) rec->windows = copyOf(windows);
    // At least one element, so that a null from calloc means a lack of memory and not a table
    // without indices.
    std::size_t tsize = static_cast<std::size_t>(sec.numIndx() > 0 ? sec.numIndx() : 1);
    rec->thresholds =
        fails("calloc") ? nullptr : static_cast<float *>(std::calloc(tsize, sizeof(float)));
    // The allocations are checked together; whatever did succeed is released by the HostRecord of
    // the caller.
    if (rec->hostType == nullptr || rec->hostModel == nullptr || rec->thresholds == nullptr ||
        (windows && rec->windows == nullptr)) {
        logNoMemory(fn, rec->thresholds == nullptr ? "calloc" : "malloc");
        return false;
    }
    // Comes last because setHostThreshold needs both the thresholds array and numIndx in place.
    fillThresholds(sec, rec.get(), fileName, lineNum, fn);
    return true;
}

// Adds the RESOURCES words of a stored host: Boolean ones to its list, the others as instances
// of shared resources. false on a memory failure.
bool addHostResources(int hostIndex, const std::vector<std::string> &resources,
                      const char *fileName, int *lineNum) {
    static const char kFn[] = "do_Hosts";
    const sharedInfo *shared = getSharedInfo_();
    std::vector<std::string> booleans;
    for (const auto &word : resources) {
        std::string name = word, value;
        bool hasValue = false;
        // Split at the first equals sign, so "lic=a=b" is resource lic with value "a=b".
        std::size_t eq = word.find('=');
        if (eq != std::string::npos) {
            name = word.substr(0, eq);
            value = word.substr(eq + 1);
            hasValue = true;
            // These characters build the location text below, so a value containing them would
            // change how that text is read.
            if (confutil::hasAnyOf(value.c_str(), "@[]")) {
                qn_log(LOG_ERR,
                       "%s: %s(%d): character \"@\", \"[\", and \"]\" are not allowed in <%s> of "
                       "resource <%s>; ignoring the resource",
                       kFn, fileName, *lineNum, value.c_str(), name.c_str());
                continue;
            }
        }
        const char *base = name.c_str();
        // The mark is left out for the lookup only; the name goes into the host's list with it, so
        // "!fast" is stored as "!fast".
        if (*base == '!') ++base;
        int idx = getResourceIndex(base);
        // An unknown name has an index below 0 and takes the other path, to
        // checkAndAddResourceMap.
        if (idx >= 0 && shared->resTable[idx].valueType == QN_BOOLEAN) {
            if (hasValue)
                qn_log(LOG_ERR,
                       "%s: %s(%d): boolean resource <%s> cannot have value <%s>; "
                       "ignoring the value",
                       kFn, fileName, *lineNum, name.c_str(), value.c_str());
            booleans.push_back(name);
            continue;
        }
        const char *host = g_conf->hosts[hostIndex].hostName;
        // For host h1, "lic=2" becomes "2@[h1]", and "lic" or "lic=" becomes "[h1]": one instance
        // that belongs to this host alone.
        std::string location =
            hasValue && !value.empty() ? value + "@[" + host + "]" : std::string("[") + host + "]";
        // Both copies are owned until the table takes them, so the name is freed when the copy of
        // the location fails.
        confutil::Owned<char> n{copyOf(name.c_str())};
        confutil::Owned<char> l{n ? copyOf(location.c_str()) : nullptr};
        if (l == nullptr) {
            logNoMemory(kFn, "malloc");
            return false;
        }
        // The table's values go to checkAndAddResourceMap, which frees them.
        SectionKey keys[] = {
            {"RESOURCENAME", n.release(), 0}, {"LOCATION", l.release(), 1}, {nullptr, nullptr, -1}};
        if (checkAndAddResourceMap(keys, fileName, lineNum) < 0) return false;
    }
    if (booleans.empty()) return true;
    // The count starts at 0 and is raised after each copy, so an early return frees just the texts
    // that exist.
    confutil::OwnedTexts list{
        fails("calloc") ? nullptr
                        : static_cast<char **>(std::calloc(booleans.size(), sizeof(char *))),
        0};
    if (list.get() == nullptr) {
        logNoMemory(kFn, "calloc");
        return false;
    }
    for (std::size_t i = 0; i < booleans.size(); ++i) {
        list.get()[i] = copyOf(booleans[i].c_str());
        if (list.get()[i] == nullptr) {
            logNoMemory(kFn, "malloc");
            return false;
        }
        list.setCount(static_cast<int>(i) + 1);
    }
    hostInfoRec &rec = g_conf->hosts[hostIndex];
    // The count is read before release() gives the array away to the stored record.
    rec.nRes = list.count();
    rec.resources = list.release();
    return true;
}

// Stores one host of the row with its resources.
Step addRowHost(const HostSection &sec, const std::string &name, const HostNumbers &nums,
                const std::vector<std::string> &resources, bool vnode, const char *windows,
                const char *fileName, int *lineNum, const char *fn) {
    char official[1024];
    // The name is settled before a record is built, so a host that is ignored here costs no
    // allocation of its record.
    Step named = officialHostName(name, vnode, official, fileName, *lineNum, fn);
    if (named != Step::kGo) return named;
    HostRecord rec;
    if (!fillHostRecord(sec, rec, official, nums, windows, fileName, *lineNum, fn))
        return Step::kAbandon;
    // The record is given up before the call because addHost frees it when it refuses it. A
    // duplicate is only ignored, and its resources are not added to the earlier definition.
    if (!addHost(rec.handOver(), fileName, lineNum))
        return confutil::outOfMemory() ? Step::kAbandon : Step::kIgnore;
    // The host just stored is the last one. Its resources come after it because they are attached
    // to the record in g_conf->hosts and use the name stored there.
    if (!addHostResources(g_conf->numHosts - 1, resources, fileName, lineNum))
        return Step::kAbandon;
    return Step::kGo;
}

// One row of the section: its hosts stored, or the row ignored (logged). false abandons the
// section.
bool readHostRow(HostSection &sec, char *line, const char *fileName, int *lineNum, const char *fn) {
    if (confutil::fillRow(sec.keys(), line, fn) < 0) {
        if (confutil::outOfMemory()) return false;
        qn_log(LOG_ERR,
               "%s: %s(%d): values do not match keys for section host, ignoring "
               "line",
               fn, fileName, *lineNum);
        return true;
    }
    // Judged on the written text, before any expansion. HOSTNAME has a value here because
    // readHostHeader refuses a section without that column.
    if (std::strlen(sec[HOSTNAME].value) >= kMaxHostNameText) {
        qn_log(LOG_ERR, "%s: %s(%d): too long host name, ignored.", fn, fileName, *lineNum);
        return true;
    }
    HostNumbers nums;
    // Numbers are checked before the names are expanded or looked up, so a bad number drops the
    // whole row with one message and none of its hosts is stored.
    if (!readHostNumbers(sec, &nums, fileName, *lineNum, fn)) return true;
    bool vnode = false;
    const std::vector<std::string> resources =
        readHostResourceWords(sec, &vnode, fileName, *lineNum, fn);
    std::vector<std::string> names;
    Step listed = readHostNames(sec, names, fileName, *lineNum, fn);
    // A list that does not expand costs only this row; a lack of memory gives false and ends the
    // section.
    if (listed != Step::kGo) return listed != Step::kAbandon;
    confutil::Owned<char> windows;
    if (!readHostWindows(sec, &windows, fileName, lineNum, fn)) return false;
    // Each name gets its own record with the same type, model, numbers, windows and resources. A
    // refused name does not stop the ones after it; only an abandoned step does, and hosts stored
    // before it stay in g_conf.
    for (const auto &name : names) {
        if (addRowHost(sec, name, nums, resources, vnode, windows.get(), fileName, lineNum, fn) ==
            Step::kAbandon)
            return false;
    }
    return true;
}

}  // namespace

int do_Hosts(FILE *fp, const char *fileName, int *lineNum, sharedInfo *info) {
    static const char kFn[] = "do_Hosts";
    // Without shared information there are 11 load-index columns, the built-in indices 0 to 10 of
    // fillThresholds.
    const int numIndx = info ? info->numIndx : 11;
    // Bounds the size of the key table before it is allocated. A refusal returns 0 and logs
    // nothing here.
    if (numIndx < 0 || numIndx > 100000) return 0;
    HostSection sec(info, numIndx);
    if (!readHostHeader(fp, fileName, lineNum, sec, kFn)) return 0;
    // Must come before the first row, since fillThresholds asks for the order of the user's
    // columns.
    sec.learnColumnOrders();
    for (;;) {
        char *line = confutil::nextLine(fp, lineNum, kFn);
        if (line == nullptr) {
            if (confutil::outOfMemory()) return 0;
            qn_log(LOG_ERR, "%s: %s(%d): Premature EOF in section %s", kFn, fileName, *lineNum,
                   "host");
            // A file that ends inside the section still counts as read: the hosts stored so far
            // are kept, unlike after a lack of memory, which returns 0.
            return 1;
        }
        if (checkSectionEnd(line, fileName, lineNum, "host")) return 1;
        if (!readHostRow(sec, line, fileName, lineNum, kFn)) return 0;
    }
}

// ---- the Cluster section of the shared file -------------------------------------------------

bool do_Clusters(FILE *fp, int *lineNum, const char *fileName, int *included, sharedConf *conf) {
    static const char kFn[] = "do_Clusters";
    SectionKey keys[] = {
        {"CLUSTERNAME", nullptr, -1}, {"SERVERS", nullptr, -1}, {nullptr, nullptr, -1}};
    // The guard covers the early returns; the explicit frees further down leave null values
    // behind, so the two do not collide.
    confutil::KeyValues keyGuard{keys};
    int warned = 0;
    // No number from earlier work is left when a null line is examined below.
    qnerrno = QNE_NO_ERR;
    char *line = getNextLineFilterInclude(fp, lineNum, 0, fileName, included, &warned);
    if (line == nullptr) {
        if (confutil::lostMemory(kFn)) return false;
        qn_log(LOG_ERR, "%s: %s(%d): Premature EOF in section %s", kFn, fileName, *lineNum,
               "cluster");
        return false;
    }
    if (checkSectionEnd(line, fileName, lineNum, "cluster")) return false;
    if (std::strchr(line, '=')) {
        qn_log(LOG_ERR,
               "%s: File %s at line %d: Horizontal %s section not implemented yet; use vertical "
               "format; section ignored",
               kFn, fileName, *lineNum, "cluster");
        confutil::skipSection(fp, lineNum, fileName, "cluster", kFn);
        return false;
    }
    if (!confutil::matchColumns(keys, line, 0)) {
        qn_log(LOG_ERR,
               "%s: %s(%d): keyword line format error for section cluster; ignoring "
               "section",
               kFn, fileName, *lineNum);
        confutil::skipSection(fp, lineNum, fileName, "cluster", kFn);
        return false;
    }
    if (keys[0].position < 0) {
        qn_log(LOG_ERR,
               "%s: %s(%d): keyword line: key %s is missing in section cluster; "
               "ignoring section",
               kFn, fileName, *lineNum, "CLUSTERNAME");
        confutil::skipSection(fp, lineNum, fileName, "cluster", kFn);
        return false;
    }
    for (;;) {
        qnerrno = QNE_NO_ERR;
        line = getNextLineFilterInclude(fp, lineNum, 0, fileName, included, &warned);
        if (line == nullptr) {
            if (confutil::lostMemory(kFn)) return false;
            qn_log(LOG_ERR, "%s: %s(%d): Premature EOF in section %s", kFn, fileName, *lineNum,
                   "cluster");
            freeSectionKeyValues(keys);
            return false;
        }
        if (checkSectionEnd(line, fileName, lineNum, "cluster")) break;
        if (confutil::fillRow(keys, line, kFn) < 0) {
            if (confutil::outOfMemory()) return false;
            qn_log(LOG_ERR,
                   "%s: %s(%d): values do not match keys for section cluster, ignoring "
                   "line",
                   kFn, fileName, *lineNum);
            continue;
        }
        // Without a place to store them the rows are still parsed, so the file position ends up
        // behind the section and bad rows are logged.
        if (conf == nullptr) continue;
        const char *name = keys[0].value;
        // The first definition of a cluster stays, along with its servers; the later row is
        // dropped.
        if (nameInArray(conf->clusterNames, name, conf->numCls)) {
            qn_log(LOG_ERR, "%s: %s around line %d: Ignoring duplicate cluster %s", kFn, fileName,
                   *lineNum, name);
            continue;
        }
        std::size_t slots = static_cast<std::size_t>(conf->numCls) + 1;
        auto **names =
            fails("realloc")
                ? nullptr
                : static_cast<char **>(myrealloc(conf->clusterNames, slots * sizeof(char *)));
        // Stored at once, because the old block may be gone. If the second reallocation fails,
        // clusterNames merely has a spare slot, as numCls has not been raised.
        if (names) conf->clusterNames = names;
        auto **servers =
            names ? static_cast<char **>(myrealloc(conf->servers, slots * sizeof(char *)))
                  : nullptr;
        if (servers) conf->servers = servers;
        if (servers == nullptr) {
            logNoMemory(kFn, "myrealloc");
            return false;
        }
        char *n = copyOf(name);
        // SERVERS is optional: a missing column is stored as an empty text, so servers has an
        // entry for every cluster.
        char *s = n ? copyOf(keys[1].position >= 0 && keys[1].value ? keys[1].value : "") : nullptr;
        if (s == nullptr) {
            std::free(n);
            logNoMemory(kFn, "malloc");
            return false;
        }
        // The two arrays run in parallel under one index. numCls goes up last, when both entries
        // are filled.
        conf->clusterNames[conf->numCls] = n;
        conf->servers[conf->numCls] = s;
        conf->numCls++;
    }
    freeSectionKeyValues(keys);
    return true;
}

// ---- the file -------------------------------------------------------------------------------

namespace {

// Reads the whole file into the process-wide g_conf and returns it, or null with the reason in
// qnerrno. Old contents are released first, then each Begin line picks the reader for its section.
// A failing section does not stop the loop, so later sections are still checked and logged; only a
// lack of memory does. The verdict is given after the last section.
clusterConf *readCluster(const char *path, sharedInfo *info, int admins) {
    static const char kFn[] = "qn_readcluster_ex";
    qnerrno = QNE_NO_ERR;
    confutil::ReadScope scope;
    if (path == nullptr) {
        qn_log(LOG_ERR, "%s: filename is NULL", "qn_readcluster");
        qnerrno = QNE_OPEN_FILE;
        return nullptr;
    }
    if (info == nullptr) {
        qn_log(LOG_ERR, "%s: QRN information is NULL", kFn);
        qnerrno = QNE_OPEN_FILE;
        return nullptr;
    }
    if (g_conf == nullptr) {
        g_conf = fails("malloc") ? nullptr
                                 : static_cast<clusterConf *>(std::calloc(1, sizeof(clusterConf)));
        if (g_conf == nullptr) {
            logNoMemory(kFn, "malloc");
            return nullptr;
        }
    } else {
        // The struct itself is kept and reused; only its hosts and shared resources are released,
        // so the address stays the same from one read to the next.
        freeHosts(g_conf);
        freeSharedResources(g_conf);
    }
    freeClusterInfo(&g_info);
    // Set on every read, also when g_conf is reused, since g_info is the single place where
    // administrators and cluster data are kept.
    g_conf->info = &g_info;
    g_lastAdminSection = kNone;

    // The Host section numbers its load-index columns by the order of the dynamic resources. It
    // works on this copy, and the caller's table is left in its own order.
    sharedInfo *copy = reorderedCopy(info);
    if (copy == nullptr) {
        logNoMemory(kFn, "malloc");
        return nullptr;
    }
    // Frees the copy on every return below. The key tables that borrow names from it live only
    // inside do_Hosts and are gone by then.
    struct CopyGuard {
        sharedInfo *p;
        ~CopyGuard() { freeCopy(p); }
    } copyGuard{copy};
    errno = 0;
    FILE *fp = plat::fsFopen(path, "r");
    if (fp == nullptr) {
        if (plat::GetLastError() == kNoMoreConnections) {
            qn_log(LOG_INFO, "%s: %s(%s) failed.", kFn, "fopen", path);
            qnerrno = QNE_NO_CALS;
        } else {
            if (qnLogClass.load() & LC_EXEC)
                qn_log(LOG_DEBUG, "%s: %s(%s) failed.", kFn, "fopen", path);
            qnerrno = QNE_OPEN_FILE;
        }
        return nullptr;
    }
    confutil::FileCloser closer{fp};
    int lineNum = 0;
    bool failed = false, managerSeen = false, adminsSeen = false, adminOk = false;
    // The line readers clear qnerrno: a failing section's number is kept for the caller, and a
    // section that failed without one leaves the file's syntax error.
    int failedErr = 0;
    // The first failure decides the number reported: if section one fails with 23 and section two
    // with 68, the caller sees 23.
    auto fail = [&]() {
        failed = true;
        if (failedErr == 0) failedErr = qnerrno != 0 ? qnerrno : 68;
    };
    for (;;) {
        if (confutil::outOfMemory()) break;
        qnerrno = QNE_NO_ERR;
        char *line = findBeginLine(fp, &lineNum);
        if (line == nullptr) {
            // Null stands for the end of the file as well as for lost memory. The call lets the
            // check after the loop tell them apart.
            confutil::lostMemory(kFn);
            break;
        }
        // getNextToken works on writable text and moves cur forward, so it gets a private copy of
        // the line. The first token is the Begin word and is dropped.
        std::string text = line;
        char *cur = text.data();
        getNextToken(&cur);
        char *word = getNextToken(&cur);
        if (word == nullptr) {
            qn_log(LOG_ERR, "%s: %s(%d): Keyword expected after Begin. Ignoring section",
                   "qn_readclusterfname", path, lineNum);
            confutil::skipSection(fp, &lineNum, path, "unknown", kFn);
            continue;
        }
        // Copied because the section readers fetch further lines while still using the name in
        // their messages.
        std::string name = word;
        const char *section = name.c_str();
        if (::strcasecmp(section, "clustermanager") == 0 ||
            ::strcasecmp(section, "clusteradmins") == 0) {
            // A reference, so that setting seen marks the right kind of section. Each kind is read
            // once, and a repeated one is skipped even if the first had failed.
            bool &seen = ::strcasecmp(section, "clustermanager") == 0 ? managerSeen : adminsSeen;
            if (seen) {
                qn_log(LOG_ERR, "%s: %s(%d): More than one %s section defined; ignored.", kFn, path,
                       lineNum, section);
                confutil::skipSection(fp, &lineNum, path, section, kFn);
                continue;
            }
            seen = true;
            if (do_Manager(fp, path, &lineNum, section, admins))
                adminOk = true;
            else if (!adminOk)
                fail();
        } else if (::strcasecmp(section, "parameters") == 0) {
            if (!do_Clparams(fp, path, &lineNum)) fail();
        } else if (::strcasecmp(section, "remoteclusters") == 0) {
            confutil::skipSection(fp, &lineNum, path, section, kFn);
        } else if (::strcasecmp(section, "host") == 0) {
            if (!do_Hosts(fp, path, &lineNum, copy)) fail();
        } else if (::strcasecmp(section, "resourcemap") == 0) {
            if (doResourceMap(fp, path, &lineNum) < 0) fail();
        } else {
            qn_log(LOG_ERR, "%s %s(%d): Invalid section name %s, ignoring section", kFn, path,
                   lineNum, section);
            confutil::skipSection(fp, &lineNum, path, section, kFn);
        }
    }
    // Checked before the other verdicts, because sections cut short by a lack of memory would
    // otherwise be reported as missing or wrong.
    if (confutil::outOfMemory()) {
        qnerrno = QNE_NO_MEM;
        return nullptr;
    }
    // Only a caller that asked for administrators insists on them; one good section of either kind
    // is enough.
    if (admins && !adminOk) {
        qn_log(LOG_ERR, "%s: %s(%d): ClusterAdmins section missing or not valid", kFn, path,
               lineNum);
        return nullptr;
    }
    // A read that failed is reported as failed, with or without hosts.
    if (failed) {
        qnerrno = failedErr;
        return nullptr;
    }
    // A file without hosts is logged but not refused: the caller gets the configuration with
    // numHosts 0, and the built-in resource map is not added.
    if (g_conf->numHosts == 0) {
        qn_log(LOG_ERR, "%s: %s(%d): No hosts configured.", kFn, path, lineNum);
        return g_conf;
    }
    qn_addBuiltInExtResourceMap();
    if (confutil::outOfMemory()) {
        qnerrno = QNE_NO_MEM;
        return nullptr;
    }
    return g_conf;
}

}  // namespace

// Strings and vectors inside the read can throw when memory runs out. The exception is stopped
// here and becomes a logged memory failure with a null result.
clusterConf *qn_readcluster_ex(const char *path, sharedInfo *info, int admins) {
    return noThrow([&] { return readCluster(path, info, admins); },
                   [] {
                       logNoMemory("qn_readcluster_ex", "malloc");
                       return static_cast<clusterConf *>(nullptr);
                   });
}

// The plain form demands a valid administrator section and expands group names.
clusterConf *qn_readcluster(const char *path, sharedInfo *info) {
    return qn_readcluster_ex(path, info, 1);
}

// ---- the local host's cluster ---------------------------------------------------------------

namespace {

// The host names a HOSTNAME value stands for: a condensed list expanded, as the Host section
// reads it. false when memory ran out (the read marked); an empty list for a bad condensed name.
bool hostNamesOf(const std::string &value, std::vector<std::string> &out) {
    // A bad list is a success with no names, so the caller can log it and go on; only a lack of
    // memory returns false.
    int code = 0;
    switch (expandHostName(value.c_str(), out, &code)) {
        case Expansion::kNames:
            return true;
        case Expansion::kInvalid:
            return true;  // no names
        case Expansion::kNoMemory:
            break;
    }
    logNoMemory("getmyclustername", "malloc");
    return false;
}

// Goes through the clusters in the order given, opens each one's file and looks for the local host
// in its Host sections. The result is the caller's own element of names, not a copy, and the first
// cluster that lists the host wins. Null means that no file lists it, that there is no local name,
// or that memory ran out.
char *findMyCluster(char **names, int count) {
    static const char kFn[] = "getmyclustername";
    confutil::ReadScope scope;
    const char *tavDir = paramValue(TAV_CONFDIR);
    const char *qrnDir = paramValue(QRN_CONFDIR);
    const char *me = qn_getmyhostname2();
    if (me == nullptr || names == nullptr) return nullptr;
    // Kept as a copy because the name lookups further down run while it is still being compared.
    std::string own = me;
    auto noMemory = [] {
        qnerrno = QNE_NO_MEM;
        return static_cast<char *>(nullptr);
    };
    for (int c = 0; c < count; ++c) {
        if (names[c] == nullptr) continue;
        if (qnLogClass.load() & LC_EXEC)
            qn_log(LOG_DEBUG, "getmyclustername: searching cluster files ...");
        std::string path;
        FILE *fp = nullptr;
        // The file in the first directory is preferred; the second is tried only when that one
        // could not be opened or its directory is not set.
        if (tavDir != nullptr) {
            path = std::string(tavDir) + "/tav.cluster." + names[c];
            fp = plat::fsFopen(path.c_str(), "r");
        }
        if (fp == nullptr && qrnDir != nullptr) {
            path = std::string(qrnDir) + "/qrn.cluster." + names[c];
            fp = plat::fsFopen(path.c_str(), "r");
        }
        if (fp == nullptr) {
            if (plat::GetLastError() == kNoMoreConnections) {
                qn_log(LOG_ERR,
                       "%s: QRN file server cannnot accept any new connections. No more "
                       "CALs.<%s>.",
                       kFn, path.c_str());
                qnerrno = QNE_NO_CALS;
            } else {
                qn_log(LOG_ERR, "%s: Can't open file <%s>, ignored.", kFn, path.c_str());
                qnerrno = QNE_OPEN_FILE;
            }
            // An unreadable file does not end the search; the host may be listed in the file of
            // the next cluster.
            continue;
        }
        confutil::FileCloser closer{fp};
        int lineNum = 0;
        bool found = false;
        std::vector<std::string> hosts;
        for (;;) {
            qnerrno = QNE_NO_ERR;
            char *line = findBeginLine(fp, &lineNum);
            if (line == nullptr) {
                if (confutil::lostMemory(kFn)) return noMemory();
                break;
            }
            std::string text = line;
            char *cur = text.data();
            getNextToken(&cur);
            char *word = getNextToken(&cur);
            // Other sections need no skipping, because the search for the next Begin line passes
            // over their rows.
            if (word == nullptr || ::strcasecmp(word, "host") != 0) continue;
            char *header = confutil::nextLine(fp, &lineNum, kFn);
            if (confutil::outOfMemory()) return noMemory();
            if (header == nullptr || checkSectionEnd(header, path.c_str(), &lineNum, "host"))
                continue;
            // Only HOSTNAME is needed: the other columns are matched against nothing.
            int column = 0, position = -1;
            bool usable = !confutil::hasOverlongWord(header);
            for (const auto &w : confutil::words(header)) {
                if (::strcasecmp(w.c_str(), "HOSTNAME") == 0) {
                    if (position >= 0) usable = false;
                    position = column;
                }
                // Counts all the columns of the header; the rows below must have exactly that many
                // values.
                ++column;
            }
            if (!usable || std::strchr(header, '=')) {
                // Once the host has been found, faults in the rest of the file are no longer
                // logged.
                if (!found)
                    qn_log(LOG_ERR,
                           "%s: %s(%d): keyword line format error for section Host, "
                           "section ignored",
                           kFn, path.c_str(), lineNum);
                continue;
            }
            if (position < 0) {
                if (!found)
                    qn_log(LOG_ERR,
                           "%s: %s(%d): key HOSTNAME is missing in section host, "
                           "section ignored",
                           kFn, path.c_str(), lineNum);
                continue;
            }
            for (;;) {
                char *row = confutil::nextLine(fp, &lineNum, kFn);
                if (row == nullptr) {
                    if (confutil::outOfMemory()) return noMemory();
                    break;
                }
                if (checkSectionEnd(row, path.c_str(), &lineNum, "host")) break;
                std::vector<std::string> values;
                bool fits = !confutil::hasOverlongWord(row);
                std::string r = row;
                char *rc = r.data();
                qnerrno = QNE_NO_ERR;
                // Values are split off by position only. With the header "MODEL HOSTNAME TYPE",
                // column is 3 and position is 1, so a row must give three values and the second is
                // the host name.
                while (fits) {
                    char *v = getParenValue(&rc);
                    if (v == nullptr) break;
                    values.emplace_back(v);
                }
                if (confutil::lostMemory(kFn)) return noMemory();
                if (!fits || static_cast<int>(values.size()) != column) {
                    if (!found)
                        qn_log(LOG_ERR,
                               "%s: %s(%d): values do not match keys for section Host, "
                               "section ignored",
                               kFn, path.c_str(), lineNum);
                    // Gives up this section but not the file: the outer loop goes on to the next
                    // Begin line.
                    break;
                }
                const std::string &hn = values[static_cast<std::size_t>(position)];
                if (!hostNamesOf(hn, hosts)) return noMemory();
                if (hosts.empty() && !found)
                    qn_log(LOG_ERR, "%s: %s(%d): Invalid hostname %s in section host, host ignored",
                           kFn, path.c_str(), lineNum, hn.c_str());
                for (const auto &name : hosts) {
                    char official[1024];
                    errno = 0;
                    // The file may use a short name or an alias, so each name is turned into its
                    // official form before it is compared with the local one.
                    if (ns_getHostNameByName_(name.c_str(), official, sizeof official) == nullptr) {
                        if (errno == ENOMEM) {
                            logNoMemory(kFn, "malloc");
                            return noMemory();
                        }
                        if (!found)
                            qn_log(LOG_ERR,
                                   "%s: %s(%d): Invalid hostname %s in section host, host "
                                   "ignored",
                                   kFn, path.c_str(), lineNum, name.c_str());
                        // An unknown name is passed over, and the other names of the same row are
                        // still tried.
                        continue;
                    }
                    if (::strcasecmp(official, own.c_str()) != 0) continue;
                    if (found) {
                        qn_log(LOG_ERR,
                               "%s: %s(%d): local host %s defined in more than one cluster file. "
                               "Previous definition was in qrn.cluster.%s, ignoring current "
                               "definition",
                               kFn, path.c_str(), lineNum, own.c_str(), names[c]);
                        continue;
                    }
                    found = true;
                    if (qnLogClass.load() & LC_EXEC)
                        qn_log(LOG_DEBUG, "%s: local host %s belongs to cluster %s", kFn,
                               own.c_str(), names[c]);
                }
            }
        }
        // Returned only after the whole file has been read, so a second entry for the local host
        // in it is still logged.
        if (found) return names[c];
    }
    qn_log(LOG_ERR, "%s: unable to find the cluster file containing local host %s", kFn,
           own.c_str());
    return nullptr;
}

}  // namespace

// Turns an exception from the search into a logged memory failure and null, as qn_readcluster_ex
// does for the full read. The result points into names and must not be freed separately.
char *getmyclustername(char **names, int count, sharedInfo *info) {
    (void)info;
    return noThrow([&] { return findMyCluster(names, count); },
                   [] {
                       logNoMemory("getmyclustername", "malloc");
                       return static_cast<char *>(nullptr);
                   });
}

}  // namespace qrn
