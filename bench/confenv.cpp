// The configuration environment's row lookups, which every reading makes per key of a file, per
// twin and per variable of the environment: a key of the base table stored, one looked up that no
// row has, and a pass of the environment over the whole base table.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "base/confenv.h"

namespace {

using namespace qrn;

void BM_StoreBaseKey(benchmark::State &state) {
    const char *name = qrnParams[BASE_PARAM_COUNT - 1].name;  // the last row
    for (auto _ : state) benchmark::DoNotOptimize(setParamValue(name, "value", qrnParams));
    setBaseParam(name, nullptr);
}
BENCHMARK(BM_StoreBaseKey);

void BM_LookUpUnknownKey(benchmark::State &state) {
    for (auto _ : state) benchmark::DoNotOptimize(isParamInTable("QRN_NO_SUCH_KEY", qrnParams));
}
BENCHMARK(BM_LookUpUnknownKey);

// A user's environment of 40 variables, three of them rows of the table.
void BM_EnvironmentOverBaseTable(benchmark::State &state) {
    for (int i = 0; i < 37; ++i)
        ::setenv(("BENCH_VARIABLE_" + std::to_string(i)).c_str(), "some value", 1);
    ::setenv("QRN_LOGDIR", "/var/log/qrn", 1);
    ::setenv("QRN_TMPDIR", "/var/tmp", 1);
    ::setenv("WYT_SHAREDIR", "/share", 1);
    for (auto _ : state) benchmark::DoNotOptimize(readEnvOverrides(qrnParams));
}
BENCHMARK(BM_EnvironmentOverBaseTable);

}  // namespace

BENCHMARK_MAIN();
