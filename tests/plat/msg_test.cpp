/*
 * Compares FormatMessageA's text, length and last error with systemMessageText for the same code,
 * so no message wording is repeated here. It then checks the form of the table's texts, and that a
 * replaced text can be restored.
 */
#include "plat/msg.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "plat/test.h"

namespace {

using namespace plat;

TEST(PlatMsg, FormatMessageForms) {
    // The width mask drops the trailing line break, so the result equals the table text; the call
    // without it expects "\r\n" appended.
    const DWORD oneLine =
        FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_MAX_WIDTH_MASK;
    char *block = nullptr;
    // With ALLOCATE_BUFFER the buffer argument carries the address of the pointer, hence the cast;
    // LocalFree must release the block.
    DWORD n = FormatMessageA(oneLine | FORMAT_MESSAGE_ALLOCATE_BUFFER, nullptr, 2,
                             MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT),
                             reinterpret_cast<char *>(&block), 0, nullptr);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(std::string(block), systemMessageText(2));
    EXPECT_EQ(n, strlen(block));
    EXPECT_EQ(LocalFree(block), nullptr);

    char buf[128];
    SetLastError(1234);
    n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, 5, 0, buf, sizeof buf, nullptr);
    EXPECT_EQ(GetLastError(), 1234u);  // a successful lookup leaves the last error alone
    EXPECT_EQ(std::string(buf), std::string(systemMessageText(5)) + "\r\n");
    EXPECT_EQ(n, strlen(buf));

    char small[4];
    EXPECT_EQ(FormatMessageA(oneLine, nullptr, 5, 0, small, sizeof small, nullptr), 0u);
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(FormatMessageA(oneLine, nullptr, 4242, 0, buf, sizeof buf, nullptr), 0u);
    EXPECT_EQ(GetLastError(), ERROR_MR_MID_NOT_FOUND);
}

TEST(PlatMsg, TextsAreOneLine) {
    for (DWORD code = 0; code < 20000; ++code) {
        const char *t = systemMessageText(code);
        if (t == nullptr) continue;
        EXPECT_EQ(strpbrk(t, "\r\n%"), nullptr) << code;
        EXPECT_GT(strlen(t), 0u) << code;
    }
    // The scan above skips codes without text and would pass on an empty table, so these must
    // exist.
    for (DWORD code : {2u, 3u, 5u, 53u, 71u, 87u, 109u, 1231u, 1232u, 1326u})
        EXPECT_NE(systemMessageText(code), nullptr) << code;
}

TEST(PlatMsg, TestKitReplacesATextAndPutsItBack) {
    std::string own = systemMessageText(5);
    test::setMessageText(5, "other %1");
    EXPECT_STREQ(systemMessageText(5), "other %1");
    // Null restores the built-in text; otherwise the replacement would remain for later tests in
    // this process.
    test::setMessageText(5, nullptr);
    EXPECT_EQ(systemMessageText(5), own);
}

}  // namespace
