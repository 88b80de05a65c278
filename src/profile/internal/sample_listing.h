// profile/internal/sample_listing.h
//
// Internal to korvel (target korvel_internal, not installed). The sample listing: matched samples kept as `Candidate`s during a query's
// pass, the longest of which become self-contained `SampleRecord`s.
//
// Example:
//
//   auto listing = korvel_profile::internal::make_listing(2);
//   korvel_profile::internal::offer(listing, {.tile = 2, .offset = 0, .duration = 5, .sample = 0});
//   korvel_profile::internal::offer(listing, {.tile = 2, .offset = 5, .duration = 30, .sample = 1});
//   korvel_profile::internal::offer(listing, {.tile = 3, .offset = 0, .duration = 10, .sample = 2});
//   auto records = korvel_profile::internal::listed_samples(columns, std::move(listing));
//   // records: sample 1's (30 cycles), then sample 2's (10 cycles)
//
// Listing order: longer first, then the smaller physical tile, then the
// smaller offset; candidates equal in all three keep the order they came in.
#ifndef KORVEL_PROFILE_INTERNAL_SAMPLE_LISTING_H_
#define KORVEL_PROFILE_INTERNAL_SAMPLE_LISTING_H_

#include <cstdint>
#include <string>
#include <vector>

#include "korvel/package/profile_columns.h"
#include "korvel/profile/query.h"

namespace korvel_profile::internal {

// A matched sample kept for the listing: its index in the profile's columns
// and the keys it is listed by; nothing is copied.
struct Candidate {
  std::uint32_t tile = 0;      // physical tile holding the sample
  std::uint64_t offset = 0;    // cycles after the profile's common origin
  std::uint32_t duration = 0;  // cycles
  std::uint64_t sample = 0;    // index into the columns
};

// The listed form of a candidate, copying the sample's phase, epoch, kind
// word, operation, kernel (empty stays empty) and every metadata entry in
// order. `candidate.sample` must be below sample_count(columns).
SampleRecord sample_record(const korvel_package::ProfileColumns& columns, Candidate candidate);

// Whether `left` is listed before `right` by the keys alone: longer first,
// then smaller tile, then smaller offset. A strict weak order.
constexpr bool listed_before(const Candidate& left, const Candidate& right) noexcept {
  if (left.duration != right.duration) return left.duration > right.duration;
  if (left.tile != right.tile) return left.tile < right.tile;
  return left.offset < right.offset;
}

// Sorts `candidates` stably by listed_before and keeps the first
// `sample_limit` of them.
void order_candidates(std::vector<Candidate>& candidates, std::uint64_t sample_limit);

// A candidate with its position among all candidates offered, which breaks
// ties the way a stable sort would.
struct RankedCandidate {
  Candidate candidate;
  std::uint64_t sequence = 0;
};

// The listing built during one pass with bounded memory: it keeps at most
// about twice `limit` candidates, pruning to the best `limit` whenever the
// buffer fills, and afterwards rejects any candidate not better than the worst
// one kept. The result equals order_candidates over every candidate offered.
struct SampleListing {
  std::uint64_t limit = 0;
  std::uint64_t capacity = 0;        // prune when this many are kept
  std::uint64_t offered = 0;         // candidates offered so far
  std::vector<RankedCandidate> kept;
  bool has_bar = false;              // set after the first prune
  RankedCandidate bar;               // the worst candidate that survived the last prune
};

// An empty listing of at most `limit` samples; limit 0 lists none and keeps nothing.
SampleListing make_listing(std::uint64_t limit);

void prune_listing(SampleListing& listing);

// Offers one candidate. Cheap when it cannot make the cut.
inline void offer(SampleListing& listing, const Candidate& candidate) {
  const std::uint64_t sequence = listing.offered++;
  if (listing.limit == 0) return;
  // A later candidate with keys equal to the bar's comes after it, so it must beat it.
  if (listing.has_bar && !listed_before(candidate, listing.bar.candidate)) return;
  listing.kept.push_back({candidate, sequence});
  if (listing.kept.size() >= listing.capacity) prune_listing(listing);
}

// The listing's records, best first, at most `limit` of them; the candidates
// index into `columns`.
std::vector<SampleRecord> listed_samples(const korvel_package::ProfileColumns& columns, SampleListing&& listing);

}  // namespace korvel_profile::internal

#endif  // KORVEL_PROFILE_INTERNAL_SAMPLE_LISTING_H_
