/*
 * Tests the group accumulator: make_accumulator seeds dimensions and a first offset, add_sample
 * records each sample, and summarize_group turns the result into a GroupSummary.
 * restart_accumulator lets one accumulator serve group after group. Results are checked against
 * worked examples and against plain_summary, a reference built from ordered sets, a full sort,
 * union_length and percentile. median_and_p95 is checked on plain vectors and on a ChunkedList.
 */
#include "profile/internal/group_statistics.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "korvel/profile/cycle_arithmetic.h"

namespace {

using korvel_profile::GroupSummary;

// Fields follow add_sample's argument order. The offset is 64-bit, so offset + duration is summed
// in 64 bits.
struct Added {
  std::uint32_t duration;
  std::uint32_t tile;
  std::uint32_t phase;
  std::uint32_t epoch;
  std::uint64_t offset;
};

// Epochs that advance while phases repeat, as a loop's do.
std::uint32_t phase_in_epoch(std::size_t i) { return static_cast<std::uint32_t>(i / 120); }

// Seeds the first offset from the first sample, or from 0 when there are none. At the default 1
// GHz clock, one cycle is 1e-6 ms.
GroupSummary summarize(const std::vector<Added>& samples, std::uint64_t clock_hz = 1'000'000'000) {
  auto acc = korvel_profile::internal::make_accumulator({{"k", "v"}}, samples.empty() ? 0 : samples.front().offset);
  for (const Added& s : samples) korvel_profile::internal::add_sample(acc, s.duration, s.tile, s.phase, s.epoch, s.offset);
  return korvel_profile::internal::summarize_group("g", std::move(acc), clock_hz);
}

// The figures computed the plain way: ordered sets, a full sort and union_length.
GroupSummary plain_summary(const std::vector<Added>& samples, std::uint64_t clock_hz) {
  // Needs at least one sample, since it reads front() and back() and divides by the sample count.
  GroupSummary s;
  s.name = "g";
  s.dimensions = {{"k", "v"}};
  std::vector<std::uint32_t> durations;
  std::set<std::uint32_t> tiles;
  std::set<std::pair<std::uint32_t, std::uint32_t>> phases;
  std::vector<korvel_profile::Interval> intervals;
  s.first_offset = samples.front().offset;
  for (const Added& a : samples) {
    durations.push_back(a.duration);
    tiles.insert(a.tile);
    phases.insert({a.phase, a.epoch});
    intervals.push_back({a.offset, a.offset + a.duration});
    s.work_cycles += a.duration;
    // first_offset is the earliest start, and last_offset is the latest end (offset plus
    // duration), across all tiles.
    s.first_offset = std::min(s.first_offset, a.offset);
    s.last_offset = std::max(s.last_offset, a.offset + a.duration);
  }
  std::sort(durations.begin(), durations.end());
  s.sample_count = durations.size();
  s.tile_count = tiles.size();
  s.phase_count = phases.size();
  // The union ignores tiles, so overlapping samples on different tiles count their shared cycles
  // once.
  s.phase_cycles = korvel_profile::union_length(intervals);
  s.phase_ms = korvel_profile::cycles_to_ms(s.phase_cycles, clock_hz);
  // Work divided by covered cycles gives the mean number of samples in progress; an empty union
  // gives 0 rather than a division by zero.
  s.average_active_tiles =
      s.phase_cycles == 0 ? 0.0 : static_cast<double>(s.work_cycles) / static_cast<double>(s.phase_cycles);
  s.mean_cycles = static_cast<double>(s.work_cycles) / static_cast<double>(s.sample_count);
  s.p50_cycles = korvel_profile::percentile(durations, 50);
  s.p95_cycles = korvel_profile::percentile(durations, 95);
  s.maximum_cycles = durations.back();
  return s;
}

TEST(GroupStatistics, Examples) {
  {
    SCOPED_TRACE("parallel samples on two tiles");
    // Trace: [0,20) and [0,30) cover 30 cycles, and work is 50. 30 cycles at 1 GHz is 0.00003 ms.
    // Average active tiles is 50/30. Phases 0 and 1 count as 2. For durations {20,30}, both p50
    // and p95 are 20.
    const GroupSummary s = summarize({{20, 2, 0, 0, 0}, {30, 3, 1, 0, 0}});
    EXPECT_EQ(s.name, "g");
    EXPECT_EQ(s.dimensions, (std::map<std::string, std::string>{{"k", "v"}}));
    EXPECT_EQ(s.sample_count, 2u);
    EXPECT_EQ(s.tile_count, 2u);
    EXPECT_EQ(s.phase_count, 2u);
    EXPECT_EQ(s.phase_cycles, 30u);
    EXPECT_EQ(s.phase_ms, 0.00003);
    EXPECT_EQ(s.work_cycles, 50u);
    EXPECT_EQ(s.average_active_tiles, 50.0 / 30.0);
    EXPECT_EQ(s.mean_cycles, 25.0);
    EXPECT_EQ(s.p50_cycles, 20u);
    EXPECT_EQ(s.p95_cycles, 20u);
    EXPECT_EQ(s.maximum_cycles, 30u);
    EXPECT_EQ(s.first_offset, 0u);
    EXPECT_EQ(s.last_offset, 30u);
  }
  {
    SCOPED_TRACE("back-to-back samples join, tiles overlap");
    // Trace: [0,10) meets [10,20) end to end, and tile 3's [0,8) and [8,16) lie inside, so the
    // union is 20. Work is 36, and 36/20 = 1.8. All four samples share phase 0 in epoch 0.
    // Durations {8,8,10,10} give p50 8 and p95 10.
    const GroupSummary s = summarize({{10, 2, 0, 0, 0}, {10, 2, 0, 0, 10}, {8, 3, 0, 0, 0}, {8, 3, 0, 0, 8}});
    EXPECT_EQ(s.phase_cycles, 20u);
    EXPECT_EQ(s.work_cycles, 36u);
    EXPECT_EQ(s.average_active_tiles, 1.8);
    EXPECT_EQ(s.sample_count, 4u);
    EXPECT_EQ(s.tile_count, 2u);
    EXPECT_EQ(s.phase_count, 1u);
    EXPECT_EQ(s.mean_cycles, 9.0);
    EXPECT_EQ(s.p50_cycles, 8u);
    EXPECT_EQ(s.p95_cycles, 10u);
    EXPECT_EQ(s.maximum_cycles, 10u);
    EXPECT_EQ(s.first_offset, 0u);
    EXPECT_EQ(s.last_offset, 20u);
  }
  {
    SCOPED_TRACE("overlap on one tile");
    // [0,10) and [5,15) cover 15 cycles, and 20 work cycles / 15 gives the average.
    const GroupSummary s = summarize({{10, 1, 0, 0, 0}, {10, 1, 0, 0, 5}});
    EXPECT_EQ(s.phase_cycles, 15u);
    EXPECT_EQ(s.work_cycles, 20u);
    EXPECT_EQ(s.average_active_tiles, 1.3333333333333333);
  }
  {
    SCOPED_TRACE("only zero-length samples");
    // A zero-length sample covers nothing, so the union and the average are 0. Its offset still
    // sets both first and last offset to 40.
    const GroupSummary s = summarize({{0, 1, 0, 0, 40}});
    EXPECT_EQ(s.phase_cycles, 0u);
    EXPECT_EQ(s.work_cycles, 0u);
    EXPECT_EQ(s.average_active_tiles, 0.0);
    EXPECT_EQ(s.mean_cycles, 0.0);
    EXPECT_EQ(s.p50_cycles, 0u);
    EXPECT_EQ(s.p95_cycles, 0u);
    EXPECT_EQ(s.maximum_cycles, 0u);
    EXPECT_EQ(s.first_offset, 40u);
    EXPECT_EQ(s.last_offset, 40u);
  }
  {
    SCOPED_TRACE("one sample");
    const GroupSummary s = summarize({{7, 1, 0, 0, 3}});
    EXPECT_EQ(s.p50_cycles, 7u);
    EXPECT_EQ(s.p95_cycles, 7u);
    EXPECT_EQ(s.maximum_cycles, 7u);
    EXPECT_EQ(s.average_active_tiles, 1.0);
  }
  {
    SCOPED_TRACE("clock 0");
    // A zero clock leaves phase_ms at 0 instead of dividing by zero.
    const GroupSummary s = summarize({{20, 2, 0, 0, 0}}, 0);
    EXPECT_EQ(s.phase_cycles, 20u);
    EXPECT_EQ(s.phase_ms, 0.0);
  }
}

TEST(GroupStatistics, OddInput) {
  // No sample at all: every figure 0, no division by zero.
  const GroupSummary empty = korvel_profile::internal::summarize_group("e", korvel_profile::internal::make_accumulator({}, 5), 1000);
  EXPECT_EQ(empty.sample_count, 0u);
  EXPECT_EQ(empty.mean_cycles, 0.0);
  EXPECT_EQ(empty.phase_cycles, 0u);
  EXPECT_EQ(empty.first_offset, 5u);

  // Intervals whose join would be longer than 2^32 - 1 cycles stay apart and still count once.
  const GroupSummary wide = summarize({{4294967295u, 1, 0, 0, 0}, {256, 1, 0, 0, 4294967280u}});
  EXPECT_EQ(wide.phase_cycles, 4294967280ull + 256);
  EXPECT_EQ(wide.last_offset, 4294967280ull + 256);

  // A later sample inside an earlier one, and one before it that touches it.
  const GroupSummary nested = summarize({{100, 1, 0, 0, 50}, {10, 1, 0, 0, 60}, {50, 1, 0, 0, 0}, {5, 1, 0, 0, 300}});
  EXPECT_EQ(nested.phase_cycles, 155u);
}

// Groups large and scattered enough to take the counting paths (radix order of
// starts, bucketed percentiles, tiles out of order) must give the plain figures.
TEST(GroupStatistics, MatchesPlainFigures) {
  // Durations are drawn below duration_range and offsets below offset_range. Tiles are either
  // ascending blocks or random.
  struct Shape {
    std::string name;
    std::size_t samples;
    std::uint32_t tiles;
    std::uint64_t offset_range;
    std::uint32_t duration_range;
    bool tiles_in_order;
  };
  const Shape shapes[] = {
      {"small", 7, 3, 1000, 50, true},
      {"below the small cut", 200, 4, 5000, 1000, false},
      {"below the small cut, few values", 150, 3, 5000, 6, false},
      {"just above the small cut", 300, 5, 100000, 300, false},
      {"many tiles in order", 5000, 64, 1u << 20, 2000, true},
      {"wide offsets", 20000, 200, 4294967295u, 100000, false},
      {"offsets close together", 20000, 16, 700, 40, false},
      {"equal durations", 3000, 10, 100000, 1, false},
      {"huge durations", 3000, 10, 4294967295u, 4294967295u, false},
      // Enough scattered intervals that the union orders them a slice at a time.
      {"many scattered intervals", 400000, 300, 1u << 26, 5000, false},
      {"many intervals, few starts", 400000, 300, 40, 5000, false},
  };
  // A fixed seed makes every run draw the same samples, so a failure repeats.
  std::mt19937_64 random(7);
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(shape.name);
    std::vector<Added> samples;
    for (std::size_t i = 0; i < shape.samples; ++i) {
      // In order, i * tiles / samples gives ascending equal blocks; for example, with 5000 samples
      // and 64 tiles, i from 0 to 78 is tile 0.
      const std::uint32_t tile = shape.tiles_in_order ? static_cast<std::uint32_t>(i * shape.tiles / shape.samples)
                                                      : static_cast<std::uint32_t>(random() % shape.tiles);
      // Phases 0 to 8 in epochs 0 or 1 allow at most 18 distinct phase pairs.
      samples.push_back({static_cast<std::uint32_t>(random() % shape.duration_range), tile,
                         static_cast<std::uint32_t>(random() % 9), static_cast<std::uint32_t>(random() % 2),
                         random() % shape.offset_range});
    }
    const GroupSummary expected = plain_summary(samples, 1'850'000'000);
    const GroupSummary actual = summarize(samples, 1'850'000'000);
    // The single checks name the figure that differs before the whole-summary comparison covers
    // the rest.
    EXPECT_EQ(actual.sample_count, expected.sample_count);
    EXPECT_EQ(actual.tile_count, expected.tile_count);
    EXPECT_EQ(actual.phase_count, expected.phase_count);
    EXPECT_EQ(actual.phase_cycles, expected.phase_cycles);
    EXPECT_EQ(actual.p50_cycles, expected.p50_cycles);
    EXPECT_EQ(actual.p95_cycles, expected.p95_cycles);
    EXPECT_EQ(actual.maximum_cycles, expected.maximum_cycles);
    EXPECT_EQ(actual, expected);
  }
}

// The percentiles narrow the durations digit by digit toward each rank; they
// must land where a full sort puts them whatever the spread: heavy tails,
// clusters that part the two ranks early, one odd value, the extremes of the
// counter, and sizes either side of the cut below which comparisons select.
TEST(GroupStatistics, MedianAndP95MatchAFullSortWhateverTheSpread) {
  std::mt19937_64 random(5);
  // Fills n values by calling the given generator once each.
  const auto draw = [&](std::size_t n, auto&& value) {
    std::vector<std::uint32_t> values(n);
    for (std::uint32_t& v : values) v = value();
    return values;
  };
  const struct {
    std::string name;
    std::vector<std::uint32_t> values;
  } cases[] = {
      {"heavy tail", draw(5000, [&] { return random() % 50 == 0 ? 300000 + static_cast<std::uint32_t>(random() % 9000)
                                                                   : 400 + static_cast<std::uint32_t>(random() % 3000); })},
      {"two clusters", draw(3000, [&] { return random() % 10 < 8 ? static_cast<std::uint32_t>(random() % 16)
                                                                   : 4'000'000'000u + static_cast<std::uint32_t>(random() % 16); })},
      {"all equal but one", [] {
         // 699 copies of one value and a single uint32 maximum at index 300, so both ranks land on
         // the repeated value.
         std::vector<std::uint32_t> values(700, 12345);
         values[300] = 4294967295u;
         return values;
       }()},
      {"counter extremes", draw(2000, [&] { return random() % 2 == 0 ? 0u : 4294967295u - static_cast<std::uint32_t>(random() % 3); })},
      {"47 values", draw(47, [&] { return static_cast<std::uint32_t>(random() % 100000); })},
      {"48 values", draw(48, [&] { return static_cast<std::uint32_t>(random() % 100000); })},
      {"49 values", draw(49, [&] { return static_cast<std::uint32_t>(random() % 100000); })},
      {"many values, wide", draw(300000, [&] { return static_cast<std::uint32_t>(random()); })},
      {"many values, narrow", draw(300000, [&] { return static_cast<std::uint32_t>(random() % 300); })},
      // Ranks that part only after the first digit, and a bucket of equal values.
      {"many values, clustered", draw(300000, [&] { return (random() % 4 == 0 ? 1u << 20 : 0u) + static_cast<std::uint32_t>(random() % 70000); })},
      {"many values, mostly one", draw(300000, [&] { return random() % 100 == 0 ? static_cast<std::uint32_t>(random()) : 9999u; })},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint32_t> sorted = c.values;
    std::sort(sorted.begin(), sorted.end());
    std::vector<std::uint32_t> values = c.values;
    // The second argument is the largest value. Each result must equal percentile applied to the
    // fully sorted copy.
    const auto [p50, p95] = korvel_profile::internal::median_and_p95(values, sorted.back());
    EXPECT_EQ(p50, korvel_profile::percentile(sorted, 50));
    EXPECT_EQ(p95, korvel_profile::percentile(sorted, 95));
    // The same read from a stored list, as a group's summary does.
    korvel_profile::internal::ChunkedList<std::uint32_t> list;
    for (const std::uint32_t v : c.values) list.push_back(v);
    const auto [list_p50, list_p95] = korvel_profile::internal::median_and_p95(list, sorted.back());
    EXPECT_EQ(list_p50, p50);
    EXPECT_EQ(list_p95, p95);
  }
}

// A query grouped by tile summarises each group as its tile ends and restarts
// one accumulator for the next: nothing of a group may leak into the next,
// whichever way its phases came (in order, or out of order and hashed).
TEST(GroupStatistics, RestartedAccumulatorGivesEachGroupItsOwnFigures) {
  std::mt19937_64 random(11);
  // All samples sit on tile 7 and start 600 cycles apart with durations of 1 to 500, so none
  // overlap. For each group, covered cycles therefore equal work cycles.
  const auto group = [&](std::size_t n, bool phases_in_order, std::uint64_t first_offset) {
    std::vector<Added> samples;
    for (std::size_t i = 0; i < n; ++i) {
      // In order, phases go 0,0,0,1,1,1; otherwise they are drawn at random from 0 to 39.
      const auto phase = static_cast<std::uint32_t>(phases_in_order ? i / 3 : random() % 40);
      samples.push_back({static_cast<std::uint32_t>(1 + random() % 500), 7, phase, phase_in_epoch(i),
                         first_offset + i * 600});
    }
    return samples;
  };
  const std::vector<std::vector<Added>> groups = {
      group(900, false, 0), group(400, true, 10), group(2, true, 5), group(3000, false, 77), group(50, true, 1)};
  korvel_profile::internal::Accumulator shared;
  for (std::size_t g = 0; g < groups.size(); ++g) {
    SCOPED_TRACE(testing::Message() << "group " << g);
    const std::vector<Added>& samples = groups[g];
    // Restarts with this group's first offset before any of its samples are added.
    korvel_profile::internal::restart_accumulator(shared, samples.front().offset);
    for (const Added& s : samples) korvel_profile::internal::add_sample(shared, s.duration, s.tile, s.phase, s.epoch, s.offset);
    // shared is passed without std::move, so it stays usable for the next restart.
    GroupSummary actual = korvel_profile::internal::summarize_group("g", shared, 1'000'000'000);
    // shared was built without dimensions, so they are set to match plain_summary before the
    // comparison.
    actual.dimensions = {{"k", "v"}};
    EXPECT_EQ(actual, plain_summary(samples, 1'000'000'000));
  }
}

}  // namespace
