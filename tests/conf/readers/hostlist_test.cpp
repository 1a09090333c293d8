#include "conf/hostlist.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "../../support/allocfail.h"
#include "base/error.h"
#include "base/timetext.h"
#include "plat/test.h"

namespace {

using namespace qrn;

std::vector<std::string> take(char **names, int n) {
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) {
        out.emplace_back(names[i]);
        std::free(names[i]);
    }
    std::free(names);
    return out;
}

std::vector<std::string> seq(const char *pre, std::vector<const char *> mid, const char *suf) {
    std::vector<std::string> out;
    for (const char *m : mid) out.push_back(std::string(pre) + m + suf);
    return out;
}

struct Case {
    const char *spec;
    int limit;
    int countIn;
    std::vector<std::string> names;  // empty: failure with the pair below
    int batch;
    int qn;
};

TEST(CondensedHostlist, TableOfSpecifications) {
    const int big = 2147483647;
    const Case cases[] = {
        {"host", big, 0, {"host"}, 0, 0},
        {"host[1-3]x", big, 0, seq("host", {"1", "2", "3"}, "x"), 0, 0},
        {"host[3:5]", big, 0, seq("host", {"3", "4", "5"}, ""), 0, 0},
        {"host[1,3]", big, 0, seq("host", {"1", "3"}, ""), 0, 0},
        {"host[01-10]", big, 0,
         seq("host", {"01", "02", "03", "04", "05", "06", "07", "08", "09", "10"}, ""), 0, 0},
        {"host[0-2]", big, 0, seq("host", {"0", "1", "2"}, ""), 0, 0},
        {"host[00-02]", big, 0, seq("host", {"00", "01", "02"}, ""), 0, 0},
        {"n[008-012]", big, 0, seq("n", {"008", "009", "010", "011", "012"}, ""), 0, 0},
        {"n[8-12]", big, 0, seq("n", {"8", "9", "10", "11", "12"}, ""), 0, 0},
        {"n[007]", big, 0, {"n007"}, 0, 0},
        {"[1-3]", big, 0, {"1", "2", "3"}, 0, 0},
        {"a-b,c:d", big, 0, {"a-b,c:d"}, 0, 0},
        {"node[01-02,15:16].site", big, 0, seq("node", {"01", "02", "15", "16"}, ".site"), 0, 0},
        // The parser takes several groups one at a time.
        {"host[1-2]m[3]", big, 0, {"host1m3", "host2m3"}, 0, 0},
        {"r[1-2]c[1-2]", big, 0, {"r1c1", "r1c2", "r2c1", "r2c2"}, 0, 0},
        {"", big, 0, {}, 344, 142},
        {"a]b", big, 0, {}, 344, 142},
        {"h[1]]", big, 0, {}, 344, 142},
        {"h[1][", big, 0, {}, 341, 139},  // the second group is "h1["
        {"host[1-00]", big, 0, {}, 345, 143},
        {"host[5-3]", big, 0, {}, 345, 143},
        {"host[00-1]", big, 0, {}, 347, 145},
        {"host[0-00]", big, 0, {}, 348, 146},
        {"host[1234567890]", big, 0, {}, 346, 144},
        {"host[0000000001]", big, 0, {}, 346, 144},
        {"host[1-99999999999999999999]", big, 0, {}, 346, 144},
        {"host[", big, 0, {}, 341, 139},
        {"host[a]", big, 0, {}, 341, 139},
        {"host[[1]", big, 0, {}, 341, 139},
        {"host[1", big, 0, {}, 349, 147},
        {"host[1a]", big, 0, {}, 349, 147},
        {"host[1-2a]", big, 0, {}, 349, 147},
        {"host[1-]", big, 0, {}, 342, 140},
        {"host[1:]", big, 0, {}, 342, 140},
        {"host[1-", big, 0, {}, 342, 140},
        {"host[1,]", big, 0, {}, 343, 141},
        // More than two brackets and no ']'.
        {"h[1[2[3", big, 0, {}, 344, 142},
        {"host[1-6]", 5, 0, {}, 375, 148},
        {"host[1-3]", 5, 3, {}, 375, 148},
        {"host[1-3]", 5, 2, {}, 0, 0},  // appended after the two names given in: see below
    };
    for (const auto &c : cases) {
        int count = c.countIn, code = -7;
        qnerrno = qrn::QNE_NO_ERR;
        char **seed = nullptr;
        if (c.countIn > 0) {
            // Fill the series with countIn names first, as an earlier word would.
            std::string first = "p[1-" + std::to_string(c.countIn) + "]";
            int n = 0;
            seed = expandCondensedHostlist(first.c_str(), &n, 2147483647, &code);
            ASSERT_NE(seed, nullptr);
            count = n;
        }
        char **r = expandCondensedHostlist(c.spec, &count, c.limit, &code);
        if (c.batch != 0) {
            EXPECT_EQ(r, nullptr) << c.spec;
            EXPECT_EQ(code, c.batch) << c.spec;
            EXPECT_EQ(qnerrno, c.qn) << c.spec;
            EXPECT_EQ(count, 0) << c.spec;
            continue;
        }
        ASSERT_NE(r, nullptr) << c.spec << " " << code;
        auto got = take(r, count);
        if (c.countIn > 0) {
            ASSERT_EQ(got.size(), static_cast<std::size_t>(c.countIn) + 3) << c.spec;
            EXPECT_EQ(got[0], "p1");
            EXPECT_EQ(got.back(), "host3");
        } else {
            EXPECT_EQ(got, c.names) << c.spec;
        }
    }
}

