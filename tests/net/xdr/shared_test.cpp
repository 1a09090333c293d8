/*
 * Checks the wire format of the shared XDR record codecs by running them through in-memory
 * streams. A typical test fills a record, encodes it under a header with a chosen version,
 * compares the bytes with a hex literal or with Python's XDR packer, then decodes into a second
 * record and releases it in free mode. One filter function serves all three modes, so a test
 * passes the same call to the encode, decode and free helpers. The header version decides which
 * fields travel, and for jRusage a client version that stays set between calls limits them
 * further. Malformed input must fail and leave no allocation behind. The size functions are
 * checked as upper bounds on the encoded length.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "base/error.h"
#include "base/log.h"
#include "cluster/rusage.h"
#include "net/xdr.h"
#include "tests/net/xdr/xdr_util.h"
#include "tests/support/allocfail.h"
#include "winnt/auth.h"

using namespace qrn;
using qrntest::Bytes;
using qrntest::hex;

namespace {

// Builds a header in which only the version is set; everything else is zero, so no flag bit
// changes what a codec does. The version is narrowed to 8 bits, so values must lie in 0 to 255.
QRNHeader version(int v) {
    QRNHeader h{};
    h.version = static_cast<std::uint8_t>(v);
    return h;
}

}  // namespace

// Pins the layout for a record without data. The same bytes are then read under two header
// versions to show that the meaning of the last word depends on the version.
TEST(SharedCodecs, AuthRecordKind0Bytes) {
    authRecord a{};
    a.uid = 500;
    std::strcpy(a.user, "abc");
    QRNHeader h = version(34);
    Bytes out;
    ASSERT_TRUE(qrntest::encode([&](XDR *x) { return xdr_authRecord(x, &a, &h); }, &out));
    // In order: uid 500 (0x1F4), a zero word, the text as length 3 plus "abc" and one pad byte, an
    // enum 0, then 8 and two ints of 4 bytes each. The last word is 1 although the record's
    // options field was left at 0.
    const Bytes want =
        hex("000001F4 00000000 00000003 61626300 00000000 00000008 00000000 00000001");
    EXPECT_EQ(out, want);
    EXPECT_EQ(qrntest::pythonXdr("p.pack_int(500); p.pack_int(0); p.pack_string(b'abc');"
                                 "p.pack_enum(0); p.pack_int(8); p.pack_int(0); p.pack_int(1)"),
              want);
    // The size function promises an upper bound, not the exact length, hence "at least" here and
    // in the other size checks.
    EXPECT_GE(xdrsize_authRecord(&a), static_cast<int>(out.size()));

    authRecord back{};
    ASSERT_TRUE(qrntest::decode(out, [&](XDR *x) { return xdr_authRecord(x, &back, &h); }));
    EXPECT_STREQ(back.user, "abc");
    EXPECT_EQ(back.options, 1);
    // Under header version 5 the trailing 1 is not taken as options: the decoder stores -1,
    // overwriting the 1 left by the previous decode.
    QRNHeader old = version(5);
    ASSERT_TRUE(qrntest::decode(out, [&](XDR *x) { return xdr_authRecord(x, &back, &old); }));
    EXPECT_EQ(back.options, -1);
}

TEST(SharedCodecs, AuthRecordWithDataRoundTripsAndFrees) {
    // Zero-initialised, so the 40 bytes written to user below are still followed by a terminator.
    authRecord a{};
    a.kind = 3;
    std::memset(a.user, 'u', 40);  // 40 characters stay legal
    char data[] = "proof";
    a.kvauthData = {5, data};
    QRNHeader h = version(34);
    Bytes out;
    ASSERT_TRUE(qrntest::encode([&](XDR *x) { return xdr_authRecord(x, &a, &h); }, &out));
    EXPECT_GE(xdrsize_authRecord(&a), static_cast<int>(out.size()));
    authRecord back;
    // Filling the target with 0x7F makes stale content visible: the decoder has to set the fields
    // itself and must not use the old data pointer, which is garbage here.
    std::memset(&back, 0x7F, sizeof back);
    ASSERT_TRUE(qrntest::decode(out, [&](XDR *x) { return xdr_authRecord(x, &back, &h); }));
    EXPECT_EQ(std::string(back.user), std::string(40, 'u'));
    EXPECT_EQ(back.kind, 3);
    ASSERT_EQ(back.kvauthData.len, 5);
    // The length is 5, yet the data compares as a C string, so the decoder must add a terminator
    // beyond the counted bytes.
    EXPECT_STREQ(back.kvauthData.data, "proof");
    EXPECT_TRUE(qrntest::freeMode([&](XDR *x) { return xdr_authRecord(x, &back, &h); }));
    EXPECT_EQ(back.kvauthData.data, nullptr);
    // A 41-character user or a data length beyond the bytes present fails.
    Bytes longUser = hex("00000000 00000000 00000029");
    // 0x29 is 41, and XDR pads text to a multiple of four, so 44 bytes follow. The stream is
    // therefore complete up to the text's end, and the length itself is what must be refused.
    longUser.insert(longUser.end(), 44, 'u');
    EXPECT_FALSE(qrntest::decode(longUser, [&](XDR *x) { return xdr_authRecord(x, &back, &h); }));
    EXPECT_FALSE(qrntest::decode(hex("00000000 00000000 00000000 00000003 7FFFFFFF 61"),
                                 [&](XDR *x) { return xdr_authRecord(x, &back, &h); }));
}

// Covers the process and group arrays of jRusage1, the version step between 33 and 34, and the
// release of both arrays.
TEST(SharedCodecs, JRusageVersions) {
    jRusagePid pid{5, 6, 7, 8};
    std::int32_t pg = 9;
    jRusage ru{};
    ru.mem = 1;
    ru.swap = 2;
    ru.utime = 3;
    ru.stime = 4;
    ru.npids = 1;
    ru.pidInfo = &pid;
    ru.npgids = 1;
    ru.pgid = &pg;
    Bytes out;
    QRNHeader h = version(34);
    ASSERT_TRUE(qrntest::encode([&](XDR *x) { return xdr_jRusage1(x, &ru, &h); }, &out));
    // Each array element is preceded by its size including that size word: 0x14 is 20, four ints
    // of 4 bytes plus 4, and 8 is one int plus 4. The two final zero words are the high halves of
    // utime and stime.
    const Bytes want =
        hex("00000001 00000002 00000003 00000004 00000001 00000014 00000005 00000006"
            "00000007 00000008 00000001 00000008 00000009 00000000 00000000");
    EXPECT_EQ(out, want);
    QRNHeader v33 = version(33);
    ASSERT_TRUE(qrntest::encode([&](XDR *x) { return xdr_jRusage1(x, &ru, &v33); }, &out));
    // Header version 33 drops only the two high halves, 8 bytes at the end; everything before them
    // is unchanged.
    EXPECT_EQ(out, Bytes(want.begin(), want.end() - 8));

    jRusage back{};
    ASSERT_TRUE(qrntest::decode(want, [&](XDR *x) { return xdr_jRusage1(x, &back, &h); }));
    ASSERT_EQ(back.npids, 1);
    // jobid is the fourth int of a process entry, so reading 8 here also proves the order of the
    // fields.
    EXPECT_EQ(back.pidInfo[0].jobid, 8);
    EXPECT_EQ(back.pgid[0], 9);
    EXPECT_TRUE(qrntest::freeMode([&](XDR *x) { return xdr_jRusage1(x, &back, &h); }));
    EXPECT_EQ(back.pidInfo, nullptr);

    // Hostile counts fail before allocating, and a truncated stream leaks nothing.
    for (const char *bytes : {"00000001 00000002 00000003 00000004 FFFFFFFF",
                              "00000001 00000002 00000003 00000004 10000000",
                              "00000001 00000002 00000003 00000004 00000001 00000014 00000005"})
        EXPECT_FALSE(qrntest::decode(hex(bytes), [&](XDR *x) {
            return xdr_jRusage1(x, &back, &h);
        })) << bytes;
    // After a failed decode the count must be 0 along with the null pointer; a count left at 1
    // would make a later free or loop walk a null array. The third input reaches this state after
    // the array's first entry was begun.
    EXPECT_EQ(back.pidInfo, nullptr);
    EXPECT_EQ(back.npids, 0);
}

// Holds the header at 34 and varies the client version, to show which fields the client limit
// removes from jRusage2. Then checks that jRusage3 has the same tail without the thread count.
TEST(SharedCodecs, JRusageGatesByClientVersion) {
    jRusage ru{};
    ru.energy = 1.5f;
    QRNHeader h = version(34);
    struct Case {
        int client;
        std::size_t size;
    };
    // Without processes jRusage1 is 24 bytes, 32 with the high halves (client 34 or later); the
    // int adds 4, energy 4, counters 32.
    for (Case c : {Case{-1, 72}, Case{27, 28}, Case{28, 32}, Case{33, 64}}) {
        setXdrClientVersion(c.client);
        Bytes out;
        ASSERT_TRUE(qrntest::encode([&](XDR *x) { return xdr_jRusage2(x, &ru, &h); }, &out));
        EXPECT_EQ(out.size(), c.size) << c.client;
        EXPECT_GE(xdrsize_jRusage(&ru), static_cast<int>(out.size()));
    }
    // The client version persists between calls, so it has to go back to -1 before the jRusage3
    // check and the tests that run later in this process.
    setXdrClientVersion(-1);
    Bytes out;
    ASSERT_TRUE(qrntest::encode([&](XDR *x) { return xdr_jRusage3(x, &ru, &h); }, &out));
    // 32 bytes of jRusage1, 4 of energy and 32 of counters; there is no thread count, so energy
    // starts at offset 32. 0x3FC00000 is 1.5 as a float.
    EXPECT_EQ(out.size(), 68u);
    EXPECT_EQ(Bytes(out.begin() + 32, out.begin() + 36), hex("3FC00000"));
    // With flags bit 2 the decoder reads energy and counters but keeps zeros.
    QRNHeader flagged = version(34);
    // Value 4 is bit 2. The decoder still has to consume the words, or anything after them in a
    // message would be read from the wrong place.
    flagged.flags = 4;
    jRusage back{};
    ASSERT_TRUE(qrntest::decode(out, [&](XDR *x) { return xdr_jRusage3(x, &back, &flagged); }));
    EXPECT_EQ(back.energy, 0.0f);
    ASSERT_TRUE(qrntest::decode(out, [&](XDR *x) { return xdr_jRusage3(x, &back, &h); }));
    EXPECT_EQ(back.energy, 1.5f);
}

// The extension exists on the wire from header version 30. It holds a double, a counter count and
// the counters.
TEST(SharedCodecs, JRusageExtension) {
    jRusageExtension ext{};
    ext.power = 2.0;
    QRNHeader h = version(30);
    Bytes out;
    ASSERT_TRUE(qrntest::encode([&](XDR *x) { return xdr_jRusageExtension(x, &ext, &h); }, &out));
    // 8 bytes of power, 4 of count and five doubles make 52. The count is sent as 5 even though
    // the record's own nHwCounters is 0.
    EXPECT_EQ(out.size(), 52u);
    EXPECT_EQ(Bytes(out.begin() + 8, out.begin() + 12), hex("00000005"));
    QRNHeader v29 = version(29);
    ASSERT_TRUE(qrntest::encode([&](XDR *x) { return xdr_jRusageExtension(x, &ext, &v29); }, &out));
    // The encode succeeds and writes nothing at version 29; an empty result also shows that the
    // helper replaces what out held before.
    EXPECT_TRUE(out.empty());
    jRusageExtension back{};
    // A count of 6 is refused, since the encoder's count is 5.
    EXPECT_FALSE(qrntest::decode(hex("4000000000000000 00000006"),
                                 [&](XDR *x) { return xdr_jRusageExtension(x, &back, &h); }));
    // A message from before the extension decodes as none, whatever the record held.
    back.power = 7.0;
    back.nHwCounters = 99;
    ASSERT_TRUE(
        qrntest::decode(Bytes{}, [&](XDR *x) { return xdr_jRusageExtension(x, &back, &v29); }));
    EXPECT_EQ(back.power, 0.0);
    EXPECT_EQ(back.nHwCounters, 0);
}

// Contrasts two 64-bit layouts and checks narrowing, the version-gated high half of a time, and a
// port that is already in network order.
TEST(SharedCodecs, NumbersAndTimeHalves) {
    std::int64_t v = 0x1122334455667788;
    Bytes out;
    ASSERT_TRUE(qrntest::encode([&](XDR *x) { return xdr_int64(x, &v); }, &out));
    // xdr_int64 sends the low 32 bits first, the reverse of the standard XDR hyper order.
    // xdr_intAs64 below sends the high half first, so the two cannot be swapped for each other.
    EXPECT_EQ(out, hex("55667788 11223344"));
    std::int32_t i = -2;
    ASSERT_TRUE(qrntest::encode([&](XDR *x) { return xdr_intAs64(x, &i); }, &out));
    // -2 is sign-extended to 64 bits, so the high word is all ones.
    EXPECT_EQ(out, hex("FFFFFFFF FFFFFFFE"));
    ASSERT_TRUE(
        qrntest::decode(hex("00000000 80000000"), [&](XDR *x) { return xdr_intAs64(x, &i); }));
    // 0x80000000 is 2147483648, one more than an int32 can hold, and is clamped to the maximum
    // rather than wrapping to a negative number. The next input clamps to the minimum in the same
    // way.
    EXPECT_EQ(i, 2147483647);
    ASSERT_TRUE(
        qrntest::decode(hex("FFFFFFFE 00000000"), [&](XDR *x) { return xdr_intAs64(x, &i); }));
    EXPECT_EQ(i, INT32_MIN);

    struct Case {
        std::time_t t;
        int hdr;
        const char *bytes;
    };
    // A time of -1 keeps an all-ones high half so that it is still -1 on the other side, whereas
    // -5 gets a high half of 0. At header version 33 no word is written at all.
    for (Case c : {Case{-1, 34, "FFFFFFFF"}, Case{-5, 34, "00000000"}, Case{-1, 33, ""}}) {
        QRNHeader h = version(c.hdr);
        ASSERT_TRUE(
            qrntest::encode([&](XDR *x) { return xdr_rusage_time_high_half(x, &c.t, &h); }, &out));
        EXPECT_EQ(out, hex(c.bytes)) << c.t << " " << c.hdr;
    }
    std::uint16_t port = htons(6881);
    ASSERT_TRUE(qrntest::encode([&](XDR *x) { return xdr_portNumber(x, &port); }, &out));
    // 6881 is 0x1AE1. The two stored bytes come first and two zero bytes fill the word, unlike an
    // XDR int, which would put the value in the low half.
    EXPECT_EQ(out, hex("1AE10000"));
}

// Checks the set's wire form and its capacity, then how a string too long for its own field moves
// into the set.
TEST(SharedCodecs, VarStringSetBoundsAndLongStrings) {
    VarStringSet set{};
    ASSERT_TRUE(add_VarStringSet(&set, 33, "x"));
    Bytes out;
    ASSERT_TRUE(qrntest::encode([&](XDR *x) { return xdr_VarStringSet(x, &set); }, &out));
    EXPECT_EQ(out, hex("00000001 00000021 00000001 78000000"));
    // One entry is already present, so this loop brings the set to VAR_STRING_SET_MAX and the next
    // add must fail. If the maximum is above 33, key 33 comes round again, and the add must accept
    // the repeated key.
    for (int k = 1; k < VAR_STRING_SET_MAX; ++k) ASSERT_TRUE(add_VarStringSet(&set, k, "v"));
    EXPECT_FALSE(add_VarStringSet(&set, 41, "v"));
    free_VarStringSet(&set);
    VarStringSet back{};
    // A count of 41, a count of -1, and a count of 2 with only one entry behind it.
    for (const char *bytes : {"00000029", "FFFFFFFF", "00000002 00000001 00000001 78000000"})
        EXPECT_FALSE(qrntest::decode(hex(bytes), [&](XDR *x) {
            return xdr_VarStringSet(x, &back);
        })) << bytes;

    std::string longText(300, 'L');
    char *s = longText.data();
    ASSERT_TRUE(qrntest::encode([&](XDR *x) { return xdr_longer_string(x, &s, &set, 7); }, &out));
    // The field itself carries an empty string; the 300 characters are now in the set under key 7.
    // The caller must send that set too, or the value does not reach the reader.
    EXPECT_EQ(out, hex("00000000"));
    // A count of 1 also shows that free_VarStringSet left the set empty and reusable.
    ASSERT_EQ(set.count, 1);
    EXPECT_EQ(set.pairs[0].key, 7);
    EXPECT_EQ(std::string(set.pairs[0].string), longText);
    free_VarStringSet(&set);
}

// A string request is a string followed by a VarStringSet when the header version allows it, and
// the decoder puts a long value back from the set.
TEST(SharedCodecs, StringRequest) {
    QRNHeader h = version(34);
    char abc[] = "abc";
    char *s = abc;
    Bytes out;
    ASSERT_TRUE(qrntest::encode([&](XDR *x) { return xdr_stringRequest(x, &s, &h); }, &out));
    // The last word is the count of an empty set, which is present even when the string was short
    // enough for its own field.
    EXPECT_EQ(out, hex("00000003 61626300 00000000"));

    std::string longText(600, 'q');
    s = longText.data();
    ASSERT_TRUE(qrntest::encode([&](XDR *x) { return xdr_stringRequest(x, &s, &h); }, &out));
    char *back = nullptr;
    ASSERT_TRUE(qrntest::decode(out, [&](XDR *x) { return xdr_stringRequest(x, &back, &h); }));
    EXPECT_EQ(std::string(back), longText);
    EXPECT_TRUE(qrntest::freeMode([&](XDR *x) { return xdr_stringRequest(x, &back, &h); }));
    // Without the set the long value would be lost: the encode fails instead.
    QRNHeader v33 = version(33);
    EXPECT_FALSE(qrntest::encode([&](XDR *x) { return xdr_stringRequest(x, &s, &v33); }, &out));
}

// Checks the length limits of ktext, of caller-supplied buffers and of string arrays, with the
// exact diagnostics that ktext prints.
TEST(SharedCodecs, KtextAndBoundedStrings) {
    ktext kt{};
    ASSERT_TRUE(qrntest::decode(hex("00000002 41420000 00000007"),
                                [&](XDR *x) { return xdr_ktext(x, &kt); }));
    EXPECT_EQ(kt.length, 2);
    // The stream holds 7 in this place: the word is read, but the field comes out as 0.
    EXPECT_EQ(kt.mbz, 0);
    // Googletest allows one stderr capture at a time, so each one is closed by GetCapturedStderr
    // before the next begins.
    testing::internal::CaptureStderr();
    EXPECT_FALSE(qrntest::decode(hex("000004E3"), [&](XDR *x) { return xdr_ktext(x, &kt); }));
    // 0x4E3 is 1251; the refused length appears in the message.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "xdr_ktext: failed length 1251\n");
    testing::internal::CaptureStderr();  // bytes missing behind a legal length
    EXPECT_FALSE(
        qrntest::decode(hex("00000008 41424344"), [&](XDR *x) { return xdr_ktext(x, &kt); }));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "xdr_ktext: failed length 8\n");
    testing::internal::CaptureStderr();  // a length word that cannot be read at all
    // The message prints the field, and an unreadable length word leaves it as it was, so
    // presetting 3 makes the output predictable.
    kt.length = 3;
    EXPECT_FALSE(qrntest::decode(hex("0000"), [&](XDR *x) { return xdr_ktext(x, &kt); }));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "xdr_ktext: failed length 3\n");

    char buf[8];
    // A maximum of 8 in an 8-byte buffer leaves no room for the terminator, so even a
    // one-character text is refused. With 7, the longest text and its terminator fill the buffer
    // exactly.
    boundedString bs{buf, sizeof buf, 8};
    EXPECT_FALSE(qrntest::decode(hex("00000001 41000000"),
                                 [&](XDR *x) { return xdr_boundedString(x, &bs); }));
    bs.maximum = 7;
    ASSERT_TRUE(qrntest::decode(hex("00000007 41424344 45464700"),
                                [&](XDR *x) { return xdr_boundedString(x, &bs); }));
    EXPECT_STREQ(buf, "ABCDEFG");
    char *arr[2] = {nullptr, nullptr};
    EXPECT_FALSE(qrntest::decode(hex("00000001 41000000"),
                                 [&](XDR *x) { return xdr_stringArray(x, arr, 1040, 1); }));
    // The first text decodes, then the second announces 0x100 = 256 characters against a limit of
    // 10. The entry already allocated has to be released and set to null.
    EXPECT_FALSE(qrntest::decode(hex("00000001 41000000 00000100"),
                                 [&](XDR *x) { return xdr_stringArray(x, arr, 10, 2); }));
    EXPECT_EQ(arr[0], nullptr);
}

// The flag bits say which optional strings are on the wire, so they must agree with the pointers
// before anything is written.
TEST(SharedCodecs, FlaggedStringsClearStaleBits) {
    char a[] = "a", b[] = "b";
    flaggedStringEntry e{3, a, nullptr, b};  // bit 0 is stale
    flaggedStringList list{1, nullptr, &e};
    QRNHeader h = version(34);
    Bytes out;
    ASSERT_TRUE(qrntest::encode([&](XDR *x) { return xdr_flaggedStringList(x, &list, &h); }, &out));
    // Encoding changes the caller's entry: 3 becomes 2 because bit 0 announces optString1, which
    // is null. If the bit stayed, the reader would look for a string that was never sent.
    EXPECT_EQ(e.flags, 2);
    EXPECT_GE(xdrsize_flaggedStringList(&list), static_cast<int>(out.size()));
    flaggedStringList back{};
    ASSERT_TRUE(qrntest::decode(out, [&](XDR *x) { return xdr_flaggedStringList(x, &back, &h); }));
    ASSERT_EQ(back.count, 1);
    EXPECT_STREQ(back.entries[0].optString2, "b");
    EXPECT_EQ(back.entries[0].optString1, nullptr);
    EXPECT_TRUE(qrntest::freeMode([&](XDR *x) { return xdr_flaggedStringList(x, &back, &h); }));
    // Truncated in the entry: everything decoded so far is released (ASan checks).
    EXPECT_FALSE(qrntest::decode(Bytes(out.begin(), out.end() - 4),
                                 [&](XDR *x) { return xdr_flaggedStringList(x, &back, &h); }));
    flaggedStringList empty{0, nullptr, nullptr};
    ASSERT_TRUE(
        qrntest::encode([&](XDR *x) { return xdr_flaggedStringList(x, &empty, &h); }, &out));
    EXPECT_GE(xdrsize_flaggedStringList(&empty), static_cast<int>(out.size()));
}

// Both records are decoded before either is checked. If the decoder kept shortText in storage
// common to both, the first record would read "second" here.
TEST(SharedCodecs, FourIntTextRecordsKeepTheirOwnText) {
    fourIntTextRecord r{};
    std::strcpy(r.shortText, "first");
    char v[] = "var";
    r.varText = v;
    QRNHeader h = version(34);
    Bytes one, two;
    ASSERT_TRUE(qrntest::encode([&](XDR *x) { return xdr_fourIntTextRecord(x, &r, &h); }, &one));
    std::strcpy(r.shortText, "second");
    ASSERT_TRUE(qrntest::encode([&](XDR *x) { return xdr_fourIntTextRecord(x, &r, &h); }, &two));
    fourIntTextRecord a{}, b{};
    ASSERT_TRUE(qrntest::decode(one, [&](XDR *x) { return xdr_fourIntTextRecord(x, &a, &h); }));
    ASSERT_TRUE(qrntest::decode(two, [&](XDR *x) { return xdr_fourIntTextRecord(x, &b, &h); }));
    EXPECT_STREQ(a.shortText, "first");
    EXPECT_STREQ(b.shortText, "second");
    // xdr_freeRecord takes the record as a void pointer, so a lambda without captures adapts the
    // typed codec to that signature.
    xdr_freeRecord(
        [](XDR *x, void *p, QRNHeader *hh) {
            return xdr_fourIntTextRecord(x, static_cast<fourIntTextRecord *>(p), hh);
        },
        &a, &h);
    xdr_freeRecord(
        [](XDR *x, void *p, QRNHeader *hh) {
            return xdr_fourIntTextRecord(x, static_cast<fourIntTextRecord *>(p), hh);
        },
        &b, &h);
    EXPECT_EQ(a.varText, nullptr);
}

// Runs the small codecs through encode, decode and, where they allocate, free, including their
// length limits and null inputs.
TEST(SharedCodecs, SmallRecordsRoundTripInEveryMode) {
    QRNHeader h = version(34);
    // shortFieldsRecord: every field an XDR int, the reserved word sent as 0.
    shortFieldsRecord s{-7, 65535, 2, -3, 4, -5, 99, {1, 2, 3, 4}};
    Bytes out;
    ASSERT_TRUE(qrntest::encode([&](XDR *x) { return xdr_shortFieldsRecord(x, &s); }, &out));
    EXPECT_EQ(out, qrntest::pythonXdr("for v in (-7, 65535, 2, -3, 4, -5, 0, 1, 2, 3, 4): "
                                      "p.pack_int(v)"));
    shortFieldsRecord sb{};
    ASSERT_TRUE(qrntest::decode(out, [&](XDR *x) { return xdr_shortFieldsRecord(x, &sb); }));
    EXPECT_EQ(sb.u16a, 65535);
    EXPECT_EQ(sb.s16c, -5);
    EXPECT_EQ(sb.reserved, 0);
    EXPECT_EQ(sb.ints[3], 4);

    // Counted and password bytes.
    char pw[66];
    std::memset(pw, 'p', sizeof pw);
    // 65 bytes is the longest password accepted. The buffer has 66, so the refused length below
    // still describes real memory.
    lenData ld{65, pw};
    ASSERT_TRUE(qrntest::encode([&](XDR *x) { return xdr_passwdBytes(x, &ld); }, &out));
    lenData lb{};
    ASSERT_TRUE(qrntest::decode(out, [&](XDR *x) { return xdr_passwdBytes(x, &lb); }));
    EXPECT_EQ(lb.len, 65);
    EXPECT_EQ(std::memcmp(lb.data, pw, 65), 0);
    EXPECT_TRUE(qrntest::freeMode([&](XDR *x) { return xdr_passwdBytes(x, &lb); }));
    EXPECT_EQ(lb.data, nullptr);
    ld.len = 66;
    EXPECT_FALSE(qrntest::encode([&](XDR *x) { return xdr_passwdBytes(x, &ld); }, &out));
    lenData empty{0, nullptr};
    ASSERT_TRUE(qrntest::encode([&](XDR *x) { return xdr_countedBytes(x, &empty); }, &out));
    EXPECT_EQ(out, hex("00000000"));
    ASSERT_TRUE(qrntest::decode(out, [&](XDR *x) { return xdr_countedBytes(x, &lb); }));
    // A zero length decodes to a null pointer instead of an empty allocation.
    EXPECT_EQ(lb.data, nullptr);

    // Address bytes stay as stored.
    std::uint32_t addr = htonl(0x7F000001);
    ASSERT_TRUE(qrntest::encode([&](XDR *x) { return xdr_ipv4Addr(x, &addr); }, &out));
    EXPECT_EQ(out, hex("7F000001"));

    // Any-length and optional texts.
    char *nullText = nullptr;
    // The two codecs differ on null: xdr_var_string refuses it, while xdr_optionalString sends it
    // as a zero-length string.
    EXPECT_FALSE(qrntest::encode([&](XDR *x) { return xdr_var_string(x, &nullText); }, &out));
    ASSERT_TRUE(qrntest::encode([&](XDR *x) { return xdr_optionalString(x, &nullText); }, &out));
    EXPECT_EQ(out, hex("00000000"));
    char *text = nullptr;
    EXPECT_FALSE(
        qrntest::decode(hex("00000005 6162"), [&](XDR *x) { return xdr_var_string(x, &text); }));
    EXPECT_EQ(text, nullptr);
    ASSERT_TRUE(qrntest::decode(hex("00000002 61620000"),
                                [&](XDR *x) { return xdr_var_string2_(x, &text); }));
    EXPECT_STREQ(text, "ab");
    // Text decoded by xdr_var_string2_ can be released through xdr_var_string.
    EXPECT_TRUE(qrntest::freeMode([&](XDR *x) { return xdr_var_string(x, &text); }));

    // Arrays of texts.
    char a[] = "one", b[] = "two";
    char *arr[2] = {a, b};
    ASSERT_TRUE(qrntest::encode([&](XDR *x) { return xdr_stringArray(x, arr, 8, 2); }, &out));
    char *back[2] = {nullptr, nullptr};
    ASSERT_TRUE(qrntest::decode(out, [&](XDR *x) { return xdr_stringArray(x, back, 8, 2); }));
    EXPECT_STREQ(back[1], "two");
    EXPECT_TRUE(qrntest::freeMode([&](XDR *x) { return xdr_stringArray(x, back, 8, 2); }));

    // The 19 doubles of a resource-usage record, and four ints.
    rusageRec r;
    initRusageRec(&r);
    r.ru_utime = 1.5;
    ASSERT_TRUE(qrntest::encode([&](XDR *x) { return xdr_rusageRec(x, &r); }, &out));
    EXPECT_EQ(out.size(), 152u);
    // 19 doubles of 8 bytes give 152. The first is 1.5 and the second is -1.0, the value
    // initRusageRec left in a field the test did not set.
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 16), hex("3FF8000000000000 BFF0000000000000"));
    std::int32_t four[4] = {1, -1, 2, -2};
    ASSERT_TRUE(qrntest::encode([&](XDR *x) { return xdr_fourInts(x, four); }, &out));
    EXPECT_EQ(out, qrntest::pythonXdr("for v in (1, -1, 2, -2): p.pack_int(v)"));
    (void)h;
}

// Checks a fixed-buffer string whose long value travels in a set that follows the field, so the
// receiver needs no larger field.
TEST(SharedCodecs, LongStringField) {
    char buf[400];
    std::memset(buf, 'z', 300);
    buf[300] = '\0';
    boundedString bs{buf, sizeof buf, 399};
    QRNHeader h = version(34);
    Bytes out;
    ASSERT_TRUE(qrntest::encode([&](XDR *x) { return xdr_longStringField(x, &bs, &h); }, &out));
    // An empty string, a set count of 1, then key 0x14 = 20, under which the 300 characters are
    // stored.
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 12), hex("00000000 00000001 00000014"));
    char into[400] = "stale";
    boundedString ib{into, sizeof into, 399};
    ASSERT_TRUE(qrntest::decode(out, [&](XDR *x) { return xdr_longStringField(x, &ib, &h); }));
    EXPECT_EQ(std::string(into), std::string(300, 'z'));
    // Before version 17 the set cannot travel: the long value is refused, a short one goes.
    QRNHeader v16 = version(16);
    EXPECT_FALSE(qrntest::encode([&](XDR *x) { return xdr_longStringField(x, &bs, &v16); }, &out));
    // Shortens the same buffer to 10 characters. The result is the length, ten 0x7A bytes and two
    // pad bytes, with no set count after them.
    buf[10] = '\0';
    ASSERT_TRUE(qrntest::encode([&](XDR *x) { return xdr_longStringField(x, &bs, &v16); }, &out));
    EXPECT_EQ(out, hex("0000000A 7A7A7A7A 7A7A7A7A 7A7A0000"));
}

// Fills the fields with distinct values so that two swapped words would show up against Python's
// packer.
TEST(SharedCodecs, JRusageMatchesAnIndependentEncoder) {
    jRusagePid pid{5, 6, 7, 8};
    std::int32_t pg = 9;
    jRusage ru{};
    ru.mem = 1;
    ru.swap = 2;
    ru.utime = -1;
    ru.stime = 4;
    ru.npids = 1;
    ru.pidInfo = &pid;
    ru.npgids = 1;
    ru.pgid = &pg;
    ru.nthreads = 3;
    ru.energy = 1.5f;
    ru.hwCounters[0] = 2.0;
    QRNHeader h = version(34);
    Bytes out;
    ASSERT_TRUE(qrntest::encode([&](XDR *x) { return xdr_jRusage2(x, &ru, &h); }, &out));
    EXPECT_EQ(out,
              qrntest::pythonXdr(
                  "for v in (1, 2, -1, 4, 1, 20, 5, 6, 7, 8, 1, 8, 9, -1, 0, 3): p.pack_int(v)\n"
                  "p.pack_float(1.5)\nfor d in (2.0, 0.0, 0.0, 0.0): p.pack_double(d)"));
    EXPECT_GE(xdrsize_jRusage(&ru), static_cast<int>(out.size()));
    // jRusage3 lacks the 4-byte thread count, so its bound is compared with the jRusage2 length
    // less 4.
    EXPECT_GE(xdrsize_jRusage3(&ru), static_cast<int>(out.size()) - 4);
}

// Each input stops or goes wrong at a different field, and the log must name that field.
TEST(SharedCodecs, JRusage3NamesTheFieldThatFailed) {
    char prog[] = "xdrtest";
    qn_initlog(prog, nullptr, 1, "LOG_ERR");
    QRNHeader h = version(34);
    jRusage back{};
    // The first input ends after mem, the second has npids -1, and the third holds the 32 bytes of
    // an empty jRusage1 with its high halves, so energy is the next word missing.
    const struct {
        const char *bytes;
        const char *line;
    } cases[] = {
        {"00000001", "xdr_jRusage3: xdr_int(swap) failed."},
        {"00000001 00000002 00000003 00000004 FFFFFFFF", "xdr_jRusage3: xdr_int(npids) failed."},
        {"00000001 00000002 00000003 00000004 00000000 00000000 00000000 00000000",
         "xdr_jRusage3: xdr_float(energy) failed."},
    };
    for (const auto &c : cases) {
        testing::internal::CaptureStderr();
        EXPECT_FALSE(
            qrntest::decode(hex(c.bytes), [&](XDR *x) { return xdr_jRusage3(x, &back, &h); }));
        const std::string err = testing::internal::GetCapturedStderr();
        // Searches for the message inside the captured text, so whatever the logger puts around it
        // does not matter.
        EXPECT_NE(err.find(c.line), std::string::npos) << c.bytes << ": " << err;
        EXPECT_EQ(back.pidInfo, nullptr);
    }
}

// The targets are preset to 55, so a decoder that merely skipped an absent field would leave the
// old value and fail.
TEST(SharedCodecs, FieldsAnOlderMessageLacksDecodeAsZero) {
    // jRusage2 at version 12: no thread count.
    jRusage ru{};
    ru.nthreads = 77;
    QRNHeader v12 = version(12);
    Bytes out;
    ASSERT_TRUE(qrntest::encode([&](XDR *x) { return xdr_jRusage2(x, &ru, &v12); }, &out));
    jRusage back{};
    back.nthreads = 55;
    ASSERT_TRUE(qrntest::decode(out, [&](XDR *x) { return xdr_jRusage2(x, &back, &v12); }));
    EXPECT_EQ(back.nthreads, 0);
    EXPECT_TRUE(qrntest::freeMode([&](XDR *x) { return xdr_jRusage2(x, &back, &v12); }));

    // fourIntTextRecord at version 33: no last int.
    fourIntTextRecord r{};
    char v[] = "var";
    r.varText = v;
    r.extra = 9;
    QRNHeader v33 = version(33);
    ASSERT_TRUE(qrntest::encode([&](XDR *x) { return xdr_fourIntTextRecord(x, &r, &v33); }, &out));
    fourIntTextRecord a{};
    a.extra = 55;
    ASSERT_TRUE(qrntest::decode(out, [&](XDR *x) { return xdr_fourIntTextRecord(x, &a, &v33); }));
    EXPECT_EQ(a.extra, 0);
    EXPECT_STREQ(a.varText, "var");
    EXPECT_TRUE(qrntest::freeMode([&](XDR *x) { return xdr_fourIntTextRecord(x, &a, &v33); }));
}

// Repeats a decode while allocations are made to fail. A run with a failure must return false and
// set qnerrno; otherwise the text must arrive whole.
TEST(SharedCodecs, AStringThatCannotBeCopiedIsAMemoryFailure) {
    const Bytes one = hex("00000003 61626300");
    qrntest::sweepAllocations([&](qrntest::AllocStep &step) {
        char *text = nullptr;
        // Cleared on each pass so that the 23 checked below can only come from this decode.
        qnerrno = qrn::QNE_NO_ERR;
        Bytes in = one;
        XDR x;
        xdrmem_create(&x, reinterpret_cast<char *>(in.data()), static_cast<u_int>(in.size()),
                      XDR_DECODE);
        // Only the decode runs inside the step; the input copy and the stream are set up before
        // it, outside the allocations under test.
        bool ok = step.run([&] { return xdr_var_string(&x, &text) != 0; });
        xdr_destroy(&x);
        if (step.failed()) {
            EXPECT_FALSE(ok);
            EXPECT_EQ(qnerrno, 23);
        } else {
            EXPECT_TRUE(ok);
            EXPECT_STREQ(text, "abc");
        }
        // Decoded text is owned by the caller and released with free. After a failure text may
        // still be null, which free accepts.
        std::free(text);
    });
    qrntest::sweepAllocations([&](qrntest::AllocStep &step) {
        char *array[1] = {nullptr};
        qnerrno = qrn::QNE_NO_ERR;
        Bytes in = one;
        XDR x;
        xdrmem_create(&x, reinterpret_cast<char *>(in.data()), static_cast<u_int>(in.size()),
                      XDR_DECODE);
        bool ok = step.run([&] { return xdr_stringArray(&x, array, 10, 1) != 0; });
        xdr_destroy(&x);
        if (step.failed()) {
            EXPECT_FALSE(ok);
            EXPECT_EQ(qnerrno, 23);
        } else {
            EXPECT_TRUE(ok);
            EXPECT_STREQ(array[0], "abc");
        }
        std::free(array[0]);
    });
}

// A count of 2 promises elements that a null array cannot supply, so the encoder has to return
// false rather than read through the pointer.
TEST(SharedCodecs, APairListWithANullArrayAndACountIsNotEncoded) {
    kvPairList list{2, nullptr};
    Bytes out;
    EXPECT_FALSE(
        qrntest::encode([&](XDR *x) { return xdr_keyValuePairs(x, &list, nullptr); }, &out));
}
