/*
 * Routes name lookups through a replaceable table of C-library shaped functions and turns their
 * results into Winsock numbers. Each lookup fetches the current table through ops(), calls the
 * matching entry, and on failure translates the code with wsaFromEai or wsaFromHerrno and stores
 * it as the last error. The two hostent lookups share one hostent and one buffer per thread, so
 * either of them overwrites the answer the other gave on that thread.
 */
#include "plat/resolver.h"

#include <arpa/inet.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

namespace plat {

namespace {

int libcGethostname(char *name, size_t len) {
    return ::gethostname(name, len);
}

const ResolverOps kLibc = {::getaddrinfo,     ::freeaddrinfo,    ::getnameinfo,
                           ::gethostbyname_r, ::gethostbyaddr_r, libcGethostname};

// Never holds null, because setResolver puts kLibc in place of a null argument; ops() relies on
// this when it dereferences without a check.
std::atomic<const ResolverOps *> g_ops{&kLibc};

const ResolverOps &ops() {
    return *g_ops.load();
}

constexpr std::size_t kHostentBuf = 16384;
thread_local hostent t_hostent;
// Made on a thread's first lookup, so that starting a thread does not zero it; freed when the
// thread ends, after its C++ objects. The main thread's stays for the exit handlers.
thread_local char *t_hostentBuf = nullptr;

// The static initializer creates the key once for the process, and each thread then stores its own
// buffer under it. The key's destructor also clears t_hostentBuf, so a lookup made later in the
// same thread's teardown allocates again and does not touch freed memory.
char *hostentBuf() {
    static pthread_key_t key = [] {
        pthread_key_t k{};
        pthread_key_create(&k, [](void *buf) {
            std::free(buf);
            t_hostentBuf = nullptr;
        });
        return k;
    }();
    if (!t_hostentBuf) {
        t_hostentBuf = static_cast<char *>(std::malloc(kHostentBuf));
        // The key's destructor is what frees the buffer, so one that cannot be registered is given
        // back at once. The caller then sees null and reports WSAENOBUFS.
        if (t_hostentBuf && pthread_setspecific(key, t_hostentBuf) != 0) {
            std::free(t_hostentBuf);
            t_hostentBuf = nullptr;
        }
    }
    return t_hostentBuf;
}

}  // namespace

// Only the pointer is kept, so a bound table must outlive its use. Passing the returned pointer
// back restores the earlier binding.
const ResolverOps *setResolver(const ResolverOps *o) {
    return g_ops.exchange(o ? o : &kLibc);
}

int wsaFromEai(int eai) {
    switch (eai) {
        case 0:
            return 0;
        case EAI_NONAME:
            return WSAHOST_NOT_FOUND;
        case EAI_AGAIN:
            return WSATRY_AGAIN;
        case EAI_FAIL:
            return WSANO_RECOVERY;
        case EAI_NODATA:
            return WSANO_DATA;
        case EAI_FAMILY:
        case EAI_ADDRFAMILY:
            return WSAEAFNOSUPPORT;
        case EAI_MEMORY:
            return static_cast<int>(ERROR_NOT_ENOUGH_MEMORY);
        case EAI_BADFLAGS:
            return WSAEINVAL;
        case EAI_SERVICE:
            return 10109;  // WSATYPE_NOT_FOUND
        case EAI_SOCKTYPE:
            return WSAESOCKTNOSUPPORT;
        case EAI_OVERFLOW:
            return WSAEFAULT;
        default:
            return WSANO_RECOVERY;
    }
}

// A herr of 0 also ends in the default, so a lookup that fails without setting it still yields a
// nonzero error.
int wsaFromHerrno(int herr) {
    switch (herr) {
        case HOST_NOT_FOUND:
            return WSAHOST_NOT_FOUND;
        case TRY_AGAIN:
            return WSATRY_AGAIN;
        case NO_RECOVERY:
            return WSANO_RECOVERY;
        case NO_DATA:
            return WSANO_DATA;
        default:
            return WSANO_RECOVERY;
    }
}

int getaddrinfo(const char *node, const char *service, const addrinfo *hints, addrinfo **res) {
    int rc = ops().getaddrinfo(node, service, hints, res);
    int w = wsaFromEai(rc);
    // The last error is written only on failure; a success leaves the earlier value standing.
    if (w) SetLastError(static_cast<DWORD>(w));
    return w;
}

void freeaddrinfo(addrinfo *res) {
    if (res) ops().freeaddrinfo(res);
}

int getnameinfo(const sockaddr *sa, socklen_t salen, char *host, DWORD hostlen, char *serv,
                DWORD servlen, int flags) {
    int rc = ops().getnameinfo(sa, salen, host, hostlen, serv, servlen, flags);
    int w = wsaFromEai(rc);
    if (w) SetLastError(static_cast<DWORD>(w));
    return w;
}

hostent *gethostbyname(const char *name) {
    if (!name) {
        SetLastError(WSAEFAULT);
        return nullptr;
    }
    char *buf = hostentBuf();
    if (!buf) {
        SetLastError(WSAENOBUFS);
        return nullptr;
    }
    hostent *result = nullptr;
    int herr = 0;
    int rc = ops().gethostbyname_r(name, &t_hostent, buf, kHostentBuf, &result, &herr);
    // A missing host can come back as rc 0 with a null result, so both are tested. ERANGE means
    // the answer outgrew kHostentBuf, and herr does not describe that case.
    if (rc != 0 || !result) {
        SetLastError(static_cast<DWORD>(rc == ERANGE ? WSAENOBUFS : wsaFromHerrno(herr)));
        return nullptr;
    }
    return result;
}

hostent *gethostbyaddr(const char *addr, int len, int type) {
    // The sign is checked before the cast to the unsigned socklen_t, where -1 would turn into a
    // huge length.
    if (!addr || len <= 0) {
        SetLastError(WSAEFAULT);
        return nullptr;
    }
    char *buf = hostentBuf();
    if (!buf) {
        SetLastError(WSAENOBUFS);
        return nullptr;
    }
    hostent *result = nullptr;
    int herr = 0;
    int rc = ops().gethostbyaddr_r(addr, static_cast<socklen_t>(len), type, &t_hostent, buf,
                                   kHostentBuf, &result, &herr);
    if (rc != 0 || !result) {
        SetLastError(static_cast<DWORD>(rc == ERANGE ? WSAENOBUFS : wsaFromHerrno(herr)));
        return nullptr;
    }
    return result;
}

int gethostname(char *name, int len) {
    if (!name || len <= 0) {
        SetLastError(WSAEFAULT);
        errno = WSAEFAULT;
        return -1;
    }
    // The name is fetched into a local buffer first, so the caller's buffer stays untouched unless
    // the whole name fits.
    char buf[1025];
    if (ops().gethostname(buf, sizeof buf) != 0) {
        setWsaErrorFromErrno(errno);
        return -1;
    }
    // A truncated host name may come back without its NUL, and strlen below needs one.
    buf[sizeof buf - 1] = '\0';
    std::size_t n = std::strlen(buf);
    // The NUL needs room too: "alpha" has n = 5, so len 6 succeeds and len 5 fails.
    if (n + 1 > static_cast<std::size_t>(len)) {
        SetLastError(WSAEFAULT);
        errno = WSAEFAULT;
        return -1;
    }
    std::memcpy(name, buf, n + 1);
    return 0;
}

}  // namespace plat
