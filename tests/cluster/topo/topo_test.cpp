/*
 * Exercises the host topology tree: building it, its XDR form, pruned and full copies, comparison,
 * printing and depth-limited walks. Trees are built with node and child, passed to the operation
 * under test and checked as shape text, hex words, counts or a comparison. Trees from node or a
 * dup call live on the heap and end with freeHostTopology. A decode instead fills a stack node
 * that hostTopoNodeInit must prepare first, and freeTopoNodeArrays releases only what hangs below
 * it. Hand-written word lists feed the decoder malformed input as well as very wide valid trees.
 */
#include "cluster/topo.h"

#include <gtest/gtest.h>
#include <rpc/xdr.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/allocfail.h"

namespace {

using namespace qrn;

// The caller owns the returned tree. EXPECT is used because ASSERT returns without a value and so
// does not compile in a function that returns one.
hostTopoNode *node(int type, int index) {
    hostTopoNode *n = nullptr;
    EXPECT_EQ(topoChildCreate(&n), 0);
    n->type = type;
    n->index = index;
    return n;
}

hostTopoNode *child(hostTopoNode *parent, int type, int index) {
    hostTopoNode *c = nullptr;
    EXPECT_EQ(topoAppendChild(parent, &c), 0);
    c->type = type;
    c->index = index;
    return c;
}

std::vector<char> encode(hostTopoNode *tree) {
    // 4096 bytes is the largest encoding this helper takes; a bigger tree makes the encoder fail.
    // The buffer is then cut to the bytes written, so its size can be compared.
    std::vector<char> buf(4096);
    XDR x;
    xdrmem_create(&x, buf.data(), static_cast<u_int>(buf.size()), XDR_ENCODE);
    EXPECT_TRUE(xdr_hostTopology(&x, tree));
    buf.resize(xdr_getpos(&x));
    xdr_destroy(&x);
    return buf;
}

std::string hexOf(const std::vector<char> &b) {
    std::string out;
    char t[3];
    for (size_t i = 0; i < b.size(); ++i) {
        // Without the cast a byte such as 0x80 would be widened to ffffff80 where char is signed,
        // and cut to "ff" by the three-byte buffer.
        std::snprintf(t, sizeof t, "%02x", static_cast<unsigned char>(b[i]));
        out += t;
        if (i % 4 == 3 && i + 1 < b.size()) out += ' ';
    }
    return out;
}

// The shape as text: type:index(children...).
std::string shape(hostTopoNode *n) {
    std::string s = std::to_string(n->type) + ":" + std::to_string(n->index);
    if (n->children.count > 0) {
        s += "(";
        for (int i = 0; i < n->children.count; ++i) {
            if (i) s += " ";
            s += shape(getTopoChild(n, i));
        }
        s += ")";
    }
    return s;
}

TEST(Topo, GoldenNodeAndRoundTrip) {
    hostTopoNode *h = node(TOPO_HOST, 0);
    char ab[] = "ab";
    ASSERT_EQ(setTopoAttr(h, TOPO_ATTR_NAME, TOPO_VT_STRING, ab), 0);
    // In order: type 2, index 0, one attribute, its tag, text length 2, "ab" padded to four bytes,
    // no children. The tag is (5 << 20) | 1, value type above attribute number. Seven words make
    // the 28 bytes.
    EXPECT_EQ(hexOf(encode(h)), "00000002 00000000 00000001 00500001 00000002 61620000 00000000");
    EXPECT_EQ(xdrsize_hostTopology(h), 28);
    ASSERT_EQ(setTopoAttr(h, TOPO_ATTR_MEMORY, TOPO_VT_FLOAT, 1024.5), 0);
    hostTopoNode *numa = child(h, TOPO_NUMA, 1);
    ASSERT_EQ(setTopoAttr(numa, TOPO_ATTR_CACHESIZE, TOPO_VT_LONG64, std::int64_t{-1}), 0);
    child(numa, TOPO_PU, 3);
    std::vector<char> bytes = encode(h);
    EXPECT_EQ(static_cast<int>(bytes.size()), xdrsize_hostTopology(h));
    hostTopoNode back;
    hostTopoNodeInit(&back);
    XDR x;
    xdrmem_create(&x, bytes.data(), static_cast<u_int>(bytes.size()), XDR_DECODE);
    ASSERT_TRUE(xdr_hostTopology(&x, &back));
    xdr_destroy(&x);
    EXPECT_EQ(compareHostTopology(h, &back), 0);
    EXPECT_STREQ(findTopoAttr(&back, TOPO_ATTR_NAME)->value.s, "ab");
    EXPECT_EQ(findTopoAttr(getTopoChild(&back, 0), TOPO_ATTR_CACHESIZE)->value.l, -1);
    // Every prefix fails and leaves nothing behind.
    for (size_t n = 0; n < bytes.size(); ++n) {
        hostTopoNode part;
        hostTopoNodeInit(&part);
        xdrmem_create(&x, bytes.data(), static_cast<u_int>(n), XDR_DECODE);
        EXPECT_FALSE(xdr_hostTopology(&x, &part)) << n;
        xdr_destroy(&x);
        freeTopoNodeArrays(&part);
    }
    freeTopoNodeArrays(&back);
    freeHostTopology(h);
}

TEST(Topo, SixtyFourBitValuesDropBits31And63) {
    // The first row loses bit 31: 2^32 + 2^31 goes out as words 1 and 0 and returns as 2^32. The
    // last row loses bit 63 and keeps 7. -1 has a form of its own, 0 and ffffffff, and survives.
    struct {
        std::int64_t in;
        std::uint32_t high, low;
        std::int64_t out;
    } rows[] = {{(std::int64_t{1} << 32) + (std::int64_t{1} << 31), 1, 0, std::int64_t{1} << 32},
                {-1, 0, 0xffffffffu, -1},
                {5, 0, 5, 5},
                {INT64_MIN + 7, 0, 7, 7}};
    for (const auto &r : rows) {
        char buf[8];
        XDR x;
        xdrmem_create(&x, buf, 8, XDR_ENCODE);
        std::int64_t v = r.in;
        ASSERT_TRUE(xdr_topoInt64(&x, &v));
        xdr_destroy(&x);
        xdrmem_create(&x, buf, 8, XDR_DECODE);
        u_int hi = 0, lo = 0;
        xdr_u_int(&x, &hi);
        xdr_u_int(&x, &lo);
        xdr_destroy(&x);
        EXPECT_EQ(hi, r.high) << r.in;
        EXPECT_EQ(lo, r.low) << r.in;
        xdrmem_create(&x, buf, 8, XDR_DECODE);
        ASSERT_TRUE(xdr_topoInt64(&x, &v));
        xdr_destroy(&x);
        EXPECT_EQ(v, r.out) << r.in;
    }
}

TEST(Topo, HostileInputIsRefused) {
    // A value type outside 1..5, a text longer than the bytes left, and a tree deeper than 64.
    std::vector<std::vector<u_int>> cases = {
        {2, 0, 1, (6u << 20) | 1, 0, 0},
        {2, 0, 1, (5u << 20) | 1, 0x7fffffff, 0},
        {2, 0, 0, 0x40000000},
    };
    // The third row above claims 0x40000000 children with no bytes left. Here each group of four
    // words is a node with one child, so 70 of them and a leaf make 71 levels.
    std::vector<u_int> deep;
    for (int i = 0; i < 70; ++i) deep.insert(deep.end(), {2, 0, 0, 1});
    deep.insert(deep.end(), {2, 0, 0, 0});
    cases.push_back(deep);
    for (size_t c = 0; c < cases.size(); ++c) {
        std::vector<char> buf(cases[c].size() * 4);
        XDR x;
        xdrmem_create(&x, buf.data(), static_cast<u_int>(buf.size()), XDR_ENCODE);
        for (u_int w : cases[c]) xdr_u_int(&x, &w);
        xdr_destroy(&x);
        hostTopoNode root;
        hostTopoNodeInit(&root);
        xdrmem_create(&x, buf.data(), static_cast<u_int>(buf.size()), XDR_DECODE);
        EXPECT_FALSE(xdr_hostTopology(&x, &root)) << c;
        xdr_destroy(&x);
        freeTopoNodeArrays(&root);
    }
    XDR x;
    char b[4];
    xdrmem_create(&x, b, 4, XDR_DECODE);
    EXPECT_FALSE(xdr_hostTopology(&x, nullptr));
    xdr_destroy(&x);
}

TEST(Topo, CopiesPruneToMainLevelsAndByPuList) {
    // Host > Group > NUMA > Cache > core > PU
    hostTopoNode *h = node(TOPO_HOST, 0);
    hostTopoNode *core =
        child(child(child(child(h, TOPO_GROUP, 0), TOPO_NUMA, 0), TOPO_CACHE, 0), TOPO_CORE, 0);
    child(core, TOPO_PU, 0);
    // Group and cache levels are left out and their children move up to the nearest kept ancestor,
    // so NUMA hangs under the host and the core under NUMA.
    hostTopoNode *main = dupTopoMainLevels(h);
    ASSERT_NE(main, nullptr);
    EXPECT_EQ(shape(main), "2:0(3:0(6:0(7:0)))");
    freeHostTopology(main);
    freeHostTopology(h);

    // Two sockets, PU 3 under the second.
    h = node(TOPO_HOST, 0);
    hostTopoNode *s0 = child(h, TOPO_SOCKET, 0), *s1 = child(h, TOPO_SOCKET, 1);
    child(child(s0, TOPO_CORE, 0), TOPO_PU, 1);
    child(child(s1, TOPO_CORE, 1), TOPO_PU, 3);
    // The list holds PU indexes, not positions: 3 names the second PU. Socket 0 keeps no PU and
    // disappears with its core.
    std::uint16_t ids[] = {3};
    hostTopoNode *kept = dupTopoByPuList(h, ids, 1);
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(shape(kept), "2:0(4:1(6:1(7:3)))");
    freeHostTopology(kept);
    // A null list means no filter, and the huge count must then not be used to read it.
    kept = dupTopoByPuList(h, nullptr, 0x7fffffff);
    EXPECT_EQ(shape(kept), shape(h));
    EXPECT_EQ(compareHostTopology(kept, h), 0);
    freeHostTopology(kept);
    EXPECT_EQ(countTopoNodes(h, TOPO_PU), 2);
    EXPECT_EQ(countTopoNodes(h, TOPO_SOCKET), 2);
    EXPECT_EQ(findTopoNodeByType(h, 1, TOPO_SOCKET), s1);
    EXPECT_EQ(getTopoChild(h, 2), nullptr);
    hostTopoNode *copy = dupHostTopology(h);
    EXPECT_EQ(shape(copy), shape(h));
    freeHostTopology(copy);
    freeHostTopology(h);
}

TEST(Topo, CompareToleranceAndNames) {
    struct {
        double a, b;
        int diff;
    } rows[] = {{1000.0, 1000.005, 0}, {1000.0, 1000.2, 1}};
    // A gap of 0.005 counts as equal and 0.2 as different. The values sit on a child, so the
    // comparison also has to descend.
    for (const auto &r : rows) {
        hostTopoNode *x = node(TOPO_HOST, 0), *y = node(TOPO_HOST, 0);
        setTopoAttr(child(x, TOPO_NUMA, 0), TOPO_ATTR_MEMORY, TOPO_VT_FLOAT, r.a);
        setTopoAttr(child(y, TOPO_NUMA, 0), TOPO_ATTR_MEMORY, TOPO_VT_FLOAT, r.b);
        EXPECT_EQ(compareHostTopology(x, y), r.diff) << r.b;
        freeHostTopology(x);
        freeHostTopology(y);
    }
    EXPECT_EQ(compareHostTopology(nullptr, nullptr), 0);
    EXPECT_STREQ(topoAttrName(9), "UNKNOWN");
    EXPECT_STREQ(topoAttrName(8), "Node in-use");
    EXPECT_STREQ(topoNodeTypeName(6), "core");
    EXPECT_STREQ(topoNodeTypeName(11), "UNKNOWN");
}

TEST(Topo, PrinterLines) {
    hostTopoNode *h = node(TOPO_HOST, 0);
    setTopoAttr(h, TOPO_ATTR_MEMORY, TOPO_VT_FLOAT, 2048.0);
    hostTopoNode *numa = child(h, TOPO_NUMA, 0);
    setTopoAttr(numa, TOPO_ATTR_MEMORY, TOPO_VT_FLOAT, 1024.0);
    setTopoAttr(numa, TOPO_ATTR_USEDMEM, TOPO_VT_FLOAT, 512.0);
    hostTopoNode *sock = child(numa, TOPO_SOCKET, 0);
    hostTopoNode *cache = child(sock, TOPO_CACHE, 0);
    hostTopoNode *core = child(cache, TOPO_CORE, 2);
    setTopoAttr(child(core, TOPO_PU, 4), TOPO_ATTR_INUSE, TOPO_VT_INT, 1);
    child(core, TOPO_PU, 5);
    topoPrintOpts plain{0, 0, 0, "lbl"};
    testing::internal::CaptureStdout();
    printTopoTree(h, 0, &plain);
    // The cache gives no line and no indent, so the core stands one step below the socket, and the
    // PUs are gathered on the core's line.
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Host[2048M] \n    NUMA[0: 1024M]\n        Socket\n            core(4 5)\n");
    // These options start the tree two columns in and add the label, the indexes, used before
    // total memory and a star on the PU in use.
    topoPrintOpts detail{1 | 4, 2, 0, "lbl"};
    testing::internal::CaptureStdout();
    printTopoTree(h, 0, &detail);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "  Host[2048M] lbl\n      NUMA[0: 512M / 1024M]\n          Socket0\n"
              "              core2(*4 5)\n");
    char buf[32];
    // 2048M prints as 2G. A node without a memory attribute counts as 0, and the second argument 0
    // instead of 2 leaves a blank where the unit stood.
    EXPECT_STREQ(formatTopoMemSize(h, 2, buf, sizeof buf, 1), "2G");
    EXPECT_STREQ(formatTopoMemSize(sock, 2, buf, sizeof buf, 1), "0M");
    EXPECT_STREQ(formatTopoMemSize(sock, 0, buf, sizeof buf, 1), "0 ");
    freeHostTopology(h);
}

