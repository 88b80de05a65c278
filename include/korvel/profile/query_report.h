// korvel/profile/query_report.h
//
// `query`, the query engine's entry function: one pass over a report answers a
// `Query` with a `QueryReport` of whole-report counts, ordered group summaries
// and the longest matched samples.
//
// Example:
//
//   korvel_profile::Query q;
//   q.sample_limit = 5;
//   korvel_profile::QueryReport r = korvel_profile::query(report, q);
//   // r.groups: one GroupSummary per kernel, most phase cycles first
//   // r.samples: the five longest samples
//
// Never fails: any report and any query give a well-formed report. The result
// owns all its texts and refers to neither argument.
#ifndef KORVEL_PROFILE_QUERY_REPORT_H_
#define KORVEL_PROFILE_QUERY_REPORT_H_

#include <cstdint>
#include <optional>
#include <vector>

#include "korvel/package/profile_report.h"
#include "korvel/profile/group_statistics.h"
#include "korvel/profile/query.h"
#include "korvel/profile/sample_listing.h"

namespace korvel_profile {

struct QueryReport {
  std::uint64_t clock_hz = 0;             // the report's clock
  std::uint64_t tile_count = 0;           // TileProfile entries, empty ones included
  std::uint64_t sample_count = 0;         // all samples of the report
  std::uint64_t matched_sample_count = 0; // samples the query selected
  std::uint64_t profile_span_cycles = 0;  // largest end offset of any sample
  double profile_span_ms = 0.0;           // 0.0 when clock_hz is 0
  std::optional<std::uint64_t> at_offset; // the query's, echoed
  std::vector<GroupSummary> groups;       // ordered by the query's sort_by, cut to its limit
  std::vector<SampleRecord> samples;      // the longest matched samples, longest first

  friend bool operator==(const QueryReport&, const QueryReport&) = default;
};

// Answers `q` over `report`. Tile count, sample count and span describe the
// whole report; the matched count, groups and samples the selected samples.
QueryReport query(const korvel_package::ProfileReport& report, const Query& q);

}  // namespace korvel_profile

#endif  // KORVEL_PROFILE_QUERY_REPORT_H_
