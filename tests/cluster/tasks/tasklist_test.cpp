// Task lists: layered files, the file form both ways, eligibility and editing.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "base/confenv.h"
#include "base/error.h"
#include "cluster/tasklist.h"
#include "plat/test.h"
#include "plat/test_fixture.h"

namespace {

using namespace qrn;

// Builds a private configuration for a test: qrn.conf in env_ names conf_ as the directory of the
// shared task files, and home_ holds the user's .qrntask. Tests that write no file start with no
// lists to read.
class TaskList : public plat::test::StateRootTest {
protected:
    void SetUp() override {
        StateRootTest::SetUp();
        env_ = root().path("env");
        conf_ = root().path("conf");
        home_ = root().path("home");
        for (auto *d : {&env_, &conf_, &home_}) ASSERT_EQ(mkdir(d->c_str(), 0755), 0);
        std::ofstream(env_ + "/qrn.conf")
            << "QRN_CONFDIR=" << conf_ << "\nQRN_SERVERDIR=/srv\nQRN_ENABLE_TAV=n\n";
        setenv("QRN_ENVDIR", env_.c_str(), 1);
        setenv("VIRTUAL_HOSTNAME", "hostA", 1);
        // Set but empty rather than unset: the user's file is looked up only when both home
        // variables exist, and here HOMEPATH carries the whole path.
        setenv("HOMEDRIVE", "", 1);
        setenv("HOMEPATH", home_.c_str(), 1);
        unsetenv("QRN_TRS");
    }
    void TearDown() override {
        for (const char *v : {"QRN_ENVDIR", "VIRTUAL_HOSTNAME", "HOMEDRIVE", "HOMEPATH", "QRN_TRS"})
            unsetenv(v);
        StateRootTest::TearDown();
    }
    static void write(const std::string &path, const std::string &text) {
        std::ofstream(path, std::ios::binary) << text;
    }
    static std::string read(const std::string &path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // The names come back in ascending order for the argument 1, which lets tests compare against
    // a literal list. A failed lister gives a negative n, and so an empty result.
    static std::vector<std::string> listing(int (*lister)(char ***, int)) {
        char **list = nullptr;
        int n = lister(&list, 1);
        std::vector<std::string> out;
        for (int i = 0; i < n; ++i) out.push_back(list[i]);
        if (n > 0) {
            EXPECT_EQ(list[n], nullptr);
        }
        return out;
    }
    static std::vector<std::string> keys(HashTab *t) {
        char **list = nullptr;
        int n = listTaskTable(t, 1, &list);
        return std::vector<std::string>(list, list + (n > 0 ? n : 0));
    }
    std::string env_, conf_, home_;
};

using Strings = std::vector<std::string>;

TEST_F(TaskList, LayeredFilesAddAndDelete) {
    write(conf_ + "/qrn.task",
          "# cluster-wide\n"
          "Begin LocalTasks\n"
          "vi\n"
          "+ emacs\n"
          "End LocalTasks\n"
          "\n"
          "begin remotetasks\n"
          "+ \"my task/select[mem>100] rusage[mem=50]\"  # a quoted name\n"
          "+make\n"
          "cc/type==any\n"
          "END REMOTETASKS\n");
    write(conf_ + "/qrn.task.c1", "Begin LocalTasks\n+gcc\nEnd LocalTasks\n");
    // The user's file is applied last and a minus line takes away what the shared file added, so
    // vi leaves the local list and make the remote one.
    write(home_ + "/.qrntask",
          "Begin LocalTasks\n- vi\nEnd LocalTasks\nBegin RemoteTasks\n-make\nEnd RemoteTasks\n");
    ASSERT_EQ(initTaskLists("c1"), 0) << qnerrno;
    EXPECT_EQ(listing(listLocalTasks), (Strings{"emacs", "gcc"}));
    EXPECT_EQ(listing(listRemoteTasks),
              (Strings{"cc/type==any", "my task/select[mem>100] rusage[mem=50]"}));
    char *req = getTaskResReq("my task");
    ASSERT_NE(req, nullptr);
    EXPECT_STREQ(req, "select[mem>100] rusage[mem=50]");
    std::free(req);
    EXPECT_EQ(getTaskResReq("vi"), nullptr);

    // Without the cluster file, and without the user's: vi stays local.
    ASSERT_EQ(unlink((home_ + "/.qrntask").c_str()), 0);
    // Loading again starts from empty tables: gcc from the cluster file is gone, and make is back
    // because nothing deletes it now.
    ASSERT_EQ(initTaskLists(nullptr), 0);
    EXPECT_EQ(listing(listLocalTasks), (Strings{"emacs", "vi"}));
    EXPECT_EQ(listing(listRemoteTasks).size(), 3u);
}

TEST_F(TaskList, NoFileAtAll) {
    qnerrno = qrn::QNE_NO_ERR;
    EXPECT_EQ(initTaskLists(nullptr), -1);
    EXPECT_EQ(qnerrno, 9);
    char **list = nullptr;
    EXPECT_EQ(listRemoteTasks(&list, 0), -1);
    EXPECT_EQ(taskEligible("vi", nullptr, 0, 2), 0);
}

TEST_F(TaskList, Eligibility) {
    write(conf_ + "/qrn.task",
          "Begin LocalTasks\nvi\nEnd LocalTasks\n"
          "Begin RemoteTasks\n\"sim/mem>100\"\nplain\nEnd RemoteTasks\n");
    // No initTaskLists call comes first; taskEligible finds the file itself and compares the last
    // part of the path, so /usr/bin/vi counts as vi.
    EXPECT_EQ(taskEligible("/usr/bin/vi", nullptr, 0, 2), 0);
    // The last argument decides about a name in neither list: 2 accepts it, 1 wants it in the
    // remote list.
    EXPECT_EQ(taskEligible("/usr/bin/other", nullptr, 0, 2), 1);
    EXPECT_EQ(taskEligible("/usr/bin/other", nullptr, 0, 1), 0);
    EXPECT_EQ(taskEligible("plain", nullptr, 0, 1), 1);
    EXPECT_EQ(taskEligible(nullptr, nullptr, 0, 2), 0);

    char *heap = nullptr;
    EXPECT_EQ(taskEligible("/opt/sim", &heap, 0, 1), 1);
    ASSERT_NE(heap, nullptr);
    EXPECT_STREQ(heap, "mem>100");
    std::free(heap);

    char buf[16] = "junk";
    char *p = buf;
    EXPECT_EQ(taskEligible("sim", &p, sizeof buf, 1), 1);
    EXPECT_STREQ(buf, "mem>100");
    // "mem>100" needs 7 characters and a terminator, 8 bytes against 7 here. The task stays
    // eligible, the buffer is emptied, and only qnerrno tells of the loss.
    char small[7] = "junk";
    p = small;
    EXPECT_EQ(taskEligible("sim", &p, sizeof small, 2), 1);
    EXPECT_STREQ(small, "");  // "mem>100" does not fit: nothing cut
    EXPECT_EQ(qnerrno, 3);
    p = buf;
    EXPECT_EQ(taskEligible("plain", &p, sizeof buf, 1), 1);
    EXPECT_STREQ(buf, "");
}

TEST_F(TaskList, ColonSeparatorKeepsPaths) {
    // With a colon as separator a slash is an ordinary character of the name. The entry splits at
    // its first colon into /opt/a/b and req:more, and the bare name b does not match.
    setenv("QRN_TRS", ":x", 1);
    write(conf_ + "/qrn.task", "Begin RemoteTasks\n+ \"/opt/a/b:req:more\"\nEnd RemoteTasks\n");
    EXPECT_EQ(taskEligible("/opt/a/b", nullptr, 0, 1), 1);
    EXPECT_EQ(taskEligible("b", nullptr, 0, 1), 0);
    char *req = getTaskResReq("/opt/a/b");
    ASSERT_NE(req, nullptr);
    EXPECT_STREQ(req, "req:more");
    std::free(req);
    EXPECT_EQ(listing(listRemoteTasks), (Strings{"/opt/a/b:req:more"}));
}

TEST_F(TaskList, BadFilesAndTheirErrors) {
    // 21 stands for a bad line inside an open section: a wrong or unnamed End, or an entry without
    // a name. A fault outside a section, or a section that is not closed before the file ends,
    // gives 9.
    struct Case {
        const char *text;
        int err;
    } cases[] = {
        {"Begin RemoteTasks\n+ x\nEnd LocalTasks\n", 21},
        {"Begin LocalTasks\n+ a\n", 9},
        {"Stray line\n", 9},
        {"Begin\n", 9},
        {"Begin OtherTasks\nEnd OtherTasks\n", 9},
        {"Begin LocalTasks\n+\nEnd LocalTasks\n", 21},
        {"Begin LocalTasks\nEnd\n", 21},
        {"Begin RemoteTasks\n+ \"\"\nEnd RemoteTasks\n", 21},
    };
    std::string path = root().path("t");
    for (const Case &c : cases) {
        write(path, c.text);
        HashTab local, remote;
        h_initTab(&local, 0);
        h_initTab(&remote, 0);
        qnerrno = qrn::QNE_NO_ERR;
        EXPECT_EQ(readTaskFile(path.c_str(), nullptr, nullptr, &local, &remote, 0), -1) << c.text;
        EXPECT_EQ(qnerrno, c.err) << c.text;
        h_destroyTab_(&local, free);
        h_destroyTab_(&remote, free);
    }
    // What came before the fault stays.
    write(path, "Begin LocalTasks\n+ a\n");
    HashTab local, remote;
    h_initTab(&local, 0);
    h_initTab(&remote, 0);
    EXPECT_EQ(readTaskFile(path.c_str(), nullptr, nullptr, &local, &remote, 0), -1);
    EXPECT_EQ(keys(&local), (Strings{"a"}));

    EXPECT_EQ(readTaskFile(root().path("missing").c_str(), nullptr, nullptr, &local, &remote, 0),
              -1);
    EXPECT_EQ(qnerrno, 69);
    // An open failure made to happen with 71 is reported as 107, by reader and writer alike, and
    // so differs from the 69 of a missing file.
    plat::test::failPath(path.c_str(), 71);
    EXPECT_EQ(readTaskFile(path.c_str(), nullptr, nullptr, &local, &remote, 0), -1);
    EXPECT_EQ(qnerrno, 107);
    EXPECT_EQ(writeTaskFile(path.c_str(), nullptr, nullptr, &local, &remote), -1);
    EXPECT_EQ(qnerrno, 107);
    plat::test::clearFaults();
    h_destroyTab_(&local, free);
    h_destroyTab_(&remote, free);
}

TEST_F(TaskList, WriteThenReadGivesTheSameTables) {
    HashTab local, remote, delLocal, delRemote;
    for (HashTab *t : {&local, &remote, &delLocal, &delRemote}) h_initTab(t, 0);
    for (const char *e : {"vi", "emacs", "ls/odd"}) ASSERT_EQ(putTaskEntry(&local, e), 0);
    // "cc/" has an empty requirement, and its slash is dropped: the file and the listing show
    // plain cc.
    for (const char *e : {"my sim/select[mem>10]", "make", "cc/"})
        ASSERT_EQ(putTaskEntry(&remote, e), 0);
    ASSERT_EQ(putTaskEntry(&delLocal, "ed"), 0);
    ASSERT_EQ(putTaskEntry(&delRemote, "ld"), 0);
    ASSERT_EQ(putTaskEntry(&delRemote, "as"), 0);
    std::string path = root().path("out.task");
    ASSERT_EQ(writeTaskFile(path.c_str(), &delLocal, &delRemote, &local, &remote), 0);
    // Within a section additions come first and deletions after them, each in ascending order,
    // whatever the order of insertion. Quotes let a remote entry hold blanks; local entries are
    // plain words.
    EXPECT_EQ(read(path),
              "Begin LocalTasks\n"
              "+ emacs\n"
              "+ ls/odd\n"
              "+ vi\n"
              "- ed\n"
              "End LocalTasks\n"
              "\n"
              "Begin RemoteTasks\n"
              "+ \"cc\"\n"
              "+ \"make\"\n"
              "+ \"my sim/select[mem>10]\"\n"
              "- \"as\"\n"
              "- \"ld\"\n"
              "End RemoteTasks\n"
              "\n");

    HashTab l2, r2, dl2, dr2;
    for (HashTab *t : {&l2, &r2, &dl2, &dr2}) h_initTab(t, 0);
    // With delete tables and a final 1, the minus lines are collected in dl2 and dr2, so all four
    // tables survive the round trip.
    ASSERT_EQ(readTaskFile(path.c_str(), &dl2, &dr2, &l2, &r2, 1), 0) << qnerrno;
    EXPECT_EQ(keys(&l2), keys(&local));
    EXPECT_EQ(keys(&r2), keys(&remote));
    EXPECT_EQ(keys(&dl2), (Strings{"ed"}));
    EXPECT_EQ(keys(&dr2), (Strings{"as", "ld"}));
    for (HashTab *t : {&local, &remote, &delLocal, &delRemote, &l2, &r2, &dl2, &dr2})
        h_destroyTab_(t, free);
}

TEST_F(TaskList, EditingRefusesWhatTheFileCouldNotGiveBack) {
    write(conf_ + "/qrn.task", "Begin LocalTasks\nvi\nEnd LocalTasks\n");
    // A local entry is written as a bare word, so blanks, tabs, line ends, quotes, a hash sign or
    // a closing backslash would not read back as the same entry. "/req" has no name before its
    // slash.
    const char *badLocal[] = {"two words", "q\"uote", "new\nline", "tail\\",
                              "hash#",     "",        "/req",      "tab\tbed"};
    for (const char *e : badLocal) {
        qnerrno = qrn::QNE_NO_ERR;
        EXPECT_EQ(insertLocalTask(e), -1) << e;
        EXPECT_EQ(qnerrno, 3) << e;
    }
    // Quotes allow blanks here, but a quote or a line end in the text, a backslash before a blank,
    // and an entry whose name is missing or blank are still refused.
    const char *badRemote[] = {"q\"uote", "new\nline", "cr\r", "back\\ blank", "/req only", "   "};
    for (const char *e : badRemote) {
        qnerrno = qrn::QNE_NO_ERR;
        EXPECT_EQ(insertRemoteTask(e), -1) << e;
        EXPECT_EQ(qnerrno, 3) << e;
    }
    EXPECT_EQ(insertLocalTask("vim"), 0);
    EXPECT_EQ(insertRemoteTask("two words"), 0);  // no requirement: nothing to check
    EXPECT_EQ(listing(listLocalTasks), (Strings{"vi", "vim"}));
    EXPECT_EQ(listing(listRemoteTasks), (Strings{"two words"}));
    // The entry is found by name alone; the requirement given with it need not match. The second
    // try fails because vi is gone.
    EXPECT_EQ(deleteLocalTask("vi/whatever"), 0);
    qnerrno = qrn::QNE_NO_ERR;
    EXPECT_EQ(deleteLocalTask("vi"), -1);
    EXPECT_EQ(qnerrno, 3);
    EXPECT_EQ(deleteRemoteTask("two words"), 0);
    // An address no real list can have, so that an untouched pointer is told apart from one set to
    // null. It is compared, not followed.
    char **list = reinterpret_cast<char **>(0x1);
    EXPECT_EQ(listRemoteTasks(&list, 1), 0);
    EXPECT_EQ(list, reinterpret_cast<char **>(0x1));  // an empty list leaves the array alone

    // What was inserted is written out and read back alike.
    std::string path = root().path("edited.task");
    ASSERT_EQ(writeTaskFile(path.c_str(), nullptr, nullptr, &localTaskTable, &remoteTaskTable), 0);
    EXPECT_EQ(read(path),
              "Begin LocalTasks\n+ vim\nEnd LocalTasks\n\n"
              "Begin RemoteTasks\nEnd RemoteTasks\n\n");
}

TEST_F(TaskList, LongEntriesGrowTheListingBuffer) {
    HashTab t;
    h_initTab(&t, 0);
    std::string big = "t/" + std::string(20000, 'r');
    ASSERT_EQ(putTaskEntry(&t, big.c_str()), 0);
    ASSERT_EQ(putTaskEntry(&t, "a"), 0);
    char **list = nullptr;
    ASSERT_EQ(listTaskTable(&t, 1, &list), 2);
    EXPECT_STREQ(list[0], "a");
    EXPECT_EQ(std::string(list[1]), big);
    EXPECT_EQ(list[2], nullptr);

    // "abc" and its terminator fill the 4 bytes exactly, so nothing grows. Adding "defg" needs 3 +
    // 4 + 1 = 8 bytes, and the buffer goes to 12.
    std::size_t size = 4, used = 0;
    char *buf = static_cast<char *>(std::malloc(size));
    buf[0] = '\0';
    ASSERT_EQ(appendTaskListBuf(&buf, &size, &used, "abc"), 0);
    EXPECT_EQ(size, 4u);
    ASSERT_EQ(appendTaskListBuf(&buf, &size, &used, "defg"), 0);
    EXPECT_EQ(size, 12u);  // 2 x 4 + 4
    EXPECT_STREQ(buf, "abcdefg");
    std::free(buf);
    h_destroyTab_(&t, free);
}

TEST_F(TaskList, WhatTheReaderGivesBackWholeIsWrittenAndReadBack) {
    write(conf_ + "/qrn.task", "Begin LocalTasks\nvi\nEnd LocalTasks\n");
    // A backslash inside a word is kept; the refused ones stand at the end of a local entry or
    // before a blank in a remote one. The quotes of a remote entry also protect the hash sign in
    // "a#b c".
    EXPECT_EQ(insertLocalTask("c:\\bin\\x.exe"), 0) << qnerrno;
    EXPECT_EQ(insertRemoteTask("c:\\bin\\x.exe"), 0) << qnerrno;
    EXPECT_EQ(insertRemoteTask("a#b c"), 0) << qnerrno;
    // Lengths: a quoted entry up to 2047 characters, a plain word up to 4095.
    std::string longRemote(2047, 'r'), longLocal(4095, 'l');
    EXPECT_EQ(insertRemoteTask(longRemote.c_str()), 0) << qnerrno;
    EXPECT_EQ(insertLocalTask(longLocal.c_str()), 0) << qnerrno;
    // These entries lie just past or well past the limits. "sim/" with 3000 characters shows that
    // the limit of 2047 holds for name and requirement together, not for the name alone.
    for (auto [entry, remote] : {std::pair<std::string, bool>{std::string(2048, 'r'), true},
                                 {"sim/" + std::string(3000, 'q'), true},
                                 {std::string(4096, 'l'), false}}) {
        qnerrno = qrn::QNE_NO_ERR;
        EXPECT_EQ(remote ? insertRemoteTask(entry.c_str()) : insertLocalTask(entry.c_str()), -1);
        EXPECT_EQ(qnerrno, 3);
    }
    HashTab delRemote;
    h_initTab(&delRemote, 0);
    ASSERT_EQ(putTaskEntry(&delRemote, "far away"), 0);
    std::string path = root().path("whole.task");
    ASSERT_EQ(writeTaskFile(path.c_str(), nullptr, &delRemote, &localTaskTable, &remoteTaskTable),
              0);
    HashTab l, r, dl, dr;
    for (HashTab *t : {&l, &r, &dl, &dr}) h_initTab(t, 0);
    ASSERT_EQ(readTaskFile(path.c_str(), &dl, &dr, &l, &r, 1), 0) << qnerrno;
    EXPECT_EQ(keys(&l), keys(&localTaskTable));
    EXPECT_EQ(keys(&r), keys(&remoteTaskTable));
    EXPECT_EQ(keys(&dr), (Strings{"far away"}));
    for (HashTab *t : {&l, &r, &dl, &dr, &delRemote}) h_destroyTab_(t, free);
}

TEST_F(TaskList, AReaderSeesTheOldFileOrTheNewOneWhileAnotherProcessRewritesIt) {
    HashTab local, remote;
    for (HashTab *t : {&local, &remote}) h_initTab(t, 0);
    // 200 entries make a half-written file visible: a reader that met one would fail or count
    // fewer.
    for (int i = 0; i < 200; ++i)
        ASSERT_EQ(putTaskEntry(&local, ("t" + std::to_string(i)).c_str()), 0);
    std::string path = root().path("busy.task");
    ASSERT_EQ(writeTaskFile(path.c_str(), nullptr, nullptr, &local, &remote), 0);
    pid_t pid = fork();
    // _exit ends the child without running the test program's exit handlers or flushing its copied
    // output buffers, and its code tells the parent whether the writes succeeded.
    if (pid == 0) {
        for (int i = 0; i < 300; ++i)
            if (writeTaskFile(path.c_str(), nullptr, nullptr, &local, &remote) != 0) _exit(1);
        _exit(0);
    }
    ASSERT_GT(pid, 0);
    int bad = 0;
    // Faults are counted, not asserted: a failing ASSERT would return from the test before the
    // child is waited for.
    for (int i = 0; i < 300; ++i) {
        HashTab l, r;
        for (HashTab *t : {&l, &r}) h_initTab(t, 0);
        if (readTaskFile(path.c_str(), nullptr, nullptr, &l, &r, 0) != 0 || l.numEnts != 200) ++bad;
        for (HashTab *t : {&l, &r}) h_destroyTab_(t, free);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(bad, 0);
    for (HashTab *t : {&local, &remote}) h_destroyTab_(t, free);
}

TEST_F(TaskList, TheHomeFileNeedsBothHomeVariables) {
    write(home_ + "/.qrntask", "Begin LocalTasks\nvi\nEnd LocalTasks\n");
    unsetenv("HOMEPATH");
    // HOMEDRIVE alone now holds the full home path, so code that simply joined whichever variable
    // is set would find the file.
    setenv("HOMEDRIVE", home_.c_str(), 1);
    qnerrno = qrn::QNE_NO_ERR;
    EXPECT_EQ(initTaskLists(nullptr), -1);
    EXPECT_EQ(qnerrno, 9);
    setenv("HOMEDRIVE", "", 1);
    setenv("HOMEPATH", home_.c_str(), 1);
    EXPECT_EQ(initTaskLists(nullptr), 0) << qnerrno;
}

TEST_F(TaskList, ADirectoryInPlaceOfTheFileDoesNotOpen) {
    std::string dir = root().path("adir.task");
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    HashTab l, r;
    for (HashTab *t : {&l, &r}) h_initTab(t, 0);
    qnerrno = qrn::QNE_NO_ERR;
    // On Linux fopen can open a directory for reading and only the read fails; the result must
    // still be 69, as for a missing file.
    EXPECT_EQ(readTaskFile(dir.c_str(), nullptr, nullptr, &l, &r, 0), -1);
    EXPECT_EQ(qnerrno, 69);
    for (HashTab *t : {&l, &r}) h_destroyTab_(t, free);
}

}  // namespace