TEST(Topo, AnAttributeSetToItsOwnTextKeepsIt) {
    hostTopoNode *n = node(TOPO_HOST, 0);
    ASSERT_EQ(setTopoAttr(n, TOPO_ATTR_NAME, TOPO_VT_STRING, "hostA"), 0);
    // The new text is the very string the attribute holds, so it must be copied before the old one
    // is freed.
    ASSERT_EQ(
        setTopoAttr(n, TOPO_ATTR_NAME, TOPO_VT_STRING, findTopoAttr(n, TOPO_ATTR_NAME)->value.s),
        0);
    EXPECT_STREQ(findTopoAttr(n, TOPO_ATTR_NAME)->value.s, "hostA");
    freeHostTopology(n);
}

TEST(Topo, AFailedSetLeavesTheTreeAsItWasAndEncodable) {
    // One round adds the attribute and the other replaces an existing text, so both paths are
    // tried with failing allocations.
    for (bool replace : {false, true}) {
        qrntest::sweepAllocations([&](qrntest::AllocStep &step) {
            hostTopoNode *n = node(TOPO_HOST, 0);
            ASSERT_EQ(setTopoAttr(n, 1, TOPO_VT_INT, 5), 0);
            if (replace) {
                ASSERT_EQ(setTopoAttr(n, 2, TOPO_VT_STRING, "old"), 0);
            }
            const int before = n->attrs.count;
            int rc = step.run([&] { return setTopoAttr(n, 2, TOPO_VT_STRING, "new"); });
            if (step.failed()) {
                EXPECT_EQ(rc, -12);
                // A count raised before the text exists would leave an attribute the encoder
                // cannot write.
                EXPECT_EQ(n->attrs.count, before);
                if (replace) {
                    EXPECT_STREQ(findTopoAttr(n, 2)->value.s, "old");
                }
            } else {
                EXPECT_EQ(rc, 0);
                EXPECT_STREQ(findTopoAttr(n, 2)->value.s, "new");
            }
            encode(n);  // the encoder takes the tree whole
            freeHostTopology(n);
        });
    }
}

