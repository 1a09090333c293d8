/*
 * Tests a Win32-style registry API that keeps each key as a directory under a state root, with the
 * key's values in one `.values` file inside it. The tests drive the calls through handles, then
 * compare the results with what the calls report and with the directories and files on disk. Some
 * tests plant files first, to imitate other writers or crashed ones; others fork children that
 * work on the same tree, or fail allocations one by one. Keys have to be deleted from the leaf
 * upwards, since a key that still has sub-keys is refused with 145.
 */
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
#include <functional>
#include <string>
#include <vector>

#include "plat/test.h"
#include "plat/test_fixture.h"
#include "tests/support/allocfail.h"

namespace {

using namespace plat;

// Fixture for the tests that need a state root; root() comes from the base class. The tests count
// on the keys they make being absent at the start, as several expect REG_CREATED_NEW_KEY from
// their first create.
class Reg : public plat::test::StateRootTest {
protected:
    // Seeds a key directory with a values file, as tests and tools do directly.
    void seed(const std::string &hiveAndPath, const std::string &values) {
        // The path is the on-disk one, so it takes '/' and the directory names HKLM or HKCU, not
        // backslashes or HKEY_ constants. The values text is written raw, one "type TAB name TAB
        // data" line per value, so a caller must supply any escaping itself.
        std::string dir = root().path("registry/" + hiveAndPath);
        std::string acc;
        // Makes each parent in turn by cutting the path before every '/': "registry/HKCU/K" gives
        // "registry", then "registry/HKCU", and the extra pass at i == dir.size() makes the full
        // path. mkdir's result is ignored because the upper directories usually exist already.
        for (size_t i = 0; i <= dir.size(); ++i)
            if (i == dir.size() || dir[i] == '/') ::mkdir(dir.substr(0, i).c_str(), 0755);
        std::ofstream(dir + "/.values") << values;
    }
};

// The key is seeded as "Kovix Tarsel/QRN" and opened in other cases, and the value name likewise,
// so both lookups must ignore case. The same path under the other hive must give 2 (not found),
// which shows the hives are kept apart.
TEST_F(Reg, QueryTextValuesCaseInsensitivelyWithTheOneByteEmptyText) {
    seed("HKLM/SOFTWARE/Kovix Tarsel/QRN", "REG_SZ\tQRN_LOGDIR\t/var/log\nREG_SZ\tEMPTY\t\n");
    HKEY key = 0;
    ASSERT_EQ(
        RegOpenKeyExA(HKEY_LOCAL_MACHINE, "software\\KOVIX TARSEL\\qrn", 0, KEY_QUERY_VALUE, &key),
        0);
    BYTE data[64];
    // 99 is a marker, so the later REG_SZ check proves that the query wrote the type.
    DWORD size = sizeof data, type = 99;
    ASSERT_EQ(RegQueryValueExA(key, "qrn_logdir", nullptr, &type, data, &size), 0);
    EXPECT_EQ(type, REG_SZ);
    // The file holds the text without a terminator, and the query adds one: "/var/log" is 8
    // characters and reports 9 bytes. By the same rule the empty text below reports 1 byte, a lone
    // NUL, not 0.
    EXPECT_EQ(size, 9u);
    EXPECT_EQ(std::memcmp(data, "/var/log\0", 9), 0);
    // The call overwrites `size` with the bytes it returned, so it must be set back to the
    // buffer's capacity before each query.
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

// "abcdef" needs 7 bytes with its NUL. A 3-byte buffer must give 234 (more data), report 7 and
// leave the buffer untouched, with not even a partial copy.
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
    // A null data pointer turns the call into a size query: it succeeds with 0, not 234, although
    // the size passed in is too small.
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
        // Both children use the handle opened before the fork, so they write to one key through
        // copies of the same handle. A set that rewrote the values from a stale read would drop
        // what the other process had just added.
        kids[k] = ::fork();
        ASSERT_GE(kids[k], 0);
        if (kids[k] == 0) {
            // Failures are counted and passed on as the exit status, because a gtest failure
            // recorded in the child would not reach the parent. _exit also keeps the child from
            // running on into the rest of the test and the fixture's teardown.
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
    // All 600 names (2 children times 300) are looked up by the parent, which wrote none of them,
    // so the values have to come from what the children stored. Counting the misses gives one
    // number in place of up to 600 failure messages.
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

// Values come back in the order they were first set. Setting "z" after "Z" replaces the data only:
// the value is still listed first and is still spelled "Z".
TEST_F(Reg, WriteEnumerateAndDeleteKeepTheOrderAndTheBytes) {
    HKEY key = 0;
    DWORD disp = 0;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "A\\B", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                              &key, &disp),
              0);
    EXPECT_EQ(disp, REG_CREATED_NEW_KEY);
    // Binary data has to survive the text format of the values file: it holds a NUL, the tab and
    // newline that separate fields and lines, and the '%' used for escaping.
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
    // Two bytes cannot hold "Bin". On 234 the count includes the NUL, so 4 is reported, whereas a
    // successful enumeration reports the length without it.
    char name[2];
    DWORD cch = sizeof name;
    EXPECT_EQ(RegEnumValueA(key, 1, name, &cch, nullptr, nullptr, nullptr, nullptr), 234);
    EXPECT_EQ(cch, 4u);
    cch = sizeof name;
    // Three values occupy indexes 0 to 2, so index 3 gives 259 (no more items). The end of the
    // list is reported even though the name buffer is tiny.
    EXPECT_EQ(RegEnumValueA(key, 3, name, &cch, nullptr, nullptr, nullptr, nullptr), 259);
    // Deletion ignores case too: "BIN" removes "Bin", and a second attempt finds nothing and gives
    // 2.
    EXPECT_EQ(RegDeleteValueA(key, "BIN"), 0);
    EXPECT_EQ(RegDeleteValueA(key, "BIN"), 2);
    RegCloseKey(key);
    // A second process sees the same tree: read the file format back.
    std::ifstream in(root().path("registry/HKLM/A/B/.values"));
    // "Bin" is already gone, so two lines remain. The replaced text is stored without its NUL, and
    // the number as its raw bytes in little-endian order: 0x01020304 becomes 04 03 02 01.
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, std::string("REG_SZ\tZ\tzz\nREG_DWORD\tNum\t\x04\x03\x02\x01\n"));
    // "A" was made only as the parent of "A\B", yet it is a full key: it is refused with 145 while
    // "B" is below it. Deleting "A\B" then works.
    EXPECT_EQ(RegDeleteKeyA(HKEY_LOCAL_MACHINE, "A"), 145);
    EXPECT_EQ(RegDeleteKeyA(HKEY_LOCAL_MACHINE, "A\\B"), 0);
    EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "A\\B", 0, KEY_READ, &key), 2);
}

