/*
 * Checks three ways of listing profile samples against one another: sample_record turns one
 * candidate into a SampleRecord read from the columns, order_candidates sorts and cuts a candidate
 * vector in place, and make_listing, offer and listed_samples keep a bounded listing fed one
 * candidate at a time. A candidate holds a tile, an offset, a duration and the index of its sample
 * in the columns. The last test builds its expected records by running sample_record over
 * order_candidates' output, so the bounded listing must match that ordering record for record.
 */
#include "profile/internal/sample_listing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "query_fixtures.h"

namespace {

using korvel_package::ProfileStepKind;
using korvel_test::compute;
using korvel_test::make_sample;

using korvel_profile::internal::Candidate;
using korvel_profile::SampleRecord;

TEST(SampleListing, RecordCopiesTheStep) {
  const auto columns = korvel_package::to_columns(korvel_test::wrap_report());
  // The record takes tile, offset and duration from the candidate itself; kind, names, phase and
  // metadata come from the sample the fourth field picks.
  const SampleRecord record = korvel_profile::internal::sample_record(columns, {9, 10, 10, 1});
  EXPECT_EQ(record.physical_tile, 9u);
  EXPECT_EQ(record.offset, 10u);
  EXPECT_EQ(record.duration, 10u);
  EXPECT_EQ(record.phase, 1u);
  EXPECT_EQ(record.epoch, 0u);
  EXPECT_EQ(record.kind, "compute");
  EXPECT_EQ(record.operation, "layer0/mlp/add");
  EXPECT_EQ(record.kernel, "add");
  EXPECT_EQ(record.metadata, (std::vector<korvel_profile::MetadataEntry>{{"block", "1"}}));

  // An empty kernel stays empty; every metadata entry is kept, in order.
  // A sample of no metadata between two that have some; the last sample's
  // entries end the metadata column.
  korvel_package::ProfileReport report;
  report.tiles.push_back(
      {1,
       {make_sample(ProfileStepKind::Idle, 0, 4, "", {{"b", "2"}, {"a", "1"}, {"b", "3"}}, 2, 6, "wait"),
        make_sample(ProfileStepKind::Exchange, 4, 5, "", {}, 0, 0, ""),
        make_sample(ProfileStepKind::Compute, 5, 9, "k", {{"b", "2"}, {"c", ""}}, 0, 0, "op")}});
  const auto three = korvel_package::to_columns(report);
  // Candidate fields 0, 1 and 2 pick the three samples in report order; the epoch of 6 is
  // make_sample's epoch argument for the idle sample.
  const SampleRecord idle = korvel_profile::internal::sample_record(three, {1, 0, 4, 0});
  EXPECT_EQ(idle.kernel, "");
  EXPECT_EQ(idle.kind, "idle");
  EXPECT_EQ(idle.epoch, 6u);
  EXPECT_EQ(idle.metadata, (std::vector<korvel_profile::MetadataEntry>{{"b", "2"}, {"a", "1"}, {"b", "3"}}));
  const SampleRecord bare = korvel_profile::internal::sample_record(three, {1, 4, 1, 1});
  EXPECT_EQ(bare.kind, "exchange");
  EXPECT_TRUE(bare.metadata.empty());
  const SampleRecord last = korvel_profile::internal::sample_record(three, {1, 5, 4, 2});
  EXPECT_EQ(last.metadata, (std::vector<korvel_profile::MetadataEntry>{{"b", "2"}, {"c", ""}}));
}

TEST(SampleListing, LongestFirstThenTileThenOffset) {
  // Every candidate here points at sample 0, so ordering can only depend on tile, offset and
  // duration.
  const std::uint64_t s = 0;
  struct Case {
    std::string name;
    std::vector<Candidate> candidates;
    std::uint64_t limit;
    std::vector<Candidate> expected;  // compared on tile, offset and duration
  };
  // "equal durations by tile" shows that tile outranks offset: tile 2 at offset 50 comes before
  // tile 3 at offset 0.
  const Case cases[] = {
      {"longest two", {{1, 0, 5, s}, {1, 5, 30, s}, {1, 35, 10, s}}, 2, {{1, 5, 30, s}, {1, 35, 10, s}}},
      {"equal durations by tile", {{3, 0, 10, s}, {2, 50, 10, s}}, 2, {{2, 50, 10, s}, {3, 0, 10, s}}},
      {"same tile by offset", {{2, 60, 10, s}, {2, 50, 10, s}}, 5, {{2, 50, 10, s}, {2, 60, 10, s}}},
      {"limit above the count", {{1, 0, 1, s}}, 100, {{1, 0, 1, s}}},
      {"limit 0", {{1, 0, 1, s}}, 0, {}},
      {"no candidates", {}, 3, {}},
  };
  // Compares only the three ordering keys; the fourth field is the same in every case.
  const auto keys = [](const std::vector<Candidate>& list) {
    std::vector<std::tuple<std::uint32_t, std::uint64_t, std::uint32_t>> result;
    for (const Candidate& c : list) result.emplace_back(c.tile, c.offset, c.duration);
    return result;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Candidate> ordered = c.candidates;
    korvel_profile::internal::order_candidates(ordered, c.limit);
    EXPECT_EQ(keys(ordered), keys(c.expected));
  }
}

// The bounded listing must list what the stable full sort lists, also when
// many candidates tie on every key and only their arrival order tells them apart.
TEST(SampleListing, BoundedListingEqualsFullSort) {
  std::mt19937 random(3);
  korvel_package::ProfileReport report;
  report.tiles.push_back({0, std::vector<korvel_package::CycleSample>(5000)});
  // Distinct phases tell the records of tied candidates apart.
  for (std::size_t i = 0; i < 5000; ++i) report.tiles[0].samples[i].step.phase = static_cast<std::uint32_t>(i);
  const auto columns = korvel_package::to_columns(report);
  struct Shape {
    std::size_t count;
    std::uint32_t durations;
    std::uint32_t offsets;
  };
  // Shapes: nearly all keys distinct; 3 tiles × 3 offsets × 4 durations = 36 keys over 5000
  // candidates, so most ties fall to arrival order; 300 candidates; and none at all.
  for (const Shape shape : {Shape{5000, 1000000, 1000000}, Shape{5000, 4, 3}, Shape{300, 50, 2}, Shape{0, 1, 1}}) {
    std::vector<Candidate> candidates;
    for (std::size_t i = 0; i < shape.count; ++i) {
      candidates.push_back({static_cast<std::uint32_t>(random() % 3), random() % shape.offsets,
                            static_cast<std::uint32_t>(random() % shape.durations), i});
    }
    for (const std::uint64_t limit : {0ull, 1ull, 2ull, 7ull, 100ull, 4999ull, 5000ull, 100000ull, ~0ull}) {
      SCOPED_TRACE(testing::Message() << shape.count << " candidates, limit " << limit << ", durations below "
                                      << shape.durations);
      std::vector<Candidate> sorted = candidates;
      korvel_profile::internal::order_candidates(sorted, limit);
      std::vector<SampleRecord> expected;
      for (const Candidate& c : sorted) expected.push_back(korvel_profile::internal::sample_record(columns, c));
      auto listing = korvel_profile::internal::make_listing(limit);
      for (const Candidate& c : candidates) {
        korvel_profile::internal::offer(listing, c);
        // The listing may hold at most twice the limit (capped at 2^20) or 64, whichever is
        // larger: limit 7 allows 64, 5000 allows 10000, and ~0 allows 2097152.
        ASSERT_LE(listing.kept.size(), std::max<std::uint64_t>(2 * std::min<std::uint64_t>(limit, 1u << 20), 64));
      }
      EXPECT_EQ(korvel_profile::internal::listed_samples(columns, std::move(listing)), expected);
    }
  }
}

}  // namespace
