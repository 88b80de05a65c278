#include "profile/internal/group_statistics.h"
#include "profile/internal/interval_union.h"

#include <algorithm>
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

// Orders the `n` packed intervals at `intervals`, whose starts lie from
// `lowest` to `highest`, by start. The union length does not depend on the
// order of equal starts, so a radix sort on the start serves: keys are starts
// less `lowest`, in as few passes of at most 11 bits as their width needs.
// `scratch` is working space, kept for the next call.
void sort_by_start(std::uint64_t* intervals, std::size_t n, std::uint64_t lowest, std::uint64_t highest,
                   std::vector<std::uint64_t>& scratch) {
  if (highest == lowest) return;  // equal starts are in order already
  if (n <= kSmallGroup || n > 0xffff'ffffu) {  // the counts below are 32-bit
    std::sort(intervals, intervals + n);
    return;
  }
  const int bits = static_cast<int>(std::bit_width(highest - lowest));
  const int passes = (bits + 10) / 11;
  const int digit_bits = (bits + passes - 1) / passes;
  const std::uint64_t digit_mask = (std::uint64_t{1} << digit_bits) - 1;
  std::vector<std::uint32_t> counts(static_cast<std::size_t>(passes) << digit_bits);
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t key = start_of(intervals[i]) - lowest;
    for (int p = 0; p < passes; ++p) {
      ++counts[(static_cast<std::size_t>(p) << digit_bits) + ((key >> (p * digit_bits)) & digit_mask)];
    }
  }
  if (scratch.size() < n) scratch.resize(n);
  std::uint64_t* from = intervals;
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
  if (from != intervals) std::copy_n(from, n, intervals);
}

// A tile's runs are merged into the group's merged runs while those number
// at most this many times as many, plus the slack; else they are stored.
constexpr std::size_t kMergeFactor = 4;
constexpr std::size_t kMergeSlack = 64;

// Whether each of `count` packed runs, ordered by start, lies within one of
// the disjoint ordered `merged`: the usual case once tiles that work in step
// have been merged, and then nothing needs to change. Reads only; linear.
bool within_merged(const std::vector<std::pair<std::uint64_t, std::uint64_t>>& merged, const std::uint64_t* runs,
                   std::size_t count) {
  std::size_t m = 0;
  for (std::size_t r = 0; r < count; ++r) {
    const std::uint64_t start = start_of(runs[r]);
    const std::uint64_t end = start + length_of(runs[r]);
    while (m < merged.size() && merged[m].second < end) ++m;
    if (m == merged.size() || merged[m].first > start) return false;
  }
  return true;
}

// Merges `count` packed runs, ordered by start, into the disjoint ordered
// `merged`, in place: from the back by start, then joined where they overlap
// or touch. Linear in both.
void merge_runs(std::vector<std::pair<std::uint64_t, std::uint64_t>>& merged, const std::uint64_t* runs,
                std::size_t count) {
  std::size_t i = merged.size();
  std::size_t j = count;
  merged.resize(i + count);
  for (std::size_t w = merged.size(); j > 0;) {
    const std::uint64_t start = start_of(runs[j - 1]);
    if (i > 0 && merged[i - 1].first > start) {
      merged[--w] = merged[--i];
    } else {
      --j;
      merged[--w] = {start, start + length_of(runs[j])};
    }
  }
  if (merged.empty()) return;
  std::size_t kept = 0;
  for (std::size_t k = 1; k < merged.size(); ++k) {
    if (merged[k].first <= merged[kept].second) {
      merged[kept].second = std::max(merged[kept].second, merged[k].second);
    } else {
      merged[++kept] = merged[k];
    }
  }
  merged.resize(kept + 1);
}

// Appends `count` packed runs to the group's intervals.
void store_runs(Accumulator& acc, const std::uint64_t* runs, std::size_t count) {
  for (std::size_t r = 0; r < count; ++r) {
    const std::uint64_t run = runs[r];
    const auto start = static_cast<std::uint32_t>(start_of(run));
    if (acc.intervals.empty()) {
      acc.lowest_start = acc.highest_start = start;
    } else {
      if (start < start_of(acc.intervals.back())) acc.starts_ascending = false;
      acc.lowest_start = std::min(acc.lowest_start, start);
      acc.highest_start = std::max(acc.highest_start, start);
    }
    acc.intervals.push_back(run);
  }
}

