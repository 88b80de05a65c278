// korvel/profile/group_key.h
//
// Which group a selected sample belongs to, and the dimensions that group
// reports. Samples whose names are equal byte for byte form one group.
//
// Example (a test compiles and runs it):
//
//   korvel_profile::Query q;
//   q.group_by = korvel_profile::GroupBy::Phase;
//   auto key = korvel_profile::group_key(q, 7, sample);  // a phase 3 step of epoch 0
//   // key.name == "phase 3/0", key.dimensions == {{"epoch", "0"}, {"phase", "3"}}
//
// Names per grouping: Kind "exchange" etc.; Kernel the kernel, "(no kernel)"
// for the empty one; Operation the operation; Phase "phase {phase}/{epoch}";
// Tile "tile {tile}"; Metadata the value of the first entry named
// metadata_key (absent = ""), "(missing)" without one. Numbers are plain
// decimal. Dimensions are empty for Kind, Kernel and Operation.
#ifndef KORVEL_PROFILE_GROUP_KEY_H_
#define KORVEL_PROFILE_GROUP_KEY_H_

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "korvel/package/profile_report.h"
#include "korvel/profile/query.h"

namespace korvel_profile {

inline constexpr std::string_view kNoKernelName = "(no kernel)";
inline constexpr std::string_view kMissingMetadataValue = "(missing)";

// A group's name and its dimensions, e.g. {"physicalTile": "7"} for "tile 7".
struct GroupKey {
  std::string name;
  std::map<std::string, std::string> dimensions;

  friend bool operator==(const GroupKey&, const GroupKey&) = default;
};

// The group of the sample held by physical tile `tile` under q.group_by. Reads
// only group_by and metadata_key of the query. Never fails; a name may be empty
// (an empty operation or metadata value).
GroupKey group_key(const Query& q, std::uint32_t tile, const korvel_package::CycleSample& sample);

// The value of the step's first metadata entry named `key`, or "(missing)".
// Views into the step or a library constant.
constexpr std::string_view metadata_value(const korvel_package::ProfileStep& step,
                                          std::string_view key) noexcept {
  for (const korvel_package::ProfileMetadata& entry : step.metadata) {
    if (entry.name == key) return entry.value;
  }
  return kMissingMetadataValue;
}

}  // namespace korvel_profile

#endif  // KORVEL_PROFILE_GROUP_KEY_H_
