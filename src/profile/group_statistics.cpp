#include "profile/internal/group_statistics.h"
#include "profile/internal/interval_union.h"

#include <bit>
#include <cstddef>
#include <functional>
#include <utility>

#include "korvel/profile/cycle_arithmetic.h"

namespace korvel_profile::internal {
namespace {

constexpr std::uint64_t start_of(std::uint64_t interval) noexcept { return interval >> 32; }
constexpr std::uint32_t length_of(std::uint64_t interval) noexcept { return static_cast<std::uint32_t>(interval); }

// Below this many samples a comparison sort or selection beats the counting.
constexpr std::size_t kSmallGroup = 256;

// Orders packed intervals, whose starts lie from `lowest` to `highest`, by
// start. The union length does not depend on the order of equal starts, so a
// radix sort on the start serves: keys are starts less `lowest`, in as few
// passes of at most 11 bits as their width needs.
void sort_by_start(std::vector<std::uint64_t>& intervals, std::uint64_t lowest, std::uint64_t highest) {
  const std::size_t n = intervals.size();
  if (highest == lowest) return;  // equal starts are in order already
  if (n <= kSmallGroup || n > 0xffff'ffffu) {  // the counts below are 32-bit
    std::sort(intervals.begin(), intervals.end());
    return;
  }
  const int bits = static_cast<int>(std::bit_width(highest - lowest));
  const int passes = (bits + 10) / 11;
  const int digit_bits = (bits + passes - 1) / passes;
  const std::uint64_t digit_mask = (std::uint64_t{1} << digit_bits) - 1;
  std::vector<std::uint32_t> counts(static_cast<std::size_t>(passes) << digit_bits);
  for (const std::uint64_t interval : intervals) {
    const std::uint64_t key = start_of(interval) - lowest;
    for (int p = 0; p < passes; ++p) {
      ++counts[(static_cast<std::size_t>(p) << digit_bits) + ((key >> (p * digit_bits)) & digit_mask)];
    }
  }
  std::vector<std::uint64_t> scratch(n);
  std::uint64_t* from = intervals.data();
  std::uint64_t* to = scratch.data();
  for (int p = 0; p < passes; ++p) {
    std::uint32_t* count = counts.data() + (static_cast<std::size_t>(p) << digit_bits);
    std::uint32_t position = 0;
    for (std::uint64_t d = 0; d <= digit_mask; ++d) position += std::exchange(count[d], position);
    const int shift = p * digit_bits;
    for (std::size_t i = 0; i < n; ++i) {
      to[count[((start_of(from[i]) - lowest) >> shift) & digit_mask]++] = from[i];
    }
    std::swap(from, to);
  }
  if (from != intervals.data()) intervals.swap(scratch);
}

// Length of the union of the packed intervals, ordered by start.
std::uint64_t packed_union_length(const std::vector<std::uint64_t>& intervals) {
  return union_of_sorted(
      intervals.size(), [&](std::size_t i) { return start_of(intervals[i]); },
      [&](std::size_t i) { return start_of(intervals[i]) + length_of(intervals[i]); });
}

// The values at ascending ranks `low` <= `high`, as a full sort would place
// them. Large groups first count the values into buckets by their top bits,
// then select within the buckets that hold the ranks.
std::pair<std::uint32_t, std::uint32_t> values_at(std::vector<std::uint32_t>& values, std::size_t low,
                                                  std::size_t high, std::uint32_t maximum) {
  const auto select = [](std::vector<std::uint32_t>& part, std::size_t rank_low, std::size_t rank_high) {
    std::nth_element(part.begin(), part.begin() + rank_low, part.end());
    const std::uint32_t at_low = part[rank_low];
    // Everything from rank_low on is at least at_low, so rank_high lies there.
    std::nth_element(part.begin() + rank_low, part.begin() + rank_high, part.end());
    return std::pair{at_low, part[rank_high]};
  };
  if (values.size() <= kSmallGroup) return select(values, low, high);
  // About one bucket per four values, at most 2^16.
  const int bucket_bits = std::min(16, static_cast<int>(std::bit_width(values.size())) - 2);
  const int shift = std::max(0, static_cast<int>(std::bit_width(maximum)) - bucket_bits);
  std::vector<std::uint32_t> counts((maximum >> shift) + std::size_t{1});
  for (const std::uint32_t value : values) ++counts[value >> shift];
  // Buckets holding ranks `low` and `high`, and how many values lie below each.
  std::size_t seen = 0;
  std::size_t b = 0;
  for (; seen + counts[b] <= low; ++b) seen += counts[b];
  const std::size_t bucket_low = b;
  const std::size_t below_low = seen;
  for (; seen + counts[b] <= high; ++b) seen += counts[b];
  const std::size_t bucket_high = b;
  const std::size_t below_high = seen;
  std::vector<std::uint32_t> in_low;
  std::vector<std::uint32_t> in_high;
  in_low.reserve(counts[bucket_low]);
  if (bucket_high != bucket_low) in_high.reserve(counts[bucket_high]);
  for (const std::uint32_t value : values) {
    const std::size_t bucket = value >> shift;
    if (bucket == bucket_low) {
      in_low.push_back(value);
    } else if (bucket == bucket_high) {
      in_high.push_back(value);
    }
  }
  if (bucket_high == bucket_low) return select(in_low, low - below_low, high - below_low);
  std::nth_element(in_low.begin(), in_low.begin() + (low - below_low), in_low.end());
  std::nth_element(in_high.begin(), in_high.begin() + (high - below_high), in_high.end());
  return {in_low[low - below_low], in_high[high - below_high]};
}

// Number of distinct values; ascending lists (tiles in report order) need no lookups.
std::uint64_t distinct_count(const std::vector<std::uint32_t>& values) {
  if (std::adjacent_find(values.begin(), values.end(), std::greater_equal<>()) == values.end()) {
    return values.size();
  }
  DistinctSet seen;
  for (const std::uint32_t value : values) seen.insert(value);
  return seen.size();
}

double ratio(std::uint64_t numerator, std::uint64_t divisor) {
  return divisor == 0 ? 0.0 : static_cast<double>(numerator) / static_cast<double>(divisor);
}

}  // namespace

std::pair<std::uint32_t, std::uint32_t> median_and_p95(std::vector<std::uint32_t>& durations, std::uint32_t maximum) {
  if (durations.empty()) return {0, 0};
  const std::uint64_t last = durations.size() - 1;
  return values_at(durations, static_cast<std::size_t>(last * 50 / 100), static_cast<std::size_t>(last * 95 / 100),
                   maximum);
}

void derive_figures(GroupSummary& summary, std::uint64_t clock_hz) {
  summary.phase_ms = cycles_to_ms(summary.phase_cycles, clock_hz);
  summary.average_active_tiles = ratio(summary.work_cycles, summary.phase_cycles);
  summary.mean_cycles = ratio(summary.work_cycles, summary.sample_count);
}

Accumulator make_accumulator(std::map<std::string, std::string> dimensions, std::uint64_t offset) {
  Accumulator acc;
  acc.dimensions = std::move(dimensions);
  acc.first_offset = offset;
  return acc;
}

void restart_accumulator(Accumulator& acc, std::uint64_t offset) {
  acc.dimensions.clear();
  acc.durations.clear();
  acc.intervals.clear();
  acc.starts_ascending = true;
  acc.lowest_start = acc.highest_start = 0;
  acc.tile_runs.clear();
  acc.phases.clear();
  acc.work_cycles = 0;
  acc.maximum_cycles = 0;
  acc.first_offset = offset;
  acc.last_offset = 0;
}

GroupSummary summarize_group(std::string name, Accumulator& acc, std::uint64_t clock_hz) {
  GroupSummary summary;
  summary.name = std::move(name);
  summary.dimensions = std::move(acc.dimensions);
  summary.sample_count = acc.durations.size();
  summary.tile_count = distinct_count(acc.tile_runs);
  summary.phase_count = acc.phases.size();
  summary.work_cycles = acc.work_cycles;
  summary.maximum_cycles = acc.maximum_cycles;
  summary.first_offset = acc.first_offset;
  summary.last_offset = acc.last_offset;
  if (!acc.durations.empty()) {
    std::vector<std::uint32_t> durations;
    acc.durations.copy_to(durations);
    const auto [p50, p95] = median_and_p95(durations, acc.maximum_cycles);
    summary.p50_cycles = p50;
    summary.p95_cycles = p95;
  }
  std::vector<std::uint64_t> intervals;
  acc.intervals.copy_to(intervals);
  if (!acc.starts_ascending) sort_by_start(intervals, acc.lowest_start, acc.highest_start);
  summary.phase_cycles = packed_union_length(intervals);
  derive_figures(summary, clock_hz);
  return summary;
}

}  // namespace korvel_profile::internal