// The keys are made as b, a, .hidden and must be listed by byte value, '.' (0x2E) before 'a'
// (0x61). The leading dot also shows that a key whose name looks like a hidden file is still
// enumerated.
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
    // The key exists and opened a moment ago, so a result of 5 can only come from the injected
    // failure.
    plat::test::failNext("RegOpenKeyExA", 5);
    EXPECT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "R", 0, KEY_READ, &key), 5);
}

// Every key name the registry takes (up to 255 characters, any byte but NUL and '\') is stored,
// enumerated back exactly, opened in another case and deleted, whatever its escaped length.
TEST_F(Reg, KeyNamesUpTo255CharactersOfAnyByteRoundTrip) {
    std::string mixed;
    for (int i = 0; mixed.size() < 255; ++i) {
        // The value runs from 1 to 255, so NUL never appears. As 37 and 255 share no factor, 255
        // steps visit each byte once; the backslash is dropped as the path separator, and one more
        // step (i = 255, byte 1 again) fills the 255th place.
        unsigned char c = static_cast<unsigned char>(1 + (i * 37) % 255);
        if (c != '\\') mixed += static_cast<char>(c);
    }
    // The cases sit on both sides of the point where the escaped name no longer fits in 255
    // characters. '%' is escaped to three characters, so 85 of them take 255 and fit, while 86
    // take 258 and need the long form. Letters are not escaped, so 255 of them fit.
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
        // Creating the same path again must find the stored key and not make a second one, which
        // for a long name means recognising it behind its hashed directory.
        ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                                  nullptr, &key, &disp),
                  0);
        EXPECT_EQ(disp, REG_OPENED_EXISTING_KEY);
        RegCloseKey(key);

        // "T" is removed at the end of each round, so here it holds exactly one sub-key: index 0
        // is the key under test and index 1 must already be past the end.
        ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "T", 0, KEY_READ, &key), 0);
        char name[256];
        DWORD cch = sizeof name;
        ASSERT_EQ(RegEnumKeyExA(key, 0, name, &cch, nullptr, nullptr, nullptr, nullptr), 0);
        EXPECT_EQ(cch, c.name.size());
        EXPECT_EQ(std::string(name, cch), c.name);
        cch = sizeof name;
        EXPECT_EQ(RegEnumKeyExA(key, 1, name, &cch, nullptr, nullptr, nullptr, nullptr), 259);
        // With 255 characters the buffer is said to be 255 bytes, which leaves no room for the
        // terminator, so the call must refuse with 234 and not return an unterminated name.
        cch = static_cast<DWORD>(c.name.size());  // one short of the NUL
        EXPECT_EQ(RegEnumKeyExA(key, 0, name, &cch, nullptr, nullptr, nullptr, nullptr), 234);
        RegCloseKey(key);

        // Lowers the whole path, "T" included, for ASCII letters only. Names made of other bytes
        // stay as they were, so for them only the "T" part tests case folding.
        std::string lower = path;
        for (char &ch : lower)
            if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch + 32);
        ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, lower.c_str(), 0, KEY_READ, &key), 0);
        BYTE data[8];
        DWORD size = sizeof data;
        EXPECT_EQ(RegQueryValueExA(key, "V", nullptr, nullptr, data, &size), 0);
        EXPECT_EQ(size, 2u);
        RegCloseKey(key);

        // Counts what the disk holds below "T": plain directories and the ".long-" ones. Other dot
        // entries are skipped, as they are not the directory of a key in this test.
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
        // This delete succeeds only if the sub-key's directory is really gone, and it gives the
        // next case an empty "T" to start from.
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
    // 85 times "%25" is exactly 255 characters, the longest escaped name that is still used
    // directly as the directory name.
    for (int i = 0; i < 85; ++i) disk += "%25";
    struct stat st;
    EXPECT_EQ(::stat(root().path("registry/HKCU/" + disk).c_str(), &st), 0);
}

