// korvel/profile/cycle_origin.h
//
// The common time axis of a report. Every tile's counter is read on one time
// base; the origin is the earliest start among the tiles' first samples, and
// every sample is placed at its offset, in cycles, after that origin.
//
// Example (a test compiles and runs it):
//
//   // tile 2 starts at counter 100, tile 3 at 120
//   std::uint32_t base = korvel_profile::cycle_origin(report);    // 100
//   korvel_profile::sample_offset(report.tiles[1].samples[0], base);  // 20
//   korvel_profile::profile_span(report, base);  // largest offset + duration
//
// Differences of counter readings are taken modulo 2^32, so a counter that
// wraps during the run still gives true elapsed cycles (below 2^32).
#ifndef KORVEL_PROFILE_CYCLE_ORIGIN_H_
#define KORVEL_PROFILE_CYCLE_ORIGIN_H_

#include <cstdint>

#include "korvel/package/profile_columns.h"
#include "korvel/package/profile_report.h"

namespace korvel_profile {

// The counter reading that stands for offset 0. Takes the first listed sample
// of every non-empty tile (not its smallest reading), reads each one's distance
// from the first of them as a signed 32-bit value, and moves back by the most
// negative distance: a tile starting up to 2^31 cycles earlier, even across a
// wrap, moves the origin back; exactly 2^31 counts as earlier. 0 when no tile
// has a sample.
std::uint32_t cycle_origin(const korvel_package::ProfileReport& report) noexcept;

// Cycles from `base` to the sample's start: (start_cycle - base) modulo 2^32,
// so 0 to 4294967295. A sample that starts before the origin gets the wrapped
// distance, close to 2^32.
constexpr std::uint64_t sample_offset(const korvel_package::CycleSample& sample,
                                      std::uint32_t base) noexcept {
  return static_cast<std::uint32_t>(sample.start_cycle - base);
}

// The largest end offset (sample_offset + duration, in 64 bits, so it may pass
// 2^32) of any sample of the report; 0 when the report has no sample.
std::uint64_t profile_span(const korvel_package::ProfileReport& report, std::uint32_t base) noexcept;

// The same three for a profile held as columns, with a sample given by its
// index (below sample_count(columns)).
std::uint32_t cycle_origin(const korvel_package::ProfileColumns& columns) noexcept;
constexpr std::uint64_t sample_offset(const korvel_package::ProfileColumns& columns, std::uint64_t sample,
                                      std::uint32_t base) noexcept {
  return static_cast<std::uint32_t>(columns.start_cycle[sample] - base);
}
std::uint64_t profile_span(const korvel_package::ProfileColumns& columns, std::uint32_t base) noexcept;

}  // namespace korvel_profile

#endif  // KORVEL_PROFILE_CYCLE_ORIGIN_H_
