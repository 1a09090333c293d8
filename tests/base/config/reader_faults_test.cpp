// The readers under faults: every allocation failing in turn, values past the readers' first
// buffers, readers used side by side, files swapped under the descriptor reader, hostile bytes.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "base/condconf.h"
#include "base/confenv.h"
#include "base/confread.h"
#include "base/error.h"
#include "base/log.h"
#include "base/section.h"
#include "base/timetext.h"
#include "plat/test_fixture.h"
#include "tests/support/allocfail.h"

namespace {

using namespace qrn;

// The stream reads straight from the string's own buffer, so the string must outlive it. Callers
// therefore pass a named string and not a temporary.
FILE *memFile(const std::string &text) {
    return fmemopen(const_cast<char *>(text.data()), text.size(), "r");
}

// Every logical line of `text`, or the lines read before a memory failure and `failed` set.
// The lines are kept in fixed storage while reading: only the reader allocates.
std::vector<std::string> readAll(const std::string &text, int flag, bool *failed,
                                 std::vector<std::string> *raws = nullptr,
                                 qrntest::AllocStep *step = nullptr) {
    constexpr int kMax = 8;
    // Each slot has room for the 6000-byte lines used here; snprintf would cut a line beyond 8191
    // characters. The storage is shared by all calls, and count marks how much of it belongs to
    // this one.
    static char lines[kMax][8192], rawLines[kMax][8192];
    int count = 0;
    FILE *fp = memFile(text);
    int n = 0;
    *failed = false;
    // Kept in a lambda so the same loop can run with or without an allocation step around it.
    auto read = [&] {
        while (count < kMax) {
            char *raw = nullptr;
            char *l = scanLogicalLine(fp, &n, flag, &raw, raws != nullptr);
            // Null means the end as well as a failure, and only 23 in qnerrno tells a memory
            // failure from the end.
            if (l == nullptr) {
                *failed = qnerrno == 23;
                break;
            }
            std::snprintf(lines[count], sizeof lines[count], "%s", l);
            std::snprintf(rawLines[count], sizeof rawLines[count], "%s", raw ? raw : "");
            ++count;
        }
    };
    if (step)
        step->run(read);
    else
        read();
    std::fclose(fp);
    // The strings are built after the step is over, since their own allocations would otherwise be
    // made to fail too.
    std::vector<std::string> out;
    for (int i = 0; i < count; ++i) {
        out.push_back(lines[i]);
        if (raws) raws->push_back(rawLines[i]);
    }
    return out;
}

TEST(ReaderFaults, ALineThatCannotGrowIsAMemoryFailureNeverACutLine) {
    // Long enough that the reader has to enlarge its buffers for the line and for the raw copy,
    // which gives the sweep growth steps to fail.
    const std::string longLine(6000, 'x');
    const std::string text = "A=1\nK=" + longLine + "\nB=2\n";
    const std::vector<std::string> whole = {"A=1", "K=" + longLine, "B=2"};
    long failures = 0;
    qrntest::sweepAllocations([&](qrntest::AllocStep &step) {
        bool failed = false;
        std::vector<std::string> raws;
        std::vector<std::string> got = readAll(text, 1, &failed, &raws, &step);
        if (step.failed()) {
            ++failures;
            EXPECT_TRUE(failed) << "allocation " << step.n();
            // What came before the failure is whole; nothing after it.
            ASSERT_LE(got.size(), whole.size());
            // The result has to be a prefix of the whole list, so a shortened K line would be
            // caught here.
            for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], whole[i]);
        } else {
            EXPECT_FALSE(failed);
            EXPECT_EQ(got, whole);
            // Without comments or continuations in the text, the raw copies equal the lines.
            EXPECT_EQ(raws, whole);
        }
    });
    // Guards against a sweep that passes because it made nothing fail.
    EXPECT_GT(failures, 3);
}