// Bits of the leading digit by which union_length_of deals intervals out.
constexpr int kLeadingDigitBits = 16;

// Up to this many intervals union_length_of orders a copy of them whole.
constexpr std::size_t kCopiedIntervals = std::size_t{1} << 16;

// Length of the union of the packed intervals in `list`, whose starts lie
// from `lowest` to `highest` and ascend when `ascending`. Ordered intervals
// are read where they lie. Others are dealt out by the leading digit of their
// start, a slice of digits at a time of at most about a quarter of them (any
// one digit whole), each slice ordered and joined in turn: the working copy
// is that slice, not the whole list twice over as a sort's would be.
std::uint64_t union_length_of(const ChunkedList<std::uint64_t>& list, bool ascending, std::uint32_t lowest,
                              std::uint32_t highest, const std::vector<std::pair<std::uint64_t, std::uint64_t>>& merged) {
  RunningUnion joined;
  // The merged runs are ordered too: each goes in before the first interval that starts after it.
  std::size_t next_merged = 0;
  const auto join = [&](const std::uint64_t* values, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
      const std::uint64_t start = start_of(values[i]);
      for (; next_merged < merged.size() && merged[next_merged].first <= start; ++next_merged) {
        joined.add(merged[next_merged].first, merged[next_merged].second);
      }
      joined.add(start, start + length_of(values[i]));
    }
  };
  const auto length = [&] {
    for (; next_merged < merged.size(); ++next_merged) joined.add(merged[next_merged].first, merged[next_merged].second);
    return joined.length();
  };
  const std::size_t n = list.size();
  if (ascending || highest == lowest) {
    list.for_each_chunk(join);
    return length();
  }
  std::vector<std::uint64_t> scratch;
  // A copy of a list this short costs little memory, and dealing it out would cost more than it saves.
  if (n <= kCopiedIntervals || n > 0xffff'ffffu) {  // the counts below are 32-bit
    std::vector<std::uint64_t> copied;
    list.copy_to(copied);
    sort_by_start(copied.data(), copied.size(), lowest, highest, scratch);
    join(copied.data(), copied.size());
    return length();
  }
  const int bits = static_cast<int>(std::bit_width(std::uint32_t{highest - lowest}));
  const int leading = std::min(bits, kLeadingDigitBits);
  const int shift = bits - leading;
  const std::size_t digits = std::size_t{1} << leading;
  // Per digit: how many intervals have it, then where its part of the slice ends.
  std::vector<std::uint32_t> counts(digits);
  list.for_each_chunk([&](const std::uint64_t* values, std::uint32_t count) {
    for (std::uint32_t i = 0; i < count; ++i) ++counts[(start_of(values[i]) - lowest) >> shift];
  });
  const std::size_t slice_limit = std::max<std::size_t>(n / 4, std::size_t{1} << 16);
  std::vector<std::uint64_t> slice;
  for (std::size_t first = 0; first < digits;) {
    std::size_t total = counts[first];
    std::size_t last = first + 1;
    while (last < digits && total + counts[last] <= slice_limit) total += counts[last++];
    if (total == 0) {
      first = last;
      continue;
    }
    std::uint32_t position = 0;
    for (std::size_t d = first; d < last; ++d) position += std::exchange(counts[d], position);
    slice.resize(total);
    list.for_each_chunk([&](const std::uint64_t* values, std::uint32_t count) {
      for (std::uint32_t i = 0; i < count; ++i) {
        const std::size_t digit = (start_of(values[i]) - lowest) >> shift;
        if (digit >= first && digit < last) slice[counts[digit]++] = values[i];
      }
    });
    // counts[d] is now where digit d's part ends.
    std::uint32_t begin = 0;
    for (std::size_t d = first; d < last; ++d) {
      const std::uint64_t digit_low = lowest + (std::uint64_t{d} << shift);
      const std::uint64_t digit_high = digit_low + ((std::uint64_t{1} << shift) - 1);
      sort_by_start(slice.data() + begin, counts[d] - begin, digit_low, digit_high, scratch);
      join(slice.data() + begin, counts[d] - begin);
      begin = counts[d];
    }
    first = last;
  }
  return length();
}

