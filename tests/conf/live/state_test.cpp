// State, flags and entry points: persist flags and their texts, the supported actions, the
// request states, refused requests, key lists.
#include "harness.h"

namespace {

using namespace livetest;

// Adds nothing to Live; the name only keeps these tests in a suite of their own.
class State : public Live {};

// Object type 5 lives in "Queue" sections of file 1, so the number 1 here has to match the one
// given with "q.conf" in each set-up.
const std::vector<ObjSpec> kObjs = {{5, "Queue", 1}};
const char kQueues[] = "Begin Queue\nQUEUE_NAME = normal\nPRIORITY = 30\nEnd Queue\n";

// The steps share one flag, so each result depends on the steps before it. Flag 8 replaces 4, but
// neither 4 nor 1 then replaces 8, and 5 replaces 7 while 11 leaves 5 standing. Only 0 brings the
// flag down, after which the next one set is taken whatever its number.
TEST_F(State, FlagsStickUntilCleared) {
    ASSERT_EQ(LiC_confMappingInit(host.workDir.c_str(), "mqd"), 0);
    struct Step {
        int set;
        const char *path;
        int want;
    } steps[] = {
        {4, "/p", 4},    {8, "/q", 8}, {4, "/r", 8},     {1, nullptr, 8}, {0, nullptr, 0},
        {7, nullptr, 7}, {5, "/s", 5}, {11, nullptr, 5}, {0, nullptr, 0}, {6, nullptr, 6},
    };
    for (const auto &s : steps) {
        LiC_setPersistFailFlag(s.set, s.path);
        EXPECT_EQ(LiC_getPersistFailFlag(), s.want) << s.set;
    }
    // The last step left flag 6, which 8 replaces. The message is the reason, with the path put
    // between angle brackets, then a line break and the advice.
    LiC_setPersistFailFlag(8, "/w/f");
    EXPECT_STREQ(LiC_getPersistFailMsg(),
                 "Live reconfiguration disabled due to manual change in configuration file "
                 "</w/f>.\nYou must run zadmin mqdrestart or zadmin reconfig to use zcfg.");
    // Clearing first makes the outcome for 9 independent of which flags may replace 8. With a null
    // path the text names no file.
    LiC_setPersistFailFlag(0, nullptr);
    LiC_setPersistFailFlag(9, nullptr);
    EXPECT_STREQ(LiC_getPersistFailMsg(),
                 "Live reconfiguration disabled by incomplete operation.\nYou must run zadmin "
                 "mqdrestart or zadmin reconfig to use zcfg.");
}

// Advice depends on the flag and on the mode given at initialisation: "kod" names the qnadmin
// commands and "mqd" the zadmin ones. A flag without advice gives an empty string rather than
// null, because EXPECT_STREQ would fail on null.
TEST_F(State, ReasonsAndAdviceByMode) {
    struct Row {
        const char *mode;
        int flag;
        const char *advice;
    } rows[] = {
        {"kod", 1, "You must run qnadmin kodrestart or qnadmin reconfig to use zcfg."},
        {"mqd", 10, "You must run zadmin mqdrestart or zadmin reconfig to use zcfg."},
        {"kod", 3,
         "You must make QRN_LIVE_CONFDIR accessible and run qnadmin kodrestart or qnadmin "
         "reconfig to use zcfg."},
        {"mqd", 7,
         "You must make QRN_LIVE_CONFDIR accessible and run zadmin mqdrestart or zadmin reconfig "
         "to use zcfg."},
        {"kod", 11, ""},
        {"mqd", 12,
         "To complete this request, remove time-based configuration from wyt.hosts and run zadmin "
         "mqdrestart or zadmin reconfig. After removing time-based configuration, run zcfg "
         "again."},
        {"mqd", 6, ""},
        {"kod", 13, ""},
    };
    for (const auto &r : rows) {
        // Initialised again for every row, since the mode selects the commands in the text. The
        // result is not looked at: set-up in "kod" mode reports -1 and is still usable, as
        // KodInitIsUsableButReportsFailure expects.
        LiC_confMappingInit(host.workDir.c_str(), r.mode);
        EXPECT_STREQ(LiC_getPersistFailAdvice(r.flag), r.advice) << r.mode << " " << r.flag;
    }
    // The flag is an argument, so a reason can be asked for without that flag being set.
    EXPECT_STREQ(LiC_getPersistFailReason(3),
                 "Live reconfiguration disabled because QRN_LIVE_CONFDIR directory does not "
                 "exist.");
    EXPECT_STREQ(LiC_getPersistFailReason(13), "");
}

// An empty directory name makes initialisation fail with flag 2, yet a context exists afterwards
// and has to be taken down with LiC_cleanup.
TEST_F(State, InitWithoutWorkingDirectory) {
    EXPECT_EQ(LiC_confMappingInit("", "mqd"), -1);
    EXPECT_EQ(LiC_getPersistFailFlag(), 2);
    EXPECT_STREQ(LiC_getPersistFailMsg(),
                 "Live reconfiguration disabled because QRN_LIVE_CONFDIR parameter is not "
                 "defined in qrn.conf.\nYou must configure QRN_LIVE_CONFDIR, run qnadmin reconfig "
                 "and zadmin mqdrestart to use zcfg.");
    EXPECT_NE(LiC_getContext(), nullptr);
    // Cleanup drops both the flag and the context. The registrations below rely on this order:
    // they must be refused because there is no context left to hold a list.
    LiC_cleanup();
    EXPECT_EQ(LiC_getPersistFailFlag(), 0);
    EXPECT_EQ(LiC_getContext(), nullptr);
    EXPECT_EQ(LiC_registerLineList(1, nullptr), -1);
    List *l = listCreate("x");
    EXPECT_EQ(LiC_registerLineList(1, l), -1);  // before initialisation
    // A refused registration does not take the list over, so the caller still frees it.
    listDestroy(l, nullptr);
}

// In "kod" mode the -1 does not mean that nothing was loaded: the queue can be found in the model
// and callbacks can be registered. The four registrations below are refused for their null
// function, not for the failed set-up.
TEST_F(State, KodInitIsUsableButReportsFailure) {
    EXPECT_EQ(setUp({{1, "q.conf", kQueues}}, kObjs, {}, "kod"), -1);
    EXPECT_FALSE(exists(host.workDir));  // neither made nor probed
    EXPECT_EQ(LiC_getDaemonMode(), 1);
    EXPECT_NE(LiC_findItem(5, "normal"), nullptr);
    EXPECT_EQ(LiC_registerLockFuncs(nullptr, hostUnlock), -1);
    EXPECT_EQ(LiC_registerPathFunc(nullptr), -1);
    EXPECT_EQ(LiC_registerHistWriter(nullptr), -1);
    EXPECT_EQ(LiC_registerLimitNameFunc(nullptr), -1);
}

TEST_F(State, ActionChecksAndNames) {
    char msg[LIC_MSG_SIZE] = "";
    // Action 3 on object type 0, which the refusal spells out as <create> and <user>. Below, only
    // the type changes to 2 and the same action is accepted.
    LiveConfReq create = {3, 0, const_cast<char *>("u"), nullptr, nullptr, 0};
    EXPECT_EQ(LiC_checkObjectActions(&create, msg), 0);
    EXPECT_STREQ(msg, "Live reconfiguration does not support <create> for the object <user> ");
    create.objectType = 2;
    // The checker appends to the buffer, so it must be emptied here; otherwise the refusal above
    // would still be in it and the comparison with "" would fail.
    msg[0] = '\0';
    EXPECT_EQ(LiC_checkObjectActions(&create, msg), 1);
    EXPECT_STREQ(msg, "");
    // The word for an action depends on the object type: action 3 reads "add" for type 2 but
    // "create" for type 14.
    EXPECT_STREQ(LiC_actionName(3, 2), "add");
    EXPECT_STREQ(LiC_actionName(3, 14), "create");
    LiveConfReq bad = {7, 0, nullptr, nullptr, nullptr, 0};
    EXPECT_EQ(LiC_checkObjectActions(&bad, msg), 0);
    EXPECT_STREQ(msg, "invalid Live Reconfig Request");
    // The buffer is deliberately not emptied before this call. The second refusal is joined to the
    // first with "; ", which shows that earlier messages survive.
    EXPECT_EQ(LiC_checkObjectActions(nullptr, msg), 0);
    EXPECT_STREQ(msg, "invalid Live Reconfig Request; invalid Live Reconfig Request");
    EXPECT_EQ(LiC_isActionSupported(1, 5), 1);  // read as delete
    EXPECT_EQ(LiC_isActionSupported(1, 6), 0);
    // Type 15 has no supported action here and no name of its own, so its name comes back as
    // "unknown" rather than null.
    EXPECT_EQ(LiC_isActionSupported(15, 2), 0);
    EXPECT_STREQ(LiC_objectTypeName(11), "advance reservation");
    EXPECT_STREQ(LiC_objectTypeName(15), "unknown");
}

// Two messages of 3000 characters and the "; " between them need 6002 characters, more than the
// buffer holds. The text must end at LIC_MSG_SIZE - 1 with its terminator inside the buffer.
TEST_F(State, MessagesFillTheBufferAndStop) {
    char msg[LIC_MSG_SIZE] = "";
    std::string big(3000, 'x');
    LiC_appendErrMsg(LOG_DEBUG, "fn", msg, "%s", big.c_str());
    LiC_appendErrMsg(LOG_DEBUG, "fn", msg, "%s", big.c_str());
    EXPECT_EQ(std::strlen(msg), static_cast<size_t>(LIC_MSG_SIZE - 1));
    // 3000 characters and the two of the separator make 3002: the first message is whole, and only
    // the tail of the second is cut.
    EXPECT_EQ(std::string(msg, 3002), big + "; ");
    LiC_appendErrMsg(LOG_DEBUG, "fn", msg, "%s", "more");  // full: nothing more
    EXPECT_EQ(std::strlen(msg), static_cast<size_t>(LIC_MSG_SIZE - 1));
    // A null buffer means the caller wants no text; the call only has to return.
    LiC_appendErrMsg(LOG_DEBUG, "fn", nullptr, "%s", "none");
}

// The table comes back as allocated text that the caller frees. The first part compares it with a
// stored text, the second looks only at how the prefix is applied.
TEST_F(State, ActionsTable) {
    char *t = LiC_getActionsTable("");
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(std::string(t), readFile(dataDir() + "/golden/actions.txt"));
    std::free(t);
    // A prefix longer than any row buffer: every row starts with it.
    std::string prefix(300, '>');
    t = LiC_getActionsTable(prefix.c_str());
    ASSERT_NE(t, nullptr);
    std::istringstream in(t);
    std::string line;
    int rows = 0;
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        EXPECT_EQ(line.compare(0, prefix.size(), prefix), 0);
        ++rows;
    }
    // Each non-empty line counts as a row, headings included, so this number changes with the
    // table's layout as well as with its contents.
    EXPECT_EQ(rows, 9);
    std::free(t);
}

