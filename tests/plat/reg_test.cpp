#include "plat/reg.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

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

// Every key name the registry takes (up to 255 characters, any byte but NUL and '\') is stored,
// enumerated back exactly, opened in another case and deleted, whatever its escaped length.
TEST_F(Reg, KeyNamesUpTo255CharactersOfAnyByteRoundTrip) {
    std::string mixed;
    for (int i = 0; mixed.size() < 255; ++i) {
        unsigned char c = static_cast<unsigned char>(1 + (i * 37) % 255);
        if (c != '\\') mixed += static_cast<char>(c);
    }
    struct Case {
        const char *what;
        std::string name;
        bool longForm;  // kept in a hash-named directory
    } cases[] = {
        {"255 '%'", std::string(255, '%'), true},
        {"255 mixed bytes", mixed, true},
        {"255 '/'", std::string(255, '/'), true},
        {"255 letters", std::string(255, 'K'), false},
        {"85 '%' (escaped to exactly 255)", std::string(85, '%'), false},
        {"86 '%'", std::string(86, '%'), true},
        {"'.' and 254 high bytes", "." + std::string(254, '\xE9'), true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        HKEY key = 0;
        DWORD disp = 0;
        std::string path = "T\\" + c.name;
        ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                                  nullptr, &key, &disp),
                  0);
        EXPECT_EQ(disp, REG_CREATED_NEW_KEY);
        ASSERT_EQ(RegSetValueExA(key, "V", 0, REG_SZ, reinterpret_cast<const BYTE *>("v"), 2), 0);
        RegCloseKey(key);
        ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                                  nullptr, &key, &disp),
                  0);
        EXPECT_EQ(disp, REG_OPENED_EXISTING_KEY);
        RegCloseKey(key);

        ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "T", 0, KEY_READ, &key), 0);
        char name[256];
        DWORD cch = sizeof name;
        ASSERT_EQ(RegEnumKeyExA(key, 0, name, &cch, nullptr, nullptr, nullptr, nullptr), 0);
        EXPECT_EQ(cch, c.name.size());
        EXPECT_EQ(std::string(name, cch), c.name);
        cch = sizeof name;
        EXPECT_EQ(RegEnumKeyExA(key, 1, name, &cch, nullptr, nullptr, nullptr, nullptr), 259);
        cch = static_cast<DWORD>(c.name.size());  // one short of the NUL
        EXPECT_EQ(RegEnumKeyExA(key, 0, name, &cch, nullptr, nullptr, nullptr, nullptr), 234);
        RegCloseKey(key);

        std::string lower = path;
        for (char &ch : lower)
            if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch + 32);
        ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, lower.c_str(), 0, KEY_READ, &key), 0);
        BYTE data[8];
        DWORD size = sizeof data;
        EXPECT_EQ(RegQueryValueExA(key, "V", nullptr, nullptr, data, &size), 0);
        EXPECT_EQ(size, 2u);
        RegCloseKey(key);

        std::vector<std::string> onDisk;
        if (DIR *d = ::opendir(root().path("registry/HKLM/T").c_str())) {
            while (struct dirent *e = ::readdir(d))
                if (e->d_name[0] != '.' || std::strncmp(e->d_name, ".long-", 6) == 0)
                    onDisk.emplace_back(e->d_name);
            ::closedir(d);
        }
        ASSERT_EQ(onDisk.size(), 1u);
        EXPECT_EQ(onDisk[0].compare(0, 6, ".long-") == 0, c.longForm) << onDisk[0];
        ASSERT_EQ(RegDeleteKeyA(HKEY_LOCAL_MACHINE, path.c_str()), 0);
        EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key), 2);
        ASSERT_EQ(RegDeleteKeyA(HKEY_LOCAL_MACHINE, "T"), 0);  // nothing was left behind
    }
}

// Keys already stored keep their on-disk form: a name that fits is its escaped text.
TEST_F(Reg, NamesThatFitKeepTheirEscapedDirectory) {
    HKEY key = 0;
    std::string name = std::string(85, '%');
    ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, name.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &key, nullptr),
              0);
    RegCloseKey(key);
    std::string disk;
    for (int i = 0; i < 85; ++i) disk += "%25";
    struct stat st;
    EXPECT_EQ(::stat(root().path("registry/HKCU/" + disk).c_str(), &st), 0);
}

