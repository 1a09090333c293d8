/*
 * Checks a self-describing XDR format, in which a message starts with metadata on the sender's
 * kinds of object and their fields, goes on with blocks of objects and ends with four words of -1.
 * Field tables tell the codec how C structs map to that data, and a receiver matches fields by id,
 * so its table may differ from the sender's. Blocks refer to each other by object id, which lets
 * objects be shared or arrive in another order. The tests pin the bytes, feed in broken messages
 * and free a decoded record with the table that decoded it.
 */
#include "net/xdr_sd.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "base/log.h"
#include "net/xdr.h"
#include "tests/net/xdr/xdr_util.h"
#include "tests/support/allocfail.h"

using namespace qrn;
using qrntest::Bytes;
using qrntest::hex;

namespace {

// The system's own tables.
const xdrFieldDesc *const listDesc = kvPairListDesc;
// An older receiver: pairs without the value field.
const xdrFieldDesc keyOnlyDesc[] = {
    {0, "key", offsetof(kvPair, key), XDR_SD_SCALAR, &xdrTypeString, nullptr},
    {-1, nullptr, sizeof(kvPair), XDR_SD_END, nullptr, nullptr},
};
// The closing entries here and in keyOnlyDesc give the full struct sizes, so a decoded pair still
// has room for the value, which stays null.
const xdrFieldDesc keyOnlyListDesc[] = {
    {0, "numKVP", offsetof(kvPairList, numKVP), XDR_SD_SCALAR, &xdrTypeInt, nullptr},
    {1, "array", offsetof(kvPairList, array), 0, nullptr, keyOnlyDesc},
    {-1, nullptr, sizeof(kvPairList), XDR_SD_END, nullptr, nullptr},
};

// The metadata lists two kinds, each with a field count and then id, size and target kind per
// field; strings have size -2 and a target of -1 means none. A block starts with object id, kind,
// element count and byte length. The list block has id 0 and holds count 2 and a pointer to id 1.
// The array block has 0x1C = 28 bytes: "a", "1", "bc" and -1 for the null value.
const char *const twoPairs =
    "00000002 00000000 00000002 00000000 00000004 FFFFFFFF 00000001 00000004 00000001"
    "00000001 00000002 00000000 FFFFFFFE FFFFFFFF 00000001 FFFFFFFE FFFFFFFF"
    "00000000 00000000 00000001 00000008 00000002 00000001"
    "00000001 00000001 00000002 0000001C 00000001 61000000 00000001 31000000 00000002 62630000"
    "FFFFFFFF FFFFFFFF FFFFFFFF FFFFFFFF FFFFFFFF";

}  // namespace

TEST(SelfDescribing, TwoPairListBytesAndBack) {
    char a[] = "a", one[] = "1", bc[] = "bc";
    kvPair pairs[2] = {{a, one}, {bc, nullptr}};
    kvPairList list{2, pairs};
    QRNHeader h{};
    Bytes out;
    ASSERT_TRUE(qrntest::encode([&](XDR *x) { return xdr_keyValuePairs(x, &list, &h); }, &out));
    EXPECT_EQ(out, hex(twoPairs));

    kvPairList back{};
    ASSERT_TRUE(qrntest::decode(out, [&](XDR *x) { return xdr_keyValuePairs(x, &back, &h); }));
    ASSERT_EQ(back.numKVP, 2);
    EXPECT_STREQ(back.array[0].key, "a");
    EXPECT_STREQ(back.array[0].value, "1");
    EXPECT_STREQ(back.array[1].key, "bc");
    EXPECT_EQ(back.array[1].value, nullptr);
    // The pass in free mode releases the texts and the array and also resets the pointer, so the
    // record does not keep a dangling one.
    EXPECT_TRUE(qrntest::freeMode([&](XDR *x) { return xdr_keyValuePairs(x, &back, &h); }));
    EXPECT_EQ(back.array, nullptr);
}

TEST(SelfDescribing, OlderReceiverSkipsUnknownFields) {
    kvPairList back{};
    // The receiver's table has no field 1 for pairs. It steps over those values with the help of
    // the sent metadata, and must do so exactly to find "bc" behind the "1".
    ASSERT_TRUE(qrntest::decode(
        hex(twoPairs), [&](XDR *x) { return xdr_complex2Default(x, &back, keyOnlyListDesc); }));
    ASSERT_EQ(back.numKVP, 2);
    EXPECT_STREQ(back.array[1].key, "bc");
    EXPECT_EQ(back.array[0].value, nullptr);
    xdr_complex2Free(&back, keyOnlyListDesc);
}