// Two long names whose hashes meet get directories of their own.
TEST_F(Reg, LongNamesOfOneHashAreToldApart) {
    std::string name(255, '%');
    // Computes the 64-bit FNV-1a hash of the name, so that the planted directory gets the name the
    // registry itself would pick. The name has no letters, so its case plays no part in the
    // result.
    std::uint64_t h = 14695981039346656037ull;
    for (unsigned char c : name) {
        h ^= c;
        h *= 1099511628211ull;
    }
    char slot[64];
    std::snprintf(slot, sizeof slot, ".long-%016llx-0", static_cast<unsigned long long>(h));
    std::string other(200, '%');
    // The directory carries the hash of `name`, but its .name file says `other`. Value "X" marks
    // it, so that the later open can be seen to reach this very directory.
    seed(std::string("HKLM/H/") + slot, "REG_DWORD\tX\t\x01\x02\x03\x04\n");
    std::ofstream(root().path(std::string("registry/HKLM/H/") + slot + "/.name")) << other;
    HKEY key = 0;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, ("H\\" + name).c_str(), 0, nullptr, 0,
                              KEY_ALL_ACCESS, nullptr, &key, nullptr),
              0);
    RegCloseKey(key);
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, ("H\\" + other).c_str(), 0, KEY_READ, &key), 0);
    // With every output pointer null the query only asks whether the value exists. Success means
    // that the planted directory was found through its .name file and kept its values.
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
    // Both are listed, in byte order of the key names: 200 '%' are a prefix of 255 '%', so `other`
    // comes first.
    EXPECT_EQ(names, (std::vector<std::string>{other, name}));
}

