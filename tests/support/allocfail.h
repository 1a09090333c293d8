// The allocation-failure seam of the test builds. Every test binary is linked so that the
// system's calls of malloc, calloc, realloc, reallocarray, strdup and strndup, and every
// operator new of the binary, pass through one counter. Armed, the counter makes the n-th
// allocation fail the way the C library and the C++ runtime fail: NULL with errno ENOMEM, or
// std::bad_alloc (nullptr for the nothrow forms). The shipped programs are linked without it.
//
// Allocations made inside shared libraries (libtirpc, libstdc++'s own internals calling malloc)
// are not counted; operator new is, wherever it is called from.
#pragma once

#include <functional>

namespace qrntest {

// Arms the seam: the `n`-th allocation (1-based) counted from now fails, and only that one.
// By default only allocations of the calling thread count; `allThreads` counts every thread's
// (for calls that hand work to a thread of their own). Re-arming resets the count.
void failAllocation(long n, bool allThreads = false);
// Disarms the seam. Returns whether the armed failure happened.
bool clearAllocationFault();
// Whether the armed failure has happened since the last failAllocation.
bool allocationFaultHit();
// Allocations counted since the last failAllocation (armed or not: failAllocation(0) counts
// without failing anything).
long allocationsCounted();

// Freed-memory watch: while a needle is set, every block freed through free() or operator
// delete is searched for the needle's bytes before it goes back; the count of such blocks is
// kept. A secret that a call leaves in memory it frees shows as a count above zero. The needle
// is copied (at most 255 bytes); NULL stops the watch. Setting a needle resets the count.
void watchFreedFor(const char *needle);
// Blocks freed since watchFreedFor that held the needle.
long freedHoldingNeedle();

// One run of a sweep: `run` arms the seam around the call under test, so that set-up and checks
// outside it allocate freely.
class AllocStep {
public:
    explicit AllocStep(long n, bool allThreads) : n_(n), allThreads_(allThreads) {}
    // The allocation that fails in this run (1-based).
    long n() const { return n_; }
    // Runs `call` with the step's allocation failing; returns what `call` returns.
    template <class F>
    auto run(F &&call) -> decltype(call()) {
        struct Disarm {
            AllocStep *s;
            ~Disarm() { s->hit_ = clearAllocationFault(); }
        } disarm{this};
        failAllocation(n_, allThreads_);
        return call();
    }
    // After run: whether the call reached the failing allocation. A run where it did must show
    // the call's designed memory failure; one where it did not must show the complete result.
    bool failed() const { return hit_; }

private:
    long n_;
    bool allThreads_;
    bool hit_ = false;
};

// Runs `body` once for each allocation of the call under test: in the k-th run the k-th
// allocation fails. `body` sets up, calls step.run(...) once around the call, checks the result
// (the designed failure when step.failed(), the complete result otherwise) and cleans up. The
// sweep ends after the first run whose call reached no failing allocation, after the first run
// that left the test with a fatal failure (an ASSERT in the body, its set-up or its clean-up
// returns only from that function, and later runs would work on what it left half made), or
// after `limit` runs. Returns the number of runs (the call's allocations plus one when the sweep
// ran whole). Leaks are LeakSanitizer's to find when the asan test process exits.
long sweepAllocations(const std::function<void(AllocStep &)> &body, long limit = 100000,
                      bool allThreads = false);

}  // namespace qrntest
