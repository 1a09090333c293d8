// The suite's one bounded wait: a test that waits for another thread or process to get somewhere
// asks here, so that no wait of the suite lasts past its bound.
#pragma once

#include <chrono>
#include <thread>

namespace qrntest {

// Asks `done` every `step` until it answers true or `timeout` has passed. True when it answered
// true in time; `done` is always asked at least once.
template <class Done>
bool waitUntil(Done &&done, std::chrono::milliseconds timeout,
               std::chrono::milliseconds step = std::chrono::milliseconds(5)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (done()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(step);
    }
}

}  // namespace qrntest
