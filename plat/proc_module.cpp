// Module names of processes (plat/proc).
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "plat/fs.h"
#include "plat/proc.h"
#include "plat/testhooks.h"

namespace plat {

namespace {

// The Linux path of the process's executable; false with the last error when it is gone.
bool exePath(HANDLE process, std::string *out) {
    DWORD pid = process == GetCurrentProcess() ? GetCurrentProcessId() : GetProcessId(process);
    if (pid == 0) return SetLastError(ERROR_INVALID_HANDLE), false;
    if (pid == GetCurrentProcessId()) {
        const detail::HostSource *host = detail::testSource<detail::HostSource>();
        if (std::string name; host != nullptr && host->imageName(&name)) {
            // The name is joined to the current directory at the time of the call: in /tmp, the
            // name tool gives /tmp/tool. Other processes are resolved through /proc instead.
            char cwd[PATH_MAX];
            *out = std::string(getcwd(cwd, sizeof cwd) ? cwd : "") + "/" + name;
            return true;
        }
    }
    char link[64], buf[PATH_MAX];
    std::snprintf(link, sizeof link, "/proc/%u/exe", pid);
    ssize_t n = readlink(link, buf, sizeof buf - 1);
    // Every readlink failure reads as ERROR_INVALID_PARAMETER, whatever its errno. readlink adds
    // no NUL, so the call above keeps one byte of buf free for it.
    if (n < 0) return SetLastError(ERROR_INVALID_PARAMETER), false;
    buf[n] = '\0';
    *out = buf;
    return true;
}

DWORD copyOut(const std::string &s, char *name, DWORD size) {
    if (name == nullptr || size == 0) return SetLastError(ERROR_INSUFFICIENT_BUFFER), 0;
    // Cuts the text so that the NUL still fits: tool.exe has 8 characters, so size 9 takes it
    // whole, while size 8 copies 7 and returns 7.
    size_t n = s.size() < size ? s.size() : size - 1;
    std::memcpy(name, s.data(), n);
    name[n] = '\0';
    return static_cast<DWORD>(n);
}

}  // namespace

BOOL EnumProcessModules(HANDLE process, HMODULE *modules, DWORD cb, DWORD *needed) {
    DWORD code = 0;
    if (injectedFault("EnumProcessModules", &code)) return SetLastError(code), FALSE;
    std::string path;
    // The path itself goes unused; the lookup only checks that the process can be resolved.
    if (!exePath(process, &path)) return FALSE;
    if (needed) *needed = sizeof(HMODULE);
    // The handle is a fixed 1, because the name calls ignore their module argument.
    if (modules != nullptr && cb >= sizeof(HMODULE)) modules[0] = 1;
    return TRUE;
}

DWORD GetModuleFileNameExA(HANDLE process, HMODULE, char *name, DWORD size) {
    DWORD code = 0;
    if (injectedFault("GetModuleFileNameExA", &code)) return SetLastError(code), 0;
    std::string path;
    if (!exePath(process, &path)) return 0;
    char win[PATH_MAX];
    if (unmapPath(path.c_str(), win, sizeof win) < 0) return 0;
    return copyOut(win, name, size);
}

DWORD GetModuleBaseNameA(HANDLE process, HMODULE, char *name, DWORD size) {
    DWORD code = 0;
    if (injectedFault("GetModuleBaseNameA", &code)) return SetLastError(code), 0;
    std::string path;
    if (!exePath(process, &path)) return 0;
    // Without a slash rfind gives npos, and npos + 1 wraps to 0, which keeps the whole text.
    return copyOut(path.substr(path.rfind('/') + 1), name, size);
}
}  // namespace plat
