/*
 * Turns matching samples into an ordered, limited list of SampleRecords. A whole candidate vector
 * can be stable-sorted by listed_before and cut at once. Otherwise candidates gather in a
 * SampleListing that prune_listing trims to the best `limit`, keeping the worst survivor as its
 * bar. listed_samples then sorts what is left, cuts again and copies each sample's fields, text
 * and metadata out of the ProfileColumns.
 */
#include "profile/internal/sample_listing.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "korvel/profile/cycle_arithmetic.h"
#include "korvel/profile/query_words.h"

namespace korvel_profile::internal {
namespace {

// Candidates that tie under listed_before fall to the lower sequence, so distinct sequences give a
// total order and nth_element and sort agree on the survivors.
bool ranked_before(const RankedCandidate& left, const RankedCandidate& right) noexcept {
  if (listed_before(left.candidate, right.candidate)) return true;
  if (listed_before(right.candidate, left.candidate)) return false;
  return left.sequence < right.sequence;
}

}  // namespace

SampleRecord sample_record(const korvel_package::ProfileColumns& columns, Candidate candidate) {
  const std::uint64_t s = candidate.sample;
  SampleRecord record;
  record.physical_tile = candidate.tile;
  record.offset = candidate.offset;
  record.duration = candidate.duration;
  record.phase = columns.phase[s];
  record.epoch = columns.epoch[s];
  record.kind = korvel_package::step_kind_word(columns.kind[s]);
  record.operation = korvel_package::text(columns, columns.operation[s]);
  record.kernel = korvel_package::text(columns, columns.kernel[s]);
  // Metadata of sample s occupies [metadata_offsets[s], metadata_offsets[s + 1]), so the offsets
  // column needs one entry past the last sample.
  const std::uint64_t first = columns.metadata_offsets[s];
  const std::uint64_t last = columns.metadata_offsets[s + 1];
  record.metadata.reserve(last - first);
  for (std::uint64_t m = first; m < last; ++m) {
    const korvel_package::MetadataIds entry = columns.metadata[m];
    record.metadata.push_back(
        {std::string(korvel_package::text(columns, entry.name)), std::string(korvel_package::text(columns, entry.value))});
  }
  return record;
}

void order_candidates(std::vector<Candidate>& candidates, std::uint64_t sample_limit) {
  std::stable_sort(candidates.begin(), candidates.end(), listed_before);
  if (sample_limit < candidates.size()) candidates.resize(static_cast<std::size_t>(sample_limit));
}

SampleListing make_listing(std::uint64_t limit) {
  SampleListing listing;
  listing.limit = limit;
  // Twice the limit, at least a little room, at most what can be counted.
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // Example: limit 10 gives capacity 64 and limit 100 gives 200; above half the maximum, doubling
  // would overflow, so it saturates.
  listing.capacity = limit > kMax / 2 ? kMax : std::max<std::uint64_t>(2 * limit, 64);
  return listing;
}

void prune_listing(SampleListing& listing) {
  std::vector<RankedCandidate>& kept = listing.kept;
  // With limit 0 the list is emptied here, which also keeps limit - 1 below from wrapping around.
  if (listing.limit == 0) kept.clear();
  if (kept.size() <= listing.limit) return;
  // After nth_element the element at limit - 1 ranks as in a full sort and all before it rank no
  // worse, so erasing past it leaves exactly the limit best, unordered.
  const auto worst_kept = kept.begin() + static_cast<std::ptrdiff_t>(listing.limit - 1);
  std::nth_element(kept.begin(), worst_kept, kept.end(), ranked_before);
  listing.bar = *worst_kept;
  listing.has_bar = true;
  kept.erase(worst_kept + 1, kept.end());
}

std::vector<SampleRecord> listed_samples(const korvel_package::ProfileColumns& columns, SampleListing&& listing) {
  std::vector<RankedCandidate>& kept = listing.kept;
  std::sort(kept.begin(), kept.end(), ranked_before);  // sequence makes it a total order
  // Candidates added since the last prune can leave more than limit kept.
  if (listing.limit < kept.size()) kept.resize(static_cast<std::size_t>(listing.limit));
  std::vector<SampleRecord> records;
  records.reserve(kept.size());
  for (const RankedCandidate& ranked : kept) records.push_back(sample_record(columns, ranked.candidate));
  return records;
}

}  // namespace korvel_profile::internal
