// Task lists: which programs should run remotely (each with an optional resource requirement)
// and which must run locally. Read from "<QRN_CONFDIR>/qrn.task", "<QRN_CONFDIR>/qrn.task.
// <cluster>" and the user's "<HOMEDRIVE><HOMEPATH>/.qrntask" into two process-wide tables, edited
// in memory, listed and written back. An entry text is a name, or a name, the separator (the
// first character of QRN_TRS, else '/') and a resource requirement. One thread at a time.
#pragma once

#include <cstddef>

#include "base/hash.h"

namespace qrn {

// Keys are task names; values are the requirement texts (or NULL). Each table owns both.
extern HashTab remoteTaskTable;
extern HashTab localTaskTable;

// (Re)loads both tables from the files that exist. 0, or -1 with qnerrno 9 when none could be
// read (or with the configuration's error).
int initTaskLists(const char *cluster);
// Reads one task file into the tables; with recordDeletions, a "-" name that is not there goes
// into the matching deleted table (which may then not be NULL). 0, or -1 with qnerrno 69 or 107
// (cannot open), 9 (bad Begin line, end of file inside a section) or 21 (bad entry or End line).
int readTaskFile(const char *path, HashTab *deletedLocal, HashTab *deletedRemote, HashTab *local,
                 HashTab *remote, int recordDeletions);
// Writes the four tables in the task file form (sorted). 0, or -1 with qnerrno 69 or 107.
int writeTaskFile(const char *path, HashTab *deletedLocal, HashTab *deletedRemote, HashTab *local,
                  HashTab *remote);

// 1 when the task is eligible to run remotely, else 0. Mode 2: every task not listed as local;
// other modes: a task in the remote list. The name looked up is the task as given when QRN_TRS
// is set, else the part after its last '/'. With resReq: when *resReq is NULL it receives a heap
// copy of the task's requirement (the caller frees it); otherwise *resReq is a buffer of size
// bytes that is emptied and receives the requirement when it fits (else it stays empty and
// qnerrno is 3).
int taskEligibleInCluster(const char *task, char **resReq, std::size_t size, const char *cluster,
                          int mode);
int taskEligible(const char *task, char **resReq, std::size_t size, int mode);
// A heap copy of the task's requirement (the caller frees it); NULL when the task is not in the
// remote list or has none.
char *getTaskResReq(const char *task);

// Adds an entry. A remote entry's requirement must pass the load daemon's check. Names the task
// file could not give back (empty, holding '"', a line end, a backslash or '#', or for local
// names a blank) are refused with qnerrno 3. 0 or -1.
int insertRemoteTask(const char *entry);
int insertLocalTask(const char *entry);
// Removes a name (the part before the separator). 0, or -1 with qnerrno 3 when it is absent.
int deleteRemoteTask(const char *name);
int deleteLocalTask(const char *name);
// The entry texts in a process-wide NULL-ended array (replaced by the next listing), sorted with
// sort set; the number of entries, 0 for an empty list (*list then untouched), -1 when the lists
// cannot be loaded.
int listRemoteTasks(char ***list, int sort);
int listLocalTasks(char ***list, int sort);

// Sets the entry of the name before the first separator; the text after it (when not empty)
// becomes its requirement. 0, or -1 with qnerrno 23.
int putTaskEntry(HashTab *table, const char *entry);
// Removes the entry of the name before the first separator. 0, or -1 with qnerrno 3.
int deleteTaskEntry(HashTab *table, const char *entry);
// The listing of a table (see listRemoteTasks): the entry count, 0 when empty or out of memory.
int listTaskTable(HashTab *table, int sort, char ***list);
// Appends text to *buf (*size bytes, *used of them used, a NUL after them), growing it to
// 2 x size + length when the text and its NUL would not fit. 0, or -1 when memory runs out.
int appendTaskListBuf(char **buf, std::size_t *size, std::size_t *used, const char *text);
// strcmp order of two entry texts, for qsort over char * elements.
int cmpTaskNames(const void *a, const void *b);

}  // namespace qrn
