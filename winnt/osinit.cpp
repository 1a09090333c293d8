/*
 * Brings the process up on Windows and supplies the small system services that go with it:
 * privileges, window station and desktop access, a pipe from a child command, process probes and
 * path helpers. osInit_ does the start-up work under a lock and leaves the time divisor and the
 * workstation flag in file statics, which later getters merely return. procPopen_ and procPclose_
 * share one child record, so they are called in pairs, one child at a time. Several helpers return
 * pointers to static storage that the caller must not free. Failures show in the return value, in
 * many cases with qnerrno set or a log entry written.
 */
#include "winnt/osinit.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "base/confenv.h"
#include "base/error.h"
#include "base/log.h"
#include "base/strutil.h"
#include "net/chan.h"
#include "plat/fs.h"
#include "plat/os.h"
#include "plat/proc.h"
#include "plat/sec.h"
#include "plat/sock.h"
#include "plat/watch.h"
#include "winnt/proc.h"

namespace qrn {

namespace {

using plat::DWORD;
using plat::HANDLE;

std::atomic<bool> g_startPending{true};  // cleared once osInit_ has completed
// Stays -1 until osInit_ has stored the real divisor.
std::atomic<int> g_timeDivisor{-1};
// A plain int: osInit_ writes it before the release store on g_startPending, which publishes it to
// threads that take the fast path there.
int g_vistaWorkstation = 0;
// The child of the latest procPopen_; procPclose_ reads its exit code, closes both handles and
// zeroes the record.
plat::PROCESS_INFORMATION g_popenChild{};
// Empty until the desktop is open, so a first byte other than NUL doubles as the mark that
// getRoxDesktop has done its work.
char g_roxDesktop[64];
HANDLE g_roxDesktopHandle = 0;  // kept open: the desktop lives only while a handle is open

bool traceOn() {
    return (getLogClassMask() & LC_TRACE) != 0;
}

constexpr const char *kSysCallFailed = "A system call failed";

}  // namespace

// Returns 0 when the layer is up, else -1. A failure leaves g_startPending set, so the next call
// runs the steps again from the top.
int osInit_() {
    // One start-up at a time: a second thread waits for the first and finds the work done.
    static std::mutex once;
    // The acquire pairs with the release store at the end: a thread that skips the lock here also
    // sees everything the start-up wrote.
    if (!g_startPending.load(std::memory_order_acquire)) return 0;
    std::lock_guard<std::mutex> lk(once);
    // A thread that waited for the lock must look again, or it would repeat the work; the mutex
    // already orders the memory, so relaxed is enough.
    if (!g_startPending.load(std::memory_order_relaxed)) return 0;
    plat::reserveStandardHandles();
    g_timeDivisor = getTimeDivisor();
    plat::WSADATA wsa{};
    if (plat::WSAStartup(0x0202, &wsa) != 0) {
        qnerrno = QNE_SOCK_SYS;
        return -1;
    }
    if (chanTableInit_() < 0) {
        qnerrno = QNE_NO_MEM;
        return -1;
    }
    static bool managerUp = false;  // a repeated start-up keeps the manager it has
    if (!managerUp) {
        // The manager returns the error number itself, which becomes qnerrno.
        int rc = procManagerInit_(0);
        if (rc != 0) {
            qnerrno = rc;
            return -1;
        }
        managerUp = true;
    }
    plat::HRESULT hr = plat::CoInitializeEx(nullptr, plat::COINIT_APARTMENTTHREADED);
    // S_FALSE means this thread had COM initialised already, RPC_E_CHANGED_MODE that it did so
    // with another threading model. COM is usable either way, so neither stops the start-up.
    if (hr != plat::S_OK && hr != plat::S_FALSE && hr != plat::RPC_E_CHANGED_MODE) {
        std::fputs(kSysCallFailed, stderr);
        return -1;
    }
    plat::OSVERSIONINFOA v{};
    // Windows tells the plain and the extended structure apart by this size, so it must be set
    // before the call.
    v.dwOSVersionInfoSize = sizeof v;
    if (!plat::GetVersionExA(&v)) {
        std::fputs(kSysCallFailed, stderr);
        return -1;
    }
    if (v.dwPlatformId != plat::VER_PLATFORM_WIN32_NT) {
        std::fputs("This program is not designed for your Operating System\n", stderr);
        return -1;
    }
    if (v.dwMajorVersion < 5) {
        std::fputs("This program is not designed for your version of Windows\n", stderr);
        return -1;
    }
    // Version 6.0 is shared by Vista and Server 2008; only the extended structure carries the
    // product type that separates them. If this query fails, the flag stays 0 and the start-up
    // still succeeds.
    plat::OSVERSIONINFOEXA x{};
    x.dwOSVersionInfoSize = sizeof x;
    if (plat::GetVersionExA(reinterpret_cast<plat::OSVERSIONINFOA *>(&x)) &&
        x.dwMajorVersion == 6 && x.dwMinorVersion == 0 &&
        x.wProductType == plat::VER_NT_WORKSTATION)
        g_vistaWorkstation = 1;
    g_startPending.store(false, std::memory_order_release);
    return 0;
}

int getOsTimeDivisor_() {
    return g_timeDivisor;
}

// Scans a file of 128-byte records, a 64-byte name followed by 64 bytes of password text, for the
// first name equal to the user's in any case. The result is a 65-byte buffer the caller frees.
// NULL means the file could not be opened or read, or memory ran out; a user without a record gets
// an empty text instead, so callers must test for both.
char *getQRNUserPass_(const char *user) {
    static const char *fn = "getQRNUserPass_";
    // The writer of this file looks in QRN_PASSWD_DIR, then QRN_CONFDIR; TAV_QRN_CONFDIR is read
    // here too, which agrees once the configuration has aligned it with QRN_CONFDIR.
    char dir[1024] = "";
    // Each further key is read only when the one before it is missing or empty.
    if (!getBaseParamText("QRN_PASSWD_DIR", dir, sizeof dir) || !dir[0])
        if (!getBaseParamText("TAV_QRN_CONFDIR", dir, sizeof dir) || !dir[0])
            getBaseParamText("QRN_CONFDIR", dir, sizeof dir);
    char path[1100];
    // slashToBackslash returns its static buffer, so the text is used at once. The longest
    // directory, 1023 characters, makes a path of 1038 and fits.
    std::snprintf(path, sizeof path, "%s\\%s", slashToBackslash(dir), "passwd.qrnuser");
    // Binary: the records hold arbitrary bytes after the name's NUL.
    std::FILE *f = nullptr;
    // Up to eleven tries with ten one-second pauses between them. The last failure leaves the loop
    // before the sleep, so the error codes examined below still belong to the open.
    for (int attempt = 0; attempt <= 10; ++attempt) {
        f = plat::fsFopen(path, "rb");
        if (f || attempt == 10) break;
        plat::Sleep(1000);
    }
    if (!f) {
        if (plat::GetLastError() == plat::ERROR_REQ_NOT_ACCEP)
            qn_log(LOG_ERR,
                   "%s: QRN file server cannnot accept any new connections. No more CALs.<%s>.", fn,
                   path);
        else if (errno == ENOENT)
            qn_log(LOG_ERR, "%s: Password file <%s> doesn't exist", fn, path);
        else
            qn_log(LOG_ERR, "%s: Failed to open password file <%s>: %m", fn, path);
        return nullptr;
    }
    // One byte more than the field and zeroed, so a text that fills all 64 bytes still ends in a
    // NUL.
    char *pass = static_cast<char *>(std::calloc(65, 1));
    if (!pass) {
        qn_log(LOG_ERR, "%s: malloc failed", fn);
        std::fclose(f);
        return nullptr;
    }
    unsigned char rec[128];
    for (;;) {
        std::size_t n = std::fread(rec, 1, sizeof rec, f);
        // A short read is either the end of the file or an error, and ferror tells which. An
        // incomplete record at the end is ignored.
        if (n < sizeof rec) {
            if (std::ferror(f)) {
                qn_log(LOG_ERR, "%s: password file <%s> corrupted: %m", fn, path);
                std::free(pass);
                pass = nullptr;
            }
            break;
        }
        char name[65];
        std::memcpy(name, rec, 64);
        // A name may fill its whole field without a NUL.
        name[64] = 0;
        if (user && strcasecmp(name, user) == 0) {
            std::memcpy(pass, rec + 64, 64);
            break;
        }
    }
    std::fclose(f);
    return pass;
}

// Returns 0 or the Windows error code. Either pointer may be NULL, and neither target is written
// on failure.
int getVerInfo(int *major, int *minor) {
    plat::OSVERSIONINFOA v{};
    v.dwOSVersionInfoSize = sizeof v;
    if (!plat::GetVersionExA(&v)) {
        DWORD e = plat::GetLastError();
        qn_log(LOG_ERR, "%s: System call fail.", "getVerInfo");
        return int(e);
    }
    if (major) *major = int(v.dwMajorVersion);
    if (minor) *minor = int(v.dwMinorVersion);
    return 0;
}

// Enables one named privilege in the process token: 1 on success, else 0 with a log entry. It can
// only switch on a privilege the token already holds.
int EnablePrivilege(const char *name) {
    HANDLE token = 0;
    if (!plat::OpenProcessToken(plat::GetCurrentProcess(),
                                plat::TOKEN_ADJUST_PRIVILEGES | plat::TOKEN_QUERY, &token)) {
        qn_log(LOG_ERR, "EnablePrivilege: OpenProcessToken failed: Error %d",
               int(plat::GetLastError()));
        return 0;
    }
    plat::TOKEN_PRIVILEGES tp{};
    tp.PrivilegeCount = 1;
    tp.Privileges[0].Attributes = plat::SE_PRIVILEGE_ENABLED;
    // AdjustTokenPrivileges reports success even when the token lacks the privilege; only the last
    // error then differs from ERROR_SUCCESS, which is why both are tested below.
    int ok = 0;
    if (!plat::LookupPrivilegeValueA(nullptr, name, &tp.Privileges[0].Luid)) {
        qn_log(LOG_ERR, "EnablePrivilege: LookupPrivilegeValue failed: Error %d",
               int(plat::GetLastError()));
    } else if (!plat::AdjustTokenPrivileges(token, plat::FALSE, &tp, sizeof tp, nullptr, nullptr) ||
               plat::GetLastError() != plat::ERROR_SUCCESS) {
        qn_log(LOG_ERR, "EnablePrivilege: AdjustTokenPrivileges failed: Error %d",
               int(plat::GetLastError()));
    } else {
        ok = 1;
    }
    plat::CloseHandle(token);
    return ok;
}

// Tries four privileges independently: a failure is logged, the next one is still tried, and the
// result is 0 in every case.
int procEnablePriv_() {
    static const char *fn = "procEnablePriv_";
    char user[128] = "";
    DWORD size = sizeof user;
    if (!plat::GetUserNameA(user, &size)) user[0] = 0;
    if (traceOn()) qn_log(LOG_DEBUG, "Enabling privileges for user %s", user);
    if (!EnablePrivilege("SeTcbPrivilege"))
        qn_log(LOG_ERR, "%s: Unable to enable \"Act as part of the operating system \" privilege",
               fn);
    if (!EnablePrivilege("SeIncreaseQuotaPrivilege"))
        qn_log(LOG_ERR, "%s: Unable to enable \")Increase quotas\" privilege", fn);
    if (!EnablePrivilege("SeAssignPrimaryTokenPrivilege"))
        qn_log(LOG_ERR, "%s: Unable to enable \"Replace a process level token\" privilege", fn);
    if (!EnablePrivilege("SeDebugPrivilege"))
        qn_log(LOG_ERR, "%s: Unable to enable \"Debug program\" privilege", fn);
    return 0;
}

// Puts a descriptor with a present but NULL DACL on a window station or desktop, which grants
// everyone full access; an empty DACL would instead deny everyone. The handle needs the right to
// change the DACL. Returns 1 or 0.
int setObjAllAccess(HANDLE object) {
    auto *sd =
        static_cast<plat::SECURITY_DESCRIPTOR *>(std::malloc(sizeof(plat::SECURITY_DESCRIPTOR)));
    if (!sd) {
        qn_log(LOG_ERR, "setObjAllAccess: LocalAlloc failed");
        return 0;
    }
    int ok = 0;
    DWORD what = plat::DACL_SECURITY_INFORMATION;
    if (!plat::InitializeSecurityDescriptor(sd, plat::SECURITY_DESCRIPTOR_REVISION))
        qn_log(LOG_ERR, "setObjAllAccess: InitializeSecurityDescriptor failed");
    else if (!plat::SetSecurityDescriptorDacl(sd, plat::TRUE, nullptr, plat::FALSE))
        qn_log(LOG_ERR, "setObjAllAccess: SetSecurityDescriptorDacl failed");
    else if (!plat::SetUserObjectSecurity(object, &what, sd))
        qn_log(LOG_ERR, "setObjAllAccess: SetUserObjectSecurity failed");
    else
        ok = 1;
    std::free(sd);
    return ok;
}

// Both objects are tried even when the first fails, and 1 needs both. The two handles are borrowed
// from the system and must not be closed.
int setWinStaDesktopAllAccess() {
    HANDLE sta = plat::GetProcessWindowStation();
    HANDLE desk = plat::GetThreadDesktop(plat::GetCurrentThreadId());
    int a = sta ? setObjAllAccess(sta) : 0;
    int b = desk ? setObjAllAccess(desk) : 0;
    return a && b ? 1 : 0;
}

char *getRoxDesktop() {
    if (g_roxDesktop[0]) return g_roxDesktop;
    const char *name = "QRNROXDESKTOP";
    // Opening comes first so that a desktop which already exists is reused; it is created only
    // when that fails.
    HANDLE d = plat::OpenDesktopA(name, 0, plat::TRUE, plat::MAXIMUM_ALLOWED);
    if (!d) {
        plat::SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, plat::TRUE};  // inheritable, as opened
        d = plat::CreateDesktopA(name, nullptr, nullptr, 0, plat::MAXIMUM_ALLOWED, &sa);
    }
    if (!d) {
        qn_log(LOG_ERR, "getRoxDesktop: CreateDesktop() fail. error: %ld",
               long(plat::GetLastError()));
        return nullptr;
    }
    g_roxDesktopHandle = d;
    // Filled in last, so a failed call leaves the name empty and the next call tries again.
    std::snprintf(g_roxDesktop, sizeof g_roxDesktop, "%s", name);
    return g_roxDesktop;
}

