/*
 * Answers Windows start-up calls from process memory, the environment and files under PLAT_ROOT.
 * Tokens, desktops and sections are KernelObject types put behind handles by insertHandle; later
 * calls look the handle up and cast it back, so a handle of the wrong kind fails with
 * ERROR_INVALID_HANDLE. Many entry points first ask injectedFault whether to fail, before they
 * check arguments. An optional HostSource can override the version, held privileges, COM result
 * and visibility of the window station. g_lock guards the desktop and view maps, the cached
 * station handles, and the token and access-list changes made here.
 */
#include "plat/os.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "plat/idsource.h"
#include "plat/sec.h"
#include "plat/sec_db.h"
#include "plat/testhooks.h"

namespace plat {

namespace {

std::mutex g_lock;
const OSVERSIONINFOEXA g_version = [] {
    OSVERSIONINFOEXA v{};
    v.dwMajorVersion = 10;
    v.dwMinorVersion = 0;
    v.dwBuildNumber = 19045;
    v.dwPlatformId = VER_PLATFORM_WIN32_NT;
    v.wProductType = VER_NT_WORKSTATION;
    return v;
}();

thread_local int t_comModel = -1;  // -1 not initialised
std::atomic<int> g_comCalls{0};

// The position in this array is part of the LUID that lookupPrivilege hands out and
// adjustPrivileges decodes, so reordering entries changes the LUIDs.
const char *const kPrivileges[] = {
    "SeTcbPrivilege",        "SeIncreaseQuotaPrivilege", "SeAssignPrimaryTokenPrivilege",
    "SeDebugPrivilege",      "SeSecurityPrivilege",      "SeBackupPrivilege",
    "SeRestorePrivilege",    "SeShutdownPrivilege",      "SeChangeNotifyPrivilege",
    "SeImpersonatePrivilege"};

struct Desktop {
    std::string name;
};

// One object per open handle. Several can share a Desktop through `desk`, and it is these shared
// references that keep the desktop alive. A wait never finds such an object signalled.
struct UserObj : KernelObject {
    bool signalled(const void *) const override { return false; }
    std::shared_ptr<Desktop> desk;  // null for the window station and the thread desktop
    // Kept per handle object and not on the Desktop, so two separate opens of one desktop carry
    // separate flags.
    bool nullDacl = false;
};

// Keyed by lower-case name. The weak pointers let a desktop end with its last handle, leaving an
// expired entry that lookups must treat as absent. The map is never freed, so static destruction
// at exit cannot pull it from under a running thread.
std::map<std::string, std::weak_ptr<Desktop>> &g_desktops =
    *new std::map<std::string, std::weak_ptr<Desktop>>;
HANDLE g_station = 0, g_threadDesk = 0;
// The host source answers 1 for held, another non-negative value for not held, and a negative one
// for no opinion, which leaves the decision to the effective user id.
bool held(const char *name) {
    if (const detail::HostSource *host = detail::testSource<detail::HostSource>()) {
        if (int h = host->privilegeHeld(name); h >= 0) return h == 1;
    }
    return ::geteuid() == 0;
}

bool stationHidden() {
    const detail::HostSource *host = detail::testSource<detail::HostSource>();
    return host != nullptr && host->stationHidden();
}

std::string lower(const char *s) {
    std::string r = s ? s : "";
    for (char &c : r) c = char(std::tolower(static_cast<unsigned char>(c)));
    return r;
}

}  // namespace

HRESULT CoInitializeEx(void *, DWORD model) {
    // Counted before the source is asked, so calls that get a prepared result, and those arriving
    // through CoInitialize, show up in comInitCalls too.
    ++g_comCalls;
    if (const detail::HostSource *host = detail::testSource<detail::HostSource>()) {
        // A prepared result leaves t_comModel alone, so the thread's next ordinary call still
        // counts as its first.
        if (HRESULT hr; host->takeComResult(&hr)) return hr;
    }
    // The first model sticks for the thread. Calls with 2, 2 and 0 return S_OK, S_FALSE and
    // RPC_E_CHANGED_MODE.
    if (t_comModel < 0) {
        t_comModel = int(model);
        return S_OK;
    }
    return t_comModel == int(model) ? S_FALSE : RPC_E_CHANGED_MODE;
}

HRESULT CoInitialize(void *reserved) {
    return CoInitializeEx(reserved, COINIT_APARTMENTTHREADED);
}

BOOL GetVersionExA(OSVERSIONINFOA *info) {
    DWORD f = 0;
    if (injectedFault("GetVersionExA", &f)) return SetLastError(f), FALSE;
    if (!info) return SetLastError(ERROR_INVALID_PARAMETER), FALSE;
    // Works on a copy, so a source's changes last for this call only and g_version stays constant.
    OSVERSIONINFOEXA version = g_version;
    if (const detail::HostSource *host = detail::testSource<detail::HostSource>())
        host->version(&version);
    if (info->dwOSVersionInfoSize == sizeof(OSVERSIONINFOEXA)) {
        *reinterpret_cast<OSVERSIONINFOEXA *>(info) = version;
        // The assignment above also overwrote the size field with that of the copied record, which
        // g_version leaves at 0; put back the size the caller passed.
        info->dwOSVersionInfoSize = sizeof(OSVERSIONINFOEXA);
        return TRUE;
    }
    if (info->dwOSVersionInfoSize != sizeof(OSVERSIONINFOA))
        return SetLastError(ERROR_INVALID_PARAMETER), FALSE;
    // The short record has the same leading members as the long one, so copying its size takes
    // everything up to szCSDVersion and drops the service pack and product fields. The size field
    // needs restoring here too.
    std::memcpy(info, &version, sizeof(OSVERSIONINFOA));
    info->dwOSVersionInfoSize = sizeof(OSVERSIONINFOA);
    return TRUE;
}

// Accepts only the current-process pseudo handle. Each call makes a new TokenObject, so privileges
// enabled through one token do not appear on another opened later.
BOOL OpenProcessToken(HANDLE process, DWORD, HANDLE *token) {
    DWORD f = 0;
    if (injectedFault("OpenProcessToken", &f)) return SetLastError(f), FALSE;
    if (process != kCurrentProcessPseudo || !token)
        return SetLastError(ERROR_INVALID_HANDLE), FALSE;
    auto t = std::make_shared<TokenObject>();
    // Only the test kit's source gives the process token a session (a child it started under a
    // token in a session learns it so).
    const detail::IdentitySource *src = detail::identitySource();
    // Without a source, or when it reports no session, the token keeps the session TokenObject
    // starts with.
    DWORD session = 0;
    if (src != nullptr && src->sessionId != nullptr && src->sessionId(&session))
        t->sessionId = session;
    *token = insertHandle(t, false);
    return TRUE;
}

namespace {

BOOL lookupPrivilege(const char *name, LUID *luid) {
    DWORD f = 0;
    if (injectedFault("LookupPrivilegeValueA", &f)) return SetLastError(f), FALSE;
    // A NULL name skips the loop and ends as an unknown privilege. Names match without regard to
    // case.
    for (DWORD i = 0; name && i < sizeof kPrivileges / sizeof *kPrivileges; ++i) {
        if (strcasecmp(name, kPrivileges[i]) == 0) {
            // LUIDs start at 2: SeDebugPrivilege at index 3 gets LowPart 5, and adjustPrivileges
            // subtracts 2 to return to index 3.
            if (luid) *luid = LUID{i + 2, 0};
            return TRUE;
        }
    }
    return SetLastError(ERROR_NO_SUCH_PRIVILEGE), FALSE;
}

BOOL adjustPrivileges(HANDLE token, TOKEN_PRIVILEGES *state, std::string *names) {
    DWORD f = 0;
    if (injectedFault("AdjustTokenPrivileges", &f)) return SetLastError(f), FALSE;
    auto t = std::dynamic_pointer_cast<TokenObject>(lookupHandle(token));
    if (!t) return SetLastError(ERROR_INVALID_HANDLE), FALSE;
    if (!state) return SetLastError(ERROR_INVALID_PARAMETER), FALSE;
    std::lock_guard<std::mutex> lk(g_lock);
    bool all = true;
    for (DWORD i = 0; i < state->PrivilegeCount; ++i) {
        // The subtraction is unsigned, so a LowPart of 0 or 1 wraps to a huge index and the range
        // check below refuses it along with numbers past the table.
        DWORD idx = state->Privileges[i].Luid.LowPart - 2;
        if (idx >= sizeof kPrivileges / sizeof *kPrivileges)
            return SetLastError(ERROR_INVALID_PARAMETER), FALSE;
        *names += std::string(" ") + kPrivileges[idx];
        bool has = held(kPrivileges[idx]);
        all = all && has;
        // The token keeps its enabled privileges as one string of names, each closed by ";".
        // Searching for the name with its ";" keeps a repeated request from adding it twice.
        std::string mark = std::string(kPrivileges[idx]) + ";";
        if (has && (state->Privileges[i].Attributes & SE_PRIVILEGE_ENABLED) &&
            t->privileges.find(mark) == std::string::npos)
            t->privileges += mark;
    }
    SetLastError(all ? ERROR_SUCCESS : ERROR_NOT_ALL_ASSIGNED);
    return TRUE;
}

}  // namespace

BOOL LookupPrivilegeValueA(const char *, const char *name, LUID *luid) {
    BOOL ok = lookupPrivilege(name, luid);
    secdb::logCall(std::string("LookupPrivilegeValueA ") + (name ? name : "(null)"), ok);
    return ok;
}

BOOL AdjustTokenPrivileges(HANDLE token, BOOL, TOKEN_PRIVILEGES *state, DWORD, TOKEN_PRIVILEGES *,
                           DWORD *) {
    std::string names;
    BOOL ok = adjustPrivileges(token, state, &names);
    // Callers tell full from partial success by the last error even when the result is TRUE, so it
    // is saved across the logging call.
    DWORD err = GetLastError();
    secdb::logCall("AdjustTokenPrivileges" + names, ok);
    SetLastError(err);
    return ok;
}

BOOL InitializeSecurityDescriptor(SECURITY_DESCRIPTOR *sd, DWORD revision) {
    DWORD f = 0;
    if (injectedFault("InitializeSecurityDescriptor", &f)) return SetLastError(f), FALSE;
    if (!sd || revision != SECURITY_DESCRIPTOR_REVISION)
        return SetLastError(ERROR_INVALID_PARAMETER), FALSE;
    *sd = SECURITY_DESCRIPTOR{};
    sd->Revision = BYTE(revision);
    return TRUE;
}

BOOL SetSecurityDescriptorDacl(SECURITY_DESCRIPTOR *sd, BOOL present, void *dacl, BOOL) {
    DWORD f = 0;
    if (injectedFault("SetSecurityDescriptorDacl", &f)) return SetLastError(f), FALSE;
    // The revision shows that InitializeSecurityDescriptor ran first; a zeroed record is refused.
    if (!sd || sd->Revision != SECURITY_DESCRIPTOR_REVISION)
        return SetLastError(ERROR_INVALID_PARAMETER), FALSE;
    // `present` with a NULL `dacl` is a meaningful pair: SetUserObjectSecurity reads it as a NULL
    // access list, unlike a descriptor with no list at all.
    sd->daclPresent = present;
    sd->Dacl = dacl;
    return TRUE;
}

BOOL SetSecurityDescriptorControl(SECURITY_DESCRIPTOR *sd, WORD mask, WORD bits) {
    DWORD f = 0;
    if (injectedFault("SetSecurityDescriptorControl", &f)) return SetLastError(f), FALSE;
    if (!sd || sd->Revision != SECURITY_DESCRIPTOR_REVISION || (mask & ~SE_DACL_PROTECTED) != 0)
        return SetLastError(ERROR_INVALID_PARAMETER), FALSE;
    // Bits outside `mask` survive. With mask 0x1000, bits 0x1000 sets the flag and bits 0 clears
    // it.
    sd->Control = static_cast<WORD>((sd->Control & ~mask) | (bits & mask));
    return TRUE;
}

HANDLE GetProcessWindowStation() {
    std::lock_guard<std::mutex> lk(g_lock);
    if (stationHidden()) return SetLastError(ERROR_INVALID_HANDLE), HANDLE(0);
    // Created on first use and then reused, so repeated calls return the same handle. The hidden
    // check comes first and therefore also applies once the handle exists.
    if (!g_station) g_station = insertHandle(std::make_shared<UserObj>(), false);
    return g_station;
}

HANDLE GetThreadDesktop(DWORD) {
    std::lock_guard<std::mutex> lk(g_lock);
    if (stationHidden()) return SetLastError(ERROR_INVALID_HANDLE), HANDLE(0);
    if (!g_threadDesk) g_threadDesk = insertHandle(std::make_shared<UserObj>(), false);
    return g_threadDesk;
}

HANDLE OpenDesktopA(const char *name, DWORD, BOOL inherit, DWORD) {
    DWORD f = 0;
    if (injectedFault("OpenDesktopA", &f)) return SetLastError(f), HANDLE(0);
    std::lock_guard<std::mutex> lk(g_lock);
    auto it = g_desktops.find(lower(name));
    // An entry whose last handle is gone fails to lock and counts as not found. A NULL name
    // becomes "", which CreateDesktopA never registers.
    auto desk = it == g_desktops.end() ? nullptr : it->second.lock();
    if (!desk) return SetLastError(ERROR_FILE_NOT_FOUND), HANDLE(0);
    auto obj = std::make_shared<UserObj>();
    obj->desk = desk;
    return insertHandle(obj, inherit != 0);
}

HANDLE CreateDesktopA(const char *name, const char *, void *, DWORD, DWORD,
                      SECURITY_ATTRIBUTES *sa) {
    DWORD f = 0;
    if (injectedFault("CreateDesktopA", &f)) return SetLastError(f), HANDLE(0);
    if (!name || !*name) return SetLastError(ERROR_INVALID_PARAMETER), HANDLE(0);
    std::lock_guard<std::mutex> lk(g_lock);
    // Creating a name that is still open joins the existing desktop, under any letter case, and
    // the first creator's spelling stays. An expired entry is filled again with a new Desktop.
    auto &slot = g_desktops[lower(name)];
    auto desk = slot.lock();
    if (!desk) {
        desk = std::make_shared<Desktop>();
        desk->name = name;
        slot = desk;
    }
    auto obj = std::make_shared<UserObj>();
    obj->desk = desk;
    return insertHandle(obj, sa && sa->bInheritHandle);
}

BOOL SetUserObjectSecurity(HANDLE object, DWORD *what, SECURITY_DESCRIPTOR *sd) {
    DWORD f = 0;
    if (injectedFault("SetUserObjectSecurity", &f)) return SetLastError(f), FALSE;
    auto obj = std::dynamic_pointer_cast<UserObj>(lookupHandle(object));
    if (!obj) return SetLastError(ERROR_INVALID_HANDLE), FALSE;
    if (!what || !sd) return SetLastError(ERROR_INVALID_PARAMETER), FALSE;
    std::lock_guard<std::mutex> lk(g_lock);
    // Applying a descriptor that has a list, or none present, clears an earlier mark. Without
    // DACL_SECURITY_INFORMATION the object is left as it was.
    if (*what & DACL_SECURITY_INFORMATION) obj->nullDacl = sd->daclPresent && !sd->Dacl;
    return TRUE;
}

namespace {

// Holds just the path, not an open file, so MapViewOfFile opens the file anew and sees its content
// at that moment.
struct SectionObj : KernelObject {
    bool signalled(const void *) const override { return false; }
    std::string path;
};

// Lengths of live views by start address, needed because munmap wants a length that
// UnmapViewOfFile is not given.
std::map<const void *, std::size_t> &g_views = *new std::map<const void *, std::size_t>;

std::string sectionPath(const char *name) {
    return namedObjectPath("section", name);
}

}  // namespace

std::string namedObjectPath(const char *kind, const char *name) {
    const char *root = std::getenv("PLAT_ROOT");
    if (!root || !*root || !name || !*name) return std::string();
    std::string f = std::string(root) + "/" + kind + "/";
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(name); *p; ++p) {
        if (std::isalnum(*p)) {
            f += char(*p);
        } else {
            // Room for "%", two hex digits and the terminator. "a/b" becomes "a%2Fb", so a
            // separator in the name cannot lead to another directory, and "%" itself is escaped,
            // which keeps different names apart.
            char b[4];
            std::snprintf(b, sizeof b, "%%%02X", *p);
            f += b;
        }
    }
    return f;
}

