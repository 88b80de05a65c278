// korvel/profile/cycle_arithmetic.h
//
// The arithmetic every reported figure goes through: sample lengths on the
// wrapping 32-bit counter, percentiles, the length of a union of intervals and
// the conversion of cycles to milliseconds.
//
// Example (a test compiles and runs it):
//
//   korvel_profile::duration(sample);              // start 4294967291, end 5 -> 10
//   korvel_profile::cycles_to_ms(300, 1'500'000'000);  // the double nearest 0.0002
#ifndef KORVEL_PROFILE_CYCLE_ARITHMETIC_H_
#define KORVEL_PROFILE_CYCLE_ARITHMETIC_H_

#include <cstddef>
#include <cstdint>
#include <span>

#include "korvel/package/profile_columns.h"
#include "korvel/package/profile_report.h"

namespace korvel_profile {

// The half-open range of offsets [start, end), in cycles; start <= end.
struct Interval {
  std::uint64_t start = 0;
  std::uint64_t end = 0;

  friend bool operator==(const Interval&, const Interval&) = default;
};

// Cycles from the sample's start to its end: (end_cycle - start_cycle) modulo
// 2^32, so a step during which the counter wrapped keeps its true length.
constexpr std::uint32_t duration(const korvel_package::CycleSample& sample) noexcept {
  return sample.end_cycle - sample.start_cycle;
}

// The same for sample `sample` of a profile held as columns (an index below
// sample_count(columns)).
constexpr std::uint32_t duration(const korvel_package::ProfileColumns& columns, std::uint64_t sample) noexcept {
  return columns.end_cycle[sample] - columns.start_cycle[sample];
}

// The value at index floor((n - 1) * percentage / 100) of an ascending list; no
// interpolation. 0 for an empty list. `percentage` must be at most 100; the
// order of `sorted` is not checked.
constexpr std::uint32_t percentile(std::span<const std::uint32_t> sorted,
                                   std::size_t percentage) noexcept {
  if (sorted.empty()) return 0;
  const std::uint64_t index = (static_cast<std::uint64_t>(sorted.size()) - 1) * percentage / 100;
  return sorted[static_cast<std::size_t>(index)];
}

// Number of offsets covered by at least one interval, in any order; intervals
// that overlap or merely touch join. 0 for no intervals. Ends must stay below
// 2^63. Allocates one copy of the input.
std::uint64_t union_length(std::span<const Interval> intervals);

// Milliseconds for `cycles` at `clock_hz`: (cycles * 1000.0) / clock_hz in
// doubles, multiplying first so the last bit is fixed. 0.0 when clock_hz is 0.
constexpr double cycles_to_ms(std::uint64_t cycles, std::uint64_t clock_hz) noexcept {
  if (clock_hz == 0) return 0.0;
  return static_cast<double>(cycles) * 1000.0 / static_cast<double>(clock_hz);
}

}  // namespace korvel_profile

#endif  // KORVEL_PROFILE_CYCLE_ARITHMETIC_H_
