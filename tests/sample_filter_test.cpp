/*
 * Tests which profile samples a Query selects, both through matches_query, which judges one sample
 * at a given offset and duration, and through the whole query engine. `selected` replays
 * matches_query over every tile's samples in pass order. It takes offsets from cycle_origin
 * through sample_offset, as the engine sees them. Several tests require matched_sample_count from
 * korvel_profile::query to equal the count from `selected`, so the two paths cannot drift apart.
 * The cases cover at_offset and half-open from/to ranges, saturation near the uint64 maximum, a
 * 32-bit counter that wraps, metadata, kernel, operation, tile and phase filters, kinds outside
 * the enumeration, and has_criteria_beyond_kind.
 */
#include "korvel/profile/sample_filter.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "korvel/profile/cycle_arithmetic.h"
#include "korvel/profile/cycle_origin.h"
#include "korvel/profile/query.h"
#include "profile/internal/sample_filter.h"
#include "query_fixtures.h"

namespace {

using korvel_package::ProfileStepKind;
using korvel_test::compute;
using korvel_test::make_sample;

using korvel_profile::MetadataFilter;
using korvel_profile::Query;
using korvel_profile::StepKind;

// Which samples of `report`, in pass order, `q` selects.
std::vector<bool> selected(const korvel_package::ProfileReport& report, const Query& q) {
  // One origin is taken for the whole report, so each sample's offset is measured from the same
  // cycle regardless of tile.
  const std::uint32_t base = korvel_profile::cycle_origin(report);
  std::vector<bool> result;
  for (const auto& tile : report.tiles) {
    for (const auto& s : tile.samples) {
      result.push_back(korvel_profile::matches_query(q, tile.physical_tile, s, korvel_profile::sample_offset(s, base),
                                                     korvel_profile::duration(s)));
    }
  }
  return result;
}

// A capture-less lambda converts to this function pointer, which lets the case tables write each
// Query inline as a change to a default one.
Query with(void (*change)(Query&)) {
  Query q;
  change(q);
  return q;
}

// A sample covers the half-open cycles [offset, offset + duration), so the first sample covers 0
// to 9 and the second 10 to 19. A nullopt metadata value matches any value, and names, kernels and
// operation text are compared case-sensitively. kind and kinds add up to one set. An empty kernel
// matches steps without a kernel, and an empty operation text matches everything.
TEST(SampleFilter, CriteriaOnTheWrappedTile) {
  // Samples: exchange at offset 0 (phase 0, block 0), compute "add" at offset 10 (phase 1, block 1).
  struct Case {
    std::string name;
    Query q;
    std::vector<bool> expected;
  };
  const Case cases[] = {
      {"nothing set", Query{}, {true, true}},
      {"at 12 and block 1", with([](Query& q) { q.at_offset = 12; q.metadata = {{"block", "1"}}; }), {false, true}},
      {"at 10 is the second's first cycle", with([](Query& q) { q.at_offset = 10; }), {false, true}},
      {"at 9 is the first's last cycle", with([](Query& q) { q.at_offset = 9; }), {true, false}},
      {"at 20 is past both", with([](Query& q) { q.at_offset = 20; }), {false, false}},
      {"at 0", with([](Query& q) { q.at_offset = 0; }), {true, false}},
      {"at 9 and block 1", with([](Query& q) { q.at_offset = 9; q.metadata = {{"block", "1"}}; }), {false, false}},
      {"block, any value", with([](Query& q) { q.metadata = {{"block", std::nullopt}}; }), {true, true}},
      {"block 2", with([](Query& q) { q.metadata = {{"block", "2"}}; }), {false, false}},
      {"name differs in case", with([](Query& q) { q.metadata = {{"Block", std::nullopt}}; }), {false, false}},
      {"kind compute", with([](Query& q) { q.kind = StepKind::Compute; }), {false, true}},
      {"kind idle", with([](Query& q) { q.kind = StepKind::Idle; }), {false, false}},
      {"kinds exchange and idle", with([](Query& q) { q.kinds = {StepKind::Exchange, StepKind::Idle}; }),
       {true, false}},
      {"kinds idle alone", with([](Query& q) { q.kinds = {StepKind::Idle}; }), {false, false}},
      {"kind and kinds add up", with([](Query& q) {
         q.kind = StepKind::Compute;
         q.kinds = {StepKind::Exchange};
       }),
       {true, true}},
      {"kernel add", with([](Query& q) { q.kernel = "add"; }), {false, true}},
      {"empty kernel selects kernel-less steps", with([](Query& q) { q.kernel = ""; }), {true, false}},
      {"the group name is not a kernel", with([](Query& q) { q.kernel = "(no kernel)"; }), {false, false}},
      {"kernel differs in case", with([](Query& q) { q.kernel = "Add"; }), {false, false}},
      {"operation beginning", with([](Query& q) { q.operation_contains = "layer0"; }), {false, true}},
      {"operation middle", with([](Query& q) { q.operation_contains = "/mlp/"; }), {false, true}},
      {"operation end", with([](Query& q) { q.operation_contains = "change"; }), {true, false}},
      {"operation whole", with([](Query& q) { q.operation_contains = "layer0/mlp/add"; }), {false, true}},
      {"operation in another case", with([](Query& q) { q.operation_contains = "MLP"; }), {false, false}},
      {"operation longer than the name", with([](Query& q) { q.operation_contains = "layer0/mlp/add/"; }), {false, false}},
      {"empty operation text", with([](Query& q) { q.operation_contains = ""; }), {true, true}},
      {"tile 9", with([](Query& q) { q.tiles = {9}; }), {true, true}},
      {"other tiles", with([](Query& q) { q.tiles = {8, 10}; }), {false, false}},
      {"phase 1", with([](Query& q) { q.phases = {1}; }), {false, true}},
      {"phases 0 and 1", with([](Query& q) { q.phases = {0, 1}; }), {true, true}},
      {"every criterion at once", with([](Query& q) {
         q.kind = StepKind::Compute;
         q.kernel = "add";
         q.operation_contains = "mlp";
         q.tiles = {9};
         q.phases = {1};
         q.at_offset = 19;
         q.metadata = {{"block", "1"}, {"block", std::nullopt}};
       }),
       {false, true}},
  };
  const auto report = korvel_test::wrap_report();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Expected vectors are in the same tile-then-sample order that `selected` produces.
    EXPECT_EQ(selected(report, c.q), c.expected);
  }
}

