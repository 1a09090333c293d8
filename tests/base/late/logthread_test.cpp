#include "base/logthread.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "plat/eventlog.h"
#include "plat/proc.h"
#include "plat/test.h"
#include "plat/test_fixture.h"

namespace {

using namespace qrn;

class LogThread : public plat::test::StateRootTest {
protected:
    void SetUp() override {
        StateRootTest::SetUp();
        setenv("VIRTUAL_HOSTNAME", "hostA:7", 1);
        dir_ = root().path("logs");
        ASSERT_EQ(mkdir(dir_.c_str(), 0755), 0);
        snprintf(prog_, sizeof prog_, "%s", "lt");
        qn_initlog(prog_, dir_.c_str(), 0, "LOG_DEBUG");
        path_ = dir_ + "/lt.log.hostA.7.txt";
    }
    void TearDown() override {
        unsetenv("VIRTUAL_HOSTNAME");
        StateRootTest::TearDown();
    }
    std::string slurp() const {
        std::ifstream in(path_, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        std::stringstream ss(slurp());
        for (std::string l; std::getline(ss, l);) out.push_back(l);
        return out;
    }
    // Waits (at most `seconds`) for the file to hold `text`.
    bool waitFor(const std::string &text, int seconds) const {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (std::chrono::steady_clock::now() < end) {
            if (slurp().find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
    std::string dir_, path_;
    char prog_[64];
};

TEST(LogQueueOps, FifoMoveAndBadArguments) {
    LogQueue *a = logQueueCreate();
    LogQueue *b = logQueueCreate();
    ASSERT_TRUE(a && b);
    int x = 1, y = 2, z = 3;
    EXPECT_EQ(logQueueIsEmpty(a), 1);
    EXPECT_EQ(logQueueMoveAll(a, b), 0);  // empty source: destination unchanged
    EXPECT_EQ(logQueueIsEmpty(a), 1);
    EXPECT_EQ(logQueuePut(a, &x), 0);
    EXPECT_EQ(logQueuePut(b, &y), 0);
    EXPECT_EQ(logQueuePut(b, &z), 0);
    EXPECT_EQ(logQueueMoveAll(a, b), 1);
    EXPECT_EQ(logQueueIsEmpty(b), 1);
    EXPECT_EQ(logQueueGet(a), &x);
    EXPECT_EQ(logQueueGet(a), &y);
    EXPECT_EQ(logQueuePut(b, &x), 0);  // the moved-from queue is usable again
    EXPECT_EQ(logQueueGet(a), &z);
    EXPECT_EQ(logQueueGet(a), nullptr);
    EXPECT_EQ(logQueueGet(b), &x);
    EXPECT_EQ(logQueueIsEmpty(nullptr), -1);
    EXPECT_EQ(logQueuePut(nullptr, &x), -1);
    EXPECT_EQ(logQueueGet(nullptr), nullptr);
    EXPECT_EQ(logQueueMoveAll(nullptr, a), -1);
    logQueueDestroy(a);
    logQueueDestroy(b);
    void *block = logTrackedCalloc(4, 8);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(static_cast<char *>(block)[31], 0);
    free(block);
}

TEST_F(LogThread, SettingsParser) {
    struct Case {
        const char *thread, *size, *discard;
        int on, n, d;
        int warnings;
    } cases[] = {
        {"y", "500", "n", 1, 500, 0, 0},
        {"N", "100", "Y", 0, 100, 1, 0},
        {"y", "500000", "y", 1, 500000, 1, 0},
        {"y", "0000100", "y", 1, 100, 1, 0},  // digits only: leading zeros are digits
        {"y", "00000000000000000000500000", "y", 1, 500000, 1, 0},
        {"y", "00000000000000000000000099", "y", 1, 10000, 1, 1},
        {"y", "99999999999999999999999999", "y", 1, 10000, 1, 1},
        {"y", "99", "y", 1, 10000, 1, 1},
        {"y", "500001", "y", 1, 10000, 1, 1},
        {"y", "12a", "y", 1, 10000, 1, 1},
        {"y", "", "y", 1, 10000, 1, 1},
        {"maybe", "-200", "x", 1, 10000, 1, 3},
        {nullptr, nullptr, nullptr, 1, 10000, 1, 3},
    };
    std::size_t before = slurp().size();
    int expected = 0;
    for (const Case &c : cases) {
        int on = -1, n = -1, d = -1;
        EXPECT_EQ(parseLogThreadSettings(c.thread, c.size, c.discard, &on, &n, &d), 0);
        EXPECT_EQ(on, c.on) << (c.size ? c.size : "null");
        EXPECT_EQ(n, c.n) << (c.size ? c.size : "null");
        EXPECT_EQ(d, c.d) << (c.size ? c.size : "null");
        expected += c.warnings;
    }
    std::string text = slurp().substr(before);
    EXPECT_GT(expected, 0);
    EXPECT_NE(text.find("Invalid QRN_LOG_THREAD value defined in the qrn.conf file, system will "
                        "default to set the value as Y."),
              std::string::npos);
    EXPECT_NE(text.find("Invalid QRN_DISCARD_LOG value defined in the qrn.conf file, system will "
                        "default to set the value as Y."),
              std::string::npos);
    EXPECT_NE(text.find("Invalid QRN_LOG_QUEUE_SIZE value defined in the qrn.conf file, system "
                        "will default to 10000."),
              std::string::npos);
}

// Every line of several producer threads arrives exactly once, in order per thread; the writer's
// start is logged, and after the close lines are written directly.
TEST_F(LogThread, ProducersArriveOnceInOrder) {
    ASSERT_EQ(enableLogThread(500000, 0), 0);
    EXPECT_EQ(isLogThreadEnabled(), 1);
    constexpr int kThreads = 6, kLines = 3000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < kLines; ++i)
                qn_log(i % 10 == 0 ? LOG_ERR : LOG_INFO, "producer %d line %d", t, i);
        });
    for (auto &th : threads) th.join();
    closeLogThread();
    qn_log(LOG_ERR, "after close %d", 1);  // written at once, not queued
    std::vector<std::string> ls = lines();
    std::map<int, int> next;
    static const std::regex re(R"( \d+:\d+ (\d+) \S+ producer (\d+) line (\d+)$)");
    int started = 0, closedLine = 0, after = 0;
    for (const std::string &l : ls) {
        std::smatch m;
        if (l.find("The log thread is started.") != std::string::npos) ++started;
        if (l.find("closeLogThread: the log thread is closed.") != std::string::npos) ++closedLine;
        if (l.find("after close 1") != std::string::npos) ++after;
        if (!std::regex_search(l, m, re)) continue;
        int level = std::stoi(m[1]), t = std::stoi(m[2]), i = std::stoi(m[3]);
        EXPECT_EQ(level, i % 10 == 0 ? LOG_ERR : LOG_INFO);
        EXPECT_EQ(i, next[t]) << "thread " << t;
        next[t] = i + 1;
    }
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], kLines) << "thread " << t;
    EXPECT_EQ(started, 1);
    EXPECT_EQ(closedLine, 1);
    EXPECT_EQ(after, 1);
    EXPECT_EQ(slurp().find("dropt"), std::string::npos);
}

