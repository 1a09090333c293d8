// One registry value written or read.
#include "base/log.h"
#include "winnt/secdesc.h"

namespace qrn {

// A nonzero set stores the value and zero deletes it. The key is opened, or created when absent,
// in both cases, so even a delete can leave a new empty key behind.
long qrnSetKeyValue(plat::HKEY root, const char *subKey, const char *valueName, int set,
                    plat::DWORD type, const void *data, plat::DWORD size) {
    static const char kFn[] = "qrnSetKeyValue";
    plat::HKEY key = 0;
    plat::DWORD disposition = 0;
    long rc = plat::RegCreateKeyExA(root, subKey, 0, nullptr, 0, plat::KEY_ALL_ACCESS, nullptr,
                                    &key, &disposition);
    if (rc != 0) {
        qn_log(LOG_ERR, "%s: RegCreateKeyEx failed, error %ld", kFn, rc);
        return rc;
    }
    if (set) {
        rc = plat::RegSetValueExA(key, valueName, 0, type, static_cast<const plat::BYTE *>(data),
                                  size);
        if (rc != 0) qn_log(LOG_ERR, "%s: RegSetValueEx failed, error %ld", kFn, rc);
    } else {
        rc = plat::RegDeleteValueA(key, valueName);
        if (rc != 0) qn_log(LOG_ERR, "%s: RegDeleteValue failed, error %ld", kFn, rc);
    }
    // Both branches end up here, so the key is closed once; rc still holds the result of the value
    // call.
    plat::RegCloseKey(key);
    return rc;
}

// With a null valueName the call only tests whether the key opens, leaving type, buffer and size
// untouched. Otherwise *size is the buffer's capacity going in and the data length coming out.
long queryRegKeyValue(plat::HKEY root, const char *subKey, const char *valueName, plat::DWORD *type,
                      unsigned char *buffer, plat::DWORD *size) {
    static const char kFn[] = "queryRegKeyValue";
    plat::HKEY key = 0;
    long rc = plat::RegOpenKeyExA(root, subKey, 0, plat::KEY_READ, &key);
    if (rc != 0) {
        if (getLogClassMask() & LC_TRACE)
            qn_log(LOG_DEBUG, "%s: RegOpenKeyEx failed, error %ld", kFn, rc);
        return rc;
    }
    if (valueName != nullptr) {
        rc = plat::RegQueryValueExA(key, valueName, nullptr, type, buffer, size);
        // ERROR_MORE_DATA is returned unlogged: *size then holds the length needed, so a caller
        // can enlarge its buffer and ask again.
        if (rc != 0 && rc != static_cast<long>(plat::ERROR_MORE_DATA) &&
            (getLogClassMask() & LC_TRACE))
            qn_log(LOG_DEBUG, "%s: RegQueryValueEx 2 failed, error %ld", kFn, rc);
    }
    plat::RegCloseKey(key);
    return rc;
}

}  // namespace qrn
