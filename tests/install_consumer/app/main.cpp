#include <iostream>
#include <vector>

#include "korvel/profile/calibration.h"

int main() {
  korvel_package::ProfileReport report{.clock_hz = 1'000'000'000, .tiles = {}};
  korvel_package::CycleSample sample;
  sample.step.kind = korvel_package::ProfileStepKind::Compute;
  sample.step.kernel = "gemm";
  sample.start_cycle = 10;
  sample.end_cycle = 50;
  report.tiles.push_back({.physical_tile = 0, .samples = {sample}});
  std::vector<korvel_package::ProfileReport> reports{report};
  auto result = korvel_profile::calibrate_profiles(reports, "target", "build");
  if (!result.ok()) return 1;
  for (const auto& m : result.value->measurements) std::cout << m.key.kernel << ' ' << m.median_cycles << '\n';
}
