// The master's password texts: requests 27 (get), 28 (check), 29 (remove) and 31 (store) to the
// load daemons of the master candidates and of the Windows servers, and the prompt that gets the
// caller's password for a job's session.
#include "winnt/masterpw.h"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string_view>

#include "base/confenv.h"
#include "base/console.h"
#include "base/error.h"
#include "base/log.h"
#include "cluster/kod.h"
#include "cluster/kodxdr.h"
#include "cluster/query.h"
#include "net/fdio.h"
#include "net/ns.h"
#include "net/xdr.h"
#include "plat/core.h"
#include "winnt/auth.h"
#include "winnt/identity.h"
#include "winnt/pwcipher.h"

namespace qrn {

namespace {

constexpr int kReqGet = 27;
constexpr int kReqCheck = 28;
constexpr int kReqRemove = 29;
constexpr int kReqStore = 31;

constexpr int kUserField = 64;        // the "domain\user" field of a request body
constexpr int kTextField = 64;        // each password text of a request body
constexpr int kReplyBuffer = 65;      // getPassword's result
constexpr int kOsNamePart = 40;       // each part of a Windows account name
constexpr int kCheckWalks = 7;        // checkPassword: the first walk and six repeats
constexpr int kDefaultRetries = 5;    // getPassword: repeated walks after a time-out
constexpr int kMaxPassword = 31;      // the longest password the prompt takes
constexpr int kCallerNameMax = 512;   // the caller's product user name
constexpr int kResReqMax = 1024;      // checkPassword's resource requirement
constexpr int kHostInfoServers = 32;  // the host query option that the server hosts' query uses

// The master candidates, built once.
char **g_cands = nullptr;
int g_candCount = 0;

bool authLog() {
    return (getLogClassMask() & LC_AUTH) != 0;
}

bool masterListSet() {
    return paramValue(TAV_MASTER_LIST) != nullptr || paramValue(QRN_MASTER_LIST) != nullptr;
}

bool isBlank(char c) {
    return c == ' ' || c == '\t';
}

// The start of the next blank-separated word at or after p, and its length in *n (0 at the end).
const char *nextWord(const char *p, std::size_t *n) {
    while (isBlank(*p)) ++p;
    const char *e = p;
    while (*e != '\0' && !isBlank(*e)) ++e;
    *n = static_cast<std::size_t>(e - p);
    return p;
}

// A request body of user, first and second text. The user field holds the name in
// "domain\user" form; the texts stay the caller's.
struct Body {
    char user[kUserField];
    passwdReq req;
};

// Fills the body; false with qnerrno 3 when the name or a text does not fit its field (a cut name
// would name somebody else).
bool makeBody(Body *b, const char *user, const char *first, const char *second) {
    std::memset(b, 0, sizeof *b);
    if (user == nullptr || formDomainUserName(user, b->user, sizeof b->user) != 0) {
        qnerrno = QNE_BAD_ARGS;
        return false;
    }
    first = first != nullptr ? first : "";
    second = second != nullptr ? second : "";
    std::size_t n1 = std::strlen(first), n2 = std::strlen(second);
    if (n1 > kTextField || n2 > kTextField) {
        qnerrno = QNE_BAD_ARGS;
        return false;
    }
    b->req.user = b->user;
    b->req.first = const_cast<char *>(first);
    b->req.firstLen = static_cast<int>(n1);
    b->req.second = const_cast<char *>(second);
    b->req.secondLen = static_cast<int>(n2);
    return true;
}

// Request 27's reply: the counted text into the caller's 65-byte zeroed buffer. A text of more
// than 64 bytes is refused, unless its 65th byte is the NUL that ends it, so the buffer always
// stays NUL-terminated.
int xdr_passwdReply(XDR *xdrs, void *record, QRNHeader *) {
    if (xdrs->x_op != XDR_DECODE) return xdrs->x_op == XDR_FREE;
    auto *out = static_cast<char *>(record);
    lenData ld{};
    if (!xdr_passwdBytes(xdrs, &ld)) return FALSE;
    bool fits = ld.len < kReplyBuffer || (ld.len == kReplyBuffer && ld.data[ld.len - 1] == '\0');
    if (fits && ld.len > 0) std::memcpy(out, ld.data, static_cast<std::size_t>(ld.len));
    if (ld.data != nullptr) {
        explicit_bzero(ld.data, static_cast<std::size_t>(ld.len));
        std::free(ld.data);
    }
    return fits ? TRUE : FALSE;
}

int callHost(int code, void *body, kodCodec encode, void *reply, kodCodec decode,
             const char *host) {
    return callKodDefBuf_(code, body, encode, reply, decode, host, 0, nullptr);
}

// The host record of a name among the records, or NULL.
const hostInfoRec *findRecord(const hostInfoRec *recs, int n, const char *name) {
    for (int i = 0; i < n; ++i)
        if (ns_hostNameEqual_(recs[i].hostName, name)) return &recs[i];
    return nullptr;
}

// A host whose record says it has no memory to speak of is no daemon that keeps texts.
bool noMemory(const hostInfoRec *rec) {
    return rec != nullptr && rec->limits[1] < 1;
}

// The retry count of getPassword from QRN_GETPASSWD_RETRY_COUNT.
int passwdRetryCount() {
    const char *v = paramValue(QRN_GETPASSWD_RETRY_COUNT);
    if (v == nullptr) return kDefaultRetries;
    std::size_t len = std::strlen(v);
    int n = -1;
    auto [end, ec] = std::from_chars(v, v + len, n, 10);
    if (len == 0 || ec != std::errc() || end != v + len || n < 0) {
        qn_log(LOG_WARNING,
               "%s: Invalid QRN_GETPASSWD_RETRY_COUNT value <%s>,require a non-negative integer.",
               "getPassword", v);
        return kDefaultRetries;
    }
    return n;
}

// Appends text to the requirement; false when it would pass the limit.
bool appendReq(char *req, std::size_t *used, std::string_view text) {
    if (*used + text.size() > static_cast<std::size_t>(kResReqMax)) return false;
    std::memcpy(req + *used, text.data(), text.size());
    *used += text.size();
    req[*used] = '\0';
    return true;
}

// "type==A||type==B..." from QRN_WINDOWS_HOST_TYPES (the three NT types when it names none),
// then "||type==local". False when it would pass the limit.
bool windowsTypesReq(char *req) {
    std::size_t used = 0;
    req[0] = '\0';
    const char *types = paramValue(QRN_WINDOWS_HOST_TYPES);
    std::size_t n = 0;
    const char *w = types != nullptr ? nextWord(types, &n) : nullptr;
    if (n == 0) {
        if (!appendReq(req, &used, "type==NTX86||type==NTX64||type==NTIA64")) return false;
    } else {
        for (bool first = true; n > 0; first = false, w = nextWord(w + n, &n))
            if (!appendReq(req, &used, first ? "type==" : "||type==") ||
                !appendReq(req, &used, std::string_view(w, n)))
                return false;
    }
    return appendReq(req, &used, "||type==local");
}

// One request 28 to a host: 0 accepted, 1 refused (qnerrno 118 or 119, logged), -1 any other
// failure.
int checkWith(const char *host, Body *body, const char *user) {
    static const char fn[] = "checkPassword";
    int cc = callHost(kReqCheck, &body->req, xdr_passwdReq, nullptr, nullptr, host);
    if (cc == 0) {
        if (authLog()) qn_log(LOG_DEBUG, "%s: Passwd check successful for user %s.", fn, user);
        return 0;
    }
    if (qnerrno != 118 && qnerrno != 119) return -1;
    if (authLog())
        qn_log(LOG_DEBUG, "%s: User %s's password is not correct. errno=%d, cc=%d", fn, user,
               qnerrno, cc);
    qn_log(LOG_ERR, "%s: failed to check password with host %s, errno=%d", fn, host, qnerrno);
    return 1;
}

// What update and remove walk: the master candidates and the server hosts' records. 0; -1 when
// there are no candidates; -2 when the host query failed (qnerrno set). Both failures are logged.
int candidatesAndServers(const char *fn, char ***cands, int *nc, hostInfoRec **recs, int *n) {
    *nc = *n = 0;
    *cands = getMasterCandHosts(nc);
    if (*cands == nullptr) {
        qn_log(LOG_ERR, "%s: %s() failed.", fn, "getMasterCandHosts");
        return -1;
    }
    *recs = qn_gethostinfo("-:server", n, nullptr, 0, kHostInfoServers);
    if (*recs == nullptr) {
        qn_log(LOG_ERR, "%s: %s() failed. %M.", fn, "qn_gethostinfo");
        return -2;
    }
    return 0;
}

void freeAuthData(authRecord *auth) {
    if (auth->kvauthData.data != nullptr) {
        explicit_bzero(auth->kvauthData.data, static_cast<std::size_t>(auth->kvauthData.len));
        std::free(auth->kvauthData.data);
    }
    auth->kvauthData.data = nullptr;
    auth->kvauthData.len = 0;
}

void wipeBuffer(char *buf, int len) {
    if (buf != nullptr && len > 0) explicit_bzero(buf, static_cast<std::size_t>(len));
}

// Reads one line of the standard input, byte by byte so that nothing after it is taken: at most
// len - 1 characters go into buf (NUL-terminated); the line feed ends it and is not kept, nor is
// a carriage return before it. The line's whole length, or -1 at the end of the input before any
// character or on a read error.
long readLine(char *buf, int len) {
    long total = 0;
    int kept = 0;
    bool any = false;
    for (;;) {
        char c;
        ssize_t r = ::read(STDIN_FILENO, &c, 1);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) {
            buf[kept] = '\0';
            return -1;
        }
        if (r == 0) {
            if (!any) {
                buf[kept] = '\0';
                return -1;
            }
            break;
        }
        any = true;
        if (c == '\n') break;
        if (kept < len - 1) buf[kept++] = c;
        if (total < LONG_MAX) ++total;
    }
    if (kept > 0 && buf[kept - 1] == '\r' && total == kept) {
        --kept;
        --total;
    }
    buf[kept] = '\0';
    return total;
}

char *encodeByChoice(const char *password) {
    return isAesPasswdCipher() ? encodePasswdAES(password) : encodePasswdDES(password);
}

// A stored text is decoded by its own form, whatever the cipher choice.
char *decodeStored(const char *text) {
    return decodePasswd(nullptr, text);
}

// Zeroes and frees getPassword's result.
void freeStoredText(char *text) {
    if (text == nullptr) return;
    explicit_bzero(text, kReplyBuffer);
    std::free(text);
}

void say(FILE *stream, const char *text) {
    std::fputs(text, stream);
    std::fflush(stream);
}

}  // namespace

