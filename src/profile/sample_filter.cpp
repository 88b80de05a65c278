#include "korvel/profile/sample_filter.h"

#include "profile/internal/sample_filter.h"

#include <algorithm>
#include <limits>
#include <string_view>

namespace korvel_profile {
namespace {

bool satisfies(const MetadataFilter& filter, const std::vector<korvel_package::ProfileMetadata>& entries) {
  return std::any_of(entries.begin(), entries.end(), [&](const korvel_package::ProfileMetadata& entry) {
    return entry.name == filter.name && (!filter.value || entry.value == *filter.value);
  });
}

}  // namespace

namespace internal {

bool matches_step(const Query& q, const korvel_package::CycleSample& sample, std::uint64_t offset,
                  std::uint32_t sample_duration) noexcept {
  const korvel_package::ProfileStep& step = sample.step;
  if (q.kind || !q.kinds.empty()) {
    // A stored kind outside the enumeration is no kind a query can ask for.
    const auto kind = static_cast<unsigned>(kind_of(sample));
    if (kind >= 8 || ((wanted_kinds(q) >> kind) & 1u) == 0) return false;
  }
  if (q.kernel && *q.kernel != step.kernel) return false;
  if (q.operation_contains &&
      std::string_view(step.operation).find(*q.operation_contains) == std::string_view::npos) {
    return false;
  }
  if (!q.phases.empty() && !q.phases.contains(step.phase)) return false;
  if (q.at_offset || q.from_offset || q.to_offset) {
    // offset < 2^32 from sample_offset cannot overflow; saturate for any other caller.
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    const std::uint64_t end = offset > kMax - sample_duration ? kMax : offset + sample_duration;
    if (q.at_offset && (*q.at_offset < offset || *q.at_offset >= end)) return false;
    if ((q.from_offset || q.to_offset) && !overlaps_range(q, offset, end)) return false;
  }
  for (const MetadataFilter& filter : q.metadata) {
    if (!satisfies(filter, step.metadata)) return false;
  }
  return true;
}

bool overlaps_range(const Query& q, std::uint64_t offset, std::uint64_t end) noexcept {
  // An empty sample, or an empty range, shares no cycle with anything.
  if (offset >= end || empty_range(q)) return false;
  return (!q.from_offset || *q.from_offset < end) && (!q.to_offset || offset < *q.to_offset);
}

bool empty_range(const Query& q) noexcept { return q.from_offset && q.to_offset && *q.from_offset >= *q.to_offset; }

std::uint8_t wanted_kinds(const Query& q) noexcept {
  std::uint8_t bits = 0;
  // A kind outside the enumeration asks for nothing: no sample holds one the
  // bits could name, and a shift past the width would be undefined.
  const auto add = [&bits](StepKind kind) {
    const auto value = static_cast<unsigned>(kind);
    if (value < 8) bits |= static_cast<std::uint8_t>(1u << value);
  };
  if (q.kind) add(*q.kind);
  for (const StepKind kind : q.kinds) add(kind);
  return bits;
}

bool has_criteria_beyond_kind(const Query& q) noexcept {
  return q.kernel || q.operation_contains || !q.phases.empty() || q.at_offset || q.from_offset || q.to_offset ||
         !q.metadata.empty();
}

}  // namespace internal

bool matches_query(const Query& q, std::uint32_t tile, const korvel_package::CycleSample& sample,
                   std::uint64_t offset, std::uint32_t sample_duration) noexcept {
  // The tile check sits between operation and phase in the documented order;
  // the criteria have no effects, so checking it first gives the same answer.
  if (!q.tiles.empty() && !q.tiles.contains(tile)) return false;
  return internal::matches_step(q, sample, offset, sample_duration);
}

}  // namespace korvel_profile