// Maps a named section once and hands out the two strings that lie back to back at its start: with
// "ab", NUL, "cd", NUL they begin at offsets 0 and 3. The pointers lead into the mapping, which
// stays in place after success, so nobody frees them. After a failure, -1, the next call tries
// again.
int getHandedStrings(char **first, char **second) {
    static bool firstCall = true;
    static char *view = nullptr;
    static char *strings[2];
    constexpr std::size_t kView = 4096;
    if (firstCall) {
        const char *name = std::getenv("QRN_HANDED_SECTION");
        if (!name || !*name) name = "Tq4#k2W9r)_3^~+";
        HANDLE section = plat::OpenFileMappingA(plat::FILE_MAP_READ, plat::FALSE, name);
        if (!section) return -1;
        void *v = plat::MapViewOfFile(section, plat::FILE_MAP_READ, 0, 0, kView);
        // The view keeps the section alive without its handle.
        plat::CloseHandle(section);
        if (!v) return -1;
        // The other process wrote the view: both strings must end inside it.
        char *text = static_cast<char *>(v);
        char *end1 = static_cast<char *>(std::memchr(text, 0, kView));
        // Searches only what is left of the view: a first NUL at offset 2 leaves 4093 bytes, one
        // at offset 4095 leaves none and the view is refused.
        char *end2 = end1 ? static_cast<char *>(
                                std::memchr(end1 + 1, 0, kView - std::size_t(end1 + 1 - text)))
                          : nullptr;
        if (!end2) {
            plat::UnmapViewOfFile(v);
            return -1;
        }
        view = text;
        strings[0] = text;
        strings[1] = end1 + 1;
        firstCall = false;
    }
    if (first) *first = strings[0];
    if (second) *second = strings[1];
    return view ? 0 : -1;
}

