// korvel/profile/group_order.h
//
// The order of a query's groups and the cut to its limit. Numeric keys put
// larger groups first, names go in ascending byte order; ties go to the
// smaller first offset, then the smaller name, so any two differently named
// groups are ordered the same way every time.
//
// Example (a test compiles and runs it):
//
//   korvel_profile::order_groups(groups, korvel_profile::SortBy::Name, 1);
//   // groups holds the group with the smallest name ("tile 10" before "tile 9")
#ifndef KORVEL_PROFILE_GROUP_ORDER_H_
#define KORVEL_PROFILE_GROUP_ORDER_H_

#include <bit>
#include <compare>
#include <cstdint>
#include <optional>
#include <vector>

#include "korvel/profile/query.h"

namespace korvel_profile {

// A non-negative real figure as an unsigned number in the same order: its
// IEEE-754 bits, which order as the values do for values from +0 up.
constexpr std::uint64_t real_order(double non_negative) noexcept { return std::bit_cast<std::uint64_t>(non_negative); }

// The figure that `sort_by` orders groups by, as an unsigned number in that
// figure's order: phase_cycles, work_cycles, maximum_cycles, sample_count,
// p50_cycles and p95_cycles themselves, and mean_cycles (a real) through
// real_order; 0 for SortBy::Name or an unknown value.
std::uint64_t sort_figure(SortBy sort_by, const GroupSummary& group) noexcept;

// The order of two groups from what decides it: each one's sort figure and
// first offset, and `by_name`, the order of their names (called only when
// needed). compare_groups is this over summaries; the query engine calls it
// over its own compact groups, so the order is written once.
template <typename NameOrder>
constexpr std::strong_ordering compare_ranked(SortBy sort_by, std::uint64_t left_figure, std::uint64_t left_first_offset,
                                              std::uint64_t right_figure, std::uint64_t right_first_offset,
                                              NameOrder&& by_name) {
  if (sort_by == SortBy::Name) {
    if (const std::strong_ordering names = by_name(); names != 0) return names;
  } else if (left_figure != right_figure) {
    return right_figure <=> left_figure;  // larger first
  }
  if (left_first_offset != right_first_offset) return left_first_offset <=> right_first_offset;
  return by_name();
}

// Less when `left` goes before `right` under `sort_by`: first by its key
// (phase_cycles, work_cycles, maximum_cycles, sample_count, mean_cycles,
// p50_cycles, p95_cycles descending, or name ascending by unsigned bytes, a
// proper prefix first), then by
// first_offset ascending, then by name ascending. Equal only when all of these
// are equal. An unknown sort_by value orders by the tie-breaks alone.
std::strong_ordering compare_groups(SortBy sort_by, const GroupSummary& left, const GroupSummary& right) noexcept;

// Sorts `groups` stably by compare_groups and, when `limit` is present, keeps
// the first `limit` of them (0 keeps none).
void order_groups(std::vector<GroupSummary>& groups, SortBy sort_by, std::optional<std::uint64_t> limit);

}  // namespace korvel_profile

#endif  // KORVEL_PROFILE_GROUP_ORDER_H_
