// Live-reconfiguration requests over a fed configuration file. The input is a configuration file,
// a line "%%", then one request per line: "action type identity key=value ...". The file is read
// with the conditional reader and fed to the library, and each request is applied as the host
// applies it. Every copy the library writes must read again with the conditional reader, and
// must hold what the model holds. The scratch directory is removed at exit.
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/condconf.h"
#include "base/list.h"
#include "conf/live.h"
#include "fuzz/scratch.h"
#include "net/ns.h"
#include "plat/resolver.h"
#include "plat/testkit/resolver.h"

namespace {

// Loads a configuration file into the live-reconfiguration model, applies the request lines one at
// a time, and after each one compares the copy on disk with the model. The name service and the
// scratch paths are set up once per process, while the working directory, the hooks and the model
// are built anew for each input. The hooks must be registered and the file fed before the first
// request, and the model is torn down before the parsed tree is freed.
std::string g_root, g_conf, g_work;
std::string g_pathBuf;

// The nftw walk uses FTW_DEPTH, so a directory is visited after its contents and is already empty
// when it is removed here. A nonzero result ends the walk.
int removeOne(const char *path, const struct stat *, int, struct FTW *) {
    return ::remove(path);
}

void lockFn() {}
void unlockFn() {}
// The result points into g_pathBuf, so it holds only until the next call with a name.
const char *pathFn(const char *name) {
    if (name == nullptr) return nullptr;
    g_pathBuf = g_conf + "/" + name;
    return g_pathBuf.c_str();
}
// Numbers names upward, lim001, lim002 and so on. A nonzero reset restarts the count before the
// increment, so that same call already yields lim001.
int limitName(const char *, int reset, char *name) {
    static int n = 0;
    if (reset) n = 0;
    std::snprintf(name, qrn::LIC_NAME_MAX, "lim%03d", ++n);
    return 0;
}
int histWriter(const qrn::LiveConfReq *, const char *, time_t, const char *,
               const qrn::LiC_histEntry *, int, int) {
    return 0;
}

// A file that cannot be opened reads as an empty string, the same as an empty file.
std::string readAll(const std::string &path) {
    std::string out;
    FILE *fp = std::fopen(path.c_str(), "rb");
    if (fp == nullptr) return out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, fp)) > 0) out.append(buf, n);
    std::fclose(fp);
    return out;
}

void writeAll(const std::string &path, const std::string &text) {
    FILE *fp = std::fopen(path.c_str(), "wb");
    if (fp == nullptr) return;
    std::fwrite(text.data(), 1, text.size(), fp);
    std::fclose(fp);
}

// The record and both strings are heap allocated and handed to the registry, not freed here. File
// id 1 is the id that the line list and the fed tree also use.
void addType(int type, const char *section) {
    auto *c = static_cast<qrn::LiC_objectConf *>(std::calloc(1, sizeof(qrn::LiC_objectConf)));
    c->objectType = type;
    c->sectionName = strdup(section);
    c->fileId = 1;
    c->fileName = strdup("fuzz.conf");
    qrn::LiC_registerObjectConf(c);
}

// Splits a text at blanks.
std::vector<std::string> words(const std::string &line) {
    std::vector<std::string> out;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && line[i] == ' ') ++i;
        size_t start = i;
        while (i < line.size() && line[i] != ' ') ++i;
        // Trailing blanks leave i equal to start, so no empty word is stored. Only spaces
        // separate; a tab stays inside its word.
        if (i > start) out.push_back(line.substr(start, i - start));
    }
    return out;
}

