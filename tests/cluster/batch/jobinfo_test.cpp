/*
 * Checks that each row of the job info field table can encode, decode and free its part of a
 * reply, and that the bytes have a fixed layout. A test usually fills a reply with sample values,
 * runs one field's coder by id to get bytes, and feeds these to the same coder on a second, zeroed
 * reply. Two versions steer the result: the one in the header passed to the coder, and the version
 * word inside the reply. Some fields depend on others: texts need a count that another field
 * carries, and several fields live inside the request, which must exist first. Replies own malloc
 * memory and release it by running the whole table in free mode.
 */
#include "cluster/jobinfo.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include "base/log.h"
#include "tests/cluster/batch/batch_util.h"
#include "tests/net/xdr/xdr_util.h"

using namespace qrn;
using qrntest::Bytes;
using qrntest::dup;
using qrntest::dupList;
using qrntest::hex;
using qrntest::version;

namespace {

// Finds a row by a linear search over the table. An id without a row, such as 65, yields the row
// with a null coder, and the helpers below call the coder unchecked, so pass ids that the table
// holds.
const jobInfoFieldCoder &coderOf(int id) {
    for (const auto &row : jobInfoFieldTab)
        if (row.id == id) return row;
    static const jobInfoFieldCoder none{-1, nullptr};
    return none;
}

// The argument v sets the header version alone; r->version stays as the caller left it. Field 3
// picks its encoded form by r->version, so a test of that field has to set the word in the reply.
bool encodeField(int id, jobInfoReply *r, Bytes *out, int v = 34) {
    QRNHeader h = version(v);
    return qrntest::encode([&](XDR *x) { return coderOf(id).coder(x, r, &h); }, out);
}

// The optional used receives the number of bytes the coder consumed, which shows whether a version
// gate skipped the field (0) or the whole input was read.
bool decodeField(int id, const Bytes &in, jobInfoReply *r, int v = 34, unsigned *used = nullptr) {
    QRNHeader h = version(v);
    return qrntest::decode(
        in, [&](XDR *x) { return coderOf(id).coder(x, r, &h); }, used);
}

// Runs every coder in free mode: how a holder of a decoded reply releases it.
void freeReply(jobInfoReply *r) {
    // This also runs on replies that are zeroed or only partly decoded, so each coder has to
    // succeed in free mode on null pointers. Rows come in ascending id order, so field 3 handles
    // the request before fields such as 12 or 73, which live in it, have their turn.
    QRNHeader h = version(34);
    for (const auto &row : jobInfoFieldTab)
        EXPECT_TRUE(qrntest::freeMode([&](XDR *x) { return row.coder(x, r, &h); })) << row.id;
}

// Field 5 texts sit in blocks of a fixed size. The snprintf bound cuts a longer text to fit and
// keeps the terminator, so a text that is too long for the field has to be built by hand, as a
// later test does.
char *block(const char *s) {
    char *b = static_cast<char *>(std::calloc(1, JOBINFO_F5_BLOCK));
    std::snprintf(b, JOBINFO_F5_BLOCK, "%s", s);
    return b;
}

// A sample value in every field (malloc memory the reply owns).
void fillReply(jobInfoReply *r) {
    // This overwrites pointers without freeing them, so the reply must hold nothing yet. Clearing
    // first also leaves every field not set below at zero or null.
    std::memset(static_cast<void *>(r), 0, sizeof *r);
    // 5 << 33 equals 10 << 32, so the low word is 0 and the high word is 10. A coder that lost the
    // high half would be noticed.
    r->f0 = std::int64_t{5} << 33;
    r->f1 = 1;
    r->f2 = dup("two");
    r->req = static_cast<submitReq *>(std::calloc(1, sizeof(submitReq)));
    qrntest::fillRequest(r->req);
    // The two ids serve different fields: field 73 writes just the 1025 pair of this list, and
    // field 79 takes 1032 when it decodes.
    addValuePair(&r->req->f63, 1025, "kv1025");
    addValuePair(&r->req->f63, 1032, "kv1032");
    r->numF5 = 2;
    // One slot more than numF5 is allocated, so the array ends in a null pointer.
    r->f5 = static_cast<char **>(std::calloc(3, sizeof(char *)));
    r->f5[0] = block("five");
    r->f5[1] = block(std::string(64, 'x').c_str());
    r->f6 = 6;
    r->f7 = std::int64_t{7} << 32;
    r->f8 = dup("eight");
    r->f10 = 10;
    r->f11 = static_cast<timedStrLists *>(std::calloc(1, sizeof(timedStrLists)));
    *r->f11 = {111, 1011, 2011, dup("eleven"), 1, dupList({"la"}), 2, dupList({"lb1", "lb2"})};
    r->f14 = 14;
    for (int i = 0; i < JOBINFO_F16_NINTS; ++i) r->f16[i] = 160 + i;
    r->f17 = 1.5f;
    r->f21 = dup("twentyone");
    r->f22 = 1022;
    r->f24 = 1024;
    r->f25 = 25;
    r->f26 = dup("f26");
    r->f27 = dup("f27");
    r->f28 = 28;
    r->f29 = 29;
    r->f30 = dup("f30");
    r->f31 = 1031;
    // Of these three entries just the first passes the encoder's filter, so a count of 3 here
    // travels as 1. The other two each break one rule: the name "NULL", and a negative second int.
    r->numF33 = 3;
    r->f33 = static_cast<nameTimesEntry *>(std::calloc(3, sizeof(nameTimesEntry)));
    r->f33[0] = {dup("n1"), 1, 2, 3, -1, {}};
    r->f33[0].list.count = 1;
    r->f33[0].list.name = dup("ln");
    r->f33[0].list.entries =
        static_cast<flaggedStringEntry *>(std::calloc(1, sizeof(flaggedStringEntry)));
    r->f33[0].list.entries[0] = {0, dup("fs"), dup("o1"), nullptr};
    r->f33[1] = {dup("NULL"), 1, 2, 3, 4, {}};
    r->f33[2] = {dup("n3"), 1, -2, 3, 4, {}};
    r->f34 = 3.25f;
    r->f37 = 37;
    r->f39 = 39;
    r->f40 = 40;
    r->f48 = dup("f48");
    r->f57 = 57;
    r->f58.mem = 581;
    r->f58.npgids = 1;
    r->f58.pgid = static_cast<std::int32_t *>(std::calloc(1, sizeof(std::int32_t)));
    r->f58.pgid[0] = 582;
    r->f58pairs.numKVP = 1;
    r->f58pairs.array = static_cast<kvPair *>(std::calloc(1, sizeof(kvPair)));
    r->f58pairs.array[0] = {dup("k"), dup("v")};
    r->f62 = 1062;
    r->f66a = 0.5f;
    r->f66b = 1.5f;
    r->f66c = 2.5f;
    r->f66d = 66;
    r->f66e = 1066;
    r->f67 = 67;
    r->numF71 = 2;
    // The temporary string dies at the end of this statement, so the list must hold copies of the
    // texts, which the reply then owns.
    r->f71 = dupList({"f71a", std::string(300, 'y').c_str()});
    r->f72 = static_cast<estResults *>(std::calloc(1, sizeof(estResults)));
    *r->f72 = {1, 1072, dup("alloc"), 2072, 3072};
    r->f74 = dup("f74");
    r->f75 = 75;
    r->f76 = 76;
    r->f77 = 77;
    // A zero here is what makes the coder go on to f78count and f78info; with a nonzero value it
    // writes no information, and the sample below would not reach the wire.
    r->f78 = 0;
    r->f78count = 1;
    r->f78info = static_cast<pendingReasonInfo *>(std::calloc(1, sizeof(pendingReasonInfo)));
    r->f78info->count = 1;
    r->f78info->entries = static_cast<reasonRefEntry *>(std::calloc(1, sizeof(reasonRefEntry)));
    r->f78info->entries[0].count = 2;
    r->f78info->entries[0].values = static_cast<std::int32_t *>(std::calloc(2, 4));
    r->f78info->entries[0].values[0] = 781;
    r->f78info->entries[0].values[1] = 782;
    std::int32_t three[3] = {783, 784, 785};
    std::memcpy(r->f78info->entries[0].ints, three, sizeof three);
    std::int32_t four[4] = {786, 787, 788, 789};
    std::memcpy(r->f78info->ints, four, sizeof four);
    r->version = 34;
}

// Owns everything its reply points to. The zeroed start lets the destructor free a reply that was
// never filled or whose decode failed. Do not copy one, since both destructors would release the
// same memory.
struct Reply {
    jobInfoReply r;
    Reply() { std::memset(static_cast<void *>(&r), 0, sizeof r); }
    ~Reply() { freeReply(&r); }
    // Gives a zeroed request for the fields that decode into one and fail without it. It
    // overwrites the pointer, so call it while the reply has no request.
    void withRequest() { r.req = static_cast<submitReq *>(std::calloc(1, sizeof(submitReq))); }
};

}  // namespace

