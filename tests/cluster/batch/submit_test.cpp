/*
 * Checks how a submit request and the records nested in it are turned into XDR bytes and back.
 * Most tests fill a request with sample values, encode it, and decode the bytes into a zeroed one,
 * at the current version or an older one; expected bytes come from hex text or from Python's
 * packer, independent of the code under test. Texts too long for their inline place travel in a
 * set of key and text pairs, and the decoder puts them back into their fields. Decoding releases
 * what a record held before, so records must start zeroed, can be reused, and stay usable after a
 * failed decode.
 */
#include "cluster/submit.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/log.h"
#include "tests/cluster/batch/batch_util.h"
#include "tests/net/xdr/xdr_util.h"

using namespace qrn;
using qrntest::Bytes;
using qrntest::hex;
using qrntest::version;

namespace {

// Meant for requests that must encode: a failure is reported here, yet the function still returns,
// since it has a result to give. Tests that expect a refusal call qrntest::encode directly.
Bytes encodeRequest(submitReq *r, int v = 34) {
    QRNHeader h = version(v);
    Bytes out;
    EXPECT_TRUE(qrntest::encode([&](XDR *x) { return xdr_submitReq(x, r, &h); }, &out));
    return out;
}

// Only the result is passed on, not how many bytes were read, so a decode at an old version can
// succeed with later fields left unread in the input.
bool decodeRequest(const Bytes &in, submitReq *r, int v = 34) {
    QRNHeader h = version(v);
    return qrntest::decode(in, [&](XDR *x) { return xdr_submitReq(x, r, &h); });
}

// Owns all memory its request points to. Zeroing matters because the first decode frees what the
// record holds, and garbage pointers would be freed too. A test may call freeRequest earlier, as a
// second free does nothing. Do not copy one, since both would release the same memory.
struct Request {
    submitReq r;
    Request() { std::memset(static_cast<void *>(&r), 0, sizeof r); }
    ~Request() { qrntest::freeRequest(&r); }
};

// The word offset of a pair {key, text} in an encoding (the set's pairs are the only place where
// such a key word stands right before that text's length).
std::size_t findPair(const Bytes &b, int key, std::size_t len) {
    // XDR keeps everything on 4-byte boundaries, so stepping by words is enough, and i + 8 keeps
    // both words inside the buffer. The result is the offset of the key word, whose lowest byte is
    // at offset + 3; a test uses that to patch the key.
    for (std::size_t i = 0; i + 8 <= b.size(); i += 4) {
        const auto word = [&](std::size_t at) {
            // The bytes are widened to unsigned 32 bits before shifting, so a top byte of 0x80 or
            // more does not overflow a signed int.
            return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) |
                   (std::uint32_t{b[at + 2]} << 8) | b[at + 3];
        };
        if (word(i) == static_cast<std::uint32_t>(key) && word(i + 4) == len) return i;
    }
    return std::string::npos;
}

}  // namespace

