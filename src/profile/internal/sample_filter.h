// profile/internal/sample_filter.h
//
// Internal to korvel (target korvel_internal, not installed). The parts of
// matches_query that a query's pass calls per sample.
#ifndef KORVEL_PROFILE_INTERNAL_SAMPLE_FILTER_H_
#define KORVEL_PROFILE_INTERNAL_SAMPLE_FILTER_H_

#include <cstdint>

#include "korvel/package/profile_report.h"
#include "korvel/profile/query.h"

namespace korvel_profile::internal {

// matches_query without the tile criterion, for callers that check the tile
// once for all of a tile's samples.
bool matches_step(const Query& q, const korvel_package::CycleSample& sample, std::uint64_t offset,
                  std::uint32_t sample_duration) noexcept;

// Whether a sample covering [offset, end) shares a cycle with the query's
// range [from_offset, to_offset), an absent end being open; false for an
// empty sample and for an empty range.
bool overlaps_range(const Query& q, std::uint64_t offset, std::uint64_t end) noexcept;

// Whether the query's range holds no cycle: both ends present, from_offset at
// or past to_offset.
bool empty_range(const Query& q) noexcept;
// The kinds `q` selects as bits (bit k: StepKind k): `kind` and `kinds`
// together; 0 when it sets neither, which selects every kind.
std::uint8_t wanted_kinds(const Query& q) noexcept;

// Whether `q` sets any criterion that matches_step checks besides the kind;
// when it does not, matches_step is true for every sample of the kind asked.
bool has_criteria_beyond_kind(const Query& q) noexcept;

}  // namespace korvel_profile::internal

#endif  // KORVEL_PROFILE_INTERNAL_SAMPLE_FILTER_H_
