// The password file and the password table.
#include "winnt/pwfile.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "base/confenv.h"
#include "base/error.h"
#include "base/hash.h"
#include "base/log.h"
#include "plat/core.h"
#include "plat/fs.h"
#include "plat/os.h"
#include "plat/pipe.h"
#include "plat/sec.h"
#include "plat/sync.h"
#include "winnt/identity.h"
#include "winnt/secdesc.h"

namespace qrn {

namespace {

static_assert(sizeof(passwdFileRecord) == 128);

HashTab g_tab;
bool g_tabMade = false;
char *g_path = nullptr;
std::time_t g_loadTime = 0;
bool g_firstLoad = true;

bool logClass(unsigned mask) {
    return (getLogClassMask() & mask) != 0;
}

// A user name as the table keys it: its first 63 characters, ASCII letters lower-cased.
std::string keyOf(const char *user) {
    std::string key(user, strnlen(user, 63));
    for (char &c : key)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return key;
}

void freeRecord(void *value) {
    if (value == nullptr) return;
    explicit_bzero(value, sizeof(passwdFileRecord));
    free(value);
}

void freshTable() {
    if (g_tabMade) h_destroyTab_(&g_tab, freeRecord);
    h_initTab(&g_tab, 1000);
    g_tabMade = true;
}

bool nothingLoaded() {
    return g_firstLoad || g_path == nullptr;
}

// The lock of the table's changes, held from the load before a change to the rename after it:
// a file beside the table ("passwd.qrnuser.lock"), locked whole. Two processes that change the
// table then take turns, each loading the other's change before making its own. Readers wait
// on it (shared) only when they find the file missing while a save is between its two renames.
int g_lockFd = -1;
constexpr int kLockWaitMs = 30000;
// A change made in memory and not saved yet (set by a change, cleared by a load or a save).
bool g_pending = false;

bool holdTableLock(const char *fn) {
    if (g_lockFd >= 0) return true;
    std::string lock = std::string(g_path) + ".lock";
    int fd = plat::fsOpen(lock.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        qn_log(LOG_ERR, "%s: %s(%s) failed, %m.", fn, "open", lock.c_str());
        qnerrno = QNE_OPEN_FILE;
        return false;
    }
    for (int waited = 0; ::flock(fd, LOCK_EX | LOCK_NB) != 0; waited += 10) {
        if ((errno != EWOULDBLOCK && errno != EINTR) || waited >= kLockWaitMs) {
            qn_log(LOG_ERR, "%s: %s(%s) failed, %m.", fn, "flock", lock.c_str());
            ::close(fd);
            qnerrno = QNE_OPEN_FILE;
            return false;
        }
        plat::Sleep(10);
    }
    g_lockFd = fd;
    return true;
}

void releaseTableLock() {
    if (g_lockFd < 0) return;
    ::flock(g_lockFd, LOCK_UN);
    ::close(g_lockFd);
    g_lockFd = -1;
}

// Opens the table for a load. A save moves the old file to its ".bak" name before the new file
// takes the table's name, so a missing table with a backup beside it is a save in progress: the
// reader waits for that save under the writers' lock and opens again, and so sees the old or the
// new table, never none. Errno is that of the last open when it gives NULL.
FILE *openForLoad(const char *fn) {
    const std::string bak = std::string(g_path) + ".bak";
    for (int tries = 0;; ++tries) {
        FILE *fp = plat::fsFopen(g_path, "rb");
        if (fp != nullptr || errno != ENOENT || g_lockFd >= 0) return fp;
        struct stat st;
        if (plat::fsStat(bak.c_str(), &st) == 0) break;
        // No backup: the table is missing, or a save ended between the two looks.
        if (tries == 2) return errno = ENOENT, nullptr;
    }
    // The reader only waits on the lock a writer made: it creates no file (a directory it may
    // not write, a lock file a writer of another account could not open) and shares the lock
    // with other readers. With no lock file no save has ever begun here: the backup is stale.
    std::string lock = std::string(g_path) + ".lock";
    int fd = plat::fsOpen(lock.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC, 0);
    if (fd < 0) return errno = ENOENT, nullptr;
    for (int waited = 0; ::flock(fd, LOCK_SH | LOCK_NB) != 0; waited += 10) {
        if ((errno != EWOULDBLOCK && errno != EINTR) || waited >= kLockWaitMs) {
            qn_log(LOG_ERR, "%s: %s(%s) failed, %m.", fn, "flock", lock.c_str());
            ::close(fd);
            return errno = ENOENT, nullptr;
        }
        plat::Sleep(10);
    }
    FILE *fp = plat::fsFopen(g_path, "rb");
    int e = errno;
    ::close(fd);
    errno = e;
    return fp;
}

// Before a change: the path known, the lock held and the table as the file holds it now (a
// lock just taken loads again, whatever the modification times say: two saves may fall in the
// same second).
bool readyToChange(const char *fn, bool *fresh) {
    *fresh = false;
    if (g_path == nullptr && loadPassword() != 0) {
        qn_log(LOG_ERR, "%s: %s() failed.", fn, "loadPassword");
        qnerrno = QNE_OPEN_FILE;
        return false;
    }
    *fresh = g_lockFd < 0;
    if (!holdTableLock(fn)) return false;
    if (!*fresh && !nothingLoaded() && isPasswdTabCurrent()) return true;
    if (loadPassword() == 0) return true;
    qn_log(LOG_ERR, "%s: %s() failed.", fn, "loadPassword");
    qnerrno = QNE_OPEN_FILE;
    releaseTableLock();
    return false;
}

// After a change that failed: a lock taken for it alone goes again, since nothing is left to
// save (one held for earlier changes stays until their save).
int changeFailed(bool fresh) {
    if (fresh) releaseTableLock();
    return -1;
}

// Loads when nothing was loaded yet, or (with `whenChanged`) when the file changed since.
bool loadIfNeeded(const char *fn, bool whenChanged) {
    if (!nothingLoaded() && !(whenChanged && !isPasswdTabCurrent())) return true;
    if (loadPassword() == 0) return true;
    qn_log(LOG_ERR, "%s: %s() failed.", fn, "loadPassword");
    qnerrno = QNE_OPEN_FILE;
    return false;
}

// Adds or replaces one entry with `len` bytes of the text, the rest of the field zeroed.
bool putEntry(const char *fn, const std::string &key, const char *text, size_t len) {
    int isNew = 0;
    HashEnt *e = h_addEnt_(&g_tab, key.c_str(), &isNew);
    if (e == nullptr) {
        qn_log(LOG_ERR, "%s: %s() failed.", fn, "calloc");
        qnerrno = QNE_ALLOC;
        return false;
    }
    auto *rec = static_cast<passwdFileRecord *>(e->value);
    if (rec == nullptr) {
        rec = static_cast<passwdFileRecord *>(calloc(1, sizeof *rec));
        if (rec == nullptr) {
            h_removeEnt_(&g_tab, e);
            qn_log(LOG_ERR, "%s: %s() failed.", fn, "calloc");
            qnerrno = QNE_ALLOC;
            return false;
        }
        std::memcpy(rec->user, key.c_str(), key.size());
        e->value = rec;
    }
    std::memset(rec->passwd, 0, sizeof rec->passwd);
    std::memcpy(rec->passwd, text, len);
    return true;
}

}  // namespace

int loadPassword() {
    static const char kFn[] = "loadPassword";
    if (logClass(LC_TRACE)) qn_log(LOG_DEBUG, "%s: Entering ...", kFn);
    if (nothingLoaded()) {
        g_firstLoad = false;
        const char *dir = paramValue(QRN_PASSWD_DIR);
        if (dir == nullptr) dir = paramValue(QRN_CONFDIR);
        if (dir == nullptr) {
            qn_log(LOG_ERR, "%s: Neither QRN_PASSWD_DIR nor QRN_CONFDIR is defined", kFn);
            qnerrno = QNE_BAD_CONF_ENV;
            return -1;
        }
        size_t size = std::strlen(dir) + sizeof "/passwd.qrnuser";
        char *path = static_cast<char *>(calloc(size, 1));
        if (path == nullptr) {
            qn_log(LOG_ERR, "%s: %s() failed.", kFn, "calloc");
            qnerrno = QNE_ALLOC;
            return -1;
        }
        std::snprintf(path, size, "%s/%s", dir, "passwd.qrnuser");
        g_path = path;
        if (logClass(LC_EXEC | LC_TRACE)) qn_log(LOG_DEBUG3, "%s: loading from %s", kFn, g_path);
    }
    freshTable();
    g_pending = false;
    FILE *fp = openForLoad(kFn);
    if (fp == nullptr) {
        if (errno == ENOENT) return 0;
        qn_log(LOG_ERR, "%s: %s() failed, %m.", kFn, "fopen");
        qnerrno = QNE_OPEN_FILE;
        return -1;
    }
    g_loadTime = std::time(nullptr);
    passwdFileRecord rec;
    int rc = 0;
    // A trailing partial record is ignored.
    while (std::fread(&rec, sizeof rec, 1, fp) == 1) {
        auto *copy = static_cast<passwdFileRecord *>(malloc(sizeof rec));
        if (copy == nullptr) {
            qn_log(LOG_ERR, "%s: %s() failed.", kFn, "calloc");
            qnerrno = QNE_ALLOC;
            rc = -1;
            break;
        }
        std::memcpy(copy, &rec, sizeof rec);
        copy->user[sizeof copy->user - 1] = '\0';
        std::string key = keyOf(copy->user);
        std::memcpy(copy->user, key.c_str(), key.size() + 1);
        int isNew = 0;
        HashEnt *e = h_addEnt_(&g_tab, key.c_str(), &isNew);
        if (e == nullptr) {
            freeRecord(copy);
            qn_log(LOG_ERR, "%s: %s() failed.", kFn, "calloc");
            qnerrno = QNE_ALLOC;
            rc = -1;
            break;
        }
        // A name met twice: the later record counts.
        freeRecord(e->value);
        e->value = copy;
    }
    explicit_bzero(&rec, sizeof rec);
    std::fclose(fp);
    return rc;
}

namespace {
int saveLocked(const char *fn);
}  // namespace

int savePassword() {
    static const char kFn[] = "savePassword";
    if (g_path == nullptr) {
        qnerrno = QNE_BAD_CONF_ENV;
        return 25;
    }
    if (logClass(LC_TRACE)) qn_log(LOG_DEBUG1, "%s: Entering ...", kFn);
    // Writers take turns; the lock goes when the save ends, whatever its result. Without a
    // change of its own waiting, the save writes the table as the file holds it now: the table
    // in memory may be older than another writer's change.
    bool fresh = g_lockFd < 0;
    if (!holdTableLock(kFn)) return qnerrno;
    if (fresh && !g_pending && loadPassword() != 0) {
        qn_log(LOG_ERR, "%s: %s() failed.", kFn, "loadPassword");
        releaseTableLock();
        qnerrno = QNE_OPEN_FILE;
        return 80;
    }
    int rc = saveLocked(kFn);
    if (rc == 0) g_pending = false;
    releaseTableLock();
    return rc;
}

namespace {

int saveLocked(const char *kFn) {
    std::string tmp = std::string(g_path) + ".tmp";
    plat::fsRemove(tmp.c_str());
    FILE *fp = secureFile(tmp.c_str());
    if (fp == nullptr) {
        qn_log(LOG_ERR, "%s: %s() failed.", kFn, "secureFile");
        qnerrno = QNE_OPEN_FILE;
        return 80;
    }
    if (logClass(LC_AUTH))
        qn_log(LOG_DEBUG1, "%s: Save password file, entries %d", kFn, g_tab.numEnts);
    auto errorCode = [](int e) {
        plat::DWORD code = plat::winErrorFromErrno(e);
        return code == 0 ? 80 : static_cast<int>(code);
    };
    HashIter it;
    for (HashEnt *e = h_iterStart_(&g_tab, &it); e != nullptr; e = h_iterNext_(&it)) {
        if (std::fwrite(e->value, sizeof(passwdFileRecord), 1, fp) != 1) {
            int code = errorCode(errno);
            std::fclose(fp);
            plat::fsRemove(tmp.c_str());
            qnerrno = code;
            qn_log(LOG_ERR, "%s: %s() failed.", kFn, "fwrite");
            return code;
        }
    }
    // The new file is on the disk before it replaces the old one.
    int code = 0;
    if (std::fflush(fp) != 0)
        code = errorCode(errno);
    else if (!plat::FlushFileBuffers(plat::_get_osfhandle(fileno(fp))))
        code = static_cast<int>(plat::GetLastError());
    if (std::fclose(fp) != 0 && code == 0) code = errorCode(errno);
    if (code != 0) {
        qnerrno = code == 112 ? 149 : code;
        qn_log(LOG_ERR, "%s: %s() failed.", kFn, "fclose");
        plat::fsRemove(tmp.c_str());
        return qnerrno;
    }
    return saferename(tmp.c_str(), g_path);
}

}  // namespace

char *getPassFromTab(const char *user) {
    static const char kFn[] = "getPassFromTab";
    if (user == nullptr) {
        qnerrno = QNE_NO_USER_IN_PWDB;
        return nullptr;
    }
    if (!loadIfNeeded(kFn, false)) return nullptr;
    std::string key = keyOf(user);
    HashEnt *e = h_findEnt_(&g_tab, key.c_str());
    if (e == nullptr) {
        if (isPasswdTabCurrent()) {
            qnerrno = QNE_NO_USER_IN_PWDB;
            return nullptr;
        }
        if (loadPassword() != 0) {
            qn_log(LOG_ERR, "%s: %s() failed.", kFn, "loadPassword");
            qnerrno = QNE_OPEN_FILE;
            return nullptr;
        }
        e = h_findEnt_(&g_tab, key.c_str());
        if (e == nullptr) {
            qnerrno = QNE_NO_USER_IN_PWDB;
            return nullptr;
        }
    }
    char *out = static_cast<char *>(calloc(65, 1));
    if (out == nullptr) {
        qnerrno = QNE_ALLOC;
        return nullptr;
    }
    std::memcpy(out, static_cast<passwdFileRecord *>(e->value)->passwd, 64);
    return out;
}

int setPassToTab(const char *user, const char *text) {
    static const char kFn[] = "setPassToTab";
    if (logClass(LC_TRACE)) qn_log(LOG_DEBUG, "%s: Entering... user name:%s ", kFn, user);
    // The field holds at most 64 characters: a longer text would be stored cut, as another one.
    size_t len = text != nullptr ? strnlen(text, 65) : 65;
    if (user == nullptr || len > 64) {
        qnerrno = QNE_BAD_ARGS;
        return -1;
    }
    bool fresh = false;
    if (!readyToChange(kFn, &fresh)) return -1;
    std::string key = keyOf(user);
    if (!putEntry(kFn, key, text, len)) return changeFailed(fresh);
    g_pending = true;
    const char *old = paramValue(QRN_SAVE_OLD_FORMAT_PASSWD);
    if (old != nullptr && strcasecmp(old, "Y") == 0) {
        if (!putEntry(kFn, keyOf(stripUserDomain_(key.c_str())), text, len)) return -1;
    }
    return 0;
}

int removePassFromTab(const char *user) {
    static const char kFn[] = "removePassFromTab";
    if (logClass(LC_TRACE)) qn_log(LOG_DEBUG, "%s: Entering ... user name:%s ", kFn, user);
    if (user == nullptr) {
        qnerrno = QNE_NO_USER_IN_PWDB;
        return -1;
    }
    bool fresh = false;
    if (!readyToChange(kFn, &fresh)) return -1;
    std::string key = keyOf(user);
    HashEnt *e = h_findEnt_(&g_tab, key.c_str());
    if (e == nullptr) {
        if (logClass(LC_AUTH)) qn_log(LOG_DEBUG, "%s: user name %s is not found", kFn, key.c_str());
        qnerrno = QNE_NO_USER_IN_PWDB;
        return changeFailed(fresh);
    }
    if (e->value != nullptr) explicit_bzero(e->value, sizeof(passwdFileRecord));
    h_removeEnt_(&g_tab, e);
    g_pending = true;
    return 0;
}

int isPasswdTabCurrent() {
    if (g_path == nullptr) return 1;
    struct stat st;
    if (plat::fsStat(g_path, &st) != 0) return 1;
    return st.st_mtime <= g_loadTime ? 1 : 0;
}

FILE *secureFile(const char *path) {
    static const char kFn[] = "secureFile";
    FILE *fp = nullptr;
    plat::HANDLE token = 0;
    plat::TOKEN_USER *user = nullptr;
    plat::ACL *acl = nullptr;
    plat::SECURITY_DESCRIPTOR *sd = nullptr;
    plat::HANDLE h = plat::INVALID_HANDLE_VALUE;
    do {
        if (!plat::OpenProcessToken(plat::GetCurrentProcess(), plat::TOKEN_READ, &token)) {
            qn_log(LOG_ERR, "%s: %s() failed. %M.", kFn, "OpenProcessToken");
            break;
        }
        user = getTokenUserInfo(token);
        if (user == nullptr) {
            qn_log(LOG_ERR, "%s: %s() failed. %M.", kFn, "GetTokenInformation");
            break;
        }
        acl = static_cast<plat::ACL *>(calloc(1, 1024));
        if (acl == nullptr || !plat::InitializeAcl(acl, 1024, plat::ACL_REVISION)) {
            qn_log(LOG_ERR, "%s: %s() failed. %M.", kFn, "InitializeAcl");
            break;
        }
        if (!plat::AddAccessAllowedAce(acl, plat::ACL_REVISION, 0xC0000000u, user->User.Sid)) {
            qn_log(LOG_ERR, "%s: %s() failed. %M.", kFn, "AddAccessAllowedAce");
            break;
        }
        sd = initSD();
        if (sd == nullptr) {
            qn_log(LOG_ERR, "%s: %s() failed. %M.", kFn, "initSD");
            break;
        }
        if (!plat::SetSecurityDescriptorDacl(sd, plat::TRUE, acl, plat::FALSE)) {
            qn_log(LOG_ERR, "%s: %s() failed. %M.", kFn, "SetSecurityDescriptorDacl");
            break;
        }
        if (!plat::SetSecurityDescriptorControl(sd, plat::SE_DACL_PROTECTED,
                                                plat::SE_DACL_PROTECTED)) {
            qn_log(LOG_ERR, "%s: %s() failed. %M.", kFn, "SetSecurityDescriptorControl");
            break;
        }
        plat::SECURITY_ATTRIBUTES sa{sizeof sa, sd, plat::FALSE};
        const plat::DWORD access = plat::GENERIC_READ | plat::GENERIC_WRITE;
        // Only a new file: whatever has the name already (a file of someone else, a link to
        // another file) is never opened, so nothing is written through it. The caller removes a
        // stale file of its own first.
        h = plat::CreateFileA(path, access, 0, &sa, plat::CREATE_NEW, plat::FILE_ATTRIBUTE_HIDDEN,
                              0);
        if (h == plat::INVALID_HANDLE_VALUE) {
            qn_log(LOG_ERR, "%s: %s() failed, %N.", kFn, "CreateFile");
            break;
        }
        int fd = plat::_open_osfhandle(h, 0);
        if (fd < 0) {
            qn_log(LOG_ERR, "%s: %s() failed. %M.", kFn, "_open_osfhandle");
            plat::CloseHandle(h);
            break;
        }
        fp = fdopen(fd, "wb");
        if (fp == nullptr) {
            qn_log(LOG_ERR, "%s: %s() failed. %M.", kFn, "fdopen");
            close(fd);
        }
    } while (false);
    if (token != 0) plat::CloseHandle(token);
    freeTokenUserInfo(user);
    free(acl);
    freeSD(sd);
    return fp;
}

int saferename(const char *from, const char *to) {
    struct stat st;
    if (plat::fsStat(to, &st) == 0) {
        std::string bak = std::string(to) + ".bak";
        if (plat::fsRename(to, bak.c_str()) == 0) {
            if (plat::fsRename(from, to) == 0) {
                plat::fsRemove(bak.c_str());
                return 0;
            }
            plat::fsRename(bak.c_str(), to);
        }
        qnerrno = QNE_OPEN_FILE;
        return 80;
    }
    if (plat::fsRename(from, to) == 0) return 0;
    qnerrno = QNE_OPEN_FILE;
    return 80;
}

}  // namespace qrn