char **getMasterCandHosts(int *count) {
    if (g_cands != nullptr) {
        if (count != nullptr) *count = g_candCount;
        return g_cands;
    }
    if (count != nullptr) *count = 0;
    const char *value = paramValue(TAV_MASTER_LIST);
    if (value == nullptr) value = paramValue(QRN_MASTER_LIST);
    if (value == nullptr) return nullptr;
    int n = 0;
    std::size_t len = 0;
    for (const char *w = nextWord(value, &len); len > 0; w = nextWord(w + len, &len)) ++n;
    if (n == 0) return nullptr;
    auto **names = static_cast<char **>(std::calloc(static_cast<std::size_t>(n), sizeof(char *)));
    if (names == nullptr) {
        qnerrno = QNE_ALLOC;
        return nullptr;
    }
    int i = 0;
    for (const char *w = nextWord(value, &len); len > 0; w = nextWord(w + len, &len), ++i) {
        names[i] = static_cast<char *>(std::malloc(len + 1));
        if (names[i] == nullptr) {
            for (int j = 0; j < i; ++j) std::free(names[j]);
            std::free(names);
            qnerrno = QNE_ALLOC;
            return nullptr;
        }
        std::memcpy(names[i], w, len);
        names[i][len] = '\0';
    }
    g_cands = names;
    g_candCount = n;
    if (count != nullptr) *count = n;
    return names;
}

