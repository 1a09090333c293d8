// Feeds arbitrary bytes to the logical-line readers (stream and text forms, both formats) and to
// the word and value scanners over every line read.
#include <cstdint>
#include <cstdio>
#include <string>

#include "base/confenv.h"
#include "base/confread.h"

namespace {

// Return values serve only to end the loops, so a scanner shows a fault here by crashing, hanging
// or tripping a sanitizer.
void scanWords(const char *line) {
    std::string copy = line;
    char *c = copy.data();
    while (qrn::getNextEnclosedValue(&c, '(', ')') != nullptr) {
    }
    // Each scanner moves the cursor and may write through it, so the next one gets the line
    // afresh; c is taken again because the assignment may reallocate the string.
    copy = line;
    c = copy.data();
    while (qrn::getNextEnclosedValueNested(&c, '(', ')') != nullptr) {
    }
    copy = line;
    c = copy.data();
    while (qrn::getNextEnclosedValueKeepLead(&c, '(', ')') != nullptr) {
    }
    copy = line;
    c = copy.data();
    qrn::getEnclosedNoBlanks(&c, '(', ')');
    copy = line;
    c = copy.data();
    while (qrn::getNextBracketToken(&c) != nullptr) {
    }
    copy = line;
    c = copy.data();
    while (qrn::getNextQuotedWord(&c, "\"'") != nullptr) {
    }
    copy = line;
    c = copy.data();
    while (qrn::getNextSetToken(&c, ",:") != nullptr) {
    }
    char out[64];
    qrn::readQuotedField(line, out, sizeof out);
    char *key = nullptr, *value = nullptr;
    qrn::parseConfParamLine(line, &key, &value);
    copy = line;
    c = copy.data();
    // No size is passed with this buffer, so it must hold the longest name getIncludeFileName can
    // write.
    char path[4096];
    qrn::getIncludeFileName(&c, path, "fuzz", 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    std::string text(reinterpret_cast<const char *>(data), size);
    // Both formats read the same bytes, so text must stay unmodified between passes.
    for (int flag = 0; flag <= 1; ++flag) {
        FILE *fp = fmemopen(text.empty() ? nullptr : text.data(), text.size(), "r");
        // fmemopen may refuse a zero size; /dev/null then gives the reader an immediate end of
        // file.
        if (fp == nullptr) fp = std::fopen("/dev/null", "r");
        int n = 0;
        char *raw = nullptr;
        while (char *line = qrn::scanLogicalLine(fp, &n, flag, &raw, 1)) scanWords(line);
        std::fclose(fp);
        std::string copy = text;  // a text cursor stops at the first NUL
        char *cursor = copy.data();
        // The text form starts again at the top, so its line count does too.
        n = 0;
        while (char *line = qrn::getNextNonBlankLineStr(&cursor, &n, flag)) scanWords(line);
    }
    return 0;
}
