// The process manager and the process stand-in under it, driven through the helper child.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <latch>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "plat/proc.h"
#include "plat/test.h"
#include "plat/test_fixture.h"
#include "tests/support/files.h"
#include "tests/support/wait.h"
#include "winnt/jobobj.h"
#include "winnt/proc.h"
#include "winnt/signum.h"

namespace {

using namespace qrn;

const std::string kChild = std::string(QRN_BUILD_DIR) + "/helpers/child";

class ProcTest : public plat::test::StateRootTest {
protected:
    // Sets up the process manager once per suite. The tests then share its table of children, so a
    // child left unreaped by one test would show up in the next one's waits for any child.
    static void SetUpTestSuite() { ASSERT_EQ(procManagerInit_(0), 0); }
};

constexpr std::chrono::seconds kBound(20);

// Reads a descriptor until end of file or 20 s.
std::string readAll(int fd) {
    return qrntest::readAll(fd, kBound);
}

// procWaitChld_ for pid without blocking forever: polls for up to 20 s, -2 when it never ends.
int waitFor(int pid, int *status, rusageRec *ru = nullptr, int options = 0) {
    // Gives the pid, -1 when there is no such child, or -2 on timeout. status must not be null,
    // because it is what tells the two meanings of -1 apart.
    int got = -1;
    const bool ended = qrntest::waitUntil(
        [&] {
            got = procWaitChld_(pid, status, ru, options | PROC_WNOHANG);
            // -1 with WAIT_NOT_ENDED keeps the polling going; -1 with another status, such as
            // WAIT_NO_CHILD, is a final answer.
            return got != -1 || *status != WAIT_NOT_ENDED;
        },
        kBound);
    return ended ? got : -2;
}

// Starts argv with standard output on a pipe; returns the output and the wait status.
std::string runCaptured(std::vector<std::string> args, int *status, int options = 0,
                        int priority = -1) {
    std::vector<char *> argv;
    for (auto &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    plat::HANDLE rd, wr;
    // Both ends start out inheritable; the read end is then taken out, so that only the write end
    // passes to the child.
    plat::SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, plat::TRUE};
    EXPECT_TRUE(plat::CreatePipe(&rd, &wr, &sa, 0));
    plat::SetHandleInformation(rd, plat::HANDLE_FLAG_INHERIT, 0);
    int flags[1] = {2};
    plat::HANDLE handles[1] = {wr};
    procStartBlock block{};
    block.nStd = 1;
    block.stdFlags = flags;
    block.stdHandles = handles;
    block.priority = priority;
    procRecord rec{};
    int rc = procStart_(argv.data(), nullptr, options, &block, &rec);
    // The write end has to be closed here before the reading starts: while this process holds it,
    // the pipe does not reach its end and readAll would run into its 20 s limit.
    plat::CloseHandle(wr);
    EXPECT_EQ(rc, 0);
    // Reads to the end before waiting, since a child that fills the pipe would block and not exit
    // while nobody reads.
    std::string out = rc == 0 ? readAll(int(rd)) : "";
    plat::CloseHandle(rd);
    if (rc == 0) {
        EXPECT_EQ(waitFor(rec.pid, status), rec.pid);
    }
    return out;
}

TEST_F(ProcTest, ArgumentsSurviveTheCommandLine) {
    const std::vector<std::vector<std::string>> cases = {
        {"plain", "a b", "tab\there", "quo\"te", "trail\\", ""},
        {"C:\\Program Files\\", "back\\\\\"q", "\\\\server\\share", "  lead", "x\"\"y"},
        {"", "", "\"", "\\", "\\\"", "a\\\\b"},
    };
    for (const auto &c : cases) {
        std::vector<std::string> args = {kChild, "argv"};
        args.insert(args.end(), c.begin(), c.end());
        int status = -1;
        std::string out = runCaptured(args, &status);
        std::string want;
        for (auto &a : args) want += a + "\n";
        EXPECT_EQ(out, want);
        EXPECT_EQ(status, 0);
    }
}

TEST_F(ProcTest, PreQuotedProgramNameIsKept) {
    int status = -1;
    // The name already carries its quotes; the child sees it without them, so they were neither
    // doubled nor escaped.
    std::string out = runCaptured({"\"" + kChild + "\"", "argv", "x"}, &status);
    EXPECT_EQ(out, kChild + "\nargv\nx\n");
}

// Here the status comes through the manager, which keeps one byte of an ordinary code: 0x1234
// gives 0x34 << 8 = 0x3400, where exitCodeToWaitStatus_ alone gives 0x123400.
TEST_F(ProcTest, ExitCodesBecomeWaitStatuses) {
    struct Case {
        const char *code;
        int status;
    } cases[] = {
        {"0", 0},
        {"3", 0x300},
        {"255", 0xff00},
        {"0x1234", 0x3400},        // past one byte: its low byte
        {"0x1000007", 0x1000007},  // killed by the layer: kept unshifted
        {"0x7fffff", 0xff00},
        {"256", 0xff00},  // a low byte of 0 reads 255: never a clean exit
        {"0x1000000", 0xff00},
        {"0x80000000", 0xff00},
    };
    for (const auto &c : cases) {
        char *argv[] = {const_cast<char *>(kChild.c_str()), const_cast<char *>("exit"),
                        const_cast<char *>(c.code), nullptr};
        procRecord rec{};
        ASSERT_EQ(procStart_(argv, nullptr, 0, nullptr, &rec), 0);
        int status = -1;
        rusageRec ru;
        EXPECT_EQ(waitFor(rec.pid, &status, &ru), rec.pid) << c.code;
        EXPECT_EQ(status, c.status) << c.code;
        EXPECT_GE(ru.ru_utime, 0.0);
        EXPECT_GE(ru.ru_maxrss, 0.0);
    }
}

// Without a start block there is no job to start: the child is watched as a plain process.
TEST_F(ProcTest, JobOptionWithoutBlockStartsAPlainProcess) {
    char *argv[] = {const_cast<char *>(kChild.c_str()), const_cast<char *>("exit"),
                    const_cast<char *>("3"), nullptr};
    procRecord rec{};
    // The option alone starts no job: jobId and hJobThread stay 0, and the wait works by pid as
    // for other children, with 3 << 8 = 0x300.
    ASSERT_EQ(procStart_(argv, nullptr, PROC_JOB_START, nullptr, &rec), 0);
    EXPECT_GT(rec.pid, 0);
    EXPECT_NE(rec.hProcess, 0);
    EXPECT_EQ(rec.jobId, 0);
    EXPECT_EQ(rec.hJobThread, 0);
    EXPECT_EQ(rec.flags, PROC_RUNNING);
    int status = -1;
    EXPECT_EQ(waitFor(rec.pid, &status, nullptr), rec.pid);
    EXPECT_EQ(status, 0x300);
}

TEST_F(ProcTest, NoChildAndNotEnded) {
    int status = 0;
    // Even a blocking wait returns when there is nothing to wait for, instead of sleeping for
    // good.
    EXPECT_EQ(procWaitChld_(0, &status, nullptr, 0), -1);
    EXPECT_EQ(status, WAIT_NO_CHILD);
    EXPECT_EQ(procWaitChld_(4242, &status, nullptr, PROC_WNOHANG), -1);
    EXPECT_EQ(status, WAIT_NO_CHILD);

    char *argv[] = {const_cast<char *>(kChild.c_str()), const_cast<char *>("sleep"),
                    const_cast<char *>("300"), nullptr};
    procRecord rec{};
    ASSERT_EQ(procStart_(argv, nullptr, 0, nullptr, &rec), 0);
    EXPECT_EQ(procWaitChld_(0, &status, nullptr, PROC_WNOHANG), -1);
    EXPECT_EQ(status, WAIT_NOT_ENDED);
    EXPECT_EQ(procWaitChld_(rec.pid, &status, nullptr, PROC_WNOHANG), -1);
    EXPECT_EQ(status, WAIT_NOT_ENDED);
    // Any child, waiting: the change event wakes the waiter.
    int got = -1;
    qrntest::waitUntil(
        [&] {
            got = procWaitChld_(0, &status, nullptr, PROC_WNOHANG);
            return got != -1 || status != WAIT_NOT_ENDED;
        },
        kBound);
    EXPECT_EQ(got, rec.pid);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(procWaitChld_(0, &status, nullptr, 0), -1);
    EXPECT_EQ(status, WAIT_NO_CHILD);
}

TEST_F(ProcTest, BlockingWaitForOnePid) {
    char *argv[] = {const_cast<char *>(kChild.c_str()), const_cast<char *>("sleep"),
                    const_cast<char *>("100"), nullptr};
    procRecord rec{};
    ASSERT_EQ(procStart_(argv, nullptr, 0, nullptr, &rec), 0);
    int status = -1;
    EXPECT_EQ(procWaitChld_(rec.pid, &status, nullptr, 0), rec.pid);
    EXPECT_EQ(status, 0);
}

TEST_F(ProcTest, ReapAtOnceSweepsEndedChildren) {
    char *argv[] = {const_cast<char *>(kChild.c_str()), const_cast<char *>("exit"),
                    const_cast<char *>("1"), nullptr};
    procRecord rec{};
    ASSERT_EQ(procStart_(argv, nullptr, 0, nullptr, &rec), 0);
    // Let the manager mark it ended, then sweep.
    qrntest::waitUntil(
        [&] { return plat::WaitForSingleObject(rec.hProcess, 0) == plat::WAIT_OBJECT_0; }, kBound);
    // The process handle can be signalled before the manager has noticed the end, so the pause
    // gives it time to mark the row.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Setting the slot also frees rows of children that ended earlier, which covers the first
    // child; the second start covers one that ends afterwards. rec then holds the second pid, and
    // neither child can be waited for any more.
    procSetSigSlot_(SIGCHLD_, PROC_SIG_REAP);
    ASSERT_EQ(procStart_(argv, nullptr, 0, nullptr, &rec), 0);  // freed by the manager itself
    int status = 0;
    qrntest::waitUntil(
        [&] {
            return procWaitChld_(0, &status, nullptr, PROC_WNOHANG) == -1 &&
                   status == WAIT_NO_CHILD;
        },
        kBound);
    EXPECT_EQ(status, WAIT_NO_CHILD);
    EXPECT_EQ(procWaitChld_(rec.pid, &status, nullptr, 0), -1);
    EXPECT_EQ(status, WAIT_NO_CHILD);
}

// Two children end at once; a waiter for one pid and a waiter for any child run side by side.
// The pid waiter's reset of the change event must never leave the other asleep.
TEST_F(ProcTest, AWaiterForAnyChildIsNeverLeftAsleepByAPidWaiter) {
    char *argv[] = {const_cast<char *>(kChild.c_str()), const_cast<char *>("exit"),
                    const_cast<char *>("0"), nullptr};
    int stuck = 0;
    for (int round = 0; round < 150 && stuck == 0; ++round) {
        procRecord a{}, b{};
        ASSERT_EQ(procStart_(argv, nullptr, 0, nullptr, &a), 0);
        ASSERT_EQ(procStart_(argv, nullptr, 0, nullptr, &b), 0);
        // -5 stands for no answer yet; it differs from a pid and from the -1 of a failed wait.
        std::atomic<int> anyGot{-5};
        std::thread any([&] {
            int st = 0;
            anyGot = procWaitChld_(0, &st, nullptr, 0);
        });
        int st = 0;
        int mine = procWaitChld_(a.pid, &st, nullptr, 0);
        // Polls for 3 s instead of joining at once, because join would block for good on the
        // sleeper this test looks for.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        while (anyGot == -5 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (anyGot == -5) {
            ++stuck;
            procRecord extra{};  // its end wakes the sleeper, so that it can be joined
            ASSERT_EQ(procStart_(argv, nullptr, 0, nullptr, &extra), 0);
        }
        any.join();
        // Reap whatever is left of this round.
        while (waitFor(0, &st) > 0) {
        }
        // The other waiter takes any child and may get a first; then this one finds no child and
        // gets -1. Any other mix means that a child was lost or handed out wrongly.
        EXPECT_TRUE(mine == a.pid || (mine == -1 && anyGot == a.pid)) << mine;
    }
    EXPECT_EQ(stuck, 0);
}