// The first two samples are made with phase argument 1, the second with one more argument after
// it, and both are selected for phase 1. The third, with 2, is not, so only that phase argument
// decides.
TEST(SampleFilter, PhasesIgnoreTheEpoch) {
  korvel_package::ProfileReport report;
  report.tiles.push_back({1,
                          {make_sample(ProfileStepKind::Compute, 0, 5, "", {}, 1),
                           make_sample(ProfileStepKind::Compute, 5, 9, "", {}, 1, 4),
                           make_sample(ProfileStepKind::Compute, 9, 12, "", {}, 2)}});
  EXPECT_EQ(selected(report, with([](Query& q) { q.phases = {1}; })), (std::vector<bool>{true, true, false}));
}

// Each filter needs some entry of its own to match. A sample with both block=1 and block=2 passes
// {1, 2}, while one with only block=1 fails. nullopt accepts an empty value, but a filter for ""
// accepts only an empty value.
TEST(SampleFilter, EachMetadataFilterNeedsAnEntry) {
  korvel_package::ProfileReport report;
  report.tiles.push_back(
      {1,
       {make_sample(ProfileStepKind::Compute, 0, 5, "", {{"block", "1"}, {"block", "2"}}),
        make_sample(ProfileStepKind::Compute, 5, 9, "", {{"block", "1"}}),
        make_sample(ProfileStepKind::Compute, 9, 12, "", {{"block", ""}}),
        make_sample(ProfileStepKind::Compute, 12, 14, "", {{"other", "1"}})}});
  EXPECT_EQ(selected(report, with([](Query& q) { q.metadata = {{"block", "1"}, {"block", "2"}}; })),
            (std::vector<bool>{true, false, false, false}));
  EXPECT_EQ(selected(report, with([](Query& q) { q.metadata = {{"block", std::nullopt}}; })),
            (std::vector<bool>{true, true, true, false}));
  EXPECT_EQ(selected(report, with([](Query& q) { q.metadata = {{"block", ""}}; })),
            (std::vector<bool>{false, false, true, false}));
}

// at_offset matches when offset <= at < offset + duration. 4294967290 + 10 = 4294967300 reaches
// past 2^32 without trouble. kMax - 5 + 10 would overflow, so the end is clamped at kMax: kMax - 1
// is inside and kMax is not.
TEST(SampleFilter, TimeWindowIsHalfOpen) {
  const auto s = compute(0, 0);
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::uint64_t at;
    std::uint64_t offset;
    std::uint32_t duration;
    bool expected;
  };
  const Case cases[] = {
      {5, 5, 0, false},  // a zero-length sample runs at no point
      {5, 5, 1, true},
      {6, 5, 1, false},
      {4, 5, 10, false},
      {4294967299u, 4294967290u, 10, true},  // the window passes 2^32
      {kMax - 1, kMax - 5, 10, true},        // the end saturates instead of wrapping
      {kMax, kMax - 5, 10, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "at " << c.at << ", offset " << c.offset << ", duration " << c.duration);
    Query q;
    q.at_offset = c.at;
    EXPECT_EQ(korvel_profile::matches_query(q, 0, s, c.offset, c.duration), c.expected);
  }
}

