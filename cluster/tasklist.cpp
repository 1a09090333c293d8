// Task lists: the two tables, the task file reader and writer, eligibility and editing.
#include "cluster/tasklist.h"

#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/confenv.h"
#include "base/confread.h"
#include "base/error.h"
#include "cluster/kod.h"
#include "cluster/pqm.h"
#include "plat/core.h"
#include "plat/fs.h"
#include "winnt/osinit.h"

namespace qrn {

// Both tables start zeroed and become usable once initTaskLists has run h_initTab on them. The
// public calls that use them go through ensureLoaded first. A key is the bare task name. Its value
// is a malloc'ed requirement text or NULL, so whatever drops an entry must also free the value.
HashTab remoteTaskTable{};
HashTab localTaskTable{};

namespace {

// These numbers are what callers find in qnerrno. 9 covers more than an unreadable set of files: a
// bad Begin line and a section still open at the end of the file report it too.
constexpr int kNoFileRead = 9;
constexpr int kBadLine = 21;
constexpr int kCannotOpen = 69;
constexpr int kNoMoreConnections = 107;
constexpr int kAbsent = 3;
constexpr std::size_t kListStart = 8192;

// True until the tables have been initialised once, so that initTaskLists does not destroy tables
// that were never set up.
bool g_firstLoad = true;
// Set once at least one file has been read without error. From then on ensureLoaded no longer
// touches the files.
bool g_loaded = false;
// The array handed out by the last successful listing, shared by the local and the remote one:
// listing either frees the texts returned for the other.
char **g_listing = nullptr;

// Reads the environment at each call, and only the first character counts: QRN_TRS=":" makes
// "cc:mem" split into "cc" and "mem". Tables hold the parts already split, so a changed QRN_TRS
// alters how entries are written and listed, not how they are stored.
char separator() {
    const char *trs = std::getenv("QRN_TRS");
    return (trs != nullptr && *trs != '\0') ? *trs : '/';
}

// Uses malloc because the copies are released with free, here or by the caller who receives one.
// The text must not be NULL; the result is NULL when memory runs out.
char *copyText(const char *s) {
    std::size_t n = std::strlen(s);
    auto *c = static_cast<char *>(std::malloc(n + 1));
    if (c) std::memcpy(c, s, n + 1);
    return c;
}

// Passed to h_destroyTab_ to release the requirement texts; it must match the malloc in copyText.
void freeValue(void *v) {
    std::free(v);
}

// Loads the lists when no file has been read yet; false when that fails.
bool ensureLoaded(const char *cluster) {
    // The cluster name matters only when this call does the loading; after a successful load it is
    // ignored.
    return g_loaded || initTaskLists(cluster) == 0;
}

// Must run right after the failed open, since it reads the platform's last error, which another
// platform call could overwrite.
int openError() {
    return plat::GetLastError() == plat::ERROR_REQ_NOT_ACCEP ? kNoMoreConnections : kCannotOpen;
}

// Relies on the NULL that ends the array, and clears the pointer so that a second call does
// nothing.
void freeListing() {
    if (g_listing == nullptr) return;
    for (char **p = g_listing; *p; ++p) std::free(*p);
    std::free(g_listing);
    g_listing = nullptr;
}

// The entry texts of a table: the key, and with a value the separator and the value.
bool entryTexts(HashTab *table, std::vector<std::string> *out, bool withValues) {
    out->clear();
    // A missing or uninitialised table counts as empty, which lets writeTaskFile accept NULL for
    // tables the caller does not have.
    if (table == nullptr || table->buckets == nullptr) return true;
    HashIter it;
    char sep = separator();
    for (HashEnt *e = h_iterStart_(table, &it); e; e = h_iterNext_(&it)) {
        std::string t = e->key;
        if (withValues && e->value) {
            t += sep;
            t += static_cast<const char *>(e->value);
        }
        out->push_back(std::move(t));
    }
    // Sorting removes the hash order, so equal tables give the same text.
    std::sort(out->begin(), out->end(),
              [](const std::string &a, const std::string &b) { return a.compare(b) < 0; });
    return true;
}

// The longest entry the reader gives back whole: a quoted word (a remote entry) and a plain word
// (a local one) of its scanners.
constexpr std::size_t kQuotedMax = 2047;
constexpr std::size_t kWordMax = 4095;

// A text the task file gives back unchanged: not empty, no longer than its reader's word, no
// quote and no line end; no backslash before a blank (the reader turns the two into one blank);
// blanks and '#' (a comment outside quotes) only in a quoted entry, which is not blank only.
bool readableBack(const char *entry, bool quoted) {
    if (entry == nullptr) return false;
    char sep = separator();
    // The name is what stands before the first separator, or the whole text without one. With '/'
    // as separator, "/mem" has an empty name and is refused.
    const char *name_end = std::strchr(entry, sep);
    if ((name_end ? name_end : entry + std::strlen(entry)) == entry) return false;
    const std::size_t len = std::strlen(entry);
    if (len > (quoted ? kQuotedMax : kWordMax)) return false;
    bool blankOnly = true;
    // Each character is checked, but a backslash is handled together with its successor: the extra
    // step below moves past the pair, and such a pair makes the entry more than blank.
    for (const char *p = entry; *p; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (c == '"' || c < 0x20 || c == 0x7f) return false;
        if (!quoted && (c == ' ' || c == '#')) return false;
        blankOnly = blankOnly && c == ' ';
        if (c != '\\') continue;
        // The reader keeps a backslash with the character after it; the closing quote ends a
        // quoted entry's text, the line end continues an unquoted one.
        if (p[1] == ' ' || (p[1] == '\0' && !quoted)) return false;
        if (p[1] != '\0') {
            ++p;
            blankOnly = false;
        }
    }
    return !blankOnly;
}

// Writes the text to a new file beside path and renames it over path, so that a reader sees the
// old file or the new one, never a part. 0, or -1 with qnerrno.
int replaceFile(const char *path, const std::string &text) {
    // The process id separates concurrent writers and the counter separates calls within one
    // process. The temporary name extends path itself, so the file lands in the same directory and
    // the rename need not cross file systems.
    static unsigned serial = 0;
    std::string tmp = std::string(path) + "." + std::to_string(::getpid()) + "." +
                      std::to_string(++serial) + ".tmp";
    // The "x" makes the open fail when the name already exists, so a file left by someone else is
    // not overwritten.
    FILE *fp = plat::fsFopen(tmp.c_str(), "wx");
    if (fp == nullptr) {
        qnerrno = openError();
        return -1;
    }
    bool ok = std::fwrite(text.data(), 1, text.size(), fp) == text.size();
    // fclose comes first in the condition so that it runs even after a short write. Its result
    // counts because buffered data may fail to reach the disk only at this point.
    ok = std::fclose(fp) == 0 && ok;
    if (!ok || plat::fsRename(tmp.c_str(), path) != 0) {
        plat::fsRemove(tmp.c_str());
        qnerrno = kCannotOpen;
        return -1;
    }
    return 0;
}

// One file's sections into the tables.
int readSections(FILE *fp, HashTab *deletedLocal, HashTab *deletedRemote, HashTab *local,
                 HashTab *remote, int recordDeletions) {
    int lineNum = 0;
    enum { OUTSIDE, LOCAL, REMOTE } section = OUTSIDE;
    char *line;
    while ((line = getNextLogicalLine(fp, &lineNum, 1)) != nullptr) {
        std::string copy(line);
        // The token functions advance this cursor through a private copy of the line.
        char *cursor = copy.data();
        if (section == OUTSIDE) {
            char *w = getNextToken(&cursor);
            if (w == nullptr) continue;
            if (strcasecmp(w, "begin") != 0) return qnerrno = kNoFileRead, -1;
            w = getNextToken(&cursor);
            if (w != nullptr && strcasecmp(w, "remotetasks") == 0) {
                section = REMOTE;
            } else if (w != nullptr && strcasecmp(w, "localtasks") == 0) {
                section = LOCAL;
            } else {
                return qnerrno = kNoFileRead, -1;
            }
            continue;
        }
        bool isRemote = section == REMOTE;
        // Remote entries may be quoted and hold blanks, as in + "my tool/mem>10"; local ones are
        // plain tokens. The lambda shares the cursor, so each call gives the following word.
        auto next = [&]() -> char * {
            return isRemote ? getNextQuotedWord(&cursor, "\"") : getNextToken(&cursor);
        };
        char *value = next();
        if (value == nullptr) return qnerrno = kBadLine, -1;
        std::string first(value);
        // This test comes before the sign handling, so a bare "end" closes the section, while "+
        // end" adds a task of that name.
        if (strcasecmp(first.c_str(), "end") == 0) {
            char *w = getNextToken(&cursor);
            if (w == nullptr || strcasecmp(w, isRemote ? "remotetasks" : "localtasks") != 0)
                return qnerrno = kBadLine, -1;
            section = OUTSIDE;
            continue;
        }
        // Three forms are accepted: "cc" and "+cc" add, "-cc" removes, and the sign may also stand
        // alone as in "- cc", with the name in the next word.
        bool add = true;
        std::string name = first;
        if (first == "+" || first == "-") {
            add = first == "+";
            char *v = next();
            if (v == nullptr) return qnerrno = kBadLine, -1;
            name = v;
        } else if (first[0] == '+' || first[0] == '-') {
            add = first[0] == '+';
            name = first.substr(1);
        }
        HashTab *table = isRemote ? remote : local;
        if (add) {
            if (putTaskEntry(table, name.c_str()) != 0) return -1;
        } else if (deleteTaskEntry(table, name.c_str()) != 0 && recordDeletions) {
            HashTab *deleted = isRemote ? deletedRemote : deletedLocal;
            if (deleted != nullptr && putTaskEntry(deleted, name.c_str()) != 0) return -1;
        }
    }
    // A NULL line can mean the end of the file or a reader failure, told apart by qnerrno. This
    // works because readTaskFile clears it beforehand; the 3 left by deleting an absent name does
    // not count as a failure.
    if (qnerrno == 23) return -1;
    if (section != OUTSIDE) return qnerrno = kNoFileRead, -1;
    return 0;
}

}  // namespace

// Rebuilds both tables from nothing, so entries edited in memory since the last load are dropped.
int initTaskLists(const char *cluster) {
    if (!g_firstLoad) {
        h_destroyTab_(&remoteTaskTable, freeValue);
        h_destroyTab_(&localTaskTable, freeValue);
    }
    g_firstLoad = false;
    // Initialising before the configuration is read leaves valid empty tables behind if initenv_
    // fails.
    h_initTab(&remoteTaskTable, 0);
    h_initTab(&localTaskTable, 0);
    if (initenv_(nullptr, nullptr) < 0) return -1;

    // Order matters, because later files act on what earlier ones put in the tables: general file,
    // cluster file, then the user's. If qrn.task adds "cc/mem>10" and .qrntask holds "- cc", cc
    // ends up absent; "+ cc" there would instead drop its requirement.
    std::vector<std::string> files;
    const char *confDir = paramValue(QRN_CONFDIR);
    if (confDir != nullptr) {
        files.push_back(std::string(confDir) + "/qrn.task");
        const char *name = cluster ? cluster : qn_getclustername();
        if (name != nullptr) files.push_back(std::string(confDir) + "/qrn.task." + name);
    }
    if (const char *home = getEnvHomeDir()) files.push_back(std::string(home) + "/.qrntask");

    bool anyRead = false;
    for (const std::string &path : files) {
        // Files that are absent or unreadable are skipped, and one that fails to parse does not
        // stop the rest. One good file is enough for success.
        if (plat::fsAccess(path.c_str(), R_OK) != 0) continue;
        if (readTaskFile(path.c_str(), nullptr, nullptr, &localTaskTable, &remoteTaskTable, 0) ==
            0) {
            anyRead = true;
            g_loaded = true;
        }
    }
    if (!anyRead) {
        qnerrno = kNoFileRead;
        return -1;
    }
    return 0;
}

// The deleted tables may be NULL; removals of absent names are then not kept even with
// recordDeletions set.
int readTaskFile(const char *path, HashTab *deletedLocal, HashTab *deletedRemote, HashTab *local,
                 HashTab *remote, int recordDeletions) {
    if (path == nullptr || local == nullptr || remote == nullptr) {
        qnerrno = kCannotOpen;
        return -1;
    }
    FILE *fp = plat::fsFopen(path, "r");
    if (fp == nullptr) {
        qnerrno = openError();
        return -1;
    }
    // readSections judges the end of the input by qnerrno, so an old value must not remain.
    qnerrno = QNE_NO_ERR;
    int rc = readSections(fp, deletedLocal, deletedRemote, local, remote, recordDeletions);
    std::fclose(fp);
    return rc;
}

// Builds the whole text in memory before any file is touched, then leaves the replacement to
// replaceFile. Deleted names are written without a requirement, since a removal looks only at the
// name.
int writeTaskFile(const char *path, HashTab *deletedLocal, HashTab *deletedRemote, HashTab *local,
                  HashTab *remote) {
    if (path == nullptr) {
        qnerrno = kCannotOpen;
        return -1;
    }
    std::vector<std::string> l, dl, r, dr;
    entryTexts(local, &l, true);
    entryTexts(deletedLocal, &dl, false);
    entryTexts(remote, &r, true);
    entryTexts(deletedRemote, &dr, false);
    std::string out = "Begin LocalTasks\n";
    // The separate "+ " protects names the reader would otherwise interpret: "+ -x" adds the task
    // "-x", while a bare "-x" would remove "x".
    for (auto &t : l) out += "+ " + t + "\n";
    for (auto &t : dl) out += "- " + t + "\n";
    out += "End LocalTasks\n\nBegin RemoteTasks\n";
    for (auto &t : r) out += "+ \"" + t + "\"\n";
    // Remote names are quoted, as on their insertion lines: a blank does not split them.
    for (auto &t : dr) out += "- \"" + t + "\"\n";
    out += "End RemoteTasks\n\n";
    return replaceFile(path, out);
}

int taskEligibleInCluster(const char *task, char **resReq, std::size_t size, const char *cluster,
                          int mode) {
    // Decided before *resReq is changed, because its initial value selects between filling the
    // caller's buffer and allocating a copy. The buffer is emptied before loading, so it holds an
    // empty string on the early returns as well.
    bool callerBuffer = resReq != nullptr && *resReq != nullptr;
    if (callerBuffer && size > 0) (*resReq)[0] = '\0';
    if (!ensureLoaded(cluster)) return 0;
    qnerrno = QNE_NO_ERR;
    if (task == nullptr) return 0;
    const char *name = task;
    // Without QRN_TRS, "/usr/bin/cc" is looked up as "cc". With it set, the path is kept whole and
    // must match an entry's name exactly.
    if (std::getenv("QRN_TRS") == nullptr) {
        const char *slash = std::strrchr(task, '/');
        if (slash) name = slash + 1;
    }
    // In mode 2 the local list wins: a task in both lists is not eligible, and no requirement is
    // returned.
    if (mode == 2 && h_findEnt_(&localTaskTable, name) != nullptr) return 0;
    HashEnt *e = h_findEnt_(&remoteTaskTable, name);
    if (e != nullptr && e->value != nullptr && resReq != nullptr) {
        const char *req = static_cast<const char *>(e->value);
        if (!callerBuffer) {
            *resReq = copyText(req);
            if (*resReq == nullptr) qnerrno = QNE_NO_MEM;
        } else if (std::strlen(req) < size) {
            std::memcpy(*resReq, req, std::strlen(req) + 1);
        } else {
            qnerrno = QNE_BAD_ARGS;  // it does not fit: the buffer stays empty
        }
    }
    // A task in neither list is still eligible in mode 2; the remote entry was looked up only for
    // its requirement.
    if (mode == 2) return 1;
    return e != nullptr ? 1 : 0;
}

int taskEligible(const char *task, char **resReq, std::size_t size, int mode) {
    return taskEligibleInCluster(task, resReq, size, nullptr, mode);
}

// Looks the name up exactly as given: unlike taskEligibleInCluster, it does not cut off a leading
// path.
char *getTaskResReq(const char *task) {
    if (!ensureLoaded(nullptr) || task == nullptr) return nullptr;
    HashEnt *e = h_findEnt_(&remoteTaskTable, task);
    if (e == nullptr || e->value == nullptr) return nullptr;
    return copyText(static_cast<const char *>(e->value));
}

// Changes only the table in memory; writeTaskFile is what stores it. Both checks come before the
// insertion, so a refused entry leaves the table as it was.
int insertRemoteTask(const char *entry) {
    if (!ensureLoaded(nullptr)) return -1;
    if (!readableBack(entry, true)) {
        qnerrno = kAbsent;
        return -1;
    }
    // Only the text after the first separator is checked; an entry without a separator has no
    // requirement to check.
    if (const char *sep = std::strchr(entry, separator()); sep && kodCheckResReq(sep + 1) != 0)
        return -1;
    return putTaskEntry(&remoteTaskTable, entry);
}

int insertLocalTask(const char *entry) {
    if (!ensureLoaded(nullptr)) return -1;
    if (!readableBack(entry, false)) {
        qnerrno = kAbsent;
        return -1;
    }
    return putTaskEntry(&localTaskTable, entry);
}

int deleteRemoteTask(const char *name) {
    if (!ensureLoaded(nullptr)) return -1;
    return deleteTaskEntry(&remoteTaskTable, name);
}

int deleteLocalTask(const char *name) {
    if (!ensureLoaded(nullptr)) return -1;
    return deleteTaskEntry(&localTaskTable, name);
}

int listRemoteTasks(char ***list, int sort) {
    if (!ensureLoaded(nullptr)) return -1;
    return listTaskTable(&remoteTaskTable, sort, list);
}

int listLocalTasks(char ***list, int sort) {
    if (!ensureLoaded(nullptr)) return -1;
    return listTaskTable(&localTaskTable, sort, list);
}

// Splits at the first separator only: "cc/a/b" gives the key "cc" and the requirement "a/b".
// Adding an existing name replaces its requirement, and "cc" or "cc/" leaves it with none.
int putTaskEntry(HashTab *table, const char *entry) {
    if (table == nullptr || entry == nullptr) {
        qnerrno = kAbsent;
        return -1;
    }
    std::string name(entry);
    const char *req = nullptr;
    std::size_t at = name.find(separator());
    if (at != std::string::npos) {
        if (entry[at + 1] != '\0') req = entry + at + 1;
        name.resize(at);
    }
    char *value = nullptr;
    // The copy is made before the table is touched, so running out of memory here leaves an
    // existing entry with its old requirement.
    if (req != nullptr && (value = copyText(req)) == nullptr) {
        qnerrno = QNE_NO_MEM;
        return -1;
    }
    int isNew = 0;
    HashEnt *e = h_addEnt_(table, name.c_str(), &isNew);
    if (e == nullptr) {
        std::free(value);
        qnerrno = QNE_NO_MEM;
        return -1;
    }
    // Only an entry that already existed has an old value to free; the value of a new one is
    // overwritten without being read.
    if (!isNew) std::free(e->value);
    e->value = value;
    return 0;
}

// Accepts a full entry text as well as a name: "cc/mem>10" removes cc whatever requirement is
// stored.
int deleteTaskEntry(HashTab *table, const char *entry) {
    if (table == nullptr || entry == nullptr) {
        qnerrno = kAbsent;
        return -1;
    }
    std::string name(entry);
    std::size_t at = name.find(separator());
    if (at != std::string::npos) name.resize(at);
    HashEnt *e = h_findEnt_(table, name.c_str());
    if (e == nullptr) {
        qnerrno = kAbsent;
        return -1;
    }
    // The value is freed here, before the entry goes, because the table's removal call is given no
    // function to free it with.
    std::free(e->value);
    e->value = nullptr;
    h_removeEnt_(table, e);
    return 0;
}

// Builds the new listing completely before giving up the old one. On an empty table or a failure
// it returns 0, and both *list and the previous listing stay as they were.
int listTaskTable(HashTab *table, int sort, char ***list) {
    if (table == nullptr || table->numEnts == 0) return 0;
    int count = table->numEnts;
    // The extra zeroed slot is the ending NULL. Zeroing also lets the failure path free every
    // slot, filled or not.
    auto **array =
        static_cast<char **>(std::calloc(static_cast<std::size_t>(count) + 1, sizeof(char *)));
    std::size_t size = kListStart, used = 0;
    char *work = static_cast<char *>(std::malloc(size));
    auto fail = [&] {
        for (int i = 0; array && i < count; ++i) std::free(array[i]);
        std::free(array);
        std::free(work);
        return 0;
    };
    if (array == nullptr || work == nullptr) return fail();
    char sep[2] = {separator(), '\0'};
    HashIter it;
    int i = 0;
    for (HashEnt *e = h_iterStart_(table, &it); e && i < count; e = h_iterNext_(&it), ++i) {
        // The work buffer is reused for each entry and keeps the size it has grown to; the array
        // receives an exact copy.
        used = 0;
        work[0] = '\0';
        if (appendTaskListBuf(&work, &size, &used, e->key) != 0) return fail();
        if (e->value != nullptr &&
            (appendTaskListBuf(&work, &size, &used, sep) != 0 ||
             appendTaskListBuf(&work, &size, &used, static_cast<char *>(e->value)) != 0))
            return fail();
        if ((array[i] = copyText(work)) == nullptr) return fail();
    }
    std::free(work);
    // Sorts pointers, not texts, so cmpTaskNames receives pointers to the array's elements.
    if (sort) std::qsort(array, static_cast<std::size_t>(i), sizeof(char *), cmpTaskNames);
    freeListing();
    g_listing = array;
    if (list) *list = g_listing;
    return i;
}

// Moves *buf when it grows, so callers must not keep older pointers into it. On failure the
// buffer, its size and its contents are unchanged, and the caller still owns it.
int appendTaskListBuf(char **buf, std::size_t *size, std::size_t *used, const char *text) {
    if (buf == nullptr || *buf == nullptr || size == nullptr || used == nullptr || text == nullptr)
        return -1;
    std::size_t len = std::strlen(text);
    if (*used + len + 1 > *size) {
        // With 8192 bytes, 8000 used and a text of 500, 8501 are needed and the buffer grows to
        // 16884. Doubling keeps reallocations rare, and adding the length makes a single step
        // enough.
        std::size_t grown = 2 * *size + len;
        if (grown < *size) return -1;
        char *p = static_cast<char *>(std::realloc(*buf, grown));
        if (p == nullptr) return -1;
        *buf = p;
        *size = grown;
    }
    std::memcpy(*buf + *used, text, len + 1);
    *used += len;
    return 0;
}

// qsort passes the address of each element, hence the extra dereference to reach the text. Neither
// element may be NULL.
int cmpTaskNames(const void *a, const void *b) {
    return std::strcmp(*static_cast<char *const *>(a), *static_cast<char *const *>(b));
}

}  // namespace qrn
