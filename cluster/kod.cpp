/*
 * Sends a request to the kod daemon and decodes its reply, over datagrams or, with KOD_OPT_TCP,
 * over a stream. callOnce encodes the request once, hands it to callKodUdp_ or callKodTcp_ with
 * retries, then decodes the body or turns the reply code into qnerrno. Both transports work on
 * slots that pair a channel in kodChans_ with an address in g_addr, and they move the MASTER and
 * stream slots when a reply names another master. initKodChans_ has to fill the slots first, which
 * callOnce does on its first run. Calls can nest: a stream call without a master address runs a
 * datagram call to learn the master.
 */
#include "cluster/kod.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <rpc/xdr.h>
#include <time.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/confenv.h"
#include "base/confread.h"
#include "base/error.h"
#include "base/log.h"
#include "base/master.h"
#include "base/nomem.h"
#include "base/strutil.h"
#include "cluster/kodxdr.h"
#include "net/chan.h"
#include "net/chanio.h"
#include "net/fdio.h"
#include "net/header.h"
#include "net/hostent.h"
#include "net/ns.h"
#include "net/sockaddr.h"
#include "net/xdr.h"

namespace qrn {

// Indexed by the KOD_ slot constants, like g_addr; -1 marks a slot without a channel.
int kodChans_[4] = {-1, -1, -1, -1};

namespace {

// Without a size function a request must encode into this many bytes, header included, or the call
// ends with QNE_XDR.
constexpr int kSendBufDefault = 262144;
// Added to the estimate of a size function, which covers the header and a somewhat low estimate.
constexpr int kSendBufExtra = 16384;
constexpr int kRecvBuf = 524288;
// Seconds whose milliseconds still fit an int.
constexpr int kMaxTimeoutSeconds = INT_MAX / 1000;

// Ports in here are in network order. An address outlives its channel: closeSlot drops the channel
// only, so the next open goes to the same place.
sockaddr_storage g_addr[4];
// Stays -1 until initKodChans_ has succeeded, and callKodTcp_ refuses to run until then.
int g_family = -1;  // 2 or 23
// Both timeouts are in seconds; timeoutMs turns them into milliseconds where they are used.
int g_connTimeout = 5;
int g_rcvTimeout = 20;
bool g_firstCall = true;
bool g_timeoutsRead = false;
// The last master announced. It is assigned before the name is resolved, so it can be newer than
// the addresses in g_addr.
masterInfo g_master;
// Not above 0 until getRetryNum has read a value it may keep.
int g_tries = -1;
bool g_rotatedBuilt = false;
std::string g_rotated;
bool g_haveRotated = false;
// 1 while callOnce runs its stream loop; a datagram call nested in it then makes a single try.
int g_tcpUnderWay = 0;
int g_masterChanged = 0;
int g_skipOwnHost = 0;
int g_mcastMasterMode = 0;
// 1 while qn_getmastername runs in multicast master mode; it makes callKodUdp_ go through the
// server list again even though a MASTER channel is open.
int g_masterNameQuery = 0;
// The addresses a reply on the MASTER slot may come from (the master's chain).
std::vector<sockaddr_storage> g_masterPeers;
// Bytes of the last datagram receiveReply accepted, header included; subtracting the header's
// length field gives the offset of the body.
int g_replySize = 0;
int g_lastReplyCode = 0;      // of the last reply header a call decoded, 0 when none
std::uint16_t g_udpPort = 0;  // network order

bool logOn(unsigned classes) {
    return (static_cast<unsigned>(getLogClassMask()) & classes) != 0;
}

// Families are kept as 2 and 23 in this module, while the system's AF_INET6 has its own number (10
// on Linux), so they are translated before any socket use. Every value but 23 gives AF_INET, the
// unset -1 too.
int nativeFamily(int family) {
    return family == 23 ? AF_INET6 : AF_INET;
}

// Family and address only: slot addresses carry ports, resolved chains carry port 0.
bool sameHostAddr(const sockaddr_storage &a, const sockaddr_storage &b) {
    // Addresses of different families never match, not even an IPv4 address and its IPv6-mapped
    // form.
    if (a.ss_family != b.ss_family) return false;
    if (a.ss_family == AF_INET)
        return reinterpret_cast<const sockaddr_in &>(a).sin_addr.s_addr ==
               reinterpret_cast<const sockaddr_in &>(b).sin_addr.s_addr;
    if (a.ss_family == AF_INET6)
        return std::memcmp(&reinterpret_cast<const sockaddr_in6 &>(a).sin6_addr,
                           &reinterpret_cast<const sockaddr_in6 &>(b).sin6_addr, 16) == 0;
    return false;
}

std::uint16_t portOf(const sockaddr_storage &a) {
    if (a.ss_family == AF_INET6) return reinterpret_cast<const sockaddr_in6 &>(a).sin6_port;
    return reinterpret_cast<const sockaddr_in &>(a).sin_port;
}

void setPortOf(sockaddr_storage *a, std::uint16_t port) {
    if (a->ss_family == AF_INET6)
        reinterpret_cast<sockaddr_in6 *>(a)->sin6_port = port;
    else
        reinterpret_cast<sockaddr_in *>(a)->sin_port = port;
}

// Leaves the "any" address with port 0. In the stream slot this means that the master is not known
// yet.
void clearAddr(sockaddr_storage *a, int family) {
    std::memset(a, 0, sizeof *a);
    a->ss_family = static_cast<sa_family_t>(nativeFamily(family));
}

void setLoopback(sockaddr_storage *a, int family, std::uint16_t port) {
    // The family must be in place before setPortOf, which chooses the port field by it.
    clearAddr(a, family);
    if (a->ss_family == AF_INET6)
        reinterpret_cast<sockaddr_in6 *>(a)->sin6_addr = in6addr_loopback;
    else
        reinterpret_cast<sockaddr_in *>(a)->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    setPortOf(a, port);
}

// A storage that is still all zero has family 0 and does not count as "any", because sameHostAddr
// compares the families first.
bool isAnyAddr(const sockaddr_storage &a) {
    sockaddr_storage any;
    clearAddr(&any, a.ss_family == AF_INET6 ? 23 : 2);
    return sameHostAddr(a, any);
}

// The entry must have an address. The port is taken in network order and replaces whatever the
// resolver put there.
sockaddr_storage fromEntry(const addrinfo *ai, std::uint16_t port) {
    sockaddr_storage s;
    std::memset(&s, 0, sizeof s);
    // The copy is bounded by the storage, so a longer address is cut off rather than written past
    // s.
    std::memcpy(&s, ai->ai_addr, ai->ai_addrlen <= sizeof s ? ai->ai_addrlen : sizeof s);
    setPortOf(&s, port);
    return s;
}

// An address chain of the name service, freed when its holder goes (a memory failure included).
struct ChainFree {
    void operator()(addrinfo *chain) const { ns_freeAddrinfo_(chain); }
};
using ChainPtr = std::unique_ptr<addrinfo, ChainFree>;

// The error of a failed name lookup: the name service's -1 is a memory failure, else `err`.
int lookupError(int err) {
    return ns_lastError_() == -1 ? 23 : err;
}

std::vector<sockaddr_storage> chainAddrs(const addrinfo *chain) {
    std::vector<sockaddr_storage> out;
    for (const addrinfo *ai = chain; ai != nullptr; ai = ai->ai_next)
        if (ai->ai_addr != nullptr) out.push_back(fromEntry(ai, 0));
    return out;
}

// The port is not compared, so a reply counts from any port of a listed host.
bool inPeers(const std::vector<sockaddr_storage> &peers, const sockaddr_storage &from) {
    for (const auto &p : peers)
        if (sameHostAddr(p, from)) return true;
    return false;
}

// May be called on a slot that is already closed. The slot's address stays as it is.
void closeSlot(int slot) {
    if (kodChans_[slot] >= 0) chanClose_(kodChans_[slot]);
    kodChans_[slot] = -1;
}

// "host:port" gives the host part; the port (network order) through *port, 0 when none.
std::string hostPart(const char *text, std::uint16_t *port) {
    *port = 0;
    // "hostA:7000" gives "hostA" and takes its port from Getportbyhost_. Text with no colon or
    // with more than one, as in an IPv6 address, comes back whole with port 0.
    std::string t = text;
    size_t colon = t.find(':');
    if (colon == std::string::npos || t.find(':', colon + 1) != std::string::npos) return t;
    int p = Getportbyhost_(text, 0);
    if (p > 0 && p <= 65535) *port = htons(static_cast<std::uint16_t>(p));
    return t.substr(0, colon);
}

// The words of a blank-separated list.
std::vector<std::string> words(const char *list) {
    std::vector<std::string> out;
    if (list == nullptr) return out;
    // The tokens are cut from a copy because quotes are overwritten with blanks, so "\"a b\" c"
    // yields the three words a, b and c. A NULL list yields none.
    std::string copy = list;
    for (char &c : copy)
        if (c == '"') c = ' ';
    char *cursor = copy.data();
    while (char *w = getNextToken(&cursor)) out.emplace_back(w);
    return out;
}

// isTAVEnabled decides which row of the pair is passed as the target. The callers then read the
// TAV row in either mode, so they have to call this first.
void syncPair(int qrnRow, int tavRow) {
    if (isTAVEnabled())
        syncParamValue(&qrnParams[qrnRow].value, &qrnParams[tavRow].value);
    else
        syncParamValue(&qrnParams[tavRow].value, &qrnParams[qrnRow].value);
}

// The server list of a call: QRN_SERVER_HOSTS, else the rotated master list, else none.
const char *serverList() {
    syncPair(QRN_MASTER_LIST, TAV_MASTER_LIST);
    const char *list = qrnParams[TAV_MASTER_LIST].value;
    // Built once per process: "a b c" becomes "b c a", so the first host is asked last. While the
    // list is NULL nothing is marked as built, and a later call tries again.
    if (!g_rotatedBuilt && list != nullptr) {
        g_rotatedBuilt = true;
        std::vector<std::string> w = words(list);
        if (w.empty()) {
            g_rotated = list;
        } else {
            for (size_t i = 1; i < w.size(); ++i) g_rotated += w[i] + " ";
            g_rotated += w[0];
        }
        g_haveRotated = true;
    }
    // Read on each call, unlike the rotated list, so a QRN_SERVER_HOSTS that is set later takes
    // effect at once.
    if (const char *s = qrnParams[QRN_SERVER_HOSTS].value) return s;
    return g_haveRotated ? g_rotated.c_str() : nullptr;
}

// The port rules of initKodChans_ for a protocol: network order, 0 with qnerrno 26 when none.
std::uint16_t decidePort(const char *proto) {
    syncPair(QRN_KOD_PORT, TAV_KOD_PORT);
    syncPair(QRN_KOD_DEBUG, TAV_KOD_DEBUG);
    // A missing port may only mean that the configuration has not been read. initenv_ is not
    // started while it is already running, since it can lead back here.
    if (qrnParams[TAV_KOD_PORT].value == nullptr && !initenvInProgress()) {
        if (initenv_(nullptr, nullptr) < 0) return 0;
        syncPair(QRN_KOD_PORT, TAV_KOD_PORT);
        syncPair(QRN_KOD_DEBUG, TAV_KOD_DEBUG);
    }
    // Order of choice: the configured port text, then 36000 when the debug key is set, then the
    // services database. A port text that does not parse is an error and does not fall through to
    // the next choice.
    if (const char *text = qrnParams[TAV_KOD_PORT].value) {
        std::uint16_t p = parseKodPortText(text);
        if (p == 0) {
            qnerrno = QNE_KOD_NOT_SERVICE;
            return 0;
        }
        return htons(p);
    }
    if (qrnParams[TAV_KOD_DEBUG].value != nullptr) return htons(36000);
    servent *sv = ::getservbyname("kod", proto);
    if (sv == nullptr) {
        qnerrno = QNE_KOD_NOT_SERVICE;
        return 0;
    }
    // getservbyname already returns the port in network order, so there is no htons here, unlike
    // the two returns above.
    return static_cast<std::uint16_t>(sv->s_port);
}

// Opens a datagram channel if the slot has none; an open one is reused. The stream slot must not
// come through here, as callKodTcp_ opens it with SOCK_STREAM.
int openSlot(int slot) {
    if (kodChans_[slot] >= 0) return 0;
    // The channel asks for a reserved local port unless nonPrivilegedPorts() holds.
    int ch = chanClientSocketExt_(g_addr[slot].ss_family, SOCK_DGRAM, 0,
                                  nonPrivilegedPorts() ? 0 : CHAN_CLIENT_RESERVED_PORT);
    if (ch < 0) return -1;
    kodChans_[slot] = ch;
    if (slot == KOD_MASTER && logOn(LC_TRACE | LC_COMM))
        qn_log(LOG_DEBUG1, "%s: kodchans_[MASTER] created", "callKodUdp_()");
    return 0;
}

// A monotonic clock keeps the deadline in receiveReply from moving when the system time is set.
long long monoMs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

// Decodes the header of the datagram of n bytes in buf. 1 when it decodes and its length agrees
// with the bytes received, else 0.
bool decodeDgramHeader(char *buf, int n, QRNHeader *hdr) {
    XDR x;
    xdrmem_create(&x, buf, static_cast<u_int>(n), XDR_DECODE);
    // The length field counts the body alone. If the header of a 100-byte datagram took 16 bytes,
    // the field must say 84.
    bool ok = xdr_QRNHeader(&x, hdr) &&
              static_cast<long long>(hdr->length) == n - static_cast<long long>(xdr_getpos(&x));
    xdr_destroy(&x);
    return ok;
}

// The receive step: one deadline for the whole wait. A datagram from a sender outside `peers`, or
// whose header does not agree with its size, is dropped; so is one of another sequence. 0 with the
// reply header, or -1 with qnerrno (12 when the deadline passes).
int receiveReply(int ch, char *rbuf, int rsize, const QRNHeader *req,
                 const std::vector<sockaddr_storage> &peers, QRNHeader *hdr, int timeoutMs) {
    long long deadline = monoMs() + timeoutMs;
    for (;;) {
        // Recomputed on every round, so dropped datagrams use up the same wait: with 20000 ms
        // allowed and a stray reply after 15000, 5000 remain.
        long long left = deadline - monoMs();
        if (left <= 0) {
            qnerrno = QNE_TIMEOUT;
            return -1;
        }
        sockaddr_storage from;
        std::memset(&from, 0, sizeof from);
        if (chanRcvDgramExt_(ch, rbuf, rsize, &from, static_cast<int>(left)) < 0) return -1;
        int n = chanLastDgramSize_();
        // Checked before the contents are looked at, so a datagram from another host cannot end
        // the wait.
        if (!inPeers(peers, from)) {
            if (logOn(LC_COMM))
                qn_log(LOG_DEBUG, "%s: reply from a host not asked dropped", "callKodUdp_()");
            continue;
        }
        if (!decodeDgramHeader(rbuf, n, hdr)) {
            qnerrno = QNE_XDR;
            return -1;
        }
        // A late answer to an earlier request carries that request's number and must not be taken
        // for this one.
        if (hdr->sequence != req->sequence) continue;
        // Set for an accepted datagram only; callKodUdp_ and callOnce find the body with it.
        g_replySize = n;
        return 0;
    }
}

// The largest value let through is 2147483 seconds, which gives 2147483000 and still fits an int.
int timeoutMs(int seconds) {
    return (seconds > kMaxTimeoutSeconds ? kMaxTimeoutSeconds : seconds) * 1000;
}

// Reads leading digits only, so "30s" gives 30. "abc", "0" and negative numbers give the fallback,
// and large values are cut to kMaxTimeoutSeconds.
int parseSeconds(const char *text, int fallback) {
    if (text == nullptr) return fallback;
    long v = std::strtol(text, nullptr, 10);
    if (v < 1) return fallback;
    return v > kMaxTimeoutSeconds ? kMaxTimeoutSeconds : static_cast<int>(v);
}

// Decodes the masterInfo of a reply body and resolves its name into *chain (the caller frees it).
// 0, or -1 with qnerrno 1 (body) or 4 (no address).
int takeMasterInfo(char *body, unsigned length, QRNHeader *hdr, addrinfo **chain) {
    XDR x;
    xdrmem_create(&x, body, length, XDR_DECODE);
    masterInfo m;
    bool ok = xdr_masterInfo(&x, &m, hdr);
    xdr_destroy(&x);
    if (!ok) {
        qnerrno = QNE_XDR;
        return -1;
    }
    // Stored before the lookup, because setMasterAddrs later takes the stream port from g_master.
    // When the lookup fails, the slot addresses are still the old ones.
    g_master = m;
    *chain = ns_getAddrinfoByName_(m.hostName);
    if (*chain == nullptr || (*chain)->ai_addr == nullptr) {
        if (*chain) ns_freeAddrinfo_(*chain);
        *chain = nullptr;
        qnerrno = lookupError(4);
        return -1;
    }
    return 0;
}

// Moves the MASTER and stream addresses to the master's first address.
void setMasterAddrs(const addrinfo *chain) {
    // Needs a chain with an address at its head and a g_master that is already up to date. It
    // closes no channel; callers close the MASTER and stream slots when the address has changed.
    std::vector<sockaddr_storage> peers = chainAddrs(chain);  // first: a throw changes nothing
    // The datagram port stays the configured one, while the stream port is the one the master
    // announced in g_master.
    std::uint16_t masterPort = portOf(g_addr[KOD_MASTER]);
    g_addr[KOD_MASTER] = fromEntry(chain, masterPort);
    g_addr[KOD_TCP] = fromEntry(chain, g_master.port);
    g_masterPeers = std::move(peers);
}

}  // namespace

// ---- settings
// ------------------------------------------------------------------------------------

int parseRetryNum(const char *text) {
    // The whole text must be a number from 1 to 65535. "3" gives 3; " 3", "+3", "3x", "0" and
    // "70000" all give 0, the sign of an unusable value.
    if (text == nullptr || *text == '\0') return 0;
    const char *end = text + std::strlen(text);
    unsigned v = 0;
    auto [p, ec] = std::from_chars(text, end, v);
    if (ec != std::errc() || p != end || *text == '+' || v < 1 || v > 65535) return 0;
    return static_cast<int>(v);
}

int getRetryNum() {
    // Once a value is kept, later changes of the parameter have no effect in this process.
    if (g_tries > 0) return g_tries;
    // Read through the table, so that the files, the registry and the master count; a value
    // taken while the configuration is still being built is not kept.
    const char *text = qrnParams[QRN_KOD_API_NTRIES].value;
    // An unusable value falls back to 1 here without a log line, since the final setting may still
    // arrive.
    if (initenvInProgress()) {
        int n = parseRetryNum(text);
        return n > 0 ? n : 1;
    }
    if (text == nullptr) {
        g_tries = 1;
    } else if ((g_tries = parseRetryNum(text)) == 0) {
        qn_log(LOG_ERR,
               "%s: The value you set for QRN_KOD_API_NTRIES <%s> is not valid. Valid values are "
               "between 1 and 65535. The default value of 1 is being applied instead",
               "getRetryNum", text);
        // Keeping 1 also means that the error is logged once and not on every call.
        g_tries = 1;
    }
    if (logOn(LC_TRACE | LC_COMM)) qn_log(LOG_DEBUG, "QRN_KOD_API_NTRIES is %d", g_tries);
    return g_tries;
}

int setISVMode(const char *value) {
    // NULL is stored as an empty text, which isvModeText treats as no mode at all. Returns 1 on
    // success and 0 on failure, unlike the 0 and -1 of the call functions.
    if (putEnv("QRN_ISV_MODE", value ? value : "") != 0) {
        qn_log(LOG_ERR, "%s: %s() failed.", "setISVMode", "putenv");
        return 0;
    }
    if (logOn(LC_TRACE | LC_COMM)) qn_log(LOG_DEBUG2, "%s: set ISV mode <%s>", "setISVMode", value);
    return 1;
}

namespace {

// The environment's own text, which the next setISVMode frees.
const char *isvModeText() {
    const char *v = std::getenv("QRN_ISV_MODE");
    return (v != nullptr && *v != '\0') ? v : nullptr;
}

}  // namespace

const char *getISVMode() {
    // A copy of its own, replaced only by this function and only when the mode changed.
    static char *mode = nullptr;
    const char *v = isvModeText();
    if (v == nullptr) return nullptr;
    if (mode == nullptr || std::strcmp(mode, v) != 0) {
        // The new copy is made before the old one is freed, so when memory runs out the text
        // handed out earlier stays valid.
        char *copy = putstr_(v);
        if (copy == nullptr) {
            qnerrno = QNE_NO_MEM;
            return nullptr;
        }
        std::free(mode);
        mode = copy;
    }
    return mode;
}

// Tells callOnce whether to set bit 0 of the header flags. Only the listed request codes carry it,
// and only while a mode is set.
int isISVRequest(int code) {
    if (isvModeText() == nullptr) return 0;
    switch (code) {
        case 1:
        case 2:
        case 4:
        case 5:
        case 6:
        case 8:
        case 15:
        case 16:
        case 102:
            return 1;
        default:
            return 0;
    }
}

// When on, callKodUdp_ leaves this host out of the front of its discovery order and starts with
// the first word of the list.
void setMcastSkipOwnHost(int on) {
    g_skipOwnHost = on;
}
void setMcastMasterMode(int on) {
    g_mcastMasterMode = on;
}
int getMcastMasterMode() {
    return g_mcastMasterMode;
}
void setMasterNameQuery(int on) {
    g_masterNameQuery = on;
}
int inMasterNameQuery() {
    return g_masterNameQuery;
}
// Becomes 1 when kodAdoptMaster_ succeeds or a stream reply redirects to another master; nothing
// sets it back.
int kodMasterChanged_() {
    return g_masterChanged;
}
// Lets a caller tell a daemon's refusal from a transport failure: callOnce clears the value at the
// start and sets it once a reply header has been read.
int kodLastReplyCode_() {
    return g_lastReplyCode;
}
// Covers datagrams only, header included; a stream reply leaves the value alone.
int kodReplySize_() {
    return g_replySize;
}
// Either pointer may be NULL. Until the first call has read the parameters, the values are the
// defaults 5 and 20.
void kodTimeouts_(int *connectSeconds, int *receiveSeconds) {
    if (connectSeconds) *connectSeconds = g_connTimeout;
    if (receiveSeconds) *receiveSeconds = g_rcvTimeout;
}

void setKodReplyErrno(int code) {
    static const int kMap[][2] = {{2, QNE_NO_MASTER},
                                  {3, QNE_BAD_RESREQ},
                                  {4, QNE_NOT_ENOUGH_HOSTS},
                                  {5, QNE_NO_HOST_ELIGIBLE},
                                  {6, QNE_BAD_ARGS},
                                  {7, QNE_KOD_PROTOCOL},
                                  {8, QNE_NO_MASTER},
                                  {9, QNE_KOD_PERM_DENIED},
                                  {10, QNE_KOD_IGNORED},
                                  {11, QNE_KOD_UNKNOWN_HOST},
                                  {12, QNE_UNKNOWN_MODEL},
                                  {13, QNE_HOST_LOCKED},
                                  {14, QNE_HOST_NOT_LOCKED},
                                  {15, QNE_BAD_SERVICE_ID},
                                  {16, QNE_NON_QRN_HOST},
                                  {17, QNE_UNKNOWN_RES_NAME},
                                  {18, QNE_UNKNOWN_RES_VALUE},
                                  {21, QNE_KOD_NO_MEM},
                                  {22, QNE_BAD_INDEX_LIST},
                                  {24, QNE_BAD_RES_NAME},
                                  {25, QNE_NO_SHARED_RES},
                                  {26, QNE_SLAVE_NOT_READY},
                                  {28, QNE_ADDHOST_DENIED},
                                  {29, QNE_BAD_PASSWD},
                                  {30, QNE_NO_USER_IN_PWDB},
                                  {31, QNE_NOT_WINDOWS_HOST},
                                  {32, QNE_NOT_MASTER_CAND},
                                  {33, QNE_BAD_CONF_ENV},
                                  {34, QNE_OPEN_FILE},
                                  {35, QNE_CMD_HOST_DENIED},
                                  {37, QNE_UNRESOLVABLE_IGNORED},
                                  {38, QNE_NOT_CONSUMABLE},
                                  {39, QNE_HOST_EXITING},
                                  {40, QNE_LIVE_PERSIST},
                                  {41, QNE_LIVE_FAILED},
                                  {44, QNE_JOB_CONTAINER_REMOVE},
                                  {45, QNE_REG_SERVER_OR_STATIC},
                                  {46, QNE_REG_INCOMPLETE},
                                  {47, QNE_NO_SPACE},
                                  {48, QNE_NO_GPU_TOPOLOGY}};
    for (const auto &row : kMap)
        if (row[0] == code) {
            // Several reply codes can share one error: 2 and 8 both become QNE_NO_MASTER.
            qnerrno = row[1];
            return;
        }
    // A reply code without a number of the library reads as the code above this base.
    constexpr int kUnmappedReplyBase = 10000;
    // Code 19, for example, has no row and becomes 10019, so the original code can still be read
    // from qnerrno.
    qnerrno = kUnmappedReplyBase + code;
}

// ---- slots
// ---------------------------------------------------------------------------------------

int getKodAddrFamily() {
    syncPair(QRN_DUALSTACK_PREFER_IPV6, TAV_DUALSTACK_PREFER_IPV6);
    int v4 = sockaddr_ipv4Usable(), v6 = sockaddr_ipv6Usable();
    if (v4 && v6) {
        const char *pref = qrnParams[TAV_DUALSTACK_PREFER_IPV6].value;
        // With both families usable, IPv6 is chosen only for exactly "y" or "Y"; "yes" or an unset
        // key gives IPv4.
        return (pref != nullptr && (pref[0] == 'y' || pref[0] == 'Y') && pref[1] == '\0') ? 23 : 2;
    }
    if (v4) return 2;
    if (v6) return 23;
    return -1;
}

int initKodChans_() {
    // Port and family are settled before anything is changed, so a failure leaves the slots as
    // they were.
    std::uint16_t port = decidePort("udp");
    if (port == 0) return -1;
    int family = getKodAddrFamily();
    if (family < 0) {
        qnerrno = QNE_INTERNAL;
        return -1;
    }
    g_family = family;
    g_udpPort = port;
    // A slot may hold a channel of an earlier set-up: give it back before the slot is reset.
    clearAddr(&g_addr[KOD_TCP], family);
    // The stream slot keeps the "any" address set above, which makes the next callKodTcp_ ask for
    // the master first.
    closeSlot(KOD_TCP);
    for (int slot : {KOD_PRIMARY, KOD_MASTER, KOD_UNBOUND}) {
        // Until a master is known, the MASTER slot also points at the daemon of this host.
        setLoopback(&g_addr[slot], family, port);
        closeSlot(slot);
    }
    // Has to match the MASTER address, or receiveReply would drop every answer that arrives on
    // that slot.
    g_masterPeers.assign(1, g_addr[KOD_MASTER]);
    chanSetCloseAllHook_(resetKodChans_);
    return 0;
}

void resetKodChans_() {
    // Forgets the channel numbers without closing them, which fits a hook for closing all
    // channels. Called at another time it would leak the open ones.
    for (int &ch : kodChans_) ch = -1;
}

int isKodChannel_(int chfd) {
    // Without this test -1 would match every empty slot.
    if (chfd < 0) return 0;
    for (int ch : kodChans_)
        if (ch == chfd) return 1;
    return 0;
}

int getKodTcpPort() {
    std::uint16_t port = decidePort("tcp");
    // The port is returned in network order, ready for a socket address; -1 means none was found,
    // with qnerrno from decidePort.
    return port == 0 ? -1 : port;
}

int openServerHostsChan_(const sockaddr_storage *addr) {
    // The channel belongs to the caller and takes no slot, so closeSlot and resetKodChans_ do not
    // know about it.
    int ch = chanClientSocketExt_(nativeFamily(g_family), SOCK_DGRAM, 0, 0);
    if (ch < 0) return -1;
    if (addr != nullptr && chanConnectExt_(ch, addr, 0) < 0) {
        chanClose_(ch);
        return -1;
    }
    return ch;
}

int recvKodReply_(int chfd, char *buf, int length, sockaddr_storage *from) {
    // Neither the sender nor the header is checked here, unlike in receiveReply; the sender is
    // handed back through from.
    return chanRcvDgramExt_(chfd, buf, length, from, timeoutMs(g_rcvTimeout));
}

// ---- the datagram transport
// ----------------------------------------------------------------------

int callKodUdp_(char *sbuf, char *rbuf, int slen, int rsize, QRNHeader *req, const char *host,
                int options) {
    static const char kFn[] = "callKodUdp_()";
    // There are four routes: the local daemon, a named host, the known master, or a search through
    // the server list. KOD_OPT_LOCAL takes effect only when there is no server list.
    const char *list = serverList();
    int slot;
    std::vector<sockaddr_storage> peers;
    bool restorePrimary = false;
    sockaddr_storage savedPrimary = g_addr[KOD_PRIMARY];
    if ((options & KOD_OPT_LOCAL) && list == nullptr) {
        slot = KOD_PRIMARY;
        if (logOn(LC_COMM))
            qn_log(LOG_DEBUG1, "%s: Calling kod using PRIMARY socket, reqCode <%d>", kFn,
                   req->opCode);
        if (std::getenv("VIRTUAL_HOSTNAME") != nullptr && host != nullptr) {
            std::uint16_t p = 0;
            hostPart(host, &p);
            // This port stays in the PRIMARY address after the call, because restorePrimary is not
            // set on this route.
            if (p != 0) setPortOf(&g_addr[KOD_PRIMARY], p);
        }
        peers.push_back(g_addr[KOD_PRIMARY]);
    } else if (host != nullptr) {
        std::uint16_t p = 0;
        std::string name = hostPart(host, &p);
        ChainPtr chain(ns_getAddrinfoByName_(name.c_str()));
        if (chain == nullptr || chain->ai_addr == nullptr) {
            qnerrno = lookupError(46);
            return -1;
        }
        // A port written in the host text wins; otherwise the one of the PRIMARY slot is used,
        // which initKodChans_ took from the configuration.
        std::uint16_t port = p != 0 ? p : portOf(g_addr[KOD_PRIMARY]);
        sockaddr_storage first = fromEntry(chain.get(), port);
        // Every address of the host may answer, though the request goes to the first one only.
        peers = chainAddrs(chain.get());
        chain.reset();
        if (options & KOD_OPT_PRIMARY) {
            slot = KOD_PRIMARY;
            if (logOn(LC_XDR))
                qn_log(LOG_DEBUG1,
                       " %s: Calling kod on host <%s> using PRIMARY socket, reqCode <%d>", kFn,
                       host, req->opCode);
            // A channel opened for another address is not reused. finish closes the slot again and
            // puts the saved address back, so the next local call reaches this host's daemon.
            if (!sameHostAddr(g_addr[KOD_PRIMARY], first)) closeSlot(KOD_PRIMARY);
            restorePrimary = true;
        } else {
            slot = KOD_UNBOUND;
            if (logOn(LC_COMM))
                qn_log(LOG_DEBUG1,
                       "%s: Calling kod on host <%s> using UNBOUND socket, reqCode <%d>", kFn, host,
                       req->opCode);
        }
        g_addr[slot] = first;
    } else if ((kodChans_[KOD_MASTER] >= 0 && !g_masterNameQuery) || list == nullptr) {
        slot = KOD_MASTER;
        if (logOn(LC_COMM))
            qn_log(LOG_DEBUG1, "%s: Calling master kod, reqCode <%d>", kFn, req->opCode);
        peers = g_masterPeers;
    } else {
        // Discovery: probe the own host (or, when it is skipped, the first word) and then each
        // word of the list in turn; the first host that answers gives the reply.
        std::vector<std::string> w = words(list);
        std::vector<std::string> order;
        if (g_skipOwnHost) {
            order = w;
        } else {
            const char *me = qn_getmyhostname2();
            if (me != nullptr) order.emplace_back(me);
            order.insert(order.end(), w.begin(), w.end());
        }
        // Reported when there is no host to probe at all; otherwise the error of the last probe
        // is.
        int err = 4;
        for (const auto &h : order) {
            // The nested call gets a host and no KOD_OPT_PRIMARY, so it uses the UNBOUND slot and
            // cannot start another search.
            if (callKodUdp_(sbuf, rbuf, slen, rsize, req, h.c_str(), options & ~KOD_OPT_PRIMARY) ==
                0)
                return 0;
            err = qnerrno;
        }
        qnerrno = err;
        return -1;
    }

    // Each return from the loop below goes through here; one that does not would leave the PRIMARY
    // slot pointing at the named host.
    auto finish = [&](int rc) {
        if (restorePrimary) {
            closeSlot(KOD_PRIMARY);
            g_addr[KOD_PRIMARY] = savedPrimary;
        }
        return rc;
    };
    std::vector<sockaddr_storage> switched;
    bool primaryRetried = false, resent = false;
    for (;;) {
        if (openSlot(slot) < 0) return finish(-1);
        if (chanSendDgramExt_(kodChans_[slot], sbuf, slen, &g_addr[slot]) < 0) {
            // Send error 2 is met by a fresh channel once in the whole call; a second one is
            // returned to the caller.
            if (qnerrno == 2 && !resent) {
                resent = true;
                closeSlot(slot);
                continue;
            }
            return finish(-1);
        }
        // Only the sending is confirmed. rbuf, g_replySize and the reply header say nothing about
        // this request.
        if (options & KOD_OPT_NOREPLY) return finish(0);
        QRNHeader hdr;
        std::memset(&hdr, 0, sizeof hdr);
        if (receiveReply(kodChans_[slot], rbuf, rsize, req, peers, &hdr, timeoutMs(g_rcvTimeout)) <
            0) {
            if (qnerrno != 12 || host != nullptr) return finish(-1);
            // A silent daemon is met by falling back to PRIMARY, which is asked twice. Starting
            // from MASTER with a 20-second timeout, the waits are MASTER, PRIMARY, PRIMARY, so
            // QNE_KOD_DOWN comes after about 60 seconds. A call for a named host gives up at its
            // first timeout.
            if (slot == KOD_PRIMARY && primaryRetried) {
                qnerrno = QNE_KOD_DOWN;
                return finish(-1);
            }
            if (slot == KOD_PRIMARY) primaryRetried = true;
            slot = KOD_PRIMARY;
            peers.assign(1, g_addr[KOD_PRIMARY]);
            continue;
        }
        short code = static_cast<short>(hdr.opCode);
        if (code == KODE_NO_MASTER) {
            qnerrno = QNE_NO_MASTER;
            return finish(-1);
        }
        if (code == KODE_NOT_READY) {
            qnerrno = QNE_SLAVE_NOT_READY;
            return finish(-1);
        }
        // All other codes, refusals included, count as a delivered reply; callOnce turns them into
        // errors.
        if (code != KODE_WRONG_MASTER) return finish(0);
        addrinfo *taken = nullptr;
        // The body starts after the header: with 120 bytes received and a length of 80, it begins
        // at byte 40.
        int hs = g_replySize - static_cast<int>(hdr.length);
        if (takeMasterInfo(rbuf + hs, hdr.length, &hdr, &taken) < 0) return finish(-1);
        ChainPtr chain(taken);
        sockaddr_storage first = fromEntry(chain.get(), 0);
        // Ends a circle of redirections. If A names B and B names A again, A is already in the
        // list and the call fails, while a chain of different masters is followed.
        if (inPeers(switched, first)) {
            qnerrno = QNE_TIMEOUT;
            return finish(-1);
        }
        switched.push_back(first);
        if (logOn(LC_TRACE | LC_COMM))
            qn_log(LOG_DEBUG,
                   "%s: got reply KODE_WRONG_MASTER and tried to contact to new master <%s>", kFn,
                   g_master.hostName);
        setMasterAddrs(chain.get());
        chain.reset();
        // Channels opened for the old master must go, or openSlot would reuse them. The loop then
        // sends the same request to the new master.
        closeSlot(KOD_MASTER);
        closeSlot(KOD_TCP);
        slot = KOD_MASTER;
        peers = g_masterPeers;
    }
}

int callKodServerHosts(char *sbuf, char *rbuf, int slen, int rsize, QRNHeader *req, int options) {
    static const char kFn[] = "callKodServerHosts";
    if (logOn(LC_TRACE | LC_COMM)) qn_log(LOG_DEBUG, "%s: Entering ...", kFn);
    const char *list = qrnParams[QRN_SERVER_HOSTS].value;
    // qnerrno is left alone here; callOnce tests the same parameter before it calls.
    if (list == nullptr) return -1;
    std::vector<std::string> w = words(list);
    // Every host asked so far may answer: a late reply of an earlier host carries the same
    // sequence and counts as well.
    std::vector<sockaddr_storage> peers;
    for (const auto &h : w) {
        // Sends only. The answer is awaited below on the UNBOUND channel with a much shorter limit
        // than callKodUdp_ would use.
        if (callKodUdp_(sbuf, rbuf, slen, rsize, req, h.c_str(), options | KOD_OPT_NOREPLY) < 0) {
            if (logOn(LC_COMM)) qn_log(LOG_DEBUG, "%s: callKodUdp_(%s) failed, %M", kFn, h.c_str());
            continue;
        }
        ChainPtr chain(ns_getAddrinfoByName_(h.c_str()));
        // A host that does not resolve gives an empty chain and adds nothing.
        for (const auto &a : chainAddrs(chain.get())) peers.push_back(a);
        chain.reset();
        QRNHeader hdr;
        std::memset(&hdr, 0, sizeof hdr);
        // Waits 20 milliseconds per host, not g_rcvTimeout seconds, so that a list with dead hosts
        // is passed quickly. An answer that misses its own wait is still accepted during the wait
        // for a later host.
        if (receiveReply(kodChans_[KOD_UNBOUND], rbuf, rsize, req, peers, &hdr, 20) < 0) {
            if (qnerrno != 12) return -1;
            if (logOn(LC_TRACE | LC_COMM)) qn_log(LOG_DEBUG, "%s: timeout ...", kFn);
            continue;
        }
        short code = static_cast<short>(hdr.opCode);
        if (code == KODE_WRONG_MASTER) {
            // A redirection ends the search instead of being followed, while the two refusals
            // below let the next host have its turn.
            qnerrno = QNE_NO_MASTER;
            return -1;
        }
        if (code == KODE_NO_MASTER) {
            qnerrno = QNE_NO_MASTER;
            continue;
        }
        if (code == KODE_NOT_READY) {
            qnerrno = QNE_SLAVE_NOT_READY;
            continue;
        }
        return 0;
    }
    if (logOn(LC_TRACE | LC_COMM))
        qn_log(LOG_DEBUG,
               "%s: Communication with all servers defined in QRN_SERVER_HOSTS (%s) timed out", kFn,
               list);
    return -1;
}

// ---- the stream transport
// ------------------------------------------------------------------------

int callKodTcp_(char *sbuf, char **replyBody, int slen, QRNHeader *replyHeader, int options) {
    static const char kFn[] = "callKodTcp_";
    if (logOn(LC_TRACE | LC_COMM)) qn_log(LOG_DEBUG2, "%s: Entering...req_size=%d", kFn, slen);
    *replyBody = nullptr;
    // Besides closing the channel this forgets the master's address, so the next stream call asks
    // for the master again.
    auto endWithout = [&]() {
        clearAddr(&g_addr[KOD_TCP], g_family);
        closeSlot(KOD_TCP);
        return -1;
    };
    // A successful qn_getmastername fills the stream address through kodAdoptMaster_, which is why
    // its result is only tested and not used.
    if (isAnyAddr(g_addr[KOD_TCP]) && qn_getmastername() == nullptr) return -1;
    if (g_family < 0) return -1;
    // Allows one change of master per call, whether it comes from a failed connection or from a
    // reply that names another master.
    bool switched = false;
    for (;;) {
        // A channel kept by an earlier call with KOD_OPT_KEEPTCP is used again without connecting.
        if (kodChans_[KOD_TCP] < 0) {
            int ch = chanClientSocketExt_(g_addr[KOD_TCP].ss_family, SOCK_STREAM, 0, 0);
            if (ch < 0) return endWithout();
            kodChans_[KOD_TCP] = ch;
            if (chanConnectExt_(ch, &g_addr[KOD_TCP], timeoutMs(g_connTimeout)) < 0) {
                // Saved at once, since the logging below may overwrite errno.
                int err = errno;
                if (logOn(LC_TRACE | LC_COMM)) {
                    char text[128] = "";
                    if (sockaddr_ntop(reinterpret_cast<sockaddr *>(&g_addr[KOD_TCP]), text,
                                      sizeof text, 1) == nullptr)
                        text[0] = '\0';
                    qn_log(LOG_DEBUG, "%s: failed in connecting to kodChans_[TCP]=<%d> <%s>", kFn,
                           ch, text);
                }
                // Only connection errors 10061 and 10051 lead to a new look at who the master is;
                // others end the call.
                if (qnerrno != 70 || (err != 10061 && err != 10051)) return endWithout();
                if (err == 10061) {
                    qnerrno = QNE_KOD_DOWN;
                    if (!isMasterCandidate()) qnMasterDown = 1;
                }
                if (switched) return endWithout();
                closeSlot(KOD_TCP);
                // The name query changes qnerrno, so the connection error is put back after it.
                int saved = qnerrno;
                if (qn_getmastername() == nullptr) return endWithout();
                qnerrno = saved;
                switched = true;
                continue;
            }
        }
        chanBuf req;
        std::memset(&req, 0, sizeof req);
        req.data = sbuf;
        req.len = slen;
        chanBuf reply;
        std::memset(&reply, 0, sizeof reply);
        QRNHeader hdr;
        std::memset(&hdr, 0, sizeof hdr);
        if (chanRpc_(kodChans_[KOD_TCP], &req, &reply, &hdr, timeoutMs(g_rcvTimeout)) < 0) {
            // After a failed exchange the stream may still deliver an old reply, so it is not used
            // again. The address is kept, and the next try connects to the same master.
            closeSlot(KOD_TCP);
            return -1;
        }
        short code = static_cast<short>(hdr.opCode);
        if (code == KODE_NO_MASTER) {
            std::free(reply.data);
            closeSlot(KOD_TCP);
            qnerrno = QNE_NO_MASTER;
            return -1;
        }
        if (code != KODE_WRONG_MASTER) {
            // From here on the body belongs to the caller, who frees it; it may be NULL when the
            // reply had none.
            if (!(options & KOD_OPT_KEEPTCP)) closeSlot(KOD_TCP);
            *replyBody = reply.data;
            *replyHeader = hdr;
            return 0;
        }
        // Must start as NULL: takeMasterInfo does not touch it when the body does not decode, and
        // ChainPtr then has nothing to free.
        addrinfo *taken = nullptr;
        int rc = takeMasterInfo(reply.data, reply.data ? hdr.length : 0, &hdr, &taken);
        std::free(reply.data);
        ChainPtr chain(taken);
        // A redirection to the master already on record would only go round in a circle. The test
        // has to come before setMasterAddrs replaces that address.
        if (rc == 0 && sameHostAddr(fromEntry(chain.get(), 0), g_addr[KOD_MASTER])) {
            qnerrno = QNE_TIMEOUT;
            rc = -1;
        }
        if (rc < 0) {
            closeSlot(KOD_TCP);
            return -1;
        }
        setMasterAddrs(chain.get());
        g_masterChanged = 1;
        chain.reset();
        closeSlot(KOD_TCP);
        closeSlot(KOD_MASTER);
        // On the second redirection the call fails, but the slots already hold the newest master,
        // so the next try in callOnce starts there.
        if (switched) {
            qnerrno = QNE_KOD_DOWN;
            if (!isMasterCandidate()) qnMasterDown = 1;
            return -1;
        }
        switched = true;
    }
}

int cmdCallKOD_(const char *host, char *request, int length, char **replyBody,
                QRNHeader *replyHeader) {
    // Works on a channel of its own and leaves the slots alone. The request goes out as given, so
    // it must already be encoded. There is one attempt and no following of a new master; the reply
    // code is left in replyHeader for the caller to read.
    static const char kFn[] = "cmdCallKOD_";
    if (logOn(LC_COMM)) qn_log(LOG_DEBUG, "%s: Entering this routine ... host=<%s>", kFn, host);
    if (replyBody) *replyBody = nullptr;
    qnerrno = QNE_NO_ERR;
    if (host == nullptr || request == nullptr || replyBody == nullptr || replyHeader == nullptr) {
        qnerrno = QNE_BAD_ARGS;
        return -1;
    }
    int port = getKodTcpPort();
    if (port < 0) return -1;
    if (logOn(LC_COMM))
        qn_log(LOG_DEBUG, "%s: kod_port = %d", kFn, ntohs(static_cast<std::uint16_t>(port)));
    addrinfo *chain = ns_getAddrinfoByName_(host);
    if (chain == nullptr || chain->ai_addr == nullptr) {
        if (chain) ns_freeAddrinfo_(chain);
        qnerrno = QNE_BAD_HOST;
        if (logOn(LC_TRACE))
            qn_log(LOG_DEBUG, "cmdCallKOD: ns_getAddrinfoByName_(%s) failed:%m", host);
        return -1;
    }
    // getKodTcpPort gives network order, which is what fromEntry expects; ntohs above serves the
    // log only.
    sockaddr_storage addr = fromEntry(chain, static_cast<std::uint16_t>(port));
    ns_freeAddrinfo_(chain);
    int ch = chanClientSocketExt_(addr.ss_family, SOCK_STREAM, 0, 0);
    if (ch < 0) return -1;
    int rc = -1;
    if (chanConnectExt_(ch, &addr, timeoutMs(g_connTimeout)) < 0) {
        if (errno == 10061) qnerrno = QNE_KOD_DOWN;
    } else {
        chanBuf req;
        std::memset(&req, 0, sizeof req);
        req.data = request;
        req.len = length;
        chanBuf reply;
        std::memset(&reply, 0, sizeof reply);
        if (chanRpc_(ch, &req, &reply, replyHeader, timeoutMs(g_rcvTimeout)) == 0) {
            *replyBody = reply.data;
            // The result is the body length, so 0 is a success with an empty body. The caller
            // frees the body.
            rc = static_cast<int>(replyHeader->length);
        }
    }
    chanClose_(ch);
    return rc;
}

// ---- the call
// ------------------------------------------------------------------------------------

namespace {

// Frees a buffer of a request or a reply after zeroing the bytes it was given: a request or a
// reply may carry a password text.
struct WipeFree {
    // Points at the count instead of holding it, because the buffers are created before their
    // contents are known. The count must outlive the buffer.
    const int *used;
    void operator()(char *p) const {
        // explicit_bzero is not dropped by the optimizer, as a memset just before free may be.
        if (p != nullptr && *used > 0) explicit_bzero(p, static_cast<std::size_t>(*used));
        std::free(p);
    }
};
using WipedBuf = std::unique_ptr<char, WipeFree>;

char *fetchMasterISVMode();

int callOnce(int reqCode, void *request, kodCodec encode, kodSizeFunc size, void *reply,
             kodCodec decode, const char *host, int options, QRNHeader *header, bool repeated) {
    static const char kFn[] = "callKod_";
    // What each buffer holds, for its wipe: the encoded request, a datagram reply, a stream body.
    int slen = 0, rlen = 0, blen = 0;
    long long ssize = kSendBufDefault;
    if (size != nullptr) {
        int est = size(request);
        // An estimate of 1000 gives a buffer of 17384 bytes, and a negative one counts as 0. The
        // sum is made in long long, because an estimate near INT_MAX would overflow an int.
        ssize = (est < 0 ? 0LL : static_cast<long long>(est)) + kSendBufExtra;
        if (ssize > INT_MAX) ssize = INT_MAX;
    }
    WipedBuf sbuf(static_cast<char *>(std::malloc(static_cast<size_t>(ssize))), WipeFree{&slen});
    if (!sbuf) {
        qn_log(LOG_ERR, "%s: %s(%s) failed.", kFn, "malloc", "sbuf");
        return -1;
    }
    WipedBuf rbuf(static_cast<char *>(std::malloc(kRecvBuf)), WipeFree{&rlen});
    if (!rbuf) {
        qn_log(LOG_ERR, "%s: %s(%s) failed.", kFn, "malloc", "rbuf");
        return -1;
    }
    qnMasterDown = 0;
    if (g_firstCall) {
        // g_firstCall stays true after a failure, so the next call tries the set-up again.
        if (initKodChans_() < 0) return -1;
        g_firstCall = false;
    }
    if (!g_timeoutsRead) {
        // Through the table, which mirrors the TAV_KOD_*TIMEOUT keys into these two; read again
        // while the configuration is still being built.
        g_connTimeout = parseSeconds(qrnParams[QRN_API_CONNTIMEOUT].value, 5);
        g_rcvTimeout = parseSeconds(qrnParams[QRN_API_RECVTIMEOUT].value, 20);
        g_timeoutsRead = !initenvInProgress();
    }
    g_lastReplyCode = 0;
    QRNHeader req;
    initQRNHeader(&req);
    req.opCode = static_cast<std::uint16_t>(reqCode);
    // The number is drawn once, before the retries, so a late answer to an earlier try of this
    // call is accepted too.
    req.sequence = static_cast<std::uint16_t>(nextRequestSeq());
    req.version = QRN_XDR_VERSION;
    req.flags = isISVRequest(reqCode) ? 1u : 0u;
    XDR x;
    xdrmem_create(&x, sbuf.get(), static_cast<u_int>(ssize), XDR_ENCODE);
    bool encoded = xdr_frameMessage(&x, request, &req, encode, 0, nullptr);
    // Taken even when the encoding failed, so that the bytes already written are wiped.
    slen = static_cast<int>(xdr_getpos(&x));
    xdr_destroy(&x);
    if (!encoded) {
        qnerrno = QNE_XDR;
        return -1;
    }
    int tries = getRetryNum();
    // Runs only between tries: three tries mean two pauses of one second.
    auto between = [&]() {
        if (logOn(LC_TRACE | LC_COMM))
            qn_log(LOG_DEBUG, "QRN daemon (KOD) not responding ... still trying");
        sleepMillis_(1000);
    };
    QRNHeader rhdr;
    std::memset(&rhdr, 0, sizeof rhdr);
    WipedBuf body(nullptr, WipeFree{&blen});
    XDR in;
    // The stream route does not look at host; it goes to the master.
    if (options & KOD_OPT_TCP) {
        // Keeps retries from multiplying. With 5 tries set, a silent network could otherwise cost
        // 5 name queries for each of the 5 stream tries.
        g_tcpUnderWay = 1;
        int rc = -1;
        for (int t = 0; t < tries; ++t) {
            if (t > 0) between();
            char *b = nullptr;
            rc = callKodTcp_(sbuf.get(), &b, slen, &rhdr, options);
            if (rc == 0) {
                blen = static_cast<int>(rhdr.length);
                body.reset(b);
                break;
            }
        }
        g_tcpUnderWay = 0;
        if (rc < 0) return -1;
        // An empty body decodes from an empty stream.
        xdrmem_create(&in, body ? body.get() : rbuf.get(), body ? rhdr.length : 0, XDR_DECODE);
    } else {
        int rc = -1;
        for (int t = 0; t < tries; ++t) {
            if (t > 0) between();
            rc = callKodUdp_(sbuf.get(), rbuf.get(), slen, kRecvBuf, &req, host, options);
            // The direct round over QRN_SERVER_HOSTS is a second chance when no master was found
            // or no daemon answered. It is left out for request 2 and for calls to a named host.
            if (rc < 0 && qrnParams[QRN_SERVER_HOSTS].value != nullptr && reqCode != 2 &&
                host == nullptr && (qnerrno == 4 || qnerrno == 101))
                rc = callKodServerHosts(sbuf.get(), rbuf.get(), slen, kRecvBuf, &req, options);
            // The largest size so far is kept, since a short later reply leaves the tail of a
            // longer earlier one in the buffer.
            rlen = std::max(rlen, std::min(g_replySize, kRecvBuf));
            if (rc == 0 || g_tcpUnderWay) break;
        }
        if (rc < 0) return -1;
        // Nothing was received, so reply and header are left unfilled.
        if (options & KOD_OPT_NOREPLY) return 0;
        // Decoded a second time, because callKodUdp_ hands back only the buffer and, through
        // g_replySize, its size.
        if (!decodeDgramHeader(rbuf.get(), g_replySize, &rhdr)) {
            qnerrno = QNE_XDR;
            return -1;
        }
        int hs = g_replySize - static_cast<int>(rhdr.length);
        xdrmem_create(&in, rbuf.get() + hs, rhdr.length, XDR_DECODE);
    }
    short code = static_cast<short>(rhdr.opCode);
    g_lastReplyCode = code;
    if (code == KODE_OK) {
        // A decoder that runs out of memory says so with 23; any other failure is the reply's.
        const int before = qnerrno;
        // Cleared so that a 23 found after decoding is known to come from the decoder. On success
        // the earlier value is put back.
        qnerrno = QNE_NO_ERR;
        if (reply != nullptr && decode != nullptr && !decode(&in, reply, &rhdr)) {
            xdr_destroy(&in);
            qnerrno = qnerrno == 23 ? 23 : 1;
            return -1;
        }
        qnerrno = before;
        xdr_destroy(&in);
        if (header != nullptr) *header = rhdr;
        return 0;
    }
    xdr_destroy(&in);
    // The request is repeated once with the master's own mode. Request 18 is left out because it
    // is the one that fetches the mode, so it would call itself; repeated stops a second round.
    if (code == KODE_ISV_MISMATCH && !(req.flags & 1) && !repeated && reqCode != 18) {
        // Releases and wipes the buffers before the nested calls allocate their own.
        sbuf.reset();
        rbuf.reset();
        body.reset();
        // The text serves only as a sign of success. fetchMasterISVMode has already set the mode
        // in the environment, where isISVRequest finds it when the request is encoded again.
        std::unique_ptr<char, decltype(&std::free)> mode(fetchMasterISVMode(), std::free);
        if (mode)
            return callOnce(reqCode, request, encode, size, reply, decode, host, options, header,
                            true);
    }
    setKodReplyErrno(code);
    return -1;
}

}  // namespace

int callKod_(int reqCode, void *request, kodCodec encode, kodSizeFunc size, void *reply,
             kodCodec decode, const char *host, int options, QRNHeader *header) {
    // Containers and strings below may throw when memory runs out; here that becomes -1 with
    // QNE_NO_MEM.
    return noThrow(
        [&] {
            return callOnce(reqCode, request, encode, size, reply, decode, host, options, header,
                            false);
        },
        [] {
            // A throw skips the reset in callOnce, and later datagram calls would then make a
            // single try only.
            g_tcpUnderWay = 0;
            qnerrno = QNE_NO_MEM;
            return -1;
        });
}

int callKodDefBuf_(int reqCode, void *request, kodCodec encode, void *reply, kodCodec decode,
                   const char *host, int options, QRNHeader *header) {
    // With no size function the request has to fit kSendBufDefault, 262144 bytes; larger requests
    // need callKod_ with one.
    return callKod_(reqCode, request, encode, nullptr, reply, decode, host, options, header);
}

int callKodForceTcp_(int reqCode, void *request, kodCodec encode, void *reply, kodCodec decode,
                     const char *host, int options, QRNHeader *header) {
    return callKodDefBuf_(reqCode, request, encode, reply, decode, host, options | KOD_OPT_TCP,
                          header);
}

// ---- master and cluster names
// --------------------------------------------------------------------

int kodAdoptMaster_(const masterInfo *m) {
    return noThrow(
        [&] {
            g_master = *m;
            ChainPtr chain(ns_getAddrinfoByName_(m->hostName));
            if (chain == nullptr || chain->ai_addr == nullptr) {
                qnerrno = lookupError(4);
                return -1;
            }
            // Compared before setMasterAddrs overwrites the old address. If the host is the same,
            // open channels are kept.
            const bool moved = !sameHostAddr(g_addr[KOD_MASTER], fromEntry(chain.get(), 0));
            setMasterAddrs(chain.get());
            if (moved) {
                closeSlot(KOD_MASTER);
                closeSlot(KOD_TCP);
            }
            g_masterChanged = 1;
            return 0;
        },
        [] {
            qnerrno = QNE_NO_MEM;
            return -1;
        });
}

int getname_(int code, char *buf, int length) {
    if (buf == nullptr || length < 1) {
        qnerrno = QNE_BAD_ARGS;
        return -1;
    }
    // initenv_ may itself ask for names, so it is not entered again while it is running.
    if (!initenvInProgress() && initenv_(nullptr, nullptr) < 0) return -1;
    if (logOn(LC_TRACE)) qn_log(LOG_DEBUG, "%s: Entering this routine...", "getname_");
    // Code 4 asks for the cluster name; every other value asks for the master with request 5.
    if (code == 4) {
        boundedString bs{buf, length, length - 1};
        return callKodDefBuf_(4, nullptr, nullptr, &bs, xdr_kodBoundedString, nullptr,
                              KOD_OPT_LOCAL, nullptr);
    }
    masterInfo m;
    if (callKodDefBuf_(5, nullptr, nullptr, &m, xdr_masterInfo, nullptr, KOD_OPT_LOCAL, nullptr) <
        0)
        return -1;
    // Asking for the master's name also moves the slots to it, which callKodTcp_ relies on. If the
    // name has no address the call fails, although the daemon did answer.
    if (kodAdoptMaster_(&m) < 0) return -1;
    // A name longer than the buffer is cut and still ends in a NUL.
    std::snprintf(buf, static_cast<size_t>(length), "%s", m.hostName);
    return 0;
}

char *qn_getmastername() {
    // Shared by all callers and overwritten by each call, so copy the name if it has to last.
    static char name[64];
    if (logOn(LC_TRACE)) qn_log(LOG_DEBUG, "%s: Entering this routine...", "qn_getmastername");
    int marked = g_mcastMasterMode;
    if (marked) g_masterNameQuery = 1;
    int rc = getname_(5, name, sizeof name);
    if (marked) g_masterNameQuery = 0;
    return rc == 0 ? name : nullptr;
}

char *qn_getclustername() {
    static char cluster[41];
    if (logOn(LC_TRACE)) qn_log(LOG_DEBUG, "%s: Entering this routine...", "qn_getclustername");
    // Once obtained, the name is kept for the life of the process and no further request is sent.
    if (cluster[0] != '\0') return cluster;
    if (getname_(4, cluster, sizeof cluster) < 0) {
        // Clears a partly written name, which the next call would otherwise return as the kept
        // one.
        cluster[0] = '\0';
        return nullptr;
    }
    return cluster;
}

namespace {

// The master's mode (request 18) in a new text, set as the process's own; NULL when the master
// gave none or the call failed.
char *fetchMasterISVMode() {
    char *mode = nullptr;
    if (callKodDefBuf_(18, nullptr, nullptr, &mode, xdr_kodVarString, nullptr, 0, nullptr) < 0) {
        // The decoder may have allocated a text before the call failed.
        std::free(mode);
        return nullptr;
    }
    if (mode == nullptr || *mode == '\0') {
        std::free(mode);
        return nullptr;
    }
    setISVMode(mode);
    // The caller owns this text and frees it; the environment was set separately by setISVMode.
    return mode;
}

}  // namespace

char *getMasterISVMode() {
    // Freed only here: a call that fetches the mode again for its retry leaves it alone.
    static char *mode = nullptr;
    if (!initenvInProgress() && initenv_(nullptr, nullptr) < 0) return nullptr;
    // The text returned by the previous call ends here, also when the new request fails and NULL
    // is returned.
    std::free(mode);
    mode = fetchMasterISVMode();
    return mode;
}

}  // namespace qrn
