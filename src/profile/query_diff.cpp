/*
 * Compares two query reports group by group. Each side's groups are sorted by name and dimensions
 * and merged into one list in which each group is marked as on both sides, only the base or only
 * the new side, and its figures are subtracted: counts saturate at the int64 ends, and ratios are
 * taken against the base where it is nonzero. The list is then ordered by how far the sort figure
 * moved, largest first with key order breaking ties, cut to the query's limit, and joined by each
 * side's first sample records. compare_profiles queries each profile without a group limit first,
 * so the limit applies only after matching.
 */
#include "korvel/profile/query_diff.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <numeric>
#include <tuple>
#include <utility>

namespace korvel_profile {
namespace {

// new - base as a signed number, saturating where it leaves the int64 range.
std::int64_t signed_change(std::uint64_t base, std::uint64_t current) noexcept {
  // The unsigned difference is taken on the larger side first, so it never wraps; for example base
  // 10 and current 3 give down 7 and so -7, while a drop of more than the int64 maximum returns
  // the int64 minimum.
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (current >= base) {
    const std::uint64_t up = current - base;
    return up > kMax ? std::numeric_limits<std::int64_t>::max() : static_cast<std::int64_t>(up);
  }
  const std::uint64_t down = base - current;
  return down > kMax ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(down);
}

// A zero base has no ratio, since dividing would give an infinity or NaN; otherwise base 200 and
// current 150 give (150 - 200) / 200 = -0.25.
std::optional<double> relative_change(std::uint64_t base, std::uint64_t current) noexcept {
  if (base == 0) return std::nullopt;
  // Differences first, in doubles, so that equal figures give exactly 0.
  return (static_cast<double>(current) - static_cast<double>(base)) / static_cast<double>(base);
}

GroupChange group_change(const GroupSummary& base, const GroupSummary& current) {
  // Fields passed to signed_change saturate; the others are subtracted directly in their own type.
  GroupChange c;
  c.sample_count = signed_change(base.sample_count, current.sample_count);
  c.tile_count = signed_change(base.tile_count, current.tile_count);
  c.phase_count = signed_change(base.phase_count, current.phase_count);
  c.phase_cycles = signed_change(base.phase_cycles, current.phase_cycles);
  c.phase_ms = current.phase_ms - base.phase_ms;
  c.work_cycles = signed_change(base.work_cycles, current.work_cycles);
  c.average_active_tiles = current.average_active_tiles - base.average_active_tiles;
  c.mean_cycles = current.mean_cycles - base.mean_cycles;
  c.p50_cycles = signed_change(base.p50_cycles, current.p50_cycles);
  c.p95_cycles = signed_change(base.p95_cycles, current.p95_cycles);
  c.maximum_cycles = signed_change(base.maximum_cycles, current.maximum_cycles);
  c.first_offset = signed_change(base.first_offset, current.first_offset);
  c.last_offset = signed_change(base.last_offset, current.last_offset);
  c.relative_phase_cycles = relative_change(base.phase_cycles, current.phase_cycles);
  c.relative_work_cycles = relative_change(base.work_cycles, current.work_cycles);
  c.relative_p50_cycles = relative_change(base.p50_cycles, current.p50_cycles);
  c.relative_p95_cycles = relative_change(base.p95_cycles, current.p95_cycles);
  return c;
}

bool key_less(const GroupSummary& a, const GroupSummary& b) {
  // std::string and std::map compare texts as unsigned bytes, a proper prefix first.
  return std::tie(a.name, a.dimensions) < std::tie(b.name, b.dimensions);
}

// Indices of `groups` in key order; equal keys keep their order.
std::vector<std::size_t> key_order(const std::vector<GroupSummary>& groups) {
  std::vector<std::size_t> order(groups.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return key_less(groups[a], groups[b]); });
  return order;
}

GroupComparison compared(const GroupSummary* base, const GroupSummary* current) {
  // A group present on one side only changes by its full figures: one only in the new report with
  // sample_count 5 gives +5, and its relative changes are empty because the base figure is 0.
  const GroupSummary absent{};  // the figures of the side without the group
  GroupComparison g;
  const GroupSummary& present = base != nullptr ? *base : *current;
  g.name = present.name;
  g.dimensions = present.dimensions;
  g.status = base == nullptr ? GroupStatus::OnlyNew : current == nullptr ? GroupStatus::OnlyBase : GroupStatus::Both;
  if (base != nullptr) g.base_group = *base;
  if (current != nullptr) g.new_group = *current;
  g.change = group_change(base != nullptr ? *base : absent, current != nullptr ? *current : absent);
  return g;
}

// |new - base| of the sort figure, exact in unsigned arithmetic; for
// mean_cycles, the size of its change (a real) through real_order.
std::uint64_t sort_distance(SortBy sort_by, const GroupComparison& g) {
  // Other figures give an exact unsigned distance: base p95 100 and new 40 give 60, and a side
  // without the group counts as 0.
  if (sort_by == SortBy::MeanCycles) return real_order(std::fabs(g.change.mean_cycles));
  const std::uint64_t base = g.base_group ? sort_figure(sort_by, *g.base_group) : 0;
  const std::uint64_t current = g.new_group ? sort_figure(sort_by, *g.new_group) : 0;
  return current >= base ? current - base : base - current;
}

ReportTotals totals(const QueryReport& report) {
  return {report.clock_hz,          report.tile_count,           report.sample_count,
          report.matched_sample_count, report.profile_span_cycles, report.profile_span_ms};
}

std::vector<SampleRecord> first_samples(const std::vector<SampleRecord>& samples, std::uint64_t limit) {
  // The minimum is taken in 64 bits before narrowing, so a limit above the record count keeps
  // every record.
  const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(samples.size(), limit));
  return {samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(count)};
}

}  // namespace

