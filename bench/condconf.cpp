// The conditional reader over files with many condition names and macros: reading a file of n
// "#if" blocks of distinct names, reading a file of n "#define" lines, and walking the tree of
// n blocks. Each grows linearly in n when names are looked up by hash.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/condconf.h"

namespace {

using namespace qrn;

std::string writeFile(const std::string &text) {
    char tmpl[] = "/tmp/qrn-bench-condconf-XXXXXX";
    int fd = ::mkstemp(tmpl);
    if (fd < 0) std::abort();
    if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) std::abort();
    ::close(fd);
    return tmpl;
}

std::string ifBlocks(long n) {
    std::string text;
    for (long i = 0; i < n; ++i)
        text += "#if cond" + std::to_string(i) + "\nK" + std::to_string(i) + "=1\n#endif\n";
    return text;
}

std::string defines(long n) {
    std::string text;
    for (long i = 0; i < n; ++i)
        text += "#define m" + std::to_string(i) + " cond" + std::to_string(i) + "\n";
    return text + "#if m0\nA=1\n#endif\n";
}

void BM_ReadIfBlocks(benchmark::State &state) {
    std::string path = writeFile(ifBlocks(state.range(0)));
    for (auto _ : state) {
        ConfCondFile *f = qn_getconf(path.c_str());
        if (f == nullptr) state.SkipWithError("qn_getconf failed");
        qn_freeconf(f);
    }
    ::unlink(path.c_str());
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_ReadIfBlocks)->RangeMultiplier(4)->Range(1000, 64000)->Complexity();

void BM_ReadDefines(benchmark::State &state) {
    std::string path = writeFile(defines(state.range(0)));
    for (auto _ : state) {
        ConfCondFile *f = qn_getconf(path.c_str());
        if (f == nullptr) state.SkipWithError("qn_getconf failed");
        qn_freeconf(f);
    }
    ::unlink(path.c_str());
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_ReadDefines)->RangeMultiplier(4)->Range(1000, 64000)->Complexity();

void BM_WalkIfBlocks(benchmark::State &state) {
    std::string path = writeFile(ifBlocks(state.range(0)));
    ConfCondFile *f = qn_getconf(path.c_str());
    ::unlink(path.c_str());
    if (f == nullptr) {
        state.SkipWithError("qn_getconf failed");
        return;
    }
    for (int i = 0; i < f->numConds; ++i) f->condValues[i] = i % 2;
    for (auto _ : state) {
        // The walk from its start again.
        f->handle->current = f->handle->root;
        f->handle->index = 0;
        int n = 0, lines = 0;
        while (walkConfTree(f->handle, &n) != nullptr) ++lines;
        benchmark::DoNotOptimize(lines);
    }
    qn_freeconf(f);
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_WalkIfBlocks)->RangeMultiplier(4)->Range(1000, 64000)->Complexity();

}  // namespace

BENCHMARK_MAIN();
