// The host and socket index: per host (by official name) a socket, a peer and a value, and per
// socket the host it was recorded for. Process-wide, without a lock.
#pragma once

#include <cstddef>

namespace qrn {

// A host's record; -1 in a field means none.
struct hostIndexRec {
    int socket;
    int peer;
    int value;
};

// One row of hostIndexList.
struct hostIndexRow {
    char *host;
    int socket;
    int peer;
};

// The {socket, peer} pair of hostIndexGetSock.
struct hostSockPair {
    int socket;
    int peer;
};

// Creates the host table (also done by the first hostIndexSet).
void hostIndexInit();
// Forgets and frees every socket entry.
void hostSockListReset();
// Finds or makes the host's record (new: {-1, -1, -1}) and stores a socket other than -1 (also
// recorded for the socket), a peer other than -1 and a value of 0 or more. The name is used as
// given: callers pass official names. 0, or -1 with a LOG_ERR line when memory runs out.
int hostIndexSet(const char *host, int socket, int peer, int value);
// Records that the socket belongs to the host (a table key); ends the process with exit code -1
// when memory runs out.
void hostIndex_(char *host, int socket);
// Forgets the newest socket entry of the socket: 0, or -1 when there is none.
int hostSockRemove(int socket);
// Copies the host of the socket's newest entry into buf (size bytes): 0; -1 with
// "QRN_HOST_NULL" in buf when no entry names a host, -1 for a NULL buffer, and -1 with buf
// emptied when the name does not fit.
int hostSockGetHost(int socket, char *buf, std::size_t size);
// The record of the host's official name, or NULL. The record belongs to the index.
hostIndexRec *hostSockFindByName(const char *host);
// 1 with {socket, peer} copied into *pair, else 0.
int hostIndexGetSock(const char *host, hostSockPair *pair);
// The host's value, or -1 when the host is not in the index.
int hostIndexGetValue(const char *host);
// The host's record with its value replaced, or NULL.
hostIndexRec *hostIndexSetValue(const char *host, int value);
// 1 when the host's official name is in the index, else 0.
int hostIndexKnown(const char *host);
// Forgets the host's socket entries and its record: the record's socket, or -1 when unknown.
int hostIndexRemove(const char *host);
// The number of hosts, with *rows pointing at rows {host, socket, peer} in table order (static
// storage overwritten by the next call).
int hostIndexList(hostIndexRow **rows);
// All host names in table order, ended by NULL (static storage overwritten by the next call);
// NULL when memory runs out.
char **hostIndexNames();

}  // namespace qrn
