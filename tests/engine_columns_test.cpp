// The engine over columns at their edges: a profile of no samples, texts the
// query asks for that the profile never uses, and metadata at the very end of
// the largest metadata column a profile can hold.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "korvel/package/profile_columns.h"
#include "korvel/profile.h"
#include "query_fixtures.h"

namespace {

using korvel_package::MetadataIds;
using korvel_package::ProfileColumns;
using korvel_package::ProfileReport;
using korvel_package::ProfileStepKind;
using korvel_package::TextId;
using korvel_profile::GroupBy;
using korvel_profile::Query;
using korvel_test::make_sample;

TEST(EngineColumns, ProfilesWithoutSamples) {
  ProfileReport empty_tiles;
  empty_tiles.clock_hz = 1000;
  empty_tiles.tiles = {{3, {}}, {1, {}}, {3, {}}};
  const struct {
    const char* what;
    ProfileColumns columns;
    std::uint64_t tiles;
  } cases[] = {
      {"the default value", ProfileColumns{}, 0},
      {"no tiles", korvel_package::to_columns(ProfileReport{}), 0},
      {"tiles without samples", korvel_package::to_columns(empty_tiles), 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (int by = 0; by <= static_cast<int>(GroupBy::Metadata); ++by) {
      Query q;
      q.group_by = static_cast<GroupBy>(by);
      q.kernel = "gemm";
      q.metadata = {{"block", std::nullopt}};
      q.sample_limit = 3;
      const korvel_profile::QueryReport r = korvel_profile::query(c.columns, q);
      EXPECT_EQ(r.tile_count, c.tiles);
      EXPECT_EQ(r.sample_count, 0u);
      EXPECT_EQ(r.profile_span_cycles, 0u);
      EXPECT_TRUE(r.groups.empty());
      EXPECT_TRUE(r.samples.empty());
    }
    EXPECT_EQ(korvel_profile::cycle_origin(c.columns), 0u);
    const ProfileColumns one[] = {c.columns};
    const auto calibrated = korvel_profile::calibrate_profiles(one, "t", "b");
    ASSERT_TRUE(calibrated.ok());
    EXPECT_TRUE(calibrated.value->measurements.empty());
    const auto warnings = korvel_profile::profile_warnings(c.columns);
    EXPECT_EQ(warnings.size(), c.tiles == 3 ? 1u : 0u);  // tile 3 repeats
    const korvel_profile::Timeline timeline = korvel_profile::bin_timeline(c.columns, {});
    EXPECT_EQ(timeline.layout.rows.size(), c.tiles);
    EXPECT_EQ(timeline.layout.bin_count, 0u);
  }
}

// A filter text the dictionary lacks selects nothing, yet the whole-profile
// figures stay those of every sample; a name the dictionary lacks ("(no
// kernel)", "(missing)") still takes its place in name order.
TEST(EngineColumns, TextsTheProfileNeverUses) {
  ProfileReport report;
  report.clock_hz = 1000;
  report.tiles.push_back({0,
                          {make_sample(ProfileStepKind::Compute, 0, 10, "(a)", {{"block", "(z)"}}),
                           make_sample(ProfileStepKind::Compute, 10, 30, "", {{"other", "x"}}),
                           make_sample(ProfileStepKind::Compute, 30, 60, "(z)", {{"block", "(a)"}})}});
  const ProfileColumns columns = korvel_package::to_columns(report);
  const auto with = [](auto change) {
    Query q;
    change(q);
    return q;
  };
  for (const Query& q : {with([](Query& q) { q.kernel = "absent"; }),
                         with([](Query& q) { q.metadata = {{"absent", std::nullopt}}; }),
                         with([](Query& q) { q.metadata = {{"block", "absent"}}; })}) {
    const korvel_profile::QueryReport r = korvel_profile::query(columns, q);
    EXPECT_EQ(r.sample_count, 3u);
    EXPECT_EQ(r.profile_span_cycles, 60u);
    EXPECT_EQ(r.matched_sample_count, 0u);
    EXPECT_TRUE(r.groups.empty());
  }
  const auto names = [&](GroupBy group_by) {
    Query q;
    q.group_by = group_by;
    q.metadata_key.emplace("block");
    q.sort_by = korvel_profile::SortBy::Name;
    std::vector<std::string> listed;
    for (const auto& group : korvel_profile::query(columns, q).groups) listed.push_back(group.name);
    return listed;
  };
  EXPECT_EQ(names(GroupBy::Kernel), (std::vector<std::string>{"(a)", "(no kernel)", "(z)"}));
  EXPECT_EQ(names(GroupBy::Metadata),
            (std::vector<std::string>{"(a)", "(missing)", "(z)"}));
}

// Metadata offsets are 32-bit, so a profile holds at most 2^32 - 1 entries.
// The last samples' entries sit at the very end of such a column (mapped
// without memory behind the pages never touched): every reader of entries
// must stop exactly at an offset of 2^32 - 1.
TEST(EngineColumns, MetadataAtTheEndOfTheLargestColumn) {
  constexpr std::uint64_t kEntries = 0xFFFF'FFFFull;
  const std::size_t bytes = kEntries * sizeof(MetadataIds);
  void* mapped = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (mapped == MAP_FAILED) GTEST_SKIP() << "no room for a 32 GiB mapping: " << std::strerror(errno);
  struct Unmap {
    void* at;
    std::size_t size;
    ~Unmap() { munmap(at, size); }
  } unmap{mapped, bytes};
  auto* entries = static_cast<MetadataIds*>(mapped);

  // The texts: the samples' own entries are set by hand below.
  ProfileReport report;
  report.clock_hz = 1000;
  report.tiles.push_back(
      {0,
       {make_sample(ProfileStepKind::Idle, 0, 5, "", {}),
        make_sample(ProfileStepKind::Compute, 5, 25, "k", {{"block", "1"}, {"invocations", "2"}}),
        make_sample(ProfileStepKind::Compute, 25, 55, "k", {{"block", "2"}})}});
  ProfileColumns columns = korvel_package::to_columns(report);
  const auto id = [&](const char* text) {
    TextId found = 0;
    EXPECT_TRUE(korvel_package::find_text(columns, text, found)) << text;
    return found;
  };
  // Sample 0, an idle step no reader of entries looks at, holds all but the
  // last three entries; sample 1 the next two, sample 2 the very last one.
  entries[kEntries - 3] = {id("block"), id("1")};
  entries[kEntries - 2] = {id("invocations"), id("2")};
  entries[kEntries - 1] = {id("block"), id("2")};
  const std::vector<std::uint32_t> offsets{0, static_cast<std::uint32_t>(kEntries - 3),
                                           static_cast<std::uint32_t>(kEntries - 1),
                                           static_cast<std::uint32_t>(kEntries)};
  columns.metadata_offsets = offsets;
  columns.metadata = std::span<const MetadataIds>(entries, kEntries);

  Query q;
  q.kind = ProfileStepKind::Compute;
  q.group_by = GroupBy::Metadata;
  q.metadata_key.emplace("block");
  q.metadata = {{"block", std::nullopt}};
  q.sort_by = korvel_profile::SortBy::Name;
  q.sample_limit = 2;
  const korvel_profile::QueryReport r = korvel_profile::query(columns, q);
  ASSERT_EQ(r.groups.size(), 2u);
  EXPECT_EQ(r.groups[0].name, "1");
  EXPECT_EQ(r.groups[1].name, "2");
  ASSERT_EQ(r.samples.size(), 2u);
  EXPECT_EQ(r.samples[0].metadata, (std::vector<korvel_profile::MetadataEntry>{{"block", "2"}}));
  EXPECT_EQ(r.samples[1].metadata,
            (std::vector<korvel_profile::MetadataEntry>{{"block", "1"}, {"invocations", "2"}}));

  const ProfileColumns one[] = {columns};
  const auto calibrated = korvel_profile::calibrate_profiles(one, "t", "b");
  ASSERT_TRUE(calibrated.ok());
  ASSERT_EQ(calibrated.value->measurements.size(), 2u);
  EXPECT_EQ(calibrated.value->measurements[0].key.dimensions, (std::map<std::string, std::string>{{"block", "1"}}));
  EXPECT_EQ(calibrated.value->measurements[0].median_cycles, 10u);  // 20 cycles over 2 invocations
  EXPECT_EQ(calibrated.value->measurements[1].key.dimensions, (std::map<std::string, std::string>{{"block", "2"}}));
  EXPECT_EQ(calibrated.value->measurements[1].median_cycles, 30u);
}

}  // namespace
