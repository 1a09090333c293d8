/*
 * Checks the XDR codec for AFS token lists: exact bytes, round trips, release and the refusal of
 * bad layouts. makeBlob builds a token buffer in host order, and encodeList and decodeList run
 * xdr_afstokens over it with a zeroed header. A decoded list holds memory of its own, which the
 * tests give back through free_afstokens or a pass in free mode.
 */
#include "net/xdr_afs.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/net/xdr/xdr_util.h"

using namespace qrn;
using qrntest::Bytes;
using qrntest::hex;

namespace {

// A token buffer with ticket area t, the given clear-token size and cell name, in host order.
std::vector<char> makeBlob(int t, int size, const std::string &cell, int extra = 0) {
    // The fixed fields take 36 bytes and the cell name needs its closing NUL: t = 2 and cell "c"
    // give 36 + 2 + 1 + 1 = 40 bytes.
    std::vector<char> b(
        static_cast<std::size_t>(36 + t + static_cast<int>(cell.size()) + 1 + extra));
    // memcpy is needed because the fields after the ticket area need not be aligned: with t = 2
    // the size lands at offset 6.
    auto put = [&](int off, std::int32_t v) { std::memcpy(b.data() + off, &v, 4); };
    put(0, t);
    put(4 + t, size);
    put(8 + t, 0x11);  // AuthHandle
    std::memcpy(b.data() + 12 + t, "KKKKKKKK", 8);
    put(20 + t, 0x22);  // ViceId
    put(24 + t, 0x33);
    put(28 + t, 0x44);
    put(32 + t, 1);  // primary
    std::memcpy(b.data() + 36 + t, cell.c_str(), cell.size() + 1);
    return b;
}

bool encodeList(afsTokenList *list, Bytes *out) {
    QRNHeader h{};
    return qrntest::encode([&](XDR *x) { return xdr_afstokens(x, list, &h); }, out);
}

bool decodeList(const Bytes &in, afsTokenList *list) {
    QRNHeader h{};
    return qrntest::decode(in, [&](XDR *x) { return xdr_afstokens(x, list, &h); });
}

}  // namespace

TEST(AfsTokens, EmptyListIsOneWord) {
    afsTokenList list{0, nullptr};
    Bytes out;
    ASSERT_TRUE(encodeList(&list, &out));
    EXPECT_EQ(out, hex("00000000"));
    afsTokenList back{5, nullptr};
    ASSERT_TRUE(decodeList(out, &back));
    EXPECT_EQ(back.count, 0);
    EXPECT_EQ(back.tokens, nullptr);
}

TEST(AfsTokens, OneTokenBytesAndRoundTrip) {
    std::vector<char> blob = makeBlob(2, 24, "c");
    char ticket[] = {'T', 'K'};
    afsToken tok{static_cast<std::int32_t>(blob.size()), blob.data(), 2, ticket};
    afsTokenList list{1, &tok};
    Bytes out;
    ASSERT_TRUE(encodeList(&list, &out));
    // The second word, 0x44 = 68, is the length of the token and counts itself: 17 words follow
    // the list count. 0x28 = 40 is the buffer length, and texts are padded to whole words.
    EXPECT_EQ(out, hex("00000001 00000044 00000028 00000002 00000018 00000011 00000008 4B4B4B4B"
                       "4B4B4B4B 00000022 00000033 00000044 00000001 00000001 63000000 00000002"
                       "00000002 544B0000"));
    // This size adds the 40 buffer bytes and 2 ticket bytes to 16; it is not the encoded length,
    // which is 72.
    EXPECT_EQ(afstokensSize(&list), 16 + 40 + 2);

    afsTokenList back{};
    ASSERT_TRUE(decodeList(out, &back));
    ASSERT_EQ(back.count, 1);
    const afsToken &t = back.tokens[0];
    ASSERT_EQ(t.blobLen, 40);
    // The ticket area of the buffer stays zero: the ticket travels apart.
    std::vector<char> want = blob;
    want[4] = want[5] = 0;
    EXPECT_EQ(std::memcmp(t.blob, want.data(), want.size()), 0);
    ASSERT_EQ(t.ticketLen, 2);
    EXPECT_EQ(std::memcmp(t.ticket, "TK", 2), 0);
    free_afstokens(&back);
    EXPECT_EQ(back.tokens, nullptr);
}

