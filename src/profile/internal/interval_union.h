// profile/internal/interval_union.h
//
// Internal to korvel (target korvel_internal, not installed). korvel's one
// union-of-intervals routine, behind union_length and the groups' phase_cycles.
#ifndef KORVEL_PROFILE_INTERNAL_INTERVAL_UNION_H_
#define KORVEL_PROFILE_INTERNAL_INTERVAL_UNION_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace korvel_profile::internal {

// Number of offsets covered by at least one of `count` intervals ordered by
// start; interval i is [start_of(i), end_of(i)). Overlapping and touching
// intervals join. 0 for none.
template <typename StartOf, typename EndOf>
std::uint64_t union_of_sorted(std::size_t count, StartOf&& start_of, EndOf&& end_of) {
  if (count == 0) return 0;
  std::uint64_t total = 0;
  std::uint64_t run_start = start_of(0);
  std::uint64_t run_end = end_of(0);
  for (std::size_t i = 1; i < count; ++i) {
    const std::uint64_t start = start_of(i);
    const std::uint64_t end = end_of(i);
    if (start <= run_end) {
      run_end = std::max(run_end, end);
    } else {
      total += run_end - run_start;
      run_start = start;
      run_end = end;
    }
  }
  // Closed runs lie before the current one, so total <= run_start: no underflow.
  return (total + run_end) - run_start;
}

}  // namespace korvel_profile::internal

#endif  // KORVEL_PROFILE_INTERNAL_INTERVAL_UNION_H_