// Two long names whose hashes meet get directories of their own.
TEST_F(Reg, LongNamesOfOneHashAreToldApart) {
    std::string name(255, '%');
    std::uint64_t h = 14695981039346656037ull;
    for (unsigned char c : name) {
        h ^= c;
        h *= 1099511628211ull;
    }
    char slot[64];
    std::snprintf(slot, sizeof slot, ".long-%016llx-0", static_cast<unsigned long long>(h));
    std::string other(200, '%');
    seed(std::string("HKLM/H/") + slot, "REG_DWORD\tX\t\x01\x02\x03\x04\n");
    std::ofstream(root().path(std::string("registry/HKLM/H/") + slot + "/.name")) << other;
    HKEY key = 0;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, ("H\\" + name).c_str(), 0, nullptr, 0,
                              KEY_ALL_ACCESS, nullptr, &key, nullptr),
              0);
    RegCloseKey(key);
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, ("H\\" + other).c_str(), 0, KEY_READ, &key), 0);
    EXPECT_EQ(RegQueryValueExA(key, "X", nullptr, nullptr, nullptr, nullptr), 0);
    RegCloseKey(key);
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "H", 0, KEY_READ, &key), 0);
    std::vector<std::string> names;
    char buf[256];
    for (DWORD i = 0;; ++i) {
        DWORD cch = sizeof buf;
        if (RegEnumKeyExA(key, i, buf, &cch, nullptr, nullptr, nullptr, nullptr) != 0) break;
        names.emplace_back(buf, cch);
    }
    RegCloseKey(key);
    EXPECT_EQ(names, (std::vector<std::string>{other, name}));
}

// Names past the registry's bounds are refused (87), as the registry does, and nothing is made.
TEST_F(Reg, NamesPastTheirBoundsAreRefused) {
    HKEY key = 0;
    std::string k256(256, '%');
    EXPECT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, ("L\\" + k256).c_str(), 0, nullptr, 0,
                              KEY_ALL_ACCESS, nullptr, &key, nullptr),
              87);
    EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, ("L\\" + k256).c_str(), 0, KEY_READ, &key), 87);
    EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "L", 0, KEY_READ, &key), 2);

    // Value names: up to 16383 characters of any byte, stored and enumerated back whole.
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "V", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                              nullptr),
              0);
    std::string v16383(16383, '%');
    v16383[7] = '\t';
    v16383[8] = '\n';
    v16383[9] = '\xFF';
    ASSERT_EQ(
        RegSetValueExA(key, v16383.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE *>("x"), 2), 0);
    std::string v16384(16384, 'v');
    EXPECT_EQ(
        RegSetValueExA(key, v16384.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE *>("x"), 2), 87);
    std::vector<char> name(16384);
    DWORD cch = static_cast<DWORD>(name.size());
    ASSERT_EQ(RegEnumValueA(key, 0, name.data(), &cch, nullptr, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(std::string(name.data(), cch), v16383);
    cch = static_cast<DWORD>(name.size());
    EXPECT_EQ(RegEnumValueA(key, 1, name.data(), &cch, nullptr, nullptr, nullptr, nullptr), 259);
    EXPECT_EQ(RegQueryValueExA(key, v16383.c_str(), nullptr, nullptr, nullptr, nullptr), 0);
    RegCloseKey(key);
}

// Names of the sub-keys of `path` below HKLM, in enumeration order.
std::vector<std::string> subKeyNames(const char *path) {
    std::vector<std::string> names;
    HKEY key = 0;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path, 0, KEY_READ, &key) != 0) return names;
    char buf[256];
    for (DWORD i = 0;; ++i) {
        DWORD cch = sizeof buf;
        if (RegEnumKeyExA(key, i, buf, &cch, nullptr, nullptr, nullptr, nullptr) != 0) break;
        names.emplace_back(buf, cch);
    }
    RegCloseKey(key);
    return names;
}

// Entries of a directory other than "." and "..".
std::vector<std::string> dirEntries(const std::string &dir) {
    std::vector<std::string> out;
    if (DIR *d = ::opendir(dir.c_str())) {
        while (struct dirent *e = ::readdir(d))
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
                out.emplace_back(e->d_name);
        ::closedir(d);
    }
    return out;
}

// Waits at most `seconds` for a child; false (and the child killed) when it did not end.
bool reaped(pid_t kid, int seconds, int *status) {
    for (int i = 0; i < seconds * 100; ++i) {
        if (::waitpid(kid, status, WNOHANG) == kid) return true;
        ::usleep(10000);
    }
    ::kill(kid, SIGKILL);
    ::waitpid(kid, status, 0);
    return false;
}