int formDomainUserName(const char *user, char *buf, int len) {
    if (buf == nullptr || len < 1) return -1;
    if (user == nullptr) {
        buf[0] = '\0';
        return -1;
    }
    std::size_t size = static_cast<std::size_t>(len);
    int n;
    if (std::strchr(user, '\\') != nullptr) {
        n = std::snprintf(buf, size, "%s", user);
    } else {
        char account[kOsNamePart], domain[kOsNamePart];
        int saved = qnerrno;
        if (getOSUserName_(user, account, sizeof account, domain, sizeof domain) == 0)
            n = std::snprintf(buf, size, "%s\\%s", domain, account);
        else
            n = std::snprintf(buf, size, "%s", user);
        qnerrno = saved;
    }
    return n >= 0 && n < len ? 0 : -1;
}

int checkPassword(const char *user, const char *text) {
    static const char fn[] = "checkPassword";
    if (!masterListSet()) {
        qnerrno = QNE_BAD_CONF_ENV;
        return 25;
    }
    qnerrno = QNE_NO_ERR;
    char resReq[kResReqMax + 1];
    if (!windowsTypesReq(resReq)) {
        // More host types than a requirement holds: none of them can be looked for.
        qnerrno = QNE_UNKNOWN_HOST_TYPE;
        return 129;
    }
    const char *me = qn_getmyhostname2();
    if (me == nullptr) {
        qn_log(LOG_ERR, "%s: %s() failed. %M.", fn, "qn_getmyhostname");
        return qnerrno;
    }
    if (authLog()) qn_log(LOG_DEBUG, "%s: the resReq: %s.", fn, resReq);
    int n = 0;
    hostInfoRec *recs = qn_gethostinfo(resReq, &n, nullptr, 0, 0);
    if (recs == nullptr) {
        if ((getLogClassMask() & LC_TRACE) != 0)
            qn_log(LOG_DEBUG, "%s: %s failed. Unknown resource value.", fn, "qn_gethostinfo()");
        if (qnerrno == 59) {
            qn_log(LOG_ERR, "%s: %s(%s) failed. %M", fn, "qn_gethostinfo", resReq);
            qnerrno = QNE_UNKNOWN_HOST_TYPE;
            return 129;
        }
        qn_log(LOG_ERR, "%s: %s() failed. %M.", fn, "qn_gethostinfo");
        return qnerrno;
    }
    Body body;
    if (!makeBody(&body, user, text, text)) return qnerrno;
    const hostInfoRec *own = findRecord(recs, n, me);
    if (own != nullptr && own->server != 0) {
        int r = checkWith(me, &body, user);
        if (r >= 0) return r == 0 ? 0 : qnerrno;
    }
    for (int walk = 0; walk < kCheckWalks; ++walk) {
        qnerrno = QNE_NOT_ENOUGH_HOSTS;
        for (int i = n - 1; i >= 0; --i) {
            if (recs[i].server == 0 || recs[i].limits[1] < 1) continue;
            int r = checkWith(recs[i].hostName, &body, user);
            if (r >= 0) return r == 0 ? 0 : qnerrno;
        }
        if (qnerrno != 12) break;
    }
    if (authLog())
        qn_log(LOG_DEBUG, "%s: User %s's password is not correct. errno=%d, cc=%d", fn, user,
               qnerrno, -1);
    return qnerrno;
}

