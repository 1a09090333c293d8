// The load daemon's requirement check, alone and as the gate of a remote task entry, against the
// fake load daemon on loopback.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "../kod/fakekod.h"
#include "base/error.h"
#include "cluster/pqm.h"
#include "cluster/tasklist.h"
#include "net/ns.h"
#include "plat/resolver.h"
#include "plat/test_fixture.h"

namespace {

using namespace qrn;
using kodtest::FakeKod;

// Gives each test a private configuration directory and a resolver that maps this host to
// loopback. A test must call start() before its first request, because that is what launches the
// daemon and points the settings at it.
class ReqCheck : public plat::test::StateRootTest {
protected:
    void SetUp() override {
        StateRootTest::SetUp();
        // Settings inherited from the shell would otherwise steer the library to another
        // configuration.
        for (const char *v : {"QRN_ENVDIR", "TAV_ENVDIR", "QRN_SERVER_HOSTS", "QRN_MASTER_LIST",
                              "HOMEDRIVE", "HOMEPATH", "QRN_TRS"})
            unsetenv(v);
        setenv("QRN_API_RECVTIMEOUT", "1", 1);
        setenv("QRN_API_CONNTIMEOUT", "1", 1);
        setenv("VIRTUAL_HOSTNAME", "hostself", 1);
        ns_initErrorSlot_();
        nsParams params{};
        ns_init_(&params);
        plat::test::installFakeResolver();
        plat::test::fakeSetHostname("hostself");
        plat::test::fakeAddHost("hostself", {"127.0.0.1"}, "hostself");
        conf_ = root().path("conf");
        ASSERT_EQ(mkdir(conf_.c_str(), 0755), 0);
    }
    void TearDown() override {
        // The daemon was given the state root directory, so it goes before the base class tears
        // that down.
        kod_.reset();
        plat::setResolver(nullptr);
        StateRootTest::TearDown();
    }
    void start(const std::string &script) {
        // The daemon has to run first because its port goes into qrn.conf. The temporary stream
        // closes at the end of its statement, so the file is complete before QRN_ENVDIR names it.
        kod_ = std::make_unique<FakeKod>(root().dir(), "host 127.0.0.1 scripted\n" + script);
        ASSERT_GT(kod_->port(), 0);
        std::ofstream(conf_ + "/qrn.conf")
            << "QRN_ENABLE_TAV=n\nQRN_CONFDIR=" << conf_ << "\nQRN_SERVERDIR=/srv\n"
            << "QRN_KOD_PORT=" << kod_->port() << "\n";
        setenv("QRN_ENVDIR", conf_.c_str(), 1);
    }
    std::unique_ptr<FakeKod> kod_;
    std::string conf_;
};

TEST_F(ReqCheck, EmptyRequirementTravelsAsEightBytes) {
    start("");
    // A null requirement is sent as an empty one, and the daemon accepts it without a scripted
    // action.
    ASSERT_EQ(kodCheckResReq(nullptr), 0) << qnerrno;
    auto m = kod_->messages();
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].code, 11u);
    EXPECT_EQ(m[0].length, 8u);
    EXPECT_EQ(m[0].body, "0000000000000000");  // an empty string and an empty set
}

TEST_F(ReqCheck, RefusalMapsToItsError) {
    // Scripts the answer to request code 11: reply code 3 refuses the requirement, which the
    // caller sees as -1 with qnerrno 21.
    start("act 127.0.0.1 11 reply 3 34 -\n");
    qnerrno = qrn::QNE_NO_ERR;
    EXPECT_EQ(kodCheckResReq("select[bad"), -1);
    EXPECT_EQ(qnerrno, 21);
    auto m = kod_->messages();
    ASSERT_EQ(m.size(), 1u);
    // "select[bad": length 10, the text padded to 12, then the empty set.
    EXPECT_EQ(m[0].body,
              "0000000a"
              "73656c6563745b6261640000"
              "00000000");
}

TEST_F(ReqCheck, RemoteTaskIsAddedOnlyWhenItsRequirementPasses) {
    // An empty task section means that whatever is found later was added by this test.
    std::ofstream(conf_ + "/qrn.task") << "Begin RemoteTasks\nEnd RemoteTasks\n";
    // The two actions are used up in order: the first check is refused, the second accepted with
    // reply code 1.
    start("act 127.0.0.1 11 reply 3 34 -\nact 127.0.0.1 11 reply 1 34 -\n");
    qnerrno = qrn::QNE_NO_ERR;
    // The text before the slash is the task name, the rest its requirement.
    EXPECT_EQ(insertRemoteTask("sim/select[bad"), -1);
    EXPECT_EQ(qnerrno, 21);
    // A refused entry must leave nothing behind in the list.
    EXPECT_EQ(getTaskResReq("sim"), nullptr);
    EXPECT_EQ(insertRemoteTask("sim/mem>1"), 0);
    char *req = getTaskResReq("sim");
    ASSERT_NE(req, nullptr);
    EXPECT_STREQ(req, "mem>1");
    // The caller owns the returned string and must free it.
    std::free(req);
    EXPECT_EQ(insertRemoteTask("plain"), 0);  // no requirement, no request
    int checks = 0;
    // Each comparison adds 0 or 1, so messages with other codes are not counted.
    for (const auto &msg : kod_->messages()) checks += msg.code == 11u;
    EXPECT_EQ(checks, 2);  // the other message asked for the cluster name
}

}  // namespace
