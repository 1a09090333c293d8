// Stand-in for the registry below HKEY_CURRENT_USER and HKEY_LOCAL_MACHINE.
//
// Keys live as directories under $PLAT_ROOT/registry/HKCU and $PLAT_ROOT/registry/HKLM, one
// directory per key component. A key's values are the lines of the file ".values" in its
// directory, in the order they were written (the enumeration order):
//
//     TYPE <TAB> NAME <TAB> DATA <LF>
//
// TYPE is REG_SZ, REG_EXPAND_SZ or REG_MULTI_SZ (DATA is the text; the stored bytes are DATA and
// one NUL, so an empty DATA is the one-byte empty text), REG_BINARY, REG_DWORD, REG_QWORD,
// REG_NONE (DATA is the bytes themselves), or a decimal type number (DATA is the bytes as they
// are). In NAME and DATA the bytes '%', TAB, LF, CR and NUL are written as %XX. A key component
// that begins with '.' or holds '%' or '/' has those bytes written as %XX in its directory name.
// A component whose written name would pass NAME_MAX lives instead in a directory
// ".long-HHHHHHHHHHHHHHHH-N" (a 64-bit FNV-1a hash, in hex, of the name with A-Z lowered, and a
// number telling apart names of one hash) whose file ".name" holds the component as it is.
// Key components take up to 255 characters and value names up to 16383, as in the registry.
// Names of keys and values compare without regard to case. Without PLAT_ROOT no key exists.
#pragma once

#include <cstdint>

#include "plat/core.h"

namespace plat {

using HKEY = HANDLE;
inline const HKEY HKEY_CURRENT_USER = static_cast<HKEY>(0x80000001u);
inline const HKEY HKEY_LOCAL_MACHINE = static_cast<HKEY>(0x80000002u);

using REGSAM = DWORD;
inline constexpr REGSAM KEY_QUERY_VALUE = 0x0001;
inline constexpr REGSAM KEY_SET_VALUE = 0x0002;
inline constexpr REGSAM KEY_CREATE_SUB_KEY = 0x0004;
inline constexpr REGSAM KEY_ENUMERATE_SUB_KEYS = 0x0008;
inline constexpr REGSAM KEY_READ = 0x20019;
inline constexpr REGSAM KEY_WRITE = 0x20006;
inline constexpr REGSAM KEY_ALL_ACCESS = 0xF003F;

inline constexpr DWORD REG_NONE = 0;
inline constexpr DWORD REG_SZ = 1;
inline constexpr DWORD REG_EXPAND_SZ = 2;
inline constexpr DWORD REG_BINARY = 3;
inline constexpr DWORD REG_DWORD = 4;
inline constexpr DWORD REG_MULTI_SZ = 7;
inline constexpr DWORD REG_QWORD = 11;

inline constexpr DWORD REG_CREATED_NEW_KEY = 1;
inline constexpr DWORD REG_OPENED_EXISTING_KEY = 2;

// Every call returns a Windows error code (ERROR_SUCCESS on success) and, like the registry
// calls it stands in for, leaves the thread's last error alone. Each can be made to fail with
// plat::test::failNext under its own name. When memory runs out a call returns 8
// (ERROR_NOT_ENOUGH_MEMORY) and has changed nothing: no key, value or handle half made.

// Opens an existing key (subKey NULL or "" reopens `key`). 2 when it does not exist; 6 for a
// bad handle; 87 for a component longer than 255 characters (also for create and delete). The
// handle is closed with RegCloseKey.
LONG RegOpenKeyExA(HKEY key, const char *subKey, DWORD options, REGSAM sam, HKEY *result);
// Opens the key, creating it and its missing parents first. *disposition (when not NULL) tells
// which happened. 5 without PLAT_ROOT. A create that fails leaves none of the keys it made.
LONG RegCreateKeyExA(HKEY key, const char *subKey, DWORD reserved, char *cls, DWORD options,
                     REGSAM sam, void *security, HKEY *result, DWORD *disposition);
LONG RegCloseKey(HKEY key);

// Reads a value (name NULL or "" is the default value). With data NULL only *type and *cbData
// are filled. When *cbData is smaller than the value, returns 234 with *cbData set to the size
// needed and writes nothing into data. 2 when the value is missing.
LONG RegQueryValueExA(HKEY key, const char *name, DWORD *reserved, DWORD *type, BYTE *data,
                      DWORD *cbData);
// The value at `index` in enumeration order: its name (*cchName in characters, the NUL
// included on entry, excluded on return), type and data. 259 past the last value; 234 when the
// name or the data does not fit (the sizes needed are then stored; nothing is written).
LONG RegEnumValueA(HKEY key, DWORD index, char *name, DWORD *cchName, DWORD *reserved, DWORD *type,
                   BYTE *data, DWORD *cbData);
// The sub-key at `index` (sub-keys enumerate in byte order of their names). 259 past the last.
LONG RegEnumKeyExA(HKEY key, DWORD index, char *name, DWORD *cchName, DWORD *reserved, char *cls,
                   DWORD *cchClass, void *lastWrite);
// Stores a value, replacing one of the same name in its place or appending a new one. 87 for a
// name longer than 16383 characters.
LONG RegSetValueExA(HKEY key, const char *name, DWORD reserved, DWORD type, const BYTE *data,
                    DWORD cbData);
LONG RegDeleteValueA(HKEY key, const char *name);
// Deletes a key that has no sub-keys (145 when it has, or when its directory holds a file that
// is not the registry's; the key then stays as it was).
LONG RegDeleteKeyA(HKEY key, const char *subKey);

}  // namespace plat