TEST(SubmitReq, FullRecordMatchesTheFieldTableAndRoundTrips) {
    Request in;
    qrntest::fillRequest(&in.r);
    const Bytes out = encodeRequest(&in.r);
    ASSERT_EQ(out, qrntest::pythonXdr(qrntest::pythonRequest()));

    Request back;
    ASSERT_TRUE(decodeRequest(out, &back.r));
    const submitReq &b = back.r;
    EXPECT_EQ(b.options, 0x80000001u);
    EXPECT_EQ(b.options3, 0x02080003);  // both bits kept at version 34
    EXPECT_STREQ(b.f4, "f4");
    ASSERT_EQ(b.numF7, 2);
    EXPECT_STREQ(b.f7[1], "f7b");
    EXPECT_EQ(b.f9[11], 101);
    EXPECT_STREQ(b.f17, "f17");
    EXPECT_STREQ(b.f25, "f25");
    ASSERT_EQ(b.numF28, 2);
    EXPECT_STREQ(b.f28[1].textB, "b1");
    EXPECT_EQ(b.f28[1].value, 281);
    EXPECT_EQ(b.f39, 39);
    EXPECT_STREQ(b.f41, "f41");
    EXPECT_EQ(b.f54.len, 5);
    // Six bytes are compared for a length of 5, so the check includes the zero byte that the
    // decoder puts after the data.
    EXPECT_EQ(std::memcmp(b.f54.data, "abcde", 6), 0);
    EXPECT_STREQ(b.f62, "f62");
    EXPECT_STREQ(findValuePair(b.f63, 1007), "kv1007");
    EXPECT_STREQ(findValuePair(b.f63, 1033), "kv1033");
    ASSERT_EQ(b.f58.count, 1);
    EXPECT_EQ(b.f58.entries[0].values[2], 3);
    EXPECT_EQ(b.f73.count, 1);
    EXPECT_STREQ(b.f73.text, "f73");
    ASSERT_NE(b.f75, nullptr);
    EXPECT_STREQ(b.f75->hosts[1], "h2");
    EXPECT_EQ(b.f75->values[1], 752);
    ASSERT_EQ(b.numF77, 1);
    EXPECT_STREQ(b.f77[0].text2, "");  // NULL travels as ""
    // This value has the top bit of its low word set, so a decoder that extended the sign of that
    // word would return a negative number.
    EXPECT_EQ(b.f77[0].value64, std::int64_t{1} << 31);
    EXPECT_EQ(b.f77[0].time, 1077);
    EXPECT_STREQ(b.f78, "f78");
    // The decoded record encodes to the same bytes.
    EXPECT_EQ(encodeRequest(&back.r), out);
}

TEST(SubmitReq, OlderVersionsDecodeWithDefaults) {
    Request in;
    qrntest::fillRequest(&in.r);
    std::free(in.r.f62);
    in.r.f62 = nullptr;  // fields a version 20 writer does not have
    freeValuePairs(&in.r.f63);
    // The bytes are still written as version 34. Only the readers below are told an older version,
    // so they show which fields such a reader takes and which defaults it fills in.
    const Bytes out = encodeRequest(&in.r);

    Request v20;
    ASSERT_TRUE(decodeRequest(out, &v20.r, 20));
    const submitReq &b = v20.r;
    // The sample value is 0x02080003; clearing the two bits for this version leaves 3.
    EXPECT_EQ(b.options3, 0x00000003);  // 0x02000000 and 0x00080000 cleared
    // Before version 21 field 25 comes first.
    EXPECT_STREQ(b.f25, "f17");
    EXPECT_STREQ(b.f17, "f25");
    EXPECT_STREQ(b.f57, "f57");
    EXPECT_EQ(b.f60, 60);
    for (const char *t : {b.f61, b.f62, b.f67, b.f70, b.f71, b.f72, b.f74, b.f78})
        EXPECT_STREQ(t, "");
    EXPECT_STREQ(b.f69, "f33");  // a copy of field 33
    EXPECT_EQ(b.f63, nullptr);
    EXPECT_EQ(b.f64, 0);
    EXPECT_EQ(b.numF66, 0);
    EXPECT_EQ(b.f66, nullptr);
    EXPECT_EQ(b.f68.len, 0);
    EXPECT_EQ(b.f73.count, 0);
    EXPECT_EQ(b.f73.text, nullptr);
    EXPECT_EQ(b.f75, nullptr);
    EXPECT_EQ(b.numF77, 0);

    Request v2;
    ASSERT_TRUE(decodeRequest(out, &v2.r, 2));
    const submitReq &o = v2.r;
    EXPECT_EQ(o.options2, 0);
    EXPECT_EQ(o.options3, 0);
    EXPECT_EQ(o.f38, 0);
    // A version 2 reader does not take field 39 from the message and uses field 11 in its place.
    EXPECT_EQ(o.f39, 11);  // the value of field 11
    // This text stays null, while the other absent texts in the loop below become "". Code that
    // encodes such a request again has to accept the null.
    EXPECT_EQ(o.f41, nullptr);
    for (const char *t : {o.f13, o.f36, o.f37, o.f40, o.f42, o.f43, o.f45, o.f52})
        EXPECT_STREQ(t, "");
    for (int v : {o.f44, o.f48, o.f56, o.f60}) EXPECT_EQ(v, -1);
}