// Processes making one long key at once end with one key, which exactly one of them made.
TEST_F(Reg, ProcessesMakingOneLongKeyAtOnceShareIt) {
    constexpr int kKids = 6, kRounds = 40;
    for (int round = 0; round < kRounds; ++round) {
        std::string name = std::string(200, '%') + std::to_string(round);
        std::string path = "R\\" + name;
        int pipeFd[2];
        ASSERT_EQ(::pipe(pipeFd), 0);
        pid_t kids[kKids];
        for (int k = 0; k < kKids; ++k) {
            kids[k] = ::fork();
            ASSERT_GE(kids[k], 0);
            if (kids[k] == 0) {
                ::close(pipeFd[1]);
                char go;
                if (::read(pipeFd[0], &go, 1) != 0) ::_exit(3);  // the end of the pipe is the start
                HKEY key = 0;
                DWORD disp = 0;
                LONG rc = RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0,
                                          KEY_ALL_ACCESS, nullptr, &key, &disp);
                if (rc != 0) ::_exit(10 + static_cast<int>(rc));
                ::_exit(disp == REG_CREATED_NEW_KEY ? 1 : 0);
            }
        }
        ::close(pipeFd[0]);
        ::close(pipeFd[1]);  // every child starts at once
        int made = 0;
        for (pid_t kid : kids) {
            int st = -1;
            ASSERT_TRUE(reaped(kid, 30, &st));
            ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) <= 1) << round;
            made += WEXITSTATUS(st);
        }
        SCOPED_TRACE(round);
        EXPECT_EQ(made, 1);
        EXPECT_EQ(subKeyNames("R"), (std::vector<std::string>{name}));
        EXPECT_EQ(dirEntries(root().path("registry/HKLM/R")).size(), 1u);
        ASSERT_EQ(RegDeleteKeyA(HKEY_LOCAL_MACHINE, path.c_str()), 0);
    }
}

// A key deleted while another process makes a sub-key of it either goes whole or stays whole:
// no key is left unseen on disk with its sub-keys, nor its values lost while it stays.
TEST_F(Reg, DeletingAKeyWhileASubKeyIsMadeLosesNothing) {
    const std::string longName(240, '%');
    const std::string shortName = "Short";
    for (const std::string *parent : {&longName, &shortName}) {
        SCOPED_TRACE(parent->size());
        std::string sub = "D\\" + *parent + "\\Sub";
        std::string top = "D\\" + *parent;
        pid_t maker = ::fork();
        ASSERT_GE(maker, 0);
        if (maker == 0) {
            for (int i = 0; i < 1500; ++i) {
                HKEY key = 0;
                if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, sub.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                                    nullptr, &key, nullptr) == 0)
                    RegCloseKey(key);
            }
            ::_exit(0);
        }
        for (int i = 0; i < 1500; ++i) {
            RegDeleteKeyA(HKEY_LOCAL_MACHINE, sub.c_str());
            HKEY key = 0;
            bool kept = false;
            if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, top.c_str(), 0, KEY_ALL_ACCESS, &key) == 0) {
                kept = RegSetValueExA(key, "Kept", 0, REG_SZ, reinterpret_cast<const BYTE *>("k"),
                                      2) == 0;
                RegCloseKey(key);
            }
            LONG rc = RegDeleteKeyA(HKEY_LOCAL_MACHINE, top.c_str());
            if (kept && rc != 0) {
                // It stays: with its value.
                ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, top.c_str(), 0, KEY_READ, &key), 0)
                    << i << " rc " << rc;
                EXPECT_EQ(RegQueryValueExA(key, "Kept", nullptr, nullptr, nullptr, nullptr), 0)
                    << i << " rc " << rc;
                RegCloseKey(key);
            }
        }
        int st = -1;
        ASSERT_TRUE(reaped(maker, 60, &st));
        // Every directory of the parent is a key that enumerates.
        EXPECT_EQ(dirEntries(root().path("registry/HKLM/D")).size(), subKeyNames("D").size());
        RegDeleteKeyA(HKEY_LOCAL_MACHINE, sub.c_str());
        RegDeleteKeyA(HKEY_LOCAL_MACHINE, top.c_str());
    }
}

// A long key's name file that is no regular file (a pipe nobody writes, a link) names no key,
// and reading it never waits.
TEST_F(Reg, ANameFileThatIsNoRegularFileNamesNoKey) {
    std::string name(255, '%');
    HKEY key = 0;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, ("N\\" + name).c_str(), 0, nullptr, 0,
                              KEY_ALL_ACCESS, nullptr, &key, nullptr),
              0);
    RegCloseKey(key);
    std::string dir = root().path("registry/HKLM/N");
    std::string fifoDir = dir + "/.long-0000000000000000-0";
    std::string linkDir = dir + "/.long-0000000000000001-0";
    ASSERT_EQ(::mkdir(fifoDir.c_str(), 0755), 0);
    ASSERT_EQ(::mkfifo((fifoDir + "/.name").c_str(), 0644), 0);
    ASSERT_EQ(::mkdir(linkDir.c_str(), 0755), 0);
    std::ofstream(dir + "/target") << "Linked";
    ASSERT_EQ(::symlink((dir + "/target").c_str(), (linkDir + "/.name").c_str()), 0);
    pid_t kid = ::fork();
    ASSERT_GE(kid, 0);
    if (kid == 0) {
        std::vector<std::string> names = subKeyNames("N");
        HKEY k = 0;
        bool linkedOpens = RegOpenKeyExA(HKEY_LOCAL_MACHINE, "N\\Linked", 0, KEY_READ, &k) == 0;
        ::_exit(names == std::vector<std::string>{name} && !linkedOpens ? 0 : 1);
    }
    int st = -1;
    ASSERT_TRUE(reaped(kid, 20, &st)) << "enumerating waited on the pipe";
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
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
