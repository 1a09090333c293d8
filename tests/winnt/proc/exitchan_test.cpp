// What a child of the stand-in holds and how its 32-bit exit code comes back: a child that
// inherits no handles holds only its standard streams (its descendants too), its code still
// arrives whole, a message from any other process is ignored, and a start that runs out of
// memory fails cleanly.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "plat/proc.h"
#include "plat/test_fixture.h"
#include "tests/support/allocfail.h"
#include "tests/support/files.h"
#include "tests/support/wait.h"
#include "winnt/proc.h"

namespace {

const std::string kChild = std::string(QRN_BUILD_DIR) + "/helpers/child";
constexpr std::chrono::seconds kBound(20);

struct Ended {
    std::string out;
    plat::DWORD code = 0;
};

// Starts cmd without inheritance, its standard output on a pipe made inheritable (so that a
// leak would show), and returns what it printed and its exit code.
Ended runUninherited(const std::string &cmd) {
    Ended r;
    plat::HANDLE rd, wr;
    plat::SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, plat::TRUE};
    EXPECT_TRUE(plat::CreatePipe(&rd, &wr, &sa, 0));
    plat::HANDLE before = plat::GetStdHandle(plat::STD_OUTPUT_HANDLE);
    EXPECT_TRUE(plat::SetStdHandle(plat::STD_OUTPUT_HANDLE, wr));
    plat::STARTUPINFOA si{};
    si.cb = sizeof si;
    plat::PROCESS_INFORMATION pi{};
    std::string line = cmd;
    bool made = plat::CreateProcessA(nullptr, line.data(), nullptr, nullptr, plat::FALSE, 0,
                                     nullptr, nullptr, &si, &pi);
    plat::SetStdHandle(plat::STD_OUTPUT_HANDLE, before);
    plat::CloseHandle(wr);
    EXPECT_TRUE(made) << cmd;
    if (made) {
        r.out = qrntest::readAll(int(rd), kBound);
        EXPECT_EQ(plat::WaitForSingleObject(pi.hProcess, 20000), plat::WAIT_OBJECT_0);
        EXPECT_TRUE(plat::GetExitCodeProcess(pi.hProcess, &r.code));
        plat::CloseHandle(pi.hProcess);
        plat::CloseHandle(pi.hThread);
    }
    plat::CloseHandle(rd);
    return r;
}

TEST(ExitChannel, AChildThatInheritsNothingHoldsOnlyItsStandardStreamsAndItsCodeArrives) {
    Ended r = runUninherited(kChild + " fds 0x12345678");
    EXPECT_EQ(r.out, "0 1 2\n");
    EXPECT_EQ(r.code, 0x12345678u);
}

// A child that is no program of the layer passes nothing of the layer's on to what it starts.
TEST(ExitChannel, TheGrandchildOfAShellHoldsOnlyItsStandardStreams) {
    Ended r = runUninherited("/bin/sh -c \"" + kChild + " fds 0x12345678; exit 3\"");
    EXPECT_EQ(r.out, "0 1 2\n");
    EXPECT_EQ(r.code, 3u);
}

// A descendant that sends a code to the address its parent inherited is not the child: the
// shell's own status counts.
TEST(ExitChannel, ACodeSentByAnotherProcessIsIgnored) {
    Ended r = runUninherited("/bin/sh -c \"" + kChild + " forge 0x12345678; exit 3\"");
    EXPECT_EQ(r.out, "sent\n");
    EXPECT_EQ(r.code, 3u);
}

