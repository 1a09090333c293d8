// The base library's error numbers, their names and their texts, written once: the list expands
// into the names (base/error.h) and into the table of texts (qn_errortext). A code without a
// text of its own has no name and no entry.
#pragma once

// X(name, code, text)
#define QRN_QNE_LIST(X)                                                                            \
    X(QNE_NO_ERR, 0, "Error 0")                                                                    \
    X(QNE_XDR, 1, "XDR operation error")                                                           \
    X(QNE_MSG_SYS, 2, "Failed in sending/receiving a message")                                     \
    X(QNE_BAD_ARGS, 3, "Bad arguments")                                                            \
    X(QNE_NO_MASTER, 4, "Cannot locate master KOD now, try later")                                 \
    X(QNE_KOD_DOWN, 5, "KOD is down; try later")                                                   \
    X(QNE_KOD_PROTOCOL, 6, "KOD protocol error")                                                   \
    X(QNE_SOCK_SYS, 7, "A socket operation has failed")                                            \
    X(QNE_ACCEPT_SYS, 8, "Failed in an accept system call")                                        \
    X(QNE_BAD_TASK_FILE, 9, "Bad QRN task configuration file format")                              \
    X(QNE_NOT_ENOUGH_HOSTS, 10, "Not enough host(s) currently eligible")                           \
    X(QNE_NO_HOST_ELIGIBLE, 11, "No host is eligible")                                             \
    X(QNE_TIMEOUT, 12, "Communication time out")                                                   \
    X(QNE_TIOX_NOT_STARTED, 13, "Tiox has not been started")                                       \
    X(QNE_KOD_PERM_DENIED, 14, "Operation permission denied by KOD")                               \
    X(QNE_KOD_IGNORED, 15, "Operation ignored by KOD")                                             \
    X(QNE_KOD_UNKNOWN_HOST, 16, "Host name not recognizable by KOD")                               \
    X(QNE_HOST_LOCKED, 17, "Host already locked")                                                  \
    X(QNE_HOST_NOT_LOCKED, 18, "Host was not locked")                                              \
    X(QNE_UNKNOWN_MODEL, 19, "Unknown host model")                                                 \
    X(QNE_SIGNAL_SYS, 20, "A signal related system call failed")                                   \
    X(QNE_BAD_RESREQ, 21, "Bad resource requirement syntax")                                       \
    X(QNE_NO_REMOTE_CHILD, 22, "No remote child")                                                  \
    X(QNE_NO_MEM, 23, "Memory allocation failed")                                                  \
    X(QNE_NO_CONF_FILE, 24, "Unable to open file qrn.conf")                                        \
    X(QNE_BAD_CONF_ENV, 25, "Bad configuration environment, something missing in qrn.conf?")       \
    X(QNE_KOD_NOT_SERVICE, 26, "Kod is not a registered service")                                  \
    X(QNE_ROX_NOT_SERVICE, 27, "Rox is not a registered service")                                  \
    X(QNE_ROX_TOO_MANY, 28, "ROX is serving too many connections")                                 \
    X(QNE_BAD_USER, 29, "Bad user ID")                                                             \
    X(QNE_ROOT_REJECTED, 30, "Root user rejected")                                                 \
    X(QNE_USER_PERM_DENIED, 31, "User permission denied")                                          \
    X(QNE_BAD_OPCODE, 32, "Bad operation code")                                                    \
    X(QNE_ROX_PROTOCOL, 33, "Protocol error with ROX")                                             \
    X(QNE_ROX_CALLBACK, 34, "ROX callback fails; see ROX error log for more details")              \
    X(QNE_ROX_NO_MEM, 35, "ROX malloc fails")                                                      \
    X(QNE_ROX_FATAL, 36, "Fatal error in ROX; check ROX error log for more details")               \
    X(QNE_ROX_NO_PTY, 37, "ROX cannot alloc pty")                                                  \
    X(QNE_ROX_NO_SOCKETPAIR, 38, "ROX cannot allocate socketpair as stdin/stdout/stderr for task") \
    X(QNE_ROX_FORK, 39, "ROX fork fails")                                                          \
    X(QNE_NO_PRIV_SOCKS, 40, "Running out of privileged socks")                                    \
    X(QNE_GETWD, 41, "getwd failed")                                                               \
    X(QNE_CONN_LOST, 42, "Connection is lost")                                                     \
    X(QNE_NO_SUCH_CHILD, 43, "No such remote child")                                               \
    X(QNE_PERM_DENIED, 44, "Permission denied")                                                    \
    X(QNE_PTY_MODE, 45, "Ptymode inconsistency on qn_rtask")                                       \
    X(QNE_BAD_HOST, 46, "Bad host name")                                                           \
    X(QNE_TIOX_PROTOCOL, 47, "TIOX protocol error")                                                \
    X(QNE_WAIT_SYS, 48, "A wait system call failed")                                               \
    X(QNE_BAD_SETSTDIN, 49, "Bad parameters for setstdin")                                         \
    X(QNE_RPIDS_LIST_SHORT, 50, "Insufficient list length for returned rpids")                     \
    X(QNE_BAD_CLUSTER, 51, "Invalid cluster name")                                                 \
    X(QNE_TTY_VERSION, 52, "Incompatible versions of tty params")                                  \
    X(QNE_EXECV_SYS, 53, "Failed in a execv() system call")                                        \
    X(QNE_NO_DIR, 54, "No such directory")                                                         \
    X(QNE_DIR_ACCESS, 55, "Directory may not be accessible")                                       \
    X(QNE_BAD_SERVICE_ID, 56, "Invalid service Id")                                                \
    X(QNE_NON_QRN_HOST, 57, "Request from a non-QRN host rejected")                                \
    X(QNE_UNKNOWN_RES_NAME, 58, "Unknown resource name")                                           \
    X(QNE_UNKNOWN_RES_VALUE, 59, "Unknown resource value")                                         \
    X(QNE_TASK_EXISTS, 60, "Task already exists")                                                  \
    X(QNE_NO_TASK, 61, "Task does not exist")                                                      \
    X(QNE_TASK_TABLE_FULL, 62, "Task table is full")                                               \
    X(QNE_RLIMIT_SYS, 63, "A resource limit system call failed")                                   \
    X(QNE_BAD_INDEX_LIST, 64, "Bad index name list")                                               \
    X(QNE_KOD_NO_MEM, 66, "KOD malloc failed")                                                     \
    X(QNE_NIO_NOT_INIT, 67, "NIO not initialized")                                                 \
    X(QNE_CONF_SYNTAX, 68, "Bad syntax in qrn.conf")                                               \
    X(QNE_FILE_SYS, 69, "File operation failed")                                                   \
    X(QNE_CONNECT_SYS, 70, "A connect sys call failed")                                            \
    X(QNE_SELECT_SYS, 71, "A select system call failed")                                           \
    X(QNE_EOF, 72, "End of file")                                                                  \
    X(QNE_BAD_ACCT_RECORD, 73, "Bad qrn accounting record format")                                 \
    X(QNE_BAD_TIME_SPEC, 74, "Bad time specification")                                             \
    X(QNE_FORK, 75, "Unable to fork child")                                                        \
    X(QNE_PIPE, 76, "Failed to setup pipe")                                                        \
    X(QNE_SITE_PROG_ACCESS, 77, "Unable to access ksub/kxec file")                                 \
    X(QNE_DCE_TASK, 78, "Failed to execute DCE task")                                              \
    X(QNE_EXT_AUTH, 79, "External authentication failed")                                          \
    X(QNE_OPEN_FILE, 80, "Cannot open file")                                                       \
    X(QNE_NO_CHANNELS, 81, "Out of communication channels")                                        \
    X(QNE_BAD_CHAN, 82, "Bad communication channel")                                               \
    X(QNE_INTERNAL, 83, "Internal library error")                                                  \
    X(QNE_PROTOCOL, 84, "Protocol error with server")                                              \
    X(QNE_THREAD_SYS, 85, "A thread system call failed")                                           \
    X(QNE_SYS, 86, "A system call failed")                                                         \
    X(QNE_LOGON, 87, "Failed to logon user")                                                       \
    X(QNE_RUSAGE, 88, "Failed to get rusage")                                                      \
    X(QNE_NO_SHARED_RES, 89, "No shared resources")                                                \
    X(QNE_BAD_RES_NAME, 90, "Bad resource name")                                                   \
    X(QNE_ROX_PARENT, 91, "Failed to contact ROX parent")                                          \
    X(QNE_NO_PASSWD, 92,                                                                           \
      "Failed to get user password. Use the qnpasswd command to register user password")           \
    X(QNE_SUDOERS_OPEN, 93, "Unable to open qrn.sudoers")                                          \
    X(QNE_SUDOERS_MODE, 94, "qrn.sudoers must only be readable by root")                           \
    X(QNE_I18N_SETLOCALE, 95, "i18n setlocale failed")                                             \
    X(QNE_I18N_CATOPEN, 96, "i18n catopen failed")                                                 \
    X(QNE_I18N_NO_MEM, 97, "i18n malloc failed")                                                   \
    X(QNE_ALLOC, 98, "Cannot allocate memory")                                                     \
    X(QNE_REGISTRY_SYS, 99, "A registry system call failed")                                       \
    X(QNE_NULL_FILE, 100, "Close a NULL-FILE pointer")                                             \
    X(QNE_SLAVE_NOT_READY, 101, "Slave KOD configuration is not ready yet")                        \
    X(QNE_MASTER_DOWN, 102, "Master KOD is down; try later")                                       \
    X(QNE_BAD_LABEL, 103, "Requested label is not valid")                                          \
    X(QNE_LABEL_ABOVE_RANGE, 104, "Requested label is above your allowed range")                   \
    X(QNE_LABEL_REJECTED, 105, "Request label rejected by /etc/rhost.conf")                        \
    X(QNE_LABEL_NOT_DOMINANT, 106, "Request label doesn't dominate current label")                 \
    X(QNE_NO_CALS, 107,                                                                            \
      "The QRN file server cannot accept any new connections because there are no more CALs. "     \
      "We suggest that you license Windows NT Server on a \"per seat\" basis, instead of \"per "   \
      "server\"")                                                                                  \
    X(QNE_NET_UNREACHABLE, 108,                                                                    \
      "The network location cannot be reached. For information about network troubleshooting, "    \
      "see Windows Help")                                                                          \
    X(QNE_SERVER_HOSTS_CONF, 109,                                                                  \
      "Failed to get configuration information from hosts specified by the QRN_SERVER_HOSTS "      \
      "parameter in qrn.conf")                                                                     \
    X(QNE_TS_SESSION, 110, "Failed to initialize terminal service session.")                       \
    X(QNE_ADDHOST_DENIED, 111, "Dynamic addHost denied.")                                          \
    X(QNE_NO_TAV_CONF, 113, "Unable to open file tav.conf")                                        \
    X(QNE_BAD_TAV_CONF, 114,                                                                       \
      "There is either a configuration error in tav.conf or some mandatory parameters are "        \
      "missing in tav.conf or in one or more environment variables.")                              \
    X(QNE_TAV_CONF_SYNTAX, 115, "Bad syntax in tav.conf")                                          \
    X(QNE_TAV_MASTER_CONF, 116,                                                                    \
      "Failed to get configuration information from hosts specified by the TAV_MASTER_LIST "       \
      "parameter in tav.conf")                                                                     \
    X(QNE_NS_LOOKUP, 117, "Failed to lookup hostname from Name server")                            \
    X(QNE_BAD_PASSWD, 118, "User password incorrect.")                                             \
    X(QNE_NO_USER_IN_PWDB, 119, "User name is not in password database.")                          \
    X(QNE_NOT_WINDOWS_HOST, 120, "The host is not a Windows host.")                                \
    X(QNE_NOT_MASTER_CAND, 121, "The host is not a master candidate host.")                        \
    X(QNE_CMD_HOST_DENIED, 122,                                                                    \
      "Permission denied. This command must be issued from a master, master candidate or local "   \
      "host.")                                                                                     \
    X(QNE_UNRESOLVABLE_IGNORED, 123,                                                               \
      "TAV_DISABLE_UNRESOLVABLE_HOST is configured, master will ingore unresolvable host.")        \
    X(QNE_NOT_CONSUMABLE, 124, "Resource is not consumable.")                                      \
    X(QNE_HOST_EXITING, 125, "Host is in exiting loop for rejected by clusters.")                  \
    X(QNE_BAD_STRING, 126, "Bad string syntax.")                                                   \
    X(QNE_LIVE_PERSIST, 127, "Fail to persist live reconfig in master KOD.")                       \
    X(QNE_LIVE_FAILED, 128, "Live reconfig operation is failed in KOD.")                           \
    X(QNE_UNKNOWN_HOST_TYPE, 129,                                                                  \
      "The host type can not be recognized. Please check QRN_WINDOWS_HOST_TYPES, and assure "      \
      "the host types defined by QRN_WINDOWS_HOST_TYPES also be defined in qrn.shared.")           \
    X(QNE_SLOTS_IN_RUSAGE, 132, "Miss error message for QNE_SLOTS_IN_RUSAGE")                      \
    X(QNE_INVALID_EXCLAMATION_MARK, 133, "Miss error message for QNE_INVALID_EXCLAMATION_MARK")    \
    X(QNE_INVALID_MASTERHOSTS_NUMBER, 134,                                                         \
      "Miss error message for QNE_INVALID_MASTERHOSTS_NUMBER")                                     \
    X(QNE_JOB_CONTAINER_REMOVE, 135, "Cannot remove Quazel job container")                         \
    X(QNE_EMPTY_TEXT, 136, "")                                                                     \
    X(QNE_REG_SERVER_OR_STATIC, 137,                                                               \
      "The registering host is recognized as a server or static client")                           \
    X(QNE_REG_INCOMPLETE, 138, "KOD could not complete the host registration")                     \
    X(QNE_CONDENSED_OPEN_BRACKET, 139, "An integer must follow an open bracket")                   \
    X(QNE_CONDENSED_END_INDEX, 140, "An end index must follow a dash or colon")                    \
    X(QNE_CONDENSED_COMMA, 141, "Integers must come before and after the comma")                   \
    X(QNE_CONDENSED_SPEC, 142, "Incorrect condensed host specification")                           \
    X(QNE_CONDENSED_START_GT_END, 143, "The start index cannot be greater than the end index")     \
    X(QNE_CONDENSED_INDEX_DIGITS, 144, "The index must be fewer than 10 digits")                   \
    X(QNE_CONDENSED_END_FEWER_DIGITS, 145,                                                         \
      "You specified an end index that has fewer digits than the start index")                     \
    X(QNE_CONDENSED_END_MORE_ZEROES, 146,                                                          \
      "The end index you specified has more prefix numbers (zeroes) than that of the start "       \
      "index")                                                                                     \
    X(QNE_CONDENSED_INDEX, 147, "Index must be an integer or a range")                             \
    X(QNE_TOO_MANY_ASKED_HOSTS, 148,                                                               \
      "You cannot specify a number of hosts with -m option that exceeds the value of "             \
      "WYT_MAX_ASKED_HOSTS_NUMBER in qrn.conf")                                                    \
    X(QNE_NO_SPACE, 149, "No space left on device.")                                               \
    X(QNE_NO_GPU_TOPOLOGY, 150, "No nvidia gpu topology on host")
