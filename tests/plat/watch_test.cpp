// The process watcher device, the debug interface and thread message queues of the layer.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "plat/pipe.h"
#include "plat/proc.h"
#include "plat/test_fixture.h"
#include "plat/watch.h"

namespace {

using namespace plat;

// The helper program whose first argument chooses what it does, such as "sleep", "crash" or
// "family".
const std::string kChild = std::string(QRN_BUILD_DIR) + "/helpers/child";

// Adds opts after whatever var already holds, so that settings from the outer environment survive:
// "a=1" and "b=2" give "a=1:b=2". If var is unset or empty, the result is opts alone.
void appendOption(const char *var, const char *opts) {
    const char *old = std::getenv(var);
    std::string v = old && *old ? std::string(old) + ":" + opts : opts;
    setenv(var, v.c_str(), 1);
}

class Watch : public test::StateRootTest {
protected:
    // Runs once before the first test of the suite. The children inherit these variables, so they
    // must be in place before any child is started; this process's own sanitizer read its options
    // at startup.
    static void SetUpTestSuite() {
        // A traced child must not trace itself for leaks nor catch its faults for a report.
        appendOption("ASAN_OPTIONS", "detect_leaks=0:handle_segv=0");
        appendOption("TSAN_OPTIONS", "handle_segv=0");
    }
    // Runs after a failed test too, so the device cannot stay switched on for a later test that
    // expects it to be absent.
    void TearDown() override {
        test::setKxwPresent(false);
        StateRootTest::TearDown();
    }
    // Starts the helper with args and returns its handles and ids; the caller has to pass the
    // result to close(). Handle inheritance is on, which is what lets the child write to out. A
    // failed start is recorded as a test failure, but the caller still gets a zeroed structure.
    PROCESS_INFORMATION start(const std::string &args, DWORD flags = 0, HANDLE out = 0) {
        STARTUPINFOA si{};
        si.cb = sizeof si;
        if (out) {
            si.dwFlags = STARTF_USESTDHANDLES;
            si.hStdOutput = out;
            // With STARTF_USESTDHANDLES the child takes its standard handles from this structure,
            // so error output has to be named as well; it goes to this process's own descriptor 2.
            si.hStdError = 2;
        }
        PROCESS_INFORMATION pi{};
        // CreateProcessA wants a command line it may write to, hence a local string and not a
        // constant one.
        std::string cmd = kChild + " " + args;
        EXPECT_TRUE(CreateProcessA(nullptr, cmd.data(), nullptr, nullptr, TRUE, flags, nullptr,
                                   nullptr, &si, &pi));
        return pi;
    }
    static void close(PROCESS_INFORMATION &pi) {
        CloseHandle(pi.hProcess);
        CloseHandle(pi.hThread);
    }
};

// One record as the device writes it: four 32-bit values, 16 bytes in all, so the layout must not
// change. In a process record id is the process; in a thread record pid is the owning process and
// id the thread. isCreate is 1 for a start and 0 for an end.
struct Rec {
    std::uint32_t isProcess, pid, id, isCreate;
};

TEST_F(Watch, TheDeviceIsThereOnlyWhenSwitchedOn) {
    EXPECT_EQ(
        CreateFileA("\\\\.\\kxw", GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, 0),
        INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    test::setKxwPresent(true);
    // The name is found whatever its case: it is switched on once and opened here in capitals.
    HANDLE dev =
        CreateFileA("\\\\.\\KXW", GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, 0);
    ASSERT_NE(dev, INVALID_HANDLE_VALUE);
    // Four bytes are too few for a registration, and the second call uses a control code the
    // device does not take. Both must fail with the same error.
    char small[4] = {};
    DWORD bytes = 0;
    EXPECT_FALSE(
        DeviceIoControl(dev, IOCTL_KXW_REGISTER, small, sizeof small, nullptr, 0, &bytes, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_FALSE(DeviceIoControl(dev, 0x12E000, small, sizeof small, nullptr, 0, &bytes, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    CloseHandle(dev);
}

TEST_F(Watch, ARegisteredProcessHearsOfItsChildrenAndTheirEnds) {
    test::setKxwPresent(true);
    HANDLE dev = CreateFileA("\\\\.\\kxw", GENERIC_READ | GENERIC_WRITE, 3, nullptr, OPEN_EXISTING,
                             FILE_FLAG_OVERLAPPED, 0);
    ASSERT_NE(dev, INVALID_HANDLE_VALUE);
    std::uint32_t me = GetCurrentProcessId();
    // The registration is the process id in 4 bytes, then the event name in 16-bit units: 4 + 2 *
    // 256 = 516. Character i goes to byte 4 + 2 * i, so the first is at 4 and the second at 6. The
    // zero fill supplies the high bytes and the terminator.
    unsigned char reg[516] = {};
    std::memcpy(reg, &me, 4);
    std::string name = "Global\\kxw_ntfy_" + std::to_string(me);
    for (std::size_t i = 0; i < name.size(); ++i) reg[4 + 2 * i] = (unsigned char)name[i];
    OVERLAPPED ov{};
    DWORD bytes = 7;
    EXPECT_FALSE(
        DeviceIoControl(dev, IOCTL_KXW_REGISTER, reg, sizeof reg, nullptr, 0, &bytes, &ov));
    EXPECT_EQ(GetLastError(), ERROR_IO_PENDING);
    // ov names no event of its own, so the device handle itself is signalled when the pending
    // request completes.
    EXPECT_EQ(WaitForSingleObject(dev, 1000), WAIT_OBJECT_0);
    EXPECT_TRUE(GetOverlappedResult(dev, &ov, &bytes, TRUE));
    // The event exists because of the registration; nothing in this test creates it.
    HANDLE note = OpenEventA(SYNCHRONIZE, FALSE, name.c_str());
    ASSERT_NE(note, 0);

    PROCESS_INFORMATION pi = start("sleep 100");
    std::uint32_t child = pi.dwProcessId;
    std::vector<Rec> got;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    bool ended = false;
    while (!ended && std::chrono::steady_clock::now() < deadline) {
        if (WaitForSingleObject(note, 100) != WAIT_OBJECT_0) continue;
        // The event says only that records are waiting, not how many. The queue is therefore read
        // until an answer of 0 bytes; stopping after one record could leave others behind.
        for (;;) {
            Rec r{};
            OVERLAPPED q{};
            // The direct result is ignored because the request may finish later;
            // GetOverlappedResult waits for it and gives the byte count.
            DeviceIoControl(dev, IOCTL_KXW_GET_EVENT, &me, 4, &r, sizeof r, &bytes, &q);
            ASSERT_TRUE(GetOverlappedResult(dev, &q, &bytes, TRUE));
            if (bytes == 0) break;
            ASSERT_EQ(bytes, 16u);
            if (r.pid == me) continue;  // this process's own threads
            got.push_back(r);
            ended |= r.isProcess == 1 && r.id == child && r.isCreate == 0;
        }
    }
    ASSERT_TRUE(ended);
    // Its creation and its thread's come at once, then the thread's end and its own.
    ASSERT_GE(got.size(), 4u);
    EXPECT_EQ(got[0].isProcess, 1u);
    EXPECT_EQ(got[0].id, child);
    EXPECT_EQ(got[0].isCreate, 1u);
    EXPECT_EQ(got[1].isProcess, 0u);
    EXPECT_EQ(got[1].pid, child);
    // A process's first thread has the process id as its own id, as on Linux.
    EXPECT_EQ(got[1].id, child);
    EXPECT_EQ(got[1].isCreate, 1u);
    // The ends are checked from the back, since records of further threads may lie in between.
    EXPECT_EQ(got.back().isProcess, 1u);
    EXPECT_EQ(got.back().isCreate, 0u);
    EXPECT_EQ(got[got.size() - 2].isProcess, 0u);
    EXPECT_EQ(got[got.size() - 2].isCreate, 0u);
    // Nothing left: the event is clear.
    EXPECT_EQ(WaitForSingleObject(note, 0), WAIT_TIMEOUT);
    close(pi);
    CloseHandle(note);
    CloseHandle(dev);
    // The registration went with the device.
    EXPECT_EQ(OpenEventA(SYNCHRONIZE, FALSE, name.c_str()), 0);
}

// The debug events of one debuggee until its process exits, continuing each as `decide` says.
std::vector<DEBUG_EVENT> follow(DWORD (*decide)(const DEBUG_EVENT &)) {
    std::vector<DEBUG_EVENT> out;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        DEBUG_EVENT ev;
        // False here means that no event came within 100 ms. The short wait lets the loop look at
        // its deadline again.
        if (!WaitForDebugEvent(&ev, 100)) continue;
        out.push_back(ev);
        // This event brings three handles, which are closed here. The copy already stored in out
        // keeps their old values, so callers may use its codes and ids but not these handles.
        if (ev.dwDebugEventCode == CREATE_PROCESS_DEBUG_EVENT) {
            CloseHandle(ev.u.CreateProcessInfo.hFile);
            CloseHandle(ev.u.CreateProcessInfo.hProcess);
            CloseHandle(ev.u.CreateProcessInfo.hThread);
        }
        // The debuggee stands still until its event is continued, so the exit event is continued
        // too before the loop ends.
        ContinueDebugEvent(ev.dwProcessId, ev.dwThreadId, decide(ev));
        if (ev.dwDebugEventCode == EXIT_PROCESS_DEBUG_EVENT) break;
    }
    return out;
}

TEST_F(Watch, AnUncaughtFaultHasAFirstAndALastChance) {
    PROCESS_INFORMATION pi = start("crash segv", DEBUG_PROCESS);
    // Answering "not handled" passes the fault on to the program. It has no handler, so the fault
    // comes back as a last chance and then ends the process, with the exception code as its exit
    // code.
    auto evs = follow([](const DEBUG_EVENT &) { return DBG_EXCEPTION_NOT_HANDLED; });
    ASSERT_GE(evs.size(), 4u);
    EXPECT_EQ(evs.front().dwDebugEventCode, CREATE_PROCESS_DEBUG_EVENT);
    EXPECT_EQ(evs.front().dwProcessId, pi.dwProcessId);
    int first = 0, last = 0;
    for (auto &e : evs)
        if (e.dwDebugEventCode == EXCEPTION_DEBUG_EVENT) {
            EXPECT_EQ(e.u.Exception.ExceptionRecord.ExceptionCode, 0xC0000005u);
            (e.u.Exception.dwFirstChance ? first : last)++;
        }
    EXPECT_EQ(first, 1);
    EXPECT_EQ(last, 1);
    EXPECT_EQ(evs.back().dwDebugEventCode, EXIT_PROCESS_DEBUG_EVENT);
    EXPECT_EQ(evs.back().u.ExitProcess.dwExitCode, 0xC0000005u);
    close(pi);
}

TEST_F(Watch, ACaughtFaultGoesToItsHandlerWithoutALastChance) {
    PROCESS_INFORMATION pi = start("catchsegv", DEBUG_PROCESS);
    // The answer is the same as for the uncaught fault, but here the child's handler takes it
    // after the first chance. So there is one exception event, and the exit code is 7 and not the
    // exception code.
    auto evs = follow([](const DEBUG_EVENT &) { return DBG_EXCEPTION_NOT_HANDLED; });
    int exceptions = 0;
    for (auto &e : evs) exceptions += e.dwDebugEventCode == EXCEPTION_DEBUG_EVENT;
    EXPECT_EQ(exceptions, 1);
    ASSERT_FALSE(evs.empty());
    EXPECT_EQ(evs.back().u.ExitProcess.dwExitCode, 7u);
    close(pi);
}

TEST_F(Watch, ForksAndThreadsOfADebuggeeAreReported) {
    PROCESS_INFORMATION pi = start("family 100", DEBUG_PROCESS);
    std::vector<DEBUG_EVENT> evs;
    // Counts the debuggees still running. It starts at 1 for the process started above, whose own
    // creation event is therefore not added; a fork makes it 2, and the two exits bring it to 0.
    int processes = 1;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (processes > 0 && std::chrono::steady_clock::now() < deadline) {
        DEBUG_EVENT ev;
        if (!WaitForDebugEvent(&ev, 100)) continue;
        evs.push_back(ev);
        if (ev.dwDebugEventCode == CREATE_PROCESS_DEBUG_EVENT) {
            if (ev.dwProcessId != pi.dwProcessId) ++processes;
            CloseHandle(ev.u.CreateProcessInfo.hFile);
            CloseHandle(ev.u.CreateProcessInfo.hProcess);
            CloseHandle(ev.u.CreateProcessInfo.hThread);
        }
        // A new thread's event also carries a handle that has to be closed here.
        if (ev.dwDebugEventCode == CREATE_THREAD_DEBUG_EVENT)
            CloseHandle(ev.u.CreateThread.hThread);
        if (ev.dwDebugEventCode == EXIT_PROCESS_DEBUG_EVENT) --processes;
        ContinueDebugEvent(ev.dwProcessId, ev.dwThreadId, DBG_CONTINUE);
    }
    EXPECT_EQ(processes, 0);
    int threads = 0, threadExits = 0, children = 0;
    for (auto &e : evs) {
        threads += e.dwDebugEventCode == CREATE_THREAD_DEBUG_EVENT;
        threadExits += e.dwDebugEventCode == EXIT_THREAD_DEBUG_EVENT;
        children +=
            e.dwDebugEventCode == CREATE_PROCESS_DEBUG_EVENT && e.dwProcessId != pi.dwProcessId;
    }
    EXPECT_GE(threads, 2);
    EXPECT_EQ(threads, threadExits);
    EXPECT_EQ(children, 1);
    // Nothing more to wait for.
    DEBUG_EVENT ev;
    EXPECT_FALSE(WaitForDebugEvent(&ev, 10));
    close(pi);
}

TEST_F(Watch, MessageIdsAreSharedAndQueuesBelongToThreadsThatAskForThem) {
    UINT id = RegisterWindowMessageA("SIGINT");
    EXPECT_GE(id, 0xC000u);
    // Names that differ only in case share one id.
    EXPECT_EQ(RegisterWindowMessageA("sigint"), id);
    EXPECT_NE(RegisterWindowMessageA("SIGTERM"), id);
    HANDLE rd, wr;
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    ASSERT_TRUE(CreatePipe(&rd, &wr, &sa, 0));
    // The security attributes make both ends inheritable, but the child should get only the write
    // end.
    SetHandleInformation(rd, HANDLE_FLAG_INHERIT, 0);
    PROCESS_INFORMATION pi = start("atom SIGINT", 0, wr);
    // This copy of the write end must go, or the read below could wait for ever if the child wrote
    // nothing.
    CloseHandle(wr);
    // Waiting for the exit before reading works because the child's short output fits in the
    // pipe's buffer.
    EXPECT_EQ(WaitForSingleObject(pi.hProcess, 20000), WAIT_OBJECT_0);
    char buf[32] = {};
    EXPECT_GT(::read(int(rd), buf, sizeof buf - 1), 0);
    // The child prints the id it got for the same name, so equal numbers show that ids are shared
    // between processes.
    EXPECT_EQ(std::strtoul(buf, nullptr, 10), id);
    CloseHandle(rd);
    close(pi);

    DWORD tid = 0;
    std::thread other([&] { tid = GetCurrentThreadId(); });
    other.join();
    EXPECT_FALSE(PostThreadMessageA(GetCurrentThreadId(), id, 1, 2));  // no queue yet
    EXPECT_EQ(GetLastError(), ERROR_INVALID_THREAD_ID);
    MSG msg;
    // Finds no message, but asking gives this thread its queue, so the same post that failed above
    // now succeeds.
    EXPECT_FALSE(PeekMessageA(&msg, 0, 0, 0, PM_NOREMOVE));
    EXPECT_TRUE(PostThreadMessageA(GetCurrentThreadId(), id, 1, 2));
    EXPECT_TRUE(PostThreadMessageA(GetCurrentThreadId(), WM_QUIT, 0, 0));
    ASSERT_EQ(GetMessageA(&msg, 0, 0, 0), TRUE);
    EXPECT_EQ(msg.message, id);
    EXPECT_EQ(msg.wParam, 1u);
    EXPECT_EQ(msg.lParam, 2);
    // WM_QUIT was posted second and so comes second; GetMessageA returns FALSE for it, which is
    // what ends a message loop.
    EXPECT_EQ(GetMessageA(&msg, 0, 0, 0), FALSE);
    EXPECT_FALSE(PostThreadMessageA(tid, id, 0, 0));  // a thread that is gone
    EXPECT_EQ(GetLastError(), ERROR_INVALID_THREAD_ID);
}

}  // namespace
