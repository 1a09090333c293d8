/*
 * Reads small cluster files, written into a temporary state root, and checks the resulting host
 * records, shared resources and administrators along with what is logged to stderr. The fixture
 * first installs a fake resolver, accounts and a shared file, because the resource names in a
 * cluster file are looked up in a process-wide table that reading the shared file fills. A test
 * that reads another shared file therefore changes what its later cluster reads accept. Each read
 * replaces the records of the one before, so pointers into a result must not be used after the
 * next read. Window times and the search for the local host's cluster are tested directly.
 */
#include "conf/clusterfile.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "base/timetext.h"
#include "cluster/query.h"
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

// Every host name of these tests is in the product hosts file of the state root, or is
// no..such..host, which the resolver refuses before asking.
class Cluster : public readers::Files {
protected:
    // The order counts: the hosts file must exist before ns_init_ is told its directory, and names
    // and accounts must be in place before a test reads a cluster file.
    void SetUp() override {
        readers::Files::SetUp();
        // A value left in the environment would otherwise name the local host for every test.
        unsetenv("VIRTUAL_HOSTNAME");
        plat::test::installFakeResolver();
        write("hosts",
              "127.0.0.11 node01\n127.0.0.12 node02\n127.0.0.13 node03\n127.0.0.21 hosta\n"
              "127.0.0.22 hostb\n127.0.0.23 hostc\n127.0.0.24 vhost\n");
        // Kept in a member so that the pointer put into params stays valid for the whole test.
        hostsDir = root().dir();
        nsParams params{};
        params.hostsDirectory = hostsDir.c_str();
        ns_init_(&params);
        ASSERT_TRUE(plat::test::addAccount("admin1", 1001, 100));
        ASSERT_TRUE(plat::test::addAccount("mgr", 1002, 100));
        const char *u1[] = {"rid=2101", nullptr};
        const char *u2[] = {"rid=2102", nullptr};
        // The members of grpA, which the administrators list must show in place of the group
        // itself.
        const char *grp[] = {"rid=2200", "member=WinNT://CORP/u1", "member=WinNT://CORP/u2",
                             nullptr};
        ASSERT_TRUE(plat::test::addDirectoryLine("domain", "-", "CORP"));
        ASSERT_TRUE(plat::test::addDirectoryLine("user", "CORP", "u1", u1));
        ASSERT_TRUE(plat::test::addDirectoryLine("user", "CORP", "u2", u2));
        ASSERT_TRUE(plat::test::addDirectoryLine("group", "CORP", "grpA", grp));
        // Two Boolean resources and two numeric ones. mem2 has no interval and is static, so it
        // needs a value wherever it is placed; dyn1 has an interval of 30, is dynamic and becomes
        // a threshold column of its own.
        std::string shared = readers::sharedText(
            "Begin Resource\nRESOURCENAME TYPE INTERVAL INCREASING DESCRIPTION\n"
            "bigmem Boolean - - -\nfs Boolean - - -\nmem2 Numeric - N -\n"
            "dyn1 Numeric 30 Y -\nEnd Resource\n");
        // Besides returning conf, this fills the table in which the cluster reader looks up
        // resources.
        conf = qn_readshared(write("shared", shared).c_str());
        ASSERT_NE(conf, nullptr);
    }
    // Writes the text under the same file name each time and reads it. With admins at 1 a valid
    // ClusterAdmins section is required, with 0 the file may do without one.
    clusterConf *read(const std::string &text, int admins = 1) {
        std::string path = write("qrn.cluster.c1", text);
        return qn_readcluster_ex(path.c_str(), conf->qnInfo, admins);
    }
    static std::vector<std::string> list(char **names, int n) {
        std::vector<std::string> out;
        for (int i = 0; i < n; ++i) out.emplace_back(names[i]);
        return out;
    }
    // Finds a record by its exact name, or gives null. The pointer leads into the configuration
    // and lasts only as long as that does.
    static const hostInfoRec *host(clusterConf *c, const char *name) {
        for (int i = 0; i < c->numHosts; ++i)
            if (std::string(c->hosts[i].hostName) == name) return &c->hosts[i];
        return nullptr;
    }
    static std::string admins() {
        return "Begin ClusterAdmins\nADMINISTRATORS\nadmin1\nEnd ClusterAdmins\n";
    }
    std::string hostsDir;
    sharedConf *conf = nullptr;
};

