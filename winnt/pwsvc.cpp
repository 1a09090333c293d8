// The client of the password pipe of the system's service.
#include "winnt/pwsvc.h"

#include <strings.h>

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/confenv.h"
#include "winnt/identity.h"
#include "winnt/pwcipher.h"
#include "winnt/secdesc.h"

namespace qrn {

namespace {

// Stores a new password text for a user, or stores the present one again, through a service
// reached over a named pipe. Both routes read the cluster ID, form the user name and the service
// name, look the entry up and then send the store request. One passwdSvcRecord carries the state
// between the steps: the lookup fills in the host and the old text, and the store goes to that
// host. The cluster ID must be read before the service name is built, and the lookup must come
// before the store. The two arithmetic checks at the end are independent of this.
constexpr int kLookup = 30;
constexpr int kStore = 3;
// callServicePipe returns 0 for status 8 but also for a status of 0, so replyText reads the status
// again from the answer to learn whether a text follows.
constexpr int kStatusHasText = 8;
// For a lookup this is an answer and not a failure: it ends the search through the hosts and
// leaves the old text empty.
constexpr int kStatusNoEntry = 31;
constexpr size_t kMaxText = 64;

std::string g_clusterId;
passwdSvcRecord g_savedRecord;

const char kInvalidUser[] =
    "Invalid user name. The name should be domain_name\\user_name for a domain account, or "
    ".\\user_name for a local account.";

void clearErr(char *errbuf, int errlen) {
    if (errbuf != nullptr && errlen > 0) errbuf[0] = '\0';
}

void say(char *errbuf, int errlen, const char *format, ...) __attribute__((format(printf, 3, 4)));
void say(char *errbuf, int errlen, const char *format, ...) {
    if (errbuf == nullptr || errlen < 1) return;
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(errbuf, static_cast<size_t>(errlen), format, ap);
    va_end(ap);
}

bool hasWhiteSpace(const char *text) {
    for (; *text; ++text)
        if (std::isspace(static_cast<unsigned char>(*text))) return true;
    return false;
}

bool copyText(char *dst, size_t size, const char *src) {
    size_t n = std::strlen(src);
    // A text that does not fit is refused and not cut, since a shortened name or password text
    // would be a different one. A size of 512 takes up to 511 characters, and dst is untouched on
    // refusal.
    if (n >= size) return false;
    std::memcpy(dst, src, n + 1);
    return true;
}

// The stored text of a lookup answer "4 <status> <text> ...": false when it is malformed or the
// text is longer than a password text can be. An empty text when the status has none.
bool replyText(const char *reply, char *text, size_t size) {
    text[0] = '\0';
    const char *p = reply;
    int status = 0;
    // Steps over the two leading numbers. For "4 8 abc xyz" field 0 reads 4, field 1 sets status
    // to 8, and of the rest only "abc" is taken as the text. The 4 needs no check here, because
    // callServicePipe has already returned 11 for another code.
    for (int field = 0; field < 2; ++field) {
        while (*p == ' ' || *p == '\t') ++p;
        char *end = nullptr;
        long v = std::strtol(p, &end, 10);
        if (end == p) return false;
        if (field == 1) status = static_cast<int>(v);
        p = end;
    }
    if (status != kStatusHasText) return true;
    while (*p == ' ' || *p == '\t') ++p;
    size_t n = 0;
    while (p[n] != '\0' && !std::isspace(static_cast<unsigned char>(p[n]))) ++n;
    if (n > kMaxText || n >= size) return false;
    std::memcpy(text, p, n);
    text[n] = '\0';
    return true;
}

// The product user name of `user` (NULL or empty: the caller) into buf; false with a message.
bool formUser(const char *user, char *buf, int len, const char *callerFailure, char *errbuf,
              int errlen) {
    if (user != nullptr && user[0] != '\0') {
        char osUser[128], domain[128];
        if (hasWhiteSpace(user) ||
            getOSUserName_(user, osUser, sizeof osUser, domain, sizeof domain) != 0) {
            say(errbuf, errlen, "%s", kInvalidUser);
            return false;
        }
        char name[128];
        if (getQRNUserByName_(osUser, domain, name, sizeof name) != 0 ||
            !copyText(buf, static_cast<size_t>(len), name)) {
            say(errbuf, errlen, "Cannot form QRN user name.");
            return false;
        }
    } else if (getCurrentQRNUser(buf, len) != 0 || buf[0] == '\0') {
        say(errbuf, errlen, "%s", callerFailure);
        return false;
    }
    // The request's fields are separated by blanks: a name holding one would shift them.
    if (hasWhiteSpace(buf)) {
        say(errbuf, errlen, "%s", kInvalidUser);
        return false;
    }
    return true;
}

}  // namespace

int readClusterIdConf() {
    const char *dir = std::getenv("QRN_ENVDIR");
    if (dir == nullptr) return -1;
    ConfParam keys[] = {{"QRN_CLUSTER_ID", nullptr}, {nullptr, nullptr}};
    int rc = initenv_(keys, dir) < 0 ? -1 : 0;
    // A configuration without the key empties the ID, which makes the service name plain "kod"; a
    // failed read leaves the earlier ID in place.
    if (rc == 0) g_clusterId = keys[0].value != nullptr ? keys[0].value : "";
    free(keys[0].value);
    return rc;
}

void getPasswdSvcName(char *buf) {
    if (buf == nullptr) return;
    if (g_clusterId.empty())
        std::snprintf(buf, sizeof passwdSvcRecord::service, "kod");
    else
        std::snprintf(buf, sizeof passwdSvcRecord::service, "kod-%s", g_clusterId.c_str());
}

int getCurrentQRNUser(char *buf, int len) {
    if (buf == nullptr || len < 1) return -1;
    return getQRNUser_(buf, len) == 0 ? 0 : -1;
}

void passwdSvcErrorText(int code, const char *reply, char *errbuf, int errlen) {
    clearErr(errbuf, errlen);
    switch (code) {
        case 6: {
            // The service's own message follows the status. In "4 6 Not allowed" the search from
            // offset 3 finds the blank after the 6, so the message becomes "Error: Not allowed"; a
            // bare "4 6" is too short and gives the numbered text.
            const char *blank =
                reply != nullptr && std::strlen(reply) > 3 ? std::strchr(reply + 3, ' ') : nullptr;
            if (blank != nullptr && blank[1] != '\0')
                say(errbuf, errlen, "Error: %s", blank + 1);
            else
                say(errbuf, errlen, "Failed with error %d.", code);
            break;
        }
        case 7:
            say(errbuf, errlen, "Unknown request.");
            break;
        case 9:
            say(errbuf, errlen, "Cannot connect to QRN service.");
            break;
        case 10:
            say(errbuf, errlen, "Failed in sending/receiving message.");
            break;
        case 11:
            say(errbuf, errlen, "Protocol error with QRN service.");
            break;
        case 12:
            say(errbuf, errlen, "Bad request parameter.");
            break;
        default:
            say(errbuf, errlen, "Failed with error %d.", code);
            break;
    }
}

int lookupPasswdSvc(passwdSvcRecord *record, char *errbuf, int errlen) {
    clearErr(errbuf, errlen);
    if (record == nullptr) return -1;
    record->oldText[0] = '\0';
    record->host[0] = '\0';
    if (record->user[0] == '\0' || hasWhiteSpace(record->user)) {
        say(errbuf, errlen, "%s", kInvalidUser);
        return -1;
    }
    char reply[1024] = "";
    int rc = callServicePipe(".", record->service, kLookup, record->user, reply);
    // The other hosts are asked only when the local service gave neither an entry nor "no entry".
    // With no hosts listed, the loop below does nothing and the local result is the one reported.
    if (rc != 0 && rc != kStatusNoEntry) {
        const char *list = paramValue(QRN_SERVER_HOSTS);
        std::vector<std::string> hosts;
        if (list != nullptr) {
            std::string word;
            for (const char *p = list;; ++p) {
                // The terminating NUL counts as a separator, so the last word is kept before the
                // loop ends. Runs of blanks produce no empty host names.
                if (*p == '\0' || std::isspace(static_cast<unsigned char>(*p))) {
                    if (!word.empty()) hosts.push_back(word);
                    word.clear();
                    if (*p == '\0') break;
                } else {
                    word += *p;
                }
            }
        }
        for (const std::string &host : hosts) {
            // The error text may quote the answer, so what one host replied must not be left over
            // when the next one fails.
            reply[0] = '\0';
            rc = callServicePipe(host.c_str(), record->service, kLookup, record->user, reply);
            if (rc == 0 || rc == kStatusNoEntry) {
                // The store is sent to the host recorded here. A name that does not fit its field
                // therefore turns the successful lookup into an error, as an empty host would send
                // the store to the local service.
                if (!copyText(record->host, sizeof record->host, host.c_str())) rc = 12;
                break;
            }
        }
        // Every service failed: the last result is the answer.
        if (rc != 0 && rc != kStatusNoEntry) {
            passwdSvcErrorText(rc, reply, errbuf, errlen);
            return -1;
        }
    }
    if (!replyText(reply, record->oldText, sizeof record->oldText)) {
        record->oldText[0] = '\0';
        passwdSvcErrorText(11, reply, errbuf, errlen);
        return -1;
    }
    return 0;
}

int storePasswdSvc(passwdSvcRecord *record, char *errbuf, int errlen) {
    clearErr(errbuf, errlen);
    if (record == nullptr) return -1;
    if (record->oldText[0] == '\0' && record->newText[0] == '\0') {
        say(errbuf, errlen, "Unable to obtain password from QRN database.");
        return -1;
    }
    if (record->user[0] == '\0' || hasWhiteSpace(record->user)) {
        say(errbuf, errlen, "%s", kInvalidUser);
        return -1;
    }
    // The request always carries three fields, user, new text and old text, so a missing text is
    // replaced by the other one. With only an old text the request is "user old old", with only a
    // new one "user new new"; an empty field would shift the positions.
    const char *newText = record->newText[0] ? record->newText : record->oldText;
    const char *oldText = record->oldText[0] ? record->oldText : record->newText;
    std::string text = std::string(record->user) + " " + newText + " " + oldText;
    char reply[1024] = "";
    int rc = callServicePipe(record->host[0] ? record->host : ".", record->service, kStore,
                             text.c_str(), reply);
    explicit_bzero(text.data(), text.size());
    // Unlike in a lookup, status 31 counts as a failure here.
    if (rc != 0) {
        passwdSvcErrorText(rc, reply, errbuf, errlen);
        return -1;
    }
    return 0;
}

int changeStoredPasswd(const char *user, const char *password, char *errbuf, int errlen) {
    clearErr(errbuf, errlen);
    if (readClusterIdConf() != 0) {
        say(errbuf, errlen, "Unable to obtain QRN environment.");
        return -1;
    }
    passwdSvcRecord record{};
    getPasswdSvcName(record.service);
    int rc = -1;
    // The loop runs once and exists for its breaks: each failure after the record is in use still
    // passes the wipe below, and rc stays -1 unless the store sets it.
    do {
        if (!formUser(user, record.user, sizeof record.user, "Unabel to get current user name.",
                      errbuf, errlen))
            break;
        if (lookupPasswdSvc(&record, errbuf, errlen) != 0) break;
        char *text = password != nullptr ? encodePasswdDES(password) : nullptr;
        if (text == nullptr || !copyText(record.newText, sizeof record.newText, text)) {
            freePasswd(text);
            say(errbuf, errlen, "Failed to encrypt password.");
            break;
        }
        freePasswd(text);
        // The stored forms are compared, not the passwords themselves. A user with no entry has an
        // empty old text, skips this test and goes on to the store.
        if (record.oldText[0] != '\0' && std::strcmp(record.oldText, record.newText) == 0) {
            say(errbuf, errlen, "The new password is the same as old one.");
            break;
        }
        rc = storePasswdSvc(&record, errbuf, errlen);
    } while (false);
    explicit_bzero(&record, sizeof record);
    return rc;
}

int storeSavedPasswd(const char *user, char *errbuf, int errlen) {
    clearErr(errbuf, errlen);
    passwdSvcRecord &record = g_savedRecord;
    // The record outlives the call, so it is cleared first. The new text must stay empty, because
    // storePasswdSvc then sends the old text in both fields; when the lookup finds no entry, both
    // are empty and the store is refused.
    std::memset(&record, 0, sizeof record);
    if (readClusterIdConf() != 0) {
        say(errbuf, errlen, "Unable to obtain QRN environment.");
        return -1;
    }
    if (!formUser(user, record.user, sizeof record.user, "Unable to get current user.", errbuf,
                  errlen))
        return -1;
    getPasswdSvcName(record.service);
    if (lookupPasswdSvc(&record, errbuf, errlen) != 0) return -1;
    return storePasswdSvc(&record, errbuf, errlen);
}

int fitsInWholeUnits(int a, int b, int c) {
    if (a < 0 || b < 1 || c < 1) return 0;
    // The division rounds down to the whole units of c within b. For b = 11 and c = 4 that is 2 *
    // 4 = 8, so a = 8 fits and a = 10 does not. When c exceeds b the product is 0 and only a = 0
    // fits.
    return a <= (b / c) * c ? 1 : 0;
}

int fitsInAnyWholeUnits(int a, int b, int n, const int *pairs) {
    if (a < 0 || b < 1 || n < 1 || pairs == nullptr) return 0;
    // Only the odd positions are read. With a = 10, b = 11 and the pairs {1, 4, 2, 5}, c = 4 gives
    // 8 and fails, then c = 5 gives 10 and the result is 1. A c below 1 simply does not match.
    for (int i = 0; i < n; ++i)
        if (fitsInWholeUnits(a, b, pairs[2 * i + 1])) return 1;
    return 0;
}

}  // namespace qrn