TEST(SubmitReq, LongTextsTravelThroughTheOverflowSet) {
    Request in;
    qrntest::fillRequest(&in.r);
    const std::string f18(256, 'p');  // the longest text field 18 holds
    // Field 18 is an array inside the record, not a pointer, so the text is copied in under its
    // size. It must come back whole below, so the array has room for 256 characters and the
    // terminator.
    std::snprintf(in.r.f18, sizeof in.r.f18, "%s", f18.c_str());
    const std::string f21(300, 'q');
    qrntest::setText(&in.r.f21, f21);
    std::string pairA;
    // Ten pieces of 11 characters and thirty of 12 give 470, which resize then cuts to 400. The
    // spaces matter: the text travels behind "1 ", and the decoder must split at the first space
    // and leave the others alone.
    for (int i = 0; i < 40; ++i) pairA += "word " + std::to_string(i) + " and ";
    pairA.resize(400, 'z');
    qrntest::setText(&in.r.f28[1].textA, pairA);
    // Just 60 characters, yet this text goes to the set too, so the inline limit differs between
    // fields.
    const std::string f42(60, 'r');
    qrntest::setText(&in.r.f42, f42);

    const Bytes out = encodeRequest(&in.r);
    EXPECT_NE(findPair(out, SUBMIT_KEY_F18, 256), std::string::npos);
    EXPECT_NE(findPair(out, SUBMIT_KEY_F21, 300), std::string::npos);
    // The index before the text is the position in the list, here 1 for f28[1], so the pair is 2
    // characters longer than the 400 of the text.
    EXPECT_NE(findPair(out, SUBMIT_KEY_PAIR_A, 402), std::string::npos);  // "1 " + the text
    EXPECT_NE(findPair(out, SUBMIT_KEY_F42, 60), std::string::npos);
    // Inline they are empty: the first list entry's frame is followed by "a0", the second's by "".
    Request back;
    ASSERT_TRUE(decodeRequest(out, &back.r));
    EXPECT_EQ(std::string(back.r.f18), f18);
    EXPECT_EQ(std::string(back.r.f21), f21);
    EXPECT_EQ(std::string(back.r.f28[1].textA), pairA);
    EXPECT_STREQ(back.r.f28[0].textA, "a0");
    EXPECT_EQ(std::string(back.r.f42), f42);
    EXPECT_EQ(encodeRequest(&back.r), out);

    // A 255-character text stays inline.
    qrntest::setText(&in.r.f21, std::string(255, 'q'));
    // Together with the 300 characters above this pins the limit of field 21 from its lower side:
    // 255 characters do not produce a pair.
    EXPECT_EQ(findPair(encodeRequest(&in.r), SUBMIT_KEY_F21, 255), std::string::npos);
}

