// History: records and their change entries as the host's writer receives them.
#include "harness.h"

namespace {

using namespace livetest;

// Checks how change requests become history records, when those records reach the host's writer,
// and which failure flags a lost record leaves behind. Each test calls standard() first, since the
// requests need registered object types, a user and a tag. LiC_recordReq then opens a record,
// LiC_confMappingReq or LiC_logHistory adds entries, and a close or a flush hands it to
// hostWriter, which appends text to host.history and counts host.writes. The library keeps its
// records and flags between calls, so the order of steps within a test matters.
class Hist : public Live {
protected:
    // Registers types 0, 1 and 14 only; a test that needs an unconfigured type can use any other
    // number. The ASSERT inside ends just this helper, not the calling test.
    void standard() {
        std::string users = readFile(dataDir() + "/roundtrip/users.conf");
        ASSERT_EQ(setUp({{1, "users.conf", users},
                         {2, "hosts.conf", "Begin Host\nHOSTNAME model\nhosta !\nEnd Host\n"}},
                        {{0, "User", 1}, {1, "UserGroup", 1}, {14, "Host", 2}}),
                  0);
        authRecord a{};
        std::snprintf(a.user, sizeof a.user, "%s", "admin");
        LiC_setReqUser(&a);
        LiC_setHistTag("zcfg");
    }
    // The casts only satisfy the struct's non-const fields, so literals passed here must not be
    // written to. A null key ends an array, while a null value under a real key is an ordinary
    // entry.
    static LiC_keyValue kv(const char *k, const char *v) {
        return {const_cast<char *>(k), const_cast<char *>(v), 0};
    }
};

TEST_F(Hist, RecordsReachTheWriterAsText) {
    standard();
    // A group of two updates recorded without applying, closed as done.
    LiveConfReq u1 = {2,
                      0,
                      const_cast<char *>("alice"),
                      const_cast<char *>("MAX_JOBS=10"),
                      const_cast<char *>(""),
                      1};
    LiC_keyValue k1[] = {kv("USER_NAME", "alice"), kv("MAX_JOBS", "10"), kv("JL/P", ""),
                         kv("GONE", nullptr), kv(nullptr, nullptr)};
    ASSERT_NE(LiC_recordReq(&u1), nullptr);
    LiC_setReqTime(1000);
    // The last argument picks the step: 3 adds entries to the open record, 4 closes it as done and
    // 5 closes it as failed.
    EXPECT_EQ(LiC_confMappingReq(k1, &u1, 0, 3), 0);
    LiveConfReq u2 = {2, 0, const_cast<char *>("bob"), nullptr, nullptr, 2};
    LiC_keyValue k2[] = {kv("MAX_JOBS", "1"), kv(nullptr, nullptr)};
    LiC_setReqTime(900);  // an earlier time leaves the record's time
    EXPECT_EQ(LiC_confMappingReq(k2, &u2, 0, 3), 0);
    EXPECT_EQ(LiC_confMappingReq(k2, &u2, 0, 4), 0);
    // An addmember is recorded as an update; closed as failed.
    LiveConfReq m = {0, 1, const_cast<char *>("g1"), nullptr, nullptr, 3};
    LiC_keyValue km[] = {kv("GROUP_MEMBER", "dave"), kv(nullptr, nullptr)};
    ASSERT_NE(LiC_recordReq(&m), nullptr);
    LiC_setReqTime(2000);
    EXPECT_EQ(LiC_confMappingReq(km, &m, 0, 3), 0);
    EXPECT_EQ(LiC_confMappingReq(km, &m, 0, 5), 0);
    // A create of object type 14 records its own values and keeps the NAME key.
    LiveConfReq c = {3, 14, const_cast<char *>("hostx"), nullptr, nullptr, 4};
    LiC_keyValue kc[] = {kv("HOSTNAME", "hostx"), kv("model", ""), kv(nullptr, nullptr)};
    ASSERT_NE(LiC_recordReq(&c), nullptr);
    LiC_setReqTime(3000);
    EXPECT_EQ(LiC_confMappingReq(kc, &c, 0, 3), 0);
    EXPECT_EQ(LiC_confMappingReq(kc, &c, 0, 4), 0);
    // One comparison covers all three records, so their order, times and statuses must all match;
    // changing hostWriter's format means changing the golden file too.
    EXPECT_EQ(host.history, readFile(dataDir() + "/golden/history.txt"));
    EXPECT_EQ(LiC_getHistRecordList()->numEnts, 0);
}

TEST_F(Hist, FlushAllKeepsOpenRecordsUnlessAFlagIsSet) {
    standard();
    LiveConfReq r = {2, 0, const_cast<char *>("alice"), nullptr, nullptr, 0};
    LiC_histRecord *open = LiC_recordReq(&r);
    // The same request recorded twice gives two separate records, so one can be closed while the
    // other stays open at status -1.
    LiC_histRecord *done = LiC_recordReq(&r);
    ASSERT_TRUE(open && done);
    LiC_setHistRecordStatus(done, 1);
    EXPECT_EQ(LiC_getHistRecordStatus(done), 1);
    EXPECT_EQ(LiC_getHistRecordStatus(open), -1);
    EXPECT_EQ(LiC_flushHistRecords(1), 0);
    EXPECT_EQ(host.writes, 1);
    EXPECT_EQ(LiC_getHistRecordList()->numEnts, 1);
    // With this flag set, the next flush also removes the open record, taking the list from 1 to 0
    // while host.writes stays at 1.
    LiC_setPersistFailFlag(8, "/x");
    EXPECT_EQ(LiC_flushHistRecords(1), 0);
    EXPECT_EQ(host.writes, 1);  // dropped without reaching the writer
    EXPECT_EQ(LiC_getHistRecordList()->numEnts, 0);
}

TEST_F(Hist, WriterFailureIsFlagged) {
    standard();
    host.writerFails = true;
    LiveConfReq r = {2, 0, const_cast<char *>("alice"), nullptr, nullptr, 0};
    ASSERT_NE(LiC_recordReq(&r), nullptr);
    // Only the terminator: the record closes without new entries, so the -1 below comes from the
    // writer.
    LiC_keyValue k[] = {kv(nullptr, nullptr)};
    EXPECT_EQ(LiC_confMappingReq(k, &r, 0, 4), -1);
    EXPECT_EQ(LiC_getHistFailFlag(), 1);
    EXPECT_EQ(LiC_getHistRecordList()->numEnts, 0);  // the record is lost, but flagged
    // The list is already empty here; the flush still returns -1 while the fail flag is set.
    EXPECT_EQ(LiC_flushHistRecords(0), -1);
    char msg[128];
    LiC_getHistFailMsg(msg, sizeof msg, "/h");
    EXPECT_STREQ(msg, "Live reconfiguration disabled because of history recording failure.");
    // With all flag set a failing writer ends the walk and keeps the record.
    LiC_setHistFailFlag(0);
    LiC_histRecord *rec = LiC_recordReq(&r);
    LiC_setHistRecordStatus(rec, 2);
    EXPECT_EQ(LiC_flushHistRecords(1), -1);
    EXPECT_EQ(LiC_getHistRecordList()->numEnts, 1);
    LiC_cleanup();
    EXPECT_EQ(LiC_getHistFailFlag(), 0);
}

// The hook is a plain function with no context argument, so the switch has to live outside the
// test.
int g_failOpen = 0;
int failOpen(const char *name, const char *) {
    return g_failOpen && std::string(name) == "open" ? EACCES : 0;
}

TEST_F(Hist, HistoryFileCheck) {
    standard();
    std::string path = root + "/history";
    writeFile(path, "");
    LiC_fileHooks hooks = {failOpen, nullptr};
    LiC_setFileHooks(&hooks);
    g_failOpen = 1;
    LiC_checkHistFile(path.c_str());
    EXPECT_EQ(LiC_getHistFailFlag(), 2);
    // Deliberately short: 31 characters and the terminator fit, so the text is cut at "Live
    // reconfiguration cannot acc", before the path.
    char msg[32];
    LiC_getHistFailMsg(msg, sizeof msg, path.c_str());
    EXPECT_EQ(std::string(msg),
              std::string("Live reconfiguration cannot access history file <" + path + ">")
                  .substr(0, 31));
    g_failOpen = 0;
    // A check that succeeds takes the flag from 2 back to 0 without a cleanup.
    LiC_checkHistFile(path.c_str());
    EXPECT_EQ(LiC_getHistFailFlag(), 0);
    EXPECT_EQ(host.locks, host.unlocks);
}

TEST_F(Hist, EntryForAnUnconfiguredObjectTypeMarksTheRecord) {
    standard();
    // Type 5 has no object configuration in standard(), so logging an entry for it fails.
    LiveConfReq r = {2, 5, const_cast<char *>("q"), nullptr, nullptr, 0};
    LiC_histRecord *rec = LiC_recordReq(&r);
    LiC_keyValue k[] = {kv("PRIORITY", "1"), kv(nullptr, nullptr)};
    EXPECT_EQ(LiC_logHistory(rec, &r, k, 5, "u"), -1);
    EXPECT_EQ(rec->status & LIC_HIST_MARKED, LIC_HIST_MARKED);
    EXPECT_EQ(LiC_getPersistFailFlag(), 1);
    LiC_histRecord *other = LiC_recordReq(&r);
    LiC_histRecord *group[] = {other};
    // The records to mark can come from the array alone, with a null first argument.
    LiC_markHistFailed(nullptr, group, 1);
    EXPECT_EQ(other->status, LIC_HIST_MARKED);
}

TEST_F(Hist, KeyValueText) {
    // Must start as null: the first call creates the text, later ones append after "; ", and the
    // caller frees the result.
    char *text = nullptr;
    EXPECT_EQ(LiC_setKeyValues(&text, "A", "1"), 0);
    EXPECT_EQ(LiC_setKeyValues(&text, "B", "x y"), 0);
    EXPECT_STREQ(text, "A=1; B=x y");
    EXPECT_EQ(LiC_setKeyValues(&text, nullptr, "1"), -1);
    std::free(text);
}

}  // namespace