// Many children ending together each give their own full code.
TEST(ExitChannel, ManyChildrenEndingAtOnceKeepTheirCodes) {
    constexpr int kKids = 64;
    std::vector<plat::PROCESS_INFORMATION> kids(kKids);
    for (int i = 0; i < kKids; ++i) {
        std::string cmd = kChild + " exit " + std::to_string(0x10000 * (i + 1) + 0x100);
        plat::STARTUPINFOA si{};
        si.cb = sizeof si;
        ASSERT_TRUE(plat::CreateProcessA(nullptr, cmd.data(), nullptr, nullptr, plat::FALSE,
                                         plat::CREATE_SUSPENDED, nullptr, nullptr, &si, &kids[i]));
    }
    for (auto &pi : kids) EXPECT_EQ(plat::ResumeThread(pi.hThread), 1u);
    for (int i = 0; i < kKids; ++i) {
        ASSERT_EQ(plat::WaitForSingleObject(kids[i].hProcess, 20000), plat::WAIT_OBJECT_0);
        plat::DWORD code = 0;
        EXPECT_TRUE(plat::GetExitCodeProcess(kids[i].hProcess, &code));
        EXPECT_EQ(code, plat::DWORD(0x10000 * (i + 1) + 0x100)) << i;
        plat::CloseHandle(kids[i].hProcess);
        plat::CloseHandle(kids[i].hThread);
    }
}

// Whatever it holds when it ends, a child's code arrives whole; a failure never reads as success.
TEST(ExitChannel, AChildWithNoDescriptorLeftStillGivesItsCode) {
    Ended r = runUninherited(kChild + " fdfull 0x100");
    EXPECT_EQ(r.code, 0x100u);
}

// A parent that is no program of the layer (here a shell) reads a failing code as a failure.
TEST(ExitChannel, AFailingCodeNeverReadsAsSuccessInTheExitStatus) {
    Ended r = runUninherited("/bin/sh -c \"" + kChild + " exit 0x100; exit $?\"");
    EXPECT_EQ(r.code, 255u);
    r = runUninherited("/bin/sh -c \"" + kChild + " exit 0x1234; exit $?\"");
    EXPECT_EQ(r.code, 0x34u);
}

// An environment block that already names an exit address (copied from some other process)
// does not take the place of the one the layer gives the child.
TEST(ExitChannel, AnExitAddressInTheCallersEnvironmentIsNotTheChilds) {
    std::string cmd = kChild + " exit 0x12345678";
    std::string block = std::string("PLAT_EXITADDR=00001:") + std::to_string(::getpid()) + '\0' +
                        "PLAT_EXITADDR=zz" + '\0' + '\0';
    plat::STARTUPINFOA si{};
    si.cb = sizeof si;
    plat::PROCESS_INFORMATION pi{};
    ASSERT_TRUE(plat::CreateProcessA(nullptr, cmd.data(), nullptr, nullptr, plat::FALSE, 0,
                                     block.data(), nullptr, &si, &pi));
    ASSERT_EQ(plat::WaitForSingleObject(pi.hProcess, 20000), plat::WAIT_OBJECT_0);
    plat::DWORD code = 0;
    EXPECT_TRUE(plat::GetExitCodeProcess(pi.hProcess, &code));
    EXPECT_EQ(code, 0x12345678u);
    plat::CloseHandle(pi.hProcess);
    plat::CloseHandle(pi.hThread);
}

// The first start of a process brings up the thread that reaps its children; that thread must
// be watching from the start, in every fresh process.
TEST(ExitChannel, TheFirstChildOfEveryProcessIsReaped) {
    for (int round = 0; round < 40; ++round) {
        pid_t sub = ::fork();
        ASSERT_GE(sub, 0);
        if (sub == 0) {
            std::string cmd = kChild + " exit 7";
            plat::STARTUPINFOA si{};
            si.cb = sizeof si;
            plat::PROCESS_INFORMATION pi{};
            plat::DWORD code = 0;
            bool ok = plat::CreateProcessA(nullptr, cmd.data(), nullptr, nullptr, plat::FALSE, 0,
                                           nullptr, nullptr, &si, &pi) &&
                      plat::WaitForSingleObject(pi.hProcess, 10000) == plat::WAIT_OBJECT_0 &&
                      plat::GetExitCodeProcess(pi.hProcess, &code) && code == 7;
            std::_Exit(ok ? 0 : 1);
        }
        int st = 0;
        ASSERT_EQ(::waitpid(sub, &st, 0), sub);
        ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "round " << round;
    }
}

