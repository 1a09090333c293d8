/*
 * Error texts are checked as a function of what they are built from: the library's code in
 * qnerrno, the flag qnMasterDown and the thread's Windows last error. Small helpers set these
 * inputs right before a call, and expected system texts are fetched from the platform instead of
 * being written out. The same texts are then followed into log formats, where substLogDirectives
 * replaces a directive and the result must still work as a printf format. The last tests check
 * that threads do not share error cells or text buffers.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "plat/core.h"
#include "plat/msg.h"
#include "plat/test.h"

namespace {

using qrn::qnerrno;

// The last error is set immediately before the call, so that no other step can change it in
// between. The returned string is a copy that later calls cannot overwrite.
std::string text(int code, plat::DWORD lastError = 0, int masterDown = 0) {
    qnerrno = code;
    qrn::qnMasterDown = masterDown;
    plat::SetLastError(lastError);
    return qrn::qn_errortext();
}

// Builds the expected form for a system code: "error 2: " followed by the system's message, or
// just "error 9999" when the system has none.
std::string winText(plat::DWORD code) {
    const char *msg = plat::systemMessageText(code);
    return "error " + std::to_string(code) + (msg ? std::string(": ") + msg : std::string());
}

TEST(ErrorText, EveryCodeOfTheTable) {
    // Codes whose text ends with the text of the last error. The second list holds codes inside
    // the table that have no text and fall back to "Error" and the number.
    const int windowsSet[] = {2, 7, 8, 20, 48, 53, 63, 69, 70, 71, 76, 77, 86, 99};
    const int noText[] = {65, 112, 130, 131};
    for (int code = 0; code < qrn::QN_NERR; ++code) {
        std::string t = text(code, 2);
        bool windows =
            std::find(std::begin(windowsSet), std::end(windowsSet), code) != std::end(windowsSet);
        bool none = std::find(std::begin(noText), std::end(noText), code) != std::end(noText);
        if (none) {
            EXPECT_EQ(t, "Error " + std::to_string(code));
        } else if (windows) {
            EXPECT_NE(t.find(": " + winText(2)), std::string::npos) << code << " " << t;
            // The Windows part starts two characters after the found colon and must reach the end:
            // total length equals position plus 2 plus its own length, so nothing is cut off or
            // appended.
            EXPECT_EQ(t.size(), t.find(": error 2") + 2 + winText(2).size()) << code;
        } else if (code != 136) {
            EXPECT_FALSE(t.empty()) << code;
            // The last error is 2 here too, so its absence shows that these codes do not pick it
            // up. Code 136 is left out because its text is empty.
            EXPECT_EQ(t.find("error 2"), std::string::npos) << code;
        }
    }
}

// Covers the choices that change a text: the master flag alters code 5, and codes 7 and 70 append
// the last error, as a phrase for 10061 but as a number for 10047. The values 151 and -1 lie
// outside the table and give the number instead of reading past it.
TEST(ErrorText, PinnedCodes) {
    struct Row {
        int code;
        plat::DWORD lastError;
        int masterDown;
        const char *want;
    } rows[] = {
        {0, 0, 0, "Error 0"},
        {5, 0, 0, "KOD is down; try later"},
        {5, 0, 1, "Master KOD is down; try later"},
        {7, 10061, 0, "A socket operation has failed: Connection refused"},
        {136, 0, 0, ""},
        {151, 0, 0, "Error 151"},
        {-1, 0, 0, "Error -1"},
        {65, 0, 0, "Error 65"},
        {123, 0, 0,
         "TAV_DISABLE_UNRESOLVABLE_HOST is configured, master will ingore unresolvable host."},
        {150, 0, 0, "No nvidia gpu topology on host"},
        {70, 10047, 0, "A connect sys call failed: winsock error 10047"},
    };
    for (const auto &r : rows) EXPECT_EQ(text(r.code, r.lastError, r.masterDown), r.want) << r.code;
}

TEST(ErrorText, ASecondCallReadsTheSameWindowsText) {
    // Looking up the Windows text must not clear the last error the next call reads.
    plat::SetLastError(5);
    qrn::qnerrno = qrn::QNE_MSG_SYS;
    // Kept as a copy, so the comparison with the second call is between two texts even if both
    // calls return the same buffer.
    const std::string first = qrn::qn_errortext();
    EXPECT_NE(first.find("error 5: "), std::string::npos) << first;
    EXPECT_EQ(qrn::qn_errortext(), first);
    EXPECT_EQ(plat::GetLastError(), 5u);
}

TEST(ErrorText, LongTextsAreCutToTheBuffer) {
    // A text joined to a Windows text stays within the 256-byte buffer.
    std::string t = text(69, 2);
    EXPECT_LE(t.size(), 255u);
    EXPECT_EQ(t, "File operation failed: " + winText(2));
}

// Every text of both tables as bytes: codes 0 to 150 (those of failed system calls joined to
// "error 9999", a Windows number without a system text) and 10000 to 10100, one "code\ttext\n"
// line each, digested with 64-bit FNV-1a. The digest was computed from the designed texts
// independently of this code; a changed byte anywhere changes it.
TEST(ErrorText, BothTablesAsBytes) {
    std::string all;
    for (int code = 0; code < qrn::QN_NERR; ++code)
        all += std::to_string(code) + "\t" + text(code, 9999) + "\n";
    for (plat::DWORD code = 10000; code <= 10100; ++code)
        all += std::to_string(code) + "\t" + qrn::winErrorText(code) + "\n";
    std::uint64_t h = 0xcbf29ce484222325u;
    // The unsigned char keeps bytes above 127 from being sign-extended, and the multiplication is
    // meant to wrap modulo 2 to the 64th, as FNV-1a defines it.
    for (unsigned char c : all) h = (h ^ c) * 0x100000001b3u;
    // The length narrows down a mismatch: if it still holds while the digest differs, bytes were
    // changed but none added or lost overall.
    EXPECT_EQ(all.size(), 8807u);
    EXPECT_EQ(h, 0x9e463ee37f51b258u);
}

TEST(WinErrorText, WindowsAndWinsockCodes) {
    EXPECT_EQ(std::string(qrn::winErrorText(2)), winText(2));
    // Without this check the comparison above could pass on the bare number, because winText also
    // falls back to it when the system has no message.
    EXPECT_NE(plat::systemMessageText(2), nullptr);
    EXPECT_EQ(std::string(qrn::winErrorText(9999)), "error 9999");
    EXPECT_EQ(std::string(qrn::winErrorText(0)), winText(0));
    // A Winsock number without a phrase gets the "winsock error" form, where 9999 gets "error".
    // The largest 32-bit value shows that the number is printed unsigned.
    EXPECT_EQ(std::string(qrn::winErrorText(10047)), "winsock error 10047");
    EXPECT_EQ(std::string(qrn::winErrorText(4294967295u)), "winsock error 4294967295");
    for (int code = 10072; code <= 10090; ++code)
        EXPECT_EQ(std::string(qrn::winErrorText(code)), "winsock error " + std::to_string(code));
    EXPECT_EQ(std::string(qrn::winErrorText(10035)), "Operation would block");
    EXPECT_EQ(std::string(qrn::winErrorText(10093)), "Winsock DLL not initialized");
    EXPECT_EQ(std::string(qrn::winErrorText(10094)), "winsock error 10094");
}

TEST(WinErrorText, ResultIsCutTo127Characters) {
    for (plat::DWORD code = 0; code < 10000; ++code)
        EXPECT_LE(strlen(qrn::winErrorText(code)), 127u);
}

TEST(WinErrorText, FailedLookupGivesTheNumber) {
    // Only the next system lookup is made to fail. The first call falls back to the number and the
    // second has the full text again, so a failure is not remembered.
    plat::test::failNext("FormatMessageA", plat::ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_STREQ(qrn::winErrorText(2), "error 2");
    EXPECT_EQ(std::string(qrn::winErrorText(2)), winText(2));
}

// With a null program name both the name and the ": " after it are left out.
TEST(PrintError, PrefixAndNewline) {
    qnerrno = qrn::QNE_BAD_ARGS;
    testing::internal::CaptureStderr();
    qrn::qn_printerror("vqkill");
    qrn::qn_printerror(nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "vqkill: Bad arguments\nBad arguments\n");
}

std::string subst(const char *format, int err = 0, plat::DWORD last = 0, size_t size = 512) {
    // The buffer is filled with x, so an end of string can only come from the code under test. The
    // result may point into this local buffer, which is why it is copied into a string on return.
    std::string out(size, 'x');
    const char *r = qrn::substLogDirectives(err, last, format, out.data(), size);
    return r;
}

// One directive is replaced and any other is turned into "%%" plus its letter, to be printed
// literally. %m gives way to %M, %N and %k even when it stands first, as "%m then %N" shows. For
// %m, numbers from 100000 up carry a Windows code, so 100002 yields the text of error 2, while
// 99999 is only an unknown errno. A "%%" already in the format is stepped over, so the M in
// "100%%M" is no directive.
TEST(SubstLogDirectives, PrecedenceAndForms) {
    qnerrno = qrn::QNE_BAD_ARGS;
    std::string strerr2 = strerrordesc_np(2);
    struct Row {
        const char *format;
        int err;
        plat::DWORD last;
        std::string want;
    } rows[] = {
        {"plain %s %d", 2, 0, "plain %s %d"},
        {"open: %m", 2, 0, "open: " + strerr2},
        {"%M and %m", 2, 0, "Bad arguments and %%m"},
        {"%m then %N", 2, 10061, "%%m then Connection refused"},
        {"%k, %m", 2, 10061, "Connection refused, %%m"},
        {"%N %k", 0, 10054, "Connection reset by peer %%k"},
        {"x %m", 100002, 0, "x " + winText(2)},
        {"x %m", 100000 + 10061, 0, "x Connection refused"},
        {"x %m", 99999, 0, "x error 99999"},
        {"100%%M done %m", 2, 0, "100%%M done " + strerr2},
        {"%M%M", 0, 0, "Bad arguments%%M"},
    };
    for (const auto &r : rows) EXPECT_EQ(subst(r.format, r.err, r.last), r.want) << r.format;
}

TEST(SubstLogDirectives, UnchangedFormatIsReturnedItself) {
    char out[64];
    const char *f = "no directive %d";
    // This compares pointers: without a directive the caller's own format comes back, so callers
    // must use the returned pointer and not the buffer.
    EXPECT_EQ(qrn::substLogDirectives(0, 0, f, out, sizeof out), f);
}

TEST(SubstLogDirectives, PercentInTheTextDoesNotDisturbTheArguments) {
    // System texts may hold inserts and conversions ("%1", "%s"); they must reach the line as
    // text and leave the caller's arguments alone.
    plat::test::setMessageText(5, "denied %s%n%1 100%");
    char out[512];
    char line[512];
    const char *directives[] = {"%s: %N [%d]", "%s: %k [%d]", "%s: %M [%d]"};
    qnerrno = qrn::QNE_FILE_SYS;
    for (const char *d : directives) {
        const char *f = qrn::substLogDirectives(0, 5, d, out, sizeof out);
        // This is the step a logger would do. Had the %s inside the system text not been doubled,
        // it would take the 42 as a string pointer; doubled, it prints literally and "[%d]" still
        // gets its number.
        snprintf(line, sizeof line, f, "who", 42);
        // d[5] is the letter of the directive, after the five characters "%s: %". Only %M puts the
        // library's own text in front of the Windows text.
        std::string want = std::string("who: ") + (d[5] == 'M' ? "File operation failed: " : "") +
                           "error 5: denied %s%n%1 100% [42]";
        EXPECT_EQ(line, want) << d;
    }
    const char *f = qrn::substLogDirectives(100005, 0, "%s %m %d", out, sizeof out);
    snprintf(line, sizeof line, f, "a", 7);
    EXPECT_STREQ(line, "a error 5: denied %s%n%1 100% 7");
}

TEST(SubstLogDirectives, CutsAtAUnitBoundary) {
    char out[8];
    // The error text alone is longer than the seven characters that fit beside the NUL, so the cut
    // is certain to happen.
    const char *f = qrn::substLogDirectives(2, 0, "%m%-10s", out, sizeof out);
    EXPECT_EQ(f, out);
    EXPECT_LT(strlen(out), sizeof out);
    // Never a lone '%' at the end.
    size_t n = strlen(out), run = 0;
    while (run < n && out[n - 1 - run] == '%') ++run;
    // An even run of percent signs consists of whole "%%" pairs. An odd one would leave printf
    // with a conversion that has no letter.
    EXPECT_EQ(run % 2, 0u);
}

TEST(ErrnoTlsCell, OnePerThread) {
    int *mine = qrn::getErrnoTlsCell();
    ASSERT_NE(mine, nullptr);
    EXPECT_EQ(*mine, 0);
    *mine = 5;
    EXPECT_EQ(qrn::getErrnoTlsCell(), mine);
    int *other = nullptr;
    int otherValue = -1;
    std::thread([&] {
        other = qrn::getErrnoTlsCell();
        otherValue = other ? *other : -1;  // the key's destructor frees it as the thread ends
    }).join();
    // The pointer is only compared, never followed, since the thread has ended. This thread's cell
    // was still allocated when the other one was made, so the two addresses cannot coincide by
    // reuse.
    EXPECT_NE(other, mine);
    EXPECT_EQ(otherValue, 0);
}

}  // namespace

namespace {

TEST(WinErrorText, EachThreadKeepsItsOwnText) {
    // Two threads format different codes over and over; neither ever sees the other's text.
    std::atomic<int> wrong{0};
    // Both codes have no phrase, so each call has to format its number. In a shared buffer the
    // other thread's digits could appear between the call and the comparison. The threads only
    // count mismatches; the check follows after both have been joined.
    auto run = [&wrong](std::uint32_t code) {
        std::string want = "winsock error " + std::to_string(code);
        for (int i = 0; i < 20000; ++i) {
            const char *t = qrn::winErrorText(code);
            if (want != t) ++wrong;
        }
    };
    std::thread a(run, 20001u), b(run, 4000000000u);
    a.join();
    b.join();
    EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
