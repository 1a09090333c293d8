// The authentication record: the client side (getAuth, runKVAuth), the server side's kept
// verification child (verifyKVAuth) and the start of a child on two pipes (createPipes).
#include "winnt/auth.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <strings.h>
#include <cerrno>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/confenv.h"
#include "base/error.h"
#include "base/log.h"
#include "cluster/siteprog.h"
#include "net/fdio.h"
#include "net/sockaddr.h"
#include "plat/core.h"
#include "plat/proc.h"
#include "plat/sync.h"
#include "winnt/identity.h"
#include "winnt/posix.h"
#include "winnt/proc.h"
#include "winnt/thrwrap.h"

namespace qrn {

namespace {

constexpr const char *kVerifyName = "verifyKVAuth/lib.kvauth";
constexpr int kPathMax = 1024;

// The kept verification child.
struct KvauthChild {
    bool connected = false;
    plat::HANDLE toChild = 0;
    plat::HANDLE fromChild = 0;
    procRecord rec{};
};
KvauthChild g_child;

bool classOn(unsigned classes) {
    return (getLogClassMask() & classes) != 0;
}

// Drops the kept child: its pipes are closed, a child that still runs is ended, and the ended
// child is reaped so that the process table lets go of its handles. A child the table does not
// hold has its process handle closed here.
void forgetChild() {
    if (g_child.toChild) plat::CloseHandle(g_child.toChild);
    if (g_child.fromChild) plat::CloseHandle(g_child.fromChild);
    procRecord &rec = g_child.rec;
    if (rec.hProcess) {
        if (plat::WaitForSingleObject(rec.hProcess, 0) != plat::WAIT_OBJECT_0)
            plat::TerminateProcess(rec.hProcess, 1);
        int status = 0;
        if (procWaitChld_(rec.pid, &status, nullptr, 0) < 0) plat::CloseHandle(rec.hProcess);
    }
    g_child = KvauthChild{};
}

// Before a check: reads away what the kept child wrote after its last answer (a newline, say), so
// that a check is answered only by a byte written after its own line. False when the child is out
// of step and must be dropped: its output has ended, or it wrote more than a stray tail.
bool discardStrayAnswers() {
    constexpr int kStrayMax = 4096;
    const int fd = static_cast<int>(g_child.fromChild);
    char buf[512];
    for (int total = 0;;) {
        pollfd p{fd, POLLIN, 0};
        int rc = ::poll(&p, 1, 0);
        if (rc < 0 && errno == EINTR) continue;
        if (rc == 0) return true;
        if (rc < 0) return false;
        ssize_t r = ::read(fd, buf, sizeof buf);
        if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (r <= 0) return false;
        total += static_cast<int>(r);
        if (total > kStrayMax) return false;
    }
}

// "<QRN_SERVERDIR>/kvauth.exe" into buf; false when it does not fit.
bool kvauthPath(char *buf, std::size_t size) {
    const char *dir = paramValue(QRN_SERVERDIR);
    int n = std::snprintf(buf, size, "%s/%s", dir ? dir : "", "kvauth.exe");
    return n >= 0 && static_cast<std::size_t>(n) < size;
}

bool hasControlChar(const char *text) {
    if (text == nullptr) return false;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p; ++p)
        if (*p < 0x20 || *p == 0x7f) return true;
    return false;
}

const char *orNull(const char *text) {
    return text ? text : "NULL";
}

// The verification line, built to its size. False when a field holds a control character
// (the line is newline-framed, so such a field would forge or shift what the checker reads).
bool buildLine(const authRecord *record, const struct sockaddr *peer, const kvauthEnv *env,
               std::string *line) {
    char user[AUTH_USER_MAX + 1];
    std::snprintf(user, sizeof user, "%s", stripUserDomain_(record->user));
    blanksToBars(user);
    char addr[64] = "";
    if (peer == nullptr || sockaddr_ntop(peer, addr, sizeof addr, 0) == nullptr) addr[0] = '\0';
    int port = sockaddr_getPort(peer);
    port = port < 0 ? 0 : ntohs(static_cast<std::uint16_t>(port));
    if (hasControlChar(user) || hasControlChar(env->client) || hasControlChar(env->server) ||
        hasControlChar(env->auxData) || hasControlChar(env->auxStatus))
        return false;
    const char *fmt = "%d %d %s %s %d %d %s %s %s %s\n";
    int n = std::snprintf(nullptr, 0, fmt, record->uid, record->gid, user, addr, port,
                          record->kvauthData.len, orNull(env->client), orNull(env->server),
                          orNull(env->auxData), orNull(env->auxStatus));
    if (n < 0) return false;
    line->assign(static_cast<std::size_t>(n) + 1, '\0');
    std::snprintf(line->data(), line->size(), fmt, record->uid, record->gid, user, addr, port,
                  record->kvauthData.len, orNull(env->client), orNull(env->server),
                  orNull(env->auxData), orNull(env->auxStatus));
    line->resize(static_cast<std::size_t>(n));
    return true;
}

// Kind and, for "kvauth", the data: the common end of getAuth and getAuthByName_.
int fillKind(authRecord *record, const char *host, kvauthEnv *env) {
    record->gid = getgid();
    const char *auth = getQRNAuthValue();
    record->kind = AUTH_KIND_DEFAULT;
    if (auth == nullptr) return 0;
    if (std::strcmp(auth, "ident") == 0) {
        record->kind = AUTH_KIND_IDENT;
    } else if (std::strcmp(auth, "kvauth") == 0) {
        record->kind = AUTH_KIND_KVAUTH;
        return runKVAuth(&record->kvauthData, host, env);
    } else if (strcasecmp(auth, "none") == 0) {
        record->kind = AUTH_KIND_NONE;
    }
    return 0;
}

}  // namespace

