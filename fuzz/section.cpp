// Feeds arbitrary bytes as a configuration file of sections to the section reader: Begin lines,
// horizontal and vertical bodies, skipping and the balance check.
#include <strings.h>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/confread.h"
#include "base/section.h"

namespace {

// The stream reads straight from text's storage, so text must outlive it and stay unchanged while
// it is open. When fmemopen yields null, /dev/null stands in as a stream that ends at once.
FILE *open(std::string &text) {
    FILE *fp = fmemopen(text.empty() ? nullptr : text.data(), text.size(), "r");
    return fp ? fp : std::fopen("/dev/null", "r");
}

// Walks to the entry with a null name. Resetting each value to null lets the same keys serve the
// next section and be freed again at the end.
void freeKeys(qrn::SectionKey *keys) {
    for (qrn::SectionKey *k = keys; k->name; ++k) {
        std::free(k->value);
        k->value = nullptr;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    std::string text(reinterpret_cast<const char *>(data), size);
    qrn::SectionKey keys[] = {{"NAME", nullptr, -1},
                              {"TYPE", nullptr, -1},
                              {"HOSTS", nullptr, -1},
                              {nullptr, nullptr, -1}};
    FILE *fp = open(text);
    int n = 0;
    while (char *line = qrn::findBeginLine(fp, &n)) {
        char *cur = line;
        qrn::getNextToken(&cur);
        char *name = qrn::getNextToken(&cur);
        std::string section = name ? name : "";
        // The length of the name picks the body form, so the input steers both readers: "Host" (4)
        // is read as horizontal, "Queue" (5) as vertical, and a missing name (0) as horizontal.
        bool vertical = section.size() % 2 == 1;
        char *body = qrn::getNextLogicalLine(fp, &n, 1);
        if (body == nullptr) break;
        if (!vertical) {
            // Only even lengths arrive here, so the flag is true for lengths such as 0, 6 and 12.
            qrn::readHvalues(keys, body, fp, "fuzz", &n, section.size() % 3 == 0, section.c_str());
        } else if (qrn::matchSectionColumns(keys, body, 0)) {
            while (char *row = qrn::getNextLogicalLine(fp, &n, 1)) {
                // The end check comes first, so a row that closes the section is not taken as
                // values.
                if (qrn::checkSectionEnd(row, "fuzz", &n, section.c_str())) break;
                qrn::fillRowValues(keys, row);
                qrn::fillRowValuesKeepLead(keys, row);
            }
        } else {
            qrn::doSkipSection(fp, &n, "fuzz", section.c_str());
        }
        freeKeys(keys);
    }
    std::fclose(fp);
    // A new stream and a zero line count make each pass start from the first byte.
    fp = open(text);
    n = 0;
    char *bad = nullptr;
    qrn::findUnbalancedSection(fp, &n, &bad);
    std::free(bad);
    std::fclose(fp);
    fp = open(text);
    n = 0;
    int seen = 0, included = 0, warned = 0;
    while (qrn::getBeginLineFilterInclude(fp, &n, &seen, "fuzz", &included, &warned) != nullptr) {
        // Set again each round, while seen, included and warned carry over from one round to the
        // next.
        int inc = 1;
        if (qrn::getNextLineFilterInclude(fp, &n, 0, "fuzz", &inc, &warned) == nullptr) break;
    }
    std::fclose(fp);
    freeKeys(keys);
    return 0;
}
