// The test kit's clock source: the offset and the sleep scale that tests set, consulted by the
// layer through plat/testhooks.h.
#include "plat/testkit/clock.h"

#include <atomic>

#include "plat/testhooks.h"

namespace plat {

namespace {

std::atomic<std::int64_t> g_clockOffset{0};
std::atomic<double> g_sleepScale{1.0};
std::atomic<DWORD> g_lastSleep{0};

std::int64_t offsetSeconds() {
    return g_clockOffset.load(std::memory_order_relaxed);
}

double scaleOf(DWORD ms) {
    g_lastSleep.store(ms, std::memory_order_relaxed);
    return g_sleepScale.load(std::memory_order_relaxed);
}

constexpr detail::ClockSource kSource{offsetSeconds, scaleOf};

// Installed before main, in every program that links the kit.
[[maybe_unused]] const bool g_installed = (detail::installTestSource(&kSource), true);

}  // namespace

namespace test {

void setClockOffset(std::int64_t seconds) {
    g_clockOffset = seconds;
}
std::int64_t clockOffset() {
    return g_clockOffset.load(std::memory_order_relaxed);
}
void setSleepScale(double scale) {
    g_sleepScale = scale;
}
double sleepScale() {
    return g_sleepScale.load(std::memory_order_relaxed);
}
DWORD lastSleepRequest() {
    return g_lastSleep.load(std::memory_order_relaxed);
}

}  // namespace test
}  // namespace plat