TEST(ReaderFaults, TheStringAndDescriptorReadersFailWholeToo) {
    const std::string longLine(6000, 'y');
    const std::string text = "K=" + longLine + "\n";
    qrntest::sweepAllocations([&](qrntest::AllocStep &step) {
        // The reader moves the cursor through this text, so each step starts from a new copy.
        std::string copy = text;
        char *cur = copy.data();
        int n = 0;
        char *l = step.run([&] { return getNextNonBlankLineStr(&cur, &n, 1); });
        if (step.failed()) {
            EXPECT_EQ(l, nullptr);
            EXPECT_EQ(qnerrno, 23);
        } else {
            ASSERT_NE(l, nullptr);
            EXPECT_EQ(std::string(l), "K=" + longLine);
        }
    });
    // mkstemp writes the final name into this array, so it cannot be a pointer to a literal.
    char path[] = "/tmp/qrn-fdlineXXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fd);
    qrntest::sweepAllocations([&](qrntest::AllocStep &step) {
        // Opened again for each step so that the reader starts at the beginning, and outside
        // step.run so that opening the file is not what fails.
        FILE *fp = std::fopen(path, "r");
        int n = 0;
        char *l = step.run([&] { return getNextLogicalLineFd(fp, &n, 1); });
        if (step.failed()) {
            EXPECT_EQ(l, nullptr);
            EXPECT_EQ(qnerrno, 23);
        } else {
            ASSERT_NE(l, nullptr);
            EXPECT_EQ(std::string(l), "K=" + longLine);
        }
        std::fclose(fp);
    });
    unlink(path);
}

// Runs the heap word reader and the four value readers through the sweep. The result must be
// either null with an error number or the complete text; a shortened value would look valid to a
// caller.
TEST(ReaderFaults, WordAndValueReadersNeverHandBackAPart) {
    const std::string word(4000, 'w');
    const std::string list = "(" + word + " b c)";
    const std::string heapWord(6000, 's');  // past the heap word's first 4608 bytes
    qrntest::sweepAllocations([&](qrntest::AllocStep &step) {
        std::string copy = heapWord + ",rest";
        char *cur = copy.data();
        char *w = step.run([&] { return getNextSetTokenHeap(&cur, ","); });
        if (step.failed()) {
            EXPECT_EQ(w, nullptr);
            EXPECT_EQ(qnerrno, 23);
        } else {
            ASSERT_NE(w, nullptr);
            EXPECT_EQ(std::string(w), heapWord);
        }
    });
    using Reader = char *(*)(char **, char, char);
    struct Case {
        const char *name;
        Reader read;
        std::string want;
    } cases[] = {
        {"enclosed", getNextEnclosedValue, word + " b c"},
        {"nested", getNextEnclosedValueNested, word + " b c"},
        {"keep lead", getNextEnclosedValueKeepLead, word + " b c"},
        {"no blanks", getEnclosedNoBlanks, word + "bc"},
    };
    for (const auto &c : cases) {
        qrntest::sweepAllocations([&](qrntest::AllocStep &step) {
            std::string copy = list;
            char *cur = copy.data();
            char *v = step.run([&] { return c.read(&cur, '(', ')'); });
            if (step.failed()) {
                EXPECT_EQ(v, nullptr) << c.name;
                // Two numbers are accepted here for a failed allocation, so a caller of the value
                // readers must not test for 23 alone.
                EXPECT_TRUE(qnerrno == 23 || qnerrno == 98) << c.name << " " << qnerrno;
            } else {
                ASSERT_NE(v, nullptr) << c.name;
                EXPECT_EQ(std::string(v), c.want) << c.name;
            }
        });
    }
}

TEST(ReaderFaults, ALongNestedValueGrowsItsBuffer) {
    std::string words;
    // 300 times three characters make a value of 900.
    for (int i = 0; i < 300; ++i) words += "ab ";
    std::string text = "(" + words + ")";
    char *cur = text.data();
    char *v = getNextEnclosedValueNested(&cur, '(', ')');
    ASSERT_NE(v, nullptr);
    // The blank before the closing parenthesis is trimmed, so 899 characters are expected.
    words.pop_back();
    EXPECT_EQ(std::string(v), words);
}

TEST(ReaderFaults, EachReaderKeepsItsOwnResult) {
    std::string a = "(a b) rest", n = "plain next", k = "  lead other";
    char *ca = a.data(), *cn = n.data(), *ck = k.data();
    // The four results are held and compared only after every call is done. If two readers shared
    // a buffer, or returned a word scanner's buffer, an earlier result would have been overwritten
    // by then.
    char *va = getNextEnclosedValue(&ca, '(', ')');
    char *vn = getNextEnclosedValueNested(&cn, '(', ')');  // a plain word
    char *vk = getNextEnclosedValueKeepLead(&ck, '(', ')');
    std::string nb = "x(y) z";
    char *cnb = nb.data();
    char *vnb = getEnclosedNoBlanks(&cnb, '(', ')');
    // The word scanners the value readers are built on go on with other texts.
    std::string other = "zzz yyy";
    char *co = other.data();
    // The results are not used; the calls are made to overwrite whatever the scanners keep between
    // calls.
    getNextToken(&co);
    getNextTokenKeepLead(&co);
    ASSERT_TRUE(va && vn && vk && vnb);
    EXPECT_STREQ(va, "a b");
    EXPECT_STREQ(vn, "plain");
    EXPECT_STREQ(vk, "  lead");
    // The text does not begin with the opening character, so it is read as one word and its
    // parentheses stay in it.
    EXPECT_STREQ(vnb, "x(y)");
}

