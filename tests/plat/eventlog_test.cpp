/*
 * Reports events through the Windows-style calls and reads them back twice: parsed by
 * eventlogRead, and as the raw text of the log file under the state root. Comparing both shows
 * that escaping is undone on reading and what the stored format is.
 */
#include "plat/eventlog.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "plat/msg.h"
#include "plat/test_fixture.h"

namespace {

class PlatEventlog : public plat::test::StateRootTest {};

TEST_F(PlatEventlog, EntriesReadBackInOrderAsEscapedLines) {
    plat::HANDLE h = plat::RegisterEventSourceA(nullptr, "KOD ");
    ASSERT_NE(h, 0);
    plat::PSID sid = nullptr;
    ASSERT_TRUE(plat::ConvertStringSidToSidA("S-1-5-21-7-8-9-1001", &sid));
    const char *one[] = {"first"};
    // Newline, backslash and tab are the characters that would break a format with one entry per
    // line and tabs between fields.
    const char *two[] = {"two\nlines \\ and\ttab", "second string"};
    EXPECT_TRUE(
        plat::ReportEventA(h, plat::EVENTLOG_ERROR_TYPE, 0, 0xC0000003u, sid, 1, 0, one, nullptr));
    EXPECT_TRUE(plat::ReportEventA(h, plat::EVENTLOG_INFORMATION_TYPE, 2, 0x40000005u, nullptr, 2,
                                   0, two, nullptr));
    EXPECT_TRUE(plat::DeregisterEventSource(h));
    // The SID can be freed before the log is read, because the entry already holds it as text.
    plat::LocalFree(sid);
    auto e = plat::eventlogRead();
    ASSERT_EQ(e.size(), 2u);
    EXPECT_EQ(e[0].log, "Application");
    EXPECT_EQ(e[0].source, "KOD ");
    EXPECT_EQ(e[0].type, 1);
    EXPECT_EQ(e[0].id, 0xC0000003u);
    EXPECT_EQ(e[0].sid, "S-1-5-21-7-8-9-1001");
    EXPECT_EQ(e[0].strings, std::vector<std::string>{"first"});
    EXPECT_EQ(e[1].type, 4);
    EXPECT_EQ(e[1].category, 2);
    // An entry reported without a SID keeps an empty field, seen below as two tabs in a row, so
    // later fields do not shift.
    EXPECT_EQ(e[1].sid, "");
    EXPECT_EQ(e[1].strings, (std::vector<std::string>{"two\nlines \\ and\ttab", "second string"}));
    std::ifstream f(root().path("eventlog"));
    std::stringstream text;
    text << f.rdbuf();
    EXPECT_EQ(text.str(),
              "Application\tKOD \t1\t0xC0000003\t0\tS-1-5-21-7-8-9-1001\tfirst\n"
              "Application\tKOD \t4\t0x40000005\t2\t\ttwo\\nlines \\\\ and\\ttab\tsecond string\n");
}

TEST_F(PlatEventlog, NoStateRootRegistersNothing) {
    // The fixture has set a root, so it is removed here. Registering then fails with
    // ERROR_NOT_READY, and reading gives an empty list.
    unsetenv("PLAT_ROOT");
    EXPECT_EQ(plat::RegisterEventSourceA(nullptr, "x"), 0);
    EXPECT_EQ(plat::GetLastError(), plat::ERROR_NOT_READY);
    EXPECT_TRUE(plat::eventlogRead().empty());
}

}  // namespace