// A lone LOG_INFO line waits for 2 seconds of quiet (test clock); a full batch goes at once; an
// urgent line goes with the writer's next pass.
TEST_F(LogThread, BatchingUnderTheTestClock) {
    ASSERT_EQ(enableLogThread(10000, 1), 0);
    qn_log(LOG_INFO, "lonely info line");
    // The clock stands behind the queued time: no quiet passes.
    plat::test::setClockOffset(-100);
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));  // a whole writer wait
    EXPECT_TRUE(waitFor("The log thread is started.", 5));
    EXPECT_EQ(slurp().find("lonely info line"), std::string::npos);
    plat::test::setClockOffset(3);
    EXPECT_TRUE(waitFor("lonely info line", 10));

    // An urgent line hands the pending batch over before itself.
    plat::test::setClockOffset(-100);
    qn_log(LOG_INFO, "pending before urgent");
    qn_log(LOG_ERR, "urgent line");
    ASSERT_TRUE(waitFor("urgent line", 10));
    {
        std::string text = slurp();
        EXPECT_LT(text.find("pending before urgent"), text.find("urgent line"));
    }

    plat::test::setClockOffset(-100);
    qn_log(LOG_INFO, "batch head");
    std::string filler(300, 'f');
    for (int i = 0; i < 20; ++i) qn_log(LOG_INFO, "fill %d %s", i, filler.c_str());
    EXPECT_TRUE(waitFor("batch head", 10));  // the full batch was handed over
    closeLogThread();
    EXPECT_NE(slurp().find("fill 19 "), std::string::npos);  // the pending rest at the close
}

// Repeats are suppressed per thread only.
TEST_F(LogThread, RepeatsPerThread) {
    ASSERT_EQ(enableLogThread(10000, 1), 0);
    qn_log(LOG_ERR, "same text");
    qn_log(LOG_ERR, "same text");
    qn_log(LOG_ERR, "same text");
    std::thread([] { qn_log(LOG_ERR, "same text"); }).join();
    qn_log(LOG_ERR, "other text");
    closeLogThread();
    std::string text = slurp();
    int same = 0;
    for (std::size_t p = 0; (p = text.find("same text", p)) != std::string::npos; ++p) ++same;
    EXPECT_EQ(same, 2);  // once from each thread
    EXPECT_NE(text.find("Last message repeated 2 time(s).\n"), std::string::npos);
    EXPECT_LT(text.find("Last message repeated 2 time(s)."), text.find("other text"));
}

