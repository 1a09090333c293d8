#include "plat/reg.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cstring>
#include <fstream>
#include <string>

#include "plat/test.h"
#include "plat/test_fixture.h"

namespace {

using namespace plat;

class Reg : public plat::test::StateRootTest {
protected:
    // Seeds a key directory with a values file, as tests and tools do directly.
    void seed(const std::string &hiveAndPath, const std::string &values) {
        std::string dir = root().path("registry/" + hiveAndPath);
        std::string acc;
        for (size_t i = 0; i <= dir.size(); ++i)
            if (i == dir.size() || dir[i] == '/') ::mkdir(dir.substr(0, i).c_str(), 0755);
        std::ofstream(dir + "/.values") << values;
    }
};

TEST_F(Reg, QueryTextValuesCaseInsensitivelyWithTheOneByteEmptyText) {
    seed("HKLM/SOFTWARE/Kovix Tarsel/QRN", "REG_SZ\tQRN_LOGDIR\t/var/log\nREG_SZ\tEMPTY\t\n");
    HKEY key = 0;
    ASSERT_EQ(
        RegOpenKeyExA(HKEY_LOCAL_MACHINE, "software\\KOVIX TARSEL\\qrn", 0, KEY_QUERY_VALUE, &key),
        0);
    BYTE data[64];
    DWORD size = sizeof data, type = 99;
    ASSERT_EQ(RegQueryValueExA(key, "qrn_logdir", nullptr, &type, data, &size), 0);
    EXPECT_EQ(type, REG_SZ);
    EXPECT_EQ(size, 9u);
    EXPECT_EQ(std::memcmp(data, "/var/log\0", 9), 0);
    size = sizeof data;
    ASSERT_EQ(RegQueryValueExA(key, "EMPTY", nullptr, &type, data, &size), 0);
    EXPECT_EQ(size, 1u);
    EXPECT_EQ(data[0], 0);
    size = sizeof data;
    EXPECT_EQ(RegQueryValueExA(key, "MISSING", nullptr, &type, data, &size), 2);
    EXPECT_EQ(RegCloseKey(key), 0);
    EXPECT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "SOFTWARE\\Kovix Tarsel\\QRN", 0, KEY_READ, &key),
              2);
}

TEST_F(Reg, SmallBufferGives234WithTheSizeNeededAndIsNeverOverrun) {
    seed("HKCU/K", "REG_SZ\tV\tabcdef\n");
    HKEY key = 0;
    ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "K", 0, KEY_READ, &key), 0);
    BYTE data[8];
    std::memset(data, 'x', sizeof data);
    DWORD size = 3;
    EXPECT_EQ(RegQueryValueExA(key, "V", nullptr, nullptr, data, &size), 234);
    EXPECT_EQ(size, 7u);
    for (BYTE b : data) EXPECT_EQ(b, 'x');
    size = 0;
    EXPECT_EQ(RegQueryValueExA(key, "V", nullptr, nullptr, nullptr, &size), 0);
    EXPECT_EQ(size, 7u);
    RegCloseKey(key);
}

// Two processes setting values of one key at once lose none of them.
TEST_F(Reg, SetsFromTwoProcessesAreAllKept) {
    HKEY key = 0;
    DWORD disp = 0;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "Shared", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                              &key, &disp),
              0);
    constexpr int kEach = 300;
    pid_t kids[2];
    for (int k = 0; k < 2; ++k) {
        kids[k] = ::fork();
        ASSERT_GE(kids[k], 0);
        if (kids[k] == 0) {
            int failed = 0;
            for (int i = 0; i < kEach; ++i) {
                std::string name = "v" + std::to_string(k) + "_" + std::to_string(i);
                failed += RegSetValueExA(key, name.c_str(), 0, REG_SZ,
                                         reinterpret_cast<const BYTE *>("x"), 2) != 0;
            }
            ::_exit(failed ? 1 : 0);
        }
    }
    for (pid_t kid : kids) {
        int st = -1;
        ASSERT_EQ(::waitpid(kid, &st, 0), kid);
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    }
    int missing = 0;
    for (int k = 0; k < 2; ++k)
        for (int i = 0; i < kEach; ++i) {
            std::string name = "v" + std::to_string(k) + "_" + std::to_string(i);
            BYTE data[8];
            DWORD size = sizeof data, type = 0;
            missing += RegQueryValueExA(key, name.c_str(), nullptr, &type, data, &size) != 0;
        }
    EXPECT_EQ(missing, 0);
    RegCloseKey(key);
}

