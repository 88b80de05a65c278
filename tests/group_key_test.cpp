/*
 * Checks that group_key turns a query's grouping mode, a tile number and one sample into a display
 * name and a map of dimensions. It also checks that query forms the same groups when it runs over
 * columnar data. The first test is a table of single cases. The second builds a report with one
 * tile entry per sample and converts it with to_columns. For every GroupBy mode and three
 * metadata-key choices, it then compares query's group names and sample counts against counts
 * tallied from group_key names.
 */
#include "korvel/profile/group_key.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "korvel/profile/query.h"
#include "query_fixtures.h"

namespace {

using korvel_package::ProfileStepKind;
using korvel_profile::GroupBy;
using korvel_profile::Query;
using korvel_test::compute;
using korvel_test::make_sample;

// Sets only group_by and metadata_key and leaves every other Query field at its default. Passing
// no key leaves metadata_key as nullopt, which is the "absent key" case in the table.
Query grouped(GroupBy by, std::optional<std::string> metadata_key = std::nullopt) {
  Query q;
  q.group_by = by;
  q.metadata_key = std::move(metadata_key);
  return q;
}

TEST(GroupKey, NamesAndDimensions) {
  struct Case {
    std::string name;
    Query q;
    std::uint32_t tile;
    korvel_package::CycleSample s;
    std::string expected_name;
    std::map<std::string, std::string> expected_dimensions;
  };
  // Traced from the table: Kind gives the lower-case kind name with no dimensions. An empty kernel
  // becomes "(no kernel)", but an empty operation stays "". A sample with phase 3 in epoch 1 is
  // named "phase 3/1". Metadata takes the first entry with a matching name, so
  // {"block","a"},{"block","b"} gives "a". With no key, only an entry whose name is empty matches.
  const Case cases[] = {
      {"kind idle", grouped(GroupBy::Kind), 1, make_sample(ProfileStepKind::Idle, 0, 1), "idle", {}},
      {"kind synchronization", grouped(GroupBy::Kind), 1, make_sample(ProfileStepKind::Synchronization, 0, 1),
       "synchronization", {}},
      {"kernel", grouped(GroupBy::Kernel), 1, make_sample(ProfileStepKind::Compute, 0, 1, "gemm"), "gemm", {}},
      {"empty kernel", grouped(GroupBy::Kernel), 1, make_sample(ProfileStepKind::Exchange, 0, 1), "(no kernel)", {}},
      {"operation", grouped(GroupBy::Operation), 1, make_sample(ProfileStepKind::Compute, 0, 1, "", {}, 0, 0, "op/x"),
       "op/x", {}},
      {"empty operation", grouped(GroupBy::Operation), 1, compute(0, 1), "", {}},
      {"phase", grouped(GroupBy::Phase), 1, make_sample(ProfileStepKind::Compute, 0, 1, "", {}, 3), "phase 3/0",
       {{"epoch", "0"}, {"phase", "3"}}},
      {"phase in another epoch", grouped(GroupBy::Phase), 1, make_sample(ProfileStepKind::Compute, 0, 1, "", {}, 3, 1),
       "phase 3/1", {{"epoch", "1"}, {"phase", "3"}}},
      {"largest phase", grouped(GroupBy::Phase), 1,
       make_sample(ProfileStepKind::Compute, 0, 1, "", {}, 4294967295u, 10), "phase 4294967295/10",
       {{"epoch", "10"}, {"phase", "4294967295"}}},
      {"tile", grouped(GroupBy::Tile), 7, compute(0, 1), "tile 7", {{"physicalTile", "7"}}},
      {"tile 0", grouped(GroupBy::Tile), 0, compute(0, 1), "tile 0", {{"physicalTile", "0"}}},
      {"metadata", grouped(GroupBy::Metadata, "block"), 1,
       make_sample(ProfileStepKind::Compute, 0, 1, "", {{"x", "9"}, {"block", "1"}}), "1",
       {{"metadataKey", "block"}, {"metadataValue", "1"}}},
      {"first of repeated entries", grouped(GroupBy::Metadata, "block"), 1,
       make_sample(ProfileStepKind::Compute, 0, 1, "", {{"block", "a"}, {"block", "b"}}), "a",
       {{"metadataKey", "block"}, {"metadataValue", "a"}}},
      {"missing key", grouped(GroupBy::Metadata, "size"), 1,
       make_sample(ProfileStepKind::Compute, 0, 1, "", {{"block", "1"}}), "(missing)",
       {{"metadataKey", "size"}, {"metadataValue", "(missing)"}}},
      {"absent key matches only empty names", grouped(GroupBy::Metadata), 1,
       make_sample(ProfileStepKind::Compute, 0, 1, "", {{"block", "1"}}), "(missing)",
       {{"metadataKey", ""}, {"metadataValue", "(missing)"}}},
      {"absent key with an empty name", grouped(GroupBy::Metadata), 1,
       make_sample(ProfileStepKind::Compute, 0, 1, "", {{"block", "1"}, {"", "v"}}), "v",
       {{"metadataKey", ""}, {"metadataValue", "v"}}},
      {"empty value", grouped(GroupBy::Metadata, "block"), 1,
       make_sample(ProfileStepKind::Compute, 0, 1, "", {{"block", ""}}), "",
       {{"metadataKey", "block"}, {"metadataValue", ""}}},
  };
  // SCOPED_TRACE tags each failure with the case name, because every case shares the same two
  // EXPECT lines.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both tile cases pass the same compute(0, 1) sample, so "tile 7" versus "tile 0" shows that
    // the tile argument alone drives Tile grouping.
    const korvel_profile::GroupKey key = korvel_profile::group_key(c.q, c.tile, c.s);
    EXPECT_EQ(key.name, c.expected_name);
    // The dimensions are compared as a whole map, so an extra key also fails; Kind, Kernel and
    // Operation must give an empty map.
    EXPECT_EQ(key.dimensions, c.expected_dimensions);
  }
}