int getAuth(authRecord *record, const char *host, kvauthEnv *env) {
    if (record == nullptr) {
        qnerrno = QNE_BAD_ARGS;
        return -1;
    }
    record->uid = getuid();
    if (getQRNUser_(record->user, sizeof record->user) != 0) {
        record->user[0] = '\0';
        if (classOn(LC_TRACE | LC_AUTH))
            qn_log(LOG_DEBUG, "%s: %s() failed. %M.", "getAuth", "getQRNUser_");
        qnerrno = QNE_BAD_USER;
        return -1;
    }
    return fillKind(record, host, env);
}

int getAuthByName_(authRecord *record, const char *host, kvauthEnv *env) {
    if (record == nullptr) {
        qnerrno = QNE_BAD_ARGS;
        return -1;
    }
    int uid = -1;
    if (getOSUid_(record->user, &uid) != 0 || uid < 0) {
        if (qnerrno == 0) qnerrno = QNE_BAD_USER;
        return -1;
    }
    record->uid = uid;
    return fillKind(record, host, env);
}

int runKVAuth(lenData *data, const char *host, kvauthEnv *env) {
    if (data == nullptr) {
        qnerrno = QNE_EXT_AUTH;
        return -1;
    }
    data->len = 0;
    data->data = nullptr;
    char path[kPathMax];
    if (!kvauthPath(path, sizeof path)) {
        qnerrno = QNE_EXT_AUTH;
        return -1;
    }
    char c[] = "-c";
    char *argv[] = {path, c, const_cast<char *>(host ? host : ""), nullptr};
    if (classOn(LC_TRACE)) qn_log(LOG_DEBUG, "runKVAuth(): path=<%s>", path);
    lenData out{0, nullptr};
    if (runEClient(&out, argv, env) != 0) {
        if (classOn(LC_TRACE | LC_AUTH))
            qn_log(LOG_ERR, "%s: %s(%s) failed.", "runKVAuth", "runEClient", path);
        std::free(out.data);
        qnerrno = QNE_EXT_AUTH;
        return -1;
    }
    if (out.len <= 0 || out.data == nullptr) {
        qn_log(LOG_DEBUG, "runKVAuth: <%s> got no data", path);
        std::free(out.data);
        qnerrno = QNE_EXT_AUTH;
        return -1;
    }
    // getEData's buffer already ends with a NUL after the output.
    data->data = out.data;
    data->len = out.len;
    if (classOn(LC_TRACE | LC_AUTH)) qn_log(LOG_DEBUG, "runKVAuth: <%s> got len=%d", path, out.len);
    return 0;
}