// The time range against one sample, in both engines: matches_query on the
// offset given, and a whole query whose profile puts the sample at that
// offset behind a counter that wraps (the origin is 5 cycles before 2^32).
TEST(SampleFilter, TimeRangeSharesACycle) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  constexpr std::uint64_t kAbsent = kMax;  // in this table only: the end is not given
  struct Case {
    std::uint64_t from, to;
    std::uint64_t offset;
    std::uint32_t duration;
    bool expected;
  };
  const Case cases[] = {
      {0, 10, 10, 10, false},       // ends where the sample starts
      {20, 30, 10, 10, false},      // starts where the sample ends
      {0, 11, 10, 10, true},        // the sample's first cycle
      {19, 30, 10, 10, true},       // its last cycle
      {12, 15, 10, 10, true},       // inside the sample
      {0, 100, 10, 10, true},       // around it
      {19, kAbsent, 10, 10, true},  // open to the right
      {20, kAbsent, 10, 10, false},
      {kAbsent, 11, 10, 10, true},  // open to the left
      {kAbsent, 10, 10, 10, false},
      {15, 15, 10, 10, false},      // an empty range, even inside the sample
      {16, 14, 10, 10, false},      // backwards: empty too
      {0, 100, 15, 0, false},       // a sample of 0 cycles shares no cycle
      {kAbsent, kAbsent, 15, 0, true},  // no range: no criterion
      {4294967296u, 4294967297u, 4294967290u, 10, true},  // past 2^32
      {4294967300u, kAbsent, 4294967290u, 10, false},
      {kMax - 1, kAbsent, kMax - 5, 10, true},  // the end saturates instead of wrapping
      {0, kMax - 5, kMax - 5, 10, false},
  };
  // The sample's own stored cycles are ignored by matches_query here, since offset and duration
  // are passed in.
  const auto s = compute(0, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "range [" << c.from << ", " << c.to << "), offset " << c.offset
                                    << ", duration " << c.duration);
    Query q;
    if (c.from != kAbsent) q.from_offset = c.from;
    if (c.to != kAbsent) q.to_offset = c.to;
    EXPECT_EQ(korvel_profile::matches_query(q, 0, s, c.offset, c.duration), c.expected);
    if (c.offset >= 0x8000'0000u) continue;  // beyond what this profile's offsets reach
    // Tile 1 opens the profile at counter 2^32 - 5; tile 2 holds the sample.
    constexpr std::uint32_t kOrigin = 4294967291u;
    const auto start = static_cast<std::uint32_t>(kOrigin + c.offset);
    korvel_package::ProfileReport report;
    report.tiles.push_back({1, {make_sample(ProfileStepKind::Exchange, kOrigin, kOrigin + 1)}});
    report.tiles.push_back({2, {make_sample(ProfileStepKind::Idle, start, start + c.duration)}});
    // The Idle filter leaves out tile 1's exchange sample, which only sets the origin. A
    // sample_limit of 1 keeps the matched sample so its offset can be checked.
    q.kind = StepKind::Idle;
    q.sample_limit = 1;
    const korvel_profile::QueryReport answer = korvel_profile::query(report, q);
    EXPECT_EQ(answer.matched_sample_count, c.expected ? 1u : 0u);
    // The engine's report repeats the range it was asked for, unchanged.
    EXPECT_EQ(answer.from_offset, q.from_offset);
    EXPECT_EQ(answer.to_offset, q.to_offset);
    if (c.expected) {
      ASSERT_EQ(answer.samples.size(), 1u);
      EXPECT_EQ(answer.samples[0].offset, c.offset);
    }
  }
}

