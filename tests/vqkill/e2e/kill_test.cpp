// The command end to end: the real binary against the test broker.
#include <algorithm>
#include <string>
#include <vector>

#include "base/error.h"
#include "tests/vqkill/e2e/kit.h"

namespace {

using e2e::Fixture;
using e2e::Outcome;

const char kUsage[] = "Usage: vqkill [-V] [-h] [-t sec] taskid\n";
// The request of user "abc" for task 7 with time-out 60 in normal mode.
const char kRequest7[] = "000e00000e00000000000010000000000000000361626300000000070000003c\n";

// A line of the command's log as it reaches the error stream, with its time, process and thread
// ids replaced by "<log>" (see Fixture::vqkill); the rest is compared exactly.
std::string logLine(int level, const std::string &text) {
    return "<log> " + std::to_string(level) + " 10.1.0 " + text + "\n";
}

const std::string kIoError = "vqkill: Network I/O error with the Quorbel server.\n";

// The log line of a failed exchange whose channel layer reported base error `code`.
std::string calldxmFailed(int code) {
    qrn::qnerrno = code;
    return logLine(
        3, std::string("calldxm(): cc -2 Failed in an QRN library call: ") + qrn::qn_errortext());
}

class Kill : public Fixture {};

TEST_F(Kill, AcceptedKillPrintsTheTaskAndSendsTheDesignedBytes) {
    int port = broker({"--record", dir + "/rec"});
    ASSERT_GT(port, 0);
    quorbel(port, "127.0.0.1");
    Outcome r = vqkill({"7"});
    EXPECT_EQ(r.out, "Task 7 is being killed.\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read("rec"), kRequest7);
}

struct ResultCase {
    int code;
    std::string err;
};

TEST_F(Kill, EachResultCodeOfTheBrokerEndsWithItsMessage) {
    const ResultCase cases[] = {
        {3, "vqkill: Permission denied.\n"},
        {13, "vqkill: No such task in the system.\n"},
        {18, "vqkill: The Quorbel server answered with result code 18.\n"},
        {20, "vqkill: Requested preemption operation failed.\n"},
        {21, "vqkill: Requested resume operation failed.\n"},
        {99, "vqkill: The Quorbel server answered with result code 99.\n"},
        {-4, "vqkill: The Quorbel server answered with result code -4.\n"},
    };
    for (const ResultCase &c : cases) {
        SCOPED_TRACE(c.code);
        int port = broker({"--result", std::to_string(c.code), "--body", "8"});
        ASSERT_GT(port, 0);
        quorbel(port, "127.0.0.1");
        Outcome r = vqkill({"7"});
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.status, 255);
    }
}

struct ExchangeCase {
    const char *name;
    std::vector<std::string> brokerArgs;
    int code;  // the base error the channel layer reports
};

TEST_F(Kill, AFailedExchangeIsLoggedAndReportedAsNetworkError) {
    const ExchangeCase cases[] = {
        {"closes at once", {"--mode", "close"}, 2},
        {"closes after the request", {"--mode", "hangup"}, 2},
        {"partial header", {"--mode", "partial"}, 2},
        {"silent", {"--mode", "silent"}, 12},
    };
    // A broker that hangs up is reported as such, never with an earlier call's stale reason.
    const std::string hungUp =
        logLine(3,
                "calldxm(): cc -2 Failed in an QRN library call: Failed in sending/receiving "
                "a message: Connection reset by peer");
    for (const ExchangeCase &c : cases) {
        SCOPED_TRACE(c.name);
        int port = broker(c.brokerArgs);
        ASSERT_GT(port, 0);
        quorbel(port, "127.0.0.1", 1);
        Outcome r = vqkill({"7"});
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.err, (c.code == 12 ? calldxmFailed(12) : hungUp) + kIoError);
    }
}

TEST_F(Kill, NoBrokerListening) {
    // The refusing broker holds its port, so no other test can start listening on it.
    int port = broker({"--mode", "refuse"});
    ASSERT_GT(port, 0);
    quorbel(port, "127.0.0.1");
    Outcome r = vqkill({"7"});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "vqkill: The Quorbel server vqd is unreachable.\n");
    EXPECT_EQ(r.status, 255);
}

