#include "plat/test.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace plat {

namespace {

struct Fault {
    std::string call;
    DWORD code;
    int count;
    int skip;
};

std::mutex g_faultLock;
std::vector<Fault> g_faults;
std::atomic<bool> g_anyFault{false};
std::atomic<std::int64_t> g_clockOffset{0};
std::atomic<double> g_sleepScale{1.0};

}  // namespace

bool injectedFault(const char *call, DWORD *code) {
    if (!g_anyFault.load(std::memory_order_relaxed)) return false;
    std::lock_guard<std::mutex> lock(g_faultLock);
    for (auto it = g_faults.begin(); it != g_faults.end(); ++it) {
        if (it->call != call) continue;
        if (it->skip > 0) {
            --it->skip;
            return false;
        }
        *code = it->code;
        if (--it->count <= 0) g_faults.erase(it);
        g_anyFault = !g_faults.empty();
        return true;
    }
    return false;
}

namespace test {

void failNext(const char *call, DWORD code, int count, int skip) {
    std::lock_guard<std::mutex> lock(g_faultLock);
    g_faults.push_back(Fault{call, code, count, skip});
    g_anyFault = true;
}

void clearFaults() {
    std::lock_guard<std::mutex> lock(g_faultLock);
    g_faults.clear();
    g_anyFault = false;
}

void setClockOffset(std::int64_t seconds) { g_clockOffset = seconds; }
std::int64_t clockOffset() { return g_clockOffset.load(std::memory_order_relaxed); }
void setSleepScale(double scale) { g_sleepScale = scale; }
double sleepScale() { return g_sleepScale.load(std::memory_order_relaxed); }

}  // namespace test
}  // namespace plat