TEST(SelfDescribing, EmptyListAndNonNullEmptyArray) {
    kvPairList list{0, nullptr};
    QRNHeader h{};
    Bytes out;
    ASSERT_TRUE(qrntest::encode([&](XDR *x) { return xdr_keyValuePairs(x, &list, &h); }, &out));
    // The list block holds 0 and -1; no array block follows.
    const Bytes tail =
        hex("00000000 00000000 00000001 00000008 00000000 FFFFFFFF"
            "FFFFFFFF FFFFFFFF FFFFFFFF FFFFFFFF");
    // The size is checked first because the iterator arithmetic below would otherwise start before
    // the buffer.
    ASSERT_GE(out.size(), tail.size());
    EXPECT_EQ(Bytes(out.end() - static_cast<long>(tail.size()), out.end()), tail);
    kvPair p{};
    // A count of 0 must go with a null array; the encoder refuses this pair of values.
    kvPairList bad{0, &p};
    EXPECT_FALSE(qrntest::encode([&](XDR *x) { return xdr_keyValuePairs(x, &bad, &h); }, &out));
}

namespace {

struct Node {
    std::int32_t n;
    std::time_t when;
    Node *left;
    Node *right;
};
extern const xdrFieldDesc nodeDesc[];
// Both pointers refer back to this same table, so nodes can nest while the metadata needs a single
// kind.
const xdrFieldDesc nodeDesc[] = {
    {0, "n", offsetof(Node, n), XDR_SD_SCALAR, &xdrTypeInt, nullptr},
    {1, "when", offsetof(Node, when), XDR_SD_SCALAR, &xdrTypeTime, nullptr},
    {2, "left", offsetof(Node, left), XDR_SD_POINTER, nullptr, nodeDesc},
    {3, "right", offsetof(Node, right), XDR_SD_POINTER, nullptr, nodeDesc},
    {-1, nullptr, sizeof(Node), XDR_SD_END, nullptr, nullptr},
};

}  // namespace

TEST(SelfDescribing, SharedObjectsTravelOnceAndTimeTakesEightBytes) {
    Node shared{7, 0x01020304, nullptr, nullptr};
    Node top{1, 5, &shared, &shared};
    Bytes out;
    ASSERT_TRUE(
        qrntest::encode([&](XDR *x) { return xdr_complex2Default(x, &top, nodeDesc); }, &out));
    // metadata: 1 entry of 4 fields = 4 + 8 + 48; then two blocks of 16 + 20 bytes, end 16.
    ASSERT_EQ(out.size(), 60u + 36 + 36 + 16);
    // The time 5 travels as two words, the low one first: 5, then 0. Both pointers carry object id
    // 1, so the shared node gets one block. The length 0x14 = 20 is 4 + 8 + 4 + 4.
    EXPECT_EQ(Bytes(out.begin() + 60, out.begin() + 96),
              hex("00000000 00000000 00000001 00000014 00000001 00000005 00000000 00000001 "
                  "00000001"));
    Node back{};
    ASSERT_TRUE(
        qrntest::decode(out, [&](XDR *x) { return xdr_complex2Default(x, &back, nodeDesc); }));
    ASSERT_NE(back.left, nullptr);
    // Sharing survives the round trip. Freeing left and right by hand would therefore release the
    // same node twice.
    EXPECT_EQ(back.left, back.right);
    EXPECT_EQ(back.left->n, 7);
    EXPECT_EQ(back.left->when, 0x01020304);
    xdr_complex2Free(&back, nodeDesc);
}

