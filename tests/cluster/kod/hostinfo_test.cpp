// Host information, decision request and cluster load records: the library's decoders against
// the fake daemon's own encoders at older versions, the packing rules, and truncated replies.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <rpc/xdr.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/error.h"
#include "cluster/kodquery.h"
#include "cluster/kodxdr.h"
#include "cluster/query.h"
#include "cluster/topo.h"
#include "conf/resmap.h"
#include "conf/shared.h"
#include "net/header.h"
#include "net/xdr.h"
#include "tests/peers/kodenc.h"
#include "tests/support/allocfail.h"
#include "winnt/auth.h"

namespace {

using namespace qrn;

// Bit i of a resource set stands for entry i of this list, so 0x5 means a and c, and 0x6 means b
// and c.
kodenc::Tables sampleTables() {
    kodenc::Tables t;
    t.res = {"a", "b", "c"};
    t.types = {"LINUX", "NTX86"};
    t.models = {"m0", "m1"};
    t.factors = {1.5f, 2.5f};
    return t;
}

// The first host fills nearly every field. The second leaves most at their defaults, to show what
// absent values decode to.
std::vector<kodenc::Host> sampleHosts() {
    kodenc::Host a;
    a.name = "hosta";
    a.type = 1;
    a.model = 1;
    a.limit1 = 7;
    a.limit2 = 9;
    a.limit3 = 3;
    a.limit4 = 4;
    a.limit5 = 5;
    // The short word picks a and c while the long set below picks b and c, so a conversion shows
    // which of the two it used.
    a.resWord = 0x5;
    a.windows = "8:00-17:00";
    a.thresholds = {0.5f, 1.5f};
    a.flags = 0x1;
    a.rexPriority = 11;
    a.bits = {0x6};
    a.bits2 = {0x1};
    a.words[0] = 21;
    a.words[1] = 22;
    a.words[2] = 23;
    a.address = "127.0.0.2";
    a.words2[0] = 31;
    a.words2[1] = 32;
    a.words2[2] = 33;
    a.topology = true;
    a.time = 1234;
    kodenc::Host b;
    b.name = "hostb";
    // The tables keep 128 types and 1026 models, so these indexes are the first ones past the end
    // and have no name.
    b.type = 128;
    b.model = 1026;
    b.thresholds = {2.0f, 3.0f};
    b.flags = 0x8 | 0x2;
    b.time = 99;
    return {a, b};
}

// The reply points to the tables beside it, so both must live equally long, and the object must
// not be copied or moved while the reply is in use.
struct Decoded {
    bool ok = false;
    infoTables tables{};
    hostInfoReply reply{};
};

// The default size stands for the whole body; a smaller one cuts it short without changing the
// bytes. The local copy is gone when the function returns, so whatever the tests read from the
// reply afterwards has to be storage of the decoder's own.
void decodeHostReply(const std::vector<char> &bytes, int version, Decoded *d, unsigned size = ~0u) {
    std::vector<char> copy(bytes);
    QRNHeader h{};
    h.version = static_cast<unsigned char>(version);
    // The reply starts empty each time, so a null host pointer after a failure was not left over
    // from an earlier decode.
    d->reply = hostInfoReply{};
    d->reply.tables = &d->tables;
    XDR x;
    xdrmem_create(&x, copy.data(), size == ~0u ? static_cast<u_int>(copy.size()) : size,
                  XDR_DECODE);
    d->ok = xdr_hostInfoReply(&x, &d->reply, &h) != 0;
    xdr_destroy(&x);
}

TEST(KodHostInfo, DecodesWhatDaemonsOfEachVersionWrite) {
    // The versions lie on both sides of the layout changes: 13 before resBits2 and the two extra
    // ints, 15 before the address, 16 before the second triple, 18 before the topology, which 26
    // has.
    for (int v : {13, 15, 16, 18, 26, 34}) {
        SCOPED_TRACE(v);
        Decoded d;
        decodeHostReply(kodenc::hostInfoReply(v, sampleTables(), sampleHosts(), 2), v, &d);
        ASSERT_TRUE(d.ok);
        ASSERT_EQ(d.reply.numHosts, 2);
        EXPECT_EQ(d.reply.numIndx, 2);
        EXPECT_EQ(d.tables.nRes, 3);
        EXPECT_STREQ(d.tables.typeNames[1], "NTX86");
        EXPECT_FLOAT_EQ(d.tables.cpuFactors[1], 2.5f);
        const shortHInfo &a = d.reply.hosts[0], &b = d.reply.hosts[1];
        EXPECT_STREQ(a.hostName, "hosta");
        EXPECT_EQ(a.typeIndex, 1);
        EXPECT_EQ(a.modelIndex, 1);
        EXPECT_EQ(a.limits[0], 7);
        EXPECT_EQ(a.limits[1], 9);
        EXPECT_EQ(a.limits[2], 3);
        EXPECT_EQ(a.limits[3], 4);
        EXPECT_EQ(a.limits[4], 5);
        EXPECT_STREQ(a.windows, "8:00-17:00");
        // The second host has no windows text, and the decoder gives "-" for that, not an empty
        // string or null.
        EXPECT_STREQ(b.windows, "-");
        EXPECT_FLOAT_EQ(a.thresholds[1], 1.5f);
        EXPECT_EQ(a.rexPriority, 11);
        ASSERT_EQ(a.nResWords, 1);
        EXPECT_EQ(a.resBits[0], 0x6);
        EXPECT_EQ(a.words[0], 21);
        EXPECT_EQ(a.timeValue, 1234);
        EXPECT_EQ(b.timeValue, 99);
        // Older daemons: resBits2 zero, the ints 2 and 1, no address, the triple -1, int, -1.
        EXPECT_EQ(a.resBits2[0], v >= 14 ? 0x1 : 0);
        EXPECT_EQ(a.words[1], v >= 15 ? 22 : 2);
        EXPECT_EQ(a.words[2], v >= 15 ? 23 : 1);
        if (v >= 16) {
            ASSERT_EQ(a.address.ss_family, AF_INET);
            EXPECT_EQ(reinterpret_cast<const sockaddr_in &>(a.address).sin_addr.s_addr,
                      htonl(0x7F000002));
        } else {
            EXPECT_EQ(a.address.ss_family, 0);
        }
        EXPECT_EQ(b.address.ss_family, 0);
        if (v >= 18) {
            EXPECT_EQ(a.words2[0], 31);
            EXPECT_EQ(a.words2[2], 33);
        } else {
            EXPECT_EQ(a.words2[0], -1);
            // The middle value is copied from the third word, which is itself a default before
            // version 15: 23 at versions 15 and 16, 1 at version 13.
            EXPECT_EQ(a.words2[1], a.words[2]);
            EXPECT_EQ(a.words2[2], -1);
        }
        if (v >= 26) {
            ASSERT_NE(a.topology, nullptr);
            EXPECT_EQ(a.topology->type, 2);
            hostTopoAttr *attr = findTopoAttr(a.topology, 1);
            ASSERT_NE(attr, nullptr);
            EXPECT_STREQ(attr->value.s, "ab");
        } else {
            EXPECT_EQ(a.topology, nullptr);
        }
        EXPECT_EQ(b.topology, nullptr);
    }
}

TEST(KodHostInfo, EveryPrefixOfAReplyFailsCleanly) {
    std::vector<char> bytes = kodenc::hostInfoReply(34, sampleTables(), sampleHosts(), 2);
    // Stops one byte short of the full body, so every cut must be noticed, even one in the last
    // padding. A failed decode also hands out no host array.
    for (unsigned n = 0; n < bytes.size(); ++n) {
        Decoded d;
        decodeHostReply(bytes, 34, &d, n);
        EXPECT_FALSE(d.ok) << n;
        EXPECT_EQ(d.reply.hosts, nullptr) << n;
    }
    Decoded d;
    // The uncut body decodes, so the failures above come from the missing bytes and not from the
    // sample.
    decodeHostReply(bytes, 34, &d);
    EXPECT_TRUE(d.ok);
}

TEST(KodHostInfo, RefusesBitSetsBeyondTheirAreaAndDropsTableEntriesBeyondTheRecord) {
    // One index, three resources: the areas hold 0 + 0 + 2 words.
    kodenc::Tables t = sampleTables();
    std::vector<kodenc::Host> hosts(1);
    hosts[0].name = "h";
    hosts[0].thresholds = {1.0f};
    // Three words exceed the two that the area holds, so the whole reply is refused. With two
    // words each, the same record passes.
    hosts[0].bits = {1, 2, 3};
    hosts[0].bits2 = {0, 0, 0};
    Decoded d;
    decodeHostReply(kodenc::hostInfoReply(34, t, hosts, 1), 34, &d);
    EXPECT_FALSE(d.ok);
    hosts[0].bits = {1, 2};
    hosts[0].bits2 = {0, 0};
    decodeHostReply(kodenc::hostInfoReply(34, t, hosts, 1), 34, &d);
    EXPECT_TRUE(d.ok);

    // 130 types and 1030 models: the record keeps 128 and 1026, the host after them still reads.
    kodenc::Tables big;
    for (int i = 0; i < 130; ++i) big.types.push_back("t" + std::to_string(i));
    for (int i = 0; i < 1030; ++i) {
        big.models.push_back("m" + std::to_string(i));
        big.factors.push_back(static_cast<float>(i));
    }
    // The new tables name no resources, so there is no room for bit words any more.
    hosts[0].bits.clear();
    hosts[0].bits2.clear();
    decodeHostReply(kodenc::hostInfoReply(34, big, hosts, 1), 34, &d);
    ASSERT_TRUE(d.ok);
    // The entries past the limit are read and dropped, not refused. If they were left unread, the
    // host behind them would start at the wrong byte.
    EXPECT_EQ(d.tables.nTypes, 128);
    EXPECT_EQ(d.tables.nModels, 1026);
    EXPECT_STREQ(d.tables.modelNames[1025], "m1025");
    EXPECT_FLOAT_EQ(d.tables.cpuFactors[1025], 1025.0f);
    EXPECT_STREQ(d.reply.hosts[0].hostName, "h");
    // A 40-character name fits with its end.
    big.types[0] = std::string(40, 'x');
    decodeHostReply(kodenc::hostInfoReply(34, big, hosts, 1), 34, &d);
    ASSERT_TRUE(d.ok);
    // The 40 characters and the end mark fit here; the shared-information record further down
    // refuses a type name of this length.
    EXPECT_EQ(std::strlen(d.tables.typeNames[0]), 40u);
}

TEST(KodHostInfo, TypeAndModelLimitsAndTheWindowsBit) {
    // An index outside the range for the peer's version is replaced by the limit: 25 and 30 at
    // version 5, 128 for both at version 10, 128 and 1026 from 18 on. Negative indexes get the
    // limit as well, and 20 passes unchanged at version 6.
    struct {
        int index, version;
        unsigned type, model;
    } rows[] = {{200, 5, 25, 30}, {-1, 20, 128, 1026},   {129, 10, 128, 128},
                {20, 6, 20, 20},  {1026, 18, 128, 1026}, {-5, 3, 25, 30}};
    for (const auto &r : rows) {
        EXPECT_EQ(packHostTypeWord(r.index, false, r.version), r.type)
            << r.index << "@" << r.version;
        EXPECT_EQ(packHostModel(r.index, r.version), r.model) << r.index << "@" << r.version;
    }
    // The windows flag is bit 15 on top of the type: 0x8000 | 3.
    EXPECT_EQ(packHostTypeWord(3, true, 34), 0x8003u);

    // A host without windows goes without the text and with bit 15 clear; its decoder restores "-".
    char none[] = "-";
    float thr[1] = {1};
    shortHInfo h{};
    std::strcpy(h.hostName, "w");
    h.windows = none;
    h.thresholds = thr;
    h.typeIndex = 200;
    h.modelIndex = -1;
    std::vector<char> buf(512);
    QRNHeader v5{};
    v5.version = 5;
    XDR x;
    xdrmem_create(&x, buf.data(), 512, XDR_ENCODE);
    ASSERT_TRUE(xdr_shortHInfoPrev(&x, &h, &v5, 1));
    unsigned size = xdr_getpos(&x);
    xdr_destroy(&x);
    // The name "w" takes bytes 0 to 7, four for its length and four for the padded text. The next
    // word has the type in its upper half, so its flag is the top bit of byte 8, the type is in
    // byte 9 and the model in byte 11.
    EXPECT_EQ(buf[8] & 0x80, 0);
    EXPECT_EQ(static_cast<unsigned char>(buf[9]), 25u);
    EXPECT_EQ(static_cast<unsigned char>(buf[11]), 30u);
    // The area is filled beforehand, so the "-" found later must have been written by the decoder.
    char area[513] = "zzz";
    float thrOut[1];
    shortHInfo out{};
    out.windows = area;
    out.thresholds = thrOut;
    xdrmem_create(&x, buf.data(), size, XDR_DECODE);
    ASSERT_TRUE(xdr_shortHInfoPrev(&x, &out, &v5, 1));
    xdr_destroy(&x);
    EXPECT_STREQ(out.windows, "-");
    // The original 200 is lost on the way: a version 5 peer was sent 25, and that is what comes
    // back.
    EXPECT_EQ(out.typeIndex, 25);
}

// Decodes exactly the bytes that were encoded. The buffer is gone on return, so the strings in the
// result belong to the result and the caller releases them with XDR_FREE.
decisionReq roundTripDecision(decisionReq &in, unsigned *size, int version = 34) {
    std::vector<char> buf(4096);
    QRNHeader h{};
    h.version = static_cast<unsigned char>(version);
    XDR x;
    xdrmem_create(&x, buf.data(), 4096, XDR_ENCODE);
    EXPECT_TRUE(xdr_decisionReq(&x, &in, &h));
    *size = xdr_getpos(&x);
    xdr_destroy(&x);
    decisionReq out{};
    xdrmem_create(&x, buf.data(), *size, XDR_DECODE);
    EXPECT_TRUE(xdr_decisionReq(&x, &out, &h));
    xdr_destroy(&x);
    return out;
}

TEST(KodDecision, LongRequirementsTravelUnderKey33) {
    char me[] = "hostself", other[] = "hosta";
    char *hosts[] = {me, other};
    // The lengths lie around the limit: 511 still travels inline, 512 is the first to move into
    // the set, 513 needs padding and 600 is well beyond.
    for (size_t len : {511u, 512u, 513u, 600u}) {
        std::string text(len, 'r');
        decisionReq in{};
        in.ofWhat = 1;
        in.options = 0x80000;
        std::strcpy(in.hostName, " ");
        in.resReq = text.data();
        in.numHosts = 2;
        in.hosts = hosts;
        unsigned size = 0;
        decisionReq out = roundTripDecision(in, &size);
        ASSERT_NE(out.resReq, nullptr);
        EXPECT_EQ(out.resReq, text) << len;
        ASSERT_EQ(out.numHosts, 2);
        EXPECT_STREQ(out.hosts[1], "hosta");
        EXPECT_EQ(out.options, 0x80000);
        // Up to 511 characters inline, else an empty inline text and the set.
        unsigned inlineBytes = len < 512 ? 4 + ((static_cast<unsigned>(len) + 3) & ~3u) : 4;
        unsigned setBytes = len < 512 ? 4 : 4 + 4 + 4 + ((static_cast<unsigned>(len) + 3) & ~3u);
        // The fixed part is two words, 8 bytes for the host name " ", two more words and 12 bytes
        // for each host. With 511 characters the total is 568 bytes: 516 inline and an empty set
        // of 4. With 600 it is 664: 4 inline and a set of 612.
        EXPECT_EQ(size, 4 + 4 + 8 + 4 + inlineBytes + 4 + 12 + 12 + setBytes) << len;
        // Freeing needs the operation field alone; no stream is opened and no header is passed. It
        // also clears the pointers.
        XDR f;
        f.x_op = XDR_FREE;
        xdr_decisionReq(&f, &out, nullptr);
        EXPECT_EQ(out.resReq, nullptr);
        EXPECT_EQ(out.hosts, nullptr);
    }
    // A peer before the set cannot carry a long requirement: refused, not sent empty.
    std::string text(600, 'r');
    decisionReq in{};
    in.resReq = text.data();
    std::vector<char> buf(4096);
    QRNHeader old{};
    // Version 33 is the last one without the set.
    old.version = 33;
    XDR x;
    xdrmem_create(&x, buf.data(), 4096, XDR_ENCODE);
    EXPECT_FALSE(xdr_decisionReq(&x, &in, &old));
    xdr_destroy(&x);
    EXPECT_EQ(xdrsize_decisionReq(&in), xdrsize_string(text.c_str()) + 56);
}

TEST(KodDecision, EveryPrefixFails) {
    char me[] = "hostself";
    char *hosts[] = {me};
    std::string text(600, 'q');
    decisionReq in{};
    // A host name of 40 characters has to survive the round trip uncut.
    std::strcpy(in.hostName, std::string(40, 'n').c_str());
    in.resReq = text.data();
    in.numHosts = 1;
    in.hosts = hosts;
    std::vector<char> buf(4096);
    XDR x;
    xdrmem_create(&x, buf.data(), 4096, XDR_ENCODE);
    ASSERT_TRUE(xdr_decisionReq(&x, &in, nullptr));
    unsigned size = xdr_getpos(&x);
    xdr_destroy(&x);
    // The loop includes the full size, so the last round must succeed while the shorter ones fail.
    for (unsigned n = 0; n <= size; ++n) {
        decisionReq out{};
        xdrmem_create(&x, buf.data(), n, XDR_DECODE);
        bool ok = xdr_decisionReq(&x, &out, nullptr);
        xdr_destroy(&x);
        EXPECT_EQ(ok, n == size) << n;
        if (!ok) {
            // A failed decode has already given back what it took, so the common release below
            // finds null pointers.
            EXPECT_EQ(out.resReq, nullptr) << n;
            EXPECT_EQ(out.hosts, nullptr) << n;
        } else {
            EXPECT_EQ(std::strlen(out.hostName), 40u);
        }
        XDR f;
        f.x_op = XDR_FREE;
        xdr_decisionReq(&f, &out, nullptr);
    }
}

kodenc::Cluster sampleCluster() {
    kodenc::Cluster c;
    c.name = "clu";
    c.master = "hosta";
    c.manager = "admin";
    // Each int tells its own position, so a decoder that mixes up two fields is noticed.
    for (int i = 0; i < 10; ++i) c.ints[i] = 100 + i;
    c.admins = {{"admin", 500}, {"root", 0}};
    c.nResBits = 3;
    c.resBits = {0x5};
    c.word = 77;
    c.nTypeBits = 2;
    c.typeBits = {0x2};
    // 33 bits need two words; the second holds just bit 32.
    c.nModelBits = 33;
    c.modelBits = {0x1, 0x1};
    c.resReq = "select[a]";
    c.text1 = "t1";
    c.text2 = "t2";
    return c;
}

TEST(KodClusterLoad, DecodesEachVersionsLayout) {
    // The versions follow the growth of the record: administrators come with 3, resource bits with
    // 4, the extra word with 6, model bits with 8, the requirement with 9 and the second text with
    // 11.
    for (int v : {2, 3, 4, 6, 8, 9, 11, 34}) {
        SCOPED_TRACE(v);
        std::vector<char> bytes = kodenc::clusterLoadReply(v, sampleTables(), {sampleCluster()});
        QRNHeader h{};
        h.version = static_cast<unsigned char>(v);
        infoTables t{};
        clusterLoadReply r{};
        r.tables = &t;
        XDR x;
        xdrmem_create(&x, bytes.data(), static_cast<u_int>(bytes.size()), XDR_DECODE);
        ASSERT_TRUE(xdr_clusterLoadReply(&x, &r, &h));
        xdr_destroy(&x);
        ASSERT_EQ(r.count, 1);
        const clusterLoadInfo &c = r.clusters[0];
        EXPECT_STREQ(c.clusterName, "clu");
        EXPECT_STREQ(c.masterName, "hosta");
        // The ten ints are spread over named fields: number 0 is the status, 1 is counter2, 3 is
        // counter1, 6 the model word and 9 the last entry of ints.
        EXPECT_EQ(c.status, 100);
        EXPECT_EQ(c.counter2, 101);
        EXPECT_EQ(c.counter1, 103);
        EXPECT_EQ(c.modelWord, 106);
        EXPECT_EQ(c.ints[2], 109);
        EXPECT_EQ(c.nAdmins, v >= 3 ? 2 : 0);
        if (v >= 3) {
            EXPECT_STREQ(c.adminNames[1], "root");
            EXPECT_EQ(c.adminIds[0], 500);
        } else {
            EXPECT_EQ(c.adminNames, nullptr);
        }
        EXPECT_EQ(c.nResBits, v >= 4 ? 3 : 0);
        EXPECT_EQ(c.word, v >= 6 ? 77 : 0);
        EXPECT_EQ(c.nModelBits, v >= 8 ? 33 : 0);
        if (v >= 8) {
            EXPECT_EQ(c.modelBits[1], 1);
        }
        // Texts that an older daemon does not send decode to an empty string, so a reader need not
        // test for null.
        EXPECT_STREQ(c.resReq, v >= 9 ? "select[a]" : "");
        EXPECT_STREQ(c.text2, v >= 11 ? "t2" : "");
        // The records stay until the next decode; every prefix of the reply then fails and
        // leaves nothing behind.
        for (unsigned n = 0; v == 34 && n < bytes.size(); ++n) {
            // A fresh reply is used for each cut, so the null pointer checked below is not mixed
            // up with the records in r.
            clusterLoadReply p{};
            p.tables = &t;
            xdrmem_create(&x, bytes.data(), n, XDR_DECODE);
            EXPECT_FALSE(xdr_clusterLoadReply(&x, &p, &h)) << n;
            xdr_destroy(&x);
            EXPECT_EQ(p.clusters, nullptr);
        }
    }
}

TEST(KodClusterLoad, TheSmallestRecordOfEachOlderLayoutIsTaken) {
    // Eight records make a wrong minimum visible: at version 2 they take 448 bytes, and a check
    // that assumed 64 bytes a record would allow seven and refuse the reply.
    for (int v : {2, 3}) {
        SCOPED_TRACE(v);
        // Empty texts: 56 and 60 bytes a record with its frame, eight records in a row.
        std::vector<kodenc::Cluster> eight(8);
        std::vector<char> bytes = kodenc::clusterLoadReply(v, kodenc::Tables{}, eight);
        QRNHeader h{};
        h.version = static_cast<unsigned char>(v);
        infoTables t{};
        clusterLoadReply r{};
        r.tables = &t;
        XDR x;
        xdrmem_create(&x, bytes.data(), static_cast<u_int>(bytes.size()), XDR_DECODE);
        EXPECT_TRUE(xdr_clusterLoadReply(&x, &r, &h));
        xdr_destroy(&x);
        ASSERT_EQ(r.count, 8);
        EXPECT_STREQ(r.clusters[7].clusterName, "");
    }
}

// The record count is checked against what the tables leave: a count that the whole body could
// hold but the bytes after the tables cannot is refused before its records are allocated.
TEST(KodReplies, ACountThatOnlyTheTablesBytesCouldHoldIsRefusedUnallocated) {
    // 200 names make the tables large while the bodies hold no records, so the claimed counts can
    // be met by table bytes alone.
    kodenc::Tables big;
    for (int i = 0; i < 200; ++i) big.res.push_back("resource" + std::to_string(i));
    struct Case {
        const char *name;
        std::vector<char> bytes;
        // Overwrites the count in the body, then decodes it. The stream is left open for the
        // caller to destroy.
        int (*decode)(XDR *, std::vector<char> &, QRNHeader *);
    };
    const Case cases[] = {
        {"cluster load", kodenc::clusterLoadReply(34, big, {}),
         [](XDR *x, std::vector<char> &b, QRNHeader *h) -> int {
             // Claim as many records as the whole body holds at 64 bytes each.
             const uint32_t n = htonl(static_cast<uint32_t>((b.size() - 4) / 64));
             std::memcpy(b.data(), &n, 4);
             infoTables t{};
             clusterLoadReply r{};
             r.tables = &t;
             xdrmem_create(x, b.data(), static_cast<u_int>(b.size()), XDR_DECODE);
             return xdr_clusterLoadReply(x, &r, h);
         }},
        {"host information", kodenc::hostInfoReply(34, big, {}, 0),
         [](XDR *x, std::vector<char> &b, QRNHeader *h) -> int {
             // Two words precede the tables here, hence 8, and a host record is reckoned at 40
             // bytes.
             const uint32_t n = htonl(static_cast<uint32_t>((b.size() - 8) / 40));
             std::memcpy(b.data(), &n, 4);
             infoTables t{};
             hostInfoReply r{};
             r.tables = &t;
             xdrmem_create(x, b.data(), static_cast<u_int>(b.size()), XDR_DECODE);
             return xdr_hostInfoReply(x, &r, h);
         }},
    };
    // The case is taken by value because decoding writes the false count into its bytes.
    for (Case c : cases) {
        SCOPED_TRACE(c.name);
        QRNHeader h{};
        h.version = 34;
        XDR x;
        qrntest::failAllocation(0);
        EXPECT_FALSE(c.decode(&x, c.bytes, &h));
        // The tables' own block is the only allocation.
        EXPECT_EQ(qrntest::allocationsCounted(), 1);
        xdr_destroy(&x);
    }
}

TEST(KodHostInfo, ARecordWithoutItsThresholdsIsNotEncoded) {
    infoTables t{};
    shortHInfo host{};
    char name[] = "h", windows[] = "-";
    std::strcpy(host.hostName, name);
    host.windows = windows;
    hostInfoReply r{};
    r.tables = &t;
    r.numHosts = 1;
    // Two indexes call for two thresholds, but the host's pointer is null, so the encoder has to
    // give up instead of reading through it.
    r.numIndx = 2;
    r.hosts = &host;
    std::vector<char> buf(4096);
    XDR x;
    xdrmem_create(&x, buf.data(), static_cast<u_int>(buf.size()), XDR_ENCODE);
    QRNHeader h{};
    h.version = 34;
    EXPECT_FALSE(xdr_hostInfoReply(&x, &r, &h));
    xdr_destroy(&x);
}

TEST(KodClusterLoad, TheRequestBody) {
    char a[] = "c1", b[] = "c2";
    char *names[] = {a, b};
    char req[] = "mem>1";
    clusterLoadReq in{req, 2, 4, names};
    std::vector<char> buf(256);
    XDR x;
    xdrmem_create(&x, buf.data(), 256, XDR_ENCODE);
    ASSERT_TRUE(xdr_clusterLoadReq(&x, &in, nullptr));
    unsigned size = xdr_getpos(&x);
    xdr_destroy(&x);
    // 12 bytes for "mem>1" with its length and padding, 8 for the count and the options, then 8
    // for each of the two names.
    EXPECT_EQ(size, 12u + 8u + 8u + 8u);
    for (unsigned n = 0; n <= size; ++n) {
        clusterLoadReq out{};
        xdrmem_create(&x, buf.data(), n, XDR_DECODE);
        bool ok = xdr_clusterLoadReq(&x, &out, nullptr);
        xdr_destroy(&x);
        EXPECT_EQ(ok, n == size) << n;
        if (ok) {
            EXPECT_STREQ(out.resReq, "mem>1");
            EXPECT_EQ(out.options, 4);
            EXPECT_STREQ(out.clusters[1], "c2");
        }
        // Runs after failed decodes as well, so a partly read request must be left in a state that
        // can be freed.
        XDR f;
        f.x_op = XDR_FREE;
        xdr_clusterLoadReq(&f, &out, nullptr);
    }
}

TEST(KodHostInfo, ConversionToHostRecords) {
    Decoded d;
    decodeHostReply(kodenc::hostInfoReply(34, sampleTables(), sampleHosts(), 2), 34, &d);
    ASSERT_TRUE(d.ok);
    hostInfoRec *r = copyHostInfoReply(&d.reply);
    ASSERT_NE(r, nullptr);
    // hosta: long bit sets 0x6 / 0x1 over a, b, c.
    EXPECT_STREQ(r[0].hostType, "NTX86");
    EXPECT_STREQ(r[0].hostModel, "m1");
    EXPECT_FLOAT_EQ(r[0].cpuFactor, 2.5f);
    // The long set 0x6 gives b and c. The short word 0x5 would have given a and c, so the long set
    // takes precedence when it is present.
    ASSERT_EQ(r[0].nRes, 2);
    EXPECT_STREQ(r[0].resources[0], "b");
    EXPECT_STREQ(r[0].resources[1], "c");
    ASSERT_EQ(r[0].nRes2, 1);
    EXPECT_STREQ(r[0].resources2[0], "a");
    EXPECT_STREQ(r[0].address, "127.0.0.2");
    EXPECT_EQ(r[0].server, 1);
    EXPECT_EQ(r[0].flag, 1);
    EXPECT_EQ(r[0].hostWords2[1], 32);
    ASSERT_NE(r[0].topology, nullptr);
    EXPECT_EQ(r[0].topology->type, 2);
    // hostb: indexes 128 / 1026 are unknown, the bit of the second kind wins, flag 2 set.
    EXPECT_STREQ(r[1].hostType, "unknown");
    EXPECT_STREQ(r[1].hostModel, "unknown");
    // An unknown model gets the neutral factor 1.0.
    EXPECT_FLOAT_EQ(r[1].cpuFactor, 1.0f);
    EXPECT_EQ(r[1].server, 2);
    EXPECT_EQ(r[1].flag, 0);
    EXPECT_EQ(r[1].nRes, 0);
    // No resources means a null array, not an empty one.
    EXPECT_EQ(r[1].resources, nullptr);

    // Indexes inside the limits but past the tables are unknown too; the short word picks a, c.
    std::vector<kodenc::Host> hosts(1);
    hosts[0].name = "h";
    // The tables hold two types and two models, so 5 and 7 are permitted indexes without an entry.
    // No long bit set is given here, which brings the short word into use.
    hosts[0].type = 5;
    hosts[0].model = 7;
    hosts[0].resWord = 0x5;
    hosts[0].thresholds = {1.0f, 1.0f};
    decodeHostReply(kodenc::hostInfoReply(34, sampleTables(), hosts, 2), 34, &d);
    ASSERT_TRUE(d.ok);
    // The first result was copied: its tree is still readable after the next decode.
    EXPECT_EQ(r[0].topology->type, 2);
    r = copyHostInfoReply(&d.reply);
    ASSERT_NE(r, nullptr);
    EXPECT_STREQ(r[0].hostType, "unknown");
    EXPECT_STREQ(r[0].hostModel, "unknown");
    ASSERT_EQ(r[0].nRes, 2);
    EXPECT_STREQ(r[0].resources[0], "a");
    EXPECT_STREQ(r[0].resources[1], "c");
    EXPECT_STREQ(r[0].address, "");
}

TEST(KodHostInfo, SelectionIsBoundedByTheNames) {
    char a[] = "a", b[] = "b";
    char *names[] = {a, b};
    char **out = nullptr;
    // -1 has all 32 bits set but there are two names, so the selection must stop at the second.
    EXPECT_EQ(selectNamesByWord(&out, -1, names, 2), 2);
    // The caller owns the array of pointers alone; the names still belong to the table.
    std::free(out);
    int bits[] = {0};
    EXPECT_EQ(selectNamesByBits(&out, 2, bits, names), 0);
    // The variable still held the freed array, so null was set by the call: an empty selection
    // returns 0 and no storage.
    EXPECT_EQ(out, nullptr);
}

}  // namespace

