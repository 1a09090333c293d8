// Live reconfiguration: history records. Each request group gets a record holding a copy of
// the request, who asked and when, and one change entry per applied request; finished records
// go to the host's history writer.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "base/log.h"
#include "base/nomem.h"
#include "base/strutil.h"
#include "conf/live.h"

namespace qrn {

namespace {

// Circular list that owns the records; a walk ends when it is back at the list head itself.
// LiC_recordReq appends a record, LiC_logHistory adds entries to it, LiC_setHistRecordStatus notes
// the outcome, and LiC_flushHistRecords writes and frees it.
List *g_records = nullptr;
// 0 while nothing is wrong, 1 after the writer failed, 2 when an existing history file can't be
// written.
int g_histFail = 0;
// Set once the record returned by LiC_getCurHistRecord has a final state, so the next call moves
// on to its successor. One flag serves all walks, so two of them can't be interleaved.
int g_cursorFlag = 0;

// The casts between list entries and records need links to stay the first member of
// LiC_histRecord.
void freeRecordFn(ListEntry *e) {
    LiC_freeHistRecord(reinterpret_cast<LiC_histRecord *>(e));
}

bool isNameKey(const char *key) {
    return key && std::strstr(key, "NAME") != nullptr;
}

}  // namespace

List *LiC_getHistRecordList() {
    return g_records;
}

void LiC_lockHistRecords() {}
void LiC_unlockHistRecords() {}

int LiC_initHistRecords(const char *listName) {
    // Starting again frees the old records, so pointers from earlier LiC_recordReq calls are dead
    // afterwards.
    if (g_records) listDestroy(g_records, freeRecordFn);
    g_records = listCreate(listName);
    return g_records ? 0 : -1;
}

void LiC_freeHistRecords() {
    if (g_records) listDestroy(g_records, freeRecordFn);
    g_records = nullptr;
}

// Appends a record with its own copy of the request. The list keeps ownership of the returned
// pointer, which is valid until the record is removed or flushed.
LiC_histRecord *LiC_recordReq(const LiveConfReq *req) {
    static const char fn[] = "LiC_recordReq";
    if (req == nullptr || g_records == nullptr) return nullptr;
    auto *rec = static_cast<LiC_histRecord *>(std::calloc(1, sizeof(LiC_histRecord)));
    if (rec) rec->req = copyLiveConfReq(req);
    if (rec == nullptr || rec->req == nullptr) {
        std::free(rec);
        LiC_log(LOG_ERR, "%s: %s() failed.", fn, "calloc");
        return nullptr;
    }
    LiC_lockHistRecords();
    listAddEntryBack(g_records, &rec->links);
    LiC_unlockHistRecords();
    return rec;
}

// Steps through the records as the host reports results: a null record starts at the front, and a
// given record comes back again until it has received a final state. With hostReq[8] equal to 2,
// the first record is marked failed and returned; passing it in again yields the second one, or
// null at the end.
LiC_histRecord *LiC_getCurHistRecord(LiC_histRecord *record, const int *hostReq) {
    LiC_histRecord *cur = record;
    if (cur == nullptr) {
        cur =
            g_records ? reinterpret_cast<LiC_histRecord *>(listGetFrontEntry(g_records)) : nullptr;
        g_cursorFlag = 0;
    } else if (g_cursorFlag) {
        ListEntry *next = cur->links.forw;
        cur = next == g_records ? nullptr : reinterpret_cast<LiC_histRecord *>(next);
        g_cursorFlag = 0;
    }
    if (hostReq && cur) {
        int state = hostReq[8];
        if (state == 1 || state == 2 || state == 4 || state == 5) {
            g_cursorFlag = 1;
            LiC_setHistRecordStatus(cur, state);
        }
    }
    return cur;
}

int LiC_setKeyValues(char **text, const char *key, const char *value) {
    static const char fn[] = "LiC_setKeyValues";
    if (text == nullptr || key == nullptr || value == nullptr) return -1;
    // Measured and joined in place: the text grows once, or stays as it was.
    const char *sep = *text && **text ? "; " : "";
    size_t old = *text ? std::strlen(*text) : 0;
    // For "A=1" plus key B and value 2, old is 3 and add is 2 + 1 + 1 + 1 = 5, so 9 bytes hold
    // "A=1; B=2" and its terminator.
    size_t add = std::strlen(sep) + std::strlen(key) + 1 + std::strlen(value);
    // On failure realloc leaves the old block alone, so the caller's text stays valid and still
    // has to be freed by the caller.
    char *grown = static_cast<char *>(std::realloc(*text, old + add + 1));
    if (grown == nullptr) {
        LiC_log(LOG_ERR, "%s: %s() failed.", fn, "realloc");
        return -1;
    }
    std::snprintf(grown + old, add + 1, "%s%s=%s", sep, key, value);
    *text = grown;
    return 0;
}

namespace {

char *queryItemAttrValue4Hist(int objectType, const char *identity, const char *key) {
    static const char fn[] = "LiC_queryItemAttrValue4Hist";
    int notFound = 0;
    std::unique_ptr<char, void (*)(void *)> hold(
        LiC_queryItemAttrValue(objectType, identity, key, &notFound), std::free);
    const char *v = hold.get();
    if (v == nullptr) return nullptr;
    // Continuation sequences go: a backslash and the white space after it.
    std::string out;
    for (const char *p = v; *p; ++p) {
        auto ws = [](char c) {
            return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
        };
        if (*p == '\\' && ws(p[1])) {
            ++p;
            while (*p && ws(*p)) ++p;
            // Steps back because the loop's own ++p follows. It also keeps the loop from running
            // past the terminator when the white space ends the value.
            --p;
            continue;
        }
        out += *p;
    }
    char *copy = putstr_(out.c_str());
    if (copy == nullptr) LiC_log(LOG_ERR, "%s: %s() failed.", fn, "calloc");
    return copy;
}

}  // namespace

// The caller frees the result. Null means no value or no memory; noThrow is needed because
// building the std::string can throw.
char *LiC_queryItemAttrValue4Hist(int objectType, const char *identity, const char *key) {
    return noThrow([&] { return queryItemAttrValue4Hist(objectType, identity, key); },
                   [] { return static_cast<char *>(nullptr); });
}

// Adds one change entry to the given record, or to the front record when none is given. The key
// values are mostly read back from the live configuration, so the entry shows the state after the
// change, not the words of the request.
int LiC_logHistory(LiC_histRecord *record, const LiveConfReq *req, const LiC_keyValue *keys,
                   time_t when, const char *user) {
    static const char fn[] = "LiC_logHistory";
    LiC_histRecord *rec = record;
    if (rec == nullptr && g_records)
        rec = reinterpret_cast<LiC_histRecord *>(listGetFrontEntry(g_records));
    if (rec == nullptr || req == nullptr) {
        LiC_log(LOG_ERR, "%s: no history record for the request", fn);
        return -1;
    }
    // The entry is made whole before it joins the record: a memory failure leaves no half entry
    // for the writer, and marks the record.
    LiC_histEntry ent = {};
    auto fail = [&](const char *what) {
        LiC_freeHistEntry(&ent);
        rec->status |= LIC_HIST_MARKED;
        if (what) LiC_log(LOG_ERR, "%s: %s() failed.", fn, what);
        return -1;
    };
    ent.objectType = req->objectType;
    ent.identity = putstr_(req->identity);
    // Member changes are logged as updates, since the entry holds the key's whole resulting value
    // and not just the members that were named.
    ent.action =
        (req->action == LIC_ADDMEMBER || req->action == LIC_RMMEMBER) ? LIC_UPDATE : req->action;
    ent.keyValue = putstr_("");
    if (ent.identity == nullptr || ent.keyValue == nullptr) return fail("calloc");
    for (const LiC_keyValue *k = keys; k && k->key; ++k) {
        if (k->value == nullptr) continue;
        // Except on creation, keys containing NAME are left out; the entry's identity already
        // tells which object changed.
        if (req->action != LIC_CREATE && isNameKey(k->key)) continue;
        char *value = nullptr;
        // For this type a creation is logged from the request itself, with "-" for an empty value.
        // Otherwise the live value is used, with "-" when the query gives none.
        if (req->action == LIC_CREATE && req->objectType == 14) {
            value = putstr_(*k->value ? k->value : "-");
        } else {
            value = LiC_queryItemAttrValue4Hist(req->objectType, req->identity, k->key);
            if (value == nullptr) value = putstr_("-");
        }
        int rc = value ? LiC_setKeyValues(&ent.keyValue, k->key, value) : -1;
        std::free(value);
        if (rc != 0) return fail(value ? nullptr : "calloc");
    }
    LiC_objectConf *conf = LiC_getObjectConf(req->objectType);
    if (conf == nullptr) {
        LiC_setPersistFailFlag(1, nullptr);
        return fail("LiC_getObjectConf");
    }
    ent.fileName = putstr_(conf->fileName);
    char *user2 = nullptr;
    // The first non-empty user stays with the record; later entries don't replace it.
    bool takeUser = user && *user && (rec->user == nullptr || *rec->user == '\0');
    if (ent.fileName == nullptr || (takeUser && (user2 = putstr_(user)) == nullptr))
        return fail("calloc");
    // The last step that can fail. If it does, rec->entries still points to the old array and the
    // record keeps its earlier entries.
    auto *grown = static_cast<LiC_histEntry *>(
        std::realloc(rec->entries, (static_cast<size_t>(rec->count) + 1) * sizeof(LiC_histEntry)));
    if (grown == nullptr) {
        std::free(user2);
        return fail("realloc");
    }
    rec->entries = grown;
    // A shallow copy: the record now owns the three strings, so ent must not be freed after this.
    rec->entries[rec->count++] = ent;
    if (when > rec->time) rec->time = when;
    if (takeUser) {
        std::free(rec->user);
        rec->user = user2;
    }
    return 0;
}

// Bits are only added: 1 and 4 mean done, 2 and 5 failed. A record that gets both kinds reads as
// failed in LiC_getHistRecordStatus.
void LiC_setHistRecordStatus(LiC_histRecord *record, int state) {
    if (record == nullptr) return;
    if (state == 2 || state == 5) record->status |= LIC_HIST_FAILED;
    if (state == 1 || state == 4) record->status |= LIC_HIST_DONE;
}

int LiC_getHistRecordStatus(const LiC_histRecord *record) {
    if (record == nullptr) return -1;
    if (record->status & LIC_HIST_FAILED) return 2;
    if (record->status & LIC_HIST_DONE) return 1;
    return -1;
}

// A marked record has a non-zero status, so a full flush removes it, but doesn't write it unless
// it is also done or failed.
void LiC_markHistFailed(LiC_histRecord *record, LiC_histRecord **group, int count) {
    if (record) record->status |= LIC_HIST_MARKED;
    for (int i = 0; group && i < count; ++i)
        if (group[i]) group[i]->status |= LIC_HIST_MARKED;
}

// With all == 0 just the front record is written and removed, whatever its status and even if the
// writer fails. Otherwise the whole list is walked.
int LiC_flushHistRecords(int all) {
    LiC_histWriterFn writer = LiC_getHistWriter();
    auto call = [&](LiC_histRecord *r) {
        return writer(r->req, r->user ? r->user : "", r->time, LiC_getHistTag(), r->entries,
                      r->count, LiC_getHistRecordStatus(r));
    };
    if (!all) {
        LiC_histRecord *rec = LiC_getCurHistRecord(nullptr, nullptr);
        if (rec) {
            if (writer && call(rec) < 0) LiC_setHistFailFlag(1);
            LiC_removeHistRecord(rec);
        }
    } else if (g_records) {
        ListEntry *e = g_records->forw;
        while (e != g_records) {
            auto *rec = reinterpret_cast<LiC_histRecord *>(e);
            // Advance first, since the record may be freed below.
            e = e->forw;
            // A record without an outcome is still pending and stays, unless the persist failure
            // flag is set.
            if (rec->status == 0 && LiC_getPersistFailFlag() == 0) continue;
            if ((rec->status & (LIC_HIST_DONE | LIC_HIST_FAILED)) && writer && call(rec) < 0) {
                LiC_setHistFailFlag(1);
                // The record that could not be written and those after it stay in the list.
                break;
            }
            LiC_removeHistRecord(rec);
        }
    }
    // Any failure flag already set, including 2 from LiC_checkHistFile, makes the flush report -1.
    return g_histFail ? -1 : 0;
}

void LiC_removeHistRecord(LiC_histRecord *record) {
    if (record == nullptr || g_records == nullptr) return;
    LiC_lockHistRecords();
    listRemoveEntry(g_records, &record->links);
    LiC_unlockHistRecords();
    LiC_freeHistRecord(record);
}

// LiC_recordReq appends at the back, so this takes away the newest record.
void LiC_dropLastHistRecord() {
    if (g_records == nullptr) return;
    ListEntry *back = listGetBackEntry(g_records);
    if (back) LiC_removeHistRecord(reinterpret_cast<LiC_histRecord *>(back));
}

// Frees the strings but not the entry, which lives in the record's array or on the stack of
// LiC_logHistory.
void LiC_freeHistEntry(LiC_histEntry *entry) {
    if (entry == nullptr) return;
    std::free(entry->identity);
    std::free(entry->keyValue);
    std::free(entry->fileName);
    entry->identity = entry->keyValue = entry->fileName = nullptr;
}

void LiC_freeHistRecord(LiC_histRecord *record) {
    if (record == nullptr) return;
    freeLiveConfReq(record->req);
    for (int i = 0; i < record->count; ++i) LiC_freeHistEntry(&record->entries[i]);
    std::free(record->entries);
    std::free(record->user);
    std::free(record);
}

// A file that doesn't exist yet is no failure. Every outcome but an unwritable file resets the
// flag to 0, also after a failed write.
void LiC_checkHistFile(const char *path) {
    if (path == nullptr || *path == '\0') return;
    LiC_lock();
    if (LiC_fileExist(path) && !LiC_fileWritable(path))
        LiC_setHistFailFlag(2);
    else
        LiC_setHistFailFlag(0);
    LiC_unlock();
}

int LiC_getHistFailFlag() {
    return g_histFail;
}

void LiC_setHistFailFlag(int flag) {
    if (LiC_debugOn()) LiC_log(LOG_DEBUG, "Set history fail flag %d->%d", g_histFail, flag);
    g_histFail = flag;
}

void LiC_getHistFailMsg(char *buf, int size, const char *path) {
    if (buf == nullptr || size < 1 || path == nullptr) return;
    size_t n = static_cast<size_t>(size);
    if (g_histFail == 1)
        std::snprintf(buf, n, "%s",
                      "Live reconfiguration disabled because of history recording failure.");
    else if (g_histFail == 2)
        std::snprintf(buf, n, "Live reconfiguration cannot access history file <%s>", path);
    else
        buf[0] = '\0';
}

}  // namespace qrn
