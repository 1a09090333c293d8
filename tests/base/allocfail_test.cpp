// The allocation-failure seam itself: each kind of allocation fails at its turn and only then,
// a sweep visits every allocation of a call, and the interface guard turns a failed operator new
// into the designed failure.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/nomem.h"
#include "tests/support/allocfail.h"

namespace {

TEST(AllocSeam, EachKindFailsAtItsTurnOnly) {
    using qrntest::AllocStep;
    for (int kind = 0; kind < 6; ++kind) {
        for (long n = 1; n <= 3; ++n) {
            AllocStep step(n, false);
            int failedAt = step.run([&] {
                int at = 0;
                for (int i = 1; i <= 3; ++i) {
                    void *p = nullptr;
                    errno = 0;
                    switch (kind) {
                    case 0: p = std::malloc(16); break;
                    case 1: p = std::calloc(2, 8); break;
                    case 2: p = std::realloc(nullptr, 16); break;
                    case 3: p = strdup("abc"); break;
                    case 4: p = strndup("abcdef", 3); break;
                    case 5:
                        try {
                            char *c = new char[16];
                            // Keeps the optimiser from removing the pair.
                            asm volatile("" : : "r"(c) : "memory");
                            delete[] c;
                            p = std::malloc(1);
                        } catch (const std::bad_alloc &) {
                            p = nullptr;
                            errno = ENOMEM;
                        }
                        break;
                    }
                    if (!p && at == 0) {
                        at = i;
                        EXPECT_EQ(errno, ENOMEM);
                    }
                    std::free(p);
                }
                return at;
            });
            EXPECT_TRUE(step.failed());
            // The malloc after a successful new[] is the next count: only kind 5 makes two per turn.
            if (kind == 5) {
                EXPECT_EQ(failedAt, static_cast<int>((n + 1) / 2)) << "n=" << n;
            } else {
                EXPECT_EQ(failedAt, n) << "kind=" << kind;
            }
        }
    }
}

TEST(AllocSeam, SweepVisitsEveryAllocationAndOtherThreadsAreLeftAlone) {
    std::vector<long> seen;
    long runs = qrntest::sweepAllocations([&](qrntest::AllocStep &step) {
        bool ok = step.run([] {
            return qrn::noThrow(
                [] {
                    std::string a(100, 'a');
                    std::vector<int> v(50);
                    bool other = false;
                    // The thread's own allocation is never the failing one.
                    std::thread([&] {
                        void *p = std::malloc(8);
                        other = p != nullptr;
                        std::free(p);
                    }).join();
                    char *d = strdup("x");
                    bool done = d != nullptr;
                    std::free(d);
                    return done && other;
                },
                [] { return false; });
        });
        seen.push_back(step.n());
        if (!step.failed()) {
            EXPECT_TRUE(ok);
        }
    });
    EXPECT_GE(runs, 4);
    EXPECT_EQ(static_cast<long>(seen.size()), runs);
}

// A run whose body fails fatally (here the set-up for the next run, as when a temporary
// directory cannot be made) ends the sweep: the runs after it would work on what that run left
// half made. The sweep runs in a child, where the failure is the child's own; the child's exit
// code is the number of runs.
void sweepWhoseSetUpFailsOnRun(long failing) {
    long runs = qrntest::sweepAllocations([&](qrntest::AllocStep &step) {
        step.run([] {
            char *a = strdup("a"), *b = strdup("b"), *c = strdup("c");
            bool made = a && b && c;
            std::free(a);
            std::free(b);
            std::free(c);
            return made;
        });
        ASSERT_NE(step.n(), failing) << "the set-up failed";
    });
    std::_Exit(static_cast<int>(runs));
}

TEST(AllocSeam, AFatalFailureEndsTheSweep) {
    EXPECT_EXIT(sweepWhoseSetUpFailsOnRun(2), testing::ExitedWithCode(2), "");
}

TEST(AllocSeam, NoThrowTurnsBadAllocIntoTheDesignedFailure) {
    auto call = [] {
        return qrn::noThrow([] { return static_cast<int>(std::string(1000, 'x').size()); },
                            [] { return -1; });
    };
    long failures = 0;
    qrntest::sweepAllocations([&](qrntest::AllocStep &step) {
        int rc = step.run(call);
        if (step.failed()) {
            EXPECT_EQ(rc, -1);
            ++failures;
        } else {
            EXPECT_EQ(rc, 1000);
        }
    });
    EXPECT_EQ(failures, 1);
}

}  // namespace
