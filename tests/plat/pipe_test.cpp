#include "plat/pipe.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "plat/sec.h"
#include "plat/test_fixture.h"

namespace {

class PlatPipe : public plat::test::StateRootTest {
protected:
    // A listening socket for the pipe, with a queue of `backlog` clients.
    int listenOn(const char *name, int backlog) {
        std::string path = plat::pipeSocketPath(name);
        EXPECT_FALSE(path.empty());
        std::string dir = path.substr(0, path.rfind('/'));
        mkdir(dir.substr(0, dir.rfind('/')).c_str(), 0755);
        mkdir(dir.c_str(), 0755);
        int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
        EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
        EXPECT_EQ(listen(fd, backlog), 0);
        return fd;
    }
};

TEST_F(PlatPipe, NamesAndPaths) {
    EXPECT_EQ(plat::pipeSocketPath("\\\\.\\pipe\\a b"), root().path("pipe/local/a b"));
    EXPECT_EQ(plat::pipeSocketPath("//HostB/PIPE/x\\y"), root().path("pipe/host-hostb/x%5Cy"));
    EXPECT_EQ(plat::pipeSocketPath("\\\\.\\other\\x"), "");
    EXPECT_EQ(plat::pipeSocketPath("c:\\file"), "");
}

TEST_F(PlatPipe, MessagesKeepTheirBoundaries) {
    int srv = listenOn("\\\\.\\pipe\\m", 4);
    plat::HANDLE h = plat::CreateFileA("\\\\.\\pipe\\m", plat::GENERIC_READ | plat::GENERIC_WRITE,
                                       0, nullptr, plat::OPEN_EXISTING, 0, 0);
    ASSERT_NE(h, plat::INVALID_HANDLE_VALUE);
    int c = accept(srv, nullptr, nullptr);
    ASSERT_GE(c, 0);
    char buf[256];
    ssize_t n = recv(c, buf, sizeof buf, 0);
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(buf, 17), "plat-pipe-client\t");
    plat::DWORD done = 0;
    ASSERT_TRUE(plat::WriteFile(h, "req", 3, &done, nullptr));
    EXPECT_EQ(recv(c, buf, sizeof buf, 0), 3);
    ASSERT_EQ(send(c, "0123456789", 10, 0), 10);
    ASSERT_EQ(send(c, "ab", 2, 0), 2);
    EXPECT_FALSE(plat::ReadFile(h, buf, 4, &done, nullptr));
    EXPECT_EQ(plat::GetLastError(), plat::ERROR_MORE_DATA);
    EXPECT_EQ(done, 4u);
    EXPECT_EQ(std::string(buf, 4), "0123");
    ASSERT_TRUE(plat::ReadFile(h, buf, sizeof buf, &done, nullptr));
    EXPECT_EQ(std::string(buf, done), "456789");
    ASSERT_TRUE(plat::ReadFile(h, buf, sizeof buf, &done, nullptr));
    EXPECT_EQ(std::string(buf, done), "ab");
    close(c);
    EXPECT_FALSE(plat::ReadFile(h, buf, sizeof buf, &done, nullptr));
    EXPECT_EQ(plat::GetLastError(), plat::ERROR_BROKEN_PIPE);
    EXPECT_FALSE(plat::WriteFile(h, "x", 1, &done, nullptr));
    EXPECT_EQ(plat::GetLastError(), plat::ERROR_NO_DATA);
    plat::CloseHandle(h);
    close(srv);
}