// With a main queue of 100 and discarding on, a burst overfills it: every line is either written
// or counted in a drop report, urgent lines fall back to the overflow queue, and the report names
// the levels that lost lines.
TEST_F(LogThread, QueueLimitsAndDropReports) {
    ASSERT_EQ(enableLogThread(100, 1), 0);
    constexpr int kThreads = 6, kLines = 4000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < kLines; ++i)
                qn_log(t < 3 ? LOG_ERR : LOG_INFO, "burst %d %d", t, i);
        });
    for (auto &th : threads) th.join();
    closeLogThread();
    std::vector<std::string> ls = lines();
    long written = 0, writtenErr = 0, dropped = 0, droppedErr = 0;
    static const std::regex report(
        R"( \d+:\d+ 4 \S+ Total (\d+) messages was dropt from \[[^\]]+\] to \[[^\]]+\] as the queue is full(, include( LOG_ERR:(\d+) )?)?\.$)");
    for (const std::string &l : ls) {
        static const std::regex burst(R"( \d+:\d+ (\d+) \S+ burst )");
        std::smatch m;
        if (std::regex_search(l, m, burst)) {
            ++written;
            if (m[1] == "3") ++writtenErr;
        } else if (std::regex_search(l, m, report)) {
            dropped += std::stol(m[1]);
            if (m[4].matched) droppedErr += std::stol(m[4]);
        }
    }
    EXPECT_EQ(written + dropped, static_cast<long>(kThreads) * kLines);
    EXPECT_EQ(writtenErr + droppedErr, 3L * kLines);
    RecordProperty("dropped", static_cast<int>(dropped));
    // The urgent lines have 10000 overflow places: far more of them get through than the main
    // queue alone could take in a burst.
    if (dropped > 0) {
        EXPECT_GT(writtenErr, 100);
    }
}

TEST(LogThreadOff, QueueRefusesWhileOff) {
    va_list none{};
    EXPECT_EQ(isLogThreadEnabled(), 0);
    EXPECT_EQ(queueLogMsg(LOG_ERR, "x", none), -1);
}

TEST_F(LogThread, TheWriterMakesTheFileWithTheDirectWritersMode) {
    mode_t old = umask(022);
    struct Case {
        int mask;
        mode_t mode;
    } cases[] = {{255, 0666}, {31, 0644}};
    int n = 0;
    for (const Case &c : cases) {
        setLogMask(c.mask);
        std::string path = dir_ + "/made" + std::to_string(n++);
        std::FILE *f = nullptr;
        ASSERT_EQ(openLogFileSafe(path.c_str(), &f), 0);
        std::fclose(f);
        struct stat st {};
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, c.mode) << c.mask;
    }
    umask(old);
}

TEST_F(LogThread, SafeOpenRefusesLinksAndReplacedFiles) {
    std::FILE *f = nullptr;
    EXPECT_EQ(openLogFileSafe(nullptr, &f), -1);
    EXPECT_EQ(openLogFileSafe("", &f), -1);
    std::string target = dir_ + "/target", link = dir_ + "/link", hard = dir_ + "/hard";
    { std::ofstream(target) << "x"; }
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    EXPECT_EQ(openLogFileSafe(link.c_str(), &f), -1);
    ASSERT_EQ(::link(target.c_str(), hard.c_str()), 0);
    EXPECT_EQ(openLogFileSafe(target.c_str(), &f), -1);  // two links
    std::string fresh = dir_ + "/fresh";
    ASSERT_EQ(openLogFileSafe(fresh.c_str(), &f), 0);
    std::fputs("one\n", f);
    std::fclose(f);
    ASSERT_EQ(openLogFileSafe(fresh.c_str(), &f), 0);
    std::fputs("two\n", f);
    std::fclose(f);
    std::ifstream in(fresh);
    std::stringstream ss;
    ss << in.rdbuf();
    EXPECT_EQ(ss.str(), "one\ntwo\n");
}

}  // namespace

