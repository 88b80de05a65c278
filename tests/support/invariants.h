// What must hold for every query result, calibration database and profile
// document, whatever the input: shared by the property test, the corpus replay
// test and the fuzzers.
//
// Each check returns a description of the first violation it finds, or an
// empty text when everything holds. The query result is also compared with a
// reference answer computed the slow, obvious way (maps, sets and full sorts),
// so a figure corrupted by the engine's shortcuts shows up as a difference.
//
// Example:
//
//   std::string problem = korvel_test::engine_violation(reports, q, seed);
//   if (!problem.empty()) { std::fprintf(stderr, "%s\n", problem.c_str()); std::abort(); }
#ifndef KORVEL_TESTS_SUPPORT_INVARIANTS_H_
#define KORVEL_TESTS_SUPPORT_INVARIANTS_H_

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <numeric>
#include <optional>
#include <random>
#include <set>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "package/internal/strict_json.h"
#include "korvel/package/profile_file.h"
#include "korvel/package/profile_report.h"
#include "korvel/package/profile_columns.h"
#include "korvel/profile/calibration.h"
#include "korvel/profile/calibration_partial.h"
#include "korvel/profile/group_order.h"
#include "korvel/profile/profile_warnings.h"
#include "korvel/profile/query_diff.h"
#include "korvel/profile/timeline.h"
#include "korvel/profile/query.h"
#include "korvel/profile/query_report.h"

namespace korvel_test {

using korvel_package::CycleSample;
using korvel_package::ProfileReport;
using korvel_package::TileProfile;
using korvel_profile::CalibrationDatabase;
using korvel_profile::CalibrationKey;
using korvel_profile::CalibrationMeasurement;
using korvel_profile::CalibrationResult;
using korvel_profile::GroupBy;
using korvel_profile::GroupSummary;
using korvel_profile::Query;
using korvel_profile::QueryReport;
using korvel_profile::SampleRecord;
using korvel_profile::SortBy;

namespace invariants_detail {

// Collects the first failed condition with a message built from streamed values.
class Problem {
 public:
  // True once a note has been recorded; because note() returns early after that, only the earliest
  // failed check in call order is ever reported.
  bool found() const { return !text_.empty(); }
  const std::string& text() const { return text_; }

  // Streams every part into one message and keeps it only when nothing was noted before, so
  // callers can run all their checks in order and still get the first violation.
  template <typename... Parts>
  void note(const Parts&... parts) {
    if (found()) return;
    std::ostringstream out;
    // Seventeen significant digits make two doubles that compare unequal, such as phase_ms figures
    // differing in the last bit, also print differently.
    out.precision(17);
    (out << ... << parts);
    text_ = out.str();
  }

