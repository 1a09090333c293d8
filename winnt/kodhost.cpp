/*
 * Sends single requests to the load daemon of a cluster that the caller names by host and port.
 * The list and string senders check their arguments, copy the texts into a Copies holder, ask the
 * host for the master and pass the body with its codec to toMaster. kodGetString_ sends its
 * request to the named host, and kodListWindowsHosts_ adopts the master first and then filters the
 * host table that comes back. Bad arguments end a call before the port is set or anything is sent.
 */
#include "winnt/kodhost.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/error.h"
#include "base/master.h"
#include "cluster/kod.h"
#include "cluster/kodxdr.h"
#include "net/xdr.h"

namespace qrn {

namespace {

bool nonEmpty(const char *s) {
    return s != nullptr && *s != '\0';
}

// Refusing a count below 1 also keeps a negative number from becoming a huge size_t in dupArray's
// calloc.
bool allSet(int count, char **texts) {
    if (count < 1 || texts == nullptr) return false;
    for (int i = 0; i < count; ++i)
        if (texts[i] == nullptr) return false;
    return true;
}

// Heap copies of the caller's texts, freed with the holder.
struct Copies {
    // Owns the arrays as well as the strings. Each is a separate heap block, so the order of
    // freeing does not matter.
    std::vector<char *> all;
    ~Copies() {
        for (char *p : all) std::free(p);
    }
    char *dup(const char *s) {
        char *p = strdup(s);
        if (p) all.push_back(p);
        return p;
    }
    // A malloc'd array of copies, or NULL with qnerrno 23.
    char **dupArray(int count, char **texts) {
        auto **arr = static_cast<char **>(std::calloc(static_cast<size_t>(count), sizeof(char *)));
        if (arr == nullptr) {
            qnerrno = QNE_NO_MEM;
            return nullptr;
        }
        // Recorded before the texts are copied, so a failure halfway still leaves the array and
        // the copies made so far to the destructor.
        all.push_back(reinterpret_cast<char *>(arr));
        for (int i = 0; i < count; ++i)
            if ((arr[i] = dup(texts[i])) == nullptr) {
                qnerrno = QNE_NO_MEM;
                return nullptr;
            }
        return arr;
    }
};

// The port into TAV_KOD_PORT, then request 26 to the host. 0 with the master, or -1.
int askMaster(const char *host, const char *port, masterInfo *master) {
    setKodPortText(port);
    std::memset(master, 0, sizeof *master);
    return callKodDefBuf_(26, nullptr, nullptr, master, xdr_masterInfo, host, 0, nullptr) < 0 ? -1
                                                                                              : 0;
}

// Request `code` to the master; 0 on success, the daemon's code otherwise, -1 without a reply.
int toMaster(const masterInfo &master, int code, void *body, kodCodec codec) {
    // The reply code is read straight after the failed call. A code of 0 there means the daemon
    // gave no reason, and the caller gets -1 so that the failure cannot pass for success.
    if (callKodDefBuf_(code, body, codec, nullptr, nullptr, master.hostName, 0, nullptr) == 0)
        return 0;
    int reply = kodLastReplyCode_();
    return reply != 0 ? reply : -1;
}

}  // namespace

int kodSendNameValueList_(const char *host, const char *port, int count, char **names,
                          char **values) {
    if (!nonEmpty(host) || !nonEmpty(port) || !allSet(count, names) || !allSet(count, values))
        return -1;
    Copies c;
    // Both arrays are attempted before either is checked; whichever succeeded is freed by c on the
    // early return. c must outlive the request, because body merely points into it.
    nameValueList body{count, c.dupArray(count, names), c.dupArray(count, values)};
    if (body.names == nullptr || body.values == nullptr) return -1;
    masterInfo m;
    if (askMaster(host, port, &m) < 0) return -1;
    return toMaster(m, 20, &body, xdr_nameValueList);
}

int kodSendNameList_(const char *host, const char *port, int count, char **names) {
    if (!nonEmpty(host) || !nonEmpty(port) || !allSet(count, names)) return -1;
    Copies c;
    nameList body{count, c.dupArray(count, names)};
    if (body.names == nullptr) return -1;
    masterInfo m;
    if (askMaster(host, port, &m) < 0) return -1;
    return toMaster(m, 21, &body, xdr_nameList);
}

int kodSendNamedPairList_(const char *host, const char *port, const char *name, int count,
                          char **first, char **second) {
    if (!nonEmpty(host) || !nonEmpty(port) || !nonEmpty(name) || !allSet(count, first) ||
        !allSet(count, second))
        return -1;
    Copies c;
    // One name goes with count pairs: first[i] and second[i] belong together, which is why both
    // arrays are checked against the same count.
    namedPairList body{c.dup(name), count, c.dupArray(count, first), c.dupArray(count, second)};
    if (body.name == nullptr || body.first == nullptr || body.second == nullptr) return -1;
    masterInfo m;
    if (askMaster(host, port, &m) < 0) return -1;
    return toMaster(m, 22, &body, xdr_namedPairList);
}

int kodSendString_(const char *host, const char *port, const char *text) {
    if (!nonEmpty(host) || !nonEmpty(port) || !nonEmpty(text)) return -1;
    Copies c;
    strRec body{c.dup(text)};
    if (body.text == nullptr) return -1;
    masterInfo m;
    if (askMaster(host, port, &m) < 0) return -1;
    return toMaster(m, 23, &body, xdr_strRec);
}

int kodGetString_(const char *host, const char *port, char *buffer, int length) {
    if (!nonEmpty(host) || !nonEmpty(port) || buffer == nullptr || length < 1) return -1;
    setKodPortText(port);
    // The channels are set up before the first request here; a failure ends the call with nothing
    // asked of the host.
    if (initKodChans_() < 0) return -1;
    masterInfo m;
    if (askMaster(host, port, &m) < 0) return -1;
    // The NUL needs its byte: at most length-1 characters.
    boundedString bs{buffer, length, length - 1};
    return callKodDefBuf_(25, nullptr, nullptr, &bs, xdr_kodBoundedString, host, 0, nullptr) < 0
               ? -1
               : 0;
}

// Writes the names of the cluster's Windows hosts into buffer, separated by single spaces. Returns
// 0, with an empty text when there are none, or -1 on a failed request or when a name does not
// fit; the names written before it then remain.
int kodListWindowsHosts_(const char *host, const char *port, char *buffer, int size) {
    if (!nonEmpty(host) || !nonEmpty(port) || buffer == nullptr || size < 1) return -1;
    masterInfo m;
    // The master has to be adopted before request 24, which passes no host name of its own.
    if (askMaster(host, port, &m) < 0 || kodAdoptMaster_(&m) < 0) return -1;
    infoTables tables{};
    hostInfoReply reply{};
    reply.tables = &tables;
    if (callKodDefBuf_(24, nullptr, nullptr, &reply, xdr_hostInfoReply, nullptr, KOD_OPT_TCP,
                       nullptr) < 0)
        return -1;
    static const char *const windowsTypes[] = {"NTX86", "NTX64", "NTIA64"};
    buffer[0] = '\0';
    std::size_t used = 0;
    for (int i = 0; i < reply.numHosts; ++i) {
        const shortHInfo &h = reply.hosts[i];
        // The index comes from the reply, so it is checked against the table before use. A host
        // whose type cannot be resolved is skipped and does not fail the list.
        if (h.typeIndex < 0 || h.typeIndex >= tables.nTypes ||
            tables.typeNames[h.typeIndex] == nullptr)
            continue;
        bool windows = false;
        for (const char *t : windowsTypes)
            windows = windows || std::strcmp(tables.typeNames[h.typeIndex], t) == 0;
        if (!windows) continue;
        const std::size_t len = std::strlen(h.hostName);
        // Room is reckoned for a space and the NUL even for the first name: with size 10 a first
        // name of 8 characters fits (0+8+2), one of 9 gives -1.
        if (used + len + 2 > static_cast<std::size_t>(size)) return -1;
        if (used > 0) buffer[used++] = ' ';
        // Copies the NUL too, so buffer is a complete string after each host; the next host's
        // space overwrites that NUL.
        std::memcpy(buffer + used, h.hostName, len + 1);
        used += len;
    }
    return 0;
}

}  // namespace qrn