// Names past the registry's bounds are refused (87), as the registry does, and nothing is made.
TEST_F(Reg, NamesPastTheirBoundsAreRefused) {
    HKEY key = 0;
    std::string k256(256, '%');
    EXPECT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, ("L\\" + k256).c_str(), 0, nullptr, 0,
                              KEY_ALL_ACCESS, nullptr, &key, nullptr),
              87);
    // Opening such a name gives 87 as well, not 2: the length is judged before any lookup. "L"
    // itself must not exist afterwards, so the refused create cannot have made the parent first.
    EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, ("L\\" + k256).c_str(), 0, KEY_READ, &key), 87);
    EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "L", 0, KEY_READ, &key), 2);

    // Value names: up to 16383 characters of any byte, stored and enumerated back whole.
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "V", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                              nullptr),
              0);
    std::string v16383(16383, '%');
    // Tab, newline and a high byte sit inside the longest name, so the escaping of value names is
    // tested along with the limit.
    v16383[7] = '\t';
    v16383[8] = '\n';
    v16383[9] = '\xFF';
    ASSERT_EQ(
        RegSetValueExA(key, v16383.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE *>("x"), 2), 0);
    std::string v16384(16384, 'v');
    EXPECT_EQ(
        RegSetValueExA(key, v16384.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE *>("x"), 2), 87);
    // 16384 is the 16383 characters plus the NUL. The refused longer name must have left nothing,
    // so index 1 is already past the end.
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
    // An empty result means either no sub-keys or a path that does not open. Any enumeration error
    // ends the list just as the normal end does, so callers compare it with the exact names they
    // expect.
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
    // The order is whatever readdir gives, so callers look at the count or at a single entry. A
    // directory that cannot be opened gives an empty list.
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
    // Polls every 10 ms, so 100 rounds make about one second. After the limit the child is killed
    // and then waited for without WNOHANG, so it is collected on both paths and `status` is filled
    // in.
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
        // Each round uses a new name, such as 200 '%' followed by "7". The escaped form runs past
        // 600 characters, so each one takes the long form.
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
                // The read blocks until all write ends of the pipe are closed and then returns 0.
                // That is why each child closes its own copy first: one left open in any process
                // would hold all of them back.
                if (::read(pipeFd[0], &go, 1) != 0) ::_exit(3);  // the end of the pipe is the start
                HKEY key = 0;
                DWORD disp = 0;
                LONG rc = RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0,
                                          KEY_ALL_ACCESS, nullptr, &key, &disp);
                // The exit status carries the outcome: 0 opened the key, 1 made it, 3 means the
                // start signal went wrong, and 10 or more is a failed create. The parent accepts
                // only 0 and 1, so adding them up counts the makers.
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
        // The count takes in hidden entries, so it also shows that the processes that lost the
        // race left no directory of their own behind.
        EXPECT_EQ(dirEntries(root().path("registry/HKLM/R")).size(), 1u);
        ASSERT_EQ(RegDeleteKeyA(HKEY_LOCAL_MACHINE, path.c_str()), 0);
    }
}

