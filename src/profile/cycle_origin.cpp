#include "korvel/profile/cycle_origin.h"

#include <algorithm>

#include "korvel/profile/cycle_arithmetic.h"

namespace korvel_profile {

std::uint32_t cycle_origin(const korvel_package::ProfileReport& report) noexcept {
  bool found = false;
  std::uint32_t reference = 0;
  std::int32_t minimum_delta = 0;
  for (const korvel_package::TileProfile& tile : report.tiles) {
    if (tile.samples.empty()) continue;
    const std::uint32_t start = tile.samples.front().start_cycle;
    if (!found) {
      found = true;
      reference = start;
      continue;
    }
    // The modular difference read as two's complement: negative means earlier.
    const auto delta = static_cast<std::int32_t>(start - reference);
    minimum_delta = std::min(minimum_delta, delta);
  }
  return reference + static_cast<std::uint32_t>(minimum_delta);
}

std::uint64_t profile_span(const korvel_package::ProfileReport& report, std::uint32_t base) noexcept {
  std::uint64_t span = 0;
  for (const korvel_package::TileProfile& tile : report.tiles) {
    for (const korvel_package::CycleSample& sample : tile.samples) {
      span = std::max(span, sample_offset(sample, base) + duration(sample));
    }
  }
  return span;
}

}  // namespace korvel_profile