namespace {

using namespace qrn;

// The flags, intervals and references differ from one another, so swapped fields show up. The
// second architecture is empty on purpose, which keeps the third at its own place. The final 3 and
// 11 are the two index counts.
std::vector<char> sharedSample(int version) {
    kodenc::Tables t;
    t.types = {"LINUX", "NTX86"};
    t.models = {"m0", "m1", "m2"};
    t.factors = {1.0f, 2.0f, 3.0f};
    return kodenc::sharedInfo(version,
                              {{"mem", "Memory", 1, 1, 0x06, 15}, {"tmp", "Temp", 1, 1, 0x02, 30}},
                              t, {"x86", "", "ia64"}, {4, 5, 6}, 3, 11);
}

// The bytes are taken by value because the memory stream needs a writable buffer and the callers
// reuse theirs. The record itself is the caller's and is not cleared here.
bool decodeShared(std::vector<char> bytes, int version, sharedInfo *s, unsigned size = ~0u) {
    QRNHeader h{};
    h.version = static_cast<unsigned char>(version);
    XDR x;
    xdrmem_create(&x, bytes.data(), size == ~0u ? static_cast<u_int>(bytes.size()) : size,
                  XDR_DECODE);
    bool ok = xdr_sharedInfo(&x, s, &h) != 0;
    xdr_destroy(&x);
    return ok;
}

TEST(KodShared, InformationTablesOfOldAndNewDaemons) {
    // Architectures and model references are sent from version 8 on; 7 is the last version for
    // which the decoder fills in empty names and the reference 1.
    for (int v : {7, 8, 34}) {
        SCOPED_TRACE(v);
        auto *s = new sharedInfo{};
        ASSERT_TRUE(decodeShared(sharedSample(v), v, s));
        ASSERT_EQ(s->nRes, 2);
        EXPECT_STREQ(s->resTable[0].name, "mem");
        EXPECT_STREQ(s->resTable[0].des, "Memory");
        EXPECT_EQ(s->resTable[0].flags, 0x06);
        EXPECT_EQ(s->resTable[1].interval, 30);
        EXPECT_EQ(s->nTypes, 2);
        EXPECT_STREQ(s->hostTypes[1], "NTX86");
        EXPECT_EQ(s->nModels, 3);
        EXPECT_STREQ(s->hostModels[2], "m2");
        EXPECT_FLOAT_EQ(s->cpuFactor[2], 3.0f);
        // The user index count travels first.
        EXPECT_EQ(s->numUsrIndx, 3);
        EXPECT_EQ(s->numIndx, 11);
        EXPECT_STREQ(s->hostArch[2], v >= 8 ? "ia64" : "");
        EXPECT_EQ(s->modelRefs[0], v >= 8 ? 4 : 1);
        XDR f;
        f.x_op = XDR_FREE;
        xdr_sharedInfo(&f, s, nullptr);
        // Freeing releases the resource table and clears its pointer; the record is then deleted
        // separately.
        EXPECT_EQ(s->resTable, nullptr);
        delete s;
    }
    std::vector<char> bytes = sharedSample(34);
    // One record serves all the cuts, so each failed decode must leave it fit for the next one.
    auto *s = new sharedInfo{};
    for (unsigned n = 0; n < bytes.size(); ++n) {
        EXPECT_FALSE(decodeShared(bytes, 34, s, n)) << n;
        EXPECT_EQ(s->resTable, nullptr) << n;
    }
    // A 40-character type name does not fit the record with its end: refused.
    kodenc::Tables t;
    t.types = {std::string(40, 't')};
    // The limit is one lower than in the host-information tables: 39 characters and the end mark
    // fit, and a longer name is refused rather than cut.
    EXPECT_FALSE(decodeShared(kodenc::sharedInfo(34, {}, t, {}, {}, 0, 0), 34, s));
    t.types = {std::string(39, 't')};
    EXPECT_TRUE(decodeShared(kodenc::sharedInfo(34, {}, t, {}, {}, 0, 0), 34, s));
    // 130 types: the record keeps 128 and the models after them still read.
    t.types.clear();
    // Too many types are treated differently from a name that is too long: the surplus is dropped
    // and the decode succeeds.
    for (int i = 0; i < 130; ++i) t.types.push_back("t" + std::to_string(i));
    t.models = {"m"};
    t.factors = {4.0f};
    ASSERT_TRUE(decodeShared(kodenc::sharedInfo(34, {}, t, {"a"}, {1}, 0, 0), 34, s));
    EXPECT_EQ(s->nTypes, 128);
    // This holds only if the two surplus types were read off the stream before the models.
    EXPECT_STREQ(s->hostModels[0], "m");
    EXPECT_FLOAT_EQ(s->cpuFactor[0], 4.0f);
    delete s;
}

TEST(KodShared, ResourceReplyAndRequestAndEveryPrefix) {
    std::vector<char> bytes = kodenc::sharedResReply(
        {{"lic", {{"5", {"hosta", "hostb"}}, {"", {"hostc"}}}}, {"dyn", {}}}, 42);
    // The sample has a resource with two instances and one with none, so the cuts fall at three
    // levels of nesting: records, instances and host names.
    for (unsigned n = 0; n <= bytes.size(); ++n) {
        sharedResReply r{};
        XDR x;
        xdrmem_create(&x, bytes.data(), n, XDR_DECODE);
        bool ok = xdr_sharedResReply(&x, &r, nullptr);
        xdr_destroy(&x);
        EXPECT_EQ(ok, n == bytes.size()) << n;
        if (ok) {
            ASSERT_EQ(r.count, 2);
            EXPECT_EQ(r.value, 42);
            EXPECT_STREQ(r.records[0].name, "lic");
            ASSERT_EQ(r.records[0].numInstances, 2);
            EXPECT_STREQ(r.records[0].instances[0].value, "5");
            ASSERT_EQ(r.records[0].instances[0].numHosts, 2);
            EXPECT_STREQ(r.records[0].instances[0].hosts[1], "hostb");
            EXPECT_EQ(r.records[1].numInstances, 0);
        }
        // Whatever was decoded is released here (LeakSanitizer checks).
        xdr_freeRecord(reinterpret_cast<xdrBodyProc>(xdr_sharedResReply), &r, nullptr);
        EXPECT_EQ(r.records, nullptr);
    }
    char a[] = "lic";
    char *names[] = {a};
    char host[] = " ";
    sharedResReq req{1, names, host, 3};
    std::vector<char> buf(64);
    XDR x;
    xdrmem_create(&x, buf.data(), 64, XDR_ENCODE);
    ASSERT_TRUE(xdr_sharedResReq(&x, &req, nullptr));
    unsigned size = xdr_getpos(&x);
    xdr_destroy(&x);
    // The last member, 3, travels right behind the count and before the names. Then come "lic" and
    // " ", each with a length word and padded to four bytes, 24 bytes in all.
    const unsigned char want[] = {0,   0,   0,   1, 0, 0, 0, 3, 0,   0, 0, 3,
                                  'l', 'i', 'c', 0, 0, 0, 0, 1, ' ', 0, 0, 0};
    ASSERT_EQ(size, sizeof want);
    EXPECT_EQ(std::memcmp(buf.data(), want, size), 0);
}

TEST(KodPassword, BodiesRoundTripAndLongFieldsAreRefused) {
    char user[] = "dom\\u";
    char first[] = "new", second[] = "old";
    passwdReq in{user, 3, first, 3, second};
    std::vector<char> buf(256);
    XDR x;
    xdrmem_create(&x, buf.data(), 256, XDR_ENCODE);
    ASSERT_TRUE(xdr_passwdReq(&x, &in, nullptr));
    unsigned size = xdr_getpos(&x);
    xdr_destroy(&x);
    EXPECT_EQ(size, 12u + 8u + 8u);
    for (unsigned n = 0; n <= size; ++n) {
        passwdReq out{};
        xdrmem_create(&x, buf.data(), n, XDR_DECODE);
        bool ok = xdr_passwdReq(&x, &out, nullptr);
        xdr_destroy(&x);
        EXPECT_EQ(ok, n == size) << n;
        if (ok) {
            EXPECT_STREQ(out.user, "dom\\u");
            ASSERT_EQ(out.secondLen, 3);
            // The two fields carry a length and are compared as bytes; nothing here relies on an
            // end mark.
            EXPECT_EQ(std::memcmp(out.second, "old", 3), 0);
        } else {
            EXPECT_EQ(out.user, nullptr);
        }
        xdr_freeRecord(reinterpret_cast<xdrBodyProc>(xdr_passwdReq), &out, nullptr);
    }
    std::string big(65, 'p');
    // The encoder refuses the 65-byte field although the buffer has room for it.
    in.firstLen = 65;
    in.first = big.data();
    xdrmem_create(&x, buf.data(), 256, XDR_ENCODE);
    EXPECT_FALSE(xdr_passwdReq(&x, &in, nullptr));
    xdr_destroy(&x);
    // A peer's 65-byte field is refused too.
    const unsigned char wire[] = {0, 0, 0, 0, 0, 0, 0, 65};
    std::vector<char> w(wire, wire + sizeof wire);
    // 65 bytes are padded to 68, so the claimed field is really there and the decoder cannot have
    // failed for lack of its data.
    w.resize(w.size() + 68 + 4, 'p');
    passwdReq out{};
    xdrmem_create(&x, w.data(), static_cast<u_int>(w.size()), XDR_DECODE);
    EXPECT_FALSE(xdr_passwdReq(&x, &out, nullptr));
    xdr_destroy(&x);
    EXPECT_EQ(out.user, nullptr);
}

}  // namespace