TEST(ReaderFaults, AValueBehindALongLeadIsRead) {
    std::string text = std::string(5000, ' ') + "x y";
    char *cur = text.data();
    char *w = getNextTokenKeepLead(&cur);
    ASSERT_NE(w, nullptr);
    std::string got = w;
    EXPECT_EQ(got.back(), 'x');
    // The lead and the word do not fit in 4095 characters together. The lead is shortened and the
    // word is kept, so the result is a run of blanks that ends in "x".
    EXPECT_LE(got.size(), 4095u);
    EXPECT_EQ(got.find_first_not_of(' '), got.size() - 1);
    std::string text2 = std::string(5000, ' ') + "(a b)";
    cur = text2.data();
    char *v = getNextEnclosedValueKeepLead(&cur, '(', ')');
    ASSERT_NE(v, nullptr);
    // For an enclosed value the blanks before the opening parenthesis are not part of the result,
    // however many there are.
    EXPECT_STREQ(v, "a b");
}

TEST(ReaderFaults, ANulByteIsWhiteSpaceNotTheEndOfTheLine) {
    // The length is given because the text would otherwise stop at the NUL byte: 8 bytes for the
    // first line and 4 for the second.
    std::string text("K=a\0b c\nL=2\n", 12);
    bool failed = false;
    std::vector<std::string> raws;
    EXPECT_EQ(readAll(text, 1, &failed, &raws), (std::vector<std::string>{"K=a b c", "L=2"}));
    EXPECT_EQ(raws[0], "K=a b c");
}

TEST(ReaderFaults, AShiftJisTrailByteIsNeverAnEscape) {
    // In Shift-JIS the second byte of a two-byte character may be 0x5C, the code of the backslash.
    // Placed right before a newline, it would be taken for a continuation and join "A" with "B =
    // 2".
    const std::string text = "A = \x95\x5C\nB = 2\nH=x\x95\x5C\n";
    bool failed = false;
    setShiftJisInput(1);
    std::vector<std::string> on = readAll(text, 1, &failed);
    std::string copy = text;
    char *cur = copy.data();
    int n = 0;
    std::vector<std::string> str;
    while (char *l = getNextNonBlankLineStr(&cur, &n, 1)) str.push_back(l);
    // The switch applies to all readers, so it is turned off for the last check and for the tests
    // that follow.
    setShiftJisInput(0);
    const std::vector<std::string> want = {"A = \x95\x5C", "B = 2", "H=x\x95\x5C"};
    EXPECT_EQ(on, want);
    EXPECT_EQ(str, want);
    // Off, the byte is the backslash it looks like.
    EXPECT_EQ(readAll(text, 1, &failed), (std::vector<std::string>{"A = \x95 B = 2", "H=x\x95"}));
}

class ReaderFiles : public plat::test::StateRootTest {
protected:
    std::string write(const std::string &name, const std::string &text) {
        std::string p = root().path(name);
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before its path is returned.
        std::ofstream(p) << text;
        return p;
    }
};

TEST_F(ReaderFiles, TheDescriptorReaderNeverHandsOnAnotherFilesLines) {
    std::string a = write("a.conf", "A1=1\nA2=2\n");
    std::string b = write("b.conf", "B1=1\nB2=2\n");
    int n = 0;
    FILE *fa = std::fopen(a.c_str(), "r");
    EXPECT_STREQ(getNextLogicalLineFd(fa, &n, 1), "A1=1");
    // Closed with A2=2 still unread. A reader that kept text by descriptor number alone would hand
    // that line on for the next file.
    std::fclose(fa);
    FILE *fb = std::fopen(b.c_str(), "r");  // most likely the same descriptor number
    EXPECT_STREQ(getNextLogicalLineFd(fb, &n, 1), "B1=1");
    EXPECT_STREQ(getNextLogicalLineFd(fb, &n, 1), "B2=2");
    EXPECT_EQ(getNextLogicalLineFd(fb, &n, 1), nullptr);
    std::fclose(fb);
    // The same file opened again starts at its beginning.
    fa = std::fopen(a.c_str(), "r");
    EXPECT_STREQ(getNextLogicalLineFd(fa, &n, 1), "A1=1");
    std::fclose(fa);
    fa = std::fopen(a.c_str(), "r");
    // The file was closed after one line again, so a reader that remembered its place would give
    // A2=2 here.
    EXPECT_STREQ(getNextLogicalLineFd(fa, &n, 1), "A1=1");
    EXPECT_STREQ(getNextLogicalLineFd(fa, &n, 1), "A2=2");
    std::fclose(fa);
}

