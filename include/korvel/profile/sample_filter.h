// korvel/profile/sample_filter.h
//
// Which samples a query selects: a conjunction of the query's criteria, where
// an unset criterion (absent, or an empty set or list) selects everything.
//
// Example (a test compiles and runs it):
//
//   korvel_profile::Query q;
//   q.kind = korvel_profile::StepKind::Compute;
//   q.at_offset = 12;
//   // a compute sample at offset 10 lasting 10 cycles is running at 12:
//   korvel_profile::matches_query(q, 9, sample, 10, 10);  // true
//
// All text comparisons are exact and byte for byte.
#ifndef KORVEL_PROFILE_SAMPLE_FILTER_H_
#define KORVEL_PROFILE_SAMPLE_FILTER_H_

#include <cstdint>

#include "korvel/package/profile_report.h"
#include "korvel/profile/query.h"

namespace korvel_profile {

// Whether `q` selects the sample held by physical tile `tile`, whose offset
// from the common origin is `offset` and whose length is `sample_duration`
// cycles. Checks, in this order: kind; kernel (an empty query kernel selects
// only samples without a kernel); operation_contains as a substring (the empty
// text is in every operation); tiles; phases (any epoch); at_offset, which
// needs offset <= at_offset < offset + sample_duration (so a sample of 0
// cycles never matches); from_offset and to_offset, which need
// [offset, offset + sample_duration) to share a cycle with
// [from_offset, to_offset) (an absent end is open; an empty range, from_offset
// >= to_offset, matches nothing); and every metadata filter, each satisfied by
// some entry of the step. offset + sample_duration saturates at 2^64 - 1.
// Allocates nothing.
bool matches_query(const Query& q, std::uint32_t tile, const korvel_package::CycleSample& sample,
                   std::uint64_t offset, std::uint32_t sample_duration) noexcept;

}  // namespace korvel_profile

#endif  // KORVEL_PROFILE_SAMPLE_FILTER_H_