// The query's pass tells groups apart by dictionary ids and numbers, not by
// names; it must split samples exactly where the names do, including names
// that collide on purpose ("(no kernel)" as a kernel, "(missing)" as a value).
TEST(GroupKey, QueryGroupsSplitLikeNames) {
  // These samples are built to collide: an Exchange sample with no kernel against a kernel
  // literally named "(no kernel)", and a value "(missing)" against an absent key. They also pair
  // "gem" with "gemm", an operation "gemm " with a trailing space, tiles 12 and 21, repeated
  // "block" entries, an empty metadata name, and the uint32 maximum for tile, phase and epoch.
  std::vector<std::pair<std::uint32_t, korvel_package::CycleSample>> samples = {
      {1, make_sample(ProfileStepKind::Exchange, 0, 1)},
      {1, make_sample(ProfileStepKind::Compute, 0, 1, "(no kernel)", {{"block", "(missing)"}}, 3, 0, "(no kernel)")},
      {2, make_sample(ProfileStepKind::Compute, 0, 1, "gemm", {{"block", "1"}}, 3, 1, "gemm")},
      {2, make_sample(ProfileStepKind::Idle, 0, 1, "gemm", {{"block", "1"}, {"block", "2"}}, 31)},
      {12, make_sample(ProfileStepKind::Synchronization, 0, 1, "gem", {{"", "x"}}, 3, 10, "gemm ")},
      {21, make_sample(ProfileStepKind::Compute, 0, 1, "a-rather-long-kernel-name", {{"block", ""}}, 1, 31, "x")},
      {4294967295u, make_sample(ProfileStepKind::Compute, 0, 1, "", {}, 4294967295u, 4294967295u, "x")},
      {12, make_sample(ProfileStepKind::Compute, 0, 1, "", {{"block", "(missing)"}}, 1, 3, "")},
  };
  // A stored kind outside the enumeration is named like Exchange.
  auto odd = compute(0, 1);
  odd.step.kind = static_cast<ProfileStepKind>(7);
  samples.push_back({1, odd});
  // One tile entry per sample, so every tile number and order shows.
  korvel_package::ProfileReport report;
  // Each tile entry holds exactly one sample, so repeated tiles such as 1, 2 and 12 appear as
  // separate entries in the columns.
  for (const auto& [tile, sample] : samples) report.tiles.push_back({tile, {sample}});
  const korvel_package::ProfileColumns columns = korvel_package::to_columns(report);

  // Walks the integers 0 through Metadata and casts each one back to GroupBy.
  for (int by = 0; by <= static_cast<int>(GroupBy::Metadata); ++by) {
    // Modes other than Metadata also run with each key. Both sides use the same query, so whatever
    // the key does to them must match.
    for (const std::optional<std::string>& key :
         {std::optional<std::string>{}, std::optional<std::string>{"block"}, std::optional<std::string>{"absent"}}) {
      Query q = grouped(static_cast<GroupBy>(by), key);
      // Name order lets the loop below check that the names rise strictly.
      q.sort_by = korvel_profile::SortBy::Name;
      std::map<std::string, std::uint64_t> expected;  // name -> samples
      // Samples whose group_key names are equal tally into one entry. For example, under Kernel
      // the empty-kernel sample and the "(no kernel)" sample both count under "(no kernel)", so
      // query must merge them too.
      for (const auto& [tile, sample] : samples) ++expected[korvel_profile::group_key(q, tile, sample).name];
      const korvel_profile::QueryReport answer = korvel_profile::query(columns, q);
      std::map<std::string, std::uint64_t> actual;
      for (const auto& group : answer.groups) {
        // emplace returns false on a repeated name, which catches a query that splits one name
        // into two groups.
        EXPECT_TRUE(actual.emplace(group.name, group.sample_count).second) << "two groups named " << group.name;
      }
      EXPECT_EQ(actual, expected) << "group_by " << by << ", key " << key.value_or("(none)");
      // Ordered by name, byte for byte, whatever stands in for the names.
      for (std::size_t i = 1; i < answer.groups.size(); ++i) {
        // Strict less-than also rejects equal neighbours, and std::string compares its chars as
        // unsigned bytes.
        EXPECT_LT(answer.groups[i - 1].name, answer.groups[i].name) << "group_by " << by;
      }
    }
  }
}

}  // namespace
