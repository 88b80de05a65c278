// The engine fuzzer's invariants over seeded random cases, so that a failure
// reproduces without the fuzzer: the trace names the seed to replay with
// korvel_test::RandomSource.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "korvel/package/synthetic_profile.h"
#include "korvel/profile/query_report.h"
#include "support/builders.h"
#include "support/invariants.h"
#include "support/random_case.h"

namespace {

using korvel_package::ProfileReport;
using korvel_profile::GroupBy;
using korvel_profile::Query;
using korvel_profile::QueryReport;
using korvel_profile::SortBy;
using korvel_test::compute;
using korvel_test::engine_violation;
using korvel_test::query_violation;
using korvel_test::report_of;

// Each seed feeds its own RandomSource, so a failing seed named in the trace rebuilds the same
// case. engine_violation returns an empty string when every invariant holds and a description
// otherwise, which EXPECT_EQ then prints.
TEST(Property, RandomCasesKeepEveryInvariant) {
  for (std::uint64_t seed = 1; seed <= 400; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    korvel_test::RandomSource source(seed);
    const korvel_test::EngineCase c = korvel_test::make_engine_case(source);
    EXPECT_EQ(engine_violation(c.reports, c.query, c.shuffle_seed), "");
  }
}

TEST(Property, GeneratedProfilesKeepEveryInvariantUnderEveryGroupingAndOrder) {
  const ProfileReport generated = korvel_package::generate_profile(
      {.tile_count = 6, .superstep_count = 40, .seed = 3, .supersteps_per_epoch = 16});
  // A second report of the same clock, for the calibration.
  const ProfileReport second = korvel_package::generate_profile({.tile_count = 2, .superstep_count = 5, .seed = 4});
  // Walks every GroupBy and SortBy by integer value from 0 up to Metadata and P95Cycles. Those
  // must stay the last enumerators, or anything added after them goes untested.
  for (int group_by = 0; group_by <= static_cast<int>(GroupBy::Metadata); ++group_by) {
    for (int sort_by = 0; sort_by <= static_cast<int>(SortBy::P95Cycles); ++sort_by) {
      Query q;
      q.group_by = static_cast<GroupBy>(group_by);
      q.sort_by = static_cast<SortBy>(sort_by);
      q.metadata_key = "block";
      q.limit = 4;
      q.sample_limit = 7;
      SCOPED_TRACE("group_by " + std::to_string(group_by) + ", sort_by " + std::to_string(sort_by));
      EXPECT_EQ(engine_violation({generated, second}, q, 11), "");
    }
  }
}

// Generated profiles, whose tiles work in step, then disturbed tile by tile:
// samples whose offsets or phases go back, samples of 0 cycles and of nearly
// 2^32, empty tiles and repeated tile numbers. Grouped by kind and by texts,
// with filters that drop samples in the middle of a tile's run, the engine
// must still agree with the reference.
TEST(Property, DisturbedTilesKeepTheReference) {
  using korvel_package::CycleSample;
  for (std::uint64_t seed = 1; seed <= 24; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    // One generator per seed drives the profile's shape, every disturbance and every query choice.
    // Inserting or reordering a random() call therefore changes every later case for that seed.
    std::mt19937_64 random(seed);
    // Sizes fall in 3 to 10 tiles and 5 to 44 supersteps. The first cycle is a random 64-bit draw
    // cut to 32 bits, and the epoch length falls in 0 to 11.
    ProfileReport report = korvel_package::generate_profile(
        {.tile_count = static_cast<std::uint32_t>(3 + random() % 8),
         .superstep_count = static_cast<std::uint32_t>(5 + random() % 40),
         .seed = seed,
         .first_cycle = static_cast<std::uint32_t>(random()),
         .supersteps_per_epoch = static_cast<std::uint32_t>(random() % 12)});
    for (std::size_t t = 0; t < report.tiles.size(); ++t) {
      std::vector<CycleSample>& samples = report.tiles[t].samples;
      const auto any = [&] { return static_cast<std::size_t>(random() % samples.size()); };
      // Draws of 6 and 7 leave the tile as generated.
      switch (random() % 8) {
        case 0:  // offsets go back
          for (int n = 0; n < 3 && samples.size() > 1; ++n) {
            // Taking the index modulo size − 1 keeps i + 1 in range. Swapping both cycles of two
            // neighbours puts a later offset before an earlier one.
            const std::size_t i = any() % (samples.size() - 1);
            std::swap(samples[i].start_cycle, samples[i + 1].start_cycle);
            std::swap(samples[i].end_cycle, samples[i + 1].end_cycle);
          }
          break;
        case 1:  // phases go back
          // Halving lowers each chosen phase of 1 or more, so it can fall below an earlier
          // sample's phase.
          for (int n = 0; n < 3; ++n) samples[any()].step.phase /= 2;
          break;
        case 2:  // samples of 0 cycles
          for (int n = 0; n < 6; ++n) {
            CycleSample& sample = samples[any()];
            sample.end_cycle = sample.start_cycle;
          }
          break;
        case 3: {  // runs longer than the counter
          CycleSample& sample = samples[any()];
          sample.end_cycle = sample.start_cycle + 0xf000'0000u;
          break;
        }
        case 4: samples.clear(); break;
        case 5:
          // Copying the previous entry's number gives two entries for one physical tile.
          if (t > 0) report.tiles[t].physical_tile = report.tiles[t - 1].physical_tile;
          break;
        default: break;
      }
    }
    for (const GroupBy group_by : {GroupBy::Kind, GroupBy::Kernel, GroupBy::Operation, GroupBy::Metadata}) {
      // queries[0] stays the default, unfiltered query.
      std::vector<Query> queries(5);
      // The phase list has gaps, so filtering drops samples in the middle of each tile's run.
      queries[1].phases = {1, 2, 4, 5, 7, 9, 10};
      queries[2].operation_contains = "e";
      // The from offset falls in 2000 to 41999, and the window then spans up to 199999 more.
      queries[3].from_offset = 2000 + random() % 40000;
      queries[3].to_offset = *queries[3].from_offset + random() % 200000;
      queries[4].kinds = {korvel_profile::StepKind::Compute, korvel_profile::StepKind::Synchronization};
      queries[4].sample_limit = 5;
      queries[4].limit = 2;
      for (std::size_t i = 0; i < queries.size(); ++i) {
        Query& q = queries[i];
        q.group_by = group_by;
        q.metadata_key = "block";
        // The sort figure is drawn per query from the same generator, anywhere up to P95Cycles.
        q.sort_by = static_cast<SortBy>(random() % (static_cast<int>(SortBy::P95Cycles) + 1));
        SCOPED_TRACE("group_by " + std::to_string(static_cast<int>(group_by)) + ", query " + std::to_string(i));
        // query_violation checks the engine's result against the reference and returns an empty
        // string when they agree.
        EXPECT_EQ(query_violation(report, q, korvel_profile::query(report, q)), "");
      }
    }
  }
}

// Cases the random search found, kept as plain fixtures.
TEST(PropertyRegressions, FoundCases) {
  const auto ascending = [](std::uint32_t n) {
    korvel_package::TileProfile tile{0, {}};
    std::uint32_t at = 0;
    // Lengths 1 to n are laid end to end. For n = 8 the samples cover 0–1, 1–3, 3–6 and so on up
    // to 28–36, with durations 1 through 8.
    for (std::uint32_t length = 1; length <= n; at += length, ++length) tile.samples.push_back(compute(at, at + length, "k"));
    return report_of(1'000'000'000, {tile});
  };
  const struct {
    const char* what;
    ProfileReport report;
    Query query;
  } cases[] = {
      // The median was read after the 95th percentile's selection had moved it.
      {"eight ascending durations", ascending(8), Query{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(query_violation(c.report, c.query, korvel_profile::query(c.report, c.query)), "");
  }
  const QueryReport eight = korvel_profile::query(ascending(8), Query{});
  ASSERT_EQ(eight.groups.size(), 1u);
  // Both expected values match index floor(q × (n − 1)) of the sorted durations 1..8: floor(3.5) =
  // 3 gives 4 for the median, and floor(6.65) = 6 gives 7 for the 95th percentile.
  EXPECT_EQ(eight.groups[0].p50_cycles, 4u);
  EXPECT_EQ(eight.groups[0].p95_cycles, 7u);
}

// The checks must notice a damaged result, or a passing fuzzer proves nothing.
TEST(Property, ChecksNoticeACorruptedResult) {
  // gemm runs 10 and 10 cycles on tile 2 and 1 cycle on tile 3, and add runs 30 on tile 3; the
  // default query gives the two groups asserted below.
  const ProfileReport report = report_of(1'000'000'000, {{2, {compute(100, 110, "gemm"), compute(110, 120, "gemm")}},
                                                         {3, {compute(100, 130, "add"), compute(130, 131, "gemm")}}});
  Query q;
  // Listing three samples lets the listing-order case swap samples[0] and samples[2]. The size
  // assertion below guards the damages that index groups[1].
  q.sample_limit = 3;
  const QueryReport good = korvel_profile::query(report, q);
  ASSERT_EQ(query_violation(report, q, good), "");
  ASSERT_EQ(good.groups.size(), 2u);

  const struct {
    const char* what;
    std::function<void(QueryReport&)> damage;
  } cases[] = {
      {"matched count", [](QueryReport& r) { r.matched_sample_count += 1; }},
      {"group order", [](QueryReport& r) { std::swap(r.groups[0], r.groups[1]); }},
      {"phase cycles", [](QueryReport& r) { r.groups[0].phase_cycles -= 1; }},
      {"work cycles", [](QueryReport& r) { r.groups[1].work_cycles += 1; }},
      {"median", [](QueryReport& r) { r.groups[1].p50_cycles = 1; }},
      {"tile count", [](QueryReport& r) { r.groups[1].tile_count = 1; }},
      {"phase ms", [](QueryReport& r) { r.groups[0].phase_ms *= 2; }},
      {"first offset", [](QueryReport& r) { r.groups[1].first_offset += 1; }},
      {"listing order", [](QueryReport& r) { std::swap(r.samples[0], r.samples[2]); }},
      {"listing length", [](QueryReport& r) { r.samples.pop_back(); }},
      {"listed metadata", [](QueryReport& r) { r.samples[0].metadata.push_back({"block", "0"}); }},
      {"span", [](QueryReport& r) { r.profile_span_cycles += 1; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each damage starts from a fresh copy, so each case tests one corruption alone.
    QueryReport damaged = good;
    c.damage(damaged);
    EXPECT_NE(query_violation(report, q, damaged), "");
  }
}

TEST(Property, ChecksNoticeAWrongCalibration) {
  const std::vector<ProfileReport> reports = {
      report_of(5, {{0, {compute(0, 10, "gemm", {{"invocations", "3"}}), compute(0, 7, "gemm")}}})};
  auto good = korvel_profile::calibrate_profiles(reports, "t", "b");
  ASSERT_EQ(korvel_test::calibration_violation(reports, "t", "b", good), "");
  auto damaged = good;
  damaged.value->measurements[0].median_cycles = 7;  // 4 is the normalised median of {4, 7}
  EXPECT_NE(korvel_test::calibration_violation(reports, "t", "b", damaged), "");
  // Checking the good calibration against no reports must also be flagged.
  EXPECT_NE(korvel_test::calibration_violation({}, "t", "b", good), "");
}

}  // namespace