// State 3 leaves the record in the list and writes nothing. States 4 and 5 hand it to the writer
// without entries, as status 1 and 2. States 0, 1 and -1 try to apply the request; as the action
// is refused they give -1, one entry, status 2 and persist flag 1.
TEST_F(State, RequestStates) {
    // Action 6 (disable) is refused by every object type, so states that apply fail.
    struct Case {
        int state;
        int action;
        int rc;
        int writes;   // records handed to the writer
        int entries;  // change entries of the record (-1: it stays in the list)
        int status;   // writer status
        int persistFlag;
    } cases[] = {
        {3, 6, 0, 0, -1, 0, 0}, {4, 6, 0, 1, 0, 1, 0},  {5, 6, 0, 1, 0, 2, 0},
        {0, 6, -1, 1, 1, 2, 1}, {1, 6, -1, 1, 1, 2, 1}, {-1, 6, -1, 1, 1, 2, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.state);
        ASSERT_EQ(setUp({{1, "q.conf", kQueues}}, kObjs), 0);
        LiveConfReq req = {c.action,
                           5,
                           const_cast<char *>("normal"),
                           const_cast<char *>("PRIORITY=1"),
                           const_cast<char *>(""),
                           7};
        LiC_keyValue keys[] = {{const_cast<char *>("PRIORITY"), const_cast<char *>("1"), 0},
                               {nullptr, nullptr, 0}};
        // The record has to exist before the request is mapped; without it even states 3 and 4
        // return -1, as RequestWithoutHistoryRecord shows.
        ASSERT_NE(LiC_recordReq(&req), nullptr);
        EXPECT_EQ(LiC_confMappingReq(keys, &req, 0, c.state), c.rc);
        EXPECT_EQ(host.writes, c.writes);
        EXPECT_EQ(LiC_getPersistFailFlag(), c.persistFlag);
        List *records = LiC_getHistRecordList();
        if (c.entries < 0) {
            ASSERT_EQ(records->numEnts, 1);
            auto *rec = reinterpret_cast<LiC_histRecord *>(listGetFrontEntry(records));
            EXPECT_EQ(rec->count, 1);
        } else {
            EXPECT_EQ(records->numEnts, 0);
            EXPECT_NE(host.history.find("status=" + std::to_string(c.status)), std::string::npos)
                << host.history;
            // Compares two truth values: entry lines must appear exactly when the case expects one
            // entry, so a stray entry fails as well as a lost one.
            EXPECT_EQ(host.history.find("  entry") != std::string::npos, c.entries == 1);
        }
        EXPECT_FALSE(exists(work(1)));
        // Each case needs a fresh host, because the write count, history and flag would otherwise
        // carry over. The final SetUp is matched by the tear-down the test framework runs itself.
        TearDown();
        SetUp();
    }
}