TEST(CondensedHostlist, CountingWalkTakesOneGroupOnly) {
    int code = 0;
    EXPECT_EQ(countCondensedHosts("host", &code), 1);
    EXPECT_EQ(countCondensedHosts("h[1-3,5,7:9]", &code), 7);
    EXPECT_EQ(countCondensedHosts("h[0-999999999]", &code), 1000000000);
    EXPECT_EQ(countCondensedHosts("host[1-2]m[3]", &code), -1);
    EXPECT_EQ(code, 344);
    EXPECT_EQ(qnerrno, 142);
    const char chars[] = ",-[]5x\0:";
    for (int i = 0; i < 8; ++i) EXPECT_EQ(condensedCharClass(chars[i]), i);
}

TEST(CondensedHostlist, KeepCondensedLeavesTheLastGroup) {
    int count = 0, code = 0;
    char **r = parseCondensedHostlist("host[1-2]m[3]", &count, 2147483647, &code);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(take(r, count), (std::vector<std::string>{"host1m[3]", "host2m[3]"}));
    count = 0;
    r = parseCondensedHostlist("n[01-10]", &count, 2147483647, &code);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(take(r, count), (std::vector<std::string>{"n[01-10]"}));
    count = 0;
    EXPECT_EQ(parseCondensedHostlist("n[1-10]", &count, 5, &code), nullptr);
    EXPECT_EQ(code, 375);
}

TEST(CondensedHostlist, WordsAppendAcrossCalls) {
    int count = 0, code = 0;
    char **r = expandCondensedHostlist("a[1-2]", &count, 2147483647, &code);
    ASSERT_NE(r, nullptr);
    ASSERT_EQ(count, 2);
    r = expandCondensedHostlist("b", &count, 2147483647, &code);
    ASSERT_NE(r, nullptr);
    r = expandCondensedHostlist("c[7,9]", &count, 2147483647, &code);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(take(r, count), (std::vector<std::string>{"a1", "a2", "b", "c7", "c9"}));
    // A count of 0 starts a new array; the old one is the caller's.
    count = 0;
    r = expandCondensedHostlist("z", &count, 2147483647, &code);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(take(r, count), (std::vector<std::string>{"z"}));
}

