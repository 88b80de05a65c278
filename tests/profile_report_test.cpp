#include "korvel/package/profile_report.h"

#include <gtest/gtest.h>

#include <memory>
#include <utility>

#include "korvel/package/synthetic_profile.h"
#include "korvel/profile/cycle_arithmetic.h"
#include "korvel/profile/query.h"

namespace {

using korvel_package::CycleSample;
using korvel_package::ProfileStepKind;

CycleSample well_formed_compute_sample() {
  CycleSample sample;
  sample.step.local_index = 3;
  sample.step.phase = 3;
  sample.step.epoch = 0;
  sample.step.operation = "operation 3";
  sample.step.kind = ProfileStepKind::Compute;
  sample.step.kernel = "gemm";
  sample.step.metadata = {{"block", "3"}};
  sample.start_cycle = 100;
  sample.end_cycle = 130;
  return sample;
}

TEST(ProfileReport, CopiesAreDeep) {
  auto source = std::make_unique<CycleSample>(well_formed_compute_sample());
  CycleSample copy = *source;
  copy.step.metadata.push_back({"extra", "x"});
  copy.step.metadata[0].value = "changed";
  copy.step.kernel += "-copy";
  ASSERT_EQ(source->step.metadata.size(), 1u);
  EXPECT_EQ(source->step.metadata[0].value, "3");
  EXPECT_EQ(source->step.kernel, "gemm");

  const CycleSample second = *source;
  source.reset();  // the copy outlives its source
  EXPECT_EQ(second.step.operation, "operation 3");
  EXPECT_EQ(second.step.metadata[0].name, "block");
  EXPECT_EQ(korvel_profile::duration(second), 30u);
}

TEST(ProfileReport, KindsKeepTheirDeclaredValues) {
  EXPECT_EQ(static_cast<int>(ProfileStepKind::Exchange), 0);
  EXPECT_EQ(static_cast<int>(ProfileStepKind::Compute), 1);
  EXPECT_EQ(static_cast<int>(ProfileStepKind::Synchronization), 2);
  EXPECT_EQ(static_cast<int>(ProfileStepKind::Idle), 3);
  EXPECT_EQ(static_cast<int>(korvel_package::ProfileExchangeActivityKind::Receive), 1);
}

TEST(SyntheticProfile, IsDeterministicAndShapedLikeARun) {
  const korvel_package::SyntheticProfileOptions options{.tile_count = 8, .superstep_count = 40, .seed = 5};
  const auto report = korvel_package::generate_profile(options);
  EXPECT_EQ(report, korvel_package::generate_profile(options));
  EXPECT_NE(report, korvel_package::generate_profile({.tile_count = 8, .superstep_count = 40, .seed = 6}));
  EXPECT_EQ(report.clock_hz, 1850000000u);
  ASSERT_EQ(report.tiles.size(), 8u);

  bool counter_wrapped = false;
  int kinds[4] = {};
  for (const auto& tile : report.tiles) {
    std::uint64_t previous_phase = 0;
    for (std::size_t i = 0; i < tile.samples.size(); ++i) {
      const CycleSample& s = tile.samples[i];
      ++kinds[static_cast<int>(s.step.kind)];
      EXPECT_GE(s.step.phase, previous_phase);
      previous_phase = s.step.phase;
      if (s.end_cycle < s.start_cycle) counter_wrapped = true;
      // Steps of a tile follow each other without gaps.
      if (i > 0) {
        EXPECT_EQ(s.start_cycle, tile.samples[i - 1].end_cycle);
      }
      if (s.step.kind == ProfileStepKind::Compute) {
        EXPECT_FALSE(s.step.kernel.empty());
        ASSERT_EQ(s.step.metadata.size(), 4u);
        EXPECT_EQ(s.step.metadata[2].name, "invocations");
      } else {
        EXPECT_TRUE(s.step.kernel.empty());
      }
    }
  }
  EXPECT_TRUE(counter_wrapped);
  for (int count : kinds) EXPECT_GT(count, 0);
}

TEST(SyntheticProfile, ZeroSizesGiveEmptyLists) {
  EXPECT_TRUE(korvel_package::generate_profile({.tile_count = 0}).tiles.empty());
  const auto no_steps = korvel_package::generate_profile({.tile_count = 3, .superstep_count = 0});
  ASSERT_EQ(no_steps.tiles.size(), 3u);
  EXPECT_TRUE(no_steps.tiles[0].samples.empty());
}

}  // namespace
