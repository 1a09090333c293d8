// The counter behind the allocation-failure seam, and the wrappers the test link routes the
// allocation calls through (-Wl,--wrap=<name>: a call of malloc reaches __wrap_malloc, and
// __real_malloc is the C library's, or the sanitizer's, own).
#include "tests/support/allocfail.h"

#include <gtest/gtest.h>

#include <malloc.h>
#include <atomic>
#include <cerrno>
#include <cstddef>

#include <cstdlib>
#include <cstring>
#include <new>

extern "C" {
// The helpers below allocate through these names and not the plain ones, so one operator new asks
// shouldFail once and its memory request is not counted a second time in __wrap_malloc.
void *__real_malloc(std::size_t n);
void *__real_calloc(std::size_t count, std::size_t size);
void *__real_realloc(void *p, std::size_t n);
void *__real_reallocarray(void *p, std::size_t count, std::size_t size);
char *__real_strdup(const char *s);
char *__real_strndup(const char *s, std::size_t n);
void __real_free(void *p);
}

namespace {

// kThisThread restricts counting to threads whose tArmed is set; kAllThreads ignores that flag.
enum Mode : int { kOff = 0, kThisThread = 1, kAllThreads = 2 };

// The switch of the seam. failAllocation stores it last with release and shouldFail loads it first
// with acquire, so a thread that sees the seam armed also sees the target and the reset count.
std::atomic<int> gMode{kOff};
// The 1-based number of the allocation to fail. Zero or less matches no allocation, so the seam
// then only counts.
std::atomic<long> gTarget{0};
std::atomic<long> gCount{0};
// Survives disarming, so the outcome can still be asked for afterwards; only the next
// failAllocation resets it.
std::atomic<bool> gHit{false};
thread_local bool tArmed = false;

// The freed-memory watch: a needle of gNeedleLen bytes (0: off).
char gNeedle[256];
// Doubles as the on switch: gNeedle is filled before a nonzero length is released here, and a scan
// reads the length before it reads the bytes.
std::atomic<std::size_t> gNeedleLen{0};
std::atomic<long> gNeedleHits{0};

// With QRN_TEST_TRACE_NEEDLE set, where each such block is freed is printed (sanitizer
// builds), to find the copy that was not wiped.
extern "C" void __sanitizer_print_stack_trace() __attribute__((weak));

// Counts a block once, however often the needle occurs in it. It has to run before the block is
// released, because afterwards its bytes belong to the allocator.
void scanBeforeFree(void *p) {
    std::size_t len = gNeedleLen.load(std::memory_order_acquire);
    if (len == 0 || p == nullptr) return;
    // The usable size can be larger than the size asked for, so the slack at the end of the block
    // is searched too.
    std::size_t size = malloc_usable_size(p);
    if (size >= len && memmem(p, size, gNeedle, len) != nullptr) {
        gNeedleHits.fetch_add(1, std::memory_order_relaxed);
        // The weak symbol has a null address when no sanitizer runtime is linked in, hence the
        // test before the call.
        if (__sanitizer_print_stack_trace != nullptr && std::getenv("QRN_TEST_TRACE_NEEDLE"))
            __sanitizer_print_stack_trace();
    }
}

// One allocation is about to be made: counts it and says whether it is the one to fail. Makes
// no allocation itself.
bool shouldFail() {
    int mode = gMode.load(std::memory_order_acquire);
    if (mode == kOff || (mode == kThisThread && !tArmed)) return false;
    // fetch_add returns the old value, so adding 1 numbers allocations from 1. With a target of 3,
    // the calls get 1, 2, 3 and the third fails; the fourth gets 4 and goes through, since the
    // test is for equality. Each number is handed out once, so two threads cannot both match.
    long c = gCount.fetch_add(1, std::memory_order_relaxed) + 1;
    long t = gTarget.load(std::memory_order_relaxed);
    if (t > 0 && c == t) {
        gHit.store(true, std::memory_order_relaxed);
        return true;
    }
    return false;
}

void *newOrThrow(std::size_t n) {
    if (shouldFail()) throw std::bad_alloc();
    // operator new must give a non-null pointer even for zero bytes, while malloc(0) may return
    // NULL, which would be mistaken for exhausted memory.
    void *p = __real_malloc(n ? n : 1);
    if (!p) throw std::bad_alloc();
    return p;
}

void *newNoThrow(std::size_t n) noexcept {
    if (shouldFail()) return nullptr;
    return __real_malloc(n ? n : 1);
}

// Serves the four aligned forms of operator new. `nothrow` chooses between nullptr and
// std::bad_alloc, for the injected failure and for a real one alike.
void *newAligned(std::size_t n, std::align_val_t al, bool nothrow) {
    if (shouldFail()) {
        if (nothrow) return nullptr;
        throw std::bad_alloc();
    }
    std::size_t a = static_cast<std::size_t>(al);
    // posix_memalign accepts only multiples of the pointer size: where pointers have 8 bytes, a
    // request for 4 is raised to 8.
    if (a < sizeof(void *)) a = sizeof(void *);
    void *p = nullptr;
    if (posix_memalign(&p, a, n ? n : 1) != 0) p = nullptr;
    if (!p && !nothrow) throw std::bad_alloc();
    return p;
}

}  // namespace

