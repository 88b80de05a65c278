#include "profile/internal/chunked_list.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <vector>

namespace {

using korvel_profile::internal::ChunkedList;

// Lengths on and around the chunk edges (8, 8 + 16, ...) and past the largest
// chunk, each pushed into a fresh list and into one list cleared and reused:
// the values must come back whole and in order, and back() must be the last.
TEST(ChunkedList, GivesBackWhatWasPushedAcrossChunkEdgesAndReuse) {
  const std::size_t lengths[] = {0, 1, 8, 9, 24, 25, 5000, 20000, 3, 20001};
  ChunkedList<std::uint64_t> reused;
  for (const std::size_t n : lengths) {
    SCOPED_TRACE(n);
    std::vector<std::uint64_t> expected(n);
    std::iota(expected.begin(), expected.end(), std::uint64_t{n} << 32);
    ChunkedList<std::uint64_t> fresh;
    reused.clear();
    for (const std::uint64_t v : expected) {
      fresh.push_back(v);
      reused.push_back(v);
    }
    for (ChunkedList<std::uint64_t>* list : {&fresh, &reused}) {
      EXPECT_EQ(list->size(), n);
      EXPECT_EQ(list->empty(), n == 0);
      std::vector<std::uint64_t> back;
      list->copy_to(back);
      EXPECT_EQ(back, expected);
      std::vector<std::uint64_t> visited;
      list->for_each_chunk([&](const std::uint64_t* values, std::uint32_t count) {
        visited.insert(visited.end(), values, values + count);
      });
      EXPECT_EQ(visited, expected);
      if (n > 0) {
        EXPECT_EQ(list->back(), expected.back());
        list->back() = 7;
        list->copy_to(back);
        EXPECT_EQ(back.back(), 7u);
      }
    }
  }
}

}  // namespace
