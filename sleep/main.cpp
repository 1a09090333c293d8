// sleep: waits the number of seconds given as its only argument, then ends with status 0.
// It is a program of its own and links nothing of the system's libraries (base/numtext.h is
// inline only).
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <ctime>

#include "base/numtext.h"

namespace qrn {

void sleepUsage() {
    std::fputs("usage: sleep time\n", stderr);
}

namespace {

// Waits the given milliseconds the way the Windows Sleep call does: the whole time passes, a
// signal handled meanwhile does not cut it short.
void sleepMillis(std::uint32_t ms) {
    timespec deadline{};
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += ms / 1000;
    deadline.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
    }
}

}  // namespace

int sleepMain(int argc, char **argv) {
    if (argc != 2) {
        sleepUsage();
        return -1;
    }
    int n = atoiSaturated(argv[1]);  // atoi's reading, saturated at the int range
    if (n <= 0) {
        std::fputs("illegal time value\n", stderr);
        sleepUsage();
        return -1;
    }
    // One wait holds at most 4294967 seconds in its 32-bit millisecond count; longer waits go in
    // chunks so that the whole time passes.
    constexpr std::uint32_t kChunkSeconds = UINT32_MAX / 1000;
    for (std::uint32_t left = static_cast<std::uint32_t>(n); left > 0;) {
        std::uint32_t chunk = left < kChunkSeconds ? left : kChunkSeconds;
        sleepMillis(chunk * 1000u);
        left -= chunk;
    }
    return 0;
}

}  // namespace qrn

int main(int argc, char **argv) {
    return qrn::sleepMain(argc, argv);
}