// The ids rise strictly from above -1 and end at 80, so at most 81 values are possible; 80
// distinct ones without 65 therefore mean that no other id is missing.
TEST(JobInfo, TableHoldsIdsZeroToEightyWithoutSixtyFive) {
    std::set<int> ids;
    int previous = -1;
    for (const auto &row : jobInfoFieldTab) {
        EXPECT_GT(row.id, previous);
        EXPECT_NE(row.coder, nullptr) << row.id;
        previous = row.id;
        ids.insert(row.id);
    }
    EXPECT_EQ(ids.size(), 80u);
    EXPECT_EQ(ids.count(65), 0u);
    EXPECT_EQ(*ids.rbegin(), 80);
}

// Comparing the bytes of a second encode with the first lets one loop cover every row without
// knowing its members. The check on used adds that the decoder stops exactly where the encoder
// did.
TEST(JobInfo, EveryFieldRoundTrips) {
    for (const auto &row : jobInfoFieldTab) {
        SCOPED_TRACE(row.id);
        Reply in;
        fillReply(&in.r);
        Bytes out;
        ASSERT_TRUE(encodeField(row.id, &in.r, &out));
        EXPECT_FALSE(out.empty());
        Reply back;
        back.withRequest();
        back.r.numF5 = in.r.numF5;  // counts that fields 4 and 70 carry
        back.r.numF71 = in.r.numF71;
        unsigned used = 0;
        ASSERT_TRUE(decodeField(row.id, out, &back.r, 34, &used));
        EXPECT_EQ(used, out.size());
        // Decoding one field does not supply the version word that the encoder of field 3 reads.
        // Left at 0, it would select the full request instead of the short form in out.
        back.r.version = 34;
        Bytes again;
        ASSERT_TRUE(encodeField(row.id, &back.r, &again));
        EXPECT_EQ(again, out);
        // A second decode into the same field replaces the first one's value.
        ASSERT_TRUE(decodeField(row.id, out, &back.r));
    }
}

