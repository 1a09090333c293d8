// Interim definitions of calls whose modules come later.
#include <pthread.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "plat/eventlog.h"
#include "winnt/posix.h"
#include "winnt/syslog.h"
#include "winnt/thread.h"

namespace qrn {

// ---- thread layer: once controls and keys --------------------------------------------------

void thrdOnce_(thrdOnce *once, void (*routine)()) {
    if (once == nullptr || once->done) return;
    if (__atomic_exchange_n(&once->lock, 1, __ATOMIC_ACQ_REL) == 0) {
        if (routine) routine();
        __atomic_store_n(&once->done, 1, __ATOMIC_RELEASE);
        return;
    }
    while (!__atomic_load_n(&once->done, __ATOMIC_ACQUIRE)) plat::Sleep(10);
}

int thrdKeyCreate_(thrdKey *key, void (*destructor)(void *)) {
    pthread_key_t k;
    int rc = pthread_key_create(&k, destructor);
    if (rc != 0) return static_cast<int>(plat::winErrorFromErrno(rc));
    *key = static_cast<thrdKey>(k);
    return 0;
}

void *thrdGetSpecific_(thrdKey *key) {
    if (key == nullptr) return nullptr;
    return pthread_getspecific(static_cast<pthread_key_t>(*key));
}

int thrdSetSpecific_(thrdKey *key, void *value) {
    if (key == nullptr) return static_cast<int>(plat::ERROR_INVALID_PARAMETER);
    int rc = pthread_setspecific(static_cast<pthread_key_t>(*key), value);
    return rc == 0 ? 0 : static_cast<int>(plat::winErrorFromErrno(rc));
}

// ---- POSIX replacements ---------------------------------------------------------------------

namespace {
char g_syslogIdent[64];
}

void openlog(const char *ident, int option, int facility) {
    (void)option;
    (void)facility;
    snprintf(g_syslogIdent, sizeof g_syslogIdent, "%s", ident ? ident : "");
}

int setlogmask(int mask) {
    (void)mask;
    return 0;
}

void closelog() {}

int chown(const char *path, int uid, int gid) {
    (void)path;
    (void)uid;
    (void)gid;
    return -1;
}

const char *getSystemRootDir() {
    const char *root = getenv("SYSTEMROOT");
    return root ? root : "c:\\";
}

// ---- system log -----------------------------------------------------------------------------

// Errors, warnings and informational lines up to the QRN_LOG_MASK_WIN threshold, outside jobs.
int syslog(int priority, const char *text) {
    const char *t = getenv("QRN_LOG_MASK_WIN");
    int threshold = 3;
    if (t != nullptr) {
        threshold = strcmp(t, "LOG_ERR") == 0       ? 3
                    : strcmp(t, "LOG_WARNING") == 0 ? 4
                    : strcmp(t, "LOG_INFO") == 0    ? 6
                                                    : 0;
    }
    if (priority > threshold) return 0;
    if (priority != 3 && priority != 4 && priority != 6) return 0;
    if (getenv("QN_JOBPID") != nullptr || getenv("WYT_JOBID") != nullptr) return 0;
    return plat::eventlogAppend(g_syslogIdent, priority, text) ? 1 : 0;
}

}  // namespace qrn