TEST(AfsTokens, NoTicketDecodesNull) {
    std::vector<char> blob = makeBlob(0, 24, "cell");
    afsToken tok{static_cast<std::int32_t>(blob.size()), blob.data(), 0, nullptr};
    afsTokenList list{1, &tok};
    Bytes out;
    ASSERT_TRUE(encodeList(&list, &out));
    EXPECT_EQ(Bytes(out.end() - 4, out.end()), hex("00000000"));
    afsTokenList back{};
    ASSERT_TRUE(decodeList(out, &back));
    EXPECT_EQ(back.tokens[0].ticket, nullptr);
    QRNHeader h{};
    EXPECT_TRUE(qrntest::freeMode([&](XDR *x) { return xdr_afstokens(x, &back, &h); }));
    EXPECT_EQ(back.count, 0);
}

TEST(AfsTokens, LayoutChecksBothWays) {
    struct Case {
        const char *name;
        std::vector<char> blob;
        bool ok;
    };
    // The buffer has 38 bytes, so a T of 100 puts the fields behind the ticket area past its end.
    std::vector<char> noRoom = makeBlob(0, 24, "c");
    std::int32_t bigT = 100;
    std::memcpy(noRoom.data(), &bigT, 4);
    const Case cases[] = {
        {"size 20", makeBlob(0, 20, "c"), false},
        {"cell 512", makeBlob(0, 24, std::string(512, 'x')), true},
        {"cell 513", makeBlob(0, 24, std::string(513, 'x')), false},
        {"T leaves no room", noRoom, false},
    };
    for (const Case &c : cases) {
        std::vector<char> blob = c.blob;
        afsToken tok{static_cast<std::int32_t>(blob.size()), blob.data(), 0, nullptr};
        afsTokenList list{1, &tok};
        Bytes out;
        EXPECT_EQ(encodeList(&list, &out), c.ok) << c.name;
    }
    // Decoding: a buffer length that leaves no room for T, a clear-token size of 20, a key of 7.
    std::vector<char> blob = makeBlob(0, 24, "c");
    afsToken tok{static_cast<std::int32_t>(blob.size()), blob.data(), 0, nullptr};
    afsTokenList list{1, &tok};
    Bytes good;
    ASSERT_TRUE(encodeList(&list, &good));
    auto patched = [&](std::size_t off, const char *word) {
        Bytes b = good;
        Bytes w = hex(word);
        std::copy(w.begin(), w.end(), b.begin() + static_cast<long>(off));
        return b;
    };
    // In the good bytes, offset 4 holds the token length, 8 the buffer length, 12 T, 16 the
    // clear-token size and 24 the key length. A T of 16 would need more than 36 + 16 bytes where
    // the buffer has 38, and a token length of 3 is less than its own word.
    for (const Bytes &bad :
         {patched(12, "00000010"), patched(16, "00000014"), patched(24, "00000007"),
          patched(8, "00000010"), patched(8, "7FFFFFFF"), patched(4, "00000003"),
          Bytes(good.begin(), good.end() - 4)}) {
        afsTokenList back{};
        EXPECT_FALSE(decodeList(bad, &back));
        free_afstokens(&back);  // what was decoded so far (ASan checks nothing leaks)
    }
    afsTokenList back{};
    // A count of -1, and one of 1048576 with a single word behind it, must both fail without
    // leaving a token array.
    EXPECT_FALSE(decodeList(hex("FFFFFFFF"), &back));
    EXPECT_FALSE(decodeList(hex("00100000 00000000"), &back));
    EXPECT_EQ(back.tokens, nullptr);
}