// One file mixes good lines with many faulty ones. The faults must be logged and dropped one by
// one without losing the rest: a second manager section, a resource named twice, a mixed time
// window, a repeated host and an impossible host name.
TEST_F(Cluster, FixtureGivesTheExpectedHostRecords) {
    std::string text =
        "Begin ClusterAdmins\nADMINISTRATORS\n(admin1 CORP\\grpA)\nEnd ClusterAdmins\n"
        "Begin ClusterManager\nMANAGER\nmgr\nEnd ClusterManager\n"
        "Begin ClusterManager\nMANAGER\nother\nEnd ClusterManager\n"
        "Begin Parameters\nEXINTERVAL = 10\nEnd Parameters\n"
        "Begin Host\n"
        "HOSTNAME MODEL TYPE ut dyn1 RESOURCES RUNWINDOW REXPRI SERVER R ND\n"
        "node[01-03] PC LINUX 80 5 (bigmem mem2=64 bigmem) (8:00-18:00 1:0:0-5:23:59 "
        "8:00-3:18:00) - 0 1 4\n"
        "hosta PC NTX86 0.7 - (fs) - 3 - 1 -\n"
        "hostb PC NTX86 - - (!fs) - - 1 0 -\n"
        "hosta PC NTX86 - - () - - - - -\n"
        "no..such..host PC LINUX - - () - - - - -\n"
        "vhost.made.up.name PC LINUX - - (vnode) - - - - -\n"
        "End Host\n";
    CaptureStderr();
    clusterConf *c = read(text);
    std::string log = GetCapturedStderr();
    ASSERT_NE(c, nullptr) << log;
    // Three hosts from node[01-03], then hosta, hostb and vhost.made.up.name. The second hosta
    // line and no..such..host add nothing.
    ASSERT_EQ(c->numHosts, 6) << log;
    for (const char *n : {"node01", "node02", "node03"}) {
        const hostInfoRec *h = host(c, n);
        ASSERT_NE(h, nullptr) << n;
        // The repeated bigmem is kept once, and mem2=64 is not listed here because it turns into a
        // shared resource.
        EXPECT_EQ(list(h->resources, h->nRes), std::vector<std::string>{"bigmem"});
        EXPECT_STREQ(h->hostType, "LINUX");
        EXPECT_STREQ(h->hostModel, "PC");
        // The third window, 8:00-3:18:00, has a day on one side only. It is dropped while the two
        // good ones stay.
        EXPECT_STREQ(h->windows, "8:00-18:00 1:0:0-5:23:59");
        // The value of the ND column; the '-' in the line of hosta gives INT_MAX instead.
        EXPECT_EQ(h->limits[4], 4);
        EXPECT_EQ(h->server, 0);  // SERVER wins over R
        EXPECT_EQ(h->rexPriority, 0);
        // Eleven built-in columns come first, so dyn1, the only dynamic numeric resource, is
        // column 11 and makes twelve.
        ASSERT_EQ(h->numIndx, 12);
        // A ut value above 1 is taken as a percentage, so 80 becomes 0.8, while the 0.7 of hosta
        // is kept as it is.
        EXPECT_FLOAT_EQ(h->thresholds[3], 0.8f);
        EXPECT_FLOAT_EQ(h->thresholds[11], 5.0f);
        // A threshold that is not given gets a limit that is never reached: plus 2 to the power of
        // 31 for a column where higher is worse, and minus the same for one where lower is worse,
        // like column 8.
        EXPECT_FLOAT_EQ(h->thresholds[0], 2147483648.0f);
        EXPECT_FLOAT_EQ(h->thresholds[8], -2147483648.0f);
    }
    // Each host owns its copies.
    EXPECT_NE(host(c, "node01")->hostType, host(c, "node02")->hostType);
    EXPECT_NE(host(c, "node01")->resources[0], host(c, "node02")->resources[0]);
    const hostInfoRec *a = host(c, "hosta");
    ASSERT_NE(a, nullptr);
    EXPECT_FLOAT_EQ(a->thresholds[3], 0.7f);
    EXPECT_FLOAT_EQ(a->thresholds[11], 2147483648.0f);  // increasing user index
    EXPECT_EQ(a->limits[4], INT_MAX);
    EXPECT_EQ(a->rexPriority, 3);
    // Without a RUNWINDOW value the pointer is null, not an empty string.
    EXPECT_EQ(a->windows, nullptr);
    EXPECT_EQ(list(a->resources, a->nRes), std::vector<std::string>{"fs"});
    EXPECT_EQ(list(host(c, "hostb")->resources, host(c, "hostb")->nRes),
              std::vector<std::string>{"!fs"});
    EXPECT_NE(host(c, "vhost.made.up.name"), nullptr);
    // mem2=64 on each node became an instance of the shared resource.
    ASSERT_EQ(c->numShareRes, 3);
    for (int i = 0; i < 3; ++i) {
        EXPECT_STREQ(c->shareRes[i].name, "mem2");
        ASSERT_EQ(c->shareRes[i].numInstances, 1);
        EXPECT_STREQ(c->shareRes[i].instances[0].value, "64");
        ASSERT_EQ(c->shareRes[i].instances[0].numHosts, 1);
    }
    EXPECT_STREQ(c->shareRes[0].instances[0].hosts[0], "node01");
    EXPECT_EQ(getSharedInfo_()->resTable[getResourceIndex("mem2")].flags & 0x0C, 0x08);
    // The manager first, then the other administrators, groups by their members.
    EXPECT_EQ(list(c->info->adminNames, c->info->nAdmins),
              (std::vector<std::string>{"mgr", "admin1", "CORP\\u1", "CORP\\u2"}));
    // The texts are compared letter by letter with the log, so their odd spelling has to stay.
    for (const char *m :
         {"value for threshold ut <80.00> is greater than 1, assumming < 80.0%>",
          "keyword line: conflicting keyword definition: you cannot define both 'R' and "
          "'SERVER'. 'R' ignored",
          "Resource <bigmem> multiply specified for host node[01-03] in section host. Ignored.",
          "Bad time expression <8:00-3:18:00>; ignored.", "Ambiguous time in Host",
          "host <hosta> redefined, using previous definition",
          "Invalid hostname no..such..host in section host. Ignoring host",
          "More than one ClusterManager section defined; ignored."})
        EXPECT_NE(log.find(m), std::string::npos) << m << "\n" << log;
}

