// The scanner's state lives for the whole process and is never reset, so each argument vector
// is scanned in a child process of its own.
#include "base/getopt.h"

#include <getopt.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

// Supplies a writable argument vector like the one main receives, with a null after the last word.
// The pointers lead into the strings of the same object, and short strings keep their characters
// inside themselves, so a copied or moved Argv would hold pointers to the old one.
struct Argv {
    std::vector<std::string> words;
    std::vector<char *> ptrs;
    explicit Argv(std::vector<std::string> w) : words(std::move(w)) {
        // Pointers are taken only once words is complete; adding a word later could move the
        // strings.
        for (auto &s : words) ptrs.push_back(s.data());
        ptrs.push_back(nullptr);
    }
    int argc() const { return static_cast<int>(words.size()); }
    char **argv() { return ptrs.data(); }
};

// Runs fn in a child with stdout and stderr on one pipe; returns what it wrote.
std::string inChild(const std::function<void()> &fn) {
    int fds[2];
    if (pipe(fds) != 0) return "pipe failed";
    // The child inherits the scanner's state as it is here. The tests call the scanner only inside
    // children, so the parent's state stays untouched and each child starts from the initial one.
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        dup2(fds[1], 1);
        dup2(fds[1], 2);
        // Without buffering, printed results and the scanner's messages on the error stream enter
        // the pipe in the order they were written, which the expected texts rely on.
        setvbuf(stdout, nullptr, _IONBF, 0);
        fn();
        fflush(nullptr);
        // _exit leaves without running the exit handlers inherited from the test program. It does
        // not flush streams either, hence the fflush before it.
        _exit(0);
    }
    // The parent has to give up its own write end, or the read loop would never see the end of the
    // data.
    close(fds[1]);
    std::string out;
    char buf[512];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    close(fds[0]);
    int status = 0;
    // Waiting comes after reading to the end: a child blocked on a full pipe could not finish, and
    // waiting first would hang both.
    waitpid(pid, &status, 0);
    // A crash after correct output would otherwise go unnoticed; the added text makes the
    // comparison fail.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) out += "<child failed>";
    return out;
}

// Addresses differ from run to run, so a pointer is turned into word and offset: the 5 in "-t5"
// becomes argv[1]+2. The end is included in the range, so a pointer to a word's terminating NUL
// still belongs to that word.
std::string argText(const char *a, Argv &args) {
    if (!a) return "NULL";
    for (int i = 0; i < args.argc(); ++i)
        if (a >= args.words[i].data() && a <= args.words[i].data() + args.words[i].size())
            return "argv[" + std::to_string(i) + "]+" + std::to_string(a - args.words[i].data());
    return "elsewhere";
}

// Our scan, one line per call: result, optind, optarg (as a position in argv), optopt.
std::string ourScan(std::vector<std::string> words, const char *opts, int pushBackAfter = -1) {
    return inChild([&] {
        Argv args(words);
        // The limit ends the child even if the scanner should never return -1.
        for (int call = 0; call < 20; ++call) {
            int c = qrn::qrnGetopt(args.argc(), args.argv(), opts);
            std::printf("%d %d %s %d\n", c, qrn::optind, argText(qrn::optarg, args).c_str(),
                        qrn::optopt);
            if (c == -1) break;
            // Calls count from 0, so the default of -1 never matches and no push-back takes place.
            if (call == pushBackAfter) qrn::qrnGetoptPushBack();
        }
    });
}

// The result and optind sequence alone, from our scanner and from glibc's POSIX getopt.
std::string resultsOf(bool glibc, std::vector<std::string> words, const char *opts) {
    return inChild([&] {
        Argv args(words);
        if (glibc) {
            // This makes glibc stop at the first word that is no option instead of moving options
            // forward. It has to be set before the first call, when glibc reads it.
            setenv("POSIXLY_CORRECT", "1", 1);
            ::opterr = 0;
            ::optind = 0;  // a full reset of glibc's scanner
        } else {
            std::fclose(stderr);  // the messages differ; only results are compared
        }
        for (int call = 0; call < 20; ++call) {
            int c = glibc ? ::getopt(args.argc(), args.argv(), opts)
                          : qrn::qrnGetopt(args.argc(), args.argv(), opts);
            int ind = glibc ? ::optind : qrn::optind;
            std::printf("%d %d\n", c, ind);
            if (c == -1) break;
        }
    });
}

}  // namespace

