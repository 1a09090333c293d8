#include "base/console.h"

#include <netdb.h>
#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "base/error.h"
#include "base/log.h"
#include "base/strutil.h"
#include "base/timetext.h"
#include "net/sockaddr.h"
#include "plat/fs.h"
#include "plat/resolver.h"
#include "plat/sock.h"

namespace qrn {

namespace {

void replaceText(char **text, const char *value) {
    if (text == nullptr) return;
    char *copy = putstr_(value);
    if (copy == nullptr) return;
    std::free(*text);
    *text = copy;
}

struct ClassBit {
    const char *name;
    int bit;
};

// The order in which the mask's names are written.
constexpr ClassBit kClassBits[] = {
    {"LC_SCHED", 0},     {"LC_EXEC", 1},     {"LC_TRACE", 2},   {"LC_COMM", 3},
    {"LC_XDR", 4},       {"LC_CHKPNT", 5},   {"LC_FILE", 7},    {"LC_AFS", 8},
    {"LC_AUTH", 9},      {"LC_HANG", 10},    {"LC_MULTI", 11},  {"LC_SIGNAL", 12},
    {"LC_DCE", 13},      {"LC_PQM", 14},     {"LC_SYS", 15},    {"LC_JLIMIT", 16},
    {"LC_FAIR", 17},     {"LC_PREEMPT", 18}, {"LC_PEND", 19},   {"LC_KEVNTD", 20},
    {"LC_LOADINDX", 21}, {"LC_M_LOG", 26},   {"LC_PERFM", 27},  {"LC_MPI", 24},
    {"LC_JGRP", 22},     {"LC_TZR", 28},     {"LC_HPC", 29},    {"LC_JARRAY", 23},
    {"LC_QUORBL", 30},   {"LC_ADVRSV", 28},  {"LC_MEMORY", 14}, {"LC_RESREQ", 26},
};

int g_stdinFd = -2;  // looked up once

}  // namespace

int portInUse_(std::uint16_t port) {
    addrinfo *chain = nullptr;
    int rc = my_getaddrinfo_(nullptr, port, 0, AF_UNSPEC, SOCK_STREAM, &chain);
    if (rc != 0 || chain == nullptr) {
        qn_log(LOG_ERR, "%s: %s() failed, %s.", "portInUse_", "my_getaddrinfo_",
               winErrorText(static_cast<std::uint32_t>(rc)));
        return -1;
    }
    int result = 1;
    for (addrinfo *a = chain; a != nullptr; a = a->ai_next) {
        plat::SOCKET s = plat::socket(a->ai_family, a->ai_socktype, a->ai_protocol);
        if (s == plat::INVALID_SOCKET) {
            qn_log(LOG_ERR, "%s: socket failed error=%d", "portInUse_", plat::WSAGetLastError());
            continue;
        }
        int c = plat::connect(s, a->ai_addr, static_cast<int>(a->ai_addrlen));
        int err = c != 0 ? plat::WSAGetLastError() : 0;
        plat::closesocket(s);
        if (c != 0 && err == 10061) {
            qn_log(LOG_DEBUG, "portInUse_: connection refused=%d", err);
            result = 0;
            break;
        }
        if (c != 0) qn_log(LOG_ERR, "%s: connect failed error=%d", "portInUse_", err);
    }
    if (result == 1)
        qn_log(LOG_ERR, "%s: service port %d is in use or failed to connect", "portInUse_",
               static_cast<int>(port));
    plat::freeaddrinfo(chain);
    return result;
}

void logLevelName(int n, char **text) {
    static const char *const kNames[4] = {"LOG_DEBUG", "LOG_DEBUG1", "LOG_DEBUG2", "LOG_DEBUG3"};
    if (n >= 0 && n <= 3) replaceText(text, kNames[n]);
}

void timingLevelText(int n, char **text) {
    if (n < 1 || n > 5) return;
    char buf[4];
    std::snprintf(buf, sizeof buf, "%d", n);
    replaceText(text, buf);
}

void logClassMaskText(int mask, char **text) {
    if (mask < 0) return;
    char buf[512] = "";
    for (const ClassBit &c : kClassBits) {
        if ((static_cast<unsigned>(mask) >> c.bit) & 1u) {
            boundedStrcat(buf, sizeof buf, c.name);
            boundedStrcat(buf, sizeof buf, " ");
        }
    }
    replaceText(text, buf);
}

int matchNamePrefix(const char *pattern, const char *name) {
    if (pattern == nullptr || name == nullptr) return 0;
    const char *p = pattern, *n = name;
    for (; *p != '\0' && *p != '['; ++p, ++n) {
        if (*p == '*') return 1;
        if (*n == '\0' || *n == '[' || *p != *n) return 0;
    }
    return *n == '\0' || *n == '[' || *n == '/' ? 1 : 0;
}

int matchWildcard(const char *pattern, const char *text) {
    if (pattern == nullptr || text == nullptr) return 0;
    // Greedy with one back-track point: the last '*' seen and where its run of text began. This
    // answers as trying every suffix would, in time linear in the product of the lengths at most.
    const char *p = pattern, *t = text;
    const char *star = nullptr, *resume = nullptr;
    while (*t != '\0') {
        if (*p == '*') {
            while (*p == '*') ++p;
            if (*p == '\0') return 1;
            star = p;
            resume = t;
        } else if (*p == *t) {
            ++p;
            ++t;
        } else if (star != nullptr) {
            p = star;
            t = ++resume;
        } else {
            return 0;
        }
    }
    while (*p == '*') ++p;
    return *p == '\0' ? 1 : 0;
}

int matchBracketName(const char *pattern, const char *text) {
    if (pattern == nullptr || text == nullptr) return 0;
    char *p = putstr_(pattern);
    char *t = putstr_(text);
    int result = 0;
    if (p != nullptr && t != nullptr) {
        if (char *b = std::strchr(p, '[')) *b = '\0';
        if (char *b = std::strchr(t, '[')) *b = '\0';
        result = p[0] != '\0' && t[0] != '\0' && matchWildcard(p, t) ? 1 : 0;
    }
    std::free(p);
    std::free(t);
    return result;
}

namespace {

// The terminal a QuietTerminal holds quiet and its modes to put back; read by the signal
// handler and the exit hook, so only plain values.
volatile std::sig_atomic_t g_quietActive = 0;
int g_quietFd = -1;
termios g_quietSaved{};
// Every signal sent from outside whose default action ends the process (SIGKILL and SIGSTOP
// cannot be caught; the faults of the program itself are left to their default).
constexpr int kQuietSignals[] = {SIGINT,  SIGQUIT, SIGTERM,   SIGHUP,  SIGALRM, SIGUSR1,
                                 SIGUSR2, SIGPIPE, SIGVTALRM, SIGPROF, SIGXCPU, SIGXFSZ};
// Which of them had the default action (ending the process) and now reach quietEnd.
bool g_quietCaught[std::size(kQuietSignals)];

void putTerminalBack() {
    if (g_quietActive) ::tcsetattr(g_quietFd, TCSANOW, &g_quietSaved);
}

// A signal whose default action ends the process: the terminal comes back first, then the
// signal ends the process as it would have (it is raised again once this handler returns).
extern "C" void quietEnd(int sig) {
    int saved = errno;
    putTerminalBack();
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    ::sigaction(sig, &dfl, nullptr);
    ::raise(sig);
    errno = saved;
}

extern "C" void quietAtExit() {
    putTerminalBack();
}

}  // namespace

QuietTerminal::QuietTerminal(int fd, unsigned modes, int when) {
    if (!::isatty(fd)) return;
    termios saved{};
    if (::tcgetattr(fd, &saved) != 0) {
        failed_ = true;
        return;
    }
    static bool hooked = std::atexit(quietAtExit) == 0;
    (void)hooked;
    g_quietFd = fd;
    g_quietSaved = saved;
    g_quietActive = 1;
    active_ = true;
    // Only the signals that would end the process are caught: an ignored one changes nothing,
    // and a caller's handler keeps running with the modes still off.
    for (std::size_t i = 0; i < std::size(kQuietSignals); ++i) {
        g_quietCaught[i] = false;
        struct sigaction old {};
        if (::sigaction(kQuietSignals[i], nullptr, &old) != 0) continue;
        if ((old.sa_flags & SA_SIGINFO) != 0 || old.sa_handler != SIG_DFL) continue;
        struct sigaction sa {};
        sa.sa_handler = quietEnd;
        sigemptyset(&sa.sa_mask);
        for (int other : kQuietSignals) sigaddset(&sa.sa_mask, other);
        g_quietCaught[i] = ::sigaction(kQuietSignals[i], &sa, nullptr) == 0;
    }
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(modes);
    if (::tcsetattr(fd, when, &quiet) != 0) failed_ = true;
}

bool QuietTerminal::restore() {
    if (!active_) return true;
    active_ = false;
    bool ok = ::tcsetattr(g_quietFd, TCSANOW, &g_quietSaved) == 0;
    for (std::size_t i = 0; i < std::size(kQuietSignals); ++i) {
        if (!g_quietCaught[i]) continue;
        // Put the default action back unless someone replaced the handler meanwhile.
        struct sigaction cur {};
        if (::sigaction(kQuietSignals[i], nullptr, &cur) == 0 && (cur.sa_flags & SA_SIGINFO) == 0 &&
            cur.sa_handler == quietEnd) {
            struct sigaction dfl {};
            dfl.sa_handler = SIG_DFL;
            sigemptyset(&dfl.sa_mask);
            ::sigaction(kQuietSignals[i], &dfl, nullptr);
        }
        g_quietCaught[i] = false;
    }
    g_quietActive = 0;
    return ok;
}

QuietTerminal::~QuietTerminal() {
    restore();
}

int readNoEcho(char *buf, std::size_t size) {
    if (g_stdinFd == -2) g_stdinFd = fileno(stdin);
    if (g_stdinFd < 0) {
        std::printf("Can't get handle of STDIN\n");
        std::exit(1);
    }
    termios saved{};
    if (tcgetattr(g_stdinFd, &saved) != 0) {
        std::printf("Can't get console mode\n");
        std::exit(1);
    }
    QuietTerminal quiet(g_stdinFd, ECHO | ECHOE | ECHOK | ECHONL, TCSAFLUSH);
    if (quiet.failed()) {
        std::printf("Can't turn off echo\n");
        std::exit(1);
    }
    // A signal that a handler caught interrupts the read; the reading goes on.
    auto next = [] {
        for (;;) {
            int c = std::getc(stdin);
            if (c != EOF || !std::ferror(stdin) || errno != EINTR) return c;
            std::clearerr(stdin);
        }
    };
    int c;
    while ((c = next()) != EOF && std::isspace(c)) {
    }
    std::size_t n = 0;
    bool fits = true;
    for (; c != EOF && !std::isspace(c); c = next()) {
        if (buf != nullptr && n + 1 < size)
            buf[n++] = static_cast<char>(c);
        else
            fits = false;  // the rest of the word is read and dropped
    }
    if (buf != nullptr && size > 0) buf[fits ? n : 0] = '\0';
    if (!quiet.restore()) std::printf("\nCan't reset the previous console echo");
    return fits && buf != nullptr && size > 0 ? 0 : -1;
}

char **splitCommandLine(const char *argv0, char *line) {
    std::size_t cap = 10, n = 0;
    auto **vec = static_cast<char **>(std::malloc(cap * sizeof(char *)));
    if (vec == nullptr) return nullptr;
    auto add = [&](char *word) {
        if (n + 1 >= cap) {
            auto **grown = static_cast<char **>(std::realloc(vec, 2 * cap * sizeof(char *)));
            if (grown == nullptr) return false;
            vec = grown;
            cap *= 2;
        }
        vec[n++] = word;
        return true;
    };
    if (argv0 != nullptr && !add(const_cast<char *>(argv0))) {
        std::free(vec);
        return nullptr;
    }
    char *r = line;
    if (r != nullptr)
        while (*r == ' ' || *r == '\t') ++r;
    if (r == nullptr || *r == '\0') {
        vec[n] = nullptr;
        return vec;
    }
    char *w = r, *start = r;
    char quote = 0;
    while (*r != '\0') {
        char c = *r;
        if (quote == 0 && (c == ' ' || c == '\t')) {
            ++r;  // before the terminator goes in: the write position may be this very byte
            *w++ = '\0';
            if (!add(start)) {
                std::free(vec);
                return nullptr;
            }
            while (*r == ' ' || *r == '\t') ++r;
            start = w;
        } else if (quote == 0 && (c == '"' || c == '\'')) {
            quote = c;
            ++r;
        } else if (quote != 0 && c == quote) {
            quote = 0;
            ++r;
        } else if (c == '\\' && quote != '\'') {
            ++r;
            if (*r == '\0') break;
            *w++ = *r++;
        } else {
            *w++ = *r++;
        }
    }
    *w = '\0';
    if (!add(start)) {
        std::free(vec);
        return nullptr;
    }
    vec[n] = nullptr;
    return vec;
}

int closeFileRef(std::FILE **file) {
    if (file == nullptr || *file == nullptr) {
        qnerrno = QNE_NULL_FILE;
        return 0;
    }
    int rc = std::fclose(*file);
    *file = nullptr;
    if (rc != 0) qnerrno = QNE_FILE_SYS;
    return rc;
}

int getExeFileName(char *path) {
    if (path == nullptr) return -1;
    static const char *const kSuffixes[4] = {".exe", ".bat", ".cmd", ".sh"};
    std::size_t len = std::strlen(path);
    for (const char *suffix : kSuffixes) {
        std::memcpy(path + len, suffix, std::strlen(suffix) + 1);
        if (plat::fsAccess(path, F_OK) == 0) return 0;
        if ((qnLogClass & LC_EXEC) != 0)
            qn_log(LOG_DEBUG, "%s : The file %s does not exist\n", "getExeFileName", path);
        if (char *dot = sjisStrrchr(path, '.')) *dot = '\0';
    }
    path[len] = '\0';
    return 1;
}

void clearDynDebugEnv() {
    static const char *const kNames[] = {"DYN_DBG_LOGCLASS", "DYN_DBG_LOGCLASSARRAY",
                                         "DYN_DBG_LOGLEVEL", "DYN_DBG_LOGDIR",
                                         "DYN_DBG_LOGFILENAME"};
    for (const char *name : kNames)
        if (std::getenv(name) != nullptr) putEnv(name, "");
}

char *stripChars(const char *text, const char *chars) {
    if (text == nullptr) return nullptr;
    const char *set = chars ? chars : "";
    std::size_t len = std::strlen(text);
    auto *out = static_cast<char *>(std::malloc(len + 1));
    if (out == nullptr) return nullptr;
    std::size_t n = 0;
    for (const char *p = text; *p != '\0'; ++p)
        if (std::strchr(set, *p) == nullptr) out[n++] = *p;
    out[n] = '\0';
    if (n == 0) {
        std::free(out);
        return nullptr;
    }
    return out;
}

}  // namespace qrn
