/*
 * Tests compare_groups, a three-way comparison of two GroupSummary values under a SortBy key. It
 * also tests order_groups, which sorts a vector in place by that comparison and trims it to an
 * optional limit. The cases pin the direction: larger figures come first, while names sort
 * ascending. Ties go to the smaller first_offset and then to the smaller name. Names compare as
 * unsigned bytes, so digits inside names sort as text.
 */
#include "korvel/profile/group_order.h"

#include <gtest/gtest.h>

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace {

using korvel_profile::GroupSummary;
using korvel_profile::SortBy;

// Fills only the fields the numeric keys and tie-breaks read; the mean and percentile fields keep
// their defaults.
GroupSummary group(std::string name, std::uint64_t phase_cycles, std::uint64_t work_cycles,
                   std::uint32_t maximum_cycles, std::uint64_t samples, std::uint64_t first_offset) {
  GroupSummary g;
  g.name = std::move(name);
  g.phase_cycles = phase_cycles;
  g.work_cycles = work_cycles;
  g.maximum_cycles = maximum_cycles;
  g.sample_count = samples;
  g.first_offset = first_offset;
  return g;
}

// Projects the groups to their names, so a whole order compares as one vector and a failure prints
// it.
std::vector<std::string> names(const std::vector<GroupSummary>& groups) {
  std::vector<std::string> result;
  for (const GroupSummary& g : groups) result.push_back(g.name);
  return result;
}

// A group whose only figures are its mean and percentiles.
GroupSummary spread(std::string name, double mean, std::uint32_t p50, std::uint32_t p95) {
  // Every other figure is 1 and the offset is 0, so only the mean, the percentiles and the name
  // can order two spreads.
  GroupSummary g = group(std::move(name), 1, 1, 1, 1, 0);
  g.mean_cycles = mean;
  g.p50_cycles = p50;
  g.p95_cycles = p95;
  return g;
}

TEST(GroupOrder, KeysAndTieBreaks) {
  struct Case {
    std::string name;
    SortBy sort_by;
    GroupSummary first;  // must go before `second`
    GroupSummary second;
  };
  // In each case, `second` has the earlier offset or name, or larger values in the other fields,
  // so only the chosen key can put `first` ahead. The mean cases show that means compare as exact
  // doubles: 1.0000000000000002 beats 1.0, 0.5 beats 0.0, and 2^60 beats 2^59. Nothing is rounded
  // to whole cycles.
  const Case cases[] = {
      {"more phase cycles", SortBy::PhaseCycles, group("b", 20, 1, 1, 1, 9), group("a", 10, 99, 99, 99, 0)},
      {"more work cycles", SortBy::WorkCycles, group("b", 1, 20, 1, 1, 9), group("a", 99, 10, 99, 99, 0)},
      {"longer maximum", SortBy::MaximumCycles, group("b", 1, 1, 20, 1, 9), group("a", 99, 99, 10, 99, 0)},
      {"more samples", SortBy::Samples, group("z", 1, 1, 1, 3, 9), group("a", 99, 99, 99, 2, 0)},
      {"smaller name", SortBy::Name, group("a", 1, 1, 1, 1, 9), group("b", 99, 99, 99, 99, 0)},
      {"equal key, smaller first offset", SortBy::PhaseCycles, group("b", 10, 1, 1, 1, 3), group("a", 10, 1, 1, 1, 4)},
      {"equal key and offset, smaller name", SortBy::Samples, group("a", 1, 1, 1, 5, 3), group("b", 9, 9, 9, 5, 3)},
      {"text order, not numbers", SortBy::Name, group("tile 10", 1, 1, 1, 1, 0), group("tile 9", 1, 1, 1, 1, 0)},
      {"a proper prefix first", SortBy::Name, group("add", 1, 1, 1, 1, 9), group("add-grad", 1, 1, 1, 1, 0)},
      {"parentheses before letters", SortBy::Name, group("(no kernel)", 1, 1, 1, 1, 9), group("add", 1, 1, 1, 1, 0)},
      {"upper case before lower case", SortBy::Name, group("Z", 1, 1, 1, 1, 9), group("a", 1, 1, 1, 1, 0)},
      {"bytes compare unsigned", SortBy::Name, group("z", 1, 1, 1, 1, 9), group("\xc3\xa9", 1, 1, 1, 1, 0)},
      {"name tie-break is unsigned too", SortBy::WorkCycles, group("z", 1, 1, 1, 1, 0),
       group("\xc3\xa9", 1, 1, 1, 1, 0)},
      {"larger mean", SortBy::MeanCycles, spread("b", 2.5, 1, 1), spread("a", 2.25, 9, 9)},
      {"larger mean by its last bit", SortBy::MeanCycles, spread("b", 1.0000000000000002, 1, 1),
       spread("a", 1.0, 1, 1)},
      {"a mean below one before zero", SortBy::MeanCycles, spread("b", 0.5, 1, 1), spread("a", 0.0, 1, 1)},
      {"a mean past 2^53 cycles", SortBy::MeanCycles, spread("b", 0x1p60, 1, 1), spread("a", 0x1p59, 1, 1)},
      {"equal means, smaller name", SortBy::MeanCycles, spread("a", 3.0, 1, 1), spread("b", 3.0, 9, 9)},
      {"longer p50", SortBy::P50Cycles, spread("b", 0, 4294967295u, 1), spread("a", 9, 4294967294u, 9)},
      {"longer p95", SortBy::P95Cycles, spread("b", 0, 1, 7), spread("a", 9, 9, 6)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(korvel_profile::compare_groups(c.sort_by, c.first, c.second), std::strong_ordering::less);
    // Swapping the arguments must flip the answer to greater, so the comparison stays consistent
    // for sorting.
    EXPECT_EQ(korvel_profile::compare_groups(c.sort_by, c.second, c.first), std::strong_ordering::greater);
  }
  const GroupSummary g = group("same", 1, 2, 3, 4, 5);
  // A group compared with itself is equal, because every key and tie-break matches.
  EXPECT_EQ(korvel_profile::compare_groups(SortBy::PhaseCycles, g, g), std::strong_ordering::equal);
}

// Limit 0 leaves nothing, and limit 5 keeps both of the two groups. Name with limit 1 keeps "0",
// while PhaseCycles with limit 1 keeps "1", which shows that the limit cuts after ordering.
TEST(GroupOrder, OrderAndLimit) {
  // Group "1" has 20 phase cycles and starts at 10; group "0" has 10 and starts at 0.
  const std::vector<GroupSummary> groups = {group("0", 10, 10, 10, 1, 0), group("1", 20, 20, 20, 1, 10)};
  struct Case {
    SortBy sort_by;
    std::optional<std::uint64_t> limit;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {SortBy::PhaseCycles, std::nullopt, {"1", "0"}},
      {SortBy::Name, std::nullopt, {"0", "1"}},
      {SortBy::Samples, std::nullopt, {"0", "1"}},  // equal counts: the earlier first offset wins
      {SortBy::PhaseCycles, 1, {"1"}},
      {SortBy::PhaseCycles, 0, {}},
      {SortBy::PhaseCycles, 5, {"1", "0"}},
      {SortBy::Name, 1, {"0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "sort_by " << static_cast<int>(c.sort_by) << ", limit "
                                    << (c.limit ? std::to_string(*c.limit) : "absent"));
    // A fresh copy for each case, because order_groups reorders and trims its argument in place.
    std::vector<GroupSummary> ordered = groups;
    korvel_profile::order_groups(ordered, c.sort_by, c.limit);
    EXPECT_EQ(names(ordered), c.expected);
  }
}

TEST(GroupOrder, TileNamesSortAsText) {
  std::vector<GroupSummary> groups;
  for (const char* name : {"tile 9", "tile 100", "tile 10", "tile 1"}) groups.push_back(group(name, 5, 5, 5, 1, 0));
  korvel_profile::order_groups(groups, SortBy::Name, std::nullopt);
  // "tile 10" comes before "tile 9" because '1' is less than '9'. "tile 1" comes before "tile 10"
  // because a proper prefix sorts first.
  EXPECT_EQ(names(groups), (std::vector<std::string>{"tile 1", "tile 10", "tile 100", "tile 9"}));
}

}  // namespace
