// The host walk of the broker connection, in process: faults the layer injects end it early.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "plat/test.h"
#include "tests/support/allocfail.h"
#include "vqkill/broker.h"
#include "vqkill/cmd.h"

namespace {

// A non-blocking listener on a loopback address; the port the kernel gave it.
int listenOn(const char *addr, int *port) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    inet_pton(AF_INET, addr, &sa.sin_addr);
    socklen_t len = sizeof sa;
    if (s < 0 || bind(s, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 || listen(s, 4) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr *>(&sa), &len) != 0)
        return -1;
    *port = ntohs(sa.sin_port);
    return s;
}

TEST(BrokerWalk, AFailedSocketEndsTheWalkWithoutTryingTheNextHost) {
    plat::test::StateRoot root;
    int port = 0;
    int second = listenOn("127.0.0.6", &port);
    ASSERT_GE(second, 0);
    // The first host refuses (nothing listens there on that port), the second would answer.
    std::ofstream(root.path("qrn.conf")) << "QRN_CONFDIR=" << root.dir() << "\n";
    std::ofstream(root.path("qrn.quorbel"))
        << "Begin Parameters\nPORT = " << port << "\nHOSTS = 127.0.0.1 127.0.0.6\n"
        << "ADMIN = qnadmin\nEnd Parameters\n";
    setenv("QRN_ENVDIR", root.dir().c_str(), 1);

    // The first walk reads the configuration and reaches the second host.
    qrn::brokerConn *conn = qrn::openBrokerConn(nullptr);
    ASSERT_NE(conn, nullptr);
    EXPECT_STREQ(qrn::brokerHostName(), "127.0.0.6");
    EXPECT_STREQ(conn->name, "");
    EXPECT_EQ(qrn::getBrokerConn(nullptr), conn);
    int peer = accept(second, nullptr, nullptr);
    ASSERT_GE(peer, 0);

    // A mode the broker client does not know is refused before anything is sent.
    char user[] = "abc";
    qrn::taskReq req{7, user, 60};
    qrn::brokerErrno = qrn::BRKE_NO_ERR;
    EXPECT_EQ(qrn::brokerTaskReq(3, &req), -1);
    EXPECT_EQ(qrn::brokerErrno, 12);
    char b;
    fcntl(peer, F_SETFL, O_NONBLOCK);
    EXPECT_LT(read(peer, &b, 1), 0);
    close(peer);

    // A socket that cannot be made ends the next walk at its first host.
    plat::test::failNext("socket", 10047);
    qrn::brokerErrno = qrn::BRKE_NO_ERR;
    EXPECT_EQ(qrn::openBrokerConn(nullptr), nullptr);
    EXPECT_EQ(qrn::brokerErrno, 2);
    EXPECT_LT(accept(second, nullptr, nullptr), 0);
    plat::test::clearFaults();

    // The connection belongs to the process; the test releases it.
    std::free(conn->name);
    std::free(conn);
    close(second);
    unsetenv("QRN_ENVDIR");
}

}  // namespace

// A connection that cannot be recorded for want of memory gives 19 and leaves the client able
// to read its configuration again: the next call connects.
TEST(BrokerWalk, AMemoryFailureAfterConnectingLeavesTheNextCallWhole) {
    plat::test::StateRoot root;
    int port = 0;
    int listener = listenOn("127.0.0.6", &port);
    ASSERT_GE(listener, 0);
    std::ofstream(root.path("qrn.conf")) << "QRN_CONFDIR=" << root.dir() << "\n";
    std::ofstream(root.path("qrn.quorbel"))
        << "Begin Parameters\nPORT = " << port << "\nHOSTS = 127.0.0.6\n"
        << "ADMIN = qnadmin\nEnd Parameters\n";
    setenv("QRN_ENVDIR", root.dir().c_str(), 1);
    auto release = [&](qrn::brokerConn *c) {
        int peer = accept(listener, nullptr, nullptr);
        if (peer >= 0) close(peer);
        std::free(c->name);
        std::free(c);
    };
    qrn::brokerConn *first = qrn::openBrokerConn(nullptr);
    ASSERT_NE(first, nullptr);
    release(first);

    int memoryFailures = 0;
    qrntest::sweepAllocations([&](qrntest::AllocStep &step) {
        qrn::brokerErrno = qrn::BRKE_NO_ERR;
        qrn::brokerConn *c = step.run([] { return qrn::openBrokerConn("name"); });
        if (c != nullptr) {
            EXPECT_STREQ(c->name, "name");
            release(c);
            return;
        }
        ASSERT_TRUE(step.failed());
        if (qrn::brokerErrno != 19) return;  // a failure on the way to the host
        ++memoryFailures;
        qrn::brokerConn *again = qrn::openBrokerConn(nullptr);
        ASSERT_NE(again, nullptr) << "after failing allocation " << step.n();
        EXPECT_STREQ(qrn::brokerHostName(), "127.0.0.6");
        release(again);
    });
    EXPECT_GE(memoryFailures, 2);  // the record and the copy of its name
    close(listener);
    unsetenv("QRN_ENVDIR");
}

// A reply that comes after its request timed out is never taken as the answer to a later
// request on the kept connection: the timed-out exchange gives up the channel, and a stray
// reply already waiting on a kept channel is dropped before the next request goes out.
TEST(BrokerWalk, ALateReplyIsNeverTheAnswerToTheNextRequest) {
    plat::test::StateRoot root;
    int port = 0;
    int listener = listenOn("127.0.0.6", &port);
    ASSERT_GE(listener, 0);
    fcntl(listener, F_SETFL, 0);
    std::ofstream(root.path("qrn.conf")) << "QRN_CONFDIR=" << root.dir() << "\n";
    std::ofstream(root.path("qrn.quorbel"))
        << "Begin Parameters\nPORT = " << port << "\nHOSTS = 127.0.0.6\n"
        << "ADMIN = qnadmin\nLIB_RECVTIMEOUT = 1\nEnd Parameters\n";
    setenv("QRN_ENVDIR", root.dir().c_str(), 1);
    // Result 0 (success) and result 13 (no such task), header only.
    const unsigned char success[16] = {0, 0, 0, 0, 14, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    const unsigned char noTask[16] = {0, 13, 0, 0, 14, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    char user[] = "abc";
    qrn::taskReq req{7, user, 60};
    auto readRequest = [](int fd) {
        unsigned char in[32];
        std::size_t got = 0;
        while (got < sizeof in) {
            ssize_t r = read(fd, in + got, sizeof in - got);
            if (r <= 0) return false;
            got += static_cast<std::size_t>(r);
        }
        return true;
    };

    // The first request gets no answer in time; its success comes late.
    std::thread late([&] {
        int peer = accept(listener, nullptr, nullptr);
        if (peer < 0) return;
        if (readRequest(peer)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1500));
            (void)!write(peer, success, sizeof success);
            // Whatever comes next on this connection is answered "no such task".
            if (readRequest(peer)) (void)!write(peer, noTask, sizeof noTask);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        close(peer);
    });
    EXPECT_EQ(qrn::brokerKillTask(&req), -1);
    EXPECT_EQ(qrn::brokerErrno, 3);
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));  // the late success arrives
    qrn::brokerErrno = qrn::BRKE_NO_ERR;
    EXPECT_EQ(qrn::brokerKillTask(&req), -1);
    EXPECT_EQ(qrn::brokerErrno, 3);
    late.join();
    close(listener);
    unsetenv("QRN_ENVDIR");
}
