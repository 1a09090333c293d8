// Test kit for the end-to-end cases: runs the real vqkill binary against test brokers with a
// configuration in a fresh temporary directory. Every wait is bounded.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

extern char **environ;

namespace e2e {

struct Outcome {
    std::string out;
    std::string err;
    int status = -1000;  // exit status; -1000 when the command did not end within its bound
    double millis = 0;
};

// Starts a program with stdin from /dev/null, stdout and stderr on pipes. Returns its pid.
inline pid_t spawn(const std::vector<std::string> &argv, const std::vector<std::string> &env,
                   int *outFd, int *errFd) {
    int out[2], err[2];
    if (pipe(out) != 0 || pipe(err) != 0) return -1;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    posix_spawn_file_actions_addclose(&fa, err[0]);
    std::vector<char *> av, ev;
    for (const auto &a : argv) av.push_back(const_cast<char *>(a.c_str()));
    av.push_back(nullptr);
    for (const auto &e : env) ev.push_back(const_cast<char *>(e.c_str()));
    ev.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, av[0], &fa, nullptr, av.data(), ev.data());
    posix_spawn_file_actions_destroy(&fa);
    close(out[1]);
    close(err[1]);
    if (rc != 0) {
        close(out[0]);
        close(err[0]);
        return -1;
    }
    *outFd = out[0];
    *errFd = err[0];
    return pid;
}

// Moves this test process, and so every broker and command it starts, into network and mount
// namespaces of its own: only loopback is up, and the hosts file names this machine (IPv4 and
// IPv6), so that no lookup of the machine's own name goes to the DNS. Done once per process;
// false where the kernel refuses it (no privilege), and the cases then run in the host's network.
inline bool privateNetwork() {
    static const bool made = [] {
        if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) return false;
        int s = socket(AF_INET, SOCK_DGRAM, 0);
        ifreq ifr{};
        std::snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "lo");
        bool up = s >= 0 && ioctl(s, SIOCGIFFLAGS, &ifr) == 0 &&
                  (ifr.ifr_flags |= IFF_UP, ioctl(s, SIOCSIFFLAGS, &ifr) == 0);
        if (s >= 0) close(s);
        if (!up) return false;
        char self[256] = "";
        gethostname(self, sizeof self - 1);
        char path[] = "/tmp/vqkill-e2e-hosts-XXXXXX";
        int fd = mkstemp(path);
        if (fd < 0) return false;
        std::string text =
            std::string("127.0.0.1 localhost ") + self + "\n::1 localhost " + self + "\n";
        bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
        close(fd);
        bool hosts = written && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                     mount(path, "/etc/hosts", nullptr, MS_BIND, nullptr) == 0;
        unlink(path);  // the mount keeps the file while the namespace lives
        return hosts;
    }();
    return made;
}

// Names the user of this process's uid `name` for every program it starts from now on: a passwd
// file of that one account is mounted over /etc/passwd in the test's own mount namespace (the
// command takes its user from the system alone). False where that cannot be done.
inline bool userNamed(const std::string &name) {
    static bool mounted = false;
    if (!privateNetwork()) return false;
    if (mounted && umount2("/etc/passwd", MNT_DETACH) == 0) mounted = false;
    if (mounted) return false;
    char path[] = "/tmp/vqkill-e2e-passwd-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) return false;
    std::string line = name + ":x:" + std::to_string(geteuid()) + ":" + std::to_string(getegid()) +
                       "::/:/bin/sh\n";
    bool written = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    fchmod(fd, 0644);
    close(fd);
    mounted = written && mount(path, "/etc/passwd", nullptr, MS_BIND, nullptr) == 0;
    unlink(path);  // the mount keeps the file while the namespace lives
    return mounted;
}

class Fixture : public ::testing::Test {
protected:
    std::string dir;
    std::vector<pid_t> brokers;
    std::map<std::string, std::string> env;  // the command's whole environment

    void SetUp() override {
        if (!userNamed("abc")) GTEST_SKIP() << "needs a mount namespace of its own for its user";
        char tmpl[] = "/tmp/vqkill-e2e-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        std::filesystem::create_directories(dir + "/plat");
        env["PATH"] = "/usr/bin:/bin";
        env["QRN_ENVDIR"] = dir;
        env["PLAT_ROOT"] = dir + "/plat";
        write("qrn.conf", "QRN_CONFDIR=" + dir + "\n");
    }