TEST(SubmitReq, OverflowValuesThatDoNotFitOrDoNotApply) {
    Request in;
    qrntest::fillRequest(&in.r);
    qrntest::setText(&in.r.f4, std::string(300, 's'));
    Bytes out = encodeRequest(&in.r);
    // The offset found here is used for all the cases below: the 300 characters stay the same and
    // just the key in front of them changes.
    const std::size_t at = findPair(out, SUBMIT_KEY_F4, 300);
    ASSERT_NE(at, std::string::npos);

    // Under key 1 the same text is too long for field 18: the decode fails, nothing cut.
    out[at + 3] = SUBMIT_KEY_F18;
    Request back;
    EXPECT_FALSE(decodeRequest(out, &back.r));
    // Under an unknown key it is dropped; field 4 stays as it travelled inline.
    out[at + 3] = 99;
    // The same record is used after the failed decode, so that failure must have left it in a
    // state that a new decode can release.
    ASSERT_TRUE(decodeRequest(out, &back.r));
    EXPECT_STREQ(back.r.f4, "");
    // Under a list-entry key without "<index> " in front, or with an index out of range, too.
    out[at + 3] = SUBMIT_KEY_PAIR_B;
    // The text consists of the letter s alone, so no index can be read from it. Both list entries
    // keep the texts that came inline.
    ASSERT_TRUE(decodeRequest(out, &back.r));
    EXPECT_STREQ(back.r.f28[0].textB, "b0");
    EXPECT_STREQ(back.r.f28[1].textB, "b1");
}

TEST(SubmitReq, KeyValueListIdsAndTheSetCap) {
    Request in;
    qrntest::fillRequest(&in.r);
    // The sample list already has ids 1007 and 1033. Adding 1033 again replaces its text, while
    // 1025 is new, which gives the 3 checked next.
    addValuePair(&in.r.f63, 1033, "replaced");
    addValuePair(&in.r.f63, 1025, "not taken back");
    ASSERT_EQ(in.r.f63->count, 3);
    Request back;
    ASSERT_TRUE(decodeRequest(encodeRequest(&in.r), &back.r));
    EXPECT_STREQ(findValuePair(back.r.f63, 1033), "replaced");
    // The pair with id 1025 is not accepted when the request is decoded, so one fewer comes back
    // than the record held.
    EXPECT_EQ(findValuePair(back.r.f63, 1025), nullptr);
    EXPECT_EQ(back.r.f63->count, 2);

    // Forty pairs fill the set; one more makes the request fail to encode.
    for (int id = 2000; id < 2037; ++id) addValuePair(&in.r.f63, id, "v");
    ASSERT_EQ(in.r.f63->count, 40);  // with key 24 of field 62: 41
    QRNHeader h = version(34);
    Bytes out;
    EXPECT_FALSE(qrntest::encode([&](XDR *x) { return xdr_submitReq(x, &in.r, &h); }, &out));
    // Without field 62 the total is exactly 40 and the request encodes, so the cap itself is still
    // allowed.
    std::free(in.r.f62);
    in.r.f62 = nullptr;
    EXPECT_TRUE(qrntest::encode([&](XDR *x) { return xdr_submitReq(x, &in.r, &h); }, &out));
}

TEST(SubmitReq, EntriesWithoutTheirOwnSetDecode) {
    // An older writer sends list entries without a set of their own; the frame tells where the
    // entry ends, so the next entry is not taken for one.
    const Bytes old = qrntest::pythonXdr(qrntest::pythonRequest(false));
    Request back;
    ASSERT_TRUE(decodeRequest(old, &back.r));
    ASSERT_EQ(back.r.numF28, 2);
    EXPECT_STREQ(back.r.f28[1].textA, "a1");
    EXPECT_EQ(back.r.f28[1].value, 281);
    // A field after the list arrives intact, which shows that the reader left each entry at the
    // right place.
    EXPECT_STREQ(back.r.f78, "f78");

    // An entry's own set replaces its texts.
    const Bytes entry = qrntest::pythonXdr(
        "p.pack_string(b'a'); p.pack_string(b'b'); p.pack_int(5); p.pack_int(1);"
        "p.pack_int(9); p.pack_string(b'own b')");
    longStrPairEntry e{};
    VarStringSet set{};
    longStrPairCtx ctx{0, &set, 0};
    QRNHeader h = version(34);
    // The entry codec is called on its own here, so the bytes start with the first text and have
    // no frame length in front. The set inside holds one pair, under key 9, whose text takes the
    // place of "b".
    ASSERT_TRUE(
        qrntest::decode(entry, [&](XDR *x) { return xdr_longStrPairEntry(x, &e, &h, &ctx); }));
    EXPECT_STREQ(e.textA, "a");
    EXPECT_STREQ(e.textB, "own b");
    // No Request owns this entry, so its texts are released by free mode, which also sets the
    // pointer back to null.
    EXPECT_TRUE(qrntest::freeMode([&](XDR *x) { return xdr_longStrPairEntry(x, &e, &h, &ctx); }));
    EXPECT_EQ(e.textB, nullptr);
}

