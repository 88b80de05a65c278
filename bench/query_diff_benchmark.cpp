// Comparing two runs of 1472 tiles x 400 supersteps (about 2.5 million
// samples each): the comparison of two finished reports against the two
// queries that make them. The comparison works on groups only, so it should
// cost next to nothing beside the queries, even with thousands of groups.
#include <benchmark/benchmark.h>

#include "korvel/profile.h"

namespace {

using korvel_profile::GroupBy;
using korvel_profile::Query;

const korvel_package::ProfileReport& before() {
  static const korvel_package::ProfileReport report =
      korvel_package::generate_profile({.tile_count = 1472, .superstep_count = 400});
  return report;
}

const korvel_package::ProfileReport& after() {
  static const korvel_package::ProfileReport report = korvel_package::generate_profile(
      {.tile_count = 1472, .superstep_count = 400, .slowed_kernel = "softmax", .slowed_percent = 150,
       .added_kernel = "quantize-f8"});
  return report;
}

Query grouped_by(GroupBy group_by) {
  Query q;
  q.group_by = group_by;
  return q;
}

// Argument: the GroupBy value (1 kernel, about 40 groups; 2 operation, about
// 550; 4 tile, 1472).
void BM_CompareReports(benchmark::State& state) {
  const Query q = grouped_by(static_cast<GroupBy>(state.range(0)));
  const auto base = korvel_profile::query(before(), q);
  const auto current = korvel_profile::query(after(), q);
  for (auto _ : state) {
    auto result = korvel_profile::compare_reports(base, current, q);
    benchmark::DoNotOptimize(result);
  }
  state.counters["groups"] = static_cast<double>(base.groups.size());
}
BENCHMARK(BM_CompareReports)->Arg(1)->Arg(2)->Arg(4)->Unit(benchmark::kMicrosecond);

// The whole comparison: both queries and the comparison.
void BM_CompareProfiles(benchmark::State& state) {
  const Query q = grouped_by(static_cast<GroupBy>(state.range(0)));
  before();
  after();
  for (auto _ : state) {
    auto result = korvel_profile::compare_profiles(before(), after(), q);
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_CompareProfiles)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
