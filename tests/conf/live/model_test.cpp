// The file model: fed files give their bytes back, conditional branches are marked by the
// enclosing branch, items are keyed as the host looks them up.
#include <regex>

#include "../../support/allocfail.h"
#include "harness.h"
#include "plat/testkit/resolver.h"

namespace {

using namespace livetest;

const std::vector<ObjSpec> kObjs = {
    {0, "User", 1}, {1, "UserGroup", 1}, {2, "Host", 1}, {5, "Queue", 1}, {6, "Limit", 1}};

class Model : public Live {};

TEST_F(Model, CorpusRoundTripsByteForByte) {
    struct Case {
        const char *file;
        std::vector<std::string> conds;
    } cases[] = {
        {"users.conf", {}},       {"queues.conf", {}}, {"crlf.conf", {}},
        {"malformed.conf", {}},   {"cond.conf", {}},   {"cond.conf", {"daytime", "weekend"}},
        {"cond.conf", {"night"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file);
        std::string text = readFile(dataDir() + "/roundtrip/" + c.file);
        ASSERT_FALSE(text.empty());
        ASSERT_GE(setUp({{1, c.file, text}}, kObjs, c.conds), 0);
        LiC_objectConf *conf = LiC_getObjectConf(0);
        ASSERT_EQ(LiC_writeBackConf(conf), 0) << LiC_getPersistFailMsg();
        EXPECT_EQ(readFile(work(1)), text);
        EXPECT_EQ(readFile(work(1) + ".bak"), text);
        EXPECT_EQ(readFile(source(1)), text);
        TearDown();
        SetUp();
    }
}

TEST_F(Model, BareEndInsideASectionTakesTheSectionName) {
    std::string in = "Begin  Queue # c\nQUEUE_NAME = q1\nEnd\n\nEnd\n";
    ASSERT_EQ(setUp({{1, "q.conf", in}}, kObjs), 0);
    // Inside the section the bare End is rewritten; outside it the line stays as it was.
    EXPECT_EQ(modelText(1), "Begin  Queue # c\nQUEUE_NAME = q1\nEnd Queue\n\nEnd\n");
    EXPECT_NE(LiC_findItem(5, "q1"), nullptr);
}

TEST_F(Model, SectionsAndItems) {
    std::string in =
        "Begin UserGroup\nGROUP_NAME GROUP_MEMBER\ng1 (a b)\ng2 (c)\nbad (x) y\nEnd UserGroup\n"
        "Begin Queue\nPRIORITY = 1\nUSERS = a \\\n  b\nEnd Queue\n";
    ASSERT_EQ(setUp({{1, "f.conf", in}}, kObjs), 0);
    LiC_itemInfo *g1 = LiC_findItem(1, "g1");
    ASSERT_NE(g1, nullptr);
    EXPECT_EQ(g1->section->kind, 'V');
    EXPECT_EQ(g1->section->titleCount, 2);
    EXPECT_EQ(g1->section->itemCount, 2);  // the row of three values is kept as a comment line
    char *v = LiC_queryItemAttrValue(1, "g1", "GROUP_MEMBER", nullptr);
    EXPECT_STREQ(v, "a b");
    std::free(v);
    // A horizontal section without a NAME key: one item keyed by the at sign and section name.
    HashEnt *e = h_findEnt_(&LiC_getContext()->itemTable, "@Queue");
    ASSERT_NE(e, nullptr);
    auto *q = static_cast<LiC_itemInfo *>(e->value);
    EXPECT_EQ(q->section->kind, 'H');
    char *all = LiC_elementListText(q->elements);
    EXPECT_STREQ(all, "PRIORITY = 1\nUSERS = a \\\n  b\n");
    std::free(all);
    int keys = 0;
    for (ListEntry *p = q->elements->forw; p != q->elements; p = p->forw)
        if (reinterpret_cast<LiC_element *>(p)->type == LIC_EL_KEY) ++keys;
    EXPECT_EQ(keys, 2);  // the continued "b" is a value, not a key
    EXPECT_EQ(modelText(1), in);
}

TEST_F(Model, DuplicateNamesUserVersusGroup) {
    std::string in =
        "Begin User\nUSER_NAME MAX_JOBS\nalice 1\nalice 2\nEnd User\n"
        "Begin UserGroup\nGROUP_NAME GROUP_MEMBER\ng1 (a)\ng1 (b)\nEnd UserGroup\n";
    ASSERT_EQ(setUp({{1, "f.conf", in}}, kObjs), 0);
    auto valueOf = [](int type, const char *name, const char *key) {
        char *v = LiC_queryItemAttrValue(type, name, key, nullptr);
        std::string s = v ? v : "(null)";
        std::free(v);
        return s;
    };
    // Users: the later row takes the plain key, the earlier one moves.
    EXPECT_EQ(valueOf(0, "alice", "MAX_JOBS"), "2");
    // Groups: the first row keeps the plain key.
    EXPECT_EQ(valueOf(1, "g1", "GROUP_MEMBER"), "a");
    std::regex user("alice_0x[0-9a-f]+@User"), group("g1_0x[0-9a-f]+@UserGroup");
    int users = 0, groups = 0;
    HashIter it;
    for (HashEnt *e = h_iterStart_(&LiC_getContext()->itemTable, &it); e; e = h_iterNext_(&it)) {
        if (std::regex_match(e->key, user)) {
            ++users;
            // The moved row's line now names its new key.
            EXPECT_STREQ(static_cast<LiC_itemInfo *>(e->value)->line->text, e->key);
        }
        if (std::regex_match(e->key, group)) ++groups;
    }
    EXPECT_EQ(users, 1);
    EXPECT_EQ(groups, 1);
    EXPECT_EQ(modelText(1), in);
}

TEST_F(Model, HostRowsAreKeyedByOfficialName) {
    plat::test::fakeAddHost("hosta", {"127.0.0.9"}, "hosta.cluster.example");
    std::string in = "Begin Host\nHOSTNAME model\nhosta !\nEnd Host\n";
    ASSERT_EQ(setUp({{1, "h.conf", in}}, kObjs), 0);
    LiC_itemInfo *item = LiC_findItem(2, "hosta");
    ASSERT_NE(item, nullptr);
    EXPECT_STREQ(item->line->text, "hosta.cluster.example@Host");
}

TEST_F(Model, InactiveAndNamelessLimitRows) {
    std::string in =
        "Begin Limit\nUSERS SLOTS\n#if night\nbob 1\n#endif\nalice 2\ncarol 3\nEnd Limit\n";
    ASSERT_EQ(setUp({{1, "l.conf", in}}, kObjs), 0);
    EXPECT_EQ(host.limitCount, 2);  // the inactive row never reaches the generator
    EXPECT_NE(h_findEnt_(&LiC_getContext()->itemTable, "#NO_NAME_OUTOFTIME@Limit"), nullptr);
    EXPECT_NE(LiC_findItem(6, "lim001"), nullptr);
    EXPECT_NE(LiC_findItem(6, "lim002"), nullptr);
    EXPECT_EQ(LiC_isTimeBased(1), 1);
    EXPECT_EQ(modelText(1), in);
}

TEST_F(Model, NestedBranchesFollowTheEnclosingBranch) {
    std::string text = readFile(dataDir() + "/roundtrip/cond.conf");
    // "weekend" holds, but its #if lies in the branch of "daytime", which does not.
    ASSERT_EQ(setUp({{1, "cond.conf", text}}, kObjs, {"weekend", "night"}), 0);
    EXPECT_EQ(LiC_findItem(0, "alice_we"), nullptr);
    char *v = LiC_queryItemAttrValue(0, "alice", "MAX_JOBS", nullptr);
    EXPECT_STREQ(v, "20");  // the #elif branch, not the #else after it
    std::free(v);
    EXPECT_NE(LiC_findItem(5, "late"), nullptr);
    EXPECT_EQ(LiC_isTimeBased(1), 1);
}

TEST_F(Model, FedActiveLinesAreTheWalkedLines) {
    std::string text = readFile(dataDir() + "/roundtrip/cond.conf");
    std::vector<std::vector<std::string>> condSets = {
        {}, {"daytime"}, {"daytime", "weekend"}, {"night"}, {"weekend", "night"}};
    char prog[] = "livetest";
    qn_initlog(prog, nullptr, 1, "LOG_DEBUG3");
    for (const auto &conds : condSets) {
        qnLogClassFlags[LC2_LIVECONF] = '1';
        testing::internal::CaptureStderr();
        ASSERT_EQ(setUp({{1, "cond.conf", text}}, kObjs, conds), 0);
        std::string log = testing::internal::GetCapturedStderr();
        qnLogClassFlags[LC2_LIVECONF] = 0;
        std::vector<std::string> fed;
        std::istringstream in(log);
        std::string line;
        const std::string mark = "Flag:<1> Line:<";
        while (std::getline(in, line)) {
            size_t at = line.find(mark);
            if (at == std::string::npos) continue;
            std::string t = line.substr(at + mark.size());
            t = t.substr(0, t.rfind('>'));
            if (t.rfind("#if", 0) == 0 || t.rfind("#el", 0) == 0 || t.rfind("#endif", 0) == 0 ||
                t.rfind("#define", 0) == 0)
                continue;
            fed.push_back(t);
        }
        std::vector<std::string> walked;
        ConfWalk *h = trees.back()->handle;
        int n = 0;
        while (walkConfTree(h, &n) != nullptr) walked.push_back(h->current->rawLines[h->index - 1]);
        EXPECT_EQ(fed, walked);
        TearDown();
        SetUp();
    }
}

TEST_F(Model, TreeThatCannotGiveTheFileBackIsNotWritten) {
    // A second #else in one block: the conditional reader refuses the file, so the host has no
    // tree to feed and nothing may be written back in its place.
    std::string in = "Begin User\nUSER_NAME X\n#if a\nu1 1\n#else\nu2 2\n#else\nu3 3\n#endif\n";
    ASSERT_EQ(setUp({{1, "u.conf", in}}, kObjs), -2);
    EXPECT_EQ(LiC_writeBackConf(LiC_getObjectConf(0)), -1);
    EXPECT_EQ(LiC_getPersistFailFlag(), 1);
    EXPECT_FALSE(exists(work(1)));
    EXPECT_FALSE(exists(work(1) + ".bak"));
    EXPECT_EQ(readFile(source(1)), in);
}

TEST_F(Model, EmptyFileThatWasReadIsWritten) {
    // An empty file is read and fed (its tree has no block); its copy is written, empty.
    ASSERT_EQ(setUp({{1, "u.conf", ""}}, kObjs), 0);
    ASSERT_EQ(LiC_writeBackConf(LiC_getObjectConf(0)), 0);
    EXPECT_EQ(LiC_getPersistFailFlag(), 0);
    ASSERT_TRUE(exists(work(1)));
    EXPECT_EQ(readFile(work(1)), "");
}

TEST_F(Model, LastLineWithoutLineFeedStaysSo) {
    std::string in = "Begin Queue\nQUEUE_NAME = a\nEnd Queue";
    ASSERT_EQ(setUp({{1, "q.conf", in}}, kObjs), 0);
    ASSERT_EQ(LiC_writeBackConf(LiC_getObjectConf(5)), 0);
    EXPECT_EQ(readFile(work(1)), in);
}

TEST_F(Model, KeyListOfObjectSectionsAndLookups) {
    std::string text = readFile(dataDir() + "/roundtrip/users.conf");
    ASSERT_EQ(setUp({{1, "users.conf", text}}, kObjs), 0);
    int count = 0;
    char **names = LiC_getKeyList4LinesOfObjectSection(0, &count);
    ASSERT_NE(names, nullptr);
    std::vector<std::string> got(names, names + count);
    EXPECT_EQ(got, (std::vector<std::string>{"alice", "bob", "carol"}));
    for (int i = 0; i < count; ++i) std::free(names[i]);
    std::free(names);
    LiveConfReq req = {2, 1, const_cast<char *>("g1"), nullptr, nullptr, 0};
    EXPECT_EQ(LiC_objectExists(&req), 0);
    EXPECT_EQ(LiC_keyExistInItem(&req, "USER_SHARES"), 0);
    EXPECT_EQ(LiC_keyExistInItem(&req, "NOPE"), -1);
    EXPECT_EQ(LiC_getSectionKind4Object("g1", 1), 'V');
    EXPECT_EQ(LiC_getSectionKind4Object("nobody", 1), 0);
    char *v = LiC_queryItemAttrValue(1, "g1", "GROUP_MEMBER", nullptr);
    EXPECT_STREQ(v, "alice bob \\\n              carol");
    std::free(v);
    char *h = LiC_queryItemAttrValue4Hist(1, "g1", "GROUP_MEMBER");
    EXPECT_STREQ(h, "alice bob carol");
    std::free(h);
}

}  // namespace

namespace {

using namespace livetest;

class Directives : public Live {};

TEST_F(Directives, DirectiveLinesTakeTheFlagOfTheirBranch) {
    // Only directive lines lie in the branches: the file is time-based exactly when one of them
    // stands in a branch that does not hold.
    std::string in =
        "#if a\n#if b\n#endif\n#elif c\n#else\n#endif\nBegin Queue\nQUEUE_NAME = q\nEnd Queue\n";
    struct Case {
        std::vector<std::string> conds;
        int timeBased;
    } cases[] = {{{"a", "b"}, 0}, {{"a"}, 0}, {{}, 1}, {{"c"}, 1}};
    for (const auto &c : cases) {
        ASSERT_EQ(setUp({{1, "q.conf", in}}, {{5, "Queue", 1}}, c.conds), 0);
        EXPECT_EQ(LiC_isTimeBased(1), c.timeBased);
        EXPECT_EQ(modelText(1), in);
        TearDown();
        SetUp();
    }
    std::string nested = "#if a\n#if b\n#endif\n#endif\n";
    ASSERT_EQ(setUp({{1, "n.conf", nested}}, {{5, "Queue", 1}}), 0);
    EXPECT_EQ(LiC_isTimeBased(1), 1);  // "#if b" lies in the branch of a, which does not hold
}

}  // namespace

namespace {

using namespace livetest;

// Memory running out in any allocation of a feed gives -1 with the file marked as not to be
// written back, or the whole model; nothing leaks and the host's lock is released.
class ModelMemory : public Live {
protected:
    struct Item {
        int type;
        const char *name;
    };
    void sweepFeed(const char *file, const std::vector<std::string> &conds,
                   const std::vector<Item> &items) {
        std::string text = readFile(dataDir() + "/roundtrip/" + file);
        ASSERT_FALSE(text.empty());
        sweepText(file, text, conds, items);
    }
    void sweepText(const char *file, const std::string &text, const std::vector<std::string> &conds,
                   const std::vector<Item> &items) {
        SCOPED_TRACE(file);
        std::string path = host.confDir + "/" + file;
        ASSERT_TRUE(writeFile(path, text));
        names[1] = file;
        // The model keeps a CR-LF file's lines without their CRs
        std::string model = text;
        std::erase(model, '\r');
        // and ends every line, the last one too, with its line feed.
        if (!model.empty() && model.back() != '\n') model += '\n';
        long failures = 0;
        qrntest::sweepAllocations([&](qrntest::AllocStep &step) {
            LiC_cleanup();
            ASSERT_EQ(LiC_confMappingInit(host.workDir.c_str(), "mqd"), 0);
            registerCallbacks();
            ASSERT_EQ(LiC_registerLineList(1, listCreate(file)), 0);
            for (const auto &o : kObjs) {
                auto *c = static_cast<LiC_objectConf *>(std::calloc(1, sizeof(LiC_objectConf)));
                c->objectType = o.type;
                c->sectionName = strdup(o.section);
                c->fileId = 1;
                c->fileName = strdup(file);
                ASSERT_EQ(LiC_registerObjectConf(c), 0);
            }
            ConfCondFile *t = qn_getconf(path.c_str());
            ASSERT_NE(t, nullptr);
            for (int i = 0; i < t->numConds; ++i)
                for (const auto &c : conds)
                    if (c == t->condNames[i]) t->condValues[i] = 1;
            host.locks = host.unlocks = host.depth = 0;
            int rc = step.run([&] { return LiC_feedConfTree(1, t, t->handle->root, 1); });
            qn_freeconf(t);
            EXPECT_TRUE(host.locks == host.unlocks && host.depth == 0) << step.n();
            LiC_lineListReg *reg = LiC_getLineListReg(1);
            ASSERT_NE(reg, nullptr);
            if (rc != 0) {
                ++failures;
                EXPECT_TRUE(step.failed()) << step.n();
                EXPECT_EQ(rc, -1) << step.n();
                EXPECT_EQ(reg->incomplete, 1) << step.n();
                LiC_createAllControlSums();
                EXPECT_NE(LiC_writeBackConf(LiC_getObjectConf(items[0].type)), 0) << step.n();
                EXPECT_FALSE(exists(work(1))) << step.n();
            } else {
                EXPECT_EQ(reg->incomplete, 0) << step.n();
                EXPECT_EQ(modelText(1), model) << step.n();
                for (const auto &i : items)
                    EXPECT_NE(LiC_findItem(i.type, i.name), nullptr) << step.n() << " " << i.name;
                // The unchanged model writes the file back byte for byte.
                LiC_createAllControlSums();
                EXPECT_EQ(LiC_writeBackConf(LiC_getObjectConf(items[0].type)), 0) << step.n();
                EXPECT_EQ(readFile(work(1)), text) << step.n();
                ::unlink(work(1).c_str());
                ::unlink((work(1) + ".bak").c_str());
            }
        });
        EXPECT_GT(failures, 0);
    }
};

TEST_F(ModelMemory, FeedGivesTheWholeModelOrRefusesWriteBack) {
    plat::test::fakeAddHost("hosta", {"127.0.0.9"}, "hosta");
    plat::test::fakeAddHost("hostb", {"127.0.0.10"}, "hostb");
    struct Case {
        const char *file;
        std::vector<std::string> conds;
        std::vector<Item> items;
    } cases[] = {
        {"users.conf", {}, {{0, "alice"}, {0, "bob"}, {0, "carol"}, {1, "g1"}, {1, "g2"}}},
        {"queues.conf", {}, {{5, "normal"}, {5, "night"}}},
        {"crlf.conf", {}, {{2, "hosta"}, {2, "hostb"}}},
        {"cond.conf", {"night"}, {{0, "alice"}, {0, "bob"}, {5, "late"}}},
    };
    for (const auto &c : cases) sweepFeed(c.file, c.conds, c.items);
}

// Host rows are keyed by the official name; a row whose name does not resolve keeps its own.
// A lookup that ran out of memory is no unknown host: the row must not be keyed by what is
// written.
TEST_F(ModelMemory, HostRowsAreKeyedByTheirOfficialNameOrTheFeedFails) {
    plat::test::fakeAddHost("short", {"127.0.0.11"}, "short.cluster");
    plat::test::fakeAddHost("other", {"127.0.0.12"}, "other.cluster");
    std::string text =
        "Begin Host\r\nHOSTNAME model\r\nshort !\r\nnowhere !\r\nother ! \\\r\n\r\nEnd "
        "Host\r\n";
    const std::vector<Item> items = {
        {2, "short"}, {2, "short.cluster"}, {2, "nowhere"}, {2, "other.cluster"}};
    sweepText("hosts.conf", text, {}, items);
    // The last line keeps its CR without a line feed after it.
    text.pop_back();
    sweepText("open.conf", text, {}, items);
}

// Two rows of one name (the first is re-keyed under its address), a queue defined twice, a
// horizontal item continued over lines and a last line without its line feed.
TEST_F(ModelMemory, RedefinedItemsAndAnOpenLastLineFeedWhole) {
    std::string text =
        "Begin User\nUSER_NAME MAX_JOBS\nalice 1\nalice 2\nbob \\\n 3\nEnd User\n"
        "Begin Queue\nQUEUE_NAME = q1\nEnd Queue\n"
        "Begin Queue\nQUEUE_NAME = q1\nUSERS = alice \\\n  bob # who\n\n# after\nEnd Queue";
    sweepText("dup.conf", text, {}, {{0, "alice"}, {0, "bob"}, {5, "q1"}});
}

// A host that reads a file itself hands it over line by line and ends with a flush; a logical
// line still open at the end (here a continued End line) is taken by the flush. Every memory
// failure on the way is refused by one of the calls and marks the file.
TEST_F(ModelMemory, LineByLineFeedEndedByAFlushMarksEveryLoss) {
    const char *lines[] = {"Begin User", "USER_NAME MAX_JOBS", "alice 1", "bob \\",
                           " 2",         "End User \\"};
    long failures = 0;
    qrntest::sweepAllocations([&](qrntest::AllocStep &step) {
        LiC_cleanup();
        ASSERT_EQ(LiC_confMappingInit(host.workDir.c_str(), "mqd"), 0);
        registerCallbacks();
        ASSERT_EQ(LiC_registerLineList(1, listCreate("u.conf")), 0);
        int rc = step.run([&] {
            for (const char *l : lines)
                if (LiC_lineListenerFunc(1, l, 1) != 0) return -1;
            return LiC_flushFeed(1);
        });
        LiC_lineListReg *reg = LiC_getLineListReg(1);
        ASSERT_NE(reg, nullptr);
        if (rc != 0) {
            ++failures;
            EXPECT_TRUE(step.failed()) << step.n();
            EXPECT_EQ(rc, -1) << step.n();
            EXPECT_EQ(reg->incomplete, 1) << step.n();
        } else {
            EXPECT_EQ(reg->incomplete, 0) << step.n();
            EXPECT_EQ(modelText(1),
                      "Begin User\nUSER_NAME MAX_JOBS\nalice 1\nbob \\\n 2\nEnd "
                      "User \\\n")
                << step.n();
            EXPECT_NE(LiC_getFirstSectionLine(reg->lineList), nullptr) << step.n();
        }
    });
    EXPECT_GT(failures, 0);
}

}  // namespace
