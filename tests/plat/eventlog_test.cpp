#include "plat/eventlog.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "plat/test_fixture.h"

namespace {

class PlatEventlog : public plat::test::StateRootTest {};

TEST_F(PlatEventlog, EntriesReadBackInOrder) {
    EXPECT_TRUE(plat::eventlogAppend("KOD ", 3, "first"));
    EXPECT_TRUE(plat::eventlogAppend("src\twith tab", 6, "two\nlines \\ and\ttab"));
    auto e = plat::eventlogRead();
    ASSERT_EQ(e.size(), 2u);
    EXPECT_EQ(e[0].source, "KOD ");
    EXPECT_EQ(e[0].priority, 3);
    EXPECT_EQ(e[0].text, "first");
    EXPECT_EQ(e[1].source, "src\twith tab");
    EXPECT_EQ(e[1].priority, 6);
    EXPECT_EQ(e[1].text, "two\nlines \\ and\ttab");
}

TEST_F(PlatEventlog, NoStateRootKeepsNothing) {
    unsetenv("PLAT_ROOT");
    EXPECT_FALSE(plat::eventlogAppend("x", 3, "lost"));
    EXPECT_EQ(plat::GetLastError(), plat::ERROR_NOT_READY);
    EXPECT_TRUE(plat::eventlogRead().empty());
}

}  // namespace
