// Freezer groups of the kernel watcher's jobs: names, and a kill that runs out of memory.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "plat/watch.h"
#include "tests/support/allocfail.h"

namespace {

using namespace plat::detail;

std::string dirOf(const std::string &procs) {
    return procs.substr(0, procs.rfind('/'));
}

std::string slurp(const std::string &path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

bool gone(pid_t pid) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
        std::string st = slurp("/proc/" + std::to_string(pid) + "/stat");
        auto close = st.rfind(')');
        if (st.empty() || (close != std::string::npos && close + 2 < st.size() &&
                           (st[close + 2] == 'Z' || st[close + 2] == 'X')))
            return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// A job's root in a group of its own with one child of its own; the child's pid is read back.
struct Job {
    pid_t root = -1, child = -1;
    long token = 0;
    std::string procs;

    bool start() {
        if (!freezerMake(&procs, &token)) return false;
        int fds[2];
        if (::pipe(fds) != 0) return false;
        root = ::fork();
        if (root == 0) {
            freezerJoin(procs.c_str());
            pid_t c = ::fork();
            if (c == 0) {
                ::setsid();  // it leaves the root's session: only the group still holds it
                for (;;) ::pause();
            }
            (void)!::write(fds[1], &c, sizeof c);
            for (;;) ::pause();
        }
        ::close(fds[1]);
        freezerFile(token, root);
        bool got = ::read(fds[0], &child, sizeof child) == ssize_t(sizeof child);
        ::close(fds[0]);
        return got;
    }
    ~Job() {
        if (child > 0) ::kill(child, SIGKILL);
        if (root > 0) {
            ::kill(root, SIGKILL);
            ::waitpid(root, nullptr, 0);
            gone(child);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            freezerDrop(root, true);
        }
    }
};

class Freezer : public ::testing::Test {
protected:
    void SetUp() override {
        if (!freezerUsable()) GTEST_SKIP() << "no freezer here";
    }
};

// A name that is taken already (left by an earlier process of this pid, or by a process of
// another pid namespace) is passed over: the job still gets a group of its own.
TEST_F(Freezer, ANameTakenAlreadyIsPassedOver) {
    std::string procs;
    long token = 0;
    ASSERT_TRUE(freezerMake(&procs, &token));
    std::string first = dirOf(procs);
    freezerDrop(token, true);
    // The next names are taken, as another process with this pid would have left them.
    std::string stem = first.substr(0, first.rfind('.') + 1);
    long n = std::stol(first.substr(first.rfind('.') + 1));
    std::vector<std::string> taken;
    for (long k = n + 1; k <= n + 3; ++k) {
        taken.push_back(stem + std::to_string(k));
        ASSERT_EQ(::mkdir(taken.back().c_str(), 0700), 0) << taken.back();
    }
    bool made = freezerMake(&procs, &token);
    if (made) freezerDrop(token, true);
    struct stat st {};
    for (const std::string &t : taken) {
        EXPECT_EQ(::stat(t.c_str(), &st), 0) << t << " was taken from its owner";
        ::rmdir(t.c_str());
    }
    ASSERT_TRUE(made);
    EXPECT_EQ(std::find(taken.begin(), taken.end(), dirOf(procs)), taken.end());
}

// Each allocation of a kill failing in turn: the group is never left frozen, and the kill says
// it was done only when the member it had to end has ended.
TEST_F(Freezer, AKillThatRunsOutOfMemoryLeavesNothingFrozenAndClaimsNoKillItDidNotMake) {
    std::function<bool(long)> none = [](long) { return false; };
    long runs = qrntest::sweepAllocations([&](qrntest::AllocStep &step) {
        Job job;
        ASSERT_TRUE(job.start());
        int got = step.run([&] { return freezerKill(job.root, none); });
        std::string dir = dirOf(job.procs), state = slurp(dir + "/freezer.state");
        bool thawed = state.empty()
                          ? slurp(dir + "/cgroup.events").find("frozen 0") != std::string::npos
                          : state.rfind("THAWED", 0) == 0;
        EXPECT_TRUE(thawed) << "allocation " << step.n() << ": " << state;
        if (!step.failed()) {
            EXPECT_EQ(got, 1);
        }
        if (got == 1) {
            EXPECT_TRUE(gone(job.child)) << "allocation " << step.n();
        }
    });
    EXPECT_GT(runs, 1);
}

}  // namespace