TEST_F(PlatPipe, AbsentAndBusyPipes) {
    EXPECT_EQ(plat::CreateFileA("\\\\.\\pipe\\none", plat::GENERIC_READ, 0, nullptr,
                                plat::OPEN_EXISTING, 0, 0),
              plat::INVALID_HANDLE_VALUE);
    EXPECT_EQ(plat::GetLastError(), plat::ERROR_FILE_NOT_FOUND);
    EXPECT_FALSE(plat::WaitNamedPipeA("\\\\.\\pipe\\none", 10));
    EXPECT_EQ(plat::GetLastError(), plat::ERROR_FILE_NOT_FOUND);

    // A server that accepts nobody: once its queue is full, clients find it busy and a wait
    // ends with its time-out.
    int srv = listenOn("\\\\.\\pipe\\busy", 0);
    std::vector<plat::HANDLE> held;
    plat::HANDLE h;
    for (int i = 0; i < 8; ++i) {
        h = plat::CreateFileA("\\\\.\\pipe\\busy", plat::GENERIC_READ, 0, nullptr,
                              plat::OPEN_EXISTING, 0, 0);
        if (h == plat::INVALID_HANDLE_VALUE) break;
        held.push_back(h);
    }
    ASSERT_EQ(h, plat::INVALID_HANDLE_VALUE);
    EXPECT_EQ(plat::GetLastError(), plat::ERROR_PIPE_BUSY);
    EXPECT_FALSE(plat::WaitNamedPipeA("\\\\.\\pipe\\busy", 20));
    EXPECT_EQ(plat::GetLastError(), plat::ERROR_SEM_TIMEOUT);
    for (plat::HANDLE x : held) plat::CloseHandle(x);
    close(srv);
    // A socket nobody listens on any more is stale.
    EXPECT_EQ(plat::CreateFileA("\\\\.\\pipe\\busy", plat::GENERIC_READ, 0, nullptr,
                                plat::OPEN_EXISTING, 0, 0),
              plat::INVALID_HANDLE_VALUE);
    EXPECT_EQ(plat::GetLastError(), plat::ERROR_FILE_NOT_FOUND);
}

TEST_F(PlatPipe, PlainFilesThroughTheSameCalls) {
    plat::HANDLE h =
        plat::CreateFileA("c:\\f.txt", plat::GENERIC_WRITE, 0, nullptr, plat::CREATE_NEW, 0, 0);
    ASSERT_NE(h, plat::INVALID_HANDLE_VALUE);
    plat::DWORD done = 0;
    ASSERT_TRUE(plat::WriteFile(h, "hello", 5, &done, nullptr));
    plat::CloseHandle(h);
    EXPECT_EQ(
        plat::CreateFileA("c:\\f.txt", plat::GENERIC_WRITE, 0, nullptr, plat::CREATE_NEW, 0, 0),
        plat::INVALID_HANDLE_VALUE);
    EXPECT_EQ(plat::GetLastError(), plat::ERROR_FILE_EXISTS);
    h = plat::CreateFileA("c:/f.txt", plat::GENERIC_READ, 0, nullptr, plat::OPEN_EXISTING, 0, 0);
    ASSERT_NE(h, plat::INVALID_HANDLE_VALUE);
    char buf[16];
    ASSERT_TRUE(plat::ReadFile(h, buf, sizeof buf, &done, nullptr));
    EXPECT_EQ(std::string(buf, done), "hello");
    plat::CloseHandle(h);
}

}  // namespace

