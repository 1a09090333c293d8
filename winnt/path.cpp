// Path helpers of the Windows layer.
#include "winnt/path.h"

#include <cstdio>
#include <cstring>

#include "base/log.h"
#include "base/timetext.h"
#include "plat/fs.h"
#include "plat/proc.h"
#include "plat/reg.h"
#include "plat/sec.h"
#include "plat/sync.h"

namespace qrn {

// Rewrites path text in place and asks Windows what drive, share or executable stands behind a
// path or a process. The functions keep no state between calls; results go back through the
// caller's buffer. getNetUseConnection turns a share path into a drive path, and
// cancelNetUseConnection later takes that drive path to release the connection, while
// toUniversalPath maps a drive path back to its share without connecting anything. The two ByPid
// functions open a process handle, hand it to their ByProcHandle partner and close it again.
void slashesToBackslashes(char *text) {
    for (char *p = text; p && *p; ++p)
        if (*p == '/') *p = '\\';
}

void backslashesToSlashes(char *text) {
    for (char *p = text; p && *p; ++p)
        if (*p == '\\') *p = '/';
}

// Works on a backslashed copy, so on failure the caller gets the path back with its own slashes
// untouched. A path of 4096 characters or more is returned as it came.
char *toUniversalPath(char *path, std::size_t size) {
    if (path == nullptr) return path;
    char copy[4096];
    if (snprintf(copy, sizeof copy, "%s", path) >= static_cast<int>(sizeof copy)) return path;
    slashesToBackslashes(copy);
    // Windows puts both the structure and the string its pointer refers to into this one block,
    // hence the alignment and a size far above that of the structure.
    alignas(plat::UNIVERSAL_NAME_INFOA) char info[4096];
    plat::DWORD len = sizeof info;
    if (plat::WNetGetUniversalNameA(copy, plat::UNIVERSAL_NAME_INFO_LEVEL, info, &len) != 0)
        return path;
    const char *unc = reinterpret_cast<plat::UNIVERSAL_NAME_INFOA *>(info)->lpUniversalName;
    std::size_t n = strlen(unc);
    // The terminator needs a byte too: with size 10, a UNC form of 9 characters fits and one of 10
    // does not.
    if (n >= size) return path;
    memcpy(path, unc, n + 1);
    return path;
}

// Splits the path into share and remainder, connects the share, then joins the drive and the
// remainder. For \\srv\share\dir\f the remote name is \\srv\share and the rest is dir\f; if
// Windows picks Z:, the path becomes Z:\dir\f. Only backslashes are recognised, so //srv/share
// counts as not UNC and returns 1.
int getNetUseConnection(char *path, std::size_t size) {
    static const char kFn[] = "getNetUseConnection";
    if (path == nullptr) {
        qn_log(LOG_ERR, "%s: NULL input", kFn);
        return 1;
    }
    const char *start = path + strspn(path, " \t\n\v\f\r");
    char copy[1024];
    snprintf(copy, sizeof copy, "%s", start);
    if (!(copy[0] == '\\' && copy[1] == '\\')) {
        if (getLogClassMask() & LC_TRACE)
            qn_log(LOG_DEBUG, "%s: Non UNC path, no mapping is reqired", kFn);
        return 1;
    }
    char *server = sjisStrchr(copy + 2, '\\');
    if (server == nullptr) {
        if (getLogClassMask() & LC_TRACE)
            qn_log(LOG_DEBUG, "%s: %s Input error, no mapping is performed", kFn, path);
        return 1;
    }
    // The remote name is the two backslashes, the server and the share; the rest stays.
    const char *rest = nullptr;
    char *share = sjisStrchr(server + 1, '\\');
    std::size_t restOffset = 0;
    if (share != nullptr) {
        // The offset is counted in the copy but applied to start, which has the same leading
        // characters. In \\srv\share\dir the second separator is at 11, so the rest begins at 12.
        // Taking it from start matters because the copy is cut at the share here.
        restOffset = static_cast<std::size_t>(share - copy) + 1;
        *share = '\0';
    }
    char remote[1024];
    snprintf(remote, sizeof remote, "%s", copy);
    if (share != nullptr) rest = start + restOffset;

    plat::NETRESOURCEA res{};
    res.dwType = plat::RESOURCETYPE_DISK;
    res.lpRemoteName = remote;
    char access[1024];
    plat::DWORD accessSize = sizeof access, result = 0;
    // With no local name given, CONNECT_REDIRECT makes Windows choose the drive letter itself and
    // report it in access.
    plat::DWORD rc = plat::WNetUseConnectionA(0, &res, nullptr, nullptr, plat::CONNECT_REDIRECT,
                                              access, &accessSize, &result);
    if (rc != 0) {
        // The error arrives as a return value; storing it as the last error lets %N in the log
        // line show it.
        plat::SetLastError(rc);
        qn_log(LOG_ERR, "%s: WNetUseConnection failed: %N", kFn);
        return static_cast<int>(rc);
    }
    char out[2048];
    // The result is built in a separate buffer because rest points into path itself, so writing
    // straight to path would overwrite text still to be read.
    int n = rest != nullptr && *rest ? snprintf(out, sizeof out, "%s\\%s", access, rest)
                                     : snprintf(out, sizeof out, "%s", access);
    if (n < 0 || static_cast<std::size_t>(n) >= sizeof out || static_cast<std::size_t>(n) >= size) {
        plat::WNetCancelConnection2A(access, 0, plat::TRUE);  // the drive is no one's
        return 1;
    }
    memcpy(path, out, static_cast<std::size_t>(n) + 1);
    return 0;
}

// Decides by the second character alone: Z:\dir\f is cut to Z: and disconnected, while a path
// without a colon there, such as a UNC path, returns 0 with nothing done.
int cancelNetUseConnection(const char *path) {
    static const char kFn[] = "cancelNetUseConnection";
    if (path == nullptr) {
        qn_log(LOG_ERR, "%s: NULL Input", kFn);
        return 1;
    }
    char copy[1024];
    snprintf(copy, sizeof copy, "%s", path + strspn(path, " \t\n\v\f\r"));
    if (copy[0] != '\0' && copy[1] == ':') {
        copy[2] = '\0';
        // CONNECT_UPDATE_PROFILE also stops Windows restoring the connection at the next logon,
        // and TRUE disconnects even while files on the drive are open.
        return static_cast<int>(
            plat::WNetCancelConnection2A(copy, plat::CONNECT_UPDATE_PROFILE, plat::TRUE));
    }
    if (getLogClassMask() & LC_TRACE)
        qn_log(LOG_DEBUG, "%s: %s local disk resource, no disconnection is performed", kFn, path);
    return 0;
}

void setDisableUNCCheck() {
    // The name serves only the log messages, so a failed lookup leaves it empty and the work goes
    // on.
    char user[256] = "";
    plat::DWORD userSize = sizeof user;
    if (!plat::GetUserNameA(user, &userSize)) user[0] = '\0';
    bool trace = (getLogClassMask() & LC_TRACE) != 0;
    plat::HKEY key = 0;
    plat::LONG rc =
        plat::RegCreateKeyExA(plat::HKEY_CURRENT_USER, "Software\\Microsoft\\Command Processor", 0,
                              nullptr, 0, plat::KEY_ALL_ACCESS, nullptr, &key, nullptr);
    if (rc != 0) {
        if (trace)
            qn_log(LOG_DEBUG,
                   "Failed to create/open command processor key value for user %s, error %ld.",
                   user, static_cast<long>(rc));
        return;
    }
    plat::DWORD type = 0, size = 0;
    // Asks only whether the value exists, without reading its data. An existing value is kept
    // whatever it holds, even 0; only a missing one is written.
    rc = plat::RegQueryValueExA(key, "DisableUNCCheck", nullptr, &type, nullptr, &size);
    if (rc == static_cast<plat::LONG>(plat::ERROR_FILE_NOT_FOUND)) {
        plat::DWORD one = 1;
        rc = plat::RegSetValueExA(key, "DisableUNCCheck", 0, plat::REG_DWORD,
                                  reinterpret_cast<const plat::BYTE *>(&one), sizeof one);
        if (rc != 0 && trace)
            qn_log(LOG_DEBUG, "Failed to set DisableUNCCheck for user %s, error %ld.", user,
                   static_cast<long>(rc));
    } else if (rc != 0 && trace) {
        qn_log(LOG_DEBUG, "Failed to query command processor value for user %s, error %ld", user,
               static_cast<long>(rc));
    }
    plat::RegCloseKey(key);
}

// There is room for one module handle only, which is enough because the first module listed is the
// executable itself. The buffer must hold 1024 bytes, as that size is passed on unchecked.
int getBinaryPathByProcHandle(plat::HANDLE process, char *buf) {
    static const char kFn[] = "getBinaryPathByProcHandle";
    plat::HMODULE module = 0;
    plat::DWORD needed = 0;
    if (!plat::EnumProcessModules(process, &module, sizeof module, &needed)) {
        qn_log(LOG_ERR, "%s: EnumProcessModules failed: %N", kFn);
        return 0;
    }
    if (plat::GetModuleFileNameExA(process, module, buf, 1024) == 0) {
        qn_log(LOG_ERR, "%s: GetModuleFileNameEx failed: %N", kFn);
        return 0;
    }
    return 1;
}

int getBinaryPathByPid(int pid, char *buf) {
    static const char kFn[] = "getBinaryPathByPid";
    plat::HANDLE h =
        plat::OpenProcess(plat::PROCESS_ALL_ACCESS, plat::FALSE, static_cast<plat::DWORD>(pid));
    if (h == 0) {
        qn_log(LOG_ERR, "%s: OpenProcess failed: %N", kFn);
        return 0;
    }
    // The result is kept rather than returned at once, so that the handle is closed on success and
    // failure alike.
    int ok = getBinaryPathByProcHandle(h, buf);
    if (!ok) qn_log(LOG_ERR, "%s: getBinaryPathByProcHandle failed", kFn);
    plat::CloseHandle(h);
    return ok;
}

int getBinaryNameByProcHandle(plat::HANDLE process, char *buf) {
    plat::HMODULE module = 0;
    plat::DWORD needed = 0;
    if (!plat::EnumProcessModules(process, &module, sizeof module, &needed)) return 0;
    return plat::GetModuleBaseNameA(process, module, buf, 1024) != 0 ? 1 : 0;
}

int getBinaryNameByPid(int pid, char *buf) {
    plat::HANDLE h =
        plat::OpenProcess(plat::PROCESS_ALL_ACCESS, plat::FALSE, static_cast<plat::DWORD>(pid));
    if (h == 0) return 0;
    int ok = getBinaryNameByProcHandle(h, buf);
    plat::CloseHandle(h);
    return ok;
}

}  // namespace qrn