TEST_F(Kill, AnEmptyHostListReachesNoBroker) {
    env["DXM_HOSTS"] = " ";
    quorbel(deadPort(), "127.0.0.1");
    Outcome r = vqkill({"7"});
    EXPECT_EQ(r.err, "vqkill: The Quorbel server vqd is unreachable.\n");
    EXPECT_EQ(r.status, 255);
}

// Only IPv4 brokers are accepted: with IPv6 on, a host whose first address is IPv6 ends the walk
// at once; with it off, an IPv6 text does not resolve and the next host answers.
TEST_F(Kill, AnIPv6FirstAddressEndsTheWalkOnlyWhileIPv6IsOn) {
    // With IPv6 on, the command asks the system resolver for the machine's own name.
    if (!e2e::privateNetwork())
        GTEST_SKIP() << "needs network and mount namespaces of its own, which are refused here";
    const std::string conf = "QRN_CONFDIR=" + dir + "\nQRN_SERVERDIR=" + dir + "\n";
    int b = broker({"--record", dir + "/rec"});
    ASSERT_GT(b, 0);
    quorbel(b, "::1 127.0.0.1");

    write("qrn.conf", conf + "QRN_ENABLE_SUPPORT_IPV6=y\n");
    Outcome r = vqkill({"7"});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "vqkill: Error in channel library.\n");
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(read("rec"), "");

    write("qrn.conf", conf);
    r = vqkill({"7"});
    EXPECT_EQ(r.out, "Task 7 is being killed.\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read("rec"), kRequest7);
}

struct WalkCase {
    const char *name;
    const char *firstHost;  // the word before the host that answers (127.0.0.5)
    const char *firstMode;  // how a broker on the first host's address behaves; null: none
    int connTimeout;
};

TEST_F(Kill, HostsThatCannotBeReachedArePassedOver) {
    const WalkCase cases[] = {
        // A name with an empty label fails in the resolver itself: no query leaves the host.
        {"does not resolve", "no..such..host", nullptr, 5},
        {"refuses", "127.0.0.1", "refuse", 5},
        // The connect never completes; the next host is tried after the connect time-out.
        {"full backlog", "127.0.0.1", "backlog", 1},
    };
    for (const WalkCase &c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(dir + "/rec");
        // The port is taken on 127.0.0.1 first, where the kernel hands out free ones.
        std::vector<std::string> answer{"--bind", "127.0.0.5", "--record", dir + "/rec"};
        int port = 0;
        if (c.firstMode != nullptr) {
            port = broker({"--mode", c.firstMode});
            ASSERT_GT(port, 0);
            answer.insert(answer.end(), {"--port", std::to_string(port)});
            ASSERT_EQ(broker(answer), port);
        } else {
            port = broker(answer);
            ASSERT_GT(port, 0);
        }
        quorbel(port, std::string(c.firstHost) + " 127.0.0.5", 5, c.connTimeout);
        Outcome r = vqkill({"7"});
        EXPECT_EQ(r.out, "Task 7 is being killed.\n");
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(read("rec"), kRequest7);
    }
}