namespace {

// The server side: the no-wait results, the dropped preamble and probe, the client's identity,
// one server per name, and the name going with the handle.
TEST_F(PlatPipe, TheServerSide) {
    const char *name = "\\\\.\\pipe\\srv";
    plat::SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, 0};
    plat::HANDLE s = plat::CreateNamedPipeA(
        name, plat::PIPE_ACCESS_DUPLEX,
        plat::PIPE_TYPE_MESSAGE | plat::PIPE_READMODE_MESSAGE | plat::PIPE_NOWAIT, 255, 64, 64,
        30000, &sa);
    ASSERT_NE(s, plat::INVALID_HANDLE_VALUE);
    EXPECT_EQ(plat::pipeDefaultTimeout(s), 30000u);
    struct stat st {};
    ASSERT_EQ(stat(plat::pipeSocketPath(name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);  // no NULL access list: the owner only
    EXPECT_EQ(plat::CreateNamedPipeA(name, plat::PIPE_ACCESS_DUPLEX, 0, 1, 64, 64, 0, nullptr),
              plat::INVALID_HANDLE_VALUE);
    EXPECT_EQ(plat::GetLastError(), plat::ERROR_PIPE_BUSY);
    EXPECT_EQ(plat::CreateNamedPipeA("\\\\other\\pipe\\x", plat::PIPE_ACCESS_DUPLEX, 0, 1, 64, 64,
                                     0, nullptr),
              plat::INVALID_HANDLE_VALUE);
    EXPECT_EQ(plat::GetLastError(), plat::ERROR_INVALID_PARAMETER);

    EXPECT_FALSE(plat::ConnectNamedPipe(s, nullptr));
    EXPECT_EQ(plat::GetLastError(), plat::ERROR_PIPE_LISTENING);
    char buf[64];
    plat::DWORD n = 0;
    EXPECT_FALSE(plat::ReadFile(s, buf, sizeof buf, &n, nullptr));
    EXPECT_EQ(plat::GetLastError(), plat::ERROR_PIPE_NOT_CONNECTED);
    // The wait's probe is never a client.
    EXPECT_TRUE(plat::WaitNamedPipeA(name, 1000));
    EXPECT_FALSE(plat::ConnectNamedPipe(s, nullptr));
    EXPECT_EQ(plat::GetLastError(), plat::ERROR_PIPE_LISTENING);

    plat::HANDLE c = plat::CreateFileA(name, plat::GENERIC_READ | plat::GENERIC_WRITE, 0, nullptr,
                                       plat::OPEN_EXISTING, 0, 0);
    ASSERT_NE(c, plat::INVALID_HANDLE_VALUE);
    EXPECT_FALSE(plat::ConnectNamedPipe(s, nullptr));
    EXPECT_EQ(plat::GetLastError(), plat::ERROR_PIPE_CONNECTED);
    EXPECT_FALSE(plat::ReadFile(s, buf, sizeof buf, &n, nullptr));  // no wait: nothing yet
    EXPECT_EQ(plat::GetLastError(), plat::ERROR_NO_DATA);
    ASSERT_TRUE(plat::WriteFile(c, "hello", 6, &n, nullptr));
    plat::DWORD avail = 0;
    ASSERT_TRUE(plat::PeekNamedPipe(s, nullptr, 0, nullptr, &avail, nullptr));
    EXPECT_EQ(avail, 6u);
    ASSERT_TRUE(plat::ReadFile(s, buf, sizeof buf, &n, nullptr));
    EXPECT_EQ(std::string(buf, n), std::string("hello", 6));  // the preamble is gone
    ASSERT_TRUE(plat::WriteFile(s, "ok", 3, &n, nullptr));
    ASSERT_TRUE(plat::ReadFile(c, buf, sizeof buf, &n, nullptr));
    EXPECT_STREQ(buf, "ok");
    // The server acts as the client's user, then as itself again.
    ASSERT_TRUE(plat::ImpersonateNamedPipeClient(s));
    char who[256];
    plat::DWORD wn = sizeof who;
    EXPECT_TRUE(plat::GetUserNameA(who, &wn));
    EXPECT_TRUE(plat::RevertToSelf());
    // The client goes: 232 until the server disconnects.
    plat::CloseHandle(c);
    EXPECT_FALSE(plat::ConnectNamedPipe(s, nullptr));
    EXPECT_EQ(plat::GetLastError(), plat::ERROR_NO_DATA);
    EXPECT_TRUE(plat::DisconnectNamedPipe(s));
    EXPECT_FALSE(plat::ImpersonateNamedPipeClient(s));
    EXPECT_EQ(plat::GetLastError(), plat::ERROR_CANNOT_IMPERSONATE);
    EXPECT_FALSE(plat::ConnectNamedPipe(s, nullptr));
    EXPECT_EQ(plat::GetLastError(), plat::ERROR_PIPE_LISTENING);
    // The name goes with the handle.
    EXPECT_TRUE(plat::CloseHandle(s));
    EXPECT_NE(stat(plat::pipeSocketPath(name).c_str(), &st), 0);
    EXPECT_EQ(plat::CreateFileA(name, plat::GENERIC_READ, 0, nullptr, plat::OPEN_EXISTING, 0, 0),
              plat::INVALID_HANDLE_VALUE);
    EXPECT_EQ(plat::GetLastError(), plat::ERROR_FILE_NOT_FOUND);
}

}  // namespace

namespace {

using Clock = std::chrono::steady_clock;

plat::HANDLE openClient(const char *name) {
    return plat::CreateFileA(name, plat::GENERIC_READ | plat::GENERIC_WRITE, 0, nullptr,
                             plat::OPEN_EXISTING, 0, 0);
}

plat::HANDLE oneInstanceServer(const char *name, plat::DWORD maxInstances = 1) {
    return plat::CreateNamedPipeA(
        name, plat::PIPE_ACCESS_DUPLEX,
        plat::PIPE_TYPE_MESSAGE | plat::PIPE_READMODE_MESSAGE | plat::PIPE_NOWAIT, maxInstances, 64,
        64, 0, nullptr);
}

int openDescriptors() {
    int n = 0;
    DIR *d = opendir("/proc/self/fd");
    if (d == nullptr) return -1;
    while (readdir(d) != nullptr) ++n;
    closedir(d);
    return n;
}

// Twenty clients at once against one instance: one is connected, the others are told busy at
// once rather than queued behind it; once the served one is gone the next one gets in.
TEST_F(PlatPipe, ClientsOfATakenInstanceAreToldBusyAtOnce) {
    const char *name = "\\\\.\\pipe\\one";
    plat::HANDLE s = oneInstanceServer(name);
    ASSERT_NE(s, plat::INVALID_HANDLE_VALUE);
    constexpr int kClients = 20;
    std::atomic<int> ready{0};
    std::vector<std::future<std::pair<plat::HANDLE, plat::DWORD>>> clients;
    for (int i = 0; i < kClients; ++i)
        clients.push_back(std::async(std::launch::async, [&] {
            ++ready;
            while (ready.load() < kClients) std::this_thread::yield();
            plat::HANDLE h = openClient(name);
            return std::make_pair(h, plat::GetLastError());
        }));
    std::vector<plat::HANDLE> connected;
    int busy = 0;
    for (auto &c : clients) {
        ASSERT_EQ(c.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        auto [h, error] = c.get();
        if (h != plat::INVALID_HANDLE_VALUE)
            connected.push_back(h);
        else if (error == plat::ERROR_PIPE_BUSY)
            ++busy;
    }
    ASSERT_EQ(connected.size(), 1u);
    EXPECT_EQ(busy, kClients - 1);
    // The server takes the one that got in; the others never reach it.
    EXPECT_FALSE(plat::ConnectNamedPipe(s, nullptr));
    EXPECT_EQ(plat::GetLastError(), plat::ERROR_PIPE_CONNECTED);
    plat::DWORD n = 0;
    ASSERT_TRUE(plat::WriteFile(connected[0], "hi", 2, &n, nullptr));
    char buf[16];
    ASSERT_TRUE(plat::ReadFile(s, buf, sizeof buf, &n, nullptr));
    EXPECT_EQ(std::string(buf, n), "hi");
    // Still busy while it is connected, and a wait ends with its time-out.
    EXPECT_EQ(openClient(name), plat::INVALID_HANDLE_VALUE);
    EXPECT_EQ(plat::GetLastError(), plat::ERROR_PIPE_BUSY);
    EXPECT_FALSE(plat::WaitNamedPipeA(name, 30));
    EXPECT_EQ(plat::GetLastError(), plat::ERROR_SEM_TIMEOUT);
    plat::CloseHandle(connected[0]);
    EXPECT_FALSE(plat::ConnectNamedPipe(s, nullptr));
    EXPECT_EQ(plat::GetLastError(), plat::ERROR_NO_DATA);
    EXPECT_TRUE(plat::DisconnectNamedPipe(s));
    plat::HANDLE next = openClient(name);
    ASSERT_NE(next, plat::INVALID_HANDLE_VALUE);
    EXPECT_FALSE(plat::ConnectNamedPipe(s, nullptr));
    EXPECT_EQ(plat::GetLastError(), plat::ERROR_PIPE_CONNECTED);
    plat::CloseHandle(next);
    plat::CloseHandle(s);
}

// A wait returns when the instance is given back, and its look takes nothing: the server
// still finds no client and the next client gets in.
TEST_F(PlatPipe, AWaitEndsWhenTheInstanceIsFree) {
    const char *name = "\\\\.\\pipe\\wait";
    plat::HANDLE s = oneInstanceServer(name);
    ASSERT_NE(s, plat::INVALID_HANDLE_VALUE);
    plat::HANDLE c = openClient(name);
    ASSERT_NE(c, plat::INVALID_HANDLE_VALUE);
    EXPECT_FALSE(plat::ConnectNamedPipe(s, nullptr));
    EXPECT_EQ(plat::GetLastError(), plat::ERROR_PIPE_CONNECTED);
    auto t0 = Clock::now();
    auto waiter = std::async(std::launch::async, [&] { return plat::WaitNamedPipeA(name, 10000); });
    EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    EXPECT_TRUE(plat::DisconnectNamedPipe(s));
    ASSERT_EQ(waiter.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_TRUE(waiter.get());
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(5));
    plat::CloseHandle(c);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(plat::WaitNamedPipeA(name, 1000));
    EXPECT_FALSE(plat::ConnectNamedPipe(s, nullptr));
    EXPECT_EQ(plat::GetLastError(), plat::ERROR_PIPE_LISTENING);
    c = openClient(name);
    ASSERT_NE(c, plat::INVALID_HANDLE_VALUE);
    plat::CloseHandle(c);
    plat::CloseHandle(s);
    EXPECT_FALSE(plat::WaitNamedPipeA(name, 10));
    EXPECT_EQ(plat::GetLastError(), plat::ERROR_FILE_NOT_FOUND);
}

// Two server processes of one name, one instance each: two clients get in, a third is told
// busy, and the name allows no third instance. An instance whose process died is free again.
TEST_F(PlatPipe, InstancesCountAcrossServerProcesses) {
    const char *name = "\\\\.\\pipe\\two";
    int up[2], quit[2];
    ASSERT_EQ(pipe(up), 0);
    ASSERT_EQ(pipe(quit), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(up[0]);
        close(quit[1]);
        char ok = oneInstanceServer(name, 2) != plat::INVALID_HANDLE_VALUE ? 'y' : 'n';
        (void)!write(up[1], &ok, 1);
        char b;
        (void)!read(quit[0], &b, 1);
        _exit(0);
    }
    close(up[1]);
    close(quit[0]);
    char ok = 0;
    ASSERT_EQ(read(up[0], &ok, 1), 1);
    ASSERT_EQ(ok, 'y');
    plat::HANDLE s = oneInstanceServer(name, 2);
    ASSERT_NE(s, plat::INVALID_HANDLE_VALUE);
    EXPECT_EQ(oneInstanceServer(name, 2), plat::INVALID_HANDLE_VALUE);
    EXPECT_EQ(plat::GetLastError(), plat::ERROR_PIPE_BUSY);
    plat::HANDLE a = openClient(name), b = openClient(name);
    EXPECT_NE(a, plat::INVALID_HANDLE_VALUE);
    EXPECT_NE(b, plat::INVALID_HANDLE_VALUE);
    EXPECT_EQ(openClient(name), plat::INVALID_HANDLE_VALUE);
    EXPECT_EQ(plat::GetLastError(), plat::ERROR_PIPE_BUSY);
    // This process's instance has one of them.
    EXPECT_FALSE(plat::ConnectNamedPipe(s, nullptr));
    EXPECT_EQ(plat::GetLastError(), plat::ERROR_PIPE_CONNECTED);
    close(quit[1]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    close(up[0]);
    plat::CloseHandle(a);
    plat::CloseHandle(b);
    // The dead process's instance (and its client's hold) went with it: a new one takes its place.
    plat::HANDLE again = oneInstanceServer(name, 2);
    ASSERT_NE(again, plat::INVALID_HANDLE_VALUE);
    plat::HANDLE c = openClient(name);
    EXPECT_NE(c, plat::INVALID_HANDLE_VALUE);
    plat::CloseHandle(c);
    plat::CloseHandle(again);
    plat::CloseHandle(s);
}

// Thousands of connections, busy answers and waits leave the process's descriptors as they
// were.
TEST_F(PlatPipe, DescriptorsStayFlatOverManyConnections) {
    const char *name = "\\\\.\\pipe\\flat";
    plat::HANDLE s = oneInstanceServer(name);
    ASSERT_NE(s, plat::INVALID_HANDLE_VALUE);
    int before = openDescriptors();
    for (int i = 0; i < 3000; ++i) {
        plat::HANDLE c = openClient(name);
        ASSERT_NE(c, plat::INVALID_HANDLE_VALUE) << i;
        ASSERT_EQ(openClient(name), plat::INVALID_HANDLE_VALUE);
        if (i % 100 == 0) {
            ASSERT_FALSE(plat::WaitNamedPipeA(name, 1));
        }
        ASSERT_FALSE(plat::ConnectNamedPipe(s, nullptr));
        ASSERT_EQ(plat::GetLastError(), plat::ERROR_PIPE_CONNECTED);
        plat::CloseHandle(c);
        ASSERT_TRUE(plat::DisconnectNamedPipe(s));
        ASSERT_TRUE(plat::WaitNamedPipeA(name, 1000));
    }
    EXPECT_EQ(openDescriptors(), before);
    plat::CloseHandle(s);
    // The last instance takes the name's table with it.
    struct stat st {};
    EXPECT_NE(lstat((plat::pipeSocketPath(name) + "%+").c_str(), &st), 0);
}

}  // namespace

namespace {

// One byte from the other process, or 0 when none comes within the bound.
char readWithin(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    char c = 0;
    if (poll(&p, 1, ms) != 1 || read(fd, &c, 1) != 1) return 0;
    return c;
}

// A pipe open to every user has a table every user may lock. One that holds its bytes for
// ever must not wedge the server: closing an instance returns at once, and adding one gives
// busy within a bound rather than waiting for the holder.
TEST_F(PlatPipe, AForeignLockOnTheTableNeverWedgesTheServer) {
    const char *name = "\\\\.\\pipe\\wedge";
    int up[2], go[2];
    ASSERT_EQ(pipe(up), 0);
    ASSERT_EQ(pipe(go), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(up[0]);
        close(go[1]);
        plat::HANDLE s = oneInstanceServer(name);
        char r = s != plat::INVALID_HANDLE_VALUE ? 'y' : 'n';
        (void)!write(up[1], &r, 1);
        char b;
        if (read(go[0], &b, 1) != 1) _exit(1);
        plat::CloseHandle(s);
        r = 'c';
        (void)!write(up[1], &r, 1);
        s = oneInstanceServer(name);
        r = s != plat::INVALID_HANDLE_VALUE                 ? 'y'
            : plat::GetLastError() == plat::ERROR_PIPE_BUSY ? 'b'
                                                            : 'n';
        (void)!write(up[1], &r, 1);
        if (read(go[0], &b, 1) != 1) _exit(1);
        s = oneInstanceServer(name);
        r = s != plat::INVALID_HANDLE_VALUE ? 'y' : 'n';
        (void)!write(up[1], &r, 1);
        _exit(0);
    }
    close(up[1]);
    close(go[0]);
    EXPECT_EQ(readWithin(up[0], 10000), 'y');
    // Another user's process takes every byte of the table it can.
    int t = open((plat::pipeSocketPath(name) + "%+").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(t, 0);
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = 256;
    fl.l_len = 0;
    ASSERT_EQ(fcntl(t, F_OFD_SETLK, &fl), 0);
    (void)!write(go[1], "g", 1);
    EXPECT_EQ(readWithin(up[0], 3000), 'c');
    EXPECT_EQ(readWithin(up[0], 10000), 'b');
    close(t);
    (void)!write(go[1], "g", 1);
    EXPECT_EQ(readWithin(up[0], 10000), 'y');
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    close(up[0]);
    close(go[1]);
}

}  // namespace
