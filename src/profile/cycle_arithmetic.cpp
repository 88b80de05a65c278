/*
 * Computes how many cycles a set of possibly overlapping intervals covers, counting each cycle
 * only once.
 */
#include "korvel/profile/cycle_arithmetic.h"

#include <algorithm>
#include <vector>

#include "profile/internal/interval_union.h"

namespace korvel_profile {

std::uint64_t union_length(std::span<const Interval> intervals) {
  if (intervals.empty()) return 0;
  std::vector<Interval> sorted(intervals.begin(), intervals.end());
  // Orders the copy by start, with ties broken by end, so the intervals reach union_of_sorted in
  // ascending order.
  std::sort(sorted.begin(), sorted.end(), [](const Interval& a, const Interval& b) {
    return a.start != b.start ? a.start < b.start : a.end < b.end;
  });
  return internal::union_of_sorted(
      sorted.size(), [&](std::size_t i) { return sorted[i].start; }, [&](std::size_t i) { return sorted[i].end; });
}

}  // namespace korvel_profile