// A key deleted while another process makes a sub-key of it either goes whole or stays whole:
// no key is left unseen on disk with its sub-keys, nor its values lost while it stays.
TEST_F(Reg, DeletingAKeyWhileASubKeyIsMadeLosesNothing) {
    const std::string longName(240, '%');
    const std::string shortName = "Short";
    // Runs the race once with a name that needs the long form (240 '%', 720 characters escaped)
    // and once with one stored under its plain text.
    for (const std::string *parent : {&longName, &shortName}) {
        SCOPED_TRACE(parent->size());
        std::string sub = "D\\" + *parent + "\\Sub";
        std::string top = "D\\" + *parent;
        pid_t maker = ::fork();
        ASSERT_GE(maker, 0);
        if (maker == 0) {
            // Each create also makes the missing parent, so the maker keeps bringing back the key
            // that the other process is trying to delete. Its failures are allowed, since the
            // parent may vanish halfway.
            for (int i = 0; i < 1500; ++i) {
                HKEY key = 0;
                if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, sub.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                                    nullptr, &key, nullptr) == 0)
                    RegCloseKey(key);
            }
            ::_exit(0);
        }
        for (int i = 0; i < 1500; ++i) {
            // Clears the sub-key so that deleting the parent has a chance to succeed. The result
            // is ignored: the maker may not have made it yet, or may make it again at once.
            RegDeleteKeyA(HKEY_LOCAL_MACHINE, sub.c_str());
            HKEY key = 0;
            bool kept = false;
            if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, top.c_str(), 0, KEY_ALL_ACCESS, &key) == 0) {
                kept = RegSetValueExA(key, "Kept", 0, REG_SZ, reinterpret_cast<const BYTE *>("k"),
                                      2) == 0;
                RegCloseKey(key);
            }
            LONG rc = RegDeleteKeyA(HKEY_LOCAL_MACHINE, top.c_str());
            // Only this process deletes, so after a refused delete the key must still be there
            // with the value just set. After a successful one nothing is checked, as the maker may
            // already have made a new key of that name without the value.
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
        // The sub-key goes first, or its parent could not be deleted. This leaves "D" without keys
        // for the second name.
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
    // Both planted directories follow the ".long-" naming, so the registry has to look at their
    // .name files. Opening a pipe for reading would normally block until a writer appears; the
    // link points at readable text that would otherwise yield a key called "Linked".
    std::string fifoDir = dir + "/.long-0000000000000000-0";
    std::string linkDir = dir + "/.long-0000000000000001-0";
    ASSERT_EQ(::mkdir(fifoDir.c_str(), 0755), 0);
    ASSERT_EQ(::mkfifo((fifoDir + "/.name").c_str(), 0644), 0);
    ASSERT_EQ(::mkdir(linkDir.c_str(), 0755), 0);
    std::ofstream(dir + "/target") << "Linked";
    ASSERT_EQ(::symlink((dir + "/target").c_str(), (linkDir + "/.name").c_str()), 0);
    // The enumeration runs in a child so that a blocking read ends as a test failure after 20
    // seconds and does not hang the whole run. The child also checks that "Linked" cannot be
    // opened by name.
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

// The values of a key, {name, data} in their order; empty when it does not open.
std::vector<std::pair<std::string, std::string>> valuesOf(const std::string &path) {
    std::vector<std::pair<std::string, std::string>> out;
    HKEY key = 0;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != 0) return out;
    // The name buffer fits the longest value name with its NUL. Data over 4096 bytes would make
    // the call fail and cut the list short, so tests using this helper must keep their values
    // below that.
    std::vector<char> name(16384);
    std::vector<BYTE> data(4096);
    for (DWORD i = 0;; ++i) {
        DWORD cch = static_cast<DWORD>(name.size()), cb = static_cast<DWORD>(data.size());
        if (RegEnumValueA(key, i, name.data(), &cch, nullptr, nullptr, data.data(), &cb) != 0)
            break;
        out.emplace_back(std::string(name.data(), cch),
                         std::string(reinterpret_cast<const char *>(data.data()), cb));
    }
    RegCloseKey(key);
    return out;
}