// With standard input closed, no pipe end takes its place: 0 is no handle.
TEST(ExitChannel, APipeIsNeverHandleZero) {
    auto pipeWithoutStdin = [] {
        ::close(0);
        plat::HANDLE rd = 0, wr = 0;
        plat::SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, plat::TRUE};
        bool ok = plat::CreatePipe(&rd, &wr, &sa, 0) && rd > 2 && wr > 2;
        std::_Exit(ok && ::fcntl(0, F_GETFD) == -1 ? 0 : 1);
    };
    EXPECT_EXIT(pipeWithoutStdin(), ::testing::ExitedWithCode(0), "");
}

TEST(ExitChannel, AStartThatRunsOutOfMemoryFailsWithNothingLeft) {
    qrntest::sweepAllocations([](qrntest::AllocStep &step) {
        std::string cmd = kChild + " exit 0x12345678";
        plat::STARTUPINFOA si{};
        si.cb = sizeof si;
        plat::PROCESS_INFORMATION pi{};
        plat::BOOL made = step.run([&] {
            return plat::CreateProcessA(nullptr, cmd.data(), nullptr, nullptr, plat::FALSE, 0,
                                        nullptr, nullptr, &si, &pi);
        });
        if (step.failed()) {
            EXPECT_FALSE(made) << step.n();
            EXPECT_EQ(plat::GetLastError(), plat::ERROR_NOT_ENOUGH_MEMORY) << step.n();
            EXPECT_EQ(pi.hProcess, 0) << step.n();
            EXPECT_EQ(pi.dwProcessId, 0u) << step.n();
            return;
        }
        ASSERT_TRUE(made);
        ASSERT_EQ(plat::WaitForSingleObject(pi.hProcess, 20000), plat::WAIT_OBJECT_0);
        plat::DWORD code = 0;
        EXPECT_TRUE(plat::GetExitCodeProcess(pi.hProcess, &code));
        EXPECT_EQ(code, 0x12345678u);
        plat::CloseHandle(pi.hProcess);
        plat::CloseHandle(pi.hThread);
    });
}

class ExitChannelManaged : public plat::test::StateRootTest {
protected:
    static void SetUpTestSuite() { ASSERT_EQ(qrn::procManagerInit_(0), 0); }
};

// Started and reaped through the process manager; rc is procStart_'s result.
void startAndReap(qrntest::AllocStep *step) {
    std::string prog = kChild, mode = "exit", code = "5";
    char *argv[] = {prog.data(), mode.data(), code.data(), nullptr};
    qrn::procRecord rec{};
    auto start = [&] { return qrn::procStart_(argv, nullptr, 0, nullptr, &rec); };
    int rc = step ? step->run(start) : start();
    if (rc != 0) {
        EXPECT_TRUE(step && step->failed()) << rc;
        return;
    }
    int status = -1, got = -1;
    bool ended = qrntest::waitUntil(
        [&] {
            got = qrn::procWaitChld_(rec.pid, &status, nullptr, qrn::PROC_WNOHANG);
            return got != -1 || status != qrn::WAIT_NOT_ENDED;
        },
        kBound);
    EXPECT_TRUE(ended);
    EXPECT_EQ(got, rec.pid);
    EXPECT_EQ(status, 0x500);
}

TEST_F(ExitChannelManaged, AProcessManagerStartThatRunsOutOfMemoryFailsCleanly) {
    startAndReap(nullptr);  // the manager and what it keeps are made once, outside the sweep
    qrntest::sweepAllocations([](qrntest::AllocStep &step) { startAndReap(&step); });
}

}  // namespace
