#include "korvel/profile/group_order.h"

#include <algorithm>

namespace korvel_profile {

std::strong_ordering compare_groups(SortBy sort_by, const GroupSummary& left, const GroupSummary& right) noexcept {
  // Numeric keys compare right against left: larger first.
  std::strong_ordering primary = std::strong_ordering::equal;
  switch (sort_by) {
    case SortBy::PhaseCycles: primary = right.phase_cycles <=> left.phase_cycles; break;
    case SortBy::WorkCycles: primary = right.work_cycles <=> left.work_cycles; break;
    case SortBy::MaximumCycles: primary = right.maximum_cycles <=> left.maximum_cycles; break;
    case SortBy::Samples: primary = right.sample_count <=> left.sample_count; break;
    case SortBy::Name: primary = left.name <=> right.name; break;
  }
  if (primary != 0) return primary;
  if (const auto by_offset = left.first_offset <=> right.first_offset; by_offset != 0) return by_offset;
  // std::string orders through char_traits<char>::compare, which compares as unsigned char.
  return left.name <=> right.name;
}

void order_groups(std::vector<GroupSummary>& groups, SortBy sort_by, std::optional<std::uint64_t> limit) {
  std::stable_sort(groups.begin(), groups.end(), [sort_by](const GroupSummary& a, const GroupSummary& b) {
    return compare_groups(sort_by, a, b) < 0;
  });
  if (limit && *limit < groups.size()) groups.resize(static_cast<std::size_t>(*limit));
}

}  // namespace korvel_profile