// Temporaries of writers (values files or keys in the making) anywhere below `dir`.
int temporariesUnder(const std::string &dir) {
    int found = 0;
    for (const std::string &e : dirEntries(dir)) {
        // rfind with position 0 matches only at the start, so this is a prefix test. A ".new-"
        // directory is counted and then searched like any other.
        if (e.rfind(".values.tmp", 0) == 0 || e.rfind(".new-", 0) == 0) ++found;
        struct stat st;
        // lstat does not follow links, so the walk stays inside the tree.
        if (::lstat((dir + "/" + e).c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            found += temporariesUnder(dir + "/" + e);
    }
    return found;
}

bool exists(const std::string &path) {
    // Using lstat, a link counts as present even if its target is gone.
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

LONG setText(const std::string &path, const std::string &name, const std::string &text) {
    // Creates the key, with any missing parents, or opens it if it is there. The stored size is
    // one more than the text, for the NUL. The first error code is returned, so a caller can
    // assert on 0.
    HKEY key = 0;
    LONG rc = RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &key, nullptr);
    if (rc != 0) return rc;
    rc = RegSetValueExA(key, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE *>(text.c_str()),
                        static_cast<DWORD>(text.size() + 1));
    RegCloseKey(key);
    return rc;
}

// Runs `call` once per allocation it makes, that allocation failing: a failed run must give 8
// and pass `asItWas`, any other the call's whole result, checked by `done` (which also puts
// things back for the next run).
void sweepCall(const std::function<LONG()> &call, const std::function<void()> &asItWas,
               const std::function<void(LONG)> &done) {
    // The two kinds of run are told apart by step.failed(), not by the result code: a run whose
    // allocation failed but which still returned 0 is caught by the check for 8.
    long runs = qrntest::sweepAllocations([&](qrntest::AllocStep &step) {
        SCOPED_TRACE(step.n());
        LONG rc = step.run(call);
        if (step.failed()) {
            EXPECT_EQ(rc, 8);
            asItWas();
        } else {
            done(rc);
        }
    });
    // If no allocation had been made to fail, the checks above would hold without having tested
    // anything, so a single run is not enough.
    EXPECT_GT(runs, 1);
}

// A memory failure anywhere in a call gives 8 and leaves the registry and the handles as they
// were: no key, directory or values file half made, no handle taken.
TEST_F(Reg, AMemoryFailureGives8AndLeavesEverythingAsItWas) {
    // Goes through create, open, set, delete value, query, enumerate and delete key in that order.
    // The same name serves for the parent, the key and one value, so in the second pass all three
    // are long ones.
    const std::string longName(255, '%');
    for (const std::string &name : {std::string("Short"), longName}) {
        SCOPED_TRACE(name.size());
        const std::string parent = "M\\" + name;
        const std::string path = parent + "\\" + name;
        const std::string top = root().path("registry/HKLM/M");
        // The length is given because a plain literal would end at the NUL, and the stored data
        // includes it.
        const std::vector<std::pair<std::string, std::string>> two{{"A", std::string("a\0", 2)},
                                                                   {name, std::string("b\0", 2)}};
        HKEY key = 0;
        DWORD disp = 0;
        // The path has three levels, and a failed create has to take back all of them: checking
        // that "M" is absent covers the parents it made on the way.
        auto noneMade = [&] {
            EXPECT_EQ(key, HKEY(0));
            EXPECT_FALSE(exists(top)) << "a failed create leaves what it made";
        };
        sweepCall(
            [&] {
                return RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0,
                                       KEY_ALL_ACCESS, nullptr, &key, &disp);
            },
            noneMade,
            [&](LONG rc) {
                ASSERT_EQ(rc, 0);
                EXPECT_EQ(disp, REG_CREATED_NEW_KEY);
                EXPECT_EQ(subKeyNames(parent.c_str()), (std::vector<std::string>{name}));
                EXPECT_EQ(RegCloseKey(key), 0);
                // Set back to 0 so that the check for an untaken handle stays meaningful in the
                // next run.
                key = 0;
                // Removes the levels from the leaf up, so that the next run creates all three
                // again.
                ASSERT_EQ(RegDeleteKeyA(HKEY_LOCAL_MACHINE, path.c_str()), 0);
                ASSERT_EQ(RegDeleteKeyA(HKEY_LOCAL_MACHINE, parent.c_str()), 0);
                ASSERT_EQ(RegDeleteKeyA(HKEY_LOCAL_MACHINE, "M"), 0);
                ASSERT_FALSE(exists(top));
            });

        // Builds the tree for the remaining sweeps. "A" is set first, which gives the order that
        // `two` expects.
        ASSERT_EQ(setText(path, "A", "a"), 0);
        ASSERT_EQ(setText(path, name, "b"), 0);
        sweepCall(
            [&] { return RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key); },
            [&] { EXPECT_EQ(key, HKEY(0)); },
            [&](LONG rc) {
                ASSERT_EQ(rc, 0);
                EXPECT_EQ(RegCloseKey(key), 0);
                key = 0;
            });
        ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_ALL_ACCESS, &key), 0);
        // This handle stays open over the set, delete and read sweeps, so those also show that a
        // failed call leaves an existing handle usable.
        HKEY open = key;
        auto keyFiles = [&] {
            // The key still enumerates, and nothing half written is left in the tree.
            EXPECT_EQ(subKeyNames(parent.c_str()), (std::vector<std::string>{name}));
            EXPECT_EQ(temporariesUnder(top), 0);
        };
        auto twoValues = [&] {
            EXPECT_EQ(valuesOf(path), two);
            keyFiles();
        };
        // 300 bytes with no NUL replace the two-byte text. The new data must appear whole at the
        // same place in the order, or after a failure not at all; setText then puts the old text
        // back.
        const std::string c(300, 'c');
        sweepCall(
            [&] {
                return RegSetValueExA(open, name.c_str(), 0, REG_BINARY,
                                      reinterpret_cast<const BYTE *>(c.data()),
                                      static_cast<DWORD>(c.size()));
            },
            twoValues,
            [&](LONG rc) {
                ASSERT_EQ(rc, 0);
                auto now = two;
                now[1].second = c;
                EXPECT_EQ(valuesOf(path), now);
                ASSERT_EQ(setText(path, name, "b"), 0);
            });
        sweepCall([&] { return RegDeleteValueA(open, "A"); }, twoValues,
                  [&](LONG rc) {
                      ASSERT_EQ(rc, 0);
                      EXPECT_EQ(valuesOf(path),
                                (std::vector<std::pair<std::string, std::string>>{two[1]}));
                      // Setting "A" again on its own would list it after the other value. Removing
                      // both and setting them in order restores the sequence that `twoValues`
                      // compares with.
                      ASSERT_EQ(RegDeleteValueA(open, name.c_str()), 0);
                      ASSERT_EQ(setText(path, "A", "a"), 0);
                      ASSERT_EQ(setText(path, name, "b"), 0);
                  });
        BYTE data[16];
        DWORD cb = 0, type = 0;
        sweepCall(
            [&] {
                // Set inside the call because every run overwrites it. The read sweeps pass an
                // empty check for failed runs: a read changes nothing on disk, so the result 8 is
                // all there is to test.
                cb = sizeof data;
                return RegQueryValueExA(open, name.c_str(), nullptr, &type, data, &cb);
            },
            [] {},
            [&](LONG rc) {
                ASSERT_EQ(rc, 0);
                EXPECT_EQ(type, REG_SZ);
                EXPECT_EQ(std::string(reinterpret_cast<char *>(data), cb), two[1].second);
            });
        std::vector<char> valueName(16384);
        sweepCall(
            [&] {
                DWORD cch = static_cast<DWORD>(valueName.size());
                cb = sizeof data;
                // Index 1 is the value named `name`, the long one in the second pass.
                return RegEnumValueA(open, 1, valueName.data(), &cch, nullptr, &type, data, &cb);
            },
            [] {},
            [&](LONG rc) {
                ASSERT_EQ(rc, 0);
                EXPECT_EQ(std::string(valueName.data()), name);
            });
        HKEY parentKey = 0;
        ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, parent.c_str(), 0, KEY_READ, &parentKey), 0);
        char keyName[256];
        sweepCall(
            [&] {
                DWORD cch = sizeof keyName;
                return RegEnumKeyExA(parentKey, 0, keyName, &cch, nullptr, nullptr, nullptr,
                                     nullptr);
            },
            [] {},
            [&](LONG rc) {
                ASSERT_EQ(rc, 0);
                EXPECT_EQ(std::string(keyName), name);
            });
        RegCloseKey(parentKey);
        RegCloseKey(open);
        sweepCall([&] { return RegDeleteKeyA(HKEY_LOCAL_MACHINE, path.c_str()); }, twoValues,
                  [&](LONG rc) {
                      ASSERT_EQ(rc, 0);
                      EXPECT_TRUE(subKeyNames(parent.c_str()).empty());
                      // The one entry left in "M" is the parent's directory, so the delete has
                      // left nothing beside it. The key and its values are then rebuilt for the
                      // next run.
                      EXPECT_EQ(dirEntries(root().path("registry/HKLM/M")).size(), 1u);
                      ASSERT_EQ(setText(path, "A", "a"), 0);
                      ASSERT_EQ(setText(path, name, "b"), 0);
                  });
        ASSERT_EQ(RegDeleteKeyA(HKEY_LOCAL_MACHINE, path.c_str()), 0);
        ASSERT_EQ(RegDeleteKeyA(HKEY_LOCAL_MACHINE, parent.c_str()), 0);
        ASSERT_EQ(RegDeleteKeyA(HKEY_LOCAL_MACHINE, "M"), 0);
    }
}

