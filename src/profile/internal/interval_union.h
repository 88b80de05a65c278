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

// The union of intervals fed in order of start, as it grows: closed runs
// total `covered`, the open one is [run_start, run_end). Overlapping and
// touching intervals join.
struct RunningUnion {
  std::uint64_t covered = 0;
  std::uint64_t run_start = 0;
  std::uint64_t run_end = 0;
  bool any = false;

  void add(std::uint64_t start, std::uint64_t end) noexcept {
    if (any && start <= run_end) {
      run_end = std::max(run_end, end);
      return;
    }
    if (any) covered += run_end - run_start;
    run_start = start;
    run_end = end;
    any = true;
  }

  // Closed runs lie before the open one, so covered <= run_start: no underflow.
  std::uint64_t length() const noexcept { return (covered + run_end) - run_start; }
};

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
