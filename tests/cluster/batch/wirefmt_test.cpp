/*
 * Checks how local values turn into their wire form and back: error numbers, terminal settings,
 * resource limits and whole messages behind a header. Expected layouts are spelled out as hex
 * words or small tables. The terminal codec runs over byte buffers and the limit codec over plain
 * arrays of four words. The message test sends raw bytes through a socket pair, so whatever one
 * call leaves unread is what the next call sees.
 */
#include "cluster/wirefmt.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "base/error.h"
#include "base/log.h"
#include "net/fdio.h"
#include "tests/net/xdr/xdr_util.h"

using namespace qrn;
using qrntest::Bytes;
using qrntest::hex;

// Each pair is checked in both directions, for example portable 63 against local 38. A number
// below 72 without a partner becomes 0, while negative numbers and those from 72 up pass through,
// so 26 gives 0 but 72 gives 72.
TEST(WireFormat, PortableErrorNumbers) {
    const struct {
        int portable, local;
    } table[] = {{0, 0},      {25, 25}, {27, 27},    {34, 34},    {35, 10035}, {60, 10060},
                 {62, 10062}, {63, 38}, {64, 10064}, {65, 10065}, {66, 41},    {67, 10070},
                 {68, 10071}, {69, 36}, {70, 39},    {71, 40}};
    for (const auto &c : table) {
        EXPECT_EQ(errnoFromPortable(c.portable), c.local) << c.portable;
        EXPECT_EQ(errnoToPortable(c.local), c.portable) << c.local;
    }
    EXPECT_EQ(errnoFromPortable(26), 0);
    EXPECT_EQ(errnoToPortable(26), 0);  // below 72 and not in the table
    EXPECT_EQ(errnoToPortable(37), 0);
    EXPECT_EQ(errnoToPortable(10063), 10063);  // not in the table, returned as it is
    EXPECT_EQ(errnoToPortable(100), 100);
    EXPECT_EQ(errnoToPortable(-4), -4);
    EXPECT_EQ(errnoFromPortable(72), 72);
    EXPECT_EQ(errnoFromPortable(-1), -1);
}

TEST(WireFormat, TerminalSettingsDecode) {
    // Control word bits 2 and 6 both stand for 0x300.
    // Every bit of the other words, beyond the maps too.
    Bytes in = hex("FFFFFFFF FFFFFFFF 00000044 000003FF 0000000D");
    // Appends one big-endian word per control character, holding its 1-based index: i = 0 gives
    // 00000001 and i = 15 gives 00000010. The distinct values let the checks below tell which
    // input word landed at which position.
    for (int i = 0; i < TERMIOS_PORTABLE_NCC; ++i) {
        const Bytes c = hex("000000" + std::string(1, "0123456789ABCDEF"[(i + 1) >> 4]) +
                            std::string(1, "0123456789ABCDEF"[(i + 1) & 15]));
        in.insert(in.end(), c.begin(), c.end());
    }
    termiosSettings t{};
    unsigned used = 0;
    ASSERT_TRUE(qrntest::decode(
        in, [&](XDR *x) { return xdr_decodeTermios(x, &t); }, &used));
    // The decoder has to consume the whole input, since anything left over would be read as the
    // start of the next item.
    EXPECT_EQ(used, in.size());
    EXPECT_EQ(t.c_iflag, 0x7FFu);
    EXPECT_EQ(t.c_oflag, 0x73u);
    EXPECT_EQ(t.c_cflag, 0x300u);
    EXPECT_EQ(t.c_lflag, 0x8040059Eu);
    // Portable characters 1 to 18 at positions 8, 9, 3, 5, 0, 1, 0, 0, 12, 13, 16, 17, 10, 0...
    EXPECT_EQ(t.c_cc[8], 1);
    EXPECT_EQ(t.c_cc[9], 2);
    EXPECT_EQ(t.c_cc[3], 3);
    EXPECT_EQ(t.c_cc[5], 4);
    EXPECT_EQ(t.c_cc[1], 6);
    EXPECT_EQ(t.c_cc[10], 13);
    EXPECT_EQ(t.c_cc[0], 18);  // the last one for position 0 wins
    // Positions that no portable character maps to hold 0xFF rather than 0.
    EXPECT_EQ(t.c_cc[2], 0xFF);
    EXPECT_EQ(t.c_cc[19], 0xFF);

    // Dropping four bytes removes exactly the last character word, so a short input must be
    // reported as a failure.
    in.resize(in.size() - 4);
    EXPECT_FALSE(qrntest::decode(in, [&](XDR *x) { return xdr_decodeTermios(x, &t); }));
    // Encoding succeeds but writes no bytes at all; only the decoding direction carries data.
    Bytes out;
    ASSERT_TRUE(qrntest::encode([&](XDR *x) { return xdr_encodeTermios(x, &t); }, &out));
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(termiosSpeeds[13], 9600);
}

