// The broker request codec against bytes built independently with libtirpc.
#include <unistd.h>
#include "base/confenv.h"
#include "net/xdr.h"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vqkill/broker.h"
#include "vqkill/cmd.h"

namespace {

using qrn::QRNHeader;

// Taking unsigned values lets the tests list hex literals without casts; each is narrowed to one
// byte.
std::vector<unsigned char> bytes(std::initializer_list<unsigned> v) {
    return std::vector<unsigned char>(v.begin(), v.end());
}

// The request: header words, user string, task id, time-out, built with
// libtirpc's own primitives.
std::vector<unsigned char> tirpcRequest(const char *user, int task, int timeout) {
    char buf[256];
    XDR x;
    xdrmem_create(&x, buf, sizeof buf, XDR_ENCODE);
    // Word 0 holds the operation code 14 in its upper half and sequence 0 in its lower, word 1 the
    // version 14 in its top byte, word 2 the body length, still unknown here, and word 3 the
    // flags.
    u_int w[4] = {14u << 16, 14u << 24, 0, 0};
    for (u_int &v : w) xdr_u_int(&x, &v);
    char *u = const_cast<char *>(user);
    xdr_string(&x, &u, 40);
    xdr_int(&x, &task);
    xdr_int(&x, &timeout);
    u_int end = xdr_getpos(&x);
    // The length leaves out the 16 header bytes. For "abc" the body is 4 (string length) + 4
    // (padded text) + 4 + 4 = 16, so `end` is 32 and the word becomes 16.
    w[2] = end - 16;
    // Goes back to the third word, at offset 8, to fill in the length. `end` had to be taken
    // before this, since the stream position no longer marks the end of the request.
    xdr_setpos(&x, 8);
    xdr_u_int(&x, &w[2]);
    xdr_destroy(&x);
    return std::vector<unsigned char>(buf, buf + end);
}

// Runs the same request through the client's own encoder, so that its result can be compared byte
// for byte with tirpcRequest.
std::vector<unsigned char> encodeRequest(const char *user, int task, int timeout) {
    char buf[1024];
    XDR x;
    xdrmem_create(&x, buf, sizeof buf, XDR_ENCODE);
    QRNHeader hdr;
    qrn::initBrokerHeader(&hdr);
    hdr.opCode = 14;
    qrn::taskReq req{task, const_cast<char *>(user), timeout};
    qrn::authRecord auth{};
    // Copies no more than the field holds; `auth` starts zeroed, so a shorter name is followed by
    // zero bytes.
    std::memcpy(auth.user, user, std::min(std::strlen(user), sizeof auth.user));
    auto body = [](XDR *xs, void *b, QRNHeader *h) -> bool_t {
        return qrn::xdr_taskReq(xs, static_cast<qrn::taskReq *>(b), h);
    };
    // An ASSERT cannot stand in a function that returns a value, so a failed encoding is recorded
    // and the bytes written so far are still returned.
    EXPECT_TRUE(qrn::xdr_brokerMsg(&x, &req, &hdr, body, &auth));
    std::vector<unsigned char> out(buf, buf + xdr_getpos(&x));
    xdr_destroy(&x);
    return out;
}

// After the 16 header bytes come the length 3, "abc" with one zero byte of padding, the task id 7
// and the time-out 60 (0x3C). The literal bytes guard against both encoders changing together.
TEST(BrokerCodec, KillRequestForUserAbcIsTheDesigned32Bytes) {
    auto got = encodeRequest("abc", 7, 60);
    EXPECT_EQ(got, bytes({0x00, 0x0E, 0x00, 0x00, 0x0E, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                          0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03, 0x61, 0x62,
                          0x63, 0x00, 0x00, 0x00, 0x00, 0x07, 0x00, 0x00, 0x00, 0x3C}));
    EXPECT_EQ(got, tirpcRequest("abc", 7, 60));
}

TEST(BrokerCodec, NamesOfEveryLengthMatchLibtirpcStrings) {
    // Lengths 0 to 40 go through every case of XDR's padding to four bytes; 40 is also the limit
    // tirpcRequest gives xdr_string. The time-out of -1 covers a negative integer.
    for (size_t n = 0; n <= 40; n++) {
        SCOPED_TRACE(n);
        std::string user(n, 'q');
        EXPECT_EQ(encodeRequest(user.c_str(), 123456, -1), tirpcRequest(user.c_str(), 123456, -1));
    }
}

TEST(BrokerCodec, HeaderEncodesWithVersion14WhateverItHeld) {
    QRNHeader hdr{};
    hdr.opCode = 14;
    hdr.sequence = 3;
    // 34 would be 0x22 on the wire; the expected byte is 0x0E, and the check after the encoding
    // shows that the struct itself is changed to 14.
    hdr.version = 34;
    hdr.length = 16;
    char buf[16];
    XDR x;
    xdrmem_create(&x, buf, sizeof buf, XDR_ENCODE);
    ASSERT_TRUE(qrn::xdr_brokerHeader(&x, &hdr));
    xdr_destroy(&x);
    EXPECT_EQ(std::vector<unsigned char>(buf, buf + 16),
              bytes({0x00, 0x0E, 0x00, 0x03, 0x0E, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                     0x00, 0x00, 0x00}));
    EXPECT_EQ(hdr.version, 14);
}

// Decoding, unlike encoding, leaves the version alone: byte 0x22 arrives as 34. The bytes 0xFF
// 0xFC are -4 when read as a signed 16-bit number.
TEST(BrokerCodec, HeaderDecodeKeepsThePeersFields) {
    unsigned char buf[16] = {0xFF, 0xFC, 0x00, 0x09, 0x22, 0x01, 0x00, 0x02,
                             0x00, 0x00, 0x00, 0x08, 0x00, 0x00, 0x00, 0x04};
    XDR x;
    xdrmem_create(&x, reinterpret_cast<char *>(buf), sizeof buf, XDR_DECODE);
    QRNHeader hdr{};
    ASSERT_TRUE(qrn::xdr_brokerHeader(&x, &hdr));
    xdr_destroy(&x);
    EXPECT_EQ(static_cast<short>(hdr.opCode), -4);
    EXPECT_EQ(hdr.sequence, 9);
    EXPECT_EQ(hdr.version, 34);
    EXPECT_EQ(hdr.reserved8, 1);
    EXPECT_EQ(hdr.reserved16, 2);
    EXPECT_EQ(hdr.length, 8u);
    EXPECT_EQ(hdr.flags, 4u);
}

TEST(BrokerCodec, ATruncatedHeaderFailsToDecode) {
    // Room for three of the four header words, so the decoder runs out of input at the last.
    unsigned char buf[12] = {};
    XDR x;
    xdrmem_create(&x, reinterpret_cast<char *>(buf), sizeof buf, XDR_DECODE);
    QRNHeader hdr{};
    EXPECT_FALSE(qrn::xdr_brokerHeader(&x, &hdr));
    xdr_destroy(&x);
}

TEST(BrokerCodec, CheckWordOfTheStrictHeader) {
    QRNHeader hdr{};
    hdr.opCode = 14;
    hdr.sequence = 3;
    hdr.version = 14;
    hdr.length = 16;
    hdr.pid = 1000;
    // The words 0x000E0003, 0x0E000000, 0x10 and 0x3E8 (pid 1000) combine to 0x0E0E03FB. They
    // share no set bits, so adding them and XORing them give the same value.
    EXPECT_EQ(qrn::brokerChecksum(&hdr), 0x0E0E03FBu);
    qrn::brokerSetChecksum(&hdr);
    EXPECT_EQ(qrn::brokerVerifyChecksum(&hdr), 1);
    hdr.checksum ^= 1;
    EXPECT_EQ(qrn::brokerVerifyChecksum(&hdr), 0);
}

TEST(BrokerCodec, TheBrokerHeaderStartsFromTheBaseOneWithVersion14) {
    QRNHeader hdr;
    // Filled with a pattern first, so that a field initBrokerHeader left untouched would not pass
    // for zero.
    std::memset(&hdr, 0xAB, sizeof hdr);
    qrn::initBrokerHeader(&hdr);
    EXPECT_EQ(hdr.opCode, 0);
    EXPECT_EQ(hdr.sequence, 0);
    EXPECT_EQ(hdr.version, 14);
    EXPECT_EQ(hdr.length, 0u);
    EXPECT_EQ(hdr.flags, 0u);
    EXPECT_EQ(hdr.pid, static_cast<unsigned>(getpid()));
}

TEST(BrokerRequest, IncompleteRequestsAreRefusedBeforeAnyConnection) {
    char user[] = "abc";
    qrn::taskReq zero{0, user, 60};
    qrn::taskReq noUser{5, nullptr, 60};
    for (qrn::taskReq *r : {&zero, &noUser, static_cast<qrn::taskReq *>(nullptr)}) {
        // Reset for each request, so that the 12 of one round cannot satisfy the check of the
        // next.
        qrn::brokerErrno = qrn::BRKE_NO_ERR;
        EXPECT_EQ(qrn::brokerKillTask(r), -1);
        EXPECT_EQ(qrn::brokerErrno, 12);
    }
}

TEST(BrokerErrors, MessageTable) {
    // The texts are compared exactly, spelling and full stop included, so a change to a message
    // has to be made here too.
    const std::pair<int, const char *> rows[] = {
        {0, "No error."},
        {5, "Error in processing qrn.quorbel."},
        {7, "Project name unknow to Quorbel."},
        {14, ""},
        {15, "No jobs in the system."},
        {25, "This command cannot be embedded within zsub."},
        {26, ""},
        {-1, ""},
    };
    for (const auto &[n, text] : rows) {
        qrn::brokerErrno = n;
        EXPECT_STREQ(qrn::brokerErrMsg(), text) << n;
    }
    qrn::brokerErrno = qrn::BRKE_NO_SUCH_TASK;
    testing::internal::CaptureStderr();
    // With a name the message gets "name: " in front, with a null pointer it stands alone; both
    // end in a newline.
    qrn::brokerPerror("vqkill");
    qrn::brokerPerror(nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "vqkill: No such task in the system.\nNo such task in the system.\n");
}

}  // namespace

TEST(BrokerStrict, AnEmptyStrictCheckingIsAValueAndDecides) {
    qrn::setBaseParam("QRN_STRICT_CHECKING", "");
    // QRN_SECURE_COMM is set to y as well, so the 0 shows which of the two parameters decides.
    qrn::setBaseParam("QRN_SECURE_COMM", "y");
    EXPECT_EQ(qrn::brokerStrictCheck(), 0);
}