TEST(JobInfo, SampleFieldsAsBytes) {
    Reply in;
    fillReply(&in.r);
    Bytes out;
    ASSERT_TRUE(encodeField(0, &in.r, &out));
    EXPECT_EQ(out, hex("00000000 0000000A"));
    ASSERT_TRUE(encodeField(11, &in.r, &out));
    // The leading 1 says that the record is present. The two list lengths, 1 and 2, come together
    // before the texts, so the reader knows both before it meets the first text.
    EXPECT_EQ(out, qrntest::pythonXdr("for v in (1, 111, 1011, 2011, 1, 2): p.pack_int(v)\n"
                                      "for t in (b'eleven', b'la', b'lb1', b'lb2'): "
                                      "p.pack_string(t)"));
    // With a version 24 header the two lists are gone, their counts included, and the record ends
    // after its own text.
    ASSERT_TRUE(encodeField(11, &in.r, &out, 24));
    EXPECT_EQ(out, qrntest::pythonXdr("for v in (1, 111, 1011, 2011): p.pack_int(v)\n"
                                      "p.pack_string(b'eleven')"));
    ASSERT_TRUE(encodeField(43, &in.r, &out));
    EXPECT_EQ(out, qrntest::pythonXdr("for v in (731, 732, 1): p.pack_int(v)\n"
                                      "p.pack_string(b'f73')"));
    ASSERT_TRUE(encodeField(52, &in.r, &out));
    EXPECT_EQ(out, hex("00000064"));  // the eleventh int of field 9
    ASSERT_TRUE(encodeField(72, &in.r, &out));
    EXPECT_EQ(out, qrntest::pythonXdr("for v in (1, 1, 1072): p.pack_int(v)\n"
                                      "p.pack_string(b'alloc'); p.pack_int(2072); "
                                      "p.pack_int(3072)"));
    ASSERT_TRUE(encodeField(73, &in.r, &out));
    EXPECT_EQ(out, qrntest::pythonXdr("p.pack_int(1); p.pack_int(1025); p.pack_string(b'kv1025')"));
    ASSERT_TRUE(encodeField(78, &in.r, &out));
    // The first two words are the 64-bit f78, then come f78count and the entry count. The 28 is
    // the entry's frame length in bytes and includes its own word: 28, 2, 781, 782, 783, 784 and
    // 785 make 7 words of 4 bytes. The last four ints belong to the information, not to the entry.
    EXPECT_EQ(out, qrntest::pythonXdr("for v in (0, 0, 1, 1, 28, 2, 781, 782, 783, 784, 785,"
                                      " 786, 787, 788, 789): p.pack_int(v)"));
}