 private:
  // Empty means no violation has been noted.
  std::string text_;
};

// Quotes `text` on one line, writing control bytes, bytes 0x7f and above, the double quote and the
// backslash as \xHH; for example a tab becomes \x09 and a lead byte 0xc3 becomes \xc3.
inline std::string shown(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte >= 0x7f || c == '"' || c == '\\') {
      // The high nibble (byte >> 4) and low nibble (byte & 0xf) each pick one digit, so '"' (0x22)
      // is written as \x22.
      static constexpr char kHex[] = "0123456789abcdef";
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 0xf];
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// Byte order of texts, written out rather than trusting std::string's.
inline bool text_less(std::string_view a, std::string_view b) {
  // Bytes are compared as unsigned, so 0xc3 sorts after 'z'; when one text is a prefix of the
  // other, the shorter comes first ("ab" before "abc").
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    const auto x = static_cast<unsigned char>(a[i]);
    const auto y = static_cast<unsigned char>(b[i]);
    if (x != y) return x < y;
  }
  return a.size() < b.size();
}

// The difference is taken modulo 2^32 by the cast, so a sample whose counter passed zero still
// gets its length: start 0xffffff00 and end 0x10 give 0x110, that is 272 cycles.
inline std::uint32_t span_of(const CycleSample& sample) {
  return static_cast<std::uint32_t>(sample.end_cycle - sample.start_cycle);
}

// Offset 0: the earliest first start, tile distances read as signed 32-bit.
inline std::uint32_t reference_origin(const ProfileReport& report) {
  // The first tile with samples supplies the reference; each tile's first start is then read as a
  // signed distance from it, and the lowest distance moves the origin back.
  std::optional<std::uint32_t> reference;
  std::int64_t lowest = 0;
  for (const TileProfile& tile : report.tiles) {
    if (tile.samples.empty()) continue;
    const std::uint32_t start = tile.samples.front().start_cycle;
    if (!reference) reference = start;
    // Example: reference 100 and a tile starting at 50 give (50 - 100) mod 2^32 = 4294967246,
    // which is at least 2^31 and so becomes -50, making the origin 50.
    std::int64_t distance = static_cast<std::uint32_t>(start - *reference);
    if (distance >= (std::int64_t{1} << 31)) distance -= std::int64_t{1} << 32;
    lowest = std::min(lowest, distance);
  }
  // With no samples in any tile, offsets are measured from cycle 0.
  if (!reference) return 0;
  // `lowest` starts at 0, so the origin is never later than the reference; reference 0xfffffff0
  // and a tile starting at 0x10 give distance +32, and the origin stays 0xfffffff0.
  return static_cast<std::uint32_t>(static_cast<std::int64_t>(*reference) + lowest);
}

// Each filter that `q` sets must hold, and unset filters pass; `offset` and `length` place the
// sample on the profile's time axis.
inline bool reference_matches(const Query& q, std::uint32_t tile, const CycleSample& sample, std::uint64_t offset,
                              std::uint32_t length) {
  const auto& step = sample.step;
  // If either a single kind or a set of kinds is given, the step must equal the single kind or be
  // in the set.
  if ((q.kind || !q.kinds.empty()) && !(q.kind == step.kind || q.kinds.contains(step.kind))) return false;
  if (q.kernel && *q.kernel != step.kernel) return false;
  if (q.operation_contains && step.operation.find(*q.operation_contains) == std::string::npos) return false;
  if (!q.tiles.empty() && q.tiles.count(tile) == 0) return false;
  if (!q.phases.empty() && q.phases.count(step.phase) == 0) return false;
  // The sample covers [offset, offset + length), so a zero-length sample never matches an
  // at_offset query.
  if (q.at_offset && (*q.at_offset < offset || *q.at_offset >= offset + length)) return false;
  // The range [from, to): does some cycle of the sample lie in it?
  if (q.from_offset || q.to_offset) {
    // The sample is kept only if its interval overlaps [from, to); a missing bound widens to 0 or
    // UINT64_MAX. A sample over [10, 20) with from 20 gives from = to = 20 and is dropped, as is
    // any zero-length sample.
    const std::uint64_t from = std::max<std::uint64_t>(offset, q.from_offset.value_or(0));
    const std::uint64_t to = std::min<std::uint64_t>(offset + length, q.to_offset.value_or(UINT64_MAX));
    if (from >= to) return false;
  }
  // Filters combine with and: each needs some entry with the same name and, when the filter gives
  // a value, the same value.
  for (const auto& filter : q.metadata) {
    bool satisfied = false;
    for (const auto& entry : step.metadata) {
      satisfied = satisfied || (entry.name == filter.name && (!filter.value || entry.value == *filter.value));
    }
    if (!satisfied) return false;
  }
  return true;
}

// Lowercase names used both as Kind group names and as the kind of listed samples; a value outside
// the four cases falls through to "exchange".
inline std::string kind_text(korvel_package::ProfileStepKind kind) {
  switch (kind) {
    case korvel_package::ProfileStepKind::Exchange: return "exchange";
    case korvel_package::ProfileStepKind::Compute: return "compute";
    case korvel_package::ProfileStepKind::Synchronization: return "synchronization";
    case korvel_package::ProfileStepKind::Idle: return "idle";
  }
  return "exchange";
}

// Returns the group name and the dimensions reported with it; Kind, Kernel and Operation groups
// carry no dimensions.
inline std::pair<std::string, std::map<std::string, std::string>> reference_key(const Query& q, std::uint32_t tile,
                                                                              const CycleSample& sample) {
  const auto& step = sample.step;
  switch (q.group_by) {
    case GroupBy::Kind: return {kind_text(step.kind), {}};
    case GroupBy::Kernel: return {step.kernel.empty() ? "(no kernel)" : step.kernel, {}};
    case GroupBy::Operation: return {step.operation, {}};
    case GroupBy::Phase:
      // Phase 3 of epoch 1 makes the group "phase 3/1" with dimensions phase "3" and epoch "1".
      return {"phase " + std::to_string(step.phase) + "/" + std::to_string(step.epoch),
              {{"phase", std::to_string(step.phase)}, {"epoch", std::to_string(step.epoch)}}};
    case GroupBy::Tile: return {"tile " + std::to_string(tile), {{"physicalTile", std::to_string(tile)}}};
    case GroupBy::Metadata: break;
  }
  // For metadata grouping, the first entry named by the key decides the group; a step without it
  // joins "(missing)", and an unset key is looked up as the empty name.
  const std::string key = q.metadata_key.value_or("");
  std::string value = "(missing)";
  for (const auto& entry : step.metadata) {
    if (entry.name == key) {
      value = entry.value;
      break;
    }
  }
  return {value, {{"metadataKey", key}, {"metadataValue", value}}};
}

// Total cycles covered by the union of half-open intervals: after sorting by start, each interval
// adds only the part past covered_to. [0,10), [5,15) and [20,25) give 10 + 5 + 5 = 20.
inline std::uint64_t union_of(std::vector<std::pair<std::uint64_t, std::uint64_t>> intervals) {
  std::sort(intervals.begin(), intervals.end());
  std::uint64_t total = 0;
  std::uint64_t covered_to = 0;
  for (const auto& [start, end] : intervals) {
    const std::uint64_t from = std::max(start, covered_to);
    if (end > from) total += end - from;
    covered_to = std::max(covered_to, end);
  }
  return total;
}

// Cycles times 1000 over the clock; 2,000,000 cycles at 1,000,000,000 Hz give 2 ms, and a zero
// clock gives 0 instead of dividing by zero.
inline double milliseconds(std::uint64_t cycles, std::uint64_t clock_hz) {
  return clock_hz == 0 ? 0.0 : static_cast<double>(cycles) * 1000.0 / static_cast<double>(clock_hz);
}

// Strict order for the reference sort: the chosen figure descending, or names ascending by bytes
// for SortBy::Name; ties fall back to the earlier first_offset and then the name.
inline bool group_before(SortBy sort_by, const GroupSummary& a, const GroupSummary& b) {
  // A tie returns no answer so that the fallback keys decide.
  auto descending = [](std::uint64_t x, std::uint64_t y) -> std::optional<bool> {
    if (x == y) return std::nullopt;
    return x > y;
  };
  std::optional<bool> primary;
  switch (sort_by) {
    case SortBy::PhaseCycles: primary = descending(a.phase_cycles, b.phase_cycles); break;
    case SortBy::WorkCycles: primary = descending(a.work_cycles, b.work_cycles); break;
    case SortBy::MaximumCycles: primary = descending(a.maximum_cycles, b.maximum_cycles); break;
    case SortBy::Samples: primary = descending(a.sample_count, b.sample_count); break;
    case SortBy::MeanCycles:
      // The mean is a double and is compared exactly, like the integer figures.
      if (a.mean_cycles != b.mean_cycles) primary = a.mean_cycles > b.mean_cycles;
      break;
    case SortBy::P50Cycles: primary = descending(a.p50_cycles, b.p50_cycles); break;
    case SortBy::P95Cycles: primary = descending(a.p95_cycles, b.p95_cycles); break;
    case SortBy::Name:
      if (a.name != b.name) primary = text_less(a.name, b.name);
      break;
  }
  if (primary) return *primary;
  if (a.first_offset != b.first_offset) return a.first_offset < b.first_offset;
  return text_less(a.name, b.name);
}

// Needs T to support == and streaming; the note carries both values.
template <typename T>
void compare_field(Problem& problem, const std::string& where, const T& expected, const T& actual) {
  if (!(expected == actual)) problem.note(where, ": expected ", expected, ", got ", actual);
}

// Fields are compared in a fixed order, and Problem keeps only the first difference, so the
// earliest differing field is the one reported.
inline void compare_groups_field_by_field(Problem& problem, const std::string& at, const GroupSummary& e,
                                          const GroupSummary& a) {
  if (e.name != a.name) problem.note(at, ".name: expected ", shown(e.name), ", got ", shown(a.name));
  // The dimension maps are not streamed, so only the fact that they differ is reported.
  if (e.dimensions != a.dimensions) problem.note(at, ".dimensions differ");
  compare_field(problem, at + ".sample_count", e.sample_count, a.sample_count);
  compare_field(problem, at + ".tile_count", e.tile_count, a.tile_count);
  compare_field(problem, at + ".phase_count", e.phase_count, a.phase_count);
  compare_field(problem, at + ".phase_cycles", e.phase_cycles, a.phase_cycles);
  compare_field(problem, at + ".phase_ms", e.phase_ms, a.phase_ms);
  compare_field(problem, at + ".work_cycles", e.work_cycles, a.work_cycles);
  compare_field(problem, at + ".average_active_tiles", e.average_active_tiles, a.average_active_tiles);
  compare_field(problem, at + ".mean_cycles", e.mean_cycles, a.mean_cycles);
  compare_field(problem, at + ".p50_cycles", e.p50_cycles, a.p50_cycles);
  compare_field(problem, at + ".p95_cycles", e.p95_cycles, a.p95_cycles);
  compare_field(problem, at + ".maximum_cycles", e.maximum_cycles, a.maximum_cycles);
  compare_field(problem, at + ".first_offset", e.first_offset, a.first_offset);
  compare_field(problem, at + ".last_offset", e.last_offset, a.last_offset);
}

// The numeric fields are named one by one; the text fields share one note that shows both kernels.
inline void compare_samples_field_by_field(Problem& problem, const std::string& at, const SampleRecord& e,
                                           const SampleRecord& a) {
  compare_field(problem, at + ".physical_tile", e.physical_tile, a.physical_tile);
  compare_field(problem, at + ".offset", e.offset, a.offset);
  compare_field(problem, at + ".duration", e.duration, a.duration);
  compare_field(problem, at + ".phase", e.phase, a.phase);
  compare_field(problem, at + ".epoch", e.epoch, a.epoch);
  if (e.kind != a.kind || e.operation != a.operation || e.kernel != a.kernel || e.metadata != a.metadata) {
    problem.note(at, ": kind, operation, kernel or metadata differ (expected kernel ", shown(e.kernel), ", got ",
                 shown(a.kernel), ")");
  }
}

}  // namespace invariants_detail