// Below this many values a selection by comparisons beats the digit counts.
constexpr std::size_t kSelectDirectly = 48;

// Values that all lie in [low, low + 2^bits), narrowed digit by digit from
// the top: each round counts the values per digit, finds the bucket holding
// the wanted rank and keeps only its values, packed at the front in place.
struct Narrowing {
  std::uint32_t* values;
  std::size_t size;
  std::uint32_t low;
  int bits;
};

// Bits per digit: about one bucket per four values, 8 to 16.
int digit_bits_for(std::size_t n) {
  return std::clamp(static_cast<int>(std::bit_width(n)) - 2, 8, 16);
}

// Counts `part`'s values per digit `(value - low) >> shift` into `counts`.
void count_digits(const Narrowing& part, int shift, std::vector<std::uint32_t>& counts) {
  std::fill_n(counts.begin(), std::size_t{1} << (part.bits - shift), 0);
  for (std::size_t i = 0; i < part.size; ++i) ++counts[(part.values[i] - part.low) >> shift];
}

// The bucket holding rank `rank` and how many values lie in the buckets before it.
std::pair<std::size_t, std::size_t> bucket_of(const std::vector<std::uint32_t>& counts, std::size_t rank) {
  std::size_t below = 0;
  std::size_t b = 0;
  while (below + counts[b] <= rank) below += counts[b++];
  return {b, below};
}

// Keeps only the values of digit `digit` at the front of `part`.
void keep_digit(Narrowing& part, int shift, std::size_t digit, std::size_t kept) {
  if (kept != part.size) {
    std::size_t w = 0;
    for (std::size_t i = 0; i < part.size; ++i) {
      const std::uint32_t value = part.values[i];
      part.values[w] = value;
      w += ((value - part.low) >> shift) == digit ? 1 : 0;
    }
  }
  part.size = kept;
  part.low += static_cast<std::uint32_t>(digit << shift);
  part.bits = shift;
}

// The value at ascending rank `rank` of `part`.
std::uint32_t value_at(Narrowing part, std::size_t rank, std::vector<std::uint32_t>& counts) {
  while (part.size > kSelectDirectly && part.bits > 0) {
    const int shift = part.bits - std::min(part.bits, digit_bits_for(part.size));
    count_digits(part, shift, counts);
    const auto [digit, below] = bucket_of(counts, rank);
    keep_digit(part, shift, digit, counts[digit]);
    rank -= below;
  }
  if (part.bits == 0) return part.low;  // the values left are equal
  std::nth_element(part.values, part.values + rank, part.values + part.size);
  return part.values[rank];
}

// The values at ascending ranks `low` <= `high`, as a full sort would place
// them, narrowing by digits together while both ranks share a bucket; linear
// in the values whatever their spread.
// `counts` holds at least 2^digit_bits_for(part.size) entries, or none to
// leave it all to the comparisons.
std::pair<std::uint32_t, std::uint32_t> values_at(Narrowing part, std::size_t low, std::size_t high,
                                                  std::vector<std::uint32_t>& counts) {
  while (part.size > kSelectDirectly && part.bits > 0 && !counts.empty()) {
    const int shift = part.bits - std::min(part.bits, digit_bits_for(part.size));
    count_digits(part, shift, counts);
    const auto [digit_low, below_low] = bucket_of(counts, low);
    const auto [digit_high, below_high] = bucket_of(counts, high);
    if (digit_low != digit_high) {
      // The ranks part here: the higher one's values are copied out first.
      Narrowing upper{nullptr, counts[digit_high], part.low + static_cast<std::uint32_t>(digit_high << shift), shift};
      std::vector<std::uint32_t> copied;
      copied.reserve(upper.size);
      for (std::size_t i = 0; i < part.size; ++i) {
        if (((part.values[i] - part.low) >> shift) == digit_high) copied.push_back(part.values[i]);
      }
      upper.values = copied.data();
      const std::size_t kept = counts[digit_low];
      keep_digit(part, shift, digit_low, kept);
      const std::uint32_t at_low = value_at(part, low - below_low, counts);
      return {at_low, value_at(upper, high - below_high, counts)};
    }
    keep_digit(part, shift, digit_low, counts[digit_low]);
    low -= below_low;
    high -= below_low;
  }
  if (part.bits == 0) return {part.low, part.low};
  std::nth_element(part.values, part.values + low, part.values + part.size);
  const std::uint32_t at_low = part.values[low];
  // Everything from `low` on is at least at_low, so `high` lies there.
  std::nth_element(part.values + low, part.values + high, part.values + part.size);
  return {at_low, part.values[high]};
}