TEST(JobInfo, RequestShortFormFromVersion24) {
    Reply in;
    fillReply(&in.r);
    in.r.version = 24;
    Bytes out;
    ASSERT_TRUE(encodeField(3, &in.r, &out));
    // The frame length 0x20 is 32 bytes: its own word, three texts of two words each and one int,
    // 8 words in all. The last word, 0x407, is 1031, the value of f31.
    EXPECT_EQ(out, hex("00000020 00000002 66340000 00000002 66350000 00000003 66333000"
                       "00000407"));
    Reply back;
    // Decoding field 3 creates the request itself, so no withRequest is needed. The reader goes by
    // the header version, here 24, since the version word of this reply is still 0.
    ASSERT_TRUE(decodeField(3, out, &back.r, 24));
    ASSERT_NE(back.r.req, nullptr);
    EXPECT_STREQ(back.r.req->f4, "f4");
    EXPECT_STREQ(back.r.req->f30, "f30");
    EXPECT_EQ(back.r.req->f31, 1031);

    // Version word 23: the whole request, framed.
    in.r.version = 23;
    ASSERT_TRUE(encodeField(3, &in.r, &out));
    QRNHeader h34 = version(34);
    Bytes whole;
    ASSERT_TRUE(qrntest::encode([&](XDR *x) { return xdr_submitReq(x, in.r.req, &h34); }, &whole));
    // The 4 extra bytes are the frame word in front. The body is written by the version 34 header
    // that encodeField passes, although the version word is 23.
    ASSERT_EQ(out.size(), whole.size() + 4);
    EXPECT_EQ(Bytes(out.begin() + 4, out.end()), whole);
    Reply full;
    ASSERT_TRUE(decodeField(3, out, &full.r, 23));
    EXPECT_STREQ(full.r.req->f78, "");  // a version 23 reader stops before field 78
    EXPECT_STREQ(full.r.req->f61, "f61");

    // No request: encoding fails; so do the fields that live in it.
    Reply none;
    // Field 3 is missing from the decode loop below because it allocates the request, while the
    // others can only write into one that exists.
    for (int id : {3, 12, 18, 43, 52, 55, 73}) EXPECT_FALSE(encodeField(id, &none.r, &out)) << id;
    for (int id : {12, 18, 43, 52, 55, 73})
        EXPECT_FALSE(decodeField(id, hex("00000000 00000000 00000000 00000000"), &none.r)) << id;
}

