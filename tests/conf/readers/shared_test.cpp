/*
 * Tests the reader of the shared configuration file by feeding it small files and comparing the
 * outcome with exact tables and log texts. Apart from the word-splitting test, a test writes a
 * file, calls qn_readshared on it and then looks at the returned sharedConf, at the table behind
 * getSharedInfo_ and at what was logged to stderr. That table is global state which a successful
 * read replaces, so lookups belong after the read they check. Stderr capture starts just before
 * the read and is normally ended before any assertion on the result, so that an early return from
 * ASSERT does not leave it running.
 */
#include "conf/shared.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/error.h"
#include "base/timetext.h"
#include "conf/resources.h"
#include "plat/test.h"
#include "support.h"

namespace {

using namespace qrn;
using readers::sharedText;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// The suite gets its own name here; the fixture below it starts the log in SetUp, which has to
// come before the reads because the tests search the logged text.
class Shared : public readers::Files {};

// Puts one resource row at a time into an otherwise valid file, so that the counts and messages
// seen after the read come from that row alone. A refused row never fails the read itself: conf
// must be non-null for the bad rows too.
TEST_F(Shared, ResourceRowsAreCheckedInOrder) {
    struct Row {
        const char *row;
        const char *name;
        // True when the name is in the table after the read, which does not mean that the row was
        // taken. The r1m row is refused as reserved, yet it is marked true because the built-in
        // r1m is still there, with its own flags 0x47 and interval 15.
        bool accepted;
        // Compared only when accepted is true; the zeros in the other rows are fillers. In the
        // flags, an interval adds 0x02 (num2 has 0x44, load1 0x46), RELEASE N takes away 0x40
        // (cons2 has 0x04), and CONSUMABLE n on a numeric resource adds 0x100 (cons1 has 0x144).
        int type, order, flags, interval;
        // Text that must occur somewhere in the log, or null to leave the log unchecked. It is
        // independent of accepted: str2 is stored and still draws a message about its unused
        // INCREASING value.
        const char *message;
    } rows[] = {
        {"num1 Numeric - - - - -", "num1", false, 0, 0, 0, 0,
         "No INCREASING specified for a numeric resource <num1>"},
        {"num2 Numeric - Y - - (two words)", "num2", true, 1, 0, 0x44, 0, nullptr},
        {"bool1 Boolean 30 - - - -", "bool1", true, 0, 2, 0x106, 30, nullptr},
        {"load1 Numeric 15 N - - -", "load1", true, 1, 1, 0x46, 15, nullptr},
        {"str1 String - - - - -", "str1", true, 2, 2, 0x104, 0, nullptr},
        {"str2 String - Y - - -", "str2", true, 2, 2, 0x104, 0,
         "INCREASING <Y> is not used by the resource <str2> with type <STRING>; ignoring"},
        {"ext1 ! - - - - -", "ext1", true, 4, 2, 0x104, 0, nullptr},
        {"cons1 Numeric - y - n -", "cons1", true, 1, 0, 0x144, 0, nullptr},
        {"cons2 Numeric - N N Y -", "cons2", true, 1, 1, 0x04, 0, nullptr},
        {"setnprocs Numeric - N - - -", "setnprocs", true, 1, 1, 0x44, 0, nullptr},
        // Refused in the file; the predefined one is added after it.
        {"nprocs Numeric - N - - -", "nprocs", true, 1, 1, 0x04, 0,
         "do_Resource: <f>(R): Predefined external resource <nprocs> cannot be overridden."},
        {"slots Numeric - N - - -", "slots", false, 0, 0, 0, 0,
         "Batch built-in resource <slots> cannot be defined"},
        {"cpu Numeric - N - - -", "cpu", false, 0, 0, 0, 0,
         "Resource name cpu reserved or previously defined. Ignoring line"},
        {"bad.name Boolean - - - - -", "bad.name", false, 0, 0, 0, 0,
         "illegal character (one of ,.!-=+*/[]@:&|{}'`\"): in resource name:bad.name"},
        {"9lives Boolean - - - - -", "9lives", false, 0, 0, 0, 0,
         "Resource name <9lives> begun with a digit is illegal; ignored"},
        {"rel1 Boolean - - Y - -", "rel1", false, 0, 0, 0, 0,
         "RELEASE cannot be defined for resource <rel1> which isn't a numeric resource"},
        {"rel2 Numeric - Y X - -", "rel2", false, 0, 0, 0, 0,
         "RELEASE defined for resource <rel2> should be 'Y', 'y', 'N' or 'n' not <X>"},
        {"con3 Boolean - - - N -", "con3", false, 0, 0, 0, 0,
         "CONSUMABLE cannot be defined for resource <con3>"},
        {"typ1 Float - - - - -", "typ1", false, 0, 0, 0, 0,
         "resource type <Float> for resource <typ1> is not valid"},
        {"int0 Numeric 0 Y - - -", "int0", false, 0, 0, 0, 0,
         "INTERVAL <0> for resource <int0> should be a integer greater than 0"},
        {"int1 Numeric 99999999999 Y - - -", "int1", false, 0, 0, 0, 0,
         "INTERVAL <99999999999> for resource <int1>"},
        // 2^32 + 1: a number that does not fit is refused, never wrapped to 1.
        {"int2 Numeric 4294967297 Y - - -", "int2", false, 0, 0, 0, 0,
         "INTERVAL <4294967297> for resource <int2> should be a integer greater than 0"},
        {"inc1 Numeric - maybe - - -", "inc1", false, 0, 0, 0, 0,
         "INCREASING <maybe> for resource <inc1> is not valid"},
        {"r1m Numeric - Y - - -", "r1m", true, 1, 0, 0x47, 15,
         "Resource name r1m reserved or previously defined"},
        {"n2345678901234567890123456789012345678 Boolean - - - - -",
         "n2345678901234567890123456789012345678", true, 0, 2, 0x104, 0, nullptr},
        {"n23456789012345678901234567890123456789 Boolean - - - - -",
         "n23456789012345678901234567890123456789", false, 0, 0, 0, 0,
         "too long in section resource. Should be less than 39 characters,  ignoring line"},
    };
    // Numbers the rows, not the lines of a file: it gives each row a file of its own, f1, f2 and
    // so on.
    int line = 0;
    for (const auto &r : rows) {
        ++line;
        std::string text = sharedText(
            "Begin Resource\nRESOURCENAME TYPE INTERVAL INCREASING RELEASE CONSUMABLE "
            "DESCRIPTION\n" +
            std::string(r.row) + "\nEnd Resource\n");
        std::string path = write("f" + std::to_string(line), text);
        CaptureStderr();
        sharedConf *conf = qn_readshared(path.c_str());
        std::string log = GetCapturedStderr();
        ASSERT_NE(conf, nullptr) << r.row;
        // Points into the table of the latest read, so it must be fetched again after every
        // qn_readshared and not kept across rows.
        const resourceDef *d = res(r.name);
        if (!r.accepted) {
            EXPECT_EQ(d, nullptr) << r.row;
        } else {
            ASSERT_NE(d, nullptr) << r.row;
            EXPECT_EQ(d->valueType, r.type) << r.row;
            EXPECT_EQ(d->orderType, r.order) << r.row;
            EXPECT_EQ(d->flags, r.flags) << r.row;
            EXPECT_EQ(d->interval, r.interval) << r.row;
        }
        if (r.message) {
            std::string want = r.message;
            std::size_t at = want.find("<f>(R)");
            if (at != std::string::npos) want.replace(at, 6, path + "(16)");
            EXPECT_NE(log.find(want), std::string::npos) << r.row << "\n" << log;
        }
        // The parentheses only group the words of a description and are not stored with it.
        if (std::string(r.name) == "num2") {
            EXPECT_STREQ(d->des, "two words");
        }
        // 11 indices are built in. Only load1 adds one, being numeric and having an interval:
        // bool1 has an interval of 30 but is Boolean, and num2 is numeric but has no interval. The
        // user count is the part above 11, so 1 for load1 and 0 otherwise.
        int wantIndx = 11 + (std::string(r.name) == "load1" ? 1 : 0);
        EXPECT_EQ(conf->qnInfo->numIndx, wantIndx) << r.row;
        EXPECT_EQ(conf->qnInfo->numUsrIndx, wantIndx - 11) << r.row;
    }
}

// With no Resource section, the table holds 23 built-in entries at 0 to 22, followed by three
// predefined ones at 23 to 25. The order is checked by position, so a new built-in entry shifts
// the numbers used here.
TEST_F(Shared, BuiltInAndPredefinedResourcesFillTheTable) {
    std::string path = write("s", sharedText(""));
    sharedConf *conf = qn_readshared(path.c_str());
    ASSERT_NE(conf, nullptr);
    sharedInfo *info = conf->qnInfo;
    ASSERT_EQ(info->nRes, 23 + 3);
    EXPECT_STREQ(info->resTable[0].name, "r15s");
    EXPECT_STREQ(info->resTable[22].name, "hname");
    EXPECT_STREQ(info->resTable[1].des, "1-minute CPU run queue length (alias: cpu)");
    EXPECT_EQ(info->resTable[21].valueType, QN_BOOLEAN);
    EXPECT_EQ(info->resTable[8].interval, 120);
    EXPECT_EQ(info->numIndx, 11);
    // The predefined ones go in with the global flag only.
    const char *added[] = {"nprocs", "ncores", "nthreads"};
    for (int i = 0; i < 3; ++i) {
        EXPECT_STREQ(info->resTable[23 + i].name, added[i]);
        EXPECT_EQ(info->resTable[23 + i].flags, 0x04);
    }
    // These two are also predefined names, but they enter the table only when the predefined
    // resources setting lists them, as the next test does.
    EXPECT_EQ(res("tlu"), nullptr);
    EXPECT_EQ(res("setnprocs"), nullptr);
    EXPECT_EQ(conf->numCls, 1);
    EXPECT_STREQ(conf->clusterNames[0], "c1");
    // The server list is kept as one blank-separated string, without its parentheses.
    EXPECT_STREQ(conf->servers[0], "hostA hostB");
    ASSERT_EQ(info->nTypes, 2);
    EXPECT_STREQ(info->hostTypes[1], "NTX86");
    // The single row "PC 1.5 (x86 x64)" makes two entries, one per architecture, and both carry
    // the factor 1.5.
    ASSERT_EQ(info->nModels, 2);
    EXPECT_STREQ(info->hostModels[0], "PC");
    EXPECT_STREQ(info->hostArch[0], "x86");
    EXPECT_STREQ(info->hostArch[1], "x64");
    EXPECT_FLOAT_EQ(info->cpuFactor[1], 1.5f);
}

TEST_F(Shared, PredefinedResourcesByNameInAnyCase) {
    // Has to be set before the read, which adds the listed resources to the table. The capitals
    // and the double blank check that matching ignores case and that runs of blanks separate
    // names.
    setPredefined("TLU  setnprocs");
    EXPECT_EQ(isCpuSetResPredefined(), 1);
    std::string path = write("s", sharedText("Begin Resource\nRESOURCENAME TYPE INCREASING\n"
                                             "setnprocs Numeric N\nEnd Resource\n"));
    CaptureStderr();
    ASSERT_NE(qn_readshared(path.c_str()), nullptr);
    std::string log = GetCapturedStderr();
    ASSERT_NE(res("tlu"), nullptr);
    EXPECT_EQ(res("tlu")->flags, 0x06);
    // The 11 built-in indices and tlu; setnprocs adds none.
    EXPECT_EQ(getSharedInfo_()->numIndx, 12);
    // The file's setnprocs stays.
    EXPECT_EQ(res("setnprocs")->flags, 0x44);
    EXPECT_NE(log.find("qn_addBuiltInExtRes: resource setnprocs has defined in external "
                       "resource, ekod will override predefined external resource"),
              std::string::npos)
        << log;
    // Being listed in the setting is not enough: setnprocs is listed too, but the file's own
    // definition was kept, so it does not count as predefined. The name llu is in neither place.
    EXPECT_EQ(isPredefinedExtRes("tlu"), 1);
    EXPECT_EQ(isPredefinedExtRes("setnprocs"), 0);
    EXPECT_EQ(isPredefinedExtRes("llu"), 0);
}

TEST_F(Shared, SplitBlankWords) {
    char empty[] = "";
    char *words[4];
    // Starts at a value no count can have, so the check below shows that the call wrote it.
    int n = -1;
    // An empty string gives one empty word, not zero words.
    EXPECT_EQ(splitBlankWords(empty, &n, words, 4), 1);
    EXPECT_EQ(n, 1);
    EXPECT_STREQ(words[0], "");
    char three[] = " a\tbb  c ";
    // The last argument caps the words stored. The text has three, so c is dropped and the result
    // is 2, the number stored, not the number found.
    EXPECT_EQ(splitBlankWords(three, &n, words, 2), 2);
    EXPECT_STREQ(words[0], "a");
    EXPECT_STREQ(words[1], "bb");
}

// A Newindex row may replace a dynamic built-in such as r1m, is ignored for a static one such as
// maxmem, and otherwise adds a new index. The second section checks the other layout, with one
// NAME = value pair per line.
TEST_F(Shared, NewindexOverridesDynamicOnly) {
    std::string path =
        write("s", sharedText("Begin Newindex\nNAME INTERVAL INCREASING DESCRIPTION\n"
                              "r1m 60 n (my run queue)\nmaxmem 60 y mm\nnewidx 20 y (a new one)\n"
                              "End Newindex\n"
                              "Begin Newindex\nNAME = other\nINTERVAL = 5\nINCREASING = Y\n"
                              "DESCRIPTION = (x y)\nEnd Newindex\n"));
    CaptureStderr();
    ASSERT_NE(qn_readshared(path.c_str()), nullptr);
    std::string log = GetCapturedStderr();
    const resourceDef *r1m = res("r1m");
    // Every field comes from the new row: the built-in r1m had interval 15, increasing order and
    // flags 0x47.
    EXPECT_EQ(r1m->interval, 60);
    EXPECT_EQ(r1m->orderType, QN_DECR);
    EXPECT_EQ(r1m->flags, 0x06);
    EXPECT_STREQ(r1m->des, "my run queue");
    EXPECT_NE(log.find("Name r1m reserved or previously defined; overriding previous index "
                       "definition"),
              std::string::npos);
    // The row asked for interval 60, but the static entry keeps its flags.
    EXPECT_EQ(res("maxmem")->flags, 0x105);
    EXPECT_NE(log.find("Name maxmem is not a dynamic resource; ignored"), std::string::npos);
    ASSERT_NE(res("newidx"), nullptr);
    EXPECT_EQ(res("newidx")->flags, 0x06);
    EXPECT_EQ(res("newidx")->orderType, QN_INCR);
    ASSERT_NE(res("other"), nullptr);
    EXPECT_EQ(res("other")->interval, 5);
    EXPECT_STREQ(res("other")->des, "x y");
    // 11 built-in indices plus newidx and other. Overriding r1m reuses its entry, and maxmem was
    // ignored, so neither is counted.
    EXPECT_EQ(getSharedInfo_()->numIndx, 13);
    EXPECT_EQ(getSharedInfo_()->numUsrIndx, 2);
}

// Walks the edges of a 32-bit int: 2147483647 is the largest value kept, and one more is refused.
// 4294967297 is 2^32 + 1, which would turn into 1 if it were cut to 32 bits. Unlike in a Resource
// section, an interval of 0 is accepted here.
TEST_F(Shared, NewindexRefusesAnIntervalThatDoesNotFit) {
    struct Case {
        const char *interval;
        bool accepted;
        int want;
    } cases[] = {
        {"2147483647", true, 2147483647}, {"0", true, 0},   {"2147483648", false, 0},
        {"4294967297", false, 0},         {"-1", false, 0},
    };
    for (const auto &c : cases) {
        std::string path =
            write("s", sharedText("Begin Newindex\nNAME INTERVAL INCREASING "
                                  "DESCRIPTION\nbigidx " +
                                  std::string(c.interval) + " y (big)\nEnd Newindex\n"));
        CaptureStderr();
        ASSERT_NE(qn_readshared(path.c_str()), nullptr) << c.interval;
        std::string log = GetCapturedStderr();
        const resourceDef *r = res("bigidx");
        if (c.accepted) {
            ASSERT_NE(r, nullptr) << c.interval;
            EXPECT_EQ(r->interval, c.want);
        } else {
            // The earlier accepted cases did define bigidx, so this also shows that a new read
            // leaves nothing of the previous table.
            EXPECT_EQ(r, nullptr) << c.interval;
            EXPECT_NE(log.find("INTERVAL <" + std::string(c.interval) +
                               "> for index bigidx is not valid; ignoring index"),
                      std::string::npos)
                << log;
        }
    }
}

// While Shift-JIS input is on, the second byte of a two-byte character is part of the name, not
// one of the characters a name may not hold; with it off the same bytes are refused.
TEST_F(Shared, ATrailByteInANameIsNoIllegalCharacter) {
    for (int sjis : {1, 0}) {
        // Switches the global input mode off again at the end of each pass, even when an ASSERT
        // returns early, so later tests do not inherit it.
        struct Off {
            ~Off() { setShiftJisInput(0); }
        } off;
        setShiftJisInput(sjis);
        std::string path =
            write("s", sharedText("Begin Resource\nRESOURCENAME TYPE\n\x95[res Boolean\n"
                                  "r\x95] Boolean\nr\x95@x Boolean\nEnd Resource\n"));
        CaptureStderr();
        ASSERT_NE(qn_readshared(path.c_str()), nullptr);
        std::string log = GetCapturedStderr();
        for (const char *name : {"\x95[res", "r\x95]", "r\x95@x"}) {
            // One comparison serves both passes: the name must be present when the mode is on and
            // absent when it is off. The log check below works the same way, with the refusal
            // missing when on and logged when off.
            EXPECT_EQ(res(name) != nullptr, sjis == 1) << name << sjis << "\n" << log;
            EXPECT_EQ(log.find(std::string("in resource name:") + name) == std::string::npos,
                      sjis == 1)
                << name << sjis;
        }
    }
}

TEST_F(Shared, HostTypesAndModelsKeepTheirLimits) {
    std::string types = "Begin HostType\nTYPENAME\n";
    // T0 to T128 are 129 names, one more than fits, so T128 is the one turned away.
    for (int i = 0; i < 129; ++i) types += "T" + std::to_string(i) + "\n";
    types += "T5\nbad-type\nt234567890123456789012345678901234567890\nEnd HostType\n";
    std::string models =
        "Begin HostModel\nMODELNAME CPUFACTOR ARCHITECTURE\nA 1 (x86 x64)\nB 2 x86\nC 0 -\n"
        "D abc -\nm234567890123456789012345678901234567890 1 -\nE 3 -\nEnd HostModel\n";
    std::string path = write("s", types + models);
    CaptureStderr();
    ASSERT_NE(qn_readshared(path.c_str()), nullptr);
    std::string log = GetCapturedStderr();
    sharedInfo *info = getSharedInfo_();
    EXPECT_EQ(info->nTypes, 128);
    EXPECT_NE(log.find("You can only define up to 128 host types; host type T128 ignored"),
              std::string::npos);
    // The table is already full when bad-type is reached, yet the message is about its character:
    // names are checked before the limit.
    EXPECT_NE(log.find("illegal character (one of ,.!-=+*/[]@:&|{}'`\"), ignoring type bad-type"),
              std::string::npos);
    EXPECT_NE(log.find("Host type name t234567890123456789012345678901234567890 too long"),
              std::string::npos);
    // A gives two entries, one per architecture, and E gives one. B repeats x86, C and D have
    // factors that are zero or not a number, and the 40-character name is too long.
    ASSERT_EQ(info->nModels, 3);
    EXPECT_STREQ(info->hostModels[0], "A");
    EXPECT_STREQ(info->hostModels[1], "A");
    EXPECT_STREQ(info->hostModels[2], "E");
    // A "-" in the architecture column is stored as an empty string.
    EXPECT_STREQ(info->hostArch[2], "");
    EXPECT_NE(log.find("Duplicate host architecture type found in section HostModel. "
                       "Architecture type must be unique; host model B ignored"),
              std::string::npos);
    EXPECT_NE(log.find("Bad cpuFactor for host model C, ignoring line"), std::string::npos);
    EXPECT_NE(log.find("Bad cpuFactor for host model D, ignoring line"), std::string::npos);
    // Missing sections are only logged; the read has already returned a configuration above.
    EXPECT_NE(log.find("Resource section missing or invalid"), std::string::npos);
    EXPECT_NE(log.find("Cluster section missing or invalid"), std::string::npos);
    EXPECT_EQ(log.find("HostType section missing or invalid"), std::string::npos);
}

TEST_F(Shared, ModelTableRefusalNamesItsRealLimit) {
    std::string models = "Begin HostModel\nMODELNAME CPUFACTOR ARCHITECTURE\n";
    // All rows share the model name M, which is allowed, but have distinct architectures a0 to
    // a1026. A repeated architecture would be refused as a duplicate before the limit of 1026
    // could be reached.
    for (int i = 0; i < 1027; ++i) models += "M 1 a" + std::to_string(i) + "\n";
    models += "End HostModel\n";
    std::string path = write("s", models);
    CaptureStderr();
    ASSERT_NE(qn_readshared(path.c_str()), nullptr);
    std::string log = GetCapturedStderr();
    EXPECT_EQ(getSharedInfo_()->nModels, 1026);
    EXPECT_NE(log.find("You can only define up to 1026 host models; host model M ignored"),
              std::string::npos);
}

// The main file includes inc, which in turn tries to include inner, and then includes a file whose
// Resource section has no End line. Only the direct includes are read, and the unfinished section
// loses its own row without swallowing main1, which follows it.
TEST_F(Shared, IncludedFilesAreReadOneLevelDeep) {
    std::string inner = write("inner", sharedText(""));
    std::string unbalanced = write("unbalanced", "Begin Resource\nRESOURCENAME TYPE\nu1 Boolean\n");
    std::string inc = write("inc", "#include \"" + inner +
                                       "\"\nBegin Resource\nRESOURCENAME TYPE\nfromInc "
                                       "Boolean\nEnd Resource\n");
    std::string path = write("s", "#include \"" + inc + "\"\n#include \"" + unbalanced +
                                      "\"\nBegin Resource\nRESOURCENAME TYPE\nmain1 Boolean\n"
                                      "End Resource\n");
    CaptureStderr();
    sharedConf *conf = qn_readshared(path.c_str());
    std::string log = GetCapturedStderr();
    ASSERT_NE(conf, nullptr);
    EXPECT_NE(res("fromInc"), nullptr);
    EXPECT_NE(res("main1"), nullptr);
    EXPECT_EQ(res("u1"), nullptr);
    EXPECT_EQ(conf->numCls, 0);  // the nested include was refused
    EXPECT_NE(log.find("Cannot use #include syntax in a file that is already included"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("Section Resource incomplete in include file."), std::string::npos) << log;
    // Only inner holds a HostType section, so this message also shows that it was not read.
    EXPECT_NE(log.find("HostType section missing or invalid"), std::string::npos);
}

TEST_F(Shared, OpenFailures) {
    EXPECT_EQ(qn_readshared(nullptr), nullptr);
    EXPECT_EQ(qnerrno, 80);
    CaptureStderr();
    EXPECT_EQ(qn_readshared(root().path("missing").c_str()), nullptr);
    EXPECT_EQ(qnerrno, 80);
    std::string path = write("s", sharedText(""));
    plat::test::failPath(path.c_str(), 71);
    EXPECT_EQ(qn_readshared(path.c_str()), nullptr);
    EXPECT_EQ(qnerrno, 107);
    // The fault is tied to this path, which the reads below use again, so it is cleared first.
    plat::test::clearFaults();
    std::string log = GetCapturedStderr();
    EXPECT_NE(log.find("Can't open configuration file <" + root().path("missing") + ">."),
              std::string::npos);
    EXPECT_NE(log.find("QRN file server cannnot accept any new connections. No more CALs.<" + path +
                       ">."),
              std::string::npos);
    // Memory for the resource table.
    plat::test::failNext("malloc", 8);
    EXPECT_EQ(qn_readshared(path.c_str()), nullptr);
    EXPECT_EQ(qnerrno, 23);
    // A later read works and replaces everything.
    ASSERT_NE(qn_readshared(path.c_str()), nullptr);
    ASSERT_NE(qn_readshared(path.c_str()), nullptr);
    // Two reads in a row still leave 2 types; if entries piled up there would be 4.
    EXPECT_EQ(getSharedInfo_()->nTypes, 2);
}

}  // namespace