TEST_F(Reg, WriteEnumerateAndDeleteKeepTheOrderAndTheBytes) {
    HKEY key = 0;
    DWORD disp = 0;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "A\\B", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                              &key, &disp),
              0);
    EXPECT_EQ(disp, REG_CREATED_NEW_KEY);
    const BYTE bin[] = {0, '%', '\t', '\n', 0xff};
    const DWORD dword = 0x01020304;
    ASSERT_EQ(RegSetValueExA(key, "Z", 0, REG_SZ, reinterpret_cast<const BYTE *>("z"), 2), 0);
    ASSERT_EQ(RegSetValueExA(key, "Bin", 0, REG_BINARY, bin, sizeof bin), 0);
    ASSERT_EQ(RegSetValueExA(key, "Num", 0, REG_DWORD, reinterpret_cast<const BYTE *>(&dword), 4),
              0);
    ASSERT_EQ(RegSetValueExA(key, "z", 0, REG_SZ, reinterpret_cast<const BYTE *>("zz"), 3), 0);
    // A replaced value keeps its name and its place.
    const char *names[] = {"Z", "Bin", "Num"};
    for (DWORD i = 0; i < 3; ++i) {
        char name[16];
        DWORD cch = sizeof name, type = 0;
        BYTE data[16];
        DWORD cb = sizeof data;
        ASSERT_EQ(RegEnumValueA(key, i, name, &cch, nullptr, &type, data, &cb), 0) << i;
        EXPECT_STREQ(name, names[i]);
        if (i == 1) {
            EXPECT_EQ(type, REG_BINARY);
            ASSERT_EQ(cb, sizeof bin);
            EXPECT_EQ(std::memcmp(data, bin, sizeof bin), 0);
        }
    }
    char name[2];
    DWORD cch = sizeof name;
    EXPECT_EQ(RegEnumValueA(key, 1, name, &cch, nullptr, nullptr, nullptr, nullptr), 234);
    EXPECT_EQ(cch, 4u);
    cch = sizeof name;
    EXPECT_EQ(RegEnumValueA(key, 3, name, &cch, nullptr, nullptr, nullptr, nullptr), 259);
    EXPECT_EQ(RegDeleteValueA(key, "BIN"), 0);
    EXPECT_EQ(RegDeleteValueA(key, "BIN"), 2);
    RegCloseKey(key);
    // A second process sees the same tree: read the file format back.
    std::ifstream in(root().path("registry/HKLM/A/B/.values"));
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, std::string("REG_SZ\tZ\tzz\nREG_DWORD\tNum\t\x04\x03\x02\x01\n"));
    EXPECT_EQ(RegDeleteKeyA(HKEY_LOCAL_MACHINE, "A"), 145);
    EXPECT_EQ(RegDeleteKeyA(HKEY_LOCAL_MACHINE, "A\\B"), 0);
    EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "A\\B", 0, KEY_READ, &key), 2);
}

TEST_F(Reg, SubKeysEnumerateInByteOrderAndFaultsAreInjectable) {
    HKEY key = 0;
    for (const char *k : {"R\\b", "R\\a", "R\\.hidden"}) {
        ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, k, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                  &key, nullptr),
                  0);
        RegCloseKey(key);
    }
    ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "R", 0, KEY_READ, &key), 0);
    std::string order;
    char name[32];
    for (DWORD i = 0;; ++i) {
        DWORD cch = sizeof name;
        if (RegEnumKeyExA(key, i, name, &cch, nullptr, nullptr, nullptr, nullptr) != 0) break;
        order += std::string(name) + ",";
    }
    EXPECT_EQ(order, ".hidden,a,b,");
    RegCloseKey(key);
    plat::test::failNext("RegOpenKeyExA", 5);
    EXPECT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "R", 0, KEY_READ, &key), 5);
}

TEST(RegNoRoot, WithoutAStateRootNoKeyExists) {
    const char *old = std::getenv("PLAT_ROOT");
    std::string saved = old ? old : "";
    ::unsetenv("PLAT_ROOT");
    HKEY key = 0;
    EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE", 0, KEY_READ, &key), 2);
    EXPECT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "X", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                              nullptr),
              5);
    if (old) ::setenv("PLAT_ROOT", saved.c_str(), 1);
}

}  // namespace
