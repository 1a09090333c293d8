/*
 * Checks how a QRNHeader is encoded, checked and decoded, then how list elements and whole
 * messages are framed around it. useMode sets the parameters that choose between a header of 16
 * bytes and a strict one of 24, so it runs before the codec. The message tests send bytes through
 * a socket pair with writeFd and readFd; the header is decoded first, because its length tells the
 * body reader how much to fetch. Failures show in the return value and in qnerrno, which the tests
 * clear before a call whose error they check.
 */
#include "net/header.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "base/confenv.h"
#include "base/error.h"
#include "base/strutil.h"
#include "net/xdr.h"
#include "tests/net/xdr/xdr_util.h"
#include "winnt/auth.h"

using namespace qrn;
using qrntest::Bytes;
using qrntest::hex;

namespace {

QRNHeader sample() {
    QRNHeader h{};
    initQRNHeader(&h);
    h.opCode = 14;
    h.sequence = 3;
    h.length = 16;
    // initQRNHeader stores the pid of the running process, so a fixed one is needed to keep the
    // strict bytes and the check word the same in each run.
    h.pid = 1000;
    return h;
}

Bytes encodeWith(bool_t (*codec)(XDR *, QRNHeader *), QRNHeader h) {
    Bytes out;
    // EXPECT is used because the ASSERT macros return without a value and so cannot stand in a
    // function that returns Bytes.
    EXPECT_TRUE(qrntest::encode([&](XDR *x) { return codec(x, &h); }, &out));
    return out;
}

// A null argument leaves its parameter as it was; it does not clear a value set earlier.
void useMode(const char *strict, const char *secure) {
    if (strict) setBaseParam("QRN_STRICT_CHECKING", strict);
    if (secure) setBaseParam("QRN_SECURE_COMM", secure);
}

}  // namespace

TEST(HeaderCodec, NormalModeBytesBothBuilds) {
    useMode("n", nullptr);
    // opCode 14 and sequence 3 share the first word as 0x000E0003, version 34 = 0x22 is the top
    // byte of the second, and length 16 and flags 0 follow.
    const Bytes want = hex("000E0003 22000000 00000010 00000000");
    EXPECT_EQ(encodeWith(xdr_TAVHeader, sample()), want);
    EXPECT_EQ(encodeWith(xdr_QRNHeader, sample()), want);
    EXPECT_EQ(xdrsize_QRNHeader(), 16);
    // The same words from an independent encoder.
    EXPECT_EQ(qrntest::pythonXdr("for w in (0x000E0003, 0x22000000, 16, 0): p.pack_uint(w)"), want);
}

TEST(HeaderCodec, StrictModeAddsPidAndCheckWord) {
    useMode("Y", nullptr);
    // The pid 1000 = 0x3E8 follows the four normal words. The check word equals 0x000E0003 +
    // 0x22000000 + 0x10 + 0x3E8 = 0x220E03FB; no bits overlap in this sample, so a sum and an OR
    // give the same value here.
    const Bytes want = hex("000E0003 22000000 00000010 00000000 000003E8 220E03FB");
    EXPECT_EQ(encodeWith(xdr_TAVHeader, sample()), want);
    EXPECT_EQ(encodeWith(xdr_QRNHeader, sample()), want);
    EXPECT_EQ(initHeaderSize(), 24);
}

TEST(HeaderCodec, AnEmptyStrictCheckingIsAValueAndDecides) {
    useMode("", "y");
    EXPECT_EQ(initHeaderSize(), 16);
}

TEST(HeaderCodec, CheckWordOfAVersion14Header) {
    QRNHeader h = sample();
    h.version = 14;
    std::uint32_t w[4];
    packHeaderWords(&w[0], &w[1], &w[2], &w[3], &h);
    EXPECT_EQ(w[1], 0x0E000000u);
    EXPECT_EQ(headerChecksum(&h), 0x0E0E03FBu);
    setQRNHeaderChecksum(&h);
    EXPECT_TRUE(checkQRNHeaderChecksum(&h));
    // An OR of all the words would miss this change, since sequence 3 already sets bit 0. The test
    // requires that a length of 17 is noticed against the stored check word.
    h.length = 17;
    EXPECT_FALSE(checkHeaderChecksum(&h));
    // The OR loses bits: this changed flag word goes unnoticed (an accident check only).
    h.length = 16;
    h.flags = 1;
    EXPECT_TRUE(checkHeaderChecksum(&h));
}