// A private directory a crashed process left under a pid now reused does not stop a long key
// from being made: a removable one is cleared, one that is not is passed over.
TEST_F(Reg, AStaleDirectoryOfAKeyInTheMakingIsNoHindrance) {
    HKEY key = 0;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "S", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                              nullptr),
              0);
    RegCloseKey(key);
    const std::string dir = root().path("registry/HKLM/S");
    const std::string pid = std::to_string(::getpid());
    // The names carry this process's own pid, so they are ones the creates below may try for their
    // private directories. The first three hold a file the registry does not know and cannot be
    // removed; the rest hold only a half-written .name.
    for (int n = 0; n < 64; ++n) {
        std::string stale = dir + "/.new-" + pid + "-" + std::to_string(n);
        ASSERT_EQ(::mkdir(stale.c_str(), 0755), 0);
        std::ofstream(stale + "/.name") << "half";
        if (n < 3) std::ofstream(stale + "/other") << "kept";  // cannot be cleared
    }
    std::vector<std::string> made;
    // The names differ only in their last letter and are made in byte order, so `made` is also the
    // enumeration order. The exact match shows that none of the 64 stale directories is taken for
    // a key.
    for (char c : std::string("xyz")) {
        std::string name = std::string(250, '%') + c;
        ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, ("S\\" + name).c_str(), 0, nullptr, 0,
                                  KEY_ALL_ACCESS, nullptr, &key, nullptr),
                  0)
            << c;
        RegCloseKey(key);
        made.push_back(name);
    }
    EXPECT_EQ(subKeyNames("S"), made);
}