// R set to 1 or 0 is taken as given. Both '-' and a missing column make the host a server.
TEST_F(Cluster, ServerFlagAndReReading) {
    std::string text = admins() +
                       "Begin Host\nHOSTNAME MODEL TYPE RESOURCES R\nhosta PC LINUX () 1\n"
                       "hostb PC LINUX () 0\nhostc PC LINUX () -\nEnd Host\n";
    clusterConf *c = read(text);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(host(c, "hosta")->server, 1);
    EXPECT_EQ(host(c, "hostb")->server, 0);
    EXPECT_EQ(host(c, "hostc")->server, 1);
    // A second read replaces the first one's records.
    c = read(admins() + "Begin Host\nHOSTNAME MODEL TYPE RESOURCES\nhostc PC LINUX ()\nEnd Host\n");
    ASSERT_NE(c, nullptr);
    // A count of one shows that the hosts of the first read were not carried over.
    ASSERT_EQ(c->numHosts, 1);
    EXPECT_STREQ(c->hosts[0].hostName, "hostc");
    EXPECT_EQ(c->hosts[0].server, 1);
    EXPECT_EQ(list(c->info->adminNames, c->info->nAdmins), std::vector<std::string>{"admin1"});
}

// Each row reads one file and says whether a configuration must come back. The message may appear
// in either case, since many faults are only logged and skipped.
TEST_F(Cluster, FailedReadsAndTheirMessages) {
    struct Case {
        std::string text;
        int admins;
        // Whether the read must return a configuration.
        bool ok;
        // The expected qnerrno, or 0 when it is not checked.
        int qn;
        // A part of the log that must appear, or null when the log is not checked.
        const char *message;
    } cases[] = {
        {"Begin Host\nHOSTNAME MODEL TYPE RESOURCES\nhosta PC LINUX ()\nEnd Host\n", 1, false, 0,
         "ClusterAdmins section missing or not valid"},
        {"Begin Host\nHOSTNAME MODEL TYPE RESOURCES\nhosta PC LINUX ()\nEnd Host\n", 0, true, 0,
         nullptr},
        {admins(), 1, true, 0, "No hosts configured."},
        {admins() + "Begin Host\nHOSTNAME MODEL TYPE RESOURCES RUNWINDOW\n"
                    "hosta PC LINUX () (25:00-26:00)\nhostb PC LINUX () -\nEnd Host\n",
         1, false, 68, "do_Hosts: validWindow() failed."},
        {admins() + "Begin Parameters\nEXINTERVAL\n10\nEnd Parameters\n" +
             "Begin Host\nHOSTNAME MODEL TYPE RESOURCES\nhosta PC LINUX ()\nEnd Host\n",
         1, false, 0, "vertical section not supported, ignoring section"},
        {admins() + "Begin Parameters\nEnd Parameters\n" +
             "Begin Host\nHOSTNAME MODEL TYPE RESOURCES\nhosta PC LINUX ()\nEnd Host\n",
         1, true, 0, nullptr},
        {admins() + "Begin Host\nHOSTNAME MODEL TYPE\nhosta PC LINUX\nEnd Host\n", 1, false, 0,
         "keyword line: key RESOURCES is missing in section host, ignoring section"},
        {admins() + "Begin Host\nHOSTNAME MODEL TYPE RESOURCES\n" + std::string(70, 'h') +
             " PC LINUX (vnode)\nhosta PC LINUX ()\nEnd Host\n",
         1, true, 0, "too long host name, ignored."},
        {"Begin ClusterAdmins\nADMINISTRATORS\n-\nEnd ClusterAdmins\n", 1, false, 0,
         "No valid user for section ClusterAdmins"},
        {admins() + "Begin Nonsense\nEnd Nonsense\nBegin\nEnd\n" +
             "Begin Host\nHOSTNAME MODEL TYPE RESOURCES\nhosta PC LINUX ()\nEnd Host\n",
         1, true, 0, "Invalid section name Nonsense, ignoring section"},
    };
    // Compare the row with the window 25:00-26:00 to the fixture test: one bad window among good
    // ones is dropped, but a host whose only window is bad fails the whole read, although hostb is
    // fine. An empty Parameters section does no harm, while a vertical one is fatal.
    for (const auto &c : cases) {
        CaptureStderr();
        clusterConf *r = read(c.text, c.admins);
        std::string log = GetCapturedStderr();
        EXPECT_EQ(r != nullptr, c.ok) << c.text << log;
        if (c.qn) {
            EXPECT_EQ(qnerrno, c.qn) << c.text;
        }
        if (c.message) {
            EXPECT_NE(log.find(c.message), std::string::npos) << c.text << log;
        }
    }
    // A null path and a file that does not exist end the same way, with a null result and the
    // error number 80.
    EXPECT_EQ(qn_readcluster_ex(nullptr, conf->qnInfo, 1), nullptr);
    EXPECT_EQ(qnerrno, 80);
    EXPECT_EQ(qn_readcluster_ex(root().path("none").c_str(), conf->qnInfo, 1), nullptr);
    EXPECT_EQ(qnerrno, 80);
}

