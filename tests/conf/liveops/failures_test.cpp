// Requests that are refused or fail: values that cannot stand in a file, failures after the
// model changed (a full disk, a ring in a later key, memory), the history they leave, and group
// chains too long for the stack.
#include <dirent.h>
#include <pthread.h>

#include "../../support/allocfail.h"
#include "../live/harness.h"

namespace {

using namespace livetest;

// Each entry ties an object type number to its section name and to the id of the file holding it:
// Queue is in file 1, User and UserGroup share file 2.
const std::vector<ObjSpec> kObjs = {{5, "Queue", 1}, {0, "User", 2}, {1, "UserGroup", 2}};

// The pair keeps the pointers it is given, so the strings behind them must outlive the request
// that uses it.
LiC_keyValue kv(const char *k, const char *v) {
    return {const_cast<char *>(k), const_cast<char *>(v), 0};
}

class Requests : public Live {
protected:
    // The texts as loaded. A test compares modelText() and the files on disk with them to show
    // that nothing changed.
    std::string queues, users;
    void SetUp() override {
        Live::SetUp();
        queues = readFile(dataDir() + "/roundtrip/queues.conf");
        users = readFile(dataDir() + "/roundtrip/users.conf");
    }
    // Loads both files into the model under ids 1 and 2. A test calls it before its first request.
    int standard() { return setUp({{1, "queues.conf", queues}, {2, "users.conf", users}}, kObjs); }
    // One request as the host makes it: a history record, then the request in `state`.
    static int request(int action, int type, const char *identity, std::vector<LiC_keyValue> keys,
                       int state = 1) {
        // A pair of null pointers ends the key array. The vector is taken by value, so the
        // caller's list stays as it was.
        keys.push_back(kv(nullptr, nullptr));
        LiveConfReq r = {action,
                         type,
                         const_cast<char *>(identity),
                         const_cast<char *>(""),
                         const_cast<char *>(""),
                         0};
        // State -1 makes the request without a history record. The result -2 keeps a failure to
        // record apart from -1, which the tests expect for a refusal.
        if (state != -1 && LiC_recordReq(&r) == nullptr) return -2;
        return LiC_confMappingReq(keys.data(), &r, 0, state);
    }
    // Gives a test that needs several runs a fresh fixture within one test body. The model is
    // empty afterwards, so standard() has to be called again.
    void restart() {
        TearDown();
        SetUp();
    }
};

TEST_F(Requests, ValuesThatCannotStandInAFileAreRefusedOnEveryPath) {
    struct Case {
        int action, type;
        const char *identity, *key, *value;
    } cases[] = {
        // a new horizontal section, a key the item lacks (update and addmember), a key it has
        {LIC_CREATE, 5, "q2", "PRIORITY", "5 \\"},
        {LIC_CREATE, 5, "q2", "PRIORITY", "5 \\  "},
        {LIC_UPDATE, 5, "normal", "RUNLIMIT", "5 # x"},
        {LIC_ADDMEMBER, 5, "normal", "RUNLIMIT", "5 # x"},
        {LIC_UPDATE, 5, "normal", "PRIORITY", "5 \\"},
        {LIC_UPDATE, 5, "normal", "USERS", "alice ) ( bob"},
        // vertical rows: an update, a new row
        {LIC_UPDATE, 0, "alice", "MAX_JOBS", "(1 2"},
        {LIC_UPDATE, 0, "alice", "MAX_JOBS", "[1 2)"},
        {LIC_UPDATE, 0, "alice", "MAX_JOBS", "1\x01"},
        {LIC_CREATE, 1, "g9", "GROUP_MEMBER", "x ]"},
        {LIC_ADDMEMBER, 1, "g1", "GROUP_MEMBER", "dave#"},
    };
    ASSERT_EQ(standard(), 0);
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.key) + "=" + c.value);
        EXPECT_EQ(request(c.action, c.type, c.identity, {kv(c.key, c.value)}), -1);
        // A plain refusal: no flag, nothing applied or written, no record left behind.
        EXPECT_EQ(LiC_getPersistFailFlag(), 0);
        EXPECT_EQ(modelText(1), queues);
        EXPECT_EQ(modelText(2), users);
        EXPECT_FALSE(exists(work(1)));
        EXPECT_FALSE(exists(work(2)));
        EXPECT_EQ(LiC_getHistRecordList()->numEnts, 0);
    }
    EXPECT_EQ(host.writes, 0);
    // Live reconfiguration goes on.
    EXPECT_EQ(request(LIC_UPDATE, 5, "normal", {kv("PRIORITY", "31")}), 0);
    // Only the value is replaced: the blanks before the equals sign and the comment at the end of
    // the line survive the update.
    EXPECT_NE(readFile(work(1)).find("PRIORITY     = 31   # a comment"), std::string::npos);
    EXPECT_EQ(host.writes, 1);
    // The operations themselves refuse such a line too, changing nothing.
    LiveConfReq create = {LIC_CREATE, 5, const_cast<char *>("q3"), nullptr, nullptr, 0};
    LiC_keyValue keys[] = {kv("PRIORITY", "5 \\"), kv(nullptr, nullptr)};
    // PRIORITY is 31 by now, so the model no longer equals the loaded text and a new snapshot is
    // needed for the comparison.
    std::string before = modelText(1);
    EXPECT_EQ(LiC_create(keys, &create, 0), -1);
    EXPECT_EQ(LiC_updateOneKeyInItem(LiC_findItem(5, "night"), "RUNLIMIT", "5 # x"), -1);
    EXPECT_EQ(modelText(1), before);
}

