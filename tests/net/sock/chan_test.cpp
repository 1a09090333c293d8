/*
 * Exercises the channel table and the calls that open, connect, accept, send and receive through
 * it, using real loopback sockets. A call hands out a row number, and the tests then read that
 * row's handle, state and type through the table pointer. Errors come back through qnerrno, errno
 * or chanLastError, which keep old values, so several tests reset them before the call they check.
 * The table is shared by the whole process: the first test needs it not yet initialised, and the
 * others initialise it again and close what they opened.
 */
#include "net/chan.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "base/error.h"
#include "base/log.h"
#include "net/chanio.h"
#include "netutil.h"
#include "plat/sock.h"
#include "plat/test.h"

namespace {

using namespace nettest;
using qrn::chanEntry;

// Widens an IPv4 address for the Ext calls, which take a sockaddr_storage; the bytes behind it
// stay zero.
sockaddr_storage storage(const sockaddr_in &in) {
    sockaddr_storage ss{};
    std::memcpy(&ss, &in, sizeof in);
    return ss;
}

TEST(ChanTable, RangeIsTheDescriptorLimitAndRefusedBeforeInit) {
    chanEntry *t = nullptr;
    // Must run before anything in this process has initialised the table, as it checks that the
    // calls refuse to work without one.
    EXPECT_EQ(qrn::chanTableRef_(&t), -1);
    qrn::qnerrno = qrn::QNE_NO_ERR;
    EXPECT_EQ(qrn::chanClose_(0), -1);
    EXPECT_EQ(qrn::qnerrno, 83);
    EXPECT_EQ(qrn::chanAllocSlot_(), -1);
    ASSERT_EQ(qrn::chanTableInit_(), 0);
    // A second initialisation is accepted, which lets each test call it without knowing what ran
    // before.
    ASSERT_EQ(qrn::chanTableInit_(), 0);
    EXPECT_EQ(qrn::chanTableSize_(), 2048);
    ASSERT_EQ(qrn::chanTableRef_(&t), 0);
    // With 2048 rows the last valid number is 2047, and a free row is marked by handle -1.
    EXPECT_EQ(t[2047].handle, -1);
    qrn::qnerrno = qrn::QNE_NO_ERR;
    EXPECT_EQ(qrn::chanClose_(2048), -1);
    EXPECT_EQ(qrn::qnerrno, 83);
    // Number 2048 is out of range and gives error 8. Number 2047 is in range, so the check passes
    // although the row is free; closing that row is what fails, with 9.
    EXPECT_EQ(qrn::chanCheckHandle_(2048), -1);
    EXPECT_EQ(qrn::chanLastError, 8);
    EXPECT_EQ(qrn::chanCheckHandle_(2047), 0);  // free
    EXPECT_EQ(qrn::chanClose_(2047), -1);
    EXPECT_EQ(qrn::chanLastError, 9);
}

// Rows are prepared only as far as they are reached: rows never used read as free through every
// reader, before and after the whole table is handed out.
TEST(ChanTable, RowsNeverUsedAreFreeToEveryReader) {
    ASSERT_EQ(qrn::chanTableInit_(), 0);
    EXPECT_EQ(qrn::chanRow_(-1), nullptr);
    EXPECT_EQ(qrn::chanRow_(2048), nullptr);
    // Row 1500 lies far beyond any row used so far, so this read goes through the path for rows
    // not yet reached.
    ASSERT_NE(qrn::chanRow_(1500), nullptr);
    EXPECT_EQ(qrn::chanRow_(1500)->handle, -1);
    EXPECT_EQ(qrn::chanCheckHandle_(1000), 0);
    EXPECT_EQ(qrn::chanClose_(1200), -1);
    EXPECT_EQ(qrn::chanLastError, 9);
    int a = qrn::chanClientSock(AF_INET, SOCK_STREAM, 0);
    // Row 0 is expected, which relies on the tests before this one having left it free.
    ASSERT_EQ(a, 0);
    EXPECT_EQ(qrn::chanRow_(a)->handle >= 0, true);
    EXPECT_EQ(qrn::chanRow_(1)->handle, -1);
    chanEntry *t = nullptr;
    ASSERT_EQ(qrn::chanTableRef_(&t), 0);
    int notFree = 0;
    // Starts at 1 because row 0 holds the open channel. Here the rows are read directly through
    // the table pointer, without chanRow_ in between.
    for (int i = 1; i < qrn::chanTableSize_(); ++i) notFree += t[i].handle != -1;
    EXPECT_EQ(notFree, 0);
    EXPECT_EQ(qrn::chanClose_(a), 0);
    EXPECT_EQ(t[a].handle, -1);
}

TEST(ChanTable, SlotsAreReusedBelowTheHighWaterMark) {
    ASSERT_EQ(qrn::chanTableInit_(), 0);
    int a = qrn::chanClientSock(AF_INET, SOCK_STREAM, 0);
    int b = qrn::chanClientSock(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    // The mark is one past the highest row used: rows 0 and 1 give 2.
    EXPECT_EQ(qrn::chanHighWater_(), 2);
    chanEntry *t = nullptr;
    qrn::chanTableRef_(&t);
    EXPECT_EQ(t[a].type, qrn::CHT_STREAM);
    EXPECT_EQ(t[b].type, qrn::CHT_DGRAM);
    EXPECT_EQ(t[a].state, qrn::CH_UNCONNECTED);
    EXPECT_EQ(qrn::chanClose_(a), 0);
    EXPECT_EQ(qrn::chanClose_(a), -1);  // closed already
    EXPECT_EQ(qrn::chanLastError, 9);
    int c = qrn::chanClientSock(AF_INET, SOCK_STREAM, 0);
    // The freed row lies below the mark and is handed out again before the table grows further.
    EXPECT_EQ(c, a);
    qrn::chanDump(3, c, "test");  // pointers print without undefined behaviour
    qrn::qnerrno = qrn::QNE_NO_ERR;
    EXPECT_EQ(qrn::chanClientSock(AF_INET6, SOCK_STREAM, 0), -1);
    EXPECT_EQ(qrn::qnerrno, 83);
    int cc = c;
    // Writes -1 back through the pointer and accepts -1 on the next call, so clean-up may be
    // repeated. chanClose_, by contrast, fails on a channel that is closed already.
    EXPECT_EQ(qrn::chanCloseAndClear_(&cc), 0);
    EXPECT_EQ(cc, -1);
    EXPECT_EQ(qrn::chanCloseAndClear_(&cc), 0);
    // b is still open at this point, so its row shows that the call really closes channels.
    qrn::chanCloseAll_();
    EXPECT_EQ(t[b].handle, -1);
}

TEST(ChanConnect, RefusedGives70AndTheWinsockCode) {
    ASSERT_EQ(qrn::chanTableInit_(), 0);
    sockaddr_in to = loopback(closedPort(SOCK_STREAM));
    // A time-out of 0 takes the blocking connect and 2000 the timed one; the caller must see the
    // same codes from both.
    for (int timeout : {0, 2000}) {
        int ch = qrn::chanClientSock(AF_INET, SOCK_STREAM, 0);
        ASSERT_GE(ch, 0);
        qrn::qnerrno = qrn::QNE_NO_ERR;
        EXPECT_EQ(qrn::chanConnect_(ch, &to, timeout), -1) << timeout;
        EXPECT_EQ(qrn::qnerrno, 70);
        // The system's refusal is translated: errno and WSAGetLastError both carry the Winsock
        // number 10061, while qnerrno has the library's own 70.
        EXPECT_EQ(errno, 10061);
        EXPECT_EQ(plat::WSAGetLastError(), 10061);
        // A failed connect leaves the channel open, so closing it remains the caller's job.
        qrn::chanClose_(ch);
    }
}

// The timed connect's failure line reads the same for both forms; the blocking connect has none.
TEST(ChanConnect, FailureLinesUnderTheCommClass) {
    static char prog[] = "chantest";
    qrn::qn_initlog(prog, nullptr, 1, "LOG_DEBUG2");
    qrn::qnLogClass = qrn::LC_COMM;
    ASSERT_EQ(qrn::chanTableInit_(), 0);
    sockaddr_storage to = storage(loopback(closedPort(SOCK_STREAM)));
    for (int timeout : {0, 2000}) {
        int ch = qrn::chanClientSocketExt_(AF_INET, SOCK_STREAM, 0, 0);
        ASSERT_GE(ch, 0);
        // Capturing starts after the socket is created, so the text holds what the connect itself
        // logs.
        testing::internal::CaptureStderr();
        EXPECT_EQ(qrn::chanConnectExt_(ch, &to, timeout), -1);
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(qrn::qnerrno, 70);
        std::string connecting =
            "chanConnectExt_: Connecting chan=" + std::to_string(ch) + " to peer 127.0.0.1:" +
            std::to_string(ntohs(reinterpret_cast<sockaddr_in &>(to).sin_port)) + " timeout " +
            std::to_string(timeout);
        EXPECT_NE(log.find(connecting), std::string::npos) << log;
        // The line carries the name chanConnect_ even though chanConnectExt_ was called; log
        // readers find one wording for both forms.
        bool failedLine =
            log.find("chanConnect_: connected failed with error=10061, peer=127.0.0.1:") !=
            std::string::npos;
        EXPECT_EQ(failedLine, timeout != 0) << log;
        EXPECT_EQ(log.find("chanConnectExt_: connected failed"), std::string::npos) << log;
        qrn::chanClose_(ch);
    }
    // The log class is a global, so it is put back for the tests that follow.
    qrn::qnLogClass = 0;
}

TEST(ChanConnect, FullBacklogTimesOutWith12) {
    ASSERT_EQ(qrn::chanTableInit_(), 0);
    // The full backlog leaves the connect without an answer, so the 300 ms run out and the result
    // is 12, not the 70 of a refused connect. The listener has to stay alive until the connect has
    // returned.
    FullListener full;
    sockaddr_storage to = storage(loopback(full.port));
    int ch = qrn::chanClientSocketExt_(AF_INET, SOCK_STREAM, 0, 0);
    ASSERT_GE(ch, 0);
    qrn::qnerrno = qrn::QNE_NO_ERR;
    EXPECT_EQ(qrn::chanConnectExt_(ch, &to, 300), -1);
    EXPECT_EQ(qrn::qnerrno, 12);
    // The channel is still in its first state and blocking; it is closed by the caller.
    EXPECT_EQ(qrn::chanClose_(ch), 0);
}

TEST(ChanConnect, ConnectAcceptAndQueues) {
    ASSERT_EQ(qrn::chanTableInit_(), 0);
    // Port 0 lets the system pick a free port, which is read back from the socket below.
    int srv = qrn::chanServSocket_(SOCK_STREAM, 0, 5, qrn::CHAN_SERV_ADDRUSE);
    ASSERT_GE(srv, 0);
    chanEntry *t = nullptr;
    qrn::chanTableRef_(&t);
    EXPECT_EQ(t[srv].state, qrn::CH_LISTENING);
    EXPECT_EQ(t[srv].type, qrn::CHT_LISTEN);
    sockaddr_in to = loopback(portOf(t[srv].handle));
    int cl = qrn::chanClientSock(AF_INET, SOCK_STREAM, 0);
    // Completes against the listen backlog before anything is accepted, which lets one thread play
    // both sides.
    ASSERT_EQ(qrn::chanConnect_(cl, &to, 1000), 0);
    EXPECT_EQ(t[cl].state, qrn::CH_CONNECTED);
    sockaddr_in from{};
    int acc = qrn::chanAccept_(srv, &from);
    ASSERT_GE(acc, 0);
    EXPECT_EQ(t[acc].state, qrn::CH_CONNECTED);
    // An accepted channel comes with its send and receive queues already set up.
    EXPECT_NE(t[acc].send, nullptr);
    EXPECT_NE(t[acc].recv, nullptr);
    EXPECT_EQ(ntohl(from.sin_addr.s_addr), INADDR_LOOPBACK);
    qrn::qnerrno = qrn::QNE_NO_ERR;
    EXPECT_EQ(qrn::chanAccept_(cl, nullptr), -1);  // not a listening channel
    EXPECT_EQ(qrn::qnerrno, 83);
    // Disabling and enabling switch the state between CH_DISABLED and CH_CONNECTED, and the
    // channel stays open meanwhile.
    EXPECT_EQ(qrn::chanDisable_(acc), 0);
    EXPECT_EQ(t[acc].state, qrn::CH_DISABLED);
    EXPECT_EQ(qrn::chanEnable_(acc), 0);
    EXPECT_EQ(t[acc].state, qrn::CH_CONNECTED);
    // Closes both ends of the connection but spares the listening channel, which is closed
    // separately below.
    qrn::chanCloseAllBut_(srv);
    EXPECT_EQ(t[cl].handle, -1);
    EXPECT_EQ(t[acc].handle, -1);
    EXPECT_GE(t[srv].handle, 0);
    qrn::chanClose_(srv);
}

TEST(ChanOpen, NonBlockingOpenRefusedAndStarted) {
    ASSERT_EQ(qrn::chanTableInit_(), 0);
    int srv = qrn::chanServSocket_(SOCK_STREAM, 0, 5, 0);
    chanEntry *t = nullptr;
    qrn::chanTableRef_(&t);
    in_addr lo{htonl(INADDR_LOOPBACK)};
    setenv("QRN_AUTH", "y", 1);  // no reserved port needed
    int ch = qrn::chanOpen(&lo, portOf(t[srv].handle), 0);
    unsetenv("QRN_AUTH");
    if (ch < 0) GTEST_SKIP() << "reserved ports unavailable here";
    // A non-blocking connect over loopback may finish at once or still be under way, so both
    // states are accepted.
    EXPECT_TRUE(t[ch].state == qrn::CH_CONNECTING || t[ch].state == qrn::CH_CONNECTED);
    EXPECT_EQ(qrn::chanOpen(nullptr, 1, 0), -1);
    EXPECT_EQ(qrn::chanLastError, 4);
    qrn::chanClose_(ch);
    qrn::chanClose_(srv);
}

// A connect that fails at once: both lines, the socket closed, handle -1 and state 1 left, and
// chanLastError 3. The local-address line names chanOpen for both open forms.
TEST(ChanOpen, ImmediateFailureLines) {
    static char prog[] = "chantest";
    qrn::qn_initlog(prog, nullptr, 1, "LOG_ERR");
    ASSERT_EQ(qrn::chanTableInit_(), 0);
    chanEntry *t = nullptr;
    qrn::chanTableRef_(&t);
    in_addr lo{htonl(INADDR_LOOPBACK)};
    sockaddr_storage to = storage(loopback(closedPort(SOCK_STREAM)));
    struct Row {
        const char *first;
        const char *second;
    } rows[] = {
        {"chanOpen: connect() failed, cc=-1, errno=10051", "chanOpen: connect() failed, laddr="},
        {"chanOpenExt_: connect() failed, cc=-1, errno=10051",
         "chanOpen: connect() failed, laddr="},
        {"chanOpen2Ext_: connect() failed, cc=-1, errno=10051",
         "chanOpen2Ext_: connect() failed, laddr="},
    };
    setenv("QRN_AUTH", "y", 1);  // no reserved port needed
    for (int form = 0; form < 3; ++form) {
        // The third form works on a channel that the caller has created; the other two make their
        // own, so their row has to be worked out below.
        int ch2 = form == 2 ? qrn::chanClientSocketExt_(AF_INET, SOCK_STREAM, 0, 0) : -1;
        if (form == 2) {
            ASSERT_GE(ch2, 0);
        }
        int row = ch2;
        if (form != 2) {  // the open forms take the first free row
            // Starts from the mark, which is the row taken when no lower one is free. The scan
            // runs downwards and the last hit wins, so row ends as the lowest free one.
            row = qrn::chanHighWater_();
            for (int i = qrn::chanHighWater_() - 1; i >= 0; --i)
                if (t[i].handle == -1) row = i;
        }
        // Makes the next connect fail with 10051, so the outcome does not depend on the network or
        // on port 1.
        plat::test::failNext("connect", 10051);
        testing::internal::CaptureStderr();
        qrn::chanLastError = 0;
        int rc = form == 0   ? qrn::chanOpen(&lo, 1, 0)
                 : form == 1 ? qrn::chanOpenExt_(&to, 1, 0)
                             : qrn::chanOpen2Ext_(ch2, &to);
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(rc, -1) << form;
        EXPECT_EQ(qrn::chanLastError, 3) << form;
        EXPECT_NE(log.find(rows[form].first), std::string::npos) << log;
        EXPECT_NE(log.find(rows[form].second), std::string::npos) << log;
        if (form != 2) {
            EXPECT_EQ(log.find("chanOpenExt_: connect() failed, laddr"), std::string::npos);
        }
        // Unlike a failed chanConnect_, a failed open closes the socket itself, even one the
        // caller supplied. The row number comes from before the call, as the return value is just
        // -1.
        EXPECT_EQ(t[row].handle, -1) << form;
        EXPECT_EQ(t[row].state, qrn::CH_UNCONNECTED) << form;
    }
    unsetenv("QRN_AUTH");
}

TEST(ChanDgram, ClosedPortGivesRefused) {
    ASSERT_EQ(qrn::chanTableInit_(), 0);
    int ch = qrn::chanClientSocketExt_(AF_INET, SOCK_DGRAM, 0, 0);
    ASSERT_GE(ch, 0);
    sockaddr_storage to = storage(loopback(closedPort(SOCK_DGRAM)));
    // Sending to a closed port succeeds; the refusal comes back afterwards and is picked up by the
    // next receive, which turns it into 5.
    ASSERT_EQ(qrn::chanSendDgramExt_(ch, "ping", 4, &to), 0);
    char buf[16];
    sockaddr_storage from;
    qrn::qnerrno = qrn::QNE_NO_ERR;
    EXPECT_EQ(qrn::chanRcvDgramExt_(ch, buf, sizeof buf, &from, 2000), -1);
    EXPECT_EQ(qrn::qnerrno, 5);
    // Nothing further arrives: a short time-out gives 12.
    EXPECT_EQ(qrn::chanRcvDgramExt_(ch, buf, sizeof buf, &from, 50), -1);
    EXPECT_EQ(qrn::qnerrno, 12);
    // A datagram channel connected to the port: the refusal reads the same.
    sockaddr_in peer;
    // Narrows the address again for the calls that take a sockaddr_in.
    std::memcpy(&peer, &to, sizeof peer);
    ASSERT_EQ(qrn::chanConnect_(ch, &peer, 0), 0);
    // With a null address the datagram goes to the peer set by the connect.
    ASSERT_EQ(qrn::chanSendDgram_(ch, "ping", 4, nullptr), 0);
    EXPECT_EQ(qrn::chanRcvDgram_(ch, buf, sizeof buf, nullptr, 2000), -1);
    EXPECT_EQ(qrn::qnerrno, 5);
    int stream = qrn::chanClientSock(AF_INET, SOCK_STREAM, 0);
    // Datagram calls refuse a stream channel. qnerrno still holds 5 from the receive above, so the
    // 83 must come from this call.
    EXPECT_EQ(qrn::chanSendDgram_(stream, "x", 1, &peer), -1);
    EXPECT_EQ(qrn::qnerrno, 83);
    qrn::chanCloseAll_();
}

TEST(ChanDgram, EchoReportsTheSender) {
    ASSERT_EQ(qrn::chanTableInit_(), 0);
    int srv = qrn::chanServSocket_(SOCK_DGRAM, 0, 0, 0);
    ASSERT_GE(srv, 0);
    chanEntry *t = nullptr;
    qrn::chanTableRef_(&t);
    sockaddr_in to = loopback(portOf(t[srv].handle));
    int cl = qrn::chanClientSock(AF_INET, SOCK_DGRAM, 0);
    ASSERT_EQ(qrn::chanSendDgram_(cl, "hello", 5, &to), 0);
    char buf[16] = {};
    sockaddr_in from{};
    // Success is 0, not a byte count; the zeroed buffer is what ends the text after five bytes.
    ASSERT_EQ(qrn::chanRcvDgram_(srv, buf, sizeof buf, &from, 2000), 0);
    EXPECT_STREQ(buf, "hello");
    // The client was never bound by the test; the system gave it a port at its first send, so the
    // port is read after that.
    EXPECT_EQ(ntohs(from.sin_port), portOf(t[cl].handle));
    qrn::chanCloseAll_();
}

// The hook receives no argument and captures nothing, so it reports through this flag.
bool g_hookRan = false;
TEST(ChanTable, CloseAllRunsTheHook) {
    ASSERT_EQ(qrn::chanTableInit_(), 0);
    qrn::chanSetCloseAllHook_([] { g_hookRan = true; });
    qrn::chanCloseAll_();
    EXPECT_TRUE(g_hookRan);
}

}  // namespace
