/*
 * Covers the console helpers: a port probe, log texts, name and wildcard matching, command line
 * splitting, small file and environment helpers, and reading a word with the echo off. The text
 * helpers are checked against literal results, and the wildcard matcher also against fnmatch.
 * readNoEcho needs a real terminal, so it runs in a child process on a pseudo-terminal while the
 * parent plays the user. The parent types only once the terminal mode shows that the echo is off,
 * since anything typed earlier would be shown.
 */
#include "base/console.h"

#include <arpa/inet.h>
#include <fnmatch.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "plat/test_fixture.h"
#include "tests/sanitizer.h"

namespace {

using namespace qrn;

TEST(Console, PortInUseAgainstARealListener) {
    int l = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(l, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is still 0 here, so the kernel picks a free one; getsockname below reads back
    // which.
    ASSERT_EQ(::bind(l, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(l, 8), 0);
    socklen_t len = sizeof a;
    ASSERT_EQ(::getsockname(l, reinterpret_cast<sockaddr *>(&a), &len), 0);
    std::uint16_t port = ntohs(a.sin_port);
    EXPECT_EQ(portInUse_(port), 1);
    ::close(l);
    EXPECT_EQ(portInUse_(port), 0);  // nothing listens any more: refused
}

TEST(Console, LevelAndClassTexts) {
    // One pointer serves all the calls and is freed once at the end: each call that succeeds
    // replaces the text, and an unknown value leaves the earlier one in place.
    char *text = nullptr;
    logLevelName(2, &text);
    EXPECT_STREQ(text, "LOG_DEBUG2");
    // 4 has no name of its own, so the text from level 2 must still be there.
    logLevelName(4, &text);
    EXPECT_STREQ(text, "LOG_DEBUG2");
    timingLevelText(5, &text);
    EXPECT_STREQ(text, "5");
    timingLevelText(0, &text);
    EXPECT_STREQ(text, "5");
    // 5 is bits 4 and 1, hence two names; each name is followed by a space, the last one too.
    logClassMaskText(5, &text);
    EXPECT_STREQ(text, "LC_SCHED LC_TRACE ");
    logClassMaskText(0x4000 | 0x10000000, &text);  // shared bits give both names, in list order
    EXPECT_STREQ(text, "LC_PQM LC_TZR LC_ADVRSV LC_MEMORY ");
    // -1 is refused, not read as all bits set, so the text of the previous call remains.
    logClassMaskText(-1, &text);
    EXPECT_STREQ(text, "LC_PQM LC_TZR LC_ADVRSV LC_MEMORY ");
    std::free(text);
}

TEST(Console, NameMatching) {
    // After the pattern's text the name may end or go on with "/" or "[", so "node" takes "node/x"
    // and "node[2]" but not "nodes". A bracket in the pattern is not required of the name:
    // "node[1-3]" takes plain "node".
    struct Case {
        const char *pattern, *name;
        int prefix;
    } prefixes[] = {
        {"host*", "hostA", 1},  {"node[1-3]", "node", 1},
        {"node", "node/x", 1},  {"node", "nodes", 0},
        {"node", "nod", 0},     {"node", "no[de]", 0},
        {"node", "node[2]", 1}, {"", "", 1},
    };
    for (const Case &c : prefixes)
        EXPECT_EQ(matchNamePrefix(c.pattern, c.name), c.prefix) << c.pattern << " " << c.name;
    EXPECT_EQ(matchNamePrefix(nullptr, "x"), 0);

    EXPECT_EQ(matchWildcard("a*c", "abbc"), 1);
    EXPECT_EQ(matchWildcard("a*c", "abcd"), 0);
    EXPECT_EQ(matchWildcard("*", ""), 1);
    EXPECT_EQ(matchWildcard("a", ""), 0);
    EXPECT_EQ(matchWildcard(nullptr, ""), 0);
    // The part before the bracket has to match as well: "[1-4]" alone covers the 2 but leaves
    // "hostB" unmatched.
    EXPECT_EQ(matchBracketName("h*[1-4]", "hostB[2]"), 1);
    EXPECT_EQ(matchBracketName("[1-4]", "hostB[2]"), 0);
    EXPECT_EQ(matchBracketName("x*", "hostB"), 0);
    EXPECT_EQ(matchBracketName(nullptr, "hostB"), 0);
}

// Cross-checked with fnmatch on '*'-only patterns, and fast on patterns that take a naive
// recursive matcher exponential time.
TEST(Console, WildcardAgreesWithFnmatch) {
    // The fixed seed makes a failure repeatable. Patterns have 0 to 6 characters and texts 0 to 7,
    // so empty strings and runs of stars turn up as well.
    std::mt19937 rng(7);
    const char alphabet[] = "ab*";
    for (int i = 0; i < 20000; ++i) {
        std::string p, t;
        for (int k = rng() % 7; k > 0; --k) p += alphabet[rng() % 3];
        for (int k = rng() % 8; k > 0; --k) t += alphabet[rng() % 2];
        int expect = fnmatch(p.c_str(), t.c_str(), FNM_NOESCAPE) == 0 ? 1 : 0;
        ASSERT_EQ(matchWildcard(p.c_str(), t.c_str()), expect) << p << " / " << t;
    }
    // The text holds no b, so the match can fail only at the pattern's last character, the case in
    // which backtracking would try every way of sharing out 4000 letters among 40 stars.
    std::string hard, text(4000, 'a');
    for (int i = 0; i < 40; ++i) hard += "a*";
    hard += "b";
    EXPECT_EQ(matchWildcard(hard.c_str(), text.c_str()), 0);
}

TEST(Console, SplitCommandLine) {
    // Double quotes group words, single quotes also keep a backslash as it is, and outside quotes
    // a backslash joins the next space to the word.
    char line[] = "a \"b c\" 'd\\e' f\\ g";
    char **v = splitCommandLine(nullptr, line);
    ASSERT_NE(v, nullptr);
    std::vector<std::string> words;
    for (char **p = v; *p; ++p) words.push_back(*p);
    EXPECT_EQ(words, (std::vector<std::string>{"a", "b c", "d\\e", "f g"}));
    // One free releases the result, so the words must not be freed one by one.
    std::free(v);

    // Blanks before the first word add nothing, but blanks after the last one yield a final empty
    // word.
    char trailing[] = "  x 'it\"s'  ";
    v = splitCommandLine("prog", trailing);
    ASSERT_NE(v, nullptr);
    words.clear();
    for (char **p = v; *p; ++p) words.push_back(*p);
    EXPECT_EQ(words, (std::vector<std::string>{"prog", "x", "it\"s", ""}));
    std::free(v);

    // A line of blanks alone gives no words at all, just the program name and the closing null.
    char empty[] = " \t ";
    v = splitCommandLine("prog", empty);
    ASSERT_NE(v, nullptr);
    EXPECT_STREQ(v[0], "prog");
    EXPECT_EQ(v[1], nullptr);
    std::free(v);

    std::string many;
    for (int i = 0; i < 50; ++i) many += "w" + std::to_string(i) + " ";
    many += "end";
    // The splitter takes a writable char pointer, so the text is copied into a buffer with its own
    // NUL.
    std::vector<char> buf(many.begin(), many.end());
    buf.push_back('\0');
    v = splitCommandLine(nullptr, buf.data());
    ASSERT_NE(v, nullptr);
    int n = 0;
    while (v[n]) ++n;
    EXPECT_EQ(n, 51);
    EXPECT_STREQ(v[50], "end");
    std::free(v);
}

class ConsoleFiles : public plat::test::StateRootTest {};

TEST_F(ConsoleFiles, CloseRefAndExeSuffix) {
    // qnerrno keeps its last value, so it is cleared before each call whose result is checked.
    qnerrno = qrn::QNE_NO_ERR;
    std::FILE *none = nullptr;
    // Closing a null stream returns 0 as a real close does; only qnerrno, 100 here, tells them
    // apart. A real close also nulls the caller's pointer.
    EXPECT_EQ(closeFileRef(&none), 0);
    EXPECT_EQ(qnerrno, 100);
    std::FILE *f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    qnerrno = qrn::QNE_NO_ERR;
    EXPECT_EQ(closeFileRef(&f), 0);
    EXPECT_EQ(f, nullptr);
    EXPECT_EQ(qnerrno, 0);

    std::string base = root().path("tool");
    { std::ofstream(base + ".bat") << "@echo off\n"; }
    // The suffix is appended in place, so the buffer needs room beyond the name. When no matching
    // file exists, the name stays as it was.
    char path[256];
    std::snprintf(path, sizeof path, "%s", base.c_str());
    EXPECT_EQ(getExeFileName(path), 0);
    EXPECT_EQ(std::string(path), base + ".bat");
    std::snprintf(path, sizeof path, "%s", root().path("missing").c_str());
    EXPECT_NE(getExeFileName(path), 0);
    EXPECT_EQ(std::string(path), root().path("missing"));
}

TEST(Console, DynDebugEnvAndStrip) {
    setenv("DYN_DBG_LOGLEVEL", "LOG_DEBUG", 1);
    unsetenv("DYN_DBG_LOGDIR");
    // A variable that is set becomes empty, and one that is not set must not be created.
    clearDynDebugEnv();
    ASSERT_NE(getenv("DYN_DBG_LOGLEVEL"), nullptr);
    EXPECT_STREQ(getenv("DYN_DBG_LOGLEVEL"), "");
    EXPECT_EQ(getenv("DYN_DBG_LOGDIR"), nullptr);

    char *s = stripChars("a b  c", " ");
    EXPECT_STREQ(s, "abc");
    std::free(s);
    s = stripChars("x,y;z", ",;");
    EXPECT_STREQ(s, "xyz");
    std::free(s);
    // When no character is left the result is null, not an empty string, so a caller has to test
    // for it.
    EXPECT_EQ(stripChars("   ", " "), nullptr);
    EXPECT_EQ(stripChars("", " "), nullptr);
}

// Reads from a pty: echo is off while the word is read and the mode comes back afterwards.
TEST(Console, ReadNoEchoThroughAPty) {
    int master = -1;
    // forkpty makes the terminal the child's standard input and output, so what the child prints
    // and what the terminal echoes both arrive at master.
    pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        char word[8];
        int rc = readNoEcho(word, sizeof word);
        // The mode is read after the call has returned, to show that the echo is back on.
        termios t{};
        tcgetattr(0, &t);
        char rest[32];
        // Five bytes hold four characters and the NUL; the 7 letters of "toolong" give -1 and an
        // empty buffer.
        int rc2 = readNoEcho(rest, 5);  // "toolong" does not fit 5 bytes
        std::printf("GOT:[%s] rc=%d echo=%d long=%d[%s]\n", word, rc, (t.c_lflag & ECHO) ? 1 : 0,
                    rc2, rest);
        std::fflush(stdout);
        _exit(0);
    }
    // Wait (bounded) until the child has switched echo off.
    bool off = false;
    for (int i = 0; i < 500 && !off; ++i) {
        termios t{};
        // The master side reports the mode the child has set, so the parent needs no other signal
        // that the read has begun. The wait lasts at most about 5 s.
        if (tcgetattr(master, &t) == 0 && (t.c_lflag & ECHO) == 0)
            off = true;
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(off);
    const char input[] = "  secret\n";
    ASSERT_EQ(write(master, input, sizeof input - 1), static_cast<ssize_t>(sizeof input - 1));
    // The second read switches echo off again before it takes its word.
    bool offAgain = false;
    for (int i = 0; i < 500 && !offAgain; ++i) {
        // Sleeps before it looks: right after the write the echo may still be off from the first
        // read, and this gives the child time to finish that one.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        termios t{};
        offAgain = tcgetattr(master, &t) == 0 && (t.c_lflag & ECHO) == 0;
    }
    const char input2[] = "toolong next\n";
    ASSERT_EQ(write(master, input2, sizeof input2 - 1), static_cast<ssize_t>(sizeof input2 - 1));
    std::string out;
    char buf[256];
    for (int i = 0; i < 500; ++i) {
        pollfd p{master, POLLIN, 0};
        if (poll(&p, 1, 10) <= 0) continue;
        ssize_t n = read(master, buf, sizeof buf);
        // Once the child has gone, reading the master fails or ends, and either stops the loop.
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
        // Waits for a newline after "GOT:", since the line may arrive in several pieces.
        if (out.find('\n', out.find("GOT:")) != std::string::npos &&
            out.find("GOT:") != std::string::npos)
            break;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    close(master);
    EXPECT_NE(out.find("GOT:[secret] rc=0 echo=1 long=-1[]"), std::string::npos) << out;
    EXPECT_EQ(out.find("  secret"), std::string::npos) << out;  // the typed word was not echoed
    EXPECT_EQ(out.find("toolong"), std::string::npos) << out;
}

enum class Disposition { Default, Ignored, Handled };

// Runs in the middle of a read, so it uses write, which POSIX allows in a handler, and restores
// errno for the interrupted call. The "!" reaches the terminal and tells the parent that the
// handler ran.
extern "C" void markSignal(int) {
    int saved = errno;
    (void)!write(1, "!", 1);
    errno = saved;
}

struct QuietCase {
    const char *name;
    int sig;
    Disposition how;
};

// GoogleTest finds this by argument type and prints the case name in place of the struct's bytes.
void PrintTo(const QuietCase &c, std::ostream *os) {
    *os << c.name;
}

class ReadNoEchoSignals : public ::testing::TestWithParam<QuietCase> {};

// On a real terminal: a signal that ends the process puts the echo back before it ends it; one
// that is ignored or caught leaves the echo off while the word is read, and the word typed
// after it is not shown.
TEST_P(ReadNoEchoSignals, NeverShowTheWord) {
    const QuietCase &c = GetParam();
    if (QRN_UNDER_TSAN && c.how != Disposition::Ignored)
        GTEST_SKIP() << "ThreadSanitizer holds a signal back while the thread blocks in the C "
                        "library's own read, under the stream that readNoEcho reads";
    // The parent keeps the slave end open too, so it can still read the terminal mode after the
    // child has ended.
    int master = -1, slave = -1;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    termios t{};
    ASSERT_EQ(tcgetattr(slave, &t), 0);
    // Set explicitly, so a later "echo off" can only come from readNoEcho.
    t.c_lflag |= ECHO | ICANON;
    ASSERT_EQ(tcsetattr(slave, TCSANOW, &t), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(master);
        dup2(slave, 0);
        dup2(slave, 1);
        struct sigaction sa {};
        sigemptyset(&sa.sa_mask);
        sa.sa_handler = c.how == Disposition::Ignored   ? SIG_IGN
                        : c.how == Disposition::Handled ? markSignal
                                                        : SIG_DFL;
        sigaction(c.sig, &sa, nullptr);  // no SA_RESTART: the read is interrupted
        char word[32];
        int rc = readNoEcho(word, sizeof word);
        termios after{};
        bool echo = tcgetattr(0, &after) == 0 && (after.c_lflag & ECHO) != 0;
        // The exit code is the child's whole report: 0 needs a successful read, the exact word and
        // the echo back on.
        _exit(rc == 0 && std::strcmp(word, "hidden-word") == 0 && echo ? 0 : 2);
    }
    auto echoOn = [&] {
        termios now{};
        return tcgetattr(slave, &now) == 0 && (now.c_lflag & ECHO) != 0;
    };
    std::string shown;
    // Takes at most one chunk and gives up after ms, so it can be called repeatedly while waiting
    // for something else.
    auto drain = [&](int ms) {
        pollfd p{master, POLLIN, 0};
        if (poll(&p, 1, ms) <= 0) return;
        char b[256];
        ssize_t n = read(master, b, sizeof b);
        if (n > 0) shown.append(b, static_cast<std::size_t>(n));
    };
    for (int i = 0; i < 1000 && echoOn(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_FALSE(echoOn());
    // Sent only after the echo went off, so the signal arrives while readNoEcho is in charge of
    // the terminal.
    ASSERT_EQ(kill(pid, c.sig), 0);
    int status = -1;
    // The child's end, waited for at most 10 s (then it is killed).
    auto ended = [&] {
        for (int i = 0; i < 1000; ++i) {
            if (waitpid(pid, &status, WNOHANG) == pid) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        return false;
    };
    if (c.how == Disposition::Default) {
        ASSERT_TRUE(ended());
        // The child must die of the signal itself, as its parent would expect, not exit with a
        // code after restoring the echo.
        ASSERT_TRUE(WIFSIGNALED(status)) << status;
        EXPECT_EQ(WTERMSIG(status), c.sig);
        EXPECT_TRUE(echoOn());
        close(master);
        close(slave);
        return;
    }
    if (c.how == Disposition::Handled) {
        for (int i = 0; i < 100 && shown.find('!') == std::string::npos; ++i) drain(100);
        ASSERT_NE(shown.find('!'), std::string::npos);
    } else {
        // An ignored signal leaves nothing to wait for, so the echo gets about 300 ms in which it
        // could wrongly come on.
        for (int i = 0; i < 30 && !echoOn(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_FALSE(echoOn());
    const char input[] = "hidden-word\n";
    ASSERT_EQ(write(master, input, sizeof input - 1), static_cast<ssize_t>(sizeof input - 1));
    bool done = false;
    for (int i = 0; i < 100 && !done; ++i) {
        drain(100);
        // This call also collects the child, so ended() may run only if it has not succeeded; a
        // second wait for the same child would fail.
        done = waitpid(pid, &status, WNOHANG) == pid;
    }
    if (!done) {
        ASSERT_TRUE(ended());
    }
    // Picks up output written just before the child ended, so the check for the typed word sees it
    // too.
    drain(10);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << shown;
    EXPECT_EQ(shown.find("hidden-word"), std::string::npos) << shown;
    EXPECT_TRUE(echoOn());
    close(master);
    close(slave);
}

INSTANTIATE_TEST_SUITE_P(
    Console, ReadNoEchoSignals,
    ::testing::Values(QuietCase{"InterruptDefault", SIGINT, Disposition::Default},
                      QuietCase{"InterruptIgnored", SIGINT, Disposition::Ignored},
                      QuietCase{"InterruptHandled", SIGINT, Disposition::Handled},
                      QuietCase{"TerminateDefault", SIGTERM, Disposition::Default},
                      QuietCase{"TerminateIgnored", SIGTERM, Disposition::Ignored},
                      QuietCase{"TerminateHandled", SIGTERM, Disposition::Handled},
                      QuietCase{"AlarmDefault", SIGALRM, Disposition::Default},
                      QuietCase{"UserDefault", SIGUSR2, Disposition::Default}),
    [](const ::testing::TestParamInfo<QuietCase> &i) { return std::string(i.param.name); });

}  // namespace
