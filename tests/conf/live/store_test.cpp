// The file store: working copies and their ".bak", control sums and the change check, the
// working directory, and writes that a full disk or a kill cannot tear.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

#include "../../support/allocfail.h"
#include "base/confread.h"
#include "base/section.h"
#include "harness.h"
#include "plat/testkit/resolver.h"

namespace {

using namespace livetest;

// Types and file numbers differ on purpose: type 5 is in file 1 and type 0 in file 2.
// LiC_getObjectConf takes the type, while work() and source() take the file number.
const std::vector<ObjSpec> kObjs = {{5, "Queue", 1}, {0, "User", 2}};

// SetUp only reads the sample texts. Loading them is left to standard(), which each test calls
// itself, so that a test can first put files into the working directory.
class Store : public Live {
protected:
    std::string queues, users;
    void SetUp() override {
        Live::SetUp();
        queues = readFile(dataDir() + "/roundtrip/queues.conf");
        users = readFile(dataDir() + "/roundtrip/users.conf");
    }
    int standard() { return setUp({{1, "queues.conf", queues}, {2, "users.conf", users}}, kObjs); }
    // Changes the value of PRIORITY of queue "normal" in the model.
    void editPriority(const char *value) {
        LiC_itemInfo *item = LiC_findItem(5, "normal");
        ASSERT_NE(item, nullptr);
        LiC_element *first = nullptr, *last = nullptr;
        ASSERT_EQ(LiC_findEntryFromItem(item, "PRIORITY", &first, &last), 0);
        // The element owns its text, so the old string is freed and a new heap copy put in its
        // place. Only the model changes; the disk stays as it is until a write-back. A failed
        // assertion here leaves this helper but not the calling test.
        std::free(first->text);
        first->text = strdup(value);
    }
    // Sorted because readdir gives no fixed order. Names starting with a dot are left out, and a
    // directory that does not exist gives an empty list, so an empty result may also mean it was
    // never made.
    std::vector<std::string> workFiles() {
        std::vector<std::string> out;
        if (DIR *d = ::opendir(host.workDir.c_str())) {
            while (dirent *e = ::readdir(d))
                if (e->d_name[0] != '.') out.push_back(e->d_name);
            ::closedir(d);
        }
        std::sort(out.begin(), out.end());
        return out;
    }
};

struct stat statOf(const std::string &path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st;
}

// Sets access and modification time to a whole second, so that tests do not depend on how fast
// they run.
void setMtime(const std::string &path, time_t when) {
    struct timespec t[2] = {{when, 0}, {when, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), t, 0), 0);
}

// The backup holds the source as it was before the first change, with the source's modification
// time. Later write-backs must not renew it, or the original text would be lost behind an already
// edited one.
TEST_F(Store, FirstWriteBackMakesTheBackupAndTheSecondLeavesIt) {
    ASSERT_EQ(standard(), 0);
    EXPECT_TRUE(exists(host.workDir));  // made with its missing parents
    editPriority("99");
    ASSERT_EQ(LiC_writeBackConf(LiC_getObjectConf(5)), 0);
    std::string bak = work(1) + ".bak";
    EXPECT_EQ(readFile(bak), queues);
    EXPECT_EQ(statOf(bak).st_mtime, statOf(source(1)).st_mtime);
    EXPECT_EQ(readFile(work(1)), readFile(dataDir() + "/golden/queues.edited.conf"));
    // The inode is compared besides the time: a backup replaced by a new file of the same time
    // would still show up.
    struct stat first = statOf(bak);
    editPriority("98");
    ASSERT_EQ(LiC_writeBackConf(LiC_getObjectConf(5)), 0);
    struct stat second = statOf(bak);
    EXPECT_EQ(first.st_ino, second.st_ino);
    EXPECT_EQ(first.st_mtime, second.st_mtime);
    EXPECT_EQ(readFile(source(1)), queues);
    EXPECT_EQ(LiC_CheckObjectConfControlSum(), 0);
    // The exact list also proves that no temporary file stayed behind.
    EXPECT_EQ(workFiles(), (std::vector<std::string>{"queues.conf", "queues.conf.bak"}));
}

// Feeds the written copy to the reader for ordinary configuration files, so the format is judged
// by a second parser and not only by comparing text.
TEST_F(Store, WrittenCopyReadsBackWithTheSectionReader) {
    ASSERT_EQ(standard(), 0);
    editPriority("99");
    ASSERT_EQ(LiC_writeBackConf(LiC_getObjectConf(5)), 0);
    FILE *fp = std::fopen(work(1).c_str(), "r");
    ASSERT_NE(fp, nullptr);
    std::vector<std::map<std::string, std::string>> sections;
    int n = 0;
    while (char *line = findBeginLine(fp, &n)) {
        (void)line;
        SectionKey keys[] = {{"QUEUE_NAME", nullptr, -1},
                             {"PRIORITY", nullptr, -1},
                             {"USERS", nullptr, -1},
                             {"DESCRIPTION", nullptr, -1},
                             {nullptr, nullptr, -1}};
        // The first body line is fetched separately and handed to readHvalues, which continues
        // from the stream up to the end of the section. The line counter n is shared by all three
        // readers.
        char *body = getNextLogicalLine(fp, &n, 1);
        ASSERT_NE(body, nullptr);
        ASSERT_EQ(readHvalues(keys, body, fp, "queues.conf", &n, 0, "Queue"), 0);
        std::map<std::string, std::string> m;
        for (SectionKey *k = keys; k->name; ++k) {
            if (k->value) m[k->name] = k->value;
            // The key table is built anew for each section, so the values the reader allocated
            // have to be copied out and freed within the same round.
            std::free(k->value);
        }
        sections.push_back(m);
    }
    std::fclose(fp);
    ASSERT_EQ(sections.size(), 2u);
    EXPECT_EQ(sections[0]["QUEUE_NAME"], "normal");
    EXPECT_EQ(sections[0]["PRIORITY"], "99");
    // The run of blanks inside the value has to survive; it must not be squeezed to one.
    EXPECT_EQ(sections[0]["USERS"], "alice bob                 carol");
    EXPECT_EQ(sections[1]["QUEUE_NAME"], "night");
    EXPECT_EQ(sections[1]["PRIORITY"], "40");
}