TEST(SelfDescribing, HostileInputsFailCleanly) {
    kvPairList back{};
    const char *const meta =
        "00000002 00000000 00000002 00000000 00000004 FFFFFFFF 00000001 00000004 00000001"
        "00000001 00000002 00000000 FFFFFFFE FFFFFFFF 00000001 FFFFFFFE FFFFFFFF";
    const std::string end = " FFFFFFFF FFFFFFFF FFFFFFFF FFFFFFFF";
    const std::string arr =
        " 00000001 00000001 00000002 0000001C 00000001 61000000 00000001 31000000 00000002 62630000"
        " FFFFFFFF";
    struct Case {
        const char *name;
        std::string blocks;
    };
    // The count field of 100 disagrees with the two elements in the array block. The pointer to
    // the top kind names id 0, the list itself, where pairs are expected. FFFFFFFB is a string
    // length of -5, unlike -1, which means null. Kind 9 is not in the metadata, target id 4 has no
    // block, and the truncated message lacks the closing four words.
    const Case cases[] = {
        {"top count 5", " 00000000 00000000 00000005 00000028" + std::string(40 * 2, '0') + end},
        {"count field 100", " 00000000 00000000 00000001 00000008 00000064 00000001" + arr + end},
        {"pointer to top kind", " 00000000 00000000 00000001 00000008 00000001 00000000" + end},
        {"duplicate id",
         " 00000000 00000000 00000001 00000008 00000002 00000001" + arr + arr + end},
        {"huge count",
         " 00000003 00000001 7FFFFFFF 00000010 00000000 00000000 00000000 00000000" + end},
        {"entry out of range", " 00000003 00000009 00000001 00000004 00000000" + end},
        {"bad string length",
         " 00000000 00000000 00000001 00000008 00000001 00000001"
         " 00000001 00000001 00000001 00000010 FFFFFFFB 00000000 FFFFFFFF 00000000" +
             end},
        {"unknown target", " 00000000 00000000 00000001 00000008 00000002 00000004" + end},
        {"truncated", " 00000000 00000000 00000001 00000008 00000002 00000001" + arr},
    };
    // One record serves all the cases, so each failure must leave it empty; a half-filled array
    // would leak or carry over into the next case.
    for (const Case &c : cases) {
        EXPECT_FALSE(qrntest::decode(hex(meta + c.blocks), [&](XDR *x) {
            return xdr_complex2Default(x, &back, listDesc);
        })) << c.name;
        EXPECT_EQ(back.array, nullptr) << c.name;
        EXPECT_EQ(back.numKVP, 0) << c.name;
    }
}

TEST(SelfDescribing, RepeatedFieldIdIsRefused) {
    // The pair kind lists field 0 twice: decoding it would fill the key twice.
    const char *const bytes =
        "00000002 00000000 00000002 00000000 00000004 FFFFFFFF 00000001 00000004 00000001"
        "00000001 00000002 00000000 FFFFFFFE FFFFFFFF 00000000 FFFFFFFE FFFFFFFF"
        "00000000 00000000 00000001 00000008 00000001 00000001"
        "00000001 00000001 00000001 00000010 00000001 61000000 00000001 62000000"
        "FFFFFFFF FFFFFFFF FFFFFFFF FFFFFFFF";
    kvPairList back{};
    // The block holds two texts for one key, "a" and "b". If both were stored, the second would
    // overwrite the pointer to the first.
    EXPECT_FALSE(qrntest::decode(hex(bytes),
                                 [&](XDR *x) { return xdr_complex2Default(x, &back, listDesc); }));
    EXPECT_EQ(back.array, nullptr);
}

TEST(SelfDescribing, BlocksInAnyOrderAndUnknownKinds) {
    // The array block first, then the list block; a third kind the receiver does not know.
    const char *const bytes =
        "00000003 00000000 00000003 00000000 00000004 FFFFFFFF 00000001 00000004 00000001"
        "00000009 00000004 00000002"
        "00000001 00000002 00000000 FFFFFFFE FFFFFFFF 00000001 FFFFFFFE FFFFFFFF"
        "00000002 00000001 00000005 00000004 FFFFFFFF"
        "00000001 00000001 00000001 0000000C 00000001 7A000000 FFFFFFFF"
        "00000007 00000002 00000001 00000004 00000000"
        "00000000 00000000 00000001 0000000C 00000001 00000001 00000007"
        "FFFFFFFF FFFFFFFF FFFFFFFF FFFFFFFF";
    kvPairList back{};
    // The list block comes last and points to id 1, already read, and through its unknown field 9
    // to id 7, whose kind this receiver lacks. Both the field and the object must be dropped
    // without upsetting the known ones.
    ASSERT_TRUE(qrntest::decode(hex(bytes),
                                [&](XDR *x) { return xdr_complex2Default(x, &back, listDesc); }));
    ASSERT_EQ(back.numKVP, 1);
    EXPECT_STREQ(back.array[0].key, "z");
    xdr_complex2Free(&back, listDesc);
}

