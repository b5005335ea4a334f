// Validation and reading of the largest demo package (as done on every package choice, on the
// UI thread, and at the start of every flash).
//   build-X/bench/bench_package --benchmark_repetitions=10 --benchmark_report_aggregates_only=true
// A different package: SLM_BENCH_PACKAGE=/path/to/package.zip build-X/bench/bench_package
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>

#include "slm_updater/dfu/package.hpp"

#ifndef SLM_BENCH_PACKAGE
#define SLM_BENCH_PACKAGE ""
#endif

namespace {

std::filesystem::path package() {
    const char* env = std::getenv("SLM_BENCH_PACKAGE");
    return (env && *env) ? env : SLM_BENCH_PACKAGE;
}

void BM_validate_package(benchmark::State& state) {
    const auto path = package();
    const auto first = slm::dfu::validate_package(path);
    if (!first.ok) {
        state.SkipWithError(first.message.c_str());
        return;
    }
    for (auto _ : state) {
        auto r = slm::dfu::validate_package(path);
        benchmark::DoNotOptimize(r);
    }
    state.SetBytesProcessed(state.iterations() * first.info["bin_bytes"].get<std::int64_t>());
}
BENCHMARK(BM_validate_package)->Unit(benchmark::kMicrosecond);

void BM_parse_package(benchmark::State& state) {
    const auto path = package();
    for (auto _ : state) {
        auto images = slm::dfu::parse_package(path);
        benchmark::DoNotOptimize(images);
    }
}
BENCHMARK(BM_parse_package)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