int verifyKVAuth(authRecord *record, const struct sockaddr *peer, kvauthEnv *env) {
    if (classOn(LC_TRACE)) qn_log(LOG_DEBUG, "%s ...", kVerifyName);
    const char *auth = getQRNAuthValue();
    if (auth != nullptr && std::strcmp(auth, "none") == 0) return 0;
    if (auth == nullptr || std::strcmp(auth, "kvauth") != 0) return -1;
    if (record == nullptr) return -1;

    kvauthEnv cleared{};
    if (env == nullptr) env = &cleared;
    bool noData = env->mode != nullptr && std::strcmp(env->mode, "KVAUTH_NO_DATA") == 0;
    std::string line;
    if (!noData) {
        if (record->kvauthData.len < 0 ||
            (record->kvauthData.len > 0 && record->kvauthData.data == nullptr)) {
            qn_log(LOG_ERR, "%s: bad kvauth data, len=%d", kVerifyName, record->kvauthData.len);
            return -1;
        }
        if (!buildLine(record, peer, env, &line)) {
            qn_log(LOG_ERR, "%s: a field of the record holds a control character; refused",
                   kVerifyName);
            return -1;
        }
    }

    char path[kPathMax];
    if (!kvauthPath(path, sizeof path)) return -1;
    if (classOn(LC_AUTH))
        qn_log(LOG_DEBUG, "%s: <%s> path <%s> connected=%d", kVerifyName, line.c_str(), path,
               g_child.connected ? 1 : 0);

    if (g_child.connected && areValidPipes(&g_child.rec) != 0) {
        qn_log(LOG_INFO, "%s: %s(%s) failed.", kVerifyName, "areValidPipes", line.c_str());
        forgetChild();
    }
    if (g_child.connected && !noData && !discardStrayAnswers()) {
        qn_log(LOG_INFO, "%s: the kept child is out of step <%s>; started again", kVerifyName,
               line.c_str());
        forgetChild();
    }
    if (!g_child.connected) {
        char s[] = "-s";
        char *argv[] = {path, s, nullptr};
        plat::HANDLE w = 0, r = 0;
        procRecord rec{};
        if (createPipes(argv, &w, &r, &rec, env) != 0) {
            qn_log(LOG_ERR, "%s: %s(%s) failed. %M", kVerifyName, "createPipes", path);
            return -1;
        }
        if (rec.hThread) plat::CloseHandle(rec.hThread);
        rec.hThread = 0;
        g_child.connected = true;
        g_child.toChild = w;
        g_child.fromChild = r;
        g_child.rec = rec;
        if (classOn(LC_AUTH))
            qn_log(LOG_DEBUG, "%s: kvauth server created with FD <%d>", kVerifyName,
                   static_cast<int>(w));
    }

    if (noData) {
        record->uid = static_cast<std::int32_t>(g_child.toChild);
        record->gid = static_cast<std::int32_t>(g_child.fromChild);
        return 0;
    }

    // The whole check (line, data, answer) is bounded by the process's I/O time-out: a checker
    // that stops reading or never answers is dropped as one whose pipe failed, never waited on
    // for ever.
    const std::uint64_t deadline =
        plat::monotonicMillis() + static_cast<std::uint64_t>(getIOTimeoutMs());
    auto timeLeft = [deadline] {
        const std::uint64_t now = plat::monotonicMillis();
        return now >= deadline ? 0 : static_cast<int>(deadline - now);
    };
    int fd = static_cast<int>(g_child.toChild);
    int n = static_cast<int>(line.size());
    int cc = writeAllTimeoutMs_(fd, line.data(), n, timeLeft());
    if (cc != n) {
        qn_log(LOG_ERR, "%s: b_write_fix <%s> failed, cc=%d, i=%d: %m", kVerifyName, line.c_str(),
               cc, n);
        forgetChild();
        return -1;
    }
    if (classOn(LC_AUTH | LC_COMM))
        qn_log(LOG_DEBUG, "%s: b_write_fix <%s> ok, cc=%d, i=%d", kVerifyName, line.c_str(), cc, n);
    int len = record->kvauthData.len;
    if (len > 0) {
        cc = writeAllTimeoutMs_(fd, record->kvauthData.data, len, timeLeft());
        if (cc != len) {
            qn_log(LOG_ERR, "%s: b_write_fix <%s> failed, kvauth.len=%d, cc=%d", kVerifyName,
                   line.c_str(), len, cc);
            forgetChild();
            return -1;
        }
    }
    // The answer is one byte: a longer read could take bytes that belong to no answer yet.
    char answer = 0;
    cc = readAllTimeoutMs_(static_cast<int>(g_child.fromChild), &answer, 1, timeLeft());
    if (cc != 1) {
        qn_log(LOG_ERR, "%s: b_read_fix <%s> failed, cc=%d: %m", kVerifyName, line.c_str(), cc);
        forgetChild();
        return -1;
    }
    if (answer == '1') return 0;
    qn_log(LOG_ERR, "%s: kvauth <%s> len=%d failed, rc=%c", kVerifyName, line.c_str(), len, answer);
    return -1;
}