int updatePassword(const char *user, const char *newText, const char *oldText) {
    static const char fn[] = "updatePassword";
    qnerrno = QNE_NO_ERR;
    if (!masterListSet()) {
        qnerrno = QNE_BAD_CONF_ENV;
        return -1;
    }
    char **cands;
    hostInfoRec *recs;
    int nc, n;
    int found = candidatesAndServers(fn, &cands, &nc, &recs, &n);
    if (found == -1) return -1;
    if (found == -2) return qnerrno != 0 ? qnerrno : -1;
    Body body;
    if (!makeBody(&body, user, newText, oldText)) return -1;
    for (int i = nc - 1; i >= 0; --i) {
        if (noMemory(findRecord(recs, n, cands[i]))) continue;
        if (callHost(kReqStore, &body.req, xdr_passwdReq, nullptr, nullptr, cands[i]) == 0) {
            if (authLog()) qn_log(LOG_DEBUG, "%s: Passwd update successful for user %s.", fn, user);
            return 0;
        }
        if (authLog())
            qn_log(LOG_DEBUG1, "%s: Calling %s to update password for user %s.", fn, cands[i],
                   user);
    }
    if (authLog())
        qn_log(LOG_DEBUG, "%s: Cannot update user %s's password. Reason: %s", fn, user,
               qn_errortext());
    return -1;
}