// A time range combines with the other criteria, and with at_offset, by all of them having to
// hold. Each case is checked through `selected` and through the engine's count.
TEST(SampleFilter, TimeRangeOnTheWrappedTile) {
  // Offsets 0 (exchange, block 0) and 10 (compute, block 1), 10 cycles each.
  struct Case {
    std::string name;
    Query q;
    std::vector<bool> expected;
  };
  const Case cases[] = {
      {"[5, 10): the first only", with([](Query& q) { q.from_offset = 5; q.to_offset = 10; }), {true, false}},
      {"[9, 11): both", with([](Query& q) { q.from_offset = 9; q.to_offset = 11; }), {true, true}},
      {"from 10: the second", with([](Query& q) { q.from_offset = 10; }), {false, true}},
      {"to 10: the first", with([](Query& q) { q.to_offset = 10; }), {true, false}},
      {"from 20: none", with([](Query& q) { q.from_offset = 20; }), {false, false}},
      {"[0, 20) and block 1", with([](Query& q) {
         q.from_offset = 0;
         q.to_offset = 20;
         q.metadata = {{"block", "1"}};
       }),
       {false, true}},
      {"range and at_offset both hold", with([](Query& q) { q.from_offset = 0; q.to_offset = 20; q.at_offset = 3; }),
       {true, false}},
  };
  const auto report = korvel_test::wrap_report();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(selected(report, c.q), c.expected);
    std::uint64_t matched = 0;
    for (const bool each : c.expected) matched += each ? 1 : 0;
    EXPECT_EQ(korvel_profile::query(report, c.q).matched_sample_count, matched);
  }
}

// Kind, tiles, limits and metadata_key do not count as further criteria. Setting at_offset,
// from_offset, to_offset, kernel, phases, operation_contains or a metadata filter does count, even
// to 0 or an empty value, so having the field set is what matters, not its value.
TEST(SampleFilter, CriteriaBeyondKind) {
  using korvel_profile::internal::has_criteria_beyond_kind;
  EXPECT_FALSE(has_criteria_beyond_kind(Query{}));
  EXPECT_FALSE(has_criteria_beyond_kind(with([](Query& q) {
    q.kind = korvel_profile::StepKind::Compute;
    q.tiles = {1};
    q.limit = 3;
    q.sample_limit = 4;
    q.metadata_key = "block";
  })));
  EXPECT_TRUE(has_criteria_beyond_kind(with([](Query& q) { q.at_offset = 0; })));
  EXPECT_TRUE(has_criteria_beyond_kind(with([](Query& q) { q.from_offset = 0; })));
  EXPECT_TRUE(has_criteria_beyond_kind(with([](Query& q) { q.to_offset = 0; })));
  EXPECT_TRUE(has_criteria_beyond_kind(with([](Query& q) { q.kernel = ""; })));
  EXPECT_TRUE(has_criteria_beyond_kind(with([](Query& q) { q.phases = {0}; })));
  EXPECT_TRUE(has_criteria_beyond_kind(with([](Query& q) { q.operation_contains = ""; })));
  EXPECT_TRUE(has_criteria_beyond_kind(with([](Query& q) { q.metadata = {{.name = "block", .value = {}}}; })));
}

// A stored kind byte outside the enumeration (a records caller can put any)
// matches no kind filter, and a filter on such a kind matches nothing: the
// same in matches_query and in the engine, with no shift past a word's width.
TEST(SampleFilter, KindsOutsideTheEnumeration) {
  // Any byte can be cast to StepKind. The values include 32, 40 and 255, which reach or pass 32.
  // Each sample starts at its own value and lasts one cycle, so none overlap.
  const auto odd = [](unsigned value) { return static_cast<StepKind>(value); };
  korvel_package::ProfileReport report;
  report.clock_hz = 1'000'000'000;
  korvel_package::TileProfile tile;
  tile.physical_tile = 0;
  for (const unsigned value : {0u, 4u, 8u, 31u, 32u, 40u, 255u}) {
    tile.samples.push_back(make_sample(odd(value), value, value + 1, "k"));
  }
  report.tiles.push_back(tile);
  struct Case {
    std::string name;
    Query q;
    std::uint64_t matched;
  };
  const Case cases[] = {
      {"no kind filter", Query{}, 7},
      {"exchange", with([](Query& q) { q.kind = StepKind::Exchange; }), 1},
      {"kind 40", with([](Query& q) { q.kind = static_cast<StepKind>(40); }), 0},
      {"kinds 8 and 255", with([](Query& q) { q.kinds = {static_cast<StepKind>(8), static_cast<StepKind>(255)}; }), 0},
      {"kinds 32 and exchange", with([](Query& q) { q.kinds = {static_cast<StepKind>(32), StepKind::Exchange}; }), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The count from the per-sample path and the engine's matched_sample_count must both equal the
    // expected figure.
    std::uint64_t by_records = 0;
    for (const bool yes : selected(report, c.q)) by_records += yes ? 1 : 0;
    EXPECT_EQ(by_records, c.matched);
    EXPECT_EQ(korvel_profile::query(report, c.q).matched_sample_count, c.matched);
  }
}

}  // namespace