TEST_F(Store, HandEditedWorkingCopyIsAManualChange) {
    ASSERT_EQ(standard(), 0);
    ASSERT_EQ(LiC_writeBackConf(LiC_getObjectConf(5)), 0);
    EXPECT_EQ(LiC_CheckObjectConfControlSum(), 0);
    writeFile(work(1), queues + "# edited\n");
    // A fixed time in the past makes the edit differ from the recorded status in time as well as
    // in size, however soon it follows the write.
    setMtime(work(1), 1600000000);
    EXPECT_EQ(LiC_CheckObjectConfControlSum(), -1);
    EXPECT_EQ(LiC_getPersistFailFlag(), 8);
    EXPECT_EQ(std::string(LiC_getPersistFailMsg()),
              "Live reconfiguration disabled due to manual change in configuration file <" +
                  work(1) + ">.\nYou must run zadmin mqdrestart or zadmin reconfig to use zcfg.");
}

TEST_F(Store, MissingSources) {
    std::string empty;
    // Both sources are loaded, the second with no contents. It is removed first, because once the
    // loss of the first has set flag 8 the result of 0 could no longer be shown.
    ASSERT_EQ(setUp({{1, "queues.conf", queues}, {2, "empty.conf", empty}}, kObjs), 0);
    // A missing empty source is passed over; a missing non-empty one is a manual change.
    ::unlink(source(2).c_str());
    EXPECT_EQ(LiC_CheckObjectConfControlSum(), 0);
    ::unlink(source(1).c_str());
    EXPECT_EQ(LiC_CheckObjectConfControlSum(), -1);
    EXPECT_EQ(LiC_getPersistFailFlag(), 8);
    EXPECT_NE(std::string(LiC_getPersistFailMsg()).find("<" + source(1) + ">"), std::string::npos);
}

TEST_F(Store, LeftoverWorkingCopyBeforeTheFirstWriteIsAManualChange) {
    ::mkdir((root + "/work").c_str(), 0755);
    ::mkdir(host.workDir.c_str(), 0755);
    // The file has to be there before the library is set up, so that it cannot be taken for one of
    // the library's own copies.
    writeFile(host.workDir + "/queues.conf", "old copy\n");
    // The leftover does not make set-up fail; it is found by the check that follows, and again by
    // the write-back.
    ASSERT_EQ(standard(), 0);
    EXPECT_EQ(LiC_CheckObjectConfControlSum(), -1);
    EXPECT_EQ(LiC_getPersistFailFlag(), 8);
    // Nor does the first write-back go over it.
    LiC_setPersistFailFlag(0, nullptr);
    // The flag was cleared just before, so the 8 below comes from the write-back itself and not
    // from the earlier check.
    EXPECT_EQ(LiC_writeBackConf(LiC_getObjectConf(5)), -1);
    EXPECT_EQ(LiC_getPersistFailFlag(), 8);
    EXPECT_NE(std::string(LiC_getPersistFailMsg()).find("<" + work(1) + ">"), std::string::npos);
    EXPECT_EQ(readFile(work(1)), "old copy\n");
    // The refusal comes before the backup step, so no ".bak" is made either.
    EXPECT_FALSE(exists(work(1) + ".bak"));
}