char *getPassword(const char *user) {
    static const char fn[] = "getPassword";
    auto *out = static_cast<char *>(std::calloc(kReplyBuffer, 1));
    if (out == nullptr) {
        qnerrno = QNE_ALLOC;
        return nullptr;
    }
    if (!masterListSet()) {
        std::free(out);
        qnerrno = QNE_BAD_CONF_ENV;
        return nullptr;
    }
    qnerrno = QNE_NO_ERR;
    int nc = 0;
    char **cands = getMasterCandHosts(&nc);
    Body body;
    if (cands == nullptr || !makeBody(&body, user, "", "")) {
        if (qnerrno == 0) qnerrno = QNE_BAD_CONF_ENV;
        std::free(out);
        return nullptr;
    }
    int retries = passwdRetryCount();
    for (int walk = 0;; ++walk) {
        for (int i = nc - 1; i >= 0; --i) {
            int cc = callHost(kReqGet, &body.req, xdr_passwdReq, out, xdr_passwdReply, cands[i]);
            if (cc == 0) {
                if (authLog()) qn_log(LOG_DEBUG, "%s: Got passwd for user %s.", fn, user);
                return out;
            }
            explicit_bzero(out, kReplyBuffer);
            if (qnerrno == 119) {
                if (authLog())
                    qn_log(LOG_DEBUG, "%s: User %s's name is not in the password database. cc=%d",
                           fn, user, cc);
                std::free(out);
                return nullptr;
            }
        }
        if (qnerrno != 12 || walk >= retries) break;
        randomDelay();
    }
    if (authLog())
        qn_log(LOG_DEBUG, "%s: Cannot get user %s's password. Reason: %d", fn, user, qnerrno);
    std::free(out);
    return nullptr;
}

int removePassword(const char *user) {
    static const char fn[] = "removePassword";
    if (!masterListSet()) {
        qnerrno = QNE_BAD_CONF_ENV;
        return -1;
    }
    qnerrno = QNE_NO_ERR;
    char **cands;
    hostInfoRec *recs;
    int nc, n;
    if (candidatesAndServers(fn, &cands, &nc, &recs, &n) != 0) return -1;
    passwdAuthReq req{};
    Body body;
    if (!makeBody(&body, user, "", "")) return -1;
    req.body = body.req;
    req.auth = static_cast<authRecord *>(std::calloc(1, sizeof(authRecord)));
    if (req.auth == nullptr) {
        qnerrno = QNE_ALLOC;
        return -1;
    }
    char client[] = "user", server[] = "kod";
    int rc = -1;
    bool ended = false;
    for (int i = nc - 1; i >= 0 && !ended; --i) {
        kvauthEnv env{};
        env.client = client;
        env.server = server;
        freeAuthData(req.auth);
        if (getAuth(req.auth, cands[i], &env) < 0) continue;
        if (noMemory(findRecord(recs, n, cands[i]))) continue;
        int cc = callHost(kReqRemove, &req, xdr_passwdAuthReq, nullptr, nullptr, cands[i]);
        if (cc == 0) {
            if (authLog()) qn_log(LOG_DEBUG, "%s: Remove passwd entry for user %s.", fn, user);
            rc = 0;
            ended = true;
        } else if (qnerrno == 119) {
            if (authLog())
                qn_log(LOG_DEBUG, "%s: User %s's name is not in the password database. cc=%d", fn,
                       user, cc);
            ended = true;
        }
    }
    if (!ended && authLog())
        qn_log(LOG_DEBUG, "%s: Cannot remove user %s's password. Reason: %d", fn, user, qnerrno);
    freeAuthData(req.auth);
    std::free(req.auth);
    return rc;
}

