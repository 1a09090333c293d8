/*
 * Tests the client side of changing stored passwords against a scripted service. FakeService
 * listens on the socket behind a host's password pipe, answers each connection with the next
 * scripted reply and records the request, while the PasswdService fixture writes the configuration
 * that the client reads. A change takes two requests on separate connections: "30 user" fetches
 * the stored text, then "3 user new old" replaces it. Tests therefore script the fetch reply
 * first, run the change, and then compare the result text and the recorded requests.
 */
#include "winnt/pwsvc.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/confenv.h"
#include "idtest.h"
#include "plat/pipe.h"
#include "plat/test_fixture.h"

namespace {

using namespace qrn;

// The encoded form of the password "secret" as it travels in requests and replies.
const char kSecretDes[] = ".$*$0%($!.+/\"%*)";

// A fake service on a host's password pipe: one connection per scripted reply; it keeps the
// requests it received (the client's identity preamble dropped).
class FakeService {
public:
    FakeService(const std::string &host, const std::string &service,
                std::vector<std::string> replies)
        : replies_(std::move(replies)) {
        std::string path =
            plat::pipeSocketPath(("\\\\" + host + "\\pipe\\" + service + ".passwdnpp").c_str());
        // The directory must exist for bind to create the socket file, and a file left at that
        // path would make bind fail.
        idtest::mkdirs(path.substr(0, path.rfind('/')));
        ::unlink(path.c_str());
        path_ = path;
        // SOCK_SEQPACKET keeps message boundaries, so each recv below takes one whole message:
        // first the preamble, then the request.
        fd_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
        EXPECT_EQ(::listen(fd_, 4), 0);
        thread_ = std::thread([this] {
            // The thread ends after the last reply while the socket still listens. A further
            // connection would queue unanswered, so a test must script a reply for each request it
            // causes.
            for (const std::string &reply : replies_) {
                int c = ::accept(fd_, nullptr, nullptr);
                if (c < 0) return;
                char buf[4096];
                (void)::recv(c, buf, sizeof buf, 0);
                ssize_t n = ::recv(c, buf, sizeof buf, 0);
                // A failed or empty read is recorded as an empty string, which keeps the requests
                // lined up with the replies.
                requests_.emplace_back(buf, n > 0 ? size_t(n) : 0);
                (void)::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
                ::close(c);
            }
        });
    }
    ~FakeService() { requests(); }
    // Ends the service (bounded: shutting the socket down ends a pending accept); what it saw.
    std::vector<std::string> requests() {
        // Only the first call shuts down; later ones, including the destructor's, just return the
        // list. The join comes before requests_ is read, so the list needs no lock.
        if (thread_.joinable()) {
            ::shutdown(fd_, SHUT_RDWR);
            thread_.join();
            ::close(fd_);
            ::unlink(path_.c_str());
        }
        return requests_;
    }

private:
    std::vector<std::string> replies_, requests_;
    std::string path_;
    int fd_ = -1;
    std::thread thread_;
};

std::string req(const std::string &text) {
    // Requests travel with their terminating NUL, which a plain string comparison would miss.
    return text + std::string(1, '\0');
}

class PasswdService : public plat::test::StateRootTest {
protected:
    void SetUp() override {
        StateRootTest::SetUp();
        conf = root().path("conf");
        idtest::writeFile(conf + "/qrn.conf", "QRN_CONFDIR=" + conf + "\nQRN_SERVERDIR=/srv\n");
        idtest::writeFile(conf + "/tav.conf", "");
        ::setenv("QRN_ENVDIR", conf.c_str(), 1);
    }
    void TearDown() override {
        ::unsetenv("QRN_ENVDIR");
        StateRootTest::TearDown();
    }
    // Gives "0" on success, otherwise the return code, a space and the message. The errlen passed
    // must not exceed the 256 bytes of err.
    std::string change(const char *user, const char *password, int errlen = 256) {
        char err[256];
        int rc = changeStoredPasswd(user, password, err, errlen);
        return std::to_string(rc) + (rc == 0 ? "" : " " + std::string(err));
    }
    std::string conf;
};

TEST_F(PasswdService, AUserWithoutAnEntryGetsOne) {
    // Reply code 31 means no entry exists; the new text is then sent in the old text's place too.
    FakeService local(".", "kod", {"4 31", "4 8"});
    EXPECT_EQ(change("CORP\\ann", "secret"), "0");
    EXPECT_EQ(local.requests(),
              (std::vector<std::string>{req("30 CORP\\ann"), req(std::string("3 CORP\\ann ") +
                                                                 kSecretDes + " " + kSecretDes)}));
}

TEST_F(PasswdService, TheSamePasswordIsRefused) {
    FakeService local(".", "kod", {std::string("4 8 ") + kSecretDes, "4 8"});
    EXPECT_EQ(change("CORP\\ann", "secret"), "-1 The new password is the same as old one.");
    // The second reply stays unused: the change stops after the fetch, and requests() ends the
    // accept still waiting.
    EXPECT_EQ(local.requests().size(), 1u);
}

TEST_F(PasswdService, TheServerHostsStandInForTheLocalService) {
    ASSERT_EQ(initenv_(nullptr, conf.c_str()), 0);
    ASSERT_EQ(setBaseParam("QRN_SERVER_HOSTS", "h1 h2"), 0);
    {
        // Nothing listens locally or on h1, so the client has to get as far as h2.
        FakeService h2("h2", "kod", {"4 8 ---old---", "4 8"});
        EXPECT_EQ(change("CORP\\ann", "secret"), "0");
        EXPECT_EQ(h2.requests()[1], req(std::string("3 CORP\\ann ") + kSecretDes + " ---old---"));
    }
    // When every service fails, the last one's result is the answer.
    {
        FakeService h2("h2", "kod", {"4 6 disk is full"});
        EXPECT_EQ(change("CORP\\ann", "other"), "-1 Error: disk is full");
    }
    // The h2 service removed its socket when its scope ended, so no host answers now.
    EXPECT_EQ(change("CORP\\ann", "other"), "-1 Cannot connect to QRN service.");
}

TEST_F(PasswdService, FailedRequestsGiveTheirMessages) {
    struct Case {
        std::string reply, message;
    };
    // Code 6 shows the reply's text, or its number when there is none; 44 shows only its number
    // even with text. A first field other than 4 is a protocol error.
    const Case cases[] = {
        {"4 6 disk is full", "-1 Error: disk is full"},
        {"4 6", "-1 Failed with error 6."},
        {"4 7", "-1 Unknown request."},
        {"4 44 x", "-1 Failed with error 44."},
        {"5 8", "-1 Protocol error with QRN service."},
        // A stored text longer than any password text is refused, not copied.
        {"4 8 " + std::string(900, '!'), "-1 Protocol error with QRN service."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.reply);
        FakeService local(".", "kod", {c.reply});
        EXPECT_EQ(change("CORP\\ann", "secret"), c.message);
    }
    EXPECT_EQ(change("CORP\\ann", "secret"), "-1 Cannot connect to QRN service.");
    // Eight bytes hold seven characters and the terminator, hence "Cannot " with its space.
    EXPECT_EQ(change("CORP\\ann", "secret", 8), "-1 Cannot ");
    {
        FakeService local(".", "kod", {"4 31"});
        EXPECT_EQ(change("CORP\\ann", "tab\there"), "-1 Failed to encrypt password.");
    }
    // Names holding white space or without a domain part are refused before anything is sent.
    for (const char *bad : {"CORP\\a b", "\\ann", "CORP\\"})
        EXPECT_EQ(change(bad, "secret"),
                  "-1 Invalid user name. The name should be domain_name\\user_name for a domain "
                  "account, or .\\user_name for a local account.")
            << bad;
    ::unsetenv("QRN_ENVDIR");
    EXPECT_EQ(change("CORP\\ann", "secret"), "-1 Unable to obtain QRN environment.");
}

TEST_F(PasswdService, ASavedEntryIsStoredAgainUnderTheClusterService) {
    idtest::writeFile(conf + "/qrn.conf",
                      "QRN_CONFDIR=" + conf + "\nQRN_SERVERDIR=/srv\nQRN_CLUSTER_ID=c1\n");
    FakeService local(".", "kod-c1", {"4 8 ---old---", "4 8"});
    // Starts non-empty so that the check below proves success clears the buffer.
    char err[256] = "x";
    EXPECT_EQ(storeSavedPasswd("CORP\\ann", err, sizeof err), 0) << err;
    EXPECT_STREQ(err, "");
    // The fetched text goes back as both new and old, so the entry is stored again unchanged.
    EXPECT_EQ(local.requests()[1], req("3 CORP\\ann ---old--- ---old---"));
    char name[1024];
    getPasswdSvcName(name);
    EXPECT_STREQ(name, "kod-c1");
}

TEST_F(PasswdService, WholeUnits) {
    // The value must fit in the whole units the limit holds: 25 holds two units of 10, so 10 fits
    // within 20 but 21 does not.
    EXPECT_EQ(fitsInWholeUnits(10, 25, 10), 1);
    EXPECT_EQ(fitsInWholeUnits(21, 25, 10), 0);
    EXPECT_EQ(fitsInWholeUnits(25, 25, 1), 1);
    EXPECT_EQ(fitsInWholeUnits(-1, 25, 10), 0);
    EXPECT_EQ(fitsInWholeUnits(1, 0, 10), 0);
    EXPECT_EQ(fitsInWholeUnits(1, 25, 0), 0);
    // The second number of each pair is the unit: 10 gives 20 and 7 gives 21, so 22 fits neither.
    const int pairs[] = {0, 10, 0, 7};
    EXPECT_EQ(fitsInAnyWholeUnits(21, 25, 2, pairs), 1);  // 21 <= 21
    EXPECT_EQ(fitsInAnyWholeUnits(22, 25, 2, pairs), 0);
    EXPECT_EQ(fitsInAnyWholeUnits(1, 25, 0, pairs), 0);
    EXPECT_EQ(fitsInAnyWholeUnits(1, 25, 2, nullptr), 0);
}

}  // namespace