// Asks for the socket type and reads the error: only WSAENOTSOCK gives 0, while a query that fails
// for another reason still counts as a socket.
int isSocket_(HANDLE h) {
    int type = 0, len = sizeof type;
    if (plat::getsockopt(plat::SOCKET(h), SOL_SOCKET, SO_TYPE, reinterpret_cast<char *>(&type),
                         &len) == 0)
        return 1;
    return plat::WSAGetLastError() != plat::WSAENOTSOCK ? 1 : 0;
}

// Starts a hidden child whose output and error streams both go into a pipe, and returns the read
// end as a stream. NULL comes with qnerrno QNE_SYS for the pipe or stream, QNE_FORK for the child.
// Call procPclose_ before the next procPopen_, which overwrites the child record.
FILE *procPopen_(const char *cmdLine) {
    plat::SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, plat::TRUE};
    HANDLE rd = 0, wr = 0;
    if (!plat::CreatePipe(&rd, &wr, &sa, 0)) {
        qnerrno = QNE_SYS;
        return nullptr;
    }
    // The read end stays with us.
    plat::SetHandleInformation(rd, plat::HANDLE_FLAG_INHERIT, 0);
    HANDLE savedOut = plat::GetStdHandle(plat::STD_OUTPUT_HANDLE);
    HANDLE savedErr = plat::GetStdHandle(plat::STD_ERROR_HANDLE);
    // These handles are process-wide; the saved ones go back below whether or not the child
    // started.
    plat::SetStdHandle(plat::STD_OUTPUT_HANDLE, wr);
    plat::SetStdHandle(plat::STD_ERROR_HANDLE, wr);
    plat::STARTUPINFOA si{};
    si.cb = sizeof si;
    si.dwFlags = plat::STARTF_USESTDHANDLES | plat::STARTF_USESHOWWINDOW;
    si.wShowWindow = plat::SW_HIDE;
    si.hStdInput = plat::GetStdHandle(plat::STD_INPUT_HANDLE);
    si.hStdOutput = wr;
    si.hStdError = wr;
    std::size_t n = std::strlen(cmdLine ? cmdLine : "");
    // CreateProcessA takes a writable command line, so it gets a private copy; a NULL cmdLine
    // becomes an empty one.
    char *cmd = static_cast<char *>(std::malloc(n + 1));
    plat::PROCESS_INFORMATION pi{};
    // The comma expression makes the copy part of the condition: when malloc fails, copy and start
    // are both skipped and the common clean-up below still runs.
    bool ok = cmd && (std::memcpy(cmd, cmdLine ? cmdLine : "", n + 1), true) &&
              plat::CreateProcessA(nullptr, cmd, nullptr, nullptr, plat::TRUE,
                                   plat::CREATE_NEW_CONSOLE, nullptr, nullptr, &si, &pi);
    std::free(cmd);
    plat::SetStdHandle(plat::STD_OUTPUT_HANDLE, savedOut);
    plat::SetStdHandle(plat::STD_ERROR_HANDLE, savedErr);
    // As long as this process held a write end, the reader would never see the end of the output.
    plat::CloseHandle(wr);
    if (!ok) {
        qnerrno = QNE_FORK;
        plat::CloseHandle(rd);
        return nullptr;
    }
    g_popenChild = pi;
    // From here the stream owns the read end, and closing the stream closes it.
    FILE *stream = ::fdopen(int(rd), "r");
    if (!stream) {
        qnerrno = QNE_SYS;
        plat::CloseHandle(rd);
    }
    return stream;
}