TEST(JobInfo, CountFilterOfField33) {
    Reply in;
    fillReply(&in.r);
    Bytes out;
    ASSERT_TRUE(encodeField(33, &in.r, &out));
    EXPECT_EQ(out.size() >= 4 ? out[3] : -1, 1);  // "NULL" and a negative second int are left out
    // Release the old name before the entry is overwritten, or it would leak. The new second int
    // is 0, which the filter lets through, so two entries now travel.
    std::free(in.r.f33[2].name);
    in.r.f33[2] = {dup("n3"), 1, 0, 3, 4, {}};
    ASSERT_TRUE(encodeField(33, &in.r, &out));
    EXPECT_EQ(out[3], 2);
    Reply back;
    ASSERT_TRUE(decodeField(33, out, &back.r));
    ASSERT_EQ(back.r.numF33, 2);
    EXPECT_STREQ(back.r.f33[0].name, "n1");
    EXPECT_EQ(back.r.f33[0].timeB, -1);
    ASSERT_EQ(back.r.f33[0].list.count, 1);
    EXPECT_STREQ(back.r.f33[0].list.entries[0].optString1, "o1");
    EXPECT_STREQ(back.r.f33[1].name, "n3");
    // An entry that decodes but runs past its frame fails and leaves nothing behind.
    Reply overrun;
    // The frame length 8 covers itself and the length word of the name, yet the entry reads on
    // through its other values. The overrun shows up only after the entry has allocated its name,
    // so the failure path has that to release.
    EXPECT_FALSE(decodeField(33,
                             hex("00000001 00000008 00000002 6E310000 00000001 00000002 00000003"
                                 "00000004 00000000 00000000 00000000 00000000"),
                             &overrun.r));
    EXPECT_EQ(overrun.r.f33, nullptr);
    // The same case for the nested entry: it takes 6 words, or 24 bytes, with its frame word, but
    // the frame says 8.
    EXPECT_FALSE(decodeField(78,
                             hex("00000000 00000000 00000001 00000001 00000008 00000001 00000005"
                                 "00000001 00000002 00000003 00000001 00000002 00000003 00000004"),
                             &overrun.r));
    EXPECT_EQ(overrun.r.f78info, nullptr);
    // Before version 24 the entries carry no flagged list.
    ASSERT_TRUE(encodeField(33, &in.r, &out, 23));
    Reply old;
    ASSERT_TRUE(decodeField(33, out, &old.r, 23));
    EXPECT_EQ(old.r.f33[0].list.count, 0);
    EXPECT_EQ(old.r.f33[0].timeB, -1);  // the low half carries the value
}