namespace qrntest {

void failAllocation(long n, bool allThreads) {
    // Switched off first, so that allocations starting during the reset are not counted against a
    // half-changed target and count.
    gMode.store(kOff, std::memory_order_release);
    gCount.store(0, std::memory_order_relaxed);
    gTarget.store(n, std::memory_order_relaxed);
    gHit.store(false, std::memory_order_relaxed);
    tArmed = true;
    gMode.store(allThreads ? kAllThreads : kThisThread, std::memory_order_release);
}

// tArmed belongs to the calling thread, so the thread that armed the seam is the one to call this.
bool clearAllocationFault() {
    gMode.store(kOff, std::memory_order_release);
    tArmed = false;
    return gHit.load(std::memory_order_relaxed);
}

void watchFreedFor(const char *needle) {
    // The length goes to zero before the buffer is rewritten, so a free that starts meanwhile
    // skips the search. A needle over 255 bytes is cut, and then its first 255 bytes alone count
    // as a match.
    gNeedleLen.store(0, std::memory_order_release);
    gNeedleHits.store(0, std::memory_order_relaxed);
    if (needle == nullptr) return;
    std::size_t len = std::strlen(needle);
    if (len > sizeof gNeedle - 1) len = sizeof gNeedle - 1;
    std::memcpy(gNeedle, needle, len);
    gNeedleLen.store(len, std::memory_order_release);
}

long freedHoldingNeedle() {
    return gNeedleHits.load(std::memory_order_relaxed);
}

bool allocationFaultHit() {
    return gHit.load(std::memory_order_relaxed);
}

long allocationsCounted() {
    return gCount.load(std::memory_order_relaxed);
}

// For a call with three allocations, runs 1 to 3 each fail one, run 4 reaches no failure and ends
// the loop, and 4 is returned. A body that never calls step.run leaves failed() false, so it ends
// the sweep after one run.
long sweepAllocations(const std::function<void(AllocStep &)> &body, long limit, bool allThreads) {
    long runs = 0;
    for (long n = 1; n <= limit; ++n) {
        AllocStep step(n, allThreads);
        body(step);
        ++runs;
        if (!step.failed() || ::testing::Test::HasFatalFailure()) break;
    }
    return runs;
}

}  // namespace qrntest

extern "C" {

void *__wrap_malloc(std::size_t n) {
    if (shouldFail()) {
        errno = ENOMEM;
        return nullptr;
    }
    return __real_malloc(n);
}

void *__wrap_calloc(std::size_t count, std::size_t size) {
    if (shouldFail()) {
        errno = ENOMEM;
        return nullptr;
    }
    return __real_calloc(count, size);
}

void *__wrap_realloc(void *p, std::size_t n) {
    // realloc(p, 0) frees; it is not an allocation that can fail.
    if (n != 0 && shouldFail()) {
        // p is neither freed nor moved here: as with a real failing realloc, the caller still owns
        // the old block.
        errno = ENOMEM;
        return nullptr;
    }
    return __real_realloc(p, n);
}

void *__wrap_reallocarray(void *p, std::size_t count, std::size_t size) {
    // A request for zero bytes passes through uncounted, as in __wrap_realloc.
    if (count != 0 && size != 0 && shouldFail()) {
        errno = ENOMEM;
        return nullptr;
    }
    return __real_reallocarray(p, count, size);
}

char *__wrap_strdup(const char *s) {
    if (shouldFail()) {
        errno = ENOMEM;
        return nullptr;
    }
    return __real_strdup(s);
}

char *__wrap_strndup(const char *s, std::size_t n) {
    if (shouldFail()) {
        errno = ENOMEM;
        return nullptr;
    }
    return __real_strndup(s, n);
}

void __wrap_free(void *p) {
    scanBeforeFree(p);
    __real_free(p);
}

}  // extern "C"

// These replacements cover the plain, array, nothrow and aligned forms, so that whichever one the
// compiler picks ends in shouldFail.
void *operator new(std::size_t n) {
    return newOrThrow(n);
}
void *operator new[](std::size_t n) {
    return newOrThrow(n);
}
void *operator new(std::size_t n, const std::nothrow_t &) noexcept {
    return newNoThrow(n);
}
void *operator new[](std::size_t n, const std::nothrow_t &) noexcept {
    return newNoThrow(n);
}
void *operator new(std::size_t n, std::align_val_t al) {
    return newAligned(n, al, false);
}
void *operator new[](std::size_t n, std::align_val_t al) {
    return newAligned(n, al, false);
}
void *operator new(std::size_t n, std::align_val_t al, const std::nothrow_t &) noexcept {
    return newAligned(n, al, true);
}
void *operator new[](std::size_t n, std::align_val_t al, const std::nothrow_t &) noexcept {
    return newAligned(n, al, true);
}
// std::free is the wrapped free here, which is how deleted blocks reach scanBeforeFree. It suits
// every form below, because the matching news take their memory from malloc or posix_memalign, and
// both give blocks that free accepts.
void operator delete(void *p) noexcept {
    std::free(p);
}
void operator delete[](void *p) noexcept {
    std::free(p);
}
void operator delete(void *p, std::size_t) noexcept {
    std::free(p);
}
void operator delete[](void *p, std::size_t) noexcept {
    std::free(p);
}
void operator delete(void *p, const std::nothrow_t &) noexcept {
    std::free(p);
}
void operator delete[](void *p, const std::nothrow_t &) noexcept {
    std::free(p);
}
void operator delete(void *p, std::align_val_t) noexcept {
    std::free(p);
}
void operator delete[](void *p, std::align_val_t) noexcept {
    std::free(p);
}
void operator delete(void *p, std::size_t, std::align_val_t) noexcept {
    std::free(p);
}
void operator delete[](void *p, std::size_t, std::align_val_t) noexcept {
    std::free(p);
}
void operator delete(void *p, std::align_val_t, const std::nothrow_t &) noexcept {
    std::free(p);
}
void operator delete[](void *p, std::align_val_t, const std::nothrow_t &) noexcept {
    std::free(p);
}
