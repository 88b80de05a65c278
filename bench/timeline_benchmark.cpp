// Timeline binning against the default query over the same generated profile
// of 1472 tiles x 400 supersteps (about 2.4 million samples): a picture should
// cost about what a query does. Every figure is time per sample.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "korvel/profile.h"

namespace {

const korvel_package::ProfileReport& profile() {
  static const korvel_package::ProfileReport report =
      korvel_package::generate_profile({.tile_count = 1472, .superstep_count = 400});
  return report;
}

const korvel_package::ProfileColumns& columns() {
  static const korvel_package::ProfileColumns held = korvel_package::to_columns(profile());
  return held;
}

void per_sample(benchmark::State& state) {
  const std::uint64_t n = korvel_package::sample_count(columns());
  state.counters["ns_per_sample"] = benchmark::Counter(
      static_cast<double>(n), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_DefaultQuery(benchmark::State& state) {
  const auto& held = columns();
  for (auto _ : state) benchmark::DoNotOptimize(korvel_profile::query(held, {}));
  per_sample(state);
}
BENCHMARK(BM_DefaultQuery)->Unit(benchmark::kMillisecond);

// One row of bins reused for every tile, as the pictures bin: range(0) bins,
// range(1) kernels with a slot of their own.
void BM_BinTiles(benchmark::State& state) {
  const auto& held = columns();
  korvel_profile::TimelineRequest request;
  request.bin_count = static_cast<std::uint32_t>(state.range(0));
  request.kernel_count = static_cast<std::uint32_t>(state.range(1));
  for (auto _ : state) {
    const auto layout = korvel_profile::plan_timeline(held, request);
    std::vector<std::uint64_t> row(std::size_t{layout.bin_count} * layout.slot_count);
    for (const std::uint32_t r : layout.rows) {
      korvel_profile::bin_tile(layout, held, r, row);
      benchmark::DoNotOptimize(row.data());
    }
  }
  per_sample(state);
}
BENCHMARK(BM_BinTiles)->Args({1200, 0})->Args({1200, 8})->Args({100000, 0})->Unit(benchmark::kMillisecond);

// The whole timeline held at once, as a caller wanting every cell gets it.
void BM_BinTimeline(benchmark::State& state) {
  const auto& held = columns();
  korvel_profile::TimelineRequest request;
  request.bin_count = static_cast<std::uint32_t>(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(korvel_profile::bin_timeline(held, request));
  per_sample(state);
}
BENCHMARK(BM_BinTimeline)->Arg(1200)->Unit(benchmark::kMillisecond);

// 100,000 samples on 8 tiles, each across the counter's whole range, binned
// at range(0) bins: the bins a sample covers whole cost nothing per sample.
void BM_BinSamplesAcrossTheRange(benchmark::State& state) {
  static const korvel_package::ProfileColumns wide = [] {
    korvel_package::ProfileReport report;
    report.clock_hz = 1'000'000'000;
    for (std::uint32_t t = 0; t < 8; ++t) {
      korvel_package::TileProfile tile{t, {}};
      for (std::uint32_t i = 0; i < 12'500; ++i) {
        korvel_package::CycleSample sample;
        sample.start_cycle = i;
        sample.end_cycle = i - 2;  // 2^32 - 2 cycles
        sample.step.kind = korvel_package::ProfileStepKind::Compute;
        tile.samples.push_back(sample);
      }
      report.tiles.push_back(std::move(tile));
    }
    return korvel_package::to_columns(report);
  }();
  korvel_profile::TimelineRequest request;
  request.bin_count = static_cast<std::uint32_t>(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(korvel_profile::bin_timeline(wide, request));
}
BENCHMARK(BM_BinSamplesAcrossTheRange)->Arg(1200)->Arg(16384)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