// The faulty last value is an unclosed parenthesis or text right after the closing one. Good
// values before it do not save the row: the whole row fails and no key keeps a value.
TEST(ReaderFaults, AMalformedTrailingValueFailsTheRow) {
    const char *rows[] = {"a b (c d", "a b (x)y", "a (b"};
    for (const char *row : rows) {
        char n1[] = "A", n2[] = "B";
        // The third member is the column the key takes its value from, and the row with a null
        // name ends the table.
        SectionKey keys[] = {{n1, nullptr, 0}, {n2, nullptr, 1}, {nullptr, nullptr, -1}};
        std::string line = row;
        EXPECT_EQ(fillRowValues(keys, line.data()), -1) << row;
        EXPECT_EQ(keys[0].value, nullptr) << row;
        EXPECT_EQ(keys[1].value, nullptr) << row;
    }
    char n1[] = "A", n2[] = "B";
    SectionKey keys[] = {{n1, nullptr, 0}, {n2, nullptr, 1}, {nullptr, nullptr, -1}};
    std::string line = "a (x y)";
    EXPECT_EQ(fillRowValues(keys, line.data()), 0);
    EXPECT_STREQ(keys[1].value, "x y");
    // The values were allocated for the caller, who frees them.
    std::free(keys[0].value);
    std::free(keys[1].value);
}

TEST(ReaderFaults, TheSectionReaderTellsMemoryFromTheEnd) {
    std::string body = "KEY1 = a\nKEY2 = (x y " + std::string(5000, 'z') + ")\nEnd Parameters\n";
    long failures = 0;
    qrntest::sweepAllocations([&](qrntest::AllocStep &step) {
        char n1[] = "KEY1", n2[] = "KEY2";
        SectionKey keys[] = {{n1, nullptr, -1}, {n2, nullptr, -1}, {nullptr, nullptr, -1}};
        FILE *fp = memFile(body);
        int n = 0;
        testing::internal::CaptureStderr();
        int rc = step.run([&] {
            char *first = getNextLogicalLine(fp, &n, 1);
            // A failure in the first line has its own number so that it does not look like a
            // result of readHvalues; both are negative, as the check below expects.
            if (first == nullptr) return -2;
            return readHvalues(keys, first, fp, "f", &n, 1, "Parameters");
        });
        std::string log = testing::internal::GetCapturedStderr();
        if (step.failed()) {
            ++failures;
            EXPECT_LT(rc, 0);
            EXPECT_EQ(qnerrno, 23);
            // Out of memory, the reader also gets null from the line reader, and it must not
            // report that as a file that ended too early.
            EXPECT_EQ(log.find("Premature EOF"), std::string::npos) << log;
        } else {
            EXPECT_EQ(rc, 0);
            EXPECT_STREQ(keys[0].value, "a");
            ASSERT_NE(keys[1].value, nullptr);
            // "x y " has 4 characters and the run of z has 5000; the parentheses are not part of
            // the value.
            EXPECT_EQ(std::strlen(keys[1].value), 5004u);
        }
        // Done on both paths, because a failed read may have filled some keys already, and free
        // accepts null.
        std::free(keys[0].value);
        std::free(keys[1].value);
        std::fclose(fp);
    });
    EXPECT_GT(failures, 2);
}

}  // namespace

