// korvel/profile/query_diff.h
//
// Comparing two runs: the groups of one `Query` answered over a base report
// and a new report, matched by name and dimensions, with the change of every
// figure from base to new.
//
// Example (a test compiles and runs it):
//
//   korvel_profile::Query q;                  // by kernel, by phase cycles
//   q.limit = 10;
//   korvel_profile::QueryComparison c = korvel_profile::compare_profiles(before, after, q);
//   // c.groups: the ten kernels whose phase cycles changed most, a kernel that
//   // ran only before or only after included
//   // c.groups[0].change.relative_p50_cycles: e.g. 0.5 when its median grew by half
//
// Never fails. Like `query`, the results own all their texts and refer to
// neither argument; nothing starts a thread.
#ifndef KORVEL_PROFILE_QUERY_DIFF_H_
#define KORVEL_PROFILE_QUERY_DIFF_H_

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/package/profile_columns.h"
#include "korvel/package/profile_report.h"
#include "korvel/profile/group_order.h"
#include "korvel/profile/query.h"
#include "korvel/profile/query_report.h"

namespace korvel_profile {

// On which side of the comparison a group has samples. Declaration order is
// the numeric value.
enum class GroupStatus : std::uint8_t {
  Both,      // "both"
  OnlyBase,  // "only_base": the group vanished
  OnlyNew,   // "only_new": the group appeared
};

// "both", "only_base" or "only_new".
std::string_view status_word(GroupStatus status) noexcept;

// New minus base for every numeric figure of a GroupSummary, in the same
// units. A side where the group is absent counts as a group of all-zero
// figures, so a vanished group's change is minus its base figures and an
// appeared group's change is its new figures. Integer changes are exact for
// figures below 2^63 and saturate beyond.
struct GroupChange {
  std::int64_t sample_count = 0;
  std::int64_t tile_count = 0;
  std::int64_t phase_count = 0;
  std::int64_t phase_cycles = 0;
  double phase_ms = 0.0;  // each side at its own clock
  std::int64_t work_cycles = 0;
  double average_active_tiles = 0.0;
  double mean_cycles = 0.0;
  std::int64_t p50_cycles = 0;
  std::int64_t p95_cycles = 0;
  std::int64_t maximum_cycles = 0;
  std::int64_t first_offset = 0;
  std::int64_t last_offset = 0;
  // (new - base) / base, as a fraction (0.5 is half as much again); absent
  // where the base figure is 0, which includes every appeared group. A
  // vanished group has -1.
  std::optional<double> relative_phase_cycles;
  std::optional<double> relative_work_cycles;
  std::optional<double> relative_p50_cycles;
  std::optional<double> relative_p95_cycles;

  friend bool operator==(const GroupChange&, const GroupChange&) = default;
};

// One group of the comparison.
struct GroupComparison {
  std::string name;
  std::map<std::string, std::string> dimensions;
  GroupStatus status = GroupStatus::Both;
  std::optional<GroupSummary> base_group;  // absent when status is OnlyNew
  std::optional<GroupSummary> new_group;   // absent when status is OnlyBase
  GroupChange change;

  friend bool operator==(const GroupComparison&, const GroupComparison&) = default;
};

// The whole-report figures of one side, as its QueryReport gives them.
struct ReportTotals {
  std::uint64_t clock_hz = 0;
  std::uint64_t tile_count = 0;
  std::uint64_t sample_count = 0;
  std::uint64_t matched_sample_count = 0;
  std::uint64_t profile_span_cycles = 0;
  double profile_span_ms = 0.0;

  friend bool operator==(const ReportTotals&, const ReportTotals&) = default;
};

struct QueryComparison {
  ReportTotals base_totals;
  ReportTotals new_totals;
  std::optional<std::uint64_t> at_offset;  // the query's, echoed
  // Largest absolute change of the query's sort_by figure first (for
  // SortBy::Name, by name alone); ties by name, then dimensions, both in
  // byte order. Cut to the query's limit after matching.
  std::vector<GroupComparison> groups;
  std::vector<SampleRecord> base_samples;  // the base's longest samples, at most sample_limit
  std::vector<SampleRecord> new_samples;   // the new report's, likewise

  friend bool operator==(const QueryComparison&, const QueryComparison&) = default;
};

// Compares two reports of the same query `q`, whose sort_by, limit and
// sample_limit it applies. Groups are matched by name and dimensions (a pair
// repeated on one side is matched in order). A group cut from a report by
// its limit counts as absent, so make both reports with `limit` absent;
// compare_profiles does.
QueryComparison compare_reports(const QueryReport& base_report, const QueryReport& new_report, const Query& q);

// Answers `q` without its limit over both profiles, one after the other, and
// compares the two reports; the limit then cuts the ordered comparison, so a
// group that vanished is kept if its change is among the largest.
QueryComparison compare_profiles(const korvel_package::ProfileReport& base_profile,
                                 const korvel_package::ProfileReport& new_profile, const Query& q);
QueryComparison compare_profiles(const korvel_package::ProfileColumns& base_profile,
                                 const korvel_package::ProfileColumns& new_profile, const Query& q);

}  // namespace korvel_profile

#endif  // KORVEL_PROFILE_QUERY_DIFF_H_