TEST(SubmitReq, FieldNineTakesTwelveInts) {
    const struct {
        const char *python;
        std::int32_t last, fourth;
    } cases[] = {
        {"p.pack_int(8)\nfor k in range(8): p.pack_int(k)", -1, 3},
        {"p.pack_int(15)\nfor k in range(15): p.pack_int(k)", 11, 3},
        {"p.pack_int(0)", -1, -1},
    };
    for (const auto &c : cases) {
        std::int32_t ints[SUBMIT_NINTS];
        // Filled with 77 so that each -1 found later must have been written by the decoder and not
        // left over.
        std::fill(std::begin(ints), std::end(ints), 77);
        unsigned used = 0;
        const Bytes in = qrntest::pythonXdr(c.python);
        ASSERT_TRUE(qrntest::decode(
            in, [&](XDR *x) { return xdr_countedInts_(x, ints, SUBMIT_NINTS); }, &used));
        // With a count of 15 the array takes ints 0 to 11, and the other three must still be
        // consumed, or the next field would start at the wrong word.
        EXPECT_EQ(used, in.size());  // extra ints are read and dropped
        EXPECT_EQ(ints[11], c.last) << c.python;
        EXPECT_EQ(ints[3], c.fourth) << c.python;
        if (c.last == -1 && c.fourth == 3) {
            EXPECT_EQ(ints[8], -1);
        }
    }
    std::int32_t ints[SUBMIT_NINTS] = {};
    // The first count is -1. The second is 13 with a single int behind it: more than the array
    // takes, but the missing ints still make the decode fail.
    for (const char *bad : {"FFFFFFFF", "0000000D 00000001"})
        EXPECT_FALSE(qrntest::decode(hex(bad), [&](XDR *x) {
            return xdr_countedInts_(x, ints, SUBMIT_NINTS);
        })) << bad;
}

// The low word travels first, then the high word with its top bit cleared; when reading, bit 30 of
// the high word tells the sign. So -2 has the high word FFFFFFFF, sent as 7FFFFFFF, and 5 << 40
// has 5 << 8, which is 0x500. The value -1 is an exception and is sent as FFFFFFFF 00000000, the
// form that 0xFFFFFFFF also has, so that number comes back as -1.
TEST(SubmitReq, SixtyFourBitWords) {
    const struct {
        std::int64_t value;
        const char *wire;
        std::int64_t back;
    } cases[] = {
        {-1, "FFFFFFFF 00000000", -1},
        {std::int64_t{1} << 31, "80000000 00000000", std::int64_t{1} << 31},
        {0xFFFFFFFFll, "FFFFFFFF 00000000", -1},  // the all-ones form is shared
        {std::int64_t{5} << 40, "00000000 00000500", std::int64_t{5} << 40},
        {-2, "FFFFFFFE 7FFFFFFF", -2},
        {-(std::int64_t{1} << 40), "00000000 7FFFFF00", -(std::int64_t{1} << 40)},
        {0, "00000000 00000000", 0},
    };
    for (const auto &c : cases) {
        std::int64_t v = c.value;
        Bytes out;
        ASSERT_TRUE(qrntest::encode([&](XDR *x) { return xdr_int64Words(x, &v); }, &out));
        EXPECT_EQ(out, hex(c.wire)) << c.value;
        std::int64_t back = 0;
        ASSERT_TRUE(qrntest::decode(out, [&](XDR *x) { return xdr_int64Words(x, &back); }));
        EXPECT_EQ(back, c.back) << c.value;
    }
    std::int32_t lo = 0, hi = 0;
    // Both halves all ones is -1, so the split gives the special form with a high word of 0 rather
    // than 7FFFFFFF.
    splitInt64Words(0xFFFFFFFFu, 0xFFFFFFFFu, &lo, &hi);
    EXPECT_EQ(lo, -1);
    EXPECT_EQ(hi, 0);
    std::int64_t v = 0;
    // The low word is joined as unsigned: with its sign extended, the result would be negative
    // instead of 2147483648.
    joinInt64Words(&v, static_cast<std::int32_t>(0x80000000u), 0);
    EXPECT_EQ(v, std::int64_t{1} << 31);
}

