#include "plat/fs.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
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
    };
    for (const auto &r : rows) EXPECT_EQ(mapped(r.path), r.want) << r.path;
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
