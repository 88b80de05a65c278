// korvel/profile/query.h
//
// The query: `Query` says which samples of a report to select, how to group
// and order them and how many groups and individual samples to return;
// `query` answers it in one pass with a `QueryReport` of whole-report counts,
// ordered group summaries and the longest matched samples.
//
// Example (a test compiles and runs it):
//
//   korvel_profile::Query q;                 // every sample, by kernel, by phase cycles
//   q.kind = korvel_profile::StepKind::Compute;
//   q.group_by = korvel_profile::GroupBy::Tile;
//   q.sample_limit = 10;                     // also list the ten longest samples
//   korvel_profile::QueryReport r = korvel_profile::query(report, q);
//   // r.groups: one GroupSummary per tile, most phase cycles first
//   // r.samples: the ten longest compute samples
//
// No field is validated and no combination is an error: a filter nothing
// satisfies selects nothing, and `limit` 0 keeps no group. `query` never
// fails (memory running out throws std::bad_alloc, see korvel/package/result.h);
// its result owns all its texts and refers to neither argument.
// The words that name these settings in query files and on the command line
// are in korvel/profile/query_words.h, the query file format in
// korvel/profile/query_file.h.
#ifndef KORVEL_PROFILE_QUERY_H_
#define KORVEL_PROFILE_QUERY_H_

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/package/profile_columns.h"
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
// Ties go to the smaller first offset, then the smaller name. Declaration
// order is the numeric value; the last three order by a GroupSummary figure
// of the same name (mean_cycles, p50_cycles, p95_cycles).
enum class SortBy : std::uint8_t { PhaseCycles, WorkCycles, MaximumCycles, Samples, Name, MeanCycles, P50Cycles, P95Cycles };

// The query engine's step kinds: the report model's own enumeration under the
// engine's name, so both keep one list of values (Exchange 0, Compute 1,
// Synchronization 2, Idle 3).
using StepKind = korvel_package::ProfileStepKind;

// One condition on a step's metadata: some entry is named `name` and, when
// `value` is present, carries exactly that value. Byte-for-byte comparisons.
struct MetadataFilter {
  std::string name;
  std::optional<std::string> value;

  friend bool operator==(const MetadataFilter&, const MetadataFilter&) = default;
};

// A query request. Every field's default selects, groups or keeps everything:
// the default Query groups all samples by kernel, ordered by phase cycles.
struct Query {
  GroupBy group_by = GroupBy::Kernel;
  SortBy sort_by = SortBy::PhaseCycles;
  std::optional<StepKind> kind;                   // only samples of this kind
  // Only samples of one of these kinds (or of `kind`, when both are set);
  // empty = no condition. Query files and Python keep several kinds here.
  std::set<StepKind> kinds;
  std::optional<std::string> kernel;              // only this kernel, exactly ("" = no kernel)
  std::optional<std::string> operation_contains;  // only operations containing this text
  std::set<std::uint32_t> tiles;                  // only these physical tiles; empty = all
  std::set<std::uint32_t> phases;                 // only these phases, any epoch; empty = all
  std::vector<MetadataFilter> metadata;           // every filter must match
  std::optional<std::string> metadata_key;        // for GroupBy::Metadata; absent = ""
  // Only samples running at this offset (cycles after the common origin):
  // offset <= at_offset < offset + duration. Echoed in the report.
  std::optional<std::uint64_t> at_offset;
  // Only samples overlapping the range [from_offset, to_offset), in cycles
  // after the common origin: [offset, offset + duration) shares a cycle with
  // it (the end saturating as for at_offset), so a sample of 0 cycles never
  // does. An absent end leaves that side open. A range whose from_offset is
  // at or past its to_offset holds no cycle and selects nothing (the query
  // file reader refuses from_offset > to_offset). Both echoed in the report.
  std::optional<std::uint64_t> from_offset;
  std::optional<std::uint64_t> to_offset;
  std::optional<std::uint64_t> limit;  // keep at most this many groups; absent = all
  std::uint64_t sample_limit = 0;      // list this many longest samples; 0 = none

  friend bool operator==(const Query&, const Query&) = default;
};

// The sample's kind as the query engine reads it.
constexpr StepKind kind_of(const korvel_package::CycleSample& sample) noexcept { return sample.step.kind; }