TEST(JobInfo, PendingReasonsByVersionAndValue) {
    Reply in;
    in.r.f78 = 0;
    in.r.f78count = 0;
    Bytes out;
    ASSERT_TRUE(encodeField(78, &in.r, &out));
    EXPECT_EQ(out, hex("00000000 00000000 00000000"));
    in.r.f78 = 5;
    ASSERT_TRUE(encodeField(78, &in.r, &out));
    // A nonzero value ends the field after its two words; with 0, as above, a third word holds the
    // count.
    EXPECT_EQ(out, hex("00000005 00000000"));
    in.r.f78 = -1;
    EXPECT_FALSE(encodeField(78, &in.r, &out));
    // With a version 33 header the field writes nothing, so the negative value refused above does
    // no harm here.
    ASSERT_TRUE(encodeField(78, &in.r, &out, 33));
    EXPECT_TRUE(out.empty());
    in.r.f78 = 0;
    in.r.f78count = 1;  // a count without the information
    EXPECT_FALSE(encodeField(78, &in.r, &out));

    Reply back;
    // The 9 is there to be overwritten: a nonzero f78 brings no count on the wire, and the decoder
    // has to reset it.
    back.r.f78count = 9;
    ASSERT_TRUE(decodeField(78, hex("00000007 00000000"), &back.r));
    EXPECT_EQ(back.r.f78, 7);
    EXPECT_EQ(back.r.f78count, 0);
    EXPECT_EQ(back.r.f78info, nullptr);
    // Empty input is enough before version 34, and the 7 from the previous decode is replaced by
    // the default 0.
    ASSERT_TRUE(decodeField(78, {}, &back.r, 33));
    EXPECT_EQ(back.r.f78, 0);
    // Truncated information fails and leaves none.
    EXPECT_FALSE(
        decodeField(78, hex("00000000 00000000 00000001 00000001 00000018 00000002"), &back.r));
    EXPECT_EQ(back.r.f78info, nullptr);
}

TEST(JobInfo, OptionalRecordsAndVersionGates) {
    Reply in;
    Bytes out;
    ASSERT_TRUE(encodeField(72, &in.r, &out));
    EXPECT_EQ(out, hex("00000000"));
    ASSERT_TRUE(encodeField(11, &in.r, &out));
    EXPECT_EQ(out, hex("00000000"));

    // Field 8 is read only from version 26; field 20 shares it in any version.
    Reply back;
    back.r.f8 = dup("kept");
    // Starts at 9 so that the 0 expected below must have been stored by the decode.
    unsigned used = 9;
    ASSERT_TRUE(decodeField(8, hex("00000001 61000000"), &back.r, 25, &used));
    EXPECT_EQ(used, 0u);
    EXPECT_STREQ(back.r.f8, "kept");
    ASSERT_TRUE(decodeField(20, hex("00000001 61000000"), &back.r, 25));
    EXPECT_STREQ(back.r.f8, "a");
    ASSERT_TRUE(decodeField(8, hex("00000001 62000000"), &back.r, 26));
    EXPECT_STREQ(back.r.f8, "b");

    // Field 5: texts of up to 64 characters in blocks; a 65-character one does not encode.
    fillReply(&in.r);
    std::snprintf(in.r.f5[1], JOBINFO_F5_BLOCK, "%s", std::string(64, 'z').c_str());
    ASSERT_TRUE(encodeField(5, &in.r, &out));
    Reply five;
    // The bytes of field 5 hold no count, so it must be set beforehand, as a decode of field 4
    // would do.
    five.r.numF5 = 2;
    ASSERT_TRUE(decodeField(5, out, &five.r));
    EXPECT_EQ(std::string(five.r.f5[1]), std::string(64, 'z'));
    // The zeroed 80 bytes keep the 65 characters terminated. The block it replaces is freed first,
    // and the reply then owns this one.
    char *longer = static_cast<char *>(std::calloc(1, 80));
    std::memset(longer, 'z', 65);
    std::free(in.r.f5[1]);
    in.r.f5[1] = longer;
    EXPECT_FALSE(encodeField(5, &in.r, &out));
    // A count that the bytes cannot hold fails before allocating, and leaves the count 0.
    ASSERT_TRUE(decodeField(4, hex("000F4240"), &five.r));  // the new count drops the texts
    EXPECT_EQ(five.r.f5, nullptr);
    EXPECT_FALSE(decodeField(5, out, &five.r));
    EXPECT_EQ(five.r.numF5, 0);
    EXPECT_EQ(five.r.f5, nullptr);

    // Field 55 fills field 9 of the request: missing ints are -1.
    Reply req;
    req.withRequest();
    ASSERT_TRUE(decodeField(55, hex("00000002 00000005 00000006"), &req.r));
    EXPECT_EQ(req.r.req->f9[1], 6);
    EXPECT_EQ(req.r.req->f9[2], -1);

    // Fields 79 and 80 add their pair to the request's list; other ids are dropped.
    ASSERT_TRUE(
        decodeField(79,
                    qrntest::pythonXdr("p.pack_int(2); p.pack_int(1032); p.pack_string(b'x');"
                                       "p.pack_int(1033); p.pack_string(b'y')"),
                    &req.r));
    EXPECT_STREQ(findValuePair(req.r.req->f63, 1032), "x");
    EXPECT_EQ(findValuePair(req.r.req->f63, 1033), nullptr);
}