    void TearDown() override {
        for (pid_t p : brokers) {
            kill(p, SIGTERM);
            waitpid(p, nullptr, 0);
        }
        std::filesystem::remove_all(dir);
    }

    void write(const std::string &name, const std::string &text) {
        std::ofstream(dir + "/" + name) << text;
    }

    std::string read(const std::string &name) {
        std::ifstream f(dir + "/" + name);
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }

    // A qrn.quorbel with the given port and hosts and the time-outs the cases need.
    void quorbel(int port, const std::string &hosts, int recvTimeout = 5, int connTimeout = 5) {
        write("qrn.quorbel",
              "# test broker\nBegin Parameters\nPORT = " + std::to_string(port) + "\nHOSTS = " +
                  hosts + "\nADMIN = qnadmin\nLIB_RECVTIMEOUT = " + std::to_string(recvTimeout) +
                  "\nLIB_CONNTIMEOUT = " + std::to_string(connTimeout) + "\nEnd Parameters\n");
    }

    // Starts a test broker and returns the port it printed (0 on failure).
    int broker(std::vector<std::string> args) {
        args.insert(args.begin(), QRN_BUILD_DIR "/peers/broker");
        args.push_back("--lifetime");
        args.push_back("60");
        int outFd = -1, errFd = -1;
        pid_t pid = spawn(args, {}, &outFd, &errFd);
        if (pid < 0) return 0;
        brokers.push_back(pid);
        close(errFd);
        std::string line;
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < until) {
            struct pollfd pf = {outFd, POLLIN, 0};
            if (poll(&pf, 1, 100) <= 0) continue;
            char buf[64];
            ssize_t n = ::read(outFd, buf, sizeof buf);
            if (n <= 0) break;
            line.append(buf, static_cast<size_t>(n));
        }
        close(outFd);
        return std::atoi(line.c_str());
    }

    // A loopback port nothing listens on: taken from the kernel and released.
    static int deadPort() {
        int s = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof sa;
        bind(s, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
        getsockname(s, reinterpret_cast<sockaddr *>(&sa), &len);
        close(s);
        return ntohs(sa.sin_port);
    }

    // Runs vqkill with the arguments; kills it when it outlives `boundMs`. The bound is far above
    // any time-out a case configures, so that a loaded machine does not fail a case.
    Outcome vqkill(const std::vector<std::string> &args, int boundMs = 30000) {
        std::vector<std::string> argv{QRN_BUILD_DIR "/vqkill/vqkill"};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<std::string> ev;
        for (const auto &[k, v] : env) ev.push_back(k + "=" + v);
        const char *asan = std::getenv("ASAN_OPTIONS");
        if (asan) ev.push_back(std::string("ASAN_OPTIONS=") + asan);
        Outcome r;
        int outFd, errFd;
        auto t0 = std::chrono::steady_clock::now();
        pid_t pid = spawn(argv, ev, &outFd, &errFd);
        if (pid < 0) return r;
        auto until = t0 + std::chrono::milliseconds(boundMs);
        bool outOpen = true, errOpen = true;
        while (outOpen || errOpen) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            until - std::chrono::steady_clock::now())
                            .count();
            if (left <= 0) break;
            struct pollfd pf[2] = {{outOpen ? outFd : -1, POLLIN, 0},
                                   {errOpen ? errFd : -1, POLLIN, 0}};
            if (poll(pf, 2, static_cast<int>(left)) <= 0) continue;
            char buf[4096];
            for (int i = 0; i < 2; i++) {
                if (!(pf[i].revents & (POLLIN | POLLHUP))) continue;
                ssize_t n = ::read(pf[i].fd, buf, sizeof buf);
                if (n <= 0) {
                    (i == 0 ? outOpen : errOpen) = false;
                } else {
                    (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(n));
                }
            }
        }
        close(outFd);
        close(errFd);
        int st = 0;
        if (outOpen || errOpen) {
            kill(pid, SIGKILL);
            waitpid(pid, &st, 0);
            return r;
        }
        waitpid(pid, &st, 0);
        r.millis = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
                       .count();
        r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 1000 + WTERMSIG(st);
        // Log lines start with the time text, the process and the thread id.
        static const std::regex stamp(
            "(^|\n)[A-Z][a-z]{2} [ 0-9][0-9] [0-9]{2}:[0-9]{2}:[0-9]{2} [0-9]{4} [0-9]+:[0-9]+ ");
        r.err = std::regex_replace(r.err, stamp, "$1<log> ");
        return r;
    }
};

}  // namespace e2e
