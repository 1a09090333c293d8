// The system log written to the event log.
#include "winnt/syslog.h"

#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "base/confenv.h"
#include "base/error.h"
#include "layer_fixture.h"
#include "plat/eventlog.h"
#include "plat/proc.h"
#include "plat/reg.h"
#include "winnt/jobctl.h"
#include "winnt/secdesc.h"

namespace {

using layertest::Layer;
using testing::HasSubstr;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// Starts each test with the inputs that decide whether qrn::syslog writes in a known state: the
// mask unset, both job variables absent and a daemon's image name in place. A test then changes
// the one it is about.
class Syslog : public Layer {
protected:
    void SetUp() override {
        Layer::SetUp();
        qrn::setBaseParam("QRN_LOG_MASK_WIN", nullptr);
        unsetenv("WYT_JOBID");
        unsetenv("QN_JOBPID");
        // Without an accepted image name qrn::syslog returns 0 and writes nothing, so the other
        // tests would find an empty log.
        plat::test::setImageName("kod.exe");
    }
    void TearDown() override {
        plat::test::setImageName(nullptr);
        qrn::setBaseParam("QRN_LOG_MASK_WIN", nullptr);
        Layer::TearDown();
    }
    // Flattens the log to "type:first string;" for each entry, in the order read; an entry without
    // strings keeps its type and an empty text. No text used here holds a ';', so counting them
    // counts entries.
    static std::string written() {
        std::string out;
        for (const auto &e : plat::eventlogRead())
            out += std::to_string(e.type) + ":" + (e.strings.empty() ? "" : e.strings[0]) + ";";
        return out;
    }
};

// An unset mask acts like LOG_ERR. LOG_DEBUG and the lower-case log_info silence even the error,
// so the name must match exactly. Notice (5) and debug (7) are written in no case, not even notice
// under LOG_INFO, although 5 is below 6.
TEST_F(Syslog, ThresholdAndEntryKinds) {
    struct Case {
        const char *mask;  // nullptr: unset
        std::string expected;
    } cases[] = {
        {nullptr, "1:err;"},
        {"LOG_ERR", "1:err;"},
        {"LOG_WARNING", "1:err;2:warn;"},
        {"LOG_INFO", "1:err;2:warn;4:info;"},
        {"LOG_DEBUG", ""},
        {"log_info", ""},
    };
    for (const auto &c : cases) {
        // Each case must read only its own entries. The result is ignored because there may be no
        // file yet.
        std::remove(root().path("eventlog").c_str());
        if (c.mask)
            qrn::setBaseParam("QRN_LOG_MASK_WIN", c.mask);
        else
            qrn::setBaseParam("QRN_LOG_MASK_WIN", nullptr);
        int n = qrn::syslog(3, "err") + qrn::syslog(4, "warn") + qrn::syslog(6, "info") +
                qrn::syslog(5, "notice") + qrn::syslog(7, "debug");
        EXPECT_EQ(written(), c.expected) << (c.mask ? c.mask : "unset");
        // Each call returns 1 when it wrote and 0 otherwise, so the sum must equal the number of
        // entries: LOG_WARNING gives 1+1+0+0+0 = 2, matching the two ';' expected.
        EXPECT_EQ(static_cast<size_t>(n), std::count(c.expected.begin(), c.expected.end(), ';'));
    }
    EXPECT_EQ(qrn::getEventLogThreshold(nullptr), 3);
    EXPECT_EQ(qrn::getEventLogThreshold("LOG_WARNING"), 4);
}

// The event-log threshold and the watcher switch are settings of the configuration file, not of
// the environment alone.
TEST_F(Syslog, ThresholdAndWatcherSwitchComeFromTheConfigurationFile) {
    // With these gone from the environment, the values checked below can only come from qrn.conf.
    for (const char *v : {"QRN_LOG_MASK_WIN", "QRN_USE_KXW", "QRN_ENVDIR", "TAV_CONFDIR"})
        unsetenv(v);
    const std::string conf = root().path("conf");
    ASSERT_EQ(::mkdir(conf.c_str(), 0755), 0);
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before initenv_ reads it.
    std::ofstream(conf + "/qrn.conf")
        << "QRN_CONFDIR=" << conf
        << "\nQRN_SERVERDIR=/srv\nQRN_ENABLE_TAV=n\nQRN_LOG_MASK_WIN=LOG_INFO\nQRN_USE_KXW=no\n";
    ASSERT_EQ(qrn::initenv_(nullptr, conf.c_str()), 0) << qrn::qnerrno;
    // An unset mask would hold back an info entry, so a 1 here shows that LOG_INFO was read from
    // the file.
    EXPECT_EQ(qrn::syslog(6, "info"), 1);
    EXPECT_EQ(written(), "4:info;");
    EXPECT_EQ(qrn::useKernelModeKXW_(), 0);
}

TEST_F(Syslog, EntriesCarryIdsSourceAndUser) {
    qrn::setBaseParam("QRN_LOG_MASK_WIN", "LOG_INFO");
    ASSERT_EQ(qrn::syslog(3, "e"), 1);
    ASSERT_EQ(qrn::syslog(4, "w"), 1);
    ASSERT_EQ(qrn::syslog(6, "i"), 1);
    auto e = plat::eventlogRead();
    ASSERT_EQ(e.size(), 3u);
    // The top two bits of an id are the severity: 0xC is error, 0x8 warning and 0x4 informational.
    // The low part is not the priority: the info call has priority 6 but code 5.
    EXPECT_EQ(e[0].id, 0xC0000003u);
    EXPECT_EQ(e[1].id, 0x80000004u);
    EXPECT_EQ(e[2].id, 0x40000005u);
    // The blank after the name stays when no cluster id follows it.
    EXPECT_EQ(e[0].source, "KOD ");
    EXPECT_EQ(e[0].log, "Application");
    EXPECT_EQ(e[0].category, 0);
    EXPECT_EQ(e[0].sid, plat::processUserSid());
}

// Image names are compared with case, so KOD.EXE is refused, and either job variable alone is
// enough to silence a daemon. Of the five calls only the one as mqjobd.exe outside a job leaves an
// entry.
TEST_F(Syslog, OnlyDaemonsOutsideJobsWrite) {
    plat::test::setImageName("other.exe");
    EXPECT_EQ(qrn::syslog(3, "x"), 0);
    plat::test::setImageName("KOD.EXE");
    EXPECT_EQ(qrn::syslog(3, "x"), 0);
    plat::test::setImageName("mqjobd.exe");
    EXPECT_EQ(qrn::syslog(3, "x"), 1);
    setenv("WYT_JOBID", "12", 1);
    EXPECT_EQ(qrn::syslog(3, "in a job"), 0);
    unsetenv("WYT_JOBID");
    setenv("QN_JOBPID", "99", 1);
    EXPECT_EQ(qrn::syslog(3, "in a job"), 0);
    unsetenv("QN_JOBPID");
    auto e = plat::eventlogRead();
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0].source, "MQD ");
}

