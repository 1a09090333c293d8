#include "winnt/pwfile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "base/confenv.h"
#include "base/error.h"
#include "idtest.h"
#include "plat/test.h"
#include "plat/test_fixture.h"

namespace {

using namespace qrn;

// One 128-byte record: the name and the text, each NUL-padded to 64 bytes.
std::string record(const std::string &user, const std::string &text) {
    std::string r(128, '\0');
    r.replace(0, user.size(), user);
    r.replace(64, text.size(), text);
    return r;
}

std::string take(char *text) {
    std::string s = text ? text : "(null)";
    free(text);
    return s;
}

class PasswdFile : public plat::test::StateRootTest {
protected:
    void SetUp() override {
        StateRootTest::SetUp();
        dir = root().path("conf");
        idtest::mkdirs(dir);
        ASSERT_EQ(setBaseParam("QRN_CONFDIR", dir.c_str()), 0);
        file = dir + "/passwd.qrnuser";
    }
    // Moves the file's modification time a minute into the future: the table is then stale.
    void touchFuture() {
        struct timespec times[2];
        times[0].tv_nsec = UTIME_OMIT;
        times[1].tv_sec = ::time(nullptr) + 60;
        times[1].tv_nsec = 0;
        ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    }
    std::string dir, file;
};

TEST_F(PasswdFile, LoadsWholeRecordsAndLooksNamesUpInAnyCase) {
    std::string full(64, '%');  // a text that fills its field without a NUL
    idtest::writeFile(file, record("dom\\user", ".$*$0%($!.+/\"%*)") + record("Joe", full) +
                                std::string(44, 'x'));
    EXPECT_EQ(take(getPassFromTab("DOM\\User")), ".$*$0%($!.+/\"%*)");
    EXPECT_EQ(take(getPassFromTab("joe")), full);
    EXPECT_EQ(take(getPassFromTab("nobody")), "(null)");
    EXPECT_EQ(qnerrno, 119);
    EXPECT_EQ(isPasswdTabCurrent(), 1);
    // A later record of the same name wins.
    idtest::writeFile(file, record("ann", "first") + record("ANN", "second"));
    ASSERT_EQ(loadPassword(), 0);
    EXPECT_EQ(take(getPassFromTab("ann")), "second");
}

TEST_F(PasswdFile, SaveWritesExactlyTheTableThroughAnOwnerOnlyFile) {
    idtest::writeFile(file, record("old", "x"));
    idtest::writeFile(file + ".tmp", "stale");
    // A short text in a buffer of its own size: only its bytes are taken.
    char *text = static_cast<char *>(malloc(17));
    std::memcpy(text, "-&&/!)*\"-(%\"&+.-", 17);
    ASSERT_EQ(removePassFromTab("old"), 0);
    ASSERT_EQ(setPassToTab("CORP\\Ann", text), 0);
    free(text);
    EXPECT_EQ(removePassFromTab("nobody"), -1);
    EXPECT_EQ(qnerrno, 119);
    ASSERT_EQ(savePassword(), 0);
    EXPECT_EQ(idtest::readFile(file), record("corp\\ann", "-&&/!)*\"-(%\"&+.-"));
    struct stat st;
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_NE(::access((file + ".tmp").c_str(), F_OK), 0);
    EXPECT_NE(::access((file + ".bak").c_str(), F_OK), 0);
    // Texts longer than the field are refused, not cut.
    EXPECT_EQ(setPassToTab("ann", std::string(65, '!').c_str()), -1);
    EXPECT_EQ(qnerrno, 3);
    EXPECT_EQ(setPassToTab("ann", std::string(64, '!').c_str()), 0);
}

TEST_F(PasswdFile, AChangedFileIsLoadedAgain) {
    ASSERT_EQ(setPassToTab("ann", "a-text"), 0);
    ASSERT_EQ(savePassword(), 0);
    idtest::writeFile(file, record("ann", "a-text") + record("bob", "b-text"));
    touchFuture();
    EXPECT_EQ(isPasswdTabCurrent(), 0);
    EXPECT_EQ(take(getPassFromTab("bob")), "b-text");
}

TEST_F(PasswdFile, OldFormatKeepsTheBareNameToo) {
    ASSERT_EQ(setBaseParam("QRN_SAVE_OLD_FORMAT_PASSWD", "y"), 0);
    ASSERT_EQ(setBaseParam("QRN_USER_DOMAIN", "dom"), 0);
    ASSERT_EQ(setPassToTab("dom\\joe", "t1"), 0);
    ASSERT_EQ(setPassToTab("other\\kim", "t2"), 0);  // not listed: one entry
    ASSERT_EQ(savePassword(), 0);
    std::string bytes = idtest::readFile(file);
    ASSERT_EQ(bytes.size(), 3 * 128u);
    for (const char *r : {"dom\\joe", "joe", "other\\kim"})
        EXPECT_NE(bytes.find(record(r, std::strcmp(r, "other\\kim") ? "t1" : "t2")),
                  std::string::npos)
            << r;
}

TEST_F(PasswdFile, AFullDiskLeavesTheOldFileInPlace) {
    idtest::writeFile(file, record("ann", "old"));
    ASSERT_EQ(setPassToTab("ann", "new"), 0);
    plat::test::failNext("FlushFileBuffers", 112);
    EXPECT_EQ(savePassword(), 149);
    EXPECT_EQ(qnerrno, 149);
    EXPECT_EQ(idtest::readFile(file), record("ann", "old"));
    EXPECT_NE(::access((file + ".tmp").c_str(), F_OK), 0);
}

TEST_F(PasswdFile, WithoutADirectoryNothingLoads) {
    EXPECT_EQ(savePassword(), 25);
    ASSERT_EQ(setBaseParam("QRN_CONFDIR", nullptr), 0);
    EXPECT_EQ(loadPassword(), -1);
    EXPECT_EQ(qnerrno, 25);
    EXPECT_EQ(take(getPassFromTab("ann")), "(null)");
    EXPECT_EQ(qnerrno, 80);
    // QRN_PASSWD_DIR goes before QRN_CONFDIR.
    std::string other = root().path("pw");
    idtest::writeFile(other + "/passwd.qrnuser", record("ann", "here"));
    ASSERT_EQ(setBaseParam("QRN_PASSWD_DIR", other.c_str()), 0);
    ASSERT_EQ(setBaseParam("QRN_CONFDIR", dir.c_str()), 0);
    EXPECT_EQ(take(getPassFromTab("ann")), "here");
}

// The temporary file is only ever created new: an existing file, of the caller or not, and a
// link to another file are refused and left as they are.
TEST_F(PasswdFile, SecureFileCreatesOnlyANewFile) {
    std::string path = dir + "/x.tmp";
    idtest::writeFile(path, "keep");
    EXPECT_EQ(secureFile(path.c_str()), nullptr);
    EXPECT_EQ(idtest::readFile(path), "keep");
    ASSERT_EQ(::unlink(path.c_str()), 0);
    FILE *fp = secureFile(path.c_str());
    ASSERT_NE(fp, nullptr);
    std::fputs("new", fp);
    std::fclose(fp);
    EXPECT_EQ(idtest::readFile(path), "new");
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(saferename(path.c_str(), file.c_str()), 0);
    EXPECT_EQ(saferename((dir + "/missing").c_str(), file.c_str()), 80);
    EXPECT_EQ(idtest::readFile(file), "new");  // the old file is back in place
}

// A link placed where the save puts its temporary file never has its target written: the
// save removes the link and writes a file of its own.
TEST_F(PasswdFile, ASaveNeverWritesThroughALink) {
    std::string victim = root().path("victim");
    idtest::writeFile(victim, "other data");
    ASSERT_EQ(::chmod(victim.c_str(), 0644), 0);
    ASSERT_EQ(::symlink(victim.c_str(), (file + ".tmp").c_str()), 0);
    EXPECT_EQ(secureFile((file + ".tmp").c_str()), nullptr);
    ASSERT_EQ(setPassToTab("CORP\\ann", "-&&/!)*\"-(%\"&+.-"), 0);
    ASSERT_EQ(savePassword(), 0);
    EXPECT_EQ(idtest::readFile(victim), "other data");
    struct stat st;
    ASSERT_EQ(::stat(victim.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    EXPECT_EQ(idtest::readFile(file), record("corp\\ann", "-&&/!)*\"-(%\"&+.-"));
    ASSERT_EQ(::lstat((file + ".tmp").c_str(), &st), -1);
}

// Two processes that change the table at once, many times over, each for users of its own:
// every change is kept.
TEST_F(PasswdFile, TwoWritersAtOnceLoseNoChange) {
    constexpr int kRounds = 40;
    std::vector<pid_t> kids;
    for (int w = 0; w < 2; ++w) {
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            for (int i = 0; i < kRounds; ++i) {
                std::string user = "dom\\w" + std::to_string(w) + "u" + std::to_string(i);
                if (setPassToTab(user.c_str(), "-&&/!)*\"-(%\"&+.-") != 0 || savePassword() != 0)
                    ::_exit(1);
            }
            ::_exit(0);
        }
        kids.push_back(pid);
    }
    for (pid_t pid : kids) {
        int status = -1;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    ASSERT_EQ(loadPassword(), 0);
    for (int w = 0; w < 2; ++w)
        for (int i = 0; i < kRounds; ++i) {
            std::string user = "dom\\w" + std::to_string(w) + "u" + std::to_string(i);
            char *text = getPassFromTab(user.c_str());
            EXPECT_NE(text, nullptr) << user;
            std::free(text);
        }
    EXPECT_EQ(idtest::readFile(file).size(), 2u * kRounds * 128);
}

// A reader never catches the table between the two renames of a save: while another process
// saves again and again, every load still finds the user that is in every version of the file.
TEST_F(PasswdFile, AReaderDuringASaveSeesTheOldOrTheNewFile) {
    ASSERT_EQ(setPassToTab("ann", "a-text"), 0);
    ASSERT_EQ(savePassword(), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        for (int i = 0; i < 400; ++i) {
            std::string user = "dom\\u" + std::to_string(i % 8);
            if (setPassToTab(user.c_str(), "-&&/!)*") != 0 || savePassword() != 0) ::_exit(1);
        }
        ::_exit(0);
    }
    int missed = 0, rounds = 0, status = -1;
    for (; ::waitpid(pid, &status, WNOHANG) == 0; ++rounds) {
        ASSERT_EQ(loadPassword(), 0);
        char *text = getPassFromTab("ann");
        if (text == nullptr) ++missed;
        std::free(text);
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(missed, 0) << "of " << rounds << " loads";
}

// A backup left by a writer that ended between its two renames, with no table beside it: a
// reader finds the table empty and makes no file of its own (it may not write the directory,
// and a lock file of its account could shut a writer of another account out); a writer that
// comes later saves as usual.
TEST_F(PasswdFile, AStaleBackupWithoutATableLeavesTheReaderMakingNothing) {
    idtest::writeFile(file + ".bak", record("ann", "a-text"));
    ASSERT_EQ(loadPassword(), 0);
    char *text = getPassFromTab("ann");
    EXPECT_EQ(text, nullptr);
    std::free(text);
    EXPECT_NE(::access((file + ".lock").c_str(), F_OK), 0);
    ASSERT_EQ(setPassToTab("bob", "b-text"), 0);
    ASSERT_EQ(savePassword(), 0);
    EXPECT_EQ(idtest::readFile(file), record("bob", "b-text"));
}

// A writer that finds the lock held by another process waits for it 30 s by the layer's clock
// and then fails, leaving the file as it was; once the holder lets go the change goes through.
// A lock file left behind by a writer that ended is no obstacle.
TEST_F(PasswdFile, ALockHeldPastItsBoundFailsTheChange) {
    ASSERT_EQ(setPassToTab("ann", "a-text"), 0);
    ASSERT_EQ(savePassword(), 0);
    int held[2], go[2];
    ASSERT_EQ(::pipe(held), 0);
    ASSERT_EQ(::pipe(go), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        int fd = ::open((file + ".lock").c_str(), O_RDWR);
        char c = fd >= 0 && ::flock(fd, LOCK_EX) == 0 ? 'y' : 'n';
        (void)!::write(held[1], &c, 1);
        (void)!::read(go[0], &c, 1);
        ::_exit(0);
    }
    ::close(held[1]);
    ::close(go[0]);
    char c = 0;
    ASSERT_EQ(::read(held[0], &c, 1), 1);
    ASSERT_EQ(c, 'y');
    plat::test::setSleepScale(0);
    EXPECT_EQ(setPassToTab("bob", "b-text"), -1);
    EXPECT_EQ(qnerrno, 80);
    EXPECT_EQ(plat::test::lastSleepRequest(), 10u);
    EXPECT_EQ(removePassFromTab("ann"), -1);
    EXPECT_EQ(qnerrno, 80);
    EXPECT_EQ(idtest::readFile(file), record("ann", "a-text"));
    ASSERT_EQ(::write(go[1], "x", 1), 1);
    int status = -1;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ::close(held[0]);
    ::close(go[1]);
    ASSERT_EQ(setPassToTab("bob", "b-text"), 0);
    ASSERT_EQ(savePassword(), 0);
    EXPECT_EQ(idtest::readFile(file).size(), 2u * 128);
}

// A link planted as the lock file is never followed: the change fails and the link's target
// is neither created nor written.
TEST_F(PasswdFile, ALockFileThatIsALinkIsRefused) {
    std::string victim = root().path("victim");
    ASSERT_EQ(::symlink(victim.c_str(), (file + ".lock").c_str()), 0);
    EXPECT_EQ(setPassToTab("ann", "a-text"), -1);
    EXPECT_EQ(qnerrno, 80);
    EXPECT_NE(::access(victim.c_str(), F_OK), 0);
    idtest::writeFile(victim, "other data");
    EXPECT_EQ(setPassToTab("ann", "a-text"), -1);
    EXPECT_EQ(idtest::readFile(victim), "other data");
    EXPECT_NE(::access(file.c_str(), F_OK), 0);
}

// A change that fails gives the lock back when it took it: another process is not kept waiting
// on a lock that guards nothing.
TEST_F(PasswdFile, AFailedChangeDoesNotKeepTheLock) {
    ASSERT_EQ(setPassToTab("ann", "a-text"), 0);
    ASSERT_EQ(savePassword(), 0);
    EXPECT_EQ(removePassFromTab("nobody"), -1);
    EXPECT_EQ(qnerrno, 119);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        int fd = ::open((file + ".lock").c_str(), O_RDWR);
        ::_exit(fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : 1);
    }
    int status = -1;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// A save with no change of its own waiting writes the table as it is now, not the copy this
// process loaded before another writer's change.
TEST_F(PasswdFile, ASaveAloneKeepsAnotherWritersChange) {
    ASSERT_EQ(setPassToTab("ann", "a-text"), 0);
    ASSERT_EQ(savePassword(), 0);
    ASSERT_EQ(loadPassword(), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) ::_exit(setPassToTab("bob", "b-text") == 0 && savePassword() == 0 ? 0 : 1);
    int status = -1;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    ASSERT_EQ(savePassword(), 0);
    EXPECT_EQ(idtest::readFile(file).size(), 2u * 128);
    EXPECT_EQ(take(getPassFromTab("bob")), "b-text");
}

}  // namespace