int createPipes(char **argv, plat::HANDLE *writeHandle, plat::HANDLE *readHandle,
                procRecord *record, kvauthEnv *env) {
    if (argv == nullptr || writeHandle == nullptr || readHandle == nullptr || record == nullptr)
        return -1;
    plat::SECURITY_ATTRIBUTES sa{sizeof(plat::SECURITY_ATTRIBUTES), nullptr, 1};
    plat::HANDLE inR = 0, inW = 0, outR = 0, outW = 0;
    if (!plat::CreatePipe(&inR, &inW, &sa, 0)) {
        qn_log(LOG_ERR, "%s: CreatePipe failed error=%d", "createPipes",
               static_cast<int>(plat::GetLastError()));
        qnerrno = QNE_SOCK_SYS;
        return -1;
    }
    if (!plat::CreatePipe(&outR, &outW, &sa, 0)) {
        qn_log(LOG_ERR, "%s: CreatePipe failed error=%d", "createPipes",
               static_cast<int>(plat::GetLastError()));
        plat::CloseHandle(inR);
        plat::CloseHandle(inW);
        qnerrno = QNE_SOCK_SYS;
        return -1;
    }
    auto closeAll = [&] {
        for (plat::HANDLE h : {inR, inW, outR, outW})
            if (h) plat::CloseHandle(h);
    };
    // The parent's ends must not reach the child: it would then never see the end of its input.
    if (dupHandleNoInherit_(&inW) != 0 || dupHandleNoInherit_(&outR) != 0) {
        qn_log(LOG_ERR, "%s: %s() failed. %M", "createPipes", "dupHandleNoInherit_");
        closeAll();
        qnerrno = QNE_SOCK_SYS;
        return -1;
    }
    int flags[2] = {kStdInputBit, kStdOutputBit};
    plat::HANDLE handles[2] = {inR, outW};
    procStartBlock block{};
    block.nStd = 2;
    block.stdFlags = flags;
    block.stdHandles = handles;
    block.priority = 0;

    setKvauthEnv(env);
    int cc = procStart_(argv, nullptr, PROC_NO_WINDOW, &block, record);
    // The secrets are for this child alone: no later child may inherit them.
    if (env != nullptr) clearKvauthEnv();
    if (cc != 0) {
        qn_log(LOG_ERR, "%s: procStart_ failed cc=%d error=%d", "createPipes", cc,
               static_cast<int>(plat::GetLastError()));
        closeAll();
        qnerrno = QNE_FORK;
        return -1;
    }
    plat::CloseHandle(inR);
    plat::CloseHandle(outW);
    *writeHandle = inW;
    *readHandle = outR;
    return 0;
}

int areValidPipes(procRecord *record) {
    if (record == nullptr) return 0;
    plat::DWORD cc = plat::WaitForSingleObject(record->hProcess, 0);
    if (cc == plat::WAIT_TIMEOUT) return 0;
    if (cc == plat::WAIT_OBJECT_0) return -1;
    if (classOn(LC_TRACE | LC_AUTH))
        qn_log(LOG_DEBUG, "%s: WaitForSingleObject returned cc=%d error=%d", "areValidPipes",
               static_cast<int>(cc), static_cast<int>(plat::GetLastError()));
    return 0;
}

void blanksToBars(char *text) {
    for (char *p = text; p && *p; ++p)
        if (*p == ' ') *p = '|';
}

void barsToBlanks(char *text) {
    for (char *p = text; p && *p; ++p)
        if (*p == '|') *p = ' ';
}

const char *getQRNAuthValue() {
    return paramValue(QRN_AUTH);
}

}  // namespace qrn