// The forms are hour, hour:minute and day:hour:minute. The time is in hours, so 8:30 gives 8.5.
// Hours end at 23 and minutes at 59, and a negative, empty or non-numeric field is refused.
TEST_F(Cluster, RunWindowSyntax) {
    struct W {
        const char *text;
        int rc;
        float time;
        // 0 means that no day was given. Day 0 in the text is therefore stored as 7, the same as
        // day 7: "0:23:59" gives day 7 and about 23.98 hours.
        int day;
    } rows[] = {{"8", 0, 8.0f, 0},     {"8:30", 0, 8.5f, 0}, {"0:23:59", 0, 23.0f + 59.0f / 60, 7},
                {"7:0:0", 0, 0.0f, 7}, {"24", -1, 0, 0},     {"8:60", -1, 0, 0},
                {"8:1:2:3", -1, 0, 0}, {"9:1:00", -1, 0, 0}, {"", -1, 0, 0},
                {"a", -1, 0, 0},       {"-1", -1, 0, 0}};
    for (const auto &r : rows) {
        // Neither -1 is a valid result, so an output that the call leaves unset shows up in the
        // checks.
        float t = -1;
        int d = -1;
        EXPECT_EQ(parseWindowTime(r.text, &t, &d), r.rc) << r.text;
        if (r.rc == 0) {
            EXPECT_FLOAT_EQ(t, r.time) << r.text;
            EXPECT_EQ(d, r.day) << r.text;
        }
    }
    EXPECT_EQ(checkWindowPair("8:00-18:00", "w"), 0);
    EXPECT_EQ(checkWindowPair("1:0:0-5:23:59", "w"), 0);
    // Both sides of a pair must name a day or neither may.
    EXPECT_EQ(checkWindowPair("8:00-3:18:00", "w"), -1);
    EXPECT_EQ(checkWindowPair("8:00", "w"), -1);
}

