// Feeds arbitrary bytes as a cluster file (through a temporary file) to the cluster file reader,
// after a fixed shared file. Host names come from a hosts file beside them; the fake resolver
// answers nothing else, so no lookup leaves the process.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/log.h"
#include "conf/clusterfile.h"
#include "conf/shared.h"
#include "fuzz/scratch.h"
#include "net/ns.h"
#include "plat/resolver.h"
#include "plat/testkit/resolver.h"

namespace {

struct Setup {
    std::string dir, cluster;
    qrn::sharedConf *shared = nullptr;
};

void writeFile(const std::string &path, const std::string &text) {
    FILE *f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return;
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
}

Setup &setup() {
    static Setup s = [] {
        Setup r;
        r.dir = qrnfuzz::scratchDir("cluster");
        r.cluster = r.dir + "/qrn.cluster.c1";
        plat::test::installFakeResolver();
        writeFile(r.dir + "/hosts",
                  "127.0.0.11 node01\n127.0.0.12 node02\n127.0.0.21 hosta\n"
                  "127.0.0.22 hostb\n");
        static std::string hostsDir = r.dir;
        qrn::nsParams params{};
        params.hostsDirectory = hostsDir.c_str();
        qrn::ns_init_(&params);
        writeFile(r.dir + "/shared",
                  "Begin HostType\nTYPENAME\nLINUX\nEnd HostType\n"
                  "Begin HostModel\nMODELNAME CPUFACTOR\nPC 1\nEnd HostModel\n"
                  "Begin Resource\nRESOURCENAME TYPE INTERVAL INCREASING\nbig Boolean - -\n"
                  "mem2 Numeric - N\ndyn1 Numeric 30 Y\nEnd Resource\n"
                  "Begin Cluster\nCLUSTERNAME\nc1\nEnd Cluster\n");
        r.shared = qrn::qn_readshared((r.dir + "/shared").c_str());
        return r;
    }();
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    Setup &s = setup();
    if (s.shared == nullptr) return 0;
    writeFile(s.cluster, std::string(reinterpret_cast<const char *>(data), size));
    qrn::qn_readcluster_ex(s.cluster.c_str(), s.shared->qnInfo, size % 2 ? 1 : 0);
    return 0;
}