TEST(Topo, ACopyByPuListHasTheRootsAttributesOnce) {
    hostTopoNode *h = node(TOPO_HOST, 0);
    ASSERT_EQ(setTopoAttr(h, TOPO_ATTR_NAME, TOPO_VT_STRING, "hostA"), 0);
    child(child(child(h, TOPO_SOCKET, 0), TOPO_CORE, 0), TOPO_PU, 3);
    // No PU has index 9, yet the copy is not null: the root and its attributes stay.
    std::uint16_t ids[] = {3}, none[] = {9};
    for (auto *list : {ids, none}) {
        hostTopoNode *kept = dupTopoByPuList(h, list, 1);
        ASSERT_NE(kept, nullptr);
        EXPECT_EQ(kept->attrs.count, 1);
        EXPECT_STREQ(findTopoAttr(kept, TOPO_ATTR_NAME)->value.s, "hostA");
        freeHostTopology(kept);
    }
    freeHostTopology(h);
}

TEST(Topo, AddingAChildRefusesWhatWouldLoopOrRepeat) {
    hostTopoNode *h = node(TOPO_HOST, 0);
    hostTopoNode *s = child(h, TOPO_SOCKET, 0);
    // The refused calls must leave other unowned, since it is added for real at the end and then
    // freed as part of h.
    hostTopoNode *other = node(TOPO_SOCKET, 1);
    EXPECT_LT(topoAddChildArg(h, nullptr), 0);
    EXPECT_LT(topoAddChildArg(nullptr, other), 0);
    EXPECT_LT(topoAddChildArg(h, h), 0);
    EXPECT_LT(topoAddChildArg(h, s), 0);  // already its child
    EXPECT_LT(topoAddChildArg(s, h), 0);  // its own parent
    EXPECT_EQ(h->children.count, 1);
    EXPECT_EQ(topoAddChildArg(h, other), 0);
    EXPECT_EQ(shape(h), "2:0(4:0 4:1)");
    freeHostTopology(h);
}