// The answer to `q` over `report`, computed the slow, obvious way.
inline QueryReport reference_query(const ProfileReport& report, const Query& q) {
  using namespace invariants_detail;
  // Accumulates one group: sorted durations give the percentiles, the sets count distinct tiles
  // and (phase, epoch) pairs, and the intervals give the union.
  struct Group {
    std::map<std::string, std::string> dimensions;
    std::vector<std::uint32_t> durations;
    std::set<std::uint32_t> tiles;
    std::set<std::pair<std::uint32_t, std::uint32_t>> phases;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> intervals;
    std::uint64_t work = 0;
    std::uint64_t first = 0;
    std::uint64_t last = 0;
  };
  // Points into `report`, so a Listed entry is only used within this call.
  struct Listed {
    std::uint32_t tile;
    std::uint64_t offset;
    std::uint32_t duration;
    const CycleSample* sample;
  };

  QueryReport result;
  // The clock, tile count and offset filters are echoed unchanged into the result.
  result.clock_hz = report.clock_hz;
  result.tile_count = report.tiles.size();
  result.at_offset = q.at_offset;
  result.from_offset = q.from_offset;
  result.to_offset = q.to_offset;
  // Every offset is measured from this origin, matched or not.
  const std::uint32_t base = reference_origin(report);
  std::map<std::string, Group> groups;
  std::vector<Listed> listed;
  for (const TileProfile& tile : report.tiles) {
    for (const CycleSample& sample : tile.samples) {
      ++result.sample_count;
      // Start minus origin modulo 2^32, widened to 64 bits: origin 50 and start 150 give offset
      // 100.
      const std::uint64_t offset = static_cast<std::uint32_t>(sample.start_cycle - base);
      const std::uint32_t length = span_of(sample);
      // The profile span covers every sample, including those the filters drop.
      result.profile_span_cycles = std::max(result.profile_span_cycles, offset + length);
      if (!reference_matches(q, tile.physical_tile, sample, offset, length)) continue;
      ++result.matched_sample_count;
      auto [name, dimensions] = reference_key(q, tile.physical_tile, sample);
      // Dimensions and the first offset are set only when the group is created; later samples with
      // the same name reuse them.
      auto [it, created] = groups.try_emplace(name);
      Group& group = it->second;
      if (created) {
        group.dimensions = std::move(dimensions);
        group.first = offset;
      }
      group.durations.push_back(length);
      group.tiles.insert(tile.physical_tile);
      group.phases.insert({sample.step.phase, sample.step.epoch});
      group.intervals.push_back({offset, offset + length});
      group.work += length;
      // The minimum is still needed because samples arrive tile by tile, not in offset order.
      group.first = std::min(group.first, offset);
      group.last = std::max(group.last, offset + length);
      listed.push_back({tile.physical_tile, offset, length, &sample});
    }
  }
  result.profile_span_ms = milliseconds(result.profile_span_cycles, report.clock_hz);

  // Every group has at least one sample, so n below is at least 1 and the divisions and indexing
  // stay in range.
  for (auto& [name, group] : groups) {
    GroupSummary s;
    s.name = name;
    s.dimensions = group.dimensions;
    std::sort(group.durations.begin(), group.durations.end());
    const std::size_t n = group.durations.size();
    s.sample_count = n;
    s.tile_count = group.tiles.size();
    s.phase_count = group.phases.size();
    s.phase_cycles = union_of(group.intervals);
    s.phase_ms = milliseconds(s.phase_cycles, report.clock_hz);
    s.work_cycles = group.work;
    // Work over covered cycles: two tiles each busy over [0,10) give work 20, union 10 and 2.0
    // active tiles; a group of only zero-length samples gets 0.
    s.average_active_tiles =
        s.phase_cycles == 0 ? 0.0 : static_cast<double>(s.work_cycles) / static_cast<double>(s.phase_cycles);
    s.mean_cycles = static_cast<double>(s.work_cycles) / static_cast<double>(n);
    // The percentile index is floor((n - 1) * p / 100) into the sorted durations: n = 10 gives
    // index 4 for p50 and 8 for p95, and n = 1 gives index 0 for both.
    s.p50_cycles = group.durations[(n - 1) * 50 / 100];
    s.p95_cycles = group.durations[(n - 1) * 95 / 100];
    s.maximum_cycles = group.durations.back();
    s.first_offset = group.first;
    s.last_offset = group.last;
    result.groups.push_back(std::move(s));
  }
  // Names are unique map keys and group_before ends on the name, so the order is fully decided by
  // the comparator.
  std::stable_sort(result.groups.begin(), result.groups.end(),
                   [&](const GroupSummary& a, const GroupSummary& b) { return group_before(q.sort_by, a, b); });
  // The limit applies after sorting, so the top groups survive; a limit of 0 leaves none.
  if (q.limit && *q.limit < result.groups.size()) result.groups.resize(static_cast<std::size_t>(*q.limit));

  // Longest samples first, then the lower tile, then the earlier offset.
  std::stable_sort(listed.begin(), listed.end(), [](const Listed& a, const Listed& b) {
    if (a.duration != b.duration) return a.duration > b.duration;
    if (a.tile != b.tile) return a.tile < b.tile;
    return a.offset < b.offset;
  });
  // The sample list is cut independently of the group limit.
  if (q.sample_limit < listed.size()) listed.resize(static_cast<std::size_t>(q.sample_limit));
  for (const Listed& l : listed) {
    SampleRecord r;
    r.physical_tile = l.tile;
    r.offset = l.offset;
    r.duration = l.duration;
    r.phase = l.sample->step.phase;
    r.epoch = l.sample->step.epoch;
    r.kind = kind_text(l.sample->step.kind);
    r.operation = l.sample->step.operation;
    r.kernel = l.sample->step.kernel;
    // Metadata entries are copied in their original order.
    for (const auto& entry : l.sample->step.metadata) r.metadata.push_back({entry.name, entry.value});
    result.samples.push_back(std::move(r));
  }
  return result;
}