HANDLE OpenFileMappingA(DWORD, BOOL inherit, const char *name) {
    DWORD f = 0;
    if (injectedFault("OpenFileMappingA", &f)) return SetLastError(f), HANDLE(0);
    std::string path = sectionPath(name);
    struct stat st;
    if (path.empty() || ::stat(path.c_str(), &st) != 0)
        return SetLastError(ERROR_FILE_NOT_FOUND), HANDLE(0);
    auto obj = std::make_shared<SectionObj>();
    obj->path = path;
    return insertHandle(obj, inherit != 0);
}

void *MapViewOfFile(HANDLE section, DWORD, DWORD offsetHigh, DWORD offsetLow, std::size_t size) {
    DWORD f = 0;
    if (injectedFault("MapViewOfFile", &f)) return SetLastError(f), nullptr;
    auto obj = std::dynamic_pointer_cast<SectionObj>(lookupHandle(section));
    if (!obj) return SetLastError(ERROR_INVALID_HANDLE), nullptr;
    // Views start at the beginning of the section; any offset is refused.
    if (offsetHigh || offsetLow) return SetLastError(ERROR_INVALID_PARAMETER), nullptr;
    int fd = ::open(obj->path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return setLastErrorFromErrno(errno), nullptr;
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        // Saved first because close may change errno.
        int e = errno;
        ::close(fd);
        return setLastErrorFromErrno(e), nullptr;
    }
    std::size_t len = size ? size : std::size_t(st.st_size);
    // Reached when size is 0 and the file is empty; mmap refuses a zero length.
    if (len == 0) {
        ::close(fd);
        return SetLastError(ERROR_INVALID_PARAMETER), nullptr;
    }
    // A private anonymous view filled from the file: bytes past its end read as zeros.
    void *v = ::mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (v == MAP_FAILED) {
        int e = errno;
        ::close(fd);
        return setLastErrorFromErrno(e), nullptr;
    }
    // For size 4096 and a file of 100 bytes this reads 100, and the other 3996 stay zero. As the
    // view is a copy, later writes to the section do not show in it.
    std::size_t want = std::min<std::size_t>(len, std::size_t(st.st_size)), got = 0;
    while (got < want) {
        ssize_t n = ::read(fd, static_cast<char *>(v) + got, want - got);
        if (n <= 0) break;
        got += std::size_t(n);
    }
    ::close(fd);
    ::mprotect(v, len, PROT_READ);
    std::lock_guard<std::mutex> lk(g_lock);
    g_views[v] = len;
    return v;
}