namespace {

using namespace qrn;

// Encodes with the library at `version`, then decodes every prefix: only the whole decodes.
template <class R, class Check>
void sweep(int (*codec)(XDR *, void *, QRNHeader *), R &in, int version, Check check) {
    QRNHeader h{};
    h.version = static_cast<unsigned char>(version);
    std::vector<char> buf(8192);
    XDR x;
    xdrmem_create(&x, buf.data(), 8192, XDR_ENCODE);
    ASSERT_TRUE(codec(&x, &in, &h));
    unsigned size = xdr_getpos(&x);
    xdr_destroy(&x);
    for (unsigned n = 0; n <= size; ++n) {
        R out{};
        xdrmem_create(&x, buf.data(), n, XDR_DECODE);
        bool ok = codec(&x, &out, &h);
        xdr_destroy(&x);
        EXPECT_EQ(ok, n == size) << n;
        // The caller's checks see a complete record, before it is released below.
        if (ok) check(out);
        xdr_freeRecord(reinterpret_cast<xdrBodyProc>(codec), &out, &h);
    }
}

TEST(KodLoad, RequestsRepliesAndLiveConfiguration) {
    nameIntPair entries[2] = {{"hosta", 1}, {"hostb", 2}};
    // 600 characters are more than the 511 that fit inline, so the requirement takes the way
    // through the set.
    std::string longReq(600, 'q');
    loadReq req{2, longReq.data(), entries};
    sweep(xdr_loadReq, req, 34, [&](loadReq &o) {
        EXPECT_EQ(o.resReq, longReq);
        ASSERT_EQ(o.count, 2);
        EXPECT_STREQ(o.entries[1].name, "hostb");
        EXPECT_EQ(o.entries[1].value, 2);
    });
    EXPECT_EQ(xdrsize_loadReq(&req), xdrsize_string(longReq.c_str()) + 4 + 136);
    nameIntPairList list{2, entries};
    sweep(xdr_nameIntPairList, list, 34, [](nameIntPairList &o) {
        ASSERT_EQ(o.count, 2);
        EXPECT_STREQ(o.entries[0].name, "hosta");
    });

    char r15[] = "r15m", ut[] = "ut";
    // The null at the end belongs to the list: the decoder restores it, and the check at index 2
    // reads it.
    char *names[] = {r15, ut, nullptr};
    int status[2][2] = {{1, 2}, {3, 4}};
    float loads[2][2] = {{0.5f, 0.25f}, {1.0f, 2.0f}};
    // Each host points to its own row, with one status and one load value per index name.
    hostLoad hosts[2] = {{"hosta", status[0], loads[0]}, {"hostb", status[1], loads[1]}};
    // Version 4 has neither of the two trailing values, 5 adds the first and 13 the second; a
    // missing one decodes as 0.
    for (int v : {4, 5, 13}) {
        loadReply reply{2, 2, names, hosts, 7, 9u};
        sweep(xdr_loadReply, reply, v, [v](loadReply &o) {
            ASSERT_EQ(o.nHosts, 2);
            EXPECT_STREQ(o.indexNames[1], "ut");
            EXPECT_EQ(o.indexNames[2], nullptr);
            EXPECT_STREQ(o.loads[1].hostName, "hostb");
            EXPECT_EQ(o.loads[1].status[1], 4);
            EXPECT_FLOAT_EQ(o.loads[1].loads[1], 2.0f);
            EXPECT_EQ(o.value, v >= 5 ? 7 : 0);
            EXPECT_EQ(o.value2, v >= 13 ? 9u : 0u);
        });
    }

    char name[] = "conf", k[] = "K", val[] = "V";
    char *keys[] = {k}, *values[] = {val};
    // Keys and values are two arrays of the same length, matched by position.
    QrnLiveConf live{2, 3, name, 1, keys, values};
    sweep(xdr_QrnLiveConf, live, 34, [](QrnLiveConf &o) {
        EXPECT_EQ(o.operation, 2);
        EXPECT_EQ(o.target, 3);
        EXPECT_STREQ(o.name, "conf");
        ASSERT_EQ(o.count, 1);
        EXPECT_STREQ(o.values[0], "V");
    });
    // The count promises two pairs but both arrays are null, so the release must look at the
    // pointers before it walks them.
    QrnLiveConf broken{0, 0, nullptr, 2, nullptr, nullptr};
    freeupQrnLiveConf(&broken);
    EXPECT_EQ(broken.count, 0);
}

}  // namespace