// A key whose directory holds a temporary left by a writer that crashed still deletes; one that
// holds a file that is none of the registry's stays whole, its values and name with it.
TEST_F(Reg, DeletingAKeyKeepsItWholeUnlessItsDirectoryGoes) {
    const std::string longName(240, '%');
    for (const std::string &name : {std::string("Short"), longName}) {
        SCOPED_TRACE(name.size());
        const std::string path = "X\\" + name;
        ASSERT_EQ(setText(path, "V", "v"), 0);
        ASSERT_EQ(subKeyNames("X"), (std::vector<std::string>{name}));
        // The directory is looked up on disk because a long key's directory is named by a hash and
        // not by the key's text.
        std::vector<std::string> entries = dirEntries(root().path("registry/HKLM/X"));
        ASSERT_EQ(entries.size(), 1u);
        const std::string dir = root().path("registry/HKLM/X/" + entries[0]);

        std::ofstream(dir + "/foreign") << "not the registry's";
        // The refusal must come before anything is removed: a delete that first dropped the values
        // or the name file and then failed on the foreign file would leave a damaged key, which
        // the next two checks would show.
        EXPECT_EQ(RegDeleteKeyA(HKEY_LOCAL_MACHINE, path.c_str()), 145);
        EXPECT_EQ(subKeyNames("X"), (std::vector<std::string>{name}));
        EXPECT_EQ(valuesOf(path),
                  (std::vector<std::pair<std::string, std::string>>{{"V", std::string("v\0", 2)}}));
        ASSERT_EQ(::unlink((dir + "/foreign").c_str()), 0);

        // Both leftovers match the patterns of writers' temporaries, a values file and a private
        // key directory with a file in it. The delete has to clear them, contents included, for
        // the key's directory to go.
        std::ofstream(dir + "/.values.tmp999999") << "REG_SZ\tV\thalf";
        ASSERT_EQ(::mkdir((dir + "/.new-999999-0").c_str(), 0755), 0);
        std::ofstream(dir + "/.new-999999-0/.name") << "half";
        EXPECT_EQ(RegDeleteKeyA(HKEY_LOCAL_MACHINE, path.c_str()), 0);
        EXPECT_TRUE(subKeyNames("X").empty());
        EXPECT_TRUE(dirEntries(root().path("registry/HKLM/X")).empty());
    }
}

// Runs without the fixture, since that would supply a state root. With none set, an open reports 2
// (not found) and a create reports 5 (access denied).
TEST(RegNoRoot, WithoutAStateRootNoKeyExists) {
    const char *old = std::getenv("PLAT_ROOT");
    // Copied before the variable is unset, as the pointer from getenv need not stay valid after
    // that. Afterwards `old` serves only to tell whether the variable was set at all, so an unset
    // one is not restored as an empty one.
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
