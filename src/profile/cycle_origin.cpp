/*
 * Finds the earliest first-sample cycle across tiles and measures how far past a base cycle the
 * latest sample ends. Both are offered for a ProfileReport and for ProfileColumns. The two origin
 * functions share origin_of and differ only in how they read a tile's first start. The latest end
 * is kept in 64 bits.
 */
#include "korvel/profile/cycle_origin.h"

#include <algorithm>

#include "korvel/profile/cycle_arithmetic.h"

namespace korvel_profile {
namespace {

// The origin from the first start of every tile that has a sample:
// first_start(t) gives tile t's, or nothing for an empty tile.
template <typename FirstStart>
std::uint32_t origin_of(std::size_t tile_count, FirstStart&& first_start) noexcept {
  bool found = false;
  std::uint32_t reference = 0;
  std::int32_t minimum_delta = 0;
  for (std::size_t t = 0; t < tile_count; ++t) {
    std::uint32_t start = 0;
    if (!first_start(t, start)) continue;
    if (!found) {
      found = true;
      reference = start;
      continue;
    }
    // The modular difference read as two's complement: negative means earlier.
    const auto delta = static_cast<std::int32_t>(start - reference);
    // Example: a reference of 4294967290 and a start of 5 give a delta of 11, so that tile counts
    // as later. A start of 4294967280 gives -10 and becomes the new minimum.
    minimum_delta = std::min(minimum_delta, delta);
  }
  // Because minimum_delta starts at 0, the reference itself remains a candidate. With no sampled
  // tile, the result is 0.
  return reference + static_cast<std::uint32_t>(minimum_delta);
}

}  // namespace

std::uint32_t cycle_origin(const korvel_package::ProfileReport& report) noexcept {
  return origin_of(report.tiles.size(), [&](std::size_t t, std::uint32_t& start) {
    if (report.tiles[t].samples.empty()) return false;
    start = report.tiles[t].samples.front().start_cycle;
    return true;
  });
}

std::uint32_t cycle_origin(const korvel_package::ProfileColumns& columns) noexcept {
  return origin_of(korvel_package::tile_count(columns), [&](std::size_t t, std::uint32_t& start) {
    const korvel_package::SampleRange range = korvel_package::tile_samples(columns, t);
    // An empty sample range means the tile has no first start and is skipped.
    if (range.first == range.last) return false;
    start = columns.start_cycle[range.first];
    return true;
  });
}

std::uint64_t profile_span(const korvel_package::ProfileReport& report, std::uint32_t base) noexcept {
  std::uint64_t span = 0;
  for (const korvel_package::TileProfile& tile : report.tiles) {
    for (const korvel_package::CycleSample& sample : tile.samples) {
      // The span is the largest sample end measured from base. A report without samples gives 0.
      span = std::max(span, sample_offset(sample, base) + duration(sample));
    }
  }
  return span;
}

std::uint64_t profile_span(const korvel_package::ProfileColumns& columns, std::uint32_t base) noexcept {
  std::uint64_t span = 0;
  const std::size_t n = korvel_package::sample_count(columns);
  for (std::size_t s = 0; s < n; ++s) span = std::max(span, sample_offset(columns, s, base) + duration(columns, s));
  return span;
}

}  // namespace korvel_profile