namespace {

TEST(KodLists, ACountedListIsFreedWhole) {
    using namespace qrn;
    // The array and the texts come from calloc and strdup because the function under test releases
    // both; string literals could not be freed.
    varStrList list{2, static_cast<char **>(std::calloc(2, sizeof(char *)))};
    list.texts[0] = strdup("a");
    list.texts[1] = strdup("b");
    freeCountedStrList(&list);
    EXPECT_EQ(list.texts, nullptr);
    EXPECT_EQ(list.count, 0);
    // A null list is accepted and ignored.
    freeCountedStrList(nullptr);
}

}  // namespace

namespace {

using namespace qrn;

TEST(KodUsers, UserRecordsAndTheAuthenticatedLiveRecord) {
    userRec u{1234, 7, 99, "ann"};
    sweep(xdr_userRec, u, 34, [](userRec &o) {
        EXPECT_EQ(o.uid, 1234);
        EXPECT_EQ(o.value, 7);
        EXPECT_EQ(o.time, 99);
        EXPECT_STREQ(o.userName, "ann");
    });
    // Before version 9 the name comes from the uid, not the wire: an unknown uid fails.
    std::vector<char> buf(64);
    QRNHeader v8{};
    v8.version = 8;
    XDR x;
    xdrmem_create(&x, buf.data(), 64, XDR_ENCODE);
    // The test relies on 4711 not being a known uid on the machine that runs it.
    userRec old{4711, 1, 2, ""};
    ASSERT_TRUE(xdr_userRec(&x, &old, &v8));
    unsigned size = xdr_getpos(&x);
    xdr_destroy(&x);
    // Four words: the three numbers and the length of the empty name, which is written even for a
    // version whose decoder ignores it.
    EXPECT_EQ(size, 16u);  // an encoder writes every field
    userRec out{};
    xdrmem_create(&x, buf.data(), size, XDR_DECODE);
    EXPECT_FALSE(xdr_userRec(&x, &out, &v8));
    xdr_destroy(&x);

    // The live record after an authentication record: the decoder reads the record and drops it.
    authRecord auth{};
    auth.uid = 5;
    std::strcpy(auth.user, "ann");
    char name[] = "conf";
    QrnLiveConf live{1, 2, name, 0, nullptr, nullptr};
    xdrmem_create(&x, buf.data(), 64, XDR_ENCODE);
    ASSERT_TRUE(xdr_authRecord(&x, &auth, nullptr));
    ASSERT_TRUE(xdr_QrnLiveConf(&x, &live, nullptr));
    size = xdr_getpos(&x);
    xdr_destroy(&x);
    // The cuts run through both records, so a body that ends inside the authentication record or
    // right behind it must fail too.
    for (unsigned n = 0; n <= size; ++n) {
        QrnLiveConf got{};
        xdrmem_create(&x, buf.data(), n, XDR_DECODE);
        bool ok = xdr_QrnLiveConfAuth(&x, &got, nullptr);
        xdr_destroy(&x);
        EXPECT_EQ(ok, n == size) << n;
        if (ok) {
            EXPECT_STREQ(got.name, "conf");
        }
        // Called after failures as well; the record was zeroed before decoding, so fields that
        // were not reached are null.
        freeupQrnLiveConf(&got);
    }
}

}  // namespace