// Closes the stream first, then returns the child's exit code as it stands at that moment, or -1
// when it cannot be read. A NULL stream is allowed and still releases the child's handles.
int procPclose_(FILE *stream) {
    if (stream) std::fclose(stream);
    DWORD code = 0;
    int rc = plat::GetExitCodeProcess(g_popenChild.hProcess, &code) ? int(code) : -1;
    if (g_popenChild.hProcess) plat::CloseHandle(g_popenChild.hProcess);
    if (g_popenChild.hThread) plat::CloseHandle(g_popenChild.hThread);
    g_popenChild = plat::PROCESS_INFORMATION{};
    return rc;
}

void killSimpleProcess_(int pid) {
    HANDLE h = plat::OpenProcess(plat::PROCESS_TERMINATE, plat::FALSE, DWORD(pid));
    if (!h) {
        qn_log(LOG_ERR, "killSimpleProcess_: OpenProcess() fail!");
        return;
    }
    // Ends this one process with exit code 1; processes it started are not ended with it.
    if (!plat::TerminateProcess(h, 1))
        qn_log(LOG_ERR, "killSimpleProcess_: TerminateProcess() fail!");
    else if (getLogClassMask() & (LC_EXEC | LC_TRACE))
        qn_log(LOG_DEBUG, "Process <%d> is killed!", pid);
    plat::CloseHandle(h);
}

