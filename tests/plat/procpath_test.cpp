// The paths a process start is given in Windows form take their roots from the drive and share
// tables, as every file access does: a program and a working directory named on d: are found in
// d:'s directory, not in the host's.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "plat/proc.h"
#include "plat/test_fixture.h"
#include "tests/support/files.h"

namespace {

const std::string kChild = std::string(QRN_BUILD_DIR) + "/helpers/child";

class ProcPaths : public plat::test::StateRootTest {
protected:
    // Starts `cmd` in `cwd` with its standard output on a pipe; what it printed and its code.
    bool run(const char *app, const std::string &cmd, const char *cwd, std::string *out,
             plat::DWORD *code) {
        plat::HANDLE rd, wr;
        plat::SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, plat::TRUE};
        if (!plat::CreatePipe(&rd, &wr, &sa, 0)) return false;
        plat::STARTUPINFOA si{};
        si.cb = sizeof si;
        si.dwFlags = plat::STARTF_USESTDHANDLES;
        si.hStdInput = plat::GetStdHandle(plat::STD_INPUT_HANDLE);
        si.hStdOutput = wr;
        si.hStdError = plat::GetStdHandle(plat::STD_ERROR_HANDLE);
        plat::PROCESS_INFORMATION pi{};
        std::string line = cmd;
        bool made = plat::CreateProcessA(app, line.data(), nullptr, nullptr, plat::TRUE, 0, nullptr,
                                         cwd, &si, &pi);
        plat::CloseHandle(wr);
        if (made) {
            *out = qrntest::readAll(int(rd), std::chrono::seconds(20));
            EXPECT_EQ(plat::WaitForSingleObject(pi.hProcess, 20000), plat::WAIT_OBJECT_0);
            EXPECT_TRUE(plat::GetExitCodeProcess(pi.hProcess, code));
            plat::CloseHandle(pi.hProcess);
            plat::CloseHandle(pi.hThread);
        }
        plat::CloseHandle(rd);
        return made;
    }
};

TEST_F(ProcPaths, AWorkingDirectoryOnADriveIsThatDrivesDirectory) {
    ASSERT_EQ(::mkdir(root().path("d/work").c_str(), 0755), 0);
    std::string out;
    plat::DWORD code = 99;
    ASSERT_TRUE(run(nullptr, "/bin/sh -c pwd", "d:\\work", &out, &code));
    EXPECT_EQ(out, std::filesystem::canonical(root().path("d/work")).string() + "\n");
    EXPECT_EQ(code, 0u);
    // A directory that d: does not hold is refused, wherever the host has one of that name.
    EXPECT_FALSE(run(nullptr, "/bin/sh -c pwd", "d:\\tmp", &out, &code));
    EXPECT_EQ(plat::GetLastError(), 267u);  // ERROR_DIRECTORY
}

TEST_F(ProcPaths, AProgramNamedOnADriveIsFoundThere) {
    ASSERT_EQ(::mkdir(root().path("d/bin").c_str(), 0755), 0);
    std::filesystem::copy_file(kChild, root().path("d/bin/tool"));
    std::string out;
    plat::DWORD code = 99;
    ASSERT_TRUE(run(nullptr, "d:\\bin\\tool.exe exit 7", nullptr, &out, &code));
    EXPECT_EQ(code, 7u);
    ASSERT_TRUE(run("d:\\bin\\tool", "tool exit 5", nullptr, &out, &code));
    EXPECT_EQ(code, 5u);
    // Through a share as well.
    std::filesystem::copy_file(kChild, root().path("net/server/share/tool"));
    ASSERT_TRUE(run(nullptr, "\\\\server\\share\\tool exit 6", nullptr, &out, &code));
    EXPECT_EQ(code, 6u);
}

// A name on a drive with no separator ("d:tool") is the file in that drive's current directory
// (its root for a process standing elsewhere), never a name to look for along PATH.
TEST_F(ProcPaths, ADriveRelativeProgramIsFoundOnThatDrive) {
    std::filesystem::copy_file(kChild, root().path("d/tool"));
    std::string out;
    plat::DWORD code = 99;
    ASSERT_TRUE(run(nullptr, "d:tool exit 4", nullptr, &out, &code));
    EXPECT_EQ(code, 4u);
    ASSERT_TRUE(run("d:tool.exe", "tool exit 3", nullptr, &out, &code));
    EXPECT_EQ(code, 3u);
    EXPECT_FALSE(run(nullptr, "d:absent exit 2", nullptr, &out, &code));
    EXPECT_EQ(plat::GetLastError(), 2u);  // ERROR_FILE_NOT_FOUND
}

}  // namespace
