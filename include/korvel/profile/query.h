// korvel/profile/query.h
//
// The query request: which samples of a report to select, how to group and
// order them, how many groups and individual samples to return. Start from the
// default `Query` and change the fields you need.
//
// Example:
//
//   korvel_profile::Query q;                 // every sample, by kernel, by phase cycles
//   q.kind = korvel_profile::StepKind::Compute;
//   q.group_by = korvel_profile::GroupBy::Tile;
//   q.sample_limit = 10;                     // also list the ten longest samples
//
// No field is validated and no combination is an error: a filter nothing
// satisfies selects nothing, and `limit` 0 keeps no group.
#ifndef KORVEL_PROFILE_QUERY_H_
#define KORVEL_PROFILE_QUERY_H_

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/package/profile_report.h"

namespace korvel_profile {

// What the selected samples are grouped by. Declaration order is the numeric value.
enum class GroupBy : std::uint8_t {
  Kind,      // "exchange", "compute", "synchronization", "idle"
  Kernel,    // the kernel; "(no kernel)" for the empty kernel
  Operation, // the operation text
  Phase,     // "phase {phase}/{epoch}"
  Tile,      // "tile {physical_tile}"
  Metadata,  // the first value of metadata `metadata_key`; "(missing)" without one
};

// Order of the groups: numeric keys larger first, `Name` ascending by bytes.
// Ties go to the smaller first offset, then the smaller name.
enum class SortBy : std::uint8_t { PhaseCycles, WorkCycles, MaximumCycles, Samples, Name };

// The query engine's step kinds; the same values as korvel_package::ProfileStepKind.
enum class StepKind : std::uint8_t { Exchange, Compute, Synchronization, Idle };

// One condition on a step's metadata: some entry is named `name` and, when
// `value` is present, carries exactly that value. Byte-for-byte comparisons.
struct MetadataFilter {
  std::string name;
  std::optional<std::string> value;

  friend bool operator==(const MetadataFilter&, const MetadataFilter&) = default;
};

struct Query {
  GroupBy group_by = GroupBy::Kernel;
  SortBy sort_by = SortBy::PhaseCycles;
  std::optional<StepKind> kind;                   // only samples of this kind
  std::optional<std::string> kernel;              // only this kernel, exactly ("" = no kernel)
  std::optional<std::string> operation_contains;  // only operations containing this text
  std::set<std::uint32_t> tiles;                  // only these physical tiles; empty = all
  std::set<std::uint32_t> phases;                 // only these phases, any epoch; empty = all
  std::vector<MetadataFilter> metadata;           // every filter must match
  std::optional<std::string> metadata_key;        // for GroupBy::Metadata; absent = ""
  // Only samples running at this offset (cycles after the common origin):
  // offset <= at_offset < offset + duration. Echoed in the report.
  std::optional<std::uint64_t> at_offset;
  std::optional<std::uint64_t> limit;  // keep at most this many groups; absent = all
  std::uint64_t sample_limit = 0;      // list this many longest samples; 0 = none

  friend bool operator==(const Query&, const Query&) = default;
};

// The StepKind of the sample's step kind.
constexpr StepKind kind_of(const korvel_package::CycleSample& sample) noexcept {
  return static_cast<StepKind>(sample.step.kind);
}

// The lower-case word of a kind: "exchange", "compute", "synchronization", "idle".
constexpr std::string_view kind_word(StepKind kind) noexcept {
  switch (kind) {
    case StepKind::Exchange: return "exchange";
    case StepKind::Compute: return "compute";
    case StepKind::Synchronization: return "synchronization";
    case StepKind::Idle: return "idle";
  }
  return "exchange";  // unreachable for valid enumerators
}

// kind_word(kind_of(sample)); a constant of the library, copy it to keep it.
constexpr std::string_view kind_name(const korvel_package::CycleSample& sample) noexcept {
  return kind_word(kind_of(sample));
}

}  // namespace korvel_profile

#endif  // KORVEL_PROFILE_QUERY_H_
