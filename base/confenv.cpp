/*
 * Gathers a process's settings into tables of name/value rows, where a value is stored only if its
 * name already has a row. Data flows in a fixed order: the configuration files, the registry, the
 * master host when it is asked, and last the environment, after which QRN_ and TAV_ twins are
 * aligned. initenv_ drives this: its first call fills the process-wide table and finishes the
 * set-up, while later calls only fill the caller's table. The steps share plain globals without
 * locks, so calls that change them must not overlap. Row values are heap strings that are freed
 * and replaced in place, so a pointer read from a row lasts only until that row is next written.
 */
#include "base/confenv.h"

#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <string>

#include "base/bitset.h"
#include "base/confread.h"
#include "base/error.h"
#include "base/log.h"
#include "base/master.h"
#include "base/nomem.h"
#include "base/strutil.h"
#include "base/timetext.h"
#include "cluster/kod.h"
#include "cluster/kodxdr.h"
#include "net/addrpref.h"
#include "net/ns.h"
#include "plat/core.h"
#include "plat/fs.h"
#include "plat/reg.h"
#include "plat/sysinfo.h"
#include "winnt/account.h"
#include "winnt/osinit.h"
#include "winnt/posix.h"
#include "winnt/secdesc.h"

// The environment as one array, which readEnvOverrides walks once instead of calling getenv for
// each base row.
extern char **environ;

