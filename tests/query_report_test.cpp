/*
 * Runs korvel_profile::query over small hand-made profiles and over generated ones, and checks the
 * report's whole-profile figures, its group summaries and its list of samples. The hand-made cases
 * trace exact numbers: counters that wrap past 32 bits, tiles starting at different cycles, and
 * runs that overlap within and across tiles. The generated cases compare every field against
 * korvel_test::reference_query for every grouping and sort order, plus filtered queries. They also
 * check query_violation's invariants, over profiles made awkward with shuffled tiles, repeated
 * tile numbers, an empty tile and samples out of order.
 */
#include "korvel/profile/query_report.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "korvel/package/synthetic_profile.h"
#include "korvel/profile/cycle_arithmetic.h"
#include "korvel/profile/cycle_origin.h"
#include "korvel/profile/group_key.h"
#include "korvel/profile/group_order.h"
#include "korvel/profile/sample_filter.h"
#include "query_fixtures.h"
#include "support/invariants.h"

namespace {

using korvel_package::ProfileStepKind;
using korvel_test::compute;
using korvel_test::make_sample;

using korvel_package::ProfileReport;
using korvel_profile::GroupBy;
using korvel_profile::GroupSummary;
using korvel_profile::Query;
using korvel_profile::QueryReport;
using korvel_profile::SortBy;
using korvel_profile::StepKind;

TEST(QueryReport, WrappedCounterWithFilters) {
  // wrap_report's exchange runs from 4294967291 to 5 across the 32-bit wrap, so offsets count from
  // 4294967291: the exchange covers [0, 10) and "add" covers [10, 20).
  Query q;
  // Offset 12 falls only inside "add"; the block filter also selects only "add", so one of the two
  // samples matches.
  q.at_offset = 12;
  q.metadata = {{"block", "1"}};
  q.sample_limit = 1;
  const QueryReport r = korvel_profile::query(korvel_test::wrap_report(), q);
  EXPECT_EQ(r.clock_hz, 1'500'000'000u);
  EXPECT_EQ(r.tile_count, 1u);
  EXPECT_EQ(r.sample_count, 2u);
  EXPECT_EQ(r.matched_sample_count, 1u);
  EXPECT_EQ(r.profile_span_cycles, 20u);
  // 20 cycles at 1.5 GHz is 1.333e-8 seconds, which is 1.333e-5 milliseconds.
  EXPECT_EQ(r.profile_span_ms, 1.3333333333333333e-05);
  EXPECT_EQ(r.at_offset, std::optional<std::uint64_t>(12));
  ASSERT_EQ(r.groups.size(), 1u);
  const GroupSummary& add = r.groups[0];
  // The default grouping is by kernel, so the group is named after the kernel and has no extra
  // dimensions.
  EXPECT_EQ(add.name, "add");
  EXPECT_TRUE(add.dimensions.empty());
  EXPECT_EQ(add.sample_count, 1u);
  EXPECT_EQ(add.tile_count, 1u);
  EXPECT_EQ(add.phase_count, 1u);
  EXPECT_EQ(add.phase_cycles, 10u);
  EXPECT_EQ(add.work_cycles, 10u);
  EXPECT_EQ(add.first_offset, 10u);
  // last_offset is the end of the sample, offset 10 plus duration 10.
  EXPECT_EQ(add.last_offset, 20u);
  ASSERT_EQ(r.samples.size(), 1u);
  // The listed sample carries tile 9, offset 10, duration 10 and phase 1, with offsets relative to
  // the profile origin rather than raw counter values.
  const korvel_profile::SampleRecord expected{9, 10, 10, 1, 0, "compute", "layer0/mlp/add", "add", {{"block", "1"}}};
  EXPECT_EQ(r.samples[0], expected);
}

TEST(QueryReport, SkewedFirstSteps) {
  // Origin is 100, the earliest exchange start, so both "gemm" computes at cycle 150 sit at offset
  // 50.
  Query q;
  q.kind = StepKind::Compute;
  q.sample_limit = 2;
  const QueryReport r = korvel_profile::query(korvel_test::skewed_report(), q);
  EXPECT_EQ(r.tile_count, 2u);
  EXPECT_EQ(r.sample_count, 4u);
  EXPECT_EQ(r.matched_sample_count, 2u);
  EXPECT_EQ(r.profile_span_cycles, 60u);
  EXPECT_EQ(r.profile_span_ms, 6e-05);
  EXPECT_EQ(r.at_offset, std::nullopt);
  ASSERT_EQ(r.groups.size(), 1u);
  EXPECT_EQ(r.groups[0].name, "gemm");
  // Both tiles run [150, 160) together, so the group's busy time is 10 cycles while its work adds
  // both durations to 20; average_active_tiles is 20 / 10 = 2.0.
  EXPECT_EQ(r.groups[0].phase_cycles, 10u);
  EXPECT_EQ(r.groups[0].work_cycles, 20u);
  EXPECT_EQ(r.groups[0].tile_count, 2u);
  EXPECT_EQ(r.groups[0].average_active_tiles, 2.0);
  ASSERT_EQ(r.samples.size(), 2u);
  // Listed samples with the same offset come in tile order.
  EXPECT_EQ(r.samples[0].physical_tile, 2u);
  EXPECT_EQ(r.samples[1].physical_tile, 3u);
  EXPECT_EQ(r.samples[0].offset, 50u);
  EXPECT_EQ(r.samples[1].offset, 50u);
}

// A group's busy time, tile by tile: runs of one tile that join past what a
// 32-bit length holds, runs of tiles working in step that overlap, a tile
// whose samples go back, and samples of 0 cycles, which add no time.
TEST(QueryReport, BusyTimeJoinsRunsWithinAndAcrossTiles) {
  using korvel_package::TileProfile;
  const auto sync = [](std::uint32_t start, std::uint32_t end) {
    return make_sample(ProfileStepKind::Synchronization, start, end);
  };
  // On tile 0 the third compute ends at 0x7000'0000, below its start, so it is read as wrapping to
  // 0x1'7000'0000. Every other compute, including tile 2's out-of-order samples and tile 1's late
  // run, lies inside that span, so compute totals 0x1'7000'0000 cycles over 7 samples.
  const ProfileReport report = korvel_test::report_of(
      1'000'000'000,
      {
          // [0, 0xf000'0000) and [0x8000'0000, 0x1'7000'0000) join into one run
          // 0x1'7000'0000 cycles long; the sample of 0 cycles at the end adds nothing.
          TileProfile{0, {compute(0, 0xf000'0000u), sync(0xf000'0000u, 0xf000'0010u), compute(0x8000'0000u, 0x7000'0000u),
                          compute(0xc000'0000u, 0xc000'0000u)}},
          // In step with the first tile, and a run past everything else.
          TileProfile{1, {compute(100, 200), sync(0xf000'0008u, 0xf000'0020u), compute(0xffff'0000u, 0xffff'0100u)}},
          // Samples that go back: [300, 400) before [50, 60).
          TileProfile{2, {compute(300, 400), compute(50, 60), sync(5, 6)}},
      });
  Query q;
  q.group_by = GroupBy::Kind;
  const QueryReport r = korvel_profile::query(report, q);
  // An empty string means the report met every invariant the helper checks against this profile
  // and query.
  EXPECT_EQ(korvel_test::query_violation(report, q, r), "");
  std::map<std::string, GroupSummary> by_name;
  for (const GroupSummary& g : r.groups) by_name[g.name] = g;
  ASSERT_EQ(by_name.count("compute"), 1u);
  ASSERT_EQ(by_name.count("synchronization"), 1u);
  EXPECT_EQ(by_name["compute"].phase_cycles, 0x1'7000'0000u);
  EXPECT_EQ(by_name["compute"].sample_count, 7u);
  EXPECT_EQ(by_name["compute"].tile_count, 3u);
  // Synchronization: tile 0's [0xf000'0000, 0xf000'0010) and tile 1's [0xf000'0008, 0xf000'0020)
  // join into 0x20 cycles, plus tile 2's 1 cycle at [5, 6), giving 0x21.
  EXPECT_EQ(by_name["synchronization"].phase_cycles, 0x21u);
}

// Tile, sample and span figures describe the whole profile whatever the filter keeps; only
// matched_sample_count, the groups and the listing depend on the query.
TEST(QueryReport, WholeReportFiguresIgnoreTheFilter) {
  struct Case {
    std::string name;
    ProfileReport report;
    Query q;
    std::uint64_t tiles, samples, matched, span;
    double span_ms;
    std::size_t groups;
  };
  Query nothing;
  // No sample has this kernel; the sample limit and at_offset are set too, so the case shows they
  // list nothing when nothing matches.
  nothing.kernel = "no such kernel";
  nothing.sample_limit = 10;
  nothing.at_offset = 3;
  ProfileReport empty_tiles;
  empty_tiles.clock_hz = 1000;
  empty_tiles.tiles = {{1, {}}, {2, {}}};
  ProfileReport parallel;
  parallel.clock_hz = 1'000'000'000;
  // Both tiles start at 100, so the span runs to the later end: 130 - 100 = 30 cycles.
  parallel.tiles = {{2, {compute(100, 120)}}, {3, {compute(100, 130)}}};
  ProfileReport no_clock = korvel_test::skewed_report();
  // With a 0 Hz clock, every millisecond figure must come out as 0.0 instead of dividing by zero.
  no_clock.clock_hz = 0;
  const Case cases[] = {
      {"empty report", ProfileReport{}, nothing, 0, 0, 0, 0, 0.0, 0},
      {"two empty tiles", empty_tiles, Query{}, 2, 0, 0, 0, 0.0, 0},
      {"nothing matches", korvel_test::skewed_report(), nothing, 2, 4, 0, 60, 6e-05, 0},
      {"parallel samples", parallel, Query{}, 2, 2, 2, 30, 3e-05, 1},
      {"clock 0", no_clock, Query{}, 2, 4, 4, 60, 0.0, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const QueryReport r = korvel_profile::query(c.report, c.q);
    EXPECT_EQ(r.clock_hz, c.report.clock_hz);
    EXPECT_EQ(r.tile_count, c.tiles);
    EXPECT_EQ(r.sample_count, c.samples);
    EXPECT_EQ(r.matched_sample_count, c.matched);
    EXPECT_EQ(r.profile_span_cycles, c.span);
    EXPECT_EQ(r.profile_span_ms, c.span_ms);
    // at_offset is echoed back from the query as given, set or not.
    EXPECT_EQ(r.at_offset, c.q.at_offset);
    EXPECT_EQ(r.groups.size(), c.groups);
    if (c.matched == 0) {
      EXPECT_TRUE(r.samples.empty());
    }
    if (c.report.clock_hz == 0) {
      for (const GroupSummary& g : r.groups) EXPECT_EQ(g.phase_ms, 0.0);
    }
  }
}

// block_report has "add" with block "0" over [0, 10) and block "1" over [10, 30). The default sort
// by phase_cycles puts block "1" (20 cycles) first, and limit 1 keeps only it. sample_limit 5
// still lists both matched samples, including the block "0" one whose group was cut.
TEST(QueryReport, MetadataGroupsOrderedAndCut) {
  Query q;
  q.group_by = GroupBy::Metadata;
  q.metadata_key = "block";
  q.sample_limit = 5;
  q.limit = 1;
  const QueryReport r = korvel_profile::query(korvel_test::block_report(), q);
  ASSERT_EQ(r.groups.size(), 1u);
  EXPECT_EQ(r.groups[0].name, "1");
  EXPECT_EQ(r.groups[0].dimensions, (std::map<std::string, std::string>{{"metadataKey", "block"}, {"metadataValue", "1"}}));
  EXPECT_EQ(r.groups[0].phase_cycles, 20u);
  EXPECT_EQ(r.groups[0].average_active_tiles, 1.0);
  EXPECT_EQ(r.groups[0].first_offset, 10u);
  EXPECT_EQ(r.groups[0].last_offset, 30u);
  // The group cut away keeps its sample in the listing.
  ASSERT_EQ(r.samples.size(), 2u);
  EXPECT_EQ(r.samples[1].metadata, (std::vector<korvel_profile::MetadataEntry>{{"block", "0"}}));
}

// Compares field by field first so a failure names the field that differs, then compares whole
// values to catch any field not listed.
void expect_same(const QueryReport& actual, const QueryReport& expected) {
  EXPECT_EQ(actual.tile_count, expected.tile_count);
  EXPECT_EQ(actual.sample_count, expected.sample_count);
  EXPECT_EQ(actual.matched_sample_count, expected.matched_sample_count);
  EXPECT_EQ(actual.profile_span_cycles, expected.profile_span_cycles);
  ASSERT_EQ(actual.groups.size(), expected.groups.size());
  for (std::size_t i = 0; i < actual.groups.size(); ++i) {
    SCOPED_TRACE(testing::Message() << "group " << i << " " << expected.groups[i].name);
    const GroupSummary& a = actual.groups[i];
    const GroupSummary& e = expected.groups[i];
    EXPECT_EQ(a.name, e.name);
    EXPECT_EQ(a.sample_count, e.sample_count);
    EXPECT_EQ(a.tile_count, e.tile_count);
    EXPECT_EQ(a.phase_count, e.phase_count);
    EXPECT_EQ(a.phase_cycles, e.phase_cycles);
    EXPECT_EQ(a.p50_cycles, e.p50_cycles);
    EXPECT_EQ(a.p95_cycles, e.p95_cycles);
    EXPECT_EQ(a, e);
  }
  ASSERT_EQ(actual.samples.size(), expected.samples.size());
  for (std::size_t i = 0; i < actual.samples.size(); ++i) {
    EXPECT_EQ(actual.samples[i], expected.samples[i]) << "listed sample " << i;
  }
  EXPECT_EQ(actual, expected);
}

// Generated profiles, plus one made awkward: tiles shuffled, some physical
// tile numbers repeated, an empty tile, samples before the origin.
std::vector<std::pair<std::string, ProfileReport>> generated_reports() {
  std::vector<std::pair<std::string, ProfileReport>> reports;
  // A plain generated profile with default settings apart from the sizes.
  reports.emplace_back("generated", korvel_package::generate_profile({.tile_count = 24, .superstep_count = 40}));
  // first_cycle sits just below 2^32, so the counters wrap early in the profile.
  reports.emplace_back("wrapping, epochs",
                       korvel_package::generate_profile({.tile_count = 16,
                                                         .superstep_count = 30,
                                                         .seed = 11,
                                                         .first_cycle = 4'294'960'000u,
                                                         .supersteps_per_epoch = 7}));
  ProfileReport awkward = korvel_package::generate_profile({.tile_count = 20, .superstep_count = 25, .seed = 5});
  std::mt19937 random(1);
  std::shuffle(awkward.tiles.begin(), awkward.tiles.end(), random);
  // Two pairs of tiles now share a physical tile number, so grouping by tile must merge their
  // samples.
  awkward.tiles[3].physical_tile = awkward.tiles[7].physical_tile;
  awkward.tiles[4].physical_tile = awkward.tiles[5].physical_tile;
  awkward.tiles[6].samples.clear();
  // Rotating by 9 moves later samples ahead of the first nine, so this tile's samples no longer go
  // forward in time.
  std::rotate(awkward.tiles[8].samples.begin(), awkward.tiles[8].samples.begin() + 9, awkward.tiles[8].samples.end());
  reports.emplace_back("awkward", std::move(awkward));
  // Every tile number once, so each tile is a group of its own, with one tile
  // whose offsets go back and one whose phases do.
  ProfileReport turned = korvel_package::generate_profile({.tile_count = 12, .superstep_count = 20, .seed = 7});
  std::rotate(turned.tiles[2].samples.begin(), turned.tiles[2].samples.begin() + 11, turned.tiles[2].samples.end());
  // Mirroring each phase about 50 makes this tile's phases run backwards.
  for (auto& sample : turned.tiles[5].samples) sample.step.phase = 100 - sample.step.phase;
  reports.emplace_back("turned", std::move(turned));
  return reports;
}

// Same as query_with but takes a plain function pointer, which the captureless lambdas below
// convert to.
Query with(void (*change)(Query&)) {
  Query q;
  change(q);
  return q;
}

TEST(QueryReport, AgreesWithTheReferenceOnGeneratedProfiles) {
  std::vector<std::pair<std::string, Query>> queries;
  // Every grouping and every sort order is reached by casting integers, which relies on Metadata
  // and P95Cycles being the last enumerators of their enums.
  for (int by = 0; by <= static_cast<int>(GroupBy::Metadata); ++by) {
    for (int sort = 0; sort <= static_cast<int>(SortBy::P95Cycles); ++sort) {
      Query q;
      q.group_by = static_cast<GroupBy>(by);
      q.sort_by = static_cast<SortBy>(sort);
      q.metadata_key = "block";
      // About one combination in three lists no samples, so both the listing and the no-listing
      // paths are compared.
      q.sample_limit = (by + sort) % 3 == 0 ? 0 : 7;
      queries.emplace_back("group_by " + std::to_string(by) + ", sort_by " + std::to_string(sort), q);
    }
  }
  queries.emplace_back("filtered", with([](Query& q) {
    q.group_by = GroupBy::Tile;
    q.kind = StepKind::Compute;
    q.operation_contains = "attention";
    q.phases = {1, 2, 3, 5, 8, 13, 21};
    q.metadata = {{"block", std::nullopt}};
    q.sample_limit = 3;
    q.limit = 4;
  }));
  queries.emplace_back("some tiles, every sample listed", with([](Query& q) {
    q.group_by = GroupBy::Phase;
    q.tiles = {0, 3, 4, 5, 19};
    q.sample_limit = 1000000;
  }));
  queries.emplace_back("a point in time", with([](Query& q) {
    q.group_by = GroupBy::Kind;
    q.at_offset = 40000;
    q.sample_limit = 2;
  }));
  // An empty kernel selects only kernel-less steps, and limit 0 keeps no group while samples are
  // still listed.
  queries.emplace_back("kernel-less, no group kept", with([](Query& q) {
    q.kernel = "";
    q.group_by = GroupBy::Operation;
    q.limit = 0;
    q.sample_limit = 64;
  }));
  queries.emplace_back("metadata without a key", with([](Query& q) {
    q.group_by = GroupBy::Metadata;
    q.sample_limit = 100;
  }));

  // Each profile is run through each query, and the full report must equal what the reference
  // implementation produces.
  for (const auto& [report_name, report] : generated_reports()) {
    for (const auto& [query_name, q] : queries) {
      SCOPED_TRACE(report_name + ": " + query_name);
      expect_same(korvel_profile::query(report, q), korvel_test::reference_query(report, q));
    }
  }
}

}  // namespace
