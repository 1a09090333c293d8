// Feeds arbitrary bytes as a configuration file to the live-reconfiguration file model, with
// every condition off, every one on, and alternating. Whenever the model takes the file as
// complete, writing it out must give the input back byte for byte (a bare "End" line inside a
// section is rewritten by design, so inputs holding one are only fed).
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/condconf.h"
#include "base/list.h"
#include "conf/live.h"
#include "fuzz/scratch.h"
#include "net/ns.h"
#include "plat/resolver.h"
#include "plat/testkit/resolver.h"

namespace {

std::string tempPath(const char *name) {
    return qrnfuzz::scratchDir("live") + "/" + name;
}

int limitName(const char *, int, char *name) {
    std::snprintf(name, qrn::LIC_NAME_MAX, "%s", "lim");
    return 0;
}

bool hasBareEnd(const std::string &text) {
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line == "End") return true;
        start = end + 1;
    }
    return false;
}

void addType(int type, const char *section) {
    auto *c = static_cast<qrn::LiC_objectConf *>(std::calloc(1, sizeof(qrn::LiC_objectConf)));
    c->objectType = type;
    c->sectionName = strdup(section);
    c->fileId = 1;
    c->fileName = strdup("fuzz.conf");
    qrn::LiC_registerObjectConf(c);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    static std::string in = tempPath("in"), out = tempPath("out");
    static bool once = [] {
        // Host names are never looked up: the name itself stands for the official one.
        plat::test::installFakeResolver();
        static qrn::nsParams params{};
        params.hostsDirectory = "/nonexistent";
        qrn::ns_init_(&params);
        qrn::ns_setNoLookup_();
        return true;
    }();
    (void)once;
    std::string text(reinterpret_cast<const char *>(data), size);
    if (text.find('\0') != std::string::npos) return 0;
    FILE *fp = std::fopen(in.c_str(), "wb");
    if (fp == nullptr) return 0;
    std::fwrite(data, 1, size, fp);
    std::fclose(fp);
    bool compare = !hasBareEnd(text);
    for (int pass = 0; pass < 3; ++pass) {
        qrn::ConfCondFile *file = qrn::qn_getconf(in.c_str());
        if (file == nullptr) break;
        for (int i = 0; i < file->numConds; ++i)
            file->condValues[i] = pass == 0 ? 0 : pass == 1 ? 1 : i % 2;
        qrn::LiC_confMappingInit("/nonexistent/live", "kod");
        qrn::LiC_registerLimitNameFunc(pass == 1 ? limitName : nullptr);
        qrn::LiC_registerLineList(1, qrn::listCreate("fuzz"));
        addType(0, "User");
        addType(1, "UserGroup");
        addType(2, "Host");
        addType(5, "Queue");
        addType(6, "Limit");
        if (file->handle->root) {
            qrn::LiC_feedConfTree(1, file, file->handle->root, 1);
            qrn::LiC_lineListReg *reg = qrn::LiC_getLineListReg(1);
            if (compare && reg && !reg->incomplete &&
                qrn::LiC_writeLineList(out.c_str(), reg->lineList) == 0) {
                FILE *rp = std::fopen(out.c_str(), "rb");
                std::string back;
                char buf[4096];
                size_t n;
                while (rp && (n = std::fread(buf, 1, sizeof buf, rp)) > 0) back.append(buf, n);
                if (rp) std::fclose(rp);
                if (back != text) __builtin_trap();
            }
        }
        qrn::LiC_cleanup();
        qrn::qn_freeconf(file);
    }
    return 0;
}
