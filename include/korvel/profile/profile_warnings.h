// korvel/profile/profile_warnings.h
//
// Odd but valid reports: a query answers them as it answers any report, but
// whoever reads its figures should know. Two tile entries with one physical
// tile number count as one tile in a group's tile count; a tile whose counter
// readings go backwards, or that runs longer than half the 32-bit counter's
// range, gets offsets that are right modulo 2^32 but may place later samples
// earlier.
//
// Example (a test compiles and runs it):
//
//   for (const auto& warning : korvel_profile::profile_warnings(report)) {
//     std::cerr << "warning: " << warning.message << '\n';
//   }
//   // warning: tiles[0] and tiles[3] have the same physical_tile 7
#ifndef KORVEL_PROFILE_PROFILE_WARNINGS_H_
#define KORVEL_PROFILE_PROFILE_WARNINGS_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "korvel/package/profile_columns.h"
#include "korvel/package/profile_report.h"

namespace korvel_profile {

enum class ProfileWarningKind : std::uint8_t {
  RepeatedPhysicalTile,  // a tile entry repeats an earlier entry's physical_tile
  SamplesOutOfOrder,     // a sample starts before the one listed before it, by the counter
  RunBeyondCounter,      // a tile's samples span more than 2^31 cycles
};

// One finding, with where it is and a one-line message (no newline) that says
// it in words.
struct ProfileWarning {
  ProfileWarningKind kind = ProfileWarningKind::RepeatedPhysicalTile;
  std::uint32_t physical_tile = 0;
  std::size_t tile_index = 0;        // position in report.tiles
  std::size_t other_tile_index = 0;  // RepeatedPhysicalTile: the first entry with that number
  std::size_t sample_index = 0;      // the sample kinds: position in the tile's samples
  std::string message;

  friend bool operator==(const ProfileWarning&, const ProfileWarning&) = default;
};

// The warnings of `report`, in report order: one per repeated tile entry, and
// per tile entry at most one of each sample kind, at the first sample that
// shows it. A sample out of order is one whose start lies 2^31 cycles or more
// ahead of the previous sample's start modulo 2^32, which reads as behind it.
// A tile's span runs from its earliest start to its latest end, placing each
// sample by its start's signed distance from the previous one. Changes none
// of the query's figures. Linear time; may throw std::bad_alloc like any
// container.
std::vector<ProfileWarning> profile_warnings(const korvel_package::ProfileReport& report);

// The same warnings for a profile held as columns.
std::vector<ProfileWarning> profile_warnings(const korvel_package::ProfileColumns& columns);

// The warnings told by kind, for whoever shows only a few: how many of each,
// and the first of each in full.
struct ProfileWarningSummary {
  std::array<std::size_t, 3> counts{};  // findings of each ProfileWarningKind
  // At most kept_per_kind findings of each kind, the first ones, in the order
  // profile_warnings gives them.
  std::vector<ProfileWarning> first;
};

// The summary of profile_warnings(columns), without the words of the
// findings it does not keep: a profile where every tile warns costs a count
// per finding, not a message. Linear time.
ProfileWarningSummary summarize_profile_warnings(const korvel_package::ProfileColumns& columns,
                                                 std::size_t kept_per_kind);

}  // namespace korvel_profile

#endif  // KORVEL_PROFILE_PROFILE_WARNINGS_H_
