/*
 * Checks error-number translation, the last error, injected faults and the adjustable clock by
 * calling the platform layer directly. No fixture is used, so each test sets the state it depends
 * on.
 */
#include "plat/core.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <thread>

#include "plat/test.h"

namespace {

TEST(PlatCore, ErrnoMapsToWindowsAndWinsockNumbers) {
    // One errno can have two different answers: ENOENT is 2 as a system error and 11001 as a
    // socket error.
    struct Row {
        int err;
        plat::DWORD win;
        int wsa;
    } rows[] = {
        {ENOENT, 2, 11001},          {EACCES, 5, 10013},          {ECONNREFUSED, 10061, 10061},
        {ETIMEDOUT, 10060, 10060},   {ECONNRESET, 10054, 10054},  {EWOULDBLOCK, 10035, 10035},
        {EINPROGRESS, 10036, 10036}, {ENETUNREACH, 1231, 10051},  {EHOSTUNREACH, 1232, 10065},
        {0, 0, 0},
    };
    for (const auto &r : rows) {
        EXPECT_EQ(plat::winErrorFromErrno(r.err), r.win) << r.err;
        EXPECT_EQ(plat::wsaErrorFromErrno(r.err), r.wsa) << r.err;
    }
}

TEST(PlatCore, LastErrorIsPerThreadAndSocketErrorsReachErrno) {
    plat::SetLastError(0);
    EXPECT_EQ(plat::setWsaErrorFromErrno(ECONNREFUSED), 10061);
    EXPECT_EQ(errno, 10061);
    EXPECT_EQ(plat::GetLastError(), 10061u);
    // Starts at 1, so the 0 expected below must have come from the new thread and not from the
    // initial value.
    plat::DWORD other = 1;
    std::thread([&] { other = plat::GetLastError(); }).join();
    EXPECT_EQ(other, 0u);
}

TEST(PlatCore, FailNextSkipsThenFailsCountTimes) {
    plat::DWORD code = 0;
    // Skip one call, then fail two: the first CreateFileA passes, the second and third fail with
    // 53, the fourth passes. The ReadFile call in between uses up nothing.
    plat::test::failNext("CreateFileA", 53, 2, 1);
    EXPECT_FALSE(plat::injectedFault("CreateFileA", &code));
    EXPECT_FALSE(plat::injectedFault("ReadFile", &code));
    EXPECT_TRUE(plat::injectedFault("CreateFileA", &code));
    EXPECT_EQ(code, 53u);
    EXPECT_TRUE(plat::injectedFault("CreateFileA", &code));
    EXPECT_FALSE(plat::injectedFault("CreateFileA", &code));
}

TEST(PlatCore, ClockOffsetAndSleepScale) {
    std::time_t before = plat::timeNow();
    plat::test::setClockOffset(3600);
    EXPECT_GE(plat::timeNow(), before + 3600);
    plat::test::setSleepScale(0.0);
    std::uint64_t t0 = plat::monotonicMillis();
    // At scale 0 a minute's sleep must return within a second.
    plat::Sleep(60000);
    EXPECT_LT(plat::monotonicMillis() - t0, 1000u);
}

}  // namespace