TEST(WireFormat, ResourceLimitWords) {
    // A limit takes two words, low word first. 2147483647 stands for no limit and widens to low
    // FFFFFFFF, high 7FFFFFFF, while 2147483646 is still an ordinary number with a high word of 0.
    const struct {
        rlimitValue limit;
        std::uint32_t words[4];
    } cases[] = {
        {{2147483647, 100}, {0xFFFFFFFFu, 0x7FFFFFFFu, 100, 0}},
        {{0, 2147483646}, {0, 0, 2147483646u, 0}},
    };
    for (const auto &c : cases) {
        std::uint32_t w[4] = {};
        rlimitEncode_(w, &c.limit, 3);
        for (int i = 0; i < 4; ++i) EXPECT_EQ(w[i], c.words[i]) << i;
        rlimitValue back{};
        rlimitDecode_(w, &back, 3);
        EXPECT_EQ(back.rlim_cur, c.limit.rlim_cur);
        EXPECT_EQ(back.rlim_max, c.limit.rlim_max);
    }
    // Values beyond 31 bits read as unlimited; a non-positive high word with a small low one
    // reads as the low word.
    const std::uint32_t big[4] = {5, 1, 0x80000000u, 0};
    rlimitValue v{};
    rlimitDecode_(big, &v, 0);
    EXPECT_EQ(v.rlim_cur, RLIMIT_UNLIMITED);
    EXPECT_EQ(v.rlim_max, RLIMIT_UNLIMITED);
    const std::uint32_t small[4] = {7, 0xFFFFFFFFu, 8, 0};
    rlimitDecode_(small, &v, 0);
    EXPECT_EQ(v.rlim_cur, 7);
    EXPECT_EQ(v.rlim_max, 8);
}

// The log must be set up and the trace class switched on before the call, or nothing would be
// written to the captured stderr.
TEST(WireFormat, ResourceLimitTrace) {
    char prog[] = "batchtest";
    qn_initlog(prog, nullptr, 1, "LOG_DEBUG3");
    qnLogClass = LC_TRACE;
    std::uint32_t w[4];
    const rlimitValue limit{2147483647, 100};
    testing::internal::CaptureStderr();
    rlimitEncode_(w, &limit, 3);
    const std::string err = testing::internal::GetCapturedStderr();
    // Each value appears in decimal and then in hex, so 100 is followed by 64, and the low word
    // FFFFFFFF prints as -1. Searching for a substring leaves the log line's prefix out of the
    // comparison.
    EXPECT_NE(err.find("rlimitEncode_: limit 3 rlim_cur 2147483647 7fffffff rlim_max 100 64 "
                       "curl -1 ffffffff curh 2147483647 7fffffff maxl 100 64 maxh 0 0 "
                       "rlim_inf 2147483647 7fffffff\r"),
              std::string::npos)
        << err;
}

namespace {

struct Body {
    std::int32_t a, b;
};

// An XDR routine of this shape serves whichever direction the stream was opened for; it stops at
// the first field that fails.
bool_t codeBody(XDR *xdrs, void *body, QRNHeader *) {
    auto *b = static_cast<Body *>(body);
    return xdr_int(xdrs, &b->a) && xdr_int(xdrs, &b->b);
}

}  // namespace

TEST(WireFormat, CallOnceReadsOneMessage) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    // Header: code 7, sequence 1, version 34, length 8; body 5, 6; then a header-only message.
    const Bytes msg =
        hex("00070001 22000000 00000008 00000000 00000005 00000006"
            "00090002 22000000 00000000 00000000");
    // Both messages are in the socket before the first read, so the first call must stop after 16
    // header bytes and 8 body bytes or the second header would be lost.
    ASSERT_EQ(write(sv[1], msg.data(), msg.size()), static_cast<ssize_t>(msg.size()));
    char buf[64];
    QRNHeader h{};
    Body body{};
    ASSERT_EQ(xdrCallOnce(sv[0], buf, sizeof buf, &h, &body, codeBody, nb_read_fix), 0);
    EXPECT_EQ(h.opCode, 7);
    EXPECT_EQ(h.length, 8u);
    EXPECT_EQ(body.a, 5);
    EXPECT_EQ(body.b, 6);
    ASSERT_EQ(xdrCallOnce(sv[0], buf, sizeof buf, &h, &body, codeBody, nb_read_fix), 0);
    EXPECT_EQ(h.opCode, 9);

    // A body larger than the buffer fails to decode; a closed peer is a short read.
    const Bytes large = hex("00070001 22000000 00000100 00000000");
    ASSERT_EQ(write(sv[1], large.data(), large.size()), static_cast<ssize_t>(large.size()));
    // The header announces 0x100 = 256 bytes of body against a buffer of 64.
    EXPECT_EQ(xdrCallOnce(sv[0], buf, sizeof buf, &h, &body, codeBody, nb_read_fix), -1);
    close(sv[1]);
    EXPECT_EQ(xdrCallOnce(sv[0], buf, sizeof buf, &h, &body, codeBody, nb_read_fix), -2);
    EXPECT_EQ(qnerrno, 2);
    // Eight bytes cannot hold the 16-byte header. The peer is still closed, so -1 instead of -2
    // shows that the buffer size counts before the failed read.
    EXPECT_EQ(xdrCallOnce(sv[0], buf, 8, &h, &body, codeBody, nb_read_fix), -1);
    EXPECT_EQ(qnerrno, 3);
    close(sv[0]);
}
