/*
 * Runs the configuration code on small qrn.conf, tav.conf, registry and sudoers files below a
 * state root and compares what ends up in its tables. The base table, the chosen paths and the
 * first-call behaviour of initenv_ belong to the process, so calls that depend on them run in a
 * child through inChild, which hands back one string for the parent to check. Tables and variables
 * changed in a child vanish with it, but files it writes stay and must be cleared or rewritten
 * between cases. Result code, qnerrno and values are joined in that string, so a failed call
 * cannot pass for an unset value.
 */
#include "base/confenv.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "child.h"
#include "plat/reg.h"
#include "plat/sec.h"
#include "plat/test.h"
#include "plat/test_fixture.h"
#include "tests/support/files.h"

namespace {

using namespace qrn;

using conftest::inChild;

// A null row becomes "(unset)", which keeps it distinct in the expected strings from a key that is
// set to an empty value.
std::string value(int row) {
    const char *v = paramValue(row);
    return v ? v : "(unset)";
}

// Creates the parents first: "/a/b" gives "/a" at i=2 and "/a/b" at i=4. Starting at 1 avoids an
// empty path for the leading slash. The result of mkdir is ignored, so directories that exist
// already are no obstacle.
void mkdirs(const std::string &dir) {
    for (size_t i = 1; i <= dir.size(); ++i)
        if (i == dir.size() || dir[i] == '/') ::mkdir(dir.substr(0, i).c_str(), 0755);
}

using qrntest::writeFile;

// Gives a test its own configuration directory and helpers that fill it. Nothing here calls
// initenv_ in the parent, because a first call would change what later calls in that process do.
class ConfEnv : public plat::test::StateRootTest {
protected:
    void SetUp() override {
        StateRootTest::SetUp();
        // Children inherit the parent's environment, and a variable overrides the files and the
        // registry. One left over from the calling shell would therefore change the expected
        // values.
        for (const char *v : {"QRN_ENVDIR", "TAV_ENVDIR", "TAV_CONFDIR", "QRN_LOGDIR", "TAV_LOGDIR",
                              "QRN_LOG_MASK", "TAV_LOG_MASK", "SYSTEMROOT", "QRN_TMPDIR"})
            ::unsetenv(v);
        conf = root().path("conf");
        mkdirs(conf);
    }
    // Both directories written here are required by initenv_, which otherwise fails with 25. A
    // test for that failure has to write the file itself. The extra text follows them and must
    // bring its own line ends.
    void qrnConf(const std::string &extra) {
        writeFile(conf + "/qrn.conf", "QRN_CONFDIR=" + conf + "\nQRN_SERVERDIR=/srv\n" + extra);
    }
    void tavConf(const std::string &text) { writeFile(conf + "/tav.conf", text); }
    // "<result> <qnerrno>" of a first initenv_ in a child process.
    std::string firstInit() {
        // The child makes this a true first call. The result is stored before qnerrno is read, so
        // the error belongs to this call.
        return inChild([&] {
            int rc = initenv_(nullptr, conf.c_str());
            return std::to_string(rc) + " " + std::to_string(qnerrno);
        });
    }
    // A key is a directory whose path starts with the hive, and its values are lines of type, name
    // and data parted by tabs. Appending lets several calls put values under one key.
    void regValue(const std::string &hiveAndKey, const std::string &line) {
        std::string dir = root().path("registry/" + hiveAndKey);
        // The stream creates the file but not its directories, so the key's path has to exist
        // first.
        mkdirs(dir);
        std::ofstream(dir + "/.values", std::ios::app) << line << "\n";
    }
    std::string conf;
};

TEST_F(ConfEnv, PrecedenceFileTavRegistryEnvironment) {
    // The setUp step runs inside the child just before initenv_, so a variable it sets cannot
    // reach the next case.
    struct Case {
        const char *name;
        std::function<void()> setUp;
        int row;
        const char *expected;
    };
    // The QRN_LOGDIR line is bait: if QRN_ keys were taken from tav.conf, "/ignored" would show up
    // in the cases that read that row.
    auto tav = [&] { tavConf("TAV_LOGDIR=/tav\nTAV_WORKDIR=/tavwork\nQRN_LOGDIR=/ignored\n"); };
    std::vector<Case> cases = {
        {"file",
         [&] {
             qrnConf("QRN_LOGDIR=/file\n");
             tav();
         },
         QRN_LOGDIR, "/file"},
        {"tav.conf ignores QRN_ keys",
         [&] {
             // No other source sets QRN_LOGDIR here, so "(unset)" can come about only if the
             // tav.conf line is passed over.
             qrnConf("");
             tav();
         },
         QRN_LOGDIR, "(unset)"},
        {"tav.conf over qrn.conf for a TAV-only key",
         [&] {
             qrnConf("TAV_WORKDIR=/qrnwork\n");
             tav();
         },
         TAV_WORKDIR, "/tavwork"},
        {"TAV-only key of qrn.conf kept",
         [&] {
             qrnConf("TAV_WORKDIR=/qrnwork\n");
             tavConf("");
         },
         TAV_WORKDIR, "/qrnwork"},
        {"other TAV_ key of qrn.conf dropped",
         [&] {
             // QRN_RSH is left unset too. Otherwise the mirroring between twins would fill TAV_RSH
             // and hide that the line was dropped.
             qrnConf("TAV_RSH=rsh\n");
             tavConf("");
         },
         TAV_RSH, "(unset)"},
        {"HKCU TAV root over tav.conf",
         [&] {
             qrnConf("");
             tav();
             // Both hives hold the newer root with different data, so the result shows that HKCU
             // is tried before HKLM.
             regValue("HKCU/SOFTWARE/Kovix Tarsel/TAV", "REG_SZ\tTAV_LOGDIR\t/hkcu");
             regValue("HKLM/SOFTWARE/Kovix Tarsel/TAV", "REG_SZ\tTAV_LOGDIR\t/hklm");
         },
         TAV_LOGDIR, "/hkcu"},
        {"the first TAV root that opens is the only one read",
         [&] {
             qrnConf("");
             tav();
             // The newer HKLM root comes before the older HKCU one. It opens but holds just
             // TAV_TMPDIR, and the search stops there, so /hkcu-tcc is not reached and TAV_LOGDIR
             // keeps /tav.
             regValue("HKLM/SOFTWARE/Kovix Tarsel/TAV", "REG_SZ\tTAV_TMPDIR\t/hklm");
             regValue("HKCU/SOFTWARE/Tarsel Computing Corporation/TAV",
                      "REG_SZ\tTAV_LOGDIR\t/hkcu-tcc");
         },
         TAV_LOGDIR, "/tav"},
        {"older TAV root when the newer is absent",
         [&] {
             qrnConf("");
             tav();
             regValue("HKCU/SOFTWARE/Tarsel Computing Corporation/TAV",
                      "REG_SZ\tTAV_LOGDIR\t/hkcu-tcc");
             regValue("HKLM/SOFTWARE/Tarsel Computing Corporation/TAV",
                      "REG_SZ\tTAV_LOGDIR\t/hklm-tcc");
         },
         TAV_LOGDIR, "/hkcu-tcc"},
        {"QRN roots only below HKLM",
         [&] {
             qrnConf("QRN_LOGDIR=/file\n");
             tav();
             // The HKCU value would win if QRN roots were sought there as TAV roots are. It is
             // passed over, and the older HKLM root still beats the file.
             regValue("HKCU/SOFTWARE/Kovix Tarsel/QRN", "REG_SZ\tQRN_LOGDIR\t/hkcu");
             regValue("HKLM/SOFTWARE/Tarsel Computing Corporation/QRN",
                      "REG_SZ\tQRN_LOGDIR\t/hklm-tcc");
         },
         QRN_LOGDIR, "/hklm-tcc"},
        {"one-byte registry value ignored",
         [&] {
             qrnConf("");
             tav();
             // Nothing follows the last tab, so the stored string is its terminator alone. Such a
             // value must not blank out the /tav read from the file.
             regValue("HKLM/SOFTWARE/Tarsel Computing Corporation/TAV", "REG_SZ\tTAV_LOGDIR\t");
         },
         TAV_LOGDIR, "/tav"},
        {"HKLM QRN root over qrn.conf",
         [&] {
             qrnConf("QRN_LOGDIR=/file\n");
             tav();
             regValue("HKLM/SOFTWARE/Kovix Tarsel/QRN", "REG_SZ\tQRN_LOGDIR\t/reg");
         },
         QRN_LOGDIR, "/reg"},
        {"QRN_LOGDIR_USE_WIN_REG=N keeps the file's",
         [&] {
             // This has the same file and registry values as the case above, which yields /reg.
             // The added switch, here in lower case, is what turns the result back to /file.
             qrnConf("QRN_LOGDIR=/file\nQRN_LOGDIR_USE_WIN_REG=n\n");
             tav();
             regValue("HKLM/SOFTWARE/Kovix Tarsel/QRN", "REG_SZ\tQRN_LOGDIR\t/reg");
         },
         QRN_LOGDIR, "/file"},
        {"cluster sub-key",
         [&] {
             qrnConf("");
             // The sub-key's name comes from tav.conf, so that file has to be read before the QRN
             // registry values are looked up. The value in c1 then replaces the one in its parent
             // key.
             tavConf("TAV_CLUSTER_ID=c1\n");
             regValue("HKLM/SOFTWARE/Kovix Tarsel/QRN", "REG_SZ\tQRN_LOGDIR\t/root");
             regValue("HKLM/SOFTWARE/Kovix Tarsel/QRN/c1", "REG_SZ\tQRN_LOGDIR\t/c1");
         },
         QRN_LOGDIR, "/c1"},
        {"environment over all",
         [&] {
             // File, registry and environment hold three different masks, so the result names the
             // winning source without doubt.
             qrnConf("QRN_LOG_MASK=LOG_ERR\n");
             tav();
             regValue("HKLM/SOFTWARE/Kovix Tarsel/QRN", "REG_SZ\tQRN_LOG_MASK\tLOG_INFO");
             ::setenv("QRN_LOG_MASK", "LOG_DEBUG", 1);
         },
         QRN_LOG_MASK, "LOG_DEBUG"},
    };
    for (const auto &c : cases) {
        // Files written by the previous case's child are still there. A registry key left behind
        // would override the next case's files.
        std::filesystem::remove_all(root().path("registry"));
        std::filesystem::remove(conf + "/qrn.conf");
        std::filesystem::remove(conf + "/tav.conf");
        std::string got = inChild([&] {
            c.setUp();
            int rc = initenv_(nullptr, conf.c_str());
            return "rc=" + std::to_string(rc) + " " + value(c.row);
        });
        EXPECT_EQ(got, std::string("rc=0 ") + c.expected) << c.name;
    }
}

// With TAV off, no tav.conf is needed and the TAV_ rows are copies of their QRN_ twins: TAV_LOGDIR
// becomes /logs and TAV_MASTER_LIST becomes a b, without the quotes.
TEST_F(ConfEnv, TavOffMirrorsQrnKeysAndIgnoresTavEnvironment) {
    qrnConf("QRN_ENABLE_TAV=n\nQRN_LOGDIR=/logs\nQRN_MASTER_LIST=\"a b\"\n");
    std::string got = inChild([&] {
        ::setenv("TAV_LOG_MASK", "LOG_DEBUG", 1);
        // TAV_LOG_MASK is set in the environment but stays unset: TAV_ variables do not count when
        // TAV is off, and QRN_LOG_MASK has no value to copy. The two QRN_KRB_ rows are in no file,
        // so their expected texts are defaults.
        int rc = initenv_(nullptr, conf.c_str());
        return std::to_string(rc) + " " + std::to_string(isTAVEnabled()) + " " + value(TAV_LOGDIR) +
               " " + value(TAV_LOG_MASK) + " " + value(TAV_MASTER_LIST) + "|" +
               value(QRN_KRB_SERVICE) + " " + value(QRN_KRB_SRVTAB_FILE);
    });
    EXPECT_EQ(got, "0 0 /logs (unset) a b|qrnd /etc/krb-srvtab");
}

TEST_F(ConfEnv, TavOnMirrorsTavKeysOverTheirTwins) {
    // One key of each kind: the port is set on both sides and the TAV value 2 replaces the QRN
    // value 1, while RSH and LOGDIR exist only as QRN_ keys and are copied to their TAV_ twins.
    qrnConf("QRN_KOD_PORT=1\nQRN_RSH=ssh\nQRN_LOGDIR=/q\n");
    tavConf("TAV_KOD_PORT=2\n");
    std::string got = inChild([&] {
        int rc = initenv_(nullptr, conf.c_str());
        return std::to_string(rc) + " " + value(QRN_KOD_PORT) + " " + value(TAV_RSH) + " " +
               value(TAV_LOGDIR);
    });
    EXPECT_EQ(got, "0 2 ssh /q");
}

TEST_F(ConfEnv, HostsFileIsSoughtInTavConfdirWithANoticeWhenMissing) {
    std::string tavDir = root().path("tavconf");
    mkdirs(tavDir);
    qrnConf("");
    tavConf("TAV_CONFDIR=" + tavDir + "\n");
    const std::string notice =
        "initenv_: could not find a hosts file in TAV_CONFDIR, using QRN_CONFDIR.\n";
    // The missing case has to come first, since the hosts file stays once written. An empty file
    // is enough to silence the notice, so its presence is what counts.
    for (bool hosts : {false, true}) {
        if (hosts) writeFile(tavDir + "/hosts", "");
        std::string got = inChild([&] {
            static char prog[] = "conftest";
            // Logging is set up before the capture starts and with the LOG_DEBUG mask, so that the
            // notice is not filtered out.
            qn_initlog(prog, nullptr, 1, "LOG_DEBUG");
            testing::internal::CaptureStderr();
            int rc = initenv_(nullptr, conf.c_str());
            std::string log = testing::internal::GetCapturedStderr();
            return std::to_string(rc) + (log.find(notice) != std::string::npos ? " notice" : "");
        });
        EXPECT_EQ(got, hosts ? "0" : "0 notice");
    }
}

TEST_F(ConfEnv, MissingTavConfWithTavOnIs113) {
    // The fixture creates no tav.conf, and without QRN_ENABLE_TAV=n in qrn.conf TAV counts as on,
    // so the file is required.
    qrnConf("");
    EXPECT_EQ(firstInit(), "-1 113");
}

TEST_F(ConfEnv, AFaultyLineKeepsTheGoodOnesAndAFailedFirstCallCanBeRepeated) {
    // The blanks around the equals sign make the second added line faulty (68). Good lines stand
    // before and after it to show that reading goes on past the fault.
    qrnConf("QRN_ENABLE_TAV=n\nQRN_LOGDIR = /bad\nQRN_RSH=\"a b\"\nQRN_AUTH=\n");
    std::string got = inChild([&] {
        // Callers pass their own table, ended by a row with a null name. It gets the good value "a
        // b" even though the call fails and the base table stays unset.
        ConfParam mine[] = {{"QRN_RSH", nullptr}, {nullptr, nullptr}};
        std::string r;
        int rc = initenv_(mine, conf.c_str());
        r += std::to_string(rc) + "/" + std::to_string(qnerrno) + " base " + value(QRN_RSH) +
             " mine " + (mine[0].value ? mine[0].value : "(unset)");
        // The row's string belongs to the caller. Clearing the pointer after the free gives the
        // second call an empty row and leaves no dangling pointer behind.
        std::free(mine[0].value);
        mine[0].value = nullptr;
        rc = initenv_(mine, conf.c_str());
        r += " again " + std::to_string(rc) + "/" + std::to_string(qnerrno);
        std::free(mine[0].value);
        return r;
    });
    // The failed first call leaves the base table empty, so the second reports 68 again.
    EXPECT_EQ(got, "-1/68 base (unset) mine a b again -1/68");
    // Reads the same file without initenv_ around it. The result [a b][][-] shows the good line
    // before the fault, the empty but set value after it, and the faulty key left null.
    std::string direct = inChild([&] {
        ConfParam t[] = {{"QRN_RSH", nullptr},
                         {"QRN_AUTH", nullptr},
                         {"QRN_LOGDIR", nullptr},
                         {nullptr, nullptr}};
        int rc = readfileconfenv(t, nullptr, (conf + "/qrn.conf").c_str(), nullptr);
        std::string r = std::to_string(rc) + "/" + std::to_string(qnerrno) + " [" +
                        (t[0].value ? t[0].value : "-") + "][" + (t[1].value ? t[1].value : "-") +
                        "][" + (t[2].value ? t[2].value : "-") + "]";
        for (auto &row : t) std::free(row.value);
        return r;
    });
    EXPECT_EQ(direct, "-1/68 [a b][][-]");
}

TEST_F(ConfEnv, ALineWithAnEmptyKeyIsIgnoredLikeAnyUnknownKey) {
    writeFile(conf + "/qrn.conf", "=orphan\nQRN_RSH=a\n");
    std::string got = inChild([&] {
        ConfParam t[] = {{"QRN_RSH", nullptr}, {nullptr, nullptr}};
        // Cleared first, so the 0 in the result shows that the orphan line raised no error in this
        // call.
        qnerrno = qrn::QNE_NO_ERR;
        int rc = readfileconfenv(t, nullptr, (conf + "/qrn.conf").c_str(), nullptr);
        std::string r = std::to_string(rc) + "/" + std::to_string(qnerrno) + " " +
                        (t[0].value ? t[0].value : "-");
        std::free(t[0].value);
        return r;
    });
    EXPECT_EQ(got, "0/0 a");
}

TEST_F(ConfEnv, MissingRequiredDirectoriesIs25) {
    // Written directly because qrnConf() would add QRN_SERVERDIR as well. With that key missing,
    // one of the two required directories has no value.
    writeFile(conf + "/qrn.conf", "QRN_ENABLE_TAV=n\nQRN_CONFDIR=/c\n");
    EXPECT_EQ(firstInit(), "-1 25");
}

TEST_F(ConfEnv, LaterCallsFillOnlyTheCallersTableFromTheFirstFile) {
    qrnConf("QRN_ENABLE_TAV=n\nQRN_RSH=first\n");
    std::string other = root().path("other");
    writeFile(other + "/qrn.conf", "QRN_RSH=second\n");
    std::string got = inChild([&] {
        if (initenv_(nullptr, conf.c_str()) != 0) return std::string("first failed");
        // Marks the base row with a value that is in no file. If the later call refilled the base
        // table, "changed" would be lost.
        setBaseParam("QRN_RSH", "changed");
        ConfParam mine[] = {{"QRN_RSH", nullptr}, {"MY_KEY", nullptr}, {nullptr, nullptr}};
        ::setenv("MY_KEY", "env", 1);
        // Names another directory, yet QRN_RSH comes back as "first": the file chosen by the first
        // call is read again. MY_KEY is unknown to the base table but is still taken from the
        // environment into the caller's row.
        int rc = initenv_(mine, other.c_str());
        std::string r = std::to_string(rc) + " " + (mine[0].value ? mine[0].value : "-") + " " +
                        (mine[1].value ? mine[1].value : "-") + " " + value(QRN_RSH);
        for (auto &row : mine) std::free(row.value);
        return r;
    });
    EXPECT_EQ(got, "0 first env changed");
}

TEST_F(ConfEnv, SudoersOwnerMustBeTheAdministratorsAlias) {
    std::string path = root().path("secure/qrn.sudoers");
    // TAV_STARTUP_USERS has a row of its own in the sudoers table, but this file's line for it is
    // not taken. That is why the successful cases end in "-".
    writeFile(path, "QRN_STARTUP_USERS=\"u1 u2\"\nTAV_STARTUP_USERS=x\n");
    // The owner matches in any letter case and with a non-empty domain before the backslash. An
    // empty domain is refused with 94, as is another name, and then no row is filled.
    struct Case {
        const char *owner;
        std::string expected;
    } cases[] = {
        {"Administrators", "0 u1 u2 -"},   {"HOST\\Administrators", "0 u1 u2 -"},
        {"administrators", "0 u1 u2 -"},   {"someone", "-1/94 - -"},
        {"\\Administrators", "-1/94 - -"},
    };
    for (const auto &c : cases) {
        ASSERT_TRUE(plat::SetFileOwnerNameA(path.c_str(), c.owner));
        std::string got = inChild([&] {
            int rc = readConfEnv(qrnSudoersParams, nullptr, path.c_str());
            auto v = [](int row) {
                const char *s = qrnSudoersParams[row].value;
                return std::string(s ? s : "-");
            };
            return (rc == 0 ? std::string("0") : "-1/" + std::to_string(qnerrno)) + " " +
                   v(SUDOERS_QRN_STARTUP_USERS) + " " + v(SUDOERS_TAV_STARTUP_USERS);
        });
        EXPECT_EQ(got, c.expected) << c.owner;
    }
    // Renaming the alias shows that the owner is compared with the system's own name for the
    // group, not with a fixed English word. The setting is made in the parent, so it is put back
    // at the end for later tests.
    plat::test::setAdminAliasName("Administratoren");
    ASSERT_TRUE(plat::SetFileOwnerNameA(path.c_str(), "Administratoren"));
    EXPECT_EQ(inChild([&] {
                  return std::to_string(readConfEnv(qrnSudoersParams, nullptr, path.c_str()));
              }),
              "0");
    plat::test::setAdminAliasName(nullptr);
}

TEST_F(ConfEnv, OpenFailuresOfTheFileServerAndTheNetwork) {
    qrnConf("");
    std::string sudoers = root().path("secure/qrn.sudoers");
    writeFile(sudoers, "QRN_STARTUP_USERS=u\n");
    ASSERT_TRUE(plat::SetFileOwnerNameA(sudoers.c_str(), "Administrators"));
    std::string qrn = conf + "/qrn.conf";
    // The path decides how a failed open is reported: code 5 gives 24 for qrn.conf but 93 for
    // sudoers, and code 53 gives 108 for both with a differently worded message.
    struct Case {
        std::string path;
        plat::DWORD code;
        int err;
        std::string message;  // empty: none
    } cases[] = {
        {qrn, 71, 107,
         "readfileconfenv: QRN file server cannnot accept any new connections. No more CALs.<" +
             qrn + ">."},
        {qrn, 1231, 108, "readfileconfenv: The network location cannot be reached. <" + qrn + ">"},
        {qrn, 1232, 108, "readfileconfenv: The network location cannot be reached. <" + qrn + ">"},
        {qrn, 53, 108, "readfileconfenv: The network location cannot be reached. <" + qrn + ">"},
        {qrn, 5, 24, ""},
        {sudoers, 53, 108, "readfileconfenv: The network location cannot be reached: " + sudoers},
        {sudoers, 5, 93, ""},
    };
    for (const auto &c : cases) {
        std::string got = inChild([&] {
            static char prog[] = "conftest";
            qn_initlog(prog, nullptr, 1, "LOG_DEBUG");
            ConfParam t[] = {{"QRN_CONFDIR", nullptr}, {nullptr, nullptr}};
            testing::internal::CaptureStderr();
            // Armed last, directly before the read, so that the injected failure is used up by the
            // open under test.
            plat::test::failNext("fopen", c.code);
            int rc = readfileconfenv(t, nullptr, c.path.c_str(), nullptr);
            // Taken before the captured log is fetched, so that nothing in between can change it.
            int err = qnerrno;
            std::string log = testing::internal::GetCapturedStderr();
            // A case without a message demands an entirely empty log, not merely that some known
            // text is absent. On a mismatch the log is added to the result and shows up in the
            // failure.
            bool logged =
                c.message.empty() ? log.empty() : log.find(c.message + "\n") != std::string::npos;
            return std::to_string(rc) + " " + std::to_string(err) + (logged ? "" : " log: " + log);
        });
        EXPECT_EQ(got, "-1 " + std::to_string(c.err)) << c.path << " " << c.code;
    }
}

TEST_F(ConfEnv, MasterFetchRetriesTenSecondsApart) {
    // An unset QRN_GETCONF_MAX and "0" both mean six retries, while "2" means two.
    struct Case {
        const char *max;
        int retries;
    } cases[] = {{nullptr, 6}, {"0", 6}, {"2", 2}};
    for (const auto &c : cases) {
        std::string extra =
            "QRN_ENABLE_TAV=n\nQRN_GET_CONF=kod\nQRN_SERVER_HOSTS=\"m1 m2\"\n"
            "QRN_DEBUG_KOD=LC_TRACE\nQRN_LOG_MASK=LOG_DEBUG\n";
        if (c.max) extra += std::string("QRN_GETCONF_MAX=") + c.max + "\n";
        qrnConf(extra);
        std::string errFile = root().path("stderr.txt");
        std::string got = inChild([&] {
            // Sends the child's stderr to a file that the parent can read after the child has
            // ended. Truncating it keeps the previous case's lines out of the count.
            int fd = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(fd, 2);
            // Scales the waits down to nothing. Otherwise six retries ten seconds apart would take
            // a minute.
            plat::test::setSleepScale(0);
            int rc = initenv_(nullptr, conf.c_str());
            int err = qnerrno;
            qn_log(LOG_ERR, "end of test");  // writes out the count of repeated lines
            return std::to_string(rc) + " " + std::to_string(err);
        });
        EXPECT_EQ(got, "-1 109") << (c.max ? c.max : "unset");
        // The first retry line, then the log's count of its repeats.
        std::ifstream in(errFile);
        // The log folds equal lines, so retries are the lines seen plus the repeats reported. Six
        // retries may appear as one line followed by a count of 5, and 1 + 5 gives 6.
        int lines = 0, repeats = 0;
        bool afterRetry = false;
        for (std::string line; std::getline(in, line);) {
            if (line.find("readkodconfenv: fails to get conf from master: retry in 10 seconds") !=
                std::string::npos) {
                ++lines;
                afterRetry = true;
            } else if (afterRetry && line.find("Last message repeated") != std::string::npos) {
                // The offset 9 is the length of "repeated " with its blank, so atoi starts at the
                // number and stops at the text after it.
                repeats += std::atoi(line.substr(line.find("repeated ") + 9).c_str());
                afterRetry = false;
            } else {
                // Any other line breaks the link, so the repeat count of an unrelated message is
                // not added to the retries.
                afterRetry = false;
            }
        }
        EXPECT_EQ(lines + repeats, c.retries) << (c.max ? c.max : "unset");
    }
}

TEST_F(ConfEnv, AnEmptyServerHostsStillAsksForTheMaster) {
    // Set but empty is set: the fetch is tried and refused for want of hosts.
    qrnConf("QRN_ENABLE_TAV=n\nQRN_GET_CONF=KOD\nQRN_SERVER_HOSTS=\n");
    // KOD is in upper case here and in lower case in the retry test. Both spellings lead to the
    // fetch and end in 109.
    EXPECT_EQ(firstInit(), "-1 109");
}

TEST_F(ConfEnv, ALaterCallTakesTheEnvironmentEvenWhenTheFileFails) {
    qrnConf("QRN_ENABLE_TAV=n\n");
    std::string got = inChild([&] {
        if (initenv_(nullptr, conf.c_str()) != 0) return std::string("first failed");
        // The kept qrn.conf now holds a faulty line.
        writeFile(conf + "/qrn.conf", "QRN_RSH=file\nQRN_AUTH = x\nMY_KEY=file\n");
        ::setenv("MY_KEY", "env", 1);
        // QRN_RSH is taken from the line before the fault and keeps "file". MY_KEY is in the file
        // too, but the variable still replaces it, although the call ends with -1/68.
        ConfParam mine[] = {{"QRN_RSH", nullptr}, {"MY_KEY", nullptr}, {nullptr, nullptr}};
        int rc = initenv_(mine, conf.c_str());
        std::string r = std::to_string(rc) + "/" + std::to_string(qnerrno) + " " +
                        (mine[0].value ? mine[0].value : "-") + " " +
                        (mine[1].value ? mine[1].value : "-");
        for (auto &row : mine) std::free(row.value);
        return r;
    });
    EXPECT_EQ(got, "-1/68 file env");
}

TEST_F(ConfEnv, SudoersThatOthersMayWriteIsRefused) {
    std::string path = root().path("secure/qrn.sudoers");
    writeFile(path, "QRN_STARTUP_USERS=u1\n");
    ASSERT_TRUE(plat::SetFileOwnerNameA(path.c_str(), "Administrators"));
    // Write permission for the group (0020) or for others (0002) is enough for a refusal: 0664 has
    // the first, 0646 the second and 0666 both. Read permission, as in 0644, does no harm.
    for (auto [mode, expected] : {std::pair<mode_t, const char *>{0644, "0"},
                                  {0600, "0"},
                                  {0664, "-1/94"},
                                  {0646, "-1/94"},
                                  {0666, "-1/94"}}) {
        // An explicit chmod sets the exact mode, whereas the mode of a newly created file would
        // depend on the umask.
        ASSERT_EQ(::chmod(path.c_str(), mode), 0);
        std::string got = inChild([&] {
            int rc = readConfEnv(qrnSudoersParams, nullptr, path.c_str());
            return rc == 0 ? std::string("0") : "-1/" + std::to_string(qnerrno);
        });
        EXPECT_EQ(got, expected) << std::oct << mode;
    }
}

TEST_F(ConfEnv, SudoersKeepsItsGoodLinesWhenOneIsFaulty) {
    std::string secure = root().path("secure");
    std::string path = secure + "/qrn.sudoers";
    // The faulty line stands between two good ones, so u1 and /p together show that reading
    // neither stops at the fault nor throws away what came before.
    writeFile(path, "QRN_STARTUP_USERS=u1\nQRN_AUDIT_DIR = /bad\nQRN_STARTUP_PATH=/p\n");
    ASSERT_TRUE(plat::SetFileOwnerNameA(path.c_str(), "Administrators"));
    // QRN_SECUREDIR tells initenv_ where qrn.sudoers lies. A faulty line there leaves the result
    // at 0, unlike one in qrn.conf, which makes the call fail with 68.
    qrnConf("QRN_ENABLE_TAV=n\nQRN_SECUREDIR=" + secure + "\n");
    std::string got = inChild([&] {
        int rc = initenv_(nullptr, conf.c_str());
        auto v = [](int row) {
            const char *s = qrnSudoersParams[row].value;
            return std::string(s ? s : "-");
        };
        return std::to_string(rc) + " " + v(SUDOERS_QRN_STARTUP_USERS) + " " +
               v(SUDOERS_QRN_STARTUP_PATH);
    });
    EXPECT_EQ(got, "0 u1 /p");
}

TEST_F(ConfEnv, NoServerHostsForTheMasterFetch) {
    std::string got = inChild([&] {
        // No file has been read in this child, so QRN_SERVER_HOSTS is null. The result is the same
        // 109 as for a value that is set but empty.
        int rc = readkodconfenv(qrnParams, nullptr);
        return std::to_string(rc) + " " + std::to_string(qnerrno);
    });
    EXPECT_EQ(got, "-1 109");
}

TEST_F(ConfEnv, RegistryKeyValuesIntoTables) {
    regValue("HKLM/SOFTWARE/X", "REG_SZ\tQRN_LOGDIR\t/x");
    regValue("HKLM/SOFTWARE/X", "REG_SZ\tOTHER\t/o");
    std::string got = inChild([&] {
        ConfParam a[] = {{"QRN_LOGDIR", nullptr}, {nullptr, nullptr}};
        ConfParam b[] = {{"QRN_LOGDIR", nullptr}, {"OTHER", nullptr}, {nullptr, nullptr}};
        // Frees and empties the rows of both tables, so that the next call can fill them again.
        // Without the null assignment, the following clear would free the same strings twice.
        auto clear = [&] {
            for (ConfParam *t : {a, b})
                for (ConfParam *row = t; row->name; ++row) {
                    std::free(row->value);
                    row->value = nullptr;
                }
        };
        auto v = [](const char *s) { return std::string(s ? s : "-"); };
        // One pass over the key serves both tables: each takes the names it knows, so OTHER lands
        // only in the second. The key is given without a hive and is found below HKLM.
        int rc = readRegConfValues(a, b, "SOFTWARE\\X");
        std::string r = std::to_string(rc) + " " + v(a[0].value) + " " + v(b[1].value);
        // The rows are still filled from the first call. With nothing left to set, the call
        // reports -1/3, so a caller has to tell this apart from a key that does not exist (99).
        rc = readRegConfValues(a, b, "SOFTWARE\\X");
        r += " " + std::to_string(rc) + "/" + std::to_string(qnerrno);
        clear();
        rc = readRegConfValues(a, b, "SOFTWARE\\None");
        r += " " + std::to_string(rc) + "/" + std::to_string(qnerrno);
        // Appended after the two string values. The call then ends in 99 for this type, but
        // QRN_LOGDIR has been stored by that time and stays. The second table may be null.
        regValue("HKLM/SOFTWARE/X", "REG_DWORD\tN\t1234");
        rc = readRegConfValues(a, nullptr, "SOFTWARE\\X");
        r += " " + std::to_string(rc) + "/" + std::to_string(qnerrno) + " " + v(a[0].value);
        clear();
        return r;
    });
    EXPECT_EQ(got, "0 /x /o -1/3 -1/99 -1/99 /x");
}

TEST(ConfTable, HelpersAndTheFixedOrder) {
    // Row constants are positions in this table, so inserting or moving a row would make them
    // point at other keys. The checks pin the first row, two further in, and the null name that
    // ends 138 rows.
    EXPECT_STREQ(qrnParams[0].name, "QRN_CONFDIR");
    EXPECT_STREQ(qrnParams[100].name, "QRN_ENABLE_TAV");
    EXPECT_STREQ(qrnParams[137].name, "QRN_REG_FLOAT_HOSTS");
    EXPECT_EQ(qrnParams[138].name, nullptr);
    EXPECT_EQ(BASE_PARAM_COUNT, 138);
    EXPECT_EQ(SUDOERS_PARAM_COUNT, 15);
    EXPECT_EQ(qrnSudoersParams[15].name, nullptr);
    // TAV_LOGDIR has a QRN_ twin to mirror and so does not count as TAV-only, whereas TAV_WORKDIR
    // does.
    EXPECT_EQ(isTAVOnlyKey("TAV_WORKDIR"), 1);
    EXPECT_EQ(isTAVOnlyKey("TAV_LOGDIR"), 0);

    char *a = nullptr, *b = nullptr;
    // Two empty slots are a valid pair and stay empty. With one value set, the other slot gets a
    // copy. With both set, the second argument wins, so "y" replaces "x". The slots never share a
    // string, which is why both are freed.
    EXPECT_EQ(syncParamValue(&a, &b), 0);
    EXPECT_EQ(a, nullptr);
    a = strdup("x");
    EXPECT_EQ(syncParamValue(&a, &b), 0);
    EXPECT_STREQ(b, "x");
    std::free(b);
    b = strdup("y");
    EXPECT_EQ(syncParamValue(&a, &b), 0);
    EXPECT_STREQ(a, "y");
    std::free(a);
    std::free(b);
    EXPECT_EQ(syncParamValue(nullptr, &b), -1);

    // The name occurs twice on purpose: setting it fills both rows, and the result is 1, not the
    // number of rows. A null value is stored as an empty string.
    ConfParam t[] = {{"K", nullptr}, {"K", nullptr}, {nullptr, nullptr}};
    EXPECT_EQ(setParamValue("K", nullptr, t), 1);
    EXPECT_STREQ(t[1].value, "");
    // The last argument 0 forbids overwriting. An empty string already counts as set, so "new" is
    // dropped, yet the result is still 1.
    EXPECT_EQ(setParamValueEx("K", "new", t, 0), 1);
    EXPECT_STREQ(t[0].value, "");
    EXPECT_EQ(isParamInTable("K", t), 1);
    EXPECT_EQ(isParamInTable("k", t), 0);
    for (auto &row : t) std::free(row.value);

    char buf[8];
    EXPECT_EQ(setBaseParam("NOPE", "x"), -1);
    EXPECT_EQ(setBaseParam("QRN_RSH", "rsh"), 0);
    EXPECT_EQ(getBaseParamText("QRN_RSH", buf, sizeof buf), 1);
    EXPECT_STREQ(buf, "rsh");
    // "rsh" needs four bytes with its terminator, so a buffer of three is refused.
    EXPECT_EQ(getBaseParamText("QRN_RSH", buf, 3), 0);
    EXPECT_EQ(getBaseParamText("NOPE", buf, sizeof buf), 0);
    // This test changes the base table of the parent process itself, so the row is put back to
    // null for the tests that follow.
    setBaseParam("QRN_RSH", nullptr);
}

// The base table is looked up through an index of its names: every row is found by its exact
// name and by no neighbour of it, and the environment gives each row its variable's first value.
TEST(ConfTable, BaseRowsAreFoundByTheirExactNamesOnly) {
    std::string got = inChild([] {
        std::string bad;
        for (int i = 0; i < BASE_PARAM_COUNT; ++i) {
            std::string name = qrnParams[i].name;
            std::string v = "v" + std::to_string(i);
            if (isParamInTable(name.c_str(), qrnParams) != 1 ||
                setParamValue(name.c_str(), v.c_str(), qrnParams) != 1 || value(i) != v)
                bad += " " + name;
            // For QRN_RSH the neighbours are QRN_RSHX, QRN_RS, qRN_RSH and "QRN_RSH=". They catch
            // a lookup that compares prefixes, ignores case or includes the equals sign.
            for (const std::string &near :
                 {name + "X", name.substr(0, name.size() - 1), "q" + name.substr(1), name + "="})
                if (isParamInTable(near.c_str(), qrnParams) != 0) bad += " near:" + near;
        }
        // A second pass after the last write finds rows that a later name has overwritten, which
        // the check made directly after each write cannot see.
        for (int i = 0; i < BASE_PARAM_COUNT; ++i)
            if (value(i) != "v" + std::to_string(i)) bad += " row" + std::to_string(i);
        // Both calls return 1 although neither stores anything: one row is filled and may not be
        // overwritten, and the other name is unknown. The row must still hold its "v" number at
        // the end.
        EXPECT_EQ(setParamValueEx("QRN_RSH", "kept?", qrnParams, 0), 1);
        EXPECT_EQ(setParamValueEx("NOPE", "x", qrnParams, 1), 1);
        return bad.empty() ? std::string("ok ") + value(QRN_RSH) : bad;
    });
    EXPECT_EQ(got, "ok v" + std::to_string(QRN_RSH));
}

TEST(ConfTable, TheEnvironmentGivesEachBaseRowItsFirstValue) {
    std::string got = inChild([] {
        char e0[] = "QRN_RSH=first", e1[] = "QRN_RSH=second", e2[] = "QRN_RS=short",
             e3[] = "QRN_RSHX=long", e4[] = "QRN_STRIP_DOMAIN", e5[] = "=nameless",
             e6[] = "TAV_RSH=tav", e7[] = "QRN_LOGDIR==/a=b", e8[] = "QRN_TMPDIR=";
        char *env[] = {e0, e1, e2, e3, e4, e5, e6, e7, e8, nullptr};
        // The matching environment entry has no equals sign. It must be skipped and not read as an
        // empty value, so ".kept" has to survive.
        setBaseParam("QRN_STRIP_DOMAIN", ".kept");
        // The array is swapped in whole because setenv can produce neither a duplicate name nor an
        // entry without a name or equals sign. The old one is put back as soon as the call is
        // done.
        char **saved = environ;
        environ = env;
        // With TAV off, the TAV_RSH entry has to be ignored.
        setTAVEnabled(0);
        int rc = readEnvOverrides(qrnParams);
        environ = saved;
        int set = 0;
        // Four rows are set: QRN_RSH, QRN_STRIP_DOMAIN, QRN_LOGDIR and QRN_TMPDIR. A near miss
        // such as QRN_RS that landed in some row would raise the count. QRN_LOGDIR splits at its
        // first equals sign and keeps "=/a=b".
        for (int i = 0; i < BASE_PARAM_COUNT; ++i) set += paramValue(i) != nullptr;
        return std::to_string(rc) + " " + std::to_string(set) + " " + value(QRN_RSH) + " " +
               value(QRN_STRIP_DOMAIN) + " " + value(TAV_RSH) + " " + value(QRN_LOGDIR) + " [" +
               value(QRN_TMPDIR) + "]";
    });
    EXPECT_EQ(got, "0 4 first .kept (unset) =/a=b []");
}

TEST(ConfLine, KeyValueRules) {
    // Blanks are faulty around the equals sign and in an unquoted value, and an opening quote
    // needs a closing one. An empty key parses well here; it is dropped later because no table row
    // has that name.
    struct Case {
        const char *line;
        int rc;
        const char *key;
        const char *value;
        int err;
    } cases[] = {
        {"K=v", 0, "K", "v", 0},
        {"K=\"a b\"", 0, "K", "a b", 0},
        {"K=", 0, "K", "", 0},
        {"K=\"\"", 0, "K", "", 0},
        {"K = v", -1, nullptr, nullptr, 68},
        {"K= v", -1, nullptr, nullptr, 68},
        {"K=v w", -1, nullptr, nullptr, 68},
        {"K=\"a b", -1, nullptr, nullptr, 68},
        {"=v", 0, "", "v", 0},
        {"novalue", -1, nullptr, nullptr, 68},
    };
    for (const auto &c : cases) {
        char *k = nullptr, *v = nullptr;
        // Reset for each line, so an error from the line before cannot satisfy the check.
        qnerrno = qrn::QNE_NO_ERR;
        EXPECT_EQ(parseConfParamLine(c.line, &k, &v), c.rc) << c.line;
        if (c.rc == 0) {
            EXPECT_STREQ(k, c.key) << c.line;
            EXPECT_STREQ(v, c.value) << c.line;
        } else {
            EXPECT_EQ(qnerrno, c.err) << c.line;
        }
    }
    // The key and equals sign plus 4093 characters make 4095, one too many, and give 25 instead of
    // the syntax error 68. After pop_back the line has 4094 and is accepted.
    std::string longLine = "K=" + std::string(4093, 'x');
    char *k = nullptr, *v = nullptr;
    EXPECT_EQ(parseConfParamLine(longLine.c_str(), &k, &v), -1);
    EXPECT_EQ(qnerrno, 25);
    longLine.pop_back();
    EXPECT_EQ(parseConfParamLine(longLine.c_str(), &k, &v), 0);
}

}  // namespace