TEST(SelfDescribing, StringFailuresAreLoggedAsErrors) {
    char prog[] = "sdtest";
    // The level is LOG_ERR, so a message logged with a lower priority would not appear in the
    // captured output and the search below would fail.
    qn_initlog(prog, nullptr, 1, "LOG_ERR");
    testing::internal::CaptureStderr();
    char *s = nullptr;
    EXPECT_FALSE(qrntest::decode(hex("FFFFFFFB"), [&](XDR *x) { return xdr_VAR_string(x, &s); }));
    EXPECT_EQ(s, nullptr);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("xdr_VAR_string: xdr_string() failed."), std::string::npos) << err;
}

TEST(SelfDescribing, WireSizesThatWrapTheBoundFail) {
    // The pair kind gets eight unknown fields of 0x7FFFFFFF bytes each, so one element claims
    // 2^34 bytes and 2^30 elements wrap a 64-bit product to 0.
    std::string meta =
        "00000002 00000000 00000002 00000000 00000004 FFFFFFFF 00000001 00000004 00000001"
        "00000001 0000000A 00000000 FFFFFFFE FFFFFFFF 00000001 FFFFFFFE FFFFFFFF";
    // Ids 2 to 9 have one digit, which completes the eight-digit word. With fields 0 and 1 they
    // make up the 0x0A = 10 fields that the kind announces.
    for (int id = 2; id < 10; ++id) meta += " 0000000" + std::to_string(id) + " 7FFFFFFF FFFFFFFF";
    // The block claims 0x40000000 = 2^30 elements in 0 bytes. A size product that wrapped to 0
    // would agree with that length, so the check must not depend on the wrapped value.
    const std::string blocks =
        " 00000001 00000001 40000000 00000000 FFFFFFFF FFFFFFFF FFFFFFFF FFFFFFFF";
    kvPairList back{};
    EXPECT_FALSE(qrntest::decode(hex(meta + blocks),
                                 [&](XDR *x) { return xdr_complex2Default(x, &back, listDesc); }));
    EXPECT_EQ(back.array, nullptr);
}

TEST(SelfDescribing, AFreeThatCannotIndexLeavesTheRecord) {
    qrntest::sweepAllocations([&](qrntest::AllocStep &step) {
        kvPairList back{};
        ASSERT_TRUE(qrntest::decode(hex(twoPairs),
                                    [&](XDR *x) { return xdr_keyValuePairs(x, &back, nullptr); }));
        kvPair *array = back.array;
        // The decode stays outside the step, so that the allocation failure under test falls in
        // the free, which needs memory to index the objects before it releases them.
        step.run([&] {
            xdr_complex2Free(&back, listDesc);
            return 0;
        });
        if (step.failed()) {
            // Nothing was freed and nothing lost: the record frees later.
            EXPECT_EQ(back.array, array);
            EXPECT_STREQ(back.array[1].key, "bc");
            // This second free runs outside the step and must succeed, which it can only do if the
            // failed one left the whole record in place.
            xdr_complex2Free(&back, listDesc);
        }
        EXPECT_EQ(back.array, nullptr);
    });
}

TEST(SelfDescribing, AGivenIndexEncodesAsTheDefault) {
    char a[] = "a", one[] = "1", bc[] = "bc";
    kvPair pairs[2] = {{a, one}, {bc, nullptr}};
    kvPairList list{2, pairs};
    // The caller builds the index from the same record and table that it passes to xdr_complex2,
    // and still owns it afterwards.
    xdrObjectIndex *ix = indexObjectGraph(&list, listDesc);
    ASSERT_NE(ix, nullptr);
    Bytes out;
    // EXPECT lets the test go on after a failure, so the index is freed in either case.
    EXPECT_TRUE(
        qrntest::encode([&](XDR *x) { return xdr_complex2(x, &list, listDesc, ix); }, &out));
    freeObjectIndex(ix);
    EXPECT_EQ(out, hex(twoPairs));
}

