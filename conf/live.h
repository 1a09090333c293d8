// Live reconfiguration: a host daemon (the load daemon or the master batch daemon) feeds the
// library its configuration files and hands it requests (add or remove members, update keys,
// create or delete objects). The library keeps every file as a line list, every configuration
// object as an item of one item table, writes changed files to a working directory with a ".bak"
// copy of each source file, keeps a control sum per file to notice changes made behind its back,
// and a history record per request for the host's history writer. It takes no lock of its own:
// the host's lock and unlock callbacks bracket every file access, and the host calls it from one
// thread at a time.
#pragma once

#include <sys/stat.h>

#include <ctime>
#include <string>

#include "base/condconf.h"
#include "base/hash.h"
#include "base/list.h"
#include "winnt/auth.h"

namespace qrn {

// ---- requests and key lists
// ----------------------------------------------------------------------

// Actions of a request.
inline constexpr int LIC_ADDMEMBER = 0;
inline constexpr int LIC_RMMEMBER = 1;
inline constexpr int LIC_UPDATE = 2;
inline constexpr int LIC_CREATE = 3;
inline constexpr int LIC_DELETE = 4;
inline constexpr int LIC_DELETE2 = 5;  // looked up (and done) as a delete
inline constexpr int LIC_DISABLE = 6;

inline constexpr int LIC_NAME_MAX = 4352;  // item names and key buffers
inline constexpr int LIC_MSG_SIZE = 4096;  // the persist message and the host's message buffers
inline constexpr int LIC_ITEM_BUCKETS = 10949;
inline constexpr int LIC_HIST_TAG_MAX = 11;

// One request; the host fills it, the library copies it for history.
struct LiveConfReq {
    int action;
    int objectType;
    char *identity;
    char *keyValue;  // the key=value text as the host received it
    char *comments;
    int seqNum;  // logged only
};

// One row of a key list; the list ends with a row whose key is NULL. A NULL value means the key is
// given without a value; flag is copied and never read.
struct LiC_keyValue {
    char *key;
    char *value;
    int flag;
};

// ---- the file model
// ---------------------------------------------------------------------------------

// Line entry types.
inline constexpr int LIC_LINE_COMMENT = 0;
inline constexpr int LIC_LINE_EMPTY = 1;
inline constexpr int LIC_LINE_SECTION = 2;
inline constexpr int LIC_LINE_BEGIN = 3;
inline constexpr int LIC_LINE_TITLE = 4;
inline constexpr int LIC_LINE_ITEM = 5;
inline constexpr int LIC_LINE_END = 6;
inline constexpr int LIC_LINE_INACTIVE = 7;

// Element types.
inline constexpr int LIC_EL_BLANKS = 1;
inline constexpr int LIC_EL_TABS = 2;
inline constexpr int LIC_EL_CONT = 3;     // continuation backslash
inline constexpr int LIC_EL_COMMENT = 4;  // '#' to the end of the line, without the line feed
inline constexpr int LIC_EL_BRACKET = 5;  // "(" "[" ")" "]" inside a nested list
inline constexpr int LIC_EL_LF = 6;
inline constexpr int LIC_EL_EQUAL = 8;  // '=' of a horizontal section
inline constexpr int LIC_EL_WORD = 9;   // title word; word or group inside a nested list
inline constexpr int LIC_EL_KEY = 10;   // first word or group of a horizontal logical line
inline constexpr int LIC_EL_VALUE = 11;

struct LiC_sectionEntry;

// One line of a file. text is the line (ending with a line feed; continuation lines inside it)
// for types 0, 1, 3, 4, 6, 7; the item key for 5; NULL for 2, whose section is `section`.
struct LiC_lineEntry {
    ListEntry links;
    int type;
    char *text;
    LiC_sectionEntry *section;
};

// A Begin/End section. Its line list holds Begin, comment, empty, title, item and End lines in
// file order.
struct LiC_sectionEntry {
    char *name;       // the second word of the Begin line
    char kind;        // 'H' or 'V'
    List *titleList;  // elements of the title line (vertical only), else NULL
    List *lineList;
    int itemCount;   // line entries of type 5
    int titleCount;  // title words
    List *fileLineList;
    LiC_lineEntry *ownLine;  // its type-2 entry in the file's line list
};

// One element of an item or title. A group (isList 1) holds its nested list in `list`: the
// opening bracket, the inner elements, the closing bracket; its text is NULL.
struct LiC_element {
    ListEntry links;
    int type;
    char *title;  // the column title of a vertical value, else NULL
    char *text;
    List *list;
    int isList;
};

// A configuration object: its section, its line entry and its elements ("itemInfoList").
struct LiC_itemInfo {
    LiC_sectionEntry *section;
    LiC_lineEntry *line;
    List *elements;
};

// One registered configuration file. The fields after lineList are the library's own.
struct LiC_lineListReg {
    ListEntry links;
    int fileId;
    List *lineList;
    int timeBased;
    // reading state
    int crlf;        // 1: lines end with CR LF in the file (CR dropped in the model)
    int noFinalLf;   // 1: the file's last line has no line feed
    int incomplete;  // 1: the model cannot reproduce the file; write-back is refused
    int fed;         // 1: the file was fed (an empty file too); a file never fed is not written
    char *pending;   // the logical line being joined, or NULL
    int pendingFlag;
    int inSection;
    List *sectionLines;  // "sectionOrgLineList": pending lines of the open section
    int titleCandidate;
};

// The configuration of one object type (allocated by the host with malloc; the library frees it
// and its two texts at clean-up).
struct LiC_objectConf {
    ListEntry links;
    int objectType;
    char *sectionName;
    int fileId;
    char *fileName;  // relative to the working directory
};

// A pending line of an open section.
struct LiC_pendLine {
    ListEntry links;
    char *text;
    int active;
    int type;
};

// The library context, made by LiC_confMappingInit.
struct LiC_context {
    HashTab itemTable;  // "%s@%s" (item name, section name) -> LiC_itemInfo
    List *listOfLineList;
    List *listOfOperationTable;
};

// ---- history
// ------------------------------------------------------------------------------------------

struct LiC_histEntry {
    int objectType;
    char *identity;
    int action;      // addmember and rmmember are recorded as update
    char *keyValue;  // "k=v; k2=v2", the values after the change, "-" for an empty one
    char *fileName;
};

// Status bits of a history record.
inline constexpr int LIC_HIST_MARKED = 1;
inline constexpr int LIC_HIST_DONE = 2;
inline constexpr int LIC_HIST_FAILED = 4;

struct LiC_histRecord {
    ListEntry links;
    time_t time;
    LiveConfReq *req;
    char *user;
    int status;
    int count;
    LiC_histEntry *entries;
};

// ---- callbacks
// ----------------------------------------------------------------------------------------

using LiC_lockFn = void (*)();
// The full path of a configuration file in the configuration directory (host storage, copied at
// once); called with NULL at clean-up.
using LiC_pathFn = const char *(*)(const char *fileName);
// Fills `name` (LIC_NAME_MAX bytes) with a name for a nameless Limit item; 0, or -1.
using LiC_limitNameFn = int (*)(const char *sectionName, int reset, char *name);
// Stores one history record; status 1 done, 2 failed, -1 otherwise. Negative on failure.
using LiC_histWriterFn = int (*)(const LiveConfReq *req, const char *user, time_t when,
                                 const char *tag, const LiC_histEntry *entries, int count,
                                 int status);
// Compares two member texts of a key; 1 when they denote the same member.
using LiC_attrCmpFn = int (*)(const char *a, const char *b);

// ---- state, flags and entry points
// --------------------------------------------------------------------

// Initialises the library for working directory `workDir` and daemon "kod" or "mqd". 0, or -1:
// persist fail flag 1 (memory), 2 (no working directory), or the working-directory check's flag.
// In kod mode the directory is not checked and the result is -1 after a complete set-up.
int LiC_confMappingInit(const char *workDir, const char *daemonName);
// Registrations; each refuses NULL (and, for line lists and object configurations, a call
// before initialisation) with -1.
int LiC_registerLockFuncs(LiC_lockFn lock, LiC_lockFn unlock);
int LiC_registerPathFunc(LiC_pathFn path);
int LiC_registerLimitNameFunc(LiC_limitNameFn generator);
int LiC_registerHistWriter(LiC_histWriterFn writer);
// Registers an empty List (made by the host) for a file; the library fills and owns it.
int LiC_registerLineList(int fileId, List *lineList);
// Registers one object type's configuration; the library owns it from here.
int LiC_registerObjectConf(LiC_objectConf *conf);

// Processes one request in request state `state`: 0 apply inside a group of requests, 1 apply
// and close the history record as done, 3 record history without applying, 4 and 5 close the
// record as done or failed without applying, -1 apply without recording. 0, or -1 when the
// action, the write-back or the history hand-over failed; a failed request leaves the model as it
// was. A request whose identity holds a control character, a key that is empty or holds white
// space, '=' or '#', or a value that LiC_badValueReason refuses is refused before anything is
// applied: -1, no flag, no change entry, and its history record is dropped (or, when earlier
// requests of its group left entries in it, closed as failed).
int LiC_confMappingReq(LiC_keyValue *keys, LiveConfReq *req, int sectionKind, int state);
// Runs the action of a request (action 5 as a delete); 0, or -1.
int LiC_doAction(LiC_keyValue *keys, LiveConfReq *req, int sectionKind);
// 1 when the request's action is supported for its object type; else 0 with a message appended
// to `msg` (LIC_MSG_SIZE bytes) when given.
int LiC_checkObjectActions(const LiveConfReq *req, char *msg);
// The table cell (action 5 read as 4; other actions above 4 unsupported).
int LiC_isActionSupported(int objectType, int action);
// The supported-actions table as a new malloc text (caller frees), or NULL.
char *LiC_getActionsTable(const char *prefix);
const char *LiC_objectTypeName(int objectType);
const char *LiC_actionName(int action, int objectType);

void LiC_disablePersist();
int LiC_isPersistOn();
int LiC_getPersistFailFlag();
// Sets the flag (a disabling flag stays until 0 is set) and rebuilds the message.
void LiC_setPersistFailFlag(int flag, const char *path);
const char *LiC_getPersistFailMsg();
void LiC_setPersistMsg(const char *text);
void LiC_setPersistCheckMode(int mode);
int LiC_getPersistCheckMode();
const char *LiC_getPersistFailReason(int flag);
const char *LiC_getPersistFailAdvice(int flag);
int LiC_isDisablingFlag(int flag);

int LiC_setReqUser(const authRecord *user);
const authRecord *LiC_getReqUser();
void LiC_setReqTime(time_t when);
time_t LiC_getReqTime();
// Keeps at most 11 characters of `tag`.
void LiC_setHistTag(const char *tag);
const char *LiC_getHistTag();
int LiC_getDaemonMode();
const char *LiC_getWorkDir();

// Frees everything the library holds except the history records; clears the flags.
void LiC_cleanup();
LiC_context *LiC_getContext();
void LiC_sleep(float seconds);

// A copy of a key list up to its ending row (`rows` is not trusted), ended by a NULL
// key; NULL when memory runs out. Freed with freeKeyList.
LiC_keyValue *copyKeyList(const LiC_keyValue *keys, int rows);
void freeKeyList(LiC_keyValue *keys);
void freeKeyListValues(LiC_keyValue *keys);
LiveConfReq *copyLiveConfReq(const LiveConfReq *req);
void freeLiveConfReq(LiveConfReq *req);
void dump_liveconfigReq(const LiveConfReq *req);

void LiC_setTimeBased(int fileId);
int LiC_isTimeBased(int fileId);

// Formats a message, logs it (below LOG_DEBUG, or with the live-reconfiguration class on) and
// appends it to `msg` (LIC_MSG_SIZE bytes) after "; ". Nothing without a buffer.
void LiC_appendErrMsg(int level, const char *fn, char *msg, const char *format, ...)
    __attribute__((format(printf, 4, 5)));

// Library-internal: the host callbacks (no-ops while unregistered) and the state the other
// modules of the library read.
void LiC_lock();
void LiC_unlock();
const char *LiC_sourcePath(const char *fileName);
LiC_limitNameFn LiC_getLimitNameFunc();
LiC_histWriterFn LiC_getHistWriter();
int LiC_getLimitNameReset();
void LiC_clearLimitNameReset();
bool LiC_debugOn();
// A library log line; error and warning lines are dropped in persist check mode.
void LiC_log(int level, const char *format, ...) __attribute__((format(printf, 2, 3)));

// ---- the file model
// ----------------------------------------------------------------------------------

// Feeds a file read by the conditional reader: branches are fed as then = active and condition,
// else = active and not condition, next = active; directive lines as comment lines. Stops at the
// first failure (-1). At the end of the walk that started at the file's root, pending lines are
// flushed and the model is checked against the file's bytes; a model that cannot reproduce them
// marks the file incomplete. An empty file (a tree whose root is NULL) is fed with block NULL.
// Marks the file fed. 0 with persistence off.
int LiC_feedConfTree(int fileId, ConfCondFile *cond, ConfBlock *block, int active);
// Takes one physical line of a registered file (without its line feed); 0, or -1.
int LiC_lineListenerFunc(int fileId, const char *line, int active);
// Ends the reading of a file: a pending logical line and an open section are kept as lines.
int LiC_flushFeed(int fileId);
void LiC_stripConditionNames(ConfCondFile *cond);
int LiC_isConditionTrue(const ConfCondFile *cond, const char *name);

// Stores an item under "%s@%s"; the key (new malloc text), or NULL.
char *LiC_putItemToTable(const char *name, const char *sectionName, LiC_itemInfo *item, int fileId);
// Writes a line list to `path` through a temporary file renamed over it; 0, or -1 with the old
// file untouched.
int LiC_writeLineList(const char *path, List *lineList);
// The text a line list, line entry or element prints (new malloc text), or NULL when an item is
// missing or memory runs out.
char *LiC_lineListText(List *lineList);
void LiC_printLineEntry(LiC_lineEntry *entry, FILE *fp);
void LiC_printElement(LiC_element *element, FILE *fp);
void LiC_dumpConf(int fileId);

LiC_objectConf *LiC_getObjectConf(int objectType);
const char *LiC_getSectionName4ObjType(int objectType);
int LiC_getObjectType4Section(const char *sectionName);
LiC_lineListReg *LiC_getLineListReg(int fileId);
List *LiC_getLineList(int fileId);
HashEnt *LiC_findEntryFromHashTbl(int objectType, const char *name);
LiC_itemInfo *LiC_findItem(int objectType, const char *name);
// The name as keyed in a section (the official host name in "Host"), written into `buf`
// (LIC_NAME_MAX bytes); buf, or NULL when it does not fit or memory ran out while the host
// name was looked up.
char *LiC_getKeyID4Section(const char *name, const char *sectionName, char *buf);
LiC_sectionEntry *LiC_getFirstSectionLine(List *lineList);
LiC_element *LiC_findNameLineEnd(List *elements);
LiC_element *LiC_getTitleByIndex(List *titleList, int n);
int LiC_objectExists(const LiveConfReq *req);
int LiC_getSectionKind4Object(const char *name, int objectType);
int LiC_keyExistInItem(const LiveConfReq *req, const char *key);
// The item names of every section of the object type's section name in its file: a new array
// of new texts (*count of them), or NULL.
char **LiC_getKeyList4LinesOfObjectSection(int objectType, int *count);
int LiC_getKeys4LineOfSection(LiC_sectionEntry *section, char ***names, int *count);

// Parses `text` into elements appended to `list`, with the token rules of a section of `kind`
// ('H', 'V', or 'T' for a title line); nested 1 parses the inside of a group. `section` gives
// the column titles of a vertical row; `name` (LIC_NAME_MAX bytes, or NULL) receives the
// item's name. 0, or -1 (the list then holds what was parsed).
int LiC_fillListWithOneItem(const char *text, List *list, LiC_sectionEntry *section, int kind,
                            int nested, char *name);
// Trims blanks, tabs, backspaces, form feeds and parentheses at both ends, in place.
char *LiC_trimValue(char *text);
// The concatenated text of an element list (nested lists expanded), new malloc text or NULL.
char *LiC_elementListText(List *list);

// Constructors: a new element (text copied), or line entry, appended to `list` when given; a
// new section and item. NULL when memory runs out.
LiC_element *LiC_putTempItemEntry(int type, const char *text, List *list);
LiC_lineEntry *LiC_putTempLineEntry(int type, const char *text, List *list);
LiC_sectionEntry *LiC_createTempSection(const char *name, char kind, List *titleList,
                                        List *lineList, int itemCount, List *fileLineList,
                                        LiC_lineEntry *ownLine);
LiC_itemInfo *LiC_createTempItem(LiC_sectionEntry *section, LiC_lineEntry *line, List *elements);
// Destructors.
void LiC_freeElement(LiC_element *element);
void LiC_freeElementList(List *list);
void LiC_freeLineEntry(LiC_lineEntry *entry);
void LiC_freeSection(LiC_sectionEntry *section);
void LiC_freeItem(LiC_itemInfo *item);
void LiC_freeLineListReg(LiC_lineListReg *reg);
void LiC_freeObjectConf(LiC_objectConf *conf);

// ---- file store
// ------------------------------------------------------------------------------------------

struct LiC_controlSum {
    char *fileName;
    struct stat status;
    int backup;
    int workingCopy;
};

// Writes the object type's file to the working directory (its source to "<file>.bak" first,
// once): 0, or -1. Nothing is written when the source or the working copy changed since the
// library last looked (flag 8 with its path) or their status cannot be taken (flag 4); a failed
// write sets flag 5 and leaves the old copy.
int LiC_writeBackConf(LiC_objectConf *conf);
int LiC_backupConf(const char *fileName);
LiC_controlSum *LiC_CreateAConfControlSum(const char *path, const char *fileName, int workingCopy);
void LiC_createAllControlSums();
// Compares every recorded file with its control sum (size, modification time to the
// nanosecond, file identity): -1 with the finding's flag (4 or 8), or 0. A clean check clears
// only a flag 4 that the check itself found; other flags stay.
int LiC_CheckObjectConfControlSum();
int LiC_checkWorkingDir(const char *dir);
int LiC_fileExist(const char *path);
int LiC_fileWritable(const char *path);
int LiC_makeDir(const char *path);
int LiC_makeDirPath(const char *path);
int LiC_probeDir(const char *dir);
// Copies through a temporary file renamed over the target; 0, or -1 with the target untouched.
int LiC_copyFile(const char *from, const char *to);
// Library-internal: the control-sum table's life.
int LiC_initControlSums();
void LiC_freeControlSums();
HashTab *LiC_getControlSumTable();

// Test seam of the store's file calls. `call` is asked before each named call ("open", "write",
// "fsync", "close", "chmod", "rename", "stat", "mkdir", "read", "utime") on a path: 0 lets it
// run, an errno value fails it. `write` is asked before writing n bytes after `done` bytes: it
// returns how many may be written (fewer makes a short write), or -1 with errno set.
struct LiC_fileHooks {
    int (*call)(const char *name, const char *path);
    long (*write)(const char *path, long done, long n);
};
void LiC_setFileHooks(const LiC_fileHooks *hooks);

// ---- history
// ---------------------------------------------------------------------------------------------

int LiC_initHistRecords(const char *listName);
LiC_histRecord *LiC_recordReq(const LiveConfReq *req);
LiC_histRecord *LiC_getCurHistRecord(LiC_histRecord *record, const int *hostReq);
int LiC_logHistory(LiC_histRecord *record, const LiveConfReq *req, const LiC_keyValue *keys,
                   time_t when, const char *user);
void LiC_setHistRecordStatus(LiC_histRecord *record, int state);
int LiC_getHistRecordStatus(const LiC_histRecord *record);
void LiC_markHistFailed(LiC_histRecord *record, LiC_histRecord **group, int count);
int LiC_flushHistRecords(int all);
void LiC_removeHistRecord(LiC_histRecord *record);
void LiC_dropLastHistRecord();
void LiC_freeHistRecord(LiC_histRecord *record);
void LiC_freeHistEntry(LiC_histEntry *entry);
void LiC_checkHistFile(const char *path);
int LiC_getHistFailFlag();
void LiC_setHistFailFlag(int flag);
void LiC_getHistFailMsg(char *buf, int size, const char *path);
char *LiC_queryItemAttrValue4Hist(int objectType, const char *identity, const char *key);
int LiC_setKeyValues(char **text, const char *key, const char *value);
void LiC_lockHistRecords();
void LiC_unlockHistRecords();
List *LiC_getHistRecordList();
// Frees the history list with its records (the host's end; LiC_cleanup leaves them).
void LiC_freeHistRecords();

// ---- undoing a failed request
// A copy of one file's model (its lines and the items of the item table that belong to it).
struct LiC_modelSnapshot;
// The copy, or NULL when memory runs out or the file is not registered.
LiC_modelSnapshot *LiC_saveModel(int fileId);
// Puts the copy back in place of the file's model and frees it: 0, or -1 when the item table
// could not take the items back (the file is then marked incomplete and never written).
int LiC_restoreModel(LiC_modelSnapshot *snap);
void LiC_dropModel(LiC_modelSnapshot *snap);
// Why a request value cannot stand in a file ('#', a control character, a backslash at its end,
// brackets that do not pair up or nest too deeply), or NULL when it can.
const char *LiC_badValueReason(const char *value);

// ---- operations (create, update, delete, members, group order)
// --------------------------------------

// Element ranges below are half-open: from `first` up to, not including, `end` (an element of
// the same list, or the list itself for its end).

// The actions; each 0, or -1 with a LOG_ERR line (LiC_confMappingReq then marks the request
// failed).
int LiC_create(LiC_keyValue *keys, LiveConfReq *req, int sectionKind);
int LiC_Update(LiC_keyValue *keys, LiveConfReq *req);
// Removes the object (a Limit object also its numbered siblings "%s%03d"); an absent object is
// not an error.
int LiC_Delete(LiC_keyValue *keys, LiveConfReq *req);
int LiC_addMember(LiC_keyValue *keys, LiveConfReq *req);
int LiC_RmMember(LiC_keyValue *keys, LiveConfReq *req);

// ---- create
// The vertical section of `sectionName` a new row goes to, searched from the line before `end`
// back to `start` (NULL: the whole list): the existing item's, the last UserGroup, or the best
// scoring by title words. NULL when none.
LiC_sectionEntry *LiC_selectSection4Create(const char *itemKey, List *lineList, ListEntry *start,
                                           ListEntry *end, const char *sectionName,
                                           const LiC_keyValue *keys);
// A row of defaults under `itemKey` in a vertical section (an existing key's row is rewritten in
// place); the item, or NULL.
LiC_itemInfo *LiC_CreateEmptyItemInSection(LiC_sectionEntry *section, const char *itemKey);
// The element list of a new section's item; for a vertical section also its title list and the
// title text (*title, new malloc text). NULL when no row has a value or memory runs out.
List *LiC_createItemInfoFromKeyList(const LiC_keyValue *keys, LiC_sectionEntry *section,
                                    char **title);
// The group "(value)" parsed as inside a section (a word element holding the nested list), or
// NULL when the value does not parse as one group (unbalanced brackets).
LiC_element *LiC_createBracketValue(LiC_sectionEntry *section, const char *value);
// A value element of column `key`: the trimmed value's single word, or its group "(%s)" when it
// is multi-word; NULL when it does not parse or memory runs out.
LiC_element *LiC_newColumnValue(LiC_sectionEntry *section, const char *key, const char *value);
// Moves the first word of a group's nested list into `element`; 0, or -1 when it has none.
int LiC_getFirstValidValue(LiC_element *element, List *list);
// 0 when the trimmed text holds a blank, tab, backspace, form feed or '['; -1 otherwise.
int LiC_isMultiWordValue(const char *text);
// Cuts blanks, tabs, backspaces, form feeds, backslashes and line feeds at both ends, in place.
char *LiC_trimBlanks(char *text);
List *LiC_createEntireSectionLineList(const char *sectionName, const char *itemKey,
                                      const char *title, LiC_lineEntry **itemLine);
// Layout of values in [first, end): blanks between neighbouring values, and with `perLine` > 0
// a line break with `indent` blanks after every perLine-th value. 0, or -1.
int LiC_reformatValueList(List *list, LiC_element *first, ListEntry *end, int perLine, int indent);
// Inserts blank, continuation backslash, line feed and `indent` blanks after `element`; the
// last element inserted, or NULL.
LiC_element *LiC_insertLineBreak(List *list, LiC_element *element, int indent);

// ---- update and delete
int LiC_updateOneKeyInItem(LiC_itemInfo *item, const char *key, const char *value);
int LiC_addNewKeyToSection(LiC_itemInfo *item, const char *key, const char *value);
// The first and last element of a key's value in an item; 0, or -1 when the key has none.
int LiC_findEntryFromItem(LiC_itemInfo *item, const char *key, LiC_element **first,
                          LiC_element **last);
// The key's value text (new malloc text, trimmed) or NULL; *notFound 1 for an empty value.
char *LiC_queryItemAttrValue(int objectType, const char *identity, const char *key, int *notFound);
// Gives a value element the default of its column; 0, or -1.
int LiC_set2DefaultValue(LiC_sectionEntry *section, LiC_element *element, const char *title);
int LiC_isPlaceholderValue(const LiC_element *element);
int LiC_blankChar(char *text, char c);
// Texts of a list, or of the elements first..last (both included); new malloc text or NULL.
char *LiC_getStringFromItemInfoList(List *list);
char *LiC_getStringFromItemInfoEntry(LiC_element *first, LiC_element *last);
int LiC_titleLineHasKey(List *elements, const char *key);
int LiC_calcPopularNumber(ListEntry *first, ListEntry *end);
int LiC_calcIndent(ListEntry *first, ListEntry *end);
int LiC_getListTextLength(List *list);
void LiC_removeElementRange(List *list, ListEntry *first, ListEntry *end,
                            void (*freeFn)(LiC_element *));
void LiC_rmKeyLines(List *elements, const char *key);
int LiC_isValueElement(const LiC_element *element);
int LiC_isBracketValue(const char *key, const LiC_element *element);
void LiC_dropDashValues(List *list);
int LiC_isNameKey(const char *key);
// 1 for GROUP_MEMBER, GROUP_ADMIN and ADMIN.
int LiC_isMembershipKey(const char *key);

// ---- value compare registry
int LiC_registerAttrCmpFunc(int objectType, const char *attr, LiC_attrCmpFn fn);
// "attr@section" in a static buffer, or NULL when longer than LIC_NAME_MAX.
const char *LiC_getAttrCmpKey(int objectType, const char *attr);
LiC_attrCmpFn LiC_findAttrCmpFunc(const char *key);
int LiC_defaultAttrCmp(const char *a, const char *b);
int LiC_cmpMemberValue(const char *key, const char *a, const char *b);
List *LiC_getAttrCmpFuncList();
int LiC_initAttrCmpList();
void LiC_freeAttrCmpList();

// ---- members
int LiC_rmOneKeyInItem(LiC_itemInfo *item, const char *cmpKey, const char *key, const char *values);
// The first member of [first, end) of `list` that matches `element`, or NULL.
LiC_element *LiC_itemInfoListExist(const char *cmpKey, List *list, ListEntry *first, ListEntry *end,
                                   LiC_element *element);
// 0 when both denote the same member (a HostGroup member glued to a group never does when
// `list`, the existing member's list, is given); -1 otherwise.
int LiC_matchMember(const char *cmpKey, LiC_element *existing, LiC_element *element,
                    List *list = nullptr);
int LiC_cmpListText(List *a, List *b);
int LiC_appendMember(List *list, ListEntry *start, ListEntry *end, int perLine, int indent,
                     LiC_element *element);
// Wraps first..last (both included) into a new group value inserted in their place; NULL when
// memory runs out.
LiC_element *LiC_createMuliValueList(List *list, LiC_element *first, LiC_element *last);
// Removes a member with the blanks and the emptied line around it.
void LiC_removeMemberValue(List *list, LiC_element *member);
int LiC_countValues(ListEntry *first, ListEntry *end);

// ---- group order and references
int LiC_orderGroup(const char *groupName, const char *members, int objectType, int checkOnly);
// The host's check before a request: LiC_orderGroup checking only, for kind 'U' (usergroup),
// 'H' (hostgroup), else user.
int LiC_checkGroupOrder(const char *groupName, const char *members, int kind);

struct LiC_groupInfo {
    char *key;
    int visited;
};
int LiC_initGroupInfo(LiC_groupInfo **array, int *count, LiC_sectionEntry *section);
void LiC_dropGroupInfo(LiC_groupInfo *array, int count);
int LiC_findGroupIndex(const LiC_groupInfo *array, int count, const char *key);
int LiC_reOrderGroup(LiC_groupInfo *array, int count, int index, const char *sectionName,
                     const char *members, int checkOnly);
int LiC_orderMember(List *list, ListEntry *first, ListEntry *end, LiC_groupInfo *array, int count,
                    const char *groupKey, const char *sectionName, int checkOnly);
int LiC_shiftGroupBefore(LiC_groupInfo *array, int count, int to, int from);

// A configuration object that refers to a group.
struct LiC_refInfo {
    ListEntry links;
    int objectType;
    char *itemName;
    char *key;  // upper-cased
    char *text;
    char *value;  // the key's current value in the item
};
// The objects referring to a group: a new list ("refList", free with LiC_freeRefInfoList), or
// NULL.
List *LiC_getReferenceInfo(const char *groupName);
void LiC_freeRefInfoList(List *list);
LiC_refInfo *LiC_createTempRefInfoEntry(int objectType, const char *itemName, const char *key,
                                        const char *text, const char *value);
void LiC_freeTempRefInfoEntry(LiC_refInfo *entry);
int LiC_sameRefInfo(const LiC_refInfo *a, const LiC_refInfo *b);
// The four names a reference to the group may use; new malloc texts, NULL on failure.
char **LiC_buildGroupRefVariants(const char *groupName, int *count);
void LiC_dropGroupRefVariants(char **variants, int count);

// Library-internal element helpers.
inline LiC_element *LiC_el(ListEntry *e) {
    return reinterpret_cast<LiC_element *>(e);
}
inline bool LiC_isVal(const LiC_element *e) {
    return e->type == LIC_EL_WORD || e->type == LIC_EL_VALUE;
}
// The text an element prints (a group with its brackets).
std::string LiC_elementText(const LiC_element *e);
void LiC_freeElementEntry(ListEntry *e);

}  // namespace qrn
