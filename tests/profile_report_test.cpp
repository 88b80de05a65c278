/*
 * Checks the synthetic profile generator. The same options give the same report and another seed a
 * different one, and the default clock and the tile count hold. Each tile's samples run back to
 * back with phases that never fall, some sample wraps the cycle counter, every step kind appears,
 * and zero sizes give empty lists.
 */
#include "korvel/package/profile_report.h"

#include <gtest/gtest.h>

#include <utility>

#include "korvel/package/synthetic_profile.h"
#include "korvel/profile/cycle_arithmetic.h"
#include "korvel/profile/query.h"

namespace {

using korvel_package::CycleSample;
using korvel_package::ProfileStepKind;

TEST(SyntheticProfile, IsDeterministicAndShapedLikeARun) {
  const korvel_package::SyntheticProfileOptions options{.tile_count = 8, .superstep_count = 40, .seed = 5};
  const auto report = korvel_package::generate_profile(options);
  EXPECT_EQ(report, korvel_package::generate_profile(options));
  EXPECT_NE(report, korvel_package::generate_profile({.tile_count = 8, .superstep_count = 40, .seed = 6}));
  EXPECT_EQ(report.clock_hz, 1850000000u);
  ASSERT_EQ(report.tiles.size(), 8u);

  bool counter_wrapped = false;
  // One counter per step kind, indexed by the enum's value; the final loop requires each to be
  // above zero.
  int kinds[4] = {};
  for (const auto& tile : report.tiles) {
    std::uint64_t previous_phase = 0;
    for (std::size_t i = 0; i < tile.samples.size(); ++i) {
      const CycleSample& s = tile.samples[i];
      ++kinds[static_cast<int>(s.step.kind)];
      EXPECT_GE(s.step.phase, previous_phase);
      previous_phase = s.step.phase;
      // An end below its start counts as a wrap of the cycle counter.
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
