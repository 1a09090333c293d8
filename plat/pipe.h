// Named pipes of the stand-in layer (the client side) and the file handle calls they share with
// plain files: CreateFileA, ReadFile, WriteFile.
//
// A named pipe "\\HOST\pipe\NAME" is a Unix SOCK_SEQPACKET socket, which keeps message boundaries
// as a message-mode pipe does:
//     $PLAT_ROOT/pipe/local/NAME         HOST "." or this computer's name (any case)
//     $PLAT_ROOT/pipe/host-HOST/NAME     any other HOST (lower case): several "hosts" are
//                                        several directories
// In NAME the bytes '/', '\\' and '%' are written %XX. A server listens on that socket; the first
// message of every connection is the client's preamble "plat-pipe-client<TAB>SID<TAB>PID" (the
// client's user SID text and process id), which the server side takes for the client's identity
// and never hands to its reader. A pipe handle is the socket's descriptor.
//
// The instances of a name, in every server process of it, share a table file "NAME%+" beside the
// socket: instance 0 listens on the pipe's socket, instance k on "NAME%+k". A client takes a free
// instance in the table before it connects and sends that hold with its preamble (a descriptor),
// so that the instance is the client's for as long as the server keeps the connection; when every
// instance is held the client is told busy at once. A socket without a table (a listener outside
// the layer) is connected to directly.
#pragma once

#include <cstddef>
#include <string>

#include "plat/core.h"
#include "plat/sync.h"

namespace plat {

inline constexpr DWORD GENERIC_READ = 0x80000000u;
inline constexpr DWORD GENERIC_WRITE = 0x40000000u;
inline constexpr DWORD CREATE_NEW = 1;
inline constexpr DWORD CREATE_ALWAYS = 2;
inline constexpr DWORD OPEN_EXISTING = 3;
inline constexpr DWORD OPEN_ALWAYS = 4;
inline constexpr DWORD TRUNCATE_EXISTING = 5;
inline constexpr DWORD FILE_SHARE_READ = 0x1;
inline constexpr DWORD FILE_SHARE_WRITE = 0x2;
inline constexpr DWORD FILE_ATTRIBUTE_HIDDEN = 0x2;
inline constexpr DWORD PIPE_READMODE_BYTE = 0x0;
inline constexpr DWORD PIPE_READMODE_MESSAGE = 0x2;
inline constexpr DWORD NMPWAIT_USE_DEFAULT_WAIT = 0;
inline constexpr DWORD NMPWAIT_WAIT_FOREVER = 0xFFFFFFFFu;

// The socket path of a pipe name ("" when it is not a pipe name or there is no state root).
std::string pipeSocketPath(const char *name);

// Opens a pipe client end (a pipe name) or a file (any other Windows path). A pipe: 2 when no
// server listens (or its socket is stale), 231 (ERROR_PIPE_BUSY) when every instance is busy,
// 206 when the socket path is too long. A file: the access and disposition of the Windows call;
// a file it creates with a security descriptor in `sa` is open to its owner only (mode 0600).
// INVALID_HANDLE_VALUE with the last error on failure; closed with CloseHandle.
HANDLE CreateFileA(const char *name, DWORD access, DWORD share, SECURITY_ATTRIBUTES *sa,
                   DWORD disposition, DWORD flags, HANDLE templateFile);
// Waits until the pipe has a free instance: TRUE, FALSE with 2 when there is no server at all, 121
// (ERROR_SEM_TIMEOUT) when the time-out (0: the default of 50 ms) passes first. It takes neither
// an instance nor room in a server's queue.
BOOL WaitNamedPipeA(const char *name, DWORD timeout);
// Accepts the message read mode (a pipe socket always keeps message boundaries) and, on a server
// end, PIPE_NOWAIT or PIPE_WAIT: without waiting, ConnectNamedPipe and ReadFile return at once
// (ReadFile FALSE with 232 when no message is there).
BOOL SetNamedPipeHandleState(HANDLE pipe, DWORD *mode, DWORD *maxCount, DWORD *timeout);
// Reads one message of a pipe (or bytes of a file). A message longer than `size` fills the buffer
// and gives FALSE with ERROR_MORE_DATA; the next read goes on with the rest. An end of the other
// side gives FALSE with ERROR_BROKEN_PIPE (109) for a pipe, TRUE with 0 bytes for a file.
BOOL ReadFile(HANDLE h, void *buffer, DWORD size, DWORD *read, void *overlapped);
// Writes one message (or bytes). FALSE with ERROR_NO_DATA (232) when the other side has gone.
BOOL WriteFile(HANDLE h, const void *buffer, DWORD size, DWORD *written, void *overlapped);
// Writes a file's buffered data through to the disk (fsync).
BOOL FlushFileBuffers(HANDLE h);

}  // namespace plat