// The LOCATION column of the resource map over the hosts hosta, hostb and hostc.
TEST_F(Cluster, ResourceMapLocations) {
    // A row of the map is written as value@[hosts]. A static resource needs the value, and a
    // dynamic one ignores it with a message, which is why dyn1 shows nothing before the colon.
    // "[all ~hostb]" over the three hosts leaves hosta and hostc.
    struct Case {
        const char *resource;
        const char *location;
        // instances as "value:host host|value:host", "" when none
        const char *want;
        // How much is lost depends on the fault. "4 [hosta]" costs only that instance and
        // 8@[hostb] survives, but in "4[hosta]" without the blank the scan loses its place and the
        // second instance goes too. Brackets that don't pair refuse the whole location.
        const char *message;
    } cases[] = {
        {"mem2", "(4@[hosta hostb] 8@[hostc])", "4:hosta hostb|8:hostc", nullptr},
        {"mem2", "(4 @[hosta])", "4:hosta", nullptr},
        {"dyn1", "([all ~hostb])", ":hosta hostc", nullptr},
        {"dyn1", "([ all ~hosta ~hostb ~hostc])", "",
         "convertNegNotation_: all the hosts are to be excluded"},
        // A location that cannot be rewritten is taken as it stands.
        {"dyn1", "([all ~-x])", ":all ~-x", "convertNegNotation_: Wrong syntax"},
        {"dyn1", "(5@[hosta])", ":hosta", "Value <5> ignored for dynamic resource <dyn1>"},
        {"mem2", "([hosta])", "",
         "Value must be defined for static resource; ignoring resource "
         "<mem2>, instance <[hosta]>"},
        {"mem2", "(4@[hosta [hostb])", "",
         "number of '[' is not match that of ']' in <4@[hosta [hostb]> for resource <mem2>"},
        {"mem2", "!", ":!", nullptr},
        {"mem2", "(4 [hosta] 8@[hostb])", "8:hostb",
         "Bad format for instance <4 [hosta>; ignoringthe instance"},
        {"mem2", "(4[hosta] 8@[hostb])", "", "Bad character <8> in instance; ignoring"},
        {"mem2", "(4@x[hosta] 8@[hostb])", "8:hostb", "Bad character <x> in instance; ignoring"},
        {"nosuch", "(4@[hosta])", "", "Resource name <nosuch> is  not defined; ignoring line"},
        {"maxmem", "(4@[hosta])", "",
         "Built-in resource maxmem can't be redefined as shared resource here"},
        {"nprocs", "(4@[hosta])", "", "is already specified as a predefined external resource"},
        {"mem2", "-", "", "No LOCATION specified for resource <mem2>"},
    };
    for (const auto &c : cases) {
        // The Host section comes before the map, because "all" covers only the hosts read up to
        // that point.
        std::string text = admins() +
                           "Begin Host\nHOSTNAME MODEL TYPE RESOURCES\nhosta PC LINUX ()\n"
                           "hostb PC LINUX ()\nhostc PC LINUX ()\nEnd Host\n"
                           "Begin ResourceMap\nRESOURCENAME LOCATION\n" +
                           std::string(c.resource) + " " + c.location + "\nEnd ResourceMap\n";
        CaptureStderr();
        clusterConf *r = read(text);
        std::string log = GetCapturedStderr();
        // A faulty map row costs at most its own resource, so even the refused ones must give a
        // configuration.
        ASSERT_NE(r, nullptr) << c.location << log;
        std::string got;
        for (int i = 0; i < r->numShareRes; ++i) {
            for (int j = 0; j < r->shareRes[i].numInstances; ++j) {
                const resourceInstance &in = r->shareRes[i].instances[j];
                if (!got.empty()) got += "|";
                // Builds the form used in want: two instances give "4:hosta hostb|8:hostc", with
                // blanks between hosts and a bar between instances.
                got += std::string(in.value) + ":";
                for (int k = 0; k < in.numHosts; ++k)
                    got += (k ? " " : "") + std::string(in.hosts[k]);
            }
        }
        EXPECT_EQ(got, c.want) << c.location << log;
        EXPECT_LE(r->numShareRes, 1) << c.location;
        if (c.message) {
            EXPECT_NE(log.find(c.message), std::string::npos) << c.location << log;
        }
    }
}

// A resource map before the Host section sees no configured hosts.
TEST_F(Cluster, NegativeNotationSeesOnlyHostsReadSoFar) {
    std::string text = admins() +
                       "Begin ResourceMap\nRESOURCENAME LOCATION\ndyn1 ([all ~hostb])\n"
                       "End ResourceMap\n"
                       "Begin Host\nHOSTNAME MODEL TYPE RESOURCES\nhosta PC LINUX ()\nEnd Host\n";
    CaptureStderr();
    clusterConf *r = read(text);
    std::string log = GetCapturedStderr();
    ASSERT_NE(r, nullptr);
    // With no host read yet, "all" is empty and nothing remains for dyn1. The Host section further
    // down does not bring the instance back.
    EXPECT_EQ(r->numShareRes, 0);
    EXPECT_NE(log.find("all the hosts are to be excluded"), std::string::npos) << log;
}