// The first field in which `actual` differs from `expected`; empty when equal.
inline std::string query_difference(const QueryReport& expected, const QueryReport& actual) {
  using namespace invariants_detail;
  // Top-level figures are compared first, then groups and samples position by position over their
  // common length.
  Problem problem;
  compare_field(problem, "clock_hz", expected.clock_hz, actual.clock_hz);
  compare_field(problem, "tile_count", expected.tile_count, actual.tile_count);
  compare_field(problem, "sample_count", expected.sample_count, actual.sample_count);
  compare_field(problem, "matched_sample_count", expected.matched_sample_count, actual.matched_sample_count);
  compare_field(problem, "profile_span_cycles", expected.profile_span_cycles, actual.profile_span_cycles);
  compare_field(problem, "profile_span_ms", expected.profile_span_ms, actual.profile_span_ms);
  // The optionals compare as wholes, so set against unset and differing values both count.
  if (expected.at_offset != actual.at_offset) problem.note("at_offset is not echoed");
  if (expected.from_offset != actual.from_offset || expected.to_offset != actual.to_offset) {
    problem.note("the time range is not echoed");
  }
  compare_field(problem, "groups.size()", expected.groups.size(), actual.groups.size());
  for (std::size_t i = 0; i < expected.groups.size() && i < actual.groups.size(); ++i) {
    compare_groups_field_by_field(problem, "groups[" + std::to_string(i) + "]", expected.groups[i], actual.groups[i]);
  }
  compare_field(problem, "samples.size()", expected.samples.size(), actual.samples.size());
  for (std::size_t i = 0; i < expected.samples.size() && i < actual.samples.size(); ++i) {
    compare_samples_field_by_field(problem, "samples[" + std::to_string(i) + "]", expected.samples[i],
                                   actual.samples[i]);
  }
  // Full equality catches any field the named comparisons skip, but only if none of them has
  // already reported.
  if (!problem.found() && !(expected == actual)) problem.note("reports differ in a field not compared above");
  return problem.text();
}

// Checks `result`, the answer of query(report, q): its own consistency and
// its agreement with reference_query.
inline std::string query_violation(const ProfileReport& report, const Query& q, const QueryReport& result) {
  using namespace invariants_detail;
  // Self-consistency checks run first and need no reference answer.
  Problem problem;
  if (result.matched_sample_count > result.sample_count) {
    problem.note("matched_sample_count ", result.matched_sample_count, " exceeds sample_count ", result.sample_count);
  }
  // Exact equality holds only if the engine uses the same formula as milliseconds().
  if (result.profile_span_ms != milliseconds(result.profile_span_cycles, report.clock_hz)) {
    problem.note("profile_span_ms ", result.profile_span_ms, " is not profile_span_cycles in milliseconds");
  }
  std::uint64_t grouped = 0;
  std::set<std::string> names;
  for (std::size_t i = 0; i < result.groups.size(); ++i) {
    const GroupSummary& g = result.groups[i];
    const std::string at = "groups[" + std::to_string(i) + "] " + shown(g.name);
    grouped += g.sample_count;
    // Each group name may appear only once.
    if (!names.insert(g.name).second) problem.note(at, " appears twice");
    if (g.sample_count == 0) problem.note(at, " has no sample");
    // A group spans at least one tile and at most one per sample; phase_count obeys the same
    // bounds.
    if (g.tile_count == 0 || g.tile_count > g.sample_count) problem.note(at, " tile_count ", g.tile_count);
    if (g.phase_count == 0 || g.phase_count > g.sample_count) problem.note(at, " phase_count ", g.phase_count);
    if (!(g.p50_cycles <= g.p95_cycles && g.p95_cycles <= g.maximum_cycles)) {
      problem.note(at, " percentiles out of order: p50 ", g.p50_cycles, ", p95 ", g.p95_cycles, ", maximum ",
                   g.maximum_cycles);
    }
    // The union of a group's intervals cannot exceed the sum of their lengths.
    if (g.phase_cycles > g.work_cycles) {
      problem.note(at, " phase_cycles ", g.phase_cycles, " exceeds work_cycles ", g.work_cycles);
    }
    // The longest sample lies inside the union, so maximum_cycles cannot exceed phase_cycles.
    if (g.maximum_cycles > g.phase_cycles) {
      problem.note(at, " maximum_cycles ", g.maximum_cycles, " exceeds phase_cycles ", g.phase_cycles);
    }
    // The product is formed in 64 bits, so it does not wrap for 32-bit maxima and 32-bit-sized
    // counts.
    if (g.work_cycles > g.sample_count * std::uint64_t{g.maximum_cycles}) {
      problem.note(at, " work_cycles ", g.work_cycles, " exceeds sample_count times maximum_cycles");
    }
    // The else branch runs only when first_offset <= last_offset, so last - first cannot wrap
    // around.
    if (g.first_offset > g.last_offset) {
      problem.note(at, " first_offset ", g.first_offset, " after last_offset ", g.last_offset);
    } else if (g.phase_cycles > g.last_offset - g.first_offset) {
      problem.note(at, " phase_cycles ", g.phase_cycles, " longer than its first to last offset");
    }
    if (g.last_offset > result.profile_span_cycles) {
      problem.note(at, " last_offset ", g.last_offset, " beyond the span ", result.profile_span_cycles);
    }
    // Consecutive groups are checked with the engine's own comparator; a non-negative result for a
    // neighbouring pair is reported as misordering.
    if (i > 0 && korvel_profile::compare_groups(q.sort_by, result.groups[i - 1], g) >= 0) {
      problem.note(at, " is not ordered after ", shown(result.groups[i - 1].name));
    }
  }
  // Without a limit the groups partition the matched samples; with one, cut groups may hold fewer
  // samples.
  if (!q.limit && grouped != result.matched_sample_count) {
    problem.note("groups hold ", grouped, " samples, but ", result.matched_sample_count, " matched");
  }
  if (q.limit && result.groups.size() > *q.limit) problem.note(result.groups.size(), " groups over limit ", *q.limit);
  // The list holds sample_limit samples, or every matched sample when fewer match.
  const std::uint64_t listed = std::min(q.sample_limit, result.matched_sample_count);
  if (result.samples.size() != listed) {
    problem.note(result.samples.size(), " samples listed, expected min(sample_limit, matched) = ", listed);
  }
  for (std::size_t i = 1; i < result.samples.size(); ++i) {
    const SampleRecord& a = result.samples[i - 1];
    const SampleRecord& b = result.samples[i];
    // The same order as the reference sort; full ties are allowed because of the <= on offsets.
    const bool ordered = a.duration != b.duration ? a.duration > b.duration
                         : a.physical_tile != b.physical_tile ? a.physical_tile < b.physical_tile
                                                              : a.offset <= b.offset;
    if (!ordered) problem.note("samples[", i, "] is listed after a sample that should follow it");
  }
  // The slow reference is compared only after the result is self-consistent, so the message names
  // the first internal fault.
  if (problem.found()) return problem.text();
  return query_difference(reference_query(report, q), result);
}

