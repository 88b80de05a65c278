// What a query holds beyond the loaded profile while it summarises groups of
// millions of samples.
#include <gtest/gtest.h>

#include <malloc.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "korvel/package/profile_columns.h"
#include "korvel/profile/query.h"
#include "support/builders.h"
#include "support/peak_memory.h"

namespace {

// `tiles` tiles of `per_tile` idle samples of 9 cycles, 1 cycle apart (so no
// two touch). In step, every tile runs at the same cycles; otherwise each
// tile runs after the one before, so no two tiles' runs share a cycle.
korvel_package::ProfileColumns minimal_samples(std::uint32_t tiles, std::uint32_t per_tile, bool in_step) {
  korvel_package::ProfileReport report;
  report.clock_hz = 1'000'000'000;
  report.tiles.resize(tiles);
  for (std::uint32_t t = 0; t < tiles; ++t) {
    report.tiles[t].physical_tile = t;
    report.tiles[t].samples.reserve(per_tile);
    const std::uint32_t first = in_step ? 0 : t * per_tile * 10;
    for (std::uint32_t i = 0; i < per_tile; ++i) {
      report.tiles[t].samples.push_back(
          korvel_test::make_sample(korvel_package::ProfileStepKind::Idle, first + i * 10, first + i * 10 + 9));
    }
  }
  korvel_package::ProfileColumns columns = korvel_package::to_columns(report);
  report = {};
  ::malloc_trim(0);
  return columns;
}

// A group of every sample of the profile, and a kernel grouping, hold about
// a duration a sample while they are summarised: no copy of the durations
// for the percentiles, no copy of the intervals and a scratch as large to
// sort them, and tiles that run in step merged rather than stored.
TEST(QueryMemory, OneGroupOfEverySampleHoldsLittleBeyondTheProfile) {
  if (const std::string why = korvel_test::peak_memory_unavailable(); !why.empty()) GTEST_SKIP() << why;
  constexpr std::uint32_t kTiles = 512;
  constexpr std::uint32_t kPerTile = 2048;  // 1,048,576 samples
  constexpr std::uint64_t kSamples = std::uint64_t{kTiles} * kPerTile;
  struct Case {
    std::string name;
    bool in_step;
    korvel_profile::GroupBy group_by;
    std::uint64_t bytes_a_sample;  // what the query may hold beyond the profile
  };
  const Case cases[] = {
      {"tiles in step, by kind", true, korvel_profile::GroupBy::Kind, 6},
      {"tiles in step, by kernel", true, korvel_profile::GroupBy::Kernel, 6},
      // Runs that never line up are stored (8 bytes each) and sorted a slice at a time.
      {"tiles apart, by kind", false, korvel_profile::GroupBy::Kind, 14},
  };
  std::optional<korvel_package::ProfileColumns> profiles[2];
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<korvel_package::ProfileColumns>& profile = profiles[c.in_step ? 1 : 0];
    if (!profile) profile = minimal_samples(kTiles, kPerTile, c.in_step);
    const korvel_package::ProfileColumns& columns = *profile;
    ASSERT_EQ(korvel_package::sample_count(columns), kSamples);
    korvel_profile::Query q;
    q.group_by = c.group_by;
    korvel_profile::QueryReport report;
    const std::uint64_t held = korvel_test::bytes_held_while([&] { report = korvel_profile::query(columns, q); });
    ASSERT_EQ(report.groups.size(), 1u);
    EXPECT_EQ(report.groups[0].sample_count, kSamples);
    RecordProperty(c.name + " bytes held", std::to_string(held));
    EXPECT_LE(held, c.bytes_a_sample * kSamples + (std::uint64_t{4} << 20))
        << "the query held " << held << " bytes for " << kSamples << " samples, " << korvel_test::column_bytes(columns)
        << " bytes of columns";
  }
}

}  // namespace