TEST(Topo, AVeryDeepTreeIsWalkedToTheCodecsDepthAndFreedWhole) {
    hostTopoNode *root = node(TOPO_HOST, 0);
    hostTopoNode *at = root;
    // The PU ends up far below the 64 levels the codec takes, so counting and finding miss it, the
    // walks return -1, the copy is null, and a comparison even with itself reports a difference.
    for (int i = 0; i < 300000; ++i) at = child(at, TOPO_GROUP, i);
    child(at, TOPO_PU, 0);
    EXPECT_EQ(countTopoNodes(root, TOPO_PU), 0);
    EXPECT_EQ(findTopoNodeByType(root, 0, TOPO_PU), nullptr);
    EXPECT_EQ(walkTopoPreOrder(root, [](hostTopoNode *) {}), -1);
    EXPECT_EQ(walkTopoPostOrder(root, nullptr, [](hostTopoNode *, void *) {}), -1);
    EXPECT_EQ(compareHostTopology(root, root), 1);
    EXPECT_EQ(dupHostTopology(root), nullptr);
    // Freeing has no such limit: it must reach the full depth, where one call frame per level
    // could exhaust the stack.
    freeHostTopology(root);
}

}  // namespace

TEST(Topo, LargeValidTreesStillDecode) {
    // Wide trees far beyond the fixed slack, with the leaves that cost most memory for their bytes.
    struct Case {
        const char *name;
        std::vector<u_int> leaf;
    };
    const Case cases[] = {
        {"bare leaves", {7, 0, 0, 0}},
        {"one number each", {7, 0, 1, (TOPO_VT_INT << 20) | TOPO_ATTR_FLAGS, 5, 0}},
        {"one empty text each", {7, 0, 1, (TOPO_VT_STRING << 20) | TOPO_ATTR_NAME, 0, 0}},
    };
    // 4 header words and 20000 leaves of 4 or 6 words give 320016 or 480016 bytes, so a limit on
    // decoded memory has to grow with the input.
    const u_int leaves = 20000;
    for (const Case &c : cases) {
        std::vector<u_int> ws = {2, 0, 0, leaves};
        for (u_int i = 0; i < leaves; ++i) ws.insert(ws.end(), c.leaf.begin(), c.leaf.end());
        std::vector<char> buf(ws.size() * 4);
        XDR x;
        xdrmem_create(&x, buf.data(), static_cast<u_int>(buf.size()), XDR_ENCODE);
        for (u_int w : ws) xdr_u_int(&x, &w);
        xdr_destroy(&x);
        hostTopoNode root;
        hostTopoNodeInit(&root);
        xdrmem_create(&x, buf.data(), static_cast<u_int>(buf.size()), XDR_DECODE);
        EXPECT_TRUE(xdr_hostTopology(&x, &root)) << c.name;
        EXPECT_EQ(xdr_getpos(&x), buf.size()) << c.name;
        xdr_destroy(&x);
        EXPECT_EQ(root.children.count, static_cast<int>(leaves)) << c.name;
        freeTopoNodeArrays(&root);
    }
}