// Up to this many durations median_and_p95 selects in a copy of them.
constexpr std::size_t kCopiedDurations = std::size_t{1} << 16;

// The values of `list` that lie in [low, low + 2^bits), `size` of them,
// among which the one at ascending rank `rank` is wanted.
struct Window {
  std::uint32_t low = 0;
  int bits = 0;
  std::size_t size = 0;
  std::size_t rank = 0;
};

// Counts the values of `window` per digit (value - low) >> shift.
void count_window(const ChunkedList<std::uint32_t>& list, const Window& window, int shift,
                  std::vector<std::uint32_t>& counts) {
  std::fill_n(counts.begin(), std::size_t{1} << (window.bits - shift), 0);
  const std::uint32_t low = window.low;
  if (window.size == list.size()) {
    list.for_each_chunk([&](const std::uint32_t* values, std::uint32_t count) {
      for (std::uint32_t i = 0; i < count; ++i) ++counts[(values[i] - low) >> shift];
    });
    return;
  }
  const int bits = window.bits;
  list.for_each_chunk([&](const std::uint32_t* values, std::uint32_t count) {
    for (std::uint32_t i = 0; i < count; ++i) {
      const std::uint64_t key = std::uint64_t{values[i]} - low;  // huge below `low`
      if ((key >> bits) == 0) ++counts[key >> shift];
    }
  });
}

// Narrows `window` to the digit that holds its rank.
void narrow(Window& window, int shift, std::size_t digit, std::size_t below, const std::vector<std::uint32_t>& counts) {
  window.low += static_cast<std::uint32_t>(digit << shift);
  window.bits = shift;
  window.size = counts[digit];
  window.rank -= below;
}

// Whether a window is small enough to be copied out of its list.
bool worth_copying(const Window& window, std::size_t list_size) {
  return window.bits == 0 || window.size <= kSelectDirectly || window.size <= list_size / 16;
}

// The values of `window`, copied out of `list`.
std::vector<std::uint32_t> copy_window(const ChunkedList<std::uint32_t>& list, const Window& window) {
  std::vector<std::uint32_t> copied;
  copied.reserve(window.size);
  list.for_each_chunk([&](const std::uint32_t* values, std::uint32_t count) {
    for (std::uint32_t i = 0; i < count; ++i) {
      if (((std::uint64_t{values[i]} - window.low) >> window.bits) == 0) copied.push_back(values[i]);
    }
  });
  return copied;
}

