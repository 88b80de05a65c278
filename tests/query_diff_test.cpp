// Comparing two runs: matching groups across two reports, the change of every
// figure, the order by each sort figure and the limit applied after matching.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "korvel/profile.h"
#include "query_fixtures.h"

namespace {

using korvel_package::ProfileReport;
using korvel_package::ProfileStepKind;
using korvel_profile::compare_profiles;
using korvel_profile::compare_reports;
using korvel_profile::GroupBy;
using korvel_profile::GroupChange;
using korvel_profile::GroupComparison;
using korvel_profile::GroupStatus;
using korvel_profile::GroupSummary;
using korvel_profile::Query;
using korvel_profile::QueryComparison;
using korvel_profile::QueryReport;
using korvel_profile::SortBy;
using korvel_test::compute;

using Dimensions = std::map<std::string, std::string>;

// A group whose figures all derive from `cycles`, so that one number sets its
// place under every sort figure unless a case overrides one.
GroupSummary group(std::string name, std::uint64_t cycles, Dimensions dimensions = {}) {
  GroupSummary g;
  g.name = std::move(name);
  g.dimensions = std::move(dimensions);
  g.sample_count = cycles;
  g.tile_count = 1;
  g.phase_count = 1;
  g.phase_cycles = cycles;
  g.work_cycles = cycles;
  // The percentile and maximum fields are 32-bit, so callers pass cycle counts that fit.
  g.p50_cycles = static_cast<std::uint32_t>(cycles);
  g.p95_cycles = static_cast<std::uint32_t>(cycles);
  g.maximum_cycles = static_cast<std::uint32_t>(cycles);
  return g;
}

// A query report carrying only groups; its totals and sample listings stay at their defaults.
QueryReport report_of(std::vector<GroupSummary> groups) {
  QueryReport r;
  r.groups = std::move(groups);
  return r;
}

// "name:status" per group, in order, for compact expectations.
std::vector<std::string> outline(const QueryComparison& c) {
  std::vector<std::string> lines;
  for (const GroupComparison& g : c.groups) {
    std::string line = g.name;
    // Dimensions come from a std::map, so they print in key order and the outline is stable.
    for (const auto& [key, value] : g.dimensions) line += " " + key + "=" + value;
    lines.push_back(line + ":" + std::string(korvel_profile::status_word(g.status)));
  }
  return lines;
}

// The order traced through these cases goes by the size of the phase-cycle change, whatever its
// sign. In "a group vanished", gone falls by 50 and leads the unchanged a. In "every group changed
// side", y's +4 leads x's −3.
TEST(QueryDiff, MatchesGroupsByNameAndDimensions) {
  struct {
    const char* name;
    std::vector<GroupSummary> base, current;
    std::vector<std::string> expected;  // by phase-cycle change, largest first
  } cases[] = {
      {"both empty", {}, {}, {}},
      {"same groups, listed in another order",
       {group("a", 10), group("b", 20)},
       {group("b", 25), group("a", 12)},
       {"b:both", "a:both"}},
      {"a group vanished", {group("a", 10), group("gone", 50)}, {group("a", 10)}, {"gone:only_base", "a:both"}},
      {"a group appeared", {group("a", 10)}, {group("a", 11), group("fresh", 5)}, {"fresh:only_new", "a:both"}},
      {"every group changed side", {group("x", 3)}, {group("y", 4)}, {"y:only_new", "x:only_base"}},
      {"same name, other dimensions",
       {group("m", 10, {{"metadataKey", "block"}})},
       {group("m", 10, {{"metadataKey", "unit"}})},
       {"m metadataKey=block:only_base", "m metadataKey=unit:only_new"}},
      {"a pair repeated on one side pairs in order",
       {group("d", 10), group("d", 30)},
       {group("d", 10)},
       {"d:only_base", "d:both"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // In the repeated case the first base d pairs with the only current d, a change of 0. The base
    // d of 30 cycles is left over as only_base, and its −30 puts it first.
    const QueryComparison result = compare_reports(report_of(c.base), report_of(c.current), Query{});
    EXPECT_EQ(outline(result), c.expected);
    for (const GroupComparison& g : result.groups) {
      // A side's group is present exactly when the status names that side.
      EXPECT_EQ(g.base_group.has_value(), g.status != GroupStatus::OnlyNew);
      EXPECT_EQ(g.new_group.has_value(), g.status != GroupStatus::OnlyBase);
    }
  }
}

// Each change is the new figure minus the base one, as a signed value. Where a base figure exists
// and is nonzero, the relative change is that difference over it: 100/200 = 0.5 for phase cycles
// and −10/40 = −0.25 for the median.
TEST(QueryDiff, ChangeOfEveryFigure) {
  GroupSummary base = group("k", 0);
  base.sample_count = 4;
  base.tile_count = 2;
  base.phase_count = 3;
  base.phase_cycles = 200;
  base.phase_ms = 0.5;
  base.work_cycles = 0;  // no relative change from 0
  base.average_active_tiles = 1.5;
  base.mean_cycles = 50.0;
  base.p50_cycles = 40;
  base.p95_cycles = 80;
  base.maximum_cycles = 90;
  base.first_offset = 1000;
  base.last_offset = 5000;
  GroupSummary current = base;
  current.sample_count = 3;
  current.tile_count = 2;
  current.phase_count = 5;
  current.phase_cycles = 300;
  current.phase_ms = 0.25;
  current.work_cycles = 70;
  current.average_active_tiles = 1.0;
  current.mean_cycles = 62.5;
  current.p50_cycles = 30;
  // Equal p95 on both sides checks that a zero difference still gives a relative change of 0.0
  // rather than none.
  current.p95_cycles = 80;
  // This is the largest 32-bit maximum, so its change, 4294967295 − 90 = 4294967205, only fits a
  // signed type wider than 32 bits.
  current.maximum_cycles = 4'294'967'295u;
  current.first_offset = 0;
  current.last_offset = 9000;

  GroupChange both;
  both.sample_count = -1;
  both.tile_count = 0;
  both.phase_count = 2;
  both.phase_cycles = 100;
  both.phase_ms = -0.25;
  both.work_cycles = 70;
  both.average_active_tiles = -0.5;
  both.mean_cycles = 12.5;
  both.p50_cycles = -10;
  both.p95_cycles = 0;
  both.maximum_cycles = 4'294'967'205;
  both.first_offset = -1000;
  both.last_offset = 4000;
  both.relative_phase_cycles = 0.5;
  both.relative_work_cycles = std::nullopt;
  both.relative_p50_cycles = -0.25;
  both.relative_p95_cycles = 0.0;

  GroupChange vanished;  // minus the base figures; -1 where the base is not 0
  vanished.sample_count = -4;
  vanished.tile_count = -2;
  vanished.phase_count = -3;
  vanished.phase_cycles = -200;
  vanished.phase_ms = -0.5;
  vanished.work_cycles = 0;
  vanished.average_active_tiles = -1.5;
  vanished.mean_cycles = -50.0;
  vanished.p50_cycles = -40;
  vanished.p95_cycles = -80;
  vanished.maximum_cycles = -90;
  vanished.first_offset = -1000;
  vanished.last_offset = -5000;
  vanished.relative_phase_cycles = -1.0;
  vanished.relative_work_cycles = std::nullopt;
  vanished.relative_p50_cycles = -1.0;
  vanished.relative_p95_cycles = -1.0;

  GroupChange appeared;  // the new figures; no relative change at all
  appeared.sample_count = 3;
  appeared.tile_count = 2;
  appeared.phase_count = 5;
  appeared.phase_cycles = 300;
  appeared.phase_ms = 0.25;
  appeared.work_cycles = 70;
  appeared.average_active_tiles = 1.0;
  appeared.mean_cycles = 62.5;
  appeared.p50_cycles = 30;
  appeared.p95_cycles = 80;
  appeared.maximum_cycles = 4'294'967'295;
  appeared.first_offset = 0;
  appeared.last_offset = 9000;

  struct {
    const char* name;
    std::vector<GroupSummary> base, current;
    GroupChange expected;
  } cases[] = {
      {"in both", {base}, {current}, both},
      {"vanished", {base}, {}, vanished},
      {"appeared", {}, {current}, appeared},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const QueryComparison result = compare_reports(report_of(c.base), report_of(c.current), Query{});
    ASSERT_EQ(result.groups.size(), 1u);
    EXPECT_EQ(result.groups[0].change, c.expected);
  }
}

// Going from 0 to 2^64 − 1 gives a difference above the largest signed 64-bit value, so the change
// saturates at the maximum; the reverse saturates at the minimum.
TEST(QueryDiff, IntegerChangesSaturateOutsideTheSignedRange) {
  constexpr std::uint64_t kHuge = std::numeric_limits<std::uint64_t>::max();
  GroupSummary small = group("w", 0), huge = group("w", 0);
  huge.work_cycles = kHuge;
  EXPECT_EQ(compare_reports(report_of({small}), report_of({huge}), Query{}).groups[0].change.work_cycles,
            std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(compare_reports(report_of({huge}), report_of({small}), Query{}).groups[0].change.work_cycles,
            std::numeric_limits<std::int64_t>::min());
  // The order uses the exact distance, not the saturated change.
  GroupSummary huge_less = huge;
  huge_less.name = "v";
  huge_less.work_cycles = kHuge - 1;
  Query by_work;
  by_work.sort_by = SortBy::WorkCycles;
  // Both changes saturate to the same value, and a tie by name would put v first. w leads only
  // because its exact distance, 2^64 − 1, beats v's 2^64 − 2.
  EXPECT_EQ(outline(compare_reports(report_of({small, group("v", 0)}), report_of({huge, huge_less}), by_work)),
            (std::vector<std::string>{"w:both", "v:both"}));
}

TEST(QueryDiff, OrderByTheChangeOfEachSortFigure) {
  // Changes per figure, base -> new:
  //          phase    work     max      samples
  //   a      +5       -40      +1       +300
  //   b      -30      +10      -200     +2
  //   c      +30      +10      0        -2     (ties with b broken by name)
  //   gone   -20      -20      -20      -20    (vanished)
  //   fresh  +1       +1       +1       +1     (appeared)
  const auto make = [](std::string name, std::uint64_t phase, std::uint64_t work, std::uint32_t max,
                       std::uint64_t samples) {
    GroupSummary g = group(std::move(name), 0);
    g.phase_cycles = phase;
    g.work_cycles = work;
    g.maximum_cycles = max;
    g.sample_count = samples;
    return g;
  };
  // Each sort figure orders by the size of its change, whatever the sign, with ties broken by
  // name. Under MaximumCycles, a's +1 and fresh's +1 tie so a goes first, and c's 0 comes last.
  const QueryReport base = report_of({make("a", 100, 100, 100, 100), make("b", 100, 100, 300, 100),
                                      make("c", 100, 100, 100, 100), make("gone", 20, 20, 20, 20)});
  const QueryReport current = report_of({make("fresh", 1, 1, 1, 1), make("c", 130, 110, 100, 98),
                                         make("b", 70, 110, 100, 102), make("a", 105, 60, 101, 400)});
  struct {
    SortBy sort_by;
    std::vector<std::string> expected;
  } cases[] = {
      {SortBy::PhaseCycles, {"b", "c", "gone", "a", "fresh"}},
      {SortBy::WorkCycles, {"a", "gone", "b", "c", "fresh"}},
      {SortBy::MaximumCycles, {"b", "gone", "a", "fresh", "c"}},
      {SortBy::Samples, {"a", "gone", "b", "c", "fresh"}},
      {SortBy::Name, {"a", "b", "c", "fresh", "gone"}},
  };
  // Sorting by name ignores the changes and lists the names in order.
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.sort_by));
    Query q;
    q.sort_by = c.sort_by;
    std::vector<std::string> names;
    for (const GroupComparison& g : compare_reports(base, current, q).groups) names.push_back(g.name);
    EXPECT_EQ(names, c.expected);
  }
}

TEST(QueryDiff, OrderByTheChangeOfTheMeanAndPercentiles) {
  // Changes per figure, base -> new:
  //          mean     p50      p95
  //   a      +0.5     +7       -1
  //   b      -2.25    -1       +40
  //   c      +2.25    0        +40    (ties with b broken by name)
  //   gone   -3       -3       -3     (vanished)
  //   fresh  +1       +1       +1     (appeared)
  const auto make = [](std::string name, double mean, std::uint32_t p50, std::uint32_t p95) {
    GroupSummary g = group(std::move(name), 0);
    g.mean_cycles = mean;
    g.p50_cycles = p50;
    g.p95_cycles = p95;
    return g;
  };
  // Under MeanCycles, gone's −3 leads b and c at 2.25 each. Under P50Cycles, b's −1 and fresh's +1
  // tie and go by name, ahead of c's 0.
  const QueryReport base = report_of({make("a", 10.0, 10, 10), make("b", 10.0, 10, 10), make("c", 10.0, 10, 10),
                                      make("gone", 3.0, 3, 3)});
  const QueryReport current = report_of({make("fresh", 1.0, 1, 1), make("c", 12.25, 10, 50), make("b", 7.75, 9, 50),
                                         make("a", 10.5, 17, 9)});
  struct {
    SortBy sort_by;
    std::vector<std::string> expected;
  } cases[] = {
      {SortBy::MeanCycles, {"gone", "b", "c", "fresh", "a"}},
      {SortBy::P50Cycles, {"a", "gone", "b", "fresh", "c"}},
      {SortBy::P95Cycles, {"b", "c", "gone", "a", "fresh"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.sort_by));
    Query q;
    q.sort_by = c.sort_by;
    std::vector<std::string> names;
    for (const GroupComparison& g : compare_reports(base, current, q).groups) names.push_back(g.name);
    EXPECT_EQ(names, c.expected);
  }
}

// Names and dimensions compare as bytes: uppercase M (0x4D) sorts before m (0x6D), and "tile 10"
// before "tile 9" because 1 precedes 9. Comparing a report with itself makes every change 0, so
// only these ties decide the order.
TEST(QueryDiff, TiesGoByNameThenDimensionsInByteOrder) {
  const QueryReport base = report_of({group("tile 9", 5), group("tile 10", 5), group("m", 5, {{"k", "b"}}),
                                      group("m", 5, {{"k", "a"}}), group("M", 5)});
  const QueryComparison result = compare_reports(base, base, Query{});
  EXPECT_EQ(outline(result), (std::vector<std::string>{"M:both", "m k=a:both", "m k=b:both", "tile 10:both",
                                                       "tile 9:both"}));
}

// Base: "big" (30 cycles) and "gone" (5); new: "big" unchanged and "fresh" (2).
// Each report's own limit of 1 keeps only "big", whose change is the smallest.
ProfileReport limit_base() {
  ProfileReport r;
  r.clock_hz = 1'000'000'000;
  r.tiles.push_back({0, {compute(0, 30, "big"), compute(30, 35, "gone")}});
  return r;
}

ProfileReport limit_new() {
  ProfileReport r;
  r.clock_hz = 1'000'000'000;
  r.tiles.push_back({0, {compute(0, 30, "big"), compute(30, 32, "fresh")}});
  return r;
}

// The changes are gone −5, fresh +2 and big 0, so the order is gone, fresh, big. A limit of n
// keeps the first n after matching: 0 keeps none and 9 keeps all three.
TEST(QueryDiff, LimitCutsTheOrderedComparison) {
  struct {
    const char* name;
    std::optional<std::uint64_t> limit;
    std::vector<std::string> expected;
  } cases[] = {
      {"no limit", std::nullopt, {"gone:only_base", "fresh:only_new", "big:both"}},
      {"limit 1", 1, {"gone:only_base"}},
      {"limit 2", 2, {"gone:only_base", "fresh:only_new"}},
      {"limit 0", 0, {}},
      {"limit above the group count", 9, {"gone:only_base", "fresh:only_new", "big:both"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Query q;
    q.limit = c.limit;
    EXPECT_EQ(outline(compare_profiles(limit_base(), limit_new(), q)), c.expected);
  }
  // Reports already cut by their limit lose what was cut.
  Query limited;
  limited.limit = 1;
  // With each side cut to big first, gone and fresh never reach the comparison, which leaves one
  // unchanged group.
  EXPECT_EQ(outline(compare_reports(korvel_profile::query(limit_base(), limited),
                                    korvel_profile::query(limit_new(), limited), Query{})),
            (std::vector<std::string>{"big:both"}));
}

TEST(QueryDiff, TotalsSamplesAndOffsetOfEachSide) {
  ProfileReport slower = korvel_test::wrap_report();
  // wrap_report's own clock, 1.5 GHz by the expected base totals, stays on the base side, while
  // the slower copy is set to 1 GHz.
  slower.clock_hz = 1'000'000'000;
  slower.tiles[0].samples[1].end_cycle = 25;  // "add" takes 20 instead of 10 cycles
  Query q;
  q.at_offset = 12;
  q.sample_limit = 1;
  // With the group limit at 0 the result has no groups, yet the sample listings at offset 12 and
  // the offset itself still come through.
  q.limit = 0;  // cuts the groups only
  const QueryComparison c = compare_profiles(korvel_test::wrap_report(), slower, q);
  const korvel_profile::ReportTotals base{1'500'000'000, 1, 2, 1, 20, korvel_profile::cycles_to_ms(20, 1'500'000'000)};
  // Only the cycle total, 20 against 30, and the clock differ; each side's milliseconds come from
  // its own clock.
  const korvel_profile::ReportTotals current{1'000'000'000, 1, 2, 1, 30, korvel_profile::cycles_to_ms(30, 1'000'000'000)};
  EXPECT_EQ(c.base_totals, base);
  EXPECT_EQ(c.new_totals, current);
  EXPECT_EQ(c.at_offset, std::optional<std::uint64_t>(12));
  EXPECT_TRUE(c.groups.empty());
  EXPECT_EQ(c.base_samples, korvel_profile::query(korvel_test::wrap_report(), q).samples);
  ASSERT_EQ(c.new_samples.size(), 1u);
  // The one sample listed from the slower run is the lengthened one.
  EXPECT_EQ(c.new_samples[0].duration, 20u);
}

// Comparing a profile with itself pairs every group with its equal, so every difference is 0. Each
// relative change is 0.0 where the base figure is nonzero and empty where it is 0, and both
// listings equal the single query's.
TEST(QueryDiff, AProfileComparedWithItselfChangesNothing) {
  const ProfileReport report = korvel_package::generate_profile({.tile_count = 6, .superstep_count = 12, .seed = 3});
  for (const GroupBy group_by : {GroupBy::Kind, GroupBy::Kernel, GroupBy::Operation, GroupBy::Phase, GroupBy::Tile}) {
    SCOPED_TRACE(static_cast<int>(group_by));
    Query q;
    q.group_by = group_by;
    q.sample_limit = 3;
    const QueryReport alone = korvel_profile::query(report, q);
    const QueryComparison c = compare_profiles(report, report, q);
    // No group goes unmatched, so the comparison has exactly as many groups as the single query's
    // result.
    ASSERT_EQ(c.groups.size(), alone.groups.size());
    for (const GroupComparison& g : c.groups) {
      SCOPED_TRACE(g.name);
      EXPECT_EQ(g.status, GroupStatus::Both);
      EXPECT_EQ(g.base_group, g.new_group);
      GroupChange zero;
      zero.relative_phase_cycles = g.base_group->phase_cycles == 0 ? std::nullopt : std::optional(0.0);
      zero.relative_work_cycles = g.base_group->work_cycles == 0 ? std::nullopt : std::optional(0.0);
      zero.relative_p50_cycles = g.base_group->p50_cycles == 0 ? std::nullopt : std::optional(0.0);
      zero.relative_p95_cycles = g.base_group->p95_cycles == 0 ? std::nullopt : std::optional(0.0);
      EXPECT_EQ(g.change, zero);
    }
    EXPECT_EQ(c.base_samples, alone.samples);
    EXPECT_EQ(c.new_samples, alone.samples);
  }
}

TEST(QueryDiff, GeneratedRunWithASlowedAndAnAddedKernel) {
  const korvel_package::SyntheticProfileOptions before{.tile_count = 8, .superstep_count = 30, .seed = 7};
  // Only the slowed kernel and the added one differ between the two option sets.
  korvel_package::SyntheticProfileOptions after = before;
  after.slowed_kernel = "softmax";
  after.slowed_percent = 150;
  after.added_kernel = "quantize-f8";
  Query q;
  q.kind = korvel_profile::StepKind::Compute;
  const QueryComparison c =
      compare_profiles(korvel_package::generate_profile(before), korvel_package::generate_profile(after), q);
  bool saw_softmax = false, saw_added = false;
  for (const GroupComparison& g : c.groups) {
    SCOPED_TRACE(g.name);
    if (g.name == "quantize-f8") {
      saw_added = true;
      EXPECT_EQ(g.status, GroupStatus::OnlyNew);
      // The expected count, 8 × 30 = 240, is one sample of the added kernel per tile per
      // superstep.
      EXPECT_EQ(g.new_group->sample_count, 8u * 30u);
      continue;
    }
    ASSERT_EQ(g.status, GroupStatus::Both);
    // No kernel found in both runs gains or loses samples.
    EXPECT_EQ(g.change.sample_count, 0);
    if (g.name == "softmax") {
      saw_softmax = true;
      // Each step is 1.5 times as long, rounded down.
      EXPECT_NEAR(*g.change.relative_work_cycles, 0.5, 0.001);
      // Integer multiply-then-divide reproduces the rounding down; for example, a median of 41
      // becomes 61.
      EXPECT_EQ(g.new_group->p50_cycles, g.base_group->p50_cycles * 3 / 2);
    } else {
      // Every other kernel keeps its durations; only its place in time moves.
      EXPECT_EQ(g.change.work_cycles, 0);
      EXPECT_EQ(g.change.p50_cycles, 0);
      EXPECT_EQ(g.change.maximum_cycles, 0);
    }
  }
  EXPECT_TRUE(saw_softmax);
  EXPECT_TRUE(saw_added);
  ASSERT_FALSE(c.groups.empty());
  EXPECT_EQ(c.groups[0].name, "quantize-f8");  // the largest change of phase cycles
}

}  // namespace
