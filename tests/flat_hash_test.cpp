/*
 * Checks that DistinctSet counts distinct 64-bit values exactly as std::set does, over runs in
 * order, out of order and holding the set's own free marker. Each case goes into a fresh set and
 * into one set reused after clear(), so a count left over from an earlier case would show.
 */
#include "profile/internal/flat_hash.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace {

using korvel_profile::internal::DistinctSet;

// The set counts in order without a table and builds one on the first value
// out of order; either way its count must be std::set's.
TEST(DistinctSet, CountsLikeAnOrderedSet) {
  // The free marker is used as an ordinary value in two cases: it must still count once, in order
  // or not.
  constexpr std::uint64_t kFree = DistinctSet::kFree;
  const std::vector<std::pair<std::string, std::vector<std::uint64_t>>> cases = {
      {"nothing", {}},
      {"one value, repeated", {5, 5, 5}},
      {"ascending with repeats", {1, 2, 2, 3, 9, 9, 40}},
      {"descending", {9, 8, 7, 7, 1}},
      {"ascending, then an earlier value", {1, 2, 3, 4, 2, 5, 1}},
      {"ascending, then a value not seen", {10, 20, 30, 15}},
      {"zero and the free marker in order", {0, 1, kFree, kFree}},
      {"the free marker out of order", {kFree, 3, kFree, 4}},
      {"many ascending, then many again", [] {
         std::vector<std::uint64_t> values;
         for (std::uint64_t round = 0; round < 2; ++round) {
           // Two rounds of 0, 7, ... 6993: the second round restarts at 0, out of order, after
           // 1000 values, so the table is built large and every value repeats; the expected count
           // is 1000.
           for (std::uint64_t v = 0; v < 1000; ++v) values.push_back(v * 7);
         }
         return values;
       }()},
  };
  DistinctSet reused;
  for (const auto& [name, values] : cases) {
    SCOPED_TRACE(name);
    DistinctSet fresh;
    reused.clear();
    for (const std::uint64_t v : values) {
      fresh.insert(v);
      reused.insert(v);
    }
    const std::size_t expected = std::set<std::uint64_t>(values.begin(), values.end()).size();
    EXPECT_EQ(fresh.size(), expected);
    EXPECT_EQ(reused.size(), expected);
  }
}

}  // namespace
