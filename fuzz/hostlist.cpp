// Feeds arbitrary bytes as a condensed host word to the counting walk, the parser's two entry
// points and the caller-array expansion, under a small host limit.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "conf/hostlist.h"

namespace {

void freeNames(char **names, int n) {
    for (int i = 0; i < n; ++i) std::free(names[i]);
    std::free(names);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    std::string text(reinterpret_cast<const char *>(data), size);
    text = text.c_str();  // up to the first NUL
    const int limit = 2000;
    int code = 0;
    std::int64_t n = qrn::countCondensedHosts(text.c_str(), &code);
    int count = 0;
    if (char **r = qrn::expandCondensedHostlist(text.c_str(), &count, limit, &code))
        freeNames(r, count);
    count = 0;
    if (char **r = qrn::parseCondensedHostlist(text.c_str(), &count, limit, &code))
        freeNames(r, count);
    char **array = nullptr;
    count = 0;
    if (n >= 0 && n <= limit) {
        qrn::expandCondensedLimited(text.c_str(), &count, limit, &code, &array);
        freeNames(array, count);
    }
    return 0;
}
