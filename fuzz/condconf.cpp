// Feeds arbitrary bytes as a conditional configuration file: reads it into its block tree, then
// walks it with every condition off, every one on, and alternating, in both line forms.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/condconf.h"
#include "base/section.h"
#include "fuzz/scratch.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    static const std::string path = qrnfuzz::scratchDir("condconf") + "/input.conf";
    FILE *fp = std::fopen(path.c_str(), "wb");
    if (fp == nullptr) return 0;
    std::fwrite(data, 1, size, fp);
    std::fclose(fp);
    for (int pass = 0; pass < 3; ++pass) {
        qrn::ConfCondFile *file = qrn::qn_getconf(path.c_str());
        if (file == nullptr) break;
        for (int i = 0; i < file->numConds; ++i)
            file->condValues[i] = pass == 0 ? 0 : pass == 1 ? 1 : i % 2;
        int n = 0;
        if (pass == 2) {
            while (qrn::getBeginLine_conf(file->handle, &n) != nullptr)
                qrn::doSkipSection_conf(file->handle, &n, "fuzz", "S");
        } else {
            while (qrn::getNextLogicalLine_conf(file->handle, &n, pass) != nullptr) {
            }
        }
        qrn::qn_freeconf(file);
    }
    return 0;
}