TEST(HeaderCodec, DecodeKeepsPeerVersionAndFields) {
    useMode("n", nullptr);
    QRNHeader h{};
    // The second word splits into version 0x0E, reserved8 0xAB and reserved16 0x1234. Encoding
    // stamps version 34, but decoding must keep the 14 that the peer sent.
    ASSERT_TRUE(qrntest::decode(hex("FFFE0102 0EAB1234 00000100 00000005"),
                                [&](XDR *x) { return xdr_TAVHeader(x, &h); }));
    EXPECT_EQ(h.opCode, 0xFFFE);
    // The field is unsigned, so a negative code has to be cast back to 16 signed bits before it is
    // compared.
    EXPECT_EQ(static_cast<std::int16_t>(h.opCode), -2);
    EXPECT_EQ(h.sequence, 0x0102);
    EXPECT_EQ(h.version, 14);
    EXPECT_EQ(h.reserved8, 0xAB);
    EXPECT_EQ(h.reserved16, 0x1234);
    EXPECT_EQ(h.length, 256u);
    EXPECT_EQ(h.flags, 5u);
}

TEST(HeaderCodec, StrictDecodeRefusesAnyFlippedCheckBit) {
    useMode("y", nullptr);
    const Bytes good = hex("000E0003 22000000 00000010 00000000 000003E8 220E03FB");
    QRNHeader h{};
    ASSERT_TRUE(qrntest::decode(good, [&](XDR *x) { return xdr_TAVHeader(x, &h); }));
    EXPECT_EQ(h.pid, 1000u);
    for (int bit = 0; bit < 32; ++bit) {
        Bytes bad = good;
        // The check word is the sixth word, bytes 20 to 23, so bit / 8 picks one of its bytes and
        // bit % 8 the bit to flip.
        bad[20 + bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
        EXPECT_FALSE(qrntest::decode(bad, [&](XDR *x) { return xdr_QRNHeader(x, &h); })) << bit;
    }
    // A short strict header fails too.
    EXPECT_FALSE(qrntest::decode(Bytes(good.begin(), good.begin() + 20),
                                 [&](XDR *x) { return xdr_TAVHeader(x, &h); }));
}

TEST(HeaderCodec, FirstKeyDecidesTheMode) {
    useMode("n", "y");
    // The n in QRN_STRICT_CHECKING wins; the y in QRN_SECURE_COMM would count only if the first
    // key were unset.
    EXPECT_EQ(isStrictChecking_(), 0);
    EXPECT_EQ(qrnStrictChecking(), 0);
}

TEST(HeaderCodec, ALongStrictValueStillDecides) {
    // If a value of this length were taken as unset, the y in the second key would turn strict
    // mode on and the header would grow to 24 bytes.
    const std::string longNo(100, 'n');
    useMode(longNo.c_str(), "y");
    EXPECT_EQ(isStrictChecking_(), 0);
    EXPECT_EQ(initHeaderSize(), 16);
}

TEST(HeaderCodec, SecureCommDecidesWhenStrictUnset) {
    // This needs QRN_STRICT_CHECKING to be unset when the test starts, because the null argument
    // does not remove it.
    useMode(nullptr, "Y");
    EXPECT_EQ(isStrictChecking2_(), 1);
    EXPECT_EQ(xdrsize_QRNHeader(), 24);
}

TEST(HeaderCodec, HandshakeRequestBytes) {
    useMode("n", nullptr);
    QRNHeader h{};
    h.opCode = 1024;
    // opCode 1024 = 0x0400 fills the upper half of the first word, and the version left at 0 in
    // the struct still goes out as 34.
    EXPECT_EQ(encodeWith(xdr_QRNHeader, h), hex("04000000 22000000 00000000 00000000"));
}

TEST(HeaderCodec, HandshakeRequestBytesStrict) {
    useMode("y", nullptr);
    QRNHeader h{};
    h.opCode = 1024;
    // The pid is 0 because the struct was only zeroed, so the check word is 0x04000000 +
    // 0x22000000 = 0x26000000.
    EXPECT_EQ(encodeWith(xdr_QRNHeader, h),
              hex("04000000 22000000 00000000 00000000 00000000 26000000"));
}

TEST(HeaderCodec, ResetKeepsOnlyTheRequestCode) {
    QRNHeader h{};
    h.opCode = 7;
    h.sequence = 9;
    h.version = 3;
    h.reserved8 = 1;
    h.reserved16 = 2;
    h.length = 5;
    h.flags = 6;
    h.pid = 77;
    resetQRNHeader(&h);
    EXPECT_EQ(h.opCode, 7);
    EXPECT_EQ(h.sequence, 0);
    EXPECT_EQ(h.version, 34);
    EXPECT_EQ(h.reserved8 + h.reserved16 + h.length + h.flags, 0u);
    // The pid survives the reset along with the request code.
    EXPECT_EQ(h.pid, 77u);
}

TEST(HeaderCodec, InitUsesThisProcess) {
    QRNHeader h;
    // The 0xFF fill shows which fields initQRNHeader writes. The checksum keeps the pattern, so it
    // has no meaning until it has been computed.
    std::memset(&h, 0xFF, sizeof h);
    initQRNHeader(&h);
    EXPECT_EQ(h.pid, static_cast<std::uint32_t>(getpid()));
    EXPECT_EQ(h.version, 34);
    EXPECT_EQ(h.opCode + h.sequence + h.length + h.flags, 0u);
    EXPECT_EQ(h.checksum, 0xFFFFFFFFu);
}

// ---- element framing ----

namespace {

struct Three {
    std::int32_t a, b, c;
};

bool_t codeThree(XDR *x, void *p, void *, void *) {
    auto *t = static_cast<Three *>(p);
    return xdr_int(x, &t->a) && xdr_int(x, &t->b) && xdr_int(x, &t->c);
}

// Plays an older reader that knows just the first field of the element.
bool_t codeOne(XDR *x, void *p, void *, void *) {
    return xdr_int(x, &static_cast<Three *>(p)->a);
}

}  // namespace

TEST(ElementFrame, LengthCountsItselfAndOldReadersSkip) {
    Three t{1, 2, 3};
    Bytes out;
    ASSERT_TRUE(qrntest::encode(
        [&](XDR *x) {
            std::int32_t after = 9;
            return xdr_arrayElement(x, &t, nullptr, codeThree, nullptr) && xdr_int(x, &after);
        },
        &out));
    EXPECT_EQ(out, hex("00000010 00000001 00000002 00000003 00000009"));

    Three back{};
    std::int32_t after = 0;
    // The length 0x10 covers its own word and three ints. codeOne reads one int, so the frame must
    // skip the other 8 bytes, or the next read would return 2 instead of 9.
    ASSERT_TRUE(qrntest::decode(out, [&](XDR *x) {
        return xdr_arrayElement(x, &back, nullptr, codeOne, nullptr) && xdr_int(x, &after);
    }));
    EXPECT_EQ(back.a, 1);
    EXPECT_EQ(back.b, 0);
    EXPECT_EQ(after, 9);
}

TEST(ElementFrame, HostileLengthsFail) {
    Three back{};
    // A length of 8 leaves 4 bytes after its own word while codeThree needs 12, and 0x1000 claims
    // 4096 bytes of a 16-byte stream.
    for (const char *bytes : {"00000003 00000001 00000002 00000003",   // below 4
                              "00000008 00000001 00000002 00000003",   // element overruns it
                              "00001000 00000001 00000002 00000003"})  // beyond the stream
        EXPECT_FALSE(qrntest::decode(hex(bytes), [&](XDR *x) {
            return xdr_arrayElement(x, &back, nullptr, codeThree, nullptr);
        })) << bytes;
}

TEST(ElementFrame, FreeModeOnlyRunsTheCodec) {
    int calls = 0;
    // The lambda captures nothing so that it converts to a plain function pointer; the counter
    // reaches it as the element itself.
    auto codec = [](XDR *, void *p, void *, void *) -> bool_t {
        ++*static_cast<int *>(p);
        return TRUE;
    };
    EXPECT_TRUE(qrntest::freeMode(
        [&](XDR *x) { return xdr_arrayElement(x, &calls, nullptr, codec, nullptr); }));
    EXPECT_EQ(calls, 1);
}

// ---- whole messages ----

namespace {

bool_t codeInt(XDR *x, void *v, QRNHeader *) {
    return xdr_int(x, static_cast<int *>(v));
}

// A stream socket may deliver fewer bytes than asked for, so this loops until n bytes are in or
// the read ends. The short count it then returns lets the caller detect a cut message.
int readFd(int fd, char *buf, int n) {
    int got = 0;
    while (got < n) {
        ssize_t r = read(fd, buf + got, static_cast<size_t>(n - got));
        if (r <= 0) break;
        got += static_cast<int>(r);
    }
    return got;
}

int writeFd(int fd, char *buf, int n) {
    return static_cast<int>(write(fd, buf, static_cast<size_t>(n)));
}

}  // namespace

TEST(Framing, FrameBackPatchesLengthAndStampsVersion) {
    useMode("n", nullptr);
    QRNHeader h{};
    h.opCode = 5;
    h.version = 1;
    int body = 0x01020304;
    Bytes out;
    ASSERT_TRUE(qrntest::encode(
        [&](XDR *x) { return xdr_frameMessage(x, &body, &h, codeInt, 0, nullptr); }, &out));
    // The length was 0 and the version 1 in the struct; the frame writes the 4 bytes of the body
    // and version 34 instead.
    EXPECT_EQ(out, hex("00050000 22000000 00000004 00000000 01020304"));

    h.length = 99;
    ASSERT_TRUE(qrntest::encode(
        [&](XDR *x) {
            // With this flag the caller's 99 = 0x63 goes out unchanged although the body has 4
            // bytes.
            return xdr_frameMessage(x, &body, &h, codeInt, XDR_FRAME_KEEP_LENGTH, nullptr);
        },
        &out));
    EXPECT_EQ(out, hex("00050000 22000000 00000063 00000000 01020304"));

    // A null body: only the header travels.
    ASSERT_TRUE(qrntest::encode(
        [&](XDR *x) { return xdr_frameMessage(x, nullptr, &h, codeInt, 0, nullptr); }, &out));
    // Without the flag, the 99 still in the header is replaced by 0, as there is no body to count.
    EXPECT_EQ(out, hex("00050000 22000000 00000000 00000000"));
}

TEST(Framing, AuthRecordPrecedesTheBody) {
    useMode("n", nullptr);
    QRNHeader h{};
    authRecord auth{};
    auth.uid = 500;
    std::strcpy(auth.user, "abc");
    int body = 7;
    Bytes out;
    ASSERT_TRUE(qrntest::encode(
        [&](XDR *x) { return xdr_frameMessage(x, &body, &h, codeInt, 0, &auth); }, &out));
    // The length 0x24 = 36 covers the authentication record as well: eight words, 32 bytes, and
    // then the 4-byte body.
    EXPECT_EQ(out, hex("00000000 22000000 00000024 00000000"
                       "000001F4 00000000 00000003 61626300 00000000 00000008 00000000 00000001"
                       "00000007"));
}

TEST(Framing, WriteAndReadBackOverASocketPair) {
    useMode("n", nullptr);
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    QRNHeader h{};
    h.opCode = 9;
    int body = 42;
    char wbuf[64];
    ASSERT_EQ(writeMessage_(sv[0], wbuf, sizeof wbuf, &h, &body, writeFd, codeInt, 0), 0);

    char rbuf[64];
    XDR x;
    xdrmem_create(&x, rbuf, sizeof rbuf, XDR_DECODE);
    QRNHeader got{};
    ASSERT_EQ(readDecodeHeader_(sv[1], rbuf, readFd, &x, &got), 0);
    EXPECT_EQ(got.opCode, 9);
    EXPECT_EQ(got.length, 4u);
    int back = 0;
    ASSERT_EQ(readDecodeBody_(sv[1], rbuf, sizeof rbuf, &got, readFd, &x, &back, codeInt, nullptr),
              0);
    EXPECT_EQ(back, 42);
    xdr_destroy(&x);

    // A header-only message, then the writer closes in the middle of the next header.
    ASSERT_EQ(writeHeaderOnly_(sv[0], &h, writeFd), 0);
    char partial[6] = {0, 9, 0, 0, 0x22, 0};
    ASSERT_EQ(write(sv[0], partial, sizeof partial), 6);
    // The writer must close before the read below, or readFd would block waiting for the other 10
    // bytes of the header.
    close(sv[0]);
    xdrmem_create(&x, rbuf, sizeof rbuf, XDR_DECODE);
    ASSERT_EQ(readDecodeHdrChan_(sv[1], rbuf, readFd, &x, &got), 0);
    EXPECT_EQ(got.length, 0u);
    qnerrno = qrn::QNE_NO_ERR;
    EXPECT_EQ(readDecodeHdr__(sv[1], rbuf, readFd, &x, &got), -2);
    EXPECT_EQ(qnerrno, 2);
    xdr_destroy(&x);
    close(sv[1]);
}

TEST(Framing, BodyReaderRefusesWhatItsBufferCannotHold) {
    useMode("n", nullptr);
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    char rbuf[16];
    XDR x;
    xdrmem_create(&x, rbuf, sizeof rbuf, XDR_DECODE);
    QRNHeader h{};
    h.length = 17;
    qnerrno = qrn::QNE_NO_ERR;
    // Nothing was written to the socket, so the refusal has to come before any read or the call
    // would block.
    EXPECT_EQ(readDecodeBody_(sv[1], rbuf, sizeof rbuf, &h, readFd, &x, nullptr, nullptr, nullptr),
              -1);
    EXPECT_EQ(qnerrno, 1);
    // This is 2^29 + 1. It gets an error of its own, 84, and not the 1 of a body that is just too
    // large for this buffer.
    h.length = 536870913;
    EXPECT_EQ(readDecodeBody_(sv[1], rbuf, sizeof rbuf, &h, readFd, &x, nullptr, nullptr, nullptr),
              -1);
    EXPECT_EQ(qnerrno, 84);
    // A short body.
    h.length = 8;
    ASSERT_EQ(write(sv[0], "abc", 3), 3);
    close(sv[0]);
    // The read ends after 3 of 8 bytes, which returns -2; the refused lengths above return -1.
    EXPECT_EQ(readDecodeBody_(sv[1], rbuf, sizeof rbuf, &h, readFd, &x, nullptr, nullptr, nullptr),
              -2);
    EXPECT_EQ(qnerrno, 2);
    xdr_destroy(&x);
    close(sv[1]);
}

// A body is decoded within the header's length only: stale bytes of an earlier, longer message
// in the rest of the buffer never complete a body that is too short.
TEST(Framing, BodyDecodesWithinTheHeadersLength) {
    useMode("n", nullptr);
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    char rbuf[64];
    std::memset(rbuf, 0x11, sizeof rbuf);  // what an earlier message left
    XDR x;
    xdrmem_create(&x, rbuf, sizeof rbuf, XDR_DECODE);
    auto fourInts = [](XDR *xd, void *p, QRNHeader *) -> bool_t {
        auto *v = static_cast<int *>(p);
        for (int i = 0; i < 4; ++i)
            if (!xdr_int(xd, &v[i])) return FALSE;
        return TRUE;
    };
    QRNHeader h{};
    h.length = 4;
    ASSERT_EQ(write(sv[0], "\0\0\0\5", 4), 4);
    int v[4] = {};
    qnerrno = qrn::QNE_NO_ERR;
    // The header allows 4 bytes and the codec asks for 16. Without that bound, the other three
    // ints would come from the stale 0x11 bytes and the call would succeed.
    EXPECT_EQ(readDecodeBody_(sv[1], rbuf, sizeof rbuf, &h, readFd, &x, v, fourInts, nullptr), -1);
    EXPECT_EQ(qnerrno, 1);
    // The same codec over a body of the length it needs.
    h.length = 16;
    const char full[16] = {0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 4};
    ASSERT_EQ(write(sv[0], full, sizeof full), 16);
    // The same stream is used again after the failed decode, so a failure must not leave its
    // position or bound behind.
    EXPECT_EQ(readDecodeBody_(sv[1], rbuf, sizeof rbuf, &h, readFd, &x, v, fourInts, nullptr), 0);
    EXPECT_EQ(v[3], 4);
    xdr_destroy(&x);
    close(sv[0]);
    close(sv[1]);
}

TEST(Framing, EncodeFailuresSetQnerrno) {
    useMode("n", nullptr);
    QRNHeader h{};
    int body = 1;
    char small[8];
    qnerrno = qrn::QNE_NO_ERR;
    // Eight bytes cannot hold the 16-byte header, so encoding fails before the descriptor matters.
    // The header-only call below gets as far as the write, which fails on descriptor -1 and
    // returns -2.
    EXPECT_EQ(writeMessage_(-1, small, sizeof small, &h, &body, writeFd, codeInt, 0), -1);
    EXPECT_EQ(qnerrno, 1);
    EXPECT_EQ(writeHeaderOnly_(-1, &h, writeFd), -2);
    EXPECT_EQ(qnerrno, 2);
}
