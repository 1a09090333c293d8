// Every allocation of a shared or cluster file read failing in turn: the read gives its designed
// memory failure (NULL, qnerrno 23 and the "failed" line) or the complete record.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "../../support/allocfail.h"
#include "base/error.h"
#include "base/log.h"
#include "cluster/query.h"
#include "conf/clusterfile.h"
#include "conf/resmap.h"
#include "conf/shared.h"
#include "net/ns.h"
#include "plat/resolver.h"
#include "plat/sec.h"
#include "plat/test.h"
#include "support.h"

namespace {

using namespace qrn;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// Flattens a shared record into text, so that two reads are compared by content and not by
// pointer. A field left out here is not compared by the sweep, so a new field of the record needs
// a line of its own.
std::string dumpShared(const sharedConf *c) {
    std::ostringstream o;
    const sharedInfo *s = c->qnInfo;
    o << "res " << s->nRes << " idx " << s->numIndx << " usr " << s->numUsrIndx << "\n";
    for (int i = 0; i < s->nRes; ++i) {
        const resourceDef &r = s->resTable[i];
        o << r.name << "|" << r.des << "|" << r.valueType << "|" << r.orderType << "|" << r.flags
          << "|" << r.interval << "\n";
    }
    for (int i = 0; i < s->nTypes; ++i) o << "type " << s->hostTypes[i] << "\n";
    // hostModels, hostArch and cpuFactor are parallel arrays: one index gives the three parts of
    // one model.
    for (int i = 0; i < s->nModels; ++i)
        o << "model " << s->hostModels[i] << " " << s->hostArch[i] << " " << s->cpuFactor[i]
          << "\n";
    for (int i = 0; i < c->numCls; ++i)
        o << "cluster " << c->clusterNames[i] << " " << c->servers[i] << "\n";
    return o.str();
}

// The same flattening for a cluster record, walking down into each host's resources and thresholds
// and each shared resource's instances.
std::string dumpCluster(const clusterConf *c) {
    std::ostringstream o;
    const clusterInfo *ci = c->info;
    for (int i = 0; i < ci->nAdmins; ++i) o << "admin " << ci->adminNames[i] << "\n";
    for (int i = 0; i < c->numHosts; ++i) {
        const hostInfoRec &h = c->hosts[i];
        // A null windows is printed as "-", since streaming a null character pointer is undefined.
        // The cast makes server print as a number whatever its integer type. Of the limits only
        // entry 4 takes part in the comparison.
        o << "host " << h.hostName << " " << h.hostType << " " << h.hostModel << " "
          << (h.windows ? h.windows : "-") << " " << int(h.server) << " " << h.rexPriority << " "
          << h.limits[4];
        for (int j = 0; j < h.nRes; ++j) o << " r:" << h.resources[j];
        for (int j = 0; j < h.numIndx; ++j) o << " t:" << h.thresholds[j];
        o << "\n";
    }
    for (int i = 0; i < c->numShareRes; ++i) {
        const sharedResource &r = c->shareRes[i];
        o << "shared " << r.name;
        for (int j = 0; j < r.numInstances; ++j) {
            // An instance of value 8 on hosts a and b comes out as " [8@ a b]", so a host that
            // moved to another instance changes the text.
            o << " [" << r.instances[j].value << "@";
            for (int k = 0; k < r.instances[j].numHosts; ++k) o << " " << r.instances[j].hosts[k];
            o << "]";
        }
        o << "\n";
    }
    return o.str();
}

// Sweeps `read` and checks each run against the complete result of a run without failures.
template <class Read, class Dump>
void sweepRead(Read read, Dump dump) {
    // The first read runs without a step, to get the result the others are measured against. Its
    // log is captured only to explain a null result.
    CaptureStderr();
    auto *whole = read();
    std::string log = GetCapturedStderr();
    ASSERT_NE(whole, nullptr) << log;
    const std::string expected = dump(whole);
    long runs = qrntest::sweepAllocations([&](qrntest::AllocStep &step) {
        // The log passes over a line identical to the one before: start each run with its own.
        qn_log(LOG_ERR, "run %ld", step.n());
        // Capturing starts after the marker line above, so the text holds only what the read
        // itself logged.
        CaptureStderr();
        // Only the read goes through the step; the capture, the dump and the checks stay outside
        // it.
        auto *got = step.run(read);
        // Copied at once, before the calls that follow can change it.
        int err = qnerrno;
        std::string text = GetCapturedStderr();
        if (got == nullptr) {
            // A null result is accepted only when the step really made an allocation fail;
            // otherwise the read broke for some other reason.
            EXPECT_TRUE(step.failed()) << "allocation " << step.n() << "\n" << text;
            EXPECT_EQ(err, 23) << "allocation " << step.n() << "\n" << text;
            EXPECT_NE(text.find("failed, "), std::string::npos) << "allocation " << step.n() << "\n"
                                                                << text;
        } else {
            // Only a failure that cost no data (a log line's own allocation) may succeed.
            EXPECT_EQ(dump(got), expected) << "allocation " << step.n() << "\n" << text;
        }
    });
    // Guards against a sweep that ends after a few runs and so passes without having tested much.
    EXPECT_GT(runs, 20);
}

class SharedMemory : public readers::Files {};

TEST_F(SharedMemory, EveryAllocationFailingGivesTheFailureOrTheWholeRecord) {
    std::string inc = write("inc",
                            "Begin Resource\nRESOURCENAME TYPE INTERVAL INCREASING DESCRIPTION\n"
                            "incres Numeric 30 Y (from the include)\nincb Boolean - - -\n"
                            "End Resource\n");
    // The include line comes first, so the included file is read within the sweep too. The two
    // Newindex sections cover both layouts, columns under a heading and NAME = value lines, and
    // the cluster list has one entry with hosts and one without.
    std::string text = "#include \"" + inc + "\"\n" +
                       readers::sharedText(
                           "Begin Resource\nRESOURCENAME TYPE INTERVAL INCREASING DESCRIPTION\n"
                           "bigmem Boolean - - (a big memory host)\nlic Numeric - N -\n"
                           "dyn1 Numeric 30 Y -\nEnd Resource\n"
                           "Begin Newindex\nNAME INTERVAL INCREASING DESCRIPTION\n"
                           "idx1 15 y (first index)\nr1m 30 y (overridden)\nEnd Newindex\n"
                           "Begin Newindex\nNAME = idx2\nINTERVAL = 20\nINCREASING = n\n"
                           "DESCRIPTION = (second index)\nEnd Newindex\n",
                           "c1 (hosta hostb)\nc2");
    std::string path = write("shared", text);
    sweepRead([&] { return qn_readshared(path.c_str()); }, dumpShared);
}

class ClusterMemory : public readers::Files {
protected:
    void SetUp() override {
        // Overriding SetUp replaces the base version, so it has to be called here.
        readers::Files::SetUp();
        // A value inherited from the environment would otherwise reach the reads.
        unsetenv("VIRTUAL_HOSTNAME");
        plat::test::installFakeResolver();
        write("hosts",
              "127.0.0.11 node01\n127.0.0.12 node02\n127.0.0.13 node03\n127.0.0.21 hosta\n"
              "127.0.0.22 hostb\n");
        // Kept in the fixture so that the pointer put in params stays valid through the test body.
        hostsDir = root().dir();
        nsParams params{};
        params.hostsDirectory = hostsDir.c_str();
        ns_init_(&params);
        // The cluster text names admin1 and mgr; "other" is given no account here.
        ASSERT_TRUE(plat::test::addAccount("admin1", 1001, 100));
        ASSERT_TRUE(plat::test::addAccount("mgr", 1002, 100));
        // Defines the resources that the cluster text refers to: bigmem, lic, dyn1 and scratch.
        std::string shared = readers::sharedText(
            "Begin Resource\nRESOURCENAME TYPE INTERVAL INCREASING DESCRIPTION\n"
            "bigmem Boolean - - -\nlic Numeric - N -\ndyn1 Numeric 30 Y -\n"
            "scratch Numeric 60 N -\nEnd Resource\n");
        conf = qn_readshared(write("shared", shared).c_str());
        // A fatal failure in SetUp makes gtest skip the test body, so the cases can use conf
        // without checking it.
        ASSERT_NE(conf, nullptr);
    }
    std::string hostsDir;
    sharedConf *conf = nullptr;
};

// The hosts are vnode hosts: their names are taken as written, so that the name service (which
// answers nothing alike for an unknown name and for a lookup that ran out of memory) stays out of
// the sweep.
TEST_F(ClusterMemory, EveryAllocationFailingGivesTheFailureOrTheWholeRecord) {
    // The condensed line stands for node01, node02 and node03, which with hosta and hostb makes
    // five hosts. Dashes leave columns unset, and the map has both an exclusion (~hostb) and a
    // resource with two instances, 8 and 9.
    std::string text =
        "Begin ClusterAdmins\nADMINISTRATORS\n(admin1 other)\nEnd ClusterAdmins\n"
        "Begin ClusterManager\nMANAGER\nmgr\nEnd ClusterManager\n"
        "Begin Parameters\nEXINTERVAL = 10\nEnd Parameters\n"
        "Begin Host\n"
        "HOSTNAME MODEL TYPE ut dyn1 RESOURCES RUNWINDOW REXPRI SERVER ND\n"
        "node[01-03] PC LINUX 80 5 (bigmem lic=4 vnode) (8:00-18:00 1:0:0-5:23:59) 2 1 4\n"
        "hosta PC NTX86 0.7 - (lic=2 dyn1 vnode) - - 0 -\n"
        "hostb PC NTX86 - - (vnode) - - - -\n"
        "End Host\n"
        "Begin ResourceMap\nRESOURCENAME LOCATION\n"
        "scratch ([all ~hostb])\nlic (8@[hostb] 9@[hosta node01])\nEnd ResourceMap\n";
    std::string path = write("qrn.cluster.c1", text);
    // conf was read in SetUp, outside the sweep, and the same one serves every run.
    sweepRead([&] { return qn_readcluster_ex(path.c_str(), conf->qnInfo, 1); }, dumpCluster);
}

// The local host's cluster, found in a condensed host name, with names taken as written.
TEST_F(ClusterMemory, FindingTheLocalHostsClusterGivesTheFailureOrTheCluster) {
    ns_setNoLookup_();
    // The old value is freed and the new one made with strdup, so the parameter still holds memory
    // that free can take.
    std::free(qrnParams[QRN_CONFDIR].value);
    qrnParams[QRN_CONFDIR].value = strdup(root().dir().c_str());
    write("qrn.cluster.c1", "Begin Host\nHOSTNAME MODEL\nhosta PC\nEnd Host\n");
    // node02 lies in node[01-03], which only c2 lists, and there behind an unrelated section; c1
    // has to be passed over first.
    write("qrn.cluster.c2",
          "Begin Other\nEnd Other\nBegin Host\nHOSTNAME MODEL\nnode[01-03] PC\nEnd Host\n");
    setenv("VIRTUAL_HOSTNAME", "node02", 1);
    char c1[] = "c1", c2[] = "c2";
    char *names[] = {c1, c2};
    sweepRead([&] { return getmyclustername(names, 2, conf->qnInfo); },
              [](const char *name) { return std::string(name); });
    // Reached even if an ASSERT in sweepRead fails, as that returns from sweepRead alone.
    unsetenv("VIRTUAL_HOSTNAME");
}

// A read that ran out of memory leaves nothing behind for the next one: an included file read on
// its own afterwards is read.
TEST_F(SharedMemory, AnIncludeReadAloneAfterAFailedReadIsRead) {
    std::string inc = write("inc", "Begin HostType\nTYPENAME\nSOL\nEnd HostType\n");
    std::string path = write("shared", readers::sharedText(""));
    CaptureStderr();
    qrntest::sweepAllocations(
        [&](qrntest::AllocStep &step) {
            // Stricter than sweepRead: here each run must fail, because the test is about what a
            // failed read leaves behind.
            EXPECT_EQ(step.run([&] { return qn_readshared(path.c_str()); }), nullptr);
        },
        1);
    // Drops the expected failure messages and ends the capture; gtest allows only one stderr
    // capture at a time.
    GetCapturedStderr();
    int model = 0, resource = 0, cluster = 0, type = 0;
    EXPECT_EQ(
        qn_readIncludeshared(path.c_str(), 1, inc.c_str(), &model, &resource, &cluster, &type), 0);
    // The include holds a single type row, SOL, so the counter goes from 0 to 1.
    EXPECT_EQ(type, 1);
    const sharedInfo *info = getSharedInfo_();
    // Must be fatal: with no types the index below would be -1.
    ASSERT_GT(info->nTypes, 0);
    EXPECT_STREQ(info->hostTypes[info->nTypes - 1], "SOL");
}

}  // namespace
