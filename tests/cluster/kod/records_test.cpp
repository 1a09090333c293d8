// Records no request of this system sends: the cluster record, the float array record and the
// two small word records, against bytes written with the XDR library directly.
#include <gtest/gtest.h>
#include <rpc/xdr.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "cluster/kodxdr.h"
#include "net/header.h"
#include "net/xdr.h"

namespace {

using namespace qrn;
using Codec = int (*)(XDR *, void *, QRNHeader *);

// Everything but the version is zero. The version picks which fields a codec handles, and it is
// stored in one byte, so values here must stay below 256.
QRNHeader at(int version) {
    QRNHeader h{};
    h.version = static_cast<unsigned char>(version);
    return h;
}

// The bytes `write` puts on an XDR stream.
std::vector<char> bytesOf(const std::function<bool(XDR *)> &write) {
    // An encode past these 8192 bytes makes the XDR call fail, which shows up as a failed
    // expectation rather than an overrun.
    std::vector<char> buf(8192);
    XDR x;
    xdrmem_create(&x, buf.data(), static_cast<u_int>(buf.size()), XDR_ENCODE);
    EXPECT_TRUE(write(&x));
    // Cutting the buffer to the stream position lets the vectors be compared by length as well as
    // content. The position has to be read before the stream is destroyed.
    buf.resize(xdr_getpos(&x));
    xdr_destroy(&x);
    return buf;
}

bool putText(XDR *x, const char *s) {
    // xdr_string wants a char ** because decoding may store a pointer there. When encoding it just
    // reads the text, so casting const away is harmless.
    char *p = const_cast<char *>(s);
    return xdr_string(x, &p, 4096);
}

bool putInts(XDR *x, std::initializer_list<int> values) {
    // Taking each value by copy gives xdr_int the writable int it asks for; the elements of an
    // initializer list are const.
    for (int v : values)
        if (!xdr_int(x, &v)) return false;
    return true;
}

// The library encodes exactly `expected`; decoding it gives a record `check` accepts; every
// shorter prefix fails, and free mode releases whatever a decode left (ASan/LSan check it).
template <class R, class Check>
void pinAndSweep(Codec codec, R &in, int version, const std::vector<char> &expected, Check check) {
    // Encoding, decoding and freeing share this header, so they walk the fields of the same
    // version.
    QRNHeader h = at(version);
    std::vector<char> got = bytesOf([&](XDR *x) { return codec(x, &in, &h) != 0; });
    // A mismatch leaves this helper before the sweep, but the calling test carries on with its
    // next record.
    ASSERT_EQ(got, expected);
    std::vector<char> buf = expected;
    // The bound is inclusive: the last round sees the whole record and has to succeed. For a
    // record of one int, n = 0 to 3 must fail and n = 4 must pass.
    for (unsigned n = 0; n <= buf.size(); ++n) {
        // A zeroed record for each length starts with null pointers, so the decoder allocates its
        // own storage and the free pass finds nothing stale after an early failure.
        R out{};
        XDR x;
        xdrmem_create(&x, buf.data(), n, XDR_DECODE);
        bool ok = codec(&x, &out, &h);
        xdr_destroy(&x);
        EXPECT_EQ(ok, n == buf.size()) << n;
        if (ok) check(out);
        xdr_freeRecord(reinterpret_cast<xdrBodyProc>(codec), &out, &h);
    }
}

TEST(KodRecords, ClusterRecordWithItsOwnTables) {
    char admin[] = "ann";
    char *adminNames[] = {admin};
    int adminIds[] = {501};
    int resBits[] = {0x5, 0x1};
    int modelBits[] = {0x3, 0x2};
    char res[] = "r1", type[] = "NTX86", model[] = "PC";
    char *resNames[] = {res};
    infoTables tables{};
    tables.nRes = 1;
    tables.resNames = resNames;
    tables.nTypes = 1;
    tables.typeNames[0] = type;
    tables.nModels = 1;
    tables.modelNames[0] = model;
    tables.cpuFactors[0] = 2.5f;
    char n1[] = "alpha", n2[] = "beta";
    char *names[] = {n1, n2};

    clusterRec in{};
    std::strcpy(in.clusterName, "clu");
    std::strcpy(in.masterName, "master");
    std::strcpy(in.managerName, "mgr");
    in.status = 1;
    // The counters are filled in wire order, which is 2, 3, 1. Values differing from field to
    // field make a swapped pair show up in the byte comparison.
    in.counter2 = 2;
    in.counter3 = 3;
    in.counter1 = 4;
    in.resWord = 5;
    in.typeWord = 6;
    in.modelWord = 7;
    // This first int doubles as the number of cluster names: nNames stays 0 here, yet two names
    // are encoded, and decoding from version 5 on sets nNames to 2.
    in.ints[0] = 2;
    in.ints[1] = 9;
    in.ints[2] = 10;
    in.nAdmins = 1;
    in.adminIds = adminIds;
    in.adminNames = adminNames;
    // The count is in bits, not words: 40 bits take two 32-bit ints, hence the two entries in
    // resBits.
    in.nResBits = 40;
    in.resBits = resBits;
    in.word = 11;
    in.tables = &tables;
    in.names = names;
    // 33 is the smallest count that needs a second word. The type bits are left empty, so a 0
    // count precedes this one on the wire.
    in.nModelBits = 33;
    in.modelBits = modelBits;
    std::strcpy(in.text1, "first");
    std::strcpy(in.text2, "second");

    // Builds the expected bytes by hand for one version. The blocks follow wire order, not the
    // order in which versions added them: the version 6 word sits before the version 5 tables, so
    // at version 5 the tables come straight after the resource bits, and at version 8 an 11 lies
    // between them.
    auto prefix = [](XDR *x, int version) {
        bool ok = putText(x, "clu") && putText(x, "master") && putText(x, "mgr") &&
                  putInts(x, {1, 2, 3, 4, 5, 6, 7, 2, 9, 10});
        if (version >= 3) ok = ok && putInts(x, {1}) && putText(x, "ann") && putInts(x, {501});
        if (version >= 4) ok = ok && putInts(x, {40, 0x5, 0x1});
        if (version >= 6) ok = ok && putInts(x, {11});
        if (version >= 5) {
            float f = 2.5f;
            // The three table counts come first, then the names they count, then one factor for
            // the model. The cluster names that follow carry no count of their own; it was sent
            // earlier as ints[0].
            ok = ok && putInts(x, {1, 1, 1}) && putText(x, "r1") && putText(x, "NTX86") &&
                 putText(x, "PC") && xdr_float(x, &f) && putText(x, "alpha") && putText(x, "beta");
        }
        if (version >= 8) ok = ok && putInts(x, {0, 33, 0x3, 0x2});
        if (version >= 9) ok = ok && putText(x, "first");
        if (version >= 11) ok = ok && putText(x, "second");
        return ok;
    };
    // Each version after the first crosses at least one threshold: 4 adds the administrators and
    // resource bits, 5 the tables and names, 8 the word and the other bit sets, 10 the first text,
    // 34 the second. Version 2 has none of them.
    for (int v : {2, 4, 5, 8, 10, 34}) {
        SCOPED_TRACE(v);
        pinAndSweep(xdr_clusterRec, in, v, bytesOf([&](XDR *x) { return prefix(x, v); }),
                    [v](clusterRec &o) {
                        EXPECT_STREQ(o.masterName, "master");
                        EXPECT_EQ(o.counter1, 4);
                        EXPECT_EQ(o.ints[0], 2);
                        EXPECT_EQ(o.nAdmins, v >= 3 ? 1 : 0);
                        EXPECT_EQ(o.nResBits, v >= 4 ? 40 : 0);
                        EXPECT_EQ(o.word, v >= 6 ? 11 : 0);
                        if (v >= 5) {
                            ASSERT_NE(o.tables, nullptr);
                            EXPECT_STREQ(o.tables->modelNames[0], "PC");
                            EXPECT_FLOAT_EQ(o.tables->cpuFactors[0], 2.5f);
                            ASSERT_EQ(o.nNames, 2);
                            EXPECT_STREQ(o.names[1], "beta");
                        } else {
                            // Below version 5 ints[0] still arrives as 2, but no names follow it,
                            // so nNames must not be taken from it.
                            EXPECT_EQ(o.tables, nullptr);
                            EXPECT_EQ(o.nNames, 0);
                        }
                        if (v >= 8) {
                            ASSERT_EQ(o.nModelBits, 33);
                            EXPECT_EQ(o.modelBits[1], 0x2);
                            // A bit count of zero leaves the pointer null instead of an empty
                            // allocation.
                            EXPECT_EQ(o.typeBits, nullptr);
                        }
                        EXPECT_STREQ(o.text1, v >= 9 ? "first" : "");
                        EXPECT_STREQ(o.text2, v >= 11 ? "second" : "");
                    });
    }
    // A name count the bytes cannot hold is refused before anything is allocated for it.
    in.ints[0] = 1 << 28;
    QRNHeader h = at(34);
    std::vector<char> bytes = bytesOf([&](XDR *x) {
        // After the three texts, the eighth int is ints[0]. The six zeros after ints[2] are the
        // administrator count, the resource bit count, the word and the three table counts, so the
        // input ends just where 268435456 names should begin.
        return putText(x, "c") && putText(x, "m") && putText(x, "g") &&
               putInts(x, {0, 0, 0, 0, 0, 0, 0, 1 << 28, 0, 0, 0, 0, 0, 0, 0, 0});
    });
    clusterRec out{};
    XDR x;
    xdrmem_create(&x, bytes.data(), static_cast<u_int>(bytes.size()), XDR_DECODE);
    EXPECT_FALSE(xdr_clusterRec(&x, &out, &h));
    xdr_destroy(&x);
    EXPECT_EQ(out.names, nullptr);
    EXPECT_EQ(out.tables, nullptr);
}

TEST(KodRecords, FloatArraysAndTheWordRecords) {
    twoFloatArraysRec in{};
    in.int1 = -1;
    in.int2 = 2;
    for (int i = 0; i < KOD_FLOATS; ++i) {
        // Quarters and whole numbers are exact in a float, and the differing signs tell the two
        // arrays apart.
        in.arrays.first[i] = static_cast<float>(i) / 4;
        in.arrays.second[i] = static_cast<float>(-i);
    }
    // i / 3 is the row and i % 3 the column, so i = 8 puts 108 in [2][2]; the wire carries the
    // rows one after another.
    for (int i = 0; i < 9; ++i) in.triples[i / 3][i % 3] = 100 + i;
    // 64 characters is the longest text1 accepted, as the 65 used further down is over the limit.
    std::strcpy(in.text1, std::string(64, 'a').c_str());
    std::strcpy(in.text2, "b");
    std::strcpy(in.text3, std::string(256, 'c').c_str());
    std::vector<char> expected = bytesOf([&](XDR *x) {
        bool ok = putInts(x, {-1, 2});
        for (float f : in.arrays.first) ok = ok && xdr_float(x, &f);
        for (float f : in.arrays.second) ok = ok && xdr_float(x, &f);
        for (int i = 0; i < 9; ++i) ok = ok && putInts(x, {100 + i});
        return ok && putText(x, in.text1) && putText(x, "b") && putText(x, in.text3);
    });
    pinAndSweep(xdr_twoFloatArraysRec, in, 34, expected, [&](twoFloatArraysRec &o) {
        EXPECT_EQ(o.int1, -1);
        EXPECT_FLOAT_EQ(o.arrays.first[29], 29.0f / 4);
        EXPECT_FLOAT_EQ(o.arrays.second[29], -29.0f);
        EXPECT_EQ(o.triples[2][2], 108);
        EXPECT_STREQ(o.text1, in.text1);
        EXPECT_STREQ(o.text3, in.text3);
    });
    // A text over its wire maximum is refused.
    std::vector<char> tooLong = bytesOf([&](XDR *x) {
        bool ok = putInts(x, {0, 0});
        float f = 0;
        for (int i = 0; i < 2 * KOD_FLOATS; ++i) ok = ok && xdr_float(x, &f);
        for (int i = 0; i < 9; ++i) ok = ok && putInts(x, {0});
        return ok && putText(x, std::string(65, 'a').c_str());
    });
    twoFloatArraysRec out{};
    XDR x;
    xdrmem_create(&x, tooLong.data(), static_cast<u_int>(tooLong.size()), XDR_DECODE);
    EXPECT_FALSE(xdr_twoFloatArraysRec(&x, &out, nullptr));
    xdr_destroy(&x);

    // The first member never reaches the wire: the expected bytes hold just -5, and 77 is absent.
    recordInt word{77, -5};
    pinAndSweep(xdr_recordInt, word, 34, bytesOf([](XDR *x) { return putInts(x, {-5}); }),
                [](recordInt &o) { EXPECT_EQ(o.value, -5); });

    char one[] = "first text", two[] = "";
    // The leading 3 is not sent either. An empty text still costs four bytes for its zero length
    // and must decode to "", not null. The record takes 4 + 12 + 4 = 20 bytes, the ten characters
    // being padded to twelve.
    twoStrings texts{3, one, two};
    pinAndSweep(xdr_twoStrings, texts, 34,
                bytesOf([](XDR *x) { return putText(x, "first text") && putText(x, ""); }),
                [](twoStrings &o) {
                    EXPECT_STREQ(o.text1, "first text");
                    EXPECT_STREQ(o.text2, "");
                });
}

}  // namespace
