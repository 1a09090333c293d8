// Feeds arbitrary bytes as an index list: the scanner and the index-list grammar with its
// boundary checks.
#include <cstdint>
#include <string>

#include "cluster/calgram.h"
#include "cluster/callex.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    std::string text(reinterpret_cast<const char *>(data), size);
    text = text.c_str();
    qrn::calLexSetInput(text.c_str());
    qrn::indexRangeNode *list = nullptr;
    int limit = 0;
    if (qrn::indexRangeParse(&list, &limit) == 0) qrn::indexRangeFree(list);
    return 0;
}