namespace {

// A receiver whose element kind is large in memory while its fields are few on the wire.
struct BigElem {
    char pad[4096];
    std::int32_t x;
};
struct BigList {
    std::int32_t n;
    BigElem *array;
};
const xdrFieldDesc bigElemDesc[] = {
    {0, "x", offsetof(BigElem, x), XDR_SD_SCALAR, &xdrTypeInt, nullptr},
    {-1, nullptr, sizeof(BigElem), XDR_SD_END, nullptr, nullptr},
};
const xdrFieldDesc bigListDesc[] = {
    {0, "n", offsetof(BigList, n), XDR_SD_SCALAR, &xdrTypeInt, nullptr},
    {1, "array", offsetof(BigList, array), 0, nullptr, bigElemDesc},
    {-1, nullptr, sizeof(BigList), XDR_SD_END, nullptr, nullptr},
};

// Writes each word with its high byte first, as XDR requires. The cast to unsigned comes before
// the shift so that negative words such as -1 give their plain bit pattern, FF FF FF FF.
Bytes words(const std::vector<std::int32_t> &ws) {
    Bytes out;
    for (std::int32_t w : ws)
        for (int s = 24; s >= 0; s -= 8)
            out.push_back(static_cast<std::uint8_t>(static_cast<std::uint32_t>(w) >> s));
    return out;
}

}  // namespace

TEST(SelfDescribing, CountsThatClaimMoreMemoryThanTheBytesAreRefused) {
    // 16384 elements of four bytes each would take 64 MB here: far beyond the message's share.
    const std::int32_t n = 16384;
    // The element kind announces no fields, and the block gives each element one word. 16384
    // elements are thus 65536 bytes in the message but 16384 * 4100 = 67174400 bytes in memory, so
    // the count has to be weighed against the message before the array is allocated.
    std::vector<std::int32_t> ws = {2, 0, 2, 0,    4, -1,
                                    1, 4, 1, 1,    0,     // metadata; no sent fields
                                    0, 0, 1, 8,    n, 1,  // the list
                                    1, 1, n, 4 * n};      // the elements
    ws.insert(ws.end(), static_cast<std::size_t>(n), 0);
    ws.insert(ws.end(), {-1, -1, -1, -1});
    BigList back{};
    EXPECT_FALSE(qrntest::decode(
        words(ws), [&](XDR *x) { return xdr_complex2Default(x, &back, bigListDesc); }));
    EXPECT_EQ(back.array, nullptr);
    EXPECT_EQ(back.n, 0);

    // The same shape with few elements still decodes.
    std::vector<std::int32_t> small = {2, 0, 2, 0, 4, -1, 1,  4, 1, 1, 0,  0,  0,  1,
                                       8, 3, 1, 1, 1, 3,  12, 0, 0, 0, -1, -1, -1, -1};
    // Three elements ask for just 3 * 4100 = 12300 bytes. The field x is not among the sent
    // fields, so it must come out as 0 and not as leftover memory.
    ASSERT_TRUE(qrntest::decode(
        words(small), [&](XDR *x) { return xdr_complex2Default(x, &back, bigListDesc); }));
    EXPECT_EQ(back.n, 3);
    ASSERT_NE(back.array, nullptr);
    EXPECT_EQ(back.array[2].x, 0);
    xdr_complex2Free(&back, bigListDesc);
}

TEST(SelfDescribing, LargeValidListsStillDecode) {
    // Far beyond the fixed slack, with the texts that cost most memory for their bytes.
    char empty[] = "", k[] = "k", v[] = "v";
    struct Case {
        const char *name;
        char *key, *value;
    };
    const Case cases[] = {
        {"null texts", nullptr, nullptr}, {"empty texts", empty, empty}, {"short texts", k, v}};
    for (const Case &c : cases) {
        // All pairs share the same two text buffers, but the encoder writes the texts out for each
        // pair, so the decoded list gets its own.
        std::vector<kvPair> pairs(300000, kvPair{c.key, c.value});
        kvPairList list{static_cast<int>(pairs.size()), pairs.data()};
        Bytes out;
        // With one-letter texts a pair takes 16 bytes, a length word and a padded word for each
        // text. 300000 pairs need 4800000 bytes, which fits the 8388608 given here.
        ASSERT_TRUE(qrntest::encode([&](XDR *x) { return xdr_keyValuePairs(x, &list, nullptr); },
                                    &out, 8u << 20))
            << c.name;
        kvPairList back{};
        ASSERT_TRUE(qrntest::decode(out, [&](XDR *x) {
            return xdr_keyValuePairs(x, &back, nullptr);
        })) << c.name;
        ASSERT_EQ(back.numKVP, 300000) << c.name;
        // A null text must come back as null; the value is compared as a string only where there
        // is one.
        EXPECT_EQ(back.array[299999].key == nullptr, c.key == nullptr) << c.name;
        if (c.value) {
            EXPECT_STREQ(back.array[299999].value, c.value) << c.name;
        }
        xdr_complex2Free(&back, kvPairListDesc);
    }
}
