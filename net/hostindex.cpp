/*
 * Keeps a process-wide table from host name to a record of socket, peer and value, beside a linked
 * list that leads from a socket back to its host. Storing a host's socket writes both; the list
 * entries borrow the table's key pointer, so removing a host drops its list entries before the
 * table entry. Lookups by host first turn the given name into the official one. The two listing
 * functions fill static arrays with pointers to the table's own keys.
 */
#include "net/hostindex.h"

#include <cstdlib>
#include <cstring>

#include "base/hash.h"
#include "base/log.h"
#include "net/ns.h"

namespace qrn {

namespace {

struct HostSock {
    int socket;
    char *host;  // the host table's key
    HostSock *next;
};

HashTab g_hosts;
// While false, lookups and listings treat the table as empty and do not touch g_hosts.
bool g_inited = false;
HostSock *g_socks = nullptr;  // newest first

// The result arrays: static storage that grows with the index.
hostIndexRow *g_rows = nullptr;
std::size_t g_rowCap = 0;
char **g_names = nullptr;
std::size_t g_nameCap = 0;

constexpr int kNameSize = 1025;

// The record of the host's official name; NULL when there is none.
HashEnt *findOfficial(const char *host) {
    if (host == nullptr || !g_inited) return nullptr;
    char official[kNameSize];
    if (ns_getHostNameByName_(host, official, sizeof official) == nullptr) return nullptr;
    return h_findEnt_(&g_hosts, official);
}

// Doubles the capacity from 256: a need of 600 gives 1024. A failed realloc leaves the old block
// in place, so array and cap still agree. T must be plain data, since realloc moves raw bytes.
template <typename T>
bool reserve(T *&array, std::size_t &cap, std::size_t need) {
    if (need <= cap) return true;
    std::size_t next = cap ? cap : 256;
    while (next < need) next *= 2;
    void *p = std::realloc(array, next * sizeof(T));
    if (p == nullptr) return false;
    array = static_cast<T *>(p);
    cap = next;
    return true;
}

}  // namespace

void hostIndexInit() {
    if (g_inited) return;
    h_initTab(&g_hosts, 0);
    g_inited = true;
}

void hostSockListReset() {
    while (g_socks != nullptr) {
        HostSock *next = g_socks->next;
        std::free(g_socks);
        g_socks = next;
    }
}

int hostIndexSet(const char *host, int socket, int peer, int value) {
    if (host == nullptr) return -1;
    hostIndexInit();
    int isNew = 0;
    HashEnt *ent = h_addEnt_(&g_hosts, host, &isNew);
    if (ent == nullptr) {
        qn_log(LOG_ERR, "%s: %s() failed. %M.", "hostIndexSet", "h_addEnt_");
        return -1;
    }
    auto *rec = static_cast<hostIndexRec *>(ent->value);
    if (rec == nullptr) {
        rec = static_cast<hostIndexRec *>(std::malloc(sizeof(hostIndexRec)));
        if (rec == nullptr) {
            qn_log(LOG_ERR, "%s: %s() failed. %M.", "hostIndexSet", "malloc");
            // Only an entry made by this call is taken out again; a host that was there before
            // stays.
            if (isNew) h_removeEnt_(&g_hosts, ent);
            return -1;
        }
        *rec = hostIndexRec{-1, -1, -1};
        ent->value = rec;
    }
    if (socket != -1) {
        rec->socket = socket;
        // The list keeps this pointer and hostIndexRemove compares it by address, so it must be
        // the table's key, not the caller's string.
        hostIndex_(ent->key, socket);
    }
    if (peer != -1) rec->peer = peer;
    // A negative value leaves the stored one alone: (host, 7, -1, -1) turns {3, 5, 2} into {7, 5,
    // 2}.
    if (value >= 0) rec->value = value;
    return 0;
}

void hostIndex_(char *host, int socket) {
    auto *hs = static_cast<HostSock *>(std::malloc(sizeof(HostSock)));
    if (hs == nullptr) {
        qn_log(LOG_ERR, "hostIndex_ : malloc HostSock failed");
        std::exit(-1);
    }
    hs->socket = socket;
    hs->host = host;
    hs->next = g_socks;
    g_socks = hs;
}

int hostSockRemove(int socket) {
    // pp points at the link that leads to the entry, so the head needs no special case.
    for (HostSock **pp = &g_socks; *pp != nullptr; pp = &(*pp)->next) {
        if ((*pp)->socket == socket) {
            HostSock *dead = *pp;
            *pp = dead->next;
            std::free(dead);
            return 0;
        }
    }
    return -1;
}

int hostSockGetHost(int socket, char *buf, std::size_t size) {
    if (buf == nullptr || size == 0) return -1;
    const char *host = nullptr;
    for (HostSock *hs = g_socks; hs != nullptr; hs = hs->next) {
        if (hs->socket == socket) {
            host = hs->host;
            break;
        }
    }
    const char *text = host != nullptr ? host : "QRN_HOST_NULL";
    std::size_t len = std::strlen(text);
    // The terminator needs room too: a name of 5 characters takes a size of 6.
    if (len >= size) {
        buf[0] = '\0';
        return -1;
    }
    std::memcpy(buf, text, len + 1);
    return host != nullptr ? 0 : -1;
}

hostIndexRec *hostSockFindByName(const char *host) {
    HashEnt *ent = findOfficial(host);
    return ent ? static_cast<hostIndexRec *>(ent->value) : nullptr;
}

int hostIndexGetSock(const char *host, hostSockPair *pair) {
    hostIndexRec *rec = hostSockFindByName(host);
    if (rec == nullptr || pair == nullptr) return 0;
    pair->socket = rec->socket;
    pair->peer = rec->peer;
    return 1;
}

int hostIndexGetValue(const char *host) {
    hostIndexRec *rec = hostSockFindByName(host);
    return rec ? rec->value : -1;
}

hostIndexRec *hostIndexSetValue(const char *host, int value) {
    hostIndexRec *rec = hostSockFindByName(host);
    if (rec) rec->value = value;
    return rec;
}

int hostIndexKnown(const char *host) {
    return findOfficial(host) != nullptr ? 1 : 0;
}

int hostIndexRemove(const char *host) {
    HashEnt *ent = findOfficial(host);
    if (ent == nullptr) return -1;
    for (HostSock **pp = &g_socks; *pp != nullptr;) {
        // One host may have several entries, so the walk goes on after a hit. There pp stays put,
        // because *pp already holds the next entry.
        if ((*pp)->host == ent->key) {
            HostSock *dead = *pp;
            *pp = dead->next;
            std::free(dead);
        } else {
            pp = &(*pp)->next;
        }
    }
    auto *rec = static_cast<hostIndexRec *>(ent->value);
    // Read before the removal, because the record is reached through the entry.
    int socket = rec ? rec->socket : -1;
    h_removeEnt_(&g_hosts, ent);
    return socket;
}

int hostIndexList(hostIndexRow **rows) {
    int n = 0;
    // The extra row makes an empty table still get an array. If growing fails, the count is 0 and
    // the older array stays.
    if (g_inited && reserve(g_rows, g_rowCap, static_cast<std::size_t>(g_hosts.numEnts) + 1)) {
        HashIter it;
        for (HashEnt *e = h_iterStart_(&g_hosts, &it); e != nullptr; e = h_iterNext_(&it)) {
            auto *rec = static_cast<hostIndexRec *>(e->value);
            g_rows[n++] = hostIndexRow{e->key, rec ? rec->socket : -1, rec ? rec->peer : -1};
        }
    }
    if (rows) *rows = g_rows;
    return n;
}

char **hostIndexNames() {
    // One more slot than names holds the closing NULL, also before the table exists.
    std::size_t need = (g_inited ? static_cast<std::size_t>(g_hosts.numEnts) : 0) + 1;
    if (!reserve(g_names, g_nameCap, need)) return nullptr;
    std::size_t n = 0;
    if (g_inited) {
        HashIter it;
        for (HashEnt *e = h_iterStart_(&g_hosts, &it); e != nullptr; e = h_iterNext_(&it))
            g_names[n++] = e->key;
    }
    g_names[n] = nullptr;
    return g_names;
}

}  // namespace qrn