TEST_F(Cluster, TheSharedFileMustBeReadFirst) {
    // Another process-wide table (as after a fresh qn_readshared of a file without these
    // resources) makes every resource unknown to the Host lines.
    sharedConf *other = qn_readshared(write("plain", readers::sharedText("")).c_str());
    ASSERT_NE(other, nullptr);
    CaptureStderr();
    // conf->qnInfo still belongs to the first shared file, so the lookup of resources depends on
    // the process-wide table and not on this argument.
    clusterConf *r = read(admins() +
                          "Begin Host\nHOSTNAME MODEL TYPE RESOURCES\n"
                          "hosta PC LINUX (bigmem)\nEnd Host\n");
    std::string log = GetCapturedStderr();
    ASSERT_NE(r, nullptr);
    // The host itself is kept and only the unknown resource is left off.
    EXPECT_EQ(host(r, "hosta")->nRes, 0);
    EXPECT_NE(log.find("Resource name <bigmem> is  not defined; ignoring line"), std::string::npos)
        << log;
}

class ClusterTlu : public Cluster {
protected:
    void SetUp() override {
        // Must run before the base SetUp, because that reads the shared file and the predefined
        // resources have to be chosen by then.
        setPredefined("TLU");
        Cluster::SetUp();
    }
};

// The cluster file has no ResourceMap section, so the shared entry and its host name "default"
// come from the predefined resource alone.
TEST_F(ClusterTlu, PredefinedResourceWithALocationBecomesShared) {
    clusterConf *r = read(admins() +
                          "Begin Host\nHOSTNAME MODEL TYPE RESOURCES\n"
                          "hosta PC LINUX ()\nEnd Host\n");
    ASSERT_NE(r, nullptr);
    ASSERT_EQ(r->numShareRes, 1);
    EXPECT_STREQ(r->shareRes[0].name, "tlu");
    ASSERT_EQ(r->shareRes[0].numInstances, 1);
    EXPECT_STREQ(r->shareRes[0].instances[0].hosts[0], "default");
    EXPECT_EQ(getSharedInfo_()->resTable[getResourceIndex("tlu")].flags, 0x0A);
}

TEST_F(Cluster, SharedFileClustersAndTheLocalHost) {
    // The shared file from SetUp lists a single cluster; the one read below replaces it with two.
    ASSERT_EQ(conf->numCls, 1);
    // The '-' of c2 stands for no servers, and the second c1 repeats a name already taken.
    std::string text = readers::sharedText("", "c1 (hosta)\nc2 -\nc1");
    CaptureStderr();
    sharedConf *s = qn_readshared(write("s2", text).c_str());
    std::string log = GetCapturedStderr();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(list(s->clusterNames, s->numCls), (std::vector<std::string>{"c1", "c2"}));
    // No servers gives an empty string, not a null pointer.
    EXPECT_STREQ(s->servers[1], "");
    EXPECT_NE(log.find("Ignoring duplicate cluster c1"), std::string::npos) << log;

    // The parameter owns a malloc'ed string, so the old one is freed and the new one comes from
    // strdup. It points the search at the directory where the two cluster files are written next.
    std::free(qrnParams[QRN_CONFDIR].value);
    qrnParams[QRN_CONFDIR].value = strdup(root().dir().c_str());
    // HOSTNAME and MODEL are enough for this search. The file needs neither administrators nor the
    // columns that a full read demands.
    write("qrn.cluster.c1", "Begin Host\nHOSTNAME MODEL\nhosta PC\nEnd Host\n");
    write("qrn.cluster.c2", "Begin Host\nHOSTNAME MODEL\nhostb PC\nhostc PC\nEnd Host\n");
    // This variable names the local host. hostc is listed only in the file of c2, so c2 is the
    // answer.
    setenv("VIRTUAL_HOSTNAME", "hostc", 1);
    char *names[] = {s->clusterNames[0], s->clusterNames[1]};
    EXPECT_STREQ(getmyclustername(names, 2, s->qnInfo), "c2");
    // node01 is a known host, but neither file lists it. The result is null and the log names the
    // host.
    setenv("VIRTUAL_HOSTNAME", "node01", 1);
    CaptureStderr();
    EXPECT_EQ(getmyclustername(names, 2, s->qnInfo), nullptr);
    log = GetCapturedStderr();
    EXPECT_NE(log.find("unable to find the cluster file containing local host node01"),
              std::string::npos)
        << log;
    unsetenv("VIRTUAL_HOSTNAME");
}

