// The password file passwd.qrnuser and the in-memory password table over it.
//
// The file is a run of 128-byte records with no header: the product user name in lower case
// (NUL-terminated, at most 63 characters) and the password text (NUL-terminated when shorter than
// 64 characters). It lives in QRN_PASSWD_DIR, else QRN_CONFDIR. The table loads it on first use
// and again when the file changes; a save writes the whole table through an owner-only ".tmp"
// file that is flushed to disk and then renamed over the file, keeping a ".bak" copy until the
// rename succeeded.
//
// No lock: one thread at a time uses the table. Two processes that load, change and save race,
// and the last save wins; entries set and not yet saved are lost when the file changes under them.
#pragma once

#include <cstdio>

namespace qrn {

// One record of passwd.qrnuser.
struct passwdFileRecord {
    char user[64];
    char passwd[64];
};

// (Re)loads the file into the table: 0 (also when the file does not exist), or -1 with qnerrno
// 25 (no directory configured), 80 (the file cannot be opened) or 98 (memory).
int loadPassword();
// Writes the table to the file: 0, or an error code (also in qnerrno): 25 nothing loaded, 80 a
// file operation failed, 98 memory, 149 the disk is full, or the Windows error of a failed write.
// Ends the change that setPassToTab or removePassFromTab began: the table's lock ("<file>.lock"),
// which they take, is given back here whatever the result; another process waits for it (at most
// 30 s, then 80).
int savePassword();
// A malloc copy (65 bytes, NUL-terminated) of the user's password text, which the caller frees;
// NULL with qnerrno 80 (load failed), 119 (no entry) or 98.
char *getPassFromTab(const char *user);
// Adds or replaces the user's entry with the text (at most 64 characters; the rest of the field
// is zeroed). Does not write the file. Takes the table's lock (kept until savePassword) and, when
// it was not held, loads the file again first, so that no other process's change is lost. 0, or
// -1 with qnerrno 3 (a NULL or longer text), 80 or 98.
int setPassToTab(const char *user, const char *text);
// Removes the user's entry, under the lock as setPassToTab: 0, or -1 with qnerrno 119 (no
// entry) or 80.
int removePassFromTab(const char *user);
// 1 when the table reflects the file (also when nothing was loaded or the file cannot be
// examined), 0 when the file changed since it was loaded.
int isPasswdTabCurrent();
// Creates a file that only the calling account may read or write and returns it open for binary
// writing; NULL (logged) on failure. The file is always created new: an existing name (a file, a
// link) is refused and nothing is written through it.
FILE *secureFile(const char *path);
// Moves `from` over `to`, keeping `to` as "<to>.bak" until the move succeeded: 0, or 80 (98 for
// memory), also in qnerrno.
int saferename(const char *from, const char *to);

}  // namespace qrn