TEST_F(Requests, NamesThatAreNotOneWordAreRefused) {
    // In a row a blank or a bracket would make the name a group or two columns; an empty name
    // would leave a nameless section or a row named "-".
    struct Case {
        int type;
        const char *identity, *nameKey, *name;
    } cases[] = {
        {1, "g 9", "GROUP_NAME", "g 9"},   {1, "g9", "GROUP_NAME", "g 9"},
        {1, "g(9", "GROUP_NAME", "g(9"},   {1, "", "GROUP_NAME", ""},
        {5, "q 2", "QUEUE_NAME", "q 2"},   {5, "", "QUEUE_NAME", ""},
        {5, "q2\\", "QUEUE_NAME", "q2\\"}, {5, "q2", "QUEUE_NAME", "q\t2"},
    };
    ASSERT_EQ(standard(), 0);
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string("<") + c.identity + "> <" + c.name + ">");
        EXPECT_EQ(
            request(LIC_CREATE, c.type, c.identity, {kv(c.nameKey, c.name), kv("PRIORITY", "5")}),
            -1);
        EXPECT_EQ(LiC_getPersistFailFlag(), 0);
        EXPECT_EQ(modelText(1), queues);
        EXPECT_EQ(modelText(2), users);
        EXPECT_EQ(LiC_getHistRecordList()->numEnts, 0);
    }
    EXPECT_EQ(request(LIC_UPDATE, 0, "al ice", {kv("MAX_JOBS", "3")}), -1);
    EXPECT_EQ(LiC_getPersistFailFlag(), 0);
    // Names too long to be looked up are refused too, not taken for a failure of the library.
    std::string longName(LIC_NAME_MAX, 'n');
    EXPECT_EQ(request(LIC_CREATE, 5, longName.c_str(), {kv("QUEUE_NAME", longName.c_str())}), -1);
    EXPECT_EQ(LiC_getPersistFailFlag(), 0);
    // The first word could be added on its own. The unchanged model below shows that one bad word
    // refuses the whole list.
    std::string members = "erin " + longName;
    EXPECT_EQ(request(LIC_ADDMEMBER, 1, "g1", {kv("GROUP_MEMBER", members.c_str())}), -1);
    EXPECT_EQ(LiC_getPersistFailFlag(), 0);
    EXPECT_EQ(modelText(2), users);
    EXPECT_EQ(LiC_getHistRecordList()->numEnts, 0);
    // A domain user is one word.
    EXPECT_EQ(
        request(LIC_CREATE, 1, "DOM\\g9", {kv("GROUP_NAME", "DOM\\g9"), kv("GROUP_MEMBER", "x")}),
        0);
    // A backslash inside the name is accepted, while one at its end was refused above. The last
    // column, for which no key was given, is filled with empty brackets.
    EXPECT_NE(readFile(work(2)).find("DOM\\g9 x ()"), std::string::npos);
}

