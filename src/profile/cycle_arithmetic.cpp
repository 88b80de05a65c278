#include "korvel/profile/cycle_arithmetic.h"

#include <algorithm>
#include <vector>

namespace korvel_profile {

std::uint64_t union_length(std::span<const Interval> intervals) {
  if (intervals.empty()) return 0;
  std::vector<Interval> sorted(intervals.begin(), intervals.end());
  std::sort(sorted.begin(), sorted.end(), [](const Interval& a, const Interval& b) {
    return a.start != b.start ? a.start < b.start : a.end < b.end;
  });
  std::uint64_t total = 0;
  std::uint64_t run_start = sorted.front().start;
  std::uint64_t run_end = sorted.front().end;
  for (std::size_t i = 1; i < sorted.size(); ++i) {
    if (sorted[i].start <= run_end) {
      run_end = std::max(run_end, sorted[i].end);
    } else {
      total += run_end - run_start;
      run_start = sorted[i].start;
      run_end = sorted[i].end;
    }
  }
  // Closed runs lie before the current one, so total <= run_start: no underflow.
  return (total + run_end) - run_start;
}

}  // namespace korvel_profile
