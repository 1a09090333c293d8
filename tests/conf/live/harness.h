// A small fake host for the live-reconfiguration library: temporary configuration and working
// directories, callbacks that count the lock depth, name nameless Limit rows "limNNN" and write
// every history record as text, and the set-up in the host's calling order.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "base/condconf.h"
#include "base/list.h"
#include "base/log.h"
#include "conf/live.h"
#include "net/ns.h"
#include "plat/resolver.h"
#include "plat/testkit/resolver.h"
#include "tests/support/files.h"

namespace livetest {

using namespace qrn;

struct Host {
    std::string confDir, workDir;
    int depth = 0, maxDepth = 0, locks = 0, unlocks = 0;
    int limitCount = 0;
    bool writerFails = false;
    std::string history;  // every record the writer was given
    int writes = 0;
    std::string pathBuf;
};

inline Host *g_host = nullptr;

inline void hostLock() {
    ++g_host->locks;
    if (++g_host->depth > g_host->maxDepth) g_host->maxDepth = g_host->depth;
}
inline void hostUnlock() {
    ++g_host->unlocks;
    --g_host->depth;
}
inline const char *hostPath(const char *name) {
    if (name == nullptr) return nullptr;
    g_host->pathBuf = g_host->confDir + "/" + name;
    return g_host->pathBuf.c_str();
}
inline int hostLimitName(const char *, int reset, char *name) {
    if (reset) g_host->limitCount = 0;
    std::snprintf(name, LIC_NAME_MAX, "lim%03d", ++g_host->limitCount);
    return 0;
}
inline int hostWriter(const LiveConfReq *req, const char *user, time_t when, const char *tag,
                      const LiC_histEntry *entries, int count, int status) {
    ++g_host->writes;
    if (g_host->writerFails) return -1;
    std::ostringstream o;
    o << "record action=" << req->action << " type=" << req->objectType
      << " identity=" << req->identity << " user=" << user << " time=" << static_cast<long>(when)
      << " tag=" << tag << " status=" << status << "\n";
    for (int i = 0; i < count; ++i)
        o << "  entry type=" << entries[i].objectType << " identity=" << entries[i].identity
          << " action=" << entries[i].action << " file=" << entries[i].fileName << " <"
          << entries[i].keyValue << ">\n";
    g_host->history += o.str();
    return 0;
}

using qrntest::readFile;
using qrntest::writeFile;
inline bool exists(const std::string &path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}
inline std::string dataDir() {
    return std::string(QRN_SOURCE_DIR) + "/tests/conf/live/data";
}

// One configuration file of the fixture.
struct FileSpec {
    int fileId;
    std::string name;
    std::string text;
};
// One object type: section name and file id.
struct ObjSpec {
    int type;
    const char *section;
    int fileId;
};

class Live : public ::testing::Test {
protected:
    Host host;
    std::vector<ConfCondFile *> trees;
    std::map<int, std::string> names;
    std::string root;

    void SetUp() override {
        plat::test::installFakeResolver();
        host = Host{};
        // The library keeps the callbacks between tests: they always find a host, even when
        // this set-up stops half way.
        g_host = &host;
        char tmpl[] = "/tmp/livetest.XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr) << "mkdtemp: " << std::strerror(errno);
        root = tmpl;
        host.confDir = root + "/conf";
        host.workDir = root + "/work/live";
        ASSERT_EQ(::mkdir(host.confDir.c_str(), 0755), 0)
            << host.confDir << ": " << std::strerror(errno);
        // Host names resolve through the scripted resolver only; no product hosts file.
        nsParams params{};
        params.hostsDirectory = host.confDir.c_str();
        ns_init_(&params);
    }
    void TearDown() override {
        for (ConfCondFile *t : trees) qn_freeconf(t);
        trees.clear();
        names.clear();
        LiC_cleanup();
        LiC_freeHistRecords();
        LiC_setFileHooks(nullptr);
        if (!root.empty()) {
            std::string cmd = "rm -rf '" + root + "'";
            EXPECT_EQ(std::system(cmd.c_str()), 0);
            root.clear();
        }
        g_host = nullptr;
    }

    void registerCallbacks() {
        LiC_registerLockFuncs(hostLock, hostUnlock);
        LiC_registerPathFunc(hostPath);
        LiC_registerLimitNameFunc(hostLimitName);
        LiC_registerHistWriter(hostWriter);
    }

    // The host's calling order, with the conditions that hold set to 1.
    int setUp(const std::vector<FileSpec> &files, const std::vector<ObjSpec> &objs,
              const std::vector<std::string> &trueConds = {}, const char *mode = "mqd") {
        // A fixture whose set-up stopped has no directories: nothing is written elsewhere.
        if (root.empty()) {
            ADD_FAILURE() << "the fixture has no temporary directory";
            return -2;
        }
        int init = LiC_confMappingInit(host.workDir.c_str(), mode);
        registerCallbacks();
        for (const auto &f : files) {
            EXPECT_TRUE(writeFile(host.confDir + "/" + f.name, f.text))
                << host.confDir << "/" << f.name << ": " << std::strerror(errno);
            names[f.fileId] = f.name;
            EXPECT_EQ(LiC_registerLineList(f.fileId, listCreate(f.name.c_str())), 0);
        }
        for (const auto &o : objs) {
            auto *c = static_cast<LiC_objectConf *>(std::calloc(1, sizeof(LiC_objectConf)));
            c->objectType = o.type;
            c->sectionName = strdup(o.section);
            c->fileId = o.fileId;
            c->fileName = strdup(names[o.fileId].c_str());
            EXPECT_EQ(LiC_registerObjectConf(c), 0);
        }
        int rc = 0;
        for (const auto &f : files) {
            ConfCondFile *t = qn_getconf((host.confDir + "/" + f.name).c_str());
            if (t == nullptr) {
                rc = -1;
                continue;
            }
            trees.push_back(t);
            for (int i = 0; i < t->numConds; ++i)
                for (const auto &c : trueConds)
                    if (c == t->condNames[i]) t->condValues[i] = 1;
            // An empty file is fed too (its root is NULL).
            if (LiC_feedConfTree(f.fileId, t, t->handle->root, 1) != 0) rc = -1;
        }
        LiC_createAllControlSums();
        EXPECT_EQ(LiC_initHistRecords("history"), 0);
        return rc == 0 ? init : -2;
    }

    std::string work(int fileId) { return host.workDir + "/" + names[fileId]; }
    std::string source(int fileId) { return host.confDir + "/" + names[fileId]; }
    std::string modelText(int fileId) {
        char *t = LiC_lineListText(LiC_getLineList(fileId));
        std::string s = t ? t : "(null)";
        std::free(t);
        return s;
    }
};

}  // namespace livetest