// In "116 3 argv[2]+0 116" the option t has taken the third word and the scan goes on at index 3.
// Within "-ht" the index stays 1 after h, since the word is not used up. Unknown options and
// absent arguments give 63, a question mark, and -1 leaves optarg as it was. The message names the
// program by what follows the last slash; a backslash does not separate. "--long" ends the scan
// just as "--" does, and "x::" takes an argument only from the same word.
TEST(Getopt, DesignedCases) {
    struct Case {
        std::vector<std::string> words;
        const char *opts;
        const char *expect;
    } cases[] = {
        {{"vqkill", "-t", "5", "7"}, "t:hV", "116 3 argv[2]+0 116\n-1 3 argv[2]+0 116\n"},
        {{"vqkill", "-t5"}, "t:hV", "116 2 argv[1]+2 116\n-1 2 argv[1]+2 116\n"},
        {{"vqkill", "-ht", "9"},
         "t:hV",
         "104 1 NULL 104\n116 3 argv[2]+0 116\n-1 3 argv[2]+0 116\n"},
        {{"/usr/bin/vqkill", "-t"},
         "t:hV",
         "vqkill: option requires an argument -- t\n63 2 NULL 116\n-1 2 NULL 116\n"},
        {{"vqkill", "-x", "7"},
         "t:hV",
         "vqkill: illegal option -- x\n63 2 NULL 120\n-1 2 NULL 120\n"},
        {{"a\\b/c\\d", "-x"}, "t", "c\\d: illegal option -- x\n63 2 NULL 120\n-1 2 NULL 120\n"},
        {{"p", "--", "-h"}, "h", "-1 2 NULL 0\n"},
        {{"p", "--long", "-h"}, "h", "-1 2 NULL 0\n"},
        {{"p", "-h", "-", "-h"}, "h", "104 2 NULL 104\n-1 2 NULL 45\n"},
        {{"p", ":"}, ":h", "-1 1 NULL 0\n"},
        {{"p", "-:"}, "a:", "p: illegal option -- :\n63 2 NULL 58\n-1 2 NULL 58\n"},
        {{"p", "-x"}, "x::", "120 2 NULL 120\n-1 2 NULL 120\n"},
        {{"p", "-xabc"}, "x::", "120 2 argv[1]+2 120\n-1 2 argv[1]+2 120\n"},
        {{"p", "-x", "abc"}, "x::", "120 2 NULL 120\n-1 2 NULL 120\n"},
        {{"p", "-hx", "-t", "-h"},
         "hxt:",
         "104 1 NULL 104\n120 2 NULL 120\n116 4 argv[3]+0 116\n-1 4 argv[3]+0 116\n"},
    };
    for (auto &c : cases) {
        std::string joined;
        for (auto &w : c.words) joined += w + " ";
        EXPECT_EQ(ourScan(c.words, c.opts), c.expect) << joined << " / " << c.opts;
    }
}

TEST(Getopt, PushBackRereadsTheArgumentAsLetters) {
    // First x takes the rest of its word, y, as its argument. The push-back returns that argument
    // to the scan, so the next call reads y as an option letter, giving 121.
    EXPECT_EQ(ourScan({"p", "-xy", "z"}, "x::y", 0),
              "120 2 argv[1]+2 120\n121 2 NULL 121\n-1 2 NULL 121\n");
}

TEST(Getopt, WritingOptindDoesNotRestartTheScan) {
    std::string out = inChild([] {
        Argv a({"p", "-h", "-V"});
        std::printf("%d", qrn::qrnGetopt(a.argc(), a.argv(), "hV"));
        // The scanner keeps its own place. After this write the next call still returns 86 for V,
        // and the one after it ends with optind back at 3.
        qrn::optind = 1;
        qrn::opterr = 0;
        std::printf(" %d", qrn::qrnGetopt(a.argc(), a.argv(), "hV"));
        int c = qrn::qrnGetopt(a.argc(), a.argv(), "hV");
        std::printf(" %d %d", c, qrn::optind);
        Argv b({"p", "-h"});
        // Even with a new vector and optind at 1 the finished scan stays finished: the result is
        // -1 and optind reads 3 again. The final 1 shows that opterr, cleared above, has been set
        // back as well.
        qrn::optind = 1;
        c = qrn::qrnGetopt(b.argc(), b.argv(), "hV");
        std::printf(" %d %d %d", c, qrn::optind, qrn::opterr);
    });
    EXPECT_EQ(out, "104 86 -1 3 -1 3 1");
}

// Only results and indexes are compared, as messages and optarg are not printed by resultsOf. The
// word "--long", which ends our scan, is not among these cases. Each side runs in its own child,
// so the environment variable set for glibc cannot reach our scanner.
TEST(Getopt, AgreesWithGlibcPosixGetopt) {
    struct Case {
        std::vector<std::string> words;
        const char *opts;
    } cases[] = {
        {{"p", "-t", "5", "7"}, "t:hV"},
        {{"p", "-t5"}, "t:hV"},
        {{"p", "-ht", "9"}, "t:hV"},
        {{"p", "-t"}, "t:hV"},
        {{"p", "-x"}, "t:hV"},
        {{"p", "-xh", "a"}, "t:hV"},
        {{"p", "--", "-h"}, "h"},
        {{"p", "-", "-h"}, "h"},
        {{"p", "a", "-h"}, "h"},
        {{"p"}, "h"},
        {{"p", "-hVh", "-t", "-h"}, "hVt:"},
        {{"p", "-t", "--", "-h"}, "t:h"},
        {{"p", "-abc", "-d"}, "abcd"},
        {{"p", "-a", "-b", "x", "-c"}, "ab:c"},
    };
    for (auto &c : cases) {
        std::string joined;
        for (auto &w : c.words) joined += w + " ";
        EXPECT_EQ(resultsOf(false, c.words, c.opts), resultsOf(true, c.words, c.opts))
            << joined << " / " << c.opts;
    }
}

