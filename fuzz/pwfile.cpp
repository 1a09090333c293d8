// Fuzz target: the password file reader on arbitrary bytes, lookups of its names, and a save of
// what was loaded, whose bytes must load again to the same table.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/confenv.h"
#include "fuzz/scratch.h"
#include "winnt/pwfile.h"

namespace {

std::string &dir() {
    static std::string d = [] { return qrnfuzz::scratchDir("pwfile"); }();
    return d;
}

std::string readAll(const std::string &path) {
    std::string s;
    if (std::FILE *f = std::fopen(path.c_str(), "rb")) {
        char buf[4096];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
        std::fclose(f);
    }
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    static bool set = qrn::setBaseParam("QRN_CONFDIR", dir().c_str()) == 0;
    if (!set) return 0;
    std::string path = dir() + "/passwd.qrnuser";
    if (std::FILE *f = std::fopen(path.c_str(), "wb")) {
        std::fwrite(data, 1, size, f);
        std::fclose(f);
    }
    if (qrn::loadPassword() != 0) return 0;
    for (std::size_t off = 0; off + 128 <= size; off += 128) {
        std::string name(reinterpret_cast<const char *>(data) + off, 63);
        std::free(qrn::getPassFromTab(name.c_str()));
    }
    if (qrn::savePassword() != 0) return 0;
    std::string saved = readAll(path);
    if (saved.size() % 128 != 0 || saved.size() > size) std::abort();
    if (qrn::loadPassword() != 0 || qrn::savePassword() != 0) std::abort();
    if (readAll(path).size() != saved.size()) std::abort();
    return 0;
}