TEST_F(Requests, ARefusedRequestLeavesTheHistoryInStep) {
    ASSERT_EQ(standard(), 0);
    // The line break in the value would put a USERS line of its own into the section. Repeating
    // the request shows that refusals do not pile up in the record list.
    for (int i = 0; i < 500; ++i)
        ASSERT_EQ(request(LIC_UPDATE, 5, "normal", {kv("PRIORITY", "1\nUSERS=evil")}), -1);
    EXPECT_EQ(LiC_getHistRecordList()->numEnts, 0);
    EXPECT_EQ(request(LIC_UPDATE, 5, "night", {kv("PRIORITY", "41")}), 0);
    EXPECT_EQ(host.writes, 1);
    EXPECT_EQ(host.history,
              "record action=2 type=5 identity=night user= time=0 tag= status=1\n"
              "  entry type=5 identity=night action=2 file=queues.conf <PRIORITY=41>\n");
    EXPECT_EQ(LiC_getHistRecordList()->numEnts, 0);
    // Inside a group, the entries of the requests before it are closed as failed.
    host.history.clear();
    // One record covers both requests below, so it is built by hand: request() would add a record
    // for each of them.
    LiveConfReq group = {
        LIC_UPDATE, 5, const_cast<char *>("night"), const_cast<char *>(""), const_cast<char *>(""),
        0};
    ASSERT_NE(LiC_recordReq(&group), nullptr);
    LiC_keyValue first[] = {kv("PRIORITY", "42"), kv(nullptr, nullptr)};
    // State 0 leaves the group open for more requests. The second request passes 1, which closes
    // it, and its refusal turns the status of the whole record to 2, although PRIORITY=42 had been
    // accepted.
    EXPECT_EQ(LiC_confMappingReq(first, &group, 0, 0), 0);
    LiC_keyValue second[] = {kv("PRIORITY", "43 #"), kv(nullptr, nullptr)};
    EXPECT_EQ(LiC_confMappingReq(second, &group, 0, 1), -1);
    EXPECT_EQ(host.history,
              "record action=2 type=5 identity=night user= time=0 tag= status=2\n"
              "  entry type=5 identity=night action=2 file=queues.conf <PRIORITY=42>\n");
    EXPECT_EQ(LiC_getHistRecordList()->numEnts, 0);
}

// The number of bytes that can be written before the disk counts as full. A negative value means
// no limit.
long g_writeLimit = -1;
// Returns how many of the n bytes may be written after the first `done`. With a limit of 10, a
// first write of 100 bytes is cut to 10, and the next one, with done at 10, fails with ENOSPC.
long limitWrite(const char *, long done, long n) {
    if (g_writeLimit < 0) return n;
    if (done >= g_writeLimit) {
        errno = ENOSPC;
        return -1;
    }
    return std::min(n, g_writeLimit - done);
}

