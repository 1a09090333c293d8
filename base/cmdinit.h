// Start-up helpers of the product's commands: the command log from the configuration, a block
// of reserved sockets in fixed slots, the audit line of a command, the set-user-id dispatcher
// and the test of whether a descriptor belongs to the library.
#pragma once

namespace qrn {

// The first reserved socket slot and the size of the slot table.
inline constexpr int RESERVED_SOCK_FIRST = 20;
inline constexpr int RESERVED_SOCK_SLOTS = RESERVED_SOCK_FIRST + 256;

// 1 for the commands that _qn_initdebug names privileged, else 0.
extern int qnPrivilegedCmd;
// The number of reserved sockets (slots RESERVED_SOCK_FIRST on), and the socket per slot
// (-1 when none).
extern int qnReservedSockCount;
extern int qnReservedSocks[RESERVED_SOCK_SLOTS];

// Opens the command log from QRN_DEBUG_CMD, QRN_TIME_CMD, QRN_CMD_LOGDIR, QRN_CMD_LOG_MASK and
// QRN_LOG_MASK under the last component of cmdPath ("qncmd" for NULL; a ".exe" ending is cut off
// in cmdPath itself) and sets the privileged-command flag for qnadmin (and, without QRN_AUTH,
// qnrun, qngrun, qnmakerm and ch). 0, or -1 when the configuration could not be read.
int _qn_initdebug(char *cmdPath);
// Reserves n sockets (1 to 256, else 15) of the load daemon's family in the slots from 20 on:
// the number made, or -1 when none could be made.
int opensocks_(int n);
// 1 when fd is the socket of a load-daemon client channel, a socket recorded in the host/socket
// index, or (for a privileged command) a reserved socket; else 0.
int isLibrarySocket(int fd);

// The set-user-id routines qrnSetXUid dispatches to.
using qrnXUidRoutine = void (*)();
qrnXUidRoutine qrnSetUidRoutine();
qrnXUidRoutine qrnSetEuidRoutine();
qrnXUidRoutine qrnSetReuidRoutine();
// Calls the routine named by `routine` (one of the three above): setuid(uid), seteuid(euid) or
// setreuid(uid, euid), and returns its result; 0 for any other routine. The two unnamed words
// are not read.
int qrnSetXUid(int, int uid, int euid, int, qrnXUidRoutine routine);
// When QRN_MLS_LOG begins with 'y' or 'Y', hands the system log the command line with the
// caller's product user name at LOG_INFO.
void qrnExecLog(const char *cmdLine);
// routine(a, b).
int callWithTwoArgs(int a, int b, int (*routine)(int, int));

}  // namespace qrn