TEST(SubmitReq, SixtyFourBitValuesTheWireCannotCarryAreRefused) {
    // With bit 30 of the high word standing for the sign, the range is -(1 << 62) to (1 << 62) -
    // 1. The value 1 << 62 has the high word 0x40000000 and would be read back as negative, so the
    // encoder fails instead of changing the number. The two middle cases are the nearest values
    // outside the range, and the loop below takes the two limits.
    for (std::int64_t v :
         {INT64_MAX, std::int64_t{1} << 62, INT64_MIN, -(std::int64_t{1} << 62) - 1}) {
        Bytes out;
        EXPECT_FALSE(qrntest::encode([&](XDR *x) { return xdr_int64Words(x, &v); }, &out)) << v;
    }
    for (std::int64_t v : {(std::int64_t{1} << 62) - 1, -(std::int64_t{1} << 62)}) {
        Bytes out;
        ASSERT_TRUE(qrntest::encode([&](XDR *x) { return xdr_int64Words(x, &v); }, &out)) << v;
        std::int64_t back = 0;
        ASSERT_TRUE(qrntest::decode(out, [&](XDR *x) { return xdr_int64Words(x, &back); }));
        EXPECT_EQ(back, v);
    }
}

TEST(SubmitReq, ElementCodecsDecodedTwiceIntoOneRecordLoseNothing) {
    // Each decode releases what the record held (LeakSanitizer checks at exit).
    intTripleStr t{};
    // All three start empty because already the first round releases what they hold. The second
    // round then finds real texts and arrays to release.
    hostFileInfo *info = nullptr;
    requeueList rq{};
    for (int round = 0; round < 2; ++round) {
        ASSERT_TRUE(qrntest::decode(hex("00000001 00000002 00000002 00000001 78000000"),
                                    [&](XDR *x) { return xdr_intTripleStr(x, &t, nullptr); }));
        ASSERT_TRUE(qrntest::decode(hex("00000001 00000001 61000000 00000007"),
                                    [&](XDR *x) { return xdr_hostFileInfo(x, &info); }));
        ASSERT_TRUE(qrntest::decode(hex("00000001 00000010 00000001 00000002 00000003"),
                                    [&](XDR *x) { return xdr_requeue(x, &rq, nullptr); }));
    }
    EXPECT_STREQ(t.text, "x");
    ASSERT_NE(info, nullptr);
    EXPECT_STREQ(info->hosts[0], "a");
    EXPECT_EQ(rq.count, 1);
    EXPECT_TRUE(qrntest::freeMode([&](XDR *x) { return xdr_intTripleStr(x, &t, nullptr); }));
    EXPECT_TRUE(qrntest::freeMode([&](XDR *x) { return xdr_hostFileInfo(x, &info); }));
    EXPECT_TRUE(qrntest::freeMode([&](XDR *x) { return xdr_requeue(x, &rq, nullptr); }));
}

