// The test kit's child program. Modes:
//   exit CODE            end with the 32-bit exit code (decimal or 0x...)
//   sleep MS             sleep, then exit 0
//   argv                 print every argument (argv[0] too), one per line
//   env NAME             print the variable's value, or "(unset)"
//   spawn N MS           start N copies of "child sleep MS", print their ids, wait for them
//   crash segv|fpe|abort die by that signal
//   out TEXT             write TEXT to standard output and "err:" TEXT to standard error
//   nice                 print the scheduling niceness
//   whoami               print the user name and the session of the process's token
//   atom NAME            print the window message id of NAME
//   catchsegv            catch SIGSEGV (the handler exits 7), then raise it
//   msgloop              make the thread's message queue, print "ready", then take messages
//                        until the "SIGINT" window message comes (prints "SIGINT", exit 0)
//   msgignore            make the queue, print "ready" and ignore every message
//   family MS            start "child sleep 2*MS" (print its id), run two threads of MS each,
//                        then exit 0 without waiting for the child
//   orphans N MS         N times: fork a child that forks a grandchild (which sleeps MS) and
//                        exits at once; print the grandchildren's ids, then "ready", then
//                        sleep MS and exit 0
//   churn US MS FILE     print "ready", then keep a chain of forks going for MS milliseconds
//                        or until FILE is gone: each link adds a byte to FILE, lives US
//                        microseconds, forks the next and exits; the first process reaps what
//                        comes back to it and exits 0 at the end; with a fifth argument
//                        "setsid" each link first leaves for a session of its own
//   cntlpipe MS          open the process control pipe (a handler for SIGTERM), print "ready",
//                        serve it for MS milliseconds, then exit 0
//   fds CODE             print the descriptors a program this process runs would inherit
//                        ("0 1 2"), then end with CODE
//   fdfull CODE          take every descriptor the process may hold, then end with CODE
//   forge CODE           send CODE to the exit address in the environment, whoever it names,
//                        print "sent" or "unsent", exit 0
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "plat/os.h"
#include "plat/proc.h"
#include "plat/sec.h"
#include "winnt/proc.h"
#include "winnt/signal.h"
#include "winnt/signum.h"