// The states used here succeed in RequestStates; the only difference is that LiC_recordReq was not
// called. The request must fail without calling the writer.
TEST_F(State, RequestWithoutHistoryRecord) {
    ASSERT_EQ(setUp({{1, "q.conf", kQueues}}, kObjs), 0);
    LiveConfReq req = {2, 5, const_cast<char *>("normal"), nullptr, nullptr, 0};
    LiC_keyValue keys[] = {{nullptr, nullptr, 0}};
    EXPECT_EQ(LiC_confMappingReq(keys, &req, 0, 4), -1);
    EXPECT_EQ(LiC_confMappingReq(keys, &req, 0, 3), -1);
    EXPECT_EQ(host.writes, 0);
}

// One request must stay one line. Written out, the value "1\nADMINISTRATORS=evil" would become two
// lines, the second setting another key. The rows also cover other control characters, a line
// break in the identity, and keys that are empty or contain a blank, a tab, "=" or "#".
TEST_F(State, RequestsThatCouldAddLinesAreRefused) {
    ASSERT_EQ(setUp({{1, "q.conf", kQueues}}, kObjs), 0);
    struct Case {
        const char *identity, *key, *value;
    } cases[] = {
        {"normal", "PRIORITY", "1\nADMINISTRATORS=evil"},
        {"normal", "PRIORITY", "1\rx"},
        {"normal", "PRIORITY", "\x1b[1m"},
        {"nor\nmal", "PRIORITY", "1"},
        {"normal", "", "1"},
        {"normal", "PRI ORITY", "1"},
        {"normal", "PRI=ORITY", "1"},
        {"normal", "#PRIORITY", "1"},
        {"normal", "PRI\tORITY", "1"},
    };
    for (const auto &c : cases) {
        LiveConfReq req = {2, 5, const_cast<char *>(c.identity), nullptr, nullptr, 0};
        LiC_keyValue keys[] = {{const_cast<char *>(c.key), const_cast<char *>(c.value), 0},
                               {nullptr, nullptr, 0}};
        // Recorded anew in each round, because the refusal removes the record from the list.
        ASSERT_NE(LiC_recordReq(&req), nullptr);
        EXPECT_EQ(LiC_confMappingReq(keys, &req, 0, 1), -1) << c.key << " " << c.value;
        // The refused request's record is gone with it.
        EXPECT_EQ(LiC_getHistRecordList()->numEnts, 0);
    }
    // Unlike a request that fails while being applied, which writes history and sets flag 1, these
    // are turned away earlier and leave no trace.
    EXPECT_EQ(host.writes, 0);
    EXPECT_EQ(LiC_getPersistFailFlag(), 0);
    // A tab inside a value is allowed.
    LiveConfReq req = {2, 5, const_cast<char *>("normal"), nullptr, nullptr, 0};
    LiC_keyValue keys[] = {{const_cast<char *>("PRIORITY"), const_cast<char *>("1\t2"), 0},
                           {nullptr, nullptr, 0}};
    ASSERT_NE(LiC_recordReq(&req), nullptr);
    EXPECT_EQ(LiC_confMappingReq(keys, &req, 0, 3), 0);
}

