/*
 * Checks how the logging functions format a line, choose where it goes, count repeats, rotate
 * files and fall back when a file cannot be used. Tests on the Log fixture open a log in a new
 * directory under a fixed host name, write to it, then read back the file, the captured standard
 * error or the event log through the helpers slurp, lines, body and eventTexts. Time-dependent
 * steps are reached by moving the clock offset instead of waiting. The plain TEST cases cover
 * parsing of masks and classes, the level check and the joining of argument words, and need no log
 * directory.
 */
#include "base/log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/confenv.h"
#include "base/error.h"
#include "base/timetext.h"
#include "plat/eventlog.h"
#include "plat/fs.h"
#include "plat/proc.h"
#include "plat/test_fixture.h"
#include "tests/support/allocfail.h"

namespace {

using namespace qrn;

// Gives each test its own directory and host name. The base class is set up first, because root()
// is needed to place the directory, and torn down last.
class Log : public plat::test::StateRootTest {
protected:
    void SetUp() override {
        StateRootTest::SetUp();
        // The colon does not survive in file names: "hostA:7" shows up as "hostA.7" in logPath and
        // in the other expected names.
        setenv("VIRTUAL_HOSTNAME", "hostA:7", 1);
        // The event log takes the lines of the daemons it knows: this process plays the load
        // daemon.
        plat::test::setImageName("kod.exe");
        dir_ = root().path("logs");
        // mkdir must succeed, so a directory left from an earlier test would stop the test here
        // and not mix old lines into its counts.
        ASSERT_EQ(mkdir(dir_.c_str(), 0755), 0);
    }
    void TearDown() override {
        unsetenv("VIRTUAL_HOSTNAME");
        plat::test::setImageName(nullptr);
        StateRootTest::TearDown();
    }
    // Opens the main log of `name` in the test's log directory.
    void open(const char *name, const char *mask = nullptr) {
        // The name is copied because qn_initlog edits it in place: it cuts off an ".exe" ending. A
        // string literal could not be passed directly. Longer names are cut to 255 characters by
        // snprintf.
        snprintf(prog_, sizeof prog_, "%s", name);
        qn_initlog(prog_, dir_.c_str(), 0, mask);
    }
    std::string logPath(const std::string &ident) const {
        return dir_ + "/" + ident + ".log.hostA.7.txt";
    }
    // The Linux path a Windows path text names.
    static std::string real(const std::string &path) {
        // A path that mapPath rejects with a negative result is returned unchanged.
        char out[4096];
        return plat::mapPath(path.c_str(), out, sizeof out) < 0 ? path : out;
    }
    static std::string slurp(const std::string &path) {
        // A file that cannot be opened gives an empty text, not an error, so a missing log shows
        // up as a line count of 0 in the caller.
        std::ifstream in(path, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    static std::vector<std::string> lines(const std::string &text) {
        std::vector<std::string> out;
        std::stringstream ss(text);
        // getline adds no empty element for the newline that ends the text, so the element count
        // equals the number of log lines.
        for (std::string l; std::getline(ss, l);) out.push_back(l);
        return out;
    }
    // The text after "time pid:tid " of a line.
    static std::string body(const std::string &line) {
        // The head is a 20-character time such as "Jan  5 12:34:56 2024", a blank, then "pid:tid"
        // and a blank. A line without it comes back inside a marker text, so the comparison in the
        // test fails and prints the whole line.
        static const std::regex head(R"(^[A-Z][a-z]{2} [ 0-9]\d \d\d:\d\d:\d\d \d{4} \d+:\d+ )");
        std::smatch m;
        if (!std::regex_search(line, m, head)) return "<no header: " + line + ">";
        return m.suffix();
    }
    std::string dir_;
    char prog_[256];
};

TEST_F(Log, StderrLineFormat) {
    // The ending is removed whatever its case, and the directory part stays. The array is writable
    // for that reason.
    char prog[] = "C:\\qrn\\bin\\VQKILL.EXE";
    // The third argument 1 sends the log to standard error, which getLogDest reports as 2. The
    // last argument replaces the version text that other tests see as 3.4.0.
    qn_initlogver(prog, nullptr, 1, "LOG_WARNING", "10.1.0");
    EXPECT_STREQ(prog, "C:\\qrn\\bin\\VQKILL");
    EXPECT_EQ(getLogDest(), 2);
    testing::internal::CaptureStderr();
    // Taken before the line is written. Only the first 11 characters are compared, up to the tens
    // digit of the minute, so a tick of the seconds in between does no harm.
    std::time_t before = std::time(nullptr);
    qn_log(LOG_ERR, "hello %d %s", 5, "x");
    qn_log(LOG_INFO, "not shown");
    std::string out = testing::internal::GetCapturedStderr();
    std::vector<std::string> l = lines(out);
    ASSERT_EQ(l.size(), 1u) << out;
    EXPECT_EQ(body(l[0]), "3 10.1.0 hello 5 x");
    // Style-2 time text and "pid:tid", checked against strftime.
    char want[64];
    strftime(want, sizeof want, "%b %e %H:%M:%S %Y", localtime(&before));
    EXPECT_EQ(l[0].substr(0, 11), std::string(want).substr(0, 11));
    std::string pidtid = " " + std::to_string(getpid()) + ":" + std::to_string(gettid()) + " ";
    // The time text is 20 characters long, so the blank before "pid:tid" stands at index 20.
    EXPECT_EQ(l[0].substr(20, pidtid.size()), pidtid);
}

TEST_F(Log, NothingBeforeTheLogIsOpened) {
    testing::internal::CaptureStderr();
    // LOG_EMERG is the most urgent level, so the line is dropped for want of an open log and not
    // because of its level. The event log stays empty as well.
    qn_log(LOG_EMERG, "dropped");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(getLogMask(), 0);
    EXPECT_TRUE(plat::eventlogRead().empty());
}

TEST_F(Log, DirectivesUseTheCallersErrors) {
    char prog[] = "cmd";
    qn_initlog(prog, nullptr, 1, "LOG_DEBUG");
    testing::internal::CaptureStderr();
    // %M joins two sources: the text for qnerrno and, for this socket error, the text of the last
    // system error, where 10061 is "Connection refused". %m uses errno alone. The test sets all
    // three so that a mix-up would show.
    qnerrno = qrn::QNE_SOCK_SYS;
    plat::SetLastError(10061);
    errno = ENOENT;
    qn_log(LOG_ERR, "%s: %M; %d%%", "f", 50);
    // Set again so that the second line does not depend on what the first call left in errno.
    errno = ENOENT;
    qn_log(LOG_ERR, "%s: open failed: %m", "g");
    std::vector<std::string> l = lines(testing::internal::GetCapturedStderr());
    ASSERT_EQ(l.size(), 2u);
    EXPECT_EQ(body(l[0]), "3 3.4.0 f: A socket operation has failed: Connection refused; 50%");
    // The expected text comes from strerrordesc_np, which is not translated and so does not change
    // with the locale.
    EXPECT_EQ(body(l[1]), std::string("3 3.4.0 g: open failed: ") + strerrordesc_np(ENOENT));
}

TEST_F(Log, RepeatedLinesAreCounted) {
    char prog[] = "cmd";
    qn_initlog(prog, nullptr, 1, nullptr);
    testing::internal::CaptureStderr();
    // Only the first of the three is written. The other two are held as a count, and the count
    // comes out just before the next different text.
    for (int i = 0; i < 3; ++i) qn_log(LOG_ERR, "same");
    qn_log(LOG_ERR, "other");
    plat::test::setClockOffset(0);
    qn_log(LOG_ERR, "other");
    // After 600 s the same text is no longer just counted: the pending count of 1 is written
    // first, then the text itself. That makes five lines from six calls.
    plat::test::setClockOffset(600);
    qn_log(LOG_ERR, "other");
    std::vector<std::string> l = lines(testing::internal::GetCapturedStderr());
    ASSERT_EQ(l.size(), 5u);
    EXPECT_EQ(body(l[0]), "3 3.4.0 same");
    EXPECT_EQ(body(l[1]), "Last message repeated 2 time(s).");
    EXPECT_EQ(body(l[2]), "3 3.4.0 other");
    // The repeat of "other" is reported before the text is written again after 600 s.
    EXPECT_EQ(body(l[3]), "Last message repeated 1 time(s).");
    EXPECT_EQ(body(l[4]), "3 3.4.0 other");
}

TEST_F(Log, TheRepeatLineCarriesTheTimeOfTheLastRepeat) {
    char prog[] = "cmd";
    qn_initlog(prog, nullptr, 1, nullptr);
    testing::internal::CaptureStderr();
    std::time_t base = plat::timeNow();
    // All offsets stay below the 600 s after which the text would be written again, so the calls
    // at 250 and 500 are both counted.
    for (int offset : {0, 250, 500}) {
        plat::test::setClockOffset(offset);
        qn_log(LOG_ERR, "same");
    }
    // The count is written out at 550 but must carry the time of the last repeat, 500. The gap of
    // 50 s tells the two apart.
    plat::test::setClockOffset(550);
    qn_log(LOG_ERR, "other");
    std::vector<std::string> l = lines(testing::internal::GetCapturedStderr());
    ASSERT_EQ(l.size(), 3u);
    EXPECT_EQ(body(l[1]), "Last message repeated 2 time(s).");
    // The real clock may tick while the test runs.
    std::time_t at = base + 500, next = base + 501;
    std::string want = getTimeText(0, 2, &at), alsoFine = getTimeText(0, 2, &next);
    std::string got = l[1].substr(0, want.size());
    EXPECT_TRUE(got == want || got == alsoFine) << l[1];
}

TEST_F(Log, FileLogAndItsName) {
    // The identity in the file name is the last path part without ".exe", while prog_ keeps its
    // directories and loses only the ending.
    open("sub/dir/daemon.exe", "LOG_INFO");
    EXPECT_STREQ(prog_, "sub/dir/daemon");
    EXPECT_EQ(std::string(getLogFilePath()), logPath("daemon"));
    qn_log(LOG_INFO, "to the file");
    std::vector<std::string> l = lines(slurp(logPath("daemon")));
    ASSERT_EQ(l.size(), 1u);
    EXPECT_EQ(body(l[0]), "6 3.4.0 to the file");
    EXPECT_EQ(getLogDest(), 1);
    struct stat st {};
    ASSERT_EQ(stat(logPath("daemon").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
}

// Returns the first string of each event in the order read. With the default of -1 nothing is
// filtered. An event without strings still adds an empty text, so the number of elements matches
// the number of events.
std::vector<std::string> eventTexts(int priority = -1) {
    std::vector<std::string> out;
    // The event types of LOG_ERR, LOG_WARNING and LOG_INFO.
    int type = priority == LOG_ERR       ? 1
               : priority == LOG_WARNING ? 2
               : priority == LOG_INFO    ? 4
                                         : -1;
    for (const auto &e : plat::eventlogRead())
        if (priority < 0 || e.type == type) out.push_back(e.strings.empty() ? "" : e.strings[0]);
    return out;
}

// A mask holds the bits of its level and of all more urgent ones: LOG_WARNING is level 4, so its
// mask is 2^5 - 1 = 31. A null name means the default of 31 without a warning, but an empty name
// warns. Case matters, as "log_debug" shows.
TEST(LogMask, NamesAndWarnings) {
    struct Row {
        const char *name;
        int mask;
        bool warns;
    } rows[] = {
        {"LOG_EMERG", 1, false},     {"LOG_ALERT", 3, false},     {"LOG_CRIT", 7, false},
        {"LOG_ERR", 15, false},      {"LOG_WARNING", 31, false},  {"LOG_NOTICE", 63, false},
        {"LOG_INFO", 127, false},    {"LOG_DEBUG", 255, false},   {"LOG_DEBUG1", 511, false},
        {"LOG_DEBUG2", 1023, false}, {"LOG_DEBUG3", 2047, false}, {nullptr, 31, false},
        {"LOG_TRACE", 255, true},    {"log_debug", 31, true},     {"", 31, true},
    };
    for (const auto &r : rows) {
        // Starts as a non-null text, so a name that needs no warning passes only if parseLogMask
        // itself sets the pointer to null.
        const char *msg = "unset";
        EXPECT_EQ(parseLogMask(&msg, r.name), r.mask) << (r.name ? r.name : "NULL");
        EXPECT_EQ(msg != nullptr, r.warns) << (r.name ? r.name : "NULL");
        if (r.name) {
            EXPECT_EQ(isLogLevelName(r.name), r.warns ? 0 : 1) << r.name;
        }
    }
    const char *msg = nullptr;
    parseLogMask(&msg, "LOG_TRACE");
    EXPECT_STREQ(msg,
                 "Kod not supported the log mask setting of LOG_TRACE. The log mask has now been "
                 "automatically set to LOG_DEBUG.");
    parseLogMask(&msg, "log_debug");
    EXPECT_STREQ(msg,
                 "Invalid log mask log_debug defined in the tav.conf file, system will default to "
                 "LOG_WARNING. To change the log mask, modify the TAV_LOG_MASK setting in the "
                 "tav.conf file.");
    // With TAV switched off, the same warning names qrn.conf and QRN_LOG_MASK in place of tav.conf
    // and TAV_LOG_MASK.
    setTAVEnabled(0);
    parseLogMask(&msg, "bad");
    EXPECT_STREQ(msg,
                 "Invalid log mask bad defined in the qrn.conf file, system will default to "
                 "LOG_WARNING. To change the log mask, modify the QRN_LOG_MASK setting in the "
                 "qrn.conf file.");
    EXPECT_EQ(isLogLevelName(nullptr), 0);
    // parseLogMask turns LOG_TRACE into the LOG_DEBUG mask, but it still does not count as a level
    // name.
    EXPECT_EQ(isLogLevelName("LOG_TRACE"), 0);
}

TEST(LogClasses, NamesBitsAndFlags) {
    // Words may be separated by several blanks or a tab, and an unknown word is skipped without
    // stopping the rest. The expected mask 0x4004 is bits 2 and 14.
    parseLogClasses("LC_PQM  LC2_TRACE\tunknown LC_LIVECONF", "12");
    EXPECT_EQ(getLogClassMask(), 0x4004u);
    EXPECT_EQ(qnLogClass.load(), 0x4004u);
    EXPECT_EQ(qnTimingLevel.load(), 12);
    // A flag cell holds the character '1' or the number 0, not the character '0'. Every cell is
    // checked, so a stray flag would show.
    for (int i = 0; i < QN_LOG_NCLASS; ++i)
        EXPECT_EQ(qnLogClassFlags[i].load(), i == 16 || i == 3 ? '1' : 0) << i;
    // A new call replaces the old classes: flag 16 goes back to 0. The LC_PQM bits are set
    // although the text does not name LC_PQM, so words and bits do not match one to one. "1x" is
    // not a number as a whole and gives level 0, not 1.
    parseLogClasses("LC_MEMORY LC2_LIVECONF LC_XDRVERSION", "1x");
    EXPECT_EQ(qnLogClass.load(), LC_PQM | LC_XDRVERSION);
    EXPECT_EQ(qnTimingLevel.load(), 0);
    EXPECT_EQ(qnLogClassFlags[17].load(), '1');
    EXPECT_EQ(qnLogClassFlags[16].load(), 0);
    EXPECT_EQ(qnLogClassFlags[LC2_LIVECONF].load(), '1');
    parseLogClasses(nullptr, nullptr);
    EXPECT_EQ(qnLogClass.load(), 0u);
    EXPECT_EQ(qnLogClassFlags[LC2_LIVECONF].load(), 0);
}

TEST(LogClasses, AThreadReadingMeanwhileSeesTheOldOrTheNewClasses) {
    // Another thread reads the settings while they change (under ThreadSanitizer this is also
    // the race check); it never sees them cleared in between.
    parseLogClasses("LC_TRACE", "2");
    // Both variables are atomic because two threads use them; a plain bool here would itself be a
    // data race and spoil the check.
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    std::thread reader([&] {
        while (!stop) {
            unsigned m = getLogClassMask();
            // One mask or the other is right at any moment. A zero, or both classes together,
            // would mean that the change was visible half done. The timing level is 2 in each call
            // and so must never read otherwise.
            if (m != LC_TRACE && m != LC_COMM) ++bad;
            if (qnTimingLevel.load() != 2) ++bad;
        }
    });
    // The last pass has i = 1999, which is odd, so LC_TRACE is what must remain after the loop.
    for (int i = 0; i < 2000; ++i) parseLogClasses(i % 2 ? "LC_TRACE" : "LC_COMM", "2");
    stop = true;
    reader.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_EQ(getLogClassMask(), LC_TRACE);
}

// Level n needs bits 0 to n of the mask, the value 2^(n+1) - 1. LOG_WARNING (4) needs 31, so 16
// fails. Level 31 would need 32 bits, more than a positive int holds, and must give 0 without
// overflowing. Level -1 needs no bits, so even a mask of 0 enables it.
TEST(LogLevels, EnabledIsCumulative) {
    struct Row {
        int mask;
        int level;
        int want;
    } rows[] = {
        {31, LOG_WARNING, 1},
        {31, LOG_NOTICE, 0},
        {16, LOG_WARNING, 0},  // the bit alone is not enough
        {2047, LOG_DEBUG3, 1},
        {0x7fffffff, 30, 1},  // 2^31 - 1: the largest level an int mask can reach
        {0x7ffffffe, 30, 0},
        {0x7fffffff, 31, 0},
        {0, -1, 1},
    };
    for (const auto &r : rows) {
        setLogMask(r.mask);
        EXPECT_EQ(isLogLevelEnabled(r.level), r.want) << r.mask << " " << r.level;
    }
}

// A null word is skipped together with its blank, while an empty word keeps one. The count, not
// the array length, decides how many words are read. The result is cut at 127 characters, so the
// 200-character word fills it and the next word is lost.
TEST(JoinArgWords, JoinsAndBounds) {
    char a[] = "kill", b[] = "-t", c[] = "5", e[] = "";
    std::string big(200, 'w');
    struct Row {
        std::vector<char *> words;
        int count;
        std::string want;
    } rows[] = {
        {{a, nullptr, b, c}, 4, "kill -t 5"},
        {{a, b, c}, 2, "kill -t"},
        {{a}, 0, ""},
        {{nullptr, a}, 2, "kill"},
        {{e, a}, 2, " kill"},  // an empty word still has its blank
        {{a, e}, 2, "kill "},
        {{big.data(), a}, 2, std::string(127, 'w')},
    };
    for (auto &r : rows) EXPECT_EQ(std::string(joinArgWords(r.count, r.words.data())), r.want);
}

// A file opened with LOG_DEBUG1 is writable by all users, and so is that of the identity "rox"
// even with LOG_ERR. For comparison, FileLogAndItsName gets 0644 with LOG_INFO.
TEST_F(Log, FileModesFollowTheMaskAndTheIdentity) {
    open("debugd", "LOG_DEBUG1");
    struct stat st {};
    ASSERT_EQ(stat(logPath("debugd").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0666u);
    open("rox.exe", "LOG_ERR");
    ASSERT_EQ(stat(logPath("rox").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0666u);
    // Brings the existing file from 0666 down to 0644 and leaves the log with destination 0, so
    // later messages no longer go to that file.
    restrictLogFile(1);
    EXPECT_EQ(getLogDest(), 0);
    ASSERT_EQ(stat(logPath("rox").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(Log, MaskWarningIsLoggedOnceTheFileIsOpen) {
    // The mask is judged before there is a file to write to, so the warning has to be kept until
    // the open succeeds. It is then the first line, at level 3.
    open("cmd", "LOG_TRACE");
    EXPECT_EQ(getLogMask(), 255);
    std::vector<std::string> l = lines(slurp(logPath("cmd")));
    ASSERT_EQ(l.size(), 1u);
    EXPECT_EQ(body(l[0]),
              "3 3.4.0 Kod not supported the log mask setting of LOG_TRACE. The log "
              "mask has now been automatically set to LOG_DEBUG.");
}

TEST_F(Log, EveryFileLineAlsoReachesTheSystemLog) {
    open("cmd", "LOG_INFO");
    qn_log(LOG_ERR, "%s failed: %d", "task", 7);
    qn_log(LOG_INFO, "info");
    // Only error events are picked, so "info" is left out here although the file has both lines.
    // The event text is the formatted message without time, level or version.
    EXPECT_EQ(eventTexts(LOG_ERR), std::vector<std::string>{"task failed: 7"});
    EXPECT_EQ(lines(slurp(logPath("cmd"))).size(), 2u);
}

TEST_F(Log, SystemLogTakesARepeatOnlyEveryEleventhTime) {
    // A directory text of 1025 characters is too long to be used, so no file is opened, the path
    // stays empty and only the system log is left.
    std::string tooLong(1025, 'd');
    char prog[] = "cmd";
    qn_initlog(prog, tooLong.c_str(), 0, "LOG_ERR");
    EXPECT_EQ(getLogDest(), 0);
    EXPECT_STREQ(getLogFilePath(), "");
    // Call 1 is written, calls 2 to 11 are held back, and call 12, the eleventh repeat, is written
    // again. That gives "same" twice, with no line about the number of repeats.
    for (int i = 0; i < 12; ++i) qn_log(LOG_ERR, "same");
    qn_log(LOG_ERR, "other");
    qn_log(LOG_WARNING, "masked out");
    EXPECT_EQ(eventTexts(), (std::vector<std::string>{"same", "same", "other"}));
}

TEST_F(Log, QueryAndPerformanceLines) {
    char prog[] = "qd";
    openQueryLog(prog, dir_.c_str(), 0, "LOG_INFO");
    openPerfLog(prog, dir_.c_str(), 0, "LOG_INFO");
    qn_logquery(LOG_INFO, "q %d", 1);
    // Query lines are not counted as repeats: the same text twice gives two lines. They carry the
    // time but no "pid:tid", level or version, and end with a blank. Performance lines have the
    // same head as the main log.
    qn_logquery(LOG_INFO, "q %d", 1);
    qn_logperf(LOG_INFO, "p %d", 2);
    std::vector<std::string> q = lines(slurp(dir_ + "/qd.querylog.hostA.7.txt"));
    ASSERT_EQ(q.size(), 2u);
    EXPECT_TRUE(
        std::regex_match(q[0], std::regex(R"([A-Z][a-z]{2} [ 0-9]\d \d\d:\d\d:\d\d \d{4} q 1 )")))
        << q[0];
    std::vector<std::string> p = lines(slurp(dir_ + "/qd.perflog.hostA.7.txt"));
    ASSERT_EQ(p.size(), 1u);
    EXPECT_EQ(body(p[0]), "6 3.4.0 p 2");
}

TEST_F(Log, LineWithoutLevel) {
    testing::internal::CaptureStderr();
    // Works without an opened log. The head has the version but no level number, since the call
    // takes none.
    logToStream(stderr, "plain %s", "text");
    EXPECT_EQ(body(lines(testing::internal::GetCapturedStderr()).at(0)), "3.4.0 plain text");
}

// The limit is 1 MB, 1048576 bytes, and only a file larger than that is moved. One byte more
// rotates; the exact size does not.
TEST_F(Log, RotationBySize) {
    struct Case {
        off_t size;
        bool rotates;
    } cases[] = {{1048577, true}, {1048576, false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.size);
        // A 12-character name: rotated files carry its first 9 characters.
        open("abcdefghijkl");
        setLogRotation(1, 3);
        std::string main = logPath("abcdefghijkl");
        auto gen = [&](int n) {
            return dir_ + "/abcdefghi.log.hostA.7." + std::to_string(n) + ".txt";
        };
        // Each generation holds its own number, so the contents show where it went: "g1" must move
        // to 2, "g2" to 3, and "g3" is dropped.
        for (int n = 1; n <= 3; ++n) std::ofstream(gen(n)) << "g" << n;
        // Sets the size without writing a megabyte of data; truncate fills the grown part with
        // zero bytes.
        ASSERT_EQ(truncate(main.c_str(), c.size), 0);
        // The size is not checked on every write, so the clock is moved on to make the next one
        // check it.
        plat::test::setClockOffset(plat::test::clockOffset() + 10);
        qn_log(LOG_ERR, "after %ld", static_cast<long>(c.size));
        struct stat st {};
        if (c.rotates) {
            EXPECT_EQ(slurp(gen(3)), "g2");
            EXPECT_EQ(slurp(gen(2)), "g1");
            ASSERT_EQ(stat(gen(1).c_str(), &st), 0);
            EXPECT_EQ(st.st_size, c.size);
            // The line that triggers the rotation goes to the new file and is alone there.
            std::vector<std::string> l = lines(slurp(main));
            ASSERT_EQ(l.size(), 1u);
            EXPECT_EQ(body(l[0]), "3 3.4.0 after 1048577");
        } else {
            EXPECT_EQ(slurp(gen(1)), "g1");
            ASSERT_EQ(stat(main.c_str(), &st), 0);
            // Without a rotation the line is appended, so the file grows past the size set above.
            EXPECT_GT(st.st_size, c.size);
        }
    }
}

TEST_F(Log, SeveralProcessesRotateAFileOnce) {
    std::string main = logPath("rot");
    auto gen = [&](int n) { return dir_ + "/rot.log.hostA.7." + std::to_string(n) + ".txt"; };
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        // Old generations must go, or a second file left from the previous round would look like a
        // double rotation.
        for (int n = 1; n <= 3; ++n) unlink(gen(n).c_str());
        std::ofstream(main) << "old";
        ASSERT_EQ(truncate(main.c_str(), 1048577), 0);
        // Eight processes that all saw the file over the limit rotate it at the same moment.
        int go[2];
        ASSERT_EQ(pipe(go), 0);
        std::vector<pid_t> kids;
        for (int k = 0; k < 8; ++k) {
            pid_t pid = fork();
            if (pid == 0) {
                char c;
                // The child has to close its own copy of the write end, or its read would wait for
                // ever. Nothing is written to the pipe, so read returns 0 once the last write end
                // is closed, and that is the start signal.
                close(go[1]);
                if (read(go[0], &c, 1) != 0) _exit(3);
                std::time_t t = 0;
                // Must return 0 in the process that moves the file and also in those that find it
                // already moved.
                int rc = rotateLogFile(main.c_str(), 1, 3, dir_.c_str(), "rot", &t);
                // A rotated name starts afresh at once, as the next writer would make it.
                int fd = ::open(main.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
                if (fd >= 0) close(fd);
                // Leaves without running the exit handlers and buffered output that the child
                // inherited from the test process.
                _exit(rc == 0 ? 0 : 1);
            }
            kids.push_back(pid);
        }
        close(go[0]);
        close(go[1]);  // every child reads the end at once
        for (pid_t pid : kids) {
            int status = 0;
            ASSERT_EQ(waitpid(pid, &status, 0), pid);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        }
        struct stat st {};
        ASSERT_EQ(stat(gen(1).c_str(), &st), 0);
        EXPECT_EQ(st.st_size, 1048577);  // the full file, not a fresh empty one
        // A second rotation would have pushed the full file on to generation 2, so that file must
        // not exist.
        EXPECT_NE(stat(gen(2).c_str(), &st), 0);
    }
}

TEST_F(Log, RotationIsCheckedOnlyForAFileThatOpened) {
    open("cmd", "LOG_INFO");
    char prog[] = "cmd";
    openPerfLog(prog, dir_.c_str(), 0, "LOG_INFO");
    setLogRotation(1, 3);
    std::string main = logPath("cmd"), perf = dir_ + "/cmd.perflog.hostA.7.txt";
    std::string gen1 = dir_ + "/cmd.log.hostA.7.1.txt";
    qn_log(LOG_INFO, "first");
    ASSERT_EQ(truncate(main.c_str(), 1048577), 0);
    struct stat st {};

    // A performance log that is created by this write checks no rotation of the main log...
    ASSERT_EQ(unlink(perf.c_str()), 0);
    plat::test::setClockOffset(plat::test::clockOffset() + 10);
    qn_logperf(LOG_INFO, "new perf");
    EXPECT_NE(stat(gen1.c_str(), &st), 0);
    // ...one that was there does, and the main log moves.
    plat::test::setClockOffset(plat::test::clockOffset() + 10);
    qn_logperf(LOG_INFO, "perf again");
    ASSERT_EQ(stat(gen1.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 1048577);
    EXPECT_EQ(lines(slurp(perf)).size(), 2u);

    // A main log that fails its checks is not rotated either: the line goes to the system log.
    qn_log(LOG_INFO, "new main");
    ASSERT_EQ(truncate(main.c_str(), 1048577), 0);
    // A second name for the file raises its link count, which makes the log refuse it.
    ASSERT_EQ(link(main.c_str(), (dir_ + "/other").c_str()), 0);
    // Generation 1 from the step before is removed, so its absence afterwards proves that no
    // rotation took place.
    ASSERT_EQ(unlink(gen1.c_str()), 0);
    plat::test::setClockOffset(plat::test::clockOffset() + 10);
    qn_log(LOG_ERR, "hard link");
    EXPECT_NE(stat(gen1.c_str(), &st), 0);
    ASSERT_EQ(stat(main.c_str(), &st), 0);
    // An unchanged size shows that the refused line was not appended to the file either.
    EXPECT_EQ(st.st_size, 1048577);
    EXPECT_EQ(eventTexts().back(), "hard link");
    EXPECT_EQ(getLogDest(), 0);
}

TEST_F(Log, UnusableFileSendsEveryMessageToTheSystemLog) {
    struct Case {
        const char *what;
        // Spoils the log file between two writes. Lambdas without captures convert to this pointer
        // type, so path and directory are passed in.
        void (*plant)(const std::string &path, const std::string &dir);
    } cases[] = {
        {"hard link",
         [](const std::string &p, const std::string &d) {
             ASSERT_EQ(link(p.c_str(), (d + "/other").c_str()), 0);
         }},
        {"directory",
         [](const std::string &p, const std::string &) {
             ASSERT_EQ(unlink(p.c_str()), 0);
             ASSERT_EQ(mkdir(p.c_str(), 0755), 0);
         }},
        {"symbolic link",
         [](const std::string &p, const std::string &d) {
             std::ofstream(d + "/victim") << "keep";
             ASSERT_EQ(unlink(p.c_str()), 0);
             ASSERT_EQ(symlink((d + "/victim").c_str(), p.c_str()), 0);
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        open("cmd", "LOG_ERR");
        qn_log(LOG_ERR, "first");
        EXPECT_EQ(getLogDest(), 1);
        c.plant(logPath("cmd"), dir_);
        // The file is checked again on each write, not only at the open: the first line went to
        // the file, and this one must reach the system log in full.
        qn_log(LOG_ERR, "%s lost?", c.what);
        EXPECT_EQ(getLogDest(), 0);
        std::vector<std::string> ev = eventTexts();
        ASSERT_FALSE(ev.empty());
        EXPECT_EQ(ev.back(), std::string(c.what) + " lost?");
        struct stat st {};
        // lstat does not follow a link, so only the hard link case gets in here. The file must
        // still hold just "first".
        if (lstat(logPath("cmd").c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            EXPECT_EQ(lines(slurp(logPath("cmd"))).size(), 1u);
        }
        if (std::string(c.what) == "symbolic link") {
            EXPECT_EQ(slurp(dir_ + "/victim"), "keep");
        }
        // Clean up for the next case.
        std::string cmd = "rm -rf '" + dir_ + "' && mkdir '" + dir_ + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
}

TEST_F(Log, DirectoryThatCannotBeUsedFallsBackToTheTemporaryDirectory) {
    plat::test::failPath(dir_.c_str(), plat::ERROR_ACCESS_DENIED);
    open("daemon", "LOG_ERR");
    std::string tmp = getTempDir();
    // With access denied, the fallback name is joined with a backslash and has no ".txt". When the
    // directory is merely missing, as in the next test, the name keeps ".txt".
    EXPECT_EQ(std::string(getLogFilePath()), tmp + "\\daemon.log.hostA.7");
    EXPECT_EQ(getLogDest(), 1);
    qn_log(LOG_ERR, "in tmp");
    std::vector<std::string> l = lines(slurp(real(getLogFilePath())));
    ASSERT_EQ(l.size(), 1u);
    EXPECT_EQ(body(l[0]), "3 3.4.0 in tmp");
    struct stat st {};
    ASSERT_EQ(stat(real(getLogFilePath()).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(Log, FileThatCannotBeMadeFallsBackToTheTemporaryDirectoryWithItsTxtName) {
    // The directory is missing: the open says "no such file", and making the file fails.
    std::string missing = dir_ + "/missing";
    char prog[] = "daemon";
    struct Case {
        void (*openIt)(char *, const char *, int, const char *);
        void (*logIt)(int, const char *, ...);
        const char *kind;
    } cases[] = {
        {qn_initlog, qn_log, "log"},
        {openPerfLog, qn_logperf, "perflog"},
        {openQueryLog, qn_logquery, "querylog"},
    };
    std::string tmp = getTempDir();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.kind);
        c.openIt(prog, missing.c_str(), 0, "LOG_ERR");
        std::string want = tmp + "\\daemon." + c.kind + ".hostA.7.txt";
        char dir[QN_LOG_PATH_SIZE];
        // Null pointers with size 0 skip the values that are not wanted; here only the directory
        // is read, which must have changed to the temporary one.
        getLogSettings(nullptr, 0, nullptr, 0, dir, sizeof dir, nullptr, nullptr);
        EXPECT_EQ(std::string(dir), tmp);
        c.logIt(LOG_ERR, "%s line", c.kind);
        struct stat st {};
        ASSERT_EQ(stat(real(want).c_str(), &st), 0) << want;
        EXPECT_EQ(st.st_mode & 0777, 0644u);
        std::vector<std::string> l = lines(slurp(real(want)));
        ASSERT_EQ(l.size(), 1u);
        // Searches the raw line because query lines have no "pid:tid" and body would reject them.
        EXPECT_NE(l[0].find(std::string(c.kind) + " line"), std::string::npos) << l[0];
    }
    // The path of the main log is kept apart from the other two, so opening those later has not
    // changed it.
    EXPECT_EQ(std::string(getLogFilePath()), tmp + "\\daemon.log.hostA.7.txt");
    EXPECT_EQ(getLogDest(), 1);
}

TEST_F(Log, SymbolicLinkInTheTemporaryDirectoryIsRefused) {
    std::string tmp = getTempDir();
    std::string victim = root().path("victim");
    std::ofstream(victim) << "keep";
    // The link is placed at the name without ".txt", since that is the one used when access to the
    // directory is denied.
    ASSERT_EQ(symlink(victim.c_str(), real(tmp + "\\daemon.log.hostA.7").c_str()), 0);
    plat::test::failPath(dir_.c_str(), plat::ERROR_ACCESS_DENIED);
    open("daemon", "LOG_ERR");
    EXPECT_EQ(getLogDest(), 0);
    // With both places refused there is no path left, so the message goes to the system log and
    // the linked file keeps its content.
    EXPECT_STREQ(getLogFilePath(), "");
    qn_log(LOG_ERR, "where?");
    EXPECT_EQ(slurp(victim), "keep");
    EXPECT_EQ(eventTexts().back(), "where?");
}

TEST_F(Log, NoDirectoryMeansTheTemporaryDirectory) {
    snprintf(prog_, sizeof prog_, "%s", "tool");
    qn_initlog(prog_, nullptr, 0, nullptr);
    std::string tmp = getTempDir();
    // With no directory given, the temporary one is the first choice and not a fallback, so the
    // name is joined with "/" and ends in ".txt".
    EXPECT_EQ(std::string(getLogFilePath()), tmp + "/tool.log.hostA.7.txt");
    char path[QN_LOG_PATH_SIZE], ident[10], dir[QN_LOG_PATH_SIZE];
    int size = -1, count = -1;
    // A size of 0 switches rotation off, and the count then reads 0 as well, although 5 was
    // passed.
    setLogRotation(0, 5);
    getLogSettings(path, sizeof path, ident, sizeof ident, dir, sizeof dir, &size, &count);
    EXPECT_STREQ(path, getLogFilePath());
    EXPECT_STREQ(ident, "tool");
    EXPECT_EQ(std::string(dir), tmp);
    EXPECT_EQ(size, 0);
    EXPECT_EQ(count, 0);
}

TEST_F(Log, ConcurrentWritersNeverShareALine) {
    open("cmd", "LOG_INFO");
    constexpr int kThreads = 4, kEach = 100;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t] {
            // Thread and line number make each text different, so none is swallowed as a repeat
            // and the total must be 4 * 100 = 400 lines. A mixed or broken line fails the full
            // match below.
            for (int i = 0; i < kEach; ++i) qn_log(LOG_INFO, "thread %d line %d", t, i);
        });
    for (auto &th : threads) th.join();
    std::vector<std::string> l = lines(slurp(logPath("cmd")));
    ASSERT_EQ(l.size(), static_cast<size_t>(kThreads * kEach));
    static const std::regex line(R"(6 3\.4\.0 thread \d line \d+)");
    for (const auto &x : l) EXPECT_TRUE(std::regex_match(body(x), line)) << x;
}

TEST_F(Log, OwnerOfTheBaseConfigurationFile) {
    // Without settings the files are looked for in the system root, c:\ of the drive table.
    int uid = -1, gid = -1;
    unsetenv("SYSTEMROOT");
    EXPECT_EQ(getConfFileOwner(&uid, &gid), -1);
    // An empty file is enough, as only its owner is asked for.
    std::ofstream(root().path("c/qrn.conf")) << "";
    ASSERT_EQ(getLogFileOwner(&uid, &gid), 0);
    EXPECT_EQ(uid, static_cast<int>(getuid()));
    EXPECT_EQ(gid, static_cast<int>(getgid()));
    // tav.conf leads unless TAV is switched off; an unusable TAV directory falls back.
    setenv("TAV_CONFDIR", "d:\\tav", 1);
    EXPECT_EQ(getConfFileOwner(&uid, &gid), 0);
    // Points the fallback at a missing directory. From here on qrn.conf cannot be found, so 0
    // means that tav.conf was used and -1 that it was passed over.
    setenv("QRN_ENVDIR", "d:\\none", 1);
    EXPECT_EQ(getConfFileOwner(&uid, &gid), -1);
    ASSERT_EQ(mkdir(root().path("d/tav").c_str(), 0755), 0);
    std::ofstream(root().path("d/tav/tav.conf")) << "";
    EXPECT_EQ(getConfFileOwner(&uid, &gid), 0);
    // tav.conf is still there; -1 shows that the switch keeps it from being used.
    setenv("QRN_ENABLE_TAV", "N", 1);
    EXPECT_EQ(getConfFileOwner(&uid, &gid), -1);
    unsetenv("QRN_ENABLE_TAV");
    // The switch counts wherever the configuration took it from (qrn.conf, say), not only from
    // the environment.
    ASSERT_EQ(setBaseParam("QRN_ENABLE_TAV", "n"), 0);
    EXPECT_EQ(getConfFileOwner(&uid, &gid), -1);
    // A null value takes the setting away again, so the next check depends on setTAVEnabled alone.
    ASSERT_EQ(setBaseParam("QRN_ENABLE_TAV", nullptr), 0);
    setTAVEnabled(0);
    EXPECT_EQ(getConfFileOwner(&uid, &gid), -1);
    setTAVEnabled(1);
    EXPECT_EQ(getConfFileOwner(&uid, &gid), 0);
    unsetenv("TAV_CONFDIR");
    unsetenv("QRN_ENVDIR");
}

}  // namespace

namespace {

// Writes both kinds of line while the sweep makes allocations fail, and then checks that the
// process is still running and that the main log still takes lines in its file.
TEST_F(Log, NoMemoryFailureEndsTheProcessThroughTheLog) {
    open("sweep");
    setLogRotation(1, 3);
    long runs = qrntest::sweepAllocations([&](qrntest::AllocStep &step) {
        plat::test::setClockOffset(plat::test::clockOffset() + 10);  // a rotation check too
        step.run([&] {
            // The step number changes the text in each run, so the call is not cut short as a
            // repeat of the line before.
            qn_log(LOG_ERR, "sweep line %ld", step.n());
            qn_logperf(LOG_ERR, "perf line %ld", step.n());
        });
    });
    // A sweep of a single run would have tested next to nothing, so more than one is required.
    EXPECT_GT(runs, 1);
    qn_log(LOG_ERR, "after the sweep");
    EXPECT_NE(slurp(logPath("sweep")).find("after the sweep"), std::string::npos);
}

}  // namespace
