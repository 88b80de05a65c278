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
  const auto report = korvel_test::wrap_report();
  const SampleRecord record = korvel_profile::internal::sample_record({9, 10, 10, &report.tiles[0].samples[1]});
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
  const auto s = make_sample(ProfileStepKind::Idle, 0, 4, "", {{"b", "2"}, {"a", "1"}, {"b", "3"}}, 2, 6, "wait");
  const SampleRecord idle = korvel_profile::internal::sample_record({1, 0, 4, &s});
  EXPECT_EQ(idle.kernel, "");
  EXPECT_EQ(idle.kind, "idle");
  EXPECT_EQ(idle.epoch, 6u);
  EXPECT_EQ(idle.metadata, (std::vector<korvel_profile::MetadataEntry>{{"b", "2"}, {"a", "1"}, {"b", "3"}}));

  const SampleRecord without = korvel_profile::internal::sample_record({3, 7, 2, nullptr});
  EXPECT_EQ(without.physical_tile, 3u);
  EXPECT_EQ(without.kind, "exchange");
  EXPECT_TRUE(without.metadata.empty());
}

TEST(SampleListing, LongestFirstThenTileThenOffset) {
  const auto s = compute(0, 1);
  struct Case {
    std::string name;
    std::vector<Candidate> candidates;
    std::uint64_t limit;
    std::vector<Candidate> expected;  // compared on tile, offset and duration
  };
  const Case cases[] = {
      {"longest two", {{1, 0, 5, &s}, {1, 5, 30, &s}, {1, 35, 10, &s}}, 2, {{1, 5, 30, &s}, {1, 35, 10, &s}}},
      {"equal durations by tile", {{3, 0, 10, &s}, {2, 50, 10, &s}}, 2, {{2, 50, 10, &s}, {3, 0, 10, &s}}},
      {"same tile by offset", {{2, 60, 10, &s}, {2, 50, 10, &s}}, 5, {{2, 50, 10, &s}, {2, 60, 10, &s}}},
      {"limit above the count", {{1, 0, 1, &s}}, 100, {{1, 0, 1, &s}}},
      {"limit 0", {{1, 0, 1, &s}}, 0, {}},
      {"no candidates", {}, 3, {}},
  };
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
  std::vector<korvel_package::CycleSample> samples(5000);
  // Distinct phases tell the records of tied candidates apart.
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i].step.phase = static_cast<std::uint32_t>(i);
  struct Shape {
    std::size_t count;
    std::uint32_t durations;
    std::uint32_t offsets;
  };
  for (const Shape shape : {Shape{5000, 1000000, 1000000}, Shape{5000, 4, 3}, Shape{300, 50, 2}, Shape{0, 1, 1}}) {
    std::vector<Candidate> candidates;
    for (std::size_t i = 0; i < shape.count; ++i) {
      candidates.push_back({static_cast<std::uint32_t>(random() % 3), random() % shape.offsets,
                            static_cast<std::uint32_t>(random() % shape.durations), &samples[i]});
    }
    for (const std::uint64_t limit : {0ull, 1ull, 2ull, 7ull, 100ull, 4999ull, 5000ull, 100000ull, ~0ull}) {
      SCOPED_TRACE(testing::Message() << shape.count << " candidates, limit " << limit << ", durations below "
                                      << shape.durations);
      std::vector<Candidate> sorted = candidates;
      korvel_profile::internal::order_candidates(sorted, limit);
      std::vector<SampleRecord> expected;
      for (const Candidate& c : sorted) expected.push_back(korvel_profile::internal::sample_record(c));
      auto listing = korvel_profile::internal::make_listing(limit);
      for (const Candidate& c : candidates) {
        korvel_profile::internal::offer(listing, c);
        ASSERT_LE(listing.kept.size(), std::max<std::uint64_t>(2 * std::min<std::uint64_t>(limit, 1u << 20), 64));
      }
      EXPECT_EQ(korvel_profile::internal::listed_samples(std::move(listing)), expected);
    }
  }
}

}  // namespace
