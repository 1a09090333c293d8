// Runs a test body in a child process, which reports what it saw as text: the base table and the
// master list are filled once per process.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

namespace conftest {

// *failed (when given) tells whether the child ended otherwise than by exiting with 0.
inline std::string inChild(const std::function<std::string()> &body, bool *failed = nullptr) {
    int fds[2];
    if (::pipe(fds) != 0) return "pipe failed";
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        std::string r = body();
        ssize_t ignored = ::write(fds[1], r.data(), r.size());
        (void)ignored;
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (failed) *failed = !WIFEXITED(status) || WEXITSTATUS(status) != 0;
    return out;
}

}  // namespace conftest
