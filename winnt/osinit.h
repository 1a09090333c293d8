// Start-up of the Windows layer and the small operating-system helpers around it.
#pragma once

#include <cstdio>

#include "plat/sync.h"

namespace qrn {

// Starts the layer once: Winsock 2.2, the channel table, the process manager's table (its
// thread starts with its first work), COM and the version check. 0 when ready (at once on every
// later call); -1 with qnerrno set (7 Winsock, 23 channel table, the process manager's code) or,
// for COM and version failures, a message on the error stream. A failed call may be repeated.
int osInit_();
// The timing divisor osInit_ took.
int getOsTimeDivisor_();
// The user's stored enciphered password text from passwd.qrnuser: a malloc'd 65-byte string the
// caller frees; "" when the file holds no record for the user; NULL when the file cannot be
// opened or read (after 10 one-second retries) or memory runs out.
char *getQRNUserPass_(const char *user);
// Stores the Windows version in the non-NULL arguments: 0, or the Windows error (logged).
int getVerInfo(int *major, int *minor);
// Enables the four service privileges in the process token, logging each failure; returns 0.
int procEnablePriv_();
// 1 when the named privilege was enabled, else 0.
int EnablePrivilege(const char *name);
// Gives a window station or desktop a NULL access list: 1, or 0 (logged).
int setObjAllAccess(plat::HANDLE object);
// setObjAllAccess on the process window station and the thread's desktop: 1 when both succeed.
int setWinStaDesktopAllAccess();
// Opens or creates the desktop "QRNROXDESKTOP" and keeps it open; its name (static), or NULL.
char *getRoxDesktop();
// The two strings another process handed over in a named shared section (its name from
// QRN_HANDED_SECTION, by default the built-in one): 0 with pointers into the view, which stays
// mapped for the life of the process; -1 when the section cannot be opened or mapped or either
// string does not end inside the 4096-byte view. Later calls give the same pointers.
int getHandedStrings(char **first, char **second);
// 1 when the handle is a socket, else 0.
int isSocket_(plat::HANDLE h);
// A read stream on the standard output and error of a new hidden child, or NULL with qnerrno.
FILE *procPopen_(const char *cmdLine);
// Closes the stream and returns the child's exit code at that moment (259 while it runs, -1
// when unknown).
int procPclose_(FILE *stream);
// Terminates a process with exit code 1 (logged).
void killSimpleProcess_(int pid);
// 0 when the process exists and still runs, else -1.
int isProcessAlive_(int pid);
// 1 on Windows 6.0 workstation, else 0.
int isVistaWorkstation_();
// A static copy of path (at most 1024 characters) with every '/' turned into '\'.
char *slashToBackslash(const char *path);
// The same in place over at most the first 4096 characters; returns path.
char *slashToBackslashInPlace(char *path);
// HOMEDRIVE followed by HOMEPATH (static), or NULL when either is unset.
char *getEnvHomeDir();
void initCritSec_(plat::CRITICAL_SECTION *cs);
void enterCritSec_(plat::CRITICAL_SECTION *cs);
void leaveCritSec_(plat::CRITICAL_SECTION *cs);
// Logs "<fn>() failed with error <code>: <text>" for the last Windows error (LC_TRACE).
void logLastWinError(const char *fn);
// With TAV_CONTAINER_ID set, lets processes leave the container job object
// "Global\<prefix>_<id>" silently; failures set qnerrno 86 and are logged.
void setJobObjChildBreak(const char *prefix);

}  // namespace qrn
