#include "korvel/profile/profile_warnings.h"

#include <algorithm>
#include <string>

#include "korvel/profile/cycle_arithmetic.h"
#include "profile/internal/flat_hash.h"

namespace korvel_profile {
namespace {

using korvel_package::CycleSample;
using korvel_package::TileProfile;

// Past this span a forward distance between two counter readings cannot be
// told from a backward one.
constexpr std::int64_t kPlaceableCycles = std::int64_t{1} << 31;

std::string tile_name(const TileProfile& tile, std::size_t index) {
  return "tile " + std::to_string(tile.physical_tile) + " (tiles[" + std::to_string(index) + "])";
}

void check_samples(const TileProfile& tile, std::size_t tile_index, std::vector<ProfileWarning>& warnings) {
  const std::vector<CycleSample>& samples = tile.samples;
  if (samples.empty()) return;
  bool warned_order = false;
  bool warned_span = false;
  // Positions relative to the first sample's start.
  std::int64_t position = 0;
  std::int64_t earliest = 0;
  std::int64_t latest_end = 0;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    if (i > 0) {
      const auto step = static_cast<std::int32_t>(samples[i].start_cycle - samples[i - 1].start_cycle);
      if (step < 0 && !warned_order) {
        warned_order = true;
        warnings.push_back({ProfileWarningKind::SamplesOutOfOrder, tile.physical_tile, tile_index, 0, i,
                            tile_name(tile, tile_index) + ": samples[" + std::to_string(i) + "] starts " +
                                std::to_string(-std::int64_t{step}) + " cycles before samples[" +
                                std::to_string(i - 1) +
                                "] by the counter; the run is longer than the 32-bit cycle counter can place, "
                                "so later samples may get earlier offsets"});
      }
      position += step;
    }
    earliest = std::min(earliest, position);
    latest_end = std::max(latest_end, position + std::int64_t{duration(samples[i])});
    if (latest_end - earliest > kPlaceableCycles && !warned_span) {
      warned_span = true;
      warnings.push_back({ProfileWarningKind::RunBeyondCounter, tile.physical_tile, tile_index, 0, i,
                          tile_name(tile, tile_index) + ": samples[" + std::to_string(i) + "] makes the tile's run " +
                              std::to_string(latest_end - earliest) +
                              " cycles long, more than the 2147483648 the 32-bit cycle counter can place; "
                              "later samples may get earlier offsets"});
    }
  }
}

}  // namespace

std::vector<ProfileWarning> profile_warnings(const korvel_package::ProfileReport& report) {
  std::vector<ProfileWarning> warnings;
  internal::IndexMap<std::uint64_t> first_entry;  // physical tile -> first position
  for (std::size_t t = 0; t < report.tiles.size(); ++t) {
    const TileProfile& tile = report.tiles[t];
    const std::uint64_t hash = internal::mix64(tile.physical_tile);
    const std::uint32_t first = first_entry.find(tile.physical_tile, hash);
    if (first != internal::IndexMap<std::uint64_t>::kAbsent) {
      warnings.push_back({ProfileWarningKind::RepeatedPhysicalTile, tile.physical_tile, t, first, 0,
                          "tiles[" + std::to_string(first) + "] and tiles[" + std::to_string(t) +
                              "] have the same physical_tile " + std::to_string(tile.physical_tile) +
                              "; groups count it as one tile"});
    } else if (t < internal::IndexMap<std::uint64_t>::kAbsent) {
      first_entry.insert(tile.physical_tile, hash, static_cast<std::uint32_t>(t));
    }
    check_samples(tile, t, warnings);
  }
  return warnings;
}

}  // namespace korvel_profile