namespace {

TEST_F(ReaderFiles, TheConditionalReaderFailsWholeAndSaysSo) {
    static char prog[] = "condsweep";
    qn_initlog(prog, nullptr, 1, "LOG_DEBUG");
    const std::string longValue(6000, 'v');
    std::string path = write("sweep.conf",
                             "A=1\n#define small big\n#if small\nB=2\n#elif other\n"
                             "B=3\n#else\nB=4\n#endif\nL=" +
                                 longValue + "\n#if other\nC=5\n#endif\n");
    // "small" is defined as "big", which is set true below, so the first branch gives B=2 and its
    // #elif and #else are passed over. "other" is false, which leaves out C=5.
    const std::vector<std::string> want = {"A=1", "B=2", "L=" + longValue};
    long failures = 0;
    qrntest::sweepAllocations([&](qrntest::AllocStep &step) {
        // A line of its own before each run: the log counts a repeated text instead of writing it.
        qn_log(LOG_ERR, "run %ld", step.n());
        testing::internal::CaptureStderr();
        ConfCondFile *f = step.run([&] { return qn_getconf(path.c_str()); });
        // Saved at once, before the calls below can change it.
        int err = qnerrno;
        std::string log = testing::internal::GetCapturedStderr();
        if (step.failed()) {
            ++failures;
            EXPECT_EQ(f, nullptr) << step.n();
            EXPECT_EQ(err, 23) << step.n();
            EXPECT_NE(log.find("qn_getconf: malloc("), std::string::npos) << step.n() << log;
        } else {
            ASSERT_NE(f, nullptr);
            // The reader collects the names of the conditions, and the caller decides each one
            // before walking the tree. The name to expect is "big", not the "small" written in the
            // file.
            for (int i = 0; i < f->numConds; ++i)
                f->condValues[i] = std::strcmp(f->condNames[i], "big") == 0;
            std::vector<std::string> got;
            int n = 0;
            while (char *l = walkConfTree(f->handle, &n)) got.push_back(l);
            EXPECT_EQ(got, want);
        }
        // Also called with the null pointer of a failed read.
        qn_freeconf(f);
    });
    EXPECT_GT(failures, 10);
}

// A refused file is undone however short memory is: freeing what the read built never needs
// memory of its own.
TEST_F(ReaderFiles, ARefusedConditionalFileIsUndoneUnderEveryMemoryFailure) {
    static char prog[] = "condrefused";
    qn_initlog(prog, nullptr, 1, "LOG_DEBUG");
    // There are two #if lines and one #endif, so the outer condition stays open and the file is
    // refused.
    std::string path = write("refused.conf", "a\n#if a\nb\n#if c\nd\n#else\ne\n#endif\nf\n");
    qrntest::sweepAllocations([&](qrntest::AllocStep &step) {
        testing::internal::CaptureStderr();
        ConfCondFile *f = step.run([&] { return qn_getconf(path.c_str()); });
        testing::internal::GetCapturedStderr();
        // Null is expected on every step, whether an allocation failed or the open condition was
        // found.
        EXPECT_EQ(f, nullptr) << step.n();
        qn_freeconf(f);
    });
    // A whole tree freed with every allocation failing in turn.
    std::string good = write("good.conf", "a\n#if a\nb\n#if c\nd\n#else\ne\n#endif\n#endif\n");
    qrntest::sweepAllocations([&](qrntest::AllocStep &step) {
        // Read outside the step, so the failing allocations can hit nothing but the freeing.
        ConfCondFile *f = qn_getconf(good.c_str());
        ASSERT_NE(f, nullptr);
        step.run([&] { qn_freeconf(f); });
    });
}

TEST_F(ReaderFiles, TheParameterFileReaderFailsWholeOnMemory) {
    std::string path = write("qrn.conf", "QRN_RSH=\"a b\"\nQRN_AUTH=" + std::string(3000, 'k') +
                                             "\nQRN_LOGDIR=/var/log\n");
    long failures = 0;
    qrntest::sweepAllocations([&](qrntest::AllocStep &step) {
        ConfParam t[] = {{"QRN_RSH", nullptr},
                         {"QRN_AUTH", nullptr},
                         {"QRN_LOGDIR", nullptr},
                         {nullptr, nullptr}};
        // Reset for each step so that a 23 left by the step before cannot satisfy the check.
        qnerrno = qrn::QNE_NO_ERR;
        int rc = step.run([&] { return readfileconfenv(t, nullptr, path.c_str(), nullptr); });
        if (step.failed()) {
            ++failures;
            EXPECT_EQ(rc, -1) << step.n();
            EXPECT_EQ(qnerrno, 23) << step.n();
        } else {
            EXPECT_EQ(rc, 0);
            // The quotes around the value are removed and the blank inside it is kept.
            EXPECT_STREQ(t[0].value, "a b");
            ASSERT_NE(t[1].value, nullptr);
            EXPECT_EQ(std::strlen(t[1].value), 3000u);
            EXPECT_STREQ(t[2].value, "/var/log");
        }
        // A failed read may leave some rows filled, so all are freed; for unfilled rows and the
        // end row this does nothing.
        for (auto &row : t) std::free(row.value);
    });
    EXPECT_GT(failures, 2);
}

}  // namespace