TEST_F(Requests, AFailedWriteIsNotWrittenByTheNextRequest) {
    ASSERT_EQ(standard(), 0);
    LiC_fileHooks hooks = {nullptr, limitWrite};
    LiC_setFileHooks(&hooks);
    g_writeLimit = 10;
    EXPECT_EQ(request(LIC_UPDATE, 5, "normal", {kv("PRIORITY", "12")}), -1);
    // The limit is lifted at once, so the next request can write its file whole through the same
    // hook.
    g_writeLimit = -1;
    // Unlike a plain refusal, which leaves the flag at 0, a failure after the model changed sets
    // it. The model itself is put back, as the comparison with the loaded text shows.
    EXPECT_EQ(LiC_getPersistFailFlag(), 5);
    EXPECT_NE(host.history.find("status=2"), std::string::npos);
    EXPECT_EQ(modelText(1), queues);
    // The host's check does not lift a flag it did not find.
    LiC_CheckObjectConfControlSum();
    EXPECT_EQ(LiC_getPersistFailFlag(), 5);
    EXPECT_EQ(request(LIC_UPDATE, 5, "night", {kv("PRIORITY", "41")}), 0);
    // The expected file is the loaded text with only the second request's change in it. If the
    // failed PRIORITY of 12 had stayed in the model, this write would have carried it to disk.
    std::string want = queues;
    want.replace(want.find("PRIORITY=40"), 11, "PRIORITY=41");
    EXPECT_EQ(readFile(work(1)), want);
}

TEST_F(Requests, AKeyThatFailsUndoesTheKeysBeforeIt) {
    ASSERT_EQ(standard(), 0);
    // g2 holds g1; making g1 hold g2 is a ring, found after USER_SHARES was set.
    EXPECT_EQ(request(LIC_UPDATE, 1, "g1",
                      {kv("USER_SHARES", "([u1,3])"), kv("GROUP_MEMBER", "alice g2")}),
              -1);
    EXPECT_EQ(modelText(2), users);
    // The flag and the history are cleared by hand, so what follows shows the next request alone.
    LiC_setPersistFailFlag(0, nullptr);
    host.history.clear();
    EXPECT_EQ(request(LIC_UPDATE, 0, "alice", {kv("MAX_JOBS", "11")}), 0);
    // Built from the loaded text, so a USER_SHARES value left over from the failed request would
    // show up as a difference.
    std::string want = users;
    want.replace(want.find("alice\t\t10"), 9, "alice\t\t11");
    EXPECT_EQ(readFile(work(2)), want);
    EXPECT_EQ(host.history,
              "record action=2 type=0 identity=alice user= time=0 tag= status=1\n"
              "  entry type=0 identity=alice action=2 file=users.conf <MAX_JOBS=11>\n");
}

TEST_F(Requests, AGroupThatNamesItselfIsARing) {
    std::string groups =
        "Begin UserGroup\nGROUP_NAME GROUP_MEMBER\ng2 (u3)\ng1 (g2 u3)\nEnd UserGroup\n"
        "Begin HostGroup\nGROUP_NAME GROUP_MEMBER\nhg1 (hosta)\nEnd HostGroup\n";
    ASSERT_EQ(setUp({{1, "groups.conf", groups}}, {{1, "UserGroup", 1}, {3, "HostGroup", 1}}), 0);
    EXPECT_EQ(LiC_checkGroupOrder("g1", "g1", 'U'), -1);
    // The leading ~ does not hide the name: a group that excludes itself is a ring as well.
    EXPECT_EQ(LiC_checkGroupOrder("hg1", "~hg1", 'H'), -1);
    // g1 already holds g2, and g2 is defined before it, so this pair is in order and the result is
    // 0.
    EXPECT_EQ(LiC_checkGroupOrder("g1", "g2", 'U'), 0);
    EXPECT_EQ(request(LIC_ADDMEMBER, 1, "g1", {kv("GROUP_MEMBER", "g1")}), -1);
    EXPECT_EQ(request(LIC_UPDATE, 3, "hg1", {kv("GROUP_MEMBER", "hostb hg1")}), -1);
    EXPECT_EQ(modelText(1), groups);
    EXPECT_FALSE(exists(work(1)));
}

// Group gI holds g(I+1), and every one is defined before the group it holds: ordering g0 moves
// each group of the chain in turn.
std::string chainFile(int n) {
    std::string t = "Begin UserGroup\nGROUP_NAME GROUP_MEMBER\ng0 (alice)\n";
    for (int i = 1; i < n - 1; ++i)
        t += "g" + std::to_string(i) + " (g" + std::to_string(i + 1) + ")\n";
    t += "g" + std::to_string(n - 1) + " (bob)\nEnd UserGroup\n";
    return t;
}

