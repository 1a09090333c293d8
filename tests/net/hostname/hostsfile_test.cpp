/*
 * Checks three layers of host-name data: the range patterns of the hosts file, lookups in that
 * file by name and by address, and the separate host cache file with its in-memory table. Tests
 * write their files first and then call ns_init_ with the fixture's params, which supply the
 * directories. Cache records enter the table either by loading a changed file or by adding a
 * record, and a dump writes the table back. Many checks also read the captured log, since a bad
 * line is reported there and then skipped.
 */
#include "net/hostsfile.h"

#include <fcntl.h>
#include <sys/stat.h>

#include "net/ns.h"
#include "plat/test.h"
#include "support.h"

namespace {

using nstest::addr;
using nstest::sa;

class HostsFile : public nstest::Dir {};

// The check is lenient about empty items, a doubled dash and blanks around the word, but refuses a
// blank inside a value, a third bound and text after the closing bracket.
TEST_F(HostsFile, RangeSyntaxAcceptsWellFormedPatternsOnly) {
    qrn::ns_init_(&params);
    struct Row {
        const char *text;
        int ok;
        const char *message;
    } rows[] = {
        {"node[1-4]", 1, nullptr},
        {"node[1-3,7]", 1, nullptr},
        {"node[a-c]", 1, nullptr},
        {"  node[1]  ", 1, nullptr},
        {"node[1--3]", 1, nullptr},
        {"node[,1,,2]", 1, nullptr},
        {"node[1-3,a]", 0, "Cannot mix digital and alphabetical indices"},
        {"node[ab]", 0, "Alphabetical field can only be one letter"},
        {"node[1 0]", 0, "no white spaces between values is allowed"},
        {"node[]", 0, "contains NULL range specification"},
        {"[x]", 0, "does not contain a name"},
        {"node]1[2]", 0, "[] do not match in"},
        {"node[1]x", 0, "[] do not match in"},
        {"node[1-2-3]", 0, nullptr},
        {"node1", 0, "does not contain [, skip the syntax check."},
        {"", 0, nullptr},
    };
    for (const auto &r : rows) {
        // Cleared for each row, so a message has to come from the pattern at hand.
        nstest::logLines().clear();
        EXPECT_EQ(qrn::checkRangeSyntax(r.text), r.ok) << r.text;
        if (r.message) {
            EXPECT_TRUE(nstest::logged(r.message)) << r.text;
        }
    }
}

// 0 stands for a number, 1 for a single letter and -1 for neither. A trailing parenthesis is
// tolerated after a digit but not after a letter, and a star counts as a number.
TEST_F(HostsFile, RangeFieldKinds) {
    struct Row {
        const char *field;
        int kind;
    } rows[] = {{"5", 0}, {" 12 ", 0}, {"a", 1},    {"ab", -1}, {"1a", -1},
                {"", -1}, {"5)", 0},   {"1 0", -1}, {"*", 0},   {"a)", -1}};
    for (const auto &r : rows) EXPECT_EQ(qrn::chkRangeField(r.field), r.kind) << r.field;
}

// The number is read by value and reading stops at the first non-digit, so node05x is 5. The
// reversed range 5-0 holds node5 but not node4, and a word without brackets holds no name, not
// even its own.
TEST_F(HostsFile, HostInRange) {
    struct Row {
        const char *name;
        const char *pattern;
        int in;
    } rows[] = {
        {"node05x", "node[5]", 1},
        {"node3", "node[1-4]", 1},
        {"node6", "node[1-4,7]", 0},
        {"node7", "node[1-4,7]", 1},
        {"nodeb", "node[a-c]", 1},
        {"noded", "node[a-c]", 0},
        {"node", "node[1]", 0},
        {"node5", "node[5-0]", 1},
        {"node4", "node[5-0]", 0},
        {"  node2", "node[1-4]", 1},
        {"rack2", "node[1-4]", 0},
        {"node2", "node2", 0},
        // Looked-up names are lower case, so the prefix is compared ignoring case.
        {"NODE5", "node[5]", 1},
        {"node5", "Node[5]", 1},
        // Letters too: Node[A-C] holds nodeb.
        {"nodeb", "Node[A-C]", 1},
        {"NODEB", "node[a-c]", 1},
        {"noded", "Node[A-C]", 0},
        // Huge numbers saturate without wrapping or shrinking.
        {"node5000000000000", "node[1-99999999999999]", 1},
        {"node99999999999999999999", "node[1-4]", 0},
    };
    for (const auto &r : rows)
        EXPECT_EQ(qrn::isHostInRange(r.name, r.pattern), r.in) << r.name << " " << r.pattern;
}

// The buffer carries the position: empty asks for the first name, and each call replaces the
// previous name with the next until null. The limit of 20 makes a walk that does not end fail the
// comparison instead of hanging.
std::vector<std::string> enumerate(const char *pattern) {
    std::vector<std::string> out;
    char buf[64] = "";
    while (qrn::nextAlphaNumericRange(buf, sizeof buf, pattern) && out.size() < 20)
        out.push_back(buf);
    return out;
}

TEST_F(HostsFile, EnumeratesEveryNameOfAWord) {
    using V = std::vector<std::string>;
    EXPECT_EQ(enumerate("node[1-3,7]"), (V{"node1", "node2", "node3", "node7"}));
    EXPECT_EQ(enumerate("node[a-c]"), (V{"nodea", "nodeb", "nodec"}));
    // Numbers are written without padding, so the leading zero of 08 is lost.
    EXPECT_EQ(enumerate("node[08-10]"), (V{"node8", "node9", "node10"}));
    EXPECT_EQ(enumerate("web"), (V{"web"}));
    // node1 needs six bytes with its terminator, so five give null and not a shortened name.
    char small[5] = "";
    EXPECT_EQ(qrn::nextAlphaNumericRange(small, sizeof small, "node[1]"), nullptr);
}

// Returns true each time, and the walk then goes on to the next name.
bool collect(const char *name, void *arg) {
    static_cast<std::vector<std::string> *>(arg)->push_back(name);
    return true;
}

// The walk has to keep its place by item. Going by the last name alone, the second n5 would look
// like the first and lead to n1 again without end. The result is the number of names visited.
TEST_F(HostsFile, ItemWalkEndsOnOverlappingItems) {
    std::vector<std::string> names;
    EXPECT_EQ(qrn::ns_forEachRangeName_("n[5,1,5]", collect, &names), 3);
    EXPECT_EQ(names, (std::vector<std::string>{"n5", "n1", "n5"}));
}

TEST_F(HostsFile, ForwardLookupByRangeAliasAndExtension) {
    copyFixtureHosts();
    qrn::ns_init_(&params);
    addrinfo *ai = qrn::getAiFromQRNHostFileByName("node3");
    ASSERT_NE(ai, nullptr);
    EXPECT_EQ(nstest::texts(ai), "10.0.0.5");
    EXPECT_STREQ(ai->ai_canonname, "node1");
    EXPECT_EQ(ai->ai_family, AF_INET);
    EXPECT_EQ(ai->ai_addrlen, sizeof(sockaddr_in));
    // The chain belongs to the caller and is released with ns_freeAddrinfo_.
    qrn::ns_freeAddrinfo_(ai);

    // Matches the name web: case is ignored, and so is the domain part of the query.
    ai = qrn::getAiFromQRNHostFileByName("WEB.example.com");
    ASSERT_NE(ai, nullptr);
    EXPECT_EQ(nstest::texts(ai), "10.0.0.5");
    qrn::ns_freeAddrinfo_(ai);

    // The line whose official name is the host comes first.
    ai = qrn::getAiFromQRNHostFileByName("hostA");
    ASSERT_NE(ai, nullptr);
    EXPECT_EQ(nstest::texts(ai), "10.0.0.8 10.0.0.7");
    EXPECT_STREQ(ai->ai_canonname, "hostA");
    // Each node carries the official name of its own line, so one chain can hold different
    // canonical names.
    EXPECT_STREQ(ai->ai_next->ai_canonname, "other");
    qrn::ns_freeAddrinfo_(ai);

    nstest::logLines().clear();
    // A miss reads the file to its end and so meets the line with the malformed address, which is
    // logged without stopping the scan.
    EXPECT_EQ(qrn::getAiFromQRNHostFileByName("hostZ"), nullptr);
    EXPECT_TRUE(nstest::logged("sockaddr_pton() failed for <not-an-address>"));
    EXPECT_EQ(qrn::getAiFromQRNHostFileByName("node5"), nullptr);
    EXPECT_EQ(qrn::getAiFromQRNHostFileByName(""), nullptr);
}

TEST_F(HostsFile, LongLinesAreReadWhole) {
    // The wanted alias lies beyond 2000 characters, so it is found as part of this host only if
    // the line is not split or cut.
    std::string line = "10.0.0.30 first";
    while (line.size() < 2000) line += " alias" + std::to_string(line.size());
    line += " lastalias\n";
    write(conf + "/hosts", line);
    qrn::ns_init_(&params);
    addrinfo *ai = qrn::getAiFromQRNHostFileByName("lastalias");
    ASSERT_NE(ai, nullptr);
    EXPECT_STREQ(ai->ai_canonname, "first");
    qrn::ns_freeAddrinfo_(ai);
}

TEST_F(HostsFile, ReverseLookupMatchesMappedAddresses) {
    copyFixtureHosts();
    qrn::ns_init_(&params);
    char buf[64];
    auto a = addr("10.0.0.5");
    ASSERT_EQ(qrn::getNiFromQRNHostFileBySockaddr(sa(a), buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "node1");
    // An IPv4 address in its IPv6-mapped form has to match the plain IPv4 line.
    auto m = addr("::ffff:10.0.0.5");
    ASSERT_EQ(qrn::getNiFromQRNHostFileBySockaddr(sa(m), buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "node1");
    // Three bytes hold gw and its terminator exactly, the smallest buffer that must still succeed.
    char tiny[3];
    auto g = addr("10.0.0.20");
    ASSERT_EQ(qrn::getNiFromQRNHostFileBySockaddr(sa(g), tiny, sizeof tiny), 0);
    EXPECT_STREQ(tiny, "gw");
    auto none = addr("10.0.0.99");
    EXPECT_EQ(qrn::getNiFromQRNHostFileBySockaddr(sa(none), buf, sizeof buf), -1);
}

TEST_F(HostsFile, RefusedOpenLogsTheConnectionLimit) {
    copyFixtureHosts();
    qrn::ns_init_(&params);
    // Makes the open fail with this code. The lookup then finds nothing and logs two messages, one
    // for the code and one naming the path.
    plat::test::failNext("CreateFileA", plat::ERROR_REQ_NOT_ACCEP);
    EXPECT_EQ(qrn::getAiFromQRNHostFileByName("web"), nullptr);
    EXPECT_TRUE(
        nstest::logged("Cannnot accept any new connections. No more CALs.<" + conf + "/hosts>."));
    EXPECT_TRUE(nstest::logged("failed to open " + conf + "/hosts"));
}

class HostCacheFile : public nstest::Dir {
protected:
    // The same file as conf\..\reghostscache, the path the code builds, because conf lies directly
    // under root.
    std::string cachePath() { return root + "/reghostscache"; }
    // An unknown name gives an empty string. The text is a copy, so the chain can be freed before
    // returning.
    std::string lookup(const char *name) {
        addrinfo *ai = qrn::getAddrFromRegHostsCacheFilebyName(name);
        std::string t = nstest::texts(ai);
        if (ai) qrn::ns_freeAddrinfo_(ai);
        return t;
    }
    // The table's name of an address, or "-" for none.
    std::string owner(const char *address) {
        char buf[32];
        auto a = addr(address);
        return qrn::getNiFromRegHostsCacheFileBySockaddr(sa(a), buf, sizeof buf) == 0 ? buf : "-";
    }
};

TEST_F(HostCacheFile, PathIsBesideTheHostsDirectory) {
    qrn::ns_init_(&params);
    ASSERT_NE(qrn::getRegHostsCacheFileName(), nullptr);
    EXPECT_EQ(std::string(qrn::getRegHostsCacheFileName()), conf + "\\..\\reghostscache");
}

TEST_F(HostCacheFile, AnAddressBelongsToOneHost) {
    // hostB comes later and takes the address over, which leaves hostA with none. Blanks and tabs
    // both separate fields, and a name without an address is logged and passed over.
    write(cachePath(), "hostA 10.1.1.1\n# comment\nhostB\t10.1.1.1\nlonely\n");
    qrn::ns_init_(&params);
    // This call is what loads the file; 1 means it was read.
    EXPECT_EQ(qrn::setLastModifiedTime4RegHostsCache(qrn::getRegHostsCacheFileName()), 1);
    EXPECT_EQ(lookup("hosta"), "");
    EXPECT_EQ(lookup("hostb"), "10.1.1.1");
    EXPECT_TRUE(nstest::logged("Bad record at line for host <lonely>, ignored"));
    EXPECT_EQ(owner("10.1.1.1"), "hostb");
}

TEST_F(HostCacheFile, TwoAddressEntriesNeedTheirSecondAddress) {
    qrn::ns_init_(&params);
    // The result is 0 when the table changed, 1 when the record was there already and -1 when it
    // was refused.
    EXPECT_EQ(qrn::addRegHostsCacheRecord("hostC", "10.2.2.2", "10.3.3.3"), 0);
    EXPECT_EQ(qrn::addRegHostsCacheRecord("hostD", "10.4.4.4", nullptr), 0);
    // Leaving out the second address is accepted here because the first one is unchanged.
    EXPECT_EQ(qrn::addRegHostsCacheRecord("hostC", "10.2.2.2", nullptr), 1);
    // Refused: and the refusal leaves hostD's record alone.
    EXPECT_EQ(qrn::addRegHostsCacheRecord("hostC", "10.4.4.4", nullptr), -1);
    EXPECT_EQ(lookup("hostc"), "10.2.2.2");
    EXPECT_EQ(lookup("hostd"), "10.4.4.4");
    EXPECT_EQ(qrn::addRegHostsCacheRecord("hostC", "10.4.4.4", "10.3.3.3"), 0);
    EXPECT_EQ(lookup("hostc"), "10.4.4.4");
    EXPECT_EQ(lookup("hostd"), "");
    EXPECT_EQ(owner("10.4.4.4"), "hostc");
    EXPECT_EQ(owner("10.2.2.2"), "-");
    // An address holding a field separator would not read back as written.
    EXPECT_EQ(qrn::addRegHostsCacheRecord("hostF", "10.6.6.6\t10.7.7.7", nullptr), -1);
    EXPECT_EQ(qrn::addRegHostsCacheRecord("hostF", "10.6.6.6", "10.7.7.7 x"), -1);
}

TEST_F(HostCacheFile, ReloadsOnlyANewerFile) {
    write(cachePath(), "hostA 10.1.1.1\n");
    qrn::ns_init_(&params);
    const char *path = qrn::getRegHostsCacheFileName();
    EXPECT_EQ(qrn::setLastModifiedTime4RegHostsCache(path), 1);
    EXPECT_EQ(qrn::setLastModifiedTime4RegHostsCache(path), 0);
    write(cachePath(), "hostE 10.5.5.5\n");
    struct stat st {};
    ASSERT_EQ(stat(cachePath().c_str(), &st), 0);
    // Moves the modification time ten seconds ahead, so the file counts as newer however quickly
    // the test runs.
    timespec times[2] = {{st.st_mtime + 10, 0}, {st.st_mtime + 10, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, cachePath().c_str(), times, 0), 0);
    EXPECT_EQ(qrn::setLastModifiedTime4RegHostsCache(path), 1);
    EXPECT_EQ(lookup("hoste"), "10.5.5.5");
    EXPECT_EQ(lookup("hosta"), "10.1.1.1");  // loading only adds
}

// Rewrites within one second are new files too: the whole modification time and the size count.
TEST_F(HostCacheFile, ReloadsARewriteWithinTheSameSecond) {
    struct Case {
        const char *name;
        const char *text;
        long nsec;
    };
    // Each case changes one property. The first text has the same 15 bytes as the original and
    // differs by half a second; the second has the same time but 16 bytes.
    for (const Case &c : {Case{"laterInTheSecond", "hostG 10.7.7.7\n", 500000000},
                          Case{"sameTimeOtherSize", "hostGG 10.8.8.8\n", 0}}) {
        SCOPED_TRACE(c.name);
        write(cachePath(), "hostF 10.6.6.6\n");
        timespec first[2] = {{1700000000, 0}, {1700000000, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, cachePath().c_str(), first, 0), 0);
        qrn::ns_init_(&params);
        const char *path = qrn::getRegHostsCacheFileName();
        // Just records the first version as seen; the next line proves that it is then taken as
        // unchanged.
        qrn::setLastModifiedTime4RegHostsCache(path);
        EXPECT_EQ(qrn::setLastModifiedTime4RegHostsCache(path), 0);
        write(cachePath(), c.text);
        timespec again[2] = {{1700000000, c.nsec}, {1700000000, c.nsec}};
        ASSERT_EQ(utimensat(AT_FDCWD, cachePath().c_str(), again, 0), 0);
        EXPECT_EQ(qrn::setLastModifiedTime4RegHostsCache(path), 1);
        EXPECT_EQ(qrn::setLastModifiedTime4RegHostsCache(path), 0);
    }
    EXPECT_EQ(lookup("hostgg"), "10.8.8.8");
}

TEST_F(HostCacheFile, DumpIsByteExactWithMode0644) {
    qrn::ns_init_(&params);
    // This mask would cut a newly created file to 0600, so 0644 below shows that the dump sets the
    // mode itself.
    umask(077);
    ASSERT_EQ(qrn::addRegHostsCacheRecord("HostC", "10.2.2.2", "10.3.3.3"), 0);
    ASSERT_EQ(qrn::dumpRegHostsCacheFile(), 0);
    // Names are stored in lower case and fields are written with tabs, whatever was passed in.
    EXPECT_EQ(read(cachePath()), "hostc\t10.2.2.2\t10.3.3.3\n");
    struct stat st {};
    ASSERT_EQ(stat(cachePath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(HostCacheFile, DumpRoundTripsAndReplacesALinkInsteadOfFollowingIt) {
    qrn::ns_init_(&params);
    std::string victim = root + "/victim";
    write(victim, "keep\n");
    // The cache path is now a link to another file, so a dump that opened the path for writing
    // would overwrite that file.
    ASSERT_EQ(symlink(victim.c_str(), cachePath().c_str()), 0);
    ASSERT_EQ(qrn::addRegHostsCacheRecord("h1", "10.0.0.1", nullptr), 0);
    ASSERT_EQ(qrn::addRegHostsCacheRecord("h2", "10.0.0.2", "10.0.0.3"), 0);
    ASSERT_EQ(qrn::dumpRegHostsCacheFile(), 0);
    EXPECT_EQ(read(victim), "keep\n");
    struct stat st {};
    // lstat looks at the path itself; stat would follow a link and report a regular file either
    // way.
    ASSERT_EQ(lstat(cachePath().c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    std::string dumped = read(cachePath());
    // The order of the records is not fixed, so each line is searched for, and the total size
    // rules out anything extra.
    EXPECT_NE(dumped.find("h1\t10.0.0.1\n"), std::string::npos);
    EXPECT_NE(dumped.find("h2\t10.0.0.2\t10.0.0.3\n"), std::string::npos);
    EXPECT_EQ(dumped.size(), std::string("h1\t10.0.0.1\nh2\t10.0.0.2\t10.0.0.3\n").size());
}

TEST_F(HostCacheFile, NoPathMeansNothingToDump) {
    // Without a hosts directory and a cluster name there is no place for the file: the path is
    // null, a dump fails with -1 and a load reports 0, nothing read.
    params.hostsDirectory = nullptr;
    qrn::ns_init_(&params);
    EXPECT_EQ(qrn::getRegHostsCacheFileName(), nullptr);
    EXPECT_EQ(qrn::dumpRegHostsCacheFile(), -1);
    EXPECT_EQ(qrn::setLastModifiedTime4RegHostsCache(nullptr), 0);
}

TEST_F(HostCacheFile, ClusterNameWithPathSeparatorsCountsAsUnset) {
    std::string shared = root + "/shared";
    ASSERT_EQ(mkdir(shared.c_str(), 0755), 0);
    params.sharedDirectory = shared.c_str();
    // With no hosts directory, the path has to be built from the shared directory and the cluster
    // name.
    params.hostsDirectory = nullptr;
    qrn::ns_init_(&params);
    // The setter itself returns 0; the name is turned down when the path is built, so it cannot
    // lead outside the shared directory.
    EXPECT_EQ(qrn::ns_setClusterName_("../../etc"), 0);
    EXPECT_EQ(qrn::getRegHostsCacheFileName(), nullptr);
    qrn::ns_setClusterName_("prod");
    ASSERT_NE(qrn::getRegHostsCacheFileName(), nullptr);
    EXPECT_EQ(std::string(qrn::getRegHostsCacheFileName()), shared + "\\prod\\tav\\reghostscache");
}

}  // namespace
