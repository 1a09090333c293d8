// The configuration environment's file reader over arbitrary bytes, as qrn.conf into the base
// keys and as qrn.sudoers into the sudoers keys (TAV_ keys skipped, as its reading does), then
// every line through the KEY=VALUE splitter. The tables are fresh copies per input.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/confenv.h"
#include "fuzz/scratch.h"

namespace {

const std::string &file() {
    static const std::string path = qrnfuzz::scratchDir("confenv") + "/qrn.conf";
    return path;
}

// An empty table with the names of `names` (which ends with a NULL name).
std::vector<qrn::ConfParam> emptyCopy(const qrn::ConfParam *names) {
    std::vector<qrn::ConfParam> t;
    for (const qrn::ConfParam *r = names; r->name; ++r) t.push_back({r->name, nullptr});
    t.push_back({nullptr, nullptr});
    return t;
}

void release(std::vector<qrn::ConfParam> &t) {
    for (qrn::ConfParam &r : t) {
        std::free(r.value);
        r.value = nullptr;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    std::FILE *f = std::fopen(file().c_str(), "wb");
    if (!f) return 0;
    if (size) std::fwrite(data, 1, size, f);
    std::fclose(f);

    std::vector<qrn::ConfParam> base = emptyCopy(qrn::qrnParams);
    std::vector<qrn::ConfParam> caller = emptyCopy(qrn::qrnParams);
    (void)qrn::readfileconfenv(base.data(), caller.data(), file().c_str(), nullptr);
    release(base);
    release(caller);

    std::vector<qrn::ConfParam> sudoers = emptyCopy(qrn::qrnSudoersParams);
    (void)qrn::readfileconfenv(sudoers.data(), nullptr, file().c_str(), "TAV_");
    release(sudoers);

    std::string text(reinterpret_cast<const char *>(data), size);
    std::size_t at = 0;
    while (at <= text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(at, end - at);
        char *key = nullptr, *value = nullptr;
        (void)qrn::parseConfParamLine(line.c_str(), &key, &value);
        at = end + 1;
    }
    return 0;
}