BOOL UnmapViewOfFile(const void *view) {
    std::lock_guard<std::mutex> lk(g_lock);
    // Needs the exact address MapViewOfFile returned; a pointer into the middle of a view is not
    // found.
    auto it = g_views.find(view);
    if (it == g_views.end()) return SetLastError(ERROR_INVALID_PARAMETER), FALSE;
    ::munmap(const_cast<void *>(view), it->second);
    g_views.erase(it);
    return TRUE;
}

namespace detail {

bool writeSection(const char *name, const void *bytes, std::size_t size) {
    std::string path = sectionPath(name);
    // A non-empty path also proves that PLAT_ROOT is set, which the getenv below relies on.
    if (path.empty()) return false;
    ::mkdir((std::string(std::getenv("PLAT_ROOT")) + "/section").c_str(), 0777);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return false;
    // A short write counts as failure, though the file has already been truncated by then.
    bool ok = ::write(fd, bytes, size) == ssize_t(size);
    ::close(fd);
    return ok;
}

int comInitCalls() {
    return g_comCalls.load();
}

bool desktopExists(const char *name) {
    std::lock_guard<std::mutex> lk(g_lock);
    auto it = g_desktops.find(lower(name));
    // The entry alone proves nothing, since it outlives the desktop; the weak pointer must still
    // be live.
    return it != g_desktops.end() && !it->second.expired();
}

bool objectHasNullDacl(HANDLE object) {
    // A handle that is not a station or desktop gives a null pointer here and so the answer false.
    auto obj = std::dynamic_pointer_cast<UserObj>(lookupHandle(object));
    std::lock_guard<std::mutex> lk(g_lock);
    return obj && obj->nullDacl;
}

}  // namespace detail

}  // namespace plat