int getCallerQRNUser(char *buf, int len) {
    if (buf == nullptr || len < 1) return -1;
    return getQRNUser_(buf, len) == 0 ? 0 : -1;
}

void randomDelay() {
    std::srand(static_cast<unsigned>(plat::GetTickCount()));
    (void)std::rand();
    long long draw = std::rand();
    sleepMillis_(static_cast<int>(draw * 1000 / RAND_MAX));
}

int promptJobSessionPasswd(char *buf, int len) {
    qnerrno = QNE_NO_ERR;
    if (buf == nullptr || len < 1) {
        qnerrno = QNE_BAD_ARGS;
        return 1;
    }
    buf[0] = '\0';
    if (initPasswdCipherEnv() < 0) {
        say(stderr, "\nCannot determine the QRN environment.\n");
        return 1;
    }
    char user[kCallerNameMax + 1];
    if (getCallerQRNUser(user, sizeof user) < 0 || user[0] == '\0') {
        say(stderr, "\nCannot determine your user name.\n");
        return 1;
    }
    char *stored = getPassword(user);
    if (stored == nullptr && qnerrno != 119) {
        say(stderr, "\nQRN failed to get the password.\n");
        return 1;
    }
    if (stored != nullptr && checkPassword(user, stored) == 0) {
        char *password = decodeStored(stored);
        if (password != nullptr && std::strlen(password) < static_cast<std::size_t>(len)) {
            std::memcpy(buf, password, std::strlen(password) + 1);
            freePasswd(password);
            freeStoredText(stored);
            return 0;
        }
        freePasswd(password);
    }
    freeStoredText(stored);

    // The echo stays off for as long as the prompt reads, whatever the signal dispositions.
    QuietTerminal quiet(STDIN_FILENO, ECHO, TCSANOW);
    if (quiet.failed()) {
        say(stderr, "\nCannot turn off the echo of your terminal.\n");
        return 1;
    }
    say(stdout, "\nType in your password to display the job's session:\n");
    for (int attempt = 0; attempt < 3; ++attempt) {
        long got = readLine(buf, len);
        if (got < 0) {
            wipeBuffer(buf, len);
            say(stderr, "\nCannot read the password.\n");
            return 1;
        }
        if (got > kMaxPassword || got > len - 1) {
            wipeBuffer(buf, len);
            std::fprintf(stderr, "\nPassword is too long, maximum length is <%d> characters.\n",
                         kMaxPassword);
            std::fflush(stderr);
            return 1;
        }
        char *text = encodeByChoice(buf);
        if (text == nullptr) {
            wipeBuffer(buf, len);
            say(stderr, "\nCannot encrypt password.\n");
            return 1;
        }
        bool saved = checkPassword(user, text) == 0 && updatePassword(user, text, text) == 0;
        freePasswd(text);
        if (saved) {
            say(stdout, "Your password is saved in QRN.\n");
            return 0;
        }
        say(stderr, "\nQRN cannot authenticate your password. Try typing your password again.\n");
    }
    wipeBuffer(buf, len);
    return 1;
}

}  // namespace qrn
