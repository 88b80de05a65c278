// The warnings told by kind: the summary keeps the counts and the first few
// findings of each kind, and holds no words for the rest.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <vector>

#include "korvel/profile.h"
#include "korvel/profile/profile_warnings.h"
#include "support/builders.h"
#include "support/counting_allocator.h"


namespace {

using korvel_package::ProfileReport;
using korvel_package::TileProfile;
using korvel_profile::ProfileWarning;
using korvel_profile::ProfileWarningKind;
using korvel_test::compute;

// `tiles` tile entries; with `warn`, every one repeats physical tile 1 and
// has samples out of order and a run beyond the counter, else each has a
// tile of its own and two ordinary samples.
ProfileReport profile_of(std::size_t tiles, bool warn) {
  ProfileReport report;
  report.clock_hz = 1'000'000'000;
  for (std::size_t t = 0; t < tiles; ++t) {
    TileProfile tile{warn ? 1u : static_cast<std::uint32_t>(t), {}};
    if (warn) {
      tile.samples = {compute(100, 200, "k"), compute(50, 3'000'000'000u, "k")};
    } else {
      tile.samples = {compute(100, 200, "k"), compute(200, 300, "k")};
    }
    report.tiles.push_back(std::move(tile));
  }
  return report;
}

TEST(ProfileWarningSummary, CountsEveryFindingAndKeepsTheFirstOfEachKind) {
  ProfileReport mixed = profile_of(5, false);
  mixed.tiles[3].physical_tile = 0;                          // repeats tiles[0]
  mixed.tiles[4].samples.push_back(compute(150, 160, "k"));  // out of order
  const struct {
    const char* name;
    ProfileReport report;
  } cases[] = {
      {"no warnings", profile_of(4, false)},
      {"one of two kinds, in some tiles", mixed},
      {"every tile warns every way", profile_of(25, true)},
  };
  for (const auto& c : cases) {
    const auto columns = korvel_package::to_columns(c.report);
    const std::vector<ProfileWarning> every = korvel_profile::profile_warnings(columns);
    for (const std::size_t kept : {std::size_t{0}, std::size_t{1}, std::size_t{10}, std::size_t{1000}}) {
      SCOPED_TRACE(std::string(c.name) + ", keeping " + std::to_string(kept));
      std::array<std::size_t, 3> counts{};
      std::vector<ProfileWarning> first;
      for (const ProfileWarning& warning : every) {
        if (++counts[static_cast<std::size_t>(warning.kind)] <= kept) first.push_back(warning);
      }
      const auto summary = korvel_profile::summarize_profile_warnings(columns, kept);
      EXPECT_EQ(summary.counts, counts);
      EXPECT_EQ(summary.first, first);
    }
  }
}

// 20,000 tile entries that each warn three ways against as many ordinary
// ones, which need a larger table of physical tiles: the summary of the
// first allocates no more than that of the second, where a message per
// finding would take megabytes.
TEST(ProfileWarningSummary, HoldsNoWordsForWhatItDoesNotKeep) {
  const auto crafted = korvel_package::to_columns(profile_of(20'000, true));
  const auto ordinary = korvel_package::to_columns(profile_of(20'000, false));
  const auto allocated = [](const korvel_package::ProfileColumns& columns) {
    const std::uint64_t before = korvel_test::g_allocated_bytes.load();
    const auto summary = korvel_profile::summarize_profile_warnings(columns, 10);
    EXPECT_LE(summary.first.size(), 30u);
    return korvel_test::g_allocated_bytes.load() - before;
  };
  const std::uint64_t crafted_bytes = allocated(crafted);
  const std::uint64_t ordinary_bytes = allocated(ordinary);
  EXPECT_LE(crafted_bytes, ordinary_bytes + (std::uint64_t{64} << 10))
      << "crafted " << crafted_bytes << " bytes, ordinary " << ordinary_bytes;
  const auto summary = korvel_profile::summarize_profile_warnings(crafted, 10);
  EXPECT_EQ(summary.counts, (std::array<std::size_t, 3>{19'999, 20'000, 20'000}));
}

}  // namespace
