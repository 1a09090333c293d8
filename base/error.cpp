/*
 * Turns error numbers into readable text, for printing or for insertion into a printf-style log
 * format. qn_errortext looks up qnerrno in a table built at compile time and, for failed system
 * calls, appends the Windows text from winErrorText. substLogDirectives swaps one directive of a
 * format for such a text, and its result is still a format. Texts built at run time sit in
 * per-thread buffers, so use or copy one before asking for the next. Apart from this,
 * getErrnoTlsCell gives each thread its own int.
 */
#include "base/error.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "plat/msg.h"
#include "winnt/thread.h"

namespace qrn {

int qnerrno = QNE_NO_ERR;
// Only the value 1 counts: qn_errortext then answers code 5 with the text of code 102.
int qnMasterDown = 0;

namespace {

// Indexed by code; NULL marks a code that has no text of its own.
constexpr std::array<const char *, QN_NERR> makeErrorTexts() {
    std::array<const char *, QN_NERR> t{};
#define QRN_QNE_TEXT(name, code, text) t[code] = text;
    QRN_QNE_LIST(QRN_QNE_TEXT)
#undef QRN_QNE_TEXT
    return t;
}
constexpr std::array<const char *, QN_NERR> kErrorTexts = makeErrorTexts();

// Every code of the list is in the table's range and named once.
constexpr bool errorCodesAreUnique() {
    // A repeated code would otherwise compile and silently replace the earlier text in
    // kErrorTexts.
    bool seen[QN_NERR] = {};
#define QRN_QNE_SEEN(name, code, text)                               \
    if ((code) < 0 || (code) >= QN_NERR || seen[code]) return false; \
    seen[code] = true;
    QRN_QNE_LIST(QRN_QNE_SEEN)
#undef QRN_QNE_SEEN
    return true;
}
static_assert(errorCodesAreUnique());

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
// Separate from g_errText because qn_errortext formats a text held here into that buffer, and
// snprintf must not read what it overwrites.
thread_local char g_winText[128];

// Shared by all threads; the flag records whether the key was made, which the key's value alone
// does not tell.
thrdOnce g_errnoKeyOnce = {0, 0};
thrdKey g_errnoKey = 0;
bool g_errnoKeyMade = false;

}  // namespace

const char *winErrorText(plat::DWORD code) {
    // Codes from 10000 up go to the Winsock table instead: 10061 gives "Connection refused", while
    // 10047, which has no entry, gives "winsock error 10047".
    if (code < 10000) {
        char *msg = nullptr;
        // The system allocates the text and stores its address through the cast pointer, hence the
        // LocalFree below. IGNORE_INSERTS is needed because no insert arguments are passed.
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
    // Read before anything else, since later calls may overwrite the thread's last error.
    plat::DWORD lastError = plat::GetLastError();
    int code = qnerrno;
    // The range test guards the index. Gaps in the list hold NULL, so code 65 comes out as "Error
    // 65".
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
    // Adds n characters whole or not at all, keeping one byte for the terminator. The first unit
    // that does not fit closes the writer, so a shorter one cannot follow a gap. With size 4 and 2
    // characters held, another pair fails: 2 + 2 + 1 exceeds 4.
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
            // The output is read as a format again, so a '%' inside a message is doubled to print
            // as one and take no argument.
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
    // Counts flags, width, precision and length modifiers, then the conversion letter: "%-5.2f"
    // gives 6. A lone '%' at the end gives 1, so scans do not step past the terminator.
    size_t n = 1;
    while (p[n] && strchr("-+ #0'123456789.*hlLqjztI", p[n]) != nullptr) ++n;
    return p[n] ? n + 1 : n;
}

// The first "%c" directive of the format (skipping "%%" pairs), or NULL.
const char *findDirective(const char *format, char c) {
    for (const char *p = format; *p;) {
        if (p[0] == '%' && p[1] == c) return p;
        // Whole units keep "%%M" from being taken for a directive: the pair is skipped and M is
        // plain text.
        p += unitLength(p);
    }
    return nullptr;
}

const char *errnoText(int errnoValue) {
    // Values from 100000 up carry a Windows code: 100005 is looked up as Windows error 5.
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
    // Chosen by kind, not position: in "%m: %M" the "%M" is replaced. Without a directive the
    // format itself is returned and out stays untouched, so callers must use the returned pointer.
    const char *at = findDirective(format, 'M');
    if (at == nullptr) at = findDirective(format, 'N');
    if (at == nullptr) at = findDirective(format, 'k');
    if (at == nullptr) at = findDirective(format, 'm');
    if (at == nullptr) return format;

    const char *text;
    switch (at[1]) {
        case 'M':
            // qn_errortext reads the thread's last error, which may have changed since the caller
            // saved this value.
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
        // Compared by address, so a repeat of the same directive is not replaced.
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
    // free matches the calloc in getErrnoTlsCell; change both together.
    if (thrdKeyCreate_(&g_errnoKey, free) == 0) g_errnoKeyMade = true;
}

// Creates the cell on the thread's first call, starting at 0. NULL when the key could not be made,
// memory runs out or the cell cannot be stored.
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