int main(int argc, char **argv) {
    if (argc < 2) return 2;
    std::string mode = argv[1];
    if (mode == "exit" && argc > 2)
        plat::ExitProcess(plat::DWORD(std::strtoul(argv[2], nullptr, 0)));
    if (mode == "sleep" && argc > 2) {
        usleep(useconds_t(std::strtoul(argv[2], nullptr, 10) * 1000));
        return 0;
    }
    if (mode == "whoami") {
        char name[256];
        plat::DWORD size = sizeof name;
        if (!plat::GetUserNameA(name, &size)) return 3;
        plat::HANDLE token = 0;
        plat::DWORD session = 0, got = 0;
        if (!plat::OpenProcessToken(plat::GetCurrentProcess(), plat::TOKEN_QUERY, &token) ||
            !plat::GetTokenInformation(token, plat::TokenSessionId, &session, sizeof session, &got))
            return 4;
        plat::CloseHandle(token);
        std::printf("%s %u\n", name, unsigned(session));
        return 0;
    }
    if (mode == "argv") {
        for (int i = 0; i < argc; ++i) std::printf("%s\n", argv[i]);
        return 0;
    }
    if (mode == "env" && argc > 2) {
        const char *v = std::getenv(argv[2]);
        std::printf("%s\n", v ? v : "(unset)");
        return 0;
    }
    if (mode == "spawn" && argc > 3) {
        char self[4096];
        ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
        if (n <= 0) return 3;
        self[n] = 0;
        std::vector<plat::HANDLE> kids;
        for (int i = 0; i < std::atoi(argv[2]); ++i) {
            std::string cmd = std::string(self) + " sleep " + argv[3];
            plat::STARTUPINFOA si{};
            si.cb = sizeof si;
            plat::PROCESS_INFORMATION pi{};
            if (!plat::CreateProcessA(nullptr, cmd.data(), nullptr, nullptr, 0, 0, nullptr, nullptr,
                                      &si, &pi))
                return 4;
            std::printf("%u\n", unsigned(pi.dwProcessId));
            plat::CloseHandle(pi.hThread);
            kids.push_back(pi.hProcess);
        }
        std::fflush(stdout);
        for (plat::HANDLE h : kids)
            plat::WaitForSingleObject(h, plat::INFINITE), plat::CloseHandle(h);
        return 0;
    }
    if (mode == "crash" && argc > 2) {
        std::string how = argv[2];
        int sig = how == "segv"   ? SIGSEGV
                  : how == "fpe"  ? SIGFPE
                  : how == "kill" ? SIGKILL
                  : how == "term" ? SIGTERM
                                  : SIGABRT;
        if (sig != SIGKILL) signal(sig, SIG_DFL);
        raise(sig);
        return 5;
    }
    if (mode == "out" && argc > 2) {
        std::printf("%s\n", argv[2]);
        std::fflush(stdout);
        std::fprintf(stderr, "err:%s\n", argv[2]);
        return 0;
    }
    if (mode == "atom" && argc > 2) {
        std::printf("%u\n", plat::RegisterWindowMessageA(argv[2]));
        return 0;
    }
    if (mode == "catchsegv") {
        struct sigaction sa {};
        sa.sa_handler = [](int) { _exit(7); };
        sigaction(SIGSEGV, &sa, nullptr);
        raise(SIGSEGV);
        return 5;
    }
    if (mode == "msgloop" || mode == "msgignore") {
        plat::MSG msg;
        plat::PeekMessageA(&msg, 0, 0, 0, plat::PM_NOREMOVE);
        plat::UINT sigint = plat::RegisterWindowMessageA("SIGINT");
        std::printf("ready\n");
        std::fflush(stdout);
        while (plat::GetMessageA(&msg, 0, 0, 0) > 0) {
            if (mode == "msgloop" && msg.message == sigint) {
                std::printf("SIGINT\n");
                return 0;
            }
        }
        return 6;
    }
    if (mode == "family" && argc > 2) {
        char self[4096];
        ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
        if (n <= 0) return 3;
        self[n] = 0;
        unsigned ms = unsigned(std::strtoul(argv[2], nullptr, 10));
        std::string cmd = std::string(self) + " sleep " + std::to_string(2 * ms);
        plat::STARTUPINFOA si{};
        si.cb = sizeof si;
        plat::PROCESS_INFORMATION pi{};
        if (!plat::CreateProcessA(nullptr, cmd.data(), nullptr, nullptr, 0, 0, nullptr, nullptr,
                                  &si, &pi))
            return 4;
        std::printf("%u\n", unsigned(pi.dwProcessId));
        std::fflush(stdout);
        std::thread a([ms] { usleep(useconds_t(ms) * 1000); });
        std::thread b([ms] { usleep(useconds_t(ms) * 1000); });
        a.join();
        b.join();
        return 0;
    }
    if (mode == "orphans" && argc > 3) {
        int n = std::atoi(argv[2]);
        unsigned ms = unsigned(std::strtoul(argv[3], nullptr, 10));
        int p[2];
        if (pipe(p) != 0) return 3;
        for (int i = 0; i < n; ++i) {
            std::fflush(stdout);  // a child must not take what is buffered with it
            pid_t c = fork();
            if (c < 0) return 4;
            if (c == 0) {
                pid_t g = fork();
                if (g == 0) {
                    usleep(useconds_t(ms) * 1000);
                    _exit(0);
                }
                (void)!write(p[1], &g, sizeof g);
                _exit(0);
            }
            waitpid(c, nullptr, 0);
            pid_t g = 0;
            if (read(p[0], &g, sizeof g) == sizeof g) std::printf("%d\n", int(g));
        }
        std::printf("ready\n");
        std::fflush(stdout);
        usleep(useconds_t(ms) * 1000);
        return 0;
    }
    if (mode == "churn" && argc > 4) {
        useconds_t life = useconds_t(std::strtoul(argv[2], nullptr, 10));
        unsigned ms = unsigned(std::strtoul(argv[3], nullptr, 10));
        const char *file = argv[4];
        bool away = argc > 5 && std::strcmp(argv[5], "setsid") == 0;
        std::printf("ready\n");
        std::fflush(stdout);
        timespec t0{};
        clock_gettime(CLOCK_MONOTONIC, &t0);
        auto elapsedMs = [&t0] {
            timespec t{};
            clock_gettime(CLOCK_MONOTONIC, &t);
            return (t.tv_sec - t0.tv_sec) * 1000 + (t.tv_nsec - t0.tv_nsec) / 1000000;
        };
        pid_t c = fork();
        if (c == 0) {
            while (elapsedMs() < ms) {
                int fd = open(file, O_WRONLY | O_APPEND);
                if (fd < 0) _exit(0);
                (void)!write(fd, "x", 1);
                close(fd);
                if (life) usleep(life);
                if (away) setsid();
                pid_t next = fork();
                if (next != 0) _exit(0);  // the next link goes on (or none could be made)
            }
            _exit(0);
        }
        while (elapsedMs() < ms) {
            while (waitpid(-1, nullptr, WNOHANG) > 0) {
            }
            usleep(2000);
        }
        return 0;
    }
    if (mode == "cntlpipe" && argc > 2) {
        if (qrn::procManagerInit_(0) != 0) return 3;
        auto handler = +[](int) {};
        if (qrn::procSignal_(qrn::SIGTERM_, reinterpret_cast<std::intptr_t>(handler)) == -1)
            return 4;
        std::printf("ready\n");
        std::fflush(stdout);
        usleep(useconds_t(std::strtoul(argv[2], nullptr, 10) * 1000));
        return 0;
    }
    if (mode == "fds" && argc > 2) {
        std::string list;
        if (DIR *d = opendir("/proc/self/fd")) {
            std::vector<int> fds;
            while (dirent *e = readdir(d)) {
                int fd = std::atoi(e->d_name);
                // what a program it ran would hold: the layer's own close-on-exec ones aside
                if (e->d_name[0] != '.' && fd != dirfd(d) && !(fcntl(fd, F_GETFD) & FD_CLOEXEC))
                    fds.push_back(fd);
            }
            closedir(d);
            std::sort(fds.begin(), fds.end());
            for (int fd : fds) list += (list.empty() ? "" : " ") + std::to_string(fd);
        }
        std::printf("%s\n", list.c_str());
        std::fflush(stdout);
        plat::ExitProcess(plat::DWORD(std::strtoul(argv[2], nullptr, 0)));
    }
    if (mode == "fdfull" && argc > 2) {
        rlimit lim{64, 64};
        setrlimit(RLIMIT_NOFILE, &lim);
        while (open("/dev/null", O_RDONLY) >= 0) {
        }
        plat::ExitProcess(plat::DWORD(std::strtoul(argv[2], nullptr, 0)));
    }
    if (mode == "forge" && argc > 2) {
        // The environment the process started with: the layer drops the variable at start-up.
        std::string env, v0;
        if (FILE *f = std::fopen("/proc/self/environ", "r")) {
            char buf[4096];
            std::size_t n;
            while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) env.append(buf, n);
            std::fclose(f);
        }
        for (std::size_t at = 0; at < env.size(); at = env.find('\0', at) + 1) {
            if (env.compare(at, 14, "PLAT_EXITADDR=") == 0) v0 = env.c_str() + at + 14;
            if (env.find('\0', at) == std::string::npos) break;
        }
        const char *v = v0.empty() ? nullptr : v0.c_str();
        const char *colon = v ? std::strchr(v, ':') : nullptr;
        bool sent = false;
        if (colon && colon > v && std::size_t(colon - v) < 100) {
            sockaddr_un a{};
            a.sun_family = AF_UNIX;
            std::memcpy(a.sun_path + 1, v, std::size_t(colon - v));
            socklen_t len = socklen_t(sizeof(sa_family_t) + 1 + std::size_t(colon - v));
            int s = socket(AF_UNIX, SOCK_DGRAM, 0);
            auto code = std::uint32_t(std::strtoul(argv[2], nullptr, 0));
            sent = s >= 0 &&
                   sendto(s, &code, sizeof code, 0, reinterpret_cast<sockaddr *>(&a), len) == 4;
            if (s >= 0) close(s);
        }
        std::printf("%s\n", sent ? "sent" : "unsent");
        return 0;
    }
    if (mode == "nice") {
        std::printf("%d\n", getpriority(PRIO_PROCESS, 0));
        return 0;
    }
    return 2;
}