// Carries the results out of the thread. Both start at 1, a value the test does not accept, so a
// call that never ran cannot pass for a success.
struct ChainRun {
    int check = 1, add = 1;
};

// Runs on the small stack. It stores its results instead of asserting, and the test reads them
// after the join.
void *orderChain(void *arg) {
    auto *run = static_cast<ChainRun *>(arg);
    run->check = LiC_checkGroupOrder("g0", "g1", 'U');
    std::vector<LiC_keyValue> keys = {kv("GROUP_MEMBER", "g1"), kv(nullptr, nullptr)};
    LiveConfReq r = {LIC_ADDMEMBER,          1, const_cast<char *>("g0"), const_cast<char *>(""),
                     const_cast<char *>(""), 0};
    // State -1, because no history record was made for this request.
    run->add = LiC_confMappingReq(keys.data(), &r, 0, -1);
    return nullptr;
}

TEST_F(Requests, ALongGroupChainIsOrderedOnASmallStack) {
    // 512 KiB shared by 4000 links leaves about 131 bytes for each, too little for a chain of
    // nested calls.
    const int n = 4000;
    ASSERT_EQ(setUp({{1, "users.conf", chainFile(n)}}, {{1, "UserGroup", 1}}), 0);
    // Far less stack than a call per link of the chain would take.
    pthread_attr_t attr;
    ASSERT_EQ(pthread_attr_init(&attr), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&attr, 512 * 1024), 0);
    ChainRun run;
    pthread_t thread;
    ASSERT_EQ(pthread_create(&thread, &attr, orderChain, &run), 0);
    ASSERT_EQ(pthread_join(thread, nullptr), 0);
    pthread_attr_destroy(&attr);
    EXPECT_EQ(run.check, 0);
    EXPECT_EQ(run.add, 0);
    // Each group must come after the one it holds, so the chain is written backwards. For n = 4
    // that is g3 (bob), g2 (g3), g1 (g2), g0 (alice g1).
    std::string want = "Begin UserGroup\nGROUP_NAME GROUP_MEMBER\n";
    want += "g" + std::to_string(n - 1) + " (bob)\n";
    for (int i = n - 2; i >= 1; --i)
        want += "g" + std::to_string(i) + " (g" + std::to_string(i + 1) + ")\n";
    want += "g0 (alice g1)\nEnd UserGroup\n";
    EXPECT_EQ(readFile(work(1)), want);
}

// ---- every allocation of each operation failing in turn

int openDescriptors() {
    int n = 0;
    if (DIR *d = ::opendir("/proc/self/fd")) {
        while (::readdir(d) != nullptr) ++n;
        ::closedir(d);
    }
    return n;
}

int g_quietWrites = 0;
// Stands in for the harness's history writer during the sweep. It allocates nothing, so no failing
// allocation can fall inside the writer.
int quietWriter(const LiveConfReq *, const char *, time_t, const char *, const LiC_histEntry *, int,
                int) {
    ++g_quietWrites;
    return 0;
}

struct Op {
    const char *name;
    int action, type;
    const char *identity;
    std::vector<std::pair<const char *, const char *>> keys;
    int fileId;
};

// Each operation must change the file named by its fileId, or the sweep could not tell before from
// after. The names become test names, so they must be unique and made of letters, digits and
// underscores.
const Op kOps[] = {
    {"update_horizontal", LIC_UPDATE, 5, "normal", {{"PRIORITY", "31"}}, 1},
    {"update_missing_key", LIC_UPDATE, 5, "normal", {{"RUNLIMIT", "5 6"}}, 1},
    {"update_vertical_two_words", LIC_UPDATE, 0, "alice", {{"MAX_JOBS", "20 30"}}, 2},
    {"create_section", LIC_CREATE, 5, "q2", {{"QUEUE_NAME", "q2"}, {"PRIORITY", "5"}}, 1},
    {"create_row", LIC_CREATE, 1, "g9", {{"GROUP_NAME", "g9"}, {"GROUP_MEMBER", "x y"}}, 2},
    {"delete", LIC_DELETE, 1, "g2", {}, 2},
    {"addmember", LIC_ADDMEMBER, 1, "g2", {{"GROUP_MEMBER", "erin g1"}}, 2},
    {"rmmember", LIC_RMMEMBER, 1, "g1", {{"GROUP_MEMBER", "bob"}}, 2},
};