namespace {

// Runs `body` in a forked child and waits for it at most `seconds`; true when it exited with 0
// in time (a child still running then is killed).
bool inChildWithin(int seconds, const std::function<void()> &body) {
    pid_t pid = fork();
    if (pid == 0) {
        body();
        _exit(0);
    }
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    int status = 0;
    while (std::chrono::steady_clock::now() < end) {
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) return WIFEXITED(status) && WEXITSTATUS(status) == 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return false;
}

TEST_F(LogThread, AForkedChildLogsDirectlyAndClosesAtOnce) {
    ASSERT_EQ(enableLogThread(10000, 1), 0);
    qn_log(LOG_ERR, "parent before fork");
    ASSERT_TRUE(waitFor("parent before fork", 10));
    // Another thread holds the queue lock while the fork happens.
    std::atomic<bool> stop{false};
    std::thread busy([&] {
        while (!stop.load()) qn_log(LOG_INFO, "busy parent line");
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // LOG_NOTICE: lines of this level go to the file only, so the child starts no thread of the
    // system-log layer (which a thread sanitizer refuses after a fork).
    bool ok = inChildWithin(20, [] {
        qn_log(LOG_NOTICE, "child line %d", 1);
        closeLogThread();
        qn_log(LOG_NOTICE, "child after close");
    });
    stop.store(true);
    busy.join();
    closeLogThread();
    EXPECT_TRUE(ok);
    std::string text = slurp();
    EXPECT_NE(text.find("child line 1"), std::string::npos);
    EXPECT_NE(text.find("child after close"), std::string::npos);
}

// Children that end through exit while another thread logs: each of the parent's lines is in the
// file once, whatever the writer thread had in hand at a fork.
TEST_F(LogThread, ForksWhileAnotherThreadLogsNeitherLoseNorRepeatTheParentsLines) {
    ASSERT_EQ(enableLogThread(10000, 1), 0);
    std::atomic<bool> stop{false};
    std::atomic<int> sent{0};
    std::thread busy([&] {
        for (int i = 0; !stop.load(); ++i) {
            qn_log(i % 3 == 0 ? LOG_ERR : LOG_NOTICE, "parent line %d", i);
            sent.store(i + 1);
        }
    });
    // Each child ends as exit ends a process (its streams flushed), without the sanitizers'
    // own exit checks, which cannot run in a child of a threaded process.
    for (int k = 0; k < 40; ++k) {
        EXPECT_TRUE(inChildWithin(20, [] { std::fflush(nullptr); })) << "child " << k;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    stop.store(true);
    busy.join();
    closeLogThread();
    // A full queue drops lines by design (and says how many): those are the only ones missing.
    std::map<int, int> seen;
    std::regex re("parent line ([0-9]+)$"), dropRe("Total ([0-9]+) messages was dropt");
    int dropped = 0;
    for (const std::string &l : lines()) {
        std::smatch m;
        if (std::regex_search(l, m, re)) ++seen[std::stoi(m[1])];
        if (std::regex_search(l, m, dropRe)) dropped += std::stoi(m[1]);
    }
    int missing = 0;
    for (int i = 0; i < sent.load(); ++i) {
        ASSERT_LE(seen[i], 1) << "line " << i;
        missing += seen[i] == 0;
    }
    EXPECT_EQ(missing, dropped);
}

TEST_F(LogThread, QueuedLinesAreWrittenAtANormalExit) {
    pid_t pid = fork();
    if (pid == 0) {
        if (enableLogThread(10000, 1) != 0) _exit(2);
        for (int i = 0; i < 20; ++i) qn_log(i == 7 ? LOG_ERR : LOG_INFO, "exit line %d", i);
        std::exit(0);  // as a return from main: the queues are drained first
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    std::string text = slurp();
    for (int i = 0; i < 20; ++i)
        EXPECT_NE(text.find("exit line " + std::to_string(i) + "\n"), std::string::npos) << i;
}

TEST_F(LogThread, LinesTheFileCannotTakeGoToTheSystemLog) {
    bool ok = inChildWithin(30, [this] {
        plat::test::setImageName("kod.exe");  // the event log takes the load daemon's lines
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit lim {
            8192, 8192
        };
        if (setrlimit(RLIMIT_FSIZE, &lim) != 0) _exit(2);
        if (enableLogThread(10000, 1) != 0) _exit(3);
        std::string pad(180, 'p');
        for (int i = 0; i < 40; ++i) qn_log(LOG_ERR, "full disk %s %d end", pad.c_str(), i);
        closeLogThread();
        (void)this;
    });
    ASSERT_TRUE(ok);
    std::string file = slurp();
    std::string events;
    for (const auto &e : plat::eventlogRead())
        for (const auto &s : e.strings) events += s + "\n";
    EXPECT_LE(file.size(), 8192u);
    int inEvents = 0;
    for (int i = 0; i < 40; ++i) {
        std::string tail = " " + std::to_string(i) + " end";
        bool inFile = file.find(tail + "\n") != std::string::npos;
        bool inLog = events.find(tail) != std::string::npos;
        EXPECT_TRUE(inFile || inLog) << i;
        inEvents += inLog;
    }
    EXPECT_GT(inEvents, 0);
}

}  // namespace
