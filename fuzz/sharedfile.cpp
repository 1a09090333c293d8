// Feeds arbitrary bytes as a shared file (through a temporary file) to the shared file reader:
// its sections, their rows and the Cluster section.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "conf/shared.h"
#include "fuzz/scratch.h"

namespace {

const std::string &tempPath() {
    static std::string path = qrnfuzz::scratchDir("shared") + "/input";
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const std::string &path = tempPath();
    FILE *f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return 0;
    std::fwrite(data, 1, size, f);
    std::fclose(f);
    qrn::qn_readshared(path.c_str());
    return 0;
}
