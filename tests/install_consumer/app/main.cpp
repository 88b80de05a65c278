// A consumer of the installed korvel: the public headers only, no simdjson.
#include <iostream>
#include <vector>

#include "korvel/profile.h"
#include "korvel/profile/query_file.h"
#include "korvel/profile/query_words.h"

// Exits 1 at the first step that fails and 0 only when every check passes, so the exit status
// alone reports the result.
int main() {
  korvel_package::ProfileReport report{.clock_hz = 1'000'000'000, .tiles = {}};
  korvel_package::CycleSample sample;
  sample.step.kind = korvel_package::ProfileStepKind::Compute;
  sample.step.kernel = "gemm";
  sample.start_cycle = 10;
  sample.end_cycle = 50;
  report.tiles.push_back({.physical_tile = 0, .samples = {sample}});
  std::vector<korvel_package::ProfileReport> reports{report};
  // Calibrates one report, built at 1 GHz with a single tile holding one Compute sample for "gemm"
  // from cycle 10 to 50, for target "chip-a" and build "build".
  auto result = korvel_profile::calibrate_profiles(reports, "chip-a", "build");
  if (!result.ok()) return 1;
  for (const auto& m : result.value->measurements) std::cout << m.key.kernel << ' ' << m.median_cycles << '\n';

  auto q = korvel_profile::parse_query(R"({"group_by": "kind", "sample_limit": 1})", "query.json");
  if (!q.ok()) return 1;
  // The query groups by step kind, so the single Compute sample must yield exactly one group,
  // named by step_kind_word for Compute.
  const korvel_profile::QueryReport answer = korvel_profile::query(report, *q.value);
  if (answer.groups.size() != 1 || answer.groups[0].name != korvel_profile::step_kind_word(korvel_profile::StepKind::Compute)) {
    return 1;
  }
  // The final check turns around: a negative limit must be refused, so a parse that succeeds
  // returns 1 and a refusal returns 0.
  return korvel_profile::parse_query("{\"limit\": -1}", "bad.json").ok() ? 1 : 0;
}