// The database computed the slow, obvious way (no error handling).
inline CalibrationDatabase reference_calibration(std::span<const ProfileReport> reports) {
  // Parses the first "invocations" entry: an optional '+', then only digits, at most 20 of them,
  // with a value up to 0xffffffff. "+4" gives 4, while "0", "-3", "4294967296" or a missing entry
  // give 1.
  auto invocations = [](const korvel_package::ProfileStep& step) -> std::uint32_t {
    for (const auto& entry : step.metadata) {
      if (entry.name != "invocations") continue;
      std::string_view digits = entry.value;
      if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
      if (digits.empty() || digits.size() > 20) return 1;
      std::uint64_t value = 0;
      for (const char c : digits) {
        if (c < '0' || c > '9') return 1;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        // Checking after every digit keeps value * 10 from overflowing 64 bits.
        if (value > 0xffff'ffffu) return 1;
      }
      return value == 0 ? 1 : static_cast<std::uint32_t>(value);
    }
    return 1;
  };
  // Groups are kept in CalibrationKey order, so the measurements come out sorted by key.
  std::map<CalibrationKey, std::vector<std::uint32_t>> groups;
  for (const ProfileReport& report : reports) {
    for (const TileProfile& tile : report.tiles) {
      for (const CycleSample& sample : tile.samples) {
        // Only compute steps that name a kernel are calibrated.
        if (sample.step.kind != korvel_package::ProfileStepKind::Compute || sample.step.kernel.empty()) continue;
        CalibrationKey key{sample.step.kernel, {}};
        for (const auto& entry : sample.step.metadata) {
          // Every metadata entry other than reason, value and invocations becomes a dimension; a
          // later entry with the same name overwrites an earlier one.
          if (entry.name != "reason" && entry.name != "value" && entry.name != "invocations") {
            key.dimensions[entry.name] = entry.value;
          }
        }
        const std::uint64_t length = invariants_detail::span_of(sample);
        const std::uint64_t count = invocations(sample.step);
        // Cycles per invocation, rounded up: 10 cycles over 3 invocations record 4. Since the
        // length fits 32 bits and count is at least 1, the cast does not truncate.
        groups[key].push_back(static_cast<std::uint32_t>((length + count - 1) / count));
      }
    }
  }
  CalibrationDatabase db;
  // The clock is taken from the first report; no reports give 0.
  db.clock_hz = reports.empty() ? 0 : reports.front().clock_hz;
  for (auto& [key, cycles] : groups) {
    std::sort(cycles.begin(), cycles.end());
    const std::size_t n = cycles.size();
    // Sample count, minimum, median at index (n-1)*50/100, p95 at (n-1)*95/100, and maximum, all
    // over the sorted per-invocation cycles.
    db.measurements.push_back({key, n, cycles.front(), cycles[(n - 1) * 50 / 100], cycles[(n - 1) * 95 / 100],
                               cycles.back()});
  }
  return db;
}

// Checks `result`, the answer of calibrate_profiles(reports, target, build_id).
inline std::string calibration_violation(std::span<const ProfileReport> reports, std::string_view target,
                                         std::string_view build_id, const CalibrationResult& result) {
  using namespace invariants_detail;
  Problem problem;
  // No reports must fail with exactly kNoProfilesMessage; this is checked before clocks are
  // compared.
  if (reports.empty()) {
    if (result.ok() || result.error != korvel_profile::kNoProfilesMessage) {
      problem.note("no reports, but not the message ", shown(korvel_profile::kNoProfilesMessage));
    }
    return problem.text();
  }
  // Reports whose clocks differ from the first must fail with exactly kClockMismatchMessage.
  const bool clocks_differ = std::any_of(reports.begin(), reports.end(), [&](const ProfileReport& r) {
    return r.clock_hz != reports.front().clock_hz;
  });
  if (clocks_differ) {
    if (result.ok() || result.error != korvel_profile::kClockMismatchMessage) {
      problem.note("clocks differ, but not the message ", shown(korvel_profile::kClockMismatchMessage));
    }
    return problem.text();
  }
  // In every other case calibration must succeed.
  if (!result.ok()) return "calibration failed: " + result.error;
  const CalibrationDatabase& db = *result.value;
  if (db.schema_version != 1) problem.note("schema_version ", db.schema_version);
  if (db.target != target || db.build_id != build_id) problem.note("target or build_id not copied");
  if (db.clock_hz != reports.front().clock_hz) problem.note("clock_hz ", db.clock_hz, " is not the reports'");
  for (std::size_t i = 0; i < db.measurements.size(); ++i) {
    const CalibrationMeasurement& m = db.measurements[i];
    const std::string at = "measurements[" + std::to_string(i) + "] " + shown(m.key.kernel);
    if (m.key.kernel.empty()) problem.note(at, " has an empty kernel");
    // The three names the reference drops from dimensions must not appear in any key.
    for (const char* dropped : {"reason", "value", "invocations"}) {
      if (m.key.dimensions.count(dropped) != 0) problem.note(at, " keeps the dimension ", dropped);
    }
    if (m.samples == 0) problem.note(at, " has no sample");
    if (!(m.minimum_cycles <= m.median_cycles && m.median_cycles <= m.p95_cycles &&
          m.p95_cycles <= m.maximum_cycles)) {
      problem.note(at, " out of order: minimum ", m.minimum_cycles, ", median ", m.median_cycles, ", p95 ",
                   m.p95_cycles, ", maximum ", m.maximum_cycles);
    }
    // Keys must strictly increase, which also rules out duplicates.
    if (i > 0 && !(db.measurements[i - 1].key < m.key)) problem.note(at, " is not after the key before it");
  }
  if (problem.found()) return problem.text();
  // The reference does not set target or build_id, so they are copied in before the whole database
  // is compared.
  CalibrationDatabase expected = reference_calibration(reports);
  expected.target = std::string(target);
  expected.build_id = std::string(build_id);
  if (expected.measurements.size() != db.measurements.size()) {
    return "expected " + std::to_string(expected.measurements.size()) + " measurements, got " +
           std::to_string(db.measurements.size());
  }
  for (std::size_t i = 0; i < db.measurements.size(); ++i) {
    // Only the first differing measurement is described, with both sets of figures.
    if (!(expected.measurements[i] == db.measurements[i])) {
      const auto& e = expected.measurements[i];
      const auto& a = db.measurements[i];
      std::ostringstream out;
      out << "measurements[" << i << "] " << shown(a.key.kernel) << ": expected samples " << e.samples << " min "
          << e.minimum_cycles << " median " << e.median_cycles << " p95 " << e.p95_cycles << " max "
          << e.maximum_cycles << ", got " << a.samples << ' ' << a.minimum_cycles << ' ' << a.median_cycles << ' '
          << a.p95_cycles << ' ' << a.maximum_cycles << (e.key == a.key ? "" : " (keys differ)");
      return out.str();
    }
  }
  // Catches any database field not compared above.
  if (!(expected == db)) return "database differs from the reference";
  return {};
}

// Whether `text` is well-formed UTF-8 (no overlong forms, surrogates or values
// past U+10FFFF), the only texts a profile file can carry unchanged.
inline bool is_utf8(std::string_view text) {
  // Each iteration reads one lead byte, picks the sequence length and the allowed range of the
  // second byte, then checks the continuation bytes.
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xbf;
    // Bare continuation bytes 0x80–0xbf, the overlong leads 0xc0 and 0xc1, and leads 0xf5 and
    // above are all rejected.
    if (c < 0x80) {
      length = 1;
    } else if (c >= 0xc2 && c <= 0xdf) {
      length = 2;
    } else if (c >= 0xe0 && c <= 0xef) {
      length = 3;
      // 0xe0 needs a second byte of at least 0xa0 to rule out overlong forms; 0xed needs at most
      // 0x9f to exclude the surrogates U+D800–U+DFFF.
      if (c == 0xe0) low = 0xa0;
      if (c == 0xed) high = 0x9f;
    } else if (c >= 0xf0 && c <= 0xf4) {
      length = 4;
      // 0xf0 needs at least 0x90 to rule out overlong forms; 0xf4 needs at most 0x8f to stay at or
      // below U+10FFFF.
      if (c == 0xf0) low = 0x90;
      if (c == 0xf4) high = 0x8f;
    } else {
      return false;
    }
    // A sequence cut off by the end of the text is rejected.
    if (i + length > text.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      // Only the second byte has a narrowed range; later bytes must be 0x80–0xbf. C3 A9 passes,
      // while ED A0 80 fails because A0 exceeds 9F.
      if (next < (k == 1 ? low : 0x80) || next > (k == 1 ? high : 0xbf)) return false;
    }
    i += length;
  }
  return true;
}

