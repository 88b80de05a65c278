// The columnar form against the records it stands for.
#include "korvel/package/profile_columns.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/package/profile_file.h"
#include "support/random_case.h"

namespace {

using korvel_package::CycleSample;
using korvel_package::ProfileColumns;
using korvel_package::ProfileReport;
using korvel_package::ProfileStepKind;
using korvel_package::TextId;

// Every sample is a compute step; only the texts and cycles vary between cases.
CycleSample sample(std::string kernel, std::string operation, std::vector<korvel_package::ProfileMetadata> metadata,
                   std::uint32_t start, std::uint32_t end) {
  CycleSample s;
  s.start_cycle = start;
  s.end_cycle = end;
  s.step.kind = ProfileStepKind::Compute;
  s.step.kernel = std::move(kernel);
  s.step.operation = std::move(operation);
  s.step.metadata = std::move(metadata);
  return s;
}

// Lists the dictionary in id order, from 0 up to text_count.
std::vector<std::string_view> dictionary(const ProfileColumns& columns) {
  std::vector<std::string_view> texts;
  for (std::size_t id = 0; id < korvel_package::text_count(columns); ++id) {
    texts.push_back(korvel_package::text(columns, static_cast<TextId>(id)));
  }
  return texts;
}

TEST(ProfileColumns, TextsAreInternedOnceInByteOrderWithTheEmptyTextFirst) {
  ProfileReport report{.clock_hz = 1000, .tiles = {}};
  report.tiles.push_back({.physical_tile = 9, .samples = {}});
  // "gemm" is a kernel, a metadata value and an operation; "\xff" sorts last
  // as an unsigned byte; the empty kernel and the empty metadata value share id 0.
  report.tiles[0].samples.push_back(sample("gemm", "b", {{"kind", "gemm"}, {"empty", ""}}, 4294967290u, 6));
  report.tiles[0].samples.push_back(sample("", "gemm", {{"\xff", "A"}}, 10, 10));
  const ProfileColumns columns = korvel_package::to_columns(report);

  // Texts are sorted by unsigned byte, so "\xff" comes after "kind", and the empty text is id 0.
  EXPECT_EQ(dictionary(columns),
            (std::vector<std::string_view>{"", "A", "b", "empty", "gemm", "kind", "\xff"}));
  EXPECT_EQ(columns.kernel[0], columns.metadata[0].value);
  EXPECT_EQ(columns.kernel[0], columns.operation[1]);
  EXPECT_EQ(columns.kernel[1], korvel_package::kEmptyText);
  EXPECT_EQ(columns.metadata[1].value, korvel_package::kEmptyText);
  // Offsets are prefix sums: sample 0 owns metadata entries 0 and 1, sample 1 owns entry 2, and 3
  // is the total.
  EXPECT_EQ((std::vector<std::uint32_t>(columns.metadata_offsets.begin(), columns.metadata_offsets.end())),
            (std::vector<std::uint32_t>{0, 2, 3}));

  TextId id = 99;
  ASSERT_TRUE(korvel_package::find_text(columns, "gemm", id));
  EXPECT_EQ(korvel_package::text(columns, id), "gemm");
  // Lookup is exact, so a prefix of a stored text is not found.
  EXPECT_FALSE(korvel_package::find_text(columns, "gem", id));
  EXPECT_EQ(korvel_package::to_records(columns), report);
}

TEST(ProfileColumns, EmptyProfilesAndEmptyTilesConvertBothWays) {
  // The cases are no tiles, one empty tile, and two empty tiles with the same number; each must
  // keep its tile count.
  const std::vector<ProfileReport> cases = {
      ProfileReport{},
      ProfileReport{.clock_hz = 5, .tiles = {{.physical_tile = 3, .samples = {}}}},
      ProfileReport{.clock_hz = 5, .tiles = {{.physical_tile = 3, .samples = {}}, {.physical_tile = 3, .samples = {}}}},
  };
  for (const ProfileReport& report : cases) {
    const ProfileColumns columns = korvel_package::to_columns(report);
    EXPECT_EQ(korvel_package::sample_count(columns), 0u);
    EXPECT_EQ(korvel_package::tile_count(columns), report.tiles.size());
    EXPECT_EQ(korvel_package::to_records(columns), report);
    EXPECT_TRUE(korvel_package::same_profile(columns, korvel_package::to_columns(report)));
  }
}

TEST(ProfileColumns, RandomReportsSurviveTheRoundTrip) {
  // Two hundred seeds give varied reports; a failure names its seed so it can be reproduced.
  for (std::uint64_t seed = 1; seed <= 200; ++seed) {
    korvel_test::RandomSource source(seed);
    const korvel_test::EngineCase c = korvel_test::make_engine_case(source);
    for (const ProfileReport& report : c.reports) {
      const ProfileColumns columns = korvel_package::to_columns(report);
      ASSERT_EQ(korvel_package::to_records(columns), report) << "seed " << seed;
      // Copies share the memory and stay valid after the original is gone.
      ProfileColumns copy;
      {
        // The copy is taken from a columns value that is destroyed before the comparison.
        const ProfileColumns temporary = korvel_package::to_columns(report);
        copy = temporary;
      }
      ASSERT_TRUE(korvel_package::same_profile(copy, columns)) << "seed " << seed;
    }
  }
}

TEST(ProfileColumns, ReadingAFileGivesTheColumnsOfItsRecords) {
  const std::string path = std::string(KORVEL_SOURCE_DIR) + "/examples/profile.json";
  auto records = korvel_package::read_profile_file(path);
  auto columns = korvel_package::read_profile_columns(path);
  ASSERT_TRUE(records.ok()) << records.error;
  ASSERT_TRUE(columns.ok()) << columns.error;
  EXPECT_TRUE(korvel_package::same_profile(*columns.value, korvel_package::to_columns(*records.value)));

  // The columnar parser must report the same error text as the record parser for the same bad
  // input.
  auto bad = korvel_package::parse_profile_columns(R"({"clock_hz": 1, "tiles": 3})", "bad.json", korvel_package::ReadOptions{});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error, korvel_package::parse_profile(R"({"clock_hz": 1, "tiles": 3})", "bad.json").error);
}

}  // namespace
