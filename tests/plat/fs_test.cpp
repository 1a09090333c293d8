#include "plat/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "plat/test_fixture.h"

namespace {

class PlatFs : public plat::test::StateRootTest {};

std::string mapped(const char *path) {
    char out[4096];
    if (plat::mapPath(path, out, sizeof out) < 0)
        return "<" + std::to_string(plat::GetLastError()) + ">";
    return out;
}

TEST_F(PlatFs, MapsWindowsPathText) {
    std::string c = root().path("c"), d = root().path("d"), unc = root().path("net/server/share");
    struct Row {
        const char *path;
        std::string want;
    } rows[] = {
        {"c:\\qrn.conf", c + "/qrn.conf"},
        {"C:\\dir\\sub\\x.txt", c + "/dir/sub/x.txt"},
        {"c:\\/qrn.conf", c + "/qrn.conf"},
        {"c:", c + "/"},
        {"D:/a/b", d + "/a/b"},
        {"e:\\x", "<3>"},
        {"\\\\server\\share\\dir\\f", unc + "/dir/f"},
        {"\\\\SERVER\\Share", unc},
        {"\\\\server\\other\\f", "<53>"},
        {"\\\\server", "<53>"},
        {"NUL", "/dev/null"},
        {"nul", "/dev/null"},
        {"/tmp\\x.log.h", "/tmp/x.log.h"},
        {"rel\\dir", "rel/dir"},
        {"/dev/null", "/dev/null"},
        // ".." and "." are resolved within the drive or share: ".." stops at its root.
        {"d:\\..\\secret.txt", d + "/secret.txt"},
        {"d:\\a\\..\\..\\..\\b", d + "/b"},
        {"d:\\a\\.\\b\\..\\c", d + "/a/c"},
        {"d:\\..", d + "/"},
        {"d:..\\x", d + "/x"},
        {"\\\\server\\share\\..\\..\\x", unc + "/x"},
        {"\\\\server\\share\\a\\..", unc + "/"},
    };
    for (const auto &r : rows) EXPECT_EQ(mapped(r.path), r.want) << r.path;
}

// What lies above a drive's root is out of reach through it, for every kind of access.
TEST_F(PlatFs, DotDotNeverLeavesTheDrive) {
    std::string above = root().path("secret.txt");
    {
        FILE *f = std::fopen(above.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs("s", f);
        std::fclose(f);
    }
    EXPECT_EQ(plat::fsOpen("d:\\..\\secret.txt", O_RDONLY), -1);
    int fd = plat::fsOpen("d:\\..\\made.txt", O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
    EXPECT_EQ(::access(root().path("made.txt").c_str(), F_OK), -1);
    EXPECT_EQ(::access((root().path("d") + "/made.txt").c_str(), F_OK), 0);
}

// The calls that change or remove a file never act on a device, the null device's names
// included; opening it still works. Only a device node of the test's own is ever at risk.
TEST_F(PlatFs, DevicesAreOpenedButNeverChangedOrRemoved) {
    // The null device's names: a mode change to the mode it has, harmless should it pass.
    for (const char *name : {"NUL", "nul:", "/dev/null"}) {
        SCOPED_TRACE(name);
        errno = 0;
        EXPECT_EQ(plat::fsChmod(name, 0666), -1);
        EXPECT_EQ(errno, EACCES);
        EXPECT_EQ(plat::GetLastError(), plat::ERROR_ACCESS_DENIED);
        int fd = plat::fsOpen(name, O_WRONLY);
        EXPECT_GE(fd, 0);
        if (fd >= 0) ::close(fd);
    }
    std::string node = root().path("d") + "/devnode";
    if (::mknod(node.c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0)
        GTEST_SKIP() << "no device node can be made here";
    struct stat made {};
    ASSERT_EQ(::lstat(node.c_str(), &made), 0);
    EXPECT_EQ(plat::fsChmod("d:\\devnode", 0), -1);
    EXPECT_EQ(plat::fsRemove("d:\\devnode"), -1);
    EXPECT_EQ(plat::fsUnlink("d:\\devnode"), -1);
    EXPECT_EQ(plat::fsRename("d:\\devnode", "d:\\moved"), -1);
    std::FILE *plain = std::fopen((root().path("d") + "/plain").c_str(), "w");
    ASSERT_NE(plain, nullptr);
    std::fclose(plain);
    EXPECT_EQ(plat::fsRename("d:\\plain", "d:\\devnode"), -1);
    struct stat st {};
    ASSERT_EQ(::lstat(node.c_str(), &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    EXPECT_EQ(st.st_mode, made.st_mode);
    ::unlink(node.c_str());
}

TEST_F(PlatFs, UnsetRootIsAnUnconfiguredHost) {
    unsetenv("PLAT_ROOT");
    EXPECT_EQ(mapped("c:\\qrn.conf"), "/qrn.conf");
    EXPECT_EQ(mapped("d:\\x"), "<3>");
    EXPECT_EQ(mapped("\\\\server\\share\\x"), "<53>");
}

TEST_F(PlatFs, TablesAreReadAgainWhenChanged) {
    EXPECT_EQ(mapped("e:\\x"), "<3>");
    root().setDrives("e: " + root().path("d") + "\n# comment\n");
    EXPECT_EQ(mapped("e:\\x"), root().path("d") + "/x");
    EXPECT_EQ(mapped("d:\\x"), "<3>");
}

TEST_F(PlatFs, TooLongForTheBuffer) {
    char out[8];
    EXPECT_EQ(plat::mapPath("abcdefgh", out, sizeof out), -1);
    EXPECT_EQ(plat::GetLastError(), plat::ERROR_FILENAME_EXCED_RANGE);
    EXPECT_EQ(plat::mapPath("abcdefg", out, sizeof out), 7);
}

TEST_F(PlatFs, WrappersMapAndSetTheLastError) {
    int fd = plat::fsOpen("c:\\f.txt", O_WRONLY | O_CREAT | O_EXCL, 0644);
    ASSERT_GE(fd, 0);
    close(fd);
    struct stat st {};
    EXPECT_EQ(plat::fsStat(root().path("c/f.txt").c_str(), &st), 0);
    EXPECT_EQ(plat::fsAccess("C:\\f.txt", F_OK), 0);
    EXPECT_EQ(plat::fsRename("c:\\f.txt", "\\\\server\\share\\g.txt"), 0);
    EXPECT_EQ(plat::fsStat(root().path("net/server/share/g.txt").c_str(), &st), 0);
    EXPECT_EQ(plat::fsChmod("\\\\server\\share\\g.txt", 0600), 0);
    EXPECT_EQ(plat::fsRemove("\\\\server\\share\\g.txt"), 0);
    EXPECT_EQ(plat::fsMkdir("c:\\dir", 0755), 0);
    DIR *dir = plat::fsOpendir("c:\\dir");
    ASSERT_NE(dir, nullptr);
    closedir(dir);
    FILE *f = plat::fsFopen("NUL", "w");
    ASSERT_NE(f, nullptr);
    fclose(f);

    plat::SetLastError(0);
    EXPECT_EQ(plat::fsStat("c:\\missing", &st), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(plat::GetLastError(), plat::ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(plat::fsOpen("c:\\missing\\x", O_RDONLY), -1);
    EXPECT_EQ(plat::GetLastError(), plat::ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(plat::fsStat("e:\\x", &st), -1);
    EXPECT_EQ(plat::GetLastError(), plat::ERROR_PATH_NOT_FOUND);
}

TEST_F(PlatFs, InjectedFaults) {
    struct stat st {};
    plat::test::failNext("stat", 71);
    EXPECT_EQ(plat::fsStat("c:\\", &st), -1);
    EXPECT_EQ(plat::GetLastError(), 71u);
    EXPECT_EQ(plat::fsStat("c:\\", &st), 0);

    plat::test::failPath(root().path("net").c_str(), plat::ERROR_BAD_NETPATH);
    EXPECT_EQ(plat::fsStat("\\\\server\\share", &st), -1);
    EXPECT_EQ(plat::GetLastError(), plat::ERROR_BAD_NETPATH);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(plat::fsStat("c:\\", &st), 0);
    plat::test::clearFaults();
    EXPECT_EQ(plat::fsStat("\\\\server\\share", &st), 0);
}

}  // namespace