// Checks every operation, kernel, metadata name and metadata value; any ill-formed one makes the
// report unfit for the file round trip.
inline bool texts_are_utf8(const ProfileReport& report) {
  for (const TileProfile& tile : report.tiles) {
    for (const CycleSample& sample : tile.samples) {
      const auto& step = sample.step;
      if (!is_utf8(step.operation) || !is_utf8(step.kernel)) return false;
      for (const auto& entry : step.metadata) {
        if (!is_utf8(entry.name) || !is_utf8(entry.value)) return false;
      }
    }
  }
  return true;
}

// Reorders reports, tiles and samples, driven by `seed`.
inline std::vector<ProfileReport> shuffled(std::vector<ProfileReport> reports, std::uint64_t seed) {
  // The reports, then each report's tiles, then each tile's samples draw from one generator in a
  // fixed order, so a seed gives the same reordering each run with the same standard library.
  std::mt19937_64 random(seed);
  std::shuffle(reports.begin(), reports.end(), random);
  for (ProfileReport& report : reports) {
    std::shuffle(report.tiles.begin(), report.tiles.end(), random);
    for (TileProfile& tile : report.tiles) std::shuffle(tile.samples.begin(), tile.samples.end(), random);
  }
  return reports;
}

// The columns engine over `columns`, which must hold the profile `report`
// holds, against the answers for the records (the query's own result
// `result` among them): query, calibration, partials, diff, warnings and
// timeline. Columns that come from a file reader, rather than from
// to_columns, show that the engine reads any faithful columns alike.
inline std::string columns_violation(const ProfileReport& report, const korvel_package::ProfileColumns& columns,
                                     const Query& q, const QueryReport& result) {
  // The columns are first checked against the records, so any later mismatch lies in the engine
  // rather than in the input.
  if (!korvel_package::same_profile(columns, korvel_package::to_columns(report))) {
    return "columns: not the profile of the records";
  }
  if (!(korvel_profile::query(columns, q) == result)) return "columns: the query answers differently";
  // One-element arrays give each calibrate_profiles call a single profile; the target and build
  // strings only need to match between the two calls.
  const ProfileReport one[] = {report};
  const korvel_package::ProfileColumns one_columns[] = {columns};
  const auto by_records = korvel_profile::calibrate_profiles(one, "t", "b");
  const auto by_columns = korvel_profile::calibrate_profiles(one_columns, "t", "b");
  // Both calls must fail together, or succeed with equal databases.
  if (by_records.ok() != by_columns.ok() || (by_records.ok() && !(*by_records.value == *by_columns.value))) {
    return "columns: the calibration differs";
  }
  // The return values of add_profile are discarded; only the accumulated partial state is
  // compared.
  korvel_profile::PartialCalibration from_records, from_columns;
  (void)korvel_profile::add_profile(from_records, report);
  (void)korvel_profile::add_profile(from_columns, columns);
  if (!(from_records == from_columns)) return "columns: the partial calibration differs";
  // Each side is compared against an empty profile of its own form.
  if (!(korvel_profile::compare_profiles(report, ProfileReport{}, q) ==
        korvel_profile::compare_profiles(columns, korvel_package::ProfileColumns{}, q))) {
    return "columns: the diff differs";
  }
  if (!(korvel_profile::profile_warnings(report) == korvel_profile::profile_warnings(columns))) {
    return "columns: the warnings differ";
  }
  // A small, fixed bin count and kernel count for the timeline.
  korvel_profile::TimelineRequest request;
  request.bin_count = 7;
  request.kernel_count = 2;
  const korvel_profile::Timeline timeline = korvel_profile::bin_timeline(columns, request);
  // The kernels the records' plan ranks must match those in the layout built from the columns.
  if (!(korvel_profile::plan_timeline(report, request).kernels == timeline.layout.kernels)) {
    return "columns: the timeline ranks other kernels";
  }
  const korvel_profile::TimelineLayout& layout = timeline.layout;
  // One row of bin_count * slot_count cycles, the size of each row in timeline.cycles; the product
  // is formed in size_t.
  std::vector<std::uint64_t> row(std::size_t{layout.bin_count} * layout.slot_count);
  for (std::size_t r = 0; r < layout.rows.size(); ++r) {
    // layout.rows[r] names the tile behind row r, and that tile is binned from its records into
    // `row`.
    korvel_profile::bin_tile(layout, report.tiles[layout.rows[r]], row);
    // Row r of the columns' timeline starts at r * row.size() cycles.
    if (!std::equal(row.begin(), row.end(), timeline.cycles.begin() + static_cast<std::ptrdiff_t>(r * row.size()))) {
      return "columns: timeline row " + std::to_string(r) + " differs from the records' binning";
    }
  }
  return {};
}