class Sweep : public Requests, public ::testing::WithParamInterface<Op> {
protected:
    // With a null step the request runs undisturbed. Otherwise step->run() wraps the request
    // alone: the keys and the history record are made beforehand, so their allocations are not
    // made to fail.
    int run(const Op &op, qrntest::AllocStep *step) {
        std::vector<LiC_keyValue> keys;
        for (const auto &k : op.keys) keys.push_back(kv(k.first, k.second));
        keys.push_back(kv(nullptr, nullptr));
        LiveConfReq r = {op.action,
                         op.type,
                         const_cast<char *>(op.identity),
                         const_cast<char *>(""),
                         const_cast<char *>(""),
                         0};
        if (LiC_recordReq(&r) == nullptr) return -2;
        LiC_registerHistWriter(quietWriter);
        auto call = [&] { return LiC_confMappingReq(keys.data(), &r, 0, 1); };
        return step ? step->run(call) : call();
    }
};

TEST_P(Sweep, EveryAllocationFailingLeavesAWholeResult) {
    const Op &op = GetParam();
    ASSERT_EQ(standard(), 0);
    std::string before = modelText(op.fileId);
    // The undisturbed run supplies the expected file, so the table needs no expected texts.
    ASSERT_EQ(run(op, nullptr), 0);
    std::string want = readFile(work(op.fileId));
    ASSERT_NE(want, before);
    // A fatal assertion inside restart() returns only from the function it is in. The wrapper
    // makes it end the test too.
    ASSERT_NO_FATAL_FAILURE(restart());
    long failures = 0;
    qrntest::sweepAllocations([&](qrntest::AllocStep &step) {
        ASSERT_EQ(standard(), 0);
        // Counted after the files are loaded, so a difference can come only from the request.
        const int descriptors = openDescriptors();
        int rc = run(op, &step);
        // A failure on the way leaves no file or directory open behind it.
        EXPECT_EQ(openDescriptors(), descriptors) << "allocation " << step.n();
        std::string model = modelText(op.fileId);
        // The work file does not exist until a request writes it. Until then the loaded text
        // counts as what is on disk.
        std::string disk = exists(work(op.fileId)) ? readFile(work(op.fileId)) : before;
        // A request may get past a failed allocation and still return 0. It then has to produce
        // the same file as the undisturbed run.
        if (!step.failed() || rc == 0) {
            EXPECT_EQ(rc, 0) << "allocation " << step.n();
            EXPECT_EQ(disk, want) << "allocation " << step.n();
        } else {
            ++failures;
            // All or nothing: the model is what the disk holds, before or after the request.
            EXPECT_EQ(rc, -1) << "allocation " << step.n();
            EXPECT_EQ(model, disk) << "allocation " << step.n();
            // The model may equal `want` even though the request failed, provided the new file had
            // reached the disk: the check above ties the two together.
            EXPECT_TRUE(model == before || model == want) << "allocation " << step.n();
        }
        const List *records = LiC_getHistRecordList();
        ASSERT_NE(records, nullptr) << "allocation " << step.n();
        EXPECT_EQ(records->numEnts, 0) << "allocation " << step.n();
        // The next round loads the files again and must not find the work files or the model of
        // this one.
        restart();
    });
    // Without this the sweep would pass even if no failed allocation ever made the request fail,
    // leaving the all-or-nothing checks unused.
    EXPECT_GT(failures, 0);
}

INSTANTIATE_TEST_SUITE_P(Live, Sweep, ::testing::ValuesIn(kOps),
                         [](const ::testing::TestParamInfo<Op> &i) { return i.param.name; });

}  // namespace