namespace qrn {

// Rows are reached both by name and by position: base() indexes this array with the row constants,
// so the order here must agree with those constants, and a row added in one place needs the other.
// Names must stay fixed once the first lookup has built the hash index. The null name at the end
// stops the row scans.
ConfParam qrnParams[] = {{"QRN_CONFDIR", nullptr},
                         {"QRN_SERVERDIR", nullptr},
                         {"QRN_KOD_DEBUG", nullptr},
                         {"QRN_ROX_DEBUG", nullptr},
                         {"QRN_STRIP_DOMAIN", nullptr},
                         {"QRN_KOD_PORT", nullptr},
                         {"QRN_ROX_PORT", nullptr},
                         {"QRN_LOG_MASK", nullptr},
                         {"QRN_SERVER_HOSTS", nullptr},
                         {"QRN_AFS_CELLNAME", nullptr},
                         {"QRN_KRB_SERVICE", nullptr},
                         {"QRN_KRB_SRVTAB_FILE", nullptr},
                         {"QRN_AUTH", nullptr},
                         {"QRN_USE_HOSTEQUIV", nullptr},
                         {"QRN_ID_PORT", nullptr},
                         {"QRN_DCE_KEYFILE", nullptr},
                         {"QRN_DCE_PRINCIPAL", nullptr},
                         {"QRN_ROX_TIMEOUT", nullptr},
                         {"QRN_API_CONNTIMEOUT", nullptr},
                         {"QRN_API_RECVTIMEOUT", nullptr},
                         {"QRN_AM_OPTIONS", nullptr},
                         {"QRN_TMPDIR", nullptr},
                         {"QRN_LOGDIR", nullptr},
                         {"QRN_CLUSTER_ID", nullptr},
                         {"QRN_DB_HOST", nullptr},
                         {"QRN_EVENT_RECEIVER", nullptr},
                         {"QRN_EVENT_PROGRAM", nullptr},
                         {"QRN_SECUREDIR", nullptr},
                         {"QRN_DHCP_ENV", nullptr},
                         {"QRN_SYMBOLIC_LINK", nullptr},
                         {"QRN_MASTER_LIST", nullptr},
                         {"QRN_MLS_LOG", nullptr},
                         {"QRN_ULDB_DOMAIN", nullptr},
                         {"QRN_ENABLE_CSA", nullptr},
                         {"QRN_INTERACTIVE_STDERR", nullptr},
                         {"QRN_USER_DOMAIN", nullptr},
                         {"QRN_LOG_MASK_WIN", nullptr},
                         {"QRN_USE_KXW", nullptr},
                         {"QRN_FDN_NON_PRIVILEGED_PORTS", nullptr},
                         {"QRN_GET_CONF", nullptr},
                         {"QRN_GETCONF_MAX", nullptr},
                         {"QRN_SECURE_COMM", nullptr},
                         {"QRN_DEBUG_KOD", nullptr},
                         {"QRN_TIME_KOD", nullptr},
                         {"QRN_RSH", nullptr},
                         {"QRN_STRICT_CHECKING", nullptr},
                         {"QRN_FDN_ALLOW_ADDRESS_MAPPING", nullptr},
                         {"QRN_HOST_NET_FILTER", nullptr},
                         {"QRN_DT_CLUSTER_WINDOW", nullptr},
                         {"QRN_DT_CLUSTER_EVALUATE_INTERVAL", nullptr},
                         {"QRN_NON_PRIVILEGED_PORTS", nullptr},
                         {"QRN_USE_PWD_WIN", nullptr},
                         {"QRN_LOGDIR_USE_WIN_REG", nullptr},
                         {"QRN_SLURM_TMPDIR", nullptr},
                         {"QRN_HOST_CACHE_DISABLE", nullptr},
                         {"QRN_SHIFT_JIS_INPUT", nullptr},
                         {"TAV_CONFDIR", nullptr},
                         {"TAV_SERVERDIR", nullptr},
                         {"TAV_KOD_DEBUG", nullptr},
                         {"TAV_STRIP_DOMAIN", nullptr},
                         {"TAV_KOD_PORT", nullptr},
                         {"TAV_LOG_MASK", nullptr},
                         {"TAV_MASTER_LIST", nullptr},
                         {"TAV_KOD_CONNTIMEOUT", nullptr},
                         {"TAV_KOD_RECVTIMEOUT", nullptr},
                         {"TAV_TMPDIR", nullptr},
                         {"TAV_LOGDIR", nullptr},
                         {"TAV_CLUSTER_ID", nullptr},
                         {"TAV_GET_CONF", nullptr},
                         {"TAV_GETCONF_MAX", nullptr},
                         {"TAV_DEBUG_KOD", nullptr},
                         {"TAV_TIME_KOD", nullptr},
                         {"TAV_PREFERRED_IP_MASK", nullptr},
                         {"TAV_QRN_CONFDIR", nullptr},
                         {"TAV_QRN_ENVDIR", nullptr},
                         {"TAV_HOST_CACHE_DISABLE", nullptr},
                         {"TAV_RSH", nullptr},
                         {"QRN_DUALSTACK_PREFER_IPV6", nullptr},
                         {"QRN_HOST_CACHE_PTTL", nullptr},
                         {"QRN_HOST_CACHE_NTTL", nullptr},
                         {"TAV_DUALSTACK_PREFER_IPV6", nullptr},
                         {"TAV_HOST_CACHE_PTTL", nullptr},
                         {"TAV_HOST_CACHE_NTTL", nullptr},
                         {"QRN_LINUX_LEGACY_ACCT", nullptr},
                         {"TAV_DHCP_ENV", nullptr},
                         {"TAV_ENABLE_SUPPORT_IPV6", nullptr},
                         {"QRN_ENABLE_SUPPORT_IPV6", nullptr},
                         {"QRN_DT_CLUSTER_DISPATCH_WINDOW_ENH", nullptr},
                         {"QRN_TAV_ENVDIR", nullptr},
                         {"QRN_UNIT_FOR_LIMITS", nullptr},
                         {"SIMU_LARGE_MEMINFO_FILE", nullptr},
                         {"SIMU_LARGE_PQMINFO_MULTIPLIED_BY", nullptr},
                         {"QRN_GETPASSWD_RETRY_COUNT", nullptr},
                         {"TAV_LOGDIR_USE_WIN_REG", nullptr},
                         {"QRN_LOAD_USER_PROFILE", nullptr},
                         {"QRN_IO_TIMEOUT", nullptr},
                         {"QRN_KOD_API_NTRIES", nullptr},
                         {"TAV_SIMPLIFIED_WEM", nullptr},
                         {"QRN_TIOX_PORT_RANGE", nullptr},
                         {"TAV_PREDEFINED_RESOURCES", nullptr},
                         {"QRN_ENABLE_TAV", nullptr},
                         {"QRN_STRICT_RESREQ", nullptr},
                         {"TAV_EXEC_PASSWORD_CIPHER", nullptr},
                         {"QRN_EXEC_PASSWORD_CIPHER", nullptr},
                         {"TAV_ENABLE_AUTO_DAEMON_SHUTDOWN", nullptr},
                         {"DAEMON_SHUTDOWN_DELAY", nullptr},
                         {"QRN_CRAY_PS_CLIENT", nullptr},
                         {"TAV_LOGFILE_OWNER", nullptr},
                         {"QRN_LOGFILE_OWNER", nullptr},
                         {"TAV_TMPDIR_USE_WIN_REG", nullptr},
                         {"QRN_TMPDIR_USE_WIN_REG", nullptr},
                         {"QRN_SIMULATION", nullptr},
                         {"QRN_JOB_PROC_CHKINTERVAL", nullptr},
                         {"QRN_SIMU_DISABLE_AUTODNS", nullptr},
                         {"WYT_UPPERCASE_DOMAIN_NAME", nullptr},
                         {"QRN_SAVE_OLD_FORMAT_PASSWD", nullptr},
                         {"QRN_PASSWD_DIR", nullptr},
                         {"QRN_REMOTE_COPY_CMD", nullptr},
                         {"QRN_PQM_LINUX_ENHANCE", nullptr},
                         {"QRN_WINDOWS_HOST_TYPES", nullptr},
                         {"QRN_PQM_REDHAT_LINUX_ENHANCE", nullptr},
                         {"QRN_REG_HOSTCACHE", nullptr},
                         {"WYT_SHAREDIR", nullptr},
                         {"QRN_NON_SHARED_SERVERS", nullptr},
                         {"QRN_QZ_CONFDIR", nullptr},
                         {"QRN_ZUVOQ_INSTALL_DIR", nullptr},
                         {"QRN_QZ_TIMEOUT", nullptr},
                         {"QRN_PROCESS_TRACKING", nullptr},
                         {"QRN_LINUX_CGROUP_ACCT", nullptr},
                         {"QRN_WIN_USE_THREAD_TOKEN", nullptr},
                         {"QRN_GETPWNAM_RETRY", nullptr},
                         {"WYT_RESOURCE_ENFORCE", nullptr},
                         {"WYT_FANOUT_TIMEOUT_PER_LAYER", nullptr},
                         {"TAV_WORKDIR", nullptr},
                         {"WYT_CGROUP_MEM_INCLUDE_CACHE", nullptr},
                         {"WYT_CGROUP_MEMSWAP_USAGE", nullptr},
                         {"QRN_FDN_TCP_KEEPALIVE", nullptr},
                         {"QRN_REG_FLOAT_HOSTS", nullptr},
                         {nullptr, nullptr}};

// Filled from the qrn.sudoers file named by QRN_SECUREDIR. initenv_ reads that file with the
// prefix "TAV_" skipped, so TAV_ lines in it are not taken; TAV_STARTUP_USERS gets its text from
// mirrorTAVParams instead. initenv_ lays no environment variables over this table, unlike the base
// table.
ConfParam qrnSudoersParams[] = {{"QRN_STARTUP_USERS", nullptr},
                                {"QRN_STARTUP_PATH", nullptr},
                                {"WYT_PRE_POST_EXEC_USER", nullptr},
                                {"QRN_KXEC_USER", nullptr},
                                {"QRN_KVAUTH_USER", nullptr},
                                {"QRN_KVAUTH_KEY", nullptr},
                                {"QRN_LOAD_PLUGINS", nullptr},
                                {"WYT_PRE_POST_EXEC_LABEL", nullptr},
                                {"TAV_STARTUP_USERS", nullptr},
                                {"TAV_STARTUP_PATH", nullptr},
                                {"QRN_AUDIT_ENABLE", nullptr},
                                {"QRN_AUDIT_DIR", nullptr},
                                {"QRN_TAV_ADMIN_USER", nullptr},
                                {"QRN_TAV_ADMIN_PASSWD", nullptr},
                                {"TAV_STARTUP_ALTERNATE_PATHS", nullptr},
                                {nullptr, nullptr}};

namespace {

// ---- process-wide state ----
int g_tavEnabled = 1;
// Drops to 0 when the master's answer says QRN_ENABLE_TAV=N, and is then compared with
// g_tavEnabled at the end of the fetch.
int g_masterTav = 1;
// Counts only while g_tavEnabled is 1; see isTAVComponentMode.
int g_tavComponent = 0;
// Set once the first reading of files and environment has succeeded. It stays set when a later
// step of initenv_ fails, which decides how the next call behaves.
int g_initialised = 0;
// Set while the first reading runs (the master fetch inside it reaches the load-daemon client).
int g_initRunning = 0;
// A one-shot request: readConfEnv takes the value and clears it, so it must be set again before
// each reading that should search for the files.
int g_pathSearch = 0;
// While set, the TAV decision is read from the first row of the table passed in, not from the
// process-wide table.
int g_quiet = 0;
// When 1, initenv_ leaves out the host name set-up.
int g_nsInitDisabled = 0;
// When 0, isConfFromMaster answers 0 whatever the configuration says.
int g_fromMasterAllowed = 1;
// Attempts after the first one; each fetch that gets as far as asking the master sets it anew from
// TAV_GETCONF_MAX.
int g_fetchRetries = 6;
// The line number and error of the first refused line in the latest reading; both are reset when a
// reading starts.
int g_badLine = 0;
int g_badLineError = 0;
// The configuration file that could not be opened, empty while there was none; longer paths are
// cut to 255 characters.
char g_missingPath[256];
// The errno noted when qrn.conf failed with qnerrno 24, set back to 0 once tav.conf has been read.
int g_savedErrno = 0;
// 1 when a TAV_CLUSTER_ID was configured and no QRN registry key was opened; initenv_ then reports
// missing directories as 114 rather than 25.
int g_tavClusterIdNote = 0;
ipMaskList *g_ipMaskList = nullptr;
char *g_stripDomains = nullptr;
// The two chosen file paths and the temporary directory are decided once and then kept; a later
// change of the settings behind them has no effect.
char *g_qrnConfPath = nullptr;
char *g_tavConfPath = nullptr;
char *g_tempDir = nullptr;

// TAV_ names that qrn.conf, or a master's qrn.conf, may set although the other TAV_ names are
// dropped from it.
const char *const kTavOnlyKeys[] = {
    "TAV_PREDEFINED_RESOURCES",
    "TAV_WORKDIR",
    "TAV_DAEMONS_CPUS",
    "TAV_DEFINE_NCPUS",
    "TAV_SLAVE_CTRL_REMOTE_HOST",
    "TAV_PQM_SWAP_REPORT",
    "TAV_DISABLE_UNRESOLVABLE_HOST",
    "TAV_ESKOD_TIMEOUT",
    "TAV_ENABLE_AUTO_DAEMON_SHUTDOWN",
    "TAV_STATIC_EKOD_TIMEOUT",
    "TAV_KOD_PG_SMOOTH_FACTOR",
};

// The registry is asked for exactly these names. A name with no row in either table is read and
// then ignored, so a caller's table may hold any subset.
const char *const kRegNames[] = {
    "QRN_SERVERDIR",
    "QRN_BINDIR",
    "QRN_LIBDIR",
    "QRN_GLOBAL_ADMIN_GROUP",
    "QRN_LOCAL_ADMIN_GROUP",
    "QRN_TMPDIR",
    "QRN_USE_KXW",
    "QRN_CONFDIR",
    "QRN_LOGDIR",
    "TAV_SERVERDIR",
    "TAV_BINDIR",
    "TAV_LIBDIR",
    "TAV_TMPDIR",
    "TAV_LOGDIR",
};

// Tried from first to last, and for each root the current user's hive before the machine's; the
// first key that opens is the one used.
const char *const kTavRoots[] = {"SOFTWARE\\Kovix Tarsel\\TAV",
                                 "SOFTWARE\\Tarsel Computing Corporation\\TAV"};
// Looked for in the machine's hive only.
const char *const kQrnRoots[] = {"SOFTWARE\\Kovix Tarsel\\QRN",
                                 "SOFTWARE\\Tarsel Computing Corporation\\QRN"};

// {QRN key, TAV key}: the twins aligned with TAV on (the TAV value wins). QRN_HOST_NET_FILTER and
// TAV_PREFERRED_IP_MASK are no twins: a list of address ranges and a list of prefixes read
// differently, and a mirrored mask would hide hosts as a filter.
const int kTavPairs[][2] = {
    {QRN_KOD_DEBUG, TAV_KOD_DEBUG},
    {QRN_STRIP_DOMAIN, TAV_STRIP_DOMAIN},
    {QRN_KOD_PORT, TAV_KOD_PORT},
    {QRN_MASTER_LIST, TAV_MASTER_LIST},
    {QRN_API_CONNTIMEOUT, TAV_KOD_CONNTIMEOUT},
    {QRN_API_RECVTIMEOUT, TAV_KOD_RECVTIMEOUT},
    {QRN_CLUSTER_ID, TAV_CLUSTER_ID},
    {QRN_GET_CONF, TAV_GET_CONF},
    {QRN_GETCONF_MAX, TAV_GETCONF_MAX},
    {QRN_DEBUG_KOD, TAV_DEBUG_KOD},
    {QRN_TIME_KOD, TAV_TIME_KOD},
    {QRN_HOST_CACHE_DISABLE, TAV_HOST_CACHE_DISABLE},
    {QRN_RSH, TAV_RSH},
    {QRN_DUALSTACK_PREFER_IPV6, TAV_DUALSTACK_PREFER_IPV6},
    {QRN_HOST_CACHE_PTTL, TAV_HOST_CACHE_PTTL},
    {QRN_HOST_CACHE_NTTL, TAV_HOST_CACHE_NTTL},
    {QRN_DHCP_ENV, TAV_DHCP_ENV},
    {QRN_ENABLE_SUPPORT_IPV6, TAV_ENABLE_SUPPORT_IPV6},
};

// {TAV key, QRN key}: the twins aligned with TAV off (the QRN value wins).
const int kQrnPairs[][2] = {
    {TAV_CLUSTER_ID, QRN_CLUSTER_ID},
    {TAV_DEBUG_KOD, QRN_DEBUG_KOD},
    {TAV_DHCP_ENV, QRN_DHCP_ENV},
    {TAV_DUALSTACK_PREFER_IPV6, QRN_DUALSTACK_PREFER_IPV6},
    {TAV_GETCONF_MAX, QRN_GETCONF_MAX},
    {TAV_GET_CONF, QRN_GET_CONF},
    {TAV_HOST_CACHE_DISABLE, QRN_HOST_CACHE_DISABLE},
    {TAV_HOST_CACHE_NTTL, QRN_HOST_CACHE_NTTL},
    {TAV_HOST_CACHE_PTTL, QRN_HOST_CACHE_PTTL},
    {TAV_KOD_CONNTIMEOUT, QRN_API_CONNTIMEOUT},
    {TAV_KOD_RECVTIMEOUT, QRN_API_RECVTIMEOUT},
    {TAV_MASTER_LIST, QRN_MASTER_LIST},
    {TAV_RSH, QRN_RSH},
    {TAV_TIME_KOD, QRN_TIME_KOD},
    {TAV_KOD_DEBUG, QRN_KOD_DEBUG},
    {TAV_KOD_PORT, QRN_KOD_PORT},
    {TAV_STRIP_DOMAIN, QRN_STRIP_DOMAIN},
    {TAV_CONFDIR, QRN_TAV_ENVDIR},
    {TAV_LOG_MASK, QRN_LOG_MASK},
    {TAV_LOGDIR, QRN_LOGDIR},
    {TAV_SERVERDIR, QRN_SERVERDIR},
    {TAV_TMPDIR, QRN_TMPDIR},
    {TAV_QRN_CONFDIR, QRN_CONFDIR},
    {TAV_ENABLE_SUPPORT_IPV6, QRN_ENABLE_SUPPORT_IPV6},
    {TAV_LOGDIR_USE_WIN_REG, QRN_LOGDIR_USE_WIN_REG},
    {TAV_TMPDIR_USE_WIN_REG, QRN_TMPDIR_USE_WIN_REG},
};

// A null value equals nothing, so an unset row can be tested without a check before the call.
bool eqNoCase(const char *v, const char *s) {
    return v != nullptr && ::strcasecmp(v, s) == 0;
}

// Treats an empty text like no value. Other places test for null alone, where an empty text is a
// real value that can win over a twin, so the two tests are not interchangeable.
bool isSet(const char *v) {
    return v != nullptr && *v != '\0';
}

// Returns the row's pointer by reference, so callers can pass its address or assign to it; whoever
// assigns must free the old text first. The row number is not checked.
char *&base(int row) {
    return qrnParams[row].value;
}

// A name that begins with "TAV_" (a comparison of a few bytes, without a call per row).
bool isTavName(const char *n) {
    // The comparisons stop at the first mismatch, so a name shorter than four characters is not
    // read past its end.
    return n[0] == 'T' && n[1] == 'A' && n[2] == 'V' && n[3] == '_';
}

// The base table's rows by name. Every reading looks names up in it (each key of a file, each
// twin, each variable of the environment), and a scan of its rows per name was the larger part
// of a short command's start-up. The index is made once from the table's fixed names; lookups
// cost one hash of the name and one comparison. A table that held a name twice would not be
// indexed (every row of a name must be found), so it is checked when the index is made.
class BaseRowIndex {
public:
    // Builds an open-addressing table: each row number goes into the slot of its name's hash, or
    // into the next free slot after it.
    BaseRowIndex() {
        for (short &slot : slot_) slot = kEmpty;
        for (int i = 0; i < BASE_PARAM_COUNT; ++i) {
            const char *name = qrnParams[i].name;
            std::size_t len = std::strlen(name);
            std::size_t s = hash(name, len) & kMask;
            // The mask makes the probe wrap, so slot 511 is followed by slot 0. The loop ends
            // because fewer than half of the slots can be taken, which the static_assert below
            // enforces.
            for (; slot_[s] != kEmpty; s = (s + 1) & kMask) {
                const char *other = qrnParams[slot_[s]].name;
                if (std::strlen(other) == len && std::memcmp(other, name, len) == 0) {
                    // The index is left half filled here, so it must not be searched; baseIndex
                    // checks usable() and returns null in this case.
                    usable_ = false;  // a repeated name: callers scan
                    return;
                }
            }
            slot_[s] = static_cast<short>(i);
        }
        usable_ = true;
    }
    bool usable() const { return usable_; }
    // The row whose name is the `len` bytes at `name`, or nullptr.
    ConfParam *find(const char *name, std::size_t len) const {
        // Probes in the same order as the constructor. An empty slot proves the name absent,
        // because entries are never removed and so leave no gaps in a probe run.
        for (std::size_t s = hash(name, len) & kMask; slot_[s] != kEmpty; s = (s + 1) & kMask) {
            ConfParam *r = &qrnParams[slot_[s]];
            // The name need not end in a null byte: readEnvOverrides passes the KEY part of
            // "KEY=value". The test of r->name[len] rejects rows of which the name is only a
            // prefix, such as QRN_TMPDIR against QRN_TMPDIR_USE_WIN_REG.
            if (std::strncmp(r->name, name, len) == 0 && r->name[len] == '\0') return r;
        }
        return nullptr;
    }

private:
    static constexpr std::size_t kSlots = 512;  // a power of two, over three times the rows
    static constexpr std::size_t kMask = kSlots - 1;
    static constexpr short kEmpty = -1;
    static_assert(BASE_PARAM_COUNT < static_cast<int>(kSlots) / 2);
    // The length, the first and middle bytes and the words at bytes 4 and at the end: the names
    // differ mostly there, and a comparison settles every hit anyway. Short names take every byte.
    static std::size_t hash(const char *s, std::size_t len) {
        // Unsigned arithmetic, so the overflow of these products wraps by definition.
        std::uint32_t h = static_cast<std::uint32_t>(len) * 0x9e3779b1u;
        auto mix = [&h](std::uint32_t v) { h = (h ^ v) * 0x01000193u; };
        auto byte = [s](std::size_t i) -> std::uint32_t {
            return static_cast<unsigned char>(s[i]);
        };
        auto word = [s](std::size_t i) {
            std::uint32_t w;
            // Copies the bytes because a word inside a name may be unaligned. The result depends
            // on the machine's byte order, which does no harm as hashes stay within the process.
            std::memcpy(&w, s + i, sizeof w);
            return w;
        };
        // From eight bytes on, both word reads stay inside the name: with length 8 each covers
        // bytes 4 to 7. A shorter name, such as the seven bytes of QRN_RSH, would be overrun and
        // takes the byte loop.
        if (len >= 8) {
            mix(byte(0));
            mix(word(4));
            mix(byte(len / 2));
            mix(word(len - 4));
        } else {
            for (std::size_t i = 0; i < len; ++i) mix(byte(i));
        }
        // Folds the high bits into the low ones, since the slot number uses only the lowest nine
        // bits.
        h ^= h >> 15;
        h *= 0x2c1b3c6du;
        return h ^ (h >> 12);
    }
    short slot_[kSlots];
    bool usable_ = false;
};

// The index of the base table, made on first use (thread-safe); nullptr when it cannot be used.
const BaseRowIndex *baseIndex() {
    static const BaseRowIndex index;
    return index.usable() ? &index : nullptr;
}

// Returns null for a null table or an unknown name. The name must not be null here, which is why
// the public functions test it first. For a table other than the base one the first of several
// equal names is returned.
ConfParam *findRow(ConfParam *table, const char *name) {
    if (table == qrnParams && name != nullptr)
        if (const BaseRowIndex *index = baseIndex()) return index->find(name, std::strlen(name));
    for (ConfParam *r = table; r && r->name; ++r)
        if (std::strcmp(r->name, name) == 0) return r;
    return nullptr;
}

// The value of `name` from the first table that holds the row (the base table last).
const char *lookupValue(ConfParam *a, ConfParam *b, const char *name) {
    // The first table that has the row decides, even when its value is null: an unset row in `a`
    // hides a value in `b` or in the base table.
    if (ConfParam *r = findRow(a, name)) return r->value;
    if (ConfParam *r = findRow(b, name)) return r->value;
    if (ConfParam *r = findRow(qrnParams, name)) return r->value;
    return nullptr;
}

// The value of `b` wins, and `a` fills `b` only when `b` is null. Nothing happens unless the table
// holds both names.
void syncInTable(ConfParam *table, const char *a, const char *b) {
    ConfParam *ra = findRow(table, a), *rb = findRow(table, b);
    if (ra && rb) syncParamValue(&ra->value, &rb->value);
}

// An empty text counts as a value, so a table that read "KEY=" is no longer empty for readConfEnv.
bool tableHasValue(ConfParam *table) {
    for (ConfParam *r = table; r && r->name; ++r)
        if (r->value != nullptr) return true;
    return false;
}

// Frees the values but keeps the rows, so the table can be read into again.
void clearTable(ConfParam *table) {
    for (ConfParam *r = table; r && r->name; ++r) {
        std::free(r->value);
        r->value = nullptr;
    }
}

// Accepts both separators and ignores case: "/conf/qrn.sudoers" and "C:\conf\QRN.SUDOERS" both
// match "qrn.sudoers". A null path matches nothing, which lets callers pass an absent directory.
bool lastComponentIs(const char *path, const char *name) {
    if (path == nullptr) return false;
    const char *slash = std::strrchr(path, '/');
    const char *back = std::strrchr(path, '\\');
    const char *last = slash > back ? slash : back;
    last = last ? last + 1 : path;
    return ::strcasecmp(last, name) == 0;
}

// Success means only that the path exists and can be queried; its kind and whether it can be
// opened for reading are not tested.
bool canExamine(const char *path) {
    struct stat st;
    return plat::fsStat(path, &st) == 0;
}

// "%s/<file>" of `dir` when it fits in 256 bytes and can be examined; empty otherwise.
std::string candidate(const char *dir, const char *file) {
    if (!isSet(dir)) return "";
    std::string p = std::string(dir) + "/" + file;
    // 255 characters and the terminator make the 256 bytes allowed.
    if (p.size() > 255 || !canExamine(p.c_str())) return "";
    return p;
}

void keepMissingPath(const char *path) {
    std::snprintf(g_missingPath, sizeof g_missingPath, "%s", path ? path : "");
}

// Registry text may or may not carry its terminator within the reported size, so the length is
// searched for but bounded by that size.
std::string regText(const plat::BYTE *data, plat::DWORD size) {
    const char *p = reinterpret_cast<const char *>(data);
    return std::string(p, strnlen(p, size));
}

// Values found here replace what the files gave, in both tables. The skip names keep a file's
// directory setting when the matching switch says not to use the registry.
void readRegistryNames(plat::HKEY key, ConfParam *a, ConfParam *b, const char *skip1,
                       const char *skip2) {
    for (const char *name : kRegNames) {
        if ((skip1 && std::strcmp(name, skip1) == 0) || (skip2 && std::strcmp(name, skip2) == 0))
            continue;
        plat::BYTE data[512];
        plat::DWORD size = sizeof data;
        plat::DWORD type = 0;
        // The size is set again for each name because the call overwrites it. A value that does
        // not fit the buffer fails here and is passed over like a missing one.
        if (plat::RegQueryValueExA(key, name, nullptr, &type, data, &size) != plat::ERROR_SUCCESS)
            continue;
        // One byte is at most a terminator: an empty registry text must not wipe out a value from
        // the files.
        if (size <= 1) continue;
        std::string text = regText(data, size);
        setParamValue(name, text.c_str(), a);
        setParamValue(name, text.c_str(), b);
    }
}

// With a cluster id the key lies one level deeper: id "c1" opens the root followed by "\c1", and
// the root itself is then not tried. On true the caller must close the key.
bool openRegRoot(plat::HKEY root, const char *path, const char *clusterId, plat::HKEY *out) {
    std::string p = path;
    if (isSet(clusterId)) p += std::string("\\") + clusterId;
    return plat::RegOpenKeyExA(root, p.c_str(), 0, plat::KEY_QUERY_VALUE, out) ==
           plat::ERROR_SUCCESS;
}

// Works in place and keeps the length, so the row's own buffer is reused.
void quotesToBlanks(char *v) {
    for (; v && *v; ++v)
        if (*v == '"') *v = ' ';
}

// Reads KEY=VALUE lines given by `next` into the tables through `store`.
template <class Next, class Store>
int readParamLines(Next next, ConfParam *a, ConfParam *b, const char *prefix, Store store) {
    g_badLine = 0;
    g_badLineError = 0;
    // The only line of a text without a newline is numbered 0: the number cannot mark "none yet".
    bool refused = false;
    int lineNum = 0;
    while (char *line = next(&lineNum)) {
        char *key = nullptr, *value = nullptr;
        if (parseConfParamLine(line, &key, &value) < 0) {
            // Memory failure ends the reading at once; other errors belong to the single line and
            // are collected.
            if (qnerrno == 23) return -1;  // memory: the whole read fails
            if (!refused) {
                refused = true;
                // Only the first refused line is noted. The reading goes on, so the good lines
                // after it still reach the tables although the result will be -1.
                g_badLine = lineNum;
                g_badLineError = qnerrno;
            }
            continue;
        }
        if (prefix && std::strncmp(key, prefix, std::strlen(prefix)) == 0) continue;
        // A key no table asks for is passed over without an error, which lets callers read a few
        // settings from a large file.
        if (!isParamInTable(key, a) && !isParamInTable(key, b)) continue;
        if (!store(key, value)) return -1;
    }
    // The reader ends with NULL at the end of the file and when memory runs out.
    if (qnerrno == 23) return -1;
    if (refused) {
        // Later reads may have changed qnerrno, so the first refused line's error is put back.
        qnerrno = g_badLineError;
        return -1;
    }
    return 0;
}

// Yields the registry name to leave out when the switch is "N" or "n". An unset switch yields
// null, so the registry is used by default.
const char *skipIfNo(ConfParam *a, ConfParam *b, const char *flagKey, const char *valueKey) {
    return eqNoCase(lookupValue(a, b, flagKey), "N") ? valueKey : nullptr;
}

}  // namespace

// ---- table helpers ------------------------------------------------------------------------------

int isParamInTable(const char *name, ConfParam *table) {
    return name != nullptr && findRow(table, name) != nullptr;
}

// Returns 0 only for a memory failure. A null name, a null table or a name without a row gives 1,
// so one value can be offered to several tables without asking which holds it.
int setParamValueEx(const char *name, const char *value, ConfParam *table, int overwrite) {
    if (name == nullptr) return 1;
    auto store = [&](ConfParam *r) {
        // Without overwrite, even an empty text already in the row is kept.
        if (!overwrite && r->value != nullptr) return true;
        char *copy = putstr_(value);
        if (copy == nullptr) {
            qnerrno = QNE_NO_MEM;
            return false;
        }
        // Freed only after the copy succeeded: a memory failure leaves the old value, and `value`
        // may point into the text being replaced.
        std::free(r->value);
        r->value = copy;
        return true;
    };
    if (table == qrnParams)
        if (const BaseRowIndex *index = baseIndex()) {  // its names are never repeated
            ConfParam *r = index->find(name, std::strlen(name));
            return r == nullptr || store(r) ? 1 : 0;
        }
    // A caller's table may hold a name twice; every such row gets its own copy.
    for (ConfParam *r = table; r && r->name; ++r) {
        if (std::strcmp(r->name, name) != 0) continue;
        if (!store(r)) return 0;
    }
    return 1;
}

int setParamValue(const char *name, const char *value, ConfParam *table) {
    return setParamValueEx(name, value, table, 1);
}

// A null table stands for the process-wide one.
int setConfParamValue(const char *name, const char *value, ConfParam *table) {
    return setParamValue(name, value, table ? table : qrnParams);
}

// Stricter than setParamValue: an unknown name is an error, and a null value clears the row.
// Returns 0 on success and -1 otherwise, the reverse sense of the setters above.
int setBaseParam(const char *name, const char *value) {
    ConfParam *r = name ? findRow(qrnParams, name) : nullptr;
    if (r == nullptr) return -1;
    char *copy = nullptr;
    if (value != nullptr && (copy = putstr_(value)) == nullptr) {
        qnerrno = QNE_NO_MEM;
        return -1;
    }
    std::free(r->value);
    r->value = copy;
    return 0;
}

// Returns 1 only when the whole text fits with its terminator; nothing is ever cut short. With
// size 4, "abc" is copied and "abcd" gives 0 with buf untouched. An unset row gives an empty text
// and 1.
int getBaseParamText(const char *name, char *buf, int size) {
    ConfParam *r = name ? findRow(qrnParams, name) : nullptr;
    if (r == nullptr || buf == nullptr || size <= 0) return 0;
    const char *v = r->value ? r->value : "";
    size_t n = std::strlen(v);
    if (n >= static_cast<size_t>(size)) return 0;
    std::memcpy(buf, v, n + 1);
    return 1;
}

// Makes both texts equal with `b` taking precedence: "1" and "2" become "2" and "2", while "1" and
// null become "1" and "1". Two nulls stay null. Each side gets its own copy, so each can be freed
// alone.
int syncParamValue(char **a, char **b) {
    if (a == nullptr || b == nullptr) return -1;
    if (*b != nullptr) {
        // One shared pointer needs no copy, and freeing it would destroy both sides.
        if (*a == *b) return 0;
        char *copy = putstr_(*b);
        if (copy == nullptr) return -1;
        std::free(*a);
        *a = copy;
    } else if (*a != nullptr) {
        char *copy = putstr_(*a);
        if (copy == nullptr) return -1;
        *b = copy;
    }
    return 0;
}

int isTAVOnlyKey(const char *key) {
    if (key == nullptr) return 0;
    for (const char *k : kTavOnlyKeys)
        if (std::strcmp(k, key) == 0) return 1;
    return 0;
}

// ---- switches -----------------------------------------------------------------------------------

int isTAVEnabled() {
    return g_tavEnabled;
}
void setTAVEnabled(int on) {
    // Kept to exactly 0 or 1, because readkodconfenv compares it with g_masterTav by inequality.
    g_tavEnabled = on ? 1 : 0;
}
int isTAVComponentMode() {
    // Turning TAV off ends component mode without clearing the flag; turning it on again brings
    // the mode back.
    return g_tavEnabled && g_tavComponent;
}
void setTAVComponentMode() {
    g_tavComponent = 1;
}
void clearTAVComponentMode() {
    g_tavComponent = 0;
}
void setConfPathSearch(int on) {
    g_pathSearch = on;
}
int getConfPathSearch() {
    return g_pathSearch;
}
void setConfQuietMode(int on) {
    g_quiet = on;
}
int getConfQuietMode() {
    return g_quiet;
}
void setNsInitDisabled(int v) {
    // Any value other than 0 or 1 is ignored and the earlier one stays.
    if (v == 0 || v == 1) g_nsInitDisabled = v;
}
int isNsInitDisabled() {
    return g_nsInitDisabled;
}
void setConfFromMasterAllowed(int flag) {
    g_fromMasterAllowed = flag;
}

// Aligns the twins itself, since it is asked during the reading, before initenv_ mirrors the whole
// table. After that the TAV row speaks for both modes.
int isConfFromMaster() {
    if (g_tavEnabled)
        syncParamValue(&base(QRN_GET_CONF), &base(TAV_GET_CONF));
    else
        syncParamValue(&base(TAV_GET_CONF), &base(QRN_GET_CONF));
    return eqNoCase(base(TAV_GET_CONF), "KOD") && g_fromMasterAllowed ? 1 : 0;
}

// Handed to the host name module as its log function. The text goes through "%s" so that percent
// signs in it are not taken as formats.
void ns_logToQnLog(int level, const char *text) {
    if (text != nullptr) qn_log(level, "%s", text);
}

// ---- paths --------------------------------------------------------------------------------------

namespace {

bool decideOnce(char **kept, const char *file, std::initializer_list<const char *> dirs);

// The first of the directories whose `file` can be examined (else the system root's), decided
// once and kept in *kept.
int decidePath(char **kept, const char *file, std::initializer_list<const char *> dirs,
               char **path) {
    if (*kept == nullptr &&
        !noThrow([&] { return decideOnce(kept, file, dirs); }, [] { return false; })) {
        // Nothing was kept, so a later call tries again.
        qnerrno = QNE_NO_MEM;
        return -1;
    }
    // The caller gets the kept pointer itself and must not free or change it.
    if (path) *path = *kept;
    return 0;
}

bool decideOnce(char **kept, const char *file, std::initializer_list<const char *> dirs) {
    {
        std::string p;
        // The order of the list is the precedence: once one directory has given a path, the others
        // are not tested.
        for (const char *d : dirs)
            if (p.empty()) p = candidate(d, file);
        // This fallback is not tested for existence; a missing file is reported when the reader
        // fails to open it.
        if (p.empty()) p = std::string(getSystemRootDir()) + "/" + file;
        *kept = putstr_(p.c_str());
    }
    return *kept != nullptr;
}

}  // namespace

// Despite its name it yields the path of the file qrn.conf, not of a directory. QRN_ENVDIR comes
// before `dir`, and the first answer is kept, so a different `dir` in a later call changes
// nothing.
int getQRNConfDir(const char *dir, char **path) {
    return decidePath(&g_qrnConfPath, "qrn.conf", {std::getenv("QRN_ENVDIR"), dir}, path);
}

// Same scheme for tav.conf with more places to look. QRN_TAV_ENVDIR comes from the base table, so
// it counts only when qrn.conf has been read into that table before this is first called, as
// readConfFiles does in the first reading.
int getTAVConfDir(const char *dir, char **path) {
    return decidePath(
        &g_tavConfPath, "tav.conf",
        {std::getenv("TAV_ENVDIR"), std::getenv("TAV_CONFDIR"), base(QRN_TAV_ENVDIR), dir}, path);
}

// Prefers QRN_TMPDIR, then the platform's temporary path, then a fixed directory.
static const char *getTempDirBody() {
    if (g_tempDir != nullptr) return g_tempDir;
    std::string dir;
    struct stat st;
    const char *q = base(QRN_TMPDIR);
    // The setting must name an existing directory; otherwise it is ignored without an error.
    if (isSet(q) && plat::fsStat(q, &st) == 0 && S_ISDIR(st.st_mode)) dir = q;
    if (dir.empty()) {
        char buf[1025];
        plat::DWORD n = plat::GetTempPathA(sizeof buf, buf);
        if (n > 0 && n < sizeof buf) {
            dir = buf;
        } else if (n >= sizeof buf) {
            // A result of the buffer's size or more is the size needed, so the call is repeated
            // with that much room. If the path grew in between, the second result no longer fits
            // and the fallback is used.
            std::string big(n, '\0');
            plat::DWORD m = plat::GetTempPathA(n, big.data());
            if (m > 0 && m < n) dir.assign(big.c_str());
        }
    }
    if (dir.empty()) dir = "c:\\";
    g_tempDir = putstr_(dir.c_str());
    // Without memory for the copy the literal is returned and not kept. Since the result may be
    // either, callers must not free it.
    return g_tempDir ? g_tempDir : "c:\\";
}

const char *getTempDir() {
    // Without memory the fallback of an unusable temporary path.
    return noThrow([] { return getTempDirBody(); },
                   [] {
                       qnerrno = QNE_NO_MEM;
                       return static_cast<const char *>("c:\\");
                   });
}

// ---- alignment ----------------------------------------------------------------------------------

static void mirrorTAVParamsBody() {
    char *&tavUsers = qrnSudoersParams[SUDOERS_TAV_STARTUP_USERS].value;
    const char *qrnUsers = qrnSudoersParams[SUDOERS_QRN_STARTUP_USERS].value;
    if (qrnUsers != nullptr) {
        // The TAV users come first, then a blank and the QRN users: "u1" and "u2 u3" give "u1 u2
        // u3". A second run would append the QRN users again, so this must run only once per
        // reading.
        std::string joined = tavUsers ? std::string(tavUsers) + " " + qrnUsers : qrnUsers;
        if (char *copy = putstr_(joined.c_str())) {
            std::free(tavUsers);
            tavUsers = copy;
        }
    }
    // The TAV row is the second of each pair, the side that wins in syncParamValue.
    for (const auto &p : kTavPairs) syncParamValue(&base(p[0]), &base(p[1]));
    // These three are filled in one direction only: a TAV value never replaces the QRN one, so the
    // two products can keep different directories and log masks.
    const int fill[][2] = {
        {TAV_LOGDIR, QRN_LOGDIR}, {TAV_LOG_MASK, QRN_LOG_MASK}, {TAV_TMPDIR, QRN_TMPDIR}};
    for (const auto &f : fill) {
        // An empty TAV text counts as unset here, and is therefore freed before the copy goes in.
        if (isSet(base(f[0])) || base(f[1]) == nullptr) continue;
        if (char *copy = putstr_(base(f[1]))) {
            std::free(base(f[0]));
            base(f[0]) = copy;
        }
    }
}

void mirrorTAVParams() {
    noThrow([] { mirrorTAVParamsBody(); }, [] { qnerrno = QNE_NO_MEM; });
}

// The QRN row is second and wins. Where it is null, a TAV value that is present is copied to it
// instead.
void mirrorQRNParams() {
    for (const auto &p : kQrnPairs) syncParamValue(&base(p[0]), &base(p[1]));
}

// ---- reading ------------------------------------------------------------------------------------

int parseConfParamLine(const char *line, char **key, char **value) {
    // The results point into these static buffers and last until the next call; the setters copy
    // them. Calls must not overlap.
    static char keyBuf[4096];
    static char valueBuf[4096];
    // The longest line accepted has 4094 characters, which also guarantees that the key fits its
    // buffer.
    if (line == nullptr || std::strlen(line) >= 4095) {
        qnerrno = QNE_BAD_CONF_ENV;
        return -1;
    }
    const char *p = line;
    while (*p == ' ' || *p == '\t') ++p;
    // The '=' must lie in the first word, so "KEY =x" is refused. The first '=' divides: "A=b=c"
    // has the key "A" and leaves "b=c" for the value.
    const char *wordEnd = p;
    while (*wordEnd && *wordEnd != ' ' && *wordEnd != '\t') ++wordEnd;
    const char *eq =
        static_cast<const char *>(std::memchr(p, '=', static_cast<size_t>(wordEnd - p)));
    // An empty key ("=value") is a key like any other; no table holds it.
    if (eq == nullptr) {
        qnerrno = QNE_CONF_SYNTAX;
        return -1;
    }
    std::memcpy(keyBuf, p, static_cast<size_t>(eq - p));
    keyBuf[eq - p] = '\0';
    const char *rest = eq + 1;
    // The value must follow the '=' directly; "KEY= x" is an error and not an empty value.
    if (*rest == ' ' || *rest == '\t') {
        qnerrno = QNE_CONF_SYNTAX;
        return -1;
    }
    if (*rest == '\0') {
        // "KEY=" gives an empty text, which is stored as a value and differs from an unset row.
        valueBuf[0] = '\0';
    } else {
        char *cursor = const_cast<char *>(rest);
        char *v = getNextEnclosedValue(&cursor, '"', '"');
        if (v == nullptr) {
            // A memory failure of the value reader stays one (its word buffer's 98 included).
            qnerrno = (qnerrno == 23 || qnerrno == 98) ? 23 : 68;
            return -1;
        }
        while (*cursor == ' ' || *cursor == '\t') ++cursor;
        size_t n = std::strlen(v);
        // Only blanks may follow the value; anything else refuses the line rather than being
        // dropped.
        if (*cursor != '\0' || n >= sizeof valueBuf) {
            qnerrno = QNE_CONF_SYNTAX;
            return -1;
        }
        std::memcpy(valueBuf, v, n + 1);
    }
    if (key) *key = keyBuf;
    if (value) *value = valueBuf;
    return 0;
}

static int readfileconfenvBody(ConfParam *a, ConfParam *b, const char *path,
                               const char *skipPrefix) {
    static const char kFn[] = "readfileconfenv";
    if (path == nullptr) {
        qnerrno = QNE_NO_CONF_FILE;
        return -1;
    }
    // The ownership checks depend on the file's name alone, so they apply however the path was
    // given.
    bool sudoers = lastComponentIs(path, "qrn.sudoers");
    if (sudoers) {
        secDescInfo *sd = getQNSecurityDescriptor(nullptr, path, 1);
        if (sd == nullptr) {
            qnerrno = QNE_SUDOERS_OPEN;
            return -1;
        }
        // Copied because the descriptor is freed before the owner is compared with the group name.
        std::string owner = sd->owner;
        // Anyone but the owner who may write the file could give himself the rights it grants:
        // such a file is refused as one of the wrong owner is (no access list: all may write).
        constexpr plat::DWORD kWrite = 0x2 | 0x4 | 0x40000 | 0x80000 | 0x10000000 | 0x40000000;
        // A negative count stands for a missing access list; a list that is present but empty lets
        // the loop below find nothing.
        bool othersWrite = sd->aceCount < 0;
        for (int i = 0; i < sd->aceCount && sd->aces != nullptr; ++i)
            if (sd->aces[i].type == 0 && (sd->aces[i].mask & kWrite) != 0 &&
                ::strcasecmp(sd->aces[i].name, owner.c_str()) != 0)
                othersWrite = true;
        freeQNSecurityDescriptor(sd);
        if (othersWrite) {
            // The same error as for a wrong owner below, so callers see one reason for both
            // refusals.
            qnerrno = QNE_SUDOERS_MODE;
            return -1;
        }
        char alias[40] = "";
        // The owner must be the group this call names; without the name no owner can be accepted.
        if (!getAdminGroupName(alias)) {
            qnerrno = QNE_SUDOERS_OPEN;
            return -1;
        }
        // The alias itself, or "domain\alias".
        size_t slash = owner.find('\\');
        // With alias "Admins", both "admins" and "HOST\Admins" pass. A backslash at position 0
        // means an empty domain and is refused.
        bool ok = ::strcasecmp(owner.c_str(), alias) == 0 ||
                  (slash != std::string::npos && slash > 0 &&
                   ::strcasecmp(owner.c_str() + slash + 1, alias) == 0);
        if (!ok) {
            qnerrno = QNE_SUDOERS_MODE;
            return -1;
        }
    }
    FILE *fp = plat::fsFopen(path, "r");
    if (fp == nullptr) {
        // Read at once, before logging or another call can change it.
        plat::DWORD code = plat::GetLastError();
        if (code == 71) {
            qn_log(LOG_ERR,
                   "%s: QRN file server cannnot accept any new connections. No more CALs.<%s>.",
                   kFn, path);
            qnerrno = QNE_NO_CALS;
        } else if (code == 1231 || code == 1232 || code == 53) {
            if (sudoers)
                qn_log(LOG_ERR, "%s: The network location cannot be reached: %s", kFn, path);
            else
                qn_log(LOG_ERR, "%s: The network location cannot be reached. <%s>", kFn, path);
            qnerrno = QNE_NET_UNREACHABLE;
        } else {
            // 24 is the number readConfFiles looks for when it decides whether a missing file can
            // be excused; the sudoers file has its own.
            qnerrno = sudoers ? 93 : 24;
        }
        return -1;
    }
    // Every accepted pair is offered to both tables; the one without the row ignores it.
    int rc =
        readParamLines([fp](int *ln) { return getNextLogicalLine(fp, ln, 1); }, a, b, skipPrefix,
                       [a, b](const char *k, const char *v) {
                           return setParamValue(k, v, a) && setParamValue(k, v, b);
                       });
    std::fclose(fp);
    return rc;
}

int readfileconfenv(ConfParam *a, ConfParam *b, const char *path, const char *skipPrefix) {
    return noThrow([&] { return readfileconfenvBody(a, b, path, skipPrefix); },
                   [] {
                       qnerrno = QNE_NO_MEM;
                       return -1;
                   });
}

int readEnvOverrides(ConfParam *table) {
    // A non-empty value keeps the three pack settings from being taken out of the environment; an
    // empty one has no effect.
    const char *pack = std::getenv("WYT_INTERNAL_DISABLE_PACK_ENV");
    bool skipPack = isSet(pack);
    // For the base table one pass over the environment finds every row's variable (its first
    // occurrence, as getenv has it) instead of a search of the environment per row.
    const char *fromEnv[BASE_PARAM_COUNT];
    // Other tables have no index and use getenv for each row.
    const BaseRowIndex *index = table == qrnParams ? baseIndex() : nullptr;
    if (index != nullptr) {
        std::fill(std::begin(fromEnv), std::end(fromEnv), nullptr);
        for (char **e = environ; e != nullptr && *e != nullptr; ++e) {
            const char *eq = std::strchr(*e, '=');
            // Entries without '=' or with nothing before it name no variable.
            if (eq == nullptr || eq == *e) continue;
            ConfParam *r = index->find(*e, static_cast<std::size_t>(eq - *e));
            // The pointer difference is the row number. The null test keeps the first of several
            // entries with the same name.
            if (r != nullptr && fromEnv[r - qrnParams] == nullptr) fromEnv[r - qrnParams] = eq + 1;
        }
    }
    for (ConfParam *r = table; r && r->name; ++r) {
        // With TAV off, TAV_ variables are ignored, so the TAV decision must be made before the
        // environment is laid over the table.
        if (!g_tavEnabled && isTavName(r->name)) continue;
        if (skipPack && (std::strcmp(r->name, "WYT_PACK_MKSUB") == 0 ||
                         std::strcmp(r->name, "WYT_MAX_PACK_JOBS") == 0 ||
                         std::strcmp(r->name, "WYT_PACK_SKIP_ERROR") == 0))
            continue;
        const char *env = index != nullptr ? fromEnv[r - qrnParams] : std::getenv(r->name);
        // Only an absent variable is skipped. One that is set but empty replaces the configured
        // value with an empty text.
        if (env == nullptr) continue;
        char *copy = putstr_(env);
        if (copy == nullptr) {
            qnerrno = QNE_NO_MEM;
            // Rows handled before this one keep their new values.
            return -1;
        }
        std::free(r->value);
        r->value = copy;
    }
    return 0;
}

static int readRegConfValuesBody(ConfParam *a, ConfParam *b, const char *keyPath) {
    // Requires tables without values, the same rule readConfEnv has.
    if (tableHasValue(a) || tableHasValue(b)) {
        qnerrno = QNE_BAD_ARGS;
        return -1;
    }
    plat::HKEY key = 0;
    if (plat::RegOpenKeyExA(plat::HKEY_LOCAL_MACHINE, keyPath, 0, plat::KEY_READ, &key) !=
        plat::ERROR_SUCCESS) {
        qnerrno = QNE_REGISTRY_SYS;
        return -1;
    }
    int bad = 0;
    int rc = 0;
    // Unlike readRegistryNames this enumerates whatever the key holds. Failed reads and values
    // that are not text count as bad, and the eleventh ends the loop; without that limit an error
    // that repeats for every index would never let it finish.
    for (plat::DWORD i = 0; bad <= 10; ++i) {
        char name[512];
        plat::BYTE data[512];
        // Set on each turn because the call replaces the sizes with the lengths it found.
        plat::DWORD nameLen = sizeof name, dataLen = sizeof data, type = 0;
        plat::LONG e = plat::RegEnumValueA(key, i, name, &nameLen, nullptr, &type, data, &dataLen);
        if (e == plat::ERROR_NO_MORE_ITEMS) break;
        if (e != plat::ERROR_SUCCESS || (type != plat::REG_SZ && type != plat::REG_EXPAND_SZ)) {
            ++bad;
            continue;
        }
        if (!isParamInTable(name, a) && !isParamInTable(name, b)) continue;
        std::string text = regText(data, dataLen);
        if (!setParamValue(name, text.c_str(), a) || !setParamValue(name, text.c_str(), b)) {
            rc = -1;
            break;
        }
    }
    plat::RegCloseKey(key);
    if (rc < 0) return -1;
    // One bad value is enough for -1, yet the good ones read before and after it stay in the
    // tables.
    if (bad > 0) {
        qnerrno = QNE_REGISTRY_SYS;
        return -1;
    }
    return 0;
}

int readRegConfValues(ConfParam *a, ConfParam *b, const char *keyPath) {
    return noThrow([&] { return readRegConfValuesBody(a, b, keyPath); },
                   [] {
                       qnerrno = QNE_NO_MEM;
                       return -1;
                   });
}

namespace {

// The master's answer for a file passes the filters of that file read locally: qrn.conf gives
// no TAV_ key but the TAV-only ones, tav.conf no QRN_ key. Where the security settings are read
// from is decided locally only.
bool masterMaySet(const char *key) {
    if (std::strcmp(key, "QRN_SECUREDIR") == 0) return false;
    // With TAV on, TAV_LOGDIR is accepted and QRN_LOGDIR refused. With TAV off, TAV_LOGDIR is
    // refused, while TAV_WORKDIR is on the list of TAV-only keys and passes.
    if (g_tavEnabled) return std::strncmp(key, "QRN_", 4) != 0;
    return !(isTavName(key) && !isTAVOnlyKey(key));
}

}  // namespace

static int readkodconfenvBody(ConfParam *baseTable, ConfParam *caller) {
    int failCode = isTAVComponentMode() ? 116 : 109;
    // Without any configured host there is nobody to ask, so the fetch fails at once instead of
    // going through the retries.
    if (!isSet(base(QRN_MASTER_LIST)) && !isSet(base(TAV_MASTER_LIST)) &&
        !isSet(base(QRN_SERVER_HOSTS))) {
        qnerrno = failCode;
        return -1;
    }
    confFileReq request;
    std::memset(&request, 0, sizeof request);
    // The request names one file only: tav.conf while TAV is on, else qrn.conf.
    std::snprintf(request.fileName, sizeof request.fileName, "%s",
                  g_tavEnabled ? "tav.conf" : "qrn.conf");
    confFileReq reply;
    std::memset(&reply, 0, sizeof reply);
    auto ask = [&]() {
        return callKodDefBuf_(19, &request, xdr_confFileReq, &reply, xdr_confFileReq, nullptr, 0,
                              nullptr);
    };
    // The first attempt stands outside the retry loop: the default limit of 6 means up to seven
    // calls with 60 seconds of waiting between them.
    int rc = ask();
    // Aligned here because the general mirroring runs later; afterwards the TAV row holds the
    // limit in both modes.
    if (g_tavEnabled)
        syncParamValue(&base(QRN_GETCONF_MAX), &base(TAV_GETCONF_MAX));
    else
        syncParamValue(&base(TAV_GETCONF_MAX), &base(QRN_GETCONF_MAX));
    int limit = 6;
    if (const char *m = base(TAV_GETCONF_MAX)) {
        // Decimal digits whose number fits; anything else keeps the default.
        const char *end = m + std::strlen(m);
        int n = 0;
        auto [p, ec] = std::from_chars(m, end, n);
        // "3" gives 3, while "0", "-1", "3x" and a number too large for an int keep 6.
        if (ec == std::errc() && p == end && *m != '-' && n >= 1) limit = n;
    }
    g_fetchRetries = limit;
    for (int retries = 0; rc < 0 && retries < g_fetchRetries; ++retries) {
        if (getLogClassMask() & (LC_TRACE | LC_COMM))
            qn_log(LOG_DEBUG, "readkodconfenv: fails to get conf from master: retry in 10 seconds");
        plat::Sleep(10000);
        rc = ask();
    }
    if (rc < 0) {
        qnerrno = failCode;
        return -1;
    }
    // The decoded value list is not used here and only has to be released.
    for (int i = 0; reply.values != nullptr && i < reply.count; ++i) std::free(reply.values[i]);
    std::free(reply.values);
    reply.values = nullptr;
    reply.count = 0;
    if (reply.content == nullptr) {
        qnerrno = QNE_INTERNAL;
        return -1;
    }
    // The line reader moves this pointer, so reply.content keeps the start of the buffer for the
    // free below.
    char *cursor = reply.content;
    rc = readParamLines([&cursor](int *ln) { return getNextNonBlankLineStr(&cursor, ln, 1); },
                        baseTable, caller, nullptr,
                        [&](const char *k, const char *v) {
                            if (std::strcmp(k, "QRN_ENABLE_TAV") == 0 && eqNoCase(v, "N"))
                                g_masterTav = 0;
                            // Asked after the QRN_ENABLE_TAV test on purpose: with TAV on this
                            // filter drops QRN_ keys, and the master's decision would go unseen.
                            // Returning true skips the key without ending the reading.
                            if (!masterMaySet(k)) return true;
                            return setParamValueEx(k, v, baseTable, 0) &&
                                   setParamValueEx(k, v, caller, 0);
                        });
    // Freed before the result is examined, so both outcomes release it.
    std::free(reply.content);
    reply.content = nullptr;
    if (rc < 0) return -1;
    // The values have already been stored at this point; it is the -1 that makes the first reading
    // in initenv_ clear the tables again.
    if (g_tavEnabled != g_masterTav) {
        qn_log(LOG_ERR,
               "readkodconfenv(): The administrator has %s TAV for this cluster. You cannot %s "
               "TAV on a compute host only. Modify QRN_ENABLE_TAV in qrn.conf on this host to "
               "match what is set on the master host for this cluster (QRN_ENABLE_TAV=%s).",
               g_masterTav ? "enabled" : "disabled", g_tavEnabled ? "enable" : "disable",
               g_masterTav ? "Y" : "N");
        // The configuration the master gave cannot be taken: the fetch failed.
        qnerrno = failCode;
        return -1;
    }
    return 0;
}

int readkodconfenv(ConfParam *baseTable, ConfParam *caller) {
    return noThrow([&] { return readkodconfenvBody(baseTable, caller); },
                   [] {
                       qnerrno = QNE_NO_MEM;
                       return -1;
                   });
}

namespace {

// qrn.conf, then tav.conf while TAV is on. 0, or -1 with qnerrno.
static int readConfFilesBody(ConfParam *baseTable, ConfParam *caller, const char *dir,
                             int pathSearch) {
    // A given directory is used as it stands when no search was asked for; otherwise getQRNConfDir
    // chooses, with `dir` as one candidate.
    std::string qrnPath;
    if (!pathSearch && dir != nullptr) {
        qrnPath = std::string(dir) + "/qrn.conf";
    } else {
        char *p = nullptr;
        if (getQRNConfDir(dir, &p) < 0) return -1;
        qrnPath = p;
    }
    int rc = readfileconfenv(baseTable, caller, qrnPath.c_str(), nullptr);
    // Kept aside, because the TAV decision below must be made even when the file failed.
    int qrnErr = qnerrno;
    if (rc < 0 && qrnErr == 24) g_savedErrno = errno;
    // The TAV decision; then the TAV_ values that qrn.conf may not set are dropped.
    const char *enable =
        (g_quiet && baseTable != nullptr) ? baseTable[0].value : qrnParams[QRN_ENABLE_TAV].value;
    // This can only turn TAV off; nothing in the reading turns it on again. The change is
    // process-wide even when a private table is being read.
    if (eqNoCase(enable, "n")) g_tavEnabled = 0;
    for (ConfParam *t : {baseTable, caller})
        for (ConfParam *r = t; r && r->name; ++r)
            if (r->value != nullptr && isTavName(r->name) && !isTAVOnlyKey(r->name)) {
                std::free(r->value);
                r->value = nullptr;
            }
    // Judged only now because component mode depends on the TAV decision just made. In that mode a
    // qrn.conf that cannot be opened is excused, but any other failure, such as a syntax error, is
    // not.
    if (rc < 0) {
        if (qrnErr == 24) keepMissingPath(qrnPath.c_str());
        if (!(isTAVComponentMode() && qrnErr == 24)) {
            qnerrno = qrnErr;
            return -1;
        }
    }
    if (!g_tavEnabled) return 0;
    std::string tavPath;
    // The given directory counts for tav.conf only in component mode; otherwise `dir` is treated
    // as that of qrn.conf and tav.conf is searched for.
    if (!pathSearch && dir != nullptr && isTAVComponentMode()) {
        tavPath = std::string(dir) + "/tav.conf";
    } else {
        char *p = nullptr;
        if (getTAVConfDir(dir, &p) < 0) return -1;
        tavPath = p;
    }
    if (readfileconfenv(baseTable, caller, tavPath.c_str(), "QRN_") < 0) {
        // The general file errors become their tav.conf counterparts so the caller can tell which
        // file failed; others, such as memory failure, pass through unchanged.
        if (qnerrno == 24) {
            qnerrno = QNE_NO_TAV_CONF;
            keepMissingPath(tavPath.c_str());
        } else if (qnerrno == 25) {
            qnerrno = QNE_BAD_TAV_CONF;
        } else if (qnerrno == 68) {
            qnerrno = QNE_TAV_CONF_SYNTAX;
        }
        return -1;
    }
    // Forgets the errno of a qrn.conf that was missing but excused.
    g_savedErrno = 0;
    return 0;
}

int readConfFiles(ConfParam *baseTable, ConfParam *caller, const char *dir, int pathSearch) {
    return noThrow([&] { return readConfFilesBody(baseTable, caller, dir, pathSearch); },
                   [] {
                       qnerrno = QNE_NO_MEM;
                       return -1;
                   });
}

// Runs after the files, since both the cluster id and the switches that turn registry directories
// off come from them.
void readRegistry(ConfParam *baseTable, ConfParam *caller) {
    if (g_tavEnabled) {
        // Noted before the twins are aligned, so that an id given only as QRN_CLUSTER_ID does not
        // count.
        g_tavClusterIdNote = isSet(lookupValue(baseTable, caller, "TAV_CLUSTER_ID")) ? 1 : 0;
        for (ConfParam *t : {baseTable, caller}) {
            syncInTable(t, "QRN_CLUSTER_ID", "TAV_CLUSTER_ID");
            const char *const twins[][2] = {{"TAV_LOGDIR_USE_WIN_REG", "QRN_LOGDIR_USE_WIN_REG"},
                                            {"TAV_TMPDIR_USE_WIN_REG", "QRN_TMPDIR_USE_WIN_REG"}};
            for (const auto &tw : twins) {
                ConfParam *tavRow = findRow(t, tw[0]);
                ConfParam *qrnRow = findRow(t, tw[1]);
                // Only an unset TAV switch is filled; the QRN row is not changed by the TAV one.
                if (tavRow && qrnRow && tavRow->value == nullptr && qrnRow->value != nullptr)
                    tavRow->value = putstr_(qrnRow->value);
            }
        }
        // Looked up after the alignment, so an id given only under the QRN name is found too.
        const char *clusterId = lookupValue(baseTable, caller, "TAV_CLUSTER_ID");
        plat::HKEY key = 0;
        bool opened = false;
        for (const char *root : kTavRoots) {
            for (plat::HKEY hive : {plat::HKEY_CURRENT_USER, plat::HKEY_LOCAL_MACHINE}) {
                // The flag stops further opens, so there is a single key to close.
                if (!opened && openRegRoot(hive, root, clusterId, &key)) opened = true;
            }
        }
        if (opened) {
            readRegistryNames(key, baseTable, caller,
                              skipIfNo(baseTable, caller, "TAV_LOGDIR_USE_WIN_REG", "TAV_LOGDIR"),
                              skipIfNo(baseTable, caller, "TAV_TMPDIR_USE_WIN_REG", "TAV_TMPDIR"));
            plat::RegCloseKey(key);
        }
    } else {
        // With TAV off the QRN values win in each pair.
        for (ConfParam *t : {baseTable, caller}) {
            syncInTable(t, "TAV_CLUSTER_ID", "QRN_CLUSTER_ID");
            syncInTable(t, "TAV_LOGDIR_USE_WIN_REG", "QRN_LOGDIR_USE_WIN_REG");
            syncInTable(t, "TAV_TMPDIR_USE_WIN_REG", "QRN_TMPDIR_USE_WIN_REG");
        }
    }
    // The alignment above makes the TAV name valid in both modes where a table holds both rows.
    // With TAV on, the QRN key is read as well, after the TAV one.
    const char *clusterId = lookupValue(baseTable, caller, "TAV_CLUSTER_ID");
    plat::HKEY key = 0;
    bool opened = false;
    for (const char *root : kQrnRoots)
        if (!opened && openRegRoot(plat::HKEY_LOCAL_MACHINE, root, clusterId, &key)) opened = true;
    if (opened) {
        // A QRN key for this cluster id exists, so missing directories are no longer put down to
        // the id.
        g_tavClusterIdNote = 0;
        readRegistryNames(key, baseTable, caller,
                          skipIfNo(baseTable, caller, "QRN_LOGDIR_USE_WIN_REG", "QRN_LOGDIR"),
                          skipIfNo(baseTable, caller, "QRN_TMPDIR_USE_WIN_REG", "QRN_TMPDIR"));
        plat::RegCloseKey(key);
    }
}

}  // namespace

static int readConfEnvBody(ConfParam *baseTable, ConfParam *caller, const char *dir) {
    int pathSearch = g_pathSearch;
    // Consumed before anything can fail, so a failed reading does not leave the request to the
    // next one.
    g_pathSearch = 0;
    if (tableHasValue(baseTable) || tableHasValue(caller)) {
        // A 107 left by an earlier reading is kept: the refused file server connection is the real
        // cause, and a general argument error would hide it.
        if (qnerrno != 107) qnerrno = QNE_BAD_ARGS;
        return -1;
    }
    // `dir` may also be the full path of qrn.sudoers; then that one file is read and neither
    // qrn.conf, tav.conf nor the master is involved.
    bool sudoersRead = lastComponentIs(dir, "qrn.sudoers");
    if (sudoersRead) {
        if (readfileconfenv(baseTable, caller, dir, "TAV_") < 0) return -1;
    } else if (readConfFiles(baseTable, caller, dir, pathSearch) < 0) {
        return -1;
    }
    readRegistry(baseTable, caller);
    if (sudoersRead) return 0;
    if (!isConfFromMaster() || base(QRN_SERVER_HOSTS) == nullptr) return 0;
    // The fetch logs through these settings, and the general mirroring has not run yet, so the
    // three pairs are aligned early.
    const int kodPairs[][2] = {{QRN_DEBUG_KOD, TAV_DEBUG_KOD},
                               {QRN_TIME_KOD, TAV_TIME_KOD},
                               {QRN_KOD_DEBUG, TAV_KOD_DEBUG}};
    for (const auto &p : kodPairs) {
        if (g_tavEnabled)
            syncParamValue(&base(p[0]), &base(p[1]));
        else
            syncParamValue(&base(p[1]), &base(p[0]));
    }
    parseLogClasses(base(TAV_DEBUG_KOD), base(TAV_TIME_KOD));
    bool component = isTAVComponentMode();
    // Asked for directly because readEnvOverrides runs only after this function returns.
    const char *envLogDir = std::getenv(component ? "TAV_LOGDIR" : "QRN_LOGDIR");
    const char *mask = base(component ? TAV_LOG_MASK : QRN_LOG_MASK);
    static char kodIdent[] = "kod";
    if (isSet(envLogDir)) {
        // Stored in the base table now, which also keeps the master's answer from filling that
        // row.
        setBaseParam(component ? "TAV_LOGDIR" : "QRN_LOGDIR", envLogDir);
        const char *dbg = base(TAV_KOD_DEBUG);
        bool toStderr = dbg != nullptr && std::strcmp(dbg, "2") == 0;
        qn_initlog(kodIdent, envLogDir, toStderr ? 1 : 0, mask);
    } else {
        qn_initlog(kodIdent, nullptr, 1, mask);
    }
    return readkodconfenv(baseTable, caller);
}

int readConfEnv(ConfParam *baseTable, ConfParam *caller, const char *dir) {
    return noThrow([&] { return readConfEnvBody(baseTable, caller, dir); },
                   [] {
                       qnerrno = QNE_NO_MEM;
                       return -1;
                   });
}

int readConfQuiet(ConfParam *keys, const char *dir) {
    // Stands in for the base table, so the process-wide one is not filled. QRN_ENABLE_TAV must be
    // its first row, because quiet mode reads row 0.
    ConfParam enable[] = {{"QRN_ENABLE_TAV", nullptr}, {nullptr, nullptr}};
    setConfQuietMode(1);
    int rc = readConfEnv(enable, keys, dir);
    // readConfEnv turns exceptions into a result, so this reset is reached on failure too.
    setConfQuietMode(0);
    clearTable(enable);
    return rc;
}

static int isTarselCompatibilityBody() {
    // A private one-row table: the setting has no row in the base table, and asking for it leaves
    // the loaded configuration alone.
    ConfParam row[] = {{"QRN_TARSEL_COMPATIBILITY", nullptr}, {nullptr, nullptr}};
    const char *dir = std::getenv("QRN_ENVDIR");
    if (!isSet(dir)) dir = getSystemRootDir();
    std::string path = std::string(dir) + "/qrn.conf";
    // A missing or faulty file simply means "off", so its error must not reach the caller.
    int saved = qnerrno;
    readfileconfenv(row, nullptr, path.c_str(), nullptr);
    qnerrno = saved;
    int on = eqNoCase(row[0].value, "y") ? 1 : 0;
    clearTable(row);
    return on;
}

int isTarselCompatibility() {
    return noThrow([] { return isTarselCompatibilityBody(); },
                   [] {
                       qnerrno = QNE_NO_MEM;
                       return 0;
                   });
}

namespace {

static void setUpHostNamesBody() {
    nsParams params;
    std::memset(&params, 0, sizeof params);
    const char *tavConf = base(TAV_CONFDIR);
    // TAV_CONFDIR is taken only when it really holds a hosts file; otherwise QRN_CONFDIR serves,
    // with a notice when TAV is on.
    if (g_tavEnabled && isSet(tavConf) && canExamine((std::string(tavConf) + "\\hosts").c_str())) {
        params.hostsDirectory = tavConf;
    } else {
        if (g_tavEnabled)
            qn_log(LOG_NOTICE,
                   "initenv_: could not find a hosts file in TAV_CONFDIR, using QRN_CONFDIR.");
        params.hostsDirectory = base(QRN_CONFDIR);
    }
    // TAV_ rows are read in both modes, which relies on initenv_ having mirrored the twins first.
    params.positiveTtl = base(TAV_HOST_CACHE_PTTL);
    params.negativeTtl = base(TAV_HOST_CACHE_NTTL);
    params.hostCacheDisable = base(TAV_HOST_CACHE_DISABLE);
    params.dhcpEnv = base(TAV_DHCP_ENV);
    params.stripDomain = base(TAV_STRIP_DOMAIN);
    // The answer depends on setIPv6Support, so initenv_ must call that before the host name
    // set-up.
    params.dualStackPreferIpv6 = isIPv6Supported() ? base(TAV_DUALSTACK_PREFER_IPV6) : nullptr;
    params.preferredIpMask = base(TAV_PREFERRED_IP_MASK);
    params.logFunc = ns_logToQnLog;
    params.logMask = static_cast<unsigned>(getLogClassMask());
    params.sharedDirectory = base(WYT_SHAREDIR);
    params.regHostCache = base(QRN_REG_HOSTCACHE);
    params.regFloatHosts = base(QRN_REG_FLOAT_HOSTS);
    ns_init_(&params);
    // The list of the previous set-up is released before the new one is fetched.
    std::free(g_stripDomains);
    g_stripDomains = ns_getStripDomains_();
}

void setUpHostNames() {
    noThrow([] { setUpHostNamesBody(); }, [] { qnerrno = QNE_NO_MEM; });
}

}  // namespace

// 1 only while initenv_ does its first reading, which lets code reached through the master fetch
// notice that the configuration is not complete.
int initenvInProgress() {
    return g_initRunning;
}

static int initenv_Body(ConfParam *table, const char *dir) {
    if (osInit_() < 0) return -1;
    ns_initErrorSlot_();
    if (g_initialised) {
        if (table == nullptr) return 0;
        setConfPathSearch(1);
        // The base table is left alone: a later call fills only the caller's table, which must
        // hold no values, or readConfEnv refuses it.
        int rc = readConfEnv(nullptr, table, dir);
        int saved = qnerrno;
        // The environment still goes over what the files gave, even when a file failed.
        if (readEnvOverrides(table) < 0) return -1;
        if (rc < 0) {
            // The environment step may have succeeded, but the file's error is the one to report.
            qnerrno = saved;
            return -1;
        }
        return 0;
    }
    // A first reading that fails leaves nothing behind, so that the next call reads again and
    // reports the real error instead of a table that is not empty. Later steps fail with the
    // table kept and marked as read.
    auto failFirst = [&]() {
        // Saved across the clean-up so that the caller sees why the reading failed.
        int saved = qnerrno;
        clearTable(qrnParams);
        clearTable(qrnSudoersParams);
        g_initialised = 0;
        qnerrno = saved;
        return -1;
    };
    setConfPathSearch(1);
    g_initRunning = 1;
    // The order gives the environment the last word over files, registry and master. It is skipped
    // when the reading failed.
    bool read = readConfEnv(qrnParams, table, dir) >= 0 && readEnvOverrides(qrnParams) >= 0;
    g_initRunning = 0;
    if (!read) return failFirst();
    g_initialised = 1;
    // A failure in the caller's table does not stop the process-wide set-up; it is kept and
    // reported at the end.
    int remembered = readEnvOverrides(table) < 0 ? qnerrno : 0;
    if (isTAVComponentMode()) {
        if (base(TAV_CONFDIR) == nullptr || base(TAV_SERVERDIR) == nullptr) {
            qnerrno = QNE_BAD_TAV_CONF;
            return -1;
        }
    } else if (base(QRN_CONFDIR) == nullptr || base(QRN_SERVERDIR) == nullptr) {
        // 114 points at the cluster id as the likely reason for the missing directories, 25 at the
        // configuration itself.
        qnerrno = (g_tavEnabled && isSet(base(TAV_CLUSTER_ID)) && g_tavClusterIdNote) ? 114 : 25;
        return -1;
    }
    if (isSet(base(QRN_SECUREDIR))) {
        std::string path = std::string(base(QRN_SECUREDIR)) + "/qrn.sudoers";
        if (path.size() <= 255) {
            // The sudoers file is optional: whatever goes wrong there is dropped and qnerrno put
            // back.
            int saved = qnerrno;
            (void)readConfEnv(qrnSudoersParams, nullptr, path.c_str());
            qnerrno = saved;
        }
    }
    // After the sudoers reading, because mirrorTAVParams joins the startup users of that table,
    // and before the steps below, which read the TAV_ rows.
    if (g_tavEnabled)
        mirrorTAVParams();
    else
        mirrorQRNParams();
    // Defaults go only into null rows; an empty text from a file or the environment stays.
    if (base(QRN_KRB_SERVICE) == nullptr) base(QRN_KRB_SERVICE) = putstr_("qrnd");
    if (base(QRN_KRB_SRVTAB_FILE) == nullptr)
        base(QRN_KRB_SRVTAB_FILE) = putstr_("/etc/krb-srvtab");
    // Done after the environment was applied, so quotes from there go too: a list stored as "h1
    // h2" with its quotes becomes the same names with a blank at each end.
    quotesToBlanks(base(QRN_SERVER_HOSTS));
    quotesToBlanks(base(QRN_MASTER_LIST));
    if (parseIpMaskList_(base(TAV_PREFERRED_IP_MASK), &g_ipMaskList) < 0) {
        qnerrno = QNE_NO_MEM;
        return -1;
    }
    // Called for its effect: it fixes the temporary directory now, while QRN_TMPDIR is known.
    getTempDir();
    if (eqNoCase(base(QRN_SHIFT_JIS_INPUT), "y")) setShiftJisInput(1);
    setIPv6Support(base(TAV_ENABLE_SUPPORT_IPV6));
    if (!g_nsInitDisabled) setUpHostNames();
    getUnitForLimits(base(QRN_UNIT_FOR_LIMITS));
    if (remembered) {
        qnerrno = remembered;
        return -1;
    }
    // Optional steps above may have left an error behind although the set-up as a whole succeeded.
    qnerrno = QNE_NO_ERR;
    return 0;
}

int initenv_(ConfParam *table, const char *dir) {
    return noThrow([&] { return initenv_Body(table, dir); },
                   [] {
                       qnerrno = QNE_NO_MEM;
                       return -1;
                   });
}

// Points at a static buffer that a later failed reading overwrites; empty when no file was
// missing.
const char *getConfMissingPath() {
    return g_missingPath;
}

// The errno that goes with a missing qrn.conf. A missing tav.conf changes only the path, not this
// number.
int getConfMissingErrno() {
    return g_savedErrno;
}

}  // namespace qrn