TEST_F(Kill, StrictModeSendsPidAndCheckWordAndChecksTheReply) {
    write("qrn.conf", "QRN_CONFDIR=" + dir + "\nQRN_STRICT_CHECKING=y\n");
    int good = broker({"--strict", "--record", dir + "/rec"});
    ASSERT_GT(good, 0);
    quorbel(good, "127.0.0.1");
    Outcome r = vqkill({"7"});
    EXPECT_EQ(r.out, "Task 7 is being killed.\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    std::string rec = read("rec");
    ASSERT_EQ(rec.size(), 2u * 40 + 1);
    EXPECT_EQ(rec.substr(0, 32), "000e00000e0000000000001000000000");
    EXPECT_EQ(rec.substr(48), "0000000361626300000000070000003c\n");

    int bad = broker({"--strict", "--bad-check"});
    ASSERT_GT(bad, 0);
    quorbel(bad, "127.0.0.1");
    r = vqkill({"7"});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, logLine(3, "xdr_TAVHeader: Decode failed. Checksum validation failed.") +
                         calldxmFailed(1) + kIoError);
    EXPECT_EQ(r.status, 255);

    // A strict-checking value too long for the switch's buffer is set and not "y": the secure
    // communication key is not consulted, and request and reply both go without pid and check.
    write("qrn.conf", "QRN_CONFDIR=" + dir + "\nQRN_STRICT_CHECKING=" + std::string(80, 'n') +
                          "\nQRN_SECURE_COMM=y\n");
    std::filesystem::remove(dir + "/rec");
    int normal = broker({"--record", dir + "/rec"});
    ASSERT_GT(normal, 0);
    quorbel(normal, "127.0.0.1");
    r = vqkill({"7"});
    EXPECT_EQ(r.out, "Task 7 is being killed.\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read("rec"), kRequest7);
}

struct CommandLineCase {
    std::vector<std::string> args;
    std::string out;
    std::string err;
    int status;
    bool contacts;  // whether the broker must see a request
};

TEST_F(Kill, CommandLines) {
    const std::string banner =
        "QRN 10.1.0 for Windows, build 101001, Dec 21 2026\n"
        "Copyright (C) the QRN developers. All rights reserved.\n"
        "Use, copying and distribution are subject to the licence agreement.\n"
        "\n"
        "binary type: nt-x86\n";
    const CommandLineCase cases[] = {
        {{"-V"}, "", banner, 0, false},
        {{"-V", "12"}, "", banner, 0, false},
        {{"-h"}, "", kUsage, 255, false},
        {{"-h", "12"}, "", kUsage, 255, false},
        {{"-x", "12"}, "", std::string("vqkill: illegal option -- x\n") + kUsage, 255, false},
        {{"-t"},
         "",
         std::string("vqkill: option requires an argument -- t\n") + kUsage,
         255,
         false},
        {{}, "", kUsage, 255, false},
        {{"-t", "30"}, "", kUsage, 255, false},
        {{"--", "-5"}, "", kUsage, 255, false},
        {{"-5"}, "", std::string("vqkill: illegal option -- 5\n") + kUsage, 255, false},
        {{"0"}, "", "vqkill: Invalid argument.\n", 255, false},
        {{"abc"}, "", "vqkill: Invalid argument.\n", 255, false},
        {{"12", "13"}, "Task 12 is being killed.\n", "", 0, true},
        {{"12abc"}, "Task 12 is being killed.\n", "", 0, true},
        // Numbers that do not fit an int would name another task or time-out: refused.
        {{"4294967308"}, "", kUsage, 255, false},
        {{"99999999999"}, "", kUsage, 255, false},
        {{"2147483648"}, "", kUsage, 255, false},
        {{"-t", "4294967356", "12"}, "", kUsage, 255, false},
        {{"-t", "-99999999999", "12"}, "", kUsage, 255, false},
    };
    for (const CommandLineCase &c : cases) {
        std::string line;
        for (const auto &a : c.args) line += a + " ";
        SCOPED_TRACE("vqkill " + line);
        std::filesystem::remove(dir + "/rec");
        int port = broker({"--record", dir + "/rec"});
        ASSERT_GT(port, 0);
        quorbel(port, "127.0.0.1");
        Outcome r = vqkill(c.args);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(!read("rec").empty(), c.contacts);
    }
}

TEST_F(Kill, TheTimeOutOptionTravelsAsIs) {
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"-t", "30", "12"}, "0000000c0000001e\n"},
        {{"-t", "x", "12"}, "0000000c00000000\n"},
        {{"-t-3", "12"}, "0000000cfffffffd\n"},
        {{"12"}, "0000000c0000003c\n"},
    };
    for (const auto &[args, tail] : cases) {
        SCOPED_TRACE(args[0]);
        std::filesystem::remove(dir + "/rec");
        int port = broker({"--record", dir + "/rec"});
        ASSERT_GT(port, 0);
        quorbel(port, "127.0.0.1");
        Outcome r = vqkill(args);
        EXPECT_EQ(r.out, "Task 12 is being killed.\n");
        EXPECT_EQ(r.status, 0);
        std::string rec = read("rec");
        ASSERT_GE(rec.size(), tail.size());
        EXPECT_EQ(rec.substr(rec.size() - tail.size()), tail);
    }
}

TEST_F(Kill, RefusedInsideTheBatchSystemEvenWhenTheVariableIsEmpty) {
    for (const char *value : {"", "1"}) {
        SCOPED_TRACE(value);
        env["QRN_RZ_CLUSTER"] = value;
        for (const std::vector<std::string> &args :
             {std::vector<std::string>{"-V"}, std::vector<std::string>{"12"}}) {
            Outcome r = vqkill(args);
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, "This command cannot be embedded within zsub.\n");
            EXPECT_EQ(r.status, 255);
        }
    }
}