// A key list ends at the row whose key is null. A null value and an empty one stay distinct in its
// copy, whereas the copy of a request turns a null keyValue into "".
TEST_F(State, KeyListsAndRequestCopies) {
    LiC_keyValue keys[] = {{const_cast<char *>("A"), const_cast<char *>("1"), 3},
                           {const_cast<char *>("B"), nullptr, 4},
                           {const_cast<char *>("C"), const_cast<char *>(""), 5},
                           {nullptr, nullptr, 0}};
    // A row count that is too small does not cut the copy short of the list's own end.
    LiC_keyValue *copy = copyKeyList(keys, 1);
    ASSERT_NE(copy, nullptr);
    EXPECT_STREQ(copy[0].key, "A");
    EXPECT_STREQ(copy[0].value, "1");
    EXPECT_EQ(copy[0].flag, 3);
    EXPECT_EQ(copy[1].value, nullptr);
    EXPECT_STREQ(copy[2].value, "");
    EXPECT_EQ(copy[3].key, nullptr);
    // Releases the values only and sets them to null; the keys stay readable until freeKeyList
    // releases the rest.
    freeKeyListValues(copy);
    EXPECT_EQ(copy[0].value, nullptr);
    EXPECT_STREQ(copy[0].key, "A");
    freeKeyList(copy);
    LiveConfReq req = {2, 5, const_cast<char *>("q"), nullptr, const_cast<char *>("c"), 42};
    LiveConfReq *r = copyLiveConfReq(&req);
    ASSERT_NE(r, nullptr);
    EXPECT_STREQ(r->identity, "q");
    EXPECT_STREQ(r->keyValue, "");
    // The sequence number is not carried over: 42 in the original is 0 in the copy.
    EXPECT_EQ(r->seqNum, 0);
    freeLiveConfReq(r);
}