// The value at the rank of `window`: counted in `list` digit by digit until
// few values are left, which are then copied out and narrowed in place.
std::uint32_t value_in_list(const ChunkedList<std::uint32_t>& list, Window window, std::vector<std::uint32_t>& counts) {
  while (!worth_copying(window, list.size())) {
    const int shift = window.bits - std::min(window.bits, digit_bits_for(window.size));
    count_window(list, window, shift, counts);
    const auto [digit, below] = bucket_of(counts, window.rank);
    narrow(window, shift, digit, below, counts);
  }
  if (window.bits == 0) return window.low;
  std::vector<std::uint32_t> copied = copy_window(list, window);
  return value_at({copied.data(), copied.size(), window.low, window.bits}, window.rank, counts);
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
  std::vector<std::uint32_t> counts;
  // The counts are 32-bit: a larger list is left to the comparisons.
  if (durations.size() <= 0xffff'ffffu) counts.resize(std::size_t{1} << digit_bits_for(durations.size()));
  return values_at({durations.data(), durations.size(), 0, static_cast<int>(std::bit_width(maximum))},
                   static_cast<std::size_t>(last * 50 / 100), static_cast<std::size_t>(last * 95 / 100), counts);
}

std::pair<std::uint32_t, std::uint32_t> median_and_p95(const ChunkedList<std::uint32_t>& durations,
                                                       std::uint32_t maximum) {
  const std::size_t n = durations.size();
  // A short list is copied: little memory, and fewer reads of it.
  if (n <= kCopiedDurations || n > 0xffff'ffffu) {  // the counts are 32-bit
    std::vector<std::uint32_t> copied;
    durations.copy_to(copied);
    return median_and_p95(copied, maximum);
  }
  std::vector<std::uint32_t> counts(std::size_t{1} << digit_bits_for(n));
  Window low{0, static_cast<int>(std::bit_width(maximum)), n, (n - 1) * 50 / 100};
  std::size_t high_rank = (n - 1) * 95 / 100;
  // Both ranks narrow together until they part or few values are left.
  while (!worth_copying(low, n)) {
    const int shift = low.bits - std::min(low.bits, digit_bits_for(low.size));
    count_window(durations, low, shift, counts);
    const auto [digit_low, below_low] = bucket_of(counts, low.rank);
    const auto [digit_high, below_high] = bucket_of(counts, high_rank);
    if (digit_low != digit_high) {
      Window high = low;
      high.rank = high_rank;
      narrow(high, shift, digit_high, below_high, counts);
      narrow(low, shift, digit_low, below_low, counts);
      const std::uint32_t at_low = value_in_list(durations, low, counts);
      return {at_low, value_in_list(durations, high, counts)};
    }
    narrow(low, shift, digit_low, below_low, counts);
    high_rank -= below_low;
  }
  if (low.bits == 0) return {low.low, low.low};
  std::vector<std::uint32_t> copied = copy_window(durations, low);
  return values_at({copied.data(), copied.size(), low.low, low.bits}, low.rank, high_rank, counts);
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
  acc.merged_runs.clear();
  acc.starts_ascending = true;
  acc.lowest_start = acc.highest_start = 0;
  acc.tile_runs.clear();
  acc.phases.clear();
  acc.work_cycles = 0;
  acc.maximum_cycles = 0;
  acc.first_offset = offset;
  acc.last_offset = 0;
}

void add_tile_part(Accumulator& acc, const TilePart& part) {
  acc.durations.append(part.durations, part.sample_count);
  if (acc.merged_runs.size() <= kMergeFactor * part.run_count + kMergeSlack) {
    if (!within_merged(acc.merged_runs, part.runs, part.run_count)) merge_runs(acc.merged_runs, part.runs, part.run_count);
  } else {
    store_runs(acc, part.runs, part.run_count);
  }
  if (acc.tile_runs.empty() || acc.tile_runs.back() != part.tile) acc.tile_runs.push_back(part.tile);
  for (std::size_t p = 0; p < part.phase_count; ++p) acc.phases.insert(part.phases[p]);
  acc.work_cycles += part.work_cycles;
  acc.maximum_cycles = std::max(acc.maximum_cycles, part.maximum_cycles);
  acc.first_offset = std::min(acc.first_offset, part.first_offset);
  acc.last_offset = std::max(acc.last_offset, part.last_offset);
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
  const auto [p50, p95] = median_and_p95(acc.durations, acc.maximum_cycles);
  summary.p50_cycles = p50;
  summary.p95_cycles = p95;
  // The durations are done with: their memory serves the ordering of intervals.
  acc.durations.release();
  summary.phase_cycles =
      union_length_of(acc.intervals, acc.starts_ascending, acc.lowest_start, acc.highest_start, acc.merged_runs);
  acc.intervals.release();
  std::vector<std::pair<std::uint64_t, std::uint64_t>>().swap(acc.merged_runs);
  derive_figures(summary, clock_hz);
  return summary;
}

}  // namespace korvel_profile::internal