TEST(CondensedHostlist, LimitedAndIntoArrayAppendToTheCallersArray) {
    char **array = nullptr;
    int count = 0, code = 0;
    EXPECT_EQ(expandCondensedLimited("x[1-2]", &count, 10, &code, &array), 0);
    EXPECT_EQ(expandCondensedLimited("y", &count, 10, &code, &array), 0);
    EXPECT_EQ(count, 3);
    EXPECT_EQ(expandCondensedLimited("q[1-8]", &count, 10, &code, &array), -1);
    EXPECT_EQ(code, 375);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(expandCondensedLimited("q[", &count, 10, &code, &array), -1);
    EXPECT_EQ(code, 341);
    EXPECT_EQ(take(array, 3), (std::vector<std::string>{"x1", "x2", "y"}));
    char *s = appendCondensedStr(nullptr, "ab");
    s = appendCondensedStr(s, "cd");
    EXPECT_STREQ(s, "abcd");
    std::free(s);
}

// Bash brace expansion pads both ends to the same width; it must agree where they have it.
TEST(CondensedHostlist, AgreesWithBraceExpansion) {
    const char *ranges[][2] = {{"008", "012"},   {"01", "10"}, {"0", "9"},    {"100", "250"},
                               {"0000", "0099"}, {"5", "5"},   {"095", "105"}};
    for (const auto &r : ranges) {
        std::string cmd = std::string("bash -c 'echo h{") + r[0] + ".." + r[1] + "}x'";
        FILE *p = popen(cmd.c_str(), "r");
        ASSERT_NE(p, nullptr);
        std::string out;
        char buf[4096];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        ASSERT_EQ(pclose(p), 0);
        std::string spec = std::string("h[") + r[0] + "-" + r[1] + "]x";
        int count = 0, code = 0;
        char **names = expandCondensedHostlist(spec.c_str(), &count, 2147483647, &code);
        ASSERT_NE(names, nullptr) << spec;
        std::string mine;
        for (const auto &s : take(names, count)) mine += (mine.empty() ? "" : " ") + s;
        EXPECT_EQ(mine + "\n", out) << spec;
    }
}

// A failed allocation frees the whole series (the caller's earlier names included) and reports
// 55/98; nothing leaks.
TEST(CondensedHostlist, MemoryFailureFreesTheSeries) {
    for (const char *call : {"malloc", "realloc"}) {
        int failures = 0;
        for (int skip = 0; skip < 6; ++skip) {
            int count = 0, code = 0;
            char **r = expandCondensedHostlist("a[1-2]", &count, 2147483647, &code);
            ASSERT_NE(r, nullptr);
            plat::test::failNext(call, 8, 1, skip);
            r = expandCondensedHostlist("b[1-2]c[1-2]", &count, 2147483647, &code);
            plat::test::clearFaults();
            if (r == nullptr) {
                ++failures;
                EXPECT_EQ(code, 55) << call << skip;
                EXPECT_EQ(qnerrno, 98);
                EXPECT_EQ(count, 0);
            } else {
                EXPECT_EQ(count, 6);
                take(r, count);
            }
        }
        EXPECT_GT(failures, 2) << call;
        char **array = nullptr;
        int count = 0, code = 0;
        ASSERT_EQ(expandCondensedLimited("x[1-3]", &count, 100, &code, &array), 0);
        plat::test::failNext(call, 8);
        EXPECT_EQ(expandCondensedLimited("y[1-3]", &count, 100, &code, &array), -1);
        plat::test::clearFaults();
        EXPECT_EQ(array, nullptr);
        EXPECT_EQ(count, 0);
        EXPECT_EQ(code, 55);
    }
}

