// What the layer's start-up checks on the host: COM's per-thread state, the version record,
// process-token privileges, and window stations and desktops (in memory: a desktop lives while a
// handle to it is open). Tests set the version, the held privileges and COM's next result.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "plat/core.h"
#include "plat/sync.h"

namespace plat {

using HRESULT = std::int32_t;
inline constexpr HRESULT S_OK = 0;
inline constexpr HRESULT S_FALSE = 1;
inline constexpr HRESULT RPC_E_CHANGED_MODE = HRESULT(0x80010106u);
inline constexpr HRESULT E_OUTOFMEMORY = HRESULT(0x8007000Eu);
inline constexpr DWORD COINIT_APARTMENTTHREADED = 0x2;
inline constexpr DWORD COINIT_MULTITHREADED = 0x0;

// S_OK on a thread's first call, S_FALSE after, RPC_E_CHANGED_MODE for another model.
HRESULT CoInitializeEx(void *reserved, DWORD model);
HRESULT CoInitialize(void *reserved);

inline constexpr DWORD VER_PLATFORM_WIN32_WINDOWS = 1;
inline constexpr DWORD VER_PLATFORM_WIN32_NT = 2;
inline constexpr BYTE VER_NT_WORKSTATION = 1;
inline constexpr BYTE VER_NT_SERVER = 3;

struct OSVERSIONINFOA {
    DWORD dwOSVersionInfoSize;
    DWORD dwMajorVersion;
    DWORD dwMinorVersion;
    DWORD dwBuildNumber;
    DWORD dwPlatformId;
    char szCSDVersion[128];
};

struct OSVERSIONINFOEXA {
    DWORD dwOSVersionInfoSize;
    DWORD dwMajorVersion;
    DWORD dwMinorVersion;
    DWORD dwBuildNumber;
    DWORD dwPlatformId;
    char szCSDVersion[128];
    WORD wServicePackMajor;
    WORD wServicePackMinor;
    WORD wSuiteMask;
    BYTE wProductType;
    BYTE wReserved;
};

// Fills the record whose size field says which form it is; FALSE with ERROR_INVALID_PARAMETER
// for another size. The default host is Windows NT 10.0, workstation.
BOOL GetVersionExA(OSVERSIONINFOA *info);

// Process tokens and privileges.
inline constexpr DWORD TOKEN_QUERY = 0x8;
inline constexpr DWORD TOKEN_ADJUST_PRIVILEGES = 0x20;
inline constexpr DWORD SE_PRIVILEGE_ENABLED = 0x2;
inline constexpr DWORD ERROR_NO_SUCH_PRIVILEGE = 1313;
struct LUID {
    DWORD LowPart;
    LONG HighPart;
};
struct LUID_AND_ATTRIBUTES {
    LUID Luid;
    DWORD Attributes;
};
struct TOKEN_PRIVILEGES {
    DWORD PrivilegeCount;
    LUID_AND_ATTRIBUTES Privileges[1];
};
// A token handle of the process (closed with CloseHandle).
BOOL OpenProcessToken(HANDLE process, DWORD access, HANDLE *token);
BOOL LookupPrivilegeValueA(const char *system, const char *name, LUID *luid);
// Succeeds with last error 0 when every privilege is held, ERROR_NOT_ALL_ASSIGNED (1300) when
// one is not. Held by default: all when running as root, none otherwise.
BOOL AdjustTokenPrivileges(HANDLE token, BOOL disableAll, TOKEN_PRIVILEGES *state, DWORD length,
                           TOKEN_PRIVILEGES *previous, DWORD *returned);

// Security descriptors, as far as giving an object a NULL access list.
inline constexpr DWORD SECURITY_DESCRIPTOR_REVISION = 1;
inline constexpr DWORD DACL_SECURITY_INFORMATION = 0x4;
inline constexpr DWORD SECURITY_DESCRIPTOR_MIN_LENGTH = 40;
struct SECURITY_DESCRIPTOR {
    BYTE Revision;
    BYTE Sbz1;
    WORD Control;
    void *Owner;
    void *Group;
    void *Sacl;
    void *Dacl;
    BOOL daclPresent;
};
BOOL InitializeSecurityDescriptor(SECURITY_DESCRIPTOR *sd, DWORD revision);
BOOL SetSecurityDescriptorDacl(SECURITY_DESCRIPTOR *sd, BOOL present, void *dacl, BOOL defaulted);
// Sets the control bits of `mask` to those of `bits` (SE_DACL_PROTECTED: no inherited entries).
inline constexpr WORD SE_DACL_PROTECTED = 0x1000;
BOOL SetSecurityDescriptorControl(SECURITY_DESCRIPTOR *sd, WORD mask, WORD bits);

// Window stations and desktops.
inline constexpr DWORD DESKTOP_ALL_ACCESS = 0x1FF;
inline constexpr DWORD GENERIC_ALL = 0x10000000;
// The process's window station and the thread's desktop ("WinSta0", "Default"); not to close.
HANDLE GetProcessWindowStation();
HANDLE GetThreadDesktop(DWORD threadId);
// An existing desktop of this session; 0 with ERROR_FILE_NOT_FOUND.
HANDLE OpenDesktopA(const char *name, DWORD flags, BOOL inherit, DWORD access);
HANDLE CreateDesktopA(const char *name, const char *device, void *devmode, DWORD flags,
                      DWORD access, SECURITY_ATTRIBUTES *sa);
BOOL SetUserObjectSecurity(HANDLE object, DWORD *what, SECURITY_DESCRIPTOR *sd);

// The file of a named object of `kind` ("job", "section") in the state root: letters and
// digits of the name as they are, other bytes as %XX. Empty when PLAT_ROOT is unset or the
// name is empty.
std::string namedObjectPath(const char *kind, const char *name);

// Named shared sections, kept as files under $PLAT_ROOT/section/ so that processes share them.
inline constexpr DWORD FILE_MAP_READ = 0x4;
inline constexpr DWORD FILE_MAP_WRITE = 0x2;
// An existing section; 0 with ERROR_FILE_NOT_FOUND.
HANDLE OpenFileMappingA(DWORD access, BOOL inherit, const char *name);
// Maps `size` bytes of the section (0: all of it; a section shorter than size reads zeros
// past its end); NULL with the last error. The view stays until UnmapViewOfFile.
void *MapViewOfFile(HANDLE section, DWORD access, DWORD offsetHigh, DWORD offsetLow,
                    std::size_t size);
BOOL UnmapViewOfFile(const void *view);

// What the layer keeps that tests read (the test kit hands it out as plat::test::...).
namespace detail {
// Creates or replaces the named section with these bytes.
bool writeSection(const char *name, const void *bytes, std::size_t size);
// How many times CoInitializeEx was called in this process.
int comInitCalls();
// Whether a desktop of that name exists (some handle to it is open).
bool desktopExists(const char *name);
// Whether a NULL access list was applied to the object.
bool objectHasNullDacl(HANDLE object);
}  // namespace detail

}  // namespace plat