// Makes one allocation fail at a time, with skip moving the failure one call further on each pass:
// three functions at 40 places, 120 reads in all. A pass may still succeed, as when the failure
// lies beyond the last allocation, so only crashes and the total count matter.
TEST_F(Cluster, MemoryFailuresAbandonTheSection) {
    std::string text = admins() +
                       "Begin Host\nHOSTNAME MODEL TYPE RESOURCES\n"
                       "node[01-03] PC LINUX (bigmem mem2=4)\nEnd Host\n";
    int failures = 0;
    for (const char *call : {"malloc", "realloc", "calloc"}) {
        for (int skip = 0; skip < 40; ++skip) {
            plat::test::failNext(call, 8, 1, skip);
            CaptureStderr();
            clusterConf *r = read(text);
            GetCapturedStderr();
            // Taken away before the next pass, and before the plain read at the end, so that no
            // failure is left over.
            plat::test::clearFaults();
            if (r == nullptr) ++failures;
        }
    }
    // Shows that the failures do reach the reader; without it the loop would pass even if none
    // were ever triggered.
    EXPECT_GT(failures, 5);
    // After all the broken reads a normal one must still work, so none of them may leave the
    // shared state unusable.
    ASSERT_NE(read(text), nullptr);
}

TEST_F(Cluster, DefaultThresholdsFollowEachColumnsOwnResource) {
    // bdyn comes first and has an interval, but as a Boolean it gets no threshold column. From
    // there on, a resource's place in the table and its column number no longer run in step, and a
    // default chosen by place would take the wrong direction.
    std::string shared = readers::sharedText(
        "Begin Resource\nRESOURCENAME TYPE INTERVAL INCREASING DESCRIPTION\n"
        "bdyn Boolean 30 - -\nup1 Numeric 30 Y -\ndown1 Numeric 30 N -\nEnd Resource\n");
    sharedConf *s = qn_readshared(write("s3", shared).c_str());
    ASSERT_NE(s, nullptr);
    clusterConf *c = read(admins() +
                          "Begin Host\nHOSTNAME MODEL TYPE RESOURCES\n"
                          "hosta PC LINUX ()\nEnd Host\n");
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(c->numHosts, 1);
    // Eleven built-in columns plus up1 and down1.
    ASSERT_EQ(c->hosts[0].numIndx, 13);
    // Columns 11 and 12 are up1 (increasing) and down1 (decreasing).
    EXPECT_FLOAT_EQ(c->hosts[0].thresholds[11], 2147483648.0f);
    EXPECT_FLOAT_EQ(c->hosts[0].thresholds[12], -2147483648.0f);
}

TEST_F(Cluster, AVerticalParametersSectionFailsWithAnErrorNumber) {
    CaptureStderr();
    clusterConf *c = read(admins() +
                          "Begin Parameters\nEXINTERVAL\n10\nEnd Parameters\n"
                          "Begin Host\nHOSTNAME MODEL TYPE RESOURCES\n"
                          "hosta PC LINUX ()\nEnd Host\n");
    std::string log = GetCapturedStderr();
    EXPECT_EQ(c, nullptr);
    // The table of failed reads leaves the number unchecked for this text; here it must be set, so
    // that a caller can tell why it got null.
    EXPECT_NE(qnerrno, 0);
    EXPECT_NE(log.find("vertical section not supported"), std::string::npos) << log;
}

TEST_F(Cluster, AWordTooLongForTheScannersRefusesItsLine) {
    // 5000 digits make a single word far longer than the scanners take.
    std::string digits(5000, '9');
    CaptureStderr();
    clusterConf *c = read(admins() +
                          "Begin Host\nHOSTNAME MODEL TYPE RESOURCES\n"
                          "hosta PC LINUX (mem2=" +
                          digits +
                          ")\n"
                          "hostb PC LINUX ()\nEnd Host\n");
    std::string log = GetCapturedStderr();
    ASSERT_NE(c, nullptr) << log;
    // The whole line of hosta is dropped, not only its long value, and reading goes on with hostb.
    ASSERT_EQ(c->numHosts, 1);
    EXPECT_STREQ(c->hosts[0].hostName, "hostb");
    EXPECT_EQ(c->numShareRes, 0);
    EXPECT_NE(log.find("values do not match keys for section host"), std::string::npos);
    // If the word were cut and read in pieces, the remainder would be looked up as a resource name
    // and logged as not defined.
    EXPECT_EQ(log.find("not defined"), std::string::npos) << log;
}