// Every check of this header for one case: the query over the first report
// (an empty one when there is none), the same query without its limit, the
// calibration of all reports and of a shuffled copy, and the profile file
// round trip of every report whose texts a file can hold.
inline std::string engine_violation(const std::vector<ProfileReport>& reports, const Query& q,
                                    std::uint64_t shuffle_seed) {
  // The copy keeps `report` alive for all the checks below, including when there are no reports.
  const ProfileReport report = reports.empty() ? ProfileReport{} : reports.front();
  const QueryReport result = korvel_profile::query(report, q);
  if (std::string problem = query_violation(report, q, result); !problem.empty()) return "query: " + problem;

  // A limited query must equal the unlimited one with its groups cut to the limit; counts and
  // listed samples must not change.
  if (q.limit) {
    Query unlimited = q;
    unlimited.limit.reset();
    const QueryReport whole = korvel_profile::query(report, unlimited);
    QueryReport cut = whole;
    if (*q.limit < cut.groups.size()) cut.groups.resize(static_cast<std::size_t>(*q.limit));
    if (!(cut == result)) return "query: the limited result is not a cut of the unlimited one";
  }

  const auto calibrated = korvel_profile::calibrate_profiles(reports, "target", "build");
  if (std::string problem = calibration_violation(reports, "target", "build", calibrated); !problem.empty()) {
    return "calibration: " + problem;
  }
  // Calibration must not depend on order: the same success or error message, and an equal
  // database.
  const auto reordered = shuffled(reports, shuffle_seed);
  const auto calibrated_again = korvel_profile::calibrate_profiles(reordered, "target", "build");
  if (calibrated.ok() != calibrated_again.ok() || calibrated.error != calibrated_again.error ||
      (calibrated.ok() && !(*calibrated.value == *calibrated_again.value))) {
    return "calibration: changes when reports, tiles or samples are reordered";
  }

  // First checks columns built straight from the records.
  if (std::string problem = columns_violation(report, korvel_package::to_columns(report), q, result);
      !problem.empty()) {
    return problem;
  }
  // Columns of all the reports must calibrate as the records do, error text included.
  std::vector<korvel_package::ProfileColumns> all_columns;
  for (const ProfileReport& r : reports) all_columns.push_back(korvel_package::to_columns(r));
  const auto calibrated_columns = korvel_profile::calibrate_profiles(all_columns, "target", "build");
  if (calibrated.ok() != calibrated_columns.ok() || calibrated.error != calibrated_columns.error ||
      (calibrated.ok() && !(*calibrated.value == *calibrated_columns.value))) {
    return "calibration: the columns of the reports calibrate differently";
  }

  for (std::size_t i = 0; i < reports.size(); ++i) {
    // Only reports whose texts a file can carry unchanged are round-tripped.
    if (!texts_are_utf8(reports[i])) continue;
    const std::string json = korvel_package::profile_to_json(reports[i]);
    const auto read = korvel_package::parse_profile(json, "written.json");
    const std::string which = "reports[" + std::to_string(i) + "] ";
    if (!read.ok()) return "round trip: " + which + "written profile does not read back: " + read.error;
    if (!(*read.value == reports[i])) return "round trip: " + which + "reads back as a different report";
    // Only report 0 is the one that `result` answers, so only it is queried again.
    if (i == 0 && !(korvel_profile::query(*read.value, q) == result)) {
      return "round trip: the profile read back answers the query differently";
    }
    // The same JSON is also read as columns; for report 0 these are checked as a file reader's
    // columns.
    const auto read_columns = korvel_package::parse_profile_columns(json, "written.json", korvel_package::ReadOptions{});
    if (!read_columns.ok()) return "round trip: " + which + "written profile does not read back as columns";
    if (i == 0) {
      if (std::string problem = columns_violation(report, *read_columns.value, q, result); !problem.empty()) {
        return "round trip: " + problem;
      }
    }
  }
  return {};
}

namespace invariants_detail {

// The document held in an anonymous in-memory file, readable by path.
class MemoryFile {
 public:
  // Writes `bytes` into a memfd, retrying on partial writes. On failure the descriptor is closed
  // and set to -1; empty input leaves an open, empty file.
  explicit MemoryFile(std::string_view bytes) : fd_(::memfd_create("korvel-input", MFD_CLOEXEC)) {
    std::size_t done = 0;
    while (fd_ >= 0 && done < bytes.size()) {
      const ssize_t wrote = ::write(fd_, bytes.data() + done, bytes.size() - done);
      // A zero or negative write counts as failure and ends the loop, since fd_ is then below 0.
      if (wrote <= 0) {
        ::close(fd_);
        fd_ = -1;
      } else {
        done += static_cast<std::size_t>(wrote);
      }
    }
  }
  // Copying is deleted so that only one object owns and closes the descriptor.
  MemoryFile(const MemoryFile&) = delete;
  MemoryFile& operator=(const MemoryFile&) = delete;
  ~MemoryFile() {
    if (fd_ >= 0) ::close(fd_);
  }