TEST_F(Store, TwoProcessesOnOneFileDoNotOverwriteEachOther) {
    ASSERT_EQ(standard(), 0);
    // Both processes hold the same model; the first to write owns the working copy.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child has its own copy of the model and the control sums. It passes the result on as its
    // exit code and leaves with _exit, so it never runs the rest of the test or any exit handlers.
    if (child == 0) {
        editPriority("31");
        ::_exit(LiC_writeBackConf(LiC_getObjectConf(5)) == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    std::string theirs = readFile(work(1));
    ASSERT_NE(theirs.find("PRIORITY     = 31"), std::string::npos);
    // The parent's view of the file dates from before the fork, when there was no working copy.
    // The child's file is therefore an outside change to it, and "31" must not be replaced by
    // "32".
    editPriority("32");
    EXPECT_EQ(LiC_writeBackConf(LiC_getObjectConf(5)), -1);
    EXPECT_EQ(LiC_getPersistFailFlag(), 8);
    EXPECT_EQ(readFile(work(1)), theirs);
}

std::string g_statFails;
// Hook for file calls: 0 lets the real call go ahead, any other value is the error the store sees
// instead. Only "stat" on the one chosen path fails, so other status calls still work.
int failStat(const char *name, const char *path) {
    return g_statFails == path && std::string(name) == "stat" ? EIO : 0;
}

TEST_F(Store, ACopyWhoseStatusCouldNotBeTakenIsNotAManualChangeLater) {
    ASSERT_EQ(standard(), 0);
    // The first write's new status cannot be taken: the write has succeeded all the same, and the
    // next write is not refused as if somebody else had made the copy.
    g_statFails = work(1);
    LiC_fileHooks hooks = {failStat, nullptr};
    LiC_setFileHooks(&hooks);
    editPriority("31");
    EXPECT_EQ(LiC_writeBackConf(LiC_getObjectConf(5)), 0);
    // Status calls work again from here on, so the second write meets a copy it made itself but
    // holds no fresh status for.
    g_statFails.clear();
    editPriority("32");
    EXPECT_EQ(LiC_writeBackConf(LiC_getObjectConf(5)), 0);
    EXPECT_EQ(LiC_getPersistFailFlag(), 0);
    EXPECT_NE(readFile(work(1)).find("PRIORITY     = 32"), std::string::npos);
    EXPECT_EQ(LiC_CheckObjectConfControlSum(), 0);
}

int g_failProbe = 0;
int failProbe(const char *name, const char *path) {
    std::string p = path;
    // "/.test" has six characters; the length test comes first so that the subtraction cannot wrap
    // on a shorter path. Only the probe file is denied, while other opens go through.
    if (g_failProbe && std::string(name) == "open" && p.size() > 6 &&
        p.compare(p.size() - 6, 6, "/.test") == 0)
        return EACCES;
    return 0;
}

std::string g_denyOpen;
// Denies opening one exact path. An empty g_denyOpen switches the hook off.
int denyOpen(const char *name, const char *path) {
    return !g_denyOpen.empty() && std::string(name) == "open" && g_denyOpen == path ? EACCES : 0;
}

// Covers three outcomes: a directory made with its missing parents, one that exists but cannot be
// written to (flag 4), and one that cannot be made at all (flag 7). The probe file must not
// remain.
TEST_F(Store, WorkingDirectoryChecks) {
    std::string deep = root + "/a/b/c";
    EXPECT_EQ(LiC_confMappingInit(deep.c_str(), "mqd"), 0);
    EXPECT_TRUE(exists(deep));
    EXPECT_FALSE(exists(deep + "/.test"));
    g_failProbe = 1;
    LiC_fileHooks hooks = {failProbe, nullptr};
    LiC_setFileHooks(&hooks);
    EXPECT_EQ(LiC_checkWorkingDir(deep.c_str()), -1);
    EXPECT_EQ(LiC_getPersistFailFlag(), 4);
    EXPECT_EQ(std::string(LiC_getPersistFailMsg()),
              "Live reconfiguration cannot access <" + deep +
                  ">.\nYou must make QRN_LIVE_CONFDIR accessible and run zadmin mqdrestart or "
                  "zadmin reconfig to use zcfg.");
    g_failProbe = 0;
    // A probe that succeeds takes back the flag 4 set by the failed one, without an explicit
    // clear.
    EXPECT_EQ(LiC_checkWorkingDir(deep.c_str()), 0);
    EXPECT_EQ(LiC_getPersistFailFlag(), 0);
    // A directory that cannot be made: its parent is a file.
    writeFile(root + "/plain", "x");
    EXPECT_EQ(LiC_checkWorkingDir((root + "/plain/d").c_str()), -1);
    EXPECT_EQ(LiC_getPersistFailFlag(), 7);
}

int g_failRead = 0;
int failRead(const char *name, const char *) {
    return g_failRead && std::string(name) == "read" ? EIO : 0;
}

TEST_F(Store, CopiesWholeChunksAndRefusesShortReads) {
    std::string src = root + "/src", dst = root + "/dst";
    std::string data;
    // 32768 bytes of a repeating alphabet. As 16384 leaves a remainder of 4 when divided by 26,
    // the second half starts at "e" rather than "a", so a half that is repeated or swapped shows
    // up in the comparison.
    for (int i = 0; i < 2 * 16384; ++i) data += static_cast<char>('a' + i % 26);
    writeFile(src, data);
    setMtime(src, 1650000000);
    ASSERT_EQ(LiC_copyFile(src.c_str(), dst.c_str()), 0);
    EXPECT_EQ(readFile(dst), data);
    EXPECT_EQ(statOf(dst).st_mtime, 1650000000);
    // The target gets other contents first, so that the failed copy below can be seen to leave
    // them alone.
    writeFile(dst, "keep");
    g_failRead = 1;
    LiC_fileHooks hooks = {failRead, nullptr};
    LiC_setFileHooks(&hooks);
    EXPECT_EQ(LiC_copyFile(src.c_str(), dst.c_str()), -1);
    EXPECT_EQ(readFile(dst), "keep");
    EXPECT_EQ(LiC_copyFile(nullptr, dst.c_str()), -1);
}

long g_limit = -1;
// Hook for writes: done is what has been written so far, n what is wanted, and the result is how
// much may be written now. With a limit of 10 the first call is cut to 10 bytes; the next has done
// = 10 and fails with ENOSPC. A negative limit lets all through.
long limitWrite(const char *, long done, long n) {
    if (g_limit < 0) return n;
    if (done >= g_limit) {
        errno = ENOSPC;
        return -1;
    }
    return std::min(n, g_limit - done);
}

// The new text is never written over the old copy directly, so a write that stops at any length
// leaves the old one whole and no temporary behind.
TEST_F(Store, FullDiskLeavesTheOldCopy) {
    ASSERT_EQ(standard(), 0);
    ASSERT_EQ(LiC_writeBackConf(LiC_getObjectConf(5)), 0);
    std::string old = readFile(work(1));
    editPriority("99");
    LiC_fileHooks hooks = {nullptr, limitWrite};
    LiC_setFileHooks(&hooks);
    // The limits stop the write before the first byte, early on, and one byte before the end. "99"
    // is as long as the "30" it replaces, so the length of the source is also that of the new
    // text.
    for (long limit : {0L, 10L, static_cast<long>(queues.size()) - 1}) {
        g_limit = limit;
        // The first failure's flag would still be there in the next round; clearing it makes each
        // round set its own.
        LiC_setPersistFailFlag(0, nullptr);
        EXPECT_EQ(LiC_writeBackConf(LiC_getObjectConf(5)), -1);
        EXPECT_EQ(LiC_getPersistFailFlag(), 5);
        EXPECT_EQ(std::string(LiC_getPersistFailMsg()),
                  "Live reconfiguration disabled due to error writing configuration file <" +
                      work(1) +
                      ">.\nYou must make QRN_LIVE_CONFDIR accessible and run zadmin mqdrestart "
                      "or zadmin reconfig to use zcfg.");
        EXPECT_EQ(readFile(work(1)), old);
        EXPECT_EQ(workFiles(), (std::vector<std::string>{"queues.conf", "queues.conf.bak"}));
    }
    g_limit = -1;
}

// No working copy exists yet, so the backup is written first and stops after three bytes. The
// write must end there: a copy without its backup would leave nothing to go back to. Neither file
// may remain.
TEST_F(Store, FailedBackupStopsTheWrite) {
    ASSERT_EQ(standard(), 0);
    LiC_fileHooks hooks = {nullptr, limitWrite};
    LiC_setFileHooks(&hooks);
    g_limit = 3;
    EXPECT_EQ(LiC_writeBackConf(LiC_getObjectConf(5)), -1);
    g_limit = -1;
    EXPECT_EQ(LiC_getPersistFailFlag(), 5);
    EXPECT_NE(std::string(LiC_getPersistFailMsg()).find(work(1) + ".bak>"), std::string::npos);
    EXPECT_TRUE(workFiles().empty());
}

// The crash test: a child writes the edited copy and is killed at one step of it.
const char *g_killAt = nullptr;
long g_killAfter = -1;
// Runs just before the named call is made, so a kill at "rename" still leaves the old copy in
// place. SIGKILL cannot be caught, so no clean-up code of the child gets to run.
int killCall(const char *name, const char *) {
    if (g_killAt && std::strcmp(name, g_killAt) == 0) ::raise(SIGKILL);
    return 0;
}
// Lets exactly g_killAfter bytes through and kills at the next write call. With 100, the first
// call is cut to 100 bytes and the second, with done = 100, ends the process; with 0 the first
// call already does.
long killWrite(const char *, long done, long n) {
    if (g_killAfter < 0) return n;
    if (done >= g_killAfter) ::raise(SIGKILL);
    return std::min(n, g_killAfter - done);
}

TEST_F(Store, AKilledWriteLeavesTheOldOrTheNewCopy) {
    ASSERT_EQ(standard(), 0);
    // This first write makes the backup, so the steps below deal with the working copy alone.
    ASSERT_EQ(LiC_writeBackConf(LiC_getObjectConf(5)), 0);
    std::string old = readFile(work(1));
    editPriority("12345");
    // Takes the expected text straight from the model without writing it. "12345" is three
    // characters longer than "30", so old and new differ in length too.
    char *t = LiC_lineListText(LiC_getLineList(1));
    std::string fresh = t;
    std::free(t);
    ASSERT_NE(fresh, old);
    // A row names either a call to die at or a number of bytes, and the last row neither, so that
    // child runs to its end. The outcome turns from old to new between "rename" and "dirsync": the
    // rename is the one moment at which the copy changes.
    struct Step {
        const char *call;
        long bytes;
        bool expectNew;
    } steps[] = {
        {"open", -1, false},
        {nullptr, 0, false},
        {nullptr, 1, false},
        {nullptr, 100, false},
        {nullptr, static_cast<long>(fresh.size()) - 1, false},
        {"chmod", -1, false},
        {"fsync", -1, false},
        {"close", -1, false},
        {"rename", -1, false},
        {"dirsync", -1, true},
        {"stat", -1, false},  // the look for outside edits, before anything is written
        {nullptr, -1, true},
    };
    for (const auto &s : steps) {
        SCOPED_TRACE(std::string(s.call ? s.call : "write") + " " + std::to_string(s.bytes));
        // The old copy is put back and its control sum taken again, as if the library had
        // written it: the child's write is the parent's outside edit.
        writeFile(work(1), old);
        HashEnt *sumEnt = h_findEnt_(LiC_getControlSumTable(), work(1).c_str());
        ASSERT_NE(sumEnt, nullptr);
        auto *sum = static_cast<LiC_controlSum *>(sumEnt->value);
        // Without the renewed status the child would take the restored file for an outside edit,
        // refuse the write and never reach the step under test.
        ASSERT_EQ(::stat(work(1).c_str(), &sum->status), 0);
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        // The kill settings and hooks are set in the child's memory only; the parent keeps running
        // without them.
        if (pid == 0) {
            g_killAt = s.call;
            g_killAfter = s.bytes;
            LiC_fileHooks hooks = {killCall, killWrite};
            LiC_setFileHooks(&hooks);
            int rc = LiC_writeBackConf(LiC_getObjectConf(5));
            ::_exit(rc == 0 ? 0 : 1);
        }
        int status = 0;
        pid_t done = 0;
        // Polls 1000 times with 10 ms between, about ten seconds, so a child that hangs fails the
        // test instead of blocking it.
        for (int i = 0; i < 1000 && done == 0; ++i) {
            done = ::waitpid(pid, &status, WNOHANG);
            if (done == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (done == 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            FAIL() << "the child did not end";
        }
        bool killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
        // Also proves that the step was reached: if the store never made the named call, the child
        // would exit normally and this would fail.
        EXPECT_EQ(killed, s.call != nullptr || s.bytes >= 0);
        std::string now = readFile(work(1));
        EXPECT_TRUE(now == old || now == fresh) << "torn copy:\n" << now;
        EXPECT_EQ(now == fresh, s.expectNew);
    }
}

// Every file call of the store runs under the host's lock, taken once.
int g_badDepth = 0;
// Counts calls made at any depth but 1: 0 means the lock is not held, 2 that it was taken again
// while held. Counting rather than asserting lets the call go on.
int depthCall(const char *, const char *) {
    if (g_host->depth != 1) ++g_badDepth;
    return 0;
}
long depthWrite(const char *, long, long n) {
    if (g_host->depth != 1) ++g_badDepth;
    return n;
}

TEST_F(Store, EveryFileCallRunsUnderTheLock) {
    ASSERT_EQ(standard(), 0);
    LiC_fileHooks hooks = {depthCall, depthWrite};
    LiC_setFileHooks(&hooks);
    LiC_createAllControlSums();
    editPriority("7");
    ASSERT_EQ(LiC_writeBackConf(LiC_getObjectConf(5)), 0);
    EXPECT_EQ(LiC_CheckObjectConfControlSum(), 0);
    LiC_checkHistFile(work(1).c_str());
    // With a limit of 0 the last write-back fails at its first byte, so the error path must
    // release the lock as well. limitWrite replaces depthWrite there, so only the other file calls
    // are still checked for depth.
    g_limit = 0;
    LiC_fileHooks failing = {depthCall, limitWrite};
    LiC_setFileHooks(&failing);
    editPriority("8");
    EXPECT_EQ(LiC_writeBackConf(LiC_getObjectConf(5)), -1);
    g_limit = -1;
    EXPECT_EQ(g_badDepth, 0);
    EXPECT_EQ(host.locks, host.unlocks);
    EXPECT_EQ(host.depth, 0);
    EXPECT_EQ(host.maxDepth, 1);
    // Five library calls above work on files, so more than four locks are expected; equal counts
    // alone would also hold if the lock were never taken.
    EXPECT_GT(host.locks, 4);
}

TEST_F(Store, OutsideEditsAreNeitherOverwrittenNorMissed) {
    ASSERT_EQ(standard(), 0);
    ASSERT_EQ(LiC_writeBackConf(LiC_getObjectConf(5)), 0);
    // The same size, the same second: only the full time and the file tell it apart.
    struct stat before = statOf(work(1));
    std::string edited = readFile(work(1));
    // The 17 characters of "PRIORITY     = 30" are replaced by 17 others, so the size of the file
    // stays the same.
    edited.replace(edited.find("PRIORITY     = 30"), 17, "PRIORITY     = 77");
    writeFile(work(1), edited);
    struct timespec t[2] = {before.st_mtim, before.st_mtim};
    // Moves the time on by one nanosecond. The remainder keeps the field below one second, so
    // 999999999 becomes 0 and the seconds are never touched.
    t[1].tv_nsec = (before.st_mtim.tv_nsec + 1) % 1000000000;
    ASSERT_EQ(::utimensat(AT_FDCWD, work(1).c_str(), t, 0), 0);
    ASSERT_EQ(statOf(work(1)).st_mtime, before.st_mtime);
    EXPECT_EQ(LiC_CheckObjectConfControlSum(), -1);
    EXPECT_EQ(LiC_getPersistFailFlag(), 8);
    // Nor does a write-back overwrite it.
    LiC_setPersistFailFlag(0, nullptr);
    editPriority("31");
    EXPECT_EQ(LiC_writeBackConf(LiC_getObjectConf(5)), -1);
    EXPECT_EQ(LiC_getPersistFailFlag(), 8);
    EXPECT_NE(std::string(LiC_getPersistFailMsg()).find("<" + work(1) + ">"), std::string::npos);
    EXPECT_EQ(readFile(work(1)), edited);
}

// The model was built from the earlier text and knows nothing of the added line. A copy written
// from it would silently lack that line, so the write is refused, naming the source, and no file
// is made.
TEST_F(Store, ASourceEditedAfterFeedingIsNotDroppedFromTheCopy) {
    ASSERT_EQ(standard(), 0);
    writeFile(source(1), queues + "# added by hand\n");
    editPriority("31");
    EXPECT_EQ(LiC_writeBackConf(LiC_getObjectConf(5)), -1);
    EXPECT_EQ(LiC_getPersistFailFlag(), 8);
    EXPECT_NE(std::string(LiC_getPersistFailMsg()).find("<" + source(1) + ">"), std::string::npos);
    EXPECT_TRUE(workFiles().empty());
}

// The check may take back a flag only if it set it itself. The number alone does not tell: flag 4
// can come from the check or from the directory probe, and the two must be kept apart.
TEST_F(Store, TheCheckClearsOnlyWhatItFound) {
    ASSERT_EQ(standard(), 0);
    ASSERT_EQ(LiC_writeBackConf(LiC_getObjectConf(5)), 0);
    // Flags of other causes stay, disabling or not.
    for (int flag : {1, 2, 5, 7}) {
        LiC_setPersistFailFlag(0, nullptr);
        // Flag 5 is given a path because its message names a file; the other three are set without
        // one.
        LiC_setPersistFailFlag(flag, flag == 5 ? work(1).c_str() : nullptr);
        EXPECT_EQ(LiC_CheckObjectConfControlSum(), 0) << flag;
        EXPECT_EQ(LiC_getPersistFailFlag(), flag);
    }
    // A working copy it cannot open is its own finding, cleared once the copy opens again.
    LiC_setPersistFailFlag(0, nullptr);
    g_denyOpen = work(1);
    LiC_fileHooks hooks = {denyOpen, nullptr};
    LiC_setFileHooks(&hooks);
    EXPECT_EQ(LiC_CheckObjectConfControlSum(), -1);
    EXPECT_EQ(LiC_getPersistFailFlag(), 4);
    g_denyOpen.clear();
    EXPECT_EQ(LiC_CheckObjectConfControlSum(), 0);
    EXPECT_EQ(LiC_getPersistFailFlag(), 0);
    // The same flag set by the working-directory probe is not the check's to clear.
    g_failProbe = 1;
    hooks = {failProbe, nullptr};
    LiC_setFileHooks(&hooks);
    EXPECT_EQ(LiC_checkWorkingDir(host.workDir.c_str()), -1);
    // The probe would succeed again from here, but only another probe may clear its flag; the
    // check finds nothing wrong and still leaves the 4 standing.
    g_failProbe = 0;
    EXPECT_EQ(LiC_getPersistFailFlag(), 4);
    EXPECT_EQ(LiC_CheckObjectConfControlSum(), 0);
    EXPECT_EQ(LiC_getPersistFailFlag(), 4);
}

TEST_F(Store, TemporariesOfDeadWritersAreRemoved) {
    ASSERT_EQ(standard(), 0);
    ::mkdir((root + "/work").c_str(), 0755);
    ::mkdir(host.workDir.c_str(), 0755);
    // A child that ends at once yields a process number no longer in use. It has to be waited for,
    // because until then the number still belongs to an existing process.
    pid_t dead = ::fork();
    ASSERT_GE(dead, 0);
    if (dead == 0) ::_exit(0);
    ASSERT_EQ(::waitpid(dead, nullptr, 0), dead);
    std::string base = "queues.conf.tmp.";
    // Four endings are tried: the dead child, this process, process 1 and a tail that is no
    // number. The first two files go, since a temporary bearing the writer's own number cannot
    // belong to another running writer.
    for (const std::string &tail :
         {std::to_string(dead), std::to_string(::getpid()), std::string("1"), std::string("x1")})
        writeFile(host.workDir + "/" + base + tail, "partial");
    ASSERT_EQ(LiC_writeBackConf(LiC_getObjectConf(5)), 0);
    // A running writer's temporary (process 1 always runs) and other names stay.
    EXPECT_EQ(workFiles(), (std::vector<std::string>{"queues.conf", "queues.conf.bak", base + "1",
                                                     base + "x1"}));
}

TEST_F(Store, ClusterFilesHaveNoControlSumInMqdMode) {
    ASSERT_EQ(
        setUp({{1, "qrn.cluster.c1", "Begin Host\nHOSTNAME\nh1\nEnd Host\n"}}, {{2, "Host", 1}}),
        0);
    // The file was loaded, but in "mqd" mode it gets no entry in the table.
    EXPECT_EQ(LiC_getControlSumTable()->numEnts, 0);
    // The second set-up has to start from nothing, so the library's state goes first and then the
    // parsed trees. The vector is emptied as well so that it keeps no freed pointers.
    LiC_cleanup();
    for (ConfCondFile *t : trees) qn_freeconf(t);
    trees.clear();
    EXPECT_EQ(setUp({{1, "qrn.cluster.c1", "Begin Host\nHOSTNAME\nh1\nEnd Host\n"}},
                    {{2, "Host", 1}}, {}, "kod"),
              -1);
    // The same file does get a control sum in "kod" mode, even though set-up reports -1 there.
    EXPECT_EQ(LiC_getControlSumTable()->numEnts, 1);
}

}  // namespace

namespace {

using namespace livetest;

class Rewrite : public Live {
protected:
    // Insists that the key has exactly one element and that it is plain text, not a list; swapping
    // the text of one element among several would change only part of the value.
    static void setValue(int type, const char *name, const char *key, const char *value) {
        LiC_itemInfo *item = LiC_findItem(type, name);
        ASSERT_NE(item, nullptr);
        LiC_element *first = nullptr, *last = nullptr;
        ASSERT_EQ(LiC_findEntryFromItem(item, key, &first, &last), 0);
        ASSERT_EQ(first, last);
        ASSERT_EQ(first->isList, 0);
        std::free(first->text);
        first->text = strdup(value);
    }
};

TEST_F(Rewrite, VerticalRowsReadBackWithTheSectionReader) {
    std::string users = readFile(dataDir() + "/roundtrip/users.conf");
    // Both object types share file 1, so writing back type 0 writes the user groups too; the
    // comparison at the end covers the whole file.
    ASSERT_EQ(setUp({{1, "users.conf", users}}, {{0, "User", 1}, {1, "UserGroup", 1}}), 0);
    setValue(0, "alice", "MAX_JOBS", "11");
    ASSERT_EQ(LiC_writeBackConf(LiC_getObjectConf(0)), 0);
    FILE *fp = std::fopen(work(1).c_str(), "r");
    ASSERT_NE(fp, nullptr);
    int n = 0;
    ASSERT_NE(findBeginLine(fp, &n), nullptr);
    SectionKey keys[] = {{"USER_NAME", nullptr, -1},
                         {"MAX_JOBS", nullptr, -1},
                         {"JL/P", nullptr, -1},
                         {nullptr, nullptr, -1}};
    char *header = getNextLogicalLine(fp, &n, 1);
    ASSERT_NE(header, nullptr);
    ASSERT_EQ(matchSectionColumns(keys, header, 1), 1);
    std::vector<std::string> rows;
    // The first logical line was the column header; each further one is a row until the end line
    // of the section. The three values are joined as name=jobs/limit, so "alice=11/" shows an
    // empty last column and "bob=5 6/1" a column holding two words.
    while (char *line = getNextLogicalLine(fp, &n, 1)) {
        if (checkSectionEnd(line, "users.conf", &n, "User")) break;
        ASSERT_EQ(fillRowValues(keys, line), 0) << line;
        rows.push_back(std::string(keys[0].value) + "=" + keys[1].value + "/" + keys[2].value);
    }
    for (SectionKey *k = keys; k->name; ++k) std::free(k->value);
    std::fclose(fp);
    EXPECT_EQ(rows, (std::vector<std::string>{"alice=11/", "bob=5 6/1", "carol=2/3"}));
    std::string want = users;
    // Nine characters, two of them tabs, are replaced by nine. All other bytes of the file,
    // spacing included, must come back unchanged.
    want.replace(want.find("alice\t\t10"), 9, "alice\t\t11");
    EXPECT_EQ(readFile(work(1)), want);
}

// The last line ends in a carriage return alone. It must neither be dropped as part of a line end
// nor be completed with a line feed.
TEST_F(Rewrite, CrLfLastLineWithoutLineFeedKeepsItsCr) {
    std::string crlf = "Begin User\r\nUSER_NAME MAX_JOBS\r\nalice 1\r\nEnd User\r";
    ASSERT_EQ(setUp({{1, "users.conf", crlf}}, {{0, "User", 1}}), 0);
    setValue(0, "alice", "MAX_JOBS", "2");
    ASSERT_EQ(LiC_writeBackConf(LiC_getObjectConf(0)), 0);
    EXPECT_EQ(readFile(work(1)), "Begin User\r\nUSER_NAME MAX_JOBS\r\nalice 2\r\nEnd User\r");
}

TEST_F(Rewrite, CrLfFileKeepsItsLineEnds) {
    std::string crlf = readFile(dataDir() + "/roundtrip/crlf.conf");
    // Registers the name with the test resolver, so that loading the Host section does not depend
    // on the machine's own name lookup.
    plat::test::fakeAddHost("hosta", {"127.0.0.9"}, "hosta");
    ASSERT_EQ(setUp({{1, "crlf.conf", crlf}}, {{2, "Host", 1}}), 0);
    setValue(2, "hosta", "server", "0");
    ASSERT_EQ(LiC_writeBackConf(LiC_getObjectConf(2)), 0);
    std::string want = crlf;
    // The 24 characters of the row are swapped for 24 others that differ only in the last, the
    // "server" column.
    want.replace(want.find("hosta     !      !     1"), 24, "hosta     !      !     0");
    EXPECT_EQ(readFile(work(1)), want);
    EXPECT_EQ(readFile(work(1) + ".bak"), crlf);
}

// Memory running out in any allocation of the store's entry points gives their designed
// failure, leaves the target as it was and the host's lock released.
class StoreMemory : public Store {
protected:
    bool locksBalanced() { return host.locks == host.unlocks && host.depth == 0; }
    // Unlike workFiles, this also lists names that start with a dot, so a hidden temporary would
    // be seen.
    std::vector<std::string> filesIn(const std::string &dir) {
        std::vector<std::string> out;
        if (DIR *d = ::opendir(dir.c_str())) {
            while (dirent *e = ::readdir(d))
                if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
                    out.push_back(e->d_name);
            ::closedir(d);
        }
        std::sort(out.begin(), out.end());
        return out;
    }
};

TEST_F(StoreMemory, CopyFile) {
    std::string dir = root + "/copy", src = dir + "/src", dst = dir + "/dst";
    ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
    writeFile(src, std::string(40000, 'c'));
    long failures = 0;
    // The body is run again and again with allocations failing at different points. Only what is
    // inside step.run is subject to this, so the target is reset outside it at the start of each
    // round.
    qrntest::sweepAllocations([&](qrntest::AllocStep &step) {
        writeFile(dst, "keep");
        int rc = step.run([&] { return LiC_copyFile(src.c_str(), dst.c_str()); });
        // An allocation may fail and the call still succeed. Such a round falls into the other
        // branch and must then show the complete result, not just a return value of 0.
        if (step.failed() && rc != 0) {
            ++failures;
            EXPECT_EQ(rc, -1) << step.n();
            EXPECT_EQ(readFile(dst), "keep") << step.n();
        } else {
            EXPECT_EQ(rc, 0) << step.n();
            EXPECT_TRUE(readFile(dst) == std::string(40000, 'c')) << step.n();
        }
        EXPECT_EQ(filesIn(dir), (std::vector<std::string>{"dst", "src"})) << step.n();
    });
    // Guards against a sweep that proves nothing: at least one failed allocation must have made
    // the call fail.
    EXPECT_GT(failures, 0);
}

TEST_F(StoreMemory, WriteLineList) {
    ASSERT_EQ(standard(), 0);
    // Writes to a path outside the working directory, so the result depends on the line list alone
    // and no backup is expected beside it.
    std::string dir = root + "/lines", path = dir + "/queues.conf";
    ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
    std::string want = modelText(1);
    long failures = 0;
    qrntest::sweepAllocations([&](qrntest::AllocStep &step) {
        writeFile(path, "old");
        int rc = step.run([&] { return LiC_writeLineList(path.c_str(), LiC_getLineList(1)); });
        if (step.failed() && rc != 0) {
            ++failures;
            EXPECT_EQ(rc, -1) << step.n();
            EXPECT_EQ(readFile(path), "old") << step.n();
        } else {
            EXPECT_EQ(rc, 0) << step.n();
            EXPECT_TRUE(readFile(path) == want) << step.n();
        }
        EXPECT_EQ(filesIn(dir), std::vector<std::string>{"queues.conf"}) << step.n();
    });
    EXPECT_GT(failures, 0);
}

TEST_F(StoreMemory, CreateAllControlSums) {
    ASSERT_EQ(standard(), 0);
    long failures = 0;
    qrntest::sweepAllocations([&](qrntest::AllocStep &step) {
        // The table is rebuilt outside step.run, so these allocations do not fail and each round
        // starts with an empty table.
        LiC_freeControlSums();
        ASSERT_EQ(LiC_initControlSums(), 0);
        host.locks = host.unlocks = host.depth = 0;
        step.run([] { LiC_createAllControlSums(); });
        EXPECT_TRUE(locksBalanced()) << step.n();
        EXPECT_GT(host.locks, 0) << step.n();
        // The call returns nothing, so after a failed allocation only the lock balance is checked;
        // the two entries, one for each file, are expected only when no allocation failed.
        if (step.failed()) {
            ++failures;
        } else {
            EXPECT_EQ(LiC_getControlSumTable()->numEnts, 2) << step.n();
        }
    });
    EXPECT_GT(failures, 0);
}

TEST_F(StoreMemory, CheckWorkingDir) {
    ASSERT_EQ(LiC_confMappingInit(host.workDir.c_str(), "mqd"), 0);
    registerCallbacks();
    std::string deep = root + "/w/x/y";
    long failures = 0;
    qrntest::sweepAllocations([&](qrntest::AllocStep &step) {
        // Removes the tree so that each round makes all its levels again; otherwise later rounds
        // would find the directory and skip the allocations for making it.
        EXPECT_EQ(std::system(("rm -rf '" + root + "/w'").c_str()), 0);
        host.locks = host.unlocks = host.depth = 0;
        int rc = step.run([&] { return LiC_checkWorkingDir(deep.c_str()); });
        EXPECT_TRUE(locksBalanced()) << step.n();
        EXPECT_EQ(host.locks, 1) << step.n();
        if (step.failed() && rc != 0) {
            ++failures;
            EXPECT_EQ(rc, -1) << step.n();
            // The cause is left open: depending on where memory runs out the flag may differ, but
            // a failure must always leave one set.
            EXPECT_NE(LiC_getPersistFailFlag(), 0) << step.n();
        } else {
            EXPECT_EQ(rc, 0) << step.n();
            EXPECT_TRUE(exists(deep)) << step.n();
        }
        // Holds for both outcomes: a probe file must not stay behind even when the check fails.
        EXPECT_FALSE(exists(deep + "/.test")) << step.n();
    });
    EXPECT_GT(failures, 0);
}

}  // namespace
