// Query cost per sample over a generated profile of 1472 tiles x 400
// supersteps (about 2.4 million samples) held as columns, as the command
// holds it, against the floor of reading every sample's duration once. Every
// figure is time per sample. BM_QueryRecords adds what a caller of the
// records pays to turn them into columns first.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "korvel/package/synthetic_profile.h"
#include "korvel/profile/cycle_arithmetic.h"
#include "korvel/profile/query_report.h"

namespace {

using korvel_profile::GroupBy;
using korvel_profile::Query;

const korvel_package::ProfileReport& profile() {
  static const korvel_package::ProfileReport report =
      korvel_package::generate_profile({.tile_count = 1472, .superstep_count = 400});
  return report;
}

const korvel_package::ProfileColumns& columns() {
  static const korvel_package::ProfileColumns held = korvel_package::to_columns(profile());
  return held;
}

std::uint64_t sample_count() { return korvel_package::sample_count(columns()); }

void per_sample(benchmark::State& state) {
  state.counters["ns_per_sample"] = benchmark::Counter(
      static_cast<double>(sample_count()),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void run_query(benchmark::State& state, const Query& q) {
  const auto& held = columns();
  for (auto _ : state) {
    auto result = korvel_profile::query(held, q);
    benchmark::DoNotOptimize(result);
  }
  per_sample(state);
}

// The floor: one plain loop summing the durations of all samples.
void BM_Floor(benchmark::State& state) {
  const auto& held = columns();
  const std::size_t n = korvel_package::sample_count(held);
  for (auto _ : state) {
    std::uint64_t total = 0;
    for (std::size_t s = 0; s < n; ++s) total += korvel_profile::duration(held, s);
    benchmark::DoNotOptimize(total);
  }
  per_sample(state);
}
BENCHMARK(BM_Floor)->Unit(benchmark::kMillisecond);

// The default query over the records: their columns made, then the engine.
void BM_QueryRecords(benchmark::State& state) {
  const auto& report = profile();
  for (auto _ : state) benchmark::DoNotOptimize(korvel_profile::query(report, Query{}));
  per_sample(state);
}
BENCHMARK(BM_QueryRecords)->Unit(benchmark::kMillisecond);

void BM_QueryGroupBy(benchmark::State& state) {
  Query q;
  q.group_by = static_cast<GroupBy>(state.range(0));
  run_query(state, q);
}
BENCHMARK(BM_QueryGroupBy)
    ->ArgName("group_by")
    ->DenseRange(static_cast<int>(GroupBy::Kind), static_cast<int>(GroupBy::Metadata))
    ->Unit(benchmark::kMillisecond);

// Compute samples by tile, a common first look at load balance.
void BM_QueryComputeByTile(benchmark::State& state) {
  Query q;
  q.kind = korvel_profile::StepKind::Compute;
  q.group_by = GroupBy::Tile;
  run_query(state, q);
}
BENCHMARK(BM_QueryComputeByTile)->Unit(benchmark::kMillisecond);

void BM_QueryMetadataBlock(benchmark::State& state) {
  Query q;
  q.group_by = GroupBy::Metadata;
  q.metadata_key = "block";
  run_query(state, q);
}
BENCHMARK(BM_QueryMetadataBlock)->Unit(benchmark::kMillisecond);

void BM_QueryFiltered(benchmark::State& state) {
  Query q;
  q.kind = korvel_profile::StepKind::Compute;
  q.operation_contains = "attention";
  q.phases = {1, 2, 3, 5, 8, 13, 21, 34, 55, 89, 144, 233, 377};
  q.metadata = {{"reason", "OperatorKernel"}, {"block", std::nullopt}};
  q.group_by = GroupBy::Tile;
  run_query(state, q);
}
BENCHMARK(BM_QueryFiltered)->Unit(benchmark::kMillisecond);

void BM_QuerySampleLimit(benchmark::State& state) {
  Query q;
  q.sample_limit = 100;
  run_query(state, q);
}
BENCHMARK(BM_QuerySampleLimit)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