// A metadata entry copied into a SampleRecord, in the step's order.
struct MetadataEntry {
  std::string name;
  std::string value;

  friend bool operator==(const MetadataEntry&, const MetadataEntry&) = default;
};

// One of the longest matched samples, as listed in a QueryReport; owns all
// its data and refers to nothing in the report it came from.
struct SampleRecord {
  std::uint32_t physical_tile = 0;
  std::uint64_t offset = 0;    // cycles after the report's common origin
  std::uint32_t duration = 0;  // cycles
  std::uint32_t phase = 0;
  std::uint32_t epoch = 0;
  std::string kind;       // "exchange", "compute", "synchronization" or "idle"
  std::string operation;
  std::string kernel;     // empty when the step runs no kernel
  std::vector<MetadataEntry> metadata;  // all of the step's entries, in its order

  friend bool operator==(const SampleRecord&, const SampleRecord&) = default;
};

// The reported statistics of one group. Cycles are offsets from the report's
// common cycle origin or durations; see each field.
struct GroupSummary {
  std::string name;
  std::map<std::string, std::string> dimensions;  // e.g. {"epoch": "0", "phase": "3"}
  std::uint64_t sample_count = 0;
  std::uint64_t tile_count = 0;   // distinct physical tiles
  std::uint64_t phase_count = 0;  // distinct (phase, epoch) pairs
  std::uint64_t phase_cycles = 0; // length of the union of the samples' intervals
  double phase_ms = 0.0;          // phase_cycles in milliseconds; 0.0 at clock 0
  std::uint64_t work_cycles = 0;  // sum of the durations
  double average_active_tiles = 0.0;  // work_cycles / phase_cycles; 0 when phase_cycles is 0
  double mean_cycles = 0.0;           // work_cycles / sample_count
  std::uint32_t p50_cycles = 0;       // percentiles take index floor((n - 1) * p / 100)
  std::uint32_t p95_cycles = 0;       // of the ascending durations
  std::uint32_t maximum_cycles = 0;
  std::uint64_t first_offset = 0;  // earliest start offset
  std::uint64_t last_offset = 0;   // latest end offset (offset + duration)

  friend bool operator==(const GroupSummary&, const GroupSummary&) = default;
};

// The answer to a Query: counts and span of the whole report, then the
// selected samples' groups (ordered and cut) and longest samples.
struct QueryReport {
  std::uint64_t clock_hz = 0;             // the report's clock
  std::uint64_t tile_count = 0;           // TileProfile entries, empty ones included
  std::uint64_t sample_count = 0;         // all samples of the report
  std::uint64_t matched_sample_count = 0; // samples the query selected
  std::uint64_t profile_span_cycles = 0;  // largest end offset of any sample
  double profile_span_ms = 0.0;           // 0.0 when clock_hz is 0
  std::optional<std::uint64_t> at_offset; // the query's, echoed
  std::optional<std::uint64_t> from_offset;  // the query's, echoed
  std::optional<std::uint64_t> to_offset;    // the query's, echoed
  std::vector<GroupSummary> groups;       // ordered by the query's sort_by, cut to its limit
  std::vector<SampleRecord> samples;      // the longest matched samples, longest first;
                                          // ties: smaller tile, then smaller offset

  friend bool operator==(const QueryReport&, const QueryReport&) = default;
};

// Answers `q` over `report`. Tile count, sample count and span describe the
// whole report; the matched count, groups and samples the selected samples.
QueryReport query(const korvel_package::ProfileReport& report, const Query& q);

// The same answer for a profile held as columns: query(to_columns(report), q)
// == query(report, q), which is how the records are answered. Texts are
// compared as dictionary ids, so a filter text the profile never uses selects
// nothing without looking at a sample. Linear in the samples, plus the
// groups' order (n log n in the groups, or the limit).
QueryReport query(const korvel_package::ProfileColumns& columns, const Query& q);

// The same answer, and in `group_count` how many groups the matched samples
// formed before the limit cut them, for a table that says how many it hides.
QueryReport query(const korvel_package::ProfileColumns& columns, const Query& q, std::uint64_t& group_count);

}  // namespace korvel_profile

#endif  // KORVEL_PROFILE_QUERY_H_
