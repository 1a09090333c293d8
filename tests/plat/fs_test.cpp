/*
 * Checks how Windows path text becomes host paths and how the file calls built on that mapping
 * behave. Most tests are tables of a path and its expected result, run through mapped(), which
 * folds success and failure into one string. The fixture supplies a temporary root with drives c
 * and d and one network share; tests replace the drive table or change directory where the result
 * depends on it. Other tests look at the disk with plain system calls, so a wrong mapping cannot
 * hide behind the wrappers.
 */
#include "plat/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "plat/proc.h"
#include "plat/test_fixture.h"

namespace {

class PlatFs : public plat::test::StateRootTest {};

// Gives an empty string when the directory cannot be read.
std::string cwd() {
    char buf[4096];
    return ::getcwd(buf, sizeof buf) ? buf : "";
}

// Stands in `dir` for the life of the guard.
class InDir {
public:
    // The old directory is stored before the move. A failed chdir is kept for ok(), since a
    // constructor has no result for the test to assert on.
    explicit InDir(const std::string &dir) : old_(cwd()) { ok_ = ::chdir(dir.c_str()) == 0; }
    ~InDir() {
        // Later tests would run in the wrong directory, so a failed return is reported as a test
        // failure.
        if (::chdir(old_.c_str()) != 0) ADD_FAILURE() << "cannot go back to " << old_;
    }
    bool ok() const { return ok_; }

private:
    std::string old_;
    bool ok_ = false;
};

// A failure is returned as its error number in angle brackets, so one column of a table can hold
// both paths and errors: "<3>" for a drive that is not listed, "<53>" for an unknown share.
std::string mapped(const char *path) {
    char out[4096];
    if (plat::mapPath(path, out, sizeof out) < 0)
        return "<" + std::to_string(plat::GetLastError()) + ">";
    return out;
}

TEST_F(PlatFs, MapsWindowsPathText) {
    // The host directories behind the two drives and the share. Drive, server and share names
    // match in either case, as the rows with C:, D: and SERVER show.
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
        {"rel\\dir", cwd() + "/rel/dir"},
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
    // A root named alone and one reached through ".." can differ in the final slash: the bare
    // share maps without one, while "a\.." below it leaves one.
    for (const auto &r : rows) EXPECT_EQ(mapped(r.path), r.want) << r.path;
}

// Windows' name rules: both separators, trailing dots and blanks dropped, reserved device names.
TEST_F(PlatFs, WindowsNameRules) {
    // NUL maps to the null device in any directory and with any extension, while the other
    // reserved names fail with 2. Trailing dots and blanks go together, so "log. . " becomes
    // "log", and a part made only of dots disappears: "d:\...\x" is x in the root.
    std::string d = root().path("d"), unc = root().path("net/server/share");
    struct Row {
        const char *path;
        std::string want;
    } rows[] = {
        {"//server/share/x", unc + "/x"},
        {"\\/server/share\\a\\..\\..\\x", unc + "/x"},
        {"//SERVER/Share/", unc + "/"},
        {"//server/other/f", "<53>"},
        {"d:\\log.", d + "/log"},
        {"d:\\log. . ", d + "/log"},
        {"d:\\dir. \\x.y..", d + "/dir/x.y"},
        {"d:\\...\\x", d + "/x"},
        {"d:\\.log", d + "/.log"},
        {"c:\\NUL", "/dev/null"},
        {"d:\\no\\such\\dir\\nul.txt", "/dev/null"},
        {"Nul.tar.gz", "/dev/null"},
        {"nul .log", "/dev/null"},
        {"d:NUL", "/dev/null"},
        {"NUL. ", "/dev/null"},
        {"\\\\server\\share\\NUL", "/dev/null"},
        {"CON", "<2>"},
        {"c:\\con.txt", "<2>"},
        {"d:\\dir\\PRN", "<2>"},
        {"aux:", "<2>"},
        {"COM1", "<2>"},
        {"d:\\com9.log", "<2>"},
        {"lpt1:", "<2>"},
        {"d:\\LPT9", "<2>"},
        // Near misses are ordinary names.
        {"d:\\COM0", d + "/COM0"},
        {"d:\\CONX", d + "/CONX"},
        {"d:\\xnul", d + "/xnul"},
        {"d:\\NUL\\", d + "/NUL/"},
        {"d:\\LPT10", d + "/LPT10"},
    };
    // A device name counts only as the last part of a path: with a separator after it, "d:\NUL\"
    // is an ordinary directory name.
    for (const auto &r : rows) EXPECT_EQ(mapped(r.path), r.want) << r.path;
}

// A reserved name never becomes a regular file, whatever the call.
TEST_F(PlatFs, DeviceNamesNeverBecomeFiles) {
    for (const char *name : {"d:\\CON", "d:\\com1.txt", "d:\\lpt3", "d:\\nul.txt", "d:\\aux."}) {
        SCOPED_TRACE(name);
        int fd = plat::fsOpen(name, O_CREAT | O_WRONLY, 0644);
        // Opening may succeed, since nul.txt leads to the null device, so the result is not
        // asserted. Making a directory has to fail for each name.
        if (fd >= 0) ::close(fd);
        EXPECT_EQ(plat::fsMkdir(name, 0755), -1);
    }
    // Reads the real directory, past the mapping, to see whether any of the calls left an entry
    // behind. It has to come before log is created further down.
    DIR *dir = ::opendir(root().path("d").c_str());
    ASSERT_NE(dir, nullptr);
    int entries = 0;
    while (struct dirent *e = ::readdir(dir))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) ++entries;
    ::closedir(dir);
    EXPECT_EQ(entries, 0);
    EXPECT_EQ(plat::fsOpen("d:\\con", O_RDONLY), -1);
    // A failed call sets both the Windows error and errno, so callers of either style can be
    // checked.
    EXPECT_EQ(plat::GetLastError(), plat::ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(errno, ENOENT);
    // The same file with and without its trailing dot.
    int fd = plat::fsOpen("d:\\log.", O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
    EXPECT_EQ(::access((root().path("d") + "/log").c_str(), F_OK), 0);
    // Created as "log." and removed as "log": both spellings reach one file.
    EXPECT_EQ(plat::fsUnlink("d:\\log"), 0);
}

// Paths without a root, or with a drive but no root, start where the process stands.
TEST_F(PlatFs, PathsWithoutARootStartAtTheCurrentDirectory) {
    std::string c = root().path("c"), d = root().path("d");
    ASSERT_EQ(::mkdir((d + "/sub").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((d + "/sub/deep").c_str(), 0755), 0);
    // Standing two levels down gives ".." something to climb. From sub\deep, "d:..\..\..\..\x"
    // reaches the drive's root after two steps and stays there for the other two, giving x in the
    // root.
    InDir here(d + "/sub/deep");
    ASSERT_TRUE(here.ok());
    struct Row {
        const char *path;
        std::string want;
    } rows[] = {
        {"\\marker.txt", d + "/marker.txt"},
        {"/marker.txt", d + "/marker.txt"},
        {"\\..\\x", d + "/x"},
        {"d:marker.txt", d + "/sub/deep/marker.txt"},
        {"D:..\\x", d + "/sub/x"},
        {"d:..\\..\\..\\..\\x", d + "/x"},
        {"d:", d + "/sub/deep"},
        {"c:marker.txt", c + "/marker.txt"},  // another drive: its root
        {"c:", c + "/"},
        {"marker.txt", d + "/sub/deep/marker.txt"},
        {".\\a\\..\\b", d + "/sub/deep/b"},
        {"..\\..\\..\\..\\y", d + "/y"},
        {"NUL", "/dev/null"},
    };
    for (const auto &r : rows) EXPECT_EQ(mapped(r.path), r.want) << r.path;
    int fd = plat::fsOpen("\\marker.txt", O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
    // The text has no drive, yet the file must appear in the root of the drive the process stands
    // on and not in the host's root.
    EXPECT_EQ(::access((d + "/marker.txt").c_str(), F_OK), 0);
}

// A current directory on no drive: root-less paths are the host's own.
TEST_F(PlatFs, RootlessPathsOffEveryDriveAreTheHosts) {
    // This directory lies beside the drives and not below one, so there is no current drive to
    // supply a root.
    InDir here(root().path("net"));
    ASSERT_TRUE(here.ok());
    EXPECT_EQ(mapped("\\tmp\\x"), "/tmp/x");
    EXPECT_EQ(mapped("x"), root().path("net") + "/x");
    // With c: unlisted every directory is on c:, whose root is "/".
    root().setDrives("d: " + root().path("d") + "\n");
    EXPECT_EQ(mapped("\\tmp\\x"), "/tmp/x");
    // With "/" as its root, c: is now the current drive, so "c:x" starts in the current directory
    // and not at the root.
    EXPECT_EQ(mapped("c:x"), root().path("net") + "/x");
}

// The current directory and a module's path read back as Windows text that maps to them again.
TEST_F(PlatFs, CurrentDirectoryReadsBackAsItsDrive) {
    std::string d = root().path("d");
    ASSERT_EQ(::mkdir((d + "/sub").c_str(), 0755), 0);
    // Gives the module path checked at the end of each row a fixed file name.
    plat::test::setImageName("prog.exe");
    struct Row {
        std::string dir, drives, want;
    } rows[] = {
        {d + "/sub", "", "D:\\sub"},
        {d, "", "D:\\"},
        {root().path("c"), "", "C:\\"},
        // Off every drive while c: is listed elsewhere: root-less text.
        {root().path("net"), "", "\\" + root().path("net").substr(1)},
        // An unlisted c: holds every directory.
        {root().path("net"), "d: " + d + "\n", "C:" + root().path("net")},
        // The closest drive wins.
        {d + "/sub", "d: " + d + "\ne: " + d + "/sub\n", "E:\\"},
    };
    for (auto &r : rows) {
        // Some expected values are built from host paths, so their slashes are turned into Windows
        // separators first.
        for (char &ch : r.want)
            if (ch == '/') ch = '\\';
        SCOPED_TRACE(r.dir + " with " + r.drives);
        // An empty entry keeps the fixture's drive table.
        if (!r.drives.empty()) root().setDrives(r.drives);
        InDir here(r.dir);
        ASSERT_TRUE(here.ok());
        char buf[4096];
        plat::DWORD n = plat::GetCurrentDirectoryA(sizeof buf, buf);
        // The result counts the characters without the terminator: 6 for "D:\sub".
        ASSERT_EQ(n, r.want.size());
        EXPECT_EQ(std::string(buf), r.want);
        std::string back = mapped(buf);  // a drive's root keeps its '/'
        // The size test keeps a lone "/" from becoming an empty string.
        if (back.size() > 1 && back.back() == '/') back.pop_back();
        EXPECT_EQ(back, r.dir);
        // A buffer of exactly n bytes has no room for the terminator, so the call returns the size
        // it needs: 7 for "D:\sub".
        EXPECT_EQ(plat::GetCurrentDirectoryA(static_cast<plat::DWORD>(n), buf), n + 1);
        char module[4096];
        plat::DWORD m =
            plat::GetModuleFileNameExA(plat::GetCurrentProcess(), 0, module, sizeof module);
        // A drive's root already ends in a separator, so none is added: "D:\prog.exe", but
        // "D:\sub\prog.exe".
        std::string wantModule = r.want + (r.want.back() == '\\' ? "" : "\\") + "prog.exe";
        EXPECT_EQ(std::string(module, m), wantModule);
        // Puts both standard drives back, because rows with an empty table rely on them.
        if (!r.drives.empty()) root().setDrives("c: " + root().path("c") + "\nd: " + d + "\n");
    }
    // The name was set for the whole process and would otherwise reach later tests.
    plat::test::setImageName(nullptr);
}

// What lies above a drive's root is out of reach through it, for every kind of access.
TEST_F(PlatFs, DotDotNeverLeavesTheDrive) {
    // The file sits directly above d, where a plain host open of d/../secret.txt would find it.
    // The failed open below therefore shows that ".." was stopped at the drive's root.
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
    // Both places are checked: nothing was made above the drive, and the file landed in its root.
    EXPECT_EQ(::access(root().path("made.txt").c_str(), F_OK), -1);
    EXPECT_EQ(::access((root().path("d") + "/made.txt").c_str(), F_OK), 0);
}

// The calls that change or remove a file never act on a device, the null device's names
// included; opening it still works. Only a device node of the test's own is ever at risk.
TEST_F(PlatFs, DevicesAreOpenedButNeverChangedOrRemoved) {
    // The null device's names: a mode change to the mode it has, harmless should it pass.
    for (const char *name : {"NUL", "nul:", "/dev/null"}) {
        SCOPED_TRACE(name);
        // Cleared so that an EACCES left from the round before cannot satisfy the check.
        errno = 0;
        EXPECT_EQ(plat::fsChmod(name, 0666), -1);
        EXPECT_EQ(errno, EACCES);
        EXPECT_EQ(plat::GetLastError(), plat::ERROR_ACCESS_DENIED);
        int fd = plat::fsOpen(name, O_WRONLY);
        EXPECT_GE(fd, 0);
        if (fd >= 0) ::close(fd);
    }
    std::string node = root().path("d") + "/devnode";
    // Making a device node takes privileges that many test runs lack. The checks on the null
    // device's names have already run by then.
    if (::mknod(node.c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0)
        GTEST_SKIP() << "no device node can be made here";
    struct stat made {};
    // The mode is read back because the umask may have removed bits from 0666; the last check
    // compares against this value.
    ASSERT_EQ(::lstat(node.c_str(), &made), 0);
    EXPECT_EQ(plat::fsChmod("d:\\devnode", 0), -1);
    EXPECT_EQ(plat::fsRemove("d:\\devnode"), -1);
    EXPECT_EQ(plat::fsUnlink("d:\\devnode"), -1);
    EXPECT_EQ(plat::fsRename("d:\\devnode", "d:\\moved"), -1);
    std::FILE *plain = std::fopen((root().path("d") + "/plain").c_str(), "w");
    ASSERT_NE(plain, nullptr);
    std::fclose(plain);
    // A rename would replace its target, so a device is refused as the destination as well as the
    // source.
    EXPECT_EQ(plat::fsRename("d:\\plain", "d:\\devnode"), -1);
    struct stat st {};
    // lstat looks at the node itself, to show that it is still a character device with its old
    // mode after all the refused calls.
    ASSERT_EQ(::lstat(node.c_str(), &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    EXPECT_EQ(st.st_mode, made.st_mode);
    ::unlink(node.c_str());
}

TEST_F(PlatFs, UnsetRootIsAnUnconfiguredHost) {
    // With no root configured, c: is the host's "/" and neither other drives nor shares exist.
    unsetenv("PLAT_ROOT");
    EXPECT_EQ(mapped("c:\\qrn.conf"), "/qrn.conf");
    EXPECT_EQ(mapped("d:\\x"), "<3>");
    EXPECT_EQ(mapped("\\\\server\\share\\x"), "<53>");
}

TEST_F(PlatFs, TablesAreReadAgainWhenChanged) {
    // A lookup before the change shows that e: is unknown at first, so the success below depends
    // on the new table being read.
    EXPECT_EQ(mapped("e:\\x"), "<3>");
    root().setDrives("e: " + root().path("d") + "\n# comment\n");
    EXPECT_EQ(mapped("e:\\x"), root().path("d") + "/x");
    // setDrives replaces the whole table, so d: is gone once e: alone is listed.
    EXPECT_EQ(mapped("d:\\x"), "<3>");
}

TEST_F(PlatFs, TooLongForTheBuffer) {
    // Eight bytes hold seven characters and the terminator: "/abcdefg" needs nine and fails, while
    // "/abcdef" just fits and returns 7.
    char out[8];
    EXPECT_EQ(plat::mapPath("/abcdefg", out, sizeof out), -1);
    EXPECT_EQ(plat::GetLastError(), plat::ERROR_FILENAME_EXCED_RANGE);
    EXPECT_EQ(plat::mapPath("/abcdef", out, sizeof out), 7);
}

TEST_F(PlatFs, WrappersMapAndSetTheLastError) {
    int fd = plat::fsOpen("c:\\f.txt", O_WRONLY | O_CREAT | O_EXCL, 0644);
    ASSERT_GE(fd, 0);
    close(fd);
    struct stat st {};
    // The host's own path goes through the same wrapper and finds the file made under its Windows
    // name.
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

    // Cleared so that the errors checked below come from the failing calls.
    plat::SetLastError(0);
    EXPECT_EQ(plat::fsStat("c:\\missing", &st), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(plat::GetLastError(), plat::ERROR_FILE_NOT_FOUND);
    // A missing directory inside a known drive still reads as file not found. Path not found is
    // what the unlisted drive e: gives below.
    EXPECT_EQ(plat::fsOpen("c:\\missing\\x", O_RDONLY), -1);
    EXPECT_EQ(plat::GetLastError(), plat::ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(plat::fsStat("e:\\x", &st), -1);
    EXPECT_EQ(plat::GetLastError(), plat::ERROR_PATH_NOT_FOUND);
}

TEST_F(PlatFs, InjectedFaults) {
    struct stat st {};
    // With no count given, one call fails and the next goes through.
    plat::test::failNext("stat", 71);
    EXPECT_EQ(plat::fsStat("c:\\", &st), -1);
    EXPECT_EQ(plat::GetLastError(), 71u);
    EXPECT_EQ(plat::fsStat("c:\\", &st), 0);

    // The fault is tied to a host directory and hits what lies below it, so the share fails while
    // c: keeps working. It lasts until clearFaults.
    plat::test::failPath(root().path("net").c_str(), plat::ERROR_BAD_NETPATH);
    EXPECT_EQ(plat::fsStat("\\\\server\\share", &st), -1);
    EXPECT_EQ(plat::GetLastError(), plat::ERROR_BAD_NETPATH);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(plat::fsStat("c:\\", &st), 0);
    plat::test::clearFaults();
    EXPECT_EQ(plat::fsStat("\\\\server\\share", &st), 0);
}

// A drive whose directory is a symbolic link holds the directories below its target, which is
// where getcwd places the process: ".." stays within that drive and the current directory reads
// back as it.
TEST_F(PlatFs, ADriveReachedThroughALinkHoldsItsTarget) {
    std::string real = root().path("real"), e = root().path("e");
    ASSERT_EQ(::mkdir(real.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((real + "/sub").c_str(), 0755), 0);
    ASSERT_EQ(::symlink(real.c_str(), e.c_str()), 0);
    root().setDrives("c: " + root().path("c") + "\ne: " + e + "\n");
    // Entering through the link puts the process in real/sub, as getcwd reports it.
    InDir here(e + "/sub");
    ASSERT_TRUE(here.ok());
    struct Row {
        const char *path;
        std::string want;
    } rows[] = {
        {"..\\..\\..\\..\\x", real + "/x"}, {"\\x", real + "/x"}, {"e:x", real + "/sub/x"},
        {"e:..\\..\\x", real + "/x"},       {"e:\\x", e + "/x"},
    };
    // Paths that start from the current directory or its drive come out below the target, while
    // "e:\x" keeps the directory as listed. Four steps up from real/sub stop at real, which counts
    // as the drive's root.
    for (const auto &r : rows) EXPECT_EQ(mapped(r.path), r.want) << r.path;
    char buf[4096];
    ASSERT_GT(plat::GetCurrentDirectoryA(sizeof buf, buf), 0u);
    // getcwd's text does not contain the listed directory e, so the drive has to be recognised by
    // its target.
    EXPECT_STREQ(buf, "E:\\sub");
}

}  // namespace
