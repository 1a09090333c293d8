// The system log written to the host's event log.
#include "winnt/syslog.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/confenv.h"
#include "base/log.h"
#include "plat/eventlog.h"
#include "plat/os.h"
#include "plat/proc.h"
#include "plat/sec.h"
#include "plat/sync.h"
#include "plat/thread.h"
#include "winnt/path.h"

namespace qrn {

namespace {

struct Source {
    const char *program;
    const char *display;
};
// Both syslog and setupEventSource walk this table, so a new row lets a program write entries and
// also gives it a registry key. The program name is compared exactly, case included.
constexpr Source kSources[] = {
    {"kod.exe", "KOD"},
    {"rox.exe", "ROX"},
    {"sqjobd.exe", "SQD"},
    {"mqjobd.exe", "MQD"},
    {"Wexdrun.exe", "Zeveveze Zovudavo Raza Ridari"},
};

constexpr char kEventKey[] = "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application";

}  // namespace

// A message passes when its priority is not above the result, since lower numbers are more severe:
// with "LOG_WARNING" (4), LOG_ERR 3 passes and LOG_INFO 6 does not. An unknown text gives 0, which
// stops all three priorities.
int getEventLogThreshold(const char *value) {
    if (value == nullptr || strcmp(value, "LOG_ERR") == 0) return 3;
    if (strcmp(value, "LOG_WARNING") == 0) return 4;
    if (strcmp(value, "LOG_INFO") == 0) return 6;
    return 0;
}

int syslog(int priority, const char *text) {
    if (priority > getEventLogThreshold(qrnParams[QRN_LOG_MASK_WIN].value)) return 0;
    plat::DWORD id;
    int type;
    // The top two bits of an event id carry its severity in the Windows layout (11 error, 10
    // warning, 01 informational), so each id must agree with its type.
    switch (priority) {
        case LOG_ERR:
            type = plat::EVENTLOG_ERROR_TYPE;
            id = 0xC0000003u;
            break;
        case LOG_WARNING:
            type = plat::EVENTLOG_WARNING_TYPE;
            id = 0x80000004u;
            break;
        case LOG_INFO:
            type = plat::EVENTLOG_INFORMATION_TYPE;
            id = 0x40000005u;
            break;
        default:
            return 0;
    }
    char program[1024] = "";
    if (!getBinaryNameByPid(static_cast<int>(plat::GetCurrentProcessId()), program)) return 0;
    // The order of the two arguments depends on isTAVEnabled. The call must stay ahead of the read
    // of QRN_CLUSTER_ID, so that the source name is built from the value it leaves there.
    if (isTAVEnabled())
        syncParamValue(&qrnParams[QRN_CLUSTER_ID].value, &qrnParams[TAV_CLUSTER_ID].value);
    else
        syncParamValue(&qrnParams[TAV_CLUSTER_ID].value, &qrnParams[QRN_CLUSTER_ID].value);
    const char *cluster = qrnParams[QRN_CLUSTER_ID].value;
    // Cluster "c1" gives the source "KOD c1", and a null cluster gives "KOD " with a trailing
    // blank. An unlisted program, or a listed one with either job variable set, falls out of the
    // loop and writes nothing.
    for (const Source &s : kSources) {
        char source[256];
        if (cluster != nullptr)
            snprintf(source, sizeof source, "%s %s", s.display, cluster);
        else
            snprintf(source, sizeof source, "%s ", s.display);
        if (strcmp(s.program, program) == 0 && getenv("QN_JOBPID") == nullptr &&
            getenv("WYT_JOBID") == nullptr)
            return reportEventLog(text, id, type, source);
    }
    return 0;
}

// A missing token or user does not stop the entry: it is then written with a null SID.
int reportEventLog(const char *text, plat::DWORD id, int type, const char *source) {
    plat::HANDLE h = plat::RegisterEventSourceA(nullptr, source);
    if (h == 0) return 0;
    std::vector<unsigned char> user;
    plat::HANDLE token = 0;
    if (getMyToken(&token)) {
        plat::DWORD need = 0;
        // The first call has no buffer and only reports the size needed; the second fills the
        // buffer.
        plat::GetTokenInformation(token, plat::TokenUser, nullptr, 0, &need);
        if (need > 0) {
            user.resize(need);
            if (!plat::GetTokenInformation(token, plat::TokenUser, user.data(), need, &need))
                user.clear();
        }
        plat::CloseHandle(token);
    }
    // The SID pointer leads into the bytes of user, so that vector must stay alive and unresized
    // until ReportEventA returns.
    plat::PSID sid =
        user.empty() ? nullptr : reinterpret_cast<plat::TOKEN_USER *>(user.data())->User.Sid;
    const char *strings[1] = {text ? text : ""};
    plat::BOOL ok =
        plat::ReportEventA(h, static_cast<plat::WORD>(type), 0, id, sid, 1, 0, strings, nullptr);
    plat::DeregisterEventSource(h);
    return ok ? 1 : 0;
}

int getMyToken(plat::HANDLE *token) {
    static const char kFn[] = "getMyToken";
    bool sys = (getLogClassMask() & LC_SYS) != 0;
    if (plat::OpenProcessToken(plat::GetCurrentProcess(), plat::TOKEN_QUERY, token)) return 1;
    // Saved at once, since later calls can replace the thread's last error.
    plat::DWORD err = plat::GetLastError();
    if (err == plat::ERROR_ACCESS_DENIED) {
        // TRUE makes the access check use the process's security context and not the one the
        // thread is impersonating.
        if (plat::OpenThreadToken(plat::GetCurrentThread(), plat::TOKEN_QUERY, plat::TRUE, token))
            return 1;
        if (sys)
            qn_log(LOG_ERR, "%s: OpenThreadToken err %ld", kFn,
                   static_cast<long>(plat::GetLastError()));
        return 0;
    }
    if (sys) qn_log(LOG_ERR, "%s: OpenProcessToken err %ld", kFn, static_cast<long>(err));
    return 0;
}

// An install stops at the first failure and leaves the sources of earlier rows registered. A
// removal logs a failed deletion, goes on with the next row and still returns 1.
int setupEventSource(plat::HKEY root, const char *cluster, int install, const char *path) {
    static const char kFn[] = "setupEventSource";
    for (const Source &s : kSources) {
        char source[512], key[1024];
        if (cluster != nullptr && *cluster != '\0')
            snprintf(source, sizeof source, "QRN %s %s", cluster, s.display);
        else
            snprintf(source, sizeof source, "QRN %s", s.display);
        snprintf(key, sizeof key, "%s\\%s", kEventKey, source);
        if (install) {
            plat::HKEY h = 0;
            plat::DWORD disposition = 0;
            plat::LONG rc = plat::RegCreateKeyExA(root, key, 0, nullptr, 0, plat::KEY_ALL_ACCESS,
                                                  nullptr, &h, &disposition);
            if (rc != 0) {
                // Registry calls return their error and do not set the last error, so it is copied
                // there before the log call.
                plat::SetLastError(static_cast<plat::DWORD>(rc));
                qn_log(LOG_ERR, "%s: Could not create the registry key(%s): %N", kFn, key);
                return 0;
            }
            const char *file = path ? path : "";
            // The stored length must count the terminating zero. REG_EXPAND_SZ lets the path hold
            // environment variables.
            rc = plat::RegSetValueExA(h, "EventMessageFile", 0, plat::REG_EXPAND_SZ,
                                      reinterpret_cast<const plat::BYTE *>(file),
                                      static_cast<plat::DWORD>(strlen(file) + 1));
            if (rc != 0) {
                plat::SetLastError(static_cast<plat::DWORD>(rc));
                qn_log(LOG_ERR, ":%s: Could not set the event message file: %N", kFn);
                plat::RegCloseKey(h);
                plat::RegDeleteKeyA(root, key);
                return 0;
            }
            // 7 is 1 + 2 + 4, the bits for error, warning and information, the three types syslog
            // writes.
            plat::DWORD types = 7;
            rc = plat::RegSetValueExA(h, "TypesSupported", 0, plat::REG_DWORD,
                                      reinterpret_cast<const plat::BYTE *>(&types), sizeof types);
            if (rc != 0) {
                plat::SetLastError(static_cast<plat::DWORD>(rc));
                qn_log(LOG_ERR, "%s: Could not set the supported types: %N", kFn);
                plat::RegCloseKey(h);
                plat::RegDeleteKeyA(root, key);
                return 0;
            }
            plat::RegCloseKey(h);
        } else {
            plat::LONG rc = plat::RegDeleteKeyA(root, key);
            plat::SetLastError(static_cast<plat::DWORD>(rc));
            if (rc != 0)
                qn_log(LOG_ERR, "%s: Could not delete the registry key(%s): %N", kFn, key);
            else if (getLogClassMask() & LC_TRACE)
                qn_log(LOG_DEBUG, "%s: the registry key(%s) deleted: %N", kFn, key);
        }
    }
    return 1;
}

}  // namespace qrn