// Turns a line such as "1 5 q1 A=3 B" into action 1, type 5, identity q1, key A with value 3 and
// key B with a null value. Lines of fewer than three words are ignored.
void applyRequest(const std::string &line, int seq) {
    std::vector<std::string> w = words(line);
    if (w.size() < 3) return;
    // The remainder keeps the sign, so the range is -7 to 7: "13" gives 5 and "-3" gives -3.
    int action = std::atoi(w[0].c_str()) % 8;
    int type = std::atoi(w[1].c_str()) % 8;
    std::vector<std::string> keyText, valueText;
    std::vector<bool> hasValue;
    for (size_t i = 3; i < w.size() && keyText.size() < 16; ++i) {
        // Only the first equals sign splits: "A=b=c" has the value "b=c", and "A=" has an empty
        // value, not a null one.
        size_t eq = w[i].find('=');
        keyText.push_back(w[i].substr(0, eq));
        hasValue.push_back(eq != std::string::npos);
        valueText.push_back(eq == std::string::npos ? "" : w[i].substr(eq + 1));
    }
    std::vector<qrn::LiC_keyValue> keys;
    // The entries point into the strings of keyText and valueText, so they are taken only after
    // both vectors have stopped growing; a reallocation would move the strings.
    for (size_t i = 0; i < keyText.size(); ++i)
        keys.push_back({keyText[i].data(), hasValue[i] ? valueText[i].data() : nullptr, 0});
    // A null key marks the end of the list.
    keys.push_back({nullptr, nullptr, 0});
    std::string identity = w[2], kv = line, comments;
    qrn::LiveConfReq req = {action, type, identity.data(), kv.data(), comments.data(), seq};
    if (qrn::LiC_recordReq(&req) == nullptr) return;
    qrn::LiC_confMappingReq(keys.data(), &req, 0, 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    static bool once = [] {
        plat::test::installFakeResolver();
        g_root = qrnfuzz::scratchDir("livereq");  // removed with its contents at exit
        g_conf = g_root + "/conf";
        g_work = g_root + "/work";
        ::mkdir(g_conf.c_str(), 0755);
        static qrn::nsParams params{};
        params.hostsDirectory = "/nonexistent";
        qrn::ns_init_(&params);
        qrn::ns_setNoLookup_();
        return true;
    }();
    (void)once;
    std::string input(reinterpret_cast<const char *>(data), size);
    // The model text is compared as a C string, which a NUL would cut short.
    if (input.find('\0') != std::string::npos) return 0;
    size_t split = input.find("\n%%\n");
    // The file part keeps its final newline and the requests start after the four separator
    // characters. With "A\n%%\n1 2 x" split is 1, the file is "A\n" and the requests begin at
    // offset 5.
    std::string file = split == std::string::npos ? input : input.substr(0, split + 1);
    std::string reqs = split == std::string::npos ? "" : input.substr(split + 4);

    // A fresh working directory per input.
    ::nftw(g_work.c_str(), removeOne, 16, FTW_DEPTH | FTW_PHYS);
    std::string source = g_conf + "/fuzz.conf";
    writeAll(source, file);
    qrn::ConfCondFile *tree = qrn::qn_getconf(source.c_str());
    if (tree == nullptr) return 0;
    qrn::LiC_confMappingInit((g_work + "/live").c_str(), "mqd");
    qrn::LiC_registerLockFuncs(lockFn, unlockFn);
    qrn::LiC_registerPathFunc(pathFn);
    qrn::LiC_registerLimitNameFunc(limitName);
    qrn::LiC_registerHistWriter(histWriter);
    qrn::LiC_registerLineList(1, qrn::listCreate("fuzz"));
    addType(0, "User");
    addType(1, "UserGroup");
    addType(2, "Host");
    addType(3, "HostGroup");
    addType(5, "Queue");
    addType(6, "Limit");
    qrn::LiC_feedConfTree(1, tree, tree->handle->root, 1);
    qrn::LiC_createAllControlSums();
    qrn::LiC_initHistRecords("history");

    std::string written = g_work + "/live/fuzz.conf";
    size_t start = 0;
    // Empty or short lines count towards the 32 as well.
    for (int seq = 0; start < reqs.size() && seq < 32; ++seq) {
        size_t end = reqs.find('\n', start);
        if (end == std::string::npos) end = reqs.size();
        applyRequest(reqs.substr(start, end - start), seq);
        start = end + 1;
        // A copy the library wrote is a configuration file like any other.
        struct stat st;
        // No copy exists until a request makes the library write one. After that it is checked
        // after every request, so a mismatch shows up at the first request that causes it.
        if (::stat(written.c_str(), &st) == 0) {
            qrn::ConfCondFile *again = qrn::qn_getconf(written.c_str());
            if (again == nullptr) __builtin_trap();
            qrn::qn_freeconf(again);
            qrn::LiC_lineListReg *reg = qrn::LiC_getLineListReg(1);
            if (reg != nullptr && !reg->incomplete) {
                char *model = qrn::LiC_lineListText(reg->lineList);
                std::string back = readAll(written);
                if (reg->crlf) {  // the model keeps the lines without their CR
                    std::string plain;
                    // Drops a CR only when an LF follows: "a\r\nb\rc" becomes "a\nb\rc".
                    for (size_t i = 0; i < back.size(); ++i)
                        if (!(back[i] == '\r' && i + 1 < back.size() && back[i + 1] == '\n'))
                            plain += back[i];
                    back = plain;
                }
                if (model != nullptr && back != model) __builtin_trap();
                std::free(model);
            }
        }
    }
    qrn::LiC_cleanup();
    qrn::LiC_freeHistRecords();
    qrn::qn_freeconf(tree);
    return 0;
}
