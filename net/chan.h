// The channel table: every socket of the system is held as a numbered channel, an index into one
// process-wide table of chanEntry rows. Callers keep channel numbers, never rows. The table takes
// no lock; one thread uses it at a time.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

namespace qrn {

// A node of a channel queue, and the request/reply record of the blocking message exchange. A
// queue is circular with a head node of the same layout (forw and back point to the head when
// the queue is empty; its data, pos, len and stashed are 0). The table owns the queues of its rows
// and frees their nodes (data and node, malloc memory) when a channel closes.
struct chanBuf {
    chanBuf *forw;  // next node, or for a request the optional extra part
    chanBuf *back;  // previous node
    char *data;     // the bytes
    int pos;        // bytes already sent or received
    int len;        // bytes of the message
    int stashed;    // non-zero: releasing the buffer leaves the node alone
};

// Channel types.
inline constexpr int CHT_DGRAM = 0;
inline constexpr int CHT_STREAM = 1;
inline constexpr int CHT_FD = 2;  // another descriptor, closed with the runtime's close
inline constexpr int CHT_LISTEN = 3;

// Channel states.
inline constexpr int CH_FREE = 0;
inline constexpr int CH_UNCONNECTED = 1;
inline constexpr int CH_CONNECTING = 2;
inline constexpr int CH_CONNECTED = 3;
inline constexpr int CH_LISTENING = 4;
inline constexpr int CH_DISABLED = 5;

// Flag bits of a row.
inline constexpr unsigned CHF_IPV6 = 0x1;      // the server socket is IPv6
inline constexpr unsigned CHF_KEEPOPEN = 0x2;  // closing the channel leaves the handle open
// The queued reader dropped a message it had taken bytes of: the stream is out of step, and the
// channel stays in error with its chanerr until it is closed.
inline constexpr unsigned CHF_OUTOFSTEP = 0x4;

struct chanEntry {
    int handle;     // socket or descriptor; -1 when the row is free
    int type;       // CHT_*
    int state;      // CH_*
    int prestate;   // the state before the channel was disabled
    int chanerr;    // last error of the queued I/O on this channel
    chanBuf *send;  // head of the send queue, or null (owned by the row)
    chanBuf *recv;  // head of the receive queue, or null (owned by the row)
    int revents2;   // event word of the event poller, 0 here
    unsigned flag;  // CHF_*
};

// The last error of the table operations that do not use qnerrno: 2 still connecting or no
// handle, 3 open failed, 4 null address, 5 table full, 8 number outside the table, 9 no handle,
// 10 no complete message.
extern int chanLastError;

// Makes the table (sized by the open-descriptor limit); 0, also on every later call, -1 when
// memory runs out.
int chanTableInit_();
// Grows the table to the current descriptor limit when that is larger; 0 or -1.
int chanTableGrow_();
// A reset free row's number, or -1 when the table is full.
int chanAllocSlot_();
// Stores the table's address; 0, or -1 before the table exists.
int chanTableRef_(chanEntry **table);
// The row of a channel number, or nullptr outside the table or before it exists. Readers of one
// row use this rather than chanTableRef_: the table's rows are prepared as far as they are
// reached, and chanTableRef_ prepares all of them.
chanEntry *chanRow_(int chfd);
int chanTableSize_();
int chanHighWater_();

// Option of the server channels: chanServSocket_ sets SO_REUSEADDR on the socket,
// chanServSocketExt_ SO_EXCLUSIVEADDRUSE. No other bit is read.
inline constexpr int CHAN_SERV_ADDRUSE = 0x40;
// Server channels on a port (host order). chanServSocket_ is IPv4; the Ext form IPv6 when that
// is usable. -1 (socket), -2 (bind) or -3 (listen) with qnerrno 7; -1 with qnerrno 81 when the
// table is full.
int chanServSocket_(int type, unsigned short port, int backlog, int options);
int chanServSocketExt_(int type, unsigned short port, int backlog, int options);
// Option of the client channels and of chanOpenExt_; no other bit is read.
inline constexpr int CHAN_CLIENT_RESERVED_PORT = 0x1;
// Client channels in state 1, bound to a reserved port when CHAN_CLIENT_RESERVED_PORT asks for
// one. -1 with qnerrno 83 (family), 81 (table full) or 7.
int chanClientSock(int family, int type, int options);
int chanClientSocketExt_(int family, int type, int protocol, int options);
// Accepts on a listening channel: a new non-blocking stream channel in state 3 with both queues;
// the peer's address is stored when asked. -1 with qnerrno 83 or 7.
int chanAccept_(int chfd, struct sockaddr_in *from);
int chanAcceptExt_(int chfd, struct sockaddr_storage *from);
// Connects a channel in state 1, blocking (timeout 0) or within timeoutMs. 0; -1 with qnerrno 83
// (bad channel), 70 (refused or failed; errno and the last error hold the Winsock code, 10048
// reported as 10061), 12 (time-out), 71 (the wait failed).
int chanConnect_(int chfd, const struct sockaddr_in *peer, int timeoutMs);
int chanConnectExt_(int chfd, const struct sockaddr_storage *peer, int timeoutMs);
// Starts a non-blocking connect on a new stream channel (port in host order); the channel, or
// -1 with chanLastError 3, 4 or 5.
int chanOpen(const struct in_addr *addr, unsigned short port, int options);
int chanOpenExt_(const struct sockaddr_storage *addr, unsigned short port, int options);
// Starts a non-blocking connect on a channel in state 1; 0 (started or connected) or -1.
int chanOpen2Ext_(int chfd, const struct sockaddr_storage *peer);
// Datagrams. Send: 0; -1 with qnerrno 83 (not a datagram channel) or 2. Receive (timeout in ms,
// negative: read at once): 0; -1 with qnerrno 83, 71, 12 (time-out), 5 (refused) or 2.
int chanSendDgram_(int chfd, const char *buf, int len, const struct sockaddr_in *peer);
int chanSendDgramExt_(int chfd, const char *buf, int len, const struct sockaddr_storage *peer);
int chanRcvDgram_(int chfd, char *buf, int size, struct sockaddr_in *from, int timeoutMs);
int chanRcvDgramExt_(int chfd, char *buf, int size, struct sockaddr_storage *from, int timeoutMs);
// The byte count of the datagram the last successful receive above stored (0 after a failure).
int chanLastDgramSize_();
// Options of chanRegisterSock_.
inline constexpr int CHAN_REGISTER_NO_QUEUES = 0x4;
inline constexpr int CHAN_REGISTER_NONBLOCK = 0x10;
// Registers a connected socket as a stream channel in state 3 (CHAN_REGISTER_NONBLOCK: make it
// non-blocking; CHAN_REGISTER_NO_QUEUES: no queues). The channel, or -1 with qnerrno 81, 7 or 23.
int chanRegisterSock_(int sock, int options);
int chanRegisterSockEv_(int sock, int options, int events);
// Registers an existing server socket in state 4; -1 for handle -1 or a full table.
int chanRegisterServSock_(int sock, int type, unsigned flag);
// Takes a channel out of chanSelect_ and puts it back.
int chanDisable_(int chfd);
int chanEnable_(int chfd);
// Closes a channel and frees its queues: 0; -1 with qnerrno 83 for a bad number, chanLastError 9
// for a row without handle.
int chanClose_(int chfd);
// Closes *chfd and stores -1; 0 at once when it is -1 or -2.
int chanCloseAndClear_(int *chfd);
// Closes every channel not free, then runs the hook below.
void chanCloseAll_();
void chanCloseAllBut_(int keep);
// 0 when the row is free, disabled or has a handle; else chanLastError 9 and -1.
int chanCheckHandle_(int chfd);
// Called by chanCloseAll_ after the table is closed (the load-daemon client marks its datagram
// slots closed through it); null by default.
void chanSetCloseAllHook_(void (*hook)());
void chanResetError_();
void chanCloseDebugFd_();
void chanDump(int level, int chfd, const char *name);
void chanDumpQueue(int level, chanBuf *head, const char *name);
// Event-poller hooks: no poller here, each returns 0.
int chanEPollAdd_(int handle, int chfd, int events);
int chanEPollAddMask_(int handle, int chfd, int events);
int chanEPollMod_(int handle, int chfd, int events);
int chanEPollDel_(int handle, int chfd);

}  // namespace qrn