namespace {

// One qrnGetoptWord call per line: the result, optind, optarg, and the message.
std::string wordScan(std::vector<std::string> words, const char *list, bool toBuffer,
                     std::size_t bufSize = 256) {
    return inChild([&] {
        Argv args(words);
        for (int call = 0; call < 10; ++call) {
            // Emptied on each round, so the brackets show only the message of the current call.
            // Its size matches the default of bufSize, and a larger bufSize would claim room that
            // does not exist.
            char buf[256] = "";
            char *msg = buf;
            const char *r = qrn::qrnGetoptWord(args.argc(), args.argv(), list,
                                               toBuffer ? &msg : nullptr, bufSize);
            std::printf("%s %d %s [%s]\n", r ? r : "NULL", qrn::optind,
                        qrn::optarg ? qrn::optarg : "NULL", buf);
            // NULL ends the scan and ":" reports an error. An error leaves optind on the same
            // word, so going on would only repeat it.
            if (!r || std::strcmp(r, ":") == 0) break;
        }
    });
}

}  // namespace

// In the list a name ends with "|" when it takes no argument and with ":" when it needs one, taken
// from the rest of the word or from the next word. The first name that begins the word wins: with
// "a|ab|" the word "-ab" is option a with a stray b, so longer names must come first. A last name
// without an end mark, as q in "all|q", gives ":" with no message. Returned names are cut to 15
// characters, and messages show the program's full path, unlike those of qrnGetopt.
TEST(GetoptWord, DesignedCases) {
    struct Case {
        std::vector<std::string> words;
        const char *list;
        const char *expect;
    } cases[] = {
        {{"cmd", "-all", "x"}, "all|user:", "all 2 NULL []\nNULL 2 NULL []\n"},
        {{"cmd", "-user", "bob"}, "all|user:", "user 3 bob []\nNULL 3 bob []\n"},
        {{"cmd", "-userbob"}, "all|user:", "user 2 bob []\nNULL 2 bob []\n"},
        {{"cmd", "-allx"},
         "all|user:",
         ": 1 NULL [cmd: option cannot have an argument -- all\n]\n"},
        {{"/bin/cmd", "-user"},
         "all|user:",
         ": 1 NULL [/bin/cmd: option requires an argument -- user\n]\n"},
        {{"cmd", "-zz"}, "all|user:", ": 1 NULL [cmd: illegal option -- zz\n]\n"},
        {{"cmd", "-ab"}, "a|ab|", ": 1 NULL [cmd: option cannot have an argument -- a\n]\n"},
        {{"cmd", "-q"}, "all|q", ": 1 NULL []\n"},
        {{"cmd", "--", "-all"}, "all|", "NULL 2 NULL []\n"},
        {{"cmd", "-"}, "-|", "- 2 NULL []\nNULL 2 NULL []\n"},
        {{"cmd", "word"}, "all|", "NULL 1 NULL []\n"},
        {{"cmd", "-a"}, nullptr, "NULL 1 NULL []\n"},
        {{"cmd", "-abcdefghijklmnopq"},
         "abcdefghijklmnopq|",
         "abcdefghijklmno 2 NULL []\nNULL 2 NULL []\n"},
    };
    for (auto &c : cases) {
        std::string joined;
        for (auto &w : c.words) joined += w + " ";
        EXPECT_EQ(wordScan(c.words, c.list, true), c.expect) << joined;
    }
}

TEST(GetoptWord, MessagesToTheErrorStreamOrCutToTheBuffer) {
    // With no buffer given the message goes to the error stream during the call, so it comes
    // before the result line. In the second check a size of 8 leaves seven characters, "cmd: il",
    // and the NUL.
    EXPECT_EQ(wordScan({"cmd", "-zz"}, "all|", false), "cmd: illegal option -- zz\n: 1 NULL []\n");
    EXPECT_EQ(wordScan({"cmd", "-zz"}, "all|", true, 8), ": 1 NULL [cmd: il]\n");
}

namespace {

TEST(Getopt, PushBackStopsAtTheFirstWord) {
    std::string out = inChild([] {
        Argv a({"p", "-h", "x"});
        int c = qrn::qrnGetopt(a.argc(), a.argv(), "h");
        for (int i = 0; i < 3; ++i) qrn::qrnGetoptPushBack();
        // Reads "-h" again and returns 104 with optind at 2. Had the extra push-backs gone back to
        // index 0, the call would have met the program name, which is no option.
        int again = qrn::qrnGetopt(a.argc(), a.argv(), "h");
        std::printf("%d %d %d", c, again, qrn::optind);
    });
    // Three push-backs after one word return to that word, never before it.
    EXPECT_EQ(out, "104 104 2");
}

}  // namespace