// Note the sense: 0 means alive. A process that has ended and one that cannot be opened both give
// -1.
int isProcessAlive_(int pid) {
    HANDLE h = plat::OpenProcess(plat::PROCESS_QUERY_INFORMATION, plat::FALSE, DWORD(pid));
    if (!h) return -1;
    DWORD code = 0;
    bool alive = plat::GetExitCodeProcess(h, &code) && code == plat::STILL_ACTIVE;
    plat::CloseHandle(h);
    return alive ? 0 : -1;
}

int isVistaWorkstation_() {
    return g_vistaWorkstation;
}

// Returns a static buffer that the next call overwrites. "C:/a/b" becomes "C:\a\b", text beyond
// 1024 characters is cut, and NULL gives an empty string.
char *slashToBackslash(const char *path) {
    static char buf[1025];
    std::size_t i = 0;
    for (; path && path[i] && i < 1024; ++i) buf[i] = path[i] == '/' ? '\\' : path[i];
    buf[i] = 0;
    return buf;
}

// Changes the caller's own text, at most its first 4096 characters, and returns the same pointer,
// NULL included.
char *slashToBackslashInPlace(char *path) {
    for (std::size_t i = 0; path && path[i] && i < 4096; ++i)
        if (path[i] == '/') path[i] = '\\';
    return path;
}

