// Calibration time per sample over a generated profile of 1472 tiles x 400
// supersteps, beside the floor: a loop that only sums the same samples' durations.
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
  const auto& report = profiles().front();
  for (auto _ : state) {
    std::uint64_t total = 0;
    for (const auto& tile : report.tiles) {
      for (const auto& sample : tile.samples) total += korvel_profile::duration(sample);
    }
    benchmark::DoNotOptimize(total);
  }
  report_per_sample(state, sample_count(report));
}
BENCHMARK(BM_FloorSumDurations)->Unit(benchmark::kMillisecond);

// A second reference: only reading what calibration must read (kind, kernel and
// every metadata text of each compute step), which chases the metadata lists.
void BM_FloorReadComputeMetadata(benchmark::State& state) {
  const auto& report = profiles().front();
  for (auto _ : state) {
    std::uint64_t total = 0;
    for (const auto& tile : report.tiles) {
      for (const auto& sample : tile.samples) {
        const auto& step = sample.step;
        if (step.kind != korvel_package::ProfileStepKind::Compute || step.kernel.empty()) continue;
        total += korvel_profile::duration(sample) + step.kernel.size();
        for (const auto& entry : step.metadata) {
          total += entry.name.size() + entry.value.size() + static_cast<unsigned char>(entry.name.data()[0]) +
                   static_cast<unsigned char>(entry.value.data()[0]);
        }
      }
    }
    benchmark::DoNotOptimize(total);
  }
  report_per_sample(state, sample_count(report));
}
BENCHMARK(BM_FloorReadComputeMetadata)->Unit(benchmark::kMillisecond);

void BM_CalibrateProfiles(benchmark::State& state) {
  const auto& reports = profiles();
  for (auto _ : state) {
    auto result = korvel_profile::calibrate_profiles(reports, "target", "build");
    benchmark::DoNotOptimize(result);
  }
  report_per_sample(state, sample_count(reports.front()));
}
BENCHMARK(BM_CalibrateProfiles)->Unit(benchmark::kMillisecond);

// The same profile added as one partial, serialized, read back and finished:
// what a worker and the process that combines workers each pay.
void BM_PartialRoundTrip(benchmark::State& state) {
  const auto& report = profiles().front();
  for (auto _ : state) {
    korvel_profile::PartialCalibration partial;
    auto added = korvel_profile::add_profile(partial, report);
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