// While Shift-JIS input is on, a bracket that is the second byte of a two-byte character in a
// LOCATION is part of a host name, not one of the brackets that must pair.
TEST_F(Cluster, ATrailByteInALocationIsNoBracket) {
    for (int sjis : {1, 0}) {
        struct Off {
            // The mode is process-wide and a failed ASSERT leaves the test early, so a destructor
            // switches it off on every way out.
            ~Off() { setShiftJisInput(0); }
        } off;
        setShiftJisInput(sjis);
        CaptureStderr();
        clusterConf *r = read(admins() +
                              "Begin Host\nHOSTNAME MODEL TYPE RESOURCES\nhosta PC LINUX ()\n"
                              "End Host\nBegin ResourceMap\nRESOURCENAME LOCATION\n"
                              "mem2 (4@[hosta v\x95[node])\nEnd ResourceMap\n");
        std::string log = GetCapturedStderr();
        ASSERT_NE(r, nullptr) << log;
        const bool refused = log.find("number of '[' is not match") != std::string::npos;
        // Byte 0x95 leads a two-byte character in Shift-JIS and '[' can be its second byte. With
        // the mode off the location has two '[' and one ']' and is refused; with it on they pair.
        EXPECT_EQ(refused, sjis == 0) << log;
        if (sjis == 1) {
            ASSERT_EQ(r->numShareRes, 1) << log;
            ASSERT_EQ(r->shareRes[0].numInstances, 1);
            const resourceInstance &in = r->shareRes[0].instances[0];
            ASSERT_EQ(in.numHosts, 2);
            // The name comes through with both bytes intact, although the hosts file does not know
            // it.
            EXPECT_STREQ(in.hosts[1], "v\x95[node");
        }
    }
}

// While Shift-JIS input is on, a host name whose '[' is the second byte of a two-byte character
// is a name of its own, not a condensed list; with it off the same bytes are a bracket group.
TEST_F(Cluster, ATrailByteInAHostNameIsNoBracket) {
    const struct {
        const char *name;
        int sjis;
        // The host names expected besides hosta; an empty list means that the name is refused. The
        // literals below are split because "\x951" would be read as one longer hexadecimal escape.
        std::vector<std::string> hosts;
    } cases[] = {
        {"v\x95[node", 1, {"v\x95[node"}},
        {"v\x95[node", 0, {}},
        {"v\x95[1-2]", 1, {"v\x95[1-2]"}},
        {"v\x95[1-2]",
         0,
         {"v\x95"
          "1",
          "v\x95"
          "2"}},
    };
    for (const auto &c : cases) {
        struct Off {
            ~Off() { setShiftJisInput(0); }
        } off;
        setShiftJisInput(c.sjis);
        CaptureStderr();
        // The names under test are not in the hosts file, so their line carries vnode, as the
        // made-up name in the fixture test does. hosta is there so that the file has a host even
        // when the tested name is refused.
        clusterConf *cl = read(admins() + "Begin Host\nHOSTNAME MODEL TYPE RESOURCES\n" + c.name +
                               " PC LINUX (vnode)\nhosta PC LINUX ()\nEnd Host\n");
        std::string log = GetCapturedStderr();
        ASSERT_NE(cl, nullptr) << c.name << c.sjis << log;
        std::vector<std::string> got;
        for (int i = 0; i < cl->numHosts; ++i)
            if (std::string(cl->hosts[i].hostName) != "hosta")
                got.emplace_back(cl->hosts[i].hostName);
        EXPECT_EQ(got, c.hosts) << c.name << c.sjis << log;
        // The message must appear exactly when no host is expected: the unclosed "[node" with the
        // mode off.
        EXPECT_EQ(log.find("Invalid hostname") == std::string::npos, !c.hosts.empty()) << log;
    }
}

TEST_F(Cluster, TheLocalHostIsFoundInACondensedHostName) {
    std::free(qrnParams[QRN_CONFDIR].value);
    qrnParams[QRN_CONFDIR].value = strdup(root().dir().c_str());
    write("qrn.cluster.c1", "Begin Host\nHOSTNAME MODEL\nhosta PC\nEnd Host\n");
    // node02 is not spelled out in either file; it is only covered by the range 01-03.
    write("qrn.cluster.c2", "Begin Host\nHOSTNAME MODEL\nnode[01-03] PC\nEnd Host\n");
    setenv("VIRTUAL_HOSTNAME", "node02", 1);
    char c1[] = "c1", c2[] = "c2";
    char *names[] = {c1, c2};
    CaptureStderr();
    char *got = getmyclustername(names, 2, conf->qnInfo);
    std::string log = GetCapturedStderr();
    EXPECT_STREQ(got, "c2") << log;
    // The condensed name must be expanded before it is checked as a host name, or its brackets
    // would be reported as invalid.
    EXPECT_EQ(log.find("Invalid hostname"), std::string::npos) << log;
    unsetenv("VIRTUAL_HOSTNAME");
}

}  // namespace
