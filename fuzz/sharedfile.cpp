// Feeds arbitrary bytes as a shared file (through a temporary file) to the shared file reader:
// its sections, their rows and the Cluster section.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "conf/shared.h"

namespace {

const std::string &tempPath() {
    static std::string path = [] {
        const char *dir = std::getenv("TMPDIR");
        std::string tmpl = std::string(dir && *dir ? dir : "/tmp") + "/fuzz-shared-XXXXXX";
        int fd = mkstemp(tmpl.data());
        if (fd >= 0) close(fd);
        // Kept past the static destructors, which run before this handler.
        static const std::string *kept = new std::string(tmpl);
        std::atexit([] { unlink(kept->c_str()); });
        return tmpl;
    }();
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