TEST_F(Syslog, ClusterIdNamesTheSourceAndTheRegistration) {
    ASSERT_EQ(qrn::setBaseParam("QRN_CLUSTER_ID", "c1"), 0);
    ASSERT_EQ(qrn::syslog(3, "x"), 1);
    auto e = plat::eventlogRead();
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0].source, "KOD c1");

    const char *base = "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\";
    // The third argument chooses the direction: 1 registers the sources, 0 removes them.
    ASSERT_EQ(qrn::setupEventSource(plat::HKEY_LOCAL_MACHINE, "c1", 1, "%SystemRoot%\\qrnmsg.dll"),
              1);
    char buf[256];
    plat::DWORD type = 0, size = sizeof buf;
    std::string key = std::string(base) + "QRN c1 KOD";
    ASSERT_EQ(qrn::queryRegKeyValue(plat::HKEY_LOCAL_MACHINE, key.c_str(), "EventMessageFile",
                                    &type, reinterpret_cast<unsigned char *>(buf), &size),
              0);
    // The expandable type keeps %SystemRoot% unexpanded in the registry, so the text reads back
    // exactly as passed.
    EXPECT_EQ(type, plat::REG_EXPAND_SZ);
    EXPECT_STREQ(buf, "%SystemRoot%\\qrnmsg.dll");
    plat::DWORD types = 0;
    // The query overwrites size with the length of the value it found, so it must be set to the
    // new buffer's capacity first.
    size = sizeof types;
    ASSERT_EQ(qrn::queryRegKeyValue(plat::HKEY_LOCAL_MACHINE, key.c_str(), "TypesSupported", &type,
                                    reinterpret_cast<unsigned char *>(&types), &size),
              0);
    EXPECT_EQ(type, plat::REG_DWORD);
    // 7 is 1|2|4: the error, warning and information types that qrn::syslog writes.
    EXPECT_EQ(types, 7u);
    std::string last = std::string(base) + "QRN c1 Zeveveze Zovudavo Raza Ridari";
    // With no value name and no data buffer, the query only tests whether the key exists: 0 if it
    // does, 2 (not found) if it does not.
    EXPECT_EQ(qrn::queryRegKeyValue(plat::HKEY_LOCAL_MACHINE, last.c_str(), nullptr, &type, nullptr,
                                    &size),
              0);

    // Removal deletes every key; a key already gone is logged and the walk goes on.
    ASSERT_EQ(qrn::setupEventSource(plat::HKEY_LOCAL_MACHINE, "c1", 0, nullptr), 1);
    EXPECT_EQ(qrn::queryRegKeyValue(plat::HKEY_LOCAL_MACHINE, key.c_str(), nullptr, &type, nullptr,
                                    &size),
              2);
    logToStderr();
    CaptureStderr();
    EXPECT_EQ(qrn::setupEventSource(plat::HKEY_LOCAL_MACHINE, "c1", 0, nullptr), 1);
    EXPECT_THAT(GetCapturedStderr(),
                HasSubstr("setupEventSource: Could not delete the registry key(" + key + "): "));

    // Without a cluster the sources are "QRN <name>".
    ASSERT_EQ(qrn::setupEventSource(plat::HKEY_LOCAL_MACHINE, "", 1, "m.dll"), 1);
    std::string plain = std::string(base) + "QRN SQD";
    EXPECT_EQ(qrn::queryRegKeyValue(plat::HKEY_LOCAL_MACHINE, plain.c_str(), nullptr, &type,
                                    nullptr, &size),
              0);
}

