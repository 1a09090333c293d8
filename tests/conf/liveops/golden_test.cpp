// Operations on live configuration files, one golden case per directory of data/:
//   in/    the source files (users.conf, hosts.conf, queues.conf)
//   req    the requests and what they must give
//   out/   the expected working copies and the expected "history" text
// A file of in/ without a counterpart in out/ must not be written. Every written copy is also
// read back with the section reader, and the "expect" and "gone" lines of req are checked on
// what it reads.
//
// req lines:
//   req <action> <object type> <identity> <state> <section kind: V, H or ->
//   key <KEY> [value]          a row of the request before it ("key K" alone: an empty value)
//   rc <n>                     what LiC_confMappingReq gives for the request before it (else 0)
//   flag <n>                   the persist fail flag at the end (else 0)
//   message <text>             the persist fail message at the end, "\n" written as \n
//   expect <section> <NAMEKEY>=<name> <KEY> [value]
//   gone <section> <NAMEKEY>=<name>
//
// LIVEOPS_REGEN=1 writes the outputs of a run into out/ instead of comparing them.
#include <dirent.h>
#include <strings.h>

#include <algorithm>
#include <set>

#include "../live/harness.h"
#include "base/confread.h"
#include "base/section.h"

namespace {

using namespace livetest;

std::string caseDir(const std::string &name) {
    return std::string(QRN_SOURCE_DIR) + "/tests/conf/liveops/data/" + name;
}

// The strings live here because req holds only raw char pointers. The test points req at them just
// before the call, when the vector of requests no longer grows, so no copy or move can leave a
// pointer behind.
struct Request {
    LiveConfReq req{};
    int state = 1;
    // 0 when the req line has "-", otherwise the character code of the letter, 'V' or 'H'.
    int kind = 0;
    int rc = 0;
    std::vector<std::string> keys, values;
    std::string identity;
};

struct Expect {
    bool gone = false;
    std::string section, nameKey, name, key, value;
};

struct Case {
    std::vector<Request> requests;
    int flag = 0;
    std::string message;
    bool haveMessage = false;
    std::vector<Expect> expects;
};

// Drops the blanks between the last word read and the value, but keeps blanks inside and at the
// end of it. A line with nothing more gives an empty string, which is how "key K" alone gets its
// empty value.
std::string rest(std::istringstream &in) {
    std::string r;
    std::getline(in, r);
    size_t b = r.find_first_not_of(' ');
    return b == std::string::npos ? "" : r.substr(b);
}

// The "key" and "rc" lines go to the request added last, so they must stand below a "req" line.
// The others belong to the whole case and may stand anywhere; of several "flag" or "message" lines
// the last one counts.
Case parseCase(const std::string &text) {
    Case c;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream in(line);
        std::string word;
        in >> word;
        if (word == "req") {
            Request r;
            std::string kind;
            in >> r.req.action >> r.req.objectType >> r.identity >> r.state >> kind;
            r.kind = kind == "-" ? 0 : kind[0];
            c.requests.push_back(r);
        } else if (word == "key") {
            std::string k;
            in >> k;
            c.requests.back().keys.push_back(k);
            c.requests.back().values.push_back(rest(in));
        } else if (word == "rc") {
            in >> c.requests.back().rc;
        } else if (word == "flag") {
            in >> c.flag;
        } else if (word == "message") {
            std::string m = rest(in);
            // The search starts again from the front after each replacement. It ends because every
            // step turns two characters into one and a newline can't complete a new match by
            // itself.
            for (size_t p; (p = m.find("\\n")) != std::string::npos;) m.replace(p, 2, "\n");
            c.message = m;
            // Tells a case without a "message" line, where the text is not checked, from one whose
            // "message" line is empty and so demands an empty text.
            c.haveMessage = true;
        } else if (word == "expect" || word == "gone") {
            Expect e;
            e.gone = word == "gone";
            std::string nk;
            in >> e.section >> nk;
            // Splits at the first '=': "GROUP_NAME=g1" gives the key GROUP_NAME and the name g1,
            // and a name may hold further '=' signs.
            e.nameKey = nk.substr(0, nk.find('='));
            e.name = nk.substr(nk.find('=') + 1);
            if (!e.gone) {
                in >> e.key;
                e.value = rest(in);
            }
            c.expects.push_back(e);
        } else {
            // Marks the test as failed but goes on parsing, so one run reports every unknown line.
            ADD_FAILURE() << "unknown req line: " << line;
        }
    }
    return c;
}