TEST_F(Kill, UserNamesUpToFortyCharactersTravelInFull) {
    const std::string forty(40, 'u');
    int port = broker({"--record", dir + "/rec"});
    ASSERT_GT(port, 0);
    quorbel(port, "127.0.0.1");
    ASSERT_TRUE(e2e::userNamed(forty));
    Outcome r = vqkill({"7"});
    EXPECT_EQ(r.out, "Task 7 is being killed.\n");
    EXPECT_EQ(r.status, 0);
    std::string hexName;
    for (size_t i = 0; i < forty.size(); i++) hexName += "75";
    EXPECT_EQ(read("rec"),
              "000e00000e0000000000003400000000"
              "00000028" +
                  hexName + "000000070000003c\n");

    std::filesystem::remove(dir + "/rec");
    ASSERT_TRUE(e2e::userNamed(forty + "u"));
    r = vqkill({"7"});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "vqkill: XDR encode/decode error.\n");
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(read("rec"), "");

    // A name the layer cannot hand over (it does not fit the 128-byte buffer) is no user.
    ASSERT_TRUE(e2e::userNamed(std::string(200, 'u')));
    r = vqkill({"7"});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "vqkill: Invalid argument.\n");
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(read("rec"), "");
}

// The command takes its user, its token and its session from the system alone: the test kit's
// switches in its environment change nothing of what it sends.
TEST_F(Kill, TheTestKitsSwitchesDoNotReachTheCommand) {
    int port = broker({"--record", dir + "/rec"});
    ASSERT_GT(port, 0);
    quorbel(port, "127.0.0.1");
    env["PLAT_TEST_USER"] = "mallory";
    env["PLAT_TEST_SYSTEM"] = "1";
    env["PLAT_TEST_SESSION"] = "3";
    Outcome r = vqkill({"7"});
    EXPECT_EQ(r.out, "Task 7 is being killed.\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read("rec"), kRequest7);  // the user is "abc", the system's name for this uid
}

class Config : public Fixture {};

TEST_F(Config, TheOldFileIsPreferredWithAWarning) {
    int port = broker({"--record", dir + "/rec"});
    ASSERT_GT(port, 0);
    quorbel(deadPort(), "127.0.0.1");
    write("dxm.conf", "Begin Parameters\nDXM_PORT = " + std::to_string(port) +
                          "\nDXM_HOSTS = 127.0.0.1\nDXM_ADMIN = qnadmin\nDXM_WORK_DIR = " + dir +
                          "\nEnd Parameters\n");
    Outcome r = vqkill({"7"});
    EXPECT_EQ(r.out, "Task 7 is being killed.\n");
    // The first reading runs before the log is open; only the second one is logged.
    EXPECT_EQ(r.err, logLine(4, "initlibenv(): Using the old dxm.conf configuration.\n"));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read("rec"), kRequest7);
}

TEST_F(Config, AParametersSectionWithoutAdminFailsTwice) {
    write("qrn.quorbel", "Begin Parameters\nPORT = 4000\nHOSTS = 127.0.0.1\nEnd Parameters\n");
    Outcome r = vqkill({"7"});
    const std::string once = "doParams2(): either PORT, HOSTS, or ADMIN is missing from " + dir +
                             "/qrn.quorbel\ninitlibenv(): failed reading the parameters\n";
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, once + once + "vqkill: Error in processing qrn.quorbel.\n");
    EXPECT_EQ(r.status, 255);
}

TEST_F(Config, FaultyLinesOfTheSectionAreLoggedWithTheirOwnLineNumbers) {
    int port = broker({"--record", dir + "/rec"});
    ASSERT_GT(port, 0);
    const std::string path = dir + "/qrn.quorbel";
    write("qrn.quorbel", "Begin Parameters\nPORT = " + std::to_string(port) +
                             "\nHOSTS = 127.0.0.1\nADMIN = qnadmin\nBOGUS = 1\nEnd\n");
    Outcome r = vqkill({"7"});
    EXPECT_EQ(r.out, "Task 7 is being killed.\n");
    // Only the second reading finds the log open.
    EXPECT_EQ(r.err, logLine(3, "readHvalues: " + path +
                                    "(5): bad keyword BOGUS in section Parameters, ignoring the "
                                    "line") +
                         logLine(3, path + "(6): section Parameters ended without section name. "
                                           "Section should end with 'End Parameters'. Missing "
                                           "section name ignored, creating Parameters"));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read("rec"), kRequest7);
}