TEST_F(Syslog, AFailedSetDeletesTheKey) {
    logToStderr();
    // Error 5 is access denied. The extra arguments let the first value, EventMessageFile, be set
    // and fail the second; the shorter form further down fails the first.
    plat::test::failNext("RegSetValueExA", 5, 1, 1);  // the first source's TypesSupported
    CaptureStderr();
    EXPECT_EQ(qrn::setupEventSource(plat::HKEY_LOCAL_MACHINE, nullptr, 1, "m.dll"), 0);
    EXPECT_THAT(GetCapturedStderr(),
                HasSubstr("setupEventSource: Could not set the supported types: "));
    plat::DWORD type = 0, size = 0;
    // The key existed by the time the second value failed, so 2 here shows it was taken back and
    // no half-registered source remains.
    EXPECT_EQ(
        qrn::queryRegKeyValue(plat::HKEY_LOCAL_MACHINE,
                              "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\QRN KOD",
                              nullptr, &type, nullptr, &size),
        2);
    plat::test::failNext("RegSetValueExA", 5);
    CaptureStderr();
    EXPECT_EQ(qrn::setupEventSource(plat::HKEY_LOCAL_MACHINE, nullptr, 1, "m.dll"), 0);
    EXPECT_THAT(GetCapturedStderr(),
                HasSubstr(":setupEventSource: Could not set the event message file: "));
}

TEST_F(Syslog, TokenFallsBackToTheThreadWhenTheProcessIsDenied) {
    ASSERT_TRUE(line("user", "HOSTA", "svc", {"rid=1200", "password=pw"}));
    plat::HANDLE logon = 0;
    ASSERT_TRUE(plat::LogonUserA("svc", ".", "pw", plat::LOGON32_LOGON_BATCH, 0, &logon));
    // Gives the thread a token of its own. Its account ends in 1200, which is how the check below
    // tells it from the process's user.
    ASSERT_TRUE(plat::ImpersonateLoggedOnUser(logon));
    plat::HANDLE token = 0;
    plat::test::failNext("OpenProcessToken", 5);
    ASSERT_EQ(qrn::getMyToken(&token), 1);
    unsigned char info[256];
    plat::DWORD need = 0;
    ASSERT_TRUE(plat::GetTokenInformation(token, plat::TokenUser, info, sizeof info, &need));
    char *text = nullptr;
    ASSERT_TRUE(
        plat::ConvertSidToStringSidA(reinterpret_cast<plat::TOKEN_USER *>(info)->User.Sid, &text));
    EXPECT_THAT(std::string(text), testing::EndsWith("-1200"));
    free(text);
    plat::CloseHandle(token);
    // Drops the thread's token, so the next denial has nothing to fall back on.
    plat::RevertToSelf();
    plat::CloseHandle(logon);

    // Denied without a thread token, or another failure: no token.
    plat::test::failNext("OpenProcessToken", 5);
    EXPECT_EQ(qrn::getMyToken(&token), 0);
    plat::test::failNext("OpenProcessToken", 6);
    EXPECT_EQ(qrn::getMyToken(&token), 0);
    // The entry is still written, without a user.
    plat::test::failNext("OpenProcessToken", 6);
    // Called directly, reportEventLog does not apply the threshold: the mask is unset here, yet an
    // information entry (type 4) is written.
    EXPECT_EQ(qrn::reportEventLog("no user", 0x40000005u, 4, "KOD "), 1);
    auto e = plat::eventlogRead();
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0].sid, "");
}

}  // namespace