// Many children end at once while waiters by pid and waiters for any child run side by side:
// every child is reaped exactly once, and every waiter returns.
TEST_F(ProcTest, ManyChildrenEndingAtOnceAreEachReapedOnceWhateverWaitsForThem) {
    const int n = 48, anyWaiters = 3;
    for (int round = 0; round < 3; ++round) {
        char *argv[] = {const_cast<char *>(kChild.c_str()), const_cast<char *>("sleep"),
                        const_cast<char *>("300"), nullptr};
        std::vector<int> pids;
        for (int i = 0; i < n; ++i) {
            procRecord rec{};
            ASSERT_EQ(procStart_(argv, nullptr, 0, nullptr, &rec), 0);
            pids.push_back(rec.pid);
        }
        std::mutex m;
        std::vector<int> reaped;
        std::atomic<int> running{0};
        std::vector<std::thread> threads;
        auto note = [&](int got) {
            std::lock_guard<std::mutex> lk(m);
            reaped.push_back(got);
        };
        for (int i = 0; i < n; i += 2) {
            // Counted here and not inside the thread, so that the loop below cannot see 0 before a
            // thread has begun.
            ++running;
            // Waiters by pid cover the 24 children with even indexes; the three others take
            // whatever ends, including those.
            threads.emplace_back([&, pid = pids[i]] {
                int st = -1;
                int got = procWaitChld_(pid, &st, nullptr, 0);
                if (got > 0)
                    note(got);
                else
                    EXPECT_EQ(st, WAIT_NO_CHILD);  // taken by a waiter for any child
                --running;
            });
        }
        for (int i = 0; i < anyWaiters; ++i) {
            ++running;
            threads.emplace_back([&] {
                for (;;) {
                    int st = -1;
                    int got = procWaitChld_(0, &st, nullptr, 0);
                    // Runs until no child is left, so the rest of the children are taken here.
                    if (got <= 0) {
                        EXPECT_EQ(st, WAIT_NO_CHILD);
                        break;
                    }
                    note(got);
                }
                --running;
            });
        }
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (running > 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_EQ(running.load(), 0) << "a waiter never returned (round " << round << ")";
        for (auto &t : threads) t.join();
        std::sort(reaped.begin(), reaped.end());
        std::sort(pids.begin(), pids.end());
        // Comparing the sorted lists catches both errors: a child reaped twice makes reaped longer
        // or shifts it, and a lost one makes it shorter.
        EXPECT_EQ(reaped, pids);
    }
}

// More children at once than pending slots, and a wait list beyond 64 handles.
// Waiters by pid run while the rows they wait on are freed under them (SIGCHLD set to reap
// and back) and new children take fresh handles: every waiter returns, with its child or with
// no child, and none waits on a handle that is not its child's.
TEST_F(ProcTest, AWaiterByPidSurvivesItsRowBeingFreedUnderIt) {
    // Held by shared_ptr because a stuck waiter is detached at the end and may touch these
    // counters after the test has returned.
    struct Shared {
        std::atomic<int> done{0};
        std::atomic<int> wrong{0};
    };
    auto shared = std::make_shared<Shared>();
    const int threads = 8, rounds = 12;
    std::atomic<bool> stop{false};
    // Flips SIGCHLD_ between reaping and 0 about every 2 ms, so that a row may vanish before,
    // during or after a wait. It reads stop by reference and is joined before the test leaves.
    std::thread toggler([&stop] {
        for (bool reap = true; !stop; reap = !reap) {
            procSetSigSlot_(SIGCHLD_, reap ? PROC_SIG_REAP : 0);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    std::vector<std::thread> waiters;
    for (int t = 0; t < threads; ++t) {
        waiters.emplace_back([shared] {
            char *quick[] = {const_cast<char *>(kChild.c_str()), const_cast<char *>("exit"),
                             const_cast<char *>("3"), nullptr};
            for (int r = 0; r < rounds; ++r) {
                procRecord rec{};
                if (procStart_(quick, nullptr, 0, nullptr, &rec) != 0) {
                    ++shared->wrong;
                    continue;
                }
                int st = -1;
                int got = procWaitChld_(rec.pid, &st, nullptr, 0);
                // Two outcomes are right: the child's own end with 3 << 8 = 0x300, or no child
                // because the row was freed first. Anything else, such as another pid or status,
                // counts as wrong.
                if (!(got == rec.pid && st == 0x300) && !(got == -1 && st == WAIT_NO_CHILD))
                    ++shared->wrong;
            }
            ++shared->done;
        });
    }
    const bool all = qrntest::waitUntil([&] { return shared->done == threads; }, kBound);
    stop = true;
    toggler.join();
    // Set only after the toggler has been joined, which could otherwise switch reaping off again
    // and leave a waiter asleep.
    procSetSigSlot_(SIGCHLD_, PROC_SIG_REAP);  // frees what is left, so that no waiter stays
    EXPECT_TRUE(all) << shared->done << " of " << threads << " waiters returned";
    for (auto &w : waiters)
        if (all)
            w.join();
        else
            w.detach();  // a stuck waiter only holds the shared state
    EXPECT_EQ(shared->wrong, 0);
    // Back to 0, so that later tests find their ended children still waiting to be reaped.
    procSetSigSlot_(SIGCHLD_, 0);
}

TEST_F(ProcTest, ManyQuickChildren) {
    // 80 is above 64, the most handles that one WaitForMultipleObjects call takes on Windows.
    const int n = 80;
    char *argv[] = {const_cast<char *>(kChild.c_str()), const_cast<char *>("sleep"),
                    const_cast<char *>("200"), nullptr};
    std::vector<int> pids;
    for (int i = 0; i < n; ++i) {
        procRecord rec{};
        ASSERT_EQ(procStart_(argv, nullptr, 0, nullptr, &rec), 0);
        pids.push_back(rec.pid);
    }
    int reaped = 0, status = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (reaped < n && std::chrono::steady_clock::now() < deadline) {
        int got = procWaitChld_(0, &status, nullptr, PROC_WNOHANG);
        if (got > 0) {
            EXPECT_EQ(status, 0);
            ++reaped;
        } else {
            // Fewer than n are reaped at this point, so the answer must be not ended; no child
            // would mean that a row was lost.
            ASSERT_EQ(status, WAIT_NOT_ENDED);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    EXPECT_EQ(reaped, n);
}

TEST_F(ProcTest, PriorityZeroStartsIdle) {
    int status = -1;
    // Priority 0 asks for the idle class, which the helper reports as niceness 19.
    EXPECT_EQ(runCaptured({kChild, "nice"}, &status, 0, 0), "19\n");
    // The normal class asks for niceness 0; under a niced runner an unprivileged child keeps
    // what it inherited, so the expectation follows what this host lets a child do.
    errno = 0;
    int own = getpriority(PRIO_PROCESS, 0);
    int normal = 0;
    if (own > 0) {
        // The attempt is made in a forked child, so this process keeps its own niceness. With own
        // at 5, a refused setpriority makes 5 the expected value and a permitted one leaves it at
        // 0.
        pid_t probe = fork();
        if (probe == 0) _exit(setpriority(PRIO_PROCESS, 0, 0) == 0 ? 0 : 1);
        int ws = 0;
        ASSERT_EQ(waitpid(probe, &ws, 0), probe);
        if (!WIFEXITED(ws) || WEXITSTATUS(ws) != 0) normal = own;
    }
    EXPECT_EQ(runCaptured({kChild, "nice"}, &status, 0, -1), std::to_string(normal) + "\n");
}

TEST_F(ProcTest, EnvironmentBlockAndBadArguments) {
    char *argv[] = {const_cast<char *>(kChild.c_str()), const_cast<char *>("env"),
                    const_cast<char *>("ONLY_ME"), nullptr};
    char *envp[] = {const_cast<char *>("ONLY_ME=here it is"), nullptr};
    plat::HANDLE rd, wr;
    plat::SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, plat::TRUE};
    ASSERT_TRUE(plat::CreatePipe(&rd, &wr, &sa, 0));
    int flags[1] = {2};
    plat::HANDLE handles[1] = {wr};
    procStartBlock block{1, flags, handles, -1, nullptr, nullptr, nullptr, nullptr};
    procRecord rec{};
    // PROC_UNMANAGED keeps the child out of the manager's table, so the test waits on the process
    // handle itself and has to close both handles.
    ASSERT_EQ(procStart_(argv, envp, PROC_UNMANAGED, &block, &rec), 0);
    plat::CloseHandle(wr);
    EXPECT_EQ(readAll(int(rd)), "here it is\n");
    plat::CloseHandle(rd);
    EXPECT_EQ(plat::WaitForSingleObject(rec.hProcess, 20000), plat::WAIT_OBJECT_0);
    plat::CloseHandle(rec.hProcess);
    plat::CloseHandle(rec.hThread);

    char *none[] = {nullptr};
    // 83 reports bad arguments, an empty argv or a missing record; 75 reports a program that could
    // not be started.
    EXPECT_EQ(procStart_(none, nullptr, 0, nullptr, &rec), 83);
    EXPECT_EQ(procStart_(argv, nullptr, 0, nullptr, nullptr), 83);
    char *missing[] = {const_cast<char *>("/no/such/program"), nullptr};
    EXPECT_EQ(procStart_(missing, nullptr, 0, nullptr, &rec), 75);
}

// A start-up that failed part way (an event that could not be made) gives back what it made
// when it is tried again; the second try makes the whole table.
TEST(ProcManagerStart, ARetryAfterAPartFailureLosesNothing) {
    // One CreateEventA call fails in the middle of the set-up, and procManagerInit_ reports 86.
    // The fault is cleared so that the retry is judged on its own, and the third call shows that
    // repeating a good set-up also returns 0.
    plat::test::failNext("CreateEventA", plat::ERROR_NOT_ENOUGH_MEMORY, 1, 2);
    EXPECT_EQ(procManagerInit_(0), 86);
    plat::test::clearFaults();
    ASSERT_EQ(procManagerInit_(0), 0);
    ASSERT_EQ(procManagerInit_(0), 0);  // and again: LeakSanitizer sees any table lost
}

// The number of children is bounded by memory: the manager lifts the soft descriptor limit.
TEST(ProcManagerStart, RaisesTheDescriptorLimitToTheHardOne) {
    rlimit lim{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
    if (lim.rlim_max <= 256) GTEST_SKIP() << "the hard limit leaves nothing to raise";
    // Only the soft limit is lowered; the hard one stays as it was, so procManagerInit_ has room
    // to raise the soft limit back to it.
    rlimit low = lim;
    low.rlim_cur = 256;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    ASSERT_EQ(procManagerInit_(0), 0);
    rlimit now{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &now), 0);
    EXPECT_EQ(now.rlim_cur, lim.rlim_max);
}

// The stand-in: 32-bit codes, deaths by signal, TerminateProcess, suspended start.
TEST(ProcessStandIn, ExitCodesOfTheHost) {
    struct Case {
        std::string args;
        plat::DWORD code;
    } cases[] = {
        {"exit 0xC0000094", 0xC0000094u},
        {"exit 4294967295", 0xFFFFFFFFu},
        {"crash segv", 0xC0000005u},
        {"crash fpe", 0xC0000094u},
        {"crash abort", 3},
        {"crash kill", 0x1000007u},  // a death by a Linux signal reads as one
        {"crash term", 0x80000001u},
    };
    for (auto &c : cases) {
        std::string cmd = kChild + " " + c.args;
        plat::STARTUPINFOA si{};
        si.cb = sizeof si;
        plat::PROCESS_INFORMATION pi{};
        ASSERT_TRUE(plat::CreateProcessA(nullptr, cmd.data(), nullptr, nullptr, plat::FALSE, 0,
                                         nullptr, nullptr, &si, &pi));
        ASSERT_EQ(plat::WaitForSingleObject(pi.hProcess, 20000), plat::WAIT_OBJECT_0);
        plat::DWORD code = 0;
        EXPECT_TRUE(plat::GetExitCodeProcess(pi.hProcess, &code));
        EXPECT_EQ(code, c.code) << c.args;
        // Still readable through the thread handle's twin after the first handle closes.
        plat::CloseHandle(pi.hThread);
        EXPECT_TRUE(plat::GetExitCodeProcess(pi.hProcess, &code));
        EXPECT_EQ(code, c.code);
        plat::CloseHandle(pi.hProcess);
    }
}

// Goes from process handle to wait status in one call, for children started outside the manager. A
// segv crash has the code 0xC0000005, which maps to SIGSEGV_; exit 5 gives 5 << 8 = 0x500; 256 has
// a low byte of 0 and reads as 255, giving 0xFF00.
TEST(ProcessExit, ACrashReadsAsADeathBySignal) {
    struct Case {
        std::string args;
        int status;
    } cases[] = {
        {"crash segv", SIGSEGV_},
        {"exit 0xC0000094", SIGSEGV_},
        {"exit 5", 0x500},
        {"exit 0", 0},
        {"crash kill", int(EXIT_KILLED_BY_LAYER)},  // low byte 7: SIGKILL
        {"crash term", SIGTERM_},
        {"exit 256", 0xFF00},
    };
    for (auto &c : cases) {
        std::string cmd = kChild + " " + c.args;
        plat::STARTUPINFOA si{};
        si.cb = sizeof si;
        plat::PROCESS_INFORMATION pi{};
        ASSERT_TRUE(plat::CreateProcessA(nullptr, cmd.data(), nullptr, nullptr, plat::FALSE, 0,
                                         nullptr, nullptr, &si, &pi));
        ASSERT_EQ(plat::WaitForSingleObject(pi.hProcess, 20000), plat::WAIT_OBJECT_0);
        int status = -1;
        EXPECT_EQ(getExitProcInfo(pi.hProcess, &status, nullptr), 0);
        EXPECT_EQ(status, c.status) << c.args;
        plat::CloseHandle(pi.hProcess);
        plat::CloseHandle(pi.hThread);
    }
}

TEST(ProcessStandIn, TerminateAndSuspendedStart) {
    std::string cmd = kChild + " exit 5";
    plat::STARTUPINFOA si{};
    si.cb = sizeof si;
    plat::PROCESS_INFORMATION pi{};
    ASSERT_TRUE(plat::CreateProcessA(nullptr, cmd.data(), nullptr, nullptr, plat::FALSE,
                                     plat::CREATE_SUSPENDED, nullptr, nullptr, &si, &pi));
    // A suspended child must not run to its end; with exit 5 it would normally be gone within 100
    // ms.
    EXPECT_EQ(plat::WaitForSingleObject(pi.hProcess, 100), plat::WAIT_TIMEOUT);
    plat::DWORD code = 0;
    EXPECT_TRUE(plat::GetExitCodeProcess(pi.hProcess, &code));
    EXPECT_EQ(code, plat::STILL_ACTIVE);
    // ResumeThread returns the suspend count from before the call, so 1 means that the thread was
    // suspended once and now runs.
    EXPECT_EQ(plat::ResumeThread(pi.hThread), 1u);
    ASSERT_EQ(plat::WaitForSingleObject(pi.hProcess, 20000), plat::WAIT_OBJECT_0);
    EXPECT_TRUE(plat::GetExitCodeProcess(pi.hProcess, &code));
    EXPECT_EQ(code, 5u);
    plat::CloseHandle(pi.hProcess);
    plat::CloseHandle(pi.hThread);

    cmd = kChild + " sleep 30000";
    ASSERT_TRUE(plat::CreateProcessA(nullptr, cmd.data(), nullptr, nullptr, plat::FALSE, 0, nullptr,
                                     nullptr, &si, &pi));
    // A second handle to the same process: the kill goes through this one and the code is read
    // through the first.
    plat::HANDLE other = plat::OpenProcess(plat::PROCESS_ALL_ACCESS, plat::FALSE, pi.dwProcessId);
    ASSERT_NE(other, 0);
    EXPECT_TRUE(plat::TerminateProcess(other, 0x1000007));
    ASSERT_EQ(plat::WaitForSingleObject(pi.hProcess, 20000), plat::WAIT_OBJECT_0);
    EXPECT_TRUE(plat::GetExitCodeProcess(pi.hProcess, &code));
    EXPECT_EQ(code, 0x1000007u);
    EXPECT_EQ(exitCodeToWaitStatus_(code), SIGKILL_);
    for (plat::HANDLE h : {other, pi.hProcess, pi.hThread}) plat::CloseHandle(h);
    EXPECT_EQ(plat::OpenProcess(plat::PROCESS_ALL_ACCESS, plat::FALSE, 0), 0);
}

// Terminating a child that has just exited fails and leaves its code, as on Windows.
TEST(ProcessStandIn, KillingAChildThatHasExitedKeepsItsCode) {
    std::string cmd = kChild + " exit 7";
    for (int round = 0; round < 100; ++round) {
        plat::STARTUPINFOA si{};
        si.cb = sizeof si;
        plat::PROCESS_INFORMATION pi{};
        ASSERT_TRUE(plat::CreateProcessA(nullptr, cmd.data(), nullptr, nullptr, plat::FALSE, 0,
                                         nullptr, nullptr, &si, &pi));
        // Until it has exited (a zombie, or reaped already).
        plat::ProcStat st{};
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        // Spins without sleeping so that the kill comes as soon as possible after the exit. It
        // ends when the state is Z, when the process can no longer be read, or after 20 s.
        while (plat::readProcStat(long(pi.dwProcessId), &st) && st.state != 'Z' &&
               std::chrono::steady_clock::now() < deadline) {
        }
        // May find the child ended but not yet recorded as such, so its result is not checked; the
        // code must be 7 in any case.
        plat::TerminateProcess(pi.hProcess, 99);
        ASSERT_EQ(plat::WaitForSingleObject(pi.hProcess, 20000), plat::WAIT_OBJECT_0);
        plat::DWORD code = 0;
        EXPECT_TRUE(plat::GetExitCodeProcess(pi.hProcess, &code));
        EXPECT_EQ(code, 7u) << round;
        EXPECT_FALSE(plat::TerminateProcess(pi.hProcess, 99));
        EXPECT_EQ(plat::GetLastError(), plat::ERROR_ACCESS_DENIED);
        plat::CloseHandle(pi.hProcess);
        plat::CloseHandle(pi.hThread);
        if (code != 7u) break;
    }
}

// With standard input and output closed, an image that cannot run is still reported.
TEST(ProcessStandIn, AnImageThatCannotRunIsReportedWithTheStandardStreamsClosed) {
    char dir[] = "/tmp/qrnimgXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string image = std::string(dir) + "/bad";
    {
        std::FILE *f = std::fopen(image.c_str(), "w");
        ASSERT_NE(f, nullptr);
        // The bytes are neither a script nor a known executable format, and the file gets execute
        // permission below, so the failure comes from running the image and not from a missing
        // right.
        std::fputs("\x01\x02 no image\n", f);
        std::fclose(f);
    }
    ASSERT_EQ(chmod(image.c_str(), 0755), 0);
    // With 0 and 1 closed, descriptors that CreateProcessA opens for itself may get those numbers,
    // and the failure must still come through. The child exits with 0 when the call returns false.
    EXPECT_EXIT(
        {
            ::close(0);
            ::close(1);
            plat::STARTUPINFOA si{};
            si.cb = sizeof si;
            plat::PROCESS_INFORMATION pi{};
            std::string cmd = image;
            bool made = plat::CreateProcessA(nullptr, cmd.data(), nullptr, nullptr, plat::TRUE, 0,
                                             nullptr, nullptr, &si, &pi);
            std::_Exit(made ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "");
    unlink(image.c_str());
    rmdir(dir);
}

// The pipe end given as a child's standard output is its only handle on that pipe; handle 0
// is no handle and closing it leaves standard input alone.
TEST(ProcessStandIn, AChildHoldsOneHandlePerPipeEnd) {
    plat::HANDLE rd, wr;
    plat::SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, plat::TRUE};
    ASSERT_TRUE(plat::CreatePipe(&rd, &wr, &sa, 0));
    EXPECT_GT(rd, 2);
    EXPECT_GT(wr, 2);
    plat::SetHandleInformation(rd, plat::HANDLE_FLAG_INHERIT, 0);
    plat::STARTUPINFOA si{};
    si.cb = sizeof si;
    si.dwFlags = plat::STARTF_USESTDHANDLES;
    si.hStdInput = 0;
    si.hStdOutput = wr;
    si.hStdError = 2;
    plat::PROCESS_INFORMATION pi{};
    std::string cmd = kChild + " sleep 3000";
    ASSERT_TRUE(plat::CreateProcessA(nullptr, cmd.data(), nullptr, nullptr, plat::TRUE, 0, nullptr,
                                     nullptr, &si, &pi));
    char mine[64] = {};
    // The link names the pipe itself, so two descriptors on the same pipe have equal link text.
    // The read end would match as well, which is why it was made not inheritable above.
    ASSERT_GT(readlink(("/proc/self/fd/" + std::to_string(wr)).c_str(), mine, sizeof mine - 1), 0);
    int copies = 0;
    std::string fdDir = "/proc/" + std::to_string(pi.dwProcessId) + "/fd";
    // The child is past its exec once its command line is the helper's.
    for (int i = 0; i < 2000; ++i) {
        // Before its exec the child may still hold copies of this process's descriptors, which
        // would be counted. Arguments in cmdline are separated by NUL, so reading up to the first
        // one gives the program name. The loop waits for about 10 s at most.
        std::ifstream in("/proc/" + std::to_string(pi.dwProcessId) + "/cmdline");
        std::string line;
        std::getline(in, line, '\0');
        if (line == kChild) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (DIR *d = opendir(fdDir.c_str())) {
        while (dirent *e = readdir(d)) {
            if (e->d_name[0] == '.') continue;
            char link[64] = {};
            if (readlink((fdDir + "/" + e->d_name).c_str(), link, sizeof link - 1) > 0 &&
                std::strcmp(link, mine) == 0)
                ++copies;
        }
        closedir(d);
    }
    EXPECT_EQ(copies, 1);
    plat::CloseHandle(wr);
    plat::TerminateProcess(pi.hProcess, 1);
    plat::WaitForSingleObject(pi.hProcess, 20000);
    plat::CloseHandle(pi.hProcess);
    plat::CloseHandle(pi.hThread);
    plat::CloseHandle(rd);

    EXPECT_FALSE(plat::CloseHandle(0));
    EXPECT_EQ(plat::GetLastError(), plat::ERROR_INVALID_HANDLE);
    EXPECT_NE(fcntl(0, F_GETFD), -1);
}

// Backslashes are special only in front of a quote: three and a quote give one backslash and a
// literal quote, two and a quote give one backslash and a quote that closes the argument, and two
// before a letter stay two. Inside quotes a doubled quote gives one, so "x""y" reads as x"y.
TEST(ProcessStandIn, CommandLineSplitting) {
    struct Case {
        const char *line;
        std::vector<std::string> argv;
    } cases[] = {
        {"prog a b", {"prog", "a", "b"}},
        {"\"C:\\Program Files\\x.exe\" \"a b\"", {"C:\\Program Files\\x.exe", "a b"}},
        {"p \"\" x", {"p", "", "x"}},
        {"p a\\\\\\\"b", {"p", "a\\\"b"}},
        {"p a\\\\b \"c\\\\\"", {"p", "a\\\\b", "c\\"}},
        {"p \t a\tb ", {"p", "a", "b"}},
        {"p \"x\"\"y\"", {"p", "x\"y"}},
    };
    for (auto &c : cases) {
        int argc = 0;
        char **v = plat::commandLineToArgv(c.line, &argc);
        ASSERT_NE(v, nullptr);
        std::vector<std::string> got(v, v + argc);
        EXPECT_EQ(got, c.argv) << c.line;
        EXPECT_EQ(v[argc], nullptr);
        std::free(v);
    }
}

}  // namespace

namespace {

// A call for SIGCHLD_ adds 1 and one for another signal adds 100, so exactly 1 means one call with
// the right number.
std::atomic<int> g_handled{0};

TEST_F(ProcTest, ChildEndRunsTheHandlerAndKeepsTheRow) {
    // The slot takes an integer, so the lambda is turned into a plain function pointer by the
    // unary plus; this works only without captures, hence the global counter.
    qrn::procSetSigSlot_(qrn::SIGCHLD_, reinterpret_cast<std::intptr_t>(+[](int sig) {
                             g_handled += sig == qrn::SIGCHLD_ ? 1 : 100;
                         }));
    char *argv[] = {const_cast<char *>(kChild.c_str()), const_cast<char *>("exit"),
                    const_cast<char *>("2"), nullptr};
    qrn::procRecord rec{};
    ASSERT_EQ(qrn::procStart_(argv, nullptr, 0, nullptr, &rec), 0);
    qrntest::waitUntil([] { return g_handled != 0; }, kBound);
    EXPECT_EQ(g_handled, 1);
    int status = -1;
    // A handler, unlike PROC_SIG_REAP, leaves the ended child to be collected. PROC_WNOHANG must
    // find it at once, so the row has to be marked as ended by the time the handler runs. Code 2
    // gives 0x200.
    EXPECT_EQ(qrn::procWaitChld_(0, &status, nullptr, qrn::PROC_WNOHANG), rec.pid);
    EXPECT_EQ(status, 0x200);
}

}  // namespace

// The manager's thread starts with its first work: a run without children has none.
namespace {

// Each thread of the process has an entry in /proc/self/task; names starting with a dot are not
// threads. -1 means that the directory could not be opened.
int threadCount() {
    int n = 0;
    DIR *d = opendir("/proc/self/task");
    if (!d) return -1;
    while (dirent *e = readdir(d))
        if (e->d_name[0] != '.') ++n;
    closedir(d);
    return n;
}

// The thread count once threads that were joined have left the kernel (at most 2 s).
int settledThreadCount(int atMost) {
    int n = threadCount();
    // With atMost 0 the count cannot get low enough, as the calling thread is in it, so the call
    // uses its full 400 steps of 5 ms and returns what is left by then.
    for (int i = 0; i < 400 && n > atMost; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        n = threadCount();
    }
    return n;
}

std::atomic<int> g_lateHandled{0};

TEST_F(ProcTest, AChildAfterARunWithoutChildrenIsWatchedAndItsHandlerRuns) {
    // ThreadSanitizer brings up a thread of its own at the first thread creation.
    std::thread([] {}).join();
    int before = settledThreadCount(0);
    int status = 0;
    EXPECT_EQ(procWaitChld_(0, &status, nullptr, 0), -1);
    EXPECT_EQ(status, WAIT_NO_CHILD);
    EXPECT_EQ(procWaitChld_(0, &status, nullptr, PROC_WNOHANG), -1);
    EXPECT_EQ(status, WAIT_NO_CHILD);
    procSetSigSlot_(SIGCHLD_, reinterpret_cast<std::intptr_t>(
                                  +[](int sig) { g_lateHandled += sig == SIGCHLD_ ? 1 : 100; }));
    // None of that needed the manager's thread.
    EXPECT_EQ(threadCount(), before);

    char *argv[] = {const_cast<char *>(kChild.c_str()), const_cast<char *>("exit"),
                    const_cast<char *>("3"), nullptr};
    procRecord rec{};
    ASSERT_EQ(procStart_(argv, nullptr, 0, nullptr, &rec), 0);
    qrntest::waitUntil([] { return g_lateHandled != 0; }, kBound);
    EXPECT_EQ(g_lateHandled, 1);
    EXPECT_EQ(waitFor(0, &status), rec.pid);
    EXPECT_EQ(status, 0x300);
    EXPECT_EQ(procWaitChld_(0, &status, nullptr, 0), -1);
    EXPECT_EQ(status, WAIT_NO_CHILD);

    // A second child is watched by the same thread.
    procSetSigSlot_(SIGCHLD_, 0);
    argv[2] = const_cast<char *>("4");
    ASSERT_EQ(procStart_(argv, nullptr, 0, nullptr, &rec), 0);
    EXPECT_EQ(procWaitChld_(rec.pid, &status, nullptr, 0), rec.pid);
    EXPECT_EQ(status, 0x400);
    // The slot was cleared before the second child started, so its end leaves the handler count at
    // 1.
    EXPECT_EQ(g_lateHandled, 1);
}

TEST_F(ProcTest, AManagerThatCannotBeCreatedEndsTheProcessWith86) {
    // procManagerStart_ ends the process itself instead of returning an error, so the call has to
    // run in a forked child.
    EXPECT_EXIT(
        {
            plat::test::failNext("CreateThread", 8);
            procManagerStart_();
        },
        testing::ExitedWithCode(86), "");
}

TEST_F(ProcTest, ConcurrentFirstStartsMakeOneManager) {
    constexpr int kStarters = 8;
    // Children started unmanaged first, so that the process stand-in's own watcher is up.
    std::vector<procRecord> recs(kStarters);
    for (int i = 0; i < kStarters; ++i) {
        std::string code = std::to_string(i + 1);
        char *argv[] = {const_cast<char *>(kChild.c_str()), const_cast<char *>("exit"), code.data(),
                        nullptr};
        ASSERT_EQ(procStart_(argv, nullptr, PROC_UNMANAGED, nullptr, &recs[i]), 0);
        // Only the thread handle is closed; the process handle is what the manager gets later
        // through procRegisterHandle_.
        plat::CloseHandle(recs[i].hThread);
    }
    std::thread([] {}).join();
    int before = settledThreadCount(0);

    // Half register a child, half ask for the manager directly; all at once.
    std::latch go(kStarters);
    std::vector<std::thread> starters;
    for (int i = 0; i < kStarters; ++i)
        starters.emplace_back([&, i] {
            // All eight threads wait here until the last arrives, so that their first calls
            // overlap as much as possible.
            go.arrive_and_wait();
            if (i % 2 == 0) {
                EXPECT_EQ(procRegisterHandle_(recs[i].pid, recs[i].hProcess), 0);
            } else {
                EXPECT_EQ(procManagerStart_(), 0);
            }
        });
    for (auto &t : starters) t.join();
    // Eight starters at once may add one thread in total, the manager's.
    EXPECT_EQ(settledThreadCount(before + 1), before + 1);

    // The children with odd indexes have no row until now, and may have ended already; the open
    // process handle still gives their code.
    for (int i = 1; i < kStarters; i += 2)
        EXPECT_EQ(procRegisterHandle_(recs[i].pid, recs[i].hProcess), 0);
    for (int i = 0; i < kStarters; ++i) {
        int status = -1;
        EXPECT_EQ(waitFor(recs[i].pid, &status), recs[i].pid) << i;
        // Child i exits with i + 1, so each status also shows that no two children were mixed up:
        // i = 0 gives 0x100, i = 7 gives 0x800.
        EXPECT_EQ(status, (i + 1) << 8) << i;
    }
    EXPECT_EQ(settledThreadCount(before + 1), before + 1);
}

}  // namespace
