/*
 * Orders group summaries by a chosen figure and optionally keeps only the leading ones.
 * sort_figure reduces each summary to one number for the chosen sort. compare_groups hands the two
 * figures, each group's first offset and a deferred name comparison to compare_ranked.
 * order_groups sorts stably with that comparison, then truncates.
 */
#include "korvel/profile/group_order.h"

#include <algorithm>

namespace korvel_profile {

std::uint64_t sort_figure(SortBy sort_by, const GroupSummary& group) noexcept {
  switch (sort_by) {
    case SortBy::PhaseCycles: return group.phase_cycles;
    case SortBy::WorkCycles: return group.work_cycles;
    case SortBy::MaximumCycles: return group.maximum_cycles;
    case SortBy::Samples: return group.sample_count;
    // Every group yields the same figure here, so the order rests on the other inputs to
    // compare_ranked.
    case SortBy::Name: return 0;
    case SortBy::MeanCycles: return real_order(group.mean_cycles);
    case SortBy::P50Cycles: return group.p50_cycles;
    case SortBy::P95Cycles: return group.p95_cycles;
  }
  // Reached only when sort_by holds a value none of the cases name.
  return 0;
}

std::strong_ordering compare_groups(SortBy sort_by, const GroupSummary& left, const GroupSummary& right) noexcept {
  // std::string orders through char_traits<char>::compare, which compares as unsigned char.
  return compare_ranked(sort_by, sort_figure(sort_by, left), left.first_offset, sort_figure(sort_by, right),
                        right.first_offset, [&] { return left.name <=> right.name; });
}

void order_groups(std::vector<GroupSummary>& groups, SortBy sort_by, std::optional<std::uint64_t> limit) {
  // The stable sort keeps the incoming order of groups that compare equal.
  std::stable_sort(groups.begin(), groups.end(), [sort_by](const GroupSummary& a, const GroupSummary& b) {
    return compare_groups(sort_by, a, b) < 0;
  });
  // A limit at or above the group count keeps every group. A limit of 0 empties the list.
  if (limit && *limit < groups.size()) groups.resize(static_cast<std::size_t>(*limit));
}

}  // namespace korvel_profile
