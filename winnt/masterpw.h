// Password texts kept by the master: fetching, checking, storing and removing them through the
// load daemons of the master candidates, and the session password prompt.
//
// The candidates are the names of TAV_MASTER_LIST when it is set, else of QRN_MASTER_LIST; they
// are asked from the last to the first. Every user name travels in "domain\user" form. The texts
// travel as the load daemon's password requests carry them (27 get, 28 check, 29 remove, 31
// store): enciphered, but with the default keys as good as clear, and request 27 carries no
// authentication. The daemons must decide who may have a text.
//
// One thread at a time: the candidate list is built once, without a lock.
#pragma once

namespace qrn {

// The master candidates and their number in *count (built on the first call and kept for the
// life of the process); NULL when neither key is set, when the value names no host, or when
// memory runs out (qnerrno 98).
char **getMasterCandHosts(int *count);
// Writes the user name in "domain\user" form into buf (len bytes, always NUL-terminated at
// len - 1): a name that holds a backslash as it is, else the Windows domain and account of the
// product user, or the name as it is when it has none. 0, or -1 when the name had to be cut.
int formDomainUserName(const char *user, char *buf, int len);
// 0 when the password that `text` enciphers is right for the user; else the qnerrno value it
// leaves: 25 no master candidates configured, 10 no Windows server answered, 12 a time-out,
// 118 the password is wrong, 119 the user has no entry, 129 the host types of
// QRN_WINDOWS_HOST_TYPES are unknown to the cluster, 98 memory, or the host query's error.
int checkPassword(const char *user, const char *text);
// 0 when a master candidate stored newText for the user; -1 (qnerrno 25 when no candidates are
// configured) or the host query's qnerrno otherwise.
int updatePassword(const char *user, const char *newText, const char *oldText);
// The user's stored password text from the master candidates: a malloc'd 65-byte buffer the
// caller zeroes and frees; NULL when there is none (qnerrno 119 when the user has no entry) or
// it cannot be had.
char *getPassword(const char *user);
// 0 when a master candidate removed the user's entry, else -1 (qnerrno 119 when it had none).
int removePassword(const char *user);
// The caller's Windows password into buf (len bytes): the stored one when it is still right,
// else asked for on the terminal (echo off) and stored. 0, or 1 after a message on the error
// stream (buf is then cleared).
int promptJobSessionPasswd(char *buf, int len);
// The caller's product user name into buf: 0, or -1 when buf is NULL, len is below 1 or the name
// cannot be had.
int getCallerQRNUser(char *buf, int len);
// Sleeps between 0 and 1000 milliseconds.
void randomDelay();

}  // namespace qrn