TEST(JobInfo, TruncatedFieldsFailWithoutLeaks) {
    for (const auto &row : jobInfoFieldTab) {
        SCOPED_TRACE(row.id);
        Reply in;
        fillReply(&in.r);
        in.r.version = 23;  // field 3 in its full form
        Bytes out;
        ASSERT_TRUE(encodeField(row.id, &in.r, &out, 34));
        // XDR data comes in 4-byte units, so this cuts after each whole word, from empty input to
        // one word short. Every round has its own reply, whose destructor releases whatever the
        // failed decode left.
        for (std::size_t len = 0; len < out.size(); len += 4) {
            Reply back;
            back.withRequest();
            back.r.numF5 = in.r.numF5;
            back.r.numF71 = in.r.numF71;
            const Bytes cut(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(len));
            // The writer of field 3 chose the full form by the version word 23, but the reader
            // chooses by the header, so it has to be given 23 as well.
            EXPECT_FALSE(decodeField(row.id, cut, &back.r, row.id == 3 ? 23 : 34)) << len;
        }
    }
}

TEST(JobInfo, TimedListsDecodedTwiceIntoOneRecordLoseNothing) {
    timedStrLists src{1, 2, 3, dup("t"), 1, dupList({"a"}), 2, dupList({"b", "c"})};
    timedStrLists *in = &src;
    QRNHeader h = qrntest::version(34);
    Bytes out;
    ASSERT_TRUE(qrntest::encode([&](XDR *x) { return xdr_timedStrLists(x, &in, &h); }, &out));
    auto *rec = static_cast<timedStrLists *>(std::calloc(1, sizeof(timedStrLists)));
    for (int round = 0; round < 2; ++round)
        ASSERT_TRUE(qrntest::decode(out, [&](XDR *x) { return xdr_timedStrLists(x, &rec, &h); }));
    EXPECT_STREQ(rec->text, "t");
    ASSERT_EQ(rec->countB, 2);
    EXPECT_STREQ(rec->textsB[1], "c");
    EXPECT_TRUE(qrntest::freeMode([&](XDR *x) { return xdr_timedStrLists(x, &rec, &h); }));
    // src is on the stack and cannot be freed itself. Its texts and lists pass to a heap record by
    // a plain copy, so src must not be used or released after this.
    timedStrLists *own = static_cast<timedStrLists *>(std::calloc(1, sizeof(timedStrLists)));
    *own = src;
    freeTimedStrLists(&own);
}

TEST(JobInfo, FailuresAreLogged) {
    char prog[] = "batchtest";
    qn_initlog(prog, nullptr, 1, "LOG_ERR");
    Reply back;
    testing::internal::CaptureStderr();
    // The input has the presence word and the first int, then ends, so the time that follows is
    // what fails and what the message names.
    EXPECT_FALSE(decodeField(72, hex("00000001 00000001"), &back.r));
    EXPECT_FALSE(
        decodeField(78,
                    hex("00000000 00000000 00000001 00000001 00000030 00000002 00000001 00000002"
                        "00000003 00000004"),
                    &back.r));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("xdr_jobInfoReply_estResults: xdr_time_t() failed, estJobStartTime."),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("xdr_pendingReasonInfo: xdr_arrayElement() failed."), std::string::npos)
        << err;
    EXPECT_EQ(back.r.f72, nullptr);
}