// This request would otherwise fail: it has no history record, no key list and an action that is
// refused. The 0 therefore shows that it is dropped before any of that is looked at.
TEST_F(State, DisabledPersistenceIgnoresEverything) {
    ASSERT_EQ(setUp({{1, "q.conf", kQueues}}, kObjs), 0);
    LiC_disablePersist();
    LiveConfReq req = {6, 5, const_cast<char *>("normal"), nullptr, nullptr, 0};
    EXPECT_EQ(LiC_confMappingReq(nullptr, &req, 0, 1), 0);
    EXPECT_EQ(LiC_lineListenerFunc(1, "Begin X", 1), 0);
    EXPECT_EQ(host.writes, 0);
}

TEST_F(State, HistTagUserAndTime) {
    LiC_setHistTag("abcdefghijklmnop");
    // Tags are cut to 11 characters: of the 16 letters given, "a" to "k" remain.
    EXPECT_STREQ(LiC_getHistTag(), "abcdefghijk");
    EXPECT_EQ(LiC_setReqUser(nullptr), -1);
    authRecord a{};
    a.uid = 5;
    std::snprintf(a.user, sizeof a.user, "%s", "dom\\alice");
    EXPECT_EQ(LiC_setReqUser(&a), 0);
    EXPECT_STREQ(LiC_getReqUser()->user, "dom\\alice");
    LiC_setReqTime(1234);
    EXPECT_EQ(LiC_getReqTime(), 1234);
}

}  // namespace
