/*
 * Checks host list expansion, the rewriting of DISPLAY settings and the administrator tests.
 * Successful expansions go through a helper that copies the names and releases the array, so a
 * result must not be used after that. The DISPLAY cases depend on VIRTUAL_HOSTNAME, which is set
 * for them and removed at the end.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/strutil.h"
#include "winnt/auth.h"

namespace {

using namespace qrn;

// Takes ownership: names and array are released with free, and a null slot is shown as "(null)".
std::vector<std::string> take(char **names, int n) {
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) {
        out.push_back(names[i] ? names[i] : "(null)");
        std::free(names[i]);
    }
    std::free(names);
    return out;
}

TEST(StrutilLate, ExpandHostlist) {
    // Starts as a non-null value, so the null checks below prove that the call itself cleared it.
    char **result = reinterpret_cast<char **>(1);
    int bad = -1, code = 0;
    qnerrno = qrn::QNE_NO_ERR;
    EXPECT_EQ(expandHostlist(nullptr, -1, &result, &bad, &code), -1);
    EXPECT_EQ(qnerrno, 3);
    EXPECT_EQ(result, nullptr);
    EXPECT_EQ(expandHostlist(nullptr, 0, &result, &bad, &code), 0);
    EXPECT_EQ(result, nullptr);

    char a[] = "hostA", b[] = "node[1-3]";
    char *names[] = {a, b};
    int n = expandHostlist(names, 2, &result, &bad, &code);
    ASSERT_EQ(n, 4);
    EXPECT_EQ(take(result, n), (std::vector<std::string>{"hostA", "node1", "node2", "node3"}));

    // Many names grow the array past its first count + 10 slots; a NULL name keeps its slot.
    char big[] = "n[1-40]";
    // 1 + 1 + 40 names make 42, well past 3 + 10 = 13 slots; n1 lands at index 2, so n40 is at 41.
    char *more[] = {a, nullptr, big};
    n = expandHostlist(more, 3, &result, &bad, &code);
    ASSERT_EQ(n, 42);
    std::vector<std::string> got = take(result, n);
    EXPECT_EQ(got[1], "(null)");
    EXPECT_EQ(got[41], "n40");

    // NULL names after an expansion that filled the first slots still get slots of their own.
    char twelve[] = "n[1-12]";
    char *tail[] = {twelve, nullptr, nullptr};
    n = expandHostlist(tail, 3, &result, &bad, &code);
    ASSERT_EQ(n, 14);
    got = take(result, n);
    EXPECT_EQ(got[11], "n12");
    EXPECT_EQ(got[13], "(null)");

    char broken[] = "node[";
    char *faulty[] = {a, broken};
    // The first name is good, yet no partial result is returned; bad holds the index of the faulty
    // name.
    EXPECT_EQ(expandHostlist(faulty, 2, &result, &bad, &code), -1);
    EXPECT_EQ(result, nullptr);
    EXPECT_EQ(bad, 1);
    EXPECT_NE(code, 0);
}

TEST(StrutilLate, FixDisplayEnv) {
    setenv("VIRTUAL_HOSTNAME", "hostA", 1);
    struct Case {
        const char *in, *out;
    } cases[] = {
        {"DISPLAY=:0.0", "DISPLAY=hostA:0.0"},
        {"DISPLAY=unix:0", "DISPLAY=hostA:0"},
        {"DISPLAY=localhost:10.0", "DISPLAY=hostA:10.0"},
        {"DISPLAY=hostB:0", "DISPLAY=hostB:0"},
        {"TERM=xterm", "TERM=xterm"},
    };
    for (const Case &c : cases) EXPECT_STREQ(fixDisplayEnv(c.in), c.out) << c.in;
    // A result that does not fit the 76-byte buffer leaves the text as it was.
    std::string longHost(70, 'h');
    // "DISPLAY=" (8), the host (70) and ":0.0" (4) need 82 characters. The check compares
    // pointers, so the input itself must come back.
    setenv("VIRTUAL_HOSTNAME", longHost.c_str(), 1);
    const char *in = "DISPLAY=:0.0";
    EXPECT_EQ(fixDisplayEnv(in), in);
    unsetenv("VIRTUAL_HOSTNAME");
}

TEST(StrutilLate, AdminsWithoutAClusterRecord) {
    authRecord root{};
    root.uid = 0;
    EXPECT_EQ(isClusterAdminAuth(&root), 1);
    authRecord user{};
    user.uid = 500;
    std::snprintf(user.user, sizeof user.user, "%s", "alice");
    EXPECT_EQ(isClusterAdminAuth(&user), 0);  // no record: no administrators
    EXPECT_EQ(isInClusterAdmins(nullptr), 0);
    EXPECT_EQ(isClusterAdminAuth(nullptr), 0);
}

}  // namespace
