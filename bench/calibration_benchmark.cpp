// Calibration time per sample over a generated profile of 1472 tiles x 400
// supersteps held as columns, as the command holds it, beside the floor: a
// loop that only sums the same samples' durations. BM_CalibrateRecords adds
// what a caller of the records pays to turn them into columns first.
// Run a Release build: cmake --build build --target calibration_benchmark.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "korvel/package/synthetic_profile.h"
#include "korvel/profile/calibration.h"
#include "korvel/profile/calibration_partial.h"
#include "korvel/profile/cycle_arithmetic.h"

namespace {

const std::vector<korvel_package::ProfileReport>& profiles() {
  static const std::vector<korvel_package::ProfileReport> reports = [] {
    std::vector<korvel_package::ProfileReport> list;
    list.push_back(korvel_package::generate_profile({.tile_count = 1472, .superstep_count = 400, .seed = 1}));
    return list;
  }();
  return reports;
}

const std::vector<korvel_package::ProfileColumns>& held() {
  static const std::vector<korvel_package::ProfileColumns> list = [] {
    std::vector<korvel_package::ProfileColumns> columns;
    for (const auto& report : profiles()) columns.push_back(korvel_package::to_columns(report));
    return columns;
  }();
  return list;
}

std::uint64_t sample_count(const korvel_package::ProfileReport& report) {
  std::uint64_t n = 0;
  for (const auto& tile : report.tiles) n += tile.samples.size();
  return n;
}

void report_per_sample(benchmark::State& state, std::uint64_t samples) {
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * samples));
  state.counters["time_per_sample"] = benchmark::Counter(static_cast<double>(samples),
                                                       benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.counters["samples"] = static_cast<double>(samples);
}

void BM_FloorSumDurations(benchmark::State& state) {
  const auto& columns = held().front();
  const std::size_t n = korvel_package::sample_count(columns);
  for (auto _ : state) {
    std::uint64_t total = 0;
    for (std::size_t s = 0; s < n; ++s) total += korvel_profile::duration(columns, s);
    benchmark::DoNotOptimize(total);
  }
  report_per_sample(state, n);
}
BENCHMARK(BM_FloorSumDurations)->Unit(benchmark::kMillisecond);

// A second reference: only reading what calibration must read (kind, kernel and
// every metadata entry of each compute step).
void BM_FloorReadComputeMetadata(benchmark::State& state) {
  const auto& c = held().front();
  const std::size_t n = korvel_package::sample_count(c);
  for (auto _ : state) {
    std::uint64_t total = 0;
    for (std::size_t s = 0; s < n; ++s) {
      if (c.kind[s] != korvel_package::ProfileStepKind::Compute || c.kernel[s] == 0) continue;
      total += korvel_profile::duration(c, s) + c.kernel[s];
      for (std::uint32_t m = c.metadata_offsets[s]; m < c.metadata_offsets[s + 1]; ++m) {
        total += c.metadata[m].name + c.metadata[m].value;
      }
    }
    benchmark::DoNotOptimize(total);
  }
  report_per_sample(state, n);
}
BENCHMARK(BM_FloorReadComputeMetadata)->Unit(benchmark::kMillisecond);

void BM_CalibrateProfiles(benchmark::State& state) {
  const auto& columns = held();
  for (auto _ : state) {
    auto result = korvel_profile::calibrate_profiles(columns, "target", "build");
    benchmark::DoNotOptimize(result);
  }
  report_per_sample(state, sample_count(profiles().front()));
}
BENCHMARK(BM_CalibrateProfiles)->Unit(benchmark::kMillisecond);

void BM_CalibrateRecords(benchmark::State& state) {
  const auto& reports = profiles();
  for (auto _ : state) {
    auto result = korvel_profile::calibrate_profiles(reports, "target", "build");
    benchmark::DoNotOptimize(result);
  }
  report_per_sample(state, sample_count(reports.front()));
}
BENCHMARK(BM_CalibrateRecords)->Unit(benchmark::kMillisecond);

// The same profile added as one partial, serialized, read back and finished:
// what a worker and the process that combines workers each pay.
void BM_PartialRoundTrip(benchmark::State& state) {
  const auto& report = profiles().front();
  const auto& columns = held().front();
  for (auto _ : state) {
    korvel_profile::PartialCalibration partial;
    auto added = korvel_profile::add_profile(partial, columns);
    const std::string bytes = korvel_profile::serialize_partial(partial);
    auto parsed = korvel_profile::parse_partial(bytes);
    auto result = korvel_profile::finish_calibration(*parsed.value, "target", "build");
    benchmark::DoNotOptimize(added);
    benchmark::DoNotOptimize(result);
  }
  report_per_sample(state, sample_count(report));
}
BENCHMARK(BM_PartialRoundTrip)->Unit(benchmark::kMillisecond);

// One compute step whose metadata names come in descending order: the keying
// must stay n log n in the entries of a step, whatever their order.
void BM_CalibrateOneStepWithManyEntries(benchmark::State& state) {
  const auto entries = static_cast<std::size_t>(state.range(0));
  korvel_package::CycleSample sample;
  sample.step.kind = korvel_package::ProfileStepKind::Compute;
  sample.step.kernel = "wide";
  sample.end_cycle = 100;
  for (std::size_t i = entries; i-- > 0;) {
    std::string name = std::to_string(i);
    name.insert(0, 8 - name.size(), '0');
    sample.step.metadata.push_back({"k" + name, "v"});
  }
  std::vector<korvel_package::ProfileReport> reports(1);
  reports[0].clock_hz = 1;
  reports[0].tiles.push_back({.physical_tile = 0, .samples = {sample}});
  for (auto _ : state) {
    auto result = korvel_profile::calibrate_profiles(reports, "target", "build");
    benchmark::DoNotOptimize(result);
  }
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_CalibrateOneStepWithManyEntries)->Arg(8)->Arg(1000)->Arg(100000)->Unit(benchmark::kMillisecond)->Complexity();

}  // namespace

BENCHMARK_MAIN();