std::string_view status_word(GroupStatus status) noexcept {
  switch (status) {
    case GroupStatus::Both: return "both";
    case GroupStatus::OnlyBase: return "only_base";
    case GroupStatus::OnlyNew: return "only_new";
  }
  // Reached only for a value outside the three enumerators.
  return "both";  // unreachable for valid enumerators
}

QueryComparison compare_reports(const QueryReport& base_report, const QueryReport& new_report, const Query& q) {
  QueryComparison result;
  result.base_totals = totals(base_report);
  result.new_totals = totals(new_report);
  // The offset is taken from the base report alone.
  result.at_offset = base_report.at_offset;

  // Match by a merge of both sides in key order: linear after the two sorts,
  // and independent of the order in which the reports list their groups.
  const std::vector<GroupSummary>& base = base_report.groups;
  const std::vector<GroupSummary>& current = new_report.groups;
  const std::vector<std::size_t> base_order = key_order(base);
  const std::vector<std::size_t> new_order = key_order(current);
  result.groups.reserve(std::max(base.size(), current.size()));
  std::size_t i = 0, j = 0;
  // Each step takes the side with the smaller key, or both when the keys are equal. Equal keys
  // within one side pair in turn: two base groups A against one new A give one Both entry and then
  // one OnlyBase entry.
  while (i < base_order.size() || j < new_order.size()) {
    const GroupSummary* b = i < base_order.size() ? &base[base_order[i]] : nullptr;
    const GroupSummary* n = j < new_order.size() ? &current[new_order[j]] : nullptr;
    // With the new side exhausted, or the base key smaller, the base group has no partner.
    if (b != nullptr && (n == nullptr || key_less(*b, *n))) {
      result.groups.push_back(compared(b, nullptr));
      ++i;
    } else if (b == nullptr || key_less(*n, *b)) {
      result.groups.push_back(compared(nullptr, n));
      ++j;
    } else {
      result.groups.push_back(compared(b, n));
      ++i;
      ++j;
    }
  }

  const SortBy sort_by = q.sort_by;
  std::vector<std::uint64_t> distance(result.groups.size());
  for (std::size_t k = 0; k < result.groups.size(); ++k) distance[k] = sort_distance(sort_by, result.groups[k]);
  std::vector<std::size_t> order(result.groups.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  // The merge left the groups in key order, so a stable sort on the distance
  // alone breaks its ties by name and dimensions.
  if (sort_by != SortBy::Name) {
    // Sorted by distance, largest first; SortBy::Name skips this sort and keeps the merge's key
    // order.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return distance[a] > distance[b]; });
  }
  std::size_t keep = order.size();
  // An absent limit keeps every group.
  if (q.limit && *q.limit < keep) keep = static_cast<std::size_t>(*q.limit);
  std::vector<GroupComparison> ordered;
  ordered.reserve(keep);
  // Each group is moved out of result.groups, which the kept ones then replace.
  for (std::size_t k = 0; k < keep; ++k) ordered.push_back(std::move(result.groups[order[k]]));
  result.groups = std::move(ordered);

  // Each side keeps at most sample_limit records from the start of its report's list.
  result.base_samples = first_samples(base_report.samples, q.sample_limit);
  result.new_samples = first_samples(new_report.samples, q.sample_limit);
  return result;
}

QueryComparison compare_profiles(const korvel_package::ProfileColumns& base_profile,
                                 const korvel_package::ProfileColumns& new_profile, const Query& q) {
  Query unlimited = q;
  // Both queries list every group; a limit applied before matching could drop a group from one
  // side and show it falsely as only on the other.
  unlimited.limit.reset();
  return compare_reports(query(base_profile, unlimited), query(new_profile, unlimited), q);
}

QueryComparison compare_profiles(const korvel_package::ProfileReport& base_profile,
                                 const korvel_package::ProfileReport& new_profile, const Query& q) {
  Query unlimited = q;
  unlimited.limit.reset();
  // One side's columns at a time.
  QueryReport base_report = query(korvel_package::to_columns(base_profile), unlimited);
  return compare_reports(base_report, query(korvel_package::to_columns(new_profile), unlimited), q);
}

}  // namespace korvel_profile