TEST_F(Config, TheEnvironmentAloneCanNameTheBroker) {
    int port = broker({"--mode", "refuse"});
    ASSERT_GT(port, 0);
    ASSERT_EQ(
        broker({"--bind", "127.0.0.4", "--port", std::to_string(port), "--record", dir + "/rec"}),
        port);
    env["DXM_HOSTS"] = "127.0.0.1 127.0.0.4";
    env["DXM_PORT"] = std::to_string(port);
    Outcome r = vqkill({"7"});
    EXPECT_EQ(r.out, "Task 7 is being killed.\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read("rec"), kRequest7);
}

TEST_F(Config, APortThatIsNoNumberFailsTheReading) {
    int port = broker({"--record", dir + "/rec"});
    ASSERT_GT(port, 0);
    quorbel(port, "127.0.0.1");
    env["DXM_PORT"] = "abc";
    Outcome r = vqkill({"7"});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "vqkill: Error in processing qrn.quorbel.\n");
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(read("rec"), "");
}

TEST_F(Config, APortOutsideSixteenBitsCountsAsNone) {
    int port = broker({"--record", dir + "/rec"});
    ASSERT_GT(port, 0);
    // Cut to 16 bits, each of these would reach the broker's port.
    const std::string wrapped = std::to_string(port + 65536);
    struct Case {
        std::string filePort;
        const char *envPort;
    } cases[] = {{wrapped, nullptr}, {std::to_string(port), wrapped.c_str()},
                 {"-1", nullptr},    {"0", nullptr},
                 {"65536", nullptr}, {std::to_string(port), "99999999999"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.filePort + " " + (c.envPort ? c.envPort : "-"));
        write("qrn.quorbel", "Begin Parameters\nPORT = " + c.filePort +
                                 "\nHOSTS = 127.0.0.1\nADMIN = qnadmin\nEnd Parameters\n");
        if (c.envPort) env["DXM_PORT"] = c.envPort;
        Outcome r = vqkill({"7"});
        env.erase("DXM_PORT");
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "vqkill: Error in processing qrn.quorbel.\n");
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(read("rec"), "");
    }
}

TEST_F(Config, HugeTimeOutsWaitTheLongestTimeNotAShortOne) {
    // 4294968 s as milliseconds cut to 32 bits is 704 ms: a broker answering after 1.5 s would be
    // given up on. 2147483647 s would overflow; both are waited for as the longest wait.
    int port = broker({"--record", dir + "/rec", "--delay-ms", "1500"});
    ASSERT_GT(port, 0);
    for (const char *value : {"4294968", "2147484", "2147483647", "99999999999"}) {
        SCOPED_TRACE(value);
        std::filesystem::remove(dir + "/rec");
        write("qrn.quorbel", "Begin Parameters\nPORT = " + std::to_string(port) +
                                 "\nHOSTS = 127.0.0.1\nADMIN = qnadmin\nLIB_RECVTIMEOUT = " +
                                 value + "\nLIB_CONNTIMEOUT = " + value + "\nEnd Parameters\n");
        Outcome r = vqkill({"7"});
        EXPECT_EQ(r.out, "Task 7 is being killed.\n");
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(read("rec"), kRequest7);
    }
}

TEST_F(Config, AnUnreadableQuotedDebugValueReadsAsEmpty) {
    // A key the command does not use must not stop every run.
    int port = broker({"--record", dir + "/rec"});
    ASSERT_GT(port, 0);
    for (const char *key : {"QN_DEBUG_VQC", "QN_DEBUG_CMD"}) {
        SCOPED_TRACE(key);
        std::filesystem::remove(dir + "/rec");
        write("qrn.quorbel", "Begin Parameters\nPORT = " + std::to_string(port) +
                                 "\nHOSTS = 127.0.0.1\nADMIN = qnadmin\n" + key +
                                 " = \"x\nEnd Parameters\n");
        Outcome r = vqkill({"7"});
        EXPECT_EQ(r.out, "Task 7 is being killed.\n");
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(read("rec"), kRequest7);
    }
}

TEST_F(Config, NoConfigurationDirectory) {
    write("qrn.conf", "");
    Outcome r = vqkill({"7"});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "vqkill: Error in processing qrn.quorbel.\n");
    EXPECT_EQ(r.status, 255);
}

}  // namespace