TEST(SubmitReq, ARequestOfAnOlderMessageCanBeForwarded) {
    Request in;
    qrntest::fillRequest(&in.r);
    // A request read at either version has a null field 41, which is the state that the second
    // encode has to cope with.
    for (int v : {2, 3}) {
        const Bytes out = encodeRequest(&in.r, v);
        Request back;
        ASSERT_TRUE(decodeRequest(out, &back.r, v)) << v;
        EXPECT_EQ(back.r.f41, nullptr);
        // Sent again as a current message: field 41 travels as "".
        Bytes again;
        EXPECT_TRUE(qrntest::encode(
            [&](XDR *x) {
                // The header is version 34, not v, so the fields that the old message lacked are
                // written from the defaults its decode filled in.
                QRNHeader h = qrntest::version(34);
                return xdr_submitReq(x, &back.r, &h);
            },
            &again))
            << v;
    }
}

TEST(SubmitReq, ElementCodecs) {
    // intTripleStr: the text only when the third int is at least 1.
    intTripleStr t{1, 2, 0, nullptr};
    Bytes out;
    ASSERT_TRUE(qrntest::encode([&](XDR *x) { return xdr_intTripleStr(x, &t, nullptr); }, &out));
    EXPECT_EQ(out, hex("00000001 00000002 00000000"));
    intTripleStr tb{};
    ASSERT_TRUE(qrntest::decode(hex("00000001 00000002 00000002 00000001 78000000"),
                                [&](XDR *x) { return xdr_intTripleStr(x, &tb, nullptr); }));
    EXPECT_STREQ(tb.text, "x");
    EXPECT_TRUE(qrntest::freeMode([&](XDR *x) { return xdr_intTripleStr(x, &tb, nullptr); }));

    // Host file information: no record travels as a 0 count and decodes as none.
    hostFileInfo *info = nullptr;
    ASSERT_TRUE(qrntest::encode([&](XDR *x) { return xdr_hostFileInfo(x, &info); }, &out));
    EXPECT_EQ(out, hex("00000000"));
    ASSERT_TRUE(qrntest::decode(out, [&](XDR *x) { return xdr_hostFileInfo(x, &info); }));
    EXPECT_EQ(info, nullptr);
    // The three inputs are a count of 2 with one host behind it, a count far beyond the data, and
    // a negative count. The first fails after a host has been read, so the partly built record has
    // to be released before the pointer is left null.
    for (const char *bad : {"00000002 00000001 61000000", "7FFFFFFF", "FFFFFFFF"}) {
        EXPECT_FALSE(qrntest::decode(hex(bad), [&](XDR *x) { return xdr_hostFileInfo(x, &info); }));
        EXPECT_EQ(info, nullptr);
    }

    // Requeue values: count and element-framed entries of three ints.
    requeueExitValue entries[2] = {{{1, 2, 3}}, {{4, 5, 6}}};
    requeueList rq{2, entries};
    ASSERT_TRUE(qrntest::encode([&](XDR *x) { return xdr_requeue(x, &rq, nullptr); }, &out));
    EXPECT_EQ(out, hex("00000002 00000010 00000001 00000002 00000003"
                       "00000010 00000004 00000005 00000006"));
    requeueList back{};
    // Dropping the last word leaves the first entry whole and cuts the second, so the failure
    // comes when the array already exists and must be released.
    out.resize(out.size() - 4);
    EXPECT_FALSE(qrntest::decode(out, [&](XDR *x) { return xdr_requeue(x, &back, nullptr); }));
    EXPECT_EQ(back.entries, nullptr);

    // A NULL text is encoded as "".
    char *none = nullptr;
    ASSERT_TRUE(qrntest::encode([&](XDR *x) { return xdr_nullableString(x, &none); }, &out));
    EXPECT_EQ(out, hex("00000000"));
}