// Entries that start with a dot are left out, which covers "." and "..". readdir promises no
// order, so the names are sorted to keep the order of files and cases the same on each run. A
// directory that can't be opened gives an empty list.
std::vector<std::string> listDir(const std::string &dir) {
    std::vector<std::string> names;
    if (DIR *d = ::opendir(dir.c_str())) {
        while (dirent *e = ::readdir(d))
            if (e->d_name[0] != '.') names.push_back(e->d_name);
        ::closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// What the section reader makes of a file: one record per horizontal section or vertical row.
struct Record {
    std::string section;
    std::map<std::string, std::string> values;
};

// Reads a file in two passes. The first collects possible keywords from the raw text, because
// readHvalues needs its table filled before it starts; the second walks the sections with the
// reader's own functions. The first body line decides the kind of section: with an '=' it is
// horizontal, otherwise it is the column header of a vertical one.
std::vector<Record> reread(const std::string &path) {
    std::vector<Record> out;
    std::string text = readFile(path);
    // The keys of horizontal sections, for the reader's keyword table.
    std::set<std::string> hkeys;
    std::istringstream ls(text);
    for (std::string l; std::getline(ls, l);) {
        size_t b = l.find_first_not_of(" \t");
        size_t eq = l.find('=');
        if (b == std::string::npos || eq == std::string::npos || l[b] == '#') continue;
        // For "  USERS = g1" the name starts at 2 and the '=' is at 8, which cuts out "USERS " and
        // leaves USERS once the trailing blank is gone.
        std::string k = l.substr(b, eq - b);
        k.erase(k.find_last_not_of(" \t") + 1);
        // Text with a blank or a bracket before the '=' comes from a vertical row such as "node01
        // (mem2=64)" and is no keyword.
        if (!k.empty() && k.find_first_of(" \t(") == std::string::npos) hkeys.insert(k);
    }
    FILE *fp = std::fopen(path.c_str(), "r");
    if (fp == nullptr) {
        ADD_FAILURE() << "cannot open " << path;
        return out;
    }
    int n = 0;
    while (char *begin = findBeginLine(fp, &n)) {
        std::istringstream bw(begin);
        std::string w, section;
        bw >> w >> section;
        char *line = getNextLogicalLine(fp, &n, 1);
        // The file ended right after the Begin line, so there is nothing more to walk.
        if (line == nullptr) {
            ADD_FAILURE() << path << ": section " << section << " has no body";
            break;
        }
        if (std::strchr(line, '=')) {
            // The table entries point into these strings, so names must outlive keys and must not
            // change once the table is built. The entry with a null name ends the table.
            std::vector<std::string> names(hkeys.begin(), hkeys.end());
            std::vector<SectionKey> keys;
            for (auto &k : names) keys.push_back({k.c_str(), nullptr, -1});
            keys.push_back({nullptr, nullptr, -1});
            // The first body line has already been taken from the file, so it is handed over
            // together with fp, from which the reader gets the rest of the section.
            EXPECT_EQ(readHvalues(keys.data(), line, fp, path.c_str(), &n, 0, section.c_str()), 0)
                << path << " " << section;
            Record r{section, {}};
            for (auto &k : keys)
                if (k.name && k.value) {
                    // The table holds the keywords of the whole file, and those this section does
                    // not set keep a null value and stay out of the record. The values set by the
                    // reader are freed here after the copy.
                    r.values[k.name] = k.value;
                    std::free(k.value);
                }
            out.push_back(r);
            continue;
        }
        // The header is copied because the next call for a logical line comes while the column
        // names are still in use.
        std::string header = line;
        // A comment behind the column names would otherwise turn into extra columns.
        std::istringstream hw(header.substr(0, header.find('#')));
        std::vector<std::string> names;
        for (std::string t; hw >> t;) names.push_back(t);
        std::vector<SectionKey> keys;
        for (auto &k : names) keys.push_back({k.c_str(), nullptr, -1});
        keys.push_back({nullptr, nullptr, -1});
        EXPECT_EQ(matchSectionColumns(keys.data(), header.data(), 0), 1) << path << " " << header;
        while (char *row = getNextLogicalLine(fp, &n, 1)) {
            if (checkSectionEnd(row, path.c_str(), &n, section.c_str())) break;
            // Kept for the failure message, as fillRowValues gets the row as a writable buffer.
            std::string rowText = row;
            if (fillRowValues(keys.data(), row) != 0) {
                ADD_FAILURE() << path << ": row does not read: " << rowText;
                continue;
            }
            Record r{section, {}};
            // Unlike a horizontal section, a row records every column, with an empty string for a
            // null value, so an "expect" line with an empty value can be met here.
            for (auto &k : keys)
                if (k.name) r.values[k.name] = k.value ? k.value : "";
            out.push_back(r);
        }
        for (auto &k : keys) std::free(k.value);
    }
    std::fclose(fp);
    return out;
}

// Gives the unified difference of two texts for a failure message, empty when they are equal.
// mkstemp writes the final names into a and b, so these must be writable arrays; its descriptors
// are closed at once because the files are then written by name. The "2>&1" brings an error of
// diff itself into the message.
std::string diff(const std::string &want, const std::string &got) {
    char a[] = "/tmp/liveops.want.XXXXXX", b[] = "/tmp/liveops.got.XXXXXX";
    int fa = ::mkstemp(a), fb = ::mkstemp(b);
    ::close(fa);
    ::close(fb);
    writeFile(a, want);
    writeFile(b, got);
    std::string cmd = std::string("diff -u ") + a + " " + b + " 2>&1";
    std::string out;
    if (FILE *p = ::popen(cmd.c_str(), "r")) {
        char buf[4096];
        size_t k;
        while ((k = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, k);
        ::pclose(p);
    }
    ::unlink(a);
    ::unlink(b);
    return out;
}

// The object types of each file the cases use.
const std::map<std::string, std::pair<int, std::vector<std::pair<int, const char *>>>> kFiles = {
    {"users.conf", {1, {{0, "User"}, {1, "UserGroup"}}}},
    {"hosts.conf", {2, {{2, "Host"}, {3, "HostGroup"}}}},
    {"queues.conf", {3, {{5, "Queue"}, {6, "Limit"}}}},
};

// The parameter is the name of a directory below data/.
class Golden : public Live, public ::testing::WithParamInterface<const char *> {};

// Loads the files of in/, applies the requests in order and then checks, in turn, the fail flag
// and message, the sources, the working copies, the history and the values read back. With
// regeneration on, the comparisons of copies and history become writes.
TEST_P(Golden, Case) {
    std::string dir = caseDir(GetParam());
    bool regen = std::getenv("LIVEOPS_REGEN") != nullptr;
    Case c = parseCase(readFile(dir + "/req"));
    // A case without requests would pass while testing nothing.
    ASSERT_FALSE(c.requests.empty());
    std::vector<FileSpec> files;
    std::vector<ObjSpec> objs;
    std::map<std::string, std::string> inputs;
    for (const std::string &name : listDir(dir + "/in")) {
        auto f = kFiles.find(name);
        ASSERT_NE(f, kFiles.end()) << name;
        // The text is kept to prove later that the source is unchanged and that the backup equals
        // it.
        inputs[name] = readFile(dir + "/in/" + name);
        files.push_back({f->second.first, name, inputs[name]});
        for (auto &o : f->second.second) objs.push_back({o.first, o.second, f->second.first});
    }
    ASSERT_EQ(setUp(files, objs), 0);
    authRecord a{};
    std::snprintf(a.user, sizeof a.user, "%s", "admin");
    LiC_setReqUser(&a);
    LiC_setHistTag("zcfg");
    bool groupOpen = false;
    int seq = 0;
    for (Request &r : c.requests) {
        std::vector<LiC_keyValue> keys;
        std::string kvText;
        for (size_t i = 0; i < r.keys.size(); ++i) {
            keys.push_back({r.keys[i].data(), r.values[i].data(), 0});
            // Joins the rows for the request record: A with value 1 and B with an empty value give
            // "A=1;B=".
            if (!kvText.empty()) kvText += ";";
            kvText += r.keys[i] + "=" + r.values[i];
        }
        keys.push_back({nullptr, nullptr, 0});
        r.req.identity = r.identity.data();
        r.req.keyValue = kvText.data();
        r.req.comments = const_cast<char *>("");
        r.req.seqNum = ++seq;
        // A request opens a history record unless it continues a group (state 0 before it) or
        // is applied without history.
        if (!groupOpen && r.state != -1) {
            ASSERT_NE(LiC_recordReq(&r.req), nullptr);
        }
        // With the states 0, 0, 1 only the first request opens a record. The flag is still true
        // when the second and third arrive, and false again after the third, so a fourth would
        // open its own.
        groupOpen = r.state == 0;
        // The times are fixed at 1000, 2000 and so on, since the history text is compared exactly
        // and must not depend on the clock.
        LiC_setReqTime(1000 * seq);
        EXPECT_EQ(LiC_confMappingReq(keys.data(), &r.req, r.kind, r.state), r.rc)
            << "request " << seq << " " << r.identity;
    }
    EXPECT_EQ(LiC_getPersistFailFlag(), c.flag);
    if (c.haveMessage) {
        EXPECT_EQ(std::string(LiC_getPersistFailMsg()), c.message);
    }
    // The host's counter must be back at zero and must have peaked at exactly one, so a nested
    // entry fails the case just as no entry at all does.
    EXPECT_EQ(host.depth, 0);
    EXPECT_EQ(host.maxDepth, 1);
    for (auto &[name, text] : inputs) {
        std::string w = host.workDir + "/" + name;
        std::string want = dir + "/out/" + name;
        EXPECT_EQ(readFile(host.confDir + "/" + name), text) << "source changed: " << name;
        if (regen) {
            // A file that this run did not write loses its old expected copy, because the presence
            // of a copy in out/ is what demands a write when comparing.
            if (exists(w)) {
                ::mkdir((dir + "/out").c_str(), 0755);
                writeFile(want, readFile(w));
            } else {
                ::unlink(want.c_str());
            }
            continue;
        }
        if (!exists(want)) {
            EXPECT_FALSE(exists(w)) << name << " must not be written";
            continue;
        }
        ASSERT_TRUE(exists(w)) << name << " was not written";
        std::string got = readFile(w), expected = readFile(want);
        EXPECT_EQ(got, expected) << name << ":\n" << diff(expected, got);
        // The backup must equal the text from before the first request, even when several requests
        // changed the file.
        EXPECT_EQ(readFile(w + ".bak"), text) << name << ".bak";
    }
    std::string hist = dir + "/out/history";
    if (regen) {
        if (!host.history.empty()) {
            ::mkdir((dir + "/out").c_str(), 0755);
            writeFile(hist, host.history);
        }
        // Regeneration ends here, so the "expect" and "gone" lines are checked only in a comparing
        // run.
        return;
    }
    // Without a history file in out/ the run must have recorded nothing.
    EXPECT_EQ(host.history, exists(hist) ? readFile(hist) : "")
        << diff(readFile(hist), host.history);
    // The independent reading of every written copy.
    std::vector<Record> records;
    for (auto &[name, text] : inputs) {
        if (!exists(host.workDir + "/" + name)) continue;
        auto r = reread(host.workDir + "/" + name);
        records.insert(records.end(), r.begin(), r.end());
    }
    for (const Expect &e : c.expects) {
        const Record *found = nullptr;
        // The loop does not stop at a match, so the last matching record wins. Section names are
        // compared without case, names exactly, and a record that lacks the name column can't
        // match.
        for (const Record &r : records) {
            auto it = r.values.find(e.nameKey);
            if (::strcasecmp(r.section.c_str(), e.section.c_str()) == 0 && it != r.values.end() &&
                it->second == e.name)
                found = &r;
        }
        if (e.gone) {
            EXPECT_EQ(found, nullptr) << e.section << " " << e.name << " is still there";
            continue;
        }
        ASSERT_NE(found, nullptr) << e.section << " " << e.name << " not read back";
        auto it = found->values.find(e.key);
        // A keyword that a horizontal section does not set is missing from its record and fails
        // here instead of passing as an empty value.
        ASSERT_NE(it, found->values.end()) << e.name << " has no " << e.key;
        EXPECT_EQ(it->second, e.value) << e.section << " " << e.name << " " << e.key;
    }
}

std::vector<const char *> caseNames() {
    // Static, because the test parameters are bare pointers into these strings and are used long
    // after this function returns.
    static std::vector<std::string> names = listDir(caseDir(""));
    std::vector<const char *> out;
    for (auto &n : names) out.push_back(n.c_str());
    return out;
}

INSTANTIATE_TEST_SUITE_P(Live, Golden, ::testing::ValuesIn(caseNames()),
                         [](const ::testing::TestParamInfo<const char *> &i) {
                             std::string n = i.param;
                             // GoogleTest allows only letters, digits and underscores in a test
                             // name, so "add-user" becomes "add_user". Two directories that differ
                             // only in such characters would get the same name. The cast is needed
                             // because isalnum is undefined for negative char values.
                             for (char &ch : n)
                                 if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             return n;
                         });

}  // namespace