// Joins drive and path in a static buffer; NULL when either variable is unset or the result would
// not fit whole.
char *getEnvHomeDir() {
    static char buf[4096];
    const char *drive = std::getenv("HOMEDRIVE");
    const char *home = std::getenv("HOMEPATH");
    if (!drive || !home) return nullptr;
    int n = std::snprintf(buf, sizeof buf, "%s%s", drive, home);
    return n < 0 || std::size_t(n) >= sizeof buf ? nullptr : buf;
}

// Must run once before the section is first entered. The owning thread may enter again, and each
// enter needs its own leave.
void initCritSec_(plat::CRITICAL_SECTION *cs) {
    plat::InitializeCriticalSection(cs);
}
void enterCritSec_(plat::CRITICAL_SECTION *cs) {
    plat::EnterCriticalSection(cs);
}
void leaveCritSec_(plat::CRITICAL_SECTION *cs) {
    plat::LeaveCriticalSection(cs);
}

void logLastWinError(const char *fn) {
    // Taken before anything else, since the trace check and the logging could change the last
    // error.
    DWORD e = plat::GetLastError();
    if (traceOn()) qn_log(LOG_DEBUG, "%s() failed with error %d: %s", fn, int(e), winErrorText(e));
}

// Lets processes started from inside the container's job run outside it without asking for that
// themselves. Does nothing when TAV_CONTAINER_ID is unset.
void setJobObjChildBreak(const char *prefix) {
    const char *id = std::getenv("TAV_CONTAINER_ID");
    if (!id) return;
    char name[128];
    // Prefix "job" and id "17" give "Global\job_17"; the Global part makes the name visible across
    // sessions. With both parts cut at 40 characters the name is at most 88 long.
    std::snprintf(name, sizeof name, "Global\\%.40s_%.40s", prefix ? prefix : "", id);
    HANDLE job = plat::OpenJobObjectA(plat::JOB_OBJECT_SET_ATTRIBUTES, plat::FALSE, name);
    if (!job) {
        qnerrno = QNE_SYS;
        qn_log(LOG_ERR, "%s: %s(%s) failed. %M", "setJobObjChildBreak", "OpenJobObject", name);
        return;
    }
    plat::JOBOBJECT_EXTENDED_LIMIT_INFORMATION info{};
    info.BasicLimitInformation.LimitFlags = plat::JOB_OBJECT_LIMIT_SILENT_BREAKAWAY_OK;
    if (!plat::SetInformationJobObject(job, plat::JobObjectExtendedLimitInformation, &info,
                                       sizeof info)) {
        qnerrno = QNE_SYS;
        qn_log(LOG_ERR, "%s: %s(%s) failed. %M", "setJobObjChildBreak", "SetInformationJobObject",
               name);
    }
    plat::CloseHandle(job);
}

}  // namespace qrn
