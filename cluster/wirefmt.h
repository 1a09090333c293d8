// Values that cross hosts of different operating systems: error numbers in a portable numbering,
// terminal settings in portable bit positions, resource limits as two 64-bit words, and the
// reading of one framed message from a descriptor.
#pragma once

#include <rpc/xdr.h>

#include <cstdint>

#include "net/header.h"

namespace qrn {

inline constexpr int PORTABLE_ERRNO_COUNT = 72;
// The local number of each portable error number 0 to 71 (the Windows runtime's and Winsock's).
extern const int portableErrnoTable[PORTABLE_ERRNO_COUNT];

// The portable number of a local error number: negative numbers unchanged, the first table entry
// that equals it, 0 for a number below 72 that is not in the table, larger numbers unchanged.
int errnoToPortable(int local);
// The local number of a portable one: negative numbers and those above 71 unchanged.
int errnoFromPortable(int portable);

inline constexpr int TERMIOS_NCC = 20;
// Terminal settings as this host keeps them.
struct termiosSettings {
    std::uint32_t c_iflag;
    std::uint32_t c_oflag;
    std::uint32_t c_cflag;
    std::uint32_t c_lflag;
    unsigned char c_cc[TERMIOS_NCC];
};

// The maps from portable bit positions to local values (0: no local meaning).
inline constexpr int TERMIOS_IFLAG_BITS = 13;
inline constexpr int TERMIOS_OFLAG_BITS = 30;
inline constexpr int TERMIOS_CFLAG_BITS = 12;
inline constexpr int TERMIOS_LFLAG_BITS = 10;
extern const std::uint32_t termiosIflagMap[TERMIOS_IFLAG_BITS];
extern const std::uint32_t termiosOflagMap[TERMIOS_OFLAG_BITS];
extern const std::uint32_t termiosCflagMap[TERMIOS_CFLAG_BITS];
extern const std::uint32_t termiosLflagMap[TERMIOS_LFLAG_BITS];
inline constexpr int TERMIOS_NSPEEDS = 16;
extern const int termiosSpeeds[TERMIOS_NSPEEDS];
inline constexpr int TERMIOS_PORTABLE_NCC = 18;
// The local position of each portable control character.
extern const int termiosCcPositions[TERMIOS_PORTABLE_NCC];

// Decodes portable terminal settings: the four flag words, the speed index (not kept), and the
// 18 control characters into their local positions (the others are 0xFF). Returns 1, or 0 on an
// XDR failure.
bool_t xdr_decodeTermios(XDR *xdrs, termiosSettings *settings);
// Reads one int and sets *flags to the OR of map's values of its set bits among the first `bits`.
// Returns 1 or 0.
bool_t xdr_termiosFlags(XDR *xdrs, const std::uint32_t *map, int bits, std::uint32_t *flags);
// Settings are not sent from this host: returns 1 without coding anything.
bool_t xdr_encodeTermios(XDR *xdrs, termiosSettings *settings);

// A resource limit; 2147483647 means unlimited.
struct rlimitValue {
    std::int32_t rlim_cur;
    std::int32_t rlim_max;
};
inline constexpr std::int32_t RLIMIT_UNLIMITED = 2147483647;

// Fills words (cur low, cur high, max low, max high): unlimited becomes 0xFFFFFFFF, 0x7FFFFFFF,
// any other value its own low word and a high word of 0.
void rlimitEncode_(std::uint32_t *words, const rlimitValue *limit, int resource);
// Reads the four words back: the 64-bit maximum and every value beyond 31 bits read as unlimited.
void rlimitDecode_(const std::uint32_t *words, rlimitValue *limit, int resource);

// Reads one message from fd into buf (size bytes, at least the header size) with readFn: the
// header, then, when the header announces a body and body is given, the body with codec.
// Returns 0, or the negative result of the failing step (qnerrno set by it); -1 with qnerrno 3
// for a buffer smaller than the header.
int xdrCallOnce(int fd, char *buf, int size, QRNHeader *hdr, void *body, xdrBodyProc codec,
                xdrIoProc readFn);

}  // namespace qrn