namespace {

using namespace qrn;
using conftest::inChild;

// Adds nothing to the state root and does not create a conf directory. The tests set the variables
// they need inside the child, so none carries over.
class ConfPaths : public plat::test::StateRootTest {};

TEST_F(ConfPaths, ConfigurationPathsAreDecidedOnceAndNeverCut) {
    std::string envDir = root().path("env"), callerDir = root().path("caller");
    mkdirs(envDir);
    mkdirs(callerDir);
    writeFile(envDir + "/qrn.conf", "");
    writeFile(callerDir + "/qrn.conf", "");
    writeFile(callerDir + "/tav.conf", "");
    // QRN_ENVDIR beats the caller's directory for qrn.conf. The environment directory holds no
    // tav.conf, so that path comes from the caller.
    std::string got = inChild([&] {
        ::setenv("QRN_ENVDIR", envDir.c_str(), 1);
        char *q = nullptr, *t = nullptr;
        getQRNConfDir(callerDir.c_str(), &q);
        getTAVConfDir(callerDir.c_str(), &t);
        std::string r = std::string(q) + " " + t;
        ::unsetenv("QRN_ENVDIR");
        char *again = nullptr;
        getQRNConfDir(callerDir.c_str(), &again);
        // Compares pointers, not texts: the later call returns the very string of the first, even
        // though the variable is gone. The string is shared and therefore not the caller's to
        // free.
        return r + " " + (again == q ? "same" : "changed");
    });
    EXPECT_EQ(got, envDir + "/qrn.conf " + callerDir + "/tav.conf same");
    // A directory whose path does not fit counts as not found.
    std::string deep = root().path(std::string(240, 'd'));
    mkdirs(deep);
    writeFile(deep + "/qrn.conf", "");
    // Needs a new child, since the path stays fixed once a process has decided it.
    got = inChild([&] {
        ::setenv("SYSTEMROOT", "c:\\root", 1);
        char *q = nullptr;
        getQRNConfDir(deep.c_str(), &q);
        return std::string(q);
    });
    EXPECT_EQ(got, "c:\\root/qrn.conf");
}

TEST_F(ConfPaths, QrnConfIsSoughtInTheEnvironmentDirThenTheCallersThenTheSystemRoot) {
    std::string envDir = root().path("env"), callerDir = root().path("caller");
    mkdirs(envDir);
    mkdirs(callerDir);
    // In the third case the file exists in the environment directory but the variable is unset, so
    // the caller's file is used. In the last, neither file exists and the path below the system
    // root is returned with success, though the test creates no file there.
    struct Case {
        bool envFile, callerFile, envSet;
        std::string expected;
    } cases[] = {
        {true, true, true, envDir + "/qrn.conf"},
        {false, true, true, callerDir + "/qrn.conf"},
        {true, true, false, callerDir + "/qrn.conf"},
        {false, false, true, "/sysroot/qrn.conf"},
    };
    // The previous case's files would otherwise still be found, so both are removed before the
    // wanted ones are written.
    for (const auto &c : cases) {
        ::unlink((envDir + "/qrn.conf").c_str());
        ::unlink((callerDir + "/qrn.conf").c_str());
        if (c.envFile) writeFile(envDir + "/qrn.conf", "");
        if (c.callerFile) writeFile(callerDir + "/qrn.conf", "");
        std::string got = inChild([&] {
            if (c.envSet) ::setenv("QRN_ENVDIR", envDir.c_str(), 1);
            ::setenv("SYSTEMROOT", "/sysroot", 1);
            char *q = nullptr;
            if (getQRNConfDir(callerDir.c_str(), &q) != 0) return std::string("failed");
            return std::string(q);
        });
        EXPECT_EQ(got, c.expected) << c.envFile << c.callerFile << c.envSet;
    }
}

TEST_F(ConfPaths, TempDirIsQrnTmpdirWhenItIsADirectoryElseTheSystemOne) {
    std::string dir = root().path("qtmp");
    mkdirs(dir);
    std::string got = inChild([&] {
        setBaseParam("QRN_TMPDIR", dir.c_str());
        // The first answer is kept for the process: changing QRN_TMPDIR afterwards makes no
        // difference, and the result is the same directory twice.
        const char *t = getTempDir();
        setBaseParam("QRN_TMPDIR", "/elsewhere");
        return std::string(t) + " " + getTempDir();
    });
    EXPECT_EQ(got, dir + " " + dir);
    got = inChild([&] {
        // The key names a directory that does not exist, so TMPDIR is used. Its slashes are turned
        // into backslashes and one is added at the end.
        setBaseParam("QRN_TMPDIR", root().path("missing").c_str());
        ::setenv("TMPDIR", "/sys/tmp", 1);
        return std::string(getTempDir());
    });
    EXPECT_EQ(got, "\\sys\\tmp\\");  // on no drive of the state root: root-less
}

TEST_F(ConfPaths, QuietReadAndTheCompatibilityKey) {
    std::string dir = root().path("q");
    writeFile(dir + "/qrn.conf", "QRN_ENABLE_TAV=n\nMY_KEY=v\nQRN_TARSEL_COMPATIBILITY=Y\n");
    std::string got = inChild([&] {
        ConfParam keys[] = {{"MY_KEY", nullptr}, {nullptr, nullptr}};
        // Applies QRN_ENABLE_TAV=n as well as filling the caller's table, so TAV reads as off
        // afterwards. The quiet mode is 0 again once the call has returned.
        int rc = readConfQuiet(keys, dir.c_str());
        std::string r = std::to_string(rc) + " " + (keys[0].value ? keys[0].value : "-") + " " +
                        std::to_string(isTAVEnabled()) + " " + std::to_string(getConfQuietMode());
        std::free(keys[0].value);
        ::setenv("QRN_ENVDIR", dir.c_str(), 1);
        // This call takes no directory, so QRN_ENVDIR was set before it to point at the file with
        // the compatibility key. It adds the last 1 in the expected "0 v 0 0 1".
        return r + " " + std::to_string(isTarselCompatibility());
    });
    EXPECT_EQ(got, "0 v 0 0 1");
}

}  // namespace
