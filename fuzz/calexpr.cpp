// Feeds arbitrary bytes as a calendar text: the scanner, the calendar grammar with its checks
// and references, the name check, and the evaluation of what parses over a short window.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cluster/calendar.h"
#include "cluster/callex.h"

namespace {

qrn::calRecord holidays{};

qrn::calRecord *lookup(const char *name) {
    return std::strcmp(name, "hol") == 0 ? &holidays : nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    std::string text(reinterpret_cast<const char *>(data), size);
    text = text.c_str();  // the languages end at a NUL
    if (!holidays.tree) {
        qrn::calSetHooks(lookup, nullptr);
        holidays.tree = qrn::calParseExpr("(2026/1/1, 2026/12/25) || *:jan:mon(3)", nullptr);
    }
    char *message = nullptr;
    qrn::calCheckName(text.c_str(), &message);
    if (qrn::calExprNode *tree = qrn::calParseExpr(text.c_str(), "joe")) {
        int *dates = nullptr;
        qrn::calDatesInRange(tree, 20260001, 20260230, &dates);
        std::free(dates);
        qrn::calFreeExprTree(tree);
    }
    qrn::calLexSetInput(text.c_str());
    qrn::calExprParse(nullptr, 0);
    return 0;
}
