// The configuration environment: one process-wide parameter table of 138 keys filled once from
// qrn.conf, tav.conf (while TAV is enabled), the registry, optionally the master load daemon
// (keys still unset only) and the environment, in that order of weight; the qrn.sudoers table;
// the TAV/QRN twin alignment; and the switches that steer the reading.
//
// Values are malloc texts owned by their table (NULL: unset). The base table keeps its values for
// the life of the process. Nothing here takes a lock: initenv_ runs on the main thread during
// start-up, before other threads read the table.
#pragma once

namespace qrn {

// One row of a parameter table; a row with a NULL name ends the table.
struct ConfParam {
    const char *name;
    char *value;
};

// Rows of the base table, in its fixed order.
enum BaseParamRow : int {
    QRN_CONFDIR,
    QRN_SERVERDIR,
    QRN_KOD_DEBUG,
    QRN_ROX_DEBUG,
    QRN_STRIP_DOMAIN,
    QRN_KOD_PORT,
    QRN_ROX_PORT,
    QRN_LOG_MASK,
    QRN_SERVER_HOSTS,
    QRN_AFS_CELLNAME,
    QRN_KRB_SERVICE,
    QRN_KRB_SRVTAB_FILE,
    QRN_AUTH,
    QRN_USE_HOSTEQUIV,
    QRN_ID_PORT,
    QRN_DCE_KEYFILE,
    QRN_DCE_PRINCIPAL,
    QRN_ROX_TIMEOUT,
    QRN_API_CONNTIMEOUT,
    QRN_API_RECVTIMEOUT,
    QRN_AM_OPTIONS,
    QRN_TMPDIR,
    QRN_LOGDIR,
    QRN_CLUSTER_ID,
    QRN_DB_HOST,
    QRN_EVENT_RECEIVER,
    QRN_EVENT_PROGRAM,
    QRN_SECUREDIR,
    QRN_DHCP_ENV,
    QRN_SYMBOLIC_LINK,
    QRN_MASTER_LIST,
    QRN_MLS_LOG,
    QRN_ULDB_DOMAIN,
    QRN_ENABLE_CSA,
    QRN_INTERACTIVE_STDERR,
    QRN_USER_DOMAIN,
    QRN_LOG_MASK_WIN,
    QRN_USE_KXW,
    QRN_FDN_NON_PRIVILEGED_PORTS,
    QRN_GET_CONF,
    QRN_GETCONF_MAX,
    QRN_SECURE_COMM,
    QRN_DEBUG_KOD,
    QRN_TIME_KOD,
    QRN_RSH,
    QRN_STRICT_CHECKING,
    QRN_FDN_ALLOW_ADDRESS_MAPPING,
    QRN_HOST_NET_FILTER,
    QRN_DT_CLUSTER_WINDOW,
    QRN_DT_CLUSTER_EVALUATE_INTERVAL,
    QRN_NON_PRIVILEGED_PORTS,
    QRN_USE_PWD_WIN,
    QRN_LOGDIR_USE_WIN_REG,
    QRN_SLURM_TMPDIR,
    QRN_HOST_CACHE_DISABLE,
    QRN_SHIFT_JIS_INPUT,
    TAV_CONFDIR,
    TAV_SERVERDIR,
    TAV_KOD_DEBUG,
    TAV_STRIP_DOMAIN,
    TAV_KOD_PORT,
    TAV_LOG_MASK,
    TAV_MASTER_LIST,
    TAV_KOD_CONNTIMEOUT,
    TAV_KOD_RECVTIMEOUT,
    TAV_TMPDIR,
    TAV_LOGDIR,
    TAV_CLUSTER_ID,
    TAV_GET_CONF,
    TAV_GETCONF_MAX,
    TAV_DEBUG_KOD,
    TAV_TIME_KOD,
    TAV_PREFERRED_IP_MASK,
    TAV_QRN_CONFDIR,
    TAV_QRN_ENVDIR,
    TAV_HOST_CACHE_DISABLE,
    TAV_RSH,
    QRN_DUALSTACK_PREFER_IPV6,
    QRN_HOST_CACHE_PTTL,
    QRN_HOST_CACHE_NTTL,
    TAV_DUALSTACK_PREFER_IPV6,
    TAV_HOST_CACHE_PTTL,
    TAV_HOST_CACHE_NTTL,
    QRN_LINUX_LEGACY_ACCT,
    TAV_DHCP_ENV,
    TAV_ENABLE_SUPPORT_IPV6,
    QRN_ENABLE_SUPPORT_IPV6,
    QRN_DT_CLUSTER_DISPATCH_WINDOW_ENH,
    QRN_TAV_ENVDIR,
    QRN_UNIT_FOR_LIMITS,
    SIMU_LARGE_MEMINFO_FILE,
    SIMU_LARGE_PQMINFO_MULTIPLIED_BY,
    QRN_GETPASSWD_RETRY_COUNT,
    TAV_LOGDIR_USE_WIN_REG,
    QRN_LOAD_USER_PROFILE,
    QRN_IO_TIMEOUT,
    QRN_KOD_API_NTRIES,
    TAV_SIMPLIFIED_WEM,
    QRN_TIOX_PORT_RANGE,
    TAV_PREDEFINED_RESOURCES,
    QRN_ENABLE_TAV,
    QRN_STRICT_RESREQ,
    TAV_EXEC_PASSWORD_CIPHER,
    QRN_EXEC_PASSWORD_CIPHER,
    TAV_ENABLE_AUTO_DAEMON_SHUTDOWN,
    DAEMON_SHUTDOWN_DELAY,
    QRN_CRAY_PS_CLIENT,
    TAV_LOGFILE_OWNER,
    QRN_LOGFILE_OWNER,
    TAV_TMPDIR_USE_WIN_REG,
    QRN_TMPDIR_USE_WIN_REG,
    QRN_SIMULATION,
    QRN_JOB_PROC_CHKINTERVAL,
    QRN_SIMU_DISABLE_AUTODNS,
    WYT_UPPERCASE_DOMAIN_NAME,
    QRN_SAVE_OLD_FORMAT_PASSWD,
    QRN_PASSWD_DIR,
    QRN_REMOTE_COPY_CMD,
    QRN_PQM_LINUX_ENHANCE,
    QRN_WINDOWS_HOST_TYPES,
    QRN_PQM_REDHAT_LINUX_ENHANCE,
    QRN_REG_HOSTCACHE,
    WYT_SHAREDIR,
    QRN_NON_SHARED_SERVERS,
    QRN_QZ_CONFDIR,
    QRN_ZUVOQ_INSTALL_DIR,
    QRN_QZ_TIMEOUT,
    QRN_PROCESS_TRACKING,
    QRN_LINUX_CGROUP_ACCT,
    QRN_WIN_USE_THREAD_TOKEN,
    QRN_GETPWNAM_RETRY,
    WYT_RESOURCE_ENFORCE,
    WYT_FANOUT_TIMEOUT_PER_LAYER,
    TAV_WORKDIR,
    WYT_CGROUP_MEM_INCLUDE_CACHE,
    WYT_CGROUP_MEMSWAP_USAGE,
    QRN_FDN_TCP_KEEPALIVE,
    QRN_REG_FLOAT_HOSTS,
    BASE_PARAM_COUNT
};

// Rows of the qrn.sudoers table. It holds passwords and keys: never list or log it.
enum SudoersParamRow : int {
    SUDOERS_QRN_STARTUP_USERS,
    SUDOERS_QRN_STARTUP_PATH,
    SUDOERS_WYT_PRE_POST_EXEC_USER,
    SUDOERS_QRN_KXEC_USER,
    SUDOERS_QRN_KVAUTH_USER,
    SUDOERS_QRN_KVAUTH_KEY,
    SUDOERS_QRN_LOAD_PLUGINS,
    SUDOERS_WYT_PRE_POST_EXEC_LABEL,
    SUDOERS_TAV_STARTUP_USERS,
    SUDOERS_TAV_STARTUP_PATH,
    SUDOERS_QRN_AUDIT_ENABLE,
    SUDOERS_QRN_AUDIT_DIR,
    SUDOERS_QRN_TAV_ADMIN_USER,
    SUDOERS_QRN_TAV_ADMIN_PASSWD,
    SUDOERS_TAV_STARTUP_ALTERNATE_PATHS,
    SUDOERS_PARAM_COUNT
};

// The base table (BASE_PARAM_COUNT rows and the end row) and the qrn.sudoers table.
extern ConfParam qrnParams[];
extern ConfParam qrnSudoersParams[];

// The value of a base row (NULL when unset or the row is out of range).
inline const char *paramValue(int row) {
    return (row >= 0 && row < BASE_PARAM_COUNT) ? qrnParams[row].value : nullptr;
}

// Fills the base table on the first successful call and the caller's table (NULL: none) on
// every call; `dir` is the caller's directory of qrn.conf (NULL: none). 0, or -1 with qnerrno
// set. When the first reading fails the base table is left empty, so that the next call reads
// again.
int initenv_(ConfParam *table, const char *dir);
// 1 while the first reading of initenv_ runs (a caller reached from it must not start another).
int initenvInProgress();
// The file, registry and master steps of initenv_ for two empty tables (either may be NULL);
// `dir` may also be the path of a qrn.sudoers file. 0, or -1 with qnerrno (3: a table not empty).
int readConfEnv(ConfParam *base, ConfParam *caller, const char *dir);
// Reads one KEY=VALUE file into both tables, skipping keys that begin with `skipPrefix` (NULL:
// none). 0, or -1 with qnerrno; a refused line leaves the good lines stored and returns the
// first refused line's error.
int readfileconfenv(ConfParam *a, ConfParam *b, const char *path, const char *skipPrefix);
// Splits a KEY=VALUE line. 0 with *key and *value pointing at static 4096-byte buffers, or -1
// with qnerrno 68 (syntax) or 25 (4095 characters or more).
int parseConfParamLine(const char *line, char **key, char **value);
// Fetches the configuration text from the master load daemon into keys still unset. 0, or -1.
int readkodconfenv(ConfParam *base, ConfParam *caller);
// Environment variables of the rows' names replace their values. 0, or -1 with qnerrno 23.
int readEnvOverrides(ConfParam *table);
// Reads the caller's keys (and QRN_ENABLE_TAV) from qrn.conf in `dir` quietly; the result of
// readConfEnv.
int readConfQuiet(ConfParam *keys, const char *dir);
// Reads every text value of the HKEY_LOCAL_MACHINE key into both (empty) tables. 0, or -1 with
// qnerrno 3 (a table not empty) or 99 (the key cannot be opened, or values could not be read).
int readRegConfValues(ConfParam *a, ConfParam *b, const char *keyPath);

// 1 when a row of the table has exactly that name.
int isParamInTable(const char *name, ConfParam *table);
// Stores a copy of `value` (the empty text for NULL) in every row of that name; with overwrite 0
// a row that has a value keeps it. 1, or 0 with qnerrno 23.
int setParamValue(const char *name, const char *value, ConfParam *table);
int setParamValueEx(const char *name, const char *value, ConfParam *table, int overwrite);
// setParamValue on the table, or on the base table when it is NULL.
int setConfParamValue(const char *name, const char *value, ConfParam *table);
// Replaces the base row's value by a copy (unset for NULL). 0, -1 for an unknown name or no
// memory.
int setBaseParam(const char *name, const char *value);
// 1 with the base row's value copied into buf (empty when unset), 0 for an unknown name or a
// value that does not fit.
int getBaseParamText(const char *name, char *buf, int size);
// The base configuration file that the last failed reading could not open (empty when none),
// and the runtime error number of that failure.
const char *getConfMissingPath();
int getConfMissingErrno();
// When *b is set *a becomes a copy of it, else when *a is set *b becomes a copy of it. 0, or -1
// for a NULL argument or no memory.
int syncParamValue(char **a, char **b);
// 1 for the 11 TAV keys that qrn.conf may set.
int isTAVOnlyKey(const char *key);

// The path of qrn.conf / tav.conf, decided on the first call and kept; *path points at the kept
// text. 0, or -1 with qnerrno 23.
int getQRNConfDir(const char *dir, char **path);
int getTAVConfDir(const char *dir, char **path);
// The temporary directory, decided on the first call and kept (static text).
const char *getTempDir();

// The process-wide TAV switch: 1 at start, 0 once QRN_ENABLE_TAV is "n".
int isTAVEnabled();
void setTAVEnabled(int on);
// 1 when TAV is enabled and the process declared itself a TAV component.
int isTAVComponentMode();
void setTAVComponentMode();
void clearTAVComponentMode();
// One-shot switches read (and, for the path search, cleared) by the next readConfEnv.
void setConfPathSearch(int on);
int getConfPathSearch();
void setConfQuietMode(int on);
int getConfQuietMode();
// Keeps initenv_ from setting up the host-name service (0 or 1; other values are ignored).
void setNsInitDisabled(int v);
int isNsInitDisabled();
void setConfFromMasterAllowed(int flag);
// 1 when the configuration is to be fetched from the master load daemon.
int isConfFromMaster();
// 1 when qrn.conf in QRN_ENVDIR (else the system root) sets QRN_TARSEL_COMPATIBILITY to "y".
int isTarselCompatibility();
// The host-name service's log callback: logs `text` verbatim at `level` (nothing for NULL).
void ns_logToQnLog(int level, const char *text);
// Align each TAV key with its QRN twin: the TAV value wins (TAV on) or the QRN value (TAV off).
void mirrorTAVParams();
void mirrorQRNParams();

}  // namespace qrn