TEST(SubmitReq, ValuePairsAddReplaceAndLog) {
    char prog[] = "batchtest";
    // The messages checked below appear at this debug level and in the trace class set next, so
    // both must be set before the pairs are added.
    qn_initlog(prog, nullptr, 1, "LOG_DEBUG3");
    qnLogClass = LC_TRACE;
    valuePairList *list = nullptr;
    testing::internal::CaptureStderr();
    EXPECT_EQ(addValuePair(&list, 1007, "one"), 0);
    // The same id again, now with a null text: the pair is replaced rather than added, so the
    // count stays 1, and the null is stored and logged as "".
    EXPECT_EQ(addValuePair(&list, 1007, nullptr), 0);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("adding value pair with id:1007, value:<one>"), std::string::npos) << err;
    EXPECT_NE(err.find("adding value pair with id:1007, value:<>"), std::string::npos) << err;
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->count, 1);
    EXPECT_STREQ(findValuePair(list, 1007), "");
    EXPECT_EQ(findValuePair(list, 1008), nullptr);
    freeValuePairs(&list);
    EXPECT_EQ(list, nullptr);
}

TEST(SubmitReq, TruncatedMessagesFailWithoutLeaks) {
    Request in;
    qrntest::fillRequest(&in.r);
    const Bytes out = encodeRequest(&in.r);
    // One record serves all the rounds, so each failed decode has to leave pointers that the next
    // one can release again. The null checks in the loop cover the lists that could be half built
    // at the cut.
    Request back;
    for (std::size_t len = 0; len < out.size(); len += 4) {
        const Bytes cut(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(len));
        EXPECT_FALSE(decodeRequest(cut, &back.r)) << len;
        EXPECT_EQ(back.r.f7, nullptr) << len;
        EXPECT_EQ(back.r.f28, nullptr) << len;
        EXPECT_EQ(back.r.f77, nullptr) << len;
    }
    // Counts beyond the bytes present fail before anything is allocated.
    Bytes huge = out;
    // Field 6 follows two ints and twelve texts of 8 bytes each.
    const std::size_t count7 = 2 * 4 + 12 * 8;
    ASSERT_EQ(huge[count7 + 3], 2);
    // Changing the top byte turns the count 2 into 0x7F000002, over two billion entries.
    huge[count7] = 0x7F;
    EXPECT_FALSE(decodeRequest(huge, &back.r));
    ASSERT_TRUE(decodeRequest(out, &back.r));
}

TEST(SubmitReq, EachRecordOwnsItsLists) {
    Request in;
    qrntest::fillRequest(&in.r);
    const Bytes out = encodeRequest(&in.r);
    // Two records decoded from the same bytes must share no memory: one is freed while the other
    // is read and encoded again afterwards.
    Request a, b;
    ASSERT_TRUE(decodeRequest(out, &a.r));
    ASSERT_TRUE(decodeRequest(out, &b.r));
    ASSERT_TRUE(decodeRequest(out, &a.r));  // a second decode releases the first one's
    qrntest::freeRequest(&a.r);
    EXPECT_EQ(a.r.f7, nullptr);
    EXPECT_EQ(a.r.f66, nullptr);
    EXPECT_EQ(a.r.f75, nullptr);
    // b's lists are untouched by a's free.
    EXPECT_STREQ(b.r.f7[0], "f7a");
    EXPECT_STREQ(b.r.f66[0], "f66a");
    EXPECT_STREQ(b.r.f75->hosts[0], "h1");
    EXPECT_EQ(encodeRequest(&b.r), out);
    // Free mode twice is harmless.
    qrntest::freeRequest(&b.r);
    // The destructor of Request frees once more after this, so a freed record must hold null
    // pointers and not old ones.
    qrntest::freeRequest(&b.r);
}

TEST(SubmitReq, FailuresAreLoggedWithTheStep) {
    char prog[] = "batchtest";
    qn_initlog(prog, nullptr, 1, "LOG_ERR");
    Request back;
    testing::internal::CaptureStderr();
    // Two ints are present and the first text is missing. The message names the whole group of
    // steps that the opening fields are read in, not the single text that failed.
    EXPECT_FALSE(decodeRequest(hex("00000001 00000002"), &back.r));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("xdr_submitReq: xdr_u_int | xdr_var_string | xdr_int() failed."),
              std::string::npos)
        << err;
}