// A word is weighed whole before its first name is made: one that passes the limit, or asks for
// more names than a process could ever hold, is refused at once with the error its expansion
// would end in. (The seam fails the 1000th allocation, so that a word expanded name by name ends
// there, with a memory failure and many allocations counted.)
TEST(CondensedHostlist, AWordIsWeighedWholeBeforeItsFirstName) {
    std::string nine, five;
    for (int i = 0; i < 9; ++i) nine += "h[1-9]";
    for (int i = 0; i < 5; ++i) five += "h[1-99]";
    const struct {
        std::string spec;
        int limit;
        int countIn;
        int batch;
        int qn;
    } cases[] = {
        // 387 million names of 54 characters: more than the 32-bit design could hold.
        {nine, 2147483647, 0, 55, 98},
        {"n[1-999999999]", 2147483647, 0, 55, 98},
        // Nine and a half billion names against the limit.
        {five, 2147483647, 0, 375, 148},
        {"a[1-50000]b[1-50000]", 2000000000, 0, 375, 148},
        // The running total passes the limit (2 + 2 + 2) though the word names 4 hosts.
        {"h[1-2]x[1-2]", 5, 0, 375, 148},
        {"h[1-50000]", 50003, 4, 375, 148},
    };
    for (const auto &c : cases) {
        int count = 0, code = 0;
        char **first = nullptr;
        if (c.countIn > 0) {
            first = expandCondensedHostlist("p[1-4]", &count, c.limit, &code);
            ASSERT_EQ(count, c.countIn);
        }
        qrntest::failAllocation(1000);
        char **r = expandCondensedHostlist(c.spec.c_str(), &count, c.limit, &code);
        int qn = qnerrno;
        long made = qrntest::allocationsCounted();
        qrntest::clearAllocationFault();
        EXPECT_EQ(r, nullptr) << c.spec;
        EXPECT_EQ(code, c.batch) << c.spec;
        EXPECT_EQ(qn, c.qn) << c.spec;
        EXPECT_EQ(count, 0) << c.spec;
        EXPECT_LT(made, 10) << c.spec;
        (void)first;  // freed by the failure with the series
    }
    // What the limit admits is still expanded whole: the caller's earlier names are counted
    // against the first group only, as the parser counts them.
    int count = 0, code = 0;
    char **r = expandCondensedHostlist("p[1-5]", &count, 10, &code);
    ASSERT_NE(r, nullptr);
    r = expandCondensedHostlist("h[1-2]x[1-3]", &count, 10, &code);
    ASSERT_NE(r, nullptr) << code;
    EXPECT_EQ(count, 11);
    take(r, count);
}

}  // namespace

namespace {

// Shift-JIS input off again (the default) however a case ends.
struct ShiftJisOff {
    ~ShiftJisOff() { qrn::setShiftJisInput(0); }
};

// While Shift-JIS input is on, the second byte of a two-byte character is a name character to
// the counting walk, the bracket count and the expansion alike ("\x95[" and "\x95]" are such
// characters); with it off the same bytes are brackets.
TEST(CondensedHostlist, ATrailByteIsNoBracket) {
    const struct {
        const char *spec;
        bool sjis;
        std::vector<std::string> names;  // empty: refused with the pair below
        int batch;
    } cases[] = {
        // A stray ']' behind a two-byte character, not a group.
        {"\x95[1-2]", true, {}, 344},
        {"\x95[1-2]",
         false,
         {"\x95"
          "1",
          "\x95"
          "2"},
         0},
        {"a\x95]", true, {"a\x95]"}, 0},
        {"a\x95]", false, {}, 344},
        {"\x95[[1-2]", true, {"\x95[1", "\x95[2"}, 0},
        {"\x95[[1-2]", false, {}, 341},
        {"n[1-2]\x95]", true, {"n1\x95]", "n2\x95]"}, 0},
        {"n[1-2]\x95]", false, {}, 344},
        // Two groups and a two-byte character between them.
        {"h[1-2]\x95[x[3]", true, {"h1\x95[x3", "h2\x95[x3"}, 0},
        {"h[1-2]\x95[x[3]", false, {}, 341},
        // A lead byte with no trail byte behind it is a byte of its own.
        {"\x95"
         "1[2]",
         true,
         {"\x95"
          "12"},
         0},
    };
    for (const auto &c : cases) {
        ShiftJisOff restore;
        qrn::setShiftJisInput(c.sjis ? 1 : 0);
        int count = 0, code = 0;
        char **r = expandCondensedHostlist(c.spec, &count, 2147483647, &code);
        if (c.names.empty()) {
            EXPECT_EQ(r, nullptr) << c.spec << c.sjis;
            EXPECT_EQ(code, c.batch) << c.spec << c.sjis;
            continue;
        }
        ASSERT_NE(r, nullptr) << c.spec << c.sjis << " " << code;
        EXPECT_EQ(take(r, count), c.names) << c.spec << c.sjis;
        if (std::string(c.spec).find("x[") != std::string::npos) continue;  // two groups
        // A word of one group counts as many hosts as it expands to, and expands the same
        // into the caller's own array.
        int batch = 0;
        EXPECT_EQ(countCondensedHosts(c.spec, &batch), static_cast<std::int64_t>(c.names.size()))
            << c.spec << c.sjis;
        char **array = nullptr;
        int n = 0;
        ASSERT_EQ(expandCondensedLimited(c.spec, &n, 2147483647, &batch, &array), 0) << c.spec;
        EXPECT_EQ(take(array, n), c.names) << c.spec << c.sjis;
    }
}

}  // namespace

