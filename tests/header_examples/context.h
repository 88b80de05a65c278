// What the public headers' examples may take as given: a report, a sample,
// lists of reports, paths and groups, and the files they read, in a folder of
// their own that is the working directory while an example runs. The
// generated test (see extract.cmake) includes this.
#ifndef KORVEL_TESTS_HEADER_EXAMPLES_CONTEXT_H_
#define KORVEL_TESTS_HEADER_EXAMPLES_CONTEXT_H_

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "korvel/profile.h"
#include "korvel/profile/group_key.h"
#include "korvel/profile/group_order.h"
#include "korvel/profile/query_report.h"
#include "korvel/profile/sample_filter.h"
#include "support/temp_folder.h"

namespace korvel_test {

// A compute sample of kernel "gemm", phase 3 of epoch 0, at counter `start`
// for 1000 cycles (a profile span of more than timeline.h's 800 bins, which
// are at most one per cycle), one invocation of block 3.
inline korvel_package::CycleSample example_sample(std::uint32_t start) {
  korvel_package::CycleSample sample;
  sample.start_cycle = start;
  sample.end_cycle = start + 1000;
  sample.step.kind = korvel_package::ProfileStepKind::Compute;
  sample.step.kernel = "gemm";
  sample.step.operation = "layer0/attention/matmul";
  sample.step.phase = 3;
  sample.step.metadata = {{"block", "3"}};
  return sample;
}

struct ExampleContext {
  // Tile 2 starts at counter 100 and tile 3 at 120, as cycle_origin.h's
  // example says; four tiles, as timeline.h's asks for row 3.
  korvel_package::ProfileReport report{1'850'000'000,
                                       {{2, {example_sample(100)}},
                                        {3, {example_sample(120)}},
                                        {4, {example_sample(130)}},
                                        {5, {example_sample(140)}}}};
  // Wraps: from 4294967291 to 5, as cycle_arithmetic.h's example says.
  korvel_package::CycleSample sample = [] {
    korvel_package::CycleSample wrapping = example_sample(4294967291u);
    wrapping.end_cycle = 5;
    return wrapping;
  }();
  std::vector<korvel_package::ProfileReport> reports{report, report};
  korvel_package::ProfileReport before = report;
  korvel_package::ProfileReport after = korvel_package::generate_profile({.tile_count = 4, .superstep_count = 10});
  // Two files of one build, as a store needs them: distinct, with one clock.
  std::vector<std::string> paths{"run.json", "run-2.json"};
  std::vector<korvel_profile::GroupSummary> groups = korvel_profile::query(after, {}).groups;
};

// The names an example sees; an example that declares one of them shadows it.
#define KORVEL_EXAMPLE_NAMES(context)                                     \
  [[maybe_unused]] auto& report = (context).report;                      \
  [[maybe_unused]] auto& sample = (context).sample;                      \
  [[maybe_unused]] auto& reports = (context).reports;                    \
  [[maybe_unused]] auto& before = (context).before;                      \
  [[maybe_unused]] auto& after = (context).after;                        \
  [[maybe_unused]] auto& paths = (context).paths;                        \
  [[maybe_unused]] auto& groups = (context).groups;                      \
  [[maybe_unused]] const auto use = [](const auto&...) {};               \
  [[maybe_unused]] const auto fail = [](const std::string& message) {    \
    ADD_FAILURE() << message;                                             \
    return 1;                                                             \
  };

// Runs each example in a fresh folder holding the files the examples read:
// run.json (profile_file.h's document), run-2.json (`report`) and
// by-tile.json (a query file).
class HeaderExample : public TempFolderTest {
 protected:
  void SetUp() override {
    TempFolderTest::SetUp();
    write_file("run.json", R"({"version": 1, "clock_hz": 1850000000, "tiles": [
  {"physical_tile": 0, "samples": [
    {"start_cycle": 100, "end_cycle": 130,
     "step": {"kind": "compute", "kernel": "gemm", "phase": 3,
              "metadata": [{"name": "block", "value": "3"}]}}]}]})");
    write_file("run-2.json", korvel_package::profile_to_json(context_.report));
    write_file("by-tile.json", R"({"group_by": "tile", "sample_limit": 5})");
    previous_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_);
  }
  void TearDown() override {
    std::filesystem::current_path(previous_);
    TempFolderTest::TearDown();
  }

  ExampleContext context_;
  std::filesystem::path previous_;
};

}  // namespace korvel_test

using korvel_test::HeaderExample;

#endif  // KORVEL_TESTS_HEADER_EXAMPLES_CONTEXT_H_
