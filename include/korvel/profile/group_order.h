// korvel/profile/group_order.h
//
// The order of a query's groups and the cut to its limit. Numeric keys put
// larger groups first, names go in ascending byte order; ties go to the
// smaller first offset, then the smaller name, so any two differently named
// groups are ordered the same way every time.
//
// Example:
//
//   korvel_profile::order_groups(groups, korvel_profile::SortBy::Name, 1);
//   // groups holds the group with the smallest name ("tile 10" before "tile 9")
#ifndef KORVEL_PROFILE_GROUP_ORDER_H_
#define KORVEL_PROFILE_GROUP_ORDER_H_

#include <compare>
#include <cstdint>
#include <optional>
#include <vector>

#include "korvel/profile/query.h"

namespace korvel_profile {

// Less when `left` goes before `right` under `sort_by`: first by its key
// (phase_cycles, work_cycles, maximum_cycles, sample_count descending, or
// name ascending by unsigned bytes, a proper prefix first), then by
// first_offset ascending, then by name ascending. Equal only when all of these
// are equal. An unknown sort_by value orders by the tie-breaks alone.
std::strong_ordering compare_groups(SortBy sort_by, const GroupSummary& left, const GroupSummary& right) noexcept;

// Sorts `groups` stably by compare_groups and, when `limit` is present, keeps
// the first `limit` of them (0 keeps none).
void order_groups(std::vector<GroupSummary>& groups, SortBy sort_by, std::optional<std::uint64_t> limit);

}  // namespace korvel_profile

#endif  // KORVEL_PROFILE_GROUP_ORDER_H_