namespace {

// Every allocation of an entry point failing in turn, the string work inside included, gives
// that entry point's memory failure (55/98, nothing left allocated) or its whole result; no
// exception leaves it.
TEST(CondensedHostlist, EveryAllocationFailingGivesTheFailureOrTheWholeResult) {
    // Long enough that the names built on the way do not fit in a string's own buffer.
    const char *two = "a-rather-long-host-prefix[1-2]-with-a-longer-middle-part[08-10].site";
    const char *one = "a-rather-long-host-prefix[1-2,7]-with-a-longer-suffix.site";
    struct Entry {
        const char *name;
        const char *spec;
        // Runs the entry point after a first word; the names of the series, or none (with the
        // entry point's batch code in *code) on failure.
        std::function<bool(qrntest::AllocStep &, std::vector<std::string> &, int *)> call;
    };
    auto series = [](auto fn, const char *spec) {
        return [fn, spec](qrntest::AllocStep &step, std::vector<std::string> &out, int *code) {
            int count = 0;
            char **r = fn("first[1-2]", &count, 2147483647, code);
            if (r == nullptr) return false;
            r = step.run([&] { return fn(spec, &count, 2147483647, code); });
            if (r == nullptr) {
                EXPECT_EQ(count, 0);
                return false;
            }
            out = take(r, count);
            return true;
        };
    };
    const Entry entries[] = {
        {"expandCondensedHostlist", two, series(expandCondensedHostlist, two)},
        {"parseCondensedHostlist", two, series(parseCondensedHostlist, two)},
        {"expandCondensedRanges", one,
         [one](qrntest::AllocStep &step, std::vector<std::string> &out, int *code) {
             int count = 0;
             char **r = step.run([&] { return expandCondensedRanges(one, &count); });
             *code = 55;
             if (r == nullptr) return false;
             out = take(r, count);
             return true;
         }},
        {"expandCondensedLimited", one,
         [one](qrntest::AllocStep &step, std::vector<std::string> &out, int *code) {
             char **array = nullptr;
             int count = 0;
             int rc = step.run(
                 [&] { return expandCondensedLimited(one, &count, 2147483647, code, &array); });
             if (rc != 0) {
                 EXPECT_EQ(array, nullptr);
                 EXPECT_EQ(count, 0);
                 return false;
             }
             out = take(array, count);
             return true;
         }},
    };
    for (const auto &e : entries) {
        std::vector<std::string> whole;
        int code = 0;
        qrntest::AllocStep plain(0, false);
        ASSERT_TRUE(e.call(plain, whole, &code)) << e.name;
        int failures = 0;
        qrntest::sweepAllocations([&](qrntest::AllocStep &step) {
            std::vector<std::string> got;
            int batch = 0;
            qnerrno = qrn::QNE_NO_ERR;
            bool ok = e.call(step, got, &batch);
            if (step.failed() && !ok) {
                ++failures;
                EXPECT_EQ(batch, 55) << e.name << " allocation " << step.n();
                EXPECT_EQ(qnerrno, 98) << e.name << " allocation " << step.n();
            } else {
                EXPECT_TRUE(ok) << e.name << " allocation " << step.n();
                EXPECT_EQ(got, whole) << e.name << " allocation " << step.n();
            }
        });
        EXPECT_GT(failures, 3) << e.name;
    }
}

}  // namespace