  bool ok() const { return fd_ >= 0; }
  // The path reaches the file only within this process and while the object lives; it is used only
  // when ok() is true.
  std::string path() const { return "/proc/self/fd/" + std::to_string(fd_); }

 private:
  int fd_;
};

// `expected` is the whole-document read. Results must agree on success and, when both succeed, on
// the report; error texts are compared only when `compare_messages` is set.
inline std::string disagreement(const char* what, const korvel_package::Result<ProfileReport>& expected,
                                const korvel_package::Result<ProfileReport>& actual, bool compare_messages) {
  if (expected.ok() != actual.ok()) {
    return std::string(what) + (expected.ok() ? " fails where the whole document reads: " + actual.error
                                              : " reads where the whole document fails: " + expected.error);
  }
  // The values are compared only when both reads succeeded.
  if (expected.ok() && !(*expected.value == *actual.value)) return std::string(what) + " reads a different report";
  if (compare_messages && expected.error != actual.error) {
    return std::string(what) + " fails with \"" + actual.error + "\" instead of \"" + expected.error + "\"";
  }
  return {};
}

}  // namespace invariants_detail

// Checks one profile document as a reader must treat any input: a failed read
// names the source; the tile-by-tile read, the whole-document read and the
// windowed file read agree, messages included; a report read is written and
// read back unchanged, and keeps the query and calibration invariants.
// A variant picks the file window and the query: kProfileFileVariants of them
// differ. What no variant changes is checked once for all of `variants`.
inline constexpr std::uint64_t kProfileFileVariants = 120;

inline std::string profile_file_violation(std::string_view json, std::span<const std::uint64_t> variants) {
  using namespace invariants_detail;
  // Every reader gets the same source name, the memfd path or "input.json" when none could be
  // made, so their messages can be compared word for word.
  const MemoryFile file(json);
  const std::string name = file.ok() ? file.path() : "input.json";
  const auto read = korvel_package::parse_profile(json, name);
  // A failed read must name its source in the message.
  if (!read.ok() && read.error.find(name) == std::string::npos) {
    return "message does not name the source: " + read.error;
  }
  const auto whole = korvel_package::internal::parse_profile_whole_document(json, name);
  // The tile-by-tile read must match the whole-document read, messages included.
  if (std::string problem = disagreement("parse_profile", whole, read, true); !problem.empty()) return problem;
  if (file.ok()) {
    static constexpr std::size_t kWindows[] = {64, 100, 257, 4096};
    std::set<std::pair<std::size_t, unsigned>> done;
    for (const std::uint64_t variant : variants) {
      korvel_package::ReadOptions options;
      // Variants pick the window from variant % 4 and 1 to 3 threads from variant / 4 % 3: variant
      // 6 uses window 257 with 2 threads, and variant 13 uses window 100 with 1 thread.
      options.threads = 1 + static_cast<unsigned>(variant / 4 % 3);  // one thread, or tiles decoded concurrently
      const std::size_t window = kWindows[variant % 4];
      // Only 12 window and thread pairs exist, so repeated pairs are read once.
      if (!done.emplace(window, options.threads).second) continue;
      const auto windowed = korvel_package::internal::read_profile_file_windowed(name, window, nullptr, options);
      // An empty file fails as a file, before any JSON is seen.
      if (std::string problem = disagreement("the windowed file read", whole, windowed, !json.empty());
          !problem.empty()) {
        return problem + " (window " + std::to_string(window) + ", " + std::to_string(options.threads) + " threads)";
      }
    }
  }
  // A document that fails to read has been fully checked once all readers agree.
  if (!read.ok()) return {};
  const ProfileReport& report = *read.value;
  // The written text must read back to the same report and write out again to the same text.
  const std::string written = korvel_package::profile_to_json(report);
  const auto again = korvel_package::parse_profile(written, "written.json");
  if (!again.ok()) return "the written profile does not read back: " + again.error;
  if (!(*again.value == report)) return "the written profile reads back as a different report";
  if (korvel_package::profile_to_json(*again.value) != written) return "writing the read-back report gives other text";

  // Calibration of the one report must keep the calibration invariants.
  const ProfileReport reports[] = {report};
  const auto calibrated = korvel_profile::calibrate_profiles(reports, "target", "build");
  if (std::string problem = calibration_violation(reports, "target", "build", calibrated); !problem.empty()) {
    return "calibration: " + problem;
  }
  // The columns read straight from the document answer as the records do.
  const auto columns = korvel_package::parse_profile_columns(json, name, korvel_package::ReadOptions{});
  if (!columns.ok()) return "the document reads as records but not as columns: " + columns.error;
  // Each distinct (group_by, sort_by) pair is queried once: group_by is variant / 4 % 6 and
  // sort_by is variant / 24 % 8, so variant 30 gives 1 and 1.
  std::set<std::pair<GroupBy, korvel_profile::SortBy>> asked;
  for (const std::uint64_t variant : variants) {
    Query q;
    q.group_by = static_cast<GroupBy>(variant / 4 % 6);
    q.sort_by = static_cast<korvel_profile::SortBy>(variant / 24 % 8);
    if (!asked.emplace(q.group_by, q.sort_by).second) continue;
    // Metadata groups use the key "block", and at most three samples are listed.
    q.metadata_key = "block";
    q.sample_limit = 3;
    const QueryReport result = korvel_profile::query(report, q);
    std::string problem = query_violation(report, q, result);
    if (!problem.empty()) problem = "query: " + problem;
    // The columns are checked only once the records' answer passes.
    if (problem.empty()) problem = columns_violation(report, *columns.value, q, result);
    if (!problem.empty()) {
      return problem + " (variant " + std::to_string(variant) + ": group_by " +
             std::to_string(static_cast<int>(q.group_by)) + ", sort_by " + std::to_string(static_cast<int>(q.sort_by)) +
             ")";
    }
  }
  return {};
}

// The single-variant form wraps `variant` in a span of one.
inline std::string profile_file_violation(std::string_view json, std::uint64_t variant) {
  return profile_file_violation(json, std::span(&variant, 1));
}

}  // namespace korvel_test

#endif  // KORVEL_TESTS_SUPPORT_INVARIANTS_H_
