#include "korvel/profile/profile_warnings.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "korvel/profile/cycle_arithmetic.h"
#include "profile/internal/flat_hash.h"

namespace korvel_profile {
namespace {

using korvel_package::CycleSample;
using korvel_package::TileProfile;

// Past this span a forward distance between two counter readings cannot be
// told from a backward one.
constexpr std::int64_t kPlaceableCycles = std::int64_t{1} << 31;

std::string tile_name(std::uint32_t physical_tile, std::size_t index) {
  return "tile " + std::to_string(physical_tile) + " (tiles[" + std::to_string(index) + "])";
}

// Where findings go (EveryWarning or FirstWarnings): `wants(kind)` is asked
// once per finding, and only a finding it wants is put into words for `add`.

// Every finding, in full.
struct EveryWarning {
  std::vector<ProfileWarning> warnings;
  bool wants(ProfileWarningKind) { return true; }
  void add(ProfileWarning warning) { warnings.push_back(std::move(warning)); }
};

// Counts of every kind, and the first few findings of each in full.
struct FirstWarnings {
  std::size_t kept_per_kind;
  ProfileWarningSummary summary;
  bool wants(ProfileWarningKind kind) { return ++summary.counts[static_cast<std::size_t>(kind)] <= kept_per_kind; }
  void add(ProfileWarning warning) { summary.first.push_back(std::move(warning)); }
};

// The sample warnings of one tile entry, whose `count` samples have the
// counter readings start_of(i) and end_of(i).
template <typename StartOf, typename EndOf, typename Sink>
void check_samples(std::uint32_t physical_tile, std::size_t tile_index, std::size_t count, StartOf&& start_of,
                   EndOf&& end_of, Sink& sink) {
  if (count == 0) return;
  bool warned_order = false;
  bool warned_span = false;
  // Positions relative to the first sample's start.
  std::int64_t position = 0;
  std::int64_t earliest = 0;
  std::int64_t latest_end = 0;
  std::uint32_t previous_start = start_of(0);
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint32_t start = start_of(i);
    if (i > 0) {
      const auto step = static_cast<std::int32_t>(start - previous_start);
      if (step < 0 && !warned_order) {
        warned_order = true;
        if (sink.wants(ProfileWarningKind::SamplesOutOfOrder)) {
          sink.add({ProfileWarningKind::SamplesOutOfOrder, physical_tile, tile_index, 0, i,
                    tile_name(physical_tile, tile_index) + ": samples[" + std::to_string(i) + "] starts " +
                        std::to_string(-std::int64_t{step}) + " cycles before samples[" + std::to_string(i - 1) +
                        "] by the counter; the run is longer than the 32-bit cycle counter can place, "
                        "so later samples may get earlier offsets"});
        }
      }
      position += step;
    }
    previous_start = start;
    earliest = std::min(earliest, position);
    latest_end = std::max(latest_end, position + std::int64_t{static_cast<std::uint32_t>(end_of(i) - start)});
    if (latest_end - earliest > kPlaceableCycles && !warned_span) {
      warned_span = true;
      if (sink.wants(ProfileWarningKind::RunBeyondCounter)) {
        sink.add({ProfileWarningKind::RunBeyondCounter, physical_tile, tile_index, 0, i,
                  tile_name(physical_tile, tile_index) + ": samples[" + std::to_string(i) +
                      "] makes the tile's run " + std::to_string(latest_end - earliest) +
                      " cycles long, more than the 2147483648 the 32-bit cycle counter can place; "
                      "later samples may get earlier offsets"});
      }
    }
    if (warned_order && warned_span) return;  // nothing more to find in this tile
  }
}

// The warnings of `tile_count` tile entries: physical(t) gives an entry's
// tile number and check(t) its sample warnings, into `sink`.
template <typename Physical, typename Check, typename Sink>
void warnings_of(std::size_t tile_count, Physical&& physical, Check&& check, Sink& sink) {
  constexpr std::uint32_t kAbsent = internal::IndexMap<std::uint64_t>::kAbsent;
  // Physical tile -> first position. Tile numbers are mostly 0 to N - 1: then
  // a plain array indexed by number takes 4 bytes a tile where a hash table
  // would take 50 to 100, which counts for a profile of millions of empty tiles.
  std::uint32_t highest = 0;
  for (std::size_t t = 0; t < tile_count; ++t) highest = std::max(highest, physical(t));
  const bool dense = highest < 2 * tile_count + 4096;
  std::vector<std::uint32_t> first_by_number(dense ? std::size_t{highest} + 1 : 0, kAbsent);
  internal::IndexMap<std::uint64_t> first_entry;
  for (std::size_t t = 0; t < tile_count; ++t) {
    const std::uint32_t tile = physical(t);
    const std::uint64_t hash = dense ? 0 : internal::mix64(tile);
    const std::uint32_t first = dense ? first_by_number[tile] : first_entry.find(tile, hash);
    if (first != kAbsent) {
      if (sink.wants(ProfileWarningKind::RepeatedPhysicalTile)) {
        sink.add({ProfileWarningKind::RepeatedPhysicalTile, tile, t, first, 0,
                  "tiles[" + std::to_string(first) + "] and tiles[" + std::to_string(t) +
                      "] have the same physical_tile " + std::to_string(tile) + "; groups count it as one tile"});
      }
    } else if (t < kAbsent) {
      if (dense) {
        first_by_number[tile] = static_cast<std::uint32_t>(t);
      } else {
        first_entry.insert(tile, hash, static_cast<std::uint32_t>(t));
      }
    }
    check(t);
  }
}

// Whether a tile's samples are sure to give no sample warning: each starts
// no earlier than the one before, and each ends within the placeable span
// of the first one's start. Then no position passes that span either (the
// first that would lies within 2^32 of the start, where its distance is
// exact), so check_samples finds nothing. A loop without branches: a few
// times faster than check_samples, which most tiles then skip.
bool plainly_in_order(const std::uint32_t* start, const std::uint32_t* end, std::size_t count) {
  if (count == 0) return true;
  const std::uint32_t first = start[0];
  std::uint32_t backward = 0;
  std::uint64_t furthest = std::uint32_t(end[0] - first);
  for (std::size_t i = 1; i < count; ++i) {
    backward |= start[i] - start[i - 1];
    furthest = std::max(furthest, std::uint64_t{start[i] - first} + std::uint32_t(end[i] - start[i]));
  }
  return (backward >> 31) == 0 && furthest <= static_cast<std::uint64_t>(kPlaceableCycles);
}

template <typename Sink>
void column_warnings(const korvel_package::ProfileColumns& columns, Sink& sink) {
  warnings_of(
      korvel_package::tile_count(columns), [&](std::size_t t) { return columns.physical_tile[t]; },
      [&](std::size_t t) {
        const korvel_package::SampleRange range = korvel_package::tile_samples(columns, t);
        const std::uint32_t* start = columns.start_cycle.data() + range.first;
        const std::uint32_t* end = columns.end_cycle.data() + range.first;
        const auto count = static_cast<std::size_t>(range.last - range.first);
        if (plainly_in_order(start, end, count)) return;
        check_samples(
            columns.physical_tile[t], t, static_cast<std::size_t>(range.last - range.first),
            [&](std::size_t i) { return start[i]; }, [&](std::size_t i) { return end[i]; }, sink);
      },
      sink);
}

}  // namespace

std::vector<ProfileWarning> profile_warnings(const korvel_package::ProfileReport& report) {
  EveryWarning every;
  warnings_of(
      report.tiles.size(), [&](std::size_t t) { return report.tiles[t].physical_tile; },
      [&](std::size_t t) {
        const TileProfile& tile = report.tiles[t];
        const CycleSample* samples = tile.samples.data();
        check_samples(
            tile.physical_tile, t, tile.samples.size(), [&](std::size_t i) { return samples[i].start_cycle; },
            [&](std::size_t i) { return samples[i].end_cycle; }, every);
      },
      every);
  return std::move(every.warnings);
}

std::vector<ProfileWarning> profile_warnings(const korvel_package::ProfileColumns& columns) {
  EveryWarning every;
  column_warnings(columns, every);
  return std::move(every.warnings);
}

ProfileWarningSummary summarize_profile_warnings(const korvel_package::ProfileColumns& columns,
                                                 std::size_t kept_per_kind) {
  FirstWarnings first{kept_per_kind, {}};
  column_warnings(columns, first);
  return std::move(first.summary);
}

}  // namespace korvel_profile
