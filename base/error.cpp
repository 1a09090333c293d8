#include "base/error.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "plat/msg.h"
#include "winnt/thread.h"

namespace qrn {

int qnerrno = 0;
int qnMasterDown = 0;

namespace {

// Indexed by code; NULL marks a code that has no text of its own.
constexpr const char *kErrorTexts[QN_NERR] = {
    /*   0 */ "Error 0",
    /*   1 */ "XDR operation error",
    /*   2 */ "Failed in sending/receiving a message",
    /*   3 */ "Bad arguments",
    /*   4 */ "Cannot locate master KOD now, try later",
    /*   5 */ "KOD is down; try later",
    /*   6 */ "KOD protocol error",
    /*   7 */ "A socket operation has failed",
    /*   8 */ "Failed in an accept system call",
    /*   9 */ "Bad QRN task configuration file format",
    /*  10 */ "Not enough host(s) currently eligible",
    /*  11 */ "No host is eligible",
    /*  12 */ "Communication time out",
    /*  13 */ "Tiox has not been started",
    /*  14 */ "Operation permission denied by KOD",
    /*  15 */ "Operation ignored by KOD",
    /*  16 */ "Host name not recognizable by KOD",
    /*  17 */ "Host already locked",
    /*  18 */ "Host was not locked",
    /*  19 */ "Unknown host model",
    /*  20 */ "A signal related system call failed",
    /*  21 */ "Bad resource requirement syntax",
    /*  22 */ "No remote child",
    /*  23 */ "Memory allocation failed",
    /*  24 */ "Unable to open file qrn.conf",
    /*  25 */ "Bad configuration environment, something missing in qrn.conf?",
    /*  26 */ "Kod is not a registered service",
    /*  27 */ "Rox is not a registered service",
    /*  28 */ "ROX is serving too many connections",
    /*  29 */ "Bad user ID",
    /*  30 */ "Root user rejected",
    /*  31 */ "User permission denied",
    /*  32 */ "Bad operation code",
    /*  33 */ "Protocol error with ROX",
    /*  34 */ "ROX callback fails; see ROX error log for more details",
    /*  35 */ "ROX malloc fails",
    /*  36 */ "Fatal error in ROX; check ROX error log for more details",
    /*  37 */ "ROX cannot alloc pty",
    /*  38 */ "ROX cannot allocate socketpair as stdin/stdout/stderr for task",
    /*  39 */ "ROX fork fails",
    /*  40 */ "Running out of privileged socks",
    /*  41 */ "getwd failed",
    /*  42 */ "Connection is lost",
    /*  43 */ "No such remote child",
    /*  44 */ "Permission denied",
    /*  45 */ "Ptymode inconsistency on qn_rtask",
    /*  46 */ "Bad host name",
    /*  47 */ "TIOX protocol error",
    /*  48 */ "A wait system call failed",
    /*  49 */ "Bad parameters for setstdin",
    /*  50 */ "Insufficient list length for returned rpids",
    /*  51 */ "Invalid cluster name",
    /*  52 */ "Incompatible versions of tty params",
    /*  53 */ "Failed in a execv() system call",
    /*  54 */ "No such directory",
    /*  55 */ "Directory may not be accessible",
    /*  56 */ "Invalid service Id",
    /*  57 */ "Request from a non-QRN host rejected",
    /*  58 */ "Unknown resource name",
    /*  59 */ "Unknown resource value",
    /*  60 */ "Task already exists",
    /*  61 */ "Task does not exist",
    /*  62 */ "Task table is full",
    /*  63 */ "A resource limit system call failed",
    /*  64 */ "Bad index name list",
    /*  65 */ nullptr,
    /*  66 */ "KOD malloc failed",
    /*  67 */ "NIO not initialized",
    /*  68 */ "Bad syntax in qrn.conf",
    /*  69 */ "File operation failed",
    /*  70 */ "A connect sys call failed",
    /*  71 */ "A select system call failed",
    /*  72 */ "End of file",
    /*  73 */ "Bad qrn accounting record format",
    /*  74 */ "Bad time specification",
    /*  75 */ "Unable to fork child",
    /*  76 */ "Failed to setup pipe",
    /*  77 */ "Unable to access ksub/kxec file",
    /*  78 */ "Failed to execute DCE task",
    /*  79 */ "External authentication failed",
    /*  80 */ "Cannot open file",
    /*  81 */ "Out of communication channels",
    /*  82 */ "Bad communication channel",
    /*  83 */ "Internal library error",
    /*  84 */ "Protocol error with server",
    /*  85 */ "A thread system call failed",
    /*  86 */ "A system call failed",
    /*  87 */ "Failed to logon user",
    /*  88 */ "Failed to get rusage",
    /*  89 */ "No shared resources",
    /*  90 */ "Bad resource name",
    /*  91 */ "Failed to contact ROX parent",
    /*  92 */ "Failed to get user password. Use the qnpasswd command to register user password",
    /*  93 */ "Unable to open qrn.sudoers",
    /*  94 */ "qrn.sudoers must only be readable by root",
    /*  95 */ "i18n setlocale failed",
    /*  96 */ "i18n catopen failed",
    /*  97 */ "i18n malloc failed",
    /*  98 */ "Cannot allocate memory",
    /*  99 */ "A registry system call failed",
    /* 100 */ "Close a NULL-FILE pointer",
    /* 101 */ "Slave KOD configuration is not ready yet",
    /* 102 */ "Master KOD is down; try later",
    /* 103 */ "Requested label is not valid",
    /* 104 */ "Requested label is above your allowed range",
    /* 105 */ "Request label rejected by /etc/rhost.conf",
    /* 106 */ "Request label doesn't dominate current label",
    /* 107 */
    "The QRN file server cannot accept any new connections because there are no more CALs. We "
    "suggest that you license Windows NT Server on a \"per seat\" basis, instead of \"per server\"",
    /* 108 */
    "The network location cannot be reached. For information about network troubleshooting, see "
    "Windows Help",
    /* 109 */
    "Failed to get configuration information from hosts specified by the QRN_SERVER_HOSTS "
    "parameter in qrn.conf",
    /* 110 */ "Failed to initialize terminal service session.",
    /* 111 */ "Dynamic addHost denied.",
    /* 112 */ nullptr,
    /* 113 */ "Unable to open file tav.conf",
    /* 114 */
    "There is either a configuration error in tav.conf or some mandatory parameters are missing in "
    "tav.conf or in one or more environment variables.",
    /* 115 */ "Bad syntax in tav.conf",
    /* 116 */
    "Failed to get configuration information from hosts specified by the TAV_MASTER_LIST parameter "
    "in tav.conf",
    /* 117 */ "Failed to lookup hostname from Name server",
    /* 118 */ "User password incorrect.",
    /* 119 */ "User name is not in password database.",
    /* 120 */ "The host is not a Windows host.",
    /* 121 */ "The host is not a master candidate host.",
    /* 122 */
    "Permission denied. This command must be issued from a master, master candidate or local host.",
    /* 123 */ "TAV_DISABLE_UNRESOLVABLE_HOST is configured, master will ingore unresolvable host.",
    /* 124 */ "Resource is not consumable.",
    /* 125 */ "Host is in exiting loop for rejected by clusters.",
    /* 126 */ "Bad string syntax.",
    /* 127 */ "Fail to persist live reconfig in master KOD.",
    /* 128 */ "Live reconfig operation is failed in KOD.",
    /* 129 */
    "The host type can not be recognized. Please check QRN_WINDOWS_HOST_TYPES, and assure the host "
    "types defined by QRN_WINDOWS_HOST_TYPES also be defined in qrn.shared.",
    /* 130 */ nullptr,
    /* 131 */ nullptr,
    /* 132 */ "Miss error message for QNE_SLOTS_IN_RUSAGE",
    /* 133 */ "Miss error message for QNE_INVALID_EXCLAMATION_MARK",
    /* 134 */ "Miss error message for QNE_INVALID_MASTERHOSTS_NUMBER",
    /* 135 */ "Cannot remove Quazel job container",
    /* 136 */ "",
    /* 137 */ "The registering host is recognized as a server or static client",
    /* 138 */ "KOD could not complete the host registration",
    /* 139 */ "An integer must follow an open bracket",
    /* 140 */ "An end index must follow a dash or colon",
    /* 141 */ "Integers must come before and after the comma",
    /* 142 */ "Incorrect condensed host specification",
    /* 143 */ "The start index cannot be greater than the end index",
    /* 144 */ "The index must be fewer than 10 digits",
    /* 145 */ "You specified an end index that has fewer digits than the start index",
    /* 146 */
    "The end index you specified has more prefix numbers (zeroes) than that of the start index",
    /* 147 */ "Index must be an integer or a range",
    /* 148 */
    "You cannot specify a number of hosts with -m option that exceeds the value of "
    "WYT_MAX_ASKED_HOSTS_NUMBER in qrn.conf",
    /* 149 */ "No space left on device.",
    /* 150 */ "No nvidia gpu topology on host",
};

// Codes of failed system, socket, file and registry calls: their text carries the Windows one.
bool carriesWindowsText(int code) {
    switch (code) {
        case 2:
        case 7:
        case 8:
        case 20:
        case 48:
        case 53:
        case 63:
        case 69:
        case 70:
        case 71:
        case 76:
        case 77:
        case 86:
        case 99:
            return true;
        default:
            return false;
    }
}

struct WinsockText {
    int code;
    const char *text;
};

constexpr WinsockText kWinsockTexts[] = {
    {10035, "Operation would block"},
    {10036, "Operation now in progress"},
    {10037, "Operation already in progress"},
    {10038, "Socket operation on non-socket"},
    {10039, "Destination address required"},
    {10040, "Message too long"},
    {10041, "Protocol wrong type for socket"},
    {10042, "Protocol not available"},
    {10043, "Protocol not supported"},
    {10044, "Socket type not supported"},
    {10045, "Operation not supported"},
    {10046, "Protocol family not supported"},
    {10048, "Address already in use"},
    {10049, "Can't assign requested address"},
    {10050, "Network is down"},
    {10051, "Network is unreachable"},
    {10052, "Network dropped connection on reset"},
    {10053, "Software caused connection abort"},
    {10054, "Connection reset by peer"},
    {10055, "No buffer space available"},
    {10056, "Socket is already connected"},
    {10057, "Socket is not connected"},
    {10058, "Can't send after socket shutdown"},
    {10059, "Too many references: can't splice"},
    {10060, "Connection timed out"},
    {10061, "Connection refused"},
    {10062, "Too many levels of symbolic links"},
    {10063, "File name too long"},
    {10064, "Host is down"},
    {10065, "No route to host"},
    {10066, "Directory not empty"},
    {10067, "WSAEPROCLIM"},
    {10068, "WSAEUSERS"},
    {10069, "Disc quota exceeded"},
    {10070, "Stale NFS file handle"},
    {10071, "Too many levels of remote in path"},
    {10091, "Winsock not ready"},
    {10092, "Winsock version not supported"},
    {10093, "Winsock DLL not initialized"},
};

// Per thread: a text handed out stays until the same thread asks again.
thread_local char g_errText[256];
thread_local char g_winText[128];

thrdOnce g_errnoKeyOnce = {0, 0};
thrdKey g_errnoKey = 0;
bool g_errnoKeyMade = false;

}  // namespace

const char *winErrorText(plat::DWORD code) {
    if (code < 10000) {
        char *msg = nullptr;
        plat::DWORD n = plat::FormatMessageA(
            plat::FORMAT_MESSAGE_ALLOCATE_BUFFER | plat::FORMAT_MESSAGE_FROM_SYSTEM |
                plat::FORMAT_MESSAGE_IGNORE_INSERTS | plat::FORMAT_MESSAGE_MAX_WIDTH_MASK,
            nullptr, code, plat::MAKELANGID(plat::LANG_NEUTRAL, plat::SUBLANG_DEFAULT),
            reinterpret_cast<char *>(&msg), 0, nullptr);
        if (n != 0 && msg != nullptr) {
            snprintf(g_winText, sizeof g_winText, "error %d: %s", static_cast<int>(code), msg);
            plat::LocalFree(msg);
        } else {
            snprintf(g_winText, sizeof g_winText, "error %d", static_cast<int>(code));
        }
        return g_winText;
    }
    for (const auto &w : kWinsockTexts)
        if (static_cast<plat::DWORD>(w.code) == code) return w.text;
    snprintf(g_winText, sizeof g_winText, "winsock error %lu", static_cast<unsigned long>(code));
    return g_winText;
}

const char *qn_errortext() {
    plat::DWORD lastError = plat::GetLastError();
    int code = qnerrno;
    if (code < 0 || code >= QN_NERR || kErrorTexts[code] == nullptr) {
        snprintf(g_errText, sizeof g_errText, "Error %d", code);
        return g_errText;
    }
    if (carriesWindowsText(code)) {
        const char *win = winErrorText(lastError);
        snprintf(g_errText, sizeof g_errText, "%s: %s", kErrorTexts[code], win);
        return g_errText;
    }
    if (code == 5 && qnMasterDown == 1) return kErrorTexts[102];
    return kErrorTexts[code];
}

void qn_printerror(const char *prefix) {
    const char *text = qn_errortext();
    if (prefix != nullptr)
        fprintf(stderr, "%s: %s\n", prefix, text);
    else
        fprintf(stderr, "%s\n", text);
}

namespace {

// Builds the substituted format unit by unit, so that a cut never splits a "%%" pair or a
// conversion.
class FormatWriter {
public:
    FormatWriter(char *out, size_t size) : out_(out), size_(size) {}
    void put(const char *s, size_t n) {
        if (full_ || len_ + n + 1 > size_) {
            full_ = true;
            return;
        }
        memcpy(out_ + len_, s, n);
        len_ += n;
    }
    void putText(const char *text) {
        for (const char *p = text; *p; ++p) {
            if (*p == '%')
                put("%%", 2);
            else
                put(p, 1);
        }
    }
    void finish() {
        if (size_ > 0) out_[len_] = '\0';
    }

private:
    char *out_;
    size_t size_;
    size_t len_ = 0;
    bool full_ = false;
};

bool isDirective(char c) {
    return c == 'M' || c == 'N' || c == 'k' || c == 'm';
}

// Length of the printf unit at p: "%%", a conversion "%...x", or one plain character.
size_t unitLength(const char *p) {
    if (*p != '%') return 1;
    if (p[1] == '%') return 2;
    size_t n = 1;
    while (p[n] && strchr("-+ #0'123456789.*hlLqjztI", p[n]) != nullptr) ++n;
    return p[n] ? n + 1 : n;
}

// The first "%c" directive of the format (skipping "%%" pairs), or NULL.
const char *findDirective(const char *format, char c) {
    for (const char *p = format; *p;) {
        if (p[0] == '%' && p[1] == c) return p;
        p += unitLength(p);
    }
    return nullptr;
}

const char *errnoText(int errnoValue) {
    if (errnoValue >= 100000) return winErrorText(static_cast<plat::DWORD>(errnoValue - 100000));
    const char *t = strerrordesc_np(errnoValue);
    if (t != nullptr) return t;
    snprintf(g_winText, sizeof g_winText, "error %d", errnoValue);
    return g_winText;
}

}  // namespace

const char *substLogDirectives(int errnoValue, plat::DWORD lastError, const char *format, char *out,
                               size_t outSize) {
    if (format == nullptr || out == nullptr || outSize == 0) return format;
    const char *at = findDirective(format, 'M');
    if (at == nullptr) at = findDirective(format, 'N');
    if (at == nullptr) at = findDirective(format, 'k');
    if (at == nullptr) at = findDirective(format, 'm');
    if (at == nullptr) return format;

    const char *text;
    switch (at[1]) {
        case 'M':
            plat::SetLastError(lastError);
            text = qn_errortext();
            break;
        case 'm':
            text = errnoText(errnoValue);
            break;
        default:
            text = winErrorText(lastError);
            break;
    }

    FormatWriter w(out, outSize);
    for (const char *p = format; *p;) {
        size_t n = unitLength(p);
        if (p == at) {
            w.putText(text);
        } else if (n == 2 && p[0] == '%' && isDirective(p[1])) {
            w.put("%", 1);  // a second directive reads as itself
            w.put(p, 2);
        } else {
            w.put(p, n);
        }
        p += n;
    }
    w.finish();
    return out;
}

void initErrnoTlsKey() {
    if (thrdKeyCreate_(&g_errnoKey, free) == 0) g_errnoKeyMade = true;
}

int *getErrnoTlsCell() {
    thrdOnce_(&g_errnoKeyOnce, initErrnoTlsKey);
    if (!g_errnoKeyMade) return nullptr;
    int *cell = static_cast<int *>(thrdGetSpecific_(&g_errnoKey));
    if (cell != nullptr) return cell;
    cell = static_cast<int *>(calloc(1, sizeof(int)));
    if (cell == nullptr) return nullptr;
    if (thrdSetSpecific_(&g_errnoKey, cell) != 0) {
        free(cell);
        return nullptr;
    }
    return cell;
}

}  // namespace qrn