// ---- the server side ------------------------------------------------------------------------
// A server pipe handle is a descriptor of its own: an unconnected socket until a client is
// connected, then that client's connection (swapped in and out under the same number). Its
// listening socket is the pipe's socket path, made with mode 0666 when the security attributes
// carry a NULL access list (any user may connect), else 0600. The first message of every
// connection is read and dropped here (it names the client); a connection that ends without it
// (WaitNamedPipeA's probe) is dropped and never reported.

namespace plat {

inline constexpr DWORD PIPE_ACCESS_INBOUND = 0x1;
inline constexpr DWORD PIPE_ACCESS_OUTBOUND = 0x2;
inline constexpr DWORD PIPE_ACCESS_DUPLEX = 0x3;
inline constexpr DWORD PIPE_WAIT = 0x0;
inline constexpr DWORD PIPE_NOWAIT = 0x1;
inline constexpr DWORD PIPE_TYPE_BYTE = 0x0;
inline constexpr DWORD PIPE_TYPE_MESSAGE = 0x4;
inline constexpr DWORD PIPE_UNLIMITED_INSTANCES = 255;
inline constexpr DWORD ERROR_PIPE_CONNECTED = 535;
inline constexpr DWORD ERROR_PIPE_LISTENING = 536;
inline constexpr DWORD ERROR_CANNOT_IMPERSONATE = 1368;

// Creates one instance of the pipe's server end. maxInstances (1..255) bounds the instances of
// the name in all processes (the first instance's bound holds for the later ones too); a client
// connects to an instance no other client holds. INVALID_HANDLE_VALUE with the last error: 87
// for bad arguments or a name that is no local pipe name, 231 when the name has its most
// instances (or a listener outside the layer has it, or another server is adding or removing an
// instance for longer than 2 s), 206 when the socket path is too long.
// Closed with CloseHandle, which removes the instance (and the name with its last instance).
HANDLE CreateNamedPipeA(const char *name, DWORD openMode, DWORD pipeMode, DWORD maxInstances,
                        DWORD outSize, DWORD inSize, DWORD defaultTimeout, SECURITY_ATTRIBUTES *sa);
// Connects the next waiting client. Wait mode: waits for one, TRUE. No-wait mode: FALSE with
// 535 when a client is connected (now or before), 536 when none is waiting, 232 when the
// connected client has closed its end. FALSE with 6 for a handle that is no server end.
BOOL ConnectNamedPipe(HANDLE pipe, void *overlapped);
// Drops the connected client (any unread messages with it); FALSE with 6 for no server end.
BOOL DisconnectNamedPipe(HANDLE pipe);
// The server's default time-out in milliseconds (CreateNamedPipeA's; 50 when that was 0), or 0
// for a handle that is no server end. Not a Windows call: the layer keeps it with the pipe.
DWORD pipeDefaultTimeout(HANDLE pipe);
// Makes the calling thread act as the connected client's user until RevertToSelf. FALSE with
// 1368 when no client is connected, 6 for no server end.
BOOL ImpersonateNamedPipeClient(HANDLE pipe);
// Looks at the next message without taking it: *avail the bytes waiting in total, *left those
// of the next message (either may be NULL). FALSE with 109 when the other side has gone.
BOOL PeekNamedPipe(HANDLE pipe, void *buffer, DWORD size, DWORD *read, DWORD *avail, DWORD *left);

}  // namespace plat
