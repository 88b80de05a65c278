// Small builders for hand-made profile reports in tests.
#ifndef KORVEL_TESTS_SUPPORT_BUILDERS_H_
#define KORVEL_TESTS_SUPPORT_BUILDERS_H_

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "korvel/package/profile_report.h"

namespace korvel_test {

using Metadata = std::vector<std::pair<std::string, std::string>>;

// The tests' one sample builder: the kind, the counter readings at start and
// end, then the step's fields in the order tests most often set them.
inline korvel_package::CycleSample make_sample(korvel_package::ProfileStepKind kind, std::uint32_t start,
                                               std::uint32_t end, std::string kernel = {},
                                               const Metadata& metadata = {}, std::uint32_t phase = 0,
                                               std::uint32_t epoch = 0, std::string operation = {}) {
  korvel_package::CycleSample sample;
  sample.step.kind = kind;
  sample.step.kernel = std::move(kernel);
  sample.step.phase = phase;
  sample.step.epoch = epoch;
  sample.step.operation = std::move(operation);
  for (const auto& [name, value] : metadata) sample.step.metadata.push_back({name, value});
  sample.start_cycle = start;
  sample.end_cycle = end;
  return sample;
}

// A compute sample: make_sample with the kind first left out.
inline korvel_package::CycleSample compute(std::uint32_t start, std::uint32_t end, std::string kernel = {},
                                           const Metadata& metadata = {}) {
  return make_sample(korvel_package::ProfileStepKind::Compute, start, end, std::move(kernel), metadata);
}

// A report of `tiles` at `clock_hz`.
inline korvel_package::ProfileReport report_of(std::uint64_t clock_hz,
                                               std::vector<korvel_package::TileProfile> tiles) {
  return korvel_package::ProfileReport{clock_hz, std::move(tiles)};
}

}  // namespace korvel_test

#endif  // KORVEL_TESTS_SUPPORT_BUILDERS_H_
